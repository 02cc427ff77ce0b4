#include "internal/store/agents.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/secret/secret.h"
#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

namespace {

constexpr std::string_view kWireGuardKey = "wireguard";

constexpr std::string_view kAgentCols =
    "SELECT id,name,key_hash,key_prefix,created_at,updated_at,last_seen_at,last_ip,version,hostname,os,"
    "auto_update,update_result FROM agents";

Agent ScanAgent(const Stmt& st) {
  Agent a;
  a.id = st.Int(0);
  a.name = st.Text(1);
  a.key_hash = st.Text(2);
  a.key_prefix = st.Text(3);
  a.created_at = st.Time(4);
  a.updated_at = st.Time(5);
  a.last_seen_at = st.OptTime(6);
  a.last_ip = st.Text(7);
  a.version = st.Text(8);
  a.hostname = st.Text(9);
  a.os = st.Text(10);
  a.auto_update = st.Text(11);
  a.update_result = st.Text(12);
  return a;
}

constexpr std::string_view kPeerCols =
    "SELECT id,name,public_key,preshared_key,address,networks,endpoint,created_at,updated_at FROM wg_peers";

// A JSON list of texts; anything else leaves the list empty.
std::vector<std::string> DecodeList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  try {
    Json j = base::ParseJSON<Json>(text);
    if (j.is_array()) j.get_to(out);
  } catch (...) {
    out.clear();
  }
  return out;
}

// Reads one row; the preshared key stays sealed for the caller to open.
WGPeer ScanPeer(const Stmt& st) {
  WGPeer p;
  p.id = st.Int(0);
  p.name = st.Text(1);
  p.public_key = st.Text(2);
  p.preshared_key = st.Text(3);
  p.address = st.Text(4);
  p.networks = DecodeList(st.Text(5));
  p.endpoint = st.Text(6);
  p.created_at = st.Time(7);
  p.updated_at = st.Time(8);
  return p;
}

// The settings entry "wireguard": the record's JSON form plus the sealed private key.
struct StoredWireGuard {
  WireGuard wg;
  std::string private_key_enc;
};

void to_json(Json& j, const StoredWireGuard& s) {
  j = Json::object();
  j["enabled"] = s.wg.enabled;
  j["listen_port"] = s.wg.listen_port;
  j["address"] = s.wg.address;
  j["endpoint"] = s.wg.endpoint;
  j["public_key"] = s.wg.public_key;
  j["private_key_enc"] = s.private_key_enc;
}

void from_json(const Json& j, StoredWireGuard& s) {
  from_json(j, s.wg);
  ReadKey(j, "private_key_enc", s.private_key_enc);
}

using recs::Exec;
using recs::OneRow;
using recs::Rows;

std::string NameOf(const Stmt& st) { return st.Text(0); }

}  // namespace

void to_json(Json& j, const Agent& a) {
  j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["key_prefix"] = a.key_prefix;
  j["created_at"] = TimeJson(a.created_at);
  j["updated_at"] = TimeJson(a.updated_at);
  j["last_seen_at"] = TimeJson(a.last_seen_at);
  j["last_ip"] = a.last_ip;
  j["version"] = a.version;
  j["hostname"] = a.hostname;
  j["os"] = a.os;
  j["auto_update"] = a.auto_update;
}

void from_json(const Json& j, Agent& a) {
  ReadKey(j, "id", a.id);
  ReadKey(j, "name", a.name);
  ReadKey(j, "key_prefix", a.key_prefix);
  ReadKey(j, "created_at", a.created_at);
  ReadKey(j, "updated_at", a.updated_at);
  ReadKey(j, "last_seen_at", a.last_seen_at);
  ReadKey(j, "last_ip", a.last_ip);
  ReadKey(j, "version", a.version);
  ReadKey(j, "hostname", a.hostname);
  ReadKey(j, "os", a.os);
  ReadKey(j, "auto_update", a.auto_update);
}

void to_json(Json& j, const WireGuard& w) {
  j = Json::object();
  j["enabled"] = w.enabled;
  j["listen_port"] = w.listen_port;
  j["address"] = w.address;
  j["endpoint"] = w.endpoint;
  j["public_key"] = w.public_key;
}

void from_json(const Json& j, WireGuard& w) {
  ReadKey(j, "enabled", w.enabled);
  ReadKey(j, "listen_port", w.listen_port);
  ReadKey(j, "address", w.address);
  ReadKey(j, "endpoint", w.endpoint);
  ReadKey(j, "public_key", w.public_key);
}

void to_json(Json& j, const WGPeer& p) {
  j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["public_key"] = p.public_key;
  j["address"] = p.address;
  j["networks"] = p.networks;
  j["last_endpoint"] = p.endpoint;
  j["created_at"] = TimeJson(p.created_at);
  j["updated_at"] = TimeJson(p.updated_at);
}

void from_json(const Json& j, WGPeer& p) {
  ReadKey(j, "id", p.id);
  ReadKey(j, "name", p.name);
  ReadKey(j, "public_key", p.public_key);
  ReadKey(j, "address", p.address);
  ReadKey(j, "networks", p.networks);
  ReadKey(j, "last_endpoint", p.endpoint);
  ReadKey(j, "created_at", p.created_at);
  ReadKey(j, "updated_at", p.updated_at);
}

// --- agents ---

base::Result<std::vector<Agent>> Store::ListAgents() {
  auto lk = conn_->Lock();
  return Rows<Agent>(*conn_, std::string(kAgentCols) + " ORDER BY name", ScanAgent);
}

base::Result<Agent> Store::GetAgent(int64_t id) {
  auto lk = conn_->Lock();
  return OneRow<Agent>(*conn_, std::string(kAgentCols) + " WHERE id=?", ScanAgent, id);
}

base::Result<Agent> Store::AgentByKeyHash(const std::string& hash) {
  auto lk = conn_->Lock();
  return OneRow<Agent>(*conn_, std::string(kAgentCols) + " WHERE key_hash=?", ScanAgent, hash);
}

Status Store::CreateAgent(Agent& a) {
  auto lk = conn_->Lock();
  int64_t now = Now();
  auto st =
      Exec(*conn_, "INSERT INTO agents(name,key_hash,key_prefix,created_at,updated_at) VALUES(?,?,?,?,?)",
           a.name, a.key_hash, a.key_prefix, now, now);
  if (!st) return st;
  a.id = conn_->LastInsertId();
  a.created_at = a.updated_at = TimePoint(std::chrono::seconds(now));
  return {};
}

Status Store::SetAgentKey(int64_t id, const std::string& hash, const std::string& prefix) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE agents SET key_hash=?, key_prefix=?, updated_at=? WHERE id=?", hash, prefix,
              Now(), id);
}

Status Store::RenameAgent(int64_t id, const std::string& name) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE agents SET name=?, updated_at=? WHERE id=?", name, Now(), id);
}

Status Store::SetAgentAutoUpdate(int64_t id, const std::string& mode) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE agents SET auto_update=?, updated_at=? WHERE id=?", mode, Now(), id);
}

Status Store::SetAgentUpdateResult(int64_t id, const std::string& result) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE agents SET update_result=? WHERE id=?", result, id);
}

Status Store::AgentSeen(int64_t id, TimePoint at, const std::string& ip, const std::string& version,
                        const std::string& hostname, const std::string& os) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE agents SET last_seen_at=?, last_ip=?, version=?, hostname=?, os=? WHERE id=?",
              at, ip, version, hostname, os, id);
}

Status Store::DeleteAgent(int64_t id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM agents WHERE id=?", id);
}

base::Result<std::vector<std::string>> Store::AgentServers(int64_t agent_id) {
  auto lk = conn_->Lock();
  return Rows<std::string>(*conn_, "SELECT name FROM servers WHERE agent_id=? ORDER BY name", NameOf,
                           agent_id);
}

// --- WireGuard settings ---

WireGuard Store::GetWireGuard() {
  std::optional<std::string> stored;
  {
    auto lk = conn_->Lock();
    auto st = conn_->Prepare("SELECT value FROM settings WHERE key=?");
    if (st) {
      st->Bind(1, kWireGuardKey);
      auto row = st->Step();
      if (row && *row) stored = st->Text(0);
    }
  }
  if (!stored) return WireGuard{};
  StoredWireGuard s;
  FromJSON(*stored, s);
  s.wg.private_key = Dec(s.private_key_enc);
  s.wg.private_key_unreadable = !s.private_key_enc.empty() && s.wg.private_key.empty();
  return s.wg;
}

Status Store::SaveWireGuard(const WireGuard& w) {
  auto sealed = box_->Encrypt(w.private_key);
  if (!sealed) return std::unexpected(sealed.error());
  StoredWireGuard s{w, std::move(*sealed)};
  s.wg.private_key.clear();
  std::string value = ToJSON(s);
  auto lk = conn_->Lock();
  return Exec(
      *conn_,
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      kWireGuardKey, value);
}

// --- WireGuard peers ---

base::Result<std::vector<WGPeer>> Store::ListWGPeers() {
  base::Result<std::vector<WGPeer>> peers;
  {
    auto lk = conn_->Lock();
    peers = Rows<WGPeer>(*conn_, std::string(kPeerCols) + " ORDER BY name", ScanPeer);
  }
  if (peers) {
    for (WGPeer& p : *peers) p.preshared_key = Dec(p.preshared_key);
  }
  return peers;
}

base::Result<WGPeer> Store::GetWGPeer(int64_t id) {
  base::Result<WGPeer> p;
  {
    auto lk = conn_->Lock();
    p = OneRow<WGPeer>(*conn_, std::string(kPeerCols) + " WHERE id=?", ScanPeer, id);
  }
  if (p) p->preshared_key = Dec(p->preshared_key);
  return p;
}

Status Store::CreateWGPeer(WGPeer& p) {
  auto psk = box_->Encrypt(p.preshared_key);
  if (!psk) return std::unexpected(psk.error());
  std::string networks = ToJSON(p.networks);
  auto lk = conn_->Lock();
  int64_t now = Now();
  auto st = Exec(*conn_,
                 "INSERT INTO wg_peers(name,public_key,preshared_key,address,networks,created_at,updated_at) "
                 "VALUES(?,?,?,?,?,?,?)",
                 p.name, p.public_key, *psk, p.address, networks, now, now);
  if (!st) return st;
  p.id = conn_->LastInsertId();
  p.created_at = p.updated_at = TimePoint(std::chrono::seconds(now));
  return {};
}

Status Store::UpdateWGPeer(const WGPeer& p) {
  std::string networks = ToJSON(p.networks);
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE wg_peers SET name=?, networks=?, updated_at=? WHERE id=?", p.name, networks,
              Now(), p.id);
}

Status Store::SetWGPeerKeys(int64_t id, const std::string& public_key, const std::string& preshared_key) {
  auto psk = box_->Encrypt(preshared_key);
  if (!psk) return std::unexpected(psk.error());
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE wg_peers SET public_key=?, preshared_key=?, updated_at=? WHERE id=?",
              public_key, *psk, Now(), id);
}

Status Store::SetWGPeerEndpoint(int64_t id, const std::string& endpoint) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "UPDATE wg_peers SET endpoint=? WHERE id=?", endpoint, id);
}

Status Store::DeleteWGPeer(int64_t id) {
  auto lk = conn_->Lock();
  return Exec(*conn_, "DELETE FROM wg_peers WHERE id=?", id);
}

base::Result<std::vector<std::string>> Store::WGPeerServers(int64_t peer_id) {
  auto lk = conn_->Lock();
  return Rows<std::string>(*conn_, "SELECT name FROM servers WHERE wg_peer_id=? ORDER BY name", NameOf,
                           peer_id);
}

}  // namespace brevane::store
