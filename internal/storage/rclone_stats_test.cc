// Reading the bytes rclone reports as transferred: its one-line statistics parsed, and a watched
// copy by the real rclone reporting every second while the task log keeps its usual pace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/storage/internal.h"
#include "internal/storage/testing/contract.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::storage {
namespace {

namespace fs = std::filesystem;

TEST(RcloneStats, TransferredBytesOfOneLineStatistics) {
  struct Case {
    std::string line;
    std::optional<int64_t> bytes;
  } cases[] = {
      {"2026/12/17 19:26:52 NOTICE:       252 KiB / 2.861 MiB, 9%, 0 B/s, ETA -\n", 252 * 1024},
      {"2026/12/17 19:26:55 NOTICE:     1.121 MiB / 2.861 MiB, 39%, 275.905 KiB/s, ETA 6s",
       static_cast<int64_t>(1.121 * 1024 * 1024)},
      {"NOTICE: 0 B / 0 B, -, 0 B/s, ETA -", 0},
      {"2026/12/17 NOTICE:  2 GiB / 4 GiB, 50%, 10 MiB/s, ETA 3m20s (xfr#1/2)", int64_t{2} << 30},
      {"1.5 TiB / 2 TiB, 75%, 1 GiB/s, ETA 8m", static_cast<int64_t>(1.5 * 1099511627776.0)},
      // Not statistics: errors, notices and text that merely holds a slash.
      {"2026/12/17 ERROR : a.bin: Failed to copy: connection lost", std::nullopt},
      {"NOTICE: a / b, nothing else", std::nullopt},
      {"x / 3 MiB, ETA 2s", std::nullopt},
      {"NOTICE: 12 apples / 3 MiB, 5%, 1 B/s, ETA 2s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(statsTransferred(c.line), c.bytes) << c.line;
}

TEST(RcloneStats, WatchedCopyReportsEverySecondButLogsAtTheUsualPace) {
  testutil::TempDir tmp;
  // Extra flags that would silence the statistics (none at all, or only errors logged) do not
  // silence a watched transfer.
  auto m = NewManager(
      nullptr, (tmp.path() / "ops").string(), [] { return std::string("/usr/bin/rclone"); },
      [] {
        return std::vector<std::string>{"--stats", "0", "-q"};
      });
  store::Storage s;
  s.id = 1;
  s.name = "folder";
  s.type = "rclone";
  s.config = {{"config", "type = local\n"}, {"path", (tmp.path() / "data").string()}};
  auto b = m->Get(s);
  ASSERT_TRUE(b) << b.error().Message();
  testutil::WriteFile(tmp.path() / "up" / "big.bin", testing::RandomBytes(3 << 20, 5));

  auto log = tasklog::Logger::WithoutFile();
  std::mutex mu;
  std::vector<int64_t> seen;
  Op op;
  op.log = log.get();
  op.bw_limit = "600k";
  op.on_transferred = [&](int64_t n) {
    std::lock_guard lock(mu);
    seen.push_back(n);
  };
  auto st = (*b)->UploadDir(base::Background(), (tmp.path() / "up").string(), "dst", &op);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fs::file_size(tmp.path() / "data" / "dst" / "big.bin"), size_t{3} << 20);

  // About five seconds of copying: a report each second, growing to the whole file.
  ASSERT_GE(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_GT(seen.back(), seen.front());
  EXPECT_GE(seen.back(), int64_t{3000} << 10);
  // The task log gets the first statistics line and the last one, not one per second.
  size_t logged = 0;
  for (const auto& line : log->Tail(200)) {
    if (line.find(", ETA ") != std::string::npos) ++logged;
  }
  EXPECT_GE(logged, 1u);
  EXPECT_LE(logged, 2u);
  EXPECT_LT(logged, seen.size());
}

}  // namespace
}  // namespace brevane::storage
