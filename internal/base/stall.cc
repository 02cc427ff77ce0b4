/*
 * Cancels a child context from a watching thread once the limit passes since the last tick; a
 * limit of zero or less starts no thread.
 */
#include "internal/base/stall.h"

namespace brevane::base {

StallGuard::StallGuard(const ContextPtr& parent, std::chrono::milliseconds limit)
    : ctx_(WithCancel(parent)), limit_(limit) {
  Tick();
  if (limit_.count() > 0) watch_ = std::thread([this] { Watch(); });
}

StallGuard::~StallGuard() {
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

void StallGuard::Watch() {
  std::unique_lock l(mu_);
  while (!done_) {
    auto due = Clock::time_point(Clock::duration(last_.load())) + limit_;
    if (Clock::now() >= due) {
      stalled_ = true;
      l.unlock();
      ctx_->Cancel();
      return;
    }
    // Waking at due settles nothing: last_ is read again, so a newer tick moves the deadline.
    cv_.wait_until(l, due);
  }
}

}  // namespace brevane::base
