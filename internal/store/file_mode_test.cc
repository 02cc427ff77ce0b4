// The catalogue's files are readable by their owner only, whatever the process's file mode mask.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::store {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::shared_ptr<const secret::Box> TestBox() {
  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 3);
  return secret::Box::FromKey(key);
}

struct ModeCase {
  const char* name;
  mode_t existing;  // 0: no file before the first open
};

class CatalogueFileModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CatalogueFileModeTest, FilesAreOwnerOnly) {
  testutil::TempDir dir;
  std::string path = (dir.path() / "brevane.db").string();
  mode_t old_mask = ::umask(022);
  if (GetParam().existing != 0) {
    // A catalogue left by an older version with the default mode.
    {
      auto st = Store::Open(path, TestBox());
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_TRUE((*st)->Close());
    }
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), GetParam().existing);
  }
  auto st = Store::Open(path, TestBox());
  ::umask(old_mask);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // A write makes the journal files exist.
  ASSERT_TRUE((*st)->SetKV("probe", "1").has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    if (!std::filesystem::exists(p)) continue;
    EXPECT_EQ(ModeOf(p), 0600u) << p;
  }
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  ASSERT_TRUE((*st)->Close());
}

INSTANTIATE_TEST_SUITE_P(Modes, CatalogueFileModeTest,
                         ::testing::Values(ModeCase{"fresh", 0}, ModeCase{"older0644", 0644},
                                           ModeCase{"older0664", 0664}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevane::store
