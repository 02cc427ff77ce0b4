#pragma once
// JSON conventions of the catalogue: records serialise with their members in declaration order,
// times as RFC 3339 text with the local UTC offset and whole seconds, absent values as null.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// Decodes text into target. Empty text leaves target unchanged; a decoding error is ignored
// (what was decoded before it stays); keys absent from the text keep the target's values.
template <class T>
void FromJSON(std::string_view text, T& target) {
  if (text.empty()) return;
  try {
    Json j = Json::parse(text);
    // get_to finds the records' own from_json by argument-dependent lookup and also serves
    // standard containers of them.
    j.get_to(target);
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
    it->get_to(out);
  } catch (...) {
  }
}
void ReadKey(const Json& j, const char* key, std::optional<TimePoint>& out);
void ReadKey(const Json& j, const char* key, TimePoint& out);

// A time or null.
Json TimeJson(const std::optional<TimePoint>& t);
inline Json TimeJson(TimePoint t) { return Json(FormatTime(t)); }

}  // namespace brevane::store
