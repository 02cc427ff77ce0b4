/*
 * Implements contexts that end once, by cancellation or deadline, and pass that end on to their
 * children. Every end goes through EndWith, which records the error, wakes waiters and then runs
 * the registered callbacks; a child is linked to its parent by such a callback. Deadlines sit in
 * one ordered map served by a single thread. Children own their parents, while parents and timers
 * hold only weak references to children, so dropping a context's last reference removes it from
 * both.
 */
#include "internal/base/context.h"

#include <thread>
#include <vector>

namespace brevane::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel(ErrorKind::kCanceled, "context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel(ErrorKind::kDeadline, "context deadline exceeded");
  return e;
}

// One thread ends every context whose deadline passes.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread t;
    return t;
  }

  // The id keeps contexts with the same deadline apart in the map. It starts at 1, leaving 0 to
  // mean "no timer" in Context.
  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    timers_.emplace(std::make_pair(when, id), std::move(ctx));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    // The new deadline may be earlier than the one the thread is waiting for.
    cv_.notify_all();
    return id;
  }

  void Remove(Context::Clock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    timers_.erase(std::make_pair(when, id));
  }

  ~TimerThread() {
    if (thread_.joinable()) {
      thread_.request_stop();
      {
        // Loop tests for the stop request while holding this lock. Taking it here keeps the
        // notification from falling between that test and the wait, where it would be lost and the
        // join would hang.
        std::lock_guard lk(mu_);
        cv_.notify_all();
      }
      thread_.join();
    }
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      auto now = Context::Clock::now();
      std::vector<std::shared_ptr<Context>> due;
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        // A context that is already gone yields null and its entry is simply dropped.
        if (auto c = timers_.begin()->second.lock()) due.push_back(std::move(c));
        timers_.erase(timers_.begin());
      }
      if (!due.empty()) {
        // EndWith runs callbacks that may add or remove timers, and a context's destructor calls
        // Remove. Both need this mutex, so holding it would deadlock.
        lk.unlock();
        for (auto& c : due) c->EndWith(ErrDeadlineExceeded());
        due.clear();  // the last reference may go here, outside our lock
        lk.lock();
        continue;
      }
      if (timers_.empty()) {
        cv_.wait(lk);
      } else {
        // A copy: the node may be erased by Remove while the lock is released during the wait.
        const auto next = timers_.begin()->first.first;
        cv_.wait_until(lk, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<Context>> timers_;
  std::jthread thread_;
};

Context::~Context() {
  if (timer_id_ && deadline_) TimerThread::Get().Remove(*deadline_, timer_id_);
  if (parent_ && parent_cb_) parent_->RemoveOnDone(parent_cb_);
}

void Context::Cancel() { EndWith(ErrCanceled()); }

// The first end wins: later calls return without changing the error or running anything. Callbacks
// run in order of registration and without the lock, so they may call back into this context.
void Context::EndWith(const Error& err) {
  std::map<CallbackId, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (done_ || never_ends_) return;
    done_ = true;
    err_ = err;
    firing_ = true;
    firing_thread_ = std::this_thread::get_id();
    // Once taken out of the map, a callback can no longer be erased by RemoveOnDone, which then
    // waits for firing_ to clear instead.
    cbs.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& [id, cb] : cbs) cb();
  {
    std::lock_guard lk(mu_);
    firing_ = false;
    cv_.notify_all();
  }
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

Status Context::Err() const {
  std::lock_guard lk(mu_);
  if (!done_) return Ok();
  return Fail(*err_);
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_; });
}

// On a context that has already ended, the callback runs at once on the caller's thread. A result
// of 0 means nothing is registered; with the background context the callback is dropped and never
// runs.
Context::CallbackId Context::OnDone(std::function<void()> cb) {
  {
    std::lock_guard lk(mu_);
    if (never_ends_) return 0;
    if (!done_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  std::unique_lock lk(mu_);
  if (callbacks_.erase(id) > 0) return;
  // The callback may be running right now on the thread that ended the context.
  if (firing_ && firing_thread_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return !firing_; });
  }
}

ContextPtr Background() {
  static ContextPtr bg = [] {
    auto c = std::make_shared<Context>(Context::Private{});
    c->never_ends_ = true;
    return c;
  }();
  return bg;
}

ContextPtr WithCancel(const ContextPtr& parent) {
  auto c = std::make_shared<Context>(Context::Private{});
  if (!parent) return c;
  // The inherited deadline is only for information and sets no timer: the parent's end is what
  // ends the child.
  c->deadline_ = parent->Deadline();
  if (!parent->never_ends_) {
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    // The raw pointer suffices because the parent itself runs this callback; a shared one would
    // make the parent keep itself alive.
    c->parent_cb_ = parent->OnDone([weak, p = parent.get()] {
      if (auto child = weak.lock()) {
        Status st = p->Err();
        // The child takes over the parent's error, so a parent's deadline is not reported as a
        // cancellation.
        child->EndWith(st ? ErrCanceled() : st.error());
      }
    });
  }
  return c;
}

ContextPtr WithDeadline(const ContextPtr& parent, Context::Clock::time_point deadline) {
  auto c = WithCancel(parent);
  if (c->deadline_ && *c->deadline_ <= deadline) return c;  // the parent ends first anyway
  c->deadline_ = deadline;
  // A deadline already reached ends the context before it is returned, without involving the timer
  // thread.
  if (deadline <= Context::Clock::now()) {
    c->EndWith(ErrDeadlineExceeded());
    return c;
  }
  c->timer_id_ = TimerThread::Get().Add(deadline, c);
  return c;
}

ContextPtr WithTimeout(const ContextPtr& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Status Sleep(const ContextPtr& ctx, Context::Clock::duration d) {
  // True means the context ended before d was over, so its error is returned; sleeping the full
  // time gives Ok.
  if (ctx->WaitFor(d)) return ctx->Err();
  return Ok();
}

}  // namespace brevane::base
