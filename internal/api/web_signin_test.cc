// First-run setup, password and TOTP sign-in, tokens, sign-out and the sign-in limiters, over
// real HTTP.

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <future>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

// RFC 6238 (SHA-1, 30-second steps, six digits), computed here from the base32 secret.
std::string RFC6238(const std::string& secret_b32, TimePoint t) {
  // Base32 carries five bits a character, and a byte is cut off as soon as eight are waiting. For
  // "ME": M is 12 and E is 4, so buf is 12 * 32 + 4 = 388 with 10 bits; 388 >> 2 is 97, the letter
  // a, and the last two bits are dropped.
  std::string key;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : secret_b32) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    // Padding, blanks and lower-case letters are skipped, not reported, so the secret must be in
    // upper case.
    if (v < 0) continue;
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      // Bits already used stay in the upper part of buf; the mask keeps them out of the byte, and
      // the unsigned shift lets them fall off the top.
      key += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Whole steps since the epoch: second 59 gives 1, second 60 gives 2.
  uint64_t counter = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) / 30;
  unsigned char msg[8];
  // The HMAC message is the counter in big-endian order, so it is filled from the last byte back;
  // counter 1 becomes seven zero bytes and a 1.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, 8, mac, &len);
  // The low four bits of the last byte choose where the code is read. The offset is at most 15, so
  // off + 3 is at most 18 and stays inside the 20 bytes.
  int off = mac[19] & 0x0f;
  // The top bit is masked off, which leaves a 31-bit number that reads the same signed or
  // unsigned.
  uint32_t code = ((mac[off] & 0x7fu) << 24) | (uint32_t(mac[off + 1]) << 16) | (uint32_t(mac[off + 2]) << 8) | mac[off + 3];
  char out[8];
  // Leading zeros belong to the code: 1234 is sent as 001234. Six digits and the ending zero byte
  // fit in the buffer of eight.
  std::snprintf(out, sizeof out, "%06u", code % 1000000);
  return out;
}

class SignInTest : public WebTest {};

// One account's story from first setup to sign-out. Each step uses the cookie, secret or token of
// an earlier one, and the audit check at the end counts on the failures made on the way, so steps
// cannot be moved or dropped alone.
TEST_F(SignInTest, SetupSignInTOTPTokenAndSignOut) {
  const std::string token_path = (dir_ / "setup-token").string();
  auto prep = srv_.PrepareSetup(token_path);
  ASSERT_FALSE(prep.error) << prep.error->Message();
  ASSERT_EQ(prep.token.size(), 29u);
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(token_path.c_str(), &st), 0);
  // Only the owner may read or write the file, since whoever has the token can create the first
  // admin.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file_token = TrimSpace(testutil::ReadFile(token_path));
  EXPECT_EQ(file_token, prep.token);

  EXPECT_EQ(Do("GET", "/api/auth/status").JSON()["setup_required"], true);
  // A wrong token is refused and audited; a typed token in lower case without hyphens works.
  Response bad = Do("POST", "/api/auth/setup", R"({"username":"root","password":"correct horse","setup_token":"AAAA"})");
  EXPECT_EQ(bad.status, 403);
  EXPECT_TRUE(bad.Error().starts_with("incorrect setup token: "));
  Response short_name = Do("POST", "/api/auth/setup",
                           R"({"username":"ab","password":"correct horse","setup_token":")" + file_token + "\"}");
  // A name of two characters is refused even with the right token. The refusal does not use the
  // token up: the next setup succeeds with it.
  EXPECT_EQ(short_name.status, 400);
  std::string typed = ToLower(file_token);
  std::erase(typed, '-');
  Response setup = Do("POST", "/api/auth/setup",
                      R"({"username":" root ","password":"correct horse","email":"r@example.org","setup_token":")" + typed + "\"}");
  ASSERT_EQ(setup.status, 200) << setup.body;
  // The blanks around the name in the request are gone from the stored name.
  EXPECT_EQ(setup.JSON()["user"]["username"], "root");
  EXPECT_EQ(setup.JSON()["user"]["role"], "admin");
  EXPECT_EQ(setup.JSON()["user"]["has_password"], true);
  EXPECT_EQ(setup.JSON()["csrf"].get<std::string>().size(), 32u);
  EXPECT_NE(setup.Header("Set-Cookie").find("HttpOnly"), std::string::npos);
  // stat has to fail now, because a successful setup removes the file; the text is what a failing
  // test prints.
  EXPECT_NE(::stat(token_path.c_str(), &st), 0) << "the token file stays after setup";
  // The token was right a moment ago and the name is long enough, so the 409 comes from setup
  // being done already.
  EXPECT_EQ(Do("POST", "/api/auth/setup", R"({"username":"x2y","password":"correct horse","setup_token":")" + typed + "\"}").status,
            409);
  EXPECT_EQ(Do("GET", "/api/auth/status").JSON()["setup_required"], false);

  // Password sign-in.
  Response in = Do("POST", "/api/auth/login", R"({"username":"ROOT","password":"correct horse"})");
  // The name was typed in capitals, so sign-in finds the account whatever the case.
  ASSERT_EQ(in.status, 200) << in.body;
  std::string cookie = CookieFrom(in);
  // Kept as a whole header line, ready to go beside the cookie on requests that change something.
  std::string csrf = "X-CSRF-Token: " + in.JSON()["csrf"].get<std::string>();
  Response status = Do("GET", "/api/auth/status", "", {cookie});
  EXPECT_EQ(status.JSON()["authenticated"], true);
  EXPECT_EQ(status.JSON()["user"]["username"], "root");

  // TOTP enrolment asks for the current password first.
  Response no_pw = Do("POST", "/api/me/totp/setup", R"({"password":"wrong"})", {cookie, csrf});
  EXPECT_EQ(no_pw.status, 400);
  EXPECT_EQ(no_pw.Error(), "current password is incorrect");
  Response enrol = Do("POST", "/api/me/totp/setup", R"({"password":"correct horse"})", {cookie, csrf});
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  std::string secret = enrol.JSON()["secret"];
  // 32 base32 characters are 160 bits, a 20-byte key.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_TRUE(enrol.JSON()["url"].get<std::string>().starts_with("otpauth://totp/Brevane:root?algorithm=SHA1"));
  EXPECT_TRUE(enrol.JSON()["qr"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(Do("POST", "/api/me/totp/enable", R"({"code":"000000"})", {cookie, csrf}).status, 400);
  // The code is worked out for the fixture's clock, which stands still until Advance moves it; the
  // replay check below depends on that.
  Response on = Do("POST", "/api/me/totp/enable", R"({"code":")" + RFC6238(secret, Now()) + "\"}", {cookie, csrf});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Do("GET", "/api/me", "", {cookie}).JSON()["user"]["totp_enabled"], true);

  // Sign out, then sign in with the second factor.
  Response out = Do("POST", "/api/auth/logout", "", {cookie, csrf});
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // The old cookie is sent again on purpose: sign-out must end the session on the server, not just
  // clear the browser's copy.
  EXPECT_EQ(Do("GET", "/api/me", "", {cookie}).Error(), "invalid session");
  Response ask = Do("POST", "/api/auth/login", R"({"username":"root","password":"correct horse"})");
  EXPECT_EQ(ask.status, 200);
  // The whole body is compared, so a right password alone yields neither a user nor a csrf value
  // before the second factor is given.
  EXPECT_EQ(ask.JSON(), Json::parse(R"({"totp_required":true})"));
  // The code that enabled TOTP cannot sign in within the same step.
  Response replay = Do("POST", "/api/auth/login",
                       R"({"username":"root","password":"correct horse","totp":")" + RFC6238(secret, Now()) + "\"}");
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.Error(), "incorrect two-factor code");
  // One full step further the counter is one higher, so RFC6238 gives the code of a step that has
  // not been used yet.
  Advance(std::chrono::seconds(30));
  Response in2 = Do("POST", "/api/auth/login",
                    R"({"username":"root","password":"correct horse","totp":")" + RFC6238(secret, Now()) + "\",\"remember\":true}");
  ASSERT_EQ(in2.status, 200) << in2.body;
  // With "remember" the cookie carries an expiry date, so a browser keeps it after it is closed.
  EXPECT_NE(in2.Header("Set-Cookie").find("Expires="), std::string::npos);
  cookie = CookieFrom(in2);
  csrf = "X-CSRF-Token: " + in2.JSON()["csrf"].get<std::string>();

  // An API token: asks for the password, is shown once, works as a bearer token.
  EXPECT_EQ(Do("POST", "/api/me/tokens", R"({"name":"ci","access":"full","password":"nope"})", {cookie, csrf}).Error(),
            "enter your current password to create a token");
  Response tok = Do("POST", "/api/me/tokens", R"({"name":" ci ","access":"full","password":"correct horse","expires_days":30})",
                    {cookie, csrf});
  ASSERT_EQ(tok.status, 200) << tok.body;
  std::string text = tok.JSON()["token"];
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(tok.JSON()["item"]["name"], "ci");
  // The item shows just the first ten characters, enough to tell tokens apart but not to sign in
  // with.
  EXPECT_EQ(tok.JSON()["item"]["prefix"], text.substr(0, 10));
  Response me = Do("GET", "/api/me", "", {"Authorization: Bearer " + text});
  EXPECT_EQ(me.JSON()["user"]["username"], "root");
  // No cookie was sent with this request, and a bearer answer carries no csrf value.
  EXPECT_FALSE(me.JSON().contains("csrf"));
  // Exactly one: the attempt with the wrong password left no token behind.
  EXPECT_EQ(Do("GET", "/api/me/tokens", "", {cookie}).JSON().size(), 1u);
  EXPECT_EQ(Do("POST", "/api/auth/logout", "", {cookie, csrf}).status, 200);
  EXPECT_EQ(Do("GET", "/api/me", "", {cookie}).status, 401);

  auto audit = store_->ListAudit(100, 0, "");
  ASSERT_TRUE(audit.has_value());
  std::set<std::string> actions;
  // A set, because only the presence of each action matters, not its order or how often it was
  // written.
  for (const auto& e : audit->entries) actions.insert(e.action);
  for (const char* a : {"setup_failed", "setup", "login", "2fa_enable", "login_failed", "token_create"})
    EXPECT_TRUE(actions.contains(a)) << a;
}

class LimiterTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    MakeUser("alice", "admin", "alice password");
    Start();
  }
  // Name and password go into the JSON unescaped, so they must not hold quotes or backslashes.
  // Without an ip no forwarding header is sent.
  Response Login(const std::string& name, const std::string& pw, const std::string& ip = "") {
    std::vector<std::string> h;
    if (!ip.empty()) h.push_back("X-Forwarded-For: " + ip);
    return Do("POST", "/api/auth/login", R"({"username":")" + name + R"(","password":")" + pw + "\"}", h);
  }
};

TEST_F(LimiterTest, AccountLocksAfterFiveFailuresAndReleasesAfterFifteenMinutes) {
  // Five failures are still answered 401; the sixth try is the first to get 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("alice", "wrong").status, 401) << i;
  Response locked = Login("alice", "wrong");
  EXPECT_EQ(locked.status, 429);
  // The text names one minute more than the full minutes left: 15 left reads 16, and further down
  // 1 left reads 2.
  EXPECT_EQ(locked.Error(), "too many failed sign-in attempts, try again in 16 minutes");
  // Even the right password is refused while the lock holds.
  EXPECT_EQ(Login(" ALICE ", "alice password").status, 429) << "the account key ignores case and blanks";
  Advance(std::chrono::minutes(14));
  EXPECT_EQ(Login("alice", "alice password").Error(), "too many failed sign-in attempts, try again in 2 minutes");
  // This makes 15 minutes and 1 second since the lock. The refused tries in between, one of them
  // at minute 14, have not prolonged it.
  Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  EXPECT_EQ(Login("alice", "alice password").status, 200);
}

// Each made-up account fails once, far below the five of the account lock, so only the count for
// the shared address can refuse alice, who has not failed at all.
TEST_F(LimiterTest, AddressLocksAfterTwentyFailuresAndReleasesAfterFifteenMinutes) {
  // Twenty failures across different accounts (bcrypt is slow: in parallel).
  std::vector<std::future<int>> tries;
  // Each try gets its own thread and its own copy of i.
  for (int i = 0; i < 20; ++i)
    tries.push_back(std::async(std::launch::async, [this, i] { return Login("nobody" + std::to_string(i), "x").status; }));
  // get waits for its thread, so all twenty failures are counted before alice tries.
  for (auto& t : tries) EXPECT_EQ(t.get(), 401);
  Response locked = Login("alice", "alice password");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.Error(), "too many failed sign-in attempts, try again in 16 minutes");
  Advance(std::chrono::minutes(15) + std::chrono::seconds(1));
  EXPECT_EQ(Login("alice", "alice password").status, 200);
}

TEST_F(LimiterTest, ForwardedHeadersCountOnlyBehindATrustedProxy) {
  // Without proxy trust a client cannot choose its address: rotating X-Forwarded-For does not
  // dodge the account lock.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("alice", "wrong", "10.0.0." + std::to_string(i)).status, 401);
  // Yet another address in the header, and still refused: the five failures were counted together.
  EXPECT_EQ(Login("alice", "wrong", "10.0.0.99").status, 429);
}

// Takes over alice and Login from LimiterTest; the one difference is that forwarding headers are
// now believed.
class TrustedProxyTest : public LimiterTest {
  void Configure(Server& s) override { s.cfg.trust_proxy = true; }
};

TEST_F(TrustedProxyTest, TheRightMostForwardedAddressIsTheClient) {
  // The proxy appends the real address; a client that writes its own entries (or X-Real-IP) first
  // still lands on the same key. Its own X-Real-IP is counted and audited beside it: without
  // -client-ip-header the server cannot know which of the two the proxy wrote.
  for (int i = 0; i < 5; ++i) {
    Response r = Do("POST", "/api/auth/login", R"({"username":"alice","password":"wrong"})",
                    {"X-Real-IP: 192.0.2." + std::to_string(i), "X-Forwarded-For: 198.51.100." + std::to_string(i) + ", 203.0.113.7"});
    EXPECT_EQ(r.status, 401);
  }
  // The account is the same in both calls and only the address differs, so behind a proxy the lock
  // holds for the two together, not for the account everywhere.
  EXPECT_EQ(Login("alice", "alice password", "203.0.113.7").status, 429);
  EXPECT_EQ(Login("alice", "alice password", "203.0.113.8").status, 200) << "another client is not locked out";
  auto audit = store_->ListAudit(10, 0, "login_failed");
  ASSERT_TRUE(audit.has_value());
  ASSERT_FALSE(audit->entries.empty());
  EXPECT_EQ(audit->entries.front().ip, "203.0.113.7, 192.0.2.4");
}

class SSOAdminsOnlyTest : public WebTest {};

// If the two answers differed, anyone could use this form to find out whether a guessed password
// is right, although it signs nobody in.
TEST_F(SSOAdminsOnlyTest, NonAdminGetsOneAnswerWhetherThePasswordIsRightOrNot) {
  MakeUser("olga", "operator", "olga password");
  store::SSOConfig sso;
  sso.enabled = true;
  sso.password_admins_only = true;
  ASSERT_TRUE(store_->SaveSSO(sso).has_value());
  Start();
  Response right = Do("POST", "/api/auth/login", R"({"username":"olga","password":"olga password"})");
  Response wrong = Do("POST", "/api/auth/login", R"({"username":"olga","password":"not it"})");
  EXPECT_EQ(right.status, 403);
  EXPECT_EQ(right.status, wrong.status);
  EXPECT_EQ(right.body, wrong.body);
  EXPECT_EQ(right.Error(), "sign in with single sign-on: password sign-in is for admins only");
  // Nothing is counted: the sixth try is answered alike.
  for (int i = 0; i < 5; ++i) Do("POST", "/api/auth/login", R"({"username":"olga","password":"not it"})");
  // The loop alone makes five wrong tries, enough for the account lock, so a counted failure would
  // turn this 403 into a 429.
  EXPECT_EQ(Do("POST", "/api/auth/login", R"({"username":"olga","password":"not it"})").status, 403);
}

class SessionTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    user_ = MakeUser("sam", "operator");
    Start();
  }
  store::User user_;
};

// The clock only moves forward and each step builds on the times before it: 30 seconds, then 70,
// then five minutes more, then 13 hours more.
TEST_F(SessionTest, SlidingExpiryIsCappedAndExpiredOrLockedSessionsGo) {
  auto s = MakeSession(user_);
  // Used within the minute: not touched.
  Advance(std::chrono::seconds(30));
  EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).status, 200);
  // Still the time at which the session was made, in whole seconds.
  EXPECT_EQ(store_->GetSession(s.id)->last_seen_at, std::chrono::floor<std::chrono::seconds>(base_));
  // After a minute the expiry slides to now + 12 hours.
  Advance(std::chrono::seconds(40));
  EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).status, 200);
  // 30 + 40 = 70 seconds since the last recorded use, so this request is written down and moves
  // the expiry.
  EXPECT_EQ(store_->GetSession(s.id)->expires_at, std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::hours(12));
  // A changing request without CSRF records no use.
  Advance(std::chrono::minutes(5));
  // Five minutes are well over the one-minute threshold, so a use would show as a later expiry.
  auto before = store_->GetSession(s.id)->expires_at;
  EXPECT_EQ(Do("POST", "/api/me/logout-others", "{}", {s.cookie}).status, 403);
  EXPECT_EQ(store_->GetSession(s.id)->expires_at, before);
  // Past its expiry the session is refused and deleted.
  Advance(std::chrono::hours(13));
  EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).Error(), "session has expired");
  EXPECT_FALSE(store_->GetSession(s.id).has_value());
  // A locked owner: refused and the row deleted; its token refused and kept.
  auto s2 = MakeSession(user_);
  std::string tok = MakeToken(user_, "full");
  store::User locked = user_;
  locked.disabled = true;
  // Written straight to the catalogue, past the users API, so nothing has cleaned up yet. The
  // checks below show that the lock is noticed when the session or token is next used.
  ASSERT_TRUE(store_->UpdateUser(locked).has_value());
  EXPECT_EQ(Do("GET", "/api/me", "", {s2.cookie}).Error(), "account is locked");
  EXPECT_FALSE(store_->GetSession(s2.id).has_value());
  EXPECT_EQ(Do("GET", "/api/me", "", {tok}).Error(), "account is locked");
  EXPECT_EQ(store_->ListTokens(user_.id)->size(), 1u);
  // Bearer rules: lower-case scheme is no bearer; a wrong bearer beats a good cookie.
  EXPECT_EQ(Do("GET", "/api/me", "", {"Authorization: bearer x"}).Error(), "not signed in");
  // Blanks after "Bearer " never survive the HTTP header parser; checked in process.
  auto req = httpx::NewRequest("GET", "/api/me");
  req->header.Set("Authorization", "Bearer    ");
  auto who = srv_.web().Authenticate(*req);
  ASSERT_FALSE(who.has_value());
  // The message is about a token, not "not signed in": the scheme with its blank is enough to
  // choose the bearer path, even when nothing follows.
  EXPECT_EQ(who.error().Message(), "invalid API token");
}

// Sliding by 12 hours would end the session at 30 days and 8 hours of age. The cap cuts that to
// created + 30 days, which is 4 hours from now.
TEST_F(SessionTest, SessionNeverOutlivesThirtyDays) {
  auto s = MakeSession(user_);
  // Created 29 days and 20 hours ago, last seen an hour ago, expiring in an hour.
  store::Session row = store_->GetSession(s.id).value();
  auto created = std::chrono::floor<std::chrono::seconds>(Now()) - std::chrono::hours(29 * 24 + 20);
  // The row is replaced under the same id, so the cookie from MakeSession still finds it.
  store_->DeleteSession(s.id);
  row.created_at = created;
  // More than a minute ago, otherwise the request would not touch the expiry and the cap would go
  // untested.
  row.last_seen_at = Now() - std::chrono::hours(1);
  row.last_seen_at = std::chrono::floor<std::chrono::seconds>(row.last_seen_at);
  row.expires_at = std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::hours(1);
  ASSERT_TRUE(store_->CreateSession(row).has_value());
  EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).status, 200);
  EXPECT_EQ(store_->GetSession(s.id)->expires_at, created + std::chrono::hours(24 * 30));
}

class UserAdminTest : public WebTest {};

// With bert locked from the start, anna is the only active admin, which is what the first refusal
// depends on.
TEST_F(UserAdminTest, AdminGuardsAndLockingEndSessionsAndTokens) {
  auto a = MakeUser("anna", "admin");
  auto b = MakeUser("bert", "admin");
  auto v = MakeUser("vale", "viewer");
  // The lambda runs on the spot and returns a changed copy, so b itself keeps its values.
  ASSERT_TRUE(store_->UpdateUser([&] { auto x = b; x.disabled = true; return x; }()).has_value());
  Start();
  auto sa = MakeSession(a);
  std::vector<std::string> h = {sa.cookie, sa.csrf};
  Response demote = Do("PUT", "/api/users/" + std::to_string(a.id), R"({"role":"operator"})", h);
  EXPECT_EQ(demote.status, 400);
  EXPECT_EQ(demote.Error(), "there must be at least one active admin");
  Response del = Do("DELETE", "/api/users/" + std::to_string(b.id), "", h);
  EXPECT_EQ(del.Error(), "there must be at least one admin");
  // Locking an account that is locked already is accepted, as it takes no active admin away.
  EXPECT_EQ(Do("PUT", "/api/users/" + std::to_string(b.id), R"({"disabled":true})", h).status, 200);
  // Anna is also the last active admin, but the answer is the one about her own account.
  EXPECT_EQ(Do("PUT", "/api/users/" + std::to_string(a.id), R"({"disabled":true})", h).Error(),
            "you cannot lock your own account");
  EXPECT_EQ(Do("DELETE", "/api/users/" + std::to_string(a.id), "", h).Error(), "you cannot delete your own account");
  // Locking a user ends its sessions and tokens at once.
  auto sv = MakeSession(v);
  std::string tv = MakeToken(v, "read");
  // Shows that the token works first, so that its refusal below can only come from the lock.
  EXPECT_EQ(Do("GET", "/api/me", "", {tv}).status, 200);
  EXPECT_EQ(Do("PUT", "/api/users/" + std::to_string(v.id), R"({"disabled":true})", h).status, 200);
  EXPECT_FALSE(store_->GetSession(sv.id).has_value());
  // Not "account is locked" as in SessionTest: there the token row was kept, while locking through
  // the API makes the token unknown.
  EXPECT_EQ(Do("GET", "/api/me", "", {tv}).Error(), "invalid API token");
  // A missing password is answered like one that is too short.
  EXPECT_EQ(Do("POST", "/api/users", R"({"username":"new.user","role":"viewer"})", h).Error(),
            "password must be at least 8 characters");
  Response made = Do("POST", "/api/users", R"({"username":"new.user","role":"operator","password":"long enough"})", h);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.JSON()["role"], "operator");
  // The password is long enough this time, so the refusal is about the name, which must be unique
  // whatever its case.
  EXPECT_EQ(Do("POST", "/api/users", R"({"username":"NEW.USER","role":"viewer","password":"long enough"})", h).Error(),
            "username already exists");
}

}  // namespace
}  // namespace brevane::api::testing
