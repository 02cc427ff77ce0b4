// The allow list of extra arguments for a physical backup that an agent runs: exact, full option
// names only, so no prefix, spelling or value reaches another host, file or mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/args.h"

namespace brevane::engine {
namespace {

TEST(AgentPhysicalArgs, OnlyExactNamesOfTheListPassWithValuesThatNameNoPath) {
  struct Case {
    std::string arg;
    bool ok;
  } cases[] = {
      {"--compress", true},
      {"--compress-threads=4", true},
      {"--no-lock", true},
      {"--no_lock", true},
      {"--throttle=10", true},
      {"--galera-info", true},
      {"--use-memory=1G", true},
      // Prefixes the tools would expand to options that name a host, a port, a mode or a file.
      {"--ho=evil.example", false},
      {"--po=3307", false},
      {"--stre", false},
      {"--tar=/tmp", false},
      {"--host=evil.example", false},
      {"--user=root", false},
      {"--password=x", false},
      {"--socket=/tmp/s", false},
      {"--defaults-file=/etc/x", false},
      {"--loose-no-lock", false},
      {"--Parallel=8", false},
      {"--parallel=8", false},
      {"--incremental-lsn=5", false},
      {"--prepare", false},
      {"--tables-file=a", false},
      {"--history=a", false},
      {"-u", false},
      {"x", false},
      {"--", false},
      {"--=1", false},
      {"--throttle=a/b", false},
      {"--throttle=..x", false},
      {"--throttle=a\\b", false},
      {"--throttle=1\n--host=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto st = CheckAgentPhysicalArg(c.arg);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok && !st) {
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith("the agent does not pass "));
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("--no-lock"));
    }
  }
  EXPECT_TRUE(CheckAgentPhysicalArgs({"--no-lock", "--compress"}));
  EXPECT_FALSE(CheckAgentPhysicalArgs({"--no-lock", "--ho=x"}));
}

}  // namespace
}  // namespace brevane::engine
