// Storage path rules shared by every backend and by callers.

#include <string>
#include <vector>

#include "internal/base/path.h"
#include "internal/storage/internal.h"
#include "internal/storage/storage.h"

namespace brevane::storage {

base::Result<std::string> CleanRel(std::string_view path) {
  // A NUL byte would cut the path short where the system reads it, possibly down to the base folder.
  if (path.find('\0') != std::string_view::npos) return base::Fail(base::ErrorKind::kInvalid, "invalid path");
  std::string p = "/";
  p += path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Cleaned below a leading "/", ".." cannot climb above the base folder.
  std::string clean = base::CleanPath(p);
  while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  if (clean == ".") clean.clear();
  return clean;
}

std::string joinRel(std::string_view first, std::string_view second) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  first = strip(first);
  second = strip(second);
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  std::string out(first);
  out += '/';
  out += second;
  return out;
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool on(std::string_view value) {
  std::string v = TrimSpace(value);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool isTrue(std::string_view value) { return on(value); }

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int divisions = 0;
  double div = 1;
  int64_t q = n;
  while (q >= 1024 && divisions < 6) {
    q /= 1024;
    div *= 1024;
    ++divisions;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / div, kUnits[divisions - 1]);
}

}  // namespace brevane::storage
