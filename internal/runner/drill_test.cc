// The drill rules that need no server: drillable runs, temporary names, assertion texts and
// their confinement, the judgement of the copies' tables and rows over a scripted check
// connection, and the outcome a drill run is closed with.

#include "internal/runner/drill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/drivers/drivers.h"
#include "internal/engine/engine.h"
#include "internal/runner/fixture_test.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ends each line with a newline, so a substring check on the result matches only text that stands
// within one log line.
std::string Joined(const tasklog::Logger& log) {
  std::string out;
  for (const auto& l : log.Tail(tasklog::kTailLines)) out += l + "\n";
  return out;
}

// The baseline is drillable as it stands, so a case that changes one field shows the effect of
// that field alone. The id 7 reappears in the expected text "backup #7".
store::Run GoodRun() {
  store::Run r;
  r.id = 7;
  r.method = "mysqldump";
  r.status = store::RunStatus::kSuccess;
  store::RunLocation l;
  l.storage_id = 1;
  l.status = store::LocationStatus::kOk;
  r.locations = {l};
  return r;
}

TEST(DrillRules, RunsThatCannotBeDrilledSayWhy) {
  struct Case {
    std::string what;
    std::function<void(store::Run&)> change;
    std::string error;  // empty: drillable
  } cases[] = {
      {"good", [](store::Run&) {}, ""},
      {"partial", [](store::Run& r) { r.status = store::RunStatus::kPartial; }, ""},
      {"failed", [](store::Run& r) { r.status = store::RunStatus::kFailed; },
       "backup #7 is not a successful backup"},
      {"physical", [](store::Run& r) { r.method = "physical"; },
       "restore drills test logical backups (mysqldump, mydumper, pg_dump); physical backups are not "
       "supported yet"},
      {"unknown method", [](store::Run& r) { r.method = "someday"; }, ""},
      {"single file", [](store::Run& r) { r.meta["single_file"] = true; },
       "a single-file dump restores under its original database names, so it cannot be drilled under "
       "temporary "
       "names \xe2\x80\x94 turn off \"One file for all databases\" in the job"},
      {"single file text", [](store::Run& r) { r.meta["single_file"] = "true"; }, ""},
      {"encrypted", [](store::Run& r) { r.encrypted = true; },
       "the backup is encrypted and its passphrase is not stored in Brevane"},
      {"encrypted with passphrase",
       [](store::Run& r) {
         // Encryption alone is refused by the case above; with a passphrase at hand the same run
         // becomes drillable.
         r.encrypted = true;
         r.passphrase = "p";
       },
       ""},
      {"copy failed", [](store::Run& r) { r.locations[0].status = store::LocationStatus::kFailed; },
       "no available storage location for this backup"},
      {"storage gone", [](store::Run& r) { r.locations[0].storage_id.reset(); },
       "no available storage location for this backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh run for each case keeps one case's change from leaking into the next.
    store::Run r = GoodRun();
    c.change(r);
    auto st = drillRunnable(r);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // The assert ends the test here when the run is unexpectedly drillable, because a successful
      // result has no error to read on the next line.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  store::Job job;
  job.method = "mysqldump";
  EXPECT_EQ(CheckDrillJob(job), "");
  // The flag stays set for the checks that follow. It stops mysqldump, while mydumper passes with
  // it still on, so the refusal depends on method and option together.
  job.options.single_file = true;
  EXPECT_THAT(CheckDrillJob(job), HasSubstr("turn off \"One file for all databases\" to drill its backups"));
  job.method = "mydumper";
  EXPECT_EQ(CheckDrillJob(job), "");
  job.method = "physical";
  EXPECT_THAT(CheckDrillJob(job), HasSubstr("physical backups are not supported yet"));
}

TEST(DrillRules, TemporaryNamesAvoidEveryNameOfTheBackupAndFitTheLimit) {
  store::Server mysql;
  const auto* sb = engine::As<engine::Sandbox>(drivers::ForServer(mysql));
  ASSERT_NE(sb, nullptr);
  // The set holds names in lower case, and the lookup ignores case: "Shop" would become
  // Shop__drill_17, which collides with shop__drill_17, so the first free name carries the suffix
  // _1.
  std::set<std::string> taken = {"shop", "shop__drill_17"};
  EXPECT_EQ(drillTempNameIn(*sb, "Shop", 17, taken), "Shop__drill_17_1");
  // The set passed in now also holds the name handed out by the call above. That is why this one
  // skips _1 and gets _2, and two databases differing only in case never share a temporary name.
  EXPECT_EQ(drillTempNameIn(*sb, "shop", 17, taken), "shop__drill_17_2");
  // The suffix "__drill_17" takes 10 of the 64 characters allowed, so a name of 70 is cut to 54.
  // The name is shortened and never the suffix, which is what marks a database as temporary.
  std::string longname(70, 'x');
  std::string t = drillTempNameIn(*sb, longname, 17, taken);
  EXPECT_EQ(t.size(), 64u);
  EXPECT_TRUE(t.ends_with("__drill_17"));
  // Case is ignored, but the run id must match as a whole: 170 and 1 are not 17. A further counter
  // is accepted only with digits after its underscore, so "shop__drill_17_" is not a temporary
  // name of this run.
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{{"shop__drill_17", true},
                                                                            {"SHOP__DRILL_17_3", true},
                                                                            {"shop__drill_170", false},
                                                                            {"shop__drill_1", false},
                                                                            {"shop__drill_17_", false},
                                                                            {"shop", false}}) {
    EXPECT_EQ(isDrillTemp(name, 17), want) << name;
  }
}

// Surrounding blanks, trailing semicolons and opening brackets are looked through before the first
// keyword is judged. That keyword must be a whole word, so SELECTION fails, and a semicolon with
// more text after it makes a second statement.
TEST(DrillRules, AssertionTextsAndTheirConfinement) {
  struct Case {
    std::string sql, error;
  } cases[] = {
      {" SELECT 1 ;; \n", ""},
      {"((with x as (select 1) select * from x))", ""},
      {"  ;", "the query is empty"},
      {"UPDATE t SET a=1", "an assertion must be one SELECT (or WITH \xe2\x80\xa6 SELECT) query"},
      {"SELECTION", "an assertion must be one SELECT (or WITH \xe2\x80\xa6 SELECT) query"},
      {"SELECT 1; DROP TABLE t", "an assertion must be a single statement"},
      {"select 1 into\n dumpfile '/x'", "an assertion cannot write files"},
  };
  for (const auto& c : cases) {
    auto st = ValidateAssertion(c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.sql << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.sql;
      EXPECT_EQ(st.error().Message(), c.error) << c.sql;
    }
  }
  // Names of the other databases, which a query may not reach. Matching ignores case and the
  // result keeps the query's own spelling: "Shop" here is reported as "shop", and "crm" as "CRM"
  // from the backquoted text.
  const std::vector<std::string> others = {"Shop", "crm"};
  struct Conf {
    std::string sql;
    // Empty when the query stays within its own database. An alias such as o.total or a number
    // such as 1.5 also contains a dot but names no database. System schemas are reported although
    // they are not in the list above.
    std::vector<std::string> found;
  } conf[] = {
      {"SELECT COUNT(*) FROM orders o WHERE o.total > 1", {}},
      {"SELECT 1.5 + COUNT(*) FROM orders", {}},
      {"SELECT COUNT(*) FROM shop.orders", {"shop"}},
      {"SELECT COUNT(*) FROM `CRM` . `x`", {"CRM"}},
      {"SELECT COUNT(*) FROM crm/**/.x", {"crm"}},
      {"SELECT COUNT(*) FROM crm /* hidden */ .x", {"crm"}},
      {"SELECT COUNT(*) FROM crm -- c\n.x", {"crm"}},
      {"SELECT * FROM information_schema.tables", {"information_schema"}},
      {"SELECT \"mysql\".user FROM t", {"mysql"}},
      // Literals are not skipped, so that no quoting trick can hide a name: this one is refused too.
      {"SELECT 'shop.orders' AS label", {"shop"}},
  };
  for (const auto& c : conf) EXPECT_EQ(foreignDatabases(c.sql, others), c.found) << c.sql;
}

TEST(DrillRules, TruthCountsAndLists) {
  // Text that reads as a number is judged by its value, so "0.000" is false and "-2.5" true. "0x"
  // is not a number and counts as true like other text, except for false in any case and blanks.
  for (const auto& [v, want] : std::vector<std::pair<std::string, bool>>{{"1", true},
                                                                         {" 0 ", false},
                                                                         {"0.000", false},
                                                                         {"-2.5", true},
                                                                         {"FaLsE", false},
                                                                         {"", false},
                                                                         {"  ", false},
                                                                         {"yes", true},
                                                                         {"0x", true}}) {
    EXPECT_EQ(truthy(v, true), want) << v;
  }
  // With false as the second argument the text no longer matters; even "1" does not hold.
  EXPECT_FALSE(truthy("1", false));
  EXPECT_EQ(humanCount(1234567), "1,234,567");
  EXPECT_EQ(humanCount(999), "999");
  EXPECT_EQ(humanCount(1000), "1,000");
  // Separators are put only into positive counts; a negative one is printed plainly.
  EXPECT_EQ(humanCount(-1234), "-1234");
  EXPECT_EQ(listSome({"a", "b"}, 2), "a, b");
  // The limit applies to the names shown, and the remainder is given as a number: 4 names with a
  // limit of 2 leave "2 more".
  EXPECT_EQ(listSome({"a", "b", "c", "d"}, 2), "a, b and 2 more");
}

// A check connection answering from a script; names fold to lower case.
class ScriptedConn final : public engine::CheckConn {
 public:
  std::vector<std::string> tables;
  // Counts are looked up by the exact name asked for, so a caller that passes the backup's
  // spelling instead of the copy's gets an error.
  std::map<std::string, int64_t> counts, estimates;
  bool estimate_fails = false;
  // When set, Estimate cancels this context and then fails, as if the drill were cancelled in the
  // middle of the query.
  base::ContextPtr cancel_on_estimate;
  // Names passed to Count, in call order.
  std::vector<std::string> counted;

  base::Status Close() override { return base::Ok(); }
  base::Result<int64_t> Count(const base::ContextPtr&, const std::string&,
                              const std::string& table) override {
    // Recorded before the lookup, so a request for an unknown table shows up here as well.
    counted.push_back(table);
    auto it = counts.find(table);
    if (it == counts.end()) return base::Fail(base::ErrorKind::kInvalid, "no such table");
    return it->second;
  }
  base::Result<std::map<std::string, int64_t>> Estimate(const base::ContextPtr&,
                                                        const std::string&) override {
    if (cancel_on_estimate) cancel_on_estimate->Cancel();
    if (estimate_fails || cancel_on_estimate) return base::Fail(base::ErrorKind::kInvalid, "no statistics");
    return estimates;
  }
  std::string Fold(std::string_view name) const override {
    std::string s(name);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  base::Result<int64_t> Objects(const base::ContextPtr&, const std::string&) override {
    // One object more than the tables, standing for a view: two tables give 3.
    return static_cast<int64_t>(tables.size()) + 1;
  }
  base::Result<std::vector<std::string>> Tables(const base::ContextPtr&, const std::string&) override {
    return tables;
  }
};

// Holds the inputs and results of one drillCopyChecks call. A test fills in the counts, options
// and connection script, then reads the checks from out and the totals from dr.
struct CopyRun {
  store::Drill drill;
  store::Run run;
  store::DrillRun dr;
  store::TableStats counts;
  std::unique_ptr<tasklog::Logger> log = tasklog::Logger::WithoutFile();
  std::vector<store::DrillCheck> out;
  CopyRun() {
    run.databases.resize(1);
    run.databases[0].name = "Shop";
    // Compared with the copy's number of objects when the backup has no row counts to name its
    // tables.
    run.databases[0].tables = 3;
    dr.databases.resize(1);
    dr.databases[0].name = "Shop";
    dr.databases[0].temp = "Shop__drill_5";
  }
  // Results are appended to out, so a second call on the same object needs out cleared first. The
  // return value is false when the context was cancelled.
  bool Check(ScriptedConn& conn, const base::ContextPtr& ctx = base::Background()) {
    return drillCopyChecks(ctx, *log, conn, drill, run, counts, dr, out);
  }
};

TEST(DrillCopyChecks, ExactCountsCompareFoldedNamesAndListEveryDifference) {
  CopyRun c;
  // "Orders" differs in case from the copy's "orders", while "gone" has no counterpart there and
  // "extra" below has none here.
  c.counts["Shop"] = {{"Orders", 400}, {"items", 120}, {"gone", 3}};
  ScriptedConn conn;
  conn.tables = {"orders", "items", "extra"};
  conn.counts = {{"orders", 400}, {"items", 119}};
  ASSERT_TRUE(c.Check(conn));
  EXPECT_THAT(conn.counted,
              ElementsAre("orders", "items"));  // the copy's own names, no count of a missing table
  // The tables check comes first and the row check second; the indexes below rely on this order.
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[0].status, "failed");
  EXPECT_EQ(c.out[0].message, "missing: gone; not in the backup: extra");
  // Both sides have 3 tables and the check still fails, since the names are compared and not just
  // their number.
  EXPECT_EQ(c.out[0].expected, "3");
  EXPECT_EQ(c.out[0].actual, "3");
  EXPECT_EQ(c.out[1].status, "failed");
  EXPECT_EQ(c.out[1].message, "2 of 3 table(s) differ from the backup");
  ASSERT_EQ(c.out[1].tables.size(), 2u);
  // In byte order of the backup's names; Orders matches through its folded name.
  EXPECT_EQ(c.out[1].tables[0].table, "gone");
  // -1 marks a table absent from the copy, which keeps it apart from a table that exists with 0
  // rows.
  EXPECT_EQ(c.out[1].tables[0].actual, -1);
  EXPECT_EQ(c.out[1].tables[1].table, "items");
  EXPECT_EQ(c.out[1].tables[1].actual, 119);
  // 400 + 119 counted in the copy. The unexpected table is not counted, and the backup's side is
  // 400 + 120 + 3 = 523.
  EXPECT_EQ(c.dr.databases[0].rows, 519);
  EXPECT_EQ(c.dr.databases[0].tables, 3);
  EXPECT_EQ(c.out[1].expected, "523");
  EXPECT_EQ(c.out[1].actual, "519");
}

TEST(DrillCopyChecks, EstimatesWithinTenPercentPassAndOthersAreOutliers) {
  struct Case {
    int64_t estimate_a;  // backup: a 1000 rows, zero 0 rows
    // Ten percent of 0 rows is 0, so an estimate of just 1 already makes this table an outlier.
    int64_t estimate_zero;
    std::string status;
  } cases[] = {
      {1100, 0, "ok"}, {900, 0, "ok"}, {1101, 0, "warning"}, {899, 0, "warning"}, {1000, 1, "warning"}};
  // For 1000 rows the margin is 100 and its ends are included: 1100 and 900 pass, 1101 and 899 do
  // not. An outlier gives a warning and not a failure, as an estimate proves no difference.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.estimate_a) + "/" + std::to_string(k.estimate_zero));
    CopyRun c;
    c.drill.options.row_counts = "estimate";
    c.counts["Shop"] = {{"a", 1000}, {"zero", 0}};
    ScriptedConn conn;
    conn.tables = {"a", "zero"};
    // The key "A" must find table "a", so the names of the estimates have to be folded too.
    conn.estimates = {{"A", k.estimate_a}, {"zero", k.estimate_zero}};
    ASSERT_TRUE(c.Check(conn));
    EXPECT_TRUE(conn.counted.empty());
    ASSERT_EQ(c.out.size(), 2u);
    EXPECT_EQ(c.out[1].name, "Row counts (estimated)");
    EXPECT_EQ(c.out[1].status, k.status);
    if (k.status == "ok") {
      EXPECT_EQ(c.out[1].message, "2 table(s), every estimate within 10 % of the backup's row count");
    } else {
      EXPECT_EQ(
          c.out[1].message,
          "1 of 2 table(s) are estimated more than 10 % away from the backup's row count: run the drill with "
          "exact counts to compare");
      EXPECT_EQ(c.out[1].tables.size(), 1u);
    }
    EXPECT_EQ(c.dr.databases[0].rows, k.estimate_a + k.estimate_zero);
  }
  // A missing table fails the check; the outliers follow its row.
  CopyRun c;
  c.drill.options.row_counts = "estimate";
  c.counts["Shop"] = {{"a", 1000}, {"b", 5}};
  ScriptedConn conn;
  conn.tables = {"a"};
  // 5000 against 1000 is far outside the margin, but the missing table b decides the status. Its
  // row also comes first, although a sorts before b.
  conn.estimates = {{"a", 5000}};
  ASSERT_TRUE(c.Check(conn));
  EXPECT_EQ(c.out[1].status, "failed");
  ASSERT_EQ(c.out[1].tables.size(), 2u);
  EXPECT_EQ(c.out[1].tables[0].table, "b");
  EXPECT_EQ(c.out[1].tables[1].table, "a");
}

TEST(DrillCopyChecks, WithoutEstimatesOrRowCountsAndWhenCancelled) {
  {
    CopyRun c;
    c.drill.options.row_counts = "estimate";
    c.counts["Shop"] = {{"a", 2}};
    ScriptedConn conn;
    conn.tables = {"a"};
    conn.counts = {{"a", 2}};
    // A failed estimate is no failure of the drill: the check falls back to exact counts, which is
    // why its name below lacks "(estimated)".
    conn.estimate_fails = true;
    ASSERT_TRUE(c.Check(conn));
    EXPECT_EQ(c.out[1].name, "Row counts");
    EXPECT_EQ(c.out[1].status, "ok");
    EXPECT_THAT(Joined(*c.log), HasSubstr("Shop: no row estimates (no statistics): counting every row"));
  }
  {
    CopyRun c;  // the backup recorded no row counts
    ScriptedConn conn;
    conn.tables = {"a", "b"};
    ASSERT_TRUE(c.Check(conn));
    ASSERT_EQ(c.out.size(), 2u);
    EXPECT_EQ(c.out[0].status, "ok");  // 2 tables and 1 view against the 3 the backup listed
    EXPECT_EQ(c.out[1].status, "skipped");
    // One table and the extra object make 2 against the 3 recorded. Without table names this
    // shortfall is only a warning.
    conn.tables = {"a"};
    c.out.clear();
    ASSERT_TRUE(c.Check(conn));
    EXPECT_EQ(c.out[0].status, "warning");
  }
  {
    CopyRun c;
    c.drill.options.row_counts = "estimate";
    c.counts["Shop"] = {{"a", 2}};
    ScriptedConn conn;
    conn.tables = {"a"};
    auto ctx = base::WithCancel(base::Background());
    conn.cancel_on_estimate = ctx;
    // The failed estimate does not lead to exact counting here, because the context is cancelled.
    // The check stops and leaves the tables result already appended in place.
    EXPECT_FALSE(c.Check(conn, ctx));
    ASSERT_EQ(c.out.size(), 1u);  // the tables check only
    EXPECT_EQ(c.out[0].kind, "tables");
  }
}

TEST(DrillOutcome, StatusSummaryAndEventFollowTheChecks) {
  RunnerFixture f;
  store::Run run = GoodRun();
  run.job_name = "Shop";
  run.dir_name = "20260101-000000-full";
  store::Drill drill;
  drill.name = "Nightly";
  drill.notify_failure = true;
  auto log = tasklog::Logger::WithoutFile();
  // Gives tables and cleanup checks their own names, since these reappear in the error texts
  // expected below.
  auto check = [](std::string kind, std::string status, std::string db = "", std::string msg = "") {
    store::DrillCheck c;
    c.kind = std::move(kind);
    c.name = c.kind == "tables" ? "Tables" : c.kind == "cleanup" ? "Cleanup" : "Check";
    c.status = std::move(status);
    c.database = std::move(db);
    c.message = std::move(msg);
    return c;
  };
  store::DrillRun dr;
  dr.status = "running";
  // Stores the drill run first, so that the outcome can be read back by its id at the end.
  ASSERT_TRUE(f.db->CreateDrillRun(dr));
  dr.databases = {{"shop", "shop__drill_1", 14, 1234567}, {"crm", "crm__drill_1", 0, 0}};
  // 65000 ms is the "1m05s" of the summary.
  dr.restore_ms = 65000;
  auto started = std::chrono::steady_clock::now();
  // Without an error of the run itself, only a failed check fails the drill; warnings and skipped
  // checks do not. Just the restore check is ok, yet all four count in the total, hence "1/4".
  f.r->finishDrill(dr, drill, run, *log, started, std::nullopt,
                   {check("restore", "ok"), check("rows", "warning"), check("rows", "skipped"),
                    check("cleanup", "warning", "", "could not drop x")});
  EXPECT_EQ(dr.status, "passed");
  // A cleanup warning fills the error text and turns the event partial even though the drill
  // passed.
  EXPECT_EQ(dr.error, "Cleanup: could not drop x");
  EXPECT_EQ(dr.summary,
            "2 database(s) \xc2\xb7 14 tables \xc2\xb7 1,234,567 rows \xc2\xb7 restored in 1m05s \xc2\xb7 "
            "1/4 checks "
            "passed");
  auto events = f.notes.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Restore drill passed, cleanup failed: Shop");
  EXPECT_EQ(events[0].status, "partial");

  // The same record is closed again, so status and error must be replaced and not added to. Failed
  // checks make up the error, one per line, while the cleanup warning stays out; the log puts them
  // on one line, parted by semicolons.
  f.r->finishDrill(dr, drill, run, *log, started, std::nullopt,
                   {check("tables", "failed", "shop", "missing: a"), check("sql", "failed", "shop", "no row"),
                    check("cleanup", "warning", "", "left")});
  EXPECT_EQ(dr.status, "failed");
  EXPECT_EQ(dr.error, "shop: Tables \xe2\x80\x94 missing: a\nCheck \xe2\x80\x94 no row");
  EXPECT_THAT(Joined(*log),
              HasSubstr("DRILL FAILED: shop: Tables \xe2\x80\x94 missing: a; Check \xe2\x80\x94 no row"));
  EXPECT_EQ(f.db->GetRun(run.id).has_value(), false);  // the run is not in this catalogue: nothing to mark

  // Cancellation takes precedence over the failed check: the status is not "failed", and the error
  // is the cancellation's own text.
  f.r->finishDrill(dr, drill, run, *log, started, base::ErrCanceled(), {check("restore", "failed")});
  EXPECT_EQ(dr.status, "canceled");
  EXPECT_EQ(dr.error, "Canceled");
  EXPECT_THAT(Joined(*log), HasSubstr("DRILL CANCELED"));
  EXPECT_EQ(f.notes.Events().size(), 2u);  // no event for a cancelled drill
  // Reads the record from the store, showing that the outcome and finish time were saved and not
  // merely set in memory.
  auto stored = f.db->GetDrillRun(dr.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "canceled");
  EXPECT_TRUE(stored->finished_at.has_value());
}

}  // namespace
}  // namespace brevane::runner
