// Backup preparation helpers: database selection, the bases of incremental and differential runs,
// the chain test, the post-upload check, the job's hook commands and free space.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/quote.h"
#include "internal/dbconn/dbconn.h"
#include "internal/execx/execx.h"
#include "internal/runner/internal.h"
#include "internal/store/store.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {

namespace fs = std::filesystem;

// Answers the questions a backup run asks around the copying itself: which databases it covers,
// which earlier run a differential can stand on, whether the uploaded files are present in full,
// and how much disk is left. Database selection returns names it could not find beside the list
// instead of failing. The differential check leans on chainIntact, which follows parent ids back
// to a full backup, and yields either a run or a readable reason. The remaining helpers report
// failure as a status or result, and hook describes the run to a shell command through its
// environment.
std::pair<std::vector<dbconn::DBInfo>, std::vector<std::string>> resolveDatabases(
    const store::Job& job, const std::vector<dbconn::DBInfo>& inspected) {
  std::vector<dbconn::DBInfo> out;
  std::vector<std::string> missing;
  // Names are compared exactly, so "Shop" in the job does not match "shop" on the server.
  auto named = [&](const std::string& n) {
    return std::find(job.databases.begin(), job.databases.end(), n) != job.databases.end();
  };
  switch (job.db_mode) {
    case store::JobDBMode::kExclude:
      for (const auto& d : inspected) {
        if (!d.system && !named(d.name)) out.push_back(d);
      }
      break;
    // Follows the job's order and takes a system database when it is named, unlike the other
    // modes. A repeated name gives one entry: shop, shop, blog against a server holding only shop
    // gives shop in out and blog in missing.
    case store::JobDBMode::kInclude:
      for (const auto& n : job.databases) {
        auto it = std::find_if(inspected.begin(), inspected.end(), [&](const dbconn::DBInfo& d) { return d.name == n; });
        if (it == inspected.end()) {
          missing.push_back(n);
        } else if (std::none_of(out.begin(), out.end(), [&](const dbconn::DBInfo& d) { return d.name == n; })) {
          out.push_back(*it);
        }
      }
      break;
    default:
      for (const auto& d : inspected) {
        if (!d.system) out.push_back(d);
      }
  }
  return {out, missing};
}

bool Runner::chainIntact(const store::Run& start) {
  store::Run run = start;
  // The bound ends the walk if parent ids form a loop. For full 10, incremental 11 and incremental
  // 12 it examines 12, 11, 10 and returns at 10.
  for (int examined = 0; examined < 1000; ++examined) {
    if (!store::IsGood(run.status)) return false;
    // One good copy per run is enough, and it may lie on a different storage for each link of the
    // chain.
    bool ok = std::any_of(run.locations.begin(), run.locations.end(),
                          [](const store::RunLocation& l) { return l.status == store::LocationStatus::kOk; });
    if (!ok) return false;
    if (run.type == store::RunType::kFull) return true;
    if (!run.parent_id) return false;
    auto parent = store->GetRun(*run.parent_id);
    if (!parent) return false;
    run = std::move(*parent);
  }
  return false;
}

namespace {
}  // namespace

std::pair<std::optional<store::Run>, std::string> Runner::differentialBase(
    const base::ContextPtr& ctx, const engine::Driver& driver, const store::Job& job, const store::Server& server,
    const dbconn::ServerInfo& info, const std::vector<dbconn::DBInfo>& dbs) {
  if (job.options.copy_only) return {std::nullopt, "The job takes copy-only backups, which cannot be the base of a differential"};
  auto cands = store->RetentionCandidates(job.id);
  if (!cands) return {std::nullopt, cands.error().Message()};
  const store::Run* full = nullptr;
  for (const auto& r : *cands) {
    // The first match in the order of the candidates is the only one considered: if it fails a
    // later check, no other full backup is tried.
    if (r.type == store::RunType::kFull && r.method == job.method) {
      full = &r;
      break;
    }
  }
  if (!full) return {std::nullopt, "No full backup to base a differential on"};
  if (!full->server_id || *full->server_id != server.id) {
    return {std::nullopt, fmt::format("The last full backup (#{}) belongs to another server", full->id)};
  }
  if (!chainIntact(*full)) {
    return {std::nullopt, fmt::format("The last full backup (#{}) is no longer on any storage", full->id)};
  }
  std::string host = MetaText(full->meta, "server_host");
  // Host names are compared only when both are known, so a run recorded without one is not refused
  // for it.
  if (!host.empty() && !info.hostname.empty() && host != info.hostname) {
    return {std::nullopt, fmt::format("The last full backup (#{}) was made on {}, the server is now {}", full->id,
                                      host, info.hostname)};
  }
  // An engine without this interface adds no condition of its own.
  if (const auto* d = engine::As<engine::Differ>(driver)) {
    if (auto st = d->DifferentialBase(ctx, server, *full, dbs); !st) {
      std::string reason = st.error().Message();
      if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
      return {std::nullopt, reason};
    }
  }
  return {*full, ""};
}

base::Status verifyRemote(const base::ContextPtr& ctx, storage::Backend& backend, const std::string& rel,
                          const std::vector<store::BackupFile>& files) {
  auto entries = BRV_TRY(backend.List(ctx, rel));
  for (const auto& f : files) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const storage::Entry& e) { return e.name == f.name; });
    if (it == entries.end()) return base::Fail(base::ErrorKind::kNotFound, "file {} is missing on the storage", f.name);
    // A negative listed size is not compared, so such a file passes on its name alone.
    if (it->size >= 0 && it->size != f.size) {
      return base::Fail(base::ErrorKind::kCorrupt, "file {} has the wrong size ({} != {})", f.name, it->size, f.size);
    }
  }
  return base::Ok();
}

base::Result<std::pair<uint64_t, uint64_t>> diskUsage(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Errors from creating the folder or setting its mode are not returned; the disk query decides
  // the result. The pair is total first, then free.
  if (!ec) fs::permissions(folder, fs::perms(0750), ec);
  auto du = BRV_TRY(sysinfo::DiskUsage(folder));
  return std::make_pair(du.total, du.free);
}


base::Status Runner::hook(const base::ContextPtr& ctx, tasklog::Logger& log, const std::string& command,
                          const store::Run& run, const std::string& status, const std::string& type) {
  auto hctx = base::WithTimeout(ctx, std::chrono::minutes(30));
  auto cmd = execx::Shell(hctx, command);
  // The server's environment, which Environ gives without the secret-bearing variables.
  std::vector<std::string> env = execx::Environ();
  env.push_back(fmt::format("BREVANE_RUN_ID={}", run.id));
  env.push_back("BREVANE_JOB=" + run.job_name);
  env.push_back("BREVANE_STATUS=" + status);
  env.push_back("BREVANE_METHOD=" + run.method);
  env.push_back("BREVANE_TYPE=" + type);
  env.push_back("BREVANE_DIR=" + run.job_slug + "/" + run.dir_name);
  cmd->SetEnv(std::move(env));
  // Both output streams share one writer. The command holds a raw pointer to it, so it is closed
  // only after Run has returned.
  auto w = log.Writer("[hook] ");
  cmd->SetStdout(w.get());
  cmd->SetStderr(w.get());
  base::Status st = cmd->Run();
  (void)w->Close();
  hctx->Cancel();
  return st;
}

}  // namespace brevane::runner
