#pragma once
// What the PostgreSQL benchmarks share: messages, timing, the harness's variables and a database of
// generated rows loaded once and reused by later runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/pgsql/conn.h"

namespace pgbench {

namespace base = brevane::base;
namespace pgsql = brevane::pgsql;

// The program's name in messages.
inline const char* g_program = "pg_bench";

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", g_program, what.c_str());
  std::exit(1);
}

inline double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    Die(std::string(name) + " is not set: start tests/harness/postgres.sh and source its env.sh");
  return v;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline void Exec(pgsql::Conn& c, const std::string& sql) {
  auto st = c.Exec(base::Background(), sql);
  if (!st) Die(sql + ": " + st.error().Message());
}

// Fills the database db with tables of rows_per_table generated rows once; later runs reuse it when
// its rows are all there.
inline void Load(const brevane::store::Server& root, const char* db, int64_t tables, int64_t rows_per_table) {
  auto admin = pgsql::AdminConn(base::Background(), root);
  if (!admin) Die(admin.error().Message());
  std::string have =
      (*admin)->Scalar(base::Background(), "SELECT 1 FROM pg_database WHERE datname = $1", {db});
  if (have == "1") {
    auto c = pgsql::Connect(base::Background(), root, db);
    if (c && (*c)->Scalar(base::Background(), "SELECT sum(n_live_tup) FROM pg_stat_user_tables") ==
                 std::to_string(tables * rows_per_table))
      return;
    Exec(**admin, std::string("DROP DATABASE ") + db + " WITH (FORCE)");
  }
  Exec(**admin, std::string("CREATE DATABASE ") + db);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> loaders;
  for (int64_t t = 0; t < tables; ++t) {
    loaders.emplace_back([&root, db, rows_per_table, t] {
      auto c = pgsql::Connect(base::Background(), root, db);
      if (!c) Die(c.error().Message());
      std::string name = "t" + std::to_string(t);
      Exec(**c, "CREATE TABLE " + name + " (id bigint PRIMARY KEY, a text, b text, n double precision)");
      Exec(**c, "INSERT INTO " + name +
                    " SELECT g, md5(g::text), md5((g * 7)::text) || md5((g * 13)::text), g / 7.0 "
                    "FROM generate_series(1, " +
                    std::to_string(rows_per_table) + ") g");
      Exec(**c, "ANALYZE " + name);
    });
  }
  for (auto& l : loaders) l.join();
  std::fprintf(stderr, "%s: loaded %lld rows in %.1f s\n", g_program,
               static_cast<long long>(tables * rows_per_table), Since(t0));
}

// The primary's superuser from the harness's variables, without TLS.
inline brevane::store::Server Root() {
  brevane::store::Server root;
  root.engine = "postgres";
  root.name = "bench";
  root.host = Env("BRV_PG_HOST");
  root.port = std::stoi(Env("BRV_PG_PORT"));
  root.username = Env("BRV_PG_ROOT_USER");
  root.password = Env("BRV_PG_ROOT_PASSWORD");
  root.tls_mode = "disabled";
  return root;
}

// A word for /bin/sh in single quotes.
inline std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace pgbench
