#pragma once
// What the runner needs of the notifier and of the agent manager. Both are declared here, by
// their consumer; the real implementations live in their own packages and are handed to the
// runner by the program entry. Test doubles are in internal/runner/testing.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/timeutil.h"

namespace brevane::engine {
struct PhysicalOptions;
}

namespace brevane::runner {

// One notification. Fields keep the order in which their names were first added.
struct Event {
  std::string kind;    // EventKind: "backup", "verify", "restore", "drill", ...
  std::string status;  // EventStatus: "success", "partial", "failed", ...
  std::string title;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string error;
  std::string url;
  std::optional<base::TimePoint> time;  // left unset by the runner; the notifier stamps it
  int64_t job_id = 0;                   // the job the event is about (its incident's key); 0: none

  // Sets a field: a new name is appended, a name added again keeps its place and takes the text.
  void Add(std::string_view name, std::string_view text);
  // The text of a field, absent when it was never added.
  std::optional<std::string> Field(std::string_view name) const;
};

// Delivers events to the notification channels. Send returns at once. Thread-safe.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Send(Event event) = 0;
};

// One tool an agent reports for physical backups.
struct AgentTool {
  std::string name;
  bool found = false;
  std::string version;
  std::string hint;
};

// An agent's physical-backup abilities.
struct AgentCaps {
  bool allowed = false;
  std::vector<AgentTool> tools;
  std::string user;  // the OS user physical backups run as
};

// A connected agent's live information.
struct AgentInfo {
  bool online = false;
  std::string hostname;
  std::string version;            // the Brevane version the agent runs
  std::optional<AgentCaps> caps;  // absent: the agent reports no physical abilities at all

  // Empty when the agent can run a physical backup with the tool, else the reason.
  std::string PhysicalProblem(std::string_view tool) const;
  // The reported tool, or null.
  const AgentTool* FindTool(std::string_view tool) const;
};

// What the runner asks an agent to run: the engine's options (serialised by the agent manager)
// plus where and as whom the tool connects.
struct PhysicalRequest {
  const engine::PhysicalOptions* options = nullptr;  // non-owning, valid for the call
  std::string net;
  std::string addr;
  std::string user;
  std::string password;
};

struct PhysicalResult {
  std::string error;                         // empty on success
  std::string tool;                          // the tool's version
  std::map<std::string, std::string> files;  // checkpoint files, name → content
  int64_t bytes = 0;
};

// The server side of remote agents. Thread-safe.
class AgentManager {
 public:
  virtual ~AgentManager() = default;
  virtual AgentInfo Status(int64_t agent_id) = 0;
  // Runs the physical backup on the agent's host: the backup stream goes to out, the tool's
  // messages to err.
  virtual base::Result<PhysicalResult> Physical(const base::ContextPtr& ctx, int64_t agent_id,
                                                const PhysicalRequest& request, base::Writer& out,
                                                base::Writer& err) = 0;
};

}  // namespace brevane::runner
