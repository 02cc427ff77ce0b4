#pragma once
// A small lexer of SQL text for the rules of drill assertions: words, quoted names, string
// literals and punctuation, with comments taken out. Rules read these tokens, never substrings, so
// a keyword inside a string literal or a comment is text, and a keyword split by a comment is two
// words. Plain functions; no state.

#include <string>
#include <string_view>
#include <vector>

namespace brevane::engine {

struct SQLToken {
  enum class Kind { kWord, kName, kString, kPunct };
  Kind kind = Kind::kWord;
  std::string text;  // a word as written; a name or literal without its quotes; one punctuation byte
};

struct SQLLexOptions {
  bool backslash_escapes = false;    // '\' escapes the next byte inside literals (MySQL)
  bool executable_comments = false;  // the text of /*! ... */ and /*M! ... */ is code (MySQL)
  bool hash_comments = false;        // '#' begins a comment to the end of the line (MySQL)
  bool bracket_names = false;        // [name] is a quoted name (SQL Server)
  bool double_quote_names = true;    // "x" is a name (standard SQL); otherwise a literal (MySQL)
};

// The tokens of sql. Unterminated quotes or comments end the text; *complete is set false then.
std::vector<SQLToken> SQLTokens(std::string_view sql, const SQLLexOptions& o, bool* complete = nullptr);

// ASCII upper case.
std::string SQLUpper(std::string_view s);

}  // namespace brevane::engine
