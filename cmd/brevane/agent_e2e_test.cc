// Two real processes: `brevane serve` and `brevane agent` dialling it over ws to loopback and over
// wss with the server's own certificate as CA or pinned by its fingerprint. The agent shows online
// with what it reported; a MariaDB server record that names the agent is inspected through it;
// the mariadb client on the forwarded port reaches the harness server while the agent runs, gets
// ERROR 1105 once it stops, and loses its session when the key is rotated, after which the old
// key is refused.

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

#include "cmd/brevane/commands.h"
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
  void Start(std::vector<std::string> argv, const std::string& log) {
    pid = fork();
    if (pid == 0) {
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

class AgentE2ETest : public ::testing::Test {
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
  void StartAgent(Child& agent, const std::string& key, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        BREVANE_BIN, "agent", "-config", "/nonexistent.env", "-server",
        url_,        "-key",  key,       "-allow",           "127.0.0.1:" + Env("BRV_MARIADB_PORT")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent.Start(argv, (work_ / "agent.log").string());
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

TEST_F(AgentE2ETest, OverEveryTransportTheAgentShowsOnlineWithWhatItReported) {
  if (Env("BRV_MARIADB_PORT").empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct Case {
    std::string name;
    bool tls;
    std::string how;  // "", "ca" or "pin"
  } cases[] = {{"ws to loopback", false, ""},
               {"wss with the server's certificate as CA", true, "ca"},
               {"wss with the certificate pinned", true, "pin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Stop();
    StartServer(c.tls, c.how.empty() ? "ws" : c.how);
    json created = Call("POST", "/agents", json{{"name", "db-east"}});
    ASSERT_TRUE(created.contains("key")) << created.dump();
    std::vector<std::string> extra;
    if (c.how == "ca") extra = {"-ca", data_ + "/tls/cert.pem"};
    if (c.how == "pin") extra = {"-pin", created["cert_sha256"].get<std::string>()};
    Child agent;
    StartAgent(agent, created["key"], extra);
    ASSERT_TRUE(Until(30s, [&] { return AgentStatus().value("online", false); }))
        << testutil::ReadFile(work_ / "agent.log") << testutil::ReadFile(work_ / "serve.log");
    json st = AgentStatus();
    EXPECT_EQ(st["version"], std::string(kVersion));
    EXPECT_EQ(st["hostname"], std::string(host));
    EXPECT_FALSE(st["os"].get<std::string>().empty());
    EXPECT_EQ(st["allow"], json({"127.0.0.1:" + Env("BRV_MARIADB_PORT")}));
    // The hello is kept in the catalogue for when the agent is gone.
    json item = Call("GET", "/agents")["items"][0];
    EXPECT_EQ(item["agent"]["hostname"], std::string(host));
    EXPECT_EQ(item["agent"]["version"], std::string(kVersion));
  }
}

TEST_F(AgentE2ETest, TheForwardedPortCarriesTheDatabaseUntilTheAgentStopsOrItsKeyIsRotated) {
  if (Env("BRV_MARIADB_PORT").empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  StartServer(false);
  json created = Call("POST", "/agents", json{{"name", "db-east"}});
  const std::string key = created["key"];
  const int64_t agent_id = created["agent"]["id"];
  Child agent;
  StartAgent(agent, key, {});
  ASSERT_TRUE(Until(30s, [&] { return AgentStatus().value("online", false); }))
      << testutil::ReadFile(work_ / "agent.log");

  // A server record that names the agent is inspected through it.
  json srv = Call("POST", "/servers",
                  json{{"name", "behind-east"},
                       {"host", "127.0.0.1"},
                       {"port", std::stoi(Env("BRV_MARIADB_PORT"))},
                       {"username", Env("BRV_MARIADB_ROOT_USER")},
                       {"password", Env("BRV_MARIADB_ROOT_PASSWORD")},
                       {"tls_mode", ""},
                       {"agent_id", agent_id}});
  int64_t server_id =
      srv.contains("server") ? srv["server"]["id"].get<int64_t>() : srv.value("id", int64_t{0});
  ASSERT_GT(server_id, 0) << srv.dump();
  json info = Call("GET", "/servers/" + std::to_string(server_id) + "/info?sizes=0");
  ASSERT_EQ(info["ok"], true) << info.dump();
  EXPECT_NE(info["info"]["version"].get<std::string>().find("MariaDB"), std::string::npos) << info.dump();

  // The forwarded port is the server's loopback listener other than its own web port.
  std::set<int> ports = ListeningPorts(server_.pid);
  ports.erase(port_);
  ASSERT_EQ(ports.size(), 1u);
  const int fwd = *ports.begin();
  EXPECT_EQ(Mariadb(fwd, "SELECT 40+2"), "42\n");

  // The agent stops: the next connection is answered with the agent's offline error.
  agent.Stop();
  ASSERT_TRUE(Until(20s, [&] { return !AgentStatus().value("online", true); }));
  std::string off = Mariadb(fwd, "SELECT 1");
  EXPECT_NE(off.find("ERROR 1105"), std::string::npos) << off;
  EXPECT_NE(off.find("Brevane agent: the agent is offline"), std::string::npos) << off;

  // Back again, a running session is cut the moment the key is rotated.
  Child again;
  StartAgent(again, key, {});
  ASSERT_TRUE(Until(30s, [&] { return AgentStatus().value("online", false); }));
  ASSERT_EQ(Mariadb(fwd, "SELECT 1"), "1\n");
  std::string out_file = (work_ / "long.out").string();
  std::string long_cmd = "MYSQL_PWD='" + Env("BRV_MARIADB_ROOT_PASSWORD") +
                         "' mariadb --skip-ssl -h127.0.0.1 -P" + std::to_string(fwd) + " -u" +
                         Env("BRV_MARIADB_ROOT_USER") + " -N -e 'SELECT SLEEP(60)' > " + out_file +
                         " 2>&1; echo $? >> " + out_file;
  std::thread session([&] { (void)std::system(long_cmd.c_str()); });
  // The session is running once the database lists it.
  ASSERT_TRUE(Until(20s, [&] {
    return Mariadb(std::stoi(Env("BRV_MARIADB_PORT")),
                   "SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(60)'") !=
           "0\n";
  }));
  auto rotated_at = std::chrono::steady_clock::now();
  json rot = Call("POST", "/agents/" + std::to_string(agent_id) + "/rotate", json::object());
  ASSERT_TRUE(rot.contains("key")) << rot.dump();
  session.join();
  EXPECT_LT(std::chrono::steady_clock::now() - rotated_at, 15s);
  std::string ended = testutil::ReadFile(out_file);
  EXPECT_EQ(ended.find("\n0\n"), std::string::npos) << ended;
  EXPECT_NE(ended.find("ERROR"), std::string::npos) << ended;

  // The old key is refused, and the agent that holds it stays offline.
  EXPECT_EQ(Curl("-w ' %{http_code}' -H 'Authorization: Bearer " + key + "' " + url_ + "/api/agent/connect"),
            "invalid agent key\n 401");
  EXPECT_FALSE(AgentStatus().value("online", true));
}

TEST_F(AgentE2ETest, ABackupAndARestoreUnderANewNameRunThroughTheAgent) {
  if (Env("BRV_MARIADB_PORT").empty()) GTEST_SKIP() << "the MariaDB harness is not running";
  const int db_port = std::stoi(Env("BRV_MARIADB_PORT"));
  const std::string db = "brv_agent_e2e_" + std::to_string(::getpid());
  const std::string copy = db + "_copy";
  Mariadb(db_port, "DROP DATABASE IF EXISTS " + db + "; DROP DATABASE IF EXISTS " + copy +
                       "; CREATE DATABASE " + db + "; CREATE TABLE " + db +
                       ".t (id INT PRIMARY KEY, name VARCHAR(40)); INSERT INTO " + db +
                       ".t VALUES (1,'a'),(2,'b'),(3,'c')");
  struct Drop {
    int port;
    std::string sql;
    ~Drop() { Mariadb(port, sql); }
  } drop{db_port, "DROP DATABASE IF EXISTS " + db + "; DROP DATABASE IF EXISTS " + copy};

  StartServer(false);
  json created = Call("POST", "/agents", json{{"name", "db-east"}});
  const int64_t agent_id = created["agent"]["id"];
  Child agent;
  StartAgent(agent, created["key"], {});
  ASSERT_TRUE(Until(30s, [&] { return AgentStatus().value("online", false); }))
      << testutil::ReadFile(work_ / "agent.log");

  json srv = Call("POST", "/servers",
                  json{{"name", "behind-east"},
                       {"host", "127.0.0.1"},
                       {"port", db_port},
                       {"username", Env("BRV_MARIADB_ROOT_USER")},
                       {"password", Env("BRV_MARIADB_ROOT_PASSWORD")},
                       {"tls_mode", ""},
                       {"agent_id", agent_id}});
  const int64_t server_id =
      srv.contains("server") ? srv["server"]["id"].get<int64_t>() : srv.value("id", int64_t{0});
  ASSERT_GT(server_id, 0) << srv.dump();
  std::filesystem::create_directories(work_ / "store");
  json st =
      Call("POST", "/storages",
           json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  const int64_t storage_id =
      st.contains("storage") ? st["storage"]["id"].get<int64_t>() : st.value("id", int64_t{0});
  ASSERT_GT(storage_id, 0) << st.dump();
  json job = Call("POST", "/jobs",
                  json{{"name", "through-agent"},
                       {"method", "mysqldump"},
                       {"db_mode", "include"},
                       {"databases", {db}},
                       {"schedule", "0 2 * * *"},
                       {"compression", "zstd"},
                       {"threads", 1},
                       {"retention", {{"keep_last", 7}}},
                       {"enabled", true},
                       {"server_id", server_id},
                       {"targets", {{{"storage_id", storage_id}}}}});
  ASSERT_TRUE(job.contains("job")) << job.dump();
  const std::string job_path = "/jobs/" + std::to_string(job["job"]["id"].get<int64_t>());

  auto run_job = [&]() -> json {
    json started = Call("POST", job_path + "/run", json::object());
    if (!started.contains("id")) return started;
    const std::string path = "/runs/" + std::to_string(started["id"].get<int64_t>());
    json run;
    Until(120s, [&] {
      json r = Call("GET", path);
      run = r.contains("run") ? r["run"] : r;
      std::string status = run.value("status", "");
      return status != "queued" && status != "running" && !status.empty();
    });
    return run;
  };
  json run = run_job();
  ASSERT_EQ(run.value("status", ""), "success") << run.dump() << AllLogs();

  json rs = Call("POST", "/runs/" + std::to_string(run["id"].get<int64_t>()) + "/restore",
                 json{{"target_server_id", server_id}, {"databases", {db}}, {"rename", {{db, copy}}}});
  ASSERT_TRUE(rs.contains("id")) << rs.dump();
  const std::string restore_path = "/restores/" + std::to_string(rs["id"].get<int64_t>());
  json restore;
  Until(120s, [&] {
    restore = Call("GET", restore_path)["restore"];
    return restore.is_object() && restore.value("status", "") != "running" &&
           restore.value("status", "") != "queued";
  });
  ASSERT_EQ(restore.value("status", ""), "success") << restore.dump() << AllLogs();
  // The copy holds what the source holds, row for row.
  EXPECT_EQ(Mariadb(db_port, "SELECT GROUP_CONCAT(id, name ORDER BY id) FROM " + copy + ".t"), "1a,2b,3c\n");

  // The work went through the agent: without it, the next backup fails and names it.
  agent.Stop();
  ASSERT_TRUE(Until(20s, [&] { return !AgentStatus().value("online", true); }));
  json failed = run_job();
  EXPECT_EQ(failed.value("status", ""), "failed") << failed.dump();
  EXPECT_NE(failed.dump().find("agent db-east is offline"), std::string::npos) << failed.dump();
}

}  // namespace
}  // namespace brevane::cmd

#endif
