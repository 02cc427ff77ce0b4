#pragma once
// The cron engine under the scheduler: a set of entries (a schedule and a function each) in one
// time zone, and one timer thread that starts each entry's function on a thread of its own at its
// fire times. The entries are kept in the order of their next fire time, so a wake-up looks only at
// the entries that are due; entries may be added and removed while the engine runs. The engine is
// not restarted after Stop. Thread-safe.

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/timeutil.h"
#include "internal/scheduler/cron.h"

namespace brevane::scheduler {

// The threads of the firings in progress, shared by every engine of a scheduler so that firings
// outlive the engine that started them and are joined at the scheduler's stop.
class Firings {
 public:
  Firings() = default;
  Firings(const Firings&) = delete;
  Firings& operator=(const Firings&) = delete;
  ~Firings() { Wait(); }

  void Spawn(std::function<void()> fn);
  // Blocks until every firing started so far has returned.
  void Wait();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();  // joins the finished threads; mu_ held
  std::mutex mu_;
  std::list<Running> running_;
};

class Engine {
 public:
  // The function gets the scheduled fire time.
  using Func = std::function<void(TimePoint scheduled)>;
  struct EntryInfo {
    int id = 0;
    TimePoint next;  // zero before Start and when the schedule has no further time
  };

  Engine(base::Zone zone, const base::Clock& clock, std::shared_ptr<Firings> firings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const base::Zone& zone() const { return zone_; }
  // Adds an entry; the parse failure otherwise. Added while the engine runs, its first fire time is
  // the first one after both now and every fire time already handed out (a schedule changed
  // within a minute that fired does not fire that minute again).
  base::Result<int> Add(std::string_view expression, Func fn);
  // Takes the entry out: its function is not started again (a firing in progress runs on).
  void Remove(int id);
  // The entry's next fire time: zero before Start, for an unknown entry and when the schedule has
  // no further time.
  TimePoint Next(int id) const;
  // Reckons each entry's first fire time strictly after `from` and starts the timer thread.
  void Start(TimePoint from);
  bool started() const;
  // Fires nothing more and ends the timer thread; firings in progress run on. Returns the instant
  // up to which every due fire time was handed to its function (a later engine that starts from
  // it neither repeats nor loses a firing); the zero time when the engine never started.
  TimePoint Stop();
  std::vector<EntryInfo> Entries() const;

 private:
  struct Entry {
    int id;
    std::shared_ptr<const Schedule> schedule;
    Func fn;
    TimePoint next;
  };
  void Loop();
  // Sets the entry's next fire time and its place in due_; mu_ held.
  void PlaceLocked(int id, Entry& e, TimePoint next);

  const base::Zone zone_;
  const base::Clock& clock_;
  std::shared_ptr<Firings> firings_;
  mutable std::mutex mu_;
  std::map<int, Entry> entries_;
  // (next fire time, id) of every entry that has one, soonest first.
  std::set<std::pair<TimePoint, int>> due_;
  // Ends the timer's current sleep early, when an entry was added or removed.
  base::ContextPtr wake_;
  int next_id_ = 1;
  bool started_ = false;
  bool stopped_ = false;
  TimePoint covered_at_stop_{};
  TimePoint processed_{};  // every fire time up to here was handed out
  base::ContextPtr ctx_;
  std::thread loop_;
};

}  // namespace brevane::scheduler
