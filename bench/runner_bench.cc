// The task runner backing up a MariaDB database of more than 1 GiB end to end (StartBackup, the
// mysqldump engine, the backup file chain with zstd on n threads, a local storage written directly,
// the manifest and the catalogue records) against the plain shell pipeline
// `mariadb-dump <the same arguments> | zstd -3 -T<n> > file` on the same server and database, n
// being the number of logical processors. The database is made here on the MariaDB server of
// tests/harness/mariadb.sh (its env.sh variables) and dropped at the end. Prints "figure" and
// "ratio" lines (ratio = the runner's time / the pipeline's time, best of the repetitions) and the
// peak resident memory of this process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/optfile.h"
#include "internal/runner/runner.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace {

namespace engine = brevane::engine;
namespace mysql = brevane::mysql;
namespace dbconn = brevane::dbconn;
namespace store = brevane::store;
namespace base = brevane::base;
namespace runner = brevane::runner;
namespace fs = std::filesystem;

// Rows per table and tables: about 1.2 GiB of dump text.
constexpr int kTables = 4;
constexpr int64_t kRowsPerTable = 1'700'000;

struct Measured {
  double best_seconds = 0;
  int64_t raw_bytes = 0;
  int64_t stored_bytes = 0;
};

struct Bench {
  fs::path dir;
  store::Server server;
  std::string database;
  int threads = 1;
  std::unique_ptr<engine::Tools> tools;
  std::unique_ptr<brevane::tasklog::Logger> log;
  engine::BackupSpec spec;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<brevane::storage::Manager> mgr;
  std::unique_ptr<runner::Runner> r;
  store::Job job;
  std::map<std::string, Measured> results;

  void Record(const std::string& name, double seconds, int64_t raw, int64_t stored) {
    auto& m = results[name];
    if (m.best_seconds == 0 || seconds < m.best_seconds) m.best_seconds = seconds;
    if (raw > 0) m.raw_bytes = raw;
    m.stored_bytes = stored;
  }
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "runner_bench: %s\n", what.c_str());
  std::exit(1);
}

// Fills the benchmark database: kTables tables loaded side by side, kept out of the binary log.
void MakeData(const store::Server& root, const std::string& db) {
  auto pool = dbconn::Open(base::Background(), root, "");
  if (!pool) Die(pool.error().Message());
  auto exec = [](dbconn::Querier& q, const std::string& sql) {
    auto r = q.Exec(base::Background(), sql);
    if (!r) Die(sql + ": " + r.error().Message());
  };
  exec(**pool, "CREATE DATABASE " + dbconn::QuoteName(db));
  std::vector<std::thread> loaders;
  for (int t = 0; t < kTables; ++t) {
    loaders.emplace_back([&, t] {
      auto p = dbconn::Open(base::Background(), root, db);
      if (!p) Die(p.error().Message());
      auto conn = (*p)->Acquire(base::Background());
      if (!conn) Die(conn.error().Message());
      exec(**conn, "SET SESSION sql_log_bin=0");
      std::string table = "orders_" + std::to_string(t);
      exec(**conn,
           "CREATE TABLE " + table +
               " (id BIGINT PRIMARY KEY, customer VARCHAR(40), email VARCHAR(80), amount DECIMAL(12,2), "
               "created DATETIME, note VARCHAR(255), payload VARBINARY(64)) ENGINE=InnoDB");
      constexpr int64_t kBatch = 250'000;
      for (int64_t from = 1; from <= kRowsPerTable; from += kBatch) {
        int64_t to = std::min(kRowsPerTable, from + kBatch - 1);
        exec(**conn,
             "INSERT INTO " + table +
                 " SELECT seq, CONCAT('customer-', seq MOD 50000), CONCAT('user', seq MOD 200000, "
                 "'@example.com'), (seq MOD 100000) / 100, '2024-01-01' + INTERVAL (seq MOD 31536000) "
                 "SECOND, CONCAT('order ', seq, ' it''s \"noted\" (', SHA1(seq), ');'), UNHEX(MD5(seq)) "
                 "FROM seq_" +
                 std::to_string(from) + "_to_" + std::to_string(to));
      }
    });
  }
  for (auto& t : loaders) t.join();
}

void DropData(const store::Server& root, const std::string& db) {
  auto pool = dbconn::Open(base::Background(), root, "");
  if (pool) (void)(*pool)->Exec(base::Background(), "DROP DATABASE IF EXISTS " + dbconn::QuoteName(db));
}

// One backup run of the job through the runner, timed from StartBackup to the end of its task.
void RunRunner(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto run = b.r->StartBackup(b.job.id, "full", "manual", "bench");
    if (!run) {
      state.SkipWithError(run.error().Message().c_str());
      return;
    }
    while (b.r->IsJobRunning(b.job.id)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double s = Since(t0);
    auto done = b.db->GetRun(run->id);
    if (!done || done->status != store::RunStatus::kSuccess) {
      state.SkipWithError(done ? done->error.c_str() : "the run cannot be read");
      return;
    }
    int64_t rows = 0;
    for (const auto& e : done->databases) rows += e.rows;
    if (rows != kTables * kRowsPerTable) {
      state.SkipWithError(("row count mismatch: " + std::to_string(rows)).c_str());
      return;
    }
    state.SetIterationTime(s);
    b.Record("runner", s, done->raw_bytes, done->size_bytes);
    // Keep the disk from filling up across repetitions.
    for (const auto& l : done->locations) (void)b.r->DeleteRun(base::Background(), done->id, l.id, false);
  }
}

void RunPipeline(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    fs::path tmp = b.dir / "pipe-tmp";
    fs::create_directories(tmp);
    auto cnf = mysql::WriteCnf(tmp.string(), b.server, {"client"}, {}, true, true);
    if (!cnf) {
      state.SkipWithError(cnf.error().Message().c_str());
      return;
    }
    engine::Env env;
    env.ctx = base::Background();
    env.log = b.log.get();
    env.tools = b.tools.get();
    env.tmp_dir = tmp.string();
    std::vector<std::string> args = {
        "-c",
        "d=\"$1\"; o=\"$2\"; t=\"$3\"; shift 3; \"$d\" \"$@\" | zstd -3 -T\"$t\" -q > \"$o\"",
        "sh",
        b.tools->Get("mariadb-dump").path,
        (b.dir / "pipe.sql.zst").string(),
        std::to_string(b.threads)};
    for (auto& a : mysql::MysqldumpArgs(env, "mariadb-dump", cnf->path, b.spec)) args.push_back(a);
    args.emplace_back("--");
    args.push_back(b.database);
    brevane::execx::Cmd cmd(base::Background(), "/bin/sh", args);
    cmd.SetEnv(brevane::execx::Environ());
    auto t0 = std::chrono::steady_clock::now();
    auto st = cmd.Run();
    double s = Since(t0);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    b.Record("pipeline", s, 0, static_cast<int64_t>(fs::file_size(b.dir / "pipe.sql.zst")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (Env("BRV_MARIADB_PORT").empty())
    Die("no MariaDB harness: run tests/harness/mariadb.sh start and source its env.sh");
  store::Server root;
  root.name = "bench";
  root.host = Env("BRV_MARIADB_HOST");
  root.port = std::atoi(Env("BRV_MARIADB_PORT").c_str());
  root.username = Env("BRV_MARIADB_ROOT_USER");
  root.password = Env("BRV_MARIADB_ROOT_PASSWORD");
  b.server = root;
  b.server.username = Env("BRV_MARIADB_BACKUP_USER");
  b.server.password = Env("BRV_MARIADB_BACKUP_PASSWORD");
  b.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  b.database = "brv_rbench_" + std::to_string(getpid());
  b.dir = fs::temp_directory_path() / ("runner-bench-" + std::to_string(getpid()));
  fs::create_directories(b.dir);
  auto log = brevane::tasklog::Logger::Open((b.dir / "task.log").string());
  if (!log) Die(log.error().Message());
  b.log = std::move(*log);
  b.tools = engine::NewTools(nullptr);
  if (!b.tools->Get("mariadb-dump").found) Die("mariadb-dump is not installed");

  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 13 + 5);
  auto db = store::Store::Open((b.dir / "brevane.db").string(), brevane::secret::Box::FromKey(key));
  if (!db) Die(db.error().Message());
  b.db = std::move(*db);
  b.mgr = brevane::storage::NewManager(
      b.db.get(), (b.dir / "ops").string(), [] { return std::string("/usr/bin/rclone"); }, nullptr);
  b.r = std::make_unique<runner::Runner>(b.db.get(), b.mgr.get(), b.tools.get(), nullptr, (b.dir / "data").string(),
                                         "bench");

  auto t0 = std::chrono::steady_clock::now();
  MakeData(root, b.database);
  std::fprintf(stderr, "runner_bench: loaded %lld rows in %.1f s\n", static_cast<long long>(kTables * kRowsPerTable),
               Since(t0));

  store::Server srv = b.server;
  srv.name = "bench-server";
  if (auto st = b.db->CreateServer(srv); !st) Die(st.error().Message());
  store::Storage local;
  local.name = "bench-local";
  local.type = "local";
  local.config["path"] = (b.dir / "storage").string();
  fs::create_directories(local.config["path"]);
  if (auto st = b.db->CreateStorage(local); !st) Die(st.error().Message());
  b.job.uuid = "bench-job";
  b.job.name = "Bench";
  b.job.server_id = srv.id;
  b.job.method = "mysqldump";
  b.job.db_mode = store::JobDBMode::kInclude;
  b.job.databases = {b.database};
  b.job.compression = "zstd";
  b.job.threads = b.threads;
  b.job.options.record_binlog = true;
  b.job.options.triggers = true;
  b.job.notify_failure = false;
  store::JobTarget t;
  t.storage_id = local.id;
  b.job.targets = {t};
  if (auto st = b.db->CreateJob(b.job); !st) Die(st.error().Message());

  // The pipeline runs the dump tool with the arguments the engine gives it for this job.
  b.spec.server = b.server;
  b.spec.flavor = "mariadb";
  b.spec.job = b.job;
  b.spec.job.threads = 1;
  dbconn::DBInfo info;
  info.name = b.database;
  info.tables = kTables;
  b.spec.databases = {info};

  auto reg = [&](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  };
  reg("runner", [&](benchmark::State& s) { RunRunner(s, b); });
  reg("pipeline", [&](benchmark::State& s) { RunPipeline(s, b); });
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  b.r->Shutdown(std::chrono::seconds(30));
  DropData(root, b.database);

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const Measured& ours = b.results["runner"];
  const Measured& pipe = b.results["pipeline"];
  std::printf("figure dump_size: %.1f MiB\n", ours.raw_bytes / 1048576.0);
  std::printf("figure threads: %d count\n", b.threads);
  for (const auto& [name, m] : b.results) {
    std::printf("figure %s_seconds: %.2f s\n", name.c_str(), m.best_seconds);
    std::printf("figure %s_throughput: %.1f MB/s\n", name.c_str(), ours.raw_bytes / m.best_seconds / 1e6);
    std::printf("figure %s_output: %.1f MiB\n", name.c_str(), m.stored_bytes / 1048576.0);
  }
  std::printf("figure runner_peak_memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  if (ours.best_seconds > 0 && pipe.best_seconds > 0) {
    std::printf("ratio runner_vs_pipeline: %.3f\n", ours.best_seconds / pipe.best_seconds);
  }
  b.r.reset();
  std::error_code ec;
  fs::remove_all(b.dir, ec);
  return 0;
}
