// How serve joins the agent manager: its hooks filled from the catalogue and the web API, the
// catalogue's endpoint hook pointed at it, and its close at shutdown.

#include <fmt/format.h>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/serve.h"
#include "internal/base/log.h"
#include "internal/store/store.h"

#if defined(BREVANE_HAVE_AGENT)
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/api/api.h"
#include "internal/mssql/folder.h"
#include "internal/mysql/physical.h"
#include "internal/runner/notify.h"
#endif

namespace brevane::cmd {

#if defined(BREVANE_HAVE_AGENT)
namespace {

// The runner's view of the agent manager: the live abilities and the physical backup.
class RunnerAgents final : public runner::AgentManager {
 public:
  explicit RunnerAgents(agent::Manager& m) : m_(m) {}
  runner::AgentInfo Status(int64_t agent_id) override {
    agent::Info in = m_.Status(agent_id);
    runner::AgentInfo out;
    out.online = in.online;
    out.hostname = in.hostname;
    out.version = in.version;
    if (in.caps && in.caps->physical) {
      const agent::PhysicalCaps& p = *in.caps->physical;
      runner::AgentCaps c;
      c.allowed = p.allowed;
      c.user = p.user;
      for (const auto& t : p.tools) c.tools.push_back(runner::AgentTool{t.name, t.found, t.version, t.hint});
      out.caps = c;
    }
    return out;
  }
  base::Result<runner::PhysicalResult> Physical(const base::ContextPtr& ctx, int64_t agent_id,
                                                const runner::PhysicalRequest& request, base::Writer& out,
                                                base::Writer& err) override {
    agent::Json j = agent::Json::object();
    if (request.options) engine::to_json(j, *request.options);
    j["net"] = request.net;
    j["addr"] = request.addr;
    if (!request.user.empty()) j["user"] = request.user;
    if (!request.password.empty()) j["password"] = request.password;
    auto r = BRV_TRY(m_.Physical(ctx, agent_id, j, out, err));
    return runner::PhysicalResult{r.error, r.tool, r.files, r.bytes};
  }

 private:
  agent::Manager& m_;
};

// SQL Server's backup folder on an agent's host, as the SQL Server engine uses it.
class AgentFiles final : public mssql::Files {
 public:
  explicit AgentFiles(std::unique_ptr<agent::Folder> f) : f_(std::move(f)) {}
  base::Result<int64_t> Create(const base::ContextPtr& ctx, const std::string& name,
                               base::Reader& reader) override {
    auto [sent, st] = f_->Create(ctx, name, reader);
    if (!st) return base::Fail(std::move(st).error());
    return sent;
  }
  std::string Dir() const override { return f_->Dir(); }
  base::Result<int64_t> Free(const base::ContextPtr& ctx) override { return f_->Free(ctx); }
  base::Result<Opened> Open(const base::ContextPtr& ctx, const std::string& name) override {
    auto o = BRV_TRY(f_->Open(ctx, name));
    return Opened{std::move(o.first), o.second};
  }
  base::Status Remove(const base::ContextPtr& ctx, const std::string& name) override {
    return f_->Remove(ctx, name);
  }
  std::string String() const override { return f_->String(); }

 private:
  std::unique_ptr<agent::Folder> f_;
};

}  // namespace

struct AgentWiring::Impl {
  agent::Manager m;
  RunnerAgents runner_agents{m};
  bool closed = false;
};

AgentWiring::AgentWiring(store::Store* st) : impl_(std::make_shared<Impl>()) {
  agent::Manager& m = impl_->m;
  m.version = kVersion;
  m.Auth = api::AgentAuth(*st);
  m.logf = [](const std::string& line) { base::Logf("{}", line); };
  m.OnHello = [st](int64_t id, const agent::Info& in) {
    if (auto s = st->AgentSeen(id, in.since, in.remote_addr, in.version, in.hostname, in.os); !s)
      base::Logf("agent #{}: cannot record its contact: {}", id, s.error());
  };
  // The hook holds the manager alive: a task that still asks after the close gets its refusal.
  std::shared_ptr<Impl> keep = impl_;
  store::AgentEndpointHook = [keep, st](int64_t id, const std::string& network,
                                        const std::string& address) -> base::Result<store::HostPort> {
    auto ep = keep->m.Endpoint(id, network, address);
    if (!ep) {
      if (base::Is(ep.error(), agent::ErrOffline())) {
        auto a = st->GetAgent(id);
        std::string name = a ? a->name : fmt::format("#{}", id);
        return base::Fail(base::Error(
            base::ErrorKind::kUnavailable,
            fmt::format(
                "agent {} is offline \xe2\x80\x94 start it on the database host (see the Agents page)",
                name)));
      }
      return base::Fail(ep.error());
    }
    return store::HostPort{ep->first, ep->second};
  };
  mssql::AgentFolderHook =
      [keep, st](int64_t id, const std::string& server_dir) -> base::Result<std::unique_ptr<mssql::Files>> {
    auto a = st->GetAgent(id);
    std::string name = a ? a->name : fmt::format("#{}", id);
    auto f = keep->m.GetFolder(id, name, server_dir);
    if (!f) return base::Fail(base::Wrap(f.error(), "agent {}", name));
    return std::unique_ptr<mssql::Files>(std::make_unique<AgentFiles>(std::move(*f)));
  };
}

AgentWiring::~AgentWiring() { Close(); }

agent::Manager* AgentWiring::manager() const { return &impl_->m; }
runner::AgentManager* AgentWiring::runner_agents() const { return &impl_->runner_agents; }

void AgentWiring::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->m.Close();
}
#else
struct AgentWiring::Impl {};
AgentWiring::AgentWiring(store::Store*) {}
AgentWiring::~AgentWiring() = default;
agent::Manager* AgentWiring::manager() const { return nullptr; }
runner::AgentManager* AgentWiring::runner_agents() const { return nullptr; }
void AgentWiring::Close() {}
#endif

}  // namespace brevane::cmd
