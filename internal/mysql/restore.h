#pragma once
// The restore side of the MySQL and MariaDB engine, as the MySQL driver reaches it: logical
// restores of mysqldump and mydumper backups into a target server, the two loaders they end in
// (the mysql or mariadb client fed a stream of SQL, and myloader on an extracted mydumper folder),
// and the drill sandbox (the temporary database names, the check connection, read-only assertions
// and the clean-up). The driver's Restore and Sandbox operations forward to these functions.
//
// Before anything in the target is dropped or replaced, every stored file the restore is going to
// load has been read to its end and its SHA-256 compared with the run's record: a damaged or
// changed stored file stops the restore while the target is still untouched.
//
// Threads: the functions keep no shared state and may be called from several tasks at once; a
// CheckConn they return is used by one task at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/engine.h"
#include "internal/engine/env.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"

namespace brevane::dbconn {
class Conn;
class Pool;
}

namespace brevane::tasklog {
class Logger;
}

namespace brevane::mysql {

// Restore of MySQL: loads a mysqldump or mydumper run into spec.target; other methods fail with
// "this backup cannot be restored by the MySQL driver".
base::Status RestoreMySQL(const engine::Env& env, engine::RestoreSource& source,
                          const engine::RestoreSpec& spec);

// The Sandbox operations of the MySQL driver.
// name cut to 64 minus the suffix's length in characters, then the suffix.
std::string MySQLTempName(std::string_view name, std::string_view suffix);
// A check connection to the sandbox server (no default database).
base::Result<std::unique_ptr<engine::CheckConn>> MySQLOpenCheck(const base::ContextPtr& ctx,
                                                                const store::Server& server);
// The first column of the first row of a read-only query run in database; absent for NULL. A
// session that cannot be made read-only fails the assertion before the query runs. Where the
// sandbox account may create accounts and keep that out of the binary log, the query runs as an
// account of its own (DrillReaderName@the sandbox account's host) that may only SELECT in
// database, dropped again when the assertion ends; otherwise as the sandbox account.
base::Result<std::optional<std::string>> MySQLAssert(const base::ContextPtr& ctx, const store::Server& server,
                                                     const std::string& database, const std::string& query);
// The user name of the reading account of a drill copy's assertions.
std::string DrillReaderName(std::string_view database);
// Drops the reading accounts of the named copies (left by a process that died during an
// assertion); silent, and only where the binary log can be switched off for the session.
void DropDrillReaders(const base::ContextPtr& ctx, const store::Server& server,
                      const std::vector<std::string>& names);
// DROP DATABASE IF EXISTS of each name, optionally kept out of the binary log; then the copies'
// reading accounts (DropDrillReaders).
engine::DropOutcome MySQLDropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                       const std::vector<std::string>& names, bool no_binlog,
                                       tasklog::Logger& log);

// ---- Loading ----

// Feeds a stream of SQL to the server's command-line client ("mariadb" for the flavour
// "mariadb", else "mysql") behind the session prelude. database is the default database of the
// load (empty when the SQL names its databases); no_binlog keeps the load out of the binary log;
// force makes the client go on past failing statements. The stream is piped, never held.
base::Status RestoreSQL(const engine::Env& env, const store::Server& server, std::string_view flavor,
                        base::Reader& sql, const std::string& database, bool no_binlog, bool force);

// Runs myloader on a mydumper folder; empty source and target databases load every database of
// the folder under its own name.
base::Status Myloader(const engine::Env& env, const store::Server& server, const std::string& folder,
                      const std::string& source_db, const std::string& target_db, int threads,
                      bool enable_binlog, bool optimize_keys);

// The same stream without a leading MariaDB sandbox-mode line (for clients other than MariaDB's).
// sql must outlive the reader returned.
std::unique_ptr<base::Reader> StripSandbox(base::Reader& sql);

// The session prelude in front of every SQL load.
std::string SQLPrelude(bool no_binlog);

// The client's arguments after the option file: character set, packet size, binary mode, no
// LOAD DATA LOCAL, batch mode; "--force" when asked; "--" and the database when one is given.
std::vector<std::string> RestoreSQLArgs(const std::string& cnf_path, bool force, const std::string& database);

// myloader's thread count: 4 for 0 or less, 2 for 1, else the count.
int MyloaderThreads(int threads);

// myloader's arguments as its help text allows: the option file (or, for a myloader that reads
// none, user and address on the command line, never the password), TLS, folder, threads, the
// table-replacing option, the database options and the switches. tmp_dir receives a CA file.
base::Result<std::vector<std::string>> MyloaderArgs(std::string_view help, const store::Server& server,
                                                    const std::string& cnf_path, const std::string& tmp_dir,
                                                    const std::string& folder, const std::string& source_db,
                                                    const std::string& target_db, int threads,
                                                    bool enable_binlog, bool optimize_keys);

// ---- Restore steps ----

// Proves that the account may switch off binary logging for its session.
base::Status CheckNoBinlog(const base::ContextPtr& ctx, const store::Server& server);

// "CREATE DATABASE IF NOT EXISTS `name`" with the entry's character set and collation when each
// is a plain name of at most 64 letters, digits and underscores.
std::string CreateDatabaseSQL(std::string_view name, const store::DBEntry& entry);

// Drops (when drop is set) and creates one target database on one session of the target's pool
// (one pool serves a whole restore: a restore of hundreds of databases would otherwise connect,
// and wait for the server's answer, once for each).
base::Status PrepareDatabase(const base::ContextPtr& ctx, dbconn::Pool& target, const std::string& name,
                             bool drop, bool no_binlog, tasklog::Logger& log, const store::DBEntry& entry);

// Reads each file through the source to its end and checks its SHA-256 against the record, at
// most threads at once; the first damaged, changed or unreadable file is the error.
base::Status VerifyStoredFiles(const base::ContextPtr& ctx, engine::RestoreSource& source,
                               const std::vector<store::BackupFile>& files, int threads);

// ---- Sandbox helpers ----

// The first column of the first row of query run on conn: absent for NULL; "the query returned
// no column" for a statement without a result set; ErrNoRows() for a result without rows. Only the
// first row is read (the connection cannot be reused afterwards).
base::Result<std::optional<std::string>> FirstValue(const base::ContextPtr& ctx, dbconn::Conn& conn,
                                                    const std::string& query);

// Why an assertion may not run on a MySQL server (INTO, file reads, locks, sequences, in any
// spelling that comments or quoting may hide), or empty.
std::string UnsafeAssertion(std::string_view query);
// Runs query on conn in a read-only transaction that is rolled back, with a statement limit of
// 600 seconds (less when the context ends sooner) and at most one row sent, and gives its first
// value (as FirstValue); a session that cannot be made read-only fails before the query runs.
base::Result<std::optional<std::string>> ReadOnlyAssert(const base::ContextPtr& ctx, dbconn::Conn& conn,
                                                        const std::string& query);

// A name as a server with lower_case_table_names lctn compares it: lower-cased when lctn is not 0.
std::string FoldName(std::string_view name, int lctn);

}  // namespace brevane::mysql
