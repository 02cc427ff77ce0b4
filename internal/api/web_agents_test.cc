// The agents API over real HTTP: keys shown once and kept only as their hash, the key check the
// agent manager calls, edits, rotation, deletion, the fleet switch and the setup information.

#include <gtest/gtest.h>

#include "internal/api/web_fixture_test.h"

#if defined(BREVANE_HAVE_AGENT)
#include "internal/agent/agent.h"
#endif

namespace brevane::api::testing {
namespace {

// Sends requests to a started server and compares the answers with the stored rows and the audit
// entries they should leave. SetUp makes an admin and a viewer session, whose header lines the
// tests pass to Do to act in that role. Most tests first create an agent over HTTP and take its id
// and key from the answer. The derived fixtures override Configure to trust a proxy or to attach
// an agent manager, and otherwise reuse the same helpers.
class AgentsAPITest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Start();
    auto admin = MakeUser("ada", "admin");
    auto sa = MakeSession(admin);
    admin_ = {sa.cookie, sa.csrf};
    auto viewer = MakeUser("vic", "viewer");
    auto sv = MakeSession(viewer);
    viewer_ = {sv.cookie, sv.csrf};
  }

  Response Create(const std::string& name) {
    return Do("POST", "/api/agents", Json{{"name", name}}.dump(), admin_);
  }
  // Keeps the order of ListAudit, which is newest first: tests read index 0 as the latest entry.
  // Only the first 500 entries are searched.
  std::vector<store::AuditEntry> Audits(const std::string& action) {
    std::vector<store::AuditEntry> out;
    auto page = store_->ListAudit(500, 0, "");
    for (const auto& e : page.value().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
  // Stores a server row that points at the agent. A failed ASSERT here leaves only this helper,
  // and the calling test goes on.
  void UseAgent(const std::string& server, int64_t agent_id) {
    store::Server s;
    s.name = server;
    s.host = "127.0.0.1";
    s.port = 3306;
    s.username = "u";
    s.agent_id = agent_id;
    ASSERT_TRUE(store_->CreateServer(s));
  }

  // Each holds the session cookie and the CSRF header.
  std::vector<std::string> admin_, viewer_;
};

TEST_F(AgentsAPITest, CreateShowsTheKeyOnceAndKeepsOnlyItsHashAndPrefix) {
  Response r = Create("  db-host-1 ");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  const std::string key = j["key"];
  EXPECT_TRUE(key.starts_with("bva_"));
  // The 4 characters of "bva_" plus 43 more, which the next check limits to letters, digits, - and
  // _.
  EXPECT_EQ(key.size(), 47u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_EQ(j["agent"]["name"], "db-host-1");
  // The visible prefix is 12 characters: "bva_" and the first 8 of the 43 that follow.
  EXPECT_EQ(j["agent"]["key_prefix"], key.substr(0, 12));
  EXPECT_FALSE(j["agent"].contains("key_hash"));
  EXPECT_EQ(j["status"]["online"], false);
  // A new agent has never connected, so the time is the zero time rather than null.
  EXPECT_EQ(j["status"]["since"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["status"]["allow"], nullptr);
  EXPECT_EQ(j["servers"], Json::array());
  EXPECT_EQ(j["server_url"], "http://127.0.0.1");
  EXPECT_EQ(j["version"], "1.2.3-test");
  EXPECT_TRUE(j.contains("release_url"));

  // Read from the store because the answer leaves the hash out; hashing the key just shown must
  // give the stored value.
  store::Agent a = store_->GetAgent(j["agent"]["id"].get<int64_t>()).value();
  EXPECT_EQ(a.key_hash, auth::SHA256Hex(key));
  EXPECT_EQ(a.key_prefix, key.substr(0, 12));
  ASSERT_EQ(Audits("agent_create").size(), 1u);
  EXPECT_EQ(Audits("agent_create")[0].target, "agent:db-host-1");

  // The list never shows the key again, only its prefix.
  Response list = Do("GET", "/api/agents", "", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  // The raw body is searched, so a leak under any field name would be found.
  EXPECT_EQ(list.body.find(key), std::string::npos);
  EXPECT_EQ(list.body.find(a.key_hash), std::string::npos);
  ASSERT_EQ(list.JSON()["items"].size(), 1u);
  EXPECT_EQ(list.JSON()["items"][0]["agent"]["key_prefix"], key.substr(0, 12));
  EXPECT_EQ(list.JSON()["updates"]["auto"], false);
  EXPECT_EQ(list.JSON()["updates"]["available"], false);

  // Two keys made one after the other differ.
  Response other = Create("db-host-2");
  EXPECT_NE(other.JSON()["key"], key);
}

// The cases cover empty, blank, too long and duplicate names; "TAKEN" shows that letter case does
// not make a name different.
TEST_F(AgentsAPITest, RefusedNamesAnswer400AndStoreNothing) {
  ASSERT_EQ(Create("taken").status, 200);
  struct Case {
    std::string name, msg;
  } cases[] = {
      {"", "agent name is required (max 100 characters)"},
      {"   ", "agent name is required (max 100 characters)"},
      {std::string(101, 'x'), "agent name is required (max 100 characters)"},
      {"taken", "an agent with this name already exists"},
      {"TAKEN", "an agent with this name already exists"},
  };
  for (const auto& c : cases) {
    Response r = Create(c.name);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.Error(), c.msg) << c.name;
  }
  // The limit is inclusive: 100 characters pass where 101 were refused above.
  EXPECT_EQ(Create(std::string(100, 'y')).status, 200);
  // Two rows are "taken" and the name of 100 characters; the refused ones left nothing.
  EXPECT_EQ(store_->ListAgents().value().size(), 2u);
}

TEST_F(AgentsAPITest, EditRenamesAndSetsTheModeWithAuditsOnlyForChanges) {
  int64_t id = Create("one").JSON()["agent"]["id"];
  ASSERT_EQ(Create("two").status, 200);
  const std::string path = "/api/agents/" + std::to_string(id);
  // The first body pairs a valid new name with a bad mode, to prove that an edit is checked as a
  // whole before anything is written. "Two" collides with "two" despite its capital.
  struct Case {
    Json body;
    int status;
    std::string error;
  } refused[] = {
      {{{"auto_update", "sometimes"}, {"name", "renamed"}},
       400,
       "auto_update must be \"\" (the default), \"on\" or \"off\""},
      {{{"name", " "}}, 400, "agent name is required (max 100 characters)"},
      {{{"name", "Two"}}, 400, "an agent with this name already exists"},
  };
  for (const auto& c : refused) {
    Response r = Do("PUT", path, c.body.dump(), admin_);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  EXPECT_EQ(store_->GetAgent(id).value().name, "one");  // the bad mode stopped the rename too

  // Same name and nothing else: nothing written, nothing audited.
  EXPECT_EQ(Do("PUT", path, R"({"name":"one"})", admin_).status, 200);
  EXPECT_EQ(Do("PUT", path, "{}", admin_).JSON()["agent"]["name"], "one");
  EXPECT_TRUE(Audits("agent_rename").empty());

  Response r = Do("PUT", path, R"({"name":" uno ","auto_update":"on"})", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["agent"]["name"], "uno");
  EXPECT_EQ(r.JSON()["agent"]["auto_update"], "on");
  ASSERT_EQ(Audits("agent_rename").size(), 1u);
  // A rename is audited under the old name, with the new one in the details.
  EXPECT_EQ(Audits("agent_rename")[0].target, "agent:one");
  EXPECT_EQ(Audits("agent_rename")[0].details, "uno");
  ASSERT_EQ(Audits("agent_auto_update").size(), 1u);
  // The same request changed the name first, so the entry for the mode already carries "uno".
  EXPECT_EQ(Audits("agent_auto_update")[0].target, "agent:uno");
  EXPECT_EQ(Audits("agent_auto_update")[0].details, "on");

  // An empty mode goes back to the fleet setting and is audited as "default".
  EXPECT_EQ(Do("PUT", path, R"({"auto_update":""})", admin_).JSON()["agent"]["auto_update"], "");
  EXPECT_EQ(store_->GetAgent(id).value().auto_update, "");
  EXPECT_EQ(Audits("agent_auto_update").size(), 2u);
  // Index 0 is now the newer of the two entries, the one for the empty mode.
  EXPECT_EQ(Audits("agent_auto_update")[0].details, "default");

  EXPECT_EQ(Do("PUT", "/api/agents/987654", "{}", admin_).status, 404);
  EXPECT_EQ(Do("PUT", path, "{}", viewer_).status, 403);
}

TEST_F(AgentsAPITest, TheKeyCheckAcceptsOnlyTheCurrentKeyOfAnAgent) {
  Json created = Create("db").JSON();
  const std::string key = created["key"];
  const int64_t id = created["agent"]["id"];
  // The same function object is used before and after rotation and deletion, so it has to see the
  // store as it is at each call.
  auto check = AgentAuth(*store_);

  ASSERT_TRUE(check(key).has_value());
  EXPECT_EQ(*check(key), id);
  // An empty msg stands for a key that passes the format check but matches no row, which must give
  // ErrNotFound. The prefix is case-sensitive, and a key with one character too many still gets as
  // far as the lookup.
  struct Case {
    std::string key, msg;
  } refused[] = {
      {"", "not an agent key"},
      {"vq_" + key.substr(4), "not an agent key"},
      {"BVA_" + key.substr(4), "not an agent key"},
      {key + "x", ""},
      {"bva_" + std::string(43, 'A'), ""},
  };
  for (const auto& c : refused) {
    auto got = check(c.key);
    ASSERT_FALSE(got.has_value()) << c.key;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.error().Message(), c.msg) << c.key;
    } else {
      EXPECT_TRUE(base::Is(got.error(), store::ErrNotFound())) << got.error().Message();
    }
  }

  // Rotation: the old key stops working at once, the new one works, and it is shown once.
  Response rot = Do("POST", "/api/agents/" + std::to_string(id) + "/rotate", "{}", admin_);
  ASSERT_EQ(rot.status, 200) << rot.body;
  const std::string fresh = rot.JSON()["key"];
  EXPECT_NE(fresh, key);
  EXPECT_EQ(rot.JSON()["agent"]["key_prefix"], fresh.substr(0, 12));
  EXPECT_EQ(rot.JSON()["server_url"], "http://127.0.0.1");
  // The stored hash was replaced, so there is no period in which both keys work, and the new key
  // leads to the same agent id.
  EXPECT_FALSE(check(key).has_value());
  EXPECT_EQ(check(fresh).value(), id);
  ASSERT_EQ(Audits("agent_rotate_key").size(), 1u);
  EXPECT_EQ(Audits("agent_rotate_key")[0].target, "agent:db");

  // Deletion: no key of it works any more.
  EXPECT_EQ(Do("DELETE", "/api/agents/" + std::to_string(id), "", admin_).JSON(), Json({{"ok", true}}));
  EXPECT_FALSE(check(fresh).has_value());
  EXPECT_EQ(Do("POST", "/api/agents/" + std::to_string(id) + "/rotate", "{}", admin_).status, 404);
}

TEST_F(AgentsAPITest, DeleteRefusesWhileServersUseTheAgentAndNamesThemInOrder) {
  int64_t id = Create("db").JSON()["agent"]["id"];
  // Created in reverse alphabetical order, so the sorted names expected below cannot come from the
  // order of insertion.
  UseAgent("zeta", id);
  UseAgent("alpha", id);
  Response list = Do("GET", "/api/agents", "", admin_);
  // Two plain strings make a JSON array here; nlohmann builds an object only when every element is
  // a pair that starts with a string.
  EXPECT_EQ(list.JSON()["items"][0]["servers"], Json({"alpha", "zeta"}));
  Response r = Do("DELETE", "/api/agents/" + std::to_string(id), "", admin_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.Error(),
      "the agent is used by server(s): alpha, zeta \xe2\x80\x94 switch them to another connection first");
  // A refused deletion leaves both the agent and the audit log as they were.
  EXPECT_TRUE(store_->GetAgent(id).has_value());
  EXPECT_TRUE(Audits("agent_delete").empty());
}

TEST_F(AgentsAPITest, TheFleetSwitchNeedsABooleanAndIsStored) {
  // Missing and null count as not given and share one message. A value of the wrong type is also a
  // 400, but its text is not compared here.
  for (const char* body : {"{}", R"({"auto":null})", R"({"auto":"yes"})"}) {
    Response r = Do("PUT", "/api/agents/updates", body, admin_);
    EXPECT_EQ(r.status, 400) << body;
    if (std::string_view(body) != R"({"auto":"yes"})") {
      EXPECT_EQ(r.Error(), "auto (true or false) is required") << body;
    }
  }
  Response on = Do("PUT", "/api/agents/updates", R"({"auto":true})", admin_);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.JSON()["auto"], true);
  EXPECT_EQ(on.JSON()["from_hour"], 2);
  EXPECT_EQ(on.JSON()["to_hour"], 5);
  EXPECT_EQ(on.JSON()["version"], "1.2.3-test");
  EXPECT_TRUE(store_->GetSettings().agent_auto_update);
  ASSERT_EQ(Audits("agent_auto_update").size(), 1u);
  // Fleet and single agent changes share one audit action; the target "agents" tells this one from
  // "agent:uno".
  EXPECT_EQ(Audits("agent_auto_update")[0].target, "agents");
  EXPECT_EQ(Audits("agent_auto_update")[0].details, "true");
  EXPECT_EQ(Do("GET", "/api/agents", "", viewer_).JSON()["updates"]["auto"], true);
}

TEST_F(AgentsAPITest, TheServerURLIsTheBaseURLElseTheRequestsOwnHost) {
  // Forwarding headers from a peer that is no trusted proxy change nothing.
  std::vector<std::string> forged = admin_;
  forged.push_back("X-Forwarded-Host: evil.example");
  forged.push_back("X-Forwarded-Proto: https");
  // trust_proxy is not set in this fixture, so host and scheme still come from the request itself.
  EXPECT_EQ(Do("GET", "/api/agents", "", forged).JSON()["server_url"], "http://127.0.0.1");

  store::Settings set = store_->GetSettings();
  // Both trailing slashes must go while the path stays, so that a client can append "/api/..." to
  // the result.
  set.base_url = "https://backup.example.com/brevane//";
  ASSERT_TRUE(store_->SaveSettings(set));
  EXPECT_EQ(Do("GET", "/api/agents", "", admin_).JSON()["server_url"], "https://backup.example.com/brevane");
}

class AgentsBehindProxyTest : public AgentsAPITest {
 protected:
  // The only difference from the base fixture: forwarding headers like those ignored above now
  // count.
  void Configure(Server& s) override { s.cfg.trust_proxy = true; }
};

TEST_F(AgentsBehindProxyTest, ATrustedProxyNamesTheSchemeAndHost) {
  std::vector<std::string> h = admin_;
  h.push_back("X-Forwarded-Host: backup.example.com");
  // Upper case on purpose: the scheme must come out as "https" in the URL.
  h.push_back("X-Forwarded-Proto: HTTPS");
  EXPECT_EQ(Do("GET", "/api/agents", "", h).JSON()["server_url"], "https://backup.example.com");
}

TEST_F(AgentsAPITest, TheAgentEndpointsWithoutAManagerAnswer503InPlainText) {
  // This fixture attaches no manager. The bearer key belongs to no agent, yet the answer is 503
  // and not 401, so the missing manager is noticed first.
  for (const char* path : {"/api/agent/connect", "/api/agent/stream?id=1"}) {
    Response r = Do("GET", path, "", {"Authorization: Bearer bva_x"});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "agents are not enabled\n") << path;
  }
}

#if defined(BREVANE_HAVE_AGENT)
class AgentsWithManagerTest : public AgentsAPITest {
 protected:
  // The server keeps a plain pointer to manager_, which the fixture owns. Auth is the key check
  // tested above, here bound to this test's store.
  void Configure(Server& s) override {
    manager_.Auth = AgentAuth(*store_);
    manager_.version = s.version;
    s.agents = &manager_;
  }
  // The manager is closed after the base teardown, since the server was given a pointer to it.
  void TearDown() override {
    AgentsAPITest::TearDown();
    manager_.Close();
  }
  agent::Manager manager_;
};

TEST_F(AgentsWithManagerTest, TheManagerChecksTheKeyOfEveryAgentRequest) {
  const std::string key = Create("db").JSON()["key"];
  // A missing header and a wrong key have different texts, but a wrong prefix and an unknown key
  // share one, so the caller cannot tell which check failed. The last case has a valid key and
  // gets past the check: 404, because stream 1 does not exist.
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/api/agent/connect", {}, 401, "agent key required\n"},
      {"/api/agent/connect", {"Authorization: Bearer vq_abc"}, 401, "invalid agent key\n"},
      {"/api/agent/connect",
       {"Authorization: Bearer bva_" + std::string(43, 'A')},
       401,
       "invalid agent key\n"},
      {"/api/agent/stream?id=1", {}, 401, "agent key required\n"},
      {"/api/agent/stream?id=1", {"Authorization: Bearer " + key}, 404, "unknown stream\n"},
  };
  for (const auto& c : cases) {
    Response r = Do("GET", c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // An agent that is not connected shows the empty live state.
  Json item = Do("GET", "/api/agents", "", viewer_).JSON()["items"][0];
  EXPECT_EQ(item["status"]["online"], false);
  EXPECT_EQ(item["status"]["streams"], 0);
}
#endif

}  // namespace
}  // namespace brevane::api::testing
