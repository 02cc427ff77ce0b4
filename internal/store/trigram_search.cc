// Narrowing a LIKE search with a trigram index: see trigram_search.h.

#include "internal/store/trigram_search.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevane::store {

using base::Result;

namespace {

// The number of characters of the text when it is well-formed UTF-8 without a NUL (what the
// index and LIKE read alike); absent otherwise.
std::optional<size_t> Utf8Chars(std::string_view s) {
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
size_t CharLen(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The distinct trigrams (three characters each) of the runs of the text between its wildcards,
// each quoted as an FTS5 string; none when no run has three characters or the text is not one the
// index and LIKE read alike. Every row that the LIKE search finds holds each of them, in some
// case.
std::vector<std::string> Trigrams(std::string_view search) {
  std::vector<std::string> out;
  if (!Utf8Chars(search)) return out;
  size_t start = 0;
  for (size_t i = 0; i <= search.size(); ++i) {
    if (i < search.size() && search[i] != '%' && search[i] != '_') continue;
    const std::string_view run = search.substr(start, i - start);
    start = i + 1;
    // The start of each character of the run, and its end.
    std::vector<size_t> at;
    for (size_t k = 0; k < run.size(); k += CharLen(static_cast<unsigned char>(run[k]))) at.push_back(k);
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

}  // namespace

// Any of the trigrams narrows to a set that holds every match, the rarest to the smallest; asking
// for all of them costs a walk through the long lists of the common ones. How rare each is shows
// in how far into the table its 64th holder lies (a short read at the start of its list).
Result<std::string> TrigramQuery(Conn& c, std::string_view index, std::string_view search) {
  std::vector<std::string> grams = Trigrams(search);
  if (grams.empty()) return std::string();
  // Enough of them to choose from; a long text has more than it needs.
  if (grams.size() > 24) grams.resize(24);
  std::vector<std::pair<int64_t, size_t>> reach;  // (where the 64th holder lies, which)
  if (grams.size() > 2) {
    const std::string table(index);
    auto st = BRV_TRY(c.PrepareCached("SELECT COALESCE((SELECT rowid FROM " + table + " WHERE " + table +
                                      " MATCH ?1 ORDER BY rowid LIMIT 1 OFFSET 63), -1)"));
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

}  // namespace brevane::store
