#pragma once
// The driver of the PostgreSQL engine ("postgres"): how it describes itself, inspects a server,
// backs up each database with pg_dump (directory format, one tar archive per database, rows counted
// on the way), restores those archives with pg_restore (roles first when asked), and gives restore
// drills their sandbox. The client library stays out of this header.
//
// Threads: Driver is an empty value; one instance serves every task at once. The free functions
// are pure and safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"

namespace brevane::pgsql {

class Driver final : public engine::Driver,
                     public engine::Sandbox,
                     public engine::LogArchiver,
                     public engine::PhysicalRestorer {
 public:
  Driver() = default;

  base::Result<engine::Result> Backup(const engine::Env& env, const engine::BackupSpec& spec,
                                      engine::Sink& sink) const override;
  base::Status CheckName(std::string_view name) const override;
  engine::Compatibility Compat(const store::Run& run, const store::Server& target,
                               const dbconn::ServerInfo& info, bool same_server) const override;
  int DefaultPort() const override { return 5432; }
  std::string Engine() const override { return "postgres"; }
  base::Result<dbconn::ServerInfo> Inspect(const base::ContextPtr& ctx, const store::Server& server,
                                           bool with_sizes) const override;
  std::string Label() const override { return "PostgreSQL"; }
  std::vector<engine::Method> Methods() const override;
  std::string Product() const override { return "PostgreSQL"; }
  base::Status Restore(const engine::Env& env, engine::RestoreSource& source,
                       const engine::RestoreSpec& spec) const override;
  std::vector<engine::RestoreOption> RestoreOptions() const override;
  std::vector<engine::MethodSupport> Support(const store::Server& server, const dbconn::ServerInfo& info,
                                             engine::Tools& tools) const override;

  // Sandbox.
  base::Result<std::optional<std::string>> Assert(const base::ContextPtr& ctx, const store::Server& server,
                                                  const std::string& database,
                                                  const std::string& query) const override;
  engine::DropOutcome DropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                    const std::vector<std::string>& names, bool no_binlog,
                                    tasklog::Logger& log) const override;
  base::Result<std::unique_ptr<engine::CheckConn>> OpenCheck(const base::ContextPtr& ctx,
                                                             const store::Server& server) const override;
  std::string TempName(std::string_view name, std::string_view suffix) const override;

  // LogArchiver: WAL streaming (walstream.h) and point-in-time planning and checking (walplan.h).
  base::Result<engine::LogBase> Base(const store::Run& run, const engine::PITRTarget& target) const override;
  base::Status CheckTarget(engine::PITRTarget& target) const override;
  engine::LogInfo LogInfo() const override;
  std::unique_ptr<engine::LogCheck> NewCheck(const engine::Env& env,
                                             const engine::LogPlan& plan) const override;
  std::unique_ptr<engine::LogStream> NewStream(const engine::LogHost& host) const override;
  base::Result<engine::LogPlan> Plan(const engine::PlanInput& input) const override;
  base::Status Replay(const engine::Env& env, const engine::Replay& replay,
                      const engine::ReplaySpec& spec) const override;

  // PhysicalRestorer: a pg_basebackup run into a folder, recovered there or put in place.
  base::Status RestorePhysical(const engine::Env& env, engine::RestoreSource& source,
                               const engine::PhysicalSpec& spec) const override;
};

// Whether the bytes are well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// The leading decimal number of a version text after trimming ("16.4" → 16); 0 when none.
int Major(std::string_view version);

// ---- Connections for the PostgreSQL programs ----

// The libpq connection string for a database of the server. tool_major is the major version of the
// program that will read it: "sslrootcert=system" is only understood from libpq 16, so older
// programs get the host's CA bundle file instead. A CA certificate of the record goes to
// dir/pg-ca.pem (mode 0600).
base::Result<std::string> ConnInfo(const store::Server& server, const std::string& database,
                                   const std::string& dir, int tool_major);
// The text as a single-quoted connection-string value.
std::string ConninfoValue(std::string_view text);
// "PGPASSWORD=" (emptied) and "PGPASSFILE=" naming a one-line password file (0600) in dir.
base::Result<std::vector<std::string>> WritePassFile(const std::string& dir, const store::Server& server);
// The text escaped for a field of a password file.
std::string PassFileValue(std::string_view text);
// The text as a SQL string literal ('a''b'; E'a\\b' when it holds a backslash).
std::string QuoteLiteral(std::string_view text);
// The name as a SQL identifier in double quotes.
std::string QuoteIdent(std::string_view name);
// The --exclude-table pattern of one excluded table as the job names it inside its database:
// "table" or "schema.table" (split at the first dot), each part quoted so that pg_dump matches it
// literally, letter case and pattern characters included.
std::string ExcludeTablePattern(std::string_view table);

// ---- The roles script ----

// The statements of a psql script: trimmed, without the closing ";", comments and meta-command
// lines dropped, never empty.
std::vector<std::string> SplitSQL(std::string_view text);
// The dollar-quote tag at the start of text ("$$", "$body$"), or nullopt.
std::optional<std::string> DollarTag(std::string_view text);
// The identifier at the start of text (double-quoted names unquoted).
std::string ParseIdent(std::string_view text);
// "create role", "alter role", "tablespace", "role" (other statements a roles script may run:
// GRANT/REVOKE of roles, COMMENT ON ROLE, SET) or "" (anything else, never run), and the role name
// of the first two.
std::pair<std::string, std::string> Classify(std::string_view statement);
// The text on one line, at most n code points ("…" last when cut).
std::string Shorten(std::string_view text, size_t n);

// The most bytes of a roles script that a restore reads.
inline constexpr size_t kMaxGlobalsBytes = 256u << 20;

// ---- Backup helpers ----

// Counts the COPY lines of a table's data file up to its end marker.
class LineCounter {
 public:
  void Write(std::string_view data);
  int64_t Count() const { return count_; }

 private:
  int64_t count_ = 0;
  std::string head_;
  bool done_ = false;
};

// The tar archive of a dump folder (regular files in lexical walk order) written to out; the files
// named in entries (relative name → table) have their lines counted. Answers table → rows.
base::Result<std::map<std::string, int64_t>> TarDump(const std::string& folder, base::Writer& out,
                                                     const std::map<std::string, std::string>& entries);

// Archive names of a run: SafeFileName, with "_2", "_3", … when taken.
std::string ArchiveName(std::string_view database, std::vector<std::string>& taken);

}  // namespace brevane::pgsql
