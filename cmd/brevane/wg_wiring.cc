// How serve joins the WireGuard endpoint: its log and endpoint callbacks, the catalogue's WireGuard
// hook pointed at its forwarded ports, its start from the catalogue, and its close at shutdown.

#include <fmt/format.h>

#include "cmd/brevane/serve.h"
#include "internal/base/log.h"
#include "internal/store/store.h"

#if defined(BREVANE_HAVE_API)
#include "internal/api/api.h"
#include "internal/wireguard/wg.h"
#endif

namespace brevane::cmd {

#if defined(BREVANE_HAVE_API)
struct WGWiring::Impl {
  wg::Manager m;
  bool closed = false;
};

WGWiring::WGWiring(store::Store* st) : impl_(std::make_shared<Impl>()) {
  wg::Manager& m = impl_->m;
  m.Logf = [](const std::string& line) { base::Logf("{}", line); };
  m.OnEndpoint = [st](int64_t id, const std::string& endpoint) { (void)st->SetWGPeerEndpoint(id, endpoint); };
  // The hook holds the manager alive: a task that still asks after the close gets its refusal.
  std::shared_ptr<Impl> keep = impl_;
  store::WGEndpointHook = [keep](int64_t id, const std::string& address) -> base::Result<store::HostPort> {
    auto ep = keep->m.Endpoint(id, address);
    if (!ep) {
      if (base::Is(ep.error(), wg::ErrOff()))
        return base::Fail(
            base::Error(base::ErrorKind::kUnavailable, "WireGuard is turned off (WireGuard page)"));
      return base::Fail(ep.error());
    }
    return store::HostPort{ep->host, ep->port};
  };
  store::WGLostHook = [keep](int64_t id, std::chrono::system_clock::time_point since) {
    return keep->m.Lost(id, since);
  };
  auto cfg = api::WireGuardConfig(*st);
  if (!cfg) {
    base::Logf("WireGuard: {}", cfg.error());
    return;
  }
  if (*cfg) {
    if (auto s = m.Apply(std::move(*cfg)); !s) base::Logf("WireGuard did not start: {}", s.error());
  }
}

WGWiring::~WGWiring() { Close(); }

wg::Manager* WGWiring::manager() const { return &impl_->m; }

void WGWiring::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->m.Close();
}
#else
struct WGWiring::Impl {};
WGWiring::WGWiring(store::Store*) {}
WGWiring::~WGWiring() = default;
wg::Manager* WGWiring::manager() const { return nullptr; }
void WGWiring::Close() {}
#endif

}  // namespace brevane::cmd
