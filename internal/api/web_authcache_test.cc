// Recently authenticated credentials are reused, and never once they were revoked: over real HTTP,
// each way of ending a credential is refused on the very next request although the credential
// had just been served from memory.

#include <gtest/gtest.h>

#include <functional>

#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

class CredentialCacheTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    admin_ = MakeUser("anna", "admin");
    // Long enough that nothing in these tests runs out of the cache by time alone.
    srv_.web().creds_ttl = std::chrono::hours(1);
  }

  // The admin's own requests: session cookie and CSRF header.
  std::vector<std::string> Admin() {
    if (admin_h_.empty()) {
      auto s = MakeSession(admin_);
      admin_h_ = {s.cookie, s.csrf};
    }
    return admin_h_;
  }

  // Uses the credential twice (the second time from memory) and checks that it is held.
  void Warm(const std::vector<std::string>& h, const std::string& path = "/api/me") {
    ASSERT_EQ(Do("GET", path, "", h).status, 200);
    ASSERT_EQ(Do("GET", path, "", h).status, 200);
    ASSERT_GT(srv_.web().creds.Size(), 0u);
  }

  store::User admin_;
  std::vector<std::string> admin_h_;
};

TEST_F(CredentialCacheTest, EveryRevocationIsSeenOnTheNextRequest) {
  Start();
  struct Case {
    const char* name;
    // Revokes through the API, with the victim's account and one of its two sessions at hand.
    std::function<void(const store::User& victim, const SessionCreds& session)>
        revoke;
    bool token_refused, session_refused, other_refused;
  };
  const std::vector<Case> cases = {
      {"sign-out",
       [this](const store::User&, const SessionCreds& s) {
         EXPECT_EQ(Do("POST", "/api/auth/logout", "", {s.cookie, s.csrf}).status, 200);
       },
       false, true, false},
      {"token deleted",
       [this](const store::User& v, const SessionCreds& s) {
         auto list = store_->ListTokens(v.id).value();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(Do("DELETE", "/api/me/tokens/" + std::to_string(list[0].id), "", {s.cookie, s.csrf}).status, 200);
       },
       true, false, false},
      {"account locked",
       [this](const store::User& v, const SessionCreds&) {
         EXPECT_EQ(Do("PUT", "/api/users/" + std::to_string(v.id), R"({"disabled":true})", Admin()).status, 200);
       },
       true, true, true},
      {"password set by an admin",
       [this](const store::User& v, const SessionCreds&) {
         EXPECT_EQ(Do("PUT", "/api/users/" + std::to_string(v.id), R"({"password":"a new password"})", Admin()).status,
                   200);
       },
       true, true, true},
      {"account deleted",
       [this](const store::User& v, const SessionCreds&) {
         EXPECT_EQ(Do("DELETE", "/api/users/" + std::to_string(v.id), "", Admin()).status, 200);
       },
       true, true, true},
      {"other sessions signed out",
       [this](const store::User&, const SessionCreds& s) {
         EXPECT_EQ(Do("POST", "/api/me/logout-others", "{}", {s.cookie, s.csrf}).status, 200);
       },
       false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::User v = MakeUser("victim" + std::to_string(n++), "viewer", "old password");
    std::string token = MakeToken(v, "full");
    SessionCreds s = MakeSession(v), other = MakeSession(v);
    Warm({token});
    Warm({s.cookie});
    Warm({other.cookie});
    c.revoke(v, s);
    EXPECT_EQ(Do("GET", "/api/me", "", {token}).status, c.token_refused ? 401 : 200);
    EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).status, c.session_refused ? 401 : 200);
    EXPECT_EQ(Do("GET", "/api/me", "", {other.cookie}).status, c.other_refused ? 401 : 200);
  }
}

TEST_F(CredentialCacheTest, ARoleOrProfileChangeAppliesAtOnce) {
  Start();
  store::User o = MakeUser("olga", "admin");
  SessionCreds s = MakeSession(o);
  std::string token = MakeToken(o, "full");
  Warm({s.cookie}, "/api/users");
  Warm({token}, "/api/users");
  EXPECT_EQ(Do("PUT", "/api/users/" + std::to_string(o.id), R"({"role":"viewer"})", Admin()).status, 200);
  for (const std::string& h : {s.cookie, token}) {
    Response r = Do("GET", "/api/users", "", {h});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Error(), "you don't have permission to do this (requires role admin)");
    EXPECT_EQ(Do("GET", "/api/me", "", {h}).JSON()["user"]["role"], "viewer");
  }
  EXPECT_EQ(Do("PUT", "/api/users/" + std::to_string(o.id), R"({"email":"olga@example.org"})", Admin()).status, 200);
  EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).JSON()["user"]["email"], "olga@example.org");
}

TEST_F(CredentialCacheTest, ExpiryIsCheckedOnEveryUseAndTouchesStayOncePerMinute) {
  Start();
  store::User v = MakeUser("vera", "viewer");
  std::string text = "vq_" + auth::RandomToken(30);
  store::APIToken t;
  t.user_id = v.id;
  t.name = "short";
  t.prefix = text.substr(0, 10);
  t.hash = auth::SHA256Hex(text);
  t.access = "read";
  t.expires_at = std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::seconds(90);
  ASSERT_TRUE(store_->CreateToken(t).has_value());
  const std::string bearer = "Authorization: Bearer " + text;
  SessionCreds s = MakeSession(v);  // expires in 12 hours
  Warm({bearer});
  Warm({s.cookie});
  auto used = store_->GetTokenByHash(t.hash)->last_used_at;
  ASSERT_TRUE(used.has_value());
  // Within the minute the cached copies record nothing more.
  Advance(std::chrono::seconds(30));
  ASSERT_EQ(Do("GET", "/api/me", "", {bearer}).status, 200);
  ASSERT_EQ(Do("GET", "/api/me", "", {s.cookie}).status, 200);
  EXPECT_EQ(store_->GetTokenByHash(t.hash)->last_used_at, used);
  EXPECT_EQ(store_->GetSession(s.id)->last_seen_at, std::chrono::floor<std::chrono::seconds>(base_));
  // A session touched after a minute slides, and the next use sees the new expiry.
  Advance(std::chrono::seconds(31));
  ASSERT_EQ(Do("GET", "/api/me", "", {s.cookie}).status, 200);
  auto slid = store_->GetSession(s.id)->expires_at;
  EXPECT_EQ(slid, std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::hours(12));
  Warm({bearer});
  Warm({s.cookie});
  // Past its expiry a token held in memory is refused all the same.
  Advance(std::chrono::seconds(30));
  EXPECT_EQ(Do("GET", "/api/me", "", {bearer}).Error(), "API token has expired");
  // And so is a session, whose row then goes.
  Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).Error(), "session has expired");
  EXPECT_FALSE(store_->GetSession(s.id).has_value());
  EXPECT_EQ(Do("GET", "/api/me", "", {s.cookie}).Error(), "invalid session");
}

TEST_F(CredentialCacheTest, AChangeByAnotherProcessShowsWithinTheTimeToLive) {
  srv_.web().creds_ttl = std::chrono::seconds(1);
  Start();
  store::User v = MakeUser("vico", "viewer", "a fine password");
  Response in = Do("POST", "/api/auth/login", R"({"username":"vico","password":"a fine password"})");
  ASSERT_EQ(in.status, 200) << in.body;
  std::string cookie = CookieFrom(in);
  std::string token = MakeToken(v, "read");
  Warm({token});  // its first use is recorded, which drops what was held before
  Warm({cookie});
  // The account command of another process: its own connection to the same file.
  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 11 + 3);
  auto other = store::Store::Open((dir_ / "brevane.db").string(), secret::Box::FromKey(key));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  store::User locked = (*other)->GetUser(v.id).value();
  locked.disabled = true;
  ASSERT_TRUE((*other)->UpdateUser(locked).has_value());
  ASSERT_TRUE((*other)->DeleteUserSessions(v.id, "").has_value());
  ASSERT_TRUE((*other)->DeleteUserTokens(v.id).has_value());
  (void)(*other)->Close();
  // This process learns of it by reading again, which it does once the entries are a second old.
  EXPECT_EQ(Do("GET", "/api/me", "", {cookie}).status, 200);
  EXPECT_EQ(Do("GET", "/api/me", "", {token}).status, 200);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/api/me", "", {cookie}).Error(), "invalid session");
  EXPECT_EQ(Do("GET", "/api/me", "", {token}).Error(), "invalid API token");
  // A clock set back does not bring old entries back to life.
  store::User back = store_->GetUser(v.id).value();
  back.disabled = false;
  ASSERT_TRUE(store_->UpdateUser(back).has_value());
  std::string fresh = MakeToken(v, "read");
  Warm({fresh});
  Advance(-std::chrono::minutes(5));
  ASSERT_TRUE(store_->DeleteUserTokens(v.id).has_value());
  EXPECT_EQ(Do("GET", "/api/me", "", {fresh}).Error(), "invalid API token");
}

// The cache on its own: versions, time to live and its bound.
TEST(CredentialCache, VersionsTimeAndBound) {
  using namespace std::chrono_literals;
  CredentialCache c;
  const TimePoint t0 = std::chrono::system_clock::now();
  auto entry = [](uint64_t version, TimePoint at) {
    auto e = std::make_shared<CredentialCache::Entry>();
    e->version = version;
    e->loaded = at;
    return e;
  };
  c.Put("a", entry(3, t0), 1s);
  EXPECT_NE(c.Find("a", 3, t0 + 999ms, 1s), nullptr);
  EXPECT_EQ(c.Find("a", 3, t0 - 1ms, 1s), nullptr) << "a clock set back";
  c.Put("a", entry(3, t0), 1s);
  EXPECT_EQ(c.Find("a", 3, t0 + 1s, 1s), nullptr) << "at the end of its time";
  c.Put("a", entry(3, t0), 1s);
  c.Put("b", entry(3, t0), 1s);
  EXPECT_EQ(c.Find("a", 4, t0, 1s), nullptr) << "an account row changed";
  EXPECT_EQ(c.Size(), 0u);
  // Rows read before that change are not taken any more; rows read after it are.
  c.Put("b", entry(3, t0), 1s);
  EXPECT_EQ(c.Find("b", 4, t0, 1s), nullptr);
  c.Put("b", entry(5, t0), 1s);
  EXPECT_EQ(c.Find("b", 4, t0, 1s), nullptr) << "a caller that looked before the change";
  EXPECT_NE(c.Find("b", 5, t0, 1s), nullptr) << "is no reason to forget what came after it";
  // Full: stale entries go first, then everything.
  CredentialCache full;
  for (size_t i = 0; i < CredentialCache::kMaxEntries; ++i)
    full.Put("k" + std::to_string(i), entry(1, i % 2 ? t0 : t0 - 10s), 1s);
  full.Put("new", entry(1, t0), 1s);
  EXPECT_EQ(full.Size(), CredentialCache::kMaxEntries / 2 + 1);
  EXPECT_NE(full.Find("k1", 1, t0, 1s), nullptr);
  for (size_t i = full.Size(); i < CredentialCache::kMaxEntries; ++i) full.Put("m" + std::to_string(i), entry(1, t0), 1s);
  full.Put("last", entry(1, t0), 1s);
  EXPECT_EQ(full.Size(), 1u);
  EXPECT_NE(full.Find("last", 1, t0, 1s), nullptr);
}

}  // namespace
}  // namespace brevane::api::testing
