// The WAL segment and record reader (wal.h, wal_scan.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/base/io.h"
#include "internal/pgsql/wal.h"
#include "internal/pgsql/wal_scan.h"

namespace brevane::pgsql {

namespace {

// Page header.
constexpr uint16_t kMagicLow = 0xD000;  // 512 accepted values from here
// Set when the page's data begins with the rest of a record started on an earlier page.
constexpr uint16_t kFirstIsContRecord = 0x0001;
constexpr uint16_t kLongHeader = 0x0002;
constexpr uint16_t kFirstIsOverwriteContRecord = 0x0008;
constexpr uint32_t kShortHeader = 24;
constexpr uint32_t kLongHeaderSize = 40;

// Record header.
constexpr uint32_t kRecordHeader = 24;
// Largest total length accepted, header included: exactly 1 GiB passes, one byte more ends the
// WAL.
constexpr uint32_t kMaxRecord = 0x40000000;
constexpr uint8_t kRmgrXLOG = 0;
constexpr uint8_t kRmgrXact = 1;

// Microseconds between the Unix epoch and 2000-01-01 00:00:00 UTC.
constexpr int64_t kPGEpochMicros = 946684800LL * 1000000;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// Accepts 0xD000 through 0xD1FF; 0xD200 is already refused.
bool MagicOK(const uint8_t* page) {
  uint16_t m = Le16(page);
  return m >= kMagicLow && m < kMagicLow + 512;
}

bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A PostgreSQL timestamp (microseconds since 2000) as a time point, saturated at the ends of the
// time point's range.
WALTime PGTime(int64_t micros) {
  using Dur = WALTime::duration;
  int64_t unix_us = 0;
  // A stamp of INT64_MAX overflows here and becomes WALTime::max().
  if (__builtin_add_overflow(micros, kPGEpochMicros, &unix_us))
    return micros < 0 ? WALTime::min() : WALTime::max();
  constexpr int64_t kPer = std::chrono::duration_cast<Dur>(std::chrono::microseconds(1)).count();
  Dur::rep ticks = 0;
  // When WALTime ticks are finer than a microsecond the scaling can overflow too; the sign picks
  // the end of the range.
  if (__builtin_mul_overflow(unix_us, kPer, &ticks)) return unix_us < 0 ? WALTime::min() : WALTime::max();
  return WALTime(Dur(ticks));
}

// The main data of a record: the last bytes, of the length that the first data header names.
std::optional<std::pair<const uint8_t*, size_t>> mainData(const std::vector<uint8_t>& rec) {
  size_t n = rec.size(), i = kRecordHeader;
  while (i < n) {
    uint8_t id = rec[i];
    size_t len = 0;
    // Ids 252 and 253 say nothing about the main data, so they are stepped over: 5 and 3 bytes,
    // the id included.
    if (id == 252) {
      i += 5;
      continue;
    }
    if (id == 253) {
      i += 3;
      continue;
    }
    // Id 255 is followed by a one-byte length, id 254 by a four-byte one; the bytes must be there
    // before they are read.
    if (id == 255) {
      if (n - i < 2) return std::nullopt;
      len = rec[i + 1];
    } else if (id == 254) {
      if (n - i < 5) return std::nullopt;
      len = Le32(&rec[i + 1]);
    } else {
      return std::nullopt;  // a block reference
    }
    // Keeps the result clear of the record header. A 34-byte record with id 255 and length 8 at
    // offset 24 gives the 8 bytes from offset 26.
    if (len == 0 || len > n - kRecordHeader) return std::nullopt;
    return std::pair{rec.data() + n - len, len};
  }
  return std::nullopt;
}

// Expects rmgr and info to be set by next(). A record of another kind, or one whose time can't be
// found, keeps the default fields.
void parseRecord(walRecord& r, const std::vector<uint8_t>& rec) {
  bool point = false, xact = false;
  if (r.rmgr == kRmgrXLOG) {
    uint8_t kind = r.info & 0xF0;
    if (kind == 0x40) {
      r.wal_switch = true;
      return;
    }
    point = kind == 0x70;
  } else if (r.rmgr == kRmgrXact) {
    // The mask drops the top bit, so 0x80 counts as 0x00. Accepted are commit (0x00), abort (0x20)
    // and their prepared forms (0x30, 0x40); prepare (0x10) is not.
    uint8_t op = r.info & 0x70;
    xact = op == 0x00 || op == 0x20 || op == 0x30 || op == 0x40;
  }
  if (!point && !xact) return;
  auto md = mainData(rec);
  if (!md || md->second < 8) return;
  r.time = PGTime(int64_t(Le64(md->first)));
  if (xact) {
    // Set for aborts as well, and only once a time was read.
    r.commit = true;
    return;
  }
  const char* name = reinterpret_cast<const char*>(md->first + 8);
  size_t len = md->second - 8;
  // The name ends at the first NUL or, if there is none, at the end of the main data.
  r.point.assign(name, strnlen(name, len));
}

// ---- CRC-32C ----

struct CrcTables {
  // t[k][i] is the CRC of byte i followed by k zero bytes, which lets CrcSoft look up eight bytes
  // at once.
  std::array<std::array<uint32_t, 256>, 8> t{};
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One bit per round, lowest first. For i = 128, seven shifts bring c to 1 and the eighth
      // round leaves 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // Needs the whole of t[0] first, because any of its entries can be looked up here; k must
    // rise, since each table builds on the one before.
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

uint32_t CrcSoft(uint32_t crc, const uint8_t* p, size_t n) {
  static const CrcTables tables;
  const auto& t = tables.t;
  while (n >= 8) {
    // The running value goes into the first four bytes. The first byte has seven more after it and
    // so uses t[7]; the last uses t[0].
    uint64_t v = Le64(p) ^ crc;
    crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
          t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// Gives the same value as CrcSoft, but may only be called when kHaveSSE42 is true: the instruction
// does not exist on other CPUs.
__attribute__((target("sse4.2"))) uint32_t CrcHard(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    // The copy allows an unaligned p, which is the normal case for record bytes.
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
// This runs during static initialisation, so the CPU data is set up explicitly before it is
// queried.
const bool kHaveSSE42 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

// ---- Files ----

class fileSource final : public walSource {
 public:
  // Borrows the descriptor: openFile or segFiles closes it, and must outlive the reads.
  fileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Result<size_t> ReadAt(uint8_t* buf, size_t n, int64_t off) override {
    size_t got = 0;
    // pread may return less than asked, so it is repeated until n bytes or the end of the file.
    // Only then does a short count mean the end, as walSource promises.
    while (got < n) {
      ssize_t r = pread(fd_, buf + got, n - got, off + int64_t(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::OsError("read", path_, errno));
      }
      if (r == 0) break;
      got += size_t(r);
    }
    return got;
  }

 private:
  int fd_;
  std::string path_;
};

// An open file, closed when it goes.
struct openFile {
  int fd = -1;
  ~openFile() {
    // The value -1 means that nothing was opened.
    if (fd >= 0) close(fd);
  }
};

base::Result<int> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OsError("open", path, errno));
  return fd;
}

base::Result<int64_t> SizeOf(int fd, const std::string& path) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return base::Fail(base::OsError("stat", path, errno));
  return int64_t(st.st_size);
}

}  // namespace

// Calls can be chained: next() runs the record body through it, then the header, and does both
// inversions itself.
uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  if (kHaveSSE42) return CrcHard(crc, data, n);
#endif
  return CrcSoft(crc, data, n);
}

const base::Error& ErrEndOfWAL() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kCorrupt, "end of valid WAL");
  return e;
}

namespace {
// "aborted continuation record": reading goes on at the offset kept in the scanner.
const base::Error& errOverwritten() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kCorrupt, "aborted continuation record");
  return e;
}
std::unexpected<base::Error> End() { return std::unexpected<base::Error>(ErrEndOfWAL()); }
}  // namespace

// ---- Sources ----

base::Result<size_t> memSource::ReadAt(uint8_t* buf, size_t n, int64_t off) {
  if (off < 0 || uint64_t(off) >= data_.size()) return size_t(0);
  // The check above keeps this subtraction from wrapping.
  size_t k = std::min(n, data_.size() - size_t(off));
  std::memcpy(buf, data_.data() + off, k);
  return k;
}

segFiles::~segFiles() {
  for (int fd : fds_) close(fd);
}

base::Status segFiles::Open(const std::vector<std::string>& paths, uint64_t seg_size) {
  for (int fd : fds_) close(fd);
  fds_.clear();
  paths_.clear();
  seg_size_ = seg_size;
  for (const auto& p : paths) {
    auto fd = OpenRead(p);
    if (!fd) {
      for (int f : fds_) close(f);
      // The list must be emptied after closing, or the destructor would close the same descriptor
      // numbers again.
      fds_.clear();
      paths_.clear();
      return base::Fail(fd.error());
    }
    fds_.push_back(*fd);
    paths_.push_back(p);
  }
  return base::Ok();
}

base::Result<size_t> segFiles::ReadAt(uint8_t* buf, size_t n, int64_t off) {
  size_t got = 0;
  // Before Open the segment size is 0, and the division below would fail.
  if (seg_size_ == 0 || off < 0) return got;
  while (got < n) {
    uint64_t at = uint64_t(off) + got;
    uint64_t idx = at / seg_size_;
    if (idx >= fds_.size()) break;
    uint64_t in = at % seg_size_;
    // One read stops at the end of its file. With 65536-byte segments, 8192 bytes at offset 65000
    // come as 536 from file 0 and 7656 from file 1.
    size_t want = size_t(std::min<uint64_t>(n - got, seg_size_ - in));
    fileSource f(fds_[idx], paths_[idx]);
    auto r = f.ReadAt(buf + got, want, int64_t(in));
    if (!r) return base::Fail(r.error());
    got += *r;
    if (*r < want) break;  // a file shorter than a segment: nothing follows it
  }
  return got;
}

// ---- The scanner ----

base::Status walScan::open(walSource& src, int64_t size) {
  // Only the pointer is kept: the source must live as long as records are read, or be replaced
  // through reset().
  src_ = &src;
  size_ = size;
  page_off_ = -1;
  pos_ = 0;
  prev_ = 0;
  started_ = false;
  uint8_t h[kLongHeaderSize];
  auto got = src.ReadAt(h, sizeof h, 0);
  if (!got) return base::Fail(got.error());
  if (*got < sizeof h) return End();
  if (!MagicOK(h) || !(Le16(h + 2) & kLongHeader)) return End();
  base_ = Le64(h + 8);
  sys_id_ = Le64(h + 24);
  seg_size_ = Le32(h + 32);
  page_size_ = Le32(h + 36);
  // The sizes come from the file, so they are checked before the page buffer is allocated and
  // before they divide. Two powers of two, the segment not smaller, make a segment a whole number
  // of pages.
  if (!PowerOfTwo(page_size_) || page_size_ < 1024 || page_size_ > 65536 || !PowerOfTwo(seg_size_) ||
      seg_size_ < page_size_) {
    return base::Fail(base::ErrorKind::kCorrupt, "not a WAL segment (page size {}, segment size {})", page_size_,
                      seg_size_);
  }
  // With an aligned base, an offset that is a multiple of the segment size is a segment start;
  // loadPage and headerAt rely on that.
  if (base_ % seg_size_ != 0)
    return base::Fail(base::ErrorKind::kCorrupt, "not a WAL segment (first page at {})", LSN(base_));
  page_.assign(page_size_, 0);
  return base::Ok();
}

void walScan::reset(walSource& src, int64_t size) {
  src_ = &src;
  size_ = size;
  // The file may have grown within the page held, so that page must be read again.
  page_off_ = -1;
}

base::Status walScan::loadPage(int64_t off) {
  if (off == page_off_) return base::Ok();
  // Until all checks pass the buffer holds no usable page; a failed load must not look like a
  // cached one.
  page_off_ = -1;
  // A page not wholly present ends the WAL: in a file of 8242 bytes with 8192-byte pages, the
  // second has only 50.
  if (off < 0 || size_ - off < int64_t(page_size_)) return End();
  auto got = src_->ReadAt(page_.data(), page_size_, off);
  if (!got) return base::Fail(got.error());
  if (*got < page_size_) return End();
  const uint8_t* p = page_.data();
  // Each page states its own address. One that belongs elsewhere, as when a segment is missing
  // from the list, ends the WAL.
  if (!MagicOK(p) || Le64(p + 8) != base_ + uint64_t(off)) return End();
  uint16_t info = Le16(p + 2);
  uint32_t hdr = kShortHeader;
  // The first page of every segment has the long header and must name the same system as the first
  // segment.
  if (uint64_t(off) % seg_size_ == 0) {
    if (!(info & kLongHeader) || Le64(p + 24) != sys_id_) return End();
    hdr = kLongHeaderSize;
  }
  page_off_ = off;
  page_tli_ = Le32(p + 4);
  page_info_ = info;
  page_rem_ = Le32(p + 16);
  page_hdr_ = hdr;
  return base::Ok();
}

base::Status walScan::dataStart(int64_t& pos) {
  int64_t off = pos - pos % int64_t(page_size_);
  BRV_TRY(loadPage(off));
  // Steps over the header only when pos lies in it: with 8192-byte pages 8192 becomes 8216, while
  // 9000 stays.
  if (pos - off < int64_t(page_hdr_)) pos = off + page_hdr_;
  return base::Ok();
}

// Gathers len bytes into rec_, leaving out the page headers between them, and returns the offset
// just past the last one. The caller must have bounded len, since the buffer is sized from it.
base::Result<int64_t> walScan::readRecord(int64_t pos, uint32_t len) {
  rec_.resize(len);
  size_t got = 0;
  while (got < len) {
    int64_t off = pos - pos % int64_t(page_size_);
    BRV_TRY(loadPage(off));
    if (pos - off < int64_t(page_hdr_)) {
      // A new page: it must carry the rest of this record.
      if (!(page_info_ & kFirstIsContRecord)) {
        if (page_info_ & kFirstIsOverwriteContRecord) {
          resume_ = off + page_hdr_;
          return std::unexpected<base::Error>(errOverwritten());
        }
        return End();
      }
      // The page repeats how much of the record is left. If 8000 of 12026 bytes have been read, it
      // must say 4026.
      if (page_rem_ != len - got) return End();
      pos = off + page_hdr_;
    }
    size_t n = std::min<size_t>(len - got, size_t(off + page_size_ - pos));
    std::memcpy(rec_.data() + got, page_.data() + (pos - off), n);
    got += n;
    pos += int64_t(n);
  }
  return pos;
}

base::Result<walRecord> walScan::next() {
  if (!started_) {
    int64_t p = 0;
    BRV_TRY(dataStart(p));
    if (page_info_ & kFirstIsContRecord) {
      // The tail of a record from the previous segment: skipped unread.
      uint64_t rem = page_rem_;
      while (rem > 0) {
        // The tail also skips page headers. With 8192-byte pages and 10000 bytes left, 8152 go
        // from offset 40, then 1848 from 8216, ending at 10064.
        int64_t page_end = p - p % int64_t(page_size_) + page_size_;
        uint64_t n = std::min<uint64_t>(rem, uint64_t(page_end - p));
        p += int64_t(n);
        rem -= n;
        if (rem > 0) {
          // The tail goes on past this source. started_ stays false, so a later call begins again
          // from the first page.
          if (page_end >= size_) return End();
          p = page_end + headerAt(page_end);
        }
      }
    }
    pos_ = p;
    started_ = true;
  }
  for (;;) {
    // Records start on 8-byte boundaries: an end at 126 puts the next start at 128.
    int64_t pos = (pos_ + 7) & ~int64_t(7);
    BRV_TRY(dataStart(pos));
    // Stored before the record is checked, so a failure leaves the scanner at its start and a
    // later call tries it again.
    pos_ = pos;
    // A record can't start where the page says an older one continues.
    if (pos == page_off_ + int64_t(page_hdr_) && (page_info_ & kFirstIsContRecord)) return End();
    if (page_off_ + int64_t(page_size_) - pos < 4) return End();
    // Only the length is read in place. The rest of the header may lie on the next page and is
    // taken from rec_ later.
    uint32_t len = Le32(page_.data() + (pos - page_off_));
    // A length is only believed as far as the bytes present reach: a damaged one cannot make the
    // reader allocate or read beyond them before the CRC is checked.
    if (len < kRecordHeader || len > kMaxRecord || int64_t(len) > size_ - pos) return End();
    auto end = readRecord(pos, len);
    if (!end) {
      if (base::Is(end.error(), errOverwritten())) {
        pos_ = resume_;
        // Zero turns off the link check for the next record, from which the chain then starts
        // anew.
        prev_ = 0;
        continue;
      }
      return std::unexpected<base::Error>(std::move(end).error());
    }
    const uint8_t* h = rec_.data();
    uint32_t crc = Crc32cUpdate(0xFFFFFFFFu, h + kRecordHeader, len - kRecordHeader);
    // The stored CRC covers the body first and then the 20 header bytes in front of the CRC field
    // itself.
    crc = Crc32cUpdate(crc, h, 20) ^ 0xFFFFFFFFu;
    if (crc != Le32(h + 20)) return End();
    uint64_t prev = Le64(h + 8);
    // Each record names the start of the one before. The first record read has nothing to compare
    // with.
    if (prev_ != 0 && prev != prev_) return End();

    walRecord r;
    r.lsn = base_ + uint64_t(pos);
    r.end = base_ + uint64_t(*end);
    r.tli = page_tli_;
    r.info = h[16];
    r.rmgr = h[17];
    parseRecord(r, rec_);
    prev_ = r.lsn.value;
    pos_ = *end;
    if (r.wal_switch) {
      // The rest of the segment that holds the record's last byte is padding.
      int64_t seg = int64_t(seg_size_);
      // The -1 matters when the record ends exactly on a boundary: with 65536-byte segments an end
      // of 65536 stays 65536 instead of jumping to 131072.
      pos_ = (*end - 1) / seg * seg + seg;
      r.end = base_ + uint64_t(pos_);
    }
    return r;
  }
}

base::Status walScan::scanAll(SegInfo& info, const RecordFunc& fn) {
  for (;;) {
    auto r = next();
    if (!r) {
      if (base::Is(r.error(), ErrEndOfWAL())) return base::Ok();
      return base::Fail(std::move(r).error());
    }
    // Counted before fn runs, so a record whose callback fails is still in info.
    info.observe(*r);
    if (fn) BRV_TRY(fn(*r));
  }
}

void SegInfo::observe(const walRecord& r) {
  ++records;
  end = r.end;
  tli = r.tli;
  if (r.time) {
    // First and last follow the order of the records, not the clock.
    if (timed == 0) first = *r.time;
    last = *r.time;
    ++timed;
  }
  if (r.rmgr == kRmgrXLOG && (r.info & 0xF0) == 0x70 && r.time) {
    points.push_back(RestorePoint{.name = r.point, .lsn = r.lsn.String(), .time = r.time.value_or(WALTime{})});
  }
  if (r.wal_switch) wal_switch = true;
}

// ---- Entry points ----

base::Result<SegInfo> ScanSegment(const std::string& path) {
  openFile f;
  f.fd = BRV_TRY(OpenRead(path));
  int64_t size = BRV_TRY(SizeOf(f.fd, path));
  fileSource src(f.fd, path);
  walScan scan;
  SegInfo info;
  auto st = scan.open(src, size);
  if (!st) {
    // No usable first page means an empty segment, not a failure.
    if (base::Is(st.error(), ErrEndOfWAL())) return SegInfo{};
    return base::Fail(st.error());
  }
  info.sys_id = scan.sys_id();
  info.seg_size = scan.seg_size();
  // A segment without records thus reports an empty range at its own address.
  info.start = info.end = scan.base();
  BRV_TRY(scan.scanAll(info, nullptr));
  return info;
}

// The info gathered so far is returned even when the status is an error.
SegScan scanSegments(const std::vector<std::string>& paths, uint64_t seg_size, const RecordFunc& fn) {
  SegScan out;
  segFiles files;
  if (auto st = files.Open(paths, seg_size); !st) {
    out.status = st;
    return out;
  }
  walScan scan;
  if (auto st = scan.open(files, files.Size()); !st) {
    if (!base::Is(st.error(), ErrEndOfWAL())) out.status = st;
    return out;
  }
  // segFiles picks files by the caller's size, so a different size in the header would map offsets
  // to the wrong places.
  if (scan.seg_size() != seg_size) {
    out.status = base::Fail(base::ErrorKind::kCorrupt, "segment size {}, expected {}", scan.seg_size(), seg_size);
    return out;
  }
  out.info.sys_id = scan.sys_id();
  out.info.seg_size = scan.seg_size();
  out.info.start = out.info.end = scan.base();
  out.status = scan.scanAll(out.info, fn);
  return out;
}

walTail::walTail(std::string path) : path_(std::move(path)) {}
// Defaulted here because deleting or moving the scanner held by unique_ptr needs the full walScan
// type.
walTail::~walTail() = default;
walTail::walTail(walTail&&) noexcept = default;
walTail& walTail::operator=(walTail&&) noexcept = default;

base::Status walTail::Update() {
  openFile f;
  f.fd = BRV_TRY(OpenRead(path_));
  int64_t size = BRV_TRY(SizeOf(f.fd, path_));
  fileSource src(f.fd, path_);
  // The scanner is kept only once a first page was read; until then each call starts over.
  if (!scan_) {
    auto scan = std::make_unique<walScan>();
    auto st = scan->open(src, size);
    if (!st) {
      if (base::Is(st.error(), ErrEndOfWAL())) return base::Ok();
      return st;
    }
    info_ = SegInfo{};
    info_.sys_id = scan->sys_id();
    info_.seg_size = scan->seg_size();
    info_.start = info_.end = scan->base();
    scan_ = std::move(scan);
  }
  // The source from the last call is gone, so the scanner must get the new one before it reads.
  scan_->reset(src, size);
  // At or past the segment size, as after a switch, the file has nothing more to give.
  if (scan_->pos() < int64_t(scan_->seg_size())) BRV_TRY(scan_->scanAll(info_, nullptr));
  return base::Ok();
}

}  // namespace brevane::pgsql
