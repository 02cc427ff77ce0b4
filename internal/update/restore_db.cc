// Catalogue snapshots taken and put back with SQLite's backup interface.

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/update/state.h"

namespace brevane::update {

namespace {

using base::ErrorKind;

struct DbClose {
  // The close waits for statements still open on the handle, so a handle dropped on an early
  // return does not leak.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

base::Result<Db> OpenDb(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is owned before rc is read: a failed open usually still yields a handle, which must
  // be closed and holds the error text. It is null only when SQLite could not allocate it, hence
  // the fallback to sqlite3_errstr.
  Db db(raw);
  if (rc != SQLITE_OK)
    return base::Fail(ErrorKind::kIo, "open {}: {}", path,
                      raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

// Copies every page of src into dst in one write transaction of dst; the step hook runs between
// the first pages, where a crash tests that the copy is all or nothing.
base::Status CopyPages(sqlite3* dst, sqlite3* src, const std::string& what) {
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return base::Fail(ErrorKind::kIo, "{}: {}", what, sqlite3_errmsg(dst));
  int rc = SQLITE_OK;
  bool first = true;
  do {
    // One page first, so that the hook sees a copy that has begun but is not complete, then 256 at
    // a time. A source of 600 pages takes steps of 1, 256, 256 and 87; the last returns
    // SQLITE_DONE. A source of one page is done in the first step and the hook does not run.
    rc = sqlite3_backup_step(b, first ? 1 : 256);
    if (first && rc == SQLITE_OK && StepHook()) StepHook()("restore:copying");
    first = false;
    // Busy and locked do not end a backup: the same step may be repeated, and the pause keeps the
    // loop from spinning.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  // Finish runs whatever the steps returned: it frees b and rolls dst back when the copy did not
  // reach its end. The step's own code is tested first, as it names the original failure.
  int fin = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return base::Fail(ErrorKind::kIo, "{}: {}", what, sqlite3_errstr(rc));
  if (fin != SQLITE_OK) return base::Fail(ErrorKind::kIo, "{}: {}", what, sqlite3_errmsg(dst));
  return base::Ok();
}

}  // namespace

base::Result<int> SchemaVersion(const std::string& db_path) {
  auto db = BRV_TRY(OpenDb(db_path, SQLITE_OPEN_READONLY));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK)
    return base::Fail(ErrorKind::kIo, "{}: {}", db_path, sqlite3_errmsg(db.get()));
  int rc = sqlite3_step(stmt);
  int v = rc == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  // Finalized before either return; the -1 above never reaches a caller, since a result other than
  // a row becomes an error.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return base::Fail(ErrorKind::kIo, "{}: {}", db_path, sqlite3_errstr(rc));
  return v;
}

base::Status SnapshotDB(const std::string& db_path, const std::string& path) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  auto src = BRV_TRY(OpenDb(db_path, SQLITE_OPEN_READONLY));
  auto dst = BRV_TRY(OpenDb(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  auto st = CopyPages(dst.get(), src.get(), "snapshot of " + db_path);
  // The copy is closed before the rename, so that SQLite is finished with the file under its
  // temporary name. Readers of path then find the earlier snapshot or the whole new one.
  dst.reset();
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = base::Fail(ErrorKind::kIo, "rename {}: {}", path, std::strerror(errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Status RestoreDB(const std::string& db_path, const std::string& snapshot) {
  std::error_code ec;
  if (snapshot.empty() || !std::filesystem::exists(snapshot, ec))
    return base::Fail(ErrorKind::kNotFound, "database snapshot not found: stat {}: no such file or directory",
                      snapshot);
  auto src = BRV_TRY(OpenDb(snapshot, SQLITE_OPEN_READONLY));
  // The snapshot must be a whole database before anything of the catalogue is replaced.
  sqlite3_stmt* q = nullptr;
  bool whole = false;
  if (sqlite3_prepare_v2(src.get(), "PRAGMA quick_check", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(q, 0);
    whole = text != nullptr && std::string(reinterpret_cast<const char*>(text)) == "ok";
  }
  sqlite3_finalize(q);
  if (!whole)
    return base::Fail(ErrorKind::kCorrupt, "database snapshot {} is not a whole database", snapshot);
  // The create flag lets a restore succeed when the catalogue file itself is gone.
  auto dst = BRV_TRY(OpenDb(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  BRV_TRY(CopyPages(dst.get(), src.get(), "restoring " + db_path));
  // Fold the write-ahead log into the file, so the catalogue file alone holds the snapshot.
  sqlite3_wal_checkpoint_v2(dst.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return base::Ok();
}

// Tests existence alone and opens nothing; RestoreDB checks the content. With ec given, a path
// that cannot be examined counts as not found instead of throwing.
base::Status CheckSnapshot(const std::string& snapshot) {
  std::error_code ec;
  if (snapshot.empty() || !std::filesystem::exists(snapshot, ec))
    return base::Fail(ErrorKind::kNotFound, "database snapshot not found: stat {}: no such file or directory",
                      snapshot);
  return base::Ok();
}

}  // namespace brevane::update
