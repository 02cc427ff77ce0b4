/*
 * Exercises Origin on plain strings and Do against an in-process capture server, whose request log
 * shows what was really sent.
 */
#include "internal/httpc/httpc.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/notify/testing/capture.h"

namespace brevane::httpc {
namespace {

using namespace std::chrono_literals;

TEST(HttpcTest, OriginKeepsPathsQueriesAndCredentialsOut) {
  EXPECT_EQ(Origin("https://hooks.example.com/services/T0/B0/SECRET?x=1"), "https://hooks.example.com");
  EXPECT_EQ(Origin("http://user:pw@h:8080/p"), "http://h:8080");
  EXPECT_EQ(Origin("not a url"), "(invalid URL)");
}

TEST(HttpcTest, AnswersAreCappedAndInjectionRefused) {
  notify::testing::CaptureServer srv;
  srv.SetAnswer("/big", {201, std::string(100000, 'x'), {}});
  Request r;
  r.url = srv.URL("/big/SECRET");
  r.body = "{}";
  r.headers = {{"X-A", "1"}};
  auto resp = Do(base::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  // The body is 100000 bytes and max_answer keeps its default, so 65536 bytes remain and the call
  // still succeeds.
  EXPECT_EQ(resp->body.size(), 64u * 1024u);
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].headers.at("x-a"), "1");
  EXPECT_EQ(srv.Requests()[0].body, "{}");

  // The CR LF would end X-A and begin a second header line, so Do has to fail before sending; the
  // log then still holds just the first request.
  r.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  auto bad = Do(base::Background(), r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("SECRET"), std::string::npos);
  EXPECT_EQ(srv.Requests().size(), 1u);  // nothing was sent
}

TEST(HttpcTest, ContextEndsAHangingRequest) {
  notify::testing::CaptureServer srv;
  srv.SetAnswer("/", {200, "late", 5s});
  auto ctx = base::WithCancel(base::Background());
  std::thread stop([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  Request r;
  r.url = srv.URL("/hang");
  auto t0 = std::chrono::steady_clock::now();
  auto resp = Do(ctx, r);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable std::thread terminates the process.
  stop.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "context canceled");
  // 3 s is below the default 20 s timeout, so that timeout cannot be what ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
}  // namespace brevane::httpc
