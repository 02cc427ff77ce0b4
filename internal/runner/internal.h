#pragma once
// Helpers shared by the runner's own files: the backup sinks, the manifest, sizes and durations,
// UUIDs, the post-upload check, database selection and the small tail buffer. Not for other
// packages.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/engine.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/runner.h"
#include "internal/storage/storage.h"
#include "internal/store/runs.h"

namespace brevane::runner {

// The run's meta entry that says its start time was found ahead of the server's clock.
inline const std::string kClockAheadMeta = "clock_ahead";

// "%d B" below 1024, else "%.2f %ciB".
std::string humanBytes(int64_t n);
// Rounded to the second: "%dh%02dm%02ds", "%dm%02ds" or "%ds".
std::string humanDuration(std::chrono::nanoseconds d);
// A random version-4 UUID in lower-case hex.
std::string newUUID();
// The text with ASCII letters in lower case.
std::string Lower(std::string_view s);
// The string member `key` of a run's meta; empty when it is absent or not a string.
std::string MetaText(const store::RunMeta& meta, const std::string& key);
// Whether the boolean member `key` of a run's meta is there and true.
bool MetaTrue(const store::RunMeta& meta, const std::string& key);

// Keeps the last max bytes written to it; never fails.
class tailWriter final : public base::Writer {
 public:
  explicit tailWriter(size_t max) : max(max) {}
  base::Status Write(std::span<const std::byte> data) override;
  std::string b;
  size_t max;
};

// The databases a job backs up among the inspected ones, and the included names the server lacks.
std::pair<std::vector<dbconn::DBInfo>, std::vector<std::string>> resolveDatabases(
    const store::Job& job, const std::vector<dbconn::DBInfo>& inspected);

// Checks that every file of the run is listed on the storage with its stored size.
base::Status verifyRemote(const base::ContextPtr& ctx, storage::Backend& backend, const std::string& rel,
                          const std::vector<store::BackupFile>& files);

// The check of a copy just written: every file listed with its stored size, then every file with a
// recorded SHA-256 read back from the storage and hashed. Returns the check that was made, in words
// for the task log. A storage that gives no answer and no byte for stall_limit fails the check with
// kStorageStalled (its rclone process killed), so a storage that stops answering cannot hold the task.
base::Result<std::string> checkStored(const base::ContextPtr& ctx, storage::Backend& backend,
                                      const std::string& rel, const std::vector<store::BackupFile>& files,
                                      std::chrono::nanoseconds stall_limit);

// Hashes a reader to its end and compares with the file's recorded SHA-256 and stored size.
base::Status checkDigest(const base::ContextPtr& ctx, base::Reader& in, const store::BackupFile& file);

// Total and free bytes of the volume holding folder (created first, mode 0750).
base::Result<std::pair<uint64_t, uint64_t>> diskUsage(const std::string& folder);

// The run folder name: "<yyyymmdd-hhmmss>-<full|incr|diff>" in the zone.
std::string RunDirName(TimePoint started, store::RunType type, const base::Zone& zone);

// ---- manifest ----

struct ManifestServer {
  std::string name;
  std::string host;
  int port = 0;
  std::string version;
  std::string flavor;
};

// The manifest.json of a run folder, format "brevane-backup/1".
struct Manifest {
  std::string format = "brevane-backup/1";
  std::string app_version;
  std::string engine;  // left out when empty
  std::string uuid;
  std::string job_uuid;
  std::string job_name;
  std::string job_slug;
  std::string dir_name;
  std::string method;
  std::string type;
  std::string parent_uuid;  // left out when empty
  std::string base_uuid;    // left out when empty
  TimePoint started_at{};
  TimePoint finished_at{};
  ManifestServer server;
  std::string compression;
  std::string encryption;
  std::optional<std::vector<store::DBEntry>> databases;  // null when the engine reported none
  std::vector<store::BackupFile> files;                  // null when empty
  int64_t raw_bytes = 0;
  int64_t size_bytes = 0;
  store::RunMeta meta;
  std::optional<store::TableStats> tables;  // left out when absent or empty
};
// The encoded text: indented by two spaces, no line break at the end.
std::string EncodeManifest(const Manifest& m);
// No error when an imported manifest may become a run: plain folder and file names, a known method
// of its engine, sane character sets, database names the engine accepts, meta of the expected types.
base::Status validateManifest(const Manifest& m);
// Whether two file lists describe the same files (names, sizes, SHA-256 in any letter case).
bool sameFiles(const std::vector<store::BackupFile>& a, const std::vector<store::BackupFile>& b);
// RFC 3339 with up to nine fraction digits and the local offset (Z for zero).
std::string ManifestTime(TimePoint t);

// ---- sinks ----

// What both sinks share.
class sinkBase : public engine::Sink {
 public:
  std::vector<store::BackupFile> Files() const;
  void record(store::BackupFile f);
  pipeline::ChainOptions chain;
  bool encrypted = false;

 protected:
  mutable std::mutex mu_;
  std::vector<store::BackupFile> files_;
};

// Writes every file into one local folder.
class dirSink final : public sinkBase {
 public:
  static base::Result<std::unique_ptr<dirSink>> New(const std::string& dir,
                                                    const pipeline::ChainOptions& chain);
  base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string& name,
                                                          const engine::FileOpts& opts) override;
  std::string dir;
};

// One remote target of a stream sink.
// The message of a copy whose storage made no progress for UploadStallLimit().
inline constexpr std::string_view kStorageStalled = "the storage stopped responding";

// Ends a context once an upload has made no progress for a bounded time: a storage that stops
// answering would otherwise hold the run, its execution slot and, when streaming, the database
// connection for good. Time spent waiting for our own side (the dump producing the next bytes) is
// not counted against the storage. Thread-safe.
class stallWatch {
 public:
  stallWatch(const base::ContextPtr& parent, std::chrono::nanoseconds limit);
  ~stallWatch();
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;
  // The context the watched upload runs under.
  const base::ContextPtr& ctx() const { return ctx_; }
  // The storage took data or answered.
  void Touch();
  // Marks one upload as working on the storage (true) or as waiting for our own data or between
  // files (false); only while some upload works can the storage stall.
  void Busy(bool busy);
  // op, with every answer the storage gives a call that makes several requests counted as progress
  // here: a call's stretch without progress is then one request long, not the whole call. The watch
  // must outlive the call.
  storage::Op Answered(storage::Op op = {}) {
    op.on_answered = [this] { Touch(); };
    return op;
  }
  bool Stalled() const { return stalled_.load(); }

 private:
  void Loop(std::chrono::nanoseconds limit);
  base::ContextPtr ctx_;
  std::atomic<int64_t> last_;  // steady clock, nanoseconds
  std::atomic<int> busy_{0};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

struct streamTarget {
  store::RunLocation loc;
  storage::Backend* backend = nullptr;  // non-owning
  std::optional<base::Error> failed;    // set once, never replaced
  std::shared_ptr<stallWatch> watch;    // spans every file of the run on this target
};

// Streams every file to every remote target at once.
class streamSink final : public sinkBase {
 public:
  base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string& name,
                                                          const engine::FileOpts& opts) override;
  // A copy of a target's failure (under the sink's lock).
  std::optional<base::Error> Failed(size_t i) const;
  void markFailed(size_t i, const base::Error& e);

  base::ContextPtr ctx;
  std::string rel;
  std::vector<streamTarget> targets;
  storage::Op op;
};

// The stored name of an engine file: name + the chain's extension (no compression when the file
// is compressed already).
std::string StoredName(const std::string& name, const pipeline::ChainOptions& chain, bool encrypted,
                       bool compress);

// Ends a task body on every way out, an exception included: its log closed, the task gone, its
// runs unpinned.
struct taskEnd {
  Runner* r;
  const Runner::TaskPtr& t;
  tasklog::Logger& log;
  const std::function<void()>& unpin;
  ~taskEnd();
};

}  // namespace brevane::runner
