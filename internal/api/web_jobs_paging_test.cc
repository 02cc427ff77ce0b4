// The job lists that the web UI reads a page at a time: the jobs list and the dashboard's job rows
// take a search text, a page size and an offset (the dashboard also a filter of the jobs that need
// a person); bad values are refused with a clear 400, and without any of them both answer every job
// as they always did.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class JobsPagingTest : public ServicesTest {
 protected:
  // Twelve jobs on two servers, named so that their order by name (letter case ignored) is the
  // order they are made in: "Alpha 00" ... "Alpha 05" on server "east-db", "beta 06" ... "beta 11"
  // on "West-DB". Job 3 failed last, job 7 is overdue (a good run older than its allowed age), job
  // 9 is disabled with a failed run (a paused job needs no one).
  void MakeFleet() {
    store::Server east = MakeServer("east-db");
    store::Server west = MakeServer("West-DB");
    store::Storage st = LocalStorage("disk");
    for (int i = 0; i < 12; ++i) {
      store::Job job;
      job.uuid = "job-uuid-" + std::to_string(i);
      job.name = fmt::format("{} {:02}", i < 6 ? "Alpha" : "beta", i);
      job.server_id = i < 6 ? east.id : west.id;
      job.method = "mysqldump";
      job.enabled = i != 9;
      if (i == 7) job.options.max_age_hours = 1;
      store::JobTarget t;
      t.storage_id = st.id;
      job.targets.push_back(t);
      ASSERT_TRUE(store_->CreateJob(job).has_value());
      job = store_->GetJob(job.id).value();
      if (i == 3 || i == 9) MakeRun(job, st, {{"a.sql", "x"}}, store::RunStatus::kFailed);
      if (i == 7) MakeRun(job, st, {{"a.sql", "x"}});
      names_.push_back(job.name);
    }
    Advance(std::chrono::hours(3));
  }

  static std::vector<std::string> Names(const Json& items, bool views) {
    std::vector<std::string> out;
    for (const auto& v : items)
      out.push_back(views ? v["job"]["name"].get<std::string>() : v["name"].get<std::string>());
    return out;
  }

  std::vector<std::string> names_;
};

TEST_F(JobsPagingTest, WithoutParametersBothListsAnswerEveryJobAsBefore) {
  MakeFleet();
  Start();
  const std::string token = MakeToken(MakeUser("watcher", "viewer"), "read");
  Response all = Do("GET", "/api/jobs", "", {token});
  ASSERT_EQ(all.status, 200) << all.body;
  Json list = all.JSON();
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(Names(list, true), names_);
  // Every page of the paged form laid end to end is the whole list, view for view.
  Json joined = Json::array();
  for (int off = 0; off < 12; off += 5) {
    Json page = Do("GET", fmt::format("/api/jobs?limit=5&offset={}", off), "", {token}).JSON();
    EXPECT_EQ(page["total"], 12);
    for (auto& v : page["items"]) joined.push_back(v);
  }
  EXPECT_EQ(joined, list);

  Json dash = Do("GET", "/api/dashboard", "", {token}).JSON();
  EXPECT_EQ(Names(dash["jobs"], false), names_);
  EXPECT_FALSE(dash.contains("jobs_total"));
  EXPECT_FALSE(dash.contains("attention_total"));
  // The rows of the paged form are the same rows.
  Json paged = Do("GET", "/api/dashboard?limit=500", "", {token}).JSON();
  EXPECT_EQ(paged["jobs"], dash["jobs"]);
  EXPECT_EQ(paged["jobs_total"], 12);
  EXPECT_EQ(paged["warnings"], dash["warnings"]);
}

TEST_F(JobsPagingTest, SearchMatchesTheJobOrItsServerWithoutRegardToLetterCase) {
  MakeFleet();
  Start();
  const std::string token = MakeToken(MakeUser("watcher", "viewer"), "read");
  struct Case {
    std::string query;
    std::vector<std::string> names;
    int total;
  };
  const std::vector<Case> cases = {
      {"q=alpha%2003", {"Alpha 03"}, 1},
      {"q=BETA&limit=2", {"beta 06", "beta 07"}, 6},
      {"q=%20%20Beta%201%20", {"beta 10", "beta 11"}, 2},  // white space around is dropped
      {"q=west-db&offset=4", {"beta 10", "beta 11"}, 6},   // the server's name, in other letters
      {"q=EAST&limit=1&offset=5", {"Alpha 05"}, 6},
      {"q=nothing-like-this", {}, 0},
      {"q=", names_, 12},  // an empty search matches every job
      {"offset=12", {}, 12},
      {"offset=100", {}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Do("GET", "/api/jobs?" + c.query, "", {token});
    ASSERT_EQ(r.status, 200) << r.body;
    Json page = r.JSON();
    EXPECT_EQ(Names(page["items"], true), c.names);
    EXPECT_EQ(page["total"], c.total);
    // The dashboard's rows follow the same search and paging.
    Response d = Do("GET", "/api/dashboard?" + c.query, "", {token});
    ASSERT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(Names(d.JSON()["jobs"], false), c.names);
    EXPECT_EQ(d.JSON()["jobs_total"], c.total);
  }
}

TEST_F(JobsPagingTest, BadPagingValuesAreRefusedWithAClearMessage) {
  MakeFleet();
  Start();
  const std::string token = MakeToken(MakeUser("watcher", "viewer"), "read");
  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"limit=0", "invalid limit \"0\" — use a whole number from 1 to 500"},
      {"limit=501", "invalid limit \"501\" — use a whole number from 1 to 500"},
      {"limit=-5", "invalid limit \"-5\" — use a whole number from 1 to 500"},
      {"limit=ten", "invalid limit \"ten\" — use a whole number from 1 to 500"},
      {"limit=2.5", "invalid limit \"2.5\" — use a whole number from 1 to 500"},
      {"limit=99999999999999999999",
       "invalid limit \"99999999999999999999\" — use a whole number from 1 to 500"},
      {"offset=-1", "invalid offset \"-1\" — use a whole number of 0 or more"},
      {"q=a&offset=1x", "invalid offset \"1x\" — use a whole number of 0 or more"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/api/jobs?", "/api/dashboard?"}) {
      SCOPED_TRACE(path + c.query);
      Response r = Do("GET", path + c.query, "", {token});
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  // The edges of the range are accepted.
  EXPECT_EQ(Do("GET", "/api/jobs?limit=1", "", {token}).JSON()["items"].size(), 1u);
  EXPECT_EQ(Do("GET", "/api/jobs?limit=500", "", {token}).JSON()["items"].size(), 12u);
  EXPECT_EQ(Do("GET", "/api/jobs?limit=&offset=", "", {token}).JSON()["total"], 12);
  Response bad = Do("GET", "/api/dashboard?attention=yes", "", {token});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "invalid attention \"yes\" — use 1 for the jobs that need a person, or 0");
}

TEST_F(JobsPagingTest, TheDashboardListsTheJobsThatNeedAPerson) {
  MakeFleet();
  Start();
  const std::string token = MakeToken(MakeUser("watcher", "viewer"), "read");
  Json d = Do("GET", "/api/dashboard?attention=1", "", {token}).JSON();
  // The failed and the overdue job; the disabled job's failure is no one's to mend.
  EXPECT_EQ(Names(d["jobs"], false), (std::vector<std::string>{"Alpha 03", "beta 07"}));
  EXPECT_EQ(d["jobs_total"], 2);
  EXPECT_EQ(d["attention_total"], 2);
  EXPECT_EQ(d["jobs"][0]["last_status"], "failed");
  EXPECT_EQ(d["jobs"][1]["stale"], true);
  // The search narrows the list; the count of jobs that need a person stays the whole fleet's.
  Json west = Do("GET", "/api/dashboard?attention=1&q=west", "", {token}).JSON();
  EXPECT_EQ(Names(west["jobs"], false), (std::vector<std::string>{"beta 07"}));
  EXPECT_EQ(west["jobs_total"], 1);
  EXPECT_EQ(west["attention_total"], 2);
  Json second = Do("GET", "/api/dashboard?attention=1&limit=1&offset=1", "", {token}).JSON();
  EXPECT_EQ(Names(second["jobs"], false), (std::vector<std::string>{"beta 07"}));
  // attention=0 is every job.
  Json every = Do("GET", "/api/dashboard?attention=0&limit=3", "", {token}).JSON();
  EXPECT_EQ(Names(every["jobs"], false), (std::vector<std::string>{"Alpha 00", "Alpha 01", "Alpha 02"}));
  EXPECT_EQ(every["jobs_total"], 12);
  EXPECT_EQ(every["attention_total"], 2);
  // The member order stays that of the whole answer, with the two counts after the rows.
  std::vector<std::string> keys;
  for (auto it = every.begin(); it != every.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stats", "recent", "jobs", "jobs_total", "attention_total",
                                            "tasks", "warnings", "warning_targets", "daily"}));
}

}  // namespace
}  // namespace brevane::api::testing
