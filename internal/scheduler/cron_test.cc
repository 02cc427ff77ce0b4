#include "internal/scheduler/cron.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brevane::scheduler {
namespace {

base::Zone Z(const std::string& name) {
  auto z = base::LoadZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z ? *z : base::Zone::UTC();
}

TimePoint T(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : TimePoint{};
}

std::vector<std::string> Fmt(const std::vector<TimePoint>& ts, const base::Zone& z) {
  std::vector<std::string> out;
  for (auto t : ts) out.push_back(base::FormatRFC3339(t, z));
  return out;
}

TEST(CronValidate, AcceptsTheSyntaxAndExplainsRefusals) {
  for (const char* ok : {"", "   ", "* * * * *", "@every 6h", "@every 90m", "@daily", "@midnight", "@hourly",
                         "@weekly", "@monthly", "@yearly", "@annually", "0,30 1-5/2 */3 jan-mar mon-fri",
                         "  15 2 * * 7  ", "5/10 * 1,15 * *"}) {
    EXPECT_TRUE(Validate(ok).has_value()) << ok << ": " << Validate(ok).error().Message();
  }
  struct Bad {
    const char* expr;
    const char* message;
  };
  for (const Bad& b : std::vector<Bad>{
           {"61 * * * *", "invalid cron expression: minute field: 61 is out of range 0-59"},
           {"* 24 * * *", "invalid cron expression: hour field: 24 is out of range 0-23"},
           {"* * 0 * *", "invalid cron expression: day of month field: 0 is out of range 1-31"},
           {"* * * 13 *", "invalid cron expression: month field: 13 is out of range 1-12"},
           {"* * * * 8", "invalid cron expression: day of week field: 8 is out of range 0-7"},
           {"* * * *", "invalid cron expression: expected exactly 5 fields, found 4: \"* * * *\""},
           {"0 2 * * * *", "invalid cron expression: expected exactly 5 fields, found 6: \"0 2 * * * *\""},
           {"5-1 * * * *", "invalid cron expression: minute field: range start 5 is beyond its end 1"},
           {"*/0 * * * *", "invalid cron expression: minute field: step must be a positive number in \"*/0\""},
           {"1,,2 * * * *", "invalid cron expression: minute field: empty list item in \"1,,2\""},
           {"x * * * *", "invalid cron expression: minute field: invalid value \"x\""},
           {"@fortnightly", "invalid cron expression: unknown descriptor \"@fortnightly\""},
           {"@every", "invalid cron expression: @every takes one duration, as in \"@every 6h\": \"@every\""},
           {"@every 6 hours", "invalid cron expression: @every takes one duration, as in \"@every 6h\": \"@every 6 hours\""},
           {"@every soon", "invalid cron expression: @every: invalid duration \"soon\""},
           {"@every -5m", "invalid cron expression: @every: the duration must be positive: \"-5m\""},
           {"@daily 3", "invalid cron expression: a descriptor stands alone: \"@daily 3\""},
       }) {
    auto st = Validate(b.expr);
    ASSERT_FALSE(st.has_value()) << b.expr;
    EXPECT_EQ(st.error().Message(), b.message);
    EXPECT_EQ(Parse(b.expr), nullptr) << b.expr;
  }
  EXPECT_EQ(Parse(""), nullptr);
  EXPECT_EQ(Parse(" \t"), nullptr);
}

TEST(CronNext, FieldsDescriptorsAndIntervals) {
  base::Zone utc = base::Zone::UTC();
  struct Case {
    const char* expr;
    const char* from;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"* * * * *", "2026-12-17T10:00:30Z", {"2026-12-17T10:01:00Z", "2026-12-17T10:02:00Z"}},
           // Strictly after: a fire time equal to the start is not repeated.
           {"@hourly", "2026-12-17T10:00:00Z", {"2026-12-17T11:00:00Z", "2026-12-17T12:00:00Z"}},
           {"@daily", "2026-12-17T10:00:00Z", {"2026-12-18T00:00:00Z", "2026-12-19T00:00:00Z"}},
           // 2026-12-20 is a Sunday.
           {"@weekly", "2026-12-17T10:00:00Z", {"2026-12-20T00:00:00Z", "2026-12-27T00:00:00Z"}},
           {"@monthly", "2026-12-17T10:00:00Z", {"2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"}},
           {"@yearly", "2026-12-17T10:00:00Z", {"2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z"}},
           {"*/20 9-10 * * 1-5", "2026-12-18T10:30:00Z",  // Friday
            {"2026-12-18T10:40:00Z", "2026-12-21T09:00:00Z", "2026-12-21T09:20:00Z"}},
           // Day of month and day of week both restricted: either matches (13th, or a Friday).
           {"0 0 13 * 5", "2027-01-01T12:00:00Z",
            {"2027-01-08T00:00:00Z", "2027-01-13T00:00:00Z", "2027-01-15T00:00:00Z"}},
           // One of them "*": both must match (Sundays only; 7 names Sunday too).
           {"0 3 * * 7", "2026-12-17T00:00:00Z", {"2026-12-20T03:00:00Z", "2026-12-27T03:00:00Z"}},
           {"0 12 29 feb *", "2026-12-17T00:00:00Z", {"2028-02-29T12:00:00Z", "2032-02-29T12:00:00Z"}},
           {"0 0 30 2 *", "2026-12-17T00:00:00Z", {}},
           // Intervals are counted in whole seconds from the start.
           {"@every 90m", "2026-12-17T10:00:00.500Z", {"2026-12-17T11:30:00Z", "2026-12-17T13:00:00Z"}},
       }) {
    auto got = Fmt(Next(c.expr, static_cast<int>(c.want.size()) + (c.want.empty() ? 1 : 0), utc, T(c.from)), utc);
    EXPECT_EQ(got, c.want) << c.expr << " from " << c.from;
  }
  EXPECT_TRUE(Next("61 * * * *", 3, utc, T("2026-12-17T00:00:00Z")).empty());
  EXPECT_TRUE(Next("  ", 3, utc, T("2026-12-17T00:00:00Z")).empty());
}

TEST(CronNext, FiveDaysAtThreeInTheGivenZone) {
  base::Zone tokyo = Z("Asia/Tokyo");
  auto got = Fmt(Next("0 3 * * *", 5, tokyo, T("2026-12-17T00:00:00Z")), tokyo);  // 09:00 in Tokyo
  EXPECT_EQ(got, (std::vector<std::string>{"2026-12-18T03:00:00+09:00", "2026-12-19T03:00:00+09:00",
                                           "2026-12-20T03:00:00+09:00", "2026-12-21T03:00:00+09:00",
                                           "2026-12-22T03:00:00+09:00"}));
  // Without a zone the host's local zone is used, counted from now.
  auto local = Next("0 3 * * *", 2);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(base::ToCivil(local[0], base::Zone::Local()).hour, 3);
}

// Berlin, 2026: clocks go forward on 29 March at 02:00 CET (to 03:00 CEST) and back on 25 October
// at 03:00 CEST (to 02:00 CET).
TEST(CronNext, ClockChangesFireEachWallClockTimeOnce) {
  base::Zone berlin = Z("Europe/Berlin");
  base::Zone utc = base::Zone::UTC();
  struct Case {
    const char* expr;
    const char* from;
    std::vector<std::string> want;  // in UTC
  };
  for (const Case& c : std::vector<Case>{
           // A daily time inside the skipped hour fires at the jump (03:00 CEST = 01:00 UTC).
           {"30 2 * * *", "2026-03-27T12:00:00Z",
            {"2026-03-28T01:30:00Z", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"}},
           // A daily time inside the repeated hour fires at its first occurrence only.
           {"30 2 * * *", "2026-10-23T12:00:00Z",
            {"2026-10-24T00:30:00Z", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
           // Every minute: the skipped hour collapses into one firing at the jump.
           {"* * * * *", "2026-03-29T00:58:00Z",
            {"2026-03-29T00:59:00Z", "2026-03-29T01:00:00Z", "2026-03-29T01:01:00Z"}},
           // Every minute: the repeated hour's second pass is silent (02:59 CEST, then 03:00 CET).
           {"* * * * *", "2026-10-25T00:58:00Z",
            {"2026-10-25T00:59:00Z", "2026-10-25T02:00:00Z", "2026-10-25T02:01:00Z"}},
           // Started inside the second pass of the repeated hour: those minutes have fired already.
           {"*/30 * * * *", "2026-10-25T01:10:00Z", {"2026-10-25T02:00:00Z", "2026-10-25T02:30:00Z"}},
           {"@hourly", "2026-10-24T23:30:00Z",
            {"2026-10-25T00:00:00Z", "2026-10-25T02:00:00Z", "2026-10-25T03:00:00Z"}},
       }) {
    EXPECT_EQ(Fmt(Next(c.expr, static_cast<int>(c.want.size()), berlin, T(c.from)), utc), c.want)
        << c.expr << " from " << c.from;
  }
  // Over both whole change days, every minute of the wall clock that exists fires exactly once.
  for (const char* day : {"2026-03-28T23:00:00Z", "2026-10-24T22:00:00Z"}) {
    auto times = Next("* * * * *", 25 * 60, berlin, T(day) - std::chrono::seconds(1));
    std::set<std::string> walls;
    for (auto t : times) {
      auto c = base::ToCivil(t, berlin);
      if (c.day != base::ToCivil(times.front(), berlin).day) break;
      EXPECT_TRUE(walls.insert(fmt::format("{:02}:{:02}", c.hour, c.minute)).second)
          << "fired twice at " << base::FormatRFC3339(t, berlin);
    }
    // 1440 minutes of the day, less the 60 skipped ones on the spring day.
    EXPECT_EQ(walls.size(), std::string(day).starts_with("2026-03") ? 1380u : 1440u) << day;
  }
}

}  // namespace
}  // namespace brevane::scheduler
