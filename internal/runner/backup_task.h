#pragma once
// One backup run's task, shared by backup.cc (admission to the manifest) and outcome.cc (uploads,
// final status, post-command, retention, verification, notification). Used by one thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/dbconn/dbconn.h"
#include "internal/engine/engine.h"
#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {

// One target storage of a run.
struct targetCtx {
  store::Storage storage;
  std::unique_ptr<storage::Backend> backend;
  std::optional<base::Error> config_err;  // the backend could not be made
  store::RunLocation loc;
  bool recorded = false;  // the location row exists
};

enum class WriteMode { kDirect, kStreamed, kStaged };

class BackupTask {
 public:
  BackupTask(Runner& r, base::ContextPtr ctx, Runner::TaskPtr task, store::Run run, store::Job job)
      : r_(r), ctx_(std::move(ctx)), task_(std::move(task)), run_(std::move(run)), job_(std::move(job)) {}
  ~BackupTask();
  BackupTask(const BackupTask&) = delete;
  BackupTask& operator=(const BackupTask&) = delete;
  void Run();

 private:
  // backup.cc
  base::Status Prepare();
  base::Status Dump();
  base::Status MakeTargets();
  std::string ChooseDirName();
  void Fail(const base::Error& err);
  void CleanupPartial();
  void WayOut();
  // Saves a location; a failed write is logged and fails the copy.
  bool SaveLocation(targetCtx& t);
  void SaveRun(std::string_view what);
  // outcome.cc
  void Outcome();
  void FailCopy(targetCtx& t, const std::string& error);
  // stalled: the storage stopped responding, so the removal gets no more than the stall limit.
  void RemoveFolder(targetCtx& t, bool stalled = false);
  // watch: the stall watch of a remote target (null for a local one); the upload runs under its context.
  base::Status uploadDataThenManifest(storage::Backend& backend, storage::Op& op, stallWatch* watch);

  Runner& r_;
  base::ContextPtr ctx_;
  Runner::TaskPtr task_;
  store::Run run_;
  store::Job job_;
  std::unique_ptr<tasklog::Logger> log_;
  std::chrono::system_clock::time_point t0_;
  base::ContextPtr job_ctx_;
  bool slot_ = false;
  std::string requested_type_;  // the normalised type before any fallback

  store::Server server_;
  const engine::Driver* driver_ = nullptr;
  dbconn::ServerInfo info_;
  std::string flavor_;
  engine::BackupSpec spec_;

  std::vector<targetCtx> targets_;
  int direct_ = -1;
  WriteMode mode_ = WriteMode::kStaged;
  std::string rel_;
  std::string work_dir_;
  bool work_created_ = false;
  std::string stage_dir_;
  std::string write_dir_;
  bool write_created_ = false;
  std::unique_ptr<dirSink> dir_sink_;
  std::unique_ptr<streamSink> stream_sink_;
  std::vector<size_t> stream_index_;  // stream sink target i → targets_ index
  engine::Result result_;
  std::string manifest_;
};

}  // namespace brevane::runner
