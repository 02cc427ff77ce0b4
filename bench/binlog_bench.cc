// Binary logs: the reader (ScanFile over every file) against `mariadb-binlog files > /dev/null` on
// the same files, and a replay through the engine (ApplyBinlogs with a database filter, into the
// second MariaDB server of tests/harness/mariadb.sh) against the shell pipeline
// `mariadb-binlog --database=<db> files | mariadb` into the same server.
//
// The binary logs (at least 1 GiB, row format, several files) are made once on the harness's
// primary server and kept under build/binlog-bench/ (or $BRV_BINLOG_BENCH_DIR) for later runs.
// The replay uses the first files up to $BRV_BINLOG_BENCH_REPLAY_MIB MiB (default 256), into a
// database dropped before every repetition, both sides without writing the target's binary log.
// $BRV_BINLOG_BENCH_REPS sets the repetitions (default 3). Prints "figure" lines (the medians) and
// the "ratio" lines (ours / the tool's).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/common.h"
#include "internal/base/context.h"
#include "internal/binlog/binlog.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/env.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/replay.h"
#include "internal/tasklog/tasklog.h"

namespace {

using namespace brevane::bench;

namespace base = brevane::base;
namespace binlog = brevane::binlog;
namespace dbconn = brevane::dbconn;
namespace engine = brevane::engine;
namespace mysql = brevane::mysql;
namespace store = brevane::store;
namespace fs = std::filesystem;

// Fixed name shared by the log generator, both replay filters and the drop of the target database;
// cached logs carry it inside their events, so changing it means rebuilding the cache.
constexpr const char* kDatabase = "brv_binlog_bench";
// 1 GiB, used twice: MakeLogs writes until it is past this figure, and main refuses a cache whose
// files add up to less.
constexpr int64_t kMinTotal = int64_t(1) << 30;

// State that main fills before any benchmark runs and that the four benchmark bodies share by
// reference. The bodies only append to seconds; file lists, servers and tools stay fixed while
// they run.
struct Bench {
  fs::path cache;
  std::vector<std::string> files;         // every cached file, in order
  std::vector<std::string> replay_files;  // the first ones, for the replay
  int64_t total_bytes = 0;
  int64_t replay_bytes = 0;
  // Both use the same host and account; target differs in its port and its display name.
  store::Server source, target;
  std::unique_ptr<engine::Tools> tools;
  std::unique_ptr<brevane::tasklog::Logger> log;
  fs::path work;
  // Samples by benchmark name, one per successful repetition. Looking up a name that never ran
  // yields an empty list, whose median is 0.
  std::map<std::string, std::vector<double>> seconds;
};

void Exec(dbconn::Querier& q, const std::string& sql) {
  if (auto r = q.Exec(base::Background(), sql); !r) Die(sql + ": " + r.error().Message());
}

// Returns the log file being written and the write position in it, taken from the first two
// columns.
std::pair<std::string, int64_t> MasterStatus(dbconn::Querier& q) {
  auto r = q.Query(base::Background(), "SHOW MASTER STATUS");
  if (!r || r->rows.empty()) Die("SHOW MASTER STATUS gave nothing: is binary logging on?");
  return {*r->rows[0][0], std::stoll(*r->rows[0][1])};
}

// Makes the binary logs on the primary: one table filled in transactions of 100,000 rows, a
// rotation every 256 MiB; the files are copied into the cache and purged from the server.
void MakeLogs(Bench& b) {
  // The logs are copied straight from the server's directory, so this has to run where that
  // directory is readable. An unset variable gives an empty path, and its parent is empty too.
  fs::path server_dir = fs::path(Env("BRV_MARIADB_BINLOG")).parent_path();
  if (server_dir.empty()) Die("BRV_MARIADB_BINLOG is not set");
  auto pool = dbconn::Open(base::Background(), b.source, "");
  if (!pool) Die(pool.error().Message());
  // One connection is held for the whole job because the binlog format and the USE below belong to
  // a session; another pooled connection would not have them.
  auto conn = (*pool)->Acquire(base::Background());
  if (!conn) Die(conn.error().Message());
  dbconn::Conn& c = **conn;
  // Row format logs every inserted row. Logged as statements, each INSERT ... SELECT would add
  // only its own short text and the size target would be far away.
  Exec(c, "SET SESSION binlog_format = 'ROW'");
  // Starts a new file, so the range to copy begins without events from earlier work. The DROP,
  // CREATE DATABASE and CREATE TABLE that follow land in it, which lets a replay start on a server
  // that lacks the database.
  Exec(c, "FLUSH BINARY LOGS");
  auto [first, pos] = MasterStatus(c);
  Exec(c, std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  Exec(c, std::string("CREATE DATABASE ") + kDatabase);
  Exec(c, std::string("USE ") + kDatabase);
  Exec(c,
       "CREATE TABLE orders (id BIGINT PRIMARY KEY, customer VARCHAR(40), email VARCHAR(80), amount DECIMAL(12,2), "
       "created DATETIME, note VARCHAR(255)) ENGINE=InnoDB");
  int64_t written = 0, since_flush = 0, next_id = 1;
  auto t0 = std::chrono::steady_clock::now();
  // Goes 16 MiB beyond the minimum, to 1040 MiB, since the sum of positions is an estimate while
  // main later checks real file sizes.
  while (written < kMinTotal + (16 << 20)) {
    auto before = MasterStatus(c);
    // The seq_A_to_B tables come from MariaDB's Sequence engine. The first pass reads
    // seq_1_to_100000, the next seq_100001_to_200000, so the primary keys never collide.
    Exec(c, fmt::format("INSERT INTO orders SELECT seq, CONCAT('customer-', seq MOD 50000), CONCAT('user', seq MOD "
                        "200000, '@example.com'), (seq MOD 100000) / 100, '2024-01-01' + INTERVAL (seq MOD 31536000) "
                        "SECOND, CONCAT('order ', seq, ' it''s noted (', SHA1(seq), ')') FROM seq_{}_to_{}",
                        next_id, next_id + 99'999));
    next_id += 100'000;
    auto after = MasterStatus(c);
    // Within one file the growth is the difference of positions: 1,000 to 21,000 adds 20,000. If
    // the server rotated by itself in between, only the position in the new file counts and the
    // bytes that went to the old one are left out.
    int64_t grew = after.first == before.first ? after.second - before.second : after.second;
    written += grew;
    since_flush += grew;
    if (since_flush >= (256 << 20)) {
      Exec(c, "FLUSH BINARY LOGS");
      since_flush = 0;
    }
  }
  // Closes the last file with data. The file named by `last` is the one now being written, and
  // serves as the exclusive end of the copy.
  Exec(c, "FLUSH BINARY LOGS");
  auto last = MasterStatus(c).first;
  std::fprintf(stderr, "binlog_bench: wrote %.0f MiB of binary logs in %.0f s\n", written / 1048576.0, Since(t0));
  auto f = binlog::SplitName(first), l = binlog::SplitName(last);
  if (!f || !l) Die("binary-log names do not split");
  // Files are gathered in tmp and renamed to logs at the very end. main looks for logs alone, so
  // an interrupted run is not mistaken for a full cache.
  fs::create_directories(b.cache / "tmp");
  // With first ending in 000012 and last in 000017, files 12 to 16 are copied. The number is
  // padded to six digits to match the server's file names.
  for (int64_t n = f->seq; n < l->seq; n++) {
    std::string name = fmt::format("{}.{:06d}", f->base, n);
    fs::copy_file(server_dir / name, b.cache / "tmp" / name, fs::copy_options::overwrite_existing);
  }
  // Removes the logs before `last` from the server, so it must come after the copy. The DROP below
  // is written to `last` or later and therefore never reaches the cache.
  Exec(c, "PURGE BINARY LOGS TO '" + last + "'");
  Exec(c, std::string("DROP DATABASE ") + kDatabase);
  fs::rename(b.cache / "tmp", b.cache / "logs");
}

// One sample is the time to scan all the files in sequence. A file that fails ends the benchmark
// before anything is recorded, so partial passes don't enter the median.
void ReadOurs(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t events = 0;
    for (const auto& f : b.files) {
      auto info = binlog::ScanFile(f);
      if (!info) {
        state.SkipWithError(info.error().Message().c_str());
        return;
      }
      events += info->events;
    }
    double s = Since(t0);
    // Uses the event total, so the compiler can't treat the summing as dead code.
    benchmark::DoNotOptimize(events);
    state.SetIterationTime(s);
    b.seconds["reader"].push_back(s);
  }
}

void ReadTool(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    // Has to be the first argument for the MariaDB tools; it keeps the host's option files from
    // influencing the run.
    std::vector<std::string> args = {"--no-defaults"};
    args.insert(args.end(), b.files.begin(), b.files.end());
    brevane::execx::Cmd cmd(base::Background(), "mariadb-binlog", args);
    auto s = brevane::bench::TimeRun(state, cmd);  // standard output unset: /dev/null
    // TimeRun has already marked the state as skipped, so leaving is enough.
    if (!s) return;
    b.seconds["tool_read"].push_back(*s);
  }
}

// Called before each replay's clock starts, so the cost of dropping the previous repetition's rows
// is not measured.
void DropTarget(Bench& b) {
  auto pool = dbconn::Open(base::Background(), b.target, "");
  if (!pool) Die(pool.error().Message());
  Exec(**pool, std::string("DROP DATABASE IF EXISTS ") + kDatabase);
}

void ReplayOurs(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    DropTarget(b);
    std::vector<mysql::BinlogStep> steps;
    // One step per file, in log order, each with the same database filter that the pipeline passes
    // as --database.
    for (const auto& f : b.replay_files) steps.push_back(mysql::BinlogStep{.file = f, .database = kDatabase});
    engine::Env env;
    env.ctx = base::Background();
    env.log = b.log.get();
    env.tools = b.tools.get();
    env.tmp_dir = (b.work / "ours").string();
    auto t0 = std::chrono::steady_clock::now();
    // no_binlog matches the sql_log_bin=0 that the pipeline sends first, so neither side pays for
    // logging on the target.
    auto st = mysql::ApplyBinlogs(env, b.target, steps,
                                  mysql::ReplayOptions{.tool = "mariadb-binlog", .flavor = "mariadb", .no_binlog = true});
    double s = Since(t0);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    b.seconds["replay"].push_back(s);
  }
}

void ReplayPipeline(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    DropTarget(b);
    fs::path tmp = b.work / "pipe";
    fs::create_directories(tmp);
    // Holds the connection settings for the target; its path becomes $1 of the script and its
    // environment entries are added further down.
    auto cnf = mysql::WriteCnf(tmp.string(), b.target, {"client"}, {}, true, true);
    if (!cnf) {
      state.SkipWithError(cnf.error().Message().c_str());
      return;
    }
    // After -c and the script, "bash" fills $0, the option file is $1, the database $2, and the
    // log files start at $3, hence "${@:3}". That slice is bash syntax, so /bin/sh won't do. The
    // braces join the SET and the decoded events into one stream, so the setting applies to the
    // session that replays them.
    std::vector<std::string> args = {
        "-c",
        "{ echo 'SET SESSION sql_log_bin=0;'; mariadb-binlog --no-defaults --database=\"$2\" \"${@:3}\"; } | "
        "mariadb --defaults-extra-file=\"$1\" --max-allowed-packet=1G --binary-mode --batch",
        "bash", cnf->path, kDatabase};
    args.insert(args.end(), b.replay_files.begin(), b.replay_files.end());
    brevane::execx::Cmd cmd(base::Background(), "/bin/bash", args);
    std::vector<std::string> env = brevane::execx::Environ();
    env.insert(env.end(), cnf->env.begin(), cnf->env.end());
    cmd.SetEnv(env);
    // Collects what the processes print on standard error, to be appended to the message if the
    // run fails.
    base::StringWriter err;
    cmd.SetStderr(&err);
    auto t0 = std::chrono::steady_clock::now();
    auto st = cmd.Run();
    double s = Since(t0);
    if (!st) {
      state.SkipWithError((st.error().Message() + ": " + err.str).c_str());
      return;
    }
    state.SetIterationTime(s);
    b.seconds["pipeline_replay"].push_back(s);
  }
}

}  // namespace

// Order matters: servers and cache first, then the file lists, then tools and log, since the
// benchmark bodies read all of them through b.
int main(int argc, char** argv) {
  Bench b;
  if (Env("BRV_MARIADB_PORT").empty() || Env("BRV_MARIADB2_PORT").empty())
    Die("no MariaDB harness: run tests/harness/mariadb.sh start and source its env.sh");
  int reps = Env("BRV_BINLOG_BENCH_REPS").empty() ? 3 : std::atoi(Env("BRV_BINLOG_BENCH_REPS").c_str());
  int64_t replay_mib = Env("BRV_BINLOG_BENCH_REPLAY_MIB").empty() ? 256 : std::atoll(Env("BRV_BINLOG_BENCH_REPLAY_MIB").c_str());
  b.source.name = "bench-source";
  b.source.host = Env("BRV_MARIADB_HOST");
  b.source.port = std::atoi(Env("BRV_MARIADB_PORT").c_str());
  b.source.username = Env("BRV_MARIADB_ROOT_USER");
  b.source.password = Env("BRV_MARIADB_ROOT_PASSWORD");
  b.target = b.source;
  b.target.name = "bench-target";
  b.target.port = std::atoi(Env("BRV_MARIADB2_PORT").c_str());
  // An executable at build/bench/binlog_bench yields build/binlog-bench.
  b.cache = Env("BRV_BINLOG_BENCH_DIR").empty()
                ? fs::canonical("/proc/self/exe").parent_path().parent_path() / "binlog-bench"
                : fs::path(Env("BRV_BINLOG_BENCH_DIR"));
  if (!fs::exists(b.cache / "logs")) MakeLogs(b);
  for (const auto& e : fs::directory_iterator(b.cache / "logs")) b.files.push_back(e.path().string());
  // Directory iteration has no defined order. Sorting by the zero-padded names restores the order
  // of writing, which the replay needs because the first file creates the database and table.
  std::sort(b.files.begin(), b.files.end());
  for (const auto& f : b.files) {
    int64_t size = int64_t(fs::file_size(f));
    b.total_bytes += size;
    // The test precedes the addition, so the file that crosses the limit is still taken: with a
    // limit of 256 MiB and files of 250 MiB, two are replayed. A limit of 0 selects none.
    if (b.replay_bytes < replay_mib << 20) {
      b.replay_files.push_back(f);
      b.replay_bytes += size;
    }
  }
  if (b.total_bytes < kMinTotal) Die("the cached binary logs hold less than 1 GiB: remove " + b.cache.string());
  // The process id keeps runs at the same time apart.
  b.work = fs::temp_directory_path() / ("binlog-bench-" + std::to_string(getpid()));
  fs::create_directories(b.work / "ours");
  auto log = brevane::tasklog::Logger::Open((b.work / "task.log").string());
  if (!log) Die(log.error().Message());
  b.log = std::move(*log);
  b.tools = engine::NewTools(nullptr);
  if (!b.tools->Get("mariadb-binlog").found || !b.tools->Get("mariadb").found) Die("the mariadb tools are missing");

  // The lambdas hold b by reference, which works because the benchmarks run before main returns.
  auto reg = [&](const char* name, auto fn) { brevane::bench::RegisterTimed(name, reps, fn); };
  reg("reader", [&](benchmark::State& s) { ReadOurs(s, b); });
  reg("tool_read", [&](benchmark::State& s) { ReadTool(s, b); });
  reg("replay", [&](benchmark::State& s) { ReplayOurs(s, b); });
  reg("pipeline_replay", [&](benchmark::State& s) { ReplayPipeline(s, b); });
  brevane::bench::RunInterleaved(argc, argv);
  // The last replay leaves its database behind on the target.
  DropTarget(b);

  // A benchmark excluded by a command-line filter, or one that failed each time, has median 0;
  // PrintRatio then prints no line for it.
  double reader = Median(b.seconds["reader"]), tool = Median(b.seconds["tool_read"]);
  double replay = Median(b.seconds["replay"]), pipe = Median(b.seconds["pipeline_replay"]);
  std::printf("figure binlog_bytes: %.1f MiB in %zu files\n", b.total_bytes / 1048576.0, b.files.size());
  std::printf("figure replay_bytes: %.1f MiB in %zu files\n", b.replay_bytes / 1048576.0, b.replay_files.size());
  std::printf("figure repetitions: %zu count\n", b.seconds["reader"].size());
  std::printf("figure reader_seconds: %.3f s\n", reader);
  std::printf("figure tool_read_seconds: %.3f s\n", tool);
  // Sizes above are in MiB (1,048,576 bytes) but throughput is in MB (1,000,000): 1 GiB read in 2
  // s prints 536.9 MB/s.
  if (reader > 0) std::printf("figure reader_throughput: %.1f MB/s\n", b.total_bytes / reader / 1e6);
  std::printf("figure replay_seconds: %.2f s\n", replay);
  std::printf("figure pipeline_replay_seconds: %.2f s\n", pipe);
  brevane::bench::PrintRatio("reader_vs_tool", reader, tool);
  brevane::bench::PrintRatio("replay_vs_pipeline", replay, pipe);
  std::error_code ec;
  // The error_code form doesn't throw, so a failed cleanup can't spoil a finished run. The log
  // cache lies outside this folder by default and is kept.
  fs::remove_all(b.work, ec);
  return 0;
}
