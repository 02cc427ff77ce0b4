#pragma once
// The stdio MCP bridge of the `mcp` command: JSON-RPC lines from an assistant on standard input,
// each posted to a server's /api/mcp with an API token, each answer written back as one line.
// Internal to the program; the command and its tests use it.
//
// Threads: McpBridge::Serve reads on the calling thread and forwards on up to 8 worker threads of
// its own, joined before it returns; the in-flight table, the negotiated version and the session
// id are guarded by one mutex, output lines by another.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::cmd {

// The example address of the usage text and of the address messages.
inline constexpr const char* kMcpExampleURL = "https://brevane.example.com:8443";

struct McpSettings {
  std::string url;      // the endpoint, always ending in /api/mcp
  std::string token;    // the API token
  std::string ca_file;  // the only certificates trusted; empty: the system's
};

// The settings from the BREVANE_MCP_* variables of the environment (after the env file).
base::Result<McpSettings> McpSettingsFromEnv();
// Whether the host (with or without port and brackets) is this machine: localhost, 127.0.0.0/8, ::1.
bool McpLoopbackHost(std::string_view host);
// The JSON text with every white space outside strings removed (it must be valid JSON).
std::string McpCompactJSON(std::string_view json);

// The requests in flight by the JSON text of their id. A later request with the same id takes the
// entry over; a finished request removes its entry only while the entry is still its own.
class McpInflight {
 public:
  // Enters the cancel function under the id; returns the entry's ticket for Finish.
  uint64_t Track(const std::string& id, std::function<void()> cancel);
  // Cancels the request under the id, if any (called outside the lock).
  void Cancel(const std::string& id);
  // Removes the entry of the id when it is the one the ticket made.
  void Finish(const std::string& id, uint64_t ticket);
  size_t Size() const;

 private:
  struct Entry {
    uint64_t ticket;
    std::function<void()> cancel;
  };
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, Entry> entries_;
};

class McpBridge {
 public:
  // What an answer line is written with (the line ends with a line feed); standard output when
  // unset. A failure is logged and the line is lost.
  using WriteFn = std::function<base::Status(std::string_view line)>;
  McpBridge(McpSettings set, std::string version, WriteFn out = nullptr);

  // Forwards every line of the input until its end; waits for the messages in flight.
  base::Status Serve(const base::ContextPtr& ctx, std::istream& in);
  // One initialize and one tools/list; prints "OK: …", the account line and the tools to out.
  base::Status Check(std::string& out);

  // For tests: the negotiated protocol version and the session id.
  std::string Version() const;
  std::string Session() const;

 private:
  struct Message {
    std::string line, id, method;
    bool request = false;
  };
  // The compacted answer, empty for a 202, or why the exchange failed.
  base::Result<std::string> Post(const base::ContextPtr& ctx, const std::string& body);
  void Forward(const base::ContextPtr& ctx, const Message& m);
  void WriteLine(std::string_view line);
  void WriteError(std::string_view id, int code, std::string_view message);

  McpSettings set_;
  std::string agent_;  // the User-Agent
  WriteFn out_;
  std::mutex out_mu_;
  mutable std::mutex mu_;
  std::string version_;
  std::string session_;
  McpInflight inflight_;
};

}  // namespace brevane::cmd
