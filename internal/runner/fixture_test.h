#pragma once
// A runner over a fresh catalogue in a temporary folder, with a recording notifier, for the
// runner's tests.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>

#include "internal/engine/tools.h"
#include "internal/runner/runner.h"
#include "internal/runner/testing.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::runner {

struct RunnerFixture {
  testutil::TempDir dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<storage::Manager> mgr;
  engine::Tools tools;
  testing::RecordingNotifier notes;
  std::unique_ptr<Runner> r;

  RunnerFixture() {
    std::array<unsigned char, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    auto st = store::Store::Open((dir.path() / "brevane.db").string(), secret::Box::FromKey(key));
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      return;
    }
    db = std::move(*st);
    mgr = storage::NewManager(
        db.get(), (dir.path() / "rclone-ops").string(), [] { return std::string("/usr/bin/rclone"); }, nullptr);
    r = std::make_unique<Runner>(db.get(), mgr.get(), &tools, &notes, (dir.path() / "data").string(), "1.11.1");
  }
  ~RunnerFixture() {
    if (r) r->Shutdown(std::chrono::seconds(60));
    r.reset();
  }

  void SetSettings(const std::function<void(store::Settings&)>& change) {
    auto s = db->GetSettings();
    change(s);
    ASSERT_TRUE(db->SaveSettings(s));
  }

  // A local storage on a folder below the fixture's folder.
  store::Storage LocalStorage(const std::string& name) {
    store::Storage s;
    s.name = name;
    s.type = "local";
    s.config["path"] = (dir.path() / ("st-" + name)).string();
    std::filesystem::create_directories(s.config["path"]);
    EXPECT_TRUE(db->CreateStorage(s));
    return s;
  }
};

}  // namespace brevane::runner
