#pragma once
// The agent's half of its self-update (internal to the agent package): the state it reports, the
// three orders of the server ("update", "update_go", "update_cancel"), the confirmation of a new
// version at its first contact and the rollback when that contact does not come in time.
//
// Threads: orders arrive on the control connection's read loop and only change the state and
// start work; the preparation, the restart and the health watch run on threads of their own,
// joined by the destructor. `mu` guards the state; reports are built under it and sent after.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/update/agent_swap.h"

namespace brevane::agent {

class SelfUpdater {
 public:
  using SendFn = std::function<base::Status(const Message&)>;
  // stop ends Run with ErrRestart (the agent command then starts the program file anew).
  SelfUpdater(Client& c, std::function<void()> stop);
  ~SelfUpdater();
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  // At the start of Run: the problem that turns self-update off, the last result; starts the
  // health watch when this start completes an update not yet confirmed.
  void Init(const base::ContextPtr& ctx);
  UpdateReport Report();
  // The current control connection's send function (none between connections).
  void SetSend(SendFn send);
  // Every "welcome" and "ping": the first one confirms a pending update.
  void Connected();
  void Order(const base::ContextPtr& ctx, const std::optional<UpdateOrder>& o);
  void Cancel(const std::optional<UpdateOrder>& o);
  // "update_go": waits for the agent's own tasks, swaps and stops Run. Runs on a thread of its own.
  void Go();
  // The server said it restarts for its own update: a new version of the agent that cannot reach
  // it meanwhile is not taken for broken.
  void ServerUpdating();

  // The running-task count of folder operations and physical backups: refused while the agent
  // drains for a restart.
  base::Status BeginTask();
  void EndTask();

 private:
  void SendReport();
  void Prepare(base::ContextPtr ctx, UpdateOrder order);
  void FailLocked(const std::string& version, const std::string& message);
  void WatchHealth(base::ContextPtr ctx);
  std::string ReleaseBase() const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (c_.logf) c_.logf(fmt::format(f, std::forward<Args>(args)...));
  }

  Client& c_;
  std::function<void()> stop_;
  std::mutex send_mu_;
  SendFn send_;

  std::mutex mu_;
  std::string problem_;
  update::State state_;
  std::optional<update::Result> last_;
  std::optional<update::Staged> staged_;
  base::ContextPtr prep_ctx_;
  std::chrono::steady_clock::time_point sent_at_{};
  std::vector<std::thread> threads_;

  std::mutex healthy_mu_;
  std::condition_variable healthy_cv_;
  bool healthy_ = false;

  std::atomic<int> tasks_{0};
  std::atomic<bool> draining_{false};
};

// How long the health watch of a new version waits for the server: the configured wait, widened
// by the server's own restart when the server announced one at most that long before.
std::chrono::milliseconds HealthWaitFor(std::chrono::milliseconds configured,
                                        std::optional<std::chrono::system_clock::time_point> announced,
                                        std::chrono::system_clock::time_point now);

}  // namespace brevane::agent
