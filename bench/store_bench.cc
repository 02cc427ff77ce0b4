// Catalogue reads over a large history, at one of three sizes chosen by the environment variable
// BRV_STORE_BENCH_SIZE or the flag --size=:
//   100k (the default): 20 hourly jobs, 100,000 runs (about seven months);
//   1m: 1,000 hourly jobs, 1,000,000 runs;
//   fleet: 10,000 hourly jobs, 10,000,000 runs (about six weeks), the fleet size.
// Every job stores each good run on two storages (the larger sizes spread the jobs over twenty
// storages and a server for every four jobs); physical jobs run chains of 24 (a full run, then 23
// incrementals), the others full dumps; about 2% of runs failed, 0.5% are partial, 0.3% canceled,
// the oldest seventh of each job's good runs were thinned by retention ("deleted", no copies), a
// few jobs have a run in progress, and one run in 2,000 was restored.
// The 1m and fleet catalogues take minutes to build and are kept under
// /tmp/brevane-store-bench/ between runs, named by the generator's version and the size (rebuilt
// when older than two days, so that the chart's 14 days still hold runs); delete that folder to
// get the disk space back. Reading is what is measured: each read starts after a write to the
// catalogue, so that nothing a previous read kept is reused, as on a server whose runs keep
// finishing. Prints "figure store_<read>[_1m|_fleet]: <median> ms" for every read: the newest and
// a deep page of the run list unfiltered and with each filter the UI offers (status, job, server,
// storage, type, date range, live runs, a server with a storage, and a storage with a status, a type, a
// method or live runs, a search alone, deep and with a status, and a search for text every run holds, newest
// and deep), one job's chain, the dashboard's chart of 14
// days and its counters, with "figure store_list_runs_<read>..._p99: <ms> ms" for the 99th percentile of
// every single read of each run-list benchmark; "figure store_bytes_per_run...: <n> bytes" for the catalogue
// file; and, at every size, "figure store_retention_100k_runs: <ms> ms" for one retention pass over a job
// with 100,000 runs (its candidates read as retention reads them, then the oldest chain's copies removed and
// its runs marked deleted through the store; the counters read_ms and write_ms split the pass, and whole_ms,
// untimed, is the same candidates read whole, for comparison in the same conditions).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

// Raised whenever the generated catalogue changes, so that no older kept file is read.
constexpr int kGeneratorVersion = 3;
constexpr int kChainLength = 24;  // a full run, then 23 incrementals

struct Size {
  std::string name;    // as chosen
  std::string suffix;  // of the figure names
  int jobs = 0;
  int64_t runs = 0;
  int storages = 0;
  bool kept = false;  // built once and kept under /tmp
};

Size ChosenSize(const std::string& name) {
  if (name == "1m") return {"1m", "_1m", 1'000, 1'000'000, 20, true};
  if (name == "fleet") return {"fleet", "_fleet", 10'000, 10'000'000, 20, true};
  if (!name.empty() && name != "100k") {
    std::fprintf(stderr, "unknown size %s (allowed: 100k, 1m, fleet)\n", name.c_str());
    std::exit(2);
  }
  return {"100k", "", 20, 100'000, 2, false};
}

Size& TheSize() {
  static Size size =
      ChosenSize(std::getenv("BRV_STORE_BENCH_SIZE") ? std::getenv("BRV_STORE_BENCH_SIZE") : "");
  return size;
}

void Must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
}

std::shared_ptr<const secret::Box> BenchBox() {
  std::array<unsigned char, 32> key{};
  key.fill(7);
  return secret::Box::FromKey(key);
}

std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto opened = Store::Open(path, BenchBox());
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*opened);
}

// What the reads ask for, found while the catalogue is built.
struct Facts {
  int64_t chain_full_id = 0;  // the newest complete chain of one physical job
  int64_t job_id = 0;         // a job in the middle of the list
  int64_t server_id = 0;
  int64_t storage_id = 0;
};

// Writes the catalogue's rows into the file through a plain connection: the schema comes from the
// store, the rows from prepared statements in a few large transactions without a journal of
// their own (the file is new and is renamed into place only when whole).
Facts Generate(const std::string& path, const Size& size, int64_t now) {
  MustOpen(path).reset();  // the schema, triggers and indexes
  auto conn = Conn::Open(path);
  if (!conn) std::exit(1);
  Conn& db = **conn;
  Must(db.Exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; PRAGMA cache_size = -1000000; "
               "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY"),
       "pragmas");
  // The indexes of runs and copies are made again after the rows are in: sorting once is far
  // quicker than keeping a dozen indexes in order through millions of inserts. The copies' index
  // by run stays: the rollups' triggers look up a run's copies on every insert; so do the runs'
  // indexes by job, by good run and by verification, which the triggers that keep each job's newest
  // runs seek on every insert (without them each insert would read every run).
  std::vector<std::string> indexes;
  {
    auto st = db.Prepare(
        "SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND tbl_name IN "
        "('runs','run_locations') AND name NOT IN "
        "('run_locations_run','runs_job','runs_good','runs_verified')");
    if (!st) std::exit(1);
    while (st->Step().value_or(false)) indexes.push_back(st->Text(0));
  }
  {
    std::vector<std::string> names;
    auto st = db.Prepare(
        "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND tbl_name IN "
        "('runs','run_locations') AND name NOT IN "
        "('run_locations_run','runs_job','runs_good','runs_verified')");
    if (!st) std::exit(1);
    while (st->Step().value_or(false)) names.push_back(st->Text(0));
    st = Stmt();
    for (const auto& n : names) Must(db.Exec("DROP INDEX " + n), "drop index");
  }
  Must(db.Exec("BEGIN"), "begin");
  const int servers = std::max(1, size.jobs / 4);
  for (int s = 1; s <= servers; ++s)
    Must(db.Exec(fmt::format(
             "INSERT INTO servers(name,host,created_at,updated_at) VALUES('db{0}','db{0}.internal',1,1)", s)),
         "server");
  for (int s = 1; s <= size.storages; ++s)
    Must(db.Exec(fmt::format(
             "INSERT INTO storages(name,type,created_at,updated_at) VALUES('storage {}','{}',1,1)", s,
             s % 2 ? "local" : "s3")),
         "storage");
  auto storages_of = [&](int j) -> std::pair<int64_t, int64_t> {
    const int64_t a = (int64_t(j) % (size.storages / 2)) * 2 + 1;
    return {a, a + 1};
  };
  auto physical = [](int j) { return j % 3 != 0; };
  for (int j = 1; j <= size.jobs; ++j) {
    Must(db.Exec(fmt::format("INSERT INTO jobs(uuid,name,server_id,method,schedule,created_at,updated_at) "
                             "VALUES('job-uuid-{0}','job {0}',{1},'{2}','@hourly',1,1)",
                             j, (j - 1) % servers + 1, physical(j) ? "physical" : "mysqldump")),
         "job");
    auto [a, b] = storages_of(j);
    Must(db.Exec(fmt::format(
             "INSERT INTO job_targets(job_id,storage_id,position) VALUES({0},{1},0),({0},{2},1)", j, a, b)),
         "targets");
  }
  auto run = db.Prepare(
      "INSERT INTO runs(uuid,job_id,job_name,job_uuid,job_slug,server_id,server_name,method,type,parent_id,"
      "base_id,status,\"trigger\",triggered_by,started_at,finished_at,size_bytes,raw_bytes,files,databases,"
      "meta,"
      "error,dir_name) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'schedule','scheduler',?,?,?,?,?,?,?,?,?)");
  auto loc = db.Prepare(
      "INSERT INTO "
      "run_locations(run_id,storage_id,storage_name,storage_type,path,status,size_bytes,created_at,"
      "updated_at) VALUES(?,?,?,?,?,?,?,?,?)");
  auto restore = db.Prepare(
      "INSERT INTO "
      "restores(run_id,run_uuid,job_name,kind,target_server_id,target_server_name,status,started_at,"
      "finished_at,username) VALUES(?,?,?,'full',?,?,'success',?,?,'admin')");
  if (!run || !loc || !restore) std::exit(1);

  Facts facts;
  facts.job_id = size.jobs / 2;
  facts.server_id = (facts.job_id - 1) % servers + 1;
  facts.storage_id = storages_of(facts.job_id).first;
  const int chain_job =
      physical(facts.job_id) ? static_cast<int>(facts.job_id) : static_cast<int>(facts.job_id) + 1;
  const int64_t per_job = size.runs / size.jobs;
  const int64_t deleted_below = per_job / 7;  // the oldest seventh was thinned out by retention
  std::mt19937 rng(42);
  std::vector<int64_t> full_of(size.jobs + 1, 0), prev_of(size.jobs + 1, 0), complete_full(size.jobs + 1, 0);
  int64_t written = 0;
  for (int64_t k = 0; k < per_job; ++k) {
    for (int j = 1; j <= size.jobs; ++j) {
      const int64_t started = now - (per_job - k) * 3600 + (int64_t(j) * 37) % 3600;
      const bool chained = physical(j);
      const bool full = !chained || k % kChainLength == 0;
      const unsigned roll = rng() % 1000;
      const bool newest = k == per_job - 1;
      std::string status = roll < 20 ? "failed" : roll < 25 ? "partial" : roll < 28 ? "canceled" : "success";
      if (newest && j % 97 == 0) status = "running";
      if (status == "success" && k < deleted_below) status = "deleted";
      const int64_t fsize = 1'000'000 + int64_t(rng() % 1'000'000);
      const std::string dir = fmt::format("{}-{:06d}", full ? "full" : "incr", k);
      const std::string server = fmt::format("db{}", (j - 1) % servers + 1);
      const bool stored = status == "success" || status == "partial";
      Must(
          run->Args(
                 fmt::format("run-{}-{}", j, k), int64_t{j}, fmt::format("job {}", j),
                 fmt::format("job-uuid-{}", j), fmt::format("job-{}", j), int64_t{(j - 1) % servers + 1},
                 server, chained ? "physical" : "mysqldump", full ? "full" : "incremental",
                 full ? std::optional<int64_t>() : std::optional<int64_t>(prev_of[j]),
                 full ? std::optional<int64_t>() : std::optional<int64_t>(full_of[j]), status, started,
                 status == "running"
                     ? std::optional<TimePoint>()
                     : std::optional<TimePoint>(TimePoint(std::chrono::seconds(started + 300))),
                 stored || status == "deleted" ? fsize : int64_t{0}, fsize * 3,
                 stored || status == "deleted"
                     ? fmt::format(R"([{{"name":"{}","size":{},"sha256":"{:064x}","kind":"{}"}}])",
                                   chained ? "backup.xb.zst" : "dump.sql.zst", fsize, uint64_t(k) * 7919 + j,
                                   chained ? "physical" : "sql")
                     : std::string("[]"),
                 R"([{"name":"shop","charset":"utf8mb4","collation":"utf8mb4_general_ci","size_bytes":123,"tables":40}])",
                 chained ? fmt::format(R"({{"to_lsn":{},"tool":"mariabackup"}})", k * 1000)
                         : std::string(R"({"tool":"mariadb-dump"})"),
                 status == "failed" ? "mariabackup exited with status 1: connection refused" : "", dir)
              .Run(),
          "run");
      (void)run->Reset();
      const int64_t id = db.LastInsertId();
      if (full) {
        if (full_of[j] != 0 && chained) complete_full[j] = full_of[j];
        full_of[j] = id;
      }
      prev_of[j] = id;
      auto [a, b] = storages_of(j);
      if (stored || status == "running") {
        for (int64_t storage : {a, b}) {
          const char* lstatus = status == "running"                     ? "uploading"
                                : (status == "partial" && storage == b) ? "failed"
                                                                        : "ok";
          Must(loc->Args(id, storage, fmt::format("storage {}", storage), storage % 2 ? "local" : "s3",
                         fmt::format("job-{}/{}", j, dir), lstatus, fsize, started + 300, started + 300)
                   .Run(),
               "location");
          (void)loc->Reset();
        }
      }
      if (stored && rng() % 2000 == 0) {
        Must(restore
                 ->Args(id, fmt::format("run-{}-{}", j, k), fmt::format("job {}", j), int64_t{1}, "db1",
                        started + 7200, started + 7800)
                 .Run(),
             "restore");
        (void)restore->Reset();
      }
      if (++written % 500'000 == 0) {
        Must(db.Exec("COMMIT; BEGIN"), "commit");
        std::fprintf(stderr, "store_bench: %lld of %lld runs written\n", static_cast<long long>(written),
                     static_cast<long long>(size.runs));
      }
    }
  }
  Must(db.Exec(
           fmt::format("INSERT INTO settings(key,value) VALUES('bench_generated_at','{}'),"
                       "('bench_chain','{}'),('bench_job','{}'),('bench_server','{}'),('bench_storage','{}')",
                       now, complete_full[chain_job], facts.job_id, facts.server_id, facts.storage_id)),
       "facts");
  Must(db.Exec("COMMIT"), "commit");
  for (const auto& sql : indexes) Must(db.Exec(sql), "index");
  Must(db.Exec("PRAGMA journal_mode = WAL"), "wal");
  facts.chain_full_id = complete_full[chain_job];
  return facts;
}

struct Catalogue {
  std::filesystem::path dir;  // removed at the end when the file is not kept
  std::string path;
  std::unique_ptr<Store> store;
  Facts facts;
  int64_t total = 0;
  int64_t file_bytes = 0;
  int tick = 0;

  ~Catalogue() {
    store.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  // A write that moves the readers' epoch, so that the next read reuses nothing kept.
  void Touch() { Must(store->SetKV("bench_tick", std::to_string(++tick)), "tick"); }
  // A write of a run that the run search reads: the newest run's folder gains a suffix and loses
  // it again on the next call, so that a kept catalogue is left as it was after an even number.
  void TouchRun() {
    RunFilter newest;
    newest.limit = 1;
    auto page = store->ListRuns(newest);
    if (!page || page->items.empty()) return Touch();
    Run r = page->items.front();
    const std::string suffix = "-touched";
    if (r.dir_name.ends_with(suffix))
      r.dir_name.resize(r.dir_name.size() - suffix.size());
    else
      r.dir_name += suffix;
    Must(store->UpdateRun(r), "run");
  }
};

int64_t KVInt(Store& s, const std::string& key) {
  auto kv = s.GetKV(key);
  return kv.found ? std::atoll(kv.value.c_str()) : 0;
}

Catalogue& Shared() {
  static std::unique_ptr<Catalogue> cat = [] {
    const Size& size = TheSize();
    auto c = std::make_unique<Catalogue>();
    const int64_t now = Now();
    if (size.kept) {
      const auto folder = std::filesystem::temp_directory_path() / "brevane-store-bench";
      std::filesystem::create_directories(folder);
      c->path = (folder / fmt::format("v{}-{}.db", kGeneratorVersion, size.name)).string();
      bool fresh = false;
      if (std::filesystem::exists(c->path)) {
        auto s = MustOpen(c->path);
        fresh = now - KVInt(*s, "bench_generated_at") < 2 * 86400;
      }
      if (!fresh) {
        const std::string tmp = c->path + ".building";
        for (const char* ext : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(tmp + ext);
        std::fprintf(stderr, "store_bench: building the %s catalogue in %s\n", size.name.c_str(),
                     tmp.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        Generate(tmp, size, now);
        for (const char* ext : {"-wal", "-shm"}) std::filesystem::remove(c->path + ext);
        std::filesystem::rename(tmp, c->path);
        std::fprintf(stderr, "store_bench: built in %.0f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench_XXXXXX").string();
      if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
      }
      c->dir = tmpl;
      c->path = (c->dir / "brevane.db").string();
      Generate(c->path, size, now);
    }
    c->file_bytes = static_cast<int64_t>(std::filesystem::file_size(c->path));
    c->store = MustOpen(c->path);
    c->facts.chain_full_id = KVInt(*c->store, "bench_chain");
    c->facts.job_id = KVInt(*c->store, "bench_job");
    c->facts.server_id = KVInt(*c->store, "bench_server");
    c->facts.storage_id = KVInt(*c->store, "bench_storage");
    auto all = c->store->ListRuns(RunFilter{});
    c->total = all ? all->total : 0;
    return c;
  }();
  return *cat;
}

// One read of the run list with the filter, after a write; `depth` places the page (0: the newest
// page; 0.9: 90% down the filter's list).
// Every timed read of each run-list benchmark over all its repetitions, in milliseconds, for the
// 99th percentile printed beside the median.
std::map<std::string, std::vector<double>>& ReadTimes() {
  static std::map<std::string, std::vector<double>> times;
  return times;
}
// The name of the benchmark being run, set as it starts.
std::string& CurrentRead() {
  static std::string name;
  return name;
}

void ListRead(benchmark::State& state, const std::function<void(RunFilter&)>& set, double depth,
              bool run_write = false) {
  Catalogue& c = Shared();
  RunFilter f;
  set(f);
  f.limit = 50;
  auto first = c.store->ListRuns(f);
  if (!first || first->total == 0) {
    state.SkipWithError("the filter matches no run");
    return;
  }
  f.offset = static_cast<int64_t>(static_cast<double>(first->total) * depth);
  std::vector<double>& times = ReadTimes()[CurrentRead()];
  for (auto _ : state) {
    state.PauseTiming();
    if (run_write)
      c.TouchRun();
    else
      c.Touch();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto page = c.store->ListRuns(f);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!page || page->items.empty()) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
  state.counters["total"] = static_cast<double>(first->total);
}

int64_t DaysAgo(int days) { return Now() - int64_t(days) * 86400; }

void BM_ListRunsNewestPage(benchmark::State& state) {
  ListRead(
      state, [](RunFilter&) {}, 0);
}
void BM_ListRunsDeepPage(benchmark::State& state) {
  ListRead(
      state, [](RunFilter&) {}, 0.9);
}
void BM_ListRunsFailed(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.status = "failed"; }, 0);
}
void BM_ListRunsFailedDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.status = "failed"; }, 0.9);
}
void BM_ListRunsSuccessDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.status = "success"; }, 0.9);
}
void BM_ListRunsJob(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.job_id = Shared().facts.job_id; }, 0);
}
void BM_ListRunsJobDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.job_id = Shared().facts.job_id; }, 0.9);
}
void BM_ListRunsServer(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.server_id = Shared().facts.server_id; }, 0);
}
void BM_ListRunsStorage(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.storage_id = Shared().facts.storage_id; }, 0);
}
void BM_ListRunsStorageDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.storage_id = Shared().facts.storage_id; }, 0.9);
}
// A server's runs with a copy on one storage, as the backups page asks when both are chosen.
void BM_ListRunsServerStorage(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.server_id = Shared().facts.server_id;
        f.storage_id = Shared().facts.storage_id;
      },
      0);
}
void BM_ListRunsServerStorageDeep(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.server_id = Shared().facts.server_id;
        f.storage_id = Shared().facts.storage_id;
      },
      0.9);
}
// A storage with a status, a type, a method or the live switch, as the backups page asks when a
// storage and one of those are chosen without a job or a server.
void BM_ListRunsStoragePartial(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.storage_id = Shared().facts.storage_id;
        f.status = "partial";
      },
      0);
}
void BM_ListRunsStoragePartialDeep(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.storage_id = Shared().facts.storage_id;
        f.status = "partial";
      },
      0.9);
}
void BM_ListRunsStorageSuccessDeep(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.storage_id = Shared().facts.storage_id;
        f.status = "success";
      },
      0.9);
}
void BM_ListRunsStorageFullDeep(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.storage_id = Shared().facts.storage_id;
        f.type = "full";
      },
      0.9);
}
void BM_ListRunsStorageMethodDeep(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.storage_id = Shared().facts.storage_id;
        f.method = "physical";
      },
      0.9);
}
void BM_ListRunsStorageLiveDeep(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.storage_id = Shared().facts.storage_id;
        f.only_live = true;
      },
      0.9);
}
void BM_ListRunsFull(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.type = "full"; }, 0);
}
void BM_ListRunsFullDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.type = "full"; }, 0.9);
}
void BM_ListRunsDateRange(benchmark::State& state) {
  // Three days up to yesterday at an odd second, as a date picker in another zone gives them.
  const int64_t since = DaysAgo(4) + 1234, until = DaysAgo(1) + 1234;
  ListRead(
      state,
      [&](RunFilter& f) {
        f.since = TimePoint(std::chrono::seconds(since));
        f.until = TimePoint(std::chrono::seconds(until));
      },
      0);
}
void BM_ListRunsDateRangeDeep(benchmark::State& state) {
  const int64_t since = DaysAgo(4) + 1234, until = DaysAgo(1) + 1234;
  ListRead(
      state,
      [&](RunFilter& f) {
        f.since = TimePoint(std::chrono::seconds(since));
        f.until = TimePoint(std::chrono::seconds(until));
      },
      0.9);
}
void BM_ListRunsLiveDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.only_live = true; }, 0.9);
}

// The backups page's search box: the runs of one job found by the start of their uuid (a job's
// share of the runs), and the runs of one run number across its tens and hundreds (about a
// hundred runs), newest and deep.
std::string JobRunsSearch() { return fmt::format("run-{}-", Shared().facts.job_id); }
void BM_ListRunsSearch(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.search = JobRunsSearch(); }, 0);
}
void BM_ListRunsSearchDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.search = JobRunsSearch(); }, 0.9);
}
void BM_ListRunsSearchFew(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.search = JobRunsSearch() + "7"; }, 0);
}
// Text that every run holds (in its uuid, as a year is in every folder's name): the total counts
// every run, and the pages are the unfiltered list's. Each read follows a write of a run that
// the search reads (its folder's name), and an even number of them leaves the catalogue as it was.
void BM_ListRunsSearchCommon(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.search = "run-"; }, 0, true);
}
void BM_ListRunsSearchCommonDeep(benchmark::State& state) {
  ListRead(
      state, [](RunFilter& f) { f.search = "run-"; }, 0.9, true);
}
void BM_ListRunsSearchFailed(benchmark::State& state) {
  ListRead(
      state,
      [](RunFilter& f) {
        f.search = JobRunsSearch();
        f.status = "failed";
      },
      0);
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
  size_t runs = 0;
  for (auto _ : state) {
    auto chain = c.store->ChainOf(c.facts.chain_full_id);
    if (!chain || chain->empty()) state.SkipWithError("no chain");
    runs = chain ? chain->size() : 0;
    benchmark::DoNotOptimize(chain);
  }
  state.counters["runs"] = static_cast<double>(runs);
}

void BM_DailyStats(benchmark::State& state) {
  Catalogue& c = Shared();
  auto zone = base::LoadZone("Asia/Tokyo");
  if (!zone) {
    state.SkipWithError("no zone");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    c.Touch();
    state.ResumeTiming();
    auto days = c.store->DailyStats(14, *zone);
    if (days.size() != 14) state.SkipWithError("unexpected days");
    benchmark::DoNotOptimize(days);
  }
}

void BM_Stats(benchmark::State& state) {
  Catalogue& c = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    c.Touch();
    state.ResumeTiming();
    auto s = c.store->Stats();
    if (s.jobs == 0) state.SkipWithError("no jobs");
    benchmark::DoNotOptimize(s);
  }
}

// One retention pass over a job with 100,000 runs on two storages: its candidates read with what
// retention decides by (as the runner reads them), then the oldest chain's copies removed and its runs marked
// deleted, the store's calls of a pass that deletes one chain.
void BM_Retention100k(benchmark::State& state) {
  static std::unique_ptr<Catalogue> cat = [] {
    auto c = std::make_unique<Catalogue>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench_ret_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::exit(1);
    c->dir = tmpl;
    c->path = (c->dir / "brevane.db").string();
    Generate(c->path, Size{"retention", "", 1, 100'000, 2, false}, Now());
    c->store = MustOpen(c->path);
    return c;
  }();
  Store& s = *cat->store;
  double read_ms = 0, write_ms = 0, whole_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto candidates = s.RetentionRuns(1);
    const auto t1 = std::chrono::steady_clock::now();
    read_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    {
      // The same candidates read whole, untimed, for comparison in the same conditions.
      state.PauseTiming();
      {
        const auto w0 = std::chrono::steady_clock::now();
        auto whole = s.RetentionCandidates(1);
        whole_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
      }
      state.ResumeTiming();
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (!candidates || candidates->empty()) {
      state.SkipWithError("no candidates");
      break;
    }
    // The oldest chain (the list is newest first): the oldest full run and the runs after it up
    // to the next full one, deleted newest first as retention does.
    const std::vector<Run>& runs = *candidates;
    size_t oldest = runs.size();
    for (size_t i = runs.size(); i-- > 0;) {
      if (runs[i].type == RunType::kFull) {
        oldest = i;
        break;
      }
    }
    if (oldest == runs.size()) {
      state.SkipWithError("no full run");
      break;
    }
    size_t newest = 0;
    for (size_t i = oldest; i-- > 0;) {
      if (runs[i].type == RunType::kFull) {
        newest = i + 1;
        break;
      }
    }
    for (size_t i = newest; i <= oldest; ++i) {
      for (const auto& l : runs[i].locations) Must(s.DeleteLocation(l.id), "delete location");
      auto again = s.GetRun(runs[i].id);
      if (!again) continue;
      again->status = RunStatus::kDeleted;
      Must(s.UpdateRun(*again), "mark deleted");
    }
    write_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count();
    benchmark::DoNotOptimize(candidates);
  }
  state.counters["read_ms"] = read_ms;
  state.counters["write_ms"] = write_ms;
  state.counters["whole_ms"] = whole_ms;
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
    for (auto& [name, times] : ReadTimes()) {
      auto it = names_.find(name);
      if (it == names_.end() || times.empty()) continue;
      std::sort(times.begin(), times.end());
      const size_t at = std::min(times.size() - 1, (times.size() * 99 + 99) / 100 - 1);
      figures_.push_back(fmt::format("figure {}_p99: {:.3f} ms", it->second, times[at]));
    }
    for (const auto& f : figures_) std::printf("%s\n", f.c_str());
    std::fflush(stdout);
  }
  void Add(std::string line) { figures_.push_back(std::move(line)); }

 private:
  std::map<std::string, std::string> names_;
  std::vector<std::string> figures_;
};

}  // namespace
}  // namespace brevane::store

int main(int argc, char** argv) {
  // --size=NAME chooses the size as the environment variable does; the rest goes to the library.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0) {
      brevane::store::TheSize() = brevane::store::ChosenSize(argv[i] + 7);
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  auto& cat = brevane::store::Shared();  // build the catalogue before anything is timed
  const std::string sfx = brevane::store::TheSize().suffix;
  // Each read is timed in 9 repetitions of 25 reads (5 at the fleet size, where a deep page of a
  // filter that the rollups do not serve takes seconds): enough for a median, and quick to try.
  const int reads = brevane::store::TheSize().name == "fleet" ? 5 : 25;
  using Fn = void (*)(benchmark::State&);
  std::map<std::string, std::string> names;
  for (const auto& [fn, figure, name] : std::vector<std::tuple<Fn, std::string, std::string>>{
           {brevane::store::BM_ListRunsNewestPage, "store_list_runs_newest_page", "ListRunsNewestPage"},
           {brevane::store::BM_ListRunsDeepPage, "store_list_runs_deep_page", "ListRunsDeepPage"},
           {brevane::store::BM_ListRunsFailed, "store_list_runs_failed", "ListRunsFailed"},
           {brevane::store::BM_ListRunsFailedDeep, "store_list_runs_failed_deep", "ListRunsFailedDeep"},
           {brevane::store::BM_ListRunsSuccessDeep, "store_list_runs_success_deep", "ListRunsSuccessDeep"},
           {brevane::store::BM_ListRunsJob, "store_list_runs_job", "ListRunsJob"},
           {brevane::store::BM_ListRunsJobDeep, "store_list_runs_job_deep", "ListRunsJobDeep"},
           {brevane::store::BM_ListRunsServer, "store_list_runs_server", "ListRunsServer"},
           {brevane::store::BM_ListRunsStorage, "store_list_runs_storage", "ListRunsStorage"},
           {brevane::store::BM_ListRunsStorageDeep, "store_list_runs_storage_deep", "ListRunsStorageDeep"},
           {brevane::store::BM_ListRunsServerStorage, "store_list_runs_server_storage",
            "ListRunsServerStorage"},
           {brevane::store::BM_ListRunsServerStorageDeep, "store_list_runs_server_storage_deep",
            "ListRunsServerStorageDeep"},
           {brevane::store::BM_ListRunsStoragePartial, "store_list_runs_storage_partial",
            "ListRunsStoragePartial"},
           {brevane::store::BM_ListRunsStoragePartialDeep, "store_list_runs_storage_partial_deep",
            "ListRunsStoragePartialDeep"},
           {brevane::store::BM_ListRunsStorageSuccessDeep, "store_list_runs_storage_success_deep",
            "ListRunsStorageSuccessDeep"},
           {brevane::store::BM_ListRunsStorageFullDeep, "store_list_runs_storage_type_full_deep",
            "ListRunsStorageFullDeep"},
           {brevane::store::BM_ListRunsStorageMethodDeep, "store_list_runs_storage_method_deep",
            "ListRunsStorageMethodDeep"},
           {brevane::store::BM_ListRunsStorageLiveDeep, "store_list_runs_storage_live_deep",
            "ListRunsStorageLiveDeep"},
           {brevane::store::BM_ListRunsFull, "store_list_runs_type_full", "ListRunsFull"},
           {brevane::store::BM_ListRunsFullDeep, "store_list_runs_type_full_deep", "ListRunsFullDeep"},
           {brevane::store::BM_ListRunsDateRange, "store_list_runs_date_range", "ListRunsDateRange"},
           {brevane::store::BM_ListRunsDateRangeDeep, "store_list_runs_date_range_deep",
            "ListRunsDateRangeDeep"},
           {brevane::store::BM_ListRunsLiveDeep, "store_list_runs_live_deep", "ListRunsLiveDeep"},
           {brevane::store::BM_ListRunsSearch, "store_list_runs_search", "ListRunsSearch"},
           {brevane::store::BM_ListRunsSearchDeep, "store_list_runs_search_deep", "ListRunsSearchDeep"},
           {brevane::store::BM_ListRunsSearchFew, "store_list_runs_search_few", "ListRunsSearchFew"},
           {brevane::store::BM_ListRunsSearchFailed, "store_list_runs_search_failed", "ListRunsSearchFailed"},
           {brevane::store::BM_ListRunsSearchCommon, "store_list_runs_search_common", "ListRunsSearchCommon"},
           {brevane::store::BM_ListRunsSearchCommonDeep, "store_list_runs_search_common_deep",
            "ListRunsSearchCommonDeep"},
           {brevane::store::BM_JobChain, "store_job_chain", "JobChain"},
           {brevane::store::BM_DailyStats, "store_daily_stats_14d", "DailyStats"},
           {brevane::store::BM_Stats, "store_stats", "Stats"},
       }) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [fn, name](benchmark::State& state) {
                                   brevane::store::CurrentRead() = name;
                                   fn(state);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(reads)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    names[name] = figure + sfx;
  }
  benchmark::RegisterBenchmark("ListRunsPageText", brevane::store::BM_ListRunsPageText)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Retention100k", brevane::store::BM_Retention100k)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true);
  names["Retention100k"] = "store_retention_100k_runs";
  brevane::store::FigureReporter reporter(std::move(names));
  reporter.Add(fmt::format("figure store_bytes_per_run{}: {} bytes", sfx,
                           cat.total > 0 ? cat.file_bytes / cat.total : 0));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
