// A pg_dump backup of a database of more than 1 GiB through the backup chain (pg_dump in directory
// format with n jobs, the tar stream with row counting, zstd with n threads, SHA-256, a file in a
// folder) side by side with `pg_dump -Fd -j<n>` followed by `tar -cf - <folder> | zstd -3 -T<n>` on
// the same cluster and database, n being the number of logical processors. Needs the clusters of
// tests/harness/postgres.sh. Prints "figure" and "ratio" lines (ratio = the median of the pairs'
// ratios of our time to the tools').

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/base/context.h"
#include "internal/engine/env.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pipeline/pipeline.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace {

namespace base = brevane::base;
namespace engine = brevane::engine;
namespace pgsql = brevane::pgsql;
namespace fs = std::filesystem;

constexpr const char* kDB = "brv_bench_pgdump";
constexpr int64_t kTables = 4;
constexpr int64_t kRowsPerTable = 2'300'000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "pgdump_bench: %s\n", what.c_str());
  std::exit(1);
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    Die(std::string(name) + " is not set: start tests/harness/postgres.sh and source its env.sh");
  return v;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Exec(pgsql::Conn& c, const std::string& sql) {
  auto st = c.Exec(base::Background(), sql);
  if (!st) Die(sql + ": " + st.error().Message());
}

// Fills the database once; later runs reuse it when its rows are all there.
void Load(const brevane::store::Server& root) {
  auto admin = pgsql::AdminConn(base::Background(), root);
  if (!admin) Die(admin.error().Message());
  std::string have =
      (*admin)->Scalar(base::Background(), "SELECT 1 FROM pg_database WHERE datname = $1", {kDB});
  if (have == "1") {
    auto c = pgsql::Connect(base::Background(), root, kDB);
    if (c && (*c)->Scalar(base::Background(), "SELECT sum(n_live_tup) FROM pg_stat_user_tables") ==
                 std::to_string(kTables * kRowsPerTable))
      return;
    Exec(**admin, std::string("DROP DATABASE ") + kDB + " WITH (FORCE)");
  }
  Exec(**admin, std::string("CREATE DATABASE ") + kDB);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> loaders;
  for (int64_t t = 0; t < kTables; ++t) {
    loaders.emplace_back([&root, t] {
      auto c = pgsql::Connect(base::Background(), root, kDB);
      if (!c) Die(c.error().Message());
      std::string name = "t" + std::to_string(t);
      Exec(**c, "CREATE TABLE " + name + " (id bigint PRIMARY KEY, a text, b text, n double precision)");
      Exec(**c, "INSERT INTO " + name +
                    " SELECT g, md5(g::text), md5((g * 7)::text) || md5((g * 13)::text), g / 7.0 "
                    "FROM generate_series(1, " +
                    std::to_string(kRowsPerTable) + ") g");
      Exec(**c, "ANALYZE " + name);
    });
  }
  for (auto& l : loaders) l.join();
  std::fprintf(stderr, "pgdump_bench: loaded %lld rows in %.1f s\n",
               static_cast<long long>(kTables * kRowsPerTable), Since(t0));
}

// A word for /bin/sh in single quotes.
std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Sample {
  double seconds = 0;
  int64_t bytes = 0;
};

}  // namespace

int main() {
  brevane::store::Server root;
  root.engine = "postgres";
  root.name = "bench";
  root.host = Env("BRV_PG_HOST");
  root.port = std::stoi(Env("BRV_PG_PORT"));
  root.username = Env("BRV_PG_ROOT_USER");
  root.password = Env("BRV_PG_ROOT_PASSWORD");
  root.tls_mode = "disabled";
  Load(root);
  auto admin = pgsql::AdminConn(base::Background(), root);
  if (!admin) Die(admin.error().Message());
  int64_t db_bytes =
      std::atoll((*admin)->Scalar(base::Background(), "SELECT pg_database_size($1)", {kDB}).c_str());
  const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  brevane::testutil::TempDir dir;
  auto tools = engine::NewTools(nullptr);
  auto log = brevane::tasklog::Logger::Open((dir.path() / "task.log").string());
  if (!log) Die(log.error().Message());
  (*log)->Redact(root.password);
  pgsql::Driver driver;
  auto info = driver.Inspect(base::Background(), root, true);
  if (!info) Die(info.error().Message());
  engine::BackupSpec spec;
  spec.server = root;
  spec.info = *info;
  spec.job.method = "pg_dump";
  spec.job.threads = n;
  for (const auto& d : info->databases)
    if (d.name == kDB) spec.databases.push_back(d);

  auto chain = [&]() -> Sample {
    fs::path out = dir.path() / "chain", tmp = dir.path() / "chain-tmp";
    fs::remove_all(out);
    fs::create_directories(out);
    fs::create_directories(tmp);
    brevane::pipeline::ChainOptions opts;
    opts.compression = "zstd";
    opts.threads = n;
    engine::DirSink sink(out.string(), opts);
    engine::Env env;
    env.ctx = base::Background();
    env.log = log->get();
    env.tools = tools.get();
    env.tmp_dir = tmp.string();
    auto t0 = std::chrono::steady_clock::now();
    auto r = driver.Backup(env, spec, sink);
    Sample s{.seconds = Since(t0)};
    if (!r) Die(r.error().Message());
    if (r->databases.at(0).rows != kTables * kRowsPerTable) Die("row count mismatch");
    s.bytes = sink.Files().at(0).size;
    fs::remove_all(out);
    return s;
  };
  auto tool = [&]() -> Sample {
    fs::path folder = dir.path() / "tool-dump", file = dir.path() / "tool.tar.zst";
    fs::remove_all(folder);
    auto pg = tools->PGFor("pg_dump", info->major);
    if (!pg) Die(pg.error().Message());
    auto penv = pgsql::WritePassFile((dir.path() / "tool-tmp").string(), root);
    auto ci = pgsql::ConnInfo(root, kDB, (dir.path() / "tool-tmp").string(), pg->major);
    if (!penv || !ci) Die("connection settings");
    std::string envs;
    for (const auto& e : *penv) envs += Sh(e) + " ";
    std::string script = "env " + envs + Sh(pg->path) + " -Fd -j" + std::to_string(n) +
                         " --compress=0 --no-password -f " + Sh(folder.string()) + " " +
                         Sh("--dbname=" + *ci) + " && tar -C " + Sh(folder.string()) +
                         " -cf - . | zstd -q -3 -T" + std::to_string(n) + " > " + Sh(file.string());
    auto t0 = std::chrono::steady_clock::now();
    brevane::execx::Cmd cmd(base::Background(), "/bin/sh", {"-c", script});
    base::StringWriter err;
    cmd.SetStderr(&err);
    auto st = cmd.Run();
    Sample s{.seconds = Since(t0)};
    if (!st) Die("tool pipeline: " + err.str);
    s.bytes = static_cast<int64_t>(fs::file_size(file));
    fs::remove_all(folder);
    fs::remove(file);
    return s;
  };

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
  std::printf("figure pgdump_database_size: %.1f MiB\n", static_cast<double>(db_bytes) / 1048576.0);
  std::printf("figure pgdump_threads: %d count\n", n);
  std::printf("figure pgdump_chain_seconds: %.2f s\n", Median(ours));
  std::printf("figure pgdump_tools_seconds: %.2f s\n", Median(theirs));
  std::printf("figure pgdump_chain_output: %.1f MiB\n", static_cast<double>(our_bytes) / 1048576.0);
  std::printf("figure pgdump_tools_output: %.1f MiB\n", static_cast<double>(their_bytes) / 1048576.0);
  std::printf("figure pgdump_chain_peak_rss: %.1f MiB\n", static_cast<double>(self.ru_maxrss) / 1024.0);
  std::printf("figure pgdump_children_peak_rss: %.1f MiB\n",
              static_cast<double>(children.ru_maxrss) / 1024.0);
  std::printf("ratio pgdump_chain: %.3f\n", Median(ratios));
  return 0;
}
