#pragma once
// Narrowing a LIKE substring search with an FTS5 trigram index (package-internal).
//
// The searches of the catalogue are case-insensitive substring searches (SQLite's LIKE: ASCII
// letters match either case, other characters only themselves, "%" and "_" in the text stand for
// any run of characters and any one character). A scan of every row grows with the table, so a
// table that is searched keeps a trigram index of its searched columns (kept by triggers on every
// write), which finds the rows holding the search's characters, in any case. The index only
// narrows the rows: each candidate is then decided by the same LIKE, so the answer is the one the
// scan gives. Searches with no run of three characters between their wildcards, and texts the
// index cannot take apart the same way as LIKE (not UTF-8, a NUL), are not narrowed and scan.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/db.h"

namespace brevane::store {

// The FTS5 query for `index` (a trigram FTS5 table over the searched columns, whose rowid is the
// searched row's) that every row LIKE '%search%' finds satisfies: the two trigrams of the search
// that the rows hold most rarely, joined by AND. Empty when the index cannot narrow the search.
base::Result<std::string> TrigramQuery(Conn& c, std::string_view index, std::string_view search);

}  // namespace brevane::store
