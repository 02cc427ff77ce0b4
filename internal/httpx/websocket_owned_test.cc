// Messages sent from buffers the caller gives up, and read into buffers that are handed out whole:
// every size in any order arrives whole and in order, over plain and TLS connections, and the read
// limit still holds after large messages have been read.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Under read ahead the receiver still sees every message whole and in order, then the peer's
// end as it was: its close, or a message over the limit.
TEST(WebSocketOwned, ReadAheadKeepsOrderAndTheEnd) {
  struct Case {
    const char* name;
    bool over_limit;  // the last message is one byte over the limit; else the peer closes
  };
  for (const Case& c : {Case{"close", false}, Case{"over the limit", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<WebSocket> server_side;
    std::mutex mu;
    std::condition_variable cv;
    wstest::WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) {
      ws->SetReadLimit(262145);
      ws->SetReadAhead();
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
    // The client reads too, as a peer does, so that the close handshake gets its answer.
    std::thread client_reader([&] { (void)ws->Receive(); });
    constexpr int kMessages = 12;
    for (int i = 0; i < kMessages - 1; ++i) {
      ws->SendAsync(OwnedPattern(i % 2 == 0 ? 262145 : 10 + static_cast<size_t>(i), i), true, nullptr);
    }
    // The last one waits until it is written, and with it every one queued before (Close drops
    // what is still queued).
    ASSERT_TRUE(ws->Send(OwnedPattern(10 + kMessages - 1, kMessages - 1), true).has_value());
    if (c.over_limit) {
      ws->SendAsync(OwnedPattern(262146, 99), true, nullptr);
    } else {
      ws->Close();
    }
    for (int i = 0; i < kMessages; ++i) {
      SCOPED_TRACE(i);
      auto got = server_side->Receive();
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(got->data == OwnedPattern(i % 2 == 0 ? 262145 : 10 + static_cast<size_t>(i), i));
    }
    auto end = server_side->Receive();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Message(), c.over_limit ? "websocket: message too big" : "websocket: closed");
    client_reader.join();
    ws->Close();
    server_side->Close();
  }
}

}  // namespace
}  // namespace brevane::httpx
