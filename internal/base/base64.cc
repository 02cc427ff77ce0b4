/*
 * Converts bytes to base64 and back, with the encoding's flags choosing alphabet, padding and
 * strictness at run time. Encoding packs three bytes into 24 bits and writes four characters, then
 * handles one or two remaining bytes. Decoding first settles length and padding, then feeds the
 * remaining characters through a bit accumulator. A failure returns the offset of the offending
 * byte and no partial output.
 */
#include "internal/base/base64.h"

#include <cstdint>

namespace brevane::base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value, or -1 for everything else, including "=" and the other alphabet's last
// two characters.
int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error Illegal(size_t pos) { return Errorf(ErrorKind::kInvalid, "illegal base64 data at input byte {}", pos); }

}  // namespace

std::string Base64Encode(Base64Encoding enc, std::span<const std::byte> data) {
  const char* abc = enc.url ? kURLAlphabet : kStdAlphabet;
  const size_t n = data.size();
  const auto b = [&](size_t k) { return static_cast<uint32_t>(data[k]); };
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  const size_t rest = n - i;
  if (rest > 0) {
    // Missing bytes count as zero. A lone "f" (0x66) gives 25 and 32, hence "Zg", and "==" if
    // padded.
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    if (rest == 2) out += abc[v >> 6 & 63];
    if (enc.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string Base64Encode(Base64Encoding enc, std::string_view data) {
  return Base64Encode(enc, std::as_bytes(std::span<const char>(data.data(), data.size())));
}

Result<std::string> Base64Decode(Base64Encoding enc, std::string_view s) {
  size_t body = s.size();
  if (enc.padded) {
    if (s.size() % 4 != 0) {
      // The first byte that cannot belong to a complete group.
      for (size_t i = 0; i < s.size(); ++i) {
        // "=" is passed over here so that a short text such as "Zg=" is reported at its incomplete
        // group, offset 0, and not at the padding.
        if (Value(s[i], enc.url) < 0 && s[i] != '=') return Fail(Illegal(i));
      }
      return Fail(Illegal(s.size() / 4 * 4));
    }
    size_t pads = 0;
    // At most two are stripped. In "Z===" the third stays in the body and fails below at offset 1.
    while (pads < 2 && body > 0 && s[body - 1] == '=') {
      --body;
      ++pads;
    }
    if (pads > 0 && body % 4 == 0) return Fail(Illegal(body));
  } else if (s.size() % 4 == 1) {
    // One character alone cannot carry a byte.
    for (size_t i = 0; i < s.size(); ++i) {
      // A foreign character takes precedence over the bad length: "Z!9vZ" fails at 1, "Zm9vZ" at
      // 4.
      if (Value(s[i], enc.url) < 0) return Fail(Illegal(i));
    }
    return Fail(Illegal(s.size() - 1));
  }
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int v = Value(s[i], enc.url);
    if (v < 0) return Fail(Illegal(i));
    // At most 12 bits are pending at once; the mask discards older ones already written.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // A last group of two or three characters leaves 4 or 2 bits unused; the canonical form has
  // them zero.
  if (enc.strict && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Illegal(body - 1));
  return out;
}

}  // namespace brevane::base
