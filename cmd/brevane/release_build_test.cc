// The release as a publisher makes it and a host installs it: ./build.sh with a signing key lays
// out a release that an installed program updates itself from through its own update command, and
// the archive's install.sh installs the agent service under a temporary root, with systemd and the
// user tools replaced by stand-ins that record their calls, and changes its flags when run again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/brevane/commands.h"
#include "internal/update/testing/release_server.h"
#include "internal/update/update.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;

struct ScriptRan {
  int status = -1;
  std::string out;
};

// Runs a bash command line in dir with its output (both streams) captured.
ScriptRan RunScript(const fs::path& dir, const std::string& line) {
  testutil::WriteFile(dir / "cmd.sh", line + "\n");
  std::string cmd = "bash " + (dir / "cmd.sh").string() + " > " + (dir / "cmd.out").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  return ScriptRan{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testutil::ReadFile(dir / "cmd.out")};
}

std::string ShQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(ReleaseBuild, TheBuildScriptMakesASignedReleaseThatAnInstalledProgramUpdatesFrom) {
  testutil::TempDir dir;
  auto pair = update::GenerateKey().value();
  std::string pub = update::EncodePublicKey(pair.first);
  testutil::WriteFile(dir / "release.key", update::EncodePrivateKey(pair.second) + "\n");
  update::testing::ReleaseFolder release;
  // The script packages the next version's program, built already, instead of building one here.
  ScriptRan built = RunScript(dir.path(), "UPDATE_SIGNING_KEY=" + ShQuoted((dir / "release.key").string()) +
                                              " RELEASE_DIR=" + ShQuoted(release.root().string()) +
                                              " BREVANE_RELEASE_BIN=" + ShQuoted(BREVANE_NEXT_BIN) +
                                              " bash " + ShQuoted(testutil::SourceDir() + "/build.sh"));
  ASSERT_EQ(built.status, 0) << built.out;
  const std::string v = BREVANE_NEXT_VERSION;
  for (const std::string& f : std::vector<std::string>{"latest.json", "latest.json.sig", v + "/release.json",
                                                       v + "/release.json.sig", v + "/brevane-linux-amd64",
                                                       v + "/brevane-" + v + "-linux.tar.gz"})
    EXPECT_TRUE(fs::is_regular_file(release.root() / f)) << f << "\n" << built.out;
  auto latest = nlohmann::json::parse(testutil::ReadFile(release.root() / "latest.json"));
  EXPECT_EQ(latest["version"], v);
  EXPECT_EQ(latest["files"]["linux/amd64"]["sha256"], update::testing::FileSHA256(BREVANE_NEXT_BIN));
  // The archive holds the folder the install commands change into, with the program and the script.
  ScriptRan list = RunScript(
      dir.path(),
      "tar tzf " + ShQuoted((release.root() / v / ("brevane-" + v + "-linux.tar.gz")).string()) + " | sort");
  EXPECT_EQ(list.out, "brevane-" + v + "-linux/\nbrevane-" + v + "-linux/brevane\nbrevane-" + v +
                          "-linux/install.sh\n");

  // A program that trusts the key installs the release through its update command, from the
  // latest manifest and from the version's own.
  fs::create_directories(dir / "bin");
  fs::copy_file(BREVANE_BIN, dir / "bin" / "brevane");
  ::chmod((dir / "bin" / "brevane").c_str(), 0755);
  std::string env = "BREVANE_UPDATE_PUBLIC_KEY=" + ShQuoted(pub) + " ";
  std::string prog = ShQuoted((dir / "bin" / "brevane").string());
  std::string data = " -data-dir " + ShQuoted((dir / "data").string()) + " -config /nonexistent.env";
  ScriptRan check = RunScript(dir.path(), env + prog + " update -check -url " +
                                              ShQuoted(release.url() + "/" + v + "/release.json") + data);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("Signature OK (key " + pub + ")"), std::string::npos) << check.out;
  ScriptRan up = RunScript(dir.path(), env + prog + " update -yes -url " + ShQuoted(release.url()) + data);
  ASSERT_EQ(up.status, 0) << up.out;
  ScriptRan ver = RunScript(dir.path(), prog + " version");
  EXPECT_EQ(ver.out, "Brevane " + v + "\n");

  // Without the key the program trusts, the same release is refused.
  ScriptRan other = RunScript(dir.path(), prog + " update -check -url " + ShQuoted(release.url()) + data);
  EXPECT_NE(other.status, 0) << other.out;
}

// install.sh with the host's tools stood in for (tests/install-standins: the ones that would
// change the host record their calls, stat answers the owner the test gives a path, getent knows
// no user), under a temporary root.
class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dist_);
    fs::copy_file(testutil::SourceDir() + "/scripts/install.sh", dist_ / "install.sh");
    testutil::WriteFile(dist_ / "brevane", "#!/bin/sh\necho fake brevane\n");
    ::chmod((dist_ / "brevane").c_str(), 0755);
  }
  // A folder under the root owned (for the stat stand-in) by user.
  void Owned(const std::string& path, const std::string& user) {
    fs::create_directories(root_ / path.substr(1));
    testutil::WriteFile((root_ / path.substr(1)).string() + ".owner", user + "\n");
  }
  ScriptRan Install(const std::string& args) {
    fs::remove(calls_);
    ScriptRan r =
        RunScript(dir_.path(), "PATH=" + ShQuoted(testutil::SourceDir() + "/tests/install-standins") +
                                   ":$PATH BRV_INSTALL_CALLS=" + ShQuoted(calls_.string()) +
                                   " BREVANE_INSTALL_ROOT=" + ShQuoted(root_.string()) + " bash " +
                                   ShQuoted((dist_ / "install.sh").string()) + " " + args);
    calls = fs::exists(calls_) ? testutil::ReadFile(calls_) : "";
    return r;
  }
  std::string Env() { return testutil::ReadFile(root_ / "var/lib/brevane-agent/agent.env"); }
  std::string Unit() { return testutil::ReadFile(root_ / "etc/systemd/system/brevane-agent.service"); }
  mode_t Mode(const std::string& rel) {
    struct stat st {};
    ::stat((root_ / rel).c_str(), &st);
    return st.st_mode & 07777;
  }

  testutil::TempDir dir_;
  fs::path dist_ = dir_ / "brevane-1.0.0-linux", root_ = dir_ / "root", calls_ = dir_ / "calls";
  std::string calls;
};

TEST_F(InstallScript, InstallsTheServiceWithTheKeyKeptFromOtherUsersAndChangesItsFlagsWhenRunAgain) {
  ScriptRan r =
      Install("--agent --server 'https://backup.example.com:6369' --key 'bva_secret' --pin 'AB:CD:EF'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("running as brevane-agent"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::ReadFile(root_ / "opt/brevane-agent/brevane"), "#!/bin/sh\necho fake brevane\n");
  EXPECT_EQ(Mode("opt/brevane-agent/brevane"), 0755u);
  EXPECT_EQ(Mode("var/lib/brevane-agent"), 0700u);
  EXPECT_EQ(Mode("var/lib/brevane-agent/agent.env"), 0600u);
  EXPECT_EQ(Env(),
            "# Brevane agent settings, written by install.sh: run it again to change them.\n"
            "BREVANE_AGENT_SERVER=\"https://backup.example.com:6369\"\nBREVANE_AGENT_KEY=\"bva_secret\"\n"
            "BREVANE_AGENT_PIN=\"AB:CD:EF\"\nBREVANE_AGENT_STATE_DIR=/var/lib/brevane-agent\n");
  std::string unit = Unit();
  EXPECT_NE(unit.find("\nUser=brevane-agent\n"), std::string::npos) << unit;
  EXPECT_NE(
      unit.find("\nExecStart=/opt/brevane-agent/brevane agent -config /var/lib/brevane-agent/agent.env\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nStateDirectory=brevane-agent\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("bva_secret"), std::string::npos) << "the key stays out of the unit";
  std::string owned = root_.string() + "/opt/brevane-agent";
  EXPECT_EQ(
      calls,
      "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin brevane-agent\n"
      "chown brevane-agent: " +
          owned + " " + owned + "/brevane " + root_.string() + "/var/lib/brevane-agent " + root_.string() +
          "/var/lib/brevane-agent/agent.env\n"
          "systemctl daemon-reload\nsystemctl enable brevane-agent\nsystemctl restart brevane-agent\n");

  // Run again for physical backups: the service now runs as the data directory's owner, and the
  // server, key and pin are kept.
  Owned("/srv/mysql", "mysql");
  r = Install(
      "--agent --allow-physical --datadir /srv/mysql --allow '127.0.0.1:3306,unix:/run/mysqld/mysqld.sock'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(Unit().find("\nUser=mysql\n"), std::string::npos);
  EXPECT_EQ(
      Env(),
      "# Brevane agent settings, written by install.sh: run it again to change them.\n"
      "BREVANE_AGENT_SERVER=\"https://backup.example.com:6369\"\nBREVANE_AGENT_KEY=\"bva_secret\"\n"
      "BREVANE_AGENT_PIN=\"AB:CD:EF\"\nBREVANE_AGENT_ALLOW=\"127.0.0.1:3306,unix:/run/mysqld/mysqld.sock\"\n"
      "BREVANE_AGENT_ALLOW_PHYSICAL=true\nBREVANE_AGENT_DATADIR=\"/srv/mysql\"\n"
      "BREVANE_AGENT_STATE_DIR=/var/lib/brevane-agent\n");
  EXPECT_EQ(calls.find("useradd"), std::string::npos) << calls;
  EXPECT_NE(calls.find("chown mysql: "), std::string::npos) << calls;

  // SQL Server's folder with a quote and a blank in its name, owned by mssql: the agent runs as
  // mssql and the folder reaches the env file as typed.
  Owned("/srv/it's backups", "mssql");
  r = Install("--agent --allow 127.0.0.1:1433 --allow-mssql-dir \"/srv/it's backups\"");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(Unit().find("\nUser=mssql\n"), std::string::npos);
  EXPECT_NE(Env().find("\nBREVANE_AGENT_MSSQL_DIR=\"/srv/it's backups\"\n"), std::string::npos) << Env();
  EXPECT_EQ(Env().find("ALLOW_PHYSICAL"), std::string::npos) << "a flag not given again is off";
}

TEST_F(InstallScript, RefusesWhatCannotWorkAndKeepsTheEarlierSettings) {
  Owned("/var/lib/mysql", "mysql");
  Owned("/srv/mssql", "mssql");
  struct Case {
    const char* args;
    const char* error;
  };
  for (const Case& c : {
           Case{"--server https://b.example --key k", "only the agent is installed by this script"},
           Case{"--agent --key k", "give --server"},
           Case{"--agent --server https://b.example", "give --key"},
           Case{"--agent --server http://b.example --key k", "must start with https://"},
           Case{"--agent --server https://b.example --key k --pin P --ca /etc/ca.pem",
                "either --pin or --ca"},
           Case{"--agent --server https://b.example --key k --ca /etc/missing.pem", "does not exist"},
           Case{"--agent --server https://b.example --key k --allow-physical --allow-mssql-dir /srv/mssql",
                "run one agent for each"},
           Case{"--agent --server https://b.example --key k --allow-mssql-dir /srv/none",
                "/srv/none does not exist"},
           Case{"--agent --server https://b.example --key $'two\\nlines'", "--key must be one line"},
           Case{"--agent --server https://b.example --key k --bogus", "unknown option --bogus"},
       }) {
    ScriptRan r = Install(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(calls.find("systemctl"), std::string::npos) << c.args;
  }
  EXPECT_FALSE(fs::exists(root_ / "var/lib/brevane-agent/agent.env")) << "nothing was written";
  // Plain http to this host's own loopback address is allowed, as the agent allows it.
  ScriptRan ok = Install("--agent --server http://127.0.0.1:6369 --key k --no-start");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(calls.find("systemctl"), std::string::npos) << "--no-start starts nothing";
  // A refused run keeps what the last one wrote.
  std::string before = Env();
  EXPECT_EQ(Install("--agent --allow-physical --allow-mssql-dir /srv/mssql").status, 2);
  EXPECT_EQ(Env(), before);
}

}  // namespace
}  // namespace brevane::cmd
