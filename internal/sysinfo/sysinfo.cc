/*
 * Reads the container marker from the environment and the size of a volume from the kernel.
 * Container normalises the variable on each call, and ContainerLabel expects that lower-cased
 * result. DiskUsage turns block counts into bytes, or errno into an error kind; nothing is cached
 * between calls.
 */
#include "internal/base/io.h"
#include "internal/sysinfo/sysinfo.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brevane::sysinfo {
namespace {

// Lowers ASCII letters only, whatever the locale, so UTF-8 bytes pass through; text of blanks
// alone becomes empty.
std::string TrimLower(std::string_view s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using base::ErrnoText;

}  // namespace

std::string Container() {
  const char* v = std::getenv("BREVANE_CONTAINER");
  std::string s = TrimLower(v ? v : "");
  if (s.empty() || s == "0" || s == "no" || s == "off" || s == "false") return "";
  if (s == "1" || s == "on" || s == "yes" || s == "true") return "container";
  return s;
}

std::string ContainerLabel(std::string_view container) {
  if (container == "docker") return "Docker";
  if (container == "podman") return "Podman";
  if (container == "kubernetes") return "Kubernetes";
  if (container == "container") return "";
  return std::string(container);
}

base::Result<DiskSpace> DiskUsage(const std::string& path) {
  struct statvfs st;
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Copied at once, before a later call can overwrite errno.
    int err = errno;
    base::ErrorKind kind = err == ENOENT                     ? base::ErrorKind::kNotFound
                           : (err == EACCES || err == EPERM) ? base::ErrorKind::kPermission
                                                             : base::ErrorKind::kIo;
    return base::Fail(kind, "statfs {}: {}", path, ErrnoText(err));
  }
  // Block counts are in units of f_frsize, with f_bsize used when that is zero: 1000 blocks of
  // 4096 give 4096000 bytes.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
}

}  // namespace brevane::sysinfo
