// Path rules and the small text helpers shared by both backends.

#include <gtest/gtest.h>

#include "internal/storage/internal.h"

namespace brevane::storage {
namespace {

// Backslashes turn into slashes before cleaning, so "..\\..\\etc" loses its climbs and gives
// "etc". Percent escapes are not decoded, and "..." is an ordinary name.
TEST(CleanRelTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\\b", "a/b"},
      {"/a//b/", "a/b"},
      {"../x", "x"},
      {"a/../../b", "b"},
      {"", ""},
      {"/", ""},
      {".", ""},
      {"..\\..\\etc", "etc"},
      {"a/./b/../c", "a/c"},
      {"\\", ""},
      {"a/..", ""},
      {"./././", ""},
      {"%2e%2e/x", "%2e%2e/x"},
      {"...", "..."},
      {"a/b/c/../../..", ""},
      {"//server/share", "server/share"},
      {"a b/c d", "a b/c d"},
  };
  for (const auto& c : cases) {
    auto got = CleanRel(c.in);
    // Stops here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << "CleanRel(" << c.in << ")";
  }
}

TEST(CleanRelTest, NulByteIsRefused) {
  // The explicit lengths keep the NUL bytes: built from the bare literal, "a\0/b" would end at
  // "a", which CleanRel accepts.
  for (std::string in : {std::string("\0", 1), std::string("a\0/b", 4), std::string("../\0", 4)}) {
    auto got = CleanRel(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "invalid path");
  }
}

// Only outer slashes are stripped; inner ".." parts stay, as joinRel does not clean.
TEST(JoinRelTest, Cases) {
  struct Case {
    std::string a, b, out;
  } cases[] = {
      {"", "", ""},
      {"/a/", "", "a"},
      {"a", "/b/c/", "a/b/c"},
      {"", "x/y", "x/y"},
      {"bucket/backups", "job-3/run", "bucket/backups/job-3/run"},
      {"//a//", "//b", "a/b"},
      {"a/../b", "c", "a/../b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinRel(c.a, c.b), c.out) << c.a << " + " << c.b;
}

// The unit is chosen by integer division before rounding: 1048575 / 1024 leaves 1023, so it stays
// in KiB although 1023.999 prints as 1024.0. Negative counts take the plain-bytes branch.
TEST(HumanBytesTest, Cases) {
  struct Case {
    int64_t n;
    std::string out;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {-1, "-1 B"},
      {5LL << 40, "5.0 TiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.out) << c.n;
}

// The whole trimmed, lowercased word must match, so "y" and "t" count as off.
TEST(OnTest, Cases) {
  for (const char* yes : {"1", "on", "yes", "true", " TRUE ", "Yes\n", "On"}) {
    EXPECT_TRUE(on(yes)) << yes;
    EXPECT_TRUE(isTrue(yes)) << yes;
  }
  for (const char* no : {"", "0", "off", "no", "false", "y", "enabled", "t"}) {
    EXPECT_FALSE(on(no)) << no;
    EXPECT_FALSE(isTrue(no)) << no;
  }
}

}  // namespace
}  // namespace brevane::storage
