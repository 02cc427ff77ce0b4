/*
 * Checks the random tokens, digests, comparison and base32 against known values and by going
 * round. Random output has no expected text, so those tests look at its length, its alphabet and
 * whether two results differ. Base64 is decoded and encoded again here through OpenSSL rather than
 * the program's own code, so an error shared by both directions of that code would still show. The
 * base32 tests use fixed pairs in both directions and then damaged texts with their exact error
 * messages.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "internal/auth/auth.h"

namespace brevane::auth {
namespace {

// Standard base64 decoding of unpadded URL-safe text, for checking what RandomToken wrote.
std::string DecodeURLBase64(std::string text) {
  // EVP_DecodeBlock reads only the standard alphabet, so the two URL-safe characters are mapped
  // back first.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer remainder turns 4 into 0 for whole groups: 43 characters need 1 "=", 32 need none.
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<invalid>";
  // EVP_DecodeBlock counts padding as zero bytes and returns a multiple of 3. "Zg==" gives 3, less
  // 2 for the padding leaves the single byte "f".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string EncodeURLBase64(const std::string& bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes after the text; its return value does
  // not count that NUL, so the resize below removes it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

TEST(RandomToken, UnpaddedURLSafeBase64OfNBytes) {
  // The sizes cover all three remainders modulo 3, hence last groups of two, three and four
  // characters, and the empty token.
  const struct {
    size_t bytes;
    size_t chars;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {6, 8}, {12, 16}, {24, 32}, {30, 40}, {32, 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string t = RandomToken(c.bytes);
    EXPECT_EQ(t.size(), c.chars);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t;
    // Decoding gives n bytes, and encoding those again gives the same text (no stray low bits).
    std::string raw = DecodeURLBase64(t);
    EXPECT_EQ(raw.size(), c.bytes);
    EXPECT_EQ(EncodeURLBase64(raw), t);
  }
  // Two tokens of 256 random bits are equal so rarely that a match means the source is not random.
  EXPECT_NE(RandomToken(32), RandomToken(32));
}

TEST(SHA256Hex, PublishedDigests) {
  // The texts run from empty to a million bytes, so both single-block and many-block hashing are
  // covered.
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cutting the text keeps the failure message short for the million-byte case.
    SCOPED_TRACE(c.text.substr(0, 16));
    EXPECT_EQ(SHA256Hex(c.text), c.digest);
  }
  // Every byte counts, a NUL included.
  EXPECT_NE(SHA256Hex(std::string("abc\0", 4)), SHA256Hex("abc"));
}

TEST(ConstantTimeEqual, LengthsAndEveryByte) {
  // The lengths given for the strings with a NUL keep the bytes after it. A comparison that
  // stopped at the NUL would take "a\0b" and "a\0c" for equal.
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "Token", false},
      {"token", "token2", false},
      {"token", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    // The result must not depend on which argument is the longer or the expected one.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(Base32, RFC4648VectorsWithoutPadding) {
  // Lengths 0 to 6 reach every remainder modulo 5, so each possible size of the last group is
  // written and read.
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Base32Encode(c.plain), c.encoded);
    auto d = Base32Decode(c.encoded);
    // Ends the test on a failed decode, since the next line reads the value.
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base32, RefusesDamagedText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"MZXW6YTBO", "illegal base32 data at input byte 8"},  // a final group of one character
      {"MZX", "illegal base32 data at input byte 0"},        // three characters
      {"MZXW6Y", "illegal base32 data at input byte 0"},     // six characters
      {"MZ1Q", "illegal base32 data at input byte 2"},       // not in the alphabet
      {"mzxq", "illegal base32 data at input byte 0"},       // lower case is the caller's to fold
      {"MZXQ====", "illegal base32 data at input byte 4"},   // padding is not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Base32Decode(c.text);
    // The message below exists only when decoding failed, so a success has to stop the test here.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

TEST(NewTOTPSecret, TwentyRandomBytesInBase32) {
  std::string s = NewTOTPSecret();
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
  auto raw = Base32Decode(s);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 20u);
  // The text must come back unchanged: 32 characters carry exactly 160 bits, so none of them has
  // unused bits.
  EXPECT_EQ(Base32Encode(*raw), s);
  EXPECT_NE(NewTOTPSecret(), s);
}

}  // namespace
}  // namespace brevane::auth
