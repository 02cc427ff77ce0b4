#pragma once
// Physical backups of MySQL and MariaDB servers: the server's data files copied while it runs by
// XtraBackup (MySQL, Percona Server) or mariabackup (MariaDB), streamed as xbstream into one output
// file of the run, with the log sequence numbers and binary-log position the tool leaves in its
// checkpoint files. Also the three steps of restoring such a backup that the task runner drives:
// unpacking a stream into a folder, the prepare step, and copying (or moving) a prepared backup
// into a data directory.
//
// Threads: the functions keep no shared state and may run for several tasks at once.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/engine.h"
#include "internal/engine/env.h"

namespace brevane::engine {

// The options of one physical backup; sent to agents as JSON (the keys beside the fields).
struct PhysicalOptions {
  std::string tool{};                     // "tool": "mariabackup" or "xtrabackup"
  std::string datadir{};                  // "datadir", left out when empty
  int parallel = 0;                       // "parallel", left out when 0
  std::string incremental_lsn{};          // "incremental_lsn", left out when empty
  int ftwrl_wait_timeout = 0;             // "ftwrl_wait_timeout", left out when 0
  bool slave_info = false;                // "slave_info", left out when false
  bool safe_slave_backup = false;         // "safe_slave_backup", left out when false
  std::vector<std::string> extra_args{};  // "extra_args", left out when empty
  bool low_priority = false;              // "low_priority", left out when false; not used by Args

  bool operator==(const PhysicalOptions&) const = default;

  // The option-file sections the tool reads: "mariabackup" and "mariadb-backup" for mariabackup,
  // else "xtrabackup".
  std::vector<std::string> ToolGroups() const;
  // The tool's arguments for a streamed backup, without the option-file argument.
  std::vector<std::string> Args(const std::string& target_dir, const std::string& lsn_dir) const;
};
void to_json(nlohmann::ordered_json& j, const PhysicalOptions& o);
void from_json(const nlohmann::ordered_json& j, PhysicalOptions& o);

}  // namespace brevane::engine

namespace brevane::mysql {

// The options of a backup request; low_priority is the task's switch.
engine::PhysicalOptions PhysicalOptionsFor(const engine::BackupSpec& spec, bool low_priority);

// The backup method "physical": local, or through the request's agent when it has one.
base::Result<engine::Result> Physical(const engine::Env& env, const engine::BackupSpec& spec,
                                      engine::Sink& sink);

// The checkpoint and info files the tool left in folder, by name; unreadable ones are left out.
std::map<std::string, std::string> ReadCheckpoints(const std::string& folder);

// The run's result from the tool's version and its checkpoint files.
base::Result<engine::Result> PhysicalResult(const engine::Env& env, const engine::BackupSpec& spec,
                                            const std::string& version,
                                            const std::map<std::string, std::string>& files);

// The "key = value" lines of a checkpoint or info file (a later key wins).
std::map<std::string, std::string> ParseKV(std::string_view text);

// Unpacks an xbstream stream into folder (created 0750) with mbstream (flavour "mariadb") or
// xbstream.
base::Status ExtractXbstream(const engine::Env& env, std::string_view flavor, base::Reader& stream,
                             const std::string& folder, int threads);

// Prepares a backup folder (with an incremental folder applied on top when one is given).
// apply_log_only is passed to xtrabackup only; memory, when not empty, as "--use-memory=".
base::Status Prepare(const engine::Env& env, std::string_view flavor, const std::string& target_dir,
                     const std::string& incremental_dir, bool apply_log_only, const std::string& memory);

// Copies (or, with move, moves) a prepared backup into a data directory.
base::Status CopyBack(const engine::Env& env, std::string_view flavor, const std::string& backup_dir,
                      const std::string& datadir, bool move, int threads);

}  // namespace brevane::mysql
