// The Manager against the real peer: the mariadb client through a forwarded port, the peer's
// status, the dial diagnostics when the peer or the database inside it stops, and the peer
// configuration text loaded by wg on the real peer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/wireguard/real_peer_test_util.h"
#include "internal/wireguard/wg.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

using testing::FreeUdpPort;
using testing::RealPeer;
using testing::Shell;

struct Fixture {
  RealPeer peer;
  // Before the manager: its hook still reports into them when the manager stops on destruction.
  std::vector<std::pair<int64_t, std::string>> learned;
  std::mutex mu;
  Manager m;
  Config cfg;

  void Start() {
    cfg.listen_port = FreeUdpPort();
    cfg.address = "10.66.0.1/24";
    cfg.private_key = GenerateKey().value();
    Peer p;
    p.id = 7;
    p.name = "db1";
    p.public_key = peer.key().Public();
    p.allowed_ips = {*ParsePrefix("10.66.0.2/32")};
    cfg.peers = {p};
    m.OnEndpoint = [this](int64_t id, const std::string& ep) {
      std::lock_guard lk(mu);
      learned.emplace_back(id, ep);
    };
    ASSERT_TRUE(m.Apply(cfg).has_value());
    // The peer reaches us, as a database host with the handed-out configuration does.
    peer.Start(cfg.private_key.Public(), fmt::format("{}:{}", peer.host_ip(), cfg.listen_port));
  }
};

std::string Mariadb(int port, const std::string& sql, int* status) {
  return Shell(
      fmt::format("MYSQL_PWD='{}' timeout 30 mariadb --protocol=tcp -h127.0.0.1 -P{} -u{} -N -e \"{}\"",
                  testutil::RequireEnv("BRV_MARIADB_ROOT_PASSWORD"), port,
                  testutil::RequireEnv("BRV_MARIADB_ROOT_USER"), sql),
      status);
}

TEST(WgManagerRealPeer, MariadbThroughTheTunnelAndDiagnostics) {
  BRV_REQUIRE_NETNS();
  std::string port = testutil::RequireEnv("BRV_MARIADB_PORT");
  ASSERT_FALSE(port.empty());
  Fixture f;
  f.Start();
  f.peer.Forward(3306, std::stoi(port));
  auto ep = f.m.Endpoint(7, "10.66.0.2:3306");
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();

  int st = 0;
  std::string out = Mariadb(ep->port, "select 40+2", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "42\n");

  auto status = f.m.Status();
  ASSERT_EQ(status.count(7), 1u);
  EXPECT_TRUE(status[7].online);
  EXPECT_GT(status[7].rx_bytes, 0u);
  EXPECT_GT(status[7].tx_bytes, 0u);
  EXPECT_EQ(status[7].endpoint, f.peer.Endpoint());
  EXPECT_LT(std::chrono::system_clock::now() - status[7].last_handshake, std::chrono::seconds(60));

  // An open connection is counted while it lasts.
  std::thread held([&] {
    int s = 0;
    Mariadb(ep->port, "select sleep(2)", &s);
  });
  EXPECT_TRUE(testutil::WaitFor([&] { return f.m.Status()[7].connections == 1; }, std::chrono::seconds(10)));
  held.join();
  EXPECT_TRUE(testutil::WaitFor([&] { return f.m.Status()[7].connections == 0; }, std::chrono::seconds(10)));

  // Nothing listens inside any more: the client hears it from the tunnel.
  f.peer.StopForwards();
  out = Mariadb(ep->port, "select 1", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(
      out.find("Brevane WireGuard: peer db1 is connected but nothing listens on 10.66.0.2:3306: MySQL must "
               "listen on that address (bind-address)"),
      std::string::npos)
      << out;

  // WireGuard stops on the database host: no answer, with the age of the last handshake.
  f.peer.StopWireGuard();
  out = Mariadb(ep->port, "select 1", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("Brevane WireGuard: no answer from 10.66.0.2:3306 through peer db1 (last handshake "),
            std::string::npos)
      << out;

  // The endpoint it connected from was learned and reported when the device stopped.
  ASSERT_TRUE(f.m.Apply(std::nullopt).has_value());
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        std::lock_guard lk(f.mu);
        return !f.learned.empty();
      },
      std::chrono::seconds(10)));
  std::lock_guard lk(f.mu);
  ASSERT_FALSE(f.learned.empty());
  EXPECT_EQ(f.learned[0], std::make_pair(int64_t(7), f.peer.Endpoint()));
}

// Many connections open at once through one forwarded port: each gets its own answer and all are
// counted while they last (no fixed pool of the stack limits them).
TEST(WgManagerRealPeer, SixtyFourConnectionsAtOnce) {
  BRV_REQUIRE_NETNS();
  std::string port = testutil::RequireEnv("BRV_MARIADB_PORT");
  ASSERT_FALSE(port.empty());
  Fixture f;
  f.Start();
  f.peer.Forward(3306, std::stoi(port));
  auto ep = f.m.Endpoint(7, "10.66.0.2:3306");
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();

  constexpr int kConns = 64;
  std::vector<std::string> outs(kConns);
  std::vector<int> sts(kConns, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back(
        [&, i] { outs[i] = Mariadb(ep->port, fmt::format("select sleep(3) + {}", i), &sts[i]); });
  }
  int most = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (most < kConns && std::chrono::steady_clock::now() < until) {
    most = std::max(most, f.m.Status()[7].connections);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(most, kConns);
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(sts[i], 0) << outs[i];
    EXPECT_EQ(outs[i], fmt::format("{}\n", i));
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return f.m.Status()[7].connections == 0; }, std::chrono::seconds(10)));
}

TEST(WgManagerRealPeer, PeerThatNeverConnectedIsNamed) {
  BRV_REQUIRE_NETNS();
  Manager m;
  Config cfg;
  cfg.listen_port = FreeUdpPort();
  cfg.address = "10.66.0.1/24";
  cfg.private_key = GenerateKey().value();
  Peer p;
  p.id = 3;
  p.name = "db3";
  p.public_key = GenerateKey().value().Public();
  p.allowed_ips = {*ParsePrefix("10.66.0.9/32")};
  cfg.peers = {p};
  ASSERT_TRUE(m.Apply(cfg).has_value());
  auto ep = m.Endpoint(3, "10.66.0.9:5432");
  ASSERT_TRUE(ep.has_value());
  int st = 0;
  std::string out = Mariadb(ep->port, "select 1", &st);
  EXPECT_NE(out.find(fmt::format(
                "Brevane WireGuard: peer db3 has not connected yet: start WireGuard on the database "
                "host (systemctl enable --now wg-quick@brevane) and check that it reaches this "
                "server on UDP port {}",
                cfg.listen_port)),
            std::string::npos)
      << out;
}

// The handed-out text, stripped of its wg-quick lines, is what wg setconf loads on the real peer.
TEST(WgManagerRealPeer, PeerConfigLoadsIntoWg) {
  BRV_REQUIRE_NETNS();
  RealPeer peer;
  Key server = GenerateKey().value();
  peer.Start(server.Public(), "");
  Key priv = GenerateKey().value(), psk = GenerateKey().value();
  std::string text = PeerConfig("db \"1\"", *ParseIp("10.66.0.2"), "192.0.2.10:51820", priv, server.Public(),
                                psk, *ParseIp("10.66.0.1"));
  std::string dir = fmt::format("/tmp/brvwgconf{}", getpid());
  Shell(fmt::format("mkdir -p {}", dir));
  testutil::WriteFile(dir + "/brevane.conf", text);
  int st = 0;
  std::string out =
      peer.Exec(fmt::format("wg-quick strip {}/brevane.conf > {}/stripped && wg setconf {} {}/stripped", dir,
                            dir, peer.interface(), dir),
                &st);
  ASSERT_EQ(st, 0) << out << "\n" << text;
  std::string dump = peer.Dump();
  EXPECT_NE(dump.find(priv.String()), std::string::npos) << dump;
  EXPECT_NE(dump.find(server.Public().String() + "\t" + psk.String() + "\t192.0.2.10:51820\t10.66.0.1/32"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("\t25\n"), std::string::npos) << dump;  // the keepalive
  Shell(fmt::format("rm -rf {}", dir));
}

}  // namespace
}  // namespace brevane::wg
