#pragma once
// Test helpers: keys made with OpenSSL, their JWK form, signed ID tokens, and a loopback provider
// that serves a discovery document, a key set and userinfo claims as a test sets them.

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/httpx/httpx.h"

namespace brevane::oidc::testing {

using Json = nlohmann::ordered_json;

// A private key of the kind the algorithm family needs: "RSA" (bits), "EC" (curve name), "OKP".
struct TestKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string kid;
  static TestKey RSA(std::string kid, int bits = 2048);
  static TestKey EC(std::string kid, const char* curve);  // "P-256", "P-384", "P-521"
  static TestKey Ed25519(std::string kid);
  // The public JWK with kid (and use/alg when given).
  Json JWK(const std::string& use = "", const std::string& alg = "") const;
};

// header.payload.signature with the key; the header gets alg, typ and (unless empty) kid.
std::string SignJWT(const TestKey& k, const std::string& alg, const Json& payload, const std::string& kid);
std::string B64URL(std::string_view bytes);
std::string S256(std::string_view verifier);  // the PKCE challenge

// A provider on 127.0.0.1 with a free port; its documents may be changed while it runs.
class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  std::string url() const { return url_; }
  // The discovery document served (issuer and endpoints of this server by default).
  void SetDiscovery(Json doc);
  Json DefaultDiscovery() const;
  void SetKeys(Json keys);  // the "keys" list
  void SetUserinfo(Json claims, std::string expect_token);
  void SetStatus(int status, std::string body);  // answers every path this way while set
  int jwks_fetches() const { return jwks_fetches_.load(); }
  // The answer of POST /token. With a challenge set, the code_verifier must match it (S256).
  void SetToken(int status, Json body, std::string challenge = "");
  // The form and Authorization header of the last token request.
  std::string last_token_form() const;
  std::string last_token_auth() const;

 private:
  void Serve(httpx::ResponseWriter& w, httpx::Request& r);
  std::unique_ptr<httpx::Server> server_;
  std::thread thread_;
  std::string url_;
  mutable std::mutex mu_;
  Json discovery_, keys_ = Json::array(), userinfo_;
  std::string token_;
  int token_status_ = 404;
  Json token_body_;
  std::string challenge_, last_form_, last_auth_;
  int status_ = 0;
  std::string status_body_;
  std::atomic<int> jwks_fetches_{0};
};

}  // namespace brevane::oidc::testing
