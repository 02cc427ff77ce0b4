#pragma once
// Base64 (RFC 4648) in the variants the program speaks: the standard alphabet ("+/") or the
// URL-safe one ("-_"), with or without "=" padding, strict or lenient about the unused low bits of
// the last character.
//
// Decoding never skips anything: white space, line breaks and characters of the other alphabet are
// errors, and so is padding in an unpadded encoding. The error text is "illegal base64 data at input
// byte N" (kind kInvalid), N being the offset of the first byte that cannot stand where it is.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brevane::base {

struct Base64Encoding {
  bool url = false;     // the URL-safe alphabet ("-" and "_" for 62 and 63)
  bool padded = true;   // whole groups of four with "=" at the end
  bool strict = false;  // the unused bits of the last character must be zero (the canonical form)
};

inline constexpr Base64Encoding kStdBase64{false, true, false};        // standard, padded
inline constexpr Base64Encoding kRawStdBase64{false, false, false};    // standard, unpadded
inline constexpr Base64Encoding kURLBase64{true, true, false};         // URL-safe, padded
inline constexpr Base64Encoding kRawURLBase64{true, false, false};     // URL-safe, unpadded

// The same encoding, strict about the last character's unused bits.
constexpr Base64Encoding Strict(Base64Encoding e) {
  e.strict = true;
  return e;
}

std::string Base64Encode(Base64Encoding enc, std::span<const std::byte> data);
std::string Base64Encode(Base64Encoding enc, std::string_view data);

// The decoded bytes, or "illegal base64 data at input byte N".
Result<std::string> Base64Decode(Base64Encoding enc, std::string_view text);

}  // namespace brevane::base
