// The monitor loop, its incidents and their events.

#include "internal/monitor/checker.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/json_number.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/together.h"
#include "internal/monitor/internal.h"
#include "internal/store/store.h"

namespace brevane::monitor {

namespace {

// Watches for jobs without a recent backup and for log archiving that lags, and sends one event
// when an incident opens and another when it ends. Run calls Check once a period; Check loads the
// incident table on first use, compares it with the present state, saves it if it changed and then
// starts the weekly digest when one is due. The table is keyed by kind and job, as in "stale:7",
// so a lasting problem is announced once. mu_ guards the table and the missed runs, while the
// digest threads have a lock of their own.
std::string Key(const std::string& kind, int64_t job_id) { return kind + ":" + std::to_string(job_id); }

Nanos Since(TimePoint now, TimePoint then) { return std::chrono::duration_cast<Nanos>(now - then); }

std::string LogName(const ArchiverStatus& s) { return s.log.empty() ? "binlog" : s.log; }
std::string LogTitle(const ArchiverStatus& s) {
  std::string t = LogName(s);
  // LogName falls back to "binlog", so t has a first character to read; "binlog" becomes "Binlog".
  if (t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t;
}

// Writes the fraction of a second in full, so that Load gets back the same instant that Save was
// given.
std::string RFC3339Nano(TimePoint t, const base::Zone& z) {
  std::string s = base::FormatTime(t, "%Y-%m-%dT%H:%M:%E*S%Ez", z);
  if (s.ends_with("+00:00")) s = s.substr(0, s.size() - 6) + "Z";
  return s;
}

}  // namespace

// Reduces the rows to one newest good run per job, then finds the start of the full backup that
// run rests on. A failed query is returned as an error, so that callers can tell it from a job
// without backups.
base::Result<std::map<int64_t, GoodRuns>> NewestGood(store::Store& st) {
  std::map<int64_t, GoodRuns> out;
  auto rows = st.NewestGoodRuns();
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, store::NewestRun> fulls;
  for (auto& r : *rows) {
    GoodRuns& g = out[r.job_id];
    if (r.type == store::RunType::kFull) fulls[r.job_id] = r;
    // Of two runs that started at the same moment the higher run id wins, so the choice does not
    // depend on row order.
    if (!g.any || r.started_at > g.any->started_at ||
        (r.started_at == g.any->started_at && r.run_id > g.any->run_id))
      g.any = r;
  }
  // Each entry has its run set by the loop above. Say the newest run is 12 with base 9: if 9 is
  // also the job's newest full, its start is already at hand; if that is 11, run 9 is fetched by
  // itself. If the fetch fails, full_start is left unset by this loop.
  for (auto& [job_id, g] : out) {
    if (!g.any->base_id) {
      g.full_start = g.any->started_at;
    } else if (auto f = fulls.find(job_id); f != fulls.end() && f->second.run_id == *g.any->base_id) {
      g.full_start = f->second.started_at;
    } else if (auto base = st.GetRun(*g.any->base_id)) {
      g.full_start = base->started_at;
    }
  }
  return out;
}

std::string FmtWhen(std::optional<TimePoint> t, const base::Zone& zone) {
  if (!t) return "never";
  return base::FormatTime(*t, "%-d %b %Y, %H:%M", zone);
}

TimePoint Checker::Now() const { return now ? now() : std::chrono::system_clock::now(); }

void Checker::Log(const std::string& line) const {
  if (logf)
    logf(line);
  else
    base::Log(line);
}

std::string Checker::Link(const std::string& path) const {
  if (!base_url) return "";
  std::string b = base_url();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b.empty() ? "" : b + path;
}

// Called with mu_ held. The table is created before the row is read, so a missing or damaged row
// leaves it empty and is not read again. Entries gather in a local map and move over at the end,
// so a row that breaks off halfway contributes none of them.
void Checker::Load() {
  if (table_) return;
  table_.emplace();
  auto kv = store->GetKV("monitor_incidents");
  if (!kv.found) return;
  auto j = base::ParseJSONOrDiscarded<nlohmann::json>(kv.value);
  if (!j.is_array()) return;
  std::map<std::string, Incident> loaded;
  try {
    for (const auto& o : j) {
      Incident in;
      in.kind = o.at("kind").get<std::string>();
      in.job_id = base::IntegerAt<int64_t>(o.at("job_id"));
      in.job = o.at("job").get<std::string>();
      std::string since = o.at("since").get<std::string>();
      auto t = base::ParseTime("%Y-%m-%dT%H:%M:%E*S%Ez", since, base::Zone::UTC());
      if (!t) return;
      in.since = *t;
      in.notified = o.at("notified").get<bool>();
      loaded[Key(in.kind, in.job_id)] = in;
    }
  } catch (const nlohmann::json::exception&) {
    return;  // a damaged row counts as no incidents; the next save overwrites it
  }
  *table_ = std::move(loaded);
}

// Needs mu_ held and the table loaded. A failed write is just logged: the table in memory stays
// right, and the next pass that changes it writes it whole.
void Checker::Save() {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [key, in] : *table_)
    arr.push_back({{"kind", in.kind},
                   {"job_id", in.job_id},
                   {"job", in.job},
                   {"since", RFC3339Nano(in.since, in.zone)},
                   {"notified", in.notified}});
  if (auto st = store->SetKV("monitor_incidents", arr.dump()); !st) Log("monitor: " + st.error().Message());
}

std::vector<Incident> Checker::Incidents() {
  std::lock_guard lock(mu_);
  Load();
  std::vector<Incident> out;
  for (const auto& [k, in] : *table_) out.push_back(in);
  return out;
}

Checker::~Checker() { JoinDeliveries(); }

// The list is swapped out under the lock and joined after its release, so a slow delivery does not
// block DigestThreads. The destructor needs this too, since destroying a joinable std::thread ends
// the process.
void Checker::JoinDeliveries() {
  std::vector<Delivery> running;
  {
    std::lock_guard lock(deliveries_mu_);
    running.swap(deliveries_);
  }
  for (auto& d : running) d.thread.join();
}

// The caller holds deliveries_mu_. Setting done is the last thing a delivery does, so these joins
// hardly wait; threads still at work stay in the list.
void Checker::ReapDeliveries() {
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = deliveries_.erase(it);
  }
}

size_t Checker::DigestThreads() {
  std::lock_guard lock(deliveries_mu_);
  return deliveries_.size();
}

// The wait comes first, so the first check runs one period after the start. A period of zero or
// less falls back to one minute.
void Checker::Run(const base::ContextPtr& ctx) {
  auto period = every.count() > 0 ? every : std::chrono::milliseconds(60000);
  while (!ctx->WaitFor(period)) Check(ctx);
  JoinDeliveries();
}

// Keeps the earliest time per job: after 02:00 and 03:00 the note says 02:00. Check drops it once
// a good run started at or after that time.
void Checker::NoteMissed(int64_t job_id, TimePoint at) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = missed_.try_emplace(job_id, at);
  if (!fresh && at < it->second) it->second = at;
}

// Holds mu_ for the whole pass, including the calls to send, so a slow send keeps Incidents and
// NoteMissed waiting.
void Checker::Check(const base::ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  Load();
  TimePoint t = Now();
  store::Settings settings = store->GetSettings();
  base::Zone zone = runner ? runner->Location() : base::Zone::Local();
  // The jobs and, when freshness is watched, every job's newest good runs in one query, read side
  // by side on the catalogue's readers.
  base::Result<std::vector<store::Job>> jobs = std::vector<store::Job>{};
  base::Result<std::map<int64_t, GoodRuns>> read = std::map<int64_t, GoodRuns>{};
  if (settings.freshness_alerts) {
    // Each task writes a variable of its own, and both are read after the two have finished, so no
    // lock is needed.
    base::RunTogether({[&] { jobs = store->ListJobs(); }, [&] { read = NewestGood(*store); }});
  } else {
    jobs = store->ListJobs();
  }
  if (!jobs) {
    Log("monitor: " + jobs.error().Message());
    return;
  }
  // Keys of what is still being watched in this pass. The sweep near the end removes incidents
  // whose key is not here.
  std::set<std::string> active;
  bool changed = false;
  if (settings.freshness_alerts) {
    Nanos grace = std::chrono::minutes(settings.stale_grace_minutes);
    // A failed read of the newest good runs is no evidence that backups are missing: the pass is
    // skipped and every incident stays as it is.
    if (!read) {
      Log("monitor: reading the newest backups: " + read.error().Message() + " — skipping this check");
      // Returning here also passes over the archiving checks, the sweep and the digest. Going on
      // with an empty active set would let the sweep delete the open incidents.
      return;
    }
    std::map<int64_t, GoodRuns> newest = std::move(*read);
    for (const auto& job : *jobs) {
      // A job without a good run gets an empty entry here, which leaves good unset.
      const GoodRuns& runs = newest[job.id];
      const std::optional<store::NewestRun>& good = runs.any;
      LastBackups last;
      if (good) {
        last.any = good->started_at;
        // The full schedule counts from the full the newest good run rests on.
        last.split = true;
        last.full = runs.full_start;
      }
      Freshness f = monitor::Check(job, last, t, &zone, grace);
      // A missed run makes a job overdue even when its schedule and grace would still let it pass.
      // With a miss noted at 02:00, a good run from 01:00 leaves it overdue since 02:00, while one
      // from 02:05 clears the note, as does disabling the job. If the job is overdue anyway, the
      // due time from the freshness check stands.
      if (auto m = missed_.find(job.id); m != missed_.end()) {
        if (!job.enabled || (last.any && *last.any >= m->second)) {
          missed_.erase(m);
        } else if (!f.overdue) {
          f.tracked = f.overdue = true;
          f.due = m->second;
        }
      }
      // An untracked job does not enter active, so an incident it still has is swept away without
      // a recovery event.
      if (!f.tracked) continue;
      std::string key = Key("stale", job.id);
      active.insert(key);
      auto it = table_->find(key);
      if (f.overdue) {
        if (it != table_->end()) continue;
        Incident in{"stale", job.id, job.name, f.due, false, zone};
        // The incident is recorded and logged even when no event may be sent; notified remembers
        // whether one was, and the recovery event depends on it.
        if (job.notify_failure && send) {
          notify::Event e;
          e.kind = "stale";
          e.job_id = job.id;
          e.status = "failed";
          e.title = "No recent backup: " + job.name;
          e.time = t;
          e.zone = zone;
          e.url = Link(fmt::format("/#/runs?job_id={}", job.id));
          e.Add("Server", job.server_name);
          if (last.any)
            e.Add("Last successful backup",
                  FmtWhen(last.any, zone) + " (" + Duration(Since(t, *last.any)) + " ago)");
          else
            e.Add("Last successful backup", "none yet (job created " + FmtWhen(job.created_at, zone) + ")");
          e.Add("Expected", f.Expected());
          e.Add("Due by", FmtWhen(f.due, zone));
          // The last run is mentioned when it is not the newest good one, for example a failed run
          // 6 after a good run 5.
          if (auto lr = store->LastRun(job.id); lr && (!good || lr->id != good->run_id)) {
            e.Add("Last run", std::string(store::ToString(lr->status)) + ", " +
                                  Duration(Since(t, lr->started_at)) + " ago");
            if (lr->status == store::RunStatus::kFailed || lr->status == store::RunStatus::kPartial)
              e.error = lr->error;
          }
          if (runner && runner->IsJobRunning(job.id)) e.Add("Now", "a backup is running");
          send(std::move(e));
          in.notified = true;
        }
        (*table_)[key] = in;
        Log(fmt::format("monitor: job {} is overdue (newest successful backup: {}, due by {})", job.name,
                        FmtWhen(last.any, zone), FmtWhen(f.due, zone)));
        changed = true;
      } else if (it != table_->end()) {
        if (it->second.notified && job.notify_failure && send) {
          notify::Event e;
          e.kind = "stale";
          e.job_id = job.id;
          e.status = "recovered";
          e.title = "Backups are fresh again: " + job.name;
          e.time = t;
          e.zone = zone;
          e.url = Link(fmt::format("/#/runs?job_id={}", job.id));
          e.Add("Server", job.server_name);
          if (good) {
            e.Add("Newest backup", FmtWhen(good->started_at, zone));
            e.url = Link(fmt::format("/#/runs/{}", good->run_id));
          }
          e.Add("Overdue for", Duration(Since(t, it->second.since)));
          send(std::move(e));
        }
        // Erased after the event is built, because the event reads the start time through this
        // iterator.
        table_->erase(it);
        Log(fmt::format("monitor: job {} has a fresh backup again", job.name));
        changed = true;
      }
    }
  }
  if (settings.binlog_lag_minutes > 0 && runner) {
    // The setting is in minutes and the lag in seconds: 15 gives 900, and a lag of exactly 900
    // does not yet count as behind.
    double threshold = settings.binlog_lag_minutes * 60.0;
    std::map<int64_t, const store::Job*> by_id;
    for (const auto& j : *jobs) by_id[j.id] = &j;
    for (const auto& s : runner->ArchiverStatuses()) {
      std::string key = Key("binlog_lag", s.job_id);
      // Entered before the lag is judged, so an open incident lasts until archiving catches up.
      // Once the archiver is no longer reported, the sweep drops it without an event.
      active.insert(key);
      auto it = table_->find(key);
      auto job = by_id.find(s.job_id);
      // An archiver whose job is not in the list sends nothing, but its incident is still recorded
      // and logged.
      bool may_send = job != by_id.end() && job->second->notify_failure && send;
      Nanos lag = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(s.lag_seconds));
      if (s.lag_seconds > threshold) {
        if (it != table_->end()) continue;
        // The start is set back by the lag: 20 minutes behind at 10:00 gives 09:40, and the
        // recovery event counts its duration from there.
        Incident in{"binlog_lag", s.job_id, s.job, t - std::chrono::duration_cast<TimePoint::duration>(lag),
                    false,        zone};
        if (may_send) {
          notify::Event e;
          e.kind = "binlog_lag";
          e.job_id = s.job_id;
          e.status = "failed";
          e.title = LogTitle(s) + " archiving is behind: " + s.job;
          e.time = t;
          e.zone = zone;
          e.url = Link("/#/binlogs");
          e.error = s.error.empty() ? s.upload_error : s.error;
          e.Add("Server", s.server);
          e.Add("Behind by", Duration(lag));
          e.Add("Alert after", Duration(std::chrono::minutes(settings.binlog_lag_minutes)));
          e.Add("State", s.state);
          if (s.pending > 0) e.Add("Waiting for upload", fmt::format("{} files", s.pending));
          if (s.archived_until) e.Add("Recoverable up to", FmtWhen(s.archived_until, zone));
          send(std::move(e));
          in.notified = true;
        }
        (*table_)[key] = in;
        Log(fmt::format("monitor: {} archiving of job {} is {} behind", LogName(s), s.job, Duration(lag)));
        changed = true;
      } else if (it != table_->end()) {
        if (it->second.notified && may_send) {
          notify::Event e;
          e.kind = "binlog_lag";
          e.job_id = s.job_id;
          e.status = "recovered";
          e.title = LogTitle(s) + " archiving caught up: " + s.job;
          e.time = t;
          e.zone = zone;
          e.url = Link("/#/binlogs");
          e.Add("Server", s.server);
          e.Add("Was behind for", Duration(Since(t, it->second.since)));
          send(std::move(e));
        }
        table_->erase(it);
        Log(fmt::format("monitor: {} archiving of job {} caught up", LogName(s), s.job));
        changed = true;
      }
    }
  }
  // Removes incidents of deleted jobs, and those of a kind whose alerts were switched off, without
  // sending a recovery. Continuing from the iterator that erase returns keeps the walk valid.
  for (auto it = table_->begin(); it != table_->end();) {
    if (active.count(it->first) == 0) {
      it = table_->erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) Save();
  DigestIfDue(ctx, t, zone, settings.digest_weekday, settings.digest_hour);
}

// Finds the latest slot at or before now. With a slot on weekday 1 at 08:00, weekday 3 at 10:00
// goes back two days, while weekday 1 at 07:00 first gives 08:00 that day, still ahead, and so
// moves back a week. The added 7 keeps the remainder positive: 1 - 3 gives 5. The day can fall to
// zero or below, which FromCivil has to carry into the month before.
TimePoint Checker::DigestSlot(TimePoint now, int weekday, int hour, const base::Zone& zone) {
  base::CivilTime c = base::ToCivil(now, zone);
  int back = ((c.weekday - weekday) % 7 + 7) % 7;
  base::CivilTime s{c.year, c.month, c.day - back, hour, 0, 0, 0};
  TimePoint slot = base::FromCivil(s, zone);
  if (slot > now) {
    s.day -= 7;
    slot = base::FromCivil(s, zone);
  }
  return slot;
}

void Checker::DigestIfDue(const base::ContextPtr& ctx, TimePoint t, const base::Zone& zone, int weekday,
                          int hour) {
  TimePoint slot = DigestSlot(t, weekday, hour, zone);
  int64_t slot_unix = std::chrono::floor<std::chrono::seconds>(slot.time_since_epoch()).count();
  auto kv = store->GetKV("digest_last_sent");
  int64_t last = 0;
  try {
    if (kv.found) last = std::stoll(kv.value);
  } catch (const std::exception&) {
    // An unreadable value counts as a slot long past, so the digest is due and the value is
    // overwritten.
    last = 0;
  }
  if (kv.found && last >= slot_unix) return;
  // The slot is recorded before the delivery starts. A digest that fails is therefore not tried
  // again until the next slot, and if the write fails nothing is sent, since each later pass would
  // send it again.
  if (!store->SetKV("digest_last_sent", std::to_string(slot_unix))) return;
  // The first check after installation only records the slot.
  if (!kv.found || !digest) return;
  base::CivilTime c = base::ToCivil(t, zone);
  // Going back seven calendar days keeps the local time of day across a clock change, where 168
  // hours would shift it by one.
  c.day -= 7;
  TimePoint from = base::FromCivil(c, zone);
  // Delivered on a task of its own so the check does not wait; joined when the loop ends.
  std::lock_guard dl(deliveries_mu_);
  ReapDeliveries();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread works on copies and not on the Checker, so it needs neither lock. An exception that
  // left the thread function would end the process, so it is logged here, and done is set after
  // the catch for ReapDeliveries to see a failed delivery as finished too.
  deliveries_.push_back({std::thread([fn = digest, ctx, from, t, done] {
                           try {
                             fn(ctx, from, t);
                           } catch (const std::exception& e) {
                             base::Logf("monitor: digest: {}", e.what());
                           }
                           done->store(true);
                         }),
                         done});
}

}  // namespace brevane::monitor
