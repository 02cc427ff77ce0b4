/*
 * Tests keys and signatures by round trips on freshly generated keys, and compares refusals with
 * their full message text, so rewording a message breaks a test. The cases build on one another's
 * formats: encoded keys are fed to the parser of the other kind, and signatures are joined into
 * one file before they are verified. No key is fixed in the code, so the expectations rest on
 * lengths, equality and messages.
 */
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/update/update.h"

namespace brevane::update {
namespace {

// Success gives an empty string, so a call that wrongly succeeds fails the comparison with the
// expected message.
template <class T>
std::string Msg(const base::Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

TEST(UpdateKeys, PublicKeyTextsAndTheirRefusals) {
  auto [pub, priv] = GenerateKey().value();
  std::string a = EncodePublicKey(pub);
  // 32 bytes make ten full groups of three and one padded group: 11 times 4 characters.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(ParsePublicKey(" " + a + "\n").value(), pub);
  EXPECT_EQ(Msg(ParsePublicKey(EncodePrivateKey(priv))),
            "a PRIVATE signing key was given where a public key is expected \xe2\x80\x94 keep it secret and "
            "use the "
            ".pub file");
  EXPECT_EQ(Msg(ParsePublicKey("not*base64")), "public key \"not*base64\" is not valid base64");
  // At 18 bytes this text is over the limit of 12 and is cut, while the 10 bytes of the case above
  // are quoted whole.
  EXPECT_EQ(Msg(ParsePublicKey("this*is*not*base64")),
            "public key \"this*is*\xe2\x80\xa6\" is not valid base64");
  EXPECT_EQ(Msg(ParsePublicKey("AAAA")), "public key \"AAAA\" has 3 bytes, an ed25519 public key has 32");
}

TEST(UpdateKeys, KeyListsSplitOnSeparatorsAndDropDuplicates) {
  auto a = GenerateKey().value().first;
  auto b = GenerateKey().value().first;
  std::string ta = EncodePublicKey(a), tb = EncodePublicKey(b);
  // The first text names the first key twice, and the second holds separators alone, so two keys
  // remain.
  auto keys = ParsePublicKeys({ta + "," + tb + ";" + ta, " \t\r\n"}).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], a);
  EXPECT_EQ(keys[1], b);
  EXPECT_TRUE(ParsePublicKeys({}).value().empty());
  EXPECT_TRUE(ParsePublicKeys({" ,; "}).value().empty());
}

TEST(UpdateKeys, PrivateKeyFilesAndTheirRefusals) {
  auto [pub, priv] = GenerateKey().value();
  EXPECT_EQ(ParsePrivateKey("\n" + EncodePrivateKey(priv) + "  ").value(), priv);
  EXPECT_EQ(PublicOf(priv), pub);
  EXPECT_EQ(Msg(ParsePrivateKey("***")), "the signing key file is not valid base64");
  EXPECT_EQ(Msg(ParsePrivateKey(EncodePublicKey(pub))),
            "this is a public key (.pub), not the private signing key");
  PrivateKey bad = priv;
  // Byte 40 lies in the public half (32 to 63). The seed still yields the old public key, which no
  // longer matches the stored one.
  bad[40] ^= 1;
  EXPECT_EQ(Msg(ParsePrivateKey(EncodePrivateKey(bad))), "the signing key file is corrupt");
  EXPECT_EQ(Msg(ParsePrivateKey("AAAA")), "the signing key file holds 3 bytes, not an ed25519 private key");
}

TEST(UpdateKeys, VerifyAcceptsAnyTrustedSignatureAndRefusesTheRest) {
  auto [pub1, priv1] = GenerateKey().value();
  auto [pub2, priv2] = GenerateKey().value();
  auto pub3 = GenerateKey().value().first;
  const std::string manifest = "{\"version\":\"1.2.3\"}\n";
  std::string s1 = Sign(priv1, manifest).value(), s2 = Sign(priv2, manifest).value();
  // 64 bytes encode to 88 characters, and the newline makes 89.
  EXPECT_EQ(s1.size(), 89u);
  // The first signature belongs to a key outside the list, so the search must go on to the second
  // one.
  EXPECT_EQ(Verify(manifest, s1 + s2, {pub3, pub2}).value(), pub2);
  EXPECT_EQ(Verify(manifest, "  " + s2 + "\t" + s1, {pub1}).value(), pub1);
  // 63 bytes give valid base64 of the wrong size, which gets past the decoder and fails on length.
  std::string sixty_three = base::Base64Encode(base::kStdBase64, std::string(63, 'x'));
  std::string nine;
  // Eight such lines are still within the limit. Adding the valid s1 makes nine, which shows that
  // the count is refused before any signature is tried.
  for (int i = 0; i < 8; ++i) nine += sixty_three + "\n";
  struct Case {
    const char* name;
    std::string manifest, sigs;
    std::vector<PublicKey> keys;
    std::string want;
  };
  const std::string untrusted =
      "latest.json is not signed by a trusted key (tampered with, or signed with another key)";
  const Case cases[] = {
      {"no keys", manifest, s1, {}, "no public key to verify the signature with"},
      {"empty", manifest, " \n\t", {pub1}, "the signature file is empty"},
      {"nine lines with a valid one",
       manifest,
       nine + s1,
       {pub1},
       "the signature file has 9 lines (at most 8)"},
      {"63-byte fields",
       manifest,
       sixty_three + "\n" + sixty_three,
       {pub1},
       "the signature file does not contain an ed25519 signature"},
      {"binary",
       manifest,
       std::string("\x01\x02\xff\xfe", 4),
       {pub1},
       "the signature file does not contain an ed25519 signature"},
      {"another key", manifest, s1, {pub3}, untrusted},
      {"changed manifest", manifest + " ", s1, {pub1}, untrusted},
  };
  for (const auto& c : cases) {
    // Puts the name of the row into a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Msg(Verify(c.manifest, c.sigs, c.keys)), c.want);
  }
}

TEST(UpdateKeys, SigningInfoListsTheKeys) {
  auto a = GenerateKey().value().first;
  // An empty key list is the case in which no signature is reported as required.
  EXPECT_FALSE(Signing({}).required);
  auto s = Signing({a});
  EXPECT_TRUE(s.required);
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_EQ(s.keys[0], EncodePublicKey(a));
}

}  // namespace
}  // namespace brevane::update
