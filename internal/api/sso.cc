// Single sign-on: the start and callback endpoints of the browser's round trip to the identity
// provider, the account resolution, the pending second factor and the sign-in status keys.

#include "internal/api/sso.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/httpc/httpc.h"
#include "internal/notify/notify.h"
#include "internal/storage/oauth.h"

namespace brevane::api {

namespace {

// Runs browser sign-in through an OpenID Connect provider. SSOStart stores a flow under a random
// state and redirects the browser; SSOCallback takes that flow back once, turns the code into an
// identity through SSOIdentify, and then shows a test page, links an account or resolves one
// through SSOUser. An account with TOTP gets no session yet: SSOPend parks the sign-in and SSOTOTP
// finishes it with the code. Flows, pending sign-ins and cached providers live in the shared sso
// state, which is touched only under its mutex and never while a network call runs.
constexpr std::string_view kFlowCookie = "brevane_sso";
constexpr std::string_view kPendingCookie = "brevane_sso_2fa";
// One text covers each way SSOTake can fail: missing state, no matching cookie, unknown or already
// used flow, or expiry.
constexpr std::string_view kExpired =
    "This sign-in has expired or was started in another browser: start again from the sign-in page.";

void SetSSOCookie(ResponseWriter& w, bool secure, std::string_view name, const std::string& value,
                  const std::string& path, int64_t max_age) {
  httpx::Cookie c;
  c.name = std::string(name);
  c.value = value;
  c.path = path;
  c.max_age = max_age;
  c.http_only = true;
  c.secure = secure;
  // The provider sends the browser back by a cross-site top-level GET. Lax lets the cookie travel
  // with that navigation, while Strict would withhold it and SSOTake would find no match.
  c.same_site = httpx::SameSite::kLax;
  httpx::SetCookie(w, c);
}

// Escapes its text, so messages holding provider or user input can be passed as the raw body_html
// of SSOPage.
std::string Para(std::string_view text) { return "<p>" + notify::HTMLEsc(text) + "</p>"; }

// application/x-www-form-urlencoded, as RFC 6749 also wants the client credentials of HTTP Basic.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += httpx::QueryEscape(k) + "=" + httpx::QueryEscape(v);
  }
  return out;
}

// A fixed ASCII set that does not depend on the locale and accepts negative char values, which
// std::isspace does not.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// ---- helpers ----

std::vector<std::string> SSOList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = TrimSpace(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == '\n' || c == '\r') {
      flush();
    } else {
      cur += c;
    }
  }
  // The last item has no separator after it, so it needs its own flush.
  flush();
  return out;
}

// Unlike SSOList this also splits on white space, lowercases, and drops one leading "@":
// "@Example.com foo.org" gives "example.com" and "foo.org". A lone "@" yields nothing.
std::vector<std::string> SSODomains(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view t = cur;
    if (t.starts_with('@')) t.remove_prefix(1);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (char c : ToLower(text)) {
    if (c == ',' || c == ';' || IsSpace(c)) {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

bool SSODomainAllowed(const std::vector<std::string>& domains, std::string_view email) {
  if (domains.empty()) return true;
  // Searches from the right because a quoted local part may itself contain "@".
  size_t at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view dom = email.substr(at + 1);
  return std::find(domains.begin(), domains.end(), dom) != domains.end();
}

// Compares without regard to case and returns the strongest role that matches, or an empty string
// when none does. The result follows the order of the lists, not of the user's values: someone in
// both a viewer group and an admin group becomes admin.
std::string SSORole(const std::vector<std::string>& values, const store::SSOConfig& cfg) {
  std::vector<std::string> have;
  for (const auto& v : values) have.push_back(ToLower(TrimSpace(v)));
  const std::pair<const std::string*, const char*> lists[] = {
      {&cfg.admin_values, "admin"}, {&cfg.operator_values, "operator"}, {&cfg.viewer_values, "viewer"}};
  for (const auto& [list, role] : lists) {
    for (const auto& want : SSOList(*list)) {
      if (std::find(have.begin(), have.end(), ToLower(want)) != have.end()) return role;
    }
  }
  return "";
}

std::vector<std::string> SSOScopes(const store::SSOConfig& cfg) {
  std::vector<std::string> out;
  std::string cur;
  // The added trailing space ends the last word inside the loop, so no flush is needed afterwards.
  for (char c : cfg.scopes + " ") {
    if (IsSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An unset or blank setting falls back to these scopes. Without openid the token answer need not
  // carry the ID token that SSOIdentify requires.
  if (out.empty()) out = {"openid", "email", "profile"};
  return out;
}

std::string SSOEmailClaim(const store::SSOConfig& cfg) { return cfg.email_claim.empty() ? "email" : cfg.email_claim; }

// ---- provider cache, redirect, flows ----

base::Result<std::shared_ptr<oidc::Provider>> Web::SSOProvider(const base::ContextPtr& ctx, const std::string& issuer,
                                                                bool force) {
  std::optional<oidc::Client> client;
  {
    std::lock_guard lock(sso->mu);
    auto it = sso->providers.find(issuer);
    if (it != sso->providers.end() && !force && Now() - it->second.at < std::chrono::hours(1)) return it->second.p;
    // The client is copied under the lock because discovery runs after the lock is released. A
    // slow provider then does not block other sign-ins.
    client = sso->client;
  }
  auto limited = base::WithTimeout(ctx, std::chrono::seconds(20));
  auto p = BRV_TRY(oidc::Discover(limited, client ? &*client : nullptr, issuer));
  // Two callers that miss the cache together may both run discovery. The later one overwrites the
  // entry, and each still holds its own shared pointer.
  std::lock_guard lock(sso->mu);
  sso->providers[issuer] = SSOState::ProviderEntry{p, Now()};
  return p;
}

// Prefers the configured base URL; without one the address is built from the request's scheme and
// Host. The result must match a redirect address registered at the provider.
std::string Web::SSORedirectURL(const Request& r) {
  std::string base = BaseURL();
  if (!base.empty()) return base + "/api/auth/sso/callback";
  return std::string(IsHTTPS(r) ? "https" : "http") + "://" + r.host + "/api/auth/sso/callback";
}

// Completes the flow with fresh secrets, stores it under the state and returns the address to
// redirect to. The caller must already have set cfg and provider, and must send the response
// afterwards, since this adds a cookie header.
std::string Web::SSOBegin(ResponseWriter& w, const Request& r, SSOFlow flow) {
  const std::string state = auth::RandomToken(24);
  flow.nonce = auth::RandomToken(24);
  flow.verifier = auth::RandomToken(32);
  // Kept in the flow because the code exchange has to repeat exactly the redirect_uri sent here,
  // even if the base URL setting changes in between.
  flow.redirect = SSORedirectURL(r);
  const TimePoint now = Now();
  flow.expires = now + kSSOFlowLife;
  std::string url = flow.provider->auth_url;
  std::string scope;
  for (const auto& sc : SSOScopes(flow.cfg)) scope += (scope.empty() ? "" : " ") + sc;
  // Only the S256 hash of the verifier goes through the browser. The verifier itself stays in the
  // flow until SSOIdentify sends it straight to the token endpoint, so an intercepted code alone
  // cannot be redeemed.
  const std::string query = FormEncode({{"response_type", "code"},
                                        {"client_id", flow.cfg.client_id},
                                        {"redirect_uri", flow.redirect},
                                        {"scope", scope},
                                        {"state", state},
                                        {"code_challenge_method", "S256"},
                                        {"code_challenge", storage::S256Challenge(flow.verifier)},
                                        {"nonce", flow.nonce}});
  url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  {
    std::lock_guard lock(sso->mu);
    // Abandoned sign-ins are never taken back, so expired flows are swept at each new start. If
    // the map is still full, entries are dropped from its beginning until one more fits, which may
    // end a sign-in that is still under way.
    for (auto it = sso->flows.begin(); it != sso->flows.end();) {
      it = now > it->second.expires ? sso->flows.erase(it) : std::next(it);
    }
    while (sso->flows.size() >= kSSOMaxEntries) sso->flows.erase(sso->flows.begin());
    // The flow is moved away here, so everything that reads it, the query above included, has to
    // come first.
    sso->flows[state] = std::move(flow);
  }
  // The cookie repeats the state so that SSOTake can tell whether the callback comes from the
  // browser that started the flow.
  SetSSOCookie(w, IsHTTPS(r), kFlowCookie, state, "/api/auth/sso", 600);
  return url;
}

// Takes the flow out of the map, so a state works once: reloading the callback address finds
// nothing.
std::optional<SSOFlow> Web::SSOTake(const Request& r) {
  const std::string state = r.url.Query().Get("state");
  auto cookie = r.CookieNamed(std::string(kFlowCookie));
  // State and cookie must agree before the map is consulted. A callback address opened in another
  // browser therefore fails without using up the flow of the browser that owns it.
  if (state.empty() || !cookie || cookie->value.empty() || !auth::ConstantTimeEqual(state, cookie->value))
    return std::nullopt;
  std::lock_guard lock(sso->mu);
  auto it = sso->flows.find(state);
  if (it == sso->flows.end()) return std::nullopt;
  SSOFlow f = std::move(it->second);
  // Erased before the expiry check, so an expired flow is removed as well.
  sso->flows.erase(it);
  if (Now() > f.expires) return std::nullopt;
  return f;
}

// ---- pages ----

base::Status Web::SSOPage(ResponseWriter& w, int status, const std::string& title, const std::string& body_html,
                          const std::string& href, const std::string& link_text) {
  std::string brand = TrimSpace(s.store->GetSettings().instance_name);
  if (brand.empty()) brand = "Brevane";
  const std::string page = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>{} · {}</title>"
      "<link rel=\"stylesheet\" href=\"/assets/app.css\"></head><body class=\"oauth-done\">"
      "<div class=\"card sso-page\"><h2>{}</h2>{}<p><a class=\"btn btn-primary primary\" href=\"{}\">{}</a></p></div>"
      "</body></html>",
      notify::HTMLEsc(title), notify::HTMLEsc(brand), notify::HTMLEsc(title), body_html, notify::HTMLEsc(href),
      notify::HTMLEsc(link_text));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(page);
  return {};
}

// ---- start and callback ----

base::Status Web::SSOStart(ResponseWriter& w, Request& r) {
  store::SSOConfig cfg = s.store->GetSSO();
  if (!cfg.enabled)
    return SSOPage(w, 404, "Single sign-on is off", Para("Sign in with your username and password."), "/",
                   "Back to sign in");
  auto p = SSOProvider(r.Context(), cfg.issuer, false);
  if (!p)
    return SSOPage(w, 502, "The identity provider cannot be reached", Para(p.error().Message()), "/",
                   "Back to sign in");
  SSOFlow f;
  // The flow carries its own copy of the settings, so a change made while the user is at the
  // provider does not affect a sign-in already under way.
  f.cfg = cfg;
  f.provider = *p;
  f.remember = r.url.Query().Get("remember") == "1";
  if (r.url.Query().Get("link") == "1") {
    // Linking from the profile page: only a signed-in browser session, and only with its CSRF
    // token in the address, so another site cannot start a link of its own provider account.
    auto a = Authenticate(r);
    if (!a || !a->session || !auth::ConstantTimeEqual(r.url.Query().Get("csrf"), a->session->csrf))
      return SSOPage(w, 403, "Linking failed",
                     Para("Sign in first, then link single sign-on from your profile page."), "/",
                     "Back to Brevane");
    // From here on the flow alone names the account to link; the callback does not look at the
    // session again. A value above zero is what sends it to SSOLink.
    f.link_user_id = a->user.id;
  }
  const std::string url = SSOBegin(w, r, std::move(f));
  httpx::Redirect(w, r, url, 302);
  return {};
}

// Redeems the code for tokens, verifies the ID token, fills gaps from the userinfo endpoint and
// returns normalized fields. It decides nothing about local accounts; SSOUser and SSOLink do that.
base::Result<SSOIdentity> Web::SSOIdentify(const Request& r, const SSOFlow& flow, const std::string& code) {
  auto fail = [](std::string msg) { return base::Fail(base::Error(base::ErrorKind::kInvalid, std::move(msg))); };
  if (code.empty()) return fail("the identity provider sent no authorization code");
  auto ctx = base::WithTimeout(r.Context(), std::chrono::seconds(30));
  httpc::Request req;
  req.method = "POST";
  req.url = flow.provider->token_url;
  req.timeout = flow.provider->client.timeout;
  req.max_answer = oidc::kMaxAnswer;
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", code},
                                                           {"redirect_uri", flow.redirect},
                                                           {"code_verifier", flow.verifier}};
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  if (!flow.cfg.client_secret.empty()) {
    // HTTP Basic, which every provider has to accept for a confidential client (RFC 6749 2.3.1).
    const std::string cred = httpx::QueryEscape(flow.cfg.client_id) + ":" + httpx::QueryEscape(flow.cfg.client_secret);
    req.headers.emplace_back("Authorization", "Basic " + base::Base64Encode(base::kStdBase64, cred));
  } else {
    // A public client has no secret to authenticate with, so it names itself in the body instead.
    form.emplace_back("client_id", flow.cfg.client_id);
  }
  req.body = FormEncode(form);
  auto resp = httpc::Do(ctx, req);
  if (!resp) return fail(fmt::format("the code exchange failed: {}", resp.error().Message()));
  Json tok;
  try {
    tok = base::ParseJSON<Json>(resp->body);
  } catch (const std::exception&) {
    // A body that is not JSON is not an error yet: an HTML page from a proxy with status 502 is
    // better reported by the status check below.
    tok = nullptr;
  }
  // Checked before the status, because OAuth errors usually arrive as HTTP 400 with a JSON body
  // whose error field says more than the number does.
  if (tok.is_object() && tok.contains("error") && tok["error"].is_string() && !tok["error"].get<std::string>().empty()) {
    // The type is tested first because reading a non-string value as a string would throw.
    std::string desc = tok.value("error_description", Json("")).is_string() ? tok.value("error_description", "") : "";
    return fail(fmt::format("the provider refused the code: {} {}", tok["error"].get<std::string>(), desc));
  }
  if (resp->status < 200 || resp->status > 299) {
    std::string body = TrimSpace(resp->body.substr(0, std::min<size_t>(200, resp->body.size())));
    return fail(fmt::format("the code exchange failed: HTTP {} {}", resp->status, body));
  }
  if (!tok.is_object()) return fail("the code exchange failed: the token answer is not a JSON object");
  // A missing field and one of the wrong type both read as empty, so the checks below need only
  // one test.
  auto str = [&](const char* k) {
    auto it = tok.find(k);
    return it != tok.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string raw = str("id_token");
  if (raw.empty()) return fail("the identity provider sent no ID token (the scopes must include openid)");
  // The nonce ties the token to this flow, so an ID token issued for another sign-in is refused
  // even when its signature is good.
  oidc::Claims claims = BRV_TRY(flow.provider->Verify(ctx, raw, flow.cfg.client_id, flow.nonce, Now()));
  // Userinfo is optional: if the call fails, sign-in goes on with the ID token's claims alone.
  if (auto info = flow.provider->Userinfo(ctx, str("access_token")); info && *info) {
    // The answer counts only for the same subject, as OpenID Connect demands; otherwise another
    // person's claims could be mixed in.
    if ((*info)->String("sub") == claims.String("sub")) {
      for (auto it = (*info)->json().begin(); it != (*info)->json().end(); ++it) {
        // Only absent claims are added, so the verified ID token wins. With email in the token and
        // email and groups in userinfo, just groups is taken over.
        if (!claims.json().contains(it.key())) claims.json()[it.key()] = it.value();
      }
    }
  }
  SSOIdentity id;
  const std::string email_claim = SSOEmailClaim(flow.cfg);
  id.issuer = claims.String("iss");
  id.subject = claims.String("sub");
  id.email = ToLower(TrimSpace(claims.String(email_claim)));
  id.name = claims.String("name");
  id.username = claims.String("preferred_username");
  // email_verified speaks about the standard email claim only. With another claim configured it
  // says nothing about that address, so the field keeps its initial value.
  if (email_claim == "email") {
    if (auto v = claims.Bool("email_verified")) id.email_verified = *v ? EmailVerified::kTrue : EmailVerified::kFalse;
  }
  id.claims = std::move(claims);
  return id;
}

// Picks a free local name from the preferred username, else the email address, else "sso-user".
std::string Web::SSOUsername(const SSOIdentity& id) {
  std::string base;
  for (const std::string& cand : {id.username, id.email}) {
    std::string t = TrimSpace(cand);
    std::string out;
    for (char ch : t) {
      // The conversion keeps std::isalnum defined for bytes above 127, and the range test before
      // it keeps the locale from admitting them.
      unsigned char c = static_cast<unsigned char>(ch);
      bool ok = c < 0x80 && (std::isalnum(c) || c == '_' || c == '.' || c == '@' || c == '-');
      out += ok ? ch : '-';
    }
    // A character beyond ASCII is one "-" however many bytes it takes.
    std::string folded;
    // out has one byte for each byte of t, so the same index fits both. "Zoë K" gives "Zo---K" in
    // out, and skipping the second byte of "ë" folds it to "Zo--K".
    for (size_t i = 0; i < t.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // a continuation byte of the same character
      folded += out[i];
    }
    // The cut comes before the validity check and before any suffix: a 60-character base can grow
    // to 64 with "-998".
    if (folded.size() > 60) folded.resize(60);
    if (ValidUsername(folded)) {
      base = folded;
      break;
    }
  }
  if (base.empty()) base = "sso-user";
  // A name counts as free only when the store clearly reports it as not found; any other store
  // error counts as taken.
  auto unused = [&](const std::string& name) {
    auto u = s.store->GetUserByName(name);
    return !u && base::Is(u.error(), store::ErrNotFound());
  };
  if (unused(base)) return base;
  for (int i = 2; i <= 998; ++i) {
    std::string name = fmt::format("{}-{}", base, i);
    if (unused(name)) return name;
  }
  return base + "-" + ToLower(auth::RandomToken(4));
}

// Resolves an identity to an account, creating or linking one where the settings allow. With dry
// set it runs the same checks and describes the outcome in note, but writes neither the store nor
// the audit log; the returned user then shows the unsaved result.
base::Result<Web::SSOResolved> Web::SSOUser(const Request& r, const SSOIdentity& id, bool dry,
                                             const store::SSOConfig& cfg) {
  auto refuse = [](std::string msg) { return base::Fail(base::Error(base::ErrorKind::kPermission, std::move(msg))); };
  const std::string email_claim = SSOEmailClaim(cfg);
  if (id.email.empty())
    return refuse(fmt::format(
        "the identity provider sent no email address (claim {}): add the email scope, or pick the claim that holds it",
        base::Quote(email_claim)));
  if (id.email_verified == EmailVerified::kFalse)
    return refuse(fmt::format("the email address {} is not verified at the identity provider", id.email));
  const auto domains = SSODomains(cfg.allowed_domains);
  if (!SSODomainAllowed(domains, id.email))
    return refuse(fmt::format("{} may not sign in: single sign-on is limited to {}", id.email, fmt::join(domains, ", ")));
  // Stays empty when no role claim is configured, which later means that the account's role is
  // left alone. With a claim configured, matching no group refuses the sign-in.
  std::string mapped;
  if (!cfg.role_claim.empty()) {
    mapped = SSORole(id.claims.Strings(cfg.role_claim), cfg);
    if (mapped.empty())
      return refuse(fmt::format("{} is in none of the groups allowed to sign in (claim {})", id.email,
                                base::Quote(cfg.role_claim)));
  }
  // A subject is unique only within its issuer, so both form the key. SSOLink must build it the
  // same way or linked accounts would not be found.
  const std::string link = id.issuer + " " + id.subject;
  SSOResolved out;
  bool linked_now = false;
  auto found = s.store->GetUserBySSOSubject(link);
  // Only a clear "not found" may go on to the email search. Treating a store failure that way
  // could create a second account for a linked user.
  if (!found && !base::Is(found.error(), store::ErrNotFound())) return base::Fail(found.error());
  if (found) {
    out.user = *found;
    out.note = "uses the account " + out.user.username;
  } else {
    // An address only identifies a person when the provider vouches for it: an unverified or
    // unconfirmed address (or one read from a claim the user may set) never links or creates.
    if (id.email_verified != EmailVerified::kTrue)
      return refuse(fmt::format(
          "the identity provider does not confirm the email address {} (email_verified): it cannot be used to find or "
          "create an account",
          id.email));
    auto same = BRV_TRY(s.store->FindUsersByEmail(id.email));
    if (same.empty()) {
      if (!cfg.auto_create)
        return refuse(fmt::format("there is no account with the email address {}: ask an admin to create one", id.email));
      std::string role = !mapped.empty() ? mapped : cfg.default_role;
      // Anything but the three known roles, an empty default included, falls to the least powerful
      // one.
      if (role != "admin" && role != "operator" && role != "viewer") role = "viewer";
      store::User u;
      u.username = SSOUsername(id);
      u.email = id.email;
      u.role = role;
      u.sso_subject = link;
      if (dry) return SSOResolved{u, fmt::format("creates the account {} with the role {}", u.username, role)};
      BRV_TRY(s.store->CreateUser(u));
      AuditAs(r, u.id, u.username, "user_create", "user:" + u.username,
              "created at the first SSO sign-in, role=" + role);
      return SSOResolved{u, "created"};
    }
    if (same.size() > 1)
      return refuse(fmt::format("several accounts have the email address {}: keep it on one account", id.email));
    out.user = same.front();
    // The lookup by link found nothing, so a subject already present here belongs to a different
    // identity and must not be overwritten.
    if (!out.user.sso_subject.empty())
      return refuse(fmt::format(
          "the account {} is linked to another identity provider account: an admin can unlink it in Users",
          out.user.username));
    // An address at the provider proves little about who holds a password account here (or an
    // admin one): such an account is linked only from its own profile, unless the admin opted in.
    if ((!out.user.password_hash.empty() || out.user.role == "admin") && !cfg.link_by_email)
      return refuse(
          fmt::format("the account {} with the email address {} has a password or is an admin, so it is not "
                      "linked by its email "
                      "address alone: sign in with the password and link single sign-on on the profile page",
                      out.user.username, id.email));
    out.user.sso_subject = link;
    linked_now = true;
    out.note = "uses the account " + out.user.username + " (found by its email address, linked from now on)";
  }
  // Placed after both branches, so it covers linked accounts and those found by email, and before
  // any change is saved.
  if (out.user.disabled) return refuse(fmt::format("the account {} is locked", out.user.username));
  bool changed = false;
  // The mapping is applied again at each sign-in, so the provider's groups override a role set by
  // hand.
  if (!mapped.empty() && mapped != out.user.role) {
    auto admins = BRV_TRY(s.store->CountAdmins());
    // Demoting the only admin would leave nobody able to manage the system. With two admins, one
    // mapped to viewer is changed; with one, the role stays and the sign-in still succeeds.
    if (out.user.role == "admin" && admins <= 1) {
      out.note += "; keeps the role admin (the last active admin)";
    } else {
      const std::string change = fmt::format("role {} → {}", out.user.role, mapped);
      out.note += "; " + change;
      out.user.role = mapped;
      changed = true;
      if (!dry) AuditAs(r, out.user.id, out.user.username, "user_update", "user:" + out.user.username,
                        change + " (SSO role mapping)");
    }
  }
  // One write saves both a new link and a new role; an ordinary sign-in with neither writes
  // nothing.
  if (!dry && (linked_now || changed)) BRV_TRY(s.store->UpdateUser(out.user));
  return out;
}

// Binds the identity to the account that started the flow. No email match is needed, since the
// user proved ownership by being signed in at the start.
base::Result<store::User> Web::SSOLink(const Request& r, const SSOIdentity& id, const SSOFlow& flow) {
  auto refuse = [](std::string msg) {
    return base::Fail(base::Error(base::ErrorKind::kPermission, std::move(msg)));
  };
  // Read again because the account may have been deleted or locked while the user was at the
  // provider.
  store::User u = BRV_TRY(s.store->GetUser(flow.link_user_id));
  if (u.disabled) return refuse(fmt::format("the account {} is locked", u.username));
  // The sign-ins to come must accept this identity, so the provider's checks apply here too.
  const auto domains = SSODomains(flow.cfg.allowed_domains);
  if (!id.email.empty() && !SSODomainAllowed(domains, id.email))
    return refuse(fmt::format("{} may not sign in: single sign-on is limited to {}", id.email,
                              fmt::join(domains, ", ")));
  const std::string link = id.issuer + " " + id.subject;
  auto other = s.store->GetUserBySSOSubject(link);
  if (!other && !base::Is(other.error(), store::ErrNotFound())) return base::Fail(other.error());
  // An identity may belong to one account only, since sign-in looks the account up by it. Finding
  // the same account is fine and makes linking again harmless.
  if (other && other->id != u.id)
    return refuse(
        fmt::format("this identity provider account is already linked to the account {}", other->username));
  if (!u.sso_subject.empty() && u.sso_subject != link)
    return refuse(fmt::format(
        "the account {} is linked to another identity provider account: an admin can unlink it in Users",
        u.username));
  // Linking the same identity twice succeeds without a write or a second audit entry.
  if (u.sso_subject != link) {
    u.sso_subject = link;
    BRV_TRY(s.store->UpdateUser(u));
    AuditAs(r, u.id, u.username, "user_update", "user:" + u.username,
            "SSO account linked via " + flow.cfg.issuer);
  }
  return u;
}

base::Status Web::SSOCallback(ResponseWriter& w, Request& r) {
  // The attempt is taken up front and released once the outcome is good; failed sign-ins and
  // failed links return without releasing it.
  Attempts by_ip(*s.ip_limit, "ip:", ClientIPs(r));
  if (auto left = by_ip.Take(); left > auth::Limiter::Duration::zero())
    return SSOPage(w, 429, "Sign-in failed",
                   Para(fmt::format("Too many failed sign-in attempts from this address: try again in {} minutes.",
                                    MinutesLeft(left))),
                   "/", "Back to sign in");
  auto flow = SSOTake(r);
  // Cleared whatever SSOTake returned, and before any page is written, because headers cannot
  // follow the body. The path must equal the one used when setting it, or the browser keeps the
  // old cookie.
  SetSSOCookie(w, IsHTTPS(r), kFlowCookie, "", "/api/auth/sso", -1);
  auto fail = [&](const std::string& username, const std::string& msg) {
    AuditAs(r, std::nullopt, username, "sso_login_failed", "", msg);
    return SSOPage(w, 403, "Sign-in failed", Para(msg), "/", "Back to sign in");
  };
  if (!flow) return fail("", std::string(kExpired));
  auto q = r.url.Query();
  // A refusal by the provider becomes a failed result instead of returning at once, so the test,
  // link and sign-in branches each report it in their own way.
  base::Result<SSOIdentity> id =
      q.Has("error") ? base::Result<SSOIdentity>(base::Fail(base::Errorf(
                           base::ErrorKind::kPermission, "the identity provider did not sign you in: {} {}",
                           q.Get("error"), q.Get("error_description"))))
                     : SSOIdentify(r, *flow, q.Get("code"));
  // Comes before the other branches so that a test run never links an account or starts a session,
  // whatever identity came back.
  if (flow->test) {
    by_ip.Release();
    return SSOTestPage(w, r, *flow, id);
  }
  if (flow->link_user_id > 0) {
    auto linked = id ? SSOLink(r, *id, *flow) : base::Result<store::User>(base::Fail(id.error()));
    if (!linked)
      return SSOPage(w, 403, "Linking failed", Para(linked.error().Message()), "/#/profile",
                     "Back to your profile");
    by_ip.Release();
    return SSOPage(
        w, 200, "Single sign-on linked",
        Para(fmt::format("The account {} now also signs in with {}.", linked->username,
                         flow->cfg.button_label.empty() ? flow->cfg.issuer : flow->cfg.button_label)),
        "/#/profile", "Back to your profile");
  }
  if (!id) return fail("", id.error().Message());
  auto res = SSOUser(r, *id, false, flow->cfg);
  if (!res) return fail(id->email, res.error().Message());
  by_ip.Release();
  // The provider's word does not replace the local second factor: only a pending entry is made,
  // and the session waits for SSOTOTP.
  if (res->user.totp_enabled) {
    SSOPend(w, r, res->user.id, flow->remember, flow->cfg.issuer);
  } else {
    BRV_TRY(StartSession(w, r, res->user, flow->remember));
    AuditAs(r, res->user.id, res->user.username, "sso_login", "", "via " + flow->cfg.issuer);
  }
  httpx::Redirect(w, r, "/", 302);
  return {};
}

// ---- the second factor ----

void Web::SSOPend(ResponseWriter& w, const Request& r, int64_t user_id, bool remember, const std::string& issuer) {
  const std::string token = auth::RandomToken(24);
  const TimePoint now = Now();
  {
    std::lock_guard lock(sso->mu);
    for (auto it = sso->pending.begin(); it != sso->pending.end();) {
      it = now > it->second.expires ? sso->pending.erase(it) : std::next(it);
    }
    while (sso->pending.size() >= kSSOMaxEntries) sso->pending.erase(sso->pending.begin());
    // The map is keyed by the token's hash, while the token itself exists only in the cookie.
    sso->pending[auth::SHA256Hex(token)] = SSOPending{user_id, remember, issuer, now + kSSOPendingLife};
  }
  // The path is wider than that of the flow cookie, so the browser also sends it to other
  // endpoints under /api/auth.
  SetSSOCookie(w, IsHTTPS(r), kPendingCookie, token, "/api/auth", 300);
}

// Returns the key and a copy, so the caller needs no lock afterwards. The entry stays in the map,
// which allows another try after a mistyped code.
std::optional<std::pair<std::string, SSOPending>> Web::SSOPendingFrom(const Request& r) {
  auto cookie = r.CookieNamed(std::string(kPendingCookie));
  if (!cookie || cookie->value.empty()) return std::nullopt;
  const std::string key = auth::SHA256Hex(cookie->value);
  std::lock_guard lock(sso->mu);
  auto it = sso->pending.find(key);
  if (it == sso->pending.end() || Now() > it->second.expires) return std::nullopt;
  return std::make_pair(key, it->second);
}

// Finishes a pending sign-in with a two-factor code. Attempts are limited by address and by
// account, so changing addresses does not give unlimited guesses against one account.
base::Status Web::SSOTOTP(ResponseWriter& w, Request& r) {
  std::string code;
  BRV_TRY(ReadJSON(w, r, {{"totp", &code}}));
  if (code.size() > 16) return base::Fail(HttpError(400, "incorrect two-factor code"));
  const std::vector<std::string> ips = ClientIPs(r);
  Attempts by_ip(*s.ip_limit, "ip:", ips);
  if (auto left = by_ip.Take(); left > auth::Limiter::Duration::zero())
    return base::Fail(HttpError(429, fmt::format("too many failed sign-in attempts, try again in {} minutes",
                                                 MinutesLeft(left))));
  auto pend = SSOPendingFrom(r);
  if (!pend) return base::Fail(HttpError(401, "this sign-in has expired: sign in again"));
  // Ends the pending sign-in on both sides, map and cookie. It sets a header, so it must run
  // before the answer is written.
  auto drop = [&] {
    {
      std::lock_guard lock(sso->mu);
      sso->pending.erase(pend->first);
    }
    SetSSOCookie(w, IsHTTPS(r), kPendingCookie, "", "/api/auth", -1);
  };
  auto user = s.store->GetUser(pend->second.user_id);
  // A store failure is not the user's mistake: the address attempt is given back and the pending
  // entry is kept for a retry.
  if (!user && !base::Is(user.error(), store::ErrNotFound())) {
    by_ip.Release();
    return base::Fail(user.error());
  }
  if (!user || user->disabled) {
    drop();
    return base::Fail(HttpError(403, "account is locked"));
  }
  Attempts by_acct(*s.limiter, "u:" + ToLower(user->username) + "|", ips);
  if (auto left = by_acct.Take(); left > auth::Limiter::Duration::zero()) {
    // The account limit refused before any code was checked, so this request should not also count
    // against the address.
    by_ip.Release();
    return base::Fail(HttpError(429, fmt::format("too many failed sign-in attempts, try again in {} minutes",
                                                 MinutesLeft(left))));
  }
  if (user->totp_enabled && !UseTOTP(user->id, user->totp_secret, code)) {
    AuditAs(r, user->id, user->username, "login_failed", "", "incorrect two-factor code after SSO");
    // Returns without drop and without releasing either attempt: the user may try again until the
    // entry expires or a limit is reached.
    return base::Fail(HttpError(401, "incorrect two-factor code"));
  }
  // Removed before the session starts, so a later request cannot reuse the entry. pend is a copy,
  // so remember and issuer remain readable below.
  drop();
  by_acct.Reset();
  by_ip.Release();
  auto sess = BRV_TRY(StartSession(w, r, *user, pend->second.remember));
  AuditAs(r, user->id, user->username, "sso_login", "", "via " + pend->second.issuer + ", with a two-factor code");
  auto stored = s.store->GetUser(user->id);
  Json out = Json::object();
  // Shows the user as stored after the session was started, or the earlier copy if that read
  // fails; the sign-in has succeeded either way.
  out["user"] = UserView(stored ? *stored : *user);
  out["csrf"] = sess.csrf;
  WriteJSON(w, 200, out);
  return {};
}

// Adds its keys to an answer the caller has begun. "authenticated" must be set before this call,
// because a missing value counts as false.
void Web::SSOStatus(const Request& r, Json& out) {
  store::SSOConfig cfg = s.store->GetSSO();
  if (cfg.enabled) {
    out["sso"] = Json{{"enabled", true}, {"label", cfg.button_label.empty() ? "Sign in with SSO" : cfg.button_label}};
  }
  // Tells the sign-in page to ask for the code after the callback's redirect to "/". A browser
  // that is already signed in is not asked, even if a pending entry remains.
  if (!out.value("authenticated", false) && SSOPendingFrom(r)) out["sso_totp"] = true;
}

}  // namespace brevane::api
