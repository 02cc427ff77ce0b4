// Read ahead at its edges: a receiver that waits longer than its read timeout, a Close while it
// waits, and a receiver slower than its sender, for which the queue read ahead fills and reading
// goes on as it is taken.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/httpx/ws_test_util.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;

// A dialed client and the server's side of the same connection, with read ahead on the server's.
struct AheadPair {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<WebSocket> server_side;
  std::unique_ptr<wstest::WsServer> srv;
  std::shared_ptr<WebSocket> client;

  AheadPair() {
    srv = std::make_unique<wstest::WsServer>([this](std::shared_ptr<WebSocket> ws, Request&) {
      ws->SetReadLimit(262145);
      ws->SetReadAhead();
      std::lock_guard lk(mu);
      server_side = std::move(ws);
      cv.notify_all();
    });
    auto dialed = DialWebSocket(base::Background(), srv->Url(), {});
    EXPECT_TRUE(dialed.has_value()) << dialed.error().Message();
    if (dialed) client = *dialed;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return server_side != nullptr; });
  }
  ~AheadPair() {
    if (client) client->Close();
    if (server_side) server_side->Close();
  }
};

TEST(WebSocketAhead, WaitEndsAtTheTimeoutOrAtClose) {
  struct Case {
    const char* name;
    bool close;  // another thread closes the socket; else the read timeout passes
    base::ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"read timeout", false, base::ErrorKind::kDeadline, "websocket: read timeout"},
      {"close", true, base::ErrorKind::kCanceled, "websocket: closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AheadPair p;
    ASSERT_TRUE(p.client && p.server_side);
    // One message first, so that the reads ahead are under way when the wait begins.
    ASSERT_TRUE(p.client->Send("first", true).has_value());
    auto first = p.server_side->Receive();
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(first->data, "first");
    p.server_side->SetReadTimeout(c.close ? 60s : 300ms);
    std::thread closer;
    if (c.close) {
      closer = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        p.server_side->Close();
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto got = p.server_side->Receive();
    const auto waited = std::chrono::steady_clock::now() - t0;
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_LT(waited, 10s);
    // The socket is closed either way: a message sent now is never handed out.
    (void)p.client->Send("late", true);
    auto after = p.server_side->Receive();
    EXPECT_FALSE(after.has_value());
  }
}

TEST(WebSocketAhead, SlowReceiverGetsEveryMessageInOrder) {
  AheadPair p;
  ASSERT_TRUE(p.client && p.server_side);
  p.server_side->SetReadTimeout(20s);
  // Far more than the queue read ahead holds, in messages of every size up to the limit.
  constexpr int kMessages = 40;
  auto body = [](int i) {
    size_t n = (i % 3 == 0) ? 262145 : static_cast<size_t>(1 + i * 977);
    return std::string(n, static_cast<char>('a' + i % 26)) + std::to_string(i);
  };
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string m = body(i);
      if (m.size() > 262145) m.resize(262145);
      if (!p.client->SendOwned(std::move(m), true)) return;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    if (i % 8 == 0) std::this_thread::sleep_for(50ms);  // the queue fills meanwhile
    auto got = p.server_side->Receive();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::string want = body(i);
    if (want.size() > 262145) want.resize(262145);
    EXPECT_TRUE(got->data == want) << "message " << i << " has " << got->data.size() << " bytes";
  }
  sender.join();
}

}  // namespace
}  // namespace brevane::httpx
