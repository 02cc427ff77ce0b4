// WebSocket connections and Splice:
//   - bytes from a local TCP client through a Listen stream, a spliced client WebSocket, the
//     server's upgraded socket and a spliced DialStream to a sink, all over loopback, against the
//     same client writing straight to the sink (ratio: spliced time / direct time, lower is better);
//   - the threads of the process while 64 and while 500 upgraded sockets sit idle, each read by
//     Start on the I/O threads (figures; no thread per socket).
// Prints "figure" and "ratio" lines.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/websocket.h"

namespace {

using namespace brevane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) bench::Die("connect failed");
  return fd;
}

// A loopback listener that reads every connection to its end and counts the bytes.
class Sink {
 public:
  Sink() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) bench::Die("bind failed");
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(lfd_, 16);
  }
  ~Sink() { ::close(lfd_); }
  int port() const { return port_; }
  // Accepts one connection and reads it to its end: the bytes read.
  size_t DrainOne() {
    int c = ::accept(lfd_, nullptr, nullptr);
    std::vector<char> buf(1 << 18);
    size_t total = 0;
    while (true) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    ::close(c);
    return total;
  }

 private:
  int lfd_ = -1;
  int port_ = 0;
};

// Writes total bytes into fd in blocks, then ends the sending side.
void Pour(int fd, size_t total) {
  std::vector<char> block(1 << 18, 'p');
  size_t left = total;
  while (left > 0) {
    size_t n = std::min(left, block.size());
    ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    if (w <= 0) bench::Die("send failed");
    left -= static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
}

// The seconds from the first byte written into fd until the sink has read total bytes.
double TimeThrough(Sink& sink, int fd, size_t total, std::thread& reader, size_t& got) {
  auto t0 = Clock::now();
  Pour(fd, total);
  reader.join();
  double s = bench::Since(t0);
  ::close(fd);
  if (got != total) bench::Die(fmt::format("the sink read {} of {} bytes", got, total));
  (void)sink;
  return s;
}

httpx::ServerOptions Options() {
  httpx::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.error_log = [](std::string_view) {};
  o.worker_idle_timeout = 100ms;
  return o;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A server whose upgraded sockets are spliced to the sink, and a listener whose streams are spliced
// to client sockets of that server: bytes poured into the listener reach the sink through both.
void SplicedVsDirect(size_t total, int rounds) {
  Sink sink;
  httpx::Server srv(Options(), [&](httpx::ResponseWriter& w, httpx::Request& r) {
    auto ws = httpx::UpgradeWebSocket(w, r);
    if (!ws) return;
    auto s = httpx::DialStream(r.Context(), "tcp", fmt::format("127.0.0.1:{}", sink.port()), 5s);
    if (!s) return (*ws)->Close();
    httpx::Splice(std::move(*ws), std::move(*s), [](std::optional<base::Error>) {});
  });
  if (!srv.Listen()) bench::Die("listen failed");
  std::thread serving([&] { (void)srv.Serve(); });
  std::string url = fmt::format("ws://127.0.0.1:{}/", PortOf(srv.Addr()));
  std::mutex mu;
  std::unique_ptr<httpx::Stream> accepted;
  auto listener = httpx::Listen("127.0.0.1", 0, [&](std::unique_ptr<httpx::Stream> s) {
    std::lock_guard lk(mu);
    accepted = std::move(s);
  });
  if (!listener) bench::Die(listener.error().Message());
  std::vector<double> spliced, direct;
  for (int round = 0; round < rounds; ++round) {
    {
      size_t got = 0;
      std::thread reader([&] { got = sink.DrainOne(); });
      int fd = ConnectTo((*listener)->Port());
      std::unique_ptr<httpx::Stream> s;
      while (!s) {
        std::lock_guard lk(mu);
        s = std::move(accepted);
      }
      auto ws = httpx::DialWebSocket(base::Background(), url, {});
      if (!ws) bench::Die(ws.error().Message());
      httpx::Splice(std::move(*ws), std::move(s), [](std::optional<base::Error>) {});
      spliced.push_back(TimeThrough(sink, fd, total, reader, got));
    }
    {
      size_t got = 0;
      std::thread reader([&] { got = sink.DrainOne(); });
      int fd = ConnectTo(sink.port());
      direct.push_back(TimeThrough(sink, fd, total, reader, got));
    }
  }
  double sp = bench::Median(spliced), di = bench::Median(direct);
  double mib = static_cast<double>(total) / (1 << 20);
  std::cout << fmt::format("figure websocket_spliced_throughput: {:.0f} MiB/s\n", mib / sp);
  std::cout << fmt::format("figure websocket_direct_tcp_throughput: {:.0f} MiB/s\n", mib / di);
  std::cout << fmt::format("ratio websocket_spliced_vs_direct_tcp: {:.3f}\n", sp / di);
  (*listener)->Close();
  srv.Close();
  serving.join();
}

// Threads and memory while n upgraded sockets (and the n client sockets at this end) sit idle.
void IdleSockets(size_t n) {
  int before = Threads();
  long rss_before = RssKiB();
  std::mutex mu;
  std::vector<std::shared_ptr<httpx::WebSocket>> held;
  httpx::Server srv(Options(), [&](httpx::ResponseWriter& w, httpx::Request& r) {
    auto ws = httpx::UpgradeWebSocket(w, r);
    if (!ws) return;
    (*ws)->Start([](httpx::WSMessage&&) {}, [](const base::Error&) {});
    std::lock_guard lk(mu);
    held.push_back(std::move(*ws));
  });
  if (!srv.Listen()) bench::Die("listen failed");
  std::thread serving([&] { (void)srv.Serve(); });
  std::string url = fmt::format("ws://127.0.0.1:{}/", PortOf(srv.Addr()));
  std::vector<std::shared_ptr<httpx::WebSocket>> clients;
  for (size_t i = 0; i < n; ++i) {
    auto ws = httpx::DialWebSocket(base::Background(), url, {});
    if (!ws) bench::Die(ws.error().Message());
    (*ws)->Start([](httpx::WSMessage&&) {}, [](const base::Error&) {});
    clients.push_back(std::move(*ws));
  }
  // The handlers' workers end once idle; what stays is what the sockets hold.
  auto until = Clock::now() + 10s;
  while ((srv.WorkerCount() > 0 ||
          [&] {
            std::lock_guard lk(mu);
            return held.size() < n;
          }()) &&
         Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  int during = Threads();
  long rss = RssKiB();
  std::cout << fmt::format("figure websocket_idle_{}_threads: {} threads\n", n, during);
  std::cout << fmt::format("figure websocket_idle_{}_added_threads: {} threads\n", n, during - before);
  std::cout << fmt::format("figure websocket_idle_{}_added_rss: {} KiB\n", n, rss - rss_before);
  for (auto& c : clients) c->Close();
  srv.Close();
  serving.join();
}

}  // namespace

int main() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  size_t mib = 256;
  if (auto v = bench::Env("BRV_WS_BENCH_MIB"); !v.empty()) mib = std::stoul(v);
  SplicedVsDirect(mib << 20, 3);
  IdleSockets(64);
  IdleSockets(500);
  httpx::StopIoPool();
  return 0;
}
