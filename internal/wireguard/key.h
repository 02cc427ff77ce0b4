// WireGuard keys: a Curve25519 private or public key, or a preshared key, with their text forms.
//
// Values; safe to copy between threads.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace brevane::wg {

struct Key {
  std::array<uint8_t, 32> b{};

  // Standard base64 with padding (44 characters): how keys are stored, shown and handed out.
  std::string String() const;
  // 64 lower-case hexadecimal digits: the form of the device configuration text.
  std::string Hex() const;
  // All 32 bytes zero: "no key".
  bool IsZero() const;
  // The X25519 public key of this private key.
  Key Public() const;

  friend bool operator==(const Key&, const Key&) = default;
};

// A new random private key, clamped as Curve25519 private keys are.
base::Result<Key> GenerateKey();
// 32 random bytes: a preshared key.
base::Result<Key> GeneratePresharedKey();
// Reads the base64 form (white space at both ends is ignored); exactly 32 bytes, else
// "invalid WireGuard key".
base::Result<Key> ParseKey(std::string_view text);
// Reads the hexadecimal form of the configuration text.
base::Result<Key> ParseHexKey(std::string_view text);

}  // namespace brevane::wg
