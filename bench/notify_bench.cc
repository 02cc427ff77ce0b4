// The notifier fanning one event out to 50 webhook channels on the loopback capture server, against
// the slowest single delivery; the monitor's check over 1,000 jobs and 100,000 runs, its batched
// newest-good-run query against one query per job, and a metrics scrape of the same catalogue.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "internal/monitor/checker.h"
#include "internal/notify/notify.h"
#include "internal/notify/testing/capture.h"
#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<store::Store> OpenStore(const testutil::TempDir& dir) {
  std::array<unsigned char, 32> k{};
  k.fill(1);
  auto s = store::Store::Open((dir / "brevane.db").string(), secret::Box::FromKey(k));
  if (!s) {
    std::cerr << s.error().Message() << "\n";
    std::exit(1);
  }
  return std::move(*s);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A catalogue of 1,000 daily jobs and 100,000 runs, one a minute up to now, every seventh failed;
// `columns` and `values` add further run columns (each starting with a comma).
std::unique_ptr<store::Store> SeededCatalogue(const testutil::TempDir& dir, std::string_view columns,
                                              std::string_view values) {
  auto st = OpenStore(dir);
  auto raw = *store::Conn::Open((dir / "brevane.db").string());
  (void)raw->Exec(
      "PRAGMA busy_timeout = 15000; INSERT INTO servers(name,created_at,updated_at) VALUES('db',1,1)");
  int64_t server = raw->LastInsertId();
  for (int i = 0; i < 1000; ++i) {
    store::Job j;
    j.uuid = fmt::format("job-{}", i);
    j.name = fmt::format("job-{:04}", i);
    j.server_id = server;
    j.method = "mysqldump";
    j.schedule = "0 2 * * *";
    (void)st->CreateJob(j);
  }
  int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto ok = raw->Exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 99999) "
                  "INSERT INTO runs(uuid, job_id, job_name, method, status, started_at, finished_at{}) "
                  "SELECT 'run-' || i, (SELECT min(id) FROM jobs) + (i % 1000), 'j', 'mysqldump', "
                  "CASE WHEN i % 7 = 0 THEN 'failed' ELSE 'success' END, {} - (100000 - i) * 60, {} - "
                  "(100000 - i) * 60 + 30{} "
                  "FROM n",
                  columns, now, now, values));
  if (!ok) std::cerr << ok.error().Message() << "\n";
  return st;
}

void FanOut() {
  testutil::TempDir dir;
  auto st = OpenStore(dir);
  notify::testing::CaptureServer srv;
  srv.SetAnswer("/", {200, "ok", std::chrono::milliseconds(200)});  // a receiver that takes 200 ms
  std::vector<store::NotifyChannel> chans;
  for (int i = 0; i < 50; ++i) {
    store::NotifyChannel c;
    c.name = fmt::format("hook-{:02}", i);
    c.type = "webhook";
    c.config = {{"url", srv.URL(fmt::format("/h/{}", i))}, {"secret", "s"}};
    c.enabled = c.on_success = c.on_failure = true;
    (void)st->SaveChannel(c);
    chans.push_back(c);
  }
  notify::Notifier n(st.get());
  // Rounds alternate single deliveries and a fan-out, so that the load of a shared machine
  // weighs on both sides of each ratio alike; the figures are medians over the rounds.
  constexpr int kRounds = 9;
  std::vector<double> singles, fanouts, ratios, returns;
  for (int round = 0; round < kRounds; ++round) {
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      (void)n.Test(base::Background(), chans[static_cast<size_t>((round * 5 + i) % 50)]);
      slowest = std::max(slowest, Ms(Clock::now() - t0));
    }
    notify::Event e;
    e.kind = "backup";
    e.status = "failed";
    e.title = "Backup of sales";
    e.Add("Job", "sales");
    auto t0 = Clock::now();
    n.Send(e);
    returns.push_back(Ms(Clock::now() - t0));
    n.Wait();
    double all = Ms(Clock::now() - t0);
    singles.push_back(slowest);
    fanouts.push_back(all);
    ratios.push_back(all / slowest);
  }
  std::cout << fmt::format("figure notify_single_delivery: {:.1f} ms\n", Median(singles));
  std::cout << fmt::format("figure notify_fanout_50: {:.1f} ms\n", Median(fanouts));
  std::cout << fmt::format("figure notify_send_returns_after: {:.2f} ms\n", Median(returns));
  std::cout << fmt::format("ratio notify_fanout_50_vs_single: {:.3f}\n", Median(ratios));
  std::cout << fmt::format("ratio notify_fanout_50_vs_single_worst_round: {:.3f}\n",
                           *std::max_element(ratios.begin(), ratios.end()));
}

// The process's thread count now.
int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// A burst of 600 events (a monitor pass over many stale jobs) to 3 channels: the deliveries run on
// the notifier's bounded pool, so the threads stay far below one per event and channel.
void Burst() {
  testutil::TempDir dir;
  auto st = OpenStore(dir);
  notify::testing::CaptureServer srv;
  srv.SetAnswer("/", {200, "ok", std::chrono::milliseconds(20)});
  for (int i = 0; i < 3; ++i) {
    store::NotifyChannel c;
    c.name = fmt::format("burst-{}", i);
    c.type = "webhook";
    c.config = {{"url", srv.URL(fmt::format("/b/{}", i))}};
    c.enabled = c.on_success = c.on_failure = true;
    (void)st->SaveChannel(c);
  }
  const int before = ProcessThreads();
  int peak = before;
  auto t0 = Clock::now();
  {
    notify::Notifier n(st.get());
    for (int i = 0; i < 600; ++i) {
      notify::Event e;
      e.kind = "stale";
      e.status = "failed";
      e.title = fmt::format("No recent backup: job-{}", i);
      e.job_id = i + 1;
      n.Send(e);
      peak = std::max(peak, ProcessThreads());
    }
    while (srv.Requests().size() < 1800 && Clock::now() - t0 < std::chrono::minutes(5)) {
      peak = std::max(peak, ProcessThreads());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    n.Wait();
    std::cout << fmt::format("figure notify_burst_600_events_3_channels_pool_threads: {} threads\n",
                             n.DeliveryThreads());
  }
  std::cout << fmt::format("figure notify_burst_600_events_3_channels_peak_added_threads: {} threads\n",
                           peak - before);
  std::cout << fmt::format("figure notify_burst_600_events_3_channels_delivered: {} requests\n",
                           srv.Requests().size());
  std::cout << fmt::format("figure notify_burst_600_events_3_channels: {:.0f} ms\n", Ms(Clock::now() - t0));
  std::cout << fmt::format("figure notify_burst_threads_after_close: {} threads\n",
                           ProcessThreads() - before);
}

void Sweep() {
  testutil::TempDir dir;
  auto st = SeededCatalogue(dir, "", "");
  monitor::Checker c;
  c.store = st.get();
  c.logf = [](const std::string&) {};
  c.Check(base::Background());  // loads the incidents, records the digest slot
  // Medians of 7 rounds: the machine is shared, so single rounds are noisy.
  constexpr int kRounds = 7;
  std::vector<double> sweep;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    c.Check(base::Background());
    sweep.push_back(Ms(Clock::now() - t0));
  }
  // The same job list read the old way, one newest-good-run query per job, against the batched
  // query the check uses now.
  auto jobs = *st->ListJobs();
  std::vector<double> per_job, batched;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    for (const auto& j : jobs) benchmark::DoNotOptimize(st->LastSuccessfulRun(j.id, j.method));
    per_job.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(st->NewestGoodRuns());
    batched.push_back(Ms(Clock::now() - t0));
  }
  // A metrics scrape over the same catalogue, written out.
  std::vector<double> scrape;
  size_t bytes = 0;
  monitor::MetricSources src;
  src.version = "bench";
  src.started = std::chrono::system_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    std::string text = c.Metrics(src).Text();
    scrape.push_back(Ms(Clock::now() - t0));
    bytes = text.size();
  }
  std::cout << fmt::format("figure monitor_sweep_1000_jobs_100000_runs: {:.1f} ms\n", Median(sweep));
  std::cout << fmt::format("figure monitor_newest_good_runs_batched: {:.1f} ms\n", Median(batched));
  std::cout << fmt::format("figure monitor_newest_good_runs_per_job: {:.1f} ms\n", Median(per_job));
  std::cout << fmt::format("ratio monitor_newest_good_runs_batched_vs_per_job: {:.3f}\n",
                           Median(batched) / Median(per_job));
  std::cout << fmt::format("figure monitor_metrics_scrape_1000_jobs: {:.1f} ms ({} bytes)\n", Median(scrape),
                           bytes);
}

// The weekly digest's figures over the same catalogue size: a fixed number of queries, so the
// time does not grow with one query per job.
void DigestFigures() {
  testutil::TempDir dir;
  auto st = SeededCatalogue(dir, ", type, size_bytes",
                            ", CASE WHEN i % 3 = 0 THEN 'full' ELSE 'differential' END, 1000 + i");
  monitor::Checker c;
  c.store = st.get();
  auto to = std::chrono::system_clock::now();
  auto from = to - std::chrono::hours(24 * 7);
  std::vector<double> times;
  size_t jobs = 0;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    auto d = c.BuildDigest(from, to);
    times.push_back(Ms(Clock::now() - t0));
    jobs = d.jobs.size();
  }
  std::sort(times.begin(), times.end());
  if (jobs != 1000) std::cerr << "digest listed " << jobs << " jobs\n";
  std::cout << fmt::format("figure digest_build_1000_jobs_100000_runs: {:.1f} ms\n", times[times.size() / 2]);
}

}  // namespace
}  // namespace brevane

int main() {
  brevane::FanOut();
  brevane::Burst();
  brevane::Sweep();
  brevane::DigestFigures();
  return 0;
}
