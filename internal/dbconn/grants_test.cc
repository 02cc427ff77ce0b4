// The authentication clause of SHOW GRANTS lines is cut out before the grants leave the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dbconn/mysql.h"

namespace brevane::dbconn {
namespace {

// Each case gives a SHOW GRANTS line and what must remain of it. The clause may end the line or be
// followed by REQUIRE or WITH, and what follows has to stay, joined by a single space.
TEST(StripCredentialsTest, CutsTheAuthenticationClause) {
  struct Case {
    std::string grant, want;
  };
  // The harder rows hold the ending words in places where they do not count: WITH and REQUIRE
  // inside a quoted password, after a doubled quote and a backslash-escaped one, and the WITH
  // directly after IDENTIFIED, which introduces the plugin. In the row with REQUIRE NONE WITH
  // MAX_QUERIES_PER_HOUR 5 the cut ends at REQUIRE, so the later WITH is kept. Lines without a
  // clause must come back unchanged.
  const std::vector<Case> cases = {
      {"GRANT USAGE ON *.* TO `bk`@`%` IDENTIFIED BY PASSWORD '*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19'",
       "GRANT USAGE ON *.* TO `bk`@`%`"},
      {"GRANT RELOAD, PROCESS ON *.* TO `bk`@`%` IDENTIFIED BY PASSWORD '*AB' WITH GRANT OPTION",
       "GRANT RELOAD, PROCESS ON *.* TO `bk`@`%` WITH GRANT OPTION"},
      {"GRANT USAGE ON *.* TO `e`@`localhost` IDENTIFIED VIA ed25519 USING "
       "'ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY'",
       "GRANT USAGE ON *.* TO `e`@`localhost`"},
      {"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` IDENTIFIED VIA mysql_native_password USING '*6BB4' "
       "OR "
       "unix_socket WITH GRANT OPTION",
       "GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION"},
      {"GRANT USAGE ON *.* TO 'u'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('secret') REQUIRE SSL",
       "GRANT USAGE ON *.* TO 'u'@'%' REQUIRE SSL"},
      {"GRANT USAGE ON *.* TO 'u'@'%' IDENTIFIED WITH 'mysql_native_password' AS '*AB12' REQUIRE NONE WITH "
       "MAX_QUERIES_PER_HOUR 5",
       "GRANT USAGE ON *.* TO 'u'@'%' REQUIRE NONE WITH MAX_QUERIES_PER_HOUR 5"},
      {"GRANT USAGE ON *.* TO 'u'@'%' IDENTIFIED BY 'plain pw with WITH and REQUIRE inside'",
       "GRANT USAGE ON *.* TO 'u'@'%'"},
      {"GRANT USAGE ON *.* TO 'u'@'%' IDENTIFIED BY PASSWORD 'it''s \\' WITH x'",
       "GRANT USAGE ON *.* TO 'u'@'%'"},
      // A quoted name holding the word is a name, not the clause.
      {"GRANT SELECT ON `identified`.* TO `IDENTIFIED BY`@`%`",
       "GRANT SELECT ON `identified`.* TO `IDENTIFIED BY`@`%`"},
      {"GRANT SELECT, SHOW VIEW ON `shop`.* TO `bk`@`%`", "GRANT SELECT, SHOW VIEW ON `shop`.* TO `bk`@`%`"},
      {"GRANT `reporting` TO `bk`@`%`", "GRANT `reporting` TO `bk`@`%`"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others; the input line is
  // printed to tell them apart.
  for (const Case& c : cases) EXPECT_EQ(StripCredentials(c.grant), c.want) << c.grant;
}

}  // namespace
}  // namespace brevane::dbconn
