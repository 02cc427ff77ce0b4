#pragma once
// Browser authorisation of the cloud drives (Google Drive, OneDrive, Dropbox) with the user's own
// OAuth client: the authorization address with a PKCE (S256) challenge, the in-memory sessions, the
// code exchange at the provider's token endpoint and, for OneDrive, the lookup of the default drive.
//
// Threads: an OAuthManager may be used from any number of threads; one mutex guards its sessions and
// is never held across a network request. Sessions live in memory only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::base {
class Clock;
}

namespace brevane::storage {

// The outcome of a successful authorisation (the drive fields only for OneDrive).
struct OAuthResult {
  std::string token;  // the token JSON text that rclone keeps
  std::string drive_id;
  std::string drive_type;
  std::string account;
};
void to_json(nlohmann::ordered_json& j, const OAuthResult& r);

// A token as the token endpoint gave it.
struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::chrono::system_clock::time_point expiry{};  // the epoch value: no expiry given
};

// The token JSON text rclone expects: access_token, token_type ("Bearer" when empty), refresh_token
// (left out when empty), expiry (RFC 3339; "0001-01-01T00:00:00Z" when none).
std::string RcloneToken(const OAuthToken& token);
// The access token held in a stored or pasted token text; empty when there is none.
std::string AccessTokenFrom(std::string_view text);

// What the user pasted after consent: a bare code, or the address the browser was sent to.
struct Callback {
  std::string code;
  std::string state;
};
base::Result<Callback> ParseCallback(std::string_view text);

struct OneDriveInfo {
  std::string drive_id;
  std::string drive_type;
  std::string account;
};
// The signed-in user's default drive from Microsoft Graph.
base::Result<OneDriveInfo> DiscoverOneDrive(const base::ContextPtr& ctx, const std::string& access_token);

class OAuthManager {
 public:
  // Where a provider's endpoints are; the defaults are the providers' published addresses.
  struct Endpoints {
    std::string auth_url;
    std::string token_url;
  };
  struct Options {
    const base::Clock* clock = nullptr;          // the system clock when null
    std::map<std::string, Endpoints> endpoints;  // per storage type, replacing the defaults
    std::string graph_drive_url;                 // Microsoft Graph's "me/drive" resource
  };

  explicit OAuthManager(Options opts);
  OAuthManager(const OAuthManager&) = delete;
  OAuthManager& operator=(const OAuthManager&) = delete;

  struct Started {
    std::string auth_url;
    std::string state;
    std::string redirect;
  };
  // Starts a session; an empty redirect means the provider's loopback default on port 53682.
  base::Result<Started> Start(const std::string& type, const std::map<std::string, std::string>& settings,
                              const std::string& redirect, int64_t user_id);
  // Turns the code into a token (and, for OneDrive, the drive) within 30 seconds.
  base::Result<OAuthResult> Exchange(const base::ContextPtr& ctx, const std::string& state,
                                     const std::string& code, int64_t user_id);

  struct Status {
    std::optional<OAuthResult> result;
    std::string error;
    bool done = false;
  };
  // The state of a session for polling.
  Status Result(const std::string& state, int64_t user_id);

 private:
  struct Config {
    std::string client_id;
    std::string client_secret;
    std::string auth_url;
    std::string token_url;
    std::string redirect;
    std::vector<std::string> scopes;
  };
  struct Session {
    std::string typ;
    Config conf;
    std::string verifier;
    std::chrono::system_clock::time_point created;
    int64_t user_id = 0;
    std::optional<OAuthResult> result;
    std::string err;
  };

  const Options opts_;
  std::mutex mu_;  // guards states_ and the result and err of every session
  std::map<std::string, std::shared_ptr<Session>> states_;
};

std::unique_ptr<OAuthManager> NewOAuthManager();
std::unique_ptr<OAuthManager> NewOAuthManager(OAuthManager::Options opts);

// The PKCE S256 challenge of a code verifier: unpadded URL-safe base64 of its SHA-256.
std::string S256Challenge(std::string_view verifier);

}  // namespace brevane::storage
