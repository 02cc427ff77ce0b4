#pragma once
// The server's side of agent self-updates: it leads one agent at a time through the conversation
// "update" (get ready), a wait until nothing on the server needs the agent, a hold of new work,
// "update_go" (restart) and the agent's hello on the new version; and it starts those updates by
// itself inside the install window, once per server version and window.
//
// Threads: every method may be called from any thread. Each job runs on a thread of its own,
// joined by the destructor; Report only queues. `mu_` guards the jobs and the automatic attempts
// and is never held while the manager or a hook is called; each job's own lock guards its state.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/update/manager.h"

namespace brevane::agent {

// "an update of this agent is already under way".
const base::Error& ErrUpdateUnderWay();

// The state of a running job, as users see it.
struct JobState {
  std::string phase;  // "preparing", "waiting", "restarting"
  std::string target;
  std::string by;
  std::vector<std::string> waiting;
  TimePoint started_at{};
  TimePoint until{};
};
void to_json(Json& j, const JobState& s);

// What the web UI shows about one agent's updates.
struct UpdateView {
  std::string target;
  bool behind = false;
  std::string problem;
  bool auto_update = false;
  std::optional<TimePoint> next;
  std::optional<JobState> job;
  std::optional<UpdateReport> agent;
};
void to_json(Json& j, const UpdateView& v);

class Updater {
 public:
  explicit Updater(Manager& m) : m_(m) {}
  ~Updater();  // cancels and joins every job
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // ---- set before use ----
  std::string version;  // the server's: the target of every update
  std::function<update::AutoPolicy()> policy;
  // The agent's display name and automatic-update mode ("", "on", "off").
  std::function<std::pair<std::string, std::string>(int64_t id)> setting;
  std::function<std::vector<std::string>()> busy;
  std::function<std::string()> blocked;
  // Called once per job, on the job's thread, while the job is still registered.
  std::function<void(int64_t id, const std::string& name, const update::Result&)> done;
  std::function<void(int64_t id, const std::string& name, const std::string& details)> audit;
  Logf logf;
  std::chrono::milliseconds max_wait{0};  // zero: 12 hours
  // The conversation's waits; tests shorten them, the server keeps these.
  std::chrono::milliseconds tick_every = std::chrono::seconds(60);
  std::chrono::milliseconds prepare_wait = std::chrono::minutes(30);
  std::chrono::milliseconds poll_every = std::chrono::seconds(5);
  std::chrono::milliseconds hold_for = std::chrono::seconds(180);
  std::chrono::milliseconds restart_wait = std::chrono::minutes(10);

  base::Status Start(int64_t id, const std::string& by);
  // False when the agent has no job or its job is restarting the agent.
  bool Cancel(int64_t id);
  std::optional<JobState> Job(int64_t id);
  UpdateView View(int64_t id, const std::string& stored_version, TimePoint now);
  std::string Problem(int64_t id);
  // The agent manager's OnReport: never blocks.
  void Report(int64_t id, const Info& info, const std::optional<UpdateReport>& rep, bool hello);
  // The automatic loop, until ctx ends.
  void Run(const base::ContextPtr& ctx);
  // One automatic check at now (Run calls it every tick_every).
  void Tick(TimePoint now);

 private:
  struct Event {
    std::optional<UpdateReport> rep;
    bool hello = false;
    std::string version;
    TimePoint since{};  // when the agent's control connection began
  };
  struct JobRec {
    int64_t id = 0;
    std::string name, target, by, from;
    TimePoint until{};
    TimePoint since{};  // the control connection the job started on
    base::ContextPtr ctx;
    std::mutex mu;  // guards state and events
    std::condition_variable cv;
    std::deque<Event> events;
    JobState state;
    std::thread thread;
  };

  base::Status StartJob(int64_t id, const std::string& by, TimePoint until);
  void RunJob(std::shared_ptr<JobRec> j);
  // An agent whose version is not known (it never connected) is not behind: nothing says that an
  // update would change it, and it cannot take one.
  bool Behind(const std::string& v) const { return !v.empty() && update::Compare(version, v) > 0; }
  std::pair<std::string, std::string> SettingOf(int64_t id);
  template <class... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    if (logf) logf(fmt::format(f, std::forward<Args>(args)...));
  }

  Manager& m_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<JobRec>> jobs_;
  std::map<int64_t, std::string> tried_;
  std::vector<std::shared_ptr<JobRec>> finished_;  // joined later
};

}  // namespace brevane::agent
