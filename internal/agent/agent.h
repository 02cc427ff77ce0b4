// Remote agents: the same program started with the agent command on a database host that accepts
// no inbound connections. The agent dials the server and keeps one WebSocket open (the control
// connection); every database connection it carries travels over a WebSocket of its own (a stream
// connection) that the agent opens when the server asks for it.
//
// Manager is the server's side: it accepts control and stream connections, keeps one session per
// online agent, pairs each order with the stream connection the agent opens for it and gives the
// catalogue's server addresses a local forwarded port per agent and target. Client is the agent's
// side. The wire records (Message and the records it carries) are in protocol.h.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/protocol.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/update/agent_swap.h"

namespace brevane::base {
class Clock;
}  // namespace brevane::base

namespace brevane::httpx {
class Request;
class ResponseWriter;
class WebSocket;
}  // namespace brevane::httpx

namespace brevane::agent {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Logf = std::function<void(const std::string& line)>;

// "the agent is offline": every manager operation for an agent without a control connection.
const base::Error& ErrOffline();
// "the agent restarts into another version": Run of Client ends with it after a self-update.
const base::Error& ErrRestart();

// A database address as an agent dials it.
struct Target {
  std::string net;   // "tcp" or "unix"
  std::string addr;  // normalised: lower-case host ":" port ([v6]:port), or an absolute socket path
  // "unix:" + addr for sockets, addr for tcp.
  std::string String() const;
  bool operator<(const Target& o) const { return std::tie(net, addr) < std::tie(o.net, o.addr); }
  bool operator==(const Target& o) const = default;
};

base::Result<Target> NormalizeTarget(std::string_view network, std::string_view address);
// "unix:/path" or "/path": a socket; anything else: host:port.
base::Result<Target> ParseTarget(std::string_view text);

class AllowList {
 public:
  bool Allows(std::string_view network, std::string_view address) const;
  // The display entries in the order given: "*", "unix:/path", or the normalised tcp address.
  std::vector<std::string> Strings() const { return list_; }
  bool any() const { return any_; }

 private:
  friend base::Result<AllowList> ParseAllowList(const std::vector<std::string>& entries);
  bool any_ = false;
  std::set<Target> targets_;
  std::vector<std::string> list_;
};

// Entries trimmed, empty ones skipped, "*" allows every address, duplicates (also after
// normalisation) dropped; none left: "the allow list is empty".
base::Result<AllowList> ParseAllowList(const std::vector<std::string>& entries);
// "127.0.0.1:3306", "[::1]:3306" and the usual MySQL socket paths.
const std::vector<std::string>& DefaultAllowList();

// The live information of a connected agent (every JSON key always written).
struct Info {
  bool online = false;
  TimePoint since{};
  TimePoint last_seen{};
  std::string remote_addr;
  std::string version;
  std::string hostname;
  std::string os;
  std::optional<std::vector<std::string>> allow;  // null when the agent sent none
  int64_t streams = 0;
  std::optional<Caps> caps;
  // "agent #N was replaced by a connection from …" when this connection took the place of one
  // that was only minutes old (two agents started with one key replace each other for ever).
  std::string replaced;

  // Why the agent cannot run a physical backup with the tool ("mariabackup" or "xtrabackup");
  // empty when it can.
  std::string PhysicalProblem(std::string_view tool) const;
  // The agent's own report that the data directory dir is not readable; empty otherwise.
  std::string DatadirProblem(std::string_view dir) const;
  // Why the agent cannot serve SQL Server's backup folder (server_dir: the folder SQL Server
  // named, for the advice); empty when it can.
  std::string FolderProblem(std::string_view server_dir) const;
};
void to_json(Json& j, const Info& i);

// Whether two directory texts name the same directory: "\\" read as "/", trailing separators
// dropped, and a drive-letter path compared without regard to case. An empty a is none.
bool SameDir(std::string_view a, std::string_view b);

// What a physical backup through an agent gives back (the result frame at the end of its stream).
struct PhysicalResult {
  std::string error;                         // the tool's or the run's failure
  std::string tool;                          // the tool's version text
  std::map<std::string, std::string> files;  // checkpoint and information files, name → content
  int64_t bytes = 0;                         // archive bytes sent
};

class Manager;

// SQL Server's backup folder on an agent's host, reached through the agent. One handle per use;
// each operation is an exchange of its own with the agent. Thread-safe.
class Folder {
 public:
  Folder(Manager& m, int64_t agent_id, std::string agent_name, std::string host, std::string dir)
      : m_(m),
        agent_id_(agent_id),
        name_(std::move(agent_name)),
        host_(std::move(host)),
        dir_(std::move(dir)) {}
  // The folder as the agent reported it (a path on the SQL Server host).
  const std::string& Dir() const { return dir_; }
  // "agent NAME (DIR on HOST)".
  std::string String() const;
  // Free bytes of the folder's volume; -1 when the agent cannot tell.
  base::Result<int64_t> Free(const base::ContextPtr& ctx);
  base::Status Remove(const base::ContextPtr& ctx, const std::string& name);
  // A reader of the file (its Close ends the exchange) and the file's size.
  base::Result<std::pair<std::unique_ptr<base::ReadCloser>, int64_t>> Open(const base::ContextPtr& ctx,
                                                                           const std::string& name);
  // Writes a new file from source: the bytes sent, and the failure. A file of that name is never
  // overwritten, and a transfer that does not complete leaves no file behind.
  std::pair<int64_t, base::Status> Create(const base::ContextPtr& ctx, const std::string& name,
                                          base::Reader& source);

 private:
  base::Error wrap(const base::Error& err) const;
  Manager& m_;
  int64_t agent_id_;
  std::string name_;
  std::string host_;
  std::string dir_;
};

// A stream connection that the agent opened for one request of the manager (a folder operation, a
// physical backup): its WebSocket, owned by the caller. Counted in Transfers and Status until it
// is closed or destroyed; Disconnect of the agent closes it under the caller. Close may be called
// from any thread; the socket's own rules hold for the rest.
class StreamConn {
 public:
  // Made by the manager: on_close runs once, after the socket is closed.
  StreamConn(std::shared_ptr<httpx::WebSocket> ws, std::function<void()> on_close)
      : ws_(std::move(ws)), on_close_(std::move(on_close)) {}
  ~StreamConn();  // Close
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;
  httpx::WebSocket& ws() { return *ws_; }
  void Close();

 private:
  std::shared_ptr<httpx::WebSocket> ws_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

// The server's side. Every method may be called from any thread; nothing holds a thread per agent
// or per connection: control and stream connections live on the HTTP server's I/O threads, and
// the blocking steps (sends, hook calls, the setup of forwarded connections) run on two small
// bounded pools of the manager.
class Manager {
 public:
  Manager();
  ~Manager();  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- set before use ----
  // Checks a presented agent key; unset: every request is refused.
  std::function<base::Result<int64_t>(const std::string& key)> Auth;
  // Told of each newly registered connection (after "welcome"); must return promptly.
  std::function<void(int64_t agent_id, const Info&)> OnHello;
  // Told of the agent's self-update report; must not block.
  std::function<void(int64_t agent_id, const Info&, const std::optional<UpdateReport>&, bool hello)> OnReport;
  Logf logf;
  std::string version;  // the server's, sent in "welcome"
  // The CA file the release server is trusted with (the update manager's); empty: the system's.
  std::string release_ca_file;
  // How long a new control connection may take to send "hello", and how often every session is
  // pinged. Tests shorten them; the service keeps these values.
  std::chrono::steady_clock::duration hello_timeout = std::chrono::seconds(15);
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(25);
  // How long a session may stay silent (80 s): then the agent counts as gone, and its forwarded
  // connections end with a reset of their clients. Tests shorten it (with ping_interval).
  void SetReadTimeout(std::chrono::steady_clock::duration d);
  // Whether the agent's forwarded connections were cut at or after since because it stopped
  // answering.
  bool Lost(int64_t agent_id, TimePoint since);

  // GET /api/agent/connect. Authenticates the bearer key (401 "agent key required" / "invalid
  // agent key"), upgrades, and returns at once: the session then runs on the I/O threads.
  void ServeControl(httpx::ResponseWriter& w, httpx::Request& r, const std::string& remote_addr);
  // GET /api/agent/stream?id=…: 404 "unknown stream" unless the id is pending for that agent.
  // Hands the upgraded connection to the waiting request and returns at once.
  void ServeStream(httpx::ResponseWriter& w, httpx::Request& r);
  // GET /api/agent/release/{file...}: relays one release file (latest.json, a version's
  // release.json, their signatures, its program files) from the release server that release_url
  // names (empty: 503). 404 "not a release file" for any other name; at most 512 MiB.
  void ServeRelease(httpx::ResponseWriter& w, httpx::Request& r, const std::string& file,
                    const std::function<std::string()>& release_url);
  // The agent id of the request's bearer key; answers 401 itself and gives none when it fails.
  std::optional<int64_t> Authenticate(httpx::ResponseWriter& w, httpx::Request& r);

  // Sends the order (its id is set to a fresh stream id) and waits for the stream connection the
  // agent opens for it: at most 20 s ("the agent did not open the connection in time"), the
  // agent's "error" text, or ErrOffline when the control connection ends. Waits first while the
  // agent is held. Blocks the calling thread.
  base::Result<std::unique_ptr<StreamConn>> Request(int64_t agent_id, Message order);

  // A local port ("127.0.0.1", port) forwarded through the agent to the target; made on first use
  // and kept. ErrOffline without a session; "shutting down" after Close.
  base::Result<std::pair<std::string, int>> Endpoint(int64_t agent_id, const std::string& network,
                                                     const std::string& address);

  // One message on the agent's control connection: ErrOffline without one, or the write's failure.
  base::Status Send(int64_t agent_id, const Message& m);
  // Tells every connected agent that the server restarts for its own update ("server_update"), so
  // that an agent version that has just restarted waits for the server that much longer.
  void AnnounceServerUpdate();

  Info Status(int64_t agent_id);
  std::vector<int64_t> Online();
  // The agent's file operations and physical backups in progress.
  int Transfers(int64_t agent_id);

  // Runs a physical backup on the agent's host: request is the "physical" object of the order
  // (the backup options, net, addr, user, password). The archive goes to out, the tool's error
  // output to err (its failures ignored). The result's error is the tool's and is not turned
  // into an error here. Cancelling ctx stops the tool on the agent.
  base::Result<PhysicalResult> Physical(const base::ContextPtr& ctx, int64_t agent_id, const Json& request,
                                        base::Writer& out, base::Writer& err);
  // SQL Server's backup folder on the agent's host (agent_name for messages, server_dir the
  // folder SQL Server named, for the advice when the agent does not give it).
  base::Result<std::unique_ptr<Folder>> GetFolder(int64_t agent_id, const std::string& agent_name,
                                                  const std::string& server_dir);

  // Holds new work for the agent while it restarts (the self-update): until it reconnects, the
  // time passes, or Release.
  void Hold(int64_t agent_id, std::chrono::steady_clock::duration d);
  void Release(int64_t agent_id);
  // Waits while the agent is held (see Hold).
  void Await(int64_t agent_id);

  // Drops the agent's control connection, every stream of it (forwarded connections included)
  // and its forwarded ports, and refuses a handshake in progress. For a deleted or re-keyed agent.
  void Disconnect(int64_t agent_id);
  // Server shutdown: every agent disconnected; later handshakes are closed at their hello.
  void Close();

  // The threads of the manager's own pools and timer alive now (for benchmarks and tests).
  size_t Threads() const;

  struct Impl;  // manager.cc

 private:
  std::shared_ptr<Impl> impl_;
};

// The release proxy's rules: whether a name is one it serves, and the upstream URL of a name
// beside the manifest of the release server.
bool ReleaseFileName(std::string_view name);
base::Result<std::string> ReleaseUpstreamURL(const std::string& release_server, std::string_view name);

// The agent's self-update as the agent command wires it.
struct SelfUpdate {
  update::Swap swap;  // state directory, program file, version, trusted keys
  // Program files that count as already on disk when they test-run as the wanted version.
  std::vector<std::string> on_disk;
  // The start-up record of this start (whether it completes an update not yet confirmed).
  std::optional<update::Boot> boot;
  // How long a new version may take to reach the server; zero: 5 minutes.
  std::chrono::milliseconds health_wait{0};
  // Why this agent cannot update itself (set by the agent command); empty otherwise.
  std::string problem;
};

// How long the server's own restart for an update may keep a new agent version from reaching it:
// a health watch that begins within this time of the server's announcement waits that much longer.
inline constexpr std::chrono::minutes kServerUpdateGrace{20};

// The agent's side (the agent command fills the public fields).
class Client {
 public:
  std::string server;  // https://host[:port][/path] (http only to a loopback host)
  std::string key;     // bva_…
  AllowList allow;
  std::string version;
  // The server's certificate: a CA file to trust instead of the system's, or the SHA-256
  // fingerprint to pin (64 hex digits, colons allowed), not both; neither: the system's trusted
  // certificates. Verification is never switched off.
  std::string ca_file;
  std::string pin_sha256;
  Logf logf;
  // Physical backups run on this host; datadir, when set, is the only data directory an order may
  // name (and the one reported); mssql_dir is SQL Server's backup folder given to the server.
  bool allow_physical = false;
  std::string datadir;
  std::string mssql_dir;
  // The clock of the reconnection pauses and of how long a session lasted; the system clock when
  // unset (tests pass a fake one).
  base::Clock* clock = nullptr;
  // The self-update; none: "it was started without self-update".
  std::shared_ptr<SelfUpdate> update;

  // Connects and serves the server, reconnecting after failures (2 s doubling to 60 s; 2 s after
  // a session that lasted over a minute), until the context ends (then Ok). Configuration errors
  // (a URL that is not https, or plain http to a host that is not loopback; a bad fingerprint; an
  // unreadable CA file; a relative mssql_dir) are returned at once. Run uses the calling thread
  // and a thread per order: an "open" order while it sets that connection up, a "physical" or
  // "file" order until its exchange ends; one Client runs once at a time.
  base::Status Run(const base::ContextPtr& ctx);
};

}  // namespace brevane::agent
