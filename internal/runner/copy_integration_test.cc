// Copies of finished runs between a local folder and an `rclone serve sftp` remote, a "partial"
// run becoming "success" once its failed copy is repaired, the refusals of StartCopy, and a copy
// onto a real file system that runs out of space.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/sftp_fixture_test.h"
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
    ASSERT_TRUE(sftpfix::Start(f, sftp_, pass_));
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
  std::string served() const { return sftpfix::Served(f); }
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  store::Storage Sftp(const std::string& name, int port = 0) {
    return sftpfix::Storage(f, name, port ? port : sftp_.port(), pass_, "f-" + name);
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
  // The storage that does not answer could not be asked to remove the failed upload's folder either:
  // the copy is recorded as still to be removed, with the reason it failed.
  ASSERT_EQ(On(run, broken)->status, store::LocationStatus::kRemoving);
  EXPECT_FALSE(On(run, broken)->error.empty());

  // Another storage: the failed copy remains, the run stays partial.
  run = CopyNow(run, third);
  EXPECT_EQ(On(run, third)->status, store::LocationStatus::kOk);
  EXPECT_EQ(run.status, store::RunStatus::kPartial);

  // The broken storage still broken: the copy fails, and the record of what is still to be removed
  // there stays, saying why.
  run = CopyNow(run, broken);
  EXPECT_EQ(On(run, broken)->status, store::LocationStatus::kRemoving);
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

// A small tmpfs of its own as the target storage (mounting needs root; CI runs as root).
class FullStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    mnt_ = f.dir.path() / "small";
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      int err = errno;
      if (err == EPERM) GTEST_SKIP() << "this root may not mount file systems here";
      FAIL() << "mount tmpfs: " << std::strerror(err);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  // A finished run of one incompressible file of the given size, lying on a local storage.
  store::Run Made(const store::Storage& on, const std::string& name, size_t bytes) {
    store::Run r;
    r.uuid = newUUID();
    r.job_name = "full";
    r.job_slug = "full-1";
    r.method = "mysqldump";
    r.status = store::RunStatus::kSuccess;
    r.started_at = std::chrono::system_clock::now();
    r.dir_name = name;
    std::string data(bytes, '\0');
    std::mt19937_64 rng(bytes);
    for (auto& c : data) c = static_cast<char>(rng());
    r.files = {{"db.sql.zst", static_cast<int64_t>(bytes), "", "sql", "db", 0}};
    r.size_bytes = static_cast<int64_t>(bytes);
    EXPECT_TRUE(f.db->CreateRun(r));
    const fs::path dir = fs::path(on.config.at("path")) / r.job_slug / r.dir_name;
    fs::create_directories(dir);
    testutil::WriteFile(dir / "db.sql.zst", data);
    testutil::WriteFile(dir / "manifest.json", "{}");
    store::RunLocation l;
    l.run_id = r.id;
    l.storage_id = on.id;
    l.storage_name = on.name;
    l.storage_type = on.type;
    l.path = r.RelDir();
    l.status = store::LocationStatus::kOk;
    l.size_bytes = r.size_bytes;
    EXPECT_TRUE(f.db->AddLocation(l));
    return *f.db->GetRun(r.id);
  }
  store::Run CopyNow(const store::Run& run, const store::Storage& to) {
    auto st = f.r->StartCopy(run.id, to.id);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    const std::string key = "copy:" + std::to_string(run.id);
    for (int i = 0; i < 3000 && f.r->Task(key); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(f.r->Task(key));
    return *f.db->GetRun(run.id);
  }
  static const store::RunLocation* On(const store::Run& run, const store::Storage& s) {
    for (const auto& l : run.locations) {
      if (l.storage_id && *l.storage_id == s.id) return &l;
    }
    return nullptr;
  }

  RunnerFixture f;
  fs::path mnt_;
  bool mounted_ = false;
};

// The first run fits and is copied; the second does not: its copy fails with the file system's
// own words, its half-written folder is gone, the first run's copy on the full storage and the
// second run's source copy are untouched, and the run stays "success".
TEST_F(FullStorage, ACopyThatDoesNotFitFailsAndLosesNothing) {
  store::Storage src = f.LocalStorage("source");
  store::Storage small;
  small.name = "small";
  small.type = "local";
  small.config["path"] = (mnt_ / "backups").string();
  ASSERT_TRUE(f.db->CreateStorage(small));

  store::Run first = Made(src, "first", 400 << 10);
  store::Run second = Made(src, "second", 900 << 10);
  first = CopyNow(first, small);
  ASSERT_NE(On(first, small), nullptr);
  ASSERT_EQ(On(first, small)->status, store::LocationStatus::kOk) << On(first, small)->error;
  const fs::path first_there = mnt_ / "backups" / first.RelDir() / "db.sql.zst";
  const std::string first_bytes = testutil::ReadFile(first_there);
  ASSERT_EQ(first_bytes.size(), 400u << 10);

  second = CopyNow(second, small);
  const auto* failed = On(second, small);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status, store::LocationStatus::kFailed);
  EXPECT_THAT(failed->error, HasSubstr("no space left on device")) << failed->error;
  EXPECT_THAT(failed->error, HasSubstr("db.sql.zst")) << failed->error;
  EXPECT_THAT(testutil::ReadFile(f.r->RunLogPath(second.id)), HasSubstr("Copy to small FAILED: "));
  EXPECT_EQ(second.status, store::RunStatus::kSuccess);
  EXPECT_FALSE(fs::exists(mnt_ / "backups" / second.RelDir()));
  // What was stored before is all there.
  EXPECT_EQ(testutil::ReadFile(first_there), first_bytes);
  EXPECT_EQ(On(*f.db->GetRun(first.id), small)->status, store::LocationStatus::kOk);
  const auto* source = On(second, src);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->status, store::LocationStatus::kOk);
  EXPECT_EQ(fs::file_size(fs::path(src.config.at("path")) / second.RelDir() / "db.sql.zst"), 900u << 10);

  // Room made: the same copy goes through and replaces the failed row.
  fs::remove_all(mnt_ / "backups" / first.RelDir());
  second = CopyNow(second, small);
  ASSERT_NE(On(second, small), nullptr);
  EXPECT_EQ(On(second, small)->status, store::LocationStatus::kOk) << On(second, small)->error;
  EXPECT_EQ(fs::file_size(mnt_ / "backups" / second.RelDir() / "db.sql.zst"), 900u << 10);
}

}  // namespace
}  // namespace brevane::runner
