#pragma once
// Point-in-time recovery in the runner: the choice of the base run, the plan over the job's
// archived log files and the file its archiver is still receiving, the plan view shown before a
// restore, the fetching of the planned files into the restore's work folder and the hand-over of
// the checked files to the engine's replay.
//
// Threads: planning runs on the caller's thread and only reads the catalogue and the archiver
// registry (under its lock); preparation and apply run on the restore task's thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/engine/logarchive.h"
#include "internal/store/runs.h"

namespace brevane::runner {

// The base as the plan view shows it.
struct PlanRun {
  int64_t id = 0;
  std::string dir_name;
  std::string method;
  std::string type;
  base::TimePoint started_at{};
  base::TimePoint consistent_at{};
  std::string start;
};

// The preview of a recovery: the chosen base, how far the logs reach, what the recovery fetches.
struct PITRPlanView {
  bool ok = false;
  std::string error;
  std::string target;
  std::string log;
  std::string files_name;
  std::optional<PlanRun> base;
  bool run_ok = false;
  std::string run_error;
  int64_t files = 0;
  int64_t bytes = 0;
  std::string first_file;
  std::string last_file;
  std::string partial;
  std::optional<base::TimePoint> coverage;
  std::vector<std::string> warnings;
};
void to_json(nlohmann::ordered_json& j, const PITRPlanView& v);

// The best base among runs (newest first): good runs that usable (when set) accepts and whose
// engine Base succeeds, the latest consistency time winning (the newer run on a tie). None: "no
// backup can be used as a base", with the last refusal in parentheses when there was one.
base::Result<engine::LogBase> selectPITRBase(const engine::LogArchiver& la,
                                             const std::vector<store::Run>& runs,
                                             const std::function<bool(const store::Run&)>& usable,
                                             const engine::PITRTarget& target);

// The archived files a plan may use: those with an "ok" copy on a storage that still exists.
std::vector<store::LogFile> offeredLogFiles(const std::vector<store::LogFile>& files);

struct RestoreRequest;
// What a recovery's replay applies, for the run restored into target as req asks: the selected
// databases and the rename; no progress callbacks.
engine::ReplaySpec replaySpec(const store::Run& run, const store::Server& target, const RestoreRequest& req);

// "The file being received was closed while the restore started": the restore plans again once.
const base::Error& errJustClosed();

}  // namespace brevane::runner
