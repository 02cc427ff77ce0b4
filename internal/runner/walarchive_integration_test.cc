// Continuous WAL archiving of a pg_basebackup job through the runner against the harness's
// PostgreSQL primary, storing on a local folder and an `rclone serve sftp` remote: the slot made
// by the first session, a segment closed on request stored on both and decoding to the staged
// bytes, the newest stored segment kept in the staging folder, the segment closed again after the
// job's rotation interval, and the slot dropped when archiving is switched off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/auth/auth.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/pgsql/walstream.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/sftp_fixture_test.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::WaitFor;

base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), 60s); }

std::string Value(const store::Server& s, const std::string& q, const std::vector<std::string>& params = {}) {
  auto c = pgsql::Connect(Ctx(), s, "");
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(Ctx(), q, params);
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

class WALArchiveIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::RequireEnv("BRV_PG_PORT").empty()) GTEST_SKIP() << "the PostgreSQL harness is not running";
    root_.engine = "postgres";
    root_.name = "pg-wal-" + auth::RandomToken(6);
    root_.host = testutil::RequireEnv("BRV_PG_HOST");
    root_.port = std::stoi(testutil::RequireEnv("BRV_PG_PORT"));
    root_.username = testutil::RequireEnv("BRV_PG_ROOT_USER");
    root_.password = testutil::RequireEnv("BRV_PG_ROOT_PASSWORD");
    ASSERT_TRUE(f.db->CreateServer(root_));
    table_ = "brv_walarch_" + auth::RandomToken(8);
    for (auto& c : table_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Exec("CREATE TABLE " + pgsql::QuoteIdent(table_) + " (id serial PRIMARY KEY, v text)");
    f.r->archive_upload_every = 200ms;
    f.r->archive_file_retry = 300ms;
    // A minute of the rotation interval lasts a few seconds here, checked every second.
    f.r->archive_check_every = 1s;
    f.r->archive_rotate_minute = 4s;
  }
  void TearDown() override {
    sftp_.Stop();
    if (!table_.empty()) Exec("DROP TABLE IF EXISTS " + pgsql::QuoteIdent(table_));
    if (!slot_.empty())
      (void)Value(root_,
                  "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = $1 "
                  "AND NOT active",
                  {slot_});
  }
  void Exec(const std::string& sql) {
    auto c = pgsql::Connect(Ctx(), root_, "");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto r = (*c)->Exec(Ctx(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // A small write at most every 5 seconds.
  void Nudge() {
    const auto now = std::chrono::steady_clock::now();
    if (now - nudged_ < 5s) return;
    nudged_ = now;
    Write();
  }
  void Write() {
    Exec("INSERT INTO " + pgsql::QuoteIdent(table_) +
         " (v) SELECT md5(g::text) FROM generate_series(1, 100) g");
  }
  std::string served() const { return sftpfix::Served(f); }
  store::Storage Sftp(const std::string& name) {
    return sftpfix::Storage(f, name, sftp_.port(), pass_, "f-" + name);
  }
  engine::LogStatus Status(const store::Job& job) { return f.r->ArchiverStatus(job.id).first; }
  std::vector<store::LogFile> Files(const store::Job& job) {
    auto l = f.db->ListLogFiles(job.uuid);
    return l ? *l : std::vector<store::LogFile>{};
  }
  std::string Log(const store::Job& job) { return testutil::ReadFile(f.r->ArchiveLogPath(job.id)); }
  std::string Decode(const fs::path& stored, const store::LogFile& rec) {
    auto in = base::FileReader::Open(stored.string());
    EXPECT_TRUE(in) << stored;
    if (!in) return {};
    auto dec = pipeline::NewReader(**in, rec.compression, rec.encrypted, "wal pass");
    EXPECT_TRUE(dec) << (dec ? "" : dec.error().Message());
    if (!dec) return {};
    auto all = base::ReadAll(*dec->reader, 1 << 30);
    dec->close();
    return all.value_or("");
  }
  std::optional<store::LogFile> Stored(const store::Job& job, const std::string& name) {
    for (const auto& r : Files(job))
      if (r.file_name == name && r.locations.size() == 2 && r.locations[0].status == "ok" &&
          r.locations[1].status == "ok")
        return r;
    return std::nullopt;
  }

  RunnerFixture f;
  store::Server root_;
  std::string table_, slot_;
  std::chrono::steady_clock::time_point nudged_{};
  storage::testing::ChildServer sftp_;
  std::string pass_ = "pw-" + auth::RandomToken(10);
};

TEST_F(WALArchiveIT, StreamsStoresKeepsRotatesAndReleases) {
  // Other tests' WAL switches would keep every segment younger than the job's interval.
  testutil::HarnessTurn turn(pgsql::testenv::kWALTurn);
  ASSERT_TRUE(sftpfix::Start(f, sftp_, pass_));
  store::Storage local = f.LocalStorage("local");
  store::Storage remote = Sftp("remote");
  store::Job job;
  job.uuid = newUUID();
  job.name = "WAL " + root_.name;
  job.server_id = root_.id;
  job.method = "pg_basebackup";
  job.compression = "zstd";
  job.encrypt = true;
  job.passphrase = "wal pass";
  job.options.binlog_archive = true;
  job.options.binlog_rotate_minutes = 1;
  for (const auto& s : {local, remote}) {
    store::JobTarget t;
    t.storage_id = s.id;
    job.targets.push_back(t);
  }
  ASSERT_TRUE(f.db->CreateJob(job));
  slot_ = pgsql::SlotName(job.id, job.uuid);
  const fs::path stage = fs::path(f.r->data_dir) / "staging" / ("wal-" + std::to_string(job.id));

  f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] {
    auto s = Status(job);
    return s.state == "streaming" && s.checked_at && s.lag_bytes == 0 && !s.current_file.empty();
  })) << Log(job);
  EXPECT_EQ(Status(job).slot, slot_);
  EXPECT_EQ(Value(root_, "SELECT active::text FROM pg_replication_slots WHERE slot_name = $1", {slot_}),
            "true");
  EXPECT_THAT(Log(job), HasSubstr("Created replication slot " + slot_));
  EXPECT_THAT(Log(job), HasSubstr("--slot=" + slot_));
  EXPECT_THAT(Log(job), Not(HasSubstr(root_.password)));

  // Closed on request: sealed, stored on both storages, decoding to the bytes staged.
  Write();
  const std::string first = Status(job).current_file;
  ASSERT_TRUE(f.r->RotateLog(job.id));
  std::optional<store::LogFile> rec;
  ASSERT_TRUE(WaitFor([&] { return (rec = Stored(job, first)).has_value(); })) << Log(job);
  EXPECT_THAT(Log(job), HasSubstr("Asked the server to close the current WAL segment (on request)"));
  EXPECT_EQ(rec->size_bytes, 16777216);
  EXPECT_EQ(rec->meta.at("switch"), true);
  EXPECT_TRUE(rec->path.find("/wal/") != std::string::npos) << rec->path;
  // The newest stored segment stays staged, so the next session resumes after it.
  ASSERT_TRUE(fs::exists(stage / first));
  const std::string staged = testutil::ReadFile(stage / first);
  EXPECT_EQ(Decode(fs::path(local.config.at("path")) / rec->path, *rec), staged);
  EXPECT_EQ(Decode(fs::path(served()) / ("f-remote/" + rec->path), *rec), staged);
  // With the shortened minute a later segment may already be archived: segment names sort in WAL
  // order (fixed-width hexadecimal on one timeline).
  EXPECT_TRUE(WaitFor([&] {
    const std::string last = Status(job).last_archived;
    return !last.empty() && last >= first;
  })) << Status(job).last_archived
      << " " << first;

  // Closed again after the job's interval: 1 minute (of the shortened length) after the first
  // commit in the segment. Writes keep coming, as on a busy server; another test's switch may
  // close a segment earlier, which only starts the minute again.
  ASSERT_TRUE(WaitFor(
      [&] {
        Nudge();
        return Log(job).find("Asked the server to close the current WAL segment (every 1 minutes)") !=
               std::string::npos;
      },
      60s))
      << Log(job);
  // Once a later segment is stored, the first leaves the folder.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(stage / first); })) << Log(job);

  // Switched off: the archiver stops and the slot is dropped.
  job.options.binlog_archive = false;
  ASSERT_TRUE(f.db->UpdateJob(job));
  f.r->SyncArchivers();
  EXPECT_FALSE(f.r->ArchiverStatus(job.id).second);
  EXPECT_EQ(Value(root_, "SELECT slot_name FROM pg_replication_slots WHERE slot_name = $1", {slot_}),
            "<none>");
  EXPECT_THAT(Log(job), HasSubstr("WAL archiving is off: dropped replication slot " + slot_));
}

}  // namespace
}  // namespace brevane::runner
