// The physical restore of a pg_basebackup run: "base.tar" unpacked into a folder while it is
// downloaded, the fetched WAL placed beside it, then recovered by a temporary server, left ready to
// recover elsewhere, or put in place of a local cluster.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/engine/datadir.h"
#include "internal/engine/logarchive.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/physical.h"
#include "internal/pgsql/tarstream.h"
#include "internal/pgsql/walplan.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;

namespace {

// mkdir -p with mode 0700 for the folders it creates.
base::Status MkdirAll(const std::string& path, mode_t mode) {
  // stat follows links, so a link that leads to a directory counts as an existing folder. Anything
  // else of that name is reported as ENOTDIR.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::OsError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.rfind('/');
  // Parents are made first, from the top down: "/a/b/c" recurses to "/a/b" and then to "/a", whose
  // slash is at position 0, which ends the recursion. A relative name without a slash ends it too.
  if (slash != std::string::npos && slash > 0) BRV_TRY(MkdirAll(path.substr(0, slash), mode));
  // EEXIST is accepted because another process may have made the folder after the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return base::Fail(base::OsError("mkdir", path, errno));
  return base::Ok();
}

// Creates a file that must not exist yet: O_EXCL fails on an existing name, a dangling link
// included. The result of Close is returned, so an error that only shows when the file is closed
// still fails the caller.
base::Status WriteNew(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OsError("open", path, errno));
  base::FileWriter f(fd, path);
  BRV_TRY(base::WriteString(f, text));
  return f.Close();
}

// A folder that does not exist yet counts as empty, because opening it sets ec. RestorePhysical
// relies on this: it asks before it creates the target.
bool Empty(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return ec || it == fs::directory_iterator();
}

}  // namespace

// Unpacks entry by entry, straight from the stream, so the archive is never stored whole. The
// count in files is reset here and grows only after a file is closed, so on an error it tells how
// many files were completed. What was already written stays on disk; removing it is left to the
// caller.
base::Status ExtractTar(base::Reader& in, const std::string& folder, int64_t& files) {
  files = 0;
  TarStream tar(in);
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto next = BRV_TRY(tar.Next());
    if (!next) return base::Ok();
    const TarStream::Entry& e = *next;
    std::string name = e.name;
    while (name.starts_with("./")) name.erase(0, 2);
    // These tests look at the name as the archive gives it, before cleaning. An absolute path is
    // refused rather than made relative to the folder.
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos ||
        name.starts_with("/")) {
      return base::Fail(base::ErrorKind::kInvalid, "unsafe path in the backup: {}", base::Quote(e.name));
    }
    // Cleaning resolves inner dots, so "a/./b/../c" is written as "a/c". A name that comes out as
    // "." is the target folder itself and needs no work.
    name = base::CleanPath(name);
    if (name == ".") continue;
    // The check for ".." has to follow the cleaning: "a/../../x" looks harmless at its start and
    // only shows as "../x" once it is resolved.
    if (name == ".." || name.starts_with("../") || name.starts_with("/")) {
      return base::Fail(base::ErrorKind::kInvalid, "unsafe path in the backup: {}", base::Quote(e.name));
    }
    const std::string path = folder + "/" + name;
    if (e.type == TarStream::Type::kDir) {
      // The mode stored in the archive is not used: folders get 0700 and files 0600, whatever the
      // source had.
      BRV_TRY(MkdirAll(path, 0700));
      continue;
    }
    if (e.type != TarStream::Type::kFile) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "the backup holds {}, which is not a file or directory (links are not restored)",
                        e.name);
    }
    // An archive may name a file without an entry for its folder, so the folders above it are made
    // here. The slash is always found, since path was joined with one.
    size_t slash = path.rfind('/');
    BRV_TRY(MkdirAll(path.substr(0, slash), 0700));
    // Exclusively and without following a link: an entry never writes through something already
    // there (the same name twice is an error).
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::OsError("open", path, errno));
    base::FileWriter out(fd, path);
    // A read of 0 bytes marks the end of this entry's content, not of the archive; the next round
    // of the outer loop moves on to the following entry.
    for (;;) {
      size_t n = BRV_TRY(tar.Read(buf));
      if (n == 0) break;
      BRV_TRY(out.Write(std::span<const std::byte>(buf.data(), n)));
    }
    // Closed explicitly before counting, so that a failure to close is an error and not a counted
    // file.
    BRV_TRY(out.Close());
    ++files;
  }
}

// Fills in the configuration files the data directory lacks and leaves present ones untouched, so
// calling it again is harmless. Each new file starts with a line that tells where it came from;
// pg_ident.conf consists of that line alone.
base::Status AddConfigFiles(const std::string& folder, tasklog::Logger& log) {
  auto head = [](std::string_view file) {
    return fmt::format(
        "# Written by Brevane: the source kept its {} outside the data directory (Debian/Ubuntu: "
        "/etc/postgresql/<version>/<cluster>/).\n",
        file);
  };
  const std::pair<std::string_view, std::string_view> files[] = {
      {"postgresql.conf",
       "# PostgreSQL's defaults apply; the source's ALTER SYSTEM settings are in postgresql.auto.conf.\n"},
      {"pg_hba.conf",
       "# Local connections only.\n"
       "# TYPE  DATABASE  USER  ADDRESS       METHOD\n"
       "host    all       all   127.0.0.1/32  scram-sha-256\n"
       "host    all       all   ::1/128       scram-sha-256\n"},
      {"pg_ident.conf", ""}};
  std::string written;
  for (const auto& [name, body] : files) {
    const std::string path = (fs::path(folder) / name).string();
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as present and is kept.
    // So does a path whose status cannot be read: a file is written only when the name is known to
    // be free.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;
    BRV_TRY(WriteNew(path, head(name) + std::string(body)));
    if (!written.empty()) written += ", ";
    written += name;
  }
  if (!written.empty()) {
    log.Printf(
        "The source kept its configuration outside the data directory (Debian/Ubuntu layout): wrote a "
        "minimal {} "
        "so that PostgreSQL starts on the directory (local connections only)",
        written);
  }
  return base::Ok();
}

// With an OS user given, missing folders above the target get 0755, so that this user can pass
// through them; the target itself gets 0700. Without one, every folder created on the way gets
// 0700.
base::Status MkdirFor(const std::string& path, const std::string& os_user) {
  if (!os_user.empty()) {
    const std::string parent = fs::path(path).parent_path().string();
    if (!parent.empty()) BRV_TRY(MkdirAll(parent, 0755));
  }
  BRV_TRY(MkdirAll(path, 0700));
  // MkdirAll leaves an existing folder's mode alone, and PostgreSQL refuses to start on a data
  // directory that is open to others, so the mode is set here in either case.
  if (::chmod(path.c_str(), 0700) != 0) return base::Fail(base::OsError("chmod", path, errno));
  return base::Ok();
}

// Everything that can be checked without the archive is checked first, so a wrong method, version
// or service fails before a folder is made or a byte downloaded. After unpacking there are three
// endings: no matching server leaves the folder ready to recover, a plain restore recovers it in
// place, and spec.apply recovers it and then swaps it with the cluster's data directory.
base::Status Driver::RestorePhysical(const engine::Env& env, engine::RestoreSource& source,
                                     const engine::PhysicalSpec& spec) const {
  tasklog::Logger& log = *env.log;
  const store::Run& run = spec.run;
  if (run.method != "pg_basebackup") {
    return base::Fail(base::ErrorKind::kInvalid, "this backup ({}) is not a physical PostgreSQL backup",
                      run.method);
  }
  const auto files = source.Files();
  auto base_it = files.find("base.tar");
  if (base_it == files.end()) return base::Fail(base::ErrorKind::kNotFound, "the backup has no base.tar");
  const store::BackupFile& base_file = base_it->second;

  const int major = static_cast<int>(engine::MetaInt(run.meta, "pg_major").value_or(0));
  // Holds the first error met while looking for the two programs. Their absence is not fatal by
  // itself: only spec.apply turns it into a failure, otherwise it selects the ending without
  // recovery.
  std::optional<base::Error> missing;
  engine::PGTool server, ctl;
  if (auto p = env.tools->PGExact("postgres", major); p) {
    server = *p;
  } else {
    missing = p.error();
  }
  if (auto c = env.tools->PGExact("pg_ctl", major); c) {
    ctl = *c;
  } else if (!missing) {
    missing = c.error();
  }

  // The WAL a point-in-time recovery fetched and checked.
  const WALReplay* wal = nullptr;
  if (spec.replay) {
    // The pointer form of any_cast yields null instead of throwing when the state holds another
    // type. After this block a null wal means that no point-in-time recovery was asked for.
    wal = std::any_cast<WALReplay>(&spec.replay->state);
    if (wal == nullptr)
      return base::Fail(base::ErrorKind::kInternal,
                        "the WAL to replay was not checked by the PostgreSQL engine");
  }

  std::string folder;
  std::string service;
  if (spec.apply) {
    if (missing) {
      return base::Fail(base::Error::WithText(
          *missing,
          fmt::format("replacing the data directory needs the PostgreSQL {} server on this machine: {}",
                      major, missing->Message())));
    }
    service = BRV_TRY(DetectService(spec.apply->service, major));
    const std::string user = spec.os_user.empty() ? "postgres" : spec.os_user;
    BRV_TRY(engine::CheckDatadir(spec.apply->datadir, service, user, spec.apply->data_dir, {"PG_VERSION"},
                                 "PostgreSQL"));
    // The version is compared only if PG_VERSION can be read. A cluster of another major version
    // is refused, since a server cannot run on the data files of a different one.
    if (auto v = base::ReadFile((fs::path(spec.apply->datadir) / "PG_VERSION").string()); v) {
      const std::string text = TrimBlanks(*v);
      if (Major(text) != major) {
        return base::Fail(base::ErrorKind::kInvalid,
                          "{} is a PostgreSQL {} data directory, the backup is PostgreSQL {}",
                          spec.apply->datadir, text, major);
      }
    }
    // The restore goes into a new folder beside the live one, e.g. "main.brevane-restore-" and a
    // stamp for "main", so the old data stays in place until ReplaceCluster.
    folder = spec.apply->datadir + ".brevane-restore-" + FolderStamp();
  } else {
    folder = spec.dir;
  }
  if (folder.empty()) return base::Fail(base::ErrorKind::kInvalid, "no folder to restore into");

  // Recovery runs as the cluster's OS user (PostgreSQL refuses root): the folder becomes that
  // user's, and so do the folders made above it.
  const std::string run_user = missing ? std::string() : RecoveryUser(spec.os_user);
  // Asked before MkdirFor, so a refused folder keeps its mode and content.
  if (!Empty(folder))
    return base::Fail(base::ErrorKind::kConflict, "target directory {} is not empty", folder);
  BRV_TRY(MkdirFor(folder, run_user));
  // Deletes the folder on every early return, but only for spec.apply, where the name was made up
  // here. A folder the caller chose is left with whatever was unpacked.
  struct RemoveUnlessHanded {
    std::string path;
    bool armed;
    ~RemoveUnlessHanded() {
      if (!armed) return;
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } guard{folder, spec.apply.has_value()};

  log.Printf("Data directory: {} (PostgreSQL {}, backup {})", folder, major, run.dir_name);
  // For the log only: a failed query is ignored and too little space does not stop the restore
  // here.
  if (auto du = sysinfo::DiskUsage(folder); du) {
    log.Printf("Free space: {} of {} (the cluster takes about {})",
               engine::HumanBytes(static_cast<int64_t>(du->free)),
               engine::HumanBytes(static_cast<int64_t>(du->total)), engine::HumanBytes(base_file.raw_size));
  }

  source.SetPhase("prepare");
  BRV_TRY(source.Preflight(env.ctx, {base_file}));
  source.SetPhase("download");
  source.SetEstimate(base_file.size);
  log.Printf("Downloading & extracting {} ({}) from {}", base_file.name, engine::HumanBytes(base_file.size),
             source.Describe());
  {
    auto opened = BRV_TRY(source.Open(env.ctx, base_file));
    int64_t count = 0;
    base::Status st = ExtractTar(*opened.reader, folder, count);
    // done is called whether or not unpacking worked, and is told which. Only then are the results
    // looked at, the unpacking error first because it is the more telling of the two; a failure of
    // done alone still fails the restore.
    base::Status done = opened.done(st.has_value());
    BRV_TRY(st);
    BRV_TRY(done);
    log.Printf("Extracted {} files", count);
  }
  // This can only be known once the archive is unpacked. A missing or blank map means that there
  // are no tablespaces.
  if (auto m = base::ReadFile((fs::path(folder) / "tablespace_map").string()); m && !TrimBlanks(*m).empty()) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "the backup has tablespaces: they cannot be restored by Brevane yet");
  }
  {
    // A backup taken with standby settings would make the restored copy follow (and dial) the
    // primary it came from: the copy always starts as a server of its own.
    std::error_code ec;
    if (fs::remove(fs::path(folder) / "standby.signal", ec))
      log.Printf("Removed standby.signal from the backup: the restored copy never follows a primary");
  }
  // Skipped for spec.apply, because files written here would end up in the cluster's live data
  // directory.
  if (!spec.apply) BRV_TRY(AddConfigFiles(folder, log));

  source.SetPhase("prepare");
  RecoverySettings settings;
  if (wal != nullptr) {
    // The WAL goes in before the signal file. An empty recovery.signal is enough: PostgreSQL looks
    // at its presence and then starts a targeted recovery. Without WAL to replay, settings stays
    // empty and no signal is written.
    BRV_TRY(placeWAL(*wal, (fs::path(folder) / kWALFolder).string()));
    BRV_TRY(WriteNew((fs::path(folder) / "recovery.signal").string(), ""));
    settings = BaseRecoverySettings();
    for (const auto& kv : wal->settings) settings.push_back(kv);
    log.Printf("Recovery: {} WAL file(s) in {}, stopping at {}", wal->files.size(), kWALFolder,
               spec.replay->stop);
  }

  // Never reached with spec.apply, which already failed above when a program was missing.
  if (missing) {
    log.Printf(
        "The PostgreSQL {} server is not installed on this machine ({}): the directory is left ready to "
        "recover",
        major, missing->Message());
    BRV_TRY(LeaveReadyToRecover(folder, settings, "", log));
    log.Printf(
        "To use it: copy {} to a machine with PostgreSQL {} (owned by the postgres user, mode 0700) and "
        "start the "
        "server on it, e.g. pg_ctl -D <dir> start \xe2\x80\x94 it replays the WAL{} and is then ready.",
        folder, major, wal != nullptr ? " up to the recovery target, promotes" : " of the backup");
    return base::Ok();
  }

  source.SetPhase("recovery");
  // An empty run_user means that the server runs as the current user, so nothing changes hands.
  // The chown comes after the last file is placed, so the WAL, the signal and the configuration
  // files are covered too. The colon with no group after it selects the user's login group.
  if (!run_user.empty()) {
    if (auto st = engine::RunSimple(base::Background(), log, "chown", {"-R", "--", run_user + ":", folder});
        !st)
      return base::Fail(base::Wrap(st.error(), "giving {} to the OS user {}", folder, run_user));
    // The server must reach the folder through every folder above it: say so plainly rather than
    // leave it to the server's own start-up failure.
    auto probe = AsUser(run_user, "test", {"-r", (fs::path(folder) / "PG_VERSION").string()});
    if (!probe) return base::Fail(probe.error());
    // Reading PG_VERSION as that user succeeds only if each folder on the way lets it through,
    // which a check made as root would not show.
    execx::Cmd check(base::Background(), probe->first, probe->second);
    if (!check.Run()) {
      return base::Fail(
          base::ErrorKind::kPermission,
          "the OS user {} cannot reach {}: let it pass through the folders above it (chmod o+x) or "
          "restore into another folder",
          run_user, folder);
    }
  }
  BRV_TRY(RunRecovery(env, folder, server, ctl, settings, run_user));

  if (spec.apply) {
    // Disarmed before the call, not after: ReplaceCluster decides from here on where the folder
    // goes, and a failed replacement must not delete the restored data.
    guard.armed = false;
    return ReplaceCluster(env, folder, spec.apply->datadir, service);
  }
  log.Printf(
      "The data directory is ready at {}: start PostgreSQL {} on it (it keeps the source's settings in "
      "postgresql.auto.conf).",
      folder, major);
  return base::Ok();
}

}  // namespace brevane::pgsql
