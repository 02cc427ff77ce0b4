// Renaming a database in a dump rewrites the names that qualify with it, never text inside string
// literals or comments, also when those go on over several lines.

#include <gtest/gtest.h>

#include "internal/mysql/portable.h"

namespace brevane::mysql {
namespace {

TEST(SchemaRenamer, RewritesNamesOnlyNeverLiteralsOrComments) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM shop.t JOIN `shop`.u", "SELECT * FROM `shop2`.t JOIN `shop2`.u"},
      {"  `note` varchar(60) DEFAULT 'see shop.t' COMMENT 'copy of shop.t',",
       "  `note` varchar(60) DEFAULT 'see shop.t' COMMENT 'copy of shop.t',"},
      {"  `x` varchar(9) DEFAULT \"in shop.t\",", "  `x` varchar(9) DEFAULT \"in shop.t\","},
      {"SELECT 'it''s shop.t', shop.t", "SELECT 'it''s shop.t', `shop2`.t"},
      {"SELECT 'a\\' shop.t', shop.t", "SELECT 'a\\' shop.t', `shop2`.t"},
      {"UPDATE shop.t SET v = 1; -- then shop.u", "UPDATE `shop2`.t SET v = 1; -- then shop.u"},
      {"UPDATE shop.t SET v = 1 # shop.u", "UPDATE `shop2`.t SET v = 1 # shop.u"},
      {"SELECT 1 /* shop.t */ FROM shop.t", "SELECT 1 /* shop.t */ FROM `shop2`.t"},
      {"/*!50001 CREATE VIEW `v` AS SELECT * FROM `shop`.`t` */;",
       "/*!50001 CREATE VIEW `v` AS SELECT * FROM `shop2`.`t` */;"},
      {"/*M!100100 SELECT shop.t */", "/*M!100100 SELECT `shop2`.t */"},
      {"SELECT myshop.t, shop_x.t, x.shop.t, @shop.t", "SELECT myshop.t, shop_x.t, x.shop.t, @shop.t"},
      {"SELECT 5--shop.t", "SELECT 5--`shop2`.t"},
      {"SELECT `shop``s`.t", "SELECT `shop``s`.t"},
  };
  for (const auto& c : cases) {
    auto r = SchemaRenamer("shop", "shop2");
    ASSERT_TRUE(r);
    EXPECT_EQ(r(c.line), c.want) << c.line;
  }
}

TEST(SchemaRenamer, LiteralsAndCommentsCarryOverLines) {
  auto r = SchemaRenamer("shop", "shop2");
  ASSERT_TRUE(r);
  // A routine body whose string literal and block comment span lines.
  EXPECT_EQ(r("BEGIN SELECT 'first line"), "BEGIN SELECT 'first line");
  EXPECT_EQ(r("still shop.t inside'; /* a comment"), "still shop.t inside'; /* a comment");
  EXPECT_EQ(r("about shop.t */ UPDATE shop.t SET v = 2;"), "about shop.t */ UPDATE `shop2`.t SET v = 2;");
  EXPECT_EQ(r("END"), "END");
  EXPECT_EQ(r("SELECT shop.t"), "SELECT `shop2`.t");
}

}  // namespace
}  // namespace brevane::mysql
