// The WireGuard API over real HTTP with a real endpoint manager: defaults, settings checks, peers
// with their addresses, networks and one-time configuration text, the key that cannot be unsealed,
// and updates applied before they are answered.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/api/web_fixture_test.h"
#include "internal/wireguard/wg.h"

namespace brevane::api::testing {
namespace {

// Tests the WireGuard settings and peer endpoints with a real manager that the fixture owns and
// the server points at, so that each answer can be compared with the store and with what the
// manager runs. SetUp starts the server and logs in an admin, who makes the changes, and a viewer,
// who reads. Tests that add peers turn the endpoint on first, which sets the subnet the peer
// addresses come from. Its port is found by binding a UDP socket to port 0 and reading back the
// system's choice; the socket is closed again so that the manager can bind that port itself.
int FreeUdpPortForWG() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

class WireGuardAPITest : public WebTest {
 protected:
  void Configure(Server& s) override { s.wg = &wg_; }
  void SetUp() override {
    WebTest::SetUp();
    Start();
    auto admin = MakeUser("ada", "admin");
    auto sa = MakeSession(admin);
    admin_ = {sa.cookie, sa.csrf};
    auto viewer = MakeUser("vic", "viewer");
    auto sv = MakeSession(viewer);
    viewer_ = {sv.cookie, sv.csrf};
  }
  void TearDown() override {
    // The base teardown runs before the manager is closed, because the server holds a pointer to
    // it.
    WebTest::TearDown();
    wg_.Close();
  }
  Response Put(Json body) { return Do("PUT", "/api/wireguard", body.dump(), admin_); }
  // Returns the response without checking it, since one test expects this very request to be
  // refused.
  Response TurnOn() {
    return Put(
        Json{{"enabled", true}, {"listen_port", port_udp_}, {"address", "10.66.0.1/24"}, {"endpoint", ""}});
  }
  // The keys of extra replace the defaults or are added to them: {"networks": [...]} overrides the
  // empty list, while {"address": ...} comes on top of it.
  Response AddPeer(const std::string& name, Json extra = Json::object()) {
    Json body = {{"name", name}, {"networks", Json::array()}};
    body.update(extra);
    return Do("POST", "/api/wireguard/peers", body.dump(), admin_);
  }

  wg::Manager wg_;
  // GoogleTest builds a new fixture for each test, so each one looks for its own port.
  int port_udp_ = FreeUdpPortForWG();
  std::vector<std::string> admin_, viewer_;
};

TEST_F(WireGuardAPITest, ReadShowsDefaultsAndStoresNothing) {
  Response r = Do("GET", "/api/wireguard", "", viewer_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["config"]["listen_port"], 51820);
  EXPECT_EQ(j["config"]["address"], "10.66.0.1/24");
  EXPECT_EQ(j["config"]["public_key"], "");
  EXPECT_EQ(j["state"]["running"], false);
  EXPECT_EQ(j["peers"], Json::array());
  EXPECT_TRUE(j["endpoint"].get<std::string>().ends_with(":51820")) << j["endpoint"];
  // The store still has 0, so the 51820 in the answer is a default filled in for reading and was
  // not saved.
  EXPECT_EQ(store_->GetWireGuard().listen_port, 0);
  EXPECT_EQ(Do("PUT", "/api/wireguard", "{}", viewer_).status, 403);
}

TEST_F(WireGuardAPITest, TurningOnStartsTheEndpoint) {
  Response r = TurnOn();
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  // Status 200 alone is not taken as success: the answer must not carry an error next to the saved
  // settings either.
  EXPECT_FALSE(j.contains("error")) << r.body;
  EXPECT_EQ(j["state"]["running"], true);
  // A WireGuard key is 32 bytes, which base64 writes as 11 groups of 4 characters, 44 in all.
  EXPECT_EQ(j["config"]["public_key"].get<std::string>().size(), 44u);
  EXPECT_TRUE(wg_.GetState().running);
  Json g = Do("GET", "/api/wireguard", "", viewer_).JSON();
  EXPECT_EQ(g["state"]["running"], true);
  // This is how the zero time is written; a running endpoint must report a real start time.
  EXPECT_NE(g["state"]["since"], "0001-01-01T00:00:00Z");
  // The stored settings never show the private key.
  EXPECT_FALSE(g["config"].contains("private_key"));
}

TEST_F(WireGuardAPITest, SettingsChecks) {
  struct Case {
    Json body;
    std::string error;
  };
  // Each body breaks one rule. A /30 still has two host addresses, one for Brevane and one for a
  // peer, so /31 is the first prefix that is too long, just as /7 is the first that is too short.
  // The later cases leave out the port and still get the address error, so a missing port is not
  // itself refused.
  const Case cases[] = {
      {{{"enabled", true}, {"listen_port", 70000}, {"address", "10.66.0.1/24"}}, "invalid UDP port"},
      {{{"enabled", true}, {"address", "10.66.0.1"}},
       "the address must be Brevane's VPN address with the subnet, e.g. 10.66.0.1/24"},
      {{{"enabled", true}, {"address", "10.66.0.1/31"}},
       "the VPN subnet must leave room for the peers (IPv4: /8 to /30)"},
      {{{"enabled", true}, {"address", "10.66.0.1/7"}},
       "the VPN subnet must leave room for the peers (IPv4: /8 to /30)"},
      {{{"enabled", true}, {"address", "10.66.0.0/24"}},
       "10.66.0.0 is the network address: use a host address such as 10.66.0.1"},
  };
  for (const auto& c : cases) {
    Response r = Put(c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.Error(), c.error);
  }
  // The endpoint is checked even when WireGuard is being turned off, so a bad value cannot be
  // saved now and fail later.
  Response r =
      Put(Json{{"enabled", false}, {"address", "10.66.0.1/24"}, {"endpoint", "https://vpn.example.com"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.Error().starts_with("the endpoint is a host name or IP address, optionally with :port"))
      << r.body;
  // A port past 65535 (or 0), or a host no peer could dial, is refused too.
  for (std::string bad :
       {"vpn.example.com:65536", "192.0.2.1:99999", "[2001:db8::1]:70000", "vpn.example.com:0", "...", ".",
        "-", "a..b", "-vpn.example.com", "vpn-.example.com", ":51820", "::::", "[::::]", "999.1.1.1",
        "192.0.2.1.5", "[192.0.2.1]:5"}) {
    Response b = Put(Json{{"enabled", false}, {"address", "10.66.0.1/24"}, {"endpoint", bad}});
    EXPECT_EQ(b.status, 400) << bad << " " << b.body;
    EXPECT_TRUE(b.Error().starts_with("the endpoint is a host name or IP address, optionally with :port"))
        << bad;
  }
  // The order matters: each accepted value replaces the one before, and the check after the loop
  // relies on the bare IPv6 address being the last.
  for (std::string ok : {"vpn.example.com:65535", "db-1.example", "localhost", "vpn.example.com",
                         "192.0.2.1:51000", "[2001:db8::1]:1", "2001:db8::1"}) {
    Response g = Put(Json{{"enabled", false}, {"address", "10.66.0.1/24"}, {"endpoint", ok}});
    EXPECT_EQ(g.status, 200) << ok << " " << g.body;
  }
  // The endpoint handed out: with its own port unchanged, an IPv6 address in brackets.
  Json g = Do("GET", "/api/wireguard", "", viewer_).JSON();
  // The stored value has no port, so the listen port is added, here the default 51820. The
  // brackets keep it apart from the colons of the address.
  EXPECT_EQ(g["endpoint"], "[2001:db8::1]:51820");
}

TEST_F(WireGuardAPITest, PeersGetAddressesAndTheirConfigurationOnce) {
  ASSERT_EQ(TurnOn().status, 200);
  Response r = AddPeer("db1", Json{{"networks", {"192.168.10.7/24"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_FALSE(j.contains("error")) << r.body;
  EXPECT_EQ(j["peer"]["address"], "10.66.0.2");
  EXPECT_EQ(j["peer"]["networks"], Json::array({"192.168.10.0/24"}));
  EXPECT_EQ(j["server_address"], "10.66.0.1");
  EXPECT_EQ(j["private_key_included"], true);
  const std::string text = j["config"];
  EXPECT_NE(text.find("Address = 10.66.0.2/32\n"), std::string::npos) << text;
  // The peer sends only Brevane's own address through the tunnel, not the whole VPN subnet.
  EXPECT_NE(text.find("AllowedIPs = 10.66.0.1/32\n"), std::string::npos) << text;
  // The private key is in the text only: the catalogue keeps the public key that goes with it.
  auto line = text.substr(text.find("PrivateKey = ") + 13, 44);
  auto priv = wg::ParseKey(line);
  ASSERT_TRUE(priv.has_value());
  auto stored = store_->GetWGPeer(j["peer"]["id"].get<int64_t>()).value();
  EXPECT_EQ(stored.public_key, priv->Public().String());
  // The whole answer is searched, not one field, so the key would be found under any name.
  EXPECT_EQ(j["peer"].dump().find(line), std::string::npos);
  Json list = Do("GET", "/api/wireguard", "", viewer_).JSON();
  EXPECT_EQ(list.dump().find(line), std::string::npos);
  EXPECT_EQ(list["peers"][0]["servers"], Json::array());
  EXPECT_EQ(list["peers"][0]["status"]["last_handshake"], "0001-01-01T00:00:00Z");

  // Next free addresses, an explicit one, and one already taken.
  EXPECT_EQ(AddPeer("db2", Json{{"address", "10.66.0.4"}}).JSON()["peer"]["address"], "10.66.0.4");
  EXPECT_EQ(AddPeer("db3").JSON()["peer"]["address"], "10.66.0.3");
  Response taken = AddPeer("db4", Json{{"address", "10.66.0.3"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.Error(), "10.66.0.3 is already used by peer db3");
  Response outside = AddPeer("db5", Json{{"address", "10.67.0.3"}});
  EXPECT_EQ(outside.Error(), "the peer address must be a free address in 10.66.0.0/24");
  // Names are compared without regard to case, so DB1 clashes with db1.
  EXPECT_EQ(AddPeer("DB1").Error(), "a peer with this name already exists");
  EXPECT_EQ(AddPeer(" ").Error(), "peer name is required (max 100 characters)");
  // The manager runs every peer.
  EXPECT_EQ(wg_.Status().size(), 3u);
}

TEST_F(WireGuardAPITest, APeerMaySubmitOnlyItsPublicKey) {
  ASSERT_EQ(TurnOn().status, 200);
  wg::Key own = wg::GenerateKey().value();
  Response r = AddPeer("db1", Json{{"public_key", own.Public().String()}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["private_key_included"], false);
  EXPECT_EQ(j["peer"]["public_key"], own.Public().String());
  std::string text = j["config"];
  // With no private key to hand out, the text has a placeholder that the owner of the peer host
  // fills in.
  EXPECT_NE(text.find("PrivateKey = <the private key of this host"), std::string::npos) << text;
  EXPECT_EQ(AddPeer("db2", Json{{"public_key", "not a key"}}).status, 400);
  // Rotation with a submitted key keeps the private key on the peer host too.
  wg::Key next = wg::GenerateKey().value();
  Response rot = Do("POST", fmt::format("/api/wireguard/peers/{}/rotate", j["peer"]["id"].get<int64_t>()),
                    Json{{"public_key", next.Public().String()}}.dump(), admin_);
  ASSERT_EQ(rot.status, 200) << rot.body;
  EXPECT_EQ(rot.JSON()["peer"]["public_key"], next.Public().String());
  EXPECT_EQ(rot.JSON()["private_key_included"], false);
}

TEST_F(WireGuardAPITest, NetworkChecks) {
  ASSERT_EQ(TurnOn().status, 200);
  ASSERT_EQ(AddPeer("db1", Json{{"networks", {"192.168.10.0/24"}}}).status, 200);
  struct Case {
    std::vector<std::string> nets;
    std::string error;
  };
  const Case cases[] = {
      {{"192.168.20.7/24", "192.168.20.0/24"}, "192.168.20.0/24 overlaps 192.168.20.0/24"},
      {{"0.0.0.0/0"}, "0.0.0.0/0 would send all traffic to the peer"},
      {{"::/0"}, "::/0 would send all traffic to the peer"},
      {{"10.66.0.128/25"}, "10.66.0.128/25 overlaps the VPN subnet 10.66.0.0/24"},
      {{"192.168.10.5"}, "192.168.10.5/32 is already routed to peer db1"},
      {{"db.example"}, "\"db.example\" is not a network (CIDR such as 192.168.10.0/24)"},
  };
  for (const auto& c : cases) {
    // The same name can be used for every case because no refused peer is stored.
    Response r = AddPeer("dbx", Json{{"networks", c.nets}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Error(), c.error);
  }
}

// A peer change is applied before the answer: a forwarded port into the new network works at once.
TEST_F(WireGuardAPITest, PeerUpdateIsAppliedBeforeTheAnswer) {
  ASSERT_EQ(TurnOn().status, 200);
  Json j = AddPeer("db1").JSON();
  int64_t id = j["peer"]["id"];
  EXPECT_FALSE(wg_.Endpoint(id, "192.168.30.5:3306").has_value());
  // Kept to show later that the update did not restart the device, which would give a new start
  // time.
  auto since = wg_.GetState().since;
  Response r = Do("PUT", fmt::format("/api/wireguard/peers/{}", id),
                  Json{{"name", "db-one"}, {"networks", {"192.168.30.0/24"}}}.dump(), admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.JSON().contains("error"));
  EXPECT_EQ(r.JSON()["peer"]["name"], "db-one");
  auto ep = wg_.Endpoint(id, "192.168.30.5:3306");
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(ep.has_value()) << ep.error().Message();
  // A peer change keeps the running device.
  EXPECT_EQ(wg_.GetState().since, since);

  // A server that reaches an address of the network keeps it routed.
  store::Server s;
  s.name = "orders";
  s.host = "192.168.30.5";
  s.port = 3306;
  s.username = "u";
  s.wg_peer_id = id;
  ASSERT_TRUE(store_->CreateServer(s));
  Response lose = Do("PUT", fmt::format("/api/wireguard/peers/{}", id),
                     Json{{"name", "db-one"}, {"networks", Json::array()}}.dump(), admin_);
  EXPECT_EQ(lose.status, 400);
  EXPECT_EQ(lose.Error(), "server orders uses 192.168.30.5, which would no longer be routed to this peer");
  Response del = Do("DELETE", fmt::format("/api/wireguard/peers/{}", id), "", admin_);
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.Error(),
            "the peer is used by server(s): orders \xe2\x80\x94 switch them to another connection first");
}

// A stored key sealed under another master key is not silently replaced: every peer's
// configuration would stop working. A new key comes only when asked for.
TEST_F(WireGuardAPITest, AKeyThatCannotBeUnsealedIsAnErrorUntilANewKeyIsAsked) {
  ASSERT_EQ(TurnOn().status, 200);
  std::string old_public = store_->GetWireGuard().public_key;
  std::array<unsigned char, 32> other{};
  other[0] = 9;
  // A valid key sealed with a box of the test's own: the value is well formed, but the store
  // cannot open it.
  std::string foreign = secret::Box::FromKey(other)->Encrypt(wg::GenerateKey().value().String()).value();
  // Keeps the old public key next to the foreign private one, so the checks below can tell whether
  // a refused request replaced it.
  Json v = {{"enabled", true}, {"listen_port", port_udp_}, {"address", "10.66.0.1/24"},
            {"endpoint", ""},  {"public_key", old_public}, {"private_key_enc", foreign}};
  // The statement goes through a file to standard input, which spares the JSON's double quotes any
  // shell quoting. The JSON stands inside an SQL string and must therefore hold no single quote.
  testutil::WriteFile(dir_ / "foreign.sql",
                      fmt::format("UPDATE settings SET value='{}' WHERE key='wireguard';\n", v.dump()));
  std::string cmd =
      fmt::format("sqlite3 '{}' < '{}'", (dir_ / "brevane.db").string(), (dir_ / "foreign.sql").string());
  // Needs the sqlite3 command on the machine that runs the test.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Confirms the setup: if the store could still read the key, the refusals below would prove
  // nothing.
  ASSERT_TRUE(store_->GetWireGuard().private_key_unreadable);

  Response refused = TurnOn();
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_TRUE(refused.Error().starts_with("the WireGuard key cannot be read (was the master key changed?)"))
      << refused.body;
  EXPECT_EQ(AddPeer("db1").status, 409);
  EXPECT_EQ(store_->GetWireGuard().public_key, old_public);
  // "new key" in a request that is refused for another reason makes no key: the old one stays.
  Response bad = Put(Json{{"enabled", true},
                          {"listen_port", port_udp_},
                          {"address", "10.66.0.1/24"},
                          {"endpoint", "vpn.example.com:70000"},
                          {"new_key", true}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(store_->GetWireGuard().public_key, old_public);
  EXPECT_TRUE(store_->GetWireGuard().private_key_unreadable);

  Response renewed = Put(Json{{"enabled", true},
                              {"listen_port", port_udp_},
                              {"address", "10.66.0.1/24"},
                              {"endpoint", ""},
                              {"new_key", true}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  // Asking for a new key also changes the public key, so peers set up with the old one need a new
  // configuration.
  EXPECT_NE(renewed.JSON()["config"]["public_key"], old_public);
  EXPECT_FALSE(store_->GetWireGuard().private_key_unreadable);
  // The same name was refused above and is accepted now, so that attempt left no peer behind.
  EXPECT_EQ(AddPeer("db1").status, 200);
}

}  // namespace
}  // namespace brevane::api::testing
