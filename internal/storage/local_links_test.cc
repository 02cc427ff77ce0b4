// A local storage is browsed and read without leaving its folder through a link: a link to a
// folder or file outside is refused, a link that stays inside works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/storage/internal.h"
#include "tests/testutil.h"

namespace brevane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds a base folder holding three links, two that lead out of it and one that stays inside, and
// checks how List and ReadFile treat them. The table gives a path, the call to make and the
// expected outcome; one loop runs it against a single backend. Refusals are matched by message as
// well, so a failure for another reason, such as a missing file, does not pass.
TEST(LocalLinksTest, LinksOutOfTheRootAreNotFollowed) {
  testutil::TempDir dir;
  const fs::path root = dir.path() / "root", outside = dir.path() / "outside";
  fs::create_directories(root / "inner");
  fs::create_directories(outside);
  testutil::WriteFile(outside / "secret.txt", "not for the storage");
  testutil::WriteFile(root / "inner" / "mine.txt", "mine");
  fs::create_directory_symlink(outside, root / "out");
  // A link with an ordinary file name, so the refusal has to come from where it leads and not from
  // how it is called.
  fs::create_symlink(outside / "secret.txt", root / "inner" / "manifest.json");
  fs::create_directory_symlink(root / "inner", root / "alias");
  auto b = newLocal({{"path", root.string()}});
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto ctx = base::Background();

  struct Case {
    std::string what, path;
    bool list;  // List the path, else ReadFile it
    bool ok;
  };
  // Both kinds of refusal and three permitted paths are covered; without the permitted ones, a
  // backend that refused everything would pass.
  const Case cases[] = {
      {"a linked folder outside", "out", true, false},
      {"below a linked folder outside", "out/", true, false},
      {"a file through a linked folder outside", "out/secret.txt", false, false},
      {"a linked file outside", "inner/manifest.json", false, false},
      {"the root", "", true, true},
      {"a linked folder inside", "alias", true, true},
      {"a file through a linked folder inside", "alias/mine.txt", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.list) {
      auto got = (*b)->List(ctx, c.path);
      EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
      if (!c.ok && !got) {
        EXPECT_THAT(got.error().Message(), HasSubstr("leads out of the storage folder"));
      }
      if (got) {
        // Even a listing that is allowed must not show a name from the outside folder.
        for (const auto& e : *got) EXPECT_NE(e.name, "secret.txt");
      }
    } else {
      auto got = (*b)->ReadFile(ctx, c.path);
      EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
      if (got) {
        // Only alias/mine.txt is expected to be readable, so one content fits every successful
        // read.
        EXPECT_EQ(*got, "mine");
      } else {
        EXPECT_THAT(got.error().Message(), HasSubstr("leads out of the storage folder"));
      }
    }
  }
}

}  // namespace
}  // namespace brevane::storage
