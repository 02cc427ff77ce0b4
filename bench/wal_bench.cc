// The WAL reader (scanSegments over every segment as one stream, as the point-in-time check reads
// fetched WAL) against `pg_waldump --path=<dir> <first> <last> > /dev/null` on the same segments.
//
// The segments (at least 1 GiB of pgbench WAL, complete segments of the harness's primary cluster,
// tests/harness/postgres.sh) are made once and kept under build/wal-bench/ (or
// $BRV_WAL_BENCH_DIR) for later runs. $BRV_WAL_BENCH_REPS sets the repetitions (default 3). Prints
// "figure" lines (the medians) and the "ratio" line (ours / the tool's).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/common.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/execx/execx.h"
#include "internal/pgsql/conn.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/wal.h"

namespace {

using namespace brevane::bench;

namespace base = brevane::base;
namespace pgsql = brevane::pgsql;
namespace store = brevane::store;
namespace fs = std::filesystem;

// 2^30 bytes, used twice: MakeSegments writes WAL until it is well past this, and main refuses a
// cache that holds less.
constexpr uint64_t kMinTotal = uint64_t(1) << 30;
constexpr const char* kDB = "brv_bench_wal";

// State shared by all steps: main fills it from the environment and the cache, and the two read
// functions append their samples to it for main to summarise.
struct Bench {
  fs::path cache;
  std::string bin;
  std::vector<std::string> names;  // segment file names, in order
  uint64_t seg_size = 0;
  uint64_t total = 0;
  store::Server root;
  // Keyed "reader" and "tool_read"; a pass that fails adds no sample.
  std::map<std::string, std::vector<double>> seconds;
  int64_t records = 0;
};

// Returns the first column of the first row as text. No row and SQL NULL both give "", so a caller
// can't tell them apart; a failed query goes to Die.
std::string One(pgsql::Conn& c, const std::string& q, const std::vector<std::string>& params = {}) {
  auto r = c.Query(base::Background(), q, params);
  if (!r) Die(q + ": " + r.error().Message());
  if (r->rows.empty() || r->rows[0].empty()) return "";
  return r->rows[0][0].value_or("");
}

// The entries of env are appended to the inherited environment, and standard error is captured so
// that a failure can be reported with the program's own message.
void Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  brevane::execx::Cmd cmd(base::Background(), program, args);
  auto e = brevane::execx::Environ();
  e.insert(e.end(), env.begin(), env.end());
  cmd.SetEnv(e);
  base::StringWriter err;
  cmd.SetStderr(&err);
  if (auto st = cmd.Run(); !st) Die(program + ": " + st.error().Message() + ": " + err.str);
}

// Writes pgbench WAL on the primary until more than 1 GiB of complete segments lie after the
// start, a slot keeping them, and copies them into the cache.
void MakeSegments(Bench& b) {
  auto admin = pgsql::AdminConn(base::Background(), b.root);
  if (!admin) Die(admin.error().Message());
  auto& c = **admin;
  std::string slot = "brv_wal_bench_" + std::to_string(getpid());
  // The second argument makes the slot reserve WAL at once rather than at its first use. It is
  // created before the start position is read, so the server keeps the segments from there until
  // they are copied.
  One(c, "SELECT pg_create_physical_replication_slot($1, true)::text", {slot});
  if (auto st = c.Exec(base::Background(), std::string("DROP DATABASE IF EXISTS ") + kDB + " WITH (FORCE)"); !st)
    Die(st.error().Message());
  if (auto st = c.Exec(base::Background(), std::string("CREATE DATABASE ") + kDB); !st) Die(st.error().Message());
  // Everything is built in tmp and renamed at the end, because main takes the existence of
  // "segments" as proof of a finished set. Leftovers of an interrupted run are cleared first.
  fs::path tmp = b.cache / "tmp";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  auto penv = pgsql::WritePassFile(tmp.string(), b.root);
  if (!penv) Die(penv.error().Message());
  auto ci = pgsql::ConnInfo(b.root, kDB, tmp.string(), 15);
  if (!ci) Die(ci.error().Message());

  auto start = pgsql::ParseLSN(One(c, "SELECT pg_current_wal_insert_lsn()"));
  std::string tli = One(c, "SELECT substr(pg_walfile_name(pg_current_wal_insert_lsn()), 1, 8)");
  Run(b.bin + "/pgbench", {"-i", "-s", "20", "-q", *ci}, *penv);
  for (;;) {
    auto now = pgsql::ParseLSN(One(c, "SELECT pg_current_wal_insert_lsn()"));
    // The two extra segments cover the partly filled first one, which isn't copied. With 16 MiB
    // segments, 1 GiB is 64 segments, so the loop ends once more than 66 segments' worth of WAL
    // follow the start.
    if (now->value - start->value > kMinTotal + 2 * b.seg_size) break;
    Run(b.bin + "/pgbench", {"-c", "4", "-j", "4", "-t", "5000", "-n", *ci}, *penv);
  }
  // Closes the current segment so that the last one is complete too. The result is an end
  // position, so the loop below subtracts 1: an end exactly on a boundary belongs to the segment
  // before it.
  auto end = pgsql::ParseLSN(One(c, "SELECT pg_switch_wal()"));
  std::string datadir = One(c, "SHOW data_directory");
  // The timeline is the first 8 hexadecimal digits of a WAL file name, hence base 16.
  uint32_t t = uint32_t(std::stoul(tli, nullptr, 16));
  // From the first segment that the run wrote whole to the one the switch closed.
  for (uint64_t s = start->Segment(b.seg_size) + 1; s <= pgsql::LSN(end->value - 1).Segment(b.seg_size); ++s) {
    std::string n = pgsql::SegFileName(t, s, b.seg_size);
    fs::copy_file(fs::path(datadir) / "pg_wal" / n, tmp / n);
  }
  // The password file's directory is tmp as well, and main treats every entry of "segments" as a
  // segment, so other files must go before the rename.
  for (const auto& e : fs::directory_iterator(tmp))
    if (!pgsql::ParseSegName(e.path().filename().string(), b.seg_size)) fs::remove(e.path());
  // Only after the copies: without the slot the server may recycle these segments.
  One(c, "SELECT pg_drop_replication_slot($1)::text", {slot});
  (void)c.Exec(base::Background(), std::string("DROP DATABASE ") + kDB + " WITH (FORCE)");
  fs::rename(tmp, b.cache / "segments");
}

void ReadOurs(benchmark::State& state, Bench& b) {
  std::vector<std::string> paths;
  for (const auto& n : b.names) paths.push_back((b.cache / "segments" / n).string());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t timed = 0;
    auto scan = pgsql::scanSegments(paths, b.seg_size, [&](const pgsql::walRecord& r) {
      if (r.time) ++timed;
      return base::Ok();
    });
    // Taken before the checks below, so that they don't count towards the reader's time.
    double s = Since(t0);
    if (!scan.status) {
      state.SkipWithError(scan.status.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(timed);
    b.records = scan.info.records;
    // Guards against a flattering time from a partial read: the scan must end within 8192 bytes of
    // the last segment's end. With 16 MiB segments and a last segno of 70, that is at or above 71
    // * 16777216 - 8192 = 1191174144.
    if (scan.info.end.value < (pgsql::ParseSegName(b.names.back(), b.seg_size)->segno + 1) * b.seg_size - 8192)
      Die("the reader stopped early at " + scan.info.end.String());
    state.SetIterationTime(s);
    b.seconds["reader"].push_back(s);
  }
}

void ReadTool(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    brevane::execx::Cmd cmd(base::Background(), b.bin + "/pg_waldump",
                            {"--path=" + (b.cache / "segments").string(), b.names.front(), b.names.back()});
    auto s = brevane::bench::TimeRun(state, cmd);  // standard output unset: /dev/null
    if (!s) return;
    b.seconds["tool_read"].push_back(*s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  if (Env("BRV_PG_PORT").empty()) Die("no PostgreSQL harness: run tests/harness/postgres.sh start and source its env.sh");
  int reps = Env("BRV_WAL_BENCH_REPS").empty() ? 3 : std::atoi(Env("BRV_WAL_BENCH_REPS").c_str());
  b.bin = Env("BRV_PG_BIN");
  b.root.engine = "postgres";
  b.root.name = "bench";
  b.root.host = Env("BRV_PG_HOST");
  b.root.port = std::atoi(Env("BRV_PG_PORT").c_str());
  b.root.username = Env("BRV_PG_ROOT_USER");
  b.root.password = Env("BRV_PG_ROOT_PASSWORD");
  // By default the directory sits beside the one holding the executable, whatever the working
  // directory: build/bench/wal_bench gives build/wal-bench.
  b.cache = Env("BRV_WAL_BENCH_DIR").empty()
                ? fs::canonical("/proc/self/exe").parent_path().parent_path() / "wal-bench"
                : fs::path(Env("BRV_WAL_BENCH_DIR"));
  {
    auto admin = pgsql::AdminConn(base::Background(), b.root);
    if (!admin) Die(admin.error().Message());
    // pg_settings gives the plain number of bytes; SHOW would give a form such as 16MB, which
    // stoull would read as 16.
    b.seg_size = std::stoull(One(**admin, "SELECT setting FROM pg_settings WHERE name = 'wal_segment_size'"));
  }
  if (!fs::exists(b.cache / "segments")) MakeSegments(b);
  for (const auto& e : fs::directory_iterator(b.cache / "segments")) {
    b.names.push_back(e.path().filename().string());
    b.total += fs::file_size(e.path());
  }
  // Directory order is unspecified. Names on one timeline are fixed-width hexadecimal, so sorting
  // them as text gives WAL order, which the reader's stream and the tool's first and last
  // arguments rely on.
  std::sort(b.names.begin(), b.names.end());
  if (b.total < kMinTotal) Die("the cached segments hold less than 1 GiB: remove " + b.cache.string());

  auto reg = [&](const char* name, auto fn) { brevane::bench::RegisterTimed(name, reps, fn); };
  reg("reader", [&](benchmark::State& s) { ReadOurs(s, b); });
  reg("tool_read", [&](benchmark::State& s) { ReadTool(s, b); });
  brevane::bench::RunInterleaved(argc, argv);

  double reader = Median(b.seconds["reader"]), tool = Median(b.seconds["tool_read"]);
  std::printf("figure wal_bytes: %.1f MiB in %zu segments\n", double(b.total) / 1048576.0, b.names.size());
  std::printf("figure wal_records: %lld count\n", static_cast<long long>(b.records));
  std::printf("figure repetitions: %zu count\n", b.seconds["reader"].size());
  std::printf("figure reader_seconds: %.3f s\n", reader);
  std::printf("figure pg_waldump_seconds: %.3f s\n", tool);
  // Decimal megabytes here, binary above: 1 GiB read in 2 s prints as 1024.0 MiB and 536.9 MB/s.
  if (reader > 0) std::printf("figure reader_throughput: %.1f MB/s\n", double(b.total) / reader / 1e6);
  brevane::bench::PrintRatio("reader_vs_pg_waldump", reader, tool);
  return 0;
}
