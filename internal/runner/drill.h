#pragma once
// Restore drills through the runner: which backup run a drill may use and how its copies are
// named (drill.cc), the drill's task, its outcome and the start-up recovery (drill.cc), and the
// checks of the restored copies with the user's assertions (drill_checks.cc).
//
// Threads: StartDrill runs on its caller's thread; each drill run then runs on a task of its own.
// The package functions below are pure.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/drills.h"
#include "internal/store/jobs.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"

namespace brevane::engine {
class Sandbox;
class CheckConn;
}  // namespace brevane::engine
namespace brevane::tasklog {
class Logger;
}

namespace brevane::runner {

// Empty, or why the job's backups cannot be drilled at all.
std::string CheckDrillJob(const store::Job& job);
// The run-level rules of a drillable backup, without its chain.
base::Status drillRunnable(const store::Run& run);
// The temporary name of a database's copy in the drill run; adds its lower-case form to taken.
std::string drillTempNameIn(const engine::Sandbox& sandbox, const std::string& name, int64_t drill_run_id,
                            std::set<std::string>& taken);
// Whether a database name is a copy made by the drill run.
bool isDrillTemp(std::string_view name, int64_t drill_run_id);

// The tables and row checks of each of the drill run's copies over the check connection, appended
// to out; sets the copies' tables and rows. False when the context ended while rows were estimated
// or counted (the checks stop there).
bool drillCopyChecks(const base::ContextPtr& ctx, tasklog::Logger& log, engine::CheckConn& conn,
                     const store::Drill& drill, const store::Run& run, const store::TableStats& counts,
                     store::DrillRun& dr, std::vector<store::DrillCheck>& out);

// None when the assertion's text is acceptable (one SELECT or WITH query, no file writes).
base::Status ValidateAssertion(std::string_view sql);
// The same and the sandbox engine's own rules: the one check of an assertion, when a drill is
// saved and again before it runs.
base::Status ValidateAssertion(std::string_view sql, const store::Server& sandbox);
// The qualifiers in the query that name one of the databases in others (compared without regard
// to case) or a system schema; an assertion naming any of them is refused.
std::vector<std::string> foreignDatabases(std::string_view sql, const std::vector<std::string>& others);
bool truthy(std::string_view value, bool not_null);
// 1234567 gives "1,234,567"; a negative number has no separators.
std::string humanCount(int64_t n);
// All items joined with ", ", or the first n and " and %d more".
std::string listSome(const std::vector<std::string>& items, size_t n);
// The SQL with white space trimmed at both ends and every trailing ";".
std::string trimAssertion(std::string_view sql);

}  // namespace brevane::runner
