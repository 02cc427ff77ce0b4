// The dashboard's answer is written part by part as text: it must stay the exact bytes of one
// JSON object in its member order, follow new runs at once, and keep the newest runs apart from
// the run list's own page of the same size.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"
#include "internal/store/db.h"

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

// While the runs cannot be read, the dashboard says that the catalogue could not be read instead
// of calling a job with a fresh backup overdue; once they can, it is as before.
TEST_F(DashboardBodyTest, AnUnreadableCatalogueIsSaidAndNoJobIsCalledOverdue) {
  Start();
  const std::string token = MakeToken(MakeUser("watcher", "viewer"), "read");
  store::Server srv = MakeServer("db");
  store::Job job;
  job.uuid = "job-uuid-unread";
  job.name = "Nightly";
  job.server_id = srv.id;
  job.method = "mysqldump";
  job.schedule = "0 2 * * *";
  job.enabled = true;
  ASSERT_TRUE(store_->CreateJob(job).has_value());
  auto raw = store::Conn::Open((dir_ / "brevane.db").string());
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  ASSERT_TRUE((*raw)->Exec("PRAGMA busy_timeout = 15000"));
  // Created ten days ago: without its backup it would be long overdue.
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() - std::chrono::hours(240)).time_since_epoch())
                       .count();
  ASSERT_TRUE((*raw)->Exec(fmt::format("UPDATE jobs SET created_at = {} WHERE id = {}", old, job.id)));
  store::Storage st = LocalStorage("disk");
  MakeRun(job, st, {{"a.sql", "x"}});
  auto warnings_of = [](const Json& d) {
    std::string all;
    for (const auto& w : d["warnings"]) all += w.get<std::string>() + "\n";
    return all;
  };

  Json fresh = Do("GET", "/api/dashboard", "", {token}).JSON();
  ASSERT_EQ(fresh["jobs"].size(), 1u);
  EXPECT_EQ(fresh["jobs"][0]["stale"], false);

  ASSERT_TRUE((*raw)->Exec("ALTER TABLE runs RENAME TO runs_away"));
  Response r = Do("GET", "/api/dashboard", "", {token});
  ASSERT_EQ(r.status, 200) << r.body;
  Json broken = Json::parse(r.body);
  EXPECT_NE(warnings_of(broken).find("The catalogue could not be read"), std::string::npos) << r.body;
  EXPECT_EQ(warnings_of(broken).find("no successful backup"), std::string::npos) << r.body;
  ASSERT_EQ(broken["jobs"].size(), 1u);
  EXPECT_NE(broken["jobs"][0].value("stale", false), true) << r.body;

  ASSERT_TRUE((*raw)->Exec("ALTER TABLE runs_away RENAME TO runs"));
  Json mended = Do("GET", "/api/dashboard", "", {token}).JSON();
  EXPECT_EQ(warnings_of(mended).find("The catalogue could not be read"), std::string::npos);
  EXPECT_EQ(mended["jobs"][0]["stale"], false);
}

}  // namespace
}  // namespace brevane::api::testing
