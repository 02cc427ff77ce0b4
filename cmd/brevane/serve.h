#pragma once
// The server's start-up pieces, apart so that they can be tested and the web layer joined in.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "internal/httpx/httpx.h"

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
}
namespace scheduler {
class Scheduler;
}
namespace notify {
class Notifier;
}
namespace monitor {
class Checker;
class Source;
}
namespace runner {
class Notifier;
}
}  // namespace brevane

namespace brevane::cmd {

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
};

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
struct ServeHooks {
  std::function<httpx::Handler(WebParts&)> handler;
  std::function<base::Result<std::string>(WebParts&, const std::string& token_path)> prepare_setup;
  std::function<void(WebParts&)> on_stop;
  // The time source of the runner's housekeeping and of the pass after start-up; the system clock
  // when null (tests put in their own).
  const base::Clock* clock = nullptr;
};

// How long after start-up the server runs housekeeping once, besides the scheduler's hourly pass.
inline constexpr std::chrono::seconds kHousekeepingAfterStart{120};

// A thread that waits kHousekeepingAfterStart on the clock and then calls pass once; it ends
// without calling it when ctx ends first. The caller joins it.
std::thread HousekeepAfterStart(const base::Clock& clock, const base::ContextPtr& ctx, std::function<void()> pass);
ServeHooks DefaultServeHooks();

// Runs the server until stop ends (Ok) or the HTTP server fails (its error); start-up errors are
// returned before anything is served.
base::Status Serve(const config::Config& cfg, const base::ContextPtr& stop, const ServeHooks& hooks);

}  // namespace brevane::cmd
