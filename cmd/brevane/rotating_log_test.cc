#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/brevane/commands.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;

base::Status W(RotatingFile& f, const std::string& s) { return f.Write(base::AsBytes(s)); }

TEST(RotatingFile, RotatesBeforeAWriteThatWouldPassTheLimit) {
  testutil::TempDir dir;
  std::string path = (dir / "logs/brevane.log").string();
  testutil::WriteFile(path, std::string(19 << 20, 'o'));
  auto f = RotatingFile::Open(path, 20 << 20, 5);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(W(**f, std::string(2 << 20, 'n')).has_value());
  EXPECT_EQ(fs::file_size(path + ".1"), 19u << 20);
  EXPECT_EQ(fs::file_size(path), 2u << 20);
  EXPECT_EQ(fs::status(dir / "logs").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(RotatingFile, KeepsTheNewestOlderFilesAndWritesBigLinesWhole) {
  testutil::TempDir dir;
  std::string path = (dir / "a.log").string();
  auto f = RotatingFile::Open(path, 10, 3);
  ASSERT_TRUE(f.has_value());
  // A write larger than the limit into an empty file goes in whole; the next one rotates.
  ASSERT_TRUE(W(**f, "first-write-longer-than-ten\n").has_value());
  EXPECT_FALSE(fs::exists(path + ".1"));
  for (const char* s : {"second\n", "third\n", "fourth\n", "fifth\n"}) ASSERT_TRUE(W(**f, s).has_value());
  EXPECT_EQ(testutil::ReadFile(path), "fifth\n");
  EXPECT_EQ(testutil::ReadFile(path + ".1"), "fourth\n");
  EXPECT_EQ(testutil::ReadFile(path + ".2"), "third\n");
  EXPECT_EQ(testutil::ReadFile(path + ".3"), "second\n");
  EXPECT_FALSE(fs::exists(path + ".4"));  // the first rotation's content is gone
}

TEST(RotatingFile, AfterAFailedReopenOnlyTheOpenIsRetried) {
  testutil::TempDir dir;
  std::string path = (dir / "a.log").string();
  int failures = 0;
  auto f = RotatingFile::Open(path, 10, 3, [&](const std::string& p) {
    if (failures > 0) {
      --failures;
      errno = EMFILE;
      return -1;
    }
    return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  });
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(W(**f, "old-1-----\n").has_value());
  ASSERT_TRUE(W(**f, "old-2-----\n").has_value());  // rotated: old-1 in .1
  failures = 3;                                      // the reopen of the next rotation and two retries fail
  EXPECT_FALSE(W(**f, "lost-a\n").has_value());
  EXPECT_FALSE(W(**f, "lost-b\n").has_value());
  EXPECT_FALSE(W(**f, "lost-c\n").has_value());
  ASSERT_TRUE(W(**f, "new\n").has_value());
  // One rotation only: the history kept before the failure is still there, one step older.
  EXPECT_EQ(testutil::ReadFile(path + ".1"), "old-2-----\n");
  EXPECT_EQ(testutil::ReadFile(path + ".2"), "old-1-----\n");
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_EQ(testutil::ReadFile(path), "new\n");
}

}  // namespace
}  // namespace brevane::cmd
