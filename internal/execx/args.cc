/*
 * Splits text into program arguments by simple quoting rules, and joins a program and its
 * arguments into one shell-quoted line. The two are not inverses: SplitArgs takes a backslash as
 * an ordinary character.
 */
#include <string>
#include <string_view>
#include <vector>

#include "internal/execx/execx.h"

namespace brevane::execx {

std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool present = false;  // a quote was opened in the current argument
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      // An empty pair of quotes gives an empty argument; a run of blanks gives none.
      if (present || !cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      present = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      present = true;
    } else {
      cur += c;
    }
  }
  if (present || !cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Quote(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  for (const std::string& a : args) {
    out += ' ';
    if (!a.empty() && a.find_first_of(" \t\"'$;&|<>*?()") == std::string::npos) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      if (c == '\'') {
        // Single quotes cannot contain one, so close, add an escaped quote and reopen: it's
        // becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

}  // namespace brevane::execx
