/*
 * Loads a throwaway MariaDB database, then times two ways of dumping it in alternating pairs and
 * prints medians and a ratio. Open prepares the accounts, work folder, log, tools and data; a
 * caller then builds a spec, registers its own run beside the shell pipeline, and calls
 * RunAndPrint. Both sides append to two sample lists held by the DumpBench, which the registered
 * benchmark reaches through a pointer, so the object must outlive the run. Destroying it drops the
 * database and the folder.
 */
#include "bench/dump_bench.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/cpus.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/env.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/optfile.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::bench {

namespace fs = std::filesystem;

namespace {

// The processor time used so far by this process and by its children that have been waited for.
double CpuSeconds() {
  // Joins the two parts of a timeval: 2 s and 500,000 us give 2.5.
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  // Grandchildren are included once the process between has waited for them, which is how programs
  // started by a shell come into the sum.
  getrusage(RUSAGE_CHILDREN, &kids);
  return secs(self.ru_utime) + secs(self.ru_stime) + secs(kids.ru_utime) + secs(kids.ru_stime);
}

}  // namespace

store::Server HarnessRoot() {
  // The port stands for the whole set of harness variables; the others are read without a check.
  if (Env("BRV_MARIADB_PORT").empty())
    Die("no MariaDB harness: run tests/harness/mariadb.sh start and source its env.sh");
  store::Server root;
  root.name = "bench";
  root.host = Env("BRV_MARIADB_HOST");
  root.port = std::atoi(Env("BRV_MARIADB_PORT").c_str());
  root.username = Env("BRV_MARIADB_ROOT_USER");
  root.password = Env("BRV_MARIADB_ROOT_PASSWORD");
  root.datadir = Env("BRV_MARIADB_DATADIR");
  return root;
}

void MakeData(const store::Server& root, const std::string& db, int tables, int64_t rows_per_table) {
  // Opened without a default database, since db does not exist yet.
  auto pool = dbconn::Open(base::Background(), root, "");
  if (!pool) Die(pool.error().Message());
  auto exec = [](dbconn::Querier& q, const std::string& sql) {
    auto r = q.Exec(base::Background(), sql);
    if (!r) Die(sql + ": " + r.error().Message());
  };
  // Without IF NOT EXISTS, a name already taken ends the program instead of mixing old tables into
  // the measurement.
  exec(**pool, "CREATE DATABASE " + dbconn::QuoteName(db));
  std::vector<std::thread> loaders;
  for (int t = 0; t < tables; ++t) {
    // t is captured by value because the loop goes on changing it. The other captures are
    // references, valid because every loader is joined before the function returns.
    loaders.emplace_back([&, t] {
      auto p = dbconn::Open(base::Background(), root, db);
      if (!p) Die(p.error().Message());
      auto conn = (*p)->Acquire(base::Background());
      if (!conn) Die(conn.error().Message());
      // sql_log_bin belongs to the session, so the loader keeps this one connection for all its
      // statements.
      exec(**conn, "SET SESSION sql_log_bin=0");
      std::string table = "orders_" + std::to_string(t);
      exec(**conn,
           "CREATE TABLE " + table +
               " (id BIGINT PRIMARY KEY, customer VARCHAR(40), email VARCHAR(80), amount DECIMAL(12,2), "
               "created DATETIME, note VARCHAR(255), payload VARBINARY(64)) ENGINE=InnoDB");
      // Limits the size of each transaction. For 1,700,000 rows there are seven inserts, the last
      // covering 1,500,001 to 1,700,000 because of the min.
      constexpr int64_t kBatch = 250'000;
      for (int64_t from = 1; from <= rows_per_table; from += kBatch) {
        int64_t to = std::min(rows_per_table, from + kBatch - 1);
        // The note column contains quotes and a semicolon and the payload 16 raw bytes, so the
        // dump has text to escape and binary data to carry.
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

// Best effort: a failed connection or statement is ignored, as the destructor that calls this has
// nobody to report to.
void DropData(const store::Server& root, const std::string& db) {
  auto pool = dbconn::Open(base::Background(), root, "");
  if (pool) (void)(*pool)->Exec(base::Background(), "DROP DATABASE IF EXISTS " + dbconn::QuoteName(db));
}

std::unique_ptr<DumpBench> DumpBench::Open(const std::string& name) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<DumpBench> b(new DumpBench());
  b->root_ = HarnessRoot();
  b->server_ = b->root_;
  // Root creates and drops the data; the dumps log in with the backup account on the same server.
  b->server_.username = Env("BRV_MARIADB_BACKUP_USER");
  b->server_.password = Env("BRV_MARIADB_BACKUP_PASSWORD");
  b->threads_ = base::UsableCpus();
  // For name "x" and process 4242 the database is brv_x_4242 and the folder x-4242, so parallel
  // runs don't meet.
  b->database_ = "brv_" + name + "_" + std::to_string(getpid());
  b->dir_ = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::create_directories(b->dir_);
  auto log = tasklog::Logger::Open((b->dir_ / "task.log").string());
  if (!log) Die(log.error().Message());
  b->log_ = std::move(*log);
  b->tools_ = engine::NewTools(nullptr);
  // Checked ahead of the load, so a missing tool is reported before the long part.
  if (!b->tools_->Get("mariadb-dump").found) Die("mariadb-dump is not installed");

  auto t0 = std::chrono::steady_clock::now();
  b->loaded_ = true;  // dropped at the end even when the load stops half-way
  MakeData(b->root_, b->database_, kTables, kRowsPerTable);
  std::fprintf(stderr, "%s: loaded %lld rows in %.1f s\n", program_invocation_short_name,
               static_cast<long long>(kRows), Since(t0));
  return b;
}

DumpBench::~DumpBench() {
  if (loaded_) DropData(root_, database_);
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

engine::BackupSpec DumpBench::Spec(const store::Job& job) const {
  engine::BackupSpec spec;
  spec.server = server_;
  spec.flavor = "mariadb";
  // The job is copied first and then partly overwritten: method, threads, record_binlog and
  // triggers given by the caller are replaced, its other settings survive.
  spec.job = job;
  spec.job.method = "mysqldump";
  spec.job.threads = 1;
  spec.job.options.record_binlog = true;
  spec.job.options.triggers = true;
  dbconn::DBInfo info;
  info.name = database_;
  info.tables = kTables;
  spec.databases = {info};
  return spec;
}

// Leaves raw_bytes at 0, because the uncompressed text only passes through the pipe; cpu_seconds
// is filled in by the caller's timing loop.
base::Result<DumpBench::Sample> DumpBench::RunToolPipeline(const engine::BackupSpec& spec) const {
  fs::path tmp = dir_ / "pipe-tmp";
  fs::create_directories(tmp);
  fs::path out = dir_ / "pipe.sql.zst";
  auto cnf = BRV_TRY(mysql::WriteCnf(tmp.string(), server_, {"client"}, {}, true, true));
  engine::Env env;
  env.ctx = base::Background();
  env.log = log_.get();
  env.tools = tools_.get();
  env.tmp_dir = tmp.string();
  // "sh" becomes $0, then $1 is the dump tool, $2 the output file and $3 the zstd thread count.
  // After shift 3, "$@" holds just the dump arguments appended below.
  std::vector<std::string> args = {
      "-c",         "d=\"$1\"; o=\"$2\"; t=\"$3\"; shift 3; \"$d\" \"$@\" | zstd -3 -T\"$t\" -q > \"$o\"",
      "sh",         tools_->Get("mariadb-dump").path,
      out.string(), std::to_string(threads_)};
  for (auto& a : mysql::MysqldumpArgs(env, "mariadb-dump", cnf.path, spec)) args.push_back(a);
  // Ends the options, so the database name is taken as a name whatever it starts with.
  args.emplace_back("--");
  args.push_back(database_);
  execx::Cmd cmd(base::Background(), "/bin/sh", args);
  cmd.SetEnv(execx::Environ());
  auto t0 = std::chrono::steady_clock::now();
  BRV_TRY(cmd.Run());
  Sample s;
  s.seconds = Since(t0);
  // Read before the file is removed, and after the clock was stopped.
  s.stored_bytes = static_cast<int64_t>(fs::file_size(out));
  std::error_code ec;
  fs::remove(out, ec);
  return s;
}

void DumpBench::RegisterSideBySide(std::string ours_name, int pairs,
                                   std::function<base::Result<Sample>()> ours,
                                   std::function<base::Result<Sample>()> tool, std::string tool_name) {
  // Kept for RunAndPrint, which labels its lines with them.
  ours_name_ = ours_name;
  tool_name_ = tool_name;
  auto body = [this, ours = std::move(ours), tool = std::move(tool)](benchmark::State& state) {
    for (auto _ : state) {
      // Which side goes first alternates, so that neither always finds a cache the other warmed.
      bool ours_first = ours_.size() % 2 == 0;
      double pair_seconds = 0;
      for (int i = 0; i < 2; ++i) {
        // When ours goes first, i = 0 gives true == true, ours, and i = 1 gives false == true, the
        // tool. When it goes second, the two results swap.
        bool is_ours = (i == 0) == ours_first;
        double cpu0 = CpuSeconds();
        auto s = is_ours ? ours() : tool();
        // Taken once the run has returned, so that its finished child processes are part of the
        // difference.
        if (s) s->cpu_seconds = CpuSeconds() - cpu0;
        if (!s) {
          state.SkipWithError((std::string(is_ours ? "ours: " : "tool: ") + s.error().Message()).c_str());
          return;
        }
        (is_ours ? ours_ : tool_).push_back(*s);
        pair_seconds += s->seconds;
      }
      // The library reports the time of both runs together; the comparison itself is in the ratio
      // counter and the stored samples.
      state.SetIterationTime(pair_seconds);
      state.counters["ratio"] = ours_.back().seconds / tool_.back().seconds;
    }
  };
  benchmark::RegisterBenchmark((ours_name + "_vs_" + tool_name).c_str(), body)
      ->Iterations(1)
      ->Repetitions(pairs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void DumpBench::RunAndPrint(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // field is a pointer to a member, so one lambda serves both the double and the integer fields of
  // Sample.
  auto medians = [](const std::vector<Sample>& v, auto field) {
    std::vector<double> x;
    for (const Sample& s : v) x.push_back(static_cast<double>(s.*field));
    return Median(x);
  };
  // Comes from our samples alone, and is the numerator of both throughputs, so the two sides are
  // rated on the same amount of text.
  double raw = medians(ours_, &Sample::raw_bytes);
  std::printf("figure dump_size: %.1f MiB\n", raw / 1048576.0);
  std::printf("figure threads: %d count\n", threads_);
  std::printf("figure pairs: %zu count\n", std::min(ours_.size(), tool_.size()));
  for (const auto& [name, v] : {std::pair{ours_name_, &ours_}, std::pair{tool_name_, &tool_}}) {
    double secs = medians(*v, &Sample::seconds);
    std::printf("figure %s_seconds: %.2f s\n", name.c_str(), secs);
    if (secs > 0) std::printf("figure %s_throughput: %.1f MB/s\n", name.c_str(), raw / secs / 1e6);
    std::printf("figure %s_output: %.1f MiB\n", name.c_str(), medians(*v, &Sample::stored_bytes) / 1048576.0);
    std::printf("figure %s_cpu: %.2f s\n", name.c_str(), medians(*v, &Sample::cpu_seconds));
  }
  // Each ratio compares runs made close together. Ours 2, 3, 10 s against 1, 3, 4 s gives ratios
  // 2, 1, 2.5 and the median 2, whereas the medians 3 and 3 would give 1.
  std::vector<double> ratios;
  // If the second run of a pair failed, one list is longer by one; the minimum leaves out the
  // unmatched sample.
  for (size_t i = 0; i < std::min(ours_.size(), tool_.size()); ++i) {
    if (tool_[i].seconds > 0) ratios.push_back(ours_[i].seconds / tool_[i].seconds);
  }
  if (!ratios.empty()) {
    // The single ratios go to standard error, so standard output carries only the summary lines.
    std::fprintf(stderr, "%s: ratios of the pairs:", program_invocation_short_name);
    for (double r : ratios) std::fprintf(stderr, " %.3f", r);
    std::fprintf(stderr, "\n");
    std::printf("ratio %s_vs_%s: %.3f\n", ours_name_.c_str(), tool_name_.c_str(), Median(ratios));
  }
}

}  // namespace brevane::bench
