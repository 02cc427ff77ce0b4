// The MCP tools against the MariaDB harness: run_backup starts a real backup through the route
// table with the caller's token, get_backup and get_log follow it, verify_backup checks it, and
// nothing an answer carries holds the server's password or the token.

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/web_services_test.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"

namespace brevane::api::testing {
namespace {

using dbconn::testenv::Instance;

// Drives one backup from start to verification through the MCP endpoint, against a real MariaDB
// server. Tool() wraps each call as a JSON-RPC request and collects the raw answers in `bodies_`,
// which the test searches for secrets once all calls are done. The test first makes its own
// database and creates the job over REST, then starts the backup, polls it to its end and reads
// the log, the list and the server through tools. It is skipped when the database harness is not
// running.
class McpIT : public ServicesTest {
 protected:
  Json Tool(const std::string& token, const std::string& name, const Json& args) {
    Json msg = {{"jsonrpc", "2.0"},
                {"id", ++id_},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    Response r = Do("POST", "/api/mcp", msg.dump(), {token});
    EXPECT_EQ(r.status, 200) << r.body;
    bodies_ += r.body;
    // A tool that fails can still answer 200, with `isError` in the result, so callers have to
    // look at the result itself.
    return r.JSON()["result"];
  }
  int id_ = 0;
  std::string bodies_;  // every answer, searched for secrets at the end
};

TEST_F(McpIT, RunBackupThroughTheToolsAndReadItsLog) {
  store::Server source = dbconn::testenv::Backup(Instance::kPrimary);
  if (source.name.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  Start();
  // A database of its own: the shared server may hold no other at this moment.
  store::Server root = dbconn::testenv::Root(Instance::kPrimary);
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto admin = dbconn::Open(ctx, root, "");
  ASSERT_TRUE(admin.has_value()) << admin.error().Message();
  const std::string db = dbconn::testenv::Unique("brv_mcp");
  ASSERT_TRUE((*admin)->Exec(ctx, "CREATE DATABASE " + db));
  ASSERT_TRUE((*admin)->Exec(ctx, "CREATE TABLE " + db + ".t (id INT PRIMARY KEY) "));
  ASSERT_TRUE((*admin)->Exec(ctx, "INSERT INTO " + db + ".t VALUES (1),(2)"));
  // A guard, because a failed ASSERT returns from the test at once. It is declared after `admin`
  // and so is destroyed before the pool it uses, and it takes a fresh context because the one of
  // 60 seconds may have run out during the polling.
  struct Drop {
    dbconn::Pool* c;
    std::string db;
    ~Drop() { (void)c->Exec(base::Background(), "DROP DATABASE IF EXISTS " + db); }
  } drop{admin->get(), db};
  source.id = 0;
  source.name = "primary";
  ASSERT_TRUE(store_->CreateServer(source).has_value());
  store::Storage st = LocalStorage("local");
  // Operator is the lowest role that starts backups, so the test needs no admin.
  const std::string token = MakeToken(MakeUser("assistant", "operator"), "full");
  // Includes only the test's own database, and turns automatic verification off so that the later
  // verify_backup call is the one that starts it.
  Json body = {{"name", "MCP"},
               {"server_id", source.id},
               {"method", "mysqldump"},
               {"db_mode", "include"},
               {"databases", {db}},
               {"compression", "zstd"},
               {"targets", {{{"storage_id", st.id}}}},
               {"enabled", true},
               {"options", {{"verify_mode", "off"}}}};
  Response created = Do("POST", "/api/jobs", body.dump(), {token});
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t job_id = created.JSON()["job"]["id"];

  Json started = Tool(token, "run_backup", {{"job_id", job_id}});
  ASSERT_FALSE(started.contains("isError")) << started.dump();
  EXPECT_EQ(started["structuredContent"]["started"], true);
  const int64_t run_id = started["structuredContent"]["backup"]["id"];
  EXPECT_FALSE(started["structuredContent"]["backup"].contains("uuid"));

  Json run;
  // 1200 turns with pauses of 100 ms wait about two minutes; the status check after the loop then
  // reports a backup that never ended.
  for (int i = 0; i < 1200; ++i) {
    run = Tool(token, "get_backup", {{"backup_id", run_id}})["structuredContent"];
    // Both must hold: a final status and no live task left, so later calls don't meet a backup
    // still being wrapped up.
    if (!run.contains("task") && run["run"]["status"] != "running" && run["run"]["status"] != "queued") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(run["run"]["status"], "success") << run.dump();
  EXPECT_FALSE(run["run"].contains("uuid"));
  EXPECT_FALSE(run["run"].contains("job_uuid"));

  // Asks for fewer lines than the log holds, so the omission flag must be set.
  Json log = Tool(token, "get_log", {{"kind", "backup"}, {"id", run_id}, {"lines", 3}})["structuredContent"];
  EXPECT_EQ(log["lines"], 3) << log.dump();
  EXPECT_EQ(log["earlier_lines_omitted"], true);
  EXPECT_NE(log["log"].get<std::string>(), "(the log is empty or does not exist)");

  Json listed = Tool(token, "list_backups", {{"job_id", job_id}})["structuredContent"];
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["backups"][0]["id"], run_id);
  Json verify = Tool(token, "verify_backup", {{"backup_id", run_id}});
  // The answer only confirms the start; the outcome of the verification is not awaited.
  EXPECT_EQ(verify["structuredContent"], Json({{"started", true}, {"backup_id", run_id}})) << verify.dump();
  Json again = Tool(token, "get_server", {{"server_id", source.id}, {"check_connection", true}});
  EXPECT_EQ(again["structuredContent"]["connection"]["ok"], true) << again.dump();

  EXPECT_EQ(bodies_.find(source.password), std::string::npos);
  // The helper returns a header line, and "Authorization: Bearer " is 22 characters long.
  // Searching for the whole line would miss the bare token.
  EXPECT_EQ(bodies_.find(token.substr(22)), std::string::npos);
}

}  // namespace
}  // namespace brevane::api::testing
