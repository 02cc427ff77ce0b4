/*
 * Checks the monitor's storage totals, run window, single-run lookups and status counts against
 * small catalogues built by hand. The fixture makes one job for each test, and its helpers add
 * runs through the store and log files through plain SQL. The tests then call store_ and compare
 * the answers with sums and ids worked out from those rows. Rows that must be ignored are given
 * newer times or larger sizes than the expected ones in many places, so a dropped condition
 * changes the answer.
 */
#include <gtest/gtest.h>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::At;
using recfix::Keys;

class MonitorTest : public recfix::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    job_ = MakeJob("nightly");
  }
  // A default argument cannot name a non-static member, so an absent job is turned into job_.id in
  // the body.
  int64_t Add(const std::string& uuid, int64_t start, RunStatus s, RunType type = RunType::kFull,
              int64_t size = 100, std::optional<int64_t> job = std::nullopt) {
    Run r = NewRun(uuid, job ? *job : job_.id, start, s);
    r.type = type;
    r.size_bytes = size;
    return Create(r);
  }
  int64_t AddLog(int64_t stored) {
    Sql("INSERT INTO binlog_files(job_uuid,file_name,stored_bytes,path,created_at) VALUES('u','f'," +
        std::to_string(stored) + ",'p',1)");
    // The id must be read before another insert on this connection replaces it.
    return raw_->LastInsertId();
  }
  void AddLogLoc(int64_t file, int64_t storage, const std::string& status) {
    Sql("INSERT INTO binlog_locations(binlog_id,storage_id,status,updated_at) VALUES(" +
        std::to_string(file) + "," + std::to_string(storage) + ",'" + status + "',1)");
  }
  Job job_;
};

// Alpha should hold two backups of 10 + 5 = 15 bytes and logs of 7 + 11 = 18, 33 in all. Zeta
// should hold one backup of 20 bytes and one log of 11.
TEST_F(MonitorTest, StorageUsageCountsOnlyGoodCopies) {
  // The storages are added out of name order, so the result shows the sorting by name and not by
  // id.
  int64_t zeta = AddStorage("zeta", "s3");
  int64_t alpha = AddStorage("Alpha");
  int64_t empty = AddStorage("beta");
  int64_t ok = Add("ok", 1, RunStatus::kSuccess);
  int64_t partial = Add("partial", 2, RunStatus::kPartial);
  int64_t failed = Add("failed", 3, RunStatus::kFailed);
  int64_t deleted = Add("deleted", 4, RunStatus::kDeleted);
  AddLoc(ok, alpha, LocationStatus::kOk, 10);
  AddLoc(ok, zeta, LocationStatus::kOk, 20);
  AddLoc(partial, alpha, LocationStatus::kOk, 5);
  // The sizes of uncounted copies are far above the good ones and all differ, so a wrong total
  // points to the row that slipped in.
  AddLoc(partial, zeta, LocationStatus::kFailed, 1000);
  // This run already has a good copy on zeta; the unfinished second one must raise neither the
  // count nor the bytes.
  AddLoc(ok, zeta, LocationStatus::kUploading, 2000);
  AddLoc(failed, alpha, LocationStatus::kOk, 3000);     // copy of a failed run: not counted
  AddLoc(deleted, alpha, LocationStatus::kOk, 4000);    // nor of a deleted one
  AddLoc(ok, std::nullopt, LocationStatus::kOk, 5000);  // no storage
  int64_t f1 = AddLog(7), f2 = AddLog(11);
  AddLogLoc(f1, alpha, "ok");
  AddLogLoc(f2, alpha, "ok");
  AddLogLoc(f2, zeta, "ok");
  AddLogLoc(f1, zeta, "failed");

  auto usage = store_->StorageUsage();
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  // Three rows, because the storage without any copy is reported too.
  ASSERT_EQ(usage->size(), 3u);
  const auto& a = (*usage)[0];
  const auto& b = (*usage)[1];
  const auto& z = (*usage)[2];
  EXPECT_EQ(a.storage_id, alpha);
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(a.type, "local");
  EXPECT_EQ(a.backups, 2);
  EXPECT_EQ(a.backup_bytes, 15);
  EXPECT_EQ(a.binlog_bytes, 18);
  EXPECT_EQ(a.Bytes(), 33);
  EXPECT_EQ(b.storage_id, empty);
  EXPECT_EQ(b.backups, 0);
  EXPECT_EQ(b.backup_bytes, 0);
  EXPECT_EQ(b.binlog_bytes, 0);
  EXPECT_EQ(z.name, "zeta");
  EXPECT_EQ(z.backups, 1);
  EXPECT_EQ(z.backup_bytes, 20);
  EXPECT_EQ(z.binlog_bytes, 11);
  // Pins the names and order of the JSON keys. The sum from Bytes() is not among them.
  EXPECT_EQ(Keys(Json(z)), (std::vector<std::string>{"storage_id", "name", "type", "backups", "backup_bytes",
                                                     "binlog_bytes"}));
}

// Of the runs at 999, 1000 and 2000, the one at 1000 alone lies in the window, as the start is
// included and the end is not.
TEST_F(MonitorTest, RunsBetweenIsHalfOpenAndFinishedOnly) {
  int64_t at_from = Add("from", 1000, RunStatus::kSuccess);
  Add("to", 2000, RunStatus::kSuccess);
  Add("before", 999, RunStatus::kFailed);
  // Both runs start at 1500 and mid-b is created first, so it has the lower id. Expecting it ahead
  // of mid-a shows that ties go by id and not by uuid.
  int64_t mid_b = Add("mid-b", 1500, RunStatus::kCanceled);
  int64_t mid_a = Add("mid-a", 1500, RunStatus::kDeleted);
  Add("running", 1200, RunStatus::kRunning);
  Add("queued", 1300, RunStatus::kQueued);
  auto runs = store_->RunsBetween(At(1000), At(2000));
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(Ids(*runs), (std::vector<int64_t>{at_from, mid_b, mid_a}));
  // A window without runs is an empty list, not an error.
  EXPECT_TRUE(store_->RunsBetween(At(3000), At(4000))->empty());
}

// The runs are laid out by start time so that each lookup has to pass over newer ones that fail
// its conditions.
TEST_F(MonitorTest, LatestRunLookups) {
  Job other = MakeJob("other");
  Add("old-full", 100, RunStatus::kSuccess);
  int64_t deleted_full = Add("deleted-full", 200, RunStatus::kDeleted);
  Add("empty-full", 300, RunStatus::kSuccess, RunType::kFull, 0);
  Add("failed-full", 400, RunStatus::kFailed);
  Add("incr", 450, RunStatus::kSuccess, RunType::kIncremental);
  int64_t tie_low = Add("tie-low", 500, RunStatus::kFailed);
  int64_t tie_high = Add("tie-high", 500, RunStatus::kCanceled);
  Add("running", 600, RunStatus::kRunning);
  Add("queued", 700, RunStatus::kQueued);
  Add("other-job", 900, RunStatus::kSuccess, RunType::kFull, 100, other.id);
  (void)tie_low;

  // The runs at 600 and 700 are not finished and the one at 900 belongs to another job, which
  // leaves the two at 500. Failed and canceled runs count as finished.
  auto lf = store_->LastFinishedRun(job_.id);
  ASSERT_TRUE(lf.has_value());
  EXPECT_EQ(lf->id, tie_high);  // same second: the higher id
  // Going back from 500, the run at 450 is incremental, the one at 400 failed and the one at 300
  // is empty, so the deleted full at 200 is the answer.
  auto full = store_->LastFullBefore(job_.id, At(500));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->id, deleted_full);  // empty and failed fulls and incrementals are skipped
  EXPECT_EQ(store_->LastFullBefore(job_.id, At(200))->uuid, "old-full");  // strictly before
  EXPECT_FALSE(store_->LastFullBefore(job_.id, At(100)).has_value());
  EXPECT_FALSE(store_->LastFinishedRun(31337).has_value());
}

TEST_F(MonitorTest, LastVerifiedRunOrdersByVerificationTime) {
  int64_t older = Add("older", 100, RunStatus::kSuccess);
  int64_t newer = Add("newer", 200, RunStatus::kSuccess);
  int64_t running = Add("verifying", 300, RunStatus::kSuccess);
  // The outcomes go through the store, then plain SQL sets the times, so the order does not depend
  // on the clock.
  store_->SetRunVerify(older, VerifyOutcome::kFailed, "bad");
  store_->SetRunVerify(newer, VerifyOutcome::kOk, "");
  store_->SetRunVerify(running, VerifyOutcome::kRunning, "");
  Sql("UPDATE runs SET verified_at=5000 WHERE id=" + std::to_string(older));  // verified today
  Sql("UPDATE runs SET verified_at=4000 WHERE id=" + std::to_string(newer));  // verified yesterday
  // The newest time of the three, on a run whose verification is still running: it must not win.
  Sql("UPDATE runs SET verified_at=9000 WHERE id=" + std::to_string(running));
  auto v = store_->LastVerifiedRun(job_.id);
  ASSERT_TRUE(v.has_value());
  // The run that started first wins because its verification is later, 5000 against 4000, even
  // though the outcome was a failure.
  EXPECT_EQ(v->id, older);
  EXPECT_EQ(v->verify_status, VerifyOutcome::kFailed);
  // An outcome without a time does not count.
  Sql("UPDATE runs SET verified_at=NULL WHERE id=" + std::to_string(older));
  EXPECT_EQ(store_->LastVerifiedRun(job_.id)->id, newer);
}

TEST_F(MonitorTest, RunCounts) {
  auto empty = store_->RunCounts();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  Add("a", 1, RunStatus::kSuccess);
  Add("b", 2, RunStatus::kSuccess);
  Add("c", 3, RunStatus::kFailed);
  Add("d", 4, RunStatus::kDeleted);
  Add("e", 5, RunStatus::kRunning);
  Add("f", 6, RunStatus::kQueued);
  auto counts = store_->RunCounts();
  ASSERT_TRUE(counts.has_value());
  // The running and queued runs are left out, and a status with no runs, such as partial, has no
  // entry.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"deleted", 1}, {"failed", 1}, {"success", 2}}));
}

}  // namespace
}  // namespace brevane::store
