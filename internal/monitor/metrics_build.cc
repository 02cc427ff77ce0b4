// The metric families built from the catalogue, the runner's live state, the open incidents, the
// disks and what the web layer hands in. Every request builds a new set; what the catalogue's
// content decides of the per-job families is kept for that content (KeptJobSamples).

#include <array>
#include <chrono>
#include <iterator>
#include <map>

#include "internal/base/together.h"
#include "internal/monitor/checker.h"
#include "internal/monitor/internal.h"
#include "internal/store/store.h"

namespace brevane::monitor {

namespace {

// Unix time in seconds with millisecond resolution.
double Seconds(TimePoint t) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
         1000;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

template <class Row>
std::map<int64_t, Row> ByJob(const base::Result<std::vector<Row>>& rows) {
  std::map<int64_t, Row> out;
  if (rows)
    for (auto& r : *rows) out.emplace(r.job_id, r);
  return out;
}

// The per-job families, in their order.
constexpr std::pair<const char*, const char*> kJobFamilies[] = {
    {"brevane_job_enabled", "1 when the job runs on its schedule."},
    {"brevane_job_running", "1 while a backup of the job runs."},
    {"brevane_job_last_success_timestamp_seconds", "Start of the newest successful backup (Unix time)."},
    {"brevane_job_last_run_timestamp_seconds", "Start of the newest finished backup (Unix time)."},
    {"brevane_job_last_run_status", "Status of the newest finished backup (1 for the status label)."},
    {"brevane_job_last_run_success", "1 when the newest finished backup succeeded, 0 otherwise."},
    {"brevane_job_last_run_duration_seconds", "Duration of the newest finished backup."},
    {"brevane_job_last_backup_size_bytes",
     "Size of the newest successful backup as stored (compressed, encrypted)."},
    {"brevane_job_last_backup_raw_bytes", "Uncompressed size of the newest successful backup."},
    {"brevane_job_last_verify_timestamp_seconds", "When a backup of the job was last checked (Unix time)."},
    {"brevane_job_last_verify_success", "1 when the last integrity check passed, 0 when it failed."},
    {"brevane_job_stale", "1 when the job has no successful backup within its expected window."},
    {"brevane_job_backup_due_timestamp_seconds",
     "When a newer successful backup is due at the latest (Unix time)."},
    {"brevane_job_max_age_seconds", "Age of the newest successful backup that is tolerated."},
};
constexpr size_t kJobFamilyCount = std::size(kJobFamilies);
// The two that each request decides for itself: whether a backup of the job runs now (the
// runner's state) and whether it is overdue now (the clock). The catalogue decides the rest.
constexpr size_t kRunningFamily = 1, kStaleFamily = 11;
constexpr bool OfTheCatalogue(size_t family) { return family != kRunningFamily && family != kStaleFamily; }

}  // namespace

// What the catalogue's content decides of the per-job families: kept from one request to the
// next while the content stays the same (a fleet's are 10,000 jobs and megabytes of text, which
// take far longer to read and write than the two families a request adds to them).
struct Checker::KeptJobSamples {
  // What they were made for: the catalogue's content, and the zone and grace period the freshness
  // verdicts were judged in.
  uint64_t epoch = 0;
  std::string zone;
  Nanos grace{};
  // The sample lines of each family that the catalogue decides, and their numbers of samples.
  std::array<std::shared_ptr<const std::string>, kJobFamilyCount> lines;
  std::array<size_t, kJobFamilyCount> samples{};
  // Each job in the list's order, with its labels and, when its freshness is judged, when a newer
  // good backup is due (it is overdue from then on).
  struct Row {
    int64_t id = 0;
    Labels labels;
    std::optional<TimePoint> due;
  };
  std::vector<Row> jobs;
};

std::shared_ptr<const Checker::KeptJobSamples> Checker::ReadJobSamples(uint64_t epoch, const base::Zone& zone,
                                                                        Nanos grace) {
  // The job list and one query per kind of newest run for all jobs, read side by side on the
  // catalogue's readers (each in a snapshot of its own, as when read one after another).
  base::Result<std::vector<store::Job>> jobs = std::vector<store::Job>{};
  base::Result<std::map<int64_t, GoodRuns>> good_read = std::map<int64_t, GoodRuns>{};
  base::Result<std::vector<store::NewestRun>> finished_read = std::vector<store::NewestRun>{};
  base::Result<std::vector<store::NewestRun>> checked_read = std::vector<store::NewestRun>{};
  base::RunTogether({[&] { jobs = store->ListJobs(); }, [&] { good_read = NewestGood(*store); },
                     [&] { finished_read = store->NewestFinishedRuns(); },
                     [&] { checked_read = store->NewestVerifiedRuns(); }});
  if (!jobs) return nullptr;
  const std::map<int64_t, store::NewestRun> finished = ByJob(finished_read), checked = ByJob(checked_read);
  // A failed query leaves its samples out: the freshness verdict needs the newest good runs, so
  // it is left out with them.
  const std::map<int64_t, GoodRuns> good = good_read ? std::move(*good_read) : std::map<int64_t, GoodRuns>{};
  const GoodRuns none;
  // The samples of a range of jobs into families of their own (each job's freshness verdict takes
  // a few microseconds, which a fleet multiplies), joined in the job order afterwards.
  struct Part {
    std::array<Family, kJobFamilyCount> families;
    std::vector<KeptJobSamples::Row> jobs;
  };
  auto fill = [&](size_t from, size_t to, Part& out) {
    for (size_t i = 0; i < kJobFamilyCount; ++i) out.families[i].name = kJobFamilies[i].first;
    auto& [enabled, running, last_success, last_run, last_status, last_ok, last_duration, size, raw, verified,
           verify_ok, stale, due, max_age] = out.families;
    out.jobs.reserve(to - from);
    for (size_t k = from; k < to; ++k) {
      const store::Job& job = (*jobs)[k];
      KeptJobSamples::Row& row = out.jobs.emplace_back();
      row.id = job.id;
      row.labels = Labels({"job", job.name, "server", job.server_name, "method", job.method});
      const Labels& l = row.labels;
      enabled.Bool(job.enabled, l);
      auto gi = good.find(job.id);
      const GoodRuns& g = gi == good.end() ? none : gi->second;
      if (g.any) {
        last_success.Add(Seconds(g.any->started_at), l);
        size.Add(static_cast<double>(g.any->size_bytes), l);
        raw.Add(static_cast<double>(g.any->raw_bytes), l);
      }
      if (auto it = finished.find(job.id); it != finished.end()) {
        const store::NewestRun& r = it->second;
        last_run.Add(Seconds(r.started_at), l);
        last_status.Add(1, l.With("status", store::ToString(r.status)));
        last_ok.Bool(r.status == store::RunStatus::kSuccess, l);
        if (r.finished_at)
          last_duration.Add(std::chrono::duration<double>(*r.finished_at - r.started_at).count(), l);
      }
      if (auto it = checked.find(job.id); it != checked.end() && it->second.verified_at) {
        verified.Add(Seconds(*it->second.verified_at), l);
        verify_ok.Bool(it->second.verify_status == store::VerifyOutcome::kOk, l);
      }
      // The same verdict as the monitor's check; whether the job is overdue depends on the clock
      // alone, so each request judges that from the due time.
      LastBackups last;
      if (g.any) {
        last.any = g.any->started_at;
        last.split = true;
        last.full = g.full_start;
      }
      Freshness f = monitor::Check(job, last, TimePoint{}, &zone, grace);
      if (f.tracked && good_read) {
        row.due = f.due;
        due.Add(Seconds(f.due), l);
        max_age.Add(std::chrono::duration<double>(f.window).count(), l);
      }
    }
  };
  const size_t n = jobs->size();
  std::array<Part, 4> parts;
  base::RunTogether({[&] { fill(0, n / 4, parts[0]); }, [&] { fill(n / 4, n / 2, parts[1]); },
                     [&] { fill(n / 2, 3 * n / 4, parts[2]); }, [&] { fill(3 * n / 4, n, parts[3]); }});
  auto out = std::make_shared<KeptJobSamples>();
  out->epoch = epoch;
  out->zone = zone.name();
  out->grace = grace;
  // Each family's parts are joined and freed before the next family's: a fleet's lines are
  // megabytes, which would otherwise be held twice at once.
  for (size_t i = 0; i < kJobFamilyCount; ++i) {
    if (!OfTheCatalogue(i)) continue;
    Family joined;
    for (Part& part : parts) joined.Take(part.families[i]);
    out->samples[i] = joined.samples();
    out->lines[i] = std::make_shared<const std::string>(joined.ReleaseLines());
  }
  out->jobs.reserve(n);
  for (Part& part : parts) std::move(part.jobs.begin(), part.jobs.end(), std::back_inserter(out->jobs));
  // Kept only when nothing was left out by a failed read and no commit came between the first
  // look at the content and the last read.
  if (epoch != 0 && good_read && finished_read && checked_read && store->ContentEpoch() == epoch) {
    std::lock_guard lk(kept_mu_);
    kept_ = out;
  }
  return out;
}

struct Checker::LiveLines {
  // What they were made for: the kept samples (only watched, so that older ones are not held for
  // them) and the verdicts, per job in their order (overdue: of the jobs with a due time).
  std::weak_ptr<const KeptJobSamples> kept;
  std::vector<bool> running, overdue;
  std::shared_ptr<const std::string> running_lines, overdue_lines;
  size_t running_samples = 0, overdue_samples = 0;
};

std::shared_ptr<const Checker::LiveLines> Checker::LiveFor(const std::shared_ptr<const KeptJobSamples>& kept,
                                                           TimePoint t) {
  std::vector<bool> running, overdue;
  running.reserve(kept->jobs.size());
  for (const auto& job : kept->jobs) running.push_back(runner && runner->IsJobRunning(job.id));
  // The same verdict as the monitor's check, whatever the freshness_alerts setting says.
  for (const auto& job : kept->jobs)
    if (job.due) overdue.push_back(t > *job.due);
  std::lock_guard lk(live_mu_);
  if (live_ && live_->kept.lock() == kept && live_->running == running && live_->overdue == overdue)
    return live_;
  Family running_family, overdue_family;
  running_family.name = kJobFamilies[kRunningFamily].first;
  overdue_family.name = kJobFamilies[kStaleFamily].first;
  for (size_t i = 0; i < kept->jobs.size(); ++i) running_family.Bool(running[i], kept->jobs[i].labels);
  size_t k = 0;
  for (const auto& job : kept->jobs)
    if (job.due) overdue_family.Bool(overdue[k++], job.labels);
  auto out = std::make_shared<LiveLines>();
  out->kept = kept;
  out->running = std::move(running);
  out->overdue = std::move(overdue);
  out->running_samples = running_family.samples();
  out->overdue_samples = overdue_family.samples();
  out->running_lines = std::make_shared<const std::string>(running_family.ReleaseLines());
  out->overdue_lines = std::make_shared<const std::string>(overdue_family.ReleaseLines());
  live_ = out;
  return out;
}

Metrics Checker::Metrics(const MetricSources& src) {
  monitor::Metrics m;
  TimePoint t = Now();
  // Read before anything of the catalogue is: what is made from reads that all saw this content
  // may be kept for it.
  const uint64_t epoch = store->ContentEpoch();
  store::Settings settings = store->GetSettings();
  Nanos grace = std::chrono::minutes(settings.stale_grace_minutes);
  base::Zone zone = runner ? runner->Location() : base::Zone::Local();

  AddBuildInfo(m, src.version, src.started);
  std::array<Family*, kJobFamilyCount> families{};
  for (size_t i = 0; i < kJobFamilyCount; ++i)
    families[i] = &m.Gauge(kJobFamilies[i].first, kJobFamilies[i].second);

  auto kept_for = [&]() -> std::shared_ptr<const KeptJobSamples> {
    std::lock_guard lk(kept_mu_);
    if (epoch != 0 && kept_ && kept_->epoch == epoch && kept_->zone == zone.name() && kept_->grace == grace)
      return kept_;
    return nullptr;
  };
  std::shared_ptr<const KeptJobSamples> kept = kept_for();
  if (!kept && epoch != 0) {
    std::lock_guard reading(reading_mu_);
    kept = kept_for();
    if (!kept) kept = ReadJobSamples(epoch, zone, grace);
  } else if (!kept) {
    kept = ReadJobSamples(epoch, zone, grace);
  }
  if (kept) {
    for (size_t i = 0; i < kJobFamilyCount; ++i)
      if (OfTheCatalogue(i)) families[i]->Lead(kept->lines[i], kept->samples[i]);
    std::shared_ptr<const LiveLines> live = LiveFor(kept, t);
    families[kRunningFamily]->Lead(live->running_lines, live->running_samples);
    families[kStaleFamily]->Lead(live->overdue_lines, live->overdue_samples);
  }

  if (auto counts = store->RunCounts()) {
    Family& f = m.Gauge("brevane_catalog_backups", "Finished backups in the catalog, by status.");
    for (const char* status : {"success", "partial", "failed", "canceled", "deleted"}) {
      auto it = counts->find(status);
      f.Add(it == counts->end() ? 0 : static_cast<double>(it->second), {"status", status});
    }
  }

  {
    std::map<std::string, int> kinds{{"backup", 0}, {"restore", 0}, {"verify", 0}};
    if (runner)
      for (const auto& task : runner->Tasks()) kinds[task.kind]++;
    Family& f = m.Gauge("brevane_tasks_running", "Tasks running now, by kind.");
    for (const auto& [kind, n] : kinds) f.Add(n, {"kind", kind});
  }

  {
    std::map<std::string, int> kinds{{"binlog_lag", 0}, {"stale", 0}};
    for (const auto& in : Incidents()) kinds[in.kind]++;
    Family& f = m.Gauge("brevane_alerts_open", "Freshness and log archive lag alerts that have not cleared.");
    for (const auto& [kind, n] : kinds) f.Add(n, {"kind", kind});
  }

  {
    Family& lag = m.Gauge("brevane_binlog_archive_lag_seconds",
                          "How long the log archive (binlog / WAL) has been behind the server.");
    Family& streaming =
        m.Gauge("brevane_binlog_streaming", "1 while the log stream (binlog / WAL) of the job is connected.");
    Family& pending = m.Gauge("brevane_binlog_pending_files",
                              "Closed log files (binlogs / WAL segments) waiting for upload.");
    Family& until = m.Gauge(
        "brevane_binlog_archived_until_timestamp_seconds",
        "Last event of the newest archived log file: the latest point-in-time recovery target (Unix time).");
    Family& gap =
        m.Gauge("brevane_binlog_archive_gap",
                "1 while the log archive (binlog / WAL) has a gap that no later base backup covers.");
    if (runner) {
      for (const auto& s : runner->ArchiverStatuses()) {
        std::vector<std::string> l{"job", s.job, "server", s.server};
        lag.Add(s.lag_seconds, l);
        streaming.Bool(s.state == "streaming", l);
        pending.Add(s.pending, l);
        if (s.archived_until) until.Add(Seconds(*s.archived_until), l);
        gap.Bool(!s.gap.empty(), l);
      }
    }
  }

  {
    Family& backups = m.Gauge("brevane_storage_backups", "Backups kept on the storage.");
    Family& used = m.Gauge("brevane_storage_used_bytes",
                           "Bytes Brevane keeps on the storage (backups and archived logs).");
    Family& logs = m.Gauge("brevane_storage_binlog_bytes",
                           "Bytes of archived log files (binlogs / WAL) on the storage.");
    Family& free = m.Gauge("brevane_storage_free_bytes", "Free space of a local storage's file system.");
    Family& total = m.Gauge("brevane_storage_size_bytes", "Size of a local storage's file system.");
    if (auto usage = store->StorageUsage()) {
      std::map<int64_t, std::string> local_paths;
      if (auto storages = store->ListStorages())
        for (const auto& s : *storages) {
          if (s.type != "local") continue;
          auto it = s.config.find("path");
          if (it != s.config.end()) local_paths[s.id] = Trim(it->second);
        }
      for (const auto& u : *usage) {
        std::vector<std::string> l{"storage", u.name, "type", u.type};
        backups.Add(u.backups, l);
        used.Add(static_cast<double>(u.Bytes()), l);
        logs.Add(static_cast<double>(u.binlog_bytes), l);
        auto p = local_paths.find(u.storage_id);
        if (u.type == "local" && p != local_paths.end() && !p->second.empty() && disk) {
          if (auto d = disk(p->second)) {
            free.Add(static_cast<double>(d->free), l);
            total.Add(static_cast<double>(d->total), l);
          }
        }
      }
    }
  }

  if (!src.data_dir.empty() && disk) {
    if (auto d = disk(src.data_dir)) {
      m.Gauge("brevane_data_dir_free_bytes", "Free space where Brevane keeps its data.")
          .Add(static_cast<double>(d->free));
      m.Gauge("brevane_data_dir_size_bytes", "Size of the file system where Brevane keeps its data.")
          .Add(static_cast<double>(d->total));
    }
  }

  if (src.agent_online) {
    Family& online = m.Gauge("brevane_agent_online", "1 while the agent is connected.");
    Family& seen =
        m.Gauge("brevane_agent_last_seen_timestamp_seconds", "When the agent last connected (Unix time).");
    if (auto agents = store->ListAgents()) {
      for (const auto& a : *agents) {
        online.Bool(src.agent_online(a.id), {"agent", a.name});
        if (a.last_seen_at) seen.Add(Seconds(*a.last_seen_at), {"agent", a.name});
      }
    }
  }

  if (src.wireguard) {
    MetricSources::WireGuardState wg = src.wireguard();
    m.Gauge("brevane_wireguard_up", "1 while the built-in WireGuard runs.").Bool(wg.up);
    Family& online =
        m.Gauge("brevane_wireguard_peer_online", "1 when the peer made a handshake in the last 3 minutes.");
    Family& handshake = m.Gauge("brevane_wireguard_peer_last_handshake_timestamp_seconds",
                                "Last handshake with the peer (Unix time).");
    if (auto peers = store->ListWGPeers()) {
      for (const auto& p : *peers) {
        auto it = wg.peers.find(p.id);
        PeerState st = it == wg.peers.end() ? PeerState{} : it->second;
        online.Bool(st.online, {"peer", p.name});
        if (st.last_handshake != TimePoint{}) handshake.Add(Seconds(st.last_handshake), {"peer", p.name});
      }
    }
  }
  return m;
}

std::shared_ptr<const std::string> Checker::MetricsText(const MetricSources& src) {
  monitor::Metrics m = Metrics(src);
  std::lock_guard lk(last_mu_);
  if (last_ && last_text_ && m.SameText(*last_)) return last_text_;
  // The text answered last and the lines it led with go before the new text is made (unless a
  // response still sends them): a fleet's are megabytes each.
  last_text_.reset();
  last_.reset();
  last_text_ = std::make_shared<const std::string>(m.Text());
  last_ = std::move(m);
  return last_text_;
}

}  // namespace brevane::monitor
