// The rotating process-log file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "cmd/brevane/commands.h"

namespace brevane::cmd {

// Appends to a log file and rotates it before a write that would take it past max_. Open creates
// the directory and calls OpenLive, which Rotate and Write use again, so size_ starts from the
// real length of the file just opened. Write holds mu_ throughout, so calls don't interleave.
base::Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(const std::string& path, int64_t max_size, int keep,
                                                               OpenFn open_file) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::OsError("mkdir", dir.string(), ec.value()));
    ::chmod(dir.c_str(), 0750);
  }
  std::unique_ptr<RotatingFile> f(new RotatingFile(path, max_size, keep, std::move(open_file)));
  BRV_TRY(f->OpenLive());
  return f;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RotatingFile::OpenLive() {
  // A caller's open_ may fail without setting errno; clearing it first lets that case be reported
  // as EIO, not as a stale error.
  errno = 0;
  int fd = open_ ? open_(path_) : ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return base::Fail(base::OsError("open", path_, errno ? errno : EIO));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::OsError("stat", path_, e));
  }
  fd_ = fd;
  size_ = st.st_size;
  return base::Ok();
}

base::Status RotatingFile::Rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Goes from the highest number down so no file is overwritten before it moves: with keep_ 3, .2
  // becomes .3, then .1 becomes .2.
  for (int n = keep_ - 1; n >= 1; --n) {
    std::string from = path_ + "." + std::to_string(n);
    std::string to = path_ + "." + std::to_string(n + 1);
    (void)std::rename(from.c_str(), to.c_str());
  }
  if (keep_ >= 1) (void)std::rename(path_.c_str(), (path_ + ".1").c_str());
  return OpenLive();
}

base::Status RotatingFile::Write(std::span<const std::byte> data) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) {
    // The reopen after a rotation failed: the older files have been moved already, so only the
    // open is tried again (rotating again would push the kept history out, one file per write).
    BRV_TRY(OpenLive());
  }
  // An empty file is not rotated, so data larger than max_ is still written whole.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_) BRV_TRY(Rotate());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the failure are in the file and must count.
      size_ += static_cast<int64_t>(done);
      return base::Fail(base::OsError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return base::Ok();
}

}  // namespace brevane::cmd
