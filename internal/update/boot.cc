// The start-up record: counts the starts of a new version, confirms it, or puts the previous
// version and its catalogue back; and finishes a rollback that a crash interrupted.

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/update/state.h"
#include "internal/update/update.h"

namespace brevane::update {

namespace {

void BootStep(std::string_view name) {
  if (StepHook()) StepHook()(name);
}

void RemovePrevious(const std::string& data_dir) {
  ::unlink(PreviousExe(data_dir).c_str());
  ::unlink((PreviousExe(data_dir) + ".tmp").c_str());
}

Result ResultOf(const Pending& p, const std::string& status, const std::string& message) {
  Result r;
  r.kind = p.kind;
  r.status = status;
  r.from_version = p.from_version;
  r.to_version = p.to_version;
  r.message = message;
  r.by = p.by;
  return r;
}

}  // namespace

Boot Boot::Start(const std::string& data_dir, const std::string& version, const std::string& exe) {
  Cleanup(exe);
  FinishInterruptedBackup(data_dir);
  Boot b;
  b.data_dir_ = data_dir;
  b.version_ = version;
  b.exe_ = exe;
  auto loaded = LoadPending(data_dir);
  if (!loaded || !loaded->has_value()) return b;
  Pending p = std::move(**loaded);
  if (!p.rolling_back_to.empty()) {
    // A rollback was under way when the process ended: finish it before anything opens the
    // catalogue.
    std::string source = p.previous.empty() ? PreviousExe(data_dir) : p.previous;
    bool restart = false;
    auto st = RollBackSteps(data_dir, p, version, source, &restart);
    b.restart_ = restart;
    bool final_rollback = !p.result_message.empty();
    if (!st) {
      b.problem_ = st.error().Message();
      Result r =
          ResultOf(p, "failed", p.to_version + " did not start and the rollback failed: " + b.problem_);
      if (p.kind == "rollback") r.message = "the rollback to " + p.to_version + " failed: " + b.problem_;
      (void)SaveResult(data_dir, r);
      ClearPending(data_dir);
      return b;
    }
    if (final_rollback) {
      Result r = ResultOf(p, "rolled_back", p.result_message);
      if (p.kind == "rollback") r.snapshot = p.snapshot;
      (void)SaveResult(data_dir, r);
      BootStep("rollback:recorded");
      ClearPending(data_dir);
      RemovePrevious(data_dir);
      return b;
    }
    p.rolling_back_to.clear();
    (void)SavePending(data_dir, p);
    if (restart) return b;  // the next start, of the version put back, counts itself
  }
  if (SameVersion(p.to_version, version)) {
    p.attempts++;
    (void)SavePending(data_dir, p);
    b.pending_ = std::move(p);
    return b;
  }
  if (p.kind == "update" && SameVersion(p.from_version, version))
    (void)SaveResult(data_dir,
                     ResultOf(p, "failed", "the new binary was not installed; still running " + version));
  ClearPending(data_dir);
  return b;
}

struct Boot::WatchState {
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
};

void Boot::Watch(std::chrono::milliseconds limit, std::function<void()> on_expire) {
  if (!Active() || watch_) return;
  watch_ = std::make_shared<WatchState>();
  // Detached: it holds its state, and a settled watch ends at once.
  std::thread([w = watch_, limit, on_expire = std::move(on_expire)] {
    std::unique_lock l(w->mu);
    if (w->cv.wait_for(l, limit, [&] { return w->settled; })) return;
    l.unlock();
    on_expire();
  }).detach();
}

void Boot::Settle() {
  if (!watch_) return;
  {
    std::lock_guard l(watch_->mu);
    watch_->settled = true;
  }
  watch_->cv.notify_all();
}

std::vector<Deferred> Boot::Healthy() {
  if (!Active()) return {};
  done_ = true;
  Settle();
  const Pending& p = *pending_;
  Result r = ResultOf(p, "success", "");
  r.snapshot = p.snapshot;
  if (p.older_install) {
    // An install of an older version, not a rollback: the newer program stays kept, and the
    // snapshot a rollback would put back is the catalogue this install replaced.
    r.kind = "update";
    r.message = OlderInstallMessage(p);
    if (p.kind == "rollback") r.snapshot = p.before_rollback;
  } else if (p.kind == "rollback") {
    r.status = "rolled_back";
    r.message = "rolled back by " + p.by;
    std::error_code ec;
    std::filesystem::remove_all(PreviousExe(data_dir_), ec);
    std::filesystem::remove(PreviousExe(data_dir_) + ".tmp", ec);
  }
  (void)SaveResult(data_dir_, r);
  ClearPending(data_dir_);
  return p.deferred;
}

base::Result<bool> Boot::Fail(const std::string& reason) {
  if (!Active()) return false;
  done_ = true;
  Settle();
  Pending p = *pending_;
  if (p.kind == "rollback") {
    (void)SaveResult(data_dir_, ResultOf(p, "failed", "the previous version did not start: " + reason));
    ClearPending(data_dir_);
    return false;
  }
  auto failed = [&](const base::Error& e) -> base::Result<bool> {
    (void)SaveResult(data_dir_,
                     ResultOf(p, "failed",
                              fmt::format("{} did not start ({}) and the automatic rollback failed: {}",
                                          p.to_version, reason, e.Message())));
    // Not tried again at the next start: the version that runs keeps running, and last.json says why.
    ClearPending(data_dir_);
    return base::Fail(e);
  };
  if (!p.db_path.empty())
    if (auto st = CheckSnapshot(p.snapshot); !st)
      return failed(base::Wrap(st.error(), "restoring the database"));
  p.rolling_back_to = p.from_version;
  p.result_message =
      fmt::format("Brevane {} did not start ({}) \xe2\x80\x94 {}{} restored automatically", p.to_version,
                  reason, p.from_version, p.db_path.empty() ? " was" : " and its database were");
  if (auto st = SavePending(data_dir_, p); !st) return failed(st.error());
  BootStep("rollback:marked");
  bool restart = false;
  if (auto st = RollBackSteps(data_dir_, p, version_, p.previous, &restart); !st) return failed(st.error());
  Result r = ResultOf(p, "rolled_back", p.result_message);
  (void)SaveResult(data_dir_, r);
  BootStep("rollback:recorded");
  ClearPending(data_dir_);
  RemovePrevious(data_dir_);
  return restart;
}

}  // namespace brevane::update
