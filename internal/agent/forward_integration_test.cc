// Database connections forwarded through a real agent Client: the harness MariaDB and PostgreSQL
// reached only through Manager::Endpoint's local port with the real mariadb, mariadb-dump and
// psql clients, and what a client sees when the connection cannot be carried.

#include <gtest/gtest.h>

#include "internal/agent/agent_test_harness.h"

namespace brevane::agent {
namespace {

using namespace testing;

// A server and a connected agent that may reach the harness MariaDB and PostgreSQL.
struct ForwardSetup {
  MariaDB db;
  std::string pg_addr =
      testutil::RequireEnv("BRV_PG_HOST") + std::string(":") + testutil::RequireEnv("BRV_PG_PORT");
  // Declared before the agent so that it is destroyed after it: the agent's client never outlives
  // the server it is connected to.
  AgentServer server;
  std::unique_ptr<RunningAgent> agent;

  explicit ForwardSetup(int64_t id = 7, const std::string& key = "bva_fwd") {
    server.SetKey(key, id);
    // The key is registered first, since the agent signs in with it at once. The list holds the
    // only two addresses this agent may connect to.
    agent = std::make_unique<RunningAgent>(ClientFor(server, key, {db.Addr(), pg_addr}));
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server.WaitOnline(id)) << server.log.All() << agent->log.All();
  }
  // Returns 0 after a failure, which the calling test then meets as a connection that cannot be
  // made. It returns a value, so ASSERT is not possible here either.
  int Port(int64_t id, const std::string& addr) {
    auto ep = server.mgr.Endpoint(id, "tcp", addr);
    EXPECT_TRUE(ep) << ep.error().Message();
    if (!ep) return 0;
    EXPECT_EQ(ep->first, "127.0.0.1");
    return ep->second;
  }
};

TEST(AgentForward, TheMariadbClientReachesTheServerOnlyThroughTheForwardedPort) {
  ForwardSetup f;
  int port = f.Port(7, f.db.Addr());
  // If the two ports were equal, the query below would prove nothing about the way it took.
  ASSERT_NE(port, std::stoi(f.db.port));
  // @@port is the port the server itself listens on, so the answer names the database's own port
  // although the client connected to another. The harness port must therefore be the server's real
  // one, not one mapped to it.
  auto r = f.db.Query(port, "SELECT CONCAT('through ', 'agent'), @@port");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "through agent\t" + f.db.port + "\n");
  // The count of streams returns to zero when the client has gone.
  EXPECT_TRUE(testutil::WaitFor([&] { return f.server.mgr.Status(7).streams == 0; }));
  // The same target, written differently, gives the same port.
  auto again = f.server.mgr.Endpoint(7, "", "LOCALHOST:" + f.db.port);
  // An empty network and an upper-case host name are brought to the same form as "tcp" and the
  // harness address, so no second listener is opened.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, port);
}

// As with MariaDB, the server reports the port it is configured with, which shows who answered.
// The options -At leave out headers and alignment, hence the bare "|" between the two columns.
TEST(AgentForward, PsqlReachesPostgreSQLThroughTheForwardedPort) {
  ForwardSetup f;
  int port = f.Port(7, f.pg_addr);
  auto r =
      RunTool("psql",
              {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", testutil::RequireEnv("BRV_PG_ROOT_USER"),
               "-d", "postgres", "-At", "-c", "SELECT 'pg through agent', current_setting('port')"},
              {"PGPASSWORD=" + testutil::RequireEnv("BRV_PG_ROOT_PASSWORD"), "PGCONNECT_TIMEOUT=30"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "pg through agent|" + testutil::RequireEnv("BRV_PG_PORT") + "\n");
}

TEST(AgentForward, AMariadbDumpThroughTheAgentEqualsTheDirectOne) {
  ForwardSetup f;
  int port = f.Port(7, f.db.Addr());
  int direct = std::stoi(f.db.port);
  const std::string dbname = "brv_agent_dump";
  // Random binary data and text with multi-byte characters would show any byte lost or changed on
  // the way. The rows come from MariaDB's sequence table seq_1_to_3000.
  auto setup = f.db.Query(
      direct, "DROP DATABASE IF EXISTS " + dbname + "; CREATE DATABASE " + dbname + "; USE " + dbname +
                  "; CREATE TABLE t (id INT PRIMARY KEY, b LONGBLOB, s VARCHAR(64));"
                  "INSERT INTO t SELECT seq, RANDOM_BYTES(1024), CONCAT('row ', seq, ' ü€') "
                  "FROM seq_1_to_3000;");
  ASSERT_EQ(setup.code, 0) << setup.err;
  // Both dumps use the same options and differ in the port alone. --skip-dump-date keeps the time
  // of the dump out of the text, which would otherwise make two runs differ.
  auto dump = [&](int at) {
    std::vector<std::string> args = {
        "--no-defaults", "--protocol=tcp",   "-h127.0.0.1", "-P" + std::to_string(at), "-u" + f.db.user,
        "--skip-ssl",    "--skip-dump-date", "--hex-blob",  "--single-transaction",    dbname};
    return RunTool("mariadb-dump", args, f.db.Env());
  };
  auto through = dump(port);
  auto plain = dump(direct);
  (void)f.db.Query(direct, "DROP DATABASE IF EXISTS " + dbname);
  // Checked only after the database has been dropped, so that a failed dump does not leave it
  // behind.
  ASSERT_EQ(through.code, 0) << through.err;
  ASSERT_EQ(plain.code, 0) << plain.err;
  // --hex-blob writes each byte as two digits, so 1024 bytes become 2048 characters and 3000 rows
  // more than 6,144,000. The size makes sure that the comparison is not between two nearly empty
  // dumps.
  EXPECT_GT(through.out.size(), 3000u * 2048u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both dumps, megabytes of text, on a
  // difference.
  EXPECT_TRUE(through.out == plain.out)
      << "the dumps differ: " << through.out.size() << " and " << plain.out.size() << " bytes";
}

TEST(AgentForward, AStoppedAgentTurnsTheNextConnectionIntoError1105) {
  ForwardSetup f;
  int port = f.Port(7, f.db.Addr());
  // A first query shows that the port works, so the later failure can only come from stopping the
  // agent.
  ASSERT_EQ(f.db.Query(port, "SELECT 1").code, 0);
  ASSERT_TRUE(f.agent->Stop());
  ASSERT_TRUE(f.server.WaitOnline(7, false));
  // The port stays open without its agent: the client still connects and gets a proper server
  // error with a readable reason instead of a refused connection.
  auto r = f.db.Query(port, "SELECT 1");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("ERROR 1105"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Brevane agent: the agent is offline"), std::string::npos) << r.err;
  EXPECT_TRUE(f.server.log.WaitFor("agent #7: cannot open " + f.db.Addr() + ": the agent is offline"))
      << f.server.log.All();
  // A new endpoint is refused while the agent is away, even though the port exists.
  auto ep = f.server.mgr.Endpoint(7, "tcp", f.db.Addr());
  ASSERT_FALSE(ep);
  // The kind of the error is checked as well as its text, since callers can tell an offline agent
  // from other failures by it.
  EXPECT_TRUE(ep.error().Is(ErrOffline()));
  EXPECT_EQ(ep.error().Message(), "the agent is offline");
}

TEST(AgentForward, AnAddressOutsideTheAllowListIsRefusedByTheAgentWithItsOwnText) {
  ForwardSetup f;
  // An address the agent was not started with (the second harness MariaDB).
  std::string other = "127.0.0.1:" + testutil::RequireEnv("BRV_MARIADB2_PORT");
  // The manager gives out a port for an address that the agent will refuse. The allow list is the
  // agent's own and is applied when a connection is made, so the refusal appears in the query and
  // not here.
  int port = f.Port(7, other);
  auto r = f.db.Query(port, "SELECT 1");
  EXPECT_NE(r.code, 0);
  std::string want = "Brevane agent: " + other +
                     " is not on this agent's allow list (start the agent with -allow " + other + ")";
  EXPECT_NE(r.err.find("ERROR 1105"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  EXPECT_TRUE(f.agent->log.WaitFor("connection to " + other + " refused: " + other +
                                   " is not on this agent's allow list"))
      << f.agent->log.All();
  // A malformed address is refused with the normalisation error.
  auto bad = f.server.mgr.Endpoint(7, "tcp", "127.0.0.1:33a06");
  // This one fails in Endpoint itself, before a port exists or the agent is asked.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid port in \"127.0.0.1:33a06\"");
  // Neither refusal costs the agent its control connection.
  EXPECT_TRUE(f.server.mgr.Status(7).online);
}

TEST(AgentForward, TwoAgentsWithTheSameTargetGetDifferentPorts) {
  ForwardSetup f;
  f.server.SetKey("bva_second", 8);
  // Declared after f, so this agent stops before the server does.
  RunningAgent second(ClientFor(f.server, "bva_second", {f.db.Addr()}));
  ASSERT_TRUE(f.server.WaitOnline(8));
  int a = f.Port(7, f.db.Addr());
  int b = f.Port(8, f.db.Addr());
  // A port stands for an agent and a target together. Sharing it by target alone would send one
  // agent's connections through the other.
  EXPECT_NE(a, b);
  EXPECT_EQ(f.db.Query(b, "SELECT 2").out, "2\n");
}

TEST(AgentForward, AStreamIdOfAnotherAgentIsUnknown) {
  ForwardSetup f;
  // Agent 5 is spoken by hand: it receives the order and another agent tries to take its stream.
  f.server.SetKey("bva_hand", 5);
  auto ws = DialRaw(f.server, "bva_hand");
  ASSERT_TRUE(ws);
  Message hello = HelloMessage();
  ASSERT_TRUE(SendMessage(**ws, hello));
  // The server's answer to the hello is read first, so that the agent is registered before an
  // endpoint is asked for.
  ASSERT_TRUE((*ws)->Receive());
  auto ep = f.server.mgr.Endpoint(5, "tcp", f.db.Addr());
  ASSERT_TRUE(ep);
  ToolRun client;
  // The query needs its own thread: it blocks until the order is answered, and this test is the
  // one that answers it.
  std::thread mysql([&] { client = f.db.Query(ep->second, "SELECT 'taken by the right agent'"); });
  Message open;
  for (;;) {
    auto m = (*ws)->Receive();
    ASSERT_TRUE(m) << m.error().Message();
    open = *Decode(m->data);
    // Other messages may arrive on the control connection before the order and are passed over.
    if (open.type == "open") break;
  }
  EXPECT_EQ(open.net, "tcp");
  EXPECT_EQ(open.addr, f.db.Addr());
  // The id is 32 lower-case hexadecimal digits, which is 128 bits.
  EXPECT_EQ(open.id.size(), 32u);
  EXPECT_EQ(open.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Agent 7's key with agent 5's stream id.
  std::string answer =
      RawHTTP(f.server.port, UpgradeRequest("/api/agent/stream?id=" + open.id, "Bearer bva_fwd"));
  // The key is valid and the id is pending, but they belong to different agents. The answer is the
  // same as for an id that does not exist, so agent 7 learns nothing about the streams of agent 5.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_NE(answer.find("unknown stream"), std::string::npos);
  // Agent 5 refuses the order: the client gets the agent's text.
  Message err;
  err.type = "error";
  err.id = open.id;
  err.error = "no such database here";
  ASSERT_TRUE(SendMessage(**ws, err));
  // The thread writes client, so it may be read only after the join.
  mysql.join();
  EXPECT_NE(client.err.find("ERROR 1105"), std::string::npos) << client.err;
  EXPECT_NE(client.err.find("Brevane agent: no such database here"), std::string::npos) << client.err;
  // The id is no longer pending, even for its own agent.
  answer = RawHTTP(f.server.port, UpgradeRequest("/api/agent/stream?id=" + open.id, "Bearer bva_hand"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
}

TEST(AgentForward, AnOrderLeftUnansweredFailsAfterTwentySecondsAndItsStreamIsThenUnknown) {
  ForwardSetup f;
  f.server.SetKey("bva_mute", 6);
  auto ws = DialRaw(f.server, "bva_mute");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(SendMessage(**ws, HelloMessage()));
  ASSERT_TRUE((*ws)->Receive());
  auto ep = f.server.mgr.Endpoint(6, "tcp", f.db.Addr());
  ASSERT_TRUE(ep);
  ToolRun client;
  std::thread mysql([&] { client = f.db.Query(ep->second, "SELECT 1"); });
  Message open;
  do {
    auto m = (*ws)->Receive();
    ASSERT_TRUE(m) << m.error().Message();
    open = *Decode(m->data);
  } while (open.type != "open");
  // Taken when the order has arrived, slightly after the server began to count its 20 seconds; the
  // lower limit of 19 s allows for that.
  auto asked = std::chrono::steady_clock::now();
  mysql.join();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 19s);
  EXPECT_NE(client.err.find("ERROR 1105"), std::string::npos) << client.err;
  EXPECT_NE(client.err.find("Brevane agent: the agent did not open the connection in time"),
            std::string::npos)
      << client.err;
  // An agent that answers after the time-out finds its id gone and cannot attach a stream to a
  // client that has already been told of the failure.
  std::string late =
      RawHTTP(f.server.port, UpgradeRequest("/api/agent/stream?id=" + open.id, "Bearer bva_mute"));
  EXPECT_TRUE(late.starts_with("HTTP/1.1 404")) << late;
  // A missed order fails that one connection, while the agent stays signed in.
  EXPECT_TRUE(f.server.mgr.Status(6).online);
}

// A blocking loopback client of a forwarded port.
int ConnectForwarded(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // With this limit a recv on a silent connection returns -1 after 20 s instead of hanging the
  // test. Callers can so tell a real close, which gives 0, from a time-out. The caller closes the
  // descriptor.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(AgentForward, AStreamFrameOverTheLimitEndsThatConnectionOnly) {
  AgentServer s;
  s.SetKey("bva_hand", 5);
  auto control = DialRaw(s, "bva_hand");
  ASSERT_TRUE(control);
  ASSERT_TRUE(SendMessage(**control, HelloMessage()));
  ASSERT_TRUE((*control)->Receive());
  // Nothing has to listen on this address: the test plays the agent and never connects to it.
  auto ep = s.mgr.Endpoint(5, "tcp", "127.0.0.1:3306");
  ASSERT_TRUE(ep);
  // The order is sent because a client connects to the port; without this line the loop below
  // would wait for it in vain.
  int fd = ConnectForwarded(ep->second);
  Message open;
  do {
    auto m = (*control)->Receive();
    ASSERT_TRUE(m);
    open = *Decode(m->data);
  } while (open.type != "open");
  auto stream = DialRaw(s, "bva_hand", "/api/agent/stream?id=" + open.id);
  ASSERT_TRUE(stream) << stream.error().Message();
  // The largest frame passes whole to the client.
  std::string largest(kStreamLimit, 'z');
  // A payload of exactly kStreamLimit bytes is still allowed, which fixes the limit as inclusive.
  ASSERT_TRUE((*stream)->Send(largest, true));
  std::string got;
  char buf[65536];
  // TCP may deliver the frame in pieces of any size, so it is collected until the full length is
  // there.
  while (got.size() < largest.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, largest);
  EXPECT_EQ(s.mgr.Status(5).streams, 1);
  // One byte more ends the forwarded connection, and nothing of it reaches the client.
  (void)(*stream)->Send(std::string(kStreamLimit + 1, 'y'), true);
  ssize_t n;
  size_t more = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) more += static_cast<size_t>(n);
  // 0 means that the server closed the connection; the receive time-out would have given -1 and
  // also ended the loop.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(more, 0u);
  ::close(fd);
  // The stream's count must come back to zero, while the control connection of the same agent
  // stays up.
  EXPECT_TRUE(testutil::WaitFor([&] { return s.mgr.Status(5).streams == 0; }));
  EXPECT_TRUE(s.mgr.Status(5).online);
}

TEST(AgentForward, DisconnectCutsARunningForwardedSessionAndClosesThePort) {
  ForwardSetup f;
  int port = f.Port(7, f.db.Addr());
  auto ctx = base::WithTimeout(base::Background(), 120s);
  // The sleep keeps the session open far longer than the 60 s allowed below, so a quick end can
  // only come from Disconnect. The context's 120 s is a last limit in case the client hangs.
  execx::Cmd cmd(ctx, "mariadb", f.db.Args(port, {"-N", "-B", "-e", "SELECT 'started'; SELECT SLEEP(100)"}));
  // The client's own variables are added to the inherited environment, since SetEnv receives the
  // full list.
  auto env = execx::Environ();
  for (auto& e : f.db.Env()) env.push_back(e);
  cmd.SetEnv(env);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  ASSERT_TRUE(cmd.Start());
  // Disconnect must meet a running session, so the test waits until the stream is counted.
  ASSERT_TRUE(testutil::WaitFor([&] { return f.server.mgr.Status(7).streams == 1; })) << f.server.log.All();
  auto started = std::chrono::steady_clock::now();
  // The key goes first, so that the agent cannot sign in again with it once it has been cut off.
  f.server.DropKey("bva_fwd");
  f.server.mgr.Disconnect(7);
  auto st = cmd.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_FALSE(st) << "the session went on after Disconnect";
  EXPECT_NE(cmd.ExitCode(), 0) << err.str;
  EXPECT_FALSE(f.server.mgr.Status(7).online);
  // The port is gone with the agent's key.
  ToolRun r = f.db.Query(port, "SELECT 1");
  EXPECT_NE(r.code, 0);
  // Error 1105 is what an open port answers when its agent is away. A failure without it shows
  // that nothing is listening any more.
  EXPECT_EQ(r.err.find("ERROR 1105"), std::string::npos) << "the closed port still answered: " << r.err;
}

TEST(AgentForward, GarbageFromAForwardedClientEndsOnlyThatConnection) {
  ForwardSetup f;
  int port = f.Port(7, f.db.Addr());
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A packet of the protocol's framing whose content is no handshake answer.
    std::string junk = std::string("\x64\x00\x00\x01", 4) + std::string(100, '\x17');
    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    // The database answers the garbage by closing: read to the end.
    char buf[4096];
    ssize_t n;
    // The server speaks first in this protocol, so its greeting is read and dropped here along
    // with any error, up to the close.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    // A negative value would mean that the 20 s passed or the connection was reset, not that it
    // was closed in order.
    EXPECT_EQ(n, 0) << "the connection was not closed";
    ::close(fd);
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return f.server.mgr.Status(7).streams == 0; }));
  // A new connection over the same port proves that the listener and the agent both survived.
  EXPECT_EQ(f.db.Query(port, "SELECT 'still fine'").out, "still fine\n");
  EXPECT_TRUE(f.server.mgr.Status(7).online);
}

TEST(AgentForward, AConnectionWhileTheAgentIsHeldWaitsForTheHold) {
  ForwardSetup f;
  int port = f.Port(7, f.db.Addr());
  ASSERT_TRUE(f.agent->Stop());
  ASSERT_TRUE(f.server.WaitOnline(7, false));
  // Held and never back: the connection waits out the hold, then fails as offline.
  f.server.mgr.Hold(7, 3s);
  auto started = std::chrono::steady_clock::now();
  ToolRun r = f.db.Query(port, "SELECT 1");
  // The hold lasts 3 s but began just before the clock was read, so half a second of tolerance is
  // left.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_NE(r.err.find("Brevane agent: the agent is offline"), std::string::npos) << r.err;
  // Held and back: the waiting connection goes through once the agent has reconnected.
  f.server.mgr.Hold(7, 60s);
  ToolRun r2;
  // The client starts before the agent does. Whether it connects before or after the sign-in, the
  // 60 s hold covers it, so the test does not depend on which is faster.
  std::thread client([&] { r2 = f.db.Query(port, "SELECT 'after the restart'"); });
  // The assignment also destroys the agent stopped above. The new one uses the same key and so
  // takes the place of agent 7, and the port handed out earlier stays valid.
  f.agent = std::make_unique<RunningAgent>(ClientFor(f.server, "bva_fwd", {f.db.Addr()}));
  client.join();
  EXPECT_EQ(r2.code, 0) << r2.err;
  EXPECT_EQ(r2.out, "after the restart\n");
}

TEST(AgentForward, CloseClosesThePortOfAnAgentThatIsAlreadyOffline) {
  ForwardSetup f;
  int port = f.Port(7, f.db.Addr());
  ASSERT_TRUE(f.agent->Stop());
  ASSERT_TRUE(f.server.WaitOnline(7, false));
  // Shows that the port is still open at this point, so its closing below is the work of Close and
  // not of the agent's departure.
  EXPECT_NE(f.db.Query(port, "SELECT 1").err.find("the agent is offline"), std::string::npos);
  f.server.mgr.Close();
  auto r = f.db.Query(port, "SELECT 1");
  EXPECT_NE(r.code, 0);
  // As after Disconnect, a missing 1105 tells a closed port from one that answers with an error.
  EXPECT_EQ(r.err.find("ERROR 1105"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace brevane::agent
