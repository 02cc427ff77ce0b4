// SQL Server's backup folder through an agent, with every program real: `brevane serve`,
// `brevane agent -allow-mssql-dir DIR` and the SQL Server stand-in (`mssql_standin`), which
// writes and reads its backup files in DIR. The server reaches the stand-in through the agent's
// forwarded port and the folder only through the agent: a full and a differential backup are
// stored from it, and the differential's chain is restored under a new name, reaching ONLINE,
// with the folder empty afterwards.

#if defined(BREVANE_HAVE_AGENT)

#include "cmd/brevane/agent_e2e.h"

namespace brevane::cmd {
namespace {

using namespace e2e;

namespace fs = std::filesystem;

std::string StandinBin() {
  return (fs::path(BREVANE_BIN).parent_path() / "../../tests/mssqlstandin/mssql_standin")
      .lexically_normal()
      .string();
}

class AgentMssqlE2ETest : public AgentE2ETest {
 protected:
  void TearDown() override {
    if (standin_.pid > 0) {
      standin_.Stop();
      // The stand-in's journal: every statement it was sent had an answer.
      std::string journal = testutil::ReadFile(work_ / "standin.out");
      EXPECT_EQ(journal.find("UNEXPECTED"), std::string::npos) << journal;
    }
  }
  // The stand-in's port once it printed it.
  int StartStandin(const fs::path& folder) {
    std::string out = (work_ / "standin.out").string();
    standin_.pid = fork();
    if (standin_.pid == 0) {
      if (!freopen(out.c_str(), "w", stdout)) _exit(126);
      if (!freopen((work_ / "standin.log").c_str(), "w", stderr)) _exit(126);
      std::string bin = StandinBin();
      execl(bin.c_str(), bin.c_str(), "--login", "sa:Standin-pass-1", "--encryption", "off", "--backup-dir",
            folder.c_str(), "--database", "Sales", "--inspection", "--table", "Sales.dbo.orders=12", nullptr);
      _exit(127);
    }
    int port = 0;
    Until(30s, [&] {
      std::string s = testutil::ReadFile(out);
      auto p = s.find("port ");
      if (p == std::string::npos || s.find("\nca ") == std::string::npos) return false;
      port = std::stoi(s.substr(p + 5));
      return true;
    });
    return port;
  }
  json RunJob(const std::string& job_path, const std::string& type) {
    json started = Call("POST", job_path + "/run", json{{"type", type}});
    if (!started.contains("id")) return started;
    json run;
    Until(120s, [&] {
      json r = Call("GET", "/runs/" + std::to_string(started["id"].get<int64_t>()));
      run = r.contains("run") ? r["run"] : r;
      std::string status = run.value("status", "");
      return status != "queued" && status != "running" && !status.empty();
    });
    return run;
  }
  Child standin_;
};

TEST_F(AgentMssqlE2ETest, BackupsAndARestoreGoThroughTheAgentsFolder) {
  ASSERT_TRUE(fs::exists(StandinBin())) << StandinBin();
  StartServer(false);
  const fs::path folder = work_ / "mssql-backup";
  fs::create_directories(folder);
  const int port = StartStandin(folder);
  ASSERT_GT(port, 0) << testutil::ReadFile(work_ / "standin.log");

  json created = Call("POST", "/agents", json{{"name", "sql-east"}});
  ASSERT_TRUE(created.contains("key")) << created.dump();
  const int64_t agent_id = created["agent"]["id"];
  Child agent;
  StartAgent(agent, created["key"], {"-allow-mssql-dir", folder.string()},
             "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(Until(30s, [&] { return AgentStatus().value("online", false); }))
      << testutil::ReadFile(work_ / "agent.log");
  EXPECT_EQ(AgentStatus()["caps"]["mssql"]["dir"], folder.string()) << AgentStatus().dump();

  json srv = Call("POST", "/servers",
                  json{{"name", "sql-behind-east"},
                       {"engine", "mssql"},
                       {"host", "127.0.0.1"},
                       {"port", port},
                       {"username", "sa"},
                       {"password", "Standin-pass-1"},
                       {"tls_mode", "disabled"},
                       {"backup_dir", folder.string()},
                       {"agent_id", agent_id}});
  const int64_t server_id =
      srv.contains("server") ? srv["server"]["id"].get<int64_t>() : srv.value("id", int64_t{0});
  ASSERT_GT(server_id, 0) << srv.dump() << AllLogs();
  fs::create_directories(work_ / "store");
  json st =
      Call("POST", "/storages",
           json{{"name", "here"}, {"type", "local"}, {"config", {{"path", (work_ / "store").string()}}}});
  const int64_t storage_id =
      st.contains("storage") ? st["storage"]["id"].get<int64_t>() : st.value("id", int64_t{0});
  ASSERT_GT(storage_id, 0) << st.dump();
  json job = Call("POST", "/jobs",
                  json{{"name", "sql-through-agent"},
                       {"method", "mssql_native"},
                       {"db_mode", "include"},
                       {"databases", {"Sales"}},
                       {"schedule", "0 2 * * *"},
                       {"retention", {{"keep_last", 7}}},
                       {"enabled", true},
                       {"server_id", server_id},
                       {"options", {{"native_compression", "off"}, {"binlog_archive", true}}},
                       {"targets", {{{"storage_id", storage_id}}}}});
  ASSERT_TRUE(job.contains("job")) << job.dump();
  const std::string job_path = "/jobs/" + std::to_string(job["job"]["id"].get<int64_t>());

  json full = RunJob(job_path, "full");
  ASSERT_EQ(full.value("status", ""), "success") << full.dump() << AllLogs();
  // A log backup taken at once is archived from the folder through the agent.
  json rot = Call("POST", job_path + "/binlog/rotate", json::object());
  json logs;
  EXPECT_TRUE(Until(60s,
                    [&] {
                      logs = Call("GET", job_path + "/binlogs");
                      return logs.dump().find(".trn") != std::string::npos;
                    }))
      << rot.dump() << logs.dump() << AllLogs();
  json diff = RunJob(job_path, "differential");
  ASSERT_EQ(diff.value("status", ""), "success") << diff.dump() << AllLogs();
  EXPECT_EQ(diff.value("type", ""), "differential");
  EXPECT_EQ(diff.value("base_id", int64_t{0}), full["id"].get<int64_t>());
  // SQL Server's files were read through the agent and removed there.
  const std::string agent_log = testutil::ReadFile(work_ / "agent.log");
  EXPECT_NE(agent_log.find("SQL Server backup folder: sent brevane-"), std::string::npos) << agent_log;
  EXPECT_TRUE(fs::is_empty(folder));

  json rs = Call("POST", "/runs/" + std::to_string(diff["id"].get<int64_t>()) + "/restore",
                 json{{"target_server_id", server_id},
                      {"databases", {"Sales"}},
                      {"rename", {{"Sales", "Sales_restore"}}}});
  ASSERT_TRUE(rs.contains("id")) << rs.dump();
  json restore;
  Until(120s, [&] {
    restore = Call("GET", "/restores/" + std::to_string(rs["id"].get<int64_t>()))["restore"];
    return restore.is_object() && restore.value("status", "") != "running" &&
           restore.value("status", "") != "queued";
  });
  ASSERT_EQ(restore.value("status", ""), "success") << restore.dump() << AllLogs();
  // The restore wrote its files into the folder through the agent, and removed them after.
  EXPECT_NE(testutil::ReadFile(work_ / "agent.log").find("SQL Server backup folder: received brevane-"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(folder));
  // The full backup with the archived log replayed to a point inside it (an LSN mark), under
  // another name: the log backup goes back into the folder through the agent as well.
  ASSERT_TRUE(logs.contains("items") && !logs["items"].empty()) << logs.dump();
  const std::string last_lsn = logs["items"][0]["meta"]["last_lsn"];
  const std::string stop_lsn = std::to_string(std::stoull(last_lsn) - 1);
  json pitr = Call("POST", "/runs/" + std::to_string(full["id"].get<int64_t>()) + "/restore",
                   json{{"target_server_id", server_id},
                        {"databases", {"Sales"}},
                        {"rename", {{"Sales", "Sales_pitr"}}},
                        {"pitr", {{"type", "lsn"}, {"lsn", stop_lsn}}}});
  ASSERT_TRUE(pitr.contains("id")) << pitr.dump();
  Until(120s, [&] {
    restore = Call("GET", "/restores/" + std::to_string(pitr["id"].get<int64_t>()))["restore"];
    return restore.is_object() && restore.value("status", "") != "running" &&
           restore.value("status", "") != "queued";
  });
  ASSERT_EQ(restore.value("status", ""), "success") << restore.dump() << AllLogs();
  EXPECT_TRUE(fs::is_empty(folder));

  // SQL Server restored the copy from a file of that folder, and the engine saw it online.
  standin_.Stop();
  const std::string journal = testutil::ReadFile(work_ / "standin.out");
  EXPECT_NE(journal.find("RESTORE DATABASE [Sales_restore] FROM DISK = N'" + folder.string() + "/brevane-"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("state_desc"), std::string::npos) << journal;
  EXPECT_NE(journal.find("RESTORE LOG [Sales_pitr] FROM DISK = N'" + folder.string() + "/brevane-"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("STOPATMARK = N'lsn:" + stop_lsn + "'"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("UNEXPECTED"), std::string::npos) << journal;
}

}  // namespace
}  // namespace brevane::cmd

#endif
