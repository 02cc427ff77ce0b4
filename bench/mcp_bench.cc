// The MCP endpoint under load, and the stdio bridge's cost:
//   - 64 connections calling get_overview (tools/call, an API token) over a catalogue of 10,000 runs
//     (20 jobs, one stored copy each) with `wrk`: the 99th percentile of the latency (goal: under
//     50 ms), beside the dashboard route that the tool reads, called directly;
//   - `brevane mcp` as a child process, one ping after the other through its standard input and
//     output, beside the same message posted straight to the endpoint on a kept-alive connection:
//     the latency the bridge adds per call (median and 99th percentile).
// Prints "figure" and "ratio" lines.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "bench/web_bench.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "tests/testutil.h"

extern char** environ;

namespace {

using namespace brevane;
using bench::Must;

constexpr int kRuns = 10'000;
constexpr int kJobs = 20;
constexpr int kPings = 2000;

// The median latency of a wrk run with --latency; 0 when it printed none.
double WrkMedianMs(const bench::WrkResult& r) {
  std::smatch m;
  if (!std::regex_search(r.raw, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) return 0;
  return bench::WrkMs(std::stod(m[1]), m[2]);
}

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One kept-alive HTTP/1.1 connection posting JSON to the endpoint: what an assistant that speaks
// HTTP itself does.
class KeptAlive {
 public:
  KeptAlive(const std::string& addr, std::string token) : token_(std::move(token)) {
    size_t colon = addr.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
  }
  ~KeptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answer's body; empty on failure.
  std::string Post(const std::string& body) {
    std::string req = fmt::format(
        "POST /api/mcp HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n{}",
        token_, body.size(), body);
    if (fd_ < 0 || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return {};
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return {};
        size_t len = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= end + 4 + len) {
          std::string out = buf_.substr(end + 4, len);
          buf_.erase(0, end + 4 + len);
          return out;
        }
      }
      char chunk[8192];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  std::string token_;
  int fd_ = -1;
  std::string buf_;
};

// `brevane mcp` with pipes to its standard input and output.
class Bridge {
 public:
  Bridge(const std::string& url, const std::string& token, const std::string& env_file) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_text = {"BREVANE_MCP_URL=" + url, "BREVANE_MCP_TOKEN=" + token};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).substr(0, 8) != "BREVANE_") env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = BREVANE_BIN;
    std::vector<std::string> args = {bin, "mcp", "-config", env_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Bridge() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Writes the line and reads one answer line; empty on failure.
  std::string Call(const std::string& line) {
    std::string l = line + "\n";
    if (pid_ <= 0 || ::write(to_, l.data(), l.size()) != ssize_t(l.size())) return {};
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      char chunk[8192];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

void BM_Nothing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(0);
}
BENCHMARK(BM_Nothing)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (::access(bench::kWrkProgram, X_OK) != 0) {
    std::fprintf(stderr, "mcp_bench needs %s\n", bench::kWrkProgram);
    return 1;
  }
  testutil::TempDir dir;
  const std::string db_path = (dir / "brevane.db").string();
  std::array<unsigned char, 32> key{};
  {
    auto st = store::Store::Open(db_path, secret::Box::FromKey(key));
    if (!st) return 1;
  }
  bench::SeedRuns(db_path, kRuns, kJobs);
  auto st = store::Store::Open(db_path, secret::Box::FromKey(key));
  if (!st) return 1;
  std::unique_ptr<store::Store> db = std::move(*st);
  const std::string token = bench::BenchToken(*db, "full");
  const std::string header = "Authorization: Bearer " + token;

  auto mgr = storage::NewManager(
      db.get(), (dir / "rclone").string(), [] { return std::string(); }, nullptr);
  bench::BenchWeb served;
  served.web.storage = mgr.get();
  if (!served.Start(db.get(), 4)) return 1;
  const std::string& base = served.base;

  const std::string script = (dir / "overview.lua").string();
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\","
                           "\"params\":{\"name\":\"get_overview\",\"arguments\":{}}}'\n";
  bench::WrkResult mcp = bench::Wrk(base + "/api/mcp", header, " -s '" + script + "'");
  bench::WrkResult direct = bench::Wrk(base + "/api/dashboard", header);

  // The bridge's added latency: the same ping, alternating between the two ways.
  std::vector<double> through, straight;
  {
    Bridge bridge(base, token, (dir / "no-such-mcp.env").string());
    KeptAlive conn(served.http->Addr(), token);
    for (int i = 1; i <= kPings; ++i) {
      const std::string msg = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", i);
      auto t0 = std::chrono::steady_clock::now();
      std::string a = bridge.Call(msg);
      through.push_back(MsSince(t0));
      t0 = std::chrono::steady_clock::now();
      std::string b = conn.Post(msg);
      straight.push_back(MsSince(t0));
      if (a.find("\"result\":{}") == std::string::npos || b.find("\"result\":{}") == std::string::npos) {
        std::fprintf(stderr, "ping %d failed: %s | %s\n", i, a.c_str(), b.c_str());
        return 1;
      }
    }
  }
  served.Stop();
  if (mcp.rps <= 0 || direct.rps <= 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n%s\n", mcp.raw.c_str(), direct.raw.c_str());
    return 1;
  }
  std::printf("figure mcp_get_overview_p50: %.2f ms\n", WrkMedianMs(mcp));
  std::printf("figure mcp_get_overview_p99: %.2f ms\n", mcp.p99_ms);
  std::printf("figure mcp_get_overview_rps: %.0f req/s\n", mcp.rps);
  std::printf("figure dashboard_p50: %.2f ms\n", WrkMedianMs(direct));
  std::printf("figure dashboard_p99: %.2f ms\n", direct.p99_ms);
  std::printf("figure dashboard_rps: %.0f req/s\n", direct.rps);
  std::printf("ratio mcp_get_overview_vs_dashboard: %.2f\n", direct.rps / mcp.rps);
  const double med_bridge = bench::Percentile(through, 50), med_direct = bench::Percentile(straight, 50);
  std::printf("figure mcp_ping_direct_median: %.3f ms\n", med_direct);
  std::printf("figure mcp_ping_bridge_median: %.3f ms\n", med_bridge);
  std::printf("figure mcp_bridge_added_latency_median: %.3f ms\n", med_bridge - med_direct);
  std::printf("figure mcp_bridge_added_latency_p99: %.3f ms\n",
              bench::Percentile(through, 99) - bench::Percentile(straight, 99));
  std::printf("ratio mcp_ping_bridge_vs_direct: %.2f\n", med_bridge / med_direct);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
