#pragma once
// Stand-ins for what the task runner gives the engines, for the tests of the engines and of other
// packages: a sink that writes a backup's files into a folder through the real backup file chain
// (DirSink), a restore source over such a folder (DirSource) and a log host whose status, updates
// and wake-ups live in memory (FakeLogHost). They behave as the runner's own: same stored names,
// same records, same checks and error texts.
//
// Threads: DirSink::Create, DirSink::Files and every DirSource operation may be called from
// several threads at once; each stream they give out is used by one thread at a time. FakeLogHost
// and the callbacks of its LogHost are thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"
#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"
#include "internal/pipeline/pipeline.h"
#include "internal/store/runs.h"

namespace brevane::engine {

// Writes each file of a backup into a folder: the bytes pass the backup file chain (the chain's
// compression unless the file's options turn it off, encryption when a passphrase is set, SHA-256
// and counts), the file is created with permissions 0640 behind a 1 MiB buffer and is called the
// given name plus the chain's extension. Closing a file records it; aborting it deletes it. The
// sink must outlive the files it creates.
class DirSink final : public Sink {
 public:
  // chain: the job's compression, level, threads and passphrase (and optional progress counters).
  DirSink(std::string dir, pipeline::ChainOptions chain);
  DirSink(const DirSink&) = delete;
  DirSink& operator=(const DirSink&) = delete;

  // Fails with "invalid backup file name %q" for a name that is empty, "." or "..", or holds "/"
  // or a NUL byte; with the error of creating the file or setting up the chain otherwise.
  base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string& name,
                                                          const FileOpts& opts) override;
  // A copy of the recorded files in recording order.
  std::vector<store::BackupFile> Files() const;
  const std::string& Dir() const { return dir_; }

  // Used by the files: records one closed file.
  void Record(store::BackupFile file);

 private:
  const std::string dir_;
  const pipeline::ChainOptions chain_;
  mutable std::mutex mu_;
  std::vector<store::BackupFile> files_;
};

// A restore source over a folder of stored files (as DirSink writes them): Open decodes by the
// name's endings with the passphrase, hashes and counts the stored bytes, and done(true) checks
// the SHA-256 of the whole stored file against the record.
class DirSource final : public RestoreSource {
 public:
  // files: the run's stored files; storage: the storage name Describe shows; log (may be null):
  // where Preflight reports.
  DirSource(std::string dir, std::vector<store::BackupFile> files, std::string passphrase,
            std::string storage = "local", tasklog::Logger* log = nullptr);
  DirSource(const DirSource&) = delete;
  DirSource& operator=(const DirSource&) = delete;

  // "<storage> (<dir>)".
  std::string Describe() const override;
  std::map<std::string, store::BackupFile> Files() const override;
  // Fails with the context's error, the error of opening "<dir>/<name>" or of the decoders. done(true)
  // fails with "checksum mismatch for %s: the stored file is not the one that was backed up (damaged
  // or changed on the storage)" when the record has a SHA-256 and the stored bytes differ; a second
  // call of done does nothing.
  base::Result<OpenedFile> Open(const base::ContextPtr& ctx, const store::BackupFile& file) override;
  // "could not open %s: %w" or "%s: %w" (stored name); when all pass, logs "Pre-restore check: %d
  // file(s) opened & decoded".
  base::Status Preflight(const base::ContextPtr& ctx, const std::vector<store::BackupFile>& files) override;
  void SetEstimate(int64_t bytes) override;
  void SetPhase(std::string_view phase) override;

  int64_t Estimate() const;
  std::string Phase() const;
  // Stored bytes read so far by every opened file.
  int64_t StoredBytes() const { return stored_.N(); }

 private:
  const std::string dir_;
  const std::vector<store::BackupFile> files_;
  const std::string passphrase_;
  const std::string storage_;
  tasklog::Logger* const log_;
  pipeline::Counter stored_;
  mutable std::mutex mu_;
  int64_t estimate_ = 0;
  std::string phase_;
};

// A log host as the runner's archiver gives it, with the live status in memory. Update runs the
// change under the lock and then, like the runner, clears error and error_at once a session has
// been streaming for more than 60 seconds with a server check less than 30 seconds old. Status
// gives a copy with archive_lag_seconds worked out now. Kick posts to a one-slot queue and counts.
// The host must outlive the LogHost values it gives out.
class FakeLogHost {
 public:
  explicit FakeLogHost(std::string dir, int64_t job_id = 1, std::string job_uuid = "job-uuid",
                       tasklog::Logger* log = nullptr, Tools* tools = nullptr,
                       brevane::store::Store* store = nullptr, base::Zone location = base::Zone::UTC());
  FakeLogHost(const FakeLogHost&) = delete;
  FakeLogHost& operator=(const FakeLogHost&) = delete;

  // A LogHost whose callbacks act on this object.
  LogHost Host();
  // Replaces the live status (test set-up).
  void SetStatus(LogStatus status);
  // A copy of the live status with archive_lag_seconds worked out now.
  LogStatus Status() const;
  // How many times update and kick were called.
  int Updates() const;
  int Kicks() const;
  // The uploader's wake-up queue that kick posts to.
  WakeQueue& KickQueue() { return kick_queue_; }

 private:
  void Update(const std::function<void(LogStatus&)>& change);

  const std::string dir_;
  const int64_t job_id_;
  const std::string job_uuid_;
  tasklog::Logger* const log_;
  Tools* const tools_;
  brevane::store::Store* const store_;
  const base::Zone location_;
  mutable std::mutex mu_;
  LogStatus status_;
  int updates_ = 0;
  int kicks_ = 0;
  WakeQueue kick_queue_;
};

}  // namespace brevane::engine
