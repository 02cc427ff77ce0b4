// Messages sent from buffers the caller gives up, and read into buffers that are handed out whole:
// every size in any order arrives whole and in order, over plain and TLS connections, and the read
// limit still holds after large messages have been read.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpx/ws_test_util.h"

namespace brevane::httpx {
namespace {

// Bytes of every value, or for a text message printable ASCII (text must be valid UTF-8).
std::string OwnedPattern(size_t n, int seed, bool text = false) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    size_t v = i * 131 + static_cast<size_t>(seed) * 7;
    s[i] = text ? static_cast<char>('a' + v % 26) : static_cast<char>(v & 0xff);
  }
  return s;
}

TEST(WebSocketOwned, MessagesOfEverySizeArriveWholeAndInOrder) {
  testutil::TempDir dir;
  auto cert = wstest::MakeCert(dir.path().string(), "owned");
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    ServerOptions so;
    if (tls) {
      so.tls_cert_file = cert.cert;
      so.tls_key_file = cert.key;
    }
    // The server echoes with its own reads and writes, so both ends read through the same path.
    wstest::WsServer srv(nullptr, so);
    WSDialOptions o;
    o.ca_file = cert.cert;
    auto dialed = DialWebSocket(base::Background(), srv.Url(tls ? "wss" : "ws"), o);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
    auto ws = *dialed;
    // Small after large and large after small: a buffer sized by the last message must neither
    // cut the next one nor leave stale bytes in it.
    const std::vector<size_t> sizes = {262145, 1, 0, 262145, 70000, 262144, 5, 600000, 3, 262145};
    std::vector<std::string> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string m = OwnedPattern(sizes[i], static_cast<int>(i), i % 3 == 2);
      sent.push_back(m);
      ASSERT_TRUE(ws->SendOwned(std::move(m), i % 3 != 2).has_value());
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(i);
      auto got = ws->Receive();
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->binary, i % 3 != 2);
      EXPECT_EQ(got->data.size(), sent[i].size());
      EXPECT_TRUE(got->data == sent[i]);
    }
    ws->Close();
  }
}

TEST(WebSocketOwned, ReadLimitHoldsAfterLargeMessages) {
  std::shared_ptr<WebSocket> server_side;
  std::mutex mu;
  std::condition_variable cv;
  wstest::WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) {
    std::lock_guard lk(mu);
    server_side = std::move(ws);
    cv.notify_all();
  });
  auto dialed = DialWebSocket(base::Background(), srv.Url(), {});
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  auto ws = *dialed;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return server_side != nullptr; }));
  }
  server_side->SetReadLimit(262145);
  ASSERT_TRUE(ws->SendOwned(OwnedPattern(262145, 1), true).has_value());
  auto first = server_side->Receive();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->data, OwnedPattern(262145, 1));
  // One byte over the limit after a message of the limit's size.
  (void)ws->SendOwned(OwnedPattern(262146, 2), true);
  auto over = server_side->Receive();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "websocket: message too big");
  ws->Close();
  server_side->Close();
}

TEST(WebSocketOwned, QueuedMessagesGoOutInOrderAndFailAfterClose) {
  wstest::WsServer srv(nullptr);
  auto dialed = DialWebSocket(base::Background(), srv.Url(), {});
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  auto ws = *dialed;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<size_t, bool>> done;  // message index, written
  constexpr size_t kQueued = 24;
  for (size_t i = 0; i < kQueued; ++i) {
    ws->SendAsync(OwnedPattern(100000 + i, static_cast<int>(i)), true,
                  [&, i](std::optional<base::Error> err) {
                    std::lock_guard lk(mu);
                    done.emplace_back(i, !err);
                    cv.notify_all();
                  });
  }
  for (size_t i = 0; i < kQueued; ++i) {
    SCOPED_TRACE(i);
    auto got = ws->Receive();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->data == OwnedPattern(100000 + i, static_cast<int>(i)));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done.size() == kQueued; }));
    for (size_t i = 0; i < kQueued; ++i) EXPECT_EQ(done[i], std::make_pair(i, true));
  }
  ws->Close();
  std::optional<base::Error> after;
  bool called = false;
  ws->SendAsync(std::string(10, 'x'), true, [&](std::optional<base::Error> err) {
    std::lock_guard lk(mu);
    after = std::move(err);
    called = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return called; }));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Message(), "websocket: closed");
}

}  // namespace
}  // namespace brevane::httpx
