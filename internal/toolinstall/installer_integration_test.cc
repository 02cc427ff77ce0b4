// Installer jobs: refusals before anything runs, one job at a time, the log, cancellation and the
// 2-hour limit, driven through real bash with fake package tools first on PATH.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/toolinstall/fixtures_test.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {
namespace {

namespace fs = std::filesystem;
using testing::Fakes;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Drives whole installer jobs on a made-up Debian host: fake package tools stand first on PATH,
// real bash runs the scripts, and the tests watch the outcome through Status. The fixture gives
// each of its tests fresh fakes and a work folder. A test that needs a job in mid-run lets the
// fake apt-get block, waits for a sign that the install has begun, and only then acts. Results
// become visible before on_done has run, so a test joins with Wait before it looks at on_done's
// effects.
Platform DebianHost() {
  Platform p;
  p.os = "linux";
  p.arch = "amd64";
  p.family = "debian";
  p.distro = "Debian GNU/Linux 12 (bookworm)";
  p.codename = "bookworm";
  p.release = "12";
  p.root = true;
  return p;
}

Component Comp(std::string id, std::string kind, std::string label, bool available = true,
               std::string reason = "") {
  Component c;
  c.id = std::move(id);
  c.kind = std::move(kind);
  c.label = std::move(label);
  c.available = available;
  c.reason = std::move(reason);
  return c;
}

std::vector<Component> Catalog() {
  return {Comp("mariadb-client", "mariadb-client", "MariaDB client"),
          Comp("mariadb-backup", "mariadb-backup", "MariaBackup (physical backups of MariaDB)"),
          Comp("mysql-client", "mysql-client", "MySQL client"),
          Comp("xtrabackup-8.4", "xtrabackup", "Percona XtraBackup 8.4 (physical backups of MySQL)", false,
               "Percona XtraBackup has no Windows version: run Brevane (or an agent) on Linux for it")};
}

bool Finished(Installer& in) {
  auto j = in.Status();
  return j && !j->running;
}

bool LogHas(Installer& in, const std::string& text) {
  auto j = in.Status();
  if (!j) return false;
  for (const auto& l : j->log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

struct JobFixture : ::testing::Test {
  Fakes fakes;
  // path is declared after fakes because it is built from the fakes' folder, and members are made
  // in the order they are declared.
  ScopedEnv path{"PATH", fakes.Path()};
  // An empty INVOCATION_ID counts as not being a service, so bash is started directly and not
  // through systemd-run, even when the tests themselves run inside a service.
  ScopedEnv invocation{"INVOCATION_ID", ""};
  testutil::TempDir work;
  Platform Host() {
    Platform p = DebianHost();
    p.work_dir = work.str();
    return p;
  }
  // apt-get install blocks (until the job's process group is killed) after leaving a mark.
  void BlockInstalls() {
    // The mark file tells the test that the install has begun. Other apt-get calls, such as
    // update, return at once. exec puts sleep in the shell's place, so there is no extra process
    // to end.
    fakes.Behave("apt-get",
                 "if [ \"$1\" = install ]; then touch '" + fakes.dir() + "/installing'; exec sleep 120; fi");
  }
};

TEST_F(JobFixture, RefusalsComeBeforeAnythingRuns) {
  struct Case {
    std::string name;
    Platform platform;
    std::vector<std::string> ids;
    std::string error;
  };
  Platform user = Host();
  user.root = false;
  user.uid = 1001;
  Platform unknown = Host();
  unknown.family = "";
  Platform boxed = Host();
  boxed.container = "docker";
  // The first case names a good id before the unknown one: one wrong id refuses the whole start.
  std::vector<Case> cases = {
      {"unknown id", Host(), {"mariadb-client", "nonesuch"}, "unknown component \"nonesuch\""},
      {"unavailable",
       Host(),
       {"xtrabackup-8.4"},
       "Percona XtraBackup 8.4 (physical backups of MySQL) cannot be installed here: Percona XtraBackup has "
       "no Windows "
       "version: run Brevane (or an agent) on Linux for it"},
      {"nothing chosen", Host(), {}, "choose what to install"},
      {"not root",
       user,
       {"mariadb-client"},
       "Brevane runs as uid 1001, not root: run sudo brevane tools install --recommended on this server"},
      {"unknown distribution",
       unknown,
       {"mariadb-client"},
       "this Linux distribution is not supported: install the tools with its package manager (see below)"},
      {"container",
       boxed,
       {"mariadb-client"},
       "Brevane runs in a container: its tools come with the image (a newer tool is a newer image)"},
  };
  for (const auto& c : cases) {
    Installer in(c.platform);
    auto st = in.Start(Catalog(), c.ids, "alice");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(in.Status().has_value()) << c.name;
  }
  EXPECT_EQ(fakes.Calls(), "") << "a refused start ran something";
}

TEST_F(JobFixture, OneJobAtATimeAndCancelMarksTheRestCancelled) {
  BlockInstalls();
  Installer in(Host());
  int done = 0;
  // done is a plain int written by the job's thread. It is read after Wait, whose join makes the
  // write visible.
  in.on_done = [&] { ++done; };
  EXPECT_FALSE(in.Cancel());
  ASSERT_TRUE(in.Start(Catalog(), {"mariadb-client", "mariadb-backup", "mysql-client"}, "alice"));
  auto first = in.Status();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->by, "alice");
  nlohmann::ordered_json j = *first;
  EXPECT_TRUE(j["results"].is_array());
  EXPECT_TRUE(j["results"].empty());
  EXPECT_FALSE(j.contains("finished_at"));

  // Cancelling before the mark could hit the job ahead of its first install and would not test the
  // stop of a running command.
  ASSERT_TRUE(testutil::WaitFor([&] { return fs::exists(fakes.dir() + "/installing"); }, 30s));
  // While it runs: another start is refused, but an unknown id is named first.
  auto again = in.Start(Catalog(), {"mysql-client"}, "bob");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrInstallRunning()));
  auto unknown = in.Start(Catalog(), {"nope"}, "bob");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown component \"nope\"");

  EXPECT_TRUE(in.Cancel());
  ASSERT_TRUE(testutil::WaitFor([&] { return Finished(in); }, 30s));
  auto job = in.Status();
  ASSERT_EQ(job->results.size(), 3u);
  for (const auto& r : job->results) {
    EXPECT_FALSE(r.ok) << r.id;
    EXPECT_EQ(r.error, "cancelled") << r.id;
  }
  EXPECT_TRUE(job->finished_at.has_value());
  EXPECT_TRUE(LogHas(in, "FAILED: MySQL client: cancelled"));
  in.Wait();
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(in.Cancel());
  // The later components were never attempted.
  EXPECT_EQ(fakes.Calls().find("mariadb-backup"), std::string::npos) << fakes.Calls();

  // The finished job stays until the next start replaces it; a refused start keeps it.
  EXPECT_FALSE(in.Start(Catalog(), {}, "bob"));
  EXPECT_EQ(in.Status()->by, "alice");
  fakes.Behave("apt-get", "exit 0");
  ASSERT_TRUE(in.Start(Catalog(), {"mysql-client"}, "bob"));
  ASSERT_TRUE(testutil::WaitFor([&] { return Finished(in); }, 30s));
  in.Wait();
  EXPECT_EQ(in.Status()->by, "bob");
  EXPECT_TRUE(in.Status()->results.at(0).ok);
  EXPECT_EQ(done, 2);
}

// The limit is counted from the installer's monotonic clock: a clock that says the job began just
// under two hours ago shows the stop.
TEST_F(JobFixture, TwoHourLimitStopsTheJob) {
  BlockInstalls();
  Installer in(Host());
  // The deadline becomes this time plus the limit, two hours back and two hours forward: 1.5
  // seconds after the start. The job is stopped for real, without a long wait.
  in.steady_now = [] { return base::Context::Clock::now() - kJobLimit + 1500ms; };
  ASSERT_TRUE(in.Start(Catalog(), {"mariadb-client", "mysql-client"}, "alice"));
  ASSERT_TRUE(testutil::WaitFor([&] { return Finished(in); }, 60s));
  auto job = in.Status();
  ASSERT_EQ(job->results.size(), 2u);
  // The second component never starts, yet it gives the same reason, since the context had ended
  // before its turn.
  for (const auto& r : job->results)
    EXPECT_EQ(r.error, "stopped: the installation took more than 2 hours") << r.id;
  EXPECT_TRUE(LogHas(in, "FAILED: MariaDB client: stopped: the installation took more than 2 hours"));
}

TEST_F(JobFixture, LogTakesWholeLinesWithoutBlanksAndEmptyOnes) {
  // The output is "a", CR LF, "b" with two blanks, and an empty line. Split at both end
  // characters, that is "a", "", "b  " and "", of which only "a" and "b" may reach the log.
  fakes.Behave("apt-get", "if [ \"$1\" = install ]; then printf 'a\\r\\nb  \\n\\n'; fi");
  Installer in(Host());
  int done = 0;
  in.on_done = [&] { ++done; };
  ASSERT_TRUE(in.Start(Catalog(), {"mariadb-client"}, ""));
  ASSERT_TRUE(testutil::WaitFor([&] { return Finished(in); }, 30s));
  in.Wait();
  auto job = in.Status();
  EXPECT_TRUE(job->results.at(0).ok) << job->results.at(0).error;
  std::vector<std::string> log = job->log;
  auto a = std::find(log.begin(), log.end(), "a");
  ASSERT_NE(a, log.end());
  ASSERT_LT(a + 1, log.end());
  EXPECT_EQ(*(a + 1), "b");
  for (const auto& l : log) EXPECT_FALSE(l.empty());
  EXPECT_EQ(log.front(), "Installing on Debian GNU/Linux 12 (bookworm) (linux/amd64): 1 component(s)");
  EXPECT_EQ(done, 1);
  // The tools command's Run does not call on_done.
  base::StringWriter out;
  // Run writes to a string here and not to the job, and done stays at 1 from the job before.
  auto results = in.Run(base::Background(), {Catalog()[0]}, out);
  EXPECT_TRUE(results.at(0).ok);
  EXPECT_EQ(done, 1);
  nlohmann::ordered_json j = *job;
  EXPECT_FALSE(j.contains("by"));
  EXPECT_TRUE(j.contains("finished_at"));
}

// A program killed in the middle of a job: at the next start its job folder is gone and the job
// shows as ended, each component "interrupted by a restart", instead of being forgotten.
TEST_F(JobFixture, AJobEndedByAKillIsShownAsInterruptedAtTheNextStart) {
  BlockInstalls();
  // The child leads a process group of its own, so the kill below hits that group and not the
  // test. Both sides call setpgid, since either may run first. _exit ends the child without
  // running the fixture's destructors on its copies.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    Installer in(Host());
    if (!in.Start(Catalog(), {"mariadb-client", "mysql-client"}, "ann")) ::_exit(3);
    in.Wait();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::setpgid(pid, pid);
  bool blocked = testutil::WaitFor([&] { return fs::exists(fakes.dir() + "/installing"); }, 30s);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(blocked);
  auto folders = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(work.path()))
      if (e.path().filename().string().rfind("brevane-tools-", 0) == 0) ++n;
    return n;
  };
  ASSERT_EQ(folders(), 1) << "the killed job's folder is left";

  // Nothing but the work folder links the two installers: the record there says running, since the
  // kill came before the final save.
  Installer next(Host());
  next.Recover();
  EXPECT_EQ(folders(), 0);
  auto job = next.Status();
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(job->running);
  EXPECT_TRUE(job->finished_at.has_value());
  EXPECT_EQ(job->by, "ann");
  EXPECT_EQ(job->components, (std::vector<std::string>{"mariadb-client", "mysql-client"}));
  ASSERT_EQ(job->results.size(), 2u);
  for (const auto& r : job->results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "interrupted by a restart");
  }
  // A new job may start, and its end is what a later start shows.
  fs::remove(fakes.dir() + "/behave/apt-get");
  ASSERT_TRUE(next.Start(Catalog(), {"mariadb-client"}, "bob"));
  next.Wait();
  // A record of a finished job is taken as it is; only one that says running is turned into an
  // interruption.
  Installer third(Host());
  third.Recover();
  ASSERT_TRUE(third.Status().has_value());
  EXPECT_EQ(third.Status()->by, "bob");
  EXPECT_TRUE(third.Status()->results.at(0).ok);
}

// An output line of 30 MB is kept cut, so that the job's status stays small.
TEST_F(JobFixture, AHugeOutputLineIsKeptCut) {
  // The zero bytes become 30,000,000 letters x with no line end between them, so the writer has to
  // cut the line before it has seen its end.
  fakes.Behave("apt-get",
               "if [ \"$1\" = install ]; then head -c 30000000 /dev/zero | tr '\\0' x; echo; echo after; fi");
  Installer in(Host());
  ASSERT_TRUE(in.Start(Catalog(), {"mariadb-client"}, "ann"));
  in.Wait();
  auto job = in.Status();
  ASSERT_TRUE(job.has_value());
  auto cut = std::find_if(job->log.begin(), job->log.end(),
                          [](const std::string& l) { return l.rfind("xxxx", 0) == 0; });
  ASSERT_NE(cut, job->log.end());
  EXPECT_EQ(*cut, std::string(kMaxLogLine, 'x') + "…");
  // "after" follows at once: the rest of the long line, its end included, leaves no line of its
  // own.
  ASSERT_LT(cut + 1, job->log.end());
  EXPECT_EQ(*(cut + 1), "after");
  nlohmann::ordered_json j = *job;
  EXPECT_LT(j.dump().size(), 64u * 1024);
}

TEST(JobLog, KeepsTheNewest4000Lines) {
  Platform p = DebianHost();
  Installer in(p);
  in.AddLine("before any job");  // no job: nothing to add to
  EXPECT_FALSE(in.Status());
  Fakes fakes;
  ScopedEnv path{"PATH", fakes.Path()};
  fakes.Behave("apt-get", "if [ \"$1\" = install ]; then exec sleep 120; fi");
  ASSERT_TRUE(in.Start(Catalog(), {"mariadb-client"}, ""));
  // The command line is logged just before the script starts and then blocks, so no output of the
  // job mixes with the lines added below.
  ASSERT_TRUE(testutil::WaitFor([&] { return LogHas(in, "apt_install mariadb-client"); }, 30s));
  for (int i = 1; i <= 4001; ++i) in.AddLine("line " + std::to_string(i));
  auto job = in.Status();
  ASSERT_EQ(job->log.size(), kMaxLogLines);
  EXPECT_EQ(job->log.front(), "…");
  EXPECT_EQ(job->log.back(), "line 4001");
  EXPECT_EQ(job->log[1], "line 3");  // the newest 3999 of every line written
  in.AddLine("one more");
  EXPECT_EQ(in.Status()->log.size(), kMaxLogLines);
  // Without the cancel, Wait would last as long as the fake's sleep.
  EXPECT_TRUE(in.Cancel());
  in.Wait();
}

}  // namespace
}  // namespace brevane::toolinstall
