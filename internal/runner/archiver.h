#pragma once
// One job's continuous log archiver and the steps it shares with log retention: the session loop
// that keeps the engine's log stream running, the uploader that stores closed files on the job's
// storages, the encoding of a file, the upload with its check and the storage path. The machinery
// is engine-neutral: everything engine-specific comes through engine::LogArchiver and LogStream.
// Not for other packages.
//
// Threads: an archiver has its own thread (run) and an uploader thread; mu guards st, fails and
// notified and is never taken together with the runner's arch_mu_. next_try, attempts and unstored
// belong to the uploader thread alone. The wake-up queues are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/engine/logarchive.h"
#include "internal/runner/runner.h"
#include "internal/store/logfiles.h"
#include "internal/store/servers.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::storage {
class Backend;
struct Op;
}  // namespace brevane::storage

namespace brevane::runner {

// "restart requested": a session ended by a restart request.
const base::Error& errRestart();

// One storage target of an archiver with its backend.
struct logTarget {
  store::Storage st;
  std::unique_ptr<storage::Backend> backend;
};

struct archiver {
  Runner* r = nullptr;
  const engine::LogArchiver* la = nullptr;
  engine::LogInfo info;
  std::unique_ptr<engine::LogStream> stream;
  int64_t jobID = 0;
  int64_t serverID = 0;
  std::string job_uuid;
  std::string dir;
  std::string gapFile;  // where an open break of the archive is kept; empty keeps it in memory only
  base::ContextPtr ctx;
  engine::WakeQueue kick;
  engine::WakeQueue rotate;
  engine::WakeQueue restart;
  std::unique_ptr<tasklog::Logger> lg;

  std::mutex mu;
  engine::LogStatus st;
  int fails = 0;
  bool notified = false;

  std::map<std::string, std::chrono::system_clock::time_point> next_try;
  std::map<std::string, int> attempts;
  // Files whose last attempt left them stored nowhere: each holds back the files after it.
  std::set<std::string> unstored;

  // Stops the thread: cancels the context and waits at most 30 seconds for it to end.
  void stop();
  // Gives back what the stream holds on the job's server (read by serverID).
  void release();
  // A copy of the live status with archive_lag_seconds worked out now.
  engine::LogStatus status();
  // The only way st changes; clears a stale error once the stream has run well for a minute.
  void set(const std::function<void(engine::LogStatus&)>& change);
  // Whether the thread has ended.
  bool ended();
  // Waits at most d for the thread's end.
  bool waitEnded(std::chrono::nanoseconds d);
  void markEnded();

  void run();
  base::Status session();
  void failed(const std::optional<base::Error>& err);
  // The stream found a break in the archive: recorded in the status and in gapFile (so that it
  // lasts across restarts of the server), logged, and notified when the archive had none yet.
  void gapFound(const std::string& text);
  // A failure notification about this archive, when its job asks for them; title is a format of the
  // log's name and the job's name.
  void notifyFailed(std::string_view title, const std::string& text);
  // The recovery of a fault notified before (status "recovered"), as the job's notices say.
  void notifyRecovered(std::string_view title);
  // Reads a break recorded by an earlier process into the status (no notification again).
  void loadGap();
  // Clears the break once a backup of the job that started after it has succeeded.
  void checkGapCovered();
  void uploader();
  void uploadPending();
  std::pair<int64_t, std::optional<std::chrono::system_clock::time_point>> pendingInfo(
      const std::vector<std::string>& names);
  base::Result<std::vector<logTarget>> targets(const store::Job& job);

  // stored: set when the file is recorded with an "ok" copy on at least one storage, also when the
  // call fails for another storage.
  base::Status archiveFile(const base::ContextPtr& c, const store::Job& job, const std::string& name,
                           bool* stored);
  std::string storagePath(const store::Job& job, const std::string& file_name,
                          std::chrono::system_clock::time_point first, const std::string& compression,
                          bool encrypted);
  base::Status ensureStored(const base::ContextPtr& c, const store::LogFile& rec, const std::string& enc,
                            std::vector<logTarget>& targets);

 private:
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// What encodeLogFile made.
struct encodedLog {
  int64_t stored_bytes = 0;
  std::string sha256;      // of the stored bytes
  std::string raw_sha256;  // of the n raw bytes
};

// Encodes the first n bytes of src into dst (created 0600 in a 0700 folder) through the backup
// file chain, and flushes dst to disk.
base::Result<encodedLog> encodeLogFile(const std::string& src, const std::string& dst, int64_t n,
                                       const std::string& compression, int level, int threads,
                                       const std::string& passphrase);
// Lower-case hex SHA-256 of the first n bytes of the file (all of it when shorter), or of all of it.
base::Result<std::string> filePrefixSHA256(const std::string& path, int64_t n);
base::Result<std::string> fileSHA256(const std::string& path);
// Stores the local file at path and checks by listing that it is there with the expected size.
base::Status putFile(const base::ContextPtr& ctx, storage::Backend& backend, const std::string& local,
                     const std::string& path, int64_t expected, const storage::Op& op);
// The compression word of an archived file: "zstd", "gzip" or "none".
std::string logCompression(const std::string& job_compression);
// Whether a name of a log file may be joined to a folder: relative, "/"-separated parts that are
// neither empty nor "." or "..", no backslash or NUL; with single set, no "/" at all.
bool safeLogName(const std::string& name, bool single);
// Opens the archiver log, first moving a file larger than 8 MiB aside to ".1"; a logger without a
// file when it cannot be opened.
std::unique_ptr<tasklog::Logger> openArchiveLog(const std::string& path);
// The log files among files recorded before the earliest start of runs and not pinned, in order.
std::vector<store::LogFile> expiredLogFiles(const std::vector<store::LogFile>& files,
                                            const std::vector<store::Run>& runs);
// Moves the log files left in an earlier staging folder of the job into dir (hidden entries are
// dropped with the old folder); false when some could not be moved (the old folder stays).
bool drainStagingFolder(const std::string& old_dir, const std::string& dir, tasklog::Logger& log);

}  // namespace brevane::runner
