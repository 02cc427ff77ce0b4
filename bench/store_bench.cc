// Catalogue reads over a large history: 100,000 backup runs of 20 hourly jobs (about seven months),
// each stored on two storages, in incremental chains of 24 runs. Measures the three reads that the
// web UI makes on every visit of its main pages: the newest page of runs, one job's chain and the
// dashboard's chart of 14 days. Prints "figure <name>: <median> ms" for each.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "internal/base/timeutil.h"
#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

constexpr int kRuns = 100'000;
constexpr int kJobs = 20;
constexpr int kChainLength = 24;  // a full run, then 23 incrementals

// The catalogue every benchmark reads, built once.
struct Catalogue {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  int64_t chain_full_id = 0;  // the newest complete chain of one job
  size_t chain_size = 0;

  ~Catalogue() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void Must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
}

Catalogue& Shared() {
  static std::unique_ptr<Catalogue> cat = [] {
    auto c = std::make_unique<Catalogue>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    c->dir = tmpl;
    const std::string path = (c->dir / "brevane.db").string();
    std::array<unsigned char, 32> key{};
    key.fill(7);
    auto opened = Store::Open(path, secret::Box::FromKey(key));
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
      std::exit(1);
    }
    c->store = std::move(*opened);

    // The rows go in through a second connection in one transaction: the store's own inserts are
    // not what is measured here.
    auto conn = Conn::Open(path);
    if (!conn) std::exit(1);
    Conn& db = **conn;
    Must(db.Exec("PRAGMA foreign_keys = ON; BEGIN"), "begin");
    Must(db.Exec("INSERT INTO servers(name,created_at,updated_at) VALUES('db',1,1);"
                 "INSERT INTO storages(name,type,created_at,updated_at) VALUES('disk','local',1,1);"
                 "INSERT INTO storages(name,type,created_at,updated_at) VALUES('remote','s3',1,1)"),
         "servers");
    for (int j = 1; j <= kJobs; ++j) {
      Must(db.Exec(fmt::format("INSERT INTO jobs(uuid,name,server_id,method,created_at,updated_at) "
                               "VALUES('job-uuid-{0}','job {0}',1,'physical',1,1)",
                               j)),
           "job");
    }
    auto run = db.Prepare(
        "INSERT INTO runs(uuid,job_id,job_name,job_uuid,job_slug,server_id,server_name,method,type,parent_id,"
        "base_id,status,\"trigger\",triggered_by,started_at,finished_at,size_bytes,raw_bytes,files,databases,"
        "meta,"
        "dir_name) VALUES(?,?,?,?,?,1,'db','physical',?,?,?,?,'schedule','scheduler',?,?,?,?,?,?,?,?)");
    auto loc = db.Prepare(
        "INSERT INTO "
        "run_locations(run_id,storage_id,storage_name,storage_type,path,status,size_bytes,created_at,"
        "updated_at) VALUES(?,?,?,?,?,'ok',?,?,?)");
    if (!run || !loc) std::exit(1);

    const int64_t now = Now();
    const int per_job = kRuns / kJobs;
    std::mt19937 rng(42);
    std::map<int, int64_t> full_of, prev_of;  // per job: the chain's full run, the previous run
    std::map<int, int64_t> last_complete_full;
    for (int k = 0; k < per_job; ++k) {
      for (int j = 1; j <= kJobs; ++j) {
        const int64_t started = now - int64_t(per_job - k) * 3600 + j * 60;
        const bool full = k % kChainLength == 0;
        const bool failed = rng() % 50 == 0;
        const int64_t size = 1'000'000 + int64_t(rng() % 1'000'000);
        const std::string dir = fmt::format("{}-{:06d}", full ? "full" : "incr", k);
        run->Args(
            fmt::format("run-{}-{}", j, k), int64_t{j}, fmt::format("job {}", j),
            fmt::format("job-uuid-{}", j), fmt::format("job-{}", j), full ? "full" : "incremental",
            full ? std::optional<int64_t>() : std::optional<int64_t>(prev_of[j]),
            full ? std::optional<int64_t>() : std::optional<int64_t>(full_of[j]),
            failed ? "failed" : "success", started, started + 300, size, size * 3,
            fmt::format(R"([{{"name":"backup.xb.zst","size":{},"sha256":"{:064x}","kind":"physical"}}])",
                        size, k),
            R"([{"name":"shop","charset":"utf8mb4","collation":"utf8mb4_general_ci","size_bytes":123,"tables":40}])",
            fmt::format(R"({{"to_lsn":{},"tool":"mariabackup"}})", int64_t(k) * 1000), dir);
        Must(run->Run(), "run");
        (void)run->Reset();
        const int64_t id = db.LastInsertId();
        if (full) {
          if (full_of.count(j) && k >= kChainLength) last_complete_full[j] = full_of[j];
          full_of[j] = id;
        }
        prev_of[j] = id;
        if (failed) continue;
        for (int64_t storage : {1, 2}) {
          loc->Args(id, storage, storage == 1 ? "disk" : "remote", storage == 1 ? "local" : "s3",
                    fmt::format("job-{}/{}", j, dir), size, started + 300, started + 300);
          Must(loc->Run(), "location");
          (void)loc->Reset();
        }
      }
    }
    Must(db.Exec("COMMIT"), "commit");
    c->chain_full_id = last_complete_full[7];
    auto chain = c->store->ChainOf(c->chain_full_id);
    c->chain_size = chain ? chain->size() : 0;
    return c;
  }();
  return *cat;
}

void BM_ListRunsNewestPage(benchmark::State& state) {
  Store& s = *Shared().store;
  RunFilter f;
  f.limit = 50;
  for (auto _ : state) {
    auto page = s.ListRuns(f);
    if (!page || page->items.size() != 50 || page->total != kRuns) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}

// A page 90,000 runs deep: continues from the nearest kept position.
void BM_ListRunsDeepPage(benchmark::State& state) {
  Store& s = *Shared().store;
  RunFilter f;
  f.limit = 50;
  f.offset = 90'000;
  for (auto _ : state) {
    auto page = s.ListRuns(f);
    if (!page || page->items.size() != 50 || page->total != kRuns) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}

// The newest page read and written as the run list's JSON text.
void BM_ListRunsPageText(benchmark::State& state) {
  Store& s = *Shared().store;
  RunFilter f;
  f.limit = 50;
  for (auto _ : state) {
    auto page = s.ListRuns(f);
    std::string text;
    for (const auto& r : page->items) AppendJSON(text, r);
    benchmark::DoNotOptimize(text);
  }
}

void BM_JobChain(benchmark::State& state) {
  Catalogue& c = Shared();
  for (auto _ : state) {
    auto chain = c.store->ChainOf(c.chain_full_id);
    if (!chain || chain->empty()) state.SkipWithError("no chain");
    benchmark::DoNotOptimize(chain);
  }
  state.counters["runs"] = static_cast<double>(c.chain_size);
}

void BM_DailyStats(benchmark::State& state) {
  Store& s = *Shared().store;
  auto zone = base::LoadZone("Asia/Tokyo");
  if (!zone) {
    state.SkipWithError("no zone");
    return;
  }
  for (auto _ : state) {
    auto days = s.DailyStats(14, *zone);
    if (days.size() != 14) state.SkipWithError("unexpected days");
    benchmark::DoNotOptimize(days);
  }
}

// Prints the usual table and, for each benchmark, its median as a figure line.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text without colours, so that every figure line starts at the beginning of its line.
  explicit FigureReporter(std::map<std::string, std::string> names)
      : ConsoleReporter(OO_Tabular), names_(std::move(names)) {}
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.aggregate_name != "median") continue;
      auto it = names_.find(r.run_name.function_name);
      if (it == names_.end()) continue;
      // GetAdjustedRealTime is in the run's unit; the multipliers are units per second.
      const double ms = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                        benchmark::GetTimeUnitMultiplier(r.time_unit);
      figures_.push_back(fmt::format("figure {}: {:.3f} ms", it->second, ms));
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& f : figures_) std::printf("%s\n", f.c_str());
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::string> names_;
  std::vector<std::string> figures_;
};

}  // namespace
}  // namespace brevane::store

BENCHMARK(brevane::store::BM_ListRunsNewestPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(brevane::store::BM_ListRunsDeepPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(brevane::store::BM_ListRunsPageText)->Unit(benchmark::kMicrosecond);
BENCHMARK(brevane::store::BM_JobChain)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(brevane::store::BM_DailyStats)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  brevane::store::Shared();  // build the catalogue before anything is timed
  brevane::store::FigureReporter reporter({
      {"brevane::store::BM_ListRunsNewestPage", "store_list_runs_newest_page"},
      {"brevane::store::BM_JobChain", "store_job_chain"},
      {"brevane::store::BM_DailyStats", "store_daily_stats_14d"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
