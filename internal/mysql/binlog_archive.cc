// The MySQL driver as a log archiver: the wording of binary logs, the target check and the live
// stream. Point-in-time recovery from the archived binary logs (base, plan, check, replay) is not
// offered by this build: those calls say so instead of doing part of a recovery.

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/binlog/binlog.h"
#include "internal/mysql/binlog_stream.h"
#include "internal/mysql/driver.h"

namespace brevane::mysql {

namespace {

base::Error noRecovery() {
  return base::Error(base::ErrorKind::kUnavailable,
                     "point-in-time recovery from archived binlogs is not available in this version");
}

}  // namespace

engine::LogInfo MySQL::LogInfo() const { return BinlogInfo(); }

std::unique_ptr<engine::LogStream> MySQL::NewStream(const engine::LogHost& host) const {
  return NewBinlogStream(host);
}

base::Status MySQL::CheckTarget(engine::PITRTarget& target) const {
  if (target.type == engine::kTargetGTID) {
    auto g = BRV_TRY(binlog::NormalizeGTID(target.gtid));
    target = engine::PITRTarget{.type = target.type, .gtid = g};
    return base::Ok();
  }
  if (target.type == engine::kTargetPosition) {
    if (!binlog::CheckName(target.file) || !binlog::SplitName(target.file))
      return base::Fail(base::ErrorKind::kInvalid, "invalid binlog file name: {}", base::Quote(target.file));
    if (target.pos < 4) return base::Fail(base::ErrorKind::kInvalid, "the binlog position must be ≥ 4");
    target = engine::PITRTarget{.type = target.type, .file = target.file, .pos = target.pos};
    return base::Ok();
  }
  return base::Fail(base::ErrorKind::kInvalid, "invalid recovery target type: {}", base::Quote(target.type));
}

base::Result<engine::LogBase> MySQL::Base(const store::Run&, const engine::PITRTarget&) const {
  return base::Fail(noRecovery());
}

std::unique_ptr<engine::LogCheck> MySQL::NewCheck(const engine::Env&, const engine::LogPlan&) const {
  return nullptr;
}

base::Result<engine::LogPlan> MySQL::Plan(const engine::PlanInput&) const { return base::Fail(noRecovery()); }

base::Status MySQL::Replay(const engine::Env&, const engine::Replay&, const engine::ReplaySpec&) const {
  return base::Fail(noRecovery());
}

}  // namespace brevane::mysql
