/*
 * Restores pg_dump archives into a PostgreSQL server, one database after another. Driver::Restore
 * unpacks each archive into a folder, settles where its data goes, runs pg_restore on it and
 * replays the database-level statements separately. A database to be replaced is filled under a
 * temporary name and takes over the real one last, so the order prepare, restore, properties, swap
 * has to stay. The flag from PrepareDatabase, true for a kept database, chooses between one
 * transaction and parallel jobs, and decides whether a failure drops the database again.
 */
#include "internal/pgsql/restore.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "internal/engine/datadir.h"
#include "internal/engine/logarchive.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;

namespace {

// Takes the endings off from the outside in, each at most once: "db.tar.zst.age" becomes "db.tar".
// The order of the list matters, as "x.age.zst" would only become "x.age". The result is the key
// under which the source lists the file.
std::string StripEndings(std::string name) {
  for (const char* ext : {".age", ".zst", ".gz"}) {
    if (name.ends_with(ext)) name.resize(name.size() - std::strlen(ext));
  }
  return name;
}

// The database-level statements of the archive (owner, ALTER DATABASE ... SET, grants, comment)
// as pg_restore writes them when it creates the database itself, one statement a line.
base::Result<std::vector<std::string>> DatabaseStatements(const engine::Env& env, const engine::PGTool& tool,
                                                          const std::string& folder) {
  const std::string list = folder + ".dblist";
  const std::string sql = folder + ".db.sql";
  // Both helper files lie next to the extracted folder, not in it, and go away on each return.
  struct Remove {
    std::string a, b;
    ~Remove() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove(b, ec);
    }
  } remove{list, sql};
  execx::Cmd listing(env.ctx, tool.path, {"--create", "--list", "--", folder});
  base::StringWriter out, err;
  listing.SetStdout(&out);
  listing.SetStderr(&err);
  if (auto st = listing.Run(); !st)
    return base::Fail(base::Error::Wrap(st.error(), "pg_restore --list: " + engine::LastLines(err.str, 3)));
  std::string keep;
  std::istringstream lines(out.str);
  for (std::string line; std::getline(lines, line);) {
    // Lines that begin with ";" are comments in the table of contents pg_restore prints.
    if (line.empty() || line[0] == ';') continue;
    // Picks the entries that concern the database itself; tables, schemas and the rest were
    // restored by the main run. The chosen lines go back to pg_restore unchanged as its
    // --use-list.
    if (line.find(" DATABASE PROPERTIES - ") != std::string::npos ||
        line.find(" ACL - DATABASE ") != std::string::npos ||
        line.find(" COMMENT - DATABASE ") != std::string::npos ||
        line.find(" DATABASE - ") != std::string::npos)
      keep += line + "\n";
  }
  // An empty list means the archive has nothing to say about the database, which is not an error.
  if (keep.empty()) return std::vector<std::string>{};
  BRV_TRY(base::WriteFileAtomic(list, keep, 0600));
  execx::Cmd script(env.ctx, tool.path, {"--create", "--use-list=" + list, "--file=" + sql, "--", folder});
  base::StringWriter err2;
  script.SetStderr(&err2);
  if (auto st = script.Run(); !st)
    return base::Fail(base::Error::Wrap(st.error(), "pg_restore: " + engine::LastLines(err2.str, 3)));
  std::string text = BRV_TRY(base::ReadFile(sql));
  std::vector<std::string> stmts;
  std::string cur;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines, comments and psql commands are skipped only between statements. Inside one they
    // may belong to a quoted text, such as a database comment of several lines, and are kept.
    if (cur.empty() && (line.empty() || line.starts_with("--") || line.starts_with("\\"))) continue;
    cur += (cur.empty() ? "" : "\n") + line;
    // A statement goes on until a line ends with a semicolon; the lines are joined with their line
    // breaks.
    if (!line.ends_with(";")) continue;
    // Drops what else the script holds, such as SET lines and CREATE DATABASE itself: the database
    // already exists by now.
    if (cur.starts_with("ALTER DATABASE ") || cur.starts_with("GRANT ") || cur.starts_with("REVOKE ") ||
        cur.starts_with("COMMENT ON DATABASE "))
      stmts.push_back(cur);
    cur.clear();
  }
  return stmts;
}

// The statement pointed at the database name instead of the one it names after DATABASE.
std::optional<std::string> Retarget(const std::string& stmt, const std::string& from,
                                    const std::string& name) {
  // The name is tried in its quoted form first, then bare, as the script may show either.
  for (const std::string& form : {QuoteIdent(from), from}) {
    const std::string key = "DATABASE " + form;
    size_t at = stmt.find(key);
    if (at == std::string::npos) continue;
    const size_t end = at + key.size();
    // The name has to end here: looking for app must not match "DATABASE app2", where the next
    // character is "2".
    if (end < stmt.size() && stmt[end] != ' ' && stmt[end] != ';') continue;
    return stmt.substr(0, at) + "DATABASE " + QuoteIdent(name) + stmt.substr(end);
  }
  // Neither form was found; the caller reports the statement and leaves it out instead of running
  // it against another database.
  return std::nullopt;
}

}  // namespace

// Applies owner, settings, grants and comment to the database named into, which may still carry
// its temporary name. Statements that cannot be read or are refused become notes and warnings,
// since the data is already restored; only a failed connection or a cancelled task is returned as
// an error.
base::Status RestoreDatabaseProperties(const engine::Env& env, const engine::PGTool& tool,
                                       const std::vector<std::string>& penv, const std::string& folder,
                                       const engine::RestoreSpec& spec, const std::string& source,
                                       const std::string& into, bool created) {
  (void)penv;
  auto stmts = DatabaseStatements(env, tool, folder);
  if (!stmts) {
    env.log->Printf(
        "NOTE: the owner, settings and grants of database {} could not be read from the backup ({}): "
        "they are not restored",
        source, stmts.error().Message());
    env.Warn(fmt::format("the owner, settings and grants of database {} are not restored", source));
    return base::Ok();
  }
  if (stmts->empty()) return base::Ok();
  // A kept database keeps its own properties; those of the backup are only listed in the log, for
  // someone to apply by hand.
  if (!created) {
    env.log->Printf(
        "NOTE: {} was kept, so its owner, settings and grants stay as they are; the backup's are not "
        "restored:",
        spec.TargetName(source));
    for (const auto& s : *stmts) env.log->Printf("NOTE:   {}", s);
    return base::Ok();
  }
  auto conn = BRV_TRY(AdminConn(env.ctx, spec.target));
  int applied = 0;
  for (const auto& s : *stmts) {
    const bool owner = s.find(" OWNER TO ") != std::string::npos;
    const bool grant = s.starts_with("GRANT ") || s.starts_with("REVOKE ");
    // The same choices are passed to pg_restore as --no-owner and --no-privileges, so both halves
    // of the restore agree.
    if ((owner && spec.opts.no_owner) || (grant && spec.opts.no_privileges)) continue;
    auto sql = Retarget(s, source, into);
    if (!sql) {
      env.log->Printf("NOTE: not restored (it does not name database {}): {}", source, s);
      env.Warn("not restored: " + s);
      continue;
    }
    if (auto st = conn->Exec(env.ctx, *sql); !st) {
      // After a cancel the remaining statements would fail as well, so this one ends the restore
      // instead of becoming a warning.
      if (env.ctx->Done()) return base::Fail(st.error());
      env.log->Printf("NOTE: not restored: {} ({})", s, st.error().Message());
      env.Warn(fmt::format("not restored: {} ({})", s, st.error().Message()));
      continue;
    }
    // Counts successes only, while the total below includes skipped statements: of 5 with one left
    // out by option and one refused, the log says 3 of 5.
    ++applied;
  }
  env.log->Printf(
      "Database settings: {} of {} statement(s) of the backup applied (owner, ALTER DATABASE ... SET, "
      "grants)",
      applied, stmts->size());
  return base::Ok();
}

// Makes sure the database exists and tells how: true when it was there and is kept, false when it
// was created here. The caller relies on this to choose the pg_restore options and to know what it
// may drop after a failure.
base::Result<bool> PrepareDatabase(const base::ContextPtr& ctx, const store::Server& server,
                                   const std::string& name, bool drop, tasklog::Logger& log,
                                   const store::DBEntry& entry) {
  auto conn = BRV_TRY(AdminConn(ctx, server));
  Rows r = BRV_TRY(conn->Query(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", {name}));
  bool exists = !r.rows.empty();
  if (exists && !drop) return true;
  if (exists) {
    std::string sql = "DROP DATABASE " + QuoteIdent(name);
    log.Print(sql);
    BRV_TRY(conn->Exec(ctx, sql));
  }
  // template0 is the template PostgreSQL lets one copy with an encoding or locale other than the
  // template's own.
  std::string base = "CREATE DATABASE " + QuoteIdent(name) + " TEMPLATE template0";
  if (!entry.charset.empty()) base += " ENCODING " + QuoteLiteral(entry.charset);
  // Attempts in order of preference: the source's locale, the target's default, then C, which goes
  // with every encoding while the default locale may not suit the requested one. Without a known
  // collation there is a single attempt.
  std::vector<std::string> tries;
  if (!entry.collation.empty()) {
    tries.push_back(base + " LC_COLLATE " + QuoteLiteral(entry.collation) + " LC_CTYPE " +
                    QuoteLiteral(entry.collation));
    tries.push_back(base);
    tries.push_back(base + " LC_COLLATE 'C' LC_CTYPE 'C'");
  } else {
    tries.push_back(base);
  }
  std::optional<base::Error> last;
  for (size_t i = 0; i < tries.size(); ++i) {
    log.Print(tries[i]);
    auto st = conn->Exec(ctx, tries[i]);
    if (st) {
      // A later attempt means that the locale was not taken over, which changes the sort order and
      // is therefore logged.
      if (i > 0) {
        log.Printf(
            "NOTE: {} is created without the source's locale {} (the target does not know it): text sorts in "
            "the target's order",
            name, entry.collation);
      }
      return false;
    }
    log.Printf("{}", st.error().Message());
    // A cancelled task would fail the other attempts too, so the loop stops here.
    if (ctx->Done()) return base::Fail(st.error());
    last = st.error();
  }
  // tries holds at least one entry, so last is set whenever the loop runs out.
  return base::Fail(*last);
}

base::Result<bool> DatabaseExists(const base::ContextPtr& ctx, const store::Server& server,
                                  const std::string& name) {
  // Restore asks this before it chooses a name to restore into; PrepareDatabase runs the same
  // query for the name chosen.
  auto conn = BRV_TRY(AdminConn(ctx, server));
  Rows r = BRV_TRY(conn->Query(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", {name}));
  return !r.rows.empty();
}

std::string SwapName(const std::string& target) {
  // Within the 63-byte limit of names, and unique to this process and moment.
  const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // At most 40 bytes of the name, 6 for "__brv_" and 10 hex digits make 56, below the limit of 63.
  // The cut may fall inside a UTF-8 character, so trailing continuation bytes and their lead byte
  // are taken off; a complete multi-byte character at the end goes with them.
  std::string head = target.substr(0, 40);
  while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.pop_back();
  if (!head.empty() && static_cast<unsigned char>(head.back()) >= 0xC0) head.pop_back();
  return fmt::format("{}__brv_{:x}", head, stamp % 0xFFFFFFFFFFLL);
}

base::Status DropDatabase(const base::ContextPtr& ctx, const store::Server& server, const std::string& name,
                          tasklog::Logger& log) {
  auto conn = BRV_TRY(AdminConn(ctx, server));
  // IF EXISTS makes a database that is already gone a success, which suits its use for cleaning
  // up.
  std::string sql = "DROP DATABASE IF EXISTS " + QuoteIdent(name);
  log.Print(sql);
  return conn->Exec(ctx, sql);
}

base::Status SwapDatabase(const base::ContextPtr& ctx, const store::Server& server, const std::string& from,
                          const std::string& to, tasklog::Logger& log) {
  auto conn = BRV_TRY(AdminConn(ctx, server));
  // A name of its own for the old database, different from the temporary one because the time
  // stamp is taken anew.
  const std::string kept = SwapName(to + "_old");
  // The old database is renamed aside first and dropped only once the new one has its name: a
  // refused rename (sessions still in it) changes nothing.
  for (const std::string& sql : {"ALTER DATABASE " + QuoteIdent(to) + " RENAME TO " + QuoteIdent(kept),
                                 "ALTER DATABASE " + QuoteIdent(from) + " RENAME TO " + QuoteIdent(to)}) {
    log.Print(sql);
    if (auto st = conn->Exec(ctx, sql); !st) {
      // Only the second statement names from. If that one fails the first has already run and must
      // be undone; if the first fails there is nothing to undo.
      if (sql.find(QuoteIdent(from)) != std::string::npos) {
        // Put the old one back under its name.
        (void)conn->Exec(ctx, "ALTER DATABASE " + QuoteIdent(kept) + " RENAME TO " + QuoteIdent(to));
      }
      return base::Fail(base::Error::Wrap(
          st.error(), fmt::format("could not put the restored database in place of {} (it is left as it was; "
                                  "close the sessions connected to it and restore again)",
                                  to)));
    }
  }
  const std::string drop = "DROP DATABASE " + QuoteIdent(kept);
  log.Print(drop);
  // The new database is in place by now, so a failed drop leaves a spare database behind but does
  // not fail the restore.
  if (auto st = conn->Exec(ctx, drop); !st)
    log.Printf("WARNING: could not drop the replaced database, now named {}: {}", kept, st.error().Message());
  return base::Ok();
}

base::Status Driver::Restore(const engine::Env& env, engine::RestoreSource& source,
                             const engine::RestoreSpec& spec) const {
  if (spec.run.method != "pg_dump") {
    return base::Fail(base::ErrorKind::kInvalid,
                      "this backup ({}) cannot be restored by the PostgreSQL driver", spec.run.method);
  }
  if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases selected");
  auto files = source.Files();
  std::vector<store::BackupFile> archives;
  int64_t total = 0;
  // All archives are looked up before anything is changed, so one missing file fails the whole
  // restore while the server is still untouched.
  for (const auto& d : spec.databases) {
    auto it = files.find(StripEndings(d.file));
    if (d.file.empty() || it == files.end())
      return base::Fail(base::ErrorKind::kNotFound, "file for database {} not found", d.name);
    archives.push_back(it->second);
    total += it->second.size;
  }
  // The globals file is checked along with the archives only if roles are to be restored, as it is
  // not opened otherwise.
  std::vector<store::BackupFile> check = archives;
  auto globals = files.find("_globals.sql");
  if (globals != files.end() && spec.restore_users) check.push_back(globals->second);
  int dump_major = static_cast<int>(engine::MetaInt(spec.run.meta, "pg_dump_major").value_or(0));
  // pg_restore cannot read archives of a newer pg_dump, so the higher of the two versions is asked
  // for: a dump from 15 for a server of 16 asks for 16. If that is not to be had, the dump's own
  // version is tried.
  auto tool = env.tools->PGFor("pg_restore", std::max(dump_major, spec.info.major));
  if (!tool && dump_major > 0) tool = env.tools->PGFor("pg_restore", dump_major);
  if (!tool) return base::Fail(tool.error());
  env.log->Printf("Source: {} → server {} (PostgreSQL {})", source.Describe(), spec.target.name,
                  spec.info.version);
  env.log->Printf("Tool: {} ({})", tool->path, tool->version);
  source.SetPhase("prepare");
  BRV_TRY(source.Preflight(env.ctx, check));
  std::vector<std::string> penv = BRV_TRY(WritePassFile(env.tmp_dir, spec.target));
  PassFileGuard pass_guard(penv);
  // Roles come first, because owners and grants in the archives refer to them.
  if (spec.restore_users) BRV_TRY(RestoreGlobals(env, source, spec, files));
  // Fewer than 1 stands for "not set" and gives 4 jobs.
  int jobs = spec.threads < 1 ? 4 : spec.threads;
  source.SetPhase("restore");
  source.SetEstimate(total);
  env.log->Printf("Restoring {} database(s) ({} compressed), pg_restore --jobs={}", spec.databases.size(),
                  engine::HumanBytes(total), jobs);
  for (size_t i = 0; i < spec.databases.size(); ++i) {
    const auto& entry = spec.databases[i];
    std::string target = spec.TargetName(entry.name);
    auto start = std::chrono::steady_clock::now();
    std::string folder = (fs::path(env.tmp_dir) / ("restore-" + std::to_string(i))).string();
    env.log->Printf("Downloading and extracting {} ({})", archives[i].name,
                    engine::HumanBytes(archives[i].size));
    engine::OpenedFile f = BRV_TRY(source.Open(env.ctx, archives[i]));
    int64_t count = 0;
    auto untar = engine::UntarTo(*f.reader, folder, count);
    // Called whether or not the extraction worked, and its own result is checked as well: a source
    // may report a failure only once it is closed.
    auto done = f.done(untar.has_value());
    std::error_code ec;
    if (!untar) {
      fs::remove_all(folder, ec);
      return base::Fail(base::Wrap(untar.error(), "{}", entry.name));
    }
    if (!done) {
      fs::remove_all(folder, ec);
      return base::Fail(base::Wrap(done.error(), "{}", entry.name));
    }
    if (count == 0) return base::Fail(base::ErrorKind::kCorrupt, "{}: the archive is empty", entry.name);
    // Checked before the target is touched: pg_restore would only fail after a drop.
    if (!fs::is_regular_file(fs::path(folder) / "toc.dat", ec)) {
      fs::remove_all(folder, ec);
      return base::Fail(base::ErrorKind::kCorrupt, "{}: the archive is not a pg_dump directory (no toc.dat)",
                        entry.name);
    }
    // A database that is replaced is restored under a temporary name first and swapped in only
    // once the restore is complete: a failure or a cancel leaves the old one as it was.
    std::string into = target;
    bool swap = false;
    if (spec.drop_existing) {
      auto there = DatabaseExists(env.ctx, spec.target, target);
      if (!there) {
        fs::remove_all(folder, ec);
        return base::Fail(base::Wrap(there.error(), "{}", target));
      }
      if (*there) {
        into = SwapName(target);
        swap = true;
        env.log->Printf(
            "{} exists: restoring into the temporary database {} and replacing {} only once it is "
            "complete",
            target, into, target);
      }
    }
    // Dropping is asked for only when no swap is planned. In that case the lookup above found no
    // such database, and in the other the temporary name is new.
    auto clean = PrepareDatabase(env.ctx, spec.target, into, spec.drop_existing && !swap, *env.log, entry);
    if (!clean) {
      fs::remove_all(folder, ec);
      return base::Fail(base::Wrap(clean.error(), "{}", target));
    }
    // Drops the database on the way out of this round unless disarmed. It uses a context of its
    // own, since the task's may be the very thing that was cancelled.
    struct DropTemp {
      const store::Server& server;
      std::string name;
      tasklog::Logger& log;
      bool armed;
      ~DropTemp() {
        if (!armed) return;
        auto ctx = base::WithTimeout(base::Background(), std::chrono::minutes(2));
        if (auto st = DropDatabase(ctx, server, name, log); !st)
          log.Printf("WARNING: could not drop the temporary database {}: {}", name, st.error().Message());
      }
    } drop_temp{spec.target, into, *env.log, swap || !*clean};  // what this restore created goes on failure
    std::string conninfo = BRV_TRY(ConnInfo(spec.target, into, env.tmp_dir, tool->major));
    std::vector<std::string> args{"--exit-on-error", "--no-password"};
    // True only for an existing database the user chose to keep; new and temporary ones take the
    // branch with parallel jobs.
    if (*clean) {
      // Into a database that stays, the objects of the backup replace the same-named ones: in one
      // transaction, so that a failure part way drops nothing (parallel jobs cannot share one).
      env.log->Printf(
          "{} exists and is kept: its same-named objects are replaced in one transaction (no "
          "parallel jobs), so a failure leaves it as it was",
          target);
      args.emplace_back("--single-transaction");
      args.emplace_back("--clean");
      args.emplace_back("--if-exists");
    } else {
      // Nothing needs protecting in a database made for this restore, so speed wins: after a
      // failure drop_temp removes it as a whole.
      args.insert(args.begin(), "--jobs=" + std::to_string(jobs));
    }
    if (spec.opts.no_owner) args.emplace_back("--no-owner");
    if (spec.opts.no_privileges) args.emplace_back("--no-privileges");
    args.push_back("--dbname=" + conninfo);
    args.emplace_back("--");
    args.push_back(folder);
    env.log->Printf("Restore {} → {} ({})", entry.name, target, engine::HumanBytes(archives[i].size));
    auto cmd = env.Command(tool->path, args, penv);
    auto st = env.RunCmd(*cmd, "[pg_restore] ");
    if (!st) {
      fs::remove_all(folder, ec);
      if (swap)
        env.log->Printf("{} is left as it was: the failed restore ran into {}, which is dropped", target,
                        into);
      return base::Fail(base::Wrap(st.error(), "{}", target));
    }
    // Runs before the swap, so a replaced database appears under its real name with owner,
    // settings and grants already set.
    BRV_TRY(RestoreDatabaseProperties(env, *tool, penv, folder, spec, entry.name, into, !*clean));
    fs::remove_all(folder, ec);
    // Without a swap the database is finished here. With one it stays armed, so a failed swap also
    // drops the temporary copy.
    if (!swap) drop_temp.armed = false;
    if (swap) {
      // The restore is complete: the swap runs to its end whatever happens to the task now.
      auto sctx = base::WithTimeout(base::Background(), std::chrono::minutes(5));
      if (auto sw = SwapDatabase(sctx, spec.target, into, target, *env.log); !sw) {
        return base::Fail(base::Wrap(sw.error(), "{}", target));
      }
      // The temporary name no longer exists after the swap, so there is nothing left to drop.
      drop_temp.armed = false;
    }
    env.log->Printf("Done {} in {}", target, engine::HumanDuration(std::chrono::steady_clock::now() - start));
  }
  return base::Ok();
}

}  // namespace brevane::pgsql
