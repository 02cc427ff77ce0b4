/*
 * Turns a cron expression into a schedule and computes fire times from it. ParseCron splits the
 * text at white space, then either builds a fixed interval for "@every" or sends five fields,
 * typed or substituted for a descriptor, through ParseFields into bit sets. Next walks the zone's
 * wall clock to a minute whose bits match and converts it to an instant. Schedules keep no
 * progress: the caller passes in the last fire time to get the following one.
 */
#include "internal/scheduler/cron.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <string>

#include "internal/base/flags.h"
#include "internal/base/quote.h"

namespace brevane::scheduler {
namespace {

using base::ErrorKind;
using base::Result;

// Searching further than this for a matching minute means the expression never fires (such as
// "0 0 30 2 *").
constexpr int kSearchYears = 5;

// Bounds are inclusive, and min doubles as the offset from a name's index to its value: "mar" at
// index 2 of the months gives 1 + 2 = 3.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] is the value min + i, or null
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// The last five slots stay empty, because the array type is shared with the twelve months.
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Day of week accepts 7 as a second name for Sunday.
constexpr FieldSpec kFields[5] = {
    {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},
    {"month", 1, 12, &kMonthNames},
    {"day of week", 0, 7, &kDayNames},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Error FieldError(const FieldSpec& f, const std::string& what) {
  return base::Error(ErrorKind::kInvalid, std::string(f.name) + " field: " + what);
}

Result<int> ParseValue(const FieldSpec& f, std::string_view text) {
  if (f.names != nullptr) {
    std::string low = Lower(text);
    for (size_t i = 0; i < f.names->size(); ++i) {
      // Without the empty check, an empty text in the day of week field would match the blank slot
      // at index 7 and come back as Sunday.
      if (!(*f.names)[i].empty() && (*f.names)[i] == low) return f.min + static_cast<int>(i);
    }
  }
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing p with the end refuses trailing characters, as in "5x". A number too large for int
  // sets ec and is reported as invalid, not as out of range.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return base::Fail(FieldError(f, "invalid value " + base::Quote(text)));
  }
  if (v < f.min || v > f.max) {
    return base::Fail(FieldError(f, fmt::format("{} is out of range {}-{}", v, f.min, f.max)));
  }
  return v;
}

// Sets the bits of one field ("*", "5", "1-5", "*/15", "10/5", "1-30/2", lists of these).
Result<std::bitset<64>> ParseField(const FieldSpec& f, std::string_view text) {
  // Each list item adds its bits to the same set, so overlaps such as "1-5,3" change nothing.
  std::bitset<64> bits;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (part.empty()) return base::Fail(FieldError(f, "empty list item in " + base::Quote(text)));
    std::string_view range = part;
    int step = 1;
    bool has_step = false;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      std::string_view st = part.substr(slash + 1);
      auto [p, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
      if (st.empty() || ec != std::errc() || p != st.data() + st.size() || step <= 0) {
        return base::Fail(FieldError(f, "step must be a positive number in " + base::Quote(part)));
      }
      has_step = true;
    }
    int lo = f.min, hi = f.max;
    if (range != "*") {
      size_t dash = range.find('-');
      if (dash == std::string_view::npos) {
        lo = BRV_TRY(ParseValue(f, range));
        hi = has_step ? f.max : lo;  // "10/5" runs from 10 to the end
      } else {
        lo = BRV_TRY(ParseValue(f, range.substr(0, dash)));
        hi = BRV_TRY(ParseValue(f, range.substr(dash + 1)));
        if (lo > hi) {
          return base::Fail(FieldError(f, fmt::format("range start {} is beyond its end {}", lo, hi)));
        }
      }
    }
    // Steps count from lo and may stop short of hi: "1-30/7" sets 1, 8, 15, 22 and 29.
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return bits;
}

// Five cron fields.
class FieldSchedule final : public Schedule {
 public:
  std::bitset<64> minute, hour, dom, month, dow;
  bool dom_star = false, dow_star = false;

  TimePoint Next(TimePoint t, const base::Zone& zone) const override {
    const cctz::time_zone& tz = zone.tz();
    // Truncating to the minute and adding one gives the first wall-clock minute after t: 10:00:00
    // and 10:00:30 both start the search at 10:01.
    auto secs = std::chrono::time_point_cast<cctz::seconds>(std::chrono::floor<std::chrono::seconds>(t));
    cctz::civil_minute c = cctz::civil_minute(cctz::convert(secs, tz)) + 1;
    // Fixed once per call, so the retries below cannot push the limit along. The limit year itself
    // is still searched: from 2026, up to the end of 2031.
    const auto limit_year = c.year() + kSearchYears;
    while (true) {
      if (!FindMatch(c, limit_year)) return TimePoint{};
      // Resolve the wall-clock minute to an instant: the first occurrence of a repeated minute,
      // the moment of the jump for a skipped one.
      auto look = tz.lookup(cctz::civil_second(c));
      auto at = look.kind == cctz::time_zone::civil_lookup::SKIPPED ? look.trans : look.pre;
      TimePoint tp = std::chrono::time_point_cast<TimePoint::duration>(at);
      // In the second pass of a repeated hour, look.pre points back to the first pass. With t at
      // 02:10 in the second pass, 02:30 resolves to an instant before t, so the search resumes at
      // 02:31.
      if (tp > t) return tp;
      c += 1;  // a minute already passed (its first occurrence lies before t)
    }
  }

 private:
  bool DayMatches(const cctz::civil_day& d) const {
    bool dm = dom.test(static_cast<size_t>(d.day()));
    int wd = 0;
    // cctz numbers its weekdays from Monday, hence the explicit mapping to cron's Sunday as 0.
    switch (cctz::get_weekday(d)) {
      case cctz::weekday::sunday: wd = 0; break;
      case cctz::weekday::monday: wd = 1; break;
      case cctz::weekday::tuesday: wd = 2; break;
      case cctz::weekday::wednesday: wd = 3; break;
      case cctz::weekday::thursday: wd = 4; break;
      case cctz::weekday::friday: wd = 5; break;
      case cctz::weekday::saturday: wd = 6; break;
    }
    bool wm = dow.test(static_cast<size_t>(wd));
    // Both fields restricted: either may match (the classic cron rule); otherwise both must.
    if (!dom_star && !dow_star) return dm || wm;
    // A "*" field has its whole range set, so its half is true and the other field decides.
    return dm && wm;
  }

  // Moves c forward to the first matching minute at or after it; false past the limit.
  bool FindMatch(cctz::civil_minute& c, cctz::year_t limit_year) const {
    // Checks run from month down to minute, and a miss jumps to the start of the next such unit,
    // skipping everything between. Each jump goes back to the month check, because it can cross
    // into a new day, month or year.
    while (c.year() <= limit_year) {
      if (!month.test(static_cast<size_t>(c.month()))) {
        c = cctz::civil_minute(cctz::civil_month(c) + 1);
        continue;
      }
      if (!DayMatches(cctz::civil_day(c))) {
        c = cctz::civil_minute(cctz::civil_day(c) + 1);
        continue;
      }
      if (!hour.test(static_cast<size_t>(c.hour()))) {
        c = cctz::civil_minute(cctz::civil_hour(c) + 1);
        continue;
      }
      if (!minute.test(static_cast<size_t>(c.minute()))) {
        c += 1;
        continue;
      }
      return true;
    }
    return false;
  }
};

// "@every <duration>": a fixed interval in absolute time.
class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds d) : every_(d) {}
  // Flooring first keeps fire times on whole seconds. As ParseCron makes every_ at least one
  // second, the result still lies after t.
  TimePoint Next(TimePoint t, const base::Zone&) const override {
    return std::chrono::floor<std::chrono::seconds>(t) + every_;
  }

 private:
  std::chrono::seconds every_;
};

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing white space leaves j equal to i at the end; without this test it would add an empty
    // field.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<std::shared_ptr<const Schedule>> ParseFields(const std::vector<std::string_view>& fields,
                                                    std::string_view expression) {
  if (fields.size() != 5) {
    return base::Fail(ErrorKind::kInvalid, "expected exactly 5 fields, found {}: {}", fields.size(),
                      base::Quote(expression));
  }
  auto s = std::make_shared<FieldSchedule>();
  s->minute = BRV_TRY(ParseField(kFields[0], fields[0]));
  s->hour = BRV_TRY(ParseField(kFields[1], fields[1]));
  s->dom = BRV_TRY(ParseField(kFields[2], fields[2]));
  s->month = BRV_TRY(ParseField(kFields[3], fields[3]));
  s->dow = BRV_TRY(ParseField(kFields[4], fields[4]));
  // Folding 7 into 0 after parsing spares ranges a special case: "5-7" sets 5, 6 and 7, then 0
  // here.
  if (s->dow.test(7)) s->dow.set(0);
  // Judged by the text, since "1-31" sets the same bits as "*" yet counts as a restriction in
  // DayMatches.
  s->dom_star = fields[2] == "*";
  s->dow_star = fields[4] == "*";
  return std::shared_ptr<const Schedule>(std::move(s));
}

}  // namespace

bool IsBlank(std::string_view expression) { return Fields(expression).empty(); }

Result<std::shared_ptr<const Schedule>> ParseCron(std::string_view expression) {
  auto fields = Fields(expression);
  if (fields.empty()) return base::Fail(ErrorKind::kInvalid, "empty expression");
  if (fields[0].starts_with('@')) {
    std::string desc = Lower(fields[0]);
    if (desc == "@every") {
      if (fields.size() != 2) {
        return base::Fail(ErrorKind::kInvalid, "@every takes one duration, as in \"@every 6h\": {}",
                          base::Quote(expression));
      }
      auto d = base::ParseDuration(fields[1]);
      if (!d) {
        return base::Fail(ErrorKind::kInvalid, "@every: invalid duration {}", base::Quote(fields[1]));
      }
      // This test must precede the rounding: raised to at least one second, a zero or negative
      // duration would otherwise pass as a valid interval.
      if (*d <= std::chrono::nanoseconds::zero()) {
        return base::Fail(ErrorKind::kInvalid, "@every: the duration must be positive: {}",
                          base::Quote(fields[1]));
      }
      // Intervals are whole seconds, at least one.
      auto secs = std::max(std::chrono::seconds(1), std::chrono::floor<std::chrono::seconds>(*d));
      return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(secs));
    }
    if (fields.size() != 1) {
      return base::Fail(ErrorKind::kInvalid, "a descriptor stands alone: {}", base::Quote(expression));
    }
    std::string_view five;
    if (desc == "@yearly" || desc == "@annually") {
      five = "0 0 1 1 *";
    } else if (desc == "@monthly") {
      five = "0 0 1 * *";
    } else if (desc == "@weekly") {
      five = "0 0 * * 0";
    } else if (desc == "@daily" || desc == "@midnight") {
      five = "0 0 * * *";
    } else if (desc == "@hourly") {
      five = "0 * * * *";
    } else {
      return base::Fail(ErrorKind::kInvalid, "unknown descriptor {}", base::Quote(fields[0]));
    }
    // Descriptors take the same path as typed fields and so follow the same zone and clock-change
    // rules. The views stay valid because five refers to a string literal.
    return ParseFields(Fields(five), five);
  }
  return ParseFields(fields, expression);
}

base::Status Validate(std::string_view expression) {
  if (IsBlank(expression)) return base::Ok();
  auto s = ParseCron(expression);
  if (!s) return base::Fail(base::Error::WithText(s.error(), "invalid cron expression: " + s.error().Message()));
  return base::Ok();
}

std::shared_ptr<const Schedule> Parse(std::string_view expression) {
  if (IsBlank(expression)) return nullptr;
  auto s = ParseCron(expression);
  return s ? *s : nullptr;
}

std::vector<TimePoint> Next(std::string_view expression, int n, const base::Zone& zone, TimePoint now) {
  std::vector<TimePoint> out;
  auto s = Parse(expression);
  if (!s) return out;
  TimePoint t = now;
  for (int i = 0; i < n; ++i) {
    t = s->Next(t, zone);
    // The zero time means no further match. Passing it on as t would restart the search from the
    // clock's epoch.
    if (t == TimePoint{}) break;
    out.push_back(t);
  }
  return out;
}

std::vector<TimePoint> Next(std::string_view expression, int n, const base::Zone* zone) {
  base::Zone z = zone != nullptr ? *zone : base::Zone::Local();
  return Next(expression, n, z, std::chrono::system_clock::now());
}

}  // namespace brevane::scheduler
