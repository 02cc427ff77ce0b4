#pragma once
// What the benchmarks of the web layer share: shell commands, wrk runs with their latency
// percentiles, the seeded run history, the bench account's API token and a served web API on a
// loopback port. Header-only; each program uses it from its main thread.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/auth/auth.h"
#include "internal/httpx/httpx.h"
#include "internal/store/db.h"
#include "internal/store/store.h"

namespace brevane::bench {

inline constexpr const char* kWrkProgram = "/usr/bin/wrk";

// The standard output of a shell command.
inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline void Must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
}

// The p-th percentile (0 to 100) of the samples, nearest rank; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100 * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

struct WrkResult {
  double rps = 0;  // -1 when an answer was not 2xx
  double p99_ms = 0;
  std::string raw;
};

inline double WrkMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk with 4 threads and 64 connections for the duration; header and extra arguments as given.
inline WrkResult Wrk(const std::string& url, const std::string& header = "", const std::string& extra = "",
                     const std::string& duration = "8s") {
  std::string cmd = std::string(kWrkProgram) + " -t4 -c64 -d" + duration + " --latency";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += extra + " '" + url + "' 2>&1";
  WrkResult r;
  r.raw = Sh(cmd);
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    r.p99_ms = WrkMs(std::stod(m[1]), m[2]);
  if (r.raw.find("Non-2xx") != std::string::npos) r.rps = -1;
  return r;
}

// A run history of `runs` runs over `jobs` jobs (one stored copy each, one in 50 failed), written
// through a second connection in one transaction.
inline void SeedRuns(const std::string& path, int runs, int jobs) {
  auto conn = store::Conn::Open(path);
  if (!conn) std::exit(1);
  store::Conn& db = **conn;
  Must(db.Exec("PRAGMA foreign_keys = ON; BEGIN"), "begin");
  Must(db.Exec("INSERT INTO servers(name,created_at,updated_at) VALUES('db',1,1);"
               "INSERT INTO storages(name,type,created_at,updated_at) VALUES('disk','local',1,1)"),
       "server and storage");
  for (int j = 1; j <= jobs; ++j)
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
  for (int k = 0; k < runs / jobs; ++k) {
    for (int j = 1; j <= jobs; ++j) {
      const int64_t started = now - int64_t(runs / jobs - k) * 3600 + j * 60;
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

// The admin account "bench" and an API token of the access for it; returns the token.
inline std::string BenchToken(store::Store& db, const std::string& access) {
  store::User u;
  u.username = "bench";
  u.role = "admin";
  Must(db.CreateUser(u), "user");
  const std::string token = "vq_" + auth::RandomToken(30);
  store::APIToken t;
  t.user_id = u.id;
  t.name = "bench";
  t.prefix = token.substr(0, 10);
  t.hash = auth::SHA256Hex(token);
  t.access = access;
  Must(db.CreateToken(t), "token");
  return token;
}

// The web API over the catalogue on a free loopback port, served until Stop.
struct BenchWeb {
  api::Server web;
  std::unique_ptr<httpx::Server> http;
  std::thread serving;
  std::string base;  // "http://127.0.0.1:port"

  // Fields of web other than the store and the limiters may be set before Start.
  bool Start(store::Store* db, int io_threads) {
    web.store = db;
    web.version = "bench";
    web.limiter = api::Server::NewAccountLimiter();
    web.ip_limit = api::Server::NewAddressLimiter();
    httpx::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.io_threads = io_threads;
    http = std::make_unique<httpx::Server>(o, web.Handler());
    if (!http->Listen()) return false;
    serving = std::thread([this] { (void)http->Serve(); });
    base = "http://" + http->Addr();
    return true;
  }
  void Stop() {
    if (!serving.joinable()) return;
    (void)http->Shutdown(std::chrono::seconds(5));
    serving.join();
  }
  ~BenchWeb() { Stop(); }
};

}  // namespace brevane::bench
