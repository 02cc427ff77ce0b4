// The web API under load:
//   - the run list over a catalogue of 100,000 runs (20 jobs, one stored copy each) with `wrk`
//     (64 connections, an API token), the first page and a deep page: the 99th percentile of the
//     latency (goal: under 20 ms);
//   - one 1 GiB run file (zstd-compressed on a local storage) downloaded decoded through the API
//     with curl to /dev/null, beside `zstd -d` of the same stored file to /dev/null: the ratio of
//     the two throughputs (goal: at least 0.9). The two sides take turns, five times each; medians are
//     printed.
// Prints "figure" and "ratio" lines.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "bench/web_bench.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace brevane;

constexpr const char* kWrk = bench::kWrkProgram;
constexpr const char* kZstd = "/usr/bin/zstd";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr int kRuns = 100'000;
constexpr int kJobs = 20;
constexpr int64_t kFileBytes = int64_t(1) << 30;

using bench::Must;
using bench::Wrk;
using bench::WrkResult;

double Seconds(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Nothing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(0);
}
BENCHMARK(BM_Nothing)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  for (const char* tool : {kWrk, kZstd, kCurl}) {
    if (::access(tool, X_OK) != 0) {
      std::fprintf(stderr, "webapi_bench needs %s\n", tool);
      return 1;
    }
  }
  testutil::TempDir dir;
  const std::string db_path = (dir / "brevane.db").string();
  std::array<unsigned char, 32> key{};
  {
    auto st = store::Store::Open(db_path, secret::Box::FromKey(key));
    if (!st) return 1;
  }
  bench::SeedRuns(db_path, kRuns, kJobs);
  auto st = store::Store::Open(db_path, secret::Box::FromKey(key));
  if (!st) return 1;
  std::unique_ptr<store::Store> db = std::move(*st);

  // The storage and the 1 GiB file: dump-like text, compressed by the zstd program.
  store::Storage disk;
  disk.name = "bench-disk";
  disk.type = "local";
  disk.config["path"] = (dir / "storage").string();
  Must(db->CreateStorage(disk), "storage");
  const fs::path run_dir = dir / "storage" / "bench" / "big";
  fs::create_directories(run_dir);
  {
    std::ofstream plain(dir / "plain.sql", std::ios::binary);
    std::mt19937_64 rng(1);
    std::string block;
    while (plain.tellp() < kFileBytes) {
      block.clear();
      while (block.size() < (1 << 20)) {
        uint64_t v = rng();
        block += fmt::format(
            "INSERT INTO `orders` VALUES ({},'customer-{}',{}.{:02d},'2026-0{}-1{} 0{}:00:00');\n",
            v % 100000000, v % 50000, v % 10000, v % 100, 1 + v % 9, v % 10, v % 10);
      }
      plain.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string stored = (run_dir / "shop.sql.zst").string();
  if (std::system(
          fmt::format("{} -q -3 -T4 -f -o '{}' '{}'", kZstd, stored, (dir / "plain.sql").string()).c_str()) !=
      0)
    return 1;
  fs::remove(dir / "plain.sql");
  store::Run big;
  big.uuid = "bench-big";
  big.job_name = "bench";
  big.job_slug = "bench";
  big.method = "mysqldump";
  big.status = store::RunStatus::kSuccess;
  big.dir_name = "big";
  store::BackupFile f;
  f.name = "shop.sql.zst";
  f.size = static_cast<int64_t>(fs::file_size(stored));
  f.kind = "dump";
  big.files.push_back(f);
  Must(db->CreateRun(big), "big run");
  store::RunLocation l;
  l.run_id = big.id;
  l.storage_id = disk.id;
  l.path = "bench/big";
  l.status = store::LocationStatus::kOk;
  Must(db->AddLocation(l), "big location");

  const std::string token = bench::BenchToken(*db, "full");
  const std::string header = "Authorization: Bearer " + token;

  auto mgr = storage::NewManager(
      db.get(), (dir / "rclone").string(), [] { return std::string(); }, nullptr);
  bench::BenchWeb served;
  served.web.storage = mgr.get();
  if (!served.Start(db.get(), 4)) return 1;
  const std::string base = served.base;

  WrkResult first = Wrk(base + "/api/runs", header);
  WrkResult deep = Wrk(base + "/api/runs?offset=90000&limit=50", header);

  std::vector<double> tool, api_dl;
  for (int i = 0; i < 5; ++i) {
    tool.push_back(Seconds(fmt::format("{} -d -q -c '{}' > /dev/null", kZstd, stored)));
    api_dl.push_back(Seconds(
        fmt::format("{} -sf -o /dev/null -H '{}' '{}/api/runs/{}/download?file=shop.sql.zst&decode=1'", kCurl,
                    header, base, big.id)));
  }
  served.Stop();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (first.rps <= 0 || deep.rps <= 0 || *std::min_element(tool.begin(), tool.end()) < 0 ||
      *std::min_element(api_dl.begin(), api_dl.end()) < 0) {
    std::fprintf(stderr, "a measurement failed:\n%s\n%s\n", first.raw.c_str(), deep.raw.c_str());
    return 1;
  }
  const double gib = double(kFileBytes) / double(1 << 30);
  std::printf("figure runs_first_page_rps: %.0f req/s\n", first.rps);
  std::printf("figure runs_first_page_p99: %.2f ms\n", first.p99_ms);
  std::printf("figure runs_deep_page_rps: %.0f req/s\n", deep.rps);
  std::printf("figure runs_deep_page_p99: %.2f ms\n", deep.p99_ms);
  std::printf("figure zstd_d_median: %.2f s (%.0f MiB/s)\n", Median(tool), gib * 1024 / Median(tool));
  std::printf("figure api_decoded_download_median: %.2f s (%.0f MiB/s)\n", Median(api_dl),
              gib * 1024 / Median(api_dl));
  std::printf("ratio api_download_vs_zstd_throughput: %.3f\n", Median(tool) / Median(api_dl));
  return 0;
}
