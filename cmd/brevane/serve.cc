// The server: start-up in a fixed order, serving, and the orderly stop.

#include "cmd/brevane/serve.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/service.h"
#include "internal/auth/auth.h"
#include "internal/base/context.h"
#include "internal/base/heap.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/httpx/httpx.h"
#include "internal/monitor/checker.h"
#include "internal/mssql/driver.h"
#include "internal/notify/notify.h"
#include "internal/runner/physical_restore.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/scheduler.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/update/manager.h"
#include "internal/update/state.h"

namespace brevane::cmd {

std::string DisplayAddr(const std::string& addr) { return addr.starts_with(":") ? "0.0.0.0" + addr : addr; }

base::Result<TLSChoice> ChooseTLS(const config::Config& cfg) {
  if (!cfg.tls_cert.empty() && !cfg.tls_key.empty()) return TLSChoice{cfg.tls_cert, cfg.tls_key, false};
  // One file without the other is a configuration mistake; serving plain HTTP instead would send
  // passwords in the clear to clients that expect HTTPS.
  if (!cfg.tls_cert.empty() || !cfg.tls_key.empty())
    return base::Fail(
        base::ErrorKind::kInvalid,
        "TLS needs both a certificate and a key: only {} is set — set both BREVANE_TLS_CERT and "
        "BREVANE_TLS_KEY (-tls-cert and -tls-key), or neither",
        cfg.tls_cert.empty() ? "the key (BREVANE_TLS_KEY)" : "the certificate (BREVANE_TLS_CERT)");
  if (cfg.tls_auto) {
    auto pair = BRV_TRY(EnsureSelfSigned(cfg.Path("tls")));
    return TLSChoice{pair.first, pair.second, true};
  }
  return TLSChoice{};
}

void ShowSetupToken(const std::string& token, const std::string& path, const std::string& container,
                    const std::string& exe, bool console) {
  if (!console) {
    // The process log may be a file read by others: it never holds the token itself.
    base::Logf(
        "No account yet: the one-time setup token for the first admin account is in {} (readable by "
        "its owner only); show it with: {}",
        path,
        container.empty() ? execx::Quote(exe, {"setup-token"})
                          : "docker exec <container> brevane setup-token");
    return;
  }
  std::string rule(60, '=');
  std::string again =
      container.empty() ? execx::Quote(exe, {"setup-token"}) : "docker exec <container> brevane setup-token";
  std::string prefix = base::LogPrefix(std::chrono::system_clock::now());
  std::string out;
  for (const std::string& line :
       {rule, std::string(" No account yet. Open the web UI and create the first admin"),
        std::string(" account with this one-time setup token:"), std::string(), "     " + token,
        std::string(), " Show it again with: " + again, rule}) {
    out += prefix + line + "\n";
  }
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

namespace {

// The scheduler's view of the task runner.
class SchedulerRunner final : public scheduler::Runner {
 public:
  explicit SchedulerRunner(runner::Runner& r) : r_(r) {}
  base::Status StartBackup(int64_t job_id, store::RunType type, store::RunTrigger trigger,
                           const std::string& triggered_by) override {
    auto run = r_.StartBackup(job_id, std::string(store::ToString(type)),
                              std::string(store::ToString(trigger)), triggered_by);
    if (!run) return base::Fail(run.error());
    return base::Ok();
  }
  base::Status StartDrill(int64_t drill_id, int64_t run_id, store::RunTrigger trigger,
                          const std::string& triggered_by) override {
    auto run = r_.StartDrill(drill_id, run_id, std::string(store::ToString(trigger)), triggered_by);
    if (!run) return base::Fail(run.error());
    return base::Ok();
  }
  void Housekeeping() override { r_.Housekeeping(); }
  bool IsJobRunningError(const base::Error& err) const override {
    return base::Is(err, runner::ErrJobRunning());
  }
  bool IsDrillRunningError(const base::Error& err) const override {
    return base::Is(err, runner::ErrDrillRunning());
  }

 private:
  runner::Runner& r_;
};

// Ends the process when the orderly stop takes longer than its bound, so a stuck component cannot
// keep a stopping server alive.
class StopWatchdog {
 public:
  explicit StopWatchdog(std::chrono::seconds limit)
      : ctx_(base::WithCancel(base::Background())), thread_([this, limit] {
          if (!ctx_->WaitFor(limit)) {
            base::Logf("shutdown did not finish within {}s, exiting now", limit.count());
            base::ExitProcess(1);
          }
        }) {}
  ~StopWatchdog() {
    ctx_->Cancel();
    thread_.join();
  }

 private:
  base::ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace

std::thread HousekeepAfterStart(const base::Clock& clock, const base::ContextPtr& ctx,
                                std::function<void()> pass) {
  // Counted from the call, not from when the thread first runs: a thread that starts late still
  // keeps the two minutes after start.
  const base::TimePoint due = clock.Now() + kHousekeepingAfterStart;
  return std::thread([&clock, ctx, due, pass = std::move(pass)] {
    if (clock.SleepUntil(ctx, due)) pass();
  });
}

namespace {

// The time zone of the install window: the settings' zone, else local time.
std::optional<base::Zone> SettingsZone(const std::string& name) {
  if (auto z = base::LoadZone(name)) return *z;
  return std::nullopt;
}

// One run of the server, under the data folder's lock. With a start-up record, an update or
// rollback that asks for the restart ends it in order and leaves its pending record in
// restart_out.
base::Status ServeOnce(const config::Config& cfg, const base::ContextPtr& stop, const ServeHooks& hooks,
                       update::Boot* boot, std::optional<update::Pending>* restart_out) {
  // Folders.
  for (const char* dir : {"logs", "staging", "rclone", "restore"}) {
    std::string p = cfg.Path(dir);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return base::Fail(base::OsError("mkdir", p, ec.value()));
    ::chmod(p.c_str(), 0750);
  }
  // Catalogue.
  auto catalogue = BRV_TRY(OpenStoreErr(cfg));
  store::Store* st = catalogue.get();
  struct Closer {
    std::unique_ptr<store::Store>& s;
    ~Closer() { (void)s->Close(); }
  } close_catalogue{catalogue};

  // Tool registry and storage manager.
  auto tools = engine::NewTools([st] { return st->GetSettings().tool_paths; });
  engine::Tools* tools_ptr = tools.get();
  auto storages = storage::NewManager(
      st, cfg.Path("rclone"), [tools_ptr] { return tools_ptr->Get("rclone").path; },
      [st] { return execx::SplitArgs(st->GetSettings().rclone_flags); });
  // Notifier: every outcome the runner and the monitor report goes to the configured channels. It
  // outlives the runner and the monitor, and waits for its deliveries in flight when destroyed.
  notify::InstallSecretKeysHook();
  notify::Notifier notifier(st);
  auto runner_events = RunnerNotifier(notifier);
  // Armed when the orderly stop begins and declared before the runner, so that it also bounds the
  // joins of the runner's destruction: tasks that outlive their grace do not hold the process.
  std::optional<StopWatchdog> watchdog;
  // Task runner: interrupted work recorded, stale work folders removed, then the scheduler.
  auto tasks = std::make_unique<runner::Runner>(st, storages.get(), tools_ptr, runner_events.get(),
                                                cfg.data_dir, kVersion);
  std::string cfg_base_url = cfg.base_url;
  tasks->base_url = [st, cfg_base_url] {
    std::string u = st->GetSettings().base_url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u.empty() ? cfg_base_url : u;
  };
  tasks->clock = hooks.clock;
  // Physical restores extract into the data directory's "restore" folder or one of these.
  tasks->restore_roots = cfg.RestoreDirs();
  tasks->RecoverInterrupted();
  // A restore cut short by a crash may have left a server in fast mode: its saved durability
  // settings are put back (only servers with a saved entry are contacted).
  tasks->RecoverFastMode();
  // A data-directory replacement cut short by a crash is rolled back, and its service started.
  runner::RecoverApplies(*tasks);
  tasks->CleanupStaleWork();
  // Jobs that archive their logs continuously get their archivers; the runner's shutdown ends them.
  tasks->SyncArchivers();
  // What wakes the main loop: the stop, a failure of the HTTP server, or an update's restart.
  auto wake = base::WithCancel(stop);
  std::mutex restart_mu;
  std::optional<update::Pending> restart_pending;
  SchedulerRunner sched_runner(*tasks);
  auto sched = scheduler::Scheduler::New(*st, sched_runner);
  sched->Reload();
  // Without the orderly stop (a failed start), the runner still ends its tasks before the
  // catalogue closes.
  struct StopTasks {
    std::unique_ptr<runner::Runner>& r;
    std::unique_ptr<scheduler::Scheduler>& s;
    bool done = false;
    void Now() {
      if (done) return;
      done = true;
      s->Stop();
      r->Shutdown(std::chrono::seconds(30));
    }
    ~StopTasks() { Now(); }
  } stop_tasks{tasks, sched};
  auto limiter = auth::NewLimiter(5, std::chrono::minutes(15), std::chrono::minutes(15));
  auto ip_limiter = auth::NewLimiter(20, std::chrono::minutes(15), std::chrono::minutes(15));
  std::string container = sysinfo::Container();

  // Control token of the local update command: new at every start, removed at every stop.
  std::string control_token = auth::RandomToken(32);
  std::string control_path = cfg.Path("control.token");
  if (auto w = base::WriteFileAtomic(control_path, control_token, 0600); !w)
    base::Logf("cannot write {}: {}", control_path, w.error());
  struct RemoveControl {
    std::string path;
    ~RemoveControl() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_control{control_path};

  // Background loops stop with this context.
  auto background = base::WithCancel(base::Background());
  struct CancelBackground {
    base::ContextPtr c;
    ~CancelBackground() { c->Cancel(); }
  } cancel_background{background};

  // Monitor: backup freshness and log-archive lag, checked every minute on a task of its own.
  auto monitor_source = MonitorSource(*tasks);
  monitor::Checker checker;
  checker.store = st;
  checker.runner = monitor_source.get();
  checker.send = [&notifier](notify::Event e) { notifier.Send(std::move(e)); };
  checker.digest = [&notifier, &checker](const base::ContextPtr& ctx,
                                         std::chrono::system_clock::time_point from,
                                         std::chrono::system_clock::time_point to) {
    SendWeeklyDigest(ctx, notifier, checker, from, to);
  };
  checker.base_url = tasks->base_url;
  checker.disk = [](const std::string& path) -> base::Result<monitor::DiskSpace> {
    auto d = BRV_TRY(sysinfo::DiskUsage(path));
    return monitor::DiskSpace{static_cast<int64_t>(d.total), static_cast<int64_t>(d.free)};
  };
  // Stopped first among the closing steps, and on every way out before the runner and the
  // catalogue it reads go away.
  struct StopMonitor {
    base::ContextPtr ctx;
    std::thread thread;
    void Now() {
      ctx->Cancel();
      if (thread.joinable()) thread.join();
    }
    ~StopMonitor() { Now(); }
  } stop_monitor{base::WithCancel(background), {}};
  // Scheduled firings that passed while the server was not running are not made up for: a backup
  // at an hour nobody chose may load a production server, and the next firing comes as planned.
  // Each is logged, and the monitor's first pass, at once, raises the job's overdue alert.
  // Each missed firing is reported once: the latest reported is kept per job.
  bool missed_any = false;
  if (auto jobs = st->ListJobs()) {
    std::map<int64_t, std::chrono::system_clock::time_point> newest, logged;
    for (const auto& j : *jobs) {
      if (auto last = st->LastRun(j.id)) newest[j.id] = last->started_at;
      if (auto kv = st->GetKV(scheduler::MissedKey(j.id)); kv.found) {
        char* end = nullptr;
        const long long secs = std::strtoll(kv.value.c_str(), &end, 10);
        if (end != kv.value.c_str() && *end == '\0') {
          logged[j.id] = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
        }
      }
    }
    const base::Zone zone = sched->Location();
    auto from = sched->FirstFrom();
    if (from == std::chrono::system_clock::time_point{}) from = std::chrono::system_clock::now();
    for (const auto& m : scheduler::MissedFirings(*jobs, newest, from, zone, logged)) {
      base::Logf(
          "scheduler: job {} missed {} scheduled backup{} while the server was not running, the last at {}; "
          "no catch-up run is started",
          base::Quote(m.job_name), m.count, m.count == 1 ? "" : "s", base::FormatRFC3339(m.at, zone));
      checker.NoteMissed(m.job_id, m.at);
      missed_any = true;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(m.at.time_since_epoch()).count();
      if (auto saved = st->SetKV(scheduler::MissedKey(m.job_id), std::to_string(secs)); !saved) {
        base::Logf("scheduler: could not keep that the missed firing of job {} was reported: {}",
                   base::Quote(m.job_name), saved.error().Message());
      }
    }
  }
  stop_monitor.thread = std::thread([&checker, ctx = stop_monitor.ctx, missed_any] {
    if (missed_any) checker.Check(ctx);
    checker.Run(ctx);
  });

  // Housekeeping once shortly after start-up (the scheduler's hourly pass may be most of an hour
  // away); joined before the runner stops.
  struct StopHousekeeping {
    base::ContextPtr ctx;
    std::thread thread;
    void Now() {
      ctx->Cancel();
      if (thread.joinable()) thread.join();
    }
    ~StopHousekeeping() { Now(); }
  } stop_housekeeping{base::WithCancel(background), {}};
  runner::Runner* tasks_ptr = tasks.get();
  stop_housekeeping.thread =
      HousekeepAfterStart(hooks.clock != nullptr ? *hooks.clock : base::SystemClock(), stop_housekeeping.ctx,
                          [tasks_ptr] { tasks_ptr->Housekeeping(); });

  // The update manager: installs and rollbacks drain the runner, snapshot the catalogue and hand
  // the pending record to the main loop, which stops in order and swaps after serve returns.
  std::unique_ptr<update::Drainer> drainer;
  std::unique_ptr<update::Manager> updates;
  struct StopAuto {
    base::ContextPtr ctx;
    std::thread thread;
    void Now() {
      ctx->Cancel();
      if (thread.joinable()) thread.join();
    }
    ~StopAuto() { Now(); }
  } stop_auto{base::WithCancel(background), {}};
  if (hooks.update != nullptr) {
    drainer = RunnerDrainer(*tasks);
    updates = std::make_unique<update::Manager>();
    update::Manager& m = *updates;
    m.version = kVersion;
    m.data_dir = cfg.data_dir;
    m.db_path = cfg.Path("brevane.db");
    m.exe = hooks.update->exe;
    m.server = [st] { return UpdateServer(*st); };
    m.drain = drainer.get();
    m.snapshot = [st](const std::string& path) { return st->Snapshot(path); };
    m.logf = [](const std::string& line) { base::Logf("{}", line); };
    if (auto keys = TrustedUpdateKeys()) {
      m.public_keys = *keys;
    } else {
      base::Logf("updates: {}", keys.error());
    }
    if (m.public_keys.empty())
      base::Logf(
          "update: this build trusts no release signing key: updates are off (set "
          "BREVANE_UPDATE_PUBLIC_KEY)");
    m.container = container;
    m.container_label = sysinfo::ContainerLabel(container);
    if (!container.empty())
      base::Logf("running in a container ({}): in-place updates are off, pull a new image to update",
                 container);
    m.policy = [st] {
      store::Settings set = st->GetSettings();
      update::AutoPolicy p;
      p.check = set.update_auto_check;
      p.install = set.update_auto_install;
      p.from_hour = static_cast<int>(set.update_from_hour);
      p.to_hour = static_cast<int>(set.update_to_hour);
      p.loc = SettingsZone(set.timezone);
      return p;
    };
    auto base_url = tasks->base_url;
    m.notify = [&notifier, base_url](update::Result r) {
      if (r.by == "automatic update" && r.kind == "update" && r.status == "failed")
        r.message += " \xe2\x80\x94 Brevane tries again in the next install window";
      notifier.Send(UpdateEvent(base_url ? base_url() : std::string(), r));
    };
    m.audit = [st](const std::string& action, const std::string& details) {
      st->Audit(std::nullopt, "automatic update", action, "system", details, "");
    };
    base::ContextPtr wake_ctx = wake;
    m.restart = [&restart_mu, &restart_pending, wake_ctx](update::Pending p) {
      {
        std::lock_guard l(restart_mu);
        if (restart_pending) return;  // a queue of one
        restart_pending = std::move(p);
      }
      wake_ctx->Cancel();
    };
    stop_auto.thread = std::thread([&m, ctx = stop_auto.ctx] { m.Auto(ctx); });
  }

  // The certificate is settled before the web layer is built, which shows its fingerprint to the
  // agents' installers for pinning.
  auto tls = BRV_TRY(ChooseTLS(cfg));

  // Agent manager: agents dial in over the web listener; database connections of servers that
  // name an agent go through a local port it forwards. Closed after the runner has stopped.
  AgentWiring agents(st);
  tasks->agents = agents.runner_agents();
  // WireGuard endpoint: servers that name a peer are reached through its forwarded ports; it starts
  // from the catalogue's settings (a failure is only logged) and closes before the agent manager.
  WGWiring wireguard(st);
  if (updates != nullptr) agents.SetReleaseCA(updates->via.ca_file);
  agents.StartUpdates(
      st, tasks.get(), &notifier,
      [st] {
        store::Settings set = st->GetSettings();
        update::AutoPolicy p;
        p.check = false;
        p.install = set.agent_auto_update;
        p.from_hour = static_cast<int>(set.update_from_hour);
        p.to_hour = static_cast<int>(set.update_to_hour);
        p.loc = SettingsZone(set.timezone);
        return p;
      },
      tasks->base_url, background);

  WebParts parts{cfg,
                 st,
                 tools_ptr,
                 storages.get(),
                 tasks.get(),
                 sched.get(),
                 limiter.get(),
                 ip_limiter.get(),
                 control_token,
                 background,
                 &notifier,
                 &checker,
                 agents.manager(),
                 wireguard.manager(),
                 agents.updater(),
                 {},
                 updates.get()};
  if (!tls.cert.empty()) {
    if (auto fp = CertFileSHA256(tls.cert)) {
      parts.cert_sha256 = *fp;
    } else {
      base::Logf("tls: {}", fp.error());
    }
  }
  // Setup token: shown while no account exists.
  if (hooks.prepare_setup) {
    std::string token_path = cfg.Path("setup-token");
    auto token = hooks.prepare_setup(parts, token_path);
    if (!token) {
      base::Logf("setup token: {}", token.error());
    } else if (!token->empty()) {
      ShowSetupToken(*token, token_path, container, ExecutablePath(), StderrIsConsole());
    }
  }
  httpx::Handler handler = hooks.handler ? hooks.handler(parts) : httpx::Handler();
  if (!handler) {
    handler = [](httpx::ResponseWriter& w, httpx::Request&) {
      httpx::Error(w, "Brevane " + std::string(kVersion) + ": the web interface is not part of this build",
                   503);
    };
  }

  httpx::ServerOptions opts;
  opts.addr = cfg.listen;
  opts.tls_cert_file = tls.cert;
  opts.tls_key_file = tls.key;
  opts.read_header_timeout = std::chrono::seconds(15);
  opts.idle_timeout = std::chrono::seconds(120);
  opts.error_log = [](std::string_view) {};
  // Behind a trusted reverse proxy every client comes from the proxy's address: bounding that
  // address's handlers would bound all clients together.
  if (config::ProxyList proxies = cfg.TrustedProxies(); !proxies.empty())
    opts.unbounded_addr = [proxies](std::string_view host) { return proxies.Contains(host); };
  httpx::Server server(opts, std::move(handler));
  if (boot != nullptr && boot->Active()) {
    // The version before may still be letting go of the port.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    base::Status l;
    while (!(l = server.Listen()) && std::chrono::steady_clock::now() < until && !stop->Done())
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    BRV_TRY(l);
  } else {
    BRV_TRY(server.Listen());
  }
  base::Logf("Brevane {} listening on {}://{}{}", kVersion, tls.cert.empty() ? "http" : "https",
             DisplayAddr(cfg.listen), tls.self_signed ? " (self-signed certificate)" : "");
  for (const auto& note : mssql::TLSDefaultNotes(*st)) base::Logf("{}", note);

  if (boot != nullptr && boot->Active()) {
    auto deferred = boot->Healthy();
    base::Logf("update: Brevane {} started successfully", kVersion);
    for (const auto& d : deferred)
      if (auto r = tasks->StartBackup(
              d.job_id, d.type, std::string(store::ToString(store::RunTrigger::kSchedule)), "scheduler");
          !r)
        base::Logf("postponed backup of job {}: {}", d.job_id, r.error());
  }
  // The outcome of the last update or rollback, told once when it is recent.
  if (updates != nullptr)
    if (auto r = update::TakeResultToAnnounce(cfg.data_dir, std::chrono::system_clock::now()))
      notifier.Send(UpdateEvent(tasks->base_url ? tasks->base_url() : std::string(), *r));

  auto& http_failed = wake;
  std::optional<base::Error> http_error;
  std::thread serving([&] {
    auto s = server.Serve();
    if (!s) {
      http_error = s.error();
      http_failed->Cancel();
    }
  });
  http_failed->Wait();
  if (http_error) {
    serving.join();
    return base::Fail(*http_error);
  }

  {
    // Agents that restart into a new version meanwhile wait for this server that much longer.
    std::lock_guard l(restart_mu);
    if (restart_pending) agents.AnnounceServerUpdate();
  }
  // The orderly stop, each step bounded.
  watchdog.emplace(std::chrono::seconds(60));
  if (auto s = server.Shutdown(std::chrono::seconds(10)); !s) base::Logf("http: {}", s.error());
  serving.join();
  if (http_error) return base::Fail(*http_error);
  stop_housekeeping.Now();
  stop_auto.Now();
  stop_tasks.Now();
  if (hooks.on_stop) hooks.on_stop(parts);
  wireguard.Close();
  agents.Close();
  // The closing steps begin with the background loops: the monitor ends its check and is joined.
  stop_monitor.Now();
  std::lock_guard l(restart_mu);
  if (restart_pending && restart_out != nullptr) {
    // The backups the drain postponed start once the new version runs.
    for (const auto& d : tasks->TakeDeferred()) restart_pending->deferred.push_back({d.job_id, d.type});
    if (auto s = update::SavePending(cfg.data_dir, *restart_pending); !s) base::Logf("update: {}", s.error());
    *restart_out = std::move(restart_pending);
  }
  return base::Ok();
}

// How long a new version may take to confirm its start: 5 minutes, or BREVANE_UPDATE_CONFIRM_SECONDS.
std::chrono::milliseconds ConfirmLimit() {
  if (const char* v = std::getenv("BREVANE_UPDATE_CONFIRM_SECONDS"); v != nullptr && *v != 0) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != nullptr && *end == 0 && n > 0 && n <= 86400) return std::chrono::seconds(n);
  }
  return std::chrono::minutes(5);
}

// Gives up a new version that does not start: the previous program file and its catalogue go back.
base::Status RollBackAtStart(update::Boot& boot, const std::string& reason, UpdateHandoff* handoff) {
  base::Logf("update: the new version did not start ({}) \xe2\x80\x94 restoring the previous version",
             reason);
  auto r = boot.Fail(reason);
  if (!r) return base::Fail(base::Wrap(r.error(), "automatic rollback failed"));
  if (*r) {
    handoff->relaunch = true;
    return base::Ok();
  }
  return base::Fail(base::ErrorKind::kUnavailable, "{}", reason);
}

}  // namespace

base::Status Serve(const config::Config& cfg, const base::ContextPtr& stop, const ServeHooks& hooks) {
  // Before anything else: a second server on the same folder would mark this one's runs interrupted,
  // remove its work folders and replace its tokens.
  std::unique_ptr<DataDirLock> lock;
  if (hooks.held_lock != nullptr && *hooks.held_lock != nullptr) {
    lock = std::move(*hooks.held_lock);
  } else {
    lock = BRV_TRY(DataDirLock::Acquire(cfg, "serve"));
  }
  // Large answers leave nothing behind in the heap once sent.
  base::BoundHeapRetention();
  std::optional<update::Boot> boot;
  if (hooks.update != nullptr) {
    // Before the catalogue opens: a rollback cut short is finished, a new version counts its start.
    boot = update::Boot::Start(cfg.data_dir, kVersion, hooks.update->exe);
    if (!boot->Problem().empty()) base::Logf("update: {}", boot->Problem());
    if (boot->RestartNeeded()) {
      hooks.update->relaunch = true;
      return base::Ok();
    }
    if (boot->GaveUp())
      return RollBackAtStart(*boot, fmt::format("it failed to start {} times", boot->Attempts() - 1),
                             hooks.update);
    if (boot->Active()) {
      base::Logf("update: starting Brevane {} (attempt {})", kVersion, boot->Attempts());
      // A start that hangs before it confirms itself ends the process, so that the service
      // manager starts it again: the fourth start puts the previous version back.
      auto limit = ConfirmLimit();
      boot->Watch(limit, [limit] {
        base::Logf(
            "update: Brevane {} did not confirm its start within {} s: it ends itself so that the service "
            "manager starts it again (the previous version is put back after 3 failed starts)",
            kVersion, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        std::_Exit(3);
      });
    }
    if (kCrashAtStart) {
      base::Logf("this build of Brevane {} fails at every start", kVersion);
      std::abort();
    }
    if (kHangAtStart) {
      base::Logf("this build of Brevane {} hangs at every start", kVersion);
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  std::optional<update::Pending> restart;
  auto st = ServeOnce(cfg, stop, hooks, boot ? &*boot : nullptr, &restart);
  if (!st) {
    if (boot && boot->Active()) return RollBackAtStart(*boot, st.error().Message(), hooks.update);
    return st;
  }
  if (restart) {
    if (auto a = update::Apply(cfg.data_dir, *restart); !a) {
      base::Logf("update failed: {}", a.error());
      ::unlink(restart->new_exe.c_str());
      update::ClearPending(cfg.data_dir);
      update::Result r;
      r.kind = restart->kind;
      r.status = "failed";
      r.from_version = restart->from_version;
      r.to_version = restart->to_version;
      r.message = a.error().Message();
      r.by = restart->by;
      (void)update::SaveResult(cfg.data_dir, r);
    }
    hooks.update->relaunch = true;
  }
  return base::Ok();
}

int ServeMain(const std::vector<std::string>& args) {
  config::Config cfg = LoadConfig("serve", args);
  const bool in_service = service::System().InService();
  // The data folder's lock comes before the log file: a second server on a folder in use would
  // otherwise write into the running server's log and rotate it under it. The refusal goes to
  // standard error only; under the service manager Serve reports it, without a log file.
  std::unique_ptr<DataDirLock> lock;
  if (auto l = DataDirLock::Acquire(cfg, "serve")) {
    lock = std::move(*l);
  } else if (!in_service) {
    base::Fatal(l.error().Message());
  }
  std::unique_ptr<RotatingFile> log_file;
  if (lock != nullptr && !cfg.log_file.empty()) {
    auto f = RotatingFile::Open(cfg.log_file, 20 << 20, 5);
    if (!f) base::Fatal(f.error().Message());
    log_file = std::move(*f);
    RotatingFile* file = log_file.get();
    base::SetLogSink([file](std::string_view line) {
      base::WriteLogToStderr(line);
      (void)file->Write(base::AsBytes(line));
    });
  }
  // One run of the server on the stop context; a restart request starts the program again: on a
  // console directly, under the service manager through the detached restart of the service.
  auto run = [&](const base::ContextPtr& stop) -> base::Status {
    UpdateHandoff handoff;
    handoff.exe = ExecutablePath();
    ServeHooks hooks = DefaultServeHooks();
    hooks.update = &handoff;
    hooks.held_lock = &lock;
    BRV_TRY(Serve(cfg, stop, hooks));
    if (!handoff.relaunch) return base::Ok();
    if (in_service) {
      auto st = Relaunch(handoff.exe, {"update-restart", "-service", service::kServerService, "-pid",
                                       std::to_string(::getpid())});
      if (!st)
        return base::Fail(base::Wrap(st.error(), "could not schedule the restart of the {} service",
                                     service::kServerService));
      base::Logf("restarting the {} service", service::kServerService);
      return base::Ok();
    }
    std::vector<std::string> again = {"serve"};
    again.insert(again.end(), args.begin(), args.end());
    return Relaunch(handoff.exe, again);
  };
  if (in_service) {
    service::WinService svc;
    svc.run = run;
    if (auto d = service::System().Dispatch(service::kDispatchName, svc); !d)
      base::Fatal(d.error().Message());
    base::SetLogSink(nullptr);
    return 0;
  }
  auto stop = base::WithCancel(base::Background());
  base::Status st;
  {
    SignalStop signals(stop);
    st = run(stop);
  }
  if (!st) base::Fatal(st.error().Message());
  base::SetLogSink(nullptr);
  return 0;
}

}  // namespace brevane::cmd
