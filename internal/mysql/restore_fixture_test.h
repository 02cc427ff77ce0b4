#pragma once
// Shared set-up of the integration tests that restore into and check real MariaDB servers: the
// servers of the test harness (tests/harness/mariadb.sh), SQL helpers, and backups made with the
// engine's own backup methods into a folder through the real backup file chain.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/dbconn/mysql.h"
#include "internal/engine/engine.h"
#include "internal/engine/env.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/restore.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"
#include "tests/toolhang.h"

namespace brevane::mysql::testing_mysql {

// The harness server whose port is in port_var, logged in as the all-privileges account; a record
// without a port when the harness is not running.
inline store::Server HarnessServer(const char* port_var, const std::string& name) {
  store::Server s;
  s.name = name;
  s.engine = "mysql";
  s.host = testutil::RequireEnv("BRV_MARIADB_HOST");
  std::string port = testutil::RequireEnv(port_var);
  s.port = port.empty() ? 0 : std::atoi(port.c_str());
  s.username = testutil::RequireEnv("BRV_MARIADB_ROOT_USER");
  s.password = testutil::RequireEnv("BRV_MARIADB_ROOT_PASSWORD");
  s.flavor = "mariadb";
  return s;
}

// A fresh name for this process's objects: tests of several processes share the servers.
inline std::string Unique(const std::string& base) {
  static std::atomic<int> n{0};
  return fmt::format("{}_{}_{}", base, ::getpid() % 100000, n++);
}

class MariaDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = HarnessServer("BRV_MARIADB_PORT", "primary");
    second_ = HarnessServer("BRV_MARIADB2_PORT", "second");
    lower_ = HarnessServer("BRV_MARIADB_LC_PORT", "lower");
    if (primary_.port == 0 || second_.port == 0 || lower_.port == 0) {
      GTEST_SKIP() << "the MariaDB harness is not running (bash tests/harness/mariadb.sh start)";
    }
    auto log = tasklog::Logger::Open((log_dir_ / "task.log").string());
    ASSERT_TRUE(log) << log.error().Message();
    log_ = std::move(*log);
  }

  void TearDown() override {
    // One connection per server for all its drops: some tests leave hundreds of databases.
    std::map<std::string, std::vector<std::string>> drops;
    std::map<std::string, store::Server> servers;
    for (const auto& [server, name] : cleanup_) {
      const std::string key = fmt::format("{}:{}", server.host, server.port);
      servers[key] = server;
      drops[key].push_back("DROP DATABASE IF EXISTS " + dbconn::QuoteName(name));
    }
    for (const auto& [key, statements] : drops) {
      auto pool = dbconn::Open(base::Background(), servers[key], "");
      if (!pool) continue;
      for (const auto& sql : statements) (void)(*pool)->Exec(base::Background(), sql);
    }
    for (const auto& [server, user] : users_) (void)Try(server, "DROP USER IF EXISTS " + user);
  }

  // Drops the database on that server when the test ends.
  void Cleanup(const store::Server& server, const std::string& db) { cleanup_.push_back({server, db}); }
  void CleanupUser(const store::Server& server, const std::string& user) { users_.push_back({server, user}); }

  static base::Status Try(const store::Server& server, const std::string& sql) {
    auto pool = dbconn::Open(base::Background(), server, "");
    if (!pool) return base::Fail(pool.error());
    auto r = (*pool)->Exec(base::Background(), sql);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Runs each statement; fails the test on an error.
  static void Sql(const store::Server& server, const std::vector<std::string>& statements) {
    auto pool = dbconn::Open(base::Background(), server, "");
    ASSERT_TRUE(pool) << pool.error().Message();
    auto conn = (*pool)->Acquire(base::Background());
    ASSERT_TRUE(conn) << conn.error().Message();
    for (const auto& s : statements) {
      auto r = (*conn)->Exec(base::Background(), s);
      ASSERT_TRUE(r) << s << ": " << r.error().Message();
    }
  }

  // The first value of a query; "<NULL>" for NULL, "<error: ...>" on failure.
  static std::string Value(const store::Server& server, const std::string& query,
                           const std::vector<dbconn::Param>& params = {}) {
    auto pool = dbconn::Open(base::Background(), server, "");
    if (!pool) return "<error: " + pool.error().Message() + ">";
    auto rows = (*pool)->Query(base::Background(), query, params);
    if (!rows) return "<error: " + rows.error().Message() + ">";
    if (rows->rows.empty() || rows->rows[0].empty()) return "<no row>";
    return rows->rows[0][0] ? *rows->rows[0][0] : "<NULL>";
  }

  static bool DatabaseExists(const store::Server& server, const std::string& db) {
    return Value(server, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?", {db}) == "1";
  }

  static std::string Rows(const store::Server& server, const std::string& db, const std::string& table) {
    return Value(server, "SELECT COUNT(*) FROM " + dbconn::QuoteName(db) + "." + dbconn::QuoteName(table));
  }

  engine::Env MakeEnv(const std::string& dir) {
    engine::Env env;
    env.ctx = base::Background();
    env.log = log_.get();
    env.tools = &tools_;
    env.tmp_dir = dir;
    return env;
  }

  // A backup run in a folder, as the runner would store it.
  struct Backup {
    std::unique_ptr<testutil::TempDir> dir = std::make_unique<testutil::TempDir>();
    store::Run run;
    std::string passphrase;
  };

  struct BackupOptions {
    std::string method = "mysqldump";
    bool single_file = false;
    bool include_users = false;
    std::string compression = "zstd";
    std::string passphrase;
    int threads = 2;
    BackupOptions& Method(std::string m) {
      method = std::move(m);
      return *this;
    }
    BackupOptions& SingleFile() {
      single_file = true;
      return *this;
    }
    BackupOptions& IncludeUsers() {
      include_users = true;
      return *this;
    }
    BackupOptions& Compression(std::string c) {
      compression = std::move(c);
      return *this;
    }
    BackupOptions& Passphrase(std::string p) {
      passphrase = std::move(p);
      return *this;
    }
  };

  // Backs up the databases of the primary with the engine's own backup method.
  void MakeBackup(Backup& b, const std::vector<std::string>& databases, const BackupOptions& o) {
    testutil::TempDir work;
    engine::Env env = MakeEnv(work.str());
    engine::BackupSpec spec;
    spec.server = primary_;
    spec.flavor = "mariadb";
    spec.job.method = o.method;
    spec.job.threads = o.threads;
    spec.job.compression = o.compression;
    spec.job.options.single_file = o.single_file;
    spec.job.options.include_users = o.include_users;
    spec.job.options.triggers = true;
    spec.job.options.routines = true;
    for (const auto& name : databases) {
      dbconn::DBInfo d;
      d.name = name;
      d.charset = "utf8mb4";
      d.collation = "utf8mb4_general_ci";
      d.tables = 1;
      spec.databases.push_back(d);
    }
    pipeline::ChainOptions chain;
    chain.compression = o.compression;
    chain.passphrase = o.passphrase;
    std::unique_ptr<engine::DirSink> made;
    auto res = testutil::RunGuardingToolHang([&](const base::ContextPtr& ctx) {
      b.dir = std::make_unique<testutil::TempDir>();
      made = std::make_unique<engine::DirSink>(b.dir->str(), chain);
      env.ctx = ctx;
      return o.method == "mydumper" ? Mydumper(env, spec, *made) : Mysqldump(env, spec, *made);
    }, o.method == "mydumper");
    ASSERT_TRUE(res) << res.error().Message();
    engine::DirSink& sink = *made;
    b.passphrase = o.passphrase;
    b.run.method = o.method;
    b.run.databases = res->databases;
    b.run.meta = res->meta;
    b.run.files = sink.Files();
  }

  // Stores hand-made files as a backup run of the given method.
  void MakeStored(Backup& b, const std::string& method,
                  const std::vector<std::tuple<std::string, std::string, std::string>>& files,
                  bool compress) {
    pipeline::ChainOptions chain;
    chain.compression = "zstd";
    engine::DirSink sink(b.dir->str(), chain);
    for (const auto& [name, database, text] : files) {
      auto f = sink.Create(name, engine::FileOpts{.kind = name == "_users.sql" ? "users" : "sql",
                                                  .database = database,
                                                  .compress = compress});
      ASSERT_TRUE(f) << f.error().Message();
      ASSERT_TRUE(base::WriteString(**f, text));
      ASSERT_TRUE((*f)->Close());
      if (!database.empty()) {
        store::DBEntry e;
        e.name = database;
        e.charset = "utf8mb4";
        e.file = name;
        b.run.databases.push_back(e);
      }
    }
    b.run.method = method;
    b.run.files = sink.Files();
  }

  // A restore request for the whole run onto target.
  static engine::RestoreSpec SpecFor(const Backup& b, const store::Server& target) {
    engine::RestoreSpec spec;
    spec.run = b.run;
    spec.target = target;
    spec.info.flavor = "mariadb";
    spec.databases = b.run.databases;
    spec.threads = 2;
    return spec;
  }

  // Restores b with spec through a folder source; source_out (when given) receives the source.
  base::Status Restore(const Backup& b, const engine::RestoreSpec& spec,
                       std::unique_ptr<engine::DirSource>* source_out = nullptr) {
    auto source =
        std::make_unique<engine::DirSource>(b.dir->str(), b.run.files, b.passphrase, "local", log_.get());
    testutil::TempDir work;
    engine::Env env = MakeEnv(work.str());
    base::Status st = RestoreMySQL(env, *source, spec);
    if (source_out) *source_out = std::move(source);
    return st;
  }

  // The whole task log written so far.
  std::string LogText() const { return testutil::ReadFile(log_dir_ / "task.log"); }
  bool Logged(const std::string& part) const { return LogText().find(part) != std::string::npos; }

  store::Server primary_, second_, lower_;
  testutil::TempDir log_dir_;
  std::unique_ptr<tasklog::Logger> log_;
  // A turn a test takes for its whole run: released after TearDown has dropped its databases.
  std::optional<testutil::HarnessTurn> turn_;
  engine::Tools tools_;

 private:
  std::vector<std::pair<store::Server, std::string>> cleanup_;
  std::vector<std::pair<store::Server, std::string>> users_;
};

}  // namespace brevane::mysql::testing_mysql
