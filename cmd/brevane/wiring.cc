// How serve joins the notifier, the runner and the monitor: the runner and the monitor declare the
// little they need of each other, and these adapters fill it in.

#include <fmt/format.h>

#include "cmd/brevane/serve.h"
#include "internal/base/log.h"
#include "internal/engine/logarchive.h"
#include "internal/monitor/checker.h"
#include "internal/notify/notify.h"
#include "internal/runner/runner.h"

namespace brevane::cmd {

namespace {

class RunnerEvents final : public runner::Notifier {
 public:
  explicit RunnerEvents(notify::Notifier& n) : n_(n) {}
  void Send(runner::Event in) override {
    notify::Event e;
    e.kind = std::move(in.kind);
    e.status = std::move(in.status);
    e.title = std::move(in.title);
    for (const auto& [name, text] : in.fields) e.Add(name, text);  // keeps the runner's order
    e.error = std::move(in.error);
    e.url = std::move(in.url);
    e.job_id = in.job_id;
    if (in.time) e.time = *in.time;  // unset: the notifier stamps the current time
    n_.Send(std::move(e));
  }

 private:
  notify::Notifier& n_;
};

class RunnerSource final : public monitor::Source {
 public:
  explicit RunnerSource(runner::Runner& r) : r_(r) {}
  // The running log archivers, with the archive lag worked out as each status copy is taken.
  std::vector<monitor::ArchiverStatus> ArchiverStatuses() override {
    std::vector<monitor::ArchiverStatus> out;
    for (const auto& s : r_.ArchiverStatuses()) {
      monitor::ArchiverStatus m;
      m.job_id = s.job_id;
      m.job = s.job_name;
      m.server = s.server_name;
      m.log = s.log;
      m.state = s.state;
      m.lag_seconds = static_cast<double>(s.archive_lag_seconds);
      m.pending = static_cast<int>(s.pending_files);
      m.archived_until = s.archived_until;
      m.error = s.error;
      m.upload_error = s.upload_error;
      m.gap = s.gap;
      out.push_back(std::move(m));
    }
    return out;
  }
  bool IsJobRunning(int64_t job_id) override { return r_.IsJobRunning(job_id); }
  base::Zone Location() override { return r_.Location(); }
  std::vector<monitor::TaskInfo> Tasks() override {
    std::vector<monitor::TaskInfo> out;
    for (const auto& t : r_.Tasks()) out.push_back({t.kind});
    return out;
  }

 private:
  runner::Runner& r_;
};

}  // namespace

std::unique_ptr<runner::Notifier> RunnerNotifier(notify::Notifier& n) {
  return std::make_unique<RunnerEvents>(n);
}

std::unique_ptr<monitor::Source> MonitorSource(runner::Runner& r) {
  return std::make_unique<RunnerSource>(r);
}

void SendWeeklyDigest(const base::ContextPtr& ctx, notify::Notifier& notifier, monitor::Checker& checker,
                      std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  notifier.SendDigestAll(ctx, checker.BuildDigest(from, to));
}

}  // namespace brevane::cmd
