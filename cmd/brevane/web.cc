// The web layer as serve joins it: the api package's Server record filled from what serve built.
// Until that package is part of the build, serve answers every request with 503.

#include "cmd/brevane/commands.h"
#include "cmd/brevane/serve.h"
#include "internal/base/log.h"

#if defined(BREVANE_HAVE_API)
#include <chrono>

#include "internal/api/api.h"
#include "internal/engine/tools.h"
#include "internal/runner/runner.h"
#include "internal/storage/oauth.h"
#include "internal/toolinstall/toolinstall.h"
#endif

namespace brevane::cmd {

#if defined(BREVANE_HAVE_API)
namespace {

struct WebLayer {
  std::unique_ptr<storage::OAuthManager> oauth;
  std::unique_ptr<toolinstall::Installer> installer;
  std::unique_ptr<api::Server> server;

  api::Server& Get(WebParts& p) {
    if (server) return *server;
    oauth = std::make_unique<storage::OAuthManager>(storage::OAuthManager::Options{});
    server = std::make_unique<api::Server>();
    api::Server& s = *server;
    s.cfg = p.cfg;
    s.store = p.store;
    s.storage = p.storage;
    s.oauth = oauth.get();
    s.tools = p.tools;
    s.notifier = p.notifier;
    s.monitor = p.monitor;
    s.runner = p.runner;
    s.sched = p.sched;
    s.limiter = api::Server::NewAccountLimiter();
    s.ip_limit = api::Server::NewAddressLimiter();
    s.version = kVersion;
    s.started = std::chrono::system_clock::now();
    s.control_token = p.control_token;
    s.agents = p.agents;
    s.agent_updates = p.agent_updates;
    s.updater = p.updater;
    s.wg = p.wg;
    s.cert_sha256 = p.cert_sha256;
    // The tool installer works in the data directory; the registry looks programs up again after
    // every job, so that what it installed is seen at once.
    toolinstall::Platform platform = toolinstall::Detect();
    platform.work_dir = p.cfg.data_dir;
    installer = std::make_unique<toolinstall::Installer>(platform);
    // What a restart in the middle of a job left: its folder goes, its record stays readable.
    installer->Recover();
    if (engine::Tools* tools = p.tools) installer->on_done = [tools] { tools->Refresh(); };
    s.tool_installer = installer.get();
    // Starts refused while an update drains the runner are answered 503 with the runner's text.
    s.update_in_progress_error = runner::ErrDraining();
    return s;
  }
};

}  // namespace

ServeHooks DefaultServeHooks() {
  auto web = std::make_shared<WebLayer>();
  ServeHooks h;
  h.prepare_setup = [web](WebParts& p, const std::string& path) -> base::Result<std::string> {
    auto t = web->Get(p).PrepareSetup(path);
    if (t.error) base::Logf("setup token: {}", *t.error);
    return t.token;
  };
  h.handler = [web](WebParts& p) { return web->Get(p).Handler(); };
  // A running installation ends with the server (its thread is joined when the layer goes).
  h.on_stop = [web](WebParts&) {
    if (web->installer) {
      web->installer->Cancel();
      web->installer->Wait();
    }
  };
  return h;
}
#else
ServeHooks DefaultServeHooks() { return ServeHooks{}; }
#endif

}  // namespace brevane::cmd
