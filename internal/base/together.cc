/*
 * Tries to start a thread for each function but the first, runs that one itself, and joins before
 * rethrowing an exception.
 */
#include "internal/base/together.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace brevane::base {

void RunTogether(std::initializer_list<std::function<void()>> fns) {
  const size_t n = fns.size();
  if (n == 0) return;
  // One slot per function, so the threads write without a lock; the slots are read after the
  // joins.
  std::vector<std::exception_ptr> errors(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::vector<size_t> inline_ones;
  auto run = [&](size_t i, const std::function<void()>& fn) {
    // An exception leaving a thread's function would end the process.
    try {
      fn();
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  size_t i = 0;
  for (const auto& fn : fns) {
    if (i > 0) {
      try {
        threads.emplace_back(run, i, std::cref(fn));
      } catch (const std::system_error&) {
        inline_ones.push_back(i);
      }
    }
    ++i;
  }
  run(0, *fns.begin());
  for (size_t k : inline_ones) run(k, *(fns.begin() + k));
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace brevane::base
