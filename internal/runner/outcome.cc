// The second half of a backup run: storing the run on every target, checking each copy, the final
// status, the post-command, retention and verification, and the outcome notification.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "internal/base/log.h"
#include "internal/runner/backup_task.h"
#include "internal/runner/verify.h"

namespace brevane::runner {

namespace fs = std::filesystem;
using store::LocationStatus;
using store::RunStatus;

namespace {
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

void BackupTask::RemoveFolder(targetCtx& t, bool stalled) {
  if (!t.backend) return;
  // Bounded and never cancelled: the folder is this run's own (its name was free when chosen). A
  // storage that just stopped responding gets no longer than the stall limit, so the run still
  // ends and frees its slot; housekeeping removes what is left.
  std::chrono::nanoseconds limit = std::chrono::seconds(120);
  if (stalled) limit = std::min<std::chrono::nanoseconds>(limit, r_.upload_stall);
  auto c = base::WithTimeout(base::Background(),
                             std::chrono::duration_cast<base::Context::Clock::duration>(limit));
  // The record says "removing" until the folder is gone: a stop in the middle of the removal
  // leaves what housekeeping needs to remove the rest.
  t.loc.status = LocationStatus::kRemoving;
  SaveLocation(t);
  if (r_.durability_hook) r_.durability_hook("removing");
  if (auto st = t.backend->DeleteDir(c, rel_); !st) {
    log_->Printf("Storage {}: the folder {} could not be removed: {} \xe2\x80\x94 housekeeping tries again",
                 t.storage.name, rel_, log_->Mask(st.error().Message()));
    return;
  }
  t.loc.status = LocationStatus::kFailed;
  SaveLocation(t);
}

base::Status BackupTask::uploadDataThenManifest(storage::Backend& backend, storage::Op& op,
                                                stallWatch* watch) {
  // The manifest marks a complete backup (import and the storage browser go by it): it travels
  // only once every data file is stored, as in streamed mode.
  storage::Op data = op;
  data.exclude.push_back("manifest.json");
  const base::ContextPtr& ctx = watch ? watch->ctx() : ctx_;
  // What reaches the storage is the progress that counts: rclone's count of the bytes it moved.
  // Called on rclone's output thread only, while the upload runs.
  int64_t moved = -1;
  if (watch) {
    data.on_transferred = [watch, &moved](int64_t n) {
      if (n == moved) return;
      moved = n;
      watch->Touch();
    };
    watch->Busy(true);
  }
  auto up = backend.UploadDir(ctx, write_dir_, rel_, &data);
  if (watch) watch->Busy(false);
  BRV_TRY(up);
  auto opened = base::FileReader::Open((fs::path(write_dir_) / "manifest.json").string());
  if (!opened) return base::Fail(base::Wrap(opened.error(), "manifest"));
  // The manifest is small: the look at its name and its upload are each one stretch the stall
  // limit bounds.
  storage::Op answered = watch ? watch->Answered() : storage::Op();
  if (watch) watch->Busy(true);
  auto st = backend.PutStream(ctx, rel_ + "/manifest.json", **opened, &answered);
  if (watch) watch->Busy(false);
  (void)(*opened)->Close();
  return st;
}

void BackupTask::FailCopy(targetCtx& t, const std::string& error) {
  t.loc.status = LocationStatus::kFailed;
  t.loc.error = log_->Mask(error);
  t.loc.size_bytes = 0;
  SaveLocation(t);
}

void BackupTask::Outcome() {
  storage::Op op;
  op.log = log_.get();
  op.bw_limit = job_.options.bwlimit;
  auto task = task_;
  op.on_progress = [task](int p) { task->SetUploadPct(p); };

  auto mark_ok = [&](targetCtx& t) -> bool {
    t.loc.status = LocationStatus::kOk;
    t.loc.size_bytes = run_.size_bytes;
    t.loc.error.clear();
    if (SaveLocation(t)) {
      if (r_.durability_hook) r_.durability_hook("copy-ok");
      return true;
    }
    // The copy could not be recorded: it does not count, and it must not stay untracked.
    t.loc.status = LocationStatus::kFailed;
    t.loc.error = "the copy could not be recorded in the catalogue";
    t.loc.size_bytes = 0;
    (void)SaveLocation(t);
    return false;
  };

  targetCtx* direct = direct_ >= 0 ? &targets_[static_cast<size_t>(direct_)] : nullptr;
  bool direct_ok = false;
  if (mode_ == WriteMode::kDirect && direct) direct_ok = mark_ok(*direct);
  task_->SetPhase("upload");

  if (mode_ == WriteMode::kStreamed) {
    for (size_t i = 0; i < stream_sink_->targets.size(); ++i) {
      targetCtx& t = targets_[stream_index_[i]];
      const auto& watch = stream_sink_->targets[i].watch;
      if (auto f = stream_sink_->Failed(i)) {
        std::string text = log_->Mask(f->Message());
        FailCopy(t, text);
        log_->Printf("Storage {}: FAILED {}", t.storage.name, text);
        RemoveFolder(t, watch && watch->Stalled());
        continue;
      }
      if (r_.durability_hook) r_.durability_hook("streamed");
      auto reader = base::StringReader(manifest_);
      base::Status put = base::Ok();
      {
        // The manifest is small: the look at its name and its upload are each one stretch the stall
        // limit bounds.
        stallWatch mwatch(ctx_, r_.upload_stall);
        storage::Op answered = mwatch.Answered();
        mwatch.Busy(true);
        put = t.backend->PutStream(mwatch.ctx(), rel_ + "/manifest.json", *reader, &answered);
        mwatch.Busy(false);
        if (!put && mwatch.Stalled()) put = base::Fail(base::ErrorKind::kUnavailable, "{}", kStorageStalled);
      }
      if (!put) {
        bool stalled = put.error().Message() == kStorageStalled;
        std::string text = stalled ? std::string(kStorageStalled) : "manifest: " + put.error().Message();
        FailCopy(t, text);
        // The log is where a person reads why the run failed: a copy never fails silently.
        log_->Printf("Storage {}: FAILED {}", t.storage.name, log_->Mask(text));
        RemoveFolder(t, stalled);
        continue;
      }
      if (r_.durability_hook) r_.durability_hook("uploaded");
      auto checked = checkStored(ctx_, *t.backend, rel_, run_.files, r_.upload_stall);
      if (!checked) {
        FailCopy(t, checked.error().Message());
        log_->Printf("Storage {}: post-upload check failed: {}", t.storage.name,
                     log_->Mask(checked.error().Message()));
        RemoveFolder(t, checked.error().Message() == kStorageStalled);
        continue;
      }
      log_->Printf("Storage {}: post-upload check of {}", t.storage.name, *checked);
      if (mark_ok(t)) {
        log_->Printf("Storage {}: OK", t.storage.name);
      } else {
        RemoveFolder(t);
      }
    }
  } else {
    for (size_t i = 0; i < targets_.size(); ++i) {
      targetCtx& t = targets_[i];
      if (static_cast<int>(i) == direct_ || t.config_err || !t.recorded) continue;
      if (ctx_->Done()) {
        FailCopy(t, "canceled before upload");
        continue;
      }
      log_->Printf("Uploading to {} ({})...", t.storage.name, t.backend->Describe());
      auto start = std::chrono::system_clock::now();
      bool stalled = false;
      base::Status st = base::Ok();
      {
        // A remote that stops taking data would hold the run and its slot for good; a local folder
        // reports no progress, and a copy into it is not watched.
        std::optional<stallWatch> watch;
        if (!t.backend->IsLocal()) watch.emplace(ctx_, r_.upload_stall);
        st = uploadDataThenManifest(*t.backend, op, watch ? &*watch : nullptr);
        stalled = watch && watch->Stalled();
      }
      if (st) {
        if (r_.durability_hook) r_.durability_hook("uploaded");
        if (auto checked = checkStored(ctx_, *t.backend, rel_, run_.files, r_.upload_stall)) {
          log_->Printf("Storage {}: post-upload check of {}", t.storage.name, *checked);
        } else {
          st = base::Fail(checked.error());
          stalled = checked.error().Message() == kStorageStalled;
        }
      }
      if (!st) {
        std::string text = ctx_->Done() ? "canceled during upload"
                           : stalled    ? std::string(kStorageStalled)
                                        : log_->Mask(st.error().Message());
        FailCopy(t, text);
        log_->Printf("Upload to {} FAILED: {}", t.storage.name, text);
        RemoveFolder(t, stalled);
        continue;
      }
      if (!mark_ok(t)) {
        RemoveFolder(t);
        continue;
      }
      auto took = std::chrono::system_clock::now() - start;
      double secs = std::max(1.0, std::chrono::duration<double>(took).count());
      log_->Printf("Upload to {} OK in {} ({}/s)", t.storage.name, humanDuration(took),
                   humanBytes(static_cast<int64_t>(static_cast<double>(run_.size_bytes) / secs)));
    }
  }
  if (mode_ == WriteMode::kStaged) {
    std::error_code ec;
    fs::remove_all(stage_dir_, ec);
  }
  // A local copy that could not be recorded is removed once the uploads are done with it.
  if (mode_ == WriteMode::kDirect && direct && !direct_ok && write_created_) {
    std::error_code ec;
    fs::remove_all(write_dir_, ec);
  }

  int stored = 0, total = static_cast<int>(targets_.size());
  for (auto& t : targets_) {
    if (t.recorded && t.loc.status == LocationStatus::kOk) ++stored;
  }
  int failed = total - stored;
  run_.finished_at = std::chrono::system_clock::now();
  bool cancelled = ctx_->Done();
  if (stored == 0 && cancelled) {
    run_.status = RunStatus::kCanceled;
    run_.error = "Canceled";
  } else if (stored == 0) {
    run_.status = RunStatus::kFailed;
    run_.error = "the backup could not be stored on any storage";
  } else if (cancelled) {
    run_.status = RunStatus::kPartial;
    run_.error =
        fmt::format("canceled during upload \xe2\x80\x94 stored on only {}/{} storages", stored, total);
  } else if (failed == 0) {
    run_.status = RunStatus::kSuccess;
    run_.error.clear();
  } else {
    run_.status = RunStatus::kPartial;
    run_.error = fmt::format("{}/{} storages failed", failed, total);
  }
  // The job's verification comes before the result and retention: a copy it proves damaged no
  // longer counts, so the run's status says so and retention keeps the backups that are still good.
  const bool stored_run =
      run_.status != RunStatus::kFailed && run_.status != RunStatus::kCanceled && !cancelled;
  // The verification is recorded as running with the result, in one write: a stop before it ends
  // leaves a run that the next start knows was never verified, and verifies again.
  const bool verifies = stored_run && job_.options.Verify() != store::JobVerifyMode::kOff;
  if (verifies) {
    run_.verify_status = store::VerifyOutcome::kRunning;
    run_.verify_msg.clear();
  }
  if (r_.durability_hook) r_.durability_hook("before-result");
  SaveRun("result");
  if (verifies && verifyAfterBackup(r_, ctx_, task_, job_, run_.id, *log_)) {
    if (auto now = r_.store->GetRun(run_.id)) {
      run_.status = now->status;
      run_.error = now->error;
      run_.verify_status = now->verify_status;
      run_.verify_msg = now->verify_msg;
      run_.verified_at = now->verified_at;
      for (auto& t : targets_) {
        for (const auto& l : now->locations) {
          if (t.recorded && l.id == t.loc.id) t.loc = l;
        }
      }
    }
  }
  std::string status_text(store::ToString(run_.status));
  log_->Printf("RESULT: {} \xe2\x80\x94 total time {}", Upper(status_text),
               humanDuration(*run_.finished_at - t0_));

  if (!job_.options.post_command.empty()) {
    log_->Print("Running post-command");
    if (auto st = r_.hook(base::Background(), *log_, job_.options.post_command, run_, status_text,
                          std::string(store::ToString(run_.type)));
        !st) {
      log_->Printf("post-command failed: {}", st.error().Message());
    }
  }
  // Retention, only for a stored run whose task was not cancelled and that still has a good copy.
  if (stored_run && run_.status != RunStatus::kFailed && !ctx_->Done()) {
    task_->SetPhase("retention");
    r_.applyRetention(ctx_, job_, *log_, run_.id);
    r_.applyLogRetention(ctx_, job_, *log_);
  }

  if (run_.status == RunStatus::kSuccess ? job_.notify_success
                                         : (run_.status != RunStatus::kCanceled && job_.notify_failure)) {
    r_.notifyRun(run_, job_, *run_.finished_at - t0_);
  }
}

void Runner::notifyRun(const store::Run& run, const store::Job&, std::chrono::nanoseconds duration) {
  if (!notifier) return;
  Event ev;
  ev.kind = "backup";
  ev.job_id = run.job_id.value_or(0);
  ev.status = std::string(store::ToString(run.status));
  ev.title = (run.status == RunStatus::kFailed    ? "Backup FAILED: "
              : run.status == RunStatus::kPartial ? "Backup partially completed: "
                                                  : "Backup succeeded: ") +
             run.job_name;
  ev.error = run.error;
  ev.url = link(fmt::format("/#/runs/{}", run.id));
  ev.Add("Server", run.server_name);
  ev.Add("Method", run.method + " / " + std::string(store::ToString(run.type)));
  ev.Add("Duration", humanDuration(duration));
  if (run.size_bytes > 0) ev.Add("Size", humanBytes(run.size_bytes));
  store::Run stored = run;
  if (auto fresh = store->GetRun(run.id)) stored = *fresh;
  if (!stored.locations.empty()) {
    std::string s;
    for (const auto& l : stored.locations) {
      if (!s.empty()) s += ", ";
      s += l.storage_name + "=" + std::string(store::ToString(l.status));
    }
    ev.Add("Storage", s);
  }
  if (stored.verify_status == store::VerifyOutcome::kOk) {
    ev.Add("Integrity", "Verified: " + stored.verify_msg);
  } else if (stored.verify_status == store::VerifyOutcome::kFailed) {
    ev.Add("Integrity", "Verification FAILED: " + stored.verify_msg);
  }
  notifier->Send(std::move(ev));
}

}  // namespace brevane::runner
