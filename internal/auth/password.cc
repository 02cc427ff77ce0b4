// bcrypt password hashes through libxcrypt.

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"

namespace brevane::auth {
namespace {

constexpr int kCost = 12;
constexpr size_t kMinChars = 8;
constexpr size_t kMaxBytes = 72;
// Matches no account: it is only ever compared against, never stored. 19 ASCII characters.
constexpr char kPlaceholder[] = "brv-no-such-account";
static_assert(sizeof(kPlaceholder) - 1 == 19);

// Code points in the text; a byte that does not start a well-formed UTF-8 sequence counts as one.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 < s.size() && (byte(i + 1) & 0xC0) == 0x80) len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // E0 needs A0..BF next (no overlong forms); ED needs 80..9F (no surrogates).
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (i + 2 < s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi && (byte(i + 2) & 0xC0) == 0x80) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // F0 needs 90..BF next (no overlong forms); F4 needs 80..8F (nothing above U+10FFFF).
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (i + 3 < s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi && (byte(i + 2) & 0xC0) == 0x80 &&
          (byte(i + 3) & 0xC0) == 0x80)
        len = 4;
    }
    i += len;
    ++count;
  }
  return count;
}

bool IsBcryptHash(std::string_view h) {
  // Only bcrypt hashes are accepted: libxcrypt would otherwise also verify legacy schemes (such as
  // DES crypt, which looks at 8 characters) if such a text ever reached the users table.
  return h.size() == 60 && (h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"));
}

// crypt_data is large (about 32 KiB) and ends up holding the password's key schedule: keep it on
// the heap and wipe it afterwards.
struct CryptData {
  CryptData() : data(std::make_unique<crypt_data>()) {}
  ~CryptData() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (CountCodePoints(password) < kMinChars) {
    return base::Fail(base::ErrorKind::kInvalid, "password must be at least 8 characters");
  }
  if (password.size() > kMaxBytes) {
    return base::Fail(base::ErrorKind::kInvalid, "password must be at most 72 bytes");
  }
  // bcrypt reads the password as a C string: everything after a NUL byte would be ignored, so
  // such a password would also be matched by its prefix.
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(base::ErrorKind::kInvalid, "password must not contain a NUL character");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::Fail(base::ErrorKind::kInternal, "bcrypt: making a salt failed: {}", std::strerror(errno));
  }
  std::string phrase(password);
  CryptData cd;
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting, cd.data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') {
    return base::Fail(base::ErrorKind::kInternal, "bcrypt: hashing failed: {}", std::strerror(errno));
  }
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || !IsBcryptHash(hash)) return false;
  // No stored hash can come from a password with a NUL byte (HashPassword refuses them), and
  // bcrypt would only see the part before it.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  std::string setting(hash);
  CryptData cd;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), cd.data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

const std::string& DummyHash() {
  static const std::string hash = [] {
    auto h = HashPassword(kPlaceholder);
    if (!h) {
      std::fprintf(stderr, "auth: cannot make the placeholder password hash: %s\n",
                   h.error().Message().c_str());
      std::abort();
    }
    return *std::move(h);
  }();
  return hash;
}

void BurnTime(std::string_view password) {
  // The answer is irrelevant; only the time spent matters.
  (void)CheckPassword(DummyHash(), password);
}

}  // namespace brevane::auth
