// The physical-backup line of a server behind an agent, as the web API answers it: the backup runs
// on the agent's host, so the agent's own reading of the data directory the server uses decides.
// A folder the agent reports as missing, as no folder or as unreadable to the user it runs as
// makes the method unavailable with the agent's reason; the readable one leaves it available.
// Both programs are real: `brevane serve` and `brevane agent -allow-physical -datadir`, the latter
// once as an unprivileged user.

#if defined(BREVANE_HAVE_AGENT)

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "cmd/brevane/agent_e2e.h"

namespace brevane::cmd {
namespace {

using namespace e2e;

namespace fs = std::filesystem;

class AgentDatadirE2ETest : public AgentE2ETest {
 protected:
  void SetUp() override {
    if (Env("BRV_MARIADB_NOTLS_PORT").empty()) GTEST_SKIP() << "the MariaDB harness is not running";
    db_port_ = std::stoi(Env("BRV_MARIADB_NOTLS_PORT"));
  }
  // `brevane agent` as the user nobody: its log is opened before it gives up root.
  void StartAgentAsNobody(Child& agent, const std::string& key, const std::vector<std::string>& extra,
                          const std::string& log) {
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    std::vector<std::string> argv = {
        BREVANE_BIN, "agent", "-config", "/nonexistent.env", "-server",
        url_,        "-key",  key,       "-allow",           "127.0.0.1:" + std::to_string(db_port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string log_path = (work_ / log).string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!freopen(log_path.c_str(), "a", stderr)) _exit(126);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(125);
      if (::chdir("/") != 0) _exit(125);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(BREVANE_BIN, args.data());
      _exit(127);
    }
    agent.pid = pid;
  }
  json AgentStatusOf(int64_t id) {
    json list = Call("GET", "/agents");
    if (!list.contains("items")) return json();
    for (const auto& a : list["items"]) {
      if (a.contains("agent") && a["agent"].value("id", int64_t{0}) == id && a["status"].is_object())
        return a["status"];
    }
    return json::object();
  }
  // The "physical" entry of the server's support list as GET /servers/{id}/info answers it.
  json PhysicalLine(int64_t server_id) {
    json info = Call("GET", "/servers/" + std::to_string(server_id) + "/info");
    EXPECT_TRUE(info.value("ok", false)) << info.dump();
    if (!info.contains("support")) return json();
    for (const auto& m : info["support"])
      if (m.value("method", "") == "physical") return m;
    return json();
  }

  int db_port_ = 0;
};

TEST_F(AgentDatadirE2ETest, ThePhysicalLineCarriesTheAgentsReadingOfTheDataDirectory) {
  StartServer(false);
  const fs::path gone = work_ / "datadir-gone";
  const fs::path file = work_ / "datadir-file";
  testutil::WriteFile(file, "not a folder\n");
  const fs::path locked = work_ / "datadir-locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms(0700));
  // The unprivileged agent keeps its state in a folder of its own, outside the test's private one.
  testutil::TempDir nobody_home;
  ::chmod(nobody_home.str().c_str(), 0755);
  const fs::path state = nobody_home / "state";
  fs::create_directories(state);
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(state.c_str(), pw->pw_uid, pw->pw_gid), 0);

  struct Case {
    std::string name;
    std::string datadir;
    bool as_nobody;
    bool ok;
    std::string says;  // in the message; for an available method, what it must not say
  };
  const std::vector<Case> cases = {
      {"missing", gone.string(), false, false,
       " \xe2\x80\x94 cannot read the datadir: No such file or directory"},
      {"a file", file.string(), false, false,
       " \xe2\x80\x94 the datadir " + file.string() + " is not a directory"},
      {"unreadable", locked.string(), true, false,
       " \xe2\x80\x94 cannot read the datadir (Permission denied): run the agent as the user that owns it"},
      {"readable", Env("BRV_MARIADB_NOTLS_DATADIR"), false, true, "datadir"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent_name = "db-" + std::to_string(++n);
    const std::string log = "agent-" + std::to_string(n) + ".log";
    auto [agent_id, key] = CreateAgent(agent_name);
    ASSERT_GT(agent_id, 0);
    Child agent;
    std::vector<std::string> extra = {"-allow-physical", "-datadir", c.datadir};
    if (c.as_nobody) {
      extra.insert(extra.end(), {"-state-dir", state.string()});
      ASSERT_NO_FATAL_FAILURE(StartAgentAsNobody(agent, key, extra, log));
    } else {
      StartAgent(agent, key, extra, "127.0.0.1:" + std::to_string(db_port_), log);
    }
    ASSERT_TRUE(Until(30s, [&] { return AgentStatusOf(agent_id).value("online", false); }))
        << testutil::ReadFile(work_ / log);

    json body{{"name", "behind-" + agent_name},
              {"host", "127.0.0.1"},
              {"port", db_port_},
              {"username", Env("BRV_MARIADB_ROOT_USER")},
              {"password", Env("BRV_MARIADB_ROOT_PASSWORD")},
              {"tls_mode", ""},
              {"datadir", c.datadir},
              {"agent_id", agent_id}};
    json srv = Call("POST", "/servers", body);
    int64_t server_id = CreatedID(srv, "server");
    ASSERT_GT(server_id, 0) << srv.dump();

    json line = PhysicalLine(server_id);
    ASSERT_TRUE(line.is_object()) << AllLogs();
    const std::string message = line.value("message", "");
    EXPECT_EQ(line.value("ok", !c.ok), c.ok) << message;
    // The line speaks of the agent's tool on the agent's host.
    EXPECT_NE(message.find("(agent " + agent_name + ")"), std::string::npos) << message;
    if (c.ok) {
      EXPECT_EQ(message.find(c.says), std::string::npos) << message;
    } else {
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    agent.Stop();
  }
}

}  // namespace
}  // namespace brevane::cmd

#endif
