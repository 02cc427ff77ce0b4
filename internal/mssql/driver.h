#pragma once
// The driver of the SQL Server engine ("mssql"), third in the engine registry: how it describes
// itself, inspects an instance, takes native full and differential backups through the backup
// folder, archives log backups, plans point-in-time recoveries, restores, and gives restore drills
// their sandbox and integrity checks. The client library stays out of this header.
//
// Threads: Driver is an empty value; one instance serves every task at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"
#include "internal/store/store.h"

namespace brevane::mssql {

class Driver final : public engine::Driver,
                     public engine::LogArchiver,
                     public engine::Sandbox,
                     public engine::SandboxChecker,
                     public engine::Differ {
 public:
  Driver() = default;

  // Driver (driver.cc; Backup in backup.cc, Inspect in inspect.cc, Restore in restore.cc).
  base::Result<engine::Result> Backup(const engine::Env& env, const engine::BackupSpec& spec,
                                      engine::Sink& sink) const override;
  base::Status CheckName(std::string_view name) const override;
  engine::Compatibility Compat(const store::Run& run, const store::Server& target,
                               const dbconn::ServerInfo& info, bool same_server) const override;
  int DefaultPort() const override { return 1433; }
  std::string Engine() const override { return "mssql"; }
  base::Result<dbconn::ServerInfo> Inspect(const base::ContextPtr& ctx, const store::Server& server,
                                           bool with_sizes) const override;
  std::string Label() const override { return "Microsoft SQL Server"; }
  std::vector<engine::Method> Methods() const override;
  std::string Product() const override { return "SQL Server"; }
  base::Status Restore(const engine::Env& env, engine::RestoreSource& source,
                       const engine::RestoreSpec& spec) const override;
  std::vector<engine::RestoreOption> RestoreOptions() const override;
  std::vector<engine::MethodSupport> Support(const store::Server& server, const dbconn::ServerInfo& info,
                                             engine::Tools& tools) const override;

  // LogArchiver (logarchive.cc, logplan.cc).
  base::Result<engine::LogBase> Base(const store::Run& run, const engine::PITRTarget& target) const override;
  base::Status CheckTarget(engine::PITRTarget& target) const override;
  engine::LogInfo LogInfo() const override;
  std::unique_ptr<engine::LogCheck> NewCheck(const engine::Env& env,
                                             const engine::LogPlan& plan) const override;
  std::unique_ptr<engine::LogStream> NewStream(const engine::LogHost& host) const override;
  base::Result<engine::LogPlan> Plan(const engine::PlanInput& input) const override;
  base::Status Replay(const engine::Env& env, const engine::Replay& replay,
                      const engine::ReplaySpec& spec) const override;

  // Sandbox and SandboxChecker (sandbox.cc).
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
  std::vector<store::DrillCheck> CheckCopies(const base::ContextPtr& ctx, const store::Server& server,
                                             const std::vector<store::DrillDB>& databases,
                                             tasklog::Logger& log) const override;

  // Differ (backup.cc).
  base::Status DifferentialBase(const base::ContextPtr& ctx, const store::Server& server,
                                const store::Run& parent,
                                const std::vector<dbconn::DBInfo>& databases) const override;
};

// The run's file name of each database: SafeFileName, "_2", "_3", … when the name was taken
// (compared without regard to case), then ".bak".
std::vector<std::string> BackupFileNames(const std::vector<dbconn::DBInfo>& databases);

// The check of a job's extra BACKUP WITH options (also called by the web API when a job is saved).
base::Status CheckWithOptions(std::string_view text);

// Once per catalogue (the program's first start with it since the default TLS mode began to check
// certificates): a note for every SQL Server record saved with the default mode and no CA
// certificate, which no longer connects to a server with its own self-signed certificate. Empty
// after the first call.
std::vector<std::string> TLSDefaultNotes(store::Store& store);

}  // namespace brevane::mssql
