// The WireGuard page's read against the real peer: after wireguard-go in a network namespace has
// joined with the configuration the API handed out, GET /api/wireguard shows it online with a
// recent handshake, where it connects from and the bytes both ways. Needs root.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/api/web_fixture_test.h"
#include "internal/base/timeutil.h"
#include "internal/wireguard/real_peer_test_util.h"
#include "internal/wireguard/wg.h"

namespace brevane::api::testing {
namespace {

using wg::testing::RealPeer;

class WireGuardRealPeerTest : public WebTest {
 protected:
  void Configure(Server& s) override { s.wg = &wg_; }
  void TearDown() override {
    WebTest::TearDown();
    wg_.Close();
  }
  wg::Manager wg_;
};

TEST_F(WireGuardRealPeerTest, TheReadShowsThePeerOnlineWithTrafficOnceItJoins) {
  BRV_REQUIRE_NETNS();
  Start();
  auto admin = MakeUser("ada", "admin");
  auto sa = MakeSession(admin);
  std::vector<std::string> creds = {sa.cookie, sa.csrf};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const int port = ntohs(addr.sin_port);

  RealPeer peer;
  Response on = Do("PUT", "/api/wireguard",
                   Json{{"enabled", true},
                        {"listen_port", port},
                        {"address", "10.66.0.1/24"},
                        {"endpoint", fmt::format("{}:{}", peer.host_ip(), port)}}
                       .dump(),
                   creds);
  ASSERT_EQ(on.status, 200) << on.body;
  // The peer host makes its own key pair and submits the public key.
  Response created = Do("POST", "/api/wireguard/peers",
                        Json{{"name", "db1"}, {"public_key", peer.key().Public().String()}}.dump(), creds);
  ASSERT_EQ(created.status, 200) << created.body;
  Json h = created.JSON();
  ASSERT_EQ(h["peer"]["address"], RealPeer::kPeerTunnelIp);
  auto server_pub = wg::ParseKey(on.JSON()["config"]["public_key"].get<std::string>()).value();
  // The handed-out configuration carries the preshared key the API made for it.
  std::string text = h["config"].get<std::string>();
  auto at = text.find("PresharedKey = ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string psk = text.substr(at + 15, text.find('\n', at) - at - 15);
  peer.Start(server_pub, h["endpoint"].get<std::string>(), psk);

  Json got;
  bool online = testutil::WaitFor(
      [&] {
        got = Do("GET", "/api/wireguard", "", creds).JSON();
        return got["peers"][0]["status"]["online"] == true;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(online) << got.dump(2) << "\n" << peer.Dump();
  Json st = got["peers"][0]["status"];
  auto hs = base::ParseRFC3339(st["last_handshake"].get<std::string>());
  ASSERT_TRUE(hs.has_value());
  EXPECT_LT(std::chrono::system_clock::now() - *hs, std::chrono::seconds(60));
  EXPECT_EQ(st["endpoint"], peer.Endpoint());
  EXPECT_GT(st["rx_bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(st["tx_bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(got["state"]["running"], true);
}

}  // namespace
}  // namespace brevane::api::testing
