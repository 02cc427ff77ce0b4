// An agent killed in the middle of a physical backup leaves its work folder with the option file
// that holds the database password: the next start removes it, and leaves alone the folder of a
// backup that still runs (it holds the folder's lock) and everything else in the temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "tests/testutil.h"

namespace brevane::agent {
namespace {

namespace fs = std::filesystem;

TEST(AgentStart, RemovesTheWorkFoldersOfPhysicalBackupsThatDidNotEnd) {
  testutil::TempDir tmp;
  const std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.str().c_str(), 1);
  const fs::path left = fs::path(tmp.str()) / "brevane-physical-a1B2c3";
  const fs::path running = fs::path(tmp.str()) / "brevane-physical-d4E5f6";
  const fs::path other = fs::path(tmp.str()) / "brevane-physicalish";
  for (const auto& d : {left, running, other}) {
    fs::create_directories(d / "lsn");
    testutil::WriteFile((d / "conn-1.cnf").string(), "[mariabackup]\npassword=secret\n");
  }
  // Another agent's backup in progress holds its folder's lock.
  int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::vector<std::string> lines;
  Client c;
  c.server = "http://127.0.0.1:1";
  c.key = "bva_test";
  c.allow = ParseAllowList({"127.0.0.1:3306"}).value();
  c.logf = [&](const std::string& l) { lines.push_back(l); };
  auto ctx = base::WithCancel(base::Background());
  ctx->Cancel();
  ASSERT_TRUE(c.Run(ctx).has_value());

  EXPECT_FALSE(fs::exists(left)) << "the password stayed on disk";
  EXPECT_TRUE(fs::exists(running / "conn-1.cnf"));
  EXPECT_TRUE(fs::exists(other / "conn-1.cnf"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "removed the work folder " + left.string() +
                " of a physical backup that did not end (its option file held the database password)");
  ::close(held);
  if (old_tmpdir.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
}

}  // namespace
}  // namespace brevane::agent
