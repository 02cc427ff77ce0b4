#pragma once
// The server's start-up pieces, apart so that they can be tested and the web layer joined in.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "internal/httpx/httpx.h"
#include "internal/update/state.h"

namespace brevane {
namespace store {
class Store;
}
namespace engine {
class Tools;
}
namespace storage {
class Manager;
}
namespace auth {
class Limiter;
}
namespace runner {
class Runner;
class AgentManager;
}
namespace scheduler {
class Scheduler;
}
namespace notify {
class Notifier;
struct Event;
}  // namespace notify
namespace monitor {
class Checker;
class Source;
}  // namespace monitor
namespace runner {
class Notifier;
}
namespace agent {
class Manager;
class Updater;
}  // namespace agent
namespace update {
class Manager;
class Drainer;
struct AutoPolicy;
}  // namespace update
namespace wg {
class Manager;
}
}  // namespace brevane

namespace brevane::cmd {

// Interrupt and terminate: the first asks for the orderly stop; later ones are absorbed while it runs.
// One per process (it blocks the signals in the thread that makes it, before any other starts).
class SignalStop {
 public:
  explicit SignalStop(base::ContextPtr stop) : stop_(std::move(stop)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR2);  // our own wake-up at the end
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalStop() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  void Loop() {
    int seen = 0;
    while (true) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (sig == SIGUSR2) {
        if (done_) return;
        continue;
      }
      const char* name = sig == SIGINT ? "interrupt" : "terminated";
      if (++seen == 1) {
        base::Logf("received {}, shutting down...", name);
        stop_->Cancel();
      } else {
        // Exiting here would skip the rest of the stop (the control token would stay, tasks would
        // not be recorded); the stop's own watchdog already bounds how long it may take.
        base::Logf("received {} again; the shutdown is under way and ends within a minute", name);
      }
    }
  }

  base::ContextPtr stop_;
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// "0.0.0.0" put before an address that begins with ":".
std::string DisplayAddr(const std::string& addr);

struct TLSChoice {
  std::string cert, key;  // both empty: plain HTTP
  bool self_signed = false;
};
// Both files configured: them; exactly one: an error; automatic TLS: the self-signed pair in the
// data directory's "tls" folder; otherwise plain HTTP.
base::Result<TLSChoice> ChooseTLS(const config::Config& cfg);

// The setup-token banner on an interactive console; otherwise one log line that names the file.
void ShowSetupToken(const std::string& token, const std::string& path, const std::string& container,
                    const std::string& exe, bool console);

// What serve has built, handed to the web layer.
struct WebParts {
  const config::Config& cfg;
  store::Store* store;
  engine::Tools* tools;
  storage::Manager* storage;
  runner::Runner* runner;
  scheduler::Scheduler* sched;
  auth::Limiter* limiter;
  auth::Limiter* ip_limiter;
  std::string control_token;
  base::ContextPtr background;
  notify::Notifier* notifier = nullptr;
  monitor::Checker* monitor = nullptr;
  agent::Manager* agents = nullptr;         // none in a build without the agent package
  wg::Manager* wg = nullptr;                // none in a build without the web layer
  agent::Updater* agent_updates = nullptr;  // none in a build without the agent package
  std::string cert_sha256;                  // the serving certificate's SHA-256 fingerprint; empty without TLS
  update::Manager* updater = nullptr;  // none when serve runs without the self-update (tests)
};

// The agent manager as serve joins it: the web API's agent-key check as its Auth hook, each
// agent's hello recorded in the catalogue, and the catalogue's agent endpoint hook leading to its
// forwarded ports (an offline agent named in the error). A build without the agent package has no
// manager. Made and closed by serve's thread; the manager itself is safe for concurrent use, and
// stays alive for the hook after Close (which then refuses).
class AgentWiring {
 public:
  explicit AgentWiring(store::Store* st);
  ~AgentWiring();  // Close
  AgentWiring(const AgentWiring&) = delete;
  AgentWiring& operator=(const AgentWiring&) = delete;
  agent::Manager* manager() const;
  // The same manager as the task runner uses it (physical backups through agents).
  runner::AgentManager* runner_agents() const;
  // The CA file of the release server, for the release proxy (the update manager's).
  void SetReleaseCA(const std::string& ca_file);
  // Tells the connected agents that this server restarts for its own update.
  void AnnounceServerUpdate();
  // Builds the agent updater with its hooks (the runner's tasks as what an agent restart must wait
  // for, the catalogue's agent records, notifications and audit entries) and starts its automatic
  // loop until ctx ends or Close. None in a build without the agent package.
  void StartUpdates(store::Store* st, runner::Runner* r, notify::Notifier* n,
                    std::function<update::AutoPolicy()> policy, std::function<std::string()> base_url,
                    const base::ContextPtr& ctx);
  agent::Updater* updater() const;
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The WireGuard endpoint as serve joins it: the process log for its messages, each learned peer
// address stored in the catalogue, the catalogue's WireGuard hook leading to its forwarded ports
// (a turned-off endpoint named as such), and the start from the catalogue's settings (a failure is
// only logged). Made and closed by serve's thread; the manager is safe for concurrent use and stays
// alive for the hook after Close (which then refuses).
class WGWiring {
 public:
  explicit WGWiring(store::Store* st);
  ~WGWiring();  // Close
  WGWiring(const WGWiring&) = delete;
  WGWiring& operator=(const WGWiring&) = delete;
  wg::Manager* manager() const;
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The SHA-256 fingerprint (64 lower-case hex digits) of the first certificate of a PEM file.
base::Result<std::string> CertFileSHA256(const std::string& path);

// The runner's notifications delivered by the notifier: each runner event becomes a notify event
// with the same kind, status, title, fields in their order, error and link.
std::unique_ptr<runner::Notifier> RunnerNotifier(notify::Notifier& n);
// The monitor's view of the runner: its tasks, running jobs, time zone and log archivers.
std::unique_ptr<monitor::Source> MonitorSource(runner::Runner& r);
// The monitor's weekly digest hook: delivers the digest of the window [from, to).
void SendWeeklyDigest(const base::ContextPtr& ctx, notify::Notifier& n, monitor::Checker& c,
                      std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to);

// How serve joins the web layer: the handler, the first-run setup token (empty when an account
// exists) and what stops after the HTTP server.
// What a serve that updates itself hands back to its caller: the program file, and after serve
// has returned, whether the program file must be started again (an update or rollback was swapped
// in, or the previous version put back).
struct UpdateHandoff {
  std::string exe;
  bool relaunch = false;
};

class DataDirLock;

struct ServeHooks {
  std::function<httpx::Handler(WebParts&)> handler;
  std::function<base::Result<std::string>(WebParts&, const std::string& token_path)> prepare_setup;
  std::function<void(WebParts&)> on_stop;
  // The time source of the runner's housekeeping and of the pass after start-up; the system clock
  // when null (tests put in their own).
  const base::Clock* clock = nullptr;
  // The self-update: the start-up record, the update manager and the swap after the stop. Off when
  // null (tests of serve's other parts).
  UpdateHandoff* update = nullptr;
  // The data folder's lock when the caller has taken it already (before it opened the log file,
  // which a server refused on a folder in use must leave alone): Serve takes it over and gives it
  // up when it returns. Without one Serve takes the lock itself.
  std::unique_ptr<DataDirLock>* held_lock = nullptr;
};

// How long after start-up the server runs housekeeping once, besides the scheduler's hourly pass.
inline constexpr std::chrono::seconds kHousekeepingAfterStart{120};

// A thread that waits kHousekeepingAfterStart on the clock and then calls pass once; it ends
// without calling it when ctx ends first. The caller joins it.
std::thread HousekeepAfterStart(const base::Clock& clock, const base::ContextPtr& ctx,
                                std::function<void()> pass);
ServeHooks DefaultServeHooks();

// Runs the server until stop ends (Ok) or the HTTP server fails (its error); start-up errors are
// returned before anything is served.
base::Status Serve(const config::Config& cfg, const base::ContextPtr& stop, const ServeHooks& hooks);

// The update wiring of serve (update_wiring.cc).
// The release server: the settings' update_url, else BREVANE_UPDATE_URL, else the build's
// default; with where it came from ("settings", "env", "build").
std::pair<std::string, std::string> UpdateServer(store::Store& st);
// The runner as the update manager's drainer.
std::unique_ptr<update::Drainer> RunnerDrainer(runner::Runner& r);
// Starts the program file again with the same arguments and standard streams, without waiting.
base::Status Relaunch(const std::string& exe, const std::vector<std::string>& args);

// The notifications of update outcomes (update_events.cc): of this server, linking to the System
// page of base_url; and of the agent `name`, linking to the Agents page.
notify::Event UpdateEvent(const std::string& base_url, const update::Result& r);
notify::Event AgentUpdateEvent(const std::string& name, const std::string& base_url, const update::Result& r);

}  // namespace brevane::cmd
