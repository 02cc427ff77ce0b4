// The SQL Server drill sandbox against the stand-in server, through the real client: assertions
// (checked as one SELECT, run as a read-only user in a transaction that is rolled back), DBCC
// CHECKDB of the copies, and dropping them. Every statement is scripted exactly; anything else the
// engine sends fails the test.

#include <gtest/gtest.h>

#include "internal/mssql/driver.h"
#include "internal/mssql/standin_record_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

namespace si = mssqlstandin;

// Scripts the server's replies, calls the Driver and compares both what it returns and what it
// sent. Each test starts with a fresh server that has its built-in answers switched off, so a
// reply must be scripted before the statement that needs it is sent. SetUp starts the server and
// opens the task log; TearDown fails the test if a statement came that no script matched. That
// last step also proves absences, such as a missing database for which no DROP is scripted.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.DisableBuiltins();
    // Needed in every test that connects: with the built-ins off, an unscripted round trip would
    // count as unexpected.
    srv_.On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));  // the pool's round trip on opening
    srv_.AddDatabase(si::Database{.name = "Sales__drill_3"});
    srv_.AddDatabase(si::Database{.name = "db"});
    srv_.Start();
    server_ = StandinRecord(srv_.port(), "standin");
    auto log = tasklog::Logger::Open((dir_ / "task.log").string());
    ASSERT_TRUE(log);
    log_ = std::move(*log);
  }
  void TearDown() override {
    // Read before the server is stopped; an empty report means that every statement sent had a
    // scripted reply.
    EXPECT_EQ(srv_.UnexpectedReport(), "");
    srv_.Stop();
  }
  std::string logText() {
    std::string all;
    for (const auto& l : log_->Tail(200)) all += l + "\n";
    return all;
  }

  si::Server srv_{};
  store::Server server_;
  testutil::TempDir dir_;
  std::unique_ptr<tasklog::Logger> log_;
  Driver d_;
};

// One row with a NULL error number is how the server says that it can describe the query.
si::Reply described() {
  return si::Reply::Rows(
      si::ResultSet{.columns = {{"error_number", si::Type::kInt}, {"error_message", si::Type::kNVarChar}},
                    .rows = {{std::nullopt, std::nullopt}}});
}

// A regular expression, because the user name is random; the square brackets of the quoted names
// are therefore escaped. Each of the three places is matched by itself, so the pattern does not
// prove that they hold the same name.
const char* kAssertBatch =
    "SET XACT_ABORT ON; BEGIN TRANSACTION; CREATE USER \\[(brevane_assert_[0-9a-f]{16})\\] WITHOUT LOGIN; "
    "ALTER ROLE "
    "db_datareader ADD MEMBER \\[brevane_assert_[0-9a-f]{16}\\]; EXECUTE AS USER = "
    "N'brevane_assert_[0-9a-f]{16}'; "
    "EXEC sp_executesql @p1; REVERT; ROLLBACK TRANSACTION";

TEST_F(SandboxTest, AssertionsReadInARolledBackTransaction) {
  const std::string q = "SELECT COUNT(*) FROM dbo.Orders";
  srv_.On("SELECT error_number, error_message FROM sys.dm_exec_describe_first_result_set(@p1, NULL, 0)",
          described());
  // The parameter must equal the query, which shows that its text reaches the server unchanged and
  // outside the batch.
  srv_.OnPattern(kAssertBatch, si::Reply::Scalar("42", si::Type::kInt)).params = std::vector<si::Value>{q};
  auto got = d_.Assert(base::Background(), server_, "Sales__drill_3", q);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "42");
  // The user is created in the database the pool is connected to, so a call in another database
  // would mean that the assertion ran outside the copy.
  for (const auto& c : srv_.Calls()) EXPECT_EQ(c.database, "Sales__drill_3") << c.text;

  // A second statement hidden after the SELECT never reaches the server.
  srv_.ClearJournal();
  // The first two are refused at the words COMMIT and EXEC. The third is refused at the first
  // character after the semicolon, before DROP is looked up.
  for (std::string bad : {"SELECT 1 COMMIT DELETE FROM dbo.Orders", "SELECT 1 EXEC sp_configure",
                          "SELECT 1; DROP TABLE dbo.Orders"}) {
    auto r = d_.Assert(base::Background(), server_, "Sales__drill_3", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("the assertion must be exactly one SELECT statement: "))
        << bad;
  }
  // The text check comes before the connection is opened, so the journal cleared above must still
  // be empty.
  EXPECT_TRUE(srv_.Calls().empty());
}

TEST_F(SandboxTest, AssertionAnswersNullNoRowAndServerRefusal) {
  // This rule is tied to one parameter and has to be scripted before the general one below, which
  // would otherwise describe this query as well.
  srv_.On("SELECT error_number, error_message FROM sys.dm_exec_describe_first_result_set(@p1, NULL, 0)",
          si::Reply::Rows(si::ResultSet{
              .columns = {{"error_number", si::Type::kInt}, {"error_message", si::Type::kNVarChar}},
              .rows = {{"208", "Invalid object name 'nope'."}}}))
      .params = std::vector<si::Value>{"SELECT * FROM nope"};
  srv_.On("SELECT error_number, error_message FROM sys.dm_exec_describe_first_result_set(@p1, NULL, 0)",
          described());
  // A row holding NULL and a result without rows must lead to different outcomes: success without
  // a value here, ErrNoRows for the reply below.
  srv_.OnPattern(kAssertBatch, si::Reply::Scalar(std::nullopt)).params =
      std::vector<si::Value>{"SELECT NULL"};
  srv_.OnPattern(kAssertBatch, si::Reply::Rows(si::ResultSet{.columns = {{"x", si::Type::kInt}}, .rows = {}}))
      .params = std::vector<si::Value>{"SELECT x FROM t WHERE 1 = 0"};
  auto null = d_.Assert(base::Background(), server_, "db", "SELECT NULL");
  ASSERT_TRUE(null) << null.error().Message();
  EXPECT_FALSE(null->has_value());
  auto none = d_.Assert(base::Background(), server_, "db", "SELECT x FROM t WHERE 1 = 0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), engine::ErrNoRows()));

  // The server cannot describe the text: refused before it runs (the rule above answers first).
  auto bad = d_.Assert(base::Background(), server_, "db", "SELECT * FROM nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "the assertion is not a query SQL Server can run: Invalid object name 'nope'.");
}

TEST_F(SandboxTest, CheckCopiesKeepsTwentyMessages) {
  // Sends 26 messages in all: 25 errors, five above the cap, and one summary.
  si::Reply corrupt;
  // SQL Server reports consistency errors at severity 16, each as its own error message.
  for (int i = 1; i <= 25; ++i)
    corrupt.Add(si::Message{.number = 8928,
                            .severity = 16,
                            .state = 1,
                            .text = "Object ID " + std::to_string(i) + ": page damaged."});
  // Its summary closes the report, after the errors.
  const std::string found =
      "CHECKDB found 0 allocation errors and 25 consistency errors in database 'Sales__drill_3'.";
  corrupt.Add(si::Message{.number = 8989, .severity = 16, .state = 1, .text = found});
  srv_.On("DBCC CHECKDB ([Sales__drill_3]) WITH NO_INFOMSGS, ALL_ERRORMSGS", corrupt);
  srv_.On("DBCC CHECKDB ([Web__drill_3]) WITH NO_INFOMSGS, ALL_ERRORMSGS", si::Reply::Ok());
  // A single error without a summary line; its text must come through alone, with no count added.
  srv_.On("DBCC CHECKDB ([Old__drill_3]) WITH NO_INFOMSGS, ALL_ERRORMSGS",
          si::Reply::Error(8921, "Check terminated. A failure was detected while collecting facts."));
  auto checks = d_.CheckCopies(
      base::Background(), server_,
      {{"Sales", "Sales__drill_3", 0, 0}, {"Web", "Web__drill_3", 0, 0}, {"Old", "Old__drill_3", 0, 0}},
      *log_);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].kind, "integrity");
  EXPECT_EQ(checks[0].name, "DBCC CHECKDB");
  EXPECT_EQ(checks[0].database, "Sales");
  EXPECT_EQ(checks[0].status, "failed");
  std::string twenty;
  for (int i = 1; i <= 20; ++i)
    twenty += (i > 1 ? " " : "") + ("Object ID " + std::to_string(i) + ": page damaged.");
  // The summary stands after the count although it arrived as message 26, beyond the cap of 20,
  // and it is not among the five counted.
  EXPECT_EQ(checks[0].message, twenty + " (and 5 more messages) " + found);
  EXPECT_EQ(checks[1].status, "ok");
  EXPECT_EQ(checks[1].message, "no allocation or consistency errors");
  // Holds the time the check took, which varies, so only its presence is tested.
  EXPECT_FALSE(checks[1].actual.empty());
  EXPECT_EQ(checks[2].status, "failed");
  EXPECT_EQ(checks[2].message, "Check terminated. A failure was detected while collecting facts.");
  EXPECT_NE(logText().find("Web: DBCC CHECKDB \xe2\x9c\x93"), std::string::npos);

  // No connection: one failed check, no error.
  server_.port = 1;
  auto down = d_.CheckCopies(base::Background(), server_, {{"Sales", "Sales__drill_3", 0, 0}}, *log_);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].status, "failed");
  EXPECT_FALSE(down[0].message.empty());
}

TEST_F(SandboxTest, DropDatabasesSkipsMissingAndReportsFailures) {
  // Scripts the lookup for one name, either with a row or with an empty result. The parameter
  // keeps the three replies apart, since the statement text is the same for all.
  auto exists = [&](const std::string& name, bool there) {
    srv_.On("SELECT name FROM sys.databases WHERE name = @p1",
            there ? si::Reply::Scalar(name)
                  : si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {}}))
        .params = std::vector<si::Value>{name};
  };
  exists("A__drill_9", true);
  // No ALTER or DROP is scripted for this name, so sending either would fail the test in TearDown.
  exists("Gone__drill_9", false);
  exists("B__drill_9", true);
  srv_.On("ALTER DATABASE [A__drill_9] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", si::Reply::Ok());
  srv_.On("DROP DATABASE [A__drill_9]", si::Reply::Ok());
  srv_.On("ALTER DATABASE [B__drill_9] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", si::Reply::Ok());
  // The switch to single user succeeds and the drop still fails, so the name must be reported as
  // left.
  srv_.On("DROP DATABASE [B__drill_9]",
          si::Reply::Error(3702, "Cannot drop database \"B__drill_9\" because it is currently in use."));
  auto out = d_.DropDatabases(base::Background(), server_, {"A__drill_9", "Gone__drill_9", "B__drill_9"},
                              false, *log_);
  // The connection worked, so the failure of one database must not set the overall error.
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.left, std::vector<std::string>{"B__drill_9"});
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0],
            "B__drill_9: Cannot drop database \"B__drill_9\" because it is currently in use.");
  // The statement itself is written to the task log, not only its outcome.
  EXPECT_NE(logText().find("DROP DATABASE [A__drill_9]"), std::string::npos);
}

}  // namespace
}  // namespace brevane::mssql
