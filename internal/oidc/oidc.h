#pragma once
// A small OpenID Connect client: the address check of a provider, discovery from the issuer
// address, the provider's signing keys (fetched on first use and cached), ID-token verification
// (signature, issuer, audience, authorised party, times with a two-minute leeway, nonce, subject),
// the userinfo claims, and claim readers by name or dotted path.
//
// Threads: a Provider may verify tokens for several sign-ins at once; its key cache is guarded by
// its own mutex, held for the whole key search including a fetch, so concurrent verifications wait
// for one fetch. Claims belong to one sign-in. Nothing here logs: every failure is an error value
// whose text the callers show and audit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct evp_pkey_st;

namespace brevane::oidc {

using TimePoint = std::chrono::system_clock::time_point;
using Json = nlohmann::ordered_json;

// Accepts an absolute URL with a host over https, or over http when the host is localhost or a
// loopback address; otherwise "%q is not a URL" or "%s must use https".
base::Status CheckURL(std::string_view text);

// The parts of an absolute URL ("scheme://host[:port][/path][?query][#fragment]").
struct URLParts {
  std::string scheme;  // as written
  std::string host;    // without brackets and port
  std::string port;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};
std::optional<URLParts> SplitURL(std::string_view text);

// The claims of an ID token or a userinfo answer: a JSON object.
class Claims {
 public:
  Claims();  // no claims
  ~Claims();
  Claims(const Claims& o);
  Claims& operator=(const Claims& o);
  Claims(Claims&& o) noexcept;
  Claims& operator=(Claims&& o) noexcept;
  // The JSON text must be an object.
  static base::Result<Claims> Parse(std::string_view text);

  const Json& json() const { return *j_; }
  Json& json() { return *j_; }
  // The claim of exactly that name, else the dotted path through nested objects; null when none.
  const Json* Lookup(std::string_view name) const;
  std::string String(std::string_view name) const;               // a text, else empty
  std::vector<std::string> Strings(std::string_view name) const;  // a list's texts, or one text
  std::optional<bool> Bool(std::string_view name) const;          // exact name; true/false or "true"/"false"
  std::optional<int64_t> Time(std::string_view name) const;       // exact name; seconds since 1970
  std::vector<std::string> Names() const;                         // sorted

 private:
  std::unique_ptr<Json> j_;
};

using PublicKey = std::shared_ptr<evp_pkey_st>;

// One JSON Web Key as a key set lists it.
struct JWK {
  std::string kty, kid, use, alg, n, e, crv, x, y;
  base::Result<PublicKey> Key() const;
};

// How the provider's endpoints are called.
struct Client {
  std::chrono::milliseconds timeout{15000};  // every request, connecting to answer read
};

inline constexpr std::chrono::seconds kLeeway{120};
inline constexpr size_t kMaxAnswer = 1 << 20;
inline constexpr std::chrono::seconds kRefetchAfter{60};

class Provider {
 public:
  std::string issuer;        // exactly as the provider states it
  std::string auth_url;      // authorization_endpoint
  std::string token_url;     // token_endpoint
  std::string userinfo_url;  // empty when none or when it fails CheckURL
  std::string jwks_url;      // jwks_uri
  Client client;

  // The claims of a good ID token for the client and nonce at the time now.
  base::Result<Claims> Verify(const base::ContextPtr& ctx, std::string_view raw, std::string_view client_id,
                              std::string_view nonce, TimePoint now);
  // The userinfo claims; none when the provider has no userinfo endpoint or the token is empty.
  base::Result<std::optional<Claims>> Userinfo(const base::ContextPtr& ctx, const std::string& access_token);
  // The signing key for a token's key id and algorithm (fetching the key set when needed).
  base::Result<PublicKey> Key(const base::ContextPtr& ctx, const std::string& kid, const std::string& alg);

 private:
  base::Status FetchKeys(const base::ContextPtr& ctx);

  std::mutex mu_;
  std::optional<std::vector<JWK>> keys_;
  std::chrono::steady_clock::time_point keys_at_{};
};

// Reads the provider's well-known configuration. Without a client, one with a 15-second time-out.
base::Result<std::shared_ptr<Provider>> Discover(const base::ContextPtr& ctx, const Client* client,
                                                 std::string_view issuer);

// Whether the algorithm of a token header is one of the accepted signature algorithms.
bool AcceptedAlgorithm(std::string_view alg);
// Checks a signature over the signing input: "the key does not match the token's algorithm" or
// "the ID token's signature is invalid".
base::Status VerifySignature(std::string_view alg, const PublicKey& key, std::string_view input,
                             std::string_view sig);

}  // namespace brevane::oidc
