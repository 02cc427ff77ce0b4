/*
 * Splits SQL text into tokens in one pass from left to right. Each turn of the loop looks at the
 * byte at i, takes one blank, comment, quoted run, word or punctuation byte, and moves i past it.
 * Comment openers are tested before punctuation, or their bytes would come out as tokens. An
 * unfinished quote or plain comment ends the pass through cut, and the tokens found so far are
 * still returned.
 */
#include "internal/engine/sqltokens.h"

namespace brevane::engine {

namespace {

// Bytes from 0x80 up count, so a UTF-8 name stays one word. Digits count too, so 1.5 gives the
// word 1, a dot and the word 5.
bool WordByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' ||
         c == '@' || u >= 0x80;
}

}  // namespace

std::string SQLUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<SQLToken> SQLTokens(std::string_view q, const SQLLexOptions& o, bool* complete) {
  std::vector<SQLToken> out;
  if (complete != nullptr) *complete = true;
  auto cut = [&] {
    if (complete != nullptr) *complete = false;
  };
  int code_comments = 0;  // executable comments open around the current text
  size_t i = 0;
  const size_t n = q.size();
  while (i < n) {
    const char c = q[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if ((c == '-' && i + 1 < n && q[i + 1] == '-') || (c == '#' && o.hash_comments)) {
      while (i < n && q[i] != '\n') ++i;
      continue;
    }
    // Drops the end marker of an executable comment. With none open, the two bytes become
    // punctuation.
    if (c == '*' && i + 1 < n && q[i + 1] == '/' && code_comments > 0) {
      --code_comments;
      i += 2;
      continue;
    }
    if (c == '/' && i + 1 < n && q[i + 1] == '*') {
      size_t k = i + 2;
      if (o.executable_comments && k < n && (q[k] == '!' || (q[k] == 'M' && k + 1 < n && q[k + 1] == '!'))) {
        k += q[k] == '!' ? 1 : 2;
        while (k < n && q[k] >= '0' && q[k] <= '9') ++k;
        ++code_comments;
        i = k;
        continue;
      }
      size_t end = q.find("*/", k);
      if (end == std::string_view::npos) {
        cut();
        break;
      }
      i = end + 2;
      continue;
    }
    // Stays 0 when no quote opens here.
    char close = 0;
    SQLToken::Kind kind = SQLToken::Kind::kString;
    if (c == '\'') {
      close = '\'';
    } else if (c == '"') {
      close = '"';
      kind = o.double_quote_names ? SQLToken::Kind::kName : SQLToken::Kind::kString;
    } else if (c == '`') {
      close = '`';
      kind = SQLToken::Kind::kName;
    } else if (c == '[' && o.bracket_names) {
      close = ']';
      kind = SQLToken::Kind::kName;
    }
    if (close != 0) {
      SQLToken t{kind, {}};
      size_t k = i + 1;
      bool done = false;
      while (k < n) {
        const char d = q[k];
        // The escaped byte is taken as it is, so \' gives a quote and \n gives the letter n.
        if (d == '\\' && o.backslash_escapes && kind == SQLToken::Kind::kString && k + 1 < n) {
          t.text += q[k + 1];
          k += 2;
          continue;
        }
        if (d == close) {
          // A doubled closing quote stands for one: 'it''s' gives it's.
          if (k + 1 < n && q[k + 1] == close) {
            t.text += d;
            k += 2;
            continue;
          }
          done = true;
          ++k;
          break;
        }
        t.text += d;
        ++k;
      }
      // An unterminated token is still handed out with the text it has.
      out.push_back(std::move(t));
      if (!done) {
        cut();
        break;
      }
      i = k;
      continue;
    }
    if (WordByte(c)) {
      // '@' begins a variable's name; inside a word it ends it (INTO@x is INTO and @x).
      size_t k = i;
      while (k < n && q[k] == '@') ++k;
      while (k < n && WordByte(q[k]) && q[k] != '@') ++k;
      out.push_back({SQLToken::Kind::kWord, std::string(q.substr(i, k - i))});
      i = k;
      continue;
    }
    // Operators come out byte by byte: <= is two tokens.
    out.push_back({SQLToken::Kind::kPunct, std::string(1, c)});
    ++i;
  }
  return out;
}

}  // namespace brevane::engine
