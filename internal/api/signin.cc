// Sign-in status, password sign-in with a second factor, sign-out and first-run setup.

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "internal/api/internal.h"
#include "internal/base/log.h"

namespace brevane::api {

namespace {

// Decides who gets a session: it reports the sign-in state, checks passwords and second factors,
// ends sessions, and lets the first admin be created with a one-time setup token. At start,
// PrepareSetup either makes that token or, when users already exist, removes it; AuthSetup later
// checks it and clears it once the admin is stored. The token, its file path and its limiter are
// shared state that both use under setup_mu. Password sign-in counts tries per address and per
// account, and each way out of it decides whether the try is given back.
constexpr std::string_view kSetupHint =
    "it is printed in the Brevane log when the service starts; on the server, run: brevane setup-token";

#if defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kPlatform = "darwin";
#else
constexpr std::string_view kPlatform = "linux";
#endif

}  // namespace

// 15 random bytes are 120 bits, which base32 writes as 24 characters without padding. Grouped by
// four they make six blocks joined by five hyphens, 29 characters in all. A failing random source
// ends the process, so a predictable token is never handed out.
std::string NewSetupToken() {
  unsigned char raw[15];
  if (RAND_bytes(raw, sizeof raw) != 1) base::Fatal("setup token: the secure random source failed");
  std::string b32 = auth::Base32Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  std::string out;
  for (size_t i = 0; i < b32.size(); i += 4) {
    if (!out.empty()) out += '-';
    out += b32.substr(i, 4);
  }
  return out;
}

// Both the stored token and the typed one go through here, so case, spacing and hyphens do not
// matter: "abcd-ef 2\n" becomes "ABCDEF2". Other characters are kept and make the comparison fail.
std::string NormalizeSetupToken(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

Server::Server() : web_(std::make_unique<Web>(*this)) {}
Server::~Server() = default;

httpx::Handler Server::Handler() { return web_->Build(); }

std::unique_ptr<auth::Limiter> Server::NewAccountLimiter(auth::Limiter::Clock clock) {
  return std::make_unique<auth::Limiter>(5, std::chrono::minutes(15), std::chrono::minutes(15), std::move(clock));
}

// Differs from the account limiter only in its first number, 20 instead of 5; both durations are
// the same.
std::unique_ptr<auth::Limiter> Server::NewAddressLimiter(auth::Limiter::Clock clock) {
  return std::make_unique<auth::Limiter>(20, std::chrono::minutes(15), std::chrono::minutes(15), std::move(clock));
}

// Takes the lock AuthSetup also holds, so a token cannot be replaced while a setup request is
// being checked against it. The result can carry a token and an error together, so callers need to
// look at both.
Server::SetupToken Server::PrepareSetup(const std::string& path) {
  Web& w = *web_;
  std::lock_guard lock(w.setup_mu);
  w.setup_token_path = path;
  SetupToken out;
  auto n = store->CountUsers();
  if (!n) {
    out.error = n.error();
    return out;
  }
  // Once a user exists, a token left from an earlier start must not work any more, so both the one
  // in memory and its file are removed.
  if (*n > 0) {
    w.setup_token.clear();
    if (!path.empty()) ::unlink(path.c_str());
    return out;
  }
  out.token = NewSetupToken();
  // Set before the file is written, so the token is valid even if writing fails.
  w.setup_token = NormalizeSetupToken(out.token);
  if (!path.empty()) {
    ::unlink(path.c_str());
    // With the old file unlinked, O_EXCL makes the open fail if anything has appeared at the path
    // since, links included. The file is thus always newly created with mode 0600 and does not
    // inherit the permissions of an existing one.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::string text = out.token + "\n";
    bool ok = fd >= 0;
    int err = errno;
    if (ok) {
      ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      err = errno;
      // A close error counts only if the write succeeded, so the first error is the one reported.
      if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
      }
    }
    if (!ok) out.error = base::Errorf(base::ErrorKind::kIo, "cannot write {}: {}", path, std::strerror(err));
  }
  return out;
}

// A missing cookie, an expired session or a disabled user is not an error here: the answer is
// still 200, with authenticated left false. Single sign-on details are added only once a user
// exists.
base::Status Web::AuthStatus(ResponseWriter& w, Request& r) {
  auto n = BRV_TRY(s.store->CountUsers());
  Json out = Json::object();
  out["setup_required"] = n == 0;
  out["authenticated"] = false;
  out["version"] = s.version;
  out["platform"] = kPlatform;
  out["brand"] = BrandView();
  out["features"] = Features();
  if (n > 0) {
    auto cookie = r.CookieNamed(kSessionCookie);
    if (cookie && !cookie->value.empty()) {
      // Sessions are looked up by the SHA-256 of the cookie, so the raw cookie value is not what
      // the store is asked for.
      auto sess = s.store->GetSession(auth::SHA256Hex(cookie->value));
      if (sess && !(Now() > sess->expires_at)) {
        auto user = s.store->GetUser(sess->user_id);
        if (user && !user->disabled) {
          out["authenticated"] = true;
          out["user"] = UserView(*user);
          out["csrf"] = sess->csrf;
        }
      }
    }
    SSOStatus(r, out);
  }
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::AuthLogin(ResponseWriter& w, Request& r) {
  std::string username, password, code;
  bool remember = false;
  BRV_TRY(ReadJSON(w, r, {{"username", &username}, {"password", &password}, {"totp", &code}, {"remember", &remember}}));
  // Oversized input is turned away before any limiter or password hashing is involved, with the
  // same words as a wrong password.
  if (username.size() > 100 || password.size() > 1024 || code.size() > 16)
    return base::Fail(HttpError(400, "incorrect username or password"));
  const std::vector<std::string> ips = ClientIPs(r);
  const std::string name = TrimSpace(username);
  Attempts by_ip(*s.ip_limit, "ip:", ips);
  // The name is lowercased in the key, so "Alice" and "alice" draw on the same allowance.
  Attempts by_acct(*s.limiter, "u:" + ToLower(name) + "|", ips);
  if (auto left = by_ip.Take(); left > auth::Limiter::Duration::zero())
    return base::Fail(HttpError(429, fmt::format("too many failed sign-in attempts, try again in {} minutes",
                                                 MinutesLeft(left))));
  if (auto left = by_acct.Take(); left > auth::Limiter::Duration::zero()) {
    // The address try was taken just before. It is given back because the account's lock, not a
    // wrong password, stopped this request.
    by_ip.Release();
    return base::Fail(HttpError(429, fmt::format("too many failed sign-in attempts, try again in {} minutes",
                                                 MinutesLeft(left))));
  }
  // Leaves both tries taken, which is how a failure comes to count. The name is logged as typed
  // and without a user id, since it may belong to nobody.
  auto refuse = [&](const std::string& details, const std::string& msg) {
    AuditAs(r, std::nullopt, username, "login_failed", "", details);
    return base::Fail(HttpError(401, msg));
  };
  auto user = s.store->GetUserByName(name);
  if (!user) {
    // A store failure says nothing about the password, so both tries are given back and the error
    // is passed on.
    if (!base::Is(user.error(), store::ErrNotFound())) {
      by_ip.Release();
      by_acct.Release();
      return base::Fail(user.error());
    }
    // Stands in for the password check that an unknown name would otherwise skip, so that the
    // response time does not tell which names exist.
    auth::BurnTime(password);
    return refuse("incorrect username or password", "incorrect username or password");
  }
  // Password sign-in reserved for admins: decided before the password is looked at, so that the
  // answer is the same whether the password was right or not.
  if (user->role != "admin") {
    store::SSOConfig sso = s.store->GetSSO();
    if (sso.enabled && sso.password_admins_only) {
      auth::BurnTime(password);
      by_acct.Release();
      by_ip.Release();
      return base::Fail(HttpError(403, "sign in with single sign-on: password sign-in is for admins only"));
    }
  }
  if (!auth::CheckPassword(user->password_hash, password))
    return refuse("incorrect username or password", "incorrect username or password");
  if (user->disabled) return base::Fail(HttpError(403, "account is locked"));
  if (user->totp_enabled) {
    // The password was right and only the code is missing, so this is not a failed try. No session
    // exists yet: the client has to send the password again together with the code.
    if (TrimSpace(code).empty()) {
      by_acct.Release();
      by_ip.Release();
      WriteJSON(w, 200, Json{{"totp_required", true}});
      return {};
    }
    if (!UseTOTP(user->id, user->totp_secret, code))
      return refuse("incorrect two-factor code", "incorrect two-factor code");
  }
  // Success clears the account's count but gives back only this one try for the address. Otherwise
  // signing in to one account would wipe out the failures the same address made against others.
  by_acct.Reset();
  by_ip.Release();
  auto sess = BRV_TRY(StartSession(w, r, *user, remember));
  AuditAs(r, user->id, user->username, "login", "", "");
  Json out = Json::object();
  out["user"] = UserView(*user);
  out["csrf"] = sess.csrf;
  // Only a hint for the client; the session has already started by now.
  out["require_2fa_setup"] =
      user->role == "admin" && !user->totp_enabled && s.store->GetSettings().require_2fa_admins;
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::AuthLogout(ResponseWriter& w, Request& r) {
  auto cookie = r.CookieNamed(kSessionCookie);
  if (cookie && !cookie->value.empty()) {
    auto sess = s.store->GetSession(auth::SHA256Hex(cookie->value));
    if (sess) {
      // The token is demanded only when the cookie matches a stored session, so that another site
      // cannot sign a user out. A mismatch leaves both session and cookie in place, while an
      // unknown cookie is simply cleared.
      if (!auth::ConstantTimeEqual(r.header.Get("X-CSRF-Token"), sess->csrf))
        return base::Fail(HttpError(403, "invalid CSRF token"));
      s.store->DeleteSession(sess->id);
    }
  }
  httpx::Cookie c;
  c.name = std::string(kSessionCookie);
  c.path = "/";
  c.max_age = -1;
  c.http_only = true;
  c.same_site = httpx::SameSite::kLax;
  httpx::SetCookie(w, c);
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

// Expects setup_mu to be held, as AuthSetup does, because it creates the limiter on first use and
// reads the token.
base::Status Web::CheckSetupToken(std::string_view typed, const std::vector<std::string>& ips,
                                  const Request& r) {
  if (!setup_limit) {
    setup_limit = std::make_unique<auth::Limiter>(5, std::chrono::minutes(15), std::chrono::minutes(15),
                                                  [this] { return Now(); });
  }
  std::vector<std::string> keys;
  for (const auto& ip : ips) keys.push_back("ip:" + ip);
  if (setup_token.empty()) return base::Fail(HttpError(503, "no setup token is active — restart Brevane to create one"));
  std::string norm = NormalizeSetupToken(typed);
  // The right token passes even while the address is locked: behind a proxy every client shares
  // one address, and the token's 120 random bits cannot be guessed in any number of tries.
  if (!norm.empty() && auth::ConstantTimeEqual(norm, setup_token)) {
    for (const auto& key : keys) setup_limit->Reset(key);
    return {};
  }
  auth::Limiter::Duration left{};
  // With several client addresses the longest remaining lock decides.
  for (const auto& key : keys) left = std::max(left, setup_limit->Check(key));
  if (left > auth::Limiter::Duration::zero())
    return base::Fail(HttpError(429, fmt::format("too many incorrect setup tokens, try again in {} minutes",
                                                 MinutesLeft(left))));
  // An empty token is refused without being counted, so submitting a blank form cannot lock anyone
  // out.
  if (norm.empty()) return base::Fail(HttpError(400, fmt::format("the setup token is required: {}", kSetupHint)));
  for (const auto& key : keys) setup_limit->Fail(key);
  AuditAs(r, std::nullopt, "", "setup_failed", "", "incorrect setup token");
  return base::Fail(HttpError(403, fmt::format("incorrect setup token: {}", kSetupHint)));
}

base::Status Web::AuthSetup(ResponseWriter& w, Request& r) {
  std::string username, password, email, token;
  BRV_TRY(ReadJSON(w, r, {{"username", &username}, {"password", &password}, {"email", &email}, {"setup_token", &token}}));
  username = TrimSpace(username);
  // Held from the count to the creation of the user. Of two simultaneous requests the second then
  // sees one user and gets 409, instead of creating a second first admin.
  std::lock_guard lock(setup_mu);
  auto n = BRV_TRY(s.store->CountUsers());
  if (n > 0) return base::Fail(HttpError(409, "setup has already been completed"));
  // Checked before the username and password, so their rules are only reported to someone who
  // holds the token.
  BRV_TRY(CheckSetupToken(token, ClientIPs(r), r));
  if (!ValidUsername(username)) return base::Fail(HttpError(400, std::string(store::kUsernameRule)));
  auto hash = auth::HashPassword(password);
  if (!hash) return base::Fail(HttpError(400, hash.error().Message()));
  store::User u;
  u.username = username;
  u.email = email;
  u.password_hash = *hash;
  u.role = "admin";
  BRV_TRY(s.store->CreateUser(u));
  // Cleared only after the admin is stored: a refused username or password leaves the token valid
  // for another try.
  setup_token.clear();
  if (!setup_token_path.empty()) ::unlink(setup_token_path.c_str());
  auto sess = BRV_TRY(StartSession(w, r, u, false));
  AuditAs(r, u.id, u.username, "setup", "user:" + u.username, "created the first admin account");
  auto stored = s.store->GetUser(u.id);
  Json out = Json::object();
  out["user"] = UserView(stored ? *stored : u);
  out["csrf"] = sess.csrf;
  WriteJSON(w, 200, out);
  return {};
}

}  // namespace brevane::api
