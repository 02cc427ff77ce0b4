// The dashboard's answer is written part by part as text: it must stay the exact bytes of one
// JSON object in its member order, follow new runs at once, and keep the newest runs apart from
// the run list's own page of the same size.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class DashboardBodyTest : public ServicesTest {};

TEST_F(DashboardBodyTest, TheTextIsOneJSONObjectInItsOrderAndFollowsNewRuns) {
  Start();
  const std::string token = MakeToken(MakeUser("watcher", "viewer"), "read");
  store::Server srv = MakeServer("db");
  store::Job job;
  job.uuid = "job-uuid-body";
  job.name = "Body";
  job.server_id = srv.id;
  job.method = "mysqldump";
  job.enabled = true;
  ASSERT_TRUE(store_->CreateJob(job).has_value());
  store::Storage st = LocalStorage("disk");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) MakeRun(job, st, {{"a.sql", std::string(size_t(round) * 10, 'x')}});
    Response r = Do("GET", "/api/dashboard", "", {token});
    ASSERT_EQ(r.status, 200) << r.body;
    Json parsed = Json::parse(r.body);
    // The same bytes as the whole object written at once.
    EXPECT_EQ(r.body, parsed.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"stats", "recent", "jobs", "tasks", "warnings",
                                              "warning_targets", "daily"}));
    EXPECT_EQ(parsed["recent"].size(), size_t(round));
    EXPECT_EQ(parsed["stats"]["backups"], round);
    if (round > 0) {
      EXPECT_EQ(parsed["jobs"][0]["last_status"], "success");
    }
    // The run list of the same page size answers its own form.
    Json page = Do("GET", "/api/runs?limit=12", "", {token}).JSON();
    EXPECT_EQ(page["items"], parsed["recent"]);
    EXPECT_EQ(page["total"], round);
  }
}

}  // namespace
}  // namespace brevane::api::testing
