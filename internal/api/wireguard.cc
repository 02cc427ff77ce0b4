// The WireGuard endpoint as the web API sees it: its settings, its peers with the rules that keep
// addresses and routed networks apart, the one-time hand-out of a peer's configuration text, and
// the device configuration built from the catalogue for the endpoint manager.

#include <fmt/format.h>

#include "internal/api/internal.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/wireguard/prefix.h"
#include "internal/wireguard/wg.h"

namespace brevane::api {

namespace {

constexpr int kWGDefaultPort = 51820;
constexpr const char* kWGDefaultAddress = "10.66.0.1/24";
constexpr size_t kMaxWGPeerName = 100;
constexpr const char* kWGKeyUnreadable = "the WireGuard key cannot be read (was the master key changed?)";

std::string WGTime(TimePoint t) {
  // A default TimePoint means "no time yet" and is sent as a fixed text rather than as 1970.
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  // Loaded once, on first use, and kept for the life of the process.
  static const base::Zone local = base::Zone::Local();
  return base::FormatRFC3339Nano(t, local);
}

Json StateJSON(const wg::State& st) {
  return Json{{"running", st.running}, {"since", WGTime(st.since)}, {"error", st.error}};
}

Json StatusJSON(const wg::PeerStatus& p) {
  return Json{{"online", p.online},     {"last_handshake", WGTime(p.last_handshake)},
              {"endpoint", p.endpoint}, {"rx_bytes", p.rx_bytes},
              {"tx_bytes", p.tx_bytes}, {"connections", p.connections}};
}

wg::Prefix HostPrefix(const wg::IpAddr& a) {
  wg::IpAddr u = a.Unmapped();
  return wg::Prefix{u, u.v4 ? 32 : 128};
}

// The prefixes routed to a peer: its own address, then its networks that parse, masked.
std::vector<wg::Prefix> WGPrefixes(const store::WGPeer& p) {
  std::vector<wg::Prefix> out;
  if (auto a = wg::ParseIp(p.address)) out.push_back(HostPrefix(*a));
  for (const auto& n : p.networks)
    if (auto pre = wg::ParsePrefix(n)) out.push_back(pre->Masked());
  return out;
}

bool Overlaps(const wg::Prefix& a, const wg::Prefix& b) {
  if (a.addr.v4 != b.addr.v4) return false;
  return a.Contains(b.addr) || b.Contains(a.addr);
}

wg::IpAddr NextAddr(wg::IpAddr a) {
  for (int i = 15; i >= 0; --i)
    if (++a.b[size_t(i)] != 0) break;
  return a;
}

base::Error WGBad(std::string msg) { return HttpError(400, std::move(msg)); }

bool WGNameOK(std::string_view n) { return !n.empty() && n.size() <= kMaxWGPeerName; }

// Turns a uniqueness violation, recognised by the word UNIQUE in the store's message, into a 400
// the user can act on. Other errors pass through unchanged.
base::Error WGStoreError(const base::Error& e) {
  if (e.Message().find("UNIQUE") != std::string::npos) return WGBad("a peer with this name already exists");
  return e;
}

// The routed networks of a create or update, checked against the VPN subnet, each other and the
// other peers' routes.
base::Result<std::vector<std::string>> CheckNetworks(const std::vector<std::string>& in,
                                                     const wg::Prefix& vpn, int64_t self_id,
                                                     const std::vector<store::WGPeer>& peers) {
  std::vector<wg::Prefix> accepted;
  std::vector<std::string> out;
  wg::Prefix vpn_net = vpn.Masked();
  for (const auto& raw : in) {
    std::string text = TrimSpace(raw);
    if (text.empty()) continue;
    std::optional<wg::Prefix> pre = wg::ParsePrefix(text);
    if (!pre) {
      if (auto a = wg::ParseIp(text)) pre = HostPrefix(*a);
    }
    if (!pre)
      return base::Fail(
          WGBad(fmt::format("{} is not a network (CIDR such as 192.168.10.0/24)", base::Quote(text))));
    pre->addr = pre->addr.Unmapped();
    wg::Prefix net = pre->Masked();
    if (net.bits == 0)
      return base::Fail(WGBad(fmt::format("{} would send all traffic to the peer", net.String())));
    if (Overlaps(net, vpn_net))
      return base::Fail(WGBad(fmt::format("{} overlaps the VPN subnet {}", net.String(), vpn_net.String())));
    for (const auto& a : accepted)
      if (Overlaps(net, a)) return base::Fail(WGBad(fmt::format("{} overlaps {}", net.String(), a.String())));
    for (const auto& p : peers) {
      // An update must not collide with the peer's own stored routes, which it is about to
      // replace. A new peer passes 0.
      if (p.id == self_id) continue;
      for (const auto& other : WGPrefixes(p))
        if (Overlaps(net, other))
          return base::Fail(WGBad(fmt::format("{} is already routed to peer {}", net.String(), p.name)));
    }
    accepted.push_back(net);
    out.push_back(net.String());
  }
  return out;
}

base::Result<wg::IpAddr> NextWGAddress(const wg::Prefix& vpn, const std::vector<store::WGPeer>& peers,
                                       const std::string& configured) {
  std::vector<wg::IpAddr> used = {vpn.addr.Unmapped()};
  for (const auto& p : peers)
    if (auto a = wg::ParseIp(p.address)) used.push_back(a->Unmapped());
  wg::Prefix net = vpn.Masked();
  wg::IpAddr cand = NextAddr(net.addr);
  // At most 65536 candidates are tried, so in a large subnet such as a /8 the search covers only
  // its beginning and can fail while higher addresses are still free.
  for (int i = 0; i < 65536 && net.Contains(cand); ++i, cand = NextAddr(cand)) {
    bool taken = std::find(used.begin(), used.end(), cand) != used.end();
    // The last IPv4 address (the broadcast address) is never handed out on its own.
    if (!taken && (!cand.v4 || net.Contains(NextAddr(cand)))) return cand;
  }
  return base::Fail(WGBad(fmt::format("no free address left in {}", configured)));
}

// Tells whether s already carries a port, by its shape alone; the port's digits are not checked
// here. "vpn.example.com:443" and "[2001:db8::1]:443" pass. A bare "2001:db8::1" does not, because
// its first and last colons differ.
bool IsHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find("]:");
    return close != std::string_view::npos && close + 2 < s.size();
  }
  auto c = s.find(':');
  return c != std::string_view::npos && c == s.rfind(':') && c > 0 && c + 1 < s.size();
}

// A host that peers can dial, with an optional port of 1 to 65535: an IP address (IPv6 bare or in
// brackets) or a host name of dot-separated labels of letters, digits and inner hyphens.
bool EndpointTextOK(std::string_view s) {
  auto port_ok = [](std::string_view d) {
    if (d.empty() || d.size() > 5 ||
        !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // The checks above leave one to five digits, at most 99999, so stoi can neither throw nor
    // overflow.
    int n = std::stoi(std::string(d));
    return n >= 1 && n <= 65535;
  };
  auto v6_ok = [](std::string_view h) {
    auto ip = wg::ParseIp(h);
    return ip && !ip->v4 && h.find(':') != std::string_view::npos;
  };
  auto name_ok = [](std::string_view h) {
    // 253 characters for the name and 63 for a label are the DNS limits.
    if (h.empty() || h.size() > 253) return false;
    bool numeric = true;
    // The bound is <= so that a trailing dot leads to one more round with an empty label, which is
    // refused.
    for (size_t at = 0; at <= h.size();) {
      size_t dot = h.find('.', at);
      std::string_view label =
          h.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      for (char c : label) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
      }
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    // Digits and dots only: that is an IPv4 address, and must be one.
    return !numeric || wg::ParseIp(h).has_value();
  };
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || !v6_ok(s.substr(1, close - 1))) return false;
    std::string_view rest = s.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && port_ok(rest.substr(1)));
  }
  // More than one colon outside brackets can only be a bare IPv6 address, which leaves no way to
  // tell a port apart; an IPv6 address with a port needs the brackets.
  if (std::count(s.begin(), s.end(), ':') > 1) return v6_ok(s);
  auto c = s.rfind(':');
  if (c != std::string_view::npos) return name_ok(s.substr(0, c)) && port_ok(s.substr(c + 1));
  return name_ok(s);
}

}  // namespace

// Builds the device configuration from the stored settings and peers. An empty optional means the
// endpoint is switched off, which is distinct from an error.
base::Result<std::optional<wg::Config>> WireGuardConfig(store::Store& st) {
  store::WireGuard set = st.GetWireGuard();
  // Tested before the address and the key are parsed, so bad settings cause no error while the
  // endpoint is off.
  if (!set.enabled) return std::optional<wg::Config>();
  auto prefix = wg::ParsePrefix(set.address);
  if (!prefix)
    return base::Fail(
        base::Error(base::ErrorKind::kInvalid,
                    fmt::format("WireGuard address: invalid prefix {}", base::Quote(set.address))));
  auto key = wg::ParseKey(set.private_key);
  if (!key) return base::Fail(base::ErrorKind::kInvalid, "{}", kWGKeyUnreadable);
  auto peers = BRV_TRY(st.ListWGPeers());
  wg::Config c;
  c.listen_port = set.listen_port;
  c.address = set.address;
  c.private_key = *key;
  for (const auto& p : peers) {
    auto pub = wg::ParseKey(p.public_key);
    // A peer whose stored public key does not parse is left out, so that it does not keep the
    // other peers from being configured.
    if (!pub) continue;
    wg::Peer peer;
    peer.id = p.id;
    peer.name = p.name;
    peer.public_key = *pub;
    if (!p.preshared_key.empty())
      if (auto psk = wg::ParseKey(p.preshared_key)) peer.preshared_key = *psk;
    peer.allowed_ips = WGPrefixes(p);
    peer.endpoint = p.endpoint;
    c.peers.push_back(std::move(peer));
  }
  return std::optional<wg::Config>(std::move(c));
}

// The settings with their defaults. A key pair is made and stored when none is stored; a stored
// key that can no longer be unsealed is an error, since a new one would silently break every
// peer's configuration: it is replaced only when the caller asks for a new key.
base::Result<store::WireGuard> Web::WGDefaults(bool new_key) {
  store::WireGuard set = s.store->GetWireGuard();
  if (set.listen_port == 0) set.listen_port = kWGDefaultPort;
  if (set.address.empty()) set.address = kWGDefaultAddress;
  // With a usable key the defaults are filled in for the caller only; nothing is written to the
  // store on this path.
  if (!new_key && wg::ParseKey(set.private_key)) return set;
  if (!new_key && set.private_key_unreadable)
    return base::Fail(HttpError(
        409,
        fmt::format(
            "{} \xe2\x80\x94 save the settings with \"new key\" to make a new one; every peer then needs "
            "its configuration again (Rotate keys)",
            kWGKeyUnreadable)));
  auto k = BRV_TRY(wg::GenerateKey());
  set.private_key = k.String();
  set.public_key = k.Public().String();
  set.private_key_unreadable = false;
  // Saved before returning, so that the next call finds this key instead of making another. The
  // default port and address filled in above are stored along with it.
  BRV_TRY(s.store->SaveWireGuard(set));
  return set;
}

std::string Web::WGEndpoint(const Request& r, const store::WireGuard& set) {
  std::string text = TrimSpace(set.endpoint);
  if (text.empty()) {
    std::string url = ServerURL(r);
    text = url;
    if (auto scheme = url.find("://"); scheme != std::string::npos) {
      std::string rest = url.substr(scheme + 3);
      // Path, query and fragment are cut off first, so that an '@' or ':' in them cannot be
      // mistaken for part of the host.
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
      std::string host;
      if (rest.starts_with('[')) {
        host = rest.substr(1, rest.find(']') - 1);
      } else {
        // Exactly one colon marks a port, which is dropped because it belongs to the web server.
        // With several colons the text is a bare IPv6 address and is kept whole.
        host = rest.substr(0, rest.rfind(':') == std::string::npos || rest.find(':') != rest.rfind(':')
                                  ? rest.size()
                                  : rest.rfind(':'));
      }
      if (!host.empty()) text = host;
    }
  }
  // An endpoint entered with its own port keeps it, for example when a router forwards a different
  // outside port to listen_port.
  if (IsHostPort(text)) return text;
  // Brackets are removed here and put back below where a colon shows the host is IPv6, so
  // "[2001:db8::1]" and "2001:db8::1" both give "[2001:db8::1]:51820" with port 51820.
  if (text.starts_with('[')) text.erase(0, 1);
  if (text.ends_with(']')) text.pop_back();
  if (text.find(':') != std::string::npos) return fmt::format("[{}]:{}", text, set.listen_port);
  return fmt::format("{}:{}", text, set.listen_port);
}

// Rebuilds the whole configuration from the store and hands it to the endpoint manager, so a
// change must be saved before this is called. When the endpoint is switched off, the manager gets
// an empty optional.
base::Status Web::ApplyWG() {
  if (s.wg == nullptr) return base::Fail(base::ErrorKind::kUnavailable, "WireGuard is not available");
  auto cfg = BRV_TRY(WireGuardConfig(*s.store));
  return s.wg->Apply(std::move(cfg));
}

// One peer as the UI lists it, with the servers that connect through it. A failure to read those
// servers leaves the list empty rather than failing the view.
Json Web::WGPeerView(const store::WGPeer& p, const Json& status) {
  Json servers = Json::array();
  if (auto names = s.store->WGPeerServers(p.id))
    for (const auto& n : *names) servers.push_back(n);
  Json peer;
  to_json(peer, p);
  return Json{{"peer", std::move(peer)}, {"status", status}, {"servers", std::move(servers)}};
}

// The hand-out of a peer's configuration. With a key the server made, its private key is in the
// text and nowhere else; with a public key the peer submitted, the text leaves the private key to
// the peer host.
base::Result<Json> Web::WGSetup(const Request& r, const store::WGPeer& p, const std::string& peer_private,
                                const store::WireGuard& set) {
  auto server_key = wg::ParseKey(set.private_key);
  auto vpn = wg::ParsePrefix(set.address);
  auto addr = wg::ParseIp(p.address);
  if (!server_key || !vpn || !addr)
    return base::Fail(base::ErrorKind::kInternal, "the WireGuard settings cannot make a peer configuration");
  wg::Key psk;
  if (!p.preshared_key.empty())
    if (auto k = wg::ParseKey(p.preshared_key)) psk = *k;
  std::string endpoint = WGEndpoint(r, set);
  std::string text;
  if (!peer_private.empty()) {
    auto priv = wg::ParseKey(peer_private);
    if (!priv) return base::Fail(base::ErrorKind::kInternal, "the peer key cannot be read");
    text = wg::PeerConfig(p.name, *addr, endpoint, *priv, server_key->Public(), psk, vpn->addr);
  } else {
    // The line is written with a placeholder that wg refuses, so a file left unedited cannot start.
    text = wg::PeerConfig(p.name, *addr, endpoint, wg::Key{}, server_key->Public(), psk, vpn->addr);
    // The text is first written with an all-zero key, whose encoded form is then searched for and
    // replaced. PeerConfig must therefore write the key in the same form as String(): if it were
    // not found, replace would throw.
    std::string zero = wg::Key{}.String();
    text.replace(text.find(zero), zero.size(),
                 "<the private key of this host, whose public key was entered>");
  }
  Json peer;
  to_json(peer, p);
  return Json{{"peer", std::move(peer)}, {"config", text},
              {"endpoint", endpoint},    {"server_address", vpn->addr.Unmapped().String()},
              {"enabled", set.enabled},  {"private_key_included", !peer_private.empty()}};
}

// Fills in the defaults by itself instead of calling WGDefaults, so that looking at the page
// neither creates a key nor fails on one that cannot be read.
base::Status Web::WireGuardGet(ResponseWriter& w, Request& r) {
  store::WireGuard set = s.store->GetWireGuard();
  if (set.listen_port == 0) set.listen_port = kWGDefaultPort;
  if (set.address.empty()) set.address = kWGDefaultAddress;
  auto peers = BRV_TRY(s.store->ListWGPeers());
  std::map<int64_t, wg::PeerStatus> status;
  wg::State state;
  if (s.wg != nullptr) {
    status = s.wg->Status();
    state = s.wg->GetState();
  }
  Json items = Json::array();
  // Indexing the map gives a peer without a status entry a default one; the same happens for all
  // peers when there is no manager.
  for (const auto& p : peers) items.push_back(WGPeerView(p, StatusJSON(status[p.id])));
  Json cfg;
  to_json(cfg, set);
  Json out = Json::object();
  out["config"] = std::move(cfg);
  out["state"] = StateJSON(state);
  out["peers"] = std::move(items);
  out["endpoint"] = WGEndpoint(r, set);
  WriteJSON(w, 200, out);
  return {};
}

// Replaces the settings as a whole: a field left out of the request takes its initial value here,
// so a missing "enabled" switches the endpoint off and a missing port means the default. Checks
// come first, then saving, then applying.
base::Status Web::WireGuardUpdate(ResponseWriter& w, Request& r) {
  bool enabled = false, new_key = false;
  int64_t port = 0;
  std::string address, endpoint;
  BRV_TRY(ReadJSON(w, r,
                   {{"enabled", &enabled},
                    {"listen_port", &port},
                    {"address", &address},
                    {"endpoint", &endpoint},
                    {"new_key", &new_key}}));
  std::lock_guard lk(wg_mu);
  // A new key replaces the one every peer's configuration holds: it is made only once the rest
  // of the request has passed its checks, never for a request that is then refused.
  store::WireGuard set;
  // Without new_key this loads the settings and stops the request early if the stored key cannot
  // be read. With new_key, set stays blank until the checks are done.
  if (!new_key) set = BRV_TRY(WGDefaults(false));
  if (port == 0) port = kWGDefaultPort;
  if (port < 1 || port > 65535) return base::Fail(WGBad("invalid UDP port"));
  address = TrimSpace(address);
  auto pre = wg::ParsePrefix(address);
  if (!pre)
    return base::Fail(WGBad(fmt::format("the address must be Brevane's VPN address with the subnet, e.g. {}",
                                        kWGDefaultAddress)));
  pre->addr = pre->addr.Unmapped();
  // A /30 has four addresses: network, broadcast, the server's and one for a peer. That is the
  // smallest IPv4 subnet that can work; /126 is the IPv6 limit.
  if ((pre->addr.v4 && (pre->bits < 8 || pre->bits > 30)) ||
      (!pre->addr.v4 && (pre->bits < 48 || pre->bits > 126)))
    return base::Fail(WGBad("the VPN subnet must leave room for the peers (IPv4: /8 to /30)"));
  if (pre->Masked().addr == pre->addr)
    return base::Fail(WGBad(fmt::format("{} is the network address: use a host address such as {}",
                                        pre->addr.String(), NextAddr(pre->addr).String())));
  auto peers = BRV_TRY(s.store->ListWGPeers());
  for (const auto& p : peers) {
    auto a = wg::ParseIp(p.address);
    if (!a) continue;
    // Existing peers keep their addresses, which are already written in the configuration on their
    // hosts. The new subnet must hold each of them, and the server must not take one over.
    if (!pre->Contains(*a) || a->Unmapped() == pre->addr)
      return base::Fail(
          WGBad(fmt::format("peer {} has the address {}, which does not fit {}: delete the peer first",
                            p.name, p.address, address)));
  }
  endpoint = TrimSpace(endpoint);
  if (endpoint.find("://") != std::string::npos || (!endpoint.empty() && !EndpointTextOK(endpoint)))
    return base::Fail(
        WGBad("the endpoint is a host name or IP address, optionally with :port (for example "
              "backup.example.com)"));
  if (new_key) set = BRV_TRY(WGDefaults(true));
  set.enabled = enabled;
  set.listen_port = int(port);
  set.address = pre->String();
  set.endpoint = endpoint;
  BRV_TRY(s.store->SaveWireGuard(set));
  Audit(r, "wireguard_update", "wireguard",
        fmt::format("enabled={} port={} address={}", enabled ? "true" : "false", port, set.address));
  // The settings are already saved, so a failure to apply does not undo them. The answer stays 200
  // and carries the reason in "error".
  auto applied = ApplyWG();
  Json cfg;
  to_json(cfg, set);
  Json out = Json::object();
  out["config"] = std::move(cfg);
  if (s.wg != nullptr) out["state"] = StateJSON(s.wg->GetState());
  if (!applied) out["error"] = applied.error().Message();
  WriteJSON(w, 200, out);
  return {};
}

// Adds a peer and answers with its configuration text. Input is checked before the lock is taken;
// address, route checks and storing happen under it, so that two requests cannot be given the same
// free address.
base::Status Web::WGPeerCreate(ResponseWriter& w, Request& r) {
  std::string name, address, public_key;
  std::vector<std::string> networks;
  auto body = BRV_TRY(ReadJSONObject(w, r));
  // Reads an optional string: missing or null leaves dst empty, another type is an error.
  auto text = [&](const char* k, std::string& dst) -> base::Status {
    if (!body.contains(k) || body[k].is_null()) return {};
    if (!body[k].is_string()) return base::Fail(JSONTypeError(body[k], k, "string"));
    dst = body[k].get<std::string>();
    return {};
  };
  BRV_TRY(text("name", name));
  BRV_TRY(text("address", address));
  BRV_TRY(text("public_key", public_key));
  if (body.contains("networks") && !body["networks"].is_null()) {
    if (!body["networks"].is_array()) return base::Fail(JSONTypeError(body["networks"], "networks", "array"));
    for (const auto& n : body["networks"]) {
      if (!n.is_string()) return base::Fail(JSONTypeError(n, "networks", "string"));
      networks.push_back(n.get<std::string>());
    }
  }
  name = TrimSpace(name);
  if (!WGNameOK(name)) return base::Fail(WGBad("peer name is required (max 100 characters)"));
  // A peer host that makes its own key pair sends only the public key; the private key then never
  // leaves that host.
  std::optional<wg::Key> submitted;
  if (!TrimSpace(public_key).empty()) {
    auto k = wg::ParseKey(public_key);
    if (!k || k->IsZero())
      return base::Fail(WGBad("the public key is not a WireGuard key (44 characters of base64)"));
    submitted = *k;
  }
  std::lock_guard lk(wg_mu);
  store::WireGuard set = BRV_TRY(WGDefaults(false));
  auto vpn = wg::ParsePrefix(set.address);
  if (!vpn)
    return base::Fail(base::ErrorKind::kInternal, "WireGuard address: invalid prefix {}",
                      base::Quote(set.address));
  vpn->addr = vpn->addr.Unmapped();
  auto peers = BRV_TRY(s.store->ListWGPeers());
  wg::IpAddr addr;
  address = TrimSpace(address);
  if (!address.empty()) {
    auto a = wg::ParseIp(address);
    wg::Prefix net = vpn->Masked();
    // Besides lying in the subnet, the address must be neither the server's own nor the network
    // address.
    if (!a || !vpn->Contains(*a) || a->Unmapped() == vpn->addr || a->Unmapped() == net.addr)
      return base::Fail(WGBad(fmt::format("the peer address must be a free address in {}", net.String())));
    addr = a->Unmapped();
    for (const auto& p : peers)
      if (p.address == addr.String())
        return base::Fail(WGBad(fmt::format("{} is already used by peer {}", addr.String(), p.name)));
  } else {
    addr = BRV_TRY(NextWGAddress(*vpn, peers, set.address));
  }
  // The vpn address was unmapped above, since Overlaps treats addresses of different families as
  // disjoint.
  auto nets = BRV_TRY(CheckNetworks(networks, *vpn, 0, peers));
  // Stays empty when the peer sent its own public key; WGSetup goes by that to decide which text
  // to write.
  std::string priv_text;
  wg::Key pub;
  if (submitted) {
    pub = *submitted;
  } else {
    wg::Key priv = BRV_TRY(wg::GenerateKey());
    priv_text = priv.String();
    pub = priv.Public();
  }
  // Made by the server in both cases, so the configuration text holds a secret even when the peer
  // supplied its own public key.
  wg::Key psk = BRV_TRY(wg::GeneratePresharedKey());
  store::WGPeer p;
  p.name = name;
  p.public_key = pub.String();
  p.preshared_key = psk.String();
  p.address = addr.String();
  p.networks = nets;
  if (auto st = s.store->CreateWGPeer(p); !st) return base::Fail(WGStoreError(st.error()));
  Audit(r, "wireguard_peer_create", "wireguard:" + name, p.address);
  // Read back by the id in p, so that the answer shows the peer as it is stored.
  store::WGPeer stored = BRV_TRY(s.store->GetWGPeer(p.id));
  Json out = BRV_TRY(WGSetup(r, stored, priv_text, set));
  // The private key made above is not stored and exists only in out, so a failed apply must not
  // replace this answer with an error: the user would lose the key.
  if (auto st = ApplyWG(); !st) out["error"] = st.error().Message();
  WriteJSON(w, 200, out);
  return {};
}

// Sets the name and routed networks of a peer; its address and keys stay as they are. Both fields
// are taken as the new full state, so a request without "networks" removes the stored ones.
base::Status Web::WGPeerUpdate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  std::string name;
  std::vector<std::string> networks;
  auto body = BRV_TRY(ReadJSONObject(w, r));
  // A name that is missing or not a string stays empty and is refused by WGNameOK below.
  if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();
  if (body.contains("networks") && !body["networks"].is_null()) {
    if (!body["networks"].is_array()) return base::Fail(JSONTypeError(body["networks"], "networks", "array"));
    for (const auto& n : body["networks"]) {
      if (!n.is_string()) return base::Fail(JSONTypeError(n, "networks", "string"));
      networks.push_back(n.get<std::string>());
    }
  }
  name = TrimSpace(name);
  if (!WGNameOK(name)) return base::Fail(WGBad("peer name is required (max 100 characters)"));
  std::lock_guard lk(wg_mu);
  store::WGPeer p = BRV_TRY(s.store->GetWGPeer(id));
  store::WireGuard set = BRV_TRY(WGDefaults(false));
  auto vpn = wg::ParsePrefix(set.address);
  if (!vpn)
    return base::Fail(base::ErrorKind::kInternal, "WireGuard address: invalid prefix {}",
                      base::Quote(set.address));
  vpn->addr = vpn->addr.Unmapped();
  auto peers = BRV_TRY(s.store->ListWGPeers());
  // p.id is passed so that networks the peer already has do not count as taken.
  auto nets = BRV_TRY(CheckNetworks(networks, *vpn, p.id, peers));
  store::WGPeer next = p;
  next.name = name;
  next.networks = nets;
  // These are the routes as they would be after the change, the peer's own address included.
  // Servers reached through the peer are checked against them before anything is saved.
  auto routes = WGPrefixes(next);
  auto servers = BRV_TRY(s.store->ListServers());
  for (const auto& srv : servers) {
    if (srv.wg_peer_id.value_or(0) != p.id) continue;
    auto ip = wg::ParseIp(srv.host);
    if (!ip) continue;
    bool routed = false;
    for (const auto& pre : routes) routed = routed || pre.Contains(*ip);
    if (!routed)
      return base::Fail(WGBad(fmt::format("server {} uses {}, which would no longer be routed to this peer",
                                          srv.name, srv.host)));
  }
  if (auto st = s.store->UpdateWGPeer(next); !st) return base::Fail(WGStoreError(st.error()));
  std::string joined;
  for (const auto& n : nets) joined += (joined.empty() ? "" : ",") + n;
  // The old name identifies the peer and the new one stands in the details, so a rename can be
  // followed in the log.
  Audit(r, "wireguard_peer_update", "wireguard:" + p.name, fmt::format("name={} networks={}", name, joined));
  // The change is applied before the answer, which then tells whether it took.
  auto applied = ApplyWG();
  store::WGPeer stored = BRV_TRY(s.store->GetWGPeer(p.id));
  // The default status is what the answer shows when there is no manager or it does not know the
  // peer.
  Json status = StatusJSON({});
  if (s.wg != nullptr) {
    auto all = s.wg->Status();
    if (auto it = all.find(p.id); it != all.end()) status = StatusJSON(it->second);
  }
  Json out = WGPeerView(stored, status);
  if (!applied) out["error"] = applied.error().Message();
  WriteJSON(w, 200, out);
  return {};
}

// Gives a peer a new key pair and preshared key and answers with a fresh configuration text. The
// configuration now on the peer's host stops working once this is applied, as the server then
// expects the new keys.
base::Status Web::WGPeerRotate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  std::string public_key;
  // The body is optional: it is read only when the content type mentions JSON. Without a submitted
  // key the server makes the pair itself.
  if (r.header.Get("Content-Type").find("json") != std::string::npos) {
    auto body = BRV_TRY(ReadJSONObject(w, r));
    if (body.contains("public_key") && body["public_key"].is_string())
      public_key = body["public_key"].get<std::string>();
  }
  std::optional<wg::Key> submitted;
  if (!TrimSpace(public_key).empty()) {
    auto k = wg::ParseKey(public_key);
    if (!k || k->IsZero())
      return base::Fail(WGBad("the public key is not a WireGuard key (44 characters of base64)"));
    submitted = *k;
  }
  // Held from loading the peer until the new keys are applied, so that another change to the
  // settings or peers cannot come in between.
  std::lock_guard lk(wg_mu);
  store::WGPeer p = BRV_TRY(s.store->GetWGPeer(id));
  store::WireGuard set = BRV_TRY(WGDefaults(false));
  std::string priv_text;
  wg::Key pub;
  if (submitted) {
    pub = *submitted;
  } else {
    wg::Key priv = BRV_TRY(wg::GenerateKey());
    priv_text = priv.String();
    pub = priv.Public();
  }
  wg::Key psk = BRV_TRY(wg::GeneratePresharedKey());
  if (auto st = s.store->SetWGPeerKeys(p.id, pub.String(), psk.String()); !st)
    return base::Fail(WGStoreError(st.error()));
  Audit(r, "wireguard_peer_rotate", "wireguard:" + p.name, "");
  store::WGPeer stored = BRV_TRY(s.store->GetWGPeer(p.id));
  Json out = BRV_TRY(WGSetup(r, stored, priv_text, set));
  if (s.wg != nullptr) s.wg->DropPeer(p.id);
  // As in WGPeerCreate, a failure is added to the answer, because the new private key is in this
  // answer only.
  if (auto st = ApplyWG(); !st) out["error"] = st.error().Message();
  WriteJSON(w, 200, out);
  return {};
}

// Removes a peer unless a server still connects through it; the refusal names those servers.
base::Status Web::WGPeerDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  std::lock_guard lk(wg_mu);
  store::WGPeer p = BRV_TRY(s.store->GetWGPeer(id));
  auto users = BRV_TRY(s.store->WGPeerServers(p.id));
  if (!users.empty()) {
    std::string names;
    for (const auto& n : users) names += (names.empty() ? "" : ", ") + n;
    return base::Fail(WGBad(fmt::format(
        "the peer is used by server(s): {} \xe2\x80\x94 switch them to another connection first", names)));
  }
  BRV_TRY(s.store->DeleteWGPeer(p.id));
  if (s.wg != nullptr) s.wg->DropPeer(p.id);
  Audit(r, "wireguard_peer_delete", "wireguard:" + p.name, p.address);
  // The peer is already gone from the store, so the deletion counts as done. A failure to apply is
  // logged and the answer remains ok.
  if (auto st = ApplyWG(); !st) base::Logf("WireGuard: {}", st.error());
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

}  // namespace brevane::api
