// The run list's search answers what a LIKE substring search over the job's and the server's
// names, the uuid and the folder's name answers, alone and with every other filter of the list,
// newest first and paged (deep pages too), for long and short searches alike, and on a catalogue
// that had runs before its search index existed. After every kind of write: rollups_test.cc.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/migrate.h"
#include "internal/store/record_fixture_test.h"
#include "internal/store/run_search_check_test.h"

namespace brevane::store {
namespace {

using recfix::RecordTest;
using runsearch::Beside;
using runsearch::LikeIds;

constexpr int64_t kSearchBase = 1'767'225'600;  // 2026-01-01T00:00:00Z

class RunSearchTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    job_a_ = MakeJob("shop-nightly");
    job_b_ = MakeJob("émile-db");
    disk_ = AddStorage("disk");
    remote_ = AddStorage("remote", "s3");
    // Job name, server name, uuid and folder name as the runs keep them.
    const std::vector<std::array<std::string, 4>> rows = {
        {"shop-nightly", "db-eu-1", "0a1b2c3d-0000-4000-8000-00000000000", "full-20260101T000000Z"},
        {"Shop_Weekly", "db-eu-2", "0A1B2C3D-0000-4000-8000-00000000001", "incr-20260102T010000Z"},
        {"émile-db", "DB-US-1", "9f8e7d6c-1111-4000-8000-00000000002", "100% done"},
        {"ÉMILE", "o'brien", "9f8e7d6c-2222-4000-8000-00000000003", "a%b"},
        {"zoë", "s3 \"eu\"", "5e5e5e5e-3333-4000-8000-00000000004", "x_y"},
        {"ZOË", "路径/备份", "5e5e5e5e-4444-4000-8000-00000000005", "tab\there"},
        {"job-00042", "back\\slash", "77777777-5555-4000-8000-00000000006", "JOB-000420"},
        {"", "", "88888888-6666-4000-8000-00000000007", ""},
        {"roll-1", "roll-2", "99999999-7777-4000-8000-00000000008", "nightly-eu"},
        {"xay", "aXXb", "aaaaaaaa-8888-4000-8000-00000000009", "diff-20260103T020000Z"},
        {std::string("\xff\xfejob-x"), std::string("sh\xc3"), "bbbbbbbb-9999-4000-8000-0000000000a",
         std::string("job\0run", 7)},
        {"jo", "ab", "cccccccc-aaaa-4000-8000-0000000000b", "__"},
    };
    const RunStatus statuses[] = {RunStatus::kSuccess, RunStatus::kFailed, RunStatus::kPartial,
                                  RunStatus::kDeleted};
    for (int r = 0; r < 3; ++r) {
      for (size_t i = 0; i < rows.size(); ++i) {
        const int64_t n = static_cast<int64_t>(i) * 3 + r;
        // Every fifth run starts in the same second as the one before it.
        const int64_t started = kSearchBase + (n - (n % 5 == 4 ? 1 : 0)) * 3600;
        Run run = NewRun(rows[i][2] + std::to_string(r), (i + r) % 2 ? job_b_.id : job_a_.id, started,
                         statuses[(i + r) % 4]);
        run.job_name = rows[i][0];
        run.server_id = (i + r) % 2 ? job_b_.server_id : job_a_.server_id;
        run.server_name = rows[i][1];
        run.dir_name = rows[i][3] + (r ? std::to_string(r) : std::string());
        run.method = (i + r) % 3 ? "mysqldump" : "physical";
        run.type = (i + r) % 3 == 1 ? RunType::kIncremental : RunType::kFull;
        const int64_t id = Create(run);
        if (run.status == RunStatus::kSuccess || run.status == RunStatus::kPartial) {
          AddLoc(id, (i % 2) ? disk_ : remote_, LocationStatus::kOk, 10);
          if (i % 3 == 0) AddLoc(id, disk_, LocationStatus::kOk, 10);
        }
      }
    }
  }

  // Every filter of the list beside the search, and some mixed.
  std::vector<Beside> Besides() const {
    const int64_t a = job_a_.id, sa = job_a_.server_id, disk = disk_;
    return {
        {"no other filter", nullptr, ""},
        {"a status", [](RunFilter& f) { f.status = "success"; }, "status='success'"},
        {"the live runs", [](RunFilter& f) { f.only_live = true; }, "status<>'deleted'"},
        {"a job", [a](RunFilter& f) { f.job_id = a; }, fmt::format("job_id={}", a)},
        {"a server", [sa](RunFilter& f) { f.server_id = sa; }, fmt::format("server_id={}", sa)},
        {"a storage", [disk](RunFilter& f) { f.storage_id = disk; },
         fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id={})", disk)},
        {"a type", [](RunFilter& f) { f.type = "incremental"; }, "type='incremental'"},
        {"a method", [](RunFilter& f) { f.method = "physical"; }, "method='physical'"},
        {"a date range",
         [](RunFilter& f) {
           f.since = recfix::At(kSearchBase + 5 * 3600), f.until = recfix::At(kSearchBase + 29 * 3600);
         },
         fmt::format("started_at>={} AND started_at<{}", kSearchBase + 5 * 3600, kSearchBase + 29 * 3600)},
        {"a storage, a job and the live runs",
         [a, disk](RunFilter& f) { f.storage_id = disk, f.job_id = a, f.only_live = true; },
         fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id={}) AND job_id={} AND "
                     "status<>'deleted'",
                     disk, a)},
        {"a storage and a status", [disk](RunFilter& f) { f.storage_id = disk, f.status = "partial"; },
         fmt::format("id IN (SELECT run_id FROM run_locations WHERE storage_id={}) AND status='partial'",
                     disk)},
    };
  }

  // Pages of 50 at each offset (those below 0 left out) of the search with `set`, against the LIKE
  // with `where`: the total and the page's runs.
  void ExpectPagesOfLike(const std::string& search, const std::string& where,
                         const std::function<void(RunFilter&)>& set, const std::vector<int64_t>& offsets) {
    const std::vector<int64_t> want = LikeIds(*raw_, search, where);
    const int64_t total = static_cast<int64_t>(want.size());
    for (int64_t offset : offsets) {
      if (offset < 0) continue;
      SCOPED_TRACE(fmt::format("search [{}] with [{}] at {}", search, where, offset));
      RunFilter f;
      if (set) set(f);
      f.search = search;
      f.limit = 50;
      f.offset = offset;
      auto page = store_->ListRuns(f);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      EXPECT_EQ(page->total, total);
      std::vector<int64_t> want_page;
      for (int64_t i = offset; i < total && i < offset + 50; ++i)
        want_page.push_back(want[static_cast<size_t>(i)]);
      EXPECT_EQ(runsearch::IdsOf(page->items), want_page);
    }
  }

  Job job_a_, job_b_;
  int64_t disk_ = 0, remote_ = 0;
};

TEST_F(RunSearchTest, AnswersAsALikeSearchDoesWithEveryOtherFilter) {
  // The fixture's runs make most searches find something, several of them many runs.
  EXPECT_EQ(LikeIds(*raw_, "job", "").size(), 6u);
  EXPECT_EQ(LikeIds(*raw_, "SHOP_w", "").size(), 3u);
  EXPECT_EQ(LikeIds(*raw_, "émile", "").size(), 3u);
  EXPECT_EQ(LikeIds(*raw_, "-4000-", "").size(), 36u);
  runsearch::ExpectAnswersOfLike(*store_, *raw_, "the first runs", Besides());
}

// A search of three characters or more is decided among the runs that the index and the kept
// pairs of names hold: with both emptied behind the store's back a long search finds nothing,
// whether alone or beside another filter and whether it names a job or a uuid, and a short one
// still scans.
TEST_F(RunSearchTest, ALongSearchAsksTheIndex) {
  Sql("INSERT INTO run_search(run_search) VALUES('delete-all')");
  Sql("DELETE FROM run_names");
  RunFilter f;
  for (const char* search : {"shop", "-4000-"}) {
    for (const char* status : {"", "success"}) {
      SCOPED_TRACE(std::string(search) + " with the status [" + status + "]");
      f.search = search;
      f.status = status;
      auto long_search = store_->ListRuns(f);
      ASSERT_TRUE(long_search.has_value()) << long_search.error().Message();
      EXPECT_EQ(long_search->total, 0);
      EXPECT_TRUE(long_search->items.empty());
    }
  }
  f.status.clear();
  f.search = "jo";
  auto short_search = store_->ListRuns(f);
  ASSERT_TRUE(short_search.has_value());
  EXPECT_EQ(short_search->total, static_cast<int64_t>(LikeIds(*raw_, "jo", "").size()));
  EXPECT_GT(short_search->total, 0);
  // Rebuilt from the rows, it answers again.
  Sql("INSERT INTO run_search(run_search) VALUES('rebuild')");
  Sql("INSERT INTO run_names SELECT IFNULL(job_id,0), job_name, server_name, COUNT(*) FROM runs GROUP BY "
      "1,2,3");
  runsearch::ExpectAnswersOfLike(*store_, *raw_, "the index rebuilt", {{"no other filter", nullptr, ""}});
}

// Among thousands of runs the index is asked for the search's rarest trigrams, common and rare ones
// mixed, and deep pages continue from the kept marks; the pages and counts stay those of the LIKE.
TEST_F(RunSearchTest, AnswersAsALikeSearchDoesOnDeepPagesAmongManyRuns) {
  Sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
      "INSERT INTO runs(uuid,job_id,job_name,server_id,server_name,method,type,status,started_at,dir_name) "
      "SELECT printf('%08x-%04x-4000-8000-%012x', i % 37, i, i), {0}, printf('job-%05d', 1 + i % 120), {1}, "
      "printf('db-%04d', i % 9), 'mysqldump', CASE WHEN i%5=0 THEN 'incremental' ELSE 'full' END, "
      "CASE WHEN i%7=0 THEN 'failed' ELSE 'success' END, {2} + (i / 2) * 60, "
      "printf('full-%s', strftime('%Y%m%dT%H%M%SZ', {2} + i * 60, 'unixepoch')) FROM n",
      job_a_.id, job_a_.server_id, kSearchBase - 86400 * 10));
  struct Deep {
    std::string search;
    std::string where;
    std::function<void(RunFilter&)> set;
  };
  const std::vector<Deep> deep = {
      {"job-00", "", nullptr},
      {"JOB-0004", "", nullptr},
      {"job-001", "status='success'", [](RunFilter& f) { f.status = "success"; }},
      {"db-000", "type='full'", [](RunFilter& f) { f.type = "full"; }},
      {"-4000-8000-", "status<>'deleted'", [](RunFilter& f) { f.only_live = true; }},
      {"full-2025", "", nullptr},
      {"%job-0011%", "", nullptr},
      {"b-00042", "", nullptr},
  };
  for (const auto& d : deep) {
    const int64_t total = static_cast<int64_t>(LikeIds(*raw_, d.search, d.where).size());
    ExpectPagesOfLike(d.search, d.where, d.set,
                      {0, 7, 999, 1000, 1501, 2999, total - 1, total, total + 10, INT64_MAX});
  }
  EXPECT_GT(LikeIds(*raw_, "job-00", "").size(), 2000u);
  EXPECT_GT(LikeIds(*raw_, "b-00042", "").size(), 20u);
  runsearch::ExpectAnswersOfLike(*store_, *raw_, "many runs", {{"no other filter", nullptr, ""}});
}

// A search alone finds the runs of the names that hold it through each job's runs, and the runs
// that hold it only in their uuid or folder through the index: the same pair of names under two
// jobs and under none, runs that hold it in their names and their uuid (counted once) and in the
// uuid or the folder alone; and a name that more runs hold than a page's walk may read, on its
// first page and deep ones, and so a folder's text that more runs hold than are kept for a page.
TEST_F(RunSearchTest, ASearchAloneAnswersAsALikeSearchDoesWhateverColumnsHoldIt) {
  Sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30000) "
      "INSERT INTO runs(uuid,job_id,job_name,server_id,server_name,method,type,status,started_at,dir_name) "
      "SELECT printf('%08x-%04x-4000-8000-%012x', i, i % 65536, CASE WHEN i%11=0 THEN 1234567 ELSE i END), "
      "CASE i % 4 WHEN 0 THEN {0} WHEN 1 THEN {1} WHEN 2 THEN NULL ELSE {0} END, "
      "CASE WHEN i % 4 = 3 THEN printf('other-%d', i % 3) ELSE 'big-nightly' END, {2}, "
      "CASE WHEN i % 13 = 0 THEN 'db-1234567' ELSE 'db-x' END, 'mysqldump', 'full', "
      "CASE WHEN i%7=0 THEN 'failed' ELSE 'success' END, {3} + (i / 3) * 60, "
      "CASE WHEN i % 17 = 0 THEN 'big-nightly-copy' ELSE printf('full-%d', i) END FROM n",
      job_a_.id, job_b_.id, job_a_.server_id, kSearchBase - 86400 * 30));
  for (const char* search :
       {"big-nightly", "BIG-NIGHT", "1234567", "nightly-copy", "other-1", "ther-%", "full-"}) {
    const int64_t total = static_cast<int64_t>(LikeIds(*raw_, search, "").size());
    EXPECT_GT(total, 0) << search;
    ExpectPagesOfLike(search, "", nullptr,
                      {0, 49, 50, 999, 1000, 4321, 19'990, 20'020, total - 1, total, INT64_MAX});
  }
  EXPECT_GT(LikeIds(*raw_, "big-nightly", "").size(), 20'050u);
  // Held in the folder alone by more runs than a page's walk keeps ("nightly-copy" by fewer).
  EXPECT_GT(LikeIds(*raw_, "full-", "").size(), 20'050u);
  // The total kept for the common text's pages is not that of the content before a new run and
  // a removed one.
  Run newest =
      NewRun("dddddddd-0000-4000-8000-000000000000", job_a_.id, kSearchBase + 86400, RunStatus::kSuccess);
  newest.dir_name = "full-newest";
  const int64_t added = Create(newest);
  ASSERT_TRUE(store_->DeleteRunRow(added - 1).has_value());
  ExpectPagesOfLike("full-", "", nullptr, {0, 20'020});
  ASSERT_EQ(LikeIds(*raw_, "full-", "").front(), added);
}

// What is kept of a text that most runs hold (its count and its deep pages' places), and of one
// that few hold (every match), is brought forward by every kind of write between two reads, by this
// connection or straight in SQL: a newer run, an older one, one removed, a folder that stops and starts
// holding the text, a start that moves a run across the page, a renamed job; and read afresh when the log of
// changes no longer reaches back to it.
TEST_F(RunSearchTest, ACommonTextKeepsItsAnswerAcrossEveryWrite) {
  Sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<25000) "
      "INSERT INTO runs(uuid,job_id,job_name,server_id,server_name,method,type,status,started_at,dir_name) "
      "SELECT printf('%08x-%04x-4000-8000-%012x', i, i % 65536, i), {0}, 'nightly', {1}, 'db-x', "
      "'mysqldump', "
      "'full', 'success', {2} + (i / 3) * 60, printf('full-%d', i) FROM n",
      job_a_.id, job_a_.server_id, kSearchBase - 86400 * 30));
  const std::vector<int64_t> offsets = {0, 999, 1000, 4321, 12'345, 20'020, 24'990, 25'100, INT64_MAX};
  const auto id_at = [&](size_t i) { return LikeIds(*raw_, "full-", "")[i]; };
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"a newer run",
       [&] {
         Run r = NewRun("eeeeeeee-0000-4000-8000-000000000001", job_a_.id, kSearchBase + 86400,
                        RunStatus::kSuccess);
         r.job_name = "nightly";
         r.server_name = "db-x";
         r.dir_name = "full-24-newest";
         Create(r);
       }},
      {"an older run in the middle, another without the text",
       [&] {
         Sql(fmt::format(
             "INSERT INTO runs(uuid,job_id,job_name,server_name,method,type,status,started_at,dir_name) "
             "VALUES('x1',{0},'nightly','db-x','mysqldump','full','success',{1},'full-1-mid'),"
             "('x2',{0},'nightly','db-x','mysqldump','full','success',{1},'other')",
             job_a_.id, kSearchBase - 86400 * 20));
       }},
      {"a run removed", [&] { ASSERT_TRUE(store_->DeleteRunRow(id_at(15'000)).has_value()); }},
      {"a folder that stops holding the text",
       [&] {
         Sql(fmt::format("UPDATE runs SET dir_name='gone' WHERE id={}", id_at(3000)));
         Sql("UPDATE runs SET dir_name='gone-24' WHERE dir_name IN ('full-1-mid', 'full-241')");
       }},
      {"a folder that holds it again",
       [&] {
         Sql("UPDATE runs SET dir_name='full-back' WHERE dir_name='gone'");
         Sql("UPDATE runs SET dir_name='full-1-back-full-24' WHERE dir_name='gone-24'");
       }},
      {"a start moved across the pages",
       [&] {
         Sql(fmt::format("UPDATE runs SET started_at={} WHERE id={}", kSearchBase + 2 * 86400,
                         id_at(22'000)));
         Sql(fmt::format("UPDATE runs SET started_at={} WHERE dir_name IN ('full-1000', 'full-24000')",
                         kSearchBase - 86400 * 40));
       }},
      {"a job renamed to hold the text",
       [&] {
         Sql(fmt::format("UPDATE runs SET job_name='full-job', dir_name='x' WHERE id={}", id_at(100)));
       }},
      {"several at once",
       [&] {
         Sql(fmt::format("UPDATE runs SET dir_name='none' WHERE id IN ({},{},{})", id_at(10), id_at(5000),
                         id_at(24'000)));
         Sql(fmt::format("DELETE FROM runs WHERE id={}", id_at(1)));
         Sql("DELETE FROM runs WHERE dir_name IN ('full-1001', 'full-2400')");
       }},
      {"changes the log no longer holds",
       [&] {
         Sql(fmt::format("UPDATE runs SET dir_name='none' WHERE id={}", id_at(2)));
         Sql("DELETE FROM run_search_log WHERE seq < (SELECT MAX(seq) FROM run_search_log)");
       }},
  };
  // Text that few runs hold keeps every match instead: thousands of them, and about a hundred.
  const std::vector<std::string> searches = {"full-", "full-1", "full-24"};
  ASSERT_LT(LikeIds(*raw_, "full-1", "").size(), 20'000u);
  ASSERT_GT(LikeIds(*raw_, "full-1", "").size(), 5'000u);
  for (const auto& q : searches) ExpectPagesOfLike(q, "", nullptr, offsets);
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE("after " + name);
    write();
    for (const auto& q : searches) ExpectPagesOfLike(q, "", nullptr, offsets);
  }
}

TEST(RunSearchMigration, AnOlderCatalogueGetsTheIndexOfItsRuns) {
  testutil::TempDir dir;
  const std::string path = (dir / "brevane.db").string();
  {
    auto c = Conn::Open(path);
    ASSERT_TRUE(c.has_value());
    // Version 19 is the last without the run search's index.
    ASSERT_TRUE(Migrate(**c, 19).has_value());
    ASSERT_TRUE(
        (*c)->Exec("INSERT INTO runs(uuid,job_name,server_name,method,status,started_at,dir_name) VALUES"
                   "('u-1','shop-nightly','db-1','physical','success',100,'full-1'),"
                   "('u-2','crm','Shop-East','physical','failed',200,'full-2'),"
                   "('u-3','crm','db-2','physical','success',300,'workshop-3'),"
                   "('u-4','crm','db-2','physical','success',400,'full-4')"));
  }
  auto s = Store::Open(path, recfix::KeyBox(3));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  RunFilter f;
  f.search = "SHOP";
  auto page = (*s)->ListRuns(f);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->total, 3);
  EXPECT_EQ(runsearch::IdsOf(page->items), (std::vector<int64_t>{3, 2, 1}));
  // The index itself holds the old runs' uuids and folders (the third run's folder holds "shop").
  auto raw = Conn::Open(path);
  ASSERT_TRUE(raw.has_value());
  auto st = (*raw)->Prepare(
      "SELECT rowid FROM run_search WHERE run_search MATCH '\"sho\" AND \"hop\"' ORDER BY rowid");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::vector<int64_t> indexed;
  while (st->Step().value_or(false)) indexed.push_back(st->Int(0));
  EXPECT_EQ(indexed, (std::vector<int64_t>{3}));
  auto full = (*raw)->Prepare("SELECT rowid FROM run_search WHERE run_search MATCH '\"u-2\"'");
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  ASSERT_TRUE(full->Step().value_or(false));
  EXPECT_EQ(full->Int(0), 2);
  // The pairs of names are counted from the old runs (none of them has a job).
  auto names = (*raw)->Prepare(
      "SELECT job || '|' || job_name || '|' || server_name || '|' || runs FROM run_names "
      "ORDER BY job_name, server_name");
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  std::vector<std::string> counted;
  while (names->Step().value_or(false)) counted.push_back(names->Text(0));
  EXPECT_EQ(counted,
            (std::vector<std::string>{"0|crm|Shop-East|1", "0|crm|db-2|2", "0|shop-nightly|db-1|1"}));
}

}  // namespace
}  // namespace brevane::store
