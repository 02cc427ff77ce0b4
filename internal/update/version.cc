// Version texts and their order.

#include <cctype>
#include <charconv>

#include "internal/update/update.h"

namespace brevane::update {

namespace {

// Refuses an empty text and any sign or space. from_chars reports a value above the 64-bit range
// as an error, so an overflowing number is refused rather than wrapped.
bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Tells a numeric identifier without converting it, so its length has no limit.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Semantic Versioning's order of two pre-release texts, both non-empty.
int ComparePre(std::string_view a, std::string_view b) {
  while (true) {
    auto da = a.find('.'), db = b.find('.');
    // When find gives npos, substr takes the whole rest, so the last identifier needs no case of
    // its own.
    std::string_view fa = a.substr(0, da), fb = b.substr(0, db);
    bool na = AllDigits(fa), nb = AllDigits(fb);
    int c = 0;
    if (na && nb) {
      // Compare as numbers of any length: strip leading zeros, then by length, then by digits.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
      };
      fa = strip(fa);
      fb = strip(fb);
      // For 10 against 9 the lengths 2 and 1 already decide; a plain text comparison would put 10
      // first.
      c = fa.size() != fb.size() ? (fa.size() < fb.size() ? -1 : 1) : fa.compare(fb);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers come before alphanumeric ones
    } else {
      c = fa.compare(fb);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // With all earlier identifiers equal, the text that ends first comes first: alpha before
    // alpha.1.
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

}  // namespace

std::string NormalizeVersion(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

Version ParseVersion(std::string_view text) {
  std::string norm = NormalizeVersion(text);
  std::string_view s = norm;
  // Build metadata goes before the dash is sought, so the dash in 1.0.0+a-b starts no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s, pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
  }
  Version v;
  uint64_t parts[3] = {0, 0, 0};
  int n = 0;
  while (true) {
    auto dot = core.find('.');
    // Reached with n at 3 only when a fourth part follows. Parts not written stay 0, so 1.11
    // becomes 1.11.0.
    if (n == 3) return Version{};
    if (!ParseNumber(core.substr(0, dot), parts[n])) return Version{};
    ++n;
    if (dot == std::string_view::npos) break;
    core = core.substr(dot + 1);
  }
  v.ok = true;
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  v.pre = std::string(pre);
  return v;
}

int Compare(std::string_view a, std::string_view b) {
  Version va = ParseVersion(a), vb = ParseVersion(b);
  // A text that does not parse comes before each one that does, and two such texts compare equal.
  if (!va.ok || !vb.ok) return va.ok == vb.ok ? 0 : (va.ok ? 1 : -1);
  for (auto [x, y] : {std::pair{va.major, vb.major}, {va.minor, vb.minor}, {va.patch, vb.patch}})
    if (x != y) return x < y ? -1 : 1;
  // This also covers two releases, so ComparePre gets only non-empty texts.
  if (va.pre == vb.pre) return 0;
  if (va.pre.empty()) return 1;
  if (vb.pre.empty()) return -1;
  return ComparePre(va.pre, vb.pre);
}

bool SameVersion(std::string_view a, std::string_view b) {
  Version va = ParseVersion(a), vb = ParseVersion(b);
  // The ok checks are needed because Compare gives 0 for two unparsable texts.
  return va.ok && vb.ok && Compare(a, b) == 0;
}

}  // namespace brevane::update
