// The tool installer's endpoints: status with the configuration's needs, start, the one-job rule
// (409), cancel, the refusals and their audit entries, over real HTTP with fake package tools.

#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"
#include "internal/toolinstall/fixtures_test.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::api::testing {
namespace {

using toolinstall::testing::Fakes;
using toolinstall::testing::ScopedEnv;
using namespace std::chrono_literals;

// Drives the tool installer's endpoints over HTTP, with an Installer built for a fixed Debian 12
// platform and lent to the server as a raw pointer. PATH leads to fake package tools while a test
// runs, so a job can be held in the middle of an install or shown to have run no command. The
// results are read from three places: the JSON answers, the traces the fakes leave behind, and the
// audit entries in the store. One derived fixture drops root before the installer is built, and a
// separate one sets no installer at all.
toolinstall::Platform Host(const std::string& work, bool root = true) {
  toolinstall::Platform p;
  p.os = "linux";
  p.arch = "amd64";
  p.family = "debian";
  p.distro = "Debian GNU/Linux 12 (bookworm)";
  p.codename = "bookworm";
  p.release = "12";
  p.root = root;
  p.uid = root ? 0 : 1000;
  p.work_dir = work;
  return p;
}

class ToolInstallAPI : public WebTest {
 protected:
  // Must stay above path: members are initialised in declaration order, and the next initialiser
  // already calls fakes.Path().
  Fakes fakes;
  ScopedEnv path{"PATH", fakes.Path()};
  ScopedEnv invocation{"INVOCATION_ID", ""};
  testutil::TempDir work;
  // Configure reads this when it builds the platform, so a derived fixture has to change it before
  // calling the base Configure.
  bool root = true;
  std::unique_ptr<toolinstall::Installer> installer;
  void Configure(Server& s) override {
    installer = std::make_unique<toolinstall::Installer>(Host(work.str(), root));
    installer->sites = toolinstall::Sites{};
    // The server gets a plain pointer and the fixture keeps ownership, so installer has to stay
    // alive for as long as the server may use it.
    s.tool_installer = installer.get();
  }
  void TearDown() override {
    // The base teardown goes first, while the installer that the server points at still exists.
    WebTest::TearDown();
    if (installer) {
      // Cancel comes before Wait: if a test stops early with the fake apt-get asleep, Wait alone
      // could last for the rest of its 120 seconds.
      installer->Cancel();
      installer->Wait();
    }
  }
  // Flattens up to 100 audit entries into "action target details" strings. An entry without
  // details keeps the trailing space, and a failed read gives an empty list, which makes the
  // searches in the tests fail.
  std::vector<std::string> AuditActions() {
    auto page = store_->ListAudit(100, 0, "");
    std::vector<std::string> out;
    if (page)
      for (const auto& e : page->entries) out.push_back(e.action + " " + e.target + " " + e.details);
    return out;
  }
};

TEST_F(ToolInstallAPI, StatusStartBusyAndCancel) {
  Start();
  auto admin = MakeSession(MakeUser("ada", "admin"));
  auto op = MakeSession(MakeUser("olga", "operator"));
  EXPECT_EQ(Do("GET", "/api/system/tools/install", "", {op.cookie}).status, 403);

  // Nothing configured: nothing recommended, and a recommended start is refused.
  Response r = Do("GET", "/api/system/tools/install", "", {admin.cookie});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["platform"]["family"], "debian");
  EXPECT_EQ(j["can_install"], true);
  EXPECT_EQ(j["reason"], "");
  EXPECT_TRUE(j["recommended"].is_null());
  EXPECT_TRUE(j["job"].is_null());
  Response none =
      Do("POST", "/api/system/tools/install", R"({"recommended":true})", {admin.cookie, admin.csrf});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Error(), "every tool the configuration needs is installed");

  // A physical job on a MySQL 8.0 server asks for XtraBackup 8.0.
  store::Server srv;
  srv.name = "shop";
  srv.host = "127.0.0.1";
  srv.username = "u";
  srv.version = "8.0.36";
  ASSERT_TRUE(store_->CreateServer(srv));
  store::Job job;
  job.name = "nightly";
  job.uuid = "00000000-0000-4000-8000-000000000036";
  job.server_id = srv.id;
  job.method = "physical";
  ASSERT_TRUE(store_->CreateJob(job));
  j = Do("GET", "/api/system/tools/install", "", {admin.cookie}).JSON();
  // Without this flag the loop would pass without checking anything if the component were missing
  // from the list.
  bool found = false;
  for (const auto& c : j["components"])
    if (c["id"] == "xtrabackup-8.0") {
      found = true;
      EXPECT_EQ(c["recommended"], true);
      EXPECT_EQ(c["why"], "physical backup jobs: nightly");
    }
  EXPECT_TRUE(found) << j.dump();

  // For "install" the fake leaves a marker file and then sleeps, which keeps the job running for
  // the busy and cancel checks. With exec the sleep takes over the shell's process, so ending that
  // process ends the sleep too.
  fakes.Behave("apt-get",
               "if [ \"$1\" = install ]; then touch '" + fakes.dir() + "/installing'; exec sleep 120; fi");
  Response bad =
      Do("POST", "/api/system/tools/install", R"({"components":["nonesuch"]})", {admin.cookie, admin.csrf});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "unknown component \"nonesuch\"");
  Response started = Do("POST", "/api/system/tools/install",
                        R"({"components":["mariadb-client","mysql-client"]})", {admin.cookie, admin.csrf});
  ASSERT_EQ(started.status, 200) << started.body;
  Json job_json = started.JSON()["job"];
  EXPECT_EQ(job_json["running"], true);
  EXPECT_EQ(job_json["by"], "ada");
  EXPECT_TRUE(job_json["results"].is_array());
  EXPECT_TRUE(job_json["log"].is_array());
  // The start is answered while the job is still under way. The marker proves that apt-get has
  // reached its install step, so the next two requests meet a job that is really running.
  ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::exists(fakes.dir() + "/installing"); }, 30s));
  // The request names a component that is not in the running job and is still refused: the limit
  // is one job at a time, not one per component.
  Response busy =
      Do("POST", "/api/system/tools/install", R"({"components":["rclone"]})", {admin.cookie, admin.csrf});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Error(), "an installation is already running");

  Response cancel = Do("POST", "/api/system/tools/install/cancel", "", {admin.cookie, admin.csrf});
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.JSON()["ok"], true);
  Json last;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        // Kept outside the lambda so that the checks below look at the same snapshot that ended
        // the wait.
        last = Do("GET", "/api/system/tools/install", "", {admin.cookie}).JSON()["job"];
        return last.is_object() && last["running"] == false;
      },
      30s));
  // Cancelling drops nothing from the report: both requested components have a result.
  ASSERT_EQ(last["results"].size(), 2u);
  for (const auto& res : last["results"]) EXPECT_EQ(res["error"], "cancelled");
  EXPECT_TRUE(last.contains("finished_at"));
  Response again = Do("POST", "/api/system/tools/install/cancel", "", {admin.cookie, admin.csrf});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Error(), "no installation is running");

  auto audit = AuditActions();
  EXPECT_NE(std::find(audit.begin(), audit.end(), "tools_install system mariadb-client, mysql-client"),
            audit.end());
  EXPECT_NE(std::find(audit.begin(), audit.end(), "tools_install_cancel system "), audit.end());
}

// A download that nothing published can check goes ahead only when an admin allows it, and that
// allowance is on record.
TEST_F(ToolInstallAPI, UnverifiedAllowanceIsAudited) {
  Start();
  auto admin = MakeSession(MakeUser("ada", "admin"));
  // The allowance must name a component of the same request. Here rclone is allowed but only
  // mariadb-client is chosen, so the start is refused.
  Response wrong =
      Do("POST", "/api/system/tools/install",
         R"({"components":["mariadb-client"],"allow_unverified":["rclone"]})", {admin.cookie, admin.csrf});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.Error(), "an unverified download is allowed only for a chosen component, not \"rclone\"");
  Response ok = Do("POST", "/api/system/tools/install",
                   R"({"components":["xtrabackup-8.4"],"allow_unverified":["xtrabackup-8.4"]})",
                   {admin.cookie, admin.csrf});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON()["job"]["allow_unverified"], Json::array({"xtrabackup-8.4"}));
  // Lets the job end before the audit is read. Whether the installation itself succeeds is not
  // checked here.
  installer->Wait();
  auto audit = AuditActions();
  EXPECT_NE(std::find(audit.begin(), audit.end(), "tools_install_unverified system xtrabackup-8.4"),
            audit.end());
}

class ToolInstallNonRoot : public ToolInstallAPI {
 protected:
  void Configure(Server& s) override {
    root = false;
    ToolInstallAPI::Configure(s);
  }
};

TEST_F(ToolInstallNonRoot, RefusedWithThePlatformsReason) {
  Start();
  auto admin = MakeSession(MakeUser("ada", "admin"));
  Json j = Do("GET", "/api/system/tools/install", "", {admin.cookie}).JSON();
  const std::string why =
      "Brevane runs as uid 1000, not root: run sudo brevane tools install --recommended on this server";
  EXPECT_EQ(j["can_install"], false);
  EXPECT_EQ(j["reason"], why);
  Response r =
      Do("POST", "/api/system/tools/install", R"({"components":["rclone"]})", {admin.cookie, admin.csrf});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), why);
  // No fake tool was called, so the refusal comes before any package command is run.
  EXPECT_EQ(fakes.Calls(), "");
}

class ToolInstallAbsent : public WebTest {};

TEST_F(ToolInstallAbsent, AnswersUnavailable) {
  Start();
  auto admin = MakeSession(MakeUser("ada", "admin"));
  // The session is an admin's, so the 503 comes from the absent installer and not from a lack of
  // rights.
  for (const auto& [m, p] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/system/tools/install"},
                                                        {"POST", "/api/system/tools/install"},
                                                        {"POST", "/api/system/tools/install/cancel"}}) {
    Response r = Do(m, p, m == "POST" ? "{}" : "", {admin.cookie, admin.csrf});
    EXPECT_EQ(r.status, 503) << p;
    EXPECT_EQ(r.Error(), "tool installation is not available") << p;
  }
}

}  // namespace
}  // namespace brevane::api::testing
