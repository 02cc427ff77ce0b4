// Browser authorisation of the cloud drives, against a token endpoint and a Graph stand-in of our own.

#include "internal/storage/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/timeutil.h"
#include "internal/storage/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using testing::HttpAnswer;
using testing::HttpRequest;
using testing::TinyHttpServer;

// Splits an address at its first '?' and decodes the rest with ParseQuery. A repeated key keeps
// its first value, because emplace does not overwrite. If decoding fails, the test is marked as
// failed but goes on with an empty map, so later lookups give empty strings.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  auto q = ParseQuery(url.substr(url.find('?') + 1));
  EXPECT_TRUE(q.has_value());
  std::map<std::string, std::string> out;
  if (q) {
    for (const auto& [k, v] : *q) out.emplace(k, v);
  }
  return out;
}

TEST(OAuthStartTest, RefusesTypesWithoutOAuthAndMissingClient) {
  auto m = NewOAuthManager();
  // A client ID is supplied here, so the refusal can only come from the storage type.
  auto r = m->Start("s3", {{"client_id", "x"}}, "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "type s3 does not support OAuth");
  // A client ID of nothing but blanks counts as missing.
  r = m->Start("gdrive", {{"client_id", "  \t"}}, "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Message(),
      "enter the Client ID (and Client Secret, if any) before authorizing in the browser, or run rclone "
      "authorize and paste the token");
  // An empty secret is accepted: only the client ID is required to start.
  EXPECT_TRUE(m->Start("dropbox", {{"client_id", "app"}, {"client_secret", ""}}, "", 1).has_value());
}

TEST(OAuthStartTest, AuthorizationAddressPerProvider) {
  auto m = NewOAuthManager();
  struct Case {
    std::string type;
    std::map<std::string, std::string> settings;
    std::string host_prefix, redirect, scope;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"gdrive",
       {{"client_id", " cid "}},
       "https://accounts.google.com/",
       "http://127.0.0.1:53682/",
       "https://www.googleapis.com/auth/drive",
       {{"access_type", "offline"}, {"prompt", "consent"}}},
      {"gdrive",
       {{"client_id", "cid"}, {"scope", "drive.file"}},
       "https://accounts.google.com/",
       "http://127.0.0.1:53682/",
       "https://www.googleapis.com/auth/drive.file",
       {{"prompt", "consent"}}},
      {"onedrive",
       {{"client_id", "cid"}},
       "https://login.microsoftonline.com/common/oauth2/v2.0/",
       "http://localhost:53682/",
       "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access",
       {{"prompt", "select_account"}}},
      {"dropbox",
       {{"client_id", "cid"}},
       "https://www.dropbox.com/",
       "http://localhost:53682/",
       "files.metadata.write files.content.write files.content.read account_info.read",
       {{"token_access_type", "offline"}}},
  };
  // The first case passes " cid " and still expects "cid", so the ID is trimmed before it goes
  // into the address. The second gives the short scope "drive.file" and expects it expanded to the
  // full googleapis.com address.
  for (const auto& c : cases) {
    auto r = m->Start(c.type, c.settings, "", 7);
    ASSERT_TRUE(r.has_value()) << c.type << ": " << r.error().Message();
    EXPECT_THAT(r->auth_url, StartsWith(c.host_prefix)) << c.type;
    EXPECT_EQ(r->redirect, c.redirect);
    EXPECT_EQ(r->state.size(), 32u);
    auto q = QueryOf(r->auth_url);
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["client_id"], "cid");
    // The address must carry the same redirect that Start returns, since an OAuth provider matches
    // it against the one registered for the client.
    EXPECT_EQ(q["redirect_uri"], c.redirect);
    EXPECT_EQ(q["state"], r->state);
    // QueryOf has already decoded the value, so several scopes appear here as one string separated
    // by spaces.
    EXPECT_EQ(q["scope"], c.scope);
    EXPECT_EQ(q["code_challenge_method"], "S256");
    // SHA-256 gives 32 bytes, or 256 bits; at 6 bits a character, unpadded base64 needs 43
    // characters.
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    // Only the listed extras are checked. A parameter absent from the address reads as an empty
    // string through operator[] and so fails the comparison.
    for (const auto& [k, v] : c.params) EXPECT_EQ(q[k], v) << c.type << " " << k;
  }
  // A redirect given by the caller replaces the loopback default both in the returned value and in
  // the address.
  auto own = m->Start("gdrive", {{"client_id", "cid"}}, "https://backup.example/oauth/callback", 7);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->redirect, "https://backup.example/oauth/callback");
  EXPECT_EQ(QueryOf(own->auth_url)["redirect_uri"], "https://backup.example/oauth/callback");
}

// Covers bare codes, full addresses and lone query strings. In the second case "c%2F1+2" decodes
// to "c/1 2", and the fragment is cut off first, so its "code=zzz" is never seen. A bare code may
// contain a slash, as "4/0AbCdEf" does, without being taken for an address.
TEST(ParseCallbackTest, Cases) {
  struct Case {
    std::string in, code, state, error;
  } cases[] = {
      {"  4/0AbCdEf  ", "4/0AbCdEf", "", ""},
      {"http://127.0.0.1:53682/?state=st4te&code=c%2F1+2&scope=x#frag=code=zzz", "c/1 2", "st4te", ""},
      {"code=only", "only", "", ""},
      {"http://localhost:53682/?error=access_denied&error_description=User+said+no", "", "",
       "the provider returned an error: access_denied User said no"},
      {"http://localhost:53682/?error=access_denied", "", "",
       "the provider returned an error: access_denied "},
      {"?code=a&code=b&state=s", "a", "s", ""},
      {"", "", "", "empty input"},
      {" \n ", "", "", "empty input"},
      {"http://x/?code=%zz", "", "", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto r = ParseCallback(c.in);
    // A non-empty error text marks a case that must fail. The message joins error and description
    // with a space, which is why it ends in a blank when there is no description.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->code, c.code) << c.in;
    EXPECT_EQ(r->state, c.state) << c.in;
  }
}

TEST(RcloneTokenTest, Forms) {
  OAuthToken t;
  t.access_token = "at";
  // The whole text is compared, so the order of the keys is part of the expectation. The untouched
  // expiry is the epoch value and comes out as the year 1 form.
  EXPECT_EQ(RcloneToken(t), R"({"access_token":"at","token_type":"Bearer","expiry":"0001-01-01T00:00:00Z"})");
  t.token_type = "bearer";
  t.refresh_token = "rt";
  // A fraction of a second is kept without trailing zeros; the whole second further down is
  // written with no fraction at all.
  t.expiry = *base::ParseRFC3339("2030-05-06T07:08:09.25Z");
  EXPECT_EQ(
      RcloneToken(t),
      R"({"access_token":"at","token_type":"bearer","refresh_token":"rt","expiry":"2030-05-06T07:08:09.25Z"})");
  t.expiry = *base::ParseRFC3339("2030-05-06T07:08:09Z");
  EXPECT_THAT(RcloneToken(t), HasSubstr(R"("expiry":"2030-05-06T07:08:09Z")"));
  // Reads the written text back, so that the writer and tokenExpiry agree on the format.
  EXPECT_EQ(tokenExpiry(RcloneToken(t)), t.expiry);
}

TEST(AccessTokenFromTest, Cases) {
  // The JSON object is found even with other text on both sides, as happens when terminal output
  // is pasted.
  EXPECT_EQ(AccessTokenFrom("here: {\"access_token\": \"abc\", \"expiry\": \"x\"} ok"), "abc");
  EXPECT_EQ(AccessTokenFrom("{\"token_type\":\"Bearer\"}"), "");
  EXPECT_EQ(AccessTokenFrom("plain text"), "");
  // A value that is not a string yields an empty token instead of an exception.
  EXPECT_EQ(AccessTokenFrom("{\"access_token\": 5}"), "");
  EXPECT_EQ(AccessTokenFrom(""), "");
}

// A provider: its token endpoint checks the PKCE pair and the form; its Graph answers with a drive.
class OAuthExchangeTest : public ::testing::Test {
 protected:
  // The server comes first because the endpoint addresses depend on it. The manager holds only a
  // pointer to clock_, which is declared before m_ and therefore outlives it.
  void SetUp() override {
    server_ = std::make_unique<TinyHttpServer>([this](const HttpRequest& r) { return Answer(r); });
    OAuthManager::Options o;
    o.clock = &clock_;
    // All three types share one token endpoint, so any difference between them comes from the
    // manager.
    for (const char* t : {"gdrive", "onedrive", "dropbox"}) {
      o.endpoints[t] = {server_->url("/authorize"), server_->url("/token")};
    }
    o.graph_drive_url = server_->url("/graph/me/drive");
    m_ = NewOAuthManager(std::move(o));
  }

  // The server's thread reads the fixture: it stops before the fixture's members go.
  void TearDown() override { server_.reset(); }

  // Runs on the server's thread and is steered by the fixture's fields, so a test sets those
  // before it calls Exchange. Any target other than the Graph path is treated as a token request.
  HttpAnswer Answer(const HttpRequest& r) {
    if (r.target == "/graph/me/drive") {
      if (!graph_ok_) return {401, R"({"error":{"code":"InvalidAuthenticationToken"}})"};
      // The drive is given only for the token issued below, which proves that Exchange passes the
      // new access token on to the lookup.
      if (r.headers.find("Authorization: Bearer access-1") == std::string::npos) return {403, "{}"};
      return {200, R"({"id":"drv-9","driveType":"business","owner":{"user":{"displayName":"Ada L."}}})"};
    }
    if (token_delay_.count() > 0) std::this_thread::sleep_for(token_delay_);
    auto form = ParseQuery(r.body);
    std::map<std::string, std::string> f;
    if (form) {
      for (const auto& [k, v] : *form) f.emplace(k, v);
    }
    // Copied before the lookups below, because operator[] would add empty entries for fields the
    // client never sent.
    last_form_ = f;
    if (f["code"] != "good-code") return {400, R"({"error":"invalid_grant","error_description":"Bad code"})"};
    // Hashes the verifier from the form and compares it with the challenge from the authorization
    // address, as a real provider does.
    if (S256Challenge(f["code_verifier"]) != challenge_)
      return {400, R"({"error":"invalid_grant","error_description":"PKCE"})"};
    Json tok = {{"access_token", "access-1"}, {"expires_in", expires_in_}};
    // A switched-off field is left out of the answer entirely, not sent empty.
    if (with_refresh_) tok["refresh_token"] = "refresh-1";
    if (!token_type_.empty()) tok["token_type"] = token_type_;
    return {200, tok.dump()};
  }

  // Starts a session and remembers its challenge for the token endpoint. Only the latest challenge
  // is kept, so a good code succeeds only for the session begun last.
  OAuthManager::Started Begin(const std::string& type, int64_t user = 1) {
    auto r = m_->Start(type, {{"client_id", "cid"}, {"client_secret", "csecret"}}, "", user);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    challenge_ = QueryOf(r->auth_url)["code_challenge"];
    return *r;
  }

  // Time stands still unless a test advances it, so expiries are exact: midnight plus 3600 seconds
  // is 01:00:00Z.
  base::FakeClock clock_{*base::ParseRFC3339("2030-01-01T00:00:00Z")};
  std::unique_ptr<TinyHttpServer> server_;
  std::unique_ptr<OAuthManager> m_;
  std::string challenge_;
  std::map<std::string, std::string> last_form_;
  bool graph_ok_ = true;
  bool with_refresh_ = true;
  std::string token_type_ = "Bearer";
  // Held as JSON so that a test can send a number, a fraction, a string or null.
  Json expires_in_ = 3600;
  std::chrono::milliseconds token_delay_{0};
};

TEST_F(OAuthExchangeTest, CodeBecomesAnRcloneToken) {
  auto s = Begin("gdrive");
  // Polling before the exchange reports neither a result nor an error, which is how a waiting
  // session looks.
  auto pending = m_->Result(s.state, 1);
  EXPECT_FALSE(pending.done);
  EXPECT_FALSE(pending.result.has_value());
  EXPECT_EQ(pending.error, "");

  auto r = m_->Exchange(base::Background(), s.state, "good-code", 1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(
      r->token,
      R"({"access_token":"access-1","token_type":"Bearer","refresh_token":"refresh-1","expiry":"2030-01-01T01:00:00Z"})");
  EXPECT_TRUE(r->drive_id.empty());
  // Empty drive fields are left out of the JSON, so a Google Drive result has the token alone.
  EXPECT_EQ(Json(*r).dump(), Json({{"token", r->token}}).dump());
  EXPECT_EQ(last_form_["grant_type"], "authorization_code");
  // OAuth requires the token request to repeat the redirect used in the authorization address.
  EXPECT_EQ(last_form_["redirect_uri"], "http://127.0.0.1:53682/");
  EXPECT_EQ(last_form_["client_id"], "cid");
  EXPECT_EQ(last_form_["client_secret"], "csecret");

  auto done = m_->Result(s.state, 1);
  EXPECT_TRUE(done.done);
  ASSERT_TRUE(done.result.has_value());
  EXPECT_EQ(done.result->token, r->token);
  EXPECT_TRUE(m_->Result(s.state, 1).done) << "the session keeps its result";
}

TEST_F(OAuthExchangeTest, TokenWithoutRefreshOrTypeAndOneDriveLookup) {
  with_refresh_ = false;
  token_type_ = "";
  auto s = Begin("onedrive");
  auto r = m_->Exchange(base::Background(), s.state, "good-code", 1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // A missing type becomes "Bearer", and a missing refresh token leaves no key behind.
  EXPECT_EQ(r->token, R"({"access_token":"access-1","token_type":"Bearer","expiry":"2030-01-01T01:00:00Z"})");
  EXPECT_EQ(r->drive_id, "drv-9");
  EXPECT_EQ(r->drive_type, "business");
  EXPECT_EQ(r->account, "Ada L.");
  EXPECT_EQ(
      Json(*r).dump(),
      Json({{"token", r->token}, {"drive_id", "drv-9"}, {"drive_type", "business"}, {"account", "Ada L."}})
          .dump());

  // Graph now answers 401 while the token endpoint still works. Exchange must keep the token and
  // leave the drive fields empty; the direct call below shows the error that it drops.
  graph_ok_ = false;
  s = Begin("onedrive");
  r = m_->Exchange(base::Background(), s.state, "good-code", 1);
  ASSERT_TRUE(r.has_value()) << "a failed drive lookup does not fail the exchange";
  EXPECT_TRUE(r->drive_id.empty() && r->drive_type.empty() && r->account.empty());
  auto direct = DiscoverOneDriveAt(base::Background(), server_->url("/graph/me/drive"), "access-1");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Message(), "graph: HTTP 401");
}

// The provider's lifetime of the token in any JSON form; one past what the clock holds (a float
// such as 1e300, whose cast to an integer is undefined) is taken as ten years, not wrapped. A
// token without a lifetime carries the zero time, which the token's reader takes as "no expiry".
TEST_F(OAuthExchangeTest, TokenLifetimeInEveryFormTheProviderSends) {
  const char* const kNone = "0001-01-01T00:00:00Z";
  struct Case {
    Json expires_in;
    const char* expiry;
  } cases[] = {
      {7200, "2030-01-01T02:00:00Z"},
      {90.9, "2030-01-01T00:01:30Z"},
      {"60", "2030-01-01T00:01:00Z"},
      {1e300, "2040-01-09T00:00:00Z"},
      {9223372036854775807LL, "2040-01-09T00:00:00Z"},
      {-1e300, kNone},
      {0, kNone},
      {nullptr, kNone},
      {"abc", kNone},
  };
  // The clock stands at 2030-01-01T00:00:00Z. 90.9 is cut to 90 seconds, giving 00:01:30, and "60"
  // is read as a number. The oversized values are capped at ten years of 366 days, 3660 days in
  // all, which ends on 2040-01-09. Negative, zero, null and unreadable values mean no expiry.
  for (const Case& c : cases) {
    expires_in_ = c.expires_in;
    auto s = Begin("gdrive");
    auto r = m_->Exchange(base::Background(), s.state, "good-code", 1);
    ASSERT_TRUE(r.has_value()) << c.expires_in.dump() << ": " << r.error().Message();
    EXPECT_EQ(Json::parse(r->token).value("expiry", ""), c.expiry) << c.expires_in.dump();
  }
}

TEST_F(OAuthExchangeTest, FailedExchangeIsKeptForPolling) {
  auto s = Begin("dropbox");
  auto r = m_->Exchange(base::Background(), s.state, "bad-code", 1);
  ASSERT_FALSE(r.has_value());
  // The caller gets the provider's error with a prefix, while the session keeps it without one, as
  // the polling check below shows.
  EXPECT_EQ(r.error().Message(),
            "exchanging the code for a token failed: oauth2: \"invalid_grant\" \"Bad code\"");
  auto st = m_->Result(s.state, 1);
  EXPECT_TRUE(st.done);
  EXPECT_FALSE(st.result.has_value());
  EXPECT_EQ(st.error, "oauth2: \"invalid_grant\" \"Bad code\"");
}

TEST_F(OAuthExchangeTest, SessionsBelongToTheirUser) {
  auto s = Begin("gdrive", 1);
  auto r = m_->Exchange(base::Background(), s.state, "good-code", 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the authorization session belongs to a different user");
  // Another user's poll gets the same answer as for an unknown state, and done is true so that
  // polling ends.
  auto st = m_->Result(s.state, 2);
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.error, "authorization session not found");
  EXPECT_FALSE(m_->Result(s.state, 1).done) << "the owner's session is untouched";

  // An unknown state and a swept session give the same message, since neither is in the map.
  r = m_->Exchange(base::Background(), "no-such-state", "good-code", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the authorization session has expired — start the authorization again");
  r = m_->Exchange(base::Background(), s.state, "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no authorization code");
  // None of the refusals above reached the token endpoint: they are all decided before a request
  // is sent.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(OAuthExchangeTest, StartSweepsSessionsOlderThanHalfAnHour) {
  auto old_one = Begin("gdrive");
  clock_.Advance(std::chrono::minutes(2));
  auto younger = Begin("gdrive");
  clock_.Advance(std::chrono::minutes(29));
  // This third Start does the sweeping: the first session is past the 30 minute limit and goes,
  // the second is under it and stays.
  Begin("dropbox");  // 31 minutes after the first, 29 after the second
  EXPECT_EQ(m_->Result(old_one.state, 1).error, "authorization session not found");
  auto r = m_->Exchange(base::Background(), old_one.state, "good-code", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("has expired"));
  auto kept = m_->Result(younger.state, 1);
  EXPECT_FALSE(kept.done);
  EXPECT_EQ(kept.error, "");
}

TEST_F(OAuthExchangeTest, TheCallersContextLimitsTheExchange) {
  // The server waits 3 seconds and the caller allows 200 milliseconds, so the caller's deadline
  // must win over the exchange's own 30 seconds.
  token_delay_ = std::chrono::milliseconds(3000);
  auto s = Begin("gdrive");
  auto ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  auto r = m_->Exchange(ctx, s.state, "good-code", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrorKind::kDeadline)) << r.error().Message();
  // The bound lies below the server's delay, so an Exchange that waited for the answer would fail
  // here. It is measured on the steady clock because the fake one does not move.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace brevane::storage
