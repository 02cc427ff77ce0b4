// Backup runs end to end against the real MariaDB harness, real mariadb-dump and mydumper, a local
// folder and `rclone serve sftp` remotes, checked with the real zstd, age (through a pseudo-terminal)
// and mariadb client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "internal/pipeline/test_support.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::testenv::Instance;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using storage::testing::ChildServer;

constexpr const char* kPass = "correct horse battery";

// Runs the mariadb client; the output of a query in batch form.
std::string Mariadb(const store::Server& s, const std::string& sql, const std::string& db = "",
                    const std::string& input = "") {
  std::vector<std::string> args = {"--host=" + s.host, "--port=" + std::to_string(s.port), "--user=" + s.username,
                                   "--password=" + s.password, "-N", "-B"};
  if (!sql.empty()) args.push_back("--execute=" + sql);
  if (!db.empty()) args.push_back(db);
  execx::Cmd cmd(base::Background(), "/usr/bin/mariadb", args);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  std::unique_ptr<base::FileReader> in;
  if (!input.empty()) {
    auto f = base::FileReader::Open(input);
    EXPECT_TRUE(f);
    in = std::move(*f);
    cmd.SetStdin(in.get());
  }
  auto st = cmd.Run();
  EXPECT_TRUE(st) << "mariadb " << sql << ": " << err.str;
  return out.str;
}

// What every test of this program shares: the sftp server and the source databases.
struct World {
  testutil::TempDir dir;
  const std::string user = "brv";
  const std::string pass = "pw-" + auth::RandomToken(12);
  std::unique_ptr<ChildServer> sftp;
  std::string src_db, big_db;
  bool ready = false;
  std::mutex mu;

  std::string Served() const { return (dir.path() / "sftp").string(); }

  bool Setup() {
    std::lock_guard lock(mu);
    if (ready) return true;
    store::Server root = dbconn::testenv::Root(Instance::kPrimary);
    if (root.name.empty()) return false;
    fs::create_directories(Served());
    sftp = std::make_unique<ChildServer>();
    if (!storage::testing::StartRcloneSftp(*sftp, Served(), user, pass, (dir.path() / "sftp-cache").string())) {
      ADD_FAILURE() << "rclone serve sftp did not start: " << sftp->Output();
      return false;
    }
    src_db = dbconn::testenv::Unique("rt_src");
    big_db = dbconn::testenv::Unique("rt_big");
    Mariadb(root, "CREATE DATABASE " + src_db + "; CREATE DATABASE " + big_db);
    Mariadb(root,
            "CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(64), n DOUBLE);"
            "CREATE TABLE t2 (id INT AUTO_INCREMENT PRIMARY KEY, body TEXT, at DATETIME);"
            "INSERT INTO t1 SELECT seq, CONCAT('row-', seq, '-é'), seq / 7 FROM seq_1_to_3000;"
            "INSERT INTO t2 (body, at) SELECT REPEAT(MD5(seq), 5), '2024-01-02 03:04:05' FROM seq_1_to_800;",
            src_db);
    // Incompressible enough that a bandwidth-limited upload takes several seconds.
    Mariadb(root,
            "CREATE TABLE big (id INT PRIMARY KEY, b TEXT);"
            "INSERT INTO big SELECT seq, CONCAT(MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()),"
            " MD5(RAND()), MD5(RAND()), MD5(RAND())) FROM seq_1_to_24000;",
            big_db);
    ready = true;
    return true;
  }
  void Stop() {
    std::lock_guard lock(mu);
    if (sftp) sftp->Stop();
    if (ready) {
      store::Server root = dbconn::testenv::Root(Instance::kPrimary);
      Mariadb(root, "DROP DATABASE IF EXISTS " + src_db + "; DROP DATABASE IF EXISTS " + big_db);
    }
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

class StopWorld : public ::testing::Environment {
 public:
  void TearDown() override { TheWorld().Stop(); }
};
[[maybe_unused]] ::testing::Environment* const stop_world = ::testing::AddGlobalTestEnvironment(new StopWorld);

#define BRV_REQUIRE_WORLD()                                                              \
  do {                                                                                   \
    if (!TheWorld().Setup()) GTEST_SKIP() << "the MariaDB harness is not running";        \
  } while (0)

class BackupIT : public ::testing::Test {
 protected:
  RunnerFixture f;
  store::Server server;

  void SetUp() override {
    BRV_REQUIRE_WORLD();
    server = dbconn::testenv::Backup(Instance::kPrimary);
    server.id = 0;
    server.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(server));
    f.r->slot_poll = 100ms;
  }

  store::Storage Sftp(const std::string& name, int port = 0, const std::string& folder = "") {
    auto& w = TheWorld();
    store::Storage s;
    s.name = name;
    s.type = "sftp";
    s.config = {{"host", "127.0.0.1"},
                {"port", std::to_string(port ? port : w.sftp->port())},
                {"user", w.user},
                {"pass", w.pass},
                {"folder", folder.empty() ? "f-" + auth::RandomToken(6) : folder}};
    EXPECT_TRUE(f.db->CreateStorage(s));
    return s;
  }
  std::string SftpFolderOf(const store::Storage& s) const { return TheWorld().Served() + "/" + s.config.at("folder"); }

  store::Job Job(const std::string& name, const std::string& method, std::vector<store::Storage> targets,
                 std::vector<std::string> dbs = {}) {
    store::Job job;
    job.uuid = newUUID();
    job.name = name;
    job.server_id = server.id;
    job.method = method;
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = dbs.empty() ? std::vector<std::string>{TheWorld().src_db} : dbs;
    job.compression = "zstd";
    job.encrypt = true;
    job.passphrase = kPass;
    job.threads = 2;
    job.notify_failure = true;
    job.notify_success = true;
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    auto st = f.db->CreateJob(job);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return job;
  }

  // Starts a run and waits until its task has ended.
  store::Run RunNow(const store::Job& job, std::chrono::seconds limit = 180s) {
    auto started = f.r->StartBackup(job.id, "full", "manual", "tester");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return {};
    WaitDone(job.id, limit);
    auto run = f.db->GetRun(started->id);
    EXPECT_TRUE(run);
    return run ? *run : store::Run{};
  }
  void WaitDone(int64_t job_id, std::chrono::seconds limit = 180s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (f.r->IsJobRunning(job_id) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(f.r->IsJobRunning(job_id));
  }
  std::string Log(const store::Run& run) { return testutil::ReadFile(f.r->RunLogPath(run.id)); }

  // Decodes a stored file with the standard tools: age -d, then zstd -d.
  std::string Decode(const std::string& stored, const std::string& out) {
    bool zst = stored.ends_with(".zst.age");
    auto a = pipeline::testing::RunWithPassphrase({"age", "-d", "-o", zst ? out + ".zst" : out, stored}, kPass);
    EXPECT_EQ(a.exit_code, 0) << a.output;
    if (!zst) return out;
    auto z = pipeline::testing::RunTool({"zstd", "-d", "-q", "-f", "-o", out, out + ".zst"});
    EXPECT_EQ(z.exit_code, 0) << z.output;
    return out;
  }

  std::string Checksums(const store::Server& s, const std::string& db) {
    std::string out = Mariadb(s, "CHECKSUM TABLE " + db + ".t1, " + db + ".t2");
    return std::regex_replace(out, std::regex(db + "\\."), "DB.");
  }
};

// The manifest's members, in order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(BackupIT, EveryMethodAndModeStoresWhatReloadsIdentically) {
  struct Case {
    std::string method;
    std::string mode;  // direct, streamed, staged
  } cases[] = {{"mysqldump", "direct"}, {"mysqldump", "streamed"}, {"mysqldump", "staged"},
               {"mydumper", "direct"},  {"mydumper", "streamed"},  {"mydumper", "staged"}};
  store::Server target = dbconn::testenv::Root(Instance::kSecond);
  store::Server source = dbconn::testenv::Root(Instance::kPrimary);
  const std::string want = Checksums(source, TheWorld().src_db);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.mode);
    std::vector<store::Storage> targets;
    if (c.mode == "direct") {
      targets = {f.LocalStorage("local-" + std::to_string(n)), Sftp("sftp-" + std::to_string(n))};
    } else {
      targets = {Sftp("sftpA-" + std::to_string(n)), Sftp("sftpB-" + std::to_string(n))};
    }
    auto job = Job(fmt::format("E2E {} {}", c.method, c.mode), c.method, targets);
    if (c.mode == "streamed") {
      job.options.stream_upload = true;
      ASSERT_TRUE(f.db->UpdateJob(job));
    }
    ++n;
    auto run = RunNow(job);
    ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n" << Log(run);
    ASSERT_EQ(run.locations.size(), 2u);
    for (const auto& l : run.locations) EXPECT_EQ(l.status, store::LocationStatus::kOk) << l.error;
    EXPECT_FALSE(run.files.empty());
    EXPECT_GT(run.size_bytes, 0);
    std::string log = Log(run);
    EXPECT_THAT(log, HasSubstr("RESULT: SUCCESS"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kPass)));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(TheWorld().pass)));
    if (c.mode == "staged") {
      EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("stage-backup-" + std::to_string(run.id))));
    }
    EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("work-backup-" + std::to_string(run.id))));

    // Both copies hold the manifest and every file.
    std::vector<std::string> folders;
    for (const auto& s : targets) {
      folders.push_back(s.type == "local" ? s.config.at("path") + "/" + run.RelDir()
                                          : SftpFolderOf(s) + "/" + run.RelDir());
    }
    for (const auto& folder : folders) {
      ASSERT_TRUE(fs::exists(folder + "/manifest.json")) << folder;
      for (const auto& file : run.files) EXPECT_TRUE(fs::exists(folder + "/" + file.name)) << file.name;
    }
    auto m = nlohmann::ordered_json::parse(testutil::ReadFile(folders[1] + "/manifest.json"));
    EXPECT_THAT(Keys(m), ElementsAre("format", "app_version", "engine", "uuid", "job_uuid", "job_name", "job_slug",
                                     "dir_name", "method", "type", "started_at", "finished_at", "server",
                                     "compression", "encryption", "databases", "files", "raw_bytes", "size_bytes",
                                     "meta", "tables"));
    EXPECT_EQ(m["format"], "brevane-backup/1");
    EXPECT_EQ(m["uuid"], run.uuid);
    EXPECT_EQ(m["encryption"], "age-scrypt");
    EXPECT_EQ(m["engine"], "mysql");
    EXPECT_EQ(m["files"].size(), run.files.size());
    EXPECT_THAT(Keys(m["server"]), ElementsAre("name", "host", "port", "version", "flavor"));

    // Decode with the standard tools and reload into the second server.
    std::string reload_db = dbconn::testenv::Unique("rt_reload");
    Mariadb(target, "CREATE DATABASE " + reload_db);
    testutil::TempDir tmp;
    if (c.method == "mysqldump") {
      auto it = std::find_if(run.files.begin(), run.files.end(),
                             [&](const store::BackupFile& b) { return b.database == TheWorld().src_db; });
      ASSERT_NE(it, run.files.end());
      EXPECT_TRUE(it->name.ends_with(".sql.zst.age")) << it->name;
      std::string plain = Decode(folders[0] + "/" + it->name, (tmp.path() / "dump.sql").string());
      EXPECT_THAT(testutil::ReadFile(plain), HasSubstr("Dump completed"));
      Mariadb(target, "", reload_db, plain);
    } else {
      ASSERT_EQ(run.files.size(), 1u);
      std::string plain = Decode(folders[0] + "/" + run.files[0].name, (tmp.path() / "dump.tar").string());
      fs::create_directories(tmp.path() / "x");
      auto t = pipeline::testing::RunTool({"tar", "-xf", plain, "-C", (tmp.path() / "x").string()});
      ASSERT_EQ(t.exit_code, 0) << t.output;
      ASSERT_TRUE(fs::exists(tmp.path() / "x" / "metadata"));
      auto load = pipeline::testing::RunTool(
          {"myloader", "--host=" + target.host, "--port=" + std::to_string(target.port), "--user=" + target.username,
           "--password=" + target.password, "--directory=" + (tmp.path() / "x").string(), "--source-db=" +
           TheWorld().src_db, "--database=" + reload_db, "--overwrite-tables"});
      ASSERT_EQ(load.exit_code, 0) << load.output;
    }
    EXPECT_EQ(Checksums(target, reload_db), want);
    Mariadb(target, "DROP DATABASE " + reload_db);
  }
  // Every run was notified as a success with the event's fields.
  auto events = f.notes.Events();
  ASSERT_EQ(events.size(), std::size(cases));
  EXPECT_EQ(events[0].kind, "backup");
  EXPECT_EQ(events[0].status, "success");
  EXPECT_THAT(events[0].title, ::testing::StartsWith("Backup succeeded: E2E mysqldump direct"));
  std::vector<std::string> names;
  for (const auto& [k, v] : events[0].fields) names.push_back(k);
  EXPECT_THAT(names, ElementsAre("Server", "Method", "Duration", "Size", "Storage"));
  EXPECT_EQ(*events[0].Field("Method"), "mysqldump / full");
  EXPECT_EQ(*events[0].Field("Storage"), "local-0=ok, sftp-0=ok");
  EXPECT_EQ(events[0].url, "");
}

}  // namespace
}  // namespace brevane::runner
