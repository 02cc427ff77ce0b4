// The masking of frames against an independent peer (Debian's python3-websockets): every payload
// length around the word sizes the masking works in, and large messages that arrive in many
// pieces, both ways: the peer's masked frames to our server, and our client's masked frames to
// the peer, each echoed back and compared.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "internal/httpx/py_peer_test_util.h"
#include "internal/httpx/ws_test_util.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;

// Payload lengths: each remainder modulo 4, 8 and 32, and messages larger than one read.
const std::vector<size_t>& MaskLengths() {
  static const std::vector<size_t> lengths = {0,    1,    2,     3,     4,     5,      6,      7,     8,  9,
                                              15,   16,   17,    31,    32,    33,     39,     63,    65, 127,
                                              1000, 1001, 65535, 65536, 65539, 200003, 262145, 700001};
  return lengths;
}

// The same bytes as the scripts' pattern(n): no period that a key of four bytes could hide.
std::string MaskPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + n + i / 251) % 256);
  return s;
}

constexpr const char* kMaskPatternPy = R"PY(
def pattern(n):
    return bytes((i * 7 + n + i // 251) % 256 for i in range(n))
)PY";

constexpr const char* kMaskClientPy = R"PY(
import asyncio, sys, websockets

async def main(base, lengths):
    async with websockets.connect(base + "/ws", max_size=None) as ws:
        for n in lengths:
            data = pattern(n)
            await ws.send(data)
            back = await ws.recv()
            print(n, "same" if back == data else "differs", flush=True)

asyncio.run(main(sys.argv[1], [int(a) for a in sys.argv[2:]]))
)PY";

constexpr const char* kMaskServerPy = R"PY(
import asyncio, websockets

async def handler(ws, path):
    async for msg in ws:
        # What arrived, unmasked by the peer, must be the pattern of its length.
        ok = msg == pattern(len(msg))
        await ws.send(msg if ok else b"differs")

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

TEST(WebSocketMask, PeerFramesUnmaskedByOurServer) {
  if (!HavePeerLibrary()) GTEST_SKIP() << "python3-websockets is not installed: the peer cannot run";
  testutil::TempDir dir;
  testutil::WriteFile(dir / "client.py", std::string(kMaskPatternPy) + kMaskClientPy);
  wstest::WsServer* self = nullptr;
  wstest::WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) {
    ws->SetReadLimit(1u << 20);
    self->Echo(std::move(ws));
  });
  self = &srv;
  std::vector<std::string> args = {"ws://127.0.0.1:" + std::to_string(srv.port())};
  std::vector<std::string> want;
  for (size_t n : MaskLengths()) {
    args.push_back(std::to_string(n));
    want.push_back(std::to_string(n) + " same");
  }
  PyPeer peer((dir / "client.py").string(), args);
  std::vector<std::string> lines;
  EXPECT_EQ(peer.Finish(lines), 0);
  EXPECT_EQ(lines, want);
}

TEST(WebSocketMask, OurClientFramesUnmaskedByThePeer) {
  if (!HavePeerLibrary()) GTEST_SKIP() << "python3-websockets is not installed: the peer cannot run";
  testutil::TempDir dir;
  testutil::WriteFile(dir / "server.py", std::string(kMaskPatternPy) + kMaskServerPy);
  PyPeer peer((dir / "server.py").string(), {});
  std::string port = peer.Line();
  ASSERT_FALSE(port.empty());
  auto ws = DialWebSocket(base::Background(), "ws://127.0.0.1:" + port + "/", {});
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  (*ws)->SetReadTimeout(10s);
  (*ws)->SetReadLimit(1u << 20);
  for (size_t n : MaskLengths()) {
    SCOPED_TRACE(n);
    const std::string data = MaskPattern(n);
    // Both ways of sending: from a view (copied) and from a buffer given up.
    ASSERT_TRUE((*ws)->Send(data, true).has_value());
    auto m = (*ws)->Receive();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_TRUE(m->data == data) << "the peer read other bytes than were sent";
    ASSERT_TRUE((*ws)->SendOwned(std::string(data), true).has_value());
    m = (*ws)->Receive();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_TRUE(m->data == data) << "the peer read other bytes than were sent";
  }
  (*ws)->Close();
}

}  // namespace
}  // namespace brevane::httpx
