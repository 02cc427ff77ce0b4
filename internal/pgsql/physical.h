#pragma once
// The physical restore of a pg_basebackup run and what it builds on: unpacking "base.tar" into a
// data directory, the temporary recovery server that replays the WAL (isolated on loopback, never
// connected to, run as the cluster's OS user), the settings left for a later start elsewhere, and
// the in-place replacement of a local cluster through systemd with its rollback. Declared here for
// their tests; Driver::RestorePhysical is the entry point.
//
// Threads: a recovery run uses three threads (the restore task that waits, the copier of the
// server's error output that feeds RecoveryLog, the waiter for the server's exit); RecoveryLog
// locks its own state. Everything else runs on the restore's task.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/env.h"
#include "internal/engine/tools.h"

namespace brevane::tasklog {
class Logger;
}

namespace brevane::pgsql {

// Recovery settings as name and value pairs, in order.
using RecoverySettings = std::vector<std::pair<std::string, std::string>>;

// The folder of the fetched WAL inside a restored data directory.
inline constexpr std::string_view kWALFolder = "brevane_wal";

// The fixed recovery settings: the WAL is copied from kWALFolder (relative to the data directory,
// so the folder may be moved to another machine), the latest timeline, promotion at the end.
RecoverySettings BaseRecoverySettings();

// Unpacks a tar stream into folder: regular files (created exclusively, mode 0600) and folders
// (0700); files counts the regular files written, also on failure. Names are cleaned; one that is
// absolute, leads outside the folder or holds a backslash or NUL is refused ("unsafe path in the
// backup: %q"), and so is any entry that is neither a file nor a folder.
base::Status ExtractTar(base::Reader& in, const std::string& folder, int64_t& files);

// Writes postgresql.conf, pg_hba.conf and pg_ident.conf where the directory lacks them.
base::Status AddConfigFiles(const std::string& folder, tasklog::Logger& log);

// Creates path with mode 0700; with an OS user its missing parents first get mode 0755, so that
// the user can reach it.
base::Status MkdirFor(const std::string& path, const std::string& os_user);

// The program and arguments that run program as os_user (setpriv with the user's ids and groups);
// unchanged when os_user is empty or is this process's own user. "unknown OS user %q".
base::Result<std::pair<std::string, std::vector<std::string>>> AsUser(const std::string& os_user,
                                                                      const std::string& program,
                                                                      std::vector<std::string> args);

// The OS user a recovery server runs as: the cluster's (postgres when none is given) when this
// process runs as root, which PostgreSQL refuses; else empty (this process's own user).
std::string RecoveryUser(const std::string& os_user);

// Follows a recovery server's error output: logs each non-empty line as "[postgres] %s", keeps the
// last 8 and raises the readiness signal once a line says the server accepts connections.
class RecoveryLog final : public base::Writer {
 public:
  explicit RecoveryLog(tasklog::Logger& log) : log_(log) {}
  // Always takes every byte (a line longer than 1 MiB is cut).
  base::Status Write(std::span<const std::byte> data) override;
  // Ends a last line without a line feed.
  void Flush();
  // The kept lines, oldest first, joined by " | ".
  std::string Tail() const;
  bool Ready() const;
  // How many lines the server has written so far: the recovery's sign of progress.
  uint64_t Lines() const;

 private:
  void Line(std::string line);
  tasklog::Logger& log_;
  mutable std::mutex mu_;
  std::string partial_;
  std::deque<std::string> last_;
  uint64_t lines_ = 0;
  bool ready_ = false;
};

// A free TCP port on 127.0.0.1.
base::Result<int> FreePort();

// Starts a temporary server of the folder on loopback, waits until it has recovered and stops it;
// the recovery files and the WAL folder are removed whatever the outcome.
//
// The server always recovers on its own: a standby.signal in the folder is removed and
// primary_conninfo and primary_slot_name are set empty, so a backup made with recovery settings for
// a standby never dials its primary. A server that writes no line for stall (the WAL replay logs
// every archived file it restores) is stopped and the run fails.
inline constexpr std::chrono::minutes kRecoveryStall{15};
base::Status RunRecovery(const engine::Env& env, const std::string& folder, const engine::PGTool& server,
                         const engine::PGTool& ctl, const RecoverySettings& settings,
                         const std::string& os_user,
                         std::chrono::steady_clock::duration stall = kRecoveryStall);

// A fast shutdown through pg_ctl, not bound to the task.
base::Status StopServer(const engine::Env& env, const engine::PGTool& ctl, const std::string& folder,
                        const std::string& os_user);

// A value for a PostgreSQL configuration file: in single quotes, with backslashes and quotes
// doubled.
std::string ConfValue(std::string_view value);

// Appends the settings to the folder's postgresql.auto.conf for a server started later.
base::Status LeaveReadyToRecover(const std::string& folder, const RecoverySettings& settings,
                                 const std::string& os_user, tasklog::Logger& log);

// The given service, else the first of postgresql@<major>-main, postgresql-<major>, postgresql that
// systemd knows.
base::Result<std::string> DetectService(const std::string& service, int major);

// Puts the restored folder in place of the data directory, restarting the service; rolls back on
// failure.
base::Status ReplaceCluster(const engine::Env& env, const std::string& restored, const std::string& datadir,
                            const std::string& service);

// The local time as YYYYMMDD-HHMMSS.
std::string FolderStamp();
// The local time in a strftime format.
std::string LocalStamp(const char* format);
// The text without the white space around it.
std::string TrimBlanks(std::string_view s);

}  // namespace brevane::pgsql
