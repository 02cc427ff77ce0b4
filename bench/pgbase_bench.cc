// A pg_basebackup backup of the harness's primary cluster (holding a database of more than 1 GiB)
// through the backup chain (pg_basebackup into the staging folder, the tar copied while it is
// scanned, zstd with n threads, SHA-256, a file in a folder) side by side with
// `pg_basebackup -Ft -D - -X fetch | zstd -3 -T<n>` of the same cluster, n being the number of
// logical processors; the tools' file is flushed to disk at the end as the backup's file is. Needs the clusters of tests/harness/postgres.sh. Prints "figure" and "ratio"
// lines (ratio = the median of the pairs' ratios of our time to the tools').

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/pg_bench.h"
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

// The database the pg_dump benchmark loads: one load serves both.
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
  (void)(*admin)->Exec(base::Background(), "CHECKPOINT");
  int64_t cluster_bytes = std::atoll(
      (*admin)->Scalar(base::Background(), "SELECT sum(pg_database_size(datname)) FROM pg_database").c_str());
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
  spec.job.method = "pg_basebackup";
  spec.databases = info->databases;

  auto chain = [&]() -> Sample {
    fs::path out = dir.path() / "chain", tmp = dir.path() / "chain-tmp";
    fs::remove_all(out);
    fs::remove_all(tmp);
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
    for (const auto& f : sink.Files()) s.bytes += f.size;
    fs::remove_all(out);
    fs::remove_all(tmp);
    return s;
  };
  auto tool = [&]() -> Sample {
    fs::path file = dir.path() / "tool.tar.zst", tmp = dir.path() / "tool-tmp";
    fs::create_directories(tmp);
    auto pg = tools->PGFor("pg_basebackup", info->major);
    if (!pg) Die(pg.error().Message());
    auto penv = pgsql::WritePassFile(tmp.string(), root);
    auto ci = pgsql::ConnInfo(root, "postgres", tmp.string(), pg->major);
    if (!penv || !ci) Die("connection settings");
    std::string envs;
    for (const auto& e : *penv) envs += Sh(e) + " ";
    std::string script = "env " + envs + Sh(pg->path) +
                         " -Ft -D - -X fetch --checkpoint=fast --no-password " + Sh("--dbname=" + *ci) +
                         " | zstd -q -3 -T" + std::to_string(n) + " > " + Sh(file.string()) + " && sync " +
                         Sh(file.string());
    Sample s = pgbench::ToolRun("/bin/bash", {"-o", "pipefail", "-c", script}, file);
    return s;
  };

  pgbench::Compare("pgbase", "cluster_size", cluster_bytes, n, chain, tool);
  return 0;
}
