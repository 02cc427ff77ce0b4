/*
 * Implements the primitives on OpenSSL, with libsodium for the 24-byte-nonce AEAD. The hash, the
 * MAC and the one-shot AEAD calls reuse contexts kept per thread, so they need no locks, and each
 * call initialises its context anew. Kdf is built on HmacBlake2s, which is built on the plain
 * hash. The one-shot functions and the Aead class meet in SealWith and OpenWith; they differ in
 * whose context they pass and whether the key comes with the call.
 */
#include "internal/wireguard/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace brevane::wg {
namespace {

// HMAC pads or shortens its key to this size, the input block of BLAKE2s.
constexpr size_t kBlake2sBlock = 64;

// The hash of a fixed number of parts, on a context made once per thread: BLAKE2s runs for every
// handshake message and every cookie, and fetching the digest each time would cost more than it.
EVP_MD_CTX* ThreadDigestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
  return ctx.get();
}

void DigestParts(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  EVP_MD_CTX* ctx = ThreadDigestContext();
  // Initialising again drops whatever state the previous hash on this thread left in the context.
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
}

EVP_MAC* Blake2sMacAlgorithm() {
  // Fetched once and kept for the life of the process; the static's initialisation is thread-safe,
  // and every thread's MAC context is made from it.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

void SodiumInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0) BRV_ASSERT(false && "libsodium cannot start");
  });
}

void Nonce12(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  // Shifting makes the byte order independent of the machine: counter 258 (0x0102) gives nonce[4]
  // = 2 and nonce[5] = 1.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

// Writes the ciphertext and then the 16-byte tag to out. A null key keeps the cipher and key
// already set in ctx and changes only the nonce. A nonce must not be used twice with one key.
void SealWith(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> plain,
              std::span<const uint8_t> ad, uint8_t* out) {
  int len = 0;
  EVP_EncryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key, nonce);
  // A null output pointer marks the bytes as associated data: authenticated but not written. They
  // must go in before the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(ctx, out, &len, plain.data(), int(plain.size()));
  // The final step adds no bytes for this cipher, but it completes the tag that the next call
  // reads.
  EVP_EncryptFinal_ex(ctx, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), out + plain.size());
}

// Splits sealed into ciphertext and trailing tag. The plaintext is written before the tag is
// checked, so out must not be used when the result is false.
bool OpenWith(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> sealed,
              std::span<const uint8_t> ad, uint8_t* out) {
  if (sealed.size() < kAeadTagSize) return false;
  size_t n = sealed.size() - kAeadTagSize;
  uint8_t tag[kAeadTagSize];
  // The control call takes a non-const pointer, so the tag is passed as a copy.
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);
  int len = 0;
  EVP_DecryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key, nonce);
  if (!ad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size()));
  if (n > 0) EVP_DecryptUpdate(ctx, out, &len, sealed.data(), int(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag);
  // The final step compares the computed tag with the one set above; this is where a changed
  // message, nonce or associated data is refused.
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

EVP_CIPHER_CTX* ThreadCipherContext() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                                   &EVP_CIPHER_CTX_free);
  return ctx.get();
}

}  // namespace

base::Result<Bytes32> X25519(const Bytes32& scalar, const Bytes32& point) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  Key priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
           &EVP_PKEY_free);
  Key pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()), &EVP_PKEY_free);
  if (!priv || !pub) return base::Fail(base::ErrorKind::kInvalid, "invalid X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr),
                                                                  &EVP_PKEY_CTX_free);
  Bytes32 out{};
  // Goes in as the room in out and comes back as the length written, which must still be 32.
  size_t n = out.size();
  // OpenSSL refuses the all-zero shared secret of a low-order point itself.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size())
    return base::Fail(base::ErrorKind::kInvalid, "X25519 gives no shared secret for this key");
  Bytes32 zero{};
  // Checks the result here too, so the refusal does not rest on the library alone; the comparison
  // takes the same time for every secret.
  if (ConstantTimeEqual(out, zero))
    return base::Fail(base::ErrorKind::kInvalid, "X25519 gives no shared secret for this key");
  return out;
}

Bytes32 X25519Base(const Bytes32& scalar) {
  Bytes32 out{};
  // OpenSSL computes the public half when it imports a raw private key, so reading that half back
  // is the base point multiplication.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()), &EVP_PKEY_free);
  size_t n = out.size();
  if (priv) EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &n);
  return out;
}

Bytes32 Blake2s(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes32 out{};
  DigestParts(parts, out.data());
  return out;
}

void Blake2sKeyed(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  thread_local std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      EVP_MAC_CTX_new(Blake2sMacAlgorithm()), &EVP_MAC_CTX_free);
  size_t size = out.size();
  // BLAKE2s mixes the output length into its starting state, so a 16-byte MAC is not the first
  // half of a 32-byte one. The size must therefore be set before the data.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size())
    std::memset(out.data(), 0, out.size());
}

Bytes16 Blake2sMac16(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes16 out{};
  Blake2sKeyed(key, data, out);
  return out;
}

Bytes32 HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t k[kBlake2sBlock] = {};
  if (key.size() > kBlake2sBlock) {
    // A key longer than a block is replaced by its 32-byte hash; the other 32 bytes of k stay
    // zero, as do those after a short key.
    DigestParts({key}, k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlake2sBlock], opad[kBlake2sBlock];
  for (size_t i = 0; i < kBlake2sBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Bytes32 inner = Blake2s({ipad, data});
  Bytes32 out = Blake2s({opad, inner});
  Wipe(k);
  Wipe(ipad);
  Wipe(opad);
  // The padded keys and the inner hash all derive from the key, so they are wiped along with it.
  Wipe(inner);
  return out;
}

void Kdf(const Bytes32& key, std::span<const uint8_t> input, std::span<Bytes32> out) {
  // key and input are read only here, before the first output is written, so out may overlap them.
  Bytes32 prk = HmacBlake2s(key, input);
  // Room for a previous output of 32 bytes and the counter byte.
  uint8_t buf[33];
  size_t prev = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) std::memcpy(buf, out[i - 1].data(), 32);
    prev = i > 0 ? 32 : 0;
    // The first round hashes the single byte 1; the second hashes out[0] followed by 2, 33 bytes
    // in all.
    buf[prev] = uint8_t(i + 1);
    out[i] = HmacBlake2s(prk, std::span<const uint8_t>(buf, prev + 1));
  }
  Wipe(prk);
  Wipe(buf);
}

void AeadSeal(const Bytes32& key, uint64_t counter, std::span<const uint8_t> plain,
              std::span<const uint8_t> ad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  SealWith(ThreadCipherContext(), key.data(), nonce, plain, ad, out);
}

bool AeadOpen(const Bytes32& key, uint64_t counter, std::span<const uint8_t> sealed,
              std::span<const uint8_t> ad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  return OpenWith(ThreadCipherContext(), key.data(), nonce, sealed, ad, out);
}

void AeadSealNonce(const Bytes32& key, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain,
                   std::span<const uint8_t> ad, uint8_t* out) {
  SealWith(ThreadCipherContext(), key.data(), nonce.data(), plain, ad, out);
}

void XAeadSeal(const Bytes32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
               std::span<const uint8_t> ad, uint8_t* out) {
  SodiumInit();
  unsigned long long n = 0;
  // The null argument is the secret nonce, which this construction does not use. The tag is
  // appended to the ciphertext, as in SealWith.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XAeadOpen(const Bytes32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
               std::span<const uint8_t> ad, uint8_t* out) {
  SodiumInit();
  if (sealed.size() < kAeadTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

// Each direction has its own context, since a context is set up either to encrypt or to decrypt.
// The key copy is kept so that the destructor can wipe it.
struct Aead::Impl {
  Bytes32 key;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> enc{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> dec{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
};

Aead::Aead(const Bytes32& key) : impl_(std::make_unique<Impl>()) {
  impl_->key = key;
  // The key is set once; every packet then sets only its nonce.
  EVP_EncryptInit_ex(impl_->enc.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(impl_->dec.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
}

// The body runs before impl_ is released, so the key is still there to wipe. It is defined here
// because unique_ptr needs the complete Impl to delete it.
Aead::~Aead() { Wipe(impl_->key); }

void Aead::Seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t* out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  // The null key reuses the one set by the constructor. Transport packets carry no associated
  // data.
  SealWith(impl_->enc.get(), nullptr, nonce, plain, {}, out);
}

bool Aead::Open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t* out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  return OpenWith(impl_->dec.get(), nullptr, nonce, sealed, {}, out);
}

base::Status RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1)
    return base::Fail(base::ErrorKind::kInternal, "the system's random source failed");
  return base::Ok();
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Different lengths return at once, so only the contents are compared in constant time, not the
  // length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset of memory that is not read
// again.
void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace brevane::wg
