/*
 * Examines databases on a sandbox server and drops them by name. The checker keeps one session per
 * database and answers counts, estimates and lists from the catalogs; listing tables also records
 * how each joined name splits into schema and table, which later exact counts use. An assertion
 * runs one query in a read-only session and returns its first cell as text. On a superuser's
 * server that session belongs to a temporary role, which has to outlive the session and is dropped
 * after it.
 */
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <random>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace {

// Lists ordinary tables only: a partitioned parent is left out while its leaf partitions appear
// under their own names. Tables that belong to an extension are skipped.
constexpr const char* kUserTables =
    "SELECT n.nspname, c.relname, c.reltuples::bigint FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace\n"
    "\tWHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE "
    "'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp\\_%'\n"
    "\tAND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid "
    "AND "
    "d.deptype = 'e')";

// The name prefix of the roles drill assertions run as on a superuser's sandbox.
constexpr std::string_view kDrillRole = "brevane_drill_reader";

// Sessions and recorded names are filled on demand and without a lock, so one instance serves one
// thread at a time.
class PGCheck final : public engine::CheckConn {
 public:
  explicit PGCheck(store::Server s) : s_(std::move(s)) {}
  // Ends the sessions but keeps the recorded names; a later call would simply connect again.
  base::Status Close() override {
    conns_.clear();
    return base::Ok();
  }
  base::Result<int64_t> Count(const base::ContextPtr& ctx, const std::string& database,
                              const std::string& table) override {
    Conn* c = BRV_TRY(conn(ctx, database));
    std::pair<std::string, std::string> parts;
    // The recorded parts come first because a joined name can be ambiguous. Splitting a.b.c at the
    // first dot gives schema a and table b.c, which is wrong for schema a.b and table c. The split
    // serves names that were not listed before.
    auto& listed = names_[database];
    if (auto it = listed.find(table); it != listed.end()) {
      parts = it->second;
    } else {
      size_t dot = table.find('.');
      parts = dot == std::string::npos ? std::pair{std::string(), table}
                                       : std::pair{table.substr(0, dot), table.substr(dot + 1)};
    }
    // ONLY leaves out the rows of inheriting tables, which are listed and counted under their own
    // names.
    Rows r = BRV_TRY(c->Query(
        ctx, "SELECT count(*) FROM ONLY " + QuoteIdent(parts.first) + "." + QuoteIdent(parts.second)));
    if (r.rows.empty() || !r.rows[0][0]) return base::Fail(base::ErrorKind::kUnknown, "no count");
    return std::stoll(*r.rows[0][0]);
  }
  base::Result<std::map<std::string, int64_t>> Estimate(const base::ContextPtr& ctx,
                                                        const std::string& database) override {
    Conn* c = BRV_TRY(conn(ctx, database));
    // The estimate is read from reltuples, which a freshly loaded table does not have until it is
    // analyzed.
    BRV_TRY(c->Exec(ctx, "ANALYZE"));
    return tables(ctx, database);
  }
  // Stored names are case-sensitive in PostgreSQL, where "Orders" and orders are two tables, so
  // nothing is folded.
  std::string Fold(std::string_view name) const override { return std::string(name); }
  // Counts tables, views, materialized views and foreign tables. Partitions are left out, so a
  // table with 12 partitions counts once. Unlike kUserTables, this includes what extensions own.
  base::Result<int64_t> Objects(const base::ContextPtr& ctx, const std::string& database) override {
    Conn* c = BRV_TRY(conn(ctx, database));
    Rows r = BRV_TRY(
        c->Query(ctx,
                 "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
                 "\t\tWHERE c.relkind IN ('r','p','v','m','f') AND NOT c.relispartition AND n.nspname NOT IN "
                 "('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT "
                 "LIKE 'pg\\_temp\\_%'"));
    if (r.rows.empty() || !r.rows[0][0]) return base::Fail(base::ErrorKind::kUnknown, "no count");
    return std::stoll(*r.rows[0][0]);
  }
  // Skips ANALYZE since only the names are used. They come out sorted, as the keys of a map, and
  // are recorded for Count on the way.
  base::Result<std::vector<std::string>> Tables(const base::ContextPtr& ctx,
                                                const std::string& database) override {
    auto est = BRV_TRY(tables(ctx, database));
    std::vector<std::string> out;
    for (const auto& [k, v] : est) out.push_back(k);
    return out;
  }

 private:
  // The pointer stays owned by conns_ and is valid until Close. A failed connect stores nothing,
  // so the next call tries again.
  base::Result<Conn*> conn(const base::ContextPtr& ctx, const std::string& database) {
    auto it = conns_.find(database);
    if (it != conns_.end()) return it->second.get();
    auto c = BRV_TRY(Connect(ctx, s_, database));
    Conn* p = c.get();
    conns_[database] = std::move(c);
    return p;
  }
  base::Result<std::map<std::string, int64_t>> tables(const base::ContextPtr& ctx,
                                                      const std::string& database) {
    Conn* c = BRV_TRY(conn(ctx, database));
    Rows r = BRV_TRY(c->Query(ctx, kUserTables));
    std::map<std::string, int64_t> est;
    std::map<std::string, std::pair<std::string, std::string>> names;
    for (const auto& row : r.rows) {
      if (row.size() < 3 || !row[0] || !row[1]) continue;
      std::string key = *row[0] + "." + *row[1];
      int64_t n = row[2] ? std::stoll(*row[2]) : 0;
      // PostgreSQL can report -1 for a table that was never analyzed; that becomes 0.
      est[key] = n < 0 ? 0 : n;
      names[key] = {*row[0], *row[1]};
    }
    // Replaces the whole list, so dropped tables disappear from it. A failed query returns earlier
    // and keeps the former list.
    names_[database] = std::move(names);
    return est;
  }

  store::Server s_;
  std::map<std::string, std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> names_;
};

}  // namespace

base::Result<std::unique_ptr<engine::CheckConn>> Driver::OpenCheck(const base::ContextPtr& ctx,
                                                                   const store::Server& server) const {
  // Connects only to report an unreachable server or a refused login here; the checker opens its
  // own sessions later.
  BRV_TRY(AdminConn(ctx, server));
  return std::make_unique<PGCheck>(server);
}

namespace {

// Writes two digits per byte, high half first: 0x3c gives 3 and then c. Six bytes make 12
// characters.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// A login role of its own for one assertion on a superuser's sandbox: no attributes, a random
// password, and SELECT on the drill database's tables granted inside that database. A session of
// the superuser that switched roles could switch back (RESET ROLE, set_config), so the query gets
// a session of the reader itself. Dropped again when the assertion ends.
class Reader {
 public:
  Reader(const store::Server& server, std::string database)
      : server_(server), database_(std::move(database)) {}
  ~Reader() {
    // Without a created role there is nothing to undo, as on a server whose account is not a
    // superuser.
    if (!created_) return;
    // Outside the caller's context: the role goes also after a cancelled assertion.
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    // DROP ROLE fails while the role still holds privileges. DROP OWNED revokes them, but only in
    // the connected database, so it runs in the drill database and comes first.
    if (auto c = Connect(ctx, server_, database_)) {
      (void)(*c)->Exec(ctx, "DROP OWNED BY " + QuoteIdent(name_));
    }
    if (auto a = AdminConn(ctx, server_)) (void)(*a)->Exec(ctx, "DROP ROLE IF EXISTS " + QuoteIdent(name_));
  }
  // The session passed in must be connected to the drill database, since the grants take effect
  // where they are run. The result is the same server with the new role's login.
  base::Result<store::Server> Create(const base::ContextPtr& ctx, Conn& c) {
    // The name has 20 + 1 + 12 = 33 characters, below PostgreSQL's limit of 63 bytes, so it is not
    // cut short and the later drop finds it.
    name_ = std::string(kDrillRole) + "_" + RandomHex(6);
    std::string password = RandomHex(24);
    std::string role = QuoteIdent(name_);
    BRV_TRY(c.Exec(ctx, "CREATE ROLE " + role +
                            " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS "
                            "NOINHERIT CONNECTION LIMIT 2 PASSWORD " +
                            QuoteLiteral(password) + " VALID UNTIL " + QuoteLiteral("infinity")));
    // Set before the grants, so that the destructor removes the role even when one of them fails.
    created_ = true;
    Rows schemas =
        BRV_TRY(c.Query(ctx,
                        "SELECT nspname FROM pg_namespace WHERE nspname NOT IN "
                        "('pg_catalog','information_schema') AND nspname NOT LIKE 'pg\\_toast%' AND "
                        "nspname NOT LIKE 'pg\\_temp\\_%'"));
    for (const auto& row : schemas.rows) {
      if (row.empty() || !row[0]) continue;
      std::string s = QuoteIdent(*row[0]);
      // SELECT on a table is of no use without USAGE on its schema, so each schema gets both. The
      // grants cover what exists now, not tables created later.
      BRV_TRY(c.Exec(ctx, "GRANT USAGE ON SCHEMA " + s + " TO " + role));
      BRV_TRY(c.Exec(ctx, "GRANT SELECT ON ALL TABLES IN SCHEMA " + s + " TO " + role));
      BRV_TRY(c.Exec(ctx, "GRANT SELECT ON ALL SEQUENCES IN SCHEMA " + s + " TO " + role));
    }
    store::Server as = server_;
    as.username = name_;
    as.password = password;
    return as;
  }

 private:
  store::Server server_;
  std::string database_;
  std::string name_;
  bool created_ = false;
};

}  // namespace

// Returns the first cell of the first row, ignoring the rest. An empty optional means SQL NULL,
// while a result without rows is an error of its own.
base::Result<std::optional<std::string>> Driver::Assert(const base::ContextPtr& ctx,
                                                        const store::Server& server,
                                                        const std::string& database,
                                                        const std::string& query) const {
  // Declared first so that it is dropped after every session of its role has ended.
  Reader reader(server, database);
  auto c = BRV_TRY(Connect(ctx, server, database));
  // The cast makes the server send true; an uncast boolean would arrive as t and never match.
  if (c->Scalar(ctx, "SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user") == "true") {
    // A read-only session alone does not stop a superuser's functions (files, programs, signals,
    // other databases through them).
    store::Server as = BRV_TRY(reader.Create(ctx, *c));
    // Replacing c also ends the superuser's session before the query runs.
    c = BRV_TRY(Connect(ctx, as, database));
  }
  // The query does not run unless this succeeds, whereas a failure to set the time limit is
  // ignored.
  BRV_TRY(c->Exec(ctx, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
  (void)c->Exec(ctx, "SET statement_timeout = '600s'");
  auto result = c->Simple(ctx, query);
  c.reset();  // the reader's session ends before its role is dropped
  Rows r = BRV_TRY(std::move(result));
  // A statement such as SET yields no columns at all, which is told apart from a SELECT that found
  // no rows.
  if (r.columns.empty()) return base::Fail(base::ErrorKind::kInvalid, "the query returned no column");
  if (r.rows.empty()) return base::Fail(engine::ErrNoRows());
  const auto& v = r.rows[0][0];
  if (!v) return std::optional<std::string>{};
  // A boolean cell arrives as t or f and is spelled out, so SELECT 1 = 1 gives true.
  if (r.types[0] == 16) return std::optional<std::string>(*v == "t" ? "true" : "false");
  return std::optional<std::string>(*v);
}

// Tries each name even after one fails. A name that cannot be dropped goes to left with its
// message; error is set only when the server cannot be reached, and then every name is left. The
// unnamed flag has no effect here.
engine::DropOutcome Driver::DropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                          const std::vector<std::string>& names, bool,
                                          tasklog::Logger& log) const {
  engine::DropOutcome out;
  auto c = AdminConn(ctx, server);
  if (!c) {
    out.left = names;
    out.error = c.error();
    return out;
  }
  // WITH (FORCE), which ends other sessions on the database, exists from PostgreSQL 13 on. A
  // server reporting 150004 gets it, one reporting 120017 does not. Text that is not a number
  // reads as 0 and gives the plain form.
  long long num = std::atoll((*c)->Scalar(ctx, "SELECT current_setting('server_version_num')").c_str());
  for (const auto& n : names) {
    std::string sql = "DROP DATABASE IF EXISTS " + QuoteIdent(n) + (num >= 130000 ? " WITH (FORCE)" : "");
    log.Print(sql);
    // With IF EXISTS, a database that is already gone counts as dropped.
    if (auto st = (*c)->Exec(ctx, sql); !st) {
      out.left.push_back(n);
      out.messages.push_back(n + ": " + st.error().Message());
    }
  }
  return out;
}

}  // namespace brevane::pgsql
