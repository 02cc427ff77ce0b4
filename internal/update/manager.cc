// The update manager: installs and rollbacks of the running server.

#include "internal/update/manager.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/timeutil.h"

namespace brevane::update {

namespace {

using base::ErrorKind;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Writes a duration with its larger units first and drops what is below a millisecond: 12 hours
// give "12h0m0s", 5 ms give "0.005s" and zero gives "0s". Minutes are kept after hours even when
// they are 0.
std::string GoDuration(std::chrono::nanoseconds d) {
  int64_t total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Here ms holds the whole rest below a minute, seconds included. For 5430500 ms, h is 1, m is 90
  // % 60 = 30 and ms is 30500, which ends as "1h30m30.5s".
  int64_t h = total_ms / 3600000, m = total_ms / 60000 % 60, ms = total_ms % 60000;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  if (ms % 1000 == 0) {
    out += std::to_string(ms / 1000) + "s";
  } else {
    // Padding to three digits keeps 5 ms from reading as .5. The fraction is not zero in this
    // branch, so stripping zeros stops before the string is empty.
    std::string frac = fmt::format("{:03d}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    out += std::to_string(ms / 1000) + "." + frac + "s";
  }
  return out;
}

// Goes through the encoded text, so the status shows a release with the same fields as
// EncodeRelease writes.
Json ReleaseJson(const Release& r) { return base::ParseJSON<Json>(EncodeRelease(r)); }

Json ResultJson(const Result& r) { return base::ParseJSON<Json>(EncodeResult(r)); }

}  // namespace

// One shared error object, built on the first call. Begin returns it when another run holds the
// phase.
const base::Error& ErrInProgress() {
  static const base::Error e =
      base::Error::Sentinel(ErrorKind::kConflict, "an update is already in progress");
  return e;
}

std::string ContainerMessage(const std::string& label) {
  std::string place = label.empty() ? "a container" : "a container (" + label + ")";
  return "Brevane runs in " + place +
         ": update it by pulling the new image and recreating the container (docker compose pull && docker "
         "compose up -d), since a binary replaced inside the container is lost when the container is "
         "recreated";
}

// The run is cancelled under the lock but joined outside it: the run's thread takes mu_ to set its
// state, so joining with the lock held would deadlock. The join is needed because destroying a
// joinable std::thread ends the process.
Manager::~Manager() {
  {
    std::lock_guard l(mu_);
    if (cancel_) cancel_->Cancel();
  }
  if (run_.joinable()) run_.join();
}

void Manager::Log(const std::string& line) {
  if (logf) logf("update: " + line);
}

// Replaces the whole state but carries over the start time and the starter when they are blank.
// The steps of a run can thus build a fresh State with their own fields, and leftovers such as
// progress or waiting tasks vanish.
void Manager::Set(State s) {
  std::lock_guard l(mu_);
  if (s.started_at == TimePoint{}) s.started_at = state_.started_at;
  if (s.by.empty()) s.by = state_.by;
  state_ = std::move(s);
}

// The answer may be out of date as soon as the lock is released. Begin therefore repeats the test
// under its own lock, where testing and claiming are one step.
bool Manager::Busy() {
  std::lock_guard l(mu_);
  return !state_.phase.empty() && state_.phase != "idle" && state_.phase != "failed";
}

State Manager::CurrentState() {
  std::lock_guard l(mu_);
  State s = state_;
  if (s.phase.empty()) s.phase = "idle";
  return s;
}

// Call it only after Begin has succeeded, which leaves one run at a time. The join is required
// even for a thread that has finished, since assigning to a joinable std::thread ends the process.
void Manager::StartRun(std::function<void()> fn) {
  // The previous run has ended (the phase allowed a new one); its thread is joined first.
  if (run_.joinable()) run_.join();
  run_ = std::thread(std::move(fn));
}

// Claims the manager for one run by moving the phase to "checking" under the lock. A refusal
// leaves the state as it was, and a busy manager is reported before any configuration problem.
base::Result<base::ContextPtr> Manager::Begin(const std::string& kind, const std::string& by) {
  std::lock_guard l(mu_);
  if (!state_.phase.empty() && state_.phase != "idle" && state_.phase != "failed")
    return base::Fail(ErrInProgress());
  if (!container.empty()) return base::Fail(ErrorKind::kInvalid, "{}", ContainerMessage(container_label));
  if (!restart) return base::Fail(ErrorKind::kUnavailable, "updates are not available in this mode");
  if (public_keys.empty())
    return base::Fail(
        ErrorKind::kPermission,
        "updates are off: this build trusts no release signing key, and only signed releases are "
        "installed (set BREVANE_UPDATE_PUBLIC_KEY)");
  // Derived from the background context, so the run does not end with the request that started it.
  // Cancel and the destructor end it through cancel_.
  cancel_ = base::WithCancel(base::Background());
  State s;
  s.phase = "checking";
  s.kind = kind;
  s.by = by;
  s.started_at = std::chrono::system_clock::now();
  state_ = s;
  return cancel_;
}

// Ends a run in the phase "failed", from which Begin admits a new one. The target is empty when
// the run failed before a release was known. The caller must not hold mu_, which is taken here and
// in Set.
void Manager::FailRun(const std::string& kind, const std::string& target, const base::Error& err,
                      const std::string& loss) {
  std::string text = base::Is(err, ErrorKind::kCanceled) ? "cancelled" : err.Message();
  Log(kind + " failed: " + text);
  State s;
  s.phase = "failed";
  s.kind = kind;
  s.target = target;
  s.error = text;
  s.loss = loss;
  std::string by;
  {
    std::lock_guard l(mu_);
    by = state_.by;
  }
  Set(s);
  // The text must equal the one AutoTick passes to InstallWith. Failures of runs started by others
  // show in the state and the log but send no notification from here.
  if (by == "automatic update" && notify) {
    Result r;
    r.kind = kind;
    r.status = "failed";
    r.from_version = version;
    r.to_version = target;
    r.message = text;
    r.by = by;
    r.finished_at = std::chrono::system_clock::now();
    notify(r);
  }
}

// The fetch runs without the lock, so status requests are not held up by the network. A failed
// check stores its error and keeps the release found earlier, and the status can then show both.
base::Result<Release> Manager::Check(const base::ContextPtr& ctx, const std::string& server_url) {
  std::string url = server_url.empty() && server ? server().first : server_url;
  auto rel = via.Fetch(ctx, url, public_keys);
  std::string log_line;
  {
    std::lock_guard l(mu_);
    // Set after a failure too, so that AutoTick waits its usual interval before it asks again.
    checked_at_ = std::chrono::system_clock::now();
    if (!rel) {
      check_err_ = rel.error().Message();
    } else {
      check_err_.clear();
      latest_ = *rel;
      // A version is announced once, however often later checks find it. The line is logged after
      // the lock is released.
      if (Compare(rel->version, version) > 0 && rel->version != announced_) {
        announced_ = rel->version;
        log_line = fmt::format("Brevane {} is available (running {})", rel->version, version);
      }
    }
  }
  if (!log_line.empty() && logf) logf(log_line);
  return rel;
}

RollbackInfo Manager::Info(const std::optional<Result>& last) {
  if (!container.empty()) {
    RollbackInfo i;
    i.reason = ContainerMessage(container_label);
    return i;
  }
  return ComputeRollbackInfo(version, data_dir, last);
}

// Copies the shared fields in one locked block, so they belong to one moment, then reads files and
// builds the JSON without the lock.
std::string Manager::StatusJSON() {
  auto [url, source] = server ? server() : std::pair<std::string, std::string>{};
  Json j;
  std::optional<Release> latest;
  std::string check_err;
  TimePoint checked{};
  State st;
  {
    std::lock_guard l(mu_);
    latest = latest_;
    check_err = check_err_;
    checked = checked_at_;
    st = state_;
  }
  if (st.phase.empty()) st.phase = "idle";
  j["current"] = version;
  j["platform"] = kPlatform;
  j["server"] = url;
  j["server_source"] = source;
  j["latest"] = latest ? ReleaseJson(*latest) : Json(nullptr);
  j["available"] = latest && Compare(latest->version, version) > 0;
  j["checked_at"] = checked == TimePoint{} ? Json(nullptr) : Json(FormatStamp(checked));
  if (!check_err.empty()) j["check_error"] = check_err;
  j["state"] = base::ParseJSON<Json>(EncodeState(st));
  auto last = LoadResult(data_dir);
  j["last"] = last ? ResultJson(*last) : Json(nullptr);
  RollbackInfo ri = Info(last);
  Json rb{{"available", ri.available}};
  if (!ri.version.empty()) rb["version"] = ri.version;
  if (!ri.snapshot.empty()) rb["snapshot"] = ri.snapshot;
  if (!ri.reason.empty()) rb["reason"] = ri.reason;
  j["rollback"] = rb;
  SigningInfo si = Signing(public_keys);
  Json sj{{"required", si.required}};
  if (!si.keys.empty()) sj["keys"] = si.keys;
  j["signing"] = sj;
  Json aj = Json::object();
  if (policy) {
    AutoPolicy p = policy();
    aj["enabled"] = p.install;
    aj["from_hour"] = p.from_hour;
    aj["to_hour"] = p.to_hour;
    if (p.loc) aj["timezone"] = p.loc->name();
    if (p.install) {
      std::string blocked = AutoBlocked();
      if (!blocked.empty()) {
        aj["blocked"] = blocked;
      } else {
        auto now = std::chrono::system_clock::now();
        auto [start, end] = Window(now, p.from_hour, p.to_hour, p.loc);
        // A start that has passed means the window is open, and the next install can come at once.
        // With a window from 03:00, a status at 02:00 shows 03:00 and one at 03:30 shows 03:30.
        aj["next"] = FormatStamp(start > now ? start : now);
      }
    }
  } else {
    aj = Json{{"enabled", false}, {"from_hour", 0}, {"to_hour", 0}};
  }
  j["auto"] = aj;
  if (!container.empty()) j["container"] = container;
  return j.dump();
}

base::Status Manager::Install(const std::string& server_url, bool force, const std::string& by,
                              bool accept_loss) {
  return InstallWith(server_url, force, by, max_wait, accept_loss);
}

// Returns as soon as the run's thread is started. An error from here means that nothing was
// started, while later failures appear in the state.
base::Status Manager::InstallWith(const std::string& server_url, bool force, const std::string& by,
                                  std::chrono::nanoseconds longest, bool accept_loss) {
  std::string url = server_url.empty() && server ? server().first : server_url;
  // Checked ahead of Begin, so a bad address does not claim the manager.
  BRV_TRY(ManifestURL(url));
  auto ctx = BRV_TRY(Begin("update", by));
  // The arguments are captured by value because the thread outlives this call.
  StartRun([this, ctx, url, force, by, longest, accept_loss] {
    RunInstall(ctx, url, force, by, longest, accept_loss);
  });
  return base::Ok();
}

// Does the steps that can fail cheaply first: release, version, data loss, write access, download
// and test run. Only then does it wait for the tasks and back up. The running binary is not
// replaced here: the run leaves a pending record and calls restart.
void Manager::RunInstall(base::ContextPtr ctx, std::string url, bool force, std::string by,
                         std::chrono::nanoseconds longest, bool accept_loss) {
  auto rel = Check(ctx, url);
  if (!rel) return FailRun("update", "", rel.error());
  const std::string target = rel->version;
  // Stands before the version test and ignores force, so forcing an install does not get round the
  // signature.
  if (rel->signed_by.empty())
    return FailRun(
        "update", target,
        base::Errorf(ErrorKind::kPermission, "release {} refused: its signature was not verified", target));
  // Force allows the same or an older version, for example 1.4.0 over 1.4.0.
  if (!force && Compare(target, version) <= 0)
    return FailRun(
        "update", target,
        base::Errorf(ErrorKind::kInvalid, "already up to date (running {}, latest {})", version, target));
  auto file = rel->For(kPlatform);
  if (!file) return FailRun("update", target, file.error());
  auto plan = PlanOlderInstall(data_dir, db_path, version, target);
  if (!plan) return FailRun("update", target, plan.error());
  // Refused before the download. The loss is also handed over as its own field, so that the state
  // carries it apart from the error text.
  if (!plan->loss.empty() && !accept_loss)
    return FailRun(
        "update", target,
        base::Errorf(ErrorKind::kInvalid, "{} \xe2\x80\x94 it is installed only once that loss is confirmed",
                     plan->loss),
        plan->loss);
  Log(fmt::format("update to {} started by {}", target, by));
  std::string new_path = NewPath(exe);
  // Tried before the download, so that missing write access does not cost a full transfer.
  if (auto st = Writable(new_path); !st)
    return FailRun(
        "update", target,
        base::Errorf(ErrorKind::kPermission,
                     "Brevane cannot replace its own binary ({}) \xe2\x80\x94 give it write access to {}",
                     st.error().Message(), fs::path(exe).parent_path().string()));
  State s;
  s.phase = "downloading";
  s.kind = "update";
  s.target = target;
  s.total = file->size;
  Set(s);
  // Changes two fields in place instead of calling Set, which would replace the phase and target
  // as well.
  auto progress = [this](int64_t done, int64_t total) {
    std::lock_guard l(mu_);
    state_.done = done;
    state_.total = total;
  };
  if (auto st = via.Download(ctx, file->url, file->sha256, file->size, new_path, progress); !st)
    return FailRun("update", target, st.error());
  s = State{};
  s.phase = "verifying";
  s.kind = "update";
  s.target = target;
  s.message = std::string(rel->signed_by.empty() ? "SHA-256 OK" : "Signature and SHA-256 OK") +
              ", test-running the new binary";
  Set(s);
  // The new binary is test-run while tasks still go on, so one that cannot start is dropped
  // without pausing any work.
  if (auto st = ProbeHook()(ctx, new_path, target); !st) {
    ::unlink(new_path.c_str());
    return FailRun("update", target, st.error());
  }
  // After success draining is on, and the failures below must switch it off again through undo.
  if (auto st = WaitIdle(ctx, "update", target, longest); !st) {
    ::unlink(new_path.c_str());
    return FailRun("update", target, st.error());
  }
  s = State{};
  s.phase = "backing_up";
  s.kind = "update";
  s.target = target;
  s.message = "Backing up the Brevane database";
  Set(s);
  std::string snap =
      (fs::path(Dir(data_dir)) / SnapshotName(version, std::chrono::system_clock::now())).string();
  Pending p;
  p.kind = "update";
  p.from_version = version;
  p.to_version = target;
  p.exe = exe;
  p.new_exe = new_path;
  p.previous = PreviousExe(data_dir);
  p.snapshot = snap;
  p.db_path = db_path;
  p.by = by;
  p.started_at = std::chrono::system_clock::now();
  if (Compare(target, version) < 0) {
    p.older_install = true;
    p.downgrade_snapshot = plan->snapshot;
  }
  // Takes back what the run has done since draining began. It serves every failure from here on,
  // so some files may not exist yet and the results of unlink are ignored. FailRun comes last
  // because it lets a new run begin, which must not meet this cleanup.
  auto undo = [&](const base::Error& e) {
    drain->SetDraining(false);
    ::unlink(new_path.c_str());
    ::unlink(snap.c_str());
    ClearBackingUp(data_dir);
    FailRun("update", target, e);
  };
  std::error_code ec;
  // The overload with an error code is used because an exception leaving the thread would end the
  // process.
  fs::create_directories(Dir(data_dir), ec);
  if (ec)
    return undo(base::Wrap(base::Errorf(ErrorKind::kIo, "mkdir {}: {}", Dir(data_dir), ec.message()),
                           "backing up before the update"));
  // A kill from here until the pending record is written is finished by the next start.
  if (auto st = MarkBackingUp(data_dir, p); !st)
    return undo(base::Wrap(st.error(), "backing up before the update"));
  // The snapshot gets its final name only once it is whole.
  auto snap_st = snapshot(snap + ".tmp");
  if (snap_st && ::rename((snap + ".tmp").c_str(), snap.c_str()) != 0)
    snap_st = base::Fail(ErrorKind::kIo, "rename {}: {}", snap, std::strerror(errno));
  // The outgoing binary is kept only after the snapshot has its final name. A failure in either
  // step leads to the same undo.
  if (snap_st) snap_st = SavePrevious(data_dir, exe, version);
  if (!snap_st) {
    ::unlink((snap + ".tmp").c_str());
    return undo(base::Wrap(snap_st.error(), "backing up before the update"));
  }
  // Pruning waits until the backup has succeeded, so a failed one does not cost an older snapshot.
  PruneSnapshots(data_dir, 3);
  // The pending record is written before the marker is cleared. In the opposite order, a kill
  // between the two would leave the next start with neither.
  if (auto st = SavePending(data_dir, p); !st) return undo(st.error());
  ClearBackingUp(data_dir);
  s = State{};
  s.phase = "restarting";
  s.kind = "update";
  s.target = target;
  s.message = "Restarting into Brevane " + target;
  Set(s);
  Log(fmt::format("installing Brevane {} and restarting", target));
  // Draining stays on and the phase stays "restarting", so no other run can begin before the
  // restart.
  restart(p);
}

// Whether a rollback is possible is decided before Begin, and the run works with that same info.
// In a container the refusal carries the container message.
base::Status Manager::Rollback(const std::string& by) {
  RollbackInfo info = Info(LoadResult(data_dir));
  if (!info.available) return base::Fail(ErrorKind::kInvalid, "rollback is not possible: {}", info.reason);
  auto ctx = BRV_TRY(Begin("rollback", by));
  StartRun([this, ctx, by, info] { RunRollback(ctx, by, info); });
  return base::Ok();
}

// Nothing is downloaded or test-run here: the binary is the one SavePrevious put aside. As in an
// install, the pending record leaves the swap to the restart.
void Manager::RunRollback(base::ContextPtr ctx, std::string by, RollbackInfo info) {
  const std::string target = info.version;
  Log(fmt::format("rollback to {} started by {}", target, by));
  if (auto st = WaitIdle(ctx, "rollback", target, max_wait); !st)
    return FailRun("rollback", target, st.error());
  State s;
  s.phase = "backing_up";
  s.kind = "rollback";
  s.target = target;
  s.message = "Backing up the current database";
  Set(s);
  std::string new_path = NewPath(exe);
  // A copy is made, so the kept binary stays where the record's previous field points. Draining
  // has been on since WaitIdle, hence the reset on failure.
  if (auto st = CopyFile(PreviousExe(data_dir), new_path, 0755); !st) {
    drain->SetDraining(false);
    return FailRun("rollback", target, st.error());
  }
  // The catalogue this rollback replaces is kept when the swap after the restart puts the
  // snapshot back (the record names the steps, so that a crash part-way is finished).
  Pending p;
  p.kind = "rollback";
  p.from_version = version;
  p.to_version = target;
  p.exe = exe;
  p.new_exe = new_path;
  p.previous = PreviousExe(data_dir);
  p.snapshot = info.snapshot;
  p.db_path = db_path;
  p.by = by;
  p.started_at = std::chrono::system_clock::now();
  if (auto st = SavePending(data_dir, p); !st) {
    drain->SetDraining(false);
    ::unlink(new_path.c_str());
    return FailRun("rollback", target, st.error());
  }
  s = State{};
  s.phase = "restarting";
  s.kind = "rollback";
  s.target = target;
  s.message = "Restarting into Brevane " + target;
  Set(s);
  restart(p);
}

// On success no task is active and draining is on, and the caller must switch it off if it does
// not restart. On an error, draining that was switched on here is off again.
base::Status Manager::WaitIdle(const base::ContextPtr& ctx, const std::string& kind,
                               const std::string& target, std::chrono::nanoseconds longest) {
  // Zero or less stands for the default of 12 hours, not for "do not wait".
  if (longest <= std::chrono::nanoseconds(0)) longest = std::chrono::hours(12);
  auto deadline = std::chrono::steady_clock::now() + longest;
  while (true) {
    auto titles = drain->ActiveTaskTitles();
    if (titles.empty()) {
      // A task can start between the first look and this call, so the list is read again once
      // draining is on. If one slipped in, draining is lifted, the list is read anew for the
      // status and the loop tries again.
      drain->SetDraining(true);
      if (drain->ActiveTaskTitles().empty()) return base::Ok();
      drain->SetDraining(false);
      titles = drain->ActiveTaskTitles();
    }
    if (!titles.empty()) {
      State s;
      s.phase = "waiting";
      s.kind = kind;
      s.target = target;
      s.message = fmt::format("Waiting for {} running task(s) to finish", titles.size());
      s.waiting = titles;
      Set(s);
    }
    if (std::chrono::steady_clock::now() > deadline)
      return base::Fail(ErrorKind::kDeadline, "tasks were still running after {}", GoDuration(longest));
    // The sleep fails when the run is cancelled, and FailRun then reports "cancelled".
    BRV_TRY(base::Sleep(ctx, poll));
  }
}

// True means that the phase can still be cancelled, not that the run has ended. From "backing_up"
// on the answer is false and the run goes on.
bool Manager::Cancel() {
  std::lock_guard l(mu_);
  const std::string& ph = state_.phase;
  if (ph == "checking" || ph == "downloading" || ph == "verifying" || ph == "waiting") {
    if (cancel_) cancel_->Cancel();
    return true;
  }
  return false;
}

// Gives the reason as text, empty when nothing stands in the way. It covers the configuration
// tests of Begin and adds the server address, which an automatic install has to take from the
// settings.
std::string Manager::AutoBlocked() {
  std::string url = server ? server().first : std::string();
  if (!container.empty()) return ContainerMessage(container_label);
  if (!restart) return "updates are not available in this mode";
  if (url.empty()) return "no release server is configured";
  if (public_keys.empty())
    return "this build trusts no release signing key, and only signed releases are installed automatically "
           "(set "
           "BREVANE_UPDATE_PUBLIC_KEY)";
  return {};
}

// Blocks its thread until the context ends. The policy is read anew for each tick, so a change
// takes effect within about five minutes.
void Manager::Auto(const base::ContextPtr& ctx) {
  if (!base::Sleep(ctx, std::chrono::seconds(60))) return;
  while (true) {
    if (policy) AutoTick(ctx, policy(), std::chrono::system_clock::now());
    if (!base::Sleep(ctx, std::chrono::seconds(300))) return;
  }
}

// One round: it checks for a release when that is due and, inside the window, starts at most one
// install. It leaves at once while a run is active.
void Manager::AutoTick(const base::ContextPtr& ctx, const AutoPolicy& p, TimePoint now) {
  std::string url = server ? server().first : std::string();
  if (url.empty() || (!p.check && !p.install)) return;
  TimePoint checked;
  {
    std::lock_guard l(mu_);
    if (!state_.phase.empty() && state_.phase != "idle" && state_.phase != "failed") return;
    checked = checked_at_;
  }
  auto [start, end] = Window(now, p.from_hour, p.to_hour, p.loc);
  bool in_window = p.install && now >= start;
  // A check is due after 24 hours, or after one hour inside the window. If the last one was two
  // hours ago, it is due in the window but not outside it.
  bool due = checked == TimePoint{} || now - checked >= std::chrono::hours(24) ||
             (in_window && now - checked >= std::chrono::hours(1));
  if (due) {
    if (auto r = Check(ctx, ""); !r) {
      if (logf) logf("update check failed: " + r.error().Message());
      return;
    }
  }
  if (!in_window || !AutoBlocked().empty()) return;
  std::string key, target;
  {
    std::lock_guard l(mu_);
    const base::Zone zone = p.loc ? *p.loc : base::LoadZone("Local").value();
    if (latest_ && !latest_->signed_by.empty() && Compare(latest_->version, version) > 0) {
      // The key joins the version and the start of the window. It is stored before the attempt, so
      // a failed install is not repeated every five minutes, while the next window or a newer
      // version gives a new key.
      std::string k = latest_->version + "@" + base::FormatRFC3339(start, zone);
      if (k != auto_tried_) {
        auto_tried_ = k;
        key = k;
        target = latest_->version;
      }
    }
  }
  if (key.empty()) return;
  if (logf)
    logf(fmt::format("automatic update to {} (install window {:02d}:00\xe2\x80\x93{:02d}:00)", target,
                     p.from_hour, p.to_hour));
  if (audit) audit("update_install", version + " \xe2\x86\x92 " + target);
  // The wait for tasks lasts until the window closes but at least 10 minutes: with 4 minutes left
  // it is 10. The minimum also keeps the value above zero, which WaitIdle would read as 12 hours.
  auto longest = std::max<std::chrono::nanoseconds>(end - now, std::chrono::minutes(10));
  // An error here means that the run did not start. Failures inside the run are logged by FailRun.
  if (auto st = InstallWith("", false, "automatic update", longest); !st && logf)
    logf("automatic update: " + st.error().Message());
}

}  // namespace brevane::update
