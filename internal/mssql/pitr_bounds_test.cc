// Point-in-time planning at the edges of SQL Server's log: marks inside the part the full backup
// already holds, LSN targets that name their database, log backups whose marks were not read, and
// the offset from UTC that a stop time of an older server is converted with.

#include <gtest/gtest.h>

#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"

namespace brevane::mssql {
namespace {

using namespace std::chrono_literals;
using base::TimePoint;

const TimePoint kT0 = TimePoint{} + std::chrono::seconds(1'700'000'000);

Header full(std::string db, std::string last) {
  Header h;
  h.database = std::move(db);
  h.type = "full";
  h.first_lsn = "100";
  h.last_lsn = std::move(last);
  h.recovery_model = "FULL";
  h.finish = kT0;
  return h;
}

store::LogFile logFile(int64_t id, std::string db, std::string first, std::string last,
                       std::vector<Mark> marks = {}, std::optional<bool> marks_read = true) {
  Header h;
  h.database = db;
  h.type = "log";
  h.first_lsn = std::move(first);
  h.last_lsn = std::move(last);
  h.recovery_model = "FULL";
  h.start = kT0 + std::chrono::minutes(id);
  h.marks = std::move(marks);
  h.marks_read = marks_read;
  store::LogFile f;
  f.id = id;
  f.seq = id;
  f.file_name = fmt::format("{:08d}-{}.trn", id, db);
  f.last_ts = h.start;
  f.meta = HeaderMeta(h);
  return f;
}

store::Run run(std::map<std::string, Header> headers) {
  store::Run r;
  r.id = 7;
  r.method = "mssql_native";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, h] : headers) j[k] = h;
  r.meta["mssql"] = j;
  return r;
}

base::Result<engine::LogPlan> plan(const store::Run& r, std::vector<store::LogFile> files,
                                   engine::PITRTarget t) {
  Driver d;
  // The framework checks time and "latest" targets itself; the engine checks the rest.
  if (t.type == "lsn" || t.type == "mark") {
    if (auto st = d.CheckTarget(t); !st) return base::Fail(st.error());
  }
  auto b = d.Base(r, t);
  if (!b) return base::Fail(b.error());
  return d.Plan(engine::PlanInput{
      .base = *b, .files = std::move(files), .current = {}, .target = t, .loc = base::Zone::UTC()});
}

std::vector<int64_t> ids(const std::vector<store::LogFile>& files) {
  std::vector<int64_t> out;
  for (const auto& f : files) out.push_back(f.id);
  return out;
}

TEST(MssqlBounds, LsnTargetsAtTheLastLsnOfABackup) {
  auto r = run({{"Sales", full("Sales", "500")}});
  std::vector<store::LogFile> files = {logFile(1, "Sales", "400", "700"), logFile(2, "Sales", "700", "800")};
  struct Case {
    std::string lsn;
    std::vector<int64_t> planned;
    std::string problem;
  };
  std::vector<Case> cases = {
      {"500", {1}, ""},     // the base's LastLSN is the first record after it
      {"700", {1, 2}, ""},  // the second file's FirstLSN
      {"799", {1, 2}, ""},
      {"800",
       {},
       "Sales: the archived log backups end before LSN 800 (an LSN names a point in the log of one "
       "database)"},
      {"0", {}, "LSN 0 is no point in the log: enter the LSN of a log record, like 37000000012800001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lsn);
    auto p = plan(r, files, {.type = "lsn", .lsn = c.lsn});
    if (!c.problem.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.problem);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(ids(p->files), c.planned);
  }
}

TEST(MssqlBounds, MarksInsideTheFullBackupDoNotCount) {
  // The first log backup begins before the full backup's end: a mark at LSN 450 was already
  // restored with the backup, so the target is the later mark of the same name.
  auto r = run({{"Sales", full("Sales", "500")}});
  std::vector<store::LogFile> early = {
      logFile(1, "Sales", "400", "700", {Mark{"deploy", "450", kT0}}),
      logFile(2, "Sales", "700", "800", {Mark{"deploy", "750", kT0 + 90s}}),
  };
  auto p = plan(r, early, {.type = "mark", .name = "deploy"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(ids(p->files), (std::vector<int64_t>{1, 2}));

  auto only = plan(r, {early[0]}, {.type = "mark", .name = "deploy"});
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().Message(), "Sales: no archived log backup holds the marked transaction \"deploy\"");

  // At the base's LastLSN the mark is the next record: it counts.
  auto at = plan(r, {logFile(1, "Sales", "400", "700", {Mark{"deploy", "500", kT0}})},
                 {.type = "mark", .name = "deploy"});
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(ids(at->files), (std::vector<int64_t>{1}));
}

TEST(MssqlBounds, MarksThatWereNotReadAreNotAbsent) {
  auto r = run({{"Sales", full("Sales", "500")}});
  // The marks query failed for the second file: the mark may be in it, so the chain is applied
  // with a warning instead of refusing although another file records marks.
  std::vector<store::LogFile> files = {
      logFile(1, "Sales", "400", "700", {Mark{"other", "600", kT0}}),
      logFile(2, "Sales", "700", "800", {}, false),
  };
  auto p = plan(r, files, {.type = "mark", .name = "deploy"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(ids(p->files), (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(p->warnings.size(), 1u);
  EXPECT_TRUE(p->warnings[0].starts_with("Sales: the archived log backups record no marks"))
      << p->warnings[0];

  // Every file's marks were read and none holds it: refused.
  files[1] = logFile(2, "Sales", "700", "800", {}, true);
  auto refused = plan(r, files, {.type = "mark", .name = "deploy"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "Sales: no archived log backup holds the marked transaction \"deploy\"");
}

TEST(MssqlBounds, AnLsnTargetNamesItsDatabase) {
  auto r = run({{"A", full("A", "500")}, {"B", full("B", "500")}});
  std::vector<store::LogFile> files = {logFile(1, "A", "400", "700"), logFile(2, "B", "400", "900")};
  auto unnamed = plan(r, files, {.type = "lsn", .lsn = "600"});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(),
            "an LSN names a point in the log of one database: name the database of LSN 600");

  auto missing = plan(r, files, {.type = "lsn", .lsn = "600", .name = "C"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the backup holds no database \"C\"");

  auto p = plan(r, files, {.type = "lsn", .lsn = "600", .name = " B "});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(ids(p->files), (std::vector<int64_t>{2}));
  const auto* st = ReplayStateOf(p->state);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->target.name, "B");
  EXPECT_FALSE(st->ids.contains("A"));
  EXPECT_EQ(st->problems.at("A"), "LSN 600 names a point in the log of B, not of this database");

  // Names compare without regard to letter case, as SQL Server's do by default.
  auto lower = plan(r, files, {.type = "lsn", .lsn = "600", .name = "b"});
  ASSERT_TRUE(lower) << lower.error().Message();
  EXPECT_EQ(ids(lower->files), (std::vector<int64_t>{2}));
  EXPECT_EQ(ReplayStateOf(lower->state)->target.name, "B");
  EXPECT_EQ(lower->target.name, "B");

  // One database: the LSN is its own without a name.
  auto one = plan(run({{"A", full("A", "500")}}), files, {.type = "lsn", .lsn = "600"});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(ids(one->files), (std::vector<int64_t>{1}));
}

TEST(MssqlBounds, ATimeTargetAlsoTakesTheNextLogBackup) {
  // The first log backup was taken after the time and holds it; the next one is planned too, for a
  // time at the very end of the first, and the restore stops at the first that reaches it.
  auto r = run({{"Sales", full("Sales", "500")}});
  std::vector<store::LogFile> files = {logFile(1, "Sales", "400", "700"), logFile(2, "Sales", "700", "800"),
                                       logFile(3, "Sales", "800", "900")};
  auto p = plan(r, files, {.type = "time", .time = kT0 + 30s});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(ids(p->files), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(p->coverage, kT0 + 1min);  // what the first file reaches
  // The stop point is in the first: the restore takes its offset from UTC, not the next one's.
  EXPECT_EQ(ReplayStateOf(p->state)->holders.at("Sales"), 0u);
  // The last file reaches it: nothing follows.
  auto last = plan(r, files, {.type = "time", .time = kT0 + 150s});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(ids(last->files), (std::vector<int64_t>{1, 2, 3}));
}

// The offset of the log backup that holds the stop time, checked against the backup before it,
// whatever follows it in the plan; refusals name the log backup where the change lies.
TEST(MssqlBounds, StopTimeOffsetsComeFromTheHoldingLogBackup) {
  auto logged = [](int minute, std::optional<int> offset) {
    StagedFile f;
    f.kind = "log";
    f.log = engine::LocalLog{.name = fmt::format("{:08d}-Sales.trn", minute), .path = {}, .file = {}};
    Header h;
    h.start = kT0 + std::chrono::minutes(minute);
    h.utc_offset_minutes = offset;
    f.hdr = h;
    return f;
  };
  StagedFile base;
  base.kind = "full";
  base.hdr = Header{};
  struct Case {
    std::string what;
    std::vector<StagedFile> files;
    size_t holder;
    int at;                   // the stop time, minutes after kT0
    std::optional<int> want;  // minutes; nullopt for none recorded
    std::string refused;      // the log backup a refusal names
  };
  std::vector<Case> cases = {
      {"same offsets", {base, logged(10, 60), logged(20, 60)}, 2, 15, 60, ""},
      {"first log backup: nothing recorded before it", {base, logged(10, 120)}, 1, 5, 120, ""},
      {"archived before offsets were kept",
       {base, logged(10, 60), logged(20, std::nullopt)},
       2,
       15,
       std::nullopt,
       ""},
      {"the change lies inside the holding backup",
       {base, logged(10, 60), logged(20, 120)},
       2,
       15,
       std::nullopt,
       "00000020-Sales.trn"},
      // The next backup (planned after the holder) spans a change: the holder's offset holds.
      {"a change after the holder", {base, logged(10, 60), logged(20, 60), logged(30, 120)}, 2, 15, 60, ""},
      {"a change in the holder, none in the next",
       {base, logged(10, 60), logged(20, 120), logged(30, 120)},
       2,
       15,
       std::nullopt,
       "00000020-Sales.trn"},
      // Clocks went back by an hour within 00000020: its local times of the next hour occur twice.
      {"within the repeated hour",
       {base, logged(10, 120), logged(20, 60), logged(40, 60), logged(70, 60)},
       4,
       60,
       std::nullopt,
       "00000020-Sales.trn"},
      {"after the repeated hour",
       {base, logged(10, 120), logged(20, 60), logged(40, 60), logged(90, 60)},
       4,
       80,
       60,
       ""},
      {"clocks that went forward repeat nothing",
       {base, logged(10, 60), logged(20, 120), logged(40, 120), logged(70, 120)},
       4,
       60,
       120,
       ""},
  };
  for (const auto& c : cases) {
    auto got = RecordedOffset(c.files, c.holder, kT0 + std::chrono::minutes(c.at));
    ASSERT_EQ(!got, !c.refused.empty()) << c.what;
    if (!c.refused.empty()) {
      EXPECT_NE(got.error().Message().find("within log backup " + c.refused), std::string::npos)
          << c.what << ": " << got.error().Message();
      EXPECT_NE(got.error().Message().find("choose an LSN or a marked transaction as the target instead"),
                std::string::npos)
          << c.what;
      continue;
    }
    if (c.want) {
      ASSERT_TRUE(*got) << c.what;
      EXPECT_EQ((*got)->count(), *c.want) << c.what;
    } else {
      EXPECT_FALSE(*got) << c.what;
    }
  }
}

}  // namespace
}  // namespace brevane::mssql
