#pragma once
// What the PostgreSQL benchmarks share beyond bench/common.h: the harness's variables, a database of
// generated rows loaded once and reused by later runs, the timed tool run and the comparison report.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"

namespace pgbench {

namespace base = brevane::base;
namespace pgsql = brevane::pgsql;

using brevane::bench::Die;
using brevane::bench::Median;
using brevane::bench::Since;

// A harness variable that must be set.
inline std::string Env(const char* name) {
  std::string v = brevane::bench::Env(name);
  if (v.empty()) Die(std::string(name) + " is not set: start tests/harness/postgres.sh and source its env.sh");
  return v;
}

// One timed backup: its seconds and the bytes it stored.
struct Sample {
  double seconds = 0;
  int64_t bytes = 0;
};

// Times the standard tools' pipeline argv (a shell and its script) writing file, then removes file.
inline Sample ToolRun(const std::string& shell, const std::vector<std::string>& args, const std::filesystem::path& file) {
  auto t0 = std::chrono::steady_clock::now();
  brevane::execx::Cmd cmd(base::Background(), shell, args);
  base::StringWriter err;
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  Sample s{.seconds = Since(t0)};
  if (!st) Die("tool pipeline: " + err.str);
  s.bytes = static_cast<int64_t>(std::filesystem::file_size(file));
  std::filesystem::remove(file);
  return s;
}

// Three interleaved pairs of our chain and the tools, then the "<prefix>_…" figures and the median
// ratio. size_name/size_bytes is the input's size figure; threads the parallelism both sides used.
inline void Compare(const std::string& prefix, const std::string& size_name, int64_t size_bytes, int threads,
                    const std::function<Sample()>& chain, const std::function<Sample()>& tool) {
  std::vector<double> ours, theirs, ratios;
  int64_t our_bytes = 0, their_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    Sample a = chain();
    Sample b = tool();
    ours.push_back(a.seconds);
    theirs.push_back(b.seconds);
    ratios.push_back(a.seconds / b.seconds);
    our_bytes = a.bytes;
    their_bytes = b.bytes;
  }
  struct rusage self {
  }, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const char* p = prefix.c_str();
  auto mib = [](int64_t b) { return static_cast<double>(b) / 1048576.0; };
  std::printf("figure %s_%s: %.1f MiB\n", p, size_name.c_str(), mib(size_bytes));
  std::printf("figure %s_threads: %d count\n", p, threads);
  std::printf("figure %s_chain_seconds: %.2f s\n", p, Median(ours));
  std::printf("figure %s_tools_seconds: %.2f s\n", p, Median(theirs));
  std::printf("figure %s_chain_output: %.1f MiB\n", p, mib(our_bytes));
  std::printf("figure %s_tools_output: %.1f MiB\n", p, mib(their_bytes));
  std::printf("figure %s_chain_peak_rss: %.1f MiB\n", p, static_cast<double>(self.ru_maxrss) / 1024.0);
  std::printf("figure %s_children_peak_rss: %.1f MiB\n", p, static_cast<double>(children.ru_maxrss) / 1024.0);
  std::printf("ratio %s_chain: %.3f\n", p, Median(ratios));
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
  std::fprintf(stderr, "%s: loaded %lld rows in %.1f s\n", program_invocation_short_name,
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
