// An independent peer: Debian's python3-websockets as a client of our server and as a server for
// our client, with fragmented messages, pings from the peer, close codes and reasons.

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

// Two connections run in turn, and each step prints one line for the test to compare. The list
// given to send goes out as fragments of one message, so the echo must come back joined. The
// second connection asks for a limit of 1000, sends 2000 characters and prints the code of the
// close it gets.
constexpr const char* kClientScript = R"PY(
import asyncio, sys, websockets

async def main(base):
    async with websockets.connect(base + "/ws", max_size=None) as ws:
        await ws.send("text one")
        print("text", await ws.recv(), flush=True)
        await ws.send(["frag-", "mented ", "text"])
        print("fragmented", await ws.recv(), flush=True)
        data = bytes(range(256)) * 1000
        await ws.send(data)
        r = await ws.recv()
        print("binary", type(r).__name__, len(r), r == data, flush=True)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        print("pong", flush=True)
        await ws.close()
        print("closed", ws.close_code, flush=True)
    async with websockets.connect(base + "/ws?limit=1000", max_size=None) as ws:
        await ws.send("y" * 2000)
        try:
            await asyncio.wait_for(ws.recv(), 5)
            print("no close", flush=True)
        except websockets.ConnectionClosed as e:
            print("limit close", e.code, flush=True)

asyncio.run(main(sys.argv[1]))
)PY";

TEST(WebSocketPeer, PythonClientAgainstOurServer) {
  if (!HavePeerLibrary())
    GTEST_SKIP() << "python3-websockets is not installed: the independent peer cannot run";
  testutil::TempDir dir;
  testutil::WriteFile(dir / "client.py", kClientScript);
  wstest::WsServer* self = nullptr;
  // The handler calls Echo on the server that is still being constructed here, so it goes through
  // self, captured by reference. The pointer must be set before the peer starts, as the first
  // upgrade uses it.
  wstest::WsServer srv([&](std::shared_ptr<WebSocket> ws, Request& r) {
    // Just the script's second URL carries this parameter. The first connection keeps the default
    // limit because its 256000-byte message has to pass.
    if (!r.url.Query().Get("limit").empty()) ws->SetReadLimit(1000);
    self->Echo(std::move(ws));
  });
  self = &srv;
  PyPeer peer((dir / "client.py").string(), {"ws://127.0.0.1:" + std::to_string(srv.port())});
  std::vector<std::string> lines;
  // An uncaught Python exception ends the script with a nonzero code, so the code shows a failure
  // that printed no line of its own.
  int code = peer.Finish(lines);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(code, 0) << all;
  // 256 byte values times 1000 make the 256000. Close code 1000 is a normal closure and 1009 is a
  // message too big.
  const std::vector<std::string> want = {
      "text text one",   "fragmented frag-mented text", "binary bytes 256000 True", "pong", "closed 1000",
      "limit close 1009"};
  EXPECT_EQ(lines, want) << all;
}

// Text messages act as commands to the handler, and what matches none of them is echoed with its
// type kept. The script binds port 0 and prints the chosen port first, then waits on a future that
// never completes, so it serves until its process is ended.
constexpr const char* kServerScript = R"PY(
import asyncio, http, sys, websockets

async def handler(ws, path):
    async for msg in ws:
        if msg == "header":
            await ws.send(ws.request_headers.get("Authorization", "none"))
        elif msg == "fragment":
            await ws.send(["frag", "ment", "ed"])
        elif msg == "ping":
            pong = await ws.ping(b"x")
            await asyncio.wait_for(pong, 5)
            await ws.send("pong came")
        elif msg == "close":
            await ws.close(4000, "bye now")
        else:
            await ws.send(msg)

def refuse(path, headers):
    if path == "/refuse":
        return (http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"go away\n")
    return None

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, process_request=refuse) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

TEST(WebSocketPeer, OurClientAgainstAPythonServer) {
  if (!HavePeerLibrary())
    GTEST_SKIP() << "python3-websockets is not installed: the independent peer cannot run";
  testutil::TempDir dir;
  testutil::WriteFile(dir / "server.py", kServerScript);
  PyPeer peer((dir / "server.py").string(), {});
  // The port is printed once the server listens, so reading this line also makes sure that the
  // dials below find it ready.
  std::string port = peer.Line();
  ASSERT_FALSE(port.empty());
  std::string base = "ws://127.0.0.1:" + port;

  // The script's process_request hook answers this path before any upgrade. Both the status and
  // the body text must reach the caller through the error.
  auto refused = DialWebSocket(base::Background(), base + "/refuse", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrWSRefusedStatus(refused.error()), 403) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("go away"), std::string::npos) << refused.error().Message();

  WSDialOptions o;
  // The header travels in the upgrade request, and the "header" command reads it back from there.
  o.headers["Authorization"] = "Bearer k1";
  auto ws = DialWebSocket(base::Background(), base + "/", o);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  (*ws)->SetReadTimeout(10s);
  struct Case {
    std::string send;
    std::string want;
  };
  // For "fragment" three pieces must come out of one Receive. For "ping" the script answers only
  // after it has our pong, so the client must reply to the ping by itself while the test waits in
  // Receive.
  const std::vector<Case> cases = {
      {"header", "Bearer k1"}, {"fragment", "fragmented"}, {"ping", "pong came"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    ASSERT_TRUE((*ws)->Send(c.send, false).has_value()) << c.send;
    auto m = (*ws)->Receive();
    ASSERT_TRUE(m.has_value()) << c.send << ": " << m.error().Message();
    EXPECT_EQ(m->data, c.want);
    EXPECT_FALSE(m->binary);
  }
  // Binary data equals none of the script's text commands, so it falls through to the echo.
  std::string big(700000, 'b');
  ASSERT_TRUE((*ws)->Send(big, true).has_value());
  auto m = (*ws)->Receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, big);
  // The peer's close with its reason.
  ASSERT_TRUE((*ws)->Send("close", false).has_value());
  // The peer closes with code 4000 and "bye now". The reason is appended to the usual closed
  // message, while the code does not appear in it.
  auto end = (*ws)->Receive();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Message(), "websocket: closed: bye now");
  EXPECT_EQ(end.error().kind(), base::ErrorKind::kIo);
}

}  // namespace
}  // namespace brevane::httpx
