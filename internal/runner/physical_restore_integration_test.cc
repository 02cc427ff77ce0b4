// Physical MariaDB backups through the runner (mariabackup, a full and two incrementals into a
// local folder and an `rclone serve sftp` remote), restored by the runner: unpacked, prepared and
// started with mariadbd; and put in place of a throwaway data directory with systemctl, chown and
// restorecon stubs, including the rollback when the service does not start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/mysql/physical_fixture_test.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/mariabackup_fixture_test.h"
#include "internal/runner/physical_stubs_test.h"
#include "internal/runner/restore.h"
#include "internal/runner/sftp_fixture_test.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::QuoteName;
using dbconn::testenv::Instance;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs whole backups and restores through the runner and judges them from the stored record, the
// log and a row count read by a server started on the restored folder. Each test works in a
// database with a unique name, and Chain() gives its three runs 1000, 2000 and 3000 rows, so a
// count tells which run came back. RunNow and RestoreNow turn the runner's background tasks into
// blocking calls by polling. SetUp has to store the server before Job can refer to it, and start
// the sftp server before Sftp can ask for its port.
constexpr const char* kPhysicalPass = "physical pass words";

class PhysicalIT : public MariabackupIT {
 protected:
  // The base fixture goes first, because the rest needs its admin connection and root account.
  // When it reports Stopped(), nothing more is created, and TearDown must cope with that
  // half-built state.
  void SetUp() override {
    MariabackupIT::SetUp();
    if (Stopped()) return;
    db_ = dbconn::testenv::Unique("phys_rt");
    Exec("CREATE DATABASE " + QuoteName(db_));
    Exec("CREATE TABLE " + QuoteName(db_) + ".t (id INT PRIMARY KEY, v VARCHAR(40)) ENGINE=InnoDB");

    ASSERT_TRUE(sftpfix::Start(f, sftp_, sftp_pass_));
    server_ = root_;
    // Stored as a new server rather than under the id copied from root_; Job reads server_.id
    // afterwards, so this has to come before any job is made.
    server_.id = 0;
    server_.name = "primary";
    server_.datadir = dbconn::testenv::Datadir(Instance::kNoTLS);
    ASSERT_TRUE(f.db->CreateServer(server_));
    f.r->slot_poll = 100ms;
  }
  // Also runs after SetUp gave up early, hence the check of admin_. The result of the DROP is
  // discarded so that a failed clean-up does not fail the test.
  void TearDown() override {
    sftp_.Stop();
    if (admin_) (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(db_));
  }
  std::string served() const { return sftpfix::Served(f); }
  // ASSERT in a helper leaves only the helper: after a failed statement the failure is recorded,
  // but the calling test goes on.
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // Both ends are included: Insert(1, 1000) selects from seq_1_to_1000, a table that MariaDB's
  // Sequence engine provides without creating it, and adds 1000 rows. The ids are the primary key,
  // so ranges used in one test must not overlap.
  void Insert(int from, int to) {
    Exec(fmt::format("INSERT INTO {0}.t SELECT seq, CONCAT('row ', seq) FROM {0}.seq_{1}_to_{2}",
                     QuoteName(db_), from, to));
  }
  // The random folder name keeps storages on the one sftp server apart from each other.
  store::Storage Sftp(const std::string& name) {
    return sftpfix::Storage(f, name, sftp_.port(), sftp_pass_, "f-" + auth::RandomToken(6));
  }
  // Saves the job and returns it with the id that RunNow needs. The backups are compressed and
  // encrypted, so every restore here also has to decrypt, and the passphrase has a known value
  // that the logs can be searched for.
  store::Job Job(std::vector<store::Storage> targets) {
    store::Job job;
    job.uuid = newUUID();
    job.name = "Physical";
    job.server_id = server_.id;
    job.method = "physical";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {db_};
    job.compression = "zstd";
    job.encrypt = true;
    job.passphrase = kPhysicalPass;
    job.threads = 2;
    // One target per storage: a run of a job with two targets ends with two locations, one copy in
    // each.
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    EXPECT_TRUE(f.db->CreateJob(job));
    return job;
  }
  // Returns an empty Run when the start is refused or the record can't be read; both are reported
  // by EXPECT, since ASSERT can't be used in a function that returns a value. After 300 seconds
  // the record is returned in whatever state it is, so callers check the status.
  store::Run RunNow(const store::Job& job, const std::string& type) {
    auto started = f.r->StartBackup(job.id, type, "manual", "tester");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return {};
    auto end = std::chrono::steady_clock::now() + 300s;
    while (f.r->IsJobRunning(job.id) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    auto run = f.db->GetRun(started->id);
    EXPECT_TRUE(run);
    return run ? *run : store::Run{};
  }
  // Meant for restores that are accepted, even if they fail later: a refusal at the start is
  // itself counted as a test failure here. It polls the record until it leaves kRunning or 300
  // seconds have passed.
  store::Restore RestoreNow(int64_t run_id, const RestoreRequest& req) {
    auto started = f.r->StartRestore(run_id, req, 0, "tester");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return {};
    auto end = std::chrono::steady_clock::now() + 300s;
    store::Restore rec = *started;
    while (rec.status == store::RestoreStatus::kRunning && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      rec = *f.db->GetRestore(started->id);
    }
    // The task is gone only after the record is written; wait for it too.
    for (int i = 0; i < 100 && !f.r->Tasks().empty(); ++i) std::this_thread::sleep_for(50ms);
    return rec;
  }
  std::string RestoreLog(const store::Restore& rec) {
    return testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  }
  // Starts a separate server on the restored folder for the one query. When it does not start, the
  // error log is returned in place of the number, so the caller's comparison with, say, "3000"
  // fails and prints the reason.
  std::string Count(const std::string& datadir, const std::string& run_dir) {
    mysql::physfix::DataDirServer s(datadir, run_dir);
    if (!s.Ok()) return "<not started: " + s.ErrorLog() + ">";
    return s.Query("SELECT COUNT(*) FROM " + QuoteName(db_) + ".t");
  }

  // A chain of a full and two incrementals with 1000 rows more each, into a local and an sftp
  // storage; rows written afterwards are not in it.
  std::vector<store::Run> Chain() {
    auto job = Job({f.LocalStorage("local"), Sftp("remote")});
    std::vector<store::Run> runs;
    // The rounds insert ids 1 to 1000, 1001 to 2000 and 2001 to 3000, each just before its backup.
    // The first run is the full one and each later run builds on the one before.
    for (int i = 0; i < 3; ++i) {
      Insert(i * 1000 + 1, i * 1000 + 1000);
      store::Run run = RunNow(job, i == 0 ? "full" : "incremental");
      EXPECT_EQ(run.status, store::RunStatus::kSuccess)
          << run.error << testutil::ReadFile(f.r->RunLogPath(run.id));
      runs.push_back(run);
    }
    // Ten rows that no backup has seen: a restored count of 3010 instead of 3000 would mean that
    // live data got in.
    Insert(5001, 5010);
    return runs;
  }

  store::Server server_;
  std::string db_;
  storage::testing::ChildServer sftp_;
  std::string sftp_pass_ = "pw-" + auth::RandomToken(10);
};

TEST_F(PhysicalIT, FullAndTwoIncrementalsRestoreFromEitherStorage) {
  auto runs = Chain();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].type, store::RunType::kIncremental);
  // The parent is the run directly before, the base is the full one that starts the chain; only
  // from the second incremental on do the two differ.
  EXPECT_EQ(runs[2].parent_id, runs[1].id);
  EXPECT_EQ(runs[2].base_id, runs[0].id);
  for (const auto& run : runs) {
    ASSERT_EQ(run.locations.size(), 2u);
    for (const auto& l : run.locations) EXPECT_EQ(l.status, store::LocationStatus::kOk) << l.error;
  }

  // From the sftp copy of the last run (the others from any copy).
  RestoreRequest req;
  // A relative name is placed under the runner's own restore folder, here data_dir/restore/phys-a.
  req.target_dir = "phys-a";
  for (const auto& l : runs[2].locations) {
    if (l.storage_type == "sftp") req.location_id = l.id;
  }
  store::Restore rec = RestoreNow(runs[2].id, req);
  const std::string log = RestoreLog(rec);
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << log;
  const fs::path dir = fs::path(f.r->data_dir) / "restore" / "phys-a";
  EXPECT_THAT(log,
              HasSubstr("Restore chain: 3 backup(s) (1 full + 2 incremental), directory: " + dir.string()));
  // Downloads are numbered over the whole chain, so the last is 3 of 3, while the prepare step
  // numbers only the incrementals and ends at 2 of 2.
  EXPECT_THAT(log, HasSubstr("[3/3] Downloading & extracting incremental"));
  EXPECT_THAT(log, HasSubstr("from remote"));
  EXPECT_THAT(log, HasSubstr("Applying incremental 2/2..."));
  EXPECT_THAT(log, HasSubstr("Not applied to MySQL. To use it manually:"));
  EXPECT_THAT(log, Not(HasSubstr(kPhysicalPass)));
  // Once merged into the full backup, the unpacked incrementals must be gone; only the folder a
  // server can start on stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("full"));
  EXPECT_EQ(Count((dir / "full").string(), (f.dir.path() / "srv-a").string()), "3000");

  // The same folder again: refused before anything is downloaded.
  rec = RestoreNow(runs[2].id, req);
  EXPECT_EQ(rec.status, store::RestoreStatus::kFailed);
  EXPECT_EQ(rec.error, "target directory " + dir.string() + " is not empty");

  // The middle run from the local copy restores to its own rows.
  req.target_dir = "phys-b";
  // Zero asks for no particular copy. The id set above belongs to the last run and would not fit
  // this one.
  req.location_id = 0;
  rec = RestoreNow(runs[1].id, req);
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << RestoreLog(rec);
  EXPECT_EQ(Count((fs::path(f.r->data_dir) / "restore" / "phys-b" / "full").string(),
                  (f.dir.path() / "srv-b").string()),
            "2000");

  // A folder outside the allowed ones is refused at the start.
  req.target_dir = "/tmp/../etc/brevane-restore";
  // Called directly because no task should start at all. The path begins with /tmp but resolves to
  // /etc/brevane-restore, so the check has to work on the resolved path and not on the text as
  // given.
  auto refused = f.r->StartRestore(runs[2].id, req, 0, "tester");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("outside the allowed restore folders"));
}

TEST_F(PhysicalIT, ATamperedStreamFailsTheRestoreAfterItsExtraction) {
  auto job = Job({f.LocalStorage("local")});
  Insert(1, 100);
  store::Run run = RunNow(job, "full");
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error;
  // One flipped bit in the stored file: the decoders or, at the latest, the SHA-256 catch it.
  fs::path stored;
  // Only the start of the name is compared, so whatever suffix the stored stream carries does not
  // matter.
  for (const auto& e : fs::recursive_directory_iterator(f.dir.path() / "st-local")) {
    if (e.path().filename().string().starts_with("backup.xbstream")) stored = e.path();
  }
  ASSERT_FALSE(stored.empty());
  {
    std::string bytes = testutil::ReadFile(stored);
    // Changing a bit in the middle leaves the file's length as it was, so a comparison of sizes
    // alone would not notice.
    bytes[bytes.size() / 2] ^= 0x01;
    testutil::WriteFile(stored, bytes);
  }
  RestoreRequest req;
  req.target_dir = "tampered";
  store::Restore rec = RestoreNow(run.id, req);
  EXPECT_EQ(rec.status, store::RestoreStatus::kFailed);
  EXPECT_THAT(rec.error, HasSubstr("damaged"));
  // The damage has to stop the restore before the prepare step reports success, or the folder
  // would look ready for use.
  EXPECT_THAT(RestoreLog(rec), Not(HasSubstr("The backup has been prepared")));
}

TEST_F(PhysicalIT, ApplyReplacesTheDataDirectoryAndRollsBackWhenTheServiceFails) {
  stubs::SystemStubs sys;
  auto runs = Chain();
  ASSERT_EQ(runs.size(), 3u);
  // A throwaway data directory to replace.
  const fs::path datadir = f.dir.path() / "var-lib-mysql";
  // Small text files stand for the old data; their contents later show whether the directory in
  // place is the old or the restored one.
  fs::create_directories(datadir / "mysql");
  testutil::WriteFile(datadir / "ibdata1", "original");
  testutil::WriteFile(datadir / "mysql" / "user.frm", "original user table");

  RestoreRequest req;
  req.apply = true;
  // The files are moved out of the prepared folder rather than copied, so a rollback has to carry
  // them back as well as restore the old directory.
  req.move_back = true;
  req.datadir = datadir.string();
  req.service_name = "mariadb";
  req.os_user = "mysql";
  req.target_dir = "apply-a";
  sys.Fail("start");
  store::Restore rec = RestoreNow(runs[2].id, req);
  std::string log = RestoreLog(rec);
  ASSERT_EQ(rec.status, store::RestoreStatus::kFailed) << log;
  EXPECT_THAT(rec.error, HasSubstr("could not start the service"));
  EXPECT_THAT(log, HasSubstr("The service failed to start with the new data."));
  EXPECT_THAT(log, HasSubstr("rolling back to the old datadir"));
  // The original data directory is back as it was, and nothing else lies beside it.
  EXPECT_EQ(testutil::ReadFile(datadir / "ibdata1"), "original");
  EXPECT_EQ(testutil::ReadFile(datadir / "mysql" / "user.frm"), "original user table");
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("before-restore"))) << e.path();
  }
  const std::string dd = datadir.string();
  // The order matters: the service stops before the files change, and owner and labels are set
  // before it starts. The second start belongs to the rollback; the stub fails that one too, yet
  // the old directory is back.
  EXPECT_THAT(sys.Take(),
              ElementsAre("systemctl stop -- mariadb", "chown -R -- mysql:mysql " + dd, "restorecon -R " + dd,
                          "systemctl start -- mariadb", "systemctl start -- mariadb"));
  // The moved data is back in the prepared folder, which still starts with every row.
  const fs::path full = fs::path(f.r->data_dir) / "restore" / "apply-a" / "full";
  EXPECT_TRUE(fs::exists(full / "ibdata1"));
  // An empty folder means the journal was removed, so the next start-up has nothing to roll back.
  EXPECT_TRUE(fs::is_empty(fs::path(f.r->data_dir) / "apply"));

  // Now the service starts: the data directory holds the restored data, the old one is kept.
  sys.Fail("start", false);
  req.target_dir = "apply-b";
  req.move_back = false;
  // With no name given the runner has to find the service itself. The stub offers only mysql, so
  // the look-up of mariadb.service comes first and mysql is the unit that gets stopped.
  req.service_name = "";
  sys.Units("mysql\n");
  rec = RestoreNow(runs[2].id, req);
  log = RestoreLog(rec);
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << log;
  EXPECT_THAT(log, HasSubstr("Service mysql is running with the restored data."));
  auto calls = sys.Take();
  EXPECT_THAT(calls, Contains("systemctl cat mariadb.service"));
  EXPECT_THAT(calls, Contains("systemctl stop -- mysql"));
  EXPECT_THAT(calls, Contains("restorecon -R " + dd));  // its failure is ignored
  // The kept directory's name ends in a part the test can't know beforehand, so it is searched for
  // by its prefix.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    if (e.path().filename().string().starts_with("var-lib-mysql.before-restore-")) {
      kept = true;
      EXPECT_EQ(testutil::ReadFile(e.path() / "ibdata1"), "original");
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(Count(dd, (f.dir.path() / "srv-apply").string()), "3000");
}

TEST_F(PhysicalIT, AWipedCatalogueImportsTheChainBackAndRestoresIt) {
  auto runs = Chain();
  ASSERT_EQ(runs.size(), 3u);
  RunnerFixture g;  // a new, empty catalogue over the same storages
  std::vector<store::Storage> storages;
  auto all = f.db->ListStorages();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const auto& old : *all) {
    store::Storage s = old;
    // The new catalogue gives its own ids; the copy is kept after CreateStorage because the
    // imports below use them.
    s.id = 0;
    ASSERT_TRUE(g.db->CreateStorage(s));
    storages.push_back(s);
  }
  auto first = g.r->ImportFromStorage(base::Background(), storages[0].id);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->found, 3);
  EXPECT_EQ(first->imported, 3);
  EXPECT_THAT(first->errors, ::testing::IsEmpty());
  auto second = g.r->ImportFromStorage(base::Background(), storages[1].id);
  ASSERT_TRUE(second) << second.error().Message();
  // The second storage holds copies of the same three runs, so they are linked to the existing
  // records as further locations instead of being imported twice.
  EXPECT_EQ(second->found, 3);
  EXPECT_EQ(second->linked, 3);
  EXPECT_THAT(second->errors, ::testing::IsEmpty());

  std::vector<store::Run> back;
  for (const auto& run : runs) {
    // Row ids differ between catalogues; the UUID is what identifies a run in both. The parent and
    // base links must therefore point to the new ids.
    auto got = g.db->GetRunByUUID(run.uuid);
    ASSERT_TRUE(got) << run.uuid;
    EXPECT_EQ(got->locations.size(), 2u);
    EXPECT_EQ(got->files.size(), run.files.size());
    EXPECT_TRUE(got->encrypted);
    back.push_back(*got);
  }
  EXPECT_EQ(back[1].parent_id, back[0].id);
  EXPECT_EQ(back[2].parent_id, back[1].id);
  EXPECT_EQ(back[2].base_id, back[0].id);

  // Without its job the passphrase is the restore's to give.
  g.r->slot_poll = 100ms;
  RestoreRequest req;
  req.target_dir = "imported";
  req.passphrase = kPhysicalPass;
  auto started = g.r->StartRestore(back[2].id, req, 0, "tester");
  ASSERT_TRUE(started) << started.error().Message();
  store::Restore rec = *started;
  // RestoreNow works on the first runner, so the wait is repeated here for the second: 3000 rounds
  // of 100 ms, again 300 seconds.
  for (int i = 0; i < 3000 && rec.status == store::RestoreStatus::kRunning; ++i) {
    std::this_thread::sleep_for(100ms);
    rec = *g.db->GetRestore(started->id);
  }
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error;
  for (int i = 0; i < 100 && !g.r->Tasks().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count((fs::path(g.r->data_dir) / "restore" / "imported" / "full").string(),
                  (f.dir.path() / "srv-i").string()),
            "3000");
}

}  // namespace
}  // namespace brevane::runner
