/*
 * Fires registered functions at the times their cron schedules give. One loop thread collects the
 * entries that are due, hands them to Firings, which runs each on a thread of its own, and sleeps
 * until the next one. The entries and their due times are shared under mu_, which is released
 * before the functions are handed over. Start takes effect once, and Stop is final.
 */
#include "internal/scheduler/engine.h"

#include <algorithm>
#include <exception>

#include "internal/base/log.h"

namespace brevane::scheduler {

// A sleeping timer wakes at least this often, so that a wall clock that was set forward or back
// is noticed.
constexpr auto kMaxSleep = std::chrono::minutes(1);

void Firings::Spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.push_back(Running{std::thread([fn = std::move(fn), done] {
                               try {
                                 fn();
                               } catch (const std::exception& e) {
                                 base::Logf("scheduler: panic in a firing: {}", e.what());
                               } catch (...) {
                                 base::Log("scheduler: panic in a firing");
                               }
                               // Set as the last step, so that the join in ReapLocked waits for
                               // little more than the thread's exit.
                               done->store(true);
                             }),
                             done});
}

void Firings::ReapLocked() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void Firings::Wait() {
  while (true) {
    // Joining from a local list leaves mu_ free, so a running firing can still cause a Spawn; the
    // next round picks up what was added.
    std::list<Running> all;
    {
      std::lock_guard lk(mu_);
      all.swap(running_);
    }
    if (all.empty()) return;
    for (auto& r : all) r.thread.join();
  }
}

Engine::Engine(base::Zone zone, const base::Clock& clock, std::shared_ptr<Firings> firings)
    : zone_(std::move(zone)), clock_(clock), firings_(std::move(firings)) {}

Engine::~Engine() { Stop(); }

base::Result<int> Engine::Add(std::string_view expression, Func fn) {
  auto schedule = BRV_TRY(ParseCron(expression));
  std::lock_guard lk(mu_);
  int id = next_id_++;
  Entry& e = entries_.emplace(id, Entry{id, std::move(schedule), std::move(fn), TimePoint{}}).first->second;
  if (started_ && !stopped_) {
    // Counting from processed_ keeps a clock that was set back from scheduling times the loop has
    // already passed.
    PlaceLocked(id, e, e.schedule->Next(std::max(processed_, clock_.Now()), zone_));
    // Ends the current sleep, which was measured without this entry.
    if (wake_) wake_->Cancel();
  }
  return id;
}

void Engine::Remove(int id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  due_.erase({it->second.next, id});
  entries_.erase(it);
}

TimePoint Engine::Next(int id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? TimePoint{} : it->second.next;
}

// Call with mu_ held. Keeps due_ in step with e.next: an entry has one pair there, or none while
// next is zero. The old pair must go before next is overwritten, since next is part of its key.
void Engine::PlaceLocked(int id, Entry& e, TimePoint next) {
  if (e.next != TimePoint{}) due_.erase({e.next, id});
  e.next = next;
  if (next != TimePoint{}) due_.emplace(next, id);
}

void Engine::Start(TimePoint from) {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  processed_ = from;
  for (auto& [id, e] : entries_) PlaceLocked(id, e, e.schedule->Next(from, zone_));
  ctx_ = base::WithCancel(base::Background());
  loop_ = std::thread([this] { Loop(); });
}

bool Engine::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

void Engine::Loop() {
  while (true) {
    std::vector<std::pair<Func, TimePoint>> due;
    TimePoint earliest{};
    base::ContextPtr wake;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      TimePoint now = clock_.Now();
      processed_ = std::max(processed_, now);
      while (!due_.empty() && due_.begin()->first <= now) {
        const int id = due_.begin()->second;
        Entry& e = entries_.at(id);
        // The function is copied, because Remove may drop the entry before Spawn runs. It receives
        // the planned time: an every-minute entry due at 10:01 but noticed at 10:05:30 fires once
        // with 10:01 and is next due at 10:06.
        due.emplace_back(e.fn, e.next);
        // A late wake-up fires once and goes on from now: missed times are not caught up.
        PlaceLocked(id, e, e.schedule->Next(std::max(now, e.next), zone_));
      }
      if (!due_.empty()) earliest = due_.begin()->first;
      wake = base::WithCancel(ctx_);
      // Published under the same lock that read due_, so a later Add cancels this very wait, even
      // before the sleep begins.
      wake_ = wake;
    }
    for (auto& [fn, at] : due) {
      firings_->Spawn([fn, at] { fn(at); });
    }
    TimePoint now = clock_.Now();
    auto wait = earliest == TimePoint{} ? std::chrono::nanoseconds(kMaxSleep)
                                        : std::min<std::chrono::nanoseconds>(earliest - now, kMaxSleep);
    if (wait > std::chrono::nanoseconds::zero() && !wake->Done()) {
      (void)clock_.SleepFor(wake, wait);
    }
    if (ctx_->Done()) {
      std::lock_guard lk(mu_);
      if (stopped_) return;
    }
  }
}

TimePoint Engine::Stop() {
  TimePoint covered{};
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      stopped_ = true;
      return TimePoint{};
    }
    if (!stopped_) {
      stopped_ = true;
      // An entry due at 10:05:00 but not yet collected at 10:05:00.2 moves covered back to one
      // nanosecond before 10:05:00, so that an engine started from there still fires it.
      covered = clock_.Now();
      // Everything before the soonest entry still due was handed out.
      if (!due_.empty() && due_.begin()->first <= covered)
        covered = due_.begin()->first - std::chrono::nanoseconds(1);
      // A clock set back after a firing must not let a later engine fire those minutes again.
      covered = std::max(covered, processed_);
      covered_at_stop_ = covered;
    } else {
      covered = covered_at_stop_;
    }
  }
  // mu_ is released by now, because Loop needs it to see stopped_ and return; joining with it held
  // would deadlock.
  if (ctx_) ctx_->Cancel();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  return covered;
}

std::vector<Engine::EntryInfo> Engine::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(EntryInfo{id, e.next});
  return out;
}

}  // namespace brevane::scheduler
