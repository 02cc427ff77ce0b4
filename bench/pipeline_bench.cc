// The backup file chain against the standard tools on the same 1 GiB SQL-dump-like input:
// zstd + age + SHA-256 against `zstd -3 -T<n>`, parallel gzip against `pigz -p <n>`, n being the
// number of logical processors. Every run reads the input file (kept in the page cache) and
// writes its output to a file beside it. Prints "figure" and "ratio" lines (ratio = our time / the
// tool's time, the best of the repetitions on each side).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "internal/base/cpus.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/test_support.h"

namespace {

using brevane::bench::Since;

using brevane::pipeline::ChainOptions;
namespace testing = brevane::pipeline::testing;

// Sends one generated file through in-process write chains and through command-line tools, timing
// each pass as a whole. main creates the input once, then registers six benchmarks that share a
// Bench and a single output path. Because every run replaces that output, its size is taken before
// the next run starts, and runs must not overlap. The best time for each name ends up in results,
// from which main derives throughputs and ratios.
constexpr size_t kInputSize = size_t{1} << 30;
// The input size is a whole multiple of this, 1024 blocks, so the generating loop ends at exactly
// 1 GiB.
constexpr size_t kBlock = 1 << 20;

struct Measured {
  double best_seconds = 0;
  int64_t output_bytes = 0;
};

struct Bench {
  std::filesystem::path dir;
  std::string input;
  std::string output;
  int threads = 1;
  std::map<std::string, Measured> results;

  void Record(const std::string& name, double seconds, int64_t out_bytes) {
    auto& m = results[name];
    // Zero means that no time has been recorded yet. Times of 2.0, 1.8 and 1.9 s leave 1.8, while
    // output_bytes is taken from the last run, not the fastest.
    if (m.best_seconds == 0 || seconds < m.best_seconds) m.best_seconds = seconds;
    m.output_bytes = out_bytes;
  }
};

void GenerateInput(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  testing::FdWriter w(fd);
  testing::SqlDumpGenerator gen(2024);
  std::vector<char> buf(kBlock);
  for (size_t done = 0; done < kInputSize; done += kBlock) {
    gen.Fill(buf.data(), kBlock);
    // One buffer is refilled for each block, so the whole input is never held in memory. A failed
    // write aborts, since figures from a short input would not be comparable.
    if (!w.Write(std::as_bytes(std::span(buf)))) std::abort();
  }
  close(fd);
}

// Streams the input file through a chain into the output file.
void RunChain(benchmark::State& state, Bench& b, const std::string& name, ChainOptions o) {
  // Allocated once outside the loop, so the allocation is not part of the measured time.
  std::vector<std::byte> buf(kBlock);
  for (auto _ : state) {
    // The clock starts before the files are opened and the chain is built, just as a tool's time
    // includes starting its process and opening its input.
    auto t0 = std::chrono::steady_clock::now();
    int in = open(b.input.c_str(), O_RDONLY);
    int out = open(b.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    testing::FdReader src(in);
    testing::FdWriter dest(out);
    // The chain writes into dest, so dest and the descriptor behind it must stay usable until
    // Close has returned.
    auto chain = brevane::pipeline::NewWriteChain(dest, o);
    if (!chain) {
      state.SkipWithError(chain.error().Message().c_str());
      return;
    }
    for (;;) {
      auto n = src.Read(buf);
      if (!n || *n == 0) break;
      // Only the *n bytes just read are passed on; a read may fill less than the whole buffer.
      if (!(*chain)->Write(std::span(buf.data(), *n))) {
        state.SkipWithError("write failed");
        return;
      }
    }
    // Close comes before the digest and output size are read, and inside the timed part, so the
    // work of finishing the stream counts too.
    if (!(*chain)->Close()) state.SkipWithError("close failed");
    // Makes the digest count as used, so the compiler cannot drop the call.
    benchmark::DoNotOptimize((*chain)->SHA256());
    close(in);
    close(out);
    double s = Since(t0);
    state.SetIterationTime(s);
    b.Record(name, s, (*chain)->OutBytes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

// Runs a standard tool over the input file into the output file.
void RunTool(benchmark::State& state, Bench& b, const std::string& name,
             std::vector<std::string> args) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    args.push_back(b.input);
    auto r = testing::RunTool(args, "", b.output);
    double s = Since(t0);
    if (r.exit_code != 0) {
      state.SkipWithError(("tool failed: " + r.output).c_str());
      return;
    }
    state.SetIterationTime(s);
    // Read from the file after the clock has stopped, so the lookup costs the tool nothing.
    b.Record(name, s, static_cast<int64_t>(std::filesystem::file_size(b.output)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  b.threads = brevane::base::UsableCpus();
  b.dir = std::filesystem::temp_directory_path() / ("pipeline-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(b.dir);
  b.input = (b.dir / "dump.sql").string();
  b.output = (b.dir / "out").string();
  GenerateInput(b.input);
  // The tools take the count as text: with 8 processors zstd gets "-T8" and pigz gets "-p" and
  // "8".
  const std::string n = std::to_string(b.threads);

  ChainOptions zstd_age;
  zstd_age.compression = "zstd";
  zstd_age.level = 0;  // the chain's default class is zstd level 3
  zstd_age.threads = b.threads;
  zstd_age.passphrase = "benchmark passphrase";
  // Copied from the options above, so the two zstd chains differ in the passphrase alone and their
  // gap shows what encryption costs.
  ChainOptions zstd_plain = zstd_age;
  zstd_plain.passphrase.clear();
  ChainOptions gzip_plain;
  gzip_plain.compression = "gzip";
  gzip_plain.threads = b.threads;  // the chain's default level is 6, as pigz's
  // The copy must follow the threads setting above, or this chain would run with the default
  // count.
  ChainOptions gzip_age = gzip_plain;
  gzip_age.passphrase = zstd_age.passphrase;

  auto reg = [&](const char* name, auto fn) { brevane::bench::RegisterTimed(name, 5, fn); };
  reg("zstd_age_chain", [&](benchmark::State& s) { RunChain(s, b, "zstd_age_chain", zstd_age); });
  reg("zstd_tool", [&](benchmark::State& s) {
    // With -c the tool writes to standard output, which RunTool directs to b.output.
    RunTool(s, b, "zstd_tool", {"zstd", "-3", "-T" + n, "-q", "-c"});
  });
  reg("zstd_chain", [&](benchmark::State& s) { RunChain(s, b, "zstd_chain", zstd_plain); });
  reg("gzip_chain", [&](benchmark::State& s) { RunChain(s, b, "gzip_chain", gzip_plain); });
  reg("pigz_tool", [&](benchmark::State& s) {
    RunTool(s, b, "pigz_tool", {"pigz", "-6", "-p", n, "-c"});
  });
  reg("gzip_age_chain", [&](benchmark::State& s) { RunChain(s, b, "gzip_age_chain", gzip_age); });

  brevane::bench::RunInterleaved(argc, argv);

  // Counts input bytes in decimal megabytes: 1 GiB in 2.0 s is 1073741824 / 2.0 / 1e6 = 536.9
  // MB/s. The output sizes below are in MiB.
  auto mbps = [](const Measured& m) { return static_cast<double>(kInputSize) / m.best_seconds / 1e6; };
  for (const auto& [name, m] : b.results) {
    std::printf("figure %s_throughput: %.1f MB/s\n", name.c_str(), mbps(m));
    std::printf("figure %s_output: %.1f MiB\n", name.c_str(), m.output_bytes / 1048576.0);
  }
  std::printf("figure threads: %d count\n", b.threads);
  auto ratio = [&](const char* label, const char* ours, const char* tool) {
    auto o = b.results.find(ours), t = b.results.find(tool);
    // A benchmark that recorded no time has no entry, and its ratio is then left out. find is used
    // because operator[] would insert an empty entry with a time of 0.
    if (o == b.results.end() || t == b.results.end()) return;
    brevane::bench::PrintRatio(label, o->second.best_seconds, t->second.best_seconds);
  };
  // Each tool serves as the yardstick twice, for its chain with a passphrase and for the one
  // without.
  ratio("zstd_age_chain_vs_zstd", "zstd_age_chain", "zstd_tool");
  ratio("zstd_chain_vs_zstd", "zstd_chain", "zstd_tool");
  ratio("gzip_chain_vs_pigz", "gzip_chain", "pigz_tool");
  ratio("gzip_age_chain_vs_pigz", "gzip_age_chain", "pigz_tool");

  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  return 0;
}
