#include "internal/store/json_text.h"

#include <charconv>

namespace brevane::store {

void AppendJSONString(std::string& out, std::string_view s) {
  // Printable ASCII other than the quote and the backslash is written as it is; any other text
  // (control characters, UTF-8, invalid bytes) goes through the JSON library, so the escapes and
  // replacements stay exactly its own.
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += DumpJSON(Json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void AppendJSONInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJSONTime(std::string& out, TimePoint t) { AppendJSONString(out, FormatTime(t)); }

void AppendJSONTime(std::string& out, const std::optional<TimePoint>& t) {
  if (!t || t->time_since_epoch().count() == 0) {
    out += "null";
    return;
  }
  AppendJSONTime(out, *t);
}

}  // namespace brevane::store
