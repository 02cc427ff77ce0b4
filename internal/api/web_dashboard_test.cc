// The dashboard's warnings about running log archivers: one per archiver, the first rule that
// holds, in the order gap, failing, upload failing, files waiting, lag.

#include <gtest/gtest.h>

#include "internal/api/internal.h"
#include "internal/engine/logarchive.h"

namespace brevane::api {
namespace {

TEST(DashboardArchiverWarning, FirstRuleThatHoldsGivesTheOneWarning) {
  struct Case {
    const char* what;
    std::string state, error, upload_error;
    int64_t pending = 0, lag_seconds = 0;
    int lag_minutes = 30;
    std::string want;  // empty: no warning
    std::string gap = "";
  };
  const std::vector<Case> cases = {
      {"healthy", "streaming", "", "", 0, 0, 30, ""},
      {"retrying with an error hides every later rule", "retrying", "connection refused", "disk full", 9,
       99999, 30, "Job \"Shop\": binlog archiving is failing — connection refused"},
      {"an error while streaming is not a failing archiver", "streaming", "old hiccup", "", 0, 0, 30, ""},
      {"upload failing", "streaming", "", "sftp: connection lost", 9, 99999, 30,
       "Job \"Shop\": binlog upload is failing — sftp: connection lost"},
      {"an error while streaming falls through to the upload rule", "streaming", "hiccup", "denied", 0, 0, 30,
       "Job \"Shop\": binlog upload is failing — denied"},
      {"six files waiting", "streaming", "", "", 6, 0, 30,
       "Job \"Shop\": 6 binlog files are waiting for upload"},
      {"five files waiting is fine", "streaming", "", "", 5, 0, 30, ""},
      {"lag past the setting", "streaming", "", "", 0, 31 * 60, 30,
       "Job \"Shop\": the binlog archive is 31m behind the server"},
      {"lag of hours written short", "streaming", "", "", 0, 3 * 3600 + 5 * 60, 30,
       "Job \"Shop\": the binlog archive is 3h05m behind the server"},
      {"lag of days written short", "streaming", "", "", 0, 50 * 3600, 30,
       "Job \"Shop\": the binlog archive is 2d2h behind the server"},
      {"lag equal to the setting", "streaming", "", "", 0, 30 * 60, 30, ""},
      {"lag warnings off with 0", "streaming", "", "", 0, 999999, 0, ""},
      {"a stopped archiver without error", "stopped", "", "", 0, 0, 30, ""},
      {"a gap comes before every other rule", "retrying", "connection refused", "denied", 9, 99999, 30,
       "Job \"Shop\": the binlog archive has a gap — binlogs b.000011 → b.000012 are missing; point-in-time "
       "recovery cannot cross it until a new backup of the job succeeds",
       "binlogs b.000011 → b.000012 are missing"},
      {"a gap on a healthy stream", "streaming", "", "", 0, 0, 30,
       "Job \"Shop\": the binlog archive has a gap — lost WAL; point-in-time recovery cannot cross it until "
       "a new "
       "backup of the job succeeds",
       "lost WAL"},
  };
  for (const Case& c : cases) {
    engine::LogStatus st;
    st.job_name = "Shop";
    st.log = "binlog";
    st.state = c.state;
    st.error = c.error;
    st.upload_error = c.upload_error;
    st.pending_files = c.pending;
    st.archive_lag_seconds = c.lag_seconds;
    st.gap = c.gap;
    auto w = ArchiverWarning(st, c.lag_minutes);
    EXPECT_EQ(w.value_or(""), c.want) << c.what;
  }
}

}  // namespace
}  // namespace brevane::api
