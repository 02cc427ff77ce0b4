// Forwarding headers are believed only from the configured reverse proxies, over real HTTP from a
// loopback peer.

#include <gtest/gtest.h>

#include <future>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

struct ProxyCase {
  const char* name;
  bool trust_proxy;
  const char* trusted_proxies;
  std::vector<std::string> headers;
  std::string want_ip;      // the address the audit entry and the limiters see
  bool want_secure_cookie;  // with "X-Forwarded-Proto: https" among the headers
};

class ProxyTrustTest : public WebTest, public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void Configure(Server& s) override {
    s.cfg.trust_proxy = GetParam().trust_proxy;
    s.cfg.trusted_proxies = GetParam().trusted_proxies;
  }
};

TEST_P(ProxyTrustTest, ClientAddressAndScheme) {
  const ProxyCase& c = GetParam();
  MakeUser("alice", "admin", "alice password");
  Start();
  Response bad = Do("POST", "/api/auth/login", R"({"username":"alice","password":"wrong"})", c.headers);
  EXPECT_EQ(bad.status, 401);
  auto audit = store_->ListAudit(10, 0, "login_failed");
  ASSERT_TRUE(audit.has_value());
  ASSERT_FALSE(audit->entries.empty());
  EXPECT_EQ(audit->entries.front().ip, c.want_ip);

  Response good =
      Do("POST", "/api/auth/login", R"({"username":"alice","password":"alice password"})", c.headers);
  ASSERT_EQ(good.status, 200) << good.body;
  std::string cookie = good.Header("Set-Cookie");
  EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.want_secure_cookie) << cookie;
}

const std::string kProto = "X-Forwarded-Proto: https";

INSTANTIATE_TEST_SUITE_P(
    Peers, ProxyTrustTest,
    ::testing::Values(
        ProxyCase{"NoTrust",
                  false,
                  "",
                  {"X-Forwarded-For: 203.0.113.9", "X-Real-IP: 192.0.2.1", kProto},
                  "127.0.0.1",
                  false},
        // The peer (loopback) is not among the listed proxies: its headers are its own word.
        ProxyCase{"PeerNotListed",
                  false,
                  "10.0.0.0/8",
                  {"X-Forwarded-For: 203.0.113.9", kProto},
                  "127.0.0.1",
                  false},
        ProxyCase{"PeerNotListedRealIP",
                  false,
                  "192.0.2.0/24, fd00::/8",
                  {"X-Real-IP: 198.51.100.4"},
                  "127.0.0.1",
                  false},
        ProxyCase{"LoopbackProxy",
                  true,
                  "",
                  {"X-Forwarded-For: 198.51.100.1, 203.0.113.9", kProto},
                  "203.0.113.9",
                  true},
        // Right-most address that is not a proxy of ours: the inner proxy's entry is skipped.
        ProxyCase{"ChainOfProxies",
                  false,
                  "127.0.0.1 10.0.0.0/8",
                  {"X-Forwarded-For: 198.51.100.1", "X-Forwarded-For: 203.0.113.9, 10.1.2.3"},
                  "203.0.113.9",
                  false},
        ProxyCase{"RealIPFromProxy", false, "127.0.0.0/8", {"X-Real-IP: 192.0.2.5"}, "192.0.2.5", false},
        ProxyCase{"MalformedHop", true, "", {"X-Forwarded-For: 198.51.100.1, not-an-ip"}, "127.0.0.1", false},
        ProxyCase{"OnlyProxies", true, "", {"X-Forwarded-For: 127.0.0.2"}, "127.0.0.2", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rotating forwarded addresses from a peer that is not a proxy does not get past the address
// limiter: every guess counts against the peer.
class UntrustedRotationTest : public WebTest {
 protected:
  void Configure(Server& s) override { s.cfg.trusted_proxies = "10.0.0.0/8"; }
};

TEST_F(UntrustedRotationTest, RotatingForwardedForDoesNotEvadeTheAddressLimiter) {
  Start();
  std::vector<std::future<int>> tries;
  for (int i = 0; i < 20; ++i) {
    tries.push_back(std::async(std::launch::async, [this, i] {
      return Do("POST", "/api/auth/login",
                R"({"username":"nobody)" + std::to_string(i) + R"(","password":"x"})",
                {"X-Forwarded-For: 198.51.100." + std::to_string(i),
                 "X-Real-IP: 192.0.2." + std::to_string(i)})
          .status;
    }));
  }
  for (auto& t : tries) EXPECT_EQ(t.get(), 401);
  Response locked = Do("POST", "/api/auth/login", R"({"username":"someone","password":"x"})",
                       {"X-Forwarded-For: 198.51.100.200"});
  EXPECT_EQ(locked.status, 429) << locked.body;
}

// Behind a proxy every client shares one address: wrong setup tokens lock that address, and the
// right token still gets through.
class SetupLockTest : public WebTest {};

TEST_F(SetupLockTest, TheRightTokenPassesWhileTheAddressIsLocked) {
  auto prep = srv_.PrepareSetup((dir_ / "setup-token").string());
  ASSERT_FALSE(prep.error);
  Start();
  const std::string wrong = R"({"username":"root","password":"correct horse","setup_token":"AAAA-BBBB"})";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("POST", "/api/auth/setup", wrong).status, 403) << i;
  Response locked = Do("POST", "/api/auth/setup", wrong);
  EXPECT_EQ(locked.status, 429);
  EXPECT_TRUE(locked.Error().starts_with("too many incorrect setup tokens")) << locked.body;
  Response right =
      Do("POST", "/api/auth/setup",
         R"({"username":"root","password":"correct horse","setup_token":")" + prep.token + "\"}");
  EXPECT_EQ(right.status, 200) << right.body;
}

}  // namespace
}  // namespace brevane::api::testing
