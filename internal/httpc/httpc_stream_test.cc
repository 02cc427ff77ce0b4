// Redirects followed on request, HEAD, and answers streamed piece by piece.

#include <gtest/gtest.h>

#include "internal/httpc/httpc.h"
#include "internal/notify/testing/capture.h"

namespace brevane::httpc {
namespace {

TEST(HttpcStream, RedirectsHeadAndStreaming) {
  notify::testing::CaptureServer srv;
  srv.SetAnswer("/moved", {302, "", {}});
  srv.SetAnswer("/elsewhere", {200, "there", {}});
  Request r;
  r.method = "GET";
  r.url = srv.URL("/moved");
  auto kept = Do(base::Background(), r);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->status, 302);  // not followed unless asked

  r.follow_redirects = true;
  long started = 0;
  int64_t length = 0;
  std::string got;
  r.on_head = [&](long status, const std::string&, int64_t len) -> base::Status {
    started = status;
    length = len;
    return {};
  };
  r.on_data = [&](std::string_view piece) -> base::Status {
    got.append(piece);
    return {};
  };
  auto streamed = Do(base::Background(), r);
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(started, 200);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(got, "there");
  EXPECT_TRUE(streamed->body.empty());

  // A refusal of the answer's start stops the transfer and is what the call returns.
  r.on_head = [](long, const std::string&, int64_t) -> base::Status {
    return base::Fail(base::ErrorKind::kInvalid, "not wanted");
  };
  auto refused = Do(base::Background(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not wanted");

  Request head;
  head.method = "HEAD";
  head.url = srv.URL("/elsewhere");
  auto h = Do(base::Background(), head);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
  EXPECT_EQ(srv.Requests().back().method, "HEAD");
}

}  // namespace
}  // namespace brevane::httpc
