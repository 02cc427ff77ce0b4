// Splice between WebSockets of both sides and streams from DialStream and Listen, against a real
// echo peer on TCP and on a Unix socket; many spliced connections on a bounded number of threads;
// back-pressure from a side that stops reading.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>

#include "internal/httpx/ws_test_util.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;

// An echo peer on one thread of its own for all its connections (poll), on TCP or a Unix socket.
class PollEcho {
 public:
  explicit PollEcho(const std::string& unix_path = {}) {
    if (unix_path.empty()) {
      lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
      address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    } else {
      lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", unix_path.c_str());
      EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      address_ = unix_path;
    }
    EXPECT_EQ(::listen(lfd_, 128), 0);
    ::pipe(wake_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~PollEcho() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& [fd, buf] : conns_) ::close(fd);
    ::close(lfd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  const std::string& address() const { return address_; }
  int closed() const { return closed_; }

 private:
  void Loop() {
    std::vector<char> buf(1 << 16);
    while (true) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (auto& [fd, pending] : conns_) {
        short ev = pending.size() < (1u << 20) ? POLLIN : 0;
        if (!pending.empty()) ev |= POLLOUT;
        fds.push_back({fd, ev, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c >= 0) {
          ::fcntl(c, F_SETFL, O_NONBLOCK);
          conns_[c];
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        int fd = fds[i].fd;
        auto& pending = conns_[fd];
        bool gone = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n > 0) {
            pending.append(buf.data(), static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            gone = true;
          }
        }
        if (!pending.empty()) {
          ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
          if (n > 0) pending.erase(0, static_cast<size_t>(n));
        }
        if (gone) {
          ::close(fd);
          conns_.erase(fd);
          ++closed_;
        }
      }
    }
  }

  int lfd_ = -1;
  int wake_[2] = {-1, -1};
  std::string address_;
  std::map<int, std::string> conns_;
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// What a splice reported at its end.
struct Ends {
  std::mutex mu;
  std::vector<std::optional<base::Error>> got;
  std::function<void(std::optional<base::Error>)> Recorder() {
    return [this](std::optional<base::Error> e) {
      std::lock_guard lk(mu);
      got.push_back(std::move(e));
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Sends bytes in messages of the given sizes and reads the echo back whole.
void RoundTrip(WebSocket& ws, const std::vector<size_t>& sizes) {
  std::string sent;
  for (size_t size : sizes) {
    std::string msg(size, '\0');
    for (size_t i = 0; i < size; ++i) msg[i] = static_cast<char>((sent.size() + i) * 31 % 251);
    ASSERT_TRUE(ws.Send(msg, true).has_value());
    sent += msg;
  }
  std::string back;
  ws.SetReadTimeout(10s);
  while (back.size() < sent.size()) {
    auto m = ws.Receive();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_TRUE(m->binary);
    EXPECT_LE(m->data.size(), 262144u);
    back += m->data;
  }
  EXPECT_EQ(back, sent);
}

TEST(Splice, ServerSocketToTcpAndUnixEchoPeers) {
  testutil::TempDir dir;
  struct Case {
    std::string network;
    std::unique_ptr<PollEcho> peer;
  };
  std::vector<Case> cases;
  cases.push_back({"tcp", std::make_unique<PollEcho>()});
  cases.push_back({"unix", std::make_unique<PollEcho>((dir / "echo.sock").string())});
  for (auto& c : cases) {
    Ends ends;
    wstest::WsServer srv([&](std::shared_ptr<WebSocket> ws, Request& r) {
      auto s = DialStream(r.Context(), c.network, c.peer->address(), 5s);
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      Splice(std::move(ws), std::move(*s), ends.Recorder());
    });
    auto ws = DialWebSocket(base::Background(), srv.Url(), {});
    ASSERT_TRUE(ws.has_value()) << ws.error().Message();
    RoundTrip(**ws, {1, 5000, 600000, 262144, 262145});
    EXPECT_EQ(ends.count(), 0u);
    (*ws)->Close();
    ASSERT_TRUE(testutil::WaitFor([&] { return ends.count() == 1; }, 5s)) << c.network;
    EXPECT_FALSE(ends.got[0].has_value()) << ends.got[0]->Message();
    // The peer's connection was closed too, and on_done ran once.
    ASSERT_TRUE(testutil::WaitFor([&] { return c.peer->closed() == 1; }, 5s)) << c.network;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ends.count(), 1u);
  }
}

TEST(Splice, StreamEndClosesTheSocket) {
  PollEcho peer;
  Ends ends;
  std::mutex mu;
  std::unique_ptr<Stream> held;
  wstest::WsServer srv([&](std::shared_ptr<WebSocket> ws, Request& r) {
    auto s = DialStream(r.Context(), "tcp", peer.address(), 5s);
    ASSERT_TRUE(s.has_value());
    Splice(std::move(ws), std::move(*s), ends.Recorder());
  });
  Ends client_ends;
  auto listener = Listen("127.0.0.1", 0, [&](std::unique_ptr<Stream> s) {
    std::lock_guard lk(mu);
    held = std::move(s);
  });
  ASSERT_TRUE(listener.has_value());
  // Client side: a socket of ours spliced with a stream that a local client closes.
  auto ws = DialWebSocket(base::Background(), srv.Url(), {});
  ASSERT_TRUE(ws.has_value());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>((*listener)->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lk(mu);
    return held != nullptr;
  }));
  {
    std::lock_guard lk(mu);
    Splice(*ws, std::move(held), client_ends.Recorder());
  }
  std::string text = "through both splices";
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string back;
  char buf[256];
  while (back.size() < text.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    back.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(back, text);
  ::close(fd);
  // The local client's end ends both splices cleanly.
  ASSERT_TRUE(testutil::WaitFor([&] { return client_ends.count() == 1 && ends.count() == 1; }, 5s));
  EXPECT_FALSE(client_ends.got[0].has_value()) << client_ends.got[0]->Message();
  EXPECT_FALSE(ends.got[0].has_value()) << ends.got[0]->Message();
  EXPECT_FALSE((*ws)->Send("x", false).has_value());
}

// 64 local clients → Listen → a client socket of ours → the server → DialStream → the echo peer,
// every hop spliced: the threads do not grow with the connections.
TEST(Splice, SixtyFourConnectionsOnABoundedNumberOfThreads) {
  PollEcho peer;
  ServerOptions o;
  o.max_workers = 4;
  Ends server_ends, client_ends;
  wstest::WsServer srv(
      [&](std::shared_ptr<WebSocket> ws, Request& r) {
        auto s = DialStream(r.Context(), "tcp", peer.address(), 5s);
        ASSERT_TRUE(s.has_value());
        Splice(std::move(ws), std::move(*s), server_ends.Recorder());
      },
      o);
  std::mutex mu;
  std::deque<std::unique_ptr<Stream>> accepted;
  auto listener = Listen("127.0.0.1", 0, [&](std::unique_ptr<Stream> s) {
    std::lock_guard lk(mu);
    accepted.push_back(std::move(s));
  });
  ASSERT_TRUE(listener.has_value());
  int baseline = wstest::ProcessThreads();
  constexpr int kConns = 64;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>((*listener)->Port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    fds.push_back(fd);
    ASSERT_TRUE(testutil::WaitFor([&] {
      std::lock_guard lk(mu);
      return !accepted.empty();
    }));
    std::unique_ptr<Stream> s;
    {
      std::lock_guard lk(mu);
      s = std::move(accepted.front());
      accepted.pop_front();
    }
    auto ws = DialWebSocket(base::Background(), srv.Url(), {});
    ASSERT_TRUE(ws.has_value()) << ws.error().Message();
    Splice(std::move(*ws), std::move(s), client_ends.Recorder());
  }
  // Everybody sends, then everybody reads its echo.
  constexpr size_t kBytes = 48 << 10;
  for (int i = 0; i < kConns; ++i) {
    std::string data(kBytes, static_cast<char>('A' + i % 26));
    ASSERT_EQ(::send(fds[i], data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  int during = wstest::ProcessThreads();
  for (int i = 0; i < kConns; ++i) {
    std::string back;
    char buf[16384];
    timeval tv{10, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (back.size() < kBytes) {
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "connection " << i;
      back.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(back, std::string(kBytes, static_cast<char>('A' + i % 26))) << i;
  }
  // The server's I/O threads and at most its 4 workers, the pool's two: nothing per connection.
  EXPECT_LE(during - baseline, 8) << "baseline " << baseline << ", during " << during;
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(
      testutil::WaitFor([&] { return client_ends.count() == kConns && server_ends.count() == kConns; }, 10s));
  ASSERT_TRUE(testutil::WaitFor([&] { return peer.closed() == kConns; }, 10s));
}

// A stream side that stops reading holds the WebSocket back: its sender's writes stall.
TEST(Splice, ASideThatStopsReadingHoldsTheOtherBack) {
  // A peer that accepts and never reads.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Ends ends;
  wstest::WsServer srv([&](std::shared_ptr<WebSocket> ws, Request& r) {
    auto s = DialStream(r.Context(), "tcp", address, 5s);
    ASSERT_TRUE(s.has_value());
    Splice(std::move(ws), std::move(*s), ends.Recorder());
  });
  auto ws = DialWebSocket(base::Background(), srv.Url(), {});
  ASSERT_TRUE(ws.has_value());
  (*ws)->SetWriteTimeout(1s);
  std::string chunk(256 << 10, 'q');
  int sent = 0;
  std::optional<base::Error> err;
  for (; sent < 2000 && !err; ++sent) {
    auto st = (*ws)->Send(chunk, true);
    if (!st) err = st.error();
  }
  ASSERT_TRUE(err.has_value()) << "2000 messages (500 MiB) went into a peer that reads nothing";
  EXPECT_EQ(err->kind(), base::ErrorKind::kDeadline) << err->Message();
  // Socket buffers hold some megabytes at most, nowhere near what was offered.
  EXPECT_LT(sent, 400);
  // The splice ends on the I/O pool, after the peer's connection is reset and the WebSocket
  // closed; it reports to `ends`, which must still be there when it does.
  ::close(lfd);
  (*ws)->Close();
  ASSERT_TRUE(testutil::WaitFor([&] { return ends.count() == 1; }, 10s)) << "the splice did not end";
}

}  // namespace
}  // namespace brevane::httpx
