#include "internal/base/json_read.h"

#include <fmt/format.h>

#include <cstring>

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
      case '"': {
        // To the closing quote: the first one after an even run of backslashes (an odd run ends
        // in the escape of the quote itself).
        const size_t open = i;
        for (;;) {
          const void* q = std::memchr(text.data() + i + 1, '"', text.size() - i - 1);
          if (q == nullptr) return std::string_view::npos;
          i = static_cast<size_t>(static_cast<const char*>(q) - text.data());
          size_t run = 0;
          while (i - run - 1 > open && text[i - run - 1] == '\\') ++run;
          if (run % 2 == 0) break;
        }
        break;
      }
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
