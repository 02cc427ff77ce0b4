// SQL Server restores against two stand-in servers, through the real client: a native full backup
// and two log backups taken on the source, planned and checked like a point-in-time recovery, then
// staged into the target's backup folder and restored with file placement ("_2" when another
// database uses the name) and stop clauses, online through STOPAT or STOPATMARK with RECOVERY,
// or left restoring when the mark is not in the log.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/timeutil.h"
#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"
#include "internal/mssql/standin_record_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

namespace fs = std::filesystem;
namespace si = mssqlstandin;
using namespace std::chrono_literals;

constexpr int kOffset = 120;  // both servers run at UTC+2

// The backup being restored: the full backup's file on this host.
class fileSource final : public engine::RestoreSource {
 public:
  explicit fileSource(store::BackupFile f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}
  std::string Describe() const override { return "local (" + path_ + ")"; }
  std::map<std::string, store::BackupFile> Files() const override { return {{engine::FileKey(f_.name), f_}}; }
  base::Result<engine::OpenedFile> Open(const base::ContextPtr&, const store::BackupFile&) override {
    auto r = BRV_TRY(base::FileReader::Open(path_));
    ++opened;
    return engine::OpenedFile{std::move(r), [](bool) { return base::Ok(); }};
  }
  base::Status Preflight(const base::ContextPtr&, const std::vector<store::BackupFile>& files) override {
    preflighted += static_cast<int>(files.size());
    return base::Ok();
  }
  void SetEstimate(int64_t) override {}
  void SetPhase(std::string_view p) override { phases.emplace_back(p); }
  int opened = 0, preflighted = 0;
  std::vector<std::string> phases;

 private:
  store::BackupFile f_;
  std::string path_;
};

// Converts an instant to the stand-in's local time as SQL Server 2022 does with AT TIME ZONE.
si::Reply localTime(const si::Call& call) {
  auto t = base::ParseTime("%Y-%m-%dT%H:%M:%E*S%Ez", call.params.at(0).value.value_or(""), base::Zone::UTC());
  if (!t)
    return si::Reply::Error(241, "Conversion failed when converting date and/or time from character string.");
  return si::Reply::Scalar(
      base::FormatTime(*t + std::chrono::minutes(kOffset), "%Y-%m-%dT%H:%M:%E3S", base::Zone::UTC()));
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* d : {"src", "dst", "fetched"}) fs::create_directories(root_ / d);
    src_ = server("src", true);
    dst_ = server("dst", false);
    dst_->AddDatabase(si::Database{.name = "Legacy",
                                   .files = {{"Legacy", "/var/opt/mssql/data/Sales.mdf", "D", 1},
                                             {"Legacy_log", "/var/opt/mssql/data/legacy_log.ldf", "L", 2}}});
    auto log = tasklog::Logger::Open((root_ / "task.log").string());
    ASSERT_TRUE(log);
    log_ = std::move(*log);
    env_.ctx = base::Background();
    env_.log = log_.get();
    env_.loc = base::Zone::UTC();
    takeBackups();
    source_ = std::make_unique<fileSource>(file_, (root_ / "src" / "Sales.bak").string());
  }
  void TearDown() override {
    for (auto* s : {src_.get(), dst_.get()}) {
      EXPECT_EQ(s->UnexpectedReport(), "");
      s->Stop();
    }
  }

  std::unique_ptr<si::Server> server(const std::string& dir, bool with_sales) {
    si::Options o;
    o.backup_dir_local = (root_ / dir).string();
    o.utc_offset_minutes = kOffset;
    auto s = std::make_unique<si::Server>(o);
    if (with_sales) s->AddDatabase(si::Database{.name = "Sales"});
    s->OnPattern(
        "SELECT CONVERT\\(nvarchar\\(33\\), CAST\\(CAST\\(@p1 AS datetimeoffset\\(3\\)\\) AT TIME ZONE "
        "CURRENT_TIMEZONE_ID\\(\\) AS datetime2\\(3\\)\\), 126\\)",
        std::function<si::Reply(const si::Call&)>(localTime));
    s->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));  // the pool's round trip on opening
    // The restored database has a user whose login is not on this server, and an owner that is none.
    s->OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                 si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {{"app_user"}}}));
    s->On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
          si::Reply::Scalar("1"));
    si::ScriptInspection(*s);
    s->Start();
    return s;
  }
  store::Server record(const si::Server& s, const std::string& dir) {
    return StandinRecord(s.port(), dir, (root_ / dir).string());
  }

  // A full backup and two log backups of Sales on the source, with a marked transaction in the second.
  void takeBackups() {
    auto pool = Open(base::Background(), record(*src_, "src"), "master");
    ASSERT_TRUE(pool) << pool.error().Message();
    auto take = [&](const std::string& stmt, const std::string& file) {
      ASSERT_TRUE(Exec(base::Background(), **pool, stmt)) << stmt;
      auto h = ReadHeader(base::Background(), **pool, (root_ / "src" / file).string(),
                          std::chrono::minutes(kOffset));
      ASSERT_TRUE(h) << h.error().Message();
      headers_.push_back(*h);
      std::this_thread::sleep_for(20ms);
    };
    auto path = [&](const std::string& f) { return Unicode((root_ / "src" / f).string()); };
    take("BACKUP DATABASE [Sales] TO DISK = " + path("Sales.bak") + " WITH CHECKSUM, FORMAT, INIT, SKIP",
         "Sales.bak");
    src_->Write("Sales", 2);
    take("BACKUP LOG [Sales] TO DISK = " + path("l1.trn") + " WITH CHECKSUM, FORMAT, INIT, SKIP", "l1.trn");
    src_->Write("Sales", 2);
    src_->MarkTransaction("Sales", "deploy");
    src_->Write("Sales", 2);
    take("BACKUP LOG [Sales] TO DISK = " + path("l2.trn") + " WITH CHECKSUM, FORMAT, INIT, SKIP", "l2.trn");
    auto marks = Marks(base::Background(), **pool, "Sales", headers_[2].first_lsn, headers_[2].last_lsn,
                       std::chrono::minutes(kOffset));
    ASSERT_TRUE(marks);
    ASSERT_EQ(marks->size(), 1u);
    headers_[2].marks = *marks;
    (*pool)->Close();

    run_.id = 11;
    run_.method = "mssql_native";
    run_.type = store::RunType::kFull;
    run_.databases = {store::DBEntry{.name = "Sales", .file = "Sales.bak.zst"}};
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Sales"] = headers_[0];
    run_.meta["mssql"] = j;
    file_.name = "Sales.bak.zst";
    file_.size = static_cast<int64_t>(fs::file_size(root_ / "src" / "Sales.bak"));
    for (int i = 1; i <= 2; ++i) {
      store::LogFile f;
      f.id = 100 + i;
      f.seq = i;
      f.file_name = fmt::format("{:08d}-Sales.trn", i);
      f.last_ts = headers_[static_cast<size_t>(i)].start;
      f.size_bytes = static_cast<int64_t>(fs::file_size(root_ / "src" / fmt::format("l{}.trn", i)));
      f.meta = HeaderMeta(headers_[static_cast<size_t>(i)]);
      fs::copy_file(root_ / "src" / fmt::format("l{}.trn", i), root_ / "fetched" / f.file_name);
      logs_.push_back(f);
    }
  }

  // Plans and checks a recovery to target the way the runner does.
  base::Result<engine::Replay> prepare(engine::PITRTarget target, std::vector<store::LogFile> files) {
    BRV_TRY(engine::NormalizeTarget(d_, target));
    auto base = BRV_TRY(d_.Base(run_, target));
    auto plan = BRV_TRY(
        d_.Plan({.base = base, .files = files, .current = {}, .target = target, .loc = base::Zone::UTC()}));
    auto check = d_.NewCheck(env_, plan);
    for (const auto& f : plan.files)
      BRV_TRY(check->Add({f.file_name, (root_ / "fetched" / f.file_name).string(), f}));
    return check->Finish();
  }

  base::Status restore(std::optional<engine::Replay> replay) {
    engine::RestoreSpec spec;
    spec.run = run_;
    spec.target = record(*dst_, "dst");
    spec.databases = run_.databases;
    spec.replay = std::move(replay);
    return d_.Restore(env_, *source_, spec);
  }
  std::vector<std::string> restores() {
    std::vector<std::string> out;
    for (const auto& t : dst_->Texts())
      if (t.starts_with("RESTORE DATABASE [") || t.starts_with("RESTORE LOG [")) out.push_back(t);
    return out;
  }
  std::string logText() {
    std::string all;
    for (const auto& l : log_->Tail(500)) all += l + "\n";
    return all;
  }

  testutil::TempDir root_;
  std::unique_ptr<si::Server> src_, dst_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::Env env_;
  Driver d_;
  std::vector<Header> headers_;
  store::Run run_;
  store::BackupFile file_;
  std::vector<store::LogFile> logs_;
  std::unique_ptr<fileSource> source_;
};

TEST_F(RestoreTest, TimeTargetPlacesFilesAndComesOnlineThroughStopAt) {
  auto at = headers_[1].start + (headers_[2].start - headers_[1].start) / 2;
  auto replay = prepare({.type = "time", .time = at}, logs_);
  ASSERT_TRUE(replay) << replay.error().Message();
  auto st = restore(*replay);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << logText();

  auto db = dst_->GetDatabase("Sales");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->state, "ONLINE");
  ASSERT_EQ(db->files.size(), 2u);
  EXPECT_EQ(db->files[0].physical, "/var/opt/mssql/data/Sales_2.mdf");  // Legacy uses Sales.mdf
  EXPECT_EQ(db->files[1].physical, "/var/opt/mssql/data/Sales_log.ldf");

  std::string dir = (root_ / "dst").string();
  std::string stop =
      "STOPAT = N'" +
      base::FormatTime(at + std::chrono::minutes(kOffset), "%Y-%m-%dT%H:%M:%E3S", base::Zone::UTC()) + "'";
  auto r = restores();
  ASSERT_EQ(r.size(), 3u) << logText();
  const RE2 full(
      "RESTORE DATABASE \\[Sales\\] FROM DISK = N'" + RE2::QuoteMeta(dir) +
      "/brevane-[0-9a-f]{12}-Sales\\.bak' WITH MOVE N'Sales' TO N'/var/opt/mssql/data/Sales_2\\.mdf', MOVE "
      "N'Sales_log' TO N'/var/opt/mssql/data/Sales_log\\.ldf', CHECKSUM, NORECOVERY, STATS = 10");
  EXPECT_TRUE(RE2::FullMatch(r[0], full)) << r[0];
  for (int i = 1; i <= 2; ++i) {
    const RE2 log("RESTORE LOG \\[Sales\\] FROM DISK = N'" + RE2::QuoteMeta(dir) +
                  "/brevane-[0-9a-f]{12}-Sales\\.trn' WITH CHECKSUM, " + RE2::QuoteMeta(stop) +
                  ", RECOVERY, STATS = 10");
    EXPECT_TRUE(RE2::FullMatch(r[static_cast<size_t>(i)], log)) << r[static_cast<size_t>(i)];
  }
  auto text = logText();
  EXPECT_NE(text.find("Sales reached time "), std::string::npos) << text;
  EXPECT_NE(text.find("in log backup 00000002-Sales.trn and is online"), std::string::npos) << text;
  EXPECT_NE(text.find("Checked 3 file(s) of Sales on the target (RESTORE VERIFYONLY)"), std::string::npos);
  EXPECT_NE(
      text.find(
          "NOTE: users of Sales without a login on this server (orphaned): app_user \xe2\x80\x94 ALTER USER "
          "[name] WITH LOGIN = [login] connects one to a login"),
      std::string::npos);
  EXPECT_NE(text.find("NOTE: the owner of Sales is not a login of this server: ALTER AUTHORIZATION ON "
                      "DATABASE::[Sales] TO [login] gives it one"),
            std::string::npos);
  EXPECT_EQ(source_->preflighted, 1);
  // Staged files are removed once restored.
  for (const auto& e : fs::directory_iterator(root_ / "dst")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(RestoreTest, MarkTargetStopsAtTheMarkAndAMissingMarkLeavesItRestoring) {
  auto replay = prepare({.type = "mark", .name = "deploy"}, logs_);
  ASSERT_TRUE(replay) << replay.error().Message();
  ASSERT_TRUE(restore(*replay)) << logText();
  EXPECT_EQ(dst_->GetDatabase("Sales")->state, "ONLINE");
  EXPECT_TRUE(restores().back().find("STOPATMARK = N'deploy', RECOVERY") != std::string::npos)
      << restores().back();

  // Without any recorded mark every log backup is tried; a mark the log does not hold is a
  // failure, and the database stays restoring.
  std::vector<store::LogFile> unmarked = logs_;
  for (auto& f : unmarked) {
    auto h = *LogHeader(f.meta);
    h.marks.clear();
    f.meta = HeaderMeta(h);
  }
  auto other = prepare({.type = "mark", .name = "nope"}, unmarked);
  ASSERT_TRUE(other) << other.error().Message();
  engine::RestoreSpec spec;
  spec.run = run_;
  spec.target = record(*dst_, "dst");
  spec.databases = run_.databases;
  spec.rename = {{"Sales", "Sales Copy"}};
  spec.replay = *other;
  auto st = d_.Restore(env_, *source_, spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Sales Copy: the archived log has no marked transaction \"nope\": Sales Copy is left restoring "
            "(RESTORE "
            "DATABASE [Sales Copy] WITH RECOVERY brings it online at the end of the log)");
  EXPECT_EQ(dst_->GetDatabase("Sales Copy")->state, "RESTORING");
}

// A stop time that no applied log backup reaches is a failure, not a database recovered at the end
// of the log and reported as restored to the time.
TEST_F(RestoreTest, AStopTimeBeyondTheLogLeavesTheDatabaseRestoring) {
  auto replay = prepare({.type = "latest"}, logs_);
  ASSERT_TRUE(replay) << replay.error().Message();
  ReplayState st = *ReplayStateOf(replay->state);
  auto later = headers_[2].start + 1h;
  st.target = engine::PITRTarget{.type = "time", .time = later};
  replay->state = st;
  auto r = restore(*replay);
  ASSERT_FALSE(r);
  const engine::PITRTarget target{.type = "time", .time = later};
  EXPECT_EQ(r.error().Message(),
            "Sales: the archived log ends before " + target.Describe(base::Zone::UTC()) +
                ": Sales is left restoring (RESTORE DATABASE [Sales] WITH RECOVERY brings it "
                "online at the end of the log)");
  EXPECT_EQ(dst_->GetDatabase("Sales")->state, "RESTORING");
  for (const auto& t : dst_->Texts()) EXPECT_NE(t, "RESTORE DATABASE [Sales] WITH RECOVERY");
}

TEST_F(RestoreTest, ExistingDatabaseIsRefusedBeforeAnyDownload) {
  dst_->AddDatabase(si::Database{.name = "Sales"});
  auto st = restore(std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "database Sales exists on dst: tick \"Replace existing databases\" to overwrite it, or restore under "
      "another name");
  EXPECT_EQ(source_->opened, 0);
  EXPECT_TRUE(restores().empty());
}

TEST_F(RestoreTest, PlainFullRestoreRecoversWithItsOnlyStatement) {
  engine::RestoreSpec spec;
  spec.run = run_;
  spec.target = record(*dst_, "dst");
  spec.databases = run_.databases;
  spec.rename = {{"Sales", " Sales Copy "}};
  ASSERT_TRUE(d_.Restore(env_, *source_, spec)) << logText();
  auto r = restores();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].ends_with(", CHECKSUM, RECOVERY, STATS = 10")) << r[0];
  EXPECT_NE(r[0].find("TO N'/var/opt/mssql/data/Sales@20Copy.mdf'"), std::string::npos) << r[0];
  EXPECT_EQ(dst_->GetDatabase("Sales Copy")->state, "ONLINE");
  EXPECT_NE(logText().find("Done Sales \xe2\x86\x92 Sales Copy in "), std::string::npos);
  EXPECT_EQ(source_->phases, (std::vector<std::string>{"prepare", "restore"}));
}

TEST_F(RestoreTest, RefusalsBeforeAnythingIsCopied) {
  // A differential without its full backup in the chain.
  store::Run diff = run_;
  diff.type = store::RunType::kDifferential;
  engine::RestoreSpec spec;
  spec.run = diff;
  spec.target = record(*dst_, "dst");
  spec.databases = run_.databases;
  EXPECT_EQ(d_.Restore(env_, *source_, spec).error().Message(),
            "the full backup of this differential is missing");

  // Two databases that would get names differing only in letter case.
  store::Run two = run_;
  two.databases.push_back(store::DBEntry{.name = "Web", .file = "Sales.bak.zst"});
  spec.run = two;
  spec.databases = two.databases;
  spec.rename = {{"Sales", "Shop"}, {"Web", "SHOP"}};
  EXPECT_EQ(d_.Restore(env_, *source_, spec).error().Message(), "two databases would be restored as SHOP");

  // A recovery prepared by another engine.
  spec.run = run_;
  spec.databases = run_.databases;
  spec.rename.clear();
  spec.replay = engine::Replay{};
  EXPECT_EQ(d_.Restore(env_, *source_, spec).error().Message(),
            "the point-in-time recovery was not prepared by the SQL Server driver");
  EXPECT_EQ(source_->opened, 0);
  EXPECT_TRUE(restores().empty());
}

TEST_F(RestoreTest, AFileOfAnotherBackupSetIsRefusedAndRemoved) {
  Header recorded = headers_[0];
  recorded.backup_set_guid = "00000000-1111-2222-3333-444444444444";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Sales"] = recorded;
  run_.meta["mssql"] = j;
  auto st = restore(std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "full backup #11 (Sales.bak.zst) holds backup set " +
                                      headers_[0].backup_set_guid +
                                      ", the catalog recorded 00000000-1111-2222-3333-444444444444");
  EXPECT_TRUE(restores().empty());
  for (const auto& e : fs::directory_iterator(root_ / "dst")) ADD_FAILURE() << "left behind: " << e.path();

  // The same GUID in other letter case is the same backup set.
  std::string lowered = headers_[0].backup_set_guid;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  recorded.backup_set_guid = lowered;
  j["Sales"] = recorded;
  run_.meta["mssql"] = j;
  EXPECT_TRUE(restore(std::nullopt)) << logText();
}

}  // namespace
}  // namespace brevane::mssql

namespace brevane::mssql {
namespace {

// STOPAT texts are the server's own wall-clock times: converted by the server's zone rules, so an
// instant on the other side of a daylight saving change gets that side's offset, not today's.
TEST(MssqlServerClock, StopTimesFollowTheServersZoneRules) {
  si::Server zoned;
  zoned.On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
  const std::string convert =
      "SELECT CONVERT(nvarchar(33), CAST(CAST(@p1 AS datetimeoffset(3)) AT TIME ZONE CURRENT_TIMEZONE_ID() "
      "AS "
      "datetime2(3)), 126)";
  // Berlin: UTC+1 in January, UTC+2 in July; the server's style 126 leaves out a zero fraction.
  zoned.On(convert, si::Reply::Scalar("2024-01-15T13:00:00")).params =
      std::vector<si::Value>{"2024-01-15T12:00:00.000+00:00"};
  zoned.On(convert, si::Reply::Scalar("2024-07-15T14:00:00.5")).params =
      std::vector<si::Value>{"2024-07-15T12:00:00.500+00:00"};
  zoned.Start();
  auto pool = Open(base::Background(), StandinRecord(zoned.port(), "zoned"), "master");
  ASSERT_TRUE(pool) << pool.error().Message();
  testutil::TempDir dir;
  auto log = tasklog::Logger::Open((dir / "task.log").string());
  ASSERT_TRUE(log);
  // Inspected in summer: today's offset is +120.
  auto local = ServerClock(base::Background(), **pool, std::chrono::minutes(120),
                           std::optional<std::chrono::minutes>{}, log->get());
  auto winter = base::ParseTime("%Y-%m-%d %H:%M:%S", "2024-01-15 12:00:00", base::Zone::UTC());
  auto summer = base::ParseTime("%Y-%m-%d %H:%M:%E*S", "2024-07-15 12:00:00.5", base::Zone::UTC());
  ASSERT_TRUE(winter && summer);
  EXPECT_EQ(StopClause(local, {.type = "time", .time = *winter}), "STOPAT = N'2024-01-15T13:00:00.000'");
  EXPECT_EQ(StopClause(local, {.type = "time", .time = *summer}), "STOPAT = N'2024-07-15T14:00:00.500'");
  EXPECT_EQ(zoned.UnexpectedReport(), "");

  // A server without CURRENT_TIMEZONE_ID (before SQL Server 2022), inspected in summer (+120), and
  // a stop time in February: the offset the winter pass recorded with the log backup (+60), not
  // today's.
  zoned.On(convert,
           si::Reply::Error(195, "'CURRENT_TIMEZONE_ID' is not a recognized built-in function name.", 15));
  auto when = base::ParseTime("%Y-%m-%d %H:%M:%S", "2024-02-01 08:30:00", base::Zone::UTC());
  auto winter_pass = ServerClock(base::Background(), **pool, std::chrono::minutes(120),
                                 std::optional<std::chrono::minutes>(std::chrono::minutes(60)), log->get());
  EXPECT_EQ(StopClause(winter_pass, {.type = "time", .time = *when}), "STOPAT = N'2024-02-01T09:30:00.000'");
  // The offset changed within the log backup that holds the stop time: refused, with the other targets.
  StagedFile march, april;
  march.kind = april.kind = "log";
  march.hdr = Header{.utc_offset_minutes = 60};
  april.hdr = Header{.utc_offset_minutes = 120};
  auto across = ServerClock(base::Background(), **pool, std::chrono::minutes(120),
                            RecordedOffset({march, april}, 1, *when), log->get());
  auto refused = StopClause(across, {.type = "time", .time = *when});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("choose an LSN or a marked transaction as the target instead"),
            std::string::npos);
  // A log backup archived before offsets were recorded: today's offset, with a note.
  EXPECT_EQ(StopClause(local, {.type = "time", .time = *when}), "STOPAT = N'2024-02-01T10:30:00.000'");
  bool noted = false;
  for (const auto& l : (*log)->Tail(20))
    noted = noted || l.find("records no offset from UTC") != std::string::npos;
  EXPECT_TRUE(noted);
  (*pool)->Close();
  zoned.Stop();
}

}  // namespace
}  // namespace brevane::mssql
