/*
 * Parses, prints and matches addresses over one 16-byte form, in which IPv4 occupies the last four
 * bytes. The v4 flag picks the printed form and where prefix lengths start counting: bit 96 for
 * IPv4, bit 0 for IPv6. ParseIpPort and ParsePrefix split their text and hand the address part to
 * ParseIp; malformed text gives nullopt.
 */
#include "internal/wireguard/prefix.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace brevane::wg {

IpAddr IpAddr::Unmapped() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddr a = *this;
  // The bytes already have the IPv4 layout, so only the flag changes.
  if (!v4 && std::memcmp(b.data(), kMapped, 12) == 0) a.v4 = true;
  return a;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4) {
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

std::string IpPort::String() const {
  if (addr.v4) return fmt::format("{}:{}", addr.String(), port);
  return fmt::format("[{}]:{}", addr.String(), port);
}

bool Prefix::Contains(const IpAddr& x) const {
  IpAddr a = x.Unmapped();
  if (a.v4 != addr.v4) return false;
  int offset = addr.v4 ? 96 : 0;
  int total = offset + bits;
  for (int i = offset; i < total; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.b[byte] >> bit) & 1) != ((addr.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  Prefix p = *this;
  int offset = addr.v4 ? 96 : 0;
  for (int i = offset + bits; i < 128; ++i) p.addr.b[i / 8] &= uint8_t(~(1 << (7 - i % 8)));
  return p;
}

std::string Prefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

std::optional<IpAddr> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.b.data() + 12) == 1) {
    a.b[10] = a.b[11] = 0xff;
    a.v4 = true;
    return a;
  }
  // A zone ("%eth0") is not part of the address.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) return a;
  return std::nullopt;
}

std::optional<IpPort> ParseIpPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // IPv6 without brackets is refused, because in "::1:80" the last group and a port look alike.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end check refuses trailing text such as "80x". Parsing into a wider type lets 65536 be
  // seen and refused before the cast to 16 bits.
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535 || port.empty())
    return std::nullopt;
  auto a = ParseIp(host);
  if (!a) return std::nullopt;
  if (text.front() == '[' && a->v4) return std::nullopt;
  return IpPort{*a, uint16_t(p)};
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseIp(text.substr(0, slash));
  if (!a) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) return std::nullopt;
  if (n < 0 || n > (a->v4 ? 32 : 128)) return std::nullopt;
  // Host bits are kept as written; callers that want the network address use Masked().
  return Prefix{*a, n};
}

}  // namespace brevane::wg
