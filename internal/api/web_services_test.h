/*
 * Puts live services behind the web fixture: Configure builds them in order of dependence and
 * hands the server plain pointers, while the fixture keeps ownership. Scheduled backups reach the
 * runner through a small adapter. The helpers fill the shared catalogue and the test's folder, so
 * that a request finds rows and files that match. TearDown runs the base fixture's part first,
 * then stops the scheduler and last the runner.
 */
#pragma once
// The web server of web_fixture_test.h with the real services behind it: a task runner, a
// scheduler, local storages and the tool registry, over the same catalogue.

#include <filesystem>
#include <fstream>

#include "internal/api/web_fixture_test.h"
#include "internal/engine/tools.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/scheduler.h"
#include "internal/storage/storage.h"

namespace brevane::api::testing {

// Only backups and the job-running check reach the runner; a drill reports success without
// starting anything.
class SchedRunner final : public scheduler::Runner {
 public:
  // Keeps a reference to the pointer, not its value: the adapter is built while the pointer is
  // still null and sees the runner once Configure has set it.
  explicit SchedRunner(runner::Runner*& r) : r_(r) {}
  base::Status StartBackup(int64_t job_id, store::RunType type, store::RunTrigger,
                           const std::string& by) override {
    auto run = r_->StartBackup(job_id, std::string(store::ToString(type)), "schedule", by);
    if (!run) return base::Fail(run.error());
    return {};
  }
  base::Status StartDrill(int64_t, int64_t, store::RunTrigger, const std::string&) override { return {}; }
  void Housekeeping() override {}
  bool IsJobRunningError(const base::Error& e) const override { return base::Is(e, runner::ErrJobRunning()); }
  bool IsDrillRunningError(const base::Error&) const override { return false; }

 private:
  runner::Runner*& r_;
};

class ServicesTest : public WebTest {
 protected:
  // The manager comes before the runner that takes it, and runner_ptr_ is set before the scheduler
  // exists, as a scheduled backup goes through that pointer.
  void Configure(Server& s) override {
    mgr_ = storage::NewManager(
        store_.get(), (dir_ / "rclone-ops").string(), [] { return std::string(); }, nullptr);
    runner_ = std::make_unique<runner::Runner>(store_.get(), mgr_.get(), &tools_, nullptr,
                                               (dir_ / "data").string(), "1.2.3-test");
    runner_ptr_ = runner_.get();
    sched_ = scheduler::Scheduler::New(*store_, sched_runner_);
    sched_->Reload();
    s.runner = runner_.get();
    s.sched = sched_.get();
    s.storage = mgr_.get();
    s.tools = &tools_;
  }
  void TearDown() override {
    WebTest::TearDown();
    // Stopped before the runner, so that no schedule starts a backup on a runner that is shutting
    // down.
    sched_->Stop();
    runner_->Shutdown(std::chrono::seconds(60));
  }

  store::Server MakeServer(const std::string& name, const std::string& engine = "mysql") {
    store::Server s;
    s.name = name;
    s.engine = engine;
    s.host = "127.0.0.1";
    s.port = 1;  // nothing listens: a backup fails at once
    s.username = "root";
    s.password = "server-secret-pw";
    // Callers use the id of the returned object, so it must be the same one that was passed to
    // CreateServer.
    EXPECT_TRUE(store_->CreateServer(s).has_value());
    return s;
  }
  store::Storage LocalStorage(const std::string& name) {
    store::Storage s;
    s.name = name;
    s.type = "local";
    s.config["path"] = (dir_ / ("st-" + name)).string();
    std::filesystem::create_directories(s.config["path"]);
    EXPECT_TRUE(store_->CreateStorage(s).has_value());
    return s;
  }

  // A finished run with one "ok" copy on the storage holding the files (name → stored bytes).
  store::Run MakeRun(const store::Job& job, const store::Storage& st,
                     const std::map<std::string, std::string>& files,
                     store::RunStatus status = store::RunStatus::kSuccess, const std::string& passphrase = "",
                     std::optional<int64_t> parent = std::nullopt) {
    store::Run run;
    run.uuid = auth::RandomToken(12);
    run.job_id = job.id;
    run.job_name = job.name;
    run.job_uuid = job.uuid;
    run.job_slug = "shop";
    run.server_id = job.server_id;
    run.server_name = job.server_name;
    run.method = job.method;
    run.type = parent ? store::RunType::kIncremental : store::RunType::kFull;
    run.parent_id = parent;
    run.status = status;
    // While the clock stands still, each run starts one second after the one before, so start
    // times never tie.
    run.started_at = std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::seconds(++run_seq_);
    run.finished_at = run.started_at;
    // The day digit repeats after ten runs but the last number does not: runs 1 and 11 give
    // 2026-01-01_full_1 and 2026-01-01_full_11.
    run.dir_name = "2026-01-0" + std::to_string(run_seq_ % 10) + "_full_" + std::to_string(run_seq_);
    run.passphrase = passphrase;
    // Only the flag is derived here; the bytes are stored as given, so a caller that wants
    // encrypted content passes it through Encode first.
    run.encrypted = !passphrase.empty();
    for (const auto& [name, bytes] : files) {
      store::BackupFile f;
      f.name = name;
      f.size = static_cast<int64_t>(bytes.size());
      f.kind = "dump";
      run.files.push_back(f);
      run.size_bytes += f.size;
    }
    EXPECT_TRUE(store_->CreateRun(run).has_value());
    std::filesystem::path folder = std::filesystem::path(st.config.at("path")) / run.RelDir();
    for (const auto& [name, bytes] : files) {
      std::filesystem::create_directories((folder / name).parent_path());
      std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    store::RunLocation loc;
    loc.run_id = run.id;
    loc.storage_id = st.id;
    loc.path = run.RelDir();
    loc.status = store::LocationStatus::kOk;
    loc.size_bytes = run.size_bytes;
    EXPECT_TRUE(store_->AddLocation(loc).has_value());
    return store_->GetRun(run.id).value();
  }

  // The bytes through the backup file chain (zstd, then age when a passphrase is given).
  static std::string Encode(const std::string& plain, const std::string& compression,
                            const std::string& passphrase) {
    base::StringWriter out;
    pipeline::ChainOptions o;
    o.compression = compression;
    o.passphrase = passphrase;
    auto chain = pipeline::NewWriteChain(out, o);
    EXPECT_TRUE(chain.has_value());
    EXPECT_TRUE((*chain)->Write(base::AsBytes(plain)).has_value());
    // Close writes out what the chain still holds, so out.str is complete only after it.
    EXPECT_TRUE((*chain)->Close().has_value());
    return out.str;
  }

  // Members are destroyed in reverse order: the scheduler goes before the adapter and the runner,
  // and the runner before the manager and the tools it points to.
  engine::Tools tools_;
  std::unique_ptr<storage::Manager> mgr_;
  std::unique_ptr<runner::Runner> runner_;
  runner::Runner* runner_ptr_ = nullptr;
  SchedRunner sched_runner_{runner_ptr_};
  std::unique_ptr<scheduler::Scheduler> sched_;
  int run_seq_ = 0;
};

}  // namespace brevane::api::testing
