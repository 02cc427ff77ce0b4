// The program-file swap beside the running file, the kept previous version, snapshots, the test
// run of a new program file and the steps of a rollback.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/execx/execx.h"
#include "internal/update/state.h"
#include "internal/update/update.h"

namespace brevane::update {

namespace {

using base::ErrorKind;
namespace fs = std::filesystem;

// Reports a named point between two on-disk changes. With no hook set it does nothing.
void Step(std::string_view name) {
  if (StepHook()) StepHook()(name);
}

// Makes a rename in path's directory durable. This is best effort: if the directory cannot be
// opened, as with a bare file name whose parent path is empty, the sync is skipped.
void SyncDir(const std::string& path) {
  int fd = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Reads errno, so it must run straight after the failed call, before any close or unlink can
// overwrite it. Only ENOENT becomes kNotFound.
base::Status Errno(const char* what, const std::string& path) {
  return base::Fail(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, "{} {}: {}", what, path,
                    std::strerror(errno));
}

}  // namespace

// Hands out a reference to one process-wide hook that starts as Probe, so assigning through it
// replaces the test run for all later callers.
ProbeFn& ProbeHook() {
  static ProbeFn hook = Probe;
  return hook;
}

StepFn& StepHook() {
  static StepFn hook;
  return hook;
}

// Stays in exe's own directory, so that the later rename does not cross file systems. A dot counts
// only within the file name: "/opt/app.exe" gives "/opt/app.new.exe", while "/opt/v1.2/app" gives
// "/opt/v1.2/app.new".
std::string NewPath(const std::string& exe) {
  size_t sep = exe.find_last_of("/\\");
  size_t start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = exe.rfind('.');
  if (dot == std::string::npos || dot < start) return exe + ".new";
  return exe.substr(0, dot) + ".new" + exe.substr(dot);
}

// Missing files are fine, as the unlink results are ignored. Call it only once the swap is final,
// because undoing a swap in RollBackSteps reads exe.old.
void Cleanup(const std::string& exe) {
  ::unlink((exe + ".old").c_str());
  ::unlink(NewPath(exe).c_str());
}

// Expects new_path to be complete and on exe's file system. On success the former program is left
// at exe.old and new_path no longer exists.
base::Status ReplaceBinary(const std::string& exe, const std::string& new_path) {
  std::string old = exe + ".old";
  ::unlink(old.c_str());
  // The old file gets its second name first, so that exe is never missing: the swap itself is one
  // rename over it.
  if (::link(exe.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    // These errors mean that a hard link cannot be made here, for example on a file system without
    // them, so a full copy serves as the kept file. Other errors end the swap with exe untouched.
    if (errno != EPERM && errno != EXDEV && errno != EMLINK) return Errno("link", exe);
    BRV_TRY(CopyFile(exe, old, 0755));
  }
  Step("replace:kept");
  // The rename changes only the directory entry: a process already running the old file keeps its
  // inode, and whoever opens exe gets either the whole old file or the whole new one.
  if (::rename(new_path.c_str(), exe.c_str()) != 0) return Errno("rename", new_path);
  SyncDir(exe);
  Step("replace:swapped");
  return base::Ok();
}

// Writes to dst.tmp, syncs it and only then renames it over dst, so a failure before the rename
// leaves an existing dst as it was.
base::Status CopyFile(const std::string& src, const std::string& dst, uint32_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src);
  std::error_code ec;
  fs::create_directories(fs::path(dst).parent_path(), ec);
  if (!ec) ::chmod(fs::path(dst).parent_path().c_str(), 0750);
  std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // The error is built before the close, which could change errno.
    auto st = Errno("open", tmp);
    ::close(in);
    return st;
  }
  base::Status st;
  // The mode given to open is narrowed by the umask and ignored for a leftover tmp file, so it is
  // set again: under umask 077, 0755 would otherwise become 0700.
  if (::fchmod(out, mode) != 0) st = Errno("chmod", tmp);
  std::vector<char> buf(256 * 1024);
  while (st) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Errno("read", src);
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked. If 262144 were read and 100000 written, the next
    // round writes the remaining 162144 from that offset.
    for (ssize_t off = 0; st && off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        st = Errno("write", tmp);
      else
        off += w;
    }
  }
  // The data must reach the disk before the rename, or a crash could leave dst naming a file with
  // incomplete contents.
  if (st && ::fsync(out) != 0) st = Errno("sync", tmp);
  // The close runs even after an earlier error, but its own failure is reported only when nothing
  // failed before it.
  if (::close(out) != 0 && st) st = Errno("close", tmp);
  ::close(in);
  if (st && ::rename(tmp.c_str(), dst.c_str()) != 0) st = Errno("rename", dst);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  SyncDir(dst);
  return st;
}

// The program is copied first, so a failed copy leaves the VERSION file beside it unchanged.
base::Status SavePrevious(const std::string& data_dir, const std::string& exe, const std::string& version) {
  if (auto st = CopyFile(exe, PreviousExe(data_dir), 0755); !st)
    return base::Fail(base::Wrap(st.error(), "could not keep a copy of the current binary"));
  std::string vpath = (fs::path(PreviousExe(data_dir)).parent_path() / "VERSION").string();
  int fd = ::open(vpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Errno("open", vpath);
  std::string line = version + "\n";
  base::Status st;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) st = Errno("write", vpath);
  if (st && ::fsync(fd) != 0) st = Errno("sync", vpath);
  ::close(fd);
  return st;
}

// Tests by really creating and removing the file. An existing file at path is truncated and
// deleted, so pass only a name whose contents may be lost.
base::Status Writable(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Errno("open", path);
  ::close(fd);
  if (::unlink(path.c_str()) != 0) return Errno("remove", path);
  return base::Ok();
}

void PruneSnapshots(const std::string& data_dir, int keep) {
  std::vector<fs::path> snaps;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Dir(data_dir), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("brevane-") && name.ends_with(".db")) snaps.push_back(e.path());
  }
  if (static_cast<int>(snaps.size()) <= keep) return;
  // Newest first, so that the entries from index keep onwards are the ones to remove: with 5
  // snapshots and keep 3, indexes 3 and 4 go.
  std::sort(snaps.begin(), snaps.end(), [](const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    auto ta = fs::last_write_time(a, ea), tb = fs::last_write_time(b, eb);
    if (ea || eb || ta == tb) return a < b;
    return ta > tb;
  });
  for (size_t i = static_cast<size_t>(keep); i < snaps.size(); ++i) fs::remove(snaps[i], ec);
}

// Runs the file with the argument "version" for at most 30 seconds and compares what it prints.
// Both output streams go into one text, so a start-up error also shows in the message.
base::Status Probe(const base::ContextPtr& ctx, const std::string& path, const std::string& version) {
  auto pctx = base::WithTimeout(ctx, std::chrono::seconds(30));
  base::StringWriter out;
  execx::Cmd cmd(pctx, path, {"version"});
  cmd.SetStdout(&out);
  cmd.SetStderr(&out);
  auto st = cmd.Run();
  std::string text = out.str;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t a = text.find_first_not_of(" \t\r\n");
  text = a == std::string::npos ? std::string() : text.substr(a);
  if (!st)
    return base::Fail(ErrorKind::kToolFailed, "the downloaded binary does not run on this machine: {} {}",
                      st.error().Message(), text);
  // "Brevane <version>": the version must be exactly the one expected (1.12.10 is not 1.12.1).
  std::string reported;
  if (text.starts_with("Brevane ")) {
    // Skips the 8 characters of "Brevane " and stops at the next blank, so "Brevane 1.12.1 linux"
    // yields "1.12.1". Without that prefix, reported stays empty.
    reported = text.substr(8);
    reported = reported.substr(0, reported.find_first_of(" \t\r\n"));
  }
  if (!SameVersion(reported, version))
    return base::Fail(ErrorKind::kInvalid, "the downloaded binary reports {}, expected version {}",
                      base::Quote(text), version);
  return base::Ok();
}

// Swaps the program file, then the catalogue, and can be run again after an interruption: p
// records what is already done. The caller must have set p.rolling_back_to.
base::Status RollBackSteps(const std::string& data_dir, Pending& p, const std::string& running_version,
                           const std::string& source_exe, bool* restart) {
  const std::string target = p.rolling_back_to;
  // The version whose catalogue is replaced names the snapshot kept of it.
  const std::string replaced = p.kind == "update" ? p.to_version : p.from_version;
  bool swapped_now = false;
  // Checked before anything changes, so an unusable snapshot stops the rollback while program and
  // catalogue still match.
  if (!p.db_path.empty())
    if (auto st = CheckSnapshot(p.snapshot); !st)
      return base::Fail(base::Wrap(st.error(), "restoring the database"));
  // When the target version is already the running one, the file swap is behind us and only the
  // catalogue remains.
  if (!SameVersion(running_version, target)) {
    std::string new_path = NewPath(p.exe);
    std::error_code ec;
    // A file already waiting at new_path is used as it is; otherwise source_exe is copied there.
    if (p.new_exe.empty() || !fs::exists(p.new_exe, ec) || p.new_exe != new_path) {
      BRV_TRY(CopyFile(source_exe, new_path, 0755));
      p.new_exe = new_path;
    }
    Step("rollback:copied");
    if (auto st = ReplaceBinary(p.exe, new_path); !st)
      return base::Fail(base::Wrap(st.error(), "replacing {}", p.exe));
    swapped_now = true;
    if (restart != nullptr) *restart = true;
  }
  if (!p.db_path.empty()) {
    std::error_code ec;
    auto undo_swap = [&](base::Error e) -> base::Status {
      // The catalogue could not be put back: the program file goes back too, so the pair that runs
      // stays the one that was there.
      if (swapped_now && CopyFile(p.exe + ".old", NewPath(p.exe), 0755) &&
          ReplaceBinary(p.exe, NewPath(p.exe))) {
        if (restart != nullptr) *restart = false;
      }
      return base::Fail(std::move(e));
    };
    // Taken once only: on a repeated run the catalogue may already be the restored one, and a
    // second snapshot would no longer hold the replaced version's data.
    if (p.before_rollback.empty() || !fs::exists(p.before_rollback, ec)) {
      std::string keep =
          (fs::path(Dir(data_dir)) / SnapshotName(replaced, std::chrono::system_clock::now(), true)).string();
      if (auto st = SnapshotDB(p.db_path, keep); !st) return undo_swap(st.error());
      p.before_rollback = keep;
      // Recorded before the restore, so that a run after a crash finds this snapshot and does not
      // take another.
      if (auto st = SavePending(data_dir, p); !st) return undo_swap(st.error());
      Step("rollback:kept");
    }
    if (auto st = RestoreDB(p.db_path, p.snapshot); !st)
      return undo_swap(base::Wrap(st.error(), "restoring the database"));
    Step("rollback:restored");
  }
  return base::Ok();
}

// Returns the path of the newest snapshot named for exactly this version, or an empty text when
// there is none or the folder cannot be read.
std::string SnapshotOf(const std::string& data_dir, const std::string& version) {
  const std::string prefix = "brevane-" + version + "-";
  std::string best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Dir(data_dir), ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".db") || name.ends_with("-before-rollback.db"))
      continue;
    // The 3 is the length of ".db": "brevane-1.2.3-20240102-030405.db" leaves "20240102-030405",
    // 15 characters with the dash at index 8.
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 3);
    // Only "YYYYMMDD-hhmmss": a version such as 1.2.3-rc.1 has a name that merely begins alike.
    if (stamp.size() != 15 || stamp[8] != '-' || stamp.find_first_not_of("0123456789-") != std::string::npos)
      continue;
    // Stamps have a fixed width and run from year to second, so comparing names as text orders
    // them by time.
    if (best.empty() || name > fs::path(best).filename().string()) best = e.path().string();
  }
  return best;
}

// An empty result means no objection: the target is not older than the running version, or a
// snapshot for it exists.
std::string DowngradeProblem(const std::string& data_dir, const std::string& running,
                             const std::string& target) {
  if (Compare(target, running) >= 0) return {};
  if (!SnapshotOf(data_dir, target).empty()) return {};
  return "Brevane " + target + " cannot read the catalogue of " + running +
         ", and no catalogue snapshot from before its update is kept: the older version is not installed";
}

namespace {

// "YYYY-MM-DD hh:mm:ss" (local time) of a snapshot's name stamp.
std::string SnapshotTime(const std::string& path, const std::string& version) {
  std::string name = fs::path(path).filename().string();
  // For version 1.2.3 the stamp starts at 8 + 5 + 1 = 14, and "20240102-030405" becomes
  // "2024-01-02 03:04:05".
  std::string stamp = name.substr(std::string("brevane-").size() + version.size() + 1, 15);
  if (stamp.size() != 15) return name;
  return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " + stamp.substr(9, 2) +
         ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}

}  // namespace

// Ends in one of three ways: the catalogue stays, the install is refused, or the plan names the
// snapshot to put back and the loss to confirm.
base::Result<OlderInstall> PlanOlderInstall(const std::string& data_dir, const std::string& db_path,
                                            const std::string& running, const std::string& target) {
  OlderInstall plan;
  if (Compare(target, running) >= 0) {
    plan.keeps_catalogue = true;
    return plan;
  }
  if (std::string why = DowngradeProblem(data_dir, running, target); !why.empty())
    return base::Fail(ErrorKind::kInvalid, "{}", why);
  plan.snapshot = SnapshotOf(data_dir, target);
  auto now = SchemaVersion(db_path);
  auto old = SchemaVersion(plan.snapshot);
  // With both schemas known and the current one no newer, say 7 and 7, the catalogue can stay. If
  // either cannot be read, the plan falls through to the snapshot.
  if (now && old && *now <= *old) {
    plan.keeps_catalogue = true;
    plan.snapshot.clear();
    return plan;
  }
  std::string schemas =
      now && old ? fmt::format(" (schema {}; {} reads schema {})", *now, target, *old) : std::string();
  plan.loss = fmt::format(
      "Brevane {} cannot read the catalogue of {}{}: installing it puts back the catalogue snapshot "
      "taken when {} was updated, on {}, and everything changed since then is lost (backup runs, jobs, "
      "servers, storages, notifications, settings, users and API tokens)",
      target, running, schemas, target, SnapshotTime(plan.snapshot, target));
  return plan;
}

std::string OlderInstallMessage(const Pending& p) {
  std::string m = "install of an older version (" + p.from_version + " \xe2\x86\x92 " + p.to_version + ")";
  if (!p.downgrade_snapshot.empty())
    m += ", with the catalogue snapshot from before its update put back (confirmed by " + p.by + ")";
  return m;
}

base::Status Apply(const std::string& data_dir, Pending p) {
  // For 1.13.0 to 1.12.1, the changed kind makes RollBackSteps name its kept snapshot after
  // from_version, 1.13.0, whose catalogue is being replaced.
  if (p.kind == "update" && !p.downgrade_snapshot.empty()) {
    // An older version goes back with its own catalogue: the steps of a rollback, from the
    // downloaded file, recorded so that a crash part-way is finished by the next start.
    Pending q = p;
    q.kind = "rollback";
    q.snapshot = p.downgrade_snapshot;
    q.previous = p.new_exe;
    q.result_message.clear();
    p = q;
  }
  if (p.kind == "rollback") {
    // Saved before the first change, so the record on disk already names the target if the process
    // dies during the steps.
    p.rolling_back_to = p.to_version;
    BRV_TRY(SavePending(data_dir, p));
    Step("rollback:marked");
    bool restart = false;
    std::string source = p.previous.empty() ? PreviousExe(data_dir) : p.previous;
    BRV_TRY(RollBackSteps(data_dir, p, p.from_version, source, &restart));
    // Swapped and put back: the record now waits for the confirmation of the next start.
    p.rolling_back_to.clear();
    BRV_TRY(SavePending(data_dir, p));
    Step("rollback:applied");
    return base::Ok();
  }
  // A plain update swaps only the program file and leaves the catalogue alone.
  if (auto st = ReplaceBinary(p.exe, p.new_exe); !st)
    return base::Fail(base::Wrap(st.error(), "replacing {}", p.exe));
  return base::Ok();
}

}  // namespace brevane::update
