#pragma once
// What the benchmarks of the web layer share: shell commands, wrk runs with their latency
// percentiles, the seeded run history, the fleet catalogue, the bench account's API token and a
// served web API on a loopback port. Header-only; each program uses it from its main thread.

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/auth/auth.h"
#include "internal/httpx/httpx.h"
#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/migrate.h"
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
  int64_t requests = 0;        // answered in the duration
  bool socket_errors = false;  // a connection failed or an answer took longer than the time-out
  std::string raw;
};

inline double WrkMs(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk with 4 threads and 64 connections for the duration; header and extra arguments as given.
// An answer that takes longer than 30 s counts as an error.
inline WrkResult Wrk(const std::string& url, const std::string& header = "", const std::string& extra = "",
                     const std::string& duration = "8s") {
  std::string cmd = std::string(kWrkProgram) + " -t4 -c64 -d" + duration + " --timeout 30s --latency";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += extra + " '" + url + "' 2>&1";
  WrkResult r;
  r.raw = Sh(cmd);
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(r.raw, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    r.p99_ms = WrkMs(std::stod(m[1]), m[2]);
  if (std::regex_search(r.raw, m, std::regex(R"(([0-9]+) requests in)"))) r.requests = std::stoll(m[1]);
  if (r.raw.find("Non-2xx") != std::string::npos) r.rps = -1;
  r.socket_errors = r.raw.find("Socket errors") != std::string::npos;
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

// A fleet: `jobs` jobs with `runs_per_job` hourly runs each, the newest ending about now. One
// job in 20 per server; four storages, every job storing each good run on two of them. The
// methods are mixed: a fifth of the jobs are physical (a full run every 24 runs, incrementals
// chained to it between) and a tenth SQL Server native (differentials on a full every 24 runs);
// one run in 50 failed, one in 200 partial, a few of the oldest deleted. Beside them restores (one
// per 500 runs) and an audit log (one entry per 50 runs).
struct FleetSize {
  int jobs = 0;
  int runs_per_job = 0;
  int64_t Runs() const { return int64_t(jobs) * runs_per_job; }
};

// Raised whenever the generated content changes, so that a kept catalogue of an older generator is
// made again.
inline constexpr int kFleetGeneratorVersion = 1;
// The catalogue is written at this schema version and then opened by the Store, which brings it up
// to date the way it does for a user's catalogue (a newer schema's derived tables are filled by its
// own migrations).
inline constexpr int kFleetSchema = 12;

namespace fleet_detail {

inline void Exec(store::Conn& db, const std::string& sql, const char* what) { Must(db.Exec(sql), what); }

// Writes the fleet into the new catalogue file at path (in this process; see FleetCatalogue).
inline void Generate(const std::string& path, FleetSize f, int64_t now) {
  auto opened = store::Conn::Open(path);
  if (!opened) std::exit(1);
  store::Conn& db = **opened;
  Exec(db,
       "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -1000000;"
       "PRAGMA temp_store = MEMORY",
       "pragmas");
  Must(store::Migrate(db, kFleetSchema), "schema");
  const int servers = std::max(1, f.jobs / 20);
  const int per = f.runs_per_job;
  const int64_t first = now - int64_t(per) * 3600;
  Exec(db, "BEGIN", "begin");
  Exec(db,
       fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0})
INSERT INTO servers(id,name,host,port,username,flavor,version,created_at,updated_at)
SELECT i, printf('db-%04d', i), printf('10.0.%d.%d', i/250, i%250), 3306, 'backup', 'mariadb', '11.4.2', {1}, {1}
FROM n)sql",
                   servers, first),
       "servers");
  Exec(db,
       fmt::format(R"sql(
INSERT INTO storages(id,name,type,config,created_at,updated_at) VALUES
 (1,'local-a','local','{{"path":"/srv/backup-a"}}',{0},{0}),
 (2,'local-b','local','{{"path":"/srv/backup-b"}}',{0},{0}),
 (3,'s3-eu','s3','{{}}',{0},{0}),
 (4,'sftp-dr','sftp','{{}}',{0},{0}))sql",
                   first),
       "storages");
  // Method by job: 0,1 physical; 2 mssql_native; 3,4 pg_dump; else mysqldump (by id modulo 10).
  Exec(db,
       fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0})
INSERT INTO jobs(id,uuid,name,server_id,method,schedule,incr_schedule,retention,enabled,created_at,updated_at)
SELECT i, printf('%08x-0000-4000-8000-%012x', i, i), printf('job-%05d', i), 1 + (i-1) % {1},
  CASE WHEN i%10 IN (0,1) THEN 'physical' WHEN i%10=2 THEN 'mssql_native'
       WHEN i%10 IN (3,4) THEN 'pg_dump' ELSE 'mysqldump' END,
  printf('%d %d * * *', i%60, (i/60)%24),
  CASE WHEN i%10 IN (0,1,2) THEN printf('%d * * * *', i%60) ELSE '' END,
  '{{"keep_last":{2}}}', CASE WHEN i%97=0 THEN 0 ELSE 1 END, {3}, {3}
FROM n)sql",
                   f.jobs, servers, per, first),
       "jobs");
  Exec(db,
       "INSERT INTO job_targets(job_id,storage_id,position) SELECT id, 1 + (id-1)%4, 0 FROM jobs;"
       "INSERT INTO job_targets(job_id,storage_id,position) SELECT id, 1 + id%4, 1 FROM jobs",
       "targets");
  // Run k (0 = oldest) of job j has the id k*jobs + j: the runs go in by time, job by job.
  Exec(db,
       fmt::format(R"sql(
WITH RECURSIVE k(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM k WHERE k<{0}-1),
r AS (
  SELECT k.k AS k, j.id AS j, j.name AS jn, j.uuid AS ju, j.method AS m, j.server_id AS sid,
    k.k*{1} + j.id AS id,
    {2} + k.k*3600 + (j.id*37)%3000 AS st,
    (k.k*7919 + j.id*104729) % 1000 AS h,
    CASE WHEN j.method IN ('physical','mssql_native') AND k.k%24<>0 THEN 1 ELSE 0 END AS chained
  FROM k CROSS JOIN jobs j)
INSERT INTO runs(id,uuid,job_id,job_name,job_uuid,job_slug,server_id,server_name,method,type,parent_id,base_id,
  parent_uuid,base_uuid,status,"trigger",triggered_by,started_at,finished_at,size_bytes,raw_bytes,files,databases,
  meta,error,compression,dir_name,verify_status,verified_at)
SELECT id, printf('%08x-%04x-4000-8000-%012x', j, k, id), j, jn, ju, jn, sid, printf('db-%04d', sid), m,
  CASE WHEN chained=0 THEN 'full' WHEN m='physical' THEN 'incremental' ELSE 'differential' END,
  CASE WHEN chained=1 THEN id-{1} END, CASE WHEN chained=1 THEN (k - k%24)*{1} + j END,
  CASE WHEN chained=1 THEN printf('%08x-%04x-4000-8000-%012x', j, k-1, id-{1}) ELSE '' END,
  CASE WHEN chained=1 THEN printf('%08x-%04x-4000-8000-%012x', j, k-k%24, (k-k%24)*{1}+j) ELSE '' END,
  CASE WHEN h<20 THEN 'failed' WHEN h<25 THEN 'partial' WHEN k<{0}/10 AND h<60 THEN 'deleted' ELSE 'success' END,
  CASE WHEN h%40=1 THEN 'manual' ELSE 'schedule' END, CASE WHEN h%40=1 THEN 'admin' ELSE 'scheduler' END,
  st, st + 120 + h,
  CASE WHEN h<20 THEN 0 ELSE 50000000 + h*100000 + k END, CASE WHEN h<20 THEN 0 ELSE 200000000 + h*400000 + k END,
  CASE WHEN h<20 THEN '[]' ELSE printf('[{{"name":"all.sql.zst","size":%d,"sha256":"%064x","kind":"dump"}}]',
    50000000 + h*100000 + k, id) END,
  '[{{"name":"shop","size_bytes":123456789,"tables":42}},{{"name":"crm","size_bytes":2345678,"tables":17}}]',
  '{{}}', CASE WHEN h<20 THEN 'mysqldump: Got error: 2013: Lost connection to server during query' ELSE '' END,
  'zstd', printf('%s-%s', CASE WHEN chained=0 THEN 'full' WHEN m='physical' THEN 'incr' ELSE 'diff' END,
    strftime('%Y%m%dT%H%M%SZ', st, 'unixepoch')),
  CASE WHEN h>=20 AND h%10=0 THEN 'ok' ELSE '' END, CASE WHEN h>=20 AND h%10=0 THEN st + 600 END
FROM r)sql",
                   per, f.jobs, first),
       "runs");
  Exec(db, R"sql(
INSERT INTO run_locations(run_id,storage_id,storage_name,storage_type,path,status,size_bytes,created_at,updated_at)
SELECT r.id, s.id, s.name, s.type, r.job_slug || '/' || r.dir_name, 'ok', r.size_bytes, r.finished_at, r.finished_at
FROM runs r JOIN job_targets t ON t.job_id = r.job_id JOIN storages s ON s.id = t.storage_id
WHERE r.status IN ('success','partial') ORDER BY r.id, t.position)sql",
       "locations");
  const int64_t restores = std::max<int64_t>(1, f.Runs() / 500);
  Exec(db,
       fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0})
INSERT INTO restores(run_id,run_uuid,job_name,kind,target_server_id,target_server_name,options,status,started_at,
  finished_at,error,username)
SELECT r.id, r.uuid, r.job_name, 'logical', r.server_id, r.server_name, '{{}}',
  CASE WHEN n.i%25=0 THEN 'failed' ELSE 'success' END, r.finished_at + 3600, r.finished_at + 3900,
  CASE WHEN n.i%25=0 THEN 'restore: the target refused the connection' ELSE '' END, 'admin'
FROM n JOIN runs r ON r.id = 1 + (n.i*7919) % {1})sql",
                   restores, f.Runs()),
       "restores");
  const int64_t audits = std::max<int64_t>(1, f.Runs() / 50);
  Exec(db,
       fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0})
INSERT INTO audit_log(ts,user_id,username,action,target,details,ip)
SELECT {1} + n.i*({2}/{0}), NULL, CASE WHEN n.i%3=0 THEN 'operator' ELSE 'admin' END,
  CASE n.i%4 WHEN 0 THEN 'job_run' WHEN 1 THEN 'login' WHEN 2 THEN 'job_update' ELSE 'restore' END,
  printf('job-%05d', 1 + n.i % {3}), '', '192.0.2.' || (n.i%200)
FROM n)sql",
                   audits, first, int64_t(per) * 3600, f.jobs),
       "audit");
  Exec(db, "COMMIT", "commit");
}

}  // namespace fleet_detail

// The fleet catalogue and the full-access API token of its admin account "bench".
struct Fleet {
  std::string path;
  std::string token;
};

// The catalogue of the fleet, kept under /tmp (or BRV_BENCH_FLEET_DIR) by the generator's version and the
// size and made again when missing or older than a day (the runs end at the time they were made). Making the
// 10-million-run fleet takes several minutes (one transaction of bulk SQL in a child process, so
// its memory is not counted as the server's); opening it first builds the indexes of the newest
// schema, which is part of making it.
inline Fleet FleetCatalogue(FleetSize f, std::shared_ptr<const secret::Box> box) {
  namespace fs = std::filesystem;
  // BRV_BENCH_FLEET_DIR keeps catalogues of builds with different schemas apart.
  const char* chosen = std::getenv("BRV_BENCH_FLEET_DIR");
  const fs::path dir = chosen && *chosen ? chosen : "/tmp/brevane-bench-fleet";
  fs::create_directories(dir);
  const fs::path path = dir / fmt::format("v{}-{}x{}.db", kFleetGeneratorVersion, f.jobs, f.runs_per_job);
  const fs::path token_file = fs::path(path.string() + ".token");
  Fleet out{path.string(), ""};
  // The token file is written once, when the catalogue was made (serving writes to the catalogue).
  struct stat sb {};
  if (fs::exists(path) && ::stat(token_file.c_str(), &sb) == 0 && ::time(nullptr) - sb.st_mtime < 86400) {
    std::ifstream in(token_file);
    std::getline(in, out.token);
    if (!out.token.empty()) return out;
  }
  const fs::path tmp = path.string() + ".new";
  for (const char* ext : {"", "-wal", "-shm"}) fs::remove(tmp.string() + ext);
  const auto t0 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "making the fleet catalogue %s (%lld runs)...\n", path.c_str(),
               static_cast<long long>(f.Runs()));
  const int64_t now = store::Now();
  pid_t child = ::fork();
  if (child == 0) {
    fleet_detail::Generate(tmp.string(), f, now);
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "making the fleet catalogue failed\n");
    std::exit(1);
  }
  {
    auto st = store::Store::Open(tmp.string(), box);
    if (!st) {
      std::fprintf(stderr, "opening the fleet catalogue: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    out.token = BenchToken(**st, "full");
    Must((*st)->Close(), "close");
  }
  for (const char* ext : {"-wal", "-shm"}) fs::remove(tmp.string() + ext);
  fs::rename(tmp, path);
  std::ofstream(token_file) << out.token << "\n";
  std::fprintf(stderr, "made in %.0f s, %.0f bytes per run\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               double(fs::file_size(path)) / double(f.Runs()));
  return out;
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
