// Text from outside (a stored name, a tool's message) reaches a task log as the argument of a
// format: its line breaks and control characters are written as escapes, so it cannot forge a line
// or move a terminal's cursor, and a secret in it is masked all the same.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::tasklog {
namespace {

std::vector<std::string> TextsOf(const std::string& content) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    out.push_back(content.substr(at + 20, end - at - 20));  // after "YYYY-MM-DD HH:MM:SS "
    at = end + 1;
  }
  return out;
}

TEST(TaskLogEscapes, OutsideTextStaysOnItsLine) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / "t.log").string();
  auto opened = Logger::Open(path);
  ASSERT_TRUE(opened);
  Logger& log = **opened;
  log.Redact("pa\nss");
  struct Case {
    std::string arg, logged;
  };
  const std::vector<Case> cases = {
      {"job x\n2026-01-01 00:00:00 RESULT: SUCCESS",
       "Storage job x\\n2026-01-01 00:00:00 RESULT: SUCCESS: OK"},
      {"a\rb", "Storage a\\rb: OK"},
      {std::string("nul\0here", 8), "Storage nul\\x00here: OK"},
      {"esc \x1b[2J del \x7f", "Storage esc \\x1b[2J del \\x7f: OK"},
      {"tab\tstays", "Storage tab\tstays: OK"},
      {"caf\xc3\xa9", "Storage caf\xc3\xa9: OK"},
      {"secret pa\nss here", "Storage secret ****** here: OK"},
  };
  for (const Case& c : cases) log.Printf("Storage {}: {}", c.arg, "OK");
  // Already formatted text keeps its own line breaks, but not its other control characters.
  log.Print("one\ntwo \x1b[1m");
  ASSERT_TRUE(log.Close());
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.logged);
  want.push_back("one");
  want.push_back("two \\x1b[1m");
  EXPECT_THAT(TextsOf(testutil::ReadFile(path)), ::testing::ElementsAreArray(want));
}

}  // namespace
}  // namespace brevane::tasklog
