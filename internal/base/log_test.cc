/*
 * Logs through the public calls and checks the finished lines as a sink, a writer or a child
 * process's standard error receives them. The log's destination and TZ belong to the whole
 * process, so guard objects change them for one scope and put the old state back. Where a line is
 * taken apart, its prefix counts as 20 characters.
 */
#include "internal/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/io.h"

namespace brevane::base {
namespace {

using ::testing::MatchesRegex;

// Collects the log's lines for one test and restores the previous destination afterwards.
class CapturedLog {
 public:
  CapturedLog() {
    previous_ = SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // Swapping the sink takes the log's lock, so once this returns no thread is still inside the
  // lambda that uses this object.
  ~CapturedLog() { SetLogSink(std::move(previous_)); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// Sets TZ for the test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself; without tzset the change might not show.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, which is restored differently from a TZ set to an empty text.
  std::optional<std::string> old_;
};

TEST(LogTest, LinesBeginWithLocalDateAndTime) {
  CapturedLog log;
  Logf("scheduler: job {} started", 7);
  // Log drops this break and adds its own, so the line ends with one, not two.
  Log("already ends with a break\n");
  Log("");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string stamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
  EXPECT_THAT(lines[0], MatchesRegex(stamp + "scheduler: job 7 started\n$"));
  EXPECT_THAT(lines[1], MatchesRegex(stamp + "already ends with a break\n$"));
  EXPECT_THAT(lines[2], MatchesRegex(stamp + "\n$"));
}

TEST(LogTest, PrefixUsesTheLocalZone) {
  // 2024-04-30 23:00:00.999 UTC
  auto t = std::chrono::system_clock::from_time_t(1714518000) + std::chrono::milliseconds(999);
  {
    // 23:00 plus nine hours crosses midnight into 1 May; the 999 ms must not round up to 08:00:01.
    ScopedTz tz("Asia/Tokyo");  // UTC+9, no daylight saving
    EXPECT_EQ(LogPrefix(t), "2024/05/01 08:00:00 ");
  }
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(LogPrefix(t), "2024/04/30 23:00:00 ");
    // Before 1970 the second is still the one the moment falls in.
    EXPECT_EQ(LogPrefix(std::chrono::system_clock::from_time_t(-1) + std::chrono::milliseconds(500)),
              "1969/12/31 23:59:59 ");
  }
}

TEST(LogTest, ConcurrentLinesLandWhole) {
  CapturedLog log;
  constexpr int kThreads = 8, kLines = 200;
  {
    // The jthreads join at the end of this block, so all 1600 lines are in before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; i++) Logf("worker {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::map<int, int> next;  // each thread's lines keep their order
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "worker %d line %d", &t, &i), 2) << line;
    // A thread's count starts at 0 in the map, so a lost, repeated or reordered line breaks the
    // match.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.size(), 20 + fmt::format("worker {} line {} ", t, i).size() + 100 + 1);
  }
}

TEST(LogTest, WriterDestination) {
  StringWriter w;
  SetLogWriter(&w);
  Log("to the writer");
  // The sink holds a bare pointer to w, so it must go before w does.
  SetLogWriter(nullptr);
  EXPECT_THAT(w.str, MatchesRegex("^[0-9/]{10} [0-9:]{8} to the writer\n$"));
}

TEST(LogDeathTest, FatalLogsThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalf("opening the database: {}", "disk I/O error"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} opening the database: disk I/O error\n$");
}

}  // namespace
}  // namespace brevane::base
