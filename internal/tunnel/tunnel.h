// What forwarded database connections share, whichever way they travel (an agent's WebSocket, a
// WireGuard peer): the error answer for a client whose connection cannot be carried.
//
// Pure functions and blocking writes on the caller's thread; safe from any thread.

#pragma once

#include <string>
#include <string_view>

namespace brevane::httpx {
class Stream;
}  // namespace brevane::httpx

namespace brevane::tunnel {

// The longest message an error packet carries, in bytes.
inline constexpr size_t kMySQLErrorMessageLimit = 500;

// One MySQL error packet with code 1105 and the message: what a MySQL or MariaDB server sends
// instead of its greeting when it refuses a connection, so a MySQL client shows the message as the
// server's error. A message longer than kMySQLErrorMessageLimit bytes is cut before the character
// that would cross the limit, never inside it.
std::string MySQLErrorPacket(std::string_view message);

// Writes MySQLErrorPacket(message) to a client connection within 5 seconds. Failures are ignored
// and the connection stays open: the caller closes it.
void MySQLError(httpx::Stream& conn, std::string_view message);

}  // namespace brevane::tunnel
