#pragma once
// A small RAII layer over one SQLite connection. The catalogue has exactly one connection, so a
// caller takes the connection with Lock() for the duration of one operation (its statements, its
// transaction) and releases it before doing anything slow. Conn is thread-safe through that lock;
// a Stmt belongs to the thread holding the lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  Stmt(Stmt&& o) noexcept : s_(o.s_), bind_error_(std::move(o.bind_error_)) { o.s_ = nullptr; }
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
  // Keeps the first failing bind's error.
  Stmt& Check(int rc);

  sqlite3_stmt* s_ = nullptr;
  std::optional<base::Error> bind_error_;
};

class Conn {
 public:
  // Opens (or creates) the file; flags are applied by the caller through Exec.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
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
  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

// What every call on a closed connection answers: "database is closed" (kind kUnavailable);
// recognised with base::Is(err, ErrClosed()).
const base::Error& ErrClosed();

// Unix seconds now.
int64_t Now();
// Error texts of SQLite become store errors; a UNIQUE violation gets the kind kExists,
// a foreign-key violation kConflict.
base::Error SqlError(sqlite3* db, int rc);

}  // namespace brevane::store
