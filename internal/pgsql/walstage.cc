// What the runner's uploader and recovery tasks do with a job's staged WAL (see walstream.h):
// the files ready to store, sealing one, deleting or keeping it once stored, the segment being
// received and a copy of it, and dropping the replication slot when archiving ends.

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/filecopy.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/walstream.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;

namespace {

// A complete segment's name: 24 upper-case hexadecimal digits.
bool plainSegmentName(std::string_view name) {
  // The length test already turns away history files (16 characters), partial files and names
  // under hold/, so Archived deletes those instead of keeping them.
  if (name.size() != 24) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// Seal, Current and Snapshot share this. It marks the segment partial by default, so Seal has to
// erase that key for a complete one. A name that does not parse gives timeline 0 and segment 0,
// not an error.
engine::Meta segMeta(const std::string& name, const SegInfo& info) {
  engine::Meta m;
  const auto parsed = ParseSegName(name, info.seg_size);
  m["tli"] = parsed ? parsed->tli : 0u;
  m["segno"] = parsed ? parsed->segno : uint64_t{0};
  // As text, the 64-bit identifier survives JSON readers that hold numbers as doubles, which are
  // exact only up to 2^53.
  m["system_id"] = std::to_string(info.sys_id);
  m["seg_size"] = info.seg_size;
  m["start"] = info.start.String();
  m["end"] = info.end.String();
  m["partial"] = true;
  if (!info.points.empty()) m["points"] = store::Json(info.points);
  return m;
}

// Leaves out the live partial, which is still being written, and the kept segment, which is
// already stored. An older partial and files under hold/ are returned too, in the order listStaged
// sorts them.
std::vector<std::string> walStream::Closed() {
  const auto entries = staged();
  const auto live = liveOf(entries);
  const std::string keep = kept();
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.name == keep || (live && e.name == live->name)) continue;
    out.push_back(e.name);
  }
  return out;
}

base::Result<engine::LogFileInfo> walStream::Seal(const base::ContextPtr&, const store::Job&,
                                                  const std::string& name) {
  const fs::path path = fs::path(h_.dir) / name;
  // The name may come as hold/NAME; dropping the folder gives the bare name that is parsed below
  // and reported in the result.
  const std::string base_name = path.filename().string();
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return base::Fail(base::OsError("stat", path.string(), errno));
  const int64_t size = sb.st_size;
  engine::LogFileInfo out;
  out.name = base_name;
  out.size = size;
  // A history file is text without WAL records, so it has to return before the segment scan, which
  // would reject it.
  if (auto tli = HistoryTLI(base_name)) {
    out.meta["history"] = true;
    out.meta["tli"] = *tli;
    out.meta["pinned"] = true;
    return out;
  }
  std::string_view seg = base_name;
  const bool partial = seg.ends_with(kPartialSuffix);
  if (partial) seg.remove_suffix(kPartialSuffix.size());
  const SegInfo info = BRV_TRY(ScanSegment(path.string()));
  if (info.sys_id == 0 || info.records == 0) {
    // A partial file can exist before its first bytes arrive, so one without a valid record is
    // skipped. A complete segment in the same state is an error.
    if (partial) return engine::LogFileInfo{.skip = true};
    return base::Fail(base::ErrorKind::kInvalid, "not a WAL segment, or no valid record in it");
  }
  const auto parsed = ParseSegName(seg, info.seg_size);
  // The position in the content must match the name. With 16 MB segments, segment 5 must start at
  // 5 * 16777216 = 83886080, which is 0/5000000; a file copied under another name fails here.
  if (!parsed || LSN{parsed->segno * info.seg_size} != info.start)
    return base::Fail(base::ErrorKind::kInvalid, "the file does not hold segment {} (it starts at {})", seg,
                      info.start);
  if (!partial && static_cast<uint64_t>(size) != info.seg_size)
    return base::Fail(base::ErrorKind::kInvalid, "incomplete segment ({} of {} bytes)", size, info.seg_size);
  out.seq = static_cast<int64_t>(parsed->segno);
  if (info.timed > 0) {
    out.first = info.first;
    out.last = info.last;
  }
  out.meta = segMeta(std::string(seg), info);
  if (!partial) out.meta.erase("partial");
  if (info.wal_switch) out.meta["switch"] = true;
  return out;
}

// The newest complete segment stays on disk after it is stored, because resumeOf and pg_receivewal
// both find the place to continue from the files in the folder. Its predecessor goes once a newer
// one is stored.
void walStream::Archived(const std::string& name) {
  // Keeps files from vanishing while Snapshot copies them or hold moves them. Where both locks are
  // held, file_mu_ is taken before mu_; the reverse order could deadlock.
  std::lock_guard flock(file_mu_);
  std::error_code ec;
  if (name.find('/') != std::string::npos || !plainSegmentName(name)) {
    fs::remove(fs::path(h_.dir) / name, ec);
    return;
  }
  bool newer = false;
  std::string previous;
  {
    std::lock_guard lock(mu_);
    const uint64_t size = static_cast<uint64_t>(seg_size_ > 0 ? seg_size_ : 16777216);
    const auto mine = ParseSegName(name, size);
    const auto theirs = kept_.empty() ? std::nullopt : ParseSegName(kept_, size);
    // With segment 7 kept, storing 8 makes 8 the kept one and deletes 7, while storing 5 late
    // deletes 5. The timeline is not compared, so the same number on another timeline replaces the
    // kept one.
    newer = kept_.empty() || !theirs || (mine && mine->segno >= theirs->segno);
    if (newer) {
      previous = kept_;
      kept_ = name;
    }
  }
  // Storing the same segment twice must not delete it, hence the comparison of the two names.
  if (newer && !previous.empty() && previous != name) fs::remove(fs::path(h_.dir) / previous, ec);
  if (!newer) fs::remove(fs::path(h_.dir) / name, ec);
}

engine::LogCurrent walStream::Current() {
  // Taken before mu_ is locked, so the host's callback does not run while this lock is held.
  auto st = status();
  std::lock_guard lock(mu_);
  engine::LogCurrent out;
  out.name = current_;
  out.status = std::move(st);
  if (!current_.empty() && cur_.records > 0) {
    // The distance between WAL positions, not the length of the file on disk.
    out.size = static_cast<int64_t>(cur_.end.value - cur_.start.value);
    out.events = true;
    out.first = cur_.first;
    out.last = cur_.last;
    out.meta = segMeta(current_, cur_);
  }
  return out;
}

base::Result<engine::LogSnapshot> walStream::Snapshot(const std::string& dest) {
  std::lock_guard flock(file_mu_);
  // The status is read before the copy: a position checked earlier is covered by the bytes copied
  // later, while one read afterwards could promise more than the copy holds.
  const auto st = status();
  std::string cur;
  {
    std::lock_guard lock(mu_);
    cur = current_;
  }
  if (cur.empty()) return base::Fail(base::ErrorKind::kUnavailable, "no WAL segment is being received yet");
  auto copied = base::CopyFile((fs::path(h_.dir) / (cur + std::string(kPartialSuffix))).string(), dest);
  if (!copied && copied.error().Is(base::ErrorKind::kNotFound)) {
    // pg_receivewal completed that segment since the last check and went on to the next: the one
    // being received is the newest partial file in the folder, and the caller sees the new name.
    if (auto live = liveOf(listStaged(h_.dir, segSizeOr())); live && TrimPartial(live->name) != cur) {
      cur = std::string(TrimPartial(live->name));
      copied = base::CopyFile((fs::path(h_.dir) / live->name).string(), dest);
    } else {
      // Completed, and no data of the next one has come yet (so no newer partial file): the
      // segment is whole under its own name until it is stored, and holds all the partial held.
      copied = base::CopyFile((fs::path(h_.dir) / cur).string(), dest);
    }
  }
  BRV_TRY(std::move(copied));
  // Scans the copy, not the source, so the end and times describe exactly what was copied even
  // while the receiver keeps writing.
  const SegInfo info = BRV_TRY(ScanSegment(dest));
  engine::LogSnapshot out;
  out.name = cur;
  out.size = static_cast<int64_t>(info.end.value - info.start.value);
  out.last = info.last;
  out.meta = segMeta(cur, info);
  if (st.Level(cur, std::chrono::seconds(60))) {
    out.caught_up = true;
    if (st.checked_at) out.checked_at = *st.checked_at;
  }
  return out;
}

// Works on a best-effort basis: a failure is logged with the SQL to run by hand, since a slot left
// behind makes the server retain WAL.
void walStream::Release(const base::ContextPtr& ctx, const store::Server& server, tasklog::Logger& log) {
  auto conn = Connect(ctx, server, "");
  if (!conn) {
    log.Printf(
        "WARNING: could not connect to drop replication slot {} ({}) — drop it on {}: SELECT "
        "pg_drop_replication_slot('{}');",
        slot_, conn.error().Message(), server.name, slot_);
    return;
  }
  // The server refuses to drop an active slot, so this waits a second between passes. The process
  // holding it is asked to end at pass 4, and after pass 11, about 10 seconds in, the drop is
  // tried regardless.
  for (int pass = 1;; ++pass) {
    auto rows = (*conn)->Query(ctx,
                               "SELECT active, coalesce(active_pid, 0) FROM pg_replication_slots WHERE "
                               "slot_name = $1",
                               {slot_});
    if (rows && rows->rows.empty()) return;  // no slot to drop
    // A failed query still leads to the drop below, whose own error is then logged.
    if (!rows || rows->rows[0].size() < 2) break;
    const bool active = rows->rows[0][0].value_or("") == "t";
    const std::string pid = rows->rows[0][1].value_or("0");
    if (!active || pid == "0" || pid.starts_with('-') || pass == 11) break;
    if (pass == 4) (void)(*conn)->Query(ctx, "SELECT pg_terminate_backend($1)", {pid});
    if (!base::Sleep(ctx, std::chrono::seconds(1))) break;
  }
  if (auto d = (*conn)->Query(ctx, "SELECT pg_drop_replication_slot($1)", {slot_}); !d) {
    log.Printf(
        "WARNING: could not drop replication slot {} ({}) — drop it on {}: SELECT "
        "pg_drop_replication_slot('{}');",
        slot_, d.error().Message(), server.name, slot_);
    return;
  }
  log.Printf("WAL archiving is off: dropped replication slot {}, the server no longer keeps WAL for Brevane",
             slot_);
}

}  // namespace brevane::pgsql
