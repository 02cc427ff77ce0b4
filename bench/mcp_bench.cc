// The MCP endpoint under load: 64 connections calling get_overview (tools/call, an API token) over a
// catalogue of 10,000 runs (20 jobs, one stored copy each) with `wrk`: the 99th percentile of the
// latency (goal: under 50 ms), beside the dashboard route that the tool reads, called directly.
// Prints "figure" and "ratio" lines.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "internal/api/api.h"
#include "internal/auth/auth.h"
#include "internal/httpx/httpx.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/store/db.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace {

using namespace brevane;

constexpr const char* kWrk = "/usr/bin/wrk";
constexpr int kRuns = 10'000;
constexpr int kJobs = 20;

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

void Must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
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

WrkResult Wrk(const std::string& url, const std::string& header, const std::string& extra = "") {
  WrkResult r;
  r.raw =
      Sh(std::string(kWrk) + " -t4 -c64 -d8s --latency -H '" + header + "'" + extra + " '" + url + "' 2>&1");
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    r.p99_ms = ToMs(std::stod(m[1]), m[2]);
  if (r.raw.find("Non-2xx") != std::string::npos) r.rps = -1;
  return r;
}

// The run history, written through a second connection in one transaction.
void Seed(const std::string& path) {
  auto conn = store::Conn::Open(path);
  if (!conn) std::exit(1);
  store::Conn& db = **conn;
  Must(db.Exec("PRAGMA foreign_keys = ON; BEGIN"), "begin");
  Must(db.Exec("INSERT INTO servers(name,created_at,updated_at) VALUES('db',1,1);"
               "INSERT INTO storages(name,type,created_at,updated_at) VALUES('disk','local',1,1)"),
       "server and storage");
  for (int j = 1; j <= kJobs; ++j)
    Must(db.Exec(fmt::format("INSERT INTO jobs(uuid,name,server_id,method,created_at,updated_at) "
                             "VALUES('job-uuid-{0}','job {0}',1,'mysqldump',1,1)",
                             j)),
         "job");
  auto run = db.Prepare(
      "INSERT INTO runs(uuid,job_id,job_name,job_uuid,job_slug,server_id,server_name,method,type,status,"
      "\"trigger\",triggered_by,started_at,finished_at,size_bytes,raw_bytes,files,databases,meta,dir_name) "
      "VALUES(?,?,?,?,?,1,'db','mysqldump','full',?,'schedule','scheduler',?,?,?,?,?,?,'{}',?)");
  auto loc = db.Prepare(
      "INSERT INTO "
      "run_locations(run_id,storage_id,storage_name,storage_type,path,status,size_bytes,created_at,"
      "updated_at) VALUES(?,1,'disk','local',?,'ok',?,?,?)");
  if (!run || !loc) std::exit(1);
  const int64_t now = store::Now();
  std::mt19937 rng(7);
  for (int k = 0; k < kRuns / kJobs; ++k) {
    for (int j = 1; j <= kJobs; ++j) {
      const int64_t started = now - int64_t(kRuns / kJobs - k) * 3600 + j * 60;
      const int64_t size = 1'000'000 + int64_t(rng() % 1'000'000);
      const std::string dir = fmt::format("full-{:06d}", k);
      run->Args(
          fmt::format("run-{}-{}", j, k), int64_t{j}, fmt::format("job {}", j), fmt::format("job-uuid-{}", j),
          fmt::format("job-{}", j), rng() % 50 == 0 ? "failed" : "success", started, started + 300, size,
          size * 3,
          fmt::format(R"([{{"name":"shop.sql.zst","size":{},"sha256":"{:064x}","kind":"dump"}}])", size, k),
          R"([{"name":"shop","size_bytes":123,"tables":40}])", dir);
      Must(run->Run(), "run");
      (void)run->Reset();
      loc->Args(db.LastInsertId(), fmt::format("job-{}/{}", j, dir), size, started + 300, started + 300);
      Must(loc->Run(), "location");
      (void)loc->Reset();
    }
  }
  Must(db.Exec("COMMIT"), "commit");
}

void BM_Nothing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(0);
}
BENCHMARK(BM_Nothing)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (::access(kWrk, X_OK) != 0) {
    std::fprintf(stderr, "mcp_bench needs %s\n", kWrk);
    return 1;
  }
  testutil::TempDir dir;
  const std::string db_path = (dir / "brevane.db").string();
  std::array<unsigned char, 32> key{};
  {
    auto st = store::Store::Open(db_path, secret::Box::FromKey(key));
    if (!st) return 1;
  }
  Seed(db_path);
  auto st = store::Store::Open(db_path, secret::Box::FromKey(key));
  if (!st) return 1;
  std::unique_ptr<store::Store> db = std::move(*st);

  store::User u;
  u.username = "bench";
  u.role = "admin";
  Must(db->CreateUser(u), "user");
  const std::string token = "vq_" + auth::RandomToken(30);
  store::APIToken t;
  t.user_id = u.id;
  t.name = "bench";
  t.prefix = token.substr(0, 10);
  t.hash = auth::SHA256Hex(token);
  t.access = "full";
  Must(db->CreateToken(t), "token");
  const std::string header = "Authorization: Bearer " + token;

  auto mgr = storage::NewManager(
      db.get(), (dir / "rclone").string(), [] { return std::string(); }, nullptr);
  api::Server web;
  web.store = db.get();
  web.storage = mgr.get();
  web.version = "bench";
  web.limiter = api::Server::NewAccountLimiter();
  web.ip_limit = api::Server::NewAddressLimiter();
  httpx::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.io_threads = 4;
  httpx::Server http(o, web.Handler());
  if (!http.Listen()) return 1;
  std::thread serving([&] { (void)http.Serve(); });
  const std::string base = "http://" + http.Addr();

  const std::string script = (dir / "overview.lua").string();
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\","
                           "\"params\":{\"name\":\"get_overview\",\"arguments\":{}}}'\n";
  WrkResult mcp = Wrk(base + "/api/mcp", header, " -s '" + script + "'");
  WrkResult direct = Wrk(base + "/api/dashboard", header);
  (void)http.Shutdown(std::chrono::seconds(5));
  serving.join();
  if (mcp.rps <= 0 || direct.rps <= 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n%s\n", mcp.raw.c_str(), direct.raw.c_str());
    return 1;
  }
  std::printf("figure mcp_get_overview_p99: %.2f ms\n", mcp.p99_ms);
  std::printf("figure mcp_get_overview_rps: %.0f req/s\n", mcp.rps);
  std::printf("figure dashboard_p99: %.2f ms\n", direct.p99_ms);
  std::printf("ratio mcp_get_overview_vs_dashboard: %.2f\n", direct.rps / mcp.rps);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
