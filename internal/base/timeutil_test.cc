/*
 * Checks the conversions, the text forms and both clocks against fixed Unix seconds, so the
 * expected values do not depend on the code under test. Named zones come from the zone data cctz
 * finds on the machine. The tests with a sleeping thread first wait until the fake clock counts
 * the sleeper, then move time or cancel, and join before reading the plain result.
 */
#include "internal/base/timeutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brevane::base {
namespace {

using namespace std::chrono_literals;

TimePoint Unix(int64_t secs) { return TimePoint(std::chrono::seconds(secs)); }

// A failed load is recorded but does not end the test; falling back to UTC avoids reading the
// value of a failed result.
Zone MustLoad(std::string_view name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : Zone::UTC();
}

TEST(ZoneTest, LoadsNamesAndRefusesUnknownOnes) {
  EXPECT_EQ(LoadZone("").value().name(), "Local");
  EXPECT_EQ(LoadZone("Local").value().name(), "Local");
  EXPECT_EQ(LoadZone("UTC").value().name(), "UTC");
  EXPECT_EQ(LoadZone("Europe/Berlin").value().name(), "Europe/Berlin");
  // The last name would lead to a real zone if its ".." were followed, so it shows that the name
  // itself is refused, not a missing file.
  for (std::string bad : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin"}) {
    auto z = LoadZone(bad);
    ASSERT_FALSE(z) << bad;
    EXPECT_EQ(z.error().Message(), "unknown time zone " + bad);
    EXPECT_TRUE(Is(z.error(), ErrorKind::kInvalid));
  }
}

TEST(CivilTest, ConvertsBothWaysAcrossDaylightSaving) {
  Zone berlin = MustLoad("Europe/Berlin");
  struct Case {
    int64_t unix;
    CivilTime want;
  };
  // The nanosecond stays 0 here because the loop adds 250 ms itself. Day 186 includes the leap
  // day: 182 days up to the end of June, plus 4.
  const Case cases[] = {
      // 2024-01-15 12:30:45 UTC, a Monday, CET
      {1705321845, {2024, 1, 15, 13, 30, 45, 0, 1, 15, 3600}},
      // 2024-07-04 00:00:00 UTC, a Thursday, CEST
      {1720051200, {2024, 7, 4, 2, 0, 0, 0, 4, 186, 7200}},
      // 2024-12-31 23:59:59 UTC is already 2025 in Berlin (a Wednesday)
      {1735689599, {2025, 1, 1, 0, 59, 59, 0, 3, 1, 3600}},
  };
  for (const auto& c : cases) {
    CivilTime got = ToCivil(Unix(c.unix) + 250ms, berlin);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.nanosecond, 250000000);
    EXPECT_EQ(got.weekday, c.want.weekday) << c.unix;
    EXPECT_EQ(got.yearday, c.want.yearday) << c.unix;
    EXPECT_EQ(got.utc_offset, c.want.utc_offset) << c.unix;
    EXPECT_EQ(FromCivil(got, berlin), Unix(c.unix) + 250ms);
  }
  // Times a clock change skips or repeats resolve as Go's time.Date does.
  Zone new_york = MustLoad("America/New_York");
  struct Ambiguous {
    const Zone& zone;
    CivilTime civil;
    int64_t want;
  };
  // New York's skipped 02:30, with the change at 07:00 UTC: the lookup at 02:30 UTC gives -5 h,
  // the next at 07:30 UTC gives -4 h, so the result is 06:30 UTC.
  const Ambiguous ambiguous[] = {
      {berlin, {2024, 3, 31, 2, 30, 0}, 1711848600},    // skipped: 03:30 CEST, 01:30 UTC
      {berlin, {2024, 10, 27, 2, 30, 0}, 1729992600},   // repeated: the CET one, 01:30 UTC
      {new_york, {2024, 3, 10, 2, 30, 0}, 1710052200},  // skipped: 01:30 EST, 06:30 UTC
      {new_york, {2024, 11, 3, 1, 30, 0}, 1730611800},  // repeated: the EDT one, 05:30 UTC
  };
  for (const auto& a : ambiguous) {
    EXPECT_EQ(FromCivil(a.civil, a.zone), Unix(a.want)) << a.zone.name() << " " << a.civil.month;
  }
  // Fields out of range carry over.
  CivilTime overflow{2023, 13, 1, 23, 59, 59, 1500000000};
  // Month 13 of 2023 is January 2024, and 1.5 s after 23:59:59 is half a second into the 2nd.
  CivilTime norm = ToCivil(FromCivil(overflow, Zone::UTC()), Zone::UTC());
  EXPECT_EQ(norm.year, 2024);
  EXPECT_EQ(norm.month, 1);
  EXPECT_EQ(norm.day, 2);
  EXPECT_EQ(norm.hour, 0);
  EXPECT_EQ(norm.second, 0);
  EXPECT_EQ(norm.nanosecond, 500000000);
}

TEST(CivilTest, StartOfDayFollowsTheZone) {
  Zone berlin = MustLoad("Europe/Berlin");
  // 2024-03-31 (23 hours long in Berlin) at 15:00 local begins at 2024-03-30 23:00 UTC.
  EXPECT_EQ(StartOfDay(Unix(1711890000), berlin), Unix(1711839600));
  // The same moment in UTC: its midnight comes an hour after Berlin's, which was still at +01:00.
  EXPECT_EQ(StartOfDay(Unix(1711890000), Zone::UTC()), Unix(1711843200));
  // 2018-11-04 in São Paulo had no midnight: the day began at 01:00 (-02), 03:00 UTC.
  Zone sp = MustLoad("America/Sao_Paulo");
  // This is 01:00 UTC on the 5th but 23:00 on the 4th in the zone, so the day must be taken from
  // local time.
  EXPECT_EQ(StartOfDay(Unix(1541343600) + 10h, sp), Unix(1541300400));
  CivilTime c = ToCivil(StartOfDay(Unix(1541343600) + 10h, sp), sp);
  EXPECT_EQ(c.day, 4);
  EXPECT_EQ(c.hour, 1);
}

TEST(FormatTest, RFC3339AndPatterns) {
  Zone berlin = MustLoad("Europe/Berlin");
  TimePoint t = Unix(1714550400) + 123456789ns;  // 2024-05-01 08:00:00.123456789 UTC
  EXPECT_EQ(FormatRFC3339(t, Zone::UTC()), "2024-05-01T08:00:00Z");
  EXPECT_EQ(FormatRFC3339(t, berlin), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::UTC()), "2024-05-01T08:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(Unix(1714550400) + 250ms, Zone::UTC()), "2024-05-01T08:00:00.25Z");
  EXPECT_EQ(FormatRFC3339Nano(Unix(1714550400), Zone::UTC()), "2024-05-01T08:00:00Z");
  // A negative offset with minutes: 08:00 UTC less 2 h 30 min.
  EXPECT_EQ(FormatRFC3339(Unix(1714550400), MustLoad("America/St_Johns")), "2024-05-01T05:30:00-02:30");
  EXPECT_EQ(FormatTime(t, "%Y-%m-%d %H:%M:%S", berlin), "2024-05-01 10:00:00");

  EXPECT_EQ(ParseRFC3339("2024-05-01T10:00:00+02:00").value(), Unix(1714550400));
  EXPECT_EQ(ParseRFC3339("2024-05-01T08:00:00.123456789Z").value(), t);
  EXPECT_EQ(ParseRFC3339("2024-05-01T05:30:00.5-02:30").value(), Unix(1714550400) + 500ms);
  // Outside what a time point holds: an error, never an overflow (Go's zero time is year 1).
  for (const char* far :
       {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    // These texts are well formed, so they must get the range message, not the one for bad syntax.
    auto r = ParseRFC3339(far);
    ASSERT_FALSE(r.has_value()) << far;
    EXPECT_EQ(r.error().Message(), fmt::format("parsing time \"{}\": outside the years 1678 to 2262", far));
  }
  EXPECT_TRUE(ParseRFC3339("1970-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(ParseRFC3339("2200-01-01T00:00:00Z").has_value());
  // In order: no time, a space for the "T", an impossible day, hour 24, no offset, a point without
  // digits, an offset without its colon, and text left over.
  for (std::string bad : {"2024-05-01", "2024-05-01 08:00:00Z", "2024-02-30T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T08:00:00", "2024-05-01T08:00:00.Z",
                          "2024-05-01T08:00:00+0200", "2024-05-01T08:00:00Zjunk"}) {
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "parsing time \"" + bad + "\": not an RFC 3339 time");
  }
  // Without an offset the text is Berlin time, at +02:00 in May, so 10:00 is 08:00 UTC.
  EXPECT_EQ(ParseTime("%Y-%m-%d %H:%M", "2024-05-01 10:00", berlin).value(), Unix(1714550400));
  EXPECT_FALSE(ParseTime("%Y-%m-%d", "yesterday", berlin));
}

TEST(ClockTest, FakeClockWakesSleepersOnAdvance) {
  FakeClock clock(Unix(1714550400));
  auto ctx = WithCancel(Background());
  std::atomic<bool> woke = false;
  Status result;
  std::jthread sleeper([&] {
    result = clock.SleepFor(ctx, 10min);
    woke = true;
  });
  // Without this wait, Advance could run before the sleeper reads the clock, and its wake time
  // would then be 19 minutes after the start instead of 10.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9min);
  EXPECT_EQ(clock.Now(), Unix(1714550400) + 9min);
  // Still asleep: it waits for the sleeper count to drop only once the time has come.
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_FALSE(woke);
  // Now exactly at the wake time, 9 + 1 = 10 minutes, which is enough to wake.
  clock.Advance(1min);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.Sleepers(), 0u);
  // A non-positive wait returns at once.
  EXPECT_TRUE(clock.SleepFor(ctx, 0s));
  // The target lies before the clock's time, so the wait is negative and the live context gives
  // success.
  EXPECT_TRUE(clock.SleepUntil(ctx, Unix(0)));
}

TEST(ClockTest, FakeClockSleepEndsWithContext) {
  FakeClock clock(Unix(0));
  auto ctx = WithCancel(Background());
  Status result;
  // The clock is not moved in this test, so only the cancellation can end the sleep.
  std::jthread sleeper([&] { result = clock.SleepFor(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ctx->Cancel();
  sleeper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled()));
  // An ended context fails the sleep at once.
  EXPECT_TRUE(Is(clock.SleepFor(ctx, 1h).error(), ErrCanceled()));
}

TEST(ClockTest, SystemClockSleepsAndStopsOnCancel) {
  Clock& clock = SystemClock();
  auto before = clock.Now();
  EXPECT_TRUE(clock.SleepFor(Background(), 1ms));
  EXPECT_GE(clock.Now(), before);
  auto ctx = WithCancel(Background());
  ctx->Cancel();
  // Were the ended context not noticed, this would wait a real hour.
  EXPECT_TRUE(Is(clock.SleepFor(ctx, 1h).error(), ErrCanceled()));
}

}  // namespace
}  // namespace brevane::base
