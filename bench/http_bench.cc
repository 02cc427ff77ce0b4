// The web server under load from `wrk` (64 connections), beside Debian's nginx (one worker process)
// serving the same static asset on the same machine:
//   - a static UI asset through its build URL, against nginx serving the same bytes;
//   - a small authenticated JSON route (GET /api/me with an API token): the 99th percentile of
//     its latency;
//   - GET /api/auth/status while 5,000 other connections each hold a request body that has begun
//     and does not go on (spread over twenty loopback addresses, as many clients would be): the
//     99th percentile of its latency, and the threads of the process meanwhile;
//   - the same while 1,000 connections each send 70 KB of a 200 KB job body (more than the server
//     reads ahead by default) and 1,000 more as much of a sign-in body, and go no further.
// Prints "figure" and "ratio" lines (ratio = nginx's requests per second / ours, so that lower is
// better like the other ratios: at most 1.25 means at least 0.8 of nginx's rate).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "bench/web_bench.h"
#include "internal/api/internal.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace brevane;

constexpr const char* kWrk = bench::kWrkProgram;
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kDuration = "8s";

using bench::WrkMs;
using bench::WrkResult;

WrkResult Wrk(const std::string& url, const std::string& header = "") {
  return bench::Wrk(url, header, "", kDuration);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The threads of this process (the server runs in it).
int ThreadsOfProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Opens n connections from 127.0.0.2 … 127.0.0.21, each sending `head` (a request header and the
// start of a body that never completes); returns their descriptors (-1 for those that failed).
std::vector<int> OpenSlowBodies(int port, int n, const std::string& head) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i % 20));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    fds.push_back(fd);
  }
  return fds;
}

// What one phase of slow bodies showed: the connections opened and held, the status requests'
// latency meanwhile, and the threads and memory of the process.
struct SlowPhase {
  int open = 0;
  size_t held = 0;
  WrkResult status;
  int threads_before = 0;
  int threads_during = 0;
  long rss_before = 0;
  long rss_held = 0;
  // The memory the phase took, per connection of n.
  double KiBPer(size_t n) const { return n > 0 ? static_cast<double>(rss_held - rss_before) / n : 0.0; }
};

// Opens the slow bodies, waits for the server to take them up, and asks for the sign-in status
// from another address for five seconds; then closes them.
template <class Open>
SlowPhase HeldWhileAsking(httpx::Server& http, const std::string& base, Open open) {
  SlowPhase out;
  out.threads_before = ThreadsOfProcess();
  out.rss_before = ResidentKiB();
  const size_t before = http.ConnectionCount();
  std::vector<int> slow = open();
  for (int fd : slow) out.open += fd >= 0 ? 1 : 0;
  for (int i = 0; i < 200 && http.ConnectionCount() < before + static_cast<size_t>(out.open); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // What a refused body leaves has gone by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const size_t held = http.ConnectionCount() - std::min(before, http.ConnectionCount());
  out.rss_held = ResidentKiB();
  std::string cmd = std::string(kWrk) + " -t2 -c8 -d5s --latency " + base + "/api/auth/status 2>&1";
  out.status.raw = bench::Sh(cmd);
  {
    std::smatch m;
    if (std::regex_search(out.status.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
      out.status.rps = std::stod(m[1]);
    if (std::regex_search(out.status.raw, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
      out.status.p99_ms = WrkMs(std::stod(m[1]), m[2]);
    if (out.status.raw.find("Non-2xx") != std::string::npos) out.status.rps = -1;
  }
  out.threads_during = ThreadsOfProcess();
  const size_t still = http.ConnectionCount() - std::min(before, http.ConnectionCount());
  out.held = std::min(held, still);
  for (int fd : slow) {
    if (fd >= 0) ::close(fd);
  }
  for (int i = 0; i < 500 && http.ConnectionCount() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return out;
}

void BM_Nothing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(0);
}
BENCHMARK(BM_Nothing)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (::access(kWrk, X_OK) != 0 || ::access(kNginx, X_OK) != 0) {
    std::fprintf(stderr, "http_bench needs wrk and nginx (scripts/deps.sh installs them)\n");
    return 1;
  }
  // Room for 5,000 client sockets and the server's side of each in this one process.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 16384) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  testutil::TempDir dir;
  std::array<unsigned char, 32> key{};
  auto st = store::Store::Open((dir / "brevane.db").string(), secret::Box::FromKey(key));
  if (!st) return 1;
  std::unique_ptr<store::Store> db = std::move(*st);
  std::string token = bench::BenchToken(*db, "read");

  bench::BenchWeb served;
  if (!served.Start(db.get(), 2)) return 1;
  api::Server& web = served.web;
  httpx::Server& http = *served.http;
  const std::string base = served.base;

  // The asset under its build URL, and the same bytes for nginx.
  const std::string asset_path = "/assets/" + web.web().build + "/app.css";
  testutil::WriteFile(dir / "www" / "assets" / "app.css",
                      api::EmbeddedWebFS()->ReadFile("assets/app.css").value());
  // A port the kernel hands out as free (the one after ours may be taken, by wrk's own sockets too).
  int nginx_port = FreePort();
  if (nginx_port <= 0) return 1;
  const std::string conf = (dir / "nginx.conf").string();
  testutil::WriteFile(conf, "user root;\nworker_processes 1;\npid " + (dir / "nginx.pid").string() +
                                ";\nerror_log " + (dir / "error.log").string() +
                                ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                                " server {\n  listen 127.0.0.1:" +
                                std::to_string(nginx_port) + ";\n  root " + (dir / "www").string() +
                                ";\n }\n}\n");
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execl(kNginx, kNginx, "-c", conf.c_str(), "-p", dir.str().c_str(), "-g", "daemon off;", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  WrkResult ours = Wrk(base + asset_path);
  WrkResult theirs = Wrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/assets/app.css");
  WrkResult json = Wrk(base + "/api/me", "Authorization: Bearer " + token);

  // Slow bodies held open while another client asks for the sign-in status: small ones (the first
  // byte of a 1,000-byte sign-in body), then large ones beyond what the server reads ahead.
  const int port = std::stoi(http.Addr().substr(http.Addr().rfind(':') + 1));
  const std::string typed = "Host: bench\r\nContent-Type: application/json\r\n";
  const std::string part(70000, ' ');
  SlowPhase small = HeldWhileAsking(http, base, [&] {
    return OpenSlowBodies(port, 5000,
                          "POST /api/auth/login HTTP/1.1\r\n" + typed + "Content-Length: 1000\r\n\r\n{");
  });
  SlowPhase large = HeldWhileAsking(http, base, [&] {
    std::vector<int> fds = OpenSlowBodies(port, 1000,
                                          "POST /api/jobs HTTP/1.1\r\n" + typed + "Authorization: Bearer " +
                                              token + "\r\nContent-Length: 200000\r\n\r\n{" + part);
    std::vector<int> signins = OpenSlowBodies(
        port, 1000, "POST /api/auth/login HTTP/1.1\r\n" + typed + "Content-Length: 200000\r\n\r\n{" + part);
    fds.insert(fds.end(), signins.begin(), signins.end());
    return fds;
  });

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  served.Stop();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (ours.rps <= 0 || theirs.rps <= 0 || json.rps <= 0 || small.status.rps <= 0 || large.status.rps <= 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n%s\n%s\n%s\n%s\n", ours.raw.c_str(), theirs.raw.c_str(),
                 json.raw.c_str(), small.status.raw.c_str(), large.status.raw.c_str());
    return 1;
  }
  std::printf("figure static_asset_rps: %.0f req/s\n", ours.rps);
  std::printf("figure nginx_static_asset_rps: %.0f req/s\n", theirs.rps);
  std::printf("ratio static_asset_vs_nginx: %.3f\n", theirs.rps / ours.rps);
  std::printf("figure json_me_rps: %.0f req/s\n", json.rps);
  std::printf("figure json_me_p99: %.2f ms\n", json.p99_ms);
  std::printf("figure static_asset_p99: %.2f ms\n", ours.p99_ms);
  std::printf("figure slow_body_connections_open: %d connections\n", small.open);
  std::printf("figure slow_body_connections_held: %zu connections\n", small.held);
  std::printf("figure auth_status_p99_with_slow_bodies: %.2f ms\n", small.status.p99_ms);
  std::printf("figure auth_status_rps_with_slow_bodies: %.0f req/s\n", small.status.rps);
  std::printf("figure server_threads_before_slow_bodies: %d threads\n", small.threads_before);
  std::printf("figure server_threads_with_slow_bodies: %d threads\n", small.threads_during);
  std::printf("figure memory_per_slow_body_connection: %.1f KiB\n", small.KiBPer(small.open));
  // Of the large ones, the sign-ins are refused at once; the job bodies stay, read by the server.
  std::printf("figure large_slow_body_connections_open: %d connections\n", large.open);
  std::printf("figure large_slow_body_connections_held: %zu connections\n", large.held);
  std::printf("figure auth_status_p99_with_large_slow_bodies: %.2f ms\n", large.status.p99_ms);
  std::printf("figure auth_status_rps_with_large_slow_bodies: %.0f req/s\n", large.status.rps);
  std::printf("figure server_threads_before_large_slow_bodies: %d threads\n", large.threads_before);
  std::printf("figure server_threads_with_large_slow_bodies: %d threads\n", large.threads_during);
  std::printf("figure memory_per_held_large_slow_body: %.1f KiB\n", large.KiBPer(large.held));
  return 0;
}
