#pragma once
// The writer of a backup file on a local disk: the chain's output gathered into large writes, and
// the disk writes of every window of written data started as soon as it is in the file.
//
// Threads: one writer at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/io.h"

namespace brevane::engine {

class WritebackBuffer final : public base::Writer {
 public:
  // How much is gathered before a write to the file.
  static constexpr size_t kBuffer = 1 << 20;
  // How much written data the kernel is asked to start putting on disk at a time.
  static constexpr size_t kWindow = 8 << 20;

  explicit WritebackBuffer(base::FileWriter& out);
  WritebackBuffer(const WritebackBuffer&) = delete;
  WritebackBuffer& operator=(const WritebackBuffer&) = delete;

  base::Status Write(std::span<const std::byte> data) override;
  // Writes what is gathered to the file (the file's own Sync decides durability).
  base::Status Flush();

 private:
  base::Status Put(std::span<const std::byte> data);

  base::FileWriter& out_;
  std::vector<std::byte> buf_;
  uint64_t written_ = 0;  // bytes written to the file
  uint64_t started_ = 0;  // bytes whose disk writes were started
};

}  // namespace brevane::engine
