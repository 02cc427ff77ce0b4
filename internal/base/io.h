#pragma once
// Byte streams: the interfaces every stage of a backup speaks, and the helpers that join them.
// A single Reader or Writer is used by one thread at a time unless its class says otherwise.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream (never 0 for a non-empty buf otherwise).
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::span<const std::byte> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
inline Status WriteString(Writer& w, std::string_view s) { return w.Write(AsBytes(s)); }

// The error of a pipe end used after it was closed: "io: read/write on closed pipe".
const Error& ErrClosedPipe();

// The read end of a Pipe; safe to use from one thread while the write end is used from another.
class PipeReader : public ReadCloser {
 public:
  // Ends the pipe for the writer: its next Write fails with err (or "io: read/write on closed pipe").
  virtual void CloseWithError(const Error& err) = 0;
};

// The write end of a Pipe.
class PipeWriter : public WriteCloser {
 public:
  // Ends the stream for the reader: after the buffered bytes its Read fails with err
  // (Close gives the reader a clean end of stream).
  virtual void CloseWithError(const Error& err) = 0;
};

// A bounded in-memory pipe joining a producer thread to a consumer thread. Write blocks while the
// buffer is full, Read while it is empty. The first close of either end decides the error the
// other end sees. Destroying the write end without Close ends the stream for the reader with
// ErrClosedPipe (never a clean end, so a producer that gave up cannot pass for a complete
// stream); destroying the read end closes it.
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe(size_t buffer_size = 1 << 20);

// Copies src to dst until the end of src; stops with the context's error when ctx ends. The
// context is checked before each read and again before the bytes read are written, so a blocked
// Read returns first (sources tied to the context, such as child processes and sockets, end
// themselves when it ends). Read and write errors are returned unchanged.
// Returns the number of bytes copied.
Result<uint64_t> Copy(const ContextPtr& ctx, Writer& dst, Reader& src, size_t buf_size = 256 * 1024);

// Reads the whole stream into a string (for small inputs only: tests, headers, short files).
// A stream longer than limit fails with "input exceeds <limit> bytes" (kind kInvalid).
Result<std::string> ReadAll(Reader& r, size_t limit = 64 << 20);

// Readers and writers over memory.
std::unique_ptr<Reader> StringReader(std::string data);
class StringWriter final : public WriteCloser {
 public:
  Status Write(std::span<const std::byte> data) override {
    str.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  Status Close() override { return Ok(); }
  std::string str;
};

// An operating-system error in Go's form "<op> <path>: <reason>" ("open /x: no such file or
// directory"), with the kind taken from errno (kNotFound, kExists, kPermission, else kIo).
Error OsError(std::string_view op, std::string_view path, int errnum);
// The lower-case reason for errno ("no such file or directory").
std::string ErrnoText(int errnum);

// A file opened for reading. Closes the descriptor on destruction if Close was not called.
class FileReader final : public ReadCloser {
 public:
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  // Takes over fd (closing it) when owned.
  FileReader(int fd, std::string path, bool owned = true) : fd_(fd), path_(std::move(path)), owned_(owned) {}
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> Read(std::span<std::byte> buf) override;
  Status Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
  bool owned_;
};

// A file opened for writing. Closes the descriptor on destruction if Close was not called (an
// unclosed file's write errors are lost: call Close, and Sync where the data must survive a crash).
class FileWriter final : public WriteCloser {
 public:
  // Creates or truncates the file; mode applies when it is created (subject to the umask).
  static Result<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t mode = 0644);
  // Opens for appending, creating the file when missing.
  static Result<std::unique_ptr<FileWriter>> Append(const std::string& path, uint32_t mode = 0644);
  // Creates a new file; fails (kind kExists) when it already exists.
  static Result<std::unique_ptr<FileWriter>> CreateNew(const std::string& path, uint32_t mode = 0644);
  FileWriter(int fd, std::string path, bool owned = true) : fd_(fd), path_(std::move(path)), owned_(owned) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Status Write(std::span<const std::byte> data) override;
  Status Sync();
  Status Close() override;
  // The file's current size.
  Result<uint64_t> Size() const;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
  bool owned_;
};

// Flushes a folder's entries to disk, so that a file created or renamed in it is still there after a
// power loss (fsync of the file saves its content, not its name). A folder that cannot be opened for
// reading, or a file system that cannot sync folders, counts as done; any other failure is
// "sync <dir>: <reason>".
Status SyncDir(const std::string& dir);
// SyncDir of the folder that holds path ("." for a bare name).
Status SyncParentDir(const std::string& path);

// Replaces the file at path with data so that a reader sees the old or the new content, never a
// mix: a temporary file in the same folder is written, given mode exactly (not subject to the
// umask), flushed to disk and renamed over path; the folder is then flushed too.
Status WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode = 0644);
// The whole content of a small file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace brevane::base
