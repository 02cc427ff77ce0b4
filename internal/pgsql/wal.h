#pragma once
// PostgreSQL's write-ahead log as the engine sees it without a server: log positions (LSN), the
// names of segment and timeline history files, the fork points that history files record, and a
// reader of WAL segment files that learns what a segment holds (system identifier, timeline, first
// and last position, commit and abort times, restore points, a closing WAL switch).
//
// The reader only reads and validates every page and record it uses; whatever it cannot validate
// is the end of valid WAL, not an error, so a segment still being written or one that ends in
// zeroes simply yields fewer records.
//
// Threads: the free functions are pure and safe from any thread. A walScan or walTail belongs to
// one caller at a time; each call opens and closes its own file handles.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace brevane::pgsql {

// ---- Positions ----

// A WAL position: an unsigned 64-bit byte offset in the cluster's log.
struct LSN {
  uint64_t value = 0;

  constexpr LSN() = default;
  constexpr LSN(uint64_t v) : value(v) {}  // NOLINT: a position is a number

  // "%X/%X": the upper and lower 32 bits in upper-case hexadecimal without leading zeros.
  std::string String() const;
  // The number of the segment that holds the position.
  constexpr uint64_t Segment(uint64_t seg_size) const { return seg_size ? value / seg_size : 0; }

  friend constexpr auto operator<=>(LSN, LSN) = default;
  friend constexpr bool operator==(LSN, LSN) = default;
};

// Blanks around the text are ignored; then 1 to 8 hexadecimal digits (either case), "/", 1 to 8
// hexadecimal digits. Error (kInvalid): "invalid LSN %q (expected the form 16/B374D848)" quoting
// the text as given.
base::Result<LSN> ParseLSN(std::string_view text);

// ---- File names ----

// The suffix of a segment that pg_receivewal is still writing or that was never completed.
inline constexpr std::string_view kPartialSuffix = ".partial";

// A segment file's timeline and segment number.
struct SegName {
  uint32_t tli = 0;
  uint64_t segno = 0;
  friend constexpr bool operator==(SegName, SegName) = default;
};

// Segments per 4 GiB high part of a position ("log"): 2^32 / seg_size (0 for a size of 0 or
// above 4 GiB).
uint64_t SegmentsPerLog(uint64_t seg_size);

// 24 upper-case hexadecimal digits: timeline, log and seg, 8 each, with segno = log × (2^32 /
// seg_size) + seg; the low part must be below 2^32 / seg_size. Lower-case digits, another length,
// a ".partial" suffix (callers strip it) or a segment size of 0: nullopt.
std::optional<SegName> ParseSegName(std::string_view name, uint64_t seg_size);
// The segment file name of a timeline and segment number.
std::string SegFileName(uint32_t tli, uint64_t segno, uint64_t seg_size);

// 8 upper-case hexadecimal digits of the timeline followed by ".history".
std::optional<uint32_t> HistoryTLI(std::string_view name);
std::string HistoryFileName(uint32_t tli);

// The fork point recorded for the parent timeline tli in a history file's content: lines of the
// parent timeline in decimal, the position at which it ended and a reason, separated by blanks or
// tabs; lines beginning with "#" or with fewer than two fields are skipped. Content in the text
// form of a byte string ("\x" and hexadecimal digits) is decoded first.
std::optional<LSN> HistoryFork(std::string_view content, uint32_t tli);

// The name without its ".partial" suffix; names of 8 characters or fewer are kept as they are.
std::string_view TrimPartial(std::string_view name);

// ---- The reader ----

using WALTime = std::chrono::system_clock::time_point;

// A restore point found in the WAL.
struct RestorePoint {
  std::string name{};
  std::string lsn{};  // the record's start, "%X/%X"
  WALTime time{};
  bool operator==(const RestorePoint&) const = default;
};
// {"name", "lsn", "time"}, the time as RFC 3339 text in UTC with its fraction of a second.
void to_json(nlohmann::ordered_json& j, const RestorePoint& p);
// The same form back; a time that does not parse is left zero.
void from_json(const nlohmann::ordered_json& j, RestorePoint& p);

// One record as read.
struct walRecord {
  LSN lsn{};                     // its start
  LSN end{};                     // just after it; for a WAL switch the start of the next segment
  uint32_t tli = 0;              // of the page that holds its last byte
  uint8_t rmgr = 0;              // resource manager id (0 WAL control, 1 transactions)
  uint8_t info = 0;
  std::optional<WALTime> time{};  // commit, abort and restore-point times
  bool commit = false;           // a transaction end (commit or abort, prepared or not) with a time
  std::string point{};           // a restore point's name
  bool wal_switch = false;
};

// What a scan learned. Times are zero while no timed record was read.
struct SegInfo {
  uint64_t sys_id = 0;
  uint64_t seg_size = 0;
  uint32_t tli = 0;  // of the last record
  LSN start{};       // of the first page
  LSN end{};         // end of the last record; start when there is none
  int64_t records = 0;
  int64_t timed = 0;
  WALTime first{};  // first and last timed record in file order
  WALTime last{};
  std::vector<RestorePoint> points{};
  bool wal_switch = false;

  // Counts one record in.
  void observe(const walRecord& r);
};

// A callback's error ends a scan and is returned.
using RecordFunc = std::function<base::Status(const walRecord&)>;

// Scans one segment file to its end of valid WAL. A file without a valid first page gives an
// empty SegInfo. Errors: the file cannot be read; "not a WAL segment (page size %d, segment size
// %d)"; "not a WAL segment (first page at %s)".
base::Result<SegInfo> ScanSegment(const std::string& path);

// The result of scanSegments: what was read, and the scan's or the callback's error.
struct SegScan {
  SegInfo info{};
  base::Status status{};
};
// Scans consecutive segment files as one stream of WAL, handing each record to fn (may be empty).
// A gap, a file out of order or of another cluster ends the valid WAL there; a first page whose
// segment size is not seg_size gives "segment size %d, expected %d".
SegScan scanSegments(const std::vector<std::string>& paths, uint64_t seg_size, const RecordFunc& fn);

class walScan;

// A segment file that pg_receivewal is still writing, read on from where the previous Update
// stopped. No file handle is held between calls.
class walTail {
 public:
  explicit walTail(std::string path);
  ~walTail();
  walTail(walTail&&) noexcept;
  walTail& operator=(walTail&&) noexcept;

  // Reads what the file gained since the last call. A missing file or a read failure is an
  // error; a file without a valid first page yet changes nothing.
  base::Status Update();

  const std::string& path() const { return path_; }
  const SegInfo& info() const { return info_; }

 private:
  std::string path_;
  SegInfo info_{};
  std::unique_ptr<walScan> scan_;
};

}  // namespace brevane::pgsql

template <>
struct fmt::formatter<brevane::pgsql::LSN> : fmt::formatter<std::string_view> {
  auto format(brevane::pgsql::LSN l, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(l.String(), ctx);
  }
};
