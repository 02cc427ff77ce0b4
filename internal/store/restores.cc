/*
 * Writes restore records to the restores table, reads them back singly or in pages, and converts
 * them to and from JSON. Writes lock the main connection, while reads borrow one through Reading()
 * and build each record with ScanRestore. The options travel as JSON text in the record and the
 * table but as a nested value in the record's JSON, so each crossing parses or dumps them.
 */
#include "internal/base/json_read.h"
#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

using base::Result;
using base::Status;

void to_json(Json& j, const Restore& r) {
  j = Json::object();
  j["id"] = r.id;
  j["run_id"] = recs::OptJson(r.run_id);
  j["run_uuid"] = r.run_uuid;
  j["job_name"] = r.job_name;
  j["kind"] = r.kind;
  j["target_server_id"] = recs::OptJson(r.target_server_id);
  j["target_server_name"] = r.target_server_name;
  // Empty text gives {}, valid text gives its parsed value, and text that does not parse gives
  // null.
  Json options = Json::object();
  if (!r.options.empty()) {
    try {
      options = base::ParseJSON<Json>(r.options);
    } catch (...) {
      options = nullptr;  // a damaged column shows as null rather than breaking the record
    }
  }
  j["options"] = std::move(options);
  j["status"] = r.status;
  j["started_at"] = TimeJson(r.started_at);
  j["finished_at"] = TimeJson(r.finished_at);
  j["error"] = r.error;
  j["user_id"] = recs::OptJson(r.user_id);
  j["username"] = r.username;
}

void from_json(const Json& j, Restore& r) {
  ReadKey(j, "id", r.id);
  recs::ReadOptInt(j, "run_id", r.run_id);
  ReadKey(j, "run_uuid", r.run_uuid);
  ReadKey(j, "job_name", r.job_name);
  ReadKey(j, "kind", r.kind);
  recs::ReadOptInt(j, "target_server_id", r.target_server_id);
  ReadKey(j, "target_server_name", r.target_server_name);
  if (j.is_object()) {
    auto it = j.find("options");
    // A missing or null options member leaves r.options as it was, so the null that to_json writes
    // for unreadable text does not come back as the string "null".
    if (it != j.end() && !it->is_null()) r.options = DumpJSON(*it);
  }
  ReadKey(j, "status", r.status);
  ReadKey(j, "started_at", r.started_at);
  ReadKey(j, "finished_at", r.finished_at);
  ReadKey(j, "error", r.error);
  recs::ReadOptInt(j, "user_id", r.user_id);
  ReadKey(j, "username", r.username);
}

namespace {

// The column order is a contract with ScanRestore, which reads by position: id is 0 and username
// is 13. Change both together.
constexpr std::string_view kRestoreSelect =
    "SELECT id,run_id,run_uuid,job_name,kind,target_server_id,target_server_name,options,status,started_at,"
    "finished_at,error,user_id,username FROM restores";

Restore ScanRestore(const Stmt& st) {
  Restore r;
  r.id = st.Int(0);
  r.run_id = st.OptInt(1);
  r.run_uuid = st.Text(2);
  r.job_name = st.Text(3);
  r.kind = recs::ReadEnum<RestoreKind>(st, 4);
  r.target_server_id = st.OptInt(5);
  r.target_server_name = st.Text(6);
  r.options = st.Text(7);
  if (r.options.empty()) r.options = "{}";
  r.status = recs::ReadEnum<RestoreStatus>(st, 8);
  r.started_at = st.Time(9);
  r.finished_at = st.OptTime(10);
  r.error = st.Text(11);
  r.user_id = st.OptInt(12);
  r.username = st.Text(13);
  return r;
}

// The options as stored: "{}" when empty, and never with a passphrase, even when a caller forgot
// to take it out of the request.
std::string StoredOptions(const std::string& options) {
  if (options.empty()) return "{}";
  try {
    Json j = base::ParseJSON<Json>(options);
    if (j.is_object() && j.contains("passphrase")) {
      // The text is dumped anew only when a passphrase was removed; otherwise the caller's own
      // text is stored unchanged.
      j.erase("passphrase");
      return DumpJSON(j);
    }
  } catch (...) {
  }
  return options;
}

}  // namespace

// The lock is held from the insert to LastInsertId, so another writer taking it cannot slip a row
// in between. When the insert fails, r.id keeps its old value. finished_at is not written here;
// FinishRestore sets it.
Status Store::CreateRestore(Restore& r) {
  auto lk = conn_->Lock();
  if (r.started_at.time_since_epoch().count() == 0) r.started_at = TimePoint(std::chrono::seconds(Now()));
  auto st = BRV_TRY(conn_->Prepare(
      "INSERT INTO restores(run_id,run_uuid,job_name,kind,target_server_id,target_server_name,options,status,"
      "started_at,error,user_id,username) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
  st.Args(recs::IdOrNull(r.run_id), r.run_uuid, r.job_name, ToString(r.kind),
          recs::IdOrNull(r.target_server_id), r.target_server_name, StoredOptions(r.options),
          ToString(r.status), r.started_at, r.error, recs::IdOrNull(r.user_id), r.username);
  BRV_TRY(st.Run());
  r.id = conn_->LastInsertId();
  return {};
}

// Overwrites status, error and finish time whatever they were. An id without a row matches nothing
// in the UPDATE, which SQL does not treat as an error.
Status Store::FinishRestore(int64_t id, RestoreStatus status, std::string_view error) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("UPDATE restores SET status=?, error=?, finished_at=? WHERE id=?"));
  return st.Args(ToString(status), error, Now(), id).Run();
}

// Leaves the error and the finish time untouched, unlike FinishRestore.
Status Store::SetRestoreStatus(int64_t id, RestoreStatus status) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("UPDATE restores SET status=? WHERE id=?"));
  return st.Args(ToString(status), id).Run();
}

Result<Restore> Store::GetRestore(int64_t id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return recs::OneRow<Restore>(c, std::string(kRestoreSelect) + " WHERE id=?", ScanRestore, id);
}

Result<RestorePage> Store::ListRestores(int limit, int64_t offset) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  RestorePage page;
  // Counts the whole table, so the total does not depend on the limit or offset.
  page.total = BRV_TRY(recs::Count(c, "SELECT COUNT(*) FROM restores"));
  page.items = BRV_TRY(recs::Rows<Restore>(c, std::string(kRestoreSelect) + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                           ScanRestore, static_cast<int64_t>(recs::ClampLimit(limit, 500, 50)),
                                           offset));
  return page;
}

}  // namespace brevane::store
