// Sealing a staged SQL Server log backup with a large catalogue: a job of 50 databases with 100,000
// archived log backups (two months of 15-minute passes). Seal looks up the newest earlier file of
// the same database; the comparison is the full read of the job's catalogue (every row, every
// passphrase unsealed) that finding it by a scan takes.
//
// Prints "figure mssql_seal: <ms> ms", "figure mssql_seal_full_read: <ms> ms" and
// "ratio mssql_seal_vs_full_read: <ours / scan>".

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/common.h"
#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"

namespace brevane::mssql {
namespace {

namespace fs = std::filesystem;
using namespace brevane::bench;

constexpr int kFiles = 100000;
constexpr int kDatabases = 50;
const std::string kJob = "bench-job";

struct Catalogue {
  fs::path dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<engine::LogStream> stream;
  store::Job job;
  std::string staged;
};

Catalogue& Shared() {
  static Catalogue* c = [] {
    auto* c = new Catalogue();
    std::string tmpl = (fs::temp_directory_path() / "mssql_seal_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Die("mkdtemp failed");
    c->dir = tmpl;
    std::array<unsigned char, 32> key{};
    key.fill(5);
    auto opened = store::Store::Open((c->dir / "brevane.db").string(), secret::Box::FromKey(key));
    if (!opened) Die(opened.error().Message());
    c->store = std::move(*opened);
    const auto t0 = base::TimePoint{} + std::chrono::seconds(1'700'000'000);
    for (int i = 1; i <= kFiles; ++i) {
      Header h;
      h.database = fmt::format("db{:02d}", i % kDatabases);
      h.type = "log";
      h.first_lsn = std::to_string(int64_t{i} * 1000);
      h.last_lsn = std::to_string(int64_t{i} * 1000 + 1000);
      store::LogFile f;
      f.job_uuid = kJob;
      f.file_name = StagedName(i, h.database);
      f.seq = i;
      f.last_ts = t0 + std::chrono::seconds(18 * i);
      f.encrypted = true;
      f.passphrase = "passphrase of the job";
      f.path = "trn/" + f.file_name;
      f.meta = HeaderMeta(h);
      if (auto st = c->store->AddLogFile(f); !st) Die(st.error().Message());
    }
    fs::create_directories(c->dir / "staging");
    Header h;
    h.database = "db07";
    h.type = "log";
    h.start = t0 + std::chrono::seconds(18 * (kFiles + 1));
    c->staged = StagedName(kFiles + 1, h.database);
    std::ofstream(c->dir / "staging" / c->staged) << "log";
    std::ofstream(c->dir / "staging" / (c->staged + ".json")) << nlohmann::ordered_json(h).dump();
    engine::LogHost host;
    host.job_uuid = kJob;
    host.dir = (c->dir / "staging").string();
    host.store = c->store.get();
    c->stream = Driver().NewStream(host);
    c->job.uuid = kJob;
    return c;
  }();
  return *c;
}

}  // namespace
}  // namespace brevane::mssql

int main(int argc, char** argv) {
  using namespace brevane::mssql;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Shared();
  // Timed by hand, so that the figures are the medians of whole calls.
  auto time = [](auto&& call, int reps) {
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      call();
      ms.push_back(brevane::bench::Since(t0) * 1000);
    }
    return brevane::bench::Median(ms);
  };
  auto& c = Shared();
  double seal = time(
      [&] {
        auto info = c.stream->Seal(brevane::base::Background(), c.job, c.staged);
        if (!info) brevane::bench::Die(info.error().Message());
      },
      51);
  double full = time(
      [&] {
        auto all = c.store->QueryLogFiles(" WHERE job_uuid=?", {kJob}, " ORDER BY id ASC");
        if (!all) brevane::bench::Die(all.error().Message());
      },
      5);
  std::printf("figure mssql_seal: %.3f ms\n", seal);
  std::printf("figure mssql_seal_full_read: %.3f ms\n", full);
  if (seal > 0 && full > 0) std::printf("ratio mssql_seal_vs_full_read: %.6f\n", seal / full);
  std::error_code ec;
  std::filesystem::remove_all(c.dir, ec);
  return 0;
}
