#pragma once
// The driver of the MySQL and MariaDB engine: how the engine describes itself (identity, backup
// methods, restore options), inspects a server, dispatches a backup to its method, checks a
// target database name, reports whether each method can run against a server with the tools at
// hand, and which warnings and option suggestions it gives before a restore. Restores and the
// drill sandbox are forwarded to the restore side (restore.h).
//
// Threads: MySQL is an empty value; one instance serves every task at once. The free functions
// are pure and safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"

namespace brevane::mysql {

// The MySQL and MariaDB driver.
class MySQL final : public engine::Driver, public engine::Sandbox, public engine::LogArchiver {
 public:
  MySQL() = default;

  // Driver.
  // By the job's method: "mysqldump", "mydumper" or "physical"; any other fails with "unsupported method:
  // %s".
  base::Result<engine::Result> Backup(const engine::Env& env, const engine::BackupSpec& spec,
                                      engine::Sink& sink) const override;
  // Refuses a name that begins with "-", is longer than 64 bytes or holds a zero byte.
  base::Status CheckName(std::string_view name) const override;
  engine::Compatibility Compat(const store::Run& run, const store::Server& target,
                               const dbconn::ServerInfo& info, bool same_server) const override;
  int DefaultPort() const override { return 3306; }
  std::string Engine() const override { return "mysql"; }
  // dbconn's inspection with the engine set to "mysql".
  base::Result<dbconn::ServerInfo> Inspect(const base::ContextPtr& ctx, const store::Server& server,
                                           bool with_sizes) const override;
  std::string Label() const override { return "MySQL / MariaDB"; }
  std::vector<engine::Method> Methods() const override;
  std::string Product() const override { return "MySQL"; }
  base::Status Restore(const engine::Env& env, engine::RestoreSource& source,
                       const engine::RestoreSpec& spec) const override;
  std::vector<engine::RestoreOption> RestoreOptions() const override;
  std::vector<engine::MethodSupport> Support(const store::Server& server, const dbconn::ServerInfo& info,
                                             engine::Tools& tools) const override;

  // Sandbox.
  base::Status CheckAssertion(std::string_view query) const override;
  base::Result<std::optional<std::string>> Assert(const base::ContextPtr& ctx, const store::Server& server,
                                                  const std::string& database,
                                                  const std::string& query) const override;
  engine::DropOutcome DropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                    const std::vector<std::string>& names, bool no_binlog,
                                    tasklog::Logger& log) const override;
  base::Result<std::unique_ptr<engine::CheckConn>> OpenCheck(const base::ContextPtr& ctx,
                                                             const store::Server& server) const override;
  std::string TempName(std::string_view name, std::string_view suffix) const override;

  // LogArchiver (binlog_archive.cc): continuous archiving of the binary logs through NewStream.
  base::Result<engine::LogBase> Base(const store::Run& run, const engine::PITRTarget& target) const override;
  // "gtid": the canonical GTID; "position": a plain binlog name and a position of at least 4.
  base::Status CheckTarget(engine::PITRTarget& target) const override;
  engine::LogInfo LogInfo() const override;
  std::unique_ptr<engine::LogCheck> NewCheck(const engine::Env& env,
                                             const engine::LogPlan& plan) const override;
  std::unique_ptr<engine::LogStream> NewStream(const engine::LogHost& host) const override;
  base::Result<engine::LogPlan> Plan(const engine::PlanInput& input) const override;
  base::Status CheckReplay(const engine::Replay& replay, const engine::ReplaySpec& spec) const override;
  base::Status Replay(const engine::Env& env, const engine::Replay& replay,
                      const engine::ReplaySpec& spec) const override;
};

// The flavour a server is treated as: the record's flavour unless it is empty or "auto", else the
// one the inspection detected.
std::string MySQLFlavor(const store::Server& server, const dbconn::ServerInfo& info);

// The warnings and suggested compatibility options for restoring run onto a target of that
// flavour and version; same_server is true when the target is the server the backup came from.
engine::Compatibility MySQLCompat(const store::Run& run, std::string_view target_flavor,
                                  std::string_view target_version, bool same_server);

// Whether a physical backup tool of tool_version may back up a server of server_version, with a
// note to show after the tool's version (empty when there is nothing to say).
struct ToolMatch {
  bool ok = false;
  std::string note;
  bool operator==(const ToolMatch&) const = default;
};
ToolMatch PhysicalToolMatches(std::string_view flavor, std::string_view tool_version,
                              std::string_view server_version);

// The first "<n>.<n>.<n>" anywhere in text; all zero when there is none.
struct VersionParts {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const VersionParts&) const = default;
};
VersionParts VerParts(std::string_view text);

// (major, minor) of a version that begins with "<n>.<n>" after trimming; (0, 0) otherwise.
std::pair<int, int> ParseMajorMinor(std::string_view text);

// The flavour is "mariadb" or the version mentions MariaDB (any letter case).
bool IsMariaDB(std::string_view flavor, std::string_view version);

}  // namespace brevane::mysql
