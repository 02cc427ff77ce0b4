#include "internal/pgsql/wal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevane::pgsql {
namespace {

constexpr uint64_t k16M = 16u << 20;

TEST(WalNames, LSNTextRoundTripsAndRefusesMalformedText) {
  auto l = ParseLSN("  16/b374d848\t");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(l->value, 0x16B374D848u);
  EXPECT_EQ(l->String(), "16/B374D848");
  EXPECT_EQ(LSN(0).String(), "0/0");
  EXPECT_EQ(LSN(0xFFFFFFFFFFFFFFFFu).String(), "FFFFFFFF/FFFFFFFF");
  EXPECT_EQ(fmt::format("{}", LSN(0x100000028u)), "1/28");
  EXPECT_EQ(ParseLSN("FFFFFFFF/FFFFFFFF")->value, 0xFFFFFFFFFFFFFFFFu);

  for (std::string bad : {"16B374D848", "1/2/3", "1/123456789", "123456789/1", "/1", "1/", "", "g/1",
                          "1 /2", "+1/2", "-1/2"}) {
    auto r = ParseLSN(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid LSN \"" + bad + "\" (expected the form 16/B374D848)");
  }
}

TEST(WalNames, SegmentNamesFollowTheSegmentSize) {
  struct Case {
    std::string name;
    uint64_t seg_size;
    std::optional<SegName> want;
  };
  std::vector<Case> cases = {
      {"000000010000000200000003", k16M, SegName{1, 2 * 256 + 3}},
      {"0000000A00000000000000FF", k16M, SegName{10, 255}},
      {"000000010000000200000100", k16M, std::nullopt},           // low part 256 of 256
      {"000000010000000200000100", 1u << 30, std::nullopt},       // 4 per high part
      {"000000010000000200000003", 1u << 30, SegName{1, 2 * 4 + 3}},
      {"000000010000000000000FFF", 1u << 20, SegName{1, 0xFFF}},  // 4096 segments of 1 MiB
      {"00000001000000020000000a", k16M, std::nullopt},           // lower-case digit
      {"000000010000000200000003", 0, std::nullopt},
      {"000000010000000200000003.partial", k16M, std::nullopt},
      {"00000001000000020000003", k16M, std::nullopt},
      {"0000000100000002000000033", k16M, std::nullopt},
      {"00000001.history", k16M, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSegName(c.name, c.seg_size), c.want) << c.name << " " << c.seg_size;
  }
  EXPECT_EQ(SegFileName(1, 515, k16M), "000000010000000200000003");
  EXPECT_EQ(SegFileName(0x1A, 0xFFFFFFFFFFu, k16M), "0000001AFFFFFFFF000000FF");
  for (uint64_t segno : {0ull, 1ull, 255ull, 256ull, 4097ull}) {
    auto back = ParseSegName(SegFileName(7, segno, k16M), k16M);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->segno, segno);
    EXPECT_EQ(back->tli, 7u);
  }
  EXPECT_EQ(TrimPartial("000000010000000200000003.partial"), "000000010000000200000003");
  EXPECT_EQ(TrimPartial(".partial"), ".partial");
  EXPECT_EQ(TrimPartial("00000001.history"), "00000001.history");
}

TEST(WalNames, HistoryNamesAndForkPoints) {
  EXPECT_EQ(HistoryTLI("0000000A.history"), 10u);
  EXPECT_EQ(HistoryTLI("0000000a.history"), std::nullopt);
  EXPECT_EQ(HistoryTLI("0000000A.histor"), std::nullopt);
  EXPECT_EQ(HistoryTLI("000000010000000200000003"), std::nullopt);
  EXPECT_EQ(HistoryFileName(10), "0000000A.history");

  std::string content =
      "# a comment line 1/0\n"
      "lonely\n"
      "1\t0/3000158\tno recovery target specified\n"
      "2  1/A0000000  before 2000-01-01 00:00:00+00\n";
  EXPECT_EQ(HistoryFork(content, 1), LSN(0x3000158));
  EXPECT_EQ(HistoryFork(content, 2), LSN(0x1A0000000));
  EXPECT_EQ(HistoryFork(content, 3), std::nullopt);
  EXPECT_EQ(HistoryFork("1\t0/3000158\treason\n", 2), std::nullopt);
  EXPECT_EQ(HistoryFork("#1\t0/3000158\n", 1), std::nullopt);
  EXPECT_EQ(HistoryFork("1\tnot-an-lsn\n1\t0/10\n", 1), LSN(0x10));  // the first valid line
  EXPECT_EQ(HistoryFork("01\t0/10", 1), LSN(0x10));                   // decimal with a leading zero

  std::string hex = "\\x";
  for (unsigned char c : content) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(HistoryFork(hex + " \n", 1), LSN(0x3000158));
  EXPECT_EQ(HistoryFork(hex, 2), LSN(0x1A0000000));
  EXPECT_EQ(HistoryFork("\\xzz", 1), std::nullopt);  // not decodable: read as it is
}

}  // namespace
}  // namespace brevane::pgsql
