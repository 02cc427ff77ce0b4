#pragma once
// What the run list's search must answer, for the tests of its index: the runs that a LIKE
// substring search over the job's and the server's names, the uuid and the folder's name finds
// (ASCII letters in either case, other characters only as they are, "%" and "_" as wildcards),
// newest first, with the list's other filters beside it; compared on the count, the whole list and
// a page from its middle.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/store.h"

namespace brevane::store::runsearch {

// Searches of every kind: long and short, letters in other cases, wildcards, quotes, a backslash,
// characters outside ASCII, and texts that are not UTF-8 or hold a NUL.
inline const std::vector<std::string>& Searches() {
  static const std::vector<std::string> searches = {
      "job",
      "JOB",
      "roll-1",
      "ROLL-2",
      "shop",
      "SHOP_w",
      "shop-nightly",
      "Shop%weekly",
      "nightly%eu",
      "db-eu",
      "DB-EU-2",
      "full-2026",
      "T0000",
      "100%",
      "% done",
      "a%b",
      "x_y",
      "\"eu\"",
      "o'brien",
      "O'BRIEN",
      "back\\slash",
      "\\s",
      "tab\there",
      "émile",
      "ÉMILE",
      "MILE",
      "zoë",
      "ZOË",
      "路径",
      "路径/备份",
      "备份x",
      "0a1b2c3d",
      "0A1B-",
      "-4000-",
      "nothing-like-this",
      // Short: no run of three characters between the wildcards.
      "jo",
      "a",
      "%",
      "_",
      "__",
      "%%%",
      "ab_",
      "jo%42",
      "éé",
      "ë",
      // Not for the index: not UTF-8, or a NUL inside.
      std::string("\xff\xfejob"),
      std::string("sh\xc3"),
      std::string("job\0run", 7),
  };
  return searches;
}

// A filter of the list beside the search, and the same written by hand for the reference query.
struct Beside {
  const char* name;
  std::function<void(RunFilter&)> set;
  std::string where;  // empty: none
};

// The ids that a LIKE over the four columns finds with `where`, newest first (the answer the list
// gave before its index).
inline std::vector<int64_t> LikeIds(Conn& raw, const std::string& search, const std::string& where) {
  std::vector<int64_t> ids;
  auto st = raw.Prepare(
      "SELECT id FROM runs WHERE (job_name LIKE ?1 OR server_name LIKE ?1 OR uuid LIKE ?1 OR dir_name LIKE "
      "?1)" +
      (where.empty() ? std::string() : " AND " + where) + " ORDER BY started_at DESC, id DESC");
  EXPECT_TRUE(st.has_value()) << where;
  if (!st) return ids;
  st->Bind(1, "%" + search + "%");
  while (st->Step().value_or(false)) ids.push_back(st->Int(0));
  return ids;
}

inline std::vector<int64_t> IdsOf(const std::vector<Run>& runs) {
  std::vector<int64_t> ids;
  for (const auto& r : runs) ids.push_back(r.id);
  return ids;
}

// The store's answer for every search beside every filter equals the LIKE's: the count, the whole
// list (up to 1,000 runs) and a page of two from its middle.
inline void ExpectAnswersOfLike(Store& s, Conn& raw, const std::string& after,
                                const std::vector<Beside>& besides) {
  for (const auto& b : besides) {
    for (const auto& q : Searches()) {
      SCOPED_TRACE("search [" + q + "] with " + b.name + " after " + after);
      const std::vector<int64_t> want = LikeIds(raw, q, b.where);
      RunFilter f;
      if (b.set) b.set(f);
      f.search = q;
      f.limit = 1000;
      auto all = s.ListRuns(f);
      ASSERT_TRUE(all.has_value()) << all.error().Message();
      EXPECT_EQ(all->total, static_cast<int64_t>(want.size()));
      std::vector<int64_t> want_all = want;
      if (want_all.size() > 1000) want_all.resize(1000);
      EXPECT_EQ(IdsOf(all->items), want_all);
      const int64_t middle = static_cast<int64_t>(want.size()) / 2;
      f.limit = 2;
      f.offset = middle;
      auto page = s.ListRuns(f);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      EXPECT_EQ(page->total, static_cast<int64_t>(want.size()));
      std::vector<int64_t> want_page;
      for (size_t i = static_cast<size_t>(middle); i < want.size() && want_page.size() < 2; ++i)
        want_page.push_back(want[i]);
      EXPECT_EQ(IdsOf(page->items), want_page);
    }
  }
}

}  // namespace brevane::store::runsearch
