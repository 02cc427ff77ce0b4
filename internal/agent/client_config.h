// How the agent reaches the server's endpoints: the WebSocket URL and dial settings built from the
// configured server URL, and the pause before each reconnection. Internal to the agent package.

#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/httpx/websocket.h"

namespace brevane::agent {

struct DialConfig {
  std::string url;  // ws:// or wss:// with the endpoint path and query
  httpx::WSDialOptions options;
};

// The dial settings of an endpoint ("/api/agent/connect") with a query ("id=…" or empty). Refuses
// a URL that is not http(s) with a host ("invalid server URL %q (expected https://host[:port])"),
// plain http to anything but a loopback address (it would carry the key and the database
// passwords in the clear), a malformed fingerprint, and a CA file together with a fingerprint.
base::Result<DialConfig> MakeDialConfig(const Client& c, std::string_view path, std::string_view query);

// The reconnection pauses: 2 s, doubling to 60 s for failures in a row, and 2 s again after a
// session that lasted over a minute.
class Backoff {
 public:
  // The pause after a session that lasted `lasted`; moves the schedule on.
  std::chrono::seconds Next(std::chrono::nanoseconds lasted);

 private:
  std::chrono::seconds backoff_{2};
};

}  // namespace brevane::agent
