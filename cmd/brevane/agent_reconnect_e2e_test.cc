// The agent keeping its connection, both programs started as processes with their default
// timings: a server killed with SIGKILL leaves the agent pausing 2 s, doubling to a minute, as its
// log shows, and the agent comes back by itself once the server runs again; a second agent with
// the same key replaces the first without the server reporting the agent gone, and the server
// says that a connection minutes old was replaced.

#if defined(BREVANE_HAVE_AGENT)

#include <gmock/gmock.h>

#include "cmd/brevane/agent_e2e.h"

namespace brevane::cmd {
namespace {

using namespace e2e;

// The lines of a log file that hold part.
std::vector<std::string> LinesWith(const std::filesystem::path& file, std::string_view part) {
  std::vector<std::string> out;
  std::istringstream in(testutil::ReadFile(file));
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

// The pauses the agent announced ("2s", "1m0s", …), in order.
std::vector<std::string> Pauses(const std::filesystem::path& log) {
  const std::string mark = "\xe2\x80\x94 reconnecting in ";
  std::vector<std::string> out;
  for (const auto& l : LinesWith(log, mark)) out.push_back(l.substr(l.find(mark) + mark.size()));
  return out;
}

TEST_F(AgentE2ETest, AfterTheServerIsKilledTheAgentBacksOffToAMinuteAndReconnectsByItself) {
  if (Env("BRV_MARIADB_PORT").empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  StartServer(false);
  auto [agent_id, key] = CreateAgent();
  Child agent;
  StartAgent(agent, key, {});
  ASSERT_TRUE(WaitOnline()) << AllLogs();
  const auto agent_log = work_ / "agent.log";
  const std::string connected = "agent #" + std::to_string(agent_id) + " connected from";
  ASSERT_EQ(LinesWith(work_ / "serve.log", connected).size(), 1u) << AllLogs();

  server_.Kill();
  const auto killed = std::chrono::steady_clock::now();
  // Every attempt fails at once (nothing listens): the pauses alone space the lines.
  const std::vector<std::string> want = {"2s", "4s", "8s", "16s", "32s", "1m0s"};
  ASSERT_TRUE(Until(120s, [&] { return Pauses(agent_log).size() >= want.size(); })) << AllLogs();
  const auto waited = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(Pauses(agent_log), want) << AllLogs();
  // 2 + 4 + 8 + 16 + 32 seconds went by before the minute's pause was announced.
  EXPECT_GE(waited, 61s);
  EXPECT_EQ(LinesWith(agent_log, "connected to ").size(), 1u) << AllLogs();

  // The server runs again on its port and data: the agent comes back within its pause.
  ASSERT_NO_FATAL_FAILURE(LaunchServer());
  ASSERT_TRUE(Until(90s, [&] { return LinesWith(work_ / "serve.log", connected).size() == 2; })) << AllLogs();
  EXPECT_EQ(LinesWith(agent_log, "connected to ").size(), 2u) << AllLogs();
  EXPECT_TRUE(WaitOnline()) << AllLogs();
  // It connected at its first try after the minute's pause.
  const size_t pauses = Pauses(agent_log).size();
  EXPECT_EQ(pauses, want.size()) << AllLogs();
  // It works again: a server record that names it is inspected through it.
  const int64_t srv = CreateServer("behind-east", "mariadb", agent_id);
  ASSERT_GT(srv, 0);
  json info = Call("GET", "/servers/" + std::to_string(srv) + "/info?sizes=0");
  EXPECT_EQ(info["ok"], true) << info.dump() << AllLogs();
}

TEST_F(AgentE2ETest, ASecondAgentWithTheSameKeyReplacesTheFirstAndTheServerSaysSo) {
  if (Env("BRV_MARIADB_PORT").empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  StartServer(false);
  auto [agent_id, key] = CreateAgent();
  const std::string first_allow = "127.0.0.1:" + Env("BRV_MARIADB_PORT");
  const std::string second_allow = "127.0.0.1:3306";
  Child first, second;
  StartAgent(first, key, {}, first_allow, "first.log");
  ASSERT_TRUE(WaitOnline()) << AllLogs();
  ASSERT_EQ(AgentStatus()["allow"], json({first_allow}));

  StartAgent(second, key, {}, second_allow, "second.log");
  // The second one's hello is what the server now shows.
  ASSERT_TRUE(Until(30s, [&] { return AgentStatus()["allow"] == json({second_allow}); })) << AllLogs();
  EXPECT_TRUE(AgentStatus().value("online", false));
  const std::string id = "agent #" + std::to_string(agent_id);
  EXPECT_GE(LinesWith(work_ / "serve.log", id + " connected from").size(), 2u) << AllLogs();
  // The first one lost its connection and says so; the server never reported the agent gone.
  EXPECT_TRUE(Until(30s, [&] { return !LinesWith(work_ / "first.log", "disconnected: ").empty(); }))
      << AllLogs();
  EXPECT_TRUE(LinesWith(work_ / "serve.log", id + " disconnected").empty()) << AllLogs();
  // A connection minutes old that is replaced is no reconnection of one agent: the log and the
  // agent's status say so, naming where the new one came from.
  const std::string replaced = id + " was replaced by a connection from 127.0.0.1 (";
  EXPECT_FALSE(LinesWith(work_ / "serve.log", replaced).empty()) << AllLogs();
  EXPECT_THAT(AgentStatus().value("replaced", ""), ::testing::StartsWith(replaced)) << AllLogs();
  first.Stop();
  second.Stop();
  // The agent is gone for good only now, and the server says so.
  ASSERT_TRUE(Until(20s, [&] { return !AgentStatus().value("online", true); })) << AllLogs();
  EXPECT_TRUE(Until(20s, [&] { return !LinesWith(work_ / "serve.log", id + " disconnected").empty(); }))
      << AllLogs();
}

}  // namespace
}  // namespace brevane::cmd

#endif
