// Control connections between a real agent Client and a Manager behind an in-process HTTP(S)
// server on loopback: registration, refusals, replacement, disconnection and reconnection.

#include <gtest/gtest.h>

#include "internal/agent/agent_test_harness.h"
#include "internal/base/timeutil.h"

namespace brevane::agent {
namespace {

using namespace testing;

TEST(AgentSession, AClientConnectsAndShowsOnlineWithWhatItReported) {
  AgentServer s;
  s.SetKey("bva_one", 7);
  std::vector<int64_t> hellos;
  std::mutex hello_mu;
  // A key is registered but nobody has connected yet; asking for the status of such an agent is no
  // error.
  EXPECT_EQ(s.mgr.Status(7).online, false);
  RunningAgent a(
      ClientFor(s, "bva_one", {"127.0.0.1:3306", "localhost:3306", "unix:/run/mysqld/mysqld.sock"}));
  ASSERT_TRUE(s.WaitOnline(7)) << s.log.All() << a.log.All();
  Info i = s.mgr.Status(7);
  EXPECT_TRUE(i.online);
  EXPECT_EQ(i.version, "1.2.3");
  EXPECT_EQ(i.os, "linux/amd64");
  // Zeroed and one byte larger than the length passed below, so the name is terminated even if it
  // had to be cut.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(i.hostname, host);
  ASSERT_TRUE(i.allow);
  EXPECT_EQ(*i.allow, (std::vector<std::string>{"127.0.0.1:3306", "unix:/run/mysqld/mysqld.sock"}));
  EXPECT_TRUE(i.remote_addr.starts_with("127.0.0.1:")) << i.remote_addr;
  EXPECT_EQ(i.streams, 0);
  EXPECT_NE(i.since, TimePoint{});
  EXPECT_EQ(s.mgr.Online(), std::vector<int64_t>{7});
  ASSERT_TRUE(s.log.WaitFor("agent #7 connected from 127.0.0.1:"));
  EXPECT_TRUE(s.log.Has("(" + std::string(host) + ", linux/amd64, Brevane 1.2.3)")) << s.log.All();
  EXPECT_TRUE(
      a.log.WaitFor("connected to " + s.url +
                    " (may connect to: 127.0.0.1:3306, unix:/run/mysqld/mysqld.sock; physical backups: off, "
                    "see --allow-physical; SQL Server backup folder: off, see --allow-mssql-dir)"))
      << a.log.All();
  // A never-connected agent has the zero information.
  Json zero = s.mgr.Status(8);
  EXPECT_EQ(zero["online"], false);
  EXPECT_TRUE(zero["allow"].is_null());
  EXPECT_TRUE(zero["caps"].is_null());
  EXPECT_EQ(zero["streams"], 0);
  // A stop asked for from outside ends Run without an error, unlike the restart of a self-update.
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(s.WaitOnline(7, false));
  EXPECT_TRUE(s.log.WaitFor("agent #7 disconnected"));
}

TEST(AgentSession, HooksHearOfEachRegistrationWithTheHelloUpdateReport) {
  // Declared before the server because its hooks write here; the server is then destroyed first.
  std::mutex mu;
  std::vector<std::string> calls;
  AgentServer s(nullptr, [&](Manager& m) {
    m.OnHello = [&](int64_t id, const Info& i) {
      std::lock_guard lk(mu);
      calls.push_back(fmt::format("hello {} {}", id, i.version));
    };
    m.OnReport = [&](int64_t id, const Info&, const std::optional<UpdateReport>& r, bool hello) {
      std::lock_guard lk(mu);
      calls.push_back(fmt::format("report {} {} {}", id, r ? r->problem : "-", hello));
    };
  });
  s.SetKey("bva_raw", 3);
  // The test plays the agent itself over a bare websocket, which lets it choose each message and
  // its moment.
  auto ws = DialRaw(s, "bva_raw");
  ASSERT_TRUE(ws) << ws.error().Message();
  Message hello = HelloMessage("2.0.0");
  hello.caps = Caps{};
  hello.caps->update = UpdateReport{};
  hello.caps->update->problem = "none yet";
  ASSERT_TRUE(SendMessage(**ws, hello));
  // Waiting for the welcome makes sure the hello has been handled before the state report is sent.
  auto welcome = (*ws)->Receive();
  ASSERT_TRUE(welcome) << welcome.error().Message();
  auto w = Decode(welcome->data);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, "welcome");
  // This is the server's version; the hello carried 2.0.0.
  EXPECT_EQ(w->version, "9.9.9");
  // An update report replaces only the update part of the abilities.
  Message st;
  st.type = "update_state";
  st.report = UpdateReport{};
  st.report->problem = "later";
  ASSERT_TRUE(SendMessage(**ws, st));
  // Sending does not wait for the hooks, so the third call has to be awaited before the list is
  // compared.
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lk(mu);
    return calls.size() >= 3;
  }));
  {
    std::lock_guard lk(mu);
    // The exact list fixes the order too: the hello hook runs before the report hook, and the last
    // flag is true only for the report that came inside the hello.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"hello 3 2.0.0", "report 3 none yet true", "report 3 later false"}));
  }
  Info i = s.mgr.Status(3);
  ASSERT_TRUE(i.caps && i.caps->update);
  EXPECT_EQ(i.caps->update->problem, "later");
  EXPECT_FALSE(i.caps->physical);
  EXPECT_FALSE(i.allow);  // a hello without an allow list
}

TEST(AgentSession, KeysAreCheckedBeforeTheUpgradeWithPlainTextRefusals) {
  AgentServer s;
  s.SetKey("bva_good", 1);
  struct Case {
    std::string path, auth, want_status, want_body;
  };
  // The scheme word is case-sensitive, so "bearer" counts as no key, while spaces around the key
  // are trimmed. On the stream path a bad key gives 401 and a good one 404, which shows that the
  // key is checked before the stream is looked up.
  const Case cases[] = {
      {"/api/agent/connect", "", "HTTP/1.1 401", "agent key required"},
      {"/api/agent/connect", "Bearer ", "HTTP/1.1 401", "agent key required"},
      {"/api/agent/connect", "bearer bva_good", "HTTP/1.1 401", "agent key required"},
      {"/api/agent/connect", "Bearer bva_wrong", "HTTP/1.1 401", "invalid agent key"},
      {"/api/agent/stream?id=abc", "", "HTTP/1.1 401", "agent key required"},
      {"/api/agent/stream?id=abc", "Bearer bva_wrong", "HTTP/1.1 401", "invalid agent key"},
      {"/api/agent/stream?id=abc", "Bearer  bva_good ", "HTTP/1.1 404", "unknown stream"},
      {"/api/agent/stream", "Bearer bva_good", "HTTP/1.1 404", "unknown stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " [" + c.auth + "]");
    // The request is sent as plain text so that the status line, headers and body of the refusal
    // can be read as they are.
    std::string answer = RawHTTP(s.port, UpgradeRequest(c.path, c.auth));
    EXPECT_TRUE(answer.starts_with(c.want_status)) << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + c.want_body + "\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("text/plain"), std::string::npos) << answer;
  }
  EXPECT_TRUE(s.mgr.Online().empty());
}

TEST(AgentSession, AClientWithAWrongKeyIsToldTheServerRefusedItAndRetries) {
  AgentServer s;
  RunningAgent a(ClientFor(s, "bva_unknown", {"*"}));
  ASSERT_TRUE(
      a.log.WaitFor("disconnected: the server refused the agent (wrong or revoked key, or the URL is not a "
                    "Brevane server) — reconnecting in 2s"))
      << a.log.All();
  // Once the key is known the next attempt connects.
  s.SetKey("bva_unknown", 4);
  // The pauses are 2 s and then 4 s. Even if the key arrives just after the second attempt was
  // refused, the third comes about 6 s after the first refusal, within the 10 s allowed.
  EXPECT_TRUE(s.WaitOnline(4, true, 10s)) << a.log.All();
}

TEST(AgentSession, AConnectionThatSendsNoHelloIsClosedAfterFifteenSeconds) {
  AgentServer s;
  s.SetKey("bva_quiet", 5);
  // The test runs in real time against the default, so a changed default should fail here and not
  // in the time limits below.
  ASSERT_EQ(s.mgr.hello_timeout, std::chrono::seconds(15));
  auto ws = DialRaw(s, "bva_quiet");
  ASSERT_TRUE(ws) << ws.error().Message();
  // Taken after the upgrade, when the server's own timer may already be running; the lower limit
  // is therefore 14 s and not 15.
  auto started = std::chrono::steady_clock::now();
  (*ws)->SetReadTimeout(40s);
  auto r = (*ws)->Receive();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(r) << "the server sent something before a hello";
  EXPECT_GE(waited, 14s);
  // The read above would give up by itself after 40 s, so ending before 35 s means that the server
  // closed the connection.
  EXPECT_LT(waited, 35s);
  EXPECT_FALSE(s.mgr.Status(5).online);
  EXPECT_TRUE(s.log.WaitFor("agent #5: no \"hello\" from 127.0.0.1:")) << s.log.All();
}

TEST(AgentSession, AFirstMessageOtherThanHelloClosesTheConnectionWithoutAnAnswer) {
  AgentServer s;
  s.SetKey("bva_rude", 6);
  // Three ways to go wrong: a known message of the wrong type, text that is not JSON, and JSON
  // without a type.
  for (std::string first : {std::string(R"({"type":"pong"})"), std::string("not json"), std::string("{}")}) {
    SCOPED_TRACE(first);
    auto ws = DialRaw(s, "bva_rude");
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE((*ws)->Send(first, false));
    (*ws)->SetReadTimeout(10s);
    auto r = (*ws)->Receive();
    EXPECT_FALSE(r);
    if (!r) {
      // A deadline error would mean only that the 10 s read limit passed with the connection still
      // open.
      EXPECT_NE(r.error().kind(), base::ErrorKind::kDeadline) << r.error().Message();
    }
  }
  EXPECT_FALSE(s.mgr.Status(6).online);
  EXPECT_EQ(s.log.Count("agent #6: the first message from 127.0.0.1:"), 3) << s.log.All();
}

TEST(AgentSession, AControlMessageOverTheLimitOrMalformedEndsOnlyThatAgent) {
  AgentServer s;
  s.SetKey("bva_good", 1);
  s.SetKey("bva_big", 2);
  s.SetKey("bva_bad", 3);
  // The bystander: it stays connected through both cases and is checked at the end.
  RunningAgent good(ClientFor(s, "bva_good", {"*"}));
  ASSERT_TRUE(s.WaitOnline(1));
  struct Case {
    std::string key;
    int64_t id;
    std::string payload;
    std::string want_log;
  };
  // The first payload is one byte over the limit, the smallest that must be refused for its size.
  // The second is short enough but breaks off in the middle of the JSON.
  const Case cases[] = {
      {"bva_big", 2, std::string(kControlLimit + 1, ' '), "agent #2: websocket: message too big"},
      {"bva_bad", 3, "{\"type\":", "agent #3: invalid agent message: "},
  };
  for (const auto& c : cases) {
    auto ws = DialRaw(s, c.key);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(SendMessage(**ws, HelloMessage()));
    ASSERT_TRUE((*ws)->Receive());  // welcome
    ASSERT_TRUE(s.WaitOnline(c.id));
    (void)(*ws)->Send(c.payload, false);
    // The payload is sent only after registration, so this waits for a change from online to
    // offline and not for a state that already held.
    EXPECT_TRUE(s.WaitOnline(c.id, false)) << c.key;
    EXPECT_TRUE(s.log.WaitFor(c.want_log)) << s.log.All();
    EXPECT_TRUE(s.log.WaitFor(fmt::format("agent #{} disconnected", c.id)));
  }
  EXPECT_TRUE(s.mgr.Status(1).online);
  // The ends of agents 2 and 3 are already in the log by now, so a line about agent 1 would have
  // to come from one of their failures.
  EXPECT_EQ(s.log.Count("agent #1 disconnected"), 0);
}

TEST(AgentSession, ASecondConnectionOfTheSameAgentReplacesTheFirstQuietly) {
  AgentServer s;
  s.SetKey("bva_twice", 9);
  auto first = DialRaw(s, "bva_twice");
  ASSERT_TRUE(first);
  ASSERT_TRUE(SendMessage(**first, HelloMessage("1.0.0")));
  ASSERT_TRUE((*first)->Receive());
  ASSERT_TRUE(s.WaitOnline(9));
  auto second = DialRaw(s, "bva_twice");
  ASSERT_TRUE(second);
  ASSERT_TRUE(SendMessage(**second, HelloMessage("2.0.0")));
  // Once this welcome is here the second connection is the registered one, and the first is due to
  // be closed.
  auto welcome = (*second)->Receive();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(Decode(welcome->data)->type, "welcome");
  // The first connection is closed by the server.
  (*first)->SetReadTimeout(10s);
  auto r = (*first)->Receive();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind(), base::ErrorKind::kDeadline) << r.error().Message();
  EXPECT_EQ(s.mgr.Status(9).version, "2.0.0");
  EXPECT_TRUE(s.mgr.Status(9).online);
  EXPECT_EQ(s.log.Count("agent #9 connected from"), 2);
  // Being replaced is not a disconnection: two connects are logged so far and no end, since the
  // agent was never away.
  EXPECT_EQ(s.log.Count("agent #9 disconnected"), 0) << s.log.All();
  // The registered one logs its end.
  (*second)->Close();
  EXPECT_TRUE(s.log.WaitFor("agent #9 disconnected"));
  // Still one line after both connections have ended, so the first did not log its end late
  // either.
  EXPECT_EQ(s.log.Count("agent #9 disconnected"), 1);
}

TEST(AgentSession, DisconnectDropsTheAgentAndRefusesAHandshakeInProgress) {
  AgentServer s;
  s.SetKey("bva_gone", 11);
  RunningAgent a(ClientFor(s, "bva_gone", {"*"}));
  ASSERT_TRUE(s.WaitOnline(11));
  // A raw connection of the same agent that passed the key check but has not said hello yet.
  auto pending = DialRaw(s, "bva_gone");
  ASSERT_TRUE(pending);
  // The key goes first. In the other order the running client could reconnect with a key that is
  // still valid.
  s.DropKey("bva_gone");
  s.mgr.Disconnect(11);
  // No waiting here: the agent must be offline by the time Disconnect returns.
  EXPECT_FALSE(s.mgr.Status(11).online);
  ASSERT_TRUE(SendMessage(**pending, HelloMessage()));
  (*pending)->SetReadTimeout(10s);
  auto r = (*pending)->Receive();
  EXPECT_FALSE(r) << "a hello after Disconnect was welcomed";
  EXPECT_FALSE(s.mgr.Status(11).online);
  // The client tries again and is refused: the key is gone.
  EXPECT_TRUE(a.log.WaitFor("disconnected: the server refused the agent")) << a.log.All();
  EXPECT_FALSE(s.mgr.Status(11).online);
}

TEST(AgentSession, AfterCloseNewConnectionsAreClosedAtTheirHello) {
  AgentServer s;
  s.SetKey("bva_late", 12);
  // Closed before the dial, yet the upgrade below still succeeds; the refusal comes at the hello.
  s.mgr.Close();
  auto ws = DialRaw(s, "bva_late");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(SendMessage(**ws, HelloMessage()));
  (*ws)->SetReadTimeout(10s);
  EXPECT_FALSE((*ws)->Receive());
  EXPECT_FALSE(s.mgr.Status(12).online);
  auto ep = s.mgr.Endpoint(12, "tcp", "127.0.0.1:3306");
  ASSERT_FALSE(ep);
  // After Close the reason given is the shutdown, not that the agent is offline.
  EXPECT_EQ(ep.error().Message(), "shutting down");
}

TEST(AgentSession, PingsComeAtTheIntervalAndEachIsAnsweredOnce) {
  // Shortened so that three pings arrive in about half a second.
  AgentServer s(nullptr, [](Manager& m) { m.ping_interval = 150ms; });
  s.SetKey("bva_ping", 13);
  auto ws = DialRaw(s, "bva_ping");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(SendMessage(**ws, HelloMessage()));
  int pings = 0;
  auto seen_before = s.mgr.Status(13).last_seen;
  // The welcome comes through the same loop and is passed over, because only pings are counted and
  // answered.
  while (pings < 3) {
    auto m = (*ws)->Receive();
    ASSERT_TRUE(m) << m.error().Message();
    auto d = Decode(m->data);
    ASSERT_TRUE(d);
    if (d->type == "ping") {
      ++pings;
      Message pong;
      pong.type = "pong";
      ASSERT_TRUE(SendMessage(**ws, pong));
    }
  }
  // Each pong refreshes the time the agent was last heard from.
  EXPECT_TRUE(testutil::WaitFor([&] { return s.mgr.Status(13).last_seen > seen_before; }));
  EXPECT_TRUE(s.mgr.Status(13).online);
}

TEST(AgentSession, TheClientAnswersEveryPingWithExactlyOnePong) {
  // A server of the test's own that counts pongs per ping on the agent's control connection.
  std::mutex mu;
  std::vector<std::string> got;
  std::shared_ptr<httpx::WebSocket> agent_ws;
  httpx::ServeMux mux;
  // The handler plays the server for one control connection: it reads the hello, welcomes the
  // agent, sends its pings and then only listens.
  mux.Handle("GET /api/agent/connect", [&](httpx::ResponseWriter& w, httpx::Request& r) {
    auto ws = httpx::UpgradeWebSocket(w, r);
    if (!ws) return;
    auto hello = (*ws)->Receive();
    if (!hello) return;
    Message welcome;
    welcome.type = "welcome";
    (void)(*ws)->Send(Encode(welcome), false);
    // Sent back to back without waiting for answers, so a client that answered several pings with
    // one pong would show up in the count.
    for (int i = 0; i < 3; ++i) {
      Message ping;
      ping.type = "ping";
      (void)(*ws)->Send(Encode(ping), false);
    }
    (*ws)->SetReadTimeout(2s);
    // Goes on reading past the third pong until 2 s pass in silence, which is how a surplus pong
    // would be caught.
    for (;;) {
      auto m = (*ws)->Receive();
      if (!m) break;
      std::lock_guard lk(mu);
      got.push_back(Decode(m->data)->type);
    }
  });
  httpx::ServerOptions o;
  o.addr = "127.0.0.1:0";
  httpx::Server srv(o, mux.AsHandler());
  // Port 0 lets the system choose, so Addr gives the usable port only after Listen.
  ASSERT_TRUE(srv.Listen());
  // Serve blocks until the server is closed, hence the thread of its own.
  std::thread t([&] { (void)srv.Serve(); });
  Client c;
  c.server = "http://" + srv.Addr();
  c.key = "bva_x";
  c.allow = *ParseAllowList({"*"});
  {
    // The scope ends the agent before the server is closed. The disconnect line appears once the
    // handler is done, and stopping the agent then keeps a second session from adding pongs.
    RunningAgent a(std::move(c));
    ASSERT_TRUE(a.log.WaitFor("disconnected: ")) << a.log.All();
  }
  srv.Close();
  t.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"pong", "pong", "pong"}));
}

TEST(AgentSession, ReconnectionPausesDoubleToAMinuteAndStartAgainAfterALongSession) {
  AgentServer s;
  base::FakeClock clock(base::TimePoint(std::chrono::hours(24 * 365 * 50)));
  Client c = ClientFor(s, "bva_later", {"*"});
  // The client keeps a plain pointer, so the clock is declared before the running agent and
  // outlives it.
  c.clock = &clock;
  RunningAgent a(std::move(c));
  // Doubling from 2 s reaches 32 s at the fifth pause; the sixth would be 64 s and is cut to the
  // limit of one minute, where it stays.
  const char* waits[] = {"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  int n = 0;
  for (const char* w : waits) {
    ++n;
    // The line is written before the pause begins; the fake clock then moves past the pause.
    ASSERT_TRUE(a.log.WaitFor("— reconnecting in ", n)) << a.log.All();
    // The pause must have begun before the clock moves. Advancing too early would spend the minute
    // before the sleep started, and the agent would then wait for a time that never comes.
    ASSERT_TRUE(clock.WaitForSleepers(1, 20s)) << a.log.All();
    EXPECT_EQ(a.log.Count("— reconnecting in "), n) << a.log.All();
    EXPECT_TRUE(a.log.Lines().back().ends_with(std::string("— reconnecting in ") + w)) << a.log.All();
    // The seventh pause is left standing, so that the key can be made valid before the next
    // attempt.
    if (n == static_cast<int>(std::size(waits))) break;
    // One minute is the longest pause, so the same step ends each of them.
    clock.Advance(std::chrono::minutes(1));
  }
  // The key becomes valid; the agent connects, stays five minutes and is dropped: the next pause
  // is 2 s whatever the schedule had reached.
  s.SetKey("bva_later", 14);
  // Ends the seventh pause; the attempt that follows finds the key valid.
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(s.WaitOnline(14)) << a.log.All();
  clock.Advance(std::chrono::minutes(5));
  s.mgr.Disconnect(14);
  // n is still 7 from the loop, so this waits for the eighth such line, the one after the long
  // session.
  ASSERT_TRUE(a.log.WaitFor("— reconnecting in ", n + 1)) << a.log.All();
  EXPECT_TRUE(a.log.Lines().back().ends_with("— reconnecting in 2s")) << a.log.All();
}

TEST(AgentSession, AnUpgradeThatIsNeverAnsweredFailsAfterTheDialTimeout) {
  // A listener that takes connections into its backlog and never answers them.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind and getsockname reads it back into
  // the same structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes TCP connections into the backlog without any accept, so the client
  // connects at once and is left waiting for the answer to its upgrade.
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  Client c;
  c.server = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  c.key = "bva_k";
  c.allow = *ParseAllowList({"*"});
  auto started = std::chrono::steady_clock::now();
  RunningAgent a(std::move(c));
  ASSERT_TRUE(a.log.WaitFor("— reconnecting in 2s", 1, 60s)) << a.log.All();
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower limit shows that the attempt waited for its timeout and did not fail at once; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(waited, 19s);
  EXPECT_LT(waited, 40s);
  EXPECT_FALSE(a.log.Has("connected to "));
  // Stopping works cleanly even though the agent never had a connection.
  EXPECT_TRUE(a.Stop());
  ::close(fd);
}

TEST(AgentSession, RunRefusesABadConfigurationAtOnce) {
  struct Case {
    std::string server, mssql_dir, ca_file, want_prefix;
  };
  // Each row has one bad setting. Plain http is refused here for a remote host name, while the
  // other tests use it freely with 127.0.0.1.
  const Case cases[] = {
      {"ftp://h", "", "", "invalid server URL \"ftp://h\" (expected https://host[:port])"},
      {"http://backup.example.com", "", "", "the server URL \"http://backup.example.com\" uses plain http"},
      {"https://127.0.0.1:1", "relative/dir", "",
       "--allow-mssql-dir must be an absolute path: \"relative/dir\""},
      {"https://127.0.0.1:1", "", "/nonexistent/ca.pem", "the CA file of the server's certificate: "},
  };
  for (const auto& c : cases) {
    Client cl;
    cl.server = c.server;
    cl.key = "bva_k";
    cl.mssql_dir = c.mssql_dir;
    cl.ca_file = c.ca_file;
    cl.allow = *ParseAllowList({"*"});
    // Called directly on the test's thread: a configuration error must return from Run, where a
    // failed connection would go into the reconnect loop and hang the test.
    auto st = cl.Run(base::Background());
    ASSERT_FALSE(st) << c.server;
    EXPECT_TRUE(st.error().Message().starts_with(c.want_prefix)) << st.error().Message();
  }
}

TEST(AgentSession, OverTLSTheClientTrustsAGivenCAFileOrAPinnedFingerprintOnly) {
  testutil::TempDir dir;
  TestCert cert = MakeCert(dir.str());
  // A second certificate, unrelated to the one the server presents, supplies the wrong CA file and
  // the wrong fingerprint.
  TestCert other = MakeCert(dir.str(), "other");
  AgentServer s(&cert);
  ASSERT_TRUE(s.url.starts_with("https://"));
  s.SetKey("bva_tls", 21);
  auto pin = httpx::CertFingerprint(cert.pem);
  ASSERT_TRUE(pin);
  auto wrong_pin = httpx::CertFingerprint(other.pem);
  ASSERT_TRUE(wrong_pin);
  struct Case {
    std::string name, ca_file, pin;
    bool connects;
  };
  // Either setting is enough alone. With neither, the system's trust decides and does not know the
  // test certificate; with a wrong one, the connection fails as well.
  const Case cases[] = {
      {"CA file", cert.cert, "", true},
      {"pinned fingerprint", "", *pin, true},
      {"system trust only", "", "", false},
      {"another CA", other.cert, "", false},
      {"another fingerprint", "", *wrong_pin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = ClientFor(s, "bva_tls", {"*"});
    cl.ca_file = c.ca_file;
    cl.pin_sha256 = c.pin;
    RunningAgent a(std::move(cl));
    if (c.connects) {
      EXPECT_TRUE(s.WaitOnline(21)) << a.log.All();
      EXPECT_TRUE(a.log.WaitFor("connected to https://127.0.0.1:"));
    } else {
      // A certificate that is not trusted is treated like any failed attempt: the client logs it,
      // pauses and would try again.
      EXPECT_TRUE(a.log.WaitFor("— reconnecting in 2s")) << a.log.All();
      EXPECT_FALSE(a.log.Has("connected to ")) << a.log.All();
      EXPECT_FALSE(s.mgr.Status(21).online);
    }
    EXPECT_TRUE(a.Stop());
    // All cases share agent 21, so the last one must be offline before the next starts, or its
    // registration could pass for the new one.
    EXPECT_TRUE(s.WaitOnline(21, false));
  }
}

}  // namespace
}  // namespace brevane::agent

namespace brevane::agent {
namespace {

using namespace testing;

TEST(AgentRequest, AStreamHandedToACallerCountsAsATransferUntilClosedAndDisconnectCutsIt) {
  AgentServer s;
  s.SetKey("bva_files", 15);
  auto control = DialRaw(s, "bva_files");
  ASSERT_TRUE(control);
  ASSERT_TRUE(SendMessage(**control, HelloMessage()));
  ASSERT_TRUE((*control)->Receive());
  ASSERT_TRUE(s.WaitOnline(15));
  // Starts as a failure because a result needs some value; the thread below overwrites it, and it
  // is read only after the join.
  base::Result<std::unique_ptr<StreamConn>> conn = base::Fail(base::ErrorKind::kUnknown, "not yet");
  // Request returns only when the agent has opened the stream, and this test is also the agent, so
  // the caller needs a thread of its own.
  std::thread caller([&] {
    Message order;
    order.type = "file";
    order.file = FileRequest{};
    order.file->op = "stat";
    order.file->name = "brevane-x.bak";
    conn = s.mgr.Request(15, order);
  });
  Message got;
  // A ping may come before the order; anything that is not the order is skipped.
  do {
    auto m = (*control)->Receive();
    ASSERT_TRUE(m);
    got = *Decode(m->data);
  } while (got.type != "file");
  ASSERT_TRUE(got.file);
  EXPECT_EQ(got.file->name, "brevane-x.bak");
  // The order was built without an id. The one it arrives with names the waiting request, and
  // opening the stream under it hands the connection to that caller.
  auto stream = DialRaw(s, "bva_files", "/api/agent/stream?id=" + got.id);
  ASSERT_TRUE(stream) << stream.error().Message();
  caller.join();
  ASSERT_TRUE(conn) << conn.error().Message();
  // Request has returned, but the transfer counts for as long as the caller holds the stream.
  EXPECT_EQ(s.mgr.Transfers(15), 1);
  EXPECT_EQ(s.mgr.Status(15).streams, 1);
  // A frame written at the caller's end and read at the agent's shows that the two are joined.
  ASSERT_TRUE(WriteFrame((*conn)->ws(), kFrameFinish, R"({"size":0})"));
  auto frame = ReadFrame(**stream);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, kFrameFinish);
  // Disconnect cuts the transfer under its caller; closing it ends the count.
  s.mgr.Disconnect(15);
  (*conn)->ws().SetReadTimeout(10s);
  auto r = (*conn)->ws().Receive();
  ASSERT_FALSE(r);
  // The cut has to reach the caller as a closed connection at once, not as a read that runs into
  // its 10 s limit.
  EXPECT_NE(r.error().kind(), base::ErrorKind::kDeadline);
  (*conn)->Close();
  EXPECT_EQ(s.mgr.Transfers(15), 0);
}

TEST(AgentRequest, AnOfflineAgentOrOneThatGoesAwayFailsTheRequestAsOffline) {
  AgentServer s;
  s.SetKey("bva_away", 16);
  Message order;
  order.type = "file";
  // Nobody is connected, so this fails straight away and needs no thread.
  auto r = s.mgr.Request(16, order);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOffline()));
  auto control = DialRaw(s, "bva_away");
  ASSERT_TRUE(control);
  ASSERT_TRUE(SendMessage(**control, HelloMessage()));
  ASSERT_TRUE((*control)->Receive());
  ASSERT_TRUE(s.WaitOnline(16));
  // The thread writes into the same r as the call above; it is read again only after the join.
  std::thread caller([&] { r = s.mgr.Request(16, order); });
  // Waits until the order has arrived, so that Request is certainly waiting for its stream when
  // the connection closes.
  do {
    auto m = (*control)->Receive();
    ASSERT_TRUE(m);
    if (Decode(m->data)->type == "file") break;
  } while (true);
  (*control)->Close();
  // The join returns only if losing the control connection wakes the waiting request.
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the agent is offline");
}

}  // namespace
}  // namespace brevane::agent
