#pragma once
// Release manifests, their Ed25519 signatures, the checked download of a program file and the
// order of version texts. Everything here is stateless and safe to call from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::update {

// The platform key of this build: the operating system and the processor.
inline constexpr const char* kPlatform = "linux/amd64";

using PublicKey = std::array<uint8_t, 32>;
// The 32-byte seed followed by the 32-byte public key.
using PrivateKey = std::array<uint8_t, 64>;

// One platform's program file.
struct File {
  std::string url;
  std::string sha256;
  int64_t size = 0;  // 0: unknown
};

// A release manifest.
struct Release {
  std::string version;
  std::string released_at;
  std::string notes;
  std::string notes_url;
  std::map<std::string, File> files;
  // The trusted key that verified the manifest (standard base64); set by the fetcher only.
  std::string signed_by;

  // The manifest's own URL, against which relative file URLs resolve; never in JSON.
  std::string manifest_url;

  // The platform's file with an absolute URL and a lower-case digest.
  base::Result<File> For(const std::string& platform) const;
};

// The manifest as JSON (the release server's format; signed_by only when set).
std::string EncodeRelease(const Release& r);
// Decodes a manifest; its signed_by is dropped.
base::Result<Release> DecodeRelease(std::string_view json);

// How a release is fetched.
struct Via {
  // PEM file of certificate authorities trusted for the release server (empty: the system's).
  std::string ca_file;
  // The whole of a manifest fetch (manifest and signature together).
  std::chrono::milliseconds fetch_limit{30000};
  // Extra request headers per URL (an agent's key goes only to its own server); none when unset.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string& url)> headers;
  // The SHA-256 fingerprint of the certificate that the server of a URL must show in place of the
  // authorities' checks (an agent's own server under its pin); empty for the usual checks. Unset:
  // the usual checks everywhere.
  std::function<std::string(const std::string& url)> pin;
  // A download that receives no byte for this long ends with an error naming its file (0: never).
  std::chrono::milliseconds stall_limit{60000};

  base::Result<Release> Fetch(const base::ContextPtr& ctx, const std::string& server,
                              const std::vector<PublicKey>& keys) const;
  base::Result<Release> FetchVersion(const base::ContextPtr& ctx, const std::string& server,
                                     const std::string& version, const std::vector<PublicKey>& keys) const;
  // Streams the file to dest while hashing it; no file is left behind on failure.
  base::Status Download(const base::ContextPtr& ctx, const std::string& url, const std::string& sha256,
                        int64_t size, const std::string& dest,
                        const std::function<void(int64_t done, int64_t total)>& progress) const;
};

// "no such manifest": wrapped into the error of a fetch whose manifest was answered 404.
const base::Error& ErrNoManifest();

// The manifest URL of a release server: https, or plain http to a loopback host only.
base::Result<std::string> ManifestURL(const std::string& server);
// The manifest URL with ".sig" appended to its path.
std::string SignatureURL(const std::string& manifest_url);
// Whether plain HTTP may be used for the URL: only to a loopback host.
bool PlainHTTPAllowed(const std::string& url);

// Version texts: "v1.12.0", "1.12", "1.12.1-rc.2+build".
struct Version {
  bool ok = false;
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};
Version ParseVersion(std::string_view text);
// Trimmed, one leading "v" removed.
std::string NormalizeVersion(std::string_view text);
// -1, 0 or 1 in Semantic Versioning precedence (pre-release identifiers compared field by field,
// numeric ones as numbers, so rc.10 is newer than rc.9); an unparsable text is older than any
// version, two unparsable texts are equal.
int Compare(std::string_view a, std::string_view b);
// Whether a text names exactly that version (its build information aside).
bool SameVersion(std::string_view a, std::string_view b);

struct SigningInfo {
  bool required = false;
  std::vector<std::string> keys;
};
SigningInfo Signing(const std::vector<PublicKey>& keys);

base::Result<PublicKey> ParsePublicKey(std::string_view text);
base::Result<std::vector<PublicKey>> ParsePublicKeys(const std::vector<std::string>& texts);
base::Result<PrivateKey> ParsePrivateKey(std::string_view file);
base::Result<std::pair<PublicKey, PrivateKey>> GenerateKey();
std::string EncodePublicKey(const PublicKey& key);
// Standard base64 and a line feed.
std::string EncodePrivateKey(const PrivateKey& key);
PublicKey PublicOf(const PrivateKey& key);
// One signature line: standard base64 of the Ed25519 signature and a line feed.
base::Result<std::string> Sign(const PrivateKey& key, std::string_view manifest);
// The key that verified one of the signatures.
base::Result<PublicKey> Verify(std::string_view manifest, std::string_view signatures,
                               const std::vector<PublicKey>& keys);

}  // namespace brevane::update
