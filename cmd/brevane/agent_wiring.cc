// How serve joins the agent manager: its hooks filled from the catalogue and the web API, the
// catalogue's endpoint hook pointed at it, and its close at shutdown.

#include <fmt/format.h>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/serve.h"
#include "internal/base/log.h"
#include "internal/store/store.h"

#if defined(BREVANE_HAVE_AGENT)
#include "internal/agent/agent.h"
#include "internal/api/api.h"
#endif

namespace brevane::cmd {

#if defined(BREVANE_HAVE_AGENT)
struct AgentWiring::Impl {
  agent::Manager m;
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
}

AgentWiring::~AgentWiring() { Close(); }

agent::Manager* AgentWiring::manager() const { return &impl_->m; }

void AgentWiring::SetReleaseCA(const std::string& ca_file) { impl_->m.release_ca_file = ca_file; }

void AgentWiring::AnnounceServerUpdate() { impl_->m.AnnounceServerUpdate(); }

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
void AgentWiring::SetReleaseCA(const std::string&) {}
void AgentWiring::AnnounceServerUpdate() {}
void AgentWiring::Close() {}
#endif

}  // namespace brevane::cmd
