// Stream frames sent from the buffers they were built in and read without moving their payload:
// the kind byte, the order, the byte counter and the refusal of empty frames.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "internal/agent/protocol.h"
#include "internal/httpx/websocket.h"
#include "internal/httpx/ws_test_util.h"

namespace brevane::agent {
namespace {

// Records every message with the address of the buffer it arrived in.
class OwnedRecordingSocket final : public httpx::WebSocket {
 public:
  // The buffer is only an address to compare, never read through: the string that owned it may be
  // gone by the time a test looks.
  struct Sent {
    std::string data;
    const char* buffer = nullptr;
    bool owned = false;
  };
  base::Status Send(std::string_view data, bool) override {
    std::lock_guard lk(mu);
    sent.push_back({std::string(data), data.data(), false});
    return base::Ok();
  }
  base::Status SendOwned(std::string&& data, bool) override {
    std::lock_guard lk(mu);
    // Taken before the move, since a moved-from string need no longer point at the payload.
    const char* at = data.data();
    sent.push_back({std::move(data), at, true});
    return base::Ok();
  }
  base::Result<httpx::WSMessage> Receive() override {
    // An empty inbox reads as a closed socket, so a test that asks for one frame too many gets an
    // error and does not hang.
    if (inbox.empty()) return base::Fail(base::ErrorKind::kIo, "websocket: closed");
    auto m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
  void Start(std::function<void(httpx::WSMessage&&)>, std::function<void(const base::Error&)>) override {}
  void SetReadTimeout(Clock::duration) override {}
  void SetWriteTimeout(Clock::duration) override {}
  void SetReadLimit(size_t) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  bool IsTLS() const override { return false; }

  // Guards the sent list while senders write; the tests read it without the lock, once sending is
  // over.
  std::mutex mu;
  std::vector<Sent> sent;
  std::deque<httpx::WSMessage> inbox;
};

TEST(FrameOwned, PushedFramesGoOutFromTheirOwnBuffersInOrder) {
  OwnedRecordingSocket ws;
  std::atomic<int64_t> counter{0};
  std::vector<std::string> payloads;
  std::vector<const char*> buffers;
  {
    FrameSender frames(ws, kFrameData, &counter, 2);
    for (size_t i = 0; i < 9; ++i) {
      // Payloads of 1, 1001, 2001, 3001 bytes and so on up to 8001, with frame 4 at exactly
      // kFramePayload.
      size_t n = i == 4 ? kFramePayload : i * 1000 + 1;
      // One byte more than the payload: index 0 is room for the kind byte, and the '?' there must
      // be overwritten before the frame goes out.
      std::string frame(n + 1, '?');
      // The pattern shifts with the frame number (frame 2 starts with 3, 4, 5), so swapped or
      // displaced payloads do not compare equal.
      for (size_t k = 1; k <= n; ++k) frame[k] = static_cast<char>((k + i) & 0xff);
      // The copy and the address must both be taken before PushFrame, which is given the string
      // itself.
      payloads.push_back(frame.substr(1));
      buffers.push_back(frame.data());
      ASSERT_TRUE(frames.PushFrame(std::move(frame)));
    }
    ASSERT_TRUE(frames.Finish());
  }
  int64_t total = 0;
  for (const auto& p : payloads) total += static_cast<int64_t>(p.size());
  // Payload bytes only: the nine kind bytes are not counted.
  EXPECT_EQ(counter.load(), total);
  ASSERT_EQ(ws.sent.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ws.sent[i].owned);
    // No copy on the way (a short string lives inside its object, which moves).
    if (payloads[i].size() > 64) {
      // Frame 0, with its 1-byte payload, is the one the size check passes over.
      EXPECT_EQ(ws.sent[i].buffer, buffers[i]);
    }
    ASSERT_FALSE(ws.sent[i].data.empty());
    EXPECT_EQ(ws.sent[i].data[0], kFrameData);
    EXPECT_TRUE(ws.sent[i].data.substr(1) == payloads[i]);
  }
}

TEST(FrameOwned, EmptyFramesAreRefused) {
  OwnedRecordingSocket ws;
  FrameSender frames(ws, kFrameData);
  EXPECT_FALSE(frames.PushFrame(std::string()));
  EXPECT_FALSE(WriteFrameOwned(ws, kFrameData, std::string()));
  // The first byte is replaced, not kept or pushed along: "x{}" leaves as "r{}".
  ASSERT_TRUE(WriteFrameOwned(ws, kFrameResult, std::string("x{}")));
  // One message in all, so neither refused frame reached the socket.
  ASSERT_EQ(ws.sent.size(), 1u);
  EXPECT_EQ(ws.sent[0].data, "r{}");
  // Push keeps taking a bare payload.
  ASSERT_TRUE(frames.Push("abc"));
  // A refused empty frame does not spoil the sender: later frames go out and Finish succeeds.
  ASSERT_TRUE(frames.Finish());
  ASSERT_EQ(ws.sent.size(), 2u);
  EXPECT_EQ(ws.sent[1].data, "oabc");
}

TEST(FrameOwned, RawFramesKeepTheMessageBuffer) {
  OwnedRecordingSocket ws;
  ws.inbox.push_back({true, "opayload"});
  ws.inbox.push_back({false, "p"});
  ws.inbox.push_back({true, ""});
  auto f = ReadRawFrame(ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kFrameData);
  // The payload starts after the kind byte, while data still holds the whole message.
  EXPECT_EQ(f->payload(), "payload");
  EXPECT_EQ(f->data, "opayload");
  f = ReadRawFrame(ws);
  ASSERT_TRUE(f);
  // A kind byte alone is a valid frame with an empty payload; only a message of no bytes at all,
  // as the next one, is an error.
  EXPECT_EQ(f->kind, kFrameKeepAlive);
  EXPECT_EQ(f->payload(), "");
  f = ReadRawFrame(ws);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "empty frame");
}

// Over a real connection: frames queued several at a time arrive whole and in order, and the
// counter ends at the bytes that were written.
TEST(FrameOwned, QueuedFramesArriveWholeAndInOrderOverASocket) {
  httpx::wstest::WsServer srv(nullptr);
  auto dialed = httpx::DialWebSocket(base::Background(), srv.Url(), {});
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  auto ws = *dialed;
  std::atomic<int64_t> counter{0};
  constexpr size_t kFrames = 40;
  auto payload_of = [](size_t i) {
    // Every fifth frame is a full payload, the others grow with i: 1037 bytes for frame 1, 2443
    // for frame 39.
    std::string p(i % 5 == 0 ? kFramePayload : 1000 + i * 37, '\0');
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((k * 31 + i) & 0xff);
    return p;
  };
  int64_t total = 0;
  std::thread reader;
  std::vector<std::string> got;
  std::string read_error;
  // Reads the frames back from the same connection while they are still being sent. It fills got
  // and read_error without a lock, so both may be read only after the join.
  reader = std::thread([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      auto f = ReadRawFrame(*ws);
      if (!f) {
        read_error = f.error().Message();
        return;
      }
      if (f->kind != kFrameData) {
        read_error = "wrong kind";
        return;
      }
      got.emplace_back(f->payload());
    }
  });
  {
    FrameSender frames(*ws, kFrameData, &counter, 4);
    for (size_t i = 0; i < kFrames; ++i) {
      std::string p = payload_of(i);
      total += static_cast<int64_t>(p.size());
      ASSERT_TRUE(frames.PushFrame("?" + p));
    }
    ASSERT_TRUE(frames.Finish());
    // Checked after Finish, because frames may still be queued before it.
    EXPECT_EQ(counter.load(), total);
  }
  reader.join();
  // Compared before the count, so that a reader that stopped early reports its reason and not just
  // a short list.
  ASSERT_EQ(read_error, "");
  ASSERT_EQ(got.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) EXPECT_TRUE(got[i] == payload_of(i)) << i;
  // A closed socket fails the next frame, and nothing is counted for it.
  ws->Close();
  // Shares the counter of the first sender, so a byte counted for the failed frame would show as a
  // difference from total.
  FrameSender after(*ws, kFrameData, &counter, 4);
  (void)after.PushFrame("?abc");
  // The push result is ignored because a queued frame may fail only later; Finish is where the
  // failure must show.
  EXPECT_FALSE(after.Finish());
  EXPECT_EQ(counter.load(), total);
}

}  // namespace
}  // namespace brevane::agent
