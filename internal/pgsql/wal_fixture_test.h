#pragma once
// A writer of small WAL streams in PostgreSQL's page and record layout, for the reader's tests and
// the seeds of its fuzz target: pages with their headers (long at segment starts), records
// aligned to 8 bytes and continued across pages, CRC-32C over each record, and the chain of
// previous-record positions.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/pgsql/wal.h"
#include "internal/pgsql/wal_scan.h"

namespace brevane::pgsql::testing {

inline constexpr uint16_t kFixtureMagic = 0xD113;

// Microseconds since 2000-01-01 of a Unix time in seconds.
inline int64_t PGMicros(int64_t unix_seconds) { return (unix_seconds - 946684800LL) * 1000000; }

class WalWriter {
 public:
  WalWriter(uint64_t sys_id, uint32_t tli, uint64_t start_segno, uint64_t seg_size = 64 * 1024,
            uint32_t page_size = 8192)
      : sys_id_(sys_id), tli_(tli), seg_size_(seg_size), page_size_(page_size), base_(start_segno * seg_size) {}

  uint64_t seg_size() const { return seg_size_; }
  uint64_t base() const { return base_; }
  // The position where the next byte goes.
  LSN Pos() const { return base_ + buf_.size(); }
  void SetTLI(uint32_t tli) { tli_ = tli; }

  // A record with the given resource manager, info byte and body (what follows the 24-byte
  // header). Answers its start.
  LSN Add(uint8_t rmgr, uint8_t info, const std::string& body) {
    Align();
    std::string rec(24, '\0');
    rec += body;
    Put32(rec, 0, uint32_t(rec.size()));
    Put64(rec, 8, prev_);
    rec[16] = char(info);
    rec[17] = char(rmgr);
    uint32_t crc = Crc32cUpdate(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(rec.data()) + 24, rec.size() - 24);
    crc = Crc32cUpdate(crc, reinterpret_cast<const uint8_t*>(rec.data()), 20) ^ 0xFFFFFFFFu;
    Put32(rec, 20, crc);
    LSN at = StartData();
    prev_ = at.value;
    WriteBody(rec);
    return at;
  }

  // Main data only: one short or long data header, then the bytes.
  static std::string MainData(const std::string& data) {
    std::string b;
    if (data.size() < 256) {
      b += char(255);
      b += char(data.size());
    } else {
      b += char(254);
      std::string n(4, '\0');
      Put32(n, 0, uint32_t(data.size()));
      b += n;
    }
    return b + data;
  }
  static std::string Stamp(int64_t micros) {
    std::string s(8, '\0');
    Put64(s, 0, uint64_t(micros));
    return s;
  }

  LSN Commit(int64_t micros, uint8_t info = 0x00) { return Add(1, info, MainData(Stamp(micros) + std::string(4, '\0'))); }
  // A commit whose body starts with a block reference: its time is not read.
  LSN CommitWithBlock(int64_t micros) {
    std::string block = std::string(1, '\0') + std::string(19, 'b');
    return Add(1, 0x00, block + MainData(Stamp(micros)));
  }
  LSN RestorePoint(const std::string& name, int64_t micros) {
    std::string d = Stamp(micros) + name;
    d.resize(8 + 64, '\0');
    return Add(0, 0x70, MainData(d));
  }
  // A record that carries no time (a heap insert, say), of about n bytes.
  LSN Filler(size_t n, uint8_t rmgr = 10) { return Add(rmgr, 0x00, MainData(std::string(n, 'f'))); }
  // A WAL switch; the rest of the segment is padding.
  LSN Switch() {
    LSN at = Add(0, 0x40, "");
    uint64_t used = buf_.size();
    uint64_t seg_end = (base_ + used - 1) / seg_size_ * seg_size_ + seg_size_ - base_;
    while (buf_.size() < seg_end) {
      if ((base_ + buf_.size()) % page_size_ == 0) PageHeader(0);
      buf_.push_back('\0');
    }
    return at;
  }

  // The stream so far, padded with zeroes to whole segments.
  std::string Bytes() const {
    std::string b = buf_;
    b.resize((b.size() + seg_size_ - 1) / seg_size_ * seg_size_, '\0');
    return b;
  }
  // Segment i of the stream (counted from the first), padded.
  std::string Segment(size_t i) const { return Bytes().substr(i * seg_size_, seg_size_); }
  size_t Segments() const { return (buf_.size() + seg_size_ - 1) / seg_size_; }
  std::string SegmentName(size_t i) const { return SegFileName(tli_, base_ / seg_size_ + i, seg_size_); }
  // Raw access for corruption fixtures.
  std::string& Raw() { return buf_; }

  static void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
  }
  static void Put64(std::string& s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + size_t(i)] = char(v >> (8 * i));
  }
  static void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
  }

 private:
  void Align() {
    while (buf_.size() % 8) buf_.push_back('\0');
  }
  // Offset of the page header to write when the stream stands at a page start.
  void PageHeader(uint32_t rem) {
    uint64_t addr = base_ + buf_.size();
    bool first = addr % seg_size_ == 0;
    std::string h(first ? 40 : 24, '\0');
    Put16(h, 0, kFixtureMagic);
    Put16(h, 2, uint16_t((rem ? 0x0001 : 0) | (first ? 0x0002 : 0)));
    Put32(h, 4, tli_);
    Put64(h, 8, addr);
    Put32(h, 16, rem);
    if (first) {
      Put64(h, 24, sys_id_);
      Put32(h, 32, uint32_t(seg_size_));
      Put32(h, 36, page_size_);
    }
    buf_ += h;
  }
  LSN StartData() {
    if ((base_ + buf_.size()) % page_size_ == 0) PageHeader(0);
    return base_ + buf_.size();
  }
  void WriteBody(const std::string& rec) {
    size_t done = 0;
    while (done < rec.size()) {
      if ((base_ + buf_.size()) % page_size_ == 0) PageHeader(uint32_t(rec.size() - done));
      size_t room = page_size_ - size_t((base_ + buf_.size()) % page_size_);
      size_t n = std::min(room, rec.size() - done);
      buf_.append(rec, done, n);
      done += n;
    }
  }

  uint64_t sys_id_;
  uint32_t tli_;
  uint64_t seg_size_;
  uint32_t page_size_;
  uint64_t base_;
  uint64_t prev_ = 0;
  std::string buf_;
};

}  // namespace brevane::pgsql::testing
