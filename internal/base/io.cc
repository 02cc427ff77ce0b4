/*
 * Implements an in-memory pipe, readers and writers over file descriptors, copy and drain loops,
 * and whole-file reads and atomic writes. The two pipe ends share one PipeState, take its mutex
 * for each operation and wake each other through two condition variables. Copy, ReadAll and
 * ReadFile take a read of zero bytes as the end of the stream, so they never pass an empty buffer.
 * Failed system calls go through OsError, which turns errno into an error kind and text.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace brevane::base {

const Error& ErrClosedPipe() {
  static const Error e = Error::Sentinel(ErrorKind::kIo, "io: read/write on closed pipe");
  return e;
}

namespace {

// The state both ends of a pipe share: a ring buffer and how each end was closed.
struct PipeState {
  // A capacity of 0 is raised to 1: with an empty ring a writer would wait for room forever and
  // the index arithmetic would divide by zero.
  explicit PipeState(size_t capacity) : buf(std::max<size_t>(capacity, 1)) {}

  std::mutex mu;
  std::condition_variable can_read;   // bytes arrived, or an end was closed
  std::condition_variable can_write;  // room was made, or an end was closed
  std::vector<std::byte> buf;
  size_t head = 0;  // index of the oldest buffered byte
  size_t len = 0;   // buffered bytes
  bool write_closed = false;
  std::optional<Error> write_err;  // what the reader meets after the buffer; none: end of stream
  bool read_closed = false;
  Error read_err;  // what the writer meets
};

class PipeReaderImpl final : public PipeReader {
 public:
  explicit PipeReaderImpl(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReaderImpl() override { CloseWithError(ErrClosedPipe()); }

  Result<size_t> Read(std::span<std::byte> out) override {
    std::unique_lock lk(s_->mu);
    if (out.empty()) return size_t{0};
    s_->can_read.wait(lk, [&] { return s_->len > 0 || s_->write_closed || s_->read_closed; });
    if (s_->read_closed) return Fail(ErrClosedPipe());
    // Bytes still buffered are delivered before the writer's close is reported, so its error or
    // the end of stream shows only on an empty ring.
    if (s_->len == 0) {
      if (s_->write_err) return Fail(*s_->write_err);
      return size_t{0};
    }
    size_t n = std::min(out.size(), s_->len);
    size_t cap = s_->buf.size();
    // Copies up to the end of the ring, then from its start. With 8 slots, head 6, 5 bytes
    // buffered and 4 wanted, first is 2 (slots 6 and 7), slots 0 and 1 follow, head becomes (6 +
    // 4) % 8 = 2 and 1 byte stays.
    size_t first = std::min(n, cap - s_->head);
    std::memcpy(out.data(), s_->buf.data() + s_->head, first);
    std::memcpy(out.data() + first, s_->buf.data(), n - first);
    s_->head = (s_->head + n) % cap;
    s_->len -= n;
    s_->can_write.notify_all();
    return n;
  }

  Status Close() override {
    CloseWithError(ErrClosedPipe());
    return Ok();
  }

  void CloseWithError(const Error& err) override {
    std::lock_guard lk(s_->mu);
    // The first close wins, so the destructor cannot replace an error given earlier.
    if (s_->read_closed) return;
    s_->read_closed = true;
    s_->read_err = err;
    s_->len = 0;  // nobody will read what is buffered
    s_->can_read.notify_all();
    s_->can_write.notify_all();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriterImpl final : public PipeWriter {
 public:
  explicit PipeWriterImpl(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // A writer dropped without Close leaves ErrClosedPipe for the reader, so a stream cut short is
  // not taken for a complete one.
  ~PipeWriterImpl() override { CloseWithError(ErrClosedPipe()); }

  // Returns once all of data is in the ring, not once it has been read. On an error, part of data
  // may already have been buffered.
  Status Write(std::span<const std::byte> data) override {
    std::unique_lock lk(s_->mu);
    size_t cap = s_->buf.size();
    if (data.empty()) {
      if (s_->write_closed) return Fail(ErrClosedPipe());
      if (s_->read_closed) return Fail(s_->read_err);
      return Ok();
    }
    do {
      s_->can_write.wait(lk, [&] { return s_->len < cap || s_->read_closed || s_->write_closed; });
      if (s_->write_closed) return Fail(ErrClosedPipe());
      if (s_->read_closed) return Fail(s_->read_err);
      // First free slot. With 8 slots, head 6 and 1 byte buffered, tail is 7; writing 5 bytes
      // fills slot 7, then slots 0 to 3.
      size_t tail = (s_->head + s_->len) % cap;
      size_t n = std::min(data.size(), cap - s_->len);
      size_t first = std::min(n, cap - tail);
      std::memcpy(s_->buf.data() + tail, data.data(), first);
      std::memcpy(s_->buf.data(), data.data() + first, n - first);
      s_->len += n;
      data = data.subspan(n);
      // Has to happen inside the loop: data larger than the ring needs the reader to make room
      // before the next round can go on.
      s_->can_read.notify_all();
    } while (!data.empty());
    return Ok();
  }

  Status Close() override {
    std::lock_guard lk(s_->mu);
    if (s_->write_closed) return Ok();
    // write_err stays empty, which the reader sees as a normal end of stream.
    s_->write_closed = true;
    s_->can_read.notify_all();
    s_->can_write.notify_all();
    return Ok();
  }

  void CloseWithError(const Error& err) override {
    std::lock_guard lk(s_->mu);
    if (s_->write_closed) return;
    s_->write_closed = true;
    s_->write_err = err;
    s_->can_read.notify_all();
    s_->can_write.notify_all();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class StringReaderImpl final : public Reader {
 public:
  explicit StringReaderImpl(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

Error AlreadyClosed(std::string_view op, const std::string& path) {
  return Error(ErrorKind::kIo, fmt::format("{} {}: file already closed", op, path));
}

Result<int> OpenFd(const std::string& path, int flags, uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return fd;
}

Status WriteAllFd(int fd, std::span<const std::byte> data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe(size_t buffer_size) {
  auto state = std::make_shared<PipeState>(buffer_size);
  return {std::make_unique<PipeReaderImpl>(state), std::make_unique<PipeWriterImpl>(state)};
}

Result<uint64_t> Copy(const ContextPtr& ctx, Writer& dst, Reader& src, size_t buf_size) {
  // At least one byte, because a read into an empty buffer returns 0 and would pass for the end of
  // the source.
  std::vector<std::byte> buf(std::max<size_t>(buf_size, 1));
  uint64_t total = 0;
  for (;;) {
    if (auto st = ctx->Err(); !st) return Fail(st.error());
    auto n = src.Read(buf);
    // A source that fails or ends because the context ended must not pass for a complete one.
    if (auto st = ctx->Err(); !st) return Fail(st.error());
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    BRV_TRY(dst.Write(std::span<const std::byte>(buf.data(), *n)));
    total += *n;
  }
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    // Ask for one byte more than the limit allows, to tell a stream of exactly limit bytes from a longer one.
    size_t room = limit - out.size();
    // Adding 1 only to a room smaller than the buffer keeps a limit of SIZE_MAX from overflowing.
    // With limit 10 and 10 bytes held, want is 1: a byte that arrives makes 11 and fails, none
    // means success.
    size_t want = room >= buf.size() ? buf.size() : room + 1;
    auto n = BRV_TRY(r.Read(std::span<std::byte>(buf.data(), want)));
    if (n == 0) return out;
    if (out.size() + n > limit) return Fail(ErrorKind::kInvalid, "input exceeds {} bytes", limit);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

std::unique_ptr<Reader> StringReader(std::string data) {
  return std::make_unique<StringReaderImpl>(std::move(data));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in buf.
  std::string text = strerror_r(errnum, buf, sizeof(buf));
  // "No such file" becomes "no such file" to read well after a colon; a text starting with two
  // capitals is kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  ErrorKind kind = ErrorKind::kIo;
  switch (errnum) {
    case ENOENT: kind = ErrorKind::kNotFound; break;
    case EEXIST: kind = ErrorKind::kExists; break;
    case EACCES:
    case EPERM: kind = ErrorKind::kPermission; break;
    default: break;
  }
  return Error(kind, fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

// FileReader

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = BRV_TRY(OpenFd(path, O_RDONLY, 0));
  return std::make_unique<FileReader>(fd, path);
}

FileReader::~FileReader() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

Result<size_t> FileReader::Read(std::span<std::byte> buf) {
  if (fd_ < 0) return Fail(AlreadyClosed("read", path_));
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

Status FileReader::Close() {
  if (fd_ < 0) return Fail(AlreadyClosed("close", path_));
  // Forgets the descriptor before closing it, so that neither a second Close nor the destructor
  // can close a number the system may have given to another file.
  int fd = std::exchange(fd_, -1);
  // Linux has released the descriptor even when close reports EINTR, so that counts as success and
  // is not retried.
  if (owned_ && ::close(fd) != 0 && errno != EINTR) return Fail(OsError("close", path_, errno));
  return Ok();
}

// FileWriter

Result<std::unique_ptr<FileWriter>> FileWriter::Create(const std::string& path, uint32_t mode) {
  int fd = BRV_TRY(OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  return std::make_unique<FileWriter>(fd, path);
}

Result<std::unique_ptr<FileWriter>> FileWriter::Append(const std::string& path, uint32_t mode) {
  int fd = BRV_TRY(OpenFd(path, O_WRONLY | O_CREAT | O_APPEND, mode));
  return std::make_unique<FileWriter>(fd, path);
}

Result<std::unique_ptr<FileWriter>> FileWriter::CreateNew(const std::string& path, uint32_t mode) {
  int fd = BRV_TRY(OpenFd(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  return std::make_unique<FileWriter>(fd, path);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

Status FileWriter::Write(std::span<const std::byte> data) {
  if (fd_ < 0) return Fail(AlreadyClosed("write", path_));
  return WriteAllFd(fd_, data, path_);
}

Status FileWriter::Sync() {
  if (fd_ < 0) return Fail(AlreadyClosed("sync", path_));
  if (::fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
  return Ok();
}

Status FileWriter::Close() {
  if (fd_ < 0) return Fail(AlreadyClosed("close", path_));
  int fd = std::exchange(fd_, -1);
  if (owned_ && ::close(fd) != 0 && errno != EINTR) return Fail(OsError("close", path_, errno));
  return Ok();
}

Result<uint64_t> FileWriter::Size() const {
  if (fd_ < 0) return Fail(AlreadyClosed("stat", path_));
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return Fail(OsError("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

// The new content is written beside the target and renamed over it, so a reader of path finds the
// old file or the new one whole. Errors up to the rename leave path as it was; an error of the
// last step comes when the new file is already in place.
Status WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  std::filesystem::path target(path);
  // g++ 12 at -O3 sees a possible overlap in the std::string code inlined here that cannot happen
  // (a false -Wrestrict, GCC bug 105329); the warning is silenced for these lines only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  // In the target's own folder, since rename does not work across file systems. For "/srv/a.json"
  // the pattern is "/srv/.a.json.tmp-XXXXXX", whose six X mkostemp replaces.
  std::string tmp = (std::filesystem::path(dir) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(OsError("create temporary file for", path, errno));
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode exactly, without the
  // umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(OsError("chmod", path, errno));
  if (auto st = WriteAllFd(fd, AsBytes(data), path); !st) return fail(st.error());
  // Must precede the rename, or a crash could leave the name pointing at data that never reached
  // the disk.
  if (::fsync(fd) != 0) return fail(OsError("sync", path, errno));
  int rc = ::close(std::exchange(fd, -1));
  if (rc != 0 && errno != EINTR) return fail(OsError("close", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(OsError("rename", path, errno));
  // The rename is durable only once the folder is on disk too.
  return SyncDir(dir);
}

Status SyncDir(const std::string& dir) {
  int dfd;
  do {
    dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dfd < 0 && errno == EINTR);
  // A folder that cannot be opened counts as success, as does a file system that cannot sync
  // folders (EINVAL or ENOTSUP below).
  if (dfd < 0) return Ok();
  int sync_rc = ::fsync(dfd);
  int sync_errno = errno;
  ::close(dfd);
  if (sync_rc != 0 && sync_errno != EINVAL && sync_errno != ENOTSUP) {
    return Fail(OsError("sync", dir, sync_errno));
  }
  return Ok();
}

Status SyncParentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return SyncDir(dir.empty() ? "." : dir);
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = BRV_TRY(FileReader::Open(path));
  std::string out;
  struct stat st{};
  // The size only reserves space. The loop reads until 0, so a file that reports size 0, as those
  // under /proc do, is still read whole.
  if (::fstat(f->fd(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    size_t n = BRV_TRY(f->Read(buf));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  BRV_TRY(f->Close());
  return out;
}

}  // namespace brevane::base
