// The drill sandbox of the MySQL driver: names for the restored copies, the connection that lists
// and counts their tables, read-only assertions and the clean-up of the copies.

#include <fmt/format.h>
#include <locale.h>
#include <mysql.h>
#include <re2/re2.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "internal/base/quote.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/sqltokens.h"
#include "internal/mysql/restore.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mysql {
namespace {

constexpr size_t kIdentifierChars = 64;

// Number of UTF-8 characters (lead bytes) in s.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The byte length of the first n characters of s.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return i;
      ++chars;
    }
  }
  return s.size();
}

// Decodes one UTF-8 sequence at s[i]; a malformed byte comes back as itself with length 1 and
// ok false.
struct Decoded {
  char32_t rune = 0;
  size_t len = 1;
  bool ok = false;
};
Decoded DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {c, 1, false};
  char32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {c, 1, false};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  return {r, len, true};
}

void EncodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The C.UTF-8 locale for Unicode case mapping, made once; null when the host lacks it (then only
// ASCII letters are folded).
locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Stops QueryEach after the first row.
const base::Error& ErrFirstRowSeen() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInternal, "first row seen");
  return e;
}

// A check connection to a sandbox server.
class MySQLCheck final : public engine::CheckConn {
 public:
  MySQLCheck(std::unique_ptr<dbconn::Pool> db, int lctn) : db_(std::move(db)), lctn_(lctn) {}

  base::Status Close() override {
    if (db_) db_->Close();
    return base::Ok();
  }

  base::Result<int64_t> Count(const base::ContextPtr& ctx, const std::string& database,
                              const std::string& table) override {
    auto rows = BRV_TRY(db_->Query(ctx, fmt::format("SELECT COUNT(*) FROM {}.{}", dbconn::QuoteName(database),
                                                    dbconn::QuoteName(table))));
    return ParseCount(rows);
  }

  base::Result<std::map<std::string, int64_t>> Estimate(const base::ContextPtr&,
                                                        const std::string&) override {
    return base::Fail(base::ErrorKind::kInvalid, "row estimates are not available for this server");
  }

  std::string Fold(std::string_view name) const override { return FoldName(name, lctn_); }

  base::Result<int64_t> Objects(const base::ContextPtr& ctx, const std::string& database) override {
    auto rows = BRV_TRY(
        db_->Query(ctx, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=?", {database}));
    return ParseCount(rows);
  }

  base::Result<std::vector<std::string>> Tables(const base::ContextPtr& ctx,
                                                const std::string& database) override {
    std::vector<std::string> names;
    BRV_TRY(db_->QueryEach(ctx,
                           "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
                           "TABLE_TYPE IN ('BASE TABLE','SYSTEM VERSIONED')",
                           {database}, [&](const dbconn::Row& row) -> base::Status {
                             if (row.empty() || !row[0]) {
                               return base::Fail(base::ErrorKind::kCorrupt, "unreadable table name");
                             }
                             names.push_back(*row[0]);
                             return base::Ok();
                           }));
    return names;
  }

 private:
  static base::Result<int64_t> ParseCount(const dbconn::Rows& rows) {
    if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) {
      return base::Fail(base::ErrorKind::kCorrupt, "the count returned no value");
    }
    const std::string& text = *rows.rows[0][0];
    int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9')
        return base::Fail(base::ErrorKind::kCorrupt, "invalid count {}", base::Quote(text));
      n = n * 10 + (c - '0');
    }
    return n;
  }

  std::unique_ptr<dbconn::Pool> db_;
  const int lctn_;
};

}  // namespace

std::string FoldName(std::string_view name, int lctn) {
  if (lctn == 0) return std::string(name);
  locale_t loc = Utf8Locale();
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    Decoded d = DecodeRune(name, i);
    if (!d.ok) {
      out.push_back(name[i]);
    } else if (d.rune < 0x80) {
      char c = static_cast<char>(d.rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      EncodeRune(static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.rune), loc)), out);
    } else {
      out.append(name.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::string MySQLTempName(std::string_view name, std::string_view suffix) {
  size_t suffix_chars = CharCount(suffix);
  size_t room = suffix_chars >= kIdentifierChars ? 0 : kIdentifierChars - suffix_chars;
  std::string out(name.substr(0, PrefixBytes(name, room)));
  out.append(suffix);
  return out;
}

base::Result<std::unique_ptr<engine::CheckConn>> MySQLOpenCheck(const base::ContextPtr& ctx,
                                                                const store::Server& server) {
  auto db = BRV_TRY(dbconn::Open(ctx, server, ""));
  int lctn = 0;
  if (auto rows = db->Query(ctx, "SELECT @@lower_case_table_names");
      rows && !rows->rows.empty() && !rows->rows[0].empty() && rows->rows[0][0]) {
    try {
      lctn = std::stoi(*rows->rows[0][0]);
    } catch (const std::exception&) {
      lctn = 0;
    }
  }
  return std::unique_ptr<engine::CheckConn>(std::make_unique<MySQLCheck>(std::move(db), lctn));
}

base::Result<std::optional<std::string>> FirstValue(const base::ContextPtr& ctx, dbconn::Conn& conn,
                                                    const std::string& query) {
  std::optional<dbconn::Row> first;
  base::Status st = conn.QueryEach(ctx, query, {}, [&](const dbconn::Row& row) -> base::Status {
    first = row;
    return base::Fail(ErrFirstRowSeen());
  });
  if (!st && !st.error().Is(ErrFirstRowSeen())) return base::Fail(st.error());
  if (first) {
    if (first->empty()) return base::Fail(base::ErrorKind::kInvalid, "the query returned no column");
    return (*first)[0];
  }
  // No row: a statement without a result set has no columns at all.
  if (mysql_field_count(conn.Native()) == 0) {
    return base::Fail(base::ErrorKind::kInvalid, "the query returned no column");
  }
  return base::Fail(engine::ErrNoRows());
}

namespace {

// The rules over one reading of the text's tokens.
std::string UnsafeTokens(const std::vector<engine::SQLToken>& t) {
  using Kind = engine::SQLToken::Kind;
  static const std::set<std::string, std::less<>> kCalls = {
      "LOAD_FILE",       "GET_LOCK",         "RELEASE_LOCK",    "RELEASE_ALL_LOCKS",
      "MASTER_POS_WAIT", "MASTER_GTID_WAIT", "SOURCE_POS_WAIT", "NEXTVAL",
      "SETVAL",          "LASTVAL",          "LAST_INSERT_ID",  "SYS_EXEC",
      "SYS_EVAL"};
  for (size_t k = 0; k < t.size(); ++k) {
    const bool word = t[k].kind == Kind::kWord;
    const std::string up = engine::SQLUpper(t[k].text);
    if (word && up == "INTO") return "an assertion cannot write files or variables (INTO)";
    // A function call: a name, bare or quoted, followed by an opening bracket.
    if ((word || t[k].kind == Kind::kName) && kCalls.contains(up) && k + 1 < t.size() &&
        t[k + 1].kind == Kind::kPunct && t[k + 1].text == "(") {
      return fmt::format("an assertion cannot call {}: it reads files, takes locks or changes state",
                         t[k].text);
    }
    if (word && (up == "NEXT" || up == "PREVIOUS") && k + 2 < t.size() && t[k + 1].kind == Kind::kWord &&
        engine::SQLUpper(t[k + 1].text) == "VALUE" && t[k + 2].kind == Kind::kWord &&
        engine::SQLUpper(t[k + 2].text) == "FOR") {
      return "an assertion cannot advance a sequence";
    }
  }
  return {};
}

}  // namespace

std::string UnsafeAssertion(std::string_view query) {
  // Words, not substrings: INTO inside a string literal or a comment is text, while the code of an
  // executable comment and a quoted function name are read like any other. Whether a backslash
  // escapes depends on the server's sql_mode: the text must pass under both readings.
  for (bool backslash : {true, false}) {
    engine::SQLLexOptions o;
    o.backslash_escapes = backslash;
    o.executable_comments = true;
    o.hash_comments = true;
    o.double_quote_names = true;
    if (std::string why = UnsafeTokens(engine::SQLTokens(query, o)); !why.empty()) return why;
  }
  return {};
}

base::Result<std::optional<std::string>> ReadOnlyAssert(const base::ContextPtr& ctx, dbconn::Conn& conn,
                                                        const std::string& query) {
  if (std::string why = UnsafeAssertion(query); !why.empty())
    return base::Fail(base::ErrorKind::kInvalid, "{}", why);
  // The statement limit: ten minutes, or less when the caller's deadline comes sooner.
  double seconds = 600;
  if (auto deadline = ctx->Deadline()) {
    auto left = std::chrono::duration<double>(*deadline - base::Context::Clock::now()).count();
    seconds = std::round(std::clamp(left, 0.001, 600.0) * 1000) / 1000;
  }
  // Each server knows only one of the statement limits.
  (void)conn.Exec(ctx, fmt::format("SET SESSION max_statement_time={}", seconds));
  (void)conn.Exec(ctx,
                  fmt::format("SET SESSION max_execution_time={}", static_cast<int64_t>(seconds * 1000)));
  // Only the first row is ever read: the server sends no more.
  if (auto st = conn.Exec(ctx, "SET SESSION sql_select_limit=1"); !st) {
    return base::Fail(base::Wrap(st.error(), "could not cap the assertion's result"));
  }
  // The assertion must never change the copy it checks: without a read-only transaction it does
  // not run, and the transaction is rolled back whatever happens.
  if (auto st = conn.Exec(ctx, "SET SESSION TRANSACTION READ ONLY"); !st) {
    return base::Fail(base::Wrap(st.error(), "could not make the assertion's session read-only"));
  }
  if (auto st = conn.Exec(ctx, "START TRANSACTION READ ONLY"); !st) {
    return base::Fail(base::Wrap(st.error(), "could not make the assertion's session read-only"));
  }
  auto got = FirstValue(ctx, conn, query);
  (void)conn.Exec(base::WithTimeout(base::Background(), std::chrono::seconds(30)), "ROLLBACK");
  if (!got) {
    const std::string msg = got.error().Message();
    if (msg.find("max_statement_time") != std::string::npos ||
        msg.find("maximum statement execution time") != std::string::npos ||
        msg.find("max_execution_time") != std::string::npos) {
      return base::Fail(
          base::Wrap(got.error(), "the assertion ran longer than its limit of {:.0f} s", seconds));
    }
  }
  return got;
}

std::string DrillReaderName(std::string_view database) {
  // FNV-1a: a short, stable name; it only has to keep two copies on one server apart.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : database) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("brv_drill_{:016x}", h);
}

namespace {

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

// The host part of the account the session signed in as: the reading account may connect from
// wherever the sandbox account may.
base::Result<std::string> AccountHost(const base::ContextPtr& ctx, dbconn::Conn& conn) {
  auto rows = BRV_TRY(conn.Query(ctx, "SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', -1)"));
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0] || rows.rows[0][0]->empty()) {
    return base::Fail(base::ErrorKind::kInvalid, "the account has no host part");
  }
  return *rows.rows[0][0];
}

// An account of its own for one assertion: a random password, SELECT on the drill's copy and
// nothing else, so that what the query reads is confined by the server itself (a view, a
// function or a name the text checks missed reaches no other database). Its changes stay out of
// the binary log: the sandbox may be a replicated production server, whose replicas must not see
// a drill. When the sandbox account may not do all this, Create says so and nothing is left.
class Reader {
 public:
  Reader(const store::Server& server, std::string database)
      : server_(server), database_(std::move(database)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Drop(); }

  base::Result<store::Server> Create(const base::ContextPtr& ctx) {
    admin_ = BRV_TRY(dbconn::Open(ctx, server_, ""));
    conn_ = BRV_TRY(admin_->Acquire(ctx));
    BRV_TRY(conn_->Exec(ctx, "SET SESSION sql_log_bin=0"));
    account_ = QuoteString(DrillReaderName(database_)) + "@" + QuoteString(BRV_TRY(AccountHost(ctx, *conn_)));
    const std::string password = RandomHex(24);
    // A stale account of the same copy (a crash between creating and dropping it) goes first.
    BRV_TRY(conn_->Exec(ctx, "DROP USER IF EXISTS " + account_));
    BRV_TRY(conn_->Exec(ctx, "CREATE USER " + account_ + " IDENTIFIED BY " + QuoteString(password) +
                                 " WITH MAX_USER_CONNECTIONS 2"));
    created_ = true;
    if (!database_.empty()) {
      BRV_TRY(conn_->Exec(ctx, "GRANT SELECT ON " + dbconn::QuoteName(database_) + ".* TO " + account_));
    }
    store::Server as = server_;
    as.username = DrillReaderName(database_);
    as.password = password;
    as.restore_username.clear();
    as.restore_password.clear();
    return as;
  }

 private:
  static std::string QuoteString(std::string_view s) { return dbconn::QuoteString(s); }
  void Drop() {
    if (created_ && conn_) {
      // Outside the caller's context: the account goes also after a cancelled assertion.
      auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(30));
      (void)conn_->Exec(ctx, "DROP USER IF EXISTS " + account_);
    }
    conn_.reset();
    if (admin_) admin_->Close();
  }

  store::Server server_;
  std::string database_;
  std::unique_ptr<dbconn::Pool> admin_;
  std::unique_ptr<dbconn::Conn> conn_;
  std::string account_;
  bool created_ = false;
};

}  // namespace

base::Result<std::optional<std::string>> MySQLAssert(const base::ContextPtr& ctx, const store::Server& server,
                                                     const std::string& database, const std::string& query) {
  // Refused before any account is made.
  if (std::string why = UnsafeAssertion(query); !why.empty())
    return base::Fail(base::ErrorKind::kInvalid, "{}", why);
  // Declared first so that it is dropped after the reader's own session has ended.
  Reader reader(server, database);
  store::Server as = server;
  if (auto made = reader.Create(ctx)) {
    as = std::move(*made);
  } else if (ctx->Done()) {
    return base::Fail(made.error());
  }
  // Otherwise the sandbox account may not make accounts or keep them out of the binary log: the
  // assertion runs as it, confined by the read-only transaction and the text checks alone.
  auto pool = dbconn::Open(ctx, as, database);
  if (!pool) {
    if (as.username != server.username) {
      return base::Fail(base::Wrap(pool.error(), "could not sign in as the assertion's own reading account"));
    }
    return base::Fail(pool.error());
  }
  auto conn = BRV_TRY((*pool)->Acquire(ctx));
  auto got = ReadOnlyAssert(ctx, *conn, query);
  conn.reset();
  (*pool)->Close();
  return got;
}

void DropDrillReaders(const base::ContextPtr& ctx, const store::Server& server,
                      const std::vector<std::string>& names) {
  // Only on a session that keeps out of the binary log, as the accounts were made: where that
  // cannot be had, no reading account was made either.
  auto pool = dbconn::Open(ctx, server, "");
  if (!pool) return;
  auto conn = (*pool)->Acquire(ctx);
  if (!conn || !(*conn)->Exec(ctx, "SET SESSION sql_log_bin=0")) return;
  auto host = AccountHost(ctx, **conn);
  if (!host) return;
  for (const std::string& name : names) {
    (void)(*conn)->Exec(ctx, "DROP USER IF EXISTS " + dbconn::QuoteString(DrillReaderName(name)) + "@" +
                                 dbconn::QuoteString(*host));
  }
}

engine::DropOutcome MySQLDropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                       const std::vector<std::string>& names, bool no_binlog,
                                       tasklog::Logger& log) {
  engine::DropOutcome out;
  auto pool = dbconn::Open(ctx, server, "");
  if (!pool) {
    out.left = names;
    out.error = pool.error();
    return out;
  }
  auto conn = (*pool)->Acquire(ctx);
  if (!conn) {
    out.left = names;
    out.error = conn.error();
    return out;
  }
  if (no_binlog) {
    if (auto st = (*conn)->Exec(ctx, "SET SESSION sql_log_bin=0"); !st) {
      log.Printf("WARNING: could not disable the binary log for the cleanup: {}", st.error());
    }
  }
  for (const std::string& name : names) {
    std::string quoted = dbconn::QuoteName(name);
    log.Printf("DROP DATABASE IF EXISTS {}", quoted);
    if (auto st = (*conn)->Exec(ctx, "DROP DATABASE IF EXISTS " + quoted); !st) {
      out.left.push_back(name);
      out.messages.push_back(name + ": " + st.error().Message());
    }
  }
  DropDrillReaders(ctx, server, names);
  return out;
}

}  // namespace brevane::mysql
