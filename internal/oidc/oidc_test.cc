/*
 * Checks the address rules, claim readers, JWK parsing, discovery, ID-token verification and the
 * userinfo call, the networked ones against a FakeProvider on loopback. VerifyTest builds a
 * provider with one RSA key, discovers it, and lets each test sign tokens with SignJWT and compare
 * the result as one string. Discovery does not load the key set; the first verification does, so a
 * test may replace the keys after SetUp as long as no token has been checked yet. The fetch
 * counter of the fake provider shows whether the cache was used. Expected texts are compared
 * whole, so a reworded message in the client must be changed here too.
 */
#include "internal/oidc/oidc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/oidc/testing/signer.h"

namespace brevane::oidc {
namespace {

using testing::FakeProvider;
using testing::SignJWT;
using testing::TestKey;

TEST(CheckURL, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
  } cases[] = {
      {"https://id.example.com/realms/x", ""},
      {"HTTPS://id.example.com", ""},
      {"http://localhost:8080/realms/x", ""},
      {"http://127.0.0.1", ""},
      {"http://127.9.8.7:99/a", ""},
      {"http://[::1]:9000/x", ""},
      {"http://10.0.0.5/issuer", "http://10.0.0.5/issuer must use https"},
      {"http://localhost.example.com", "http://localhost.example.com must use https"},
      {"ftp://example.com", "ftp://example.com must use https"},
      {"id.example.com", "\"id.example.com\" is not a URL"},
      {"", "\"\" is not a URL"},
      {"https://", "\"https://\" is not a URL"},
  };
  for (const Case& c : cases) {
    auto ok = CheckURL(c.url);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.url << ": " << ok.error().Message();
    } else {
      // ASSERT leaves the test here, so error() below is not read from a result that holds none.
      ASSERT_FALSE(ok) << c.url;
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

// One object carries a case for each reader: list, nested object, dotted name, boolean as text and
// fractional time.
TEST(Claims, ReadersFollowNamesPathsAndTypes) {
  auto c = Claims::Parse(R"({"aud":"one","list":["a",3,"b"],"realm_access":{"roles":["x","y"]},
    "a":"text","dot.ted":"own","dot":{"ted":"nested"},"ev":"true","ev2":false,"ev3":"yes","exp":17.9,
    "n":{"m":{"k":"deep"}}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Strings("aud"), std::vector<std::string>{"one"});
  // The 3 is skipped, not turned into text, and the order of the texts is kept.
  EXPECT_EQ(c->Strings("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->Strings("realm_access.roles"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c->String("n.m.k"), "deep");
  // "a" is a text, so the path cannot go through it; the answer is null, the same as for a missing
  // claim.
  EXPECT_EQ(c->Lookup("a.b"), nullptr);
  EXPECT_EQ(c->String("dot.ted"), "own");  // a claim of that very name wins over the path
  EXPECT_EQ(c->Bool("ev"), true);
  EXPECT_EQ(c->Bool("ev2"), false);
  // Another text than "true" or "false" gives no value, which a caller can tell from a stated
  // false.
  EXPECT_EQ(c->Bool("ev3"), std::nullopt);
  // The fraction is cut off: 17.9 becomes 17, not 18.
  EXPECT_EQ(c->Time("exp"), 17);
  // A list is not joined or reduced to its first text; String gives empty, as for an absent claim.
  EXPECT_EQ(c->String("list"), "");
  // Valid JSON, but a list is not a set of claims.
  EXPECT_FALSE(Claims::Parse("[1]"));
}

// Gives each test its own server, key "r1", provider record and fixed clock, so key caches and
// fetch counts do not leak from one test to the next.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rsa_ = TestKey::RSA("r1");
    fake_.SetKeys(Json::array({rsa_.JWK("sig")}));
    auto p = Discover(base::Background(), nullptr, fake_.url());
    // A fatal failure in SetUp keeps the test body from running, so p_ is not used while null.
    ASSERT_TRUE(p) << p.error().Message();
    p_ = *p;
    now_ = std::chrono::system_clock::now();
  }
  // Whole seconds since 1970 at now_, moved by offset: Secs(-180) is three minutes before the time
  // that Verify is given.
  int64_t Secs(int64_t offset = 0) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count() + offset;
  }
  // A payload that passes as it stands. Tests change one claim at a time, so a refusal can be
  // traced to that claim.
  Json Payload() const {
    return {{"iss", fake_.url()}, {"sub", "u-1"},   {"aud", "brv"},
            {"exp", Secs(300)},   {"iat", Secs(-5)}, {"nonce", "n-123"}};
  }
  base::Result<Claims> Check(const std::string& token, const std::string& nonce = "n-123") {
    return p_->Verify(base::Background(), token, "brv", nonce, now_);
  }
  // Folds success into the text "accepted", so a table can hold good and bad tokens with a single
  // expected string.
  std::string Fails(const std::string& token, const std::string& nonce = "n-123") {
    auto r = Check(token, nonce);
    return r ? std::string("accepted") : r.error().Message();
  }

  FakeProvider fake_;
  TestKey rsa_;
  std::shared_ptr<Provider> p_;
  // Read once and handed to Verify, so a token's distance from now does not depend on how long key
  // generation or signing takes.
  TimePoint now_;
};

TEST_F(VerifyTest, EveryAcceptedAlgorithmVerifiesWithItsKeyKind) {
  struct Case {
    std::string alg;
    TestKey key;
  } cases[] = {
      {"RS256", TestKey::RSA("k-rs256")},        {"RS384", TestKey::RSA("k-rs384")},
      {"RS512", TestKey::RSA("k-rs512")},        {"PS256", TestKey::RSA("k-ps256")},
      {"PS512", TestKey::RSA("k-ps512")},        {"ES256", TestKey::EC("k-es256", "P-256")},
      {"ES384", TestKey::EC("k-es384", "P-384")}, {"ES512", TestKey::EC("k-es512", "P-521")},
      {"EdDSA", TestKey::Ed25519("k-ed")},
  };
  Json keys = Json::array();
  // The nine keys go into one set before the first check, and each token's kid picks its own; that
  // is why a single fetch covers the loop.
  for (const auto& c : cases) keys.push_back(c.key.JWK("sig"));
  fake_.SetKeys(keys);
  for (const auto& c : cases) {
    auto r = Check(SignJWT(c.key, c.alg, Payload(), c.key.kid));
    ASSERT_TRUE(r) << c.alg << ": " << r.error().Message();
    EXPECT_EQ(r->String("sub"), "u-1");
    // One byte of the payload changed: the signature no longer holds.
    std::string t = SignJWT(c.key, c.alg, Payload(), c.key.kid);
    Json other = Payload();
    other["sub"] = "u-2";
    // From "h.p.s" this makes "h." + new payload + ".s", keeping the real header and signature.
    // The new payload would pass the claim checks, so only the signature can refuse it.
    std::string forged = t.substr(0, t.find('.') + 1) + testing::B64URL(other.dump()) + t.substr(t.rfind('.'));
    EXPECT_EQ(Fails(forged), "the ID token's signature is invalid") << c.alg;
  }
  EXPECT_EQ(fake_.jwks_fetches(), 1);  // the key set was fetched once and cached
}

TEST_F(VerifyTest, RefusesTokensWithTheirReasons) {
  // The expected message names the expiry in UTC, so the text is built from the same Secs(-180) as
  // the token. The result has 20 characters and fits the buffer with its NUL.
  const std::string iso_exp = [&] {
    std::time_t t = Secs(-180);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  }();
  // Signs the good payload with one claim changed. A null value removes the claim, so it stands
  // for "absent" and not for a JSON null.
  auto with = [&](const char* key, Json v) {
    Json p = Payload();
    if (v.is_null()) {
      p.erase(key);
    } else {
      p[key] = std::move(v);
    }
    return SignJWT(rsa_, "RS256", p, "r1");
  };
  // With the leeway of 120 seconds, 90 seconds off is accepted and 180 refused, for expiry and
  // issue time alike; nbf at 600 seconds ahead is well outside it.
  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"expired 90 s ago is within the leeway", with("exp", Secs(-90)), "accepted"},
      {"expired 3 minutes ago", with("exp", Secs(-180)), "the ID token expired at " + iso_exp},
      {"no expiry", with("exp", nullptr), "the ID token has no expiry"},
      {"issued 90 s ahead", with("iat", Secs(90)), "accepted"},
      {"issued 3 minutes ahead", with("iat", Secs(180)), "the ID token has no or a future issue time (check the clocks)"},
      {"no issue time", with("iat", nullptr), "the ID token has no or a future issue time (check the clocks)"},
      {"not valid yet", with("nbf", Secs(600)), "the ID token is not valid yet (check the clocks)"},
      {"wrong audience", with("aud", "other"), "the ID token is meant for [other], not this client (brv)"},
      {"two audiences without azp", with("aud", Json::array({"brv", "x"})),
       "the ID token was requested by \"\", not this client"},
      {"two audiences with azp", [&] {
         // Built by hand because two claims change together, while the helper above changes one.
         Json p = Payload();
         p["aud"] = Json::array({"brv", "x"});
         p["azp"] = "brv";
         return SignJWT(rsa_, "RS256", p, "r1");
       }(), "accepted"},
      {"azp of another client", with("azp", "x"), "the ID token was requested by \"x\", not this client"},
      {"other issuer", with("iss", fake_.url() + "/"),
       "the ID token was issued by \"" + fake_.url() + "/\", not \"" + fake_.url() + "\""},
      {"nonce of another sign-in (replayed token)", with("nonce", "n-old"), "the ID token's nonce does not match this sign-in"},
      {"no nonce", with("nonce", nullptr), "the ID token's nonce does not match this sign-in"},
      {"no subject", with("sub", ""), "the ID token has no subject"},
      {"alg none", SignJWT(rsa_, "none", Payload(), "r1"), "the ID token is signed with \"none\", which is not accepted"},
      {"alg HS256", SignJWT(rsa_, "HS256", Payload(), "r1"), "the ID token is signed with \"HS256\", which is not accepted"},
      {"not a JWT", "abc.def", "the ID token is not a signed JWT"},
      {"bad header", "!!.e30.e30", "the ID token's header cannot be read"},
      {"standard base64 signature", SignJWT(rsa_, "RS256", Payload(), "r1") + "+/",
       "the ID token's signature cannot be read"},
      {"critical header", [&] {
         // Only the header is swapped, so the old signature no longer fits it. The expected text
         // still speaks of critical parameters, which shows that the header is judged before the
         // signature.
         std::string t = SignJWT(rsa_, "RS256", Payload(), "r1");
         Json h = {{"alg", "RS256"}, {"kid", "r1"}, {"crit", Json::array({"exp"})}};
         return testing::B64URL(h.dump()) + t.substr(t.find('.'));
       }(), "the ID token has critical header parameters"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fails(c.token), c.want) << c.name;
  EXPECT_EQ(Fails(SignJWT(rsa_, "RS256", Payload(), "r1"), ""), "the ID token's nonce does not match this sign-in")
      << "an empty expected nonce never matches";
  // The tokens that get as far as the key lookup name "r1", so the first fetch serves them all.
  EXPECT_EQ(fake_.jwks_fetches(), 1);
}

// A kid missing from the cache may cause a new fetch only when the last one is at least
// kRefetchAfter (60 seconds) old. Otherwise tokens with made-up ids could make the client call the
// provider each time.
TEST_F(VerifyTest, UnknownKeyIdsFetchOnceAMinute) {
  const TestKey fresh = TestKey::RSA("r2");
  EXPECT_EQ(Fails(SignJWT(rsa_, "RS256", Payload(), "r1")), "accepted");
  EXPECT_EQ(fake_.jwks_fetches(), 1);
  // The provider rotated keys a moment ago: the unknown kid cannot fetch again within a minute.
  fake_.SetKeys(Json::array({rsa_.JWK("sig"), fresh.JWK("sig")}));
  // The server already lists r2, but the cached set from the first check holds r1 alone and is
  // only moments old.
  EXPECT_EQ(Fails(SignJWT(fresh, "RS256", Payload(), "r2")), "the provider has no key \"r2\" for RS256");
  EXPECT_EQ(Fails(SignJWT(fresh, "RS256", Payload(), "zz")), "the provider has no key \"zz\" for RS256");
  EXPECT_EQ(fake_.jwks_fetches(), 1);
  // Each provider record keeps a cache of its own: a fresh discovery fetches the set anew.
  auto p2 = Discover(base::Background(), nullptr, fake_.url());
  ASSERT_TRUE(p2);
  fake_.SetKeys(Json::array({rsa_.JWK("sig")}));
  // This is the first key lookup of p2, so it fetches now and sees the keys set after its
  // discovery.
  ASSERT_TRUE(p2->get()->Key(base::Background(), "r1", "RS256"));
  // The counter belongs to the server and adds up both records: one fetch by p_, one by p2.
  EXPECT_EQ(fake_.jwks_fetches(), 2);
}

// The set mixes a plain signing key, one pinned to RS256, one for encryption, one of 1024 bits and
// an EC key, so each check below meets a different selection rule.
TEST_F(VerifyTest, KeySelectionFollowsUseAlgKidAndType) {
  const TestKey a = TestKey::RSA("a"), b = TestKey::RSA("b"), enc = TestKey::RSA("e"), weak = TestKey::RSA("w", 1024);
  const TestKey p384 = TestKey::EC("p384", "P-384");
  fake_.SetKeys(Json::array({a.JWK("sig"), b.JWK("", "RS256"), enc.JWK("enc"), weak.JWK("sig"), p384.JWK("sig")}));
  // Key "a" would verify this token, but without a kid the choice is ambiguous and is refused
  // instead of trying keys in turn.
  EXPECT_EQ(Fails(SignJWT(a, "RS256", Payload(), "")), "the ID token names no key (kid) and the provider has several");
  EXPECT_EQ(Fails(SignJWT(b, "RS256", Payload(), "b")), "accepted");
  EXPECT_EQ(Fails(SignJWT(b, "PS256", Payload(), "b")), "the provider has no key \"b\" for PS256") << "alg pinned";
  EXPECT_EQ(Fails(SignJWT(enc, "RS256", Payload(), "e")), "the provider has no key \"e\" for RS256") << "use enc";
  // The kid is found; the refusal comes from turning the JWK into a key, and its text arrives
  // unchanged.
  EXPECT_EQ(Fails(SignJWT(weak, "RS256", Payload(), "w")), "RSA key shorter than 2048 bits");
  // Shares its kid with the P-384 key in the set. The lookup therefore finds a key, and the curve
  // mismatch with ES256 is what refuses the token.
  const TestKey p256 = TestKey::EC("p384", "P-256");
  EXPECT_EQ(Fails(SignJWT(p256, "ES256", Payload(), "p384")), "the key does not match the token's algorithm");

  // One key only: a token without kid finds it.
  fake_.SetKeys(Json::array({a.JWK()}));
  // p_ has cached the five keys above, so a record with an empty cache is needed to see the new
  // set.
  auto p = Discover(base::Background(), nullptr, fake_.url());
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Verify(base::Background(), SignJWT(a, "RS256", Payload(), ""), "brv", "n-123", now_));
}

TEST(JWK, MalformedKeysAreRefused) {
  // The arguments run kty, crv, n, e, x, y, which is not the member order of JWK.
  auto jwk = [](std::string kty, std::string crv, std::string n, std::string e, std::string x, std::string y) {
    JWK k;
    k.kty = std::move(kty), k.crv = std::move(crv), k.n = std::move(n), k.e = std::move(e), k.x = std::move(x),
    k.y = std::move(y);
    return k;
  };
  // 43 base64url characters give the 32 bytes of a P-256 coordinate, here zero. Ending y in "E"
  // makes it 1, so that row has well-formed sizes but a point off the curve, while "AQAB" gives
  // three bytes and is too short.
  const std::string a43(43, 'A');
  struct Case {
    JWK k;
    const char* want;  // empty: any refusal (the curve parser's own words)
  } cases[] = {
      {jwk("RSA", "", "", "AQAB", "", ""), "bad RSA key"},
      {jwk("RSA", "", "AQAB", "AQABAQAB", "", ""), "bad RSA key"},
      {jwk("EC", "P-192", "", "", "", ""), "unsupported curve \"P-192\""},
      {jwk("EC", "P-256", "", "", "AQAB", "AQAB"), "bad EC key"},
      {jwk("EC", "P-256", "", "", a43, std::string(42, 'A') + "E"), ""},
      {jwk("OKP", "X25519", "", "", a43, ""), "bad OKP key"},
      {jwk("oct", "", "", "", "", ""), "unsupported key type \"oct\""},
  };
  for (const Case& c : cases) {
    auto k = c.k.Key();
    ASSERT_FALSE(k) << c.want;
    if (*c.want) {
      EXPECT_EQ(k.error().Message(), c.want);
    }
  }
}

// The served document is changed step by step; starting again from DefaultDiscovery drops the
// previous step's change.
TEST(Discover, ChecksTheDocument) {
  FakeProvider f;
  // Trailing slashes on either side match.
  Json doc = f.DefaultDiscovery();
  doc["issuer"] = f.url() + "/";
  f.SetDiscovery(doc);
  // The blanks around the address are trimmed before use.
  auto p = Discover(base::Background(), nullptr, " " + f.url() + " ");
  ASSERT_TRUE(p) << p.error().Message();
  // The provider's own spelling is kept, slash included, because a token's iss is compared with it
  // exactly.
  EXPECT_EQ((*p)->issuer, f.url() + "/");

  doc = f.DefaultDiscovery();
  f.SetDiscovery(doc);
  EXPECT_TRUE(Discover(base::Background(), nullptr, f.url() + "/"));

  doc["issuer"] = "https://elsewhere.example";
  f.SetDiscovery(doc);
  EXPECT_EQ(Discover(base::Background(), nullptr, f.url()).error().Message(),
            "discovery: the provider says its issuer is \"https://elsewhere.example\", not \"" + f.url() + "\"");

  doc = f.DefaultDiscovery();
  doc.erase("jwks_uri");
  f.SetDiscovery(doc);
  EXPECT_EQ(Discover(base::Background(), nullptr, f.url()).error().Message(), "discovery: no jwks_uri");

  doc = f.DefaultDiscovery();
  // Endpoints go through the same rule as CheckURL, with the field's name put before the message.
  doc["token_endpoint"] = "http://10.1.1.1/token";
  f.SetDiscovery(doc);
  EXPECT_EQ(Discover(base::Background(), nullptr, f.url()).error().Message(),
            "discovery: token_endpoint: http://10.1.1.1/token must use https");

  doc = f.DefaultDiscovery();
  // Unlike the token endpoint, a userinfo address that fails the check does not fail discovery. It
  // is left empty, and Userinfo then succeeds without claims.
  doc["userinfo_endpoint"] = "http://userinfo.example.com/me";
  f.SetDiscovery(doc);
  p = Discover(base::Background(), nullptr, f.url());
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->userinfo_url, "");
  auto none = (*p)->Userinfo(base::Background(), "tok");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // From here the server answers each path with 404, so checks that need a working document must
  // come before this. The body's outer blanks are trimmed in the message.
  f.SetStatus(404, "  no such realm  ");
  EXPECT_EQ(Discover(base::Background(), nullptr, f.url()).error().Message(),
            "discovery: " + f.url() + "/.well-known/openid-configuration: HTTP 404 no such realm");

  EXPECT_EQ(Discover(base::Background(), nullptr, "http://192.168.1.1").error().Message(),
            "issuer: http://192.168.1.1 must use https");
}

// Separates three outcomes: claims, an error for a refused token, and success without claims for
// an empty one.
TEST(Userinfo, SendsTheAccessTokenAndReadsTheClaims) {
  FakeProvider f;
  f.SetUserinfo({{"sub", "u-1"}, {"groups", Json::array({"ops"})}}, "at-1");
  auto p = Discover(base::Background(), nullptr, f.url());
  ASSERT_TRUE(p);
  auto c = (*p)->Userinfo(base::Background(), "at-1");
  ASSERT_TRUE(c);
  // Two layers are checked: the call succeeded, and it brought claims.
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ((*c)->Strings("groups"), std::vector<std::string>{"ops"});
  auto bad = (*p)->Userinfo(base::Background(), "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "userinfo: " + f.url() + "/userinfo: HTTP 401 {\"error\":\"invalid_token\"}");
  // The server would answer 401 to an empty bearer token, so success here shows that no such
  // answer was used.
  auto empty = (*p)->Userinfo(base::Background(), "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

}  // namespace
}  // namespace brevane::oidc
