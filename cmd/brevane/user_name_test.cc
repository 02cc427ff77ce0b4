// The user command takes the same user-name rule as the web API's users and first-run setup.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

// Runs the built program's user add command with good and bad names and checks exit code and error
// text. RunShell puts the line in a script for bash, which the $'...' quoting needs, and reads
// stderr back before the folder goes. A child that did not exit normally gives -1, which matches
// neither expected status.
int RunShell(const std::string& cmdline, std::string& err) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "cmd.sh", cmdline + "\n");
  const std::string full =
      "bash " + (tmp / "cmd.sh").string() + " </dev/null >/dev/null 2>" + (tmp / "err").string();
  const int rc = std::system(full.c_str());
  err = testutil::ReadFile(tmp / "err");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(UserNameRule, TheUserCommandRefusesWhatTheAPIRefuses) {
  testutil::TempDir dir;
  const std::string dd = " -data-dir " + dir.str() + " -config " + (dir / "none.env").string();
  struct Case {
    std::string shell_word;  // the name as bash reads it
    bool ok;
  };
  // The lengths sit just outside the limits: ab has 2 characters, the long name 65. The accepted
  // name uses all four permitted marks.
  const Case cases[] = {
      {"$'ann\\nforged line'", false}, {"$'nul\\x01x'", false}, {"'two words'", false}, {"ab", false},
      {std::string(65, 'a'), false},   {"'<b>x'", false},       {"ann.o-k_1@x", true},
  };
  for (const Case& c : cases) {
    std::string err;
    const int status =
        RunShell(std::string(BREVANE_BIN) + " user add -u " + c.shell_word + " -p long-enough-pw" + dd, err);
    if (c.ok) {
      EXPECT_EQ(status, 0) << c.shell_word << ": " << err;
    } else {
      EXPECT_EQ(status, 1) << c.shell_word;
      EXPECT_NE(err.find("username must be 3-64 characters: letters, digits, _ . @ -"), std::string::npos)
          << c.shell_word << ": " << err;
    }
  }
}

}  // namespace
}  // namespace brevane::cmd
