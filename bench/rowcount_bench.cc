// The row counter of SQL dumps against `wc -l` on the same 1 GiB mysqldump-like file (kept in the
// page cache): both read the whole file (the counter in reads of 1 MiB); the counter also follows
// quotes, comments and parentheses and counts every table's tuples. The generated dump mixes
// number-heavy rows, text rows with escapes, quotes, parentheses and semicolons inside strings,
// binary strings and NULLs, in extended inserts of about 1 MiB per statement as mysqldump writes
// them. The counts are checked against what was generated. A further figure gives the counter's
// own speed on one insert statement of the dump held in the processor's caches. Prints "figure" and "ratio"
// lines (ratio = our time / the tool's time, the best of the repetitions on each side).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/common.h"
#include "internal/mysql/rowcount.h"

namespace {

using brevane::bench::Since;

constexpr size_t kTargetSize = size_t{1} << 30;
constexpr size_t kStatementBytes = 1 << 20;
constexpr size_t kReadPiece = 1 << 20;

class Generator {
 public:
  // Writes a dump of at least kTargetSize bytes to path; returns the rows written per table.
  std::map<std::string, int64_t> Write(const std::string& path, size_t* size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::string head =
        "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)\n--\n"
        "-- Host: localhost    Database: shop\n-- ------------------------------------------------------\n"
        "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES utf8mb4 */;\n"
        "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;\n\n";
    for (const char* t : {"orders", "notes", "blobs"}) {
      head += std::string("DROP TABLE IF EXISTS `") + t +
              "`;\n/*!40101 SET @saved_cs_client = @@character_set_client */;\n"
              "CREATE TABLE `" +
              t +
              "` (\n  `id` int(11) NOT NULL,\n  `a` varchar(255) DEFAULT NULL,\n"
              "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n\n";
    }
    size_t written = Put(f, head);
    int which = 0;
    while (written < kTargetSize) {
      std::string table = which == 0 ? "orders" : which == 1 ? "notes" : "blobs";
      which = (which + 1) % 3;
      std::string s =
          "LOCK TABLES `" + table + "` WRITE;\n/*!40000 ALTER TABLE `" + table + "` DISABLE KEYS */;\n";
      s += "INSERT INTO `" + table + "` VALUES ";
      int64_t& rows = rows_[table];
      bool first = true;
      while (s.size() < kStatementBytes) {
        if (!first) s += ',';
        first = false;
        Row(table, ++id_, s);
        ++rows;
      }
      s += ";\n/*!40000 ALTER TABLE `" + table + "` ENABLE KEYS */;\nUNLOCK TABLES;\n";
      written += Put(f, s);
    }
    written += Put(
        f,
        "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n-- Dump completed on 2024-01-01\n");
    std::fclose(f);
    *size = written;
    return rows_;
  }

 private:
  static size_t Put(FILE* f, const std::string& s) {
    if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) std::abort();
    return s.size();
  }
  uint64_t Next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Text of plain words with now and then one that a parser must not trip over: escaped quotes,
  // parentheses, commas, semicolons, escaped line breaks and multi-byte characters.
  void Text(std::string& s, size_t n) {
    static constexpr std::string_view kPlain[] = {"order",   "shipped",   "customer", "delivery",
                                                  "the",     "parcel",    "returned", "invoice",
                                                  "address", "warehouse", "of",       "and"};
    static constexpr std::string_view kAwkward[] = {"it\\'s",         "(fragile)",   "a,b",          "x;y",
                                                    "\\\"quoted\\\"", "caf\xc3\xa9", "line\\nbreak", "),("};
    while (n > 0) {
      uint64_t r = Next();
      std::string_view w = r % 10 == 0 ? kAwkward[(r >> 8) % 8] : kPlain[(r >> 8) % 12];
      s += w;
      s += ' ';
      n = n > w.size() ? n - w.size() - 1 : 0;
    }
  }
  void Row(const std::string& table, int64_t id, std::string& s) {
    s += '(';
    s += std::to_string(id);
    if (table == "orders") {
      s += ',' + std::to_string(Next() % 100000) + ',' + std::to_string(Next() % 100000) + '.' +
           std::to_string(Next() % 100) + ",'" + (Next() % 2 ? "paid" : "open") + "','2024-0" +
           std::to_string(1 + Next() % 9) + "-1" + std::to_string(Next() % 10) + " 12:34:56'," +
           (Next() % 4 == 0 ? "NULL" : std::to_string(Next() % 1000));
    } else if (table == "notes") {
      s += ",'";
      Text(s, 40 + Next() % 200);
      s += "',";
      s += Next() % 3 == 0 ? "NULL" : "'short'";
    } else {
      s += ",_binary '";
      for (int i = 0; i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(Next());
        if (c == '\'' || c == '\\') {
          s += '\\';
        } else if (c == 0) {
          s += "\\0";
          continue;
        }
        s += static_cast<char>(c);
      }
      s += "',0x" + std::to_string(Next() % 1000000);
    }
    s += ')';
  }

  uint64_t state_ = 42;
  int64_t id_ = 0;
  std::map<std::string, int64_t> rows_;
};

struct Bench {
  std::string input;
  size_t size = 0;
  std::map<std::string, int64_t> want;
  std::map<std::string, double> best;
  void Record(const std::string& name, double s) {
    auto it = best.find(name);
    if (it == best.end() || s < it->second) best[name] = s;
  }
};

void RunCounter(benchmark::State& state, Bench& b) {
  std::vector<std::byte> buf(kReadPiece);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(b.input.c_str(), O_RDONLY);
    brevane::mysql::RowCounter counter("shop");
    while (true) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      (void)counter.Write(std::span(buf.data(), static_cast<size_t>(n)));
    }
    close(fd);
    auto tables = counter.Tables();
    double s = Since(t0);
    state.SetIterationTime(s);
    b.Record("rowcount", s);
    std::map<std::string, int64_t> got;
    for (auto& [t, n] : tables["shop"]) got[t] = n;
    if (got != b.want) state.SkipWithError("the counts differ from the generated rows");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size));
}

// The counter alone, without reading the file: one whole insert statement (about 1 MiB) from the
// middle of the dump, kept in the processor's caches, counted again and again.
void RunCached(benchmark::State& state, Bench& b) {
  std::string window(4 * kStatementBytes, '\0');
  int fd = open(b.input.c_str(), O_RDONLY);
  ssize_t got = pread(fd, window.data(), window.size(), static_cast<off_t>(b.size / 2));
  close(fd);
  size_t from = got > 0 ? window.find("\nINSERT INTO ") : std::string::npos;
  size_t to = from == std::string::npos ? from : window.find(";\n", from + 1);
  if (to == std::string::npos || to > static_cast<size_t>(got)) {
    state.SkipWithError("no whole insert statement found in the middle of the dump");
    return;
  }
  const std::string statement = window.substr(from + 1, to + 2 - (from + 1));
  const auto bytes = std::as_bytes(std::span(statement.data(), statement.size()));
  constexpr int kRounds = 1024;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    brevane::mysql::RowCounter counter("shop");
    for (int i = 0; i < kRounds; ++i) (void)counter.Write(bytes);
    benchmark::DoNotOptimize(counter.Tables());
    double s = Since(t0);
    state.SetIterationTime(s);
    b.Record("rowcount_cached",
             s * static_cast<double>(b.size) / (static_cast<double>(kRounds) * statement.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRounds * statement.size()));
}

void RunWc(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execlp("wc", "wc", "-l", b.input.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double s = Since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("wc -l failed");
      return;
    }
    state.SetIterationTime(s);
    b.Record("wc_l", s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size));
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  auto dir = std::filesystem::temp_directory_path() / ("rowcount-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  b.input = (dir / "dump.sql").string();
  b.want = Generator().Write(b.input, &b.size);

  auto reg = [&](const char* name, auto fn) { brevane::bench::RegisterTimed(name, 5, fn); };
  reg("rowcount", [&](benchmark::State& s) { RunCounter(s, b); });
  reg("wc_l", [&](benchmark::State& s) { RunWc(s, b); });
  reg("rowcount_cached", [&](benchmark::State& s) { RunCached(s, b); });

  brevane::bench::RunInterleaved(argc, argv);

  int64_t rows = 0;
  for (auto& [t, n] : b.want) rows += n;
  std::printf("figure input_size: %.1f MiB\n", static_cast<double>(b.size) / 1048576.0);
  std::printf("figure rows: %lld count\n", static_cast<long long>(rows));
  for (const auto& [name, s] : b.best) {
    std::printf("figure %s_throughput: %.1f MB/s\n", name.c_str(), static_cast<double>(b.size) / s / 1e6);
  }
  if (b.best.count("rowcount") && b.best.count("wc_l")) {
    brevane::bench::PrintRatio("rowcount_vs_wc", b.best["rowcount"], b.best["wc_l"]);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
