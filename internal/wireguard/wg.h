// The embedded WireGuard endpoint: the device configuration built from the catalogue, the Manager
// that applies it to a user-space device on a user-space TCP/IP stack, watches it, reports its
// state and each peer's status, and forwards local loopback ports through the tunnel to database
// addresses behind the peers; and the wg-quick text a peer installs.
//
// A Manager may be used from any thread; its one mutex guards every private field (wg.h's Manager
// section says which callbacks may run under it).

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/wireguard/key.h"
#include "internal/wireguard/prefix.h"

namespace brevane::wg {

// One configured peer.
struct Peer {
  int64_t id = 0;
  std::string name;
  Key public_key;
  Key preshared_key;                // all zero: none
  std::vector<Prefix> allowed_ips;  // the peer's own address, then the networks routed to it
  std::string endpoint;             // last known public address ("ip:port"), empty when unknown
  // One of allowed_ips holds the address.
  bool Routes(const IpAddr& a) const;
};

// The device configuration.
struct Config {
  int listen_port = 0;
  std::string address;  // the endpoint's own address with the network's length ("10.66.0.1/24")
  Key private_key;
  std::vector<Peer> peers;
};

struct State {
  bool running = false;
  std::chrono::system_clock::time_point since{};
  std::string error;
};

struct PeerStatus {
  bool online = false;
  std::chrono::system_clock::time_point last_handshake{};
  std::string endpoint;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  int connections = 0;
};

// "WireGuard is turned off": recognised by identity through any wrapping.
const base::Error& ErrOff();

// How long a handshake counts as recent: a peer is online while its last handshake is younger.
inline constexpr auto kOnlineWindow = std::chrono::seconds(180);

// How a forwarded connection finds out that its peer has gone: TCP keep-alive probes through the
// tunnel after idle without a segment from the peer, one every interval, and the connection given
// up (its client reset) once count of them go unanswered. The defaults find a peer that vanished
// without a word within two minutes.
struct KeepAlive {
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::chrono::milliseconds interval{std::chrono::seconds(10)};
  int count = 6;
  std::chrono::milliseconds Bound() const { return idle + interval * count; }
};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set before first use. Logf may be called with the Manager's mutex held: it must not call back.
  std::function<void(const std::string&)> Logf;
  // A peer's newly learned public address; never called with the mutex held.
  std::function<void(int64_t peer_id, const std::string& endpoint)> OnEndpoint;
  // The liveness rule of forwarded connections (tests shorten it); read as each one opens.
  KeepAlive keepalive;

  // Starts, reconfigures in place (same port, address and key) or rebuilds the device; none stops it.
  base::Status Apply(std::optional<Config> config);
  State GetState();
  std::map<int64_t, PeerStatus> Status();
  // Closes the peer's forwarded listeners. Its open connections end with a reset of their clients
  // once its key leaves the device (the Apply that follows a rotation or deletion).
  void DropPeer(int64_t id);
  // Why forwarded connections through the peer were cut at or after since ("the WireGuard peer db1
  // stopped answering"); empty when none was.
  std::string Lost(int64_t peer_id, std::chrono::system_clock::time_point since);
  // Stops everything for good.
  void Close();
  // A local "127.0.0.1" port that forwards to the address ("ip:port") through the peer.
  struct HostPort {
    std::string host;
    int port = 0;
  };
  base::Result<HostPort> Endpoint(int64_t peer_id, const std::string& address);

  // The age text of the diagnostics ("5m0s"), exposed for tests.
  static std::string Age(std::chrono::system_clock::duration d);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The wg-quick configuration text for a peer; the peer's private key is in it and nowhere else.
std::string PeerConfig(const std::string& name, const IpAddr& peer_address, const std::string& endpoint,
                       const Key& peer_private, const Key& server_public, const Key& preshared,
                       const IpAddr& server_address);

}  // namespace brevane::wg
