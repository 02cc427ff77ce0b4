/*
 * Calls that would have to reach a server fail through one shared refusal, while the descriptive
 * calls answer from the constructor's arguments or with fixed placeholders. The archiver variant
 * fills its log description once, during construction, and hands out copies of it; its base, plan
 * and replay calls fail. CheckTarget alone does real work: it edits the caller's target in place
 * and bumps a counter, the one piece of state that changes after construction.
 */
#pragma once
// Drivers for tests: a Driver that only describes itself (its engine and methods), and one that
// also offers LogArchiver with a chosen list of target types and records its CheckTarget calls.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/engine/logarchive.h"

namespace brevane::engine::fakes {

class FakeDriver : public Driver {
 public:
  FakeDriver(std::string engine, std::vector<engine::Method> methods)
      : engine_(std::move(engine)), methods_(std::move(methods)) {}

  base::Result<engine::Result> Backup(const Env&, const BackupSpec&, Sink&) const override {
    return Refuse();
  }
  base::Status CheckName(std::string_view) const override { return base::Ok(); }
  Compatibility Compat(const store::Run&, const store::Server&, const dbconn::ServerInfo&,
                       bool) const override {
    return {};
  }
  int DefaultPort() const override { return 1; }
  std::string Engine() const override { return engine_; }
  base::Result<dbconn::ServerInfo> Inspect(const base::ContextPtr&, const store::Server&,
                                           bool) const override {
    return Refuse();
  }
  std::string Label() const override { return "fake " + engine_; }
  std::vector<engine::Method> Methods() const override { return methods_; }
  std::string Product() const override { return "Fake"; }
  base::Status Restore(const Env&, RestoreSource&, const RestoreSpec&) const override { return Refuse(); }
  std::vector<RestoreOption> RestoreOptions() const override { return {}; }
  std::vector<MethodSupport> Support(const store::Server&, const dbconn::ServerInfo&, Tools&) const override {
    return {};
  }

 private:
  // Returns the bare unexpected value rather than a particular result type, so the same helper
  // converts to the differing return types of Backup, Inspect and Restore.
  static std::unexpected<base::Error> Refuse() {
    return base::Fail(base::ErrorKind::kInternal, "the fake driver does not reach servers");
  }
  const std::string engine_;
  const std::vector<engine::Method> methods_;
};

inline engine::Method MethodWithID(std::string id, bool log_archive = false) {
  engine::Method m;
  m.id = std::move(id);
  // Reads m.id because the parameter id has already been moved from.
  m.title = "title of " + m.id;
  m.log_archive = log_archive;
  return m;
}

// Offers LogArchiver: accepts the given target types; CheckTarget trims a "gtid" target's blanks,
// refuses an empty GTID with "no GTID given", and counts its calls.
class FakeArchiverDriver final : public FakeDriver, public LogArchiver {
 public:
  FakeArchiverDriver(std::string engine, std::vector<engine::Method> methods,
                     std::vector<std::string> targets)
      : FakeDriver(std::move(engine), std::move(methods)) {
    info_.name = "binlog";
    info_.file = "binlog";
    info_.files = "binlogs";
    info_.prefix = "binlog";
    info_.targets = std::move(targets);
  }

  base::Result<LogBase> Base(const store::Run&, const PITRTarget&) const override {
    return base::Fail(base::ErrorKind::kInternal, "no base");
  }
  // The count rises before any check, so refused targets are counted too. A type other than
  // kTargetGTID is refused with its gtid left untouched.
  base::Status CheckTarget(PITRTarget& target) const override {
    check_calls.fetch_add(1);
    if (target.type != kTargetGTID) {
      return base::Fail(base::ErrorKind::kInvalid, "invalid recovery target type: {}", target.type);
    }
    auto b = target.gtid.find_first_not_of(' ');
    auto e = target.gtid.find_last_not_of(' ');
    // Only spaces are trimmed, not tabs: "  ab " gives b = 2 and e = 3, hence "ab". With nothing
    // but spaces b is npos, and substr would throw, so that case yields an empty string, which the
    // caller's target then holds when the call fails.
    target.gtid = b == std::string::npos ? "" : target.gtid.substr(b, e - b + 1);
    if (target.gtid.empty()) return base::Fail(base::ErrorKind::kInvalid, "no GTID given");
    return base::Ok();
  }
  // The return type is qualified because this method's name hides the type inside the class.
  engine::LogInfo LogInfo() const override { return info_; }
  std::unique_ptr<LogCheck> NewCheck(const Env&, const LogPlan&) const override { return nullptr; }
  std::unique_ptr<LogStream> NewStream(const LogHost&) const override { return nullptr; }
  base::Result<LogPlan> Plan(const PlanInput&) const override {
    return base::Fail(base::ErrorKind::kInternal, "no plan");
  }
  base::Status Replay(const Env&, const engine::Replay&, const ReplaySpec&) const override {
    return base::Fail(base::ErrorKind::kInternal, "no replay");
  }

  // Mutable because CheckTarget is const; atomic so that calls from several threads are all
  // counted.
  mutable std::atomic<int> check_calls{0};

 private:
  engine::LogInfo info_;
};

}  // namespace brevane::engine::fakes
