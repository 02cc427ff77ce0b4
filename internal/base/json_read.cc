#include "internal/base/json_read.h"

#include <fmt/format.h>

namespace brevane::base {

size_t JSONTooDeepAt(std::string_view text) {
  // The parser skips a byte order mark and then white space before the first value; a first value
  // that is not an array or object holds none.
  size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size() || (text[i] != '[' && text[i] != '{')) return std::string_view::npos;
  // In JSON text a bracket counts only outside strings, and inside a string only an escaped quote
  // does not end it; every other byte is the parser's to judge.
  size_t depth = 0;
  for (; i < text.size(); ++i) {
    switch (text[i]) {
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) return i;
        break;
      case ']':
      case '}':
        if (--depth == 0) return std::string_view::npos;  // the first value ends here
        break;
      case '"':
        // To the closing quote, stepping over each escape (its second byte never ends the string).
        for (i = text.find_first_of("\"\\", i + 1); i != std::string_view::npos && text[i] == '\\';
             i = text.find_first_of("\"\\", i + 2)) {
        }
        if (i == std::string_view::npos) return std::string_view::npos;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

std::string JSONTooDeepMessage() {
  return fmt::format("arrays and objects nest deeper than {} levels", kMaxJSONDepth);
}

}  // namespace brevane::base
