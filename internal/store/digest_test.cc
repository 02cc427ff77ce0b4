/*
 * Runs the digest's two batched queries on a store filled with hand-made runs whose start times
 * are small Unix seconds. The fixture adds runs and sets their verify results; each test then
 * reads the summary back through the store. The weekly count is compared with figures worked out
 * by hand. The per-job backups are compared first with the store's single-job queries, then with
 * fixed values, so an error shared by both kinds of query still shows.
 */
#include <gtest/gtest.h>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::At;

class DigestQueryTest : public recfix::RecordTest {
 protected:
  // The returned id serves Verify and, as base, links a differential to its full. An empty method
  // leaves the one NewRun set.
  int64_t Add(const Job& job, const std::string& uuid, int64_t start, RunStatus s,
              RunType type = RunType::kFull, int64_t size = 100, std::optional<int64_t> base = std::nullopt,
              const std::string& method = "") {
    Run r = NewRun(uuid, job.id, start, s);
    r.type = type;
    r.size_bytes = size;
    r.base_id = base;
    if (!method.empty()) r.method = method;
    return Create(r);
  }
  void Verify(int64_t run, const std::string& status) {
    // The status is pasted into the SQL text, so it must not contain a quote.
    Sql("UPDATE runs SET verify_status='" + status + "', verified_at=1 WHERE id=" + std::to_string(run));
  }
};

TEST_F(DigestQueryTest, WeekByJobCountsTheWindowOnly) {
  Job a = MakeJob("a"), b = MakeJob("b"), gone = MakeJob("gone");
  MakeJob("idle");
  Verify(Add(a, "start", 100, RunStatus::kSuccess, RunType::kFull, 10), "ok");  // at the start: inside
  Verify(Add(a, "partial", 150, RunStatus::kPartial, RunType::kFull, 50), "failed");
  Add(a, "deleted", 160, RunStatus::kDeleted, RunType::kFull, 7);
  Add(a, "canceled", 170, RunStatus::kCanceled, RunType::kFull, 900);
  Add(a, "failed", 180, RunStatus::kFailed, RunType::kFull, 800);
  Add(a, "running", 190, RunStatus::kRunning, RunType::kFull, 700);
  Add(a, "end", 200, RunStatus::kSuccess, RunType::kFull, 600);  // at the end: the next window
  Add(a, "before", 99, RunStatus::kSuccess, RunType::kFull, 500);
  Add(b, "b1", 120, RunStatus::kCanceled, RunType::kFull, 3);
  Add(gone, "g1", 130, RunStatus::kSuccess, RunType::kFull, 1000);
  // Deleted only after its run is stored: the run outlives the job and is counted under job id 0.
  ASSERT_TRUE(store_->DeleteJob(gone.id));

  auto w = store_->WeekByJob(At(100), At(200));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // Rows come in job id order, so the deleted job's 0 is first, then a and b. The idle job has no
  // run to group and gets no row.
  ASSERT_EQ(w->size(), 3u);
  const JobWeek& orphan = (*w)[0];
  EXPECT_EQ(orphan.job_id, 0);
  EXPECT_EQ(orphan.written, 1000);
  const JobWeek& wa = (*w)[1];
  EXPECT_EQ(wa.job_id, a.id);
  EXPECT_EQ(wa.ok, 2);      // success and deleted
  EXPECT_EQ(wa.failed, 2);  // partial and failed
  EXPECT_EQ(wa.verify_ok, 1);
  EXPECT_EQ(wa.verify_failed, 1);
  EXPECT_EQ(wa.written, 10 + 50 + 7);
  const JobWeek& wb = (*w)[2];  // a canceled run alone still lists the job
  EXPECT_EQ(wb.job_id, b.id);
  EXPECT_EQ(wb.ok + wb.failed + wb.written, 0);
}

// The batched query gives, for every job, what the single-job queries give.
TEST_F(DigestQueryTest, BackupsByJobAgreesWithTheSingleJobQueries) {
  Job plain = MakeJob("plain"), chain = MakeJob("chain"), empty = MakeJob("empty"), none = MakeJob("none"),
      moved = MakeJob("moved");
  Add(plain, "p1", 100, RunStatus::kSuccess, RunType::kFull, 10);
  Add(plain, "p2", 200, RunStatus::kDeleted, RunType::kFull, 20);
  Add(plain, "p3", 300, RunStatus::kFailed, RunType::kFull, 30);
  Add(plain, "p4", 300, RunStatus::kPartial, RunType::kFull, 40);  // same start: the higher id wins
  int64_t full = Add(chain, "c1", 100, RunStatus::kSuccess, RunType::kFull, 1000);
  Add(chain, "c2", 250, RunStatus::kFailed, RunType::kFull, 0);
  Add(chain, "c3", 300, RunStatus::kSuccess, RunType::kDifferential, 5, full);
  Add(empty, "e1", 100, RunStatus::kSuccess, RunType::kFull, 0);  // a full without data does not count
  Add(moved, "m1", 100, RunStatus::kSuccess, RunType::kFull, 70, std::nullopt, "physical");
  Add(moved, "m2", 50, RunStatus::kSuccess, RunType::kFull, 60);

  // Each pair is the later bound, then the earlier. Both bounds are exclusive: for plain, 301
  // finds the 40 bytes stored at 300, while 300 falls back to the deleted run's 20 at time 200.
  // Nothing starts before 0, which covers the case without a match.
  for (auto [to, from] : {std::pair{301, 200}, std::pair{300, 101}, std::pair{1000, 0}}) {
    auto got = store_->BackupsByJob(At(to), At(from));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 5u);
    for (const auto& j : *got) {
      auto job = store_->GetJob(j.job_id);
      ASSERT_TRUE(job.has_value());
      SCOPED_TRACE(job->name + " " + std::to_string(to));
      auto good = store_->LastSuccessfulRun(job->id, job->method);
      EXPECT_EQ(j.last_success.has_value(), good.has_value());
      if (good) {
        EXPECT_EQ(*j.last_success, good->started_at);
      }
      auto f1 = store_->LastFullBefore(job->id, At(to));
      auto f2 = store_->LastFullBefore(job->id, At(from));
      // No matching full must read as 0, as the query's COALESCE gives.
      EXPECT_EQ(j.size_before, f1 ? f1->size_bytes : 0);
      EXPECT_EQ(j.size_before_prev, f2 ? f2->size_bytes : 0);
    }
  }
  auto got = *store_->BackupsByJob(At(301), At(200));
  auto find = [&](int64_t id) {
    for (const auto& j : got)
      if (j.job_id == id) return j;
    // An unknown id yields the same empty record as a job without runs; the size check in the loop
    // above is what shows that each job has a row.
    return JobBackups{};
  };
  EXPECT_EQ(find(plain.id).last_success, At(300));
  EXPECT_EQ(find(plain.id).last_success_full, At(300));
  EXPECT_EQ(find(plain.id).size_before, 40);
  // The full at 200 starts exactly on the earlier bound and is left out, so the one at 100 counts.
  EXPECT_EQ(find(plain.id).size_before_prev, 10);
  // The differential's chain rests on the full of time 100, though a newer full failed.
  EXPECT_EQ(find(chain.id).last_success, At(300));
  EXPECT_EQ(find(chain.id).last_success_full, At(100));
  EXPECT_EQ(find(empty.id).size_before, 0);
  EXPECT_FALSE(find(none.id).last_success.has_value());
  EXPECT_FALSE(find(none.id).last_success_full.has_value());
  // Only runs of the job's current method count as its last success.
  EXPECT_EQ(find(moved.id).last_success, At(50));
}

}  // namespace
}  // namespace brevane::store
