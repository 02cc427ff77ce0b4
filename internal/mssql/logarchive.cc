// The log archiver of SQL Server: a session takes a BACKUP LOG of every eligible database of the job
// at a fixed interval (or at once on a rotate request) into the server's backup folder, reads its
// header and the marks in its range, and stages it in the job's folder as "%08d-<db>.trn" beside a
// JSON header sidecar; the runner's uploader stores what Closed lists and reports it Archived.
//
// A log backup truncates the server's log, so once taken it is the only copy of that part of the
// log: it is never deleted before it is staged. When its header cannot be read or the move into
// the staging folder fails, the file stays in the backup folder, its name is noted in the staging
// folder ("held-….json", so that a restart finds it again) and the next pass tries again before it
// takes another log backup of that database; the failure is reported every pass until then. A
// BACKUP LOG that failed without SQL Server saying so (a lost connection, a cancel) may still have
// finished and truncated the log, so its file is held the same way, marked unsure: the next pass
// stages it when its header or msdb's history shows the backup, and removes it only when neither
// does. A held file that disappeared from the folder breaks the chain: that is reported once, the
// note is dropped and log backups go on (a full backup restarts point-in-time coverage).
//
// Threads: Session runs on the archiver's thread; Closed, Seal and Archived on the uploader's. mu_
// serialises staging (sequence number, sidecar, move) against Closed and Archived. last_ and the
// held list are the session's own.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/base/flags.h"
#include "internal/base/io.h"
#include "internal/base/json_number.h"
#include "internal/base/json_read.h"
#include "internal/engine/env.h"
#include "internal/mssql/conn.h"
#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mssql {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kDefaultInterval = std::chrono::minutes(15);
constexpr std::string_view kHeldPrefix = "held-";

// SQL Server's answers to an account without a right: CREATE DATABASE (262, RESTORE HEADERONLY),
// an object's permission (229, 230), a database it may not enter (916), others (297, 300, 15247).
bool denied(const base::Error& err) { return HasNumber(err, {262, 229, 230, 297, 300, 916, 15247}); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

base::Status writeFile(const std::string& path, std::string_view data) {
  auto out = BRV_TRY(base::FileWriter::Create(path, 0600));
  auto st = out->Write(std::as_bytes(std::span(data.data(), data.size())));
  auto synced = st ? out->Sync() : base::Status(base::Ok());
  auto closed = out->Close();
  if (!st) return st;
  if (!synced) return synced;
  return closed;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrorKind::kNotFound, "cannot open {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A log backup SQL Server wrote that is not staged yet.
struct held {
  std::string database;
  std::string file;  // its name in the backup folder
  std::optional<Header> header;
  int64_t taken = 0;    // when SQL Server wrote it (Unix nanoseconds): the order to stage in
  bool unsure = false;  // the statement failed on the client's side: SQL Server may not have finished it
  std::optional<int> offset{};  // the server's offset from UTC in the pass that took it (minutes)
};

// Whether SQL Server itself answered that the statement failed (an error message of severity 11
// or more), as opposed to a failure on the client's side (connection, cancel, time-out).
bool serverRefused(const base::Error& err) {
  auto msgs = ServerMessages(err);
  return std::any_of(msgs.begin(), msgs.end(), [](const ServerMessage& m) { return m.severity > 10; });
}

class logStream final : public engine::LogStream {
 public:
  explicit logStream(const engine::LogHost& host) : h_(host) {}

  void Archived(const std::string& name) override {
    std::lock_guard lock(mu_);
    std::error_code ec;
    fs::remove(fs::path(h_.dir) / name, ec);
    fs::remove(fs::path(h_.dir) / (name + ".json"), ec);
  }

  std::vector<std::string> Closed() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(h_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      std::string name = it->path().filename().string();
      if (!StagedSeq(name)) continue;
      if (!fs::is_regular_file(it->path().string() + ".json", e2)) continue;
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  engine::LogCurrent Current() override {
    engine::LogCurrent c;
    if (h_.status) c.status = h_.status();
    return c;
  }

  void Release(const base::ContextPtr&, const store::Server&, tasklog::Logger& log) override {
    log.Printf(
        "Log backups stopped: the transaction log of databases in the FULL recovery model keeps growing "
        "until "
        "another log backup runs (or the database switches to SIMPLE)");
  }

  base::Result<engine::LogFileInfo> Seal(const base::ContextPtr&, const store::Job& job,
                                         const std::string& name) override {
    // Only the newest earlier file of the same database matters, so one query with a limit finds it
    // (reading every record would unseal every passphrase of the job's whole catalogue).
    std::string path = (fs::path(h_.dir) / name).string();
    auto text = BRV_TRY(readFile(path + ".json"));
    Header h;
    try {
      h = base::ParseJSON<Json>(text).get<Header>();
    } catch (const std::exception& e) {
      return base::Fail(base::ErrorKind::kCorrupt, "{}.json: {}", name, e.what());
    }
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return base::Fail(base::ErrorKind::kNotFound, "{}: {}", path, ec.message());
    int64_t seq = StagedSeq(name).value_or(0);
    std::optional<store::LogFile> prev;
    if (h_.store) {
      std::string uuid = h_.job_uuid.empty() ? job.uuid : h_.job_uuid;
      // Files are stored in staging order, so walking the job's index from its newest id stops at
      // the first earlier file of the database.
      auto files =
          h_.store->QueryLogFiles(" WHERE job_uuid=? AND seq<? AND json_extract(meta,'$.database')=?",
                                  {uuid, seq, h.database}, " ORDER BY id DESC LIMIT 1");
      if (files && !files->empty()) prev = files->front();
    }
    engine::LogFileInfo info;
    info.seq = seq;
    info.first = prev && prev->last_ts != base::TimePoint{} ? prev->last_ts : h.start;
    info.last = h.start;
    info.size = static_cast<int64_t>(size);
    info.meta = HeaderMeta(h);
    return info;
  }

  base::Status Session(const base::ContextPtr& ctx, const store::Job& job, const store::Server& server,
                       engine::WakeQueue& rotate) override {
    // A copy-only job must leave the server's backup sequence as it was, and a log backup truncates
    // the log (a COPY_ONLY one does not, so each would start where the last regular one ended).
    if (job.options.copy_only)
      return base::Fail(base::ErrorKind::kInvalid,
                        "a copy-only job takes no log backups: they would truncate the log and break the "
                        "log chain of the server's own backups \xe2\x80\x94 turn off log archiving, or "
                        "turn off copy-only");
    auto pool = BRV_TRY(Open(ctx, server, "master"));
    struct closer {
      Pool& p;
      ~closer() { p.Close(); }
    } close{*pool};
    auto inst = BRV_TRY(Inspect(ctx, *pool, server, false));
    if (inst.folder_err) return base::Fail(*inst.folder_err);
    if (inst.folder.Empty()) return base::Fail(base::ErrorKind::kInvalid, "no backup folder");
    // A log backup truncates the log: one whose header cannot be read could never be staged.
    if (!inst.create_db &&
        QueryString(
            ctx, *pool,
            "SELECT CAST(HAS_PERMS_BY_NAME(N'msdb.dbo.backupset', N'OBJECT', N'SELECT') & "
            "HAS_PERMS_BY_NAME(N'msdb.dbo.backupmediafamily', N'OBJECT', N'SELECT') AS nvarchar(4))") == "0")
      return base::Fail(base::ErrorKind::kPermission, "{}", headersDenied(inst));
    update([](engine::LogStatus& s) {
      s.state = std::string(engine::kArchiverStreaming);
      s.since = Clock::now();
      s.error.clear();
      s.error_at.reset();
      s.next_try.reset();
    });
    auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
        job.options.binlog_rotate_minutes > 0 ? std::chrono::minutes(job.options.binlog_rotate_minutes)
                                              : kDefaultInterval);
    logf("Log backups every {} into {}", base::FormatDuration(interval), inst.folder.Describe("reads"));
    if (last_ == base::TimePoint{} && h_.store) {
      if (auto f = h_.store->LastLogFile(h_.job_uuid.empty() ? job.uuid : h_.job_uuid)) last_ = f->created_at;
    }
    loadHeld();
    warned_.clear();
    absent_.clear();
    for (;;) {
      auto delay = last_ + interval - Clock::now();
      if (delay > std::chrono::nanoseconds{0}) {
        update([&](engine::LogStatus& s) { s.next_try = Clock::now() + delay; });
        rotate.Wait(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
        if (ctx->Done()) return base::Ok();
      }
      if (ctx->Done()) return base::Ok();
      last_ = Clock::now();
      BRV_TRY(backupAll(ctx, *pool, inst, job));
    }
  }

  base::Result<engine::LogSnapshot> Snapshot(const std::string&) override {
    return base::Fail(base::ErrorKind::kInvalid,
                      "SQL Server has no log file being received: close the log now to back it up");
  }

 private:
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (h_.log) h_.log->Printf(f, std::forward<Args>(args)...);
  }
  void update(const std::function<void(engine::LogStatus&)>& fn) {
    if (h_.update) h_.update(fn);
  }

  std::string heldPath(const std::string& file) const {
    return (fs::path(h_.dir) / (std::string(kHeldPrefix) + file + ".json")).string();
  }

  // Notes a held log backup in the staging folder, so that a restart finds it again.
  void noteHeld(const held& x) {
    Json j{{"database", x.database}, {"file", x.file}, {"taken", x.taken}};
    if (x.unsure) j["unsure"] = true;
    if (x.offset) j["offset"] = *x.offset;
    if (x.header) j["header"] = *x.header;
    if (auto st = writeFile(heldPath(x.file), j.dump()); !st)
      logf("WARNING: could not note the held log backup {}: {}", x.file, st.error().Message());
  }

  void loadHeld() {
    if (!held_.empty()) return;
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(h_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.starts_with(kHeldPrefix) && n.ends_with(".json")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      auto text = readFile((fs::path(h_.dir) / n).string());
      if (!text) continue;
      try {
        auto j = base::ParseJSON<Json>(*text);
        held x{j.at("database").get<std::string>(), j.at("file").get<std::string>(), std::nullopt,
               base::IntegerOr(j, "taken", int64_t{0})};
        if (j.contains("header")) x.header = j.at("header").get<Header>();
        x.unsure = j.value("unsure", false);
        if (j.contains("offset")) x.offset = base::IntegerOf<int>(j.at("offset"));
        // Only names this engine makes reach the folder's access.
        if (!x.file.starts_with("brevane-") || x.file.find('/') != std::string::npos ||
            x.file.find("..") != std::string::npos)
          continue;
        held_.push_back(std::move(x));
      } catch (const std::exception&) {
        logf("WARNING: {} cannot be read", n);
      }
    }
    std::stable_sort(held_.begin(), held_.end(),
                     [](const held& a, const held& b) { return a.taken < b.taken; });
  }

  void dropHeld(const std::string& file) {
    std::error_code ec;
    fs::remove(heldPath(file), ec);
  }

  // Moves the file from the backup folder to dest in the staging folder.
  base::Status moveIn(const Folder& folder, const std::string& name, const std::string& dest) {
    if (folder.files->Local()) {
      std::error_code ec;
      fs::rename(fs::path(folder.files->Dir()) / name, dest, ec);
      if (!ec) return base::Ok();
    }
    auto opened = BRV_TRY(folder.files->Open(base::Background(), name));
    std::string part = dest + ".part";
    auto st = [&]() -> base::Status {
      auto out = BRV_TRY(base::FileWriter::Create(part, 0600));
      auto copied = base::Copy(base::Background(), *out, *opened.reader);
      base::Status first = base::Ok();
      if (!copied) {
        first = base::Fail(copied.error());
      } else if (static_cast<int64_t>(*copied) != opened.size) {
        first = base::Fail(base::ErrorKind::kIo, "read {} of {} bytes", *copied, opened.size);
      }
      if (first) first = out->Sync();
      auto closed = out->Close();
      if (first && !closed) first = closed;
      if (!first) return first;
      std::error_code ec;
      fs::rename(part, dest, ec);
      if (ec) return base::Fail(base::ErrorKind::kIo, "renaming {}: {}", part, ec.message());
      return base::Ok();
    }();
    (void)opened.reader->Close();
    if (!st) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    return st;
  }

  // Whether the file is no longer in the backup folder (a failure to look is not "gone").
  static bool gone(const Folder& folder, const std::string& name) {
    auto opened = folder.files->Open(base::Background(), name);
    if (opened) {
      (void)opened->reader->Close();
      return false;
    }
    return base::Is(opened.error(), base::ErrorKind::kNotFound);
  }

  // Why no log backup can be staged: the rights that reading its header takes.
  static std::string headersDenied(const Instance& inst) {
    std::string who = inst.info.current_user.empty() ? std::string("this login") : inst.info.current_user;
    return fmt::format(
        "{} may not read backup headers: RESTORE HEADERONLY needs the CREATE DATABASE permission (GRANT "
        "CREATE ANY DATABASE TO {} in master), and msdb's backup history needs SELECT on "
        "msdb.dbo.backupset and msdb.dbo.backupmediafamily \xe2\x80\x94 with neither, no log backup can "
        "be staged and log archiving stops",
        who, QuoteName(who));
  }

  // What became of a held log backup whose header cannot be read.
  enum class fate { kRetry, kNeverTaken, kLost };

  fate whyUnreadable(const base::ContextPtr& ctx, Pool& pool, const Instance& inst, const held& x) {
    if (!gone(inst.folder, x.file)) {
      if (!x.unsure) return fate::kRetry;
      // SQL Server records a log backup in msdb when it finishes it: without that record the
      // statement that failed on our side never completed, and nothing was truncated.
      auto hist = HistoryHeader(ctx, pool, inst.folder.Server(x.file), inst.offset);
      if (!hist && base::Is(hist.error(), base::ErrorKind::kNotFound)) return fate::kNeverTaken;
      return fate::kRetry;
    }
    if (x.unsure && !x.header) {
      auto hist = HistoryHeader(ctx, pool, inst.folder.Server(x.file), inst.offset);
      if (!hist && base::Is(hist.error(), base::ErrorKind::kNotFound)) return fate::kNeverTaken;
      if (!hist) return fate::kRetry;
    }
    return fate::kLost;
  }

  // The held file is gone from the backup folder: its part of the log is lost. Reported once; the
  // note goes, so the database's log backups go on.
  void lost(const held& x) {
    std::string what = fmt::format(
        "the log backup {} of {} disappeared from the backup folder before it was archived: the log chain of "
        "{} "
        "is broken there \xe2\x80\x94 run a full backup of {} to restart point-in-time recovery",
        x.file, x.database, x.database, x.database);
    logf("ERROR: {}", what);
    if (h_.gap) h_.gap(what);
    dropHeld(x.file);
  }

  // The header of the database's last log backup staged or archived before the coming one.
  std::optional<Header> previous(const std::string& db) {
    if (auto it = ends_.find(db); it != ends_.end()) return it->second;
    std::optional<Header> out;
    int64_t best = 0;
    std::error_code ec;
    for (fs::directory_iterator it(h_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      auto seq = StagedSeq(name);
      if (!seq || *seq <= best) continue;
      auto text = readFile(it->path().string() + ".json");
      if (!text) continue;
      try {
        auto h = base::ParseJSON<Json>(*text).get<Header>();
        if (h.database != db) continue;
        best = *seq;
        out = std::move(h);
      } catch (const std::exception&) {
        continue;
      }
    }
    if (!out && h_.store && !h_.job_uuid.empty()) {
      auto files = h_.store->QueryLogFiles(" WHERE job_uuid=? AND json_extract(meta,'$.database')=?",
                                           {h_.job_uuid, db}, " ORDER BY id DESC LIMIT 1");
      if (files && !files->empty()) out = LogHeader(files->front().meta);
    }
    if (out) ends_[db] = *out;
    return out;
  }

  // A log backup that does not begin where the database's previous one ended: another log backup
  // (a maintenance plan, another tool) took the log between, and the archive has a gap there until
  // a full backup. Reported once, naming that backup as msdb's history records it. A log backup on
  // a new recovery path (the database was restored and brought online) begins where that path left
  // the old one: no gap.
  void noteBreak(const base::ContextPtr& ctx, Pool& pool, const Instance& inst, const Header& h) {
    auto prev = previous(h.database);
    if (!prev || prev->last_lsn.empty() || h.first_lsn.empty()) return;
    if (CompareLSN(h.first_lsn, prev->last_lsn) <= 0) return;
    if (!h.recovery_fork_id.empty() && !prev->recovery_fork_id.empty() &&
        AsciiLower(h.recovery_fork_id) != AsciiLower(prev->recovery_fork_id))
      return;
    if (!broken_.insert(h.database + "@" + h.first_lsn).second) return;
    std::string taken_by = "msdb's backup history does not show it";
    if (auto other = LogBackupFrom(ctx, pool, h.database, prev->last_lsn, inst.offset); other && *other) {
      taken_by = fmt::format("msdb's backup history shows it: taken by {} to {}, finished {}",
                             (*other)->user.empty() ? std::string("an unknown login") : (*other)->user,
                             (*other)->device,
                             base::FormatTime((*other)->finish, "%Y-%m-%d %H:%M:%S UTC", base::Zone::UTC()));
    }
    std::string what = fmt::format(
        "the log backup of {} begins at LSN {}, but the last one archived ended at LSN {}: a log backup "
        "taken outside Brevane holds the log between ({}) \xe2\x80\x94 the log chain of {} is broken "
        "there; give other log backups COPY_ONLY, and run a full backup of {} to restart point-in-time "
        "recovery",
        h.database, h.first_lsn, prev->last_lsn, taken_by, h.database, h.database);
    logf("ERROR: {}", what);
    if (h_.gap) h_.gap(what);
  }

  // Reads the header (when still missing) and the marks of a log backup in the folder and stages
  // it. On failure the file stays in the folder, noted as held; resolved is set when the note was
  // dropped without staging (the file is gone, or its backup never completed).
  base::Status stage(const base::ContextPtr& ctx, Pool& pool, const Instance& inst, held& x,
                     bool* resolved = nullptr) {
    std::string path = inst.folder.Server(x.file);
    if (!x.header) {
      auto h = ReadHeader(ctx, pool, path, inst.offset);
      if (!h && !ctx->Done()) {
        auto hist = HistoryHeader(ctx, pool, path, inst.offset);
        if (hist) {
          h = std::move(hist);
        } else if (denied(h.error()) && denied(hist.error())) {
          // No later pass can read it either: waiting only lets the log grow.
          return base::Fail(base::ErrorKind::kPermission, "{} ({} stays in the backup folder): {}",
                            headersDenied(inst), x.file, ErrText(h.error()));
        }
      }
      if (!h) {
        if (ctx->Done()) return base::Fail(ctx->Err().error());
        switch (whyUnreadable(ctx, pool, inst, x)) {
          case fate::kNeverTaken:
            logf(
                "{}: the interrupted BACKUP LOG did not complete (msdb has no record of {}): nothing was "
                "lost",
                x.database, x.file);
            inst.folder.Remove(x.file);
            dropHeld(x.file);
            if (resolved) *resolved = true;
            return base::Ok();
          case fate::kLost:
            lost(x);
            if (resolved) *resolved = true;
            return base::Ok();
          case fate::kRetry:
            break;
        }
        return base::Fail(
            base::ErrorKind::kInvalid,
            "reading the log backup's header: {} ({} stays in the backup folder and is staged on the "
            "next pass)",
            ErrText(h.error()), x.file);
      }
      x.header = *h;
      if (x.header->database.empty()) x.header->database = x.database;
      auto marks = Marks(ctx, pool, x.database, x.header->first_lsn, x.header->last_lsn, inst.offset);
      x.header->marks_read = marks.has_value();
      if (marks) x.header->marks = *marks;
      x.header->utc_offset_minutes = x.offset ? *x.offset : static_cast<int>(inst.offset.count());
      noteHeld(x);
    }
    noteBreak(ctx, pool, inst, *x.header);
    std::string staged;
    {
      std::lock_guard lock(mu_);
      int64_t last = 0;
      if (h_.store) {
        if (auto f = h_.store->LastLogFile(h_.job_uuid)) last = f->seq;
      }
      staged = StagedName(NextSeq(h_.dir, last), x.database);
      std::string dest = (fs::path(h_.dir) / staged).string();
      Json j = *x.header;
      if (auto st = writeFile(dest + ".json", j.dump()); !st) return st;
      if (auto st = moveIn(inst.folder, x.file, dest); !st) {
        std::error_code ec;
        fs::remove(dest + ".json", ec);
        if (gone(inst.folder, x.file)) {
          lost(x);
          if (resolved) *resolved = true;
          return base::Ok();
        }
        return base::Fail(
            base::Wrap(st.error(),
                       "moving the log backup into the staging folder ({} stays in the backup folder "
                       "and is staged on the next pass)",
                       x.file));
      }
    }
    inst.folder.Remove(x.file);
    dropHeld(x.file);
    ends_[x.database] = *x.header;
    logf("BACKUP LOG {}: LSN {} \xe2\x86\x92 {} ({})", x.database, x.header->first_lsn, x.header->last_lsn,
         staged);
    auto started = x.header->start;
    update([&](engine::LogStatus& s) {
      s.current_file = staged;
      s.received_at = started;
    });
    return base::Ok();
  }

  base::Status backupLog(const base::ContextPtr& ctx, Pool& pool, const Instance& inst,
                         const std::string& db) {
    held x{db, FileName(db, ".trn"), std::nullopt, 0, false, static_cast<int>(inst.offset.count())};
    std::string path = inst.folder.Server(x.file);
    std::string options = "CHECKSUM, FORMAT, INIT, SKIP";
    if (inst.info.backup_compression) options += ", COMPRESSION";
    std::string stmt = "BACKUP LOG " + QuoteName(db) + " TO DISK = " + Unicode(path) + " WITH " + options;
    if (auto st = Exec(ctx, pool, stmt); !st) {
      const auto& err = st.error();
      if (!serverRefused(err)) {
        // SQL Server may have finished (and truncated the log) after the client lost the answer:
        // keep the file and find out on the next pass.
        x.taken =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        x.unsure = true;
        noteHeld(x);
        held_.push_back(x);
        if (ctx->Done()) return base::Fail(ctx->Err().error());
        return base::Fail(
            base::ErrorKind::kUnavailable,
            "BACKUP LOG failed without an answer from SQL Server: {} ({} is kept and checked on the "
            "next pass)",
            ErrText(err), x.file);
      }
      // SQL Server said the backup failed: it truncates the log only after a successful one.
      inst.folder.Remove(x.file);
      if (ctx->Done()) return base::Fail(ctx->Err().error());
      if (HasNumber(err, {4214}))
        return base::Fail(
            base::ErrorKind::kInvalid,
            "SQL Server has no full backup of this database since its log chain began: run a full "
            "backup first");
      if (HasNumber(err, {4208}))
        return base::Fail(base::ErrorKind::kInvalid,
                          "the database uses the SIMPLE recovery model: no log backups");
      if (HasNumber(err, {3201, 3013}) && OSError(err) != 0)
        return base::Fail(DeviceError(err, inst.folder, path, inst.info.service_account));
      return base::Fail(base::ErrorKind::kInvalid, "{}", ErrText(err));
    }
    // From here the log backup is the only copy of that part of the log: note it before anything
    // else can fail, so that it is staged later rather than lost.
    x.taken = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    noteHeld(x);
    held_.push_back(x);
    auto st = stage(ctx, pool, inst, held_.back());
    if (st) held_.pop_back();
    return st;
  }

  base::Status backupAll(const base::ContextPtr& ctx, Pool& pool, Instance& inst, const store::Job& job) {
    // The server's offset from UTC changes with daylight saving time: read it for every pass.
    if (auto off = QueryInt(ctx, pool, "SELECT DATEDIFF(MINUTE, GETUTCDATE(), GETDATE())"))
      inst.offset = std::chrono::minutes(*off);
    auto listed = BRV_TRY(ListDatabases(ctx, pool, false));
    std::vector<Skipped> skipped;
    auto selected = JobDatabases(job, listed, &skipped);
    bool incomplete = !skipped.empty();
    std::set<std::string> now_absent;
    for (const auto& s : skipped) {
      now_absent.insert(s.name);
      if (absent_.insert(s.name).second)
        logf("WARNING: {} is {}: no log backups until it is back (the archive lag grows meanwhile)", s.name,
             s.why);
    }
    std::erase_if(absent_, [&](const std::string& n) { return !now_absent.contains(n); });

    std::vector<std::string> failures;
    std::set<std::string> blocked;
    int count = 0;
    // Log backups taken earlier but not staged go first, so that sequence numbers keep log order.
    for (auto it = held_.begin(); it != held_.end();) {
      if (blocked.contains(it->database)) {
        ++it;
        continue;
      }
      bool resolved = false;
      auto st = stage(ctx, pool, inst, *it, &resolved);
      if (st) {
        if (!resolved) ++count;
        it = held_.erase(it);
        continue;
      }
      if (ctx->Done()) return base::Ok();
      logf("ERROR: {}: {}", it->database, st.error().Message());
      // Without the right to read headers no further log backup may be taken.
      if (base::Is(st.error(), base::ErrorKind::kPermission)) return st;
      failures.push_back(it->database + ": " + st.error().Message());
      blocked.insert(it->database);
      ++it;
    }
    for (const auto& db : selected) {
      if (db.recovery_model == "SIMPLE") {
        if (warned_.insert(db.name).second) {
          logf(
              "WARNING: {} uses the SIMPLE recovery model: no log backups (ALTER DATABASE {} SET RECOVERY "
              "FULL, "
              "then a full backup)",
              db.name, QuoteName(db.name));
        }
        continue;
      }
      warned_.erase(db.name);
      if (blocked.contains(db.name)) continue;
      auto st = backupLog(ctx, pool, inst, db.name);
      if (!st) {
        if (ctx->Done()) return base::Ok();
        logf("ERROR: {}: {}", db.name, st.error().Message());
        if (base::Is(st.error(), base::ErrorKind::kPermission)) return st;
        failures.push_back(db.name + ": " + st.error().Message());
        continue;
      }
      ++count;
    }
    auto t = Clock::now();
    bool caught_up = failures.empty() && !incomplete;
    update([&](engine::LogStatus& s) {
      s.checked_at = t;
      s.lag_bytes = 0;
      s.lag_seconds = 0;
      if (caught_up) {
        s.caught_up_at = t;
        s.rotated_at = t;
      }
      s.server_position = fmt::format("{} database(s)", count);
    });
    if (count > 0 && h_.kick) h_.kick();
    if (!failures.empty()) {
      std::string joined;
      for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
      return base::Fail(base::ErrorKind::kUnavailable, "{}", joined);
    }
    return base::Ok();
  }

  engine::LogHost h_;
  std::mutex mu_;
  base::TimePoint last_{};
  std::vector<held> held_;
  std::set<std::string> warned_;        // SIMPLE recovery model, this session
  std::set<std::string> absent_;        // listed but not ONLINE or missing, warned this session
  std::map<std::string, Header> ends_;  // per database, the last log backup staged
  std::set<std::string> broken_;        // breaks reported ("<database>@<first LSN>")
};

}  // namespace

engine::LogInfo TrnInfo() {
  return engine::LogInfo{.name = "transaction log",
                         .file = "log backup",
                         .files = "log backups",
                         .prefix = "trn",
                         .targets = {"time", "mark", "lsn", "latest"},
                         .close = "BACKUP LOG",
                         .recovery = true};
}

std::unique_ptr<engine::LogStream> NewLogStream(const engine::LogHost& host) {
  return std::make_unique<logStream>(host);
}

engine::LogInfo Driver::LogInfo() const { return TrnInfo(); }

std::unique_ptr<engine::LogStream> Driver::NewStream(const engine::LogHost& host) const {
  return NewLogStream(host);
}

std::vector<dbconn::DBInfo> JobDatabases(const store::Job& job, const std::vector<dbconn::DBInfo>& listed,
                                         std::vector<Skipped>* skipped) {
  std::vector<dbconn::DBInfo> out;
  if (job.db_mode == store::JobDBMode::kInclude) {
    for (const auto& name : job.databases) {
      if (AsciiLower(name) == "tempdb") continue;
      auto it =
          std::find_if(listed.begin(), listed.end(), [&](const dbconn::DBInfo& d) { return d.name == name; });
      if (it == listed.end()) {
        if (skipped) skipped->push_back(Skipped{name, "not on the server"});
        continue;
      }
      if (it->state != "ONLINE") {
        if (skipped)
          skipped->push_back(Skipped{name, it->state.empty() ? std::string("not online") : it->state});
        continue;
      }
      out.push_back(*it);
    }
    return out;
  }
  std::set<std::string> excluded;
  if (job.db_mode == store::JobDBMode::kExclude) excluded.insert(job.databases.begin(), job.databases.end());
  for (const auto& d : listed) {
    if (d.system || excluded.contains(d.name)) continue;
    out.push_back(d);
  }
  return out;
}

std::string StagedName(int64_t seq, std::string_view database) {
  return fmt::format("{:08d}-{}.trn", seq, engine::SafeFileName(database));
}

std::optional<int64_t> StagedSeq(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && isDigit(name[i])) ++i;
  if (i < 8 || i >= name.size() || name[i] != '-') return std::nullopt;
  // At least one character between the hyphen and ".trn".
  if (name.size() < i + 1 + 1 + 4 || !name.ends_with(".trn")) return std::nullopt;
  int64_t n = 0;
  for (size_t k = 0; k < i; ++k) {
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (name[k] - '0');
  }
  return n;
}

int64_t NextSeq(const std::string& dir, int64_t last_archived) {
  int64_t top = last_archived;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    if (auto s = StagedSeq(it->path().filename().string())) top = std::max(top, *s);
  }
  return top + 1;
}

}  // namespace brevane::mssql
