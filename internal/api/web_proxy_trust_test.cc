// Forwarding headers are believed only from the configured reverse proxies, over real HTTP from a
// loopback peer.

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <array>
#include <future>
#include <utility>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

struct ProxyCase {
  std::string name;
  bool trust_proxy;
  const char* trusted_proxies;
  std::vector<std::string> headers;
  std::string want_ip;                // the address(es) the audit entry and the limiters see
  bool want_secure_cookie;            // with "X-Forwarded-Proto: https" among the headers
  std::string client_ip_header = "";  // -client-ip-header
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyTrustTest : public WebTest, public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void Configure(Server& s) override {
    s.cfg.trust_proxy = GetParam().trust_proxy;
    s.cfg.trusted_proxies = GetParam().trusted_proxies;
    s.cfg.client_ip_header = GetParam().client_ip_header;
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
                  false,
                  ""},
        // The peer (loopback) is not among the listed proxies: its headers are its own word.
        ProxyCase{"PeerNotListed",
                  false,
                  "10.0.0.0/8",
                  {"X-Forwarded-For: 203.0.113.9", kProto},
                  "127.0.0.1",
                  false,
                  ""},
        ProxyCase{"PeerNotListedRealIP",
                  false,
                  "192.0.2.0/24, fd00::/8",
                  {"X-Real-IP: 198.51.100.4"},
                  "127.0.0.1",
                  false,
                  ""},
        ProxyCase{"LoopbackProxy",
                  true,
                  "",
                  {"X-Forwarded-For: 198.51.100.1, 203.0.113.9", kProto},
                  "203.0.113.9",
                  true,
                  ""},
        // Right-most address that is not a proxy of ours: the inner proxy's entry is skipped.
        ProxyCase{"ChainOfProxies",
                  false,
                  "127.0.0.1 10.0.0.0/8",
                  {"X-Forwarded-For: 198.51.100.1", "X-Forwarded-For: 203.0.113.9, 10.1.2.3"},
                  "203.0.113.9",
                  false,
                  ""},
        ProxyCase{"RealIPFromProxy", false, "127.0.0.0/8", {"X-Real-IP: 192.0.2.5"}, "192.0.2.5", false, ""},
        ProxyCase{
            "MalformedHop", true, "", {"X-Forwarded-For: 198.51.100.1, not-an-ip"}, "127.0.0.1", false, ""},
        ProxyCase{"OnlyProxies", true, "", {"X-Forwarded-For: 127.0.0.2"}, "127.0.0.2", false, ""},
        // One address in two spellings is one client.
        ProxyCase{"BothAgreeInOtherSpellings",
                  true,
                  "",
                  {"X-Forwarded-For: 2001:db8::1", "X-Real-IP: 2001:DB8:0::1"},
                  "2001:db8::1",
                  false,
                  ""},
        // An outer proxy (a CDN) appends the client, the inner one names the outer one in X-Real-IP:
        // a proxy of ours is no client.
        ProxyCase{"RealIPNamesAnOuterProxy",
                  false,
                  "127.0.0.0/8, 10.0.0.0/8",
                  {"X-Forwarded-For: 198.51.100.7, 10.0.0.3", "X-Real-IP: 10.0.0.3"},
                  "198.51.100.7",
                  false,
                  ""},
        ProxyCase{"ForwardedForNamesOnlyProxies",
                  true,
                  "",
                  {"X-Forwarded-For: 127.0.0.9", "X-Real-IP: 192.0.2.5"},
                  "192.0.2.5",
                  false,
                  ""},
        // Only the named header is read, and X-Forwarded-Proto still counts.
        ProxyCase{"NamedRealIPWithScheme",
                  true,
                  "",
                  {"X-Forwarded-For: 198.51.100.7", "X-Real-IP: 192.0.2.5", kProto},
                  "192.0.2.5",
                  true,
                  "X-Real-IP"}),
    [](const auto& info) { return info.param.name; });

// Every combination of the two forwarding headers from a trusted peer and from an untrusted one,
// with both headers read and with each one named as the proxy's (-client-ip-header).
std::vector<ProxyCase> HeaderCombinations() {
  struct Headers {
    std::string name;
    std::vector<std::string> lines;
    // From a trusted peer: with both read, with X-Real-IP named, with X-Forwarded-For named.
    std::array<std::string, 3> want;
  };
  const Headers sets[] = {
      {"Neither", {}, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}},
      {"ForwardedFor", {"X-Forwarded-For: 198.51.100.7"}, {"198.51.100.7", "127.0.0.1", "198.51.100.7"}},
      {"RealIP", {"X-Real-IP: 192.0.2.5"}, {"192.0.2.5", "192.0.2.5", "127.0.0.1"}},
      {"BothAgree",
       {"X-Forwarded-For: 192.0.2.5", "X-Real-IP: 192.0.2.5"},
       {"192.0.2.5", "192.0.2.5", "192.0.2.5"}},
      // One of the two is the client's own word: both are the caller's unless a header is named.
      {"BothDiffer",
       {"X-Forwarded-For: 198.51.100.7", "X-Real-IP: 192.0.2.5"},
       {"198.51.100.7, 192.0.2.5", "192.0.2.5", "198.51.100.7"}},
  };
  const std::pair<std::string, std::string> named[] = {
      {"BothRead", ""}, {"RealIPNamed", "X-Real-IP"}, {"ForwardedForNamed", "X-Forwarded-For"}};
  std::vector<ProxyCase> out;
  for (const Headers& h : sets) {
    for (size_t i = 0; i < std::size(named); ++i) {
      out.push_back(ProxyCase{"Trusted" + h.name + named[i].first, false, "127.0.0.0/8", h.lines, h.want[i],
                              false, named[i].second});
      out.push_back(ProxyCase{"Untrusted" + h.name + named[i].first, false, "10.0.0.0/8", h.lines,
                              "127.0.0.1", false, named[i].second});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Headers, ProxyTrustTest, ::testing::ValuesIn(HeaderCombinations()),
                         [](const auto& info) { return info.param.name; });

// Behind a proxy that writes only X-Real-IP, a client that writes its own X-Forwarded-For is still
// counted under the address the proxy saw: rotating it gets past neither sign-in limiter.
class RealIPProxyTest : public WebTest {
 protected:
  void Configure(Server& s) override { s.cfg.trusted_proxies = "127.0.0.0/8"; }
  Response Login(const std::string& name, const std::string& pw, std::vector<std::string> headers) {
    return Do("POST", "/api/auth/login", R"({"username":")" + name + R"(","password":")" + pw + "\"}",
              headers);
  }
};

TEST_F(RealIPProxyTest, AClientWrittenForwardedForDodgesNeitherLimiter) {
  MakeUser("alice", "admin", "alice password");
  Start();
  const std::string proxy_saw = "X-Real-IP: 203.0.113.9";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Login("alice", "wrong", {proxy_saw, "X-Forwarded-For: 198.51.100." + std::to_string(i)}).status,
              401)
        << i;
  }
  Response locked = Login("alice", "alice password", {proxy_saw, "X-Forwarded-For: 198.51.100.99"});
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(Login("alice", "alice password", {proxy_saw}).status, 429);
  EXPECT_EQ(Login("alice", "alice password", {"X-Real-IP: 203.0.113.10"}).status, 200)
      << "another client is not locked out";
  auto audit = store_->ListAudit(10, 0, "login_failed");
  ASSERT_TRUE(audit.has_value());
  ASSERT_FALSE(audit->entries.empty());
  EXPECT_EQ(audit->entries.front().ip, "198.51.100.4, 203.0.113.9") << "the audit keeps both addresses";

  // The address limiter: twenty failures on as many accounts, each with an invented address.
  std::vector<std::future<int>> tries;
  for (int i = 0; i < 20; ++i) {
    tries.push_back(std::async(std::launch::async, [this, i] {
      return Login("nobody" + std::to_string(i), "x",
                   {"X-Real-IP: 203.0.113.20", "X-Forwarded-For: 192.0.2." + std::to_string(i)})
          .status;
    }));
  }
  for (auto& t : tries) EXPECT_EQ(t.get(), 401);
  Response ip_locked = Login("alice", "alice password", {"X-Real-IP: 203.0.113.20"});
  EXPECT_EQ(ip_locked.status, 429) << ip_locked.body;
  EXPECT_EQ(ip_locked.Error(), "too many failed sign-in attempts, try again in 16 minutes");
}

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

// The setup token's limiter, too, counts a guess under the address the proxy saw.
TEST_F(RealIPProxyTest, AClientWrittenForwardedForDoesNotDodgeTheSetupTokenLimiter) {
  auto prep = srv_.PrepareSetup((dir_ / "setup-token").string());
  ASSERT_FALSE(prep.error);
  Start();
  const std::string wrong = R"({"username":"root","password":"correct horse","setup_token":"AAAA-BBBB"})";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Do("POST", "/api/auth/setup", wrong,
                 {"X-Real-IP: 203.0.113.9", "X-Forwarded-For: 198.51.100." + std::to_string(i)})
                  .status,
              403)
        << i;
  }
  Response locked =
      Do("POST", "/api/auth/setup", wrong, {"X-Real-IP: 203.0.113.9", "X-Forwarded-For: 198.51.100.77"});
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_TRUE(locked.Error().starts_with("too many incorrect setup tokens")) << locked.body;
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

// The machine's first IPv4 address that is not a loopback address; empty when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string out;
  for (ifaddrs* a = all; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) out = text;
  }
  ::freeifaddrs(all);
  return out;
}

// One request sent from the local address from; the answer's status line.
std::string StatusFrom(const std::string& from, int port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// -trust-proxy means the proxy on this machine: a peer from another address writes its own
// forwarding headers, and they are ignored.
class LoopbackProxyOnlyTest : public WebTest {
 protected:
  void Configure(Server& s) override { s.cfg.trust_proxy = true; }
};

TEST_F(LoopbackProxyOnlyTest, ForwardedHeadersFromAnotherPeerAreIgnored) {
  const std::string from = NonLoopbackAddress();
  ASSERT_FALSE(from.empty()) << "the machine has no address besides loopback";
  MakeUser("alice", "admin", "alice password");
  Start();
  const std::string body = R"({"username":"alice","password":"wrong"})";
  std::string req =
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nX-Forwarded-For: 203.0.113.9\r\nX-Real-IP: 192.0.2.200\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(StatusFrom(from, port_, req), "HTTP/1.1 401 Unauthorized");
  auto audit = store_->ListAudit(10, 0, "login_failed");
  ASSERT_TRUE(audit.has_value());
  ASSERT_FALSE(audit->entries.empty());
  EXPECT_EQ(audit->entries.front().ip, from);
}

}  // namespace
}  // namespace brevane::api::testing
