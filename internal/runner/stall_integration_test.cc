// A storage that stops answering in the middle of a streamed upload: a real `rclone serve sftp`
// frozen with SIGSTOP while a real mariadb-dump streams into it and into a second, healthy remote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::testenv::Instance;
using storage::testing::ChildServer;
using ::testing::HasSubstr;

void Mariadb(const store::Server& s, const std::string& sql, const std::string& db = "") {
  std::vector<std::string> args = {"--host=" + s.host,
                                   "--port=" + std::to_string(s.port),
                                   "--user=" + s.username,
                                   "--password=" + s.password,
                                   "-N",
                                   "-B",
                                   "--execute=" + sql};
  if (!db.empty()) args.push_back(db);
  execx::Cmd cmd(base::Background(), "/usr/bin/mariadb", args);
  base::StringWriter err;
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  EXPECT_TRUE(st) << "mariadb " << sql << ": " << err.str;
}

// The bytes of the files below dir.
std::uintmax_t ServedBytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// Resumes a frozen server however the test ends, so nothing waits on it for good.
struct Thaw {
  int pid = 0;
  ~Thaw() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

class StallIT : public ::testing::Test {
 protected:
  RunnerFixture f;
  store::Server server;
  std::string big_db;
  testutil::TempDir steady_dir, frozen_dir;
  ChildServer steady, frozen;
  const std::string pass = "pw-" + auth::RandomToken(12);

  void SetUp() override {
    store::Server root = dbconn::testenv::Root(Instance::kPrimary);
    if (root.name.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
    server = dbconn::testenv::Backup(Instance::kPrimary);
    server.id = 0;
    server.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(server));
    f.r->slot_poll = 100ms;
    big_db = dbconn::testenv::Unique("st_big");
    Mariadb(root, "CREATE DATABASE " + big_db);
    // Incompressible enough that a bandwidth-limited upload takes several seconds.
    Mariadb(
        root,
        "CREATE TABLE big (id INT PRIMARY KEY, b TEXT);"
        "INSERT INTO big SELECT seq, CONCAT(MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()),"
        " MD5(RAND()), MD5(RAND()), MD5(RAND())) FROM seq_1_to_24000;",
        big_db);
    for (auto* s : {&steady, &frozen}) {
      const auto& dir = s == &steady ? steady_dir : frozen_dir;
      ASSERT_TRUE(s->Start("/usr/bin/rclone",
                           {"serve", "sftp", dir.str(), "--addr", "127.0.0.1:0", "--user", "brv", "--pass",
                            pass, "--config", "/dev/null"},
                           "SFTP server listening on "))
          << s->Output();
    }
  }
  void TearDown() override {
    if (!big_db.empty())
      Mariadb(dbconn::testenv::Root(Instance::kPrimary), "DROP DATABASE IF EXISTS " + big_db);
  }

  store::Storage Sftp(const std::string& name, const ChildServer& s) {
    store::Storage st;
    st.name = name;
    st.type = "sftp";
    st.config = {{"host", "127.0.0.1"},
                 {"port", std::to_string(s.port())},
                 {"user", "brv"},
                 {"pass", pass},
                 {"folder", "f-" + auth::RandomToken(6)}};
    EXPECT_TRUE(f.db->CreateStorage(st));
    return st;
  }

  store::Job Job(const std::string& name, const std::vector<store::Storage>& targets) {
    store::Job job;
    job.uuid = newUUID();
    job.name = name;
    job.server_id = server.id;
    job.method = "mysqldump";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {big_db};
    job.compression = "zstd";
    job.threads = 2;
    job.options.stream_upload = true;
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    auto st = f.db->CreateJob(job);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return job;
  }

  bool WaitDone(int64_t job_id, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (f.r->IsJobRunning(job_id) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    return !f.r->IsJobRunning(job_id);
  }
  std::string Log(int64_t run_id) { return testutil::ReadFile(f.r->RunLogPath(run_id)); }
};

TEST_F(StallIT, FrozenStorageFailsItsCopyAndFreesTheSlot) {
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 1; });
  f.r->upload_stall = 8s;
  auto a = Sftp("steady", steady);
  auto b = Sftp("frozen", frozen);
  auto job = Job("Stalls", {a, b});
  job.options.bwlimit = "800k";
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto next = Job("Queued behind", {a});

  auto started = f.r->StartBackup(job.id, "full", "manual", "t");
  ASSERT_TRUE(started) << started.error().Message();
  // Frozen once its data is arriving, so the upload is truly under way.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (ServedBytes(frozen_dir.path()) < 256 * 1024 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(ServedBytes(frozen_dir.path()), 256u * 1024);
  Thaw thaw{frozen.pid()};
  ASSERT_GT(thaw.pid, 0);
  ASSERT_EQ(::kill(thaw.pid, SIGSTOP), 0);

  // The only slot is taken: the second job waits for it.
  auto queued = f.r->StartBackup(next.id, "full", "manual", "t");
  ASSERT_TRUE(queued) << queued.error().Message();

  // Without the watchdog the first run never ends; with it, the stall limit, the bounded removal
  // and the rest of the healthy upload are all it takes.
  ASSERT_TRUE(WaitDone(job.id, 60s)) << "the run to the frozen storage never ended\n" << Log(started->id);
  auto run = f.db->GetRun(started->id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, store::RunStatus::kPartial) << Log(run->id);
  EXPECT_EQ(run->error, "1/2 storages failed");
  ASSERT_EQ(run->locations.size(), 2u);
  for (const auto& l : run->locations) {
    if (l.storage_id == a.id) {
      EXPECT_EQ(l.status, store::LocationStatus::kOk) << l.error;
    } else {
      EXPECT_EQ(l.status, store::LocationStatus::kFailed);
      EXPECT_EQ(l.error, "the storage stopped responding");
    }
  }
  EXPECT_THAT(Log(run->id), HasSubstr("Storage frozen: FAILED the storage stopped responding"));
  EXPECT_TRUE(fs::exists(steady_dir.path() / a.config.at("folder") / run->RelDir() / "manifest.json"));

  // The slot is free again: the queued job runs to its end while the storage is still frozen.
  ASSERT_TRUE(WaitDone(next.id, 90s)) << "the queued job never ran";
  auto second = f.db->GetRun(queued->id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, store::RunStatus::kSuccess) << Log(second->id);
}

}  // namespace
}  // namespace brevane::runner
