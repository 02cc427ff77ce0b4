#pragma once
// JSON text written straight into a string, for answers made of thousands of records (the job
// list): the same bytes as the compact dump of the same values (DumpJSON: UTF-8 kept as it is,
// invalid UTF-8 replaced), without building a JSON value for each record first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/store/json.h"

namespace brevane::store {

// A string as DumpJSON writes it, quotes included.
void AppendJSONString(std::string& out, std::string_view s);
// "key": for a key that needs no escaping (the records' own member names).
inline void AppendJSONKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}
void AppendJSONInt(std::string& out, int64_t v);
inline void AppendJSONBool(std::string& out, bool v) { out += v ? "true" : "false"; }
// TimeJson's text: the time as FormatTime writes it, quoted.
void AppendJSONTime(std::string& out, TimePoint t);
// TimeJson's text of an optional time: null when absent or zero.
void AppendJSONTime(std::string& out, const std::optional<TimePoint>& t);

}  // namespace brevane::store
