/*
 * Describes a server through one administration connection: version, settings, rights of the
 * account, databases and the warnings a backup operator should see. Inspect fills the ServerInfo
 * in steps. RoleOf adds the grants and answers the two flags the warnings depend on, then
 * ListDatabases supplies the databases whose sizes are summed. Failing to connect or to list the
 * databases fails the call, whereas a failed rights query only counts as having no rights.
 */
#include <fmt/format.h>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"

namespace brevane::pgsql {

namespace {

// Superuser and read-all flags of the connected account; its rights go to info.grants.
std::pair<bool, bool> RoleOf(const base::ContextPtr& ctx, Conn& c, dbconn::ServerInfo& info) {
  auto r = c.Query(ctx,
                   "SELECT rolsuper, rolcreatedb, rolreplication, rolbypassrls FROM pg_roles WHERE rolname = "
                   "current_user");
  if (!r || r->rows.empty() || r->rows[0].size() < 4) return {false, false};
  const auto& row = r->rows[0];
  // The order must match the columns of the SELECT above, since the loop pairs them by index.
  const char* names[] = {"SUPERUSER", "CREATEDB", "REPLICATION", "BYPASSRLS"};
  for (size_t i = 0; i < 4; ++i)
    if (row[i] && *row[i] == "t") info.grants.emplace_back(names[i]);
  // A superuser passes pg_has_role for every role, so the membership query below would list roles
  // that were never granted. Read-all is implied here.
  if (row[0] && *row[0] == "t") return {true, true};
  auto m = c.Query(ctx,
                   "SELECT r.rolname FROM pg_roles r WHERE r.rolname IN "
                   "('pg_read_all_data','pg_write_all_data','pg_monitor','pg_read_all_settings')\n"
                   "\t\tAND pg_has_role(current_user, r.oid, 'MEMBER') ORDER BY 1");
  if (!m) return {false, false};
  bool read_all = false;
  for (const auto& row2 : m->rows) {
    if (row2.empty() || !row2[0]) continue;
    info.grants.push_back("member of " + *row2[0]);
    if (*row2[0] == "pg_read_all_data") read_all = true;
  }
  return {false, read_all};
}

base::Result<std::vector<dbconn::DBInfo>> ListDatabases(const base::ContextPtr& ctx, Conn& c,
                                                        const store::Server& server, bool with_sizes) {
  // pg_database_size raises an error for an account lacking the rights, and one such row would
  // fail the whole list. The CASE therefore asks for a size only where CONNECT is held, and gives
  // 0 elsewhere.
  Rows r = BRV_TRY(c.Query(
      ctx,
      "SELECT datname, pg_encoding_to_char(encoding), datcollate, datallowconn, datistemplate,\n"
      "\t\thas_database_privilege(oid, 'CONNECT'),\n"
      "\t\tCASE WHEN $1 AND has_database_privilege(oid, 'CONNECT') THEN pg_database_size(oid) ELSE 0 END\n"
      "\t\tFROM pg_database ORDER BY datname",
      {with_sizes ? "true" : "false"}));
  std::vector<dbconn::DBInfo> out;
  std::vector<size_t> open;
  for (const auto& row : r.rows) {
    if (row.size() < 7) return base::Fail(base::ErrorKind::kUnknown, "short row in the database list");
    auto val = [&](size_t i) { return row[i].value_or(""); };
    dbconn::DBInfo d;
    d.name = val(0);
    d.charset = val(1);
    d.collation = val(2);
    d.size_bytes = std::atoll(val(6).c_str());
    d.system = d.name == "template0" || d.name == "template1" || val(3) != "t" || val(4) == "t";
    // The index is taken before the push_back, so it is the position this entry is about to get.
    // Only these databases are opened for the table count.
    if (!d.system && val(5) == "t") open.push_back(out.size());
    out.push_back(std::move(d));
  }
  if (with_sizes) {
    // pg_class is local to each database, so counting tables takes a connection per database. Each
    // gets at most 10 seconds within the caller's deadline. One that cannot be opened keeps its
    // default count, and the list is still returned.
    for (size_t i : open) {
      if (ctx->Done()) break;
      auto sub = base::WithTimeout(ctx, std::chrono::seconds(10));
      auto conn = Connect(sub, server, out[i].name);
      if (!conn) continue;
      std::string n = (*conn)->Scalar(
          sub,
          "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
          "\t\t\t\tWHERE c.relkind IN ('r','p') AND NOT c.relispartition AND n.nspname NOT IN "
          "('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' AND "
          "n.nspname NOT LIKE 'pg\\_temp\\_%'");
      out[i].tables = std::atoi(n.c_str());
    }
  }
  return out;
}

}  // namespace

base::Result<dbconn::ServerInfo> Driver::Inspect(const base::ContextPtr& parent, const store::Server& server,
                                                 bool with_sizes) const {
  auto conn = BRV_TRY(AdminConn(parent, server));
  // The 60 seconds start once the connection stands and cover everything after it, the table
  // counts of all databases included.
  auto ctx = base::WithTimeout(parent, std::chrono::seconds(60));
  dbconn::ServerInfo info;
  info.engine = "postgres";
  info.flavor = "postgres";
  auto q = [&](const char* sql) { return conn->Scalar(ctx, sql); };
  info.version = q("SELECT current_setting('server_version')");
  info.version_comment = q("SELECT version()");
  long long num = std::atoll(q("SELECT current_setting('server_version_num')").c_str());
  // From version 10 on the number is major * 10000 + minor: 160004 gives 16 and 4. Before that it
  // held three parts: 90624 gives major 9, and 90624 / 100 % 100 gives minor 6.
  if (num > 0) {
    info.major = static_cast<int>(num / 10000);
    info.minor = static_cast<int>(num % 10000);
    if (info.major < 10) info.minor = static_cast<int>((num / 100) % 100);
  }
  info.datadir = q("SELECT current_setting('data_directory', true)");
  info.wal_level = q("SELECT current_setting('wal_level')");
  info.is_replica = q("SELECT pg_is_in_recovery()::text") == "true";
  info.read_only = q("SELECT current_setting('default_transaction_read_only')") == "on";
  info.current_user = q("SELECT current_user::text");
  // inet_server_addr() is NULL over a Unix socket, which is when the last text of the coalesce is
  // used.
  info.hostname =
      q("SELECT coalesce(nullif(current_setting('cluster_name'), ''), host(inet_server_addr()), 'local "
        "socket')");
  std::string up = q("SELECT extract(epoch FROM now() - pg_postmaster_start_time())::bigint::text");
  if (!up.empty()) info.uptime = std::atoll(up.c_str());
  auto [super, read_all] = RoleOf(ctx, *conn, info);
  if (!super && !read_all) {
    info.warnings.emplace_back(
        "The backup account is neither a superuser nor a member of pg_read_all_data (PostgreSQL 14+): "
        "pg_dump stops "
        "at the first table, sequence or schema it may not read. GRANT pg_read_all_data TO the account, or "
        "back up "
        "with the owner of the databases.");
  }
  if (!super) {
    info.warnings.emplace_back(
        "Roles are backed up without their passwords: pg_dumpall reads them from pg_authid, which only "
        "superusers "
        "may read.");
  }
  if (info.is_replica) {
    info.warnings.emplace_back(
        "This is a standby: a long pg_dump can be canceled by recovery conflicts (raise "
        "max_standby_streaming_delay "
        "or turn on hot_standby_feedback).");
  }
  info.databases = BRV_TRY(ListDatabases(ctx, *conn, server, with_sizes));
  // Without with_sizes each size is 0, and so is the total.
  for (const auto& d : info.databases) info.total_bytes += d.size_bytes;
  return info;
}

}  // namespace brevane::pgsql
