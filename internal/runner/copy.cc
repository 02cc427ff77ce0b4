// Copying a finished run to a further storage: read from one good copy (a local one as it lies,
// a remote one through a work folder), upload, check names and sizes on the target, record the new
// copy; a "partial" run whose copies are now all good becomes "success".

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {

namespace fs = std::filesystem;

namespace {

base::Status CopyRun(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                     const store::Run& run, const store::Storage& target, tasklog::Logger& log) {
  log.Printf("=== COPY TO {} ===", target.name);
  auto picked = BRV_TRY(r.pickLocation(run, 0));
  std::unique_ptr<storage::Backend> source = std::move(picked.backend);
  auto dest = BRV_TRY(r.storage->Get(target));

  for (const auto& l : run.locations) {
    if (l.storage_id && *l.storage_id == target.id && l.status != store::LocationStatus::kOk) {
      (void)r.store->DeleteLocation(l.id);
    }
  }
  const std::string rel = run.job_slug + "/" + run.dir_name;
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
  auto fail = [&](base::Error err) -> base::Status {
    loc.status = store::LocationStatus::kFailed;
    loc.error = err.Message();
    (void)r.store->UpdateLocation(loc);
    auto limit = base::WithTimeout(base::Background(), std::chrono::minutes(2));
    (void)dest->DeleteDir(limit, rel);
    return base::Fail(std::move(err));
  };

  int64_t stored = 0;
  for (const auto& f : run.files) stored += f.size;
  task->SetEstimate(stored);
  const auto started = std::chrono::steady_clock::now();

  std::string folder;
  if (source->IsLocal()) {
    folder = source->LocalPath(picked.location.path);
    if (folder.empty())
      return fail(base::Errorf(base::ErrorKind::kInvalid, "invalid path {}", picked.location.path));
  } else {
    task->SetPhase("download");
    work = (fs::path(r.stagingRoot()) / fmt::format("work-copy-{}", run.id)).string();
    std::error_code ec;
    fs::create_directories(work, ec);
    if (!ec) fs::permissions(work, fs::perms(0750), fs::perm_options::replace, ec);
    if (ec) return fail(base::Errorf(base::ErrorKind::kIo, "mkdir {}: {}", work, ec.message()));
    std::vector<std::string> names = {"manifest.json"};
    for (const auto& f : run.files) names.push_back(f.name);
    storage::Op op;
    op.log = &log;
    for (const auto& name : names) {
      // A stored name is one plain file name; anything else would leave the work folder.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
          name.find('\\') != std::string::npos) {
        return fail(base::Errorf(base::ErrorKind::kInvalid, "invalid file name {}", name));
      }
      log.Printf("Downloading {} from {}", name, picked.location.storage_name);
      if (auto st =
              source->Download(ctx, picked.location.path + "/" + name, (fs::path(work) / name).string(), &op);
          !st) {
        return fail(base::Wrap(st.error(), "download {}", name));
      }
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
  storage::Op up;
  up.log = &log;
  up.on_progress = [task](int pct) { task->SetUploadPct(pct); };
  if (auto st = dest->UploadDir(ctx, folder, rel, &up); !st) return fail(st.error());
  if (auto st = verifyRemote(ctx, *dest, rel, run.files); !st) return fail(st.error());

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
    if (auto res = CopyRun(*this, ctx, task, run, st, *log); !res) {
      log->Printf("Copy to {} FAILED: {}", st.name, res.error().Message());
    }
    log->Close();
    removeTask(task);
    unpin();
  });
  return base::Ok();
}

}  // namespace brevane::runner
