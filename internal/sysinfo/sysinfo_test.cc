/*
 * Checks the container marker, its labels and the volume figures against the real environment and
 * file system. The marker cases change a process-wide variable and rely on Container reading it
 * anew on each call. The disk cases compare DiskUsage with the df program and pin the error for a
 * missing path.
 */
#include "internal/sysinfo/sysinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "tests/testutil.h"

namespace brevane::sysinfo {
namespace {

TEST(ContainerTest, ReadsTheMarkerVariable) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"off", ""},
      {"0", ""},
      {"No", ""},
      {" FALSE ", ""},
      {"  YES \t", "container"},
      {"1", "container"},
      {"on", "container"},
      {"True", "container"},
      {" Docker ", "docker"},
      {"PodMan", "podman"},
  };
  for (const Case& c : cases) {
    // An unset variable is a case of its own, because getenv then returns null and not an empty
    // string.
    if (c.value) {
      ASSERT_EQ(::setenv("BREVANE_CONTAINER", c.value->c_str(), 1), 0);
    } else {
      ::unsetenv("BREVANE_CONTAINER");
    }
    EXPECT_EQ(Container(), c.want) << (c.value ? *c.value : "(unset)");
  }
  ::unsetenv("BREVANE_CONTAINER");
}

TEST(ContainerTest, Labels) {
  EXPECT_EQ(ContainerLabel("docker"), "Docker");
  EXPECT_EQ(ContainerLabel("podman"), "Podman");
  EXPECT_EQ(ContainerLabel("kubernetes"), "Kubernetes");
  EXPECT_EQ(ContainerLabel("container"), "");
  // A name outside the known set comes back unchanged.
  EXPECT_EQ(ContainerLabel("lxc"), "lxc");
  EXPECT_EQ(ContainerLabel(""), "");
}

// df(1) reads the same figures; the volume's size must agree exactly, the free space closely (other
// programs may write meanwhile).
TEST(DiskUsageTest, AgreesWithDf) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  // A folder, a file inside it and a shared-memory mount: statvfs takes a path anywhere on a
  // volume, not just its root.
  for (const std::string& path : {dir.str(), (dir / "file").string(), std::string("/dev/shm")}) {
    auto got = DiskUsage(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // With -B1 df prints bytes, the unit of DiskSpace, so the sizes can be compared without
    // rounding.
    FILE* p = ::popen(("df -B1 --output=size,avail '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0);
    // Skips df's heading line, leaving the two numbers to parse.
    std::istringstream lines(out.substr(out.find('\n') + 1));
    uint64_t size = 0, avail = 0;
    lines >> size >> avail;
    EXPECT_EQ(got->total, size) << path;
    EXPECT_NEAR(static_cast<double>(got->free), static_cast<double>(avail), 256.0 * 1024 * 1024) << path;
    EXPECT_LE(got->free, got->total);
    EXPECT_GT(got->total, 0u);
  }
}

TEST(DiskUsageTest, MissingPathGivesTheSystemError) {
  testutil::TempDir dir;
  // The parent is missing too, which still gives ENOENT and so kNotFound.
  auto missing = (dir / "no" / "such").string();
  auto got = DiskUsage(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "statfs " + missing + ": no such file or directory");
  EXPECT_TRUE(base::Is(got.error(), base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace brevane::sysinfo
