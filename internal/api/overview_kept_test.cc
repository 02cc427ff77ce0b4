// The start page and the MCP overview keep what they made for as long as the catalogue and the
// routes' answers stay the same. After every kind of write the kept answer must be the exact bytes
// that a web API which never answered before makes from the same catalogue.

#include <gtest/gtest.h>

#include <functional>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class OverviewKeptTest : public ServicesTest {
 protected:
  // The answer of a web API over the same catalogue and services that has kept nothing yet.
  std::string Fresh(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& auth_header) {
    Server cold;
    auto clock = [this] { return Now(); };
    cold.cfg.data_dir = dir_.str();
    cold.store = store_.get();
    cold.version = srv_.version;
    cold.limiter = Server::NewAccountLimiter(clock);
    cold.ip_limit = Server::NewAddressLimiter(clock);
    cold.now = clock;
    cold.runner = srv_.runner;
    cold.sched = srv_.sched;
    cold.storage = srv_.storage;
    cold.tools = srv_.tools;
    httpx::Handler h = cold.Handler();
    auto req = httpx::NewRequest(method, target, body);
    req->header.Set("Host", "127.0.0.1");
    req->header.Set("Authorization", auth_header.substr(auth_header.find(' ') + 1));
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    req->remote_addr = "127.0.0.1:40000";
    httpx::ResponseRecorder rec;
    h(rec, *req);
    EXPECT_EQ(rec.code, 200) << rec.body;
    return rec.body;
  }
};

TEST_F(OverviewKeptTest, KeptAnswersAreTheFreshBytesAfterEveryWrite) {
  Start();
  const std::string token = MakeToken(MakeUser("watcher", "admin"), "full");
  store::Server srv = MakeServer("db");
  store::Job job;
  job.uuid = "job-uuid-kept";
  job.name = "Kept";
  job.server_id = srv.id;
  job.method = "mysqldump";
  job.schedule = "0 3 * * *";
  job.enabled = true;
  ASSERT_TRUE(store_->CreateJob(job).has_value());
  store::Storage disk = LocalStorage("disk");
  const std::string overview =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_overview","arguments":{}}})";

  struct Change {
    const char* what;
    std::function<void()> apply;
    const char* shows;  // a text the answers have after the change
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, "\"Kept\""},
      {"a new run",
       [&] {
         MakeRun(job, disk, {{"a.sql", "first"}});
       },
       "\"last_status\":\"success\""},
      {"a renamed job",
       [&] {
         store::Job j = store_->GetJob(job.id).value();
         j.name = "Kept renamed";
         ASSERT_TRUE(store_->UpdateJob(j).has_value());
       },
       "Kept renamed"},
      {"another job",
       [&] {
         store::Job j;
         j.uuid = "job-uuid-other";
         j.name = "Other";
         j.server_id = srv.id;
         j.method = "mysqldump";
         ASSERT_TRUE(store_->CreateJob(j).has_value());
       },
       "\"Other\""},
      {"a time zone",
       [&] {
         store::Settings s = store_->GetSettings();
         s.timezone = "Asia/Kathmandu";
         ASSERT_TRUE(store_->SaveSettings(s).has_value());
       },
       "\"daily\""},
      {"a failed drill",
       [&] {
         store::Drill d;
         d.job_id = job.id;
         d.name = "nightly check";
         d.target_server_id = srv.id;
         ASSERT_TRUE(store_->CreateDrill(d).has_value());
         store::DrillRun r;
         r.drill_id = d.id;
         r.job_id = job.id;
         r.target_server_id = srv.id;
         r.status = "failed";
         r.trigger = "manual";
         r.triggered_by = "watcher";
         r.started_at = Now();
         ASSERT_TRUE(store_->CreateDrillRun(r).has_value());
         r.finished_at = Now();
         r.error = "the sandbox refused the restore";
         ASSERT_TRUE(store_->UpdateDrillRun(r).has_value());
       },
       "the sandbox refused the restore"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply();
    // Twice each: the first answer after the change is made, the second may be the kept one.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Response dash = Do("GET", "/api/dashboard", "", {token});
      ASSERT_EQ(dash.status, 200) << dash.body;
      EXPECT_EQ(dash.body, Fresh("GET", "/api/dashboard", "", token));
      EXPECT_NE(dash.body.find(c.shows), std::string::npos) << dash.body;
      Response mcp = Do("POST", "/api/mcp", overview, {token});
      ASSERT_EQ(mcp.status, 200) << mcp.body;
      EXPECT_EQ(mcp.body, Fresh("POST", "/api/mcp", overview, token));
      Json parsed = Json::parse(mcp.body);
      EXPECT_FALSE(parsed["result"].value("isError", false)) << mcp.body;
      // The overview leaves the chart out: the zone shows in the dashboard's days alone.
      if (std::string_view(c.what) != "a time zone") {
        EXPECT_NE(parsed["result"]["content"][0]["text"].get<std::string>().find(c.shows), std::string::npos)
            << mcp.body;
      }
    }
  }
}

}  // namespace
}  // namespace brevane::api::testing
