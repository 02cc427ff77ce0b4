#include "internal/mssql/header.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/base/quote.h"

namespace brevane::mssql {

namespace {

// LSNs need up to 25 decimal digits: wider than 64 bits.
__extension__ typedef unsigned __int128 U128;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view StripZeros(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool AllHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string Decimal(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

bool Header::PITR() const { return recovery_model == "FULL" || recovery_model == "BULK-LOGGED"; }

int CompareLSN(std::string_view a, std::string_view b) {
  a = StripZeros(Trim(a));
  b = StripZeros(Trim(b));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

base::Result<std::string> ParseLSN(std::string_view text) {
  const std::string_view t = Trim(text);
  if (AllDigits(t) && t.size() <= 25) return std::string(StripZeros(t));
  std::string_view rest = t;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
  const size_t c1 = rest.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : rest.find(':', c1 + 1);
  if (c2 != std::string_view::npos && rest.find(':', c2 + 1) == std::string_view::npos) {
    const std::string_view p1 = rest.substr(0, c1), p2 = rest.substr(c1 + 1, c2 - c1 - 1),
                           p3 = rest.substr(c2 + 1);
    if (AllHex(p1) && p1.size() <= 8 && AllHex(p2) && p2.size() <= 8 && AllHex(p3) && p3.size() <= 4) {
      const auto hex = [](std::string_view p) { return std::stoull(std::string(p), nullptr, 16); };
      const U128 v = static_cast<U128>(hex(p1)) * 1000000000000000ULL +
                                  static_cast<U128>(hex(p2)) * 100000ULL + hex(p3);
      return Decimal(v);
    }
  }
  return base::Fail(base::ErrorKind::kInvalid,
                    "invalid LSN {}: enter it like 37000000012800001 or 00000025:00000080:0001",
                    base::Quote(t));
}

std::string GUIDText(std::span<const std::byte> b) {
  if (b.size() != 16) return {};
  // The first three groups are little-endian on the wire; the last two are in byte order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto v = static_cast<unsigned>(b[kOrder[i]]);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

}  // namespace brevane::mssql
