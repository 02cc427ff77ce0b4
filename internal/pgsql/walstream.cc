// The WAL streaming session of one archiving job (see walstream.h): the slot, the resume point,
// pg_receivewal and the 5-second check.

#include "internal/pgsql/walstream.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "internal/engine/logreceiver.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr int64_t kDefaultSegSize = 16777216;
constexpr int64_t kLevelBytes = 40;  // a flush position this close to the end received counts as caught up

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// NULL and text that does not start with a number both give 0, which callers read as unknown or
// none.
int64_t toInt(const std::optional<std::string>& v) {
  if (!v) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  return ec == std::errc() ? n : 0;
}

// LSN 0 stands for "no position" throughout this code, so missing and malformed values end up as
// the same case.
LSN lsnOr0(const std::optional<std::string>& v) {
  if (!v || v->empty()) return LSN{};
  auto l = ParseLSN(*v);
  return l ? *l : LSN{};
}

}  // namespace

// ---- names and listing ----

std::string SlotName(int64_t job_id, std::string_view uuid) {
  // PostgreSQL allows only lower-case letters, digits and underscores in a slot name, so dashes
  // are dropped and letters lowered. Job 7 with a UUID starting 3F2504E0-4F89 gives
  // brevane_job7_3f2504e04f89. The result must stay the same between sessions, because the slot is
  // found again by this name.
  std::string hex;
  for (char c : uuid) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f')) hex += l;
    if (hex.size() == 12) break;
  }
  return fmt::format("brevane_job{}_{}", job_id, hex);
}

engine::LogInfo WALInfo() {
  engine::LogInfo i;
  i.name = "WAL";
  i.file = "WAL segment";
  i.files = "WAL segments";
  i.prefix = "wal";
  i.targets = {"time", "name", "lsn", "latest"};
  i.close = "pg_switch_wal()";
  i.recovery = true;
  return i;
}

// Names are returned relative to dir, with hold/ and the partial suffix left on, so a caller can
// join them to the folder directly. Files whose names are neither a segment nor a history file are
// ignored.
std::vector<stagedSeg> listStaged(const std::string& dir, int64_t seg_size) {
  std::vector<stagedSeg> out;
  auto read = [&](const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    // The error-code forms do not throw: a folder that is missing, as hold/ is until something is
    // set aside, simply adds nothing to the list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dc;
      if (it->is_directory(dc)) continue;
      const std::string file = it->path().filename().string();
      stagedSeg e;
      e.name = prefix + file;
      // Eight hexadecimal digits plus ".history" make the 16 characters.
      if (file.size() == 16 && file.ends_with(".history") &&
          std::all_of(file.begin(), file.begin() + 8, isUpperHex)) {
        auto tli = HistoryTLI(file);
        if (!tli) continue;
        e.history = true;
        e.tli = *tli;
        out.push_back(std::move(e));
        continue;
      }
      std::string_view seg = file;
      if (seg.ends_with(kPartialSuffix)) {
        seg.remove_suffix(kPartialSuffix.size());
        e.partial = true;
      }
      // The segment number depends on the segment size, since a name counts segments within 4 GB
      // units. A wrong size would therefore misplace segments whose names lie beyond the first
      // unit.
      auto parsed = ParseSegName(seg, static_cast<uint64_t>(seg_size));
      if (!parsed) continue;
      e.tli = parsed->tli;
      e.segno = parsed->segno;
      out.push_back(std::move(e));
    }
  };
  read(fs::path(dir) / "hold", "hold/");
  read(fs::path(dir), "");
  // History files come first, then segments by number and timeline: segment 9 of timeline 1, 9 of
  // timeline 2, then 10 of timeline 1. For equal keys the stable sort keeps the reading order, so
  // a held file precedes its namesake in the main folder.
  std::stable_sort(out.begin(), out.end(), [](const stagedSeg& a, const stagedSeg& b) {
    if (a.history != b.history) return a.history;
    if (a.segno != b.segno) return a.segno < b.segno;
    return a.tli < b.tli;
  });
  return out;
}

// The segment being received is the partial file with the highest number, and on a tie the highest
// timeline. Held partials do not count, as nothing writes to them any more. The result is empty
// when just complete segments are staged.
std::optional<stagedSeg> liveOf(const std::vector<stagedSeg>& entries) {
  std::optional<stagedSeg> best;
  for (const auto& e : entries) {
    if (!e.partial || e.history || e.held()) continue;
    if (!best || e.segno > best->segno || (e.segno == best->segno && e.tli > best->tli)) best = e;
  }
  return best;
}

// Mirrors how pg_receivewal picks its starting point from the files in its folder, so Session can
// tell beforehand where streaming will begin. Returns position 0 and timeline 0 when nothing
// usable is staged.
std::pair<LSN, uint32_t> resumeOf(const std::vector<stagedSeg>& entries, int64_t seg_size) {
  const stagedSeg* best = nullptr;
  for (const auto& e : entries) {
    if (e.history || e.held()) continue;
    // If a segment exists both complete and partial on one timeline, the partial wins, which means
    // receiving that segment again from its start.
    if (!best || e.segno > best->segno || (e.segno == best->segno && e.tli > best->tli) ||
        (e.segno == best->segno && e.tli == best->tli && e.partial && !best->partial))
      best = &e;
  }
  if (!best) return {LSN{}, 0};
  const uint64_t size = static_cast<uint64_t>(seg_size);
  // With 16 MB segments, a complete segment 5 resumes at 6 * 16777216, or 0/6000000. A partial
  // segment 6 gives the same position, because a partial segment is received again from its
  // beginning.
  return {LSN{(best->partial ? best->segno : best->segno + 1) * size}, best->tli};
}

// ---- replication commands ----

base::Result<systemIdentity> identifySystem(const base::ContextPtr& ctx, const store::Server& server) {
  // IDENTIFY_SYSTEM is a replication protocol command, so an ordinary connection would not do.
  // Connecting this way also shows, before pg_receivewal is started, whether the account and
  // pg_hba.conf permit replication.
  auto conn = ReplicationConn(ctx, server);
  if (!conn)
    return base::Fail(base::Error::WithText(
        conn.error(),
        fmt::format("replication connection: {} (the account needs REPLICATION and a 'replication' "
                    "line in pg_hba.conf)",
                    conn.error().Message())));
  auto rows = BRV_TRY((*conn)->Simple(ctx, "IDENTIFY_SYSTEM"));
  if (rows.rows.empty() || rows.rows[0].size() < 3)
    return base::Fail(base::ErrorKind::kUnavailable, "IDENTIFY_SYSTEM returned nothing");
  const auto& r = rows.rows[0];
  systemIdentity out;
  out.system_id = r[0].value_or("");
  out.timeline = static_cast<uint32_t>(toInt(r[1]));
  // Unlike the lenient helpers above, a position that does not parse is an error here, because
  // Session compares it with the slot's position.
  out.position = BRV_TRY(ParseLSN(r[2].value_or("")));
  return out;
}

base::Result<std::optional<LSN>> timelineFork(const base::ContextPtr& ctx, const store::Server& server,
                                              uint32_t server_tli, uint32_t staged_tli) {
  // Timeline 1 has no history file, and a staged timeline equal to or above the server's cannot be
  // its ancestor. The empty result makes Session treat differing timelines as unrelated.
  if (server_tli < 2 || staged_tli >= server_tli) return std::optional<LSN>{};
  auto conn = ReplicationConn(ctx, server);
  if (!conn) return base::Fail(base::Error::Wrap(conn.error(), "replication connection"));
  auto rows = BRV_TRY((*conn)->Simple(ctx, fmt::format("TIMELINE_HISTORY {}", server_tli)));
  if (rows.rows.empty() || rows.rows[0].size() < 2)
    return base::Fail(base::ErrorKind::kUnavailable, "TIMELINE_HISTORY returned nothing");
  // The first column is the history file's name and the second its content, which is searched for
  // the point where staged_tli was left.
  return HistoryFork(rows.rows[0][1].value_or(""), staged_tli);
}

// ---- the stream ----

walStream::walStream(const engine::LogHost& host) : h_(host), slot_(SlotName(host.job_id, host.job_uuid)) {}
walStream::~walStream() = default;

tasklog::Logger& walStream::log() { return engine::HostLog(h_); }

// The host's callbacks are optional; without one the change is dropped, and status() below returns
// a default status.
void walStream::update(const std::function<void(engine::LogStatus&)>& change) {
  if (h_.update) h_.update(change);
}

engine::LogStatus walStream::status() { return h_.status ? h_.status() : engine::LogStatus{}; }

void walStream::kick() {
  if (h_.kick) h_.kick();
}

// Takes mu_ itself, so it is called before that lock is taken, not under it. Until a session has
// read the server's setting, the default size applies.
int64_t walStream::segSizeOr() {
  std::lock_guard lock(mu_);
  return seg_size_ > 0 ? seg_size_ : kDefaultSegSize;
}

std::string walStream::kept() {
  std::lock_guard lock(mu_);
  return kept_;
}

std::vector<stagedSeg> walStream::staged() { return listStaged(h_.dir, segSizeOr()); }

std::pair<LSN, uint32_t> walStream::resumePoint() { return resumeOf(staged(), segSizeOr()); }

// Moves the staged files into hold/, so pg_receivewal finds nothing to continue from and starts at
// the slot. Closed still lists the moved files, so they can be stored. Session calls this before
// the receiver starts, while nothing is writing to the folder.
base::Status walStream::hold() {
  const fs::path folder = fs::path(h_.dir) / "hold";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::OsError("mkdir", folder.string(), errno));
  {
    std::lock_guard flock(file_mu_);
    const std::string keep = kept();
    for (const auto& e : staged()) {
      if (e.held()) continue;
      const fs::path from = fs::path(h_.dir) / e.name;
      std::error_code ec;
      // The kept segment is stored already; moved to hold/ it would no longer match the kept name,
      // and Closed would offer it again.
      if (e.name == keep) {
        fs::remove(from, ec);
        continue;
      }
      fs::rename(from, folder / e.name, ec);
      // Stops at the first failure, because a file left in the main folder would still decide
      // where streaming resumes. A later call skips what has already been moved.
      if (ec) return base::Fail(base::OsError("rename", from.string(), ec.value()));
    }
  }
  std::lock_guard lock(mu_);
  kept_.clear();
  return base::Ok();
}

// The wal_status column exists from PostgreSQL 13 on. Older servers get an empty text in its
// place, which keeps the four columns alike but means a lost slot is not recognised there. No row
// leaves exists false.
base::Result<slotState> walStream::slotState(const base::ContextPtr& ctx, Conn& conn, int major) {
  const std::string sql =
      major < 13
          ? "SELECT active, coalesce(active_pid, 0), coalesce(restart_lsn::text, ''), ''::text FROM "
            "pg_replication_slots WHERE slot_name = $1"
          : "SELECT active, coalesce(active_pid, 0), coalesce(restart_lsn::text, ''), coalesce(wal_status, "
            "'') FROM pg_replication_slots WHERE slot_name = $1";
  auto rows = BRV_TRY(conn.Query(ctx, sql, {slot_}));
  // The type needs its namespace here, because inside the class the method of the same name hides
  // it.
  pgsql::slotState out;
  if (rows.rows.empty() || rows.rows[0].size() < 4) return out;
  const auto& r = rows.rows[0];
  out.exists = true;
  out.active = r[0].value_or("") == "t";
  out.pid = toInt(r[1]);
  out.restart = lsnOr0(r[2]);
  out.status = r[3].value_or("");
  return out;
}

// A failure is logged and not returned, so a server that refuses the switch does not end the
// stream.
void walStream::switchWAL(const base::ContextPtr& ctx, Conn& conn, bool standby, const std::string& reason) {
  if (standby) {
    log().Printf(
        "Cannot close the current WAL segment on a standby ({}): it is closed when the primary switches",
        reason);
    return;
  }
  auto c = base::WithTimeout(ctx, std::chrono::seconds(30));
  auto res = conn.Query(c, "SELECT pg_switch_wal()");
  c->Cancel();
  if (!res) {
    {
      std::lock_guard lock(mu_);
      // Stops the scheduled switches in monitor, which would otherwise repeat the same refusal. A
      // switch on request is still attempted.
      no_switch_ = true;
    }
    log().Printf(
        "Cannot close the current WAL segment (pg_switch_wal() needs a superuser or GRANT EXECUTE ON "
        "FUNCTION "
        "pg_switch_wal() TO the account): {}",
        res.error().Message());
    return;
  }
  const auto now = Clock::now();
  // monitor reads this time and waits at least h_.rotate_minute before another scheduled switch,
  // giving the new segment time to appear.
  update([&](engine::LogStatus& s) { s.rotated_at = now; });
  log().Printf("Asked the server to close the current WAL segment ({})", reason);
}

// Compares what the server has written with what has arrived on disk and publishes the difference.
// A failed query does not end the session: the local figures are still updated, the server's are
// left as they were, and stalling is not judged.
base::Status walStream::monitor(const base::ContextPtr& ctx, Conn& conn, bool standby) {
  // pg_current_wal_flush_lsn() raises an error during recovery, so a standby is asked for what it
  // has received. On a primary the flushed position is the right measure, as WAL is not sent
  // before it is flushed.
  const std::string pos_fn = standby ? "pg_last_wal_receive_lsn()" : "pg_current_wal_flush_lsn()";
  auto c = base::WithTimeout(ctx, std::chrono::seconds(20));
  auto q = conn.Query(c,
                      fmt::format("SELECT p.pos::text, s.restart_lsn::text, coalesce(pg_wal_lsn_diff(p.pos, "
                                  "s.restart_lsn)::bigint, 0) FROM (SELECT {} AS pos) p LEFT JOIN "
                                  "pg_replication_slots s ON s.slot_name = $1",
                                  pos_fn),
                      {slot_});
  c->Cancel();
  const bool ok = q.has_value();
  LSN position{}, slot_at{};
  int64_t retained = 0;
  if (ok && !q->rows.empty() && q->rows[0].size() >= 3) {
    position = lsnOr0(q->rows[0][0]);
    slot_at = lsnOr0(q->rows[0][1]);
    retained = toInt(q->rows[0][2]);
  }

  const int64_t seg_size = segSizeOr();
  const auto staged = listStaged(h_.dir, seg_size);
  const auto live = liveOf(staged);
  bool changed = false;
  walTail* tail = nullptr;
  std::string name;
  {
    std::lock_guard lock(mu_);
    // Between two segments there may be no partial file; the previous name and tail then stay in
    // place until the next one appears.
    if (live) {
      const std::string bare(TrimPartial(live->name));
      if (bare != current_ || !tail_) {
        current_ = bare;
        tail_ = std::make_unique<walTail>((fs::path(h_.dir) / live->name).string());
        changed = true;
      }
    }
    tail = tail_.get();
    name = current_;
  }
  if (changed) kick();
  // Only this thread replaces tail_, so the pointer stays valid outside the lock.
  SegInfo info{};
  if (tail) {
    // The receiver renames the partial file when the segment is complete, which can happen between
    // the listing and this read, so a missing file is not worth a message.
    if (auto st = tail->Update(); !st && !st.error().Is(base::ErrorKind::kNotFound))
      log().Printf("Cannot read {}: {}", fs::path(tail->path()).filename().string(), st.error().Message());
    info = tail->info();
  }
  const LSN end = info.end;
  // How far the stream has come. The live segment's file is made before its first bytes arrive, and
  // a receiver that hangs in between would otherwise show no lag and never be judged stalled: until
  // the segment has a page, what has arrived ends where the staged WAL ends, and with nothing staged
  // yet at the slot's position.
  LSN arrived = end;
  if (arrived.value == 0) arrived = resumeOf(staged, seg_size).first;
  if (arrived.value == 0) arrived = slot_at;
  const auto now = Clock::now();
  int64_t lag = 0;
  // Positions are unsigned and the server was asked before the file was read, so the stream may
  // already be ahead; without the comparison the subtraction would wrap to a huge lag.
  if (ok && arrived.value != 0 && arrived < position) lag = static_cast<int64_t>(position.value - arrived.value);
  // With the server at 0/5000028 and the stream at 0/5000000 the difference is 40 bytes and counts
  // as none; 41 bytes would be reported as lag.
  if (lag <= kLevelBytes) lag = 0;

  bool stalled = false, no_switch = false;
  {
    std::lock_guard lock(mu_);
    cur_ = info;
    // A change of position in either direction restarts the stall clock.
    if (arrived != last_end_) {
      last_end_ = arrived;
      last_grow_ = now;
    }
    // Stalled means the server is known to be ahead and nothing has moved for longer than the
    // limit. An idle server has no lag, so quiet periods do not end the session however long they
    // last.
    stalled = ok && lag > 0 && now - last_grow_ > h_.stall_limit;
    name = current_;
    no_switch = no_switch_;
  }

  bool recent = false;
  const bool timed = info.timed > 0;
  update([&](engine::LogStatus& s) {
    s.current_file = name;
    if (end.value != 0) s.received_bytes = static_cast<int64_t>(end.value - info.start.value);
    if (timed) s.received_at = info.last;
    if (ok) {
      s.server_position = position.String();
      s.checked_at = now;
      s.lag_bytes = lag;
      s.slot_retained_bytes = retained;
      s.lag_seconds = 0;
      // Measured from the newest timed record received, so it tells how old the archived data is,
      // not how long the transfer will take.
      if (lag > 0 && s.received_at)
        s.lag_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *s.received_at).count();
      if (lag == 0 && end.value != 0) s.caught_up_at = now;
    }
    // Worked out inside the callback because rotated_at lives in the status. It is read further
    // down, so the host has to run the change before update returns.
    recent = s.rotated_at && now - *s.rotated_at < h_.rotate_minute;
  });

  {
    std::lock_guard lock(mu_);
    const std::string text = ok ? std::string() : q.error().Message();
    // The check repeats every few seconds, so an error is logged when its text changes, not on
    // each pass. A success clears the text, and the same failure is reported again if it returns.
    if (!ok && text != last_err_) log().Printf("Cannot read the server's WAL position: {}", text);
    last_err_ = text;
  }
  // Comes after the status update, so the lag that led to the failure is already visible.
  if (stalled) return base::Fail(engine::ErrNoNewData());

  if (!h_.store) return base::Ok();
  // The job is loaded again on each check, so a changed rotation interval takes effect without
  // restarting the stream.
  auto job = h_.store->GetJob(h_.job_id);
  if (!job) return base::Ok();
  const int m = job->options.binlog_rotate_minutes;
  // With m = 15 and a rotate_minute of one minute, a segment whose first timed record is from
  // 10:00 is closed from 10:15 on. A segment without a timed record is left open, so an idle
  // server is not made to fill the archive with nearly empty segments.
  if (m > 0 && !no_switch && !standby && ok && timed && !recent && now - info.first >= m * h_.rotate_minute)
    switchWAL(ctx, conn, standby, fmt::format("every {} minutes", m));
  return base::Ok();
}

// The order matters: server settings, then the slot, then timeline and gap checks on the staged
// files, and the receiver last, because it takes its starting point from the folder and slot those
// steps leave behind. The SQL connection stays open for the checks and switches during streaming.
base::Status walStream::Session(const base::ContextPtr& ctx, const store::Job&, const store::Server& server,
                                engine::WakeQueue& rotate) {
  auto conn_r = Connect(ctx, server, "");
  if (!conn_r) return base::Fail(base::Wrap(conn_r.error(), "cannot connect to {}", server.name));
  std::unique_ptr<Conn> conn = std::move(*conn_r);
  // The connection is closed when the session ends (its destructor sends the goodbye itself).

  auto row = BRV_TRY(conn->Query(
      ctx,
      "SELECT current_setting('server_version'), current_setting('server_version_num')::int, "
      "current_setting('wal_level'), pg_size_bytes(current_setting('wal_segment_size')), "
      "pg_is_in_recovery(), "
      "coalesce((SELECT rolreplication OR rolsuper FROM pg_roles WHERE rolname = current_user), false)"));
  if (row.rows.empty() || row.rows[0].size() < 6)
    return base::Fail(base::ErrorKind::kUnavailable, "the server's settings could not be read");
  const auto& r = row.rows[0];
  const std::string version = r[0].value_or("");
  // server_version_num 160003 gives major version 16.
  const int major = static_cast<int>(toInt(r[1]) / 10000);
  const std::string wal_level = r[2].value_or("");
  const int64_t seg_size = toInt(r[3]);
  const bool standby = r[4].value_or("") == "t";
  const bool can_replicate = r[5].value_or("") == "t";
  if (major < 10)
    return base::Fail(base::ErrorKind::kInvalid, "PostgreSQL {} is too old for WAL archiving (10 or newer)",
                      version);
  if (wal_level == "minimal")
    return base::Fail(
        base::ErrorKind::kInvalid,
        "wal_level is minimal on the server: set it to replica (restart needed) to archive WAL");
  if (!can_replicate)
    return base::Fail(
        base::ErrorKind::kPermission,
        "the account {} needs the REPLICATION attribute (ALTER ROLE {} REPLICATION) to archive WAL",
        server.username, QuoteIdent(server.username));
  {
    std::lock_guard lock(mu_);
    // Must be set before the staged files are listed below, since their segment numbers and the
    // resume point are computed from it.
    seg_size_ = seg_size;
  }

  const auto ident = BRV_TRY(identifySystem(ctx, server));
  if (!h_.tools) return base::Fail(base::ErrorKind::kInternal, "no tool registry");
  const auto tool = BRV_TRY(h_.tools->PGFor("pg_receivewal", major));

  auto slot_r = slotState(ctx, *conn, major);
  if (!slot_r) return base::Fail(base::Wrap(slot_r.error(), "reading replication slot {}", slot_));
  pgsql::slotState slot = *slot_r;
  // A lost slot cannot be used again. Once the gap is reported and the slot dropped, clearing the
  // local state lets the creation step below make a new one.
  if (slot.exists && slot.status == "lost") {
    const std::string missing = fmt::format(
        "the server removed WAL that replication slot {} still needed (max_slot_wal_keep_size)", slot_);
    log().Printf(
        "WARNING: {} — the archive has a gap; PITR cannot cross it, the next base backup starts a new chain",
        missing);
    if (h_.gap) h_.gap(missing);
    if (auto d = conn->Query(ctx, "SELECT pg_drop_replication_slot($1)", {slot_}); !d)
      return base::Fail(base::Wrap(d.error(), "dropping the lost slot {}", slot_));
    slot = {};
  }
  if (slot.exists && slot.active && slot.pid > 0) {
    log().Printf("Slot {} is still in use by an earlier stream of this job (process {}) — ending it", slot_,
                 slot.pid);
    (void)conn->Query(ctx, "SELECT pg_terminate_backend($1)", {std::to_string(slot.pid)});
    // The ended walsender lets go of the slot only once its process has exited, which a loaded
    // server can take seconds for; a stream started before that is refused ("active for PID").
    const int64_t held_by = slot.pid;
    // A steady clock keeps the 30 seconds right even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      slot = BRV_TRY(slotState(ctx, *conn, major));
      // Waiting also ends when a different process holds the slot, since the one that was asked to
      // end has then let go.
      if (!slot.exists || !slot.active || slot.pid != held_by) break;
      if (std::chrono::steady_clock::now() >= until)
        return base::Fail(base::ErrorKind::kUnavailable,
                          "replication slot {} is still held by process {} 30 s after it was asked to end",
                          slot_, held_by);
      BRV_TRY(base::Sleep(ctx, std::chrono::milliseconds(100)));
    }
  }
  if (!slot.exists) {
    // The second argument reserves WAL at once. Without it the slot would have no restart position
    // until a receiver first connects, and WAL could be removed before then.
    if (auto cr = conn->Query(ctx, "SELECT pg_create_physical_replication_slot($1, true)", {slot_}); !cr)
      return base::Fail(base::Wrap(cr.error(), "creating replication slot {}", slot_));
    slot = BRV_TRY(slotState(ctx, *conn, major));
    log().Printf(
        "Created replication slot {} at {}: the server keeps its WAL until Brevane has received it (drop the "
        "slot "
        "by hand if Brevane is removed)",
        slot_, slot.restart);
  }

  // Staged WAL that no longer continues on the server's timeline is set aside.
  auto [resume, staged_tli] = resumePoint();
  // Suppose the staged WAL ends at 0/6000000. If the server left the old timeline at 0/6800000,
  // what is staged belongs to both histories and streaming continues from it. If it left at
  // 0/5800000, the staged files hold WAL the server's history does not share, and they are set
  // aside.
  if (resume.value != 0 && staged_tli != ident.timeline) {
    auto fork = timelineFork(ctx, server, ident.timeline, staged_tli);
    if (!fork)
      return base::Fail(base::Wrap(fork.error(), "reading the history of timeline {}", ident.timeline));
    if (*fork && **fork < resume) {
      log().Printf(
          "The server's timeline {} left timeline {} at {}, before the archived WAL ends ({}) — e.g. the "
          "cluster was "
          "restored to an earlier point: the archive keeps timeline {} as it is, streaming continues on "
          "timeline {} "
          "from the slot",
          ident.timeline, staged_tli, **fork, resume, staged_tli, ident.timeline);
      BRV_TRY(hold());
    } else if (!*fork) {
      log().Printf(
          "The archived WAL is on timeline {}, which is not in the history of the server's timeline {}: the "
          "archive "
          "keeps it as it is, streaming continues on timeline {} from the slot",
          staged_tli, ident.timeline, ident.timeline);
      BRV_TRY(hold());
    }
  }
  // A slot that starts after the staged WAL ends leaves a gap. pg_receivewal begins a segment at its
  // start and the server keeps whole segments, so a slot whose oldest WAL lies in the segment being
  // resumed still covers it.
  std::tie(resume, staged_tli) = resumePoint();
  const uint64_t seg = static_cast<uint64_t>(seg_size > 0 ? seg_size : kDefaultSegSize);
  // The slot's position is rounded down to its segment. With 16 MB segments and a resume point of
  // 0/6000000, a slot at 0/6A00000 rounds to 0/6000000 and covers it, while one at 0/7000100
  // rounds to 0/7000000 and leaves a gap.
  if (resume.value != 0 && LSN{slot.restart.Segment(seg) * seg} > resume) {
    const std::string missing =
        fmt::format("the server no longer has the WAL from {} (the slot starts at {})", resume, slot.restart);
    log().Printf(
        "WARNING: {} — the archive has a gap; PITR cannot cross it, the next base backup starts a new chain",
        missing);
    if (h_.gap) h_.gap(missing);
    // The older files must leave the main folder, or pg_receivewal would ask for WAL from their
    // end, which the server no longer has.
    BRV_TRY(hold());
    resume = LSN{};  // streaming starts at the slot now
  } else if (resume.value == 0 && major < 15 &&
             ident.position.value > slot.restart.value + static_cast<uint64_t>(seg_size)) {
    // From version 15 pg_receivewal can ask the server for the slot's restart position when its
    // folder is empty; earlier versions begin at the server's current position.
    log().Printf(
        "WARNING: nothing staged and PostgreSQL {} cannot resume from the slot: streaming starts at the "
        "server's "
        "position {}, WAL since {} is not archived",
        major, ident.position, slot.restart);
  }

  // Lies inside the staging folder, where listStaged passes over it because it is a directory.
  const std::string conn_dir = (fs::path(h_.dir) / ".conn").string();
  // Password files an earlier session left behind (a crash skips the removal) go first.
  {
    std::error_code ec;
    fs::remove_all(conn_dir, ec);
  }
  // Declared before the child, so it is destroyed after it, and the password file outlives the
  // process that reads it. Early returns below clean up as well.
  engine::RemoveOnExit clean(conn_dir);
  const auto pass = BRV_TRY(WritePassFile(conn_dir, server));
  const std::string conninfo = BRV_TRY(ConnInfo(server, "postgres", conn_dir, tool.major));

  engine::ReceiverChild::Spec spec;
  spec.program = tool.path;
  // With --no-loop pg_receivewal exits on a lost connection instead of reconnecting by itself, so
  // a new session repeats the slot, timeline and gap checks. --no-password keeps it from waiting
  // at a prompt nobody would answer.
  spec.args = {"--directory=" + h_.dir, "--slot=" + slot_,     "--no-loop", "--no-password", "--verbose",
               "--status-interval=10",  "--dbname=" + conninfo};
  spec.env = execx::Environ();
  spec.env.insert(spec.env.end(), pass.begin(), pass.end());
  // The C locale keeps the tool's messages in English whatever the host's language is.
  for (const char* e : {"LC_ALL=C", "LC_MESSAGES=C", "LANG=C", "LANGUAGE=C"}) spec.env.emplace_back(e);
  spec.wait_delay = std::chrono::seconds(15);
  spec.prefix = "[pg_receivewal] ";
  auto child = BRV_TRY(engine::ReceiverChild::Start(ctx, log(), std::move(spec)));

  const auto began = Clock::now();
  {
    std::lock_guard lock(mu_);
    // Starts the stall clock afresh; a time left from an earlier session could make the first
    // check report a stall at once.
    last_grow_ = began;
    last_end_ = LSN{};
  }
  update([&](engine::LogStatus& s) {
    s.state = engine::kArchiverStreaming;
    s.since = began;
    s.next_try.reset();
    s.slot = slot_;
  });
  log().Printf("Streaming WAL from {} (PostgreSQL {}, {}, system {}, timeline {}) through slot {}, from {}",
               server.name, version, standby ? "standby" : "primary", ident.system_id, ident.timeline, slot_,
               resume.value == 0 ? std::string("the slot") : resume.String());

  engine::ReceiverChild::Loop loop;
  loop.interval = h_.check_every;
  loop.tick = [&] { return monitor(ctx, *conn, standby); };
  loop.rotate = [&] { switchWAL(ctx, *conn, standby, "on request"); };
  loop.ended = [&](const base::Status& e, const std::string& text) -> base::Status {
    // A cancelled context is reported as such, so a deliberate stop does not look like a failure
    // of the tool.
    if (ctx->Done()) return ctx->Err();
    // Even exit status 0 becomes an error below, because the receiver is meant to run until it is
    // stopped.
    const std::string ev = e ? fmt::format("exit status {}", child->ExitCode()) : e.error().Message();
    if (!text.empty())
      return base::Fail(base::ErrorKind::kToolFailed, "pg_receivewal stopped ({}): {}", ev, log().Mask(text));
    return base::Fail(base::ErrorKind::kToolFailed, "pg_receivewal stopped: {}", ev);
  };
  return child->Run(ctx, rotate, loop);
}

std::unique_ptr<engine::LogStream> NewWALStream(const engine::LogHost& host) {
  return std::make_unique<walStream>(host);
}

}  // namespace brevane::pgsql
