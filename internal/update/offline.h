#pragma once
// The update of a stopped server's installed files: check a release server, install a release in
// place of the program file (with the same safeguards as a running server's update), or roll the
// last update back. Single-threaded: only the update command uses it, under the data folder's lock.

#include <functional>
#include <string>
#include <vector>

#include "internal/update/state.h"
#include "internal/update/update.h"

namespace brevane::update {

// Whether a rollback is possible, and to what.
struct RollbackInfo {
  bool available = false;
  std::string version;
  std::string snapshot;
  std::string reason;
};
// From the kept previous version and the last result: only the last successful update to the
// running version, with its snapshot still there, can be rolled back.
RollbackInfo ComputeRollbackInfo(const std::string& version, const std::string& data_dir,
                                 const std::optional<Result>& last);

struct Offline {
  std::string version;
  std::string data_dir;
  std::string db_path;
  std::string exe;
  // Writes a consistent copy of the catalogue to a path.
  std::function<base::Status(const std::string& path)> snapshot;
  std::vector<PublicKey> public_keys;
  Via via;
  // Closes the catalogue (before a downgrade puts an older snapshot back onto it).
  std::function<void()> close_catalogue;

  base::Result<Release> Check(const base::ContextPtr& ctx, const std::string& server) const;
  // Installs the release; the next start of the program confirms it or rolls it back.
  // An older release that puts an older catalogue back (PlanOlderInstall) is refused unless
  // accept_loss confirms that loss.
  base::Status Install(const base::ContextPtr& ctx, const Release& release, const std::string& by,
                       const std::function<void(int64_t, int64_t)>& progress, bool accept_loss = false) const;
  // Puts back the previous program file and the catalogue snapshot of the last update; the
  // catalogue must be closed. Returns the version rolled back to.
  base::Result<std::string> Rollback(const std::string& by) const;
};

}  // namespace brevane::update
