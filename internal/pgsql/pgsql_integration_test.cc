// Against the harness clusters of tests/harness/postgres.sh: primary (TLS) and second (plain,
// restore target and drill sandbox).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/base/io.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/restore.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

pipeline::ChainOptions Chain(std::string compression) {
  // DirSink writes into an existing folder; the tests name folders below their work folder.
  pipeline::ChainOptions o;
  o.compression = std::move(compression);
  return o;
}

// Each call starts a new 120-second deadline, so the steps of a long test do not eat into each
// other's time. env_.ctx, which the driver works under in backups and restores, has no deadline of
// its own.
base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(120)); }

using testenv::Harness;
using testenv::Load;

// The statements run one by one on a single connection. A failed ASSERT only leaves this helper:
// the test is marked as failed, but the caller goes on unless it checks for that itself.
void Sql(const store::Server& s, const std::string& db, const std::vector<std::string>& stmts) {
  auto c = Connect(Ctx(), s, db);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  for (const auto& q : stmts) {
    auto st = (*c)->Exec(Ctx(), q);
    ASSERT_TRUE(st.has_value()) << q << ": " << st.error().Message();
  }
}

std::string Value(const store::Server& s, const std::string& db, const std::string& q) {
  auto c = Connect(Ctx(), s, db);
  if (!c) return "<error: " + c.error().Message() + ">";
  auto r = (*c)->Query(Ctx(), q);
  if (!r) return "<error: " + r.error().Message() + ">";
  if (r->rows.empty()) return "<none>";
  return r->rows[0][0].value_or("<null>");
}

// Shared ground for the tests: a harness, a work folder, a task log and an Env wired to them. A
// test that creates databases or roles enters them in dbs_ or roles_, and TearDown drops what is
// listed there, whether the test passed or not.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = Load();
    BRV_REQUIRE_PG(h_);
    tools_ = engine::NewTools(nullptr);
    auto log = tasklog::Logger::Open((work_.path() / "task.log").string());
    ASSERT_TRUE(log.has_value());
    log_ = std::move(*log);
    // Registered before a test writes to the log, since Log() and failure messages print its text.
    log_->Redact(h_.root.password, h_.backup.password);
    env_.ctx = base::Background();
    env_.log = log_.get();
    env_.tools = tools_.get();
    env_.tmp_dir = (work_.path() / "tmp").string();
    fs::create_directories(env_.tmp_dir);
    for (const char* d : {"out", "other", "gone", "g"}) fs::create_directories(work_.path() / d);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, and without a harness there is no
    // server to drop anything from.
    if (!h_.ok) return;
    // Databases go before roles, because PostgreSQL refuses to drop a role that still owns
    // objects. The results are ignored so that one failed drop does not keep the others from being
    // tried.
    for (const auto& [srv, db] : dbs_)
      (void)Sql2(srv, "DROP DATABASE IF EXISTS " + QuoteIdent(db) + " WITH (FORCE)");
    for (const auto& [srv, role] : roles_) (void)Sql2(srv, "DROP ROLE IF EXISTS " + QuoteIdent(role));
  }
  base::Status Sql2(const store::Server& s, const std::string& q) {
    auto c = BRV_TRY(AdminConn(Ctx(), s));
    return c->Exec(Ctx(), q);
  }
  // The name is listed before anything is created, so TearDown removes it even if a statement here
  // fails. The DROP clears what an aborted run may have left. DROP and CREATE are separate
  // statements because neither may run inside a transaction block.
  void CreateDB(const store::Server& s, const std::string& name) {
    dbs_.emplace_back(s, name);
    Sql(s, "postgres",
        {"DROP DATABASE IF EXISTS " + QuoteIdent(name) + " WITH (FORCE)",
         "CREATE DATABASE " + QuoteIdent(name)});
  }
  std::string Log() { return testutil::ReadFile(work_.path() / "task.log"); }

  // pg_dump --schema-only of a database, the per-run restrict key lines left out.
  std::string Schema(const store::Server& s, const std::string& db) {
    // Both sides of a schema comparison are dumped by the same program, so a difference in the
    // text comes from the databases and not from the pg_dump version.
    auto tool = tools_->PGFor("pg_dump", 0);
    EXPECT_TRUE(tool.has_value());
    auto penv = WritePassFile(env_.tmp_dir, s);
    auto ci = ConnInfo(s, db, env_.tmp_dir, tool->major);
    auto ctx = Ctx();
    // With --no-password the program fails when no password is found instead of waiting at a
    // prompt.
    execx::Cmd cmd(ctx, tool->path, {"--schema-only", "--no-password", "--dbname=" + *ci});
    auto e = execx::Environ();
    e.insert(e.end(), penv->begin(), penv->end());
    cmd.SetEnv(e);
    base::StringWriter out, err;
    cmd.SetStdout(&out);
    cmd.SetStderr(&err);
    auto st = cmd.Run();
    EXPECT_TRUE(st.has_value()) << err.str;
    std::string kept;
    std::istringstream in(out.str);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("\\restrict") && !line.starts_with("\\unrestrict")) kept += line + "\n";
    return kept;
  }

  Harness h_;
  // Declared ahead of log_ because members are destroyed in reverse order: the logger, which
  // writes into this folder, goes first.
  testutil::TempDir work_;
  std::unique_ptr<engine::Tools> tools_;
  std::unique_ptr<tasklog::Logger> log_;
  // Holds plain pointers to log_ and tools_. Tests that need other tools copy it and replace the
  // pointer, which leaves the log shared.
  engine::Env env_;
  std::vector<std::pair<store::Server, std::string>> dbs_;
  std::vector<std::pair<store::Server, std::string>> roles_;
  Driver driver_;
};

// Runs each TLS mode against a cluster that offers TLS and one that does not. tls_used tells a
// connection that was encrypted from one that merely worked: an empty mode gives TLS on the first
// cluster and a plain connection on the second. Over a Unix socket libpq does not use TLS, so even
// "verify" connects there with tls_used false.
TEST_F(PgTest, ConnectionModesAgainstTheTLSAndThePlainCluster) {
  struct Case {
    std::string what;
    store::Server s;
    std::string tls, ca;
    bool socket;
    bool ok, tls_used;
    std::string error_has;
  };
  std::string sock1 = testutil::RequireEnv("BRV_PG_SOCKET_DIR"),
              sock2 = testutil::RequireEnv("BRV_PG2_SOCKET_DIR");
  std::vector<Case> cases = {
      {"tls prefer", h_.backup, "", "", false, true, true, ""},
      {"tls required", h_.backup, "required", "", false, true, true, ""},
      {"tls disabled", h_.backup, "disabled", "", false, true, false, ""},
      {"tls verify with its CA", h_.backup, "verify", h_.ca, false, true, true, ""},
      {"tls verify with another CA", h_.backup, "verify", h_.wrong_ca, false, false, false,
       "certificate verify failed"},
      {"tls verify with system roots", h_.backup, "verify", "", false, false, false,
       "certificate verify failed"},
      {"tls verify, CA not PEM", h_.backup, "verify", "garbage", false, false, false,
       "invalid CA certificate"},
      {"plain prefer falls back", h_.root2, "", "", false, true, false, ""},
      {"plain required", h_.root2, "required", "", false, false, false, "SSL"},
      {"plain disabled", h_.root2, "disabled", "", false, true, false, ""},
      {"socket of the TLS cluster", h_.backup, "verify", "", true, true, false, ""},
      {"socket of the plain cluster", h_.root2, "", "", true, true, false, ""},
  };
  // Taken by value, since the server record is completed with the mode, the CA and the socket path
  // of the case.
  for (auto c : cases) {
    c.s.tls_mode = c.tls;
    c.s.ca_cert = c.ca;
    if (c.socket) {
      c.s.host = "";
      // PostgreSQL names its socket file after the port, ".s.PGSQL.5432" for port 5432. The port
      // also tells which cluster's socket folder belongs to the case.
      c.s.socket = (c.s.port == h_.root2.port ? sock2 : sock1) + "/.s.PGSQL." + std::to_string(c.s.port);
    }
    auto conn = Connect(Ctx(), c.s, "postgres");
    ASSERT_EQ(conn.has_value(), c.ok) << c.what << ": " << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ((*conn)->TLS(), c.tls_used) << c.what;
      EXPECT_EQ((*conn)->Scalar(Ctx(), "SELECT current_setting('application_name')"), "brevane") << c.what;
    } else {
      EXPECT_NE(conn.error().Message().find(c.error_has), std::string::npos)
          << c.what << ": " << conn.error().Message();
    }
  }
  // Without CONNECT on "postgres" the administration connection falls back to template1.
  Sql(h_.root2, "postgres", {"REVOKE CONNECT ON DATABASE postgres FROM PUBLIC"});
  store::Server backup2 = h_.backup;
  backup2.port = h_.root2.port;
  auto admin = AdminConn(Ctx(), backup2);
  // Restored before the result is asserted: an ASSERT that failed first would leave the test, and
  // the cluster would stay without this right for the tests that follow.
  Sql(h_.root2, "postgres", {"GRANT CONNECT ON DATABASE postgres TO PUBLIC"});
  ASSERT_TRUE(admin.has_value()) << admin.error().Message();
  EXPECT_EQ((*admin)->Scalar(Ctx(), "SELECT current_database()"), "template1");

  store::Server refused = h_.backup;
  refused.password = "wrong";
  auto r = driver_.Inspect(Ctx(), refused, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("password authentication failed"), std::string::npos)
      << r.error().Message();
}

// Runs the real psql with the two things the driver prepares for PostgreSQL programs, the
// connection string and the password file. Each good case must report an encrypted session, and
// the bad one must fail in the certificate check.
TEST_F(PgTest, ToolsGetThePasswordFileAndTheHostsCABundle) {
  auto tool = tools_->PGFor("psql", 0);
  ASSERT_TRUE(tool.has_value());
  struct Case {
    std::string tls, ca;
    bool ok;
    std::string error_has;
  };
  for (const auto& c : std::vector<Case>{{"verify", h_.ca, true, ""},
                                         {"required", "", true, ""},
                                         // A version-15 program reads the bundle file: the check itself
                                         // fails, not the reading of a file named "system".
                                         {"verify", "", false, "certificate verify failed"}}) {
    store::Server s = h_.backup;
    s.tls_mode = c.tls;
    s.ca_cert = c.ca;
    auto penv = WritePassFile(env_.tmp_dir, s);
    ASSERT_TRUE(penv.has_value());
    struct stat st {};
    // The second entry is "PGPASSFILE=" and a path. The prefix is 11 characters long, so
    // substr(11) leaves the path.
    std::string pass = (*penv)[1].substr(11);
    ASSERT_EQ(::stat(pass.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto ci = ConnInfo(s, "postgres", env_.tmp_dir, tool->major);
    ASSERT_TRUE(ci.has_value());
    auto ctx = Ctx();
    // The options make psql ignore its startup file and print bare values, so an encrypted session
    // yields exactly "t" and a newline.
    execx::Cmd cmd(ctx, tool->path,
                   {"--no-password", "-XAtc", "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()",
                    "--dbname=" + *ci});
    auto e = execx::Environ();
    // A wrong password is planted ahead of the driver's entries. libpq prefers PGPASSWORD to a
    // password file and turns to the file when the variable is empty, so the good cases pass only
    // if the emptied entry added next takes effect.
    e.push_back("PGPASSWORD=" + std::string("not this one"));
    e.insert(e.end(), penv->begin(), penv->end());
    cmd.SetEnv(e);
    base::StringWriter out, err;
    cmd.SetStdout(&out);
    cmd.SetStderr(&err);
    auto run = cmd.Run();
    EXPECT_EQ(run.has_value(), c.ok) << c.tls << ": " << err.str;
    if (c.ok) {
      EXPECT_EQ(out.str, "t\n");
    }
    if (!c.ok) {
      EXPECT_NE(err.str.find(c.error_has), std::string::npos) << err.str;
      EXPECT_EQ(err.str.find("could not read root certificate file"), std::string::npos) << err.str;
    }
    fs::remove(pass);
  }
}

// Compares what Inspect reports for the limited account and for the superuser. Of the three
// relations created here two are counted, a and p, as p1 is a partition.
TEST_F(PgTest, InspectReportsRightsWarningsAndDatabases) {
  CreateDB(h_.root, "brv_inspect");
  Sql(h_.root, "brv_inspect",
      {"CREATE TABLE a(i int)", "CREATE TABLE p(i int) PARTITION BY RANGE (i)",
       "CREATE TABLE p1 PARTITION OF p FOR VALUES FROM (0) TO (10)", "INSERT INTO a VALUES (1)"});
  auto info = driver_.Inspect(Ctx(), h_.backup, true);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->engine, "postgres");
  EXPECT_EQ(info->major, 15);
  EXPECT_EQ(info->version, h_.version);
  EXPECT_EQ(info->current_user, h_.backup.username);
  EXPECT_EQ(info->hostname, "brv_primary");
  EXPECT_EQ(info->wal_level, "replica");
  EXPECT_GT(info->uptime, -1);
  // Role attributes come first, in column order, followed by the memberships sorted by name.
  EXPECT_EQ(info->grants, (std::vector<std::string>{"CREATEDB", "REPLICATION", "member of pg_read_all_data"}));
  // Membership in pg_read_all_data silences the warning about unreadable tables, which leaves only
  // the one about role passwords.
  ASSERT_EQ(info->warnings.size(), 1u);
  EXPECT_TRUE(info->warnings[0].starts_with("Roles are backed up without their passwords"))
      << info->warnings[0];
  bool seen = false;
  int64_t sum = 0;
  for (const auto& d : info->databases) {
    sum += d.size_bytes;
    if (d.name == "template0") {
      EXPECT_TRUE(d.system);
    }
    if (d.name == "brv_inspect") {
      seen = true;
      EXPECT_FALSE(d.system);
      EXPECT_GT(d.size_bytes, 0);
      EXPECT_EQ(d.tables, 2) << "the partitioned table counts once, its partition not";
      EXPECT_EQ(d.charset, "UTF8");
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(info->total_bytes, sum);

  auto root = driver_.Inspect(Ctx(), h_.root, false);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->grants.front(), "SUPERUSER");
  EXPECT_TRUE(root->warnings.empty());
  // This call asked for no sizes, so the query returns 0 for each database and none is opened to
  // count its tables.
  EXPECT_EQ(root->total_bytes, 0);
  for (const auto& d : root->databases) EXPECT_EQ(d.tables, 0);
}

// Two databases whose file names clash, a partitioned table, large objects, a role; backed up by
// the non-superuser account, restored under new names onto the second cluster.
class PgRoundTrip : public PgTest {
 protected:
  // Names of this test's own: tests of this program run side by side on the same clusters. The
  // two databases still clash after SafeFileName (".xS" and "_.xS" both give "_.xS").
  const std::string sfx_ = std::to_string(::getpid());
  const std::string x_ = ".x" + sfx_, ux_ = "_.x" + sfx_;
  const std::string owner_ = "brv_app_owner_" + sfx_, r1_ = "brv_r1_" + sfx_, keep_ = "brv_keep_" + sfx_;

  void SetUp() override {
    PgTest::SetUp();
    // A return inside PgTest::SetUp leaves only that function, so the harness has to be checked
    // again before the clusters are used.
    if (!h_.ok) return;
    roles_.emplace_back(h_.root, owner_);
    // The owner is listed and dropped on the second cluster too, although it is created only on
    // the first: the round trip is to show that the restore brings it over.
    roles_.emplace_back(h_.root2, owner_);
    (void)Sql2(h_.root, "DROP ROLE IF EXISTS " + owner_);
    (void)Sql2(h_.root2, "DROP ROLE IF EXISTS " + owner_);
    Sql(h_.root, "postgres", {"CREATE ROLE " + owner_ + " LOGIN PASSWORD 'x'"});
    // The two databases differ only in the rows of "t.1", 7 against 11, which tells their archives
    // apart when the file names clash.
    for (const std::string& db : {x_, ux_}) {
      CreateDB(h_.root, db);
      // Rows 0 to 99 go to m_a and 100 to 999 to m_b, so 100 and 900. Each text value ends in a
      // backslash, a dot and a line break, which looks like the end marker of COPY data and would
      // cut short a careless row count. Dots in the schema and table names test how names are
      // split. The DO block is needed because pg_read_all_data does not cover large objects.
      Sql(h_.root, db,
          {"CREATE TABLE public.m (d int, v text) PARTITION BY RANGE (d)",
           "CREATE TABLE public.m_a PARTITION OF public.m FOR VALUES FROM (0) TO (100)",
           "CREATE TABLE public.m_b PARTITION OF public.m FOR VALUES FROM (100) TO (1000)",
           "INSERT INTO public.m SELECT g, repeat('v', g % 50) || E'\\\\.\\n' FROM generate_series(0, 999) g",
           "CREATE SCHEMA \"we.ird\"", "CREATE TABLE \"we.ird\".\"t.1\" (i int)",
           "INSERT INTO \"we.ird\".\"t.1\" SELECT generate_series(1, " + std::to_string(db == x_ ? 7 : 11) +
               ")",
           "CREATE TABLE public.empty (i int)", "ALTER TABLE public.empty OWNER TO " + owner_,
           "SELECT lo_from_bytea(0, 'large object bytes')",
           "DO $$DECLARE o oid; BEGIN FOR o IN SELECT oid FROM pg_largeobject_metadata LOOP "
           "EXECUTE format('GRANT SELECT ON LARGE OBJECT %s TO brv_pg_backup', o); END LOOP; END$$"});
    }
  }

  base::Result<engine::Result> Backup(engine::Sink& sink, std::vector<std::string> names,
                                      bool users = true) {
    engine::BackupSpec spec;
    spec.server = h_.backup;
    spec.info = BRV_TRY(driver_.Inspect(Ctx(), h_.backup, true));
    spec.server_version = spec.info.version;
    spec.job.method = "pg_dump";
    spec.job.threads = 2;
    spec.job.options.include_users = users;
    for (const auto& n : names) {
      // A name the server did not list still goes into the job with nothing but its name. The test
      // of a vanished database relies on this to get as far as pg_dump.
      dbconn::DBInfo d{.name = n};
      for (const auto& x : spec.info.databases)
        if (x.name == n) d = x;
      spec.databases.push_back(d);
    }
    return driver_.Backup(env_, spec, sink);
  }

  // Plays the part of the stored run: the metadata and the database list come from the backup's
  // result, and the second cluster is the target. Renaming, dropping and roles are left for each
  // test to set.
  engine::RestoreSpec RestoreSpecFor(const engine::Result& r) {
    engine::RestoreSpec spec;
    spec.run.method = "pg_dump";
    for (const auto& [k, v] : r.meta) spec.run.meta[k] = v;
    spec.target = h_.root2;
    auto info = driver_.Inspect(Ctx(), h_.root2, false);
    EXPECT_TRUE(info.has_value());
    spec.info = *info;
    spec.databases = r.databases;
    spec.threads = 2;
    return spec;
  }
};

// Follows two databases through the whole path: back up, compare the counted rows with live
// queries, restore under new names with roles, then restore once more over the existing databases.
TEST_F(PgRoundTrip, BackupCountsRowsAndRestoreReproducesTheSchema) {
  engine::DirSink sink((work_.path() / "out").string(), Chain("zstd"));
  auto r = Backup(sink, {x_, ux_});
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();
  std::set<std::string> files;
  for (const auto& f : sink.Files()) files.insert(engine::FileKey(f.name));
  // Both databases map to the same safe file name, so the second archive has to get "_2" or it
  // would collide with the first.
  EXPECT_EQ(files, (std::set<std::string>{"_.x" + sfx_ + ".pgdump.tar", "_.x" + sfx_ + "_2.pgdump.tar",
                                          "_globals.sql"}));
  EXPECT_EQ(r->meta.at("pg_dump_major"), 15);
  EXPECT_GT(r->meta.at("consistent_at").get<int64_t>(), 0);
  ASSERT_TRUE(r->tables.has_value());
  for (const auto& db : r->databases) {
    const auto& counts = r->tables->at(db.name);
    EXPECT_EQ(counts.size(), 4u) << db.name;  // m_a, m_b, we.ird.t.1, empty
    int64_t sum = 0;
    for (const auto& [table, rows] : counts) {
      // Keys join schema and table with a dot, and both may contain dots. In "we.ird.t.1" the
      // separator is at index 6, whereas the first dot, at index 2, would give schema "we".
      size_t dot = table.starts_with("we.ird.") ? 6 : table.find('.');
      // ONLY limits the count to rows stored in the table itself, which is what one data file of
      // the dump holds.
      std::string q = "SELECT count(*) FROM ONLY " + QuoteIdent(table.substr(0, dot)) + "." +
                      QuoteIdent(table.substr(dot + 1));
      EXPECT_EQ(std::to_string(rows), Value(h_.root, db.name, q)) << db.name << " " << table;
      sum += rows;
    }
    EXPECT_EQ(db.rows, sum);
    EXPECT_EQ(db.tables, 4);
  }
  EXPECT_EQ(r->tables->at(x_).at("we.ird.t.1"), 7);
  EXPECT_EQ(r->tables->at(ux_).at("public.m_b"), 900);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(env_.tmp_dir))
    if (e.path().filename().string().starts_with("pgpass-") ||
        e.path().filename().string().starts_with("pgdump-"))
      left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "password file and dump folders are removed after the tools";

  // The roles file, decoded.
  engine::DirSource src(sink.Dir(), sink.Files(), "");
  auto gf = src.Files().at("_globals.sql");
  auto g = src.Open(Ctx(), gf);
  ASSERT_TRUE(g.has_value());
  auto gtext = base::ReadAll(*g->reader);
  ASSERT_TRUE(gtext.has_value());
  ASSERT_TRUE(g->done(true).has_value());
  EXPECT_NE(gtext->find("CREATE ROLE " + owner_ + ";"), std::string::npos);

  auto spec = RestoreSpecFor(*r);
  // A blank new name means no renaming: the second database is looked up below under its own name.
  spec.rename = {{x_, r1_}, {ux_, "  "}};
  spec.restore_users = true;
  spec.drop_existing = true;
  // These databases are created by the restore and not by CreateDB, so they are listed for
  // TearDown by hand.
  dbs_.emplace_back(h_.root2, r1_);
  dbs_.emplace_back(h_.root2, ux_);
  auto st = driver_.Restore(env_, src, spec);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
  EXPECT_EQ(Value(h_.root2, "postgres", "SELECT count(*) FROM pg_roles WHERE rolname = '" + owner_ + "'"),
            "1");
  // Roles of tests running beside this one may be in the file (and on the target) too.
  EXPECT_TRUE(std::regex_search(Log(), std::regex("Roles: [0-9]+ created, [0-9]+ already on the target")))
      << Log();
  EXPECT_EQ(Schema(h_.root, x_), Schema(h_.root2, r1_));
  EXPECT_EQ(Schema(h_.root, ux_), Schema(h_.root2, ux_));
  EXPECT_EQ(Value(h_.root2, r1_, "SELECT count(*) FROM public.m"), "1000");
  EXPECT_EQ(Value(h_.root2, r1_, "SELECT convert_from(lo_get(oid), 'UTF8') FROM pg_largeobject_metadata"),
            "large object bytes");
  // The owner did not exist on the target before, so this holds only if the roles were restored
  // ahead of the table.
  EXPECT_EQ(Value(h_.root2, r1_, "SELECT tableowner FROM pg_tables WHERE tablename = 'empty'"), owner_);

  // Again into the existing databases without dropping them: the archive's objects are recreated.
  Sql(h_.root2, r1_, {"INSERT INTO public.m VALUES (5, 'extra')", "CREATE TABLE keep_me (i int)"});
  spec.drop_existing = false;
  spec.restore_users = false;
  st = driver_.Restore(env_, src, spec);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Value(h_.root2, r1_, "SELECT count(*) FROM public.m"), "1000");
  EXPECT_EQ(Value(h_.root2, r1_, "SELECT count(*) FROM keep_me"), "0");
  EXPECT_NE(Log().find("--clean"), std::string::npos);
}

// The row 42 in precious is the witness. The restore is told to drop the existing database, so if
// an archive were refused only after the drop, the row would be gone.
TEST_F(PgRoundTrip, BadArchivesAreRefusedBeforeTheTargetIsTouched) {
  engine::DirSink sink((work_.path() / "out").string(), Chain("none"));
  auto r = Backup(sink, {x_}, false);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto spec = RestoreSpecFor(*r);
  spec.rename = {{x_, keep_}};
  spec.drop_existing = true;
  CreateDB(h_.root2, keep_);
  Sql(h_.root2, keep_, {"CREATE TABLE precious (i int)", "INSERT INTO precious VALUES (42)"});

  // A damaged archive: its checksum no longer matches.
  auto files = sink.Files();
  std::string path = sink.Dir() + "/" + files[0].name;
  {
    // Opening for reading and writing together keeps the content. One byte in the middle is
    // overwritten, so the size stays the same and only the checksum can give the damage away.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(files[0].size / 2));
    f.put('#');
  }
  engine::DirSource damaged(sink.Dir(), files, "");
  auto st = driver_.Restore(env_, damaged, spec);
  ASSERT_FALSE(st.has_value());
  // The error names the database as it was backed up, not the name it would have been restored
  // under.
  EXPECT_TRUE(st.error().Message().starts_with(x_ + ": ")) << st.error().Message();
  EXPECT_EQ(Value(h_.root2, keep_, "SELECT i FROM precious"), "42");

  // A tar that is not a pg_dump directory.
  engine::DirSink other((work_.path() / "other").string(), Chain("none"));
  testutil::WriteFile(work_.path() / "notdump" / "hello.txt", "hello\n");
  // Stored under the name of the real archive, so the restore finds a file for the database and
  // gets as far as looking inside it.
  auto w = other.Create(files[0].name, {.kind = "pgdump", .database = x_});
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(TarDump((work_.path() / "notdump").string(), **w, {}).has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  engine::DirSource notdump(other.Dir(), other.Files(), "");
  st = driver_.Restore(env_, notdump, spec);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), x_ + ": the archive is not a pg_dump directory (no toc.dat)");
  EXPECT_EQ(Value(h_.root2, keep_, "SELECT i FROM precious"), "42");

  // A database that is gone by the time it is dumped.
  engine::DirSink gone_sink((work_.path() / "gone").string(), Chain("none"));
  auto g = Backup(gone_sink, {"brv_no_such_db"}, false);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().Message().starts_with("database brv_no_such_db: pg_dump: ")) << g.error().Message();
  // The failed dump must not leave a partial archive among the stored files.
  EXPECT_TRUE(gone_sink.Files().empty());

  // Not a pg_dump run.
  spec.run.method = "mysqldump";
  st = driver_.Restore(env_, damaged, spec);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "this backup (mysqldump) cannot be restored by the PostgreSQL driver");
}

// A stored file that fails part-way while pg_dump is still writing: the backup fails with the
// stored file's own error (not pg_dump's stop), pg_dump is stopped, and neither the dump folder
// nor a stored file is left.
TEST_F(PgRoundTrip, AStoredFileThatFailsWhileDumpingStopsTheBackup) {
  // A sink whose writers accept up to 4096 bytes in total and then fail every write. Close
  // succeeds, so the error the test expects can only have come from Write.
  class Failing final : public engine::Sink {
   public:
    base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string&, const engine::FileOpts&) override {
      return std::unique_ptr<base::WriteCloser>(std::make_unique<W>(this));
    }
    int created = 0;

   private:
    class W final : public base::WriteCloser {
     public:
      explicit W(Failing* s) { ++s->created; }
      base::Status Write(std::span<const std::byte> data) override {
        written_ += data.size();
        if (written_ > 4096) return base::Fail(base::ErrorKind::kIo, "write stored file: no space left on device");
        return base::Ok();
      }
      base::Status Close() override { return base::Ok(); }

     private:
      size_t written_ = 0;
    };
  } sink;
  auto r = Backup(sink, {x_}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "database " + x_ + ": write stored file: no space left on device") << Log();
  EXPECT_EQ(sink.created, 1);
  for (const auto& e : fs::directory_iterator(env_.tmp_dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("pgdump-")) << e.path();
}

TEST_F(PgRoundTrip, AFailedRolesDumpMarksTheRunWithAWarning) {
  // pg_dumpall stand-ins: one that fails, one that exits 0 without its closing line.
  struct Case {
    std::string what, body, warning_has;
  };
  for (const auto& c : std::vector<Case>{
           {"fails", "echo 'pg_dumpall: error: connection refused' >&2; exit 1", "connection refused"},
           {"cut short", "printf 'CREATE ROLE a;\\n'; exit 0",
            "pg_dumpall did not complete (missing 'dump complete' line)"},
       }) {
    fs::path fake = work_.path() / "fake" / c.what / "pg_dumpall";
    testutil::WriteFile(
        fake,
        "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'pg_dumpall (PostgreSQL) 15.99'; exit 0; fi\n" +
            c.body + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    // Only pg_dumpall is replaced. The other programs are not named in the map, so the database
    // itself is dumped as usual.
    auto tools = engine::NewTools([fake] {
      return std::map<std::string, std::string>{{"pg_dumpall", fake.string()}};
    });
    engine::Env env = env_;
    env.tools = tools.get();
    // The length of the case name keeps the folders apart: "fails" gives out-5 and "cut short"
    // gives out-9.
    fs::path out = work_.path() / ("out-" + std::to_string(c.what.size()));
    fs::create_directories(out);
    engine::DirSink sink(out.string(), Chain("none"));
    engine::BackupSpec spec;
    spec.server = h_.backup;
    spec.info = *driver_.Inspect(Ctx(), h_.backup, false);
    spec.job.method = "pg_dump";
    spec.job.options.include_users = true;
    spec.databases.push_back({.name = x_});
    auto r = driver_.Backup(env, spec, sink);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().Message();
    ASSERT_TRUE(r->meta.contains("warnings")) << c.what;
    std::string w = r->meta.at("warnings")[0].get<std::string>();
    EXPECT_TRUE(w.starts_with("could not dump roles: ")) << w;
    EXPECT_NE(w.find(c.warning_has), std::string::npos) << w;
    std::set<std::string> files;
    for (const auto& f : sink.Files()) files.insert(f.name);
    EXPECT_EQ(files, (std::set<std::string>{"_.x" + sfx_ + ".pgdump.tar"}))
        << c.what << ": no half roles file";
    EXPECT_FALSE(fs::exists(out / "_globals.sql")) << c.what;
  }
  EXPECT_NE(Log().find("WARNING: could not dump roles: "), std::string::npos);
}

TEST_F(PgTest, RolesScriptRunsOnlyRoleStatements) {
  std::string marker = (work_.path() / "program-ran").string();
  roles_.emplace_back(h_.root2, "brv_script_role");
  (void)Sql2(h_.root2, "DROP ROLE IF EXISTS brv_script_role");
  // One statement for each path through RestoreGlobals. The new role is created and then altered.
  // The restore account and pg_monitor count as already there, which makes the 2 in the log, and
  // the account's ALTER is passed over. The tablespace is only counted, ALTER SYSTEM and COPY are
  // refused, and the last GRANT is run but fails because its role does not exist.
  std::string script =
      "\\restrict abc\nSET standard_conforming_strings = on;\n"
      "CREATE ROLE brv_script_role;\nALTER ROLE brv_script_role WITH NOSUPERUSER LOGIN;\n"
      "CREATE ROLE " +
      h_.root2.username + ";\nALTER ROLE " + h_.root2.username +
      " WITH NOSUPERUSER;\n"
      "CREATE ROLE pg_monitor;\n"
      "GRANT pg_read_all_data TO brv_script_role;\n"
      "COMMENT ON ROLE brv_script_role IS 'from the script';\n"
      "CREATE TABLESPACE ts LOCATION '/nowhere';\n"
      "ALTER SYSTEM SET work_mem = '77MB';\n"
      "COPY (SELECT 1) TO PROGRAM 'touch " +
      marker +
      "';\n"
      "GRANT bogus_role_x TO brv_script_role;\n";
  engine::DirSink sink((work_.path() / "g").string(), Chain("zstd"));
  auto w = sink.Create("_globals.sql", {.kind = "users"});
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(base::WriteString(**w, script).has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  engine::DirSource src(sink.Dir(), sink.Files(), "");
  engine::RestoreSpec spec;
  spec.target = h_.root2;
  auto st = RestoreGlobals(env_, src, spec, src.Files());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(fs::exists(marker)) << "COPY TO PROGRAM must not run";
  // pg_file_settings shows the content of the configuration files, so it would reveal an executed
  // ALTER SYSTEM even though the server has not reloaded them.
  EXPECT_EQ(Value(h_.root2, "postgres",
                  "SELECT count(*) FROM pg_file_settings WHERE name = 'work_mem' AND setting = '77MB'"),
            "0");
  EXPECT_EQ(
      Value(h_.root2, "postgres", "SELECT rolcanlogin::text FROM pg_roles WHERE rolname = 'brv_script_role'"),
      "true");
  EXPECT_EQ(Value(h_.root2, "postgres", "SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user"),
            "true")
      << "the restore account is left alone";
  EXPECT_EQ(Value(h_.root2, "postgres",
                  "SELECT pg_has_role('brv_script_role', 'pg_read_all_data', 'MEMBER')::text"),
            "true");
  EXPECT_EQ(
      Value(h_.root2, "postgres",
            "SELECT shobj_description(oid, 'pg_authid') FROM pg_roles WHERE rolname = 'brv_script_role'"),
      "from the script");
  std::string log = Log();
  EXPECT_NE(log.find("Roles: 1 created, 2 already on the target (left as they are)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("NOTE: 1 tablespace(s)"), std::string::npos);
  EXPECT_NE(log.find("skipped (not a role statement): ALTER SYSTEM"), std::string::npos);
  EXPECT_NE(log.find("skipped (not a role statement): COPY"), std::string::npos);
  EXPECT_NE(log.find("  ✗ GRANT bogus_role_x TO brv_script_role: "), std::string::npos) << log;
  EXPECT_NE(log.find("1 role statement(s) failed"), std::string::npos);
}

// A roles file over the limit fails whole instead of running cut.
class BigSource final : public engine::RestoreSource {
 public:
  // Produces the oversized script in the caller's buffer, without holding it in memory. A result
  // of 0 bytes marks the end.
  class Zeros final : public base::Reader {
   public:
    base::Result<size_t> Read(std::span<std::byte> buf) override {
      size_t n = std::min<size_t>(buf.size(), left);
      std::fill_n(buf.data(), n, std::byte{' '});
      left -= n;
      return n;
    }
    // Ten bytes over the limit: 256 << 20 is 268435456, so the reader offers 268435466.
    size_t left = kMaxGlobalsBytes + 10;
  };
  std::string Describe() const override { return "big"; }
  std::map<std::string, store::BackupFile> Files() const override {
    store::BackupFile f;
    f.name = "_globals.sql";
    return {{f.name, f}};
  }
  base::Result<engine::OpenedFile> Open(const base::ContextPtr&, const store::BackupFile&) override {
    return engine::OpenedFile{.reader = std::make_unique<Zeros>(), .done = [this](bool c) {
                                completed = c;
                                return base::Ok();
                              }};
  }
  base::Status Preflight(const base::ContextPtr&, const std::vector<store::BackupFile>&) override {
    return base::Ok();
  }
  void SetEstimate(int64_t) override {}
  void SetPhase(std::string_view) override {}
  // Stays empty until done is called, so the test can tell a source that was told of the failure
  // from one that was never told.
  std::optional<bool> completed;
};

TEST_F(PgTest, RolesScriptOverTheLimitFails) {
  BigSource src;
  engine::RestoreSpec spec;
  spec.target = h_.root2;
  auto st = RestoreGlobals(env_, src, spec, src.Files());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "_globals.sql: input exceeds 268435456 bytes");
  // The source must learn that reading was not completed, although the restore is about to fail
  // anyway.
  EXPECT_EQ(src.completed, false);
}

// Walks through a restore drill on one database: list and count its tables, run assertions, drop
// it, and finally see what happens when the server cannot be reached.
TEST_F(PgTest, SandboxChecksAssertsAndDrops) {
  std::string db = driver_.TempName("brv_sbx", "_drill_1");
  CreateDB(h_.root2, db);
  // Schema "a.b" with table c and an empty schema a make the name "a.b.c" ambiguous. Splitting it
  // at the first dot would look for table "b.c" in schema a.
  Sql(h_.root2, db,
      {"CREATE SCHEMA \"a.b\"", "CREATE TABLE \"a.b\".c (i int)", "CREATE SCHEMA a",
       "INSERT INTO \"a.b\".c SELECT generate_series(1, 5)", "CREATE VIEW v AS SELECT 1",
       "CREATE TABLE p (i int) PARTITION BY RANGE (i)",
       "CREATE TABLE p1 PARTITION OF p FOR VALUES FROM (0) TO (9)", "INSERT INTO p VALUES (1), (2)"});
  auto check = driver_.OpenCheck(Ctx(), h_.root2);
  ASSERT_TRUE(check.has_value()) << check.error().Message();
  auto tables = (*check)->Tables(Ctx(), db);
  ASSERT_TRUE(tables.has_value());
  std::set<std::string> ts(tables->begin(), tables->end());
  // Tables lists what holds rows, so the partition p1 is there while its parent p is not. Objects
  // below does the reverse and counts c, v and p, which gives 3.
  EXPECT_EQ(ts, (std::set<std::string>{"a.b.c", "public.p1"}));
  auto est = (*check)->Estimate(Ctx(), db);
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->at("a.b.c"), 5);
  auto n = (*check)->Count(Ctx(), db, "a.b.c");
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 5) << "the listed parts name \"a.b\".c, not a.\"b.c\"";
  auto p1 = (*check)->Count(Ctx(), db, "public.p1");
  ASSERT_TRUE(p1.has_value()) << p1.error().Message();
  EXPECT_EQ(*p1, 2);
  auto objects = (*check)->Objects(Ctx(), db);
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(*objects, 3) << "the table, the view, the partitioned table (its partition not)";
  EXPECT_EQ((*check)->Fold("MiXed"), "MiXed");

  struct Case {
    std::string q;
    std::optional<std::string> want;
    std::string error_has;
  };
  for (const auto& c : std::vector<Case>{
           {"SELECT count(*) FROM \"a.b\".c", "5", ""},
           {"SELECT count(*) = 4 FROM p", "false", ""},
           {"SELECT NULL::int", std::nullopt, ""},
           {"SELECT 1 WHERE false", std::nullopt, "no row"},
           {"INSERT INTO p VALUES (3) RETURNING 1", std::nullopt, "read-only transaction"},
           // The sandbox account is a superuser: the assertion still may not read files or
           // end other sessions.
           {"SELECT pg_read_file('/etc/hostname')", std::nullopt, "permission denied"},
           {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() LIMIT 1",
            std::nullopt, "must be a superuser"},
           {"SELECT count(*) FROM pg_authid", std::nullopt, "permission denied"},
           // Neither switching back nor leaving the read-only mode helps.
           {"RESET ROLE; SELECT pg_read_file('/etc/hostname')", std::nullopt, "permission denied"},
           {"SELECT set_config('role', 'none', false), pg_read_file('/etc/hostname')", std::nullopt,
            "permission denied"},
           {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; INSERT INTO p VALUES (4) RETURNING 1",
            std::nullopt, "cannot execute INSERT"},
           {"COMMIT; SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; COMMIT; INSERT INTO p VALUES (4) "
            "RETURNING 1",
            std::nullopt, "permission denied"},
           {"SELECT current_user = session_user AND NOT rolsuper FROM pg_roles WHERE rolname = current_user",
            "true", ""},
       }) {
    // Assert hands back the value as text and does not judge it: p holds 2 rows, so "count(*) = 4"
    // is a successful call with the result "false". NULL comes back as an empty optional, while a
    // query without a row is an error.
    auto r = driver_.Assert(Ctx(), h_.root2, db, c.q);
    if (c.error_has.empty()) {
      ASSERT_TRUE(r.has_value()) << c.q << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.q;
    } else {
      ASSERT_FALSE(r.has_value()) << c.q;
      EXPECT_NE(r.error().Message().find(c.error_has), std::string::npos)
          << c.q << ": " << r.error().Message();
    }
  }
  // Callers can recognise the missing row by its error kind and need not match the message.
  EXPECT_TRUE(
      base::Is(driver_.Assert(Ctx(), h_.root2, db, "SELECT 1 WHERE false").error(), engine::ErrNoRows()));

  // The check connection is still open on the database: the drop ends it.
  auto out = driver_.DropDatabases(Ctx(), h_.root2, {db, "brv_never_there"}, false, *log_);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(out.left.empty()) << out.messages.size();
  EXPECT_EQ(Value(h_.root2, "postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'"),
            "0");
  EXPECT_NE(Log().find("DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)"), std::string::npos);
  // The forced drop has ended the session behind this connection, and closing it must still
  // succeed.
  EXPECT_TRUE((*check)->Close().has_value());

  store::Server down = h_.root2;
  // No server is expected on port 1. With no connection nothing can be dropped, so both names must
  // come back in the order given, ready for another attempt.
  down.port = 1;
  auto bad = driver_.DropDatabases(Ctx(), down, {"x", "y"}, false, *log_);
  EXPECT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.left, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(driver_.OpenCheck(Ctx(), down).has_value());
}

}  // namespace
}  // namespace brevane::pgsql
