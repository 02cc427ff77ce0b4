// The agent command's start-up run as the real program: flags, environment fallbacks, the env
// file and the refusals that end it before it connects.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

struct AgentRun {
  int status = -1;
  std::string err;
};

// The program with a clean environment (only PATH and HOME, plus env), so that no BREVANE_AGENT_*
// variable of the test's own environment leaks in.
AgentRun RunAgent(const std::string& env, const std::string& args) {
  testutil::TempDir tmp;
  std::string err = (tmp / "err").string();
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + tmp.str() + " " + env + " timeout 20 " + BREVANE_BIN +
                    " agent " + args + " </dev/null >/dev/null 2>" + err;
  int rc = std::system(cmd.c_str());
  AgentRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.err = testutil::ReadFile(err);
  return r;
}

TEST(AgentCommand, FlagErrorsEndWithStatusTwoAndTheirMessage) {
  testutil::TempDir dir;
  const std::string cfg = "-config " + (dir / "none.env").string();
  const std::string required = "error: the server URL and the agent key are required";
  struct Case {
    std::string name, env, args;
    int status;
    std::string want;
  } cases[] = {
      {"nothing given", "", cfg, 2, required},
      {"no key", "", cfg + " -server https://b.example", 2, required},
      {"no server", "", cfg + " -key bva_x", 2, required},
      // A flag on the command line wins over its variable even when it is empty.
      {"empty flag over the variable", "BREVANE_AGENT_SERVER=https://b.example BREVANE_AGENT_KEY=bva_x",
       cfg + " -server ''", 2, required},
      {"blank variables", "BREVANE_AGENT_SERVER='   ' BREVANE_AGENT_KEY=bva_x", cfg, 2, required},
      {"verification cannot be turned off", "", cfg + " -insecure -server https://b.example -key bva_x", 2,
       "flag provided but not defined: -insecure"},
      {"a CA file and a pin together", "", cfg + " -server https://b.example -key bva_x -ca /x.pem -pin ab",
       2, "error: give either -ca or -pin, not both"},
      {"help", "", cfg + " -h", 0, "Usage: brevane agent [flags]"},
  };
  for (const auto& c : cases) {
    AgentRun r = RunAgent(c.env, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << "\n" << r.err;
  }
  // The usage names the flags with their variables and says what a forwarded port exposes.
  AgentRun help = RunAgent("", cfg + " -h");
  for (const char* text :
       {"-server", "BREVANE_AGENT_KEY", "-allow", "127.0.0.1:3306,[::1]:3306", "-ca", "-pin",
        "-allow-physical", "-allow-mssql-dir", "open to every local user", "agent.env"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.err.find("-insecure"), std::string::npos);
}

TEST(AgentCommand, AnUnreadableEnvFileIsFatal) {
  testutil::TempDir dir;
  // A folder where the file should be cannot be read as one.
  const std::string folder = (dir / "agent.env").string();
  std::filesystem::create_directories(folder);
  AgentRun r = RunAgent("", "-config " + folder + " -server https://b.example -key bva_x");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot read " + folder + ": "), std::string::npos) << r.err;
}

TEST(AgentCommand, TheEnvFileFillsTheSettingsTheEnvironmentLacks) {
  testutil::TempDir dir;
  const std::string file = (dir / "agent.env").string();
  // A server address the client refuses at once shows that the file's values reached it.
  testutil::WriteFile(
      file, "# agent\nBREVANE_AGENT_SERVER=\"ftp://b.example\"\nexport BREVANE_AGENT_KEY=bva_fromfile\n");
  AgentRun r = RunAgent("", "-config " + file);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("are required"), std::string::npos) << r.err;
#if defined(BREVANE_HAVE_AGENT)
  EXPECT_NE(r.err.find("invalid server URL \"ftp://b.example\""), std::string::npos) << r.err;
  AgentRun bad = RunAgent("", "-config " + file + " -allow ' , '");
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_NE(bad.err.find("allow list: the allow list is empty"), std::string::npos) << bad.err;
#endif
}

}  // namespace
}  // namespace brevane::cmd
