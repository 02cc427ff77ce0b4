#pragma once
// The server's self-update controller: checks the release server, downloads and verifies a new
// program file, test-runs it, waits until the runner is idle and switches it to draining,
// snapshots the catalogue, keeps the running program file and hands the pending record to the
// serve command, which stops, swaps and starts the new version. At most one install or rollback
// runs at a time, on a thread of its own; Status, Check and Cancel may be called from any thread.
// The lock guards the state and the check results and is never held across a hook, the network,
// the disk or the runner.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/update/offline.h"
#include "internal/update/state.h"
#include "internal/update/update.h"

namespace brevane::update {

// The runner as an update sees it.
class Drainer {
 public:
  virtual ~Drainer() = default;
  Drainer() = default;
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  // The titles of the tasks running or starting; empty when none.
  virtual std::vector<std::string> ActiveTaskTitles() = 0;
  // While on, the runner refuses new tasks and postpones scheduled backups.
  virtual void SetDraining(bool on) = 0;
};

// The automatic-update switches and the daily install window.
struct AutoPolicy {
  bool check = false;
  bool install = false;
  int from_hour = 0;
  int to_hour = 0;
  std::optional<base::Zone> loc;  // absent: the local zone
};

// The install window [start, end) that holds now or comes next. A start hour that a clock change
// skips on that day begins at the first instant after the gap.
std::pair<TimePoint, TimePoint> Window(TimePoint now, int from_hour, int to_hour,
                                       const std::optional<base::Zone>& loc);

// "an update is already in progress" (recognised by identity).
const base::Error& ErrInProgress();
// Why a program in a container is not updated in place.
std::string ContainerMessage(const std::string& label);

class Manager {
 public:
  Manager() = default;
  ~Manager();  // joins a run that is still going
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- filled by the creator before use ----
  std::string version;
  std::string data_dir;
  std::string db_path;
  std::string exe;
  std::function<std::pair<std::string, std::string>()> server;    // URL and its source; required
  Drainer* drain = nullptr;                                       // required
  std::function<base::Status(const std::string& path)> snapshot;  // required
  std::function<void(Pending)> restart;  // must not block; absent: installs are refused
  std::function<void(const std::string&)> logf;
  std::vector<PublicKey> public_keys;
  std::chrono::seconds max_wait{0};  // 0: 12 hours
  std::string container;
  std::string container_label;
  std::function<AutoPolicy()> policy;
  std::function<void(const Result&)> notify;
  std::function<void(const std::string& action, const std::string& details)> audit;
  Via via;
  // How often waitIdle looks at the runner (2 seconds; tests shorten it).
  std::chrono::milliseconds poll{2000};

  base::Result<Release> Check(const base::ContextPtr& ctx, const std::string& server_url);
  // The update status as the update endpoints answer it (JSON text).
  std::string StatusJSON();
  State CurrentState();
  // accept_loss confirms an older version's install that puts an older catalogue back (the
  // install refuses it otherwise, saying what is lost in state.loss).
  base::Status Install(const std::string& server_url, bool force, const std::string& by,
                       bool accept_loss = false);
  base::Status Rollback(const std::string& by);
  bool Cancel();
  // The automatic checks and installs, until ctx ends.
  void Auto(const base::ContextPtr& ctx);
  // One pass of Auto at the time given.
  void AutoTick(const base::ContextPtr& ctx, const AutoPolicy& p, TimePoint now);
  // Why automatic installs cannot run (empty when they can).
  std::string AutoBlocked();

 private:
  void Set(State s);
  base::Result<base::ContextPtr> Begin(const std::string& kind, const std::string& by);
  void FailRun(const std::string& kind, const std::string& target, const base::Error& err,
               const std::string& loss = "");
  base::Status InstallWith(const std::string& server_url, bool force, const std::string& by,
                           std::chrono::nanoseconds longest, bool accept_loss = false);
  void RunInstall(base::ContextPtr ctx, std::string server_url, bool force, std::string by,
                  std::chrono::nanoseconds longest, bool accept_loss);
  void RunRollback(base::ContextPtr ctx, std::string by, RollbackInfo info);
  base::Status WaitIdle(const base::ContextPtr& ctx, const std::string& kind, const std::string& target,
                        std::chrono::nanoseconds longest);
  RollbackInfo Info(const std::optional<Result>& last);
  bool Busy();
  void Log(const std::string& line);
  void StartRun(std::function<void()> fn);

  std::mutex mu_;
  State state_;
  std::optional<Release> latest_;
  TimePoint checked_at_{};
  std::string check_err_;
  base::ContextPtr cancel_;
  std::string announced_;
  std::string auto_tried_;
  std::thread run_;
};

}  // namespace brevane::update
