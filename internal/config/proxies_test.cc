// Which peers count as trusted reverse proxies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace brevane::config {
namespace {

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
    ASSERT_TRUE(l.has_value()) << c.list << ": " << l.error().Message();
    EXPECT_EQ(l->Contains(c.ip), c.want) << c.list << " / " << c.ip;
  }
}

TEST(ProxyList, RefusesWhatIsNotAnAddressOrNetwork) {
  for (const char* bad :
       {"proxy.example.com", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0"}) {
    auto l = ProxyList::Parse(bad);
    EXPECT_FALSE(l.has_value()) << bad;
    if (!l) {
      EXPECT_THAT(l.error().Message(), ::testing::HasSubstr("trusted proxy")) << bad;
    }
  }
  Config c = Default();
  c.trusted_proxies = "10.0.0.0/8, nonsense";
  auto st = c.Normalize();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(),
              ::testing::HasSubstr("trusted proxy nonsense is not an IP address or network"));
}

TEST(ProxyList, TrustProxyMeansLoopbackOnly) {
  Config c = Default();
  EXPECT_FALSE(c.TrustedProxies().Contains("127.0.0.1"));
  c.trust_proxy = true;
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(c.TrustedProxies().Contains(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "192.0.2.1", "2001:db8::1"})
    EXPECT_FALSE(c.TrustedProxies().Contains(ip)) << ip;
  c.trusted_proxies = "10.0.0.0/8";
  EXPECT_TRUE(c.TrustedProxies().Contains("10.0.0.1"));
  EXPECT_TRUE(c.TrustedProxies().Contains("127.0.0.1"));
  c.trust_proxy = false;
  EXPECT_FALSE(c.TrustedProxies().Contains("127.0.0.1"));
}

}  // namespace
}  // namespace brevane::config
