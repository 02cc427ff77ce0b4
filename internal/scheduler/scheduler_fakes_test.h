#pragma once
// The scheduler tests' doubles: a fake clock that counts its sleepers, a runner and a catalogue
// that record what they are asked, the process log captured, and the fixture that joins them.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/scheduler/scheduler.h"

namespace brevane::scheduler {
namespace {

using namespace std::chrono_literals;

inline TimePoint T(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : TimePoint{};
}

// A fake clock that counts how often a sleeper went to sleep, so that a test can wait until the
// engine has handled a moment and sleeps again. The count and the wake time are set together.
//
// A sleep lasts from the moment its thread last read the clock, as with a real clock, where no
// time passes between reading it and going to sleep. Here a test can move the time in between;
// counting the sleep from the new time would push the wake-up past a moment that is due, and
// that moment's firing would be lost. A sleep that is over before it begins is not counted, so
// that a test that moves the time waits until the engine has handled that moment.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(TimePoint start) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lk(mu_);
    Seen() = {this, now_};
    return now_;
  }
  base::Status SleepFor(const base::ContextPtr& ctx, std::chrono::nanoseconds d) const override {
    if (d <= std::chrono::nanoseconds::zero()) return ctx->Err();
    auto id = ctx->OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    bool by_time;
    {
      std::unique_lock lk(mu_);
      const TimePoint from = Seen().clock == this ? Seen().at : now_;
      Seen() = {};
      TimePoint wake = from + std::chrono::duration_cast<TimePoint::duration>(d);
      if (now_ >= wake) {
        lk.unlock();
        ctx->RemoveOnDone(id);
        return ctx->Err();
      }
      ++sleeps_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return ctx->Done() || now_ >= wake; });
      by_time = !ctx->Done();
    }
    ctx->RemoveOnDone(id);
    if (by_time) return base::Ok();
    return ctx->Err();
  }
  uint64_t sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  bool WaitSleepsAbove(uint64_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return sleeps_ > n; });
  }
  // Moves the time; when a sleeper is due to wake, waits until one has gone back to sleep.
  void Advance(std::chrono::nanoseconds d, bool wakes = true) { Set(Now() + d, wakes); }
  void Set(TimePoint t, bool wakes = true) {
    uint64_t before;
    {
      std::lock_guard lk(mu_);
      before = sleeps_;
      now_ = t;
      cv_.notify_all();
    }
    if (wakes) {
      ASSERT_TRUE(WaitSleepsAbove(before));
    }
  }

 private:
  struct Reading {
    const CountingClock* clock = nullptr;
    TimePoint at;
  };
  // What this thread last read of a clock.
  static Reading& Seen() {
    thread_local Reading r;
    return r;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable uint64_t sleeps_ = 0;
};

struct Call {
  std::string what;  // "backup", "drill", "housekeeping"
  int64_t id = 0;
  std::string type;
  std::string trigger;
  std::string by;
};

class FakeRunner final : public Runner {
 public:
  base::Status StartBackup(int64_t job_id, store::RunType type, store::RunTrigger trigger,
                           const std::string& by) override {
    Record({"backup", job_id, std::string(store::ToString(type)), std::string(store::ToString(trigger)), by});
    if (busy_jobs.contains(job_id)) return base::Fail(JobRunning());
    return base::Ok();
  }
  base::Status StartDrill(int64_t drill_id, int64_t run_id, store::RunTrigger trigger,
                          const std::string& by) override {
    Record({"drill", drill_id, std::to_string(run_id), std::string(store::ToString(trigger)), by});
    return base::Ok();
  }
  void Housekeeping() override { Record({"housekeeping", 0, "", "", ""}); }
  bool IsJobRunningError(const base::Error& err) const override { return base::Is(err, JobRunning()); }
  bool IsDrillRunningError(const base::Error&) const override { return false; }

  static const base::Error& JobRunning() {
    static const base::Error e =
        base::Error::Sentinel(base::ErrorKind::kConflict, "the job is already running");
    return e;
  }
  void Record(Call c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Waits (in real time) until n calls arrived (n 0: only a short while); then gives a little
  // time for stray ones. Housekeeping calls are left out unless asked for.
  std::vector<Call> WaitCalls(size_t n, bool housekeeping = false) {
    auto count = [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += (housekeeping || c.what != "housekeeping") ? 1 : 0;
      return k;
    };
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return count() >= n; });
    lk.unlock();
    std::this_thread::sleep_for(50ms);
    lk.lock();
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (housekeeping || c.what != "housekeeping") out.push_back(c);
    }
    return out;
  }
  std::set<int64_t> busy_jobs;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

inline std::vector<std::string> Summary(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    out.push_back(c.what + (c.id ? ":" + std::to_string(c.id) : "") + (c.type.empty() ? "" : ":" + c.type));
  return out;
}

class FakeCatalogue final : public Catalogue {
 public:
  std::vector<store::Job> jobs;
  std::vector<store::Drill> drills;
  std::string timezone = "UTC";
  std::atomic<bool> fail_jobs{false};
  std::atomic<bool> fail_drills{false};
  std::atomic<int> job_lists{0};
  std::atomic<int> job_reads{0};

  base::Result<std::vector<store::Job>> ListJobs() override {
    ++job_lists;
    if (fail_jobs) return base::Fail(base::ErrorKind::kIo, "database is locked");
    std::lock_guard lk(mu);
    return jobs;
  }
  base::Result<store::Job> GetJob(int64_t id) override {
    ++job_reads;
    if (fail_jobs) return base::Fail(base::ErrorKind::kIo, "database is locked");
    std::lock_guard lk(mu);
    for (const auto& j : jobs) {
      if (j.id == id) return j;
    }
    return base::Fail(base::ErrorKind::kNotFound, "job not found");
  }
  base::Result<std::vector<store::Drill>> ListDrills() override {
    if (fail_drills) return base::Fail(base::ErrorKind::kIo, "no such table: drills");
    std::lock_guard lk(mu);
    return drills;
  }
  store::Settings GetSettings() override {
    store::Settings s;
    std::lock_guard lk(mu);
    s.timezone = timezone;
    return s;
  }
  std::mutex mu;
};

inline store::Job Job(int64_t id, std::string schedule, std::string incr = "",
                      std::string method = "mysqldump", bool enabled = true) {
  store::Job j;
  j.id = id;
  j.name = "job" + std::to_string(id);
  j.schedule = std::move(schedule);
  j.incr_schedule = std::move(incr);
  j.method = std::move(method);
  j.enabled = enabled;
  return j;
}

// Captures the process log.
class LogCapture {
 public:
  LogCapture() {
    old_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line.substr(20));  // after "YYYY/MM/DD hh:mm:ss "
    });
  }
  ~LogCapture() { base::SetLogSink(old_); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  base::LogSink old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void Start(TimePoint now, std::chrono::seconds retry_first = 30s) {
    clock_ = std::make_unique<CountingClock>(now);
    auto cat = std::make_unique<FakeCatalogue>();
    cat_ = cat.get();
    Options opts;
    opts.clock = clock_.get();
    opts.retry_first = retry_first;
    sched_ = std::make_unique<Scheduler>(std::move(cat), runner_, opts);
  }
  void Reload() {
    uint64_t before = clock_->sleeps();
    sched_->Reload();
    ASSERT_TRUE(clock_->WaitSleepsAbove(before));  // the new engine's timer sleeps
  }
  void TearDown() override {
    if (sched_) sched_->Stop();
  }

  FakeRunner runner_;
  std::unique_ptr<CountingClock> clock_;
  FakeCatalogue* cat_ = nullptr;
  std::unique_ptr<Scheduler> sched_;
};

}  // namespace
}  // namespace brevane::scheduler
