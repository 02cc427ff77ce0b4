// The agent manager under load, measured in the server's process only (the agents, the database
// stand-in and the load run in child processes of this same program):
//   - 64 parallel connections forwarded through one real agent Client to an echo server, each
//     sending 16 MiB and reading it back: the throughput, and the server's threads meanwhile;
//   - 500 idle agent sessions held by one Manager (pinged every second meanwhile): the server's
//     resident memory and threads.
// Prints "figure" lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/websocket.h"

namespace {

using namespace brevane;
using namespace std::chrono_literals;

// The parent and the load child are the same program, so both use these constants: Load moves the
// bytes and ForwardedConnections computes the throughput from the same numbers.
constexpr int kForwarded = 64;
constexpr size_t kBytesEach = 16u << 20;
constexpr int kIdleAgents = 500;

// The field is matched as a line prefix, so callers include the colon. std::stol skips the blanks
// and stops at the unit: "VmRSS:   20480 kB" gives 20480. A field that is not found gives 0.
long StatusField(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}
int Threads() { return static_cast<int>(StatusField("Threads:")); }
double RssMiB() { return static_cast<double>(StatusField("VmRSS:")) / 1024.0; }

// Raises the soft limit to the hard one, since every idle session costs a descriptor at both ends.
// main calls it before choosing a mode, so it applies in the children too.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The caller owns the returned descriptor; -1 means the connection failed.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- child: the agent's host (an echo server and the agent Client) ----

int AgentHost(const std::string& url, const std::string& key) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 256) != 0) return 1;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  std::thread([lfd] {
    for (;;) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      // One thread per connection is fine here: these threads belong to the child and do not enter
      // the server's thread count.
      std::thread([c] {
        std::vector<char> buf(256 << 10);
        for (;;) {
          ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          // send may take only part of the data, so the loop goes on from the offset until the
          // whole block is echoed.
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  // The parent blocks in Child::Line until this port arrives. Standard output is a pipe and thus
  // fully buffered, so without the flush the line would stay in this process.
  std::printf("%d\n", port);
  std::fflush(stdout);
  agent::Client c;
  c.server = url;
  c.key = key;
  c.version = "bench";
  c.allow = *agent::ParseAllowList({"127.0.0.1:" + std::to_string(port)});
  auto ctx = base::WithCancel(base::Background());
  // End of input is the stop signal: read returns 0 once the write end of the pipe is closed, and
  // the cancelled context then ends Run.
  std::thread stop([ctx] {
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    ctx->Cancel();
  });
  (void)c.Run(ctx);
  stop.join();
  return 0;
}

// ---- child: the load (64 connections to the forwarded port) ----

int Load(int port) {
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  // The clock starts before the threads do, so connecting is part of the measured time.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kForwarded; ++i) {
    ts.emplace_back([&, i] {
      int fd = ConnectLoopback(port);
      if (fd < 0) {
        ++failed;
        return;
      }
      std::vector<char> out(64 << 10, static_cast<char>('a' + i % 26)), in(64 << 10);
      // Reading has to run beside sending. The echo server reads no more while its own send
      // blocks, so a client that sent everything first could fill the buffers in both directions
      // and hang.
      std::thread reader([&] {
        size_t got = 0;
        while (got < kBytesEach) {
          ssize_t n = ::recv(fd, in.data(), in.size(), 0);
          if (n <= 0) {
            ++failed;
            return;
          }
          got += static_cast<size_t>(n);
        }
      });
      // The buffer is one repeated letter, so after a short send the next one can start at its
      // beginning again; only the byte count matters.
      for (size_t sent = 0; sent < kBytesEach;) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          ++failed;
          break;
        }
        sent += static_cast<size_t>(n);
      }
      // The reader uses fd and in, and the tail of the echo may still be on its way, so the join
      // comes before the close.
      reader.join();
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  double s = bench::Since(t0);
  // ForwardedConnections parses this line as failures and seconds, for example "0 4.125".
  std::printf("%d %.3f\n", failed.load(), s);
  return failed ? 1 : 0;
}

// ---- child: idle agents ----

int IdleAgents(const std::string& url, int n) {
  std::vector<std::shared_ptr<httpx::WebSocket>> all;
  for (int i = 0; i < n; ++i) {
    httpx::WSDialOptions o;
    // The key must match one that IdleSessions registered, built from the same prefix and index.
    o.headers["Authorization"] = "Bearer bva_idle_" + std::to_string(i);
    auto ws = httpx::DialWebSocket(base::Background(), url + "/api/agent/connect", o);
    if (!ws) bench::Die("dial: " + ws.error().Message());
    agent::Message hello;
    hello.type = "hello";
    hello.version = "bench";
    hello.hostname = "idle-" + std::to_string(i);
    hello.os = "linux/amd64";
    if (!(*ws)->Send(agent::Encode(hello), false)) bench::Die("hello failed");
    // Pings are read and left unanswered: the benchmark ends long before the read timeout.
    (*ws)->Start([](httpx::WSMessage&&) {}, [](const base::Error&) {});
    all.push_back(*ws);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  for (auto& ws : all) ws->Close();
  return 0;
}

// A child process of this program with its standard input and output as pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;  // its standard input
  FILE* out = nullptr;

  static Child Start(std::vector<std::string> args) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) bench::Die("pipe");
    Child c;
    c.pid = ::fork();
    // The child closes its copy of its own input's write end, or it would never see end of input.
    // The parent likewise closes the output's write end, so that Line returns at end of file once
    // the child is gone.
    if (c.pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      std::vector<char*> argv;
      std::string self = "/proc/self/exe";
      // argv[0] is the program's path, so the mode lands in argv[1]: {"load", "4000"} gives main
      // an argc of 3.
      argv.push_back(self.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    c.in = to[1];
    c.out = ::fdopen(from[0], "r");
    return c;
  }
  std::string Line() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Input is closed before waiting, because the agent-host and idle modes run until they see its
  // end; the other order would hang. Returns the exit status, or -1 if the child did not exit
  // normally.
  int End() {
    if (in >= 0) ::close(in);
    in = -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (out) std::fclose(out);
    out = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

// The route handlers and the serving thread capture this, so the object must stay at the address
// where it was built.
struct BenchServer {
  agent::Manager mgr;
  httpx::ServeMux mux;
  std::unique_ptr<httpx::Server> server;
  std::thread serving;
  std::string url;

  explicit BenchServer(std::map<std::string, int64_t> keys) {
    mgr.version = "bench";
    mgr.ping_interval = 1s;
    // Maps a key to the agent's id, the number that Endpoint and Status are later asked for.
    mgr.Auth = [keys = std::move(keys)](const std::string& k) -> base::Result<int64_t> {
      auto it = keys.find(k);
      if (it == keys.end()) return base::Fail(base::ErrorKind::kPermission, "not an agent key");
      return it->second;
    };
    mux.Handle("GET /api/agent/connect", [this](httpx::ResponseWriter& w, httpx::Request& r) {
      mgr.ServeControl(w, r, r.remote_addr);
    });
    mux.Handle("GET /api/agent/stream",
               [this](httpx::ResponseWriter& w, httpx::Request& r) { mgr.ServeStream(w, r); });
    httpx::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.error_log = [](std::string_view) {};
    server = std::make_unique<httpx::Server>(std::move(o), mux.AsHandler());
    // Listening comes before the thread starts, so the address holds the real port and children
    // can be given the url at once.
    if (!server->Listen()) bench::Die("listen");
    url = "http://" + server->Addr();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~BenchServer() {
    mgr.Close();
    server->Close();
    serving.join();
  }
  // Polls every 20 ms and returns false if fewer than n agents are online once the time is up.
  bool WaitOnline(size_t n, std::chrono::seconds most) {
    auto end = std::chrono::steady_clock::now() + most;
    while (mgr.Online().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

void ForwardedConnections() {
  BenchServer s({{"bva_bench", 1}});
  auto host = Child::Start({"agent-host", s.url, "bva_bench"});
  int echo_port = std::stoi(host.Line());
  if (!s.WaitOnline(1, 30s)) bench::Die("the agent did not connect");
  // The address is the one the agent child put in its allow list. The second part of the result is
  // the local port that the load connects to.
  auto ep = s.mgr.Endpoint(1, "tcp", "127.0.0.1:" + std::to_string(echo_port));
  if (!ep) bench::Die(ep.error().Message());
  // Taken with the agent connected and the endpoint open, but before the sampler exists.
  const int before = Threads();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::atomic<int64_t> peak_streams{0};
  // The sampler is one thread of its own, subtracted below.
  std::thread sampler([&] {
    while (sampling) {
      // Load, compare and store are separate steps, which is enough because the sampler is the
      // only writer.
      peak = std::max(peak.load(), Threads());
      peak_streams = std::max<int64_t>(peak_streams.load(), s.mgr.Status(1).streams);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto load = Child::Start({"load", std::to_string(ep->second)});
  std::string result = load.Line();
  int load_status = load.End();
  sampling = false;
  sampler.join();
  int failed = 0;
  double secs = 0;
  // If the child printed nothing, secs stays 0 and the check below stops the benchmark.
  std::sscanf(result.c_str(), "%d %lf", &failed, &secs);
  // The host ends after the load. The load child was forked while the host's input pipe was open
  // and inherited its write end, so the host sees end of input only once the load is gone too.
  host.End();
  if (load_status != 0 || failed != 0 || secs <= 0) bench::Die("the load failed: " + result);
  // Counts both directions: 2 * 64 * 16 MiB = 2048 MiB, so a run of 4 s gives 512 MiB/s.
  double mib = 2.0 * kForwarded * static_cast<double>(kBytesEach) / (1 << 20);
  std::printf("figure agent_forwarded_connections: %d connections\n", kForwarded);
  std::printf("figure agent_forwarded_streams_peak: %lld streams\n",
              static_cast<long long>(peak_streams.load()));
  std::printf("figure agent_forwarded_throughput: %.1f MiB/s\n", mib / secs);
  std::printf("figure agent_forwarded_server_threads_before: %d threads\n", before);
  std::printf("figure agent_forwarded_server_threads_peak: %d threads\n", peak.load() - 1);
  std::printf("figure agent_forwarded_manager_threads: %zu threads\n", s.mgr.Threads());
}

void IdleSessions() {
  std::map<std::string, int64_t> keys;
  // Ids start at 1: key 0 gets id 1 and key 499 gets id 500.
  for (int i = 0; i < kIdleAgents; ++i) keys["bva_idle_" + std::to_string(i)] = i + 1;
  BenchServer s(keys);
  // The baseline is taken with the server already running, so the growth is due to the sessions
  // rather than to the server's start.
  const double rss_before = RssMiB();
  const int threads_before = Threads();
  auto idle = Child::Start({"idle", "ws" + s.url.substr(4), std::to_string(kIdleAgents)});
  if (idle.Line() != "ready") bench::Die("the idle agents did not start");
  // "ready" says only that every hello was sent; the manager may still be registering the last
  // ones.
  if (!s.WaitOnline(kIdleAgents, 60s)) bench::Die("not every idle agent registered");
  // A few ping rounds go by.
  std::this_thread::sleep_for(3s);
  // All readings are taken before idle.End closes the sessions.
  const double rss = RssMiB();
  const int threads = Threads();
  const size_t online = s.mgr.Online().size();
  idle.End();
  std::printf("figure agent_idle_sessions: %zu sessions\n", online);
  std::printf("figure agent_idle_server_rss_before: %.1f MiB\n", rss_before);
  std::printf("figure agent_idle_server_rss: %.1f MiB\n", rss);
  // A growth of 20 MiB over 500 sessions gives 20 * 1024 / 500 = 40.96 KiB each.
  std::printf("figure agent_idle_server_rss_per_session: %.1f KiB\n",
              (rss - rss_before) * 1024.0 / static_cast<double>(kIdleAgents));
  std::printf("figure agent_idle_server_threads_before: %d threads\n", threads_before);
  std::printf("figure agent_idle_server_threads: %d threads\n", threads);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  std::string mode = argc > 1 ? argv[1] : "";
  // Children started by Child::Start enter here with a mode and its exact argument count; anything
  // else falls through and runs both benchmarks as the server.
  if (mode == "agent-host" && argc == 4) return AgentHost(argv[2], argv[3]);
  if (mode == "load" && argc == 3) return Load(std::stoi(argv[2]));
  if (mode == "idle" && argc == 4) return IdleAgents(argv[2], std::stoi(argv[3]));
  // Its server is destroyed on return, so the idle benchmark starts with a new one and takes its
  // own baseline.
  ForwardedConnections();
  IdleSessions();
  return 0;
}
