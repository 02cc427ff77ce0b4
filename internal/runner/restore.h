#pragma once
// Restores through the runner: the request, its checks and the task (restore.cc), the reading of
// stored files and the logical restore path (restore_source.cc), fast writes on a MySQL target
// (fastmode.cc) and the look at a target server before a restore (restore_target.cc). The
// physical restore plugs in through RestorePhysical (physical_restore.cc).
//
// Threads: StartRestore and CheckRestoreTarget run on the caller's thread; each restore then runs
// on a thread of its own. A restoreSource may be opened from several threads at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"
#include "internal/runner/runner.h"
#include "internal/store/restores.h"
#include "internal/store/runs.h"
#include "internal/store/servers.h"

namespace brevane::storage {
class Backend;
}
namespace brevane::tasklog {
class Logger;
}

namespace brevane::runner {

// The JSON body of a restore.
struct RestoreRequest {
  int64_t location_id = 0;       // 0 or less: any usable copy
  int64_t target_server_id = 0;  // 0 or less: none (physical methods only)
  std::vector<std::string> databases;
  std::map<std::string, std::string> rename;
  bool drop_existing = false;
  bool no_binlog = false;
  bool fast_mode = false;
  bool restore_users = false;
  int threads = 0;
  std::string passphrase;  // never stored, left out of the JSON when empty
  bool strip_definer = false;
  bool convert_collations = false;
  bool skip_gtid_purged = false;
  bool no_owner = false;
  bool no_privileges = false;
  std::string target_dir;
  bool apply = false;
  std::string service_name;
  std::string datadir;
  bool move_back = false;
  std::string use_memory;
  std::string os_user;
  std::optional<engine::PITRTarget> pitr;
  // A recovery to the latest point whose logs have a gap goes on only when the request says so;
  // it then ends "warning", never "success".
  bool accept_gap = false;

  engine::RestoreOpts Opts() const;
};
void to_json(nlohmann::ordered_json& j, const RestoreRequest& r);
// The databases a logical restore of run under req writes into on its target, after the rename:
// every database of a single-file backup, else the selected ones (all when none is named).
std::vector<std::string> RestoreTargetNames(const store::Run& run, const RestoreRequest& req);
// The parallelism a restore hands its tools: values below 1 stay 0 (the tool's own default), and
// no request may open more than kMaxRestoreThreads connections or processes at once.
inline constexpr int kMaxRestoreThreads = 64;
int RestoreThreads(int requested);
// Reads the keys present; a key of the wrong type fails (nlohmann's type error).
void from_json(const nlohmann::ordered_json& j, RestoreRequest& r);

// The answer of CheckRestoreTarget.
struct TargetCheck {
  bool ok = false;
  std::string error;  // left out when empty
  std::string engine;
  std::string version;
  std::string flavor;
  std::string hostname;
  bool same_server = false;
  std::vector<std::string> existing;
  std::vector<std::string> warnings;
  engine::RestoreOpts suggest;
};
void to_json(nlohmann::ordered_json& j, const TargetCheck& c);

// Reads one run's stored files on one stored copy: decrypts and decompresses on the fly, counts
// the stored bytes on the task and checks each file's SHA-256 when its consumer read it to the end.
class restoreSource final : public engine::RestoreSource {
 public:
  // backend is shared by every file opened; task may be null (nothing is counted then).
  restoreSource(Runner::TaskPtr task, store::Run run, store::RunLocation location,
                std::shared_ptr<storage::Backend> backend, std::string passphrase, tasklog::Logger* log);

  std::string Describe() const override;
  std::map<std::string, store::BackupFile> Files() const override;
  base::Result<engine::OpenedFile> Open(const base::ContextPtr& ctx, const store::BackupFile& file) override;
  base::Status Preflight(const base::ContextPtr& ctx, const std::vector<store::BackupFile>& files) override;
  // Hashes the stored bytes as they are (no decryption, no decompression) in large reads; a file
  // without a recorded SHA-256 is decoded to its end instead, as the only check there is.
  base::Status Verify(const base::ContextPtr& ctx, const store::BackupFile& file) override;
  void SetEstimate(int64_t bytes) override;
  void SetPhase(std::string_view phase) override;

  const store::Run& run() const { return run_; }
  const store::RunLocation& location() const { return location_; }
  // The first checksum mismatch read from this copy (by Verify or at the end of an opened file):
  // proof that the copy is damaged.
  std::optional<std::string> Damage() const;
  // Whether a file was opened for the restore itself: from then on the target may have changed.
  bool Opened() const { return opened_; }

 private:
  base::Status noted(base::Status st);
  base::Status verifyStored(const base::ContextPtr& ctx, const store::BackupFile& file);

  Runner::TaskPtr task_;
  const store::Run run_;
  const store::RunLocation location_;
  std::shared_ptr<storage::Backend> backend_;
  const std::string passphrase_;
  tasklog::Logger* const log_;
  mutable std::mutex mu_;
  std::optional<std::string> damage_;  // guarded by mu_
  std::atomic<bool> opened_{false};
};

// The physical restore of a run (MySQL/MariaDB stream backups and engines that restore their own
// physical backups). driver is the engine of the run's method; target is absent for a restore into
// a folder; replay holds the checked logs of a point-in-time recovery, or none. Called on the
// restore's task with its context; the result is the restore's outcome.
base::Status RestorePhysical(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                             const engine::Env& env, const engine::Driver& driver, const store::Run& run,
                             const std::optional<store::Server>& target, const std::string& passphrase,
                             const RestoreRequest& req, const std::optional<engine::Replay>& replay);

// The folder a physical restore extracts into: the request's target_dir (trimmed; a relative path
// counts from the data directory's "restore" folder) or "restore/<job slug>-<run folder name>"
// under the data directory. Absolute and lexically clean; not yet checked against the allowed
// folders (keptDir does that).
base::Result<std::string> restoreDir(const Runner& r, const store::Run& run, const std::string& target_dir);
// Refuses a folder that does not lie inside the data directory's "restore" folder or one of the
// runner's restore_roots once every link in it that exists is followed: "target directory %s is
// outside the allowed restore folders".
base::Status keptDir(const Runner& r, const std::string& folder);

// The runs an incremental or differential run stands on: the full backup first, run last.
base::Result<std::vector<store::Run>> backupChain(store::Store& db, const store::Run& run);

// Whether server is the run's source server: the same id, or the same route and either the same
// socket on this machine or the same host (letter case, "localhost"/loopback addresses and a port
// of 0 for the engine's default port made equal first).
bool sameServer(store::Store& db, const store::Run& run, const store::Server& server);

// The logical restore path, shared by restores and drills. A copy whose checksum it finds wrong is
// failed (`found_by` names the task, "a restore" or "a drill"), and when nothing reached the target
// yet it goes on with the run's next good copy.
base::Status restoreLogical(Runner& r, const base::ContextPtr& ctx, const Runner::TaskPtr& task,
                            const engine::Env& env, const store::Run& run, const store::Server& target,
                            const std::string& passphrase, const RestoreRequest& req,
                            const std::optional<engine::Replay>& replay,
                            const std::string& found_by = "a restore");

// Inspects the target for a logical restore and describes it in the log.
base::Result<dbconn::ServerInfo> inspectTarget(store::Store& db, const base::ContextPtr& ctx,
                                               const engine::Driver& driver, const store::Run& run,
                                               const store::Server& target, tasklog::Logger& log,
                                               const RestoreRequest& req);

// Fast writes on a MySQL target for the time of a restore or replay: the undo it returns puts the
// saved values back when the last user of the server ends. Never absent; a no-op when switching
// failed.
std::function<void()> enableFastMode(Runner& r, const base::ContextPtr& ctx, const store::Server& server,
                                     tasklog::Logger& log);

}  // namespace brevane::runner
