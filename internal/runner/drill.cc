// Restore drills: the choice of the backup run, the temporary names of the copies, the drill's
// task (restore, checks, cleanup), its outcome and the recovery of interrupted drills at start-up.

#include "internal/runner/drill.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "internal/base/log.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace fs = std::filesystem;

namespace {

// Shared by CheckDrillJob, which looks at the job's present method, and drillRunnable, which looks
// at the method recorded in the run, so both refuse a physical backup with the same words.
constexpr const char* kPhysical =
    "restore drills test logical backups (mysqldump, mydumper, pg_dump); physical backups are not supported "
    "yet";
constexpr const char* kSingleFile =
    "a single-file dump restores under its original database names, so it cannot be drilled under temporary "
    "names \xe2\x80\x94 turn off \"One file for all databases\" in the job";

// A method the driver registry does not find counts as not physical, so this test alone does not
// refuse an unknown method.
bool Physical(std::string_view method) {
  auto m = drivers::Method(method);
  return m.found && m.method.physical;
}

// The cast cuts towards zero: 1,999 microseconds become 1 ms and anything under a millisecond
// becomes 0, which is why finishDrill leaves out a restore time of 0.
int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The function-local static is built on the first call, and later calls return a reference to that
// same object.
const base::Error& ErrDrillRunning() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "this drill is already running");
  return e;
}

// ---- eligibility ----

std::string CheckDrillJob(const store::Job& job) {
  // This judges the job's current settings, while drillRunnable judges what a finished run
  // recorded. A job whose settings were changed since can therefore pass here and still have its
  // newest backup refused.
  if (Physical(job.method)) return kPhysical;
  if (job.method == "mysqldump" && job.options.single_file) {
    return "the job writes one file for all databases, which restores under the original names only "
           "\xe2\x80\x94 "
           "turn off \"One file for all databases\" to drill its backups";
  }
  return {};
}

// The tests run from the general to the particular and the first failure is the one reported.
// Nothing here needs the store or the sandbox; the chain of an incremental or differential run is
// left to Runner::drillUsable.
base::Status drillRunnable(const store::Run& run) {
  if (!store::IsGood(run.status)) {
    return base::Fail(base::ErrorKind::kInvalid, "backup #{} is not a successful backup", run.id);
  }
  if (Physical(run.method)) return base::Fail(base::ErrorKind::kInvalid, "{}", kPhysical);
  if (MetaTrue(run.meta, "single_file")) return base::Fail(base::ErrorKind::kInvalid, "{}", kSingleFile);
  if (run.encrypted && run.passphrase.empty()) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "the backup is encrypted and its passphrase is not stored in Brevane");
  }
  // One copy is enough: a location counts when its status is kOk and it still has a storage id.
  // With one failed and one good location the backup can be drilled.
  bool available = std::any_of(run.locations.begin(), run.locations.end(), [](const store::RunLocation& l) {
    return l.status == store::LocationStatus::kOk && l.storage_id.has_value();
  });
  if (!available)
    return base::Fail(base::ErrorKind::kInvalid, "no available storage location for this backup");
  return base::Ok();
}

// Adds the chain rule to drillRunnable. A full backup needs no other run, so chainIntact is asked
// only for incremental and differential runs, and only after the cheaper run-level rules have
// passed.
base::Status Runner::drillUsable(const store::Run& run) {
  BRV_TRY(drillRunnable(run));
  if ((run.type == store::RunType::kIncremental || run.type == store::RunType::kDifferential) &&
      !chainIntact(run)) {
    return base::Fail(base::ErrorKind::kInvalid, "the full backup of backup #{} is no longer available",
                      run.id);
  }
  return base::Ok();
}

// Walks the candidates in the store's order, which the error text takes to be newest first, and
// returns the first usable one. An unusable run, for example one whose passphrase is not stored,
// is passed over for the next. If none fits, the error explains the first candidate's refusal,
// since that is the backup the user expects to be drilled.
base::Result<store::Run> Runner::drillCandidate(const store::Job& job) {
  auto runs = BRV_TRY(store->RetentionCandidates(job.id));
  std::optional<base::Error> first;
  for (const auto& run : runs) {
    auto st = drillUsable(run);
    if (st) return run;
    if (!first) first = base::Wrap(st.error(), "the newest backup (#{}) cannot be drilled", run.id);
    // A physical or single-file newest backup means the job's backups are of that kind: older
    // runs are not a drill of what the job makes now.
    if (Physical(run.method) || MetaTrue(run.meta, "single_file")) break;
  }
  if (first) return base::Fail(*first);
  return base::Fail(base::ErrorKind::kInvalid, "the job has no successful backup yet");
}

// ---- names ----

std::string drillTempNameIn(const engine::Sandbox& sandbox, const std::string& name, int64_t drill_run_id,
                            std::set<std::string>& taken) {
  // Builds names until one is free: for drill run 42 the suffixes tried are "__drill_42",
  // "__drill_42_1", "__drill_42_2" and so on. The suffix has to stay at the end of what TempName
  // returns, because isDrillTemp looks for it there and cleanup refuses to drop a name that does
  // not match.
  for (int counter = 0;; ++counter) {
    std::string suffix = fmt::format("__drill_{}", drill_run_id);
    if (counter > 0) suffix += fmt::format("_{}", counter);
    std::string temp = sandbox.TempName(name, suffix);
    // Names are compared in lower case, so "Shop" and "shop" in one backup get different copies
    // even on a server that ignores case.
    std::string key = Lower(temp);
    if (!taken.contains(key)) {
      taken.insert(key);
      return temp;
    }
  }
}

bool isDrillTemp(std::string_view name, int64_t drill_run_id) {
  // The end anchor keeps the ids apart: for run 4, "shop__drill_4" and "shop__drill_4_2" match,
  // but "shop__drill_42" does not, since after the 4 only the end or an underscore with digits may
  // follow. dropDrillDatabases relies on this before it drops anything.
  RE2 re(fmt::format("(?i)__drill_{}(_\\d+)?$", drill_run_id));
  return RE2::PartialMatch(name, re);
}

// ---- start ----

bool Runner::DrillRunning(int64_t drill_id) {
  // drills_ is shared between the threads that start drills and the tasks that end them, so it is
  // read and changed under mu_ only.
  std::lock_guard lock(mu_);
  return drills_.contains(drill_id);
}

std::string Runner::DrillLogPath(int64_t drill_run_id) const {
  return (fs::path(data_dir) / "logs" / fmt::format("drill-{}.log", drill_run_id)).string();
}

bool Runner::DrillOnSource(const store::Job& job, const store::Server& sandbox) {
  // sameServer compares a run's server with another server, so a run holding nothing but the job's
  // server id stands for the job's future backups. execDrill makes the same comparison with the
  // real run.
  store::Run probe;
  probe.server_id = job.server_id;
  return sameServer(*store, probe, sandbox);
}

// Checks everything that can be refused at once on the caller's thread, records the drill run,
// then hands it to a task and returns while that task goes on. The returned record therefore still
// has the status "running" and holds the names of the copies. A run_id of zero or less lets
// drillCandidate choose the backup.
base::Result<store::DrillRun> Runner::StartDrill(int64_t drill_id, int64_t run_id, const std::string& trigger,
                                                 const std::string& triggered_by) {
  BRV_TRY(beginStart());
  // Declared only after beginStart has succeeded, so a refused start is not ended as well. The
  // guard covers the early returns below and lasts until the task has been handed to go().
  struct EndStart {
    Runner* r;
    ~EndStart() { r->endStart(); }
  } end{this};
  store::Drill drill = BRV_TRY(store->GetDrill(drill_id));
  auto job = store->GetJob(drill.job_id);
  if (!job) return base::Fail(base::Wrap(job.error(), "job"));
  auto server = store->GetServer(drill.target_server_id);
  if (!server) return base::Fail(base::Wrap(server.error(), "sandbox server"));
  const engine::Driver* driver = drivers::ForServer(*server);
  const engine::Sandbox* sb = engine::As<engine::Sandbox>(driver);
  // The driver pointers are compared by identity: the sandbox must be served by the same driver
  // object as the job's backup method, and that driver must also offer the Sandbox interface,
  // which supplies the temporary names and the dropping of copies.
  if (sb == nullptr || driver != drivers::ForMethod(job->method)) {
    return base::Fail(
        base::ErrorKind::kInvalid,
        "the sandbox {} cannot restore the backups of job {}: it must be a server of the same engine",
        server->name, job->name);
  }
  const store::Server sandbox = server->ForRestore();

  store::Run run;
  if (run_id <= 0) {
    run = BRV_TRY(drillCandidate(*job));
  } else {
    run = BRV_TRY(store->GetRun(run_id));
    // Without this test a caller could name any run id, and the drill's record would join this job
    // to another job's backup.
    if (run.job_uuid != job->uuid)
      return base::Fail(base::ErrorKind::kInvalid, "this backup belongs to another job");
    BRV_TRY(drillUsable(run));
  }

  std::vector<store::DBEntry> chosen;
  for (const auto& d : run.databases) {
    // An empty selection means all databases of the backup. Otherwise only exact, case-sensitive
    // matches are taken: a drill of "shop" and "crm" on a backup that holds only "shop" restores
    // "shop", and the start is refused only when nothing matches.
    if (drill.databases.empty() ||
        std::find(drill.databases.begin(), drill.databases.end(), d.name) != drill.databases.end()) {
      chosen.push_back(d);
    }
  }
  if (chosen.empty()) {
    return base::Fail(base::ErrorKind::kInvalid, "none of the drill's databases is in this backup");
  }

  {
    std::lock_guard lock(mu_);
    // The lookup and the insert happen under one lock, so of two simultaneous starts of the same
    // drill exactly one gets through. From here on, each way out has to call clear(), or the drill
    // would count as running until the process ends.
    if (drills_.contains(drill.id)) return base::Fail(ErrDrillRunning());
    drills_.insert(drill.id);
  }
  // The id is captured by value because the task calls this lambda after StartDrill has returned
  // and its local drill is gone.
  auto clear = [this, id = drill.id] {
    std::lock_guard lock(mu_);
    drills_.erase(id);
  };

  store::DrillRun dr;
  dr.drill_id = drill.id;
  dr.drill_name = drill.name;
  dr.job_id = job->id;
  dr.job_name = job->name;
  dr.run_id = run.id;
  dr.run_dir = run.dir_name;
  dr.target_server_id = sandbox.id;
  dr.target_server_name = sandbox.name;
  dr.status = std::string(store::ToString(store::DrillOutcome::kRunning));
  dr.trigger = trigger;
  dr.triggered_by = triggered_by;
  // The row is created before the copies are named, because the names and the log path both
  // contain dr.id. The names are then stored by the UpdateDrillRun below.
  if (auto st = store->CreateDrillRun(dr); !st) {
    clear();
    return base::Fail(st.error());
  }
  setAsideStaleLog(DrillLogPath(dr.id));
  std::set<std::string> taken;
  // All databases of the backup are entered, not just the chosen ones, so a copy cannot get the
  // name of any database in the backup. drillTempNameIn adds each new name, which keeps the copies
  // apart from one another too.
  for (const auto& d : run.databases) taken.insert(Lower(d.name));
  for (const auto& d : chosen) {
    store::DrillDB db;
    db.name = d.name;
    db.temp = drillTempNameIn(*sb, d.name, dr.id, taken);
    dr.databases.push_back(std::move(db));
  }
  if (auto st = store->UpdateDrillRun(dr); !st) {
    clear();
    return base::Fail(st.error());
  }

  // An incremental or differential backup needs its earlier runs for the restore, so the whole
  // chain is marked as in use until the task calls unpin. If the chain cannot be read, the run
  // itself is still marked.
  std::vector<int64_t> pin_ids;
  if (auto chain = backupChain(*store, run)) {
    for (const auto& c : *chain) pin_ids.push_back(c.id);
  } else {
    pin_ids.push_back(run.id);
  }
  auto unpin = useRuns(pin_ids);
  std::string title =
      fmt::format("{}: {} {} \xe2\x86\x92 {}", drill.name, job->name, run.dir_name, sandbox.name);
  auto [task, ctx] = addTask("drill", dr.id, job->id, title);
  // The lambda holds copies of its data, as it outlives this call. clear() comes last: a new start
  // of this drill is refused until the old task has been removed and its runs released.
  go([this, task = task, ctx = ctx, dr, drill, run, sandbox, unpin, clear] {
    execDrill(ctx, task, dr, drill, run, sandbox);
    removeTask(task);
    unpin();
    clear();
  });
  return dr;
}

// ---- the task ----

base::Result<dbconn::ServerInfo> Runner::drillPreflight(const base::ContextPtr& ctx,
                                                        const store::Server& sandbox,
                                                        const store::DrillRun& dr, tasklog::Logger& log) {
  // Runs before anything is written to the sandbox. The server info it returns is used again by
  // execDrill, for the list of databases assertions may not read and for the driver's
  // compatibility options.
  const engine::Driver* driver = drivers::ForServer(sandbox);
  if (driver == nullptr) {
    return base::Fail(base::ErrorKind::kInvalid, "restore drills are not available for this engine");
  }
  auto info = driver->Inspect(ctx, sandbox, false);
  if (!info)
    return base::Fail(base::Wrap(info.error(), "could not connect to the sandbox with its restore account"));
  for (const auto& d : dr.databases) {
    for (const auto& existing : info->databases) {
      // An existing database with a copy's name stops the drill, compared without regard to case.
      // If it were let through, the restore would write into it and the cleanup, which goes by
      // name, would drop it.
      if (Lower(existing.name) == Lower(d.temp)) {
        return base::Fail(
            base::ErrorKind::kConflict,
            "database {} already exists on the sandbox; a drill never touches databases it did not "
            "create \xe2\x80\x94 drop or rename it, then run the drill again",
            d.temp);
      }
    }
  }
  // A flavor set on the server wins over the detected one; empty or "auto" takes what Inspect
  // reported. It is used for the log line only.
  std::string flavor = sandbox.flavor.empty() || sandbox.flavor == "auto" ? info->flavor : sandbox.flavor;
  log.Printf("Sandbox: {} \xe2\x80\x94 {} {} on {}", sandbox.name, flavor, info->version, info->hostname);
  return info;
}

// Drops the databases listed in dr.leftover and updates that list, in memory and in the store, to
// what is still there. It returns nothing when there was nothing to drop or all went well,
// otherwise a "cleanup" check with the status "warning", which finishDrill reports without failing
// the drill.
std::optional<store::DrillCheck> Runner::dropDrillDatabases(const store::Server& sandbox, store::DrillRun& dr,
                                                            bool no_binlog, tasklog::Logger& log) {
  if (dr.leftover.empty()) return std::nullopt;
  // The context is a new one, not the task's: cleanup also runs after a cancel, when the task's
  // context has already ended and would stop the drops. The ten minutes bound the wait for a
  // sandbox that does not answer.
  auto ctx = base::WithTimeout(base::Background(), std::chrono::minutes(10));
  std::vector<std::string> kept;
  for (const auto& name : dr.leftover) {
    // The list may have been read back from the store after a restart, so each name has to carry
    // this drill run's suffix before it is passed on for dropping.
    if (isDrillTemp(name, dr.id)) {
      kept.push_back(name);
    } else {
      log.Printf("WARNING: refusing to drop {}: not a database of this drill", name);
    }
  }
  const engine::Sandbox* sb = engine::As<engine::Sandbox>(drivers::ForServer(sandbox));
  store::DrillCheck check;
  check.kind = "cleanup";
  check.name = "Cleanup";
  check.status = "warning";
  if (sb == nullptr) {
    check.message = "the sandbox's engine cannot drop drill copies";
    return check;
  }
  engine::DropOutcome out = sb->DropDatabases(ctx, sandbox, kept, no_binlog, log);
  std::vector<std::string> left = out.left;
  std::vector<std::string> messages = out.messages;
  // When the whole call failed, its list of remaining databases is not used and the full earlier
  // list is kept, so that no copy is forgotten.
  if (out.error) {
    left = dr.leftover;
    messages = {out.error->Message()};
  }
  dr.leftover = left;
  if (auto st = store->SetDrillLeftover(dr.id, dr.leftover); !st) {
    log.Printf("WARNING: could not record the databases left on the sandbox: {}", st.error().Message());
  }
  if (!left.empty()) {
    std::string text = "could not drop " + fmt::format("{}", fmt::join(left, ", ")) +
                       " on the sandbox: " + fmt::format("{}", fmt::join(messages, "; "));
    log.Printf("WARNING: {}", text);
    check.message = text;
    return check;
  }
  log.Print("Temporary databases dropped");
  return std::nullopt;
}

// Body of the drill task: wait for a slot, preflight, record the names, restore, check, clean up,
// record the outcome. finishDrill is called directly while nothing has been created on the
// sandbox, and by the Cleanup guard after that, so it runs once on each path.
void Runner::execDrill(const base::ContextPtr& ctx, const TaskPtr& task, store::DrillRun dr,
                       const store::Drill& drill, const store::Run& run, const store::Server& sandbox) {
  auto opened = tasklog::Logger::Open(DrillLogPath(dr.id));
  std::unique_ptr<tasklog::Logger> log = opened ? std::move(*opened) : tasklog::Logger::WithoutFile();
  // Declared before the other guards and so destroyed after them: the cleanup and the outcome are
  // still written to an open log.
  struct CloseLog {
    tasklog::Logger* log;
    ~CloseLog() { log->Close(); }
  } close_log{log.get()};
  // Done before the first line is printed, since the restore works with both of these secrets and
  // writes to this log.
  log->Redact(sandbox.password, run.passphrase);
  const auto started = std::chrono::steady_clock::now();
  log->Printf(
      "Brevane {} \xe2\x80\x94 RESTORE DRILL \"{}\": backup #{} \"{}\" {} ({}) \xe2\x86\x92 sandbox {}",
      app_version, drill.name, run.id, run.job_name, run.dir_name, run.method, sandbox.name);
  log->Print("Waiting for an execution slot...");
  // A failed wait, for example a cancel in the queue, ends here without a slot. The Release guard
  // follows this test, so a slot that was never obtained is not given back.
  if (auto st = acquire(ctx); !st) {
    finishDrill(dr, drill, run, *log, started, st.error(), {});
    return;
  }
  struct Release {
    Runner* r;
    ~Release() { r->release(); }
  } release_slot{this};

  task->SetPhase("prepare");
  const bool same = sameServer(*store, run, sandbox);
  if (same) {
    if (sandbox.engine.empty() || sandbox.engine == "mysql") {
      log->Print(
          "The sandbox is the backup's own source server: the copies get temporary names that cannot collide "
          "with "
          "its databases, and nothing is written to its binary log");
    } else {
      log->Print(
          "The sandbox is the backup's own source server: the copies get temporary names that cannot collide "
          "with "
          "its databases");
    }
  }
  auto info = drillPreflight(ctx, sandbox, dr, *log);
  if (!info) {
    finishDrill(dr, drill, run, *log, started, info.error(), {});
    return;
  }
  // Databases of the sandbox that are not this drill's copies: assertions may not read them.
  std::vector<std::string> others;
  for (const auto& d : info->databases) others.push_back(d.name);

  dr.leftover.clear();
  for (const auto& d : dr.databases) dr.leftover.push_back(d.temp);
  // The names are stored before the restore creates the first database. If the process dies
  // midway, recoverDrills finds them in the row and can drop the copies; the list holds what may
  // exist, not what is known to exist.
  if (auto st = store->SetDrillLeftover(dr.id, dr.leftover); !st) {
    log->Printf("WARNING: could not record the temporary names: {}", st.error().Message());
  }

  RestoreRequest req;
  for (const auto& d : dr.databases) {
    req.databases.push_back(d.name);
    req.rename[d.name] = d.temp;
  }
  // On the source server the option is overruled: copies written to its binary log would reach its
  // replicas and binlog archive. On another server the drill's own option decides.
  req.no_binlog = same || drill.options.no_binlog;
  req.threads = drill.options.threads;
  const engine::Driver* driver = drivers::ForServer(sandbox);
  if (driver != nullptr) {
    // Only the compatibility options are taken from the driver's proposal; databases, renames,
    // threads and the binary log setting stay as set above.
    engine::RestoreOpts opts = driver->Compat(run, sandbox, *info, same).opts;
    req.strip_definer = opts.strip_definer;
    req.convert_collations = opts.convert_collations;
    req.skip_gtid_purged = opts.skip_gtid_purged;
    req.no_owner = opts.no_owner;
    req.no_privileges = opts.no_privileges;
  }

  std::vector<store::DrillCheck> checks;
  std::optional<base::Error> final_err;
  std::string work = (fs::path(stagingRoot()) / fmt::format("work-drill-{}", dr.id)).string();
  {
    // Everything below creates databases on the sandbox: the cleanup runs on every way out.
    struct Cleanup {
      Runner* r;
      const TaskPtr& task;
      store::DrillRun& dr;
      const store::Drill& drill;
      const store::Run& run;
      const store::Server& sandbox;
      tasklog::Logger& log;
      std::chrono::steady_clock::time_point started;
      std::vector<store::DrillCheck>& checks;
      std::optional<base::Error>& err;
      std::string work;
      bool no_binlog;
      // Order matters: the copies are dropped first, so that a cleanup warning is among the checks
      // when finishDrill stores them. The checks and the error are held by reference, so a return
      // below only has to set final_err beforehand. The guard ends before Release, so the slot is
      // held during cleanup too.
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(work, ec);
        task->SetPhase("cleanup");
        if (auto c = r->dropDrillDatabases(sandbox, dr, no_binlog, log)) checks.push_back(*c);
        r->finishDrill(dr, drill, run, log, started, err, checks);
      }
    } cleanup{this, task, dr, drill, run, sandbox, *log, started, checks, final_err, work, req.no_binlog};

    for (const auto& d : dr.databases) log->Printf("  {} \xe2\x86\x92 {}", d.name, d.temp);
    std::error_code ec;
    fs::create_directories(work, ec);
    // The directory holds working files of the restore, so access is limited to the owner before
    // anything is placed in it.
    if (!ec) fs::permissions(work, fs::perms(0700), ec);
    if (ec) {
      final_err = base::OsError("mkdir", work, ec.value());
      return;
    }
    engine::Env env;
    env.ctx = ctx;
    env.log = log.get();
    env.tools = tools;
    env.tmp_dir = work;
    env.low_priority = false;

    log->Print("=== RESTORE ===");
    auto t0 = std::chrono::steady_clock::now();
    base::Status restored =
        restoreLogical(*this, ctx, task, env, run, sandbox, run.passphrase, req, std::nullopt, "a drill");
    auto took = std::chrono::steady_clock::now() - t0;
    dr.restore_ms = Millis(took);
    const std::string took_text = humanDuration(took);
    if (!restored) {
      base::Error e = restored.error();
      // The case is recognised by the server's message text. The added words explain why the drill
      // insists on switching the binary log off here, as the bare message would not.
      if (same && e.Message().find("not allowed to disable binlog") != std::string::npos) {
        e = base::Error::WithText(
            e, e.Message() +
                   " \xe2\x80\x94 a drill on the backup's own source server must stay out of its binary log "
                   "(replicas, binlog archive)");
      }
      // The failure is recorded twice on purpose: as a check, so that it appears in the list and
      // in the backup's drill result, and as final_err, so that finishDrill can recognise a
      // cancel.
      store::DrillCheck c;
      c.kind = "restore";
      c.name = "Restore";
      c.status = "failed";
      c.message = e.Message();
      checks.push_back(std::move(c));
      final_err = e;
      return;
    }
    log->Printf("Restored in {}", took_text);
    store::DrillCheck rc;
    rc.kind = "restore";
    rc.name = "Restore";
    rc.status = "ok";
    rc.actual = took_text;
    rc.message = fmt::format("{} database(s) restored in {}", dr.databases.size(), took_text);
    checks.push_back(std::move(rc));
    // Zero or less means no limit, and then no such check is made. The unrounded duration is
    // compared: with a limit of 30, exactly 30 minutes is ok and 30 minutes and one second is
    // failed. A failed limit does not stop the checks that follow, but makes the drill fail in the
    // end.
    if (drill.options.max_rto_minutes > 0) {
      store::DrillCheck rto;
      rto.kind = "rto";
      rto.name = "Restore time (RTO)";
      rto.expected = fmt::format("\xe2\x89\xa4 {} min", drill.options.max_rto_minutes);
      rto.actual = took_text;
      rto.status = "ok";
      if (took > std::chrono::minutes(drill.options.max_rto_minutes)) {
        rto.status = "failed";
        rto.message = fmt::format("the restore took {}, longer than the {} minutes allowed", took_text,
                                  drill.options.max_rto_minutes);
      }
      checks.push_back(std::move(rto));
    }
    task->SetPhase("check");
    log->Print("=== CHECKS ===");
    auto c0 = std::chrono::steady_clock::now();
    // The copies are this drill's own: they are not among the databases assertions may not name.
    std::vector<std::string> foreign;
    for (const auto& o : others) {
      bool mine = std::any_of(dr.databases.begin(), dr.databases.end(),
                              [&](const store::DrillDB& d) { return Lower(d.temp) == Lower(o); });
      if (!mine) foreign.push_back(o);
    }
    auto made = drillChecks(ctx, *log, drill, run, sandbox, dr, foreign);
    checks.insert(checks.end(), made.begin(), made.end());
    dr.check_ms = Millis(std::chrono::steady_clock::now() - c0);
    // A cancel during the checks may leave them incomplete without any of them being failed.
    // Reading the context here keeps such a drill from being recorded as passed.
    if (auto st = ctx->Err(); !st) final_err = st.error();
  }
}

// ---- outcome ----

void Runner::finishDrill(store::DrillRun& dr, const store::Drill& drill, const store::Run& run,
                         tasklog::Logger& log, std::chrono::steady_clock::time_point started,
                         const std::optional<base::Error>& err, std::vector<store::DrillCheck> checks) {
  dr.finished_at = std::chrono::system_clock::now();
  dr.checks = std::move(checks);
  std::vector<std::string> failures, cleanup;
  int passed = 0;
  for (const auto& c : dr.checks) {
    // Checks tied to a database are labelled with its name, as in "shop: " and the check's name;
    // "sql" checks keep their own name.
    std::string label = !c.database.empty() && c.kind != "sql" ? c.database + ": " + c.name : c.name;
    if (c.status == "failed") {
      failures.push_back(label + " \xe2\x80\x94 " + c.message);
    } else if (c.status == "warning" && c.kind == "cleanup") {
      cleanup.push_back(c.message);
    } else if (c.status == "ok") {
      ++passed;
    }
  }
  store::DrillOutcome status = store::DrillOutcome::kPassed;
  dr.error.clear();
  // The order is the rule: a cancel outranks failed checks, because stopping the work can itself
  // make a check fail. Failed checks outrank the plain error, since they say which step went
  // wrong.
  if (err && base::Is(*err, base::ErrorKind::kCanceled)) {
    status = store::DrillOutcome::kCanceled;
    dr.error = "Canceled";
  } else if (!failures.empty()) {
    status = store::DrillOutcome::kFailed;
    dr.error = fmt::format("{}", fmt::join(failures, "\n"));
  } else if (err) {
    status = store::DrillOutcome::kFailed;
    dr.error = err->Message();
  }
  dr.status = std::string(store::ToString(status));

  std::vector<std::string> parts;
  parts.push_back(fmt::format("{} database(s)", dr.databases.size()));
  int64_t tables = 0, rows = 0;
  for (const auto& d : dr.databases) {
    tables += d.tables;
    rows += d.rows;
  }
  if (tables > 0) {
    parts.push_back(fmt::format("{} tables", tables));
    parts.push_back(humanCount(rows) + " rows");
  }
  if (dr.restore_ms >= 1)
    parts.push_back("restored in " + humanDuration(std::chrono::milliseconds(dr.restore_ms)));
  // Warnings count in the total but not as passed: four ok checks and one warning give "4/5 checks
  // passed", and the drill still passes.
  parts.push_back(fmt::format("{}/{} checks passed", passed, dr.checks.size()));
  dr.summary = fmt::format("{}", fmt::join(parts, " \xc2\xb7 "));
  // A passed drill can thus carry an error text, which tells of copies left on the sandbox. In a
  // failed drill the failures keep that place and the cleanup warning is found among the checks.
  if (status == store::DrillOutcome::kPassed && !cleanup.empty()) {
    dr.error = "Cleanup: " + fmt::format("{}", fmt::join(cleanup, "; "));
  }
  if (auto st = store->UpdateDrillRun(dr); !st) {
    base::Logf("drill #{}: could not record the outcome: {}", dr.id, st.error().Message());
  }
  // The result is attached to the backup only when there is something to say about it. A cancel
  // proves nothing, and a drill that ended in the queue or the preflight has no checks, so an
  // earlier result of the backup stays.
  if ((status == store::DrillOutcome::kPassed || status == store::DrillOutcome::kFailed) &&
      !dr.checks.empty()) {
    (void)store->SetRunDrill(run.id, dr.status, dr.summary);
  }
  if (status == store::DrillOutcome::kPassed) {
    log.Printf("DRILL PASSED in {} \xe2\x80\x94 {}",
               humanDuration(std::chrono::steady_clock::now() - started), dr.summary);
  } else if (status == store::DrillOutcome::kCanceled) {
    log.Print("DRILL CANCELED");
  } else {
    std::string text = dr.error;
    // dr.error holds one failure per line, while the log gets them as one entry: "A", newline, "B"
    // becomes "A; B".
    std::replace(text.begin(), text.end(), '\n', '\x01');
    std::string out;
    for (char c : text) {
      if (c == '\x01') {
        out += "; ";
      } else {
        out.push_back(c);
      }
    }
    log.Printf("DRILL FAILED: {}", out);
  }
  if (notifier == nullptr || status == store::DrillOutcome::kCanceled) return;
  Event ev;
  ev.kind = "drill";
  ev.job_id = run.job_id.value_or(0);
  if (status == store::DrillOutcome::kFailed) {
    if (!drill.notify_failure) return;
    ev.status = "failed";
    ev.title = "Restore drill FAILED: " + run.job_name;
  } else if (!cleanup.empty()) {
    // A drill that passed but left copies behind follows the failure setting, as someone has to
    // act on it. With only success notices switched on, nothing is sent in this case.
    if (!drill.notify_failure) return;
    ev.status = "partial";
    ev.title = "Restore drill passed, cleanup failed: " + run.job_name;
  } else {
    if (!drill.notify_success) return;
    ev.status = "success";
    ev.title = "Restore drill passed: " + run.job_name;
  }
  ev.error = dr.error;
  ev.url = link(fmt::format("/#/drill-runs/{}", dr.id));
  ev.Add("Drill", drill.name);
  ev.Add("Backup", fmt::format("#{} {}", run.id, run.dir_name));
  ev.Add("Sandbox", dr.target_server_name);
  std::vector<std::string> names;
  for (const auto& d : dr.databases) names.push_back(d.name);
  ev.Add("Databases", fmt::format("{}", fmt::join(names, ", ")));
  if (dr.restore_ms > 0)
    ev.Add("Restore time (RTO)", humanDuration(std::chrono::milliseconds(dr.restore_ms)));
  int failed = static_cast<int>(std::count_if(
      dr.checks.begin(), dr.checks.end(), [](const store::DrillCheck& c) { return c.status == "failed"; }));
  ev.Add("Checks", fmt::format("{} passed, {} failed", passed, failed));
  notifier->Send(std::move(ev));
}

// ---- start-up recovery ----

void Runner::recoverDrills() {
  // Only the leftover databases are dealt with here; the interrupted drills are not run again. The
  // work goes to the background, so start-up does not wait for sandboxes that may be slow or down.
  std::vector<store::DrillRun> runs = store->InterruptedDrills();
  if (runs.empty()) return;
  go(
      [this, runs]() mutable {
        for (auto& dr : runs) {
          // Without recorded names there is nothing to drop, and without a server id, or when the
          // server can no longer be read, there is nowhere to connect. Such a run is skipped and
          // the rest go on.
          if (dr.leftover.empty() || !dr.target_server_id) continue;
          auto server = store->GetServer(*dr.target_server_id);
          if (!server) continue;
          store::Server sandbox = server->ForRestore();
          auto opened = tasklog::Logger::Open(DrillLogPath(dr.id));
          std::unique_ptr<tasklog::Logger> log = opened ? std::move(*opened) : tasklog::Logger::WithoutFile();
          log->Redact(sandbox.password);
          log->Print("Dropping the temporary databases left by the interrupted drill");
          // The binary log is switched off without asking whether the sandbox is the backup's
          // source server, since that comparison is not made here. The call shortens dr.leftover,
          // which is why the lambda is mutable.
          auto check = dropDrillDatabases(sandbox, dr, true, *log);
          if (check) {
            base::Logf("drill #{}: {}", dr.id, check->message);
          } else {
            base::Logf("drill #{}: dropped the temporary databases left on {}", dr.id, sandbox.name);
          }
          log->Close();
        }
      },
      false);
}

}  // namespace brevane::runner
