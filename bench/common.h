#pragma once
// What every benchmark program shares: its messages, the harness's variables, timing, the
// registration of manually timed repetitions, the interleaved run and the "ratio" lines.

#include <benchmark/benchmark.h>
#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevane::bench {

// Prints "<program>: what" and ends the program.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The variable's value; empty when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Seconds since t0.
inline double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median; 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Registers name as reps repetitions of one manually timed iteration, reported in milliseconds.
inline void RegisterTimed(const char* name, int reps, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark(name, std::move(fn))
      ->Iterations(1)
      ->Repetitions(reps)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// Runs the registered benchmarks with the program's arguments, the repetitions of all of them
// interleaved, so that a change of load on the host hits both sides.
inline void RunInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

// Runs cmd (an execx::Cmd) to its end as the iteration of state: its seconds (also set as the iteration's
// time), or none after skipping the rest with the error when it failed.
template <class Cmd>
std::optional<double> TimeRun(benchmark::State& state, Cmd& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  auto st = cmd.Run();
  const double s = Since(t0);
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return std::nullopt;
  }
  state.SetIterationTime(s);
  return s;
}

// Prints "ratio <name>: ours / theirs" when both are above 0.
inline void PrintRatio(const char* name, double ours, double theirs) {
  if (ours > 0 && theirs > 0) std::printf("ratio %s: %.3f\n", name, ours / theirs);
}

}  // namespace brevane::bench
