// The notifications that report how an update of this server or of an agent ended.

#include <string>

#include "cmd/brevane/serve.h"
#include "internal/base/timeutil.h"
#include "internal/notify/notify.h"
#include "internal/update/state.h"

namespace brevane::cmd {

namespace {

// Builds the notification for a finished update: Start fills in kind, time and a default status of
// failed, a chain of conditions picks the title and raises the status where the ending is a
// success, then fields, error and link follow. The chain has to run before the error is set,
// because that choice reads the final e.status. A status that no branch names stays failed.
constexpr const char* kAutomatic = "automatic update";

std::string Stamp(base::TimePoint t) { return base::FormatTime(t, "%Y-%m-%d %H:%M:%S", base::Zone::Local()); }

std::string Link(std::string base_url, const char* page) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // A base ending in two slashes still gives a single one before the #. An empty base, or one of
  // slashes alone, gives no link instead of a bare path.
  return base_url.empty() ? std::string() : base_url + page;
}

notify::Event Start(const update::Result& r) {
  notify::Event e;
  e.kind = "update";
  e.status = "failed";
  e.time = r.finished_at;
  return e;
}

}  // namespace

notify::Event UpdateEvent(const std::string& base_url, const update::Result& r) {
  notify::Event e = Start(r);
  const std::string& to = r.to_version;
  const std::string& from = r.from_version;
  // Kind is tested before status because rolled_back is the goal of a rollback but a failure of an
  // update.
  if (r.kind == "rollback") {
    bool ok = r.status == "rolled_back";
    e.status = ok ? "success" : "failed";
    e.title = (ok ? "Brevane rolled back to " : "Rollback to ") + to + (ok ? "" : " failed");
  } else if (r.status == "success") {
    e.status = "success";
    e.title = "Brevane updated to " + to;
  } else if (r.status == "rolled_back") {
    e.title = "Brevane " + to + " did not start, back on " + from;
  } else if (r.by == kAutomatic) {
    e.title = "Automatic update to " + to + " failed";
  } else {
    e.title = "Update to " + to + " failed";
  }
  e.Add("From", from);
  e.Add("To", to);
  if (!r.by.empty()) e.Add("Started by", r.by);
  e.Add("Time", Stamp(r.finished_at));
  if (e.status != "success")
    e.error = r.message;
  else if (!r.message.empty())
    e.Add("Details", r.message);
  e.url = Link(base_url, "/#/system");
  return e;
}

notify::Event AgentUpdateEvent(const std::string& name, const std::string& base_url,
                               const update::Result& r) {
  notify::Event e = Start(r);
  const std::string& to = r.to_version;
  // r.kind is not read here, so rolled_back counts as failed whatever the kind.
  if (r.status == "success") {
    e.status = "success";
    e.title = "Agent " + name + " updated to Brevane " + to;
  } else if (r.status == "rolled_back") {
    e.title = "Agent " + name + ": Brevane " + to + " did not start, back on " + r.from_version;
  } else if (r.by == kAutomatic) {
    e.title = "Automatic update of agent " + name + " to Brevane " + to + " failed";
  } else {
    e.title = "Update of agent " + name + " to Brevane " + to + " failed";
  }
  e.Add("Agent", name);
  e.Add("From", r.from_version);
  e.Add("To", to);
  if (!r.by.empty()) e.Add("Started by", r.by);
  e.Add("Time", Stamp(r.finished_at));
  if (e.status != "success") {
    e.error = r.message;
    // Depends on the starter, not the ending, so an automatic update that was rolled back gets
    // this text too.
    if (r.by == kAutomatic) e.error += " \xe2\x80\x94 the agent tries again in the next install window";
  }
  e.url = Link(base_url, "/#/agents");
  return e;
}

}  // namespace brevane::cmd
