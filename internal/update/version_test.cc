/*
 * Checks how version texts are cleaned, parsed, ordered and tested for equality. The parsing and
 * ordering tests run tables of cases, and SCOPED_TRACE names the failing row. The other two call
 * the functions directly on a few texts. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "internal/update/update.h"

namespace brevane::update {
namespace {

TEST(UpdateVersion, ParsesTheWrittenForms) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t major, minor, patch;
    const char* pre;
  };
  // The failing rows cover a fourth part, an empty part, empty text, a letter and a sign inside a
  // part.
  const Case cases[] = {
      {"v1.11", true, 1, 11, 0, ""},   {" 1.11.1-rc.2+abc ", true, 1, 11, 1, "rc.2"},
      {"2", true, 2, 0, 0, ""},        {"1.2.3-a-b", true, 1, 2, 3, "a-b"},
      {"1.2.3.4", false, 0, 0, 0, ""}, {"1..2", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},        {"x", false, 0, 0, 0, ""},
      {"1.-2", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Version v = ParseVersion(c.text);
    EXPECT_EQ(v.ok, c.ok);
    // The numbers of a refused text are not compared; only ok matters there.
    if (!c.ok) continue;
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.pre, c.pre);
  }
}

TEST(UpdateVersion, ComparesInSemanticVersioningOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Most unequal pairs are also listed the other way round, so that a comparison which ignores one
  // side's order shows up.
  const Case cases[] = {
      {"1.10", "1.10.0", 0},
      {"1.10", "v1.10.0+build7", 0},
      {"1.10.0-rc.1", "1.10.0", -1},
      {"1.10.0", "1.10.0-rc.1", 1},
      // Numeric identifiers compare as numbers: rc.10 comes after rc.9.
      {"1.10.0-rc.10", "1.10.0-rc.9", 1},
      {"1.10.0-rc.9", "1.10.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.12.10", "1.12.1", 1},
      {"1.12.1", "1.12.10", -1},
      {"2.0.0", "1.99.99", 1},
      {"garbage", "0.0.1", -1},
      {"0.0.1", "garbage", 1},
      {"garbage", "other", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
  }
}

TEST(UpdateVersion, SameVersionIsExactNotASubstring) {
  EXPECT_TRUE(SameVersion("1.12.1", "v1.12.1"));
  EXPECT_TRUE(SameVersion("1.12.1+build", "1.12.1"));
  EXPECT_FALSE(SameVersion("1.12.10", "1.12.1"));
  EXPECT_FALSE(SameVersion("1.12.1-rc.1", "1.12.1"));
  // Even identical texts are not the same version when they do not parse.
  EXPECT_FALSE(SameVersion("x", "x"));
}

TEST(UpdateVersion, NormalizeDropsBlanksAndOneLeadingV) {
  EXPECT_EQ(NormalizeVersion("  v1.12.0 \n"), "1.12.0");
  // The second v stays, and ParseVersion would then refuse the text.
  EXPECT_EQ(NormalizeVersion("vv1"), "v1");
}

}  // namespace
}  // namespace brevane::update
