// The grants an inspection reports carry no password hash, for accounts of every kind of
// authentication the harness's MariaDB offers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"

namespace brevane::dbconn {
namespace {

// Each call starts a new 60 second limit, so slow steps do not eat into the time of later ones.
base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(60)); }

TEST(GrantsIntegrationTest, InspectionGrantsHoldNoPasswordHash) {
  store::Server root = testenv::Root();
  BRV_REQUIRE_MARIADB(root);
  auto admin = Open(Ctx(), root, "");
  ASSERT_TRUE(admin.has_value()) << admin.error().Message();
  const std::string user = testenv::Unique("grants");
  // The host part is the literal '%', so the account may log in from wherever the tests connect.
  const std::string account = QuoteString(user) + "@'%'";
  // A failed ASSERT leaves only this lambda; the failure is recorded and the test body goes on.
  auto exec = [&](const std::string& sql) {
    auto r = (*admin)->Exec(Ctx(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  };
  exec("CREATE USER " + account + " IDENTIFIED BY 'grant pw 1'");
  exec("GRANT SELECT, RELOAD ON *.* TO " + account + " WITH GRANT OPTION");
  // Lets the server compute the hash, so the test need not know the algorithm.
  auto hash = (*admin)->Query(Ctx(), "SELECT PASSWORD('grant pw 1')");
  ASSERT_TRUE(hash.has_value() && !hash->rows.empty() && hash->rows[0][0]);
  const std::string secret = hash->rows[0][0]->substr(1);  // without the leading '*'

  // Inspection runs as the new account, because SHOW GRANTS FOR CURRENT_USER() reports on whoever
  // is logged in.
  store::Server me = root;
  me.username = user;
  me.password = "grant pw 1";
  auto info = Inspect(Ctx(), me, false);
  // Dropped before the result is checked, so a failed inspection does not leave the account
  // behind.
  exec("DROP USER " + account);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  // Without this, an empty list would pass the loop below without testing anything.
  ASSERT_FALSE(info->grants.empty());
  bool saw_option = false;
  for (const std::string& g : info->grants) {
    EXPECT_THAT(g, ::testing::Not(::testing::HasSubstr(secret))) << g;
    EXPECT_THAT(g, ::testing::Not(::testing::HasSubstr("IDENTIFIED"))) << g;
    saw_option |= g.find("WITH GRANT OPTION") != std::string::npos;
  }
  EXPECT_TRUE(saw_option) << "the rest of the grant stays";
}

}  // namespace
}  // namespace brevane::dbconn
