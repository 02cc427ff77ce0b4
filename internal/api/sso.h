#pragma once
// Single sign-on through an OpenID Connect provider: the in-memory state of the sign-in flows,
// the second factors that wait for their code and the discovered providers, with the helpers the
// sign-in flow (sso.cc) and its settings and test (sso_settings.cc) share.
//
// Threads: one mutex guards flows, pending and providers; it is never held across a network call.
// Nothing here is persisted: a restart loses every flow and pending second factor.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/internal.h"
#include "internal/oidc/oidc.h"

namespace brevane::api {

struct SSOFlow {
  std::string nonce;
  std::string verifier;  // the PKCE code verifier
  std::string redirect;
  store::SSOConfig cfg;  // the settings as the flow started; the callback uses this copy
  std::shared_ptr<oidc::Provider> provider;
  bool remember = false;
  bool test = false;
  std::string tester;
  int64_t link_user_id = 0;  // above 0: the signed-in user links this provider account to their own
  TimePoint expires{};
};

struct SSOPending {
  int64_t user_id = 0;
  bool remember = false;
  std::string issuer;
  TimePoint expires{};
};

struct SSOState {
  std::mutex mu;
  std::map<std::string, SSOFlow> flows;       // by state
  std::map<std::string, SSOPending> pending;  // by SHA-256 hex of the second-factor token
  struct ProviderEntry {
    std::shared_ptr<oidc::Provider> p;
    TimePoint at{};
  };
  std::map<std::string, ProviderEntry> providers;  // by issuer URL
  std::optional<oidc::Client> client;              // none: a client with a 15-second time-out
};

// Whether the provider says the address is verified.
enum class EmailVerified { kUnknown, kTrue, kFalse };

struct SSOIdentity {
  std::string issuer, subject, email, name, username;
  EmailVerified email_verified = EmailVerified::kUnknown;
  oidc::Claims claims;
};

inline constexpr size_t kSSOMaxEntries = 1000;
inline constexpr auto kSSOFlowLife = std::chrono::minutes(10);
inline constexpr auto kSSOPendingLife = std::chrono::minutes(5);

// Split at commas, semicolons and line breaks, trimmed, empties dropped.
std::vector<std::string> SSOList(std::string_view text);
// Lower-cased, split at commas, semicolons and white space, one leading "@" dropped.
std::vector<std::string> SSODomains(std::string_view text);
bool SSODomainAllowed(const std::vector<std::string>& domains, std::string_view email);
// The role of the first list (admin, operator, viewer) that holds one of the values; empty: none.
std::string SSORole(const std::vector<std::string>& values, const store::SSOConfig& cfg);
std::vector<std::string> SSOScopes(const store::SSOConfig& cfg);
// The e-mail claim in use.
std::string SSOEmailClaim(const store::SSOConfig& cfg);

}  // namespace brevane::api
