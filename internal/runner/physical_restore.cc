// Physical restores: the MySQL and MariaDB chain of xbstream backups (unpacked into `full` and
// `incNN`, prepared with the backup tool, optionally put in place of the server's data directory
// with a rollback and a crash journal), and engines that restore their own physical backups.

#include "internal/runner/physical_restore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/engine/datadir.h"
#include "internal/execx/execx.h"
#include "internal/mysql/physical.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {

namespace fs = std::filesystem;

namespace {

// Interior white space is kept and text made only of blanks becomes empty, so a form field of
// spaces counts as not filled in and the callers' fallbacks apply.
std::string TrimText(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A missing key and a value that is not a string both give an empty string, so callers need a
// single test before they choose a default.
std::string MetaString(const store::RunMeta& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

// "YYYYMMDD-HHMMSS" in local time.
std::string LocalStamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Looks at the entry itself and does not follow symbolic links, so a dangling link still counts as
// present. A path that cannot be examined counts as absent.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// ---- the journal of a replacement ----

// What a replacement has done so far, kept on disk so that a crash can be undone at next start.
struct Journal {
  // Not part of the JSON: recovery takes it from the name of the file it is reading.
  std::string path;      // the journal file itself
  std::string datadir;   // the data directory being replaced
  std::string old;       // where the old data directory is kept
  // With move_back a rollback returns the files to this folder; otherwise the folder still holds
  // them all.
  std::string prepared;  // the prepared backup folder
  std::string service;
  std::string flavor;
  bool move_back = false;
  bool had_old = false;  // the data directory existed before, so the old one is renamed aside
  // Written before the action it names, so a crash leaves a journal that is at most one action
  // ahead of the disk. Rollback settles that case by looking for the old folder.
  std::string step;      // "stopping": the service may be stopped; "renamed": the old data is aside
};

nlohmann::json ToJson(const Journal& j) {
  return {{"datadir", j.datadir}, {"old", j.old},       {"prepared", j.prepared},
          {"service", j.service}, {"flavor", j.flavor}, {"move_back", j.move_back},
          {"had_old", j.had_old}, {"step", j.step}};
}

// ApplyPhysical writes its journals here and RecoverApplies scans the same folder, so both must
// take the path from this function.
std::string JournalDir(const Runner& r) { return (fs::path(r.data_dir) / "apply").string(); }

// Writes the journal durably: a temporary file synced to disk, renamed over the journal, the
// folder synced.
base::Status SaveJournal(const Journal& j) {
  std::error_code ec;
  fs::create_directories(fs::path(j.path).parent_path(), ec);
  if (ec)
    return base::Fail(base::ErrorKind::kIo, "mkdir {}: {}", fs::path(j.path).parent_path().string(),
                      ec.message());
  // The temporary name ends in ".tmp", so a leftover from a crash is passed over by
  // RecoverApplies, which reads only names with the extension ".json".
  const std::string tmp = j.path + ".tmp";
  const std::string text = ToJson(j).dump();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrorKind::kIo, "could not write {}", tmp);
  // A short write counts as a failure. The sync comes before the rename so that the journal's name
  // cannot point at contents that never reached the disk; a reader finds either the previous
  // journal or the complete new one.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), j.path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrorKind::kIo, "could not write {}", j.path);
  }
  // The rename itself lives in the folder, so the folder is synced too. This part is best effort:
  // a folder that cannot be opened does not fail the save.
  int dfd = ::open(fs::path(j.path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

// Removing the journal also gives up the claim on the data directory, so it comes after the
// replacement has succeeded or been undone. A journal that is already gone is no error.
void DropJournal(const Journal& j) {
  std::error_code ec;
  fs::remove(j.path, ec);
}

// Moves everything below from into into (merging folders that exist on both sides): the data that
// a move-back took out of the prepared folder goes back there. An entry present on both sides is
// left where it is in into.
void MoveInto(const fs::path& from, const fs::path& into, std::vector<std::string>& problems) {
  // Works one level at a time and recurses only where both sides have a folder. If into already
  // has "db1", the files of from's "db1" that are absent there are moved one by one; if it has no
  // "db1", the whole folder moves with one rename. Failures are collected in problems and the walk
  // goes on, so one bad file does not keep the others from returning.
  std::error_code ec;
  fs::create_directories(into, ec);
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path src = it->path();
    const fs::path dst = into / src.filename();
    std::error_code e;
    // The link's own status is used, so a link to a folder is moved as a link and not walked into.
    const bool src_dir = fs::is_directory(fs::symlink_status(src, e));
    if (!Exists(dst.string())) {
      fs::rename(src, dst, e);
      if (e) {
        // Another file system: copy, then remove the source.
        std::error_code ce;
        fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ce);
        if (ce) {
          problems.push_back(fmt::format("{}: {}", src.string(), ce.message()));
          continue;
        }
        // Reached only after a complete copy; when the copy fails, the source stays and is
        // reported to the caller.
        fs::remove_all(src, ce);
      }
    } else if (src_dir && fs::is_directory(fs::symlink_status(dst, e))) {
      MoveInto(src, dst, problems);
    }
  }
}

// Puts the old data directory back after a failed or interrupted replacement: the prepared data
// returns to the prepared folder (after a move-back) or is dropped (after a copy-back, the
// prepared folder still has it), the old folder is renamed back and the service started.
// Returns false when the old data directory could not be put back (the journal then stays).
bool Rollback(const Journal& j, tasklog::Logger& log) {
  // Decides by what is on disk, not by the journal's step, so the same code serves a failure in
  // ApplyPhysical and a crash found by RecoverApplies. Three things matter: whether there was an
  // old directory, whether it now stands at j.old, and whether something stands at j.datadir.
  std::error_code ec;
  // Interrupted between the journal and the rename: the data directory is still the original.
  const bool renamed = !j.had_old || Exists(j.old);
  // When had_old is set but j.old is missing, the data directory is still the original and must
  // not be touched. With had_old unset, whatever stands there was created by the replacement and
  // may go.
  if (renamed && Exists(j.datadir)) {
    if (j.move_back && !j.prepared.empty()) {
      std::vector<std::string> problems;
      MoveInto(j.datadir, j.prepared, problems);
      for (const auto& p : problems) log.Printf("Could not move back into the prepared folder: {}", p);
      if (!problems.empty()) {
        // Keep what could not be moved instead of deleting the only copy of the prepared data.
        std::string keep = j.datadir + ".failed-restore-" + LocalStamp();
        fs::rename(j.datadir, keep, ec);
        if (!ec) log.Printf("The data that could not be moved back is kept at {}", keep);
      }
    }
    // After a move-back only emptied folders and entries that the prepared folder also has are
    // left here; after a copy-back it is the whole copy. It has to go because the old folder
    // cannot be renamed over a folder with contents.
    if (Exists(j.datadir)) fs::remove_all(j.datadir, ec);
  }
  // Stays true when there is no old folder to return, as when the server had no data directory
  // before. The journal is then dropped, since nothing is left to undo.
  bool back = true;
  if (Exists(j.old)) {
    fs::rename(j.old, j.datadir, ec);
    if (ec) {
      log.Printf("Rollback failed: {}. Run it yourself: mv {} {}", ec.message(), j.old, j.datadir);
      back = false;
    }
  }
  (void)engine::RunSimple(base::Background(), log, "systemctl", {"start", "--", j.service});
  return back;
}

// The first of the usual service names that systemd knows.
std::string ProbeService(const base::ContextPtr& ctx) {
  // "systemctl cat" succeeds when a unit file exists, whether or not the service is running, so a
  // stopped server is found as well. The order matters on a host with several of these units: the
  // first match wins.
  for (const char* name : {"mariadb", "mysql", "mysqld"}) {
    execx::Cmd cmd(ctx, "systemctl", {"cat", std::string(name) + ".service"});
    if (cmd.Run()) return name;
  }
  return {};
}

// Everything up to the first SaveJournal only checks, so a refusal there leaves the service and
// its data as they were. From then on the order is journal, stop, rename aside, fill, start, and
// the journal is dropped last. Each setting comes from the request first and then from the target
// server's record.
base::Status ApplyPhysical(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                           const engine::Env& env, const std::string& flavor, const std::string& prepared,
                           const std::optional<store::Server>& target, const RestoreRequest& req,
                           int threads) {
  tasklog::Logger& log = *env.log;
  if (task) task->SetPhase("apply");
  std::string datadir = TrimText(req.datadir);
  if (datadir.empty() && target) datadir = target->datadir;
  std::string service = TrimText(req.service_name);
  if (service.empty() && target) service = target->service_name;
  std::string user = TrimText(req.os_user);
  if (user.empty() && target) user = target->os_user;

  BRV_TRY(CheckApplyDatadir(datadir));
  // The trailing slash has to go because the name of the old folder is made by appending to this
  // path. "/var/lib/mysql/" would give "/var/lib/mysql/.before-restore-...", a place inside the
  // folder being renamed, while "/var/lib/mysql" gives a sibling.
  datadir = fs::path(datadir).lexically_normal().string();
  if (datadir.size() > 1 && datadir.back() == '/') datadir.pop_back();
  if (service.empty()) service = ProbeService(ctx);
  if (service.empty()) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "could not determine the MySQL/MariaDB service name (enter it in the form)");
  }
  if (user.empty()) user = "mysql";
  BRV_TRY(engine::CheckDatadir(datadir, service, user, r.data_dir, MySQLDatadirMarkers(), "MySQL/MariaDB"));

  Journal j;
  // The file name is derived from the data directory, so two replacements of the same directory
  // meet at the same journal.
  j.path = (fs::path(JournalDir(r)) / (engine::SafeFileName(datadir) + ".json")).string();
  j.datadir = datadir;
  j.old = datadir + ".before-restore-" + LocalStamp();
  j.prepared = prepared;
  j.service = service;
  j.flavor = flavor;
  j.move_back = req.move_back;
  j.had_old = Exists(datadir);
  // The journal is also the claim on the data directory: a second replacement waits its turn.
  if (Exists(j.path)) {
    // A journal left by a crash blocks new replacements of this directory until RecoverApplies has
    // dealt with it at a start.
    return base::Fail(base::ErrorKind::kConflict,
                      "another replacement of {} is running or was interrupted (journal {})", datadir,
                      j.path);
  }
  // Saved before the service is stopped: after a crash in between, recovery knows which service to
  // start again. Starting one that still runs does no harm.
  j.step = "stopping";
  BRV_TRY(SaveJournal(j));

  log.Printf("=== APPLYING TO DATADIR {} (service {}) ===", datadir, service);
  if (auto st = engine::RunSimple(ctx, log, "systemctl", {"stop", "--", service}); !st) {
    DropJournal(j);
    return base::Fail(base::Error::Wrap(st.error(), "could not stop the service"));
  }
  if (Exists(datadir)) {
    log.Printf("Renaming the old datadir \xe2\x86\x92 {}", j.old);
    // Saved before the rename, not after it. In the other order a crash in between would leave a
    // "stopping" journal with the data already moved aside, and recovery would start the service
    // without its data and drop the journal.
    j.step = "renamed";
    if (auto st = SaveJournal(j); !st) {
      (void)engine::RunSimple(base::Background(), log, "systemctl", {"start", "--", service});
      DropJournal(j);
      return st;
    }
    std::error_code ec;
    // The new name is in the same parent folder, so this is normally a rename within one file
    // system and needs no extra space. It fails when the data directory is itself a mount point;
    // the service is then started again on the untouched data.
    fs::rename(datadir, j.old, ec);
    if (ec) {
      (void)engine::RunSimple(base::Background(), log, "systemctl", {"start", "--", service});
      DropJournal(j);
      return base::Fail(base::ErrorKind::kIo, "could not rename the old datadir: {}", ec.message());
    }
  } else {
    // Nothing is set aside here. With had_old unset, a rollback just removes the new directory.
    j.step = "renamed";
    BRV_TRY(SaveJournal(j));
  }

  // Each failure after the old directory is out of the way goes through here, so that the old data
  // returns before the error does. The journal stays when the rollback fails, which keeps the
  // claim and lets the next start try again. The caller gets the original error, not the
  // rollback's outcome.
  auto fail = [&](base::Error err) -> base::Status {
    log.Printf("ERROR: {} \xe2\x80\x94 rolling back to the old datadir", err.Message());
    if (Rollback(j, log)) DropJournal(j);
    return base::Fail(std::move(err));
  };
  {
    std::error_code ec;
    fs::create_directories(datadir, ec);
    // Set explicitly because the mode of a new folder otherwise depends on the process's umask.
    if (!ec) fs::permissions(datadir, fs::perms(0750), fs::perm_options::replace, ec);
    if (ec) return fail(base::Errorf(base::ErrorKind::kIo, "mkdir {}: {}", datadir, ec.message()));
  }
  // With move_back the files leave the prepared folder, which saves space and time but means a
  // later failure has to carry them back; MoveInto does that in the rollback.
  if (auto st = mysql::CopyBack(env, flavor, prepared, datadir, req.move_back, threads); !st)
    return fail(st.error());
  // The files belong to the user that ran the restore until this point, and the server could not
  // open them under its own account.
  if (auto st = engine::RunSimple(ctx, log, "chown", {"-R", "--", user + ":" + user, datadir}); !st) {
    return fail(st.error());
  }
  // Resets the SELinux labels where the tool is installed. The result is ignored, so a failure
  // here does not undo the replacement.
  if (execx::LookPath("restorecon")) (void)engine::RunSimple(ctx, log, "restorecon", {"-R", datadir});
  if (auto st = engine::RunSimple(ctx, log, "systemctl", {"start", "--", service}); !st) {
    log.Print("The service failed to start with the new data.");
    return fail(base::Error::Wrap(st.error(), "could not start the service"));
  }
  // The replacement counts as done only once the service has started. Until this line a crash
  // leads to a rollback at the next start.
  DropJournal(j);
  log.Printf("Service {} is running with the restored data.", service);
  if (Exists(j.old)) {
    log.Printf(
        "The old datadir is kept at {} \xe2\x80\x94 delete it manually once you have verified the restore.",
        j.old);
  }
  return base::Ok();
}

// Unpacks the whole chain first and prepares it afterwards, always into an empty folder, so files
// of an earlier restore cannot mix with this one. The result in "full" is either handed to
// ApplyPhysical or left there with instructions in the log.
base::Status RestoreMySQLPhysical(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                                  const engine::Env& env, const store::Run& run,
                                  const std::optional<store::Server>& target, const std::string& passphrase,
                                  const RestoreRequest& req) {
  tasklog::Logger& log = *env.log;
  std::string flavor = MetaString(run.meta, "flavor");
  // Backups whose metadata names no flavor are handled as MySQL.
  if (flavor.empty()) flavor = "mysql";
  std::vector<store::Run> chain = BRV_TRY(backupChain(*r.store, run));
  const std::string dir = BRV_TRY(restoreDir(r, run, req.target_dir));
  BRV_TRY(keptDir(r, dir));
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that does not exist yet sets ec and passes; only one that opens and has an entry is
    // refused.
    if (!ec && it != fs::directory_iterator()) {
      return base::Fail(base::ErrorKind::kConflict, "target directory {} is not empty", dir);
    }
  }
  const size_t n = chain.size();
  log.Printf("Restore chain: {} backup(s) (1 full + {} incremental), directory: {}", n, n - 1, dir);

  int64_t compressed = 0;
  for (const auto& c : chain) compressed += c.size_bytes;
  {
    const fs::path parent = fs::path(dir).parent_path();
    std::error_code ec;
    // The mode is set only on a parent created here; an existing one keeps its own.
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (!ec) fs::permissions(parent, fs::perms(0750), fs::perm_options::replace, ec);
    }
    // For information only: little free space does not stop the restore, because the size after
    // extraction is not known here.
    if (auto du = sysinfo::DiskUsage(parent.string())) {
      log.Printf("Free space: {} / {} (compressed data {}; more is needed after extraction)",
                 humanBytes(static_cast<int64_t>(du->free)), humanBytes(static_cast<int64_t>(du->total)),
                 humanBytes(compressed));
    }
  }
  if (task) {
    task->SetPhase("download");
    task->SetEstimate(compressed);
  }
  const int threads = req.threads < 1 ? 4 : RestoreThreads(req.threads);
  const std::string full = (fs::path(dir) / "full").string();
  std::vector<std::string> incs;
  for (size_t i = 0; i < n; ++i) {
    const store::Run& c = chain[i];
    const bool last = i + 1 == n;
    // The storage location chosen in the request applies to the backup being restored, the last in
    // the chain. The earlier ones are passed 0 and are not tied to that choice.
    auto picked = r.pickLocation(c, last ? req.location_id : 0);
    if (!picked) return base::Fail(base::Wrap(picked.error(), "backup #{}", c.id));
    const store::BackupFile* file = nullptr;
    for (const auto& f : c.files) {
      if (f.kind == engine::kFileXBStream) file = &f;
    }
    if (!file) return base::Fail(base::ErrorKind::kNotFound, "backup #{} has no xbstream file", c.id);
    std::string dest = full;
    if (i > 0) {
      // The full backup has index 0, so the increments are numbered from 1: a chain of three gives
      // full, inc01 and inc02.
      dest = (fs::path(dir) / fmt::format("inc{:02d}", i)).string();
      incs.push_back(dest);
    }
    log.Printf("[{}/{}] Downloading & extracting {} {} ({}) from {}", i + 1, n, store::ToString(c.type),
               c.dir_name, humanBytes(file->size), picked->location.storage_name);
    std::shared_ptr<storage::Backend> backend(std::move(picked->backend));
    // A passphrase stored with the backup takes precedence over the one given for the restore,
    // since the backups of a chain may have been encrypted with different ones.
    restoreSource source(task, c, picked->location, backend, c.passphrase.empty() ? passphrase : c.passphrase,
                         env.log);
    engine::OpenedFile opened = BRV_TRY(source.Open(ctx, *file));
    base::Status extracted = mysql::ExtractXbstream(env, flavor, *opened.reader, dest, threads);
    // Called even when the extraction failed, and both results are held back until the damage
    // check below. Returning at once would lose the proof that this stored copy is damaged.
    base::Status compared = opened.done(extracted.has_value());
    if (auto proof = source.Damage()) {
      r.failDamagedCopies(c.id, {{source.location().id, *proof}}, log, "a restore");
    }
    // The extraction error is reported first when both steps failed.
    BRV_TRY(extracted);
    BRV_TRY(compared);
  }

  if (task) task->SetPhase("prepare");
  const std::string memory = TrimText(req.use_memory).empty() ? "1G" : TrimText(req.use_memory);
  if (!incs.empty()) {
    log.Print("Preparing the full backup (apply-log-only)...");
    // The full backup gets only its redo log applied. Rolling back unfinished transactions now
    // would change pages that the increments still build on.
    BRV_TRY(mysql::Prepare(env, flavor, full, "", true, memory));
    for (size_t k = 0; k < incs.size(); ++k) {
      log.Printf("Applying incremental {}/{}...", k + 1, incs.size());
      // The flag is true for all increments but the last. With two, k = 0 gives 1 < 2, log only,
      // and k = 1 gives 2 < 2, false, so the last pass also finishes the rollback and leaves data
      // a server can start on.
      BRV_TRY(mysql::Prepare(env, flavor, full, incs[k], k + 1 < incs.size(), memory));
      std::error_code ec;
      // An applied increment is no longer needed, and removing it at once frees space before the
      // next one. A restore that fails later therefore has to download the chain again.
      fs::remove_all(incs[k], ec);
    }
  } else {
    log.Print("Preparing the full backup...");
    BRV_TRY(mysql::Prepare(env, flavor, full, "", false, memory));
  }
  log.Printf("The backup has been prepared at: {}", full);

  if (req.apply) return ApplyPhysical(r, ctx, task, env, flavor, full, target, req, threads);
  const std::string tool = flavor == "mariadb" ? "mariabackup" : "xtrabackup";
  log.Print("Not applied to MySQL. To use it manually:");
  log.Print("  systemctl stop <mysql|mariadb>; mv <datadir> <datadir>.old; mkdir <datadir>");
  log.Printf("  {} --copy-back --target-dir={} --datadir=<datadir>", tool, full);
  log.Print("  chown -R mysql:mysql <datadir>; systemctl start <mysql|mariadb>");
  log.Print(
      "For another machine (e.g. a database host reached through an agent), copy the directory there and run "
      "the "
      "commands above on it:");
  log.Printf("  rsync -a {}/ <host>:/var/tmp/brevane-restore/   (then --target-dir=/var/tmp/brevane-restore)",
             full);
  return base::Ok();
}

// For an engine that restores its own backups: this function settles the source, the target and
// the user, and the driver does the rest. Only the given run is opened here, with no chain walk.
base::Status RestoreByDriver(Runner& r, const base::ContextPtr&, const Runner::TaskPtr& task,
                             const engine::Env& env, const engine::PhysicalRestorer& driver,
                             const store::Run& run, const std::optional<store::Server>& target,
                             const std::string& passphrase, const RestoreRequest& req,
                             const std::optional<engine::Replay>& replay) {
  auto picked = BRV_TRY(r.pickLocation(run, req.location_id));
  std::shared_ptr<storage::Backend> backend(std::move(picked.backend));
  restoreSource source(task, run, picked.location, backend, passphrase, env.log);
  engine::PhysicalSpec spec;
  spec.run = run;
  spec.replay = replay;
  spec.os_user = TrimText(req.os_user);
  if (spec.os_user.empty() && target) spec.os_user = target->os_user;
  // Either a data directory is replaced or the backup is unpacked into a folder, so only one of
  // spec.apply and spec.dir is filled.
  if (req.apply) {
    engine::ApplySpec a;
    a.datadir = TrimText(req.datadir);
    if (a.datadir.empty() && target) a.datadir = target->datadir;
    a.service = TrimText(req.service_name);
    if (a.service.empty() && target) a.service = target->service_name;
    if (a.datadir.empty()) return base::Fail(base::ErrorKind::kInvalid, "no data directory to replace");
    a.datadir = fs::path(a.datadir).lexically_normal().string();
    a.data_dir = r.data_dir;
    spec.apply = a;
  } else {
    spec.dir = BRV_TRY(restoreDir(r, run, req.target_dir));
    BRV_TRY(keptDir(r, spec.dir));
  }
  auto restored = driver.RestorePhysical(env, source, spec);
  // Checked whether or not the driver succeeded, so a damaged copy is recorded before the driver's
  // result is returned.
  if (auto proof = source.Damage()) {
    r.failDamagedCopies(run.id, {{source.location().id, *proof}}, *env.log, "a restore");
  }
  return restored;
}

}  // namespace

// Names found at the top of a MySQL or MariaDB data directory. The list covers both servers, so no
// single installation needs to have them all. It is built on first use and the reference stays
// valid for the life of the program.
const std::vector<std::string>& MySQLDatadirMarkers() {
  static const std::vector<std::string> m = {"mysql",       "ibdata1",      "mysql.ibd", "aria_log_control",
                                             "ib_logfile0", "#innodb_redo", "auto.cnf",  "undo_001",
                                             "ibtmp1"};
  return m;
}

// Judges the path as text and does not touch the disk. It runs before a replacement and again on
// each journal at recovery, because the path may later be renamed or removed with all its
// contents.
base::Status CheckApplyDatadir(const std::string& datadir) {
  const std::string clean = datadir.empty() ? std::string() : fs::path(datadir).lexically_normal().string();
  std::string trimmed = clean;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The path must be absolute and longer than five characters once cleaned: "/data" has five and
  // is refused, "/var/lib/mysql" passes. Cleaning comes first, so "/var/lib/../" is judged as
  // "/var" and refused too.
  if (trimmed.empty() || trimmed[0] != '/' || trimmed == "/" || trimmed == "." || trimmed.size() <= 5) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid datadir: {}", base::Quote(datadir));
  }
  return base::Ok();
}

// The driver's own restorer is preferred when it has one; all others take the xbstream path. The
// replay is handed only to a driver's restorer.
base::Status RestorePhysical(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                             const engine::Env& env, const engine::Driver& driver, const store::Run& run,
                             const std::optional<store::Server>& target, const std::string& passphrase,
                             const RestoreRequest& req, const std::optional<engine::Replay>& replay) {
  if (const auto* own = engine::As<engine::PhysicalRestorer>(driver)) {
    return RestoreByDriver(r, ctx, task, env, *own, run, target, passphrase, req, replay);
  }
  return RestoreMySQLPhysical(r, ctx, task, env, run, target, passphrase, req);
}

// Must run before new replacements can begin: the journal of a running one looks the same as that
// of an interrupted one and would be rolled back. Without a journal folder the loop is not
// entered.
void RecoverApplies(Runner& r) {
  std::error_code ec;
  for (fs::directory_iterator it(JournalDir(r), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    auto log = tasklog::Logger::WithoutFile();
    if (p.extension() != ".json") continue;
    std::ifstream in(p);
    nlohmann::json doc = base::ParseJSONOrDiscarded<nlohmann::json>(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    Journal j;
    j.path = p.string();
    if (!doc.is_object()) {
      base::Logf("recover: unreadable replacement journal {} left in place", j.path);
      continue;
    }
    // A missing or wrongly typed field reads as empty. An empty datadir then fails the path check
    // below, so a damaged journal moves nothing.
    auto text = [&](const char* k) {
      return doc.contains(k) && doc[k].is_string() ? doc[k].get<std::string>() : "";
    };
    j.datadir = text("datadir");
    j.old = text("old");
    j.prepared = text("prepared");
    j.service = text("service");
    j.flavor = text("flavor");
    j.step = text("step");
    auto flag = [&](const char* k) { return doc.contains(k) && doc[k].is_boolean() && doc[k].get<bool>(); };
    j.move_back = flag("move_back");
    j.had_old = flag("had_old");
    // The journal names the folders to act on: the same checks as before the replacement.
    if (!CheckApplyDatadir(j.datadir) || j.old.rfind(j.datadir + ".before-restore-", 0) != 0 ||
        !engine::CheckDatadir(j.datadir, j.service, "mysql", r.data_dir, MySQLDatadirMarkers(),
                              "MySQL/MariaDB")) {
      base::Logf("recover: replacement journal {} does not describe a data directory; left in place", j.path);
      continue;
    }
    // At this step the data had not been moved, so starting the service is enough. Any other step
    // goes through Rollback, which looks at the disk to see how far the replacement came.
    if (j.step == "stopping") {
      base::Logf("recover: a replacement of {} stopped before the old data was moved; starting {}", j.datadir,
                 j.service);
      (void)engine::RunSimple(base::Background(), *log, "systemctl", {"start", "--", j.service});
      DropJournal(j);
      continue;
    }
    base::Logf("recover: rolling back the interrupted replacement of {} (old data at {})", j.datadir, j.old);
    if (Rollback(j, *log)) {
      DropJournal(j);
    } else {
      base::Logf("recover: could not put {} back; the journal {} stays", j.old, j.path);
    }
    // This logger has no file, so its last lines are copied to the program's log; they include the
    // manual "mv" command when the old folder could not be renamed back.
    for (const auto& line : log->Tail(20)) base::Logf("recover: {}", line);
  }
}

}  // namespace brevane::runner
