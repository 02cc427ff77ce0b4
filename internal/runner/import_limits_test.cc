// Import reads only manifests that lie inside the storage and are of a manifest's size: a
// manifest.json linked to a file elsewhere, or one of several MiB, is reported and not imported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

Json Manifest(const std::string& rel, const std::string& uuid) {
  return {{"format", "brevane-backup/1"},
          {"uuid", uuid},
          {"job_uuid", "job-l"},
          {"job_name", "Nightly"},
          {"job_slug", rel.substr(0, rel.find('/'))},
          {"dir_name", rel.substr(rel.find('/') + 1)},
          {"method", "mysqldump"},
          {"engine", "mysql"},
          {"type", "full"},
          {"started_at", "2026-01-02T03:04:05Z"},
          {"finished_at", "2026-01-02T03:05:05Z"},
          {"server", {{"name", "db1"}, {"version", "10.11.6-MariaDB"}, {"flavor", "mariadb"}}},
          {"compression", "zstd"},
          {"encryption", ""},
          {"files", Json::array({{{"name", "all.sql.zst"}, {"size", 4}, {"kind", "sql"}}})},
          {"size_bytes", 4}};
}

TEST(ImportLimitsTest, LinkedAndHugeManifestsAreNotRead) {
  RunnerFixture f;
  store::Storage st = f.LocalStorage("lim");
  const fs::path root = st.config.at("path");
  const fs::path outside = f.dir.path() / "elsewhere";
  fs::create_directories(outside);

  // A whole run folder elsewhere, its manifest linked into the storage.
  testutil::WriteFile(outside / "manifest.json",
                      Manifest("nightly-1/20260102-030405-full", "u-linked").dump());
  testutil::WriteFile(root / "nightly-1" / "20260102-030405-full" / "all.sql.zst", "dump");
  fs::create_symlink(outside / "manifest.json",
                     root / "nightly-1" / "20260102-030405-full" / "manifest.json");

  // A manifest padded past the limit (valid JSON all the same).
  std::string huge = Manifest("nightly-1/20260103-030405-full", "u-huge").dump();
  huge.insert(1, std::string(5 << 20, ' '));
  testutil::WriteFile(root / "nightly-1" / "20260103-030405-full" / "all.sql.zst", "dump");
  testutil::WriteFile(root / "nightly-1" / "20260103-030405-full" / "manifest.json", huge);

  // And a good one beside them, which still imports.
  testutil::WriteFile(root / "nightly-1" / "20260104-030405-full" / "all.sql.zst", "dump");
  testutil::WriteFile(root / "nightly-1" / "20260104-030405-full" / "manifest.json",
                      Manifest("nightly-1/20260104-030405-full", "u-good").dump());

  auto r = f.r->ImportFromStorage(base::Background(), st.id);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->found, 3);
  EXPECT_EQ(r->imported, 1);
  EXPECT_THAT(r->errors,
              Contains("nightly-1/20260103-030405-full/manifest.json: the manifest is larger than 4 MiB"));
  bool linked = false;
  for (const auto& e : r->errors)
    linked |= e.starts_with("nightly-1/20260102-030405-full/manifest.json: ") &&
              e.find("leads out of the storage folder") != std::string::npos;
  EXPECT_TRUE(linked) << ::testing::PrintToString(r->errors);
  EXPECT_FALSE(f.db->GetRunByUUID("u-linked").has_value());
  EXPECT_FALSE(f.db->GetRunByUUID("u-huge").has_value());
  EXPECT_TRUE(f.db->GetRunByUUID("u-good").has_value());
}

}  // namespace
}  // namespace brevane::runner
