#pragma once
// Settings that admins change while the server runs, kept in named entries of the catalogue's
// settings table: the run-time settings (entry "app"), the custom logo ("branding_logo") and the
// OpenID Connect sign-in settings ("sso"). Plain values: every read returns an independent copy, so
// callers may change theirs freely; readers fetch them at the moment they need a value.

#include <string>

#include "internal/store/json.h"

namespace brevane::store {

// The run-time settings. The member initialisers are the defaults that a missing key keeps; the
// accepted ranges are enforced by the web API before it saves, never here.
struct Settings {
  std::string timezone;  // empty: the server's local time
  int max_concurrent = 2;
  std::string staging_dir;  // empty: "staging" in the data directory
  int history_days = 90;    // 0: keep for ever
  std::string base_url;
  StringMap tool_paths;  // tool name to path override; never absent
  int session_hours = 12;
  std::string rclone_flags;
  int default_threads = 4;
  bool require_2fa_admins = false;
  std::string update_url;
  bool update_auto_check = true;
  bool update_auto_install = false;
  int update_from_hour = 2;
  int update_to_hour = 5;
  bool agent_auto_update = false;
  bool freshness_alerts = true;
  int stale_grace_minutes = 60;
  int binlog_lag_minutes = 30;
  std::string metrics_access;  // "", "token" or "localhost"
  int digest_weekday = 1;      // 0 = Sunday
  int digest_hour = 8;
  bool allow_indexing = false;
  std::string instance_name;

  // The name under which the instance presents itself: instance_name trimmed, or "Brevane".
  std::string Brand() const;
};
void to_json(Json& j, const Settings& s);
// Decodes over the values already in s: absent keys and unusable values keep them.
void from_json(const Json& j, Settings& s);

// The instance's custom logo; the web layer makes and checks it, the catalogue only keeps it.
struct Logo {
  std::string type;  // the image's content type
  std::string data;  // the image bytes; standard padded base64 in JSON
  std::string hash;  // first 16 characters of the lower-case hex SHA-256 of data
};
void to_json(Json& j, const Logo& l);
// Strict: a member of the wrong type or data that is not valid base64 throws (callers catch it),
// so that a damaged entry counts as no logo.
void from_json(const Json& j, Logo& l);

// OpenID Connect sign-in settings. client_secret is plain in the record and in its JSON (the
// catalogue seals it in the stored entry): whoever sends this record to a client replaces it first.
struct SSOConfig {
  bool enabled = false;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string scopes;
  std::string button_label;
  std::string email_claim;
  std::string allowed_domains;
  bool auto_create = false;
  std::string default_role = "viewer";
  std::string role_claim;
  std::string admin_values;
  std::string operator_values;
  std::string viewer_values;
  bool password_admins_only = false;
  // Whether the first single sign-on may link, by its e-mail address alone, an account that has a
  // password or is an admin (off: such accounts are linked from the profile page only).
  bool link_by_email = false;
};
void to_json(Json& j, const SSOConfig& c);
void from_json(const Json& j, SSOConfig& c);

}  // namespace brevane::store
