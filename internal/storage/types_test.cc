// The storage type table: its JSON form is what the UI and the assistants build forms from.

#include "internal/storage/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/testutil.h"

namespace brevane::storage {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path Golden() {
  // The source folder comes from the build: __FILE__ may be relative when a compiler cache rewrites paths.
  return std::filesystem::path(testutil::SourceDir()) / "internal" / "storage" / "testdata" / "storage_types.json";
}

TEST(TypesTest, JsonMatchesTheGoldenFile) {
  Json j = Json::array();
  for (const auto& t : Types()) j.push_back(t);
  const std::string got = j.dump(2) + "\n";
  if (std::getenv("BREVANE_UPDATE_GOLDEN") != nullptr) testutil::WriteFile(Golden(), got);
  const std::string want = testutil::ReadFile(Golden());
  EXPECT_EQ(got, want) << "run with BREVANE_UPDATE_GOLDEN=1 to rewrite " << Golden();
}

TEST(TypesTest, RowsInOrder) {
  std::vector<std::string> types;
  for (const auto& t : Types()) types.push_back(t.type);
  EXPECT_THAT(types, ::testing::ElementsAre("local", "s3", "gdrive", "onedrive", "ftp", "sftp", "webdav",
                                            "b2", "azureblob", "dropbox", "rclone"));
  for (const auto& t : Types())
    EXPECT_EQ(t.oauth, t.type == "gdrive" || t.type == "onedrive" || t.type == "dropbox");
  EXPECT_EQ(&StorageTypes(), &Types());
}

TEST(TypesTest, B2RowHasOnlyTheAlwaysPresentMembers) {
  Json row = *GetType("b2");
  EXPECT_EQ(row["label"], "Backblaze B2");
  for (const auto& f : row["fields"]) {
    for (const char* absent : {"show_if", "options", "default", "help", "placeholder"}) {
      EXPECT_FALSE(f.contains(absent)) << f["key"] << " has " << absent;
    }
    EXPECT_TRUE(f["required"].is_boolean());
    EXPECT_TRUE(f["secret"].is_boolean());
  }
  EXPECT_EQ(row["fields"][1]["key"], "key");
  EXPECT_EQ(row["fields"][1]["required"], true);
  EXPECT_EQ(row["fields"][1]["secret"], true);
  EXPECT_EQ(row["fields"][3]["required"], false);
}

TEST(TypesTest, S3ChoiceListsBeginWithTheEmptyValue) {
  Json row = *GetType("s3");
  for (const auto& f : row["fields"]) {
    if (f["key"] == "storage_class" || f["key"] == "sse") {
      ASSERT_TRUE(f.contains("options"));
      EXPECT_EQ(f["options"][0]["value"], "");
    }
  }
  EXPECT_EQ(GetType("s3")->fields[0].options.size(), 11u);
}

TEST(TypesTest, SharedFolderFieldIsLastExactlyWhereItBelongs) {
  const std::set<std::string> with = {"gdrive", "onedrive", "ftp", "sftp", "webdav", "dropbox"};
  for (const auto& t : Types()) {
    int count = 0;
    for (const auto& f : t.fields) count += f.key == "folder";
    if (with.count(t.type)) {
      EXPECT_EQ(count, 1) << t.type;
      EXPECT_EQ(t.fields.back().key, "folder") << t.type;
      EXPECT_EQ(t.fields.back().label, "Base folder");
      EXPECT_EQ(t.fields.back().placeholder, "mysql-backups");
    } else {
      EXPECT_EQ(count, 0) << t.type;
    }
  }
}

TEST(TypesTest, LookupsAreExact) {
  EXPECT_NE(GetType("local"), nullptr);
  EXPECT_EQ(GetType("Local"), nullptr);
  EXPECT_EQ(GetType("nfs"), nullptr);
  EXPECT_EQ(GetType(""), nullptr);
  EXPECT_EQ(SecretKeys("sftp"), (std::set<std::string>{"pass", "key_pem", "key_file_pass"}));
  EXPECT_EQ(SecretKeys("gdrive"),
            (std::set<std::string>{"client_secret", "token", "service_account_credentials"}));
  EXPECT_TRUE(SecretKeys("nope").empty());
  EXPECT_TRUE(SecretKeys("local").empty());
}

}  // namespace
}  // namespace brevane::storage
