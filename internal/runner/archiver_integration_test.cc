// Continuous binary-log archiving against the harness's MariaDB servers with mariadb-binlog,
// storing on a local folder and an `rclone serve sftp` remote: streaming and lag, rotation on
// request and on the job's interval, the stored copies decoding to the server's own files, a
// stopped sftp server leaving the file pending and the retry storing only there, the failure
// notice after three failed sessions, what stopping leaves behind, and the warnings after PURGE
// BINARY LOGS and RESET MASTER on the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/engine/logarchive.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/sftp_fixture_test.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::QuoteName;
using dbconn::testenv::Instance;
using ::testing::HasSubstr;
using ::testing::Not;

using testutil::WaitFor;

// Whether any process runs with text in its command line.
bool ProcessWith(const std::string& text) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string cmd = testutil::ReadProcFile(it->path() / "cmdline");
    if (cmd.find(text) != std::string::npos && cmd.find("gtest") == std::string::npos) return true;
  }
  return false;
}

class ArchiverIT : public ::testing::Test {
 protected:
  void Open(Instance which) {
    root_ = dbconn::testenv::Root(which);
    if (root_.name.empty()) return;
    auto pool = dbconn::Open(base::Background(), root_, "");
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    admin_ = std::move(*pool);
    db_ = dbconn::testenv::Unique("arch");
    Exec("CREATE DATABASE " + QuoteName(db_));
    Exec("CREATE TABLE " + QuoteName(db_) + ".t (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT)");
    server_ = root_;
    server_.id = 0;
    server_.name = "db-" + db_;
    ASSERT_TRUE(f.db->CreateServer(server_));
    f.r->archive_upload_every = 200ms;
    f.r->archive_file_retry = 300ms;
  }
  void TearDown() override {
    sftp_.Stop();
    sftp2_.Stop();
    if (admin_) (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(db_));
  }
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  void Write(int rows = 20) {
    Exec("INSERT INTO " + QuoteName(db_) + ".t (v) SELECT REPEAT(MD5(seq), 10) FROM " + QuoteName(db_) +
         ".seq_1_to_" + std::to_string(rows));
  }
  // A server object starts once: its output keeps the first address line.
  void StartSftp(storage::testing::ChildServer& s) { ASSERT_TRUE(sftpfix::Start(f, s, pass_)); }
  std::string served() const { return sftpfix::Served(f); }
  store::Storage Sftp(const std::string& name) {
    return sftpfix::Storage(f, name, sftp_.port(), pass_, "f-" + name);
  }
  store::Job Job(const std::vector<store::Storage>& targets, const store::Server& server) {
    store::Job job;
    job.uuid = newUUID();
    job.name = "Binlogs " + db_;
    job.server_id = server.id;
    job.method = "mysqldump";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {db_};
    job.compression = "zstd";
    job.encrypt = true;
    job.passphrase = "pitr pass";
    job.options.binlog_archive = true;
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    EXPECT_TRUE(f.db->CreateJob(job));
    return job;
  }
  engine::LogStatus Status(const store::Job& job) { return f.r->ArchiverStatus(job.id).first; }
  std::vector<store::LogFile> Files(const store::Job& job) {
    auto l = f.db->ListLogFiles(job.uuid);
    return l ? *l : std::vector<store::LogFile>{};
  }
  std::string Log(const store::Job& job) { return testutil::ReadFile(f.r->ArchiveLogPath(job.id)); }
  fs::path Stage(const store::Job& job) {
    return fs::path(f.r->data_dir) / "staging" / ("binlog-" + std::to_string(job.id));
  }
  bool Streaming(const store::Job& job) {
    auto s = Status(job);
    return s.state == "streaming" && s.checked_at.has_value() && s.lag_bytes == 0;
  }
  // The decoded content of a stored copy.
  std::string Decode(const fs::path& stored, const store::LogFile& rec) {
    auto in = base::FileReader::Open(stored.string());
    EXPECT_TRUE(in) << stored;
    if (!in) return {};
    auto dec = pipeline::NewReader(**in, rec.compression, rec.encrypted, "pitr pass");
    EXPECT_TRUE(dec) << (dec ? "" : dec.error().Message());
    if (!dec) return {};
    auto all = base::ReadAll(*dec->reader, 1 << 30);
    dec->close();
    return all.value_or("");
  }
  std::string ServerFile(const std::string& name, int64_t n) {
    const fs::path dir = fs::path(testutil::RequireEnv("BRV_MARIADB_BINLOG")).parent_path();
    return testutil::ReadFile(dir / name).substr(0, static_cast<size_t>(n));
  }
  const store::LogLocation* On(const store::LogFile& rec, const store::Storage& s) {
    for (const auto& l : rec.locations) {
      if (l.storage_id && *l.storage_id == s.id) return &l;
    }
    return nullptr;
  }

  RunnerFixture f;
  store::Server root_, server_;
  std::unique_ptr<dbconn::Pool> admin_;
  std::string db_;
  storage::testing::ChildServer sftp_, sftp2_;
  std::string pass_ = "pw-" + auth::RandomToken(10);
};

TEST_F(ArchiverIT, StreamsRotatesStoresAndRetriesOnlyTheStoppedSftp) {
  // Rotations by other tests would add files to the primary's log while this one counts them.
  testutil::HarnessTurn turn("binlog-rotation");
  Open(Instance::kPrimary);
  BRV_REQUIRE_MARIADB(root_);
  StartSftp(sftp_);
  store::Storage local = f.LocalStorage("local");
  store::Storage remote = Sftp("remote");
  store::Job job = Job({local, remote}, server_);
  f.r->SyncArchivers();
  ASSERT_TRUE(f.r->ArchiverStatus(job.id).second);
  ASSERT_TRUE(WaitFor([&] { return Streaming(job); })) << Log(job);
  EXPECT_EQ(Status(job).archive_lag_seconds, 0);
  EXPECT_THAT(Log(job), HasSubstr("--read-from-remote-server"));
  EXPECT_THAT(Log(job), Not(HasSubstr(root_.password)));

  // Closing the current file on request: it is sealed, encoded and stored on both storages.
  Write();
  const std::string first = Status(job).current_file;
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : Files(job))
      if (r.file_name == first) return true;
    return false;
  })) << Log(job);
  store::LogFile rec;
  for (const auto& r : Files(job))
    if (r.file_name == first) rec = r;
  EXPECT_THAT(Log(job), HasSubstr("Asked the server to close the current binlog (on request)"));
  ASSERT_EQ(rec.locations.size(), 2u);
  EXPECT_EQ(rec.locations[0].status, "ok");
  EXPECT_EQ(rec.locations[1].status, "ok");
  EXPECT_EQ(rec.compression, "zstd");
  EXPECT_TRUE(rec.encrypted);
  EXPECT_TRUE(rec.path.ends_with("/binlog/" + base::FormatTime(rec.first_ts, "%Y%m%d", base::Zone::Local()) +
                                 "/" + first + ".zst.age"))
      << rec.path;
  const std::string server_bytes = ServerFile(first, rec.size_bytes);
  ASSERT_EQ(static_cast<int64_t>(server_bytes.size()), rec.size_bytes);
  EXPECT_EQ(Decode(fs::path(local.config.at("path")) / rec.path, rec), server_bytes);
  EXPECT_EQ(Decode(fs::path(served()) / ("f-remote/" + rec.path), rec), server_bytes);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(Stage(job) / first); }));
  EXPECT_TRUE(WaitFor([&] { return Status(job).last_archived == first; }));

  // With the sftp server down the next file stays pending with a failed sftp copy.
  sftp_.Stop();
  ASSERT_TRUE(WaitFor([&] { return Status(job).current_file != first; }));
  Write();
  const std::string second = Status(job).current_file;
  ASSERT_TRUE(f.r->RotateLog(job.id));
  store::LogFile pending;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : Files(job))
      if (r.file_name == second) pending = r;
    return !pending.file_name.empty();
  })) << Log(job);
  ASSERT_EQ(pending.locations.size(), 2u);
  EXPECT_EQ(On(pending, local)->status, "ok");
  EXPECT_EQ(On(pending, remote)->status, "failed");
  ASSERT_TRUE(WaitFor([&] { return !Status(job).upload_error.empty(); }));
  EXPECT_THAT(Status(job).upload_error, HasSubstr(second + ": remote: "));
  EXPECT_GE(Status(job).pending_files, 1);
  EXPECT_TRUE(fs::exists(Stage(job) / second));

  // The local copy is removed by hand: the retry must store on sftp alone, so it stays missing.
  fs::remove(fs::path(local.config.at("path")) / pending.path);
  StartSftp(sftp2_);
  remote.config["port"] = std::to_string(sftp2_.port());
  ASSERT_TRUE(f.db->UpdateStorage(remote));
  ASSERT_TRUE(WaitFor([&] {
    auto r = f.db->FindLogFile(job.uuid, second, pending.first_ts);
    return r && On(*r, remote) && On(*r, remote)->status == "ok";
  })) << Log(job);
  EXPECT_FALSE(fs::exists(fs::path(local.config.at("path")) / pending.path));
  EXPECT_EQ(Decode(fs::path(served()) / ("f-remote/" + pending.path), pending),
            ServerFile(second, pending.size_bytes));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(Stage(job) / second); }));
  ASSERT_TRUE(WaitFor([&] { return Status(job).upload_error.empty(); }));
  EXPECT_THAT(Log(job), HasSubstr("Archiving " + second + " FAILED (retrying in "));
  EXPECT_EQ(Files(job).size(), 2u);

  // Stopping ends the client process and its connection files; the staging folder stays.
  f.r->StopArchiver(job.id);
  EXPECT_FALSE(f.r->ArchiverStatus(job.id).second);
  EXPECT_FALSE(ProcessWith("--result-file=" + Stage(job).string() + "/"));
  EXPECT_FALSE(fs::exists(Stage(job) / ".conn"));
  EXPECT_TRUE(fs::is_directory(Stage(job)));
  EXPECT_THAT(Log(job), HasSubstr("Binlog archiving stopped"));
}

TEST_F(ArchiverIT, RotatesOnTheJobsInterval) {
  // Rotations by other tests would add files to the primary's log while this one counts them.
  testutil::HarnessTurn turn("binlog-rotation");
  Open(Instance::kPrimary);
  BRV_REQUIRE_MARIADB(root_);
  store::Storage local = f.LocalStorage("local");
  store::Job job = Job({local}, server_);
  job.options.binlog_rotate_minutes = 1;
  ASSERT_TRUE(f.db->UpdateJob(job));
  // A minute of the interval lasts a few seconds here, checked every second.
  f.r->archive_check_every = 1s;
  f.r->archive_rotate_minute = 4s;
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Streaming(job); })) << Log(job);
  Write();
  // The current file is closed once its first event is a minute (of the shortened length) old
  // (other tests' rotations of the shared server may close it earlier; the line is what shows the
  // timer).
  ASSERT_TRUE(WaitFor([&] { return Log(job).find("(every 1 minutes)") != std::string::npos; }, 60s))
      << Log(job);
  ASSERT_TRUE(WaitFor([&] { return !Files(job).empty(); })) << Log(job);
  EXPECT_TRUE(Status(job).rotated_at.has_value());
}

TEST_F(ArchiverIT, ThirdFailedSessionInARowNotifiesOnce) {
  Open(Instance::kPrimary);
  BRV_REQUIRE_MARIADB(root_);
  store::Server wrong = root_;
  wrong.id = 0;
  wrong.name = "wrong-" + db_;
  wrong.password = "not-the-password";
  ASSERT_TRUE(f.db->CreateServer(wrong));
  store::Storage local = f.LocalStorage("local");
  f.r->archive_retry_first = 20ms;
  f.r->archive_retry_max = 40ms;
  store::Job job = Job({local}, wrong);
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Status(job).restarts >= 5; })) << Log(job);
  auto st = Status(job);
  EXPECT_EQ(st.state, "retrying");
  EXPECT_THAT(st.error, HasSubstr("cannot connect to wrong-" + db_));
  EXPECT_TRUE(st.next_try.has_value());
  std::vector<Event> binlog_events;
  for (const auto& e : f.notes.Events())
    if (e.kind == "binlog") binlog_events.push_back(e);
  ASSERT_EQ(binlog_events.size(), 1u);
  EXPECT_EQ(binlog_events[0].status, "failed");
  EXPECT_EQ(binlog_events[0].title, "Binlog archiving FAILED: " + job.name);
  EXPECT_EQ(binlog_events[0].Field("Server"), wrong.name);
  EXPECT_THAT(binlog_events[0].error, HasSubstr("cannot connect"));
  EXPECT_THAT(Log(job), HasSubstr("ERROR: cannot connect to wrong-" + db_));
  EXPECT_THAT(Log(job), Not(HasSubstr("not-the-password")));
}

// PURGE and RESET change the server's whole log: done on the drill server, alone.
TEST_F(ArchiverIT, PurgeAndResetOnTheServerAreReported) {
  Open(Instance::kLowerCase);
  BRV_REQUIRE_MARIADB(root_);
  testutil::HarnessTurn turn("binlog-lower-case");
  store::Storage local = f.LocalStorage("local");
  store::Job job = Job({local}, server_);
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Streaming(job); })) << Log(job);
  Write();
  const std::string first = Status(job).current_file;
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(WaitFor([&] { return Status(job).last_archived == first; })) << Log(job);
  ASSERT_TRUE(WaitFor([&] { return Status(job).current_file != first; }));
  Write();
  const std::string received = Status(job).current_file;
  f.r->StopArchiver(job.id);
  ASSERT_TRUE(fs::exists(Stage(job) / received));

  // The file being received and the next one are purged before they are archived (the server
  // keeps a file that a dump thread still reads, so the stopped client's thread must be gone).
  auto dumping = [&] {
    auto p = admin_->Query(
        base::Background(),
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
    return !p || p->rows.empty() || p->rows[0][0] != std::optional<std::string>("0");
  };
  // A dump thread whose client is gone lingers until the server next writes to it.
  auto endDumps = [&] {
    auto p = admin_->Query(base::Background(),
                           "SELECT ID FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
    if (p)
      for (const auto& r : p->rows) (void)admin_->Exec(base::Background(), "KILL " + r[0].value_or("0"));
    return WaitFor([&] { return !dumping(); });
  };
  ASSERT_TRUE(endDumps());
  Exec("FLUSH BINARY LOGS");
  Exec("FLUSH BINARY LOGS");
  auto rows = admin_->Query(base::Background(), "SHOW BINARY LOG STATUS");
  if (!rows) rows = admin_->Query(base::Background(), "SHOW MASTER STATUS");
  ASSERT_TRUE(rows && !rows->rows.empty());
  const std::string newest = *rows->rows[0][0];
  // The server keeps a file until its transactions are checkpointed: purge until it is gone.
  ASSERT_TRUE(WaitFor(
      [&] {
        (void)admin_->Exec(base::Background(), "PURGE BINARY LOGS TO '" + newest + "'");
        auto left = admin_->Query(base::Background(), "SHOW BINARY LOGS");
        if (!left) return false;
        for (const auto& r : left->rows)
          if (r[0] == std::optional<std::string>(received)) return false;
        return true;
      },
      60s));
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Streaming(job); })) << Log(job);
  EXPECT_THAT(Log(job), HasSubstr("WARNING: " + received +
                                  " is no longer on the server — archiving the part received"));
  EXPECT_THAT(Log(job),
              HasSubstr("are missing (purged on the server before they were archived) — PITR cannot cross "
                        "this gap"));
  // What was received of the purged file is still stored.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(Stage(job) / received); })) << Log(job);
  // The gap is a lasting state of the archiver, notified once, until a later backup covers it.
  auto st = Status(job);
  EXPECT_THAT(st.gap, HasSubstr("are missing (purged on the server before they were archived)"));
  ASSERT_TRUE(st.gap_at.has_value());
  std::vector<Event> gaps;
  for (const auto& e : f.notes.Events())
    if (e.kind == "binlog" && e.title == "Binlog archive has a GAP: " + job.name) gaps.push_back(e);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].status, "failed");
  EXPECT_EQ(gaps[0].job_id, job.id);

  // RESET MASTER starts the numbering again.
  ASSERT_TRUE(f.r->RotateLog(job.id));
  ASSERT_TRUE(
      WaitFor([&] { return !Status(job).last_archived.empty() && Status(job).last_archived != first; }));
  f.r->StopArchiver(job.id);
  ASSERT_TRUE(endDumps());
  for (const auto& e : fs::directory_iterator(Stage(job)))
    if (!e.path().filename().string().starts_with(".")) fs::remove_all(e.path());
  Exec("RESET MASTER");
  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return Streaming(job); })) << Log(job);
  EXPECT_THAT(Log(job),
              HasSubstr("The server restarted its binlog numbering (RESET MASTER / physical restore) — "
                        "starting a new sequence at "));
  // The gap lasts until a backup that started after it succeeds.
  EXPECT_FALSE(Status(job).gap.empty());
  // The catalogue keeps whole seconds: the backup starts in a later one.
  ASSERT_TRUE(WaitFor([&] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > *st.gap_at;
  }));
  ASSERT_EQ(f.RunBackup(job).status, store::RunStatus::kSuccess);
  ASSERT_TRUE(WaitFor([&] { return Status(job).gap.empty(); })) << Log(job);
  f.r->StopArchiver(job.id);
}

}  // namespace
}  // namespace brevane::runner
