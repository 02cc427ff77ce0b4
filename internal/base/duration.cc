/*
 * Converts between nanosecond counts and texts such as "1h30m" or "1.5s". Parsing walks the text
 * from the left, one number and unit per round, and adds up an unsigned magnitude; the sign is
 * applied at the end, so that the lowest int64 value can be read. Formatting works from the right:
 * it fills a buffer from its end, smallest unit first, and the helpers pass the start position w
 * along.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/flags.h"

namespace brevane::base {
namespace {

// 2^63, the magnitude of the lowest int64 value and one more than the highest; only a negative
// duration may reach it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Quotes a duration text for an error message: printable ASCII as it is (with \" and \\), every
// other byte as \xNN.
std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up don't turn negative in the comparison and the table
    // index; 0x85 gives the digits 8 and 5.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error(ErrorKind::kInvalid, "time: invalid duration " + QuoteDurationText(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown unit, which the caller must test before dividing by it. Microseconds
// have two further UTF-8 spellings, with the micro sign and with the Greek letter mu.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ULL * 1000 * 1000 * 1000;
  if (u == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

// Writes the fraction v / 10^prec (".125") before position w of buf without trailing zeros, and
// no point at all when the fraction is zero. Returns the new start and v / 10^prec.
std::pair<size_t, uint64_t> FormatFraction(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    // Digits come last first, and nothing is written until a nonzero one: 1100 with prec 3 skips
    // two zeros, writes ".1" and leaves 1.
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Checked before multiplying, so that v * 10 + 9 still fits in 64 bits.
      if (v > kMaxMagnitude / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 63 bits hold only stop adding precision.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        // Surplus digits are still consumed, so that the unit after them is found.
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    // The text ended or a second point follows, as in "3" or "1.2.3s".
    if (u == 0) {
      return Fail(ErrorKind::kInvalid, "time: missing unit in duration {}", QuoteDurationText(orig));
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(ErrorKind::kInvalid, "time: unknown unit {} in duration {}", QuoteDurationText(unit_text),
                  QuoteDurationText(orig));
    }
    // Dividing avoids overflow in the product: for hours the limit is 2562047, so "3000000h" is
    // refused.
    if (v > kMaxMagnitude / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (frac > 0) {
      // For "1.5s" frac is 5 and scale 10, so 5 * (1e9 / 10) adds 500000000; the whole part stays
      // in integers and loses no precision.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return Fail(InvalidDuration(orig));
  }
  if (neg) {
    // -2^63 is representable; everything above was refused already.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kMaxMagnitude - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negated as unsigned, since the lowest int64 value has no positive counterpart.
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    // Under a second: the largest of ns, µs and ms that keeps an integer part.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in backwards because the buffer fills from the end.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FormatFraction(buf, w, u, 9);
    // Zero is written too, giving "1m0s" for 60 seconds.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace brevane::base
