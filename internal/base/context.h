#pragma once
// Cancellation contexts: a tree in which ending a parent ends every child. A context ends when it
// is cancelled or its deadline passes; code waits on it, polls it, or registers a callback that
// stops a child process, socket or transfer the moment it ends. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/error.h"

namespace brevane::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// The errors a context ends with; recognised with Is(err, ErrCanceled()).
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = uint64_t;

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and its children) with "context canceled"; later calls do nothing.
  void Cancel();
  bool Done() const;
  // Ok while the context runs; the ending error afterwards.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration d) const;

  // Runs cb once when the context ends, on the thread that ends it; at once on this thread when it
  // has already ended. The callback must not block for long.
  CallbackId OnDone(std::function<void()> cb);
  // Unregisters; when this returns the callback is neither running (on another thread) nor will run.
  void RemoveOnDone(CallbackId id);

  // Used by the factories below.
  struct Private {};
  explicit Context(Private) {}

 private:
  friend ContextPtr Background();
  friend ContextPtr WithCancel(const ContextPtr& parent);
  friend ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  friend class TimerThread;

  void EndWith(const Error& err);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bool firing_ = false;
  std::thread::id firing_thread_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  bool never_ends_ = false;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  ContextPtr parent_;
  CallbackId parent_cb_ = 0;
  uint64_t timer_id_ = 0;
};

// A context that never ends (for start-up and for clean-up that must run to completion).
ContextPtr Background();
ContextPtr WithCancel(const ContextPtr& parent);
ContextPtr WithDeadline(const ContextPtr& parent, Context::Clock::time_point deadline);
ContextPtr WithTimeout(const ContextPtr& parent, Context::Clock::duration timeout);

// Sleeps for d; returns the context's error at once when it ends first.
Status Sleep(const ContextPtr& ctx, Context::Clock::duration d);

}  // namespace brevane::base
