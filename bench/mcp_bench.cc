// The MCP endpoint under load, and the stdio bridge's cost:
//   - 64 connections calling get_overview (tools/call, an API token) over a catalogue of 10,000 runs
//     (20 jobs, one stored copy each) with `wrk`: the 99th percentile of the latency (goal: under
//     50 ms), beside the dashboard route that the tool reads, called directly;
//   - every read tool beside the JSON API call it wraps, each pair measured three times in turn:
//     the median of the ratio of successful answers per second (goals: get_overview 1.1 at most,
//     the others 1.3). Only a tool result without isError counts, and only a 2xx route answer;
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

// A wrk script that counts the successful answers only (for a tool call: a JSON-RPC result that
// is not marked isError; for a route: a 2xx status) and prints them with their rate at the end.
std::string CountingScript(const std::string& method, const std::string& body, bool tool) {
  std::string lua = "wrk.method = \"" + method + "\"\n";
  if (!body.empty()) {
    lua += "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    lua += "wrk.body = [==[" + body + "]==]\n";
  }
  lua +=
      "local threads = {}\n"
      "function setup(t) table.insert(threads, t) end\n"
      "function init(args) ok = 0; bad = 0 end\n"
      "function response(status, headers, body)\n";
  if (tool)
    lua +=
        "  if status == 200 and string.find(body, '\"result\":', 1, true) and not string.find(body, "
        "'\"isError\":true', 1, true) then ok = ok + 1 else bad = bad + 1 end\n";
  else
    lua += "  if status >= 200 and status < 300 then ok = ok + 1 else bad = bad + 1 end\n";
  lua +=
      "end\n"
      "function done(summary, latency, requests)\n"
      "  local o, b = 0, 0\n"
      "  for _, t in ipairs(threads) do o = o + t:get(\"ok\"); b = b + t:get(\"bad\") end\n"
      "  io.write(string.format(\"counted ok %d bad %d okps %.1f\\n\", o, b, o / (summary.duration / 1e6)))\n"
      "end\n";
  return lua;
}

struct Counted {
  double okps = 0;
  int64_t ok = 0, bad = 0;
  std::string raw;
};
Counted RunCounted(const std::string& url, const std::string& header, const std::string& script_path,
                   const std::string& duration) {
  bench::WrkResult r = bench::Wrk(url, header, " -s '" + script_path + "'", duration);
  Counted c;
  c.raw = r.raw;
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(counted ok ([0-9]+) bad ([0-9]+) okps ([0-9.]+))"))) {
    c.ok = std::stoll(m[1]);
    c.bad = std::stoll(m[2]);
    c.okps = std::stod(m[3]);
  }
  return c;
}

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
  std::ofstream(script) << CountingScript(
      "POST",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_overview","arguments":{}}})",
      true);
  bench::WrkResult mcp = bench::Wrk(base + "/api/mcp", header, " -s '" + script + "'");
  const std::string dash_script = (dir / "dashboard.lua").string();
  std::ofstream(dash_script) << CountingScript("GET", "", false);
  bench::WrkResult direct = bench::Wrk(base + "/api/dashboard", header, " -s '" + dash_script + "'");
  auto okps = [](const bench::WrkResult& r) {
    std::smatch m;
    return std::regex_search(r.raw, m, std::regex(R"(okps ([0-9.]+))")) ? std::stod(m[1]) : 0.0;
  };
  if (mcp.raw.find("counted ok 0 ") != std::string::npos || mcp.raw.find(" bad 0 ") == std::string::npos) {
    std::fprintf(stderr, "get_overview did not answer every call with its result:\n%s\n", mcp.raw.c_str());
    return 1;
  }

  // Every read tool beside the route it wraps: three rounds, each tool then its route. get_log is
  // left out: the logs are served by the task runner, which this web API runs without.
  struct Pair {
    std::string tool, args, method, route, body;
  };
  const std::vector<Pair> pairs = {
      {"get_overview", "{}", "GET", "/api/dashboard", ""},
      {"get_monitoring", "{}", "GET", "/api/dashboard", ""},  // and GET /api/binlog
      {"list_servers", "{}", "GET", "/api/servers", ""},
      {"get_server", R"({"server_id":1})", "GET", "/api/servers/1", ""},
      {"list_jobs", "{}", "GET", "/api/jobs", ""},
      {"get_job", R"({"job_id":1})", "GET", "/api/jobs/1", ""},
      {"list_backups", "{}", "GET", "/api/runs?limit=20&offset=0", ""},
      {"get_backup", R"({"backup_id":5000})", "GET", "/api/runs/5000", ""},
      {"list_restores", "{}", "GET", "/api/restores?limit=20&offset=0", ""},
      {"list_drills", "{}", "GET", "/api/drills", ""},
      {"list_drill_runs", "{}", "GET", "/api/drill-runs?limit=20&offset=0", ""},
      {"list_storages", "{}", "GET", "/api/storages", ""},
      {"get_storage", R"({"storage_id":1})", "GET", "/api/storages/1", ""},
      {"list_storage_types", "{}", "GET", "/api/storage-types", ""},
      {"preview_schedule", R"({"expr":"30 1 * * 1-5"})", "POST", "/api/cron/preview",
       R"({"expr":"30 1 * * 1-5"})"},
  };
  constexpr int kRounds = 3;
  const std::string round_time = "2s";
  std::vector<std::vector<double>> ratios(pairs.size());
  std::vector<std::vector<double>> tool_ok(pairs.size()), route_ok(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    const std::string ts = (dir / (p.tool + ".lua")).string(), rs = (dir / (p.tool + "-route.lua")).string();
    std::ofstream(ts) << CountingScript(
        "POST",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + p.tool + R"(","arguments":)" +
            p.args + "}}",
        true);
    std::ofstream(rs) << CountingScript(p.method, p.body, false);
  }
  for (int round = 0; round < kRounds; ++round)
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      Counted t = RunCounted(base + "/api/mcp", header, (dir / (p.tool + ".lua")).string(), round_time);
      Counted d = RunCounted(base + p.route, header, (dir / (p.tool + "-route.lua")).string(), round_time);
      if (t.ok == 0 || t.bad != 0 || d.ok == 0 || d.bad != 0) {
        std::fprintf(stderr, "%s: %lld ok, %lld failed; %s %s: %lld ok, %lld failed\n%s\n%s\n",
                     p.tool.c_str(), (long long)t.ok, (long long)t.bad, p.method.c_str(), p.route.c_str(),
                     (long long)d.ok, (long long)d.bad, t.raw.c_str(), d.raw.c_str());
        return 1;
      }
      tool_ok[i].push_back(t.okps);
      route_ok[i].push_back(d.okps);
      ratios[i].push_back(d.okps / t.okps);
    }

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
  std::printf("ratio mcp_get_overview_vs_dashboard: %.2f\n", okps(direct) / okps(mcp));
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    std::printf("figure mcp_%s_ok_rps: %.0f req/s (wraps %s %s: %.0f req/s)\n", p.tool.c_str(),
                bench::Percentile(tool_ok[i], 50), p.method.c_str(), p.route.c_str(),
                bench::Percentile(route_ok[i], 50));
    std::printf("ratio mcp_%s_vs_route: %.2f\n", p.tool.c_str(), bench::Percentile(ratios[i], 50));
  }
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
