// Ed25519 keys and signatures of release manifests, on OpenSSL.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/quote.h"
#include "internal/update/update.h"

namespace brevane::update {

namespace {

using base::ErrorKind;

// Deleters for the two smart pointers below. The functions that use them return early on several
// errors, and the OpenSSL object is freed on those paths as well.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A text as the key messages show it: long texts cut to their first 8 bytes.
std::string KeyShown(std::string_view text) {
  // The limit is 12 though the cut is at 8, so a text of 9 to 12 bytes is shown whole. The escaped
  // bytes are a UTF-8 ellipsis: the 18-byte "this*is*not*base64" comes out as "this*is*" and the
  // ellipsis.
  if (text.size() > 12) return std::string(text.substr(0, 8)) + "\xe2\x80\xa6";
  return std::string(text);
}

// The result is a view into the caller's text, so it must not outlive it. The casts matter because
// std::isspace is undefined for negative char values, which bytes above 127 can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The seed must point to 32 readable bytes. The data of a PrivateKey will do, since its first half
// is the seed.
base::Result<PublicKey> PublicFromSeed(const uint8_t* seed) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  if (!k) return base::Fail(ErrorKind::kInternal, "cannot make an ed25519 key");
  PublicKey pub{};
  size_t len = pub.size();
  // OpenSSL reads len as the room in the buffer and overwrites it with the bytes written, hence
  // the second test.
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size())
    return base::Fail(ErrorKind::kInternal, "cannot read an ed25519 public key");
  return pub;
}

// An OpenSSL failure counts as a signature that does not match, so Verify just goes on to the next
// key.
bool VerifyOne(const PublicKey& key, std::string_view msg, const std::string& sig) {
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx c(EVP_MD_CTX_new());
  if (!k || !c) return false;
  // The digest argument stays null because Ed25519 hashes the message itself. It also has no
  // streaming form in this API, so the whole message goes into one call.
  if (EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(c.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace

std::string EncodePublicKey(const PublicKey& key) {
  return base::Base64Encode(base::kStdBase64,
                            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The 64 bytes, seed and then public key, become 88 characters and a newline, which
// ParsePrivateKey trims off again.
std::string EncodePrivateKey(const PrivateKey& key) {
  return base::Base64Encode(base::kStdBase64,
                            std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
         "\n";
}

// Copies the second half without deriving it from the seed. The answer is right because
// GenerateKey writes that half and ParsePrivateKey checks it.
PublicKey PublicOf(const PrivateKey& key) {
  PublicKey pub{};
  std::copy(key.begin() + 32, key.end(), pub.begin());
  return pub;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  text = Trim(text);
  auto raw = base::Base64Decode(base::kStdBase64, text);
  if (!raw)
    return base::Fail(ErrorKind::kInvalid, "public key {} is not valid base64", base::Quote(KeyShown(text)));
  // Tested ahead of the general size check, whose message quotes the start of the text: here that
  // would print part of a secret.
  if (raw->size() == 64)
    return base::Fail(
        ErrorKind::kInvalid,
        "a PRIVATE signing key was given where a public key is expected \xe2\x80\x94 keep it secret "
        "and use the .pub file");
  if (raw->size() != 32)
    return base::Fail(ErrorKind::kInvalid, "public key {} has {} bytes, an ed25519 public key has {}",
                      base::Quote(KeyShown(text)), raw->size(), 32);
  PublicKey k{};
  std::copy(raw->begin(), raw->end(), reinterpret_cast<char*>(k.data()));
  return k;
}

// Keeps the order of first appearance, and the first bad key fails the whole list. Texts that hold
// nothing but separators add no key.
base::Result<std::vector<PublicKey>> ParsePublicKeys(const std::vector<std::string>& texts) {
  std::vector<PublicKey> out;
  for (const auto& t : texts) {
    size_t i = 0;
    while (i < t.size()) {
      size_t j = t.find_first_of(" \t\n\r,;", i);
      if (j == std::string::npos) j = t.size();
      if (j > i) {
        auto k = BRV_TRY(ParsePublicKey(std::string_view(t).substr(i, j - i)));
        // Duplicates are found by the decoded bytes, not by the text.
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
      }
      // After the last field j equals t.size(), so i steps past the end and the loop stops.
      i = j + 1;
    }
  }
  return out;
}

// The refusals give at most a byte count and do not quote the file, because its content may be
// secret.
base::Result<PrivateKey> ParsePrivateKey(std::string_view file) {
  auto raw = base::Base64Decode(base::kStdBase64, Trim(file));
  if (!raw) return base::Fail(ErrorKind::kInvalid, "the signing key file is not valid base64");
  if (raw->size() == 32)
    return base::Fail(ErrorKind::kInvalid, "this is a public key (.pub), not the private signing key");
  if (raw->size() != 64)
    return base::Fail(ErrorKind::kInvalid, "the signing key file holds {} bytes, not an ed25519 private key",
                      raw->size());
  PrivateKey k{};
  std::copy(raw->begin(), raw->end(), reinterpret_cast<char*>(k.data()));
  auto pub = BRV_TRY(PublicFromSeed(k.data()));
  // The stored public half must be the one the seed yields. Otherwise PublicOf would name a key
  // that does not verify what Sign produces.
  if (!std::equal(pub.begin(), pub.end(), k.begin() + 32))
    return base::Fail(ErrorKind::kInvalid, "the signing key file is corrupt");
  return k;
}

// Just the first 32 bytes are random. The public key derived from them fills the rest, the layout
// that ParsePrivateKey and PublicOf rely on.
base::Result<std::pair<PublicKey, PrivateKey>> GenerateKey() {
  PrivateKey k{};
  if (RAND_priv_bytes(k.data(), 32) != 1)
    return base::Fail(ErrorKind::kInternal, "the system's random source failed");
  auto pub = BRV_TRY(PublicFromSeed(k.data()));
  std::copy(pub.begin(), pub.end(), k.begin() + 32);
  return std::make_pair(pub, k);
}

// Signs with the seed half alone. The 64-byte signature becomes one line of 88 characters and a
// newline, so the results for several keys can be joined into one signature file.
base::Result<std::string> Sign(const PrivateKey& key, std::string_view manifest) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  MdCtx c(EVP_MD_CTX_new());
  if (!k || !c) return base::Fail(ErrorKind::kInternal, "cannot make an ed25519 key");
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(c.get(), sig, &len, reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1 ||
      len != sizeof sig)
    return base::Fail(ErrorKind::kInternal, "signing failed");
  return base::Base64Encode(base::kStdBase64, std::string_view(reinterpret_cast<const char*>(sig), len)) +
         "\n";
}

// One valid signature by one of the keys is enough, and the key that made it is returned.
// Signatures are tried in file order, each against the keys in list order.
base::Result<PublicKey> Verify(std::string_view manifest, std::string_view signatures,
                               const std::vector<PublicKey>& keys) {
  if (keys.empty()) return base::Fail(ErrorKind::kInvalid, "no public key to verify the signature with");
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < signatures.size()) {
    while (i < signatures.size() && std::isspace(static_cast<unsigned char>(signatures[i]))) ++i;
    size_t j = i;
    while (j < signatures.size() && !std::isspace(static_cast<unsigned char>(signatures[j]))) ++j;
    if (j > i) fields.push_back(signatures.substr(i, j - i));
    i = j;
  }
  if (fields.empty()) return base::Fail(ErrorKind::kInvalid, "the signature file is empty");
  constexpr size_t kMaxSignatures = 8;
  // The count is checked before anything is decoded, so a long file costs at most 8 signature
  // checks per key.
  if (fields.size() > kMaxSignatures)
    return base::Fail(ErrorKind::kInvalid, "the signature file has {} lines (at most {})", fields.size(),
                      kMaxSignatures);
  // Tells apart two failures: a 64-byte signature that matches no key is a permission error, while
  // a file without any such field is invalid input.
  bool well_formed = false;
  for (auto f : fields) {
    auto sig = base::Base64Decode(base::kStdBase64, f);
    // A malformed field is skipped rather than fatal, so it does not spoil a good signature beside
    // it.
    if (!sig || sig->size() != 64) continue;
    well_formed = true;
    for (const auto& k : keys)
      if (VerifyOne(k, manifest, *sig)) return k;
  }
  if (well_formed)
    return base::Fail(
        ErrorKind::kPermission,
        "latest.json is not signed by a trusted key (tampered with, or signed with another key)");
  return base::Fail(ErrorKind::kInvalid, "the signature file does not contain an ed25519 signature");
}

SigningInfo Signing(const std::vector<PublicKey>& keys) {
  SigningInfo s;
  s.required = !keys.empty();
  for (const auto& k : keys) s.keys.push_back(EncodePublicKey(k));
  return s;
}

}  // namespace brevane::update
