// Two real builds of the program: a running server at version N installs N+1 from a loopback
// release server through its update endpoints, waiting for a running backup first; and an N+1
// built to fail at every start is given up at its fourth start, which puts N and its catalogue
// back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/brevane/commands.h"
#include "internal/update/state.h"
#include "internal/update/testing/release_server.h"
#include "internal/update/update.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives a real server over its HTTP interface with curl and judges each update by the version it
// answers with, the program file on disk and the records in the data folder. StartInstalled comes
// first, then SignIn, which fills the cookie jar and the CSRF token that Call sends; Local uses
// the control token from the data folder instead. Updates go on in the background and replace the
// process, so the tests poll, and they find the current server through the lock file. Shell
// commands run from a script file, with their error output and exit status dropped, so a failed
// request shows up as output that does not parse.
std::string UpdSh(const std::string& cmdline) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "cmd.sh", cmdline + "\n");
  std::string out = (tmp / "out").string();
  int rc = std::system(("bash " + (tmp / "cmd.sh").string() + " > " + out + " 2>/dev/null").c_str());
  (void)rc;
  return testutil::ReadFile(out);
}

// Holder gives -1 when it finds no process id, and kill would take -1 as a whole set of processes,
// hence the check for a positive id. An ended child that has not been collected still counts as
// alive, so callers polling their own children call Reap first.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The port, data folder and program path stay the same for a whole test, so a restarted or rolled
// back server comes back where the helpers look for it.
class UpdateTwoPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = update::GenerateKey().value();
    pub_ = update::EncodePublicKey(pair.first);
    key_ = pair.second;
    fs::create_directories(bin_dir_);
    fs::copy_file(BREVANE_BIN, exe_);
    ::chmod(exe_.c_str(), 0755);
    port_ = update::testing::FreeLoopbackPort();
    url_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // Stopping comes before the log is read, so that what the servers write while they end is
    // printed too.
    StopAll();
    if (HasFailure() || std::getenv("BRV_SHOW_SERVE_LOG") != nullptr)
      std::fprintf(stderr, "--- serve log ---\n%s\n", testutil::ReadFile(log_).c_str());
  }

  // Starts the installed program file as a service manager would: it outlives nothing of ours but
  // its own children.
  pid_t StartInstalled() {
    // The program takes over the forked process id, so a test can wait on the returned id and read
    // how that very start ended.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Append mode keeps the output of earlier starts: one test goes through several starts, and
      // the hang test searches this log afterwards.
      if (!freopen(log_.c_str(), "a", stderr)) _exit(126);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      ::setenv("BREVANE_UPDATE_PUBLIC_KEY", pub_.c_str(), 1);
      ::setenv("BREVANE_UPDATE_URL", release_.url().c_str(), 1);
      // A new version that does not confirm its start ends itself after 2 seconds here.
      ::setenv("BREVANE_UPDATE_CONFIRM_SECONDS", "2", 1);
      std::string listen = "127.0.0.1:" + std::to_string(port_);
      execl(exe_.c_str(), exe_.c_str(), "serve", "-data-dir", data_.c_str(), "-listen", listen.c_str(),
            "-config", "/nonexistent.env", nullptr);
      _exit(127);
    }
    // Kept so that Reap and StopAll can collect the process later, even when the test ignores the
    // returned id.
    started_.push_back(pid);
    return pid;
  }
  // The process that holds the data folder now (a restarted server is no child of ours).
  pid_t Holder() {
    std::string t = testutil::ReadFile(fs::path(data_) / "brevane.lock");
    try {
      return static_cast<pid_t>(std::stol(t));
    } catch (...) {
      return -1;
    }
  }
  // WNOHANG collects children that have ended and leaves running ones alone, so this can be called
  // in a polling loop. The ids stay in started_; waiting again for a collected one just fails.
  void Reap() {
    for (pid_t p : started_) {
      int st = 0;
      ::waitpid(p, &st, WNOHANG);
    }
  }
  // Works in two stages: the current holder, child or not, gets SIGTERM and up to 20 seconds to
  // end, then the processes started here are killed outright.
  void StopAll() {
    Reap();
    for (pid_t p : {Holder()})
      if (Alive(p)) {
        ::kill(p, SIGTERM);
        testutil::WaitFor(
            [&] {
              // If the holder is our own child, it would look alive after its end until it is
              // collected, and the wait would run its full 20 seconds.
              Reap();
              return !Alive(p);
            },
            20s);
      }
    // SIGKILL cannot be caught or ignored, so the blocking wait for a child that is still running
    // comes to an end.
    for (pid_t p : started_) {
      ::kill(p, SIGKILL);
      int st = 0;
      ::waitpid(p, &st, 0);
    }
    started_.clear();
  }
  // The jar is both read and written, so the session cookie set at setup goes out with later
  // calls. The 30-second limit keeps a server that accepts but never answers from blocking a poll
  // for good.
  std::string Curl(const std::string& args) {
    std::string jar = (dir_ / "cookies").string();
    return UpdSh("curl -s -m 30 -b " + jar + " -c " + jar + " " + args);
  }
  std::string Version() {
    // Parsing without exceptions turns empty or broken output into a value that is no object,
    // which gives an empty version. Polls can therefore run right through a restart, while nothing
    // answers.
    json j = json::parse(Curl(url_ + "/api/auth/status"), nullptr, false);
    return j.is_object() ? j.value("version", "") : "";
  }
  // A null body sends neither data nor a content type, while json::object() is not null and is
  // sent as {}. The body goes through a file, so its quotes never meet the shell's.
  json Call(const std::string& method, const std::string& path, const json& body = json()) {
    std::string file = (dir_ / "body.json").string();
    testutil::WriteFile(file, body.is_null() ? "" : body.dump());
    std::string data = body.is_null() ? "" : " -H 'Content-Type: application/json' --data-binary @" + file;
    return json::parse(
        Curl("-X " + method + " -H 'X-CSRF-Token: " + csrf_ + "'" + data + " " + url_ + "/api" + path),
        nullptr, false);
  }
  // The update endpoints with the control token, as the local update command calls them.
  json Local(const std::string& method, const std::string& path, const json& body = json()) {
    // Read again for each call, so that a token written by a restarted server is picked up.
    std::string token = testutil::ReadFile(fs::path(data_) / "control.token");
    std::string file = (dir_ / "local.json").string();
    testutil::WriteFile(file, body.is_null() ? "" : body.dump());
    std::string data = body.is_null() ? "" : " -H 'Content-Type: application/json' --data-binary @" + file;
    // Goes past the cookie jar on purpose: the request rests on the control token alone, not on
    // the signed-in session.
    return json::parse(UpdSh("curl -s -m 30 -X " + method + " -H 'Authorization: Bearer " + token + "'" +
                             data + " " + url_ + "/api" + path),
                       nullptr, false);
  }
  void SignIn() {
    // Waits until the server answers as the first version, since the setup token file is read
    // straight afterwards.
    ASSERT_TRUE(testutil::WaitFor([&] { return Version() == kVersion; }, 60s)) << testutil::ReadFile(log_);
    std::string token = testutil::ReadFile(fs::path(data_) / "setup-token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    json setup = Call("POST", "/auth/setup",
                      json{{"setup_token", token}, {"username", "ada"}, {"password", "Admin-pass-1234"}});
    ASSERT_TRUE(setup.contains("csrf")) << setup.dump();
    // Later calls through Call send this value in their header, so SignIn has to run before them.
    csrf_ = setup["csrf"];
  }
  // A MariaDB backup job of the test servers whose dump waits at a gate file until the test opens it.
  int64_t GatedJob() {
    std::string host = testutil::RequireEnv("BRV_MARIADB_HOST"),
                port = testutil::RequireEnv("BRV_MARIADB_PORT");
    std::string user = testutil::RequireEnv("BRV_MARIADB_ROOT_USER");
    std::string pass = testutil::RequireEnv("BRV_MARIADB_ROOT_PASSWORD");
    // With no host there is no job to make; the 0 then fails the caller's check for a positive id.
    if (host.empty()) return 0;
    // IF NOT EXISTS lets the test run again on the same database server. The table holds at least
    // one row, so the dump has something to write.
    UpdSh("mariadb -h " + host + " -P " + port + " -u " + user + " -p'" + pass +
          "' -e 'CREATE DATABASE IF NOT EXISTS upd_e2e; CREATE TABLE IF NOT EXISTS upd_e2e.t(i INT); INSERT "
          "INTO "
          "upd_e2e.t VALUES (1)'");
    std::string gate = (dir_ / "gate.sh").string();
    // Version queries go straight to the real tool, so that probing it does not hang; other calls
    // look for the file named open every 0.1 seconds and then become the real dump. Because of
    // exec, the exit status the server sees is that of mariadb-dump itself.
    testutil::WriteFile(gate,
                        "#!/bin/sh\ncase \"$*\" in *--version*|*-V*) exec mariadb-dump \"$@\";; esac\n"
                        "while [ ! -e " +
                            (dir_ / "open").string() +
                            " ]; do sleep 0.1; done\n"
                            "exec mariadb-dump \"$@\"\n");
    ::chmod(gate.c_str(), 0755);
    // Both tool names lead to the gate, so the dump waits whichever of them the server picks.
    json set = Call("PUT", "/settings", json{{"tool_paths", {{"mariadb-dump", gate}, {"mysqldump", gate}}}});
    EXPECT_FALSE(set.contains("error")) << set.dump();
    json srv = Call("POST", "/servers",
                    json{{"name", "db"},
                         {"host", host},
                         {"port", std::stoi(port)},
                         {"username", user},
                         {"password", pass},
                         {"tls_mode", ""}});
    // Accepts the id inside a server object or at the top level, and gives 0 when neither is
    // there.
    int64_t server_id =
        srv.contains("server") ? srv["server"]["id"].get<int64_t>() : srv.value("id", int64_t{0});
    fs::create_directories(dir_ / "store");
    json st =
        Call("POST", "/storages",
             json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (dir_ / "store").string()}}}});
    int64_t storage_id =
        st.contains("storage") ? st["storage"]["id"].get<int64_t>() : st.value("id", int64_t{0});
    // The schedule means 02:00 each day and is not what starts the backup: the test starts the run
    // by hand.
    json job = Call("POST", "/jobs",
                    json{{"name", "gated"},
                         {"method", "mysqldump"},
                         {"db_mode", "include"},
                         {"databases", {"upd_e2e"}},
                         {"schedule", "0 2 * * *"},
                         {"compression", "zstd"},
                         {"threads", 1},
                         {"retention", {{"keep_last", 7}}},
                         {"enabled", true},
                         {"server_id", server_id},
                         {"targets", {{{"storage_id", storage_id}}}}});
    EXPECT_TRUE(job.contains("job")) << job.dump();
    return job.contains("job") ? job["job"]["id"].get<int64_t>() : 0;
  }
  // Reads the record from disk on each call, so it can be polled; it is empty as long as no update
  // has left a result.
  std::optional<update::Result> Last() { return update::LoadResult(data_); }

  testutil::TempDir dir_;
  fs::path bin_dir_ = dir_ / "bin";
  std::string exe_ = (bin_dir_ / "brevane").string();
  std::string data_ = (dir_ / "data").string();
  std::string log_ = (dir_ / "serve.log").string();
  update::testing::ReleaseFolder release_;
  std::string pub_;
  update::PrivateKey key_{};
  int port_ = 0;
  std::string url_, csrf_;
  std::vector<pid_t> started_;
};

TEST_F(UpdateTwoPrograms, ARunningServerWaitsForItsBackupThenRestartsIntoTheNextVersion) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_BIN, {key_});
  StartInstalled();
  SignIn();
  // A webhook channel hears the outcome, which the new version announces once it has started.
  int hook_port = update::testing::FreeLoopbackPort();
  const fs::path hooks = dir_ / "hooks.txt";
  // Lives until the end of the test, because the message is sent by the new version, long after
  // the install was requested.
  update::testing::PythonServer capture(update::testing::kCaptureScript,
                                        {std::to_string(hook_port), hooks.string()}, hook_port);
  json ch = Call("POST", "/notifications",
                 json{{"type", "webhook"},
                      {"enabled", true},
                      {"on_success", true},
                      {"on_failure", true},
                      {"config", {{"url", "http://127.0.0.1:" + std::to_string(hook_port) + "/hook"}}}});
  ASSERT_TRUE(ch.contains("id")) << ch.dump();
  int64_t job_id = GatedJob();
  ASSERT_GT(job_id, 0);
  // The dump now stands at its gate, so this run is sure to be unfinished when the install is
  // requested below.
  json run = Call("POST", "/jobs/" + std::to_string(job_id) + "/run", json::object());
  ASSERT_TRUE(run.contains("id")) << run.dump();
  const std::string run_path = "/runs/" + std::to_string(run["id"].get<int64_t>());

  json st = Local("POST", "/update/install", json{{"url", ""}, {"force", false}});
  // The name recorded here shows that a request with the control token is booked as the local
  // command and not as the signed-in user.
  ASSERT_EQ(st["state"].value("by", ""), "brevane update (local)") << st.dump();
  // Declared outside the poll so that a timeout can print the last state received.
  json seen;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        seen = Local("GET", "/update");
        return seen["state"].value("phase", "") == "waiting";
      },
      60s))
      << seen.dump();
  // The gated run is the only work in progress, so exactly one entry must be listed.
  ASSERT_EQ(seen["state"]["waiting"].size(), 1u) << seen.dump();
  EXPECT_TRUE(seen["state"]["waiting"][0].get<std::string>().starts_with("Backup ")) << seen.dump();
  EXPECT_EQ(seen["state"]["target"], BREVANE_NEXT_VERSION);
  // Still the old version, still waiting, while the backup runs.
  EXPECT_EQ(Version(), kVersion);

  // Opens the gate. This must come after the waiting phase has been seen; otherwise the backup
  // could end before a poll catches that phase.
  testutil::WriteFile(dir_ / "open", "");
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        Reap();
        return Version() == BREVANE_NEXT_VERSION;
      },
      120s));
  auto last = Last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, "success");
  EXPECT_EQ(last->from_version, kVersion);
  EXPECT_EQ(last->to_version, BREVANE_NEXT_VERSION);
  EXPECT_EQ(last->by, "brevane update (local)");
  // The copy of the catalogue stays after a successful update, and so does the previous program:
  // both are kept beyond the confirmed start.
  EXPECT_TRUE(fs::exists(last->snapshot)) << last->snapshot;
  EXPECT_EQ(update::PreviousVersion(data_), kVersion);
  // A confirmed start ends the pending install; the result record takes its place.
  EXPECT_FALSE(fs::exists(fs::path(update::Dir(data_)) / "pending.json"));
  const std::string title = std::string("Brevane updated to ") + BREVANE_NEXT_VERSION;
  // Polled because the message is sent separately from the result record that was read above.
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return fs::exists(hooks) && testutil::ReadFile(hooks).find(title) != std::string::npos; }, 30s))
      << (fs::exists(hooks) ? testutil::ReadFile(hooks) : "no notification");
  EXPECT_TRUE(update::LoadResult(data_)->notified);
  EXPECT_EQ(UpdSh(exe_ + " version"), std::string("Brevane ") + BREVANE_NEXT_VERSION + "\n");
  // The backup it waited for finished before the swap, in the catalogue the new version reads.
  json r = Call("GET", run_path);
  // Takes the run whether it comes wrapped in a run object or bare.
  json rec = r.contains("run") ? r["run"] : r;
  EXPECT_EQ(rec.value("status", ""), "success") << r.dump();
  json status = Local("GET", "/update");
  EXPECT_EQ(status["current"], BREVANE_NEXT_VERSION);
  EXPECT_EQ(status["rollback"].value("available", false), true) << status.dump();
}

TEST_F(UpdateTwoPrograms, AVersionThatCrashesAtStartIsRolledBackWithItsCatalogue) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_CRASH_BIN, {key_});
  StartInstalled();
  SignIn();
  // Rows written before the update.
  json st = Call(
      "POST", "/storages",
      json{{"name", "before-update"}, {"type", "local"}, {"config", {{"path", (dir_ / "kept").string()}}}});
  ASSERT_FALSE(st.contains("error")) << st.dump();
  json r = Local("POST", "/update/install", json::object());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The old server restarts into the new file, which fails at once: its first start.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto p = update::LoadPending(data_);
        // Needs a readable state, a pending record and at least one counted attempt. The holder
        // must also be gone, or the next start would meet a data folder still in use.
        return p && p->has_value() && (*p)->attempts >= 1 && !Alive(Holder());
      },
      120s));
  // One failed start does not bring the old program back: the new file is still the installed one.
  EXPECT_EQ(UpdSh(exe_ + " version"), std::string("Brevane ") + BREVANE_NEXT_VERSION + "\n");
  // The service manager starts it again: the second and third starts fail too, the fourth gives up.
  for (int start = 2; start <= 4; ++start) {
    pid_t pid = StartInstalled();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (start < 4) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "start " << start;
      EXPECT_EQ(update::LoadPending(data_).value()->attempts, start);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  // The rollback started the previous version again.
  ASSERT_TRUE(testutil::WaitFor([&] { return Version() == kVersion; }, 60s));
  EXPECT_EQ(UpdSh(exe_ + " version"), std::string("Brevane ") + kVersion + "\n");
  auto last = Last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, "rolled_back");
  // It says 3 times although there were four starts, because the fourth did the rollback and is
  // not counted as a failure.
  EXPECT_EQ(last->message, std::string("Brevane ") + BREVANE_NEXT_VERSION +
                               " did not start (it failed to start 3 times) \xe2\x80\x94 " + kVersion +
                               " and its database were restored automatically");
  // With the pending record gone, the next start of the old version is an ordinary one.
  EXPECT_FALSE(update::LoadPending(data_).value().has_value());
  json storages = Call("GET", "/storages");
  EXPECT_NE(storages.dump().find("before-update"), std::string::npos) << storages.dump();
}

// A new version that hangs before it confirms its start ends itself after its limit, so that the
// service manager's starts count: the fourth puts the previous version and its catalogue back.
TEST_F(UpdateTwoPrograms, AVersionThatHangsAtStartEndsItselfAndIsRolledBack) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_HANG_BIN, {key_});
  StartInstalled();
  SignIn();
  json r = Local("POST", "/update/install", json::object());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The old server restarts into the new file, which hangs, then ends itself: its first start.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        auto p = update::LoadPending(data_);
        // The wait for the process to end matters more here than after a crash: the hanging
        // program stays alive for its 2-second limit after its attempt has been counted.
        return p && p->has_value() && (*p)->attempts >= 1 && !Alive(Holder());
      },
      120s));
  for (int start = 2; start <= 4; ++start) {
    pid_t pid = StartInstalled();
    int status = 0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (start < 4) {
      // Exit code 3 marks a program that ended itself at its limit, unlike the crashing build,
      // which dies by a signal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "start " << start << ": " << status;
      // Shows that the limit ended the process and not an early failure. The steady clock is not
      // moved by changes of the system time.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
      EXPECT_EQ(update::LoadPending(data_).value()->attempts, start);
    }
  }
  // The fourth start's exit status is not checked in this test; the old version answering again is
  // the proof of the rollback.
  ASSERT_TRUE(testutil::WaitFor([&] { return Version() == kVersion; }, 60s));
  auto last = Last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, "rolled_back");
  EXPECT_EQ(last->message, std::string("Brevane ") + BREVANE_NEXT_VERSION +
                               " did not start (it failed to start 3 times) \xe2\x80\x94 " + kVersion +
                               " and its database were restored automatically");
  EXPECT_NE(testutil::ReadFile(log_).find("did not confirm its start within 2 s: it ends itself"),
            std::string::npos);
}

// A forced install of the older release after an update keeps the catalogue the older program can
// read: an API token made after the update still signs in, and the record says what happened.
TEST_F(UpdateTwoPrograms, AnOlderInstallKeepsWhatWasMadeAfterTheUpdate) {
  release_.Publish(BREVANE_NEXT_VERSION, BREVANE_NEXT_BIN, {key_});
  StartInstalled();
  SignIn();
  json r = Local("POST", "/update/install", json::object());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        Reap();
        // The version alone is not enough: the second install below should begin only once the
        // first is recorded as a success. Last is tested before use because it can still be empty.
        return Version() == BREVANE_NEXT_VERSION && Last() && Last()->status == "success";
      },
      120s));
  json tok = Call("POST", "/me/tokens",
                  json{{"name", "after-update"}, {"access", "read"}, {"password", "Admin-pass-1234"}});
  ASSERT_TRUE(tok.contains("token")) << tok.dump();
  const std::string token = tok["token"];
  // Sends only the API token, without the cookie jar, so a good answer cannot come from the
  // signed-in session.
  auto me = [&] {
    return json::parse(UpdSh("curl -s -m 30 -H 'Authorization: Bearer " + token + "' " + url_ + "/api/me"),
                       nullptr, false);
  };
  // Shows that the token works before the older install, so that a failure afterwards can be put
  // down to that install.
  ASSERT_NE(me().dump().find("ada"), std::string::npos) << me().dump();

  release_.Publish(kVersion, BREVANE_BIN, {key_});
  // The release now on offer is older than the running version, so the install has to be forced.
  r = Local("POST", "/update/install", json{{"force", true}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        Reap();
        // Checks the target version because the first update already left a success record; the
        // status alone would match that one at once.
        return Version() == kVersion && Last() && Last()->to_version == kVersion;
      },
      120s))
      << Local("GET", "/update").dump();
  auto last = Last();
  // Going back by installing an older release is recorded as an update, unlike a rollback, whose
  // status reads rolled_back.
  EXPECT_EQ(last->kind, "update");
  EXPECT_EQ(last->status, "success");
  EXPECT_EQ(last->message, std::string("install of an older version (") + BREVANE_NEXT_VERSION +
                               " \xe2\x86\x92 " + kVersion + ")");
  // The token was made after the first update, so the snapshot from before it does not contain it.
  // That it still signs in shows that the current catalogue was kept.
  json who = me();
  EXPECT_NE(who.dump().find("ada"), std::string::npos) << who.dump();
  json tokens = Call("GET", "/me/tokens");
  EXPECT_NE(tokens.dump().find("after-update"), std::string::npos) << tokens.dump();
}

}  // namespace
}  // namespace brevane::cmd
