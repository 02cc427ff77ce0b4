// The update command run as the real program against a loopback release server: the offline
// install and rollback with their texts, the check, the refusal beside a running server, and the
// local path that drives a running server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "cmd/brevane/commands.h"
#include "internal/update/state.h"
#include "internal/update/testing/release_server.h"
#include "internal/update/update.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built program through the shell against a loopback release folder and judges it by exit
// status, both output streams, the version the installed file prints, and the records in the data
// folder. The fixture gives each test its own copy of the program and a fresh signing key:
// releases are signed with the private half, while the program learns the public half from its
// environment. A test publishes a release before it runs the command, then takes the offline path
// or starts a server first. StopServer has to come before an offline step, because a running
// server holds the data folder's lock.
struct CmdRan {
  int status = -1;
  std::string out, err;
};

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = update::GenerateKey().value();
    pub_ = update::EncodePublicKey(pair.first);
    key_ = pair.second;
    fs::create_directories(dir_ / "bin");
    // An install replaces the program file, so the tests work on a copy; the build itself must
    // stay intact because a later test publishes it as the older release.
    fs::copy_file(BREVANE_BIN, exe_);
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    // A test that stops early at a failed ASSERT still gets its server ended here. The check also
    // keeps -1 away from kill, which would signal all processes this user may signal.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int st = 0;
      ::waitpid(server_, &st, 0);
    }
  }
  // The program text goes into the shell line right after the environment assignments, so a caller
  // can put more assignments in front of the path, as the BREVANE_LISTEN runs do. Input comes from
  // a file, so a question meets an end of input instead of waiting at a terminal.
  CmdRan Run(const std::string& program, const std::string& args, const std::string& input = "") {
    testutil::WriteFile(dir_ / "in", input);
    std::string env = "BREVANE_UPDATE_PUBLIC_KEY='" + pub_ + "' BREVANE_UPDATE_URL='" + release_.url() + "' ";
    std::string cmd = env + program + " " + args + " -data-dir " + data_ + " -config /nonexistent.env < " +
                      (dir_ / "in").string() + " > " + (dir_ / "out").string() + " 2> " +
                      (dir_ / "err").string();
    int rc = std::system(cmd.c_str());
    // A wait status that is no normal exit becomes -1, which cannot be confused with an exit code
    // from 0 to 255.
    return CmdRan{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testutil::ReadFile(dir_ / "out"),
                  testutil::ReadFile(dir_ / "err")};
  }
  // Runs the installed file anew, so the answer is what lies on disk now and not what a running
  // server reports.
  std::string Version() {
    (void)!std::system((exe_ + " version > " + (dir_ / "v.out").string()).c_str());
    std::string v = testutil::ReadFile(dir_ / "v.out");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // A server on the data folder; waits until it answers.
  void StartServer(int port) {
    // The child replaces itself with execl and keeps its process id, so server_ is the id of the
    // server itself. If a step before that fails, _exit leaves without running the test program's
    // exit handlers in the child.
    server_ = ::fork();
    if (server_ == 0) {
      if (!freopen((dir_ / "serve.log").c_str(), "a", stderr)) _exit(126);
      ::setenv("BREVANE_UPDATE_PUBLIC_KEY", pub_.c_str(), 1);
      ::setenv("BREVANE_UPDATE_URL", release_.url().c_str(), 1);
      std::string listen = "127.0.0.1:" + std::to_string(port);
      execl(exe_.c_str(), exe_.c_str(), "serve", "-data-dir", data_.c_str(), "-listen", listen.c_str(),
            "-config", "/nonexistent.env", nullptr);
      _exit(127);
    }
    // Both waits are needed: the local command finds the server through the token file, and then
    // has to reach it on the port.
    ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(fs::path(data_) / "control.token"); }, 60s));
    ASSERT_TRUE(testutil::WaitFor([&] { return update::testing::PortAnswers(port); }, 60s));
  }
  void StopServer() {
    ::kill(server_, SIGTERM);
    int st = 0;
    ::waitpid(server_, &st, 0);
    // The process has been collected and its id may be given out again, so TearDown must not
    // signal it.
    server_ = -1;
  }

  // Members are initialised in this order, and exe_ and data_ are built from dir_, so it has to
  // stay first.
  testutil::TempDir dir_;
  std::string exe_ = (dir_ / "bin" / "brevane").string();
  std::string data_ = (dir_ / "data").string();
  update::testing::ReleaseFolder release_;
  std::string pub_;
  update::PrivateKey key_{};
  pid_t server_ = -1;
};

TEST_F(UpdateCommand, OfflineInstallThenRollbackWithTheirTexts) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_BIN, {key_});
  // The expected count comes from the built-in keys together with the test's key, so the text
  // check survives a change of the built-in list.
  size_t trusted = update::ParsePublicKeys({kBuiltinUpdateKeys, pub_}).value().size();
  // Not answered: no.
  auto no = Run(exe_, "update", "\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(no.err, "error: cancelled\n");
  EXPECT_EQ(Version(), std::string("Brevane ") + kVersion);

  // The blanks and capitals are deliberate: the answer has to count as yes despite them.
  auto r = Run(exe_, "update", " YES \n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string head = std::string("Brevane is not running: updating the installed files directly.\n") +
                     "Installed: Brevane " + kVersion + " (linux/amd64)\n" +
                     "Release server: " + release_.url() + "\n" + "Release signature: required (" +
                     std::to_string(trusted) + " trusted key(s))\n" +
                     "New version available: " + BREVANE_NEXT_VERSION + "\n" + "Signature OK (key " + pub_ +
                     ")\n" + "Install Brevane " + BREVANE_NEXT_VERSION + "? [y/N] ";
  // The head ends at the question without a newline. Input comes from a file and is not echoed, so
  // the next output follows directly on the same line.
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  std::string rest = r.out.substr(head.size());
  std::regex lines("(Downloading [0-9]+%\n)+");
  std::smatch m;
  // How many progress lines appear is not fixed, so one or more are matched and only the last must
  // say 100%. What follows the match is compared whole, so an additional line after the progress
  // would fail.
  ASSERT_TRUE(std::regex_search(rest, m, lines)) << rest;
  EXPECT_TRUE(m.str().ends_with("Downloading 100%\n")) << m.str();
  EXPECT_EQ(rest.substr(m.position() + m.length()),
            std::string("Brevane ") + BREVANE_NEXT_VERSION +
                " installed (the database was backed up first). Start the service to finish the update;\n"
                "if the new version does not start, the previous one is restored automatically.\n");
  EXPECT_EQ(Version(), std::string("Brevane ") + BREVANE_NEXT_VERSION);
  auto pending = update::LoadPending(data_).value();
  ASSERT_TRUE(pending.has_value());
  // The file is swapped but has not been started as a service yet, so no attempt is counted. The
  // version call above does not count as one.
  EXPECT_EQ(pending->attempts, 0);
  EXPECT_EQ(pending->by, "brevane update");

  // The next start of the service confirms it.
  int port = update::testing::FreeLoopbackPort();
  StartServer(port);
  // Waits for the result record and not just for the port, because the record is what shows that
  // the start was confirmed.
  ASSERT_TRUE(testutil::WaitFor([&] { return update::LoadResult(data_).has_value(); }, 60s));
  StopServer();
  auto last = update::LoadResult(data_).value();
  EXPECT_EQ(last.status, "success");
  EXPECT_EQ(last.by, "brevane update");

  auto check = Run(exe_, "update -check");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find(std::string("Up to date (latest release: ") + BREVANE_NEXT_VERSION + ")\n"),
            std::string::npos)
      << check.out;

  // With both flags given, the rollback is carried out and -check does not turn it into a mere
  // query.
  auto back = Run(exe_, "update -rollback -check -yes");
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(back.out, std::string("Brevane is not running: updating the installed files directly.\n") +
                          "Rolled back to Brevane " + kVersion + ". Start the service again.\n");
  EXPECT_EQ(Version(), std::string("Brevane ") + kVersion);
  EXPECT_EQ(update::LoadResult(data_)->status, "rolled_back");
  // The first rollback used up the kept version, so a second has nothing to go back to.
  auto again = Run(exe_, "update -rollback -yes");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: rollback is not possible: no previous version is kept\n");
}

// An older release whose program cannot read the catalogue is installed offline only once the
// person at the terminal confirms the loss: -yes does not answer that question.
TEST_F(UpdateCommand, AnOlderInstallThatLosesChangesAsksEvenWithYes) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_BIN, {key_});
  ASSERT_EQ(Run(exe_, "update -yes").status, 0);
  int port = update::testing::FreeLoopbackPort();
  StartServer(port);
  ASSERT_TRUE(testutil::WaitFor([&] { return update::LoadResult(data_).has_value(); }, 60s));
  StopServer();
  // The snapshot from before the update says the first version reads an older schema.
  std::string snap = update::SnapshotOf(data_, kVersion);
  ASSERT_FALSE(snap.empty());
  // Only the schema number in the database header changes, not the tables; that is enough to make
  // the snapshot count as older. It needs the sqlite3 command-line program, and a failure there
  // stops the test here.
  ASSERT_EQ(std::system(("sqlite3 '" + snap + "' 'PRAGMA user_version=1;'").c_str()), 0);
  release_.Publish(kVersion, BREVANE_BIN, {key_});

  // The empty answer shows that the loss question still reads the input although -yes is given.
  auto no = Run(exe_, "update -force -yes", "\n");
  EXPECT_EQ(no.status, 1) << no.out;
  EXPECT_NE(no.out.find(std::string("Brevane ") + kVersion + " cannot read the catalogue of " +
                        BREVANE_NEXT_VERSION + " (schema "),
            std::string::npos)
      << no.out;
  EXPECT_NE(no.out.find("and everything changed since then is lost"), std::string::npos) << no.out;
  EXPECT_NE(no.out.find("Install it anyway and lose those changes? [y/N] "), std::string::npos) << no.out;
  EXPECT_EQ(no.err, "error: cancelled\n");
  EXPECT_EQ(Version(), std::string("Brevane ") + BREVANE_NEXT_VERSION);

  auto yes = Run(exe_, "update -force -yes", "yes\n");
  ASSERT_EQ(yes.status, 0) << yes.out << yes.err;
  EXPECT_EQ(Version(), std::string("Brevane ") + kVersion);
  auto pending = update::LoadPending(data_).value();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->older_install);
  // The pending install names the very snapshot altered above, the catalogue from before the
  // update.
  EXPECT_EQ(pending->snapshot, snap);
}

TEST_F(UpdateCommand, RefusedBesideARunningServerAndForAStaleToken) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_BIN, {key_});
  int port = update::testing::FreeLoopbackPort();
  StartServer(port);
  // Without its control token the command cannot find the server, and the data folder's lock
  // stops it from touching the files under it.
  fs::remove(fs::path(data_) / "control.token");
  auto r = Run(exe_, "update -yes");
  EXPECT_EQ(r.status, 1);
  // The message names the lock's holder, which can be compared with server_ because the server
  // runs under the forked id.
  EXPECT_TRUE(r.err.starts_with("error: cannot update the installed files: the data folder " + data_ +
                                " is in use by another Brevane process (process " + std::to_string(server_) +
                                ")"))
      << r.err;
  EXPECT_EQ(Version(), std::string("Brevane ") + kVersion);
  StopServer();
  // A token left by a server that is gone.
  testutil::WriteFile(fs::path(data_) / "control.token", "stale");
  // The port belonged to the server just stopped, so the token file is there but nothing answers
  // at the address.
  auto s2 = Run("BREVANE_LISTEN=127.0.0.1:" + std::to_string(port) + " " + exe_, "update -yes");
  EXPECT_EQ(s2.status, 1);
  EXPECT_EQ(s2.err, (fs::path(data_) / "control.token").string() +
                        " exists but Brevane does not answer at http://127.0.0.1:" + std::to_string(port) +
                        "/api \xe2\x80\x94 if it is not running, delete that file and retry\n");
}

TEST_F(UpdateCommand, TheLocalPathFollowsARunningServerThroughItsRestart) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_BIN, {key_});
  int port = update::testing::FreeLoopbackPort();
  StartServer(port);
  auto r = Run("BREVANE_LISTEN=127.0.0.1:" + std::to_string(port) + " " + exe_, "update -yes");
  EXPECT_EQ(r.status, 0) << r.out << r.err << testutil::ReadFile(dir_ / "serve.log");
  // Starting with this line, without the offline notice before it, shows that the command went
  // through the running server.
  EXPECT_TRUE(r.out.starts_with(std::string("Installed: Brevane ") + kVersion + " (linux/amd64)\n")) << r.out;
  // Which progress lines show depends on the one-second polls; the wait for the restart always does.
  EXPECT_NE(r.out.find("Waiting for Brevane to restart\xe2\x80\xa6\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(std::string("Updated: Brevane ") + kVersion + " \xe2\x86\x92 " +
                              BREVANE_NEXT_VERSION + ".\n"))
      << r.out;
  // The restarted server is no child of ours: it holds the data folder's lock.
  int pid = std::stoi(testutil::ReadFile(fs::path(data_) / "brevane.lock"));
  ::kill(pid, SIGTERM);
  // Signal 0 only asks whether the process exists; waitpid cannot be used on a process that is not
  // our child. The first server stays in server_, still uncollected, for TearDown to reap.
  EXPECT_TRUE(testutil::WaitFor([&] { return ::kill(pid, 0) != 0; }, 20s));
}

}  // namespace
}  // namespace brevane::cmd
