// The audit log: entries written by every administrative action, and the page of them, newest
// first, that the audit page shows, with its search.
//
// The search is a case-insensitive substring search (SQLite's LIKE) over the user, the action, the
// target and the details, narrowed by the trigram index of those columns (audit_search, kept by
// triggers on every write) as trigram_search.h describes: the index only narrows the entries, the
// same LIKE decides each.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/store.h"
#include "internal/store/trigram_search.h"

namespace brevane::store {

using base::Result;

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
  const std::string match = BRV_TRY(TrigramQuery(c, "audit_search", search));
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
