// The server's side of agent self-updates: the jobs that lead one agent each through the update
// conversation, and the automatic updates inside the install window.

#include "internal/agent/updater.h"

#include "internal/base/flags.h"
#include "internal/base/timeutil.h"
#include "internal/update/state.h"

namespace brevane::agent {

namespace {

// Tick passes this as the starter, and StartJob compares the text to decide whether to write an
// audit entry.
constexpr const char* kAutomaticBy = "automatic update";

// Reads a field of what an agent reported. A value that is no object, a missing key and a
// non-string all give "", so an odd report does not throw but equals an empty field.
std::string Str(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// The target must match as well: an agent that is ready for another version is not ready for this
// job.
bool ReadyFor(const std::optional<UpdateReport>& rep, const std::string& target) {
  return rep && Str(rep->state, "phase") == "ready" && Str(rep->state, "target") == target;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

const base::Error& ErrUpdateUnderWay() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "an update of this agent is already under way");
  return e;
}

void to_json(Json& j, const JobState& s) {
  j = Json::object();
  j["phase"] = s.phase;
  j["target"] = s.target;
  j["by"] = s.by;
  if (!s.waiting.empty()) j["waiting"] = s.waiting;
  j["started_at"] = update::FormatStamp(s.started_at);
  j["until"] = update::FormatStamp(s.until);
}

// The optional fields are left out rather than written as null or empty. The job goes through the
// JobState conversion above.
void to_json(Json& j, const UpdateView& v) {
  j = Json::object();
  j["target"] = v.target;
  j["behind"] = v.behind;
  if (!v.problem.empty()) j["problem"] = v.problem;
  j["auto"] = v.auto_update;
  if (v.next) j["next"] = update::FormatStamp(*v.next);
  if (v.job) j["job"] = *v.job;
  if (v.agent) j["agent"] = *v.agent;
}

Updater::~Updater() {
  std::vector<std::shared_ptr<JobRec>> all;
  {
    // The records are copied out and mu_ released before the joins, because RunJob takes mu_ in
    // its last step and a join under that lock would never end.
    std::lock_guard lk(mu_);
    for (auto& [id, j] : jobs_) all.push_back(j);
    for (auto& j : finished_) all.push_back(j);
  }
  for (auto& j : all) {
    // Cancelling under the job's lock keeps the wake-up from falling between the thread's check of
    // its condition and its sleep, where it would be lost.
    std::lock_guard lk(j->mu);
    j->ctx->Cancel();
    j->cv.notify_all();
  }
  for (auto& j : all)
    if (j->thread.joinable()) j->thread.join();
}

// Without a settings callback, agent 7 is named "#7" and has an empty mode, which follows the
// general policy.
std::pair<std::string, std::string> Updater::SettingOf(int64_t id) {
  if (setting) return setting(id);
  return {fmt::format("#{}", id), ""};
}

// Returns the reason why the agent can't be updated now, or an empty text if it can. StartJob
// shows the text as its error, while Tick just skips such an agent.
std::string Updater::Problem(int64_t id) {
  Info in = m_.Status(id);
  if (!in.online) return "the agent is offline";
  if (!in.caps || !in.caps->update)
    return fmt::format(
        "the agent runs Brevane {}, which cannot update itself: install the new version on its host once "
        "(Install commands); from then on it updates itself",
        in.version);
  if (!in.caps->update->problem.empty()) return "the agent cannot update itself: " + in.caps->update->problem;
  return blocked ? blocked() : std::string();
}

base::Status Updater::Start(int64_t id, const std::string& by) {
  // A max_wait of zero or less means twelve hours.
  auto wait = max_wait.count() > 0 ? max_wait : std::chrono::milliseconds(std::chrono::hours(12));
  return StartJob(id, by, Clock::now() + wait);
}

base::Status Updater::StartJob(int64_t id, const std::string& by, TimePoint until) {
  if (std::string p = Problem(id); !p.empty()) return base::Fail(base::ErrorKind::kInvalid, "{}", p);
  Info in = m_.Status(id);
  if (!Behind(in.version))
    return base::Fail(base::ErrorKind::kInvalid, "the agent already runs Brevane {} (the server runs {})",
                      in.version, version);
  auto [name, mode] = SettingOf(id);
  auto j = std::make_shared<JobRec>();
  j->id = id;
  j->name = name;
  j->target = version;
  j->by = by;
  j->from = in.version;
  j->until = until;
  // Identifies the connection the job starts on; RunJob uses it to recognise a late hello from
  // that same connection.
  j->since = in.since;
  j->ctx = base::WithCancel(base::Background());
  j->state = JobState{"preparing", version, by, {}, Clock::now(), until};
  {
    std::lock_guard lk(mu_);
    // The check and the insertion share one lock, so two starts at the same moment can't both get
    // a job for the agent.
    if (jobs_.contains(id)) return base::Fail(ErrUpdateUnderWay());
    jobs_[id] = j;
  }
  log("agent {}: update from Brevane {} to {} started by {}", name, j->from, version, by);
  if (by == kAutomaticBy && audit) audit(id, name, j->from + " \xe2\x86\x92 " + version);
  // RunJob needs this same lock before it moves the record to finished_, so the thread handle is
  // stored by then.
  std::lock_guard lk(mu_);
  j->thread = std::thread([this, j] { RunJob(j); });
  return base::Ok();
}

// True means the cancellation was requested: the job's own thread then tells the agent and reports
// the result. False means there is no job, or it is already restarting.
bool Updater::Cancel(int64_t id) {
  std::shared_ptr<JobRec> j;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    j = it->second;
  }
  {
    // The phase is checked and the cancellation made under the job's lock, which every phase
    // change takes: a job that is about to send the restart order either sees the cancellation
    // first or is already restarting and refuses it.
    std::lock_guard lk(j->mu);
    if (j->state.phase == "restarting") return false;
    j->ctx->Cancel();
    j->cv.notify_all();
  }
  return true;
}

std::optional<JobState> Updater::Job(int64_t id) {
  std::shared_ptr<JobRec> j;
  {
    // mu_ is released before the job's own lock is taken; the two are not nested here. The shared
    // pointer keeps the record alive in between.
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    j = it->second;
  }
  std::lock_guard lk(j->mu);
  return j->state;
}

// Hands an agent's message to its job's thread and returns without acting on it. Reports for an
// agent without a job are ignored.
void Updater::Report(int64_t id, const Info& info, const std::optional<UpdateReport>& rep, bool hello) {
  std::shared_ptr<JobRec> j;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    j = it->second;
  }
  std::lock_guard lk(j->mu);
  // A full queue drops the report; the job still ends through its deadlines.
  if (j->events.size() >= 64) return;
  j->events.push_back(Event{rep, hello, info.version, info.since});
  j->cv.notify_all();
}

// The job's thread takes it from "preparing" (order sent, agent not yet ready) through "waiting"
// (ready, but tasks are running) to "restarting" (restart order sent). Each pass of the loop first
// tries to move a waiting job on, then sleeps until an event, a cancellation or wait_until, and
// handles at most one event. A new hello can send the job back a phase.
void Updater::RunJob(std::shared_ptr<JobRec> j) {
  const std::string& target = j->target;
  bool finished = false;
  // Other threads read the state through Job and Cancel, so it changes under the job's lock. The
  // old waiting list is replaced together with the phase.
  auto set = [&](const std::string& phase, std::vector<std::string> waiting) {
    std::lock_guard lk(j->mu);
    j->state.phase = phase;
    j->state.waiting = std::move(waiting);
  };
  auto phase = [&] {
    std::lock_guard lk(j->mu);
    return j->state.phase;
  };
  auto tell_stop = [&](const std::string& reason) {
    Message m;
    m.type = "update_cancel";
    // The result of the send is ignored: the agent may be offline, and the job ends either way.
    m.order = UpdateOrder{target, "", reason};
    (void)m_.Send(j->id, m);
  };
  auto finish = [&](const std::string& status, const std::string& message) {
    // Ends the loop at its next test and reports the result once. The record is still in jobs_
    // while done runs, so starting a new update from that callback would be refused as already
    // under way.
    finished = true;
    update::Result r;
    r.kind = "update";
    r.status = status;
    r.from_version = j->from;
    r.to_version = target;
    r.message = message;
    r.by = j->by;
    r.finished_at = Clock::now();
    if (status == "success") {
      log("agent {}: updated to Brevane {}", j->name, target);
    } else {
      log("agent {}: update to Brevane {} failed: {}", j->name, target, message);
    }
    if (done) done(j->id, j->name, r);
  };
  auto order = [&] {
    Message m;
    m.type = "update";
    m.order = UpdateOrder{target, j->by, ""};
    return m_.Send(j->id, m);
  };
  auto busy_list = [&] {
    // Joins the tasks named by the busy callback, which is not asked about a particular agent,
    // with the transfers through this one.
    std::vector<std::string> out = busy ? busy() : std::vector<std::string>{};
    if (int n = m_.Transfers(j->id); n > 0) out.push_back(fmt::format("{} transfer(s) through the agent", n));
    return out;
  };

  if (!order()) {
    finish("failed", "the agent is offline");
  } else {
    set("preparing", {});
    // The deadlines of the phases use the steady clock, so a change of the system time does not
    // move them; the job's until is compared with Clock instead.
    auto deadline = std::chrono::steady_clock::now() + prepare_wait;
    // When the agent went offline (meaningful while offline is set).
    bool offline = false;
    auto offline_since = std::chrono::steady_clock::time_point{};
    while (!finished) {
      auto now = std::chrono::steady_clock::now();
      auto wait_until = deadline;
      if (phase() == "waiting") {
        Info in = m_.Status(j->id);
        if (in.online) {
          offline = false;
          // Leaves the loop without a result; the code after it builds the message from the last
          // waiting list. This limit is tested only while the job is waiting and the agent is
          // online.
          if (Clock::now() > j->until) break;
          // Taken before the busy list is read and given back if something runs, so the hold is
          // already in place when the list proves empty and the restart order goes out.
          m_.Hold(j->id, hold_for);
          auto b = busy_list();
          if (!b.empty()) {
            m_.Release(j->id);
            set("waiting", b);
            wait_until = now + poll_every;
          } else {
            bool cancelled = false;
            {
              std::lock_guard lk(j->mu);
              // Tested in the same locked section that sets "restarting", so a cancellation comes
              // either before it and stops the order, or after it and is refused. If cancelled,
              // the wait below returns at once.
              cancelled = j->ctx->Done();
              if (!cancelled) {
                j->state.phase = "restarting";
                j->state.waiting.clear();
              }
            }
            if (!cancelled) {
              Message go;
              go.type = "update_go";
              auto sent = m_.Send(j->id, go);
              if (!sent && base::Is(sent.error(), ErrOffline())) {
                // No connection took the order: the agent cannot be restarting.
                m_.Release(j->id);
                set("waiting", {});
                wait_until = now + poll_every;
              } else {
                // A write that failed may still have reached the agent, which then restarts: the
                // job stays restarting and cannot be cancelled, and the agent's next hello tells
                // (ready again on its version sends the job back to waiting).
                deadline = now + restart_wait;
                // wait_until still holds the preparing deadline copied at the top of this pass. If
                // that had passed, the wait would end at once and the job would fail as not having
                // come back.
                wait_until = deadline;
              }
            }
          }
        } else {
          // An agent that drops out while waiting gets restart_wait to return. The time counts
          // from the first pass that found it offline, and starts afresh once it is seen online.
          if (offline && now - offline_since > restart_wait) {
            std::string reason =
                fmt::format("the agent has been offline for {}", base::FormatDuration(restart_wait));
            tell_stop(reason);
            finish("failed", reason);
            break;
          }
          if (!offline) {
            offline = true;
            offline_since = now;
          }
          set("waiting", {"the agent to reconnect"});
          wait_until = now + poll_every;
        }
      }
      std::optional<Event> ev;
      bool cancelled = false;
      {
        std::unique_lock lk(j->mu);
        j->cv.wait_until(lk, wait_until, [&] { return !j->events.empty() || j->ctx->Done(); });
        // Queued events go before a cancellation, so a report that already arrived is handled
        // first and the cancellation is seen on a later pass.
        if (!j->events.empty()) {
          ev = std::move(j->events.front());
          j->events.pop_front();
        } else if (j->ctx->Done()) {
          cancelled = j->state.phase != "restarting";
        }
      }
      if (!ev && j->ctx->Done()) {
        if (cancelled || phase() != "restarting") {
          tell_stop("cancelled");
          finish("failed", "cancelled");
          break;
        }
        // Restarting cannot be cancelled; only the server's shutdown ends it here.
        finish("failed", "cancelled");
        break;
      }
      if (!ev) {
        // The wait ran out without an event. In "preparing" and "restarting" that is a failure; in
        // "waiting" it is just the next poll, and the loop checks the agent and its tasks again.
        std::string ph = phase();
        if (ph == "preparing") {
          std::string reason = fmt::format("the agent did not get Brevane {} ready within {}", target,
                                           base::FormatDuration(prepare_wait));
          tell_stop(reason);
          finish("failed", reason);
        } else if (ph == "restarting") {
          finish("failed",
                 fmt::format("the agent did not come back within {} after restarting into Brevane {}",
                             base::FormatDuration(restart_wait), target));
        }
        continue;
      }
      // The hello of the connection the job started on can reach it after the start: it is no
      // news (the order went out on that connection after it), and taking it for a new process
      // would order the agent again, whose repeated "ready" could then arrive after the restart
      // order and make a restarting agent look cancellable.
      if (ev->hello && ev->since == j->since) ev->hello = false;
      std::string ph = phase();
      const auto& rep = ev->rep;
      // The order of these branches matters. Coming back on the target version is success whatever
      // the report says, so it is tested before the report is looked at.
      if (ph == "restarting" && ev->hello && update::SameVersion(ev->version, target)) {
        finish("success", "");
      } else if (ph == "restarting" && ev->hello && !ReadyFor(rep, target)) {
        // The agent is back on another version and no longer ready. Its own record of the last
        // update explains why, but counts only if it is about this target and not a success;
        // otherwise the version is all there is to tell.
        std::optional<Json> last = rep ? rep->last : std::nullopt;
        if (last && Str(*last, "to_version") == target && Str(*last, "status") != "success") {
          finish(Str(*last, "status") == "rolled_back" ? "rolled_back" : "failed", Str(*last, "message"));
        } else {
          finish("failed", "the agent is back on Brevane " + ev->version);
        }
      } else if (!rep) {
        // A missing report matters only with a hello: that agent now runs a version without
        // self-update. Without a hello the event is ignored.
        if (ev->hello)
          finish("failed",
                 fmt::format("the agent reconnected as Brevane {}, which cannot update itself", ev->version));
      } else if (Str(rep->state, "target") == target && Str(rep->state, "phase") == "failed") {
        finish("failed", Str(rep->state, "error"));
      } else if (ReadyFor(rep, target)) {
        // Ready again while restarting means that the restart did not take place. The hold is
        // given back and the job returns to waiting, where the next pass can send the order again.
        if (ph == "restarting") m_.Release(j->id);
        // A repeated "ready" must not clear the list of tasks that a waiting job shows.
        if (ph != "waiting") set("waiting", {});
      } else if (ev->hello && Str(rep->state, "target") != target) {
        // The agent reconnected without knowing this target, so it is ordered again and gets a
        // full prepare_wait. If the send fails, the phase and deadline stay as they were.
        if (order()) {
          deadline = std::chrono::steady_clock::now() + prepare_wait;
          set("preparing", {});
        }
      }
    }
    // Reached without a result only when the until time has passed. With tasks "a" and "b" still
    // listed, the message ends in ": a, b".
    if (!finished) {
      std::vector<std::string> w;
      {
        std::lock_guard lk(j->mu);
        w = j->state.waiting;
      }
      std::string reason = w.empty()
                               ? "the update had to give up before the agent could restart"
                               : "tasks were still running when the update had to give up: " + Joined(w);
      tell_stop(reason);
      finish("failed", reason);
    }
  }
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(j->id);
    // Removes the entry only if it is this very job. The record moves to finished_ because a
    // thread can't join itself; the destructor does that.
    if (it != jobs_.end() && it->second == j) jobs_.erase(it);
    finished_.push_back(j);
  }
  j->ctx->Cancel();
  // Also gives back a hold left by a pass that ended in a cancellation or a timeout.
  m_.Release(j->id);
}

UpdateView Updater::View(int64_t id, const std::string& stored_version, TimePoint now) {
  Info in = m_.Status(id);
  UpdateView v;
  // An offline agent is judged by its stored version, so it can still show as behind.
  std::string ver = in.online ? in.version : stored_version;
  v.target = version;
  v.behind = Behind(ver);
  v.problem = Problem(id);
  v.job = Job(id);
  if (in.online && in.caps && in.caps->update) v.agent = in.caps->update;
  if (policy) {
    update::AutoPolicy p = policy();
    auto [name, mode] = SettingOf(id);
    // A mode of "on" wins over the policy, an empty one follows it, and anything else keeps
    // automatic updates off.
    v.auto_update = mode == "on" || (mode.empty() && p.install);
    if (v.auto_update && v.behind && v.problem.empty()) {
      auto [start, end] = update::Window(now, p.from_hour, p.to_hour, p.loc);
      // Inside an open window the next update is due now: with a start of 02:00, a view made at
      // 03:00 shows 03:00.
      v.next = start < now ? now : start;
    }
  }
  return v;
}

void Updater::Tick(TimePoint now) {
  if (!policy) return;
  update::AutoPolicy p = policy();
  auto [start, end] = update::Window(now, p.from_hour, p.to_hour, p.loc);
  if (now < start) return;
  TimePoint until = end;
  // A job started near the window's end still gets ten minutes: with an end of 05:00, one started
  // at 04:55 may wait until 05:05.
  if (until < now + std::chrono::minutes(10)) until = now + std::chrono::minutes(10);
  // Equal hours make every moment the start of a 24-hour window: one attempt per server version.
  std::string key =
      version + "@" +
      (p.from_hour == p.to_hour ? std::string("any hour") : base::FormatRFC3339(start, base::Zone::UTC()));
  for (int64_t id : m_.Online()) {
    auto [name, mode] = SettingOf(id);
    bool on = mode == "on" || (mode.empty() && p.install);
    // Agents skipped here are not marked as tried, so one that comes online later in the window
    // still gets its attempt.
    if (!on || !Behind(m_.Status(id).version) || !Problem(id).empty()) continue;
    {
      std::lock_guard lk(mu_);
      if (tried_[id] == key || jobs_.contains(id)) continue;
      // Marked before the start, whose result is ignored: a failed attempt is not repeated until
      // the key changes with a new window or server version.
      tried_[id] = key;
    }
    (void)StartJob(id, kAutomaticBy, until);
  }
}

void Updater::Run(const base::ContextPtr& ctx) {
  while (!ctx->Done()) {
    // The sleep comes first, so the first Tick runs one interval after the start. Updates run on
    // their own threads and don't hold up this loop.
    if (!base::Sleep(ctx, tick_every)) break;
    Tick(Clock::now());
  }
}

}  // namespace brevane::agent
