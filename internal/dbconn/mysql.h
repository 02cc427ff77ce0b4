#pragma once
// SQL over the client protocol to MySQL, MariaDB and Percona Server: a small connection pool
// opened for a database server record (credentials, address, TLS), the inspection of a server
// (ServerInfo, DBInfo), the export of its accounts and grants, and single global variables.
//
// Threads: a Pool may be used from several threads at once (it hands each query a connection of
// its own, at most two at a time, and makes callers wait for a free one). A Conn taken from a pool
// is used by one thread at a time. The free functions keep no shared state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dbconn/dbconn.h"
#include "internal/store/servers.h"

struct st_mysql;

namespace brevane::dbconn {

// A query parameter. The client substitutes parameters into the statement text in place of each
// "?" outside quoted text and names: NULL, a decimal number, or a string literal escaped by the
// client library for the connection's character set and SQL mode.
class Param {
 public:
  enum class Kind { kNull, kInt, kUint, kDouble, kText };
  Param(std::nullptr_t) : kind_(Kind::kNull) {}                      // NOLINT(runtime/explicit)
  Param(const char* s) : kind_(Kind::kText), text_(s) {}             // NOLINT(runtime/explicit)
  Param(std::string s) : kind_(Kind::kText), text_(std::move(s)) {}  // NOLINT(runtime/explicit)
  Param(std::string_view s) : kind_(Kind::kText), text_(s) {}        // NOLINT(runtime/explicit)
  Param(int v) : kind_(Kind::kInt), int_(v) {}                       // NOLINT(runtime/explicit)
  Param(long v) : kind_(Kind::kInt), int_(v) {}                      // NOLINT(runtime/explicit)
  Param(long long v) : kind_(Kind::kInt), int_(v) {}                 // NOLINT(runtime/explicit)
  Param(unsigned v) : kind_(Kind::kUint), uint_(v) {}                // NOLINT(runtime/explicit)
  Param(unsigned long v) : kind_(Kind::kUint), uint_(v) {}           // NOLINT(runtime/explicit)
  Param(unsigned long long v) : kind_(Kind::kUint), uint_(v) {}      // NOLINT(runtime/explicit)
  Param(double v) : kind_(Kind::kDouble), double_(v) {}              // NOLINT(runtime/explicit)
  Param(bool v) : kind_(Kind::kInt), int_(v ? 1 : 0) {}              // NOLINT(runtime/explicit)

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
};

// One column of a result row: the value as text, absent for NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// A whole result set.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// What runs SQL: a pool or one connection taken from it. Every call runs under ctx: when ctx ends
// the statement is abandoned (its connection is closed) and the context's error returned. Server
// errors read "Error <number> (<SQLSTATE>): <message>" (see ErrorNumber).
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs a statement and returns its whole result.
  virtual base::Result<Rows> Query(const base::ContextPtr& ctx, std::string_view sql,
                                   const std::vector<Param>& params = {}) = 0;
  // Runs a statement and hands its rows to fn one by one without holding the result in memory;
  // the first error of fn ends the statement and is returned.
  virtual base::Status QueryEach(const base::ContextPtr& ctx, std::string_view sql,
                                 const std::vector<Param>& params,
                                 const std::function<base::Status(const Row&)>& fn) = 0;
  // Runs a statement and returns the number of rows it changed.
  virtual base::Result<uint64_t> Exec(const base::ContextPtr& ctx, std::string_view sql,
                                      const std::vector<Param>& params = {}) = 0;
};

// One connection taken from a pool for a series of statements that must share a session (SET
// SESSION, temporary tables, locks). Destroying it gives the connection back to the pool (or closes
// it when a statement broke it). It may outlive the Pool object; it is then closed.
class Conn : public Querier {
 public:
  // The client library's handle, for protocols this interface does not cover; valid while the
  // Conn lives. Statements must not be run on it while a Querier call on this Conn runs.
  virtual st_mysql* Native() = 0;
};

// A connection pool for one database server record and one default database. At most two
// connections are open; a connection idle for 60 seconds is closed; an idle connection whose
// server went away is noticed and replaced before it is handed out.
class Pool : public Querier {
 public:
  // A connection for the caller alone until the Conn is destroyed; waits for a free one.
  virtual base::Result<std::unique_ptr<Conn>> Acquire(const base::ContextPtr& ctx) = 0;
  // Closes the idle connections; connections in use close when they are given back. Later calls
  // fail with "sql: database is closed". Also done by the destructor.
  virtual void Close() = 0;
};

// Opens a pool for the server record with the given default database (empty for none) and makes
// sure the server answers (15 seconds at most). Address from Addr of the record; TLS by its
// tls_mode: "disabled" none; "required" TLS without verification of the certificate; "verify" TLS
// 1.2 or later with the certificate chain verified against the record's CA certificate (the
// system's roots when it is blank) and the record's host name ("localhost" when empty); anything
// else TLS when the server offers it. In modes "required" and "verify" a server that offers no TLS
// is refused before any credential is sent, and only there may the password go in clear text.
// Errors: the address error of the record, "invalid CA certificate" (verify mode, a CA text
// without a PEM certificate), the TLS or connection error, or the first statement's error.
base::Result<std::unique_ptr<Pool>> Open(const base::ContextPtr& ctx, const store::Server& server,
                                         const std::string& database);

// Inspects the server: version, flavour, data directory, binary-log and replica state, the
// account's grants with warnings about missing privileges, and its databases (with table counts
// and sizes when with_sizes). Fails only when the server cannot be reached or its schema list
// cannot be read; any other failing query leaves its field empty. The engine field is not set.
base::Result<ServerInfo> Inspect(const base::ContextPtr& ctx, const store::Server& server, bool with_sizes);

// The server's schemas in name order; with sizes, the table count (tables and views), data and
// index bytes and the number of tables of other engines than InnoDB, RocksDB and TokuDB.
base::Result<std::vector<DBInfo>> ListDatabases(const base::ContextPtr& ctx, Querier& db, bool with_sizes);

// "mariadb", "percona" or "mysql" from the version and the version comment.
std::string DetectFlavor(std::string_view version, std::string_view comment);

// information_schema, performance_schema, sys and mysql (any case), and names beginning with "#".
bool IsSystemDB(std::string_view name);

// A single-quoted SQL string literal with backslash escapes (\\, \', \0, \n, \r, \Z).
std::string QuoteString(std::string_view s);

// A backtick-quoted identifier (backticks inside doubled).
std::string QuoteName(std::string_view name);

// The accounts and grants of the server as a SQL script, without root and the system accounts.
struct UsersScript {
  std::string script;
  int accounts = 0;
};
base::Result<UsersScript> DumpUsers(const base::ContextPtr& ctx, const store::Server& server);

// The value of a global variable ("SELECT @@GLOBAL.<name>"); NULL reads as empty. The name must
// be a plain variable name (letters, digits and "_"); others fail with "invalid variable name %q".
base::Result<std::string> GetGlobal(const base::ContextPtr& ctx, Querier& db, std::string_view name);

// ---- Helpers shared with the other MySQL code (and tested on their own) ----

// Inspect over an open pool or connection (all queries under ctx); the schema list's error is the
// only failure.
base::Result<ServerInfo> InspectWith(const base::ContextPtr& ctx, Querier& db, bool with_sizes);
// DumpUsers over one session (its statements share the session's settings).
base::Result<UsersScript> DumpUsersWith(const base::ContextPtr& ctx, Querier& session);

// (major, minor) of a version text; MariaDB's "5.5.5-" prefix is skipped; (0, 0) without a dot.
std::pair<int, int> ParseVersion(std::string_view version);

// A SHOW GRANTS line without its authentication clause: IDENTIFIED BY [PASSWORD] '…',
// IDENTIFIED VIA|WITH plugin [USING|AS|BY] '…' [OR …] are cut out up to REQUIRE, WITH or the end,
// so that no password or hash leaves the server.
std::string StripCredentials(std::string_view grant);

// Warnings about privileges a backup account may lack, from its grants.
std::vector<std::string> PrivilegeWarnings(const std::vector<std::string>& grants);

// Whether the server replicates from another: the flavour's replica status statements, in order;
// the first that runs decides (a row means a replica).
bool IsReplica(const base::ContextPtr& ctx, Querier& db, const std::string& flavor);

// Where a client connects for an address from Addr: network "unix" with the socket path, or "tcp"
// with host:port ([host]:port for an IPv6 literal).
store::DialTarget DialFor(const store::ServerAddr& addr);

// The number of a server or client-library error ("Error 1049 (42000): ..."), 0 for other errors.
int ErrorNumber(const base::Error& err);

}  // namespace brevane::dbconn
