// The caller's own account (password, second factor, API tokens, other sessions) and the user
// administration of admins.

#include <fmt/format.h>

#include "internal/api/internal.h"
#include "internal/store/users_admin.h"

namespace brevane::api {

namespace {

// 100 years of 365 days, leap days not counted.
constexpr int64_t kMaxTokenDays = 36500;

// The match is exact, so "Admin" and an empty role are refused. UserCreate and UserUpdate both ask
// here before a role reaches the store.
bool ValidRole(std::string_view role) { return role == "admin" || role == "operator" || role == "viewer"; }

// Gives a password that HashPassword turned down the status of bad input, keeping the reason in
// its message.
base::Error PasswordRefusal(const base::Error& e) { return HttpError(400, e.Message()); }

}  // namespace

// Checks a password under a limit kept per user id. MePassword calls it directly and the second
// factor and token methods through ConfirmIdentity, so wrong guesses in any of them count against
// the same key.
base::Status Web::RecheckPassword(const store::User& u, std::string_view password, const std::string& message) {
  const std::string key = "pw:" + std::to_string(u.id);
  // The limiter is asked before the password is looked at: while time is left, even the right
  // password gets a 429.
  if (auto left = s.limiter->Take(key); left > auth::Limiter::Duration::zero())
    return base::Fail(
        HttpError(429, fmt::format("too many wrong passwords, try again in {} minutes", MinutesLeft(left))));
  // The length is tested first, so an input over 1024 bytes never reaches the password hash and
  // fails with the same message as a wrong one. A correct password clears the count.
  if (password.size() <= 1024 && auth::CheckPassword(u.password_hash, password)) {
    s.limiter->Reset(key);
    return {};
  }
  return base::Fail(HttpError(400, message));
}

// Picks the proof the account can give: its password if it has one, otherwise a recent sign-in. An
// account with a password can't use a fresh session instead.
base::Status Web::ConfirmIdentity(const Request& r, const store::User& u, std::string_view password,
                                  const std::string& message) {
  if (!u.password_hash.empty()) return RecheckPassword(u, password, message);
  const AuthInfo& a = Caller(r);
  // A session created 9 minutes ago passes and one created 11 minutes ago doesn't. A caller
  // without a session, whatever its other credentials, is refused.
  if (a.session && Now() - a.session->created_at <= std::chrono::minutes(10)) return {};
  return base::Fail(HttpError(
      403, fmt::format("your account signs in with single sign-on: sign out, sign in again and do this within {} minutes",
                       10)));
}

base::Status Web::Me(ResponseWriter& w, Request& r) {
  const AuthInfo& a = Caller(r);
  Json out = Json::object();
  out["user"] = UserView(a.user);
  // The csrf value belongs to the session, so a caller without one gets only the user.
  if (a.session) out["csrf"] = a.session->csrf;
  WriteJSON(w, 200, out);
  return {};
}

// The order matters: the current password is proved first, then the new hash is stored, and other
// sessions end only after that write succeeded, so a refused change signs nobody out.
base::Status Web::MePassword(ResponseWriter& w, Request& r) {
  std::string current, next;
  BRV_TRY(ReadJSON(w, r, {{"current", &current}, {"new", &next}}));
  const AuthInfo& a = Caller(r);
  store::User u = BRV_TRY(s.store->GetUser(a.user.id));
  BRV_TRY(RecheckPassword(u, current, "current password is incorrect"));
  auto hash = auth::HashPassword(next);
  if (!hash) return base::Fail(PasswordRefusal(hash.error()));
  u.password_hash = *hash;
  BRV_TRY(s.store->UpdateUser(u));
  // The caller's own session is spared. Without a session the id is empty, the same value
  // UserUpdate passes when it spares none.
  s.store->DeleteUserSessions(u.id, a.session ? a.session->id : std::string());
  Audit(r, "password_change", "user:" + u.username, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

// First of two steps: the new secret is stored while totp_enabled stays false, and MeTOTPEnable
// switches it on once a code proves the device has it.
base::Status Web::MeTOTPSetup(ResponseWriter& w, Request& r) {
  // Enrolling a second factor replaces any unfinished one, so the current password is asked
  // first: a session left open on someone else's screen must not be able to bind a new device.
  std::string password;
  BRV_TRY(ReadJSON(w, r, {{"password", &password}}));
  const AuthInfo& a = Caller(r);
  store::User u = BRV_TRY(s.store->GetUser(a.user.id));
  // Going on here would overwrite the secret in use, and the codes of the enrolled device would
  // stop matching.
  if (u.totp_enabled)
    return base::Fail(HttpError(400, "2FA is already enabled — disable it before setting it up again"));
  BRV_TRY(ConfirmIdentity(r, u, password, "current password is incorrect"));
  // The secret must be stored before it is shown, because MeTOTPEnable reads it back from the
  // store. Calling setup again replaces it, so a code scanned earlier no longer works.
  u.totp_secret = auth::NewTOTPSecret();
  BRV_TRY(s.store->UpdateUser(u));
  std::string issuer = TrimSpace(s.store->GetSettings().instance_name);
  if (issuer.empty()) issuer = "Brevane";
  // In the address that authenticator apps read, a colon separates the issuer from the account
  // name, so "Ops: East" becomes "Ops East".
  std::erase(issuer, ':');
  std::string url = auth::TOTPURL(issuer, u.username, u.totp_secret);
  Json out = Json::object();
  out["secret"] = u.totp_secret;
  out["url"] = url;
  // The picture is optional: if it can't be made, the answer lacks "qr" and the secret or address
  // can still be entered by hand.
  if (auto png = QRCodePNG(url)) out["qr"] = "data:image/png;base64," + Base64Encode(*png);
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::MeTOTPEnable(ResponseWriter& w, Request& r) {
  std::string code;
  BRV_TRY(ReadJSON(w, r, {{"code", &code}}));
  store::User u = BRV_TRY(s.store->GetUser(Caller(r).user.id));
  if (u.totp_secret.empty()) return base::Fail(HttpError(400, "2FA setup has not been started"));
  // The code is checked against the secret kept by MeTOTPSetup. A wrong one changes nothing in the
  // user's record, so the caller can try again without a new setup.
  if (!UseTOTP(u.id, u.totp_secret, code))
    return base::Fail(HttpError(400, "incorrect code — check that your phone's clock is correct"));
  u.totp_enabled = true;
  BRV_TRY(s.store->UpdateUser(u));
  Audit(r, "2fa_enable", "user:" + u.username, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::MeTOTPDisable(ResponseWriter& w, Request& r) {
  std::string password;
  BRV_TRY(ReadJSON(w, r, {{"password", &password}}));
  store::User u = BRV_TRY(s.store->GetUser(Caller(r).user.id));
  BRV_TRY(ConfirmIdentity(r, u, password, "incorrect password"));
  u.totp_enabled = false;
  // With the secret gone, MeTOTPEnable refuses until MeTOTPSetup has run again; an old device
  // can't simply be switched back on.
  u.totp_secret.clear();
  BRV_TRY(s.store->UpdateUser(u));
  Audit(r, "2fa_disable", "user:" + u.username, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::MeTokens(ResponseWriter& w, Request& r) {
  auto list = BRV_TRY(s.store->ListTokens(Caller(r).user.id));
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  WriteJSON(w, 200, out);
  return {};
}

// Creates an API token for the caller after every input check and a proof of identity. The full
// text exists only in this answer, since the store gets its hash and a short prefix; a lost token
// has to be replaced.
base::Status Web::MeTokenCreate(ResponseWriter& w, Request& r) {
  std::string name, access, password;
  int64_t days = 0;
  BRV_TRY(ReadJSON(w, r, {{"name", &name}, {"expires_days", &days}, {"access", &access}, {"password", &password}}));
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return base::Fail(HttpError(400, "token name is required"));
  BRV_TRY(CheckName(name, "token name"));
  // Zero or less means never; beyond a hundred years the expiry would overflow the clock.
  if (days > kMaxTokenDays)
    return base::Fail(
        HttpError(400, fmt::format("expires_days must be at most {} (0 means never)", kMaxTokenDays)));
  // A request that names no access gets "read", so wider access must be asked for.
  if (access.empty()) access = "read";
  if (access != "read" && access != "full" && access != "manage")
    return base::Fail(HttpError(400, "access must be read, full or manage"));
  const AuthInfo& a = Caller(r);
  store::User u = BRV_TRY(s.store->GetUser(a.user.id));
  BRV_TRY(ConfirmIdentity(r, u, password, "enter your current password to create a token"));
  std::string text = "vq_" + auth::RandomToken(30);
  store::APIToken t;
  t.user_id = u.id;
  t.name = trimmed;
  // The prefix is "vq_" and the next 7 characters, enough to recognise a token in a list.
  t.prefix = text.substr(0, 10);
  t.hash = auth::SHA256Hex(text);
  t.access = access;
  // The expiry is cut to whole seconds and counts days of 24 hours: 30 days is exactly 2,592,000
  // seconds later. For zero or less it stays unset.
  if (days > 0) t.expires_at = std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::days(days);
  BRV_TRY(s.store->CreateToken(t));
  Audit(r, "token_create", "token:" + trimmed, "access=" + access);
  Json out = Json::object();
  out["token"] = text;
  out["item"] = t;
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::MeTokenDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  // The caller's user id goes along with the token id, so the store can tell whose token is meant.
  BRV_TRY(s.store->DeleteToken(Caller(r).user.id, id));
  Audit(r, "token_delete", "token:" + r.PathValue("id"), "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::MeLogoutOthers(ResponseWriter& w, Request& r) {
  const AuthInfo& a = Caller(r);
  s.store->DeleteUserSessions(a.user.id, a.session ? a.session->id : std::string());
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

base::Status Web::UsersList(ResponseWriter& w, Request&) {
  auto users = BRV_TRY(s.store->ListUsers());
  Json out = Json::array();
  for (const auto& u : users) out.push_back(UserView(u));
  WriteJSON(w, 200, out);
  return {};
}

base::Status Web::UserCreate(ResponseWriter& w, Request& r) {
  std::string username, email, password, role;
  BRV_TRY(ReadJSON(w, r, {{"username", &username}, {"email", &email}, {"password", &password}, {"role", &role}}));
  if (!ValidUsername(username)) return base::Fail(HttpError(400, std::string(store::kUsernameRule)));
  if (!ValidRole(role)) return base::Fail(HttpError(400, "invalid role"));
  // Three outcomes: a found user means the name is taken, "not found" lets the creation go on, and
  // any other error is passed on, since it doesn't show that the name is free.
  if (auto existing = s.store->GetUserByName(username); existing) {
    return base::Fail(HttpError(400, "username already exists"));
  } else if (!base::Is(existing.error(), store::ErrNotFound())) {
    return base::Fail(existing.error());
  }
  store::User u;
  u.username = username;
  u.email = TrimSpace(email);
  u.role = role;
  // A password may be left out only while SSO is enabled, and then an email is required. With SSO
  // off, an empty one still goes to HashPassword, and a refusal there ends the request.
  if (!password.empty() || !s.store->GetSSO().enabled) {
    auto hash = auth::HashPassword(password);
    if (!hash) return base::Fail(PasswordRefusal(hash.error()));
    u.password_hash = *hash;
  } else if (u.email.empty()) {
    return base::Fail(HttpError(400, "an account without a password needs the email address it signs in with through SSO"));
  }
  if (auto st = s.store->CreateUser(u); !st) {
    // Two requests can both pass the lookup above with the same name; the database's uniqueness
    // rule then stops the second. The test relies on the word "UNIQUE" in the store's message.
    if (st.error().Message().find("UNIQUE") != std::string::npos)
      return base::Fail(HttpError(400, "username already exists"));
    return st;
  }
  Audit(r, "user_create", "user:" + u.username, "role=" + role);
  WriteJSON(w, 200, UserView(u));
  return {};
}

// Changes only what the request names: an absent email, role or disabled keeps its stored value,
// and an empty password means no change. All edits are made on a copy, so a refusal at any check
// leaves the account as it was.
base::Status Web::UserUpdate(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  std::optional<std::string> email, role;
  std::optional<bool> disabled;
  std::string password;
  bool unlink_sso = false;
  BRV_TRY(ReadJSON(w, r, {{"email", &email}, {"role", &role}, {"disabled", &disabled}, {"password", &password},
                          {"unlink_sso", &unlink_sso}}));
  store::User u = BRV_TRY(s.store->GetUser(id));
  // Must be read before the edits below, as it is compared with the state after them.
  const bool was_active_admin = u.role == "admin" && !u.disabled;
  if (email) u.email = *email;
  if (role) {
    if (!ValidRole(*role)) return base::Fail(HttpError(400, "invalid role"));
    u.role = *role;
  }
  if (disabled) {
    // Only locking oneself is barred here; admins may change their own role as long as another
    // active admin remains.
    if (*disabled && u.id == Caller(r).user.id) return base::Fail(HttpError(400, "you cannot lock your own account"));
    u.disabled = *disabled;
  }
  // Demoting and locking are judged together. If the sole active admin becomes a viewer, this
  // turns from true to false, the count is 1 and the request is refused; a new email alone skips
  // the count.
  const bool is_active_admin = u.role == "admin" && !u.disabled;
  if (was_active_admin && !is_active_admin) {
    int64_t n = BRV_TRY(s.store->CountAdmins());
    if (n <= 1) return base::Fail(HttpError(400, "there must be at least one active admin"));
  }
  if (!password.empty()) {
    auto hash = auth::HashPassword(password);
    if (!hash) return base::Fail(PasswordRefusal(hash.error()));
    u.password_hash = *hash;
  }
  if (unlink_sso) u.sso_subject.clear();
  // The count above is advisory; the write counts again in the same transaction, so concurrent
  // demotions cannot both pass.
  if (auto st = store::UsersAdmin::UpdateUserKeepingAdmin(*s.store, u); !st) {
    if (base::Is(st.error(), store::ErrLastActiveAdmin()))
      return base::Fail(HttpError(400, "there must be at least one active admin"));
    return st;
  }
  // A locked account or a password set here loses every session and token, including the caller's
  // own if they edit themselves. A role change alone leaves them in place.
  if (u.disabled || !password.empty()) {
    s.store->DeleteUserSessions(u.id, "");
    s.store->DeleteUserTokens(u.id);
  }
  std::string details = "role=" + u.role;
  if (unlink_sso) details += ", SSO account unlinked";
  Audit(r, "user_update", "user:" + u.username, details);
  // Read again so the answer shows what was stored. If that fails, the update still stands and the
  // local copy is sent.
  auto fresh = s.store->GetUser(u.id);
  WriteJSON(w, 200, UserView(fresh ? *fresh : u));
  return {};
}

base::Status Web::UserDelete(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  if (id == Caller(r).user.id) return base::Fail(HttpError(400, "you cannot delete your own account"));
  // Loaded before the deletion because the role decides on the check below and the audit entry
  // needs the name afterwards.
  store::User u = BRV_TRY(s.store->GetUser(id));
  if (u.role == "admin") {
    int64_t n = BRV_TRY(s.store->CountAdmins());
    if (n <= 1) return base::Fail(HttpError(400, "there must be at least one admin"));
  }
  // Tests for the last admin again at the deletion itself, since the count above may be outdated
  // by then.
  if (auto st = store::UsersAdmin::DeleteUserKeepingAdmin(*s.store, id); !st) {
    if (base::Is(st.error(), store::ErrLastAdmin())) return base::Fail(HttpError(400, "there must be at least one admin"));
    return st;
  }
  Audit(r, "user_delete", "user:" + u.username, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

// Acts on the account in the path, not the caller's. Flag and secret are cleared together, as in
// MeTOTPDisable, so the user has to enrol from the start.
base::Status Web::UserReset2FA(ResponseWriter& w, Request& r) {
  int64_t id = BRV_TRY(PathID(r, "id"));
  store::User u = BRV_TRY(s.store->GetUser(id));
  u.totp_enabled = false;
  u.totp_secret.clear();
  BRV_TRY(s.store->UpdateUser(u));
  Audit(r, "user_reset_2fa", "user:" + u.username, "");
  WriteJSON(w, 200, Json{{"ok", true}});
  return {};
}

}  // namespace brevane::api
