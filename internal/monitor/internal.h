#pragma once
// Shared by the monitor's own files; not part of the package's interface.

#include <cstdint>
#include <map>
#include <optional>

#include "internal/store/store.h"

namespace brevane::monitor {

// A job's newest good runs with its current method: of any kind, and the newest full.
struct GoodRuns {
  std::optional<store::NewestRun> any;
  std::optional<store::NewestRun> full;
};
// Every job's, from one catalogue query; empty when the query fails.
std::map<int64_t, GoodRuns> NewestGood(store::Store& st);

}  // namespace brevane::monitor
