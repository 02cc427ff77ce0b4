#include "internal/store/json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/store/record_helpers.h"
#include "internal/store/values_fixture_test.h"

namespace brevane::store {
namespace {

// Sets TZ for the life of the object (each test runs in a process of its own under ctest).
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

using testvals::At;

TEST(JsonTimeTest, FormatUsesTheLocalOffsetAndWholeSeconds) {
  // 2024-05-01T06:00:00Z and 2024-01-15T12:34:56Z.
  const int64_t may = 1714543200, jan = 1705322096;
  struct Case {
    const char* tz;
    TimePoint t;
    std::string want;
  };
  std::vector<Case> cases = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(may), "2024-05-01T08:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(jan), "2024-01-15T13:34:56+01:00"},
      {"UTC0", At(jan), "2024-01-15T12:34:56Z"},
      {"<-0330>3:30", At(jan), "2024-01-15T09:04:56-03:30"},
      // A fraction of a second is dropped, not rounded.
      {"UTC0", At(jan) + std::chrono::milliseconds(999), "2024-01-15T12:34:56Z"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, std::chrono::floor<std::chrono::seconds>(c.t)) << c.want;
  }
}

TEST(JsonTimeTest, Parse) {
  const int64_t jan = 1705322096;  // 2024-01-15T12:34:56Z
  struct Case {
    std::string text;
    std::optional<TimePoint> want;
  };
  std::vector<Case> cases = {
      {"2024-01-15T12:34:56Z", At(jan)},
      {"2024-01-15t12:34:56z", At(jan)},
      {"2024-01-15T14:34:56+02:00", At(jan)},
      {"2024-01-15T09:04:56-03:30", At(jan)},
      {"2024-01-15T12:34:56.250Z", At(jan) + std::chrono::milliseconds(250)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
      {"1970-01-01T00:00:00Z", At(0)},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-15T24:00:00Z", std::nullopt},
      {"2024-01-15T12:34:60Z", std::nullopt},
      {"2024-01-15T12:34:56", std::nullopt},  // no offset
      {"2024-01-15 12:34:56Z", std::nullopt},
      {"2024-01-15T12:34:56.Z", std::nullopt},
      {"2024-01-15T12:34:56+0200", std::nullopt},
      {"2024-01-15T12:34:56Zjunk", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      // The clock's range ends at both sides within a nanosecond; beyond it is no time.
      {"2262-04-11T23:47:16.854775807Z", TimePoint::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T01:47:16+02:00", At(9223372036)},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", TimePoint::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:42Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00+23:59", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

struct Rec {
  int n = 5;
  std::string s = "keep";
  std::optional<TimePoint> at;
  TimePoint since;
  std::vector<std::string> list;
};
void to_json(Json& j, const Rec& r) {
  j = Json{{"n", r.n}, {"s", r.s}, {"at", TimeJson(r.at)}, {"since", TimeJson(r.since)}, {"list", r.list}};
}
void from_json(const Json& j, Rec& r) {
  ReadKey(j, "n", r.n);
  ReadKey(j, "s", r.s);
  ReadKey(j, "at", r.at);
  ReadKey(j, "since", r.since);
  ReadKey(j, "list", r.list);
}

TEST(JsonCodecTest, FromJSONKeepsWhatTheTextDoesNotSay) {
  ZoneGuard zone("UTC0");
  Rec r;
  FromJSON("", r);
  EXPECT_EQ(r.n, 5);
  FromJSON("{not json", r);
  EXPECT_EQ(r.s, "keep");
  FromJSON("{\"n\":7,\"unknown\":true}", r);
  EXPECT_EQ(r.n, 7);
  EXPECT_EQ(r.s, "keep");
  // A value of the wrong type leaves that field alone and the others still read.
  FromJSON("{\"n\":\"eight\",\"s\":\"new\",\"at\":\"2024-01-15T12:34:56Z\",\"list\":[\"a\",\"b\"]}", r);
  EXPECT_EQ(r.n, 7);
  EXPECT_EQ(r.s, "new");
  EXPECT_EQ(r.at, std::optional<TimePoint>(At(1705322096)));
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));
  // null clears an optional time; a malformed time leaves it.
  FromJSON("{\"at\":\"garbage\"}", r);
  EXPECT_TRUE(r.at.has_value());
  FromJSON("{\"at\":null,\"since\":\"2024-01-15T12:34:56Z\"}", r);
  EXPECT_FALSE(r.at.has_value());
  EXPECT_EQ(r.since, At(1705322096));

  // Containers of records and of plain values decode too.
  std::vector<Rec> recs;
  FromJSON("[{\"n\":1},{\"s\":\"x\"}]", recs);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].n, 1);
  EXPECT_EQ(recs[1].s, "x");
  EXPECT_EQ(recs[1].n, 5);
  StringMap m;
  FromJSON("{\"a\":\"1\"}", m);
  EXPECT_EQ(m, (StringMap{{"a", "1"}}));
}

// Numbers that do not fit the field are not usable: the library's own cast of them is undefined
// for floats (1e300 into an int) and wraps for integers, and either would store a wrong value.
TEST(JsonCodecTest, AnIntegerFieldTakesOnlyNumbersItHolds) {
  struct Case {
    const char* text;
    int want;  // what n holds afterwards; 5 is the value it had
  } cases[] = {
      {"7", 7},
      {"-2147483648", -2147483648},
      {"2147483647", 2147483647},
      {"2147483648", 5},
      {"-2147483649", 5},
      {"18446744073709551615", 5},
      {"9223372036854775807", 5},
      {"1e300", 5},
      {"-1e300", 5},
      {"2147483648.0", 5},
      {"12.0", 12},
      {"12.5", 5},
      {"true", 5},
      {"\"12\"", 5},
  };
  for (const Case& c : cases) {
    Rec r;
    FromJSON(std::string("{\"n\":") + c.text + ",\"s\":\"read\"}", r);
    EXPECT_EQ(r.n, c.want) << c.text;
    EXPECT_EQ(r.s, "read") << c.text << ": the other fields still read";
  }

  // The same holds inside lists and maps, where one bad number leaves the whole value as it was.
  std::map<std::string, std::map<std::string, int64_t>> stats{{"db", {{"t", 1}}}};
  FromJSON(R"({"db":{"t":2,"u":1e300}})", stats);
  EXPECT_EQ(stats.at("db").at("t"), 1);
  FromJSON(R"({"db":{"t":2,"u":9223372036854775807}})", stats);
  EXPECT_EQ(stats.at("db").at("u"), INT64_MAX);
  std::vector<uint16_t> ports{1};
  FromJSON("[80, -1]", ports);
  EXPECT_EQ(ports, std::vector<uint16_t>{1});
  FromJSON("[80, 65535]", ports);
  EXPECT_EQ(ports, (std::vector<uint16_t>{80, 65535}));
  std::optional<int64_t> id = 3;
  recs::ReadOptInt(Json::parse(R"({"id":9.3e18})"), "id", id);
  EXPECT_EQ(id, 3);
  recs::ReadOptInt(Json::parse(R"({"id":-9.223372036854775808e18})"), "id", id);
  EXPECT_EQ(id, INT64_MIN);
}

TEST(JsonCodecTest, ToJSON) {
  ZoneGuard zone("UTC0");
  Rec r;
  r.since = At(1705322096);
  EXPECT_EQ(ToJSON(r), "{\"n\":5,\"s\":\"keep\",\"at\":null,\"since\":\"2024-01-15T12:34:56Z\",\"list\":[]}");
  r.at = TimePoint{};  // a zero time shows as absent, as it is stored
  EXPECT_EQ(Json::parse(ToJSON(r))["at"], nullptr);
  EXPECT_EQ(ToJSON(StringMap{{"b", "2"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"2\"}");
  EXPECT_EQ(ToJSON(std::vector<std::string>{}), "[]");
  // Invalid UTF-8 does not lose the whole value.
  EXPECT_EQ(ToJSON(std::string("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace brevane::store
