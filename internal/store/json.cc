/*
 * Converts times between the clock's nanosecond ticks and RFC 3339 text, and reads or writes them
 * as JSON values. Both ReadKey overloads go through ParseTime and leave the caller's value alone
 * when the text is malformed; TimeJson goes through FormatTime. Output follows the process's time
 * zone and drops fractions, while parsing accepts any offset and keeps nanoseconds, so a round
 * trip can lose the part below a second.
 */
#include "internal/store/json.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace brevane::store {

namespace {

// Rounds down, also before 1970: half a second before the epoch gives -1, where a plain cast would
// give 0.
int64_t FloorSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reads exactly n decimal digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatTime(TimePoint t) {
  time_t secs = static_cast<time_t>(FloorSeconds(t));
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) gmtime_r(&secs, &tm);
  char buf[64];
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is split off first so that the divisions work on a positive number: -12600 becomes
    // '-', 3 and 30, printed as "-03:30".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600,
                  (off % 3600) / 60);
  }
  return buf;
}

std::optional<TimePoint> ParseTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must precede the indexing, which is unchecked and reaches up to position 16.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  int64_t secs = static_cast<int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a time beyond that is no time.
  // secs * 1e9 + nanos is formed so that no step leaves the range when the sum lies inside it.
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  constexpr int64_t kNano = 1000000000;
  int64_t ticks = 0;
  // For negative times one second moves from the product to the fraction. The earliest time has
  // secs -9223372037 and nanos 145224192: secs * 1e9 alone would overflow, but
  // -9223372036000000000 + (145224192 - 1000000000) is exactly the minimum.
  const bool over = secs >= 0 ? __builtin_mul_overflow(secs, kNano, &ticks) || __builtin_add_overflow(ticks, nanos, &ticks)
                              : __builtin_mul_overflow(secs + 1, kNano, &ticks) ||
                                    __builtin_add_overflow(ticks, nanos - kNano, &ticks);
  if (over) return std::nullopt;
  return TimePoint(TimePoint::duration(ticks));
}

void ReadKey(const Json& j, const char* key, std::optional<TimePoint>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  // Null clears an optional time; the overload for a plain TimePoint ignores null, having no
  // absent state.
  if (it->is_null()) {
    out.reset();
    return;
  }
  if (!it->is_string()) return;
  if (auto t = ParseTime(it->get_ref<const std::string&>())) out = *t;
}

void ReadKey(const Json& j, const char* key, TimePoint& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  if (auto t = ParseTime(it->get_ref<const std::string&>())) out = *t;
}

Json TimeJson(const std::optional<TimePoint>& t) {
  // A zero time is stored as NULL and so reads as absent; show it the same way.
  if (!t || t->time_since_epoch().count() == 0) return Json(nullptr);
  return Json(FormatTime(*t));
}

}  // namespace brevane::store
