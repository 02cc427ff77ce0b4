// Backup jobs whose servers are reached through a WireGuard peer: the real peer (wireguard-go in a
// network namespace) offers MariaDB and PostgreSQL on its tunnel address, the catalogue's hook
// leads to the endpoint's forwarded ports, and a mariadb-dump and a pg_dump job run through the
// tunnel; their copies restored elsewhere have the source's checksums. Needs root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "internal/dbconn/mysql_testenv.h"
#include "internal/pgsql/conn.h"
#include "internal/pipeline/test_support.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/restore.h"
#include "internal/wireguard/real_peer_test_util.h"
#include "internal/wireguard/wg.h"
#include "tests/testutil.h"

namespace brevane::runner {
namespace {

using namespace std::chrono_literals;
using dbconn::testenv::Instance;
using wg::testing::RealPeer;

// Runs one SQL string through the mariadb client in a shell and returns what it prints. -N -B
// gives bare tab-separated rows without a header, and the newline stays, so a count of one is
// compared with "1\n". The SQL sits in double quotes on the shell's command line, so it must hold
// no double quote, dollar sign or backtick.
std::string WgMariadb(const store::Server& s, const std::string& sql, const std::string& db = "") {
  std::string cmd = fmt::format("MYSQL_PWD='{}' mariadb --protocol=tcp -h{} -P{} -u{} -N -B {} -e \"{}\"",
                                s.password, s.host, s.port, s.username, db, sql);
  return wg::testing::Shell(cmd);
}

// Each call starts a new 120 s limit, so connecting and querying in one helper have their own
// time.
base::ContextPtr WgCtx() { return base::WithTimeout(base::Background(), 120s); }

std::string WgPgValue(const store::Server& s, const std::string& db, const std::string& q) {
  auto c = pgsql::Connect(WgCtx(), s, db);
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(WgCtx(), q);
  if (!r || r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

// Sends the statements one by one over a single connection, because CREATE DATABASE and DROP
// DATABASE cannot run inside a transaction. A failed ASSERT here leaves only this helper; the
// calling test goes on.
void WgPgExec(const store::Server& s, const std::string& db, const std::vector<std::string>& stmts) {
  auto c = pgsql::Connect(WgCtx(), s, db);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const auto& q : stmts) ASSERT_TRUE((*c)->Exec(WgCtx(), q).has_value()) << q;
}

// The arguments are names of environment variables, not the values. An empty port becomes 0, since
// std::stoi throws on an empty string.
store::Server WgPG(const char* user, const char* pass, const char* port) {
  store::Server s;
  s.engine = "postgres";
  s.host = testutil::RequireEnv("BRV_PG_HOST");
  std::string p = testutil::RequireEnv(port);
  s.port = p.empty() ? 0 : std::stoi(p);
  s.username = testutil::RequireEnv(user);
  s.password = testutil::RequireEnv(pass);
  return s;
}

// A job's tool connects to a local forwarded port of m, which carries the bytes through the tunnel
// to the peer, and the peer passes them to the harness's real port. Set-up and checksum queries
// skip the tunnel and go to the harness directly.
class ThroughWireGuard : public ::testing::Test {
 protected:
  RunnerFixture f;
  RealPeer peer;
  wg::Manager m;
  store::WGPeer row;
  // Kept from SetUp, with the listening port, so that a test can start the peer again against the
  // manager that is still running.
  wg::Key server_pub;
  int listen_port = 0;

  void SetUp() override {
    BRV_REQUIRE_NETNS();
    // Skipping returns from SetUp, but googletest still calls TearDown, which therefore has to
    // cope with a manager that was never given a configuration.
    if (testutil::RequireEnv("BRV_MARIADB_PORT").empty() || testutil::RequireEnv("BRV_PG_PORT").empty())
      GTEST_SKIP() << "the MariaDB and PostgreSQL harnesses are not running";
    wg::Key server_key = wg::GenerateKey().value();
    row.name = "db-host";
    row.public_key = peer.key().Public().String();
    row.address = RealPeer::kPeerTunnelIp;
    row.networks = {};
    // The row has to be stored before the manager is configured: its id becomes the manager's peer
    // id below and the wg_peer_id of the servers in the tests, and the hooks look peers up by it.
    ASSERT_TRUE(f.db->CreateWGPeer(row));
    wg::Config cfg;
    // Derived from the process id so that test processes running side by side tend to get
    // different ports, between 42000 and 61999: process 25000 listens on 47000.
    cfg.listen_port = 42000 + int(getpid() % 20000);
    cfg.address = "10.66.0.1/24";
    cfg.private_key = server_key;
    wg::Peer p;
    p.id = row.id;
    p.name = row.name;
    p.public_key = peer.key().Public();
    // A /32 admits the peer's tunnel address alone; WireGuard uses this list both to choose the
    // peer for outgoing packets and to check the source of incoming ones.
    p.allowed_ips = {*wg::ParsePrefix("10.66.0.2/32")};
    cfg.peers = {p};
    ASSERT_TRUE(m.Apply(cfg).has_value());
    server_pub = server_key.Public();
    listen_port = cfg.listen_port;
    peer.Start(server_key.Public(), fmt::format("{}:{}", peer.host_ip(), cfg.listen_port));
    // The tunnel side offers the usual 3306 and 5432 whatever ports the harness has, which is why
    // the servers in the tests carry those fixed numbers.
    peer.Forward(3306, std::stoi(testutil::RequireEnv("BRV_MARIADB_PORT")));
    peer.Forward(5432, std::stoi(testutil::RequireEnv("BRV_PG_PORT")));
    store::WGEndpointHook = [this](int64_t id, const std::string& address) -> base::Result<store::HostPort> {
      auto ep = BRV_TRY(m.Endpoint(id, address));
      return store::HostPort{ep.host, ep.port};
    };
    store::WGLostHook = [this](int64_t id, std::chrono::system_clock::time_point since) {
      return m.Lost(id, since);
    };
    // A peer that goes away is found after 2 s of silence and three unanswered probes.
    m.keepalive = wg::KeepAlive{2s, 1s, 3};
    f.r->slot_poll = 100ms;
  }
  // The hooks go first because they point into this fixture. The runner is shut down before the
  // manager closes, so work that is still ending keeps its forwarded ports until then.
  void TearDown() override {
    store::WGEndpointHook = nullptr;
    store::WGLostHook = nullptr;
    if (f.r) f.r->Shutdown(60s);
    m.Close();
  }

  // Stores a job limited to the given databases, with one local storage named after the method as
  // its target. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  store::Job MakeJob(const store::Server& s, const std::string& method, std::vector<std::string> dbs) {
    auto local = f.LocalStorage("local-" + method);
    store::Job job;
    job.uuid = newUUID();
    job.name = "through wireguard " + method;
    job.server_id = s.id;
    job.method = method;
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = std::move(dbs);
    job.compression = "zstd";
    job.threads = 2;
    store::JobTarget t;
    t.storage_id = local.id;
    job.targets.push_back(t);
    EXPECT_TRUE(f.db->CreateJob(job));
    return job;
  }

  store::Restore WaitRestore(int64_t id) {
    auto end = std::chrono::steady_clock::now() + 180s;
    for (;;) {
      auto got = f.db->GetRestore(id);
      EXPECT_TRUE(got);
      if (!got) return {};
      // Both conditions are needed: the record can already show an end while the runner still
      // lists the task, and a caller should go on only when both are done.
      if (got->status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", id)))
        return *got;
      // Checked after the record was read, so a restore that ended during the last sleep still
      // counts as ended.
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the restore did not end";
        return *got;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(ThroughWireGuard, MariadbDumpJobRestoresWithTheSourcesChecksums) {
  store::Server root = dbconn::testenv::Root(Instance::kPrimary);
  store::Server target = dbconn::testenv::Root(Instance::kSecond);
  std::string src = dbconn::testenv::Unique("wg_src"), back = dbconn::testenv::Unique("wg_back");
  // The seq_1_to_N tables come from MariaDB's Sequence engine. Each t2 row holds 20 times 32
  // characters, so 3000 rows make about 1.9 MB, far above the 100,000 received bytes expected
  // below.
  WgMariadb(root, "CREATE DATABASE " + src + "; USE " + src +
                      "; CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(64)); CREATE TABLE t2 (id INT "
                      "PRIMARY KEY, b TEXT);"
                      " INSERT INTO t1 SELECT seq, CONCAT('row-', seq) FROM seq_1_to_5000;"
                      " INSERT INTO t2 SELECT seq, REPEAT(MD5(seq), 20) FROM seq_1_to_3000;");
  // CHECKSUM TABLE prints each table as database.table, so the database name is replaced by DB to
  // make source and copy comparable. The name goes into the pattern unescaped and must hold no
  // special regex characters.
  auto checksums = [&](const store::Server& s, const std::string& db) {
    return std::regex_replace(WgMariadb(s, "CHECKSUM TABLE " + db + ".t1, " + db + ".t2"),
                              std::regex(db + "\\."), "DB.");
  };
  const std::string want = checksums(root, src);

  store::Server s = dbconn::testenv::Backup(Instance::kPrimary);
  s.id = 0;
  s.name = "behind-wireguard";
  s.host = RealPeer::kPeerTunnelIp;
  s.port = 3306;
  // With the peer id set, host and port are meant as seen from the far side of the tunnel; the
  // credentials stay those of the direct connection.
  s.wg_peer_id = row.id;
  ASSERT_TRUE(f.db->CreateServer(s));
  auto job = MakeJob(s, "mysqldump", {src});
  auto run = f.RunBackup(job);
  std::string log = testutil::ReadFile(f.r->RunLogPath(run.id));
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n" << log;
  // The dump went through the tunnel: the peer counted the bytes, and the log names the peer and
  // the forwarded port the tools used.
  EXPECT_GT(m.Status()[row.id].rx_bytes, 100'000u);
  // Asking again for the same address has to give the port the run used, or the log line below
  // would not match.
  auto ep = m.Endpoint(row.id, "10.66.0.2:3306");
  ASSERT_TRUE(ep.has_value());
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format(
                       "Connecting to behind-wireguard (10.66.0.2:3306 through the WireGuard peer db-host, "
                       "forwarded port 127.0.0.1:{})...",
                       ep->port)));

  store::Server t = target;
  t.id = 0;
  t.name = "restore-target";
  ASSERT_TRUE(f.db->CreateServer(t));
  RestoreRequest req;
  req.target_server_id = t.id;
  req.databases = {src};
  req.rename = {{src, back}};
  req.drop_existing = true;
  req.threads = 2;
  // Returns while the restore is still running; its end is awaited through the record's id.
  auto rs = f.r->StartRestore(run.id, req, 0, "tester");
  ASSERT_TRUE(rs) << rs.error().Message();
  auto rec = WaitRestore(rs->id);
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n"
                                                        << testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  EXPECT_EQ(checksums(target, back), want);
  WgMariadb(root, "DROP DATABASE IF EXISTS " + src);
  WgMariadb(target, "DROP DATABASE IF EXISTS " + back);
}

// The peer goes away in the middle of a dump, without a word (its interface deleted in its
// namespace: no FIN, no reset) while mariadb-dump waits for rows: the run fails within the
// keep-alive's bound naming the peer, and the job runs again once the peer is back.
TEST_F(ThroughWireGuard, ADumpWhosePeerVanishesFailsNamingThePeerAndTheJobRunsAgain) {
  store::Server root = dbconn::testenv::Root(Instance::kPrimary);
  std::string src = dbconn::testenv::Unique("wg_gone");
  WgMariadb(root, "CREATE DATABASE " + src + "; USE " + src +
                      "; CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(64));"
                      " INSERT INTO t1 SELECT seq, CONCAT('row-', seq) FROM seq_1_to_2000;");
  store::Server s = dbconn::testenv::Backup(Instance::kPrimary);
  s.id = 0;
  s.name = "behind-a-vanishing-peer";
  s.host = RealPeer::kPeerTunnelIp;
  s.port = 3306;
  s.wg_peer_id = row.id;
  ASSERT_TRUE(f.db->CreateServer(s));
  auto job = MakeJob(s, "mysqldump", {src});

  // A session of this host's own holds the table, so the dump through the tunnel waits for its
  // rows in the middle of its work.
  const std::string holder = fmt::format("{}_lock", src);
  // The client runs in the background and the shell prints its process id for the kill below. Its
  // output goes to /dev/null so that it does not hold the shell's output open for the 300 s of
  // sleep.
  std::string pid = wg::testing::Shell(fmt::format(
      "MYSQL_PWD='{}' mariadb --protocol=tcp -h{} -P{} -u{} -e \"LOCK TABLES {}.t1 WRITE; SELECT SLEEP(300) "
      "AS {}\" >/dev/null 2>&1 & echo $!",
      root.password, root.host, root.port, root.username, src, holder));
  // The client locks before it sleeps, so a sleeping statement with this alias proves the lock is
  // held. The state condition also keeps this query, whose own text contains the alias, out of the
  // count.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return WgMariadb(root, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" +
                                   holder + "%' AND STATE = 'User sleep'") == "1\n";
      },
      20s));
  // Started without waiting for its end, because the peer has to vanish while the run is under
  // way.
  auto started = f.r->StartBackup(job.id, "full", "manual", "tester");
  ASSERT_TRUE(started) << started.error().Message();
  // Only a dump seen waiting for the lock is surely connected through the tunnel and in the middle
  // of its work.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return WgMariadb(root,
                         "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE "
                         "'Waiting for table metadata lock' AND DB = '" +
                             src + "'") == "1\n";
      },
      60s))
      << testutil::ReadFile(f.r->RunLogPath(started->id));

  const auto gone = std::chrono::steady_clock::now();
  peer.StopWireGuard();
  EXPECT_TRUE(testutil::WaitFor([&] { return !f.r->IsJobRunning(job.id); }, 60s)) << "the run hangs";
  const auto took = std::chrono::steady_clock::now() - gone;
  // The lock holder has to go before the next run, whose dump would otherwise wait for the same
  // table.
  wg::testing::Shell("kill " + pid);
  auto run = f.db->GetRun(started->id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, store::RunStatus::kFailed);
  EXPECT_THAT(run->error, ::testing::StartsWith("the WireGuard peer db-host stopped answering: "));
  // Five seconds of keep-alive, and the tool's own end after the reset.
  EXPECT_LT(took, 30s);

  // The peer is back: the job is not "already running", and its next run goes through.
  peer.Stop();
  // The manager was not reconfigured, so the peer must come back with the same server key and port
  // as in SetUp.
  peer.Start(server_pub, fmt::format("{}:{}", peer.host_ip(), listen_port));
  peer.Forward(3306, std::stoi(testutil::RequireEnv("BRV_MARIADB_PORT")));
  auto again = f.RunBackup(job);
  EXPECT_EQ(again.status, store::RunStatus::kSuccess) << again.error;
  WgMariadb(root, "DROP DATABASE IF EXISTS " + src);
}

TEST_F(ThroughWireGuard, PgDumpJobRestoresWithTheSourcesChecksum) {
  store::Server root = WgPG("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG_PORT");
  store::Server target = WgPG("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG2_PORT");
  const std::string src = "wg_pg_src", back = "wg_pg_back";
  // These names are fixed, so a database left by an earlier run is dropped first; FORCE ends
  // sessions still connected to it.
  WgPgExec(root, "postgres", {"DROP DATABASE IF EXISTS " + src + " WITH (FORCE)", "CREATE DATABASE " + src});
  WgPgExec(root, src,
           {"CREATE TABLE m (d int PRIMARY KEY, v text)",
            "INSERT INTO m SELECT g, md5(g::text) FROM generate_series(1, 20000) g",
            "GRANT SELECT ON m TO " + testutil::RequireEnv("BRV_PG_BACKUP_USER")});
  // The ORDER BY inside the aggregate makes the checksum independent of the order in which rows
  // are stored, which a restore may change.
  const std::string q = "SELECT md5(string_agg(d || ':' || v, ',' ORDER BY d)) FROM m";
  const std::string want = WgPgValue(root, src, q);
  ASSERT_EQ(want.size(), 32u) << want;

  store::Server s = WgPG("BRV_PG_BACKUP_USER", "BRV_PG_BACKUP_PASSWORD", "BRV_PG_PORT");
  s.name = "pg-behind-wireguard";
  s.host = RealPeer::kPeerTunnelIp;
  s.port = 5432;
  s.wg_peer_id = row.id;
  ASSERT_TRUE(f.db->CreateServer(s));
  auto job = MakeJob(s, "pg_dump", {src});
  auto run = f.RunBackup(job);
  std::string log = testutil::ReadFile(f.r->RunLogPath(run.id));
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n" << log;
  EXPECT_GT(m.Status()[row.id].rx_bytes, 100'000u);

  store::Server t = target;
  t.name = "pg-restore-target";
  ASSERT_TRUE(f.db->CreateServer(t));
  RestoreRequest req;
  req.target_server_id = t.id;
  req.databases = {src};
  // The copy gets its own name on the second instance, so the final checksum is read from the
  // restored database and not from the source.
  req.rename = {{src, back}};
  req.drop_existing = true;
  req.threads = 2;
  auto rs = f.r->StartRestore(run.id, req, 0, "tester");
  ASSERT_TRUE(rs) << rs.error().Message();
  auto rec = WaitRestore(rs->id);
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n"
                                                        << testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  EXPECT_EQ(WgPgValue(target, back, q), want);
  WgPgExec(root, "postgres", {"DROP DATABASE IF EXISTS " + src + " WITH (FORCE)"});
  WgPgExec(target, "postgres", {"DROP DATABASE IF EXISTS " + back + " WITH (FORCE)"});
}

}  // namespace
}  // namespace brevane::runner
