// Random tokens, digests, constant-time comparison and base32.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/base/base64.h"

namespace brevane::auth {
namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// n bytes from the secure random source; without them no token can be trusted, so a failure
// ends the program.
std::string SecureRandom(size_t n) {
  // A size of 0 skips the generator and gives an empty string; otherwise RAND_bytes overwrites
  // every zero placed here.
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    std::fprintf(stderr, "auth: the secure random source failed: %s\n", buf);
    std::abort();
  }
  return out;
}

}  // namespace

// Leaving out the padding gives 4n/3 characters, rounded up: 32 bytes become 43.
std::string RandomToken(size_t n) { return base::Base64Encode(base::kRawURLBase64, SecureRandom(n)); }

std::string SHA256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only an unusable crypto library gets here; a wrong digest must never be returned.
    std::fprintf(stderr, "auth: SHA-256 is unavailable\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first, so 0xba is written as "ba".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the contents of equally long texts are compared in a time
  // that does not depend on where they differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole characters: 1 byte needs 2, 20 bytes need exactly 32.
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(buffer >> bits) & 31];
    }
    // Keeps just the 0 to 4 bits not yet written, so the next shift by 8 stays far within the
    // buffer.
    buffer &= (1u << bits) - 1;
  }
  // Left-over bits are filled with zeros on the right. For "f" (01100110), 01100 gives 'M', and
  // the remaining 110 becomes 11000, which is 'Y'.
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

base::Result<std::string> Base32Decode(std::string_view text) {
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  size_t tail = text.size() % 8;
  // The length is judged before any character, so "MZX" is reported at 0, where its last group
  // starts.
  if (tail == 1 || tail == 3 || tail == 6) {
    return base::Fail(base::ErrorKind::kCorrupt, "illegal base32 data at input byte {}", text.size() - tail);
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    unsigned v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<unsigned>(c - 'A');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<unsigned>(c - '2') + 26;
    } else {
      return base::Fail(base::ErrorKind::kCorrupt, "illegal base32 data at input byte {}", i);
    }
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
      // Bits still here after the last character are dropped without being checked: "MZ" decodes
      // to "f" just as "MY" does.
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

// 20 bytes are 160 bits, which fill 32 characters with no bits left over.
std::string NewTOTPSecret() { return Base32Encode(SecureRandom(20)); }

}  // namespace brevane::auth
