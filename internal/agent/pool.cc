/*
 * Starts submitted tasks in arrival order from one queue, on threads that are created only when
 * the idle ones can't cover what is queued. One mutex guards the queue, the thread handles and the
 * counts; the tasks themselves run outside it. A thread that times out idle can't join itself, so
 * it leaves its id for a later Submit, while Stop takes over the handles and joins them.
 */
#include "internal/agent/pool.h"

#include <algorithm>

namespace brevane::agent {

namespace {
constexpr auto kPoolIdle = std::chrono::seconds(30);
}  // namespace

WorkPool::WorkPool(size_t max_threads, size_t max_queued)
    : max_threads_(max_threads), max_queued_(max_queued) {}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::Submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopped_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  // Threads that ended after idling are joined here, by the next caller that needs one.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
  // A notified thread counts as idle until it wakes, so idle is weighed against the whole queue:
  // with one idle and two queued, another thread is needed.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
  } else if (alive_ < max_threads_) {
    ++alive_;
    threads_.emplace_back([this] { work(); });
  }
  return true;
}

void WorkPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopped_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, kPoolIdle, [&] { return !queue_.empty() || stopped_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; one that throws must not take the pool down with it.
    }
    // Destroys the task's captures while the lock is off, so a destructor that calls Submit can't
    // deadlock.
    task = nullptr;
    lk.lock();
  }
  --alive_;
  if (!stopped_) finished_.push_back(std::this_thread::get_id());
}

void WorkPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkPool::Threads() const {
  std::lock_guard lk(mu_);
  return alive_;
}

}  // namespace brevane::agent
