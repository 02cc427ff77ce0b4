// While an update drains the runner, starting a copy or a restore is refused as the server's
// passing state (503, try again), never as the client's mistake.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class DrainingAPITest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    op_ = MakeSession(MakeUser("olga", "operator"));
    server_ = MakeServer("db1");
    one_ = LocalStorage("one");
    two_ = LocalStorage("two");
    job_.name = "Shop";
    job_.uuid = "00000000-0000-4000-8000-000000000002";
    job_.server_id = server_.id;
    job_.method = "mysqldump";
    job_.targets = {store::JobTarget{one_.id, "", "", std::nullopt}};
    ASSERT_TRUE(store_->CreateJob(job_).has_value());
    job_ = store_->GetJob(job_.id).value();
  }

  SessionCreds op_;
  store::Server server_;
  store::Storage one_, two_;
  store::Job job_;
};

TEST_F(DrainingAPITest, CopyAndRestoreRefusalsAnswer503) {
  store::Run run = MakeRun(job_, one_, {{"a.sql", "x"}});
  const std::string base = "/api/runs/" + std::to_string(run.id);
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {base + "/copy", Json{{"storage_id", two_.id}}.dump()},
      {base + "/restore", Json{{"target_server_id", server_.id}}.dump()},
  };
  runner_->SetDraining(true);
  for (const auto& c : cases) {
    Response r = Do("POST", c.path, c.body, {op_.cookie, op_.csrf});
    EXPECT_EQ(r.status, 503) << c.path << ": " << r.body;
    EXPECT_EQ(r.Error(), "Brevane is installing an update \xe2\x80\x94 try again in a minute") << c.path;
  }
  runner_->SetDraining(false);
  // Other refusals stay the client's.
  Response again = Do("POST", base + "/copy", Json{{"storage_id", one_.id}}.dump(), {op_.cookie, op_.csrf});
  EXPECT_EQ(again.status, 400) << again.body;
}

}  // namespace
}  // namespace brevane::api::testing
