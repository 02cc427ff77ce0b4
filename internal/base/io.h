#pragma once
// Byte streams: the interfaces every stage of a backup speaks, and the helpers that join them.
// A single Reader or Writer is used by one thread at a time unless its class says otherwise.

#include <cstddef>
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

// A bounded in-memory pipe joining a producer thread to a consumer thread.
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe(size_t buffer_size = 1 << 20);

// Copies src to dst until the end of src; stops with the context's error when ctx ends.
// Returns the number of bytes copied.
Result<uint64_t> Copy(const ContextPtr& ctx, Writer& dst, Reader& src, size_t buf_size = 256 * 1024);

// Reads the whole stream into a string (for small inputs only: tests, headers, short files).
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

}  // namespace brevane::base
