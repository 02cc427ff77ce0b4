#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace brevane::base {
namespace {

// RFC 4648 section 10, in the padded and the unpadded form.
TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string plain, padded, raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    for (bool url : {false, true}) {
      for (bool strict : {false, true}) {
        Base64Encoding padded{url, true, strict}, raw{url, false, strict};
        EXPECT_EQ(Base64Encode(padded, c.plain), c.padded);
        EXPECT_EQ(Base64Encode(raw, c.plain), c.raw);
        auto p = Base64Decode(padded, c.padded);
        ASSERT_TRUE(p.has_value()) << c.padded << ": " << p.error().Message();
        EXPECT_EQ(*p, c.plain);
        auto r = Base64Decode(raw, c.raw);
        ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error().Message();
        EXPECT_EQ(*r, c.plain);
      }
    }
  }
}

// The two alphabets differ in 62 and 63 only, and neither reads the other's characters.
TEST(Base64Test, AlphabetsAreKeptApart) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(kStdBase64, bytes), "+/+/");
  EXPECT_EQ(Base64Encode(kURLBase64, bytes), "-_-_");
  EXPECT_EQ(Base64Encode(kRawStdBase64, std::string("\xfb\xff", 2)), "+/8");
  EXPECT_EQ(Base64Encode(kRawURLBase64, std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(Base64Decode(kStdBase64, "+/+/").value(), bytes);
  EXPECT_EQ(Base64Decode(kURLBase64, "-_-_").value(), bytes);
  EXPECT_EQ(Base64Decode(kStdBase64, "-_-_").error().Message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64Decode(kURLBase64, "+/+/").error().Message(), "illegal base64 data at input byte 0");
  // Every byte value goes round.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto enc : {kStdBase64, kRawStdBase64, kURLBase64, kRawURLBase64, Strict(kRawStdBase64)}) {
    EXPECT_EQ(Base64Decode(enc, Base64Encode(enc, all)).value(), all);
  }
}

// Strict decoding takes only the canonical form: the unused bits of the last character are zero.
TEST(Base64Test, StrictRefusesNonZeroTrailingBitsLenientKeepsThem) {
  struct Case {
    Base64Encoding lenient;
    std::string text, plain;
  } cases[] = {
      {kStdBase64, "Zh==", "f"},          // 'h' leaves 0001 in the four unused bits
      {kStdBase64, "Zm9=", "fo"},         // '9' leaves 01 in the two unused bits
      {kRawStdBase64, "Zh", "f"},
      {kRawStdBase64, "Zm9", "fo"},
      {kRawURLBase64, "Zm9vYh", "foob"},
  };
  for (const auto& c : cases) {
    auto lenient = Base64Decode(c.lenient, c.text);
    ASSERT_TRUE(lenient.has_value()) << c.text;
    EXPECT_EQ(*lenient, c.plain);
    auto strict = Base64Decode(Strict(c.lenient), c.text);
    ASSERT_FALSE(strict.has_value()) << c.text;
    EXPECT_TRUE(strict.error().Is(ErrorKind::kInvalid));
    EXPECT_EQ(strict.error().Message(),
              "illegal base64 data at input byte " + std::to_string(c.text.find_last_not_of('=')));
  }
}

TEST(Base64Test, MalformedTextNamesTheFirstBadByte) {
  struct Case {
    Base64Encoding enc;
    std::string text;
    size_t at;
  } cases[] = {
      {kStdBase64, "Zg=", 0},        // not whole groups: the start of the incomplete group
      {kStdBase64, "Zm9vZ", 4},
      {kStdBase64, "Zm*vZ", 2},      // a foreign character before that
      {kStdBase64, "Zg=A", 2},       // padding inside a group
      {kStdBase64, "Z===", 1},
      {kStdBase64, "Zm9v Zg==", 4},  // white space is not skipped
      {kStdBase64, "Zm9v\nZg==", 4},
      {kRawStdBase64, "Zg==", 2},    // no padding in the unpadded form
      {kRawStdBase64, "Zm9vZ", 4},   // a lone last character
      {kRawStdBase64, "Z!9vZ", 1},
      {kRawURLBase64, "Zm9/", 3},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.enc, c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.text;
  }
}

}  // namespace
}  // namespace brevane::base
