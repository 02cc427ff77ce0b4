// The in-memory failed-attempt limiter.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/auth/auth.h"

namespace brevane::auth {

Limiter::Limiter(int max_fails_in, Duration window_in, Duration lockout_in, Clock now)
    : max_fails(max_fails_in), window(window_in), lockout(lockout_in), now_(std::move(now)) {
  // Calling an empty std::function throws, so the default is filled in before any method can run.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::unique_ptr<Limiter> NewLimiter(int max_fails, Limiter::Duration window, Limiter::Duration lockout) {
  return std::make_unique<Limiter>(max_fails, window, lockout);
}

Limiter::Duration Limiter::Check(const std::string& key) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  auto it = m_.find(key);
  // The comparison is strict, so a key is free at the very instant its lock ends.
  if (it != m_.end() && it->second.locked_until > now) return it->second.locked_until - now;
  return Duration::zero();
}

void Limiter::Fail(const std::string& key) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  auto it = m_.find(key);
  if (it == m_.end()) {
    it = m_.emplace(key, Attempt{.fails = 0, .first = now, .locked_until = {}}).first;
  } else if (now - it->second.first > window) {
    it->second = Attempt{.fails = 0, .first = now, .locked_until = {}};
  }
  Attempt& a = it->second;
  ++a.fails;
  if (a.fails >= max_fails) {
    a.locked_until = now + lockout;
    // Counting restarts at the lock: with max_fails 5, the fifth failure leaves the count at 0 and
    // the next one makes it 1.
    a.fails = 0;
    a.first = now;
  }
  // The sweep comes last because it may erase entries, and `a` refers into the map.
  if (m_.size() > kSweepAbove) SweepLocked(now);
}

Limiter::Duration Limiter::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  auto it = m_.find(key);
  if (it != m_.end() && it->second.locked_until > now) return it->second.locked_until - now;
  if (it == m_.end()) {
    it = m_.emplace(key, Attempt{.fails = 0, .first = now, .locked_until = {}}).first;
  } else if (now - it->second.first > window) {
    // A running lock has already returned above, so this overwrites only one that has ended.
    it->second = Attempt{.fails = 0, .first = now, .locked_until = {}};
  }
  Attempt& a = it->second;
  // The limit is tested before counting, unlike in Fail: with max_fails 5, five takes pass and the
  // sixth locks.
  if (a.fails < max_fails) {
    ++a.fails;
    if (m_.size() > kSweepAbove) SweepLocked(now);
    return Duration::zero();
  }
  a.locked_until = now + lockout;
  a.fails = 0;
  a.first = now;
  return lockout;
}

void Limiter::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  // An unknown key is not created, and a running lock is left alone.
  if (it != m_.end() && it->second.fails > 0) --it->second.fails;
}

void Limiter::Reset(const std::string& key) {
  std::lock_guard lock(mu_);
  m_.erase(key);
}

size_t Limiter::Size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

// Drops the entries that no longer change any answer: window over and lock passed.
void Limiter::SweepLocked(TimePoint now) {
  // Both tests are needed: when the lockout is longer than the window, age alone would drop a
  // running lock.
  std::erase_if(
      m_, [&](const auto& kv) { return now - kv.second.first > window && kv.second.locked_until < now; });
}

}  // namespace brevane::auth
