#pragma once
// The restore side's internal steps shared by its files.

#include <map>
#include <string>

#include "internal/engine/engine.h"

namespace brevane::pgsql {

// Creates the roles of the backup's _globals.sql that the target lacks (role statements only).
base::Status RestoreGlobals(const engine::Env& env, engine::RestoreSource& source,
                            const engine::RestoreSpec& spec,
                            const std::map<std::string, store::BackupFile>& files);

// Keeps, drops and creates, or creates the target database; true when it exists and stays.
base::Result<bool> PrepareDatabase(const base::ContextPtr& ctx, const store::Server& server,
                                   const std::string& name, bool drop, tasklog::Logger& log,
                                   const store::DBEntry& entry);

}  // namespace brevane::pgsql
