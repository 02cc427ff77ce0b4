#pragma once
// Point-in-time recovery of PostgreSQL: which archived WAL a recovery from a pg_basebackup run
// needs (planning reads only catalogue data), the check of the fetched segments as one stream of
// WAL up to the target, and placing the checked files into the restored data directory. The
// driver's LogArchiver operations (Base, CheckTarget, Plan, NewCheck) are built on these; the
// physical restore replays the WAL itself, so Replay always refuses.
//
// Threads: planning and the check run on the restore's task and share nothing.

#include <string>
#include <utility>
#include <vector>

#include "internal/engine/logarchive.h"
#include "internal/pgsql/wal.h"

namespace brevane::pgsql {

// What the check hands the physical restore through Replay's state.
struct WALReplay {
  // The history files, then exactly the segment files that were checked, one per segment in
  // segment order: where two fetched files hold the same segment, the one read is the one placed.
  std::vector<engine::LocalLog> files{};
  // Recovery target settings (at most one pair) for the recovery server.
  std::vector<std::pair<std::string, std::string>> settings{};
  std::string sys_id{};  // the base backup's system identifier, decimal
};

// Moves (or, across file systems, copies) the replay's files into folder (made with mode 0700),
// each under its name without ".partial".
base::Status placeWAL(const WALReplay& replay, const std::string& folder);

// The restore points of an archived segment's meta "points": a typed list, or a list of maps with
// "name", "lsn" and "time" (RFC 3339 text); entries that are not maps are skipped.
std::vector<RestorePoint> metaPoints(const engine::Meta& meta);

}  // namespace brevane::pgsql
