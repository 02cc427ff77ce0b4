// Restore drills on a SQL Server sandbox: temporary names, the check connection that lists and
// counts tables, assertions, dropping the copies, and DBCC CHECKDB of every restored copy.
//
// An assertion is a text a user typed. T-SQL needs no statement separators, so a text check alone
// would let "SELECT 1 DELETE …" through: the text must be exactly one SELECT, the server must be
// able to describe its result, and it runs as a user of the drill's copy without a login that may
// only read (impersonation stays inside that database), in a transaction that is always rolled
// back, under a time limit.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <set>

#include "internal/engine/env.h"
#include "internal/mssql/conn.h"
#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mssql {

namespace {

// Carries a drill's copies from naming to removal, with each server-facing step reporting in its
// own way. OpenCheck hands its pool to msCheck, which keeps it until it is closed or destroyed,
// while Assert, DropDatabases and CheckCopies each open a pool of their own and close it before
// they return. msCheck remembers the spelling of the tables it lists, so Estimate or Tables should
// run on a database before Count does. Assert passes its text through CheckAssertion and
// SelectOnlyProblem before it opens a connection. DropDatabases and CheckCopies go on to the next
// copy after a failure and put it in their result.
constexpr size_t kNameUnits = 128;
// One deadline covers both the describing query and the run in Assert, so a slow description
// leaves less time for the assertion itself.
constexpr auto kAssertLimit = std::chrono::seconds(600);
constexpr size_t kCheckMessages = 20;

// The length of the UTF-8 sequence at s[i] and its UTF-16 units; an invalid byte is one and one.
std::pair<size_t, size_t> utf8At(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = 1, units = 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    // Code points above U+FFFF need a surrogate pair in UTF-16, so these four bytes count as two
    // units.
    units = 2;
  } else {
    return {1, 1};
  }
  // A sequence cut off by the end of the text counts its lead byte alone, and this test keeps the
  // loop below from reading past the end.
  if (i + len > s.size()) return {1, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 1};
  }
  return {len, units};
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, and a plain char above 0x7F can be
  // negative, hence the step through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A float loses its fraction. NULL, times and bytes give no number, which callers must tell apart
// from 0.
std::optional<int64_t> intOf(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kInt:
      return v.i;
    case Value::Kind::kFloat:
      return static_cast<int64_t>(v.f);
    case Value::Kind::kBool:
      return v.i != 0 ? 1 : 0;
    case Value::Kind::kText: {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.s.data(), v.s.data() + v.s.size(), n);
      // The whole text must be the number: "42" gives 42, while "42 rows", "4.2", an empty text or
      // one too large for 64 bits gives nothing.
      if (ec != std::errc() || p != v.s.data() + v.s.size()) return std::nullopt;
      return n;
    }
    default:
      return std::nullopt;
  }
}

// NULL and an empty text both come out as "", so a caller that must tell them apart asks IsNull
// first, as Assert does.
std::string textOf(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kInt:
      return std::to_string(v.i);
    case Value::Kind::kFloat:
      return fmt::format("{}", v.f);
    case Value::Kind::kBool:
      return v.i != 0 ? "true" : "false";
    case Value::Kind::kTime:
      return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", v.year, v.month, v.day, v.hour,
                         v.minute, v.second);
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return v.s;
  }
  return v.s;
}

// Words that begin another statement, write, or reach outside the query's database.
const std::set<std::string, std::less<>>& deniedWords() {
  // Entries must be upper case, because the scanner looks a word up after upper(). Whole words are
  // compared: OrderUpdate passes, a bare column called Open is refused, and the same column
  // written as [Open] is skipped as a quoted name.
  static const std::set<std::string, std::less<>> words{
      "ALTER",          "BACKUP",     "BEGIN",       "BREAK",    "BULK",
      "CHECKPOINT",     "CLOSE",      "COMMIT",      "CONTINUE", "CREATE",
      "DBCC",           "DEALLOCATE", "DECLARE",     "DELETE",   "DENY",
      "DISABLE",        "DROP",       "ENABLE",      "EXEC",     "EXECUTE",
      "FETCH",          "GO",         "GOTO",        "GRANT",    "IF",
      "INSERT",         "INTO",       "KILL",        "MERGE",    "OPEN",
      "OPENDATASOURCE", "OPENQUERY",  "OPENROWSET",  "OPENXML",  "PRINT",
      "RAISERROR",      "READTEXT",   "RECONFIGURE", "RESTORE",  "RETURN",
      "REVERT",         "REVOKE",     "ROLLBACK",    "SAVE",     "SET",
      "SETUSER",        "SHUTDOWN",   "THROW",       "TRAN",     "TRANSACTION",
      "TRUNCATE",       "UPDATE",     "UPDATETEXT",  "USE",      "WAITFOR",
      "WHILE",          "WRITETEXT",
  };
  return words;
}

// Bytes from 0x80 up count as word characters so that a name with accented letters stays one word
// and its ASCII tail is not mistaken for a keyword.
bool wordChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '@' || c == '#' || c == '$' || u >= 0x80;
}

// A listing row's "schema.table" with its spelling.
struct Named {
  // The parts are kept separately because a dot may stand inside either name, and the joined text
  // could then not be split back correctly.
  std::string schema;
  std::string table;
};

// Owns one pool opened on master and reaches the copies through three-part names, so one object
// can serve several databases. names_ maps a folded database name to folded "schema.table" keys
// and the spelling the server gave.
class msCheck final : public engine::CheckConn {
 public:
  explicit msCheck(std::unique_ptr<Pool> db) : db_(std::move(db)) {}
  ~msCheck() override {
    if (db_) db_->Close();
  }

  // The pool pointer stays set, so the destructor calls the pool's Close again after this one.
  base::Status Close() override {
    if (db_) db_->Close();
    return base::Ok();
  }

  // Reads the table itself with COUNT_BIG, which is exact but can be slow on a large table. The
  // lookup ignores ASCII case and then uses the stored spelling, which matters in a copy whose
  // collation is case-sensitive.
  base::Result<int64_t> Count(const base::ContextPtr& ctx, const std::string& database,
                              const std::string& table) override {
    std::string schema, name;
    auto db = names_.find(AsciiLower(database));
    bool found = false;
    if (db != names_.end()) {
      auto t = db->second.find(AsciiLower(table));
      if (t != db->second.end()) {
        schema = t->second.schema;
        name = t->second.table;
        found = true;
      }
    }
    if (!found) {
      // For a table that was not listed, the first dot is the divider: "dbo.Order.Items" becomes
      // schema dbo and table Order.Items.
      auto dot = table.find('.');
      if (dot == std::string::npos) {
        name = table;
      } else {
        schema = table.substr(0, dot);
        name = table.substr(dot + 1);
      }
    }
    auto rows = BRV_TRY(Query(
        ctx, *db_,
        "SELECT COUNT_BIG(*) FROM " + QuoteName(database) + "." + QuoteName(schema) + "." + QuoteName(name)));
    if (rows.rows.empty() || rows.rows[0].empty())
      return base::Fail(base::Error::Wrap(engine::ErrNoRows(), "counting " + table));
    auto n = intOf(rows.rows[0][0]);
    if (!n) return base::Fail(base::ErrorKind::kInvalid, "could not count the rows of {}", table);
    return *n;
  }

  // The figures come from partition metadata, without a scan of the tables, so they are
  // approximate and may differ from Count. The call also refreshes the names Count looks up.
  base::Result<std::map<std::string, int64_t>> Estimate(const base::ContextPtr& ctx,
                                                        const std::string& database) override {
    return listing(ctx, database);
  }

  std::string Fold(std::string_view name) const override { return AsciiLower(name); }

  // Views are included here but not in Tables, so this number can be higher than the length of
  // that list.
  base::Result<int64_t> Objects(const base::ContextPtr& ctx, const std::string& database) override {
    auto n = QueryInt(ctx, *db_,
                      "SELECT COUNT(*) FROM " + QuoteName(database) +
                          ".sys.objects WHERE type IN ('U', 'V') AND is_ms_shipped = 0");
    if (!n) return base::Fail(base::ErrorKind::kInvalid, "could not count the tables and views");
    return *n;
  }

  base::Result<std::vector<std::string>> Tables(const base::ContextPtr& ctx,
                                                const std::string& database) override {
    auto sums = BRV_TRY(listing(ctx, database));
    std::vector<std::string> out;
    out.reserve(sums.size());
    for (const auto& [name, rows] : sums) out.push_back(name);
    return out;
  }

 private:
  // Index ids 0 and 1 are the heap and the clustered index; adding the other indexes would count
  // the same rows again. SUM joins the partitions of one table, and the LEFT JOIN keeps a table
  // without a matching partition row, with 0.
  base::Result<std::map<std::string, int64_t>> listing(const base::ContextPtr& ctx,
                                                       const std::string& database) {
    std::string d = QuoteName(database);
    auto rows =
        BRV_TRY(Query(ctx, *db_,
                      "SELECT s.name, t.name, ISNULL(SUM(p.rows), 0) FROM " + d + ".sys.tables t JOIN " + d +
                          ".sys.schemas s ON s.schema_id = t.schema_id LEFT JOIN " + d +
                          ".sys.partitions p ON p.object_id = t.object_id AND p.index_id IN (0, 1) WHERE "
                          "t.is_ms_shipped = 0 GROUP BY s.name, t.name"));
    std::map<std::string, int64_t> sums;
    std::map<std::string, Named> seen;
    for (const auto& r : rows.rows) {
      if (r.size() < 3) return base::Fail(base::ErrorKind::kInvalid, "the table listing has too few columns");
      std::string schema = textOf(r[0]), table = textOf(r[1]);
      std::string key = schema + "." + table;
      sums[key] = intOf(r[2]).value_or(0);
      seen[AsciiLower(key)] = Named{schema, table};
    }
    // The database's entry is replaced as a whole, so dropped tables are forgotten. This happens
    // after every row was read, so a failed listing leaves the earlier names in place.
    names_[AsciiLower(database)] = std::move(seen);
    return sums;
  }

  std::unique_ptr<Pool> db_;
  std::map<std::string, std::map<std::string, Named>> names_;
};

}  // namespace

size_t UTF16Units(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    auto [len, u] = utf8At(text, i);
    i += len;
    units += u;
  }
  return units;
}

// The suffix is kept whole and the name gives way. With "__drill_3", which is 9 units, 119 of the
// 128 units remain for the name. The comparison stops the unsigned subtraction from wrapping when
// the suffix alone fills the limit.
std::string Driver::TempName(std::string_view name, std::string_view suffix) const {
  size_t s = UTF16Units(suffix);
  size_t room = s >= kNameUnits ? 0 : kNameUnits - s;
  return CutUTF16(name, room) + std::string(suffix);
}

// Returns an empty text when the query is acceptable, otherwise the reason as the end of a
// sentence. One pass skips blanks, comments and quoted parts, so words inside them are not judged,
// and tracks bracket depth, the first word and the token before the current one.
std::string SelectOnlyProblem(std::string_view q) {
  int depth = 0;
  int selects = 0;
  bool ended = false;  // a ";" was seen at depth 0
  std::string first, prev;
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      while (i < q.size() && q[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < q.size() && q[i + 1] == '*') {
      int nest = 0;
      while (i < q.size()) {
        if (q[i] == '/' && i + 1 < q.size() && q[i + 1] == '*') {
          ++nest;
          i += 2;
        } else if (q[i] == '*' && i + 1 < q.size() && q[i + 1] == '/') {
          i += 2;
          if (--nest == 0) break;
        } else {
          ++i;
        }
      }
      if (nest != 0) return "it holds an unterminated comment";
      continue;
    }
    // This test must stay below the blank and comment branches: "SELECT 1; -- done" is accepted,
    // while "SELECT 1;;" is refused at the second semicolon.
    if (ended) return "it holds more than one statement";
    if (c == '\'' || c == '"' || c == '[') {
      char close = c == '[' ? ']' : c;
      ++i;
      bool done = false;
      while (i < q.size()) {
        if (q[i] == close) {
          // A doubled closing mark is an escaped character inside the text, as in 'it''s' or
          // [a]]b], so the scan goes on past both.
          if (i + 1 < q.size() && q[i + 1] == close) {
            i += 2;
            continue;
          }
          ++i;
          done = true;
          break;
        }
        ++i;
      }
      if (!done) return c == '[' ? "it holds an unterminated [name]" : "it holds an unterminated quoted text";
      prev = "'";
      continue;
    }
    if (wordChar(c)) {
      size_t b = i;
      while (i < q.size() && wordChar(q[i])) ++i;
      std::string w = upper(q.substr(b, i - b));
      if (w == "N" && i < q.size() && q[i] == '\'') continue;  // N'…': the literal follows
      if (first.empty()) first = w;
      if (deniedWords().contains(w)) return "it holds " + w;
      // A SELECT counts only outside brackets and when it does not continue a set operation.
      // "SELECT 1 UNION ALL SELECT 2" counts one, because the word before the second is ALL;
      // "SELECT 1 SELECT 2" counts two. The increment must stay last in the condition, or
      // subqueries would be counted as well.
      if (w == "SELECT" && depth == 0 && prev != "UNION" && prev != "ALL" && prev != "EXCEPT" &&
          prev != "INTERSECT" && ++selects > 1)
        return "it holds more than one statement";
      prev = w;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return "its brackets do not match";
    if (c == ';') {
      if (depth != 0) return "its brackets do not match";
      ended = true;
    }
    prev = std::string(1, c);
    ++i;
  }
  if (first.empty()) return "it is empty";
  if (first != "SELECT" && first != "WITH") return "it does not begin with SELECT";
  if (depth != 0) return "its brackets do not match";
  // Reached by "(SELECT 1)", whose only SELECT lies inside brackets.
  if (selects == 0) return "it holds no SELECT";
  return "";
}

base::Result<std::unique_ptr<engine::CheckConn>> Driver::OpenCheck(const base::ContextPtr& ctx,
                                                                   const store::Server& server) const {
  auto pool = BRV_TRY(Open(ctx, server, "master"));
  return std::unique_ptr<engine::CheckConn>(std::make_unique<msCheck>(std::move(pool)));
}

base::Status Driver::CheckAssertion(std::string_view query) const {
  if (auto why = SelectOnlyProblem(std::string(query)); !why.empty())
    return base::Fail(base::ErrorKind::kInvalid, "the assertion must be exactly one SELECT statement: {}",
                      why);
  return base::Ok();
}

base::Result<std::optional<std::string>> Driver::Assert(const base::ContextPtr& ctx,
                                                        const store::Server& server,
                                                        const std::string& database,
                                                        const std::string& query) const {
  // Checked again here, before any connection is opened, so a caller need not have called
  // CheckAssertion.
  BRV_TRY(CheckAssertion(query));
  auto pool = BRV_TRY(Open(ctx, server, database));
  struct closer {
    Pool& p;
    ~closer() { p.Close(); }
  } close{*pool};
  auto limited = base::WithTimeout(ctx, kAssertLimit);
  // Locals are destroyed in reverse order, so the context is cancelled before the pool closes, on
  // every return path.
  struct canceller {
    base::ContextPtr c;
    ~canceller() { c->Cancel(); }
  } cancel{limited};

  // The server must see one query with a result.
  auto described =
      BRV_TRY(Query(limited, *pool,
                    "SELECT error_number, error_message FROM sys.dm_exec_describe_first_result_set(@p1, "
                    "NULL, 0)",
                    {query}));
  if (described.rows.empty()) return base::Fail(base::ErrorKind::kInvalid, "the query returned no column");
  for (const auto& r : described.rows) {
    // The function reports a text it cannot describe as a row with an error number; a described
    // column has NULL there.
    if (r.size() >= 2 && !r[0].IsNull())
      return base::Fail(base::ErrorKind::kInvalid, "the assertion is not a query SQL Server can run: {}",
                        textOf(r[1]));
  }

  // A user without a login that may only read this database, made and dropped with the transaction.
  std::random_device rd;
  // Two random 32-bit numbers give 16 hex digits, so assertions running at once on one copy are
  // very unlikely to pick the same user name.
  std::string user = fmt::format("brevane_assert_{:08x}{:08x}", rd(), rd());
  // The order matters: the user is created inside the transaction so that the rollback removes it,
  // and REVERT restores the original rights before the rollback. XACT_ABORT makes a run-time error
  // roll the transaction back. The assertion travels as a parameter and is not pasted into the
  // batch.
  std::string batch = "SET XACT_ABORT ON; BEGIN TRANSACTION; CREATE USER " + QuoteName(user) +
                      " WITHOUT LOGIN; ALTER ROLE db_datareader ADD MEMBER " + QuoteName(user) +
                      "; EXECUTE AS USER = " + Unicode(user) +
                      "; EXEC sp_executesql @p1; REVERT; ROLLBACK TRANSACTION";
  auto rows = Query(limited, *pool, batch, {query});
  if (!rows) {
    // A cancelled caller is reported before the time limit, and both before the driver's own
    // error, which would only show the interrupted query.
    if (ctx->Done()) return base::Fail(ctx->Err().error());
    if (limited->Done()) return base::Fail(limited->Err().error());
    return base::Fail(rows.error());
  }
  if (rows->columns.empty()) return base::Fail(base::ErrorKind::kInvalid, "the query returned no column");
  if (rows->rows.empty() || rows->rows[0].empty()) return base::Fail(engine::ErrNoRows());
  const Value& v = rows->rows[0][0];
  // NULL is an answer without a value, unlike a missing row, which is an error. Only the first
  // column of the first row is read.
  if (v.IsNull()) return std::optional<std::string>();
  return std::optional<std::string>(textOf(v));
}

engine::DropOutcome Driver::DropDatabases(const base::ContextPtr& ctx, const store::Server& server,
                                          const std::vector<std::string>& names, bool,
                                          tasklog::Logger& log) const {
  engine::DropOutcome out;
  auto pool = Open(ctx, server, "master");
  // Without a connection nothing was dropped, so every name is returned as left. This is the one
  // case that sets error; failures of single databases go to left and messages.
  if (!pool) {
    out.left = names;
    out.error = pool.error();
    return out;
  }
  for (const auto& name : names) {
    auto found = Query(ctx, **pool, "SELECT name FROM sys.databases WHERE name = @p1", {name});
    if (!found) {
      out.left.push_back(name);
      out.messages.push_back(name + ": " + ErrText(found.error()));
      continue;
    }
    // A database that is already gone counts as dropped and is not reported.
    if (found->rows.empty()) continue;
    (void)Exec(ctx, **pool, "ALTER DATABASE " + QuoteName(name) + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
    std::string drop = "DROP DATABASE " + QuoteName(name);
    log.Printf("{}", drop);
    // The result of the switch to single user is ignored; whether DROP succeeds decides if the
    // name is left.
    if (auto st = Exec(ctx, **pool, drop); !st) {
      out.left.push_back(name);
      out.messages.push_back(name + ": " + ErrText(st.error()));
    }
  }
  (*pool)->Close();
  return out;
}

std::vector<store::DrillCheck> Driver::CheckCopies(const base::ContextPtr& ctx, const store::Server& server,
                                                   const std::vector<store::DrillDB>& databases,
                                                   tasklog::Logger& log) const {
  auto start = [](const std::string& db) {
    return store::DrillCheck{.kind = "integrity",
                             .database = db,
                             .name = "DBCC CHECKDB",
                             .status = "ok",
                             .expected = "",
                             .actual = "",
                             .message = "no allocation or consistency errors",
                             .tables = {}};
  };
  std::vector<store::DrillCheck> out;
  auto pool = Open(ctx, server, "master");
  // A failed connection becomes one failed check with an empty database name, so the caller still
  // gets a result to show.
  if (!pool) {
    auto c = start("");
    c.status = "failed";
    c.message = ErrText(pool.error());
    out.push_back(std::move(c));
    return out;
  }
  for (const auto& db : databases) {
    std::string stmt = "DBCC CHECKDB (" + QuoteName(db.temp) + ") WITH NO_INFOMSGS, ALL_ERRORMSGS";
    log.Printf("{}", stmt);
    std::vector<std::string> kept;
    size_t infos = 0;
    auto began = std::chrono::steady_clock::now();
    // NO_INFOMSGS silences the informational output, so a message that still arrives is treated
    // below as a finding, even if the statement itself succeeds.
    auto st = Exec(ctx, **pool, stmt, [&](const std::string& m) {
      ++infos;
      kept.push_back(m);
    });
    auto c = start(db.name);
    c.actual = engine::HumanDuration(std::chrono::steady_clock::now() - began);
    // A cancelled run says nothing about the copy, so that copy gets no entry; the checks finished
    // earlier are still returned.
    if (ctx->Done()) break;
    // SQL Server reports each consistency error as its own message (severity 16): a damaged
    // database gives thousands, so the check keeps the first ones and counts the rest.
    // Its closing summary ("CHECKDB found 0 allocation errors and 25 consistency errors …", and the
    // minimum repair level) comes last and is kept whatever the cap.
    auto capped = [](const std::vector<std::string>& texts, size_t total) {
      auto summary = [](const std::string& t) {
        return t.starts_with("CHECKDB found ") || t.find("is the minimum repair level") != std::string::npos;
      };
      std::string joined, tail;
      size_t shown = 0, summaries = 0;
      for (const auto& t : texts) {
        if (summary(t)) {
          tail += " " + t;
          ++summaries;
        } else if (shown < kCheckMessages) {
          joined += (joined.empty() ? "" : " ") + t;
          ++shown;
        }
      }
      // With 25 errors and one summary the total is 26; 20 are shown, so the text says 5 more.
      if (total > shown + summaries)
        joined += fmt::format(" (and {} more messages)", total - shown - summaries);
      // Each summary line is added with a leading blank, which has to go when no other message
      // stands before it.
      if (joined.empty() && !tail.empty()) tail.erase(0, 1);
      return joined + tail;
    };
    if (!st) {
      c.status = "failed";
      std::vector<std::string> texts;
      for (const auto& m : ServerMessages(st.error())) {
        std::string t = Trim(m.text);
        if (!t.empty()) texts.push_back(std::move(t));
      }
      c.message = texts.empty() ? ErrText(st.error()) : capped(texts, texts.size());
    } else if (!kept.empty()) {
      c.status = "failed";
      c.message = capped(kept, infos);
    }
    log.Printf("{}: DBCC CHECKDB {}", db.name,
               c.status == "ok" ? std::string("\xe2\x9c\x93") : "\xe2\x9c\x97 " + c.message);
    out.push_back(std::move(c));
  }
  (*pool)->Close();
  return out;
}

}  // namespace brevane::mssql
