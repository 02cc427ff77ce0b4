#pragma once
// The monitor: one Checker per server process watches backup freshness and log-archive lag,
// raises an incident once (one alert event), clears it once (one recovery event, only when the
// alert went out), keeps open incidents in the catalogue across restarts, and records the weekly
// digest slot. Check and Incidents serialise on one mutex; Run calls Check on its own task.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/timeutil.h"
#include "internal/monitor/metrics.h"
#include "internal/monitor/monitor.h"
#include "internal/notify/digest.h"
#include "internal/notify/notify.h"

namespace brevane::store {
class Store;
}

namespace brevane::monitor {

// One running log archiver as the runner reports it.
struct ArchiverStatus {
  int64_t job_id = 0;
  std::string job;
  std::string server;
  std::string log;    // "binlog", "WAL", "transaction log"; empty: "binlog"
  std::string state;  // "streaming", "retrying", "stopped"
  double lag_seconds = 0;
  int pending = 0;
  std::optional<TimePoint> archived_until;
  std::string error;
  std::string upload_error;
  std::string gap{};  // a break in the archive no base backup has covered yet; empty when whole
};

// One running task as the monitor counts it.
struct TaskInfo {
  std::string kind;  // "backup", "copy", "verify", "restore", "drill"
};

// The monitor's view of the task runner.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<ArchiverStatus> ArchiverStatuses() = 0;
  virtual bool IsJobRunning(int64_t job_id) = 0;
  virtual base::Zone Location() = 0;
  virtual std::vector<TaskInfo> Tasks() = 0;
};

struct Incident {
  std::string kind;  // "stale" or "binlog_lag"
  int64_t job_id = 0;
  std::string job;
  TimePoint since{};
  bool notified = false;
  base::Zone zone = base::Zone::UTC();  // the zone since is written in
};

// Size and free bytes of a file system.
struct DiskSpace {
  int64_t total = 0;
  int64_t free = 0;
};

class Checker {
 public:
  store::Store* store = nullptr;
  Source* runner = nullptr;
  std::function<void(notify::Event)> send;
  // Called with the window [from, to) of a weekly digest whose slot has come.
  std::function<void(const base::ContextPtr&, TimePoint from, TimePoint to)> digest;
  std::function<std::string()> base_url;
  // The file system holding a path (a local storage's folder); unset: no free-space figures.
  std::function<base::Result<DiskSpace>(const std::string& path)> disk;
  std::function<TimePoint()> now;
  std::chrono::milliseconds every{60000};
  std::function<void(const std::string&)> logf;

  Checker() = default;
  // Waits for digest deliveries still running.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Checks on every tick until the context ends; nothing is checked at start. Before it returns it
  // waits for the digest deliveries it started (they share its context, so they end with it).
  void Run(const base::ContextPtr& ctx);
  // One pass.
  void Check(const base::ContextPtr& ctx);
  // A scheduled firing of the job passed with no run (the server was not running): the job counts
  // as overdue from that time until a good backup starts after it, so the next pass raises the
  // alert at once instead of half an interval later.
  void NoteMissed(int64_t job_id, TimePoint at);
  // Copies of the open incidents, by key.
  std::vector<Incident> Incidents();
  // The figures of the weekly digest for [from, to): it only reads the catalogue, the runner's
  // zone and the disks, and never fails (a part whose query fails stays empty). A digest callback
  // can hand the result to Notifier::SendDigestAll.
  notify::Digest BuildDigest(TimePoint from, TimePoint to) const;
  // A fresh set of the metric families (never fails: a query that fails leaves its samples out).
  // Safe from a request's task while the loop runs; waits while a check holds the incidents.
  monitor::Metrics Metrics(const MetricSources& src);
  // Metrics(src).Text(), shared: while every sample stays the same the text made last is answered
  // again (a fleet's are megabytes, which each scrape would otherwise write and hold anew).
  std::shared_ptr<const std::string> MetricsText(const MetricSources& src);

  // The start of the newest weekly digest slot at or before now.
  static TimePoint DigestSlot(TimePoint now, int weekday, int hour, const base::Zone& zone);
  // Digest deliveries whose threads have not been joined yet (finished ones are joined as the
  // next one starts, every one when the loop ends).
  size_t DigestThreads();

 private:
  TimePoint Now() const;
  void Log(const std::string& line) const;
  std::string Link(const std::string& path) const;
  void Load();
  void Save();
  void DigestIfDue(const base::ContextPtr& ctx, TimePoint now, const base::Zone& zone, int weekday, int hour);

  void JoinDeliveries();

  // The per-job metric samples that only the catalogue's content decides, kept for that content
  // (metrics_build.cc).
  struct KeptJobSamples;
  // Reads and makes them for the zone and grace period; kept when every read succeeded and all saw
  // the content of `epoch`. Null when the job list could not be read.
  std::shared_ptr<const KeptJobSamples> ReadJobSamples(uint64_t epoch, const base::Zone& zone, Nanos grace);
  std::mutex kept_mu_;
  std::shared_ptr<const KeptJobSamples> kept_;  // guarded by kept_mu_
  // One request at a time reads the per-job samples for a content; those that come meanwhile find
  // them kept when it is done.
  std::mutex reading_mu_;
  // The lines of the two per-job families that each request decides (whether a backup runs, whether
  // the job is overdue), kept while the kept samples and those verdicts stay the same: scrapes of a
  // fleet at once would each write megabytes of the same lines.
  struct LiveLines;
  std::shared_ptr<const LiveLines> LiveFor(const std::shared_ptr<const KeptJobSamples>& kept, TimePoint t);
  std::mutex live_mu_;
  std::shared_ptr<const LiveLines> live_;  // guarded by live_mu_
  // The metrics answered last and their text (MetricsText); the families hold the texts they lead
  // with, so a later answer that leads with the same ones is the same.
  std::mutex last_mu_;
  std::optional<monitor::Metrics> last_;
  std::shared_ptr<const std::string> last_text_;

  std::mutex mu_;
  std::optional<std::map<std::string, Incident>> table_;
  std::map<int64_t, TimePoint> missed_;  // guarded by mu_
  // Digest deliveries started by checks; joined by Run's end and the destructor.
  // A digest delivery on its own thread; done is set as its last step, so it can be joined at once.
  struct Delivery {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the deliveries that have finished (under deliveries_mu_).
  void ReapDeliveries();
  std::mutex deliveries_mu_;
  std::vector<Delivery> deliveries_;
};

// "7 Mar 2026, 09:05", or "never".
std::string FmtWhen(std::optional<TimePoint> t, const base::Zone& zone);

}  // namespace brevane::monitor
