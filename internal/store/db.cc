#include "internal/store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/io.h"

namespace brevane::store {

using base::Error;
using base::ErrorKind;

Error SqlError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  ErrorKind kind = ErrorKind::kIo;
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    kind = ErrorKind::kExists;
  } else if (ext == SQLITE_CONSTRAINT_FOREIGNKEY || (rc & 0xff) == SQLITE_CONSTRAINT) {
    kind = ErrorKind::kConflict;
  } else if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT) {
    kind = ErrorKind::kCorrupt;
  } else if ((rc & 0xff) == SQLITE_INTERRUPT) {
    kind = ErrorKind::kCanceled;
  }
  return Error(kind, msg);
}

const Error& ErrClosed() {
  static const Error kErr = Error::Sentinel(ErrorKind::kUnavailable, "database is closed");
  return kErr;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = o.s_;
    lent_ = o.lent_;
    o.s_ = nullptr;
    o.lent_ = nullptr;
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() noexcept {
  if (!s_) return;
  if (lent_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *lent_ = false;
    lent_ = nullptr;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
}

Stmt& Stmt::Check(int rc) {
  if (rc != SQLITE_OK && !bind_error_) {
    bind_error_ =
        s_ ? SqlError(sqlite3_db_handle(s_), rc) : Error(ErrorKind::kInternal, "bind on no statement");
  }
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) { return Check(s_ ? sqlite3_bind_int64(s_, i, v) : SQLITE_MISUSE); }
Stmt& Stmt::Bind(int i, double v) { return Check(s_ ? sqlite3_bind_double(s_, i, v) : SQLITE_MISUSE); }
Stmt& Stmt::Bind(int i, std::string_view v) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* p = v.data() ? v.data() : "";
  return Check(s_ ? sqlite3_bind_text64(s_, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) : SQLITE_MISUSE);
}
Stmt& Stmt::Bind(int i, std::nullptr_t) { return Check(s_ ? sqlite3_bind_null(s_, i) : SQLITE_MISUSE); }
Stmt& Stmt::Bind(int i, const std::optional<int64_t>& v) {
  if (v) return Bind(i, *v);
  return Bind(i, nullptr);
}
Stmt& Stmt::Bind(int i, TimePoint v) {
  return Bind(i, static_cast<int64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(v.time_since_epoch()).count()));
}
Stmt& Stmt::Bind(int i, const std::optional<TimePoint>& v) {
  if (!v || v->time_since_epoch().count() == 0) return Bind(i, nullptr);
  return Bind(i, *v);
}

Result<bool> Stmt::Step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqlError(sqlite3_db_handle(s_), rc));
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

Status Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_error_.reset();
  return {};
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}
std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}
TimePoint Stmt::Time(int col) const { return TimePoint(std::chrono::seconds(Int(col))); }
std::optional<TimePoint> Stmt::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Time(col);
}

namespace {

// The catalogue holds sealed secrets, password hashes and session digests: its files are for the
// owner alone, like the key files. The database file is made before the library opens it, since
// the library creates it with the process's default mode; the journal files it makes later take
// the database file's mode. Files of an older version are narrowed too.
Status RestrictCatalogueFiles(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return base::Ok();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A file that cannot be made here (a missing folder) is left to the library, whose error says so.
  if (fd < 0) return base::Ok();
  ::close(fd);
  for (const std::string& p : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0600) != 0)
      return base::Fail(base::OsError("chmod", p, errno));
  }
  return base::Ok();
}

// SQLite counts every allocation in process-wide statistics behind one global mutex, which every
// reader of every thread then takes several times per statement; nothing here reads those
// statistics. The setting is only taken before the library's first use, so a process that used
// it already (another library, a test) keeps the counting: a refusal changes nothing else.
void QuietAllocator() {
  static const bool kDone = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)kDone;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  QuietAllocator();
  BRV_TRY(RestrictCatalogueFiles(path));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Result<std::unique_ptr<Conn>> Conn::OpenReader(const std::string& path) {
  QuietAllocator();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  // A read of this thread whose StopReadsWith context has ended stops at the next look (a few
  // microseconds of work apart; the look is one thread-local load while no scope is set).
  sqlite3_progress_handler(
      db, 1000, [](void*) -> int { return ReadsStopped() ? 1 : 0; }, nullptr);
  auto conn = std::unique_ptr<Conn>(new Conn(db));
  // Writes are refused on this connection whatever a caller asks: it only ever reads.
  BRV_TRY(conn->Exec("PRAGMA busy_timeout = 15000; PRAGMA query_only = ON"));
  conn->keep_statements_ = true;
  return conn;
}

Conn::~Conn() {
  DropCache();
  if (db_) sqlite3_close_v2(db_);
}

void Conn::DropCache() noexcept {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
}

Status Conn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  DropCache();
  if (!db_) return {};
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return std::unexpected(SqlError(nullptr, rc));
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!db_) return std::unexpected(ErrClosed());
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqlError(db_, rc));
  return Stmt(s);
}

Result<Stmt> Conn::PrepareCached(std::string_view sql) {
  if (!keep_statements_) return Prepare(sql);
  if (!db_) return std::unexpected(ErrClosed());
  // Enough for every statement text the readers use; past that, statements are made afresh.
  constexpr size_t kMaxKept = 128;
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    if (cache_.size() >= kMaxKept) return Prepare(sql);
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                nullptr);
    if (rc != SQLITE_OK) return std::unexpected(SqlError(db_, rc));
    it = cache_.emplace(std::string(sql), Cached{s, false}).first;
  } else if (it->second.lent) {
    return Prepare(sql);
  }
  it->second.lent = true;
  Stmt st(it->second.stmt);
  st.lent_ = &it->second.lent;
  return st;
}

Status Conn::Exec(std::string_view sql) {
  if (!db_) return std::unexpected(ErrClosed());
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db_, rc);
    if (err) {
      e = Error(e.kind(), err);
      sqlite3_free(err);
    }
    return std::unexpected(e);
  }
  return {};
}

void Conn::RollbackNoThrow() noexcept {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t Conn::LastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int64_t Conn::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
std::string Conn::ErrMsg() const { return db_ ? sqlite3_errmsg(db_) : ErrClosed().Message(); }

// ---- read leases and the pool of readers ----

namespace {

// The lease that this thread's innermost ReadScope shares, and the pool it came from.
thread_local const ReadPool* t_scope_pool = nullptr;
thread_local ReadLease* t_scope_lease = nullptr;

// This thread's innermost StopReadsWith, and whether a lease is starting or ending its read
// transaction (which nothing stops).
thread_local const StopReadsWith* t_stop = nullptr;
thread_local bool t_unstoppable = false;

// Lets a lease's BEGIN and COMMIT run whatever the thread's stop scope says.
class Unstoppable {
 public:
  Unstoppable() : prev_(t_unstoppable) { t_unstoppable = true; }
  ~Unstoppable() { t_unstoppable = prev_; }
  Unstoppable(const Unstoppable&) = delete;
  Unstoppable& operator=(const Unstoppable&) = delete;

 private:
  bool prev_;
};

}  // namespace

StopReadsWith::StopReadsWith(const base::ContextPtr& ctx)
    : ctx_(ctx), stop_(std::make_shared<std::atomic<bool>>(false)), prev_(t_stop) {
  if (ctx_) cb_ = ctx_->OnDone([stop = stop_] { stop->store(true, std::memory_order_relaxed); });
  t_stop = this;
}

StopReadsWith::~StopReadsWith() {
  t_stop = prev_;
  if (ctx_) ctx_->RemoveOnDone(cb_);
}

bool ReadsStopped() {
  if (t_unstoppable) return false;
  for (const StopReadsWith* s = t_stop; s != nullptr; s = s->prev_)
    if (s->stop_->load(std::memory_order_relaxed)) return true;
  return false;
}

ReadScope::ReadScope(ReadPool& pool) : prev_pool_(t_scope_pool), prev_lease_(t_scope_lease) {
  if (t_scope_pool == &pool) return;
  auto lease = pool.Acquire();
  // The writer is never held for a whole operation: it stays free for the writes in between.
  if (!lease || lease->pool_ == nullptr) return;
  lease_.emplace(std::move(*lease));
  t_scope_pool = &pool;
  t_scope_lease = &*lease_;
  sharing_ = true;
}

ReadScope::~ReadScope() {
  if (!sharing_) return;
  t_scope_pool = prev_pool_;
  t_scope_lease = prev_lease_;
  lease_.reset();
}

ReadLease::ReadLease(ReadLease&& o) noexcept
    : pool_(o.pool_),
      slot_(o.slot_),
      conn_(o.conn_),
      writer_lock_(std::move(o.writer_lock_)),
      epoch_(o.epoch_),
      in_transaction_(o.in_transaction_) {
  o.pool_ = nullptr;
  o.slot_ = -1;
  o.conn_ = nullptr;
  o.in_transaction_ = false;
}

ReadLease::~ReadLease() {
  if (in_transaction_ && conn_ != nullptr && conn_->IsOpen() && !sqlite3_get_autocommit(conn_->raw())) {
    // Ending a read transaction cannot fail in a way that leaves anything behind; a failure still
    // must not keep the snapshot open for the next lessee.
    // (The statement is kept prepared: every lease ends with it.)
    Unstoppable keep_on;
    auto commit = conn_->PrepareCached("COMMIT");
    if (!commit || !commit->Run()) conn_->RollbackNoThrow();
  }
  if (pool_ != nullptr && slot_ >= 0) pool_->Return(slot_);
}

ReadPool::ReadPool(std::string path, int max, Conn& writer)
    : path_(std::move(path)), max_(max < 1 ? 1 : max), writer_(writer) {}

ReadPool::~ReadPool() { (void)Close(); }

int ReadPool::Readers() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(slots_.size());
}

int ReadPool::Waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiters_.size());
}

void ReadPool::Return(int slot) {
  std::lock_guard lk(mu_);
  if (!closed_ && !waiters_.empty()) {
    // Lent on at once: it stays counted as lent. Woken under the lock, as the waiter's record
    // lives only until it sees its reader.
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = slot;
    w->cv.notify_one();
    return;
  }
  idle_.push_back(slot);
  --lent_;
  if (closed_) cv_.notify_all();
}

Status ReadPool::Begin(ReadLease& lease, Slot& slot) {
  // The epoch is read before the snapshot starts and the watcher looks after it has started. When
  // the look finds nothing changed since the look that set that epoch, no commit fell anywhere in
  // between, so this snapshot is the content every lease of that epoch sees. Otherwise the look
  // moves the epoch (once for the pool, whatever the reader) and this lease, whose snapshot may
  // hold the change or not, carries 0.
  const uint64_t before = epoch_.load();
  Conn& c = *slot.conn;
  Unstoppable keep_on;
  {
    auto begin = BRV_TRY(c.PrepareCached("BEGIN"));
    BRV_TRY(begin.Run());
  }
  lease.in_transaction_ = true;
  {
    // A read of the file starts the snapshot (BEGIN alone does not).
    auto st = BRV_TRY(c.PrepareCached("PRAGMA data_version"));
    if (!BRV_TRY(st.Step())) return base::Fail(ErrorKind::kInternal, "data_version gave no row");
  }
  const uint64_t after = Look(looks_.load());
  lease.epoch_ = after == before ? after : 0;
  return {};
}

uint64_t ReadPool::Look(uint64_t looks_before) {
  std::lock_guard lk(watch_mu_);
  // A look that began after this lease's snapshot had started has ended (looks follow one another
  // under the lock): it serves this lease as well as one of its own would, so leases that begin
  // together share one look.
  if (good_look_ > looks_before) return epoch_.load();
  const uint64_t number = looks_.fetch_add(1) + 1;
  if (watcher_ == nullptr || !watcher_->IsOpen()) {
    auto c = Conn::OpenReader(path_);
    if (!c) return 0;
    watcher_ = std::move(*c);
    watched_version_ = -1;
  }
  // Outside a transaction the statement reads the file's state as of now and ends its read at once.
  int64_t version = -1;
  {
    auto st = watcher_->PrepareCached("PRAGMA data_version");
    if (!st) return 0;
    auto row = st->Step();
    if (!row || !*row) return 0;
    version = st->Int(0);
  }
  // The watcher's first look cannot tell what changed before it: it starts an epoch of its own.
  if (version != watched_version_) {
    watched_version_ = version;
    epoch_.fetch_add(1);
  }
  good_look_ = number;
  return epoch_.load();
}

Result<ReadLease> ReadPool::Acquire() {
  ReadLease lease;
  if (t_scope_pool == this && t_scope_lease != nullptr) {
    // Inside a scope: its connection and snapshot, ended and given back by the scope alone.
    lease.conn_ = t_scope_lease->conn_;
    lease.epoch_ = t_scope_lease->epoch_;
    return lease;
  }
  Slot* slot = nullptr;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return std::unexpected(ErrClosed());
      if (!idle_.empty()) {
        lease.slot_ = idle_.back();
        idle_.pop_back();
        slot = slots_[static_cast<size_t>(lease.slot_)].get();
        ++lent_;
        break;
      }
      if (static_cast<int>(slots_.size()) + opening_ < max_) {
        ++opening_;
        lk.unlock();
        auto c = Conn::OpenReader(path_);
        lk.lock();
        --opening_;
        if (c && !closed_) {
          slots_.push_back(std::make_unique<Slot>());
          slots_.back()->conn = std::move(*c);
          lease.slot_ = static_cast<int>(slots_.size()) - 1;
          slot = slots_.back().get();
          ++lent_;
          break;
        }
        cv_.notify_all();
        // Those waiting for this reader may try to open one themselves.
        for (Waiter* w : waiters_) {
          w->retry = true;
          w->cv.notify_one();
        }
        waiters_.clear();
        if (closed_) return std::unexpected(ErrClosed());
        // No reader could be opened (a file that cannot be opened twice, too many files): this
        // operation reads through the writer, as every read did before there were readers.
        if (slots_.empty()) break;
      }
      Waiter w;
      waiters_.push_back(&w);
      w.cv.wait(lk, [&] { return w.slot >= 0 || w.retry || closed_; });
      if (closed_) {
        // Handed a reader just before the pool closed: no lease begins once Close has.
        if (w.slot >= 0) {
          idle_.push_back(w.slot);
          --lent_;
          cv_.notify_all();
        }
        if (auto it = std::find(waiters_.begin(), waiters_.end(), &w); it != waiters_.end())
          waiters_.erase(it);
        return std::unexpected(ErrClosed());
      }
      if (w.slot >= 0) {
        lease.slot_ = w.slot;
        slot = slots_[static_cast<size_t>(w.slot)].get();
        break;
      }
      // Told to try again: it may still be in the queue.
      if (auto it = std::find(waiters_.begin(), waiters_.end(), &w); it != waiters_.end()) waiters_.erase(it);
    }
  }
  if (slot != nullptr) {
    lease.pool_ = this;
    lease.conn_ = slot->conn.get();
    BRV_TRY(Begin(lease, *slot));
    return lease;
  }
  lease.writer_lock_ = writer_.Lock();
  lease.conn_ = &writer_;
  if (!writer_.IsOpen()) return std::unexpected(ErrClosed());
  BRV_TRY(writer_.Exec("BEGIN"));
  lease.in_transaction_ = true;
  return lease;
}

Status ReadPool::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) w->cv.notify_one();
  waiters_.clear();
  cv_.notify_all();
  cv_.wait(lk, [this] { return lent_ == 0 && opening_ == 0; });
  Status result;
  for (auto& s : slots_) {
    if (auto st = s->conn->Close(); !st && result) result = st;
  }
  slots_.clear();
  idle_.clear();
  std::lock_guard watch(watch_mu_);
  if (watcher_ != nullptr) {
    if (auto st = watcher_->Close(); !st && result) result = st;
    watcher_.reset();
  }
  return result;
}

}  // namespace brevane::store
