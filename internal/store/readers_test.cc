// The read-only connections beside the writer: what a lease sees, its epoch, closing while reads
// are under way, and the run list that pages through them (counts and deep pages kept per epoch).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::At;

class ReadPoolTest : public recfix::RecordTest {
 protected:
  int64_t Scalar(Conn& c, const std::string& sql) {
    auto st = c.Prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    if (!st) return -1;
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return row && *row ? st->Int(0) : -1;
  }
  int64_t Settings(Conn& c) { return Scalar(c, "SELECT COUNT(*) FROM settings WHERE key LIKE 'pool-%'"); }
};

TEST_F(ReadPoolTest, ALeaseSeesWhatWasCommittedBeforeItAndNothingAfter) {
  ReadPool pool(path_, 2, *raw_);
  Sql("INSERT INTO settings(key,value) VALUES('pool-1','x')");
  {
    auto early = pool.Acquire();
    ASSERT_TRUE(early.has_value()) << early.error().Message();
    EXPECT_EQ(Settings(early->conn()), 1);
    // A transaction of two rows commits while the first lease is open: that lease keeps its
    // snapshot, a second one sees both rows.
    ASSERT_TRUE(raw_->Transaction([&]() -> base::Status {
      BRV_TRY(raw_->Exec("INSERT INTO settings(key,value) VALUES('pool-2','x')"));
      return raw_->Exec("INSERT INTO settings(key,value) VALUES('pool-3','x')");
    }));
    EXPECT_EQ(Settings(early->conn()), 1);
    auto late = pool.Acquire();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(Settings(late->conn()), 3);
    EXPECT_EQ(pool.Readers(), 2);
  }
  // Readers refuse writes whatever the statement.
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(lease->conn().Exec("INSERT INTO settings(key,value) VALUES('pool-4','x')"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key='pool-4'"), 0);
}

TEST_F(ReadPoolTest, EpochHoldsWhileNothingChangesAndMovesAfterACommit) {
  ReadPool pool(path_, 1, *raw_);
  auto epoch = [&] {
    auto l = pool.Acquire();
    EXPECT_TRUE(l.has_value());
    return l ? l->epoch() : uint64_t{0};
  };
  (void)epoch();  // a reader's first lease cannot tell what changed before it existed
  const uint64_t e1 = epoch();
  ASSERT_NE(e1, 0u);
  EXPECT_EQ(epoch(), e1);
  Sql("INSERT INTO settings(key,value) VALUES('pool-e','1')");
  const uint64_t seen = epoch();
  EXPECT_NE(seen, e1);
  const uint64_t e2 = epoch();
  EXPECT_NE(e2, 0u);
  EXPECT_NE(e2, e1);
  EXPECT_EQ(epoch(), e2);
  // A write through the store's own writer counts the same way.
  ASSERT_TRUE(store_->SetKV("pool-f", "2"));
  const uint64_t after_store = epoch();
  EXPECT_NE(after_store, e2);
  EXPECT_NE(epoch(), e2);
}

// One commit moves the epoch once for the whole pool: once a lease has counted it, the leases of
// every other reader carry that same epoch, so what one reader kept for it serves them all.
TEST_F(ReadPoolTest, OneCommitMovesTheEpochOnceForEveryReader) {
  constexpr int kReaders = 4;
  ReadPool pool(path_, kReaders, *raw_);
  // The epochs of kReaders leases held at once: one of each reader.
  auto all_at_once = [&] {
    std::vector<ReadLease> held;
    std::vector<uint64_t> epochs;
    for (int i = 0; i < kReaders; ++i) {
      auto l = pool.Acquire();
      EXPECT_TRUE(l.has_value());
      if (!l) break;
      epochs.push_back(l->epoch());
      held.push_back(std::move(*l));
    }
    return epochs;
  };
  auto one = [&] {
    auto l = pool.Acquire();
    EXPECT_TRUE(l.has_value());
    return l ? l->epoch() : uint64_t{0};
  };
  (void)all_at_once();  // opens every reader
  ASSERT_EQ(pool.Readers(), kReaders);
  const uint64_t e1 = one();
  ASSERT_NE(e1, 0u);
  EXPECT_EQ(all_at_once(), std::vector<uint64_t>(kReaders, e1));
  for (const char* by : {"writer", "another connection"}) {
    SCOPED_TRACE(by);
    const uint64_t before = one();
    if (std::string_view(by) == "writer") {
      ASSERT_TRUE(store_->SetKV("pool-once", "1"));
    } else {
      Sql("INSERT INTO settings(key,value) VALUES('pool-once-2','1')");
    }
    (void)one();  // the lease that counts the commit
    const uint64_t after = one();
    ASSERT_NE(after, 0u);
    EXPECT_GT(after, before);
    EXPECT_EQ(all_at_once(), std::vector<uint64_t>(kReaders, after));
    EXPECT_EQ(one(), after);
  }
}

// A commit by another program on the same file is counted like one of this process, and what the
// store keeps for an epoch (here the run list's total and its rendered page) is read afresh.
TEST_F(ReadPoolTest, ACommitByAnotherProcessMovesTheEpoch) {
  const auto job = MakeJob("other-process");
  RunFilter f;
  auto page = [&] {
    auto text = store_->ListRunsText(
        f, [](const RunPage& p) { return std::to_string(p.total) + ":" + std::to_string(p.items.size()); },
        "count");
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
  };
  EXPECT_EQ(page(), "0:0");
  EXPECT_EQ(page(), "0:0");  // the second answer is the kept one
  const uint64_t before = store_->ContentEpoch();
  ASSERT_NE(before, 0u);
  const std::string sql =
      ".timeout 15000\nINSERT INTO runs(uuid,job_id,job_name,method,status,started_at,dir_name) "
      "VALUES('from-another-process'," +
      std::to_string(job.id) + ",'other-process','mysqldump','success',1700000000,'d');\n";
  const std::string script = (dir_ / "write.sql").string();
  testutil::WriteFile(script, sql);
  ASSERT_EQ(std::system(("/usr/bin/sqlite3 '" + path_ + "' < '" + script + "'").c_str()), 0);
  EXPECT_EQ(page(), "1:1");
  EXPECT_EQ(page(), "1:1");
  const uint64_t after = store_->ContentEpoch();
  EXPECT_NE(after, 0u);
  EXPECT_GT(after, before);
  EXPECT_EQ(store_->ContentEpoch(), after);
}

// Leases taken on every reader while commits land between them: every lease that carries an epoch
// sees the content of that epoch and no other, and a later epoch never holds older content.
TEST_F(ReadPoolTest, AnEpochNamesOneContentAndIsNeverReused) {
  ReadPool pool(path_, 4, *raw_);
  constexpr int kCommits = 300;
  std::atomic<bool> done{false};
  struct Seen {
    uint64_t epoch;
    int64_t rows;
  };
  std::vector<std::vector<Seen>> seen(4);
  // Commits as the writer makes them, only not each waiting for the disk.
  Sql("PRAGMA synchronous = OFF");
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        auto l = pool.Acquire();
        if (!l) return;
        auto st = l->conn().Prepare("SELECT COUNT(*) FROM settings WHERE key LIKE 'pool-%'");
        if (!st || !st->Step().value_or(false)) return;
        seen[static_cast<size_t>(t)].push_back({l->epoch(), st->Int(0)});
      }
    });
  }
  for (int i = 0; i < kCommits; ++i) {
    Sql("INSERT INTO settings(key,value) VALUES('pool-" + std::to_string(i) + "','x')");
    if (i % 3 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& r : readers) r.join();
  std::map<uint64_t, std::set<int64_t>> content;
  size_t counted = 0;
  for (const auto& thread : seen) {
    for (const Seen& s : thread) {
      if (s.epoch == 0) continue;
      content[s.epoch].insert(s.rows);
      ++counted;
    }
  }
  ASSERT_GT(counted, 0u);
  int64_t newest = -1;
  for (const auto& [epoch, rows] : content) {
    EXPECT_EQ(rows.size(), 1u) << "epoch " << epoch << " was given to leases of different content";
    EXPECT_GE(*rows.begin(), newest) << "epoch " << epoch << " holds content older than an earlier epoch";
    newest = std::max(newest, *rows.rbegin());
  }
  // One more lease after the last commit: it carries an epoch newer than every one seen.
  (void)pool.Acquire();
  auto last = pool.Acquire();
  ASSERT_TRUE(last.has_value());
  EXPECT_GT(last->epoch(), content.rbegin()->first);
}

TEST_F(ReadPoolTest, CloseWaitsForTheLeasesLentOut) {
  ReadPool pool(path_, 2, *raw_);
  auto held = pool.Acquire();
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(pool.Close());
    closed = true;
  });
  // Once new leases are refused, Close is under way; the one lent out still reads.
  for (;;) {
    auto again = pool.Acquire();
    if (!again) {
      EXPECT_TRUE(base::Is(again.error(), ErrClosed()));
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(Settings(held->conn()), 0);
  { auto done = std::move(*held); }
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(pool.Readers(), 0);
  EXPECT_TRUE(pool.Close());  // twice is no error
}

// Reads that wait for a reader get one in the order they began to wait, each as the one before it
// gives its reader back.
TEST_F(ReadPoolTest, AReaderGivenBackGoesToTheLongestWaitingRead) {
  ReadPool pool(path_, 1, *raw_);
  auto held = pool.Acquire();
  ASSERT_TRUE(held.has_value());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> reads;
  for (int i = 0; i < 6; ++i) {
    reads.emplace_back([&, i] {
      auto lease = pool.Acquire();
      EXPECT_TRUE(lease.has_value());
      EXPECT_EQ(Settings(lease->conn()), 0);
      std::lock_guard lk(mu);
      order.push_back(i);  // while the lease is still held: no later read can have it yet
    });
    while (pool.Waiting() < i + 1) std::this_thread::yield();
  }
  { auto done = std::move(*held); }
  for (auto& t : reads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pool.Waiting(), 0);
  EXPECT_EQ(pool.Readers(), 1);
}

// A read still waiting for a reader when the pool closes is refused, not left waiting.
TEST_F(ReadPoolTest, CloseRefusesTheReadsStillWaiting) {
  ReadPool pool(path_, 1, *raw_);
  auto held = pool.Acquire();
  ASSERT_TRUE(held.has_value());
  std::vector<std::thread> reads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 3; ++i) {
    reads.emplace_back([&] {
      auto lease = pool.Acquire();
      EXPECT_FALSE(lease.has_value());
      if (!lease && base::Is(lease.error(), ErrClosed())) ++refused;
    });
    while (pool.Waiting() < i + 1) std::this_thread::yield();
  }
  std::thread closer([&] { EXPECT_TRUE(pool.Close()); });
  while (pool.Waiting() > 0) std::this_thread::yield();
  for (auto& t : reads) t.join();
  EXPECT_EQ(refused.load(), 3);
  // The lease lent out still reads until it is given back; only then does Close end.
  EXPECT_EQ(Settings(held->conn()), 0);
  { auto done = std::move(*held); }
  closer.join();
  EXPECT_EQ(pool.Readers(), 0);
}

// ---- the run list ----

class RunListTest : public recfix::RecordTest {
 protected:
  struct M {
    int64_t id = 0;
    int64_t job = 0;
    int64_t started = 0;
    std::string status;
    std::string method;
    std::string name;
    std::string dir;
  };

  void SetUp() override {
    RecordTest::SetUp();
    for (int j = 0; j < 3; ++j) jobs_.push_back(MakeJob("job" + std::to_string(j)).id);
    storage_ = AddStorage("disk");
    const char* statuses[] = {"success", "success", "success", "failed", "deleted", "partial"};
    std::mt19937 rng(11);
    ASSERT_TRUE(raw_->Exec("BEGIN"));
    auto run = raw_->Prepare(
        "INSERT INTO runs(uuid,job_id,job_name,method,status,started_at,dir_name) VALUES(?,?,?,?,?,?,?)");
    auto loc = raw_->Prepare(
        "INSERT INTO run_locations(run_id,storage_id,path,status,created_at,updated_at) "
        "VALUES(?,?,'p','ok',1,1)");
    ASSERT_TRUE(run.has_value() && loc.has_value());
    for (int i = 0; i < kRuns; ++i) {
      M m;
      m.job = jobs_[rng() % 3];
      // Many runs share their start second, and ids do not follow start times: the order's ties
      // are broken by id, and a deep page must continue exactly there.
      m.started = kT0 + static_cast<int64_t>(rng() % (kRuns / 3));
      m.status = statuses[rng() % 6];
      m.method = rng() % 4 == 0 ? "mydumper" : "mysqldump";
      m.name = "job" + std::to_string(m.job);
      m.dir = "dir-" + std::to_string(i % 97);
      ASSERT_TRUE(run->Reset());
      ASSERT_TRUE(
          run->Args("u" + std::to_string(i), m.job, m.name, m.method, m.status, m.started, m.dir).Run());
      m.id = raw_->LastInsertId();
      ASSERT_TRUE(loc->Reset());
      ASSERT_TRUE(loc->Args(m.id, storage_).Run());
      model_.push_back(m);
    }
    ASSERT_TRUE(raw_->Exec("COMMIT"));
  }

  std::vector<int64_t> Want(const RunFilter& f) const {
    std::vector<M> rows;
    for (const auto& m : model_) {
      if (f.job_id > 0 && m.job != f.job_id) continue;
      if (!f.status.empty() && m.status != f.status) continue;
      if (!f.method.empty() && m.method != f.method) continue;
      if (f.only_live && m.status == "deleted") continue;
      if (!f.search.empty() && m.name.find(f.search) == std::string::npos &&
          m.dir.find(f.search) == std::string::npos)
        continue;
      rows.push_back(m);
    }
    std::sort(rows.begin(), rows.end(), [](const M& a, const M& b) {
      return a.started != b.started ? a.started > b.started : a.id > b.id;
    });
    std::vector<int64_t> ids;
    for (const auto& m : rows) ids.push_back(m.id);
    return ids;
  }

  // Every filter at offsets around the kept positions, each asked twice (the second time from
  // what the first kept).
  void CheckAll(const std::string& when) {
    std::vector<RunFilter> filters(7);
    filters[1].only_live = true;
    filters[2].status = "failed";
    filters[3].job_id = jobs_[1];
    filters[4].job_id = jobs_[2];
    filters[4].only_live = true;
    filters[5].method = "mydumper";
    filters[6].search = "job" + std::to_string(jobs_[0]);
    for (size_t fi = 0; fi < filters.size(); ++fi) {
      const auto want = Want(filters[fi]);
      const int64_t n = static_cast<int64_t>(want.size());
      for (int64_t offset : {int64_t{0}, int64_t{999}, int64_t{1000}, int64_t{1001}, int64_t{2345},
                             int64_t{3000}, n - 1, n, n + 5}) {
        for (int limit : {1, 50, 1000}) {
          for (int pass = 0; pass < 2; ++pass) {
            RunFilter f = filters[fi];
            f.offset = offset;
            f.limit = limit;
            auto page = store_->ListRuns(f);
            ASSERT_TRUE(page.has_value()) << page.error().Message();
            const std::string where = when + " filter " + std::to_string(fi) + " offset " +
                                      std::to_string(offset) + " limit " + std::to_string(limit);
            EXPECT_EQ(page->total, n) << where;
            std::vector<int64_t> want_page;
            for (int64_t i = std::max<int64_t>(offset, 0); i < n && i < offset + limit; ++i)
              want_page.push_back(want[static_cast<size_t>(i)]);
            EXPECT_EQ(Ids(page->items), want_page) << where;
            for (const auto& r : page->items) EXPECT_EQ(r.locations.size(), 1u) << where;
          }
        }
      }
    }
  }

  static constexpr int kRuns = 4'500;
  static constexpr int64_t kT0 = 1'700'000'000;
  std::vector<int64_t> jobs_;
  int64_t storage_ = 0;
  std::vector<M> model_;
};

TEST_F(RunListTest, PagesAgreeWithTheModelAtEveryDepthAndAfterWrites) {
  CheckAll("seeded");
  // Committed writes show at once, on every page: a newest run from another connection, a deep
  // run removed and one re-dated into the middle through the store.
  Sql("INSERT INTO runs(uuid,job_id,job_name,method,status,started_at,dir_name) VALUES('new'," +
      std::to_string(jobs_[1]) + ",'job" + std::to_string(jobs_[1]) + "','mysqldump','failed'," +
      std::to_string(kT0 + kRuns) + ",'dir-x')");
  M added;
  added.id = raw_->LastInsertId();
  added.job = jobs_[1];
  added.started = kT0 + kRuns;
  added.status = "failed";
  added.method = "mysqldump";
  added.name = "job" + std::to_string(jobs_[1]);
  added.dir = "dir-x";
  Sql("INSERT INTO run_locations(run_id,storage_id,path,status,created_at,updated_at) VALUES(" +
      std::to_string(added.id) + "," + std::to_string(storage_) + ",'p','ok',1,1)");
  model_.push_back(added);
  auto deep = std::min_element(model_.begin(), model_.end(),
                               [](const M& a, const M& b) { return a.started < b.started; });
  ASSERT_TRUE(store_->DeleteRunRow(deep->id));
  model_.erase(deep);
  M& moved = model_[model_.size() / 2];
  ASSERT_TRUE(store_->SetRunStatus(moved.id, RunStatus::kDeleted, ""));
  moved.status = "deleted";
  CheckAll("after writes");
}

TEST_F(RunListTest, RenderedPagesAreKeptUntilTheCatalogueChanges) {
  int renders = 0;
  auto render = [&](const RunPage& page) {
    ++renders;
    std::string text = std::to_string(page.total) + ":";
    for (const auto& r : page.items) text += std::to_string(r.id) + ",";
    return text;
  };
  auto text = [&](int64_t offset) {
    RunFilter f;
    f.offset = offset;
    auto t = store_->ListRunsText(f, render);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
    return t ? *t : std::string();
  };
  auto fresh = [&](int64_t offset) {
    RunFilter f;
    f.offset = offset;
    auto page = store_->ListRuns(f);
    EXPECT_TRUE(page.has_value());
    int before = renders;
    std::string t = page ? render(*page) : std::string();
    renders = before;
    return t;
  };
  const std::string first = text(0);
  EXPECT_EQ(first, fresh(0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(0), first);
  const int warm = renders;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(text(0), first);
  EXPECT_EQ(renders, warm);  // kept: neither read nor rendered again
  // Another page is another text.
  const std::string deep = text(3000);
  EXPECT_EQ(deep, fresh(3000));
  EXPECT_NE(deep, first);
  EXPECT_GT(renders, warm);

  // A commit by another connection shows on the very next call.
  Sql("INSERT INTO runs(uuid,method,status,started_at) VALUES('newest','mysqldump','success'," +
      std::to_string(kT0 + 10 * kRuns) + ")");
  const std::string after = text(0);
  EXPECT_NE(after, first);
  EXPECT_EQ(after, fresh(0));
  EXPECT_EQ(after.substr(0, after.find(':')), std::to_string(kRuns + 1));
  // And one through the store's own writer.
  ASSERT_TRUE(store_->SetRunStatus(raw_->LastInsertId(), RunStatus::kFailed, "x"));
  EXPECT_EQ(text(0), fresh(0));
  ASSERT_TRUE(store_->DeleteRunRow(raw_->LastInsertId()));
  EXPECT_EQ(text(0), first);
}

TEST_F(RunListTest, PageAndCountQueriesAreAnsweredFromIndexes) {
  auto plan = [&](const std::string& sql) {
    std::string out;
    auto st = raw_->Prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st.has_value()) << sql;
    while (st && st->Step().value_or(false)) out += st->Text(3) + "\n";
    return out;
  };
  // Each statement the list makes for these filters: a scan or search of runs must go through an
  // index (the count of a whole table walks its own b-tree, which SQLite reports as a covering
  // index too).
  const std::string order = " ORDER BY started_at DESC, id DESC";
  const std::vector<std::string> statements = {
      "SELECT COUNT(*) FROM runs",
      "SELECT COUNT(*) FROM runs WHERE status='deleted'",
      "SELECT COUNT(*) FROM runs WHERE status=?",
      "SELECT COUNT(*) FROM runs WHERE job_id=?",
      "SELECT COUNT(*) FROM runs WHERE job_id=? AND status='deleted'",
      "SELECT id FROM runs" + order + " LIMIT 50 OFFSET 90000",
      "SELECT id FROM runs WHERE status<>'deleted'" + order + " LIMIT 50 OFFSET 900",
      "SELECT id FROM runs WHERE status=?" + order + " LIMIT 50 OFFSET 900",
      "SELECT id FROM runs WHERE job_id=?" + order + " LIMIT 50 OFFSET 900",
      "SELECT id FROM runs WHERE method=?" + order + " LIMIT 50 OFFSET 900",
      "SELECT id FROM runs WHERE started_at<=? AND (started_at<? OR id<?)" + order + " LIMIT 50 OFFSET 20",
      "SELECT started_at, id FROM runs WHERE status<>'deleted'" + order,
  };
  for (const auto& sql : statements) {
    const std::string p = plan(sql);
    EXPECT_NE(p.find("INDEX"), std::string::npos) << sql << "\n" << p;
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << p;
    for (size_t at = p.find("SCAN runs"); at != std::string::npos; at = p.find("SCAN runs", at + 1)) {
      const std::string line = p.substr(at, p.find('\n', at) - at);
      EXPECT_NE(line.find("COVERING INDEX"), std::string::npos) << sql << "\n" << p;
    }
  }
  // The page itself reads only the runs shown, by id.
  const std::string page =
      plan("SELECT * FROM runs WHERE id IN (SELECT id FROM runs" + order + " LIMIT 50 OFFSET 90000)" + order);
  EXPECT_NE(page.find("USING INTEGER PRIMARY KEY"), std::string::npos) << page;
}

TEST_F(RunListTest, AReaderNeverSeesHalfATransaction) {
  // Another connection commits three runs and their copies at a time; every page shows whole
  // groups, a total that belongs to it, and each run with its copy.
  std::atomic<bool> done{false};
  auto write = [&] {
    auto c = Conn::Open(path_);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Exec("PRAGMA busy_timeout = 15000"));
    for (int g = 0; g < 150; ++g) {
      auto st = (*c)->Transaction([&]() -> base::Status {
        for (int k = 0; k < 3; ++k) {
          BRV_TRY((*c)->Exec("INSERT INTO runs(uuid,method,status,started_at) VALUES('g" + std::to_string(g) +
                             "-" + std::to_string(k) + "','mysqldump','success'," +
                             std::to_string(kT0 + 10 * kRuns + g) + ")"));
          BRV_TRY((*c)->Exec("INSERT INTO run_locations(run_id,path,status,created_at,updated_at) VALUES(" +
                             std::to_string((*c)->LastInsertId()) + ",'p','ok',1,1)"));
        }
        return {};
      });
      ASSERT_TRUE(st) << st.error().Message();
    }
  };
  std::thread writer([&] {
    write();
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> pages{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load() || pages.load() < 30) {
        RunFilter f;
        f.limit = 1000;
        f.offset = t == 0 ? 0 : kRuns - 500;  // the newest page, and one across a kept position
        auto page = store_->ListRuns(f);
        ASSERT_TRUE(page.has_value()) << page.error().Message();
        EXPECT_EQ((page->total - kRuns) % 3, 0) << page->total;
        EXPECT_EQ(static_cast<int64_t>(page->items.size()), std::min<int64_t>(1000, page->total - f.offset));
        for (const auto& r : page->items) EXPECT_EQ(r.locations.size(), 1u) << r.uuid;
        if (t == 0 && !page->items.empty()) {
          // The newest group is whole in a single read as well.
          auto one = store_->GetRun(page->items.front().id);
          ASSERT_TRUE(one.has_value());
          EXPECT_EQ(one->locations.size(), 1u);
        }
        ++pages;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  auto last = store_->ListRuns(RunFilter{});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->total, kRuns + 450);
}

TEST_F(RunListTest, ClosingWhileReadsAreUnderWay) {
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        base::Status st;
        if (t % 2 == 0) {
          RunFilter f;
          f.offset = t == 0 ? 0 : 2500;
          auto page = store_->ListRuns(f);
          if (!page) st = std::unexpected(page.error());
        } else {
          auto r = store_->GetRun(model_[static_cast<size_t>(calls.load()) % model_.size()].id);
          if (!r) st = std::unexpected(r.error());
        }
        ++calls;
        if (!st) {
          // The only failure allowed is the closed catalogue, and it stays closed.
          EXPECT_TRUE(base::Is(st.error(), ErrClosed())) << st.error().Message();
          return;
        }
      }
    });
  }
  while (calls.load() < 40) std::this_thread::yield();
  ASSERT_TRUE(store_->Close());
  stop = true;
  for (auto& t : threads) t.join();
  auto after = store_->ListRuns(RunFilter{});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), ErrClosed()));
  EXPECT_TRUE(base::Is(store_->GetRun(model_.front().id).error(), ErrClosed()));
}

}  // namespace
}  // namespace brevane::store
