// The task runner backing up a MariaDB database of more than 1 GiB end to end (StartBackup, the
// mysqldump engine, the backup file chain with zstd on n threads, a local storage written directly,
// the manifest and the catalogue records) side by side with the plain shell pipeline
// `mariadb-dump <the same arguments> | zstd -3 -T<n> > file` on the same server and database, n
// being the number of logical processors (bench/dump_bench.h). Prints "figure" and "ratio" lines
// (ratio = the median of the pairs' ratios of the runner's time to the pipeline's) and the peak
// resident memory of this process.

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/dump_bench.h"
#include "internal/base/context.h"
#include "internal/runner/runner.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

namespace {

namespace bench = brevane::bench;
namespace store = brevane::store;
namespace base = brevane::base;
namespace runner = brevane::runner;
namespace fs = std::filesystem;

struct Runner {
  std::unique_ptr<store::Store> db;
  std::unique_ptr<brevane::storage::Manager> mgr;
  std::unique_ptr<runner::Runner> r;
  store::Job job;
};

// The catalogue, a local storage and a job backing up the benchmark's database into it.
void SetUp(const bench::DumpBench& b, Runner& x) {
  std::array<unsigned char, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 13 + 5);
  auto db = store::Store::Open((b.Dir() / "brevane.db").string(), brevane::secret::Box::FromKey(key));
  if (!db) bench::Die(db.error().Message());
  x.db = std::move(*db);
  x.mgr = brevane::storage::NewManager(
      x.db.get(), (b.Dir() / "ops").string(), [] { return std::string("/usr/bin/rclone"); }, nullptr);
  x.r = std::make_unique<runner::Runner>(x.db.get(), x.mgr.get(), &b.Tools(), nullptr, (b.Dir() / "data").string(),
                                         "bench");
  store::Server srv = b.Server();
  srv.name = "bench-server";
  if (auto st = x.db->CreateServer(srv); !st) bench::Die(st.error().Message());
  store::Storage local;
  local.name = "bench-local";
  local.type = "local";
  local.config["path"] = (b.Dir() / "storage").string();
  fs::create_directories(local.config["path"]);
  if (auto st = x.db->CreateStorage(local); !st) bench::Die(st.error().Message());
  x.job.uuid = "bench-job";
  x.job.name = "Bench";
  x.job.server_id = srv.id;
  x.job.method = "mysqldump";
  x.job.db_mode = store::JobDBMode::kInclude;
  x.job.databases = {b.Database()};
  x.job.compression = "zstd";
  x.job.threads = b.Threads();
  x.job.options.record_binlog = true;
  x.job.options.triggers = true;
  x.job.notify_failure = false;
  store::JobTarget t;
  t.storage_id = local.id;
  x.job.targets = {t};
  if (auto st = x.db->CreateJob(x.job); !st) bench::Die(st.error().Message());
}

// One backup run of the job through the runner, timed from StartBackup to the end of its task.
base::Result<bench::DumpBench::Sample> RunRunner(Runner& x) {
  auto t0 = std::chrono::steady_clock::now();
  auto run = BRV_TRY(x.r->StartBackup(x.job.id, "full", "manual", "bench"));
  while (x.r->IsJobRunning(x.job.id)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  bench::DumpBench::Sample s;
  s.seconds = bench::Since(t0);
  auto done = BRV_TRY(x.db->GetRun(run.id));
  if (done.status != store::RunStatus::kSuccess) {
    return base::Fail(base::ErrorKind::kInternal, "run {}: {}", store::ToString(done.status), done.error);
  }
  int64_t rows = 0;
  for (const auto& e : done.databases) rows += e.rows;
  if (rows != bench::kRows) return base::Fail(base::ErrorKind::kInternal, "row count mismatch: {}", rows);
  s.raw_bytes = done.raw_bytes;
  s.stored_bytes = done.size_bytes;
  // Keep the disk from filling up across repetitions.
  for (const auto& l : done.locations) (void)x.r->DeleteRun(base::Background(), done.id, l.id, false);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  auto b = bench::DumpBench::Open("runner_bench");
  Runner x;
  SetUp(*b, x);
  // The pipeline runs the dump tool with the arguments the engine gives it for this job.
  const auto spec = b->Spec(x.job);
  b->RegisterSideBySide("runner", 5, [&] { return RunRunner(x); }, [&] { return b->RunToolPipeline(spec); });
  b->RunAndPrint(argc, argv);
  x.r->Shutdown(std::chrono::seconds(30));

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("figure runner_peak_memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  x.r.reset();
  return 0;
}
