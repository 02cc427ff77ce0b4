#pragma once
// A small RAII layer over SQLite connections. The catalogue has one writing connection: a caller
// takes it with Lock() for the duration of one operation (its statements, its transaction) and
// releases it before doing anything slow. Reads that the web API makes most often go to a small
// pool of read-only connections instead (ReadPool), each lent to one operation at a time inside a
// read transaction of its own. Conn is thread-safe through its lock or its lease; a Stmt belongs
// to the thread holding the connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brevane::store {

using base::Result;
using base::Status;
using TimePoint = std::chrono::system_clock::time_point;

// A prepared statement; parameters are numbered from 1, result columns from 0. Binds chain; the
// first bind that fails is kept and returned by the next Step or Run, so no statement runs with a
// parameter silently left NULL.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_), lent_(o.lent_), bind_error_(std::move(o.bind_error_)) {
    o.s_ = nullptr;
    o.lent_ = nullptr;
  }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int i, double v);
  // Text binds as text, the empty view included (never as NULL, whatever its data pointer).
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, std::nullptr_t);
  // Absent optionals bind NULL.
  Stmt& Bind(int i, const std::optional<int64_t>& v);
  // Times bind as Unix seconds; an absent or zero (epoch) time binds NULL.
  Stmt& Bind(int i, const std::optional<TimePoint>& v);
  Stmt& Bind(int i, TimePoint v);

  // Binds the arguments to parameters 1..n.
  template <class... A>
  Stmt& Args(const A&... a) {
    int i = 0;
    (Bind(++i, a), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready, false at the end.
  Result<bool> Step();
  // Runs the statement to the end, ignoring rows.
  Status Run();
  Status Reset();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  bool Bool(int col) const { return Int(col) == 1; }  // true exactly when the column is 1
  std::optional<int64_t> OptInt(int col) const;
  // Unix seconds as a time with whole seconds; NULL reads as absent.
  std::optional<TimePoint> OptTime(int col) const;
  TimePoint Time(int col) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  friend class Conn;
  // Keeps the first failing bind's error.
  Stmt& Check(int rc);
  // Gives a statement of the connection's cache back (reset, bindings cleared) or finalizes it.
  void Release() noexcept;

  sqlite3_stmt* s_ = nullptr;
  // Set for a statement lent from the connection's cache: the flag that marks it taken.
  bool* lent_ = nullptr;
  std::optional<base::Error> bind_error_;
};

class Conn {
 public:
  // Opens (or creates) the file; flags are applied by the caller through Exec.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  // Opens an existing file for reading only, with the busy time-out set and writes refused; its
  // statements are kept prepared between uses (PrepareCached). The caller lends it to one thread
  // at a time (ReadPool), so SQLite's own per-call mutex is left out.
  static Result<std::unique_ptr<Conn>> OpenReader(const std::string& path);
  ~Conn();
  // Waits for the operation holding the connection, then closes the handle. The object stays
  // usable: every later Prepare and Exec fails with ErrClosed(). Closing twice is no error.
  Status Close();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Takes the connection for one operation. Not re-entrant: an operation never calls another
  // public operation while holding it.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }

  Result<Stmt> Prepare(std::string_view sql);
  // Like Prepare, but a reader keeps the statement for the next call with the same text: the Stmt
  // is reset and handed back when it goes out of scope. A text already in use is prepared afresh.
  // On a connection that does not keep statements this is Prepare.
  Result<Stmt> PrepareCached(std::string_view sql);
  // Runs one or more statements without parameters.
  Status Exec(std::string_view sql);
  // Callers hold the lock (or own the connection alone).
  bool IsOpen() const { return db_ != nullptr; }
  int64_t LastInsertId() const;
  int64_t Changes() const;
  // The current SQLite error text of the connection.
  std::string ErrMsg() const;
  sqlite3* raw() const { return db_; }

  // Runs fn inside BEGIN IMMEDIATE … COMMIT. Every way out that does not commit rolls back: fn
  // failing, the commit failing and an exception leaving fn (which then goes on to the caller), so
  // the connection never stays inside a transaction that later statements would silently join.
  template <class F>
  auto Transaction(F&& fn) -> decltype(fn()) {
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
    RollbackGuard guard(*this);
    auto r = fn();
    if (!r) return r;
    if (auto st = Exec("COMMIT"); !st) return std::unexpected(st.error());
    guard.committed = true;
    return r;
  }

 private:
  friend class ReadLease;
  // Rolls back the open transaction unless it was committed; never throws.
  struct RollbackGuard {
    explicit RollbackGuard(Conn& c) : conn(c) {}
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;
    ~RollbackGuard() {
      if (!committed) conn.RollbackNoThrow();
    }
    Conn& conn;
    bool committed = false;
  };
  // Ends a transaction that is still open (a failed COMMIT may already have ended it).
  void RollbackNoThrow() noexcept;

  explicit Conn(sqlite3* db) : db_(db) {}
  // Finalizes the kept statements (none may be lent out).
  void DropCache() noexcept;

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  sqlite3* db_ = nullptr;
  std::mutex mu_;
  bool keep_statements_ = false;
  std::unordered_map<std::string, Cached> cache_;
};

// A connection for one read operation: a reader of the pool inside a read transaction of its own
// (so every statement of the operation sees the same committed state, never part of a
// transaction), or, when no reader can be had, the writing connection under its lock. Ends the
// read transaction and gives the connection back when destroyed. Movable, not copyable.
class ReadLease {
 public:
  ReadLease(ReadLease&& o) noexcept;
  ReadLease& operator=(ReadLease&&) = delete;
  ReadLease(const ReadLease&) = delete;
  ~ReadLease();

  Conn& conn() const { return *conn_; }
  // A number that stays the same while the catalogue's content stays the same, for caches of
  // what was read under it; 0 when this lease cannot tell (then nothing may be cached or reused).
  uint64_t epoch() const { return epoch_; }

 private:
  friend class ReadPool;
  friend class ReadScope;
  ReadLease() = default;

  class ReadPool* pool_ = nullptr;
  int slot_ = -1;
  Conn* conn_ = nullptr;
  std::unique_lock<std::mutex> writer_lock_;
  uint64_t epoch_ = 0;
  bool in_transaction_ = false;
};

// Up to `max` read-only connections to the catalogue file, opened as they are first needed and
// lent to one operation at a time. Thread-safe. A reader sees every write committed before its
// lease began. Close refuses new leases, waits for those lent out and closes every reader.
class ReadPool {
 public:
  // writer: the writing connection, used for a lease when no reader can be opened.
  ReadPool(std::string path, int max, Conn& writer);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A reader (or the writer, see ReadLease); ErrClosed() after Close.
  Result<ReadLease> Acquire();
  Status Close();
  // How many readers are open now.
  int Readers() const;
  // How many operations wait for a reader now.
  int Waiting() const;

 private:
  friend class ReadLease;
  struct Slot {
    std::unique_ptr<Conn> conn;
  };
  // A thread waiting for a reader. A reader given back goes straight to the longest waiting one:
  // waking every waiter for each reader given back (all but one of them to sleep again) costs
  // each read a round of wake-ups under load, and lets a newer read pass an older one again and
  // again, which is what the slowest reads wait for.
  struct Waiter {
    std::condition_variable cv;
    int slot = -1;       // the reader handed over
    bool retry = false;  // a reader could not be opened: one may be opened again
  };
  void Return(int slot);
  // Starts the read transaction of a lease and works out its epoch.
  Status Begin(ReadLease& lease, Slot& slot);
  // Looks at the file through the watcher and moves the epoch when the file changed since the
  // watcher's previous look; the epoch after the look, or 0 when the watcher cannot look.
  // looks_before: looks_ as read once the caller's snapshot had started.
  uint64_t Look(uint64_t looks_before);

  const std::string path_;
  const int max_;
  Conn& writer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<int> idle_;
  std::deque<Waiter*> waiters_;  // in the order they began to wait
  int lent_ = 0;
  int opening_ = 0;
  bool closed_ = false;
  // One connection of its own tells whether the file changed, for the whole pool: its
  // data_version moves once for any number of commits (by this process or any other) between two
  // of its looks, so a commit moves the epoch once, whichever reader's lease comes first. Both
  // guarded by watch_mu_; the watcher is opened at the first look and reads nothing else.
  std::mutex watch_mu_;
  std::unique_ptr<Conn> watcher_;
  int64_t watched_version_ = -1;    // as of the watcher's last look; -1 before its first
  std::atomic<uint64_t> looks_{0};  // looks begun (counted under watch_mu_, before each reads)
  uint64_t good_look_ = 0;          // the number (looks_ after its count) of the last that read
  // Moved (under watch_mu_) by every look that finds the file changed; never goes back.
  std::atomic<uint64_t> epoch_{1};
};

// Lets the reads of one operation on this thread share one lease of the pool: while the scope
// lives, every Acquire of that pool on this thread answers the scope's reader inside its one read
// transaction (one snapshot, one epoch, its kept statements) instead of taking and ending another.
// Only a reader is shared (when the pool lends the writer, every Acquire goes on as without the
// scope), and a scope inside another of the same pool changes nothing. For operations that only
// read: a write made inside the scope is not seen by its later reads, and the operation must not
// wait for another thread that reads (the lease is held meanwhile). Belongs to the thread that
// made it; neither copied nor moved.
class ReadScope {
 public:
  explicit ReadScope(ReadPool& pool);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  // Whether this scope shares a reader (false for a nested scope and when none could be had).
  bool Shared() const { return sharing_; }

 private:
  std::optional<ReadLease> lease_;
  const ReadPool* prev_pool_ = nullptr;
  ReadLease* prev_lease_ = nullptr;
  bool sharing_ = false;
};

// Stops this thread's reads on the pool's readers once ctx ends, for as long as the scope lives: a
// statement running then (or started later) fails with "interrupted" (kind kCanceled) within a
// few thousand steps of SQLite's machine, so that a request whose client went away does not read
// on for nobody. Only readers are stopped, never the writer (a write is never cut off halfway),
// and a lease's own BEGIN and COMMIT always run. An inner scope adds its context to the outer's.
// Belongs to the thread that made it; neither copied nor moved.
class StopReadsWith {
 public:
  explicit StopReadsWith(const base::ContextPtr& ctx);
  ~StopReadsWith();
  StopReadsWith(const StopReadsWith&) = delete;
  StopReadsWith& operator=(const StopReadsWith&) = delete;

 private:
  base::ContextPtr ctx_;
  std::shared_ptr<std::atomic<bool>> stop_;
  base::Context::CallbackId cb_ = 0;
  const StopReadsWith* prev_ = nullptr;
  friend bool ReadsStopped();
};

// Whether a StopReadsWith scope of this thread has seen its context end.
bool ReadsStopped();

// What every call on a closed connection answers: "database is closed" (kind kUnavailable);
// recognised with base::Is(err, ErrClosed()).
const base::Error& ErrClosed();

// Unix seconds now.
int64_t Now();
// Error texts of SQLite become store errors; a UNIQUE violation gets the kind kExists,
// a foreign-key violation kConflict.
base::Error SqlError(sqlite3* db, int rc);

}  // namespace brevane::store
