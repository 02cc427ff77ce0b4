/*
 * Checks the dial settings and the reconnection pauses as plain computations: nothing here opens a
 * connection or reads a file. Tables of server URLs are turned into clients by one helper and
 * passed to MakeDialConfig; accepted ones are compared by URL, headers and TLS name, refused ones
 * by their message, so that a refusal for the wrong reason fails too. The pause test keeps a
 * single Backoff throughout, so the order of its calls matters.
 */
#include "internal/agent/client_config.h"

#include <gtest/gtest.h>

#include "internal/base/quote.h"

namespace brevane::agent {
namespace {

// The key and version reappear in the Authorization and User-Agent headers expected below. The CA
// file and fingerprint keep their defaults until a test sets them.
Client ClientFor(std::string server) {
  Client c;
  c.server = std::move(server);
  c.key = "bva_k";
  c.version = "1.4.0";
  return c;
}

TEST(MakeDialConfig, BuildsTheEndpointURLFromTheServerURL) {
  struct Case {
    // want_name is empty in the plain http rows because the TLS server name is filled in only for
    // https.
    std::string server, path, query, want_url, want_origin, want_name;
  };
  // In the row with the upper-case scheme, the fragment and then the query are cut off, leaving
  // host b.example and path /vault; the endpoint's path and its own id=00ff are then appended. The
  // IPv6 rows keep their brackets in the URL, but the TLS name drops them.
  const Case cases[] = {
      {"https://backup.example.com", "/api/agent/connect", "", "wss://backup.example.com/api/agent/connect",
       "https://backup.example.com", "backup.example.com"},
      {"  https://backup.example.com///  ", "/api/agent/connect", "",
       "wss://backup.example.com/api/agent/connect", "https://backup.example.com", "backup.example.com"},
      {"https://backup.example.com:8443/vault/", "/api/agent/connect", "",
       "wss://backup.example.com:8443/vault/api/agent/connect", "https://backup.example.com:8443",
       "backup.example.com"},
      {"HTTPS://b.example/vault?x=1#frag", "/api/agent/stream", "id=00ff",
       "wss://b.example/vault/api/agent/stream?id=00ff", "https://b.example", "b.example"},
      {"https://[2001:db8::1]:6369", "/api/agent/connect", "", "wss://[2001:db8::1]:6369/api/agent/connect",
       "https://[2001:db8::1]:6369", "2001:db8::1"},
      {"http://127.0.0.1:6369/", "/api/agent/connect", "", "ws://127.0.0.1:6369/api/agent/connect",
       "http://127.0.0.1:6369", ""},
      // The name localhost is this host's loopback address, dialled without asking the resolver.
      {"http://LocalHost:6369", "/api/agent/connect", "", "ws://127.0.0.1:6369/api/agent/connect",
       "http://127.0.0.1:6369", ""},
      {"http://localhost/vault", "/api/agent/connect", "", "ws://127.0.0.1/vault/api/agent/connect",
       "http://127.0.0.1", ""},
      {"http://[::ffff:127.0.0.1]:6369", "/api/agent/connect", "",
       "ws://[::ffff:127.0.0.1]:6369/api/agent/connect", "http://[::ffff:127.0.0.1]:6369", ""},
      {"http://[::1]:6369", "/api/agent/connect", "", "ws://[::1]:6369/api/agent/connect",
       "http://[::1]:6369", ""},
      {"http://127.8.9.10", "/api/agent/connect", "", "ws://127.8.9.10/api/agent/connect",
       "http://127.8.9.10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto d = MakeDialConfig(ClientFor(c.server), c.path, c.query);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->url, c.want_url);
    // The origin keeps the port but not the path, and has the http or https scheme where the URL
    // has ws or wss.
    EXPECT_EQ(d->options.headers.at("Origin"), c.want_origin);
    EXPECT_EQ(d->options.headers.at("Authorization"), "Bearer bva_k");
    EXPECT_EQ(d->options.headers.at("User-Agent"), "brevane-agent/1.4.0");
    EXPECT_EQ(d->options.server_name, c.want_name);
    EXPECT_EQ(d->options.timeout, std::chrono::seconds(20));
    EXPECT_EQ(d->options.keepalive, std::chrono::seconds(30));
  }
}

TEST(MakeDialConfig, TheSameURLWithAndWithoutTrailingSlashesDialsTheSame) {
  auto a = MakeDialConfig(ClientFor("https://h.example/vault"), "/api/agent/connect", "");
  auto b = MakeDialConfig(ClientFor("https://h.example/vault//"), "/api/agent/connect", "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->url, b->url);
  // Equality alone would also hold if both URLs were wrong in the same way, so the text is fixed
  // as well.
  EXPECT_EQ(a->url, "wss://h.example/vault/api/agent/connect");
}

TEST(MakeDialConfig, RefusesURLsThatAreNoServerAddress) {
  for (std::string bad :
       {"", "   ", "backup.example.com", "ftp://backup.example.com", "https://", "https:///x",
        "https://host:44a3", "https://user:pw@host", "wss://host", "https://[::1", "https://a b"}) {
    auto d = MakeDialConfig(ClientFor(bad), "/api/agent/connect", "");
    ASSERT_FALSE(d) << bad;
    // The message quotes the URL as configured, before trimming, so the row of blanks must come
    // back with its blanks.
    EXPECT_EQ(d.error().Message(),
              "invalid server URL " + base::Quote(bad) + " (expected https://host[:port])");
  }
}

TEST(MakeDialConfig, PlainHTTPIsRefusedExceptToALoopbackServer) {
  // Names are looked up through the system's resolver, which may answer with any address: only a
  // loopback address written as one (or the name localhost itself) may take plain http.
  for (std::string server :
       {"http://backup.example.com", "http://10.0.0.5:6369", "http://[2001:db8::1]",
        "http://127.0.0.1.example.com", "http://agent.localhost:6369", "http://LOCALHOST.",
        "http://x.y.localhost", "http://localhost.example.com", "http://127.1", "http://[::ffff:10.0.0.1]"}) {
    auto d = MakeDialConfig(ClientFor(server), "/api/agent/connect", "");
    ASSERT_FALSE(d) << server;
    // Shows that the plain http rule refused the URL and not the parser, whose message is
    // different.
    EXPECT_NE(d.error().Message().find("uses plain http"), std::string::npos) << d.error().Message();
    EXPECT_NE(d.error().Message().find("use https"), std::string::npos) << d.error().Message();
  }
}

TEST(MakeDialConfig, TrustsTheGivenCAFileOrPinsTheFingerprint) {
  Client c = ClientFor("https://h.example");
  c.ca_file = "/etc/brevane/ca.pem";
  auto d = MakeDialConfig(c, "/api/agent/connect", "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->options.ca_file, "/etc/brevane/ca.pem");
  EXPECT_EQ(d->options.pin_sha256, "");

  // Cleared first, because a CA file and a fingerprint together are refused, as the last check of
  // this test shows.
  c.ca_file.clear();
  // 32 pairs in mixed case: dropping the 31 colons leaves 64 digits, which are expected back in
  // lower case.
  std::string hex =
      "AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
  c.pin_sha256 = hex;
  d = MakeDialConfig(c, "/api/agent/connect", "");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->options.pin_sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");

  // Two values are too short, one of them by a single digit; the third has the right length but no
  // hexadecimal digits, so both conditions are exercised.
  for (std::string bad : {std::string("abc"), std::string(63, 'a'), std::string(64, 'g')}) {
    c.pin_sha256 = bad;
    auto e = MakeDialConfig(c, "/api/agent/connect", "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "invalid certificate fingerprint " + base::Quote(bad) +
                                       " (expected the 64 hexadecimal digits of its SHA-256)");
  }
  // The valid fingerprint is restored so that only its combination with the CA file can be the
  // reason for the refusal.
  c.pin_sha256 = hex;
  c.ca_file = "/etc/brevane/ca.pem";
  EXPECT_FALSE(MakeDialConfig(c, "/api/agent/connect", ""));
}

TEST(Backoff, DoublesToAMinuteAndStartsAgainAfterALongSession) {
  using std::chrono::seconds;
  Backoff b;
  std::vector<int64_t> got;
  // Each call returns the current pause and then doubles it for the next: after 32 comes 64, which
  // is capped at 60.
  for (int i = 0; i < 8; ++i) got.push_back(b.Next(seconds(1)).count());
  EXPECT_EQ(got, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
  // Five minutes is over the limit, so the pause is 2 and the next one is set to 4, from which the
  // two calls below continue.
  EXPECT_EQ(b.Next(std::chrono::minutes(5)).count(), 2);
  EXPECT_EQ(b.Next(seconds(0)).count(), 4);
  EXPECT_EQ(b.Next(seconds(60)).count(), 8);  // exactly a minute is not over a minute
  EXPECT_EQ(b.Next(seconds(61)).count(), 2);
}

}  // namespace
}  // namespace brevane::agent
