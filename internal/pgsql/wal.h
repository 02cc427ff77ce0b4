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

}  // namespace brevane::pgsql

template <>
struct fmt::formatter<brevane::pgsql::LSN> : fmt::formatter<std::string_view> {
  auto format(brevane::pgsql::LSN l, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(l.String(), ctx);
  }
};
