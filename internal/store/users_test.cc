/*
 * Exercises the account, session and token operations of Store against a real catalogue, along
 * with the role, access and JSON helpers of users.h. The fixture's Must functions write a row,
 * report a failed write and return the value as Store filled it in. Tests then read back through
 * Store, or through raw SQL where the stored column itself matters, such as a sealed secret or a
 * NULL. Fixed times are used where exact values are compared, and bounds around the clock where
 * Store stamps the row itself.
 */
#include "internal/store/users.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/store/records_test_util.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

using rectest::At;
using rectest::CatalogueTest;
using rectest::KeyBox;
using rectest::Keys;
using rectest::Unix;

// Uses EXPECT rather than ASSERT in its helpers because a gtest ASSERT returns from a void
// function only, and these return values.
class UsersTest : public CatalogueTest {
 protected:
  // The returned User carries the id and times that CreateUser filled in. No TOTP secret is set;
  // tests that need one add it through UpdateUser or build the User themselves.
  User MustCreate(const std::string& name, const std::string& role = "viewer", bool disabled = false,
                  const std::string& email = "", const std::string& subject = "") {
    User u;
    u.username = name;
    u.role = role;
    u.disabled = disabled;
    u.email = email;
    u.sso_subject = subject;
    u.password_hash = "$2b$12$hash-of-" + name;
    auto st = store_->CreateUser(u);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return u;
  }

  // Derives the other times from the expiry: with expires 1000 the session is created at 900 and
  // last seen at 950. The initialiser follows the field order of Session, so reordering that
  // struct would shift these values.
  Session MustSession(const std::string& id, int64_t user_id, int64_t expires) {
    Session s{id,       user_id,           "csrf-" + id,     "10.0.0.1",
              "curl/8", At(expires - 100), At(expires - 50), At(expires)};
    auto st = store_->CreateSession(s);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return s;
  }

  // The prefix takes at most seven characters of the hash: "hash-alice" gives "vq_hash-al" and
  // "h1" gives "vq_h1". The returned token holds the access as CreateToken normalised it, which
  // may differ from the argument.
  APIToken MustToken(int64_t user_id, const std::string& hash, const std::string& access = "read") {
    APIToken t;
    t.user_id = user_id;
    t.name = "my token";
    t.prefix = "vq_" + hash.substr(0, 7);
    t.hash = hash;
    t.access = access;
    auto st = store_->CreateToken(t);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return t;
  }
};

TEST_F(UsersTest, CreateAndReadBack) {
  // Store stamps times in whole seconds, so a second read beforehand is a lower bound that holds
  // even when both fall in the same second.
  int64_t before = Now();
  User u;
  u.username = "admin";
  u.email = "admin@example.com";
  u.password_hash = "$2b$12$abcdefghijklmnopqrstuv";
  u.role = "admin";
  u.totp_secret = "JBFHX9CSUMMI2IFV";
  u.totp_enabled = true;
  u.sso_subject = "https://id.example sub-1";
  ASSERT_TRUE(store_->CreateUser(u).has_value());
  EXPECT_GT(u.id, 0);
  EXPECT_GE(Unix(u.created_at), before);
  EXPECT_EQ(u.created_at, u.updated_at);

  // The three lookups must agree on one row, the upper-case name included, which shows that the
  // name column ignores case while the stored spelling is returned.
  for (auto got : {store_->GetUser(u.id), store_->GetUserByName("ADMIN"), store_->GetUserByName("admin")}) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->id, u.id);
    EXPECT_EQ(got->username, "admin");
    EXPECT_EQ(got->email, "admin@example.com");
    EXPECT_EQ(got->password_hash, u.password_hash);
    EXPECT_EQ(got->role, "admin");
    EXPECT_EQ(got->totp_secret, "JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(got->totp_enabled);
    EXPECT_FALSE(got->disabled);
    EXPECT_EQ(got->created_at, u.created_at);
    EXPECT_EQ(got->updated_at, u.updated_at);
    EXPECT_FALSE(got->last_login_at.has_value());
    EXPECT_EQ(got->sso_subject, "https://id.example sub-1");
  }

  // The TOTP secret is sealed in its column.
  std::string col = Text("SELECT totp_secret FROM users WHERE username='admin'");
  // Read by raw SQL, since GetUser would hand back the opened secret. A result of 0 from rfind at
  // position 0 means the text starts with the marker.
  EXPECT_EQ(col.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(col.find("JBFHX9CSUMMI2IFV"), std::string::npos);
}

// The order is chosen so that a plain byte sort would fail: "Backup" would come first, as
// upper-case letters sort before lower-case ones.
TEST_F(UsersTest, NamesAreUniqueIgnoringCaseAndListInCaseInsensitiveOrder) {
  MustCreate("admin");
  User dup;
  dup.username = "Admin";
  auto st = store_->CreateUser(dup);
  ASSERT_FALSE(st.has_value());
  // The caller can tell a taken name from other failures by the error kind, without reading the
  // message.
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExists));
  EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos) << st.error().Message();
  // The id is assigned only after the insert succeeds, so a refused user still has 0.
  EXPECT_EQ(dup.id, 0);

  MustCreate("dev");
  MustCreate("Backup");
  MustCreate("audit");
  auto users = store_->ListUsers();
  ASSERT_TRUE(users.has_value());
  std::vector<std::string> names;
  for (const User& u : *users) names.push_back(u.username);
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "audit", "Backup", "dev"}));
}

// All three lookups report the same sentinel, so callers can use one check however they searched.
TEST_F(UsersTest, MissingUsersAreNotFound) {
  for (auto r : {store_->GetUser(42), store_->GetUserByName("nobody"), store_->GetUserBySSOSubject("x")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound()));
    EXPECT_EQ(r.error().Message(), "not found");
  }
}

// A changed key must not lock anyone out of the record: the account still reads, only without its
// secret.
TEST_F(UsersTest, TOTPSecretUnderAnotherKeyReadsEmpty) {
  User u = MustCreate("alice");
  u.totp_secret = "JBFHX9CSUMMI2IFV";
  ASSERT_TRUE(store_->UpdateUser(u).has_value());
  MustCreate("bob");  // no secret: stays empty text in the column
  EXPECT_EQ(Text("SELECT totp_secret FROM users WHERE username='bob'"), "");

  // The first store is closed before the same catalogue is opened with a different key.
  store_.reset();
  auto other = Open(KeyBox(9));
  ASSERT_NE(other, nullptr);
  auto got = other->GetUser(u.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->totp_secret, "");
  EXPECT_EQ(got->username, "alice");
  auto list = other->ListUsers();
  ASSERT_TRUE(list.has_value());
  // One unreadable secret must not shorten the list or fail it.
  EXPECT_EQ(list->size(), 2u);
}

// Covers both halves of the rule: the fields that must change and those that must survive whatever
// the caller puts in them.
TEST_F(UsersTest, UpdateRewritesAllButIdCreationAndLastLogin) {
  User u = MustCreate("alice", "viewer");
  store_->TouchLogin(u.id);
  // Plants old, distinct times by raw SQL. Without them a wrongly rewritten creation time could
  // equal the right one, as everything here happens within a second or so.
  Exec("UPDATE users SET created_at=1000, updated_at=1000, last_login_at=2000");

  u.username = "alice2";
  u.email = "a@example.com";
  u.password_hash = "$2b$12$new";
  u.role = "operator";
  u.totp_secret = "NEWSECRET";
  u.totp_enabled = true;
  u.disabled = true;
  u.sso_subject = "iss sub";
  // These two are set in memory only; the 1000 and 2000 read back below prove that UpdateUser
  // ignores them.
  u.created_at = At(5);
  u.last_login_at = At(6);
  ASSERT_TRUE(store_->UpdateUser(u).has_value());

  auto got = store_->GetUser(u.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->username, "alice2");
  EXPECT_EQ(got->email, "a@example.com");
  EXPECT_EQ(got->password_hash, "$2b$12$new");
  EXPECT_EQ(got->role, "operator");
  EXPECT_EQ(got->totp_secret, "NEWSECRET");
  EXPECT_TRUE(got->totp_enabled);
  EXPECT_TRUE(got->disabled);
  EXPECT_EQ(got->sso_subject, "iss sub");
  EXPECT_EQ(Unix(got->created_at), 1000);
  EXPECT_EQ(Unix(*got->last_login_at), 2000);
  // The planted 1000 is far in the past, so any stamp from the current clock is greater.
  EXPECT_GT(Unix(got->updated_at), 1000);
}

TEST_F(UsersTest, TouchLoginSetsTheLastSignIn) {
  User u = MustCreate("alice");
  // A new account holds a real NULL, not a zero time that would read as a sign-in in 1970.
  EXPECT_EQ(Text("SELECT last_login_at FROM users"), "<null>");
  int64_t before = Now();
  store_->TouchLogin(u.id);
  auto got = store_->GetUser(u.id);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->last_login_at.has_value());
  EXPECT_GE(Unix(*got->last_login_at), before);
  EXPECT_LE(Unix(*got->last_login_at), Now());
}

// Five accounts, one counted admin: a2 is disabled, o1 and v1 have other roles, and A3 differs in
// letter case.
TEST_F(UsersTest, CountsUsersAndEnabledAdmins) {
  auto zero = store_->CountUsers();
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0);
  MustCreate("a1", "admin");
  MustCreate("a2", "admin", /*disabled=*/true);
  MustCreate("o1", "operator");
  MustCreate("v1", "viewer");
  MustCreate("A3", "Admin");  // not exactly "admin"
  EXPECT_EQ(store_->CountUsers().value(), 5);
  EXPECT_EQ(store_->CountAdmins().value(), 1);
}

// Bob's rows are the control: they show that the delete follows the user id and does not empty the
// tables.
TEST_F(UsersTest, DeletingAUserTakesItsSessionsAndTokensAndKeepsItsAuditLines) {
  User alice = MustCreate("alice");
  User bob = MustCreate("bob");
  MustSession("s-alice", alice.id, Now() + 3600);
  MustSession("s-bob", bob.id, Now() + 3600);
  MustToken(alice.id, "hash-alice");
  MustToken(bob.id, "hash-bob");
  store_->Audit(alice.id, "alice", "login", "", "", "10.0.0.1");

  ASSERT_TRUE(store_->DeleteUser(alice.id).has_value());
  EXPECT_TRUE(base::Is(store_->GetUser(alice.id).error(), ErrNotFound()));
  EXPECT_TRUE(base::Is(store_->GetSession("s-alice").error(), ErrNotFound()));
  EXPECT_TRUE(base::Is(store_->GetTokenByHash("hash-alice").error(), ErrNotFound()));
  EXPECT_TRUE(store_->GetSession("s-bob").has_value());
  EXPECT_TRUE(store_->GetTokenByHash("hash-bob").has_value());
  // The audit trail outlives the account, so the line is found by the name stored in it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE username='alice'"), 1);
}

// Whatever relies on AccountsVersion to notice account changes needs both directions: a missed
// move would leave it stale, and a needless one would make it reload for nothing.
TEST_F(UsersTest, AccountsVersionMovesWithEveryAccountRowAndOnlyThen) {
  User u = MustCreate("vera");
  MustSession("s-vera", u.id, Now() + 3600);
  MustToken(u.id, "hash-vera");
  // The helper's return value is not kept, so the id is looked up again by hash for the touch
  // case.
  int64_t token_id = store_->GetTokenByHash("hash-vera")->id;
  // Writes that touch account rows, and one that touches none of them.
  struct Case {
    const char* name;
    std::function<void()> write;
    bool moves;
  };
  // The cases share one catalogue and run in order, so deleting the user comes last; the earlier
  // ones need its session and token. A delete that matches no row must leave the version alone.
  const std::vector<Case> cases = {
      {"update user", [&] { ASSERT_TRUE(store_->UpdateUser(u).has_value()); }, true},
      {"sign-in time", [&] { ASSERT_TRUE(store_->TouchLogin(u.id).has_value()); }, true},
      {"session touch", [&] { ASSERT_TRUE(store_->TouchSession("s-vera", At(Now()), At(Now() + 60)).has_value()); }, true},
      {"token touch", [&] { ASSERT_TRUE(store_->TouchToken(token_id).has_value()); }, true},
      {"settings entry", [&] { ASSERT_TRUE(store_->SetKV("some_key", "v").has_value()); }, false},
      {"audit line", [&] { store_->Audit(u.id, "vera", "login", "", "", "10.0.0.1"); }, false},
      {"delete nothing", [&] { ASSERT_TRUE(store_->DeleteSession("no-such-session").has_value()); }, false},
      {"delete user (sessions and tokens go with it)", [&] { ASSERT_TRUE(store_->DeleteUser(u.id).has_value()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh for each case, so the result does not depend on the moves before it.
    uint64_t before = store_->AccountsVersion();
    c.write();
    if (c.moves) {
      // Only growth is required, not a step of one, since a single write may touch several rows.
      EXPECT_GT(store_->AccountsVersion(), before);
    } else {
      EXPECT_EQ(store_->AccountsVersion(), before);
    }
  }
}

// Two accounts without a subject exist side by side, so an empty lookup would have something to
// match if it reached the table.
TEST_F(UsersTest, SingleSignOnLookups) {
  User none1 = MustCreate("nosub1");
  MustCreate("nosub2");
  User bound = MustCreate("bound", "viewer", false, "", "https://id.example 1234");

  auto empty = store_->GetUserBySSOSubject("");
  ASSERT_FALSE(empty.has_value()) << "the empty subject must never match accounts without one";
  EXPECT_TRUE(base::Is(empty.error(), ErrNotFound()));

  auto got = store_->GetUserBySSOSubject("https://id.example 1234");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, bound.id);
  // One more digit than the bound subject: the match is on the whole text, not on a prefix.
  EXPECT_FALSE(store_->GetUserBySSOSubject("https://id.example 12345").has_value());
  (void)none1;
}

// The stored addresses mix blanks and case on purpose, since both the column and the query have to
// be normalised for them to meet.
TEST_F(UsersTest, FindUsersByEmailIgnoresBlanksAndASCIICase) {
  User a = MustCreate("a", "viewer", false, "  Alice@Example.com ");
  MustCreate("b", "viewer", false, "bob@example.com");
  User c = MustCreate("c", "viewer", false, "alice@example.COM");
  MustCreate("d", "viewer", false, "");
  User e = MustCreate("e", "viewer", false, "\xC3\x89va@example.com");  // "Éva": only ASCII letters fold

  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  };
  // Expected ids are in creation order, as the query sorts by id, so a comes before c. The last
  // two rows show the limit of case folding: the lower-case accented letter is a different
  // character and finds nothing, while changing only the ASCII letters still finds e.
  const std::vector<Case> cases = {
      {" ALICE@example.com\t", {a.id, c.id}},
      {"alice@example.com", {a.id, c.id}},
      {"nobody@example.com", {}},
      {"", {}},
      {"   ", {}},
      {"\xC3\xA9va@example.com", {}},
      {"\xC3\x89VA@EXAMPLE.COM", {e.id}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("'" + k.query + "'");
    auto users = store_->FindUsersByEmail(k.query);
    ASSERT_TRUE(users.has_value());
    std::vector<int64_t> ids;
    for (const User& u : *users) ids.push_back(u.id);
    EXPECT_EQ(ids, k.ids);
  }
}

// The expiry of 1'900'000'000 makes the helper store creation at 1'899'999'900 and last use at
// 1'899'999'950, three different values, so columns read in the wrong order would show.
TEST_F(UsersTest, SessionsRoundTripAndTouch) {
  User u = MustCreate("alice");
  Session s = MustSession("0f1e2d", u.id, 1'900'000'000);
  auto got = store_->GetSession("0f1e2d");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, s.id);
  EXPECT_EQ(got->user_id, u.id);
  EXPECT_EQ(got->csrf, s.csrf);
  EXPECT_EQ(got->ip, "10.0.0.1");
  EXPECT_EQ(got->user_agent, "curl/8");
  EXPECT_EQ(got->created_at, s.created_at);
  EXPECT_EQ(got->last_seen_at, s.last_seen_at);
  EXPECT_EQ(got->expires_at, s.expires_at);

  // An expired session still reads: expiry is the caller's business.
  MustSession("old", u.id, 1000);
  EXPECT_TRUE(store_->GetSession("old").has_value());

  // Both times move to values that differ from each other and from the old ones; the creation time
  // must stay.
  store_->TouchSession("0f1e2d", At(1'900'000'100), At(1'900'009'999));
  got = store_->GetSession("0f1e2d");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Unix(got->last_seen_at), 1'900'000'100);
  EXPECT_EQ(Unix(got->expires_at), 1'900'009'999);
  EXPECT_EQ(got->created_at, s.created_at);

  store_->DeleteSession("0f1e2d");
  EXPECT_TRUE(base::Is(store_->GetSession("0f1e2d").error(), ErrNotFound()));
  store_->DeleteSession("0f1e2d");  // nothing to delete: no effect

  // A session for a user that does not exist is refused by the foreign key.
  Session orphan{"orphan", 999, "c", "", "", At(1), At(1), At(2)};
  // Only refusal is checked, not the kind of error.
  EXPECT_FALSE(store_->CreateSession(orphan).has_value());
}

// Each case starts from the same four sessions, three of Alice's and one of Bob's.
TEST_F(UsersTest, DeleteUserSessionsKeepsOnlyTheNamedOne) {
  User u = MustCreate("alice");
  User other = MustCreate("bob");
  struct Case {
    std::string keep;
    std::vector<std::string> left;
  };
  // Keeping "s2" leaves just that one. An empty id and an unknown id both leave none, which is how
  // a caller signs a user out everywhere.
  for (const Case& c : std::vector<Case>{{"s2", {"s2"}}, {"", {}}, {"not-hers", {}}}) {
    SCOPED_TRACE("keep '" + c.keep + "'");
    // Clears the rows of the previous case, whose ids are inserted again below.
    Exec("DELETE FROM sessions");
    for (const char* id : {"s1", "s2", "s3"}) MustSession(id, u.id, Now() + 100);
    MustSession("bob1", other.id, Now() + 100);
    store_->DeleteUserSessions(u.id, c.keep);
    std::vector<std::string> left;
    for (const char* id : {"s1", "s2", "s3"}) {
      if (store_->GetSession(id)) left.push_back(id);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(store_->GetSession("bob1").has_value()) << "another user's sessions stay";
  }
}

// Pins the boundary of the strict comparison: a session that expires in the current second still
// counts as live.
TEST_F(UsersTest, PurgeSessionsKeepsTheCurrentSecond) {
  User u = MustCreate("alice");
  // Retried when the clock passes a second boundary between writing and purging.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A retry inserts the same ids, so leftovers from the last attempt have to go first.
    Exec("DELETE FROM sessions");
    int64_t now = Now();
    MustSession("now", u.id, now);
    MustSession("past", u.id, now - 1);
    MustSession("future", u.id, now + 3600);
    store_->PurgeSessions();
    // If the clock has moved on, the session that expires at now may rightly have been purged, so
    // the attempt proves nothing and is repeated.
    if (Now() != now) continue;
    EXPECT_TRUE(store_->GetSession("now").has_value());
    EXPECT_FALSE(store_->GetSession("past").has_value());
    EXPECT_TRUE(store_->GetSession("future").has_value());
    return;
  }
  FAIL() << "the clock kept moving";
}

// Checks three places, the caller's token, the raw column and a fresh read, so a value corrected
// only on reading would not pass.
TEST_F(UsersTest, TokenAccessIsNormalised) {
  User u = MustCreate("alice");
  struct Case {
    std::string given;
    std::string stored;
  };
  // Near misses such as "READ" and "Full" matter most: a comparison that ignored case would grant
  // the second one more than read access.
  const std::vector<Case> cases = {{"", "read"},     {"READ", "read"}, {"admin", "read"},   {"Full", "read"},
                                   {"read", "read"}, {"full", "full"}, {"manage", "manage"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The counter makes each hash distinct, as a repeated hash is refused by the table.
    APIToken t = MustToken(u.id, "hash-" + std::to_string(n++), c.given);
    EXPECT_EQ(t.access, c.stored);
    EXPECT_EQ(Text("SELECT access FROM api_tokens WHERE id=" + std::to_string(t.id)), c.stored);
    EXPECT_EQ(store_->GetTokenByHash(t.hash).value().access, c.stored);
  }
}

// Works on tokens that were not stored, so CreateToken has not normalised the text. Unknown and
// wrongly cased values must still come out read-only, and "full" is the one value that is neither
// read-only nor managing.
TEST(APITokenAccess, ReadOnlyAndManages) {
  struct Case {
    std::string access;
    bool read_only;
    bool manages;
  };
  for (const Case& c : std::vector<Case>{{"read", true, false},
                                         {"full", false, false},
                                         {"manage", false, true},
                                         {"", true, false},
                                         {"Manage", true, false},
                                         {"admin", true, false}}) {
    APIToken t;
    t.access = c.access;
    EXPECT_EQ(t.ReadOnly(), c.read_only) << c.access;
    EXPECT_EQ(t.Manages(), c.manages) << c.access;
  }
}

// Anything that is not an exact role name must rank 0, even "Admin" and "root".
TEST(UserRoles, RoleLevel) {
  struct Case {
    std::string role;
    int level;
  };
  for (const Case& c :
       std::vector<Case>{{"admin", 3}, {"operator", 2}, {"viewer", 1}, {"", 0}, {"Admin", 0}, {"root", 0}}) {
    EXPECT_EQ(RoleLevel(c.role), c.level) << c.role;
  }
}

// The hashes h1 to h4 are handed out in creation order, three to Alice and the last to Bob, and
// the later checks on order and ownership rest on that.
TEST_F(UsersTest, TokensRoundTripListAndDelete) {
  User alice = MustCreate("alice");
  User bob = MustCreate("bob");
  int64_t before = Now();
  APIToken t1 = MustToken(alice.id, "h1", "full");
  // Built by hand because the helper has no parameter for the expiry.
  APIToken t2;
  t2.user_id = alice.id;
  t2.name = "ci";
  t2.prefix = "vq_abcdefg";
  t2.hash = "h2";
  t2.access = "manage";
  t2.expires_at = At(1'900'000'000);
  ASSERT_TRUE(store_->CreateToken(t2).has_value());
  APIToken zero_expiry;  // the zero time means no expiry
  zero_expiry.user_id = alice.id;
  zero_expiry.hash = "h3";
  zero_expiry.expires_at = TimePoint{};
  ASSERT_TRUE(store_->CreateToken(zero_expiry).has_value());
  MustToken(bob.id, "h4");
  EXPECT_GE(Unix(t1.created_at), before);

  auto got = store_->GetTokenByHash("h2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, t2.id);
  EXPECT_EQ(got->user_id, alice.id);
  EXPECT_EQ(got->name, "ci");
  EXPECT_EQ(got->prefix, "vq_abcdefg");
  EXPECT_EQ(got->hash, "h2");
  EXPECT_EQ(got->access, "manage");
  // CreateToken fills in created_at itself, so this compares the value given to the caller with
  // the stored one.
  EXPECT_EQ(got->created_at, t2.created_at);
  EXPECT_FALSE(got->last_used_at.has_value());
  ASSERT_TRUE(got->expires_at.has_value());
  EXPECT_EQ(Unix(*got->expires_at), 1'900'000'000);
  // Raw SQL tells a real NULL from a stored zero. Both the token with no expiry and the one with
  // the zero time must hold NULL.
  EXPECT_EQ(Text("SELECT expires_at FROM api_tokens WHERE token_hash='h1'"), "<null>");
  EXPECT_EQ(Text("SELECT expires_at FROM api_tokens WHERE token_hash='h3'"), "<null>");
  EXPECT_FALSE(store_->GetTokenByHash("h3").value().expires_at.has_value());

  auto list = store_->ListTokens(alice.id);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> hashes;
  for (const APIToken& t : *list) hashes.push_back(t.hash);
  // Newest first, the reverse of creation, and without Bob's h4.
  EXPECT_EQ(hashes, (std::vector<std::string>{"h3", "h2", "h1"}));
  // A user id that does not exist gives an empty list, not an error.
  EXPECT_TRUE(store_->ListTokens(12345).value().empty());

  int64_t touch_from = Now();
  store_->TouchToken(t1.id);
  auto touched = store_->GetTokenByHash("h1");
  ASSERT_TRUE(touched.has_value() && touched->last_used_at.has_value());
  EXPECT_GE(Unix(*touched->last_used_at), touch_from);

  // Another user's id deletes nothing and is no error.
  EXPECT_TRUE(store_->DeleteToken(bob.id, t1.id).has_value());
  // The call above reports success although it removed nothing, so only this read shows that the
  // owner condition held.
  EXPECT_TRUE(store_->GetTokenByHash("h1").has_value());
  EXPECT_TRUE(store_->DeleteToken(alice.id, t1.id).has_value());
  EXPECT_TRUE(base::Is(store_->GetTokenByHash("h1").error(), ErrNotFound()));

  store_->DeleteUserTokens(alice.id);
  EXPECT_TRUE(store_->ListTokens(alice.id).value().empty());
  // Removing all of Alice's tokens must leave Bob's single one in place.
  EXPECT_EQ(store_->ListTokens(bob.id).value().size(), 1u);

  // Hashes are unique.
  APIToken dup;
  dup.user_id = bob.id;
  dup.hash = "h4";
  // A clash would make GetTokenByHash ambiguous, so the table refuses the second h4.
  EXPECT_FALSE(store_->CreateToken(dup).has_value());
}

// Checks the exact key list as well as the text: the list catches a new field that slips in, the
// text catches a secret placed under an allowed key.
TEST_F(UsersTest, JSONFormsCarryNoSecrets) {
  User u = MustCreate("alice", "admin", false, "a@example.com", "https://id.example subject-xyz");
  // Set on the value in memory only, which is enough because the conversion reads the struct and
  // not the catalogue.
  u.totp_secret = "TOTPSECRETVALUE";
  u.password_hash = "$2b$12$passwordhashvalue";
  Json j = u;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "username", "email", "role", "totp_enabled", "disabled",
                                               "created_at", "updated_at", "last_login_at"}));
  // An absent time is written as null, so the key is present for accounts that have not signed in
  // yet.
  EXPECT_TRUE(j["last_login_at"].is_null());
  std::string text = j.dump();
  for (const char* secret : {"TOTPSECRETVALUE", "passwordhashvalue", "subject-xyz"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  APIToken t = MustToken(u.id, "tokenhashvalue");
  Json tj = t;
  EXPECT_EQ(Keys(tj), (std::vector<std::string>{"id", "user_id", "name", "prefix", "access", "created_at",
                                                "last_used_at", "expires_at"}));
  EXPECT_TRUE(tj["expires_at"].is_null());
  EXPECT_EQ(tj.dump().find("tokenhashvalue"), std::string::npos);
  EXPECT_EQ(tj["created_at"], FormatTime(t.created_at));

  // Reading the JSON form back never fills a secret.
  Json with_secrets = j;
  // Adds the keys a client might send by hand; the expected empty strings below show that
  // from_json passes over them.
  with_secrets["password_hash"] = "x";
  with_secrets["totp_secret"] = "y";
  with_secrets["sso_subject"] = "z";
  User back = with_secrets.get<User>();
  EXPECT_EQ(back.username, "alice");
  // Times survive the trip through text exactly, since CreateUser stamps whole seconds.
  EXPECT_EQ(back.created_at, u.created_at);
  EXPECT_EQ(back.password_hash, "");
  EXPECT_EQ(back.totp_secret, "");
  EXPECT_EQ(back.sso_subject, "");
}

}  // namespace
}  // namespace brevane::store
