// The JSON-RPC envelope as the client wrote it: the request's id is echoed byte for byte, since a
// parsed number can lose digits (12345678901234567890123) or change its form (1e3 as 1000.0).

#include <string>
#include <string_view>

#include "internal/api/mcp.h"

namespace brevane::api {

namespace {

// Skips white space from i.
size_t McpSkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the string that begins at i (one past its closing quote), with its decoded text in
// out when asked; npos when it does not end.
size_t McpStringEnd(std::string_view t, size_t i, std::string* out) {
  for (++i; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      if (out != nullptr) out->push_back(c);
      continue;
    }
    if (++i >= t.size()) return std::string_view::npos;
    if (t[i] == 'u' && i + 4 < t.size()) {
      unsigned v = 0;
      for (size_t k = 1; k <= 4; ++k) {
        char h = t[i + k];
        v = v * 16 + (h >= '0' && h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      // Only the ASCII letters matter to a comparison with a member name such as "id".
      if (out != nullptr) out->push_back(v < 0x80 ? static_cast<char>(v) : '\x01');
      i += 4;
    } else if (out != nullptr) {
      out->push_back(t[i]);
    }
  }
  return std::string_view::npos;
}

// The end of the JSON value that begins at i (already checked by the parser), without recursion,
// so that any depth is skipped.
size_t McpValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return McpStringEnd(t, i, nullptr);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
           t[i] != '\n' && t[i] != '\r')
      ++i;
    return i;
  }
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = McpStringEnd(t, i, nullptr);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string McpRawMember(std::string_view message, std::string_view name) {
  std::string_view t = message;
  size_t i = 0;
  if (t.starts_with("\xEF\xBB\xBF")) i = 3;
  i = McpSkipSpace(t, i);
  if (i >= t.size() || t[i] != '{') return {};
  std::string found;
  i = McpSkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    std::string key;
    i = McpStringEnd(t, i, &key);
    if (i == std::string_view::npos) return {};
    i = McpSkipSpace(t, i);
    if (i >= t.size() || t[i] != ':') return {};
    i = McpSkipSpace(t, i + 1);
    size_t end = McpValueEnd(t, i);
    if (end == std::string_view::npos) return {};
    // The last of repeated members is the one the parser keeps.
    if (key == name) found = std::string(t.substr(i, end - i));
    i = McpSkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = McpSkipSpace(t, i + 1);
  }
  return found;
}

}  // namespace brevane::api
