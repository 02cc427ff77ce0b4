// The MCP setup tools against the MariaDB harness: a Manage token adds the server, a local storage
// and a job, the user enters the password outside MCP, and the job the assistant made backs up.

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/web_services_test.h"
#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"

namespace brevane::api::testing {
namespace {

using dbconn::testenv::Instance;

class McpSetupIT : public ServicesTest {
 protected:
  Json Tool(const std::string& token, const std::string& name, const Json& args) {
    Json msg = {{"jsonrpc", "2.0"},
                {"id", ++id_},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    Response r = Do("POST", "/api/mcp", msg.dump(), {token});
    EXPECT_EQ(r.status, 200) << r.body;
    bodies_ += r.body;
    return r.JSON()["result"];
  }
  static std::string Text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
  int id_ = 0;
  std::string bodies_;
};

TEST_F(McpSetupIT, AJobSetUpOverMCPBacksUp) {
  store::Server source = dbconn::testenv::Backup(Instance::kPrimary);
  if (source.name.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  Start();
  store::Server root = dbconn::testenv::Root(Instance::kPrimary);
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto admin = dbconn::Open(ctx, root, "");
  ASSERT_TRUE(admin.has_value()) << admin.error().Message();
  const std::string db = dbconn::testenv::Unique("brv_mcpset");
  ASSERT_TRUE((*admin)->Exec(ctx, "CREATE DATABASE " + db));
  ASSERT_TRUE((*admin)->Exec(ctx, "CREATE TABLE " + db + ".t (id INT PRIMARY KEY)"));
  ASSERT_TRUE((*admin)->Exec(ctx, "INSERT INTO " + db + ".t VALUES (1),(2),(3)"));
  struct Drop {
    dbconn::Pool* c;
    std::string db;
    ~Drop() { (void)c->Exec(base::Background(), "DROP DATABASE IF EXISTS " + db); }
  } drop{admin->get(), db};

  const std::string token = MakeToken(MakeUser("assistant", "admin"), "manage");
  Json server_args = {{"name", "primary"},
                      {"engine", "mysql"},
                      {"host", source.host},
                      {"port", source.port},
                      {"username", source.username}};
  if (!source.tls_mode.empty()) server_args["tls_mode"] = source.tls_mode;
  Json made = Tool(token, "create_server", server_args);
  ASSERT_FALSE(made.contains("isError")) << made.dump();
  const int64_t server_id = made["structuredContent"]["server"]["id"];
  EXPECT_EQ(made["structuredContent"]["finish_url"],
            "http://127.0.0.1/#/servers?edit=" + std::to_string(server_id));

  // The user enters the password in the web UI: here straight into the catalogue.
  auto stored = store_->GetServer(server_id);
  ASSERT_TRUE(stored.has_value());
  stored->password = source.password;
  ASSERT_TRUE(store_->UpdateServer(*stored));
  Json checked = Tool(token, "get_server", {{"server_id", server_id}, {"check_connection", true}});
  ASSERT_EQ(checked["structuredContent"]["connection"]["ok"], true) << checked.dump();

  const std::string path = (dir_ / "mcp-store").string();
  Json st =
      Tool(token, "create_storage", {{"name", "here"}, {"type", "local"}, {"config", {{"path", path}}}});
  ASSERT_FALSE(st.contains("isError")) << st.dump();
  const int64_t storage_id = st["structuredContent"]["id"];

  Json job = Tool(token, "create_job",
                  {{"name", "nightly"},
                   {"server_id", server_id},
                   {"method", "mysqldump"},
                   {"db_mode", "include"},
                   {"databases", {db}},
                   {"targets", {{{"storage_id", storage_id}}}}});
  ASSERT_FALSE(job.contains("isError")) << job.dump();
  const int64_t job_id = job["structuredContent"]["job"]["id"];

  Json started = Tool(token, "run_backup", {{"job_id", job_id}});
  ASSERT_FALSE(started.contains("isError")) << started.dump();
  const int64_t run_id = started["structuredContent"]["backup"]["id"];
  Json run;
  for (int i = 0; i < 1200; ++i) {
    run = Tool(token, "get_backup", {{"backup_id", run_id}})["structuredContent"];
    if (!run.contains("task") && run["run"]["status"] != "running" && run["run"]["status"] != "queued") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(run["run"]["status"], "success") << run.dump();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(bodies_.find(source.password), std::string::npos);
}

}  // namespace
}  // namespace brevane::api::testing
