// A run search whose client goes away stops reading the catalogue: the request's context ends
// when the connection closes, and the read on the catalogue's reader stops with it instead of
// running to its end for nobody. The read is made slow on purpose: every connection opened after
// the fixture starts gets a LIKE that waits a little per call while `g_slow` is set (the search's
// candidates are each decided by LIKE), so a search over a thousand runs takes seconds.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

std::atomic<bool> g_slow{false};
std::atomic<int64_t> g_calls{0};

// LIKE for the patterns the run list sends ("%text%" without further wildcards): the text
// between the percent signs anywhere in the value, ASCII letters in either case.
void SlowLike(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (g_slow.load()) {
    ++g_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto* p = sqlite3_value_text(argv[0]);
  const auto* v = sqlite3_value_text(argv[1]);
  if (p == nullptr || v == nullptr) return sqlite3_result_null(ctx);
  std::string_view pat(reinterpret_cast<const char*>(p));
  const std::string_view val(reinterpret_cast<const char*>(v));
  while (!pat.empty() && pat.front() == '%') pat.remove_prefix(1);
  while (!pat.empty() && pat.back() == '%') pat.remove_suffix(1);
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const auto it = std::search(val.begin(), val.end(), pat.begin(), pat.end(),
                              [&](char a, char b) { return lower(a) == lower(b); });
  sqlite3_result_int(ctx, it != val.end() ? 1 : 0);
}

int RegisterSlowLike(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "like", 2, SQLITE_UTF8, nullptr, SlowLike, nullptr, nullptr);
}

class RunSearchStopTest : public WebTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterSlowLike)), SQLITE_OK);
    WebTest::SetUp();
    Start();
    viewer_ = MakeSession(MakeUser("vic", "viewer"));
    for (int i = 0; i < kRuns; ++i) {
      store::Run r;
      r.uuid = fmt::format("run-{}", i);
      r.job_name = "Shop";
      r.server_name = "db-a";
      r.method = "mysqldump";
      r.type = store::RunType::kFull;
      r.status = store::RunStatus::kSuccess;
      r.started_at = TimePoint(std::chrono::seconds(1'793'491'200 + i * 3600));
      r.dir_name = fmt::format("2026-11-{:02d}-full-{}", 1 + i % 28, i);
      ASSERT_TRUE(store_->CreateRun(r).has_value());
    }
  }
  void TearDown() override {
    g_slow = false;
    WebTest::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RegisterSlowLike));
  }

  static constexpr int kRuns = 1000;
  SessionCreds viewer_;
};

TEST_F(RunSearchStopTest, ASearchWhoseClientWentAwayStopsReading) {
  g_slow = true;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req =
      "GET /api/runs?q=2026 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + viewer_.cookie + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The search is under way (every one of its candidates is decided by the slow LIKE)...
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_calls.load() < 20 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(g_calls.load(), 20) << "the search never reached the catalogue";
  // ...when its client goes away without a word.
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t stopped = g_calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(g_calls.load(), stopped) << "the search read on after its client had gone";
  // Deciding every candidate takes a few thousand calls: the read stopped well before its end.
  EXPECT_LT(stopped, kRuns);

  // The reader it ran on answers the next request whole.
  g_slow = false;
  auto r = Do("GET", "/api/runs?q=2026&limit=1", "", {viewer_.cookie});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["total"], kRuns);
}

}  // namespace
}  // namespace brevane::api::testing
