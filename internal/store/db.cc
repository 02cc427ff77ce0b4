#include "internal/store/db.h"

#include <sqlite3.h>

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
    if (s_) sqlite3_finalize(s_);
    s_ = o.s_;
    o.s_ = nullptr;
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::Check(int rc) {
  if (rc != SQLITE_OK && !bind_error_) {
    bind_error_ = s_ ? SqlError(sqlite3_db_handle(s_), rc) : Error(ErrorKind::kInternal, "bind on no statement");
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

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqlError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  if (db_) sqlite3_close_v2(db_);
}

Status Conn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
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

}  // namespace brevane::store
