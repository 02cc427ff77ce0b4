// What the two-program agent tests share: a real `brevane serve` and `brevane agent` started as
// child processes with their logs in the test's folder, the web API called with curl, the
// mariadb client, and polling waits.

#pragma once

#if defined(BREVANE_HAVE_AGENT)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int E2EFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Shell {
  int status = -1;
  std::string out;
};
Shell E2ESh(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The mariadb client, signed in as the harness administrator, on a port: its output and messages.
std::string Mariadb(int port, const std::string& sql) {
  return E2ESh("MYSQL_PWD='" + Env("BRV_MARIADB_ROOT_PASSWORD") +
               "' timeout 60 mariadb --skip-ssl -h127.0.0.1 -P" + std::to_string(port) + " -u" +
               Env("BRV_MARIADB_ROOT_USER") + " -N -e \"" + sql + "\"")
      .out;
}
// A child process with its standard error in a file; killed with SIGTERM when the object goes.
struct Child {
  pid_t pid = -1;
  void Start(std::vector<std::string> argv, const std::string& log,
             const std::vector<std::string>& env = {}) {
    pid = fork();
    if (pid == 0) {
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      if (!freopen(log.c_str(), "a", stderr)) _exit(126);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      // No BREVANE_AGENT_* of the test's own environment reaches the child.
      for (const char* v : {"BREVANE_AGENT_SERVER", "BREVANE_AGENT_KEY", "BREVANE_AGENT_ALLOW",
                            "BREVANE_AGENT_CA", "BREVANE_AGENT_PIN"})
        ::unsetenv(v);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(BREVANE_BIN, args.data());
      _exit(127);
    }
  }
  // An orderly stop must end the program within 20 seconds; one that does not is a failure, and
  // the process is then killed so that the test goes on.
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "process " << pid << " did not stop within 20 s of SIGTERM";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
  }
  ~Child() { Stop(); }
};

// Ports that the process listens on at 127.0.0.1 (from /proc: its socket inodes matched with the
// kernel's table of listening TCP sockets).
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A" || !local.starts_with("0100007F:") || !inodes.contains(inode)) continue;
    out.insert(std::stoi(local.substr(9), nullptr, 16));
  }
  return out;
}

class AgentE2EBase : public ::testing::Test {
 protected:
  void StartServer(bool tls, const std::string& name = "one") {
    work_ = std::filesystem::path(dir_.str()) / name;
    std::filesystem::create_directories(work_);
    port_ = E2EFreePort();
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    data_ = (work_ / "data").string();
    std::vector<std::string> argv = {BREVANE_BIN, "serve",           "-data-dir",
                                     data_,       "-listen",         "127.0.0.1:" + std::to_string(port_),
                                     "-config",   "/nonexistent.env"};
    if (tls) argv.push_back("-tls-auto");
    server_.Start(argv, (work_ / "serve.log").string());
    ASSERT_TRUE(Until(30s, [&] {
      return Curl("-o /dev/null -w '%{http_code}' " + url_ + "/api/auth/status") == "200";
    })) << testutil::ReadFile(work_ / "serve.log");
    std::string token = testutil::ReadFile(data_ + "/setup-token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    json setup = Call("POST", "/auth/setup",
                      json{{"setup_token", token}, {"username", "ada"}, {"password", "Admin-pass-1234"}});
    ASSERT_TRUE(setup.contains("csrf")) << setup.dump();
    csrf_ = setup["csrf"];
  }
  std::string Curl(const std::string& args) {
    std::string jar = (work_ / "cookies").string();
    std::string ca = url_.starts_with("https") ? " --cacert " + data_ + "/tls/cert.pem" : "";
    return E2ESh("curl -s" + ca + " -b " + jar + " -c " + jar + " " + args).out;
  }
  json Call(const std::string& method, const std::string& path, const json& body = json()) {
    std::string file = (work_ / "body.json").string();
    testutil::WriteFile(file, body.is_null() ? "" : body.dump());
    std::string data = body.is_null() ? "" : " -H 'Content-Type: application/json' --data-binary @" + file;
    return json::parse(
        Curl("-X " + method + " -H 'X-CSRF-Token: " + csrf_ + "'" + data + " " + url_ + "/api" + path),
        nullptr, false);
  }
  template <class F>
  static bool Until(std::chrono::seconds limit, F&& ok) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return ok();
  }
  json AgentStatus() {
    json list = Call("GET", "/agents");
    if (!list.contains("items") || list["items"].empty()) return json();
    return list["items"][0]["status"];
  }
  // The agent of key, allowed to reach allow (the harness's primary MariaDB when empty); env:
  // "NAME=value" entries added to its environment.
  void StartAgent(Child& agent, const std::string& key, const std::vector<std::string>& extra,
                  const std::string& allow = "", const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {
        BREVANE_BIN, "agent",
        "-config",   "/nonexistent.env",
        "-server",   url_,
        "-key",      key,
        "-allow",    allow.empty() ? "127.0.0.1:" + Env("BRV_MARIADB_PORT") : allow};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent.Start(argv, (work_ / "agent.log").string(), env);
  }

  // The server's, the agent's and every task's log, for a failure message.
  std::string AllLogs() const {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(work_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".log")
        out += "\n==== " + it->path().string() + "\n" + testutil::ReadFile(it->path());
    return out;
  }
  testutil::TempDir dir_;
  std::filesystem::path work_;
  Child server_;
  int port_ = 0;
  std::string url_, data_, csrf_;
};

}  // namespace
}  // namespace brevane::cmd

#endif
