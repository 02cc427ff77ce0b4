#pragma once
// An agent's own update procedure: it prepares a signed release beside its program file, swaps
// it in with the same state files a server keeps (without catalogue snapshots) and lets the next
// start confirm it or put the previous version back (Boot). One update at a time per agent; the
// functions lock nothing.

#include <functional>
#include <string>
#include <vector>

#include "internal/update/state.h"
#include "internal/update/update.h"

namespace brevane::update {

// What Stage prepared.
struct Staged {
  std::string version;
  std::string signed_by;  // the key that verified the manifest; empty when nothing was downloaded
  std::string new_exe;    // the downloaded program file; empty when that version was on disk already
};

struct Swap {
  std::string dir;      // the agent's state directory; empty: it cannot update itself
  std::string exe;      // the program file to replace
  std::string running;  // the program file that runs now (kept as the previous version); empty: exe
  std::string version;  // the running version
  std::vector<PublicKey> keys;
  Via via;
  ProbeFn probe;  // the test run of a program file; unset: ProbeHook

  // Why the agent cannot update itself; empty when it can.
  std::string Problem() const;
  // Fetches the version's signed manifest from the release server and downloads its program file
  // beside exe (checked size, SHA-256 and a test run), unless one of the candidates already runs
  // as that version.
  base::Result<Staged> Stage(const base::ContextPtr& ctx, const std::string& server,
                             const std::string& version,
                             const std::function<void(int64_t done, int64_t total)>& progress,
                             const std::vector<std::string>& candidates) const;
  // Keeps the running file as the previous version, writes the pending record and replaces the
  // program file; a staged record without a new file changes nothing.
  base::Status Apply(const Staged& s, const std::string& by) const;
  // Removes a staged file that will not be installed.
  void Discard(const Staged& s) const;
};

}  // namespace brevane::update
