// The data folder's exclusive lock: one serving (or offline updating) process per data folder.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cmd/brevane/commands.h"
#include "internal/base/io.h"

namespace brevane::cmd {

DataDirLock::~DataDirLock() {
  // The file stays: removing it would let a third process lock a new file while a second one still
  // holds the old one.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<DataDirLock>> DataDirLock::Acquire(const config::Config& cfg,
                                                                std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(cfg.data_dir, ec);
  if (ec) return base::Fail(base::OsError("mkdir", cfg.data_dir, ec.value()));
  std::string path = cfg.Path(kDataDirLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::OsError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) {
        std::string text(buf, static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
          holder = " (process " + text + ")";
      }
    }
    ::close(fd);
    if (err != EWOULDBLOCK) return base::Fail(base::OsError("lock", path, err));
    return base::Fail(
        base::ErrorKind::kConflict,
        "cannot {}: the data folder {} is in use by another Brevane process{} — stop it first, or "
        "give this one a data folder of its own (-data-dir)",
        what, cfg.data_dir, holder);
  }
  // The holder's process id, for the message of the next one that tries.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::unique_ptr<DataDirLock>(new DataDirLock(fd));
}

}  // namespace brevane::cmd
