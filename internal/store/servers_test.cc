/*
 * Checks how server, storage and notification channel records behave, both as plain values and as
 * database rows. The address tests build a Server in memory and compare what Addr and AgentTarget
 * return, with lambdas in the two process-wide hooks playing the part of the tunnels. The record
 * tests write through store_, then read raw columns with SQL to see what was really stored, and
 * some reopen the database under a different key to see how sealed values read back. Rows depend
 * on one another: a job needs a server id, and a job target needs both a job and a storage.
 */
#include "internal/store/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/store/records_test_util.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

using rectest::At;
using rectest::CatalogueTest;
using rectest::KeyBox;
using rectest::Keys;
using rectest::Unix;

// Leaves the agent and peer ids unset, so Addr answers directly unless a test sets one of them.
// Port 0 asks for the engine's default port and an empty engine counts as MySQL.
Server Srv(std::string engine, std::string host, int port, std::string socket = "") {
  Server s;
  s.name = "db";
  s.engine = std::move(engine);
  s.host = std::move(host);
  s.port = port;
  s.socket = std::move(socket);
  return s;
}

// Hooks are process-wide: every test that sets them resets them (the fixture does it too).
class HookTest : public ::testing::Test {
 protected:
  // The lambdas put into the hooks capture locals of the test body by reference. Once the body has
  // returned those locals are gone, so a hook left in place would be called with dangling
  // references by a later test.
  void TearDown() override {
    AgentEndpointHook = nullptr;
    WGEndpointHook = nullptr;
  }
};

TEST_F(HookTest, DirectAddresses) {
  struct Case {
    const char* name;
    Server server;
    ServerAddr want;
  };
  // Addr returns the host as text and does not take it apart: the backslash and instance name stay
  // in it, and an IPv6 address gets no brackets. AgentTarget differs here, because it has to join
  // host and port into one string.
  const std::vector<Case> cases = {
      {"mysql, empty host, default port", Srv("", "", 0), {"127.0.0.1", 3306, ""}},
      {"localhost is this machine", Srv("mysql", "localhost", 3307), {"127.0.0.1", 3307, ""}},
      {"localhost with a socket",
       Srv("mysql", "localhost", 0, "/run/mysqld/mysqld.sock"),
       {"localhost", 0, "/run/mysqld/mysqld.sock"}},
      {"empty host with a socket", Srv("", "", 3306, "/tmp/mysql.sock"), {"", 0, "/tmp/mysql.sock"}},
      {"a remote host ignores the socket",
       Srv("mysql", "db.example", 0, "/tmp/mysql.sock"),
       {"db.example", 3306, ""}},
      {"LOCALHOST is not localhost",
       Srv("mysql", "LOCALHOST", 0, "/tmp/mysql.sock"),
       {"LOCALHOST", 3306, ""}},
      {"postgres default port", Srv("postgres", "pg.example", 0), {"pg.example", 5432, ""}},
      {"postgres socket folder",
       Srv("postgres", "", 0, "/var/run/postgresql"),
       {"", 0, "/var/run/postgresql"}},
      {"mssql default port", Srv("mssql", "10.1.2.3", 0), {"10.1.2.3", 1433, ""}},
      {"mssql named instance", Srv("mssql", "sql01\\INST", 1500), {"sql01\\INST", 1500, ""}},
      {"IPv6 host stays bare", Srv("mysql", "fd00::5", 0), {"fd00::5", 3306, ""}},
  };
  for (const Case& c : cases) {
    // The cases share the same check lines, so the trace is what tells which case a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    auto a = c.server.Addr();
    // The checks below read through the result and need a value in it, so a failure has to end the
    // test here. The text after << is built only when the assertion fails, which keeps error()
    // from being called on a good result.
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->host, c.want.host);
    EXPECT_EQ(a->port, c.want.port);
    EXPECT_EQ(a->socket, c.want.socket);
  }
}

// AgentTarget gives a network and a single address string. A PostgreSQL socket folder is completed
// with ".s.PGSQL." and the port, so /tmp with port 5433 becomes /tmp/.s.PGSQL.5433, and port 0
// ends in 5432. The rule for choosing socket or TCP is the one Addr uses for direct connections.
// No hook is involved, so the plain TEST form is enough.
TEST(ServerHelpers, AgentTargets) {
  struct Case {
    const char* name;
    Server server;
    DialTarget want;
  };
  // The cleaning case step by step: in /var//run/./x/../postgresql// the doubled slash and the dot
  // drop out, x and the two dots cancel, and the slashes at the end go, which leaves
  // /var/run/postgresql. Only a folder is treated like this. A path that already names the socket
  // file keeps even its trailing slash, and a MySQL socket keeps its doubled slash.
  const std::vector<Case> cases = {
      {"postgres socket folder with a trailing slash",
       Srv("postgres", "localhost", 0, "/var/run/postgresql/"),
       {"unix", "/var/run/postgresql/.s.PGSQL.5432"}},
      {"postgres socket folder, own port", Srv("postgres", "", 5433, "/tmp"), {"unix", "/tmp/.s.PGSQL.5433"}},
      {"postgres socket folder is cleaned",
       Srv("postgres", "", 0, "/var//run/./x/../postgresql//"),
       {"unix", "/var/run/postgresql/.s.PGSQL.5432"}},
      {"postgres socket file unchanged",
       Srv("postgres", "localhost", 0, "/tmp/.s.PGSQL.5433"),
       {"unix", "/tmp/.s.PGSQL.5433"}},
      {"postgres socket file with a trailing slash unchanged",
       Srv("postgres", "", 0, "/tmp/.s.PGSQL.5432/"),
       {"unix", "/tmp/.s.PGSQL.5432/"}},
      {"postgres root folder", Srv("postgres", "", 0, "/"), {"unix", "/.s.PGSQL.5432"}},
      {"mysql socket as it is",
       Srv("mysql", "localhost", 0, "/run/mysqld//mysqld.sock"),
       {"unix", "/run/mysqld//mysqld.sock"}},
      {"empty host over TCP", Srv("", "", 0), {"tcp", "127.0.0.1:3306"}},
      {"localhost over TCP", Srv("postgres", "localhost", 0), {"tcp", "127.0.0.1:5432"}},
      {"remote host keeps TCP although a socket is set",
       Srv("mysql", "db1", 3310, "/tmp/mysql.sock"),
       {"tcp", "db1:3310"}},
      {"IPv6 in brackets", Srv("mssql", "fd00::5", 0), {"tcp", "[fd00::5]:1433"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialTarget t = c.server.AgentTarget();
    EXPECT_EQ(t.network, c.want.network);
    EXPECT_EQ(t.address, c.want.address);
  }
}

TEST_F(HookTest, AddressThroughAnAgent) {
  struct Call {
    int64_t id;
    std::string network, address;
  };
  // Both hooks write to these locals by reference, so they are declared before the hooks are set
  // and live until after the last Addr call.
  std::vector<Call> calls;
  bool wg_called = false;
  AgentEndpointHook = [&](int64_t id, const std::string& network, const std::string& address) {
    calls.push_back({id, network, address});
    return base::Result<HostPort>(HostPort{"127.0.0.1", 40001});
  };
  // Answers with a port other than the agent hook's 40001, so a wrong choice of route would show
  // in the returned port as well as in the flag.
  WGEndpointHook = [&](int64_t, const std::string&) {
    wg_called = true;
    return base::Result<HostPort>(HostPort{"127.0.0.1", 1});
  };

  Server s = Srv("postgres", "localhost", 0, "/var/run/postgresql/");
  s.agent_id = 7;
  s.wg_peer_id = 3;  // an agent wins over a peer
  auto a = s.Addr();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 40001);
  EXPECT_EQ(a->socket, "");
  // One Addr call asks the hook exactly once. The assertion also guards the index used below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 7);
  EXPECT_EQ(calls[0].network, "unix");
  EXPECT_EQ(calls[0].address, "/var/run/postgresql/.s.PGSQL.5432");
  EXPECT_FALSE(wg_called);

  Server tcp = Srv("mysql", "", 0);
  tcp.agent_id = 2;
  ASSERT_TRUE(tcp.Addr().has_value());
  EXPECT_EQ(calls.back().network, "tcp");
  EXPECT_EQ(calls.back().address, "127.0.0.1:3306");
}

// Addr puts "server " and the record's name in front of a hook's message but keeps the error kind,
// so callers can still tell an unavailable tunnel from other failures without reading the text.
TEST_F(HookTest, HookErrorsCarryTheServerName) {
  base::Error offline(base::ErrorKind::kUnavailable, "agent db-host is offline");
  AgentEndpointHook = [&](int64_t, const std::string&, const std::string&) -> base::Result<HostPort> {
    return std::unexpected(offline);
  };
  WGEndpointHook = [&](int64_t, const std::string&) -> base::Result<HostPort> {
    return std::unexpected(
        base::Error(base::ErrorKind::kUnavailable, "WireGuard is turned off (WireGuard page)"));
  };
  Server s = Srv("mysql", "10.0.0.9", 0);
  s.name = "billing";
  s.agent_id = 1;
  auto a = s.Addr();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "server billing: agent db-host is offline");
  EXPECT_TRUE(base::Is(a.error(), base::ErrorKind::kUnavailable));

  // The agent id has to be cleared first: while it is set the agent hook would be asked again and
  // the peer hook would never be reached.
  s.agent_id.reset();
  s.wg_peer_id = 4;
  a = s.Addr();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "server billing: WireGuard is turned off (WireGuard page)");
}

// A record that asks for a tunnel gets an error when the matching hook is unset. Falling back to a
// direct connection could reach a different machine under the same host name. These messages carry
// no server name, unlike the failures that a hook returns.
TEST_F(HookTest, MissingHooksRefuseToConnect) {
  Server agent = Srv("mysql", "db", 0);
  agent.agent_id = 1;
  auto a = agent.Addr();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "agent connections are not available");

  Server peer = Srv("mysql", "10.0.0.1", 0);
  peer.wg_peer_id = 1;
  auto p = peer.Addr();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "WireGuard connections are not available");

  // Ids of 0 (or below) are direct connections and need no hook.
  Server zero = Srv("mysql", "db", 0);
  zero.agent_id = 0;
  zero.wg_peer_id = 0;
  EXPECT_TRUE(zero.Addr().has_value());
  // The peer id is still 0 from the lines above, so this tries a negative agent id on its own.
  zero.agent_id = -1;
  EXPECT_TRUE(zero.Addr().has_value());
}

// The peer hook takes one host and port string and no network name, so a socket cannot travel this
// way. A host of localhost with port 0 and a socket goes out as localhost:3306, although the same
// record connected directly would use the socket. IPv6 hosts are put in brackets, so that the port
// can be told apart from the address.
TEST_F(HookTest, AddressThroughAWireGuardPeer) {
  std::vector<std::pair<int64_t, std::string>> calls;
  WGEndpointHook = [&](int64_t id, const std::string& address) {
    calls.emplace_back(id, address);
    return base::Result<HostPort>(HostPort{"127.0.0.1", 40100});
  };
  struct Case {
    const char* name;
    Server server;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"mssql IPv4, default port", Srv("mssql", "10.20.0.5", 0), "10.20.0.5:1433"},
      {"mssql IPv6 in brackets", Srv("mssql", "fd00:1::5", 0), "[fd00:1::5]:1433"},
      {"own port", Srv("postgres", "10.20.0.6", 6432), "10.20.0.6:6432"},
      {"no localhost mapping and no socket", Srv("mysql", "localhost", 0, "/tmp/mysql.sock"),
       "localhost:3306"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the peer id is set on a copy.
    Server s = c.server;
    s.wg_peer_id = 12;
    auto a = s.Addr();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, 40100);
    EXPECT_EQ(a->socket, "");
    // Calling back() on an empty vector is undefined, so the test stops here if the hook was not
    // reached. The vector grows over the whole loop, and its last entry belongs to the current
    // case.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, 12);
    EXPECT_EQ(calls.back().second, c.address);
  }
}

TEST(ServerHelpers, EngineRouteAndRestoreAccount) {
  struct EngineCase {
    std::string engine, name;
    int port;
  };
  // An engine name that DefaultPort does not know gets the MySQL port: oracle keeps its own name
  // but answers 3306. Only the empty name is rewritten by EngineName.
  for (const EngineCase& c : std::vector<EngineCase>{{"", "mysql", 3306},
                                                     {"mysql", "mysql", 3306},
                                                     {"postgres", "postgres", 5432},
                                                     {"mssql", "mssql", 1433},
                                                     {"oracle", "oracle", 3306}}) {
    Server s;
    s.engine = c.engine;
    EXPECT_EQ(s.EngineName(), c.name);
    EXPECT_EQ(s.DefaultPort(), c.port) << c.engine;
  }

  struct RouteCase {
    std::optional<int64_t> agent, peer;
    std::string route;
    bool tunneled;
  };
  // Only ids above 0 count, and the agent is looked at first. Agent 5 with peer 9 gives agent:5,
  // agent 0 with peer 9 falls through to wg:9, and a peer of -2 gives an empty route. In each case
  // Tunneled is true exactly when the route is not empty.
  for (const RouteCase& c : std::vector<RouteCase>{{std::nullopt, std::nullopt, "", false},
                                                   {0, 0, "", false},
                                                   {5, std::nullopt, "agent:5", true},
                                                   {5, 9, "agent:5", true},
                                                   {0, 9, "wg:9", true},
                                                   {std::nullopt, -2, "", false}}) {
    Server s;
    s.agent_id = c.agent;
    s.wg_peer_id = c.peer;
    EXPECT_EQ(s.Route(), c.route);
    EXPECT_EQ(s.Tunneled(), c.tunneled) << c.route;
  }

  // ForRestore returns a copy in which user name and password are swapped as a pair, and the
  // restore user name alone decides whether that happens. Sending the backup password along with
  // the restore user would mix two accounts. The host shows that the rest of the record is carried
  // over.
  Server s;
  s.username = "backup";
  s.password = "pw";
  s.restore_username = "restorer";
  s.host = "db";
  Server r = s.ForRestore();
  EXPECT_EQ(r.username, "restorer");
  EXPECT_EQ(r.password, "") << "an empty restore password replaces the password too";
  EXPECT_EQ(r.host, "db");
  // With the restore user name empty, the restore password is not used at all and the normal
  // account stays in place.
  s.restore_username.clear();
  s.restore_password = "ignored";
  r = s.ForRestore();
  EXPECT_EQ(r.username, "backup");
  EXPECT_EQ(r.password, "pw");
}

// Holds the helpers that put servers and jobs into the database. The storage tests inherit them,
// because a storage counts as used only through a job, and a job needs a server.
class ServersTest : public CatalogueTest {
 protected:
  // Fills the text fields with mostly different values, so that two mixed-up columns show as a
  // difference when the record is read back. Both passwords contain "password-", the piece that
  // later checks search for in raw columns and in JSON. The agent and peer ids stay unset, since
  // an agent id has to point at an existing row.
  Server Full(const std::string& name) {
    Server s;
    s.engine = "postgres";
    s.name = name;
    s.host = "pg.example";
    s.port = 5433;
    s.socket = "/var/run/postgresql";
    s.username = "backup";
    s.password = "backup-password-1";
    s.tls_mode = "verify";
    s.ca_cert = "-----BEGIN CERTIFICATE-----";
    s.flavor = "auto";
    s.version = "16.2";
    s.datadir = "/var/lib/postgresql/16/main";
    s.service_name = "postgresql@16-main";
    s.os_user = "postgres";
    s.notes = "primary";
    s.restore_username = "restorer";
    s.restore_password = "restore-password-2";
    s.backup_dir = "D:\\Backups";
    s.backup_dir_local = "/mnt/backups";
    return s;
  }

  // Takes the record by reference because CreateServer writes the new id into it. The check is an
  // EXPECT since googletest allows ASSERT only in functions that return void; after a failed
  // insert the test therefore goes on with whatever id the record had.
  int64_t MustCreate(Server& s) {
    auto st = store_->CreateServer(s);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return s.id;
  }

  // Inserts the row by SQL with the columns it needs. The uuid is built from the name and the id
  // is looked up by name, so each job in a test must have its own name.
  int64_t AddJob(int64_t server_id, const std::string& name) {
    Exec("INSERT INTO jobs(uuid,name,server_id,method,created_at,updated_at) VALUES('" + name + "-uuid','" +
         name + "'," + std::to_string(server_id) + ",'mysqldump',0,0)");
    return Int("SELECT id FROM jobs WHERE name='" + name + "'");
  }
};

TEST_F(ServersTest, CreateAndReadEveryField) {
  Server s = Full("Primary");
  // Taken before the insert, so the stored time can be equal to it or later but never earlier.
  int64_t before = Now();
  MustCreate(s);
  EXPECT_GT(s.id, 0);
  EXPECT_EQ(Unix(s.created_at), 0) << "the record's times are not filled";

  auto got = store_->GetServer(s.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The saved record has no times and no password flags, so those four are filled in by hand
  // before the two are compared as JSON, which covers the remaining public fields in one step. The
  // passwords are not part of the JSON and need the separate checks that follow.
  Server want = s;
  want.created_at = got->created_at;
  want.updated_at = got->updated_at;
  want.has_password = true;
  want.has_restore_password = true;
  EXPECT_EQ(Json(*got), Json(want));
  EXPECT_EQ(got->password, "backup-password-1");
  EXPECT_EQ(got->restore_password, "restore-password-2");
  EXPECT_GE(Unix(got->created_at), before);
  EXPECT_EQ(got->created_at, got->updated_at);
  EXPECT_FALSE(got->agent_id.has_value());
  EXPECT_FALSE(got->wg_peer_id.has_value());

  // Looks at the columns as they lie in the table. rfind with position 0 can match only at the
  // very start, which makes it a prefix test for the sealed form; the second check makes sure that
  // no readable piece of the password is left in the column.
  for (const char* col : {"password", "restore_password"}) {
    std::string raw = Text(std::string("SELECT ") + col + " FROM servers");
    EXPECT_EQ(raw.rfind("enc:v1:", 0), 0u) << col;
    EXPECT_EQ(raw.find("password-"), std::string::npos) << col;
  }

  EXPECT_TRUE(base::Is(store_->GetServer(s.id + 100).error(), ErrNotFound()));
}

// An empty password is stored as empty text and is not sealed, which fits the two flags reading as
// false. Storage configs follow another rule: there even an empty map is sealed.
TEST_F(ServersTest, EmptyEngineIsStoredAsMySQLAndEmptyPasswordsStayEmpty) {
  Server s;
  s.name = "legacy";
  s.host = "db";
  MustCreate(s);
  EXPECT_EQ(Text("SELECT engine FROM servers"), "mysql");
  EXPECT_EQ(Text("SELECT password FROM servers"), "");
  EXPECT_EQ(Text("SELECT restore_password FROM servers"), "");
  auto got = store_->GetServer(s.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->engine, "mysql");
  EXPECT_FALSE(got->has_password);
  EXPECT_FALSE(got->has_restore_password);

  // UpdateServer fills in the engine as CreateServer does, so clearing it on a loaded record
  // cannot leave an empty column behind.
  got->engine = "";
  ASSERT_TRUE(store_->UpdateServer(*got).has_value());
  EXPECT_EQ(Text("SELECT engine FROM servers"), "mysql");
}

TEST_F(ServersTest, UpdateRewritesEveryColumnAndReferences) {
  // The agent and the peer must exist before the update below can refer to them.
  Exec("INSERT INTO agents(name,key_hash,created_at,updated_at) VALUES('a1','h1',0,0)");
  Exec(
      "INSERT INTO wg_peers(name,public_key,address,created_at,updated_at) "
      "VALUES('p1','k1','10.66.0.2',0,0)");
  Server s = Full("one");
  MustCreate(s);
  // Moving both times back to 1000 lets the test see, without waiting for the clock, that an
  // update changes updated_at and leaves created_at alone.
  Exec("UPDATE servers SET created_at=1000, updated_at=1000");

  // The id alone picks the row to change. The empty restore password has to reach the column as
  // well: if the update skipped empty passwords, the old sealed value would remain and the flag
  // checked below would still be true.
  Server u = Full("two");
  u.id = s.id;
  u.engine = "mssql";
  u.host = "sql.example";
  u.password = "new-password";
  u.restore_username = "";
  u.restore_password = "";
  // A row may hold an agent and a peer at the same time. The choice between them is made only when
  // Addr or Route is called.
  u.agent_id = Int("SELECT id FROM agents");
  u.wg_peer_id = Int("SELECT id FROM wg_peers");
  ASSERT_TRUE(store_->UpdateServer(u).has_value());

  auto got = store_->GetServer(s.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "two");
  EXPECT_EQ(got->engine, "mssql");
  EXPECT_EQ(got->host, "sql.example");
  EXPECT_EQ(got->password, "new-password");
  EXPECT_TRUE(got->has_password);
  EXPECT_FALSE(got->has_restore_password);
  EXPECT_EQ(got->agent_id, u.agent_id);
  EXPECT_EQ(got->wg_peer_id, u.wg_peer_id);
  EXPECT_EQ(Unix(got->created_at), 1000);
  EXPECT_GT(Unix(got->updated_at), 1000);

  // References of 0 are written as NULL.
  got->agent_id = 0;
  got->wg_peer_id = 0;
  ASSERT_TRUE(store_->UpdateServer(*got).has_value());
  // Text returns "<null>" for a NULL column, which tells it apart from a stored 0 and from empty
  // text.
  EXPECT_EQ(Text("SELECT agent_id FROM servers"), "<null>");
  EXPECT_EQ(Text("SELECT wg_peer_id FROM servers"), "<null>");

  // A reference to a missing agent is refused.
  got->agent_id = 999;
  auto st = store_->UpdateServer(*got);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict)) << st.error().Message();
}

// A password that cannot be opened must not make the whole record unreadable. The row still loads
// with its other columns, the passwords are empty and the flags are false, just as for a server
// that never had any.
TEST_F(ServersTest, PasswordsUnderAnotherKeyReadAsEmpty) {
  Server s = Full("pg");
  MustCreate(s);
  // Closes the first store before the same database is opened again with another key.
  store_.reset();
  auto other = Open(KeyBox(3));
  ASSERT_NE(other, nullptr);
  auto list = other->ListServers();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  // Runs the same checks on a single read and on a list entry, so the two ways of loading a server
  // cannot drift apart. The list entry is wrapped in a Result because a braced list needs one
  // common type.
  for (auto got : {other->GetServer(s.id), base::Result<Server>(list->at(0))}) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->password, "");
    EXPECT_EQ(got->restore_password, "");
    EXPECT_FALSE(got->has_password);
    EXPECT_FALSE(got->has_restore_password);
    EXPECT_EQ(got->username, "backup");
    EXPECT_EQ(got->datadir, "/var/lib/postgresql/16/main");
  }
}

TEST_F(ServersTest, NamesAreUniqueIgnoringCaseAndListInNameOrder) {
  // Inserted out of order and in mixed case. Comparing bytes would put DB1 first, as capitals sort
  // before small letters; ignoring case gives alpha, DB1, db2.
  for (const char* name : {"db2", "DB1", "alpha"}) {
    Server s;
    s.name = name;
    MustCreate(s);
  }
  Server dup;
  dup.name = "Alpha";
  auto st = store_->CreateServer(dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExists));
  // The error keeps the database's own wording next to the kind, so the text still says which rule
  // was broken.
  EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos);

  auto list = store_->ListServers();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const Server& s : *list) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "DB1", "db2"}));

  // The first entry is alpha, and DB2 clashes with db2 when case is ignored. An update has to
  // report the clash with the same kind as an insert.
  Server renamed = (*list)[0];
  renamed.name = "DB2";
  st = store_->UpdateServer(renamed);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExists));
}

TEST_F(ServersTest, DetectedVersionAndDataDirectory) {
  Server s;
  s.name = "x";
  MustCreate(s);
  // Set back so that the check on updated_at means something: a detection writes to the row but
  // must not count as an edit by a user.
  Exec("UPDATE servers SET updated_at=1000");
  store_->UpdateServerDetected(s.id, "8.0.36", "/var/lib/mysql");
  auto got = store_->GetServer(s.id).value();
  EXPECT_EQ(got.version, "8.0.36");
  EXPECT_EQ(got.datadir, "/var/lib/mysql");
  EXPECT_EQ(Unix(got.updated_at), 1000);

  // The two values follow different rules: the version is replaced on each detection, while the
  // data directory is written only if the column is still empty.
  store_->UpdateServerDetected(s.id, "8.0.37", "/elsewhere");
  got = store_->GetServer(s.id).value();
  EXPECT_EQ(got.version, "8.0.37");
  EXPECT_EQ(got.datadir, "/var/lib/mysql") << "a set data directory is kept";
  store_->UpdateServerDetected(s.id + 50, "1", "/y");  // a missing server: nothing happens
}

TEST_F(ServersTest, DeletingAServerInUseIsRefused) {
  Server s;
  s.name = "used";
  MustCreate(s);
  Server free;
  free.name = "free";
  MustCreate(free);
  AddJob(s.id, "nightly");
  AddJob(s.id, "hourly");

  // Counts the jobs that point at the server. StorageInUse differs in that it returns the names of
  // the jobs.
  EXPECT_EQ(store_->ServerInUse(s.id).value(), 2);
  EXPECT_EQ(store_->ServerInUse(free.id).value(), 0);
  // The refusal comes from the database's foreign key, as the message shows, so it holds even if a
  // caller does not ask ServerInUse first. The row must still be there afterwards.
  auto st = store_->DeleteServer(s.id);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict));
  EXPECT_NE(st.error().Message().find("FOREIGN KEY"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(store_->GetServer(s.id).has_value());

  ASSERT_TRUE(store_->DeleteServer(free.id).has_value());
  EXPECT_TRUE(base::Is(store_->GetServer(free.id).error(), ErrNotFound()));
  EXPECT_TRUE(store_->DeleteServer(free.id).has_value()) << "deleting a missing row is no error";
}

TEST_F(ServersTest, ServerJSONHasNoPasswords) {
  Server s = Full("pg");
  // Needs no row in the agents table, because this record is never saved.
  s.agent_id = 3;
  Json j = s;
  // The expected list is not alphabetical, so it fixes the order of the keys as well as their
  // names. A new field on Server that reaches the JSON makes this fail until it is added here on
  // purpose.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id",
                                               "engine",
                                               "name",
                                               "host",
                                               "port",
                                               "socket",
                                               "username",
                                               "tls_mode",
                                               "ca_cert",
                                               "flavor",
                                               "version",
                                               "datadir",
                                               "service_name",
                                               "os_user",
                                               "notes",
                                               "created_at",
                                               "updated_at",
                                               "has_password",
                                               "restore_username",
                                               "has_restore_password",
                                               "agent_id",
                                               "wg_peer_id",
                                               "backup_dir",
                                               "backup_dir_local"}));
  EXPECT_EQ(j["agent_id"], 3);
  EXPECT_TRUE(j["wg_peer_id"].is_null());
  EXPECT_EQ(j.dump().find("password-"), std::string::npos);

  // Passwords in incoming JSON are ignored and not read, so code that accepts a new password has
  // to take it from the input itself. The last comparison shows that the other fields survive the
  // way out and back.
  Json in = j;
  in["password"] = "from-json";
  in["restore_password"] = "from-json";
  Server back = in.get<Server>();
  EXPECT_EQ(back.password, "");
  EXPECT_EQ(back.restore_password, "");
  EXPECT_EQ(Json(back), j);
}

// Derives from ServersTest for MustCreate and AddJob. The server tests do not run a second time,
// since TEST_F ties each test to the fixture it names.
class StoragesTest : public ServersTest {
 protected:
  // The returned copy carries the id and both times, because CreateStorage fills them in;
  // CreateServer sets only the id.
  Storage MustStorage(const std::string& name, StringMap config = {{"path", "/backups"}}) {
    Storage s;
    s.name = name;
    s.type = "local";
    s.config = std::move(config);
    auto st = store_->CreateStorage(s);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return s;
  }
};

TEST_F(StoragesTest, ConfigIsSealedAndOpened) {
  int64_t before = Now();
  Storage s = MustStorage("S3 offsite", {{"bucket", "b"}, {"secret_access_key", "AKIA-secret-value"}});
  EXPECT_GT(s.id, 0);
  EXPECT_GE(Unix(s.created_at), before);
  EXPECT_EQ(s.created_at, s.updated_at);

  // The map is sealed as one text, so its keys are as unreadable in the column as its values.
  std::string raw = Text("SELECT config FROM storages");
  EXPECT_EQ(raw.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(raw.find("AKIA-secret-value"), std::string::npos);

  auto got = store_->GetStorage(s.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "S3 offsite");
  EXPECT_EQ(got->type, "local");
  EXPECT_EQ(got->config, s.config);
  EXPECT_EQ(got->created_at, s.created_at);
  // Both stay unset until a connection test is recorded, which keeps "never tested" apart from
  // "failed".
  EXPECT_FALSE(got->last_test_at.has_value());
  EXPECT_FALSE(got->last_test_ok.has_value());

  // An empty map is sealed too: the column is never plain JSON.
  Storage empty = MustStorage("empty", {});
  EXPECT_EQ(Text("SELECT config FROM storages WHERE name='empty'").rfind("enc:v1:", 0), 0u);
  EXPECT_TRUE(store_->GetStorage(empty.id).value().config.empty());

  store_.reset();
  auto other = Open(KeyBox(4));
  auto list = other->ListStorages();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].config.empty()) << "a config that cannot be opened reads as an empty map";
}

TEST_F(StoragesTest, UpdatesAndTests) {
  Storage s = MustStorage("local");
  // Set back so that the update's new time can be told from the old one, while created_at has to
  // stay at 1000.
  Exec("UPDATE storages SET created_at=1000, updated_at=1000");

  s.name = "renamed";
  s.type = "sftp";
  s.config = {{"host", "h"}, {"pass", "p"}};
  ASSERT_TRUE(store_->UpdateStorage(s).has_value());
  auto got = store_->GetStorage(s.id).value();
  EXPECT_EQ(got.name, "renamed");
  EXPECT_EQ(got.type, "sftp");
  EXPECT_EQ(got.config, s.config);
  EXPECT_EQ(Unix(got.created_at), 1000);
  EXPECT_GT(Unix(got.updated_at), 1000);
  // UpdateStorage writes the new time into the caller's record too, so the record matches the row
  // without another read.
  EXPECT_EQ(got.updated_at, s.updated_at);

  // UpdateStorageConfig replaces the whole map, so host and pass are gone afterwards and only the
  // token is left. It does not touch updated_at, which is why the time is set back once more
  // before the call.
  Exec("UPDATE storages SET updated_at=1000");
  ASSERT_TRUE(store_->UpdateStorageConfig(s.id, {{"token", "refreshed"}}).has_value());
  got = store_->GetStorage(s.id).value();
  EXPECT_EQ(got.config, (StringMap{{"token", "refreshed"}}));
  EXPECT_EQ(Unix(got.updated_at), 1000);

  struct Case {
    bool ok;
    std::string msg;
  };
  // The failure is recorded second, so the pass also shows that a later result and its message
  // replace the earlier ones.
  for (const Case& c : std::vector<Case>{{true, "ok"}, {false, "connection refused"}}) {
    int64_t t0 = Now();
    store_->UpdateStorageTest(s.id, c.ok, c.msg);
    got = store_->GetStorage(s.id).value();
    ASSERT_TRUE(got.last_test_ok.has_value());
    EXPECT_EQ(*got.last_test_ok, c.ok);
    EXPECT_EQ(got.last_test_msg, c.msg);
    ASSERT_TRUE(got.last_test_at.has_value());
    EXPECT_GE(Unix(*got.last_test_at), t0);
    EXPECT_EQ(Json(got)["last_test_ok"], c.ok);
  }
  // Neither recorded test moved updated_at away from the 1000 set above.
  EXPECT_EQ(Unix(got.updated_at), 1000);
  EXPECT_TRUE(base::Is(store_->GetStorage(s.id + 9).error(), ErrNotFound()));
}

TEST_F(StoragesTest, NamesAreUniqueIgnoringCase) {
  MustStorage("Offsite");
  Storage dup;
  dup.name = "offsite";
  dup.type = "local";
  auto st = store_->CreateStorage(dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExists));
  EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos);
  // A refused insert leaves the id at 0, so the record cannot be mistaken for a saved one.
  EXPECT_EQ(dup.id, 0);

  // Sorting by bytes would put Offsite first, since a capital O is 79 and a small b is 98. The
  // expected order therefore proves that the list ignores case.
  MustStorage("b-local");
  auto list = store_->ListStorages().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "b-local");
  EXPECT_EQ(list[1].name, "Offsite");
}

TEST_F(StoragesTest, StorageInUseAndDeletion) {
  Storage used = MustStorage("used");
  Storage spare = MustStorage("spare");
  Server srv;
  srv.name = "db";
  MustCreate(srv);
  int64_t j1 = AddJob(srv.id, "job-a");
  int64_t j2 = AddJob(srv.id, "job-b");
  // Both jobs point at the same storage and none at the other, which gives one storage in use and
  // one free to delete.
  Exec("INSERT INTO job_targets(job_id,storage_id) VALUES(" + std::to_string(j1) + "," +
       std::to_string(used.id) + "),(" + std::to_string(j2) + "," + std::to_string(used.id) + ")");

  auto names = store_->StorageInUse(used.id);
  ASSERT_TRUE(names.has_value());
  // Sorted before the comparison so that the test does not depend on the order in which the names
  // arrive.
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"job-a", "job-b"}));
  EXPECT_TRUE(store_->StorageInUse(spare.id).value().empty());

  auto st = store_->DeleteStorage(used.id);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict));

  ASSERT_TRUE(store_->DeleteStorage(spare.id).has_value());
  EXPECT_TRUE(base::Is(store_->GetStorage(spare.id).error(), ErrNotFound()));
}

// The config is left out as a whole, keys included. The test results that are still missing appear
// as null, so the set of keys is the same before and after the first test.
TEST_F(StoragesTest, StorageJSONHasNoConfig) {
  Storage s = MustStorage("x", {{"password", "storage-secret-value"}});
  Json j = s;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "name", "type", "created_at", "updated_at",
                                               "last_test_at", "last_test_ok", "last_test_msg"}));
  EXPECT_TRUE(j["last_test_at"].is_null());
  EXPECT_TRUE(j["last_test_ok"].is_null());
  EXPECT_EQ(j.dump().find("storage-secret-value"), std::string::npos);
}

class ChannelsTest : public CatalogueTest {
 protected:
  // SaveChannel takes the record by reference and sets its id on the first save. The two event
  // flags get opposite values, so swapped columns would be noticed.
  NotifyChannel MustSave(const std::string& name, StringMap config = {{"webhook_url", "https://hooks/x"}}) {
    NotifyChannel c;
    c.name = name;
    c.type = "slack";
    c.config = std::move(config);
    c.enabled = true;
    c.on_success = false;
    c.on_failure = true;
    auto st = store_->SaveChannel(c);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return c;
  }
};

TEST_F(ChannelsTest, SaveInsertsThenUpdates) {
  NotifyChannel c = MustSave("Ops", {{"token", "bot-token-secret"}});
  EXPECT_GT(c.id, 0);
  EXPECT_EQ(Unix(c.created_at), 0) << "the record's times are not filled";
  std::string raw = Text("SELECT config FROM notify_channels");
  EXPECT_EQ(raw.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(raw.find("bot-token-secret"), std::string::npos);

  auto got = store_->GetChannel(c.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Ops");
  EXPECT_EQ(got->type, "slack");
  EXPECT_EQ(got->config, c.config);
  EXPECT_TRUE(got->enabled);
  EXPECT_FALSE(got->on_success);
  EXPECT_TRUE(got->on_failure);
  EXPECT_GT(Unix(got->created_at), 0);

  Exec("UPDATE notify_channels SET created_at=1000, updated_at=1000");
  // The record still holds the id from the first save, which turns the same call into an update.
  // Each flag is reversed, so one that was not written would keep its old value, and the row count
  // below shows that no second row was added.
  c.name = "Ops 2";
  c.type = "discord";
  c.config = {{"url", "u"}};
  c.enabled = false;
  c.on_success = true;
  c.on_failure = false;
  ASSERT_TRUE(store_->SaveChannel(c).has_value());
  got = store_->GetChannel(c.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Ops 2");
  EXPECT_EQ(got->type, "discord");
  EXPECT_EQ(got->config, (StringMap{{"url", "u"}}));
  EXPECT_FALSE(got->enabled);
  EXPECT_TRUE(got->on_success);
  EXPECT_FALSE(got->on_failure);
  EXPECT_EQ(Unix(got->created_at), 1000);
  EXPECT_GT(Unix(got->updated_at), 1000);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM notify_channels"), 1);

  // Booleans read true only for exactly 1.
  Exec("UPDATE notify_channels SET enabled=2, on_success=1");
  got = store_->GetChannel(c.id);
  EXPECT_FALSE(got->enabled);
  EXPECT_TRUE(got->on_success);
}

// Channel names carry no unique rule, unlike those of servers and storages: two saves without an
// id give two rows named ops. Each listed entry must also come back with its config opened.
TEST_F(ChannelsTest, NamesRepeatAndListInByteOrder) {
  MustSave("ops");
  MustSave("ops");
  MustSave("Alerts");
  MustSave("backup");
  auto list = store_->ListChannels();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const NotifyChannel& c : *list) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alerts", "backup", "ops", "ops"}));
  for (const NotifyChannel& c : *list) EXPECT_EQ(c.config.at("webhook_url"), "https://hooks/x");
}

// Deleting reports success whether or not the row existed, so only GetChannel tells a caller that
// an id is gone.
TEST_F(ChannelsTest, DeleteAndNotFound) {
  NotifyChannel c = MustSave("x");
  ASSERT_TRUE(store_->DeleteChannel(c.id).has_value());
  auto got = store_->GetChannel(c.id);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
  EXPECT_TRUE(store_->DeleteChannel(c.id).has_value()) << "a missing id is no error";
}

TEST_F(ChannelsTest, ConfigUnderAnotherKeyReadsEmptyAndJSONHasNoConfig) {
  NotifyChannel c = MustSave("x", {{"smtp_password", "mail-secret-value"}});
  Json j = c;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "name", "type", "enabled", "on_success", "on_failure",
                                               "created_at", "updated_at"}));
  EXPECT_EQ(j.dump().find("mail-secret-value"), std::string::npos);

  // Only the config is sealed, so under another key the name is still readable while the config
  // comes back as an empty map and the read itself succeeds.
  store_.reset();
  auto other = Open(KeyBox(5));
  auto got = other->GetChannel(c.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->config.empty());
  EXPECT_EQ(got->name, "x");
}

}  // namespace
}  // namespace brevane::store
