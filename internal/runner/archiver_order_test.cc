// The archiver's uploader keeps the order of the log files: a file that waits for a retry with no
// stored copy holds back the files after it; one stored on some storage does not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runner/archiver_fixture_test.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using archfix::ArchiveWorld;
using testutil::WaitFor;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ArchiverUploader, LaterFileWaitsForAnEarlierOneStoredNowhere) {
  struct Case {
    std::string name;
    bool blocked_on_b;  // besides a
    bool later_waits;
  };
  const Case cases[] = {
      {"stored nowhere", true, true},
      {"stored on b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWorld w;
    // The first file's place on the storages is taken by a folder, so its upload fails there until
    // the folder goes; the second file's place is free.
    const std::string rel = "orders-" + std::to_string(w.job.id) + "/fake/20231114/";
    std::vector<fs::path> blocks = {w.Root(w.a) / (rel + "f.000001.gz.age")};
    if (c.blocked_on_b) blocks.push_back(w.Root(w.b) / (rel + "f.000001.gz.age"));
    for (const auto& b : blocks) testutil::WriteFile(b / "in-the-way", "x");
    w.f.r->SyncArchivers();
    ASSERT_TRUE(WaitFor([&] { return fs::is_directory(w.Stage()); }));
    testutil::WriteFile(w.Stage() / "f.000001", std::string(1000, '1'));
    testutil::WriteFile(w.Stage() / "f.000002", std::string(1000, '2'));

    // Two passes have tried the first file.
    ASSERT_TRUE(WaitFor([&] {
      return Count(testutil::ReadFile(w.f.r->ArchiveLogPath(w.job.id)), "Archiving f.000001 FAILED") >= 2;
    }));
    auto files = w.f.db->ListLogFiles(w.job.uuid);
    ASSERT_TRUE(files);
    std::vector<std::string> names;
    for (const auto& f : *files) names.push_back(f.file_name);
    if (c.later_waits) {
      EXPECT_THAT(names, ::testing::IsEmpty());
      EXPECT_TRUE(fs::exists(w.Stage() / "f.000002"));
      EXPECT_FALSE(fs::exists(w.Root(w.a) / (rel + "f.000002.gz.age")));
      EXPECT_FALSE(fs::exists(w.Root(w.b) / (rel + "f.000002.gz.age")));
    } else {
      // The chain is whole on b, so the next file need not wait for a.
      ASSERT_TRUE(WaitFor([&] { return !fs::exists(w.Stage() / "f.000002"); }));
      EXPECT_TRUE(fs::exists(w.Root(w.a) / (rel + "f.000002.gz.age")));
    }

    // Once the storages take the first file, both are archived, the first one first.
    for (const auto& b : blocks) fs::remove_all(b);
    ASSERT_TRUE(
        WaitFor([&] { return !fs::exists(w.Stage() / "f.000001") && !fs::exists(w.Stage() / "f.000002"); }));
    files = w.f.db->ListLogFiles(w.job.uuid);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    std::map<std::string, int64_t> ids;
    for (const auto& f : *files) {
      ids[f.file_name] = f.id;
      for (const auto& l : f.locations) EXPECT_EQ(l.status, "ok") << f.file_name << " on " << l.storage_name;
    }
    if (c.later_waits) {
      EXPECT_LT(ids["f.000001"], ids["f.000002"]);
    }
    EXPECT_TRUE(fs::is_regular_file(w.Root(w.a) / (rel + "f.000001.gz.age")));
    EXPECT_TRUE(fs::is_regular_file(w.Root(w.b) / (rel + "f.000002.gz.age")));
  }
}

}  // namespace
}  // namespace brevane::runner
