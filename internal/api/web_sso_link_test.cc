// Single sign-on never takes over an account with a password, or an admin account, by its e-mail
// address alone: such accounts are linked by their signed-in owner from the profile page, or by
// the e-mail address once the admin turns that on.

#include <gtest/gtest.h>

#include "internal/api/sso.h"
#include "internal/api/web_fixture_test.h"
#include "internal/oidc/testing/signer.h"

namespace brevane::api::testing {
namespace {

using oidc::testing::FakeProvider;
using oidc::testing::SignJWT;
using oidc::testing::TestKey;

// A URL without a question mark makes find return npos, and npos + 1 wraps to 0, so the whole
// string is then parsed as a query.
std::string Param(const std::string& url, const std::string& key) {
  auto [values, err] = httpx::ParseQuery(url.substr(url.find('?') + 1));
  return values.Get(key);
}

// The prefix "brevane_session=" is 16 characters long, so index 16 holds the first character of
// the value. A header that clears the cookie has ';' there and does not count as a session.
bool SetsSession(const Response& r) {
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.starts_with("brevane_session=") && it->second.size() > 17 && it->second[16] != ';')
      return true;
  return false;
}

// The '=' belongs to the 12-character prefix: without it, the cookie brevane_sso_2fa would match
// too.
std::string FlowCookie(const Response& r) {
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.starts_with("brevane_sso=")) {
      std::string v = it->second.substr(12);
      return v.substr(0, v.find(';'));
    }
  }
  return "";
}

class SSOLinkTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // RoundTrip signs with this key under the same id, "k1", so the provider has to publish its
    // public half before a token can be verified.
    key_ = TestKey::RSA("k1");
    fake_.SetKeys(Json::array({key_.JWK("sig")}));
    Start();
    admin_ = MakeUser("root", "admin", "correct horse");
    admin_.email = "boss@example.com";
    // MakeUser hands back a copy, so the address reaches the store through this update.
    ASSERT_TRUE(store_->UpdateUser(admin_));
    admin_creds_ = MakeSession(admin_);
  }

  void Enable(bool link_by_email) {
    // Account creation is on throughout, so a refused address shows that the refusal also holds
    // back a new account, not just the link.
    Json body = {{"enabled", true},           {"issuer", fake_.url()}, {"client_id", "brv"},
                 {"client_secret", "s3cret"}, {"auto_create", true},   {"link_by_email", link_by_email}};
    Response r = Do("PUT", "/api/settings/sso", body.dump(), {admin_creds_.cookie, admin_creds_.csrf});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON()["link_by_email"], link_by_email);
  }

  // Starts a flow (with the given headers) and comes back from the provider with these claims.
  Response RoundTrip(const std::string& target, const std::vector<std::string>& headers, const Json& claims) {
    Response start = Do("GET", target, "", headers);
    // A refused start has no Location to read. Returning it as it is lets a caller check the 403
    // of the start as if it were the end of the trip.
    if (start.status != 302) return start;
    const std::string url = start.Header("Location");
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    // There is no default "sub" or "email": each caller names the provider account it plays. The
    // nonce is copied from the start's redirect, as a real provider would do.
    Json c = {{"iss", fake_.url()},           {"aud", "brv"},          {"exp", now + 300}, {"iat", now},
              {"nonce", Param(url, "nonce")}, {"email_verified", true}};
    // The caller's claims come last and so replace a default of the same name.
    for (auto it = claims.begin(); it != claims.end(); ++it) c[it.key()] = it.value();
    fake_.SetToken(
        200,
        {{"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", SignJWT(key_, "RS256", c, "k1")}},
        Param(url, "code_challenge"));
    // The callback carries the flow cookie but no session cookie, even when linking. The account
    // to link must therefore come from what the start recorded for this flow.
    return Do("GET", "/api/auth/sso/callback?state=" + Param(url, "state") + "&code=c0de", "",
              {"Cookie: brevane_sso=" + FlowCookie(start)});
  }

  FakeProvider fake_;
  TestKey key_;
  store::User admin_;
  SessionCreds admin_creds_;
};

// Each case signs in with a verified address that belongs to exactly one account, then reads that
// account back to see whether the provider's subject was stored.
TEST_F(SSOLinkTest, AnEmailAloneLinksOnlyPasswordlessNonAdminAccounts) {
  store::User pw = MakeUser("pat", "operator", "pat's long password");
  pw.email = "pat@example.com";
  ASSERT_TRUE(store_->UpdateUser(pw));
  store::User sso_admin = MakeUser("sam", "admin");
  sso_admin.email = "sam@example.com";
  ASSERT_TRUE(store_->UpdateUser(sso_admin));
  store::User plain = MakeUser("val", "viewer");
  plain.email = "val@example.com";
  ASSERT_TRUE(store_->UpdateUser(plain));

  struct Case {
    std::string what;
    bool link_by_email;
    std::string sub, email;
    int64_t user_id;
    bool linked;
  };
  // The order matters for pat: the same subject is refused first and linked in the last case,
  // which works because the refusal left the account's subject empty.
  const Case cases[] = {
      {"the password admin", false, "s-boss", "boss@example.com", admin_.id, false},
      {"a password operator", false, "s-pat", "pat@example.com", pw.id, false},
      {"a password-less admin", false, "s-sam", "sam@example.com", sso_admin.id, false},
      {"a password-less viewer", false, "s-val", "val@example.com", plain.id, true},
      {"a password operator, opted in", true, "s-pat", "pat@example.com", pw.id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The setting is saved anew for each case, so the last one runs with linking by address turned
    // on.
    Enable(c.link_by_email);
    Response r = RoundTrip("/api/auth/sso/start", {}, {{"sub", c.sub}, {"email", c.email}});
    const std::string subject = store_->GetUser(c.user_id)->sso_subject;
    if (c.linked) {
      EXPECT_EQ(r.status, 302) << r.body;
      // A link is stored as the issuer URL, a space and the provider's "sub", so equal subjects
      // from two providers stay apart.
      EXPECT_EQ(subject, fake_.url() + " " + c.sub);
    } else {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_NE(r.body.find("is not linked by its email address alone"), std::string::npos) << r.body;
      EXPECT_EQ(subject, "");
      EXPECT_FALSE(SetsSession(r));
    }
  }
  // Nothing was created for the refused addresses either.
  EXPECT_EQ(store_->ListUsers()->size(), 4u);
}

TEST_F(SSOLinkTest, TheSignedInUserLinksFromTheProfile) {
  Enable(false);
  store::User pat = MakeUser("pat", "operator", "pat's long password");
  pat.email = "pat@example.com";
  ASSERT_TRUE(store_->UpdateUser(pat));
  SessionCreds creds = MakeSession(pat);
  // The fixture keeps the token as a full header line. The start is a plain GET that takes it in
  // the query, so the header name is cut off first.
  const std::string csrf = creds.csrf.substr(std::string("X-CSRF-Token: ").size());
  const std::string link = "/api/auth/sso/start?link=1&csrf=" + csrf;

  // No session, or no CSRF token in the address: nothing starts.
  EXPECT_EQ(RoundTrip(link, {}, {{"sub", "p1"}}).status, 403);
  // A valid session with a wrong token is refused too, so another site cannot start a link merely
  // by sending the browser to this address.
  EXPECT_EQ(RoundTrip("/api/auth/sso/start?link=1&csrf=wrong", {creds.cookie}, {{"sub", "p1"}}).status, 403);
  EXPECT_EQ(store_->GetUser(pat.id)->sso_subject, "");

  // The provider's address need not match the account's: the owner vouches for the link.
  Response done = RoundTrip(link, {creds.cookie}, {{"sub", "p1"}, {"email", "pat.private@example.org"}});
  // Linking ends on a page with status 200, unlike a sign-in, which redirects with 302.
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("Single sign-on linked"), std::string::npos) << done.body;
  EXPECT_EQ(store_->GetUser(pat.id)->sso_subject, fake_.url() + " p1");

  // From now on that provider account signs in as pat.
  Response in = RoundTrip("/api/auth/sso/start", {}, {{"sub", "p1"}, {"email", "pat.private@example.org"}});
  // No account has this address, so pat is found by the stored subject and not by e-mail.
  EXPECT_EQ(in.status, 302) << in.body;
  EXPECT_TRUE(SetsSession(in));

  // A provider account already linked to someone else is not moved.
  SessionCreds root = admin_creds_;
  const std::string root_csrf = root.csrf.substr(std::string("X-CSRF-Token: ").size());
  Response taken = RoundTrip("/api/auth/sso/start?link=1&csrf=" + root_csrf, {root.cookie},
                             {{"sub", "p1"}, {"email", "x@example.com"}});
  // Root has a valid session and token here, so the refusal comes from p1 being taken. Both
  // accounts are read back to show that neither link changed.
  EXPECT_EQ(taken.status, 403);
  EXPECT_NE(taken.body.find("already linked to the account pat"), std::string::npos) << taken.body;
  EXPECT_EQ(store_->GetUser(admin_.id)->sso_subject, "");
  EXPECT_EQ(store_->GetUser(pat.id)->sso_subject, fake_.url() + " p1");
}

}  // namespace
}  // namespace brevane::api::testing
