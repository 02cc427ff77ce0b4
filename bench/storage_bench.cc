// Streaming one 1 GiB file into a storage against the standard tools on the same file:
//   - PutStream of a local-folder storage against `cp` (with and without `sync` of the copy: a
//     stored file is flushed to disk before PutStream returns, so cp+sync is the like-for-like pair);
//   - PutStream of an SFTP storage (rclone, against `rclone serve sftp` on loopback) against
//     `rclone rcat` of the same file to the same server with the same section.
// The input is kept in the page cache; every run writes a new file. Prints "figure" and "ratio" lines
// (ratio = our time / the tool's time, the best of the repetitions on each side; lower is better).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common.h"
#include "internal/auth/auth.h"
#include "internal/execx/execx.h"
#include "internal/storage/storage.h"
#include "internal/storage/testing/servers.h"
#include "internal/store/servers.h"

namespace {

using brevane::bench::Since;

namespace fs = std::filesystem;
namespace storage = brevane::storage;
namespace base = brevane::base;
namespace execx = brevane::execx;

// 2^30 bytes, a whole multiple of the 1 MiB block GenerateInput writes, so 1024 blocks give
// exactly this size.
constexpr size_t kInputSize = size_t{1} << 30;
constexpr const char* kRclone = "/usr/bin/rclone";

// One instance lives in main and is passed by reference to each benchmark, which reads the input
// path from it and leaves its times there for the figures printed at the end.
struct Bench {
  fs::path dir;
  std::string input;
  std::map<std::string, double> best;  // seconds
  // Keeps the smallest time seen under a name. A new map entry starts at 0, which stands for "no
  // time yet": times of 0.9, 0.7 and 0.8 s leave 0.7.
  void Record(const std::string& name, double s) {
    auto& b = best[name];
    if (b == 0 || s < b) b = s;
  }
};

// The seed is fixed, so the bytes are the same on each run, and pseudo-random data gives no side a
// gain from compression. The block holds 131,072 words of 8 bytes, that is 1 MiB. A short write
// aborts, since a smaller input would falsify every throughput computed from kInputSize.
void GenerateInput(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block((1 << 20) / 8);
  for (size_t done = 0; done < kInputSize; done += block.size() * 8) {
    for (auto& v : block) v = rng();
    if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) std::abort();
  }
  ::close(fd);
}

// Runs the line through a shell, which the callers need for `&&` and `<`. Waits for the end and
// returns false when Run reports an error. The callers time the whole call, so starting the shell
// and the tool counts in the tool's time.
bool Shell(const std::string& line) {
  auto cmd = execx::Shell(base::Background(), line);
  return cmd->Run().has_value();
}

// Settles the page cache's dirty pages outside the timed part, so that no run pays for another's.
void Settle(const std::string& path) {
  // The error_code overload keeps remove from throwing; before the first run there is no file to
  // remove.
  std::error_code ec;
  fs::remove(path, ec);
  ::sync();
}

// out_path must be the file that "put.bin" becomes inside the storage, otherwise Settle would
// leave the previous copy in place. Settling and opening the input stay outside the timed part.
void PutLocal(benchmark::State& state, Bench& b, storage::Backend& local, const std::string& out_path) {
  for (auto _ : state) {
    Settle(out_path);
    // Opened anew for each iteration, because the stream has been read to its end by the previous
    // one.
    auto in = base::FileReader::Open(b.input);
    auto t0 = std::chrono::steady_clock::now();
    auto st = local.PutStream(base::Background(), "put.bin", **in, nullptr);
    double s = Since(t0);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    // Hands the library the time measured here, so that Settle is not counted in it.
    state.SetIterationTime(s);
    b.Record("local_putstream", s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

// With sync set, the shell flushes the named copy after cp and both count in the time. A failed cp
// skips the sync and fails the whole line.
void Cp(benchmark::State& state, Bench& b, const std::string& out_path, bool sync) {
  const std::string name = sync ? "cp_sync" : "cp";
  for (auto _ : state) {
    Settle(out_path);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = Shell("cp " + b.input + " " + out_path + (sync ? " && sync " + out_path : ""));
    double s = Since(t0);
    if (!ok) {
      state.SkipWithError("cp failed");
      return;
    }
    state.SetIterationTime(s);
    b.Record(name, s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

// served_file is the same upload seen from the server's side. The server runs on this machine, so
// the old copy is removed straight from its folder, without an SFTP request.
void PutSftp(benchmark::State& state, Bench& b, storage::Backend& sftp, const std::string& served_file) {
  for (auto _ : state) {
    Settle(served_file);
    auto in = base::FileReader::Open(b.input);
    auto t0 = std::chrono::steady_clock::now();
    auto st = sftp.PutStream(base::Background(), "put.bin", **in, nullptr);
    double s = Since(t0);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    b.Record("sftp_putstream", s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

void Rcat(benchmark::State& state, Bench& b, const std::string& conf, const std::string& served_file) {
  for (auto _ : state) {
    Settle(served_file);
    auto t0 = std::chrono::steady_clock::now();
    // rcat takes the content from standard input. "tool" is the section main writes into conf, and
    // the "bench" folder is the one the SFTP storage uses too.
    bool ok = Shell(std::string(kRclone) + " --config " + conf + " rcat tool:bench/rcat.bin < " + b.input);
    double s = Since(t0);
    if (!ok) {
      state.SkipWithError("rclone rcat failed");
      return;
    }
    state.SetIterationTime(s);
    b.Record("rclone_rcat", s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  b.dir = fs::temp_directory_path() / ("storage-bench-" + std::to_string(::getpid()));
  // Also creates b.dir itself, which must exist before the input is written into it.
  fs::create_directories(b.dir / "served");
  b.input = (b.dir / "input.bin").string();
  GenerateInput(b.input);

  auto m = storage::NewManager(
      nullptr, (b.dir / "rclone").string(), [] { return std::string(kRclone); }, nullptr);
  brevane::store::Storage local_rec;
  local_rec.type = "local";
  local_rec.config = {{"path", (b.dir / "local").string()}};
  auto local = m->Get(local_rec);
  if (!local) {
    std::fprintf(stderr, "local storage: %s\n", local.error().Message().c_str());
    return 1;
  }

  storage::testing::ChildServer server;
  // Made anew for each run; the server, the storage record and the tool's configuration must all
  // use this same value.
  const std::string pass = "bench-" + brevane::auth::RandomToken(9);
  if (!storage::testing::StartRcloneSftp(server, (b.dir / "served").string(), "bench", pass,
                                         (b.dir / "sftp-cache").string())) {
    std::fprintf(stderr, "rclone serve sftp did not start: %s\n", server.Output().c_str());
    return 1;
  }
  brevane::store::Storage sftp_rec;
  sftp_rec.type = "sftp";
  sftp_rec.config = {{"host", "127.0.0.1"},
                     {"port", std::to_string(server.port())},
                     {"user", "bench"},
                     {"pass", pass},
                     {"folder", "bench"}};
  auto sftp = m->Get(sftp_rec);
  if (!sftp) {
    std::fprintf(stderr, "sftp storage: %s\n", sftp.error().Message().c_str());
    return 1;
  }
  // The tool gets the same section in a configuration of its own.
  auto obscured = m->obscure(kRclone, pass);
  const std::string conf = (b.dir / "tool.conf").string();
  {
    // rclone expects the password in its obscured form in a configuration file. That form can be
    // reversed, hence mode 0600 below.
    std::string text = "[tool]\ntype = sftp\nhost = 127.0.0.1\nport = " + std::to_string(server.port()) +
                       "\nuser = bench\npass = " + obscured.value_or("") + "\ndisable_hashcheck = true\n";
    int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    ::close(fd);
  }

  // These paths must follow the folders and file names used above: folder "bench" on the server
  // plus "put.bin" gives served/bench/put.bin.
  const std::string local_out = (b.dir / "local" / "put.bin").string();
  const std::string cp_out = (b.dir / "cp.bin").string();
  const std::string served_put = (b.dir / "served" / "bench" / "put.bin").string();
  const std::string served_rcat = (b.dir / "served" / "bench" / "rcat.bin").string();
  // The registered lambdas hold references to main's locals, so they may run only while main is
  // still active.
  auto reg = [&](const char* name, auto fn) { brevane::bench::RegisterTimed(name, 3, fn); };
  reg("local_putstream", [&](benchmark::State& s) { PutLocal(s, b, **local, local_out); });
  reg("cp_sync", [&](benchmark::State& s) { Cp(s, b, cp_out, true); });
  reg("cp", [&](benchmark::State& s) { Cp(s, b, cp_out, false); });
  reg("sftp_putstream", [&](benchmark::State& s) { PutSftp(s, b, **sftp, served_put); });
  reg("rclone_rcat", [&](benchmark::State& s) { Rcat(s, b, conf, served_rcat); });

  // The server must stay up until this returns, as the SFTP benchmarks run inside it.
  brevane::bench::RunInterleaved(argc, argv);
  server.Stop();

  // MB here means 10^6 bytes: 1 GiB in 0.5 s prints 2147.5 MB/s. A benchmark that recorded no time
  // has no entry and prints nothing.
  for (const auto& [name, s] : b.best) {
    std::printf("figure %s_throughput: %.1f MB/s\n", name.c_str(), static_cast<double>(kInputSize) / s / 1e6);
  }
  // Prints nothing unless both sides recorded a time, so a failed or skipped benchmark never
  // yields a ratio against a missing value.
  auto ratio = [&](const char* label, const char* ours, const char* tool) {
    auto o = b.best.find(ours), t = b.best.find(tool);
    if (o == b.best.end() || t == b.best.end()) return;
    brevane::bench::PrintRatio(label, o->second, t->second);
  };
  ratio("local_putstream_vs_cp_sync", "local_putstream", "cp_sync");
  ratio("local_putstream_vs_cp", "local_putstream", "cp");
  ratio("sftp_putstream_vs_rclone_rcat", "sftp_putstream", "rclone_rcat");

  // A failed removal is ignored and does not change the exit status.
  std::error_code ec;
  fs::remove_all(b.dir, ec);
  return 0;
}
