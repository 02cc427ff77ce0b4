// Which peers count as trusted reverse proxies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/flags.h"
#include "internal/config/config.h"

namespace brevane::config {
namespace {

// One row: parse list, then ask whether it contains ip.
struct MatchCase {
  const char* list;
  const char* ip;
  bool want;
};

TEST(ProxyList, MatchesAddressesAndNetworks) {
  const MatchCase cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "[::1]", true},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.0/120", "192.0.2.9", true},
      {"10.0.0.1, 10.0.0.2 10.0.0.3", "10.0.0.3", true},
      {"10.0.0.1", "not an address", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto l = ProxyList::Parse(c.list);
    // The empty list has to parse as well; it is a valid list without entries, not an error.
    ASSERT_TRUE(l.has_value()) << c.list << ": " << l.error().Message();
    EXPECT_EQ(l->Contains(c.ip), c.want) << c.list << " / " << c.ip;
  }
}

TEST(ProxyList, RefusesWhatIsNotAnAddressOrNetwork) {
  // The entries fail at different steps: the host name and the three-part address in the address
  // parser, /33 and /129 at the limits of 32 and 128, and the empty and lettered lengths in the
  // digit check.
  for (const char* bad :
       {"proxy.example.com", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0"}) {
    auto l = ProxyList::Parse(bad);
    EXPECT_FALSE(l.has_value()) << bad;
    if (!l) {
      EXPECT_THAT(l.error().Message(), ::testing::HasSubstr("trusted proxy")) << bad;
    }
  }
  // Normalize has to report the same failure, naming the one bad entry rather than the whole list,
  // even though a good entry comes before it.
  Config c = Default();
  c.trusted_proxies = "10.0.0.0/8, nonsense";
  auto st = c.Normalize();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(),
              ::testing::HasSubstr("trusted proxy nonsense is not an IP address or network"));
}

TEST(ProxyList, TrustProxyMeansLoopbackOnly) {
  Config c = Default();
  // With neither setting given, not even the local host is believed.
  EXPECT_FALSE(c.TrustedProxies().Contains("127.0.0.1"));
  c.trust_proxy = true;
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(c.TrustedProxies().Contains(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "192.0.2.1", "2001:db8::1"})
    EXPECT_FALSE(c.TrustedProxies().Contains(ip)) << ip;
  // The listed network is added to loopback and does not replace it.
  c.trusted_proxies = "10.0.0.0/8";
  EXPECT_TRUE(c.TrustedProxies().Contains("10.0.0.1"));
  EXPECT_TRUE(c.TrustedProxies().Contains("127.0.0.1"));
  c.trust_proxy = false;
  EXPECT_FALSE(c.TrustedProxies().Contains("127.0.0.1"));
}

// The client address header is named the way the admin likes, read from the environment or the
// command line, and anything but the two forwarding headers is refused.
TEST(ClientIPHeader, TakesTheTwoForwardingHeadersInAnySpellingAndRefusesOthers) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"X-Real-IP", "X-Real-IP"},
      {" x-real-ip ", "X-Real-IP"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"Forwarded", nullptr},
      {"CF-Connecting-IP", nullptr},
      {"X-Real-IP, X-Forwarded-For", nullptr},
  };
  // Each row starts from a fresh Config, since a successful Normalize rewrites the header field in
  // place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Config cfg = Default();
    cfg.data_dir = "/d";
    cfg.client_ip_header = c.value;
    auto st = cfg.Normalize();
    if (c.want == nullptr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("name X-Real-IP or X-Forwarded-For"));
      EXPECT_EQ(cfg.client_ip_header, c.value) << "a refusal changes nothing";
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      // An accepted value comes out trimmed and in canonical spelling: " x-real-ip " becomes
      // "X-Real-IP".
      EXPECT_EQ(cfg.client_ip_header, c.want);
    }
  }

  ::setenv("BREVANE_CLIENT_IP_HEADER", "x-forwarded-for", 1);
  // The variable is set before ApplyEnv reads it and removed right after, so later tests in the
  // process do not inherit it.
  Config env = Default();
  env.ApplyEnv();
  ::unsetenv("BREVANE_CLIENT_IP_HEADER");
  // The spelling is still the raw one, because Normalize has not run on this Config.
  EXPECT_EQ(env.client_ip_header, "x-forwarded-for");
  base::FlagSet fs("serve");
  env.BindFlags(fs);
  EXPECT_THAT(fs.Usage(),
              ::testing::HasSubstr("-client-ip-header string\n    \tthe one header the trusted proxies "
                                   "write the client's address into, X-Real-IP or X-Forwarded-For; "
                                   "by default both are read (env BREVANE_CLIENT_IP_HEADER)"));
  // The field already holds the value from the environment, so this also shows that a flag parsed
  // later overrides it.
  ASSERT_TRUE(fs.Parse({"-client-ip-header", "X-Real-IP"}));
  EXPECT_EQ(env.client_ip_header, "X-Real-IP");
}

}  // namespace
}  // namespace brevane::config
