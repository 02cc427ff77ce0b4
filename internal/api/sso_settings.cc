// The single sign-on settings (read with the secret masked, saved after validation and a live
// check of the provider) and the interactive test, whose result page the callback answers.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/api/sso.h"
#include "internal/base/quote.h"
#include "internal/notify/notify.h"

namespace brevane::api {

namespace {

// Turns the settings form into a checked single sign-on configuration, which is then either saved
// or tried out in a test sign-in. SSOConfigFrom lays the request over the stored settings, and
// both SSOSettingsPut and SSOTest start from its result, so a test accepts and refuses the same
// input as a save. A test saves no settings: its configuration travels inside the SSOFlow handed
// to SSOBegin, and SSOTestPage later reads it from that flow. Replies with settings go through
// SSOSettingsView, which puts this mask in place of a secret that is set, and SSOConfigFrom
// understands the mask when it comes back.
constexpr std::string_view kMask = "__SECRET_UNCHANGED__";

std::string Join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ", ")); }

// Lets two issuer URLs that differ just in trailing slashes count as the same provider when
// deciding whether a kept secret may stay.
std::string Slashless(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// An empty name fails here, so callers test for empty first, where it means that no claim was
// chosen.
bool ValidClaimName(const std::string& s) {
  static const re2::RE2 re("^[A-Za-z0-9_.:/-]{1,120}$");
  return re2::RE2::FullMatch(s, re);
}

// Expects lower case, which SSODomains has already produced. A single letter or digit passes,
// while a dot or hyphen at either end does not.
bool ValidDomain(const std::string& s) {
  static const re2::RE2 re("^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$");
  return re2::RE2::FullMatch(s, re);
}

// The number of characters of UTF-8 text (bytes that do not continue a character).
size_t Runes(std::string_view s) {
  // For example "é" is the bytes C3 A9: C3 masked with C0 gives C0 and is counted, A9 gives 80 and
  // is not, so the result is 1.
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

base::Result<store::SSOConfig> Web::SSOConfigFrom(ResponseWriter& w, Request& r) {
  // The untouched copy is needed further down, where the edited issuer and client ID are compared
  // with the ones the secret was stored with.
  const store::SSOConfig stored = s.store->GetSSO();
  store::SSOConfig c = stored;
  std::optional<std::string> issuer, client_id, secret, scopes, label, email_claim, domains, role, role_claim,
      admins, operators, viewers;
  // Optionals tell a key that was left out, which keeps the stored value, from one sent as false
  // or as an empty string, which replaces it.
  std::optional<bool> enabled, auto_create, admins_only, link_by_email;
  BRV_TRY(ReadJSON(w, r,
                   {{"enabled", &enabled},
                    {"issuer", &issuer},
                    {"client_id", &client_id},
                    {"client_secret", &secret},
                    {"scopes", &scopes},
                    {"button_label", &label},
                    {"email_claim", &email_claim},
                    {"allowed_domains", &domains},
                    {"auto_create", &auto_create},
                    {"default_role", &role},
                    {"role_claim", &role_claim},
                    {"admin_values", &admins},
                    {"operator_values", &operators},
                    {"viewer_values", &viewers},
                    {"password_admins_only", &admins_only},
                    {"link_by_email", &link_by_email}}));
  auto take = [](const std::optional<std::string>& v, std::string& dst) {
    if (v) dst = *v;
  };
  take(issuer, c.issuer);
  take(client_id, c.client_id);
  take(scopes, c.scopes);
  take(label, c.button_label);
  take(email_claim, c.email_claim);
  take(domains, c.allowed_domains);
  take(role, c.default_role);
  take(role_claim, c.role_claim);
  take(admins, c.admin_values);
  take(operators, c.operator_values);
  take(viewers, c.viewer_values);
  if (enabled) c.enabled = *enabled;
  if (auto_create) c.auto_create = *auto_create;
  if (admins_only) c.password_admins_only = *admins_only;
  if (link_by_email) c.link_by_email = *link_by_email;
  // The stored secret is kept when the form sends the mask back or leaves the key out.
  const bool new_secret = secret && *secret != kMask;
  // An empty string is not the mask, so sending one clears the stored secret.
  if (new_secret) c.client_secret = *secret;
  // Trimming comes before the comparison with the stored values, so that stray blanks around an
  // unchanged issuer or client ID do not force the secret to be entered again.
  c.issuer = TrimSpace(c.issuer);
  c.client_id = TrimSpace(c.client_id);
  c.client_secret = TrimSpace(c.client_secret);
  // A kept secret goes only to the provider it was entered for: moving the issuer or the client id
  // would otherwise let an admin session send it to any token endpoint it names.
  if (!new_secret && !c.client_secret.empty() &&
      (Slashless(c.issuer) != Slashless(TrimSpace(stored.issuer)) || c.client_id != TrimSpace(stored.client_id)))
    return base::Fail(Bad("re-enter the client secret when changing the issuer URL or the client ID"));
  if (!c.issuer.empty()) {
    if (auto ok = oidc::CheckURL(c.issuer); !ok) return base::Fail(Bad("issuer URL: " + ok.error().Message()));
    auto u = oidc::SplitURL(c.issuer);
    if (u && (u->has_query || u->has_fragment))
      return base::Fail(Bad("the issuer URL cannot have a query or a fragment"));
  }
  {
    std::vector<std::string> sc;
    std::string cur;
    // The added space ends the last word, so no separate step is needed after the loop. For
    // example "email  profile" gives two scopes, the doubled blank adding none, and is stored as
    // "openid email profile".
    for (char ch : c.scopes + " ") {
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
        if (!cur.empty()) sc.push_back(std::move(cur));
        // Puts the moved-from string back into a known empty state before the next word is
        // collected.
        cur.clear();
      } else {
        cur += ch;
      }
    }
    // No scopes stay none, which sign-in reads as "openid email profile": "openid" alone would
    // bring no e-mail address, and no sign-in could then find its account.
    if (!sc.empty() && std::find(sc.begin(), sc.end(), "openid") == sc.end()) sc.insert(sc.begin(), "openid");
    c.scopes = fmt::format("{}", fmt::join(sc, " "));
  }
  c.button_label = TrimSpace(c.button_label);
  bool control = false;
  // The cast matters where char is signed: bytes of non-ASCII letters would be negative there and
  // pass for control characters.
  for (char ch : c.button_label)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) control = true;
  // The limit counts characters, not bytes, so a label of 60 accented letters is accepted although
  // it takes more than 60 bytes.
  if (Runes(c.button_label) > 60 || control)
    return base::Fail(Bad("the button label must be one line of at most 60 characters"));
  c.email_claim = TrimSpace(c.email_claim);
  // The default claim is stored as empty, so naming it outright and leaving the field blank give
  // the same settings.
  if (c.email_claim == "email") c.email_claim.clear();
  c.role_claim = TrimSpace(c.role_claim);
  for (const std::string* claim : {&c.email_claim, &c.role_claim}) {
    if (!claim->empty() && !ValidClaimName(*claim))
      return base::Fail(Bad(fmt::format("invalid claim name {}", base::Quote(*claim))));
  }
  auto doms = SSODomains(c.allowed_domains);
  for (const auto& d : doms)
    if (!ValidDomain(d)) return base::Fail(Bad(fmt::format("invalid email domain {}", base::Quote(d))));
  // Stores the list in one tidy form. SSODomains splits at commas and white space, so this text
  // can be read back by the same function.
  c.allowed_domains = Join(doms);
  if (c.default_role.empty()) c.default_role = "viewer";
  if (c.default_role != "admin" && c.default_role != "operator" && c.default_role != "viewer")
    return base::Fail(Bad("invalid default role"));
  for (std::string* list : {&c.admin_values, &c.operator_values, &c.viewer_values}) {
    *list = Join(SSOList(*list));
    // The limit is in bytes and holds for each role's list on its own, measured after blanks and
    // empty entries are gone.
    if (list->size() > 2000) return base::Fail(Bad("the role values are too long"));
  }
  return c;
}

Json Web::SSOSettingsView(const store::SSOConfig& c, const Request& r) {
  Json j = c;
  // Has to follow the conversion above, since it overwrites that member of the whole record. An
  // empty value tells the form that no secret is set.
  j["client_secret"] = c.client_secret.empty() ? "" : std::string(kMask);
  // Shows the scopes that sign-in will use when none are stored. If the form sends this text back,
  // it is saved as an explicit list.
  if (c.scopes.empty()) j["scopes"] = "openid email profile";
  j["redirect_url"] = SSORedirectURL(r);
  return j;
}

base::Status Web::SSOSettingsGet(ResponseWriter& w, Request& r) {
  WriteJSON(w, 200, SSOSettingsView(s.store->GetSSO(), r));
  return {};
}

base::Status Web::SSOSettingsPut(ResponseWriter& w, Request& r) {
  store::SSOConfig c = BRV_TRY(SSOConfigFrom(w, r));
  // Settings that are switched off may be saved incomplete and without contacting the provider, so
  // a provider that is down cannot stop an admin from turning single sign-on off.
  if (c.enabled) {
    if (c.issuer.empty() || c.client_id.empty())
      return base::Fail(Bad("enter the issuer URL and the client ID to turn single sign-on on"));
    if (auto p = SSOProvider(r.Context(), c.issuer, true); !p)
      return base::Fail(Bad("the identity provider cannot be used: " + p.error().Message()));
  }
  // Saving comes before the audit entry, so a failed save returns here and leaves no record of a
  // change.
  BRV_TRY(s.store->SaveSSO(c));
  Audit(r, "sso_settings_update", "settings", fmt::format("enabled={} issuer={}", c.enabled, c.issuer));
  WriteJSON(w, 200, SSOSettingsView(c, r));
  return {};
}

base::Status Web::SSOTest(ResponseWriter& w, Request& r) {
  store::SSOConfig c = BRV_TRY(SSOConfigFrom(w, r));
  if (c.issuer.empty() || c.client_id.empty()) return base::Fail(Bad("enter the issuer URL and the client ID first"));
  auto p = SSOProvider(r.Context(), c.issuer, true);
  if (!p) return base::Fail(Bad("the identity provider cannot be used: " + p.error().Message()));
  SSOFlow f;
  // The flow carries the settings as typed, saved or not, so the callback judges the sign-in by
  // what is being tested.
  f.cfg = c;
  f.provider = *p;
  f.test = true;
  // The name is kept in the flow because the result page writes its audit entry from there. It
  // stays empty when the request has no signed-in user.
  if (const AuthInfo* a = AuthFrom(r)) f.tester = a->user.username;
  const std::string url = SSOBegin(w, r, std::move(f));
  WriteJSON(w, 200, Json{{"url", url}, {"redirect_url", SSORedirectURL(r)}});
  return {};
}

base::Status Web::SSOTestPage(ResponseWriter& w, const Request& r, const SSOFlow& flow,
                              const base::Result<SSOIdentity>& id) {
  using notify::HTMLEsc;
  std::string title, body, details;
  if (!id) {
    title = "SSO test failed";
    details = id.error().Message();
    body = "<p class=\"alert bad\">" + HTMLEsc(details) + "</p>";
  } else {
    // Uses the flow's settings rather than the stored ones. A refusal here means that the provider
    // answered properly but the account rules turned the user down, hence the separate warning.
    auto res = SSOUser(r, *id, true, flow.cfg);
    if (!res) {
      title = "SSO works, but this account would be refused";
      details = res.error().Message();
      body = "<p class=\"alert warn\">" + HTMLEsc(details) + "</p>";
    } else {
      title = "SSO test passed";
      details = "signing in " + res->note;
      body = "<p class=\"alert good\">" +
             HTMLEsc(fmt::format("The ID token was verified. Signing in with this provider account {}.", res->note)) +
             "</p>";
    }
    // Label and value are both escaped, because claim values come from the provider and the claim
    // names from the settings form, and the result is placed in the page as HTML.
    auto row = [&](const std::string& label, const std::string& value) {
      return "<tr><th>" + HTMLEsc(label) + "</th><td>" + HTMLEsc(value) + "</td></tr>";
    };
    std::string table = "<table class=\"table\">";
    table += row("Issuer", id->claims.String("iss"));
    table += row("Subject", id->claims.String("sub"));
    table += row("Email (" + SSOEmailClaim(flow.cfg) + ")", id->email);
    // The row is left out when the provider did not say, so that silence is not shown as "false".
    if (id->email_verified != EmailVerified::kUnknown)
      table += row("Email verified", id->email_verified == EmailVerified::kTrue ? "true" : "false");
    table += row("Name", id->name);
    table += row("Username", id->username);
    if (!flow.cfg.role_claim.empty())
      table += row("Claim " + flow.cfg.role_claim, Join(id->claims.Strings(flow.cfg.role_claim)));
    table += "</table>";
    body += table;
    body += "<details><summary>" + HTMLEsc("All claims (" + Join(id->claims.Names()) + ")") +
            "</summary><pre class=\"code\">" + HTMLEsc(id->claims.json().dump(2)) + "</pre></details>";
  }
  body += "<p class=\"muted\">Nobody was signed in. You can close this tab.</p>";
  // The details are the plain text, not the escaped copy in the body, so the audit entry holds no
  // markup. Failed tests are recorded too.
  AuditAs(r, std::nullopt, flow.tester, "sso_test", flow.cfg.issuer, details);
  return SSOPage(w, 200, title, body, "/#/settings", "Back to Settings");
}

}  // namespace brevane::api
