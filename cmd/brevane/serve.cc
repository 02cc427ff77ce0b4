// The server: start-up in a fixed order, serving, and the orderly stop.

#include "cmd/brevane/serve.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "cmd/brevane/commands.h"
#include "internal/auth/auth.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/httpx/httpx.h"
#include "internal/monitor/checker.h"
#include "internal/notify/notify.h"
#include "internal/runner/physical_restore.h"
#include "internal/runner/runner.h"
#include "internal/scheduler/scheduler.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/sysinfo/sysinfo.h"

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
  return std::thread([&clock, ctx, pass = std::move(pass)] {
    if (clock.SleepFor(ctx, kHousekeepingAfterStart)) pass();
  });
}

base::Status Serve(const config::Config& cfg, const base::ContextPtr& stop, const ServeHooks& hooks) {
  // Before anything else: a second server on the same folder would mark this one's runs interrupted,
  // remove its work folders and replace its tokens.
  auto lock = BRV_TRY(DataDirLock::Acquire(cfg, "serve"));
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
  bool missed_any = false;
  if (auto jobs = st->ListJobs()) {
    std::map<int64_t, std::chrono::system_clock::time_point> newest;
    for (const auto& j : *jobs) {
      if (auto last = st->LastRun(j.id)) newest[j.id] = last->started_at;
    }
    const base::Zone zone = sched->Location();
    for (const auto& m : scheduler::MissedFirings(*jobs, newest, std::chrono::system_clock::now(), zone)) {
      base::Logf(
          "scheduler: job {} missed {} scheduled backup{} while the server was not running, the last at {}; "
          "no catch-up run is started",
          base::Quote(m.job_name), m.count, m.count == 1 ? "" : "s", base::FormatRFC3339(m.at, zone));
      checker.NoteMissed(m.job_id, m.at);
      missed_any = true;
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

  // The certificate is settled before the web layer is built, which shows its fingerprint to the
  // agents' installers for pinning.
  auto tls = BRV_TRY(ChooseTLS(cfg));

  // Agent manager: agents dial in over the web listener; database connections of servers that
  // name an agent go through a local port it forwards. Closed after the runner has stopped.
  AgentWiring agents(st);
  // WireGuard endpoint: servers that name a peer are reached through its forwarded ports; it starts
  // from the catalogue's settings (a failure is only logged) and closes before the agent manager.
  WGWiring wireguard(st);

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
                 {}};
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
  httpx::Server server(opts, std::move(handler));
  BRV_TRY(server.Listen());
  base::Logf("Brevane {} listening on {}://{}{}", kVersion, tls.cert.empty() ? "http" : "https",
             DisplayAddr(cfg.listen), tls.self_signed ? " (self-signed certificate)" : "");

  auto http_failed = base::WithCancel(stop);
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

  // The orderly stop, each step bounded.
  watchdog.emplace(std::chrono::seconds(60));
  if (auto s = server.Shutdown(std::chrono::seconds(10)); !s) base::Logf("http: {}", s.error());
  serving.join();
  if (http_error) return base::Fail(*http_error);
  stop_housekeeping.Now();
  stop_tasks.Now();
  if (hooks.on_stop) hooks.on_stop(parts);
  wireguard.Close();
  agents.Close();
  // The closing steps begin with the background loops: the monitor ends its check and is joined.
  stop_monitor.Now();
  return base::Ok();
}

int ServeMain(const std::vector<std::string>& args) {
  config::Config cfg = LoadConfig("serve", args);
  std::unique_ptr<RotatingFile> log_file;
  if (!cfg.log_file.empty()) {
    auto f = RotatingFile::Open(cfg.log_file, 20 << 20, 5);
    if (!f) base::Fatal(f.error().Message());
    log_file = std::move(*f);
    RotatingFile* file = log_file.get();
    base::SetLogSink([file](std::string_view line) {
      base::WriteLogToStderr(line);
      (void)file->Write(base::AsBytes(line));
    });
  }
  auto stop = base::WithCancel(base::Background());
  base::Status st;
  {
    SignalStop signals(stop);
    st = Serve(cfg, stop, DefaultServeHooks());
  }
  if (!st) base::Fatal(st.error().Message());
  base::SetLogSink(nullptr);
  return 0;
}

}  // namespace brevane::cmd
