// Remote agents as the web API sees them: their catalogue records and keys, the key check the
// agent manager calls, the administration endpoints with each agent's live state, the fleet's
// automatic-update switch, and the two endpoints through which the agents themselves connect.
// The protocol and the forwarded ports are the agent manager's; this file only routes to it.

#include <fmt/format.h>

#include <exception>

#include "internal/api/internal.h"
#include "internal/auth/auth.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/update/manager.h"
#include "internal/update/state.h"

#if defined(BREVANE_HAVE_AGENT)
#include "internal/agent/agent.h"
#include "internal/agent/updater.h"
#endif

namespace brevane::api {

namespace {

// Every agent key starts with this text: NewAgentKey puts it there and AgentAuth refuses a key
// without it, so changing it would shut out the agents that hold keys already.
constexpr std::string_view kAgentKeyPrefix = "bva_";
constexpr size_t kAgentKeyShown = 12;
constexpr size_t kMaxAgentName = 100;

base::Error AgentNameError() { return HttpError(400, "agent name is required (max 100 characters)"); }

// Turns a failed create or rename into the answer for the user. A duplicate name is known only by
// the text UNIQUE in the store's message, so this depends on that wording; other errors pass
// through unchanged.
base::Error AgentStoreError(const base::Error& e) {
  if (e.Message().find("UNIQUE") != std::string::npos)
    return HttpError(400, "an agent with this name already exists");
  return e;
}

// Expects a name that is already trimmed, as both callers do: a name of spaces only arrives here
// empty and is refused.
bool AgentNameOK(std::string_view name) { return !name.empty() && name.size() <= kMaxAgentName; }

// The live state of the agent's connection; the zero state (zero times written as the year-1
// time) when the manager has no session for it (or this build serves no agents).
Json AgentStatus([[maybe_unused]] agent::Manager* m, [[maybe_unused]] int64_t id) {
#if defined(BREVANE_HAVE_AGENT)
  Json j;
  to_json(j, m != nullptr ? m->Status(id) : agent::Info{});
  return j;
#else
  // This build does not include agent::Info, so its zero state is written out by hand and must
  // keep the same keys for the web UI.
  return Json{{"online", false},
              {"since", "0001-01-01T00:00:00Z"},
              {"last_seen", "0001-01-01T00:00:00Z"},
              {"remote_addr", ""},
              {"version", ""},
              {"hostname", ""},
              {"os", ""},
              {"allow", nullptr},
              {"streams", 0},
              {"caps", nullptr}};
#endif
}

// Cuts the agent's control connection, its streams (forwarded ones included) and its ports.
void AgentDisconnect([[maybe_unused]] agent::Manager* m, [[maybe_unused]] int64_t id) {
#if defined(BREVANE_HAVE_AGENT)
  if (m != nullptr) m->Disconnect(id);
#endif
}

// A panic inside an agent endpoint is logged; the connection may already be a WebSocket, so no
// answer is written for it.
template <class F>
void GuardAgentEndpoint(Request& r, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // The method and path come from the client, so they pass through LogSafe before they reach the
    // log.
    base::Logf("panic {} {}: {}", httpx::LogSafe(r.method), httpx::LogSafe(r.url.raw_path), e.what());
  } catch (...) {
    base::Logf("panic {} {}: {}", httpx::LogSafe(r.method), httpx::LogSafe(r.url.raw_path),
               "unknown exception");
  }
}

}  // namespace

// Makes a key and the two values derived from it. The callers give the store only the hash and the
// prefix, and put the key itself in their one answer.
AgentKey NewAgentKey() {
  AgentKey k;
  k.key = std::string(kAgentKeyPrefix) + auth::RandomToken(32);
  // The hash covers the whole key, "bva_" included, because AgentAuth hashes the key exactly as
  // the agent sends it.
  k.hash = auth::SHA256Hex(k.key);
  k.prefix = k.key.substr(0, kAgentKeyShown);
  return k;
}

// The returned function keeps a reference to the store, so the store must outlive whoever holds
// the function.
std::function<base::Result<int64_t>(const std::string& key)> AgentAuth(store::Store& st) {
  return [&st](const std::string& key) -> base::Result<int64_t> {
    // A key of another kind is refused here without a catalogue lookup.
    if (!key.starts_with(kAgentKeyPrefix))
      return base::Fail(base::Error(base::ErrorKind::kPermission, "not an agent key"));
    const std::string hash = auth::SHA256Hex(key);
    store::Agent a = BRV_TRY(st.AgentByKeyHash(hash));
    // The lookup found the row by its hash; the comparison is repeated in constant time so that
    // how the catalogue matches texts can tell nothing about a near miss.
    if (!auth::ConstantTimeEqual(a.key_hash, hash))
      return base::Fail(base::Error(base::ErrorKind::kPermission, "invalid agent key"));
    return a.id;
  };
}

// Finds the address agents should use for this server. A configured base URL wins; without one it
// is built from the request, where a forwarded host counts only if the direct peer is one of the
// configured proxies.
std::string Web::ServerURL(const Request& r) {
  std::string b = BaseURL();
  if (!b.empty()) return b;
  const bool trusted = [&] {
    const config::ProxyList proxies = s.cfg.TrustedProxies();
    std::string peer = r.remote_addr;
    if (peer.starts_with('[')) {
      // For "[::1]:4000" the bracket is at index 4, so three characters from index 1 leave "::1".
      peer = peer.substr(1, peer.find(']') - 1);
    } else if (auto c = peer.rfind(':'); c != std::string::npos && peer.find(':') == c) {
      peer = peer.substr(0, c);
    }
    return !proxies.empty() && proxies.Contains(peer);
  }();
  std::string host = r.host;
  if (trusted) {
    // A missing or blank header leaves the request's own host in place.
    if (std::string fwd = TrimSpace(r.header.Get("X-Forwarded-Host")); !fwd.empty()) host = fwd;
  }
  return (IsHTTPS(r) ? "https://" : "http://") + host;
}

std::string Web::ReleaseURL() {
  // The release server is the update manager's: the settings, the environment or the build's.
  if (s.updater == nullptr || !s.updater->server) return "";
  // All trailing slashes are dropped, so a value ending in "//" loses both. An empty result means
  // that there is no release server.
  std::string u = s.updater->server().first;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// Adds its keys to the object the caller has begun, so the list, create and rotate answers carry
// the same setup details.
void Web::SetupInfo(const Request& r, Json& out) {
  out["server_url"] = ServerURL(r);
  out["release_url"] = ReleaseURL();
  out["version"] = s.version;
  out["cert_sha256"] = s.cert_sha256;
}

Json Web::AgentView(const store::Agent& a) {
  Json servers = Json::array();
  // A failed read leaves the list empty, so one bad lookup does not cost the whole view.
  // AgentDelete therefore does its own read and stops on an error.
  if (auto names = s.store->AgentServers(a.id)) {
    for (const auto& n : *names) servers.push_back(n);
  }
  Json view = Json::object();
  view["agent"] = a;
  view["status"] = AgentStatus(s.agents, a.id);
  view["servers"] = std::move(servers);
#if defined(BREVANE_HAVE_AGENT)
  if (s.agent_updates != nullptr) {
    // Stays null when no result is stored or the stored text cannot be decoded, so a damaged
    // record does not break the agent list.
    Json last = nullptr;
    if (!a.update_result.empty()) {
      if (auto r = update::DecodeResult(a.update_result)) {
        try {
          last = base::ParseJSON<Json>(update::EncodeResult(*r));
        } catch (...) {
          last = nullptr;
        }
      }
    }
    Json v;
    // The version passed is the one in the catalogue, so an agent that is offline can still be
    // shown as behind. An empty one, from an agent that never connected, counts as not behind.
    to_json(v, s.agent_updates->View(a.id, a.version, Now()));
    view["update"] = Json{{"view", v}, {"last", last}};
  }
#endif
  return view;
}

Json Web::AgentUpdatesInfo() {
  store::Settings set = s.store->GetSettings();
  Json out{{"auto", set.agent_auto_update}, {"from_hour", set.update_from_hour},
           {"to_hour", set.update_to_hour}, {"timezone", set.timezone},
           {"version", s.version},          {"available", s.agent_updates != nullptr}};
#if defined(BREVANE_HAVE_AGENT)
  // The hook may be unset, and calling an empty std::function throws. The key "blocked" appears
  // only when there is a reason to show.
  if (s.agent_updates != nullptr && s.agent_updates->blocked)
    if (std::string b = s.agent_updates->blocked(); !b.empty()) out["blocked"] = b;
#endif
  return out;
}

base::Status Web::AgentUpdateStart(ResponseWriter& w, Request& r) {
#if defined(BREVANE_HAVE_AGENT)
  if (s.agent_updates == nullptr) return base::Fail(HttpError(503, "agent updates are not available"));
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Agent a = BRV_TRY(s.store->GetAgent(id));
  // Read before Start, because the job may change the version the manager reports and the audit
  // entry needs the one the update began from, as in "1.0.0 → 1.0.1".
  std::string live = s.agents != nullptr ? s.agents->Status(id).version : std::string();
  const AuthInfo* who = AuthFrom(r);
  // Start only launches the job, which goes on after this request on its own thread. A job already
  // running gives 409, any other refusal 400 with the updater's own message.
  if (auto st = s.agent_updates->Start(id, who != nullptr ? who->user.username : std::string()); !st) {
    if (base::Is(st.error(), agent::ErrUpdateUnderWay()))
      return base::Fail(HttpError(409, "an update of this agent is already under way"));
    return base::Fail(HttpError(400, st.error().Message()));
  }
  Audit(r, "agent_update", "agent:" + a.name, live + " \xe2\x86\x92 " + s.agent_updates->version);
  WriteJSON(w, 200, AgentView(BRV_TRY(s.store->GetAgent(id))));
  return {};
#else
  (void)w;
  (void)r;
  return base::Fail(HttpError(503, "agent updates are not available"));
#endif
}

base::Status Web::AgentUpdateCancel(ResponseWriter& w, Request& r) {
#if defined(BREVANE_HAVE_AGENT)
  if (s.agent_updates == nullptr) return base::Fail(HttpError(503, "agent updates are not available"));
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Agent a = BRV_TRY(s.store->GetAgent(id));
  // Cancel is false both when there is no job and when the agent is already restarting, so the two
  // share one answer. True means the cancel was taken; the job's result follows later through the
  // updater's done hook.
  if (!s.agent_updates->Cancel(id))
    return base::Fail(HttpError(409, "no update of this agent can be cancelled now"));
  Audit(r, "agent_update_cancel", "agent:" + a.name, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
#else
  (void)w;
  (void)r;
  return base::Fail(HttpError(503, "agent updates are not available"));
#endif
}

base::Status Web::AgentsList(ResponseWriter& w, Request& r) {
  auto agents = BRV_TRY(s.store->ListAgents());
  Json items = Json::array();
  for (const auto& a : agents) items.push_back(AgentView(a));
  Json out = Json::object();
  out["items"] = std::move(items);
  out["updates"] = AgentUpdatesInfo();
  SetupInfo(r, out);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::AgentCreate(ResponseWriter& w, Request& r) {
  std::string name;
  BRV_TRY(ReadJSON(w, r, {{"name", &name}}));
  name = TrimSpace(name);
  if (!AgentNameOK(name)) return base::Fail(AgentNameError());
  AgentKey k = NewAgentKey();
  store::Agent a;
  a.name = name;
  a.key_hash = k.hash;
  a.key_prefix = k.prefix;
  // CreateAgent fills in a.id, which the read below needs to fetch the stored record.
  if (auto st = s.store->CreateAgent(a); !st) return base::Fail(AgentStoreError(st.error()));
  Audit(r, "agent_create", "agent:" + name, "");
  store::Agent stored = BRV_TRY(s.store->GetAgent(a.id));
  Json out = AgentView(stored);
  // This answer is where the user gets the key: the catalogue holds only its hash and prefix, so a
  // lost key has to be replaced through AgentRotate.
  out["key"] = k.key;
  SetupInfo(r, out);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::AgentUpdatesPut(ResponseWriter& w, Request& r) {
  // Optional, so that a missing field is told apart from false and cannot switch updates off by
  // accident.
  std::optional<bool> on;
  BRV_TRY(ReadJSON(w, r, {{"auto", &on}}));
  if (!on) return base::Fail(HttpError(400, "auto (true or false) is required"));
  // The settings are saved as a whole, so the current ones are read first and a single field is
  // changed.
  store::Settings set = s.store->GetSettings();
  set.agent_auto_update = *on;
  BRV_TRY(s.store->SaveSettings(set));
  Audit(r, "agent_auto_update", "agents", *on ? "true" : "false");
  WriteJSON(w, 200, AgentUpdatesInfo());
  return {};
}

base::Status Web::AgentUpdate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // A field left out stays as it is. For auto_update this differs from "", which puts the agent
  // back on the default.
  std::optional<std::string> name, mode;
  BRV_TRY(ReadJSON(w, r, {{"name", &name}, {"auto_update", &mode}}));
  store::Agent a = BRV_TRY(s.store->GetAgent(id));
  // Checked before the rename, so that a bad mode refuses the request with nothing changed.
  if (mode && !mode->empty() && *mode != "on" && *mode != "off")
    return base::Fail(HttpError(400, "auto_update must be \"\" (the default), \"on\" or \"off\""));
  if (name) {
    std::string n = TrimSpace(*name);
    if (!AgentNameOK(n)) return base::Fail(AgentNameError());
    if (n != a.name) {
      if (auto st = s.store->RenameAgent(a.id, n); !st) return base::Fail(AgentStoreError(st.error()));
      Audit(r, "agent_rename", "agent:" + a.name, n);
      // Keeps the local copy current, so that an audit entry for the mode below names the agent by
      // its new name.
      a.name = n;
    }
  }
  if (mode && *mode != a.auto_update) {
    BRV_TRY(s.store->SetAgentAutoUpdate(a.id, *mode));
    Audit(r, "agent_auto_update", "agent:" + a.name, mode->empty() ? "default" : *mode);
  }
  store::Agent stored = BRV_TRY(s.store->GetAgent(a.id));
  WriteJSON(w, 200, AgentView(stored));
  return {};
}

base::Status Web::AgentRotate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Agent a = BRV_TRY(s.store->GetAgent(id));
  AgentKey k = NewAgentKey();
  // The catalogue changes first: a reconnect that races the cut is checked against the new hash.
  BRV_TRY(s.store->SetAgentKey(a.id, k.hash, k.prefix));
  // Replacing the hash affects the next key check; the cut ends the connection made with the old
  // key and forces that check.
  AgentDisconnect(s.agents, a.id);
  Audit(r, "agent_rotate_key", "agent:" + a.name, "");
  store::Agent stored = BRV_TRY(s.store->GetAgent(a.id));
  Json out = AgentView(stored);
  out["key"] = k.key;
  SetupInfo(r, out);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::AgentDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::Agent a = BRV_TRY(s.store->GetAgent(id));
  // An error here stops the deletion, since without the list nobody can tell whether a server
  // still depends on the agent.
  auto users = BRV_TRY(s.store->AgentServers(a.id));
  if (!users.empty()) {
    std::string names;
    for (const auto& n : users) names += (names.empty() ? "" : ", ") + n;
    return base::Fail(HttpError(
        400,
        fmt::format("the agent is used by server(s): {} \xe2\x80\x94 switch them to another connection first",
                    names)));
  }
  // The record goes before the connection is cut, so an agent that reconnects at once no longer
  // finds its key in the catalogue.
  BRV_TRY(s.store->DeleteAgent(a.id));
  AgentDisconnect(s.agents, a.id);
  Audit(r, "agent_delete", "agent:" + a.name, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

void Web::AgentConnect(ResponseWriter& w, Request& r) {
#if defined(BREVANE_HAVE_AGENT)
  if (s.agents != nullptr) {
    GuardAgentEndpoint(r, [&] { s.agents->ServeControl(w, r, ClientIP(r)); });
    return;
  }
#endif
  GuardAgentEndpoint(r, [&] { httpx::Error(w, "agents are not enabled", 503); });
}

void Web::AgentStream(ResponseWriter& w, Request& r) {
#if defined(BREVANE_HAVE_AGENT)
  if (s.agents != nullptr) {
    GuardAgentEndpoint(r, [&] { s.agents->ServeStream(w, r); });
    return;
  }
#endif
  GuardAgentEndpoint(r, [&] { httpx::Error(w, "agents are not enabled", 503); });
}

void Web::AgentRelease(ResponseWriter& w, Request& r) {
#if defined(BREVANE_HAVE_AGENT)
  if (s.agents != nullptr) {
    // The release address is passed as a function, so it is worked out when ServeRelease calls it
    // and follows the current settings.
    GuardAgentEndpoint(
        r, [&] { s.agents->ServeRelease(w, r, r.PathValue("file"), [this] { return ReleaseURL(); }); });
    return;
  }
#endif
  GuardAgentEndpoint(r, [&] { httpx::Error(w, "agents are not enabled", 503); });
}

}  // namespace brevane::api
