// The data-directory rule of a replacement and the start-up rollback of a replacement that a crash
// cut short (journal files as a replacement leaves them, systemctl replaced by a recording script).

#include "internal/runner/physical_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/engine/env.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/physical_stubs_test.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Checks which data directories a replacement accepts, then how start-up recovery treats journals
// written by hand. The rule looks at the cleaned path: "/a/b/.." becomes "/a" and is refused,
// "/data" has five characters and is refused, "/data1" has six and passes. The recovery tests lay
// out the directories as a crash would leave them, write a journal, call RecoverApplies, and
// compare file contents, the journal's presence and the recorded systemctl calls.
TEST(PhysicalApplyTest, DatadirRule) {
  struct Case {
    std::string datadir;
    bool ok;
  } cases[] = {
      {"/data", false},  // five characters: a top-level folder
      {"/var", false},
      {"/", false},
      {".", false},
      {"", false},
      {"data/mysql", false},
      {"/srv/", false},
      {"/a/b/..", false},  // "/a"
      {"/data1", true},
      {"/var/lib/mysql", true},
      {"/var/lib/mysql/", true},
  };
  for (const auto& c : cases) {
    auto st = CheckApplyDatadir(c.datadir);
    EXPECT_EQ(st.has_value(), c.ok) << c.datadir;
    if (!st) {
      // The message quotes the path as it was given, not its cleaned form.
      EXPECT_EQ(st.error().Message(), "invalid datadir: \"" + c.datadir + "\"");
    }
  }
}

// Holds the paths of one imagined replacement. A test builds the directories with Original, then
// calls Journal, then RecoverApplies; the old directory lies beside the data directory, which
// recovery insists on.
class RecoverAppliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    datadir = (f.dir.path() / "dbhost" / "mysql-data").string();
    old = datadir + ".before-restore-20261217-040000";
    prepared = (f.dir.path() / "data" / "restore" / "x" / "full").string();
    fs::create_directories(fs::path(f.r->data_dir) / "apply");
  }
  // The step tells how far the replacement had got. The file name is fixed, so a second call
  // overwrites the first journal.
  void Journal(const std::string& step, bool move_back, bool had_old = true) {
    nlohmann::json j = {{"datadir", datadir},   {"old", old},          {"prepared", prepared},
                        {"service", "mariadb"}, {"flavor", "mariadb"}, {"move_back", move_back},
                        {"had_old", had_old},   {"step", step}};
    journal = (fs::path(f.r->data_dir) / "apply" / "j.json").string();
    testutil::WriteFile(journal, j.dump());
  }
  // The text "original" differs from the "restored" used for new data, so reading ibdata1 tells
  // which directory is in place.
  void Original(const std::string& dir) {
    fs::create_directories(fs::path(dir) / "mysql");
    testutil::WriteFile(fs::path(dir) / "ibdata1", "original");
  }

  RunnerFixture f;
  stubs::SystemStubs sys;
  std::string datadir, old, prepared, journal;
};

TEST_F(RecoverAppliesTest, AnInterruptedMoveBackReturnsTheDataAndTheOldDirectory) {
  Original(old);
  // Half of a move-back: the new data directory holds files taken out of the prepared folder.
  fs::create_directories(fs::path(datadir) / "shop");
  testutil::WriteFile(fs::path(datadir) / "ibdata1", "restored");
  testutil::WriteFile(fs::path(datadir) / "shop" / "t.ibd", "rows");
  // The subfolder exists on both sides, so t.ibd has to be merged into it; backup-my.cnf, which
  // was never moved, must survive. The new files have to leave the data directory before the old
  // one can take its name again.
  fs::create_directories(fs::path(prepared) / "shop");
  testutil::WriteFile(fs::path(prepared) / "backup-my.cnf", "cnf");
  Journal("renamed", true);

  RecoverApplies(*f.r);
  EXPECT_EQ(testutil::ReadFile(fs::path(datadir) / "ibdata1"), "original");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(testutil::ReadFile(fs::path(prepared) / "ibdata1"), "restored");
  EXPECT_EQ(testutil::ReadFile(fs::path(prepared) / "shop" / "t.ibd"), "rows");
  EXPECT_EQ(testutil::ReadFile(fs::path(prepared) / "backup-my.cnf"), "cnf");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_THAT(sys.Take(), ElementsAre("systemctl start -- mariadb"));
}

// The step is written ahead of the rename, so "renamed" alone proves nothing. That no old
// directory exists shows the data directory is still the original; treating it as new data would
// lose it.
TEST_F(RecoverAppliesTest, CrashBeforeTheRenameLeavesTheDataDirectoryAlone) {
  // The journal says "renamed" but the rename never happened: the data directory is the original.
  Original(datadir);
  Journal("renamed", false);
  RecoverApplies(*f.r);
  EXPECT_EQ(testutil::ReadFile(fs::path(datadir) / "ibdata1"), "original");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_THAT(sys.Take(), ElementsAre("systemctl start -- mariadb"));

  // Stopped only: the service is started again.
  Journal("stopping", false);
  // Take() hands out the calls recorded since the last Take(), so exactly one start is expected
  // again.
  RecoverApplies(*f.r);
  EXPECT_EQ(testutil::ReadFile(fs::path(datadir) / "ibdata1"), "original");
  EXPECT_THAT(sys.Take(), ElementsAre("systemctl start -- mariadb"));
  EXPECT_FALSE(fs::exists(journal));
}

// Both directories exist, so a rollback would be possible if the journal were believed. "/usr/lib"
// is long enough to pass the length rule and must be refused on other grounds, and "--all" would
// read as an option to systemctl.
TEST_F(RecoverAppliesTest, AJournalThatPointsElsewhereIsLeftAlone) {
  Original(datadir);
  Original(old);
  struct Case {
    std::string name;
    nlohmann::json doc;
  } cases[] = {
      {"old folder not beside the data directory",
       {{"datadir", datadir},
        {"old", "/etc"},
        {"service", "mariadb"},
        {"had_old", true},
        {"step", "renamed"}}},
      {"a system folder",
       {{"datadir", "/usr/lib"},
        {"old", "/usr/lib.before-restore-1"},
        {"service", "mariadb"},
        {"step", "renamed"}}},
      {"a service name with options",
       {{"datadir", datadir}, {"old", old}, {"service", "--all"}, {"step", "renamed"}}},
      {"not an object", nlohmann::json::array({1, 2})},
  };
  for (const auto& c : cases) {
    journal = (fs::path(f.r->data_dir) / "apply" / "j.json").string();
    testutil::WriteFile(journal, c.doc.dump());
    RecoverApplies(*f.r);
    // A refused journal stays on disk, no service is touched, and both directories keep their
    // contents.
    EXPECT_TRUE(fs::exists(journal)) << c.name;
    EXPECT_TRUE(sys.Take().empty()) << c.name;
    EXPECT_EQ(testutil::ReadFile(fs::path(datadir) / "ibdata1"), "original") << c.name;
    EXPECT_EQ(testutil::ReadFile(fs::path(old) / "ibdata1"), "original") << c.name;
  }
}

}  // namespace
}  // namespace brevane::runner
