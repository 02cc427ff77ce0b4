// Request authentication (control token, API tokens, session cookies) and opening sessions.

#include "internal/api/internal.h"

namespace brevane::api {

namespace {
// Authenticate turns a request into an AuthInfo, trying the Authorization header first and the
// session cookie only when no "Bearer " credential is present. Both ways build a cache key from
// the credential's SHA-256, read the account version, ask CredentialCache, and on a miss load the
// rows and Put them back. Expiry is tested on hits as well as misses, because an entry can outlive
// its credential. StartSession writes the session row and sets the cookie which that path later
// resolves. The cache guards its map and version with its own mutex.
constexpr auto kMaxSessionAge = std::chrono::hours(24 * 30);
// A last-used or last-seen time must be older than this, in the copy at hand, before Authenticate
// writes it again; otherwise each request would cost a catalogue write.
constexpr auto kTouchEvery = std::chrono::seconds(60);
}  // namespace

namespace {
// The window is half open: with a ttl of 5 s, an entry loaded at 12:00:00 is fresh at 12:00:04 and
// stale at 12:00:05. A clock set back behind the load time also makes it stale.
bool Fresh(const CredentialCache::Entry& e, TimePoint now, std::chrono::nanoseconds ttl) {
  return now >= e.loaded && now - e.loaded < ttl;
}
}  // namespace

// Only a caller at exactly the cache's version can hit. With the cache at version 7, a lookup at 8
// empties it and misses, while one at 6 misses and leaves the entries alone. The shared pointer
// keeps a found entry alive after the lock is released, even if the map is cleared meanwhile.
std::shared_ptr<const CredentialCache::Entry> CredentialCache::Find(const std::string& key, uint64_t version,
                                                                   TimePoint now, std::chrono::nanoseconds ttl) {
  std::lock_guard lk(mu_);
  if (version > version_) {
    // Some account row changed since these entries were read: none of them can be trusted.
    map_.clear();
    version_ = version;
    return nullptr;
  }
  if (version < version_) return nullptr;  // a caller that looked before the latest change
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  if (!Fresh(*it->second, now, ttl)) {
    map_.erase(it);
    return nullptr;
  }
  return it->second;
}

void CredentialCache::Put(const std::string& key, std::shared_ptr<const Entry> e, std::chrono::nanoseconds ttl) {
  std::lock_guard lk(mu_);
  if (e->version < version_) return;  // read before a change that the cache has already seen
  // The entry was read after a change the map has not seen, so the older entries go before it is
  // stored; the map holds entries of one version only.
  if (e->version > version_) {
    map_.clear();
    version_ = e->version;
  }
  // Replacing an existing key does not grow the map, so it needs no sweep. Otherwise stale entries
  // go first, and if all are still fresh the whole map is dropped, which costs only reloads.
  if (map_.size() >= kMaxEntries && !map_.contains(key)) {
    std::erase_if(map_, [&](const auto& kv) { return !Fresh(*kv.second, e->loaded, ttl); });
    if (map_.size() >= kMaxEntries) map_.clear();
  }
  map_[key] = std::move(e);
}

size_t CredentialCache::Size() {
  std::lock_guard lk(mu_);
  return map_.size();
}

base::Result<AuthInfo> Web::Authenticate(Request& r) {
  const TimePoint now = Now();
  std::string authz = r.header.Get("Authorization");
  if (authz.starts_with("Bearer ")) {
    std::string presented = TrimSpace(std::string_view(authz).substr(7));
    // The control token counts only under this path prefix; elsewhere it is looked up like any API
    // token. The emptiness test keeps a blank bearer value from matching an unset token.
    if (!s.control_token.empty() && r.url.path.starts_with("/api/update") &&
        auth::ConstantTimeEqual(presented, s.control_token)) {
      AuthInfo a;
      a.user.id = 0;
      a.user.username = "brevane update (local)";
      a.user.role = "admin";
      return a;
    }
    // The "t:" and "s:" prefixes keep token and session entries apart in one map, so a hit here
    // has its token set. Cutting off two characters gives back the hash the catalogue is searched
    // by.
    const std::string key = "t:" + auth::SHA256Hex(presented);
    // Read before the rows: a change that lands after this point makes the entry stale at once.
    const uint64_t version = s.store->AccountsVersion();
    AuthInfo a;
    if (auto hit = creds.Find(key, version, now, creds_ttl)) {
      a.user = hit->user;
      a.token = *hit->token;
    } else {
      auto tok = s.store->GetTokenByHash(key.substr(2));
      if (!tok) return base::Fail(HttpError(401, "invalid API token"));
      if (tok->expires_at && now > *tok->expires_at) return base::Fail(HttpError(401, "API token has expired"));
      auto user = s.store->GetUser(tok->user_id);
      // Failures return before Put, so a refusal is not cached and the next request reads the rows
      // again.
      if (!user || user->disabled) return base::Fail(HttpError(401, "account is locked"));
      auto e = std::make_shared<CredentialCache::Entry>();
      e->version = version;
      e->loaded = now;
      e->user = *user;
      e->token = *tok;
      creds.Put(key, std::move(e), creds_ttl);
      a.user = std::move(*user);
      a.token = std::move(*tok);
    }
    // A token may run out while it is cached.
    if (a.token->expires_at && now > *a.token->expires_at) return base::Fail(HttpError(401, "API token has expired"));
    if (!a.token->last_used_at || now - *a.token->last_used_at > kTouchEvery) s.store->TouchToken(a.token->id);
    return a;
  }
  auto cookie = r.CookieNamed(kSessionCookie);
  if (!cookie || cookie->value.empty()) return base::Fail(HttpError(401, "not signed in"));
  const std::string key = "s:" + auth::SHA256Hex(cookie->value);
  const uint64_t version = s.store->AccountsVersion();
  AuthInfo a;
  if (auto hit = creds.Find(key, version, now, creds_ttl)) {
    a.user = hit->user;
    a.session = *hit->session;
  } else {
    auto sess = s.store->GetSession(key.substr(2));
    if (!sess) return base::Fail(HttpError(401, "invalid session"));
    if (now > sess->expires_at) {
      s.store->DeleteSession(sess->id);
      return base::Fail(HttpError(401, "session has expired"));
    }
    auto user = s.store->GetUser(sess->user_id);
    if (!user || user->disabled) {
      // With the row gone, enabling the account again later does not revive this session.
      s.store->DeleteSession(sess->id);
      return base::Fail(HttpError(401, "account is locked"));
    }
    auto e = std::make_shared<CredentialCache::Entry>();
    e->version = version;
    e->loaded = now;
    e->user = *user;
    e->session = *sess;
    creds.Put(key, std::move(e), creds_ttl);
    a.user = std::move(*user);
    a.session = std::move(*sess);
  }
  // A reference into the result, so the times updated below reach the caller as well.
  store::Session& sess = *a.session;
  if (now > sess.expires_at) {
    // Deleting the row moves the account version, which drops the cached entry too.
    s.store->DeleteSession(sess.id);
    return base::Fail(HttpError(401, "session has expired"));
  }
  // Only cookie sessions get this far; bearer requests have returned already and need no CSRF
  // token.
  if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS" &&
      !auth::ConstantTimeEqual(r.header.Get("X-CSRF-Token"), sess.csrf)) {
    return base::Fail(HttpError(403, "invalid CSRF token — please reload the page"));
  }
  if (now - sess.last_seen_at > kTouchEvery) {
    int hours = s.store->GetSettings().session_hours;
    // The expiry slides with use, and the maximum keeps a later one already granted. With 12
    // session hours, a request 5 hours after sign-in moves the end to hour 17; one at hour 715
    // would give 727 and is cut to 720, 30 days after creation.
    TimePoint expires = std::max(sess.expires_at, now + std::chrono::hours(hours));
    if (expires > sess.created_at + kMaxSessionAge) expires = sess.created_at + kMaxSessionAge;
    s.store->TouchSession(sess.id, now, expires);
    sess.last_seen_at = now;
    sess.expires_at = expires;
  }
  return a;
}

// The raw token goes only into the cookie; the row's id is its hash. The row is created first, so
// a failed insert returns before a cookie is set.
base::Result<store::Session> Web::StartSession(ResponseWriter& w, Request& r, const store::User& u,
                                               bool remember) {
  std::string token = auth::RandomToken(32);
  const TimePoint now = std::chrono::floor<std::chrono::seconds>(Now());
  int hours = s.store->GetSettings().session_hours;
  store::Session sess;
  sess.id = auth::SHA256Hex(token);
  sess.user_id = u.id;
  sess.csrf = auth::RandomToken(24);
  sess.ip = ClientIP(r);
  sess.user_agent = r.header.Get("User-Agent").substr(0, 250);
  sess.created_at = sess.last_seen_at = now;
  sess.expires_at = remember ? now + kMaxSessionAge : now + std::chrono::hours(hours);
  BRV_TRY(s.store->CreateSession(sess));
  httpx::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = token;
  c.path = "/";
  c.http_only = true;
  c.same_site = httpx::SameSite::kLax;
  c.secure = IsHTTPS(r);
  // Without an expiry the browser drops the cookie when its own session ends, though the row stays
  // valid until its expiry.
  if (remember) c.expires = sess.expires_at;
  httpx::SetCookie(w, c);
  s.store->TouchLogin(u.id);
  return sess;
}

// The password hash and the SSO subject are reported only as booleans, so neither value leaves the
// server.
Json Web::UserView(const store::User& u) const {
  Json j = Json::object();
  j["id"] = u.id;
  j["username"] = u.username;
  j["email"] = u.email;
  j["role"] = u.role;
  j["totp_enabled"] = u.totp_enabled;
  j["disabled"] = u.disabled;
  j["created_at"] = store::TimeJson(u.created_at);
  j["last_login_at"] = store::TimeJson(u.last_login_at);
  j["sso"] = !u.sso_subject.empty();
  j["has_password"] = !u.password_hash.empty();
  return j;
}

bool Web::UseTOTP(int64_t user_id, std::string_view secret, std::string_view code) {
  return totp.Use(user_id, secret, code, Now());
}

}  // namespace brevane::api
