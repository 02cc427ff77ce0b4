#pragma once
// The people who use the web UI and API: accounts, signed-in browser sessions and API tokens.
// Plain values owned by their callers. Session ids and token hashes are SHA-256 hex of the
// secrets the clients hold; the secrets themselves are never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/store/json.h"

namespace brevane::store {

// The rank of a UserRole: "admin" 3, "operator" 2, "viewer" 1, anything else (empty too) 0.
int RoleLevel(std::string_view role);

// The one user-name rule of every way an account is made (first-run setup, the users API, the
// user command): 3 to 64 characters, each a letter, a digit or one of _ . @ -.
bool ValidUsername(std::string_view name);
inline constexpr std::string_view kUsernameRule =
    "username must be 3-64 characters: letters, digits, _ . @ -";

// One account (table users).
struct User {
  int64_t id = 0;
  std::string username;  // unique without regard to ASCII letter case
  std::string email;
  std::string role;  // UserRole: "viewer", "operator" or "admin"
  bool totp_enabled = false;
  bool disabled = false;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> last_login_at;
  // Never in JSON:
  std::string password_hash;  // bcrypt; empty for an account made by single sign-on
  std::string totp_secret;    // base32, plain in memory, sealed in the catalogue
  std::string sso_subject;    // the identity provider's subject bound to this account
};
void to_json(Json& j, const User& u);
// Reads the keys of the JSON form only: the secrets are never taken from JSON.
void from_json(const Json& j, User& u);

// One signed-in browser session (table sessions); it has no JSON form.
struct Session {
  std::string id;  // SHA-256 hex of the session token the cookie holds
  int64_t user_id = 0;
  std::string csrf;
  std::string ip;
  std::string user_agent;  // at most 250 bytes, cut by the caller
  TimePoint created_at{};
  TimePoint last_seen_at{};
  TimePoint expires_at{};
};

// One API token (table api_tokens).
struct APIToken {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string name;
  std::string prefix;  // the token's first characters, shown so the owner can recognise it
  std::string access;  // TokenAccess: "read", "full" or "manage"
  TimePoint created_at{};
  std::optional<TimePoint> last_used_at;
  std::optional<TimePoint> expires_at;  // absent: never expires
  std::string hash;                     // SHA-256 hex of the whole token; never in JSON

  // Neither "full" nor "manage": any other access text is read-only.
  bool ReadOnly() const { return access != "full" && access != "manage"; }
  bool Manages() const { return access == "manage"; }
};
void to_json(Json& j, const APIToken& t);
void from_json(const Json& j, APIToken& t);

}  // namespace brevane::store
