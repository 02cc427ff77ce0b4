#pragma once
// The web layer: one Server record holding the services the web API and the web UI use, and the
// HTTP handler built from it (handler chain, route table with its roles, request authentication,
// sign-in, first-run setup, profiles, API tokens, user administration, branding, the UI files).
//
// `serve` fills the public fields one by one, then calls PrepareSetup and Handler once, and serves
// the handler until shutdown. No public field may change after Handler. The handler is safe for
// concurrent requests; the Server must outlive it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpx/httpx.h"
#include "internal/wireguard/wg.h"

namespace brevane::store {
class Store;
}
// Services of later subsystems, reached through the handlers of their own API issues.
namespace brevane::runner {
class Runner;
}
namespace brevane::scheduler {
class Scheduler;
}
namespace brevane::storage {
class Manager;
class OAuthManager;
}  // namespace brevane::storage
namespace brevane::engine {
class Tools;
}
namespace brevane::notify {
class Notifier;
}
namespace brevane::monitor {
class Checker;
}
namespace brevane::update {
class Manager;
}
namespace brevane::toolinstall {
class Installer;
}
namespace brevane::agent {
class Manager;
class Updater;
}  // namespace brevane::agent

namespace brevane::api {

using TimePoint = std::chrono::system_clock::time_point;

// A read-only file tree of the web UI: "index.html" at its root, the rest under "assets/".
// Paths are relative, "/"-separated, without a leading "/". Thread-safe for reads.
class FileTree {
 public:
  struct Entry {
    bool dir = false;
    int64_t size = 0;
    TimePoint mtime{};
  };
  FileTree() = default;
  virtual ~FileTree() = default;
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  // None for a name the tree does not hold (or that leads outside it).
  virtual std::optional<Entry> Stat(std::string_view path) const = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) const = 0;
  // Every file, folders walked depth first with their entries in lexical order.
  virtual std::vector<std::string> Files() const = 0;
};

// The tree built into the program from the web/ folder.
std::unique_ptr<FileTree> EmbeddedWebFS();
// The folder on disk (development). Names are resolved strictly beneath it: "..", absolute names
// and symbolic links that lead out of the folder are not found.
base::Result<std::unique_ptr<FileTree>> DirWebFS(const std::string& dir);

class Web;  // the web layer's own state and handlers (internal.h)

// The agent-key check that serve installs as the agent manager's Auth hook: a key that does not
// begin with "bva_" fails with "not an agent key" without asking the catalogue; otherwise the
// SHA-256 hex of the whole key must be an agent's stored key hash (compared in constant time),
// else the catalogue's not-found error. Gives the agent's id. Safe for concurrent use.
// The WireGuard endpoint's device configuration from the catalogue: none while WireGuard is turned
// off; "WireGuard address: %w" or "the WireGuard key cannot be read (was the master key
// changed?)" when the settings cannot make one. Peers whose public key does not read are left out.
base::Result<std::optional<wg::Config>> WireGuardConfig(store::Store& st);
std::function<base::Result<int64_t>(const std::string& key)> AgentAuth(store::Store& st);
// A new agent key: "bva_" and 32 random bytes as unpadded URL-safe base64 (47 characters), its
// SHA-256 hex (what the catalogue keeps) and its first 12 characters (what lists show).
struct AgentKey {
  std::string key, hash, prefix;
};
AgentKey NewAgentKey();

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- filled by serve ----
  config::Config cfg;             // reads trust_proxy, base_url, data_dir
  store::Store* store = nullptr;  // required
  runner::Runner* runner = nullptr;
  scheduler::Scheduler* sched = nullptr;
  storage::Manager* storage = nullptr;
  storage::OAuthManager* oauth = nullptr;
  engine::Tools* tools = nullptr;
  notify::Notifier* notifier = nullptr;
  // Failed sign-ins per account and address (5 in 15 minutes) and per address (20 in 15 minutes);
  // NewSignInLimiters makes both. Required.
  std::unique_ptr<auth::Limiter> limiter;
  std::unique_ptr<auth::Limiter> ip_limit;
  std::string version;
  // The UI tree; when unset, Handler takes BREVANE_WEB_DIR's folder when that variable is set,
  // else the tree built into the program.
  std::shared_ptr<const FileTree> web_fs;
  update::Manager* updater = nullptr;
  agent::Manager* agents = nullptr;
  agent::Updater* agent_updates = nullptr;
  wg::Manager* wg = nullptr;
  monitor::Checker* monitor = nullptr;
  TimePoint started{};
  std::string control_token;  // the update command's local token; empty when none
  // The SHA-256 fingerprint of the serving certificate (64 lower-case hex digits), which agents
  // may pin; empty without TLS.
  std::string cert_sha256;
  toolinstall::Installer* tool_installer = nullptr;
  // The runner's refusal of starts while an update is installed: answered 503 with its text.
  std::optional<base::Error> update_in_progress_error;
  // Handlers of endpoints outside the JSON API that later subsystems serve (agent control
  // connection, agent data stream, agent release files, the metrics text). Unset agent endpoints
  // answer 503 "agents are not enabled"; an unset metrics endpoint answers 404.
  httpx::Handler agent_connect, agent_stream, agent_release, metrics;
  // The current time (tests inject a clock); the system clock when unset.
  std::function<TimePoint()> now;

  // ---- called by serve ----
  // Makes the one-time setup token while the catalogue holds no user and writes it to path
  // (0600); answers the token (empty when users exist) and, separately, a failure to write the
  // file ("cannot write PATH: …"): the token stays active even then.
  struct SetupToken {
    std::string token;
    std::optional<base::Error> error;
  };
  SetupToken PrepareSetup(const std::string& path);
  // Builds the handler chain once (access log, security headers, robots header, build header,
  // multiplexer with the route table and the UI files).
  httpx::Handler Handler();

  // The limiters the sign-in rules need: 5 failures per account and address, 20 per address, both
  // within 15 minutes and locked for 15 minutes. The clock is for tests.
  static std::unique_ptr<auth::Limiter> NewAccountLimiter(auth::Limiter::Clock clock = {});
  static std::unique_ptr<auth::Limiter> NewAddressLimiter(auth::Limiter::Clock clock = {});

  Web& web() { return *web_; }

 private:
  std::unique_ptr<Web> web_;
};

}  // namespace brevane::api
