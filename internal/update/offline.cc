// The offline update and rollback.

#include "internal/update/offline.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brevane::update {

namespace {

using base::ErrorKind;
namespace fs = std::filesystem;

// Reports a named point between two changes on disk to the hook, if one is set. Install and
// Rollback call it where a stop of the program would leave a different set of files behind.
void OfflineStep(std::string_view name) {
  if (StepHook()) StepHook()(name);
}

}  // namespace

// The reason is filled only when available stays false. The version is set as soon as a previous
// program is kept, even if the rollback is then refused.
RollbackInfo ComputeRollbackInfo(const std::string& version, const std::string& data_dir,
                                 const std::optional<Result>& last) {
  RollbackInfo info;
  std::string prev = PreviousVersion(data_dir);
  if (prev.empty()) {
    info.reason = "no previous version is kept";
    return info;
  }
  info.version = prev;
  // The last result must describe the update that led to the running version. With 1.0.0 running,
  // a successful update to 1.0.0 passes; after a rollback the last kind is "rollback", so a second
  // one is refused.
  if (last && last->kind == "update" && last->status == "success" && SameVersion(last->to_version, version)) {
    std::error_code ec;
    if (last->snapshot.empty() || !fs::exists(last->snapshot, ec)) {
      info.reason = "the database snapshot from before the update is missing";
      return info;
    }
    info.available = true;
    info.snapshot = last->snapshot;
    return info;
  }
  info.reason = "only the last installed update can be rolled back";
  return info;
}

base::Result<Release> Offline::Check(const base::ContextPtr& ctx, const std::string& server) const {
  return via.Fetch(ctx, server, public_keys);
}

// The checks that can refuse the release, the download and the test run come before the catalogue
// is backed up. Then the order is backup mark, snapshot, previous program, pending record, mark
// lifted, swap, so that the files on disk tell the next start how far the install came.
base::Status Offline::Install(const base::ContextPtr& ctx, const Release& release, const std::string& by,
                              const std::function<void(int64_t, int64_t)>& progress, bool accept_loss) const {
  if (public_keys.empty())
    return base::Fail(ErrorKind::kPermission,
                      "only signed releases are installed, and this build trusts no release signing key");
  if (release.signed_by.empty())
    return base::Fail(ErrorKind::kPermission,
                      "release {} refused: its signature was not verified (use Offline.Check)",
                      release.version);
  auto file = BRV_TRY(release.For(kPlatform));
  auto plan = BRV_TRY(PlanOlderInstall(data_dir, db_path, version, release.version));
  if (!plan.loss.empty() && !accept_loss)
    return base::Fail(ErrorKind::kInvalid, "{} \xe2\x80\x94 it is installed only once that loss is confirmed",
                      plan.loss);
  std::string new_path = NewPath(exe);
  BRV_TRY(via.Download(ctx, file.url, file.sha256, file.size, new_path, progress));
  // The new file is tried out before the installed program is touched, and deleted if it fails.
  if (auto st = ProbeHook()(ctx, new_path, release.version); !st) {
    ::unlink(new_path.c_str());
    return st;
  }
  std::error_code ec;
  fs::create_directories(Dir(data_dir), ec);
  if (ec) return base::Fail(ErrorKind::kIo, "mkdir {}: {}", Dir(data_dir), ec.message());
  std::string snap =
      (fs::path(Dir(data_dir)) / SnapshotName(version, std::chrono::system_clock::now())).string();
  Pending p;
  p.kind = "update";
  p.from_version = version;
  p.to_version = release.version;
  p.exe = exe;
  p.new_exe = new_path;
  p.previous = PreviousExe(data_dir);
  p.snapshot = snap;
  p.db_path = db_path;
  p.by = by;
  p.started_at = std::chrono::system_clock::now();
  // Going from 1.2.0 to 1.1.0 makes Compare negative. The downgrade snapshot stays empty when the
  // plan has no catalogue to put back, and that chooses between the two endings below.
  if (Compare(release.version, version) < 0) {
    p.older_install = true;
    p.downgrade_snapshot = plan.snapshot;
  }
  // Serves each failure up to the writing of the pending record. Some of these files may not exist
  // yet; unlink then fails without effect, so one undo fits every stage.
  auto undo = [&](base::Error e) -> base::Status {
    ::unlink(new_path.c_str());
    ::unlink((snap + ".tmp").c_str());
    ::unlink(snap.c_str());
    ClearBackingUp(data_dir);
    return base::Fail(std::move(e));
  };
  // A kill from here until the pending record is written is finished by the next start.
  if (auto st = MarkBackingUp(data_dir, p); !st) return undo(st.error());
  OfflineStep("backup:marked");
  // The copy gets its final name only once it is complete, so a snapshot without ".tmp" is whole.
  // With no snapshot function set, SnapshotDB copies from db_path.
  auto snap_st = snapshot ? snapshot(snap + ".tmp") : SnapshotDB(db_path, snap + ".tmp");
  if (snap_st && ::rename((snap + ".tmp").c_str(), snap.c_str()) != 0)
    snap_st = base::Fail(ErrorKind::kIo, "rename {}: {}", snap, std::strerror(errno));
  if (!snap_st) return undo(base::Wrap(snap_st.error(), "backing up the database"));
  OfflineStep("backup:snapshot");
  if (auto st = SavePrevious(data_dir, exe, version); !st) return undo(st.error());
  OfflineStep("backup:previous");
  PruneSnapshots(data_dir, 3);
  // The pending record is written before the mark is lifted. In the reverse order a stop in
  // between would leave no trace of the install for the next start.
  if (auto st = SavePending(data_dir, p); !st) return undo(st.error());
  ClearBackingUp(data_dir);
  if (!p.downgrade_snapshot.empty()) {
    // The older version goes back with its own catalogue, which must be closed for that.
    if (close_catalogue) close_catalogue();
    if (auto st = Apply(data_dir, p); !st) {
      ClearPending(data_dir);
      ::unlink(new_path.c_str());
      return st;
    }
    return base::Ok();
  }
  // The undo no longer applies here. If the swap fails, the pending record has to go, or the next
  // start would act on an install that did not happen.
  if (auto st = ReplaceBinary(exe, new_path); !st) {
    ClearPending(data_dir);
    ::unlink(new_path.c_str());
    return base::Fail(base::Wrap(st.error(), "replacing {}", exe));
  }
  return base::Ok();
}

base::Result<std::string> Offline::Rollback(const std::string& by) const {
  RollbackInfo info = ComputeRollbackInfo(version, data_dir, LoadResult(data_dir));
  if (!info.available) return base::Fail(ErrorKind::kInvalid, "rollback is not possible: {}", info.reason);
  // The record goes first and names every step, so that a crash part-way is finished by the next
  // start instead of leaving the program of one version with the catalogue of the other.
  Pending p;
  p.kind = "rollback";
  p.from_version = version;
  p.to_version = info.version;
  p.exe = exe;
  p.new_exe = NewPath(exe);
  p.previous = PreviousExe(data_dir);
  p.snapshot = info.snapshot;
  p.db_path = db_path;
  p.by = by;
  p.started_at = std::chrono::system_clock::now();
  p.rolling_back_to = info.version;
  p.result_message = "rolled back by " + by;
  BRV_TRY(SavePending(data_dir, p));
  OfflineStep("rollback:marked");
  bool restart = false;
  if (auto st = RollBackSteps(data_dir, p, version, p.previous, &restart); !st) {
    ClearPending(data_dir);
    ::unlink(NewPath(exe).c_str());
    return base::Fail(st.error());
  }
  Result r;
  r.kind = "rollback";
  r.status = "rolled_back";
  r.from_version = version;
  r.to_version = info.version;
  r.message = p.result_message;
  r.snapshot = info.snapshot;
  r.by = by;
  (void)SaveResult(data_dir, r);
  OfflineStep("rollback:recorded");
  // Cleared only after the result is saved, so that a stop in between leaves the record for the
  // next start. Once the previous program is deleted as well, PreviousVersion is empty and no
  // further rollback is offered.
  ClearPending(data_dir);
  ::unlink(PreviousExe(data_dir).c_str());
  return info.version;
}

}  // namespace brevane::update
