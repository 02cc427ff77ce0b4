/*
 * Builds a peer's wg-quick text from top to bottom, first the peer's own interface, then the
 * server as its single peer. The endpoint is written exactly as given.
 */
#include "internal/base/quote.h"
#include "internal/wireguard/wg.h"

namespace brevane::wg {

namespace {
std::string SingleAddress(const IpAddr& a) {
  IpAddr u = a.Unmapped();
  return fmt::format("{}/{}", u.String(), u.v4 ? 32 : 128);
}
}  // namespace

std::string PeerConfig(const std::string& name, const IpAddr& peer_address, const std::string& endpoint,
                       const Key& peer_private, const Key& server_public, const Key& preshared,
                       const IpAddr& server_address) {
  std::string out;
  out += fmt::format("# Brevane WireGuard peer {} — install as /etc/wireguard/brevane.conf\n",
                     base::Quote(name));
  out += "[Interface]\n";
  out += "PrivateKey = " + peer_private.String() + "\n";
  out += "Address = " + SingleAddress(peer_address) + "\n";
  out += "\n";
  out += "[Peer]\n";
  out += "# Brevane\n";
  out += "PublicKey = " + server_public.String() + "\n";
  if (!preshared.IsZero()) out += "PresharedKey = " + preshared.String() + "\n";
  out += "Endpoint = " + endpoint + "\n";
  // Just the server's own address is routed into the tunnel, so the peer's other traffic keeps its
  // usual route.
  out += "AllowedIPs = " + SingleAddress(server_address) + "\n";
  // Regular packets keep a NAT mapping in front of the peer open, so the server can still reach it
  // when idle.
  out += "PersistentKeepalive = 25\n";
  return out;
}

}  // namespace brevane::wg
