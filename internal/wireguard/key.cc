/*
 * Turns 32-byte keys into base64 and hexadecimal text and back, and makes new ones from random
 * bytes. Both parsers give a key only when the text yields exactly 32 bytes and otherwise fail
 * with the same kInvalid error, so a caller never gets a half-filled key. The private key
 * generator differs from the preshared one only in the bits it forces afterwards.
 */
#include "internal/wireguard/key.h"

#include "internal/base/base64.h"
#include "internal/wireguard/crypto.h"

namespace brevane::wg {

std::string Key::String() const {
  return base::Base64Encode(base::kStdBase64,
                            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string Key::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool Key::IsZero() const {
  Bytes32 zero{};
  return ConstantTimeEqual(b, zero);
}

Key Key::Public() const {
  Key k;
  k.b = X25519Base(b);
  return k;
}

base::Result<Key> GenerateKey() {
  Key k;
  BRV_TRY(RandomBytes(k.b));
  // Clamping clears the low three bits of the first byte, clears the top bit of the last and sets
  // the bit below it: a last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k.b[0] &= 248;
  k.b[31] &= 127;
  k.b[31] |= 64;
  return k;
}

base::Result<Key> GeneratePresharedKey() {
  Key k;
  BRV_TRY(RandomBytes(k.b));
  return k;
}

base::Result<Key> ParseKey(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  auto raw = base::Base64Decode(base::kStdBase64, text);
  if (!raw || raw->size() != 32) return base::Fail(base::ErrorKind::kInvalid, "invalid WireGuard key");
  Key k;
  std::copy(raw->begin(), raw->end(), reinterpret_cast<char*>(k.b.data()));
  return k;
}

base::Result<Key> ParseHexKey(std::string_view text) {
  if (text.size() != 64) return base::Fail(base::ErrorKind::kInvalid, "invalid WireGuard key");
  Key k;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::ErrorKind::kInvalid, "invalid WireGuard key");
    // The shift binds tighter than the or: "a5" gives 10 << 4 | 5 = 0xa5.
    k.b[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

}  // namespace brevane::wg
