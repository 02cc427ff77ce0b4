// The JSON form of the update records and the state files of the update folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/json_number.h"
#include "internal/base/json_read.h"
#include "internal/base/timeutil.h"
#include "internal/update/state.h"

namespace brevane::update {

namespace {

using base::ErrorKind;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Gives the zero time for a missing key, a value that is not a string, text that does not parse
// and a stamp up to 24 hours after the epoch. The last case covers 0001-01-01T00:00:00Z, which
// FormatStamp writes for an unset time.
TimePoint ParseStamp(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return {};
  auto t = base::ParseRFC3339(j[key].get<std::string>());
  if (!t || *t <= TimePoint{} + std::chrono::hours(24)) return {};
  return *t;
}

// A missing key or a value of another type reads as empty, so a record without its optional fields
// still decodes.
std::string Str(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Writes data to path + ".tmp" (mode 0640), flushed, then renames it over path.
base::Status WriteAtomic(const std::string& path, const std::string& data) {
  // The rename replaces the old file in one step, so a reader finds either the old text or the new
  // one. The flush has to come first, or the final name could point at data not yet written out.
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec)
    return base::Fail(ErrorKind::kIo, "mkdir {}: {}", fs::path(path).parent_path().string(), ec.message());
  ::chmod(fs::path(path).parent_path().c_str(), 0750);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return base::Fail(ErrorKind::kIo, "open {}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  base::Status st;
  // A write may take only part of the data: with 500 of 800 bytes taken, off becomes 500 and the
  // next pass sends the other 300. An interrupted call is repeated; another error ends the loop
  // through st.
  while (st && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      st = base::Fail(ErrorKind::kIo, "write {}: {}", tmp, std::strerror(errno));
    else
      off += static_cast<size_t>(n);
  }
  if (st && ::fsync(fd) != 0) st = base::Fail(ErrorKind::kIo, "sync {}: {}", tmp, std::strerror(errno));
  // The file is closed after a failure too, but a close error counts only if nothing failed
  // earlier, so the first error is the one reported.
  if (::close(fd) != 0 && st) st = base::Fail(ErrorKind::kIo, "close {}: {}", tmp, std::strerror(errno));
  if (st && StepHook()) StepHook()("write:" + fs::path(tmp).filename().string());
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = base::Fail(ErrorKind::kIo, "rename {}: {}", path, std::strerror(errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// A file that is not there gets a kind of its own, kNotFound, because LoadPending treats that as
// no record and not as a failure.
base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return base::Fail(ErrorKind::kNotFound, "open {}: {}", path, std::strerror(errno));
    return base::Fail(ErrorKind::kIo, "open {}: {}", path, std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The zero time has a fixed text that ParseStamp reads back as zero. Other times are written in
// UTC, whatever the local zone is.
std::string FormatStamp(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  static const auto utc = base::LoadZone("UTC").value();
  return base::FormatRFC3339Nano(t, utc);
}

// Optional fields are written only when set, and DecodePending leaves them at their defaults when
// absent. The backup mark uses the same form, so one decoder reads both files.
std::string EncodePending(const Pending& p) {
  Json j;
  j["kind"] = p.kind;
  j["from_version"] = p.from_version;
  j["to_version"] = p.to_version;
  j["exe"] = p.exe;
  j["new_exe"] = p.new_exe;
  j["previous"] = p.previous;
  j["snapshot"] = p.snapshot;
  j["db_path"] = p.db_path;
  if (!p.by.empty()) j["by"] = p.by;
  j["started_at"] = FormatStamp(p.started_at);
  j["attempts"] = p.attempts;
  if (!p.deferred.empty()) {
    Json d = Json::array();
    for (const auto& x : p.deferred) d.push_back(Json{{"job_id", x.job_id}, {"type", x.type}});
    j["deferred"] = d;
  }
  if (!p.rolling_back_to.empty()) j["rolling_back_to"] = p.rolling_back_to;
  if (!p.before_rollback.empty()) j["before_rollback"] = p.before_rollback;
  if (!p.result_message.empty()) j["result_message"] = p.result_message;
  if (!p.downgrade_snapshot.empty()) j["downgrade_snapshot"] = p.downgrade_snapshot;
  if (p.older_install) j["older_install"] = true;
  return j.dump(2) + "\n";
}

// An exception from the parser or from a field becomes kCorrupt, so callers deal only with a
// Result. A text field of the wrong type reads as empty instead, and such an older_install as
// false.
base::Result<Pending> DecodePending(std::string_view text) {
  try {
    Json j = base::ParseJSON<Json>(text);
    if (!j.is_object()) return base::Fail(ErrorKind::kCorrupt, "not a JSON object");
    Pending p;
    p.kind = Str(j, "kind");
    p.from_version = Str(j, "from_version");
    p.to_version = Str(j, "to_version");
    p.exe = Str(j, "exe");
    p.new_exe = Str(j, "new_exe");
    p.previous = Str(j, "previous");
    p.snapshot = Str(j, "snapshot");
    p.db_path = Str(j, "db_path");
    p.by = Str(j, "by");
    p.started_at = ParseStamp(j, "started_at");
    if (j.contains("attempts")) p.attempts = base::IntegerAt<int64_t>(j["attempts"]);
    if (j.contains("deferred") && j["deferred"].is_array())
      for (const auto& d : j["deferred"])
        p.deferred.push_back(Deferred{base::IntegerOr(d, "job_id", int64_t{0}), d.value("type", "")});
    p.rolling_back_to = Str(j, "rolling_back_to");
    p.before_rollback = Str(j, "before_rollback");
    p.result_message = Str(j, "result_message");
    p.downgrade_snapshot = Str(j, "downgrade_snapshot");
    p.older_install =
        j.contains("older_install") && j["older_install"].is_boolean() && j["older_install"].get<bool>();
    return p;
  } catch (const std::exception& e) {
    return base::Fail(ErrorKind::kCorrupt, "{}", e.what());
  }
}

std::string EncodeResult(const Result& r) {
  Json j;
  j["kind"] = r.kind;
  j["status"] = r.status;
  j["from_version"] = r.from_version;
  j["to_version"] = r.to_version;
  if (!r.message.empty()) j["message"] = r.message;
  if (!r.snapshot.empty()) j["snapshot"] = r.snapshot;
  if (!r.by.empty()) j["by"] = r.by;
  j["finished_at"] = FormatStamp(r.finished_at);
  if (r.notified) j["notified"] = true;
  return j.dump(2) + "\n";
}

base::Result<Result> DecodeResult(std::string_view text) {
  try {
    Json j = base::ParseJSON<Json>(text);
    if (!j.is_object()) return base::Fail(ErrorKind::kCorrupt, "not a JSON object");
    Result r;
    r.kind = Str(j, "kind");
    r.status = Str(j, "status");
    r.from_version = Str(j, "from_version");
    r.to_version = Str(j, "to_version");
    r.message = Str(j, "message");
    r.snapshot = Str(j, "snapshot");
    r.by = Str(j, "by");
    r.finished_at = ParseStamp(j, "finished_at");
    r.notified = j.contains("notified") && j["notified"].is_boolean() && j["notified"].get<bool>();
    return r;
  } catch (const std::exception& e) {
    return base::Fail(ErrorKind::kCorrupt, "{}", e.what());
  }
}

// Kept on a single line, unlike the two records. Zero counts and empty texts are left out, while
// phase and started_at are always present, the latter as 0001-01-01T00:00:00Z when it is unset.
std::string EncodeState(const State& s) {
  Json j;
  j["phase"] = s.phase;
  if (!s.kind.empty()) j["kind"] = s.kind;
  if (!s.target.empty()) j["target"] = s.target;
  if (!s.message.empty()) j["message"] = s.message;
  if (s.done != 0) j["done"] = s.done;
  if (s.total != 0) j["total"] = s.total;
  if (!s.waiting.empty()) j["waiting"] = s.waiting;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.by.empty()) j["by"] = s.by;
  j["started_at"] = FormatStamp(s.started_at);
  if (!s.loss.empty()) j["loss"] = s.loss;
  return j.dump();
}

std::string Dir(const std::string& data_dir) { return (fs::path(data_dir) / "update").string(); }
std::string PreviousExe(const std::string& data_dir) {
  return (fs::path(Dir(data_dir)) / "previous" / "brevane").string();
}

// Empty means that nothing is kept to go back to: the program file is absent, VERSION cannot be
// read, or it holds only white space. ComputeRollbackInfo relies on a version from here to mean
// that the program file exists too.
std::string PreviousVersion(const std::string& data_dir) {
  std::error_code ec;
  if (!fs::exists(PreviousExe(data_dir), ec)) return {};
  auto text = ReadAll((fs::path(Dir(data_dir)) / "previous" / "VERSION").string());
  if (!text) return {};
  std::string v = *text;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  size_t a = v.find_first_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : v.substr(a);
}

// No file gives an empty optional, while a file that cannot be read or decoded gives an error, so
// that a damaged record is not mistaken for having no install pending.
base::Result<std::optional<Pending>> LoadPending(const std::string& data_dir) {
  auto text = ReadAll((fs::path(Dir(data_dir)) / "pending.json").string());
  if (!text) {
    if (base::Is(text.error(), ErrorKind::kNotFound)) return std::optional<Pending>();
    return base::Fail(text.error());
  }
  auto p = DecodePending(*text);
  if (!p) return base::Fail(base::Wrap(p.error(), "pending.json"));
  return std::optional<Pending>(std::move(*p));
}

base::Status SavePending(const std::string& data_dir, const Pending& p) {
  return WriteAtomic((fs::path(Dir(data_dir)) / "pending.json").string(), EncodePending(p));
}

void ClearPending(const std::string& data_dir) {
  ::unlink((fs::path(Dir(data_dir)) / "pending.json").c_str());
}

namespace {
std::string BackupRecord(const std::string& data_dir) {
  return (fs::path(Dir(data_dir)) / "backing-up.json").string();
}
}  // namespace

// The mark holds the whole planned record, because FinishInterruptedBackup takes the snapshot
// path, the versions and the user from it to clean up and report.
base::Status MarkBackingUp(const std::string& data_dir, const Pending& p) {
  return WriteAtomic(BackupRecord(data_dir), EncodePending(p));
}

void ClearBackingUp(const std::string& data_dir) { ::unlink(BackupRecord(data_dir).c_str()); }

// Settles what a stop during the backup left behind: temporary files go first, then the mark
// decides. Without a mark no backup was under way. It must not run beside an install, whose ".tmp"
// files it would delete.
void FinishInterruptedBackup(const std::string& data_dir) {
  const fs::path dir = Dir(data_dir);
  std::error_code ec;
  // Half-written state files and snapshots: never whole, never named as such.
  for (const char* name : {"pending.json.tmp", "last.json.tmp", "backing-up.json.tmp"})
    fs::remove(dir / name, ec);
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // The test below matches brevane-1.0.0-20260610-020000.db.tmp and the same name with
    // "-journal" after it, but not a finished snapshot ending in ".db".
    std::string name = e.path().filename().string();
    // A snapshot being written (through ".tmp" files of its own, with SQLite's journal beside them).
    if (name.starts_with("brevane-") && name.find(".db.tmp") != std::string::npos) {
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  }
  auto text = ReadAll(BackupRecord(data_dir));
  if (!text) return;
  auto marked = DecodePending(*text);
  auto pending = LoadPending(data_dir);
  // Both records exist when the stop came between writing the pending one and lifting the mark.
  // The snapshot path ties them together, so a pending record of another install does not count.
  if (marked && pending && pending->has_value() && (*pending)->snapshot == marked->snapshot) {
    // The pending record was written: the install went ahead.
    ClearBackingUp(data_dir);
    return;
  }
  // The snapshot may already carry its final name, since the stop can come after the rename. A
  // mark that cannot be decoded names no snapshot or versions, so it is removed without a result.
  if (marked) {
    if (!marked->snapshot.empty()) fs::remove(marked->snapshot, ec);
    Result r;
    r.kind = "update";
    r.status = "failed";
    r.from_version = marked->from_version;
    r.to_version = marked->to_version;
    r.by = marked->by;
    r.message = "the install of Brevane " + marked->to_version +
                " was interrupted while the catalogue was being backed up (the program stopped): nothing "
                "was installed, and the partial backup was removed";
    (void)SaveResult(data_dir, r);
  }
  ClearBackingUp(data_dir);
}

// An absent, unreadable or damaged last.json counts as no result; ComputeRollbackInfo then refuses
// a rollback.
std::optional<Result> LoadResult(const std::string& data_dir) {
  auto text = ReadAll((fs::path(Dir(data_dir)) / "last.json").string());
  if (!text) return std::nullopt;
  auto r = DecodeResult(*text);
  if (!r) return std::nullopt;
  return *r;
}

// Takes a copy so that it can fill in an unset finish time. A result that is loaded and saved
// again keeps the time it had.
base::Status SaveResult(const std::string& data_dir, Result r) {
  if (r.finished_at == TimePoint{}) r.finished_at = std::chrono::system_clock::now();
  return WriteAtomic((fs::path(Dir(data_dir)) / "last.json").string(), EncodeResult(r));
}

// The flag is saved before the result is returned, so a stop after that loses the announcement
// instead of repeating it. If the save fails, nothing is returned and the next call tries again. A
// result 25 hours old is marked but not returned.
std::optional<Result> TakeResultToAnnounce(const std::string& data_dir, TimePoint now) {
  auto r = LoadResult(data_dir);
  if (!r || r->notified) return std::nullopt;
  r->notified = true;
  if (!SaveResult(data_dir, *r)) return std::nullopt;
  if (now - r->finished_at > std::chrono::hours(24)) return std::nullopt;
  return r;
}

// Version 1.0.0 at 02:00:00 local time on 10 June 2026 gives brevane-1.0.0-20260610-020000.db. Two
// calls with the same arguments within one second give the same name. FinishInterruptedBackup
// depends on the "brevane-" start and the ".db" end.
std::string SnapshotName(const std::string& version, TimePoint t, bool before_rollback) {
  static const auto local = base::LoadZone("Local").value();
  return "brevane-" + version + "-" + base::FormatTime(t, "%Y%m%d-%H%M%S", local) +
         (before_rollback ? "-before-rollback" : "") + ".db";
}

}  // namespace brevane::update
