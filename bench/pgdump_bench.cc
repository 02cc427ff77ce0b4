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
#include "internal/base/cpus.h"
#include "internal/engine/env.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pipeline/pipeline.h"
#include "internal/tasklog/tasklog.h"
#include "bench/pg_bench.h"
#include "tests/testutil.h"

namespace {

namespace base = brevane::base;
namespace engine = brevane::engine;
namespace pgsql = brevane::pgsql;
namespace fs = std::filesystem;
using pgbench::Die;
using pgbench::Median;
using pgbench::Sh;
using pgbench::Since;

constexpr const char* kDB = "brv_bench_pgdump";
constexpr int64_t kTables = 4;
constexpr int64_t kRowsPerTable = 2'300'000;

using pgbench::Sample;

}  // namespace

int main() {
  brevane::store::Server root = pgbench::Root();
  pgbench::Load(root, kDB, kTables, kRowsPerTable);
  auto admin = pgsql::AdminConn(base::Background(), root);
  if (!admin) Die(admin.error().Message());
  int64_t db_bytes =
      std::atoll((*admin)->Scalar(base::Background(), "SELECT pg_database_size($1)", {kDB}).c_str());
  const int n = base::UsableCpus();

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
    Sample s = pgbench::ToolRun("/bin/sh", {"-c", script}, file);
    fs::remove_all(folder);
    return s;
  };

  pgbench::Compare("pgdump", "database_size", db_bytes, n, chain, tool);
  return 0;
}
