#pragma once
// Remote agents and the embedded WireGuard endpoint: one row per agent, the endpoint's settings
// (settings entry "wireguard") and one row per WireGuard peer. Plain values owned by their callers.
// Agent keys are stored only as their SHA-256 hex; the private and preshared WireGuard keys are
// plain in memory and sealed in the catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/json.h"

namespace brevane::store {

// One agent (table agents).
struct Agent {
  int64_t id = 0;
  std::string name;        // unique without regard to ASCII letter case
  std::string key_prefix;  // first 12 characters of the agent key
  TimePoint created_at{};
  TimePoint updated_at{};                 // administrative changes only, not contact or update results
  std::optional<TimePoint> last_seen_at;  // start of the latest connection; absent until the first
  std::string last_ip;
  std::string version;
  std::string hostname;
  std::string os;
  std::string auto_update;  // AgentAutoUpdateMode: "" (follow the setting), "on" or "off"
  // Never in JSON:
  std::string update_result;  // the last self-update's result record as JSON text; empty when none
  std::string key_hash;       // SHA-256 hex of the agent key
};
void to_json(Json& j, const Agent& a);
void from_json(const Json& j, Agent& a);

// The WireGuard endpoint's settings, one per catalogue.
struct WireGuard {
  bool enabled = false;
  int listen_port = 0;      // UDP
  std::string address;      // the server's own tunnel address with prefix length, e.g. 10.66.0.1/24
  std::string endpoint;     // host name or address (optionally with port) that peers dial
  std::string private_key;  // base64 of 32 bytes; plain in memory only, never in JSON
  std::string public_key;
  // A private key is stored but cannot be unsealed (another master key): private_key is then
  // empty. Not stored, not in JSON.
  bool private_key_unreadable = false;
};
// The JSON form, without the private key.
void to_json(Json& j, const WireGuard& w);
void from_json(const Json& j, WireGuard& w);

// One WireGuard peer (table wg_peers).
struct WGPeer {
  int64_t id = 0;
  std::string name;                   // unique without regard to ASCII letter case
  std::string public_key;             // unique
  std::string preshared_key;          // plain in memory, sealed in the catalogue, never in JSON
  std::string address;                // the peer's single tunnel address, without prefix length; unique
  std::vector<std::string> networks;  // CIDR texts routed to the peer; never absent
  std::string endpoint;               // where the endpoint last saw the peer; JSON "last_endpoint"
  TimePoint created_at{};
  TimePoint updated_at{};  // updates and new keys, not endpoint reports
};
void to_json(Json& j, const WGPeer& p);
void from_json(const Json& j, WGPeer& p);

}  // namespace brevane::store
