// Real jobs through a real agent, both programs started as processes: a PostgreSQL and a MariaDB
// server record that names the agent run a backup, a restore under a new name and a drill, and
// end with the same content as the same job over the direct path; a mydumper job with four threads
// and a pg_dump job with four jobs carry several forwarded connections at once, and their copies
// hold what the sources hold.

#if defined(BREVANE_HAVE_AGENT)

#include <atomic>
#include <functional>
#include <optional>

#include "cmd/brevane/agent_e2e.h"

namespace brevane::cmd {
namespace {

using namespace e2e;

// The most forwarded connections of the first agent seen at once while it watches.
class StreamWatch {
 public:
  explicit StreamWatch(std::function<json(const std::string&)> peek)
      : peek_(std::move(peek)), thread_([this] {
          while (!stop_) {
            json list = peek_("/agents");
            if (list.contains("items") && !list["items"].empty())
              peak_ = std::max<int64_t>(peak_, list["items"][0]["status"].value("streams", int64_t{0}));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  ~StreamWatch() { Stop(); }

 private:
  std::function<json(const std::string&)> peek_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

// What a PostgreSQL database holds, table by table: row counts and a digest of the rows in key
// order, read on the harness server itself.
std::string PgContent(const std::string& db, const std::vector<std::string>& tables) {
  const int port = std::stoi(Env("BRV_PG_PORT"));
  std::string out;
  for (const auto& t : tables)
    out += t + " " +
           Psql(port, db,
                "SELECT count(*) || ' ' || md5(coalesce(string_agg(x::text, ',' ORDER BY x.id), '')) FROM " +
                    t + " x");
  return out;
}

// The same for MariaDB: row counts and the server's own table checksums.
std::string MariaContent(const std::string& db, const std::vector<std::string>& tables) {
  const int port = std::stoi(Env("BRV_MARIADB_PORT"));
  std::string out;
  for (const auto& t : tables) {
    std::string sum = Mariadb(port, "CHECKSUM TABLE " + db + "." + t);
    // "db.t<TAB>checksum": the name differs between copies, the checksum must not.
    auto tab = sum.find('\t');
    out += t + " " + Mariadb(port, "SELECT COUNT(*) FROM " + db + "." + t) + " " +
           (tab == std::string::npos ? sum : sum.substr(tab + 1));
  }
  return out;
}

// Drops the PostgreSQL databases when the test ends, however it ends.
struct PgDrop {
  std::vector<std::string> dbs;
  ~PgDrop() {
    for (const auto& d : dbs)
      Psql(std::stoi(Env("BRV_PG_PORT")), "postgres", "DROP DATABASE IF EXISTS " + d + " WITH (FORCE)");
  }
};
struct MariaDrop {
  std::vector<std::string> dbs;
  ~MariaDrop() {
    for (const auto& d : dbs) Mariadb(std::stoi(Env("BRV_MARIADB_PORT")), "DROP DATABASE IF EXISTS " + d);
  }
};

// One engine's side of the backup, restore and drill test: how its source is made and read.
struct EngineCase {
  std::string name, engine, method, port_env;
  // Makes the database with a customers table of 3000 rows and an orders table of 20000.
  std::function<std::string(const std::string& db)> make;
  std::function<std::string(const std::string& db, const std::vector<std::string>& tables)> content;
  // One SELECT giving a digest of the orders table's rows.
  std::string digest_sql;
  std::function<std::string(const std::string& db, const std::string& sql)> query;
  std::function<void(const std::string& db)> drop;
};

std::vector<EngineCase> BothEngines() {
  const int pg = Env("BRV_PG_PORT").empty() ? 0 : std::stoi(Env("BRV_PG_PORT"));
  const int my = Env("BRV_MARIADB_PORT").empty() ? 0 : std::stoi(Env("BRV_MARIADB_PORT"));
  EngineCase p{
      "PostgreSQL with pg_dump",
      "postgres",
      "pg_dump",
      "BRV_PG_PORT",
      [pg](const std::string& db) {
        std::string created = Psql(pg, "postgres", "CREATE DATABASE " + db);
        return created +
               Psql(pg, db,
                    "CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL, note text);"
                    "CREATE TABLE orders (id bigint PRIMARY KEY, customer int REFERENCES customers(id), "
                    "amount numeric(12,2), at timestamptz, payload bytea);"
                    "INSERT INTO customers SELECT g, 'customer ' || g, CASE WHEN g % 7 = 0 THEN NULL ELSE "
                    "'it''s \\\"quoted\\\" ' || md5(g::text) END FROM generate_series(1, 3000) g;"
                    "INSERT INTO orders SELECT g, 1 + g % 3000, (g % 100000) / 100.0, timestamptz "
                    "'2024-01-01 00:00:00+00' + g * interval '1 minute', decode(md5(g::text), 'hex') FROM "
                    "generate_series(1, 20000) g;");
      },
      PgContent,
      "SELECT md5(string_agg(x::text, ',' ORDER BY x.id)) FROM orders x",
      [pg](const std::string& db, const std::string& sql) { return Psql(pg, db, sql); },
      [pg](const std::string& db) {
        Psql(pg, "postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      }};
  EngineCase m{
      "MariaDB with mysqldump",
      "mariadb",
      "mysqldump",
      "BRV_MARIADB_PORT",
      [my](const std::string& db) {
        return Mariadb(
            my,
            "CREATE DATABASE " + db + "; USE " + db +
                "; CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, note "
                "VARCHAR(80)); CREATE TABLE orders (id BIGINT PRIMARY KEY, customer INT, amount "
                "DECIMAL(12,2), at DATETIME, payload VARBINARY(16), FOREIGN KEY (customer) REFERENCES "
                "customers(id)); INSERT INTO customers SELECT seq, CONCAT('customer ', seq), IF(seq % 7 = "
                "0, NULL, CONCAT('it''s \\\"quoted\\\" ', MD5(seq))) FROM seq_1_to_3000; INSERT INTO "
                "orders SELECT seq, 1 + seq % 3000, (seq % 100000) / 100, '2024-01-01' + INTERVAL seq "
                "MINUTE, UNHEX(MD5(seq)) FROM seq_1_to_20000;");
      },
      MariaContent,
      "SELECT SUM(CRC32(CONCAT_WS('|', id, customer, amount, at, HEX(payload)))) FROM orders",
      [my](const std::string& db, const std::string& sql) { return Mariadb(my, "USE " + db + "; " + sql); },
      [my](const std::string& db) { Mariadb(my, "DROP DATABASE IF EXISTS " + db); }};
  return {p, m};
}

TEST_F(AgentE2ETest, ABackupRestoreAndDrillThroughTheAgentMatchTheDirectPath) {
  for (const auto& c : BothEngines()) {
    SCOPED_TRACE(c.name);
    if (Env(c.port_env.c_str()).empty()) {
      ADD_FAILURE() << c.port_env << " is not set: the harness is not running";
      continue;
    }
    const std::string db = "brv_agent_" + c.engine + "_" + std::to_string(::getpid());
    const std::string via_agent = db + "_agent", direct = db + "_direct";
    struct Drop {
      const EngineCase& c;
      std::vector<std::string> dbs;
      ~Drop() {
        for (const auto& d : dbs) c.drop(d);
      }
    } drop{c, {db, via_agent, direct}};
    for (const auto& d : drop.dbs) c.drop(d);
    ASSERT_EQ(c.make(db), "") << "cannot make " << db;
    const std::vector<std::string> tables = {"customers", "orders"};
    const std::string source = c.content(db, tables);
    ASSERT_NE(source.find("customers 3000"), std::string::npos) << source;
    ASSERT_NE(source.find("orders 20000"), std::string::npos) << source;
    std::string digest = c.query(db, c.digest_sql);
    while (!digest.empty() && std::isspace(static_cast<unsigned char>(digest.back()))) digest.pop_back();
    ASSERT_FALSE(digest.empty());

    server_.Stop();
    StartServer(false, c.engine);
    auto [agent_id, key] = CreateAgent();
    Child agent;
    StartAgent(agent, key, {}, "127.0.0.1:" + Env(c.port_env.c_str()));
    ASSERT_TRUE(WaitOnline()) << AllLogs();
    const int64_t behind = CreateServer(c.engine + "-behind", c.engine, agent_id);
    const int64_t plain = CreateServer(c.engine + "-direct", c.engine, 0);
    const int64_t storage = CreateLocalStorage("store");
    ASSERT_GT(behind * plain * storage, 0);
    const int64_t job_agent = CreateJob("through-agent", c.method, 1, behind, storage, db);
    const int64_t job_direct = CreateJob("direct", c.method, 1, plain, storage, db);
    ASSERT_GT(job_agent * job_direct, 0);

    std::optional<StreamWatch> watch;
    watch.emplace([this](const std::string& p) { return Peek(p); });
    json run_agent = RunJob(job_agent);
    const int64_t peak = watch->Stop();
    ASSERT_EQ(run_agent.value("status", ""), "success") << run_agent.dump() << AllLogs();
    EXPECT_GE(peak, 1) << "the backup did not go through the agent";
    // Its log says which way the connection went: the agent and the forwarded port.
    json run_log = Call("GET", "/runs/" + std::to_string(run_agent.value("id", int64_t{0})) + "/log");
    EXPECT_NE(run_log.value("data", "")
                  .find("(127.0.0.1:" + Env(c.port_env.c_str()) +
                        " through the agent db-east, forwarded port 127.0.0.1:"),
              std::string::npos)
        << run_log.dump();
    json run_direct = RunJob(job_direct);
    ASSERT_EQ(run_direct.value("status", ""), "success") << run_direct.dump() << AllLogs();
    // Both backups counted the same rows.
    ASSERT_TRUE(run_agent["databases"].is_array() && run_direct["databases"].is_array()) << run_agent.dump();
    EXPECT_EQ(run_agent["databases"][0].value("rows", int64_t{-1}), 23000) << run_agent.dump();
    EXPECT_EQ(run_agent["databases"][0].value("rows", int64_t{-1}),
              run_direct["databases"][0].value("rows", int64_t{-2}));

    // Restores under new names, one through the agent, one direct: both hold what the source holds.
    json r1 = Restore(run_agent, behind, db, via_agent);
    ASSERT_EQ(r1.value("status", ""), "success") << r1.dump() << AllLogs();
    json r2 = Restore(run_direct, plain, db, direct);
    ASSERT_EQ(r2.value("status", ""), "success") << r2.dump() << AllLogs();
    EXPECT_EQ(c.content(via_agent, tables), source);
    EXPECT_EQ(c.content(direct, tables), source);

    // A drill of the agent's backup on the server behind the agent checks the same digest there.
    json drill = Call("POST", "/drills",
                      json{{"name", "Through the agent"},
                           {"job_id", job_agent},
                           {"target_server_id", behind},
                           {"schedule", ""},
                           {"enabled", false},
                           {"assertions",
                            {{{"name", "orders digest"},
                              {"database", db},
                              {"sql", "SELECT (" + c.digest_sql + ") = '" + digest + "'"}}}}});
    ASSERT_TRUE(drill.contains("drill")) << drill.dump();
    json started = Call("POST", "/drills/" + std::to_string(drill["drill"]["id"].get<int64_t>()) + "/run",
                        json{{"run_id", run_agent["id"]}});
    ASSERT_TRUE(started.contains("id")) << started.dump();
    json dr;
    ASSERT_TRUE(Until(180s, [&] {
      json got = Call("GET", "/drill-runs/" + std::to_string(started["id"].get<int64_t>()));
      dr = got["drill_run"];
      return dr.is_object() && dr.value("status", "") != "running" && !got.contains("task");
    })) << dr.dump();
    EXPECT_EQ(dr.value("status", ""), "passed") << dr.dump() << AllLogs();
    std::set<std::string> ok;
    for (const auto& check : dr["checks"]) {
      if (check.value("status", "") == "ok") ok.insert(check.value("kind", ""));
    }
    EXPECT_TRUE(ok.contains("sql") && ok.contains("rows") && ok.contains("tables")) << dr.dump();
    agent.Stop();
  }
}

TEST_F(AgentE2ETest, ParallelDumpsCarrySeveralForwardedConnectionsAtOnceAndRestoreWhole) {
  if (Env("BRV_MARIADB_PORT").empty() || Env("BRV_PG_PORT").empty())
    GTEST_SKIP() << "the MariaDB and PostgreSQL harnesses are not both running";
  const int my_port = std::stoi(Env("BRV_MARIADB_PORT"));
  const int pg_port = std::stoi(Env("BRV_PG_PORT"));
  const std::string my_db = "brv_agent_myd_" + std::to_string(::getpid());
  const std::string pg_db = "brv_agent_pgj_" + std::to_string(::getpid());
  MariaDrop my_drop{{my_db, my_db + "_copy"}};
  PgDrop pg_drop{{pg_db, pg_db + "_copy"}};
  for (const auto& d : my_drop.dbs) Mariadb(my_port, "DROP DATABASE IF EXISTS " + d);
  for (const auto& d : pg_drop.dbs)
    Psql(pg_port, "postgres", "DROP DATABASE IF EXISTS " + d + " WITH (FORCE)");

  // Four tables on each side, large enough that the dump's connections overlap.
  std::vector<std::string> tables;
  std::string my_sql = "CREATE DATABASE " + my_db + "; USE " + my_db + ";";
  std::string pg_sql;
  for (int i = 0; i < 4; ++i) {
    std::string t = "t" + std::to_string(i);
    tables.push_back(t);
    my_sql += "CREATE TABLE " + my_db + "." + t +
              " (id BIGINT PRIMARY KEY, name VARCHAR(60), note VARCHAR(200)) ENGINE=InnoDB; INSERT INTO " +
              my_db + "." + t + " SELECT seq, CONCAT('row ', seq), CONCAT('it''s ', SHA1(seq + " +
              std::to_string(i) + ")) FROM seq_1_to_150000;";
    pg_sql += "CREATE TABLE " + t + " (id bigint PRIMARY KEY, name text, note text); INSERT INTO " + t +
              " SELECT g, 'row ' || g, 'it''s ' || md5((g + " + std::to_string(i) +
              ")::text) FROM generate_series(1, 150000) g;";
  }
  ASSERT_EQ(Mariadb(my_port, my_sql), "");
  ASSERT_EQ(Psql(pg_port, "postgres", "CREATE DATABASE " + pg_db), "");
  ASSERT_EQ(Psql(pg_port, pg_db, pg_sql), "");
  const std::string my_source = MariaContent(my_db, tables);
  const std::string pg_source = PgContent(pg_db, tables);

  StartServer(false);
  auto [agent_id, key] = CreateAgent();
  Child agent;
  StartAgent(agent, key, {}, "127.0.0.1:" + Env("BRV_MARIADB_PORT") + ",127.0.0.1:" + Env("BRV_PG_PORT"));
  ASSERT_TRUE(WaitOnline()) << AllLogs();
  const int64_t my_server = CreateServer("maria-behind", "mariadb", agent_id);
  const int64_t pg_server = CreateServer("pg-behind", "postgres", agent_id);
  const int64_t storage = CreateLocalStorage("store");
  ASSERT_GT(my_server * pg_server * storage, 0);

  struct Case {
    std::string name, method;
    int64_t server;
    std::string db;
    std::string source;
    bool pg;
  };
  const Case cases[] = {{"mydumper with 4 threads", "mydumper", my_server, my_db, my_source, false},
                        {"pg_dump with 4 jobs", "pg_dump", pg_server, pg_db, pg_source, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mydumper's workers end as the work queue empties: with one piece per table, the fastest
    // table's dump was all the time the five connections were open together, too short for the
    // polls of a starved machine. Chunks of 10,000 rows keep all four busy until near the end.
    const json options = c.pg ? json::object() : json{{"chunk_rows", 10000}};
    const int64_t job = CreateJob(c.method + "-through-agent", c.method, 4, c.server, storage, c.db, options);
    ASSERT_GT(job, 0);
    json run;
    int64_t peak = 0;
    {
      // mydumper reads the whole list of the server's databases.
      std::optional<testutil::HarnessTurn> turn;
      if (!c.pg) turn.emplace(testutil::kDatabaseListTurn, testutil::HarnessTurn::Mode::kShared);
      StreamWatch watch([this](const std::string& p) { return Peek(p); });
      run = RunJob(job, 300s);
      peak = watch.Stop();
    }
    ASSERT_EQ(run.value("status", ""), "success") << run.dump() << AllLogs();
    // The dump's own connection and its four workers' were forwarded side by side.
    EXPECT_GE(peak, 5) << AllLogs();
    json restored = Restore(run, c.server, c.db, c.db + "_copy", 300s);
    ASSERT_EQ(restored.value("status", ""), "success") << restored.dump() << AllLogs();
    EXPECT_EQ(c.pg ? PgContent(c.db + "_copy", tables) : MariaContent(c.db + "_copy", tables), c.source);
  }
  // Every forwarded connection ended with its work.
  EXPECT_TRUE(Until(30s, [&] { return AgentStatus().value("streams", -1) == 0; })) << AgentStatus().dump();
}

}  // namespace
}  // namespace brevane::cmd

#endif
