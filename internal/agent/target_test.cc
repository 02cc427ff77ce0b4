/*
 * Pins down how database addresses are normalised, parsed and matched against the allow list.
 * Tables feed each row to NormalizeTarget, ParseTarget or ParseAllowList and compare the normal
 * form or the exact error text, so rewording a message breaks them. The allow list tests build a
 * list, then ask it about other spellings of the same addresses. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "internal/agent/agent.h"

namespace brevane::agent {
namespace {

TEST(NormalizeTarget, NormalisesOrRefusesEachFormOfAddress) {
  struct Case {
    std::string net, addr;
    std::string want_net, want_addr;  // empty want_net: refused with want_error
    std::string want_error;
  };
  // The rows with 99999 and 33a06 show that a port is checked for digits and not for range.
  // "::1:3306" is refused because the part before its last colon, "::1", still holds colons.
  const Case cases[] = {
      {"tcp", "127.0.0.1:3306", "tcp", "127.0.0.1:3306", ""},
      {"", "db.example:5432", "tcp", "db.example:5432", ""},
      {"tcp", "DB.Example.COM:3306", "tcp", "db.example.com:3306", ""},
      {"tcp", "localhost:3306", "tcp", "127.0.0.1:3306", ""},
      {"tcp", "LocalHost:3306", "tcp", "127.0.0.1:3306", ""},
      {"tcp", ":3306", "tcp", "127.0.0.1:3306", ""},
      {"tcp", "[::1]:3306", "tcp", "[::1]:3306", ""},
      {"tcp", "[FE80::1]:3306", "tcp", "[fe80::1]:3306", ""},
      {"tcp", "127.0.0.1:99999", "tcp", "127.0.0.1:99999", ""},
      {"tcp", "127.0.0.1:33a06", "", "", "invalid port in \"127.0.0.1:33a06\""},
      {"tcp", "127.0.0.1:", "", "", "invalid port in \"127.0.0.1:\""},
      {"tcp", "127.0.0.1", "", "",
       "invalid address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"tcp", "::1:3306", "", "",
       "invalid address \"::1:3306\": address ::1:3306: too many colons in address"},
      {"tcp", "[::1:3306", "", "",
       "invalid address \"[::1:3306\": address [::1:3306: missing ']' in address"},
      {"unix", "/run/mysqld/mysqld.sock", "unix", "/run/mysqld/mysqld.sock", ""},
      {"unix", "/run//mysqld/./x/../mysqld.sock", "unix", "/run/mysqld/mysqld.sock", ""},
      {"unix", "C:\\ProgramData\\mysql.sock", "unix", "C:/ProgramData/mysql.sock", ""},
      {"unix", "run/mysqld.sock", "", "", "socket path must be absolute: \"run/mysqld.sock\""},
      {"unix", "", "", "", "socket path must be absolute: \"\""},
      {"udp", "127.0.0.1:53", "", "", "unknown network \"udp\""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows run through the same assertions.
    SCOPED_TRACE(c.net + " " + c.addr);
    auto t = NormalizeTarget(c.net, c.addr);
    if (c.want_net.empty()) {
      // A fatal assertion, because error() below is meaningful only when there is no value.
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(t->net, c.want_net);
      EXPECT_EQ(t->addr, c.want_addr);
    }
  }
}

TEST(ParseTarget, SocketsAreWrittenWithUnixOrAsAnAbsolutePath) {
  struct Case {
    std::string text, want;
  };
  // The expected text is what String() writes: sockets get their "unix:" prefix whether or not the
  // input had it, and tcp targets get none.
  const Case cases[] = {
      {"  unix:/run/mysqld/mysqld.sock ", "unix:/run/mysqld/mysqld.sock"},
      {"/run/mysqld/mysqld.sock", "unix:/run/mysqld/mysqld.sock"},
      {"localhost:3306", "127.0.0.1:3306"},
      {"[::1]:3306", "[::1]:3306"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->String(), c.want) << c.text;
  }
  // What remains after the prefix must still be an absolute path.
  EXPECT_FALSE(ParseTarget("unix:relative.sock"));
}

TEST(AllowList, DuplicatesAfterNormalisationAreOneEntryShownOnce) {
  auto l = ParseAllowList({"127.0.0.1:3306", " localhost:3306", "", "unix:/run/mysqld/mysqld.sock",
                           "/run/mysqld/mysqld.sock", "db:5432"});
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Strings(),
            (std::vector<std::string>{"127.0.0.1:3306", "unix:/run/mysqld/mysqld.sock", "db:5432"}));
  EXPECT_FALSE(l->any());
  EXPECT_TRUE(l->Allows("tcp", "localhost:3306"));
  EXPECT_TRUE(l->Allows("", "127.0.0.1:3306"));
  // The question is normalised like the entries, so the double slash still finds the stored path.
  EXPECT_TRUE(l->Allows("unix", "/run/mysqld//mysqld.sock"));
  EXPECT_FALSE(l->Allows("tcp", "127.0.0.1:3307"));
  // A malformed port makes normalising fail, which Allows turns into a plain false.
  EXPECT_FALSE(l->Allows("tcp", "127.0.0.1:33a06"));
  EXPECT_FALSE(l->Allows("unix", "/tmp/mysql.sock"));
}

TEST(AllowList, StarAllowsEveryAddressThatNormalises) {
  auto l = ParseAllowList({"*"});
  ASSERT_TRUE(l);
  // The star sets the flag and is also kept as text, so Strings() shows it although no target is
  // stored.
  EXPECT_TRUE(l->any());
  EXPECT_EQ(l->Strings(), std::vector<std::string>{"*"});
  EXPECT_TRUE(l->Allows("tcp", "10.1.2.3:5432"));
  EXPECT_TRUE(l->Allows("unix", "/anything.sock"));
}

TEST(AllowList, AnEmptyListOrAMalformedEntryIsRefused) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  };
  // A good first entry does not rescue a list with a bad second one. The last message quotes
  // "relative" without its prefix because ParseTarget cuts that off first.
  const Case cases[] = {
      {{}, "the allow list is empty"},
      {{"", "  "}, "the allow list is empty"},
      {{"127.0.0.1:3306", "db:33a06"}, "invalid port in \"db:33a06\""},
      {{"unix:relative"}, "socket path must be absolute: \"relative\""},
  };
  for (const auto& c : cases) {
    auto l = ParseAllowList(c.entries);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.want);
  }
}

TEST(AllowList, TheDefaultListParsesInItsOrder) {
  auto l = ParseAllowList(DefaultAllowList());
  ASSERT_TRUE(l) << l.error().Message();
  // Holds only while each default is already in normal form and none repeats another; a new
  // default written differently would fail here.
  EXPECT_EQ(l->Strings(), DefaultAllowList());
  EXPECT_EQ(DefaultAllowList().front(), "127.0.0.1:3306");
  EXPECT_TRUE(l->Allows("tcp", "localhost:3306"));
  EXPECT_TRUE(l->Allows("unix", "/tmp/mysql.sock"));
}

}  // namespace
}  // namespace brevane::agent
