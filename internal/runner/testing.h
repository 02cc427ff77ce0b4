#pragma once
// Test doubles for the runner's neighbours: a notifier that records every event and an agent
// manager whose answers the test sets. Both are thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/runner/notify.h"

namespace brevane::runner::testing {

class RecordingNotifier final : public Notifier {
 public:
  void Send(Event event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (at most timeout) until at least n events arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

class FakeAgentManager final : public AgentManager {
 public:
  AgentInfo info;
  PhysicalResult result;
  std::optional<base::Error> fail;
  std::string stream_data;  // written to the backup stream by Physical

  AgentInfo Status(int64_t agent_id) override {
    std::lock_guard lock(mu_);
    status_calls.push_back(agent_id);
    return info;
  }
  base::Result<PhysicalResult> Physical(const base::ContextPtr&, int64_t agent_id, const PhysicalRequest& request,
                                        base::Writer& out, base::Writer&) override {
    {
      std::lock_guard lock(mu_);
      physical_calls.push_back(agent_id);
      last_request = request;
    }
    if (fail) return base::Fail(*fail);
    if (!stream_data.empty()) {
      if (auto st = base::WriteString(out, stream_data); !st) return base::Fail(st.error());
    }
    return result;
  }

  std::vector<int64_t> status_calls;
  std::vector<int64_t> physical_calls;
  PhysicalRequest last_request;

 private:
  std::mutex mu_;
};

}  // namespace brevane::runner::testing
