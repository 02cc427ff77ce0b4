// SQL Server's default TLS mode verifies the certificate, so leaving it for "disabled" or
// "required" weakens TLS: the stored password must be entered again, as for any other move.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class MssqlTLSAPITest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    auth_ = {MakeToken(MakeUser("script", "admin"), "full")};
  }
  Json Body(const store::Server& s, const std::string& tls_mode) {
    return {{"name", s.name},         {"engine", s.engine}, {"host", s.host},      {"port", s.port},
            {"username", s.username}, {"password", ""},     {"tls_mode", tls_mode}};
  }
  std::vector<std::string> auth_;
};

TEST_F(MssqlTLSAPITest, LeavingTheVerifyingDefaultNeedsThePassword) {
  const std::string reenter = "re-enter the password when changing host/port/socket/user or weakening TLS";
  store::Server sql = MakeServer("sql1", "mssql");
  store::Server my = MakeServer("my1", "mysql");
  struct Case {
    const store::Server* server;
    std::string mode;
    int status;
  } cases[] = {
      {&sql, "disabled", 400},
      {&sql, "required", 400},
      {&sql, "verify", 200},  // the same strength, the same (empty) CA
      {&sql, "", 200},
      {&my, "disabled", 200},  // MySQL's empty mode is the client's default, no stronger
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server->name + " " + c.mode);
    Response r =
        Do("PUT", "/api/servers/" + std::to_string(c.server->id), Body(*c.server, c.mode).dump(), auth_);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.Error(), reenter);
    }
    // Put the stored mode back for the next case.
    auto stored = store_->GetServer(c.server->id);
    ASSERT_TRUE(stored);
    if (!stored->tls_mode.empty()) {
      stored->tls_mode.clear();
      ASSERT_TRUE(store_->UpdateServer(*stored));
    }
  }
  EXPECT_EQ(store_->GetServer(sql.id)->password, "server-secret-pw");
}

}  // namespace
}  // namespace brevane::api::testing
