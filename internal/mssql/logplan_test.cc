// Point-in-time planning of SQL Server recoveries: the base backup, the per-database log chains
// with their breaks, the reach of each target type, and the check of the fetched files.

#include <gtest/gtest.h>

#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"

namespace brevane::mssql {
namespace {

using namespace std::chrono_literals;
using base::TimePoint;

// Builds backup and log headers by hand and drives the SQL Server driver with them, without a
// server, comparing results and exact message texts. A run of full backup headers goes through
// Base, whose result and the log files go into Plan; the plan then feeds NewCheck, which accepts
// fetched files one by one until Finish. ChainOf and CheckTarget are also called directly. The
// times are offsets from one fixed instant, 2023-11-14 22:13:20 UTC, and LSNs are short decimal
// strings, so a gap or overlap can be read off the numbers.
const TimePoint kT0 = TimePoint{} + std::chrono::seconds(1'700'000'000);

// The last LSN is what matters to the tests: a log chain has to attach to it. The finish time is
// kT0 for every database, so a time target is compared with that instant.
Header fullHeader(std::string db, std::string last, std::string model = "FULL") {
  Header h;
  h.database = std::move(db);
  h.type = "full";
  h.first_lsn = "100";
  h.last_lsn = std::move(last);
  h.recovery_model = std::move(model);
  h.finish = kT0;
  return h;
}

// Gives the file the metadata a real log backup would carry, by passing a header through
// HeaderMeta. The name comes from the sequence number padded to eight digits and the database, so
// seq 4 of Sales becomes 00000004-Sales.trn, the form the expected messages quote.
store::LogFile logFile(int64_t id, int64_t seq, std::string db, std::string first, std::string last,
                       TimePoint last_ts, std::vector<Mark> marks = {}) {
  Header h;
  // Copied rather than moved, because the file name below still needs it.
  h.database = db;
  h.type = "log";
  h.first_lsn = std::move(first);
  h.last_lsn = std::move(last);
  h.recovery_model = "FULL";
  h.start = last_ts;
  h.marks = std::move(marks);
  store::LogFile f;
  f.id = id;
  f.seq = seq;
  f.file_name = fmt::format("{:08d}-{}.trn", seq, db);
  f.last_ts = last_ts;
  f.size_bytes = 1000 + id;
  f.meta = HeaderMeta(h);
  return f;
}

// The id 7 is what shows up as "backup #7" in the expected messages. Headers are stored under the
// "mssql" key of the run's metadata, one entry per database, in the sorted order of the map.
store::Run nativeRun(std::map<std::string, Header> headers) {
  store::Run r;
  r.id = 7;
  r.method = "mssql_native";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, h] : headers) j[k] = h;
  r.meta["mssql"] = j;
  return r;
}

std::vector<int64_t> ids(const std::vector<store::LogFile>& files) {
  std::vector<int64_t> out;
  for (const auto& f : files) out.push_back(f.id);
  return out;
}

// Runs Base first, as Plan works on its result. The target must be one that Base accepts; targets
// it refuses are tested by calling it directly. The files are taken by value, so a caller can pass
// the same vector for several targets.
engine::PlanInput input(const Driver& d, const store::Run& run, std::vector<store::LogFile> files,
                        engine::PITRTarget t) {
  auto base = d.Base(run, t);
  EXPECT_TRUE(base) << base.error().Message();
  return engine::PlanInput{
      .base = *base, .files = std::move(files), .current = {}, .target = t, .loc = base::Zone::UTC()};
}

TEST(MssqlBase, RefusesRunsWithoutLogBackupsAndLateTimes) {
  Driver d;
  auto simple = nativeRun({{"a", fullHeader("a", "500", "SIMPLE")}, {"b", fullHeader("b", "600", "SIMPLE")}});
  auto r = d.Base(simple, {.type = "latest"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the databases of backup #7 use the SIMPLE recovery model: no log backups follow it");

  store::Run none = nativeRun({});
  // Removes the "mssql" key itself, which is a different case from a key holding an empty object.
  none.meta.clear();
  EXPECT_EQ(d.Base(none, {.type = "latest"}).error().Message(), "backup #7 records no LSNs");

  // A copy of the all-SIMPLE run, so the message below also shows that the backup method is
  // checked before the recovery models.
  store::Run other = simple;
  other.method = "mysqldump";
  EXPECT_EQ(d.Base(other, {.type = "latest"}).error().Message(),
            "mysqldump backups are not SQL Server backups");

  auto run = nativeRun({{"Sales", fullHeader("Sales", "500")}, {"Tmp", fullHeader("Tmp", "600", "SIMPLE")}});
  // One second before the backup finished is refused, while the finish time itself is accepted
  // below: the bound is inclusive.
  auto early = d.Base(run, {.type = "time", .time = kT0 - 1s});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "backup #7 ended after the recovery time");

  auto ok = d.Base(run, {.type = "time", .time = kT0});
  ASSERT_TRUE(ok) << ok.error().Message();
  // Tmp uses the SIMPLE model, so it does not stop the run from being a base, but it is left out
  // of this text.
  EXPECT_EQ(ok->from, "Sales at LSN 500");
  EXPECT_EQ(ok->consistent_at, kT0);
}

// The chain starts with the file that spans the base's end, here 400 to 700 around LSN 500, and
// goes on with a file starting where the previous one ended, here 700 to 800.
TEST(MssqlChain, SortsSkipsAndBreaks) {
  Header base = fullHeader("Sales", "500");
  std::vector<store::LogFile> files = {
      logFile(1, 1, "Sales", "400", "700", kT0 + 1min),
      logFile(2, 2, "Sales", "400", "650", kT0 + 2min),  // same first LSN, ends earlier: skipped
      logFile(3, 3, "Other", "700", "900", kT0 + 3min),  // another database
      logFile(4, 4, "Sales", "700", "800", kT0 + 4min),
      logFile(5, 5, "Sales", "300", "450", kT0 - 1min),  // ends before the backup
  };
  auto c = ChainOf(base, files);
  EXPECT_EQ(ids(c.files), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(c.broken, "");

  // Starts at 850 while the chain ends at 800. The files before the gap stay usable, and the break
  // is reported beside them as text rather than as a failure.
  files.push_back(logFile(6, 6, "Sales", "850", "900", kT0 + 6min));
  c = ChainOf(base, files);
  EXPECT_EQ(ids(c.files), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(
      c.broken,
      "the log chain breaks after 00000004-Sales.trn (LSN 800): 00000006-Sales.trn starts at LSN 850 — a log "
      "backup taken outside Brevane is missing, or the database was restored");

  // With the base ending at 500 and the first file starting at 600, nothing covers the log in
  // between, so the chain is empty and the message differs from that of a break further on.
  auto late = ChainOf(base, {logFile(9, 9, "Sales", "600", "700", kT0)});
  EXPECT_TRUE(late.files.empty());
  EXPECT_EQ(
      late.broken,
      "the first log backup after the backup, 00000009-Sales.trn, starts at LSN 600, after the backup's end "
      "(LSN 500): a log backup taken outside Brevane is missing");
}

TEST(MssqlPlan, TargetsReachOrReportWhy) {
  Driver d;
  auto run = nativeRun({{"Sales", fullHeader("Sales", "500")}});
  std::vector<store::LogFile> files = {
      logFile(1, 1, "Sales", "400", "700", kT0 + 1min, {Mark{"m1", "650", kT0 + 30s}}),
      logFile(2, 2, "Sales", "700", "800", kT0 + 2min),
  };
  struct Case {
    engine::PITRTarget target;
    std::vector<int64_t> planned;  // empty with a problem
    std::string problem;
  };
  // The reach is judged against a base ending at LSN 500 and files covering 400 to 700 and 700 to
  // 800. For times, 90 s lies past the first file's 60 s and so needs the second, which ends at
  // 120 s; three minutes lies past both, and the message gives the last archived time, 22:13:20
  // plus 120 s.
  std::vector<Case> cases = {
      // Equal to the first file's LastLSN: that is the next record, the first of the second file.
      {{.type = "lsn", .lsn = "700"}, {1, 2}, ""},
      {{.type = "lsn", .lsn = "699"}, {1}, ""},
      {{.type = "lsn", .lsn = "750"}, {1, 2}, ""},
      {{.type = "lsn", .lsn = "900"},
       {},
       "Sales: the archived log backups end before LSN 900 (an LSN names a point in the log of one "
       "database)"},
      // Inside the first log backup, but before the backup ends: no RESTORE LOG can stop there.
      {{.type = "lsn", .lsn = "450"},
       {},
       "Sales: LSN 450 is before the end of the backup (LSN 500): choose an older backup, or another point"},
      {{.type = "mark", .name = "m1"}, {1}, ""},
      {{.type = "mark", .name = "m2"},
       {},
       "Sales: no archived log backup holds the marked transaction \"m2\""},
      {{.type = "time", .time = kT0 + 90s}, {1, 2}, ""},
      {{.type = "time", .time = kT0 + 3min},
       {},
       "Sales: log backups are only archived up to 2023-11-14 22:15:20 — pick an earlier time, close the "
       "current log "
       "backup now and wait for the upload, or choose 'Latest'"},
      {{.type = "latest"}, {1, 2}, ""},
  };
  for (const auto& c : cases) {
    // Names the target in a failure, since the cases share the same assertions.
    SCOPED_TRACE(c.target.type + " " + c.target.lsn + c.target.name);
    auto plan = d.Plan(input(d, run, files, c.target));
    if (!c.problem.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().Message(), c.problem);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(ids(plan->files), c.planned);
    EXPECT_EQ(plan->partial, "");
    // The plan carries the driver's own state, which holds the planned file ids per database. With
    // a single database they equal the plan's file list.
    const auto* st = ReplayStateOf(plan->state);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->ids.at("Sales"), c.planned);
  }
}

TEST(MssqlPlan, BreaksMarksAndMixedDatabases) {
  Driver d;
  auto run = nativeRun({{"A", fullHeader("A", "500")},
                        {"B", fullHeader("B", "500")},
                        {"S", fullHeader("S", "500", "SIMPLE")}});
  // A stops at LSN 700 because its next file starts at 750, while B runs unbroken from 400 through
  // 600 to 900. The two databases' files are interleaved, so the chains have to be separated by
  // database name.
  std::vector<store::LogFile> files = {
      logFile(1, 1, "A", "400", "700", kT0 + 1min),
      logFile(2, 2, "B", "400", "600", kT0 + 1min),
      logFile(3, 3, "A", "750", "800", kT0 + 2min),  // gap after A's first
      logFile(4, 4, "B", "600", "900", kT0 + 3min),
  };
  auto latest = d.Plan(input(d, run, files, {.type = "latest"}));
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(ids(latest->files), (std::vector<int64_t>{1, 2, 4}));
  // A reaches one minute and B three; the coverage is the earlier of the two, the point up to
  // which both are recovered.
  EXPECT_EQ(latest->coverage, kT0 + 1min);
  ASSERT_EQ(latest->warnings.size(), 2u);
  EXPECT_TRUE(latest->warnings[0].starts_with(
      "A: recovered up to the break of its log chain — the log chain breaks"));
  EXPECT_EQ(
      latest->warnings[1],
      "S: no point-in-time recovery (SIMPLE recovery model) — deselect it, or restore the backup itself");

  // A time after A's gap: A gets the break as its problem, B still reaches.
  auto t = d.Plan(input(d, run, files, {.type = "time", .time = kT0 + 150s}));
  // A database that cannot reach the target does not fail the plan as long as another one can.
  ASSERT_TRUE(t) << t.error().Message();
  const auto* st = ReplayStateOf(t->state);
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->problems.at("A").starts_with("the log chain breaks after 00000001-A.trn (LSN 700)"));
  EXPECT_FALSE(st->ids.contains("A"));
  // B's first file ends at 60 s and its second at 180 s, so 150 s needs both.
  EXPECT_EQ(st->ids.at("B"), (std::vector<int64_t>{2, 4}));

  // No file records any mark: B's whole chain is planned, with a warning; A's break stays its problem.
  auto m = d.Plan(input(d, run, files, {.type = "mark", .name = "deploy"}));
  ASSERT_TRUE(m) << m.error().Message();
  // A's file 1 is left out although it precedes the gap: for "latest" a chain up to the break was
  // good enough, but a named point that may lie beyond it is not.
  EXPECT_EQ(ids(m->files), (std::vector<int64_t>{2, 4}));
  ASSERT_EQ(m->warnings.size(), 3u);
  EXPECT_TRUE(m->warnings[0].starts_with("A: the log chain breaks"));
  // Compare the unknown mark "m2" in the test above, which is an error because a file there does
  // record marks. Where none are recorded, a missing name proves nothing, so the plan goes ahead.
  EXPECT_EQ(m->warnings[1],
            "B: the archived log backups record no marks (msdb.dbo.logmarkhistory was not readable): every "
            "log backup "
            "is applied until SQL Server finds \"deploy\"");

  // A first log backup after the base's end: "latest" restores from the backup alone.
  auto alone = nativeRun({{"A", fullHeader("A", "500")}});
  auto p = d.Plan(input(d, alone, {logFile(1, 1, "A", "600", "700", kT0 + 1min)}, {.type = "latest"}));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->files.empty());
  // With no log file to apply, the coverage falls back to the finish time of the backup.
  EXPECT_EQ(p->coverage, kT0);
  // The database is present with an empty list, which sets "nothing to apply" apart from a
  // database that has a problem and no entry at all.
  EXPECT_EQ(ReplayStateOf(p->state)->ids.at("A"), std::vector<int64_t>{});

  // Put together by hand because Base already refuses a run whose databases are all SIMPLE, so the
  // helper could not produce this input.
  auto all_simple = engine::PlanInput{
      .base = {.run = run,
               .from = "",
               .consistent_at = kT0,
               .state = std::map<std::string, Header>{{"S", fullHeader("S", "500", "SIMPLE")}}},
      .files = {},
      .current = {},
      .target = {.type = "latest"},
      .loc = base::Zone::UTC()};
  EXPECT_EQ(d.Plan(all_simple).error().Message(), "no database of the backup can be recovered to this point");
}

TEST(MssqlCheck, FetchedFilesMustContinueAndBeComplete) {
  Driver d;
  auto run = nativeRun({{"A", fullHeader("A", "500")}, {"B", fullHeader("B", "500")}});
  std::vector<store::LogFile> files = {
      logFile(1, 1, "A", "400", "700", kT0 + 1min),
      logFile(2, 2, "A", "700", "800", kT0 + 2min),
  };
  auto plan = d.Plan(input(d, run, files, {.type = "latest"}));
  ASSERT_TRUE(plan) << plan.error().Message();
  engine::Env env;

  // One check object is used for all the steps below, so their order matters: an accepted file
  // sets the LSN at which the next one has to start.
  auto c = d.NewCheck(env, *plan);
  EXPECT_EQ(c->Add({.name = "x", .path = "/x", .file = std::nullopt}).error().Message(),
            "SQL Server has no log file being received");
  store::LogFile bare;
  EXPECT_EQ(c->Add({.name = "bare.trn", .path = "/b", .file = bare}).error().Message(),
            "bare.trn records no LSNs");
  ASSERT_TRUE(c->Add({.name = files[0].file_name, .path = "/1", .file = files[0]}));
  // Finishing early reports what is still missing and leaves the check usable, as the later calls
  // on the same object show.
  auto fin = c->Finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().Message(), "A: 1 of 2 log backups were fetched");

  // Starts at 750, whereas the accepted file ended at 700. The refusal leaves the state untouched:
  // file 2, starting at 700, is still accepted afterwards and the total is two files.
  auto wrong = logFile(3, 3, "A", "750", "800", kT0 + 2min);
  auto bad = c->Add({.name = wrong.file_name, .path = "/3", .file = wrong});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "00000003-A.trn does not continue 00000001-A.trn (LSN 700, then 750)");

  ASSERT_TRUE(c->Add({.name = files[1].file_name, .path = "/2", .file = files[1]}));
  auto ok = c->Finish();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->files.size(), 2u);
  EXPECT_EQ(ok->stop, "the latest archived log");
  const auto* st = ReplayStateOf(ok->state);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->files.at("A").size(), 2u);
  EXPECT_TRUE(st->files.at("B").empty());  // planned with no files: passes

  // A plan without the driver's state still yields a check object; the error only comes out of
  // Finish.
  engine::LogPlan foreign;
  EXPECT_EQ(d.NewCheck(env, foreign)->Finish().error().Message(),
            "the plan was not made by the SQL Server driver");
  EXPECT_EQ(d.Replay(env, {}, {}).error().Message(),
            "SQL Server log backups are applied by the restore itself");
}

TEST(MssqlTarget, LsnAndMarkTargetsAreNormalised) {
  Driver d;
  // The hexadecimal parts become one decimal number: 0x25 is 37, 80 is 128 padded to ten digits,
  // and 1 is padded to five, giving 37 0000000128 00001 without the spaces. The time is cleared,
  // as it has no meaning for an LSN target.
  engine::PITRTarget t{.type = "lsn", .time = kT0, .lsn = " 0x25:80:1 ", .name = "x"};
  ASSERT_TRUE(d.CheckTarget(t));
  // The name stays: it says whose log the LSN is in.
  EXPECT_EQ(t, (engine::PITRTarget{.type = "lsn", .lsn = "37000000012800001", .name = "x"}));

  // The stray LSN is dropped and the name trimmed at both ends only; the space inside it is part
  // of the name.
  engine::PITRTarget m{.type = "mark", .lsn = "1", .name = "  release 2 "};
  ASSERT_TRUE(d.CheckTarget(m));
  EXPECT_EQ(m, (engine::PITRTarget{.type = "mark", .name = "release 2"}));

  const std::string refused = "enter the name of the marked transaction (BEGIN TRANSACTION name WITH MARK)";
  // Names that are blank after trimming, hold a control character or are too long get the same
  // message.
  for (std::string name : {std::string("  "), std::string("a\tb"), std::string(129, 'x'),
                           // 65 characters outside the basic plane take 130 UTF-16 units
                           [] {
                             std::string s;
                             // One four-byte UTF-8 character that takes two UTF-16 units. Counting
                             // characters would give 65 and let the name through, so this case
                             // pins the length to UTF-16 units.
                             for (int i = 0; i < 65; ++i) s += "\xf0\x9f\x98\x80";
                             return s;
                           }()}) {
    engine::PITRTarget bad{.type = "mark", .name = name};
    auto st = d.CheckTarget(bad);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), refused);
  }
  engine::PITRTarget pos{.type = "position"};
  EXPECT_EQ(d.CheckTarget(pos).error().Message(), "invalid recovery target type: \"position\"");
}

}  // namespace
}  // namespace brevane::mssql
