// A backup run from its admission to the moment its files and manifest exist: StartBackup, the
// preparation (server, engine, hook, inspection, databases, bases, targets, write mode), the dump
// into a sink, the failure step and the clean-up of partial output.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/drivers/drivers.h"
#include "internal/engine/args.h"
#include "internal/runner/backup_task.h"
#include "internal/storage/types.h"

namespace brevane::runner {

namespace fs = std::filesystem;
using store::LocationStatus;
using store::RunStatus;
using store::RunType;

namespace {

// Prepare returns this before it waits for a slot, so a job that must encrypt ends with an
// explanation and writes no data at all.
const char* const kNoPassphrase =
    "this job encrypts its backups but its passphrase cannot be read (was DATA_DIR/master.key replaced or "
    "lost?): nothing is stored unencrypted; restore the original master.key, or enter the passphrase again in "
    "the job";

// Refused in Prepare before the pre-command and the connection, since a physical backup copies
// files on the database host and a forwarded port does not give access to them.
const char* const kWireGuardPhysical =
    "physical backups need the backup tool on the database host: WireGuard only forwards the MySQL connection "
    "(use an agent started with --allow-physical, Brevane installed on the database host, or mysqldump/mydumper)";

}  // namespace

// ---- admission ----

base::Result<store::Run> Runner::StartBackup(int64_t job_id, const std::string& type, const std::string& trigger,
                                             const std::string& triggered_by) {
  // Everything up to the queued record happens in the caller's thread, the backup itself in the
  // background; the caller gets the run as it was queued. The job is read once here, so edits made
  // while the run waits or works do not reach it.
  store::Job job = BRV_TRY(store->GetJob(job_id));
  {
    // One lock covers the draining check, the search and the insertion. With separate locks two
    // callers could both find the job free and start it twice.
    std::lock_guard lock(mu_);
    if (draining_) {
      // A scheduled backup that falls into draining is remembered together with its type. One
      // started any other way just gets the error, and the caller decides about another attempt.
      if (trigger == "schedule") deferred_.push_back({job_id, type});
      return base::Fail(ErrDraining());
    }
    if (job_running_.contains(job_id)) return base::Fail(ErrJobRunning());
    // The job is reserved before its run exists. From here on each way out has to free it: the
    // error branch of CreateRun does so directly, later it is the task's removal.
    job_running_.insert(job_id);
  }
  auto mm = drivers::Method(job.method);
  RunType rt = RunType::kFull;
  if (type == "incremental") {
    // A method that cannot do what was asked takes the nearest type it supports: "incremental"
    // becomes differential where only that exists, and full where neither does. An unknown type
    // word stays full.
    rt = mm.method.incremental ? RunType::kIncremental : mm.method.differential ? RunType::kDifferential : RunType::kFull;
  } else if (type == "differential") {
    rt = mm.method.differential ? RunType::kDifferential : RunType::kFull;
  }
  std::string comp = Lower(job.compression);
  // The word is normalised so that the record holds one of three values: "" and "ZST" give zstd,
  // "GZ" gives gzip, and anything unknown, such as "lz4", gives none.
  comp = (comp.empty() || comp == "zst" || comp == "zstd") ? "zstd" : (comp == "gz" || comp == "gzip") ? "gzip" : "none";

  store::Run run;
  run.uuid = newUUID();
  run.job_id = job.id;
  run.job_name = job.name;
  run.job_uuid = job.uuid;
  run.job_slug = JobDir(job.name, job.id);
  run.server_id = job.server_id;
  run.server_name = job.server_name;
  run.method = job.method;
  run.type = rt;
  run.status = RunStatus::kQueued;
  run.trigger = store::ParseOr<store::RunTrigger>(trigger);
  run.triggered_by = triggered_by;
  run.started_at = std::chrono::system_clock::now();
  run.compression = comp;
  // A job that wants encryption but has no passphrase gets a run marked as unencrypted. Prepare
  // then refuses it, so the reason ends up in the run's record and log and not just with the
  // caller.
  run.encrypted = job.encrypt && !job.passphrase.empty();
  if (run.encrypted) run.passphrase = job.passphrase;
  // No task exists yet that could free the job, so the reservation is taken back here; without
  // this the job would count as running until a restart.
  if (auto st = store->CreateRun(run); !st) {
    std::lock_guard lock(mu_);
    job_running_.erase(job_id);
    return base::Fail(st.error());
  }
  // This has to come before the task starts, because BackupTask::Run opens its log at the same
  // path.
  setAsideStaleLog(RunLogPath(run.id));
  // Registered before go(), so the task can already be seen and cancelled when StartBackup
  // returns, even if its thread has not begun.
  auto [task, ctx] = addTask("backup", run.id, job.id, job.name);
  // The names from the structured binding are copied through init-captures. The run and the job
  // are copies as well, so the task's changes do not touch the run returned below.
  go([this, task = task, ctx = ctx, run, job] {
    // Whatever happens in the task body, the task leaves the registry (and its job is free again).
    struct Remove {
      Runner* r;
      const TaskPtr& t;
      // This runs when the lambda's scope is left, after a catch block has recorded the failure.
      // The job becomes free only then, so a new run cannot overlap with that bookkeeping.
      ~Remove() { r->removeTask(t); }
    } remove{this, task};
    try {
      execBackup(ctx, task, run, job);
    } catch (const std::exception& e) {
      // An exception bypasses the normal failure path of BackupTask, so the record is closed here.
      // It is then rethrown, as the caller of the lambda still has to learn of it.
      failAbandonedRun(run.id, e.what());
      throw;
    } catch (...) {
      failAbandonedRun(run.id, "unknown exception");
      throw;
    }
  });
  return run;
}

void Runner::execBackup(const base::ContextPtr& ctx, const TaskPtr& task, store::Run run, store::Job job) {
  BackupTask bt(*this, ctx, task, std::move(run), std::move(job));
  bt.Run();
}

// ---- the task ----

void BackupTask::SaveRun(std::string_view what) {
  // A failed update is logged and the backup goes on, since losing a status change is less harmful
  // than losing the dump. Where the record is essential, as with the file list in Dump, UpdateRun
  // is called directly and its error returned.
  if (auto st = r_.store->UpdateRun(run_); !st) {
    log_->Printf("WARNING: could not record the run ({}): {}", what, st.error().Message());
    base::Logf("backup #{}: could not record the run ({}): {}", run_.id, what, st.error().Message());
  }
}

// True means that the row exists and now holds t.loc. A target whose row could not be created has
// nothing to update and gives false without a further warning.
bool BackupTask::SaveLocation(targetCtx& t) {
  if (!t.recorded) return false;
  if (auto st = r_.store->UpdateLocation(t.loc); !st) {
    log_->Printf("WARNING: could not record the copy on {}: {}", t.storage.name, st.error().Message());
    base::Logf("backup #{}: could not record the copy on {}: {}", run_.id, t.storage.name, st.error().Message());
    return false;
  }
  return true;
}

// The run is read again from the store, because the task's own copy is gone with the exception. A
// run that already reached a final status keeps it, so an exception late in the task cannot turn a
// finished backup into a failed one.
void Runner::failAbandonedRun(int64_t run_id, const std::string& what) {
  auto run = store->GetRun(run_id);
  if (!run || (run->status != RunStatus::kQueued && run->status != RunStatus::kRunning)) return;
  run->status = RunStatus::kFailed;
  run->error = "internal error: " + what;
  run->finished_at = std::chrono::system_clock::now();
  if (auto st = store->UpdateRun(*run); !st) {
    base::Logf("backup #{}: could not record the failure: {}", run_id, st.error().Message());
  }
  // Its copies in progress are no copies.
  for (auto& l : run->locations) {
    // Copies that are ok or have failed with their own error stay as they are; just those still
    // marked as uploading would otherwise remain in progress for good.
    if (l.status != store::LocationStatus::kUploading) continue;
    l.status = store::LocationStatus::kFailed;
    l.error = run->error;
    (void)store->UpdateLocation(l);
  }
}

BackupTask::~BackupTask() {
  // An exception out of the task body skipped WayOut: the slot and the job's timeout still go.
  if (job_ctx_ && job_ctx_ != ctx_) job_ctx_->Cancel();
  // After a normal end WayOut has set slot_ to false, so the slot is given back once. Releasing it
  // twice would let more backups run at a time than configured.
  if (slot_) r_.release();
}

void BackupTask::Run() {
  // If the log file cannot be opened the backup still runs, with a logger that has no file; log_
  // is therefore set in both cases and the other methods use it unchecked.
  auto opened = tasklog::Logger::Open(r_.RunLogPath(run_.id));
  log_ = opened ? std::move(*opened) : tasklog::Logger::WithoutFile();
  // A first start time for runs that fail before they get a slot, as Fail computes the duration
  // from it. Prepare sets it again once the waiting is over.
  t0_ = std::chrono::system_clock::now();
  // Kept apart from run_.type, which Prepare may switch to full when no base is found. The log's
  // first line and the pre-command get the type that was asked for.
  requested_type_ = std::string(store::ToString(run_.type));
  log_->Printf("Brevane {} \xe2\x80\x94 backup job \"{}\" ({}, {})", r_.app_version, job_.name, job_.method,
               requested_type_);
  base::Status st = Prepare();
  bool dumped = false;
  if (st) {
    st = Dump();
    dumped = true;
  }
  if (!st) {
    // The partial output is removed before Fail, so by the time the end is recorded and the
    // notification sent the unfinished files are already dealt with.
    if (dumped) CleanupPartial();
    Fail(st.error());
  } else {
    Outcome();
  }
  WayOut();
}

void BackupTask::WayOut() {
  // The folder is deleted only if this task got as far as creating it. Errors go into ec and are
  // dropped, as leftovers in a work folder must not change the outcome of the run.
  if (work_created_) {
    std::error_code ec;
    fs::remove_all(work_dir_, ec);
  }
  // Without a time limit job_ctx_ is the same object as ctx_, and cancelling it would cancel the
  // task's own context; a derived one is cancelled to end its timer.
  if (job_ctx_ && job_ctx_ != ctx_) job_ctx_->Cancel();
  if (slot_) r_.release();
  // Tells the destructor, which runs right after, that the slot has already been given back.
  slot_ = false;
  (void)log_->Close();
}

base::Status BackupTask::Prepare() {
  // This and the check of the extra arguments come before the slot: a job that is bound to be
  // refused neither waits in the queue nor holds up another one.
  if (job_.encrypt && job_.passphrase.empty()) return base::Fail(base::ErrorKind::kInvalid, "{}", kNoPassphrase);
  // Every engine's tools get the same refusal of file-writing options, whatever its driver checks.
  BRV_TRY(engine::CheckExtraArgs(job_.method, job_.options.extra_args));
  log_->Print("Waiting for an execution slot...");
  // The wait uses ctx_, so it can be cancelled but is not subject to the job's time limit. That
  // limit starts with the next lines, when the slot is held.
  BRV_TRY(r_.acquire(ctx_));
  slot_ = true;
  // Zero or a negative number of minutes means no limit, and job_ctx_ is then ctx_ itself. WayOut,
  // Fail and the destructor compare the two pointers to tell the cases apart.
  job_ctx_ = job_.timeout_minutes > 0 ? base::WithTimeout(ctx_, job_.timeout_minutes * r_.timeout_unit) : ctx_;

  // The clock starts anew here, so waiting in the queue counts neither for the run's duration nor
  // for the start time from which ChooseDirName builds the folder name.
  t0_ = std::chrono::system_clock::now();
  run_.status = RunStatus::kRunning;
  run_.started_at = t0_;
  SaveRun("running");
  task_->SetPhase("prepare");

  auto server = r_.store->GetServer(job_.server_id);
  if (!server) return base::Fail(base::Wrap(server.error(), "server not found"));
  server_ = *server;
  // Done before anything connects, since a tool or driver may repeat the password in its messages
  // and log_->Mask is later applied to the stored error text.
  log_->Redact(server_.password, job_.passphrase);

  driver_ = drivers::ForServer(server_);
  if (!driver_) {
    return base::Fail(base::ErrorKind::kInvalid, "server {}: unknown database engine {}", server_.name,
                      base::Quote(server_.engine));
  }
  auto methods = driver_->Methods();
  auto mit = std::find_if(methods.begin(), methods.end(), [&](const engine::Method& m) { return m.id == job_.method; });
  // The job may have been saved for another engine than the one its server has now, so the method
  // is looked up again among those of this driver.
  if (mit == methods.end()) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "the {} method does not back up {} servers: edit the job and pick another method", job_.method,
                      driver_->Product());
  }
  if (job_.method == "physical" && server_.wg_peer_id.value_or(0) > 0) {
    return base::Fail(base::ErrorKind::kInvalid, "{}", kWireGuardPhysical);
  }
  // It runs before Inspect, so databases it creates or removes are seen in their new state. It
  // also runs under job_ctx_ and uses up part of the time limit.
  if (!job_.options.pre_command.empty()) {
    log_->Print("Running pre-command");
    if (auto h = r_.hook(job_ctx_, *log_, job_.options.pre_command, run_, "", requested_type_); !h) {
      return base::Fail(base::Wrap(h.error(), "pre-command failed"));
    }
  }

  // Through an agent or a WireGuard peer the tools connect to a local forwarded port: the log says
  // which way the connection goes and where.
  std::string via;
  if (server_.Tunneled()) {
    // An agent takes precedence over a WireGuard peer when both are set. If its row cannot be read
    // the number stands in for the name, for example "#7", as this text is for the log alone.
    if (server_.agent_id.value_or(0) > 0) {
      auto a = r_.store->GetAgent(*server_.agent_id);
      via = fmt::format(" through the agent {}", a ? a->name : fmt::format("#{}", *server_.agent_id));
    } else {
      auto p = r_.store->GetWGPeer(*server_.wg_peer_id);
      via = fmt::format(" through the WireGuard peer {}",
                        p ? p->name : fmt::format("#{}", *server_.wg_peer_id));
    }
    if (auto ep = server_.Addr(); ep) via += fmt::format(", forwarded port {}:{}", ep->host, ep->port);
  }
  log_->Printf("Connecting to {} ({}:{}{})...", server_.name, server_.host, server_.port, via);
  auto info = driver_->Inspect(job_ctx_, server_, true);
  if (!info) return base::Fail(base::Wrap(info.error(), "could not connect to {}", driver_->Product()));
  info_ = *info;
  // A flavor set on the server wins over the detected one; empty and "auto" both mean detection.
  // The result later decides between mariabackup and xtrabackup.
  flavor_ = (server_.flavor.empty() || server_.flavor == "auto") ? info_.flavor : server_.flavor;
  (void)r_.store->UpdateServerDetected(server_.id, info_.version, info_.datadir);
  // This fills in the task's own copy, which goes into spec_ below. A data directory entered by
  // hand is not replaced by the detected one.
  if (server_.datadir.empty()) server_.datadir = info_.datadir;
  log_->Printf("Server: {} ({}), datadir={}, binlog={}, replica={}", info_.version, flavor_, info_.datadir,
               info_.log_bin, info_.is_replica);
  for (const auto& w : info_.warnings) log_->Printf("Warning: {}", w);

  auto [dbs, missing] = resolveDatabases(job_, info_.databases);
  for (const auto& m : missing) log_->Printf("Warning: database {} does not exist on the server, skipping", m);
  auto mm = drivers::Method(job_.method);
  bool physical = mm.found && mm.method.physical;
  // Databases that are missing cost a warning, but an empty selection is an error, as it would
  // give a successful backup without content. A physical backup copies the whole instance and does
  // not depend on the selection.
  if (!physical && dbs.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases match the job selection");
  int64_t estimate = 0;
  // The estimate follows what will be copied: all of the instance for a physical backup, the sum
  // of the selected databases otherwise. It feeds the progress display and the warning about free
  // space.
  if (physical) {
    estimate = info_.total_bytes;
  } else {
    for (const auto& d : dbs) estimate += d.size_bytes;
  }
  task_->SetEstimate(estimate);
  if (physical) {
    log_->Printf("Physical backup of the whole instance (~{} of data)", humanBytes(estimate));
  } else {
    std::string names;
    for (const auto& d : dbs) names += (names.empty() ? "" : ", ") + d.name;
    log_->Printf("Databases ({}, ~{}): {}", dbs.size(), humanBytes(estimate), names);
  }

  // The specification takes copies, so server_, flavor_ and info_ have to be final here; later
  // changes to them would not reach the driver. Its type and base are filled in below.
  spec_.server = server_;
  spec_.flavor = flavor_;
  spec_.server_version = info_.version;
  spec_.info = info_;
  spec_.job = job_;
  spec_.databases = dbs;
  if (job_.method == "physical" && server_.agent_id.value_or(0) > 0) {
    int64_t agent_id = *server_.agent_id;
    auto agent = r_.store->GetAgent(agent_id);
    std::string agent_name = agent ? agent->name : fmt::format("#{}", agent_id);
    // The agent is checked before any target or folder is created, so an agent that is offline or
    // lacks the tool ends the run with nothing to clean up.
    if (!r_.agents) return base::Fail(base::ErrorKind::kUnavailable, "agents are not available");
    std::string tool = flavor_ == "mariadb" ? "mariabackup" : "xtrabackup";
    AgentInfo ai = r_.agents->Status(agent_id);
    if (std::string why = ai.PhysicalProblem(tool); !why.empty()) {
      return base::Fail(base::ErrorKind::kUnavailable, "agent {}: {}", agent_name, why);
    }
    // The tool's entry may be absent and caps may be null. The log line then shows an empty text
    // for that detail.
    const AgentTool* t = ai.FindTool(tool);
    log_->Printf("The backup runs on the database host {} through agent {} ({}, as {})", ai.hostname, agent_name,
                 t ? t->version : "", ai.caps ? ai.caps->user : "");
    AgentManager* am = r_.agents;
    store::Server srv = server_;
    // The server, the id and the name are captured by value, so the function does not depend on
    // the state of this task when the driver calls it. The agent manager is borrowed and has to
    // outlive the backup.
    spec_.remote = [am, agent_id, agent_name, srv](const base::ContextPtr& c, const engine::PhysicalOptions& o,
                                                    base::Writer& out,
                                                    base::Writer& err) -> base::Result<engine::RemoteBackup> {
      PhysicalRequest req;
      // The request borrows the options for the duration of the call; o belongs to the driver.
      req.options = &o;
      auto target = srv.AgentTarget();
      req.net = target.network;
      req.addr = target.address;
      req.user = srv.username;
      req.password = srv.password;
      auto res = am->Physical(c, agent_id, req, out, err);
      if (!res) return base::Fail(base::Wrap(res.error(), "agent {}", agent_name));
      // There are two levels of failure: above, the call to the agent did not work; here it worked
      // but the tool on the far side reported an error, which is passed on as a tool failure.
      if (!res->error.empty()) return base::Fail(base::ErrorKind::kToolFailed, "{}", res->error);
      return engine::RemoteBackup{res->files, res->tool};
    };
  }

  // The base of an incremental or differential run.
  if (run_.type == RunType::kIncremental) {
    // The newest successful physical run may be a full or an incremental one. An incremental hangs
    // on the newest link, so its type does not matter here.
    auto prev = r_.store->LastSuccessfulRun(job_.id, "physical");
    bool based = false;
    if (prev) {
      std::string lsn = MetaText(prev->meta, "to_lsn");
      std::string host = MetaText(prev->meta, "server_host");
      // The server id must match. The host name is compared as well, because a server entry can be
      // pointed at another machine, but an unknown name on either side is not held against the
      // base.
      bool same = prev->server_id && *prev->server_id == job_.server_id &&
                  (host.empty() || info_.hostname.empty() || host == info_.hostname);
      if (!same) {
        log_->Printf("The previous backup (#{}) belongs to a different server \xe2\x80\x94 it cannot be an incremental base",
                     prev->id);
      } else if (!lsn.empty() && r_.chainIntact(*prev)) {
        // The new backup copies pages changed since this position. Without a recorded to_lsn, or
        // with a link of the chain gone, it could not be restored, so the condition requires both.
        spec_.incremental_lsn = lsn;
        run_.parent_id = prev->id;
        run_.parent_uuid = prev->uuid;
        // parent is the previous link, base the full backup at the start of the chain. With full
        // #10 and incremental #11, a new run #12 gets parent 11 and takes base 10 over from #11;
        // based on #10 directly, both are 10.
        if (prev->base_id) {
          run_.base_id = prev->base_id;
          run_.base_uuid = prev->base_uuid;
        } else {
          run_.base_id = prev->id;
          run_.base_uuid = prev->uuid;
        }
        log_->Printf("Incremental based on backup #{} ({})", prev->id, prev->dir_name);
        based = true;
      }
    }
    if (!based) {
      log_->Print("No valid full backup to use as a base \xe2\x80\x94 switching to a FULL backup");
      // The type is changed in the run itself, so the folder name, the record and the manifest all
      // say full. This has to happen before MakeTargets, which builds the name.
      run_.type = RunType::kFull;
    }
  } else if (run_.type == RunType::kDifferential) {
    auto [base_run, reason] = r_.differentialBase(job_ctx_, *driver_, job_, server_, info_, dbs);
    if (base_run) {
      // A differential depends on its full backup directly and never on another differential, so
      // parent and base are the same run.
      run_.parent_id = run_.base_id = base_run->id;
      run_.parent_uuid = run_.base_uuid = base_run->uuid;
      spec_.parent = *base_run;
      log_->Printf("Differential based on full backup #{} ({})", base_run->id, base_run->dir_name);
    } else {
      log_->Printf("{} \xe2\x80\x94 switching to a FULL backup", reason);
      run_.type = RunType::kFull;
    }
  }
  // Set after both branches, so the driver gets the type that will really be made and not the one
  // that was asked for.
  spec_.type = run_.type;
  // The search for a base can take a while. This is the last point at which a cancelled run ends
  // without having created rows for its copies or folders on disk.
  if (auto st = job_ctx_->Err(); !st) return st;

  BRV_TRY(MakeTargets());

  // The work folder.
  std::string root = r_.stagingRoot();
  work_dir_ = (fs::path(root) / fmt::format("work-backup-{}", run_.id)).string();
  std::error_code ec;
  fs::create_directories(work_dir_, ec);
  if (ec) return base::Fail(base::OsError("mkdir", work_dir_, ec.value()));
  // Set as soon as the folder exists, so that WayOut removes it even when a later step of Prepare
  // fails.
  work_created_ = true;
  fs::permissions(work_dir_, fs::perms(0700), ec);

  pipeline::ChainOptions chain;
  chain.compression = run_.compression;
  chain.level = job_.compression_level;
  chain.threads = job_.threads;
  chain.passphrase = run_.encrypted ? run_.passphrase : "";
  // This counter shows the progress and also serves Dump as the raw size when the files carry
  // none.
  chain.raw_progress = &task_->raw;
  chain.out_progress = &task_->out;

  // A local target wins over the stream option: the dump is written once into its final place, and
  // the copies elsewhere can be made from there. Streaming and staging are considered only when no
  // local target is usable.
  if (direct_ >= 0) {
    mode_ = WriteMode::kDirect;
    write_dir_ = targets_[static_cast<size_t>(direct_)].backend->LocalPath(rel_);
    if (write_dir_.empty()) return base::Fail(base::ErrorKind::kInvalid, "invalid run folder {}", rel_);
    log_->Printf("Writing directly to local storage {}: {}", targets_[static_cast<size_t>(direct_)].storage.name,
                 write_dir_);
  } else if (job_.options.stream_upload) {
    mode_ = WriteMode::kStreamed;
    log_->Print("Stream mode: uploading directly to storage, no temporary disk");
  } else {
    mode_ = WriteMode::kStaged;
    stage_dir_ = (fs::path(root) / fmt::format("stage-backup-{}", run_.id)).string();
    // Staging repeats the layout job folder/run folder used on the storages, so the tree below
    // stage_dir_ looks like its destination.
    write_dir_ = (fs::path(stage_dir_) / run_.job_slug / run_.dir_name).string();
    log_->Printf("Writing to staging directory {}, then uploading", write_dir_);
  }

  if (mode_ == WriteMode::kStreamed) {
    stream_sink_ = std::make_unique<streamSink>();
    stream_sink_->chain = chain;
    stream_sink_->encrypted = run_.encrypted;
    stream_sink_->ctx = job_ctx_;
    stream_sink_->rel = rel_;
    stream_sink_->op.log = log_.get();
    stream_sink_->op.bw_limit = job_.options.bwlimit;
    for (size_t i = 0; i < targets_.size(); ++i) {
      auto& t = targets_[i];
      // A target without a backend or without a row cannot take a copy that could be recorded, so
      // it gets no stream.
      if (!t.backend || !t.recorded) continue;
      streamTarget st;
      st.loc = t.loc;
      // The pointer is borrowed; the entry in targets_ holds the backend for as long as the sink
      // uses it.
      st.backend = t.backend.get();
      // Each stream has its own watch, so CleanupPartial can tell which storage stopped making
      // progress.
      st.watch = std::make_shared<stallWatch>(job_ctx_, r_.upload_stall);
      stream_sink_->targets.push_back(std::move(st));
      // The sink's list can be shorter than targets_, so this keeps the way back. If the first of
      // three targets has a configuration error, the sink holds targets 1 and 2 and stream_index_
      // is {1, 2}.
      stream_index_.push_back(i);
    }
    // A streamed run has no folder on local disk, so the space check and the mkdir below do not
    // apply; Dump recognises this mode by dir_sink_ being empty.
    return base::Ok();
  }

  std::string parent = fs::path(write_dir_).parent_path().string();
  if (auto du = diskUsage(parent)) {
    log_->Printf("Free space at the write target: {} / {}", humanBytes(static_cast<int64_t>(du->second)),
                 humanBytes(static_cast<int64_t>(du->first)));
    // The threshold is a third of the estimate: for 90 GB of data the warning appears below 30 GB
    // free. It stays a warning, as the stored size after compression is not known in advance.
    if (estimate > 0 && du->second < static_cast<uint64_t>(estimate / 3)) {
      log_->Printf("WARNING: free space may not be enough (estimated data {})", humanBytes(estimate));
    }
  }
  // The run folder is created here and by no other run: its name was chosen free on every target
  // and in the catalogue, and mkdir refuses a folder that appeared since.
  if (mode_ == WriteMode::kStaged) {
    fs::create_directories(stage_dir_, ec);
    if (ec) return base::Fail(base::OsError("mkdir", stage_dir_, ec.value()));
  }
  fs::create_directories(parent, ec);
  if (ec) return base::Fail(base::OsError("mkdir", parent, ec.value()));
  if (::mkdir(write_dir_.c_str(), 0750) != 0) return base::Fail(base::OsError("mkdir", write_dir_, errno));
  // Set only after mkdir succeeded here. CleanupPartial deletes the folder on the strength of this
  // flag, so a folder that already existed and made mkdir fail is not touched.
  write_created_ = true;
  auto sink = dirSink::New(write_dir_, chain);
  if (!sink) return base::Fail(sink.error());
  dir_sink_ = std::move(*sink);
  return base::Ok();
}

std::string BackupTask::ChooseDirName() {
  std::string base_name = RunDirName(t0_, run_.type, r_.location());
  std::string job_dir = run_.job_slug;
  // The first candidate has no suffix and the following ones count from 2: name, name-2, name-3
  // and so on up to name-1000.
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? base_name : fmt::format("{}-{}", base_name, n);
    // The catalogue is asked as well as the storages, because a run can own a name on a storage
    // that is offline now. The run's own row is excluded so that it does not block itself.
    auto used = r_.store->QueryRuns(" WHERE job_slug = ? AND dir_name = ? AND id <> ?",
                                    {job_dir, name, run_.id}, "");
    if (used && !used->empty()) continue;
    bool taken = false;
    for (auto& t : targets_) {
      if (!t.backend) continue;
      auto entries = t.backend->List(job_ctx_, job_dir);
      if (!entries) continue;  // an unreachable storage fails on its own later
      // One target that has the name is enough to reject it, as the same relative path is used on
      // all of them.
      if (std::any_of(entries->begin(), entries->end(), [&](const storage::Entry& e) { return e.name == name; })) {
        taken = true;
        break;
      }
    }
    if (!taken) return name;
  }
  // If all thousand names are taken, the run id, which is unique in the catalogue, serves as the
  // suffix.
  return fmt::format("{}-{}", base_name, run_.id);
}

base::Status BackupTask::MakeTargets() {
  // There are two passes. The first collects the targets and their backends, because ChooseDirName
  // has to look at all of them; the second writes the rows, which need the chosen path.
  for (const auto& jt : job_.targets) {
    auto st = r_.store->GetStorage(jt.storage_id);
    if (!st) {
      log_->Printf("Warning: storage #{} does not exist", jt.storage_id);
      continue;
    }
    targetCtx t;
    t.storage = *st;
    // No key or token of a storage may reach a log line, a run error or a notification.
    std::vector<std::string> secrets;
    for (const auto& key : storage::SecretKeys(t.storage.type)) {
      auto it = t.storage.config.find(key);
      if (it != t.storage.config.end()) secrets.push_back(it->second);
    }
    // This must precede Get: its error may quote the configuration, and that text is logged and
    // stored in the second pass.
    log_->Redact(secrets);
    auto b = r_.storage->Get(t.storage);
    if (b) {
      t.backend = std::move(*b);
    } else {
      // A storage that cannot be set up does not end the backup. The error is kept and turned into
      // a failed copy once the row exists, while the other targets go on.
      t.config_err = b.error();
    }
    targets_.push_back(std::move(t));
  }
  if (targets_.empty()) return base::Fail(base::ErrorKind::kInvalid, "the job has no target storage");

  run_.dir_name = ChooseDirName();
  run_.databases.clear();
  // The same relative path holds for every storage; it goes into each row and into the stream
  // sink.
  rel_ = run_.job_slug + "/" + run_.dir_name;
  SaveRun("folder");

  for (size_t i = 0; i < targets_.size(); ++i) {
    auto& t = targets_[i];
    t.loc.run_id = run_.id;
    t.loc.storage_id = t.storage.id;
    t.loc.storage_name = t.storage.name;
    t.loc.storage_type = t.storage.type;
    t.loc.path = rel_;
    t.loc.status = LocationStatus::kUploading;
    if (auto st = r_.store->AddLocation(t.loc); !st) {
      log_->Printf("WARNING: could not record the copy on {}: {}", t.storage.name, st.error().Message());
      // Without a row the target takes no further part: direct_ cannot point at it, the stream
      // set-up skips it, and SaveLocation returns false for it.
      continue;
    }
    t.recorded = true;
    if (t.config_err) {
      log_->Printf("Storage {} configuration error: {}", t.storage.name, t.config_err->Message());
      t.loc.status = LocationStatus::kFailed;
      // The text is masked before it is stored, as it goes to the catalogue and does not pass
      // through the logger's own output.
      t.loc.error = log_->Mask(t.config_err->Message());
      SaveLocation(t);
      continue;
    }
    // The first local target with a row and a working backend is chosen; further local ones keep
    // their place among the targets but are not written to directly.
    if (direct_ < 0 && t.backend->IsLocal()) direct_ = static_cast<int>(i);
  }
  return base::Ok();
}

base::Status BackupTask::Dump() {
  task_->SetPhase("dump");
  log_->Printf("Starting {}...", job_.method);
  engine::Env env;
  env.ctx = job_ctx_;
  env.log = log_.get();
  env.tools = r_.tools;
  env.tmp_dir = work_dir_;
  env.low_priority = job_.options.low_priority;
  auto t_dump = std::chrono::system_clock::now();
  // Prepare has set exactly one of the two sinks: dir_sink_ for direct and staged runs,
  // stream_sink_ for streamed ones. The driver does not notice the difference.
  engine::Sink& sink = dir_sink_ ? static_cast<engine::Sink&>(*dir_sink_) : static_cast<engine::Sink&>(*stream_sink_);
  auto res = driver_->Backup(env, spec_, sink);
  if (!res) return base::Fail(res.error());
  result_ = std::move(*res);

  auto elapsed = std::chrono::system_clock::now() - t0_;
  (void)t_dump;
  run_.files = dir_sink_ ? dir_sink_->Files() : stream_sink_->Files();
  run_.databases = result_.databases;
  // The driver's entries come first, so the runner's own values for the server version, host and
  // flavor below replace any of the same name. A later run compares server_host when it looks for
  // its base.
  for (const auto& [k, v] : result_.meta) run_.meta[k] = v;
  run_.meta["server_version"] = info_.version;
  run_.meta["server_host"] = info_.hostname;
  run_.meta["flavor"] = flavor_;
  // A driver that knows the moment its data is consistent for reports it. Otherwise the end of the
  // dump is recorded, in whole seconds since 1970.
  if (!result_.meta.contains("consistent_at")) {
    run_.meta["consistent_at"] = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  }
  // The totals are added up from the file list, so they agree with the files named in the
  // manifest.
  run_.size_bytes = 0;
  run_.raw_bytes = 0;
  for (const auto& f : run_.files) {
    run_.size_bytes += f.size;
    run_.raw_bytes += f.raw_size;
  }
  // If none of the files carries a raw size, the bytes counted by the progress counter on their
  // way through the chain are used.
  if (run_.raw_bytes == 0) run_.raw_bytes = task_->raw.N();
  log_->Printf("Dump finished in {}: data {} \xe2\x86\x92 stored {} ({} files)", humanDuration(elapsed),
               humanBytes(run_.raw_bytes), humanBytes(run_.size_bytes), run_.files.size());
  if (result_.tables) {
    int64_t rows = 0, tables = 0;
    for (const auto& [db, ts] : *result_.tables) {
      for (const auto& [t, n] : ts) {
        rows += n;
        ++tables;
      }
    }
    log_->Printf("Counted {} rows in {} tables (checked by restore drills)", rows, tables);
    // The row counts serve the restore drills and are not needed for a restore, so failing to
    // store them costs a warning and not the backup.
    if (auto st = r_.store->SetRunTables(run_.id, result_.tables); !st) {
      log_->Printf("WARNING: could not record the row counts: {}", st.error().Message());
    }
  }

  Manifest m;
  m.app_version = r_.app_version;
  m.engine = driver_->Engine();
  m.uuid = run_.uuid;
  m.job_uuid = run_.job_uuid;
  m.job_name = run_.job_name;
  m.job_slug = run_.job_slug;
  m.dir_name = run_.dir_name;
  m.method = run_.method;
  m.type = std::string(store::ToString(run_.type));
  m.parent_uuid = run_.parent_uuid;
  m.base_uuid = run_.base_uuid;
  m.started_at = run_.started_at;
  m.finished_at = std::chrono::system_clock::now();
  // The version is read back from run_.meta, so the manifest's server block and its metadata
  // cannot differ.
  m.server = {server_.name, server_.host, server_.port, MetaText(run_.meta, "server_version"), flavor_};
  m.compression = run_.compression;
  m.encryption = run_.encrypted ? "age-scrypt" : "";
  m.databases = run_.databases;
  m.files = run_.files;
  m.raw_bytes = run_.raw_bytes;
  m.size_bytes = run_.size_bytes;
  m.meta = run_.meta;
  m.tables = result_.tables;
  manifest_ = EncodeManifest(m);
  // In a directory run the manifest lies next to the files and is handled along with them. A
  // streamed run has no folder to write to, and manifest_ keeps the text for the steps after the
  // dump.
  if (dir_sink_) {
    std::string path = (fs::path(write_dir_) / "manifest.json").string();
    // The atomic write leaves either the complete manifest or none under this name, so a reader
    // cannot meet half of it. A failure here counts as a failed dump.
    if (auto st = base::WriteFileAtomic(path, manifest_, 0640); !st) {
      return base::Fail(base::Wrap(st.error(), "write manifest"));
    }
  }
  // Every record of what the run holds is stored before any copy turns "ok", so a crash can never
  // leave a stored copy whose run has no file list.
  if (auto st = r_.store->UpdateRun(run_); !st) {
    // Here the error is returned, unlike in SaveRun: Run then takes the failure path and removes
    // the output.
    return base::Fail(base::Wrap(st.error(), "could not record the run's files"));
  }
  return base::Ok();
}

void BackupTask::CleanupPartial() {
  std::error_code ec;
  if (write_created_) fs::remove_all(write_dir_, ec);
  // The staging folder holds the run folder deleted above and its parent, so removing the top of
  // it also clears the job folder in between.
  if (mode_ == WriteMode::kStaged && !stage_dir_.empty()) fs::remove_all(stage_dir_, ec);
  for (size_t i = 0; i < targets_.size(); ++i) {
    auto& t = targets_[i];
    if (!t.recorded) continue;
    // A copy already marked as failed keeps its own, more exact error. One marked ok is turned
    // back as well, since without a complete dump it is not a usable backup.
    if (t.loc.status != LocationStatus::kUploading && t.loc.status != LocationStatus::kOk) continue;
    t.loc.status = LocationStatus::kFailed;
    t.loc.error = "backup failed";
    SaveLocation(t);
    if (mode_ == WriteMode::kStreamed && t.backend && !t.backend->IsLocal()) {
      bool stalled = false;
      for (size_t k = 0; stream_sink_ && k < stream_index_.size(); ++k) {
        const auto& w = stream_sink_->targets[k].watch;
        // Here k counts the sink's streams and i the targets; stream_index_ joins the two, as
        // targets without a stream make the numbering differ.
        if (stream_index_[k] == i && w && w->Stalled()) stalled = true;
      }
      // The uploads were writing to this folder directly, so its partial files lie on the storage
      // itself. RemoveFolder is told whether the storage had stalled, as that affects what can be
      // expected of it now.
      RemoveFolder(t, stalled);
    }
  }
}

void BackupTask::Fail(const base::Error& err) {
  RunStatus status = RunStatus::kFailed;
  std::string text;
  // A failure after the task was cancelled or its time limit passed is that ending, whatever
  // form the error took on its way up (a stream whose uploads were cut off, a killed tool).
  bool cancelled = ctx_->Done();
  // The task's own cancellation is tested first, because it ends a derived context too and would
  // otherwise be reported as a timeout. If the limit passes and the killed tool reports a mere
  // tool failure, ctx_ is not done but job_ctx_ is, so the text becomes the time limit.
  bool timed_out = !cancelled && job_ctx_ && job_ctx_ != ctx_ && job_ctx_->Done();
  // The error's own kind decides only when no time limit has passed. A kCanceled error that
  // results from the limit is therefore still reported as a timeout with the status failed.
  if (cancelled || (!timed_out && base::Is(err, base::ErrorKind::kCanceled))) {
    status = RunStatus::kCanceled;
    text = "Canceled";
  } else if (timed_out || base::Is(err, base::ErrorKind::kDeadline)) {
    text = "Time limit exceeded (timeout)";
  } else {
    // A forwarded connection cut under the dump (the agent or WireGuard peer stopped answering,
    // its keys were replaced) leaves the tool saying only that it lost its connection: the run
    // says who went away.
    std::string lost = server_.Tunneled() ? server_.ForwardLost(t0_) : "";
    // The reason for the lost forward comes before the tool's message. The whole text is masked,
    // because it goes into the run's record and the notification and not just into the log.
    text = log_->Mask(lost.empty() ? err.Message() : lost + ": " + err.Message());
  }
  log_->Printf("FAILED: {}", text);
  // Set before the notification below, which takes the run's duration from it, measured from t0_.
  run_.finished_at = std::chrono::system_clock::now();
  run_.status = status;
  run_.error = text;
  // After the run, its copies still marked as uploading are closed too. That matters when Prepare
  // fails after MakeTargets, because CleanupPartial is not called then.
  SaveRun("failure");
  (void)r_.store->FailUploadingLocations(run_.id, "backup failed");
  // A cancelled run sends nothing, while one that ran into its time limit has the status failed
  // and does notify if the job asks for it.
  if (status == RunStatus::kFailed && job_.notify_failure) {
    r_.notifyRun(run_, job_, *run_.finished_at - t0_);
  }
}

}  // namespace brevane::runner
