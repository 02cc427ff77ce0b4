#include "internal/store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/base/cpus.h"
#include "internal/base/json_read.h"
#include "internal/secret/secret.h"
#include "internal/store/migrate.h"
#include "internal/store/run_list.h"

namespace brevane::store {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

// The fixed text sealed into the settings entry master_key_check. Databases already checked with
// it depend on it: never change it.
constexpr std::string_view kMasterKeyMarker = "brevane";
constexpr const char* kMasterKeyCheck = "master_key_check";

constexpr std::string_view kWrongMasterKey =
    "the master key (DATA_DIR/master.key or BREVANE_MASTER_KEY) does not match this database: its passwords "
    "and passphrases cannot be decrypted. Put back the master.key that belongs to this database (it was "
    "created next to brevane.db on its first start), then start Brevane again";

// The settings applied to the catalogue's connection, in this order: the busy time-out first so
// that the journal switch waits for another process that holds the file.
constexpr std::string_view kConnSettings[] = {
    "PRAGMA busy_timeout = 15000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
};

// Indexes created at every open, outside the numbered migrations (the schema version stays): the
// chain of a full run (ChainOf, Dependents) is found through base_id without scanning every run;
// the newest good run of a job and kind, and a job's newest verification, with one seek each
// (the monitor's batched queries, newest.cc).
constexpr std::string_view kOpenIndexes[] = {
    "CREATE INDEX IF NOT EXISTS runs_base ON runs(base_id)",
    "CREATE INDEX IF NOT EXISTS runs_good ON runs(job_id, method, type, started_at) "
    "WHERE status IN ('success','partial')",
    "CREATE INDEX IF NOT EXISTS runs_verified ON runs(job_id, verified_at) WHERE verified_at IS NOT NULL",
    // The run list: its page of ids, the filters on status, job and method and the walk to a deep
    // page come from this index alone, in the list's order (newest start, then highest id); one
    // status is one seek, in the same order, and so is its count.
    "CREATE INDEX IF NOT EXISTS runs_list ON runs(started_at, id, status, job_id, method)",
    "CREATE INDEX IF NOT EXISTS runs_status ON runs(status, started_at)",
    // The dashboard's counters and chart without reading run rows: the newest success by its
    // finish (one seek), the bytes of the stored copies, and the days' runs with their sizes.
    "CREATE INDEX IF NOT EXISTS runs_finished ON runs(status, finished_at)",
    "CREATE INDEX IF NOT EXISTS run_locations_ok ON run_locations(status, run_id, size_bytes)",
    "CREATE INDEX IF NOT EXISTS runs_day ON runs(started_at, status, size_bytes)",
    // The run list's server and storage filters: a server's runs in the list's order (the row id
    // follows the start in every index), and the runs with a copy on a storage.
    "CREATE INDEX IF NOT EXISTS runs_server ON runs(server_id, started_at)",
    "CREATE INDEX IF NOT EXISTS run_locations_storage ON run_locations(storage_id, run_id)",
    // A job's drill runs, newest first, and their count: the job's page shows its newest, the
    // drills page lists them by job.
    "CREATE INDEX IF NOT EXISTS drill_runs_job ON drill_runs(job_id, id)",
};

// Readers for the web API's concurrent requests; more would mostly wait on the processor.
int ReaderCount() {
  return std::clamp(base::UsableCpus(), 2, 8);
}

Store::KV GetKVLocked(Conn& c, const std::string& key) {
  auto st = c.Prepare("SELECT value FROM settings WHERE key=?");
  if (!st) return {};
  st->Args(key);
  auto row = st->Step();
  if (!row || !*row) return {};
  return {st->Text(0), true};
}

Status SetKVLocked(Conn& c, const std::string& key, const std::string& value) {
  auto st = BRV_TRY(c.Prepare(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  st.Args(key, value);
  return st.Run();
}

// Opens every non-empty value the query gives; true when one of them cannot be opened.
Result<bool> AnySealedValueFails(Conn& c, const secret::Box& box, std::string_view sql) {
  auto st = BRV_TRY(c.Prepare(sql));
  bool failed = false;
  for (;;) {
    auto row = BRV_TRY(st.Step());
    if (!row) break;
    if (!box.Decrypt(st.Text(0))) failed = true;
  }
  return failed;
}

}  // namespace

const Error& ErrNotFound() {
  static const Error kErr = Error::Sentinel(ErrorKind::kNotFound, "not found");
  return kErr;
}

void to_json(Json& j, const AuditEntry& e) {
  j = Json::object();
  j["id"] = e.id;
  j["ts"] = TimeJson(e.ts);
  j["user_id"] = e.user_id ? Json(*e.user_id) : Json(nullptr);
  j["username"] = e.username;
  j["action"] = e.action;
  j["target"] = e.target;
  j["details"] = e.details;
  j["ip"] = e.ip;
}

namespace {

// The switch into WAL needs the file to itself and SQLite reports "database is locked" at once,
// without its busy handler, while another connection opens the same new file: it is tried again
// for as long as the busy time-out would have waited.
Status ApplySetting(Conn& c, std::string_view setting) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto st = c.Exec(setting);
    if (st || (sqlite3_errcode(c.raw()) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<int> ReadVersion(Conn& c) {
  auto st = BRV_TRY(c.Prepare("PRAGMA user_version"));
  if (!BRV_TRY(st.Step())) return 0;
  return static_cast<int>(st.Int(0));
}

}  // namespace

Status Migrate(Conn& c, int target) {
  if (target > kSchemaVersion) target = kSchemaVersion;
  int version = BRV_TRY(ReadVersion(c));
  auto migrations = Migrations();
  while (version < target) {
    int reached = version;
    BRV_TRY(c.Transaction([&]() -> Status {
      // Read again under the write lock: another process opening the same file at the same
      // moment may have applied this migration already.
      reached = BRV_TRY(ReadVersion(c));
      if (reached != version) return {};
      const int next = version + 1;
      if (auto st = c.Exec(migrations[static_cast<size_t>(next - 1)]); !st) {
        return std::unexpected(base::Wrap(st.error(), "migration {}", next));
      }
      BRV_TRY(c.Exec(fmt::format("PRAGMA user_version = {}", next)));
      reached = next;
      return {};
    }));
    version = reached;
  }
  return {};
}

Status EnsureIndexes(Conn& c) {
  // Under the write lock, taken with the busy time-out: a bare CREATE INDEX that starts while
  // another opener of a new file commits the same index fails at once with "database is locked"
  // (its read snapshot is stale and SQLite does not wait for that).
  return c.Transaction([&]() -> Status {
    // A file of a newer program is left as it is.
    if (BRV_TRY(ReadVersion(c)) != kSchemaVersion) return {};
    for (std::string_view sql : kOpenIndexes) BRV_TRY(c.Exec(sql));
    return {};
  });
}

Store::Store(std::unique_ptr<Conn> conn, const std::string& path, std::shared_ptr<const secret::Box> box)
    : conn_(std::move(conn)),
      readers_(std::make_unique<ReadPool>(path, ReaderCount(), *conn_)),
      run_list_(std::make_unique<RunListCache>()),
      box_(std::move(box)) {}

Store::~Store() {
  // The readers go first: the writer, closed last, is the connection that folds the log back into
  // the file.
  readers_.reset();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::shared_ptr<const secret::Box> box) {
  BRV_ASSERT(box != nullptr);
  auto conn = Conn::Open(path);
  if (!conn) return std::unexpected(base::Wrap(conn.error(), "catalogue file {}", path));
  for (std::string_view setting : kConnSettings) {
    // A file that is not an SQLite database fails here, at the first read of its header, before
    // anything has been written to it.
    if (auto st = ApplySetting(**conn, setting); !st) {
      return std::unexpected(base::Wrap(st.error(), "catalogue file {}", path));
    }
  }
  // A catalogue that a newer version has migrated is not opened: this version would write rows of a
  // schema it does not know.
  if (auto v = ReadVersion(**conn); v && *v > kSchemaVersion)
    return std::unexpected(base::Errorf(ErrorKind::kInvalid,
                                        "the catalogue {} has schema version {}, newer than this version of "
                                        "Brevane knows ({}): it was written by a "
                                        "newer Brevane \xe2\x80\x94 run that version again, or put back the "
                                        "catalogue snapshot taken before its update",
                                        path, *v, kSchemaVersion));
  if (auto st = Migrate(**conn); !st) return std::unexpected(base::Wrap(st.error(), "migrate"));
  if (auto st = EnsureIndexes(**conn); !st)
    return std::unexpected(base::Wrap(st.error(), "catalogue file {}", path));
  auto store = std::unique_ptr<Store>(new Store(std::move(*conn), path, std::move(box)));
  // Every row written to the account tables moves the version (deleting a user moves it through
  // the users row itself, whatever the cascade does to that user's sessions and tokens).
  sqlite3_update_hook(
      store->conn_->raw(),
      [](void* arg, int, const char*, const char* table, sqlite3_int64) {
        std::string_view t(table ? table : "");
        if (t == "users" || t == "sessions" || t == "api_tokens")
          static_cast<std::atomic<uint64_t>*>(arg)->fetch_add(1);
      },
      store->accounts_version_.get());
  return store;
}

Status Store::Close() {
  // The connection objects live as long as the Store, so a call that starts after this one finds
  // them closed (ErrClosed) instead of freed objects; the calls in progress are waited for, the
  // readers first.
  auto readers = readers_->Close();
  auto writer = conn_->Close();
  return !readers ? readers : writer;
}

Status Store::Snapshot(const std::string& path) {
  auto lock = conn_->Lock();
  std::error_code ec;
  std::filesystem::remove(path, ec);  // VACUUM INTO writes only into a new (or empty) file
  auto st = BRV_TRY(conn_->Prepare("VACUUM INTO ?"));
  st.Args(path);
  return st.Run();
}

Status Store::CheckMasterKey() {
  auto lock = conn_->Lock();
  const Error wrong(ErrorKind::kInvalid, std::string(kWrongMasterKey));
  if (KV kv = GetKVLocked(*conn_, kMasterKeyCheck); kv.found) {
    auto plain = box_->Decrypt(kv.value);
    if (!plain || *plain != kMasterKeyMarker) return std::unexpected(wrong);
    return {};
  }
  // A catalogue from before the check existed, or a new one: the stored secrets decide.
  for (std::string_view sql : {"SELECT password FROM servers WHERE password <> '' LIMIT 20",
                               "SELECT passphrase FROM jobs WHERE passphrase <> '' LIMIT 20"}) {
    if (BRV_TRY(AnySealedValueFails(*conn_, *box_, sql))) return std::unexpected(wrong);
  }
  auto sealed = BRV_TRY(box_->Encrypt(kMasterKeyMarker));
  return SetKVLocked(*conn_, kMasterKeyCheck, sealed);
}

Store::KV Store::GetKV(const std::string& key) {
  auto lock = conn_->Lock();
  return GetKVLocked(*conn_, key);
}

Status Store::SetKV(const std::string& key, const std::string& value) {
  auto lock = conn_->Lock();
  return SetKVLocked(*conn_, key, value);
}

std::string Store::Enc(std::string_view plain) const { return box_->MustEncrypt(plain); }

std::string Store::Dec(std::string_view text) const {
  auto r = box_->Decrypt(text);
  return r ? std::move(*r) : std::string();
}

Result<std::string> Store::EncMap(const StringMap& m) const { return box_->Encrypt(ToJSON(m)); }

StringMap Store::DecMap(std::string_view text) const {
  StringMap m;
  std::string plain = Dec(text);
  if (plain.empty()) return m;
  try {
    Json j = base::ParseJSON<Json>(plain);
    if (!j.is_object()) return m;
    // Values that are not text are skipped; the rest of the map still reads.
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) m[k] = v.get<std::string>();
    }
  } catch (...) {
  }
  return m;
}

}  // namespace brevane::store
