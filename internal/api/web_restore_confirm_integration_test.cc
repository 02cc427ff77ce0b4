// A restore into databases the target server already has replaces their tables: the API asks for
// the typed confirmation then, also without drop_existing, and the audit entry says what was
// restored where. Against the MariaDB harness, with a real backup made through the API.

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/web_services_test.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"

namespace brevane::api::testing {
namespace {

using dbconn::testenv::Instance;

// Runs one statement batch through the command-line client and returns its standard output. With
// -N and -B the client leaves out column names and table borders, so a count comes back as just
// "4\n" and can be compared as a string. A failed command is recorded with EXPECT, so the test
// carries on and the caller gets whatever was printed.
std::string Mariadb(const store::Server& s, const std::string& sql, const std::string& db = "") {
  std::vector<std::string> args = {"--host=" + s.host,
                                   "--port=" + std::to_string(s.port),
                                   "--user=" + s.username,
                                   "--password=" + s.password,
                                   "-N",
                                   "-B",
                                   "--execute=" + sql};
  // The database goes last as a positional argument and becomes the default one; without it,
  // statements such as CREATE DATABASE run with none selected.
  if (!db.empty()) args.push_back(db);
  execx::Cmd cmd(base::Background(), "/usr/bin/mariadb", args);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  EXPECT_TRUE(st) << sql << ": " << err.str;
  return out.str;
}

class RestoreConfirmIT : public ServicesTest {};

TEST_F(RestoreConfirmIT, ARestoreIntoAnExistingDatabaseNeedsTheTypedConfirmation) {
  store::Server root = dbconn::testenv::Root(Instance::kPrimary);
  // An empty name is how an absent harness shows itself, so this check has to come before anything
  // connects.
  if (root.name.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  Start();
  const std::string db = dbconn::testenv::Unique("api_confirm");
  const std::string other = db + "_other";
  Mariadb(root, "CREATE DATABASE " + db);
  Mariadb(root, "CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1),(2),(3);", db);
  // The destructor also runs when an ASSERT returns early from the test body. IF EXISTS matters
  // because the second database is created only after the backup.
  struct Cleanup {
    store::Server s;
    std::string a, b;
    ~Cleanup() { Mariadb(s, "DROP DATABASE IF EXISTS " + a + "; DROP DATABASE IF EXISTS " + b); }
  } cleanup{root, db, other};

  store::Server server = root;
  // The id is cleared on a copy, while root keeps serving the direct client calls. The requests
  // below use the id this copy has after CreateServer.
  server.id = 0;
  server.name = "primary";
  ASSERT_TRUE(store_->CreateServer(server).has_value());
  store::Storage st = LocalStorage("local");
  const std::vector<std::string> auth = {MakeToken(MakeUser("script", "admin"), "full")};

  Json body = {{"name", "Confirm"},     {"server_id", server.id},
               {"method", "mysqldump"}, {"db_mode", "include"},
               {"databases", {db}},     {"targets", {{{"storage_id", st.id}}}},
               {"enabled", true},       {"options", {{"verify_mode", "off"}}}};
  Response created = Do("POST", "/api/jobs", body.dump(), auth);
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t job_id = created.JSON()["job"]["id"];
  Response started = Do("POST", "/api/jobs/" + std::to_string(job_id) + "/run", "", auth);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run_path = "/api/runs/" + std::to_string(started.JSON()["id"].get<int64_t>());
  Json run;
  // Polls up to 1200 times with 100 ms pauses, so about two minutes at least. On a timeout the
  // last answer stays in run and the ASSERT below prints it.
  for (int i = 0; i < 1200; ++i) {
    Json got = Do("GET", run_path, "", auth).JSON();
    run = got["run"];
    // A final status alone does not end the wait: the answer must also have stopped carrying a
    // task.
    if (!got.contains("task") && run["status"] != "running" && run["status"] != "queued") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(run["status"], "success") << run.dump();

  // A row written after the backup: an unconfirmed restore must not lose it.
  Mariadb(root, "INSERT INTO t VALUES (4)", db);
  // This database exists but has no tables, so the rename case below is refused although no table
  // would be overwritten.
  Mariadb(root, "CREATE DATABASE " + other);

  struct Case {
    const char* what;
    Json request;
    // For the rename case this is the new name; its "_other" suffix means a message naming only
    // the source would not match.
    std::string named;  // the database the refusal names
  };
  const std::vector<Case> refused = {
      {"same name", Json{{"target_server_id", server.id}, {"databases", {db}}}, db},
      {"every database", Json{{"target_server_id", server.id}}, db},
      {"renamed onto another existing database",
       Json{{"target_server_id", server.id}, {"databases", {db}}, {"rename", {{db, other}}}}, other},
      {"a confirmation in lower case",
       Json{{"target_server_id", server.id}, {"databases", {db}}, {"confirm", "restore"}}, db},
  };
  for (const auto& c : refused) {
    Response rs = Do("POST", run_path + "/restore", c.request.dump(), auth);
    EXPECT_EQ(rs.status, 400) << c.what << ": " << rs.body;
    EXPECT_NE(rs.Error().find("type RESTORE to confirm the overwrite"), std::string::npos) << c.what;
    EXPECT_NE(rs.Error().find(c.named), std::string::npos) << c.what << ": " << rs.Error();
  }
  // The refusals must come before a restore is recorded, so the list is still empty.
  EXPECT_EQ(store_->ListRestores(50, 0).value().total, 0);
  // Three rows from the setup plus the one inserted after the backup.
  EXPECT_EQ(Mariadb(root, "SELECT COUNT(*) FROM t", db), "4\n");

  // Confirmed, the restore runs and the audit entry names the databases, rename and drop_existing.
  Json ok = {{"target_server_id", server.id},
             {"databases", {db}},
             {"rename", {{db, other}}},
             {"confirm", " RESTORE "}};
  // The spaces around RESTORE are accepted, while the lower-case word above was not.
  Response rs = Do("POST", run_path + "/restore", ok.dump(), auth);
  ASSERT_EQ(rs.status, 200) << rs.body;
  const std::string restore_path = "/api/restores/" + std::to_string(rs.JSON()["id"].get<int64_t>());
  Json restore;
  for (int i = 0; i < 1200; ++i) {
    restore = Do("GET", restore_path, "", auth).JSON();
    if (restore["restore"]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(restore["restore"]["status"], "success") << restore.dump();
  // Three rows, not four: the data comes from the backup, taken before row 4 was added.
  EXPECT_EQ(Mariadb(root, "SELECT COUNT(*) FROM t", other), "3\n");
  std::string details;
  // The page is held here: a loop over a member of the temporary answer would read freed memory.
  const store::Store::AuditPage audit = store_->ListAudit(100, 0, "").value();
  for (const auto& e : audit.entries) {
    if (e.action == "restore_start") details = e.details;
  }
  // The entry lists the name after renaming, that is, the database written to.
  EXPECT_NE(details.find("databases=" + other), std::string::npos) << details;
  EXPECT_NE(details.find("rename=" + db + "→" + other), std::string::npos) << details;
  EXPECT_NE(details.find("drop_existing=false"), std::string::npos) << details;

  // A database the target does not have yet needs no confirmation.
  Json fresh = {{"target_server_id", server.id}, {"databases", {db}}, {"rename", {{db, db + "_new"}}}};
  // The name must be absent, or the request, which carries no confirm field, would be refused.
  Mariadb(root, "DROP DATABASE IF EXISTS " + db + "_new");
  Response nw = Do("POST", run_path + "/restore", fresh.dump(), auth);
  EXPECT_EQ(nw.status, 200) << nw.body;
  // The status check above does not stop the test, so an answer without an id falls back to 0
  // here.
  const std::string new_path = "/api/restores/" + std::to_string(nw.JSON().value("id", int64_t{0}));
  // Waits for the restore to finish so that the DROP below does not run while tables are still
  // being written. Cleanup does not know this third database.
  for (int i = 0; i < 1200; ++i) {
    if (Do("GET", new_path, "", auth).JSON()["restore"]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Mariadb(root, "DROP DATABASE IF EXISTS " + db + "_new");
}

}  // namespace
}  // namespace brevane::api::testing
