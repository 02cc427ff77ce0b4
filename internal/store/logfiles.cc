// Archived log files (tables binlog_files and binlog_locations).

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/secret/secret.h"
#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

namespace {

using base::Result;
using base::Status;

// The 20 columns every log-file query reads, in this order.
constexpr std::string_view kLogFileSelect =
    "SELECT id,job_id,job_uuid,job_name,server_id,server_name,file_name,seq,first_ts,last_ts,"
    "size_bytes,stored_bytes,sha256,raw_sha256,compression,encrypted,passphrase,path,created_at,meta "
    "FROM binlog_files";

// InsertLocation binds these seven placeholders by position, so a column added here needs its
// value at the same place there.
constexpr std::string_view kInsertLocation =
    "INSERT INTO binlog_locations(binlog_id,storage_id,storage_name,storage_type,status,error,updated_at) "
    "VALUES(?,?,?,?,?,?,?)";

// Locations are attached with one query per batch of this many files.
constexpr size_t kFileLocationBatch = 500;

// Rounds down, also before the epoch: half a second before it gives -1, where a plain cast would
// give 0. Writing and searching both use this function, so a fraction of a second in first_ts does
// not stop FindLogFile from matching.
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The column numbers follow the SELECT in AttachLocations and have to change together with it.
LogLocation ReadLocation(const Stmt& st) {
  LogLocation l;
  l.id = st.Int(0);
  l.binlog_id = st.Int(1);
  l.storage_id = st.OptInt(2);
  l.storage_name = st.Text(3);
  l.storage_type = st.Text(4);
  l.status = st.Text(5);
  l.error = st.Text(6);
  l.updated_at = st.Time(7);
  return l;
}

// Fills the locations of files already read, with far fewer queries than one per file. An empty
// list runs no query.
Status AttachLocations(Conn& c, std::vector<LogFile>& files) {
  // Maps a file's id to its position in the vector. The positions hold because the vector is
  // neither resized nor reordered here.
  std::unordered_map<int64_t, size_t> index;
  index.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) index.emplace(files[i].id, i);
  // Batches bound the number of placeholders in one statement. With 1234 files the ranges are
  // 0-499, 500-999 and 1000-1233, so three queries run.
  for (size_t from = 0; from < files.size(); from += kFileLocationBatch) {
    size_t to = std::min(files.size(), from + kFileLocationBatch);
    std::string sql =
        "SELECT id,binlog_id,storage_id,storage_name,storage_type,status,error,updated_at "
        "FROM binlog_locations WHERE binlog_id IN (";
    for (size_t i = from; i < to; ++i) sql += (i == from) ? "?" : ",?";
    // A file's id appears in just one batch, so ordering each batch by location id is enough to
    // give each file its locations in id order, which OKOn's "first" relies on.
    sql += ") ORDER BY id";
    auto st = BRV_TRY(c.Prepare(sql));
    // Placeholders count from 1 in each statement: in the second batch i = 500 and from = 500 bind
    // number 1.
    for (size_t i = from; i < to; ++i) st.Bind(static_cast<int>(i - from + 1), files[i].id);
    for (;;) {
      bool row = BRV_TRY(st.Step());
      if (!row) break;
      LogLocation l = ReadLocation(st);
      auto it = index.find(l.binlog_id);
      if (it != index.end()) files[it->second].locations.push_back(std::move(l));
    }
  }
  return {};
}

// Shared by the readers below, which call it with the connection locked. The where and order texts
// are joined to the SELECT as they stand, so each must begin with a space, and args fill their
// placeholders from left to right across both.
template <class Unseal>
Result<std::vector<LogFile>> QueryFiles(Conn& c, const Unseal& unseal, std::string_view where,
                                        const std::vector<LogQueryArg>& args, std::string_view order) {
  std::string sql(kLogFileSelect);
  sql += where;
  sql += order;
  std::vector<LogFile> files;
  {
    auto st = BRV_TRY(c.Prepare(sql));
    recs::BindAll(st, args);
    for (;;) {
      bool row = BRV_TRY(st.Step());
      if (!row) break;
      LogFile f;
      f.id = st.Int(0);
      f.job_id = st.OptInt(1);
      f.job_uuid = st.Text(2);
      f.job_name = st.Text(3);
      f.server_id = st.OptInt(4);
      f.server_name = st.Text(5);
      f.file_name = st.Text(6);
      f.seq = st.Int(7);
      f.first_ts = st.Time(8);  // 0 reads as the zero time
      f.last_ts = st.Time(9);
      f.size_bytes = st.Int(10);
      f.stored_bytes = st.Int(11);
      f.sha256 = st.Text(12);
      f.raw_sha256 = st.Text(13);
      f.compression = st.Text(14);
      f.encrypted = st.Bool(15);
      // A passphrase that cannot be unsealed comes back empty through Dec, so one damaged value
      // does not fail the whole listing.
      f.passphrase = unseal(st.Text(16));
      f.path = st.Text(17);
      f.created_at = st.Time(18);
      recs::Decode(st.Text(19), f.meta);  // an empty column leaves no facts
      files.push_back(std::move(f));
    }
  }  // the file cursor is closed before the location queries start
  // An error here fails the whole query, so a caller never takes files with unread locations for
  // files without copies.
  BRV_TRY(AttachLocations(c, files));
  return files;
}

// Expects the caller to hold the lock, because the new id is read from the connection and another
// insert in between would change it. The id and time are set in l only after the insert succeeded.
Status InsertLocation(Conn& c, LogLocation& l, int64_t t) {
  auto st = BRV_TRY(c.Prepare(kInsertLocation));
  st.Args(l.binlog_id, recs::IdOrNull(l.storage_id), l.storage_name, l.storage_type, l.status, l.error, t);
  BRV_TRY(st.Run());
  l.id = c.LastInsertId();
  l.updated_at = TimePoint(std::chrono::seconds(t));
  return {};
}

}  // namespace

// Returns a copy, so changing it does not change the file's own list. A location without a storage
// id matches no storage.
std::optional<LogLocation> LogFile::OKOn(int64_t storage) const {
  for (const auto& l : locations) {
    if (l.storage_id && *l.storage_id == storage && l.status == "ok") return l;
  }
  return std::nullopt;
}

void to_json(Json& j, const LogLocation& l) {
  j = Json::object();
  j["id"] = l.id;
  j["binlog_id"] = l.binlog_id;
  j["storage_id"] = recs::OptJson(l.storage_id);
  j["storage_name"] = l.storage_name;
  j["storage_type"] = l.storage_type;
  j["status"] = l.status;
  j["error"] = l.error;
  j["updated_at"] = TimeJson(l.updated_at);
}

// Members are added in the order the answer shows them. The passphrase is left out on purpose, so
// a new field that must stay private needs the same care.
void to_json(Json& j, const LogFile& f) {
  j = Json::object();
  j["id"] = f.id;
  j["job_id"] = recs::OptJson(f.job_id);
  j["job_uuid"] = f.job_uuid;
  j["job_name"] = f.job_name;
  j["server_id"] = recs::OptJson(f.server_id);
  j["server_name"] = f.server_name;
  j["file_name"] = f.file_name;
  j["seq"] = f.seq;
  if (f.first_ts.time_since_epoch().count() != 0) j["first_ts"] = TimeJson(f.first_ts);
  if (f.last_ts.time_since_epoch().count() != 0) j["last_ts"] = TimeJson(f.last_ts);
  j["size_bytes"] = f.size_bytes;
  j["stored_bytes"] = f.stored_bytes;
  j["sha256"] = f.sha256;
  j["raw_sha256"] = f.raw_sha256;
  j["compression"] = f.compression;
  j["encrypted"] = f.encrypted;
  j["path"] = f.path;
  j["created_at"] = TimeJson(f.created_at);
  // Without locations the member is still there, as an empty array.
  Json locs = Json::array();
  for (const auto& l : f.locations) locs.push_back(l);
  j["locations"] = std::move(locs);
  if (!f.meta.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : f.meta) m[k] = v;
    j["meta"] = std::move(m);
  }
}

// Unlike a file's own times, an absent first or last is written as null and its key stays.
void to_json(Json& j, const LogStats& s) {
  j = Json::object();
  j["files"] = s.files;
  j["raw_bytes"] = s.raw_bytes;
  j["stored_bytes"] = s.stored_bytes;
  j["first"] = TimeJson(s.first);
  j["last"] = TimeJson(s.last);
}

// Writes the file and its locations in one transaction, so a location that fails takes the file's
// row with it. On success f carries the new ids and times.
base::Status Store::AddLogFile(LogFile& f) {
  // Sealing comes first so that nothing is written when it cannot be done.
  const std::string sealed = BRV_TRY(box_->Encrypt(f.passphrase));
  auto lk = conn_->Lock();
  return conn_->Transaction([&]() -> Status {
    // One reading of the clock serves the file and its locations, so their times are equal.
    const int64_t t = Now();
    std::string meta;
    // Empty meta is stored as an empty string rather than "{}", which the reader turns back into
    // no facts.
    if (!f.meta.empty()) {
      Json m = Json::object();
      for (const auto& [k, v] : f.meta) m[k] = v;
      meta = DumpJSON(m);
    }
    auto st = BRV_TRY(conn_->Prepare(
        "INSERT INTO binlog_files(job_id,job_uuid,job_name,server_id,server_name,file_name,seq,first_ts,"
        "last_ts,size_bytes,stored_bytes,sha256,raw_sha256,compression,encrypted,passphrase,path,"
        "created_at,meta) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    st.Args(recs::IdOrNull(f.job_id), f.job_uuid, f.job_name, recs::IdOrNull(f.server_id), f.server_name,
            f.file_name, f.seq, UnixSeconds(f.first_ts), UnixSeconds(f.last_ts), f.size_bytes, f.stored_bytes,
            f.sha256, f.raw_sha256, f.compression, f.encrypted, sealed, f.path, t, meta);
    BRV_TRY(st.Run());
    // Must be read before the locations go in, since each of those inserts changes the
    // connection's last id.
    f.id = conn_->LastInsertId();
    f.created_at = TimePoint(std::chrono::seconds(t));
    for (auto& l : f.locations) {
      l.binlog_id = f.id;
      BRV_TRY(InsertLocation(*conn_, l, t));
    }
    return {};
  });
}

// An id above 0 updates that row's status, error and time and ignores the other fields of l;
// otherwise a new row is inserted, for which the caller must have set binlog_id.
base::Status Store::SaveLogLocation(LogLocation& l) {
  auto lk = conn_->Lock();
  const int64_t t = Now();
  if (l.id > 0) {
    auto st =
        BRV_TRY(conn_->Prepare("UPDATE binlog_locations SET status=?, error=?, updated_at=? WHERE id=?"));
    st.Args(l.status, l.error, t, l.id);
    BRV_TRY(st.Run());
    l.updated_at = TimePoint(std::chrono::seconds(t));
    return {};
  }
  return InsertLocation(*conn_, l, t);
}

// Leaves the file's row in place, even when this was its last location; DeleteLogIfOrphan removes
// that afterwards.
base::Status Store::DeleteLogLocation(int64_t id) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("DELETE FROM binlog_locations WHERE id=?"));
  st.Args(id);
  return st.Run();
}

// Check and delete are one statement, so no location can turn "ok" between them. Failed locations
// do not keep a file, and a file without locations is deleted as well.
base::Status Store::DeleteLogIfOrphan(int64_t file_id) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare(
      "DELETE FROM binlog_files WHERE id=? AND NOT EXISTS("
      "SELECT 1 FROM binlog_locations WHERE binlog_id=? AND status='ok')"));
  return st.Args(file_id, file_id).Run();
}

base::Result<std::vector<LogFile>> Store::QueryLogFiles(std::string_view where,
                                                        const std::vector<LogQueryArg>& args,
                                                        std::string_view order) {
  auto lk = conn_->Lock();
  return QueryFiles(
      *conn_, [this](std::string_view s) { return Dec(s); }, where, args, order);
}

base::Result<std::vector<LogFile>> Store::ListLogFiles(const std::string& job_uuid) {
  auto lk = conn_->Lock();
  return QueryFiles(
      *conn_, [this](std::string_view s) { return Dec(s); }, " WHERE job_uuid=?", {job_uuid},
      " ORDER BY id ASC");
}

// The count and the page are read under one lock, so they describe the same state of the archive.
base::Result<LogPage> Store::ListLogPage(const std::string& job_uuid, int limit, int64_t offset) {
  auto lk = conn_->Lock();
  LogPage page;
  {
    auto st = BRV_TRY(conn_->Prepare("SELECT COUNT(*) FROM binlog_files WHERE job_uuid=?"));
    st.Args(job_uuid);
    if (BRV_TRY(st.Step())) page.total = st.Int(0);
  }
  // A limit outside 1 to 1000 becomes 100 and is not cut to the nearest bound: 0, -5 and 1001 all
  // give 100.
  const int64_t size = recs::ClampLimit(limit, 1000, 100);
  // An offset past the end gives no items, while total still holds the full count.
  page.items = BRV_TRY(QueryFiles(
      *conn_, [this](std::string_view s) { return Dec(s); }, " WHERE job_uuid=?", {job_uuid, size, offset},
      " ORDER BY id DESC LIMIT ? OFFSET ?"));
  return page;
}

// A name alone may recur within a job, so the first-event time is part of the match; among equal
// records the newest id wins. An unknown time is searched as 0 and finds only records stored with
// 0.
base::Result<LogFile> Store::FindLogFile(const std::string& job_uuid, const std::string& file_name,
                                         TimePoint first_ts) {
  auto lk = conn_->Lock();
  auto files = BRV_TRY(QueryFiles(
      *conn_, [this](std::string_view s) { return Dec(s); },
      " WHERE job_uuid=? AND file_name=? AND first_ts=?", {job_uuid, file_name, UnixSeconds(first_ts)},
      " ORDER BY id DESC LIMIT 1"));
  if (files.empty()) return std::unexpected(ErrNotFound());
  return std::move(files.front());
}

// A database error and an empty archive both give nullopt, so a caller that must tell them apart
// needs ListLogFiles or FindLogFile.
std::optional<LogFile> Store::LastLogFile(const std::string& job_uuid) {
  auto lk = conn_->Lock();
  auto files = QueryFiles(
      *conn_, [this](std::string_view s) { return Dec(s); }, " WHERE job_uuid=?", {job_uuid},
      " ORDER BY id DESC LIMIT 1");
  if (!files || files->empty()) return std::nullopt;
  return std::move(files->front());
}

// Looks at the files of all jobs, not just one. A failed query also answers false.
bool Store::LogPathUsed(const std::string& path) {
  auto lk = conn_->Lock();
  auto st = conn_->Prepare("SELECT COUNT(*) FROM binlog_files WHERE path=?");
  if (!st) return false;
  st->Args(path);
  auto row = st->Step();
  return row && *row && st->Int(0) > 0;
}

// The return type is qualified because inside the class the plain name means this method.
store::LogStats Store::LogStats(const std::string& job_uuid) {
  auto lk = conn_->Lock();
  store::LogStats s;
  // SUM over no rows is NULL, hence the COALESCE to 0. NULLIF turns an unknown time into NULL,
  // which MIN and MAX skip: first times 0, 2000, 1500 and 0 give 1500, not 0.
  auto st = conn_->Prepare(
      "SELECT COUNT(*), COALESCE(SUM(size_bytes),0), COALESCE(SUM(stored_bytes),0), MIN(NULLIF(first_ts,0)), "
      "MAX(NULLIF(last_ts,0)) FROM binlog_files WHERE job_uuid=?");
  if (!st) return s;
  st->Args(job_uuid);
  auto row = st->Step();
  if (!row || !*row) return s;
  s.files = static_cast<int>(st->Int(0));
  s.raw_bytes = st->Int(1);
  s.stored_bytes = st->Int(2);
  s.first = st->OptTime(3);
  s.last = st->OptTime(4);
  return s;
}

}  // namespace brevane::store
