// The run list's filters (status, job, server, storage, type, date range and their mixes) and its
// deep pages give the runs and totals that one plain ordered query over every run gives, whether
// the count and the page's start come from the rollups, from the kept marks or from a scan.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

// This start is 400 seconds past a multiple of 900, so offsets that look round do not fall on
// quarter-hour edges. An edge in the cases below has to be computed from the absolute time, not
// from the offset.
constexpr int64_t kListBase = 1'750'000'000;  // the first run's start

// One row states the same condition twice: set applies it to a fresh RunFilter for the store, and
// where gives it as SQL for the reference query. Change both together, or the test compares two
// different filters. An empty where means no WHERE clause, and the text "0" marks a case that must
// match nothing.
struct ListCase {
  const char* name;
  std::function<void(RunFilter&)> set;
  std::string where;  // the same filter written by hand, for the reference query
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by its name.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// The search's LIKE over the four searched columns, for the reference query.
std::string SearchLike(const char* q) {
  // q goes into the pattern unescaped, so a % in it stays a wildcard: "un-2%9" matches "run-2149".
  // LIKE ignores the case of ASCII letters, which is why the filter "DIR-1" is paired with "dir-1"
  // here. A single quote in q would end the SQL literal.
  return fmt::format(
      "(job_name LIKE '%{0}%' OR server_name LIKE '%{0}%' OR uuid LIKE '%{0}%' OR dir_name LIKE '%{0}%')", q);
}

// Quarter-hour edges and seconds inside them, for the date ranges.
TimePoint ListAt(int64_t offset) { return recfix::At(kListBase + offset); }

// The ids used here are those that SetUp creates: servers and storages 1 to 3, jobs 1 to 4. Names
// must stay distinct even after punctuation and spaces become underscores, because they turn into
// test names.
const ListCase kListCases[] = {
    {"no filter", [](RunFilter&) {}, ""},
    {"status", [](RunFilter& f) { f.status = "failed"; }, "status='failed'"},
    {"live", [](RunFilter& f) { f.only_live = true; }, "status<>'deleted'"},
    {"method", [](RunFilter& f) { f.method = "physical"; }, "method='physical'"},
    {"type", [](RunFilter& f) { f.type = "full"; }, "type='full'"},
    {"type and status", [](RunFilter& f) { f.type = "incremental", f.status = "success"; },
     "type='incremental' AND status='success'"},
    {"job", [](RunFilter& f) { f.job_id = 2; }, "job_id=2"},
    {"server", [](RunFilter& f) { f.server_id = 3; }, "server_id=3"},
    {"storage", [](RunFilter& f) { f.storage_id = 2; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=2)"},
    {"storage and server", [](RunFilter& f) { f.storage_id = 2, f.server_id = 1; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=2) AND server_id=1"},
    {"storage, job and live", [](RunFilter& f) { f.storage_id = 3, f.job_id = 4, f.only_live = true; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=3) AND job_id=4 AND status<>'deleted'"},
    {"storage and status", [](RunFilter& f) { f.storage_id = 3, f.status = "success"; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=3) AND status='success'"},
    {"storage and a rare status", [](RunFilter& f) { f.storage_id = 2, f.status = "canceled"; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=2) AND status='canceled'"},
    {"storage and type", [](RunFilter& f) { f.storage_id = 1, f.type = "full"; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=1) AND type='full'"},
    {"storage and method", [](RunFilter& f) { f.storage_id = 2, f.method = "mysqldump"; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=2) AND method='mysqldump'"},
    {"storage and live", [](RunFilter& f) { f.storage_id = 3, f.only_live = true; },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=3) AND status<>'deleted'"},
    {"storage, status, type and method",
     [](RunFilter& f) {
       f.storage_id = 1, f.status = "success", f.type = "incremental", f.method = "physical";
     },
     "id IN (SELECT run_id FROM run_locations WHERE storage_id=1) AND status='success' AND "
     "type='incremental' AND method='physical'"},
    {"storage, status and a date range at odd seconds",
     [](RunFilter& f) {
       // Both ends fall inside a quarter hour: with the base's 400 seconds added, since is 117
       // seconds past an edge and until is 629 past one. Whole quarter hours alone therefore
       // cannot give the right count.
       f.storage_id = 2, f.status = "failed", f.since = ListAt(150'017), f.until = ListAt(2'900'029);
     },
     fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id=2) AND status='failed' AND "
                 "started_at>={} AND started_at<{}",
                 kListBase + 150'017, kListBase + 2'900'029)},
    {"storage, live and type in a range inside one quarter hour",
     [](RunFilter& f) {
       f.storage_id = 1, f.only_live = true, f.type = "incremental", f.since = ListAt(1'000'001),
       f.until = ListAt(1'000'880);
     },
     fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id=1) AND status<>'deleted' AND "
                 "type='incremental' AND started_at>={} AND started_at<{}",
                 kListBase + 1'000'001, kListBase + 1'000'880)},
    {"storage and a date range at odd seconds",
     [](RunFilter& f) { f.storage_id = 1, f.since = ListAt(200'011), f.until = ListAt(3'100'003); },
     fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id=1) AND started_at>={} AND "
                 "started_at<{}",
                 kListBase + 200'011, kListBase + 3'100'003)},
    {"storage in a range inside one quarter hour",
     [](RunFilter& f) { f.storage_id = 1, f.since = ListAt(1'000'501), f.until = ListAt(1'001'200); },
     fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id=1) AND started_at>={} AND "
                 "started_at<{}",
                 kListBase + 1'000'501, kListBase + 1'001'200)},
    {"since at an odd second", [](RunFilter& f) { f.since = ListAt(100'007); },
     fmt::format("started_at>={}", kListBase + 100'007)},
    {"until at an odd second", [](RunFilter& f) { f.until = ListAt(2'000'013); },
     fmt::format("started_at<{}", kListBase + 2'000'013)},
    {"a date range on quarter hours",
     [](RunFilter& f) {
       // Subtracting the remainder rounds down to a multiple of 900. This value is already one, so
       // it stays as it is.
       f.since = recfix::At(1'750'500'000 - 1'750'500'000 % 900);
       // Here the remainder is 600, so the end becomes 1,751,999,400. As the end is exclusive, a
       // run starting at that very second is left out.
       f.until = recfix::At(1'752'000'000 - 1'752'000'000 % 900);
     },
     fmt::format("started_at>={} AND started_at<{}", 1'750'500'000 - 1'750'500'000 % 900,
                 1'752'000'000 - 1'752'000'000 % 900)},
    {"a date range, live, of a type",
     [](RunFilter& f) {
       f.since = ListAt(333'333), f.until = ListAt(1'999'999), f.only_live = true, f.type = "incremental";
     },
     fmt::format("started_at>={} AND started_at<{} AND status<>'deleted' AND type='incremental'",
                 kListBase + 333'333, kListBase + 1'999'999)},
    {"a range inside one quarter hour",
     [](RunFilter& f) { f.since = ListAt(1'000'001), f.until = ListAt(1'000'500); },
     fmt::format("started_at>={} AND started_at<{}", kListBase + 1'000'001, kListBase + 1'000'500)},
    {"an empty range", [](RunFilter& f) { f.since = ListAt(50'000), f.until = ListAt(40'000); }, "0"},
    {"status, server and range",
     [](RunFilter& f) { f.status = "success", f.server_id = 1, f.since = ListAt(500'000); },
     fmt::format("status='success' AND server_id=1 AND started_at>={}", kListBase + 500'000)},
    {"search", [](RunFilter& f) { f.search = "job-3"; },
     "(job_name LIKE '%job-3%' OR server_name LIKE '%job-3%' OR uuid LIKE '%job-3%' OR dir_name LIKE "
     "'%job-3%')"},
    {"search of many runs", [](RunFilter& f) { f.search = "DIR-1"; }, SearchLike("dir-1")},
    {"search with wildcards", [](RunFilter& f) { f.search = "un-2%9"; }, SearchLike("un-2%9")},
    {"short search", [](RunFilter& f) { f.search = "-3"; }, SearchLike("-3")},
    {"search and status", [](RunFilter& f) { f.search = "run-1", f.status = "success"; },
     SearchLike("run-1") + " AND status='success'"},
    {"search, job and live", [](RunFilter& f) { f.search = "dir-2", f.job_id = 2, f.only_live = true; },
     SearchLike("dir-2") + " AND job_id=2 AND status<>'deleted'"},
    {"search and server", [](RunFilter& f) { f.search = "job-", f.server_id = 1; },
     SearchLike("job-") + " AND server_id=1"},
    {"search and storage", [](RunFilter& f) { f.search = "run-", f.storage_id = 2; },
     SearchLike("run-") + " AND id IN (SELECT run_id FROM run_locations WHERE storage_id=2)"},
    {"search, storage and status",
     [](RunFilter& f) { f.search = "dir-", f.storage_id = 3, f.status = "failed"; },
     SearchLike("dir-") + " AND id IN (SELECT run_id FROM run_locations WHERE storage_id=3) AND "
                          "status='failed'"},
    {"search, type and method",
     [](RunFilter& f) { f.search = "run-3", f.type = "full", f.method = "physical"; },
     SearchLike("run-3") + " AND type='full' AND method='physical'"},
    {"search and a date range",
     [](RunFilter& f) { f.search = "job-4", f.since = ListAt(150'017), f.until = ListAt(2'900'029); },
     SearchLike("job-4") +
         fmt::format(" AND started_at>={} AND started_at<{}", kListBase + 150'017, kListBase + 2'900'029)},
};

// SetUp runs anew for each case. Rows are written and the reference is read through raw_, while
// the list under test is read through store_.
class RunListFilters : public recfix::RecordTest, public ::testing::WithParamInterface<ListCase> {
 protected:
  // This override replaces the base SetUp, so the base one is called first, before its helpers and
  // raw_ are used.
  void SetUp() override {
    RecordTest::SetUp();
    for (int s = 1; s <= 3; ++s) AddServer(fmt::format("srv{}", s));
    for (int s = 1; s <= 3; ++s) AddStorage(fmt::format("st{}", s));
    // Jobs 1 to 4 go to servers 1, 2, 3 and 1, so server 1 has two jobs. The runs below work out
    // their server with the same formula, which keeps a run's server in step with its job's.
    for (int j = 1; j <= 4; ++j)
      Sql(fmt::format(
          "INSERT INTO jobs(uuid,name,server_id,method,created_at,updated_at) VALUES('u{0}','job-{0}',{1},"
          "'physical',1,1)",
          j, (j - 1) % 3 + 1));
    // 4,000 runs over about 25 days, so that deep pages lie past the
    // kept marks' stride and quarter hours hold uneven numbers of runs.
    std::mt19937 rng(21);
    // Success is listed three times to make it about three runs in seven; each other status gets
    // about one in seven, enough for the rarer filters to match something.
    const char* statuses[] = {"success", "success", "success", "failed", "partial", "deleted", "canceled"};
    auto run = raw_->Prepare(
        "INSERT INTO runs(uuid,job_id,job_name,server_id,method,type,status,started_at,size_bytes,dir_name) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)");
    auto loc = raw_->Prepare(
        "INSERT INTO run_locations(run_id,storage_id,path,status,size_bytes,created_at,updated_at) "
        "VALUES(?,?,'p',?,10,1,1)");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs on half-filled
    // tables.
    ASSERT_TRUE(run && loc);
    // One transaction holds all the inserts; otherwise each of the thousands of rows would be
    // committed by itself.
    Sql("BEGIN");
    int64_t t = kListBase;
    for (int i = 0; i < 4000; ++i) {
      // A step is 0 to 1,099 seconds, so neighbouring runs may share a second and the whole spans
      // roughly 2.2 million seconds. Starts do not fall as ids rise in this loop.
      t += static_cast<int64_t>(rng() % 1100);
      const int64_t job = static_cast<int64_t>(rng() % 4) + 1;
      // Drawn one by one: the order in which a call's arguments are worked out differs between
      // compilers, and the cases' ranges are chosen on these runs.
      const char* status = statuses[rng() % 7];
      // A nonzero remainder picks the first choice, so about one run in six is full.
      const char* type = rng() % 6 ? "incremental" : "full";
      const char* method = rng() % 5 ? "physical" : "mysqldump";
      ASSERT_TRUE(run->Args(fmt::format("run-{}", i), job, fmt::format("job-{}", job), (job - 1) % 3 + 1,
                            method, type, status, t, int64_t{100}, fmt::format("dir-{}", i))
                      .Run());
      // The statement is reused, so it has to be reset before the next run's values are bound.
      ASSERT_TRUE(run->Reset());
      // Read before the location inserts, since each of them changes the last insert id.
      const int64_t id = raw_->LastInsertId();
      for (int64_t st = 1; st <= 3; ++st) {
        // Each storage is skipped about one time in three, so a run has zero to three locations.
        // Runs without one must be missing from every storage filter.
        if (rng() % 3 == 0) continue;
        // Failed locations count as well: the reference queries for storage look at storage_id
        // alone, not at the location's status.
        ASSERT_TRUE(loc->Args(id, st, rng() % 4 ? "ok" : "failed").Run());
        ASSERT_TRUE(loc->Reset());
      }
    }
    // Ties: several runs in one second, inside the short range of one case.
    for (int i = 0; i < 5; ++i) {
      // These rows have the highest ids but an early start, so a list ordered by id alone would
      // misplace them. Among themselves they must come out by falling id. They get no locations,
      // so storage filters leave them out.
      ASSERT_TRUE(run->Args(fmt::format("tie-{}", i), int64_t{1}, "job-1", int64_t{1}, "physical", "full",
                            "success", kListBase + 1'000'300, int64_t{100}, fmt::format("tie-{}", i))
                      .Run());
      ASSERT_TRUE(run->Reset());
    }
    // Other connections see none of the rows before this commit.
    Sql("COMMIT");
  }

  // Gives the reference page straight from the runs table, with SQL's own OFFSET stepping over the
  // earlier rows. The id breaks ties between equal starts, so the order is fully determined.
  std::vector<int64_t> Expected(const std::string& where, int64_t limit, int64_t offset) {
    auto st = raw_->Prepare(
        fmt::format("SELECT id FROM runs{} ORDER BY started_at DESC, id DESC LIMIT {} OFFSET {}",
                    where.empty() ? "" : " WHERE " + where, limit, offset));
    // An ASSERT cannot be used in a function that returns a value. If preparing fails, this
    // records the failure and an empty list is returned.
    EXPECT_TRUE(st.has_value());
    std::vector<int64_t> ids;
    while (st && st->Step().value_or(false)) ids.push_back(st->Int(0));
    return ids;
  }
};

TEST_P(RunListFilters, PagesAndTotalsAgreeWithOnePlainQuery) {
  const ListCase& c = GetParam();
  const std::string& where = c.where;
  // Counted once for both passes, which holds because the loop below writes to settings and not to
  // runs.
  const int64_t total = Count("SELECT COUNT(*) FROM runs" + (where.empty() ? "" : " WHERE " + where));
  // Without this check, a case whose filter matches nothing would pass by comparing empty pages.
  if (where != "0") {
    EXPECT_GT(total, 0) << "the case matches no run";
  }
  // 999, 1000 and 1001 surround the stride of the kept marks. The last three give a page with just
  // the final run, an empty page right at the end, and one beyond it. For a small total, many of
  // the fixed offsets also lie past the end.
  std::vector<int64_t> offsets = {0,    7,    999,  1000,      1001,  1500,
                                  2222, 3049, 3950, total - 1, total, total + 10};
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass reads with nothing kept; the second again, where marks and totals are kept.
    for (int64_t offset : offsets) {
      // With a total of 0, total - 1 is -1, which is no valid offset.
      if (offset < 0) continue;
      RunFilter f;
      c.set(f);
      f.limit = 50;
      f.offset = offset;
      // The write changes the database before each read of the first pass, so totals and marks
      // tied to the previous content no longer apply. What is kept for a search outlives such a
      // change and is brought forward instead.
      if (pass == 0)
        Sql("INSERT OR REPLACE INTO settings(key,value) VALUES('list_tick','" + std::to_string(offset) +
            "')");
      auto page = store_->ListRuns(f);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      // The total must be the full count on every page, including the empty ones past the end.
      EXPECT_EQ(page->total, total) << "offset " << offset << " pass " << pass;
      // Comparing the id lists in sequence checks the order as well as which runs are on the page.
      EXPECT_EQ(Ids(page->items), Expected(where, 50, offset)) << "offset " << offset << " pass " << pass;
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in a test name, so "storage, job and
// live" becomes "storage__job_and_live".
INSTANTIATE_TEST_SUITE_P(Filters, RunListFilters, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace brevane::store
