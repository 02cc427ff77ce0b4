// The MCP setup tools over real HTTP: who may use them, the arguments they refuse (unknown keys
// and every secret), the defaults they fill in, and what their answers tell the assistant to do.

#include <gtest/gtest.h>

#include "internal/api/mcp.h"
#include "internal/api/web_fixture_test.h"

namespace brevane::api::testing {
namespace {

class McpSetupTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
    admin_ = MakeUser("ada", "admin");
    manage_ = MakeToken(admin_, "manage");
  }

  Json Tool(const std::string& token, const std::string& name, const Json& args,
            const std::string& host = "127.0.0.1") {
    Json msg = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    std::string body = msg.dump();
    std::string req = "POST /api/mcp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    Response r = RawRequest(port_, req);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON()["result"];
  }
  static std::string Text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
  static bool Failed(const Json& result) { return result.contains("isError") && result["isError"] == true; }

  // A server and a local storage made with the tools, for the job cases.
  void MakeServerAndStorage() {
    Json s = Tool(manage_, "create_server",
                  {{"name", "db1"}, {"engine", "mysql"}, {"host", "127.0.0.1"}, {"username", "backup"}});
    ASSERT_FALSE(Failed(s)) << Text(s);
    server_id_ = s["structuredContent"]["server"]["id"].get<int64_t>();
    Json st = Tool(manage_, "create_storage",
                   {{"name", "here"}, {"type", "local"}, {"config", {{"path", (dir_ / "store").string()}}}});
    ASSERT_FALSE(Failed(st)) << Text(st);
    storage_id_ = st["structuredContent"]["id"].get<int64_t>();
  }
  Json JobArgs() const {
    return {{"name", "nightly"},
            {"server_id", server_id_},
            {"method", "mysqldump"},
            {"targets", Json::array({{{"storage_id", storage_id_}}})}};
  }

  store::User admin_;
  std::string manage_;
  int64_t server_id_ = 0, storage_id_ = 0;
};

TEST_F(McpSetupTest, OnlyAManageTokenChangesRecords) {
  for (const std::string access : {"read", "full"}) {
    Json r = Tool(MakeToken(admin_, access), "create_server", {{"name", "db1"}, {"username", "backup"}});
    ASSERT_TRUE(Failed(r)) << access;
    EXPECT_NE(Text(r).find("Manage"), std::string::npos) << access << ": " << Text(r);
  }
  EXPECT_TRUE(store_->ListServers()->empty());
}

TEST_F(McpSetupTest, UnknownArgumentsAndSecretsAreRefusedAndNothingIsSaved) {
  MakeServerAndStorage();
  struct Case {
    std::string name;
    std::string tool;
    Json args;
    std::string error;  // a part of the tool's error text
  };
  Json with_pass = JobArgs();
  with_pass["passphrase"] = "s3cret";
  Json with_pre = JobArgs();
  with_pre["options"] = {{"pre_command", "rm -rf /"}};
  Json with_keep = JobArgs();
  with_keep["targets"][0]["keep"] = 3;
  const std::vector<Case> cases = {
      {"server password",
       "create_server",
       {{"name", "x"}, {"username", "u"}, {"password", "p"}},
       "unknown argument password"},
      {"job passphrase", "create_job", with_pass, "unknown argument passphrase"},
      {"job pre-command", "create_job", with_pre, "unknown argument options.pre_command"},
      {"target member", "create_job", with_keep, "unknown argument targets[0].keep"},
      {"s3 secret key",
       "create_storage",
       {{"name", "s"}, {"type", "s3"}, {"config", {{"bucket", "b"}, {"secret_access_key", "k"}}}},
       "is a secret, and secrets never go through MCP"},
      {"unknown storage type",
       "create_storage",
       {{"name", "s"}, {"type", "s4"}},
       "unknown storage type \"s4\""},
      {"unknown storage setting",
       "create_storage",
       {{"name", "s"}, {"type", "local"}, {"config", {{"colour", "red"}}}},
       "has no setting \"colour\""},
      {"job id as text", "update_job", {{"job_id", "1"}}, "job_id must be a positive number"},
      {"job id zero", "update_job", {{"job_id", 0}}, "job_id must be a positive number"},
      {"job id missing", "update_job", Json::object(), "job_id must be a positive number"},
  };
  for (const auto& c : cases) {
    Json r = Tool(manage_, c.tool, c.args);
    ASSERT_TRUE(Failed(r)) << c.name;
    EXPECT_NE(Text(r).find(c.error), std::string::npos) << c.name << ": " << Text(r);
  }
  EXPECT_EQ(store_->ListServers()->size(), 1u);
  EXPECT_EQ(store_->ListStorages()->size(), 1u);
  EXPECT_TRUE(store_->ListJobs()->empty());
}

TEST_F(McpSetupTest, AStorageTypeThatNeedsASecretIsSentToTheWebUI) {
  Json r = Tool(manage_, "create_storage", {{"name", "b2"}, {"type", "b2"}, {"config", {{"bucket", "x"}}}});
  ASSERT_TRUE(Failed(r));
  EXPECT_NE(Text(r).find("a secret that never goes through MCP"), std::string::npos) << Text(r);
  EXPECT_NE(Text(r).find("http://127.0.0.1/#/storages"), std::string::npos) << Text(r);
  EXPECT_TRUE(store_->ListStorages()->empty());
}

TEST_F(McpSetupTest, WithoutABaseURLARefusalNamesThePathAndHowToSetOne) {
  Json r = Tool(manage_, "create_storage", {{"name", "b2"}, {"type", "b2"}, {"config", {{"bucket", "x"}}}},
                "nas.lan:8080");
  ASSERT_TRUE(Failed(r));
  EXPECT_NE(Text(r).find("in the web UI: /#/storages (no base URL is set"), std::string::npos) << Text(r);
  EXPECT_EQ(Text(r).find("nas.lan"), std::string::npos) << Text(r);
}

TEST_F(McpSetupTest, AnEncryptedJobIsMadePausedAndUnencryptedWithTheWayToFinish) {
  MakeServerAndStorage();
  Json args = JobArgs();
  args["encrypt"] = true;
  Json r = Tool(manage_, "create_job", args);
  ASSERT_FALSE(Failed(r)) << Text(r);
  const Json& out = r["structuredContent"];
  auto jobs = *store_->ListJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].enabled);
  EXPECT_FALSE(jobs[0].encrypt);
  EXPECT_NE(out["next_step"].get<std::string>().find("turn on encryption"), std::string::npos);
  EXPECT_EQ(out["finish_url"], "http://127.0.0.1/#/jobs/" + std::to_string(jobs[0].id) + "/edit");

  // Without encrypt the form's defaults apply and the job runs on its schedule.
  Json plain = JobArgs();
  plain["name"] = "plain";
  Json p = Tool(manage_, "create_job", plain);
  ASSERT_FALSE(Failed(p)) << Text(p);
  EXPECT_FALSE(p["structuredContent"].contains("next_step"));
  auto job = store_->GetJob(p["structuredContent"]["job"]["id"].get<int64_t>());
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->enabled);
  EXPECT_EQ(job->schedule, "0 2 * * *");
  EXPECT_EQ(job->retention.keep_last, 7);
}

TEST_F(McpSetupTest, UpdateJobChangesOnlyWhatIsGivenAndKeepsTheCommands) {
  MakeServerAndStorage();
  Json c = Tool(manage_, "create_job", JobArgs());
  ASSERT_FALSE(Failed(c)) << Text(c);
  int64_t id = c["structuredContent"]["job"]["id"].get<int64_t>();
  // Commands are set in the web UI; an MCP change must not drop them.
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job.has_value());
  job->options.pre_command = "echo before";
  job->options.post_command = "echo after";
  ASSERT_TRUE(store_->UpdateJob(*job).has_value());

  Json u = Tool(manage_, "update_job", {{"job_id", id}, {"schedule", "30 3 * * *"}, {"enabled", false}});
  ASSERT_FALSE(Failed(u)) << Text(u);
  EXPECT_EQ(u["structuredContent"]["changed"], Json::array({"enabled", "schedule"}));
  auto after = store_->GetJob(id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->schedule, "30 3 * * *");
  EXPECT_FALSE(after->enabled);
  EXPECT_EQ(after->options.pre_command, "echo before");
  EXPECT_EQ(after->options.post_command, "echo after");
  EXPECT_EQ(after->name, "nightly");
  EXPECT_EQ(after->retention.keep_last, 7);
}

TEST_F(McpSetupTest, AGroupOfSettingsThatIsNotAnObjectIsRefusedAndTheJobKeepsEverything) {
  MakeServerAndStorage();
  Json c = Tool(manage_, "create_job", JobArgs());
  ASSERT_FALSE(Failed(c)) << Text(c);
  int64_t id = c["structuredContent"]["job"]["id"].get<int64_t>();
  // What only the web UI sets, and settings MCP could change but was not asked to.
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job.has_value());
  job->options.pre_command = "echo before";
  job->options.post_command = "echo after";
  job->options.extra_args = "--single-transaction";
  job->options.chunk_rows = 1234;
  job->options.binlog_rotate_minutes = 9;
  job->options.verify_mode = "all";
  job->retention.keep_last = 5;
  job->retention.keep_weekly = 4;
  ASSERT_TRUE(store_->UpdateJob(*job).has_value());
  const store::Job before = *store_->GetJob(id);

  for (const std::string member : {"options", "retention"})
    for (const Json& bad : {Json(nullptr), Json("all"), Json(3), Json::array(), Json(false)}) {
      SCOPED_TRACE(member + " = " + bad.dump());
      Json u = Tool(manage_, "update_job", {{"job_id", id}, {member, bad}, {"enabled", false}});
      ASSERT_TRUE(Failed(u)) << u.dump();
      EXPECT_EQ(Text(u), member +
                             " must be an object of the settings to change (those not given stay), not " +
                             std::string(bad.type_name()));
      Json made = Tool(manage_, "create_job", [&] {
        Json a = JobArgs();
        a["name"] = "other";
        a[member] = bad;
        return a;
      }());
      EXPECT_TRUE(Failed(made)) << made.dump();
    }
  auto after = store_->GetJob(id);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->enabled);
  EXPECT_EQ(after->options.pre_command, "echo before");
  EXPECT_EQ(after->options.post_command, "echo after");
  EXPECT_EQ(after->options.extra_args, "--single-transaction");
  EXPECT_EQ(after->options.chunk_rows, 1234);
  EXPECT_EQ(after->options.binlog_rotate_minutes, 9);
  EXPECT_EQ(after->options.verify_mode, "all");
  EXPECT_TRUE(after->options.routines);
  EXPECT_EQ(after->retention.keep_last, 5);
  EXPECT_EQ(after->retention.keep_weekly, 4);
  EXPECT_EQ(after->updated_at, before.updated_at);
  EXPECT_EQ(store_->ListJobs()->size(), 1u);

  // An object changes only its keys; the rest stays.
  Json u = Tool(manage_, "update_job",
                {{"job_id", id}, {"options", {{"bwlimit", "10M"}}}, {"retention", {{"keep_days", 3}}}});
  ASSERT_FALSE(Failed(u)) << Text(u);
  EXPECT_EQ(u["structuredContent"]["changed"], Json::array({"options", "retention"}));
  after = store_->GetJob(id);
  EXPECT_EQ(after->options.bwlimit, "10M");
  EXPECT_EQ(after->options.pre_command, "echo before");
  EXPECT_EQ(after->options.extra_args, "--single-transaction");
  EXPECT_EQ(after->options.chunk_rows, 1234);
  EXPECT_EQ(after->retention.keep_last, 5);
  EXPECT_EQ(after->retention.keep_days, 3);

  // The drills' options alike.
  Json d = Tool(manage_, "create_drill",
                {{"name", "w"}, {"job_id", id}, {"target_server_id", server_id_}, {"options", nullptr}});
  EXPECT_TRUE(Failed(d)) << d.dump();
  EXPECT_TRUE(store_->ListDrills(0)->empty());
}

TEST_F(McpSetupTest, EveryScheduleFormTheDescriptionsOfferIsOneTheRoutesTake) {
  MakeServerAndStorage();
  Response list = Do("POST", "/api/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {manage_});
  const Json tools = list.JSON()["result"]["tools"];
  for (const auto& t : tools) {
    const Json& props = t["inputSchema"]["properties"];
    for (auto p = props.begin(); p != props.end(); ++p) {
      if (p.key().find("schedule") == std::string::npos) continue;
      const std::string desc = p.value()["description"].get<std::string>();
      // Every word such as @daily that a description offers must be a schedule the routes take.
      for (size_t at = desc.find('@'); at != std::string::npos; at = desc.find('@', at + 1)) {
        size_t end = at + 1;
        while (end < desc.size() && std::isalpha(static_cast<unsigned char>(desc[end]))) ++end;
        const std::string word = desc.substr(at, end - at);
        Json pv = Tool(manage_, "preview_schedule", {{"expr", word}});
        EXPECT_EQ(pv["structuredContent"]["valid"], true)
            << t["name"] << "." << p.key() << " offers " << word;
      }
    }
  }
  // The way the descriptions name for "no schedule" works for jobs and drills alike.
  Json args = JobArgs();
  args["schedule"] = "";
  Json j = Tool(manage_, "create_job", args);
  ASSERT_FALSE(Failed(j)) << Text(j);
  int64_t job_id = j["structuredContent"]["job"]["id"].get<int64_t>();
  EXPECT_EQ(store_->GetJob(job_id)->schedule, "");
  Json d =
      Tool(manage_, "create_drill",
           {{"name", "by hand"}, {"job_id", job_id}, {"target_server_id", server_id_}, {"schedule", ""}});
  ASSERT_FALSE(Failed(d)) << Text(d);
  EXPECT_EQ(store_->ListDrills(0)->at(0).schedule, "");
}

TEST_F(McpSetupTest, LinksNameThisServerOnlyOrTheBaseURL) {
  struct Case {
    std::string host;
    std::string base_url;
    std::string finish;  // empty: no link at all
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "", "http://127.0.0.1/#/servers?edit="},
      {"localhost:8080", "", "http://localhost:8080/#/servers?edit="},
      {"evil.example", "", "/#/servers?edit="},
      {"evil.example", "https://backup.example.org", "https://backup.example.org/#/servers?edit="},
  };
  int n = 0;
  for (const auto& c : cases) {
    store::Settings set = store_->GetSettings();
    set.base_url = c.base_url;
    ASSERT_TRUE(store_->SaveSettings(set));
    Json r = Tool(manage_, "create_server",
                  {{"name", "db" + std::to_string(++n)}, {"host", "127.0.0.1"}, {"username", "u"}}, c.host);
    ASSERT_FALSE(Failed(r)) << Text(r);
    const Json& out = r["structuredContent"];
    // The finish_url the description promises is always there; without a base URL and a Host that
    // names this server it is a path, and the answer says so and how to make it whole.
    EXPECT_EQ(out["finish_url"], c.finish + std::to_string(out["server"]["id"].get<int64_t>())) << c.host;
    if (c.finish.starts_with("/")) {
      EXPECT_NE(out["link_note"].get<std::string>().find("no base URL is set"), std::string::npos);
      EXPECT_NE(out["link_note"].get<std::string>().find("Base URL"), std::string::npos);
    } else {
      EXPECT_FALSE(out.contains("link_note")) << c.host;
    }
    EXPECT_EQ(Text(r).find("evil.example"), std::string::npos) << c.host;
  }
}

}  // namespace
}  // namespace brevane::api::testing
