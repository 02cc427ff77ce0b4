#pragma once
// Physical restores inside the runner: the MySQL and MariaDB chain (download and unpack every
// stream of the chain, prepare, and either leave the prepared folder with instructions or replace
// the server's data directory), engines that restore their own physical backups, and the journal
// that lets the next start finish off a replacement that was cut short.
//
// A replacement writes a journal file (under the data directory's "apply" folder) before it stops
// the service and keeps it until the service runs with the new data or the old data directory is
// back in place. RecoverApplies, called at start-up, rolls back every replacement whose journal is
// still there, so a crash never leaves the service stopped or the old data directory aside.
//
// Threads: a restore runs on its task's thread; RecoverApplies runs once at start-up, before any
// task. Two replacements of the same data directory never run at once (the journal is the claim).

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/runner/runner.h"

namespace brevane::runner {

// The entries that show a folder to be a MySQL or MariaDB data directory.
const std::vector<std::string>& MySQLDatadirMarkers();

// The data-directory rule of a replacement: a clean absolute path, not "/" or ".", longer than
// five characters (so that "/data", "/var" and other top-level folders are refused); else
// "invalid datadir: %q".
base::Status CheckApplyDatadir(const std::string& datadir);

// Rolls back every replacement that a crash interrupted (start-up).
void RecoverApplies(Runner& r);

}  // namespace brevane::runner
