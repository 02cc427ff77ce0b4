#pragma once
// StallGuard: ends a transfer that receives nothing for a while. Its context is a child of the
// caller's, cancelled by a watchdog thread once no byte has come (no Tick) for the limit; Stalled
// then says that this, not the caller, ended it. Tick may be called from any thread; the guard
// itself belongs to the one transfer that made it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/context.h"

namespace brevane::base {

class StallGuard {
 public:
  // A limit of zero or less watches nothing.
  StallGuard(const ContextPtr& parent, std::chrono::milliseconds limit);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  const ContextPtr& ctx() const { return ctx_; }
  // Bytes came: the limit counts again from now.
  void Tick() { last_.store(Clock::now().time_since_epoch().count()); }
  bool Stalled() const { return stalled_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  void Watch();

  ContextPtr ctx_;
  std::chrono::milliseconds limit_;
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watch_;
};

}  // namespace brevane::base
