#pragma once
// What the benchmarks of a whole MariaDB dump share: a database of more than 1 GiB of dump text
// made on the MariaDB server of tests/harness/mariadb.sh (its env.sh variables) and dropped at the
// end, the plain shell pipeline `mariadb-dump <the engine's arguments> | zstd -3 -T<n> > file` they
// are measured against, and the side-by-side timing: our run and the tool's pipeline take turns
// (which one goes first alternates), so that the load of a shared machine falls on both alike, and
// the figures are medians, the ratio the median of the pairs' ratios.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/common.h"
#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/store/store.h"

namespace brevane::tasklog {
class Logger;
}
namespace brevane::engine {
class Tools;
}

namespace brevane::bench {

// Rows per table and tables: about 1.2 GiB of dump text.
inline constexpr int kTables = 4;
inline constexpr int64_t kRowsPerTable = 1'700'000;
inline constexpr int64_t kRows = kTables * kRowsPerTable;

// The primary server of the harness as its root account, data directory included (from its env.sh
// variables); ends the program when the harness is not running.
store::Server HarnessRoot();
// Makes db with `tables` tables of rows_per_table order rows each (about 180 bytes of dump text a
// row), loaded side by side and kept out of the binary log; ends the program on a failure.
void MakeData(const store::Server& root, const std::string& db, int tables, int64_t rows_per_table);
void DropData(const store::Server& root, const std::string& db);

// The benchmark's database, its folder of work files, the tools and a task log. Made by Open (which
// ends the program when the harness is not running or the load fails); the destructor drops the
// database and removes the folder.
class DumpBench {
 public:
  static std::unique_ptr<DumpBench> Open(const std::string& name);
  ~DumpBench();
  DumpBench(const DumpBench&) = delete;
  DumpBench& operator=(const DumpBench&) = delete;

  const store::Server& Root() const { return root_; }
  // The harness's backup account, which the dumps use.
  const store::Server& Server() const { return server_; }
  const std::string& Database() const { return database_; }
  const std::filesystem::path& Dir() const { return dir_; }
  engine::Tools& Tools() const { return *tools_; }
  tasklog::Logger& Log() const { return *log_; }
  // The logical processors: the compression threads on both sides.
  int Threads() const { return threads_; }
  // A mysqldump backup of the database with the binary-log position and the triggers, one dump
  // process; job holds anything else the caller's side needs.
  engine::BackupSpec Spec(const store::Job& job = {}) const;

  // Runs the tool's pipeline once on the database with the arguments the engine gives the dump
  // tool for spec; fills seconds and stored_bytes.
  struct Sample {
    double seconds = 0;
    int64_t raw_bytes = 0;
    int64_t stored_bytes = 0;
    // Processor time of this process and its children during the run (set by the side-by-side
    // timing).
    double cpu_seconds = 0;
  };
  base::Result<Sample> RunToolPipeline(const engine::BackupSpec& spec) const;

  // Registers the side-by-side benchmark "<ours_name>_vs_<tool_name>": pairs repetitions, each
  // running ours and the other side (the tool's pipeline unless told otherwise) once (which goes
  // first alternates); a failure of either skips the rest with its error. Then call RunAndPrint.
  void RegisterSideBySide(std::string ours_name, int pairs, std::function<base::Result<Sample>()> ours,
                          std::function<base::Result<Sample>()> tool, std::string tool_name = "pipeline");
  // Runs the registered benchmarks with the program's arguments and prints the "figure" and
  // "ratio" lines: the dump size, the threads, per side the median seconds, throughput and output
  // size and processor time, and the median of the pairs' ratios (ours / the tool's).
  void RunAndPrint(int argc, char** argv);

 private:
  DumpBench() = default;

  store::Server root_;
  store::Server server_;
  std::string database_;
  std::filesystem::path dir_;
  int threads_ = 1;
  std::unique_ptr<engine::Tools> tools_;
  std::unique_ptr<tasklog::Logger> log_;
  bool loaded_ = false;

  std::string ours_name_;
  std::string tool_name_ = "pipeline";
  std::vector<Sample> ours_;
  std::vector<Sample> tool_;
};

}  // namespace brevane::bench
