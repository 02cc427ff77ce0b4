#pragma once
// The restore side's internal steps shared by its files.

#include <map>
#include <string>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/engine/tools.h"

namespace brevane::pgsql {

// Creates the roles of the backup's _globals.sql that the target lacks (role statements only).
base::Status RestoreGlobals(const engine::Env& env, engine::RestoreSource& source,
                            const engine::RestoreSpec& spec,
                            const std::map<std::string, store::BackupFile>& files);

base::Result<bool> DatabaseExists(const base::ContextPtr& ctx, const store::Server& server,
                                  const std::string& name);
// A temporary name for a database restored in place of target.
std::string SwapName(const std::string& target);
base::Status DropDatabase(const base::ContextPtr& ctx, const store::Server& server, const std::string& name,
                          tasklog::Logger& log);
// Puts the database from in place of the database to: to is renamed aside, from takes its name,
// and the old one is dropped. A failure before from has the name leaves to as it was.
base::Status SwapDatabase(const base::ContextPtr& ctx, const store::Server& server, const std::string& from,
                          const std::string& to, tasklog::Logger& log);

// Applies the archive's database-level statements (owner, ALTER DATABASE ... SET, grants, comment)
// to into, the database restored from source, when this restore created it; otherwise, and for
// each statement the target refuses, says in the log what was not restored.
base::Status RestoreDatabaseProperties(const engine::Env& env, const engine::PGTool& tool,
                                       const std::vector<std::string>& penv, const std::string& folder,
                                       const engine::RestoreSpec& spec, const std::string& source,
                                       const std::string& into, bool created);

// Keeps, drops and creates, or creates the target database; true when it exists and stays.
base::Result<bool> PrepareDatabase(const base::ContextPtr& ctx, const store::Server& server,
                                   const std::string& name, bool drop, tasklog::Logger& log,
                                   const store::DBEntry& entry);

}  // namespace brevane::pgsql
