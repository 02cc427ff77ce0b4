// Logical restores into MySQL and MariaDB servers: which stored files a run needs, their checks
// before the target is touched, dropping and creating the target databases, the portability
// rewrites on the way in, parallel loading per database, myloader for mydumper folders, users
// and grants, and the two loaders themselves (the command-line client and myloader).

#include "internal/mysql/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/dbconn/mysql.h"
#include "internal/engine/datadir.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/driver.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/portable.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mysql {
namespace {

// Compared as a prefix, so the rest of the line may vary. The doubled backslash is a single byte
// in the stream.
constexpr std::string_view kSandboxLine = "/*M!999999\\- enable the sandbox mode";
constexpr std::string_view kAllDatabases = "all-databases.sql";
constexpr std::string_view kUsersFile = "_users.sql";
constexpr std::string_view kMydumperTar = "mydumper.tar";

// Hands out a fixed text, then everything of a second reader.
class PreludeReader final : public base::Reader {
 public:
  // Owns the prelude but only borrows rest, which must outlive this reader.
  PreludeReader(std::string prelude, base::Reader& rest) : prelude_(std::move(prelude)), rest_(rest) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // One read never mixes the two sources: the call that takes the last prelude bytes returns
    // short, and the next one goes to rest_.
    if (off_ < prelude_.size()) {
      size_t n = std::min(buf.size(), prelude_.size() - off_);
      std::memcpy(buf.data(), prelude_.data() + off_, n);
      off_ += n;
      return n;
    }
    return rest_.Read(buf);
  }

 private:
  const std::string prelude_;
  base::Reader& rest_;
  size_t off_ = 0;
};

// Looks at the first bytes of a stream once and drops a leading sandbox-mode line.
class SandboxStripper final : public base::Reader {
 public:
  // Borrows the input, which must outlive this reader.
  explicit SandboxStripper(base::Reader& in) : in_(in) {}

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // Answered before the look-ahead, so an empty buffer doesn't set off any reading.
    if (buf.empty()) return size_t{0};
    if (!started_) {
      started_ = true;
      Start();
    }
    // Looked-ahead bytes go out before a stored error or end is reported, so data read ahead of a
    // failure isn't lost.
    if (off_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - off_);
      std::memcpy(buf.data(), pending_.data() + off_, n);
      off_ += n;
      if (off_ == pending_.size()) {
        pending_.clear();
        off_ = 0;
      }
      return n;
    }
    // A stored error or end is repeated on each later call without reading the input again.
    if (err_) return base::Fail(*err_);
    if (eof_) return size_t{0};
    return in_.Read(buf);
  }

 private:
  // Fills pending_ with at least the marker's length (or the whole short stream), then drops the
  // marker line when the stream begins with it.
  void Start() {
    std::array<std::byte, 4096> chunk;
    // A read may return only a few bytes, so the marker can arrive in pieces; reading goes on
    // until there is enough to compare or the input stops.
    while (pending_.size() < kSandboxLine.size() && Fill(chunk)) {
    }
    // When the stream is too short or starts differently, pending_ stays whole and Read passes it
    // on unchanged.
    if (pending_.size() < kSandboxLine.size() ||
        std::string_view(pending_).substr(0, kSandboxLine.size()) != kSandboxLine) {
      return;
    }
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        // Only the marker line goes, line feed included; SQL that came in the same chunk stays in
        // pending_.
        pending_.erase(0, nl + 1);
        return;
      }
      // Without a line feed the whole buffer belongs to the marker line. Dropping it before the
      // next read keeps memory small however long that line is.
      pending_.clear();
      // If the input stops inside the marker line, pending_ is empty and Read reports the stored
      // end or error.
      if (!Fill(chunk)) return;
    }
  }

  // Appends one read to pending_; false at the end or on an error (kept for later).
  bool Fill(std::span<std::byte> chunk) {
    auto got = in_.Read(chunk);
    if (!got) {
      err_ = got.error();
      return false;
    }
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    pending_.append(reinterpret_cast<const char*>(chunk.data()), *got);
    return true;
  }

  base::Reader& in_;
  bool started_ = false;
  bool eof_ = false;
  // Set while looking ahead and reported once pending_ has been used up.
  std::optional<base::Error> err_;
  std::string pending_;
  // Bytes of pending_ already handed out; back to 0 when pending_ is emptied.
  size_t off_ = 0;
};

// Runs the fast-mode undo once when the restore ends, whatever the outcome.
class FastModeUndo {
 public:
  FastModeUndo() = default;
  // A copy would hold the same undo and run it a second time.
  FastModeUndo(const FastModeUndo&) = delete;
  FastModeUndo& operator=(const FastModeUndo&) = delete;
  ~FastModeUndo() { Run(); }
  void Start(const engine::RestoreSpec& spec) {
    // Calling fast_mode switches the mode on and returns the function that undoes it. Without
    // fast_mode, undo_ stays empty and Run does nothing.
    if (spec.fast_mode) undo_ = spec.fast_mode();
  }
  void Run() {
    if (undo_) {
      // Moved out and cleared before the call, so an explicit Run followed by the destructor
      // undoes once. The explicit nullptr is needed because a moved-from std::function has no
      // defined content.
      auto undo = std::move(undo_);
      undo_ = nullptr;
      undo();
    }
  }

 private:
  std::function<void()> undo_;
};

// Guards words that go into SQL without quotes, such as charset and collation names.
// utf8mb4_general_ci passes; an empty name, a name over 64 bytes or one with a space or semicolon
// doesn't.
bool PlainSQLName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A missing key or a value of another type counts as false; the type test comes first because
// get<bool> throws on anything else.
bool MetaTrue(const store::RunMeta& meta, const std::string& key) {
  auto it = meta.find(key);
  return it != meta.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::string JoinLabels(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

// The database entry a target database is created from: the collation converted when asked.
store::DBEntry CreationEntry(const engine::RestoreSpec& spec, const store::DBEntry& db) {
  // Works on a copy, so the entry in the spec keeps the collation recorded with the backup.
  store::DBEntry entry = db;
  if (spec.opts.convert_collations) entry.collation = ConvertCollations(entry.collation);
  return entry;
}

// The size and free space of the volume holding folder, which is created first (0750).
base::Result<sysinfo::DiskSpace> DiskUsage(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail(base::OsError("mkdir", folder, ec.value()));
  // Also applied to a folder that already existed. Only a failure to create the folder is
  // returned; the result of setting the mode isn't looked at.
  std::filesystem::permissions(folder, std::filesystem::perms(0750), ec);
  return sysinfo::DiskUsage(folder);
}

int64_t StoredBytes(const std::vector<store::BackupFile>& files) {
  int64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

// Checks the files read before the target changes, with its log lines.
base::Status VerifyBeforeChanges(const engine::Env& env, engine::RestoreSource& source,
                                 const std::vector<store::BackupFile>& files, int threads) {
  // Callers may pass an empty list, for example when no users file is restored; then nothing is
  // logged either.
  if (files.empty()) return base::Ok();
  env.log->Printf("Checking {} file(s) ({}) against their checksums before the target is changed",
                  files.size(), engine::HumanBytes(StoredBytes(files)));
  BRV_TRY(VerifyStoredFiles(env.ctx, source, files, threads));
  env.log->Printf("Checksums verified: {} file(s)", files.size());
  return base::Ok();
}

// Users come last and are loaded leniently: a missing file or failing statements are logged and
// the restore still counts as done. Failing to open the file, or an error from done after a good
// load, does fail it.
base::Status RestoreUsers(const engine::Env& env, engine::RestoreSource& source,
                          const engine::RestoreSpec& spec, std::string_view flavor,
                          const std::map<std::string, store::BackupFile>& files) {
  if (!spec.restore_users) return base::Ok();
  auto it = files.find(std::string(kUsersFile));
  if (it == files.end()) {
    env.log->Print("The backup contains no users/grants — skipping");
    return base::Ok();
  }
  env.log->Print("Restoring users & grants (--force, errors in individual statements are ignored)");
  engine::OpenedFile opened = BRV_TRY(source.Open(env.ctx, it->second));
  // The empty name selects no default database, and the final true adds --force so the client goes
  // on after a failed statement.
  base::Status load = RestoreSQL(env, spec.target, flavor, *opened.reader, "", spec.no_binlog, true);
  // Called after a failed load too, with the outcome as argument; its own result counts only when
  // the load succeeded.
  base::Status done = opened.done(load.has_value());
  if (!load) {
    env.log->Printf("Some users/grants statements failed: {}", load.error());
    return base::Ok();
  }
  return done;
}

// Body of one parallel task: creates the target database, then streams its dump through the
// portability rewrite into the client. Errors carry the target name, so a failure can be traced to
// its database when several load at once.
base::Status LoadOneDatabase(const engine::Env& env, const base::ContextPtr& ctx, dbconn::Pool& target_pool,
                             engine::RestoreSource& source, const engine::RestoreSpec& spec,
                             std::string_view flavor, const std::map<std::string, store::BackupFile>& files,
                             const store::DBEntry& db) {
  auto it = files.find(engine::FileKey(db.file));
  if (it == files.end())
    return base::Fail(base::ErrorKind::kNotFound, "file for database {} not found", db.name);
  const store::BackupFile& file = it->second;
  const std::string target = spec.TargetName(db.name);
  // Also needed without drop_existing: the client is started with the target as its default
  // database, so that database must exist by then.
  if (auto st = PrepareDatabase(ctx, target_pool, target, spec.drop_existing, spec.no_binlog, *env.log,
                                CreationEntry(spec, db));
      !st) {
    return base::Fail(base::Wrap(st.error(), "{}", target));
  }
  env.log->Printf("Restore {} → {} ({})", db.name, target, engine::HumanBytes(file.size));
  auto start = std::chrono::steady_clock::now();
  auto opened = source.Open(ctx, file);
  if (!opened) return base::Fail(base::Wrap(opened.error(), "{}", target));
  PortableOpts opts = Portable(spec.opts);
  opts.rename_from = db.name;
  opts.rename_to = target;
  auto sql = PortableSQL(*opened->reader, opts);
  // env is shared by the tasks and const, so each task puts its own context into a copy.
  engine::Env task_env = env;
  task_env.ctx = ctx;
  base::Status load = RestoreSQL(task_env, spec.target, flavor, *sql, target, spec.no_binlog, false);
  // The rewriter reads from the opened file, so it is released before done finishes that file.
  sql.reset();
  base::Status done = opened->done(load.has_value());
  // The load error is looked at first, so it is the one reported when both steps fail.
  if (!load) return base::Fail(base::Wrap(load.error(), "{}", target));
  if (!done) return base::Fail(base::Wrap(done.error(), "{}", target));
  env.log->Printf("Done {} in {}", target, engine::HumanDuration(std::chrono::steady_clock::now() - start));
  return base::Ok();
}

// Works in a fixed order: pick the files, check them, switch fast mode on, load, then users. The
// steps before fast mode only read the backup or test the account, so a failure there leaves the
// target's databases as they were.
base::Status RestoreMysqldump(const engine::Env& env, engine::RestoreSource& source,
                              const engine::RestoreSpec& spec, const std::string& flavor) {
  env.log->Printf("Source: {} → server {} ({})", source.Describe(), spec.target.name, flavor);
  const std::map<std::string, store::BackupFile> files = source.Files();
  // Tested first, so a missing privilege shows up before files are read or databases dropped.
  if (spec.no_binlog) BRV_TRY(CheckNoBinlog(env.ctx, spec.target));
  const bool single = MetaTrue(spec.run.meta, "single_file");

  std::vector<store::BackupFile> needed;
  // A single-file backup is loaded whole, so the selection in spec.databases isn't consulted here.
  if (single) {
    auto it = files.find(std::string(kAllDatabases));
    if (it == files.end())
      return base::Fail(base::ErrorKind::kNotFound, "all-databases.sql not found in the backup");
    needed.push_back(it->second);
  } else {
    if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases selected");
    for (const auto& db : spec.databases) {
      auto it = files.find(engine::FileKey(db.file));
      // Catches a missing file before the first database is dropped, not halfway through the
      // parallel load.
      if (it == files.end()) {
        return base::Fail(base::ErrorKind::kNotFound, "file for database {} not found", db.name);
      }
      needed.push_back(it->second);
    }
  }
  // A missing users file is no error here; RestoreUsers logs it later.
  if (spec.restore_users) {
    if (auto it = files.find(std::string(kUsersFile)); it != files.end()) needed.push_back(it->second);
  }

  source.SetPhase("prepare");
  BRV_TRY(source.Preflight(env.ctx, needed));
  // Loading replaces tables (and, with drop_existing, whole databases) as it goes, so a damaged
  // stored file must be found before the first statement reaches the target.
  const int64_t verified = StoredBytes(needed);
  // Covers the checksum pass alone and is raised once the load is sized. With dumps of 30 and 50
  // bytes and a users file of 5 it starts at 85 and becomes 85 + 80 = 165, since the dumps are
  // read twice.
  source.SetEstimate(verified);
  // Brings zero or negative thread counts up to one worker.
  const int parallel = std::max(spec.threads, 1);
  BRV_TRY(VerifyBeforeChanges(env, source, needed, parallel));

  // Created after the checks and before the first change, so each early return below undoes fast
  // mode through the destructor.
  FastModeUndo fast;
  fast.Start(spec);
  source.SetPhase("restore");

  if (single) {
    // The dump was pushed first and the users file, if any, after it, so front() is the dump.
    const store::BackupFile& file = needed.front();
    source.SetEstimate(verified + file.size);
    if (spec.drop_existing) {
      auto pool = BRV_TRY(dbconn::Open(env.ctx, spec.target, ""));
      // Goes through the databases of the whole run under their own names, because the single file
      // is loaded as it is, without selection or renaming.
      for (const auto& db : spec.run.databases) {
        BRV_TRY(PrepareDatabase(env.ctx, *pool, db.name, true, spec.no_binlog, *env.log,
                                CreationEntry(spec, db)));
      }
    }
    env.log->Printf("Restore file {} ({})", file.name, engine::HumanBytes(file.size));
    engine::OpenedFile opened = BRV_TRY(source.Open(env.ctx, file));
    auto sql = PortableSQL(*opened.reader, Portable(spec.opts));
    base::Status load = RestoreSQL(env, spec.target, flavor, *sql, "", spec.no_binlog, false);
    sql.reset();
    base::Status done = opened.done(load.has_value());
    BRV_TRY(load);
    BRV_TRY(done);
  } else {
    int64_t estimate = 0;
    // at() can't throw here: each of these keys was found when needed was filled.
    for (const auto& db : spec.databases) estimate += files.at(engine::FileKey(db.file)).size;
    source.SetEstimate(verified + estimate);
    env.log->Printf("Restoring {} database(s) ({} compressed), {} in parallel", spec.databases.size(),
                    engine::HumanBytes(estimate), parallel);
    auto pool = BRV_TRY(dbconn::Open(env.ctx, spec.target, ""));
    BRV_TRY(engine::Parallel(env.ctx, parallel, spec.databases,
                             [&](const base::ContextPtr& ctx, const store::DBEntry& db) {
                               return LoadOneDatabase(env, ctx, *pool, source, spec, flavor, files, db);
                             }));
  }
  // Follows the data because table-level grants generally need their table to exist.
  BRV_TRY(RestoreUsers(env, source, spec, flavor, files));
  // Undoes fast mode before success is returned; the destructor then finds nothing left to do.
  fast.Run();
  return base::Ok();
}

// Stages the dump on disk first: extract the tar, adapt the schema files, then run myloader on the
// folder. Until the extraction and the users check have passed, no database of the target is
// touched.
base::Status RestoreMydumper(const engine::Env& env, engine::RestoreSource& source,
                             const engine::RestoreSpec& spec, const std::string& flavor) {
  const std::map<std::string, store::BackupFile> files = source.Files();
  auto tar_it = files.find(std::string(kMydumperTar));
  if (tar_it == files.end())
    return base::Fail(base::ErrorKind::kNotFound, "mydumper.tar not found in the backup");
  const store::BackupFile& tar = tar_it->second;
  if (spec.no_binlog) BRV_TRY(CheckNoBinlog(env.ctx, spec.target));

  const std::string dump = (std::filesystem::path(env.tmp_dir) / "dump").string();
  // For information only: little free space doesn't stop the run, and if the figures can't be read
  // the line is left out.
  if (auto space = DiskUsage(env.tmp_dir)) {
    env.log->Printf("Staging directory {}: {} free / {}, needs ~{}", env.tmp_dir,
                    engine::HumanBytes(static_cast<int64_t>(space->free)),
                    engine::HumanBytes(static_cast<int64_t>(space->total)), engine::HumanBytes(tar.size));
  }

  std::vector<store::BackupFile> users;
  if (spec.restore_users) {
    if (auto it = files.find(std::string(kUsersFile)); it != files.end()) users.push_back(it->second);
  }
  source.SetPhase("download");
  source.SetEstimate(tar.size + StoredBytes(users));
  env.log->Printf("Downloading and extracting {} ({}) from {}", tar.name, engine::HumanBytes(tar.size),
                  source.Describe());
  {
    engine::OpenedFile opened = BRV_TRY(source.Open(env.ctx, tar));
    int64_t extracted = 0;
    // Extraction writes to the staging folder only, so the tar needs no separate checksum pass
    // beforehand as a mysqldump file does; one read serves both purposes.
    base::Status st = engine::UntarTo(*opened.reader, dump, extracted);
    base::Status done = opened.done(st.has_value());
    BRV_TRY(st);
    // The whole tar has been read and its checksum compared: nothing of the target has changed yet.
    BRV_TRY(done);
    env.log->Printf("Extracted {} files", extracted);
  }
  // The users file is loaded last; it is checked now, while the target is still untouched.
  BRV_TRY(VerifyBeforeChanges(env, source, users, 1));

  PortableOpts compat = Portable(spec.opts);
  // The schema files are rewritten only if at least one of these options is on.
  if (compat.strip_definer || compat.convert_collations || compat.skip_gtid_purged) {
    auto n = RewriteMydumperSchemas(dump, compat);
    if (!n) return base::Fail(base::Wrap(n.error(), "rewriting the schema files"));
    env.log->Printf("Rewrote {} schema file(s) for the target ({})", *n, JoinLabels(compat.Labels()));
  }
  {
    auto n = RenameMydumperSchemas(dump, spec.rename);
    if (!n) return base::Fail(base::Wrap(n.error(), "rewriting the schema files"));
    if (*n > 0) env.log->Printf("Pointed {} schema file(s) at the renamed database(s)", *n);
  }

  FastModeUndo fast;
  fast.Start(spec);
  source.SetPhase("restore");

  // One myloader run covers the dump only if the selection is as large as the backup and no name
  // changes. Three of three databases need one run; two of three, or any rename, need a run per
  // database.
  const bool one_go = spec.databases.size() == spec.run.databases.size() && !spec.Renamed();
  std::unique_ptr<dbconn::Pool> pool;
  // Stays null for a single run without dropping, where none of the steps below use it.
  if (spec.drop_existing || !one_go) pool = BRV_TRY(dbconn::Open(env.ctx, spec.target, ""));
  // All targets are dropped and recreated before the first load starts. Without dropping, each one
  // is created just before its own load further down.
  if (spec.drop_existing) {
    for (const auto& db : spec.databases) {
      BRV_TRY(PrepareDatabase(env.ctx, *pool, spec.TargetName(db.name), true, spec.no_binlog, *env.log,
                              CreationEntry(spec, db)));
    }
  }
  // Resolved here so that the log lines and the myloader calls work from the same number.
  const int threads = spec.threads < 1 ? 4 : spec.threads;
  if (one_go) {
    env.log->Printf("myloader: all {} database(s), {} threads", spec.databases.size(), threads);
    // Empty names leave out the source and target options, so myloader takes each database in the
    // folder. The binlog flag is inverted because the option switches logging on.
    BRV_TRY(Myloader(env, spec.target, dump, "", "", threads, !spec.no_binlog, true));
  } else {
    for (const auto& db : spec.databases) {
      const std::string target = spec.TargetName(db.name);
      if (!spec.drop_existing) {
        BRV_TRY(PrepareDatabase(env.ctx, *pool, target, false, spec.no_binlog, *env.log,
                                CreationEntry(spec, db)));
      }
      env.log->Printf("myloader {} → {}, {} threads", db.name, target, threads);
      BRV_TRY(Myloader(env, spec.target, dump, db.name, target, threads, !spec.no_binlog, true));
    }
  }
  std::error_code ec;
  // Frees the staging space once the data is loaded; a failure to delete doesn't fail the restore.
  std::filesystem::remove_all(dump, ec);
  BRV_TRY(RestoreUsers(env, source, spec, flavor, files));
  fast.Run();
  return base::Ok();
}

}  // namespace

// ---- Loading ----

std::unique_ptr<base::Reader> StripSandbox(base::Reader& sql) {
  // The returned reader keeps a reference to sql, so the caller must keep sql alive while using
  // it.
  return std::make_unique<SandboxStripper>(sql);
}

// These settings are session-wide only, so they must travel on the same connection as the dump,
// ahead of it. Turning off sql_log_bin comes first so that what follows stays out of the binlog.
std::string SQLPrelude(bool no_binlog) {
  std::string p;
  if (no_binlog) p += "SET SESSION sql_log_bin=0;\n";
  // Lets tables load in any order, including a child table before its parent.
  p += "SET SESSION foreign_key_checks=0;\n";
  p += "SET SESSION unique_checks=0;\n";
  return p;
}

std::vector<std::string> RestoreSQLArgs(const std::string& cnf_path, bool force,
                                        const std::string& database) {
  // The client accepts --defaults-extra-file only as the first argument, so nothing may be put
  // ahead of it.
  std::vector<std::string> args = {"--defaults-extra-file=" + cnf_path,
                                   "--default-character-set=utf8mb4",
                                   "--max-allowed-packet=1G",
                                   "--binary-mode",
                                   "--local-infile=0",
                                   "--batch"};
  if (force) args.push_back("--force");
  if (!database.empty()) {
    // Ends the options, so a database whose name starts with a dash is still taken as a name.
    args.push_back("--");
    args.push_back(database);
  }
  return args;
}

base::Status RestoreSQL(const engine::Env& env, const store::Server& server, std::string_view flavor,
                        base::Reader& sql, const std::string& database, bool no_binlog, bool force) {
  // The server's flavor picks the client by name; whether that tool really is MariaDB's is taken
  // from tool.mariadb below.
  const std::string client = flavor == "mariadb" ? "mariadb" : "mysql";
  engine::Tool tool = env.tools->Get(client);
  BRV_TRY(engine::RequireTool(tool));
  CnfFile cnf = BRV_TRY(WriteCnf(env.tmp_dir, server, {"client"}, {}, true, tool.mariadb));
  std::unique_ptr<base::Reader> stripped;
  base::Reader* body = &sql;
  // Only MariaDB's client understands the sandbox line; the mysql client would stop at it as an
  // error.
  if (!tool.mariadb) {
    stripped = StripSandbox(sql);
    body = stripped.get();
  }
  // The prelude goes in front of the stripper, not through it, because the stripper looks for its
  // marker at the very start of the dump. input is a local that the command reads from until
  // RunCmd returns.
  PreludeReader input(SQLPrelude(no_binlog), *body);
  auto cmd = env.Command(tool.path, RestoreSQLArgs(cnf.path, force, database), cnf.env);
  cmd->SetStdin(&input);
  return env.RunCmd(*cmd, "[" + client + "] ");
}

// Zero and negative counts give 4, 1 is raised to 2, and larger counts pass unchanged: 0 gives 4,
// 8 stays 8.
int MyloaderThreads(int threads) {
  if (threads <= 0) return 4;
  if (threads == 1) return 2;
  return threads;
}

base::Result<std::vector<std::string>> MyloaderArgs(std::string_view help, const store::Server& server,
                                                    const std::string& cnf_path, const std::string& tmp_dir,
                                                    const std::string& folder, const std::string& source_db,
                                                    const std::string& target_db, int threads,
                                                    bool enable_binlog, bool optimize_keys) {
  // A plain text search in the help output, so options are chosen by what the installed myloader
  // lists and not by its version.
  auto offers = [&](std::string_view flag) { return help.find(flag) != std::string_view::npos; };
  std::vector<std::string> args;
  if (offers("--defaults-file")) {
    args.push_back("--defaults-file=" + cnf_path);
  } else {
    // Without a defaults file option, the user and address go on the command line; no password is
    // added here.
    args.push_back("--user=" + server.username);
    store::ServerAddr addr = BRV_TRY(server.Addr());
    // A socket takes precedence; host and port are used only when there is none.
    if (!addr.socket.empty()) {
      args.push_back("--socket=" + addr.socket);
    } else {
      args.push_back("--host=" + addr.host);
      args.push_back(fmt::format("--port={}", addr.port));
    }
  }
  for (std::string& a : MydumperTLSArgs(help, server, tmp_dir)) args.push_back(std::move(a));
  args.push_back("--directory=" + folder);
  args.push_back(fmt::format("--threads={}", MyloaderThreads(threads)));
  args.push_back("--verbose=3");
  // Two spellings of replacing existing tables, tried in this order. If the help text lists
  // neither, no option is passed.
  if (offers("--drop-table")) {
    args.push_back("--drop-table=DROP");
  } else if (offers("--overwrite-tables")) {
    args.push_back("--overwrite-tables");
  }
  if (!source_db.empty()) args.push_back("--source-db=" + source_db);
  if (!target_db.empty()) args.push_back("--database=" + target_db);
  // myloader keeps its sessions out of the binlog unless told otherwise, so the flag is added only
  // when logging is wanted.
  if (enable_binlog) args.push_back("--enable-binlog");
  if (optimize_keys && offers("--innodb-optimize-keys")) args.push_back("--innodb-optimize-keys");
  return args;
}

base::Status Myloader(const engine::Env& env, const store::Server& server, const std::string& folder,
                      const std::string& source_db, const std::string& target_db, int threads,
                      bool enable_binlog, bool optimize_keys) {
  engine::Tool tool = env.tools->Get("myloader");
  BRV_TRY(engine::RequireTool(tool));
  CnfFile cnf = BRV_TRY(WriteCnf(env.tmp_dir, server, {}, {"myloader"}, false, false));
  // Fetched before the arguments are built, because the choice of options rests on it.
  std::string help = env.tools->Help("myloader");
  auto args = BRV_TRY(MyloaderArgs(help, server, cnf.path, env.tmp_dir, folder, source_db, target_db, threads,
                                   enable_binlog, optimize_keys));
  auto cmd = env.Command(tool.path, std::move(args), cnf.env);
  return env.RunCmd(*cmd, "[myloader] ");
}

// ---- Restore steps ----

base::Status CheckNoBinlog(const base::ContextPtr& ctx, const store::Server& server) {
  // Uses a short-lived pool of its own. The setting is tried for real but holds for that session
  // only, so other connections aren't affected.
  auto pool = BRV_TRY(dbconn::Open(ctx, server, ""));
  auto st = pool->Exec(ctx, "SET SESSION sql_log_bin=0");
  // Closed before the result is looked at, so both outcomes release the connection.
  pool->Close();
  if (!st) {
    return base::Fail(base::Error::WithText(
        st.error(), fmt::format("the restore account is not allowed to disable binlog (requires SUPER / "
                                "SYSTEM_VARIABLES_ADMIN / BINLOG ADMIN): {}",
                                st.error().Message())));
  }
  return base::Ok();
}

// Name parts that fail PlainSQLName are left out, and the server's default applies. shop with
// charset utf8mb4 and no collation gives CREATE DATABASE IF NOT EXISTS `shop` CHARACTER SET
// utf8mb4. A database that already exists keeps its own settings.
std::string CreateDatabaseSQL(std::string_view name, const store::DBEntry& entry) {
  std::string sql = "CREATE DATABASE IF NOT EXISTS " + dbconn::QuoteName(name);
  if (PlainSQLName(entry.charset)) sql += " CHARACTER SET " + entry.charset;
  if (PlainSQLName(entry.collation)) sql += " COLLATE " + entry.collation;
  return sql;
}

base::Status PrepareDatabase(const base::ContextPtr& ctx, dbconn::Pool& target, const std::string& name,
                             bool drop, bool no_binlog, tasklog::Logger& log, const store::DBEntry& entry) {
  // One connection is held for all statements, because sql_log_bin belongs to a session; taken
  // from the pool one by one, the DROP could run on a connection where logging is still on.
  auto conn = BRV_TRY(target.Acquire(ctx));
  if (no_binlog) BRV_TRY(conn->Exec(ctx, "SET SESSION sql_log_bin=0"));
  const std::string quoted = dbconn::QuoteName(name);
  if (drop) {
    log.Printf("DROP DATABASE IF EXISTS {}", quoted);
    BRV_TRY(conn->Exec(ctx, "DROP DATABASE IF EXISTS " + quoted));
  }
  // Runs with or without drop, so the database exists when this returns without an error.
  BRV_TRY(conn->Exec(ctx, CreateDatabaseSQL(name, entry)));
  return base::Ok();
}

base::Status VerifyStoredFiles(const base::ContextPtr& ctx, engine::RestoreSource& source,
                               const std::vector<store::BackupFile>& files, int threads) {
  // The lambda uses the context handed to it, c, rather than the outer ctx, so each check runs
  // under its own task's context.
  return engine::Parallel(ctx, threads, files, [&](const base::ContextPtr& c, const store::BackupFile& f) {
    return source.Verify(c, f);
  });
}

// ---- Entry ----

base::Status RestoreMySQL(const engine::Env& env, engine::RestoreSource& source,
                          const engine::RestoreSpec& spec) {
  // Taken from the target server and its info, not from the backup, because it decides which
  // client does the loading.
  const std::string flavor = MySQLFlavor(spec.target, spec.info);
  if (spec.run.method == "mydumper") return RestoreMydumper(env, source, spec, flavor);
  if (spec.run.method == "mysqldump") return RestoreMysqldump(env, source, spec, flavor);
  // An unknown method is refused before the source is read or the target contacted by either
  // restore path.
  return base::Fail(base::ErrorKind::kInvalid, "this backup cannot be restored by the MySQL driver");
}

}  // namespace brevane::mysql
