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
#include "internal/agent/updater.h"
#include "internal/api/api.h"
#include "internal/mssql/folder.h"
#include "internal/mysql/physical.h"
#include "internal/notify/notify.h"
#include "internal/runner/notify.h"
#include "internal/runner/runner.h"
#include "internal/update/manager.h"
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
  std::unique_ptr<agent::Updater> updater;
  base::ContextPtr loop_ctx;
  std::thread loop;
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
  store::AgentLostHook = [keep, st](int64_t id, std::chrono::system_clock::time_point since) -> std::string {
    if (!keep->m.Lost(id, since)) return "";
    auto a = st->GetAgent(id);
    return fmt::format("the agent {} stopped answering", a ? a->name : fmt::format("#{}", id));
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

void AgentWiring::SetReleaseCA(const std::string& ca_file) { impl_->m.release_ca_file = ca_file; }

void AgentWiring::AnnounceServerUpdate() { impl_->m.AnnounceServerUpdate(); }

void AgentWiring::StartUpdates(store::Store* st, runner::Runner* r, notify::Notifier* n,
                               std::function<update::AutoPolicy()> policy,
                               std::function<std::string()> base_url, const base::ContextPtr& ctx) {
  impl_->updater = std::make_unique<agent::Updater>(impl_->m);
  agent::Updater& u = *impl_->updater;
  u.version = kVersion;
  u.logf = [](const std::string& line) { base::Logf("{}", line); };
  u.busy = [r] { return r->ActiveTaskTitles(); };
  u.policy = std::move(policy);
  u.setting = [st](int64_t id) -> std::pair<std::string, std::string> {
    auto a = st->GetAgent(id);
    if (!a) return {fmt::format("#{}", id), ""};
    return {a->name, a->auto_update};
  };
  u.blocked = [st] {
    return UpdateServer(*st).first.empty()
               ? std::string("no release server is configured (Settings \xe2\x86\x92 Updates)")
               : std::string();
  };
  u.done = [st, n, base_url](int64_t id, const std::string& name, const update::Result& res) {
    if (auto s = st->SetAgentUpdateResult(id, update::EncodeResult(res)); !s)
      base::Logf("agent {}: cannot record its update result: {}", name, s.error());
    n->Send(AgentUpdateEvent(name, base_url ? base_url() : std::string(), res));
  };
  u.audit = [st](int64_t, const std::string& name, const std::string& details) {
    st->Audit(std::nullopt, "automatic update", "agent_update", "agent:" + name, details, "");
  };
  agent::Updater* up = &u;
  impl_->m.OnReport = [up](int64_t id, const agent::Info& in, const std::optional<agent::UpdateReport>& rep,
                           bool hello) { up->Report(id, in, rep, hello); };
  impl_->loop_ctx = base::WithCancel(ctx);
  impl_->loop = std::thread([up, c = impl_->loop_ctx] { up->Run(c); });
}

agent::Updater* AgentWiring::updater() const { return impl_->updater.get(); }

void AgentWiring::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->loop_ctx) impl_->loop_ctx->Cancel();
  if (impl_->loop.joinable()) impl_->loop.join();
  impl_->m.Close();
  // Jobs end with the manager's sessions gone; the updater joins them.
  impl_->m.OnReport = nullptr;
  impl_->updater.reset();
}
#else
struct AgentWiring::Impl {};
AgentWiring::AgentWiring(store::Store*) {}
AgentWiring::~AgentWiring() = default;
agent::Manager* AgentWiring::manager() const { return nullptr; }
runner::AgentManager* AgentWiring::runner_agents() const { return nullptr; }
void AgentWiring::SetReleaseCA(const std::string&) {}
void AgentWiring::AnnounceServerUpdate() {}
void AgentWiring::StartUpdates(store::Store*, runner::Runner*, notify::Notifier*,
                               std::function<update::AutoPolicy()>, std::function<std::string()>,
                               const base::ContextPtr&) {}
agent::Updater* AgentWiring::updater() const { return nullptr; }
void AgentWiring::Close() {}
#endif

}  // namespace brevane::cmd
