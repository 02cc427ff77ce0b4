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

std::string WgMariadb(const store::Server& s, const std::string& sql, const std::string& db = "") {
  std::string cmd = fmt::format("MYSQL_PWD='{}' mariadb --protocol=tcp -h{} -P{} -u{} -N -B {} -e \"{}\"",
                                s.password, s.host, s.port, s.username, db, sql);
  return wg::testing::Shell(cmd);
}

base::ContextPtr WgCtx() { return base::WithTimeout(base::Background(), 120s); }

std::string WgPgValue(const store::Server& s, const std::string& db, const std::string& q) {
  auto c = pgsql::Connect(WgCtx(), s, db);
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(WgCtx(), q);
  if (!r || r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

void WgPgExec(const store::Server& s, const std::string& db, const std::vector<std::string>& stmts) {
  auto c = pgsql::Connect(WgCtx(), s, db);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const auto& q : stmts) ASSERT_TRUE((*c)->Exec(WgCtx(), q).has_value()) << q;
}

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

class ThroughWireGuard : public ::testing::Test {
 protected:
  RunnerFixture f;
  RealPeer peer;
  wg::Manager m;
  store::WGPeer row;

  void SetUp() override {
    BRV_REQUIRE_NETNS();
    if (testutil::RequireEnv("BRV_MARIADB_PORT").empty() || testutil::RequireEnv("BRV_PG_PORT").empty())
      GTEST_SKIP() << "the MariaDB and PostgreSQL harnesses are not running";
    wg::Key server_key = wg::GenerateKey().value();
    row.name = "db-host";
    row.public_key = peer.key().Public().String();
    row.address = RealPeer::kPeerTunnelIp;
    row.networks = {};
    ASSERT_TRUE(f.db->CreateWGPeer(row));
    wg::Config cfg;
    cfg.listen_port = 42000 + int(getpid() % 20000);
    cfg.address = "10.66.0.1/24";
    cfg.private_key = server_key;
    wg::Peer p;
    p.id = row.id;
    p.name = row.name;
    p.public_key = peer.key().Public();
    p.allowed_ips = {*wg::ParsePrefix("10.66.0.2/32")};
    cfg.peers = {p};
    ASSERT_TRUE(m.Apply(cfg).has_value());
    peer.Start(server_key.Public(), fmt::format("{}:{}", peer.host_ip(), cfg.listen_port));
    peer.Forward(3306, std::stoi(testutil::RequireEnv("BRV_MARIADB_PORT")));
    peer.Forward(5432, std::stoi(testutil::RequireEnv("BRV_PG_PORT")));
    store::WGEndpointHook = [this](int64_t id, const std::string& address) -> base::Result<store::HostPort> {
      auto ep = BRV_TRY(m.Endpoint(id, address));
      return store::HostPort{ep.host, ep.port};
    };
    f.r->slot_poll = 100ms;
  }
  void TearDown() override {
    store::WGEndpointHook = nullptr;
    if (f.r) f.r->Shutdown(60s);
    m.Close();
  }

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
      if (got->status != store::RestoreStatus::kRunning && !f.r->Task(fmt::format("restore:{}", id)))
        return *got;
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
  WgMariadb(root, "CREATE DATABASE " + src + "; USE " + src +
                      "; CREATE TABLE t1 (id INT PRIMARY KEY, v VARCHAR(64)); CREATE TABLE t2 (id INT "
                      "PRIMARY KEY, b TEXT);"
                      " INSERT INTO t1 SELECT seq, CONCAT('row-', seq) FROM seq_1_to_5000;"
                      " INSERT INTO t2 SELECT seq, REPEAT(MD5(seq), 20) FROM seq_1_to_3000;");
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
  s.wg_peer_id = row.id;
  ASSERT_TRUE(f.db->CreateServer(s));
  auto job = MakeJob(s, "mysqldump", {src});
  auto run = f.RunBackup(job);
  std::string log = testutil::ReadFile(f.r->RunLogPath(run.id));
  ASSERT_EQ(run.status, store::RunStatus::kSuccess) << run.error << "\n" << log;
  // The dump went through the tunnel: the peer counted the bytes.
  EXPECT_GT(m.Status()[row.id].rx_bytes, 100'000u);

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
  auto rs = f.r->StartRestore(run.id, req, 0, "tester");
  ASSERT_TRUE(rs) << rs.error().Message();
  auto rec = WaitRestore(rs->id);
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n"
                                                        << testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  EXPECT_EQ(checksums(target, back), want);
  WgMariadb(root, "DROP DATABASE IF EXISTS " + src);
  WgMariadb(target, "DROP DATABASE IF EXISTS " + back);
}

TEST_F(ThroughWireGuard, PgDumpJobRestoresWithTheSourcesChecksum) {
  store::Server root = WgPG("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG_PORT");
  store::Server target = WgPG("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG2_PORT");
  const std::string src = "wg_pg_src", back = "wg_pg_back";
  WgPgExec(root, "postgres", {"DROP DATABASE IF EXISTS " + src + " WITH (FORCE)", "CREATE DATABASE " + src});
  WgPgExec(root, src,
           {"CREATE TABLE m (d int PRIMARY KEY, v text)",
            "INSERT INTO m SELECT g, md5(g::text) FROM generate_series(1, 20000) g",
            "GRANT SELECT ON m TO " + testutil::RequireEnv("BRV_PG_BACKUP_USER")});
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
