// The server list, written as text, answers server by server the bytes of the single server's
// view, and follows changes of the catalogue at once.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class ServerListTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    admin_ = MakeSession(MakeUser("ada", "admin"));
  }
  // The list's expected text: the single views' bodies, in the list's order (by name).
  std::string Joined(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (int64_t id : ids) {
      Response one = Do("GET", "/api/servers/" + std::to_string(id), "", {admin_.cookie, admin_.csrf});
      EXPECT_EQ(one.status, 200) << one.body;
      EXPECT_TRUE(one.body.ends_with("\n"));
      if (out.size() > 1) out += ',';
      out += one.body.substr(0, one.body.size() - 1);
    }
    return out + "]\n";
  }
  SessionCreds admin_;
};

TEST_F(ServerListTest, EachServerOfTheListIsItsSingleView) {
  Response empty = Do("GET", "/api/servers", "", {admin_.cookie, admin_.csrf});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  store::Server plain = MakeServer("b-plain");
  store::Server odd;
  odd.name = "a \"quoted\" caf\xc3\xa9";
  odd.engine = "postgres";
  odd.host = "db.example.net";
  odd.port = 5433;
  odd.socket = "/run/postgresql";
  odd.username = "back\\up";
  odd.tls_mode = "verify";
  odd.ca_cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  odd.notes = "line one\nline two\ttabbed \x01 \xff broken";
  odd.restore_username = "restorer";
  odd.restore_password = "restore-secret";
  odd.service_name = "postgresql@16-main";
  odd.os_user = "postgres";
  ASSERT_TRUE(store_->CreateServer(odd).has_value());
  store::Server mssql = MakeServer("c-mssql", "mssql");
  mssql.backup_dir = "D:\\Backups";
  mssql.backup_dir_local = "/mnt/backups";
  ASSERT_TRUE(store_->UpdateServer(mssql).has_value());

  Response list = Do("GET", "/api/servers", "", {admin_.cookie, admin_.csrf});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");
  EXPECT_EQ(list.body, Joined({odd.id, plain.id, mssql.id}));
  EXPECT_EQ(list.body.find("secret"), std::string::npos) << "no password leaves the server";

  // A change is in the next answer.
  store::Server later = MakeServer("0-first");
  ASSERT_TRUE(store_->DeleteServer(plain.id).has_value());
  list = Do("GET", "/api/servers", "", {admin_.cookie, admin_.csrf});
  EXPECT_EQ(list.body, Joined({later.id, odd.id, mssql.id}));
}

}  // namespace
}  // namespace brevane::api::testing
