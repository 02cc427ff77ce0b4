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
  BRV_ASSERT(!started_);
  int id = next_id_++;
  entries_.push_back(Entry{id, std::move(schedule), std::move(fn), TimePoint{}});
  return id;
}

void Engine::Start(TimePoint from) {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  processed_ = from;
  for (auto& e : entries_) e.next = e.schedule->Next(from, zone_);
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
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      TimePoint now = clock_.Now();
      processed_ = std::max(processed_, now);
      for (auto& e : entries_) {
        if (e.next == TimePoint{}) continue;
        if (e.next <= now) {
          due.emplace_back(e.fn, e.next);
          // A late wake-up fires once and goes on from now: missed times are not caught up.
          e.next = e.schedule->Next(std::max(now, e.next), zone_);
        }
        if (e.next != TimePoint{} && (earliest == TimePoint{} || e.next < earliest)) earliest = e.next;
      }
    }
    for (auto& [fn, at] : due) {
      firings_->Spawn([fn, at] { fn(at); });
    }
    TimePoint now = clock_.Now();
    auto wait = earliest == TimePoint{} ? std::chrono::nanoseconds(kMaxSleep)
                                        : std::min<std::chrono::nanoseconds>(earliest - now, kMaxSleep);
    if (wait > std::chrono::nanoseconds::zero()) {
      (void)clock_.SleepFor(ctx_, wait);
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
      covered = clock_.Now();
      for (const auto& e : entries_) {
        if (e.next != TimePoint{} && e.next <= covered) covered = e.next - std::chrono::nanoseconds(1);
      }
      // A clock set back after a firing must not let a later engine fire those minutes again.
      covered = std::max(covered, processed_);
      covered_at_stop_ = covered;
    } else {
      covered = covered_at_stop_;
    }
  }
  if (ctx_) ctx_->Cancel();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  return covered;
}

std::vector<Engine::EntryInfo> Engine::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(EntryInfo{e.id, e.next});
  return out;
}

}  // namespace brevane::scheduler
