/*
 * A table of paths and their cleaned forms, covering empty input, the root, climbing above a
 * relative start, and parts that cancel out to ".".
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace brevane::base {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"a/b/", "a/b"},      {"/a//b/../c/", "/a/c"},
      {"/../x", "/x"},   {"../../x", "../../x"}, {"a/../..", ".."},  {"./a/./b", "a/b"},
      {"a/..", "."},     {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brevane::base
