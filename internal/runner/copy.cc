// Copying a finished run to a further storage: read from one good copy (a local one as it lies,
// a remote one through a work folder), upload, check names and sizes on the target, record the new
// copy; a "partial" run whose copies are now all good becomes "success".

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {

namespace fs = std::filesystem;

namespace {

// Hashes what passes through and, at the end, fails instead of reporting the end when the bytes
// differ from the catalogue's record: damage never ends as a stored file that looks complete.
class digestReader final : public base::Reader {
 public:
  digestReader(base::Reader& in, const store::BackupFile& file, std::function<void(int64_t)> moved)
      : hashed_(&in), file_(file), moved_(std::move(moved)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    size_t n = BRV_TRY(hashed_.Read(buf));
    if (n > 0) {
      if (moved_) moved_(static_cast<int64_t>(n));
      return n;
    }
    if (file_.size > 0 && hashed_.n != file_.size) {
      return base::Fail(base::ErrorKind::kCorrupt, "file {} has the wrong size ({} != {})", file_.name,
                        hashed_.n, file_.size);
    }
    if (!file_.sha256.empty() && hashed_.SHA256() != file_.sha256) {
      return base::Fail(base::ErrorKind::kCorrupt, "file {} has the wrong checksum (sha256 {} != {})",
                        file_.name, hashed_.SHA256().substr(0, 12), file_.sha256.substr(0, 12));
    }
    return size_t{0};
  }

 private:
  pipeline::HashingReader hashed_;
  const store::BackupFile& file_;
  std::function<void(int64_t)> moved_;
};

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Removes the named files of a folder on a storage and then the folder when nothing else is left
// in it; whatever another writer put there stays. Each answer of the storage touches the watch.
base::Status RemoveWritten(const base::ContextPtr& ctx, storage::Backend& backend, const std::string& rel,
                           const std::vector<std::string>& names, stallWatch* watch = nullptr) {
  std::optional<base::Error> first;
  for (const auto& n : names) {
    if (auto st = backend.DeleteFile(ctx, rel + "/" + n); !st && !first) first = st.error();
    if (watch) watch->Touch();
  }
  if (first) return base::Fail(*first);
  auto left = BRV_TRY(backend.List(ctx, rel));
  if (watch) watch->Touch();
  if (left.empty()) BRV_TRY(backend.DeleteDir(ctx, rel));
  return base::Ok();
}

// Runs f(ctx) against a remote storage under a stall watch of its own: when the storage gives no
// answer for the limit, rclone is killed and the call fails with kStorageStalled. A local storage
// runs unwatched.
template <class F>
auto Watched(const base::ContextPtr& parent, storage::Backend& backend, std::chrono::nanoseconds limit, F f)
    -> decltype(f(parent, static_cast<stallWatch*>(nullptr))) {
  if (backend.IsLocal()) return f(parent, nullptr);
  stallWatch watch(parent, limit);
  watch.Busy(true);
  auto out = f(watch.ctx(), &watch);
  watch.Busy(false);
  if (!out && watch.Stalled()) return base::Fail(base::ErrorKind::kUnavailable, "{}", kStorageStalled);
  return out;
}

// A stream whose every read that brings bytes is the storage taking data (rclone reads it as it
// sends).
class takenReader final : public base::Reader {
 public:
  takenReader(base::Reader& in, stallWatch* watch) : in_(in), watch_(watch) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = in_.Read(buf);
    if (watch_ && n && *n > 0) watch_->Touch();
    return n;
  }

 private:
  base::Reader& in_;
  stallWatch* watch_;
};

// Copies the run's files and then its manifest from a local folder to the target, each file
// hashed on the way against the catalogue. A kCorrupt error means the source copy is damaged.
base::Status UploadFiles(const base::ContextPtr& ctx, const Runner::TaskPtr& task, const store::Run& run,
                         const std::string& folder, storage::Backend& dest, const std::string& rel,
                         tasklog::Logger& log, std::vector<std::string>& written,
                         std::chrono::nanoseconds stall_limit) {
  int64_t total = 0;
  for (const auto& f : run.files) total += f.size;
  int64_t done = 0;
  auto moved = [&](int64_t n) {
    done += n;
    if (total > 0) task->SetUploadPct(static_cast<int>(std::min<int64_t>(100, done * 100 / total)));
  };
  std::vector<store::BackupFile> order = run.files;
  store::BackupFile manifest;
  manifest.name = "manifest.json";
  order.push_back(manifest);  // last: it marks a complete copy
  for (const auto& f : order) {
    auto in = base::FileReader::Open((fs::path(folder) / f.name).string());
    // A file the source copy lacks makes that copy unusable, like damaged data.
    if (!in) return base::Fail(base::ErrorKind::kCorrupt, "read {}: {}", f.name, in.error().Message());
    digestReader check(**in, f, moved);
    log.Printf("Uploading {}", f.name);
    written.push_back(f.name);
    // A target that stops taking data fails the copy within the stall limit instead of holding it.
    base::Status st = Watched(ctx, dest, stall_limit, [&](const base::ContextPtr& c, stallWatch* watch) {
      takenReader taken(check, watch);
      storage::Op answered = watch ? watch->Answered() : storage::Op();
      return dest.PutStream(c, rel + "/" + f.name, taken, &answered);
    });
    (void)(*in)->Close();
    if (!st && st.error().Message() == kStorageStalled) return st;
    if (!st) return base::Fail(base::Wrap(st.error(), "upload {}", f.name));
  }
  return base::Ok();
}

base::Status CopyRun(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                     const store::Run& run, const store::Storage& target, tasklog::Logger& log) {
  log.Printf("=== COPY TO {} ===", target.name);
  for (const auto& f : run.files) {
    // A stored name is one plain file name; anything else would leave the run's folder.
    if (!PlainName(f.name) || f.name == "manifest.json") {
      return base::Fail(base::ErrorKind::kInvalid, "invalid file name {}", f.name);
    }
  }
  std::vector<const store::RunLocation*> sources;
  for (bool local_pass : {true, false}) {
    for (const auto& l : run.locations) {
      if (l.status == store::LocationStatus::kOk && l.storage_id && (l.storage_type == "local") == local_pass)
        sources.push_back(&l);
    }
  }
  if (sources.empty()) {
    return base::Fail(base::ErrorKind::kNotFound, "no available storage location for this backup");
  }
  auto dest = BRV_TRY(r.storage->Get(target));
  const std::string rel = run.job_slug + "/" + run.dir_name;

  // The target folder must hold nothing this copy does not write: what lies there belongs to
  // someone else and must neither be mixed with this run nor removed by a failure. The only
  // exception is what an earlier copy of this very run left when it could not clean up.
  std::vector<std::string> ours = {"manifest.json"};
  for (const auto& f : run.files) ours.push_back(f.name);
  const auto stall = r.upload_stall;
  auto list_target = [&] {
    return Watched(ctx, *dest, stall,
                   [&](const base::ContextPtr& c, stallWatch*) { return dest->List(c, rel); });
  };
  auto present = BRV_TRY(list_target());
  bool earlier = false;
  for (const auto& l : run.locations) {
    earlier = earlier || (l.storage_id && *l.storage_id == target.id &&
                          l.status != store::LocationStatus::kOk && l.path == rel);
  }
  if (!present.empty() && earlier) {
    log.Printf("Removing what an earlier copy of this backup left in {}", rel);
    (void)Watched(ctx, *dest, stall, [&](const base::ContextPtr& c, stallWatch* watch) {
      return RemoveWritten(c, *dest, rel, ours, watch);
    });
    present = BRV_TRY(list_target());
  }
  if (!present.empty()) {
    return base::Fail(
        base::ErrorKind::kExists,
        "the folder {} on {} already holds files this copy did not write \xe2\x80\x94 move them "
        "away or copy to another storage",
        rel, target.name);
  }
  for (const auto& l : run.locations) {
    if (l.storage_id && *l.storage_id == target.id && l.status != store::LocationStatus::kOk) {
      // A copy still to be removed elsewhere on this storage keeps its record until that is done.
      if (l.status == store::LocationStatus::kRemoving && l.path != rel) continue;
      (void)r.store->DeleteLocation(l.id);
    }
  }
  store::RunLocation loc;
  loc.run_id = run.id;
  loc.storage_id = target.id;
  loc.storage_name = target.name;
  loc.storage_type = target.type;
  loc.path = rel;
  loc.status = store::LocationStatus::kUploading;
  BRV_TRY(r.store->AddLocation(loc));

  std::string work;
  struct RemoveWork {
    std::string* dir;
    ~RemoveWork() {
      if (dir->empty()) return;
      std::error_code ec;
      fs::remove_all(*dir, ec);
    }
  } remove_work{&work};
  std::vector<std::string> written;
  bool left_behind = false;  // a clean-up failed: what it wrote may still lie on the target
  // Removes only what this copy wrote, also when the task was cancelled, for as long as the storage
  // keeps answering: each of its answers restarts the stall limit, so a large copy gets the time
  // it needs and a storage that stopped responding no more than the limit.
  auto clean = [&]() -> bool {
    if (written.empty()) return !left_behind;
    auto st = Watched(base::Background(), *dest, stall, [&](const base::ContextPtr& c, stallWatch* watch) {
      return RemoveWritten(c, *dest, rel, written, watch);
    });
    if (!st) {
      log.Printf("Could not remove what the copy wrote to {}: {} \xe2\x80\x94 housekeeping tries again",
                 target.name, st.error().Message());
      left_behind = true;
    }
    written.clear();
    return !left_behind;
  };
  auto fail = [&](base::Error err) -> base::Status {
    loc.status = store::LocationStatus::kFailed;
    loc.error = err.Message();
    if (!clean()) {
      // The record is what tells housekeeping where the leftover lies.
      loc.status = store::LocationStatus::kRemoving;
      loc.error += " (the files it wrote could not all be removed)";
    }
    (void)r.store->UpdateLocation(loc);
    return base::Fail(std::move(err));
  };

  int64_t stored = 0;
  for (const auto& f : run.files) stored += f.size;
  task->SetEstimate(stored);
  const auto started = std::chrono::steady_clock::now();

  std::vector<std::string> refused;  // sources that could not be read or proved damaged
  for (const auto* src : sources) {
    if (ctx->Done()) break;
    auto st_rec = r.store->GetStorage(*src->storage_id);
    auto source = st_rec ? r.storage->Get(*st_rec)
                         : base::Result<std::unique_ptr<storage::Backend>>(base::Fail(st_rec.error()));
    if (!source) {
      refused.push_back(src->storage_name + ": " + source.error().Message());
      continue;
    }
    std::string folder;
    if ((*source)->IsLocal()) {
      folder = (*source)->LocalPath(src->path);
      if (folder.empty()) {
        refused.push_back(src->storage_name + ": invalid path " + src->path);
        continue;
      }
    } else {
      task->SetPhase("download");
      task->SetUploadPct(0);
      work = (fs::path(r.stagingRoot()) / fmt::format("work-copy-{}", run.id)).string();
      std::error_code ec;
      fs::remove_all(work, ec);
      fs::create_directories(work, ec);
      if (!ec) fs::permissions(work, fs::perms(0750), fs::perm_options::replace, ec);
      if (ec) return fail(base::Errorf(base::ErrorKind::kIo, "mkdir {}: {}", work, ec.message()));
      std::optional<base::Error> down;
      for (const auto& name : ours) {
        log.Printf("Downloading {} from {}", name, src->storage_name);
        // A source that stops sending is given up like a damaged one: the next good copy is read.
        auto st = Watched(ctx, **source, stall, [&](const base::ContextPtr& c, stallWatch* watch) {
          storage::Op op;
          op.log = &log;
          int64_t moved = -1;
          if (watch) {
            op.on_transferred = [watch, &moved](int64_t n) {
              if (n == moved) return;
              moved = n;
              watch->Touch();
            };
          }
          return (*source)->Download(c, src->path + "/" + name, (fs::path(work) / name).string(), &op);
        });
        if (!st) {
          down = base::Wrap(st.error(), "download {}", name);
          break;
        }
      }
      if (down) {
        if (ctx->Done()) return fail(*down);
        refused.push_back(src->storage_name + ": " + down->Message());
        continue;
      }
      folder = work;
    }
    task->SetPhase("upload");
    if (dest->IsLocal()) {
      const std::string p = dest->LocalPath(rel);
      std::error_code ec;
      if (p.empty()) ec = std::make_error_code(std::errc::invalid_argument);
      if (!ec) fs::create_directories(p, ec);
      if (!ec) fs::permissions(p, fs::perms(0750), fs::perm_options::replace, ec);
      if (ec) return fail(base::Errorf(base::ErrorKind::kIo, "mkdir {}: {}", p, ec.message()));
    }
    auto up = UploadFiles(ctx, task, run, folder, *dest, rel, log, written, stall);
    if (up) break;
    // Damaged data at the source: clean up and read the run from its next good copy. Any other
    // failure is the target's or the transfer's and ends the copy.
    if (!ctx->Done() && base::Is(up.error(), base::ErrorKind::kCorrupt)) {
      log.Printf("The copy on {} is damaged: {}", src->storage_name, up.error().Message());
      refused.push_back(src->storage_name + ": " + up.error().Message());
      // Proven damaged: it is no copy to restore or copy from any more, as after a verification.
      r.failDamagedCopies(run.id, {{src->id, up.error().Message()}}, log, "a copy");
      if (!clean()) return fail(up.error());
      continue;
    }
    return fail(up.error());
  }
  if (written.empty()) {
    if (ctx->Done()) return fail(base::Error(base::ErrorKind::kCanceled, "canceled"));
    std::string joined;
    for (const auto& e : refused) joined += (joined.empty() ? "" : "; ") + e;
    return fail(base::Errorf(base::ErrorKind::kCorrupt, "no good copy to read from: {}", joined));
  }
  auto checked = checkStored(ctx, *dest, rel, run.files, stall);
  if (!checked) return fail(checked.error());
  log.Printf("Storage {}: post-copy check of {}", target.name, *checked);

  loc.status = store::LocationStatus::kOk;
  loc.size_bytes = run.size_bytes;
  loc.error.clear();
  BRV_TRY(r.store->UpdateLocation(loc));
  if (run.status == store::RunStatus::kPartial) {
    if (auto now = r.store->GetRun(run.id)) {
      bool all = !now->locations.empty();
      for (const auto& l : now->locations) all = all && l.status == store::LocationStatus::kOk;
      if (all) {
        now->status = store::RunStatus::kSuccess;
        now->error.clear();
        (void)r.store->UpdateRun(*now);
      }
    }
  }
  log.Printf("Copy to {} OK in {}", target.name, humanDuration(std::chrono::steady_clock::now() - started));
  return base::Ok();
}

}  // namespace

base::Status Runner::StartCopy(int64_t run_id, int64_t storage_id) {
  BRV_TRY(beginStart());
  struct EndStart {
    Runner* r;
    ~EndStart() { r->endStart(); }
  } end{this};
  store::Run run = BRV_TRY(store->GetRun(run_id));
  if (!store::IsGood(run.status)) {
    return base::Fail(base::ErrorKind::kConflict, "only successful backups can be copied");
  }
  if (store->LocationExists(run_id, storage_id)) {
    return base::Fail(base::ErrorKind::kConflict, "the backup is already on this storage");
  }
  auto target = store->GetStorage(storage_id);
  if (!target) return base::Fail(base::Error::Wrap(target.error(), "target storage"));
  if (Task(fmt::format("copy:{}", run_id))) {
    return base::Fail(base::ErrorKind::kConflict, "this backup is already being copied");
  }
  auto [task, ctx] = addTask("copy", run_id, 0,
                             "Copy " + run.job_name + " " + run.dir_name + " \xe2\x86\x92 " + target->name);
  auto unpin = useRuns({run_id});
  go([this, task = task, ctx = ctx, run, st = *target, unpin] {
    auto opened = tasklog::Logger::Open(RunLogPath(run.id));
    std::unique_ptr<tasklog::Logger> log = opened ? std::move(*opened) : tasklog::Logger::WithoutFile();
    taskEnd end{this, task, *log, unpin};
    if (auto res = CopyRun(*this, ctx, task, run, st, *log); !res) {
      log->Printf("Copy to {} FAILED: {}", st.name, res.error().Message());
    }
  });
  return base::Ok();
}

}  // namespace brevane::runner
