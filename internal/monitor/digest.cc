// The weekly digest's figures, gathered from the catalogue in a few whole-table queries.

#include <algorithm>
#include <map>
#include <utility>

#include "internal/monitor/checker.h"
#include "internal/store/store.h"

namespace brevane::monitor {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimBlank(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The drill runs that started in [from, to) and ended passed or failed, per drill and job name as
// recorded on the runs; the newest run of each pair gives its last status, restore time and error.
std::vector<notify::DigestDrill> WeekDrills(store::Store& st, TimePoint from, TimePoint to) {
  constexpr int kPage = 500;
  std::map<std::pair<std::string, std::string>, size_t> index;
  std::vector<notify::DigestDrill> out;
  for (int64_t offset = 0;; offset += kPage) {
    store::DrillRunFilter f;
    f.limit = kPage;
    f.offset = offset;
    auto page = st.ListDrillRuns(f);
    if (!page || page->items.empty()) break;
    bool older = false;
    for (const auto& r : page->items) {
      if (r.started_at < from) {
        older = true;  // newest first by id: later pages hold older runs still
        continue;
      }
      if (r.started_at >= to) continue;
      if (r.status != "passed" && r.status != "failed") continue;
      auto key = std::make_pair(r.drill_name, r.job_name);
      auto [it, added] = index.try_emplace(key, out.size());
      if (added) {
        notify::DigestDrill d;
        d.name = r.drill_name;
        d.job = r.job_name;
        d.last_status = r.status;
        d.rto = std::chrono::milliseconds(r.restore_ms);
        if (r.status == "failed") d.last_error = r.error;
        out.push_back(std::move(d));
      }
      auto& d = out[it->second];
      (r.status == "passed" ? d.passed : d.failed) += 1;
    }
    if (older || page->items.size() < static_cast<size_t>(kPage)) break;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return Lower(a.name) < Lower(b.name); });
  return out;
}

}  // namespace

notify::Digest Checker::BuildDigest(TimePoint from, TimePoint to) const {
  notify::Digest d;
  store::Settings settings = store->GetSettings();
  Nanos grace = std::chrono::minutes(settings.stale_grace_minutes);
  base::Zone zone = runner ? runner->Location() : base::Zone::Local();
  d.zone = zone;
  d.from = from;
  d.to = to;
  d.time = to;
  d.url = Link("/#/dashboard");

  std::map<int64_t, store::JobWeek> week;
  if (auto w = store->WeekByJob(from, to)) {
    for (const auto& x : *w) {
      if (x.job_id == 0) continue;  // runs of deleted jobs count nowhere in this window
      week[x.job_id] = x;
      d.written += x.written;
    }
  }
  if (auto w = store->WeekByJob(from - (to - from), from))
    for (const auto& x : *w) d.prev_written += x.written;

  if (auto jobs = store->ListJobs()) {
    std::map<int64_t, store::JobBackups> backups;
    auto b = store->BackupsByJob(to, from);
    if (b)
      for (auto& x : *b) backups[x.job_id] = x;
    else
      Log("monitor: digest: reading the backups: " + b.error().Message() + " — no job is judged overdue");
    for (const auto& job : *jobs) {
      auto w = week.find(job.id);
      if (w == week.end() && !job.enabled) continue;
      notify::DigestJob j;
      j.name = job.name;
      j.server = job.server_name;
      if (w != week.end()) {
        j.ok = w->second.ok;
        j.failed = w->second.failed;
        j.verify_ok = w->second.verify_ok;
        j.verify_failed = w->second.verify_failed;
      }
      LastBackups last;
      if (auto b = backups.find(job.id); b != backups.end()) {
        j.size = b->second.size_before;
        j.prev_size = b->second.size_before_prev;
        j.last_success = b->second.last_success;
        // The same rule as the alerts: the full schedule counts from the full the newest good
        // backup rests on, so failing fulls behind good differentials still show as overdue.
        last.any = b->second.last_success;
        last.full = b->second.last_success_full;
        last.split = last.any.has_value();
      }
      Freshness f = monitor::Check(job, last, to, &zone, grace);
      if (b && f.tracked && f.overdue) {
        j.overdue = true;
        d.overdue.push_back({job.name, j.last_success, f.due});
      }
      d.jobs.push_back(std::move(j));
    }
    std::stable_sort(d.jobs.begin(), d.jobs.end(),
                     [](const auto& a, const auto& b) { return Lower(a.name) < Lower(b.name); });
  }

  d.drills = WeekDrills(*store, from, to);

  if (auto usage = store->StorageUsage()) {
    std::map<int64_t, std::string> paths;
    if (auto storages = store->ListStorages())
      for (const auto& s : *storages) {
        if (s.type != "local") continue;
        auto it = s.config.find("path");
        if (it != s.config.end()) paths[s.id] = TrimBlank(it->second);
      }
    for (const auto& u : *usage) {
      notify::DigestStorage s;
      s.name = u.name;
      s.type = u.type;
      s.backups = u.backups;
      s.bytes = u.Bytes();
      if (auto p = paths.find(u.storage_id); p != paths.end() && !p->second.empty() && disk) {
        if (auto space = disk(p->second)) {
          s.total = space->total;
          s.free = space->free;
        }
      }
      d.storages.push_back(std::move(s));
    }
  }
  return d;
}

}  // namespace brevane::monitor
