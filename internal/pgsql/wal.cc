/*
 * Converts WAL positions, segment names and history file names between text and numbers, and looks
 * up a fork point in a history file's content. Segment names in both directions rest on
 * SegmentsPerLog, so the same segment size has to be used to parse a name and to build it.
 * HistoryFork hands the position field to ParseLSN. The functions share no state, and bad input
 * comes back as an error or nullopt.
 */
#include "internal/pgsql/wal.h"

#include <fmt/format.h>

#include <charconv>

namespace brevane::pgsql {

namespace {

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n upper-case hexadecimal digits at the start of s.
std::optional<uint32_t> UpperHex32(std::string_view s) {
  // Consumes all of s without a length check: callers pass slices of 8 digits, which exactly fill
  // 32 bits.
  uint32_t v = 0;
  for (char c : s) {
    if (!IsUpperHex(c)) return std::nullopt;
    v = v << 4 | uint32_t(HexValue(c));
  }
  return v;
}

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view StripBlanks(std::string_view s) {
  size_t a = s.find_first_not_of(kBlanks);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kBlanks);
  return s.substr(a, b - a + 1);
}

}  // namespace

// The low half is not padded, so 0x100000001 gives "1/1".
std::string LSN::String() const { return fmt::format("{:X}/{:X}", value >> 32, value & 0xFFFFFFFFu); }

base::Result<LSN> ParseLSN(std::string_view text) {
  std::string_view t = StripBlanks(text);
  auto bad = [&] {
    return base::Fail(base::ErrorKind::kInvalid, "invalid LSN \"{}\" (expected the form 16/B374D848)", text);
  };
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view hi = t.substr(0, slash), lo = t.substr(slash + 1);
  auto part = [](std::string_view p) -> std::optional<uint64_t> {
    // Eight digits are the most that fit in one 32-bit half; more would spill into the other when
    // the halves are joined.
    if (p.empty() || p.size() > 8) return std::nullopt;
    uint64_t v = 0;
    for (char c : p) {
      int d = HexValue(c);
      if (d < 0) return std::nullopt;
      v = v << 4 | uint64_t(d);
    }
    return v;
  };
  auto h = part(hi), l = part(lo);
  if (!h || !l) return bad();
  // For "16/B374D848" this is 0x16 << 32 | 0xB374D848 = 0x16B374D848.
  return LSN(*h << 32 | *l);
}

uint64_t SegmentsPerLog(uint64_t seg_size) {
  if (seg_size == 0 || seg_size > (uint64_t(1) << 32)) return 0;
  return (uint64_t(1) << 32) / seg_size;
}

std::optional<SegName> ParseSegName(std::string_view name, uint64_t seg_size) {
  uint64_t per = SegmentsPerLog(seg_size);
  if (per == 0 || name.size() != 24) return std::nullopt;
  auto tli = UpperHex32(name.substr(0, 8));
  auto log = UpperHex32(name.substr(8, 8));
  auto seg = UpperHex32(name.substr(16, 8));
  // With 16 MiB segments per is 256, so the last part ends at 000000FF. "000000010000000200000003"
  // gives timeline 1 and segno 2 * 256 + 3 = 515.
  if (!tli || !log || !seg || *seg >= per) return std::nullopt;
  return SegName{.tli = *tli, .segno = uint64_t(*log) * per + *seg};
}

std::string SegFileName(uint32_t tli, uint64_t segno, uint64_t seg_size) {
  uint64_t per = SegmentsPerLog(seg_size);
  // Keeps the divisions below from dividing by zero when the segment size is out of range.
  if (per == 0) per = 1;
  return fmt::format("{:08X}{:08X}{:08X}", tli, uint32_t(segno / per), uint32_t(segno % per));
}

std::optional<uint32_t> HistoryTLI(std::string_view name) {
  constexpr std::string_view kSuffix = ".history";
  if (name.size() != 8 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  return UpperHex32(name.substr(0, 8));
}

std::string HistoryFileName(uint32_t tli) { return fmt::format("{:08X}.history", tli); }

std::optional<LSN> HistoryFork(std::string_view content, uint32_t tli) {
  // Declared out here because content becomes a view of it and is read until the function returns.
  std::string decoded;
  if (content.starts_with("\\x")) {
    std::string_view hex = StripBlanks(content.substr(2));
    bool ok = hex.size() % 2 == 0;
    decoded.reserve(hex.size() / 2);
    for (size_t i = 0; ok && i < hex.size(); i += 2) {
      int a = HexValue(hex[i]), b = HexValue(hex[i + 1]);
      if (a < 0 || b < 0) ok = false;
      else decoded.push_back(char(a << 4 | b));
    }
    // An odd digit count or a bad digit leaves content as it was, to be read as plain text.
    if (ok) content = decoded;
  }
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    std::string_view fields[2];
    int n = 0;
    // Collects the first two fields only; the reason after them is not looked at.
    for (size_t i = 0; n < 2;) {
      i = line.find_first_not_of(kBlanks, i);
      if (i == std::string_view::npos) break;
      size_t j = line.find_first_of(kBlanks, i);
      fields[n++] = line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      i = j;
      if (j == std::string_view::npos) break;
    }
    if (n < 2 || fields[0].starts_with("#")) continue;
    uint32_t parent = 0;
    auto [p, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), parent);
    // The whole field has to be a decimal number that fits 32 bits, so "1x" does not match
    // timeline 1.
    if (ec != std::errc() || p != fields[0].data() + fields[0].size() || parent != tli) continue;
    auto at = ParseLSN(fields[1]);
    // The first matching line with a readable position wins: "1 0/3000000 reason" gives 0x3000000
    // for tli 1. An unreadable position moves the search on.
    if (at) return *at;
  }
  return std::nullopt;
}

std::string_view TrimPartial(std::string_view name) {
  // The suffix is itself 8 characters long, so a name that is nothing but ".partial" stays whole
  // instead of becoming empty.
  if (name.size() > 8 && name.ends_with(kPartialSuffix)) name.remove_suffix(kPartialSuffix.size());
  return name;
}

}  // namespace brevane::pgsql
