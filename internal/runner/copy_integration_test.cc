// Copies of finished runs between a local folder and an `rclone serve sftp` remote, a "partial"
// run becoming "success" once its failed copy is repaired, and the refusals of StartCopy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::QuoteName;
using dbconn::testenv::Instance;
using ::testing::HasSubstr;

class CopyIT : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dbconn::testenv::Root(Instance::kPrimary);
    BRV_REQUIRE_MARIADB(root_);
    auto pool = dbconn::Open(base::Background(), root_, "");
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    admin_ = std::move(*pool);
    db_ = dbconn::testenv::Unique("copy_src");
    Exec("CREATE DATABASE " + QuoteName(db_));
    Exec("CREATE TABLE " + QuoteName(db_) + ".t (id INT PRIMARY KEY, v TEXT)");
    Exec("INSERT INTO " + QuoteName(db_) + ".t SELECT seq, REPEAT(MD5(seq), 20) FROM " + QuoteName(db_) +
         ".seq_1_to_2000");
    fs::create_directories(served());
    ASSERT_TRUE(
        storage::testing::StartRcloneSftp(sftp_, served(), "brv", pass_, (f.dir.path() / "sc").string()))
        << sftp_.Output();
    server_ = root_;
    server_.id = 0;
    server_.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(server_));
    f.r->slot_poll = 100ms;
  }
  void TearDown() override {
    sftp_.Stop();
    if (admin_) (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(db_));
  }
  std::string served() const { return (f.dir.path() / "sftp").string(); }
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  store::Storage Sftp(const std::string& name, int port = 0) {
    store::Storage s;
    s.name = name;
    s.type = "sftp";
    s.config = {{"host", "127.0.0.1"},
                {"port", std::to_string(port ? port : sftp_.port())},
                {"user", "brv"},
                {"pass", pass_},
                {"folder", "f-" + name}};
    EXPECT_TRUE(f.db->CreateStorage(s));
    return s;
  }
  store::Run Backup(std::vector<store::Storage> targets) {
    store::Job job;
    job.uuid = newUUID();
    job.name = "Copies " + std::to_string(++jobs_);
    job.server_id = server_.id;
    job.method = "mysqldump";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {db_};
    job.compression = "zstd";
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    EXPECT_TRUE(f.db->CreateJob(job));
    auto started = f.r->StartBackup(job.id, "full", "manual", "tester");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return {};
    auto end = std::chrono::steady_clock::now() + 180s;
    while (f.r->IsJobRunning(job.id) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    return *f.db->GetRun(started->id);
  }
  // Starts a copy and waits for its task to end; the run as it is afterwards.
  store::Run CopyNow(const store::Run& run, const store::Storage& to) {
    auto st = f.r->StartCopy(run.id, to.id);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    const std::string key = "copy:" + std::to_string(run.id);
    for (int i = 0; i < 3000 && f.r->Task(key); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(f.r->Task(key));
    return *f.db->GetRun(run.id);
  }
  const store::RunLocation* On(const store::Run& run, const store::Storage& s) {
    for (const auto& l : run.locations) {
      if (l.storage_id && *l.storage_id == s.id) return &l;
    }
    return nullptr;
  }
  std::string Log(const store::Run& run) { return testutil::ReadFile(f.r->RunLogPath(run.id)); }
  void ExpectSameFiles(const store::Run& run, const fs::path& a, const fs::path& b) {
    for (const auto& file : run.files) {
      EXPECT_EQ(testutil::ReadFile(a / file.name), testutil::ReadFile(b / file.name)) << file.name;
    }
    EXPECT_TRUE(fs::exists(b / "manifest.json"));
  }

  RunnerFixture f;
  store::Server root_, server_;
  std::unique_ptr<dbconn::Pool> admin_;
  std::string db_;
  storage::testing::ChildServer sftp_;
  std::string pass_ = "pw-" + auth::RandomToken(10);
  int jobs_ = 0;
};

TEST_F(CopyIT, SftpToLocalAndLocalToSftp) {
  store::Storage remote = Sftp("remote");
  store::Run run = Backup({remote});
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << Log(run);
  const std::string rel = run.job_slug + "/" + run.dir_name;

  // Remote source: downloaded through the work folder, which is gone afterwards.
  store::Storage local = f.LocalStorage("local");
  run = CopyNow(run, local);
  const auto* l = On(run, local);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->status, store::LocationStatus::kOk) << l->error << Log(run);
  EXPECT_EQ(l->path, rel);
  EXPECT_EQ(l->size_bytes, run.size_bytes);
  const fs::path local_dir = fs::path(local.config.at("path")) / rel;
  ExpectSameFiles(run, fs::path(served()) / "f-remote" / rel, local_dir);
  EXPECT_FALSE(fs::exists(fs::path(f.r->stagingRoot()) / ("work-copy-" + std::to_string(run.id))));
  EXPECT_THAT(Log(run), HasSubstr("=== COPY TO local ==="));
  EXPECT_THAT(Log(run), HasSubstr("Downloading manifest.json from remote"));
  EXPECT_THAT(Log(run), HasSubstr("Copy to local OK in "));

  // Local source now exists: it is read in place, nothing is downloaded.
  store::Storage second = Sftp("second");
  const std::string before = Log(run);
  run = CopyNow(run, second);
  ASSERT_NE(On(run, second), nullptr);
  EXPECT_EQ(On(run, second)->status, store::LocationStatus::kOk) << On(run, second)->error;
  ExpectSameFiles(run, local_dir, fs::path(served()) / "f-second" / rel);
  EXPECT_THAT(Log(run).substr(before.size()), ::testing::Not(HasSubstr("Downloading ")));

  // Refusals: already there, a missing storage.
  auto again = f.r->StartCopy(run.id, local.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "the backup is already on this storage");
  auto missing = f.r->StartCopy(run.id, 99999);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("target storage: "));
}

TEST_F(CopyIT, APartialRunBecomesSuccessOnceItsFailedCopyIsRepaired) {
  store::Storage good = f.LocalStorage("good");
  store::Storage broken = Sftp("broken", 1);  // nothing listens on port 1
  store::Storage third = f.LocalStorage("third");
  store::Run run = Backup({good, broken});
  ASSERT_EQ(run.status, store::RunStatus::kPartial) << run.error << Log(run);
  ASSERT_EQ(On(run, broken)->status, store::LocationStatus::kFailed);

  // Another storage: the failed copy remains, the run stays partial.
  run = CopyNow(run, third);
  EXPECT_EQ(On(run, third)->status, store::LocationStatus::kOk);
  EXPECT_EQ(run.status, store::RunStatus::kPartial);

  // The broken storage still broken: the copy fails, the location says why and nothing is left.
  run = CopyNow(run, broken);
  EXPECT_EQ(On(run, broken)->status, store::LocationStatus::kFailed);
  EXPECT_FALSE(On(run, broken)->error.empty());
  EXPECT_THAT(Log(run), HasSubstr("Copy to broken FAILED: "));
  EXPECT_EQ(run.status, store::RunStatus::kPartial);

  // Repaired: the failed row is replaced by the good one and the run is "success".
  broken.config["port"] = std::to_string(sftp_.port());
  ASSERT_TRUE(f.db->UpdateStorageConfig(broken.id, broken.config));
  run = CopyNow(run, broken);
  int on_broken = 0;
  for (const auto& l : run.locations) on_broken += l.storage_id && *l.storage_id == broken.id;
  EXPECT_EQ(on_broken, 1);
  EXPECT_EQ(On(run, broken)->status, store::LocationStatus::kOk) << On(run, broken)->error;
  EXPECT_EQ(run.status, store::RunStatus::kSuccess);
  EXPECT_TRUE(run.error.empty());

  // Runs that are not good are refused.
  store::Run failed = run;
  failed.status = store::RunStatus::kFailed;
  ASSERT_TRUE(f.db->UpdateRun(failed));
  auto refused = f.r->StartCopy(run.id, Sftp("other").id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "only successful backups can be copied");
}

}  // namespace
}  // namespace brevane::runner
