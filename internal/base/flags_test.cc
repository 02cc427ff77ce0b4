/*
 * Checks flag parsing, error texts, the usage listing and the exit statuses of ParseOrExit, plus
 * the integer and boolean parsers alone. The parsing tests bind a Vars to a FlagSet through Bind,
 * parse a list of arguments and compare the bound variables, Args() or the error. Tables carry the
 * many syntax forms, with the arguments traced on failure. The exit paths run as death tests,
 * because ParseOrExit ends its process.
 */
#include "internal/base/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/base/log.h"

// The case tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace brevane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// The flags every parse case starts from.
struct Vars {
  std::string listen = ":6369";
  std::string name;
  bool verbose = false;
  // Starts true so that "-yes=false" has a visible effect and the usage shows a default for a
  // switch.
  bool yes = true;
  int64_t count = 3;
  std::chrono::nanoseconds every = 1min;
};

// The set keeps pointers into v, so v has to outlive the parsing; the callers declare it before
// the set.
void Bind(FlagSet& fs, Vars& v) {
  fs.String("listen", &v.listen, "listen address");
  fs.String("n", &v.name, "name");
  fs.Bool("v", &v.verbose, "verbose");
  fs.Bool("yes", &v.yes, "do not ask");
  fs.Int("count", &v.count, "how many");
  fs.Duration("every", &v.every, "interval");
}

TEST(FlagsTest, ParsesEverySyntaxForm) {
  // The defaults repeat those of Vars, so a row states just what its arguments change. A new
  // default there has to be copied here, or rows that leave the field out fail.
  struct Case {
    std::vector<std::string> args;
    std::string listen = ":6369";
    bool verbose = false;
    bool yes = true;
    int64_t count = 3;
    std::chrono::nanoseconds every = 1min;
    std::vector<std::string> rest;
  };
  // 0x1F is 16 + 15 = 31 and 010 is octal 8. In the row with two "--", the first is consumed and
  // the second stays in the rest.
  const Case cases[] = {
      {.args = {}},
      {.args = {"-listen", ":8080"}, .listen = ":8080"},
      {.args = {"-listen=:8080"}, .listen = ":8080"},
      {.args = {"--listen", ":8080"}, .listen = ":8080"},
      {.args = {"--listen=:8080"}, .listen = ":8080"},
      {.args = {"-listen="}, .listen = ""},
      {.args = {"-listen", "-v"}, .listen = "-v"},  // a value may look like a flag
      {.args = {"-listen=a=b"}, .listen = "a=b"},
      {.args = {"-v"}, .verbose = true},
      {.args = {"--v"}, .verbose = true},
      {.args = {"-v=true"}, .verbose = true},
      {.args = {"-yes=false"}, .yes = false},
      {.args = {"-yes=0"}, .yes = false},
      {.args = {"-v=T", "-yes=F"}, .verbose = true, .yes = false},
      // A switch never takes the next argument: "false" is the first positional one.
      {.args = {"-yes", "false"}, .yes = true, .rest = {"false"}},
      {.args = {"-count", "42"}, .count = 42},
      {.args = {"-count=-7"}, .count = -7},
      {.args = {"-count=0x1F"}, .count = 31},
      {.args = {"-count=010"}, .count = 8},
      {.args = {"-count=1_000"}, .count = 1000},
      {.args = {"-every", "1h30m"}, .every = 90min},
      {.args = {"--every=250ms"}, .every = 250ms},
      // The last occurrence wins.
      {.args = {"-count=1", "-count=2"}, .count = 2},
      // Parsing stops at the first positional argument, or after "--".
      {.args = {"-v", "install", "-count=9"}, .verbose = true, .rest = {"install", "-count=9"}},
      {.args = {"--", "-v"}, .rest = {"-v"}},
      {.args = {"-v", "--", "--", "x"}, .verbose = true, .rest = {"--", "x"}},
      {.args = {"-", "-v"}, .rest = {"-", "-v"}},  // a lone dash is positional
      {.args = {"", "-v"}, .rest = {"", "-v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Vars v;
    FlagSet fs("serve");
    Bind(fs, v);
    // The streamed message is evaluated only when the assertion fails, so the second Parse does
    // not run for a passing row.
    ASSERT_TRUE(fs.Parse(c.args)) << fs.Parse(c.args).error().Message();
    EXPECT_EQ(v.listen, c.listen);
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(v.yes, c.yes);
    EXPECT_EQ(v.count, c.count);
    EXPECT_EQ(v.every, c.every);
    EXPECT_THAT(fs.Args(), ElementsAreArray(c.rest));
  }
}

TEST(FlagsTest, ReportsErrorsAsGoDoes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The messages name a flag with one dash even when two were typed, while the syntax error
  // repeats the argument as typed. Twenty nines exceed 64 bits and give the range error; 08 fails
  // because 8 is no octal digit.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-v", "--count"}, "flag needs an argument: -count"},
      {{"-count", "abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-count=1__0"}, "invalid value \"1__0\" for flag -count: parse error"},
      {{"-count=08"}, "invalid value \"08\" for flag -count: parse error"},
      {{"-count="}, "invalid value \"\" for flag -count: parse error"},
      {{"-every=5"}, "invalid value \"5\" for flag -every: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Vars v;
    FlagSet fs("serve");
    Bind(fs, v);
    auto st = fs.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(Is(st.error(), ErrorKind::kInvalid));
    // The help sentinel is of kind kInvalid as well, so the line above cannot tell the two apart;
    // on a mix-up ParseOrExit would exit with 0.
    EXPECT_FALSE(Is(st.error(), ErrHelp()));
  }
}

TEST(FlagsTest, HelpFlagsAskForHelpUnlessDefined) {
  for (std::string arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Vars v;
    FlagSet fs("serve");
    Bind(fs, v);
    // A valid flag on each side shows where parsing ends: -count=5 comes after the help flag and
    // must not reach count.
    auto st = fs.Parse({"-v", arg, "-count=5"});
    ASSERT_FALSE(st) << arg;
    EXPECT_TRUE(Is(st.error(), ErrHelp())) << arg;
    EXPECT_EQ(v.count, 3) << "parsing stops at " << arg;
  }
  // A command that defines -h itself gets its value.
  FlagSet fs("user add");
  std::string host;
  // Parse looks a name up among the definitions before it considers help, so this h takes "db1" as
  // its value.
  fs.String("h", &host, "host");
  ASSERT_TRUE(fs.Parse({"-h", "db1"}));
  EXPECT_EQ(host, "db1");
}

TEST(FlagsTest, IsSetAndResumedParsing) {
  Vars v;
  FlagSet fs("tools install");
  Bind(fs, v);
  // Flags and positional arguments mixed: the caller resumes after each positional one.
  ASSERT_TRUE(fs.Parse({"-v", "mysql", "--count=2", "rclone"}));
  EXPECT_THAT(fs.Args(), ElementsAreArray({"mysql", "--count=2", "rclone"}));
  // Skips "mysql"; with it in front, the second Parse would stop at once and consume nothing.
  std::vector<std::string> rest(fs.Args().begin() + 1, fs.Args().end());
  ASSERT_TRUE(fs.Parse(rest));
  EXPECT_THAT(fs.Args(), ElementsAreArray({"rclone"}));
  EXPECT_EQ(v.count, 2);
  // Given in the first call only, so this shows that the record survives the second.
  EXPECT_TRUE(fs.IsSet("v"));
  EXPECT_TRUE(fs.IsSet("count"));
  EXPECT_FALSE(fs.IsSet("listen"));
  EXPECT_FALSE(fs.IsSet("nonexistent"));
  // A flag given with its default value still counts as given.
  Vars w;
  FlagSet fs2("x");
  Bind(fs2, w);
  ASSERT_TRUE(fs2.Parse({"-listen=:6369"}));
  EXPECT_TRUE(fs2.IsSet("listen"));
}

TEST(FlagsTest, UsageListsFlagsLikePrintDefaults) {
  Vars v;
  v.name = "say \"hi\"";
  FlagSet fs("serve");
  Bind(fs, v);
  bool tls = false;
  fs.Bool("tls-auto", &tls, "serve HTTPS with an auto-generated certificate");
  std::string dir;
  // The back-quoted word replaces "string" as the value name, and the line break must come out
  // indented like the first line.
  fs.String("data-dir", &dir, "data `folder` of the server\nsecond line");
  std::chrono::nanoseconds zero{0};
  fs.Duration("wait", &zero, "how long");
  // Names come out in map order, not in the order of definition. Just -v keeps its usage on the
  // same line; -n is as short, but its value name pushes it over four characters.
  EXPECT_EQ(fs.Usage(),
            "  -count int\n"
            "    \thow many (default 3)\n"
            "  -data-dir folder\n"
            "    \tdata folder of the server\n"
            "    \tsecond line\n"
            "  -every duration\n"
            "    \tinterval (default 1m0s)\n"
            "  -listen string\n"
            "    \tlisten address (default \":6369\")\n"
            "  -n string\n"
            "    \tname (default \"say \\\"hi\\\"\")\n"
            "  -tls-auto\n"
            "    \tserve HTTPS with an auto-generated certificate\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \thow long\n"
            "  -yes\n"
            "    \tdo not ask (default true)\n");
}

TEST(FlagsDeathTest, ParseOrExitEndsWithGoStatuses) {
  // The threadsafe style runs each death test in a freshly started copy of the test program
  // instead of continuing a forked one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    Vars v;
    FlagSet fs("serve");
    Bind(fs, v);
    ParseOrExit(fs, args);
    // A status that ParseOrExit does not use itself, so 7 proves it returned.
    ExitProcess(7);  // parsing went through
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of serve:\n  -count int\n");
  EXPECT_EXIT(run({"-bogus"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of serve:\n  -count int\n");
  EXPECT_EXIT(run({"-count", "x"}), testing::ExitedWithCode(2), "^invalid value \"x\" for flag -count: parse error\n");
  EXPECT_EXIT(run({"-v"}), testing::ExitedWithCode(7), "");
  // A command's own usage printer replaces the default one.
  auto custom = [] {
    FlagSet fs("agent");
    fs.SetUsage([] { std::fputs("Usage: brevane agent [flags]\n", stderr); });
    ParseOrExit(fs, {"--help"});
  };
  // Both anchors pin the whole output, so a default listing printed in addition would fail the
  // match.
  EXPECT_EXIT(custom(), testing::ExitedWithCode(0), "^Usage: brevane agent \\[flags\\]\n$");
}

TEST(StrconvTest, ParseIntAndBoolFollowGo) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // 2^63 is accepted only with a minus sign, where it is INT64_MIN. -0x_1f is -(16 + 15) = -31,
  // with the underscore allowed right after the prefix; 0x with no digits fails.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"0b101", 5},
      {"0o17", 15},
      {"0XfF", 255},
      {"-0x_1f", -31},
      {"0x", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(), "value out of range");
  EXPECT_EQ(ParseInt("12a").error().Message(), "parse error");
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value()) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f).value()) << f;
  for (std::string bad : {"yes", "tRUE", "", "2"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

}  // namespace
}  // namespace brevane::base
