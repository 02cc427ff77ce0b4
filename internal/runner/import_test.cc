// Import from a local storage holding hand-made run folders: good manifests, hostile ones, folders
// that do not match their manifest, repeated imports and the parent links of a chain.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = f.LocalStorage("imp");
    root = st.config.at("path");
  }
  // A run folder with one file of the given content and a manifest describing it; change edits
  // the manifest before it is written.
  Json Folder(const std::string& rel, const std::string& uuid,
              const std::function<void(Json&)>& change = {}) {
    const std::string body = "-- dump of " + uuid;
    testutil::WriteFile(fs::path(root) / rel / "all.sql.zst", body);
    Json m = {{"format", "brevane-backup/1"},
              {"uuid", uuid},
              {"job_uuid", "job-u"},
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
              {"databases",
               Json::array({{{"name", "shop"}, {"charset", "utf8mb4"}, {"collation", "utf8mb4_bin"}}})},
              {"files", Json::array({{{"name", "all.sql.zst"}, {"size", body.size()}, {"kind", "sql"}}})},
              {"raw_bytes", 100},
              {"size_bytes", body.size()},
              {"meta", {{"binlog_pos", 4}, {"single_file", true}}}};
    if (change) change(m);
    testutil::WriteFile(fs::path(root) / rel / "manifest.json", m.dump(2));
    return m;
  }
  ImportResult Import() {
    auto r = f.r->ImportFromStorage(base::Background(), st.id);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : ImportResult{};
  }

  RunnerFixture f;
  store::Storage st;
  std::string root;
};

TEST_F(ImportTest, AnEmptyStorage) {
  ImportResult r = Import();
  EXPECT_EQ(Json(r).dump(), R"({"found":0,"imported":0,"linked":0,"skipped":0,"errors":null,"to_verify":[]})");
}

TEST_F(ImportTest, GoodRunsChainsAndRepeats) {
  Folder("nightly-1/20260102-030405-full", "u-full");
  // The incremental is found before its parent (name order) and still gets its links.
  Folder("nightly-1/20260101-000000-incr", "u-incr", [](Json& m) {
    m["type"] = "incremental";
    m["parent_uuid"] = "u-full";
    m["base_uuid"] = "u-full";
    m["format"] = "lumerix-backup/1";
  });
  Folder("other-2/20260103-000000-full", "u-other", [](Json& m) { m["format"] = "something-else/1"; });
  ImportResult r = Import();
  EXPECT_EQ(r.found, 3);
  EXPECT_EQ(r.imported, 2);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_THAT(r.errors, IsEmpty());
  auto full = f.db->GetRunByUUID("u-full");
  auto incr = f.db->GetRunByUUID("u-incr");
  ASSERT_TRUE(full && incr);
  EXPECT_EQ(incr->parent_id, full->id);
  EXPECT_EQ(incr->base_id, full->id);
  EXPECT_EQ(full->status, store::RunStatus::kSuccess);
  EXPECT_EQ(full->trigger, store::RunTrigger::kImport);
  EXPECT_EQ(full->meta.at("flavor"), "mariadb");
  ASSERT_EQ(full->locations.size(), 1u);
  EXPECT_EQ(full->locations[0].path, "nightly-1/20260102-030405-full");
  EXPECT_EQ(full->locations[0].status, store::LocationStatus::kOk);
  // Nothing of them was read: they are not verified, and the answer offers their verification.
  EXPECT_EQ(full->verify_status, store::VerifyOutcome::kNone);
  EXPECT_EQ(incr->verify_status, store::VerifyOutcome::kNone);
  EXPECT_THAT(r.to_verify, ::testing::UnorderedElementsAre(full->id, incr->id));

  // Again: everything already recorded is skipped without a message.
  r = Import();
  EXPECT_EQ(r.found, 3);
  EXPECT_EQ(r.imported + r.linked, 0);
  EXPECT_EQ(r.skipped, 3);
  EXPECT_THAT(r.errors, IsEmpty());

  // A deleted run whose copy is gone from the catalogue comes back as "success".
  store::Run gone = *full;
  gone.status = store::RunStatus::kDeleted;
  ASSERT_TRUE(f.db->UpdateRun(gone));
  ASSERT_TRUE(f.db->SetRunVerify(full->id, store::VerifyOutcome::kOk, "1 files OK on old, 1s"));
  ASSERT_TRUE(f.db->DeleteLocation(full->locations[0].id));
  r = Import();
  EXPECT_EQ(r.linked, 1);
  EXPECT_EQ(f.db->GetRun(full->id)->status, store::RunStatus::kSuccess);
  // Its earlier verification was of copies that are gone: it is not verified until one reads it.
  EXPECT_EQ(f.db->GetRun(full->id)->verify_status, store::VerifyOutcome::kNone);
  EXPECT_THAT(r.to_verify, ::testing::ElementsAre(full->id));
}

TEST_F(ImportTest, HostileOrDamagedManifestsAreRefused) {
  struct Case {
    std::string rel;
    std::function<void(Json&)> change;
    std::string error;  // after "<manifest path>: "
  };
  const std::vector<Case> cases = {
      {"j-1/r1", [](Json& m) { m["files"][0]["name"] = "../../etc/passwd"; },
       "invalid file name \"../../etc/passwd\""},
      {"j-1/r2", [](Json& m) { m["dir_name"] = "../../x"; }, "invalid backup directory name \"../../x\""},
      {"j-1/r3", [](Json& m) { m["job_slug"] = "-rf"; }, "invalid job directory name \"-rf\""},
      {"j-1/r4", [](Json& m) { m["files"][0]["sha256"] = std::string(64, 'A'); },
       "invalid sha256 for all.sql.zst"},
      {"j-1/r5", [](Json& m) { m["method"] = "rm"; }, "invalid method \"rm\""},
      {"j-1/r6", [](Json& m) { m["engine"] = "postgres"; },
       "method \"mysqldump\" does not belong to engine \"postgres\""},
      {"j-1/r7", [](Json& m) { m["databases"][0]["collation"] = "utf8-bin"; },
       "invalid character set or collation for database \"shop\""},
      {"j-1/r8", [](Json& m) { m["databases"][0]["name"] = "--init-command=x"; },
       "invalid target database name: \"--init-command=x\""},
      {"j-1/r9", [](Json& m) { m["meta"]["binlog_pos"] = "4; DROP"; }, "invalid meta entry \"binlog_pos\""},
      {"j-1/r10", [](Json& m) { m["meta"]["flavor"] = Json::array({"mariadb"}); },
       "invalid meta entry \"flavor\""},
      {"j-1/r11", [](Json& m) { m["files"][0]["size"] = 999; },
       "the folder does not match its manifest: file all.sql.zst has the wrong size"},
      {"j-1/r12",
       [](Json& m) {
         m["files"].push_back({{"name", "missing.sql"}, {"size", 1}});
       },
       "the folder does not match its manifest: file missing.sql is missing on the storage"},
      {"j-1/r13", [](Json& m) { m["files"] = Json::array(); }, "manifest lists no files"},
      {"j-1/r14", [](Json& m) { m["type"] = "weekly"; }, "invalid type \"weekly\""},
  };
  int n = 0;
  for (const auto& c : cases) Folder(c.rel, "h-" + std::to_string(++n), c.change);
  // Wrong places: the storage's root and one folder deep; three deep is not searched at all.
  testutil::WriteFile(fs::path(root) / "manifest.json", Folder("a-1/b", "h-root").dump());
  fs::remove_all(fs::path(root) / "a-1");
  Folder("one/two/three", "h-deep");
  testutil::WriteFile(fs::path(root) / "one" / "manifest.json",
                      "{\"format\":\"brevane-backup/1\",\"uuid\":\"h-one\"}");
  // A field of the wrong type in one of our manifests, and a manifest that is not JSON at all: both
  // are damaged backups, reported by name. A JSON file of another kind is passed over in silence.
  Folder("j-1/r15", "h-types", [](Json& m) { m["size_bytes"] = "big"; });
  Folder("j-1/r16", "h-trunc");
  testutil::WriteFile(fs::path(root) / "j-1" / "r16" / "manifest.json",
                      "{\"format\":\"brevane-backup/1\",\"uu");
  Folder("j-1/r17", "h-other");
  testutil::WriteFile(fs::path(root) / "j-1" / "r17" / "manifest.json", "{\"name\":\"package\"}");
  // A manifest naming another run's folder than the one it lies in.
  Folder("j-1/r18", "h-moved", [](Json& m) { m["dir_name"] = "r1"; });
  Folder("j-1/r19", "h-moved2", [](Json& m) { m["job_slug"] = "j-2"; });

  ImportResult r = Import();
  EXPECT_EQ(r.imported, 0);
  EXPECT_EQ(r.linked, 0);
  EXPECT_EQ(r.found, static_cast<int>(cases.size()) + 7);
  EXPECT_EQ(r.skipped, r.found);
  for (const auto& c : cases) {
    bool seen = false;
    for (const auto& e : r.errors) seen = seen || e.starts_with(c.rel + "/manifest.json: " + c.error);
    EXPECT_TRUE(seen) << c.rel << ": " << c.error << "\n" << ::testing::PrintToString(r.errors);
  }
  EXPECT_THAT(r.errors, ::testing::Contains("manifest.json: invalid manifest location"));
  EXPECT_THAT(r.errors, ::testing::Contains("one/manifest.json: invalid manifest location"));
  EXPECT_THAT(r.errors, ::testing::Contains(
                            "j-1/r15/manifest.json: the manifest is damaged: a field has the wrong type"));
  EXPECT_THAT(r.errors, ::testing::Contains("j-1/r16/manifest.json: the manifest does not parse as JSON"));
  EXPECT_THAT(r.errors, ::testing::Contains("j-1/r18/manifest.json: the manifest names the folder "
                                            "\"j-1/r1\" but lies in \"j-1/r18\""));
  EXPECT_THAT(r.errors, ::testing::Contains("j-1/r19/manifest.json: the manifest names the folder "
                                            "\"j-2/r19\" but lies in \"j-1/r19\""));
  for (const auto& e : r.errors) EXPECT_FALSE(e.starts_with("j-1/r17/")) << e;
  EXPECT_FALSE(f.db->GetRunByUUID("h-moved"));
  auto runs = f.db->GetRunByUUID("h-1");
  EXPECT_FALSE(runs);

  // A known run with other files.
  Folder("j-1/good", "same-id");
  EXPECT_EQ(Import().imported, 1);
  store::Storage other = f.LocalStorage("second");
  root = other.config.at("path");
  Folder("j-1/good", "same-id", [](Json& m) { m["files"][0]["sha256"] = std::string(64, 'a'); });
  st = other;
  r = Import();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "j-1/good/manifest.json: same backup id as #" +
                             std::to_string(f.db->GetRunByUUID("same-id")->id) + " but different files");
}

}  // namespace
}  // namespace brevane::runner
