// The web server under load from `wrk` (64 connections), beside Debian's nginx serving the same
// static asset on the same machine:
//   - a static UI asset through its build URL, against nginx serving the same bytes;
//   - a small authenticated JSON route (GET /api/me with an API token): the 99th percentile of
//     its latency.
// Prints "figure" and "ratio" lines (ratio = nginx's requests per second / ours, so that lower is
// better like the other ratios: at most 2 means at least half of nginx's rate).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "internal/api/api.h"
#include "internal/api/internal.h"
#include "internal/auth/auth.h"
#include "internal/httpx/httpx.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace brevane;

constexpr const char* kWrk = "/usr/bin/wrk";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kDuration = "8s";

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
  std::string raw;
};

double ToMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

WrkResult Wrk(const std::string& url, const std::string& header = "") {
  std::string cmd = std::string(kWrk) + " -t4 -c64 -d" + kDuration + " --latency";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " " + url + " 2>&1";
  WrkResult r;
  r.raw = Run(cmd);
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) r.p99_ms = ToMs(std::stod(m[1]), m[2]);
  if (r.raw.find("Non-2xx") != std::string::npos) r.rps = -1;
  return r;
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
  testutil::TempDir dir;
  std::array<unsigned char, 32> key{};
  auto st = store::Store::Open((dir / "brevane.db").string(), secret::Box::FromKey(key));
  if (!st) return 1;
  std::unique_ptr<store::Store> db = std::move(*st);
  store::User u;
  u.username = "bench";
  u.role = "admin";
  if (!db->CreateUser(u)) return 1;
  std::string token = "vq_" + auth::RandomToken(30);
  store::APIToken t;
  t.user_id = u.id;
  t.name = "bench";
  t.prefix = token.substr(0, 10);
  t.hash = auth::SHA256Hex(token);
  t.access = "read";
  if (!db->CreateToken(t)) return 1;

  api::Server web;
  web.store = db.get();
  web.version = "bench";
  web.limiter = api::Server::NewAccountLimiter();
  web.ip_limit = api::Server::NewAddressLimiter();
  httpx::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.io_threads = 2;
  httpx::Server http(o, web.Handler());
  if (!http.Listen()) return 1;
  std::thread serving([&] { (void)http.Serve(); });
  const std::string base = "http://" + http.Addr();

  // The asset under its build URL, and the same bytes for nginx.
  const std::string asset_path = "/assets/" + web.web().build + "/app.css";
  testutil::WriteFile(dir / "www" / "assets" / "app.css", api::EmbeddedWebFS()->ReadFile("assets/app.css").value());
  // A port the kernel hands out as free (the one after ours may be taken, by wrk's own sockets too).
  int nginx_port = FreePort();
  if (nginx_port <= 0) return 1;
  const std::string conf = (dir / "nginx.conf").string();
  testutil::WriteFile(conf, "user root;\nworker_processes 2;\npid " + (dir / "nginx.pid").string() +
                                ";\nerror_log " + (dir / "error.log").string() +
                                ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                                " server {\n  listen 127.0.0.1:" + std::to_string(nginx_port) +
                                ";\n  root " + (dir / "www").string() + ";\n }\n}\n");
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execl(kNginx, kNginx, "-c", conf.c_str(), "-p", dir.str().c_str(), "-g", "daemon off;", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  WrkResult ours = Wrk(base + asset_path);
  WrkResult theirs = Wrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/assets/app.css");
  WrkResult json = Wrk(base + "/api/me", "Authorization: Bearer " + token);

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  (void)http.Shutdown(std::chrono::seconds(5));
  serving.join();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (ours.rps <= 0 || theirs.rps <= 0 || json.rps <= 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n%s\n%s\n", ours.raw.c_str(), theirs.raw.c_str(), json.raw.c_str());
    return 1;
  }
  std::printf("figure static_asset_rps: %.0f req/s\n", ours.rps);
  std::printf("figure nginx_static_asset_rps: %.0f req/s\n", theirs.rps);
  std::printf("ratio static_asset_vs_nginx: %.3f\n", theirs.rps / ours.rps);
  std::printf("figure json_me_rps: %.0f req/s\n", json.rps);
  std::printf("figure json_me_p99: %.2f ms\n", json.p99_ms);
  std::printf("figure static_asset_p99: %.2f ms\n", ours.p99_ms);
  return 0;
}
