// Private to this package: the pieces of the Manager that its tests reach, the forwarded loopback
// listeners and the threads of forwarded connections.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/wireguard/prefix.h"
#include "internal/wireguard/wg.h"

namespace brevane::wg {

// One peer as the device's get operation reports it.
struct IpcPeer {
  std::string key_hex;
  std::string endpoint;
  std::chrono::system_clock::time_point last_handshake{};
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};
std::vector<IpcPeer> ReadPeers(const std::string& text);
// Hex public key to the endpoint to write for it: learned, else stored, when it is an IP and port.
std::map<std::string, std::string> EndpointsToConfigure(const Config& cfg,
                                                        const std::map<std::string, std::string>& known);
// The peer lines of the configuration text, from the previous configuration (none in a full build).
std::string PeersUapi(const Config* prev, const Config& next,
                      const std::map<std::string, std::string>& endpoints);

// Threads of forwarded connections: started per accepted connection, reaped when done, all joined
// at the end.
class ConnThreads {
 public:
  void Start(std::function<void()> fn);
  void JoinAll();

 private:
  struct Entry {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;
};

// A forwarded listener on 127.0.0.1 with its accept thread, which retries transient failures
// (no free descriptors, no buffers, an aborted connection) and ends only when the listener closes.
class LocalPort {
 public:
  int64_t peer_id = 0;
  std::string addr;  // the target in canonical form
  IpPort target;
  int port = 0;

  // Opens the listener on a free port.
  base::Status Listen();
  // Runs the accept thread; each accepted descriptor goes to on_conn (which owns it).
  void Start(std::function<void(int fd)> on_conn, std::function<void(const std::string&)> log);
  void CloseListener();
  ~LocalPort() { CloseListener(); }

 private:
  int fd_ = -1;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Copies both ways between a client descriptor and a tunnel connection until one side ends, then
// ends both: with a FIN to the client when either side closed its end, with a reset (the client
// is left to close the descriptor, which sends it) when the tunnel side failed or reset was set,
// as Cut does from another thread. Answers whether the client is to be reset.
class TcpConn;
bool Pipe(int client_fd, TcpConn& tunnel, std::atomic<bool>& reset);
// From any thread: ends a connection that Pipe carries with a reset of its client.
void Cut(int client_fd, TcpConn& tunnel, std::atomic<bool>& reset);

}  // namespace brevane::wg
