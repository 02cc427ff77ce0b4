// Single sign-on over a real server socket against a loopback provider whose ID tokens the tests
// sign themselves: the start and callback round trip, refused tokens, account resolution, the
// pending second factor, role mapping, the settings endpoints and the interactive test.

#include <gtest/gtest.h>

#include <functional>

#include "internal/api/sso.h"
#include "internal/api/web_fixture_test.h"
#include "internal/oidc/testing/signer.h"

namespace brevane::api::testing {
namespace {

using oidc::testing::FakeProvider;
using oidc::testing::SignJWT;
using oidc::testing::TestKey;

std::string CookieValue(const Response& r, const std::string& name) {
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.starts_with(name + "=")) {
      std::string v = it->second.substr(name.size() + 1);
      return v.substr(0, v.find(';'));
    }
  }
  return "<none>";
}

// Returns the whole header line so that tests can look at attributes such as Path, Expires and
// Max-Age. A missing cookie gives an empty string, in which a search for an attribute finds
// nothing.
std::string SetCookieLine(const Response& r, const std::string& name) {
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.starts_with(name + "=")) return it->second;
  return "";
}

// Without a question mark npos + 1 wraps to 0 and the whole string is parsed as a query.
std::string QueryParam(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  auto [values, err] = httpx::ParseQuery(url.substr(q + 1));
  return values.Get(key);
}

// Tests call Enable to save the settings, Begin to start a flow, then Claims and Sign to build the
// token that Callback delivers. A test can bend one of these steps and keep the rest valid.
class SSOTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    key_ = TestKey::RSA("k1");
    // Sign uses this key and the id "k1" by default, so tokens verify unless a test picks another
    // key, id or algorithm.
    fake_.SetKeys(Json::array({key_.JWK("sig")}));
    Start();
    admin_ = MakeUser("root", "admin", "correct horse");
    // Saving the settings needs both the cookie and the CSRF header of this admin session.
    admin_creds_ = MakeSession(admin_);
  }

  // Entries of extra replace or add to the working settings. The failed status check ends Enable
  // alone, not the calling test, since an ASSERT returns from the function it stands in.
  void Enable(Json extra = Json::object()) {
    Json body = {{"enabled", true}, {"issuer", fake_.url()}, {"client_id", "brv"}, {"client_secret", "s3cret"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    Response r = Do("PUT", "/api/settings/sso", body.dump(), {admin_creds_.cookie, admin_creds_.csrf});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Holds what the browser and the provider learn from one start: the cookie goes back with the
  // callback, the nonce into the token, and the challenge to the fake token endpoint.
  struct Started {
    std::string state, nonce, challenge, cookie, url;
  };
  Started Begin(const std::string& target = "/api/auth/sso/start") {
    Response r = Do("GET", target);
    // This has to be an EXPECT: ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(r.status, 302) << r.body;
    Started s;
    s.url = r.Header("Location");
    s.state = QueryParam(s.url, "state");
    s.nonce = QueryParam(s.url, "nonce");
    s.challenge = QueryParam(s.url, "code_challenge");
    s.cookie = CookieValue(r, "brevane_sso");
    return s;
  }

  Json Claims(const std::string& nonce, Json extra = Json::object()) {
    // The time comes from the fixture's clock, which Advance moves, so a token made after an
    // Advance is still fresh for the server.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    Json c = {{"iss", fake_.url()}, {"sub", "sub-1"}, {"aud", "brv"},       {"exp", now + 300},
              {"iat", now},         {"nonce", nonce}, {"email", "Ann@Example.com "}, {"email_verified", true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // A null in extra removes the claim altogether instead of sending a JSON null. That is how
      // the tests play a provider that leaves out email or email_verified.
      if (it.value().is_null()) {
        c.erase(it.key());
      } else {
        c[it.key()] = it.value();
      }
    }
    return c;
  }

  // The provider answers the code with this ID token; the callback comes back with state and code.
  Response Callback(const Started& s, const std::string& id_token, const std::string& extra_query = "") {
    // The challenge is handed over so that the token endpoint can check the verifier the server
    // sends. Every call replaces the provider's earlier answer.
    fake_.SetToken(200, {{"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", id_token}}, s.challenge);
    return Do("GET", "/api/auth/sso/callback?state=" + s.state + "&code=c0de" + extra_query, "",
              {"Cookie: brevane_sso=" + s.cookie});
  }

  // The id goes into the token header without being tied to the key, which lets a test name a key
  // the provider does not have.
  std::string Sign(const Json& claims, const std::string& alg = "RS256", const std::string& kid = "k1") {
    return SignJWT(key_, alg, claims, kid);
  }

  FakeProvider fake_;
  TestKey key_;
  store::User admin_;
  SessionCreds admin_creds_;
};

// Follows one sign-in from the redirect to the logout, then replays its callback. The account has
// no password and is no admin, so the verified address is enough to link it.
TEST_F(SSOTest, CodeFlowWithPKCEAndNonceSignsInAndLinksTheVerifiedAddress) {
  store::User ann = MakeUser("ann", "viewer");
  ann.email = "ann@example.com";
  ASSERT_TRUE(store_->UpdateUser(ann));
  Enable();
  Started s = Begin("/api/auth/sso/start?remember=1");
  EXPECT_TRUE(s.url.starts_with(fake_.url() + "/auth?")) << s.url;
  EXPECT_EQ(QueryParam(s.url, "client_id"), "brv");
  EXPECT_EQ(QueryParam(s.url, "response_type"), "code");
  EXPECT_EQ(QueryParam(s.url, "scope"), "openid email profile")
      << "settings saved without scopes ask for the default ones, the e-mail address among them";
  // The stored value stays empty although the request used the defaults, so the defaults are
  // applied when the scopes are read.
  EXPECT_EQ(store_->GetSSO().scopes, "");
  EXPECT_EQ(QueryParam(s.url, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryParam(s.url, "redirect_uri"), "http://127.0.0.1/api/auth/sso/callback");
  EXPECT_EQ(s.state.size(), 32u);
  EXPECT_EQ(s.nonce.size(), 32u);
  // S256 hashes the verifier with SHA-256. Its 32 bytes take 43 characters in unpadded base64url,
  // since 256 / 6 rounds up to 43.
  EXPECT_EQ(s.challenge.size(), 43u);
  // The cookie repeats the state, which ties the callback to the browser that started the flow.
  EXPECT_EQ(s.cookie, s.state);

  Response cb = Callback(s, Sign(Claims(s.nonce)));
  ASSERT_EQ(cb.status, 302) << cb.body;
  EXPECT_EQ(cb.Header("Location"), "/");
  // The later requests of this test carry this session, so the test stops at the next line if it
  // was not set.
  const std::string session = CookieValue(cb, "brevane_session");
  ASSERT_NE(session, "<none>");
  // The lasting cookie comes from remember=1 in the start address.
  EXPECT_NE(SetCookieLine(cb, "brevane_session").find("Expires="), std::string::npos) << "a remembered session";
  EXPECT_NE(SetCookieLine(cb, "brevane_sso").find("Max-Age=0"), std::string::npos) << "the flow cookie is cleared";
  // The code went to the token endpoint with the verifier of the challenge (checked there) and the
  // client's credentials in HTTP Basic.
  EXPECT_NE(fake_.last_token_form().find("grant_type=authorization_code"), std::string::npos);
  EXPECT_NE(fake_.last_token_form().find("code=c0de"), std::string::npos);
  EXPECT_EQ(fake_.last_token_auth(), "Basic YnJ2OnMzY3JldA==");

  Response st = Do("GET", "/api/auth/status", "", {"Cookie: brevane_session=" + session});
  EXPECT_EQ(st.JSON()["authenticated"], true) << st.body;
  EXPECT_EQ(st.JSON()["user"]["username"], "ann");
  EXPECT_EQ(st.JSON()["user"]["sso"], true);
  // The first sign-in by address stores the issuer and subject, and later sign-ins find the
  // account by them.
  EXPECT_EQ(store_->GetUser(ann.id)->sso_subject, fake_.url() + " sub-1");

  // Signing out ends the session the single sign-on opened.
  Response out = Do("POST", "/api/auth/logout", "",
                    {"Cookie: brevane_session=" + session, "X-CSRF-Token: " + st.JSON()["csrf"].get<std::string>()});
  EXPECT_EQ(out.status, 200);
  // The old cookie is sent again on purpose: the session has to be gone on the server, not just
  // cleared in the browser.
  EXPECT_EQ(Do("GET", "/api/auth/status", "", {"Cookie: brevane_session=" + session}).JSON()["authenticated"], false);

  // The state was good for one callback only.
  Response again = Callback(s, Sign(Claims(s.nonce)));
  // The token and the cookie are as good as the first time, so the refusal comes from the used-up
  // state.
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.body.find("This sign-in has expired or was started in another browser"), std::string::npos);
}

// Each case spoils one property of an otherwise good token, so the reason on the page can be
// matched to that one check.
TEST_F(SSOTest, RefusedTokensEndOnTheFailurePageWithTheirReason) {
  MakeUser("ann", "viewer");
  Enable({{"auto_create", true}});
  // This key is never published by the provider. It is used once under its own id and once under
  // "k1", to tell an unknown key from a bad signature.
  const TestKey other = TestKey::RSA("k-other");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  Started first = Begin();
  // This sign-in must succeed: it makes first.nonce a nonce that was really issued and used, which
  // the replay case then puts into a new flow. Its address is unknown, so it relies on
  // auto_create.
  ASSERT_EQ(Callback(first, Sign(Claims(first.nonce, {{"sub", "first"}, {"email", "first@example.com"}}))).status, 302);
  struct Case {
    std::string name;
    // The token is built by a function because the nonce is not known until Begin has run for that
    // case.
    std::function<std::string(const Started&)> token;
    // The expected text is as it stands in the HTML, so quotes appear as &#34; and apostrophes as
    // &#39;.
    std::string want;
  } cases[] = {
      {"wrong algorithm", [&](const Started& s) { return Sign(Claims(s.nonce), "HS256"); },
       "the ID token is signed with &#34;HS256&#34;, which is not accepted"},
      {"unknown key id", [&](const Started& s) { return SignJWT(other, "RS256", Claims(s.nonce), "k-other"); },
       "the provider has no key &#34;k-other&#34; for RS256"},
      {"wrong audience", [&](const Started& s) { return Sign(Claims(s.nonce, {{"aud", "someone-else"}})); },
       "the ID token is meant for [someone-else], not this client (brv)"},
      {"old expiry", [&](const Started& s) { return Sign(Claims(s.nonce, {{"exp", now - 600}, {"iat", now - 900}})); },
       "the ID token expired at "},
      {"replayed nonce", [&](const Started&) { return Sign(Claims(first.nonce)); },
       "the ID token&#39;s nonce does not match this sign-in"},
      {"key of another provider under the right kid", [&](const Started& s) { return SignJWT(other, "RS256", Claims(s.nonce), "k1"); },
       "the ID token&#39;s signature is invalid"},
  };
  for (const Case& c : cases) {
    // A state serves one callback, so every case needs a flow of its own.
    Started s = Begin();
    Response r = Callback(s, c.token(s));
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<h2>Sign-in failed</h2>"), std::string::npos) << c.name;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << "\n" << r.body;
    EXPECT_EQ(CookieValue(r, "brevane_session"), "<none>") << c.name;
  }
  auto audit = store_->ListAudit(50, 0, "sso_login_failed");
  ASSERT_TRUE(audit);
  // One entry for each refused case and none for the successful first sign-in. The count is taken
  // here because the refusals below are not part of the table.
  EXPECT_EQ(audit->total, static_cast<int64_t>(std::size(cases)));

  // The provider's own refusal and a code it refuses.
  Started s = Begin();
  // The description is percent-encoded in the query and decodes to "no <way>". The page must show
  // it escaped, or text from the address could put markup into it.
  Response denied = Callback(s, "", "&error=access_denied&error_description=no%20%3Cway%3E");
  EXPECT_NE(denied.body.find("the identity provider did not sign you in: access_denied no &lt;way&gt;"), std::string::npos)
      << denied.body;
  s = Begin();
  // The callback is sent by hand below, because the helper Callback would replace this 400 with a
  // successful token answer.
  fake_.SetToken(400, {{"error", "invalid_grant"}, {"error_description", "code expired"}});
  Response refused = Do("GET", "/api/auth/sso/callback?state=" + s.state + "&code=x", "", {"Cookie: brevane_sso=" + s.cookie});
  EXPECT_NE(refused.body.find("the provider refused the code: invalid_grant code expired"), std::string::npos);
  // A state that is not the cookie's.
  s = Begin();
  // The state itself is valid and unused here; the cookie alone does not fit it.
  Response mixed = Do("GET", "/api/auth/sso/callback?state=" + s.state + "&code=x", "", {"Cookie: brevane_sso=other"});
  EXPECT_NE(mixed.body.find("This sign-in has expired"), std::string::npos);
}

// Tells apart an address marked unverified, one with no statement at all, and one confirmed with
// the text "true" instead of a boolean.
TEST_F(SSOTest, AddressesLinkOrCreateOnlyWhenTheProviderVerifiedThem) {
  store::User bob = MakeUser("bob", "operator");
  bob.email = "bob@example.com";
  ASSERT_TRUE(store_->UpdateUser(bob));
  Enable({{"auto_create", true}});
  // The cases run in order against the same account: the first refusals must leave bob unlinked,
  // so that the last case can link him to b3.
  struct Case {
    std::string name;
    Json claims;
    int status;
    std::string want;
  } cases[] = {
      {"verified false", {{"sub", "b1"}, {"email", "bob@example.com"}, {"email_verified", false}}, 403,
       "the email address bob@example.com is not verified at the identity provider"},
      {"verification unknown does not link", {{"sub", "b2"}, {"email", "bob@example.com"}, {"email_verified", nullptr}},
       403, "the identity provider does not confirm the email address bob@example.com (email_verified)"},
      {"verification unknown does not create",
       {{"sub", "n1"}, {"email", "new@example.com"}, {"email_verified", nullptr}}, 403,
       "the identity provider does not confirm the email address new@example.com"},
      {"verified text links", {{"sub", "b3"}, {"email", "bob@example.com"}, {"email_verified", "true"}}, 302, ""},
  };
  for (const Case& c : cases) {
    Started s = Begin();
    Response r = Callback(s, Sign(Claims(s.nonce, c.claims)));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.body;
    // The successful case has no text to look for, as it ends in a redirect.
    if (!c.want.empty()) {
      EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << "\n" << r.body;
    }
  }
  // The subject is b3 and not b1 or b2, so neither of the refused tokens left a link behind.
  EXPECT_EQ(store_->GetUser(bob.id)->sso_subject, fake_.url() + " b3");
  // auto_create is on, so what kept this account from being made is the missing confirmation.
  EXPECT_FALSE(store_->GetUserByName("new"));
  // Once linked, the subject finds the account even when the provider leaves the address unconfirmed.
  Started s = Begin();
  // The same missing email_verified was refused for b2, because that subject had no link yet.
  EXPECT_EQ(Callback(s, Sign(Claims(s.nonce, {{"sub", "b3"}, {"email", "bob@example.com"}, {"email_verified", nullptr}}))).status,
            302);
  // An address read from a claim the user can set (preferred_username) never links.
  Enable({{"email_claim", "preferred_username"}});
  s = Begin();
  // The token still says email_verified is true, but that speaks for the email claim. It must not
  // vouch for an address read from preferred_username, or a user could type in somebody else's
  // address there and get the account.
  Response r = Callback(s, Sign(Claims(s.nonce, {{"sub", "x9"}, {"preferred_username", "bob@example.com"}})));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("does not confirm the email address bob@example.com"), std::string::npos) << r.body;
}

// The addresses in these cases are verified wherever one is sent, so each refusal comes from the
// state of the accounts or from the domain limit.
TEST_F(SSOTest, AccountResolutionRefusesAmbiguousLinkedLockedAndForeignAccounts) {
  // Creates an account without a password and writes the extra fields in a second step. The
  // returned copy carries the id for later lookups.
  auto with_email = [&](const std::string& name, const std::string& email, bool disabled = false,
                        const std::string& subject = "") {
    store::User u = MakeUser(name, "viewer");
    u.email = email;
    u.disabled = disabled;
    u.sso_subject = subject;
    EXPECT_TRUE(store_->UpdateUser(u));
    return u;
  };
  with_email("twin1", "twin@example.com");
  // The leading space and the capitals make this the same address as twin1's once normalised, so
  // the two accounts are ambiguous.
  with_email("twin2", " TWIN@example.com");
  store::User locked = with_email("locked", "locked@example.com", true);
  // This account already holds a subject of another issuer. A matching address must not overwrite
  // it.
  with_email("linked", "linked@example.com", false, "https://other.example.com sub-9");
  Enable({{"auto_create", true}, {"allowed_domains", "example.com"}});
  // The domain case shows an exact comparison: sub.example.com is not covered by example.com. The
  // null address in the last case drops the default claim, so the token has no address at all.
  struct Case {
    Json claims;
    std::string want;
  } cases[] = {
      {{{"sub", "t"}, {"email", "twin@example.com"}}, "several accounts have the email address twin@example.com: keep it on one account"},
      {{{"sub", "l"}, {"email", "locked@example.com"}}, "the account locked is locked"},
      {{{"sub", "k"}, {"email", "linked@example.com"}},
       "the account linked is linked to another identity provider account: an admin can unlink it in Users"},
      {{{"sub", "d"}, {"email", "ann@sub.example.com"}}, "ann@sub.example.com may not sign in: single sign-on is limited to example.com"},
      {{{"sub", "e"}, {"email", nullptr}},
       "the identity provider sent no email address (claim &#34;email&#34;): add the email scope, or pick the claim that holds it"},
  };
  for (const Case& c : cases) {
    Started s = Begin();
    Response r = Callback(s, Sign(Claims(s.nonce, c.claims)));
    EXPECT_EQ(r.status, 403) << c.want;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.want << "\n" << r.body;
  }
  // The address did match this account, so the lock has to be checked before the new subject is
  // stored.
  EXPECT_EQ(store_->GetUser(locked.id)->sso_subject, "") << "a link found for a locked account is not saved";
  auto audit = store_->ListAudit(20, 0, "sso_login_failed");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->total, static_cast<int64_t>(std::size(cases)));
  // Entries come newest first: the front one belongs to the last case, which had no address, and
  // the back one to the first case.
  EXPECT_EQ(audit->entries.front().username, "") << "no address, no user name";
  EXPECT_EQ(audit->entries.back().username, "twin@example.com");
}

// A correct token does not open a session for such an account. It leaves a pending sign-in, held
// by a cookie of its own, that the code then turns into a session.
TEST_F(SSOTest, AccountsWithASecondFactorFinishWithTheirCode) {
  store::User ann = MakeUser("ann", "viewer");
  ann.email = "ann@example.com";
  ann.totp_enabled = true;
  ann.totp_secret = auth::NewTOTPSecret();
  ASSERT_TRUE(store_->UpdateUser(ann));
  Enable();
  // Computes the code for the current time on each call, since the test moves the clock. A step is
  // 30 seconds: second 95 falls into step 95 / 30 = 3.
  auto code_now = [&] {
    const int64_t step = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count() / 30;
    return auth::TOTPAt(ann.totp_secret, static_cast<uint64_t>(step)).value();
  };
  Started s = Begin();
  Response cb = Callback(s, Sign(Claims(s.nonce)));
  ASSERT_EQ(cb.status, 302);
  // The redirect looks like a finished sign-in, so the missing session cookie is what shows that
  // the code is still owed.
  EXPECT_EQ(CookieValue(cb, "brevane_session"), "<none>");
  const std::string pending = "Cookie: brevane_sso_2fa=" + CookieValue(cb, "brevane_sso_2fa");
  // With this path the browser sends the pending cookie to the sign-in endpoints and not with
  // every request.
  EXPECT_NE(SetCookieLine(cb, "brevane_sso_2fa").find("Path=/api/auth"), std::string::npos);
  // The status reports the pending sign-in, which tells a page to ask for the code.
  EXPECT_EQ(Do("GET", "/api/auth/status", "", {pending}).JSON()["sso_totp"], true);

  Response wrong = Do("POST", "/api/auth/sso/totp", R"({"totp":"000000"})", {pending});
  // A wrong code does not end the pending sign-in: the next request succeeds with the same cookie.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Error(), "incorrect two-factor code");
  Response right = Do("POST", "/api/auth/sso/totp", Json{{"totp", code_now()}}.dump(), {pending});
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(right.JSON()["user"]["username"], "ann");
  // The answer brings the CSRF token of the new session along, so the page can send changes
  // without asking for the status first.
  EXPECT_FALSE(right.JSON()["csrf"].get<std::string>().empty());
  EXPECT_NE(CookieValue(right, "brevane_session"), "<none>");
  // The pending sign-in is used up.
  EXPECT_EQ(Do("POST", "/api/auth/sso/totp", Json{{"totp", code_now()}}.dump(), {pending}).status, 401);

  // A pending sign-in lasts five minutes.
  s = Begin();
  cb = Callback(s, Sign(Claims(s.nonce)));
  const std::string late = "Cookie: brevane_sso_2fa=" + CookieValue(cb, "brevane_sso_2fa");
  // One second past the limit. The code sent next is computed after this step and fits the new
  // time, so the refusal is due to the age of the sign-in.
  Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  Response expired = Do("POST", "/api/auth/sso/totp", Json{{"totp", code_now()}}.dump(), {late});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.Error(), "this sign-in has expired: sign in again");
  // The status no longer offers the code prompt, so a page does not keep asking for a code that
  // cannot be accepted.
  EXPECT_FALSE(Do("GET", "/api/auth/status", "", {late}).JSON().contains("sso_totp"));

  // An account locked while its code is asked for: the pending sign-in ends.
  s = Begin();
  cb = Callback(s, Sign(Claims(s.nonce)));
  const std::string then_locked = "Cookie: brevane_sso_2fa=" + CookieValue(cb, "brevane_sso_2fa");
  // The account is read again because the first sign-in stored a subject in it. Saving the older
  // copy in ann would wipe that link.
  store::User now_locked = *store_->GetUser(ann.id);
  now_locked.disabled = true;
  ASSERT_TRUE(store_->UpdateUser(now_locked));
  Response lock = Do("POST", "/api/auth/sso/totp", Json{{"totp", code_now()}}.dump(), {then_locked});
  // The code is right, so the 403 comes from the lock, which is checked again at this second step
  // and not just at the callback.
  EXPECT_EQ(lock.status, 403);
  EXPECT_EQ(lock.Error(), "account is locked");
  EXPECT_NE(SetCookieLine(lock, "brevane_sso_2fa").find("Max-Age=0"), std::string::npos);
  // The old cookie is sent once more to show that the pending sign-in was dropped on the server
  // too, not just cleared in the browser.
  EXPECT_EQ(Do("POST", "/api/auth/sso/totp", Json{{"totp", code_now()}}.dump(), {then_locked}).Error(),
            "this sign-in has expired: sign in again");
}

// Roles are worked out again at every sign-in, so a change of groups at the provider takes effect
// with the next one, except where it would leave no admin.
TEST_F(SSOTest, RolesFollowTheClaimAndTheLastAdminStays) {
  store::User ops = MakeUser("ops", "viewer");
  ops.email = "ops@example.com";
  ASSERT_TRUE(store_->UpdateUser(ops));
  admin_.email = "root@example.com";
  // An admin with a password is never linked by the address alone: root linked this provider
  // account from the profile page before.
  admin_.sso_subject = fake_.url() + " r1";
  ASSERT_TRUE(store_->UpdateUser(admin_));
  // The dot in the claim name leads into a nested object: the groups are read from "groups" inside
  // "realm". The lists are split at commas, so "Backup Admins" stays one value with its space.
  Enable({{"role_claim", "realm.groups"},
          {"admin_values", "Backup Admins, ops-leads"},
          {"viewer_values", "staff"}});
  // Runs a whole flow with the given groups nested as the role claim expects them.
  auto signin = [&](const std::string& sub, const std::string& email, Json groups) {
    Started s = Begin();
    return Callback(s, Sign(Claims(s.nonce, {{"sub", sub}, {"email", email}, {"realm", {{"groups", groups}}}})));
  };
  // "staff" maps to viewer and "backup admins" to admin, so this makes ops an admin. The sign-in
  // also links o1, by which ops is found from here on.
  EXPECT_EQ(signin("o1", "ops@example.com", Json::array({"staff", "backup admins"})).status, 302);
  EXPECT_EQ(store_->GetUser(ops.id)->role, "admin") << "the highest matching role wins, without regard to case";
  Response none = signin("o1", "ops@example.com", Json::array({"nobody"}));
  // A linked account is refused as well when no group matches; it does not fall back to the role
  // it has.
  EXPECT_EQ(none.status, 403);
  EXPECT_NE(none.body.find("ops@example.com is in none of the groups allowed to sign in (claim &#34;realm.groups&#34;)"),
            std::string::npos);
  // Two enabled admins: one of them may be demoted; the last one keeps the role.
  EXPECT_EQ(signin("o1", "ops@example.com", Json::array({"staff"})).status, 302);
  // Root is still an enabled admin at this point, which is why ops may lose the role.
  EXPECT_EQ(store_->GetUser(ops.id)->role, "viewer");
  EXPECT_EQ(signin("r1", "root@example.com", Json::array({"staff"})).status, 302);
  // Root is now the last admin. The sign-in itself succeeds, but the demotion to viewer is not
  // carried out.
  EXPECT_EQ(store_->GetUser(admin_.id)->role, "admin");
  auto audit = store_->ListAudit(10, 0, "SSO role mapping");
  ASSERT_TRUE(audit);
  // The two changes are those of ops, to admin and back to viewer. The refused sign-in and root's
  // kept role add none.
  EXPECT_EQ(audit->total, 2);
}

// The steps build on each other: each put changes the stored settings that the next one starts
// from.
TEST_F(SSOTest, SettingsMaskTheSecretAndDemandItAgainWhenTheProviderMoves) {
  Enable();
  auto get = [&] { return Do("GET", "/api/settings/sso", "", {admin_creds_.cookie}); };
  // Sends just the fields given. Fields left out keep their stored value, which is why a put
  // without client_secret still counts as keeping the secret.
  auto put = [&](const Json& b) {
    return Do("PUT", "/api/settings/sso", b.dump(), {admin_creds_.cookie, admin_creds_.csrf});
  };
  Response g = get();
  // The mask stands in for a stored secret, so the form can be sent back without the browser ever
  // having seen it.
  EXPECT_EQ(g.JSON()["client_secret"], "__SECRET_UNCHANGED__");
  EXPECT_EQ(g.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(g.JSON()["redirect_url"], "http://127.0.0.1/api/auth/sso/callback");
  EXPECT_EQ(g.JSON()["scopes"], "openid email profile");

  // The mask keeps the secret.
  Response kept = put({{"client_secret", "__SECRET_UNCHANGED__"}, {"button_label", "\nCompany login\n"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(store_->GetSSO().client_secret, "s3cret");
  // Line breaks at the ends are trimmed away. One in the middle is refused, as the table of
  // invalid values below shows.
  EXPECT_EQ(store_->GetSSO().button_label, "Company login");

  // A kept secret may not follow the settings to another provider or client.
  const std::string reenter = "re-enter the client secret when changing the issuer URL or the client ID";
  EXPECT_EQ(put({{"client_id", "other"}, {"client_secret", "__SECRET_UNCHANGED__"}}).Error(), reenter);
  EXPECT_EQ(put({{"issuer", "https://evil.example.com"}}).Error(), reenter);
  EXPECT_EQ(Do("POST", "/api/settings/sso/test", Json{{"issuer", "https://evil.example.com"}}.dump(),
               {admin_creds_.cookie, admin_creds_.csrf}).Error(),
            reenter);
  // The refused requests stored nothing.
  EXPECT_EQ(store_->GetSSO().client_id, "brv");
  // A trailing slash is the same issuer; a new secret may come with a new client id.
  EXPECT_EQ(put({{"issuer", fake_.url() + "/"}}).status, 200);
  EXPECT_EQ(put({{"client_id", "other"}, {"client_secret", "n3w"}}).status, 200);
  // A secret sent along replaces the old one, so no kept secret moves to the new client.
  EXPECT_EQ(store_->GetSSO().client_secret, "n3w");
  // An empty secret removes it.
  EXPECT_EQ(put({{"client_secret", ""}}).JSON()["client_secret"], "");

  // The secret was removed just before, so a changed issuer gets as far as its own check instead
  // of the demand to enter the secret again. The label of 61 characters is one over the limit.
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"issuer", "http://10.0.0.1/x"}, {"client_secret", ""}}, "issuer URL: http://10.0.0.1/x must use https"},
      {{{"issuer", "https://id.example.com/?a=1"}}, "the issuer URL cannot have a query or a fragment"},
      {{{"button_label", "two\nlines"}}, "the button label must be one line of at most 60 characters"},
      {{{"button_label", std::string(61, 'x')}}, "the button label must be one line of at most 60 characters"},
      {{{"email_claim", "e mail"}}, "invalid claim name \"e mail\""},
      {{{"allowed_domains", "ok.com, -bad.com"}}, "invalid email domain \"-bad.com\""},
      {{{"default_role", "root"}}, "invalid default role"},
      {{{"admin_values", std::string(2001, 'a')}}, "the role values are too long"},
      {{{"enabled", true}, {"client_id", ""}}, "enter the issuer URL and the client ID to turn single sign-on on"},
  };
  // Each message has to match in full, so a value refused for a different reason fails here.
  for (const Case& c : cases) EXPECT_EQ(put(c.body).Error(), c.error) << c.body.dump();

  // Checks how accepted values are tidied before they are stored: lists may be split by commas,
  // semicolons or line breaks and come back joined by a comma and a space.
  Response norm = put({{"enabled", false},
                       {"scopes", "email profile"},
                       {"email_claim", "email"},
                       {"allowed_domains", "@Example.COM; b.org"},
                       {"admin_values", "a; b\nc"}});
  ASSERT_EQ(norm.status, 200) << norm.body;
  // A list without "openid" gets it put in front, as OpenID Connect requires that scope.
  EXPECT_EQ(norm.JSON()["scopes"], "openid email profile");
  // "email" is the default claim, so it is stored as empty.
  EXPECT_EQ(norm.JSON()["email_claim"], "");
  // The leading "@" is dropped and the domain is lowercased.
  EXPECT_EQ(norm.JSON()["allowed_domains"], "example.com, b.org");
  EXPECT_EQ(norm.JSON()["admin_values"], "a, b, c");
  // The list already holds "openid", so its order is left as entered.
  EXPECT_EQ(put({{"scopes", "profile openid"}}).JSON()["scopes"], "profile openid");
  // Blank scopes are stored empty and shown (and used) as the default.
  EXPECT_EQ(put({{"scopes", " \t "}}).JSON()["scopes"], "openid email profile");
  // Storing nothing for blank scopes keeps them tied to the default instead of freezing a copy of
  // it.
  EXPECT_EQ(store_->GetSSO().scopes, "");

  // Discovery failures leave the stored settings alone.
  Response bad = put({{"enabled", true}, {"issuer", "http://127.0.0.1:1"}, {"client_secret", ""}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.Error().starts_with("the identity provider cannot be used: discovery: ")) << bad.Error();
  // The trailing slash is from the earlier put: the issuer is stored as entered, although it
  // counts as the same provider.
  EXPECT_EQ(store_->GetSSO().issuer, fake_.url() + "/");

  // Only admins reach the settings.
  store::User op = MakeUser("op", "operator");
  EXPECT_EQ(Do("GET", "/api/settings/sso", "", {MakeSession(op).cookie}).status, 403);
}

// Enable is not called here, so the settings under test come from the form alone and the stored
// ones must still be empty at the end.
TEST_F(SSOTest, TheTestRunsTheFormsSettingsAndSignsNobodyIn) {
  store::User ann = MakeUser("ann", "viewer");
  ann.email = "ann@example.com";
  ASSERT_TRUE(store_->UpdateUser(ann));
  auto test = [&](const Json& body) {
    return Do("POST", "/api/settings/sso/test", body.dump(), {admin_creds_.cookie, admin_creds_.csrf});
  };
  EXPECT_EQ(test({{"client_id", "brv"}}).Error(), "enter the issuer URL and the client ID first");
  // Single sign-on is off in the form and in the store. The test has to work anyway, so that an
  // admin can try the settings before turning them on.
  const Json form = {{"enabled", false}, {"issuer", fake_.url()}, {"client_id", "brv"}, {"client_secret", "s"},
                     {"role_claim", "groups"}, {"viewer_values", "staff"}};
  // The claims are laid over the defaults, which name ann's address. The group decides between the
  // first two outcomes: "staff" maps to viewer and "guests" to nothing.
  struct Case {
    std::string name;
    Json claims;  // null: the provider refuses
    std::string title, alert;
  } cases[] = {
      {"passes", {{"groups", Json::array({"staff"})}}, "SSO test passed",
       "The ID token was verified. Signing in with this provider account uses the account ann (found by its email "
       "address, linked from now on)."},
      {"would be refused", {{"groups", Json::array({"guests"})}}, "SSO works, but this account would be refused",
       "ann@example.com is in none of the groups allowed to sign in"},
      {"fails", nullptr, "SSO test failed", "the ID token&#39;s nonce does not match this sign-in"},
  };
  for (const Case& c : cases) {
    Response t = test(form);
    ASSERT_EQ(t.status, 200) << t.body;
    EXPECT_EQ(t.JSON()["redirect_url"], "http://127.0.0.1/api/auth/sso/callback");
    // Filled in by hand because the test endpoint answers with JSON that holds the provider's
    // address, where a normal start redirects.
    Started s;
    s.url = t.JSON()["url"].get<std::string>();
    s.state = QueryParam(s.url, "state");
    s.challenge = QueryParam(s.url, "code_challenge");
    s.cookie = CookieValue(t, "brevane_sso");
    // A case without claims gets a token with a wrong nonce, which makes the check of the ID token
    // fail.
    const std::string nonce = c.claims.is_null() ? "other" : QueryParam(s.url, "nonce");
    Response page = Callback(s, Sign(Claims(nonce, c.claims.is_null() ? Json::object() : c.claims)));
    // Even a failed test answers 200, since the page reports a result and does not refuse a
    // sign-in.
    EXPECT_EQ(page.status, 200) << c.name;
    EXPECT_NE(page.body.find("<h2>" + c.title + "</h2>"), std::string::npos) << c.name << "\n" << page.body;
    EXPECT_NE(page.body.find(c.alert), std::string::npos) << c.name << "\n" << page.body;
    EXPECT_NE(page.body.find("Nobody was signed in. You can close this tab."), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/#/settings\""), std::string::npos);
    EXPECT_EQ(CookieValue(page, "brevane_session"), "<none>") << c.name;
  }
  // Nothing was linked, saved or counted against the address.
  EXPECT_EQ(store_->GetUser(ann.id)->sso_subject, "");
  EXPECT_FALSE(store_->GetSSO().enabled);
  EXPECT_EQ(store_->GetSSO().issuer, "");
  auto audit = store_->ListAudit(10, 0, "sso_test");
  ASSERT_TRUE(audit);
  // One entry for each of the three round trips. The request turned down for its missing issuer is
  // not among them.
  EXPECT_EQ(audit->total, 3);
}

// The start is opened by the browser as a page, so its failures have to be readable HTML and not a
// JSON error.
TEST_F(SSOTest, StartAnswersPagesWhenOffOrUnreachable) {
  Response off = Do("GET", "/api/auth/sso/start");
  EXPECT_EQ(off.status, 404);
  EXPECT_NE(off.body.find("<h2>Single sign-on is off</h2>"), std::string::npos);
  EXPECT_NE(off.body.find("<title>Single sign-on is off · Brevane</title>"), std::string::npos);
  Enable();
  // No label was saved, so the status gives the default text for the button.
  EXPECT_EQ(Do("GET", "/api/auth/status").JSON()["sso"], Json::parse(R"({"enabled":true,"label":"Sign in with SSO"})"));
  // The provider went away after discovery: an hour later the start discovers again and fails.
  fake_.SetStatus(503, "down");
  // Saving the settings already ran a discovery, whose result is used for an hour. One second more
  // makes the start ask the provider again.
  Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  Response down = Do("GET", "/api/auth/sso/start");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body.find("The identity provider cannot be reached"), std::string::npos);
  // The provider's status and text are passed on to the page, which tells an admin where to look.
  EXPECT_NE(down.body.find("HTTP 503 down"), std::string::npos) << down.body;
}

// The requests have no flow cookie, so each one fails as an expired sign-in and counts against the
// caller's address. The twentieth is still answered with 403; the limit shows on the next.
TEST_F(SSOTest, TwentyFailedCallbacksLockTheAddress) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Do("GET", "/api/auth/sso/callback?state=x").status, 403);
  Response locked = Do("GET", "/api/auth/sso/callback?state=x");
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("Too many failed sign-in attempts from this address: try again in 16 minutes."),
            std::string::npos);
}

// Behind a proxy that writes X-Real-IP, an X-Forwarded-For of the client's own does not spread
// the failed callbacks over invented addresses.
class SSOBehindRealIPProxyTest : public SSOTest {
  // The test client connects from a loopback address, so this range makes the server take it for a
  // proxy and read the client address from its headers.
  void Configure(Server& s) override { s.cfg.trusted_proxies = "127.0.0.0/8"; }
};

TEST_F(SSOBehindRealIPProxyTest, AClientWrittenForwardedForDoesNotDodgeTheAddressLimit) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Do("GET", "/api/auth/sso/callback?state=x", "",
                 {"X-Real-IP: 203.0.113.9", "X-Forwarded-For: 198.51.100." + std::to_string(i)})
                  .status,
              403);
  }
  // The forwarded address is new again, yet the request is locked out, so the count belongs to
  // 203.0.113.9.
  Response locked = Do("GET", "/api/auth/sso/callback?state=x", "",
                       {"X-Real-IP: 203.0.113.9", "X-Forwarded-For: 198.51.100.99"});
  EXPECT_EQ(locked.status, 429) << locked.body;
  // The connection comes from the same proxy, so a limit on the socket's address would have locked
  // out this client as well.
  EXPECT_EQ(Do("GET", "/api/auth/sso/callback?state=x", "", {"X-Real-IP: 203.0.113.10"}).status, 403)
      << "another client is not locked out";
}

TEST(SSOHelpers, ListsDomainsRolesAndNames) {
  // Spaces inside an item stay, since group names may contain them. Blank items are dropped, such
  // as the one between the semicolon and the line break.
  EXPECT_EQ(SSOList(" a, b c ;\n;d\r"), (std::vector<std::string>{"a", "b c", "d"}));
  // Unlike the list of role values, this one is split at spaces too, as a domain cannot contain
  // any.
  auto doms = SSODomains("@Example.COM; b.org  c.net");
  EXPECT_EQ(doms, (std::vector<std::string>{"example.com", "b.org", "c.net"}));
  EXPECT_TRUE(SSODomainAllowed(doms, "ann@example.com"));
  EXPECT_FALSE(SSODomainAllowed(doms, "ann@sub.example.com"));
  // With a limit set, a value without an "@" has no domain to compare and is refused.
  EXPECT_FALSE(SSODomainAllowed(doms, "no-at-sign"));
  // An empty list means no limit, so even a value that is no address passes.
  EXPECT_TRUE(SSODomainAllowed({}, "anything"));
  store::SSOConfig cfg;
  cfg.admin_values = "Backup Admins, ops";
  cfg.viewer_values = "staff";
  // Both sides are compared without regard to case and outer spaces.
  EXPECT_EQ(SSORole({" backup admins "}, cfg), "admin");
  // The admin role wins although "staff" comes first, so the order of the groups does not matter.
  EXPECT_EQ(SSORole({"staff", "ops"}, cfg), "admin");
  EXPECT_EQ(SSORole({"staff"}, cfg), "viewer");
  // The empty role means that nothing matched. The caller decides what follows from it; a sign-in
  // is refused.
  EXPECT_EQ(SSORole({"x"}, cfg), "");
  EXPECT_EQ(SSOScopes(cfg), (std::vector<std::string>{"openid", "email", "profile"}));
}

// The subjects and addresses are new in every case, so each sign-in creates an account and the
// name is the part under test.
TEST_F(SSOTest, NewAccountNamesComeFromTheClaimsAndAvoidTakenNames) {
  Enable({{"auto_create", true}, {"default_role", "operator"}});
  MakeUser("dba", "viewer");
  // Takes the first numbered variant as well, so that the search for a free name has to go on to
  // 3.
  MakeUser("dba-2", "viewer");
  // In the first case both spaces and the "ß" turn into one hyphen each, which leaves two at the
  // end. In the second, "ab" is too short for a name and the address is used instead. In the
  // third, "dba" and "dba-2" are taken.
  struct Case {
    Json claims;
    std::string name;
  } cases[] = {
      {{{"sub", "u1"}, {"email", "x1@example.com"}, {"preferred_username", "ops team ß"}}, "ops-team--"},
      {{{"sub", "u2"}, {"email", "x2@example.com"}, {"preferred_username", "ab"}}, "x2@example.com"},
      {{{"sub", "u3"}, {"email", "x3@example.com"}, {"preferred_username", "dba"}}, "dba-3"},
  };
  for (const Case& c : cases) {
    Started s = Begin();
    ASSERT_EQ(Callback(s, Sign(Claims(s.nonce, c.claims))).status, 302) << c.name;
    auto u = store_->GetUserByName(c.name);
    ASSERT_TRUE(u) << c.name;
    // No role claim is set up here, so the role comes from default_role.
    EXPECT_EQ(u->role, "operator");
    // The account starts without a password, so it cannot be entered by a password sign-in.
    EXPECT_EQ(u->password_hash, "");
  }
}

}  // namespace
}  // namespace brevane::api::testing
