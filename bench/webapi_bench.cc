// The web API under load:
//   - every request that a page of the web UI makes, as the page makes it (the dashboard with its
//     chart, counters and one page of job rows, those that need a person or all, searched or a later
//     page; the run list with each of its filters, with sorting and a deep page, and the lists its
//     filters offer, and its search again while runs are written beside it (a write every 100 ms,
//     as on a fleet, so that no answer kept for the catalogue's content lasts); the jobs page; a job's editor
//     and history; a run's page with its chain; the storages page; the audit log), and for API clients the
//     full job list, the whole dashboard and /metrics (plain, and gzipped as scrapers take it), over a
//     generated fleet catalogue (bench/web_bench.h) with `wrk` (64 connections, an API token): the 99th
//     percentile of the latency (goal for the UI's requests: under 100 ms) and, beside it, one request
//     alone (goal for the API clients' three: the job list, the whole dashboard and /metrics, also right
//     after a commit, under 250 ms; their percentile at 64 connections is what a burst of such clients
//     costs, which their answers of megabytes bound); the monitor's sweep over every job (goal: under
//     1 s), the scheduler's load of every job and its update for one changed job; the server's peak
//     memory while serving (goal: under 256 MiB);
//   - one 1 GiB run file (zstd-compressed on a local storage) downloaded decoded through the API
//     with curl to /dev/null, beside `zstd -d` of the same stored file to /dev/null: the ratio of
//     the two throughputs (goal: at least 0.9). The two sides take turns, five times each; medians are
//     printed.
// Sizes: by default 100,000 runs (100 jobs of 1,000 hourly runs), figures named "..._100k"; with
// --fleet or BRV_BENCH_FLEET=1 the fleet, 10,000 jobs and 10 million runs (two stored copies each),
// figures named "..._10m", and no download. The fleet catalogue is made once (several minutes and
// about 10 GB under /tmp/brevane-bench-fleet, or BRV_BENCH_FLEET_DIR) and kept for a day; --wrk-duration=5s
// sets each load's length, --only=jobs_list,metrics loads only the named requests (with metrics and
// metrics_gzip, as scrapers ask for it, also one scrape right after each of five commits:
// "..._after_commit_alone"); with
// BRV_BENCH_WRK_OUTPUT=1 wrk's own report of each load goes to standard error. Prints "figure" and
// "ratio" lines.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "bench/common.h"
#include "bench/web_bench.h"
#include "internal/base/heap.h"
#include "internal/monitor/checker.h"
#include "internal/scheduler/scheduler.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace brevane;

constexpr const char* kWrk = bench::kWrkProgram;
constexpr const char* kZstd = "/usr/bin/zstd";
constexpr const char* kCurl = "/usr/bin/curl";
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

// A runner that starts nothing: the scheduler's firings during the measurement are accepted and
// dropped.
class IdleRunner final : public scheduler::Runner {
 public:
  base::Status StartBackup(int64_t, store::RunType, store::RunTrigger, const std::string&) override {
    return {};
  }
  base::Status StartDrill(int64_t, int64_t, store::RunTrigger, const std::string&) override { return {}; }
  void Housekeeping() override {}
  bool IsJobRunningError(const base::Error&) const override { return false; }
  bool IsDrillRunningError(const base::Error&) const override { return false; }
};

// The kB of a line of /proc/self/status ("VmHWM", "VmRSS").
int64_t StatusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Seconds of one GET with curl (-1 when it failed), and the body in *body when asked.
double CurlOnce(const std::string& url, const std::string& header, std::string* body = nullptr,
                const std::string& extra_header = "") {
  const std::string out = bench::Sh(fmt::format(
      "{} -s -o {} -w '%{{http_code}} %{{time_total}}' -H '{}'{} '{}'", kCurl, body ? "/dev/stdout" : "/dev/null",
      header, extra_header.empty() ? "" : " -H '" + extra_header + "'", url));
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(([0-9]{3}) ([0-9.]+)$)")) || m[1] != "200") return -1;
  if (body) *body = out.substr(0, out.size() - m[0].length());
  return std::stod(m[2]);
}

int64_t TotalOf(const std::string& body) {
  std::smatch m;
  if (std::regex_search(body, m, std::regex(R"("total":([0-9]+))"))) return std::stoll(m[1]);
  return -1;
}

std::string Day(int64_t unix_seconds) {
  const std::time_t t = unix_seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Waits until the requests that a load left behind are answered: wrk closes its connections at
// the end of its time, but the server still works through the requests it had taken. Polls a
// small catalogue read until it answers about as fast as when the server was idle (at most 10
// minutes); false when it never did.
bool Drained(const std::string& url, const std::string& header, double idle_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  int fast = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const double ms = CurlOnce(url, header) * 1000;
    fast = ms >= 0 && ms <= std::max(20.0, 3 * idle_ms) ? fast + 1 : 0;
    if (fast == 3) return true;
  }
  return false;
}

struct Page {
  std::string name;
  std::string path;
  // The run list's total must differ from the unfiltered one (a filter this server applies).
  bool filters = false;
  // Runs change while it is asked (as on a fleet, where several finish or are verified every
  // second), so that no answer kept for the catalogue's content lasts: one alone follows a write,
  // and the load goes on beside a write every 100 ms.
  bool writes = false;
  // A second header field of the request, beside the token ("" for none).
  std::string ExtraHeader() const { return name.starts_with("metrics_gzip") ? "Accept-Encoding: gzip" : ""; }
  // One of the API clients' requests, whose goal is for one request (the UI never asks them).
  bool ForClients() const { return name == "jobs_list" || name == "dashboard_full" || path == "/metrics"; }
};

// Loads every request of the table at the size; returns false when one failed.
bool FleetFigures(bench::FleetSize size, const std::string& label, const std::string& duration,
                  const std::vector<std::string>& only) {
  std::array<unsigned char, 32> key{};
  auto box = secret::Box::FromKey(key);
  const bench::Fleet fleet = bench::FleetCatalogue(size, box);
  auto opened = store::Store::Open(fleet.path, box);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return false;
  }
  std::unique_ptr<store::Store> db = std::move(*opened);
  store::Settings settings = db->GetSettings();
  settings.metrics_access = "localhost";
  Must(db->SaveSettings(settings), "settings");
  const std::string header = "Authorization: Bearer " + fleet.token;

  IdleRunner idle;
  auto sched = scheduler::Scheduler::New(*db, idle);
  std::vector<double> loads;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    sched->Reload();
    loads.push_back(bench::Since(t0) * 1000);
  }
  monitor::Checker checker;
  checker.store = db.get();
  checker.logf = [](const std::string&) {};

  // As serve sets it up before it serves.
  base::BoundHeapRetention();
  // From here on the process's peak memory is the server's (the catalogue was made in a child).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t rss_start = StatusKB("VmRSS");

  bench::BenchWeb served;
  served.web.sched = sched.get();
  served.web.monitor = &checker;
  if (!served.Start(db.get(), 4)) return false;
  const std::string api = served.base + "/api";

  const int64_t jobs = size.jobs;
  const int64_t per = size.runs_per_job;
  // A physical job in the middle of the list; its newest run is an incremental 15 deep in its chain.
  const int64_t job = jobs / 2 + 1 - (jobs / 2 + 1) % 10 + 1;
  const int64_t run = (per - 1) * jobs + job;
  const int64_t now = store::Now();
  // Two days a week ago, From and To: the page asks from the first one's midnight to the midnight
  // after the second.
  const std::string week_ago = Day(now - 8 * 86400), after_to = Day(now - 6 * 86400);
  const int64_t runs = size.Runs();
  // The requests as the pages of the web UI send them (web/assets/js/pages; their query strings
  // leave out empty values and an offset of 0).
  const std::vector<Page> pages = {
      // The dashboard: one page of job rows, those that need a person first, all of them, a search
      // and a later page; the newest restore for its checklist and the running tasks it polls.
      {"dashboard", "/dashboard?attention=1&limit=25"},
      {"dashboard_all", "/dashboard?limit=25"},
      {"dashboard_search", "/dashboard?attention=1&q=job-0042&limit=25"},
      {"dashboard_all_later_page", fmt::format("/dashboard?limit=25&offset={}", jobs / 2)},
      {"dashboard_restores", "/restores?limit=1"},
      {"dashboard_activity", "/activity"},
      // The run list: its first page, each filter, sorting and a deep page; the filters' lists of
      // servers, storages and jobs.
      {"runs_first_page", "/runs?limit=50"},
      {"runs_status", "/runs?status=failed&limit=50", true},
      {"runs_job", fmt::format("/runs?job_id={}&limit=50", job), true},
      {"runs_method", "/runs?method=physical&limit=50", true},
      {"runs_search", "/runs?q=job-0042&limit=50", true},
      {"runs_search_while_writing", "/runs?q=job-0042&limit=50", true, true},
      {"runs_server", "/runs?server_id=7&limit=50", true},
      {"runs_storage", "/runs?storage_id=3&limit=50", true},
      {"runs_type", "/runs?type=incremental&limit=50", true},
      {"runs_dates",
       fmt::format("/runs?since={}T00:00:00.000Z&until={}T00:00:00.000Z&limit=50", week_ago, after_to), true},
      // The page itself lists newest first only; the sort is what an API client may ask for.
      {"runs_sorted", "/runs?sort=size&order=asc&limit=50"},
      {"runs_deep_page", fmt::format("/runs?offset={}&limit=50", runs * 9 / 10)},
      {"runs_status_deep_page", fmt::format("/runs?status=success&offset={}&limit=50", runs * 8 / 10)},
      {"servers", "/servers"},
      {"storages", "/storages"},
      {"job_choices", "/jobs?limit=100"},
      // The jobs page and its search; a job's editor with its drills, and its history in the run
      // list; a run's page with its chain and the engines it reads.
      {"jobs_page", "/jobs?limit=50"},
      {"jobs_search", "/jobs?q=job-0042&limit=50"},
      {"job", fmt::format("/jobs/{}", job)},
      {"job_history", fmt::format("/runs?job_id={}&limit=50", job)},
      {"job_drills", fmt::format("/drills?job_id={}", job)},
      {"run", fmt::format("/runs/{}", run)},
      {"engines", "/engines"},
      // The storages page and the audit log.
      {"storage_types", "/storage-types"},
      {"audit", "/audit?limit=100"},
      {"audit_search", "/audit?limit=100&q=job-00042"},
      // For API clients and scrapers: every job, the whole dashboard, the metrics.
      {"jobs_list", "/jobs"},
      {"dashboard_full", "/dashboard"},
      {"metrics", "/metrics"},
      // As scrapers ask for it (they take gzip).
      {"metrics_gzip", "/metrics"},
  };

  std::string body;
  const int64_t unfiltered = CurlOnce(api + "/runs?limit=1", header, &body) < 0 ? -1 : TotalOf(body);
  const std::string probe = api + "/servers";
  std::vector<double> quiet;
  // The catalogue's readers are opened as requests first need them, and each one's first read moves
  // the catalogue's content epoch (it cannot tell what changed before it looked), which starts
  // every answer kept for an epoch afresh: a short load opens them all before anything is measured,
  // as a server that has been serving a while has them.
  (void)Wrk(probe, header, "", "2s");
  for (int i = 0; i < 5; ++i) quiet.push_back(CurlOnce(probe, header) * 1000);
  const double idle_ms = bench::Median(quiet);
  bool ok = true;
  std::vector<std::string> slow;
  // The peak of each load alone goes to standard error (which one holds the most), the process's
  // peak over all of them is the figure.
  int64_t peak_kb = StatusKB("VmHWM");
  auto page_peak = [&](const std::string& name) {
    const int64_t hwm = StatusKB("VmHWM");
    peak_kb = std::max(peak_kb, hwm);
    std::fprintf(stderr, "peak rss of %s: %.1f MiB (after it %.1f MiB)\n", name.c_str(), double(hwm) / 1024,
                 double(StatusKB("VmRSS")) / 1024);
    std::ofstream("/proc/self/clear_refs") << "5";
  };
  for (const Page& p : pages) {
    if (!only.empty() && std::find(only.begin(), only.end(), p.name) == only.end()) continue;
    const std::string url = (p.path == "/metrics" ? served.base : api) + p.path;
    // A verification finishing on one run after another: a write that leaves the searched columns.
    int64_t written = 0;
    auto write = [&] {
      written = written % runs + 1;
      Must(db->SetRunVerify(written, store::VerifyOutcome::kOk, "verified"), "write");
    };
    std::vector<double> alone;
    for (int i = 0; i < 3; ++i) {
      if (p.writes) write();
      // Only a filtered list's answer is read here (for its total): the process's peak memory is
      // the server's figure, which a client holding a job list or metrics of megabytes would raise.
      alone.push_back(CurlOnce(url, header, i == 0 && p.filters ? &body : nullptr, p.ExtraHeader()) * 1000);
    }
    if (*std::min_element(alone.begin(), alone.end()) < 0) {
      std::fprintf(stderr, "%s: GET %s failed\n", p.name.c_str(), p.path.c_str());
      ok = false;
      continue;
    }
    if (p.filters && TotalOf(body) == unfiltered)
      std::fprintf(stderr, "note: %s: this server does not apply the filter of %s\n", p.name.c_str(),
                   p.path.c_str());
    const double alone_ms = bench::Median(alone);
    if (alone_ms > 1000) {
      // 64 connections would queue for minutes behind one another: the latency of one request alone
      // is the lower bound of the percentile.
      std::printf("figure %s_alone_%s: %.2f ms\n", p.name.c_str(), label.c_str(), alone_ms);
      std::printf("figure %s_p99_%s: %.0f ms (at least; not loaded, one request alone takes that long)\n",
                  p.name.c_str(), label.c_str(), alone_ms);
      std::fflush(stdout);
      slow.push_back(p.name);
      continue;
    }
    page_peak("the requests before " + p.name);
    std::atomic<bool> loading{true};
    std::thread writer;
    if (p.writes) {
      writer = std::thread([&] {
        while (loading.load()) {
          write();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    WrkResult r = Wrk(url, header, p.ExtraHeader().empty() ? "" : " -H '" + p.ExtraHeader() + "'", duration);
    loading = false;
    if (writer.joinable()) writer.join();
    if (bench::Env("BRV_BENCH_WRK_OUTPUT") == "1")
      std::fprintf(stderr, "%s:\n%s\n", p.name.c_str(), r.raw.c_str());
    if (!Drained(probe, header, idle_ms)) {
      std::fprintf(stderr, "%s: the server did not finish the load's requests in 10 minutes\n",
                   p.name.c_str());
      ok = false;
      break;
    }
    page_peak(p.name);
    std::printf("figure %s_alone_%s: %.2f ms\n", p.name.c_str(), label.c_str(), alone_ms);
    if (r.rps < 0) {
      std::fprintf(stderr, "%s: answers that were not 2xx under load:\n%s\n", p.name.c_str(), r.raw.c_str());
      ok = false;
      continue;
    }
    if (r.requests < 64 || r.socket_errors) {
      // Fewer answers than connections: wrk's percentiles leave out the requests still waiting.
      std::printf("figure %s_p99_%s: %.0f ms (at least; %lld answers in %s)\n", p.name.c_str(), label.c_str(),
                  bench::WrkMs(std::stod(duration), "s"), static_cast<long long>(r.requests),
                  duration.c_str());
      slow.push_back(p.name);
      continue;
    }
    std::printf("figure %s_p99_%s: %.2f ms\n", p.name.c_str(), label.c_str(), r.p99_ms);
    std::fflush(stdout);
    if (p.ForClients() ? alone_ms > 250 : r.p99_ms > 100) slow.push_back(p.name);
  }

  // /metrics right after a commit, as a fleet's scrapes mostly find it: a run's verification is
  // recorded (as a finished check records it) just before each scrape, which then reads anew what
  // the catalogue decides of every job.
  for (const Page& p : pages) {
    if (p.path != "/metrics" || (!only.empty() && std::find(only.begin(), only.end(), p.name) == only.end()))
      continue;
    std::vector<double> after;
    for (int i = 0; i < 5; ++i) {
      Must(db->SetRunVerify(run, i % 2 ? store::VerifyOutcome::kOk : store::VerifyOutcome::kFailed, ""),
           "verification");
      after.push_back(CurlOnce(served.base + p.path, header, nullptr, p.ExtraHeader()) * 1000);
    }
    if (*std::min_element(after.begin(), after.end()) < 0) {
      std::fprintf(stderr, "%s after a commit: GET /metrics failed\n", p.name.c_str());
      ok = false;
    } else {
      std::printf("figure %s_after_commit_alone_%s: %.2f ms\n", p.name.c_str(), label.c_str(),
                  bench::Median(after));
      if (bench::Median(after) > 250) slow.push_back(p.name + "_after_commit");
    }
    page_peak(p.name + " right after commits");
  }

  // The monitor's sweep and the scheduler's update after one job changed, beside its full load.
  std::vector<double> sweeps;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    checker.Check(base::Background());
    sweeps.push_back(bench::Since(t0) * 1000);
  }
  page_peak("the monitor's sweeps");
  std::vector<double> changes;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    sched->JobChanged(job);
    changes.push_back(bench::Since(t0) * 1000);
  }
  served.Stop();
  const int64_t peak = std::max(peak_kb, StatusKB("VmHWM"));
  sched->Stop();

  std::printf("figure monitor_sweep_%s: %.1f ms\n", label.c_str(), bench::Median(sweeps));
  std::printf("figure scheduler_load_%s: %.1f ms\n", label.c_str(), bench::Median(loads));
  std::printf("figure scheduler_job_change_%s: %.3f ms\n", label.c_str(), bench::Median(changes));
  std::printf("figure server_peak_rss_%s: %.1f MiB (%.1f MiB before serving)\n", label.c_str(),
              double(peak) / 1024, double(rss_start) / 1024);
  std::printf("figure catalogue_bytes_per_run_%s: %.0f B\n", label.c_str(),
              double(fs::file_size(fleet.path)) / double(runs));
  if (bench::Median(sweeps) > 1000) slow.push_back("monitor_sweep");
  if (peak > 256 * 1024) slow.push_back("server_peak_rss");
  for (const auto& name : slow) std::fprintf(stderr, "over its goal: %s\n", name.c_str());
  return ok;
}

// The decoded download beside zstd -d of the same file; false when a measurement failed.
bool DownloadFigures() {
  testutil::TempDir dir;
  const std::string db_path = (dir / "brevane.db").string();
  std::array<unsigned char, 32> key{};
  auto st = store::Store::Open(db_path, secret::Box::FromKey(key));
  if (!st) return false;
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
    return false;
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
  if (!served.Start(db.get(), 4)) return false;
  const std::string base = served.base;

  std::vector<double> tool, api_dl;
  for (int i = 0; i < 5; ++i) {
    tool.push_back(Seconds(fmt::format("{} -d -q -c '{}' > /dev/null", kZstd, stored)));
    api_dl.push_back(Seconds(
        fmt::format("{} -sf -o /dev/null -H '{}' '{}/api/runs/{}/download?file=shop.sql.zst&decode=1'", kCurl,
                    header, base, big.id)));
  }
  served.Stop();

  if (*std::min_element(tool.begin(), tool.end()) < 0 ||
      *std::min_element(api_dl.begin(), api_dl.end()) < 0) {
    std::fprintf(stderr, "a download failed\n");
    return false;
  }
  const double gib = double(kFileBytes) / double(1 << 30);
  std::printf("figure zstd_d_median: %.2f s (%.0f MiB/s)\n", Median(tool), gib * 1024 / Median(tool));
  std::printf("figure api_decoded_download_median: %.2f s (%.0f MiB/s)\n", Median(api_dl),
              gib * 1024 / Median(api_dl));
  std::printf("ratio api_download_vs_zstd_throughput: %.3f\n", Median(tool) / Median(api_dl));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* tool : {kWrk, kZstd, kCurl}) {
    if (::access(tool, X_OK) != 0) {
      std::fprintf(stderr, "webapi_bench needs %s\n", tool);
      return 1;
    }
  }
  bool fleet = bench::Env("BRV_BENCH_FLEET") == "1";
  std::string duration = "5s";
  std::vector<std::string> only;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fleet") {
      fleet = true;
    } else if (a.rfind("--wrk-duration=", 0) == 0) {
      duration = a.substr(15);
    } else if (a.rfind("--only=", 0) == 0) {
      for (size_t at = 7; at <= a.size();) {
        size_t comma = a.find(',', at);
        if (comma == std::string::npos) comma = a.size();
        only.push_back(a.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  int nargs = static_cast<int>(rest.size());
  benchmark::Initialize(&nargs, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  bool ok = fleet ? FleetFigures({10'000, 1'000}, "10m", duration, only)
                  : FleetFigures({100, 1'000}, "100k", duration, only);
  if (!fleet) ok = DownloadFigures() && ok;
  return ok ? 0 : 1;
}
