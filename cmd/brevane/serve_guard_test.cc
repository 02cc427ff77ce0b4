// The server run as the real program, twice on one data folder and under a second stop signal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brevane/commands.h"
#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int PickPort() { return testutil::FreeLoopbackPort(); }

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The status line of GET path, or an empty text when the server does not answer.
std::string StatusLine(int port, const std::string& path) {
  int fd = Dial(port);
  if (fd < 0) return {};
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

struct Serving {
  pid_t pid = -1;
  int port = 0;
  std::string log;
};

// The program serving dir, its standard error in the file log; extra arguments after the usual ones.
Serving Start(const std::string& dir, const std::string& log, std::vector<std::string> extra = {}) {
  Serving s;
  s.port = PickPort();
  s.log = log;
  std::vector<std::string> args = {BREVANE_BIN, "serve", "-data-dir", dir, "-listen"};
  args.push_back("127.0.0.1:" + std::to_string(s.port));
  args.insert(args.end(), {"-config", "/nonexistent.env"});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  s.pid = fork();
  if (s.pid == 0) {
    if (!freopen(log.c_str(), "a", stderr)) _exit(126);
    execv(BREVANE_BIN, argv.data());
    _exit(127);
  }
  return s;
}

// The bytes waiting in the server's end of the connections to port (from /proc/net/tcp), unread
// or (with unsent) not yet taken by the client; -1 when there is no such connection.
long QueuedByServer(int port, bool unsent = false) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  long most = -1;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (state != "01" || local.size() < 5) continue;  // established only
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    most = std::max(
        most, std::stol(unsent ? queues.substr(0, queues.find(':')) : queues.substr(queues.find(':') + 1),
                        nullptr, 16));
  }
  return most;
}

bool Answers(const Serving& s) { return StatusLine(s.port, "/api/auth/status") == "HTTP/1.1 200 OK"; }

// The exit status, or -1 when the process is still running after the time (it is then killed).
int WaitExit(pid_t pid, std::chrono::seconds limit = 60s) {
  int status = 0;
  if (!testutil::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServeGuard, SecondInstanceOnOneDataFolderRefusesAndTouchesNothing) {
  testutil::TempDir dir;
  Serving first = Start(dir.str(), (dir / "first.log").string());
  ASSERT_TRUE(testutil::WaitFor([&] { return Answers(first); }, 30s)) << testutil::ReadFile(first.log);
  std::string control = testutil::ReadFile(dir / "control.token");
  std::string setup = testutil::ReadFile(dir / "setup-token");
  ASSERT_FALSE(control.empty());
  ASSERT_FALSE(setup.empty());
  // Work of the running server that a second start would take for stale leftovers.
  testutil::WriteFile(dir / "staging" / "job-1-run-7" / "part.sql", "in progress");
  testutil::WriteFile(dir / "restore" / "restore-3" / "data", "in progress");

  // The second instance on the same folder, on another port: refused with a clear message.
  std::string second_log = (dir / "second.log").string();
  Serving second = Start(dir.str(), second_log);
  EXPECT_EQ(WaitExit(second.pid, 20s), 1);
  std::string text = testutil::ReadFile(second_log);
  EXPECT_NE(text.find("cannot serve: the data folder " + dir.str() +
                      " is in use by another Brevane process (process " + std::to_string(first.pid) + ")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("listening"), std::string::npos) << text;

  // Nothing of the first one's was touched, and it still serves.
  EXPECT_EQ(testutil::ReadFile(dir / "control.token"), control);
  EXPECT_EQ(testutil::ReadFile(dir / "setup-token"), setup);
  EXPECT_TRUE(fs::exists(dir / "staging" / "job-1-run-7" / "part.sql"));
  EXPECT_TRUE(fs::exists(dir / "restore" / "restore-3" / "data"));
  EXPECT_EQ(StatusLine(second.port, "/api/auth/status"), "");
  EXPECT_TRUE(Answers(first));

  // Once the first has stopped, the folder is free again.
  kill(first.pid, SIGTERM);
  EXPECT_EQ(WaitExit(first.pid), 0);
  Serving third = Start(dir.str(), (dir / "third.log").string());
  EXPECT_TRUE(testutil::WaitFor([&] { return Answers(third); }, 30s)) << testutil::ReadFile(third.log);
  kill(third.pid, SIGTERM);
  EXPECT_EQ(WaitExit(third.pid), 0);
}

// A server refused on a folder in use leaves the running server's log file alone: a refusal written
// there would rotate a full file away under the running server.
TEST(ServeGuard, SecondInstanceNeitherWritesNorRotatesTheRunningLogFile) {
  testutil::TempDir dir;
  const std::string log_file = (dir / "brevane.log").string();
  Serving first = Start(dir.str(), (dir / "first.err").string(), {"-log-file", log_file});
  ASSERT_TRUE(testutil::WaitFor([&] { return Answers(first); }, 30s)) << testutil::ReadFile(first.log);
  // The running server's file, a few bytes short of the size at which it is rotated.
  fs::resize_file(log_file, (20 << 20) - 16);
  struct stat before {};
  ASSERT_EQ(::stat(log_file.c_str(), &before), 0);

  Serving second = Start(dir.str(), (dir / "second.err").string(), {"-log-file", log_file});
  EXPECT_EQ(WaitExit(second.pid, 20s), 1);
  EXPECT_NE(testutil::ReadFile(second.log).find("is in use by another Brevane process"), std::string::npos)
      << testutil::ReadFile(second.log);
  struct stat after {};
  ASSERT_EQ(::stat(log_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the running server's log file was rotated";
  EXPECT_EQ(after.st_size, before.st_size) << "the refused server wrote into the running server's log";
  EXPECT_FALSE(fs::exists(log_file + ".1"));
  EXPECT_TRUE(Answers(first));
  kill(first.pid, SIGTERM);
  EXPECT_EQ(WaitExit(first.pid), 0) << testutil::ReadFile(first.log);
}

// A second stop signal while the server drains a request does not cut the stop short: the drain
// ends, and the control token is removed as after a single signal.
TEST(ServeGuard, SecondSignalDuringTheDrainIsAbsorbed) {
  testutil::TempDir dir;
  Serving s = Start(dir.str(), (dir / "serve.log").string());
  ASSERT_TRUE(testutil::WaitFor([&] { return Answers(s); }, 30s)) << testutil::ReadFile(s.log);
  ASSERT_TRUE(fs::exists(dir / "control.token"));
  // Answers that their client does not take keep their connection, and so the drain, busy (a body
  // that is still arriving does not: the server reads it without a handler and closes it at the
  // stop). The client reads nothing, with a small receive window.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string asks;
  for (int i = 0; i < 300; ++i) asks += "GET /assets/js/ui.js HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, asks));
  // The answers pile up in the server's end of the connection.
  ASSERT_TRUE(testutil::WaitFor([&] { return QueuedByServer(s.port, true) > (1 << 20); }, 30s))
      << QueuedByServer(s.port, true);

  kill(s.pid, SIGTERM);
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return testutil::ReadFile(s.log).find("received terminated, shutting down...") != std::string::npos;
      },
      10s));
  kill(s.pid, SIGTERM);
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        std::string t = testutil::ReadFile(s.log);
        return t.find("received terminated again") != std::string::npos;
      },
      10s))
      << testutil::ReadFile(s.log);
  // The client goes away; the drain ends and the stop completes.
  ::close(fd);
  EXPECT_EQ(WaitExit(s.pid), 0) << testutil::ReadFile(s.log);
  EXPECT_FALSE(fs::exists(dir / "control.token"));
  EXPECT_NE(testutil::ReadFile(s.log).find("received terminated again; the shutdown is under way"),
            std::string::npos);
}

}  // namespace
}  // namespace brevane::cmd
