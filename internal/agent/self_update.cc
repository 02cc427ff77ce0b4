// The agent's self-update: orders from the server, the staged release, the swap and restart, the
// confirmation of a new version and its rollback when it cannot reach the server.

#include "internal/agent/self_update.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "internal/base/flags.h"
#include "internal/base/json_read.h"
#include "internal/httpc/httpc.h"

namespace brevane::agent {

namespace {

// Carries an update from the server's order to a restart into the new version, and afterwards
// confirms that version or rolls it back. Order starts a Prepare thread that stages the release;
// Go waits for running tasks, applies the staged files and calls stop_. In the next process Init
// starts WatchHealth, which puts the old version back unless Connected is called in time. mu_
// guards the state, the staged release and the thread list, and since SendReport takes it too,
// reports are sent after it is released. Init has to run before Order, because it sets the problem
// that makes Order refuse.
constexpr auto kDrainWait = std::chrono::seconds(30);
constexpr auto kDefaultHealthWait = std::chrono::minutes(5);

// The cast matters: std::tolower is undefined for negative values, which a plain char may hold.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string DefaultPort(const httpc::URLParts& p) {
  if (!p.port.empty()) return p.port;
  return p.scheme == "https" ? "443" : "80";
}

std::string AnnouncePath(const std::string& dir) {
  return (std::filesystem::path(update::Dir(dir)) / "server-update").string();
}

// Reads the time that ServerUpdating stored, in seconds since the epoch. A missing, empty or
// unreadable file counts as no announcement.
std::optional<std::chrono::system_clock::time_point> LoadAnnounce(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  std::ifstream in(AnnouncePath(dir));
  long long secs = 0;
  if (!(in >> secs)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// Text that does not parse becomes an empty object, so a report can still be sent.
Json JsonOf(const std::string& text) {
  try {
    return base::ParseJSON<Json>(text);
  } catch (...) {
    return Json::object();
  }
}

}  // namespace

// A configured wait of zero or less means the default of five minutes. An announcement extends the
// wait only while it is younger than kServerUpdateGrace; one exactly that old, or one in the
// future after the clock was set back, adds nothing. With nothing configured and a fresh
// announcement, the result is five minutes plus the grace.
std::chrono::milliseconds HealthWaitFor(std::chrono::milliseconds configured,
                                        std::optional<std::chrono::system_clock::time_point> announced,
                                        std::chrono::system_clock::time_point now) {
  std::chrono::milliseconds wait = configured.count() > 0 ? configured : kDefaultHealthWait;
  if (announced && now >= *announced && now - *announced < kServerUpdateGrace) wait += kServerUpdateGrace;
  return wait;
}

SelfUpdater::SelfUpdater(Client& c, std::function<void()> stop) : c_(c), stop_(std::move(stop)) {}

// The threads take mu_ themselves, so they are joined outside it; joining under the lock would
// deadlock. Nothing is cancelled here: the join lasts until the work ends or notices that its
// context is done.
SelfUpdater::~SelfUpdater() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    all.swap(threads_);
  }
  for (auto& t : all) t.join();
}

// A non-empty problem_ blocks every order, which is also why Prepare can use c_.update without a
// null check. The last result is loaded even when there is a problem, so that reports still carry
// it.
void SelfUpdater::Init(const base::ContextPtr& ctx) {
  SelfUpdate* su = c_.update.get();
  if (su == nullptr) {
    problem_ = "it was started without self-update";
    return;
  }
  problem_ = su->problem.empty() ? su->swap.Problem() : su->problem;
  if (!su->swap.dir.empty()) last_ = update::LoadResult(su->swap.dir);
  if (!problem_.empty()) logf("updates: the agent cannot update itself: {}", problem_);
  // An active boot means that the running version still awaits confirmation.
  if (su->boot && su->boot->Active()) {
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, ctx] { WatchHealth(ctx); });
  }
}

// Takes mu_, which is not recursive, so the caller must not hold it. A state that was never set is
// reported as "idle".
UpdateReport SelfUpdater::Report() {
  std::lock_guard lk(mu_);
  UpdateReport r;
  r.problem = problem_;
  update::State s = state_;
  if (s.phase.empty()) s.phase = "idle";
  r.state = JsonOf(update::EncodeState(s));
  if (last_) r.last = JsonOf(update::EncodeResult(*last_));
  return r;
}

void SelfUpdater::SetSend(SendFn send) {
  std::lock_guard lk(send_mu_);
  send_ = std::move(send);
}

// The function is copied out so that send_mu_ is not held during the send, and SetSend need not
// wait for a slow one.
void SelfUpdater::SendReport() {
  Message m;
  m.type = "update_state";
  m.report = Report();
  SendFn send;
  {
    std::lock_guard lk(send_mu_);
    send = send_;
  }
  if (send) (void)send(m);
}

// Called when the agent has reached its server. The flag under healthy_mu_ wakes WatchHealth; the
// boot is then confirmed under mu_, the lock a rollback also needs, so the two cannot overlap.
// Later calls find healthy_ already set.
void SelfUpdater::Connected() {
  {
    std::lock_guard lk(healthy_mu_);
    if (!healthy_) {
      healthy_ = true;
      healthy_cv_.notify_all();
    }
  }
  SelfUpdate* su = c_.update.get();
  if (su == nullptr || !su->boot) return;
  bool confirmed = false;
  {
    std::lock_guard lk(mu_);
    if (su->boot->Active()) {
      (void)su->boot->Healthy();
      last_ = update::LoadResult(su->swap.dir);
      confirmed = true;
    }
  }
  if (confirmed) {
    logf("updates: Brevane {} connected, the update is complete", c_.version);
    SendReport();
  }
}

// An order that cannot be taken is answered with the current state. With 1.0.1 ready, a second
// order for 1.0.1 only repeats the report, while one for 1.0.2 discards the staged files and
// starts over.
void SelfUpdater::Order(const base::ContextPtr& ctx, const std::optional<UpdateOrder>& o) {
  if (!o) return;
  base::ContextPtr prep;
  {
    std::unique_lock lk(mu_);
    const std::string& ph = state_.phase;
    bool refuse = !problem_.empty() || ph == "checking" || ph == "downloading" || ph == "verifying" ||
                  ph == "restarting" ||
                  (ph == "ready" && state_.target == update::NormalizeVersion(o->version));
    if (refuse) {
      lk.unlock();
      SendReport();
      return;
    }
    if (staged_) {
      c_.update->swap.Discard(*staged_);
      staged_.reset();
    }
    // Each order gets its own context. Its pointer also serves as the order's identity: Prepare
    // compares it with prep_ctx_ to learn whether it is still the current one.
    prep = base::WithCancel(ctx);
    prep_ctx_ = prep;
    state_ = update::State{};
    state_.phase = "checking";
    state_.kind = "update";
    state_.target = update::NormalizeVersion(o->version);
    state_.message = "Fetching the signed manifest through Brevane";
    state_.by = o->by;
    state_.started_at = std::chrono::system_clock::now();
  }
  logf("updates: getting Brevane {} ready (asked by {})", o->version, o->by);
  SendReport();
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, prep, order = *o] { Prepare(prep, order); });
}

std::string SelfUpdater::ReleaseBase() const {
  std::string s = c_.server;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t a = s.find_first_not_of(" \t\r\n");
  s = a == std::string::npos ? std::string() : s.substr(a);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/api/agent/release";
}

// Runs on its own thread and works on a copy of the swap, so the headers and pin set here stay out
// of the shared one.
void SelfUpdater::Prepare(base::ContextPtr ctx, UpdateOrder order) {
  const std::string version = update::NormalizeVersion(order.version);
  update::Swap sw = c_.update->swap;
  sw.via.ca_file = c_.ca_file;
  // The agent key goes to the agent's own server only (scheme, host and port alike), never to a
  // host a manifest points at or an answer redirects to.
  auto server = httpc::ParseURL(c_.server);
  // Host names compare without regard to case and ports after filling in the default. If the
  // agent's own address does not parse, no URL counts as its own and the key is not sent.
  auto own = [server](const std::string& url) {
    auto p = httpc::ParseURL(url);
    return server && p && p->scheme == server->scheme && Lower(p->host) == Lower(server->host) &&
           DefaultPort(*p) == DefaultPort(*server);
  };
  std::string key = c_.key, agent = "brevane-agent/" + c_.version;
  sw.via.headers = [own, key, agent](const std::string& url) {
    std::vector<std::pair<std::string, std::string>> h = {{"User-Agent", agent}};
    if (own(url)) h.push_back({"Authorization", "Bearer " + key});
    return h;
  };
  // The release comes through the agent's own server, which a pinned agent trusts by its
  // certificate's fingerprint alone: the same check as its control connection, so that neither the
  // key nor the trust in a release goes to another certificate on the way.
  if (!c_.pin_sha256.empty()) {
    std::string pin = c_.pin_sha256;
    sw.via.pin = [own, pin](const std::string& url) { return own(url) ? pin : std::string(); };
  }
  auto progress = [this](int64_t done, int64_t total) {
    bool send = false;
    {
      std::lock_guard lk(mu_);
      state_.phase = "downloading";
      state_.done = done;
      state_.total = total;
      state_.message.clear();
      // All bytes have arrived, so what remains is the check. An unknown or zero total never gets
      // here and stays "downloading".
      if (total > 0 && done == total) {
        state_.phase = "verifying";
        state_.message = "Checking the SHA-256 and test-running the new binary";
      }
      auto now = std::chrono::steady_clock::now();
      // At most about one report a second, but the final one is not held back.
      if (done == total || now - sent_at_ >= std::chrono::seconds(1)) {
        sent_at_ = now;
        send = true;
      }
    }
    if (send) SendReport();
  };
  // Staging can take long and runs without mu_, so a cancel or a newer order may come in
  // meanwhile.
  auto staged = sw.Stage(ctx, ReleaseBase(), version, progress, c_.update->on_disk);
  std::unique_lock lk(mu_);
  // Cancel clears prep_ctx_ and a new order replaces it. In either case the state no longer
  // belongs to this run, so it drops its files and leaves the state alone.
  if (state_.target != version || state_.phase == "failed" || prep_ctx_ != ctx) {
    lk.unlock();
    if (staged) sw.Discard(*staged);
    ctx->Cancel();
    return;
  }
  if (!staged) {
    // A done context is reported as "cancelled", whatever error it caused in Stage; the log keeps
    // that error.
    std::string msg = ctx->Done() ? "cancelled" : staged.error().Message();
    FailLocked(version, msg);
    lk.unlock();
    logf("updates: Brevane {} not installed: {}", version, staged.error().Message());
    SendReport();
    ctx->Cancel();
    return;
  }
  // Go needs both the staged release and the phase "ready", so they are set under one lock.
  staged_ = *staged;
  state_.phase = "ready";
  state_.target = version;
  state_.done = state_.total = 0;
  state_.message =
      staged->new_exe.empty()
          ? "Brevane " + version + " is already on disk: waiting for Brevane to let the agent restart"
          : "Signature and SHA-256 OK, the new binary runs: waiting for Brevane to let the agent "
            "restart";
  std::string msg = state_.message;
  lk.unlock();
  logf("updates: Brevane {} is ready ({})", version, msg);
  SendReport();
  ctx->Cancel();
}

// The caller holds mu_ and sends the report after releasing it. The name of who asked is saved
// first because the state is reset.
void SelfUpdater::FailLocked(const std::string& version, const std::string& message) {
  std::string by = state_.by;
  state_ = update::State{};
  state_.phase = "failed";
  state_.kind = "update";
  state_.target = version;
  state_.error = message;
  state_.by = by;
  update::Result r;
  r.kind = "update";
  r.status = "failed";
  r.from_version = c_.version;
  r.to_version = version;
  r.message = message;
  r.by = by;
  r.finished_at = std::chrono::system_clock::now();
  const std::string& dir = c_.update ? c_.update->swap.dir : std::string();
  // last_ changes only once the result is on disk. Without a folder or after a failed save, the
  // failure shows in the state alone.
  if (!dir.empty() && update::SaveResult(dir, r)) last_ = r;
}

// Takes effect from "checking" to "ready"; in other phases it returns without a report. While Go
// waits for tasks the phase is still "ready", so a cancel works then too, and Go notices it
// afterwards.
void SelfUpdater::Cancel(const std::optional<UpdateOrder>& o) {
  std::string reason;
  {
    std::lock_guard lk(mu_);
    const std::string& ph = state_.phase;
    if (ph.empty() || ph == "idle" || ph == "failed" || ph == "restarting") return;
    if (prep_ctx_) prep_ctx_->Cancel();
    prep_ctx_.reset();
    if (staged_) {
      c_.update->swap.Discard(*staged_);
      staged_.reset();
    }
    reason = o && !o->reason.empty() ? o->reason : "cancelled by Brevane";
    FailLocked(state_.target, reason);
  }
  logf("updates: {}", reason);
  SendReport();
}

// Does nothing but report unless a release is ready. The staged release is copied because mu_ is
// released during the wait.
void SelfUpdater::Go() {
  update::Staged noted;
  std::string by;
  {
    std::unique_lock lk(mu_);
    if (state_.phase != "ready" || !staged_) {
      lk.unlock();
      SendReport();
      return;
    }
    noted = *staged_;
    by = state_.by;
  }
  // Set before the tasks are counted, while BeginTask counts itself before it reads this flag.
  // Whatever the timing, either the new task sees the flag or this loop sees the task; reversing
  // either order would let a task run into the restart.
  draining_ = true;
  auto until = std::chrono::steady_clock::now() + kDrainWait;
  while (tasks_.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Tasks outlasted the 30 seconds. New ones are admitted again, and the release stays staged so
  // that a later Go can try once more.
  if (int n = tasks_.load(); n > 0) {
    draining_ = false;
    {
      std::lock_guard lk(mu_);
      state_.message = fmt::format("{} task(s) still run on the agent: it restarts once they end", n);
    }
    SendReport();
    return;
  }
  std::unique_lock lk(mu_);
  // Checks that the release noted before the wait is still the staged one.
  if (state_.phase != "ready" || !staged_ || staged_->new_exe != noted.new_exe ||
      staged_->version != noted.version) {
    draining_ = false;
    return;
  }
  auto st = c_.update->swap.Apply(noted, by);
  staged_.reset();
  // draining_ stays true on success, so no task starts before the process ends. stop_ comes last,
  // once the report has been handed over.
  if (st) {
    state_.phase = "restarting";
    state_.message = "Restarting into Brevane " + noted.version;
    lk.unlock();
    logf("updates: restarting into Brevane {}", noted.version);
    SendReport();
    stop_();
    return;
  }
  FailLocked(noted.version, st.error().Message());
  lk.unlock();
  draining_ = false;
  logf("updates: Brevane {} not installed: {}", noted.version, st.error().Message());
  SendReport();
}

// The time goes to disk because it is read by WatchHealth in a process started later. Truncating
// lets a new announcement replace the previous one.
void SelfUpdater::ServerUpdating() {
  SelfUpdate* su = c_.update.get();
  if (su == nullptr || su->swap.dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(update::Dir(su->swap.dir), ec);
  std::ofstream out(AnnouncePath(su->swap.dir), std::ios::trunc);
  out << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count()
      << "\n";
}

void SelfUpdater::WatchHealth(base::ContextPtr ctx) {
  SelfUpdate* su = c_.update.get();
  auto announced = LoadAnnounce(su->swap.dir);
  auto wait = HealthWaitFor(su->health_wait, announced, std::chrono::system_clock::now());
  if (wait > (su->health_wait.count() > 0 ? su->health_wait : std::chrono::milliseconds(kDefaultHealthWait)))
    logf("updates: the server announced its own update: waiting up to {} for it", base::FormatDuration(wait));
  // The deadline uses the steady clock, so setting the system time does not move it; the
  // announcement needs the system clock because it outlives the process.
  auto until = std::chrono::steady_clock::now() + wait;
  {
    std::unique_lock lk(healthy_mu_);
    // Wakes at least every 200 ms because a cancelled context does not notify the condition
    // variable.
    while (!healthy_ && !ctx->Done() && std::chrono::steady_clock::now() < until)
      healthy_cv_.wait_until(
          lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    if (healthy_ || ctx->Done()) return;
  }
  bool restart = false;
  {
    std::lock_guard lk(mu_);
    // Connected may have confirmed the version between the two locks, so the boot is asked again.
    if (!su->boot || !su->boot->Active()) return;
    std::string reason =
        fmt::format("it did not connect to {} within {}", c_.server, base::FormatDuration(wait));
    logf("updates: Brevane {} {} \xe2\x80\x94 putting the previous version back", c_.version, reason);
    // The value tells whether to restart. After a failed rollback the agent keeps running the
    // current version.
    auto r = su->boot->Fail(reason);
    if (!r) {
      logf("updates: the rollback failed: {}", r.error().Message());
    } else {
      restart = *r;
    }
    last_ = update::LoadResult(su->swap.dir);
  }
  if (restart) stop_();
}

// After success the caller owes exactly one EndTask; after a refusal it owes none, as the count is
// already taken back.
base::Status SelfUpdater::BeginTask() {
  tasks_.fetch_add(1);
  if (draining_.load()) {
    tasks_.fetch_sub(1);
    std::string target;
    {
      std::lock_guard lk(mu_);
      target = state_.target;
    }
    return base::Fail(base::ErrorKind::kUnavailable,
                      "the agent is restarting into Brevane {} \xe2\x80\x94 try again in a moment", target);
  }
  return base::Ok();
}

void SelfUpdater::EndTask() { tasks_.fetch_sub(1); }

}  // namespace brevane::agent
