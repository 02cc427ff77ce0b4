// The reverse proxies whose forwarding headers the web layer believes.

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "internal/config/config.h"

namespace brevane::config {
namespace {

// The address as 16 bytes (IPv4 as its IPv4-mapped IPv6 form); false when it is not an address.
bool ParseAddr(const std::string& text, std::array<uint8_t, 16>& out, bool& v4) {
  // inet_pton wants all four decimal parts of an IPv4 address, so "10.0.0" fails both here and in
  // the IPv6 attempt below.
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    v4 = std::memcmp(out.data(), kMapped, 12) == 0;
    return true;
  }
  return false;
}

}  // namespace

// All or nothing: one bad entry fails the whole list, while an empty list gives a valid ProxyList
// that matches no address.
base::Result<ProxyList> ProxyList::Parse(std::string_view list) {
  ProxyList out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string entry(list.substr(at, end - at));
    // Steps over the separator. For "a, b" the comma and the space leave an empty entry between
    // them, which is skipped; after the last entry this lands past the end and stops the loop.
    at = end + 1;
    if (entry.empty()) continue;
    std::string addr = entry;
    // -1 stands for "no slash", which later becomes the full length, a single address.
    int bits = -1;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      addr = entry.substr(0, slash);
      std::string len = entry.substr(slash + 1);
      // Digits alone rule out a sign, so bits cannot turn negative here, and the limit of three
      // keeps std::stoi from throwing on a huge number.
      if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
        return base::Fail(base::ErrorKind::kInvalid, "trusted proxy {}: the prefix length is not a number",
                          entry);
      bits = std::stoi(len);
    }
    Net n;
    if (!ParseAddr(addr, n.addr, n.v4))
      return base::Fail(base::ErrorKind::kInvalid,
                        "trusted proxy {} is not an IP address or network (192.0.2.7, 10.0.0.0/8, fd00::/8)",
                        entry);
    // The prefix counts the bits of the address as written: 32 for IPv4, 128 for IPv6 (an
    // IPv4-mapped one included).
    const bool written_v4 = addr.find(':') == std::string::npos;
    const int max = written_v4 ? 32 : 128;
    if (bits > max)
      return base::Fail(base::ErrorKind::kInvalid, "trusted proxy {}: the prefix length is over {}", entry,
                        max);
    n.bits = (bits < 0 ? max : bits) + (written_v4 ? 96 : 0);
    out.nets_.push_back(n);
  }
  return out;
}

ProxyList ProxyList::Loopback() {
  auto l = Parse("127.0.0.0/8, ::1");
  return l ? *l : ProxyList();
}

void ProxyList::Add(const ProxyList& other) {
  nets_.insert(nets_.end(), other.nets_.begin(), other.nets_.end());
}

bool ProxyList::Contains(std::string_view ip) const {
  if (nets_.empty()) return false;
  std::string text(ip);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // A zone ("fe80::1%eth0") does not take part.
  if (size_t pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  std::array<uint8_t, 16> a;
  bool v4 = false;
  if (!ParseAddr(text, a, v4)) return false;
  for (const Net& n : nets_) {
    int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(a.data(), n.addr.data(), static_cast<size_t>(full)) != 0) continue;
    // At 128 bits full is 16, one past the array, so the partial byte may be read only when bits
    // are left over.
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((a[static_cast<size_t>(full)] & mask) != (n.addr[static_cast<size_t>(full)] & mask)) continue;
    }
    return true;
  }
  return false;
}

// Built afresh from the current fields on each call; trust_proxy and trusted_proxies contribute
// independently of each other.
ProxyList Config::TrustedProxies() const {
  ProxyList out;
  if (trust_proxy) out = ProxyList::Loopback();
  // Normalize has refused a list that does not parse.
  if (auto listed = ProxyList::Parse(trusted_proxies)) out.Add(*listed);
  return out;
}

}  // namespace brevane::config
