// The option files as the real MariaDB client reads them, against the harness servers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/testtools_test.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

namespace testenv = dbconn::testenv;
using testtools::RunTool;
using testtools::Sql;

// Tests take a copy of root_ and change its fields, then log in through Client, which writes a new
// option file into the fixture's own temporary folder for each call.
class OptionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testenv::Root();
    BRV_REQUIRE_MARIADB(root_);
  }
  // What the client reports for a statement, logging in with the option file of the record.
  testtools::ToolRun Client(const store::Server& s, const std::string& sql, bool tls = true) {
    auto cnf = WriteCnf(dir_.str(), s, {"client"}, {}, tls, true);
    // An ASSERT macro can't be used in a function that returns a value, so the failure is recorded
    // here and an empty run is returned below.
    EXPECT_TRUE(cnf.has_value()) << cnf.error().Message();
    if (!cnf) return {};
    // MySQL programs accept --defaults-extra-file only as the first argument. -N and -B drop the
    // column names and the table frame, so the output is bare values with tabs and line feeds.
    return RunTool("mariadb", {"--defaults-extra-file=" + cnf->path, "-N", "-B", "-e", sql}, cnf->env);
  }
  store::Server root_;
  testutil::TempDir dir_;
};

TEST_F(OptionFileTest, AwkwardPasswordsLogIn) {
  // Three of these travel in MYSQL_PWD: the one with both a double quote and a hash, the one with
  // a line feed and the one with a carriage return. The others test the quoting in the file.
  const std::vector<std::string> passwords = {
      "simple",       "with space", " lead and trail ", "semi;colon",          "hash#mark",
      "quote'single", "dq\"only",   "dq\"and#hash",     "back\\slash",         "\\\\double",
      "line\nfeed",   "tab\tin",    "ünïcödé",          "ends in backslash\\", "\"starts with dq",
      "'quoted'",     "cr\rhere",   "=equals=",         "[section]",           "#leading hash",
  };
  std::string base = testenv::Unique("pw");
  for (size_t i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE("password " + std::to_string(i) + ": " + passwords[i]);
    // The index keeps the accounts apart, so a user left over from one round can't affect the
    // next.
    std::string user = base + "_" + std::to_string(i);
    auto pool = dbconn::Open(testtools::Ctx(), root_, "");
    ASSERT_TRUE(pool.has_value());
    auto created = (*pool)->Exec(testtools::Ctx(), "CREATE USER ?@'%' IDENTIFIED BY ?", {user, passwords[i]});
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    store::Server s = root_;
    s.username = user;
    s.password = passwords[i];
    auto r = Client(s, "SELECT CURRENT_USER()");
    EXPECT_TRUE(r.status.has_value()) << r.err;
    EXPECT_EQ(r.out, user + "@%\n");
    (void)(*pool)->Exec(testtools::Ctx(), "DROP USER ?@'%'", {user});
  }
}

TEST_F(OptionFileTest, HarnessBackupAccountAndSocket) {
  store::Server s = testenv::Backup();
  auto r = Client(s, "SELECT CURRENT_USER()");
  EXPECT_TRUE(r.status.has_value()) << r.err;
  EXPECT_EQ(r.out, s.username + "@%\n");

  s.host = "localhost";
  s.socket = testenv::Socket();
  auto cnf = WriteCnf(dir_.str(), s, {"client"}, {}, true, true);
  ASSERT_TRUE(cnf.has_value());
  EXPECT_THAT(testutil::ReadFile(cnf->path),
              ::testing::HasSubstr("socket=" + s.socket + "\nhost=localhost\n"));
  // USER() shows where the client connected from, while CURRENT_USER() would show the account's
  // "%". The result "localhost" therefore proves that the socket was used.
  auto viasock = RunTool(
      "mariadb",
      {"--defaults-extra-file=" + cnf->path, "-N", "-B", "-e", "SELECT SUBSTRING_INDEX(USER(), '@', -1)"},
      cnf->env);
  EXPECT_TRUE(viasock.status.has_value()) << viasock.err;
  EXPECT_EQ(viasock.out, "localhost\n");
}

TEST_F(OptionFileTest, TLSSettingsReachTheClient) {
  std::string ca = testutil::ReadFile(testutil::RequireEnv("BRV_MARIADB_CA_FILE"));
  std::string wrong = testutil::ReadFile(testutil::RequireEnv("BRV_MARIADB_WRONG_CA_FILE"));
  struct Case {
    std::string mode, ca;
    bool ok;
    std::string cipher;  // "any", "none" or "" (not checked)
  };
  // The wrong certificate fails only under "verify", since WriteCnf writes no ssl-ca line for
  // "required".
  const Case cases[] = {
      {"verify", ca, true, "any"},    {"verify", wrong, false, ""}, {"required", wrong, true, "any"},
      {"disabled", "", true, "none"}, {"", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    store::Server s = root_;
    s.tls_mode = c.mode;
    s.ca_cert = c.ca;
    auto r = Client(s, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    EXPECT_EQ(r.status.has_value(), c.ok) << r.err;
    if (!c.ok) continue;
    // Batch output is the variable name, a tab, the value and a line feed, so an unencrypted
    // session leaves just "\n" after the cut.
    std::string cipher = r.out.substr(r.out.find('\t') + 1);
    if (c.cipher == "any") {
      EXPECT_NE(cipher, "\n");
    } else if (c.cipher == "none") {
      EXPECT_EQ(cipher, "\n");
    }
  }
}

}  // namespace
}  // namespace brevane::mysql
