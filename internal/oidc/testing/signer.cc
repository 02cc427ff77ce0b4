/*
 * Makes OpenSSL keys, writes them as JWKs, signs tokens with them and runs a small HTTP provider
 * for tests. A key goes into the served set through TestKey::JWK and signs through SignJWT, so the
 * client under test sees both halves of the same pair. The provider answers on its own thread; the
 * setters and the request handler share one mutex, so documents can change between requests.
 * Failures in key making, signing or listening throw.
 */
#include "internal/oidc/testing/signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "internal/base/base64.h"
#include "internal/base/io.h"

namespace brevane::oidc::testing {

namespace {

// Takes over k and frees it with the last copy, so copies of a TestKey share one key. A null from
// key generation throws here and does not surface later.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) {
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Reads a named number of the key as big-endian bytes, filled with leading zeros up to pad. With
// pad 0 it has no leading zeros, as a JWK's n and e need.
std::string BN(EVP_PKEY* k, const char* name, size_t pad = 0) {
  // Starting from null lets OpenSSL allocate the number, which is why it is freed below.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error(name);
  std::string out(std::max<size_t>(pad, static_cast<size_t>(BN_num_bytes(bn))), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

}  // namespace

std::string B64URL(std::string_view bytes) { return base::Base64Encode(base::kRawURLBase64, bytes); }

std::string S256(std::string_view verifier) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return B64URL(std::string_view(reinterpret_cast<char*>(md), n));
}

TestKey TestKey::RSA(std::string kid, int bits) {
  // The key size is read as a variadic argument of type size_t, so passing the int without the
  // cast would be undefined.
  return TestKey{Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))), std::move(kid)};
}

TestKey TestKey::EC(std::string kid, const char* curve) {
  return TestKey{Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)), std::move(kid)};
}

TestKey TestKey::Ed25519(std::string kid) {
  return TestKey{Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), std::move(kid)};
}

Json TestKey::JWK(const std::string& use, const std::string& alg) const {
  Json j = Json::object();
  EVP_PKEY* k = key.get();
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
      j["kty"] = "RSA";
      j["n"] = B64URL(BN(k, OSSL_PKEY_PARAM_RSA_N));
      j["e"] = B64URL(BN(k, OSSL_PKEY_PARAM_RSA_E));
      break;
    case EVP_PKEY_EC: {
      int bits = EVP_PKEY_get_bits(k);
      // P-521 needs 66 bytes, since 65 bytes hold 520 bits. Coordinates have the full width of the
      // curve: one that starts with a zero byte would otherwise come out as 31 bytes on P-256 and
      // be malformed.
      size_t size = bits == 256 ? 32 : bits == 384 ? 48 : 66;
      j["kty"] = "EC";
      j["crv"] = bits == 256 ? "P-256" : bits == 384 ? "P-384" : "P-521";
      j["x"] = B64URL(BN(k, OSSL_PKEY_PARAM_EC_PUB_X, size));
      j["y"] = B64URL(BN(k, OSSL_PKEY_PARAM_EC_PUB_Y, size));
      break;
    }
    // Of the kinds made here only Ed25519 is left.
    default: {
      unsigned char raw[32];
      // Goes in as the room in raw and comes back as the key's length.
      size_t n = sizeof raw;
      EVP_PKEY_get_raw_public_key(k, raw, &n);
      j["kty"] = "OKP";
      j["crv"] = "Ed25519";
      j["x"] = B64URL(std::string_view(reinterpret_cast<char*>(raw), n));
    }
  }
  // Empty values leave the member out altogether, which lets a test serve a key without kid, use
  // or alg.
  if (!kid.empty()) j["kid"] = kid;
  if (!use.empty()) j["use"] = use;
  if (!alg.empty()) j["alg"] = alg;
  return j;
}

// Signs the encoded text "header.payload", not the JSON, so the exact bytes of the two dumps
// matter. An alg that does not suit the key type makes signing fail or gives a token that a
// verifier should refuse.
std::string SignJWT(const TestKey& k, const std::string& alg, const Json& payload, const std::string& kid) {
  Json head = {{"alg", alg}, {"typ", "JWT"}};
  if (!kid.empty()) head["kid"] = kid;
  const std::string input = B64URL(head.dump()) + "." + B64URL(payload.dump());
  // Stays null for EdDSA: Ed25519 does its own hashing, and OpenSSL wants no digest for it.
  const EVP_MD* md = nullptr;
  if (alg.ends_with("256") && alg != "EdDSA") md = EVP_sha256();
  if (alg.ends_with("384")) md = EVP_sha384();
  if (alg.ends_with("512")) md = EVP_sha512();
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  std::string sig;
  if (alg.starts_with("HS") || alg == "none") {
    // These algorithms are to be refused by name, so filler bytes are enough.
    sig = "not-a-real-signature";
  } else {
    if (EVP_DigestSignInit(mc, &pc, md, nullptr, k.key.get()) != 1) throw std::runtime_error("sign init");
    // JWA wants a PSS salt as long as the digest, 32 bytes for PS256. Both settings must come
    // after the init, which creates pc, and before signing; pc belongs to mc and is not freed
    // separately.
    if (alg.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t n = 0;
    // The first call only asks for the largest size. The second gives the real length, which can
    // be shorter for an ECDSA signature in DER, so the text is cut again afterwards.
    EVP_DigestSign(mc, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(n);
    if (EVP_DigestSign(mc, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      throw std::runtime_error("sign");
    sig.resize(n);
    if (alg.starts_with("ES")) {  // DER to r || s
      const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      size_t half = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;
      std::string raw(2 * half, '\0');
      // JWS wants r and s at fixed width, so short values get leading zeros: ES256 gives 32 + 32 =
      // 64 bytes. Both numbers belong to es and must be copied before it is freed.
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half));
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + half), static_cast<int>(half));
      ECDSA_SIG_free(es);
      sig = raw;
    }
  }
  EVP_MD_CTX_free(mc);
  return input + "." + B64URL(sig);
}

FakeProvider::FakeProvider() {
  httpx::ServerOptions o;
  // Port 0 lets the system choose, so tests can run side by side. The real port is known after
  // Listen, hence the address and the default document are made after it and the thread starts
  // last.
  o.addr = "127.0.0.1:0";
  server_ = std::make_unique<httpx::Server>(o, [this](httpx::ResponseWriter& w, httpx::Request& r) { Serve(w, r); });
  if (!server_->Listen()) throw std::runtime_error("listen");
  url_ = "http://" + server_->Addr();
  discovery_ = DefaultDiscovery();
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

FakeProvider::~FakeProvider() {
  // Closing lets Serve return; without it the join would wait for ever. The join must end before
  // the members that the handler uses go away.
  server_->Close();
  thread_.join();
}

Json FakeProvider::DefaultDiscovery() const {
  return {{"issuer", url_},
          {"authorization_endpoint", url_ + "/auth"},
          {"token_endpoint", url_ + "/token"},
          {"userinfo_endpoint", url_ + "/userinfo"},
          {"jwks_uri", url_ + "/jwks"}};
}

void FakeProvider::SetDiscovery(Json doc) {
  std::lock_guard l(mu_);
  discovery_ = std::move(doc);
}
void FakeProvider::SetKeys(Json keys) {
  std::lock_guard l(mu_);
  keys_ = std::move(keys);
}
void FakeProvider::SetUserinfo(Json claims, std::string expect_token) {
  std::lock_guard l(mu_);
  userinfo_ = std::move(claims);
  token_ = std::move(expect_token);
}
void FakeProvider::SetStatus(int status, std::string body) {
  std::lock_guard l(mu_);
  // Zero brings the normal paths back.
  status_ = status;
  status_body_ = std::move(body);
}

void FakeProvider::SetToken(int status, Json body, std::string challenge) {
  std::lock_guard l(mu_);
  token_status_ = status;
  token_body_ = std::move(body);
  challenge_ = std::move(challenge);
}
std::string FakeProvider::last_token_form() const {
  std::lock_guard l(mu_);
  return last_form_;
}
std::string FakeProvider::last_token_auth() const {
  std::lock_guard l(mu_);
  return last_auth_;
}

// The lock is held for the whole request, so an answer does not mix old and new documents, and a
// setter waits until it is done.
void FakeProvider::Serve(httpx::ResponseWriter& w, httpx::Request& r) {
  std::lock_guard l(mu_);
  auto answer = [&](int code, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(code);
    (void)w.Write(body);
  };
  // Comes before the paths, so key requests answered this way are not counted as fetches.
  if (status_ != 0) return answer(status_, status_body_);
  if (r.url.path == "/.well-known/openid-configuration") return answer(200, discovery_.dump());
  if (r.url.path == "/jwks") {
    ++jwks_fetches_;
    return answer(200, Json{{"keys", keys_}}.dump());
  }
  if (r.url.path == "/token" && r.method == "POST") {
    std::string body = base::ReadAll(r.Body()).value_or("");
    // Recorded before the PKCE check, so a test can also look at a request that is refused.
    last_form_ = body;
    last_auth_ = r.header.Get("Authorization");
    if (!challenge_.empty()) {
      auto [values, err] = httpx::ParseQuery(body);
      // The challenge is the digest of the verifier, so the verifier sent is hashed and the
      // results are compared.
      if (S256(values.Get("code_verifier")) != challenge_)
        return answer(400, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})");
    }
    return answer(token_status_, token_body_.dump());
  }
  if (r.url.path == "/userinfo") {
    if (r.header.Get("Authorization") != "Bearer " + token_) return answer(401, R"({"error":"invalid_token"})");
    return answer(200, userinfo_.dump());
  }
  answer(404, "not here");
}

}  // namespace brevane::oidc::testing
