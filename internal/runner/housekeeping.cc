// Housekeeping: the catalogue and the data directory kept from growing without bound. Catalogue
// rows and local files are removed, and on storages the copies recorded as still to be removed and
// what failed copies of the removed runs left behind; successful runs are left to retention.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

namespace brevane::runner {

namespace fs = std::filesystem;

void Runner::Housekeeping() {
  const base::Clock& clk = clock ? *clock : base::SystemClock();
  store::Settings settings = store->GetSettings();
  (void)store->PurgeSessions();
  RetryRemovals();
  if (settings.history_days > 0) {
    const base::Zone zone = Location();
    const base::TimePoint now = clk.Now();
    base::CivilTime c = base::ToCivil(now, zone);
    c.day -= settings.history_days;
    const base::TimePoint cutoff = base::FromCivil(c, zone);

    if (auto ids = store->OldFinishedRuns(cutoff)) {
      std::set<int64_t> down;
      for (int64_t id : *ids) {
        auto run = store->GetRun(id);
        if (!run) continue;
        const bool unsuccessful =
            run->status == store::RunStatus::kFailed || run->status == store::RunStatus::kCanceled;
        // A copy still to be removed keeps its run: RetryRemovals lets it go once the folder is gone.
        if (std::any_of(run->locations.begin(), run->locations.end(), [](const store::RunLocation& l) {
              return l.status == store::LocationStatus::kRemoving;
            }))
          continue;
        // The record is all that tells where a failed copy's folder may still lie: it goes only once
        // that folder is gone, and a storage that is down keeps it for a later pass.
        if (!removeLeftovers(*run, down)) continue;
        if (!unsuccessful) {
          run = store->GetRun(id);
          if (!run || !run->locations.empty()) continue;
        }
        std::error_code ec;
        fs::remove(RunLogPath(id), ec);
        (void)store->DeleteRunRow(id);
      }
    }
    if (auto drills = store->PurgeDrillRuns(cutoff)) {
      for (int64_t id : *drills) {
        std::error_code ec;
        fs::remove(fs::path(data_dir) / "logs" / fmt::format("drill-{}.log", id), ec);
      }
    }
    base::CivilTime a = base::ToCivil(now, zone);
    a.year -= 1;
    store->PurgeAudit(
        std::chrono::duration_cast<std::chrono::seconds>(base::FromCivil(a, zone).time_since_epoch())
            .count());
  }
  CleanupStaleWork();
}

void Runner::RetryRemovals() {
  auto pending = store->PendingRemovals(kRemovalBatch);
  if (!pending) {
    base::Logf("housekeeping: {}", pending.error().Message());
    return;
  }
  std::map<int64_t, std::vector<store::RunLocation>> by_storage;
  for (auto& l : *pending) {
    if (l.storage_id) {
      by_storage[*l.storage_id].push_back(std::move(l));
    } else {
      (void)store->DeleteLocation(l.id);  // no storage to reach any more
    }
  }
  if (by_storage.empty()) return;
  std::vector<std::pair<int64_t, std::vector<store::RunLocation>>> queue(by_storage.begin(),
                                                                         by_storage.end());
  std::atomic<size_t> next{0};
  // One storage a worker, so a storage that does not answer costs only its own worker one bounded
  // attempt; the pass waits for all of them, and a shutdown ends them.
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < queue.size(); i = next.fetch_add(1)) {
      const auto& [storage_id, locs] = queue[i];
      auto st = store->GetStorage(storage_id);
      if (!st) continue;
      auto backend = storage->Get(*st);
      if (!backend) {
        base::Logf("housekeeping: {}: {}; {} copies are kept for the next pass", st->name,
                   backend.error().Message(), locs.size());
        continue;
      }
      for (const auto& l : locs) {
        if (ctx_->Done()) return;
        auto run = store->GetRun(l.run_id);
        if (!run) continue;
        auto c = base::WithTimeout(ctx_, recover_limit);
        if (auto del = removeCopy(c, **backend, *run, l); !del) {
          base::Logf(
              "housekeeping: could not remove {} on {} (backup #{}): {}; its record is kept for the next "
              "pass",
              l.path, st->name, l.run_id, del.error().Message());
          break;
        }
        if (auto rm = store->DeleteLocation(l.id); !rm) {
          base::Logf("housekeeping: removed {} on {} (backup #{}) but could not remove its record: {}",
                     l.path, st->name, l.run_id, rm.error().Message());
          continue;
        }
        base::Logf("housekeeping: removed {} on {} (backup #{})", l.path, st->name, l.run_id);
      }
    }
  };
  const size_t n = std::min<size_t>(queue.size(), kRecoverWorkers);
  std::vector<std::jthread> workers;
  auto guarded = [&] {
    try {
      work();
    } catch (const std::exception& e) {
      base::Logf("housekeeping: removal worker: {}", e.what());
    }
  };
  for (size_t w = 1; w < n; ++w) workers.emplace_back(guarded);
  guarded();
}

bool Runner::removeLeftovers(const store::Run& run, std::set<int64_t>& down) {
  const bool unsuccessful =
      run.status == store::RunStatus::kFailed || run.status == store::RunStatus::kCanceled;
  bool gone = true;
  for (const auto& l : run.locations) {
    if (l.status != store::LocationStatus::kFailed) continue;
    // A failed copy of an unsuccessful run is the run's own upload (only good runs are copied). Of
    // any other run only the copies made while the run ran are its own: a copy to a further storage
    // made later may have been refused a folder that held someone else's files.
    const bool own = unsuccessful || (run.finished_at && l.created_at < *run.finished_at);
    if (!own) continue;
    if (!l.storage_id || l.path.empty() || l.path != run.RelDir()) continue;
    // A folder that another copy of the run on the same storage still uses is that copy's.
    const bool shared =
        std::any_of(run.locations.begin(), run.locations.end(), [&](const store::RunLocation& o) {
          return o.id != l.id && o.storage_id == l.storage_id && o.path == l.path &&
                 o.status != store::LocationStatus::kFailed;
        });
    if (!shared) {
      if (down.contains(*l.storage_id)) {
        gone = false;
        continue;
      }
      auto st = store->GetStorage(*l.storage_id);
      if (!st) continue;  // the storage itself is gone from the catalogue
      auto backend = storage->Get(*st);
      base::Status del = backend ? base::Ok() : base::Status(base::Fail(backend.error()));
      if (del) {
        auto c = base::WithTimeout(ctx_, recover_limit);
        del = (*backend)->DeleteDir(c, l.path);
      }
      if (!del) {
        base::Logf(
            "housekeeping: could not remove {} on {} (backup #{}): {}; its record is kept for the next pass",
            l.path, st->name, run.id, del.error().Message());
        down.insert(*l.storage_id);
        gone = false;
        continue;
      }
    }
    // A run that is not removed whole keeps no record of a folder that is gone.
    if (!unsuccessful) (void)store->DeleteLocation(l.id);
  }
  return gone;
}

}  // namespace brevane::runner
