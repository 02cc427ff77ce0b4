// OpenID Connect client: discovery, key cache, ID-token verification, userinfo and claim readers.

#include "internal/oidc/oidc.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/base/base64.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/httpc/httpc.h"

namespace brevane::oidc {

namespace {

using base::ErrorKind;

// The casts to unsigned char matter: isspace is undefined for a negative char, which a UTF-8 byte
// can be. Text made of blanks alone becomes empty.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Removes every trailing slash, not just one. Discover relies on it both to compare issuers that
// differ in a final slash and to append a path without doubling the slash.
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool LoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Trailing "=" dropped, then unpadded URL-safe base64; the standard alphabet does not decode.
std::optional<std::string> B64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto out = base::Base64Decode(base::kRawURLBase64, s);
  if (!out) return std::nullopt;
  return *out;
}

// Only status 200 counts as success, and dst is assigned only once the body has parsed. Any JSON
// value is accepted, an array or a number too, so each caller checks the shape it needs.
base::Status GetJSON(const base::ContextPtr& ctx, const Client& client, const std::string& url,
                     std::vector<std::pair<std::string, std::string>> headers, Json& dst) {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.timeout = client.timeout;
  req.max_answer = kMaxAnswer;
  auto r = BRV_TRY(httpc::Do(ctx, req));
  if (r.status != 200) {
    // At most the first 200 bytes of the answer go into the error, which keeps a long HTML error
    // page out of the message.
    std::string body = Trim(std::string_view(r.body).substr(0, std::min<size_t>(200, r.body.size())));
    return base::Fail(ErrorKind::kUnavailable, "{}: HTTP {} {}", url, r.status, body);
  }
  try {
    dst = base::ParseJSON<Json>(r.body);
  } catch (const std::exception& e) {
    return base::Fail(ErrorKind::kInvalid, "{}: {}", url, e.what());
  }
  return {};
}

// A missing member and one of another type both give an empty string, so callers need just one
// test for a field they cannot use.
std::string Member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes ownership of p: the returned handle frees it through EVP_PKEY_free when the last holder
// lets go.
PublicKey Wrap(EVP_PKEY* p) { return PublicKey(p, [](EVP_PKEY* k) { EVP_PKEY_free(k); }); }

// The digest follows from the last three digits, so RS256, PS256 and ES256 share SHA-256. EdDSA
// matches no suffix and gives null.
const EVP_MD* HashOf(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

// The key type an algorithm's family needs.
std::string KeyTypeFor(std::string_view alg) {
  // The result is compared with a JWK's kty in Provider::Key. An unknown family gives an empty
  // string, but Verify has already refused such algorithms by then.
  if (alg.starts_with("RS") || alg.starts_with("PS")) return "RSA";
  if (alg.starts_with("ES")) return "EC";
  if (alg.starts_with("Ed")) return "OKP";
  return "";
}

// The curve size in bits of an EC key; 0 for other keys.
int CurveBits(EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_EC ? EVP_PKEY_get_bits(k) : 0; }

// gmtime_r fills the local tm instead of a shared buffer, so concurrent calls do not disturb each
// other. tm_year counts from 1900 and tm_mon from 0, hence the additions: 0 seconds gives
// 1970-01-01T00:00:00Z.
std::string RFC3339UTC(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// ---- URLs ----

std::optional<URLParts> SplitURL(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts u;
  u.scheme = std::string(text.substr(0, colon));
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  // The authority ends at the first of the three characters, so a URL without a path, such as one
  // going straight to "?", still splits correctly. With none of them, end is npos and the whole
  // rest is the authority.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information is dropped up to the last "@". CheckURL judges the host, so what precedes it
  // must not be mistaken for the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 literal holds colons of its own, so a port is looked for only after the closing
  // bracket. The brackets are left out of host, because inet_pton does not accept them.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) u.port = std::string(authority.substr(c + 1));
  }
  // An empty port passes this loop, so "h:" and "h" are both accepted.
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // Refuses spaces and control characters. Without the cast, UTF-8 bytes could be negative where
  // char is signed, and would be refused as well.
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  if (u.host.empty()) return std::nullopt;
  // The fragment is cut off before the query is searched, since a "?" after "#" belongs to the
  // fragment: "/p#a?b" has a fragment, no query, and the path /p.
  size_t hash = tail.find('#');
  u.has_fragment = hash != std::string_view::npos;
  std::string_view before = tail.substr(0, hash);
  size_t q = before.find('?');
  u.has_query = q != std::string_view::npos;
  u.path = std::string(before.substr(0, q));
  return u;
}

// Plain http is allowed for loopback hosts alone, which lets a provider on the same machine be
// used without a certificate. The scheme is lower-cased first, so HTTPS passes too.
base::Status CheckURL(std::string_view text) {
  auto u = SplitURL(text);
  if (!u) return base::Fail(ErrorKind::kInvalid, "{} is not a URL", base::Quote(text));
  const std::string scheme = Lower(u->scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && LoopbackHost(u->host)) return {};
  return base::Fail(ErrorKind::kInvalid, "{} must use https", text);
}

// ---- claims ----

Claims::Claims() : j_(std::make_unique<Json>(Json::object())) {}
Claims::~Claims() = default;
// Copies the whole JSON tree, so the two objects share nothing afterwards. The source must still
// hold a tree, that is, not have been moved from.
Claims::Claims(const Claims& o) : j_(std::make_unique<Json>(*o.j_)) {}
Claims& Claims::operator=(const Claims& o) {
  if (this != &o) j_ = std::make_unique<Json>(*o.j_);
  return *this;
}
// The source is left with a null tree. Lookup, Bool, Time and Names test for that and answer as if
// there were no claims.
Claims::Claims(Claims&& o) noexcept : j_(std::move(o.j_)) { o.j_ = nullptr; }
Claims& Claims::operator=(Claims&& o) noexcept {
  j_ = std::move(o.j_);
  return *this;
}

// Parser exceptions stop here and become an ordinary error. The object check lets the readers
// search by name without testing the top level again.
base::Result<Claims> Claims::Parse(std::string_view text) {
  Claims c;
  try {
    *c.j_ = base::ParseJSON<Json>(text);
  } catch (const std::exception& e) {
    return base::Fail(ErrorKind::kInvalid, "{}", e.what());
  }
  if (!c.j_->is_object()) return base::Fail(ErrorKind::kInvalid, "the claims are not a JSON object");
  return c;
}

// The full name is tried as one key first, because a claim name may itself contain dots. Only then
// is it read as a path, so "a.b" finds a member "a.b" before member b of a. The pointer goes into
// this object's tree and is valid only while that tree is unchanged.
const Json* Claims::Lookup(std::string_view name) const {
  if (!j_) return nullptr;
  if (auto it = j_->find(name); it != j_->end()) return &*it;
  const Json* cur = j_.get();
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // For "a.b" the first round takes "a" and moves start to 2; the second finds no further dot,
    // takes "b" and returns its value.
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A path can pass through objects only. Reaching a string, number or array with parts left
    // over means not found; array elements cannot be addressed.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string Claims::String(std::string_view name) const {
  const Json* v = Lookup(name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Levels out claims that may be one string or a list, as the JWT standard allows for aud. "x" and
// ["x"] both give one entry, and list elements that are not strings are skipped.
std::vector<std::string> Claims::Strings(std::string_view name) const {
  std::vector<std::string> out;
  const Json* v = Lookup(name);
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Also accepts the words "true" and "false" as strings, since some providers send flags that way.
// Anything else gives nullopt, so a caller can tell an unknown value from false. Unlike String, it
// takes top-level names only, without dotted paths.
std::optional<bool> Claims::Bool(std::string_view name) const {
  if (!j_) return std::nullopt;
  auto it = j_->find(name);
  if (it == j_->end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return std::nullopt;
}

// Reads a top-level number of seconds. JWT times may have a fraction, which is cut off toward
// zero: 1700000000.9 becomes 1700000000. A number sent as a string gives nullopt.
std::optional<int64_t> Claims::Time(std::string_view name) const {
  if (!j_) return std::nullopt;
  auto it = j_->find(name);
  if (it == j_->end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  // Converting a double outside the int64_t range is undefined, so the bounds stay just inside
  // 2^63, about 9.22e18. Written as a negated test so that NaN fails it too.
  if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::vector<std::string> Claims::Names() const {
  std::vector<std::string> out;
  if (!j_) return out;
  for (auto it = j_->begin(); it != j_->end(); ++it) out.push_back(it.key());
  // Sorted explicitly, so the order does not depend on how the Json type stores its members.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- keys ----

base::Result<PublicKey> JWK::Key() const {
  if (kty == "RSA") {
    auto nb = B64(n), eb = B64(e);
    // The exponent may have at most 4 bytes. The common value 65537 takes three, 01 00 01.
    if (!nb || !eb || nb->empty() || eb->empty() || eb->size() > 4) return base::Fail(ErrorKind::kInvalid, "bad RSA key");
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()), static_cast<int>(nb->size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> be(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(eb->data()), static_cast<int>(eb->size()), nullptr), BN_free);
    if (!bn || !be) return base::Fail(ErrorKind::kInvalid, "bad RSA key");
    // Counts significant bits of the number, not bytes of the text, so leading zero bytes cannot
    // make a short modulus look long enough.
    if (BN_num_bits(bn.get()) < 2048) return base::Fail(ErrorKind::kInvalid, "RSA key shorter than 2048 bits");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
    // This step copies the numbers into the parameter array. The builder can be freed at once, but
    // bn and be must live until here, because the pushes keep just their pointers.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = pc != nullptr && params != nullptr && EVP_PKEY_fromdata_init(pc) == 1 &&
              EVP_PKEY_fromdata(pc, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pc);
    OSSL_PARAM_free(params);
    if (!ok) return base::Fail(ErrorKind::kInvalid, "bad RSA key");
    return Wrap(key);
  }
  if (kty == "EC") {
    int nid = 0;
    size_t size = 0;
    const char* group = nullptr;
    // size is the length of one coordinate in bytes, rounded up: 521 bits need 66 bytes, of which
    // the first carries a single bit.
    if (crv == "P-256") {
      nid = NID_X9_62_prime256v1, size = 32, group = "P-256";
    } else if (crv == "P-384") {
      nid = NID_secp384r1, size = 48, group = "P-384";
    } else if (crv == "P-521") {
      nid = NID_secp521r1, size = 66, group = "P-521";
    } else {
      return base::Fail(ErrorKind::kInvalid, "unsupported curve {}", base::Quote(crv));
    }
    auto xb = B64(x), yb = B64(y);
    // JWK coordinates are padded with zeros to full length. A shorter one is refused, because the
    // two are joined without a separator below.
    if (!xb || !yb || xb->size() != size || yb->size() != size) return base::Fail(ErrorKind::kInvalid, "bad EC key");
    // The byte 0x04 marks an uncompressed point, followed by x and y. For P-256 that makes 1 + 32
    // + 32 = 65 bytes.
    std::string point = "\x04" + *xb + *yb;
    // The point must lie on the curve: parsing it as a point of the group checks that.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    EC_POINT* p = g != nullptr ? EC_POINT_new(g) : nullptr;
    bool on_curve = p != nullptr && EC_POINT_oct2point(g, p, reinterpret_cast<const unsigned char*>(point.data()),
                                                       point.size(), nullptr) == 1;
    EC_POINT_free(p);
    EC_GROUP_free(g);
    if (!on_curve) return base::Fail(ErrorKind::kInvalid, "EC point is not on the curve {}", crv);
    // These parameters refer to group and point without copying them, so both must outlive the
    // fromdata call. A length of 0 for the group name means that it is measured up to its
    // terminating zero.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_END};
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = pc != nullptr && EVP_PKEY_fromdata_init(pc) == 1 &&
              EVP_PKEY_fromdata(pc, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pc);
    if (!ok) return base::Fail(ErrorKind::kInvalid, "bad EC key");
    return Wrap(key);
  }
  if (kty == "OKP") {
    auto xb = B64(x);
    // The curve name has to be checked as well as the length: X25519 keys also have 32 bytes but
    // serve key agreement, not signatures.
    if (crv != "Ed25519" || !xb || xb->size() != 32) return base::Fail(ErrorKind::kInvalid, "bad OKP key");
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(xb->data()), xb->size());
    if (key == nullptr) return base::Fail(ErrorKind::kInvalid, "bad OKP key");
    return Wrap(key);
  }
  return base::Fail(ErrorKind::kInvalid, "unsupported key type {}", base::Quote(kty));
}

// A fixed list, matched exactly. "none" is absent because it means no signature, and the HS family
// because it needs a shared secret, which a published key cannot be.
bool AcceptedAlgorithm(std::string_view alg) {
  static constexpr std::string_view kAccepted[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                   "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  return std::find(std::begin(kAccepted), std::end(kAccepted), alg) != std::end(kAccepted);
}

// input is the signed text as it was sent, still encoded; sig is the decoded signature. The key
// must fit the algorithm before any checking starts, so the header's alg cannot make a key serve
// another family.
base::Status VerifySignature(std::string_view alg, const PublicKey& key, std::string_view input,
                             std::string_view sig) {
  auto mismatch = [] { return base::Fail(ErrorKind::kInvalid, "the key does not match the token's algorithm"); };
  auto invalid = [] { return base::Fail(ErrorKind::kInvalid, "the ID token's signature is invalid"); };
  if (!key || !AcceptedAlgorithm(alg)) return mismatch();
  EVP_PKEY* k = key.get();
  const int type = EVP_PKEY_get_base_id(k);
  std::string der;  // the ECDSA signature in the DER form OpenSSL checks
  const EVP_MD* md = nullptr;
  // md stays null here: Ed25519 does its own hashing, and OpenSSL refuses a separate digest for
  // it.
  if (alg == "EdDSA") {
    if (type != EVP_PKEY_ED25519) return mismatch();
  } else if (alg.starts_with("RS") || alg.starts_with("PS")) {
    if (type != EVP_PKEY_RSA) return mismatch();
    md = HashOf(alg);
  } else {
    md = HashOf(alg);
    // ES512 goes with P-521: the 512 names the hash, not the curve.
    const int want = alg == "ES256" ? 256 : alg == "ES384" ? 384 : 521;
    if (type != EVP_PKEY_EC || CurveBits(k) != want) return mismatch();
    const size_t half = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;
    // JWS sends r and s side by side at a fixed width, so ES256 needs exactly 64 bytes, ES384 96
    // and ES512 132. OpenSSL expects a DER sequence instead, which the following lines build.
    if (sig.size() != 2 * half) return invalid();
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + half), static_cast<int>(half), nullptr);
    // On success ECDSA_SIG_set0 takes over r and s, and freeing es frees them. They are freed
    // separately on the failure path alone, where null is accepted.
    if (es == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(es);
      return invalid();
    }
    unsigned char* out = nullptr;
    // With out null, the call allocates the buffer itself, which is why OPENSSL_free follows the
    // copy into der.
    int len = i2d_ECDSA_SIG(es, &out);
    ECDSA_SIG_free(es);
    if (len <= 0) return invalid();
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    // sig now views der, which is declared outside this block so that it still exists when the
    // signature is checked.
    sig = der;
  }
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  // pc is set by this call and belongs to mc. It must not be freed on its own, and the padding can
  // be chosen only after this step.
  bool ok = mc != nullptr && EVP_DigestVerifyInit(mc, &pc, md, nullptr, k) == 1;
  if (ok && alg.starts_with("PS")) {
    // The automatic salt length is read from the signature itself, so no particular length is
    // demanded.
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_AUTO) == 1;
  } else if (ok && alg.starts_with("RS")) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1;
  }
  // The one-shot call is needed because Ed25519 has no incremental form. It can return a negative
  // value on an error as well as 0 for a mismatch, so the test is for exactly 1.
  ok = ok && EVP_DigestVerify(mc, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(mc);
  if (!ok) return invalid();
  return {};
}

// ---- provider ----

base::Result<std::shared_ptr<Provider>> Discover(const base::ContextPtr& ctx, const Client* client,
                                                 std::string_view issuer_text) {
  const std::string issuer = Trim(issuer_text);
  if (auto ok = CheckURL(issuer); !ok) return base::Fail(base::Wrap(ok.error(), "issuer"));
  auto p = std::make_shared<Provider>();
  // A null client keeps the defaults of a new Provider. Otherwise the settings are copied, so the
  // caller's object need not outlive this call.
  if (client != nullptr) p->client = *client;
  Json doc;
  if (auto ok = GetJSON(ctx, p->client, TrimSlashes(issuer) + "/.well-known/openid-configuration", {}, doc); !ok)
    return base::Fail(base::Wrap(ok.error(), "discovery"));
  if (!doc.is_object()) return base::Fail(ErrorKind::kInvalid, "discovery: the configuration is not a JSON object");
  // The provider's own spelling is kept, final slash included, because Verify compares a token's
  // iss with it exactly. The check below ignores trailing slashes, so the configured text may
  // differ in that alone.
  p->issuer = Member(doc, "issuer");
  if (TrimSlashes(p->issuer) != TrimSlashes(issuer))
    return base::Fail(ErrorKind::kInvalid, "discovery: the provider says its issuer is {}, not {}",
                      base::Quote(p->issuer), base::Quote(issuer));
  struct Endpoint {
    const char* name;
    std::string* dst;
  };
  // These three are required: the first one missing or refused by CheckURL ends discovery with its
  // name in the error.
  for (const Endpoint& e : {Endpoint{"authorization_endpoint", &p->auth_url}, Endpoint{"token_endpoint", &p->token_url},
                            Endpoint{"jwks_uri", &p->jwks_url}}) {
    *e.dst = Member(doc, e.name);
    if (e.dst->empty()) return base::Fail(ErrorKind::kInvalid, "discovery: no {}", e.name);
    if (auto ok = CheckURL(*e.dst); !ok) return base::Fail(ErrorKind::kInvalid, "discovery: {}: {}", e.name, ok.error().Message());
  }
  p->userinfo_url = Member(doc, "userinfo_endpoint");
  // The userinfo endpoint is optional, so an unusable URL is dropped instead of failing discovery.
  // Userinfo then behaves as if the provider had none.
  if (!p->userinfo_url.empty() && !CheckURL(p->userinfo_url)) p->userinfo_url.clear();
  return p;
}

// Takes no lock itself; Key calls it while holding mu_. The cached keys and their time are
// replaced together at the end, so a failed fetch leaves the earlier set in place.
base::Status Provider::FetchKeys(const base::ContextPtr& ctx) {
  Json doc;
  if (auto ok = GetJSON(ctx, client, jwks_url, {}, doc); !ok) return base::Fail(base::Wrap(ok.error(), "signing keys"));
  std::vector<JWK> keys;
  auto it = doc.is_object() ? doc.find("keys") : doc.end();
  if (!doc.is_object() || it == doc.end() || !it->is_array())
    return base::Fail(ErrorKind::kInvalid, "signing keys: {}: no key list", jwks_url);
  for (const auto& k : *it) {
    // Entries that are not objects are skipped. Unsupported key types stay in the list and matter
    // only if Key selects one, so one odd entry does not spoil the others.
    if (!k.is_object()) continue;
    keys.push_back(JWK{Member(k, "kty"), Member(k, "kid"), Member(k, "use"), Member(k, "alg"), Member(k, "n"),
                       Member(k, "e"), Member(k, "crv"), Member(k, "x"), Member(k, "y")});
  }
  keys_ = std::move(keys);
  keys_at_ = std::chrono::steady_clock::now();
  return {};
}

base::Result<PublicKey> Provider::Key(const base::ContextPtr& ctx, const std::string& kid, const std::string& alg) {
  // Held during the fetch too: callers arriving meanwhile wait and then use the fetched keys
  // instead of each requesting them.
  std::lock_guard lock(mu_);
  const std::string kty = KeyTypeFor(alg);
  auto none = [&] {
    return base::Fail(ErrorKind::kNotFound, "the provider has no key {} for {}", base::Quote(kid), alg);
  };
  // The first pass uses the cached keys, fetching them if there are none yet. The second fetches
  // again, for a provider that has changed its keys since.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0) {
      if (!keys_) BRV_TRY(FetchKeys(ctx));
    } else {
      // Keys younger than kRefetchAfter are not fetched again, so a run of tokens with unknown key
      // names does not cause a request each.
      if (std::chrono::steady_clock::now() - keys_at_ < kRefetchAfter) return none();
      BRV_TRY(FetchKeys(ctx));
    }
    std::vector<const JWK*> candidates;
    for (const JWK& k : *keys_) {
      // An empty use, alg or kid is no restriction, since a JWK may omit them. The key type has no
      // such exception and must match.
      if (!k.use.empty() && k.use != "sig") continue;
      if (!k.alg.empty() && k.alg != alg) continue;
      if (!kid.empty() && k.kid != kid) continue;
      if (k.kty != kty) continue;
      candidates.push_back(&k);
    }
    // Without a kid, a single matching key is unambiguous, but among several there is no basis for
    // a choice. With a kid, the first match is taken.
    if (candidates.size() > 1 && kid.empty())
      return base::Fail(ErrorKind::kInvalid, "the ID token names no key (kid) and the provider has several");
    if (!candidates.empty()) return candidates.front()->Key();
  }
  return none();
}

// The signature is checked before any claim is read, so the claim checks work on data the provider
// signed. The caller passes now, so the time checks use one moment and can be run with a fixed
// one.
base::Result<Claims> Provider::Verify(const base::ContextPtr& ctx, std::string_view raw, std::string_view client_id,
                                      std::string_view nonce, TimePoint now) {
  auto fail = [](std::string msg) { return base::Fail(base::Error(ErrorKind::kInvalid, std::move(msg))); };
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty parts are kept, so the count is the number of dots plus one. A signed JWT has three
  // parts; an encrypted one has five and is refused.
  while (true) {
    size_t dot = raw.find('.', start);
    parts.push_back(raw.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("the ID token is not a signed JWT");
  std::string alg, kid;
  bool crit = false;
  {
    auto head = B64(parts[0]);
    Json h;
    try {
      if (!head) throw std::runtime_error("base64");
      h = base::ParseJSON<Json>(*head);
      if (!h.is_object()) throw std::runtime_error("not an object");
      // A value of the wrong type makes get throw, which the handler below turns into the same
      // header error. An explicit null counts as absent.
      if (auto it = h.find("alg"); it != h.end() && !it->is_null()) alg = it->get<std::string>();
      if (auto it = h.find("kid"); it != h.end() && !it->is_null()) kid = it->get<std::string>();
      if (auto it = h.find("crit"); it != h.end() && !it->is_null()) crit = !it->get<std::vector<std::string>>().empty();
    } catch (const std::exception&) {
      return fail("the ID token's header cannot be read");
    }
  }
  // Checked before the key lookup, so a token with an unaccepted algorithm causes no key request.
  if (!AcceptedAlgorithm(alg)) return fail(fmt::format("the ID token is signed with {}, which is not accepted", base::Quote(alg)));
  // crit lists extensions that the receiver must understand. None are implemented here, so a
  // non-empty list has to be refused.
  if (crit) return fail("the ID token has critical header parameters");
  auto sig = B64(parts[2]);
  if (!sig) return fail("the ID token's signature cannot be read");
  PublicKey key = BRV_TRY(Key(ctx, kid, alg));
  // The signature covers the encoded text with its dot, not the decoded JSON. For "aa.bbb.c" this
  // is the first 2 + 1 + 3 = 6 characters, "aa.bbb".
  const std::string_view input = raw.substr(0, parts[0].size() + 1 + parts[1].size());
  BRV_TRY(VerifySignature(alg, key, input, *sig));
  auto payload = B64(parts[1]);
  if (!payload) return fail("the ID token's claims cannot be read");
  auto claims = Claims::Parse(*payload);
  if (!claims) return fail("the ID token's claims cannot be read");
  Claims c = std::move(*claims);

  const std::string iss = c.String("iss");
  if (iss != issuer) return fail(fmt::format("the ID token was issued by {}, not {}", base::Quote(iss), base::Quote(issuer)));
  const std::vector<std::string> aud = c.Strings("aud");
  if (std::find(aud.begin(), aud.end(), client_id) == aud.end())
    return fail(fmt::format("the ID token is meant for [{}], not this client ({})", fmt::join(aud, " "), client_id));
  const std::string azp = c.String("azp");
  // With more than one audience azp is required, and an empty one fails. With a single audience it
  // may be absent, but if present it must name this client.
  if ((aud.size() > 1 || !azp.empty()) && azp != client_id)
    return fail(fmt::format("the ID token was requested by {}, not this client", base::Quote(azp)));
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t leeway = kLeeway.count();
  auto exp = c.Time("exp");
  if (!exp) return fail("the ID token has no expiry");
  // The leeway allows for clocks that differ slightly. A token is accepted up to and including exp
  // + leeway; with exp 1000 and a leeway of 60, 1060 passes and 1061 fails.
  if (now_s > *exp + leeway) return fail(fmt::format("the ID token expired at {}", RFC3339UTC(*exp)));
  auto iat = c.Time("iat");
  // The issue time is required, while nbf below is checked only when it is present.
  if (!iat || *iat > now_s + leeway) return fail("the ID token has no or a future issue time (check the clocks)");
  if (auto nbf = c.Time("nbf"); nbf && *nbf > now_s + leeway) return fail("the ID token is not valid yet (check the clocks)");
  const std::string got_nonce = c.String("nonce");
  // An empty expected nonce is refused outright; otherwise it would equal the empty string that
  // String returns for a token without one.
  if (nonce.empty() || !auth::ConstantTimeEqual(got_nonce, nonce))
    return fail("the ID token's nonce does not match this sign-in");
  if (c.String("sub").empty()) return fail("the ID token has no subject");
  return c;
}

// No endpoint or no access token is a normal case and gives an empty optional. A failed request or
// an answer of the wrong shape is an error, so callers can tell the two apart.
base::Result<std::optional<Claims>> Provider::Userinfo(const base::ContextPtr& ctx, const std::string& access_token) {
  if (userinfo_url.empty() || access_token.empty()) return std::optional<Claims>();
  Json doc;
  if (auto ok = GetJSON(ctx, client, userinfo_url, {{"Authorization", "Bearer " + access_token}}, doc); !ok)
    return base::Fail(base::Wrap(ok.error(), "userinfo"));
  // The document goes into the claims directly, not through Claims::Parse, so the object check has
  // to be made here.
  if (!doc.is_object()) return base::Fail(ErrorKind::kInvalid, "userinfo: {}: not a JSON object", userinfo_url);
  Claims c;
  c.json() = std::move(doc);
  return std::optional<Claims>(std::move(c));
}

}  // namespace brevane::oidc
