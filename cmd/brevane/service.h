#pragma once
// Running under the Windows service control manager: the handler that turns the manager's
// control requests into the closing of the work's stop context and reports the service's states,
// and the detached restart of a service after a self-update. The manager itself sits behind
// ServiceControl, so that the handler and the restart run the same way against a fake one in
// tests; this build has no real one and reports that it is not running as a service.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::cmd::service {

// The service names the program knows, for restarting them after a self-update.
inline constexpr const char* kServerService = "Brevane";
inline constexpr const char* kAgentService = "BrevaneAgent";
// The dispatcher entry name, for the server and the agent alike.
inline constexpr const char* kDispatchName = "Brevane";

// The service control manager's codes.
enum class State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum Control : uint32_t { kStop = 1, kInterrogate = 4, kShutdown = 5 };
inline constexpr uint32_t kAcceptStopShutdown = 5;

struct Status {
  State state = State::kStopped;
  uint32_t accepts = 0;
  uint32_t wait_hint_ms = 0;
  bool operator==(const Status&) const = default;
};

struct Exit {
  bool service_specific = false;
  uint32_t code = 0;
  bool operator==(const Exit&) const = default;
};

// What the dispatcher hands the handler: control requests, pushed from the dispatcher's thread.
// The work's result arrives in the same box, which outlives the handler when the work does.
class Requests {
 public:
  void Push(uint32_t control);

 private:
  friend struct WinService;
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<uint32_t> controls;
    std::optional<base::Status> result;
  };
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

// The service handler.
struct WinService {
  // The work: runs until stop is cancelled (or it ends by itself) on a thread of its own.
  std::function<base::Status(const base::ContextPtr& stop)> run;
  std::chrono::milliseconds stop_wait{60000};
  std::function<void(const std::string&)> logf;  // absent: the process log

  // Reports start pending and running, then waits for a stop or shutdown request or the work's
  // end; returns the exit codes for the stopped state. The start arguments are not used.
  Exit Execute(const std::vector<std::string>& args, Requests& requests,
               const std::function<void(const Status&)>& report);
};

// The service control manager, as far as the program uses it.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether it started this process (a failed query counts as no).
  virtual bool InService() = 0;
  // Runs the dispatcher with the handler; returns once the stopped state has been reported.
  virtual base::Status Dispatch(const std::string& name, WinService& handler) = 0;
  // Waits for the process to end, at most limit; false when it cannot be opened.
  virtual bool WaitProcess(int64_t pid, std::chrono::milliseconds limit) = 0;
  virtual base::Status Connect() = 0;
  virtual base::Status Open(const std::string& service) = 0;
  virtual std::optional<State> Query(const std::string& service) = 0;
  virtual base::Status Start(const std::string& service) = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// This system's service control manager: on this platform there is none, so InService is false
// and the rest fails with NotAService().
ServiceControl& System();
const base::Error& NotAService();  // "not running as a Windows service"

// The waits of the detached restart.
struct RestartTimings {
  std::chrono::milliseconds wait_process{120000};
  std::chrono::milliseconds wait_stopped{120000};
  std::chrono::milliseconds poll{500};
  int start_tries = 15;
  std::chrono::milliseconds between_tries{2000};
};

// The restart of a service after a self-update: waits for the old process (pid > 0) and for the
// service to report stopped, then starts it. Returns the process status: 0 started, 1 not;
// connected, when given, receives the result of connecting to the manager.
int RestartService(ServiceControl& sc, const std::string& service, int64_t pid, const RestartTimings& t = {},
                   base::Status* connected = nullptr);

// The hidden command `update-restart -service NAME -pid N`; returns the process status (2 for a
// flag error).
int UpdateRestartCmd(const std::vector<std::string>& args, ServiceControl& sc = System());

}  // namespace brevane::cmd::service
