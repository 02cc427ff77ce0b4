// SQL Server through the web API against the SQL Server stand-in (tests/mssqlstandin): the
// engines list, an unsaved connection test (good and refused logins), the server's folders and
// named instances as stored, its inspection, a native job's full and differential runs started,
// listed and read back, and the differential restored under a new name. The stand-in fails any
// statement nobody scripted; the test checks that none arrived.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/api/web_services_test.h"
#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"

namespace brevane::api::testing {
namespace {

namespace fs = std::filesystem;
namespace si = mssqlstandin;

class MssqlWebIT : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    fs::create_directories(folder_);
    si::Options o;
    o.backup_dir_local = folder_.string();
    // ServerBody sends this same login, so the two must change together; any other password gets
    // the refusal the first test looks for.
    o.logins = {{"sa", "Secret-pass-1"}};
    srv_ = std::make_unique<si::Server>(o);
    srv_->AddDatabase({.name = "Sales"});
    // A second recovery model, so that the inspection has to tell the databases apart: Sales, left
    // at the default, is expected as FULL and Stock as SIMPLE.
    srv_->AddDatabase({.name = "Stock", .recovery = "SIMPLE"});
    srv_->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));  // a pool's round trip on opening
    // One table, dbo.orders, with 12 rows. It agrees with the single table that facts gives Sales
    // below.
    srv_->OnPattern("SELECT s\\.name, t\\.name, SUM\\(p\\.rows\\) FROM \\[Sales\\]\\.sys\\.tables t JOIN .*",
                    si::Reply::Rows(si::ResultSet{
                        .columns = {{"name", si::Type::kNVarChar}, {"name", si::Type::kNVarChar}, {"", si::Type::kBigInt}},
                        .rows = {{"dbo", "orders", "12"}}}));
    // The pattern takes any bracketed database name, so one script answers for Sales and for the
    // restored Sales_restore alike.
    srv_->OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                    si::Reply::Rows(si::ResultSet{.columns = {{"name"}}, .rows = {}}));
    // No row at all, rather than a '1', means that no owner lacks a login name.
    srv_->On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
             si::Reply::Rows(si::ResultSet{.columns = {{""}}, .rows = {}}));
    si::Instance facts;
    facts.tables = {{"Sales", 1}};
    si::ScriptInspection(*srv_, facts);
    srv_->Start();
    Start();
    const std::string token = MakeToken(MakeUser("script", "admin"), "full");
    // A token is one header line; a session would need its cookie and its CSRF header.
    auth_ = {token};
  }
  // The base fixture goes down first, so a statement that arrives meanwhile is still answered and
  // still counted; reading the report any earlier could miss it.
  void TearDown() override {
    ServicesTest::TearDown();
    EXPECT_EQ(srv_->UnexpectedReport(), "");
    srv_->Stop();
  }

  Response Admin(const std::string& m, const std::string& path, const std::string& body = "") {
    return Do(m, path, body, auth_);
  }

  Json ServerBody(const Json& changes = Json::object()) {
    Json b = {{"name", "sql1"},
              {"engine", "mssql"},
              {"host", "127.0.0.1"},
              {"port", srv_->port()},
              {"username", "sa"},
              {"password", "Secret-pass-1"},
              {"tls_mode", "disabled"},
              {"backup_dir", folder_.string()},
              {"backup_dir_local", folder_.string()}};
    for (const auto& [k, v] : changes.items()) b[k] = v;
    return b;
  }

  // Waits until the run's task has ended; the run as the API shows it.
  Json WaitRun(int64_t id) {
    const std::string path = "/api/runs/" + std::to_string(id);
    Json v;
    // At most 1200 polls 50 ms apart, about a minute. After that the last state seen is returned,
    // so a stuck run fails the caller's status check instead of hanging the test.
    for (int i = 0; i < 1200; ++i) {
      v = Admin("GET", path).JSON();
      // Both conditions are needed: a run whose status is already final may still have its task
      // attached.
      if (!v.contains("task") && v["run"]["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return v["run"];
  }

  // dir_ belongs to the base class, which is constructed before this initializer runs. This is
  // only the path; SetUp creates the directory.
  fs::path folder_ = dir_ / "mssql-backup";
  std::unique_ptr<si::Server> srv_;
  std::vector<std::string> auth_;
};

TEST_F(MssqlWebIT, ServerIsTestedStoredAndInspected) {
  Json engines = Admin("GET", "/api/engines").JSON();
  // The checks below index the third engine, so a wrong count has to stop the test here.
  ASSERT_EQ(engines.size(), 3u);
  EXPECT_EQ(engines[2]["engine"], "mssql");
  EXPECT_EQ(engines[2]["label"], "Microsoft SQL Server");
  EXPECT_EQ(engines[2]["product"], "SQL Server");
  EXPECT_EQ(engines[2]["default_port"], 1433);
  EXPECT_EQ(engines[2]["methods"][0]["id"], "mssql_native");
  EXPECT_EQ(engines[2]["drills"], true);
  EXPECT_EQ(engines[2]["log"]["prefix"], "trn") << engines[2]["log"].dump();

  // An unsaved server: the right login connects and reports the native method; a wrong one is
  // answered with the server's refusal, not as a failed request.
  Json ok = Admin("POST", "/api/servers/test", ServerBody().dump()).JSON();
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["info"]["engine"], "mssql") << ok["info"].dump();
  bool native = false;
  // Methods may be listed in any order, but one and the same entry must name the native method and
  // report it as ok.
  for (const Json& s : ok["support"]) native = native || (s["method"] == "mssql_native" && s["ok"] == true);
  EXPECT_TRUE(native) << ok["support"].dump();
  Json refused = Admin("POST", "/api/servers/test", ServerBody({{"password", "wrong"}}).dump()).JSON();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("Login failed for user 'sa'."), std::string::npos)
      << refused.dump();

  // Bad folders are refused with their own messages; a named instance reached directly keeps port 0.
  struct Bad {
    Json change;
    std::string error;
  } bad[] = {
      {{{"backup_dir", "Backup\\Brevane"}},
       "the backup folder must be an absolute path on the SQL Server host, e.g. D:\\Backup\\Brevane, \\\\nas\\sql or "
       "/var/opt/mssql/brevane"},
      {{{"backup_dir_local", "relative/dir"}}, "the backup folder seen from Brevane must be an absolute path on the Brevane host"},
      {{{"backup_dir", "D:\\Backup\nx"}}, "the backup folder contains a line break or another control character"},
  };
  // Each case spoils one field of a valid body. The last folder is an absolute Windows path, so
  // only its line break can be the reason for the refusal.
  for (const auto& c : bad) {
    Response r = Admin("POST", "/api/servers", ServerBody(c.change).dump());
    EXPECT_EQ(r.status, 400) << c.change.dump();
    EXPECT_EQ(r.Error(), c.error) << c.change.dump();
  }
  // The host names the instance, so port 0 must survive and not become 1433. The socket sent along
  // is dropped.
  Response named = Admin("POST", "/api/servers",
                         ServerBody({{"name", "named"}, {"host", "db01\\SQLEXPRESS"}, {"port", 0},
                                     {"backup_dir", "D:\\Backup"}, {"socket", "/tmp/x.sock"}})
                             .dump());
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.JSON()["port"], 0);
  EXPECT_EQ(named.JSON()["socket"], "");
  EXPECT_EQ(named.JSON()["backup_dir"], "D:\\Backup");

  Response created = Admin("POST", "/api/servers", ServerBody().dump());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.JSON()["has_password"], true);
  // Fails only if the plain password comes back; a missing or masked field passes.
  EXPECT_FALSE(created.JSON().contains("password") && created.JSON()["password"] == "Secret-pass-1");
  const int64_t id = created.JSON()["id"];
  Json info = Admin("GET", "/api/servers/" + std::to_string(id) + "/info").JSON();
  ASSERT_EQ(info["ok"], true) << info.dump();
  std::map<std::string, std::string> models;
  // Keyed by name, so the order does not matter. A database without a model shows as "?", and one
  // missing from the list reads as an empty string.
  for (const Json& d : info["info"]["databases"]) models[d["name"]] = d.value("recovery_model", "?");
  EXPECT_EQ(models["Sales"], "FULL") << info["info"]["databases"].dump();
  EXPECT_EQ(models["Stock"], "SIMPLE") << info["info"]["databases"].dump();
}

TEST_F(MssqlWebIT, NativeJobRunsFullAndDifferentialAndRestoresUnderANewName) {
  Response created = Admin("POST", "/api/servers", ServerBody().dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t server_id = created.JSON()["id"];
  store::Storage st = LocalStorage("local");
  // The schedules only have to be accepted, since both runs are started by hand. The extra braces
  // around the target make a list holding one object.
  Json body = {{"name", "sql nightly"},
               {"server_id", server_id},
               {"method", "mssql_native"},
               {"db_mode", "include"},
               {"databases", {"Sales"}},
               {"compression", "zstd"},
               {"schedule", "0 2 * * *"},
               {"incr_schedule", "0 */4 * * *"},
               {"targets", {{{"storage_id", st.id}}}},
               {"enabled", true},
               {"options", {{"verify_mode", "off"}, {"native_compression", "off"}, {"extra_args", "BUFFERCOUNT = 8"}}}};
  Response job = Admin("POST", "/api/jobs", body.dump());
  ASSERT_EQ(job.status, 200) << job.body;
  const Json j = job.JSON()["job"];
  EXPECT_EQ(j["incr_schedule"], "0 */4 * * *");
  const std::string run_path = "/api/jobs/" + std::to_string(j["id"].get<int64_t>()) + "/run";

  Response full = Admin("POST", run_path, R"({"type": "full"})");
  ASSERT_EQ(full.status, 200) << full.body;
  // The full run must have ended before the differential starts, because the differential is
  // expected to name it as its base.
  Json full_run = WaitRun(full.JSON()["id"]);
  ASSERT_EQ(full_run["status"], "success") << full_run.dump();
  // Sales changes between the two backups, so the differential follows a write.
  srv_->Write("Sales", 2);
  Response diff = Admin("POST", run_path, R"({"type": "differential"})");
  ASSERT_EQ(diff.status, 200) << diff.body;
  Json diff_run = WaitRun(diff.JSON()["id"]);
  ASSERT_EQ(diff_run["status"], "success") << diff_run.dump();
  EXPECT_EQ(diff_run["type"], "differential");
  EXPECT_EQ(diff_run["base_id"], full_run["id"]) << diff_run.dump();

  // The job's options reached the BACKUP statements.
  std::vector<std::string> backups;
  // Statements of other kinds are left out by the prefix. The full run was waited for, so its
  // statement comes first and the differential's second.
  for (const auto& t : srv_->Texts())
    if (t.starts_with("BACKUP DATABASE [Sales]")) backups.push_back(t);
  ASSERT_EQ(backups.size(), 2u);
  // "off" becomes NO_COMPRESSION, the job's name goes into NAME, and the extra arguments come
  // last, which is why the end of the text is compared.
  EXPECT_TRUE(backups[0].ends_with("WITH CHECKSUM, FORMAT, INIT, SKIP, STATS = 10, NO_COMPRESSION, "
                                   "NAME = N'Brevane sql nightly', BUFFERCOUNT = 8"))
      << backups[0];
  EXPECT_NE(backups[1].find("WITH DIFFERENTIAL, "), std::string::npos) << backups[1];

  Json list = Admin("GET", "/api/runs?job_id=" + std::to_string(j["id"].get<int64_t>())).JSON();
  ASSERT_EQ(list["total"], 2) << list.dump();
  // With a total of two, a set holding both types proves there is one run of each, whatever order
  // the list has.
  std::set<std::string> types;
  for (const Json& r : list["items"]) {
    types.insert(r["type"]);
    EXPECT_EQ(r["method"], "mssql_native");
    EXPECT_EQ(r["server_name"], "sql1");
  }
  EXPECT_EQ(types, (std::set<std::string>{"full", "differential"}));

  // The differential's chain restored onto the same instance under a new name.
  Json rb = {{"target_server_id", server_id}, {"databases", {"Sales"}}, {"rename", {{"Sales", "Sales_restore"}}}};
  // The restore is asked of the differential run alone; its full backup is not named in the
  // request.
  Response rs = Admin("POST", "/api/runs/" + std::to_string(diff_run["id"].get<int64_t>()) + "/restore", rb.dump());
  ASSERT_EQ(rs.status, 200) << rs.body;
  const std::string restore_path = "/api/restores/" + std::to_string(rs.JSON()["id"].get<int64_t>());
  Json restore;
  // The same one-minute limit as WaitRun. A restore still running then fails the check below,
  // which prints its log.
  for (int i = 0; i < 1200; ++i) {
    restore = Admin("GET", restore_path).JSON();
    if (restore["restore"]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(restore["restore"]["status"], "success")
      << restore.dump() << Admin("GET", restore_path + "/log").JSON()["data"];
  auto copy = srv_->GetDatabase("Sales_restore");
  // Stops here if the copy is absent, since the next line reads through it.
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->state, "ONLINE");
  EXPECT_TRUE(srv_->GetDatabase("Sales").has_value()) << "the source stays";
}

}  // namespace
}  // namespace brevane::api::testing
