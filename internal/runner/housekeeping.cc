// Housekeeping: the catalogue and the data directory kept from growing without bound. Only
// catalogue rows and local files are removed; storages are never touched and successful runs are
// left to retention.

#include <fmt/format.h>

#include <filesystem>

#include "internal/runner/runner.h"
#include "internal/store/store.h"

namespace brevane::runner {

namespace fs = std::filesystem;

void Runner::Housekeeping() {
  const base::Clock& clk = clock ? *clock : base::SystemClock();
  store::Settings settings = store->GetSettings();
  (void)store->PurgeSessions();
  if (settings.history_days > 0) {
    const base::Zone zone = Location();
    const base::TimePoint now = clk.Now();
    base::CivilTime c = base::ToCivil(now, zone);
    c.day -= settings.history_days;
    const base::TimePoint cutoff = base::FromCivil(c, zone);

    if (auto ids = store->OldFinishedRuns(cutoff)) {
      for (int64_t id : *ids) {
        auto run = store->GetRun(id);
        if (!run) continue;
        const bool unsuccessful =
            run->status == store::RunStatus::kFailed || run->status == store::RunStatus::kCanceled;
        if (!run->locations.empty() && !unsuccessful) continue;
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

}  // namespace brevane::runner
