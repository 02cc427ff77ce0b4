// A mysqldump backup of a database of more than 1 GiB of SQL through the backup chain (dump tool,
// head, tail, row counter, zstd with n threads, SHA-256, a file in a folder) side by side with the
// plain shell pipeline `mariadb-dump <the same arguments> | zstd -3 -T<n> > file` on the same server
// and database, n being the number of logical processors (bench/dump_bench.h). Prints "figure" and
// "ratio" lines (ratio = the median of the pairs' ratios of our time to the pipeline's).

#include <chrono>
#include <filesystem>

#include "bench/dump_bench.h"
#include "internal/base/context.h"
#include "internal/engine/env.h"
#include "internal/engine/testing.h"
#include "internal/mysql/backup.h"
#include "internal/pipeline/pipeline.h"

namespace {

namespace bench = brevane::bench;
namespace engine = brevane::engine;
namespace mysql = brevane::mysql;
namespace base = brevane::base;
namespace fs = std::filesystem;

base::Result<bench::DumpBench::Sample> RunChain(const bench::DumpBench& b, const engine::BackupSpec& spec) {
  fs::path out = b.Dir() / "chain";
  fs::remove_all(out);
  fs::create_directories(out);
  fs::path tmp = b.Dir() / "chain-tmp";
  fs::create_directories(tmp);
  brevane::pipeline::ChainOptions chain;
  chain.compression = "zstd";
  chain.threads = b.Threads();
  engine::DirSink sink(out.string(), chain);
  engine::Env env;
  env.ctx = base::Background();
  env.log = &b.Log();
  env.tools = &b.Tools();
  env.tmp_dir = tmp.string();
  auto t0 = std::chrono::steady_clock::now();
  auto r = BRV_TRY(mysql::Mysqldump(env, spec, sink));
  bench::DumpBench::Sample s;
  s.seconds = bench::Since(t0);
  int64_t rows = 0;
  for (const auto& e : r.databases) rows += e.rows;
  if (rows != bench::kRows) return base::Fail(base::ErrorKind::kInternal, "row count mismatch: {}", rows);
  auto files = sink.Files();
  s.raw_bytes = files.at(0).raw_size;
  s.stored_bytes = files.at(0).size;
  fs::remove_all(out);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto b = bench::DumpBench::Open("mysqldump_bench");
  const engine::BackupSpec spec = b->Spec();
  b->RegisterSideBySide(
      "mysqldump_chain", 3, [&] { return RunChain(*b, spec); }, [&] { return b->RunToolPipeline(spec); });
  b->RunAndPrint(argc, argv);
  return 0;
}
