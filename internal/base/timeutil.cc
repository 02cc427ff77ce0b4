/*
 * Turns time points into calendar fields or text and back through cctz, and supplies a real clock
 * and one moved by hand. Zone lookups are made for whole seconds, rounded down, and the fraction
 * is handled apart, added back as the last step of building a time point. The hand-moved clock
 * guards its time and sleeper count with one mutex, and one condition variable tells sleepers of
 * moved time and callers of WaitForSleepers of new sleepers.
 */
#include "internal/base/timeutil.h"

#include <fmt/format.h>

#include <limits>

#include "internal/base/quote.h"

namespace brevane::base {
namespace {

using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using SecondsPoint = std::chrono::time_point<std::chrono::system_clock, seconds>;

// The sign comes off before the division: -9000 gives 9000 / 3600 = 2 and 150 % 60 = 30, hence
// "-02:30".
std::string OffsetText(int offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs / 60) % 60);
}

Error NotRFC3339(std::string_view text) {
  return Error(ErrorKind::kInvalid, fmt::format("parsing time {}: not an RFC 3339 time", Quote(text)));
}

// Reads exactly n decimal digits at text[pos]; -1 when they are not all digits.
int Digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  Status SleepFor(const ContextPtr& ctx, nanoseconds d) const override {
    if (d <= nanoseconds::zero()) return ctx->Err();
    return Sleep(ctx, std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

}  // namespace

Zone::Zone() : tz_(cctz::utc_time_zone()), name_("UTC") {}

Zone Zone::UTC() { return Zone(); }

Zone Zone::Local() { return Zone(cctz::local_time_zone(), "Local"); }

Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "Local") return Zone::Local();
  if (name == "UTC") return Zone::UTC();
  auto unknown = [&] { return Fail(ErrorKind::kInvalid, "unknown time zone {}", name); };
  // front() relies on the empty name having returned above. Two dots are refused at any place,
  // even where the path would lead back to a real zone.
  if (name.find("..") != std::string_view::npos || name.front() == '/' ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return unknown();
  }
  cctz::time_zone tz;
  // On failure cctz leaves tz as UTC, so an ignored result would pass a misspelt zone off as UTC.
  if (!cctz::load_time_zone(std::string(name), &tz)) return unknown();
  return Zone(tz, std::string(name));
}

CivilTime ToCivil(TimePoint t, const Zone& zone) {
  // Rounds down, not toward zero: 0.25 s before 1970 is second -1 plus 750,000,000 ns, where
  // truncation would leave a negative fraction.
  auto secs = floor<seconds>(t);
  auto lookup = zone.tz().lookup(SecondsPoint(secs.time_since_epoch()));
  const cctz::civil_second& cs = lookup.cs;
  CivilTime c;
  c.year = cs.year();
  c.month = cs.month();
  c.day = cs.day();
  c.hour = cs.hour();
  c.minute = cs.minute();
  c.second = cs.second();
  c.nanosecond = static_cast<int>(std::chrono::duration_cast<nanoseconds>(t - secs).count());
  cctz::civil_day day(cs);
  // cctz counts weekdays from Monday; Sunday is 0 here.
  c.weekday = (static_cast<int>(cctz::get_weekday(day)) + 1) % 7;
  c.yearday = cctz::get_yearday(day);
  c.utc_offset = lookup.offset;
  return c;
}

TimePoint FromCivil(const CivilTime& c, const Zone& zone) {
  // Carry whole seconds out of the nanoseconds first, as the other fields carry over.
  int64_t nanos = c.nanosecond;
  // Division truncates toward zero, so a negative remainder must borrow a second: -1 becomes carry
  // -1 and 999,999,999.
  int64_t carry = nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    carry--;
  }
  cctz::civil_second cs(c.year, c.month, c.day, c.hour, c.minute, c.second + carry);
  // Read the fields as UTC, take the offset in effect there, and correct it once with the offset
  // in effect at the result. This resolves skipped and repeated times exactly as Go's time.Date.
  SecondsPoint as_utc = cctz::convert(cs, cctz::utc_time_zone());
  // Berlin, 2024-03-31 02:30, with the change at 01:00 UTC: the lookup at 02:30 UTC gives 7200,
  // the next at 00:30 UTC gives 3600, so the result is 01:30 UTC.
  int offset = zone.tz().lookup(as_utc).offset;
  offset = zone.tz().lookup(as_utc - seconds(offset)).offset;
  SecondsPoint t = as_utc - seconds(offset);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(t.time_since_epoch())) +
         std::chrono::duration_cast<TimePoint::duration>(nanoseconds(nanos));
}

TimePoint StartOfDay(TimePoint t, const Zone& zone) {
  auto secs = floor<seconds>(t);
  cctz::civil_day day(zone.tz().lookup(SecondsPoint(secs.time_since_epoch())).cs);
  // civil_second(day) is midnight. If a clock change repeats it, pre is the earlier of the two
  // moments.
  auto lookup = zone.tz().lookup(cctz::civil_second(day));
  // A day whose midnight a clock change skips begins at the change.
  auto start = lookup.kind == cctz::time_zone::civil_lookup::SKIPPED ? lookup.trans : lookup.pre;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(start.time_since_epoch()));
}

std::string FormatTime(TimePoint t, const std::string& format, const Zone& zone) {
  return cctz::format(format, t, zone.tz());
}

Result<TimePoint> ParseTime(const std::string& format, const std::string& text, const Zone& zone) {
  TimePoint tp;
  if (!cctz::parse(format, text, zone.tz(), &tp)) {
    return Fail(ErrorKind::kInvalid, "parsing time {} as {}: invalid time", Quote(text), Quote(format));
  }
  return tp;
}

std::string FormatRFC3339(TimePoint t, const Zone& zone) {
  auto secs = floor<seconds>(t);
  int offset = zone.tz().lookup(SecondsPoint(secs.time_since_epoch())).offset;
  return cctz::format("%Y-%m-%dT%H:%M:%S", t, zone.tz()) + OffsetText(offset);
}

std::string FormatRFC3339Nano(TimePoint t, const Zone& zone) {
  auto secs = floor<seconds>(t);
  int offset = zone.tz().lookup(SecondsPoint(secs.time_since_epoch())).offset;
  std::string out = cctz::format("%Y-%m-%dT%H:%M:%S", t, zone.tz());
  auto nanos = std::chrono::duration_cast<nanoseconds>(t - secs).count();
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 5 ms is "005000000", trimmed to "005". As nanos
    // is above 0, the trimming meets another digit before the string is empty.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + OffsetText(offset);
}

// Reads date and time at fixed positions, then an optional fraction, then the offset, and refuses
// leftovers. The minimum of 20 characters is those 19 plus one, so text[19] exists below.
Result<TimePoint> ParseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return Fail(NotRFC3339(text));
  }
  int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return Fail(NotRFC3339(text));
  }
  // civil_second normalises an impossible date instead of failing: 2024-02-30 becomes 2024-03-01,
  // and the changed day reveals it.
  cctz::civil_second cs(year, month, day, hour, minute, second);
  if (cs.day() != day) return Fail(NotRFC3339(text));  // February 30 and the like
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.' || text[pos] == ',') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      pos++;
    }
    if (pos == start) return Fail(NotRFC3339(text));
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= text.size() || text[pos + 3] != ':' || oh > 23 || om > 59) {
      return Fail(NotRFC3339(text));
    }
    // The sign covers the minutes too: "-02:30" is -9000, and subtracting it below turns 05:30
    // into 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(NotRFC3339(text));
  }
  if (pos != text.size()) return Fail(NotRFC3339(text));
  auto utc = cctz::convert(cs, cctz::utc_time_zone()) - seconds(offset);
  // A time point counts nanoseconds in 64 bits (the years 1678 to 2262): a time outside is no
  // error of the text, but it cannot be held (Go's zero time, year 1, among them).
  constexpr int64_t kMaxSeconds = std::numeric_limits<TimePoint::rep>::max() / 1000000000 - 1;
  // Tested in whole seconds, before the conversion to nanoseconds could overflow. The second taken
  // off kMaxSeconds leaves room for the fraction.
  const int64_t secs = utc.time_since_epoch().count();
  if (secs > kMaxSeconds || secs < -kMaxSeconds)
    return Fail(Error(ErrorKind::kInvalid,
                      fmt::format("parsing time {}: outside the years 1678 to 2262", Quote(text))));
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(utc.time_since_epoch())) +
         std::chrono::duration_cast<TimePoint::duration>(nanoseconds(nanos));
}

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Status FakeClock::SleepFor(const ContextPtr& ctx, nanoseconds d) const {
  if (d <= nanoseconds::zero()) return ctx->Err();
  TimePoint wake;
  {
    std::lock_guard lk(mu_);
    // The wake time is fixed before the sleeper is counted, so an Advance made after
    // WaitForSleepers returns counts toward this sleep.
    wake = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  }
  // Registered without our lock held: an ended context runs the callback at once.
  auto id = ctx->OnDone([this] {
    // The lock closes a gap: a sleeper that has tested ctx->Done() but does not wait yet still
    // holds mu_, so this notice cannot slip in between and be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool woke_by_time;
  {
    std::unique_lock lk(mu_);
    sleepers_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return ctx->Done() || now_ >= wake; });
    sleepers_--;
    // If the time has come and the context has ended too, the context's error wins.
    woke_by_time = !ctx->Done();
  }
  // The callback captures this clock, so it must not stay registered after the sleep.
  ctx->RemoveOnDone(id);
  if (woke_by_time) return Ok();
  return ctx->Err();
}

void FakeClock::Advance(nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  cv_.notify_all();
}

// Sleepers keep their absolute wake time, so setting the clock back lengthens their wait.
void FakeClock::Set(TimePoint t) {
  std::lock_guard lk(mu_);
  now_ = t;
  cv_.notify_all();
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace brevane::base
