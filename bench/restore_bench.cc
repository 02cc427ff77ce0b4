// A restore through the task runner (StartRestore of a stored mysqldump run of more than 1 GiB of
// SQL: the restore source reading the local storage, zstd decoding, SHA-256 checks and the MySQL
// engine loading it with the mariadb client) against the plain shell pipeline
// `zstd -d < file | mariadb <db>` on the very same stored file, both into the second MariaDB server
// of tests/harness/mariadb.sh (its env.sh variables), each into a fresh database. The data is made
// on the harness's primary server, backed up once through the runner and dropped at the end.
// BRV_RESTORE_BENCH_ROWS sets the rows per table (default 1,700,000: about 1.2 GiB of SQL) and
// BRV_RESTORE_BENCH_REPS the repetitions (default 3). Prints "figure" lines (the median of each
// side) and the "ratio" line (the runner's median / the pipeline's median).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "internal/base/context.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/optfile.h"
#include "internal/runner/restore.h"
#include "internal/runner/runner.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

namespace {

using namespace brevane::bench;

namespace engine = brevane::engine;
namespace mysql = brevane::mysql;
namespace dbconn = brevane::dbconn;
namespace store = brevane::store;
namespace base = brevane::base;
namespace runner = brevane::runner;
namespace fs = std::filesystem;

// Loads a test database, backs it up once through the runner, then times two ways of restoring the
// stored file. The order in main matters: the server, storage and job records must exist before
// the backup starts, and the backup must have finished before its file can be located. Bench
// carries the run, the target and the file path to both timed functions and gathers their seconds
// by side. Each repetition restores into a database with a new name and drops it once the clock
// has stopped.
constexpr int kTables = 4;

// Members are destroyed in reverse order of declaration, so r goes before mgr, db and tools, to
// which it holds raw pointers. Keep that order when adding members.
struct Bench {
  fs::path dir;
  store::Server source_root, source, target;
  std::string database;
  int64_t rows_per_table = 1'700'000;
  std::unique_ptr<engine::Tools> tools;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<brevane::storage::Manager> mgr;
  std::unique_ptr<runner::Runner> r;
  store::Run run;
  int64_t target_id = 0;
  std::string stored_file;
  int n = 0;
  // The keys are "runner" and "pipeline"; the first differs from the benchmark's registered name,
  // runner_restore.
  std::map<std::string, std::vector<double>> seconds;
};

// Opens a pool for a single statement, without a default database, so it can also create and drop
// databases. A failure ends the program through Die. The timed functions call it only outside the
// measured part.
void Exec(const store::Server& s, const std::string& sql) {
  auto pool = dbconn::Open(base::Background(), s, "");
  if (!pool) Die(pool.error().Message());
  if (auto r = (*pool)->Exec(base::Background(), sql); !r) Die(sql + ": " + r.error().Message());
}

// kTables tables loaded side by side, kept out of the binary log.
void MakeData(Bench& b) {
  // Must come before the loaders start, since each of them connects with this database as its
  // default.
  Exec(b.source_root, "CREATE DATABASE " + dbconn::QuoteName(b.database));
  std::vector<std::thread> loaders;
  for (int t = 0; t < kTables; ++t) {
    // t is captured by value because the loop changes it while the threads run. The reference to b
    // is fine, as the threads are joined before the function returns.
    loaders.emplace_back([&, t] {
      auto p = dbconn::Open(base::Background(), b.source_root, b.database);
      if (!p) Die(p.error().Message());
      // One connection is held for the loader's whole life. sql_log_bin is a session setting, so
      // statements sent over another connection of the pool would not be covered by it.
      auto conn = (*p)->Acquire(base::Background());
      if (!conn) Die(conn.error().Message());
      auto exec = [&](const std::string& sql) {
        if (auto r = (*conn)->Exec(base::Background(), sql); !r) Die(sql + ": " + r.error().Message());
      };
      exec("SET SESSION sql_log_bin=0");
      std::string table = "orders_" + std::to_string(t);
      exec("CREATE TABLE " + table +
           " (id BIGINT PRIMARY KEY, customer VARCHAR(40), email VARCHAR(80), amount DECIMAL(12,2), "
           "created DATETIME, note VARCHAR(255), payload VARBINARY(64)) ENGINE=InnoDB");
      constexpr int64_t kBatch = 250'000;
      // Inserts in batches, so that no single statement has to carry the whole table. With
      // 1,700,000 rows there are seven: 1 to 250000, and so on, up to 1500001 to 1700000, where
      // std::min cuts the last one short.
      for (int64_t from = 1; from <= b.rows_per_table; from += kBatch) {
        int64_t to = std::min(b.rows_per_table, from + kBatch - 1);
        // Tables named like seq_1_to_250000 come from MariaDB's Sequence engine, so the server
        // makes the rows itself and none travel from the client. The notes contain quotes,
        // parentheses and semicolons, which makes the dump and both restores deal with escaping.
        exec("INSERT INTO " + table +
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

// The counter is shared by both sides and goes up on every call, so no name is used twice in a
// process. For process 4711 the first two calls could give brv_rsb_runner_4711_1 and
// brv_rsb_pipe_4711_2.
std::string Fresh(Bench& b, const char* side) {
  return fmt::format("brv_rsb_{}_{}_{}", side, getpid(), ++b.n);
}

void RunRunner(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    std::string name = Fresh(b, "runner");
    runner::RestoreRequest req;
    req.target_server_id = b.target_id;
    req.databases = {b.database};
    // Sends the backed-up database to the new name, so repetitions don't meet each other's data.
    req.rename[b.database] = name;
    req.drop_existing = true;
    auto t0 = std::chrono::steady_clock::now();
    auto started = b.r->StartRestore(b.run.id, req, 0, "bench");
    if (!started) {
      state.SkipWithError(started.error().Message().c_str());
      return;
    }
    // StartRestore returns while the work goes on, so this waits until the runner no longer lists
    // the task. The polling can add about 5 ms to the measured time. The end of the task says
    // nothing about success; that is read from the restore record below.
    while (b.r->Task(fmt::format("restore:{}", started->id)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double s = Since(t0);
    auto done = b.db->GetRestore(started->id);
    // Dropped before the status is checked, so a failed restore leaves no database behind either.
    Exec(b.target, "DROP DATABASE IF EXISTS " + dbconn::QuoteName(name));
    if (!done || done->status != store::RestoreStatus::kSuccess) {
      // An absent record and a failed restore are told apart here, as only the latter has an error
      // text.
      state.SkipWithError(done ? done->error.c_str() : "restore record lost");
      return;
    }
    state.SetIterationTime(s);
    b.seconds["runner"].push_back(s);
  }
}

void RunPipeline(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    std::string name = Fresh(b, "pipe");
    // The client is given this name as its default database and cannot connect unless it exists.
    // Creating it happens before the clock starts.
    Exec(b.target, "CREATE DATABASE " + dbconn::QuoteName(name));
    fs::path tmp = b.dir / "pipe-tmp";
    fs::create_directories(tmp);
    auto cnf = mysql::WriteCnf(tmp.string(), b.target, {"client"}, {}, true, true);
    if (!cnf) {
      state.SkipWithError(cnf.error().Message().c_str());
      return;
    }
    // The shell sees "sh" as $0, then the stored file, the option file and the database name as $1
    // to $3. --defaults-extra-file stands first because the client accepts it nowhere else.
    brevane::execx::Cmd cmd(base::Background(), "/bin/sh",
                            {"-c", "zstd -d -q < \"$1\" | mariadb --defaults-extra-file=\"$2\" \"$3\"", "sh",
                             b.stored_file, cnf->path, name});
    cmd.SetEnv(brevane::execx::Environ());
    auto t0 = std::chrono::steady_clock::now();
    auto st = cmd.Run();
    double s = Since(t0);
    // As on the runner's side, the drop comes after the time is taken and before the result is
    // checked.
    Exec(b.target, "DROP DATABASE IF EXISTS " + dbconn::QuoteName(name));
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    b.seconds["pipeline"].push_back(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  // Both ports are needed, one for the server that supplies the data and one for the server
  // restored into. Checking here stops the program before it has created anything.
  if (Env("BRV_MARIADB_PORT").empty() || Env("BRV_MARIADB2_PORT").empty())
    Die("no MariaDB harness: run tests/harness/mariadb.sh start and source its env.sh");
  if (!Env("BRV_RESTORE_BENCH_ROWS").empty())
    b.rows_per_table = std::atoll(Env("BRV_RESTORE_BENCH_ROWS").c_str());
  int reps = Env("BRV_RESTORE_BENCH_REPS").empty() ? 3 : std::atoi(Env("BRV_RESTORE_BENCH_REPS").c_str());
  b.source_root.name = "bench-source";
  b.source_root.host = Env("BRV_MARIADB_HOST");
  b.source_root.port = std::atoi(Env("BRV_MARIADB_PORT").c_str());
  b.source_root.username = Env("BRV_MARIADB_ROOT_USER");
  b.source_root.password = Env("BRV_MARIADB_ROOT_PASSWORD");
  // Same server with another account: source_root creates and drops the test data, while the
  // backup job connects with the backup user's credentials.
  b.source = b.source_root;
  b.source.username = Env("BRV_MARIADB_BACKUP_USER");
  b.source.password = Env("BRV_MARIADB_BACKUP_PASSWORD");
  // Only the name and port change, so the second server must answer on the same host and accept
  // the same root login.
  b.target = b.source_root;
  b.target.name = "bench-target";
  b.target.port = std::atoi(Env("BRV_MARIADB2_PORT").c_str());
  b.database = "brv_rsbench_" + std::to_string(getpid());
  b.dir = fs::temp_directory_path() / ("restore-bench-" + std::to_string(getpid()));
  fs::create_directories(b.dir);
  b.tools = engine::NewTools(nullptr);
  if (!b.tools->Get("mariadb-dump").found || !b.tools->Get("mariadb").found)
    Die("the mariadb client tools are missing");

  std::array<unsigned char, 32> key{};
  // Builds the same key on each run, for a store that lives in this run's temporary folder. The
  // cast keeps the low eight bits: i = 22 gives 245, and i = 23 gives 256, which becomes 0.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 11 + 3);
  auto db = store::Store::Open((b.dir / "brevane.db").string(), brevane::secret::Box::FromKey(key));
  if (!db) Die(db.error().Message());
  b.db = std::move(*db);
  b.mgr = brevane::storage::NewManager(
      b.db.get(), (b.dir / "ops").string(), [] { return std::string("/usr/bin/rclone"); }, nullptr);
  // The runner gets plain pointers, so Bench remains the owner of the store, the storage manager
  // and the tools.
  b.r = std::make_unique<runner::Runner>(b.db.get(), b.mgr.get(), b.tools.get(), nullptr,
                                         (b.dir / "data").string(), "bench");

  auto t0 = std::chrono::steady_clock::now();
  MakeData(b);
  std::fprintf(stderr, "restore_bench: loaded %lld rows in %.1f s\n",
               static_cast<long long>(kTables * b.rows_per_table), Since(t0));

  // CreateServer works on a local copy and fills in its id. The job below needs src.id and the
  // restore requests need dst.id, so both calls must come first.
  store::Server src = b.source;
  src.name = "bench-source";
  if (auto st = b.db->CreateServer(src); !st) Die(st.error().Message());
  store::Server dst = b.target;
  dst.id = 0;
  if (auto st = b.db->CreateServer(dst); !st) Die(st.error().Message());
  b.target_id = dst.id;
  store::Storage local;
  local.name = "bench-local";
  local.type = "local";
  local.config["path"] = (b.dir / "storage").string();
  // The folder is made before the storage record that points to it.
  fs::create_directories(local.config["path"]);
  if (auto st = b.db->CreateStorage(local); !st) Die(st.error().Message());
  store::Job job;
  job.uuid = "restore-bench-job";
  job.name = "Restore bench";
  job.server_id = src.id;
  job.method = "mysqldump";
  job.db_mode = store::JobDBMode::kInclude;
  job.databases = {b.database};
  job.compression = "zstd";
  job.threads = 4;
  store::JobTarget t;
  t.storage_id = local.id;
  // The job refers to the storage by id, which is known only after CreateStorage.
  job.targets.push_back(t);
  if (auto st = b.db->CreateJob(job); !st) Die(st.error().Message());
  // Restarts the clock, so the next progress line covers the backup without the loading.
  t0 = std::chrono::steady_clock::now();
  auto started = b.r->StartBackup(job.id, "full", "manual", "bench");
  if (!started) Die(started.error().Message());
  while (b.r->IsJobRunning(job.id)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Fetched only after the job has stopped running, so the record holds the final status, file
  // list and sizes.
  auto run = b.db->GetRun(started->id);
  if (!run || run->status != store::RunStatus::kSuccess)
    Die(run ? "backup failed: " + run->error : "run lost");
  b.run = *run;
  // Both restores read the stored file, so the source data is no longer needed and can go before
  // the timing starts.
  Exec(b.source_root, "DROP DATABASE IF EXISTS " + dbconn::QuoteName(b.database));
  // Finds the dump by its database and builds its path in the local storage folder, so the shell
  // pipeline can open the very file the runner restores. Should several files match, the last one
  // is used.
  for (const auto& f : b.run.files) {
    if (f.database == b.database) b.stored_file = local.config["path"] + "/" + b.run.RelDir() + "/" + f.name;
  }
  // Without a path the pipeline side would have nothing to read, so the program stops before any
  // timing.
  if (b.stored_file.empty()) Die("the run holds no dump of the database");
  std::fprintf(stderr, "restore_bench: backed up in %.1f s (%.1f MiB of SQL, %.1f MiB stored)\n", Since(t0),
               b.run.raw_bytes / 1048576.0, b.run.size_bytes / 1048576.0);

  auto reg = [&](const char* name, auto fn) { brevane::bench::RegisterTimed(name, reps, fn); };
  reg("runner_restore", [&](benchmark::State& s) { RunRunner(s, b); });
  reg("pipeline", [&](benchmark::State& s) { RunPipeline(s, b); });
  brevane::bench::RunInterleaved(argc, argv);
  // The runner is stopped before its data folder is deleted below, so that it isn't still working
  // there.
  b.r->Shutdown(std::chrono::seconds(60));

  // operator[] gives an empty list for a side that never succeeded, so the prints below need no
  // separate check for a missing key.
  double ours = Median(b.seconds["runner"]), pipe = Median(b.seconds["pipeline"]);
  std::printf("figure dump_size: %.1f MiB\n", b.run.raw_bytes / 1048576.0);
  std::printf("figure stored_size: %.1f MiB\n", b.run.size_bytes / 1048576.0);
  // Counts the runner's successful restores, which can be fewer than the repetitions asked for.
  std::printf("figure repetitions: %zu count\n", b.seconds["runner"].size());
  std::printf("figure runner_restore_seconds: %.2f s\n", ours);
  std::printf("figure pipeline_seconds: %.2f s\n", pipe);
  // Throughput counts bytes of SQL, not the compressed size: 1,200,000,000 bytes in 10 s is 120.0
  // MB/s. The test for a positive time avoids dividing by zero when no sample exists.
  if (ours > 0) std::printf("figure runner_restore_throughput: %.1f MB/s\n", b.run.raw_bytes / ours / 1e6);
  if (pipe > 0) std::printf("figure pipeline_throughput: %.1f MB/s\n", b.run.raw_bytes / pipe / 1e6);
  brevane::bench::PrintRatio("runner_restore_vs_pipeline", ours, pipe);
  std::error_code ec;
  // Takes the store, the storage folder and the option files with it; an error is ignored, as the
  // figures are already printed.
  fs::remove_all(b.dir, ec);
  return 0;
}
