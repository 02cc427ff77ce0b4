// The service handler's state machine, the detached restart, and this platform's (absent) service
// control manager.

#include "cmd/brevane/service.h"

#include <cstdio>
#include <thread>

#include "internal/base/flags.h"
#include "internal/base/log.h"

namespace brevane::cmd::service {

// Requests queue up in arrival order instead of replacing one another, and one pushed before
// Execute starts waiting is kept, because Execute tests the queue before it sleeps.
void Requests::Push(uint32_t control) {
  {
    std::lock_guard l(box_->mu);
    box_->controls.push_back(control);
  }
  box_->cv.notify_all();
}

Exit WinService::Execute(const std::vector<std::string>& /*args*/, Requests& requests,
                         const std::function<void(const Status&)>& report) {
  auto log = [this](const std::string& line) {
    if (logf)
      logf(line);
    else
      base::Logf("{}", line);
  };
  Status status{State::kStartPending, 0, 0};
  report(status);
  auto box = requests.box_;
  // The thread below is detached and may outlive both this call and the handler, so it captures
  // its own copies of the box, the stop context and the work, and never `this`.
  base::ContextPtr stop = base::WithCancel(base::Background());
  // The work's thread holds the box, so its one result always has a place to go.
  std::thread([box, stop, work = run] {
    // A handler without work counts as work that ended well at once.
    base::Status st = work ? work(stop) : base::Ok();
    {
      std::lock_guard l(box->mu);
      box->result = std::move(st);
    }
    box->cv.notify_all();
  }).detach();
  status = Status{State::kRunning, kAcceptStopShutdown, 0};
  report(status);

  // The lock is dropped around every log and report call from here on, so a callback that pushes a
  // request does not deadlock on the box.
  std::unique_lock l(box->mu);
  for (;;) {
    box->cv.wait(l, [&] { return !box->controls.empty() || box->result.has_value(); });
    // Requests are looked at before the result: if a stop is queued when the work has already
    // failed, the stop path runs and the exit code is 0, not 1.
    if (!box->controls.empty()) {
      uint32_t c = box->controls.front();
      box->controls.pop_front();
      if (c == kStop || c == kShutdown) {
        l.unlock();
        log("service stop requested, shutting down...");
        // No controls are accepted while stopping, and the wait hint is the full stop_wait, 60000
        // ms by default.
        status = Status{State::kStopPending, 0, static_cast<uint32_t>(stop_wait.count())};
        report(status);
        stop->Cancel();
        l.lock();
        // Only the work's result ends this wait early; later requests wake it without effect.
        // After a timeout the exit is still reported as clean, with the detached thread possibly
        // still running.
        if (!box->cv.wait_for(l, stop_wait, [&] { return box->result.has_value(); })) {
          l.unlock();
          log("shutdown did not finish within " + base::FormatDuration(stop_wait));
        }
        return Exit{false, 0};
      }
      // The status is still the running one here, since the stop path returns. Any other code is
      // dropped.
      if (c == kInterrogate) {
        l.unlock();
        report(status);
        l.lock();
      }
      continue;
    }
    base::Status st = *box->result;
    l.unlock();
    if (st) return Exit{false, 0};
    log("service stopped: " + st.error().Message());
    return Exit{true, 1};
  }
}

int RestartService(ServiceControl& sc, const std::string& service, int64_t pid, const RestartTimings& t,
                   base::Status* connected) {
  // The outcome is ignored because the process may already be gone; the state polling below
  // decides when to go on.
  if (pid > 0) (void)sc.WaitProcess(pid, t.wait_process);
  base::Status c = sc.Connect();
  if (connected != nullptr) *connected = c;
  if (!c || !sc.Open(service)) return 1;
  // A failed query (nullopt) is not kStopped, so polling continues. Reaching the deadline is no
  // error either: the start is tried anyway.
  const auto until = sc.Now() + t.wait_stopped;
  while (sc.Now() < until) {
    if (sc.Query(service) == State::kStopped) break;
    sc.Sleep(t.poll);
  }
  // The pause comes before each retry but not the first try: 15 tries with the default 2 s give 14
  // pauses, 28 s in all.
  for (int i = 0; i < t.start_tries; i++) {
    if (i > 0) sc.Sleep(t.between_tries);
    if (sc.Start(service)) return 0;
  }
  return 1;
}

int UpdateRestartCmd(const std::vector<std::string>& args, ServiceControl& sc) {
  std::string name = kServerService;
  int64_t pid = 0;
  base::FlagSet fs("update-restart");
  fs.String("service", &name, "service name");
  fs.Int("pid", &pid, "process to wait for");
  if (auto st = fs.Parse(args); !st) {
    // A help request also returns 2, but without the error line.
    if (!base::Is(st.error(), base::ErrHelp())) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 2;
  }
  base::Status connected;
  int rc = RestartService(sc, name, pid, {}, &connected);
  // Started detached under the service manager it writes nothing; where there is no service
  // manager it says so.
  if (!connected && base::Is(connected.error(), NotAService()))
    std::fprintf(stderr, "error: update-restart: %s\n", NotAService().Message().c_str());
  return rc;
}

namespace {

// Every operation on a service fails at once, so RestartService ends at Connect with 1; only the
// clock and the sleep are real.
class NoServiceControl final : public ServiceControl {
 public:
  bool InService() override { return false; }
  base::Status Dispatch(const std::string&, WinService&) override { return base::Fail(NotAService()); }
  bool WaitProcess(int64_t, std::chrono::milliseconds) override { return false; }
  base::Status Connect() override { return base::Fail(NotAService()); }
  base::Status Open(const std::string&) override { return base::Fail(NotAService()); }
  std::optional<State> Query(const std::string&) override { return std::nullopt; }
  base::Status Start(const std::string&) override { return base::Fail(NotAService()); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const base::Error& NotAService() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kUnavailable, "not running as a Windows service");
  return e;
}

ServiceControl& System() {
  static NoServiceControl sc;
  return sc;
}

}  // namespace brevane::cmd::service
