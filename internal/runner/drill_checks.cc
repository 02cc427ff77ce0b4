// The checks of a drill's restored copies: their tables against what the backup listed, their
// rows counted or estimated against the backup's counts, the engine's own checks, and the user's
// SQL assertions, confined to the drill's copies.

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "internal/drivers/drivers.h"
#include "internal/engine/sqltokens.h"
#include "internal/runner/drill.h"
#include "internal/runner/internal.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

// White space as a fixed set, independent of the locale. Qualifiers, trimAssertion and truthy
// share it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The marks are UTF-8 bytes: a check mark for "ok", a cross for "failed" and a dash for anything
// else, so "warning" and "skipped" look alike in the log.
std::string Mark(const std::string& status) {
  if (status == "ok") return "\xe2\x9c\x93";
  if (status == "failed") return "\xe2\x9c\x97";
  return "\xe2\x80\x93";
}

// Bytes from 0x80 up count as name characters, so a UTF-8 name stays one word. The argument is
// unsigned because std::isalnum is undefined for negative values.
bool IdentChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Schemas of the engines' own that an assertion never reads.
const std::set<std::string>& SystemSchemas() {
  // Entries must be lower case: foreignDatabases looks words up after Lower().
  static const std::set<std::string> s = {"information_schema",
                                          "mysql",
                                          "performance_schema",
                                          "sys",
                                          "pg_catalog",
                                          "master",
                                          "msdb",
                                          "tempdb",
                                          "model"};
  return s;
}

// Every word of the text that a "." follows, with white space, comment marks and, when
// line_comments is set, the rest of a line after "--" or "#", when block_comments is set, the
// body of a comment that the server does not execute, skipped between them. Quoted names
// (`...`, "...", [...]) count as words; nothing else is skipped, so a comment or a literal never
// hides a name.
std::vector<std::string> Qualifiers(std::string_view sql, bool line_comments, bool block_comments) {
  std::vector<std::string> out;
  size_t i = 0;
  auto skip_gap = [&](size_t k) {
    // A matching branch moves k forward and starts over, so mixed runs of blanks and comments are
    // consumed. k must not pass sql.size(), because string_view::compare throws on a larger start.
    for (;;) {
      while (k < sql.size() && IsSpace(sql[k])) ++k;
      if (block_comments && sql.compare(k, 2, "/*") == 0 && sql.compare(k, 3, "/*!") != 0 &&
          sql.compare(k, 4, "/*M!") != 0) {
        size_t close = sql.find("*/", k + 2);
        k = close == std::string_view::npos ? sql.size() : close + 2;
        continue;
      }
      if (sql.compare(k, 2, "/*") == 0) {
        k += 2;
        while (k < sql.size() &&
               (sql[k] == '!' || sql[k] == 'M' || std::isdigit(static_cast<unsigned char>(sql[k]))))
          ++k;
        continue;
      }
      if (sql.compare(k, 2, "*/") == 0) {
        k += 2;
        continue;
      }
      if (line_comments && (sql.compare(k, 2, "--") == 0 || (k < sql.size() && sql[k] == '#'))) {
        while (k < sql.size() && sql[k] != '\n') ++k;
        continue;
      }
      return k;
    }
  };
  while (i < sql.size()) {
    char c = sql[i];
    std::string word;
    size_t next = i + 1;
    if (c == '`' || c == '"' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t k = i + 1;
      while (k < sql.size()) {
        if (sql[k] == close) {
          // A doubled quote inside a quoted name stands for one quote, so "a""b" yields a"b.
          if (k + 1 < sql.size() && sql[k + 1] == close && close != ']') {
            word.push_back(close);
            k += 2;
            continue;
          }
          break;
        }
        word.push_back(sql[k]);
        ++k;
      }
      // After an unclosed quote k equals sql.size() and next lies one past the end; the std::min
      // below brings it back into range for skip_gap.
      next = k + 1;
    } else if (IdentChar(static_cast<unsigned char>(c))) {
      size_t k = i;
      while (k < sql.size() && IdentChar(static_cast<unsigned char>(sql[k]))) word.push_back(sql[k++]);
      next = k;
    } else {
      ++i;
      continue;
    }
    size_t after = skip_gap(std::min(next, sql.size()));
    if (after < sql.size() && sql[after] == '.') out.push_back(word);
    // The scan resumes after the word, not after the gap, so text inside a skipped comment is
    // searched too. In "a.b.c" both a and b are reported.
    i = std::max(next, i + 1);
  }
  return out;
}

}  // namespace

// ---- small helpers ----

std::string trimAssertion(std::string_view sql) {
  // Blanks and semicolons go from the end in any mix, so "SELECT 1 ; ;" becomes "SELECT 1". A text
  // of nothing else becomes empty.
  size_t b = 0, e = sql.size();
  while (b < e && IsSpace(sql[b])) ++b;
  while (e > b && (IsSpace(sql[e - 1]) || sql[e - 1] == ';')) --e;
  return std::string(sql.substr(b, e - b));
}

base::Status ValidateAssertion(std::string_view sql_in) {
  std::string sql = trimAssertion(sql_in);
  if (sql.empty()) return base::Fail(base::ErrorKind::kInvalid, "the query is empty");
  using Kind = engine::SQLToken::Kind;
  // The rules read tokens, so a semicolon or INTO inside a literal or a comment is text. How a
  // backslash or a '#' reads depends on the engine and its settings: the text must pass under
  // every reading.
  for (int reading = 0; reading < 4; ++reading) {
    // Bit 0 of reading switches backslash escapes, bit 1 hash comments; bracketed names are on
    // exactly when hash comments are off. Reading 2, for example, has hash comments but neither
    // escapes nor brackets. One failing reading refuses the text.
    engine::SQLLexOptions o;
    o.backslash_escapes = (reading & 1) != 0;
    o.hash_comments = (reading & 2) != 0;
    o.executable_comments = true;
    o.bracket_names = !o.hash_comments;
    const std::vector<engine::SQLToken> t = engine::SQLTokens(sql, o);
    // Opening parentheses are passed over, so "(SELECT 1) UNION (SELECT 2)" is accepted. Without a
    // word after them first stays empty and the text is refused.
    size_t k = 0;
    while (k < t.size() && t[k].kind == Kind::kPunct && t[k].text == "(") ++k;
    const std::string first = k < t.size() && t[k].kind == Kind::kWord ? engine::SQLUpper(t[k].text) : "";
    if (first != "SELECT" && first != "WITH") {
      return base::Fail(base::ErrorKind::kInvalid,
                        "an assertion must be one SELECT (or WITH \xe2\x80\xa6 SELECT) query");
    }
    for (size_t x = 0; x < t.size(); ++x) {
      // trimAssertion has removed the trailing semicolons, so one found here has more text behind
      // it.
      if (t[x].kind == Kind::kPunct && t[x].text == ";") {
        return base::Fail(base::ErrorKind::kInvalid, "an assertion must be a single statement");
      }
      if (t[x].kind == Kind::kWord && engine::SQLUpper(t[x].text) == "INTO" && x + 1 < t.size() &&
          t[x + 1].kind == Kind::kWord) {
        const std::string next = engine::SQLUpper(t[x + 1].text);
        if (next == "OUTFILE" || next == "DUMPFILE")
          return base::Fail(base::ErrorKind::kInvalid, "an assertion cannot write files");
      }
    }
  }
  return base::Ok();
}

base::Status ValidateAssertion(std::string_view sql, const store::Server& sandbox) {
  // The engine's words first where both refuse (its rules are the narrower ones), the common
  // rules after; an empty text is the common rule's to name.
  if (!trimAssertion(sql).empty()) {
    // The pointer is null for an engine without sandbox support. Then only the common rules apply
    // here, and drillAssert reports the lacking support later.
    if (const auto* sb = engine::As<engine::Sandbox>(drivers::ForServer(sandbox)); sb != nullptr)
      BRV_TRY(sb->CheckAssertion(trimAssertion(sql)));
  }
  return ValidateAssertion(sql);
}

std::vector<std::string> foreignDatabases(std::string_view sql, const std::vector<std::string>& others) {
  // Both sides are compared in lower case, so a name is refused in any spelling, even on a server
  // that tells cases apart.
  std::set<std::string> bad = SystemSchemas();
  for (const auto& o : others) bad.insert(Lower(o));
  std::vector<std::string> found;
  // The two bits of mode give the four combinations of skipping line and block comments; a name
  // found under one of them is enough. The result keeps the query's spelling and drops exact
  // duplicates.
  for (int mode = 0; mode < 4; ++mode) {
    for (const auto& q : Qualifiers(sql, (mode & 1) != 0, (mode & 2) != 0)) {
      if (bad.contains(Lower(q)) && std::find(found.begin(), found.end(), q) == found.end())
        found.push_back(q);
    }
  }
  return found;
}

// NULL, blank text, "false" in any case and numbers equal to zero, such as "0.00", are false.
// Other text, such as "abc", is true.
bool truthy(std::string_view value, bool not_null) {
  if (!not_null) return false;
  size_t b = 0, e = value.size();
  while (b < e && IsSpace(value[b])) ++b;
  while (e > b && IsSpace(value[e - 1])) --e;
  std::string v(value.substr(b, e - b));
  if (v.empty() || Lower(v) == "false") return false;
  double d = 0;
  // from_chars stops at the first character it cannot use, so ptr must reach the end for the text
  // to count as a number: "0 rows" parses as 0 but ends early and is therefore true.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec == std::errc() && ptr == v.data() + v.size()) return d != 0;
  return true;
}

std::string humanCount(int64_t n) {
  std::string s = std::to_string(n);
  // Negative numbers skip the grouping, which would take the sign for a digit and turn -123 into
  // "-,123".
  if (n < 0) return s;
  std::string out;
  int k = 0;
  // Digits are taken from the right: 1234567 is built as "765,432,1" and then reversed to
  // "1,234,567".
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (k > 0 && k % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++k;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string listSome(const std::vector<std::string>& items, size_t n) {
  // With n = 10, twelve names print as the first ten "and 2 more"; up to ten are listed in full.
  if (items.size() <= n) return fmt::format("{}", fmt::join(items, ", "));
  std::vector<std::string> head(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
  return fmt::format("{} and {} more", fmt::join(head, ", "), items.size() - n);
}

// ---- assertions ----

store::DrillCheck Runner::drillAssert(const base::ContextPtr& ctx, const store::Server& sandbox,
                                      const store::DrillRun& dr, const std::string& name,
                                      const std::string& database, const std::string& sql_in,
                                      const std::vector<std::string>& others) {
  // The check starts as failed, so an early return only has to set its message; "ok" is set in one
  // place, after the truth test.
  store::DrillCheck c;
  c.kind = "sql";
  c.database = database;
  c.name = name.empty() ? "Assertion" : name;
  c.status = "failed";
  c.expected = "true";
  std::string sql = trimAssertion(sql_in);
  if (auto st = ValidateAssertion(sql, sandbox); !st) {
    c.message = st.error().Message();
    return c;
  }
  std::string temp;
  // The source name is mapped to its temporary copy. Without a database, temp stays empty and is
  // handed to Assert that way.
  if (!database.empty()) {
    auto it = std::find_if(dr.databases.begin(), dr.databases.end(),
                           [&](const store::DrillDB& d) { return d.name == database; });
    if (it == dr.databases.end()) {
      c.message = fmt::format("database {} is not part of this drill", database);
      return c;
    }
    temp = it->temp;
  }
  // An assertion reads the drill's copies only: the sandbox may be a production server.
  std::vector<std::string> names = others;
  // The source names are forbidden too: when the sandbox is the source server, a qualified name
  // would reach the original table and not its copy.
  for (const auto& d : dr.databases) names.push_back(d.name);
  // Temporary names of this drill are taken out again in case others holds them, so a query may
  // qualify a table by its copy.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& n) {
                               return std::any_of(dr.databases.begin(), dr.databases.end(),
                                                  [&](const auto& d) { return Lower(d.temp) == Lower(n); });
                             }),
              names.end());
  if (auto bad = foreignDatabases(sql, names); !bad.empty()) {
    c.message = fmt::format(
        "the assertion names database {}: assertions may read only the drill's copies (name the database in "
        "the "
        "assertion's database field and use unqualified table names)",
        fmt::join(bad, ", "));
    return c;
  }
  auto actx = base::WithTimeout(ctx, assert_limit);
  const engine::Sandbox* sb = engine::As<engine::Sandbox>(drivers::ForServer(sandbox));
  if (sb == nullptr) {
    c.message = "restore drills are not available for this engine";
    return c;
  }
  auto got = sb->Assert(actx, sandbox, temp, sql);
  if (!got) {
    // When actx is done but ctx is not, the assertion's own limit ran out. A cancelled drill ends
    // both, and then the engine's error is shown.
    if (actx->Done() && !ctx->Done()) {
      c.message = fmt::format("the assertion ran longer than its limit of {} and was stopped",
                              humanDuration(assert_limit));
    } else if (got.error().Is(engine::ErrNoRows())) {
      c.message = "the query returned no row";
      c.actual = "no row";
    } else {
      c.message = got.error().Message();
    }
    return c;
  }
  // The outer result tells whether the query ran, the inner optional whether the value is NULL.
  // The text "NULL" is for display; truthy gets has_value() instead.
  std::string shown = got->has_value() ? **got : "NULL";
  // Cut at a character boundary.
  size_t chars = 0, cut = std::string::npos;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the others count characters. cut is
  // where character 200 starts: a value of 250 characters keeps 199 plus the ellipsis, while one
  // of exactly 200 stays whole.
  for (size_t i = 0; i < shown.size(); ++i) {
    if ((static_cast<unsigned char>(shown[i]) & 0xC0) != 0x80) {
      if (chars == 199) cut = i;
      ++chars;
    }
  }
  if (chars > 200) shown = shown.substr(0, cut) + "\xe2\x80\xa6";
  c.actual = shown;
  if (truthy(got->value_or(""), got->has_value())) {
    c.status = "ok";
    c.message = "the first column is true";
  } else {
    c.message = fmt::format("the first column is {}, not true", shown);
  }
  return c;
}

// ---- the checks of the copies ----

bool drillCopyChecks(const base::ContextPtr& ctx, tasklog::Logger& log, engine::CheckConn& c,
                     const store::Drill& drill, const store::Run& run, const store::TableStats& counts,
                     store::DrillRun& dr, std::vector<store::DrillCheck>& out) {
  // Appends the checks of each copy to out and stores its table and row totals in dr. The result
  // is false only when ctx ended during estimating or counting; out then holds the checks gathered
  // so far.
  engine::CheckConn* conn = &c;
  const bool estimate = drill.options.row_counts == "estimate";

  for (auto& db : dr.databases) {
    const std::string& N = db.name;
    // T, the folded name of the copy, goes to the server; N, the source name, is the key into the
    // backup's counts and labels the checks.
    const std::string T = conn->Fold(db.temp);
    auto listed = conn->Tables(ctx, T);
    if (!listed) {
      store::DrillCheck c;
      c.kind = "tables";
      c.name = "Tables";
      c.database = N;
      c.status = "failed";
      c.message = listed.error().Message();
      out.push_back(std::move(c));
      continue;
    }
    const std::vector<std::string>& L = *listed;
    db.tables = static_cast<int>(L.size());
    auto bit = counts.find(N);
    if (bit == counts.end()) {
      store::DrillCheck tc;
      tc.kind = "tables";
      tc.name = "Tables";
      tc.database = N;
      // Stays 0 when the run has no entry for this database.
      int expected = 0;
      for (const auto& e : run.databases) {
        if (e.name == N) expected = e.tables;
      }
      tc.expected = std::to_string(expected);
      auto objects = conn->Objects(ctx, T);
      if (!objects) {
        tc.status = "failed";
        tc.message = objects.error().Message();
      } else {
        tc.actual = std::to_string(*objects);
        tc.status = "ok";
        tc.message = "tables and views, as listed by the server when the backup was made";
        if (*objects != expected) {
          tc.status = "warning";
          tc.message = fmt::format(
              "the server listed {} tables and views when the backup was made, the copy has {} (the backup "
              "records "
              "no exact table list: excluded tables or a change during the dump explain a difference)",
              expected, *objects);
        }
      }
      out.push_back(std::move(tc));
      store::DrillCheck rc;
      rc.kind = "rows";
      rc.name = "Row counts";
      rc.database = N;
      rc.status = "skipped";
      rc.message = "this backup was made before Brevane counted rows: run a new backup to compare row counts";
      out.push_back(std::move(rc));
      log.Printf("{}: {} tables (backup without row counts)", N, db.tables);
      continue;
    }
    const std::map<std::string, int64_t>& B = bit->second;  // ascending byte order of names
    std::map<std::string, std::string> folded_listed;       // folded name -> the copy's own name
    // The value keeps the copy's own spelling, which Count needs; the folded key serves only for
    // comparing.
    for (const auto& t : L) folded_listed.emplace(conn->Fold(t), t);
    std::set<std::string> folded_backup;
    for (const auto& [t, n] : B) folded_backup.insert(conn->Fold(t));

    store::DrillCheck tc;
    tc.kind = "tables";
    tc.name = "Tables";
    tc.database = N;
    tc.status = "ok";
    tc.expected = std::to_string(B.size());
    tc.actual = std::to_string(L.size());
    std::vector<std::string> missing, extra;
    for (const auto& [t, n] : B) {
      if (!folded_listed.contains(conn->Fold(t))) missing.push_back(t);
    }
    for (const auto& t : L) {
      if (!folded_backup.contains(conn->Fold(t))) extra.push_back(t);
    }
    if (!missing.empty() || !extra.empty()) {
      tc.status = "failed";
      std::vector<std::string> parts;
      if (!missing.empty()) parts.push_back("missing: " + listSome(missing, 10));
      if (!extra.empty()) parts.push_back("not in the backup: " + listSome(extra, 10));
      tc.message = fmt::format("{}", fmt::join(parts, "; "));
    }
    // Added before the rows are counted, so a drill cancelled while counting still reports its
    // tables.
    out.push_back(tc);

    store::DrillCheck rc;
    rc.kind = "rows";
    rc.name = "Row counts";
    rc.database = N;
    rc.status = "ok";
    // Without a value every table is counted exactly, either because no estimate was asked for or
    // because the server gave none.
    std::optional<std::map<std::string, int64_t>> estimates;
    if (estimate) {
      auto got = conn->Estimate(ctx, T);
      if (got) {
        estimates.emplace();
        for (const auto& [t, n] : *got) (*estimates)[conn->Fold(t)] = n;
      } else {
        if (ctx->Done()) return false;
        log.Printf("{}: no row estimates ({}): counting every row", N, got.error().Message());
      }
    }
    std::vector<store::DrillTableRow> rows, outliers;
    int64_t total = 0, sum = 0;
    for (const auto& [t, E] : B) {
      // total includes missing tables and sum does not, so the two figures differ by at least the
      // rows of a missing table when all others match.
      total += E;
      auto lit = folded_listed.find(conn->Fold(t));
      if (lit == folded_listed.end()) {
        // -1 marks a table without a count; its place in rows is what fails the check.
        rows.push_back({t, E, -1});
        continue;
      }
      if (estimates) {
        auto eit = estimates->find(conn->Fold(t));
        int64_t V = eit == estimates->end() ? 0 : eit->second;
        sum += V;
        // More than 10 % in whole numbers: for E = 100, V = 90 gives 100 > 100 and is accepted, V
        // = 89 gives 110 and is an outlier. For E = 0 any other V is an outlier.
        if (10 * std::llabs(V - E) > E) outliers.push_back({t, E, V});
        continue;
      }
      auto counted = conn->Count(ctx, T, lit->second);
      if (!counted) {
        if (ctx->Done()) return false;
        rows.push_back({t, E, -1});
        log.Printf("  \xe2\x9c\x97 {}.{}: {}", N, t, counted.error().Message());
        continue;
      }
      sum += *counted;
      if (*counted != E) rows.push_back({t, E, *counted});
    }
    db.rows = sum;
    rc.expected = humanCount(total);
    rc.actual = humanCount(sum);
    rc.message = fmt::format("{} table(s), every row count matches the backup", B.size());
    if (estimates) {
      rc.name = "Row counts (estimated)";
      rc.message = fmt::format("{} table(s), every estimate within 10 % of the backup's row count", B.size());
      // Outliers alone give a warning and fill rows for the listing. If a table is missing as
      // well, they are appended and the check fails below.
      if (!outliers.empty() && rows.empty()) {
        rc.status = "warning";
        rc.message = fmt::format(
            "{} of {} table(s) are estimated more than 10 % away from the backup's row count: run the drill "
            "with "
            "exact counts to compare",
            outliers.size(), B.size());
        rows = outliers;
      } else if (!outliers.empty()) {
        rows.insert(rows.end(), outliers.begin(), outliers.end());
      }
    }
    // A warning keeps its status. The message is made before the cut to 200: with 350 differing
    // tables it says 350, while 200 are stored and logged.
    if (!rows.empty() && rc.status == "ok") {
      rc.status = "failed";
      rc.message = fmt::format("{} of {} table(s) differ from the backup", rows.size(), B.size());
    }
    if (rows.size() > 200) rows.resize(200);
    rc.tables = rows;
    log.Printf("{}: {} tables {}, {} rows {}", N, L.size(), Mark(tc.status), humanCount(sum),
               Mark(rc.status));
    for (const auto& r : rows) {
      if (r.actual == -1) {
        log.Printf("  \xe2\x9c\x97 {}: missing (backup: {} rows)", r.table, r.expected);
      } else {
        log.Printf("  \xe2\x9c\x97 {}: {} rows, backup: {}", r.table, r.actual, r.expected);
      }
    }
    out.push_back(std::move(rc));
  }
  return true;
}

std::vector<store::DrillCheck> Runner::drillChecks(const base::ContextPtr& ctx, tasklog::Logger& log,
                                                   const store::Drill& drill, const store::Run& run,
                                                   const store::Server& sandbox, store::DrillRun& dr,
                                                   const std::vector<std::string>& others) {
  std::vector<store::DrillCheck> out;
  store::TableStats counts;
  // If the counts cannot be read or there are none, the map stays empty and each database takes
  // the path without row counts.
  if (auto got = store->RunTables(run.id); got && *got) counts = **got;
  const engine::Driver* driver = drivers::ForServer(sandbox);
  const engine::Sandbox* sb = engine::As<engine::Sandbox>(driver);
  auto single = [&](std::string message) {
    store::DrillCheck c;
    c.kind = "tables";
    c.name = "Tables";
    c.status = "failed";
    c.message = std::move(message);
    return std::vector<store::DrillCheck>{c};
  };
  if (sb == nullptr) return single("restore drills are not available for this engine");
  auto opened = sb->OpenCheck(ctx, sandbox);
  if (!opened) return single("could not connect to the sandbox: " + opened.error().Message());
  std::unique_ptr<engine::CheckConn> conn = std::move(*opened);
  // Declared after conn and so destroyed before it: Close() runs on each return below while the
  // connection object still exists.
  struct CloseConn {
    engine::CheckConn* c;
    ~CloseConn() { (void)c->Close(); }
  } close_conn{conn.get()};
  // A false result means the drill was cancelled, so neither the engine's checks nor the
  // assertions are started.
  if (!drillCopyChecks(ctx, log, *conn, drill, run, counts, dr, out)) return out;
  if (const auto* checker = engine::As<engine::SandboxChecker>(driver); checker != nullptr && !ctx->Done()) {
    auto more = checker->CheckCopies(ctx, sandbox, dr.databases, log);
    out.insert(out.end(), more.begin(), more.end());
  }
  // A failed assertion does not end the loop, so the user sees the result of each one.
  for (const auto& a : drill.assertions) {
    store::DrillCheck c = drillAssert(ctx, sandbox, dr, a.name, a.database, a.sql, others);
    log.Printf("Assertion \"{}\": {} {}", c.name, Mark(c.status), c.message);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace brevane::runner
