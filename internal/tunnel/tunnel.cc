#include "internal/tunnel/tunnel.h"

#include <chrono>

#include "internal/httpx/websocket.h"

namespace brevane::tunnel {

std::string MySQLErrorPacket(std::string_view message) {
  if (message.size() > kMySQLErrorMessageLimit) {
    size_t cut = kMySQLErrorMessageLimit;
    // A UTF-8 character is at most four bytes: back up over at most three continuation bytes to
    // the start of the character that the limit falls into.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++i) --cut;
    message = message.substr(0, cut);
  }
  const size_t len = 3 + message.size();  // 0xFF, the code, the message
  std::string p;
  p.reserve(4 + len);
  p.push_back(static_cast<char>(len & 0xFF));
  p.push_back(static_cast<char>((len >> 8) & 0xFF));
  p.push_back(static_cast<char>((len >> 16) & 0xFF));
  p.push_back(0);  // sequence number
  p.push_back(static_cast<char>(0xFF));
  p.push_back(static_cast<char>(1105 & 0xFF));
  p.push_back(static_cast<char>(1105 >> 8));
  p.append(message);
  return p;
}

void MySQLError(httpx::Stream& conn, std::string_view message) {
  std::string packet = MySQLErrorPacket(message);
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  (void)conn.Write(base::AsBytes(packet));
  conn.SetWriteDeadline(std::nullopt);
}

}  // namespace brevane::tunnel
