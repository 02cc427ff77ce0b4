// Point-in-time recoveries run end to end against two stand-in servers that keep Berlin's time by
// its rules: BACKUP DATABASE and BACKUP LOG on the source at set instants around a daylight saving
// change (and on an idle database), the plan and the fetched-log check as the runner makes them,
// then the restore on the target, whose RESTORE LOG … STOPAT the stand-in applies to the commit
// times inside the log. What is checked is the point the copy reached (the last commit it holds).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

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

constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kOlder = "15.0.4375.4";  // SQL Server 2019: no CURRENT_TIMEZONE_ID
constexpr const char* kNewer = "16.0.4135.4";  // SQL Server 2022

class runSource final : public engine::RestoreSource {
 public:
  runSource(store::BackupFile f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}
  std::string Describe() const override { return "local (" + path_ + ")"; }
  std::map<std::string, store::BackupFile> Files() const override { return {{engine::FileKey(f_.name), f_}}; }
  base::Result<engine::OpenedFile> Open(const base::ContextPtr&, const store::BackupFile&) override {
    auto r = BRV_TRY(base::FileReader::Open(path_));
    ++opened;
    return engine::OpenedFile{std::move(r), [](bool) { return base::Ok(); }};
  }
  base::Status Preflight(const base::ContextPtr&, const std::vector<store::BackupFile>&) override {
    return base::Ok();
  }
  void SetEstimate(int64_t) override {}
  void SetPhase(std::string_view) override {}
  int opened = 0;

 private:
  store::BackupFile f_;
  std::string path_;
};

base::TimePoint utcAt(const std::string& text) {
  auto t = base::ParseTime("%Y-%m-%d %H:%M:%S", text, base::Zone::UTC());
  EXPECT_TRUE(t) << text;
  return t ? *t : base::TimePoint{};
}

class PitrRestore : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (auto* d : {"src", "dst", "fetched"}) fs::create_directories(root_ / d);
    src_ = server("src");
    dst_ = server("dst");
    src_->AddDatabase(si::Database{.name = "Sales"});
    auto log = tasklog::Logger::Open((root_ / "task.log").string());
    ASSERT_TRUE(log);
    log_ = std::move(*log);
    env_.ctx = base::Background();
    env_.log = log_.get();
    env_.loc = base::Zone::UTC();
    auto pool =
        Open(base::Background(), StandinRecord(src_->port(), "src", (root_ / "src").string()), "master");
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    for (auto* s : {src_.get(), dst_.get()}) {
      EXPECT_EQ(s->UnexpectedReport(), "");
      s->Stop();
    }
  }

  std::unique_ptr<si::Server> server(const std::string& dir) {
    si::Options o;
    o.backup_dir_local = (root_ / dir).string();
    o.time_zone = kBerlin;
    o.version = GetParam();
    auto s = std::make_unique<si::Server>(o);
    s->SetClock([this] {
      std::lock_guard lk(mu_);
      return now_;
    });
    s->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
    s->OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                 si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {}}));
    s->On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
          si::Reply::Scalar(std::nullopt));
    si::ScriptInspection(*s);
    s->Start();
    return s;
  }
  void at(const std::string& when) {
    std::lock_guard lk(mu_);
    now_ = utcAt(when);
  }
  // A committed transaction on the source at that time; its commit record's LSN.
  std::string commit(const std::string& when) {
    at(when);
    src_->Write("Sales", 1);
    return std::to_string(src_->GetDatabase("Sales")->lsn - 100000);
  }
  // A full backup (the run) or a log backup (an archived log file, as a pass records it: with the
  // server's offset from UTC at the time).
  void backup(const std::string& when, bool log) {
    at(when);
    std::string file = log ? fmt::format("l{}.trn", logs_.size() + 1) : "Sales.bak";
    std::string path = (root_ / "src" / file).string();
    std::string stmt = std::string(log ? "BACKUP LOG" : "BACKUP DATABASE") +
                       " [Sales] TO DISK = " + Unicode(path) + " WITH CHECKSUM, FORMAT, INIT, SKIP";
    ASSERT_TRUE(Exec(base::Background(), *pool_, stmt)) << stmt;
    int offset = src_->UtcOffsetMinutes(utcAt(when));
    auto h = ReadHeader(base::Background(), *pool_, path, std::chrono::minutes(offset));
    ASSERT_TRUE(h) << h.error().Message();
    if (!log) {
      run_.id = 21;
      run_.method = "mssql_native";
      run_.type = store::RunType::kFull;
      run_.databases = {store::DBEntry{.name = "Sales", .file = "Sales.bak"}};
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["Sales"] = *h;
      run_.meta["mssql"] = j;
      file_.name = "Sales.bak";
      file_.size = static_cast<int64_t>(fs::file_size(path));
      return;
    }
    h->marks_read = true;
    h->utc_offset_minutes = offset;
    store::LogFile f;
    f.id = 100 + static_cast<int64_t>(logs_.size()) + 1;
    f.seq = static_cast<int64_t>(logs_.size()) + 1;
    f.file_name = fmt::format("{:08d}-Sales.trn", f.seq);
    f.last_ts = h->start;
    f.size_bytes = static_cast<int64_t>(fs::file_size(path));
    f.meta = HeaderMeta(*h);
    fs::copy_file(path, root_ / "fetched" / f.file_name);
    logs_.push_back(f);
  }

  // Plans, fetches and checks a recovery to the time as the runner does, then restores it as name.
  base::Status recover(const std::string& when, const std::string& name) {
    return recoverTo({.type = "time", .time = utcAt(when)}, name);
  }
  base::Status recoverTo(engine::PITRTarget target, const std::string& name,
                         std::vector<std::string>* warnings = nullptr) {
    BRV_TRY(engine::NormalizeTarget(d_, target));
    auto base = BRV_TRY(d_.Base(run_, target));
    auto plan = BRV_TRY(
        d_.Plan({.base = base, .files = logs_, .current = {}, .target = target, .loc = base::Zone::UTC()}));
    if (warnings) *warnings = plan.warnings;
    auto check = d_.NewCheck(env_, plan);
    for (const auto& f : plan.files)
      BRV_TRY(check->Add({f.file_name, (root_ / "fetched" / f.file_name).string(), f}));
    auto replay = BRV_TRY(check->Finish());
    runSource source(file_, (root_ / "src" / "Sales.bak").string());
    engine::RestoreSpec spec;
    spec.run = run_;
    spec.target = StandinRecord(dst_->port(), "dst", (root_ / "dst").string());
    spec.databases = run_.databases;
    spec.rename = {{"Sales", name}};
    spec.replay = replay;
    auto st = d_.Restore(env_, source, spec);
    downloads_ = source.opened;
    return st;
  }
  // The RESTORE LOG statements the target received for name.
  std::vector<std::string> restoresOf(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& t : dst_->Texts())
      if (t.starts_with("RESTORE LOG [" + name + "]")) out.push_back(t);
    return out;
  }
  std::string logText() {
    std::string all;
    for (const auto& l : log_->Tail(500)) all += l + "\n";
    return all;
  }
  bool older() const { return std::string(GetParam()) == kOlder; }

  testutil::TempDir root_;
  std::mutex mu_;
  base::TimePoint now_ = utcAt("2026-01-01 00:00:00");
  std::unique_ptr<si::Server> src_, dst_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::Env env_;
  Driver d_;
  store::Run run_;
  store::BackupFile file_;
  std::vector<store::LogFile> logs_;
  int downloads_ = 0;  // backup files the last restore downloaded
};

// Berlin's clocks go forward on 2026-03-29 at 01:00 UTC (02:00 CET → 03:00 CEST). The second log
// backup spans the change; the plan also takes the third, which does not.
TEST_P(PitrRestore, TimesNextToTheSpringChange) {
  backup("2026-03-29 00:00:00", false);
  std::string a = commit("2026-03-29 00:10:00");
  backup("2026-03-29 00:20:00", true);  // 01:20 CET
  std::string b = commit("2026-03-29 00:40:00");
  commit("2026-03-29 00:50:00");
  commit("2026-03-29 01:10:00");
  backup("2026-03-29 01:20:00", true);  // 03:20 CEST
  std::string e = commit("2026-03-29 01:30:00");
  backup("2026-03-29 01:40:00", true);

  // 01:45 CET lies inside the backup across which the offset changed: an older server cannot be
  // given its local time, and nothing is restored; SQL Server 2022 converts it by the zone's rules.
  auto inside = recover("2026-03-29 00:45:00", "Inside");
  if (older()) {
    ASSERT_FALSE(inside) << logText();
    EXPECT_NE(
        inside.error().Message().find("within log backup 00000002-Sales.trn, which holds the stop time"),
        std::string::npos)
        << inside.error().Message();
    EXPECT_NE(inside.error().Message().find("choose an LSN or a marked transaction as the target instead"),
              std::string::npos);
    EXPECT_TRUE(restoresOf("Inside").empty());
    EXPECT_EQ(downloads_, 0);  // refused before anything is downloaded
  } else {
    ASSERT_TRUE(inside) << inside.error().Message() << "\n" << logText();
    EXPECT_EQ(dst_->GetDatabase("Inside")->restored_lsn, b);
    EXPECT_NE(restoresOf("Inside").back().find("STOPAT = N'2026-03-29T01:45:00.000'"), std::string::npos);
  }

  // 01:15 CET, in the first log backup, taken before the change: its own offset, whatever the
  // backup planned after it recorded.
  auto before = recover("2026-03-29 00:15:00", "Before");
  ASSERT_TRUE(before) << before.error().Message() << "\n" << logText();
  EXPECT_EQ(dst_->GetDatabase("Before")->state, "ONLINE");
  EXPECT_EQ(dst_->GetDatabase("Before")->restored_lsn, a);
  for (const auto& r : restoresOf("Before"))
    EXPECT_NE(r.find("STOPAT = N'2026-03-29T01:15:00.000'"), std::string::npos) << r;

  // 03:35 CEST, after the last commit and before the last log backup: the database as it was then.
  auto idle = recover("2026-03-29 01:35:00", "Idle");
  ASSERT_TRUE(idle) << idle.error().Message() << "\n" << logText();
  EXPECT_EQ(dst_->GetDatabase("Idle")->state, "ONLINE");
  EXPECT_EQ(dst_->GetDatabase("Idle")->restored_lsn, e);
  EXPECT_NE(restoresOf("Idle").back().find("STOPAT = N'2026-03-29T03:35:00.000'"), std::string::npos);
  EXPECT_NE(logText().find("Idle reached time "), std::string::npos);
}

// Berlin's clocks go back on 2026-10-25 at 01:00 UTC (03:00 CEST → 02:00 CET): local times from
// 02:00 to 03:00 occur twice. The change lies in the second log backup; later ones are taken at
// the winter offset, so the holder of a stop time at 02:30 CET shows no change of its own.
TEST_P(PitrRestore, TimesInTheRepeatedHour) {
  backup("2026-10-25 00:00:00", false);  // 02:00 CEST
  commit("2026-10-25 00:10:00");         // 02:10 CEST
  backup("2026-10-25 00:20:00", true);   // 02:20 CEST
  commit("2026-10-25 00:40:00");         // 02:40 CEST
  backup("2026-10-25 01:10:00", true);   // 02:10 CET
  commit("2026-10-25 01:20:00");         // 02:20 CET
  backup("2026-10-25 01:25:00", true);   // 02:25 CET
  commit("2026-10-25 01:35:00");         // 02:35 CET
  backup("2026-10-25 01:45:00", true);   // 02:45 CET
  std::string e = commit("2026-10-25 02:20:00");
  backup("2026-10-25 02:40:00", true);

  // 02:30 CET: "02:30" is also 02:30 CEST, an hour earlier, where SQL Server would stop.
  auto repeated = recover("2026-10-25 01:30:00", "Repeated");
  ASSERT_FALSE(repeated) << logText();
  EXPECT_NE(repeated.error().Message().find("the end of daylight saving time repeats"), std::string::npos)
      << repeated.error().Message();
  EXPECT_NE(repeated.error().Message().find("choose an LSN or a marked transaction as the target instead"),
            std::string::npos);
  if (older()) {
    EXPECT_NE(repeated.error().Message().find("within log backup 00000002-Sales.trn"), std::string::npos)
        << repeated.error().Message();
  }
  EXPECT_TRUE(restoresOf("Repeated").empty());
  EXPECT_EQ(downloads_, 0);
  EXPECT_FALSE(dst_->GetDatabase("Repeated"));

  // 03:30 CET is after the repeated hour: restored to it.
  auto later = recover("2026-10-25 02:30:00", "Later");
  ASSERT_TRUE(later) << later.error().Message() << "\n" << logText();
  EXPECT_EQ(dst_->GetDatabase("Later")->state, "ONLINE");
  EXPECT_EQ(dst_->GetDatabase("Later")->restored_lsn, e);
  EXPECT_NE(restoresOf("Later").back().find("STOPAT = N'2026-10-25T03:30:00.000'"), std::string::npos);
}

// A server that leaves the copy restoring although the last log backup applied was taken after the
// stop time has found nothing logged between the two: the copy is recovered at that backup's end.
TEST_P(PitrRestore, AnIdleTailLeftRestoringIsRecovered) {
  backup("2026-06-01 08:00:00", false);
  commit("2026-06-01 08:05:00");
  backup("2026-06-01 08:10:00", true);
  backup("2026-06-01 09:10:00", true);
  dst_->OnPattern("RESTORE LOG \\[Quiet\\] .*STOPAT.*",
                  si::Reply{}.Add(si::Message{4331, 0, 1,
                                              "This log file contains records logged before the designated "
                                              "point-in-time. The database is being left in the restoring "
                                              "state so you can apply another log file."}));
  auto st = recover("2026-06-01 08:30:00", "Quiet");
  ASSERT_TRUE(st) << st.error().Message() << "\n" << logText();
  EXPECT_EQ(dst_->GetDatabase("Quiet")->state, "ONLINE");
  auto texts = dst_->Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "RESTORE DATABASE [Quiet] WITH RECOVERY"), texts.end());
  EXPECT_NE(logText().find("NOTE: no transaction of Quiet is logged between "), std::string::npos)
      << logText();
  EXPECT_NE(logText().find("Quiet reached time "), std::string::npos);
}

// The source restored in place to a point inside its first log backup (as a "replace existing"
// restore to a point does): its new recovery path logs from there, so its log backups begin before
// the old path's later ones. A backup of the old path still chains through the old path's logs.
TEST_P(PitrRestore, ChainsStayOnTheRecoveryPathOfTheirBackup) {
  backup("2026-06-01 10:00:00", false);
  std::string mid = commit("2026-06-01 10:05:00");
  commit("2026-06-01 10:10:00");
  backup("2026-06-01 10:15:00", true);
  std::string c3 = commit("2026-06-01 10:20:00");
  commit("2026-06-01 10:25:00");
  backup("2026-06-01 10:30:00", true);
  at("2026-06-01 10:35:00");
  auto path = [&](const std::string& f) { return Unicode((root_ / "src" / f).string()); };
  ASSERT_TRUE(
      Exec(base::Background(), *pool_,
           "RESTORE DATABASE [Sales] FROM DISK = " + path("Sales.bak") + " WITH REPLACE, NORECOVERY"));
  ASSERT_TRUE(Exec(base::Background(), *pool_,
                   "RESTORE LOG [Sales] FROM DISK = " + path("l1.trn") + " WITH STOPATMARK = N'lsn:" + mid +
                       "', RECOVERY"));
  commit("2026-06-01 10:40:00");
  backup("2026-06-01 10:45:00", true);
  commit("2026-06-01 10:50:00");
  backup("2026-06-01 10:55:00", true);
  ASSERT_NE(LogHeader(logs_[2].meta)->recovery_fork_id, LogHeader(logs_[1].meta)->recovery_fork_id);

  auto old = recover("2026-06-01 10:22:00", "OldPath");
  ASSERT_TRUE(old) << old.error().Message() << "\n" << logText();
  EXPECT_EQ(dst_->GetDatabase("OldPath")->restored_lsn, c3);
  EXPECT_EQ(restoresOf("OldPath").size(), 2u);

  // An LSN target names its database in any letter case.
  auto by_lsn = recoverTo({.type = "lsn", .lsn = c3, .name = "sales"}, "ByLsn");
  ASSERT_TRUE(by_lsn) << by_lsn.error().Message() << "\n" << logText();
  EXPECT_EQ(dst_->GetDatabase("ByLsn")->state, "ONLINE");
  EXPECT_EQ(dst_->GetDatabase("ByLsn")->restored_lsn, c3);

  std::vector<std::string> warnings;
  auto latest = recoverTo({.type = "latest"}, "Latest", &warnings);
  ASSERT_TRUE(latest) << latest.error().Message() << "\n" << logText();
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(restoresOf("Latest").size(), 2u);
  EXPECT_EQ(dst_->GetDatabase("Latest")->state, "ONLINE");
}

INSTANTIATE_TEST_SUITE_P(Versions, PitrRestore, ::testing::Values(kOlder, kNewer), [](const auto& info) {
  return std::string(info.param).starts_with("15") ? "SQL2019" : "SQL2022";
});

}  // namespace
}  // namespace brevane::mssql
