// Inspection of MySQL, MariaDB and Percona servers, the export of accounts and grants, and the
// small text helpers of the MySQL code.

#include "internal/dbconn/mysql.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#include "internal/base/quote.h"
#include "internal/base/timeutil.h"

namespace brevane::dbconn {

using base::ErrorKind;

namespace {

// One limit shared by all the queries of an inspection, not a limit for each. Opening the
// connection comes before it and runs under the caller's context.
constexpr auto kInspectTimeout = std::chrono::seconds(60);

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The first column of the first row as text; empty on any failure, without rows, or for NULL.
std::string QueryString(const base::ContextPtr& ctx, Querier& db, std::string_view sql) {
  auto rows = db.Query(ctx, sql);
  if (!rows || rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) return {};
  return *rows->rows[0][0];
}

// A decimal integer; 0 when the text does not parse.
int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Unlike ParseInt this tells a real 0 from text that is not a number, so ListDatabases can skip a
// bad row instead of recording zero.
std::optional<int64_t> ParseIntStrict(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// PrivilegeWarnings looks for keyword in upper-cased grants, so it must be upper case itself;
// description is the text shown to the user.
struct Privilege {
  std::string_view keyword;
  std::string_view description;
};
constexpr Privilege kPrivileges[] = {
    {"SELECT", "SELECT (read data)"},
    {"SHOW VIEW", "SHOW VIEW (dump view)"},
    {"TRIGGER", "TRIGGER (dump trigger)"},
    {"EVENT", "EVENT (dump event)"},
    {"PROCESS", "PROCESS (xtrabackup/mariabackup)"},
    {"RELOAD", "RELOAD (FLUSH / backup lock)"},
    {"LOCK TABLES", "LOCK TABLES"},
};

}  // namespace

std::string DetectFlavor(std::string_view version, std::string_view comment) {
  std::string s = Lower(version);
  s += ' ';
  s += Lower(comment);
  // Checked over version and comment together, since either may carry the name:
  // "10.11.6-MariaDB-log" is enough by itself. MariaDB wins if both names occur.
  if (s.find("mariadb") != std::string::npos) return "mariadb";
  if (s.find("percona") != std::string::npos) return "percona";
  return "mysql";
}

bool IsSystemDB(std::string_view name) {
  if (!name.empty() && name[0] == '#') return true;
  std::string l = Lower(name);
  return l == "information_schema" || l == "performance_schema" || l == "sys" || l == "mysql";
}

// Relies on the server honouring backslash escapes: O'Brien becomes 'O\'Brien'. Under the
// NO_BACKSLASH_ESCAPES mode that literal would end early, which is why DumpUsersWith switches the
// mode off first.
std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

std::string QuoteName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    // A backtick in a name is doubled, so a`b becomes `a``b`. Backslashes mean nothing inside
    // backticks and pass through unchanged.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::pair<int, int> ParseVersion(std::string_view version) {
  // MariaDB can put "5.5.5-" in front of its real version for the sake of old replication clients;
  // "5.5.5-10.11.6-MariaDB" must give {10, 11}, not {5, 5}.
  if (version.starts_with("5.5.5-")) version.remove_prefix(6);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Stops after two parts, so the patch level is not looked at: "8.0.36" gives "8" and "0". Text
  // without a dot gives a single part and the result {0, 0}.
  while (parts.size() < 2) {
    size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(version.substr(start));
      break;
    }
    parts.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
  if (parts.size() < 2) return {0, 0};
  int major = static_cast<int>(ParseInt(parts[0]));
  if (major < 0) major = 0;
  std::string_view m = parts[1];
  size_t n = 0;
  while (n < m.size() && m[n] >= '0' && m[n] <= '9') ++n;
  // Only the leading digits count, so a minor part of "11-log" gives 11. Nine digits at most keep
  // the value within an int.
  int minor = n == 0 ? 0 : static_cast<int>(ParseInt(m.substr(0, std::min<size_t>(n, 9))));
  return {major, minor};
}

// Works in two passes. The first collects the bare words with their offsets, skipping quoted text
// and anything in parentheses, so a password or name cannot pass for a keyword. The second copies
// the line and leaves out the stretch from each IDENTIFIED to the word that ends its clause.
std::string StripCredentials(std::string_view grant) {
  // A word outside quotes and parentheses, upper-cased, with where it starts and ends.
  struct Word {
    std::string text;
    size_t begin = 0, end = 0;
  };
  std::vector<Word> words;
  int depth = 0;
  for (size_t i = 0; i < grant.size();) {
    char c = grant[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted literal or name: a doubled quote or (but for names) a backslash escapes.
      for (++i; i < grant.size(); ++i) {
        if (c != '`' && grant[i] == '\\') {
          ++i;
        } else if (grant[i] == c) {
          if (i + 1 < grant.size() && grant[i + 1] == c) {
            ++i;
          } else {
            break;
          }
        }
      }
      // Steps past the closing quote. With an unterminated quote i is already at or beyond the
      // end, and the outer loop stops.
      ++i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    auto word_char = [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
             ch == '$';
    };
    if (!word_char(c)) {
      ++i;
      continue;
    }
    size_t b = i;
    while (i < grant.size() && word_char(grant[i])) ++i;
    // Words in parentheses are dropped, but the offsets kept still index the original text, which
    // the second pass copies from.
    if (depth == 0) words.push_back({Upper(grant.substr(b, i - b)), b, i});
  }
  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k].text != "IDENTIFIED") continue;
    // The clause runs to the next REQUIRE or WITH (but the WITH of "IDENTIFIED WITH plugin"),
    // or to the end of the statement.
    size_t end = grant.size();
    size_t next = k + 1;
    for (size_t m = k + 1; m < words.size(); ++m) {
      // In "IDENTIFIED WITH 'plugin' AS '*AB12' REQUIRE NONE" the WITH at k + 1 belongs to the
      // clause and is passed over, and REQUIRE ends it. In "IDENTIFIED BY PASSWORD '*AB' WITH
      // GRANT OPTION" WITH is the third word after IDENTIFIED, so it ends the clause.
      if (words[m].text == "REQUIRE" || (words[m].text == "WITH" && m != k + 1)) {
        end = words[m].begin;
        next = m;
        break;
      }
      next = m + 1;
    }
    // The blanks before the clause go with it, but not back beyond what has already been copied.
    // One space is put back only if more text follows, so a clause at the end leaves no trailing
    // space.
    size_t start = words[k].begin;
    while (start > copied && (grant[start - 1] == ' ' || grant[start - 1] == '\t')) --start;
    out.append(grant.substr(copied, start - copied));
    if (end < grant.size()) out += ' ';
    copied = end;
    // The loop's ++k then lands on the word that ended the clause. Without such a word next is
    // words.size() and the loop finishes.
    k = next - 1;
  }
  out.append(grant.substr(copied));
  return out;
}

// A plain search for each keyword in all the grants joined together, whatever object they apply
// to: SELECT on a single database is enough to silence the SELECT warning. With no grants at all
// every entry of kPrivileges is reported.
std::vector<std::string> PrivilegeWarnings(const std::vector<std::string>& grants) {
  std::string all;
  for (size_t i = 0; i < grants.size(); ++i) {
    if (i > 0) all += '\n';
    all += grants[i];
  }
  all = Upper(all);
  std::vector<std::string> out;
  // Only the global form ends the check early; ALL PRIVILEGES on one database goes on to the
  // keyword search.
  if (all.find("ALL PRIVILEGES ON *.*") != std::string::npos) return out;
  for (const auto& p : kPrivileges) {
    if (all.find(p.keyword) == std::string::npos)
      out.push_back(fmt::format("The backup user may be missing the {} privilege.", p.description));
  }
  return out;
}

// Tries the preferred statement for the flavor and then the older common one, as a server answers
// a statement it does not know with an error. The first one accepted decides, even with no rows,
// which means not a replica. If both fail the answer is false, so missing rights look the same as
// a standalone server.
bool IsReplica(const base::ContextPtr& ctx, Querier& db, const std::string& flavor) {
  std::vector<std::string_view> statements;
  if (flavor == "mariadb") {
    statements = {"SHOW ALL SLAVES STATUS", "SHOW SLAVE STATUS"};
  } else {
    statements = {"SHOW REPLICA STATUS", "SHOW SLAVE STATUS"};
  }
  for (auto sql : statements) {
    auto rows = db.Query(ctx, sql);
    if (rows) return !rows->rows.empty();
  }
  return false;
}

// The schema list is required and its failure is returned. The sizes are extra: if their query
// fails or a row cannot be read, the database stays in the list with zeros.
base::Result<std::vector<DBInfo>> ListDatabases(const base::ContextPtr& ctx, Querier& db, bool with_sizes) {
  auto schemas = db.Query(ctx,
                          "SELECT SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME "
                          "FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME");
  if (!schemas) return base::Fail(schemas.error());
  std::vector<DBInfo> out;
  std::map<std::string, size_t> index;
  for (const Row& r : schemas->rows) {
    if (r.size() < 3 || !r[0])
      return base::Fail(ErrorKind::kCorrupt, "sql: unexpected row in the schema list");
    DBInfo d;
    d.name = *r[0];
    d.charset = r[1].value_or("");
    d.collation = r[2].value_or("");
    d.system = IsSystemDB(d.name);
    // Maps the name to a position and not a pointer, because out may reallocate as it grows.
    index[d.name] = out.size();
    out.push_back(std::move(d));
  }
  if (!with_sizes) return out;
  auto sizes = db.Query(ctx,
                        "SELECT TABLE_SCHEMA, COUNT(*), COALESCE(SUM(DATA_LENGTH+INDEX_LENGTH),0),\n"
                        "SUM(CASE WHEN TABLE_TYPE='BASE TABLE' AND ENGINE IS NOT NULL AND ENGINE NOT IN "
                        "('InnoDB','ROCKSDB','TokuDB') THEN 1 ELSE 0 END)\n"
                        "FROM information_schema.TABLES GROUP BY TABLE_SCHEMA");
  if (!sizes) return out;
  for (const Row& r : sizes->rows) {
    if (r.size() < 4 || !r[0] || !r[1]) continue;
    auto count = ParseIntStrict(*r[1]);
    if (!count) continue;
    // The sum is read as floating point and must use up the whole text. Skipping the row happens
    // before any field is set, so a database gets all three figures or none.
    double size = 0;
    if (r[2]) {
      char* end = nullptr;
      size = std::strtod(r[2]->c_str(), &end);
      if (end != r[2]->c_str() + r[2]->size() || !std::isfinite(size)) continue;
    }
    int64_t other = 0;
    if (r[3]) {
      auto v = ParseIntStrict(*r[3]);
      if (!v) continue;
      other = *v;
    }
    auto it = index.find(*r[0]);
    // A schema created between the two queries has sizes but no entry, and is passed over.
    if (it == index.end()) continue;
    DBInfo& d = out[it->second];
    d.tables = static_cast<int>(*count);
    d.size_bytes = static_cast<int64_t>(size);
    d.non_innodb = static_cast<int>(other);
  }
  return out;
}

base::Result<ServerInfo> Inspect(const base::ContextPtr& ctx, const store::Server& server, bool with_sizes) {
  auto pool = BRV_TRY(Open(ctx, server, ""));
  return InspectWith(base::WithTimeout(ctx, kInspectTimeout), *pool, with_sizes);
}

// The single values are best effort: QueryString turns a failure into an empty string, and the
// inspection goes on. Only a failed schema list makes the whole call fail. The flavor has to be
// known before the GTID and replica steps, which choose their statements by it.
base::Result<ServerInfo> InspectWith(const base::ContextPtr& c, Querier& db, bool with_sizes) {
  Querier* pool = &db;
  ServerInfo info;
  info.version = QueryString(c, *pool, "SELECT VERSION()");
  info.version_comment = QueryString(c, *pool, "SELECT @@version_comment");
  info.flavor = DetectFlavor(info.version, info.version_comment);
  std::tie(info.major, info.minor) = ParseVersion(info.version);
  info.datadir = QueryString(c, *pool, "SELECT @@datadir");
  info.log_bin = QueryString(c, *pool, "SELECT @@log_bin") == "1";
  info.binlog_format = QueryString(c, *pool, "SELECT @@binlog_format");
  if (info.flavor == "mariadb") {
    // MariaDB has no gtid_mode variable, so being able to read this one is taken as the sign of
    // its GTID support. A value of "0" counts too, since only an empty answer is refused.
    if (!QueryString(c, *pool, "SELECT @@gtid_strict_mode").empty()) info.gtid_mode = "MariaDB GTID";
  } else {
    info.gtid_mode = QueryString(c, *pool, "SELECT @@gtid_mode");
  }
  info.server_id = QueryString(c, *pool, "SELECT @@server_id");
  info.read_only = QueryString(c, *pool, "SELECT @@read_only") == "1";
  info.current_user = QueryString(c, *pool, "SELECT CURRENT_USER()");
  info.hostname = QueryString(c, *pool, "SELECT @@hostname");

  std::string up = QueryString(
      c, *pool, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='UPTIME'");
  if (!up.empty()) info.uptime = ParseInt(up);
  // MySQL 8 no longer has information_schema.GLOBAL_STATUS, so the first query fails there and
  // this one answers instead. SHOW STATUS returns name and value, hence the second column.
  if (info.uptime == 0) {
    auto rows = pool->Query(c, "SHOW GLOBAL STATUS LIKE 'Uptime'");
    if (rows && !rows->rows.empty() && rows->rows[0].size() >= 2 && rows->rows[0][1])
      info.uptime = ParseInt(*rows->rows[0][1]);
  }

  info.is_replica = IsReplica(c, *pool, info.flavor);

  if (auto grants = pool->Query(c, "SHOW GRANTS FOR CURRENT_USER()")) {
    for (const Row& r : grants->rows) {
      // The grants go to every role that may look at the server: never a password hash.
      if (!r.empty() && r[0]) info.grants.push_back(StripCredentials(*r[0]));
    }
  }
  // Runs on the stripped lines, which is enough because the privilege names stand before the
  // clause that was cut. If SHOW GRANTS failed the list is empty and every privilege is reported
  // as possibly missing.
  info.warnings = PrivilegeWarnings(info.grants);

  info.databases = BRV_TRY(ListDatabases(c, *pool, with_sizes));
  // Without with_sizes all sizes and table counts are 0, so the total stays 0 and no warning about
  // other storage engines appears.
  for (const DBInfo& d : info.databases) {
    info.total_bytes += d.size_bytes;
    if (d.non_innodb > 0 && !IsSystemDB(d.name)) {
      info.warnings.push_back(fmt::format(
          "Database `{}` has {} non-InnoDB tables (MyISAM/Aria...): lock-free logical backups cannot "
          "guarantee consistency for these tables.",
          d.name, d.non_innodb));
    }
  }
  return info;
}

base::Result<std::string> GetGlobal(const base::ContextPtr& ctx, Querier& db, std::string_view name) {
  // The name is pasted into the SQL text, since a variable name cannot be a bound parameter.
  // Letters, digits and underscores are all it may hold, and an empty name is refused.
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
  });
  if (!plain) return base::Fail(ErrorKind::kInvalid, "invalid variable name {}", base::Quote(name));
  auto rows = BRV_TRY(db.Query(ctx, "SELECT @@GLOBAL." + std::string(name)));
  if (rows.rows.empty() || rows.rows[0].empty())
    return base::Fail(ErrorKind::kNotFound, "sql: no rows in result set");
  // A variable that is NULL gives an empty string, not an error.
  return rows.rows[0][0].value_or("");
}

base::Result<UsersScript> DumpUsers(const base::ContextPtr& ctx, const store::Server& server) {
  auto pool = BRV_TRY(Open(ctx, server, ""));
  // The export needs one fixed session, not the pool: its SET SESSION statements affect just the
  // connection they run on.
  auto conn = BRV_TRY(pool->Acquire(ctx));
  return DumpUsersWith(ctx, *conn);
}

namespace {

// Whether a failed statement means the session itself is gone (killed, server gone away or shut
// down, connection lost, the task cancelled) rather than one statement being refused: the export
// then cannot be trusted to be complete.
bool SessionBroken(const base::ContextPtr& ctx, const base::Error& e) {
  if (ctx->Done()) return true;
  const int n = ErrorNumber(e);
  // 2000 to 2999 is the range of the MySQL client library's own errors, such as a lost connection.
  // Error 0 is treated as a broken session too. Other server errors count as a refusal of that one
  // statement.
  return n == 0 || n == 1053 || n == 1927 || (n >= 2000 && n < 3000);
}

base::Error ExportFailed(const base::Error& e) { return base::Error::Wrap(e, "accounts export"); }

}  // namespace

// Builds the script in an order that can be replayed: all roles, then the grants of roles, then
// each account followed by its grants. A refused statement leaves a comment and the export goes
// on, while a broken session fails it, so a cut-off script is not returned as complete. The
// session keeps the changed settings afterwards.
base::Result<UsersScript> DumpUsersWith(const base::ContextPtr& ctx, Querier& session) {
  Querier* conn = &session;
  (void)conn->Exec(ctx, "SET SESSION print_identified_with_as_hex = ON");
  // The account names below are sent as backslash-escaped literals; a server whose SQL mode turns
  // backslash escapes off would read them differently, so this session turns that mode off.
  (void)conn->Exec(ctx, "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')");
  // MariaDB marks its roles; MySQL has no such column (its roles are locked accounts, which
  // SHOW CREATE USER reproduces).
  auto users = conn->Query(ctx, "SELECT User, Host, is_role FROM mysql.user");
  // An error here usually means the is_role column does not exist, so the query is repeated
  // without it, unless the session is gone and a retry would be pointless.
  if (!users) {
    if (SessionBroken(ctx, users.error())) return base::Fail(ExportFailed(users.error()));
    users = conn->Query(ctx, "SELECT User, Host FROM mysql.user");
    if (!users) return base::Fail(users.error());
  }

  UsersScript out;
  std::string& s = out.script;
  s += "-- Users & grants exported by Brevane at " +
       base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                           base::Zone::Local()) +
       "\n";
  s += "-- Excludes root and system accounts. Apply with: mysql --force < this_file\n\n";

  std::vector<std::string> roles;
  std::vector<std::pair<std::string, std::string>> accounts;
  for (const Row& r : users->rows) {
    if (r.size() < 2 || !r[0] || !r[1]) continue;
    const std::string& user = *r[0];
    std::string l = Lower(user);
    // The empty name is the anonymous account. The "mysql." prefix covers the server's internal
    // accounts, such as mysql.sys and mysql.session.
    if (l.empty() || l == "root" || l == "mariadb.sys" || l == "debian-sys-maint" || l == "public" ||
        l.starts_with("mysql."))
      continue;
    // The fallback query returns two columns, so everything it lists is treated as an account.
    if (r.size() > 2 && r[2] && Upper(*r[2]) == "Y") {
      roles.push_back(user);
    } else {
      accounts.emplace_back(user, *r[1]);
    }
  }

  // The grants of one account or role; a refused statement leaves a comment, a broken session
  // fails the export.
  auto grants_of = [&](const std::string& who) -> base::Status {
    // who goes into the statement as it is, so callers pass it already quoted.
    auto grants = conn->Query(ctx, "SHOW GRANTS FOR " + who);
    if (!grants) {
      if (SessionBroken(ctx, grants.error())) return base::Fail(ExportFailed(grants.error()));
      s += "-- the grants of " + who + " could not be read: " + grants.error().Message() + "\n";
      return base::Ok();
    }
    for (const Row& g : grants->rows) {
      // The lines are kept whole here, unlike in InspectWith: the script is meant to recreate the
      // accounts.
      if (!g.empty() && g[0]) s += *g[0] + ";\n";
    }
    return base::Ok();
  };

  // Roles first, all of them before any grant, so that grants of roles to roles and to users load.
  for (const std::string& role : roles) s += "CREATE ROLE IF NOT EXISTS " + QuoteString(role) + ";\n";
  if (!roles.empty()) s += "\n";
  for (const std::string& role : roles) {
    BRV_TRY(grants_of(QuoteString(role)));
    s += "\n";
    ++out.accounts;
  }

  for (const auto& [user, host] : accounts) {
    std::string account = QuoteString(user) + "@" + QuoteString(host);
    auto create = conn->Query(ctx, "SHOW CREATE USER " + account);
    if (!create) {
      // A refusal falls through with stmt empty, which the check below turns into a "skipped"
      // comment carrying the error.
      if (SessionBroken(ctx, create.error())) return base::Fail(ExportFailed(create.error()));
    }
    std::string stmt;
    if (create && !create->rows.empty() && !create->rows[0].empty() && create->rows[0][0]) {
      stmt = *create->rows[0][0];
    }
    if (!Upper(stmt).starts_with("CREATE USER ")) {
      // Never an account without its credentials (and no grants, which could create one): a
      // restore would make a login without a password.
      s += "-- skipped " + account + ": " +
           (create ? std::string("SHOW CREATE USER gave no statement") : create.error().Message()) + "\n\n";
      continue;
    }
    // Looks at the start only, so the same words later in the statement do not count. "CREATE USER
    // " is 12 characters long, which is what substr(12) removes before the longer form goes in
    // front: CREATE USER 'a'@'%' becomes CREATE USER IF NOT EXISTS 'a'@'%'.
    if (Upper(stmt.substr(0, 40)).find("IF NOT EXISTS") == std::string::npos) {
      stmt = "CREATE USER IF NOT EXISTS " + stmt.substr(12);
    }
    s += stmt + ";\n";
    BRV_TRY(grants_of(account));
    s += "\n";
    // Counts roles and written accounts together; skipped accounts do not reach this line.
    ++out.accounts;
  }
  s += "FLUSH PRIVILEGES;\n";
  return out;
}

}  // namespace brevane::dbconn
