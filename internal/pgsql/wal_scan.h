#pragma once
// The WAL scanner behind ScanSegment, scanSegments and walTail, for the reader's own files, its
// tests and its fuzz target. A scanner reads one random-access source whose offset 0 is the first
// page of a segment; a record's LSN is the first page's address plus its offset.
//
// Threads: a scanner and its source belong to one caller at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pgsql/wal.h"

namespace brevane::pgsql {

// Random-access bytes. ReadAt fills up to n bytes at off and answers how many it read: fewer than
// n only at the end of the source. A read failure is an error (never a short read).
class walSource {
 public:
  virtual ~walSource() = default;
  virtual base::Result<size_t> ReadAt(uint8_t* buf, size_t n, int64_t off) = 0;
};

// Bytes in memory.
class memSource final : public walSource {
 public:
  explicit memSource(std::string_view data) : data_(data) {}
  base::Result<size_t> ReadAt(uint8_t* buf, size_t n, int64_t off) override;

 private:
  std::string_view data_;
};

// Open segment files read as one source: offset / seg_size picks the file. Each file is open only
// while the object lives.
class segFiles final : public walSource {
 public:
  segFiles() = default;
  ~segFiles() override;
  segFiles(const segFiles&) = delete;
  segFiles& operator=(const segFiles&) = delete;

  // Opens the paths in order; on a failure the files already open are closed again.
  base::Status Open(const std::vector<std::string>& paths, uint64_t seg_size);
  // Number of files × segment size.
  int64_t Size() const { return int64_t(fds_.size() * seg_size_); }
  base::Result<size_t> ReadAt(uint8_t* buf, size_t n, int64_t off) override;

 private:
  std::vector<int> fds_;
  std::vector<std::string> paths_;
  uint64_t seg_size_ = 0;
};

// The end of valid WAL; never leaves the reader.
const base::Error& ErrEndOfWAL();

class walScan {
 public:
  // Reads the first page's long header. Its absence (or a source shorter than 40 bytes) is
  // ErrEndOfWAL; a page or segment size the format does not allow, or a first page that is not at
  // a segment boundary, is an error.
  base::Status open(walSource& src, int64_t size);
  // Points the scanner at the source again (a file that grew) and forgets the page it holds; the
  // read position and the record chain stay.
  void reset(walSource& src, int64_t size);

  // The next valid record, or ErrEndOfWAL.
  base::Result<walRecord> next();
  // Reads records into info (and hands them to fn) until the end of valid WAL.
  base::Status scanAll(SegInfo& info, const RecordFunc& fn);

  uint64_t base() const { return base_; }
  uint64_t sys_id() const { return sys_id_; }
  uint64_t seg_size() const { return seg_size_; }
  uint32_t page_size() const { return page_size_; }
  int64_t pos() const { return pos_; }

 private:
  base::Status loadPage(int64_t off);
  base::Status dataStart(int64_t& pos);
  base::Result<int64_t> readRecord(int64_t pos, uint32_t len);
  uint32_t headerAt(int64_t page_off) const { return page_off % int64_t(seg_size_) == 0 ? 40 : 24; }

  walSource* src_ = nullptr;
  int64_t size_ = 0;
  uint32_t page_size_ = 0;
  uint64_t seg_size_ = 0;
  uint64_t base_ = 0;
  uint64_t sys_id_ = 0;

  std::vector<uint8_t> page_;
  int64_t page_off_ = -1;
  uint32_t page_tli_ = 0;
  uint16_t page_info_ = 0;
  uint32_t page_rem_ = 0;
  uint32_t page_hdr_ = 0;

  int64_t pos_ = 0;
  uint64_t prev_ = 0;
  bool started_ = false;

  std::vector<uint8_t> rec_;
  int64_t resume_ = 0;  // where reading goes on after an overwritten continuation
};

// CRC-32C (Castagnoli) update of a running value without the initial and final inversion.
uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace brevane::pgsql
