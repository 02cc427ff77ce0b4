// The drills API over real HTTP: validation of drill definitions, views, manual starts mapped to
// their statuses, drill runs with their task, log and cancellation. The runner is real; its
// sandbox is a closed port, so a started drill fails at its first look at the sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "internal/api/web_fixture_test.h"
#include "internal/engine/tools.h"
#include "internal/runner/runner.h"

namespace brevane::api::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DrillsAPITest : public WebTest {
 protected:
  void Configure(Server& s) override {
    runner_ =
        std::make_unique<runner::Runner>(store_.get(), nullptr, &tools_, nullptr, dir_.str(), "1.2.3-test");
    runner_->slot_poll = 50ms;
    s.runner = runner_.get();
  }
  void SetUp() override {
    WebTest::SetUp();
    Start();
    auto op = MakeUser("olga", "operator");
    auto so = MakeSession(op);
    op_ = {so.cookie, so.csrf};
    auto viewer = MakeUser("vic", "viewer");
    auto sv = MakeSession(viewer);
    viewer_ = {sv.cookie, sv.csrf};

    source_.name = "source";
    source_.host = "127.0.0.1";
    source_.port = 1;
    source_.username = "u";
    ASSERT_TRUE(store_->CreateServer(source_));
    sandbox_ = source_;
    sandbox_.id = 0;
    sandbox_.name = "sandbox";
    sandbox_.host = "db2.example";
    ASSERT_TRUE(store_->CreateServer(sandbox_));
    pg_ = source_;
    pg_.id = 0;
    pg_.name = "pg";
    pg_.engine = "postgres";
    pg_.port = 5432;
    ASSERT_TRUE(store_->CreateServer(pg_));
    job_ = MakeJob("Shop", "mysqldump");
  }
  void TearDown() override {
    WebTest::TearDown();
    if (runner_) runner_->Shutdown(30s);
  }

  store::Job MakeJob(const std::string& name, const std::string& method, bool single_file = false) {
    store::Job j;
    j.uuid = auth::RandomToken(16);
    j.name = name;
    j.server_id = source_.id;
    j.method = method;
    j.options.single_file = single_file;
    EXPECT_TRUE(store_->CreateJob(j));
    return j;
  }
  // A successful backup run of the job with one stored copy.
  store::Run MakeRun(const store::Job& job) {
    if (storage_.id == 0) {
      storage_.name = "local";
      storage_.type = "local";
      storage_.config["path"] = (std::filesystem::path(dir_.str()) / "st").string();
      EXPECT_TRUE(store_->CreateStorage(storage_));
    }
    store::Run r;
    r.uuid = auth::RandomToken(16);
    r.job_id = job.id;
    r.job_uuid = job.uuid;
    r.job_name = job.name;
    r.job_slug = "shop-" + std::to_string(job.id);
    r.server_id = source_.id;
    r.method = job.method;
    r.status = store::RunStatus::kSuccess;
    r.started_at = Now();
    r.dir_name = "20260101-000000-full";
    store::DBEntry shop;
    shop.name = "shop";
    r.databases = {shop};
    EXPECT_TRUE(store_->CreateRun(r));
    store::RunLocation l;
    l.run_id = r.id;
    l.storage_id = storage_.id;
    l.storage_name = storage_.name;
    l.storage_type = storage_.type;
    l.path = r.RelDir();
    l.status = store::LocationStatus::kOk;
    EXPECT_TRUE(store_->AddLocation(l));
    return r;
  }
  Json Body(std::function<void(Json&)> change = nullptr) {
    Json b = {{"name", "Nightly drill"},
              {"job_id", job_.id},
              {"target_server_id", sandbox_.id},
              {"schedule", "0 3 * * *"},
              {"enabled", true}};
    if (change) change(b);
    return b;
  }
  Response Post(const std::string& path, const Json& body) { return Do("POST", path, body.dump(), op_); }
  Json WaitRun(int64_t id) {
    for (int i = 0; i < 400; ++i) {
      Json got = Do("GET", "/api/drill-runs/" + std::to_string(id), "", viewer_).JSON();
      if (got["drill_run"]["status"] != "running" && !got.contains("task")) return got["drill_run"];
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "drill run " << id << " did not end";
    return {};
  }

  engine::Tools tools_;
  std::unique_ptr<runner::Runner> runner_;
  std::vector<std::string> op_, viewer_;
  store::Server source_, sandbox_, pg_;
  store::Storage storage_;
  store::Job job_;
};

TEST_F(DrillsAPITest, DefinitionsAreValidatedBeforeTheyAreStored) {
  auto physical = MakeJob("Phys", "physical");
  auto single = MakeJob("Single", "mysqldump", true);
  std::string name100;
  for (int i = 0; i < 100; ++i) name100 += "\xc3\xa9";
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::string error;
  } cases[] = {
      {"no name", [](Json& b) { b["name"] = "  "; }, "drill name is required"},
      {"101 letters", [&](Json& b) { b["name"] = name100 + "x"; },
       "the drill name is too long (max 100 characters)"},
      {"no job", [](Json& b) { b["job_id"] = 999; }, "job does not exist"},
      {"physical",
       [&](Json& b) {
         b["job_id"] = physical.id;
         b["target_server_id"] = 999;
       },
       "restore drills test logical backups (mysqldump, mydumper, pg_dump); physical backups are not "
       "supported yet"},
      {"single file", [&](Json& b) { b["job_id"] = single.id; },
       "the job writes one file for all databases, which restores under the original names only \xe2\x80\x94 "
       "turn off "
       "\"One file for all databases\" to drill its backups"},
      {"no sandbox", [](Json& b) { b["target_server_id"] = 999; }, "sandbox server does not exist"},
      {"bad cron", [](Json& b) { b["schedule"] = "61 * * * *"; }, "schedule: invalid cron expression: "},
      {"too many",
       [](Json& b) {
         b["assertions"] = Json::array();
         for (int i = 0; i < 51; ++i) b["assertions"].push_back({{"sql", ""}});
       },
       "too many assertions (max 50)"},
      {"no sql",
       [](Json& b) {
         b["assertions"] = {{{"name", "Rows"}, {"sql", " ; "}}};
       },
       "assertion \"Rows\": the query is empty"},
      {"write",
       [](Json& b) {
         b["assertions"] = {{{"sql", "DELETE FROM t"}}};
       },
       "assertion \"Assertion 1\": an assertion must be one SELECT (or WITH \xe2\x80\xa6 SELECT) query"},
      {"outfile",
       [](Json& b) {
         b["assertions"] = {{{"sql", "SELECT 1 INTO  OUTFILE '/tmp/x'"}}};
       },
       "assertion \"Assertion 1\": an assertion cannot write files"},
      {"two",
       [](Json& b) {
         b["assertions"] = {{{"sql", "SELECT 1; SELECT 2"}}};
       },
       "assertion \"Assertion 1\": an assertion must be a single statement"},
      {"exact",
       [](Json& b) {
         b["options"] = {{"row_counts", "exact"}};
       },
       "invalid row count mode (accepted: empty for exact counts, or \"estimate\")"},
      {"engine", [&](Json& b) { b["target_server_id"] = pg_.id; },
       "the sandbox pg is not a MySQL server like the job's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = Post("/api/drills", Body(c.change));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_THAT(r.Error(), StartsWith(c.error));
  }
  auto listed = store_->ListDrills(0);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // Accepted: cleaned lists, named assertions, options brought within their bounds.
  Response ok =
      Post("/api/drills", Body([&](Json& b) {
             b["name"] = "  " + name100 + " ";
             b["databases"] = {" shop ", "", "shop", "crm"};
             b["assertions"] = {{{"sql", "SELECT 1;"}}, {{"name", ""}, {"sql", ""}}, {{"sql", " SELECT 2 "}}};
             b["options"] = {{"threads", 40}, {"max_rto_minutes", -5}, {"row_counts", "estimate"}};
           }));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json v = ok.JSON();
  EXPECT_EQ(v["drill"]["name"], name100);
  EXPECT_EQ(v["drill"]["databases"], Json({"shop", "crm"}));
  ASSERT_EQ(v["drill"]["assertions"].size(), 2u);
  EXPECT_EQ(v["drill"]["assertions"][0]["name"], "Assertion 1");
  EXPECT_EQ(v["drill"]["assertions"][0]["sql"], "SELECT 1;");
  EXPECT_EQ(v["drill"]["assertions"][1]["name"], "Assertion 3");
  EXPECT_EQ(v["drill"]["options"]["threads"], 32);
  EXPECT_EQ(v["drill"]["options"]["max_rto_minutes"], 0);
  EXPECT_EQ(v["drill"]["options"]["row_counts"], "");  // mysqldump gives no estimates
  EXPECT_EQ(v["drill"]["job_name"], "Shop");
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["same_server"], false);
  EXPECT_FALSE(v.contains("last_run"));
  EXPECT_FALSE(v.contains("problem"));
  const int64_t id = v["drill"]["id"];

  // Update and list by job; a viewer may read but not change.
  Response up = Do("PUT", "/api/drills/" + std::to_string(id), Body([&](Json& b) {
                                                                 b["name"] = "Renamed";
                                                                 b["target_server_id"] = source_.id;
                                                               }).dump(),
                   op_);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.JSON()["drill"]["name"], "Renamed");
  EXPECT_EQ(up.JSON()["same_server"], true);
  EXPECT_EQ(Do("PUT", "/api/drills/999", Body().dump(), op_).status, 404);
  EXPECT_EQ(Do("PUT", "/api/drills/" + std::to_string(id), Body().dump(), viewer_).status, 403);
  EXPECT_EQ(Do("GET", "/api/drills?job_id=" + std::to_string(job_.id), "", viewer_).JSON().size(), 1u);
  EXPECT_EQ(Do("GET", "/api/drills?job_id=" + std::to_string(physical.id), "", viewer_).JSON().size(), 0u);
  EXPECT_EQ(Do("GET", "/api/drills/" + std::to_string(id), "", viewer_).JSON()["drill"]["name"], "Renamed");
  EXPECT_EQ(Do("GET", "/api/drills/999", "", viewer_).status, 404);
}

TEST_F(DrillsAPITest, TheRunDetailTellsWhichDrillOfTheJobIsRunning) {
  // Two drills of the job, the second started: its drill run gets id 1 while the drill has id 2,
  // so a lookup by the wrong id would mark the other drill as the running one.
  Response first = Post("/api/drills", Body([](Json& b) { b["name"] = "Idle drill"; }));
  ASSERT_EQ(first.status, 200) << first.body;
  Response second = Post("/api/drills", Body([](Json& b) { b["name"] = "Busy drill"; }));
  ASSERT_EQ(second.status, 200) << second.body;
  const int64_t idle = first.JSON()["drill"]["id"], busy = second.JSON()["drill"]["id"];
  auto s = store_->GetSettings();
  s.max_concurrent = 1;
  ASSERT_TRUE(store_->SaveSettings(s));
  auto holder = base::WithCancel(base::Background());
  ASSERT_TRUE(runner_->acquire(holder));
  auto run = MakeRun(job_);
  Response started = Post("/api/drills/" + std::to_string(busy) + "/run", {{"run_id", run.id}});
  ASSERT_EQ(started.status, 200) << started.body;
  const int64_t drill_run = started.JSON()["id"];
  ASSERT_NE(drill_run, busy);

  Json detail = Do("GET", "/api/runs/" + std::to_string(run.id), "", viewer_).JSON();
  std::map<int64_t, bool> running;
  for (const Json& d : detail["drills"]) running[d["id"].get<int64_t>()] = d["running"].get<bool>();
  EXPECT_EQ(running, (std::map<int64_t, bool>{{idle, false}, {busy, true}})) << detail["drills"].dump();
  ASSERT_EQ(detail["drill_runs"].size(), 1u);
  EXPECT_EQ(detail["drill_runs"][0]["status"], "running");

  EXPECT_EQ(Post("/api/drill-runs/" + std::to_string(drill_run) + "/cancel", Json::object()).status, 200);
  EXPECT_EQ(WaitRun(drill_run)["status"], "canceled");
  runner_->release();
  detail = Do("GET", "/api/runs/" + std::to_string(run.id), "", viewer_).JSON();
  for (const Json& d : detail["drills"]) EXPECT_FALSE(d["running"].get<bool>()) << d.dump();
}

TEST_F(DrillsAPITest, ManualRunsMapTheRunnersAnswersAndRunsCanBeFollowedAndCancelled) {
  Response made = Post("/api/drills", Body());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = std::to_string(made.JSON()["drill"]["id"].get<int64_t>());

  // No backup yet; a run of another job; a missing run.
  Response none = Do("POST", "/api/drills/" + id + "/run", "", op_, false);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Error(), "the job has no successful backup yet");
  auto other = MakeRun(MakeJob("Other", "mysqldump"));
  Response foreign = Post("/api/drills/" + id + "/run", {{"run_id", other.id}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.Error(), "this backup belongs to another job");
  EXPECT_EQ(Post("/api/drills/" + id + "/run", {{"run_id", 99999}}).status, 404);
  EXPECT_EQ(Post("/api/drills/999/run", Json::object()).status, 404);

  // The only execution slot is taken: the drill waits for it and can be seen, refused a second
  // time and cancelled.
  auto s = store_->GetSettings();
  s.max_concurrent = 1;
  ASSERT_TRUE(store_->SaveSettings(s));
  auto holder = base::WithCancel(base::Background());
  ASSERT_TRUE(runner_->acquire(holder));
  auto run = MakeRun(job_);
  Response started = Do("POST", "/api/drills/" + id + "/run", "not json", op_);
  ASSERT_EQ(started.status, 200) << started.body;
  Json dr = started.JSON();
  EXPECT_EQ(dr["status"], "running");
  EXPECT_EQ(dr["run_id"], run.id);
  EXPECT_EQ(dr["triggered_by"], "olga");
  EXPECT_EQ(dr["databases"][0]["temp"], "shop__drill_" + std::to_string(dr["id"].get<int64_t>()));
  const std::string rid = std::to_string(dr["id"].get<int64_t>());
  Response again = Post("/api/drills/" + id + "/run", Json::object());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Error(), "this drill is already running");
  Json got = Do("GET", "/api/drill-runs/" + rid, "", viewer_).JSON();
  EXPECT_EQ(got["task"]["key"], "drill:" + rid);
  EXPECT_EQ(Do("GET", "/api/drills/" + id, "", viewer_).JSON()["running"], true);
  Response busy = Do("DELETE", "/api/drills/" + id, "", op_);
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.Error(), "the drill is running \xe2\x80\x94 cancel it first");
  EXPECT_EQ(Post("/api/drill-runs/" + rid + "/cancel", Json::object()).status, 200);
  Json canceled = WaitRun(std::stoll(rid));
  EXPECT_EQ(canceled["status"], "canceled");
  Response late = Post("/api/drill-runs/" + rid + "/cancel", Json::object());
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.Error(), "the drill is no longer running");
  runner_->release();

  // With a free slot the run reaches the sandbox, which does not answer.
  Response second = Post("/api/drills/" + id + "/run", {{"run_id", run.id}});
  ASSERT_EQ(second.status, 200) << second.body;
  Json failed = WaitRun(second.JSON()["id"].get<int64_t>());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_THAT(failed["error"].get<std::string>(),
              StartsWith("could not connect to the sandbox with its restore account: "));
  const std::string fid = std::to_string(failed["id"].get<int64_t>());
  Json log = Do("GET", "/api/drill-runs/" + fid + "/log?tail=1", "", viewer_).JSON();
  EXPECT_THAT(log["data"].get<std::string>(), HasSubstr("DRILL FAILED: could not connect to the sandbox"));
  EXPECT_EQ(log["next"], log["data"].get<std::string>().size());
  Json rest =
      Do("GET", "/api/drill-runs/" + fid + "/log?offset=" + std::to_string(log["next"].get<int64_t>()), "",
         viewer_)
          .JSON();
  EXPECT_EQ(rest["data"], "");
  Json view = Do("GET", "/api/drills/" + id, "", viewer_).JSON();
  EXPECT_EQ(view["last_run"]["id"], failed["id"]);
  EXPECT_EQ(view["last_run"]["status"], "failed");
  EXPECT_TRUE(view.contains("next_at") == false);  // no scheduler in this server

  // Lists: filters, paging and the cap on the page size.
  Json page = Do("GET", "/api/drill-runs?drill_id=" + id + "&limit=1000", "", viewer_).JSON();
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], failed["id"]);
  EXPECT_EQ(Do("GET", "/api/drill-runs?limit=1&offset=1", "", viewer_).JSON()["items"][0]["id"],
            canceled["id"]);
  EXPECT_EQ(Do("GET", "/api/drill-runs?run_id=" + std::to_string(other.id), "", viewer_).JSON()["total"], 0);
  EXPECT_EQ(Do("GET", "/api/drill-runs/999", "", viewer_).status, 404);

  EXPECT_EQ(Do("DELETE", "/api/drills/" + id, "", op_).status, 200);
  EXPECT_EQ(Do("GET", "/api/drills/" + id, "", viewer_).status, 404);
  auto audit = store_->ListAudit(100, 0, "");
  ASSERT_TRUE(audit);
  {
    std::vector<std::string> actions;
    for (const auto& e : audit->entries) actions.push_back(e.action);
    EXPECT_THAT(actions,
                ::testing::IsSupersetOf({"drill_create", "drill_run", "drill_cancel", "drill_delete"}));
  }
}

}  // namespace
}  // namespace brevane::api::testing
