#pragma once
// Time zones, civil (calendar) time and an injectable clock. Zone values are immutable and may be
// shared between threads; SystemClock() is safe from any thread; FakeClock is thread-safe.

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::base {

using TimePoint = std::chrono::system_clock::time_point;

// A named time zone.
class Zone {
 public:
  // UTC.
  Zone();
  static Zone UTC();
  // The process's local zone (TZ, else /etc/localtime), named "Local".
  static Zone Local();

  // "UTC", "Local" or the IANA name it was loaded by ("Europe/Berlin").
  const std::string& name() const { return name_; }
  const cctz::time_zone& tz() const { return tz_; }

 private:
  Zone(cctz::time_zone tz, std::string name) : tz_(std::move(tz)), name_(std::move(name)) {}
  friend Result<Zone> LoadZone(std::string_view name);
  cctz::time_zone tz_;
  std::string name_;
};

// The zone of an IANA name; "" and "Local" are the local zone, "UTC" is UTC.
// Error (kind kInvalid): "unknown time zone <name>". Names that climb out of the zone database
// ("..", absolute paths) are refused the same way.
Result<Zone> LoadZone(std::string_view name);

// The calendar fields of a moment in a zone.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1 … 12
  int day = 1;    // 1 … 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  // Filled by ToCivil and ignored by FromCivil:
  int weekday = 4;  // 0 = Sunday … 6 = Saturday
  int yearday = 1;  // 1 … 366
  int utc_offset = 0;  // seconds east of UTC in effect
};

CivilTime ToCivil(TimePoint t, const Zone& zone);
// The moment of the civil fields in the zone, as Go's time.Date computes it. Fields out of range
// carry over (month 13 is January of the next year, minute -1 the last minute of the hour
// before). Times that a clock change skips or repeats resolve as in Go: the offset in effect at the
// fields read as UTC, corrected once (so 02:30 of Berlin's spring-forward night is 03:30 CEST and
// its repeated 02:30 in autumn the second one, while New York's skipped 02:30 is 01:30 EST and its
// repeated 01:30 the first one).
TimePoint FromCivil(const CivilTime& c, const Zone& zone);
// The first moment of the civil day that holds t in the zone.
TimePoint StartOfDay(TimePoint t, const Zone& zone);

// Formats with strftime-like directives plus cctz's extensions (%Ez "+01:00", %E*S seconds with
// the fraction that is not zero, %E3S, %E4Y …).
std::string FormatTime(TimePoint t, const std::string& format, const Zone& zone);
// Parses with the same directives; a text without an offset is read in the zone.
Result<TimePoint> ParseTime(const std::string& format, const std::string& text, const Zone& zone);

// "2006-01-02T15:04:05Z07:00": "Z" for a zero offset, otherwise "+hh:mm".
std::string FormatRFC3339(TimePoint t, const Zone& zone);
// As FormatRFC3339 with the fraction of the second, trailing zeros dropped ("…05.25Z").
std::string FormatRFC3339Nano(TimePoint t, const Zone& zone);
// Reads "2006-01-02T15:04:05[.fraction](Z|±hh:mm)".
// Error (kind kInvalid): "parsing time \"<text>\": not an RFC 3339 time".
Result<TimePoint> ParseRFC3339(std::string_view text);

// The source of the current time and of waiting, so that code with timers can be tested without
// real waits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits for d of this clock's time; returns the context's error at once when it ends first.
  virtual Status SleepFor(const ContextPtr& ctx, std::chrono::nanoseconds d) const = 0;
  Status SleepUntil(const ContextPtr& ctx, TimePoint t) const { return SleepFor(ctx, t - Now()); }
};

// The real clock.
Clock& SystemClock();

// A clock that moves only when told to. Sleepers wake when Advance (or Set) reaches their time,
// or when their context ends.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  Status SleepFor(const ContextPtr& ctx, std::chrono::nanoseconds d) const override;

  void Advance(std::chrono::nanoseconds d);
  void Set(TimePoint t);
  // How many callers are sleeping right now.
  size_t Sleepers() const;
  // Blocks (in real time, at most timeout) until at least n callers sleep; true when they do.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable size_t sleepers_ = 0;
};

}  // namespace brevane::base
