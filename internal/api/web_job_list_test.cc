// The full job list answers, job by job, what the single job's view answers: its newest run and its
// newest drill run, read for all jobs at once, are the same ones.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class JobListTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    admin_ = MakeSession(MakeUser("ada", "admin"));
    server_ = MakeServer("db1");
    st_ = LocalStorage("one");
  }
  store::Job NewJob(const std::string& name, bool enabled, const std::string& schedule) {
    Json body{{"name", name},          {"server_id", server_.id},
              {"method", "mysqldump"}, {"db_mode", "all"},
              {"schedule", schedule},  {"targets", Json::array({Json{{"storage_id", st_.id}}})},
              {"enabled", enabled}};
    Response r = Do("POST", "/api/jobs", body.dump(), {admin_.cookie, admin_.csrf});
    EXPECT_EQ(r.status, 200) << r.body;
    return store_->GetJob(r.JSON()["job"]["id"].get<int64_t>()).value();
  }
  void DrillRun(const store::Job& job, const std::string& status, const std::string& summary) {
    store::DrillRun d;
    d.job_id = job.id;
    d.job_name = job.name;
    d.status = status;
    d.started_at = std::chrono::floor<std::chrono::seconds>(Now());
    d.summary = summary;
    d.error = status == "failed" ? "the sandbox refused the connection" : "";
    ASSERT_TRUE(store_->CreateDrillRun(d).has_value());
  }

  SessionCreds admin_;
  store::Server server_;
  store::Storage st_;
};

TEST_F(JobListTest, EachJobOfTheListIsItsSingleView) {
  store::Job nightly = NewJob("nightly", true, "0 2 * * *");
  store::Job failing = NewJob("failing", true, "30 * * * *");
  store::Job paused = NewJob("paused", false, "0 3 * * *");
  store::Job fresh = NewJob("fresh", true, "@every 90m");  // no runs, no drills
  MakeRun(nightly, st_, {{"all.sql", "x"}});
  MakeRun(nightly, st_, {{"all.sql", "xy"}}, store::RunStatus::kPartial);
  MakeRun(failing, st_, {}, store::RunStatus::kSuccess);
  MakeRun(failing, st_, {}, store::RunStatus::kFailed);
  MakeRun(failing, st_, {}, store::RunStatus::kQueued);  // newest, but not shown as the last run
  MakeRun(paused, st_, {}, store::RunStatus::kCanceled);
  DrillRun(nightly, "success", "2 databases restored");
  DrillRun(nightly, "failed", "");
  DrillRun(paused, "running", "");

  Response list = Do("GET", "/api/jobs", "", {admin_.cookie, admin_.csrf});
  ASSERT_EQ(list.status, 200) << list.body;
  Json items = list.JSON();
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), 4u);
  std::string joined = "[";
  for (const Json& item : items) {
    const int64_t id = item["job"]["id"].get<int64_t>();
    Response one = Do("GET", "/api/jobs/" + std::to_string(id), "", {admin_.cookie, admin_.csrf});
    ASSERT_EQ(one.status, 200) << one.body;
    // The same bytes: the single answer is the list item followed by the line end.
    EXPECT_EQ(item.dump() + "\n", one.body) << id;
    if (joined.size() > 1) joined += ',';
    joined += one.body.substr(0, one.body.size() - 1);
  }
  // And the list's own bytes are those single answers, joined.
  EXPECT_EQ(list.body, joined + "]\n");
  auto of = [&](const store::Job& j) -> Json {
    for (const Json& item : items)
      if (item["job"]["id"] == j.id) return item;
    return Json();
  };
  EXPECT_EQ(of(failing)["last_run"]["status"], "failed");
  EXPECT_EQ(of(nightly)["last_run"]["status"], "partial");
  EXPECT_EQ(of(nightly)["last_drill"]["status"], "failed");
  EXPECT_EQ(of(paused)["last_drill"]["status"], "running");
  EXPECT_FALSE(of(fresh).contains("last_run"));
  EXPECT_FALSE(of(fresh).contains("last_drill"));
  EXPECT_TRUE(of(fresh).contains("next_run"));
  EXPECT_FALSE(of(paused).contains("next_run"));
}

// A page of the list, written as text, holds the single views of the jobs on it, byte for byte,
// and the count of the jobs its search keeps.
TEST_F(JobListTest, EachJobOfAPageIsItsSingleView) {
  store::Job nightly = NewJob("Nightly \"main\"", true, "0 2 * * *");
  store::Job failing = NewJob("failing", true, "30 * * * *");
  store::Job paused = NewJob("paused nightly", false, "0 3 * * *");
  NewJob("fresh", true, "@every 90m");
  MakeRun(nightly, st_, {{"all.sql", "x"}});
  MakeRun(failing, st_, {}, store::RunStatus::kFailed);
  DrillRun(paused, "running", "");
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    int64_t total;
  };
  const std::vector<Case> cases = {
      {"limit=2", {failing.id, store_->ListJobs().value()[1].id}, 4},
      {"limit=2&offset=2", {nightly.id, paused.id}, 4},
      {"q=NIGHTLY", {nightly.id, paused.id}, 2},
      {"q=nightly&offset=1", {paused.id}, 2},
      {"q=db1", {failing.id, store_->ListJobs().value()[1].id, nightly.id, paused.id}, 4},
      {"q=nothing", {}, 0},
      {"offset=9", {}, 4},
  };
  for (const Case& c : cases) {
    Response page = Do("GET", "/api/jobs?" + c.query, "", {admin_.cookie, admin_.csrf});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.Header("Content-Type"), "application/json; charset=utf-8");
    std::string want = "{\"items\":[";
    for (size_t i = 0; i < c.ids.size(); ++i) {
      Response one = Do("GET", "/api/jobs/" + std::to_string(c.ids[i]), "", {admin_.cookie, admin_.csrf});
      if (i > 0) want += ',';
      want += one.body.substr(0, one.body.size() - 1);
    }
    want += "],\"total\":" + std::to_string(c.total) + "}\n";
    EXPECT_EQ(page.body, want) << c.query;
  }
}

}  // namespace
}  // namespace brevane::api::testing
