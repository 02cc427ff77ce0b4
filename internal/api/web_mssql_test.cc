// The jobs API's rules for SQL Server jobs: a method backs up only servers of its own engine, the
// native compression choice, and copy-only jobs that take no differentials. (The extra BACKUP WITH
// options are checked in web_jobs_test.cc; the jobs against a running server in
// web_mssql_integration_test.cc.)

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

// Posts job definitions to the API and checks either the refusal's text or the job as stored; no
// backup is run. Body gives a job that each case varies, and Title reads a method's title from the
// engines list, so the expected messages follow the API's own wording. SetUp starts the API before
// a test uses either, and it stores one server of each of two engines to pair with methods.
class MssqlJobsAPITest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    auth_ = {MakeToken(MakeUser("script", "admin"), "full")};
    sql_ = MakeServer("sql1", "mssql");
    my_ = MakeServer("my1", "mysql");
    st_ = LocalStorage("local");
  }
  // Does not check that the method suits the server, so a caller can build a mismatched pair on
  // purpose. A differential schedule is always included.
  Json Body(const std::string& name, const store::Server& server, const std::string& method) {
    return {{"name", name},
            {"server_id", server.id},
            {"method", method},
            {"db_mode", "all"},
            {"schedule", "0 2 * * *"},
            {"incr_schedule", "0 */4 * * *"},
            {"targets", {{{"storage_id", st_.id}}}}};
  }
  // The title the engines list gives a method.
  std::string Title(const std::string& method) {
    for (const Json& e : Do("GET", "/api/engines", "", auth_).JSON())
      for (const Json& m : e["methods"])
        if (m["id"] == method) return m["title"];
    // An unknown method yields "?", which then shows up in the expected message and fails the
    // comparison.
    return "?";
  }

  std::vector<std::string> auth_;
  store::Server sql_, my_;
  store::Storage st_;
};

TEST_F(MssqlJobsAPITest, MethodsBackUpOnlyTheirEnginesServers) {
  // The expected messages call Title while the table is built, so the API must already be
  // answering.
  struct Case {
    const store::Server* server;
    std::string method, error;
  } cases[] = {
      {&my_, "mssql_native", Title("mssql_native") + " backs up SQL Server servers, and my1 is a MySQL server"},
      {&sql_, "mysqldump", Title("mysqldump") + " backs up MySQL servers, and sql1 is a SQL Server server"},
      {&sql_, "pg_dump", Title("pg_dump") + " backs up PostgreSQL servers, and sql1 is a SQL Server server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Each job gets its own name, e.g. j-pg_dump, so a name clash cannot cause the refusal.
    Response r = Do("POST", "/api/jobs", Body("j-" + c.method, *c.server, c.method).dump(), auth_);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Error(), c.error);
  }
  // A refused job must leave nothing behind in the store.
  EXPECT_TRUE(store_->ListJobs().value().empty());
}

TEST_F(MssqlJobsAPITest, NativeCompressionAndCopyOnly) {
  // error counts only for refused cases; incr_schedule and compression only for accepted ones.
  struct Case {
    std::string name;
    Json options;
    int status;
    std::string error, incr_schedule, compression;
  } cases[] = {
      {"edition default", Json::object(), 200, "", "0 */4 * * *", ""},
      {"on", {{"native_compression", "on"}}, 200, "", "0 */4 * * *", "on"},
      {"off", {{"native_compression", "off"}}, 200, "", "0 */4 * * *", "off"},
      {"yes", {{"native_compression", "yes"}}, 400, "invalid native compression (empty for the edition's default, on or off)", "", ""},
      {"ON in capitals", {{"native_compression", "ON"}}, 400,
       "invalid native compression (empty for the edition's default, on or off)", "", ""},
      // Copy-only backups leave the differential base alone: no differential schedule.
      {"copy-only", {{"copy_only", true}, {"verify_only", true}}, 200, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json b = Body(c.name, sql_, "mssql_native");
    b["options"] = c.options;
    Response r = Do("POST", "/api/jobs", b.dump(), auth_);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error);
      continue;
    }
    // Read from the store, not the response, to check what was really saved.
    store::Job j = store_->GetJob(r.JSON()["job"]["id"].get<int64_t>()).value();
    EXPECT_EQ(j.incr_schedule, c.incr_schedule);
    EXPECT_EQ(j.options.native_compression, c.compression);
    // An option the case leaves out is expected to be stored as false: "on" expects false for both
    // flags, "copy-only" true for both.
    EXPECT_EQ(j.options.copy_only, c.options.value("copy_only", false));
    EXPECT_EQ(j.options.verify_only, c.options.value("verify_only", false));
  }
}

}  // namespace
}  // namespace brevane::api::testing
