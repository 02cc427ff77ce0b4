// Time-based one-time passwords (RFC 6238 over RFC 4226, HMAC-SHA1, 30-second steps, six digits)
// and the replay guard.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"

namespace brevane::auth {
namespace {

constexpr int64_t kPeriodSeconds = 30;
constexpr int kDigits = 6;

std::string RemoveBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

// White space as Unicode defines it, in UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view TrimSpace(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        again = true;
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view sp : kSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        again = true;
      }
    }
  }
  return s;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A URL path segment: the sub-delimiters that cannot end or split a segment stay as they are.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// A query component: a blank becomes "+", every reserved character is escaped.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

int64_t StepOf(std::chrono::system_clock::time_point t) {
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t step = seconds / kPeriodSeconds;
  if (seconds % kPeriodSeconds < 0) --step;  // steps run forward from the epoch, also before it
  return step;
}

}  // namespace

std::string HOTP(std::string_view key, uint64_t counter, int digits) {
  BRV_ASSERT(digits >= 1 && digits <= 9);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  // HMAC wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  BRV_ASSERT(HMAC(EVP_sha1(), k, static_cast<int>(key.size()), msg, sizeof msg, mac, &mac_len) != nullptr);
  BRV_ASSERT(mac_len == 20);
  unsigned offset = mac[19] & 0x0F;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  return fmt::format("{:0{}d}", bin % mod, digits);
}

base::Result<std::string> TOTPAt(std::string_view secret, uint64_t counter) {
  std::string normal = RemoveBlanks(secret);
  for (char& c : normal) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string key = BRV_TRY(Base32Decode(normal));
  return HOTP(key, counter, kDigits);
}

std::optional<int64_t> TOTPStep(std::string_view secret, std::string_view code,
                                std::chrono::system_clock::time_point t) {
  std::string cleaned = RemoveBlanks(code);
  std::string_view c = TrimSpace(cleaned);
  // A secret of blanks alone would decode to an empty HMAC key that anyone can compute codes for:
  // treat it as no secret at all.
  if (c.size() != static_cast<size_t>(kDigits) || RemoveBlanks(secret).empty()) return std::nullopt;
  const int64_t current = StepOf(t);
  for (int64_t off : {int64_t{0}, int64_t{-1}, int64_t{1}}) {
    const int64_t step = current + off;
    auto want = TOTPAt(secret, static_cast<uint64_t>(step));
    if (!want) continue;
    if (ConstantTimeEqual(*want, c)) return step;
  }
  return std::nullopt;
}

std::string TOTPURL(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label = PathEscape(fmt::format("{}:{}", issuer, account));
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits=6&issuer={}&period=30&secret={}", label,
                     QueryEscape(issuer), QueryEscape(secret));
}

bool TOTPGuard::Use(int64_t user_id, std::string_view secret, std::string_view code,
                    std::chrono::system_clock::time_point t) {
  // The codes are computed before locking: the guard's lock covers only the map.
  std::optional<int64_t> step = TOTPStep(secret, code, t);
  if (!step) return false;
  std::lock_guard lock(mu_);
  auto it = last_.find(user_id);
  if (it != last_.end() && it->second >= *step) return false;
  last_[user_id] = *step;
  return true;
}

}  // namespace brevane::auth
