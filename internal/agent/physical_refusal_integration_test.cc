// Bad physical orders to a real agent Client: each is refused with a clear error that reaches the
// server's caller, the tool never starts, nothing is streamed, no work folder is left and the
// password is in no log line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agent/agent_test_harness.h"

namespace brevane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using testing::AgentServer;
using testing::ClientFor;
using testing::RunningAgent;

// Sends orders through Manager::Physical to running Clients, so a refusal is seen both as the
// error of that call and in the agent's log. The first test changes one field of an otherwise
// acceptable request per case and compares the temp directory before and after. The second test
// covers the configured datadir, and an agent whose hello makes the server turn the order down
// itself.
constexpr const char* kRefusalPassword = "Sekret-pass-9";

std::vector<std::string> RefusalWorkFolders() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (e.path().filename().string().starts_with("brevane-physical-")) out.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting lets two snapshots be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// The starting point of each case: the address is on the agent's allow list and parallel is within
// 1 to 256. The datadir and LSN are left out, which the agent accepts as empty.
Json RefusalRequest() {
  Json j = Json::object();
  j["tool"] = "mariabackup";
  j["parallel"] = 2;
  j["net"] = "tcp";
  j["addr"] = "127.0.0.1:3306";
  j["user"] = "backup";
  j["password"] = kRefusalPassword;
  return j;
}

TEST(AgentPhysicalRefusals, EachBadOrderIsAClearErrorWithNothingRunOrLeft) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "plain-file", "x");
  AgentServer s;
  s.SetKey("bva_phys", 31);
  Client c = ClientFor(s, "bva_phys", {"127.0.0.1:3306"});
  c.allow_physical = true;
  RunningAgent agent(std::move(c));
  ASSERT_TRUE(s.WaitOnline(31)) << agent.log.All();
  // Manager::Physical turns an order down itself when the hello does not allow backups; this makes
  // sure the cases get past that check.
  ASSERT_TRUE(s.mgr.Status(31).caps->physical->allowed);

  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    // Matched as a part of the message, since some messages also hold a temporary path.
    std::string want;
  } cases[] = {
      {"an option prefix", [](Json& j) { j["extra_args"] = {"--ho=evil.example"}; },
       "the agent does not pass \"--ho=evil.example\" to the backup tool"},
      {"a credential option",
       [](Json& j) {
         // The expected error names the second argument, so the check must go on past an
         // acceptable first one.
         j["extra_args"] = {"--no-lock", "--user=root"};
       },
       "the agent does not pass \"--user=root\" to the backup tool"},
      {"a mode option", [](Json& j) { j["extra_args"] = {"--stre"}; }, "the agent does not pass \"--stre\""},
      {"a letter in the LSN", [](Json& j) { j["incremental_lsn"] = "12a"; }, "invalid LSN \"12a\""},
      {"a signed LSN", [](Json& j) { j["incremental_lsn"] = "-5"; }, "invalid LSN \"-5\""},
      {"parallel 0", [](Json& j) { j["parallel"] = 0; }, "invalid backup options"},
      {"parallel 1000", [](Json& j) { j["parallel"] = 1000; }, "invalid backup options"},
      {"parallel as text", [](Json& j) { j["parallel"] = "4"; }, "invalid backup options"},
      {"a negative lock wait", [](Json& j) { j["ftwrl_wait_timeout"] = -1; }, "invalid backup options"},
      {"a relative datadir", [](Json& j) { j["datadir"] = "var/lib/mysql"; },
       "the datadir var/lib/mysql is not an absolute path"},
      {"a datadir that cannot be read", [&](Json& j) { j["datadir"] = (tmp / "missing").string(); },
       "cannot read the datadir: No such file or directory"},
      {"a datadir that is a file", [&](Json& j) { j["datadir"] = (tmp / "plain-file").string(); },
       "is not a directory"},
      {"an address off the allow list", [](Json& j) { j["addr"] = "10.1.2.3:3306"; },
       "10.1.2.3:3306 is not on this agent's allow list (start the agent with -allow 10.1.2.3:3306)"},
  };
  // Taken as a baseline, so that folders already there before the test do not fail it.
  const auto folders_before = RefusalWorkFolders();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Json req = RefusalRequest();
    cs.edit(req);
    base::StringWriter out, err;
    auto r = s.mgr.Physical(base::Background(), 31, req, out, err);
    ASSERT_FALSE(r) << "the order was run";
    EXPECT_THAT(r.error().Message(), HasSubstr(cs.want));
    EXPECT_EQ(out.str, "");
    EXPECT_EQ(err.str, "");
    // The agent makes its work folder only after all the checks that these cases fail.
    EXPECT_EQ(RefusalWorkFolders(), folders_before);
    EXPECT_EQ(s.mgr.Transfers(31), 0);
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          // The log grows over all the cases, so the whole of it is searched for a refusal with
          // this case's text.
          for (const auto& l : agent.log.Lines())
            if (l.starts_with("physical backup refused: ") && l.find(cs.want) != std::string::npos)
              return true;
          return false;
        },
        10s));
  }
  // The agent logs this just before it runs the tool, so one look after the loop covers every
  // case.
  EXPECT_FALSE(agent.log.Has("started ("));
  EXPECT_EQ(agent.log.All().find(kRefusalPassword), std::string::npos);
  EXPECT_EQ(s.log.All().find(kRefusalPassword), std::string::npos);
}

TEST(AgentPhysicalRefusals, TheConfiguredDatadirIsTheOnlyOneAndAnAgentThatDoesNotAllowSaysSo) {
  testutil::TempDir tmp;
  // CheckDatadir tolerates a missing ibdata1, so this bare tree counts as readable and the
  // reported datadir_error stays empty.
  fs::create_directories(tmp / "data" / "mysql");
  fs::create_directories(tmp / "other");
  AgentServer s;
  s.SetKey("bva_dd", 32);
  s.SetKey("bva_off", 33);
  Client c = ClientFor(s, "bva_dd", {"127.0.0.1:3306"});
  c.allow_physical = true;
  c.datadir = (tmp / "data").string();
  RunningAgent agent(std::move(c));
  RunningAgent off(ClientFor(s, "bva_off", {"127.0.0.1:3306"}));
  ASSERT_TRUE(s.WaitOnline(32));
  ASSERT_TRUE(s.WaitOnline(33));
  EXPECT_EQ(s.mgr.Status(32).caps->physical->datadir, (tmp / "data").string());
  EXPECT_EQ(s.mgr.Status(32).caps->physical->datadir_error, "");

  Json req = RefusalRequest();
  // This folder exists, so the refusal comes from the comparison with the configured datadir and
  // not from a failed read.
  req["datadir"] = (tmp / "other").string();
  base::StringWriter out, err;
  auto r = s.mgr.Physical(base::Background(), 32, req, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "this agent backs up only the datadir " + (tmp / "data").string() +
                                     " (its -datadir), not " + (tmp / "other").string());
  // The same folder written another way is the same folder.
  EXPECT_TRUE(SameDir((tmp / "data").string() + "/", (tmp / "data").string()));
  // A colon as the second character marks a drive path, which is compared in lower case with
  // forward slashes: both sides become c:/programdata/mysql/data. The next pair has no drive, so
  // its case counts and the two differ.
  EXPECT_TRUE(SameDir("C:\\ProgramData\\MySQL\\Data\\", "c:/programdata/mysql/data"));
  EXPECT_FALSE(SameDir("/var/lib/MySQL", "/var/lib/mysql"));

  // The server answers this one from the agent's hello, without sending the order: its text begins
  // with "the agent", where the agent's own refusal says "this agent".
  auto refused = s.mgr.Physical(base::Background(), 33, RefusalRequest(), out, err);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the agent does not allow physical backups: start it with --allow-physical");
  EXPECT_EQ(out.str, "");
}

}  // namespace
}  // namespace brevane::agent
