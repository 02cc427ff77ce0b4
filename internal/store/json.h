#pragma once
// JSON conventions of the catalogue: records serialise with their members in declaration order,
// times as RFC 3339 text with the local UTC offset and whole seconds, absent values as null.

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/json_number.h"
#include "internal/base/json_read.h"

namespace brevane::store {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;
using StringMap = std::map<std::string, std::string>;

// RFC 3339 in the local time zone, e.g. "2024-05-01T08:00:00+02:00".
std::string FormatTime(TimePoint t);
// Parses RFC 3339 text (any offset, optional fraction); absent on malformed text.
std::optional<TimePoint> ParseTime(std::string_view text);

// The compact text of a JSON value, as every JSON column of the catalogue is written: invalid
// UTF-8 in a text becomes U+FFFD instead of failing the whole value (a strict dump would throw).
inline std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Encoding of a value with a to_json overload for Json; the text "null" when encoding fails.
template <class T>
std::string ToJSON(const T& v) {
  try {
    Json j = v;
    return DumpJSON(j);
  } catch (...) {
    return "null";
  }
}

namespace detail {
template <class T>
struct IsListOrMap : std::false_type {};
template <class V, class C, class A>
struct IsListOrMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class A>
struct IsListOrMap<std::vector<V, A>> : std::true_type {};
}  // namespace detail

// Decodes j into out as get_to does (and throws where it throws), except that integers are
// range-checked, also inside lists and maps: the library casts a number that does not fit,
// which is undefined for a float such as 1e300.
template <class T>
void DecodeValue(const Json& j, T& out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    auto n = base::IntegerOf<T>(j);
    if (!n) throw std::out_of_range("not an integer in range");
    out = *n;
  } else if constexpr (detail::IsListOrMap<T>::value) {
    T fresh;
    if constexpr (requires { fresh.push_back(typename T::value_type{}); }) {
      if (!j.is_array()) throw std::invalid_argument("not a list");
      for (const Json& e : j) DecodeValue(e, fresh.emplace_back());
    } else {
      if (!j.is_object()) throw std::invalid_argument("not an object");
      for (auto it = j.begin(); it != j.end(); ++it) DecodeValue(it.value(), fresh[it.key()]);
    }
    out = std::move(fresh);
  } else {
    // get_to finds the records' own from_json by argument-dependent lookup.
    j.get_to(out);
  }
}

// Decodes text into target. Empty text leaves target unchanged; a decoding error is ignored
// (what was decoded before it stays); keys absent from the text keep the target's values.
template <class T>
void FromJSON(std::string_view text, T& target) {
  if (text.empty()) return;
  try {
    DecodeValue(base::ParseJSON<Json>(text), target);
  } catch (...) {
  }
}

// Helpers for writing from_json of records: each assigns only when the key is present and usable.
template <class T>
void ReadKey(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    DecodeValue(*it, out);
  } catch (...) {
  }
}
void ReadKey(const Json& j, const char* key, std::optional<TimePoint>& out);
void ReadKey(const Json& j, const char* key, TimePoint& out);

// A time or null.
Json TimeJson(const std::optional<TimePoint>& t);
inline Json TimeJson(TimePoint t) { return Json(FormatTime(t)); }

}  // namespace brevane::store
