// A script's road through the API with a full-access API token against the MariaDB harness: a
// job created and run, its log followed to the end, a file downloaded decoded and as stored, a
// restore into the second server under a new name, the dashboard's figures and the audit trail.

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/web_services_test.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"

namespace brevane::api::testing {
namespace {

using dbconn::testenv::Instance;

std::string Exec(const std::string& prog, const std::vector<std::string>& args) {
  execx::Cmd cmd(base::Background(), prog, args);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  EXPECT_TRUE(st) << prog << ": " << err.str;
  return out.str;
}

std::string Mariadb(const store::Server& s, const std::string& sql, const std::string& db = "") {
  std::vector<std::string> args = {"--host=" + s.host,
                                   "--port=" + std::to_string(s.port),
                                   "--user=" + s.username,
                                   "--password=" + s.password,
                                   "-N",
                                   "-B",
                                   "--execute=" + sql};
  if (!db.empty()) args.push_back(db);
  return Exec("/usr/bin/mariadb", args);
}

class EndToEndIT : public ServicesTest {};

TEST_F(EndToEndIT, AScriptWithAnAPITokenBacksUpDownloadsAndRestores) {
  store::Server primary_root = dbconn::testenv::Root(Instance::kPrimary);
  store::Server second_root = dbconn::testenv::Root(Instance::kSecond);
  if (primary_root.name.empty() || second_root.name.empty())
    GTEST_SKIP() << "the MariaDB harness is not running";
  Start();
  const std::string db = dbconn::testenv::Unique("api_e2e");
  const std::string renamed = db + "_copy";
  Mariadb(primary_root, "CREATE DATABASE " + db);
  Mariadb(primary_root,
          "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(64));"
          "INSERT INTO t SELECT seq, CONCAT('row-', seq) FROM seq_1_to_5000;",
          db);
  struct Cleanup {
    store::Server a, b;
    std::string db, renamed;
    ~Cleanup() {
      Mariadb(a, "DROP DATABASE IF EXISTS " + db);
      Mariadb(b, "DROP DATABASE IF EXISTS " + renamed);
    }
  } cleanup{primary_root, second_root, db, renamed};

  store::Server source = dbconn::testenv::Backup(Instance::kPrimary);
  source.id = 0;
  source.name = "primary";
  ASSERT_TRUE(store_->CreateServer(source).has_value());
  store::Server target = second_root;
  target.id = 0;
  target.name = "second";
  ASSERT_TRUE(store_->CreateServer(target).has_value());
  store::Storage st = LocalStorage("local");
  const std::string token = MakeToken(MakeUser("script", "admin"), "full");
  const std::vector<std::string> auth = {token};

  // The job.
  Json body = {{"name", "E2E"},
               {"server_id", source.id},
               {"method", "mysqldump"},
               {"db_mode", "include"},
               {"databases", {db}},
               {"compression", "zstd"},
               {"targets", {{{"storage_id", st.id}}}},
               {"enabled", true},
               {"options", {{"verify_mode", "off"}}}};
  Response created = Do("POST", "/api/jobs", body.dump(), auth);
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t job_id = created.JSON()["job"]["id"];

  // Run it and follow its log to the end.
  Response started = Do("POST", "/api/jobs/" + std::to_string(job_id) + "/run", "", auth);
  ASSERT_EQ(started.status, 200) << started.body;
  const int64_t run_id = started.JSON()["id"];
  const std::string run_path = "/api/runs/" + std::to_string(run_id);
  std::string log;
  int64_t offset = 0;
  for (int i = 0; i < 1200; ++i) {
    Json chunk = Do("GET", run_path + "/log?offset=" + std::to_string(offset), "", auth).JSON();
    std::string data = chunk["data"];
    log += data;
    offset = chunk["next"];
    bool running = Do("GET", run_path, "", auth).JSON().contains("task");
    if (!running && data.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Json run = Do("GET", run_path, "", auth).JSON()["run"];
  ASSERT_EQ(run["status"], "success") << run.dump() << "\n" << log;
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(source.password), std::string::npos);

  // A dump file: decoded equals zstd -d of the stored file; as stored its SHA-256 is the record's.
  Json file;
  for (const Json& f : run["files"]) {
    if (f["name"].get<std::string>().ends_with(".sql.zst")) file = f;
  }
  ASSERT_TRUE(file.is_object()) << run["files"].dump();
  const std::string name = file["name"];
  store::Run rec = store_->GetRun(run_id).value();
  const std::string stored_path = st.config.at("path") + "/" + rec.locations.at(0).path + "/" + name;
  Response raw = Do("GET", run_path + "/download?file=" + name, "", auth);
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(auth::SHA256Hex(raw.body), file["sha256"].get<std::string>());
  Response dec = Do("GET", run_path + "/download?file=" + name + "&decode=1", "", auth);
  ASSERT_EQ(dec.status, 200);
  EXPECT_TRUE(dec.body == Exec("/usr/bin/zstd", {"-d", "-c", stored_path}));
  EXPECT_NE(dec.body.find("CREATE TABLE"), std::string::npos);

  // Restore into the second server under a new name, and follow it.
  Json rb = {{"target_server_id", target.id}, {"databases", {db}}, {"rename", {{db, renamed}}}};
  Response rs = Do("POST", run_path + "/restore", rb.dump(), auth);
  ASSERT_EQ(rs.status, 200) << rs.body;
  const std::string restore_path = "/api/restores/" + std::to_string(rs.JSON()["id"].get<int64_t>());
  Json restore;
  for (int i = 0; i < 1200; ++i) {
    restore = Do("GET", restore_path, "", auth).JSON();
    if (restore["restore"]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(restore["restore"]["status"], "success")
      << restore.dump() << Do("GET", restore_path + "/log", "", auth).JSON()["data"];
  EXPECT_EQ(Mariadb(second_root, "SELECT COUNT(*) FROM t", renamed), "5000\n");

  // The dashboard counts what the catalogue holds; every change left an audit entry.
  Json dash = Do("GET", "/api/dashboard", "", auth).JSON();
  store::Stats stats = store_->Stats();
  EXPECT_EQ(dash["stats"]["backups"], stats.backups);
  EXPECT_EQ(dash["stats"]["stored_bytes"], stats.stored_bytes);
  EXPECT_EQ(dash["stats"]["jobs"], 1);
  EXPECT_EQ(dash["jobs"][0]["last_status"], "success");
  std::set<std::string> actions;
  // The page is held here: a loop over a member of the temporary answer would read freed memory.
  const store::Store::AuditPage audit = store_->ListAudit(100, 0, "").value();
  for (const auto& e : audit.entries) actions.insert(e.action);
  for (const char* a : {"job_create", "job_run", "run_download", "restore_start"})
    EXPECT_TRUE(actions.contains(a)) << a;
  // Secrets never come back.
  for (const std::string& path :
       {std::string("/api/jobs"), run_path, restore_path, std::string("/api/runs")}) {
    EXPECT_EQ(Do("GET", path, "", auth).body.find(source.password), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace brevane::api::testing
