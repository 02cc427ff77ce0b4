// Restoring one database from its staged files: where each data and log file goes on the target
// without clashing with other databases' files, one RESTORE statement per file with the right
// recovery option or stop clause, and the notes about users and an owner without a login.
//
// A restore that does not reach its point-in-time target is a failure: the database is left
// restoring, and the message gives the statement that brings it online at the end of the log.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/engine/env.h"
#include "internal/mssql/conn.h"
#include "internal/mssql/restore.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mssql {

namespace {

// Bounds the statement that reopens a database to other users after a failed first RESTORE. It
// runs on a background context, so the time limit is what ends it if the server hangs.
constexpr auto kCleanupLimit = std::chrono::seconds(30);

// "2024-03-01T14:05:09.250" from the server's style-126 text, which leaves out a zero fraction.
std::optional<std::string> stopAtText(std::string_view t) {
  // The text must start with 19 characters shaped like 2024-03-01T14:05:09. Anything shorter, an
  // empty string included, gives nullopt, which ServerClock takes to mean that the server could
  // not convert the time.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  std::string frac;
  if (t.size() > 19) {
    if (t[19] != '.') return std::nullopt;
    frac = std::string(t.substr(20));
    if (frac.empty() || !std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  // Pads or cuts the fraction to milliseconds without rounding: no fraction becomes 000, 25
  // becomes 250 and 1234567 becomes 123.
  frac.resize(3, '0');
  return std::string(t.substr(0, 19)) + "." + frac.substr(0, 3);
}

// Splits at the last dot and keeps the dot in ending, so that a number can go between the two:
// Shop_log.ldf gives Shop_log and .ldf. A name with no dot, or with its last dot in first place,
// comes back whole with an empty ending.
std::string splitName(const std::string& name, std::string& ending) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    ending.clear();
    return name;
  }
  ending = name.substr(dot);
  return name.substr(0, dot);
}

}  // namespace

// Adds the offset to the instant and prints the sum as if it were UTC, which yields the server's
// wall clock without needing its zone. For 00:15 UTC and an offset of 60 minutes the text reads
// 01:15:00.000.
std::string ServerLocal(base::TimePoint t, std::chrono::minutes offset) {
  return base::FormatTime(t + offset, "%Y-%m-%dT%H:%M:%E3S", base::Zone::UTC());
}

namespace {

constexpr const char* kOtherTargets = "choose an LSN or a marked transaction as the target instead";

std::string signedMinutes(int m) { return fmt::format("{:+d}", m); }

}  // namespace

// Finds the offset for turning target into local time from what the backup headers recorded, for
// servers that cannot convert by zone rules. An empty optional means that the holder recorded no
// offset, and the caller falls back to another one. A failure means that an offset is known but
// the local time could be wrong or ambiguous.
base::Result<std::optional<std::chrono::minutes>> RecordedOffset(const std::vector<StagedFile>& files,
                                                                 size_t holder, base::TimePoint target) {
  if (holder >= files.size() || !files[holder].hdr || !files[holder].hdr->utc_offset_minutes)
    return std::optional<std::chrono::minutes>{};
  const auto offsetOf = [&](size_t i) -> std::optional<int> {
    return files[i].hdr ? files[i].hdr->utc_offset_minutes : std::nullopt;
  };
  int at_end = *offsetOf(holder);
  if (holder > 0) {
    // Each header holds one offset, so a difference from the preceding file shows that a change
    // lies between the two backups but not when. With 60 before and 120 at the holder, a stop time
    // between them could need either, so it is refused. If the preceding file recorded none, there
    // is nothing to compare.
    if (auto before = offsetOf(holder - 1); before && *before != at_end) {
      return base::Fail(
          base::ErrorKind::kInvalid,
          "the server's offset from UTC changed from {} to {} minutes within {}, which holds the stop time, "
          "and this server cannot convert times by its time zone's rules (SQL Server 2022 can) \xe2\x80\x94 "
          "{}",
          signedMinutes(*before), signedMinutes(at_end), files[holder].Label(), kOtherTargets);
    }
  }
  // Clocks that went back repeat the local times of the minutes after the change: STOPAT takes a
  // local time and SQL Server stops at its first occurrence, before the target.
  for (size_t k = holder; k-- > 1;) {
    // Here k runs from holder - 1 down to 1, so k - 1 is a valid index; the pair ending at the
    // holder was compared above. With holder 0 or 1 the loop body does not run.
    auto older = offsetOf(k - 1), newer = offsetOf(k);
    if (!older || !newer || *older <= *newer || !files[k].hdr) continue;
    auto back = std::chrono::minutes(*older - *newer);
    // The change came at the latest when file k was taken, so the repeated local times are over by
    // that start plus the size of the change. With offsets 120 then 60 and a start of 01:10 UTC, a
    // target of 01:30 is refused because it is before 02:10, while 02:30 passes.
    if (target < files[k].hdr->start + back) {
      return base::Fail(
          base::ErrorKind::kInvalid,
          "the stop time may lie in the time that the end of daylight saving time repeats: the server's "
          "offset from UTC went from {} to {} minutes within {}, so its local time can stand for two "
          "instants and SQL Server stops at the earlier one \xe2\x80\x94 {}",
          signedMinutes(*older), signedMinutes(*newer), files[k].Label(), kOtherTargets);
    }
  }
  return std::optional<std::chrono::minutes>(at_end);
}

// Returns a function that tries three sources in turn: the server's own zone rules, the offset
// recorded with the backups, then the server's current offset. It keeps a reference to pool and
// the bare log pointer, so both must outlive it. A null log just drops the notes.
LocalTimeFn ServerClock(const base::ContextPtr& ctx, Pool& pool, std::chrono::minutes now_offset,
                        base::Result<std::optional<std::chrono::minutes>> recorded, tasklog::Logger* log) {
  return [ctx, &pool, now_offset, recorded, log](base::TimePoint t) -> base::Result<std::string> {
    auto convert = [&](base::TimePoint at) {
      // The explicit +00:00 makes the value a datetimeoffset, which AT TIME ZONE converts to the
      // server's zone; the outer cast then drops the offset and leaves plain local time. On a
      // server without CURRENT_TIMEZONE_ID no usable text comes back and convert gives nullopt.
      std::string utc = base::FormatTime(at, "%Y-%m-%dT%H:%M:%E3S+00:00", base::Zone::UTC());
      return stopAtText(
          QueryString(ctx, pool,
                      "SELECT CONVERT(nvarchar(33), CAST(CAST(@p1 AS datetimeoffset(3)) AT TIME "
                      "ZONE CURRENT_TIMEZONE_ID() AS datetime2(3)), 126)",
                      {utc}));
    };
    if (auto text = convert(t)) {
      // The local time of an instant less than the size of a change after clocks went back is
      // also the local time of the instant that much earlier, where SQL Server stops.
      auto offsetAt = [&](base::TimePoint at,
                          const std::string& local) -> std::optional<std::chrono::minutes> {
        // Reads the local text as if it were UTC, so its distance from the real instant is the
        // offset: 01:15 for 00:15 UTC gives 60 minutes. Rounding absorbs what the millisecond text
        // loses of a finer instant.
        auto wall = base::ParseTime("%Y-%m-%dT%H:%M:%E*S", local, base::Zone::UTC());
        if (!wall) return std::nullopt;
        return std::chrono::round<std::chrono::minutes>(*wall - at);
      };
      auto now = offsetAt(t, *text);
      // Three hours back is before any change that could still make t ambiguous, as long as the
      // change itself is no larger than that.
      auto earlier_at = t - std::chrono::hours(3);
      auto earlier_text = convert(earlier_at);
      auto earlier = earlier_text ? offsetAt(earlier_at, *earlier_text) : std::nullopt;
      if (now && earlier && *earlier > *now) {
        // A larger earlier offset shows only that clocks went back within those three hours, so
        // the supposed twin is converted as well. With offsets 120 and 60, 01:30 UTC and its twin
        // 00:30 UTC both read 02:30 and the target is refused. For 02:30 UTC the twin reads 02:30
        // against 03:30, and the target stands.
        if (auto twin = convert(t - (*earlier - *now)); twin && *twin == *text) {
          return base::Fail(base::ErrorKind::kInvalid,
                            "the stop time lies in the time that the end of daylight saving time repeats: "
                            "its local time {} stands for two instants and SQL Server stops at the earlier "
                            "one \xe2\x80\x94 {}",
                            *text, kOtherTargets);
        }
      }
      return *text;
    }
    // A refusal from RecordedOffset counts only from here on. A server that converts by its own
    // rules has returned above, so a change inside the holding backup does not stop it.
    if (!recorded) return base::Fail(recorded.error());
    if (*recorded) {
      if (log)
        log->Printf(
            "NOTE: the server cannot convert times by its time zone's rules (SQL Server 2022 can): the stop "
            "time uses the offset from UTC recorded with the log backup that holds it ({} minutes)",
            (*recorded)->count());
      return ServerLocal(t, **recorded);
    }
    if (log)
      log->Printf(
          "NOTE: the server cannot convert times by its time zone's rules (SQL Server 2022 can) and the log "
          "backup records no offset from UTC: the stop time uses its current offset ({} minutes), which is "
          "off by an hour across a daylight saving change",
          now_offset.count());
    return ServerLocal(t, now_offset);
  };
}

// Builds the option that each RESTORE LOG carries. The local clock is called for time targets
// alone, and its failure is passed on. Other targets, such as the latest point, give an empty
// string.
base::Result<std::string> StopClause(const LocalTimeFn& local, const engine::PITRTarget& target) {
  if (target.type == engine::kTargetLSN) return "STOPATMARK = " + Unicode("lsn:" + target.lsn);
  if (target.type == engine::kTargetMark) return "STOPATMARK = " + Unicode(target.name);
  if (target.type == engine::kTargetTime && target.time)
    return "STOPAT = " + Unicode(BRV_TRY(local(*target.time)));
  return std::string();
}

// Maps each logical file name to its path on the target server. The caller's taken set is both
// read and extended: every newly chosen path is added, so two files of one restore cannot get the
// same path either.
std::map<std::string, std::string> PlaceFiles(const std::vector<FileListEntry>& list, std::string_view target,
                                              std::string_view data_dir, std::string_view log_dir,
                                              const std::map<std::string, std::string>* existing,
                                              std::set<std::string>& taken) {
  std::map<std::string, std::string> out;
  std::string base = engine::SafeFileName(target);
  bool first_log = true;
  for (const auto& e : list) {
    if (existing) {
      // The keys of existing must be logical names in lower case, since the lookup lowers the name
      // first. A match keeps the path the database already uses and skips the naming below.
      if (auto it = existing->find(AsciiLower(e.logical)); it != existing->end()) {
        out[e.logical] = it->second;
        continue;
      }
    }
    std::string type = e.type;
    std::string name;
    std::string_view dir = data_dir;
    if (type == "L") {
      // For a target named Shop the first log file placed here becomes Shop_log.ldf; later ones
      // carry their logical name, as in Shop_Log2.ldf, to stay apart.
      name = first_log ? base + "_log.ldf" : base + "_" + engine::SafeFileName(e.logical) + ".ldf";
      first_log = false;
      dir = log_dir;
    } else if (type == "D" && e.file_id == 1) {
      name = base + ".mdf";
    } else if (type == "D") {
      name = base + "_" + engine::SafeFileName(e.logical) + ".ndf";
    } else {
      name = base + "_" + engine::SafeFileName(e.logical);
    }
    std::string path = JoinServer(dir, name);
    if (taken.contains(AsciiLower(path))) {
      std::string ending;
      std::string stem = splitName(name, ending);
      // Counts up from 2 until the path is free: Shop.mdf, then Shop_2.mdf, then Shop_3.mdf. Paths
      // are compared in lower case because Windows file names ignore case.
      for (int n = 2; taken.contains(AsciiLower(path)); ++n)
        path = JoinServer(dir, fmt::format("{}_{}{}", stem, n, ending));
    }
    taken.insert(AsciiLower(path));
    out[e.logical] = path;
  }
  return out;
}

// Lists the files of all databases but the target, whose own files may be overwritten. DB_ID is
// NULL while the target does not exist, and comparing with NULL would drop all rows; ISNULL turns
// it into 0, which no database has.
std::set<std::string> TakenFiles(const base::ContextPtr& ctx, Pool& pool, const std::string& target) {
  std::set<std::string> out;
  auto rows = Query(ctx, pool,
                    "SELECT physical_name FROM sys.master_files WHERE database_id <> ISNULL(DB_ID(@p1), 0)",
                    {target});
  // A failed query gives an empty set, so no path counts as taken and a real clash is left for
  // RESTORE to refuse.
  if (!rows) return out;
  for (const auto& r : rows->rows) {
    if (r.empty() || r[0].IsNull()) continue;
    out.insert(AsciiLower(r[0].s));
  }
  return out;
}

// Matches database users to server logins by SID and prints those with no match. Ids up to 4 are
// the built-in principals, and authentication types 1 and 3 leave out users that need no login.
// Its outcome does not affect the restore: a failed first query ends it quietly, without the owner
// check.
void ReportOrphans(const base::ContextPtr& ctx, Pool& pool, const std::string& target,
                   const std::function<void(const std::string&)>& print) {
  auto rows = Query(ctx, pool,
                    "SELECT dp.name FROM " + QuoteName(target) +
                        ".sys.database_principals dp LEFT JOIN sys.server_principals sp ON sp.sid = dp.sid "
                        "WHERE dp.type IN ('S', 'U', 'G') AND dp.principal_id > 4 AND dp.sid IS NOT NULL AND "
                        "DATALENGTH(dp.sid) > 0 AND sp.sid IS NULL "
                        "AND dp.authentication_type IN (1, 3)");
  if (!rows) return;
  std::vector<std::string> users;
  for (const auto& r : rows->rows) {
    if (r.empty() || r[0].IsNull()) continue;
    users.push_back(r[0].s);
  }
  if (!users.empty()) {
    print(fmt::format(
        "NOTE: users of {} without a login on this server (orphaned): {} \xe2\x80\x94 ALTER USER [name] "
        "WITH LOGIN = [login] connects one to a login",
        target, ListNames(users)));
  }
  // The CASE has no ELSE, so an owner that resolves to a name yields NULL and not 1.
  std::string owner = QueryString(
      ctx, pool,
      "SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
      {target});
  if (owner == "1") {
    print(fmt::format(
        "NOTE: the owner of {} is not a login of this server: ALTER AUTHORIZATION ON DATABASE::{} TO "
        "[login] gives it one",
        target, QuoteName(target)));
  }
}

// Settles the stop clause once for the whole sequence. Restore calls it only while clause is
// unset, so it can be run ahead to refuse an impossible stop time before other work starts. An
// empty clause means settled with no stop; an unset one means not settled.
base::Status DBRestore::PrepareStop(const engine::Env& env, Pool& pool, const Instance& inst) {
  clause = std::string();
  if (!stop || stop->type == engine::kTargetLatest ||
      std::none_of(files.begin(), files.end(), [](const StagedFile& f) { return f.kind == "log"; }))
    return base::Ok();
  // Without a valid holder the last file stands in for it. The check above found a log file, so
  // files is not empty here.
  size_t at = holder && *holder < files.size() ? *holder : files.size() - 1;
  base::Result<std::optional<std::chrono::minutes>> recorded = std::optional<std::chrono::minutes>{};
  // Only time targets depend on an offset; for an LSN or a mark the value stays empty and the
  // clock is not called.
  if (stop->type == engine::kTargetTime && stop->time) recorded = RecordedOffset(files, at, *stop->time);
  auto local = ServerClock(env.ctx, pool, inst.offset, recorded, env.log);
  auto made = StopClause(local, *stop);
  if (!made) {
    // Undoes the empty string set at the top, so that a later Restore prepares the clause again
    // and does not go on with none.
    clause.reset();
    return base::Fail(base::ErrorKind::kInvalid, "{}", made.error().Message());
  }
  clause = *made;
  return base::Ok();
}

// Applies files in order, the first of which must exist and supplies the file list. The loop ends
// early once the database is online at the stop point; otherwise the code after it either recovers
// the database or reports the missed target.
base::Status DBRestore::Restore(const engine::Env& env, Pool& pool, const Instance& inst) {
  const auto& ctx = env.ctx;
  auto began = std::chrono::steady_clock::now();
  const Folder& folder = inst.folder;
  auto& log = *env.log;
  auto list = FileList(ctx, pool, folder.Server(files.front().name));
  if (!list)
    return base::Fail(base::ErrorKind::kInvalid, "reading the file list of {}: {}", files.front().Label(),
                      ErrText(list.error()));
  auto taken = TakenFiles(ctx, pool, target);
  auto placement =
      PlaceFiles(*list, target, inst.data_dir, inst.log_dir, exists ? &existing : nullptr, taken);
  // Every RESTORE LOG of the sequence names the same stop point, made before the first statement.
  if (!clause) BRV_TRY(PrepareStop(env, pool, inst));
  std::string name = QuoteName(target);
  if (exists) {
    // RESTORE needs the database to itself, so other sessions are rolled back and disconnected. A
    // failure is only logged, because a database that is already restoring or offline refuses this
    // statement and can still be restored over.
    std::string single = "ALTER DATABASE " + name + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE";
    log.Printf("{}", single);
    if (auto st = Exec(ctx, pool, single); !st)
      log.Printf("NOTE: {} (the database is not online: restoring over it)", ErrText(st.error()));
  }
  auto progress = [&](const std::string& m) { log.Printf("[{}] {}", target, m); };
  bool done = false;
  for (size_t i = 0; i < files.size() && !done; ++i) {
    auto& f = files[i];
    bool last = i + 1 == files.size();
    std::vector<std::string> opts;
    // Files are placed by the first statement alone; later ones write to the files it created.
    if (i == 0) {
      for (const auto& e : *list)
        opts.push_back("MOVE " + Unicode(e.logical) + " TO " + Unicode(placement[e.logical]));
      if (exists) opts.push_back("REPLACE");
    }
    // RESTORE WITH CHECKSUM fails on a backup that holds no checksums, so it is asked for only
    // where the header reports them.
    if (f.hdr && f.hdr->checksums) opts.push_back("CHECKSUM");
    bool stopped = f.kind == "log" && stop && stop->type != engine::kTargetLatest;
    if (stopped) {
      opts.push_back(*clause);
      // RECOVERY goes with the stop clause on every log, not just the last. SQL Server keeps the
      // database restoring while the stop point is not yet reached, so the next log can still be
      // applied.
      opts.push_back("RECOVERY");
    } else {
      // With any stop target the database must stay open for more log, even after the last file;
      // for the latest point the statement after the loop recovers it.
      opts.push_back(!last || stop ? "NORECOVERY" : "RECOVERY");
    }
    opts.push_back("STATS = 10");
    std::string joined;
    for (const auto& o : opts) joined += (joined.empty() ? "" : ", ") + o;
    std::string stmt = std::string("RESTORE ") + (f.kind == "log" ? "LOG" : "DATABASE") + " " + name +
                       " FROM DISK = " + Unicode(folder.Server(f.name)) + " WITH " + joined;
    log.Printf("{}", stmt);
    if (auto st = Exec(ctx, pool, stmt, progress); !st) {
      if (ctx->Done()) return base::Fail(ctx->Err().error());
      // Only the first statement can fail with the old database still in place and in single-user
      // mode. A context of its own keeps this step independent of the caller's.
      if (i == 0 && exists) {
        auto c = base::WithTimeout(base::Background(), kCleanupLimit);
        (void)Exec(c, pool, "ALTER DATABASE " + name + " SET MULTI_USER");
        c->Cancel();
      }
      return base::Fail(base::ErrorKind::kInvalid, "{}: {}", f.Label(), ErrText(st.error()));
    }
    // The staged copy is dropped as soon as it has been applied, and the cleared name shows that
    // no file is left to read.
    folder.Remove(f.name);
    f.name.clear();
    if (stopped) {
      // A RESTORE LOG that succeeds does not prove that the stop point was reached, as SQL Server
      // may just leave the database restoring. Its state decides, and once it is ONLINE the
      // remaining logs are skipped.
      auto state = QueryString(ctx, pool, "SELECT state_desc FROM sys.databases WHERE name = @p1", {target});
      if (state == "ONLINE") {
        log.Printf("{} reached {} in {} and is online", target, stop->Describe(env.Location()), f.Label());
        done = true;
      }
    }
    if (last && !stop) done = true;
  }
  // SQL Server leaves the database restoring when no log record after the stop time was found.
  // When the last log backup applied was taken after that time, nothing happened between the stop
  // time and its end (an idle database): the database at the stop time is the one at its end.
  const StagedFile* idle = nullptr;
  // Reaching this with done unset means that all files were applied, so files.back() is the last
  // log restored. For a stop at 08:30 and a last log taken at 09:10 the database counts as idle;
  // marks and LSNs have no time to compare and do not qualify.
  if (!done && stop && stop->type == engine::kTargetTime && stop->time && files.back().kind == "log" &&
      files.back().hdr && files.back().hdr->start >= *stop->time)
    idle = &files.back();
  if (idle) {
    log.Printf(
        "NOTE: no transaction of {} is logged between {} and the end of {} (taken {}): the database at the "
        "stop time is the database at the end of that log backup, and it is recovered there",
        target, stop->Describe(env.Location()), idle->Label(),
        base::FormatTime(idle->hdr->start, "%Y-%m-%d %H:%M:%S", env.Location()));
  }
  if (!done) {
    if (stop && stop->type != engine::kTargetLatest && !idle) {
      // Recovering at the end of the log would report a restore that missed its target as done.
      std::string what = stop->type == engine::kTargetMark
                             ? "the archived log has no marked transaction " + base::Quote(stop->name)
                             : "the archived log ends before " + stop->Describe(env.Location());
      return base::Fail(
          base::ErrorKind::kInvalid,
          "{}: {} is left restoring (RESTORE DATABASE {} WITH RECOVERY brings it online at the end of "
          "the log)",
          what, target, name);
    }
    // Two cases get here: a restore to the latest point, and an idle database whose log ran past
    // the stop time.
    std::string recover = "RESTORE DATABASE " + name + " WITH RECOVERY";
    log.Printf("{}", recover);
    if (auto st = Exec(ctx, pool, recover, progress); !st) {
      if (ctx->Done()) return base::Fail(ctx->Err().error());
      return base::Fail(base::ErrorKind::kInvalid, "{}", ErrText(st.error()));
    }
    if (idle)
      log.Printf("{} reached {} in {} and is online", target, stop->Describe(env.Location()), idle->Label());
  }
  log.Printf("Done {} \xe2\x86\x92 {} in {}", source.name, target,
             engine::HumanDuration(std::chrono::steady_clock::now() - began));
  ReportOrphans(ctx, pool, target, [&](const std::string& line) { log.Print(line); });
  return base::Ok();
}

}  // namespace brevane::mssql
