// What a viewer sees of a server's grants (the Check dialog's inspection answer and the connection
// test) holds no password hash of the backup account, against the MariaDB harness.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/engine/tools.h"

namespace brevane::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds the engine tools to the web fixture and waits for background work before the server and
// store go away.
class GrantsAnswerTest : public WebTest {
 protected:
  // Hands over a bare pointer; SetUp calls this when tools_ is already constructed.
  void Configure(Server& s) override { s.tools = &tools_; }
  void TearDown() override {
    // Must come before the base TearDown and the end of tools_, because work started by saving a
    // server may still be using them.
    srv_.web().background.Wait();  // the detection of a saved server
    WebTest::TearDown();
  }
  engine::Tools tools_;
};

TEST_F(GrantsAnswerTest, NoAnswerCarriesThePasswordHash) {
  store::Server root = dbconn::testenv::Root();
  BRV_REQUIRE_MARIADB(root);
  Start();
  // One 60-second deadline covers all the statements sent directly to MariaDB.
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto admin_db = dbconn::Open(ctx, root, "");
  ASSERT_TRUE(admin_db.has_value()) << admin_db.error().Message();
  const std::string user = dbconn::testenv::Unique("bkview");
  const std::string account = dbconn::QuoteString(user) + "@'%'";
  ASSERT_TRUE((*admin_db)->Exec(ctx, "CREATE USER " + account + " IDENTIFIED BY 'view pw 7'"));
  ASSERT_TRUE((*admin_db)->Exec(ctx, "GRANT SELECT, RELOAD, PROCESS ON *.* TO " + account));
  auto hash = (*admin_db)->Query(ctx, "SELECT PASSWORD('view pw 7')");
  ASSERT_TRUE(hash.has_value() && !hash->rows.empty() && hash->rows[0][0]);
  // PASSWORD() gives '*' followed by hex digits; dropping the star lets the search find the digits
  // however they are introduced.
  const std::string secret = hash->rows[0][0]->substr(1);

  // The operator tests and saves the server, while the viewer only reads the inspection answer.
  store::User op = MakeUser("opal", "operator");
  store::User viewer = MakeUser("vera", "viewer");
  SessionCreds opc = MakeSession(op), vc = MakeSession(viewer);
  // Logs in as the new account, so the grants reported are those of the account whose hash is
  // known.
  const Json body = {{"name", "grants"},
                     {"host", root.host},
                     {"port", root.port},
                     {"username", user},
                     {"password", "view pw 7"}};
  Response test = Do("POST", "/api/servers/test", body.dump(), {opc.cookie, opc.csrf});
  Response saved = Do("POST", "/api/servers", body.dump(), {opc.cookie, opc.csrf});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Response info = Do("GET", "/api/servers/" + std::to_string(saved.JSON()["id"].get<int64_t>()) + "/info", "",
                     {vc.cookie});
  (void)(*admin_db)->Exec(ctx, "DROP USER " + account);

  // These checks run after DROP USER, so a failure here leaves no account behind.
  for (const Response* r : {&test, &info}) {
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(r->JSON()["ok"].get<bool>()) << r->body;
    const Json grants = r->JSON()["info"]["grants"];
    // With an empty list the two absence checks below would pass without proving anything.
    ASSERT_FALSE(grants.empty()) << r->body;
    EXPECT_THAT(r->body, Not(HasSubstr(secret)));
    EXPECT_THAT(r->body, Not(HasSubstr("IDENTIFIED")));
    // The privileges themselves must still be shown: RELOAD was granted above, so removing the
    // hash may not remove the whole line.
    EXPECT_THAT(grants.dump(), HasSubstr("RELOAD"));
  }
}

}  // namespace
}  // namespace brevane::api::testing
