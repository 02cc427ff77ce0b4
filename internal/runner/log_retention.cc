// Retention of archived log files: a recovery always starts from a backup run, so a log file
// recorded before the oldest run still on a storage can serve no recovery from that storage.

#include <fmt/format.h>

#include <algorithm>

#include "internal/engine/logarchive.h"
#include "internal/runner/archiver.h"
#include "internal/runner/internal.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

namespace brevane::runner {

namespace {

// Deletes a job's archived log files storage by storage. applyLogRetention loads files and runs
// once, narrows both to the ok copies on one target, lets expiredLogFiles choose by time, and
// spares files in use before it deletes. Each storage has its own cutoff, so a file can go from
// one and stay on another. A file is pinned, and kept whatever its age, only when its meta holds a
// boolean true under that key; a missing value or another type does not pin.
bool pinned(const store::LogFile& f) {
  auto it = f.meta.find("pinned");
  return it != f.meta.end() && it->second.is_boolean() && it->second.get<bool>();
}

// The storage id of a location is optional; a location without one matches no storage.
bool runOn(const store::Run& r, int64_t storage_id) {
  return std::any_of(r.locations.begin(), r.locations.end(), [&](const store::RunLocation& l) {
    return l.status == store::LocationStatus::kOk && l.storage_id && *l.storage_id == storage_id;
  });
}

}  // namespace

std::vector<store::LogFile> expiredLogFiles(const std::vector<store::LogFile>& files,
                                            const std::vector<store::Run>& runs) {
  std::vector<store::LogFile> out;
  // With no run there is no cutoff, so nothing expires, rather than everything.
  if (files.empty() || runs.empty()) return out;
  TimePoint cut = runs.front().started_at;
  for (const auto& r : runs) cut = std::min(cut, r.started_at);
  // Rounding down keeps a log file from the same second as the oldest run: a run at 10:00:05.7
  // gives a cutoff of 10:00:05, and a file stamped 10:00:05 is not before it.
  const auto cut_s = std::chrono::floor<std::chrono::seconds>(cut);
  for (const auto& f : files) {
    if (f.created_at < cut_s && !pinned(f)) out.push_back(f);
  }
  return out;
}

void Runner::applyLogRetention(const base::ContextPtr& ctx, const store::Job& job, tasklog::Logger& log) {
  auto files = store->ListLogFiles(job.uuid);
  if (!files || files->empty()) return;
  auto runs = store->RetentionRuns(job.id);
  if (!runs) return;
  const engine::LogArchiver* la = archiverOf(job.method);
  const std::string word = la ? la->LogInfo().name : std::string("log file");

  for (const auto& target : job.targets) {
    std::vector<store::Run> here_runs;
    for (const auto& r : *runs) {
      if (runOn(r, target.storage_id)) here_runs.push_back(r);
    }
    std::vector<store::LogFile> here_files;
    for (const auto& f : *files) {
      if (f.OKOn(target.storage_id)) here_files.push_back(f);
    }
    auto expired = expiredLogFiles(here_files, here_runs);
    std::erase_if(expired, [&](const store::LogFile& f) { return logFileInUse(f.id); });
    if (expired.empty()) continue;
    auto st = store->GetStorage(target.storage_id);
    if (!st) continue;
    auto backend = storage->Get(*st);
    // A storage that cannot be opened is logged and skipped; its records stay, and the remaining
    // targets still get their turn.
    if (!backend) {
      log.Printf("{} retention {}: {}", word, st->name, backend.error().Message());
      continue;
    }
    int deleted = 0;
    for (const auto& f : expired) {
      // The stored file goes before its records. If the deletion fails, the records stay, so a
      // later pass can find the file and try again.
      if (auto del = (*backend)->DeleteFile(ctx, f.path); !del) {
        log.Printf("  could not delete {} {}: {}", word, f.path, del.error().Message());
        continue;
      }
      // This storage's location must go first, because the file's own record may be dropped only
      // when no other location needs it.
      if (auto loc = f.OKOn(target.storage_id)) (void)store->DeleteLogLocation(loc->id);
      (void)store->DeleteLogIfOrphan(f.id);
      ++deleted;
    }
    log.Printf("Log retention on {}: deleted {} archived {} file(s) older than the oldest kept backup", st->name,
               deleted, word);
  }
}

}  // namespace brevane::runner
