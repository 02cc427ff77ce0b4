/*
 * Keeps the application settings, the logo and the SSO setup in the settings table, each as one
 * JSON text under its own key. The to_json and from_json pairs define that text, and the Store
 * methods move it through ReadEntry and WriteEntry, which expect the caller to hold the
 * connection. GetSettings and GetSSO lay the stored text over a default-built struct, so a missing
 * row gives the defaults, while GetLogo answers with no logo. The client secret is the only field
 * sealed before it is written.
 */
#include "internal/store/settings.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/json_read.h"
#include "internal/secret/secret.h"
#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

namespace {

constexpr std::string_view kAppKey = "app";
constexpr std::string_view kLogoKey = "branding_logo";
constexpr std::string_view kSSOKey = "sso";

using recs::Trim;

// A named settings entry, read on a connection the caller holds.
std::optional<std::string> ReadEntry(Conn& conn, std::string_view key) {
  auto st = conn.PrepareCached("SELECT value FROM settings WHERE key=?");
  if (!st) return std::nullopt;
  st->Bind(1, key);
  auto row = st->Step();
  // A failed step and a missing row look the same to the caller, so a read error appears as
  // default settings or as no logo.
  if (!row || !*row) return std::nullopt;
  return st->Text(0);
}

Status WriteEntry(Conn& conn, std::string_view key, std::string_view value) {
  // One statement covers the first save and later ones. It replaces the whole value, so JSON keys
  // that the struct does not know are dropped at the next save.
  auto st = conn.Prepare(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st) return std::unexpected(st.error());
  st->Args(key, value);
  return st->Run();
}

// A strict member read for the logo: null or absent keeps the value, a wrong type throws.
void StrictString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

}  // namespace

std::string Settings::Brand() const {
  // A name made only of blanks counts as not set. The stored field itself stays as it was typed.
  std::string name = Trim(instance_name);
  return name.empty() ? "Brevane" : name;
}

// The key names are also the format of the stored row. Renaming one leaves the saved value unread,
// so a field has to carry the same name here and in from_json.
void to_json(Json& j, const Settings& s) {
  j = Json::object();
  j["timezone"] = s.timezone;
  j["max_concurrent"] = s.max_concurrent;
  j["staging_dir"] = s.staging_dir;
  j["history_days"] = s.history_days;
  j["base_url"] = s.base_url;
  j["tool_paths"] = s.tool_paths;
  j["session_hours"] = s.session_hours;
  j["rclone_flags"] = s.rclone_flags;
  j["default_threads"] = s.default_threads;
  j["require_2fa_admins"] = s.require_2fa_admins;
  j["update_url"] = s.update_url;
  j["update_auto_check"] = s.update_auto_check;
  j["update_auto_install"] = s.update_auto_install;
  j["update_from_hour"] = s.update_from_hour;
  j["update_to_hour"] = s.update_to_hour;
  j["agent_auto_update"] = s.agent_auto_update;
  j["freshness_alerts"] = s.freshness_alerts;
  j["stale_grace_minutes"] = s.stale_grace_minutes;
  j["binlog_lag_minutes"] = s.binlog_lag_minutes;
  j["metrics_access"] = s.metrics_access;
  j["digest_weekday"] = s.digest_weekday;
  j["digest_hour"] = s.digest_hour;
  j["allow_indexing"] = s.allow_indexing;
  j["instance_name"] = s.instance_name;
}

void from_json(const Json& j, Settings& s) {
  ReadKey(j, "timezone", s.timezone);
  ReadKey(j, "max_concurrent", s.max_concurrent);
  ReadKey(j, "staging_dir", s.staging_dir);
  ReadKey(j, "history_days", s.history_days);
  ReadKey(j, "base_url", s.base_url);
  ReadKey(j, "tool_paths", s.tool_paths);
  ReadKey(j, "session_hours", s.session_hours);
  ReadKey(j, "rclone_flags", s.rclone_flags);
  ReadKey(j, "default_threads", s.default_threads);
  ReadKey(j, "require_2fa_admins", s.require_2fa_admins);
  ReadKey(j, "update_url", s.update_url);
  ReadKey(j, "update_auto_check", s.update_auto_check);
  ReadKey(j, "update_auto_install", s.update_auto_install);
  ReadKey(j, "update_from_hour", s.update_from_hour);
  ReadKey(j, "update_to_hour", s.update_to_hour);
  ReadKey(j, "agent_auto_update", s.agent_auto_update);
  ReadKey(j, "freshness_alerts", s.freshness_alerts);
  ReadKey(j, "stale_grace_minutes", s.stale_grace_minutes);
  ReadKey(j, "binlog_lag_minutes", s.binlog_lag_minutes);
  ReadKey(j, "metrics_access", s.metrics_access);
  ReadKey(j, "digest_weekday", s.digest_weekday);
  ReadKey(j, "digest_hour", s.digest_hour);
  ReadKey(j, "allow_indexing", s.allow_indexing);
  ReadKey(j, "instance_name", s.instance_name);
}

void to_json(Json& j, const Logo& l) {
  j = Json::object();
  j["type"] = l.type;
  // The logo is raw bytes, which a JSON string cannot hold unless they happen to be valid UTF-8,
  // so they are written as base64.
  j["data"] = base::Base64Encode(base::kStdBase64, l.data);
  j["hash"] = l.hash;
}

void from_json(const Json& j, Logo& l) {
  // A JSON null leaves the logo untouched, while any other non-object throws. GetLogo turns such a
  // throw into no logo.
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("a logo must be a JSON object");
  StrictString(j, "type", l.type);
  std::string data;
  StrictString(j, "data", data);
  // Decodes only if a value was given. Without this test an absent or null key would replace
  // l.data with the decoded form of an empty string, which is no bytes at all.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    // Standard padded base64 in its canonical form only.
    auto raw = base::Base64Decode(base::Strict(base::kStdBase64), data);
    if (!raw) throw std::invalid_argument("the logo data is not valid base64");
    l.data = std::move(*raw);
  }
  StrictString(j, "hash", l.hash);
}

void to_json(Json& j, const SSOConfig& c) {
  j = Json::object();
  j["enabled"] = c.enabled;
  j["issuer"] = c.issuer;
  j["client_id"] = c.client_id;
  // Written exactly as the struct holds it, so the sealed form has to be in place before this
  // runs; SaveSSO sees to that.
  j["client_secret"] = c.client_secret;
  j["scopes"] = c.scopes;
  j["button_label"] = c.button_label;
  j["email_claim"] = c.email_claim;
  j["allowed_domains"] = c.allowed_domains;
  j["auto_create"] = c.auto_create;
  j["default_role"] = c.default_role;
  j["role_claim"] = c.role_claim;
  j["admin_values"] = c.admin_values;
  j["operator_values"] = c.operator_values;
  j["viewer_values"] = c.viewer_values;
  j["password_admins_only"] = c.password_admins_only;
  j["link_by_email"] = c.link_by_email;
}

void from_json(const Json& j, SSOConfig& c) {
  ReadKey(j, "enabled", c.enabled);
  ReadKey(j, "issuer", c.issuer);
  ReadKey(j, "client_id", c.client_id);
  ReadKey(j, "client_secret", c.client_secret);
  ReadKey(j, "scopes", c.scopes);
  ReadKey(j, "button_label", c.button_label);
  ReadKey(j, "email_claim", c.email_claim);
  ReadKey(j, "allowed_domains", c.allowed_domains);
  ReadKey(j, "auto_create", c.auto_create);
  ReadKey(j, "default_role", c.default_role);
  ReadKey(j, "role_claim", c.role_claim);
  ReadKey(j, "admin_values", c.admin_values);
  ReadKey(j, "operator_values", c.operator_values);
  ReadKey(j, "viewer_values", c.viewer_values);
  ReadKey(j, "password_admins_only", c.password_admins_only);
  ReadKey(j, "link_by_email", c.link_by_email);
}

Settings Store::GetSettings() {
  Settings s;  // the defaults, with a fresh empty tool_paths
  std::optional<std::string> stored;
  // A reader sees every committed save; the writing connection is left to the writers, since
  // every page and request of the web API reads the settings.
  if (auto rd = Reading()) {
    stored = ReadEntry(rd->conn(), kAppKey);
  } else {
    // Taken only when no reader is available. ReadEntry then runs on the shared connection and
    // needs its lock.
    auto lk = conn_->Lock();
    stored = ReadEntry(*conn_, kAppKey);
  }
  if (stored) FromJSON(*stored, s);
  // These limits are applied after the parse, so they also correct a stored value: a saved
  // max_concurrent of 0 reads as 2 and session_hours of -1 as 12. The row is not rewritten, and
  // SaveSettings stores such numbers as given.
  if (s.max_concurrent <= 0) s.max_concurrent = 2;
  if (s.session_hours <= 0) s.session_hours = 12;
  if (s.default_threads <= 0) s.default_threads = 4;
  return s;
}

Status Store::SaveSettings(const Settings& s) {
  // The text is built before the lock is taken, so other users of the connection wait only for the
  // write itself.
  std::string value = ToJSON(s);
  auto lk = conn_->Lock();
  return WriteEntry(*conn_, kAppKey, value);
}

std::optional<Logo> Store::GetLogo() {
  std::optional<std::string> stored;
  {
    // The inner block frees the connection before the JSON and base64 work starts.
    auto lk = conn_->Lock();
    stored = ReadEntry(*conn_, kLogoKey);
  }
  if (!stored || stored->empty()) return std::nullopt;
  Logo logo;
  try {
    // Broken JSON, a wrong type and bad base64 all arrive here as exceptions and count as no logo,
    // so damaged data does not reach the caller as an error.
    base::ParseJSON<Json>(*stored).get_to(logo);
  } catch (...) {
    return std::nullopt;
  }
  // A type and a hash without any bytes are nothing to show, so such an entry also counts as no
  // logo.
  if (logo.data.empty()) return std::nullopt;
  return logo;
}

Status Store::SetLogo(const Logo& logo) {
  std::string value = ToJSON(logo);
  auto lk = conn_->Lock();
  return WriteEntry(*conn_, kLogoKey, value);
}

Status Store::DeleteLogo() {
  auto lk = conn_->Lock();
  auto st = conn_->Prepare("DELETE FROM settings WHERE key=?");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, kLogoKey);
  return st->Run();
}

SSOConfig Store::GetSSO() {
  SSOConfig c;
  std::optional<std::string> stored;
  {
    auto lk = conn_->Lock();
    stored = ReadEntry(*conn_, kSSOKey);
  }
  if (stored) {
    FromJSON(*stored, c);
    // FromJSON leaves the sealed text in the field, so it has to be opened after the parse.
    // Without a stored row there is nothing to open.
    c.client_secret = Dec(c.client_secret);
  }
  return c;
}

Status Store::SaveSSO(const SSOConfig& c) {
  // Seals a copy, so the caller's config keeps its readable secret. If sealing fails the method
  // returns before the write, and the row saved earlier stays as it was.
  SSOConfig sealed = c;
  auto secret = box_->Encrypt(c.client_secret);
  if (!secret) return std::unexpected(secret.error());
  sealed.client_secret = std::move(*secret);
  std::string value = ToJSON(sealed);
  auto lk = conn_->Lock();
  return WriteEntry(*conn_, kSSOKey, value);
}

}  // namespace brevane::store
