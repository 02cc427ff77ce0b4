// The audit log: entries written by every administrative action, and the page of them, newest
// first, that the audit page shows, with its search.
//
// The search is a case-insensitive substring search (SQLite's LIKE, so ASCII letters match either
// case, other characters only themselves, and "%" and "_" in the text stand for any run of
// characters and any one character) over the user, the action, the target and the details. A
// scan of every entry for every keystroke grows with the log, so a search with at least three
// characters between its wildcards first asks the trigram index of those columns (audit_search,
// kept by triggers on every write) for the entries holding those characters, in any case, and
// then applies the same LIKE to those entries alone: the index only narrows the rows, the answer
// is decided as before. Shorter searches, and texts the index cannot take apart the same way as
// LIKE (not UTF-8, a NUL), scan as before.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/store.h"

namespace brevane::store {

using base::Result;

namespace {

// The number of characters of the text when it is well-formed UTF-8 without a NUL (what the
// index and LIKE read alike); absent otherwise.
std::optional<size_t> AuditUtf8Chars(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b == 0) return std::nullopt;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    ++chars;
  }
  return chars;
}

// The byte length of the UTF-8 character that starts with b (1 for a byte that starts none; the
// text was checked before).
size_t AuditCharLen(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The distinct trigrams (three characters each) of the runs of the text between its wildcards,
// each quoted as an FTS5 string; none when no run has three characters or the text is not one the
// index and LIKE read alike. Every entry that the LIKE search finds holds each of them, in some
// case.
std::vector<std::string> AuditTrigrams(std::string_view search) {
  std::vector<std::string> out;
  if (!AuditUtf8Chars(search)) return out;
  size_t start = 0;
  for (size_t i = 0; i <= search.size(); ++i) {
    if (i < search.size() && search[i] != '%' && search[i] != '_') continue;
    const std::string_view run = search.substr(start, i - start);
    start = i + 1;
    // The start of each character of the run, and its end.
    std::vector<size_t> at;
    for (size_t k = 0; k < run.size(); k += AuditCharLen(static_cast<unsigned char>(run[k]))) at.push_back(k);
    at.push_back(run.size());
    for (size_t k = 0; k + 3 < at.size(); ++k) {
      std::string quoted = "\"";
      for (char c : run.substr(at[k], at[k + 3] - at[k])) {
        if (c == '"') quoted += '"';
        quoted += c;
      }
      quoted += '"';
      if (std::find(out.begin(), out.end(), quoted) == out.end()) out.push_back(std::move(quoted));
    }
  }
  return out;
}

// The FTS5 query that narrows a LIKE search for the text: the two trigrams of it that the entries
// hold most rarely, joined by AND. Any of the trigrams narrows to a set that holds every match, the
// rarest to the smallest; asking for all of them costs a walk through the long lists of the common
// ones. How rare each is shows in how far into the log its 64th holder lies (a short read at the
// start of its list). Empty when the index cannot narrow.
Result<std::string> AuditSearchQuery(Conn& c, std::string_view search) {
  std::vector<std::string> grams = AuditTrigrams(search);
  if (grams.empty()) return std::string();
  // Enough of them to choose from; a long text has more than it needs.
  if (grams.size() > 24) grams.resize(24);
  std::vector<std::pair<int64_t, size_t>> reach;  // (where the 64th holder lies, which)
  if (grams.size() > 2) {
    auto st = BRV_TRY(c.PrepareCached(
        "SELECT COALESCE((SELECT rowid FROM audit_search WHERE audit_search MATCH ?1 ORDER BY rowid "
        "LIMIT 1 OFFSET 63), -1)"));
    for (size_t i = 0; i < grams.size(); ++i) {
      BRV_TRY(st.Reset());
      st.Bind(1, grams[i]);
      const int64_t at = BRV_TRY(st.Step()) ? st.Int(0) : -1;
      // Fewer than 64 holders in all: the rarest kind.
      reach.emplace_back(at < 0 ? INT64_MAX : at, i);
    }
    std::stable_sort(reach.begin(), reach.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
  } else {
    for (size_t i = 0; i < grams.size(); ++i) reach.emplace_back(0, i);
  }
  std::string query = grams[reach[0].second];
  if (reach.size() > 1) query += " AND " + grams[reach[1].second];
  return query;
}

}  // namespace

void Store::Audit(std::optional<int64_t> user_id, const std::string& username, const std::string& action,
                  const std::string& target, const std::string& details, const std::string& ip) {
  if (user_id && *user_id == 0) user_id.reset();
  auto lock = conn_->Lock();
  auto st = conn_->Prepare(
      "INSERT INTO audit_log(ts,user_id,username,action,target,details,ip) VALUES(?,?,?,?,?,?,?)");
  if (!st) return;
  st->Args(Now(), user_id, username, action, target, details, ip);
  (void)st->Run();
}

Result<Store::AuditPage> Store::ListAudit(int limit, int64_t offset, const std::string& search) {
  if (limit < 1 || limit > 500) limit = 100;
  static constexpr std::string_view kSelect =
      "SELECT a.id,a.ts,a.user_id,a.username,a.action,a.target,a.details,a.ip";
  auto read = [](const Stmt& st) {
    AuditEntry e;
    e.id = st.Int(0);
    e.ts = st.Time(1);
    e.user_id = st.OptInt(2);
    e.username = st.Text(3);
    e.action = st.Text(4);
    e.target = st.Text(5);
    e.details = st.Text(6);
    e.ip = st.Text(7);
    return e;
  };

  // The count and the page from one snapshot, so that the total belongs to the page.
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  AuditPage page;
  if (search.empty()) {
    {
      // Every entry is counted by the triggers that keep audit_count (counted here when its row is
      // missing).
      auto st = BRV_TRY(c.PrepareCached(
          "SELECT COALESCE((SELECT entries FROM audit_count WHERE id=1), (SELECT COUNT(*) FROM audit_log))"));
      if (BRV_TRY(st.Step())) page.total = st.Int(0);
    }
    if (offset >= page.total) return page;
    auto st = BRV_TRY(
        c.PrepareCached(std::string(kSelect) + " FROM audit_log a ORDER BY a.id DESC LIMIT ? OFFSET ?"));
    st.Args(int64_t{limit}, offset);
    while (BRV_TRY(st.Step())) page.entries.push_back(read(st));
    return page;
  }

  static constexpr std::string_view kLike =
      " (a.username LIKE ?1 OR a.action LIKE ?1 OR a.target LIKE ?1 OR a.details LIKE ?1)";
  const std::string match = BRV_TRY(AuditSearchQuery(c, search));
  // The index's candidates, newest first, each decided by the same LIKE; without a query for the
  // index, every entry.
  const std::string sql =
      match.empty()
          ? std::string(kSelect) + " FROM audit_log a WHERE" + std::string(kLike) + " ORDER BY a.id DESC"
          : std::string(kSelect) +
                " FROM audit_search f JOIN audit_log a ON a.id=f.rowid WHERE audit_search MATCH ?2 AND" +
                std::string(kLike) + " ORDER BY f.rowid DESC";
  auto st = BRV_TRY(c.PrepareCached(sql));
  st.Bind(1, "%" + search + "%");
  if (!match.empty()) st.Bind(2, match);
  // One pass counts the matches and reads the page's entries among them.
  const int64_t first = std::max<int64_t>(0, offset);
  while (BRV_TRY(st.Step())) {
    if (page.total >= first && page.total - first < limit) page.entries.push_back(read(st));
    ++page.total;
  }
  return page;
}

void Store::PurgeAudit(int64_t before_unix) {
  auto lock = conn_->Lock();
  auto st = conn_->Prepare("DELETE FROM audit_log WHERE ts < ?");
  if (!st) return;
  st->Args(before_unix);
  (void)st->Run();
}

}  // namespace brevane::store
