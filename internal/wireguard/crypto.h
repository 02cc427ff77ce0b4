// The cryptographic primitives of the WireGuard protocol: X25519, ChaCha20-Poly1305 with the
// protocol's 64-bit counter nonce, XChaCha20-Poly1305 for cookies, BLAKE2s as hash and keyed MAC,
// HMAC-BLAKE2s and the HKDF built on it.
//
// Pure functions on the caller's thread; an Aead object is used by one thread at a time.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace brevane::wg {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;

inline constexpr size_t kAeadTagSize = 16;

// X25519(scalar, point) → shared point (RFC 7748). The all-zero result of a low-order point is an
// error, as the protocol requires.
base::Result<Bytes32> X25519(const Bytes32& scalar, const Bytes32& point);
// The public key of a private scalar: X25519 of the base point.
Bytes32 X25519Base(const Bytes32& scalar);

// BLAKE2s-256 of the concatenation of the parts.
Bytes32 Blake2s(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output (key 1 to 32 bytes): the protocol's MAC.
Bytes16 Blake2sMac16(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Keyed BLAKE2s with any output length from 1 to 32 bytes (key 1 to 32 bytes).
void Blake2sKeyed(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out);
// HMAC with BLAKE2s-256 (RFC 2104 with its 64-byte block).
Bytes32 HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The protocol's KDF_n: HKDF with HMAC-BLAKE2s, n outputs of 32 bytes (1 to 3).
void Kdf(const Bytes32& key, std::span<const uint8_t> input, std::span<Bytes32> out);

// ChaCha20-Poly1305 (RFC 8439) with the nonce made of four zero bytes and the counter in little
// endian. out must hold plain.size() + 16 bytes (seal) or sealed.size() - 16 bytes (open); they may
// be the same memory as the input.
void AeadSeal(const Bytes32& key, uint64_t counter, std::span<const uint8_t> plain,
              std::span<const uint8_t> ad, uint8_t* out);
bool AeadOpen(const Bytes32& key, uint64_t counter, std::span<const uint8_t> sealed,
              std::span<const uint8_t> ad, uint8_t* out);

// ChaCha20-Poly1305 with a full 12-byte nonce, for the RFC's own test vectors.
void AeadSealNonce(const Bytes32& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain,
                   std::span<const uint8_t> ad, uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XAeadSeal(const Bytes32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
               std::span<const uint8_t> ad, uint8_t* out);
bool XAeadOpen(const Bytes32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
               std::span<const uint8_t> ad, uint8_t* out);

// A transport key's cipher contexts, set up once and reused for every packet of the key.
class Aead {
 public:
  explicit Aead(const Bytes32& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  void Seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t* out);
  bool Open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Secure random bytes; fails only when the system's source fails.
base::Status RandomBytes(std::span<uint8_t> out);

// Compares in time that does not depend on where the inputs differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites memory that held a secret.
void Wipe(std::span<uint8_t> secret);

}  // namespace brevane::wg
