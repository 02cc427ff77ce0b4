// IP addresses with ports and prefixes as the device configuration and the forwarded targets use
// them.
//
// Values; safe to copy between threads.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevane::wg {

// An IPv4 address is kept as its IPv4-mapped IPv6 form; `v4` says which it is.
struct IpAddr {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
  // The IPv4 form of an IPv4-mapped IPv6 address, the same address otherwise.
  IpAddr Unmapped() const;
  std::string String() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct IpPort {
  IpAddr addr;
  uint16_t port = 0;
  // a.b.c.d:port or [v6]:port
  std::string String() const;
  friend bool operator==(const IpPort&, const IpPort&) = default;
};

struct Prefix {
  IpAddr addr;
  int bits = 0;  // 0..32 for IPv4, 0..128 for IPv6
  bool Contains(const IpAddr& a) const;
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

std::optional<IpAddr> ParseIp(std::string_view text);
// a.b.c.d:port or [v6]:port with a port of 1 to 65535; host names are not addresses.
std::optional<IpPort> ParseIpPort(std::string_view text);
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace brevane::wg
