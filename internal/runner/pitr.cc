// Point-in-time recovery in the runner: choosing the base, planning over the archived files (and
// the file the job's archiver is still receiving), the preview, fetching the planned files into
// the restore's work folder and handing the checked files to the engine's replay.

#include "internal/runner/pitr.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/engine/engine.h"
#include "internal/engine/env.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/archiver.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/storage/storage.h"
#include "internal/store/json.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {

namespace fs = std::filesystem;

// pitrPrepare returns this when the snapshot of the file being received carries another name than
// plan.partial. The function-local static is built once, on first use, and each call hands out the
// same object.
const base::Error& errJustClosed() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "the log file being received was just closed");
  return e;
}

void to_json(nlohmann::ordered_json& j, const PITRPlanView& v) {
  // The ordered object keeps the keys in the order they are set here. Plain fields are written
  // even when zero or empty, while base, coverage and the optional strings are left out when
  // unset, so a reader must expect those keys to be missing.
  j = nlohmann::ordered_json::object();
  j["ok"] = v.ok;
  if (!v.error.empty()) j["error"] = v.error;
  j["target"] = v.target;
  j["log"] = v.log;
  j["files_name"] = v.files_name;
  if (v.base) {
    j["base"] = nlohmann::ordered_json{{"id", v.base->id},
                                       {"dir_name", v.base->dir_name},
                                       {"method", v.base->method},
                                       {"type", v.base->type},
                                       {"started_at", store::TimeJson(v.base->started_at)},
                                       {"consistent_at", store::TimeJson(v.base->consistent_at)},
                                       {"start", v.base->start}};
  }
  j["run_ok"] = v.run_ok;
  if (!v.run_error.empty()) j["run_error"] = v.run_error;
  j["files"] = v.files;
  j["bytes"] = v.bytes;
  if (!v.first_file.empty()) j["first_file"] = v.first_file;
  if (!v.last_file.empty()) j["last_file"] = v.last_file;
  if (!v.partial.empty()) j["partial"] = v.partial;
  if (v.coverage) j["coverage"] = store::TimeJson(*v.coverage);
  // Set to an array first, so that a view without warnings gives [] rather than a missing key or
  // null.
  j["warnings"] = nlohmann::ordered_json::array();
  for (const auto& w : v.warnings) j["warnings"].push_back(w);
}

std::vector<store::LogFile> offeredLogFiles(const std::vector<store::LogFile>& files) {
  std::vector<store::LogFile> out;
  for (const auto& f : files) {
    // A file with no locations at all fails this test too, since any_of over an empty range is
    // false. A file that passes is copied with its whole location list, bad copies included, which
    // is why fetchLogFile filters the locations again.
    bool ok = std::any_of(f.locations.begin(), f.locations.end(), [](const store::LogLocation& l) {
      return l.status == "ok" && l.storage_id.has_value();
    });
    if (ok) out.push_back(f);
  }
  return out;
}

base::Result<engine::LogBase> selectPITRBase(const engine::LogArchiver& la,
                                             const std::vector<store::Run>& runs,
                                             const std::function<bool(const store::Run&)>& usable,
                                             const engine::PITRTarget& target) {
  std::optional<engine::LogBase> best;
  std::optional<base::Error> last;
  for (const auto& run : runs) {
    if (!store::IsGood(run.status)) continue;
    // A run turned away here leaves no trace in the final message, because only a refusal by the
    // engine's Base sets last.
    if (usable && !usable(run)) continue;
    auto b = la.Base(run, target);
    if (!b) {
      // Overwritten by each later refusal. With the runs newest first, the message therefore
      // quotes the oldest run that Base refused.
      last = b.error();
      continue;
    }
    // The strict comparison keeps the run met first on equal times: with runs consistent at 12:00,
    // 12:00 and 10:00, the first 12:00 run stays. Using >= would hand the tie to the older one.
    if (!best || b->consistent_at > best->consistent_at) best = std::move(*b);
  }
  if (best) return std::move(*best);
  if (!last) return base::Fail(base::ErrorKind::kNotFound, "no backup can be used as a base");
  return base::Fail(base::ErrorKind::kNotFound, "no backup can be used as a base ({})", last->Message());
}

namespace {

base::Error noLogs(std::string_view method) {
  return base::Error(base::ErrorKind::kInvalid,
                     fmt::format("{} backups cannot be the base of a point-in-time recovery", method));
}

std::string shortTime(base::TimePoint t, const base::Zone& z) {
  return base::FormatTime(t, "%m-%d %H:%M:%S", z);
}
// A log file name from the catalogue or an archiver becomes a path in the work folder only as one
// plain path element.
base::Status plainName(const std::string& name) {
  // A slash would let the name point outside the work folder, as in "../x", or replace the folder
  // altogether, since joining an absolute path discards the left side. A NUL byte would cut the
  // path short in system calls. A name such as "binlog.000001" passes.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid log file name {}", base::Quote(name));
  }
  return base::Ok();
}

std::string longTime(base::TimePoint t, const base::Zone& z) {
  return base::FormatTime(t, "%Y-%m-%d %H:%M:%S", z);
}

}  // namespace

bool Runner::pitrUsable(const store::Run& run) {
  // A run of these two types builds on others, so a good copy of its own is not enough and the
  // whole chain is asked about. Any other type needs just one copy with status ok.
  if (run.type == store::RunType::kIncremental || run.type == store::RunType::kDifferential)
    return chainIntact(run);
  return std::any_of(run.locations.begin(), run.locations.end(),
                     [](const store::RunLocation& l) { return l.status == store::LocationStatus::kOk; });
}

base::Result<engine::LogBase> Runner::pitrBase(const store::Run& run, engine::PITRTarget& target,
                                               const engine::LogArchiver** out) {
  const engine::LogArchiver* la = archiverOf(run.method);
  if (la == nullptr) return base::Fail(noLogs(run.method));
  // Rewrites the caller's target in place, so later planning with that same object sees the
  // normalized form.
  BRV_TRY(engine::NormalizeTarget(*la, target));
  // Set before Base is asked, so the caller has the archiver even when Base refuses the run. It
  // stays untouched when the method has no archiver or the target is invalid; a null out is
  // allowed.
  if (out) *out = la;
  return la->Base(run, target);
}

base::Result<engine::LogPlan> Runner::planPITR(const engine::LogArchiver& la, const engine::LogBase& base,
                                               const engine::PITRTarget& target) {
  // The archived files are found by the job's UUID, whereas the running archiver below is found by
  // its numeric id, which a run may lack.
  auto files = BRV_TRY(store->ListLogFiles(base.run.job_uuid));
  engine::PlanInput in;
  in.base = base;
  in.files = offeredLogFiles(files);
  in.target = target;
  in.loc = Location();
  if (base.run.job_id) {
    // The pointer comparison makes sure the job's running archiver belongs to the same engine
    // archiver that plans here. If it differs, or nothing is streaming, in.current stays unset and
    // the plan has just the archived files to work with.
    if (auto a = findArchiver(*base.run.job_id); a && a->la == &la && a->stream)
      in.current = a->stream->Current();
  }
  return la.Plan(in);
}

base::Result<PITRPlanView> Runner::PlanPITR(int64_t job_id, int64_t run_id,
                                            const engine::PITRTarget& target_in) {
  std::string job_uuid;
  std::string method;
  std::optional<store::Run> named;
  // A positive run_id decides the job and method by itself and job_id is then ignored. Failed
  // lookups and an invalid target come back as errors, while a missing base or a refused plan
  // comes back as a view with ok false and the reason in error.
  if (run_id > 0) {
    named = BRV_TRY(store->GetRun(run_id));
    job_uuid = named->job_uuid;
    method = named->method;
  } else {
    auto job = BRV_TRY(store->GetJob(job_id));
    job_uuid = job.uuid;
    method = job.method;
  }
  const engine::LogArchiver* la = archiverOf(method);
  if (la == nullptr) return base::Fail(noLogs(method));
  // A copy, because normalizing changes the target and the caller's is const.
  engine::PITRTarget target = target_in;
  BRV_TRY(engine::NormalizeTarget(*la, target));
  const engine::LogInfo info = la->LogInfo();
  const base::Zone zone = Location();

  PITRPlanView view;
  view.target = target.Describe(zone);
  view.log = info.name;
  view.files_name = info.files;
  auto runs = BRV_TRY(store->RunsByJobUUID(job_uuid));
  auto chosen = selectPITRBase(
      *la, runs, [this](const store::Run& r) { return pitrUsable(r); }, target);
  if (!chosen) {
    view.error = chosen.error().Message();
    if (named) view.run_error = view.error;
    return view;
  }
  if (named) {
    // The best base may be another run than the one asked about. In that case the named run is
    // tried with its own Base and plan, and the first refusal becomes run_error; the figures in
    // the view still describe the chosen base.
    if (named->id == chosen->run.id) {
      view.run_ok = true;
    } else if (auto nb = la->Base(*named, target); !nb) {
      view.run_error = nb.error().Message();
    } else if (auto np = planPITR(*la, *nb, target); !np) {
      view.run_error = np.error().Message();
    } else {
      view.run_ok = true;
    }
  }
  const auto& br = chosen->run;
  // The values are matched to PlanRun by position, so a field added or moved in the struct has to
  // be added or moved here as well.
  view.base =
      PlanRun{br.id,         br.dir_name,           br.method,   std::string(store::ToString(br.type)),
              br.started_at, chosen->consistent_at, chosen->from};
  auto plan = planPITR(*la, *chosen, target);
  if (!plan) {
    view.error = plan.error().Message();
    return view;
  }
  view.ok = true;
  // Counts plan->files, as do the first and last names below. The file still being received is
  // reported apart, in partial.
  view.files = static_cast<int64_t>(plan->files.size());
  view.bytes = plan->bytes;
  view.partial = plan->partial;
  for (const auto& w : plan->warnings) view.warnings.push_back(w);
  if (!plan->files.empty()) {
    view.first_file = plan->files.front().file_name;
    view.last_file = plan->files.back().file_name;
  }
  // A default TimePoint stands for "unknown"; coverage then stays empty and to_json leaves the key
  // out.
  if (plan->coverage != base::TimePoint{}) view.coverage = plan->coverage;
  if (!plan->partial.empty()) {
    view.warnings.push_back(fmt::format(
        "Also uses the {} still being received, {} (not uploaded yet), from the Brevane staging folder",
        info.file, plan->partial));
  }
  return view;
}

// ---- fetching ----

base::Status Runner::fetchLogFileFrom(const base::ContextPtr& ctx, const TaskPtr& task,
                                      storage::Backend& backend, const store::LogFile& file,
                                      const std::string& path, const std::string& passphrase) {
  // A passphrase recorded with the file wins over the one given for the restore.
  const std::string& pass = !file.passphrase.empty() ? file.passphrase : passphrase;
  auto stream = BRV_TRY(backend.Open(ctx, file.path));
  struct Closer {
    base::ReadCloser* r;
    ~Closer() { (void)r->Close(); }
  } closer{stream.get()};
  // Hashes the bytes as stored and, when there is a task, adds them to its progress counter. The
  // chain is stream, stored, decoder, decoded, so each hash sees its own form of the data. The
  // closers declared after their sources run first on return, which closes the decoder before the
  // stream it reads from.
  pipeline::HashingReader stored(stream.get(), task ? &task->raw : nullptr);
  auto dec = BRV_TRY(pipeline::NewReader(stored, file.compression, file.encrypted, pass));
  struct DecCloser {
    pipeline::Decoded& d;
    ~DecCloser() {
      if (d.close) d.close();
    }
  } dec_closer{dec};
  auto out = BRV_TRY(base::FileWriter::Create(path, 0600));
  pipeline::HashingReader decoded(dec.reader.get());
  std::vector<std::byte> buf(1 << 20);
  base::Status copy = base::Ok();
  for (;;) {
    auto n = decoded.Read(buf);
    if (!n) {
      // Errors are kept in copy instead of returned at once, so the output file gets closed
      // explicitly on each way out of the loop.
      copy = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = out->Write(std::span<const std::byte>(buf.data(), *n)); !w) {
      copy = w;
      break;
    }
  }
  // The close result matters because a write error may surface only here. An error from the copy
  // itself is reported first, being the earlier cause.
  auto closed = out->Close();
  if (!copy) return copy;
  if (!closed) return closed;
  // A decoder may stop at the end of its own data with stored bytes left over. If it takes 990 of
  // 1000 bytes, the last 10 are read here and dropped; without this the stored hash would cover
  // 990 bytes and not match.
  for (;;) {
    auto n = stored.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
  }
  // An empty recorded hash skips its check. The stored form is compared first, so a damaged copy
  // is reported as such rather than as a decoding result.
  if (!file.sha256.empty() && stored.SHA256() != file.sha256) {
    return base::Fail(base::ErrorKind::kCorrupt, "checksum mismatch of the stored file");
  }
  if (!file.raw_sha256.empty() && decoded.SHA256() != file.raw_sha256) {
    return base::Fail(base::ErrorKind::kCorrupt, "checksum mismatch of the decoded file");
  }
  return base::Ok();
}

base::Status Runner::fetchLogFile(const base::ContextPtr& ctx, const TaskPtr& task,
                                  const store::LogFile& file, const std::string& path,
                                  const std::string& passphrase) {
  // Returned unchanged when no location passes the filter below; otherwise the last failure
  // replaces it.
  base::Status result = base::Fail(base::ErrorKind::kNotFound, "no storage holds this file");
  std::vector<store::LogLocation> locs = file.locations;
  // Moves local copies to the front and keeps the order within both groups: remote A, local B,
  // remote C becomes B, A, C.
  std::stable_partition(locs.begin(), locs.end(),
                        [](const store::LogLocation& l) { return l.storage_type == "local"; });
  for (const auto& l : locs) {
    if (l.status != "ok" || !l.storage_id) continue;
    auto st = store->GetStorage(*l.storage_id);
    if (!st) {
      result = base::Fail(st.error());
      continue;
    }
    auto be = storage->Get(*st);
    if (!be) {
      result = base::Fail(be.error());
      continue;
    }
    // Checksum mismatches count as failures here too, so a damaged copy leads on to the next
    // storage.
    auto got = fetchLogFileFrom(ctx, task, **be, file, path, passphrase);
    if (got) return got;
    result = base::Fail(base::Wrap(got.error(), "{}", st->name));
  }
  return result;
}

base::Result<engine::Replay> Runner::pitrPrepare(const base::ContextPtr& ctx, const TaskPtr& task,
                                                 const engine::Env& env, const engine::LogArchiver& la,
                                                 const engine::LogPlan& plan, const std::string& work,
                                                 const std::string& passphrase) {
  const engine::LogInfo info = la.LogInfo();
  const base::Zone zone = Location();
  tasklog::Logger& log = *env.log;
  const std::string dir = (fs::path(work) / "pitr").string();
  std::error_code ec;
  // Clears what an earlier attempt left, so files of a previous plan cannot mix with this one when
  // the restore plans again.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::OsError("mkdir", dir, ec.value()));
  fs::permissions(dir, fs::perms(0700), ec);

  log.Printf(
      "PITR: recover to {} \xe2\x80\x94 base backup #{} {}, replaying {} from {} ({} archived file(s){}, {})",
      plan.target.Describe(zone), plan.base.run.id, plan.base.run.dir_name, info.files, plan.base.from,
      plan.files.size(), plan.partial.empty() ? std::string() : " + file being received " + plan.partial,
      humanBytes(plan.bytes));
  // When the disk usage cannot be read, the space check is skipped and the fetch goes ahead.
  if (auto du = diskUsage(dir)) {
    log.Printf("PITR work folder {}: {} free of {}", dir, humanBytes(static_cast<int64_t>(du->second)),
               humanBytes(static_cast<int64_t>(du->first)));
    // The clamp to zero comes before the cast, because a negative size turned unsigned would
    // become a huge number and fail the check.
    if (du->second < static_cast<uint64_t>(std::max<int64_t>(plan.bytes, 0))) {
      return base::Fail(base::ErrorKind::kUnavailable, "not enough free space for the {} ({} needed)",
                        info.files, humanBytes(plan.bytes));
    }
  }
  if (task) {
    task->SetPhase("binlog_download");
    task->SetEstimate(plan.bytes);
  }
  auto check = la.NewCheck(env, plan);
  if (!check) return base::Fail(base::ErrorKind::kInternal, "the engine gave no check for the plan");
  bool stopped = false;
  const size_t count = plan.files.size();
  for (size_t i = 0; i < count && !stopped; ++i) {
    // Looks for cancellation before each file, so no new fetch begins once the context is done.
    if (ctx && ctx->Done()) return base::Fail(ctx->Err().error());
    const auto& f = plan.files[i];
    BRV_TRY(plainName(f.file_name));
    const std::string local = (fs::path(dir) / f.file_name).string();
    std::string span;
    if (f.first_ts != base::TimePoint{})
      span = ", " + shortTime(f.first_ts, zone) + " \xe2\x86\x92 " + shortTime(f.last_ts, zone);
    log.Printf("[{}/{}] Fetching {} ({}{})", i + 1, count, f.file_name, humanBytes(f.size_bytes), span);
    if (auto got = fetchLogFile(ctx, task, f, local, passphrase); !got) {
      return base::Fail(base::Wrap(got.error(), "{}", f.file_name));
    }
    // Files reach the check in plan order. A true result ends the fetching: if the third of five
    // files gives it, files four and five are not fetched and the file being received is left out
    // as well.
    stopped = BRV_TRY(check->Add(engine::LocalLog{f.file_name, local, f}));
  }
  if (!plan.partial.empty() && !stopped) {
    // Looked up afresh, since the archiver may have stopped or been replaced after the plan was
    // made.
    std::shared_ptr<archiver> a = plan.base.run.job_id ? findArchiver(*plan.base.run.job_id) : nullptr;
    if (!a || !a->stream) {
      return base::Fail(base::ErrorKind::kUnavailable,
                        "{} archiving has stopped \xe2\x80\x94 the {} being received is not available",
                        info.name, info.file);
    }
    BRV_TRY(plainName(plan.partial));
    // Written to a subfolder first and moved beside the other logs only after its name and reach
    // have passed the tests below.
    auto snap = BRV_TRY(a->stream->Snapshot((fs::path(dir) / ".partial" / plan.partial).string()));
    // The server may have moved on to the next log since planning. The planned file is then no
    // longer the one being received, and this plan cannot be completed.
    if (snap.name != plan.partial) return base::Fail(errJustClosed());
    base::TimePoint reach = snap.last;
    // An idle server writes nothing, so the last timestamp alone would understate how far the log
    // reaches. With last at 10:00 and a caught-up check at 10:05, a target of 10:03 is accepted;
    // if not caught up, reach stays 10:00 and it is refused.
    if (snap.caught_up && snap.checked_at > reach) reach = snap.checked_at;
    if (plan.target.type == engine::kTargetTime && plan.target.time && *plan.target.time > reach) {
      return base::Fail(base::ErrorKind::kInvalid, "{} only reach {}", info.files, longTime(reach, zone));
    }
    BRV_TRY(plainName(snap.name));
    const std::string to = (fs::path(dir) / snap.name).string();
    fs::rename(fs::path(dir) / ".partial" / plan.partial, to, ec);
    if (ec) return base::Fail(base::OsError("rename", to, ec.value()));
    log.Printf("Including the {} being received, {} ({}{})", info.file, snap.name, humanBytes(snap.size),
               snap.last != base::TimePoint{} ? ", up to " + longTime(snap.last, zone) : std::string());
    // No catalogue record goes with this file, hence nullopt. It is the last one, so the returned
    // stop flag is not needed.
    BRV_TRY(check->Add(engine::LocalLog{snap.name, to, std::nullopt}));
  }
  return check->Finish();
}

base::Status Runner::pitrApply(const base::ContextPtr& ctx, const TaskPtr& task, const engine::Env& env,
                               const engine::LogArchiver& la, const engine::Replay& replay,
                               const store::Run& run, const store::Server& target,
                               const RestoreRequest& req) {
  if (task) task->SetPhase("binlog_apply");
  engine::ReplaySpec spec = replaySpec(run, target, req);
  // The callbacks hold their own copy of the task pointer and do nothing when it is null.
  spec.progress = [task](int64_t n) {
    if (task) task->raw.Add(n);
  };
  spec.estimate = [task](int64_t n) {
    // The counter already includes the fetched bytes and is not reset here, so n is added on top:
    // with 300 counted and 200 announced, the estimate becomes 500.
    if (task) task->SetEstimate(n + task->raw.N());
  };
  if (req.fast_mode) {
    // Handed over as a callback, so fast mode is not switched on here but when the callback is
    // run. It captures this, so the runner must outlive the replay.
    spec.fast_mode = [this, ctx, target, log = env.log] { return enableFastMode(*this, ctx, target, *log); };
  }
  return la.Replay(env, replay, spec);
}

engine::ReplaySpec replaySpec(const store::Run& run, const store::Server& target, const RestoreRequest& req) {
  engine::ReplaySpec spec;
  spec.run = run;
  spec.target = target;
  for (const auto& d : run.databases) {
    // An empty request selects all of the run's databases. Otherwise the run's order is kept and
    // unknown names drop out silently: a run with a and b, asked for b and c, gives b.
    if (req.databases.empty() ||
        std::find(req.databases.begin(), req.databases.end(), d.name) != req.databases.end())
      spec.databases.push_back(d);
  }
  spec.rename = req.rename;
  spec.no_binlog = req.no_binlog;
  return spec;
}

}  // namespace brevane::runner
