#pragma once
// Small helpers shared by the record implementation files of this package (reading and writing
// rows by the catalogue's column conventions). Not part of the package's interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/store/db.h"
#include "internal/store/enums.h"
#include "internal/store/json.h"

namespace brevane::store {
const base::Error& ErrNotFound();
}

namespace brevane::store::recs {

// The text without the white space at either end.
inline std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The error of a run or drill that a previous process left running.
inline constexpr std::string_view kInterrupted = "Interrupted by an application restart";

// Unix seconds of a time (whole seconds, truncated).
inline int64_t Unix(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Runs one statement with its parameters to the end.
template <class... A>
base::Status Exec(Conn& conn, std::string_view sql, const A&... args) {
  auto st = BRV_TRY(conn.PrepareCached(sql));
  if constexpr (sizeof...(args) > 0) st.Args(args...);
  return st.Run();
}

// Every row of a query, each made by scan(stmt), in query order; the first failing step ends the
// read with its error (and no list).
template <class T, class Scan, class... A>
base::Result<std::vector<T>> Rows(Conn& conn, std::string_view sql, Scan scan, const A&... args) {
  auto st = BRV_TRY(conn.PrepareCached(sql));
  if constexpr (sizeof...(args) > 0) st.Args(args...);
  std::vector<T> out;
  while (BRV_TRY(st.Step())) out.push_back(scan(st));
  return out;
}

// The first row of a query made by scan(stmt), or ErrNotFound() when there is none.
template <class T, class Scan, class... A>
base::Result<T> OneRow(Conn& conn, std::string_view sql, Scan scan, const A&... args) {
  auto st = BRV_TRY(conn.PrepareCached(sql));
  if constexpr (sizeof...(args) > 0) st.Args(args...);
  if (!BRV_TRY(st.Step())) return std::unexpected(ErrNotFound());
  return scan(st);
}

// The first column of the first row as a number (a count); 0 without a row.
template <class... A>
base::Result<int64_t> Count(Conn& conn, std::string_view sql, const A&... args) {
  auto st = BRV_TRY(conn.PrepareCached(sql));
  if constexpr (sizeof...(args) > 0) st.Args(args...);
  return BRV_TRY(st.Step()) ? st.Int(0) : 0;
}

// Decodes JSON text into out: empty text leaves out as it is, and so does text that does not
// decode into T (a list column holding "null", a damaged column).
template <class T>
void Decode(std::string_view text, T& out) {
  if (text.empty()) return;
  try {
    DecodeValue(base::ParseJSON<Json>(text), out);
  } catch (...) {
  }
}

// An optional reference is stored as NULL when it is absent or 0.
inline std::optional<int64_t> IdOrNull(const std::optional<int64_t>& id) {
  if (!id || *id == 0) return std::nullopt;
  return id;
}

inline Json OptJson(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Reads an optional number: null makes it absent; a missing key or a value of another kind leaves it.
inline void ReadOptInt(const Json& j, const char* key, std::optional<int64_t>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
  } else if (auto n = base::IntegerOf<int64_t>(*it)) {
    out = *n;
  }
}

// An enumeration column; a text that names no value is kept as it was (EnumField).
template <TextEnum E>
EnumField<E> ReadEnum(const Stmt& st, int col) {
  return EnumField<E>::FromText(st.Text(col));
}

// Binds a list of mixed parameters from position first on.
template <class Arg>
void BindAll(Stmt& st, const std::vector<Arg>& args, int first = 1) {
  int i = first;
  for (const auto& a : args) {
    std::visit([&](const auto& v) { st.Bind(i, v); }, a);
    ++i;
  }
}

// "?,?,…" with n placeholders.
inline std::string Placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

// Page sizes: a limit inside [1, max] is used as it is, anything else becomes the default.
inline int ClampLimit(int limit, int max, int fallback) {
  return limit >= 1 && limit <= max ? limit : fallback;
}

}  // namespace brevane::store::recs
