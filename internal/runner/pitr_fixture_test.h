#pragma once
// For the point-in-time recovery tests on the harness's servers: quick archiver timings, the
// archiver's log, one value of a query, waiting for a job's archiver to catch up, closing and
// archiving the file being received, lining marked rows up with whole seconds, and waiting for a
// restore to end.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/dbconn/mysql.h"
#include "internal/runner/runner.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::runner::pitrfix {

// Uploads, retries of a failed file and task slots looked at often, so the tests need not wait.
inline void QuickArchiving(Runner& r) {
  using namespace std::chrono_literals;
  r.archive_upload_every = 200ms;
  r.archive_file_retry = 300ms;
  r.slot_poll = 100ms;
}

// The job's archiver log as it stands.
inline std::string ArchLog(Runner& r, int64_t job_id) { return testutil::ReadFile(r.ArchiveLogPath(job_id)); }

// Column col of the query's first row; empty (and a failure when the query fails) when there is none.
inline std::string One(dbconn::Querier& p, const std::string& sql, size_t col = 0) {
  auto r = p.Query(base::Background(), sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
  if (!r || r->rows.empty() || r->rows.front().size() <= col) return {};
  return r->rows.front()[col].value_or("");
}

// The job's archiver streams and had everything the server had when it last looked.
inline bool Streaming(Runner& r, int64_t job_id) {
  auto s = r.ArchiverStatus(job_id).first;
  return s.state == "streaming" && s.checked_at.has_value() && s.lag_bytes == 0;
}

// Closes the file being received and waits until it is stored.
inline void RotateAndArchive(Runner& r, store::Store& db, const store::Job& job) {
  const auto log = [&] { return testutil::ReadFile(r.ArchiveLogPath(job.id)); };
  ASSERT_TRUE(testutil::WaitFor([&] { return Streaming(r, job.id); })) << log();
  const std::string cur = r.ArchiverStatus(job.id).first.current_file;
  ASSERT_FALSE(cur.empty());
  ASSERT_TRUE(r.RotateLog(job.id));
  ASSERT_TRUE(testutil::WaitFor([&] {
    auto l = db.ListLogFiles(job.uuid);
    if (!l) return false;
    for (const auto& f : *l)
      if (f.file_name == cur && !f.locations.empty() && f.locations[0].status == "ok") return true;
    return false;
  })) << log();
}

// Waits until the clock is in a new second; that second's start.
inline base::TimePoint NextSecond() {
  using namespace std::chrono_literals;
  auto now = std::chrono::system_clock::now();
  auto next = std::chrono::ceil<std::chrono::seconds>(now + 10ms);
  std::this_thread::sleep_until(next + 50ms);
  return next;
}

// The restore's record once it has ended and its task is gone (a failure after most).
inline store::Restore WaitRestore(Runner& r, store::Store& db, int64_t id, std::chrono::seconds most) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + most;
  for (;;) {
    auto got = db.GetRestore(id);
    EXPECT_TRUE(got);
    if (!got) return {};
    if (got->status != store::RestoreStatus::kRunning && !r.Task("restore:" + std::to_string(id))) return *got;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "restore #" << id << " did not end";
      return *got;
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace brevane::runner::pitrfix
