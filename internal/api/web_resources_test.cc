// Servers, storages, channels, settings and the audit log over real HTTP: validation tables (each
// bad body answers 400 with its message and leaves the catalogue as it was), the secret rules and
// the audit trail. Nothing here needs an outside server; see web_resources_integration_test.cc.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/web_fixture_test.h"
#include "internal/drivers/drivers.h"
#include "internal/engine/engine.h"
#include "internal/engine/tools.h"
#include "internal/runner/runner.h"
#include "internal/notify/notify.h"
#include "internal/notify/testing/capture.h"
#include "internal/storage/oauth.h"
#include "internal/storage/storage.h"

namespace brevane::api::testing {
namespace {

// One row of a validation table: the raw request body, the status expected for it and the exact
// error message. The body is text and not Json, so a row can also hold an empty or malformed body.
struct BadBody {
  std::string body;
  int status;
  std::string msg;
};

class ResourcesTest : public WebTest {
 protected:
  // Connects the server to real managers that work on the fixture's store and folder. The server
  // only borrows the pointers, so the members below have to outlive its use of them.
  void Configure(Server& s) override {
    notify::InstallSecretKeysHook();
    manager_ = storage::NewManager(store_.get(), (dir_ / "storage-tmp").string(), [] { return std::string("rclone"); },
                                   [] { return std::vector<std::string>{}; });
    s.storage = manager_.get();
    oauth_ = storage::NewOAuthManager();
    s.oauth = oauth_.get();
    // The data folder and the version text given here are what the system page reports later,
    // where a test compares them.
    runner_ = std::make_unique<runner::Runner>(store_.get(), manager_.get(), &tools_, nullptr, dir_.str(), "1.2.3-test");
    s.runner = runner_.get();
    // The notifier's services are the loopback capture server.
    notify::Notifier::Options o;
    // A bot call for token T1 therefore goes to /tg/botT1/... on the capture server, and the tests
    // register their answers under that path.
    o.telegram_api = services_.URL("/tg");
    o.zalo_api = services_.URL("/zalo");
    // Three seconds bound a call that gets no answer, so it fails the test instead of stalling it.
    o.request_timeout = std::chrono::milliseconds(3000);
    notifier_ = std::make_unique<notify::Notifier>(store_.get(), o);
    s.notifier = notifier_.get();
  }
  // Logs in one admin and one operator, so a test can send the same request under both roles and
  // tell a role refusal from a body refusal.
  void SetUp() override {
    WebTest::SetUp();
    Start();
    admin_ = MakeUser("ada", "admin");
    op_ = MakeUser("olga", "operator");
    auto sa = MakeSession(admin_);
    auto so = MakeSession(op_);
    // Requests made with a session carry both the cookie and the CSRF header.
    as_admin_ = {sa.cookie, sa.csrf};
    as_op_ = {so.cookie, so.csrf};
  }

  Response Admin(const std::string& m, const std::string& path, const std::string& body = "") {
    return Do(m, path, body, as_admin_);
  }
  Response Op(const std::string& m, const std::string& path, const std::string& body = "") {
    return Do(m, path, body, as_op_);
  }
  // Newest first, as the store answers. Tests that compare a sequence of different actions reverse
  // it themselves. At most 500 entries are read.
  std::vector<std::string> AuditActions() {
    std::vector<std::string> out;
    auto page = store_->ListAudit(500, 0, "");
    for (const auto& e : page->entries) out.push_back(e.action + " " + e.target);
    return out;
  }
  // Every bad body answers its status and message and changes nothing that snapshot reads.
  void ExpectRefused(const std::string& method, const std::string& path, const std::vector<BadBody>& cases,
                     const std::function<std::string()>& snapshot) {
    // The snapshot runs again before the audit entries are counted at the end, so a snapshot
    // function must not write to the audit log itself.
    const std::string before = snapshot();
    const size_t audits = AuditActions().size();
    // The rows run as admin, so a refusal is due to the body and not to the role. They share one
    // starting state: a row that was accepted by mistake shows in the comparison after the loop.
    for (const auto& c : cases) {
      Response r = Admin(method, path, c.body);
      EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
      EXPECT_EQ(r.Error(), c.msg) << c.body;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(AuditActions().size(), audits);
  }
  // Read through the API, so it covers what the server list shows; the passwords are not part of
  // that.
  std::string ServersSnapshot() { return Admin("GET", "/api/servers").body; }
  // Read from the store, because the API's list leaves the config out. Secrets appear here in
  // clear, so a refused request that had replaced one would change the text.
  std::string StoragesSnapshot() {
    Json all = Json::array();
    auto list = store_->ListStorages();
    if (!list) return std::string("error");
    for (const auto& s : *list) all.push_back({s.id, s.name, s.type, s.config});
    return all.dump();
  }
  // Also taken from the store: the API masks channel secrets, and an overwritten secret would look
  // the same there.
  std::string ChannelsSnapshot() {
    Json all = Json::array();
    auto list = store_->ListChannels();
    if (!list) return std::string("error");
    for (const auto& c : *list) all.push_back({c.id, c.name, c.type, c.config, c.enabled});
    return all.dump();
  }

  // Members are destroyed in reverse order. The runner holds pointers to the storage manager and
  // the tools, and the notifier talks to the capture server, so each of these users is declared
  // after what it uses.
  std::unique_ptr<storage::Manager> manager_;
  std::unique_ptr<storage::OAuthManager> oauth_;
  engine::Tools tools_;
  std::unique_ptr<runner::Runner> runner_;
  notify::testing::CaptureServer services_;
  std::unique_ptr<notify::Notifier> notifier_;
  store::User admin_, op_;
  std::vector<std::string> as_admin_, as_op_;
};

// ---- settings ----

TEST_F(ResourcesTest, SettingsWithoutToolPathsKeepTheStoredOverrides) {
  // The tool file has to exist, since a path to nothing is refused.
  std::string tool = (dir_ / "mydumper").string();
  std::ofstream(tool) << "#!/bin/sh\n";
  Response set = Admin("PUT", "/api/settings", Json{{"tool_paths", {{"mydumper", "  " + tool + " "}}}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  // The blanks around the path are gone: the trimmed value is what gets stored and answered.
  EXPECT_EQ(set.JSON()["tool_paths"], Json({{"mydumper", tool}}));
  // The settings form sends a few keys only: the overrides stay.
  Response some = Admin("PUT", "/api/settings", R"({"session_hours": 24})");
  ASSERT_EQ(some.status, 200) << some.body;
  EXPECT_EQ(some.JSON()["session_hours"], 24);
  // Read from the store to show that a body without the tool_paths key leaves the map alone; an
  // absent key and an empty value mean different things.
  EXPECT_EQ(store_->GetSettings().tool_paths, (store::StringMap{{"mydumper", tool}}));
  // A body with the map replaces it whole; an empty value removes its key.
  ASSERT_EQ(Admin("PUT", "/api/settings", R"({"tool_paths": {"mydumper": " "}})").status, 200);
  EXPECT_TRUE(store_->GetSettings().tool_paths.empty());
  // Three accepted updates give three entries, including the one that only cleared a path.
  EXPECT_EQ(AuditActions(), (std::vector<std::string>(3, "settings_update settings")));
}

TEST_F(ResourcesTest, SettingsRefuseEveryOutOfRangeValueAndStoreNothing) {
  // An existing folder is refused with the same message as a path to nothing: a tool path has to
  // lead to a file.
  std::string folder = dir_.str();
  // Where a message states a numeric range, the row uses the nearest value outside it: 0 and 33
  // for 1 to 32, 0 and 721 for 1 to 720, -1 and 10081 for 0 to 10080. The later rows have the
  // wrong JSON type: the text "4" is refused and not converted, and 1 does not count as true.
  std::vector<BadBody> cases = {
      {R"({"timezone": "Mars/Olympus"})", 400, "invalid timezone: Mars/Olympus"},
      {R"({"max_concurrent": 0})", 400, "max concurrent jobs must be between 1 and 32"},
      {R"({"max_concurrent": 33})", 400, "max concurrent jobs must be between 1 and 32"},
      {R"({"session_hours": 0})", 400, "session timeout must be 1-720 hours"},
      {R"({"session_hours": 721})", 400, "session timeout must be 1-720 hours"},
      {R"({"metrics_access": "off"})", 400, "metrics access must be off, token or localhost"},
      {R"({"stale_grace_minutes": -1})", 400, "the grace period must be 0-10080 minutes"},
      {R"({"binlog_lag_minutes": 10081})", 400, "the binlog lag threshold must be 0-10080 minutes"},
      {R"({"digest_weekday": 7})", 400, "invalid day or hour for the weekly digest"},
      {R"({"digest_hour": 24})", 400, "invalid day or hour for the weekly digest"},
      {R"({"update_to_hour": -1})", 400, "the hours of automatic updates must be 0-23"},
      {R"({"instance_name": "<b>x</b>"})", 400, "the instance name cannot contain < > or control characters"},
      {R"({"update_url": "ftp://releases.example.org"})", 400,
       "release server: the address must begin with https://"},
      {R"({"tool_paths": {"mysqldump": ")" + folder + R"("}})", 400,
       "tool path for mysqldump does not exist: " + folder},
      {R"({"tool_paths": {"mysqldump": "/no/such/tool"}})", 400,
       "tool path for mysqldump does not exist: /no/such/tool"},
      {R"({"max_concurrent": "4"})", 400,
       "invalid JSON: max_concurrent must be a whole number, not a string"},
      {R"({"allow_indexing": 1})", 400, "invalid JSON: allow_indexing must be true or false, not a number"},
      {R"({"tool_paths": ["x"]})", 400, "invalid JSON: tool_paths must be an object of strings, not a list"},
      {"[1]", 400, "invalid JSON: the body must be an object, not a list"},
  };
  ExpectRefused("PUT", "/api/settings", cases, [&] { return Admin("GET", "/api/settings").body; });
  // Broken and oversized bodies are refused by the body reader before any check.
  const std::string before = Admin("GET", "/api/settings").body;
  // The first body is cut off after its opening brace. The second is well-formed but holds a name
  // of 5 << 20 = 5,242,880 characters, so it is its size that gets it refused.
  for (const std::string& body : {std::string("{"), "{\"instance_name\": \"" + std::string(5 << 20, 'a') + "\"}"}) {
    Response r = Admin("PUT", "/api/settings", body);
    EXPECT_EQ(r.status, 400);
    // The error is cut to 200 characters so that a failure does not flood the output.
    EXPECT_TRUE(r.Error().starts_with("invalid JSON")) << r.Error().substr(0, 200);
  }
  EXPECT_EQ(Admin("GET", "/api/settings").body, before);
}

TEST_F(ResourcesTest, SettingsAreNormalisedAndApplied) {
  Response r = Admin("PUT", "/api/settings",
                     R"({"base_url": " https://b.example.org// ", "allow_indexing": true, "instance_name": " Lab ",
                         "metrics_access": "token", "update_url": "https://releases.example.org/x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json v = r.JSON();
  // Blanks and both trailing slashes are removed. Paths are appended to this value, so a slash
  // left at the end would double up in the addresses built from it.
  EXPECT_EQ(v["base_url"], "https://b.example.org");
  EXPECT_EQ(v["instance_name"], "Lab");
  EXPECT_EQ(v["metrics_token_prefix"], "");
  // The line break belongs to the search text: it matches only a ban on the whole site, not a line
  // for a single folder such as "Disallow: /x".
  EXPECT_EQ(Admin("GET", "/robots.txt").body.find("Disallow: /\n"), std::string::npos);
  // The callback address follows the new base URL at once, without a restart.
  EXPECT_EQ(Admin("GET", "/api/storage-types").JSON()["oauth_callback"], "https://b.example.org/api/oauth/callback");
  // Viewers and operators do not reach the settings.
  EXPECT_EQ(Op("GET", "/api/settings").status, 403);
}

TEST_F(ResourcesTest, AuditListPagesAndSearches) {
  // Together with the two entries below this makes 132. The users and sessions of SetUp add none,
  // or the totals would be higher.
  for (int i = 0; i < 130; ++i) store_->Audit(std::nullopt, "x", "login_failed", "user:x", "", "127.0.0.1");
  store_->Audit(std::nullopt, "x", "sso_login_failed", "user:y", "", "127.0.0.1");
  store_->Audit(std::nullopt, "x", "server_create", "server:db", "", "127.0.0.1");
  // A limit that is too large falls back to 100 rows and is not cut to the maximum: 1000 gives 100
  // rows, while the accepted 500 gives all 132. The total counts the matches and not the rows of
  // the page.
  Json all = Admin("GET", "/api/audit?limit=1000").JSON();
  EXPECT_EQ(all["items"].size(), 100u);
  EXPECT_EQ(all["total"], 132);
  EXPECT_EQ(all["items"][0]["action"], "server_create");  // newest first
  EXPECT_EQ(Admin("GET", "/api/audit?limit=500").JSON()["items"].size(), 132u);
  // The query decodes to " FAIL " and still matches, so it is trimmed and compared without regard
  // to case. It finds 130 login_failed and one sso_login_failed, 131 in all; offset 1 skips the
  // sso entry, the newest match, so the first row is a login_failed.
  Json fail = Admin("GET", "/api/audit?q=%20FAIL%20&limit=2&offset=1").JSON();
  EXPECT_EQ(fail["total"], 131);
  ASSERT_EQ(fail["items"].size(), 2u);
  EXPECT_EQ(fail["items"][0]["action"], "login_failed");
  EXPECT_EQ(Admin("GET", "/api/audit?q=nothing-like-this").JSON(), Json({{"items", Json::array()}, {"total", 0}}));
}

TEST_F(ResourcesTest, SystemAnswersTheHostAndTheTwentyTools) {
  Json v = Admin("GET", "/api/system").JSON();
  EXPECT_EQ(v["version"], "1.2.3-test");
  EXPECT_EQ(v["data_dir"], dir_.str());
  EXPECT_EQ(v["staging_dir"], (dir_ / "staging").string());
  // The folder is there by the time the system page has answered, so the reported path can be
  // used.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "staging"));
  EXPECT_GT(v["data_disk"]["total"].get<uint64_t>(), 0u);
  // The tests rely on the order of the tools as well as on their number: places 0 and 19 are
  // checked here and place 8 after the refresh. A tool added or moved needs these lines changed.
  ASSERT_EQ(v["tools"].size(), 20u);
  EXPECT_EQ(v["tools"][0]["name"], "mysqldump");
  EXPECT_EQ(v["tools"][19]["name"], "rclone");
  // This needs an rclone that the tool lookup can find on the machine running the test.
  EXPECT_TRUE(v["tools"][19]["found"].get<bool>());
  EXPECT_EQ(v["uid"], static_cast<int64_t>(getuid()));
  EXPECT_TRUE(v["os"].get<std::string>().starts_with("linux/"));
  // The refresh answers the bare list of tools and not an object around it.
  Json refreshed = Admin("POST", "/api/system/tools/refresh").JSON();
  ASSERT_EQ(refreshed.size(), 20u);
  EXPECT_EQ(refreshed[8]["name"], "mariabackup");
}

// ---- servers ----

Json ServerBody(Json extra = Json::object()) {
  // A complete, valid server without a port. Callers override or add single keys, so a test shows
  // only what matters to it.
  Json b = {{"name", "db1"}, {"host", "127.0.0.1"}, {"username", "backup"}, {"password", "s3cret pw"}};
  // Copies the keys of extra over the defaults; a key that is not in the defaults is added.
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

TEST_F(ResourcesTest, ServerBodiesAreValidatedInOrderAndNothingIsStored) {
  auto B = [](Json extra) { return ServerBody(std::move(extra)).dump(); };
  // Each of the B rows spoils a valid body, and the messages also fix the order of the checks:
  // agent 1 and peer 2 do not exist, yet the answer is that both cannot be used, so the conflict
  // is looked at before existence. Names starting with - are refused because a command-line tool
  // could take them for an option. The escape \x7f ends before the m, which is no hex digit, and
  // gives the DEL control character.
  std::vector<BadBody> cases = {
      {B({{"engine", "oracle"}}), 400, "invalid database engine \"oracle\""},
      {B({{"agent_id", 1}, {"wg_peer_id", 2}}), 400,
       "connect through an agent or through WireGuard, not both"},
      {B({{"tls_mode", "preferred"}}), 400, "invalid tls_mode"},
      {B({{"flavor", "MariaDB"}}), 400, "invalid flavor"},
      {B({{"name", "  "}}), 400, "server name is required"},
      {B({{"host", ""}}), 400, "host or socket is required"},
      {B({{"username", ""}}), 400, "user is required"},
      {B({{"name", "db\n1"}}), 400, "the name contains a line break or another control character"},
      {B({{"datadir", "/var/lib/\x7fmysql"}}), 400,
       "the datadir contains a line break or another control character"},
      {B({{"service_name", "-mariadb"}}), 400,
       "invalid service name: letters, digits and @ . _ : - only, e.g. mariadb or mysql@main"},
      {B({{"os_user", "Mysql"}}), 400, "invalid OS user: a Linux user name such as mysql"},
      {B({{"datadir", "var/lib/mysql"}}), 400, "the datadir must be an absolute path"},
      {B({{"host", "-oProxyCommand=x"}}), 400, "the host and user names cannot start with -"},
      {B({{"restore_username", "--help"}}), 400, "the host and user names cannot start with -"},
      {B({{"agent_id", 77}}), 400, "agent #77 does not exist"},
      {B({{"wg_peer_id", 78}}), 400, "WireGuard peer #78 does not exist"},
      {B({{"port", "3306"}}), 400, "invalid JSON: port must be a whole number, not a string"},
      {B({{"port", 70000}}), 400, "invalid port"},
      {"[]", 400, "invalid JSON: the body must be an object, not a list"},
      {"", 400, "missing JSON body"},
  };
  // The server list is empty before and has to stay so: no row may leave a half-checked server
  // behind.
  ExpectRefused("POST", "/api/servers", cases, [&] { return ServersSnapshot(); });
  // The connection test applies the same checks.
  EXPECT_EQ(Admin("POST", "/api/servers/test", B({{"flavor", "x"}})).Error(), "invalid flavor");
}

TEST_F(ResourcesTest, ServerFieldsAreNormalised) {
  Response my = Admin("POST", "/api/servers", ServerBody({{"backup_dir", "/x"}, {"notes", " kept "}}).dump());
  ASSERT_EQ(my.status, 200) << my.body;
  // The body named no port, so the default of the engine is filled in.
  EXPECT_EQ(my.JSON()["port"], 3306);
  // The folder sent with this server is dropped without an error, while the notes below keep even
  // their outer blanks.
  EXPECT_EQ(my.JSON()["backup_dir"], "");
  EXPECT_EQ(my.JSON()["notes"], " kept ");
  EXPECT_EQ(my.JSON()["flavor"], "auto");
  // The names differ only in case: "DB1" collides with the "db1" stored above.
  EXPECT_EQ(Admin("POST", "/api/servers", ServerBody({{"name", "DB1"}}).dump()).Error(),
            "a server with this name already exists");
}

TEST_F(ResourcesTest, ServerPasswordsNeverComeBackAndMovesNeedThemAgain) {
  Response c = Admin("POST", "/api/servers",
                     ServerBody({{"restore_username", "restorer"}, {"restore_password", "r3store"}, {"tls_mode", "verify"},
                                 {"ca_cert", "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----"}})
                         .dump());
  ASSERT_EQ(c.status, 200) << c.body;
  int64_t id = c.JSON()["id"];
  std::string path = "/api/servers/" + std::to_string(id);
  // The creation answer, the single view and the list are separate answers, so each is searched
  // for both passwords.
  for (const Response& r : {c, Admin("GET", path), Admin("GET", "/api/servers")}) {
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.body.find("r3store"), std::string::npos);
  }
  Json v = Admin("GET", path).JSON();
  EXPECT_TRUE(v["has_password"].get<bool>());
  EXPECT_TRUE(v["has_restore_password"].get<bool>());
  // The form learns from the two flags that passwords exist; the field itself is absent, not
  // empty.
  EXPECT_FALSE(v.contains("password"));

  // The form as the UI sends it back: the passwords empty.
  Json same = ServerBody({{"password", ""}, {"restore_username", "restorer"}, {"tls_mode", "verify"},
                          {"ca_cert", v["ca_cert"]}});
  // Works on a copy, so one row's change does not reach the next. The base form sends an empty
  // password and no restore password at all; both mean that the stored one stays.
  auto with = [&](Json extra) {
    Json b = same;
    for (auto& [k, val] : extra.items()) b[k] = val;
    return b.dump();
  };
  const std::string reenter = "re-enter the password when changing host/port/socket/user or weakening TLS";
  // Each row changes where a stored password would go or how well the receiver is checked: going
  // from verify to required weakens TLS, and another CA certificate changes which servers are
  // accepted. The last row supplies a new main password, so that rule is met and only the one for
  // the restore user can refuse.
  std::vector<BadBody> moves = {
      {with({{"host", "10.0.0.9"}}), 400, reenter},
      {with({{"port", 3307}}), 400, reenter},
      {with({{"socket", "/run/mysqld.sock"}}), 400, reenter},
      {with({{"username", "other"}}), 400, reenter},
      {with({{"tls_mode", "required"}}), 400, reenter},
      {with({{"ca_cert", "another"}}), 400, reenter},
      {with({{"password", "new"}, {"restore_username", "someone"}}), 400,
       "re-enter the restore password when changing host/port/socket/restore user"},
  };
  ExpectRefused("PUT", path, moves, [&] { return ServersSnapshot(); });
  // Notes alone need no password; the stored ones stay.
  ASSERT_EQ(Admin("PUT", path, with({{"notes", "n"}})).status, 200);
  // Read from the store, since the API does not show passwords. The empty field did not overwrite
  // the stored value.
  EXPECT_EQ(store_->GetServer(id)->password, "s3cret pw");
  EXPECT_EQ(store_->GetServer(id)->restore_password, "r3store");
  // Removing the restore user drops its password; moving with the password is accepted.
  ASSERT_EQ(Admin("PUT", path, with({{"restore_username", ""}, {"host", "10.0.0.9"}, {"password", "n3w"}})).status, 200);
  // Fetched again after the update: the host and password are the new ones, and the restore
  // password went together with its user.
  store::Server after = *store_->GetServer(id);
  EXPECT_EQ(after.host, "10.0.0.9");
  EXPECT_EQ(after.password, "n3w");
  EXPECT_EQ(after.restore_password, "");
  // The body is valid, so the 404 is due to the id alone.
  EXPECT_EQ(Admin("PUT", "/api/servers/999", with({})).status, 404);
}

TEST_F(ResourcesTest, ServerThroughWireGuardMustBeRoutedToThePeer) {
  store::WGPeer p;
  p.name = "branch";
  p.public_key = "pk";
  p.address = "10.66.0.5";
  // The second entry cannot be parsed as a network. It must not spoil the check for the valid one
  // next to it.
  p.networks = {"192.168.10.0/24", "not a prefix"};
  ASSERT_TRUE(store_->CreateWGPeer(p).has_value());
  // The peer is captured by reference and its id is read on the call, which comes after the store
  // has created it.
  auto body = [&](const std::string& host, const std::string& name) {
    return ServerBody({{"name", name}, {"host", host}, {"wg_peer_id", p.id}}).dump();
  };
  // The peer's own address is accepted without being in any of the networks listed for it.
  EXPECT_EQ(Admin("POST", "/api/servers", body("10.66.0.5", "a")).status, 200);
  EXPECT_EQ(Admin("POST", "/api/servers", body("192.168.10.20", "b")).status, 200);
  EXPECT_EQ(Admin("POST", "/api/servers", body("::ffff:10.66.0.5", "c")).status, 200);
  EXPECT_EQ(Admin("POST", "/api/servers", body("db.lan", "d")).Error(),
            "through WireGuard the host must be an IP address, e.g. the peer's address 10.66.0.5");
  // One network too far: a /24 fixes the first three numbers, and 11 is not 10.
  EXPECT_EQ(Admin("POST", "/api/servers", body("192.168.11.3", "e")).Error(),
            "192.168.11.3 is not routed to WireGuard peer branch: use its address 10.66.0.5 or add the network to the peer");
  Json sock = ServerBody({{"name", "f"}, {"host", "localhost"}, {"socket", "/run/m.sock"}, {"wg_peer_id", p.id}});
  EXPECT_EQ(Admin("POST", "/api/servers", sock.dump()).Error(),
            "a unix socket cannot be reached through WireGuard: enter the database host's WireGuard address (10.66.0.5)");
  // The three accepted servers are there and the three refused ones are not.
  EXPECT_EQ(Admin("GET", "/api/servers").JSON().size(), 3u);
}

TEST_F(ResourcesTest, ServerInUseIsNotDeletedAndEveryChangeIsAudited) {
  Response c = Admin("POST", "/api/servers", ServerBody().dump());
  int64_t id = c.JSON()["id"];
  Response st = Admin("POST", "/api/storages", R"({"name": "disk", "type": "local", "config": {"path": ")" +
                                                    (dir_ / "repo").string() + R"("}})");
  ASSERT_EQ(st.status, 200) << st.body;
  // The job goes straight into the store and not through the API, which is why no job entry
  // appears in the audit list at the end.
  store::Job job;
  job.name = "nightly";
  job.server_id = id;
  job.method = "mysqldump";
  store::JobTarget target;
  target.storage_id = st.JSON()["id"];
  job.targets = {target};
  // The streamed part is evaluated only when the assertion fails, so the second CreateJob does not
  // run in a passing test.
  ASSERT_TRUE(store_->CreateJob(job).has_value()) << store_->CreateJob(job).error().Message();
  std::string path = "/api/servers/" + std::to_string(id);
  // The job protects both things it refers to: the refusal for the server counts the jobs, the one
  // for the storage names them.
  EXPECT_EQ(Admin("DELETE", path).Error(), "server is used by 1 job(s) — delete or reassign them first");
  EXPECT_EQ(Admin("DELETE", "/api/storages/" + std::to_string(st.JSON()["id"].get<int64_t>())).Error(),
            "storage is in use by job(s): nightly");
  EXPECT_EQ(Admin("GET", "/api/storages").JSON()[0]["in_use"], Json({"nightly"}));
  // With the job gone nothing refers to the server any more, and the same deletion passes below.
  ASSERT_TRUE(store_->DeleteJob(job.id).has_value());
  ASSERT_EQ(Admin("PUT", path, ServerBody({{"name", "db2"}}).dump()).status, 200);
  EXPECT_EQ(Admin("DELETE", path).JSON(), Json({{"ok", true}}));
  EXPECT_EQ(Admin("GET", path).status, 404);
  auto actions = AuditActions();
  // Put into time order for the comparison. The two refused deletions are not in the list: only
  // changes that took place are audited.
  std::reverse(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"server_create server:db1", "storage_create storage:disk",
                                               "server_update server:db2", "server_delete server:db2"}));
}

TEST_F(ResourcesTest, EnginesListTheRegisteredDrivers) {
  Json e = Admin("GET", "/api/engines").JSON();
  // Compared with the registry and not with a fixed number, so a new driver does not break the
  // test as long as the MySQL driver stays first.
  ASSERT_EQ(e.size(), drivers::All().size());
  EXPECT_EQ(e[0]["engine"], "mysql");
  EXPECT_EQ(e[0]["label"], "MySQL / MariaDB");
  EXPECT_EQ(e[0]["product"], "MySQL");
  EXPECT_EQ(e[0]["default_port"], 3306);
  EXPECT_EQ(e[0]["methods"].size(), drivers::All()[0]->Methods().size());
  EXPECT_EQ(e[0]["methods"][0]["id"], "mysqldump");
  EXPECT_TRUE(e[0]["restore_options"].is_array());
  EXPECT_TRUE(e[0]["drills"].is_boolean());
  // A stored server of an engine this build does not serve is answered, not failed.
  store::Server odd;
  // Written through the store because the API refuses the engine "oracle" on saving.
  odd.name = "odd";
  odd.engine = "oracle";
  odd.host = "h";
  odd.username = "u";
  ASSERT_TRUE(store_->CreateServer(odd).has_value());
  EXPECT_EQ(Admin("GET", "/api/servers/" + std::to_string(odd.id) + "/info").JSON(),
            Json({{"ok", false}, {"error", "unknown database engine \"oracle\""}}));
  EXPECT_EQ(Admin("GET", "/api/servers/4711/info").status, 404);
  // Zero is refused as an id before any lookup; an unknown but possible id such as 4711 gives 404.
  EXPECT_EQ(Admin("GET", "/api/servers/0").Error(), "invalid id");
}

// ---- storages ----

TEST_F(ResourcesTest, StorageBodiesAndRolesAreChecked) {
  std::string repo = (dir_ / "repo").string();
  // A missing field is named by its label, "Path", while a value of the wrong type is named by its
  // key in the body, config.path. The name row carries a valid path, so only the blank name can be
  // the reason.
  std::vector<BadBody> cases = {
      {R"({"name": "x", "type": "floppy"})", 400, "invalid storage type"},
      {R"({"name": " ", "type": "local", "config": {"path": "/x"}})", 400, "storage name is required"},
      {R"({"name": "x", "type": "local", "config": {}})", 400, "missing required field: Path"},
      {R"({"name": "x", "type": "local", "config": {"path": 5}})", 400,
       "invalid JSON: config.path must be a string, not a number"},
      {R"({"name": "x", "type": "local", "config": []})", 400,
       "invalid JSON: config must be an object of strings, not a list"},
      {R"({"name": 1, "type": "local"})", 400, "invalid JSON: name must be a string, not a number"},
  };
  ExpectRefused("POST", "/api/storages", cases, [&] { return StoragesSnapshot(); });
  // Operators: no local or rclone storage, no S3 without a key.
  std::string local = R"({"name": "l", "type": "local", "config": {"path": ")" + repo + R"("}})";
  // Nothing is stored by this refusal, so the same body can be sent again for its message and then
  // once more by the admin.
  EXPECT_EQ(Op("POST", "/api/storages", local).status, 403);
  EXPECT_EQ(Op("POST", "/api/storages", local).Error(), "only admins can configure local-directory or custom rclone storage");
  EXPECT_EQ(Op("POST", "/api/storages", R"({"name": "s", "type": "s3", "config": {"bucket": "b", "region": "x"}})").Error(),
            "only admins can configure S3 storage without an access key (it uses the host's own cloud credentials)");
  Response l = Admin("POST", "/api/storages", local);
  ASSERT_EQ(l.status, 200) << l.body;
  std::string lp = "/api/storages/" + std::to_string(l.JSON()["id"].get<int64_t>());
  // The new type, sftp, is one that operators may create. The refusal therefore comes from the
  // stored type: an operator cannot take over a local storage by turning it into something else.
  EXPECT_EQ(Op("PUT", lp, R"({"name": "l", "type": "sftp", "config": {"host": "h", "user": "u"}})").status, 403);
  EXPECT_EQ(Admin("POST", "/api/storages", local).Error(), "a storage with this name already exists");
  EXPECT_TRUE(StoragesSnapshot().find("sftp") == std::string::npos);
}

TEST_F(ResourcesTest, StorageSecretsStayOnTheServer) {
  // An operator may create this type, so the whole test runs without admin rights. The blanks
  // around the host and the key text are there to show which values are trimmed.
  Response c = Op("POST", "/api/storages",
                  R"({"name": "off", "type": "sftp", "config": {"host": " nas ", "user": "bk", "pass": "pa55word",
                      "key_pem": "  -----BEGIN-----\n", "path": "/b"}})");
  ASSERT_EQ(c.status, 200) << c.body;
  int64_t id = c.JSON()["id"];
  std::string path = "/api/storages/" + std::to_string(id);
  // The password is searched for in the answer to the creation, in the single view and in the
  // list.
  for (const Response& r : {c, Op("GET", path), Op("GET", "/api/storages")}) EXPECT_EQ(r.body.find("pa55word"), std::string::npos);
  Json cfg = Op("GET", path).JSON()["config"];
  EXPECT_EQ(cfg["pass"], "__SECRET_UNCHANGED__");
  EXPECT_EQ(cfg["host"], "nas");
  // The list leaves the config out altogether instead of masking it.
  EXPECT_FALSE(Op("GET", "/api/storages").JSON()[0].contains("config"));
  EXPECT_EQ(store_->GetStorage(id)->config.at("key_pem"), "  -----BEGIN-----\n");  // kept as sent

  // The unchanged form keeps the secret; another host with the secret mask is refused.
  std::string form = Json{{"name", "off"}, {"type", "sftp"}, {"config", cfg}}.dump();
  ASSERT_EQ(Op("PUT", path, form).status, 200);
  // The mask stands for the stored value. Had it been saved as it was sent, the real password
  // would be lost.
  EXPECT_EQ(store_->GetStorage(id)->config.at("pass"), "pa55word");
  // A copy of the masked form with another host: accepting it would send the stored password to
  // that host.
  Json moved = cfg;
  moved["host"] = "other";
  std::vector<BadBody> cases = {
      {Json{{"name", "off"}, {"type", "sftp"}, {"config", moved}}.dump(), 400,
       "re-enter the password / secret key when changing host/URL/endpoint/user or turning off certificate checks"},
  };
  ExpectRefused("PUT", path, cases, [&] { return StoragesSnapshot(); });
  // A type change takes no stored secret along.
  ASSERT_EQ(Op("PUT", path, Json{{"name", "off"}, {"type", "webdav"}, {"config", {{"url", "https://d"}, {"pass", "__SECRET_UNCHANGED__"}}}}.dump()).status, 200);
  // Neither the sftp password nor the mask text itself ends up in the new config; the field is
  // left empty.
  EXPECT_EQ(store_->GetStorage(id)->config.at("pass"), "");
  // The unsaved test answers its refusals inside a 200.
  Response t = Op("POST", "/api/storages/test", R"({"type": "floppy"})");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.JSON(), Json({{"ok", false}, {"error", "invalid storage type"}}));
}

TEST_F(ResourcesTest, PastedTokensAreStoredAsCompactJSON) {
  // The token is given as a command-line tool prints it, with instructions before and after the
  // JSON and a line break inside it.
  Json form = {{"name", "box"},
               {"type", "dropbox"},
               {"config", {{"token", "Paste the following into your remote machine --->\n{ \"access_token\": \"at\",\n"
                                     "  \"token_type\": \"bearer\" }\n<---End paste"},
                           {"folder", " brevane "}}}};
  Response c = Op("POST", "/api/storages", form.dump());
  ASSERT_EQ(c.status, 200) << c.body;
  store::Storage st = *store_->GetStorage(c.JSON()["id"].get<int64_t>());
  // Only the object between the markers is kept, written without blanks or line breaks. The
  // folder, a plain value, is just trimmed.
  EXPECT_EQ(st.config.at("token"), R"({"access_token":"at","token_type":"bearer"})");
  EXPECT_EQ(st.config.at("folder"), "brevane");
  EXPECT_EQ(c.JSON()["config"]["token"], "__SECRET_UNCHANGED__");
  // The form has no id, so there is no stored token to fall back on and the test has to answer
  // with a problem.
  form["config"]["token"] = " ";
  EXPECT_EQ(Op("POST", "/api/storages/test", form.dump()).JSON()["ok"], false);
}

TEST_F(ResourcesTest, LocalStorageIsTestedBrowsedAndMeasured) {
  // Folder a ends up with two entries, the folder b and the file f.txt, while b stays empty for
  // the check of an empty listing.
  std::filesystem::create_directories(dir_ / "repo" / "a" / "b");
  std::ofstream(dir_ / "repo" / "a" / "f.txt") << "hello";
  Response c = Admin("POST", "/api/storages",
                     R"({"name": "disk", "type": "local", "config": {"path": ")" + (dir_ / "repo").string() + R"("}})");
  ASSERT_EQ(c.status, 200) << c.body;
  std::string path = "/api/storages/" + std::to_string(c.JSON()["id"].get<int64_t>());
  Response t = Admin("POST", path + "/test");
  EXPECT_TRUE(t.JSON()["ok"].get<bool>()) << t.body;
  Json v = Admin("GET", path).JSON();
  EXPECT_EQ(v["last_test_ok"], true);
  EXPECT_FALSE(v["last_test_msg"].get<std::string>().empty());
  // %5C is a backslash, so the request asks for "\a". It is normalised to "a", the path the answer
  // names.
  Json list = Admin("GET", path + "/browse?path=%5Ca").JSON();
  EXPECT_EQ(list["path"], "a");
  ASSERT_EQ(list["entries"].size(), 2u) << list;
  // Slashes at both ends make no difference: the whole answer is compared, path included.
  EXPECT_EQ(Admin("GET", path + "/browse?path=/a/").JSON(), list);
  // An empty folder gives an empty list and not null.
  EXPECT_EQ(Admin("GET", path + "/browse?path=a/b").JSON()["entries"], Json::array());
  // The path begins inside the storage, but its two steps up lead above the root.
  EXPECT_EQ(Admin("GET", path + "/browse?path=a/../..").Error(), "invalid path");
  EXPECT_TRUE(Admin("GET", path + "/usage").JSON()["ok"].get<bool>());
  EXPECT_EQ(Admin("GET", "/api/storages/999/browse").status, 404);
}

TEST_F(ResourcesTest, StorageImportAndUpdateAreAudited) {
  // The folder holds no backups, so the import has something to walk through and still finds
  // nothing.
  std::filesystem::create_directories(dir_ / "repo" / "unrelated");
  Response c = Admin("POST", "/api/storages",
                     R"({"name": "disk", "type": "local", "config": {"path": ")" + (dir_ / "repo").string() + R"("}})");
  ASSERT_EQ(c.status, 200) << c.body;
  std::string id = std::to_string(c.JSON()["id"].get<int64_t>());
  Response imp = Admin("POST", "/api/storages/" + id + "/import");
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(imp.JSON()["imported"], 0);
  EXPECT_EQ(imp.JSON()["found"], 0);
  // An import from an unknown storage answers 400, while an update of one answers 404 below.
  EXPECT_EQ(Admin("POST", "/api/storages/4711/import").status, 400);
  Response up = Admin("PUT", "/api/storages/" + id,
                      R"({"name": "disk2", "type": "local", "config": {"path": ")" + (dir_ / "repo").string() + R"("}})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.JSON()["name"], "disk2");
  // The view answered by the update is sent back as a body. It is a valid form, so the 404 comes
  // from the id.
  EXPECT_EQ(Admin("PUT", "/api/storages/4711", up.body).status, 404);
  // The search text limits the page to storage entries, newest first: the update, then the import,
  // then the creation. The failed import and update of id 4711 are not among the three.
  auto page = store_->ListAudit(10, 0, "storage_");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[0].action, "storage_update");
  EXPECT_EQ(page->entries[0].details, "local");
  EXPECT_EQ(page->entries[1].action, "storage_import");
  // The import entry names the storage by its id, where creating and deleting one use the name.
  EXPECT_EQ(page->entries[1].target, "storage:" + id);
  EXPECT_EQ(page->entries[1].details, "imported=0 linked=0");
  // A storage whose backend cannot be built says so in its view and in its usage.
  ASSERT_TRUE(store_->UpdateStorageConfig(std::stoll(id), {{"path", ""}}).has_value());
  // The empty path was written past the API, which refuses it. The usage call reports the failure
  // in its answer, so one broken storage does not turn into an HTTP error.
  Json usage = Admin("GET", "/api/storages/" + id + "/usage").JSON();
  EXPECT_EQ(usage["ok"], false);
}

// ---- browser authorisation ----

TEST_F(ResourcesTest, OAuthSessionsStartPollAndRefuseForeignStates) {
  // The callback mode needs an address to send the browser back to, and no base URL is set at this
  // point.
  EXPECT_EQ(Op("POST", "/api/oauth/start", R"({"type": "gdrive", "mode": "callback", "config": {"client_id": "c"}})").Error(),
            "no Base URL configured (Settings), so the callback can't be used — use the paste-URL mode instead");
  EXPECT_EQ(Op("POST", "/api/oauth/start", R"({"type": "sftp", "config": {}})").Error(), "type sftp does not support OAuth");
  EXPECT_TRUE(Op("POST", "/api/oauth/start", R"({"type": "gdrive", "config": {}})").Error().starts_with("enter the Client ID"));
  // Without a mode the session starts even though there is no base URL. The client id from the
  // form has to appear in the address the browser is sent to.
  Response st = Op("POST", "/api/oauth/start", R"({"type": "gdrive", "config": {"client_id": "cid"}})");
  ASSERT_EQ(st.status, 200) << st.body;
  std::string state = st.JSON()["state"];
  EXPECT_NE(st.JSON()["auth_url"].get<std::string>().find("client_id=cid"), std::string::npos);
  // A session still waiting for the browser is not done and has no error, so the form keeps
  // polling.
  EXPECT_EQ(Op("GET", "/api/oauth/result?state=" + state).JSON(),
            Json({{"done", false}, {"result", nullptr}, {"error", ""}}));
  // Another user's poll and an unknown state look the same.
  Json unknown = {{"done", true}, {"result", nullptr}, {"error", "authorization session not found"}};
  // The state is real but belongs to the operator. The answer does not reveal that it exists, and
  // done is true so that the poll ends.
  EXPECT_EQ(Admin("GET", "/api/oauth/result?state=" + state).JSON(), unknown);
  EXPECT_EQ(Op("GET", "/api/oauth/result?state=nope").JSON(), unknown);
  // Pasted addresses: another attempt's state, nothing, a provider's refusal.
  EXPECT_EQ(Op("POST", "/api/oauth/exchange",
               Json{{"state", state}, {"input", "http://127.0.0.1:53682/?state=old&code=abc"}}.dump())
                .Error(),
            "state mismatch — paste the URL from this authorization attempt");
  // The mismatch before did not end the session: this call and the next are refused for reasons of
  // their own and not because the session is gone.
  EXPECT_EQ(Op("POST", "/api/oauth/exchange", Json{{"state", state}, {"input", " "}}.dump()).Error(), "empty input");
  // State and code fit together here, so the user is the only thing wrong: a session can be
  // finished only by the one who started it.
  EXPECT_EQ(Admin("POST", "/api/oauth/exchange", Json{{"state", state}, {"input", "code=abc&state=" + state}}.dump()).Error(),
            "the authorization session belongs to a different user");
  // With a base URL the callback mode names this server's callback.
  ASSERT_EQ(Admin("PUT", "/api/settings", R"({"base_url": "https://b.example.org/"})").status, 200);
  Response cb = Op("POST", "/api/oauth/start", R"({"type": "gdrive", "mode": "callback", "config": {"client_id": "cid"}})");
  // The base URL was saved with a trailing slash, yet the address has a single one before "api".
  EXPECT_EQ(cb.JSON()["redirect_uri"], "https://b.example.org/api/oauth/callback");
}

TEST_F(ResourcesTest, OAuthCallbackAnswersAnEscapedPage) {
  ASSERT_EQ(Admin("PUT", "/api/settings", R"({"instance_name": "Lab & Co"})").status, 200);
  // The description decodes to <script>"x', which covers both angle brackets and both kinds of
  // quotes; the ampersand comes from the instance name.
  Response r = Op("GET", "/api/oauth/callback?error=access_denied&error_description=%3Cscript%3E%22x%27");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  // Compared as a whole, so text left unescaped in any place would show: the name appears in the
  // title and the heading, and the provider's text in the paragraph. Quotes become &#34; and
  // &#39;.
  EXPECT_EQ(r.body,
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Lab &amp; Co OAuth</title>"
            "<link rel=\"stylesheet\" href=\"/assets/app.css\"></head><body class=\"oauth-done\"><div class=\"card\">"
            "<h2>Lab &amp; Co</h2><p>Authorization failed: access_denied &lt;script&gt;&#34;x&#39;</p></div></body></html>");
  // An unknown state also ends in a page a person can read, since a browser window and not a
  // script is waiting for it.
  Response unknown = Op("GET", "/api/oauth/callback?state=nope&code=c");
  EXPECT_NE(unknown.body.find("<p>Authorization failed: "), std::string::npos) << unknown.body;
  // The same address without a session is refused, so the callback relies on the browser still
  // being logged in.
  EXPECT_EQ(Do("GET", "/api/oauth/callback?state=nope&code=c").status, 401);
}

// ---- channels ----

TEST_F(ResourcesTest, ChannelBodiesAreValidated) {
  // As with storages, an absent field is named by its label and a wrongly typed value by its key.
  // The email row fills in host and sender, so the first absent field is the recipient.
  std::vector<BadBody> cases = {
      {R"({"type": "pigeon"})", 400, "invalid channel type"},
      {R"({"type": "slack", "config": {}})", 400, "missing field: Webhook URL"},
      {R"({"type": "email", "config": {"host": "smtp", "from": "a@b"}})", 400,
       "missing field: To (comma-separated)"},
      {R"({"type": "slack", "enabled": "yes"})", 400,
       "invalid JSON: enabled must be true or false, not a string"},
      {R"({"type": "slack", "config": {"webhook_url": 1}})", 400,
       "invalid JSON: config.webhook_url must be a string, not a number"},
  };
  ExpectRefused("POST", "/api/notifications", cases, [&] { return ChannelsSnapshot(); });
  EXPECT_EQ(Admin("PUT", "/api/notifications/404", R"({"type": "slack", "config": {"webhook_url": "x"}})").status, 404);
  // The test of an unsaved form gives the same refusal as saving, but inside a normal answer that
  // the form can show.
  Response t = Admin("POST", "/api/notifications/test", R"({"type": "pigeon"})");
  EXPECT_EQ(t.JSON(), Json({{"ok", false}, {"error", "invalid channel type"}}));
}

// The chat finder builds the channel from the form (the chat id it looks for may be empty), asks
// the bot's service, and answers every problem inside a 200 answer; a saved channel's secret
// comes from the catalogue when the form sends it back masked.
TEST_F(ResourcesTest, ChatFinderAnswersChatsOrTheProblem) {
  // The two updates carry their chat in different places, one under message and one under
  // channel_post, and both have to be found.
  services_.SetAnswer("/tg/botT1/getUpdates", {200, R"({"ok":true,"result":[
    {"update_id":1,"message":{"chat":{"id":555,"type":"private","first_name":"Ana"}}},
    {"update_id":2,"channel_post":{"chat":{"id":-1001234,"type":"channel","title":"Ops alerts"}}}]})", {}});
  // The service answers 200 here and puts the failure into the body, so the status alone must not
  // be taken for success.
  services_.SetAnswer("/tg/botBAD/getUpdates", {200, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", {}});
  // Chat ids come back as text though the service sends numbers, with the minus sign of the
  // channel kept. The name is the title or, for a private chat, the first name.
  const Json want_chats = Json::array({Json{{"id", "555"}, {"name", "Ana"}, {"kind", "private"}},
                                       Json{{"id", "-1001234"}, {"name", "Ops alerts"}, {"kind", "channel"}}});
  Response found = Admin("POST", "/api/notifications/chats", R"({"type": "telegram", "config": {"bot_token": "T1"}})");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.JSON(), Json({{"ok", true}, {"chats", want_chats}}));

  Response saved = Admin("POST", "/api/notifications",
                         R"({"type": "telegram", "config": {"bot_token": "T1", "chat_id": "555"}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The config is the masked one from the saved answer. Only /tg/botT1 has chats to give, so
  // finding them shows that the mask was replaced by the stored token.
  Json again = Json{{"id", saved.JSON()["id"]}, {"type", "telegram"}, {"config", saved.JSON()["config"]}};
  again["config"]["chat_id"] = "";
  EXPECT_EQ(Admin("POST", "/api/notifications/chats", again.dump()).JSON(), Json({{"ok", true}, {"chats", want_chats}}));

  // Only a part of the message is compared, so the text around it may change. The two slack rows
  // show the order of the checks: the token is asked for first, and only then is the type refused.
  struct Case {
    std::string body;
    std::string error_part;
  } cases[] = {
      {R"({"type": "pigeon"})", "invalid channel type"},
      {R"({"type": "telegram", "config": {"bot_token": ""}})", "missing field"},
      {R"({"type": "slack", "config": {"webhook_url": "https://hooks/x"}})", "enter the bot token first"},
      {R"({"type": "slack", "config": {"webhook_url": "https://hooks/x", "bot_token": "T1"}})",
       "only Telegram and Zalo channels have a chat ID to find"},
      {R"({"type": "telegram", "config": {"bot_token": "BAD"}})", "Unauthorized"},
  };
  for (const auto& c : cases) {
    Response r = Admin("POST", "/api/notifications/chats", c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    Json j = r.JSON();
    EXPECT_EQ(j["ok"], false) << c.body;
    // An answer without an error gives the empty default, in which the expected part is not found,
    // so the row fails with the body printed.
    EXPECT_NE(j.value("error", "").find(c.error_part), std::string::npos) << c.body << ": " << r.body;
  }
  // The body is the one that worked for the admin, so the role is the reason for the 403.
  EXPECT_EQ(Op("POST", "/api/notifications/chats", R"({"type": "telegram", "config": {"bot_token": "T1"}})").status, 403);
}

TEST_F(ResourcesTest, ChannelSecretsAreMaskedKeptAndDemandedOnMoves) {
  Response c = Admin("POST", "/api/notifications",
                     R"({"type": "slack", "enabled": true, "config": {"webhook_url": " https://hooks/s3cret ", "extra": " x "}})");
  ASSERT_EQ(c.status, 200) << c.body;
  Json v = c.JSON();
  // The form gave no name, so the channel takes the label of its type.
  EXPECT_EQ(v["name"], "Slack");
  // Both values are trimmed. The key "extra" is not known as a secret, so it is kept and shown in
  // clear while the webhook address is masked.
  EXPECT_EQ(v["config"], Json({{"extra", "x"}, {"webhook_url", "__SECRET_UNCHANGED__"}}));
  int64_t id = v["id"];
  std::string path = "/api/notifications/" + std::to_string(id);
  EXPECT_EQ(Admin("GET", "/api/notifications").body.find("s3cret"), std::string::npos);
  ASSERT_EQ(Admin("PUT", path, Json{{"type", "slack"}, {"name", "ops"}, {"config", v["config"]}}.dump()).status, 200);
  // The update sent the mask, and the stored address is still the real one.
  EXPECT_EQ(store_->GetChannel(id)->config.at("webhook_url"), "https://hooks/s3cret");
  // Slack and Discord both have a webhook address, but the mask does not carry over to another
  // type: the field counts as empty and the update is refused.
  EXPECT_EQ(Admin("PUT", path, Json{{"type", "discord"}, {"config", v["config"]}}.dump()).Error(),
            "missing field: Webhook URL");
  EXPECT_EQ(store_->GetChannel(id)->type, "slack");

  Response e = Admin("POST", "/api/notifications",
                     R"({"type": "email", "config": {"host": "smtp.a", "from": "a@b", "to": "c@d", "password": "pw1", "username": ""}})");
  ASSERT_EQ(e.status, 200);
  std::string ep = "/api/notifications/" + std::to_string(e.JSON()["id"].get<int64_t>());
  Json moved = e.JSON()["config"];
  EXPECT_EQ(moved["username"], "");  // an empty secret is shown empty… and a non-secret as stored
  // Only the host changes and the password stays masked, which is the case that needs the password
  // again.
  moved["host"] = "smtp.b";
  std::vector<BadBody> cases = {
      {Json{{"type", "email"}, {"config", moved}}.dump(), 400,
       "re-enter the password / secret key when changing host/URL/endpoint/user or turning off certificate checks"}};
  ExpectRefused("PUT", ep, cases, [&] { return ChannelsSnapshot(); });
  moved["password"] = "pw2";
  // The same move passes once the password is typed in.
  ASSERT_EQ(Admin("PUT", ep, Json{{"type", "email"}, {"config", moved}}.dump()).status, 200);
  // Deleting a channel that does not exist is answered as a success and still leaves an audit
  // entry, checked below.
  EXPECT_EQ(Admin("DELETE", "/api/notifications/4242").JSON(), Json({{"ok", true}}));
  auto actions = AuditActions();
  EXPECT_EQ(actions.front(), "notify_delete channel:4242");
  // Four accepted saves: the slack channel created and updated, then the email channel created and
  // updated. The refused changes in between are not counted.
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(), [](auto& a) { return a.starts_with("notify_save"); }), 4);
  EXPECT_EQ(Admin("GET", "/api/notify-types").JSON()[0]["type"], "email");
}

}  // namespace
}  // namespace brevane::api::testing

namespace brevane::api {
namespace {

TEST(BackgroundTasksTest, GoingAwayCancelsAndJoinsTheTasks) {
  // Atomic because the tasks add to it from their own threads. It is declared before the tasks and
  // so outlives them.
  std::atomic<int> finished{0};
  // Held by pointer so that the destructor can be run at a chosen point, before the count is read.
  auto tasks = std::make_unique<BackgroundTasks>();
  for (int i = 0; i < 3; ++i)
    tasks->Go([&](const base::ContextPtr& ctx) {
      // Would sleep for an hour unless the owner's cancellation ends it.
      if (!base::Sleep(ctx, std::chrono::hours(1))) finished++;
    });
  // This task ignores its context and ends by itself, so both kinds are covered: tasks that are
  // cut short and one that simply finishes.
  tasks->Go([&](const base::ContextPtr&) { finished++; });
  // Has to cancel first and then wait. Without the cancellation it would take an hour; without the
  // wait the count could be read too early.
  tasks.reset();
  // Three cancelled sleepers and the plain task make four. A sleeper adds to the count only when
  // its sleep was cut short, so 4 also proves the cancellation.
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace brevane::api
