// A message that carries control characters (a client's name or path) stays one line in the
// process log, with every control character written as an escape.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace brevane::base {
namespace {

TEST(LogEscapeTest, ControlCharactersCannotForgeLines) {
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink previous = SetLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  struct Case {
    std::string message, logged;
  };
  const std::vector<Case> cases = {
      {"job x\n2026/01/01 00:00:00 admin signed in", "job x\\n2026/01/01 00:00:00 admin signed in"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"esc \x1b[2J del \x7f", "esc \\x1b[2J del \\x7f"},
      {"ends with a break\n", "ends with a break"},
      {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
  };
  for (const Case& c : cases) Log(c.message);
  SetLogSink(std::move(previous));
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_GE(line.size(), 21u);
    EXPECT_EQ(line.substr(20), cases[i].logged + "\n") << i;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << i;
  }
}

}  // namespace
}  // namespace brevane::base
