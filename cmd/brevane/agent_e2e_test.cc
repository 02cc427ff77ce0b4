// Two real processes: `brevane serve` and `brevane agent` dialling it over ws to loopback and over
// wss with the server's own certificate as CA or pinned by its fingerprint. The agent shows online
// with what it reported; a MariaDB server record that names the agent is inspected through it;
// the mariadb client on the forwarded port reaches the harness server while the agent runs, gets
// ERROR 1105 once it stops, and loses its session when the key is rotated, after which the old
// key is refused.

#if defined(BREVANE_HAVE_AGENT)

#include "cmd/brevane/agent_e2e.h"

namespace brevane::cmd {
namespace {

using namespace e2e;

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
