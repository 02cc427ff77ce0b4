#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace brevane::base {
namespace {

// Expected texts are what Go's strconv.Quote (and fmt's %q) prints for the same bytes.
TEST(QuoteTest, MatchesGoQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0x", 2), R"("\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                          // not UTF-8
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc3(", R"("\xc3(")"},                        // bad continuation byte
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xe3\x80\x80", R"("\u3000")"},               // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // noncharacter
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // supplementary private use
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(QuoteTest, PrintableRunesAtRangeEdges) {
  EXPECT_FALSE(IsPrintRune(0x1F));
  EXPECT_TRUE(IsPrintRune(0x20));
  EXPECT_TRUE(IsPrintRune(0x7E));
  EXPECT_FALSE(IsPrintRune(0x7F));
  EXPECT_FALSE(IsPrintRune(0xA0));
  EXPECT_TRUE(IsPrintRune(0xA1));
  EXPECT_FALSE(IsPrintRune(0x10FFFD));  // private use
  EXPECT_TRUE(IsPrintRune(0x1F600));
  EXPECT_FALSE(IsPrintRune(0x110000));
}

}  // namespace
}  // namespace brevane::base
