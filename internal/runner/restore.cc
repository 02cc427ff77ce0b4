// Restore requests: the checks before anything is recorded, the restore record, the task and its
// outcome, and the folders a physical restore may extract into.

#include "internal/runner/restore.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/internal.h"
#include "internal/runner/pitr.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace fs = std::filesystem;

namespace {

// Turns a restore request into a recorded, running task. StartRestore checks the request against
// the run, its method, the target and, for a recovery to a point in time, the planned logs; only
// then does it claim the target databases, write the record, pin the runs and logs, and launch
// execRestore. That prepares the logs, hands the data to the physical or logical path, applies the
// logs where the engine does not do so itself, and ends in finishRestore, which stores the outcome
// and notifies. Claims and pins are held until the task is over.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The run's database entries the request selects, in the run's order.
std::vector<store::DBEntry> Selected(const store::Run& run, const RestoreRequest& req) {
  if (req.databases.empty()) return run.databases;
  std::vector<store::DBEntry> out;
  for (const auto& d : run.databases) {
    // Requested names the run does not hold are dropped silently here. Asking for shop and nope
    // from a run with shop and blog selects shop; StartRestore refuses only when nothing is left.
    if (std::find(req.databases.begin(), req.databases.end(), d.name) != req.databases.end())
      out.push_back(d);
  }
  return out;
}

// The target database name of a source database under the request's rename map.
std::string TargetName(const RestoreRequest& req, const std::string& name) {
  auto it = req.rename.find(name);
  if (it == req.rename.end()) return name;
  // A target that is blank after trimming means no rename, so the source name is kept.
  std::string t = Trim(it->second);
  return t.empty() ? name : t;
}

template <typename T>
void Get(const nlohmann::ordered_json& j, const char* key, T& out) {
  // An absent or null key leaves out at its default.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

std::vector<std::string> RestoreTargetNames(const store::Run& run, const RestoreRequest& req) {
  const bool single = MetaTrue(run.meta, "single_file");
  std::vector<std::string> out;
  // Both branches yield a temporary vector, which the range loop keeps alive until it ends.
  for (const auto& d : single ? run.databases : Selected(run, req)) out.push_back(TargetName(req, d.name));
  return out;
}

int RestoreThreads(int requested) {
  if (requested < 1) return 0;
  // A request for 200 gives 64, while 8 stays 8.
  return std::min(requested, kMaxRestoreThreads);
}

engine::RestoreOpts RestoreRequest::Opts() const {
  engine::RestoreOpts o;
  o.strip_definer = strip_definer;
  o.convert_collations = convert_collations;
  o.skip_gtid_purged = skip_gtid_purged;
  o.no_owner = no_owner;
  o.no_privileges = no_privileges;
  return o;
}

void to_json(nlohmann::ordered_json& j, const RestoreRequest& r) {
  j = nlohmann::ordered_json::object();
  j["location_id"] = r.location_id;
  j["target_server_id"] = r.target_server_id;
  j["databases"] = r.databases;
  // Set to an object first, so that an empty rename map is written as an empty object.
  j["rename"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.rename) j["rename"][k] = v;
  j["drop_existing"] = r.drop_existing;
  j["no_binlog"] = r.no_binlog;
  j["fast_mode"] = r.fast_mode;
  j["restore_users"] = r.restore_users;
  j["threads"] = r.threads;
  if (!r.passphrase.empty()) j["passphrase"] = r.passphrase;
  j["strip_definer"] = r.strip_definer;
  j["convert_collations"] = r.convert_collations;
  j["skip_gtid_purged"] = r.skip_gtid_purged;
  j["no_owner"] = r.no_owner;
  j["no_privileges"] = r.no_privileges;
  j["target_dir"] = r.target_dir;
  j["apply"] = r.apply;
  j["service_name"] = r.service_name;
  j["datadir"] = r.datadir;
  j["move_back"] = r.move_back;
  j["use_memory"] = r.use_memory;
  j["os_user"] = r.os_user;
  if (r.pitr) j["pitr"] = *r.pitr;
  // Written only when true; from_json reads a missing key as false, so the value survives a round
  // trip.
  if (r.accept_gap) j["accept_gap"] = true;
}

void from_json(const nlohmann::ordered_json& j, RestoreRequest& r) {
  // Resets every field first, so a reused object keeps nothing from an earlier request.
  r = RestoreRequest{};
  Get(j, "location_id", r.location_id);
  Get(j, "target_server_id", r.target_server_id);
  Get(j, "databases", r.databases);
  Get(j, "rename", r.rename);
  Get(j, "drop_existing", r.drop_existing);
  Get(j, "no_binlog", r.no_binlog);
  Get(j, "fast_mode", r.fast_mode);
  Get(j, "restore_users", r.restore_users);
  Get(j, "threads", r.threads);
  Get(j, "passphrase", r.passphrase);
  Get(j, "strip_definer", r.strip_definer);
  Get(j, "convert_collations", r.convert_collations);
  Get(j, "skip_gtid_purged", r.skip_gtid_purged);
  Get(j, "no_owner", r.no_owner);
  Get(j, "no_privileges", r.no_privileges);
  Get(j, "target_dir", r.target_dir);
  Get(j, "apply", r.apply);
  Get(j, "service_name", r.service_name);
  Get(j, "datadir", r.datadir);
  Get(j, "move_back", r.move_back);
  Get(j, "use_memory", r.use_memory);
  Get(j, "os_user", r.os_user);
  // A missing or null value leaves the optional empty, which is how StartRestore tells a plain
  // restore from a recovery to a point in time.
  if (auto it = j.find("pitr"); it != j.end() && !it->is_null()) r.pitr = it->get<engine::PITRTarget>();
  Get(j, "accept_gap", r.accept_gap);
}

// ---- folders of physical restores ----

base::Result<std::string> restoreDir(const Runner& r, const store::Run& run, const std::string& target_dir) {
  fs::path root = fs::absolute(fs::path(r.data_dir) / "restore").lexically_normal();
  std::string want = Trim(target_dir);
  // With a root of /data/restore, "a" becomes /data/restore/a and "../x" becomes /data/x. The
  // second is returned as well; keptDir then refuses it unless another allowed root covers it.
  if (!want.empty()) {
    fs::path p(want);
    // A relative folder counts from the restore folder, never from wherever the process started.
    if (p.is_relative()) p = root / p;
    return p.lexically_normal().string();
  }
  std::string name = run.job_slug + "-" + run.dir_name;
  fs::path rel = (root / name).lexically_normal().lexically_relative(root);
  std::string rs = rel.string();
  // The derived name must be exactly one folder directly under the root. The raw name is tested
  // for separators too, because normalising can hide them: "x/../shop-1" becomes "shop-1" and
  // would pass the tests on the relative path alone.
  if (rs.empty() || rs == "." || rs.starts_with("..") || rs.find('/') != std::string::npos ||
      rs.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid backup directory name {}", base::Quote(name));
  }
  return (root / name).string();
}

base::Status keptDir(const Runner& r, const std::string& folder) {
  std::vector<std::string> roots = {(fs::path(r.data_dir) / "restore").string()};
  for (const auto& extra : r.restore_roots) {
    // Blank entries are skipped, since an empty path names no folder that could bound anything.
    if (!Trim(extra).empty()) roots.push_back(Trim(extra));
  }
  std::error_code ec;
  // Every link of the part that exists is followed: a link inside a root that leads out of it
  // does not count as inside.
  fs::path real = fs::weakly_canonical(fs::absolute(fs::path(folder)).lexically_normal(), ec);
  // A folder that cannot be resolved falls through to the refusal below.
  if (!ec) {
    for (const auto& root : roots) {
      std::error_code rec;
      fs::path real_root = fs::weakly_canonical(fs::absolute(fs::path(root)).lexically_normal(), rec);
      // A root that cannot be resolved admits nothing, but the other roots are still tried.
      if (rec) continue;
      fs::path rel = real.lexically_relative(real_root);
      std::string rs = rel.string();
      // Only a path strictly inside counts. Under /data/restore, the folder /data/restore/a gives
      // "a" and passes; the root itself gives "." and is refused. /data/restore-old gives
      // "../restore-old" and is refused too, though a plain prefix comparison would accept it.
      if (!rs.empty() && rs != "." && *rel.begin() != "..") return base::Ok();
    }
  }
  return base::Fail(base::ErrorKind::kInvalid, "target directory {} is outside the allowed restore folders",
                    folder);
}

// ---- the request ----

base::Result<store::Restore> Runner::StartRestore(int64_t run_id, const RestoreRequest& req_in,
                                                  int64_t user_id, const std::string& username) {
  // When this fails, the function returns before the guard below exists, so endStart runs only
  // after a beginStart that succeeded, and then on every way out.
  BRV_TRY(beginStart());
  struct EndStart {
    Runner* r;
    ~EndStart() { r->endStart(); }
  } end{this};
  // The working copy gets the clamped thread count and trimmed names, while req_in stays as it was
  // sent and is the source of the stored options.
  RestoreRequest req = req_in;
  req.threads = RestoreThreads(req.threads);

  store::Run run = BRV_TRY(store->GetRun(run_id));
  if (!store::IsGood(run.status)) {
    return base::Fail(base::ErrorKind::kConflict, "only successful backups can be restored");
  }
  // Either passphrase will do at this point; execRestore prefers the one kept with the run.
  if (run.encrypted && run.passphrase.empty() && req.passphrase.empty()) {
    return base::Fail(base::ErrorKind::kInvalid, "the backup is encrypted: a passphrase is required");
  }
  auto match = drivers::Method(run.method);
  if (!match.found || match.driver == nullptr) {
    return base::Fail(base::ErrorKind::kInvalid, "unknown backup method {}", base::Quote(run.method));
  }
  const engine::Driver& driver = *match.driver;
  const bool physical = match.method.physical;

  std::optional<store::Server> target;
  if (req.target_server_id > 0) {
    auto got = store->GetServer(req.target_server_id);
    if (!got) return base::Fail(base::Error::Wrap(got.error(), "target server"));
    // Drivers are compared by address: the target's server must resolve to the very driver that
    // made the backup.
    if (drivers::ForServer(*got) != &driver) {
      return base::Fail(base::ErrorKind::kInvalid, "a {} backup restores onto a {} server: {} is not one",
                        driver.Product(), driver.Product(), got->name);
    }
    target = got->ForRestore();
  } else if (!physical) {
    return base::Fail(base::ErrorKind::kInvalid, "no target server selected");
  }

  if (physical) {
    // Only the check matters here and the resolved path is dropped. A bad folder is thus refused
    // before a restore record exists.
    BRV_TRY(keptDir(*this, BRV_TRY(restoreDir(*this, run, req.target_dir))));
  }

  if (!physical && MetaTrue(run.meta, "single_file")) {
    if (!req.databases.empty() && req.databases.size() != run.databases.size()) {
      return base::Fail(base::ErrorKind::kInvalid, "a single-file backup can only be restored in full");
    }
    for (const auto& [from, to] : req.rename) {
      // An empty target or one equal to the source is no rename and is let through.
      if (!to.empty() && to != from) {
        return base::Fail(base::ErrorKind::kInvalid,
                          "a single-file backup does not support renaming databases");
      }
    }
  }
  // Names are trimmed in place, so the name check, the claims and the engine all see the same
  // text. An empty one is left alone, as it means the source name is kept.
  for (auto& [from, to] : req.rename) {
    to = Trim(to);
    if (!to.empty()) BRV_TRY(driver.CheckName(to));
  }
  // An empty selection would reach the engine as "every database": a list naming only databases
  // the run does not hold restores nothing, so it is refused here.
  const bool single = !physical && MetaTrue(run.meta, "single_file");
  std::vector<store::DBEntry> chosen = single ? run.databases : Selected(run, req);
  if (!physical && !single && !req.databases.empty() && chosen.empty()) {
    return base::Fail(base::ErrorKind::kInvalid, "none of the requested databases is in this backup");
  }
  // A recovery target is planned in full before anything is recorded or touched: every refusal of
  // the plan leaves the target server as it is.
  std::shared_ptr<engine::LogPlan> plan;
  if (req.pitr) {
    const engine::LogArchiver* la = nullptr;
    // pitrBase also fills la, which is dereferenced below only after this call has succeeded.
    auto base = pitrBase(run, *req.pitr, &la);
    if (!base) return base::Fail(base::Wrap(base.error(), "PITR"));
    if (run.method == "physical" && !(req.apply && target)) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "PITR from a physical backup requires 'Apply to MySQL now' and a target server, so "
                        "binlogs can be replayed once it is running");
    }
    if ((run.type == store::RunType::kIncremental || run.type == store::RunType::kDifferential) &&
        !chainIntact(run)) {
      return base::Fail(base::ErrorKind::kConflict, "the {} chain of this backup is no longer complete",
                        store::ToString(run.type));
    }
    auto planned = planPITR(*la, *base, *req.pitr);
    if (!planned) return base::Fail(base::Wrap(planned.error(), "PITR"));
    // "Latest" means every change the logs hold: a chain that stops short of logs that exist, or
    // ends in a file that was never closed, would restore less and look complete.
    if (req.pitr->type == engine::kTargetLatest && !planned->gaps.empty() && !req.accept_gap) {
      std::string why;
      for (const auto& g : planned->gaps) why += (why.empty() ? "" : "; ") + g;
      return base::Fail(
          base::ErrorKind::kConflict,
          "PITR: {} \xe2\x80\x94 a recovery to the latest point would stop there; accept the gap "
          "(accept_gap) to recover up to it anyway, or choose a recovery point before it",
          why);
    }
    // The gaps had to be read before this move empties the planned result. The task shares the
    // plan through the pointer.
    plan = std::make_shared<engine::LogPlan>(std::move(*planned));
  }

  // One restore at a time into each target database: two loads into one database would interleave.
  std::vector<std::string> claims;
  if (!physical && target) {
    std::lock_guard lock(restoring_mu);
    std::vector<std::string> want;
    for (const auto& d : chosen) {
      std::string name = TargetName(req, d.name);
      // The key joins the server id and the lower-cased name, so Shop and shop on server 7 both
      // claim "7/shop".
      std::string key = fmt::format("{}/{}", target->id, Lower(name));
      if (restoring.contains(key)) {
        return base::Fail(base::ErrorKind::kConflict,
                          "another restore into database {} on server {} is running", base::Quote(name),
                          target->name);
      }
      want.push_back(std::move(key));
    }
    // Claims are entered only after the whole list was found free, under the same lock. If shop is
    // free but blog is taken, the refusal above returns without leaving shop claimed.
    for (auto& k : want) {
      // Two sources renamed to one target give the same key twice; insert accepts it once, so
      // claims holds it once.
      if (restoring.insert(k).second) claims.push_back(std::move(k));
    }
  }
  // The claims are captured by value because this also runs on the task's thread, after
  // StartRestore has returned.
  auto release_claims = [this, claims] {
    std::lock_guard lock(restoring_mu);
    for (const auto& k : claims) restoring.erase(k);
  };

  store::Restore rec;
  rec.run_id = run.id;
  rec.run_uuid = run.uuid;
  rec.job_name = run.job_name;
  rec.kind = physical ? store::RestoreKind::kPhysical : store::RestoreKind::kLogical;
  if (target) {
    rec.target_server_id = target->id;
    rec.target_server_name = target->name;
  }
  RestoreRequest stored = req_in;
  // to_json leaves out an empty passphrase, so the stored options have no such key. finishRestore
  // later reads drop_existing back from these options.
  stored.passphrase.clear();
  stored.threads = req.threads;
  rec.options = nlohmann::ordered_json(stored).dump();
  rec.status = store::RestoreStatus::kRunning;
  rec.started_at = std::chrono::system_clock::now();
  if (user_id > 0) rec.user_id = user_id;
  rec.username = username;
  // No task exists yet to release the claims, so a failed record must do it here, or these
  // databases would stay blocked for later restores.
  if (auto st = store->CreateRestore(rec); !st) {
    release_claims();
    return base::Fail(st.error());
  }
  setAsideStaleLog(RestoreLogPath(rec.id));

  std::vector<int64_t> pin_ids;
  // When the chain cannot be read, the run alone is pinned and the restore still goes ahead.
  if (auto chain = backupChain(*store, run)) {
    for (const auto& c : *chain) pin_ids.push_back(c.id);
  } else {
    pin_ids.push_back(run.id);
  }
  auto unpin = useRuns(pin_ids);
  // Shared and extendable, because execRestore may add log files that a second plan brings in.
  auto pins = std::make_shared<logPins>();
  if (plan) pins->add(useLogFiles(plan->FileIDs()));
  std::string title = "Restore " + run.job_name + " " + run.dir_name;
  if (plan) title += " + PITR";
  auto [task, ctx] = addTask("restore", rec.id, 0, title);
  // Everything is captured by value, since the caller gets the record back while the task is still
  // running. The claims go last, after execRestore has returned, so no second restore enters a
  // database that is still being written.
  go([this, task = task, ctx = ctx, rec, run, target, req, plan, pins, unpin, release_claims] {
    execRestore(ctx, task, rec, run, target, plan, *pins, req);
    removeTask(task);
    pins->release();
    unpin();
    release_claims();
  });
  return rec;
}

// ---- the task ----

void Runner::execRestore(const base::ContextPtr& ctx, const TaskPtr& task, const store::Restore& rec,
                         const store::Run& run, const std::optional<store::Server>& target,
                         const std::shared_ptr<engine::LogPlan>& plan, logPins& pins,
                         const RestoreRequest& req) {
  auto opened = tasklog::Logger::Open(RestoreLogPath(rec.id));
  // A log file that cannot be opened does not stop the restore; it goes on with a logger that has
  // no file.
  std::unique_ptr<tasklog::Logger> log = opened ? std::move(*opened) : tasklog::Logger::WithoutFile();
  std::string work = (fs::path(stagingRoot()) / fmt::format("work-restore-{}", rec.id)).string();
  // Declared after log, so it is destroyed first and its raw pointer is still valid when the log
  // is closed. It also covers the early return below.
  struct Cleanup {
    std::string dir;
    tasklog::Logger* log;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      log->Close();
    }
  } cleanup{work, log.get()};

  const std::string passphrase = !run.passphrase.empty() ? run.passphrase : req.passphrase;
  // Secrets are registered before the first line is printed, so that no output precedes the
  // masking.
  log->Redact(passphrase);
  if (target) log->Redact(target->password);
  auto started = std::chrono::steady_clock::now();
  log->Print(fmt::format("Brevane {} \xe2\x80\x94 RESTORE backup #{} \"{}\" {} ({}/{})", app_version, run.id,
                         run.job_name, run.dir_name, run.method, store::ToString(run.type)));

  if (plan) {
    for (const auto& w : plan->warnings) log->Printf("WARNING: {}", w);
  }

  std::error_code ec;
  fs::create_directories(work, ec);
  // The mode limits the work folder to its owner. A failure of either step ends the restore here,
  // before the target is touched.
  if (!ec) fs::permissions(work, fs::perms(0700), ec);
  if (ec) {
    finishRestore(ctx, rec, run, *log, started, base::OsError("mkdir", work, ec.value()));
    return;
  }
  engine::Env env;
  env.ctx = ctx;
  env.log = log.get();
  env.tools = tools;
  env.tmp_dir = work;
  env.low_priority = false;
  env.loc = Location();
  // What the engine left out of a restore that succeeded: the restore ends "warning".
  std::mutex left_out_mu;
  std::vector<std::string> left_out;
  env.warn = [&](const std::string& text) {
    std::lock_guard lock(left_out_mu);
    left_out.push_back(text);
  };

  // Starts out good, and each stage below runs only while it still is, so the first failure is the
  // one recorded.
  base::Status outcome;
  const engine::LogArchiver* la = plan ? archiverOf(run.method) : nullptr;
  std::optional<engine::Replay> replay;
  if (plan && la == nullptr) {
    outcome = base::Fail(base::ErrorKind::kInvalid,
                         "PITR: {} backups cannot be the base of a point-in-time recovery", run.method);
  } else if (plan) {
    auto prepared = pitrPrepare(ctx, task, env, *la, *plan, work, passphrase);
    if (!prepared && base::Is(prepared.error(), errJustClosed())) {
      log->Printf("The {} being received was just closed \xe2\x80\x94 planning PITR again",
                  la->LogInfo().file);
      // The closed file is planned anew once the archiver has stored it; until then a new plan
      // still names it as the one being received, so it is asked again for a while.
      auto again = planPITR(*la, plan->base, plan->target);
      // With 200 ms between plans, this allows at most about 150 attempts.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto pause = [&] {
        if (ctx) return !ctx->WaitFor(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
      };
      // Asks again while the plan still names the same unfinished file. If file 42 was being
      // received, the loop goes on while the plan says 42 and ends once it says 43 or none.
      // Running out of time is not an error: the last plan is then used as it is.
      while (again && !again->partial.empty() && again->partial == plan->partial &&
             std::chrono::steady_clock::now() < give_up && pause())
        again = planPITR(*la, plan->base, plan->target);
      // Cancellation is tested before the plan's own error, so that finishRestore sees a cancelled
      // restore and not a failed one.
      if (ctx && ctx->Done()) {
        prepared = base::Fail(ctx->Err().error());
      } else if (!again) {
        prepared = base::Fail(again.error());
      } else {
        // Files the new plan adds were not pinned when the restore was accepted: pin them too, or
        // log retention could delete them while they are fetched.
        pins.add(useLogFiles(again->FileIDs()));
        for (const auto& w : again->warnings) {
          // Warnings the first plan already printed are not repeated in the log.
          if (std::find(plan->warnings.begin(), plan->warnings.end(), w) == plan->warnings.end())
            log->Printf("WARNING: {}", w);
        }
        // This second attempt is final; if it fails, for whatever reason, the recovery fails.
        prepared = pitrPrepare(ctx, task, env, *la, *again, work, passphrase);
      }
    }
    if (!prepared) {
      outcome = base::Fail(base::Wrap(prepared.error(), "PITR"));
    } else {
      replay = std::move(*prepared);
    }
  }
  // Logs the engine applies after the restore are checked first: a replay that cannot be applied
  // must refuse the recovery while the target is still untouched, not leave it at the base.
  if (outcome && replay && la != nullptr && !la->LogInfo().recovery && target) {
    if (auto st = la->CheckReplay(*replay, replaySpec(run, *target, req)); !st) {
      outcome = base::Fail(base::ErrorKind::kInvalid,
                           "PITR: {} \xe2\x80\x94 nothing was restored: choose a recovery point before that "
                           "statement, or start from a backup taken after it",
                           st.error().Message());
    }
  }
  auto match = drivers::Method(run.method);
  if (!outcome) {
    // the preparation failed: nothing was restored
  } else if (!match.found || match.driver == nullptr) {
    outcome = base::Fail(base::ErrorKind::kInvalid, "unknown backup method {}", base::Quote(run.method));
  } else if (match.method.physical) {
    outcome = RestorePhysical(*this, ctx, task, env, *match.driver, run, target, passphrase, req, replay);
  } else if (!target) {
    outcome = base::Fail(base::ErrorKind::kInvalid, "no target server selected");
  } else {
    outcome = restoreLogical(*this, ctx, task, env, run, *target, passphrase, req, replay);
  }
  // An engine whose log info sets recovery was handed the replay with the restore above. For the
  // others the logs are applied here, and only onto a base that was restored without error.
  if (outcome && replay && la != nullptr && !la->LogInfo().recovery) {
    if (!target) {
      outcome = base::Fail(base::ErrorKind::kInvalid, "no target server selected");
    } else {
      outcome = pitrApply(ctx, task, env, *la, *replay, run, *target, req);
    }
  }
  std::vector<std::string> warnings;
  // The replay carries the plan it was made from, which may be the second one, so its warnings
  // take precedence over those of the accepted plan.
  if (replay) {
    warnings = replay->plan.warnings;
  } else if (plan) {
    warnings = plan->warnings;
  }
  {
    std::lock_guard lock(left_out_mu);
    warnings.insert(warnings.end(), left_out.begin(), left_out.end());
  }
  finishRestore(ctx, rec, run, *log, started,
                outcome ? std::nullopt : std::optional<base::Error>(outcome.error()), warnings);
}

void Runner::finishRestore(const base::ContextPtr& ctx, const store::Restore& rec, const store::Run& run,
                           tasklog::Logger& log, std::chrono::steady_clock::time_point started,
                           const std::optional<base::Error>& err, const std::vector<std::string>& warnings) {
  auto took = std::chrono::steady_clock::now() - started;
  store::RestoreStatus status = store::RestoreStatus::kSuccess;
  std::string text;
  if (err) {
    // Both conditions are needed: an ordinary error that happens to arrive after a cancel still
    // counts as failed, with its own message.
    bool canceled = ctx && ctx->Done() && base::Is(*err, base::ErrorKind::kCanceled);
    text = canceled ? "Canceled" : err->Message();
    status = canceled ? store::RestoreStatus::kCanceled : store::RestoreStatus::kFailed;
    if (canceled) {
      // A cancelled replacement says what became of the databases it was replacing.
      bool dropping = false;
      // Options that cannot be parsed cost only the extra hint below; the restore still ends as
      // cancelled.
      try {
        auto opts = base::ParseJSON<nlohmann::ordered_json>(rec.options);
        dropping = opts.value("drop_existing", false);
      } catch (const std::exception&) {
      }
      if (dropping) {
        text += run.method == "pg_dump"
                    ? " \xe2\x80\x94 the databases it was replacing are left as they were (each is replaced "
                      "only once its restore is complete)"
                    : " \xe2\x80\x94 the databases it was replacing may be dropped or partly restored: check "
                      "them or restore again";
      }
    }
    log.Print("RESTORE FAILED: " + text);
  } else if (!warnings.empty()) {
    // Complete as far as it goes, but not all that was asked for: never a plain success.
    for (const auto& w : warnings) text += (text.empty() ? "" : "; ") + w;
    status = store::RestoreStatus::kWarning;
    log.Print("RESTORE FINISHED WITH WARNINGS in " + humanDuration(took) + ": " + text);
  } else {
    log.Print("RESTORE SUCCEEDED in " + humanDuration(took));
  }
  // A failure to store the outcome goes to both logs and does not hold back the notification.
  if (auto st = store->FinishRestore(rec.id, status, text); !st) {
    base::Logf("restore #{}: could not record the outcome: {}", rec.id, st.error().Message());
    log.Printf("WARNING: could not record the outcome: {}", st.error().Message());
  }
  // A cancelled restore sends no notification; success, warning and failure each do.
  if (notifier == nullptr || status == store::RestoreStatus::kCanceled) return;
  Event ev;
  ev.kind = "restore";
  // A run without a job is reported with job id 0.
  ev.job_id = run.job_id.value_or(0);
  ev.status = std::string(store::ToString(status));
  ev.title = (status == store::RestoreStatus::kSuccess   ? "Restore succeeded: "
              : status == store::RestoreStatus::kWarning ? "Restore finished with warnings: "
                                                         : "Restore FAILED: ") +
             run.job_name;
  ev.error = text;
  ev.Add("Backup", run.dir_name);
  ev.Add("Target server", rec.target_server_name);
  ev.Add("User", rec.username);
  ev.Add("Duration", humanDuration(took));
  ev.url = link(fmt::format("/#/restores/{}", rec.id));
  notifier->Send(std::move(ev));
}

}  // namespace brevane::runner
