// A small bounded pool of threads for the manager's blocking work (sends, hook calls, the setup
// of forwarded connections), so that the I/O threads never block and no agent or connection
// holds a thread of its own. Internal to the agent package. Thread-safe.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brevane::agent {

class WorkPool {
 public:
  // At most max_threads threads (started on demand, ended after idle), at most max_queued tasks
  // waiting for one.
  WorkPool(size_t max_threads, size_t max_queued);
  ~WorkPool();  // Stop
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues the task; false (and the task is dropped) when the queue is full or the pool stopped.
  bool Submit(std::function<void()> task);
  // Runs the queued tasks to their end and joins every thread; later Submits fail.
  void Stop();
  // Threads alive now.
  size_t Threads() const;

 private:
  void work();

  const size_t max_threads_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t alive_ = 0;
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace brevane::agent
