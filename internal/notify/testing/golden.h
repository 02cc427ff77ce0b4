#pragma once
// Golden files under internal/notify/testdata/. With BRV_UPDATE_GOLDEN=1 in the environment the
// test writes what it got instead of comparing (then read the diff before committing it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/testutil.h"

namespace brevane::notify::testing {

inline void ExpectGolden(const std::string& name, const std::string& got) {
  auto path = std::filesystem::path(testutil::SourceDir()) / "internal/notify/testdata" / name;
  if (const char* u = std::getenv("BRV_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "differs from " << path;
}

}  // namespace brevane::notify::testing
