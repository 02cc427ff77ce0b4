// The server against clients that misbehave on purpose: many slow bodies, small and large, bodies
// over their limit, a flood beyond the queue, many connections and requests from one address,
// request framing that RFC 9112 refuses, and plain HTTP sent to the TLS port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpx/httpx.h"
#include "tests/testutil.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;

// A blocking client socket, optionally from another loopback address.
class Peer {
 public:
  explicit Peer(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return ok_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes or the time runs out.
  std::string ReadAll(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until the text holds until (or the peer closes, or the time runs out).
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(until) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      buf_.append(buf, static_cast<size_t>(n));
    }
    return buf_;
  }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool timed_out_ = false;
  std::string buf_;
};

class Serving {
 public:
  Serving(Handler h, ServerOptions o) {
    o.addr = "127.0.0.1:0";
    o.error_log = [](std::string_view) {};
    server_ = std::make_unique<Server>(std::move(o), std::move(h));
    auto st = server_->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    const std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Serving() {
    server_->Close();
    thread_.join();
  }
  int port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

void Echo(ResponseWriter& w, Request& r) {
  auto body = base::ReadAll(r.Body());
  (void)w.Write(r.url.path + " " + (body ? std::to_string(body->size()) : body.error().Message()));
}

TEST(ServerLimits, ThousandsOfSlowBodiesHoldNoThreads) {
  ServerOptions o;
  o.max_workers = 8;
  std::atomic<int> calls{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        Echo(w, r);
      },
      o);
  const int before = testutil::ProcessThreads();
  std::vector<std::unique_ptr<Peer>> slow;
  for (int i = 0; i < 2000; ++i) {
    slow.push_back(std::make_unique<Peer>(s.port()));
    ASSERT_TRUE(slow.back()->ok()) << i;
    // A body that has begun and will not end.
    ASSERT_TRUE(
        slow.back()->Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"));
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return s.server().ConnectionCount() >= 2000; }, 30s));
  // Another client is answered at once, and the slow ones did not get a thread each.
  auto start = std::chrono::steady_clock::now();
  Peer c(s.port());
  ASSERT_TRUE(c.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string resp = c.ReadAll(5s);
  EXPECT_TRUE(resp.ends_with("/quick 0")) << resp;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_LE(s.server().WorkerCount(), 8u);
  EXPECT_LT(testutil::ProcessThreads() - before, 12) << "threads before " << before;
  // Once a slow body is complete, it is served.
  ASSERT_TRUE(slow.front()->Send(std::string(990, 'x')));
  EXPECT_NE(slow.front()->ReadUntil("/slow 1000").find("/slow 1000"), std::string::npos);
}

TEST(ServerLimits, ABodyThatDoesNotArriveInTimeIsAnswered408) {
  ServerOptions o;
  o.body_timeout = 300ms;
  std::atomic<int> calls{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        Echo(w, r);
      },
      o);
  Peer c(s.port());
  ASSERT_TRUE(c.Send("POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  std::string resp = c.ReadAll(5s);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << resp;
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_FALSE(c.timed_out());
  EXPECT_EQ(calls.load(), 0);

  // A body larger than what the connection reads ahead streams to the handler, and a stall there
  // fails the handler's read instead of holding its worker.
  std::atomic<bool> deadline{false};
  Serving big(
      [&](ResponseWriter& w, Request& r) {
        auto body = base::ReadAll(r.Body());
        deadline = !body && base::Is(body.error(), base::ErrorKind::kDeadline);
        Error(w, body ? "read" : body.error().Message(), 400);
      },
      o);
  Peer b(big.port());
  ASSERT_TRUE(
      b.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'a')));
  std::string got = b.ReadAll(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_TRUE(deadline.load());
}

// Sends a byte to each peer every interval until stopped, as a client that keeps a body alive
// at the smallest cost to itself.
class Trickle {
 public:
  Trickle(std::vector<std::unique_ptr<Peer>>& peers, std::chrono::milliseconds every)
      : thread_([this, &peers, every] {
          std::unique_lock lk(mu_);
          while (!cv_.wait_for(lk, every, [&] { return stop_; })) {
            for (auto& p : peers) p->Send("x");
          }
        }) {}
  ~Trickle() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

struct BodyCase {
  const char* name;
  BodyLimit limit;  // the route's; a handler that judges its body itself reads through LimitBody
  std::string head;
  std::string piece;  // sent after the head every `every`, `times` times
  std::chrono::milliseconds every;
  int times;
  std::string status;  // the status line's beginning
  bool handled;        // whether the handler ran
  std::chrono::milliseconds within;
  size_t budget = 256 << 20;  // max_buffered_body_bytes
};

// Bodies are held to their route's limit and to the pace: a client that falls behind is cut
// whether it stalls or trickles, a body the route can never take is refused before it is read,
// and one that would take more memory than the server has left for bodies is turned away.
TEST(ServerLimits, BodiesAreHeldToTheirLimitAndPace) {
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\n";
  const std::vector<BodyCase> cases = {
      {"a trickle under the rate, read by the connection",
       {400 << 10, false},
       post + "Content-Length: 300000\r\n\r\n" + std::string(100000, 'a'),
       std::string(1000, 'b'),
       200ms,
       30,
       "HTTP/1.1 408 Request Timeout\r\n",
       false,
       4s},
      {"a trickle under the rate, streamed to the handler",
       {},
       post + "Content-Length: 300000\r\n\r\n" + std::string(100000, 'a'),
       std::string(1000, 'b'),
       200ms,
       30,
       "HTTP/1.1 408 Request Timeout\r\n",
       true,
       4s},
      {"a body at the pace, read by the connection",
       {400 << 10, false},
       post + "Content-Length: 300000\r\n\r\n",
       std::string(30000, 'c'),
       50ms,
       10,
       "HTTP/1.1 200 OK\r\n",
       true,
       4s},
      {"a length over the limit",
       {16 << 10, true},
       post + "Content-Length: 200000\r\n\r\n",
       "",
       0ms,
       0,
       "HTTP/1.1 413 ",
       false,
       1s},
      {"a length over the limit, asked to go on",
       {16 << 10, true},
       post + "Content-Length: 200000\r\nExpect: 100-continue\r\n\r\n",
       "",
       0ms,
       0,
       "HTTP/1.1 413 ",
       false,
       1s},
      {"a chunked body over the limit",
       {16 << 10, true},
       post + "Transfer-Encoding: chunked\r\n\r\n4e20\r\n" + std::string(20000, 'd') + "\r\n",
       "",
       0ms,
       0,
       "HTTP/1.1 413 ",
       false,
       1s},
      {"a chunked body over a limit that streams",
       {450 << 10, true},
       post + "Transfer-Encoding: chunked\r\n\r\n75300\r\n" + std::string(480000, 'e') + "\r\n",
       "",
       0ms,
       0,
       "HTTP/1.1 413 ",
       true,
       2s},
      {"a body with no room left for it",
       {400 << 10, false},
       post + "Content-Length: 300000\r\n\r\n" + std::string(300000, 'f'),
       "",
       0ms,
       0,
       "HTTP/1.1 503 Service Unavailable\r\n",
       false,
       2s,
       100 << 10},
      // The handler sees the byte past its limit without waiting for the rest.
      {"a body over a limit that the handler judges, sent in part",
       {16 << 10, false},
       post + "Content-Length: 200000\r\n\r\n" + std::string(20000, 'g'),
       "",
       0ms,
       0,
       "HTTP/1.1 413 ",
       true,
       1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.body_timeout = 600ms;
    o.min_body_rate = 16 << 10;
    o.max_buffered_body = 400 << 10;
    o.max_buffered_body_bytes = c.budget;
    const BodyLimit limit = c.limit;
    o.body_limits = [limit](const Request&) { return limit; };
    std::atomic<int> calls{0};
    Serving s(
        [&](ResponseWriter& w, Request& r) {
          ++calls;
          if (limit.max >= 0 && !limit.refuse) LimitBody(w, r, limit.max);
          auto body = base::ReadAll(r.Body());
          if (body) return (void)w.Write(std::to_string(body->size()));
          int code = body.error().http_status();
          if (base::Is(body.error(), base::ErrorKind::kDeadline)) code = 408;
          Error(w, body.error().Message(), code > 0 ? code : 400);
        },
        o);
    Peer p(s.port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.Send(c.head));
    for (int i = 0; i < c.times; ++i) {
      std::this_thread::sleep_for(c.every);
      if (!p.Send(c.piece)) break;
    }
    std::string got = p.ReadUntil("\r\n\r\n", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 300);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
    EXPECT_EQ(calls.load(), c.handled ? 1 : 0);
  }
}

struct SlowBodiesCase {
  const char* name;
  int64_t limit;  // the route's body limit; -1: none, the body streams to its handler
};

// 200 connections from one address each send 70 KB of a 200 KB body, more than the connection
// reads ahead, then a byte every half second: they hold no more than their address's share of the workers
// (or none, when the route's limit lets the connection read the body), another client is answered
// at once, and the slow ones are cut once they fall behind the pace.
TEST(ServerLimits, SlowLargeBodiesFromOneAddressLeaveOtherClientsServed) {
  const std::vector<SlowBodiesCase> cases = {
      {"bodies that stream to their handlers", -1},
      {"bodies that the connection reads whole", 256 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.max_workers = 16;
    o.max_handlers_per_addr = 4;
    o.body_timeout = 1500ms;
    o.min_body_rate = 1024;
    const BodyLimit limit{c.limit, false};
    o.body_limits = [limit](const Request&) { return limit; };
    std::atomic<int> running{0}, most{0}, cut{0};
    Serving s(
        [&](ResponseWriter& w, Request& r) {
          int now = ++running;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          auto body = base::ReadAll(r.Body());
          if (!body && base::Is(body.error(), base::ErrorKind::kDeadline)) ++cut;
          --running;
          (void)w.Write(r.url.path + " " + (body ? std::to_string(body->size()) : body.error().Message()));
        },
        o);
    const int threads_before = testutil::ProcessThreads();
    std::vector<std::unique_ptr<Peer>> slow;
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
    for (int i = 0; i < 200; ++i) {
      slow.push_back(std::make_unique<Peer>(s.port(), "127.0.0.1"));
      ASSERT_TRUE(slow.back()->ok()) << i;
      ASSERT_TRUE(slow.back()->Send(head + std::string(70000, 'a'))) << i;
    }
    Trickle trickle(slow, 500ms);
    ASSERT_TRUE(testutil::WaitFor([&] { return s.server().ConnectionCount() >= 200; }, 30s));
    std::this_thread::sleep_for(300ms);
    // Another client is answered at once, and the slow ones hold few threads.
    auto start = std::chrono::steady_clock::now();
    Peer other(s.port(), "127.0.0.2");
    ASSERT_TRUE(other.Send("GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string resp = other.ReadAll(2s);
    EXPECT_TRUE(resp.ends_with("/status 0")) << resp;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LT(testutil::ProcessThreads() - threads_before, 12) << "threads before " << threads_before;
    EXPECT_LE(s.server().WorkerCount(), 5u);
    if (c.limit < 0) {
      // The handlers' reads fail once their clients fall behind, and the next ones take their place.
      EXPECT_TRUE(testutil::WaitFor([&] { return cut.load() >= 5; }, 15s)) << cut.load();
      EXPECT_LE(most.load(), 4 + 1);
    } else {
      // No handler ran; the connection answers 408.
      std::string first = slow.front()->ReadAll(10s);
      EXPECT_TRUE(first.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << first.substr(0, 200);
      EXPECT_EQ(most.load(), 1);  // the other client's
    }
  }
}

TEST(ServerLimits, AFullQueueIsAnswered503AndTheRestAreServed) {
  ServerOptions o;
  o.max_workers = 2;
  o.max_queued_requests = 2;
  Gate gate;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        gate.Wait();
        (void)w.Write("done " + r.url.path);
      },
      o);
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Peer>(s.port()));
    ASSERT_TRUE(
        held.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    if (i == 1) {
      ASSERT_TRUE(testutil::WaitFor([&] { return gate.waiting() == 2; }, 10s));
    }
  }
  // Two run and two wait in the queue; the next one is refused at once.
  ASSERT_TRUE(testutil::WaitFor([&] { return s.server().QueuedRequests() == 2; }, 10s));
  Peer over(s.port());
  ASSERT_TRUE(over.Send("GET /over HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string refused = over.ReadAll(5s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  EXPECT_EQ(s.server().WorkerCount(), 2u);
  gate.Open();
  for (int i = 0; i < 4; ++i) {
    std::string resp = held[static_cast<size_t>(i)]->ReadAll(5s);
    EXPECT_TRUE(resp.ends_with("done /" + std::to_string(i))) << resp;
  }
}

TEST(ServerLimits, IdleWorkersEnd) {
  ServerOptions o;
  o.worker_idle_timeout = 200ms;
  Gate gate;
  Serving s(
      [&](ResponseWriter& w, Request&) {
        gate.Wait();
        (void)w.Write("ok");
      },
      o);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<Peer>(s.port()));
    ASSERT_TRUE(peers.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return gate.waiting() == 6; }, 10s));
  EXPECT_EQ(s.server().WorkerCount(), 6u);
  gate.Open();
  for (auto& p : peers) EXPECT_TRUE(p->ReadAll(5s).ends_with("ok"));
  EXPECT_TRUE(testutil::WaitFor([&] { return s.server().WorkerCount() == 0; }, 10s))
      << s.server().WorkerCount();
  // A new request after that starts a worker again.
  Peer again(s.port());
  ASSERT_TRUE(again.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(again.ReadAll(5s).ends_with("ok"));
}

TEST(ServerLimits, HandlersAreBoundedPerClientAddress) {
  ServerOptions o;
  o.max_handlers_per_addr = 2;
  Gate gate;
  std::atomic<int> calls{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        gate.Wait();
        (void)w.Write("done " + r.url.path);
      },
      o);
  // The handlers are let go before the server goes, however the test ends.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{gate};
  std::vector<std::unique_ptr<Peer>> first;
  for (int i = 0; i < 4; ++i) {
    first.push_back(std::make_unique<Peer>(s.port(), "127.0.0.1"));
    ASSERT_TRUE(first.back()->Send("GET /" + std::to_string(i) +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  // Two run; the other two wait on their connections, holding no worker and no place in the queue.
  ASSERT_TRUE(testutil::WaitFor([&] { return gate.waiting() == 2; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.waiting(), 2);
  EXPECT_EQ(s.server().WorkerCount(), 2u);
  EXPECT_EQ(s.server().QueuedRequests(), 0u);
  // Another address is served meanwhile.
  Peer other(s.port(), "127.0.0.2");
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(testutil::WaitFor([&] { return gate.waiting() == 3; }, 10s));
  // A waiting client that leaves gives its turn on; the rest are served in turn.
  first.back().reset();
  std::this_thread::sleep_for(100ms);
  gate.Open();
  for (int i = 0; i < 3; ++i) {
    std::string resp = first[static_cast<size_t>(i)]->ReadAll(5s);
    EXPECT_TRUE(resp.ends_with("done /" + std::to_string(i))) << resp;
  }
  EXPECT_TRUE(other.ReadAll(5s).ends_with("done /other"));
  EXPECT_EQ(calls.load(), 4);
  Peer again(s.port(), "127.0.0.1");
  ASSERT_TRUE(again.Send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(again.ReadAll(5s).ends_with("done /again"));
}

// A trusted reverse proxy is one address for all its clients: its handlers are not bounded per
// address, while another address still is.
TEST(ServerLimits, AProxysHandlersAreNotBoundedPerAddress) {
  ServerOptions o;
  o.max_handlers_per_addr = 2;
  o.unbounded_addr = [](std::string_view host) { return host == "127.0.0.3"; };
  Gate gate;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        gate.Wait();
        (void)w.Write("done " + r.url.path);
      },
      o);
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{gate};
  std::vector<std::unique_ptr<Peer>> peers;
  for (const char* from :
       {"127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.1", "127.0.0.1", "127.0.0.1"}) {
    peers.push_back(std::make_unique<Peer>(s.port(), from));
    ASSERT_TRUE(peers.back()->Send("GET /" + std::to_string(peers.size()) +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  // The proxy's four run together; of the other address's three, two.
  ASSERT_TRUE(testutil::WaitFor([&] { return gate.waiting() == 6; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.waiting(), 6);
  gate.Open();
  for (size_t i = 0; i < peers.size(); ++i)
    EXPECT_TRUE(peers[i]->ReadAll(5s).ends_with("done /" + std::to_string(i + 1)));
}

TEST(ServerLimits, ConnectionsAreLimitedPerClientAddress) {
  ServerOptions o;
  o.max_connections_per_addr = 3;
  Serving s(Echo, o);
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Peer>(s.port(), "127.0.0.1"));
  ASSERT_TRUE(testutil::WaitFor([&] { return s.server().ConnectionCount() == 3; }, 10s));
  Peer over(s.port(), "127.0.0.1");
  over.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(over.ReadAll(3s), "");
  EXPECT_FALSE(over.timed_out());
  // Another address is served, and so is the first once it holds fewer.
  Peer other(s.port(), "127.0.0.2");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(other.ReadAll().ends_with("/other 0"));
  held.pop_back();
  ASSERT_TRUE(testutil::WaitFor([&] { return s.server().ConnectionCount() == 2; }, 10s));
  Peer again(s.port(), "127.0.0.1");
  ASSERT_TRUE(again.Send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(again.ReadAll().ends_with("/again 0"));
}

struct FramingCase {
  const char* name;
  std::string request;
  std::string status;  // the status line's beginning
  bool closes;
};

TEST(ServerLimits, RequestFramingFollowsRfc9112) {
  std::atomic<int> calls{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        Echo(w, r);
      },
      ServerOptions{});
  const std::string big(70 * 1024, 'a');
  const std::string near(60 * 1024, 'b');
  std::string many;
  for (int i = 0; i < 20; ++i) many += "X-F" + std::to_string(i) + ": " + near + "\r\n";
  const std::vector<FramingCase> cases = {
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 ", true},
      {"codings on two lines",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 ", true},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 ", true},
      {"coding without chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 400 ", true},
      {"length and coding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       "HTTP/1.1 400 ", true},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", "HTTP/1.1 400 ", true},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n", "HTTP/1.1 400 ",
       true},
      {"field over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 ", true},
      {"header over its limit", "GET / HTTP/1.1\r\nHost: x\r\n" + many + "\r\n", "HTTP/1.1 431 ", true},
      {"chunked alone",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 ", false},
      {"field under 64 KiB", "GET /n HTTP/1.1\r\nHost: x\r\nX-Near: " + near + "\r\n\r\n", "HTTP/1.1 200 ",
       false},
  };
  int answered = 0;
  for (const auto& c : cases) {
    Peer p(s.port());
    ASSERT_TRUE(p.ok());
    p.Send(c.request);
    std::string head = p.ReadUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(head.starts_with(c.status)) << c.name << ": " << head.substr(0, 200);
    if (c.closes) {
      EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << c.name;
      p.ReadAll(3s);
      EXPECT_FALSE(p.timed_out()) << c.name << ": still open";
    } else {
      ++answered;
    }
  }
  EXPECT_EQ(calls.load(), answered);
}

TEST(ServerLimits, PlainHttpOnTheTlsPortIsToldToUseHttps) {
  testutil::TempDir dir;
  std::string cert = dir.str() + "/cert.pem", key = dir.str() + "/key.pem";
  ASSERT_EQ(
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   key + " -out " + cert +
                   " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null")
                      .c_str()),
      0);
  ServerOptions o;
  o.tls_cert_file = cert;
  o.tls_key_file = key;
  Serving s([](ResponseWriter& w, Request& r) { (void)w.Write(r.tls ? "tls" : "plain"); }, o);
  Peer plain(s.port());
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string resp = plain.ReadAll(5s);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 Bad Request\r\n")) << resp;
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(resp.ends_with("this port speaks HTTPS: use https:// in the address\n")) << resp;
  EXPECT_FALSE(plain.timed_out());
  // TLS clients are served as before.
  std::string cmd = "curl -sS --cacert " + cert + " --resolve localhost:" + std::to_string(s.port()) +
                    ":127.0.0.1 https://localhost:" + std::to_string(s.port()) + "/ > " + dir.str() +
                    "/out 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testutil::ReadFile(dir / "out");
  EXPECT_EQ(testutil::ReadFile(dir / "out"), "tls");
}

// A handler that takes its connection over may return at once: the connection outlives the worker,
// so long-lived exchanges (the agents' WebSockets) do not each hold a thread.
TEST(ServerLimits, TakenOverConnectionsDoNotHoldAWorker) {
  ServerOptions o;
  o.max_workers = 1;
  // Room for a request that arrives while the worker is still on its way back from the last one.
  o.max_queued_requests = 8;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> taken;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.url.path != "/ws") return (void)w.Write("plain");
        auto conn = w.Hijack();
        if (!conn) return;
        (void)(*conn)->Write(base::AsBytes(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
        std::lock_guard lk(mu);
        taken.push_back(std::move(*conn));
      },
      o);
  // Their owner closes them before the server goes, however the test ends.
  struct CloseTaken {
    std::mutex& mu;
    std::vector<std::unique_ptr<Conn>>& taken;
    ~CloseTaken() {
      std::lock_guard lk(mu);
      taken.clear();
    }
  } close_taken{mu, taken};
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<Peer>(s.port()));
    ASSERT_TRUE(
        peers.back()->Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"));
    EXPECT_NE(peers.back()->ReadUntil("\r\n\r\n").find("101"), std::string::npos) << i;
  }
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lk(mu);
    return taken.size() == 5;
  }));
  // The one worker is free for an ordinary request.
  Peer plain(s.port());
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(plain.ReadAll().ends_with("plain"));
  EXPECT_LE(s.server().WorkerCount(), 1u);
  // The taken-over connections still carry bytes both ways, driven from this thread.
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(taken[i]->Write(base::AsBytes(std::string_view("to client"))).has_value());
    EXPECT_NE(peers[i]->ReadUntil("to client").find("to client"), std::string::npos);
    ASSERT_TRUE(peers[i]->Send("to server"));
    std::array<std::byte, 64> buf;
    auto n = taken[i]->Read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "to server");
  }
}

}  // namespace
}  // namespace brevane::httpx
