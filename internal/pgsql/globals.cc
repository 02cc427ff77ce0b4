/*
 * Runs the role statements of a backup's roles script on the target server. RestoreGlobals reads
 * the whole script, SplitSQL cuts it into statements, and Classify sorts each by its leading
 * words, using ParseIdent for the role name that decides whether a CREATE or ALTER runs. Two sets
 * steer the loop: roles found on the target beforehand and roles created in this run. A statement
 * that fails is logged and counted, while an unreadable script, a target that cannot be reached or
 * an ended context fails the restore.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/restore.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace {
constexpr std::string_view kWS = " \t\r\n\v\f";
std::string TrimCopy(std::string_view s) {
  size_t b = s.find_first_not_of(kWS);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kWS) - b + 1));
}
bool IdentByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 128; }
}  // namespace

// A digit may not come first in a tag, so the parameter "$1" gives nullopt while "$a1$" is
// returned whole. Text that ends before the second "$" gives nullopt too.
std::optional<std::string> DollarTag(std::string_view t) {
  if (t.empty() || t[0] != '$') return std::nullopt;
  for (size_t i = 1; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '$') return std::string(t.substr(0, i + 1));
    bool ok = std::isalpha(c) || c == '_' || c >= 128 || (i > 1 && std::isdigit(c));
    if (!ok) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> SplitSQL(std::string_view t) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string s = TrimCopy(cur);
    if (!s.empty()) out.push_back(std::move(s));
    cur.clear();
  };
  size_t i = 0, n = t.size();
  while (i < n) {
    char c = t[i];
    // A backslash opens a meta-command only when no statement is pending and nothing but blanks
    // precede it on its line. The skip stops at the newline, which the loop then reads as ordinary
    // whitespace.
    if (c == '\\' && TrimCopy(cur).empty()) {
      size_t j = i;
      bool line_start = true;
      while (j > 0) {
        char p = t[j - 1];
        if (p == '\n') break;
        if (p != ' ' && p != '\t' && p != '\r') {
          line_start = false;
          break;
        }
        --j;
      }
      if (line_start) {
        size_t nl = t.find('\n', i);
        i = nl == std::string_view::npos ? n : nl;
        continue;
      }
    }
    if (c == '-' && i + 1 < n && t[i + 1] == '-') {
      size_t nl = t.find('\n', i);
      i = nl == std::string_view::npos ? n : nl;
      continue;
    }
    if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (t[i] == '/' && i + 1 < n && t[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (t[i] == '*' && i + 1 < n && t[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      cur += ' ';
      continue;
    }
    if (c == '\'' || c == '"') {
      bool esc = false;
      // Backslash escapes count only in E'...' strings. The byte before the E must not belong to a
      // word, or the E would be the last letter of a longer name.
      if (c == '\'' && i > 0 && (t[i - 1] == 'E' || t[i - 1] == 'e')) {
        esc = i < 2 || !IdentByte(static_cast<unsigned char>(t[i - 2]));
      }
      cur += c;
      ++i;
      while (i < n) {
        char d = t[i];
        if (esc && d == '\\' && i + 1 < n) {
          cur += d;
          cur += t[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
        if (d == c) {
          // A doubled quote stands for one quote inside the text: in 'a''b' the scan goes on past
          // the middle pair and ends at the last quote.
          if (i < n && t[i] == c) {
            cur += c;
            ++i;
            continue;
          }
          break;
        }
      }
      continue;
    }
    if (c == '$') {
      if (auto tag = DollarTag(t.substr(i))) {
        // The body is copied unread, so semicolons and quotes in it split nothing. Without a
        // closing tag the rest of the text becomes part of the last statement.
        size_t end = t.find(*tag, i + tag->size());
        if (end == std::string_view::npos) {
          cur.append(t.substr(i));
          i = n;
          break;
        }
        cur.append(t.substr(i, end + tag->size() - i));
        i = end + tag->size();
        continue;
      }
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    cur += c;
    ++i;
  }
  flush();
  return out;
}

std::string ParseIdent(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  std::string out;
  if (i < t.size() && t[i] == '"') {
    for (++i; i < t.size(); ++i) {
      if (t[i] == '"') {
        if (i + 1 < t.size() && t[i + 1] == '"') {
          out += '"';
          ++i;
          continue;
        }
        break;
      }
      out += t[i];
    }
    return out;
  }
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') break;
    out += c;
  }
  return out;
}

// Upper-casing works byte by byte, so offsets in the copy also fit the original, from which the
// name is cut with its letter case intact. The 12 and 11 are the lengths of "CREATE ROLE " and
// "ALTER ROLE ".
std::pair<std::string, std::string> Classify(std::string_view statement) {
  std::string up(statement);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up.starts_with("CREATE ROLE ")) return {"create role", ParseIdent(statement.substr(12))};
  if (up.starts_with("ALTER ROLE ")) return {"alter role", ParseIdent(statement.substr(11))};
  // This has to come before the membership test: a grant on a tablespace contains " ON " and would
  // otherwise end up as a refused statement instead of a counted tablespace.
  if (up.starts_with("CREATE TABLESPACE ") || up.starts_with("ALTER TABLESPACE ") ||
      up.starts_with("COMMENT ON TABLESPACE ") ||
      (up.starts_with("GRANT ") && up.find(" ON TABLESPACE ") != std::string::npos))
    return {"tablespace", ""};
  // Role memberships have no ON clause; GRANT/REVOKE of object rights are not role statements.
  if ((up.starts_with("GRANT ") || up.starts_with("REVOKE ")) && up.find(" ON ") == std::string::npos)
    return {"role", ""};
  if (up.starts_with("COMMENT ON ROLE ") || up.starts_with("SET ")) return {"role", ""};
  return {"", ""};
}

std::string Shorten(std::string_view text, size_t n) {
  std::string one;
  bool space = false;
  for (char c : text) {
    if (kWS.find(c) != std::string_view::npos) {
      space = true;
      continue;
    }
    if (space && !one.empty()) one += ' ';
    space = false;
    one += c;
  }
  std::vector<size_t> starts;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others are recorded. With n
  // = 4, "abcdef" is cut at starts[3] and becomes "abc…", four code points with the ellipsis.
  for (size_t i = 0; i < one.size(); ++i)
    if ((static_cast<unsigned char>(one[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= n) return one;
  return one.substr(0, n == 0 ? 0 : starts[n - 1]) + "…";
}

base::Status RestoreGlobals(const engine::Env& env, engine::RestoreSource& source,
                            const engine::RestoreSpec& spec,
                            const std::map<std::string, store::BackupFile>& files) {
  auto it = files.find("_globals.sql");
  if (it == files.end()) {
    env.log->Print("The backup contains no roles — skipping");
    return base::Ok();
  }
  env.log->Print("Restoring roles (statements that fail are logged and skipped)");
  engine::OpenedFile f = BRV_TRY(source.Open(env.ctx, it->second));
  // A longer script fails whole: running it cut would create only some of the roles.
  auto text = base::ReadAll(*f.reader, kMaxGlobalsBytes);
  // Called before either error is looked at, so the source also hears of a failed read. The read's
  // own error is then reported ahead of this one.
  auto done = f.done(text.has_value());
  if (!text) return base::Fail(base::Wrap(text.error(), "_globals.sql"));
  if (!done) return base::Fail(done.error());
  auto conn = BRV_TRY(AdminConn(env.ctx, spec.target));
  Rows existing_rows = BRV_TRY(conn->Query(env.ctx, "SELECT rolname FROM pg_roles"));
  std::set<std::string> existing;
  for (const auto& r : existing_rows.rows)
    if (!r.empty() && r[0]) existing.insert(*r[0]);
  std::string me = conn->Scalar(env.ctx, "SELECT current_user::text");
  std::set<std::string> created;
  std::vector<std::string> left;
  int tablespaces = 0, failed = 0, refused = 0;
  for (const auto& stmt : SplitSQL(*text)) {
    auto [kind, role] = Classify(stmt);
    // Only a role whose CREATE succeeded in this run is altered. That leaves the attributes of
    // existing roles and of the restore account alone, and drops the ALTER of a role that could
    // not be created.
    if (kind == "alter role" && !created.contains(role)) continue;
    if (kind == "tablespace") {
      ++tablespaces;
      continue;
    }
    if (kind == "create role" && (existing.contains(role) || role == me || role.starts_with("pg_"))) {
      left.push_back(role);
      continue;
    }
    if (kind.empty()) {
      // Only role statements run: anything else in the script (a tampered or foreign file) would
      // run with the restore account's rights.
      env.log->Printf("  skipped (not a role statement): {}", Shorten(stmt, 120));
      ++refused;
      continue;
    }
    if (auto st = conn->Exec(env.ctx, stmt); !st) {
      if (env.ctx->Done()) return base::Fail(env.ctx->Err().error());
      env.log->Printf("  ✗ {}: {}", Shorten(stmt, 120), st.error().Message());
      ++failed;
      continue;
    }
    if (kind == "create role") created.insert(role);
  }
  env.log->Printf("Roles: {} created, {} already on the target (left as they are)", created.size(),
                  left.size());
  if (tablespaces > 0) {
    env.log->Printf(
        "NOTE: {} tablespace(s) in the backup were not created (their directories belong to the source "
        "server)",
        tablespaces);
  }
  if (refused > 0)
    env.log->Printf("NOTE: {} statement(s) that are not role statements were skipped", refused);
  if (failed > 0) env.log->Printf("{} role statement(s) failed (see above)", failed);
  return base::Ok();
}

}  // namespace brevane::pgsql
