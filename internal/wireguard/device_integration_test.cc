// Our device and stack against the real peer: handshakes both ways with wireguard-go, and a TCP
// connection through lwIP and the tunnel that reaches a MariaDB server behind the peer.

#include <gtest/gtest.h>

#include <string>

#include "internal/wireguard/device.h"
#include "internal/wireguard/netstack.h"
#include "internal/wireguard/real_peer_test_util.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

using testing::RealPeer;

struct Endpoint {
  std::unique_ptr<Device> dev;
  std::unique_ptr<Netstack> stack;
  Key key = GenerateKey().value();
};

// Device and stack joined as the manager joins them.
void Build(Endpoint& ep, RealPeer& peer, bool give_endpoint) {
  Endpoint* e = &ep;
  ep.dev = Device::Create({.deliver =
                               [e](std::span<const std::span<const uint8_t>> ps) {
                                 if (e->stack) e->stack->Input(ps);
                               },
                           .log_error = nullptr});
  Device* dev = ep.dev.get();
  ep.stack = Netstack::Create(*ParseIp(RealPeer::kOurTunnelIp), 1420, [dev](std::span<const uint8_t> p) {
               dev->Send(p);
             }).value();
  std::string cfg = fmt::format("private_key={}\nlisten_port=0\nreplace_peers=true\npublic_key={}\n",
                                ep.key.Hex(), peer.key().Public().Hex());
  if (give_endpoint) cfg += "endpoint=" + peer.Endpoint() + "\n";
  cfg += fmt::format("replace_allowed_ips=true\nallowed_ip={}/32\n", RealPeer::kPeerTunnelIp);
  ASSERT_TRUE(ep.dev->Set(cfg).has_value());
  ASSERT_TRUE(ep.dev->Up().has_value());
}

std::string ReadSome(TcpConn& c, size_t want) {
  std::string got;
  uint8_t buf[4096];
  while (got.size() < want) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

class WgRealPeer : public ::testing::TestWithParam<bool> {};

// Either side starts the handshake: we know the peer's endpoint, or the peer knows ours.
TEST_P(WgRealPeer, ReachesMariaDBThroughTheTunnel) {
  BRV_REQUIRE_NETNS();
  std::string port = testutil::RequireEnv("BRV_MARIADB_PORT");
  ASSERT_FALSE(port.empty());
  const bool we_start = GetParam();
  RealPeer peer;
  Endpoint ep;
  Build(ep, peer, we_start);
  peer.Start(ep.key.Public(), we_start ? "" : fmt::format("{}:{}", peer.host_ip(), ep.dev->BoundPort()));
  peer.Forward(3306, std::stoi(port));

  auto conn =
      ep.stack->Dial(*ParseIpPort(fmt::format("{}:3306", RealPeer::kPeerTunnelIp)), std::chrono::seconds(8));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message() << "\n" << peer.Dump();
  // The server's greeting: protocol version 10 and the server's version text.
  std::string greeting = ReadSome(**conn, 40);
  ASSERT_GE(greeting.size(), 5u);
  EXPECT_EQ(greeting[4], 10);
  EXPECT_NE(greeting.find("MariaDB"), std::string::npos) << greeting;
  (*conn)->Close();

  // Both sides report the handshake and traffic.
  auto got = ep.dev->Get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->find("last_handshake_time_sec=0\n"), std::string::npos) << *got;
  EXPECT_NE(got->find("endpoint=" + peer.Endpoint()), std::string::npos) << *got;
  std::string dump = peer.Dump();
  EXPECT_NE(dump.find(ep.key.Public().String()), std::string::npos) << dump;
  ep.dev->Close();
}

INSTANTIATE_TEST_SUITE_P(Starts, WgRealPeer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WeInitiate" : "PeerInitiates"; });

}  // namespace
}  // namespace brevane::wg
