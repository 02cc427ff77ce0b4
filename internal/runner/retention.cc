// Retention of backup runs (per storage, by whole chains) and the deletion of runs on request.

#include <algorithm>
#include <cctz/civil_time.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

using store::LocationStatus;
using store::RunStatus;
using store::RunType;

int64_t ChainKey(const store::Run& r) {
  if ((r.type == RunType::kIncremental || r.type == RunType::kDifferential) && r.base_id) return *r.base_id;
  return r.id;
}

cctz::civil_day DayOf(TimePoint t, const base::Zone& zone) {
  auto c = base::ToCivil(t, zone);
  return cctz::civil_day(c.year, c.month, c.day);
}

// "%d-W%02d": the ISO 8601 week-numbering year and week of a day.
std::string IsoWeek(const cctz::civil_day& d) {
  int monday_based = 0;  // Monday 0 … Sunday 6
  switch (cctz::get_weekday(d)) {
    case cctz::weekday::monday: monday_based = 0; break;
    case cctz::weekday::tuesday: monday_based = 1; break;
    case cctz::weekday::wednesday: monday_based = 2; break;
    case cctz::weekday::thursday: monday_based = 3; break;
    case cctz::weekday::friday: monday_based = 4; break;
    case cctz::weekday::saturday: monday_based = 5; break;
    case cctz::weekday::sunday: monday_based = 6; break;
  }
  // The week belongs to the year of its Thursday.
  cctz::civil_day thursday = d + (3 - monday_based);
  int week = (cctz::get_yearday(thursday) - 1) / 7 + 1;
  return fmt::format("{}-W{:02}", thursday.year(), week);
}

// Keeps the newest chain of each of the `count` most recent periods that have a chain.
template <class PeriodOf>
void KeepPerPeriod(const std::vector<Chain>& chains, int count, std::set<int64_t>& keep, PeriodOf period_of) {
  if (count <= 0) return;
  std::set<std::string> seen;
  for (const auto& c : chains) {
    std::string p = period_of(c.start);
    if (seen.contains(p)) continue;
    if (static_cast<int>(seen.size()) >= count) break;
    seen.insert(p);
    keep.insert(c.key);
  }
}

const store::RunLocation* OkLocationOn(const store::Run& run, int64_t storage_id) {
  for (const auto& l : run.locations) {
    if (l.status == LocationStatus::kOk && l.storage_id && *l.storage_id == storage_id) return &l;
  }
  return nullptr;
}

int OkCopies(const store::Run& run) {
  int n = 0;
  for (const auto& l : run.locations) n += l.status == LocationStatus::kOk ? 1 : 0;
  return n;
}

}  // namespace

std::vector<Chain> buildChains(const std::vector<store::Run>& runs) {
  std::vector<Chain> chains;
  std::map<int64_t, size_t> index;
  for (const auto& r : runs) {
    int64_t key = ChainKey(r);
    auto [it, fresh] = index.try_emplace(key, chains.size());
    if (fresh) {
      chains.emplace_back();
      chains.back().key = key;
    }
    Chain& c = chains[it->second];
    c.members.push_back(r);
    if (r.id == key) c.full = r;
  }
  // Equal start times are ordered by the catalogue's own order, the run id: the later record is
  // the newer backup.
  for (auto& c : chains) {
    std::stable_sort(c.members.begin(), c.members.end(), [](const store::Run& a, const store::Run& b) {
      return a.started_at != b.started_at ? a.started_at < b.started_at : a.id < b.id;
    });
    c.start = c.full ? c.full->started_at : c.members.front().started_at;
    c.newest = c.members.back().started_at;
  }
  std::stable_sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) {
    return a.start != b.start ? a.start > b.start : a.key > b.key;
  });
  return chains;
}

std::set<int64_t> keepSet(const std::vector<Chain>& chains, const store::Retention& retention,
                          const base::Zone& zone, TimePoint now) {
  std::set<int64_t> keep;
  if (chains.empty()) return keep;
  if (retention.IsZero()) {
    for (const auto& c : chains) keep.insert(c.key);
    return keep;
  }
  keep.insert(chains.front().key);
  // keep_days counts calendar days in the settings' zone, like the other buckets.
  TimePoint cutoff{};
  if (retention.keep_days > 0) {
    base::CivilTime c = base::ToCivil(now, zone);
    c.day -= retention.keep_days;
    cutoff = base::FromCivil(c, zone);
  }
  for (size_t i = 0; i < chains.size(); ++i) {
    if (retention.keep_last > 0 && i < static_cast<size_t>(retention.keep_last)) keep.insert(chains[i].key);
    if (retention.keep_days > 0 && chains[i].newest > cutoff) keep.insert(chains[i].key);
  }
  KeepPerPeriod(chains, retention.keep_daily, keep, [&](TimePoint t) {
    auto d = DayOf(t, zone);
    return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day());
  });
  KeepPerPeriod(chains, retention.keep_weekly, keep, [&](TimePoint t) { return IsoWeek(DayOf(t, zone)); });
  KeepPerPeriod(chains, retention.keep_monthly, keep, [&](TimePoint t) {
    auto d = DayOf(t, zone);
    return fmt::format("{:04}-{:02}", d.year(), d.month());
  });
  // A kept chain holding a run whose verification failed does not count as a good backup: the
  // newest chain every member of which was verified good stays besides it, whatever the rule says.
  auto verified = [](const Chain& c) {
    for (const auto& m : c.members) {
      if (m.verify_status != store::VerifyOutcome::kOk) return false;
    }
    return !c.members.empty();
  };
  auto damaged = [](const Chain& c) {
    for (const auto& m : c.members) {
      if (m.verify_status == store::VerifyOutcome::kFailed) return true;
    }
    return false;
  };
  bool bad_kept = false;
  for (const auto& c : chains) {
    if (verified(c)) {
      if (bad_kept) keep.insert(c.key);
      break;
    }
    bad_kept = bad_kept || (keep.contains(c.key) && damaged(c));
  }
  return keep;
}

void Runner::applyRetention(const base::ContextPtr& ctx, const store::Job& job, tasklog::Logger& log,
                            int64_t for_run) {
  auto candidates = store->RetentionRuns(job.id);
  if (!candidates) {
    log.Printf("retention: {}", candidates.error().Message());
    return;
  }
  base::Zone zone = location();
  TimePoint now = std::chrono::system_clock::now();
  // A start time later than the clock now was written by a clock that was wrong (this server's
  // before it was set right, or another's): taken as it is, one such run would outrank every later
  // backup for as long as it lies ahead, and a small rule would delete each new backup. It ranks
  // as if it had started now; among such runs the catalogue's order decides.
  for (auto& r : *candidates) {
    if (r.started_at <= now) continue;
    log.Printf(
        "Retention: backup #{} started at {}, {} ahead of the server's clock ({}): it is ranked as if it "
        "had started now",
        r.id, base::FormatRFC3339(r.started_at, zone), humanDuration(r.started_at - now),
        base::FormatRFC3339(now, zone));
    noteClockAhead(r.id, r.started_at, now);
    r.started_at = now;
  }
  int64_t for_key = 0;
  for (const auto& r : *candidates) {
    if (r.id == for_run) for_key = ChainKey(r);
  }

  for (const auto& target : job.targets) {
    const store::Retention& rule = target.retention ? *target.retention : job.retention;
    if (rule.IsZero()) continue;
    std::vector<store::Run> here;
    for (const auto& r : *candidates) {
      if (OkLocationOn(r, target.storage_id)) here.push_back(r);
    }
    std::vector<Chain> chains = buildChains(here);
    std::vector<Chain> fulls, orphans;
    for (const auto& c : chains) (c.full ? fulls : orphans).push_back(c);
    std::set<int64_t> keep = keepSet(fulls, rule, zone, now);
    std::optional<TimePoint> oldest_kept;
    for (const auto& c : fulls) {
      if (keep.contains(c.key) && (!oldest_kept || c.start < *oldest_kept)) oldest_kept = c.start;
    }
    // An orphan chain stays while it is not older than the oldest full chain kept.
    for (const auto& c : orphans) {
      if (!oldest_kept || c.start >= *oldest_kept) keep.insert(c.key);
    }
    // The backup this pass runs for is never what it deletes, whatever the others' times say.
    if (for_key != 0 && !keep.contains(for_key) &&
        std::any_of(chains.begin(), chains.end(), [&](const Chain& c) { return c.key == for_key; })) {
      log.Printf(
          "Retention on {}: keeping backup #{}, the one just made, although the rule would delete it "
          "(a newer start time ranks before it)",
          target.storage_name.empty() ? fmt::format("storage #{}", target.storage_id) : target.storage_name,
          for_run);
      keep.insert(for_key);
    }

    std::vector<const Chain*> doomed;
    for (const auto& c : chains) {
      if (keep.contains(c.key)) continue;
      bool pinned = std::any_of(c.members.begin(), c.members.end(),
                                [&](const store::Run& m) { return runInUse(m.id); });
      if (pinned) {
        log.Printf("Retention: skipping chain #{} because it is being restored/verified", c.key);
        continue;
      }
      doomed.push_back(&c);
    }
    if (doomed.empty()) continue;

    auto st = store->GetStorage(target.storage_id);
    if (!st) continue;
    auto backend = storage->Get(*st);
    if (!backend) {
      log.Printf("retention {}: {}", st->name, backend.error().Message());
      continue;
    }
    log.Printf("Retention on {}: keeping {}, deleting {} (chains)", st->name, chains.size() - doomed.size(),
               doomed.size());
    for (const Chain* c : doomed) {
      for (auto m = c->members.rbegin(); m != c->members.rend(); ++m) {
        const store::RunLocation* loc = OkLocationOn(*m, target.storage_id);
        if (!loc) continue;
        if (auto del = (*backend)->DeleteDir(ctx, loc->path); !del) {
          // The folder may be half gone: the copy no longer counts, and housekeeping removes the rest.
          log.Printf("  could not delete {}: {} \xe2\x80\x94 housekeeping tries again", loc->path,
                     del.error().Message());
          markRemoving(*loc, "could not be deleted: " + del.error().Message());
          markDeletedIfEmpty(m->id);
          continue;
        }
        if (auto rm = store->DeleteLocation(loc->id); !rm) {
          // The folder is gone but its record stays "ok": say so, so that the copy is not trusted.
          log.Printf("  deleted {} (backup #{}) but could not remove its record: {}", loc->path, m->id,
                     rm.error().Message());
          continue;
        }
        log.Printf("  deleted {} (backup #{})", loc->path, m->id);
        markDeletedIfEmpty(m->id);
      }
    }
  }
}

void Runner::noteClockAhead(int64_t run_id, TimePoint started, TimePoint now) {
  auto run = store->GetRun(run_id);
  if (!run || run->meta.contains(kClockAheadMeta)) return;
  run->meta[kClockAheadMeta] = fmt::format(
      "started {} ahead of the server's clock (seen {}); retention ranks it as if it had started then",
      humanDuration(started - now), base::FormatRFC3339(now, location()));
  if (auto st = store->UpdateRun(*run); !st) {
    base::Logf("retention: could not note on backup #{} that its start time is ahead of the clock: {}",
               run_id, st.error().Message());
  }
}

void Runner::markRemoving(store::RunLocation loc, const std::string& why) {
  loc.status = LocationStatus::kRemoving;
  if (loc.error.empty()) loc.error = why;
  if (auto st = store->UpdateLocation(loc); !st) {
    base::Logf("backup #{}: could not record that {} on {} is still to be removed: {}", loc.run_id, loc.path,
               loc.storage_name, st.error().Message());
  }
}

base::Status Runner::removeCopy(const base::ContextPtr& ctx, storage::Backend& backend, const store::Run& run,
                                const store::RunLocation& loc) {
  const bool unsuccessful = run.status == RunStatus::kFailed || run.status == RunStatus::kCanceled;
  const bool own =
      unsuccessful || run.files.empty() || (run.finished_at && loc.created_at < *run.finished_at);
  if (own) return backend.DeleteDir(ctx, loc.path);
  // A copy to a further storage began in a folder that held nothing of anyone else's; whatever was
  // put there after it is not this run's to remove.
  std::optional<base::Error> first;
  std::vector<std::string> names = {"manifest.json"};
  for (const auto& f : run.files) names.push_back(f.name);
  for (const auto& name : names) {
    if (auto d = backend.DeleteFile(ctx, loc.path + "/" + name); !d && !first) first = d.error();
  }
  if (first) return base::Fail(*first);
  auto left = BRV_TRY(backend.List(ctx, loc.path));
  if (left.empty()) return backend.DeleteDir(ctx, loc.path);
  return base::Ok();
}

void Runner::markDeletedIfEmpty(int64_t run_id) {
  auto run = store->GetRun(run_id);
  if (!run) return;
  if (OkCopies(*run) > 0) return;
  run->status = RunStatus::kDeleted;
  if (auto st = store->UpdateRun(*run); !st) {
    base::Logf("retention: could not mark backup #{} deleted: {}", run_id, st.error().Message());
  }
}

base::Status Runner::DeleteRun(const base::ContextPtr& ctx, int64_t run_id, int64_t location_id, bool cascade) {
  auto run = BRV_TRY(store->GetRun(run_id));
  if (run.status == RunStatus::kRunning || run.status == RunStatus::kQueued) {
    return base::Fail(base::ErrorKind::kConflict, "the backup is running \xe2\x80\x94 cancel it first");
  }
  if (runInUse(run_id)) {
    return base::Fail(base::ErrorKind::kConflict,
                      "the backup is being restored/verified/copied \xe2\x80\x94 try again later");
  }
  std::vector<store::RunLocation> addressed;
  for (const auto& l : run.locations) {
    if (location_id <= 0 || l.id == location_id) addressed.push_back(l);
  }
  if (location_id > 0 && addressed.empty()) {
    return base::Fail(base::ErrorKind::kNotFound, "backup #{} has no copy #{}", run_id, location_id);
  }
  // Dependants need this run as long as one "ok" copy of it is left: deleting every copy, or the
  // last "ok" one, is checked alike.
  bool takes_last_ok = location_id <= 0 || (addressed.front().status == LocationStatus::kOk && OkCopies(run) == 1);
  if (takes_last_ok) {
    auto deps = BRV_TRY(store->Dependents(run_id));
    if (!deps.empty()) {
      if (!cascade) {
        return base::Fail(base::ErrorKind::kConflict,
                          "{} incremental backup(s) depend on this one \xe2\x80\x94 choose to delete the whole chain",
                          deps.size());
      }
      for (auto d = deps.rbegin(); d != deps.rend(); ++d) BRV_TRY(DeleteRun(ctx, d->id, 0, true));
    }
  }

  std::vector<std::string> failures;
  std::optional<base::Error> first;
  auto fail = [&](const std::string& name, const base::Error& e) {
    failures.push_back(fmt::format("{}: {}", name, e.Message()));
    if (!first) first = e;
  };
  for (const auto& l : addressed) {
    // A copy still to be removed is tried again: its record is all that tells where it lies.
    const bool on_storage = l.status == LocationStatus::kOk || l.status == LocationStatus::kRemoving;
    if (on_storage && l.storage_id) {
      if (auto st = store->GetStorage(*l.storage_id)) {
        auto backend = storage->Get(*st);
        base::Status del =
            backend ? removeCopy(ctx, **backend, run, l) : base::Status(base::Fail(backend.error()));
        if (!del) {
          // Asked for and possibly half done: the copy no longer counts, and housekeeping removes
          // the rest; the record stays until the folder is gone.
          failures.push_back(
              fmt::format("{}: {} \xe2\x80\x94 the copy is marked for removal and housekeeping tries again",
                          l.storage_name, del.error().Message()));
          if (!first) first = del.error();
          markRemoving(l, "could not be deleted: " + del.error().Message());
          continue;
        }
      }
    }
    if (auto rm = store->DeleteLocation(l.id); !rm) fail(l.storage_name, rm.error());
  }
  if (!failures.empty()) {
    if (store::IsGood(run.status)) markDeletedIfEmpty(run_id);
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f;
    return base::Fail(base::Error::WithText(*first, text));
  }

  auto again = store->GetRun(run_id);
  if (!again) return base::Ok();
  if (!again->locations.empty()) {
    markDeletedIfEmpty(run_id);
    return base::Ok();
  }
  if (again->status == RunStatus::kFailed || again->status == RunStatus::kCanceled) {
    return store->DeleteRunRow(run_id);
  }
  again->status = RunStatus::kDeleted;
  return store->UpdateRun(*again);
}

}  // namespace brevane::runner
