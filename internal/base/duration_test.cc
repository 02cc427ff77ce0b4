/*
 * Checks duration formatting and parsing against tables of texts and values, then feeds formatted
 * text back to the parser. The tables lean on the edges: both ends of the int64 range, fractions
 * with more digits than 64 bits hold, and bytes outside ASCII.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "internal/base/flags.h"

namespace brevane::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The range is lopsided: kMin's magnitude is 2^63, one more than kMax, so the two end in 808 and
// 807 nanoseconds.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The texts are Go's time.Duration String() for the same values.
TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    std::string want;
    nanoseconds d;
  };
  // Zero lower units stay once a larger one is shown ("1h0m0s"), while trailing zeros of a
  // fraction go (2200us gives "2.2ms").
  const Case cases[] = {
      {"0s", 0ns},
      {"1ns", 1ns},
      {"999ns", 999ns},
      {"1.1\xC2\xB5s", 1100ns},
      {"2.2ms", 2200us},
      {"250ms", 250ms},
      {"1s", 1s},
      {"1.5s", 1500ms},
      {"3.3s", 3300ms},
      {"59s", 59s},
      {"1m0s", 60s},
      {"4m5s", 4min + 5s},
      {"4m5.001s", 4min + 5001ms},
      {"1h0m0s", 1h},
      {"1h2m3s", 1h + 2min + 3s},
      {"5h6m7.001s", 5h + 6min + 7001ms},
      {"8m0.000000001s", 8min + 1ns},
      {"48h0m0s", 48h},
      {"-1.5s", -1500ms},
      {"-1ns", -1ns},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParsesLikeGo) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so it shows that whole numbers aren't
  // routed through floating point. In "0.830103483285477580700h" the first 19 digits fill the
  // fraction and the last two are dropped. "-9223372036854775.808us" reaches 2^63 only once its
  // fraction is added.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},
      {"12\xCE\xBCs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797us},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Stops here on a refusal, since r then has no value to compare.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, RejectsLikeGo) {
  struct Case {
    std::string in;
    std::string error;
  };
  // A hex escape in a literal takes every hex digit after it, so "\xff" "ff" is split to give one
  // byte 0xff and two letters. "9223372036854775808ns" passes the digit loop and fails only at the
  // last check, because without a minus 2^63 is too large.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // 86400000000123 becomes "24h0m0.000000123s", a fraction after two zero units. The round trip is
  // exact because a formatted fraction has no more digits than its unit has decimal places, so the
  // parser multiplies it by a whole power of ten.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789}, int64_t{86400000000123},
                    -int64_t{7200000000000}, kMax, kMin}) {
    auto text = FormatDuration(nanoseconds(n));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
}  // namespace brevane::base
