// Without the started writes the page cache holds the whole file until the final sync, which then
// waits for all of it to reach the disk after the tool has ended; with them the final sync only
// waits for the last window. Starting the writes does not wait for them.

#include "internal/engine/filebuf.h"

#include <fcntl.h>

namespace brevane::engine {

WritebackBuffer::WritebackBuffer(base::FileWriter& out) : out_(out) { buf_.reserve(kBuffer); }

base::Status WritebackBuffer::Write(std::span<const std::byte> data) {
  if (buf_.size() + data.size() > kBuffer) {
    BRV_TRY(Flush());
    if (data.size() >= kBuffer) return Put(data);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return base::Ok();
}

base::Status WritebackBuffer::Flush() {
  if (buf_.empty()) return base::Ok();
  auto st = Put(buf_);
  buf_.clear();
  return st;
}

base::Status WritebackBuffer::Put(std::span<const std::byte> data) {
  BRV_TRY(out_.Write(data));
  written_ += data.size();
  if (written_ - started_ >= kWindow) {
    // Only a hint: a file system without it still gets everything at the final sync.
    (void)::sync_file_range(out_.fd(), static_cast<off64_t>(started_),
                            static_cast<off64_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  return base::Ok();
}

}  // namespace brevane::engine
