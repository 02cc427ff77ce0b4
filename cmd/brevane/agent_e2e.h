// What the two-program agent tests share: `brevane serve` and `brevane agent` started as real
// processes of the program under test, the server's web API reached with curl, the harness
// MariaDB and PostgreSQL reached with their own clients, and the waiting and log reading around
// them.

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

#include "cmd/brevane/commands.h"
#include "tests/testutil.h"

namespace brevane::cmd::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

inline int FreePort() { return testutil::FreeLoopbackPort(); }

struct Shell {
  int status = -1;
  std::string out;
};
// A shell command with its standard error joined to its output.
inline Shell Sh(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The mariadb client, signed in as the harness administrator, on a port: its output and messages.
inline std::string Mariadb(int port, const std::string& sql) {
  return Sh("MYSQL_PWD='" + Env("BRV_MARIADB_ROOT_PASSWORD") +
            "' timeout 60 mariadb --skip-ssl -h127.0.0.1 -P" + std::to_string(port) + " -u" +
            Env("BRV_MARIADB_ROOT_USER") + " -N -e \"" + sql + "\"")
      .out;
}

// psql, signed in as the harness administrator, on a port and database: its output and messages.
inline std::string Psql(int port, const std::string& db, const std::string& sql) {
  return Sh("PGPASSWORD='" + Env("BRV_PG_ROOT_PASSWORD") +
            "' PGCONNECT_TIMEOUT=30 timeout 60 psql -X -q -At -h 127.0.0.1 -p " + std::to_string(port) +
            " -U " + Env("BRV_PG_ROOT_USER") + " -d " + db + " -v ON_ERROR_STOP=1 -c \"" + sql + "\"")
      .out;
}

// A child process with its standard error in a file; stopped with SIGTERM when the object goes.
struct Child {
  pid_t pid = -1;
  // env: "NAME=value" entries added to the child's environment.
  void Start(std::vector<std::string> argv, const std::string& log, const std::vector<std::string>& env = {}) {
    pid = fork();
    if (pid == 0) {
      if (!freopen(log.c_str(), "a", stderr)) _exit(126);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      // No BREVANE_AGENT_* of the test's own environment reaches the child.
      for (const char* v : {"BREVANE_AGENT_SERVER", "BREVANE_AGENT_KEY", "BREVANE_AGENT_ALLOW",
                            "BREVANE_AGENT_CA", "BREVANE_AGENT_PIN"})
        ::unsetenv(v);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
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
  // SIGKILL: the process gets no chance to close anything.
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  ~Child() { Stop(); }
};

// Ports that the process listens on at 127.0.0.1 (from /proc: its socket inodes matched with the
// kernel's table of listening TCP sockets).
inline std::set<int> ListeningPorts(pid_t pid) {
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

// The id of a record the API created: under its own key ("server", "storage", …) or at the top.
inline int64_t CreatedID(const json& answer, const char* key) {
  if (answer.contains(key) && answer[key].is_object()) return answer[key].value("id", int64_t{0});
  return answer.is_object() ? answer.value("id", int64_t{0}) : 0;
}

// A running `brevane serve` with an administrator signed in, and the agents that dial it.
class AgentE2ETest : public ::testing::Test {
 protected:
  void StartServer(bool tls, const std::string& name = "one") {
    work_ = std::filesystem::path(dir_.str()) / name;
    std::filesystem::create_directories(work_);
    port_ = FreePort();
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    data_ = (work_ / "data").string();
    argv_ = {BREVANE_BIN, "serve",           "-data-dir",
             data_,       "-listen",         "127.0.0.1:" + std::to_string(port_),
             "-config",   "/nonexistent.env"};
    if (tls) argv_.push_back("-tls-auto");
    ASSERT_NO_FATAL_FAILURE(LaunchServer());
    std::string token = testutil::ReadFile(data_ + "/setup-token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    json setup = Call("POST", "/auth/setup",
                      json{{"setup_token", token}, {"username", "ada"}, {"password", "Admin-pass-1234"}});
    ASSERT_TRUE(setup.contains("csrf")) << setup.dump();
    csrf_ = setup["csrf"];
  }
  // The same server again, on its port and data folder, once it answers.
  void LaunchServer() {
    server_.Start(argv_, (work_ / "serve.log").string());
    ASSERT_TRUE(Until(30s, [&] {
      return Curl("-o /dev/null -w '%{http_code}' " + url_ + "/api/auth/status") == "200";
    })) << testutil::ReadFile(work_ / "serve.log");
  }
  std::string Curl(const std::string& args) {
    std::string jar = (work_ / "cookies").string();
    std::string ca = url_.starts_with("https") ? " --cacert " + data_ + "/tls/cert.pem" : "";
    return Sh("curl -s" + ca + " -b " + jar + " -c " + jar + " " + args).out;
  }
  json Call(const std::string& method, const std::string& path, const json& body = json()) {
    std::string file = (work_ / "body.json").string();
    testutil::WriteFile(file, body.is_null() ? "" : body.dump());
    std::string data = body.is_null() ? "" : " -H 'Content-Type: application/json' --data-binary @" + file;
    return json::parse(
        Curl("-X " + method + " -H 'X-CSRF-Token: " + csrf_ + "'" + data + " " + url_ + "/api" + path),
        nullptr, false);
  }
  // A GET that leaves the cookie jar and the body file alone, for a thread that watches.
  json Peek(const std::string& path) {
    std::string jar = (work_ / "cookies").string();
    std::string ca = url_.starts_with("https") ? " --cacert " + data_ + "/tls/cert.pem" : "";
    return json::parse(Sh("curl -s" + ca + " -b " + jar + " " + url_ + "/api" + path).out, nullptr, false);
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
  bool WaitOnline(std::chrono::seconds most = 30s) {
    return Until(most, [&] { return AgentStatus().value("online", false); });
  }
  // `brevane agent` for the key, allowed to reach the harness MariaDB unless told otherwise.
  void StartAgent(Child& agent, const std::string& key, const std::vector<std::string>& extra,
                  std::string allow = "", const std::string& log = "agent.log",
                  const std::vector<std::string>& env = {}) {
    if (allow.empty()) allow = "127.0.0.1:" + Env("BRV_MARIADB_PORT");
    std::vector<std::string> argv = {BREVANE_BIN, "agent", "-config", "/nonexistent.env", "-server",
                                     url_,        "-key",  key,       "-allow",           allow};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent.Start(argv, (work_ / log).string(), env);
  }
  // The same with "NAME=value" entries added to the agent's environment.
  void StartAgent(Child& agent, const std::string& key, const std::vector<std::string>& extra,
                  const std::string& allow, const std::vector<std::string>& env) {
    StartAgent(agent, key, extra, allow, "agent.log", env);
  }
  // An agent record: its id and its key (shown once).
  std::pair<int64_t, std::string> CreateAgent(const std::string& name = "db-east") {
    json created = Call("POST", "/agents", json{{"name", name}});
    EXPECT_TRUE(created.contains("key")) << created.dump();
    if (!created.contains("key")) return {0, ""};
    return {created["agent"]["id"].get<int64_t>(), created["key"].get<std::string>()};
  }
  // A server record (0 when refused): the harness MariaDB, or PostgreSQL when engine is "postgres";
  // reached through the agent when agent_id is set.
  int64_t CreateServer(const std::string& name, const std::string& engine, int64_t agent_id) {
    bool pg = engine == "postgres";
    json body = {{"name", name},
                 {"host", "127.0.0.1"},
                 {"port", std::stoi(Env(pg ? "BRV_PG_PORT" : "BRV_MARIADB_PORT"))},
                 {"username", Env(pg ? "BRV_PG_ROOT_USER" : "BRV_MARIADB_ROOT_USER")},
                 {"password", Env(pg ? "BRV_PG_ROOT_PASSWORD" : "BRV_MARIADB_ROOT_PASSWORD")},
                 {"tls_mode", ""}};
    if (pg) body["engine"] = "postgres";
    if (agent_id > 0) body["agent_id"] = agent_id;
    json srv = Call("POST", "/servers", body);
    int64_t id = CreatedID(srv, "server");
    EXPECT_GT(id, 0) << srv.dump();
    return id;
  }
  int64_t CreateLocalStorage(const std::string& name) {
    std::filesystem::create_directories(work_ / name);
    json st = Call("POST", "/storages",
                   json{{"name", name}, {"type", "local"}, {"config", {{"path", (work_ / name).string()}}}});
    int64_t id = CreatedID(st, "storage");
    EXPECT_GT(id, 0) << st.dump();
    return id;
  }
  // A job of one database; its id (0 when refused).
  int64_t CreateJob(const std::string& name, const std::string& method, int threads, int64_t server_id,
                    int64_t storage_id, const std::string& db, const json& options = json::object()) {
    json job = Call("POST", "/jobs",
                    json{{"name", name},
                         {"options", options},
                         {"method", method},
                         {"db_mode", "include"},
                         {"databases", {db}},
                         {"schedule", "0 2 * * *"},
                         {"compression", "zstd"},
                         {"threads", threads},
                         {"retention", {{"keep_last", 7}}},
                         {"enabled", true},
                         {"server_id", server_id},
                         {"targets", {{{"storage_id", storage_id}}}}});
    EXPECT_TRUE(job.contains("job")) << job.dump();
    return job.contains("job") ? job["job"].value("id", int64_t{0}) : 0;
  }
  // Runs the job now and waits for its run to end: the run record.
  json RunJob(int64_t job_id, std::chrono::seconds most = 180s) {
    json started = Call("POST", "/jobs/" + std::to_string(job_id) + "/run", json::object());
    if (!started.contains("id")) return started;
    const std::string path = "/runs/" + std::to_string(started["id"].get<int64_t>());
    json run;
    Until(most, [&] {
      json r = Call("GET", path);
      run = r.contains("run") ? r["run"] : r;
      std::string status = run.value("status", "");
      return status != "queued" && status != "running" && !status.empty();
    });
    return run;
  }
  // Restores the run's database under a new name on the server and waits: the restore record.
  json Restore(const json& run, int64_t server_id, const std::string& db, const std::string& as,
               std::chrono::seconds most = 180s) {
    json rs = Call("POST", "/runs/" + std::to_string(run.value("id", int64_t{0})) + "/restore",
                   json{{"target_server_id", server_id}, {"databases", {db}}, {"rename", {{db, as}}}});
    if (!rs.contains("id")) return rs;
    const std::string path = "/restores/" + std::to_string(rs["id"].get<int64_t>());
    json restore;
    Until(most, [&] {
      restore = Call("GET", path)["restore"];
      return restore.is_object() && restore.value("status", "") != "running" &&
             restore.value("status", "") != "queued";
    });
    return restore;
  }

  // The server's, the agents' and every task's log, for a failure message.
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
  std::vector<std::string> argv_;
  int port_ = 0;
  std::string url_, data_, csrf_;
};

}  // namespace brevane::cmd::e2e

#endif
