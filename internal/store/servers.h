#pragma once
// Where backups come from and where results go: database servers, storages and notification
// channels. Plain values owned by their callers. The address helpers of Server decide where a
// client connects: directly, or through a remote agent or a WireGuard peer by way of the two hooks
// below, which the program entry installs once at start-up before anything connects and which are
// only read afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/store/json.h"

namespace brevane::store {

// A local host and port that lead to a database server through an agent or a WireGuard peer.
struct HostPort {
  std::string host;
  int port = 0;
};

// Gives a local host and port that lead through the agent to the network address ("tcp" with
// "host:port", or "unix" with a socket path). Empty until the server installs it.
using AgentEndpointFn = std::function<base::Result<HostPort>(int64_t agent_id, const std::string& network,
                                                             const std::string& address)>;
// Gives a local host and port that lead through the WireGuard peer to "host:port". Empty until the
// server installs it.
using WGEndpointFn = std::function<base::Result<HostPort>(int64_t peer_id, const std::string& address)>;

// Why forwarded connections through the agent or WireGuard peer were cut at or after since (the
// agent or peer stopped answering, its key was replaced ...), naming it; empty when none was.
using ForwardLostFn = std::function<std::string(int64_t id, std::chrono::system_clock::time_point since)>;

// Set once by the program entry before anything may connect to a database server; read-only after.
extern AgentEndpointFn AgentEndpointHook;
extern WGEndpointFn WGEndpointHook;
extern ForwardLostFn AgentLostHook;
extern ForwardLostFn WGLostHook;

// Where a client connects: a host and port, or (port 0) a local socket.
struct ServerAddr {
  std::string host;
  int port = 0;
  std::string socket;
};

// What an agent dials on its own host: network "tcp" or "unix" and the address.
struct DialTarget {
  std::string network;
  std::string address;
};

// A database server to back up or restore into (table servers).
struct Server {
  int64_t id = 0;
  std::string engine;  // EngineID; empty means "mysql" (and is stored as "mysql")
  std::string name;    // unique without regard to case
  std::string host;    // empty or "localhost": this machine
  int port = 0;        // 0: the engine's default port
  std::string socket;  // MySQL socket path, or PostgreSQL socket folder or file
  std::string username;
  std::string password;  // plain in memory, sealed in the catalogue, never in JSON
  std::string tls_mode;  // "", "disabled", "required" or "verify"
  std::string ca_cert;   // PEM, for "verify"
  std::string flavor;
  std::string version;  // last detected server version
  std::string datadir;
  std::string service_name;
  std::string os_user;
  std::string notes;
  TimePoint created_at{};
  TimePoint updated_at{};
  bool has_password = false;  // set on reading: the opened password is not empty
  std::string restore_username;
  std::string restore_password;  // sealed in the catalogue, never in JSON
  bool has_restore_password = false;
  std::optional<int64_t> agent_id;
  std::optional<int64_t> wg_peer_id;
  std::string backup_dir;        // SQL Server backup folder as the database server sees it
  std::string backup_dir_local;  // the same folder as this program sees it

  // engine, or "mysql" when empty.
  std::string EngineName() const;
  // 1433 for "mssql", 5432 for "postgres", else 3306.
  int DefaultPort() const;
  // Reached through an agent or a WireGuard peer.
  bool Tunneled() const;
  // "agent:<id>", "wg:<id>" or empty: two records with the same route reach their server the same way.
  std::string Route() const;
  // Where a client connects; may block while the agent component waits for a restarting agent.
  base::Result<ServerAddr> Addr() const;
  // What an agent must dial on its own host.
  DialTarget AgentTarget() const;
  // For a server reached through an agent or a WireGuard peer: why its forwarded connections were
  // cut at or after since ("the WireGuard peer db1 stopped answering"); empty otherwise.
  std::string ForwardLost(std::chrono::system_clock::time_point since) const;
  // A copy that logs in with the restore account when one is set.
  Server ForRestore() const;
};
void to_json(Json& j, const Server& s);
// The compact text of Json(s), byte for byte, written straight into out (the server list of a
// fleet writes thousands).
void AppendJSON(std::string& out, const Server& s);
// Reads the keys of the JSON form only: the passwords are never taken from JSON.
void from_json(const Json& j, Server& s);

// A place where backups are kept (table storages).
struct Storage {
  int64_t id = 0;
  std::string name;  // unique without regard to case
  std::string type;  // StorageKind
  StringMap config;  // the type's fields, secrets included; sealed as one column, never in JSON
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> last_test_at;
  std::optional<bool> last_test_ok;
  std::string last_test_msg;
};
void to_json(Json& j, const Storage& s);
void from_json(const Json& j, Storage& s);

// A destination for notifications (table notify_channels); names need not be unique.
struct NotifyChannel {
  int64_t id = 0;
  std::string name;
  std::string type;  // ChannelType
  StringMap config;  // sealed as one column, never in JSON
  bool enabled = false;
  bool on_success = false;
  bool on_failure = false;
  TimePoint created_at{};
  TimePoint updated_at{};
};
void to_json(Json& j, const NotifyChannel& c);
void from_json(const Json& j, NotifyChannel& c);

}  // namespace brevane::store
