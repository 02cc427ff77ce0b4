// A physical backup with mariabackup through the backup chain (the tool's xbstream into the sink:
// zstd with n threads, SHA-256, a file in a folder; the checkpoint files read afterwards) against
// the plain shell pipeline `mariabackup --backup --stream=xbstream <the same arguments> | zstd -3
// -T<n> > file` on the same server, n being the number of logical processors. A database of about
// 700 MiB of InnoDB data is made on the primary server of tests/harness/mariadb.sh (its env.sh
// variables) and dropped at the end. Prints "figure" and "ratio" lines (ratio = our time / the
// pipeline's time, the median of the repetitions on each side; the machine may be shared).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/dump_bench.h"
#include "internal/base/context.h"
#include "internal/base/cpus.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/physical.h"
#include "internal/tasklog/tasklog.h"

namespace {

namespace engine = brevane::engine;
namespace mysql = brevane::mysql;
namespace dbconn = brevane::dbconn;
namespace store = brevane::store;
namespace base = brevane::base;
namespace fs = std::filesystem;

// Runs the same physical backup by two routes and collects the timings of both in one shared
// Bench. main fills in the server, tools, logger and backup spec first, because both timed
// functions read them by reference. Each function prepares its folders before starting the clock
// and hands its time and output size to Record only after success. When RunInterleaved returns,
// main drops the database and prints the medians.
constexpr int kTables = 4;
constexpr int64_t kRowsPerTable = 1'000'000;

struct Measured {
  std::vector<double> seconds;
  int64_t stored_bytes = 0;
  // Sorts a copy, so seconds keeps the order of the runs. Five samples give s[2]; four give the
  // mean of s[1] and s[2]. With no samples the result is 0, so a side that never succeeded can
  // still be printed.
  double Median() const {
    if (seconds.empty()) return 0;
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

struct Bench {
  fs::path dir;
  store::Server server;
  std::string database;
  int threads = 1;
  std::unique_ptr<engine::Tools> tools;
  std::unique_ptr<brevane::tasklog::Logger> log;
  engine::BackupSpec spec;
  std::map<std::string, Measured> results;

  // The first call for a name creates its entry. Times pile up for the median, while stored_bytes
  // keeps just the size from the latest run.
  void Record(const std::string& name, double seconds, int64_t stored) {
    auto& m = results[name];
    m.seconds.push_back(seconds);
    m.stored_bytes = stored;
  }
};
using brevane::bench::Die;
using brevane::bench::Since;

void RunChain(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    fs::path out = b.dir / "chain";
    // The previous repetition's output goes first, outside the timed part, so each backup writes
    // into an empty folder.
    fs::remove_all(out);
    fs::create_directories(out);
    fs::path tmp = b.dir / "chain-tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    brevane::pipeline::ChainOptions chain;
    chain.compression = "zstd";
    chain.threads = b.threads;
    // A new sink for each repetition, so the file list read below belongs to this run alone.
    engine::DirSink sink(out.string(), chain);
    engine::Env env;
    env.ctx = base::Background();
    env.log = b.log.get();
    env.tools = b.tools.get();
    env.tmp_dir = tmp.string();
    auto t0 = std::chrono::steady_clock::now();
    auto r = mysql::Physical(env, b.spec, sink);
    double s = Since(t0);
    if (!r) {
      // Returning here keeps the time of a failed backup out of the results.
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    // The size comes from the first file in the sink; at(0) throws if a successful backup left no
    // file there.
    b.Record("physical_chain", s, sink.Files().at(0).size);
  }
}

void RunPipeline(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    fs::path tmp = b.dir / "pipe-tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp / "lsn");
    fs::create_directories(tmp / "xbtmp");
    // Built from the same spec as the chain's backup, so both sides ask for the same databases and
    // options.
    engine::PhysicalOptions opts = mysql::PhysicalOptionsFor(b.spec, false);
    auto cnf = mysql::WriteCnf(tmp.string(), b.server, opts.ToolGroups(), {}, false, true);
    if (!cnf) {
      state.SkipWithError(cnf.error().Message().c_str());
      return;
    }
    // With sh -c, the word after the script becomes $0, and the next three become $1 to $3: the
    // tool, the output file and the zstd thread count. After shift 3, "$@" holds just the tool's
    // own options. Passing paths as parameters keeps spaces in them from splitting a word.
    std::vector<std::string> args = {
        "-c",
        "d=\"$1\"; o=\"$2\"; t=\"$3\"; shift 3; \"$d\" \"$@\" 2>/dev/null | zstd -3 -T\"$t\" -q > \"$o\"",
        "sh",
        b.tools->Get("mariabackup").path,
        (b.dir / "pipe.xbstream.zst").string(),
        std::to_string(b.threads),
        "--defaults-extra-file=" + cnf->path};
    // These go after --defaults-extra-file, which MariaDB programs accept only as their first
    // option.
    for (auto& a : opts.Args((tmp / "xbtmp").string(), (tmp / "lsn").string())) args.push_back(a);
    brevane::execx::Cmd cmd(base::Background(), "/bin/sh", args);
    std::vector<std::string> env = brevane::execx::Environ();
    // The option file comes with environment entries of its own, which are added to the inherited
    // ones.
    env.insert(env.end(), cnf->env.begin(), cnf->env.end());
    cmd.SetEnv(env);
    auto t0 = std::chrono::steady_clock::now();
    auto st = cmd.Run();
    double s = Since(t0);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    b.Record("pipeline", s, static_cast<int64_t>(fs::file_size(b.dir / "pipe.xbstream.zst")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  store::Server root = brevane::bench::HarnessRoot();
  b.server = root;
  b.threads = base::UsableCpus();
  // The process id in the database and folder names keeps two simultaneous runs apart.
  b.database = "brv_pbench_" + std::to_string(getpid());
  b.dir = fs::temp_directory_path() / ("physical-bench-" + std::to_string(getpid()));
  fs::create_directories(b.dir);
  auto log = brevane::tasklog::Logger::Open((b.dir / "task.log").string());
  if (!log) Die(log.error().Message());
  b.log = std::move(*log);
  b.tools = engine::NewTools(nullptr);
  // Checked before the data is made, so a missing tool is reported without waiting for the load.
  if (!b.tools->Get("mariabackup").found) Die("mariabackup is not installed");
  auto t0 = std::chrono::steady_clock::now();
  brevane::bench::MakeData(root, b.database, kTables, kRowsPerTable);
  std::fprintf(stderr, "physical_bench: loaded %lld rows in %.1f s\n",
               static_cast<long long>(kTables * kRowsPerTable), Since(t0));
  b.spec.server = b.server;
  b.spec.flavor = "mariadb";
  b.spec.job.method = "physical";
  // This is the backup job's own thread count. The compressor on either side uses b.threads
  // instead.
  b.spec.job.threads = 4;
  dbconn::DBInfo info;
  info.name = b.database;
  b.spec.databases = {info};

  auto reg = [&](const char* name, auto fn) { brevane::bench::RegisterTimed(name, 5, fn); };
  reg("physical_chain", [&](benchmark::State& s) { RunChain(s, b); });
  reg("pipeline", [&](benchmark::State& s) { RunPipeline(s, b); });
  brevane::bench::RunInterleaved(argc, argv);
  brevane::bench::DropData(root, b.database);

  // operator[] adds an empty entry for a side that recorded nothing, and the loop below then
  // prints it with a median of 0.
  const Measured& chain = b.results["physical_chain"];
  const Measured& pipe = b.results["pipeline"];
  std::printf("figure threads: %d count\n", b.threads);
  for (const auto& [name, m] : b.results) {
    std::printf("figure %s_median_seconds: %.2f s\n", name.c_str(), m.Median());
    std::printf("figure %s_output: %.1f MiB\n", name.c_str(), m.stored_bytes / 1048576.0);
  }
  brevane::bench::PrintRatio("physical_chain_vs_pipeline", chain.Median(), pipe.Median());
  std::error_code ec;
  // The error_code overload doesn't throw, so a failed cleanup leaves the printed figures and the
  // exit code as they are.
  fs::remove_all(b.dir, ec);
  return 0;
}
