// A pg_dump restore over a database that exists never leaves it half replaced: kept, its objects
// are replaced in one transaction; replaced, the backup is restored beside it and swapped in once
// complete. A database the restore creates gets the backup's owner, settings and grants. Against
// the harness clusters: the primary is the source, the second cluster the target.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/testenv_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;

// These tests dump a small seven-table database from one cluster and restore it to the other under
// a new name, then compare rows, owner, settings and grants there with what the outcome calls for.
// The fixture makes the roles and the source database; Backup fills a sink, and Spec turns its
// result into a restore. The source is built from the sink's folder and file list, so the backup
// has to come first. Names shared by both clusters link the two sides, while one role exists on
// the source alone.
base::ContextPtr Ctx() { return base::WithTimeout(base::Background(), std::chrono::seconds(120)); }

// An ASSERT here leaves just this helper: the calling test is marked failed but runs on.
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

class PgReplace : public ::testing::Test {
 protected:
  // The process id keeps the names of two runs on the same clusters apart.
  const std::string sfx_ = std::to_string(::getpid());
  const std::string src_ = "brv_rep_src_" + sfx_, dst_ = "brv_rep_dst_" + sfx_;
  const std::string owner_ = "brv_rep_owner_" + sfx_, reader_ = "brv_rep_reader_" + sfx_,
                    gone_ = "brv_rep_gone_" + sfx_;

  void SetUp() override {
    h_ = testenv::Load();
    BRV_REQUIRE_PG(h_);
    tools_ = engine::NewTools(nullptr);
    log_ = tasklog::Logger::Open((work_.path() / "task.log").string()).value();
    // Failed assertions print the whole log through Log(), so the passwords are handed to the
    // logger before any step writes to it.
    log_->Redact(h_.root.password, h_.backup.password);
    env_.ctx = base::Background();
    env_.log = log_.get();
    env_.tools = tools_.get();
    env_.tmp_dir = (work_.path() / "tmp").string();
    fs::create_directories(env_.tmp_dir);
    fs::create_directories(work_.path() / "out");
    // Clears leftovers under the same names first, since CREATE ROLE and CREATE DATABASE fail on a
    // name that exists.
    TearDown();
    // Both clusters need these two roles, or the backup's owner and grants could not be applied on
    // the target.
    for (const auto* s : {&h_.root, &h_.root2})
      Sql(*s, "postgres", {"CREATE ROLE " + owner_, "CREATE ROLE " + reader_});
    // Each property differs from what a new database has, so finding it on the target shows that
    // it was restored. The third role is made on the source only.
    Sql(h_.root, "postgres",
        {"CREATE ROLE " + gone_, "CREATE DATABASE " + src_ + " OWNER " + owner_,
         "ALTER DATABASE " + src_ + " SET work_mem TO '7MB'",
         "REVOKE TEMPORARY ON DATABASE " + src_ + " FROM PUBLIC",
         "GRANT CONNECT, TEMPORARY ON DATABASE " + src_ + " TO " + reader_,
         "GRANT CONNECT ON DATABASE " + src_ + " TO brv_pg_backup"});
    std::vector<std::string> tables;
    // Three rows per table mark the backup's state. The backup login does not own the tables and
    // needs SELECT to dump them.
    for (int i = 1; i <= 7; ++i) {
      tables.push_back(fmt::format("CREATE TABLE t{} (id int PRIMARY KEY)", i));
      tables.push_back(fmt::format("INSERT INTO t{} SELECT generate_series(1, 3)", i));
      tables.push_back(fmt::format("GRANT SELECT ON t{} TO brv_pg_backup", i));
    }
    Sql(h_.root, src_, tables);
  }
  // Databases go before roles, because PostgreSQL refuses to drop a role that still owns a
  // database or holds grants on one. Errors are ignored so that one failed drop does not stop the
  // others.
  void TearDown() override {
    if (!h_.ok) return;
    for (const auto* s : {&h_.root, &h_.root2}) {
      auto c = AdminConn(Ctx(), *s);
      if (!c) continue;
      for (const auto& db : {src_, dst_})
        (void)(*c)->Exec(Ctx(), "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      // Also finds databases whose names only begin with the target's, such as a temporary one
      // that a failed restore left.
      auto left = (*c)->Query(Ctx(), "SELECT datname FROM pg_database WHERE datname LIKE $1", {dst_ + "%"});
      if (left)
        for (const auto& r : left->rows)
          (void)(*c)->Exec(Ctx(), "DROP DATABASE " + QuoteIdent(*r[0]) + " WITH (FORCE)");
      for (const auto& role : {owner_, reader_, gone_})
        (void)(*c)->Exec(Ctx(), "DROP ROLE IF EXISTS " + role);
    }
  }

  // A failure is recorded without ending the test and gives an empty result, which is why callers
  // check that databases is not empty before they go on.
  engine::Result Backup(engine::Sink& sink) {
    engine::BackupSpec spec;
    spec.server = h_.backup;
    spec.info = driver_.Inspect(Ctx(), h_.backup, true).value();
    spec.server_version = spec.info.version;
    spec.job.method = "pg_dump";
    spec.job.threads = 2;
    // Keeps the other databases of the harness cluster out of the dump.
    for (const auto& x : spec.info.databases)
      if (x.name == src_) spec.databases.push_back(x);
    auto r = driver_.Backup(env_, spec, sink);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message()) << "\n" << Log();
    return r ? *r : engine::Result{};
  }
  // Inspects the target at each call, so build the spec after changing the target, not before. The
  // caller sets drop_existing where it matters.
  engine::RestoreSpec Spec(const engine::Result& r) {
    engine::RestoreSpec spec;
    spec.run.method = "pg_dump";
    for (const auto& [k, v] : r.meta) spec.run.meta[k] = v;
    spec.target = h_.root2;
    spec.info = driver_.Inspect(Ctx(), h_.root2, false).value();
    spec.databases = r.databases;
    spec.rename = {{src_, dst_}};
    spec.threads = 2;
    return spec;
  }
  std::string Log() { return testutil::ReadFile(work_.path() / "task.log"); }

  testenv::Harness h_;
  testutil::TempDir work_;
  std::unique_ptr<engine::Tools> tools_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::Env env_;
  Driver driver_;
};

// The owner of t7 is changed before the backup so that the archive carries it. One archive then
// serves both passes.
TEST_F(PgReplace, ARestoreThatFailsPartWayLeavesTheExistingDatabaseAsItWas) {
  // The last table belongs to a role the target server does not have: pg_restore stops there,
  // after the earlier tables were dropped and recreated.
  Sql(h_.root, src_, {"ALTER TABLE t7 OWNER TO " + gone_});
  engine::DirSink sink((work_.path() / "out").string(), pipeline::ChainOptions{});
  const engine::Result r = Backup(sink);
  ASSERT_FALSE(r.databases.empty());
  engine::DirSource source(sink.Dir(), sink.Files(), "");

  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop_existing" : "kept");
    // The target as it is: the same tables with a row written after the backup.
    auto admin = AdminConn(Ctx(), h_.root2).value();
    // The second pass finds the database that the first one left, so it is dropped and built anew.
    ASSERT_TRUE(admin->Exec(Ctx(), "DROP DATABASE IF EXISTS " + dst_ + " WITH (FORCE)").has_value());
    ASSERT_TRUE(admin->Exec(Ctx(), "CREATE DATABASE " + dst_).has_value());
    std::vector<std::string> tables;
    // Four rows here against three in the backup tell the states apart: 4 means untouched, 3 means
    // replaced, and an error text means that the table is gone.
    for (int i = 1; i <= 7; ++i) {
      tables.push_back(fmt::format("CREATE TABLE t{} (id int PRIMARY KEY)", i));
      tables.push_back(fmt::format("INSERT INTO t{} SELECT generate_series(1, 4)", i));
    }
    Sql(h_.root2, dst_, tables);

    auto spec = Spec(r);
    spec.drop_existing = drop;
    auto st = driver_.Restore(env_, source, spec);
    // The restore has to fail, or the counts below would prove nothing about a failure part way.
    ASSERT_FALSE(st.has_value()) << Log();
    for (int i = 1; i <= 7; ++i)
      EXPECT_EQ(Value(h_.root2, dst_, fmt::format("SELECT count(*) FROM t{}", i)), "4") << "t" << i << "\n"
                                                                                        << Log();
    // The escaped underscores match literally, where a bare one would match any character in LIKE.
    // The name looked for is the target's followed by __brv_ and anything after it.
    EXPECT_EQ(Value(h_.root2, "postgres",
                    "SELECT count(*) FROM pg_database WHERE datname LIKE '" + dst_ + "\\_\\_brv\\_%'"),
              "0")
        << "the temporary database is gone";
  }
}

// Covers both ways in which the restore makes the database itself: no target at all, and a target
// that is replaced.
TEST_F(PgReplace, ADatabaseTheRestoreCreatesGetsTheBackupsOwnerSettingsAndGrants) {
  engine::DirSink sink((work_.path() / "out").string(), pipeline::ChainOptions{});
  const engine::Result r = Backup(sink);
  ASSERT_FALSE(r.databases.empty());
  engine::DirSource source(sink.Dir(), sink.Files(), "");
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "replaced" : "new");
    // Only the first pass clears the target. The second needs the database made by the first, so
    // that there is something to replace.
    if (!drop) {
      auto admin = AdminConn(Ctx(), h_.root2).value();
      ASSERT_TRUE(admin->Exec(Ctx(), "DROP DATABASE IF EXISTS " + dst_ + " WITH (FORCE)").has_value());
    }
    auto spec = Spec(r);
    spec.drop_existing = drop;
    auto st = driver_.Restore(env_, source, spec);
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
    // CREATE DATABASE makes the connected account the owner, so this name can only come from the
    // backup's properties.
    EXPECT_EQ(Value(h_.root2, "postgres",
                    "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + dst_ + "'"),
              owner_);
    // A setrole of 0 selects the settings that hold for every role in the database, the kind ALTER
    // DATABASE ... SET writes.
    EXPECT_EQ(Value(h_.root2, "postgres",
                    "SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting s JOIN pg_database d ON "
                    "d.oid = s.setdatabase WHERE d.datname = '" +
                        dst_ + "' AND s.setrole = 0"),
              "work_mem=7MB");
    EXPECT_EQ(Value(h_.root2, "postgres",
                    "SELECT has_database_privilege('" + reader_ + "', '" + dst_ + "', 'TEMPORARY')::text"),
              "true");
    // A new database grants TEMPORARY to PUBLIC. False here shows that the revoke was applied, and
    // also that the reader's privilege above comes from its own grant.
    EXPECT_EQ(Value(h_.root2, "postgres",
                    "SELECT has_database_privilege('public', '" + dst_ + "', 'TEMPORARY')::text"),
              "false");
    EXPECT_EQ(Value(h_.root2, dst_, "SELECT count(*) FROM t7"), "3");
  }
  EXPECT_NE(Log().find("Database settings: "), std::string::npos) << Log();
}

// A database setting of the backup that the target refuses (a grant to a role the target lacks) is
// reported as left out, so that the restore is not called a plain success.
TEST_F(PgReplace, WhatTheTargetRefusesOfTheDatabasesSettingsIsReportedLeftOut) {
  engine::DirSink sink((work_.path() / "out").string(), pipeline::ChainOptions{});
  const engine::Result r = Backup(sink);
  ASSERT_FALSE(r.databases.empty());
  engine::DirSource source(sink.Dir(), sink.Files(), "");
  // The role goes from the target only; the source keeps it, so the backup still holds a grant
  // that names it.
  Sql(h_.root2, "postgres", {"DROP ROLE " + reader_});
  std::vector<std::string> left_out;
  // The callback refers to a local vector while env_ belongs to the fixture, so it is reset right
  // after the restore, before an assertion can leave the test.
  env_.warn = [&](const std::string& text) { left_out.push_back(text); };
  auto st = driver_.Restore(env_, source, Spec(r));
  env_.warn = nullptr;
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
  // Both of the reader's privileges are expected in one GRANT, hence one refusal and one warning.
  ASSERT_EQ(left_out.size(), 1u) << Log();
  EXPECT_THAT(left_out[0], ::testing::StartsWith("not restored: GRANT "));
  EXPECT_THAT(left_out[0], ::testing::HasSubstr(reader_));
  // The refused grant must not cost the data: the backup's three rows are there.
  EXPECT_EQ(Value(h_.root2, dst_, "SELECT count(*) FROM t7"), "3");
}

}  // namespace
}  // namespace brevane::pgsql
