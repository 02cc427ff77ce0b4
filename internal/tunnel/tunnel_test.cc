#include "internal/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <string>

namespace brevane::tunnel {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Whether s is whole UTF-8: every lead byte followed by all its continuation bytes.
bool WholeUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(MySQLErrorPacket, AOneCharacterMessageIsTheEightBytesAClientReadsAsError1105) {
  EXPECT_EQ(MySQLErrorPacket("x"), std::string("\x04\x00\x00\x00\xFF\x51\x04x", 8));
}

TEST(MySQLErrorPacket, LongMessagesAreCutAtACharacterBoundaryWithinTheLimit) {
  struct Case {
    std::string name;
    std::string message;
    size_t want_message_bytes;
  };
  const Case cases[] = {
      {"600 ASCII bytes", std::string(600, 'a'), 500},
      {"exactly 500 bytes", std::string(500, 'b'), 500},
      // "a" then two-byte characters: the character at bytes 499-500 crosses the limit.
      {"two-byte character across the limit", "a" + Repeat("\xC3\xA9", 300), 499},
      // Two-byte characters from byte 0: byte 499 ends a character, so 500 bytes fit.
      {"two-byte character ending at the limit", Repeat("\xC3\xA9", 300), 500},
      // Three-byte euro signs: 166 of them take 498 bytes, the next would end at byte 501.
      {"three-byte character across the limit", Repeat("\xE2\x82\xAC", 200), 498},
      // Four-byte characters after one ASCII byte: 124 of them end at byte 497.
      {"four-byte character across the limit", "x" + Repeat("\xF0\x9F\x98\x80", 150), 497},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = MySQLErrorPacket(c.message);
    ASSERT_GE(p.size(), 7u);
    size_t len = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8 |
                 static_cast<unsigned char>(p[2]) << 16;
    EXPECT_EQ(len, 3 + c.want_message_bytes);
    EXPECT_EQ(p.size(), 4 + len);
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(static_cast<unsigned char>(p[4]), 0xFF);
    EXPECT_EQ(p.substr(5, 2), "\x51\x04");
    std::string msg = p.substr(7);
    EXPECT_EQ(msg, c.message.substr(0, c.want_message_bytes));
    EXPECT_TRUE(WholeUTF8(msg));
  }
}

}  // namespace
}  // namespace brevane::tunnel
