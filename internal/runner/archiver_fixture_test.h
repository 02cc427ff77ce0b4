/*
 * Simulates an engine's log stream with a plain folder, so uploader tests need no database server.
 * A file written to the staging folder is listed by Closed, described by Seal and deleted by
 * Archived, which takes it out of the next listing. ArchiveWorld routes the job's method to
 * FakeArchiver, whose streams share its release counter. Constructing the world starts no
 * archiving: a test first calls SyncArchivers and waits for the staging folder before dropping
 * files in.
 */
#pragma once
// For the archiver's uploader tests: a fake engine whose stream closes at once every file the test
// drops into the staging folder, and a job archiving to two local storages through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/engine/logarchive.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner::archfix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline TimePoint AtSecond(int64_t secs) { return TimePoint(std::chrono::seconds(secs)); }

class FakeStream final : public engine::LogStream {
 public:
  FakeStream(engine::LogHost h, std::atomic<int>& released) : released(released), h_(std::move(h)) {}
  // Deleting the staged file is what ends its cycle; left in place, Closed would list it again. A
  // failed removal is ignored and the file is still counted.
  void Archived(const std::string& name) override {
    std::error_code ec;
    fs::remove(fs::path(h_.dir) / name, ec);
    ++archived;
  }
  // Directory order is unspecified, so the names are sorted: f.000001 comes before f.000002. Names
  // starting with a dot and anything but regular files are left out, and a folder that cannot be
  // opened gives an empty list.
  std::vector<std::string> Closed() override {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(h_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (!n.starts_with(".") && it->is_regular_file()) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  engine::LogCurrent Current() override { return {}; }
  void Release(const base::ContextPtr&, const store::Server&, tasklog::Logger& log) override {
    log.Print("released");
    ++released;
  }
  // The file must still be in the staging folder, since this file_size overload throws when it is
  // missing. All files get the same sequence number and times, so their order shows in their names
  // alone.
  base::Result<engine::LogFileInfo> Seal(const base::ContextPtr&, const store::Job&,
                                         const std::string& name) override {
    // Lets a test choose the skip path by file name: "skip.1" is marked as skipped without its
    // size being read.
    if (name.starts_with("skip")) return engine::LogFileInfo{.skip = true};
    const auto size = static_cast<int64_t>(fs::file_size(fs::path(h_.dir) / name));
    // 1700000000 is 2023-11-14 22:13:20 UTC, and the last time is 60 seconds later; the order test
    // looks for its copies under a 20231114 folder.
    return engine::LogFileInfo{
        .seq = 1, .first = AtSecond(1700000000), .last = AtSecond(1700000060), .size = size};
  }
  // Stays in the streaming state until the context ends and leaves the wake queue untouched, so
  // new files are found through Closed.
  base::Status Session(const base::ContextPtr& ctx, const store::Job&, const store::Server&,
                       engine::WakeQueue&) override {
    h_.update([](engine::LogStatus& s) { s.state = engine::kArchiverStreaming; });
    ctx->Wait();
    return ctx->Err();
  }
  base::Result<engine::LogSnapshot> Snapshot(const std::string&) override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  std::atomic<int> archived{0};
  // Refers to the counter in FakeArchiver, so the count outlives this stream and adds up over
  // several streams.
  std::atomic<int>& released;

 private:
  engine::LogHost h_;
};

class FakeArchiver final : public engine::LogArchiver {
 public:
  base::Result<engine::LogBase> Base(const store::Run&, const engine::PITRTarget&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  base::Status CheckTarget(engine::PITRTarget&) const override { return base::Ok(); }
  engine::LogInfo LogInfo() const override {
    return engine::LogInfo{.name = "fake log", .file = "f", .files = "fs", .prefix = "fake"};
  }
  std::unique_ptr<engine::LogCheck> NewCheck(const engine::Env&, const engine::LogPlan&) const override {
    return nullptr;
  }
  std::unique_ptr<engine::LogStream> NewStream(const engine::LogHost& host) const override {
    return std::make_unique<FakeStream>(host, released);
  }
  base::Result<engine::LogPlan> Plan(const engine::PlanInput&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  base::Status Replay(const engine::Env&, const engine::Replay&, const engine::ReplaySpec&) const override {
    return base::Fail(base::ErrorKind::kUnavailable, "none");
  }
  // Mutable because NewStream is const yet hands out a non-const reference to it.
  mutable std::atomic<int> released{0};
};

struct ArchiveWorld {
  RunnerFixture f;
  FakeArchiver fake;
  store::Server server;
  store::Storage a, b;
  store::Job job;

  ArchiveWorld() {
    // The lambda keeps this, so the world has to stay at the same address while the runner can
    // call it.
    f.r->log_archiver_of = [this](std::string_view m) -> const engine::LogArchiver* {
      return m == "fake" ? &fake : nullptr;
    };
    // Short intervals let the tests see several upload passes and retries within their waits.
    f.r->archive_upload_every = 50ms;
    f.r->archive_file_retry = 100ms;
    server.name = "db1";
    server.host = "127.0.0.1";
    server.password = "pw-secret";
    EXPECT_TRUE(f.db->CreateServer(server));
    a = f.LocalStorage("a");
    b = f.LocalStorage("b");
    job.uuid = newUUID();
    job.name = "Orders";
    job.server_id = server.id;
    job.method = "fake";
    // With encryption below, this gives stored copies the .gz.age ending the order test looks for.
    job.compression = "gzip";
    job.encrypt = true;
    job.passphrase = "correct horse";
    job.options.binlog_archive = true;
    // Storage a comes before b in the job's targets.
    for (const auto* s : {&a, &b}) {
      store::JobTarget t;
      t.storage_id = s->id;
      job.targets.push_back(t);
    }
    EXPECT_TRUE(f.db->CreateJob(job));
  }
  fs::path Root(const store::Storage& s) const { return s.config.at("path"); }
  // The folder name joins the prefix from LogInfo and the job's id, so job 7 stages in
  // staging/fake-7. The id is the one the job has after CreateJob.
  fs::path Stage() const { return fs::path(f.r->data_dir) / "staging" / ("fake-" + std::to_string(job.id)); }
};

}  // namespace brevane::runner::archfix
