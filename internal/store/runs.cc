#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "internal/base/json_read.h"
#include "internal/secret/secret.h"
#include "internal/store/record_helpers.h"
#include "internal/store/run_list.h"
#include "internal/store/store.h"
#include "internal/store/trigram_search.h"

namespace brevane::store {

using base::Result;
using base::Status;

// ---- JSON ----

void to_json(Json& j, const BackupFile& f) {
  j = Json::object();
  j["name"] = f.name;
  j["size"] = f.size;
  j["sha256"] = f.sha256;
  j["kind"] = f.kind;
  if (!f.database.empty()) j["database"] = f.database;
  if (f.raw_size != 0) j["raw_size"] = f.raw_size;
}

void from_json(const Json& j, BackupFile& f) {
  ReadKey(j, "name", f.name);
  ReadKey(j, "size", f.size);
  ReadKey(j, "sha256", f.sha256);
  ReadKey(j, "kind", f.kind);
  ReadKey(j, "database", f.database);
  ReadKey(j, "raw_size", f.raw_size);
}

void to_json(Json& j, const DBEntry& d) {
  j = Json::object();
  j["name"] = d.name;
  j["charset"] = d.charset;
  j["collation"] = d.collation;
  j["size_bytes"] = d.size_bytes;
  if (!d.file.empty()) j["file"] = d.file;
  j["tables"] = d.tables;
  if (!d.binlog_file.empty()) j["binlog_file"] = d.binlog_file;
  if (d.binlog_pos != 0) j["binlog_pos"] = d.binlog_pos;
  if (d.rows != 0) j["rows"] = d.rows;
}

void from_json(const Json& j, DBEntry& d) {
  ReadKey(j, "name", d.name);
  ReadKey(j, "charset", d.charset);
  ReadKey(j, "collation", d.collation);
  ReadKey(j, "size_bytes", d.size_bytes);
  ReadKey(j, "file", d.file);
  ReadKey(j, "tables", d.tables);
  ReadKey(j, "binlog_file", d.binlog_file);
  ReadKey(j, "binlog_pos", d.binlog_pos);
  ReadKey(j, "rows", d.rows);
}

void to_json(Json& j, const RunLocation& l) {
  j = Json::object();
  j["id"] = l.id;
  j["run_id"] = l.run_id;
  j["storage_id"] = recs::OptJson(l.storage_id);
  j["storage_name"] = l.storage_name;
  j["storage_type"] = l.storage_type;
  j["path"] = l.path;
  j["status"] = l.status;
  j["error"] = l.error;
  j["size_bytes"] = l.size_bytes;
  j["created_at"] = TimeJson(l.created_at);
  j["updated_at"] = TimeJson(l.updated_at);
}

void from_json(const Json& j, RunLocation& l) {
  ReadKey(j, "id", l.id);
  ReadKey(j, "run_id", l.run_id);
  recs::ReadOptInt(j, "storage_id", l.storage_id);
  ReadKey(j, "storage_name", l.storage_name);
  ReadKey(j, "storage_type", l.storage_type);
  ReadKey(j, "path", l.path);
  ReadKey(j, "status", l.status);
  ReadKey(j, "error", l.error);
  ReadKey(j, "size_bytes", l.size_bytes);
  ReadKey(j, "created_at", l.created_at);
  ReadKey(j, "updated_at", l.updated_at);
}

void to_json(Json& j, const Run& r) {
  j = Json::object();
  j["id"] = r.id;
  j["uuid"] = r.uuid;
  j["job_id"] = recs::OptJson(r.job_id);
  j["job_name"] = r.job_name;
  j["job_uuid"] = r.job_uuid;
  j["job_slug"] = r.job_slug;
  j["server_id"] = recs::OptJson(r.server_id);
  j["server_name"] = r.server_name;
  j["method"] = r.method;
  j["type"] = r.type;
  j["parent_id"] = recs::OptJson(r.parent_id);
  j["base_id"] = recs::OptJson(r.base_id);
  j["parent_uuid"] = r.parent_uuid;
  j["base_uuid"] = r.base_uuid;
  j["status"] = r.status;
  j["trigger"] = r.trigger;
  j["triggered_by"] = r.triggered_by;
  j["started_at"] = TimeJson(r.started_at);
  j["finished_at"] = TimeJson(r.finished_at);
  j["size_bytes"] = r.size_bytes;
  j["raw_bytes"] = r.raw_bytes;
  j["files"] = r.files;
  j["databases"] = r.databases;
  Json meta = Json::object();
  for (const auto& [k, v] : r.meta) meta[k] = v;
  j["meta"] = std::move(meta);
  j["error"] = r.error;
  j["compression"] = r.compression;
  j["encrypted"] = r.encrypted;
  j["dir_name"] = r.dir_name;
  j["verify_status"] = r.verify_status;
  j["verified_at"] = TimeJson(r.verified_at);
  j["verify_msg"] = r.verify_msg;
  j["drill_status"] = r.drill_status;
  j["drilled_at"] = TimeJson(r.drilled_at);
  j["drill_msg"] = r.drill_msg;
  j["locations"] = r.locations;
  j["has_passphrase"] = r.has_passphrase;
}

void from_json(const Json& j, Run& r) {
  ReadKey(j, "id", r.id);
  ReadKey(j, "uuid", r.uuid);
  recs::ReadOptInt(j, "job_id", r.job_id);
  ReadKey(j, "job_name", r.job_name);
  ReadKey(j, "job_uuid", r.job_uuid);
  ReadKey(j, "job_slug", r.job_slug);
  recs::ReadOptInt(j, "server_id", r.server_id);
  ReadKey(j, "server_name", r.server_name);
  ReadKey(j, "method", r.method);
  ReadKey(j, "type", r.type);
  recs::ReadOptInt(j, "parent_id", r.parent_id);
  recs::ReadOptInt(j, "base_id", r.base_id);
  ReadKey(j, "parent_uuid", r.parent_uuid);
  ReadKey(j, "base_uuid", r.base_uuid);
  ReadKey(j, "status", r.status);
  ReadKey(j, "trigger", r.trigger);
  ReadKey(j, "triggered_by", r.triggered_by);
  ReadKey(j, "started_at", r.started_at);
  ReadKey(j, "finished_at", r.finished_at);
  ReadKey(j, "size_bytes", r.size_bytes);
  ReadKey(j, "raw_bytes", r.raw_bytes);
  ReadKey(j, "files", r.files);
  ReadKey(j, "databases", r.databases);
  if (j.is_object()) {
    auto it = j.find("meta");
    if (it != j.end() && it->is_object()) {
      r.meta.clear();
      for (auto m = it->begin(); m != it->end(); ++m) r.meta[m.key()] = m.value();
    }
  }
  ReadKey(j, "error", r.error);
  ReadKey(j, "compression", r.compression);
  ReadKey(j, "encrypted", r.encrypted);
  ReadKey(j, "dir_name", r.dir_name);
  ReadKey(j, "verify_status", r.verify_status);
  ReadKey(j, "verified_at", r.verified_at);
  ReadKey(j, "verify_msg", r.verify_msg);
  ReadKey(j, "drill_status", r.drill_status);
  ReadKey(j, "drilled_at", r.drilled_at);
  ReadKey(j, "drill_msg", r.drill_msg);
  ReadKey(j, "locations", r.locations);
}

// ---- JSON text written directly ----

namespace {

// Text that dump() writes as it is between quotes: printable ASCII without quote or backslash.
bool Plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void Dump(std::string& out, const Json& v) { out += v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Str(std::string& out, std::string_view s) {
  if (Plain(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and the replacement of invalid UTF-8 are the library's own.
  Dump(out, Json(std::string(s)));
}

void Key(std::string& out, std::string_view k, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += k;
  out += "\":";
}

void Int(std::string& out, int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void OptInt(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    Int(out, *v);
  } else {
    out += "null";
  }
}

// As TimeJson: an absent or zero optional time is null, a plain time is always shown.
void Time(std::string& out, const std::optional<TimePoint>& t) {
  if (!t || t->time_since_epoch().count() == 0) {
    out += "null";
  } else {
    Str(out, FormatTime(*t));
  }
}
void Time(std::string& out, TimePoint t) { Str(out, FormatTime(t)); }

void File(std::string& out, const BackupFile& f) {
  bool first = true;
  out += '{';
  Key(out, "name", first), Str(out, f.name);
  Key(out, "size", first), Int(out, f.size);
  Key(out, "sha256", first), Str(out, f.sha256);
  Key(out, "kind", first), Str(out, f.kind);
  if (!f.database.empty()) Key(out, "database", first), Str(out, f.database);
  if (f.raw_size != 0) Key(out, "raw_size", first), Int(out, f.raw_size);
  out += '}';
}

void Database(std::string& out, const DBEntry& d) {
  bool first = true;
  out += '{';
  Key(out, "name", first), Str(out, d.name);
  Key(out, "charset", first), Str(out, d.charset);
  Key(out, "collation", first), Str(out, d.collation);
  Key(out, "size_bytes", first), Int(out, d.size_bytes);
  if (!d.file.empty()) Key(out, "file", first), Str(out, d.file);
  Key(out, "tables", first), Int(out, d.tables);
  if (!d.binlog_file.empty()) Key(out, "binlog_file", first), Str(out, d.binlog_file);
  if (d.binlog_pos != 0) Key(out, "binlog_pos", first), Int(out, d.binlog_pos);
  if (d.rows != 0) Key(out, "rows", first), Int(out, d.rows);
  out += '}';
}

void Location(std::string& out, const RunLocation& l) {
  bool first = true;
  out += '{';
  Key(out, "id", first), Int(out, l.id);
  Key(out, "run_id", first), Int(out, l.run_id);
  Key(out, "storage_id", first), OptInt(out, l.storage_id);
  Key(out, "storage_name", first), Str(out, l.storage_name);
  Key(out, "storage_type", first), Str(out, l.storage_type);
  Key(out, "path", first), Str(out, l.path);
  Key(out, "status", first), Str(out, l.status.text());
  Key(out, "error", first), Str(out, l.error);
  Key(out, "size_bytes", first), Int(out, l.size_bytes);
  Key(out, "created_at", first), Time(out, l.created_at);
  Key(out, "updated_at", first), Time(out, l.updated_at);
  out += '}';
}

template <class T, class F>
void List(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    each(out, items[i]);
  }
  out += ']';
}

}  // namespace

void AppendJSON(std::string& out, const Run& r) {
  bool first = true;
  out += '{';
  Key(out, "id", first), Int(out, r.id);
  Key(out, "uuid", first), Str(out, r.uuid);
  Key(out, "job_id", first), OptInt(out, r.job_id);
  Key(out, "job_name", first), Str(out, r.job_name);
  Key(out, "job_uuid", first), Str(out, r.job_uuid);
  Key(out, "job_slug", first), Str(out, r.job_slug);
  Key(out, "server_id", first), OptInt(out, r.server_id);
  Key(out, "server_name", first), Str(out, r.server_name);
  Key(out, "method", first), Str(out, r.method);
  Key(out, "type", first), Str(out, r.type.text());
  Key(out, "parent_id", first), OptInt(out, r.parent_id);
  Key(out, "base_id", first), OptInt(out, r.base_id);
  Key(out, "parent_uuid", first), Str(out, r.parent_uuid);
  Key(out, "base_uuid", first), Str(out, r.base_uuid);
  Key(out, "status", first), Str(out, r.status.text());
  Key(out, "trigger", first), Str(out, r.trigger.text());
  Key(out, "triggered_by", first), Str(out, r.triggered_by);
  Key(out, "started_at", first), Time(out, r.started_at);
  Key(out, "finished_at", first), Time(out, r.finished_at);
  Key(out, "size_bytes", first), Int(out, r.size_bytes);
  Key(out, "raw_bytes", first), Int(out, r.raw_bytes);
  Key(out, "files", first), List(out, r.files, File);
  Key(out, "databases", first), List(out, r.databases, Database);
  Key(out, "meta", first);
  {
    // An object's members are written in the order of its keys, as the ordered record holds them.
    out += '{';
    bool m = true;
    for (const auto& [k, v] : r.meta) {
      if (!m) out += ',';
      m = false;
      Str(out, k);
      out += ':';
      Dump(out, v);
    }
    out += '}';
  }
  Key(out, "error", first), Str(out, r.error);
  Key(out, "compression", first), Str(out, r.compression);
  Key(out, "encrypted", first), out += r.encrypted ? "true" : "false";
  Key(out, "dir_name", first), Str(out, r.dir_name);
  Key(out, "verify_status", first), Str(out, r.verify_status.text());
  Key(out, "verified_at", first), Time(out, r.verified_at);
  Key(out, "verify_msg", first), Str(out, r.verify_msg);
  Key(out, "drill_status", first), Str(out, r.drill_status);
  Key(out, "drilled_at", first), Time(out, r.drilled_at);
  Key(out, "drill_msg", first), Str(out, r.drill_msg);
  Key(out, "locations", first), List(out, r.locations, Location);
  Key(out, "has_passphrase", first), out += r.has_passphrase ? "true" : "false";
  out += '}';
}

// ---- catalogue ----

namespace {

constexpr std::string_view kRunSelect =
    "SELECT id,uuid,job_id,job_name,job_uuid,job_slug,server_id,server_name,method,type,parent_id,base_id,"
    "parent_uuid,base_uuid,status,\"trigger\",triggered_by,started_at,finished_at,size_bytes,raw_bytes,files,"
    "databases,meta,error,compression,encrypted,passphrase,dir_name,verify_status,verified_at,verify_msg,"
    "drill_status,drilled_at,drill_msg FROM runs";

// How many runs one location query covers: far below SQLite's limit on parameters, so that an
// unpaged list (every good run of a job) never fails for its size.
constexpr size_t kRunLocationBatch = 1000;

using recs::kInterrupted;

// The common forms of a run's JSON columns (an array of objects, or one object, whose members are
// printable ASCII strings without escapes, whole numbers or null) are read straight into the
// records without the JSON library: a run list or a job's candidates for retention decode
// thousands of them. Anything else (escapes, other bytes, fractions, other values, nesting, a
// repeated key, text that is not JSON) is refused, and the caller decodes the text as before, so
// every text reads exactly as the library reads it.
struct FlatValue {
  enum Kind { kString, kInt, kUint, kNull } kind = kNull;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
};

class FlatScanner {
 public:
  explicit FlatScanner(std::string_view s) : s_(s) {}

  // An array of objects; each object starts with begin() and hands its members to member().
  template <class Begin, class Member>
  bool List(const Begin& begin, const Member& member) {
    Space();
    if (!Eat('[')) return false;
    Space();
    if (!Eat(']')) {
      for (;;) {
        begin();
        if (!Object(member)) return false;
        Space();
        if (Eat(']')) break;
        if (!Eat(',')) return false;
        Space();
      }
    }
    Space();
    return p_ == s_.size();
  }
  template <class Member>
  bool Single(const Member& member) {
    Space();
    if (!Object(member)) return false;
    Space();
    return p_ == s_.size();
  }

 private:
  void Space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) return ++p_, true;
    return false;
  }
  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const size_t start = p_;
    while (p_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        out = s_.substr(start, p_ - start);
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p_;
    }
    return false;
  }
  bool Value(FlatValue& v) {
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '"') return v.kind = FlatValue::kString, String(v.text);
    if (s_.substr(p_, 4) == "null") return p_ += 4, v.kind = FlatValue::kNull, true;
    const size_t start = p_;
    const bool negative = Eat('-');
    const size_t digits = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    if (p_ == digits || (s_[digits] == '0' && p_ - digits > 1)) return false;
    if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + p_;
    if (negative) {
      v.kind = FlatValue::kInt;
      auto [end, ec] = std::from_chars(first, last, v.i);
      return ec == std::errc() && end == last;
    }
    v.kind = FlatValue::kUint;
    auto [end, ec] = std::from_chars(first, last, v.u);
    return ec == std::errc() && end == last;
  }
  template <class Member>
  bool Object(const Member& member) {
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return true;
    keys_.clear();
    for (;;) {
      std::string_view key;
      if (!String(key)) return false;
      for (auto k : keys_)
        if (k == key) return false;
      keys_.push_back(key);
      Space();
      if (!Eat(':')) return false;
      Space();
      FlatValue v;
      if (!Value(v)) return false;
      member(key, v);
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
      Space();
    }
  }

  std::string_view s_;
  size_t p_ = 0;
  std::vector<std::string_view> keys_;
};

// A member into a text or number field when the kinds match and the number fits, as from_json's
// ReadKey assigns it; null, a mismatch and a number out of the field's range leave it alone.
void SetFlat(std::string& field, const FlatValue& v) {
  if (v.kind == FlatValue::kString) field.assign(v.text);
}
template <class T>
requires std::is_integral_v<T>
void SetFlat(T& field, const FlatValue& v) {
  if (v.kind == FlatValue::kInt && std::in_range<T>(v.i)) field = static_cast<T>(v.i);
  if (v.kind == FlatValue::kUint && std::in_range<T>(v.u)) field = static_cast<T>(v.u);
}

template <class Rec, class Field>
void DecodeFlatList(std::string_view text, std::vector<Rec>& out, const Field& field) {
  if (text.empty()) return;
  FlatScanner scan(text);
  if (scan.List([&] { out.emplace_back(); },
                [&](std::string_view k, const FlatValue& v) { field(out.back(), k, v); }))
    return;
  out.clear();
  FromJSON(text, out);
}

RunMeta DecodeMeta(std::string_view text) {
  RunMeta m;
  if (text.empty()) return m;
  FlatScanner scan(text);
  const bool flat = scan.Single([&](std::string_view k, const FlatValue& v) {
    Json& j = m[std::string(k)];
    if (v.kind == FlatValue::kString) j = std::string(v.text);
    if (v.kind == FlatValue::kInt) j = v.i;
    if (v.kind == FlatValue::kUint) j = v.u;
  });
  if (flat) return m;
  m.clear();
  try {
    Json j = base::ParseJSON<Json>(text);
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value();
    }
  } catch (...) {
  }
  return m;
}

void DecodeFiles(std::string_view text, std::vector<BackupFile>& out) {
  DecodeFlatList(text, out, [](BackupFile& f, std::string_view k, const FlatValue& v) {
    if (k == "name") return SetFlat(f.name, v);
    if (k == "size") return SetFlat(f.size, v);
    if (k == "sha256") return SetFlat(f.sha256, v);
    if (k == "kind") return SetFlat(f.kind, v);
    if (k == "database") return SetFlat(f.database, v);
    if (k == "raw_size") return SetFlat(f.raw_size, v);
  });
}

void DecodeDatabases(std::string_view text, std::vector<DBEntry>& out) {
  DecodeFlatList(text, out, [](DBEntry& d, std::string_view k, const FlatValue& v) {
    if (k == "name") return SetFlat(d.name, v);
    if (k == "charset") return SetFlat(d.charset, v);
    if (k == "collation") return SetFlat(d.collation, v);
    if (k == "size_bytes") return SetFlat(d.size_bytes, v);
    if (k == "file") return SetFlat(d.file, v);
    if (k == "tables") return SetFlat(d.tables, v);
    if (k == "binlog_file") return SetFlat(d.binlog_file, v);
    if (k == "binlog_pos") return SetFlat(d.binlog_pos, v);
    if (k == "rows") return SetFlat(d.rows, v);
  });
}

// One row of kRunSelect; the passphrase column is left sealed for the caller to open.
Run ScanRun(const Stmt& st) {
  Run r;
  r.id = st.Int(0);
  r.uuid = st.Text(1);
  r.job_id = st.OptInt(2);
  r.job_name = st.Text(3);
  r.job_uuid = st.Text(4);
  r.job_slug = st.Text(5);
  r.server_id = st.OptInt(6);
  r.server_name = st.Text(7);
  r.method = st.Text(8);
  r.type = recs::ReadEnum<RunType>(st, 9);
  r.parent_id = st.OptInt(10);
  r.base_id = st.OptInt(11);
  r.parent_uuid = st.Text(12);
  r.base_uuid = st.Text(13);
  r.status = recs::ReadEnum<RunStatus>(st, 14);
  r.trigger = recs::ReadEnum<RunTrigger>(st, 15);
  r.triggered_by = st.Text(16);
  r.started_at = st.Time(17);
  r.finished_at = st.OptTime(18);
  r.size_bytes = st.Int(19);
  r.raw_bytes = st.Int(20);
  DecodeFiles(st.Text(21), r.files);
  DecodeDatabases(st.Text(22), r.databases);
  r.meta = DecodeMeta(st.Text(23));
  r.error = st.Text(24);
  r.compression = st.Text(25);
  r.encrypted = st.Bool(26);
  r.passphrase = st.Text(27);
  r.dir_name = st.Text(28);
  r.verify_status = recs::ReadEnum<VerifyOutcome>(st, 29);
  r.verified_at = st.OptTime(30);
  r.verify_msg = st.Text(31);
  r.drill_status = st.Text(32);
  r.drilled_at = st.OptTime(33);
  r.drill_msg = st.Text(34);
  return r;
}

// A copy read from its columns (id, run_id, storage_id, storage_name, storage_type, path, status,
// error, size_bytes, created_at, updated_at) from column `at` on.
RunLocation ScanLocation(const Stmt& st, int at = 0) {
  RunLocation l;
  l.id = st.Int(at);
  l.run_id = st.Int(at + 1);
  l.storage_id = st.OptInt(at + 2);
  l.storage_name = st.Text(at + 3);
  l.storage_type = st.Text(at + 4);
  l.path = st.Text(at + 5);
  l.status = recs::ReadEnum<LocationStatus>(st, at + 6);
  l.error = st.Text(at + 7);
  l.size_bytes = st.Int(at + 8);
  l.created_at = st.Time(at + 9);
  l.updated_at = st.Time(at + 10);
  return l;
}

// Fills the locations of every run (each starts empty), in the order of their ids.
Status AttachLocations(Conn& c, std::vector<Run>& runs) {
  if (runs.empty()) return {};
  std::unordered_map<int64_t, Run*> by_id;
  by_id.reserve(runs.size());
  for (auto& r : runs) {
    r.locations.clear();
    by_id[r.id] = &r;
  }
  for (size_t start = 0; start < runs.size(); start += kRunLocationBatch) {
    size_t n = std::min(kRunLocationBatch, runs.size() - start);
    auto st = BRV_TRY(c.PrepareCached(
        "SELECT "
        "id,run_id,storage_id,storage_name,storage_type,path,status,error,size_bytes,created_at,updated_at "
        "FROM run_locations WHERE run_id IN (" +
        recs::Placeholders(n) + ") ORDER BY id"));
    for (size_t i = 0; i < n; ++i) st.Bind(static_cast<int>(i + 1), runs[start + i].id);
    for (;;) {
      if (!BRV_TRY(st.Step())) break;
      RunLocation l = ScanLocation(st);
      auto it = by_id.find(l.run_id);
      if (it != by_id.end()) it->second->locations.push_back(std::move(l));
    }
  }
  return {};
}

// The text of a where clause built from the run filter, with its parameters. The storage filter is
// written for walking the list in its order (each run looked up in the storage's copies), or for
// counting (the storage's copies looked up in the runs). `match`, when not empty, is the query of
// the run search's index (TrigramQuery) that narrows the search's LIKE to the runs it finds.
enum class StorageForm { kWalk, kCount };
std::string FilterClause(const RunFilter& f, std::vector<RunQueryArg>& args,
                         StorageForm storage_form = StorageForm::kWalk, std::string_view match = {}) {
  std::vector<std::string> conds;
  if (f.job_id > 0) {
    conds.emplace_back("job_id=?");
    args.emplace_back(f.job_id);
  }
  if (!f.status.empty()) {
    conds.emplace_back("status=?");
    args.emplace_back(f.status);
  }
  if (!f.method.empty()) {
    conds.emplace_back("method=?");
    args.emplace_back(f.method);
  }
  if (!f.search.empty()) {
    conds.emplace_back("(job_name LIKE ? OR server_name LIKE ? OR uuid LIKE ? OR dir_name LIKE ?)");
    std::string pat = "%" + f.search + "%";
    for (int i = 0; i < 4; ++i) args.emplace_back(pat);
    if (!match.empty()) {
      // The runs whose uuid or folder holds the search's trigrams, and every run of the pairs of
      // names that hold the search (run_names; job 0 stands for runs without a job), each pair's
      // runs looked up through the job's index.
      conds.emplace_back(
          "id IN (SELECT rowid FROM run_search WHERE run_search MATCH ? "
          "UNION ALL SELECT r.id FROM run_names n CROSS JOIN runs r ON r.job_id=n.job AND "
          "r.job_name=n.job_name AND r.server_name=n.server_name WHERE n.job_name LIKE ? OR n.server_name "
          "LIKE ? "
          "UNION ALL SELECT r.id FROM run_names n CROSS JOIN runs r ON r.job_id IS NULL AND "
          "r.job_name=n.job_name AND r.server_name=n.server_name WHERE n.job=0 AND "
          "(n.job_name LIKE ? OR n.server_name LIKE ?))");
      args.emplace_back(std::string(match));
      for (int i = 0; i < 4; ++i) args.emplace_back(pat);
    }
  }
  if (f.since.time_since_epoch().count() != 0) {
    conds.emplace_back("started_at>=?");
    args.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(f.since.time_since_epoch()).count());
  }
  if (f.only_live) conds.emplace_back("status<>'deleted'");
  if (f.server_id > 0) {
    conds.emplace_back("server_id=?");
    args.emplace_back(f.server_id);
  }
  if (f.storage_id > 0) {
    conds.emplace_back(
        storage_form == StorageForm::kWalk
            ? "EXISTS(SELECT 1 FROM run_locations l WHERE l.run_id=runs.id AND l.storage_id=?)"
            : "id IN (SELECT DISTINCT run_id FROM run_locations WHERE storage_id=? ORDER BY run_id)");
    args.emplace_back(f.storage_id);
  }
  if (!f.type.empty()) {
    conds.emplace_back("type=?");
    args.emplace_back(f.type);
  }
  if (f.until.time_since_epoch().count() != 0) {
    conds.emplace_back("started_at<?");
    args.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(f.until.time_since_epoch()).count());
  }
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) {
    where += i == 0 ? " WHERE " : " AND ";
    where += conds[i];
  }
  return where;
}

using recs::Unix;

// The filter as one text: its where clause and every argument, each with its kind.
std::string CacheKey(const std::string& where, const std::vector<RunQueryArg>& args) {
  std::string key = where;
  for (const auto& a : args) {
    key += '\x1f';
    if (const auto* i = std::get_if<int64_t>(&a)) {
      key += 'i';
      key += std::to_string(*i);
    } else {
      key += 's';
      key += std::get<std::string>(a);
    }
  }
  return key;
}

Result<int64_t> CountWhere(Conn& c, const std::string& where, const std::vector<RunQueryArg>& args) {
  auto st = BRV_TRY(c.PrepareCached("SELECT COUNT(*) FROM runs" + where));
  recs::BindAll(st, args);
  if (!BRV_TRY(st.Step())) return 0;
  return st.Int(0);
}

// The number of runs that match. Leaving out deleted runs is counted as all matching runs less
// the deleted ones: both are answered from an index (an unfiltered count from the table's own
// b-tree), where counting "status<>'deleted'" would read every entry. A storage is counted from
// its copies, unless a job or a server narrows the runs to those of its index: looking up the
// copies of each of them is then far less than reading every copy on the storage. The same holds
// for the runs that the search's index finds (`match`).
Result<int64_t> CountRuns(Conn& c, const RunFilter& f, std::string_view match) {
  const StorageForm form =
      f.job_id > 0 || f.server_id > 0 || !match.empty() ? StorageForm::kWalk : StorageForm::kCount;
  if (!f.only_live) {
    std::vector<RunQueryArg> args;
    return CountWhere(c, FilterClause(f, args, form, match), args);
  }
  RunFilter all = f;
  all.only_live = false;
  std::vector<RunQueryArg> args;
  const std::string where = FilterClause(all, args, form, match);
  const int64_t total = BRV_TRY(CountWhere(c, where, args));
  const int64_t deleted =
      BRV_TRY(CountWhere(c, where + (where.empty() ? " WHERE " : " AND ") + "status='deleted'", args));
  return total - deleted;
}

// Every kStride-th matching run in the list's order.
Result<std::vector<RunListCache::Key>> ListMarks(Conn& c, const std::string& where,
                                                 const std::vector<RunQueryArg>& args) {
  auto st = BRV_TRY(
      c.PrepareCached("SELECT started_at, id FROM runs" + where + " ORDER BY started_at DESC, id DESC"));
  recs::BindAll(st, args);
  std::vector<RunListCache::Key> keys;
  for (int64_t n = 1;; ++n) {
    if (!BRV_TRY(st.Step())) break;
    if (n % RunListCache::kStride == 0) keys.push_back({st.Int(0), st.Int(1)});
  }
  return keys;
}

// A filter that is only a search, as the run list's search box sends it.
bool SearchOnly(const RunFilter& f) {
  return !f.search.empty() && f.job_id <= 0 && f.status.empty() && f.method.empty() &&
         f.since.time_since_epoch().count() == 0 && !f.only_live && f.server_id <= 0 && f.storage_id <= 0 &&
         f.type.empty() && f.until.time_since_epoch().count() == 0;
}

// The most runs that the walks of the matching names may read for one page, and the most runs
// matched in their uuid or folder alone that are kept for it; past either (a name or a text that
// most runs hold, a deep page) the page is walked in the list's order instead.
constexpr int64_t kNameWalkMost = 20000;

// The list's order: newest start first, then highest id.
bool Newer(const RunListCache::Key& a, const RunListCache::Key& b) {
  return a.started_at != b.started_at ? a.started_at > b.started_at : a.id > b.id;
}

// A search's total, and its page when the walks of its names are short enough.
struct ColumnSearch {
  int64_t total = 0;
  std::optional<std::vector<RunQueryArg>> ids;  // the page's, newest first
  // More runs hold it in their uuid or folder alone than a page keeps: no page has ids.
  bool common = false;
  // Every match, newest first, when no more than kNameWalkMost runs match in all.
  std::optional<std::vector<RunListCache::Key>> all;
};

// A search alone, answered column by column (migrations.cc, run_names): the runs whose job or
// server name holds the search are counted from the pairs of names that hold it and walked newest
// first through each job's index, as far as the page reaches; the runs that hold it only in their
// uuid or folder name come from the index of those columns (`files`, its TrigramQuery), each
// decided by the same LIKE. The two sets are apart, and together they are what the LIKE over all
// four columns finds.
Result<ColumnSearch> SearchByColumns(Conn& c, const std::string& search, const std::string& files,
                                     int64_t offset, int64_t limit) {
  const std::string pattern = "%" + search + "%";
  struct Names {
    int64_t job;
    std::string job_name, server_name;
  };
  std::vector<Names> names;
  ColumnSearch out;
  const int64_t reach = offset > INT64_MAX - limit ? INT64_MAX : offset + limit;
  int64_t walk = 0;
  {
    auto st =
        BRV_TRY(c.PrepareCached("SELECT job, job_name, server_name, runs FROM run_names WHERE job_name LIKE "
                                "?1 OR server_name LIKE ?1"));
    st.Bind(1, pattern);
    while (BRV_TRY(st.Step())) {
      names.push_back({st.Int(0), st.Text(1), st.Text(2)});
      out.total += st.Int(3);
      walk += std::min(st.Int(3), reach);
    }
  }
  std::vector<RunListCache::Key> keys;
  {
    auto st = BRV_TRY(c.PrepareCached(
        "SELECT started_at, id FROM runs WHERE id IN (SELECT rowid FROM run_search WHERE run_search MATCH "
        "?2) "
        "AND (uuid LIKE ?1 OR dir_name LIKE ?1) AND NOT (job_name LIKE ?1 OR server_name LIKE ?1)"));
    st.Bind(1, pattern);
    st.Bind(2, files);
    // Only counted past the walk's bound: text that most uuids or folders hold (a year) would
    // otherwise hold millions of runs here for one page, which is walked in order instead.
    int64_t matched = 0;
    while (BRV_TRY(st.Step())) {
      if (++matched <= kNameWalkMost) keys.push_back({st.Int(0), st.Int(1)});
    }
    out.total += matched;
    out.common = matched > kNameWalkMost;
    if (out.common) return out;
  }
  if (walk > kNameWalkMost) return out;
  // Few runs match in all: every one of them is gathered, so that the search can be kept.
  const bool all = out.total <= kNameWalkMost;
  for (const Names& n : names) {
    // Runs of a deleted job (and any written without one) are kept under job 0.
    auto st = BRV_TRY(c.PrepareCached(
        n.job == 0 ? "SELECT started_at, id FROM runs WHERE (job_id IS NULL OR job_id=0) AND job_name=?2 AND "
                     "server_name=?3 ORDER BY started_at DESC, id DESC LIMIT ?4"
                   : "SELECT started_at, id FROM runs WHERE job_id=?1 AND job_name=?2 AND server_name=?3 "
                     "ORDER BY started_at DESC, id DESC LIMIT ?4"));
    if (n.job != 0) st.Bind(1, n.job);
    st.Bind(2, n.job_name);
    st.Bind(3, n.server_name);
    st.Bind(4, all ? INT64_MAX : reach);
    while (BRV_TRY(st.Step())) keys.push_back({st.Int(0), st.Int(1)});
  }
  std::sort(keys.begin(), keys.end(), Newer);
  out.ids.emplace();
  for (size_t i = static_cast<size_t>(offset); i < keys.size() && i < static_cast<size_t>(reach); ++i)
    out.ids->emplace_back(keys[i].id);
  if (all) out.all = std::move(keys);
  return out;
}

// The newest change of the run search's log in this snapshot, and the oldest still kept.
struct LogSpan {
  int64_t newest = 0, oldest = 0;
};
Result<LogSpan> SearchLogSpan(Conn& c) {
  auto st = BRV_TRY(c.PrepareCached(
      "SELECT COALESCE((SELECT MAX(seq) FROM run_search_log),0), COALESCE((SELECT MIN(seq) FROM "
      "run_search_log),0)"));
  if (!BRV_TRY(st.Step())) return LogSpan{};
  return LogSpan{st.Int(0), st.Int(1)};
}

// The most changes a kept search is brought forward by; past them it is read afresh (and so past
// a smaller number of changes that a kept list of every match takes in one by one).
constexpr int64_t kSearchLogMost = 20000;
constexpr int64_t kKeptKeyChangesMost = 2000;

// What is kept of a search alone, brought forward to this snapshot (whose log ends at `span`) by
// the changes logged since: each change that the search's LIKE matches moves the count by its
// sign, and every mark at or after it in the list's order (a run at or newer than the mark's) by
// the same. Absent when nothing is kept, the kept state is of a later snapshot, or the log no
// longer holds every change since.
Result<std::optional<RunListCache::Search>> BroughtForward(Conn& c, RunListCache& cache,
                                                           const std::string& search, const LogSpan& span) {
  auto kept = cache.KeptSearch(search);
  if (!kept || kept->seq > span.newest) return std::optional<RunListCache::Search>();
  if (kept->seq == span.newest) return kept;
  if (span.oldest > kept->seq + 1 || span.newest - kept->seq > kSearchLogMost)
    return std::optional<RunListCache::Search>();
  auto st = BRV_TRY(c.PrepareCached(
      "SELECT sign, started_at, run_id FROM run_search_log WHERE seq>?1 AND seq<=?2 AND (sign=0 OR job_name "
      "LIKE ?3 OR server_name LIKE ?3 OR uuid LIKE ?3 OR dir_name LIKE ?3)"));
  st.Bind(1, kept->seq);
  st.Bind(2, span.newest);
  st.Bind(3, "%" + search + "%");
  int64_t changes = 0;
  while (BRV_TRY(st.Step())) {
    const int64_t sign = st.Int(0), started = st.Int(1), id = st.Int(2);
    // The names were made anew, or a pair of them came or went: read afresh.
    if (sign == 0) return std::optional<RunListCache::Search>();
    kept->total += sign;
    if (kept->keys) {
      // Each change moves one key in or out of the list of matches, in the order logged.
      if (++changes > kKeptKeyChangesMost) return std::optional<RunListCache::Search>();
      const RunListCache::Key k{started, id};
      auto at = std::lower_bound(kept->keys->begin(), kept->keys->end(), k, Newer);
      const bool there = at != kept->keys->end() && at->started_at == started && at->id == id;
      if (sign > 0 && !there) kept->keys->insert(at, k);
      if (sign < 0 && there) kept->keys->erase(at);
    }
    if (!kept->marks) continue;
    for (auto& m : *kept->marks) {
      if (started > m.after.started_at || (started == m.after.started_at && id >= m.after.id))
        m.position += sign;
    }
  }
  kept->seq = span.newest;
  cache.KeepSearch(search, *kept);
  return kept;
}

// ---- counts and deep pages from the rollups (migrations.cc) ----

constexpr int64_t kQuarter = 900;
int64_t QuarterFloor(int64_t t) { return t - ((t % kQuarter) + kQuarter) % kQuarter; }
int64_t QuarterCeil(int64_t t) { return QuarterFloor(t + kQuarter - 1); }

// A filter that names only what the rollups keep: status, method, type, the live switch and the
// start's range (run_buckets, run_totals), each of them with a storage (storage_kind_buckets), or a
// storage and the start's range alone (storage_run_buckets).
bool RollupServes(const RunFilter& f) { return f.job_id <= 0 && f.search.empty() && f.server_id <= 0; }

// A storage with a status, method, type or the live switch: counted from the storage's rows that
// keep the runs' kinds apart.
bool StorageKinds(const RunFilter& f) {
  return f.storage_id > 0 && (!f.status.empty() || !f.method.empty() || !f.type.empty() || f.only_live);
}

// The quarter-hour rows that a filter the rollups serve is counted from.
std::string_view BucketTable(const RunFilter& f) {
  if (f.storage_id <= 0) return "run_buckets";
  return StorageKinds(f) ? "storage_kind_buckets" : "storage_run_buckets";
}

// The start's range of a filter that the rollups serve: whole quarter hours [lo, hi) in between
// runs counted one by one before hi (from hi up to the upper bound) and after lo (from the lower
// bound up to lo). `exact` when the range is too short to hold a whole quarter hour.
struct RollupRange {
  std::optional<int64_t> since, until;  // the filter's bounds
  std::optional<int64_t> lo, hi;        // the whole quarter hours; absent: unbounded
  bool exact = false;
};
RollupRange RangeOf(const RunFilter& f) {
  RollupRange r;
  if (f.since.time_since_epoch().count() != 0) {
    r.since = Unix(f.since);
    r.lo = QuarterCeil(*r.since);
  }
  if (f.until.time_since_epoch().count() != 0) {
    r.until = Unix(f.until);
    r.hi = QuarterFloor(*r.until);
  }
  r.exact = r.lo && r.hi && *r.lo >= *r.hi;
  return r;
}

// The rollup conditions of the filter's storage, status, method, type and live switch, with
// `extra`.
std::string RollupWhere(const RunFilter& f, std::vector<RunQueryArg>& args, std::string extra = {}) {
  std::string w = std::move(extra);
  auto add = [&](std::string_view cond) {
    w += w.empty() ? " WHERE " : " AND ";
    w += cond;
  };
  if (f.storage_id > 0) add("storage_id=?"), args.emplace_back(f.storage_id);
  if (!f.status.empty()) add("status=?"), args.emplace_back(f.status);
  if (!f.method.empty()) add("method=?"), args.emplace_back(f.method);
  if (!f.type.empty()) add("type=?"), args.emplace_back(f.type);
  if (f.only_live) add("status<>'deleted'");
  return w;
}

// The matching runs started in [from, to) (either end absent: unbounded), counted from runs.
Result<int64_t> CountBetween(Conn& c, RunFilter f, std::optional<int64_t> from, std::optional<int64_t> to) {
  f.since = from ? TimePoint(std::chrono::seconds(*from)) : TimePoint();
  f.until = to ? TimePoint(std::chrono::seconds(*to)) : TimePoint();
  if (from && to && *from >= *to) return 0;
  std::vector<RunQueryArg> args;
  return CountWhere(c, FilterClause(f, args), args);
}

// The quarter-hour rows of the filter in [lo, hi), newest first.
Result<Stmt> BucketRows(Conn& c, const RunFilter& f, const RollupRange& r) {
  std::vector<RunQueryArg> args;
  std::string range;
  if (r.lo) range = " WHERE bucket>=?", args.emplace_back(*r.lo);
  if (r.hi)
    range += (range.empty() ? " WHERE " : " AND ") + std::string("bucket<?"), args.emplace_back(*r.hi);
  const std::string where = RollupWhere(f, args, range);
  auto st = BRV_TRY(c.PrepareCached("SELECT bucket, runs FROM " + std::string(BucketTable(f)) + where +
                                    " ORDER BY bucket DESC"));
  recs::BindAll(st, args);
  return st;
}

// The number of matching runs of a filter that the rollups serve.
Result<int64_t> CountFromRollups(Conn& c, const RunFilter& f) {
  const RollupRange r = RangeOf(f);
  if (r.exact) return CountBetween(c, f, r.since, r.until);
  int64_t n = 0;
  if (r.since && *r.since < *r.lo) n += BRV_TRY(CountBetween(c, f, r.since, r.lo));
  if (r.until && *r.hi < *r.until) n += BRV_TRY(CountBetween(c, f, r.hi, r.until));
  std::vector<RunQueryArg> args;
  std::string sql;
  if (!r.lo && !r.hi) {
    // A storage's runs are summed over its quarter hours: it has no totals row of its own.
    sql = "SELECT COALESCE(SUM(runs),0) FROM " +
          std::string(f.storage_id > 0 ? BucketTable(f) : std::string_view("run_totals")) +
          RollupWhere(f, args);
  } else {
    std::string range;
    if (r.lo) range = " WHERE bucket>=?", args.emplace_back(*r.lo);
    if (r.hi)
      range += (range.empty() ? " WHERE " : " AND ") + std::string("bucket<?"), args.emplace_back(*r.hi);
    sql = "SELECT COALESCE(SUM(runs),0) FROM " + std::string(BucketTable(f)) + RollupWhere(f, args, range);
  }
  auto st = BRV_TRY(c.PrepareCached(sql));
  recs::BindAll(st, args);
  if (BRV_TRY(st.Step())) n += st.Int(0);
  return n;
}

// Where the page at `offset` of a filter that the rollups serve starts: the runs started before
// `before` (absent: no further bound), `skip` of them passed over. The quarter hours newer than
// the page's own are counted from the rollup, so at most one quarter hour's runs are stepped over.
// `from`, when known, is the start of the quarter hour by which the rollup holds the page's last
// run: the walk for the page need not look at older runs (a rare status or a storage's share of
// the runs would otherwise be searched for through every run older than the page).
struct PageStart {
  std::optional<int64_t> before;
  int64_t skip = 0;
  std::optional<int64_t> from;
};
Result<PageStart> StartFromRollups(Conn& c, const RunFilter& f, int64_t offset, int64_t limit) {
  const RollupRange r = RangeOf(f);
  if (r.exact) return PageStart{std::nullopt, offset, std::nullopt};
  int64_t left = offset;
  if (r.until && *r.hi < *r.until) {
    const int64_t top = BRV_TRY(CountBetween(c, f, r.hi, r.until));
    if (left < top) return PageStart{std::nullopt, left, std::nullopt};
    left -= top;
  }
  auto st = BRV_TRY(BucketRows(c, f, r));
  // Runs of the whole quarter hours taken so far, newest first; the rows of one quarter hour (one
  // per kind of run) are added up before it is taken.
  int64_t seen = 0;
  std::optional<PageStart> at;
  auto take = [&](int64_t bucket, int64_t runs) {
    if (!at && seen + runs > left) at = PageStart{bucket + kQuarter, left - seen, std::nullopt};
    seen += runs;
    if (at && seen >= left + limit) at->from = bucket;
    return at && at->from;
  };
  int64_t bucket = 0, in_bucket = 0;
  bool any = false;
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    const int64_t b = st.Int(0), runs = st.Int(1);
    if (any && b != bucket) {
      if (take(bucket, in_bucket)) return *at;
      in_bucket = 0;
    }
    bucket = b;
    any = true;
    in_bucket += runs;
  }
  if (any && take(bucket, in_bucket)) return *at;
  // The page runs on into the runs after the lower bound, which the filter's own bound ends.
  if (at) return *at;
  // Past every whole quarter hour: in the runs after the lower bound, or past the end.
  if (r.lo) return PageStart{*r.lo, left - seen, std::nullopt};
  return PageStart{any ? std::optional<int64_t>(bucket) : std::nullopt, left - seen, std::nullopt};
}

}  // namespace

RunListCache::Entry& RunListCache::At(const std::string& filter, uint64_t epoch) {
  // Entries of older epochs are of no use to anyone; a bounded map keeps odd filters from piling up.
  if (entries_.size() >= 64 && entries_.find(filter) == entries_.end()) entries_.clear();
  Entry& e = entries_[filter];
  if (e.epoch != epoch) e = Entry{epoch, std::nullopt, std::nullopt};
  return e;
}

std::optional<int64_t> RunListCache::Total(const std::string& filter, uint64_t epoch) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(filter);
  if (it == entries_.end() || it->second.epoch != epoch) return std::nullopt;
  return it->second.total;
}

void RunListCache::PutTotal(const std::string& filter, uint64_t epoch, int64_t total) {
  std::lock_guard lk(mu_);
  At(filter, epoch).total = total;
}

std::optional<RunListCache::Mark> RunListCache::Nearest(const std::string& filter, uint64_t epoch,
                                                        int64_t offset, bool& known) {
  std::lock_guard lk(mu_);
  known = false;
  auto it = entries_.find(filter);
  if (it == entries_.end() || it->second.epoch != epoch || !it->second.marks) return std::nullopt;
  known = true;
  const auto& keys = *it->second.marks;
  const int64_t i = offset / kStride - 1;
  if (i < 0 || keys.empty()) return std::nullopt;
  const size_t at = std::min(static_cast<size_t>(i), keys.size() - 1);
  return Mark{static_cast<int64_t>(at + 1) * kStride, keys[at]};
}

std::optional<RunListCache::Search> RunListCache::KeptSearch(const std::string& search) {
  std::lock_guard lk(mu_);
  auto it = searches_.find(search);
  if (it == searches_.end()) return std::nullopt;
  return it->second;
}

void RunListCache::KeepSearch(const std::string& search, Search kept) {
  std::lock_guard lk(mu_);
  if (searches_.size() >= 16 && searches_.find(search) == searches_.end()) searches_.clear();
  auto it = searches_.find(search);
  if (it != searches_.end() && it->second.seq > kept.seq) return;
  searches_[search] = std::move(kept);
}

void RunListCache::PutMarks(const std::string& filter, uint64_t epoch, std::vector<Key> keys) {
  std::lock_guard lk(mu_);
  At(filter, epoch).marks = std::move(keys);
}

std::optional<std::string> RunListCache::Text(const std::string& page, uint64_t epoch) {
  std::lock_guard lk(mu_);
  auto it = texts_.find(page);
  if (it == texts_.end() || it->second.epoch != epoch) return std::nullopt;
  return it->second.text;
}

void RunListCache::PutText(const std::string& page, uint64_t epoch, std::string text) {
  std::lock_guard lk(mu_);
  // Few pages are asked for again and again (the newest, the one a client polls); a bounded map
  // keeps the rest from piling up.
  if (texts_.size() >= 32 && texts_.find(page) == texts_.end()) texts_.clear();
  texts_[page] = Rendered{epoch, std::move(text)};
}

Result<std::vector<Run>> Store::QueryRunsLocked(Conn& c, std::string_view where,
                                                const std::vector<RunQueryArg>& args,
                                                std::string_view order) {
  std::vector<Run> runs;
  {
    std::string sql(kRunSelect);
    sql += where;
    sql += order;
    auto st = BRV_TRY(c.PrepareCached(sql));
    recs::BindAll(st, args);
    for (;;) {
      if (!BRV_TRY(st.Step())) break;
      runs.push_back(ScanRun(st));
    }
  }
  for (auto& r : runs) {
    r.passphrase = Dec(r.passphrase);
    r.has_passphrase = !r.passphrase.empty();
  }
  BRV_TRY(AttachLocations(c, runs));
  return runs;
}

Result<std::vector<Run>> Store::RunsByIdLocked(Conn& c, const std::vector<RunQueryArg>& ids) {
  return QueryRunsLocked(c, " WHERE id IN (" + recs::Placeholders(ids.size()) + ")", ids,
                         " ORDER BY started_at DESC, id DESC");
}

Result<Run> Store::QueryOneRunLocked(Conn& c, std::string_view where, const std::vector<RunQueryArg>& args,
                                     std::string_view order) {
  auto runs = BRV_TRY(QueryRunsLocked(c, where, args, order));
  if (runs.empty()) return base::Fail(ErrNotFound());
  return std::move(runs.front());
}

Result<std::vector<Run>> Store::QueryRuns(std::string_view where, const std::vector<RunQueryArg>& args,
                                          std::string_view order) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return QueryRunsLocked(c, where, args, order);
}

Status Store::CreateRun(Run& run) {
  auto sealed = BRV_TRY(box_->Encrypt(run.passphrase));
  auto lk = conn_->Lock();
  if (run.started_at.time_since_epoch().count() == 0) run.started_at = TimePoint(std::chrono::seconds(Now()));
  auto st = BRV_TRY(conn_->Prepare(
      "INSERT INTO "
      "runs(uuid,job_id,job_name,job_uuid,job_slug,server_id,server_name,method,type,parent_id,base_id,"
      "parent_uuid,base_uuid,status,\"trigger\",triggered_by,started_at,finished_at,size_bytes,raw_bytes,"
      "files,"
      "databases,meta,error,compression,encrypted,passphrase,dir_name,verify_status,verified_at,verify_msg) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  st.Args(run.uuid, recs::IdOrNull(run.job_id), run.job_name, run.job_uuid, run.job_slug,
          recs::IdOrNull(run.server_id), run.server_name, run.method, ToString(run.type),
          recs::IdOrNull(run.parent_id), recs::IdOrNull(run.base_id), run.parent_uuid, run.base_uuid,
          ToString(run.status), ToString(run.trigger), run.triggered_by, run.started_at, run.finished_at,
          run.size_bytes, run.raw_bytes, ToJSON(run.files), ToJSON(run.databases), ToJSON(run.meta),
          run.error, run.compression, run.encrypted, sealed, run.dir_name, ToString(run.verify_status),
          run.verified_at, run.verify_msg);
  BRV_TRY(st.Run());
  run.id = conn_->LastInsertId();
  return {};
}

Status Store::UpdateRun(const Run& run) {
  auto sealed = BRV_TRY(box_->Encrypt(run.passphrase));
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare(
      "UPDATE runs SET "
      "job_id=?,job_name=?,server_id=?,server_name=?,type=?,parent_id=?,base_id=?,parent_uuid=?,"
      "base_uuid=?,status=?,started_at=?,finished_at=?,size_bytes=?,raw_bytes=?,files=?,databases=?,meta=?,"
      "error=?,compression=?,encrypted=?,passphrase=?,dir_name=?,verify_status=?,verified_at=?,verify_msg=? "
      "WHERE id=?"));
  st.Args(recs::IdOrNull(run.job_id), run.job_name, recs::IdOrNull(run.server_id), run.server_name,
          ToString(run.type), recs::IdOrNull(run.parent_id), recs::IdOrNull(run.base_id), run.parent_uuid,
          run.base_uuid, ToString(run.status), run.started_at, run.finished_at, run.size_bytes, run.raw_bytes,
          ToJSON(run.files), ToJSON(run.databases), ToJSON(run.meta), run.error, run.compression,
          run.encrypted, sealed, run.dir_name, ToString(run.verify_status), run.verified_at, run.verify_msg,
          run.id);
  return st.Run();
}

Status Store::SetRunStatus(int64_t id, RunStatus status, std::string_view error) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(
      conn_->Prepare("UPDATE runs SET status=?, error=CASE WHEN ?<>'' THEN ? ELSE error END WHERE id=?"));
  return st.Args(ToString(status), error, error, id).Run();
}

Status Store::SetRunVerify(int64_t id, VerifyOutcome outcome, std::string_view message) {
  auto lk = conn_->Lock();
  auto st =
      BRV_TRY(conn_->Prepare("UPDATE runs SET verify_status=?, verify_msg=?, verified_at=? WHERE id=?"));
  return st.Args(ToString(outcome), message, Now(), id).Run();
}

Status Store::SetRunDrill(int64_t id, std::string_view outcome, std::string_view message) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("UPDATE runs SET drill_status=?, drill_msg=?, drilled_at=? WHERE id=?"));
  return st.Args(outcome, message, Now(), id).Run();
}

Status Store::SetRunTables(int64_t id, const std::optional<TableStats>& stats) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("UPDATE runs SET table_stats=? WHERE id=?"));
  return st.Args(stats ? ToJSON(*stats) : std::string(), id).Run();
}

Result<std::optional<TableStats>> Store::RunTables(int64_t id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  auto st = BRV_TRY(c.Prepare("SELECT table_stats FROM runs WHERE id=?"));
  st.Args(id);
  if (!BRV_TRY(st.Step())) return base::Fail(ErrNotFound());
  std::string text = st.Text(0);
  if (text.empty()) return std::optional<TableStats>();
  TableStats stats;
  FromJSON(text, stats);
  return std::optional<TableStats>(std::move(stats));
}

Result<Run> Store::GetRun(int64_t id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return QueryOneRunLocked(c, " WHERE id=?", {id}, "");
}

Result<Run> Store::GetRunByUUID(std::string_view uuid) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return QueryOneRunLocked(c, " WHERE uuid=?", {std::string(uuid)}, "");
}

Result<RunPage> Store::ListRuns(const RunFilter& filter) {
  // Count and page come from one read transaction, so the total always belongs to the page.
  auto rd = BRV_TRY(Reading());
  return ListRunsIn(rd, filter);
}

Result<std::string> Store::ListRunsText(const RunFilter& filter,
                                        const std::function<std::string(const RunPage&)>& render,
                                        std::string_view form) {
  std::vector<RunQueryArg> args;
  std::string key = CacheKey(FilterClause(filter, args), args);
  key += "\x1e" + std::to_string(recs::ClampLimit(filter.limit, 1000, 50)) + "\x1e" +
         std::to_string(std::max<int64_t>(0, filter.offset)) + "\x1e" + std::string(form);
  uint64_t epoch = 0;
  RunPage page;
  {
    auto rd = BRV_TRY(Reading());
    epoch = rd.epoch();
    if (epoch) {
      if (auto text = run_list_->Text(key, epoch)) return std::move(*text);
    }
    page = BRV_TRY(ListRunsIn(rd, filter));
  }
  // Rendered after the reader is given back; kept for the epoch the page was read in.
  std::string text = render(page);
  if (epoch && text.size() <= (512u << 10)) run_list_->PutText(key, epoch, text);
  return text;
}

Result<RunPage> Store::ListRunsIn(const ReadLease& rd, const RunFilter& filter) {
  Conn& c = rd.conn();
  const int64_t limit = recs::ClampLimit(filter.limit, 1000, 50);
  const int64_t offset = std::max<int64_t>(0, filter.offset);
  RunPage page;
  // A search takes its candidates from the run search's index and the kept names when it can
  // (trigram_search.h, migrations.cc).
  const std::string match =
      filter.search.empty() ? std::string() : BRV_TRY(TrigramQuery(c, "run_search", filter.search));
  std::vector<RunQueryArg> args;
  const std::string where = FilterClause(filter, args, StorageForm::kWalk, match);
  const uint64_t epoch = rd.epoch();
  const std::string key = CacheKey(where, args);
  const bool rollup = RollupServes(filter);
  // A search alone is answered column by column when its page is near enough; otherwise its total
  // still comes from there. When more runs hold its text in their uuid or folder than a page may
  // keep (a year), every page of it is walked in order: its total is kept for the content apart,
  // so that its next pages are not counted again (a fleet's runs are read for it).
  std::optional<int64_t> counted;
  if (SearchOnly(filter) && !match.empty()) {
    // What is kept of a search that most runs match outlives the epoch: the changes logged since
    // bring it forward, so that a write does not cost the next read a walk through every run.
    const LogSpan span = BRV_TRY(SearchLogSpan(c));
    std::optional<RunListCache::Search> kept = BRV_TRY(BroughtForward(c, *run_list_, filter.search, span));
    if (!kept) {
      ColumnSearch found = BRV_TRY(SearchByColumns(c, filter.search, match, offset, limit));
      if (found.all) {
        kept = RunListCache::Search{span.newest, found.total, std::nullopt, std::move(found.all)};
        run_list_->KeepSearch(filter.search, *kept);
      } else if (found.ids) {
        page.total = found.total;
        if (found.ids->empty()) return page;
        page.items = BRV_TRY(RunsByIdLocked(c, *found.ids));
        return page;
      }
      counted = found.total;
      if (found.common) {
        kept = RunListCache::Search{span.newest, found.total, std::nullopt, std::nullopt};
        run_list_->KeepSearch(filter.search, *kept);
      }
    }
    if (kept && kept->keys) {
      // Few runs match: the page is a slice of the kept list of every match.
      page.total = static_cast<int64_t>(kept->keys->size());
      if (offset >= page.total) return page;
      std::vector<RunQueryArg> ids;
      for (int64_t i = offset; i < page.total && i - offset < limit; ++i)
        ids.emplace_back((*kept->keys)[static_cast<size_t>(i)].id);
      page.items = BRV_TRY(RunsByIdLocked(c, ids));
      return page;
    }
    if (kept) {
      // Its pages walk the list in order deciding each run by the LIKE alone: nearly every run
      // matches, so a page is found within about as many runs as it shows, where the index's
      // candidates would each be gathered first. A deep page starts after the nearest mark.
      page.total = kept->total;
      if (offset >= page.total) return page;
      std::vector<RunQueryArg> from_args;
      std::string from = FilterClause(filter, from_args);
      int64_t skip = offset;
      if (offset >= RunListCache::kStride) {
        if (!kept->marks) {
          const std::vector<RunListCache::Key> keys = BRV_TRY(ListMarks(c, from, from_args));
          kept->marks.emplace();
          for (size_t i = 0; i < keys.size(); ++i)
            kept->marks->push_back({static_cast<int64_t>(i + 1) * RunListCache::kStride, keys[i]});
          run_list_->KeepSearch(filter.search, *kept);
        }
        const RunListCache::Mark* near = nullptr;
        for (const auto& m : *kept->marks) {
          if (m.position > offset) break;
          near = &m;
        }
        if (near != nullptr) {
          from += " AND started_at<=? AND (started_at<? OR id<?)";
          from_args.emplace_back(near->after.started_at);
          from_args.emplace_back(near->after.started_at);
          from_args.emplace_back(near->after.id);
          skip = offset - near->position;
        }
      }
      from_args.emplace_back(limit);
      from_args.emplace_back(skip);
      page.items = BRV_TRY(QueryRunsLocked(
          c,
          " WHERE id IN (SELECT id FROM runs" + from + " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?)",
          from_args, " ORDER BY started_at DESC, id DESC"));
      return page;
    }
  }
  std::optional<int64_t> total = epoch ? run_list_->Total(key, epoch) : std::nullopt;
  if (!total && counted) {
    total = counted;
    if (epoch) run_list_->PutTotal(key, epoch, *total);
  }
  if (!total && !match.empty()) {
    // Each of the index's candidates is decided by reading its run: one walk counts the matches,
    // keeps the marks for the deep pages after it and picks the page's runs, where a count, a
    // walk for the marks and one for the page would each decide every candidate again.
    auto st = BRV_TRY(
        c.PrepareCached("SELECT started_at, id FROM runs" + where + " ORDER BY started_at DESC, id DESC"));
    recs::BindAll(st, args);
    std::vector<RunQueryArg> ids;
    std::vector<RunListCache::Key> marks;
    int64_t n = 0;
    while (BRV_TRY(st.Step())) {
      if (n >= offset && n - offset < limit) ids.emplace_back(st.Int(1));
      ++n;
      if (n % RunListCache::kStride == 0) marks.push_back({st.Int(0), st.Int(1)});
    }
    if (epoch) {
      run_list_->PutTotal(key, epoch, n);
      run_list_->PutMarks(key, epoch, std::move(marks));
    }
    page.total = n;
    if (ids.empty()) return page;
    page.items = BRV_TRY(RunsByIdLocked(c, ids));
    return page;
  }
  if (!total) {
    total = rollup ? BRV_TRY(CountFromRollups(c, filter)) : BRV_TRY(CountRuns(c, filter, match));
    if (epoch) run_list_->PutTotal(key, epoch, *total);
  }
  page.total = *total;
  if (offset >= page.total) return page;

  // A deep page continues after the nearest known run instead of stepping over all before it.
  std::string from = where;
  std::vector<RunQueryArg> from_args = args;
  int64_t skip = offset;
  // The page's own bounds on the start replace the filter's where they are the tighter ones: the
  // index walks one range of starts, and a second bound on the same column is only checked run by
  // run (a date range's deep page would otherwise step from the range's end down to the page).
  // `upper` is "started_at<?" or "started_at<=?" with its value (the latter, a mark's start, is
  // always kept); `lower`, "started_at>=?".
  auto bound_by = [&](const std::optional<int64_t>& upper, bool upper_inclusive,
                      const std::optional<int64_t>& lower) {
    RunFilter bounded = filter;
    bool use_upper = upper.has_value(), use_lower = lower.has_value();
    const int64_t up = upper.value_or(0), low = lower.value_or(0);
    if (use_upper && bounded.until.time_since_epoch().count() != 0) {
      const int64_t until = Unix(bounded.until);
      if (upper_inclusive ? up < until : up <= until)
        bounded.until = TimePoint();
      else if (!upper_inclusive)
        use_upper = false;
    }
    if (use_lower && bounded.since.time_since_epoch().count() != 0) {
      if (low > Unix(bounded.since))
        bounded.since = TimePoint();
      else
        use_lower = false;
    }
    from_args.clear();
    from = FilterClause(bounded, from_args);
    auto add = [&](std::string_view cond, int64_t v) {
      from += from.empty() ? " WHERE " : " AND ";
      from += cond;
      from_args.emplace_back(v);
    };
    if (use_upper) add(upper_inclusive ? "started_at<=?" : "started_at<?", up);
    if (use_lower) add("started_at>=?", low);
  };
  // A storage with a kind of run may hold few of them among many runs: even its first page is
  // bounded by the quarter hours that hold it.
  if (rollup && (offset >= RunListCache::kStride || StorageKinds(filter))) {
    const PageStart at = BRV_TRY(StartFromRollups(c, filter, offset, limit));
    bound_by(at.before, false, at.from);
    skip = at.skip;
  } else if (epoch && offset >= RunListCache::kStride) {
    bool known = false;
    auto mark = run_list_->Nearest(key, epoch, offset, known);
    if (!known) {
      run_list_->PutMarks(key, epoch, BRV_TRY(ListMarks(c, where, args)));
      mark = run_list_->Nearest(key, epoch, offset, known);
    }
    if (mark) {
      bound_by(mark->after.started_at, true, std::nullopt);
      from += " AND (started_at<? OR id<?)";
      from_args.emplace_back(mark->after.started_at);
      from_args.emplace_back(mark->after.id);
      skip = offset - mark->position;
    }
  }
  // The page's ids come from an index alone; only the runs shown are read whole.
  from_args.emplace_back(limit);
  from_args.emplace_back(skip);
  page.items = BRV_TRY(QueryRunsLocked(
      c, " WHERE id IN (SELECT id FROM runs" + from + " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?)",
      from_args, " ORDER BY started_at DESC, id DESC"));
  return page;
}

std::optional<Run> Store::LastRun(int64_t job_id) {
  auto rd = Reading();
  if (!rd) return std::nullopt;
  Conn& c = rd->conn();
  auto r = QueryOneRunLocked(c, " WHERE job_id=? AND status NOT IN ('queued')", {job_id},
                             " ORDER BY started_at DESC, id DESC LIMIT 1");
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Run> Store::LastSuccessfulRun(int64_t job_id, std::string_view method) {
  auto rd = Reading();
  if (!rd) return std::nullopt;
  Conn& c = rd->conn();
  auto r = QueryOneRunLocked(c, " WHERE job_id=? AND method=? AND status IN ('success','partial')",
                             {job_id, std::string(method)}, " ORDER BY started_at DESC, id DESC LIMIT 1");
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<std::vector<Run>> Store::RetentionCandidates(int64_t job_id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return QueryRunsLocked(c, " WHERE job_id=? AND status IN ('success','partial')", {job_id},
                         " ORDER BY started_at DESC, id DESC");
}

Result<std::vector<Run>> Store::RetentionRuns(int64_t job_id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // One statement: the job's good runs in the candidates' order from the job's index, each followed
  // by its copies in the order of their ids from theirs.
  auto st = BRV_TRY(c.PrepareCached(
      "SELECT r.id,r.job_id,r.method,r.type,r.parent_id,r.base_id,r.status,r.started_at,r.finished_at,"
      "r.verify_status,l.id,l.run_id,l.storage_id,l.storage_name,l.storage_type,l.path,l.status,l.error,l."
      "size_bytes,"
      "l.created_at,l.updated_at FROM runs r LEFT JOIN run_locations l ON l.run_id=r.id "
      "WHERE r.job_id=? AND r.status IN ('success','partial') "
      "ORDER BY r.started_at DESC, r.id DESC, l.id ASC"));
  st.Args(job_id);
  // A run is a large record: growing the list step by step would move every run read so far, so
  // the list is made its size first (counted from the index of good runs alone).
  std::vector<Run> runs;
  {
    auto count = BRV_TRY(
        c.PrepareCached("SELECT COUNT(*) FROM runs WHERE job_id=? AND status IN ('success','partial')"));
    count.Args(job_id);
    if (BRV_TRY(count.Step())) runs.reserve(static_cast<size_t>(std::max<int64_t>(0, count.Int(0))));
  }
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    const int64_t id = st.Int(0);
    if (runs.empty() || runs.back().id != id) {
      Run& r = runs.emplace_back();
      r.id = id;
      r.job_id = st.OptInt(1);
      r.method = st.Text(2);
      r.type = recs::ReadEnum<RunType>(st, 3);
      r.parent_id = st.OptInt(4);
      r.base_id = st.OptInt(5);
      r.status = recs::ReadEnum<RunStatus>(st, 6);
      r.started_at = st.Time(7);
      r.finished_at = st.OptTime(8);
      r.verify_status = recs::ReadEnum<VerifyOutcome>(st, 9);
      r.locations.reserve(2);  // a copy on each of two storages is the common case
    }
    if (st.IsNull(10)) continue;
    runs.back().locations.push_back(ScanLocation(st, 10));
  }
  return runs;
}

Result<std::vector<Run>> Store::RunsByJobUUID(std::string_view job_uuid) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return QueryRunsLocked(c, " WHERE job_uuid=? AND status IN ('success','partial')", {std::string(job_uuid)},
                         " ORDER BY started_at DESC, id DESC");
}

Result<std::vector<Run>> Store::ChainOf(int64_t run_id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  return QueryRunsLocked(c, " WHERE (id=? OR base_id=?) AND status IN ('success','partial')",
                         {run_id, run_id}, " ORDER BY started_at ASC, id ASC");
}

Result<std::vector<Run>> Store::Dependents(int64_t run_id) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  // The id breaks ties of the start second so that deleting a chain from the end of this list
  // always meets a child before its parent.
  return QueryRunsLocked(
      c, " WHERE (parent_id=? OR base_id=?) AND id<>? AND status NOT IN ('deleted','failed','canceled')",
      {run_id, run_id, run_id}, " ORDER BY started_at ASC, id ASC");
}

Status Store::DeleteRunRow(int64_t id) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("DELETE FROM runs WHERE id=?"));
  return st.Args(id).Run();
}

Result<std::vector<RunLocation>> Store::MarkInterrupted() {
  auto lk = conn_->Lock();
  std::vector<RunLocation> cut;
  // One transaction: a crash half-way must not leave the copies "failed" while the list of them,
  // which the caller needs to remove their folders, is lost.
  BRV_TRY(conn_->Transaction([&]() -> Status {
    cut.clear();
    {
      auto st = BRV_TRY(conn_->Prepare(
          "SELECT l.id,l.run_id,l.storage_id,l.path FROM run_locations l JOIN runs r ON r.id=l.run_id "
          "WHERE l.status='uploading' ORDER BY l.id"));
      for (;;) {
        if (!BRV_TRY(st.Step())) break;
        RunLocation l;
        l.id = st.Int(0);
        l.run_id = st.Int(1);
        l.storage_id = st.OptInt(2);
        l.path = st.Text(3);
        l.status = LocationStatus::kUploading;
        cut.push_back(std::move(l));
      }
    }
    const int64_t t = Now();
    auto exec = [&](std::string_view sql, const auto&... args) -> Status {
      auto st = BRV_TRY(conn_->Prepare(sql));
      if constexpr (sizeof...(args) > 0) st.Args(args...);
      return st.Run();
    };
    BRV_TRY(
        exec("UPDATE run_locations SET status='failed', error='interrupted', updated_at=? WHERE "
             "status='uploading'",
             t));
    // A cut-off run counts as stored ("partial") only with an "ok" copy and its list of files: a
    // copy whose run never got its files written cannot be restored.
    BRV_TRY(exec(
        "UPDATE runs SET status = CASE WHEN EXISTS(SELECT 1 FROM run_locations l WHERE l.run_id=runs.id AND "
        "l.status='ok') AND (CASE WHEN json_valid(files) THEN json_array_length(files) ELSE 0 END) > 0 "
        "THEN 'partial' ELSE 'failed' END, error=?, finished_at=? WHERE status IN ('queued','running')",
        kInterrupted, t));
    BRV_TRY(
        exec("UPDATE runs SET verify_status='', verify_msg='verification interrupted' WHERE "
             "verify_status='running'"));
    return exec(
        "UPDATE restores SET status='failed', error=?, finished_at=? WHERE status IN ('queued','running')",
        kInterrupted, t);
  }));
  return cut;
}

Result<std::vector<int64_t>> Store::OldFinishedRuns(TimePoint before) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  auto st = BRV_TRY(
      c.Prepare("SELECT id FROM runs WHERE status IN ('failed','canceled','deleted') AND started_at < ?"));
  st.Args(Unix(before));
  std::vector<int64_t> ids;
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    ids.push_back(st.Int(0));
  }
  return ids;
}

Status Store::AddLocation(RunLocation& loc) {
  auto lk = conn_->Lock();
  int64_t now = Now();
  auto st = BRV_TRY(conn_->Prepare(
      "INSERT INTO run_locations(run_id,storage_id,storage_name,storage_type,path,status,error,size_bytes,"
      "created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)"));
  st.Args(loc.run_id, recs::IdOrNull(loc.storage_id), loc.storage_name, loc.storage_type, loc.path,
          ToString(loc.status), loc.error, loc.size_bytes, now, now);
  BRV_TRY(st.Run());
  loc.id = conn_->LastInsertId();
  loc.created_at = loc.updated_at = TimePoint(std::chrono::seconds(now));
  return {};
}

Status Store::UpdateLocation(const RunLocation& loc) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare(
      "UPDATE run_locations SET status=?, error=?, size_bytes=?, path=?, updated_at=? WHERE id=?"));
  return st.Args(ToString(loc.status), loc.error, loc.size_bytes, loc.path, Now(), loc.id).Run();
}

Status Store::DeleteLocation(int64_t id) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(conn_->Prepare("DELETE FROM run_locations WHERE id=?"));
  return st.Args(id).Run();
}

Status Store::FailUploadingLocations(int64_t run_id, std::string_view error) {
  auto lk = conn_->Lock();
  auto st = BRV_TRY(
      conn_->Prepare("UPDATE run_locations SET status='failed', error=?, updated_at=? WHERE run_id=? AND "
                     "status='uploading'"));
  return st.Args(error, Now(), run_id).Run();
}

Result<std::vector<RunLocation>> Store::PendingRemovals(int limit) {
  auto rd = BRV_TRY(Reading());
  Conn& c = rd.conn();
  auto st = BRV_TRY(c.Prepare(
      "SELECT id,run_id,storage_id,storage_name,storage_type,path,status,error,size_bytes,created_at,"
      "updated_at FROM run_locations WHERE status='removing' ORDER BY id LIMIT ?"));
  st.Args(static_cast<int64_t>(std::max(limit, 0)));
  std::vector<RunLocation> out;
  for (;;) {
    if (!BRV_TRY(st.Step())) break;
    out.push_back(ScanLocation(st));
  }
  return out;
}

bool Store::LocationExists(int64_t run_id, int64_t storage_id) {
  auto rd = Reading();
  if (!rd) return false;
  Conn& c = rd->conn();
  auto st = c.Prepare("SELECT COUNT(*) FROM run_locations WHERE run_id=? AND storage_id=? AND status='ok'");
  if (!st) return false;
  st->Args(run_id, storage_id);
  auto row = st->Step();
  return row && *row && st->Int(0) > 0;
}

}  // namespace brevane::store
