// Known answers for the protocol's primitives, from the RFCs that define them.

#include "internal/wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/wireguard/key.h"

namespace brevane::wg {
namespace {

// Takes two digits at a time: "0aff" gives 10 and 255. An odd last digit is ignored, and stoi
// throws on a pair that starts with no hex digit.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Takes at most 64 digits, since the copy is bounded only by the input; a shorter text leaves
// zeros at the end.
Bytes32 Hex32(std::string_view hex) {
  auto v = FromHex(hex);
  Bytes32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Returns a view, not a copy, so the text must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 7748 section 5.2 (the two scalar-multiplication vectors) and section 6.1 (the Diffie-Hellman
// exchange).
TEST(WgCrypto, X25519KnownAnswers) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* out;
  };
  // The last two rows are the two sides of one exchange: each scalar meets the other side's public
  // key, and both give the same secret.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto got = X25519(Hex32(c.scalar), Hex32(c.point));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(ToHex(*got), c.out);
  }
  // The two public keys derived here are the points used in the exchange rows above, which ties
  // X25519Base to X25519.
  EXPECT_EQ(ToHex(X25519Base(Hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(X25519Base(Hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// RFC 7748 section 5.2: one and a thousand iterations starting from k = u = 9.
TEST(WgCrypto, X25519Iterated) {
  Bytes32 k{}, u{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    auto r = X25519(k, u);
    ASSERT_TRUE(r.has_value());
    // The old scalar becomes the next point and the result the next scalar. u must be set before k
    // is overwritten, or the old scalar would be lost.
    u = k;
    k = *r;
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// A low-order point gives the all-zero secret, which the protocol must refuse.
TEST(WgCrypto, X25519RefusesLowOrderPoint) {
  Bytes32 scalar = Hex32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Bytes32 zero{};
  Bytes32 one{};
  one[0] = 1;
  // The points 0 and 1 both have low order. X25519 clamps the scalar to a multiple of 8, which
  // takes such points to the all-zero result.
  EXPECT_FALSE(X25519(scalar, zero).has_value());
  EXPECT_FALSE(X25519(scalar, one).has_value());
}

// RFC 8439 section 2.8.2: the AEAD construction's test vector.
TEST(WgCrypto, ChaCha20Poly1305KnownAnswer) {
  std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  Bytes32 key{};
  // The key is the bytes 80 to 9f in hex.
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x80 + i);
  auto nonce = FromHex("070000004041424344454647");
  auto ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> out(plain.size() + kAeadTagSize);
  // A fixed-size span cannot be made from a vector implicitly, so its length is given explicitly.
  AeadSealNonce(key, std::span<const uint8_t, 12>(nonce.data(), 12), Bytes(plain), ad, out.data());
  EXPECT_EQ(
      ToHex(std::span(out).first(plain.size())),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71"
      "de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def0"
      "8e4b7a9de576d26586cec64b6116");
  // The tag follows the ciphertext directly, so it is the last 16 bytes of the buffer.
  EXPECT_EQ(ToHex(std::span(out).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
}

// The protocol's nonce: four zero bytes and the counter in little endian; opening checks the tag.
TEST(WgCrypto, CounterNonceAndTagCheck) {
  Bytes32 key{};
  key[3] = 7;
  // Every byte of the counter differs, so a wrong byte order or a shifted position changes the
  // nonce and the test fails.
  const uint64_t counter = 0x0102030405060708ull;
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::string_view plain = "a transport packet";
  std::vector<uint8_t> a(plain.size() + 16), b(plain.size() + 16), c(plain.size() + 16);
  AeadSeal(key, counter, Bytes(plain), {}, a.data());
  AeadSealNonce(key, std::span<const uint8_t, 12>(nonce, 12), Bytes(plain), {}, b.data());
  // The one-shot call that builds the nonce, the call given the nonce and the reused Aead must
  // produce the same bytes.
  EXPECT_EQ(a, b);
  Aead aead(key);
  aead.Seal(counter, Bytes(plain), c.data());
  EXPECT_EQ(a, c);

  std::vector<uint8_t> back(plain.size());
  EXPECT_TRUE(aead.Open(counter, a, back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  // The next counter gives another nonce, so the same packet no longer matches its tag.
  EXPECT_FALSE(aead.Open(counter + 1, a, back.data()));
  // One flipped ciphertext bit must be enough for a refusal, even with the right counter.
  a[2] ^= 1;
  EXPECT_FALSE(aead.Open(counter, a, back.data()));
  // Ten bytes cannot hold the 16-byte tag, so this is refused before anything is decrypted.
  EXPECT_FALSE(AeadOpen(key, counter, std::span(a).first(10), {}, back.data()));
}

// RFC 7693 appendix B: BLAKE2s-256("abc").
TEST(WgCrypto, Blake2sKnownAnswer) {
  EXPECT_EQ(ToHex(Blake2s({Bytes("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Only the joined bytes count: where the parts are split does not change the hash.
  EXPECT_EQ(ToHex(Blake2s({Bytes("a"), Bytes("bc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// The keyed vectors of the BLAKE2 reference test set (key 00..1f, message 00..n-1, 32-byte output).
TEST(WgCrypto, Blake2sKeyedKnownAnswers) {
  struct Case {
    size_t n;
    const char* out;
  };
  // The lengths 63, 64 and 65 lie around the 64-byte block, where buffering mistakes show; length
  // 0 hashes the key block alone.
  const Case cases[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {3, "1d220dbe2ee134661fdf6d9e74b41704710556f2f6e5a091b227697445dbea6b"},
      {63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  for (const auto& c : cases) {
    std::vector<uint8_t> msg(c.n);
    for (size_t i = 0; i < c.n; ++i) msg[i] = uint8_t(i);
    Bytes32 out{};
    Blake2sKeyed(key, msg, out);
    EXPECT_EQ(ToHex(out), c.out) << "length " << c.n;
  }
}

// RFC 7693 appendix E, the keyed half of its self-test: keyed hashes of every output length the
// self-test uses, of the self-test's messages, hashed together. The unkeyed shorter outputs of the
// full self-test are not a form the protocol uses (nor one the library offers), so this digest
// of the keyed half was computed with the reference implementation.
uint32_t SelfTestSeq(uint8_t* out, size_t len, uint32_t seed) {
  // A Fibonacci-like sequence in 32-bit arithmetic that wraps, of which each output byte is the
  // top byte. With seed 16, a starts as 0xEAD4BAD0, so the first sum is 0xEAD4BAD1 and the first
  // byte 0xEA.
  uint32_t a = 0xDEAD4BAD * seed, b = 1, t = 0;
  for (size_t i = 0; i < len; ++i) {
    t = a + b;
    a = b;
    b = t;
    out[i] = uint8_t(t >> 24);
  }
  return t;
}

TEST(WgCrypto, Blake2sKeyedOutputLengths) {
  std::vector<uint8_t> all;
  // Four output lengths by six message lengths give 24 digests, 576 bytes together. The order of
  // the loops matters, because the final hash covers the digests in sequence.
  for (size_t outlen : {16, 20, 28, 32}) {
    for (size_t inlen : {0, 3, 64, 65, 255, 1024}) {
      std::vector<uint8_t> in(inlen), key(outlen), md(outlen);
      SelfTestSeq(in.data(), inlen, uint32_t(inlen));
      // The key is as long as the output, and the seed is the length, so each length gets its own
      // bytes.
      SelfTestSeq(key.data(), outlen, uint32_t(outlen));
      Blake2sKeyed(key, in, md);
      all.insert(all.end(), md.begin(), md.end());
    }
  }
  // One hash stands for all 24 digests: a mismatch says that some digest is wrong, but not which.
  EXPECT_EQ(ToHex(Blake2s({all})), "bf2ea8ed94fd2dcf768f749023b40b794aa7f8294dc420614c5fed55dd93632f");
}

TEST(WgCrypto, HmacBlake2s) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  // The 32-byte key is shorter than the block, so this runs the branch that pads the key with
  // zeros.
  EXPECT_EQ(ToHex(HmacBlake2s(key, Bytes("hello"))),
            "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
}

// The KDF chains HMACs: the second output is HMAC(prk, out1 || 2).
TEST(WgCrypto, KdfChain) {
  Bytes32 ck{};
  ck[0] = 1;
  Bytes32 out[3];
  Kdf(ck, Bytes("input"), out);
  // The chain is rebuilt here from HmacBlake2s alone, so the test checks how Kdf links its steps,
  // not the HMAC itself.
  Bytes32 prk = HmacBlake2s(ck, Bytes("input"));
  // The first step has no previous output, so its message is only the counter byte.
  uint8_t one = 1;
  EXPECT_EQ(out[0], HmacBlake2s(prk, std::span<const uint8_t>(&one, 1)));
  std::vector<uint8_t> second(out[0].begin(), out[0].end());
  second.push_back(2);
  EXPECT_EQ(out[1], HmacBlake2s(prk, second));
  std::vector<uint8_t> third(out[1].begin(), out[1].end());
  third.push_back(3);
  EXPECT_EQ(out[2], HmacBlake2s(prk, third));
}

TEST(WgCrypto, XChaCha20Poly1305RoundTripAndTamper) {
  Bytes32 key{};
  key[0] = 42;
  uint8_t nonce[24] = {};
  nonce[23] = 1;
  std::string_view plain = "0123456789abcdef";
  uint8_t ad[16] = {9};
  std::vector<uint8_t> sealed(plain.size() + 16), back(plain.size());
  XAeadSeal(key, std::span<const uint8_t, 24>(nonce, 24), Bytes(plain), ad, sealed.data());
  // Opening with the same nonce and associated data must give the plaintext back; no known answer
  // is compared here.
  EXPECT_TRUE(XAeadOpen(key, std::span<const uint8_t, 24>(nonce, 24), sealed, ad, back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  // The associated data is not part of the sealed bytes, yet changing it must still make opening
  // fail.
  ad[0] = 8;
  EXPECT_FALSE(XAeadOpen(key, std::span<const uint8_t, 24>(nonce, 24), sealed, ad, back.data()));
}

TEST(WgKey, TextFormsAndParsing) {
  auto k = GenerateKey();
  ASSERT_TRUE(k.has_value());
  // A generated key is already clamped for X25519: the low three bits of the first byte are clear,
  // and in the last byte the top bit is clear and the next one set.
  EXPECT_EQ(k->b[0] & 7, 0);
  EXPECT_EQ(k->b[31] & 0xc0, 0x40);
  std::string text = k->String();
  EXPECT_EQ(text.size(), 44u);
  // A trailing newline must be accepted, as when a key is read from a text file.
  auto back = ParseKey(text + "\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *k);
  EXPECT_EQ(ParseHexKey(k->Hex()).value(), *k);
  EXPECT_EQ(k->Hex().size(), 64u);
  EXPECT_FALSE(k->IsZero());
  EXPECT_TRUE(Key{}.IsZero());
  // These decode to 3 bytes, to 36 bytes, and not at all; each must give the same message.
  for (std::string bad : {std::string("AAAA"), std::string(40, 'A') + "AAAAAAAA",
                          std::string("not base64 at all!!!!!!!!!!!!!!!!!!!!!!!!!!!")}) {
    auto r = ParseKey(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid WireGuard key");
  }
  // 31 and 33 decoded bytes.
  EXPECT_FALSE(ParseKey(base::Base64Encode(base::kStdBase64, std::string(31, 'x'))).has_value());
  // Both texts have 44 characters, just like a valid key, and differ from one only in their
  // padding, so the decoded length has to be checked, not the text length.
  EXPECT_FALSE(ParseKey(base::Base64Encode(base::kStdBase64, std::string(33, 'x'))).has_value());
}

TEST(WgKey, PublicMatchesRfc) {
  Key k;
  // The bytes are set directly, so no parsing or key generation takes part in this check.
  k.b = Hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(ToHex(k.Public().b), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace brevane::wg
