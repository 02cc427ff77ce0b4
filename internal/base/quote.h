#pragma once
// Go-compatible double-quoted string literals, the form messages use for "%q".
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace brevane::base {

// Returns s in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are
// not valid UTF-8 and for other control characters below U+0080, \uNNNN or \UNNNNNNNN for other
// runes that are not printable; printable Unicode stays as it is.
std::string Quote(std::string_view s);

// Whether a rune is printable in Go's sense: a letter, mark, number, punctuation or symbol
// (Unicode 15.0), or the ASCII space.
bool IsPrintRune(char32_t r);

}  // namespace brevane::base
