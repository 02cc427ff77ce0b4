// WebSocket connections with both ends ours over loopback: messages both ways, refused upgrades,
// the read limit, timeouts, concurrent writers, Start, Close, and a server that shuts down or goes
// away under its upgraded sockets.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/httpx/ws_test_util.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;
using wstest::WsServer;

// Hands each upgraded socket to the test.
struct Inbox {
  // Guards sockets: handlers put them in from the server's side while the test's thread waits for
  // them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WebSocket>> sockets;
  void Put(std::shared_ptr<WebSocket> ws) {
    std::lock_guard lk(mu);
    sockets.push_back(std::move(ws));
    cv.notify_all();
  }
  // Gives the socket that arrived as number i, counting from 0, or null if it has not come within
  // 10 seconds, so callers check the result. The socket stays in the list: a later call with the
  // same i returns it again, and the inbox keeps sharing its ownership.
  std::shared_ptr<WebSocket> Wait(size_t i = 0) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return sockets.size() > i; });
    return sockets.size() > i ? sockets[i] : nullptr;
  }
};

// A failed dial is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller gets null and must stop there itself.
std::shared_ptr<WebSocket> MustDial(const std::string& url, WSDialOptions o = {}) {
  auto ws = DialWebSocket(base::Background(), url, o);
  EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().Message());
  return ws ? *ws : nullptr;
}

TEST(WebSocket, CarriesTextAndBinaryMessagesBothWays) {
  // Without a handler of the test's own the server echoes what it reads.
  WsServer srv(nullptr);
  auto ws = MustDial(srv.Url());
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->IsTLS());
  EXPECT_EQ(ws->RemoteAddr(), "127.0.0.1:" + std::to_string(srv.port()));
  struct Case {
    std::string data;
    bool binary;
  };
  std::string bin(70000, '\0');
  // The cast keeps the low byte, and as 7 is odd, each run of 256 bytes holds every value once.
  // The 70000 bytes also exceed 65535, the most a frame's 16-bit length can state, so the 64-bit
  // form is used.
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i * 7);
  // The empty message must still arrive as a message. The single byte 0xff is not valid UTF-8, so
  // it can travel only as binary.
  const std::vector<Case> cases = {
      {"hello", false}, {"", false}, {bin, true}, {std::string(1, '\xff'), true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(ws->Send(c.data, c.binary).has_value());
    auto m = ws->Receive();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->data, c.data);
    EXPECT_EQ(m->binary, c.binary);
  }
  ws->Close();
}

TEST(WebSocket, UpgradedSocketsHoldNoWorker) {
  ServerOptions o;
  // With one worker, a socket that kept its worker after the upgrade would leave none to answer
  // the second dial.
  o.max_workers = 1;
  o.max_queued_requests = 8;
  Inbox inbox;
  WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); }, o);
  std::vector<std::shared_ptr<WebSocket>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(MustDial(srv.Url()));
    ASSERT_TRUE(clients.back());
    // Waiting for each socket before the next dial keeps the two lists in step: number i in the
    // inbox is the other end of clients[i], which the exchange below relies on.
    ASSERT_TRUE(inbox.Wait(static_cast<size_t>(i)));
  }
  EXPECT_LE(srv.server().WorkerCount(), 1u);
  EXPECT_EQ(srv.server().ConnectionCount(), 5u);
  // The one worker still answers, and every upgraded socket still carries messages.
  auto refused = DialWebSocket(base::Background(), srv.Url("ws", "/refuse"), {});
  EXPECT_FALSE(refused.has_value());
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(clients[i]->Send("ping " + std::to_string(i), false).has_value());
    // The test reads on the server's side directly, so nothing is echoed here.
    auto m = inbox.Wait(i)->Receive();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, "ping " + std::to_string(i));
  }
}

TEST(WebSocket, RefusedUpgradeFailsWithTheStatus) {
  WsServer srv(nullptr);
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  // One path is refused with its own text and the other is not found. In both cases the status and
  // the answer's text must be in the error, under the same error kind.
  const std::vector<Case> cases = {{"/refuse", 401, "agent key required"}, {"/nowhere", 404, "not found"}};
  for (const auto& c : cases) {
    auto ws = DialWebSocket(base::Background(), srv.Url("ws", c.path), {});
    ASSERT_FALSE(ws.has_value()) << c.path;
    EXPECT_TRUE(ws.error().Is(ErrWSRefused())) << ws.error().Message();
    EXPECT_TRUE(ws.error().Is(base::ErrorKind::kPermission));
    EXPECT_EQ(ErrWSRefusedStatus(ws.error()), c.status);
    EXPECT_NE(ws.error().Message().find(c.text), std::string::npos) << ws.error().Message();
  }
  // An error of the same kind that did not come from a refused upgrade has no status, which is
  // told by 0.
  EXPECT_EQ(ErrWSRefusedStatus(base::Error(base::ErrorKind::kPermission, "other")), 0);
}

// A plain request on the upgrade route, from a raw socket.
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The empty string returned here fails the caller's check of the status line, so a failed
  // connection does not go unnoticed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Bounds each recv to 5 seconds, so a server that keeps the connection open cannot hang the
  // test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Reads until the server closes, which the requests ask for with "Connection: close". An error
  // or the timeout ends the loop too, and what had arrived by then is returned.
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(WebSocket, NoUpgradeRequestIsAnswered400) {
  // None of the requests below may reach the handler, so being called at all is the failure.
  WsServer srv([](std::shared_ptr<WebSocket>, Request&) { ADD_FAILURE() << "upgraded"; });
  // In order: no upgrade headers, no key, version 8 in place of 13, and POST in place of GET. The
  // last three are otherwise upgrade requests, so each tests one condition alone.
  const std::vector<std::string> requests = {
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Version: "
      "13\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Version: "
      "8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      "POST /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Version: "
      "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n",
  };
  for (const auto& req : requests) {
    std::string answer = RawExchange(srv.port(), req);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find("websocket: not an upgrade request"), std::string::npos) << answer;
    EXPECT_EQ(srv.LastUpgradeError(), "websocket: not an upgrade request");
  }
}

TEST(WebSocket, MessagesOverTheReadLimitFailAndClose) {
  struct Case {
    std::optional<size_t> limit;
    // The largest message that must still pass. With a limit of 1000, 1000 bytes are received and
    // 1001 are refused.
    size_t fits;
  };
  const std::vector<Case> cases = {{std::nullopt, kWSDefaultReadLimit}, {1000, 1000}};
  for (const auto& c : cases) {
    Inbox inbox;
    WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) {
      // Set before the socket is handed over, so that the test cannot read under the old limit.
      if (c.limit) ws->SetReadLimit(*c.limit);
      inbox.Put(std::move(ws));
    });
    auto client = MustDial(srv.Url());
    ASSERT_TRUE(client);
    auto server_side = inbox.Wait();
    ASSERT_TRUE(server_side);
    ASSERT_TRUE(client->Send(std::string(c.fits, 'a'), true).has_value());
    auto ok = server_side->Receive();
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(ok->data.size(), c.fits);
    // The client reads meanwhile, as a peer does: the close handshake needs its answer.
    std::optional<base::Result<WSMessage>> after;
    // The thread writes after, so the test looks at it only once the thread has been joined.
    std::thread reader([&] { after = client->Receive(); });
    ASSERT_TRUE(client->Send(std::string(c.fits + 1, 'b'), true).has_value());
    auto big = server_side->Receive();
    reader.join();
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().Message(), "websocket: message too big");
    // The two ends report different kinds: the side that refused the message sees invalid input,
    // while its peer below sees a connection that ended.
    EXPECT_EQ(big.error().kind(), base::ErrorKind::kInvalid);
    // The client hears the close.
    ASSERT_FALSE(after->has_value());
    auto& after_err = *after;
    EXPECT_TRUE(after_err.error().Message().starts_with("websocket: closed")) << after_err.error().Message();
    EXPECT_EQ(after_err.error().kind(), base::ErrorKind::kIo);
  }
}

TEST(WebSocket, ReadTimeoutFailsAndCloses) {
  Inbox inbox;
  WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); });
  auto client = MustDial(srv.Url());
  ASSERT_TRUE(client);
  // Nothing is sent to this client, so its Receive can end only by the timeout.
  client->SetReadTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  auto m = client->Receive();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), base::ErrorKind::kDeadline) << m.error().Message();
  // The lower bound shows that Receive really waited, with 50 ms of slack below the 200 ms set.
  // The upper bound is wide for slow machines.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
  // A read timeout ends the whole connection, not just the one Receive, so sending fails as well.
  EXPECT_FALSE(client->Send("late", false).has_value());
  // The server side sees its peer gone.
  auto server_side = inbox.Wait();
  ASSERT_TRUE(server_side);
  server_side->SetReadTimeout(5s);
  EXPECT_FALSE(server_side->Receive().has_value());
}

TEST(WebSocket, WriteTimeoutFailsWhenThePeerDoesNotRead) {
  Inbox inbox;
  WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); });
  auto client = MustDial(srv.Url());  // never reads
  ASSERT_TRUE(client);
  auto server_side = inbox.Wait();
  ASSERT_TRUE(server_side);
  server_side->SetWriteTimeout(300ms);
  // Up to 200 chunks of 1 MiB are far more than the socket buffers take. The first sends may
  // succeed, then one has to wait for the peer and runs into the timeout.
  std::string chunk(1 << 20, 'x');
  std::optional<base::Error> err;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && !err; ++i) {
    auto st = server_side->Send(chunk, true);
    if (!st) err = st.error();
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), base::ErrorKind::kDeadline) << err->Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A write that timed out may have left part of a frame on the wire, so no further message can
  // follow on this connection.
  EXPECT_FALSE(server_side->Send("more", false).has_value());
}

TEST(WebSocket, ConcurrentSendsNeverInterleave) {
  Inbox inbox;
  WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); });
  auto client = MustDial(srv.Url());
  ASSERT_TRUE(client);
  auto server_side = inbox.Wait();
  ASSERT_TRUE(server_side);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes from a few bytes to beyond a TCP buffer, all of one letter per sender.
        size_t size = 8 + static_cast<size_t>((i * 7919 + t * 104729) % 300000);
        // The head names the sender and its running number, and the letter fills the rest. Sender
        // 3's message 12 begins "3:12:" and goes on with d's, so bytes of another sender would
        // show.
        std::string msg = fmt::format("{}:{}:", t, i);
        msg += std::string(size, static_cast<char>('a' + t));
        EXPECT_TRUE(client->Send(msg, true).has_value());
      }
    });
  }
  // Holds the number expected next from each sender, starting at 0. Messages of different senders
  // may arrive in any order, but those of one sender must come as 0, 1, 2 and so on.
  std::map<int, int> next;
  for (int n = 0; n < kThreads * kEach; ++n) {
    // Reading runs while the senders are still at work and they are joined afterwards. Joining
    // first would hang, as their sends block once the buffers are full.
    auto m = server_side->Receive();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m->data.c_str(), "%d:%d:", &t, &i), 2);
    EXPECT_EQ(i, next[t]++) << "sender " << t << " out of order";
    std::string head = fmt::format("{}:{}:", t, i);
    // The head is formatted again only for its length: "3:12:" has 5 characters, so the body
    // starts at index 5.
    std::string_view body = std::string_view(m->data).substr(head.size());
    EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + t)), std::string_view::npos) << "mixed message";
  }
  for (auto& s : senders) s.join();
}

TEST(WebSocket, StartDeliversInOrderOnTheIoThreads) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::vector<std::string> ends;
  // Counted before the server exists, so the bound below covers the server's threads as well as
  // what Start might add.
  int threads_before = wstest::ProcessThreads();
  WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) {
    // From here messages come through the first callback and the end through the second. Both run
    // on other threads than the test's, so they fill the lists under mu.
    ws->Start(
        [&](WSMessage&& m) {
          std::lock_guard lk(mu);
          got.push_back(std::move(m.data));
          cv.notify_all();
        },
        [&](const base::Error& e) {
          std::lock_guard lk(mu);
          ends.push_back(e.Message());
          cv.notify_all();
        });
  });
  auto client = MustDial(srv.Url());
  ASSERT_TRUE(client);
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(client->Send(std::to_string(i), false).has_value());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return got.size() == kCount; }));
    // The numbers were sent in rising order, so entry i must be the text of i. This catches a
    // lost, doubled or swapped message.
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
  }
  // No thread of its own: the server's and the pool's threads only.
  EXPECT_LE(wstest::ProcessThreads(), threads_before + 8);
  client->Close();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !ends.empty(); }));
  // The lock is released for the sleep, as a second end callback would need it to add its entry.
  lk.unlock();
  std::this_thread::sleep_for(100ms);  // a second end would come now
  lk.lock();
  EXPECT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("websocket: closed")) << ends[0];
}

TEST(WebSocket, CloseUnblocksAWaitingReceiveAndSend) {
  Inbox inbox;
  WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); });
  auto client = MustDial(srv.Url());
  ASSERT_TRUE(client);
  auto server_side = inbox.Wait();
  ASSERT_TRUE(server_side);
  // A Receive that waits for a message that never comes.
  std::atomic<bool> receive_done{false};
  // Written by the reader thread and read only after the join.
  std::optional<base::Error> receive_err;
  std::thread reader([&] {
    auto m = client->Receive();
    if (!m) receive_err = m.error();
    receive_done = true;
  });
  // Gives the thread time to get into Receive, so that Close meets a waiting call and not one that
  // has yet to start.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(receive_done);
  auto start = std::chrono::steady_clock::now();
  client->Close();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_TRUE(receive_err.has_value());
  EXPECT_FALSE(client->Send("after", false).has_value());
  client->Close();  // again: nothing happens
  // The peer hears a clean close.
  auto m = server_side->Receive();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "websocket: closed");
}

TEST(WebSocket, CloseUnblocksASendThatCannotFinish) {
  Inbox inbox;
  WsServer srv([&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); });
  auto client = MustDial(srv.Url());  // never reads
  ASSERT_TRUE(client);
  auto server_side = inbox.Wait();
  ASSERT_TRUE(server_side);
  std::atomic<bool> stuck{false};
  std::optional<base::Error> err;
  // The client does not read, so the sends fill the buffers and one then blocks. The loop ends at
  // the first error, which Close has to cause.
  std::thread writer([&] {
    std::string chunk(1 << 20, 'y');
    for (int i = 0; i < 500; ++i) {
      stuck = true;
      auto st = server_side->Send(chunk, true);
      if (!st) {
        err = st.error();
        return;
      }
    }
  });
  // Let the socket buffers fill, then close from here.
  std::this_thread::sleep_for(500ms);
  // The flag is set as the first Send begins. It shows that the writer runs, while the sleep above
  // is what lets the buffers fill.
  ASSERT_TRUE(stuck);
  auto start = std::chrono::steady_clock::now();
  server_side->Close();
  writer.join();
  // Close must not wait for the unsent data to drain, since the peer would never take it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(err.has_value());
}

TEST(WebSocket, ServerShutdownClosesUpgradedSockets) {
  enum class How { kShutdown, kClose, kDestroy };
  // Each way of ending gets its own server and three fresh clients. The kDestroy case goes through
  // Stop.
  for (How how : {How::kShutdown, How::kClose, How::kDestroy}) {
    Inbox inbox;
    auto srv = std::make_unique<WsServer>(
        [&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); });
    std::vector<std::shared_ptr<WebSocket>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(MustDial(srv->Url()));
      ASSERT_TRUE(clients.back());
      ASSERT_TRUE(inbox.Wait(static_cast<size_t>(i)));
    }
    auto start = std::chrono::steady_clock::now();
    if (how == How::kShutdown) {
      // Idle upgraded sockets must not use up the 10 seconds: Shutdown has to close them, succeed
      // and leave no connection counted. The 4 second bound below would catch a wait.
      auto st = srv->server().Shutdown(10s);
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(srv->server().ConnectionCount(), 0u);
    } else if (how == How::kClose) {
      srv->server().Close();
    } else {
      srv->Stop();
    }
    for (auto& c : clients) {
      c->SetReadTimeout(5s);
      auto m = c->Receive();
      ASSERT_FALSE(m.has_value());
      // Any error but a deadline will do. A deadline would mean that the client waited its 5
      // seconds without hearing that the server had gone.
      EXPECT_NE(m.error().kind(), base::ErrorKind::kDeadline) << m.error().Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The server's sockets, still held here, are closed.
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(inbox.Wait(i)->Send("x", false).has_value());
  }
}

// Objects taken over from a server that has gone fail as closed; nothing touches the server's
// freed state (the sanitizer build proves it).
TEST(WebSocket, UpgradedAndTakenOverConnectionsOutliveTheServer) {
  // The inbox, the mutex and taken are declared before the servers, so they are still there for as
  // long as a handler can refer to them.
  Inbox inbox;
  std::mutex mu;
  std::unique_ptr<Conn> taken;
  auto srv =
      std::make_unique<WsServer>([&](std::shared_ptr<WebSocket> ws, Request&) { inbox.Put(std::move(ws)); });
  auto client = MustDial(srv->Url());
  ASSERT_TRUE(client);
  auto server_side = inbox.Wait();
  ASSERT_TRUE(server_side);
  // A raw taken-over connection too, through a second server.
  ServerOptions o;
  // With port 0 the system picks a free port, which is why the address is asked for only after
  // Listen.
  o.addr = "127.0.0.1:0";
  o.error_log = [](std::string_view) {};
  // The handler sends no answer: it takes the connection out of the server and leaves it in taken.
  // If that fails, taken stays null and the wait below fails the test.
  auto raw = std::make_unique<Server>(o, [&](ResponseWriter& w, Request&) {
    auto c = w.Hijack();
    if (!c) return;
    std::lock_guard lk(mu);
    taken = std::move(*c);
  });
  ASSERT_TRUE(raw->Listen().has_value());
  std::string addr = raw->Addr();
  std::thread serving([&] { (void)raw->Serve(); });
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lk(mu);
    return taken != nullptr;
  }));

  srv.reset();
  // The order matters: Close makes Serve return, the join waits for that, and only then is the
  // server destroyed. Destroyed earlier, it would be gone under a running Serve.
  raw->Close();
  serving.join();
  raw.reset();

  auto st = server_side->Send("after", false);
  ASSERT_FALSE(st.has_value());
  auto m = server_side->Receive();
  ASSERT_FALSE(m.has_value());
  // Returns nothing to check. It is called, like the second Close below, to show that it does not
  // reach into the server that is gone.
  server_side->SetReadLimit(10);
  server_side->Close();
  server_side->Close();
  std::array<std::byte, 16> buf{};
  EXPECT_FALSE(taken->Read(buf).has_value() && *taken->Read(buf) > 0);
  EXPECT_FALSE(taken->Write(base::AsBytes(std::string_view("x"))).has_value());
  EXPECT_TRUE(taken->Close().has_value());
  // The destructors are part of the test too, as they also run after the server has gone. The
  // inbox shares server_side, so that socket is destroyed only when the list is cleared.
  taken.reset();
  server_side.reset();
  inbox.sockets.clear();
  ::close(fd);
}

TEST(WebSocket, DialFailuresAreClear) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0, so the system picks one. Bound but not listening, it refuses connections,
  // and no other process can take it in the meantime.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  auto refused = DialWebSocket(base::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kUnavailable) << refused.error().Message();
  // A listener that never answers the upgrade: the one timeout covers it.
  ASSERT_EQ(::listen(fd, 8), 0);
  // After listen the system completes TCP connections even though nobody calls accept. The dial
  // therefore connects and then waits for an upgrade answer that does not come.
  WSDialOptions o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto silent = DialWebSocket(base::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", o);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind(), base::ErrorKind::kDeadline) << silent.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The context ends a dial in progress.
  auto ctx = base::WithCancel(base::Background());
  // Cancels from another thread after 200 ms, when the dial is already waiting on the same silent
  // listener. The error must then name the cancel and not a timeout.
  std::thread canceler([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto canceled = DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(port) + "/", {});
  canceler.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().kind(), base::ErrorKind::kCanceled) << canceled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
  // In order: a scheme that is not WebSocket, no host, a port that is not a number, and a user
  // name in the address. Each must fail as invalid input.
  for (const char* bad : {"http://127.0.0.1/", "ws://", "ws://host:port/", "wss://user@host/"}) {
    auto r = DialWebSocket(base::Background(), bad, {});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid) << bad;
  }
}

}  // namespace
}  // namespace brevane::httpx
