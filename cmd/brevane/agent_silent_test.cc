// An agent whose host goes silent without closing anything (its process stopped with SIGSTOP):
// the server finds it within its read timeout and resets the database connections forwarded
// through it, instead of leaving their clients waiting for good.

#if defined(BREVANE_HAVE_AGENT)

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/brevane/agent_e2e.h"
#include "internal/agent/agent_test_harness.h"

namespace brevane::cmd {
namespace {

using namespace std::chrono_literals;

int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(AgentSilence, AStoppedAgentsForwardedConnectionsAreResetWithinTheReadTimeout) {
  std::string db_port = e2e::Env("BRV_MARIADB_PORT");
  if (db_port.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  // Silent for 3 s counts as gone; a live agent answers the pings, twice a second, long before.
  agent::testing::AgentServer server(nullptr, [](agent::Manager& m) {
    m.ping_interval = 500ms;
    m.SetReadTimeout(3s);
  });
  const std::string key = "bva_silent-agent-test-key";
  server.SetKey(key, 7);
  testutil::TempDir dir;
  const std::string log = dir.str() + "/agent.log";
  e2e::Child agent;
  agent.Start({BREVANE_BIN, "agent", "-config", "/nonexistent.env", "-server", server.url, "-key", key,
               "-allow", "127.0.0.1:" + db_port},
              log);
  ASSERT_TRUE(server.WaitOnline(7)) << server.log.All() << testutil::ReadFile(log);
  // Answering pings, it stays: three read timeouts pass.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(server.mgr.Status(7).online) << server.log.All();

  auto ep = server.mgr.Endpoint(7, "tcp", "127.0.0.1:" + db_port);
  ASSERT_TRUE(ep) << ep.error().Message();
  int fd = ConnectLocal(ep->second);
  ASSERT_GE(fd, 0);
  char buf[512];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << "the server's greeting came through the agent";
  ASSERT_TRUE(testutil::WaitFor([&] { return server.mgr.Status(7).streams == 1; }, 10s));

  const auto t0 = std::chrono::system_clock::now();
  ASSERT_EQ(::kill(agent.pid, SIGSTOP), 0);
  errno = 0;
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  int err = errno;
  auto took = std::chrono::system_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, ECONNRESET) << std::strerror(err) << "\n" << server.log.All();
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(server.mgr.Lost(7, t0));
  EXPECT_FALSE(server.mgr.Lost(7, std::chrono::system_clock::now() + 1s));
  EXPECT_NE(
      server.log.All().find("agent #7 stopped answering (nothing for 3s): 1 forwarded connection(s) reset"),
      std::string::npos)
      << server.log.All();
  ::kill(agent.pid, SIGCONT);
}

}  // namespace
}  // namespace brevane::cmd

#endif
