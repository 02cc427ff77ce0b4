#pragma once
// A runner over a fresh catalogue in a temporary folder, with a recording notifier, for the
// runner's tests.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "internal/engine/tools.h"
#include "internal/runner/runner.h"
#include "internal/runner/testing.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "tests/testutil.h"
#include "tests/toolhang.h"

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

  // Runs a backup of the job now and waits until its task has ended (at most `limit`); the run as
  // the catalogue holds it. mydumper 0.10 reads every database of the server and, when another
  // test drops one at that moment, fails or hangs for good (tests/toolhang.h): a mydumper run that
  // failed in its tool or is still going after the tool-hang deadline (then cancelled) is made
  // once more, with a note.
  store::Run RunBackup(const store::Job& job, const std::string& type = "full",
                       std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto wait = [&](std::chrono::seconds most) {
      auto end = std::chrono::steady_clock::now() + most;
      while (r->IsJobRunning(job.id) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return !r->IsJobRunning(job.id);
    };
    for (int round = 0;; ++round) {
      auto started = r->StartBackup(job.id, type, "manual", "tester");
      EXPECT_TRUE(started) << (started ? "" : started.error().Message());
      if (!started) return {};
      const bool guarded = job.method == "mydumper" && round == 0;
      if (guarded && !wait(testutil::kToolHangDeadline)) {
        std::fprintf(stderr, "note: the mydumper run ran into the test's deadline; once more\n");
        r->Cancel("backup:" + std::to_string(started->id));
        EXPECT_TRUE(wait(limit));
        continue;
      }
      EXPECT_TRUE(wait(limit)) << "the run did not end";
      auto run = db->GetRun(started->id);
      EXPECT_TRUE(run);
      if (!run) return {};
      if (guarded && run->status == store::RunStatus::kFailed && run->error.starts_with("mydumper: ")) {
        std::fprintf(stderr, "note: the mydumper run failed in its tool (%s); once more\n", run->error.c_str());
        continue;
      }
      return *run;
    }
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
