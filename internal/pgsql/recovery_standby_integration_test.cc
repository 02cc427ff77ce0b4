// The temporary recovery server never becomes a standby of the primary a backup came from, and a
// recovery that stops moving ends instead of waiting for ever. On small clusters made with the
// machine's own initdb, run as the cluster's OS user.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/physical.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh cluster in a temporary folder, owned by the user the server will run as,
// together with an Env whose log the tests read back through Log().
class RecoveryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = engine::NewTools(nullptr);
    auto server = tools_->PGExact("postgres", 15);
    auto ctl = tools_->PGExact("pg_ctl", 15);
    auto initdb = tools_->PGExact("initdb", 15);
    // The tests need the exact major version, so a machine without it skips them instead of
    // failing.
    if (!server || !ctl || !initdb) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    server_ = *server;
    ctl_ = *ctl;
    ::chmod(work_.str().c_str(), 0755);
    folder_ = (work_ / "cluster").string();
    fs::create_directories(folder_);
    // "postgres" when the tests run as root, otherwise empty, in which case nothing is chowned or
    // wrapped in setpriv.
    const std::string user = RecoveryUser("");
    if (!user.empty()) Run("chown", {user + ":", folder_});
    auto wrapped = AsUser(user, initdb->path, {"-D", folder_, "-U", "postgres", "-A", "trust", "--no-sync"});
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Message();
    Run(wrapped->first, wrapped->second);
    log_ = tasklog::Logger::Open((work_ / "task.log").string()).value();
    // Ends a recovery that hangs, so a regression shows up as a failed test and not as a stuck
    // run.
    env_.ctx = base::WithTimeout(base::Background(), std::chrono::seconds(90));
    env_.log = log_.get();
    env_.tools = tools_.get();
    env_.tmp_dir = work_.str();
  }
  void Run(const std::string& prog, const std::vector<std::string>& args) {
    execx::Cmd cmd(base::Background(), prog, args);
    base::StringWriter out;
    cmd.SetStdout(&out);
    cmd.SetStderr(&out);
    auto st = cmd.Run();
    ASSERT_TRUE(st.has_value()) << prog << ": " << out.str;
  }
  // Writes the old content plus the new text, then gives the file back to the server's user,
  // because a run as root would leave it owned by root.
  void Add(const std::string& name, const std::string& text) {
    testutil::WriteFile(fs::path(folder_) / name, testutil::ReadFile(fs::path(folder_) / name) + text);
    if (!RecoveryUser("").empty())
      Run("chown", {RecoveryUser("") + ":", (fs::path(folder_) / name).string()});
  }
  std::string Log() { return testutil::ReadFile(work_ / "task.log"); }

  testutil::TempDir work_;
  std::unique_ptr<engine::Tools> tools_;
  engine::PGTool server_, ctl_;
  std::string folder_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::Env env_;
};

TEST_F(RecoveryServer, StandbySettingsOfTheBackupNeverMakeItFollowAPrimary) {
  // What a base backup taken with -R carries: a standby signal and the primary's address (a port
  // nothing listens on, so a standby would wait for ever).
  const int dead = FreePort().value();
  Add("standby.signal", "");
  Add("postgresql.auto.conf",
      fmt::format("primary_conninfo = 'host=127.0.0.1 port={} user=postgres'\n", dead));
  // No recovery settings are passed: initdb left a cleanly closed cluster, which simply starts
  // once the signal file is gone.
  auto st = RunRecovery(env_, folder_, server_, ctl_, {}, RecoveryUser(""));
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "standby.signal"));
  const std::string log = Log();
  EXPECT_NE(log.find("Removed standby.signal"), std::string::npos) << log;
  // Without blanks around "=" this matches the option in the logged command line, not the entry
  // added to postgresql.auto.conf.
  EXPECT_NE(log.find("primary_conninfo="), std::string::npos) << log;
  EXPECT_EQ(log.find("entering standby mode"), std::string::npos) << log;
}

TEST_F(RecoveryServer, ARecoveryThatStopsMovingIsStopped) {
  Add("recovery.signal", "");
  const auto t0 = std::chrono::steady_clock::now();
  // The restore command sleeps far longer than the 3 second stall limit, so the log falls silent
  // and the stall check has to fire.
  auto st = RunRecovery(env_, folder_, server_, ctl_, {{"restore_command", "sleep 600"}}, RecoveryUser(""),
                        std::chrono::seconds(3));
  ASSERT_FALSE(st.has_value()) << Log();
  // A cancel would mean that the fixture's 90 second timeout had ended the run instead of the
  // stall check.
  EXPECT_FALSE(base::Is(st.error(), base::ErrorKind::kCanceled)) << st.error().Message();
  EXPECT_NE(st.error().Message().find("the recovery server made no progress for "), std::string::npos)
      << st.error().Message();
  // Well below both the 90 second timeout and the 600 second sleep, so the sleeping command was
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // The temporary files have to go after a failed run too.
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "brevane-recovery.conf"));
}

}  // namespace
}  // namespace brevane::pgsql
