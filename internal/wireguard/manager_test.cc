// The Manager's checks, configuration text, listeners and the peer configuration text, on a
// device bound to a loopback UDP port (no peer answers here; the real peer is in the integration
// tests).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/wireguard/manager_internal.h"
#include "internal/wireguard/wg.h"

namespace brevane::wg {
namespace {

// Binding with a zeroed address and port 0 lets the kernel pick the port, and getsockname reads
// back which one it chose. The socket is closed before returning, so the number was free at that
// moment but is not reserved for the caller.
int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Each call generates a new key pair and keeps only its public half, so two calls with equal
// arguments still make two different peers. A test that needs the same peer in two configurations
// must copy the Peer. The networks must parse, since the result of ParsePrefix is dereferenced
// unchecked.
Peer MakePeer(int64_t id, const std::string& name, std::vector<std::string> nets, std::string endpoint = "") {
  Peer p;
  p.id = id;
  p.name = name;
  p.public_key = GenerateKey().value().Public();
  for (auto& n : nets) p.allowed_ips.push_back(*ParsePrefix(n));
  p.endpoint = std::move(endpoint);
  return p;
}

Config MakeConfig() {
  Config c;
  c.listen_port = FreeUdpPort();
  c.address = "10.66.0.1/24";
  c.private_key = GenerateKey().value();
  c.peers.push_back(MakePeer(1, "db1", {"10.66.0.2/32", "192.168.10.0/24"}));
  return c;
}

// A manager that never ran accepts being turned off and reports no error. After that, every bad
// change is applied over a running device, to show that a refused configuration does not disturb
// it.
TEST(WgManager, ApplyChecksInOrder) {
  Manager m;
  EXPECT_TRUE(m.Apply(std::nullopt).has_value());
  EXPECT_EQ(m.GetState().error, "");
  struct Case {
    std::function<void(Config&)> change;
    std::string error;
  };
  // Each entry breaks a good configuration. 65536 is one past the largest UDP port, and /33 is one
  // past the length of an IPv4 address. The last entry breaks both port and key and expects the
  // port's message, which pins the order of the checks.
  const Case cases[] = {
      {[](Config& c) { c.listen_port = 0; }, "invalid WireGuard port"},
      {[](Config& c) { c.listen_port = 65536; }, "invalid WireGuard port"},
      {[](Config& c) { c.address = "10.66.0.1"; }, "invalid WireGuard address"},
      {[](Config& c) { c.address = "10.66.0.1/33"; }, "invalid WireGuard address"},
      {[](Config& c) { c.private_key = Key{}; }, "no WireGuard key"},
      {[](Config& c) { c.listen_port = 0, c.private_key = Key{}; }, "invalid WireGuard port"},
  };
  Config good = MakeConfig();
  ASSERT_TRUE(m.Apply(good).has_value());
  auto since = m.GetState().since;
  for (const auto& c : cases) {
    // A fresh copy for each case, so that an earlier case's damage cannot cause a later case's
    // error.
    Config bad = good;
    c.change(bad);
    auto st = m.Apply(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    // The running device keeps its configuration and says what the last change met.
    State s = m.GetState();
    EXPECT_TRUE(s.running);
    // The start time stands for the identity of the device: a restart would have moved it.
    EXPECT_EQ(s.since, since);
    EXPECT_EQ(s.error, c.error);
  }
}

// The start time tells whether a device was kept or replaced: it must stay equal across peer
// changes and grow with each change of address, port or key.
TEST(WgManager, LivePeerUpdateKeepsTheDeviceAndRebuildsOnOtherChanges) {
  Manager m;
  std::vector<std::string> logs;
  std::mutex mu;
  m.Logf = [&](const std::string& s) {
    std::lock_guard lk(mu);
    logs.push_back(s);
  };
  Config c = MakeConfig();
  ASSERT_TRUE(m.Apply(c).has_value());
  auto since = m.GetState().since;
  // An unset time here would make the later comparisons of start times meaningless.
  ASSERT_NE(since, std::chrono::system_clock::time_point{});
  // The same configuration, and one more peer: same device.
  ASSERT_TRUE(m.Apply(c).has_value());
  c.peers.push_back(MakePeer(2, "db2", {"10.66.0.3/32"}, "192.0.2.7:51820"));
  ASSERT_TRUE(m.Apply(c).has_value());
  EXPECT_EQ(m.GetState().since, since);
  EXPECT_EQ(m.Status().size(), 2u);
  // A change of the prefix length, the port or the key rebuilds it.
  for (auto change : std::vector<std::function<void(Config&)>>{
           [](Config& c) { c.address = "10.66.0.1/16"; }, [](Config& c) { c.listen_port = FreeUdpPort(); },
           [](Config& c) { c.private_key = GenerateKey().value(); }}) {
    // The new start time must be strictly later than the previous one, so the clock is given time
    // to advance between two rebuilds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The changes pile up in c: the key round already runs with the /16 and the new port. Each
    // round therefore differs from the running configuration in one field, and that field alone
    // must cause the rebuild.
    change(c);
    ASSERT_TRUE(m.Apply(c).has_value());
    auto now = m.GetState().since;
    EXPECT_GT(now, since);
    since = now;
  }
  {
    std::lock_guard lk(mu);
    // Nothing has turned the device off since it first started, so this line can only come from a
    // rebuild stopping the old device.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "WireGuard stopped"), logs.end());
    EXPECT_NE(
        std::find_if(logs.begin(), logs.end(),
                     [](const std::string& s) { return s.starts_with("WireGuard listening on UDP port "); }),
        logs.end());
  }
  ASSERT_TRUE(m.Apply(std::nullopt).has_value());
  EXPECT_FALSE(m.GetState().running);
  EXPECT_TRUE(m.Status().empty());
  // Closing twice must be harmless, and closing is final: c was accepted a moment ago and is
  // refused afterwards.
  m.Close();
  m.Close();
  auto st = m.Apply(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "shutting down");
}

TEST(WgManager, PortInUseIsReported) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  // The zeroed address is the IPv6 wildcard and port 0 lets the kernel choose, so the test
  // occupies a port that nothing else was using.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Manager m;
  Config c = MakeConfig();
  c.listen_port = ntohs(sa.sin6_port);
  auto st = m.Apply(c);
  // The socket is closed only after Apply has returned; closed earlier, the port would be free and
  // Apply could succeed.
  close(fd);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, because the text after the colon is not fixed by this test.
  EXPECT_TRUE(st.error().Message().starts_with(
      fmt::format("WireGuard: cannot listen on UDP port {}: ", c.listen_port)))
      << st.error().Message();
  EXPECT_FALSE(m.GetState().running);
}

TEST(WgManager, EndpointChecksAndListeners) {
  Manager m;
  auto off = m.Endpoint(1, "10.66.0.2:3306");
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(base::Is(off.error(), ErrOff()));
  Config c = MakeConfig();
  c.peers.push_back(MakePeer(2, "db2", {"10.66.0.3/32"}));
  ASSERT_TRUE(m.Apply(c).has_value());
  struct Case {
    int64_t peer;
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {1, "db1:3306", "through WireGuard the database address must be an IP address and port: db1:3306"},
      {1, "10.66.0.2", "through WireGuard the database address must be an IP address and port: 10.66.0.2"},
      {9, "10.66.0.2:3306", "WireGuard peer #9 does not exist"},
      {1, "10.66.0.3:3306", "10.66.0.3 is not routed to WireGuard peer db1 (add the network to the peer)"},
      {2, "192.168.10.5:3306",
       "192.168.10.5 is not routed to WireGuard peer db2 (add the network to the peer)"},
  };
  for (const auto& k : cases) {
    auto r = m.Endpoint(k.peer, k.address);
    ASSERT_FALSE(r.has_value()) << k.address;
    EXPECT_EQ(r.error().Message(), k.error);
  }
  auto a = m.Endpoint(1, "192.168.10.5:3306");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->host, "127.0.0.1");
  auto mapped = m.Endpoint(1, "[::ffff:192.168.10.5]:3306");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(mapped->port, a->port);
  // Another address through the same peer, or another peer, gets a listener of its own.
  auto other_target = m.Endpoint(1, "192.168.10.6:3306");
  auto other_peer = m.Endpoint(2, "10.66.0.3:3306");
  ASSERT_TRUE(other_target.has_value() && other_peer.has_value());
  EXPECT_NE(other_target->port, a->port);
  EXPECT_NE(other_peer->port, a->port);
  // Peer 1 stays in the configuration, so the next request still succeeds, but it must get a new
  // listener in place of the dropped one.
  m.DropPeer(1);
  auto again = m.Endpoint(1, "192.168.10.5:3306");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->port, a->port);
  m.Close();
  auto closed = m.Endpoint(1, "192.168.10.5:3306");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "shutting down");
}

// Reads until the other side ends the connection. An orderly close (0) and an error such as a
// reset (-1) both end the loop, and what arrived before is returned. It blocks while the
// connection stays open, so a return also shows the client was disconnected.
std::string ReadAll(int fd) {
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// The caller owns the descriptor and closes it. A failed connect is recorded but the descriptor is
// still returned, because gtest's ASSERT macros need a function that returns void.
int ConnectLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// A client of a listener whose peer left the configuration without DropPeer, or of a stopped
// device, gets the reason as a MySQL error and is disconnected.
TEST(WgManager, ClientOfARemovedPeerOrStoppedDeviceGetsTheReason) {
  Manager m;
  Config c = MakeConfig();
  c.peers.push_back(MakePeer(2, "db2", {"10.66.0.3/32"}));
  ASSERT_TRUE(m.Apply(c).has_value());
  auto ep = m.Endpoint(2, "10.66.0.3:5432");
  ASSERT_TRUE(ep.has_value());
  // The peer leaves through a live update, so the listener opened above stays and still accepts
  // the connection below.
  c.peers.pop_back();
  ASSERT_TRUE(m.Apply(c).has_value());
  int fd = ConnectLocal(ep->port);
  std::string got = ReadAll(fd);
  close(fd);
  EXPECT_NE(got.find("Brevane WireGuard: WireGuard peer #2 was removed"), std::string::npos) << got;
  // A MySQL packet starts with three length bytes and a sequence number, so the payload begins at
  // index 4, where 0xff marks an error packet.
  EXPECT_EQ(uint8_t(got[4]), 0xff);

  auto ep1 = m.Endpoint(1, "10.66.0.2:3306");
  ASSERT_TRUE(ep1.has_value());
  // The listener outlives the device: the client can still connect and is told why there is no
  // tunnel.
  ASSERT_TRUE(m.Apply(std::nullopt).has_value());
  fd = ConnectLocal(ep1->port);
  got = ReadAll(fd);
  close(fd);
  EXPECT_NE(got.find("Brevane WireGuard: WireGuard is turned off"), std::string::npos) << got;
}

// Rounding is to the nearest second: 10'400 ms gives 10s and 10'600 ms gives 11s. 3'723'000 ms is
// 3600 + 2 * 60 + 3 seconds, hence 1h2m3s. Leading zero units are dropped, but those after the
// largest unit stay, as in 5m0s.
TEST(WgManager, AgeIsWholeSecondsInHoursMinutesSeconds) {
  using std::chrono::milliseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},         {10'400, "10s"},       {10'600, "11s"},
      {300'000, "5m0s"}, {3'723'000, "1h2m3s"}, {7'200'000, "2h0m0s"}};
  for (auto [ms, want] : cases) EXPECT_EQ(Manager::Age(milliseconds(ms)), want) << ms;
}

// From prev to next, "a" stays, "b" goes, and "c" and "d" are new. Removals come first, then the
// peers of next in their order.
TEST(WgManager, PeerTextOfLiveUpdates) {
  Config prev;
  prev.peers.push_back(MakePeer(1, "a", {"10.66.0.2/32"}, "192.0.2.1:51820"));
  prev.peers.push_back(MakePeer(2, "b", {"10.66.0.3/32"}));
  Config next;
  // Copied, not made again, so that its key matches and it counts as the same peer.
  next.peers.push_back(prev.peers[0]);
  next.peers.push_back(MakePeer(3, "c", {"10.66.0.4/32", "10.1.2.3/24"}, "db.example:51820"));
  next.peers.push_back(MakePeer(4, "d", {"10.66.0.5/32"}, "[2001:db8::1]:51820"));
  next.peers[1].preshared_key = GenerateKey().value();
  auto eps = EndpointsToConfigure(next, {});
  EXPECT_EQ(eps.size(), 2u);  // the host name is no endpoint
  std::string text = PeersUapi(&prev, next, eps);
  std::string want = "public_key=" + prev.peers[1].public_key.Hex() + "\nremove=true\n" +
                     "public_key=" + next.peers[0].public_key.Hex() +
                     "\nreplace_allowed_ips=true\nallowed_ip=10.66.0.2/32\n" +
                     "public_key=" + next.peers[1].public_key.Hex() +
                     "\npreshared_key=" + next.peers[1].preshared_key.Hex() +
                     "\nreplace_allowed_ips=true\nallowed_ip=10.66.0.4/32\nallowed_ip=10.1.2.0/24\n" +
                     "public_key=" + next.peers[2].public_key.Hex() +
                     "\nendpoint=[2001:db8::1]:51820\nreplace_allowed_ips=true\nallowed_ip=10.66.0.5/32\n";
  EXPECT_EQ(text, want);
  // A learned endpoint wins over the stored one.
  auto learned = EndpointsToConfigure(next, {{next.peers[2].public_key.Hex(), "198.51.100.4:4000"}});
  EXPECT_EQ(learned[next.peers[2].public_key.Hex()], "198.51.100.4:4000");
}

// Each public_key line opens a new peer, and lines before the first belong to none. A line without
// an equals sign is skipped, and a count that is not a number leaves 0.
TEST(WgManager, ReadsTheDeviceText) {
  std::string text =
      "private_key=00\nlisten_port=1\npublic_key=aa\nendpoint=192.0.2.1:5\nrx_bytes=12\ntx_bytes=x\n"
      "last_handshake_time_sec=100\nlast_handshake_time_nsec=5\nno equals sign\npublic_key=bb\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n";
  auto peers = ReadPeers(text);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].key_hex, "aa");
  EXPECT_EQ(peers[0].endpoint, "192.0.2.1:5");
  EXPECT_EQ(peers[0].rx_bytes, 12u);
  EXPECT_EQ(peers[0].tx_bytes, 0u);
  // Seconds and nanoseconds arrive on separate lines and are added into one time.
  EXPECT_EQ(peers[0].last_handshake.time_since_epoch(),
            std::chrono::seconds(100) + std::chrono::nanoseconds(5));
  // A handshake time of zero reads as the default time point, the same as no handshake at all.
  EXPECT_EQ(peers[1].last_handshake, std::chrono::system_clock::time_point{});
}

// The name is escaped inside the leading comment: its newline becomes a backslash and an n, so the
// rest of the name cannot spill onto a line of its own that wg-quick would read as configuration.
TEST(WgPeerConfig, Lines) {
  Key priv = GenerateKey().value(), server = GenerateKey().value().Public(), psk = GenerateKey().value();
  std::string text = PeerConfig("db \"one\"\nx", *ParseIp("10.66.0.2"), "vpn.example.com:51820", priv, server,
                                psk, *ParseIp("10.66.0.1"));
  std::string want =
      "# Brevane WireGuard peer \"db \\\"one\\\"\\nx\" — install as /etc/wireguard/brevane.conf\n"
      "[Interface]\nPrivateKey = " +
      priv.String() + "\nAddress = 10.66.0.2/32\n\n[Peer]\n# Brevane\nPublicKey = " + server.String() +
      "\nPresharedKey = " + psk.String() +
      "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 10.66.0.1/32\nPersistentKeepalive = 25\n";
  EXPECT_EQ(text, want);
  // Single-host prefixes follow the address family: /128 here where the IPv4 text above has /32.
  std::string v6 = PeerConfig("n", *ParseIp("fd00::2"), "", priv, server, Key{}, *ParseIp("fd00::1"));
  EXPECT_NE(v6.find("Address = fd00::2/128\n"), std::string::npos);
  EXPECT_NE(v6.find("AllowedIPs = fd00::1/128\n"), std::string::npos);
  EXPECT_NE(v6.find("\nEndpoint = \n"), std::string::npos);
  EXPECT_EQ(v6.find("PresharedKey"), std::string::npos);
}

}  // namespace
}  // namespace brevane::wg
