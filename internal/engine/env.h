#pragma once
// The surroundings of one engine call (Env) and the one way engines run external programs: a
// prepared child process (Command) bound to the task's context, run to its end (RunCmd) with its
// output in the task log and a readable, masked error when it fails. Also bounded parallel work
// (Parallel), the output buffers that watch a child's stream (Tail, Head), the finishing step of a
// sink's output file (Finish) and small text helpers shared by all engines.
//
// Threads: an Env is read-only once built and may be shared by the workers of one task; copies
// that differ only in their context are cheap. Tail and Head lock their own state (a child's output
// is copied on threads of the process runner while the caller reads). The free functions are safe
// from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/timeutil.h"
#include "internal/execx/execx.h"

namespace brevane::tasklog {
class Logger;
}

namespace brevane::engine {

class Tools;

// How long a child's output streams are awaited after it ended or was killed.
inline constexpr std::chrono::seconds kOutputWait{15};
// How many bytes of a failing program's error output RunCmd keeps for its error text.
inline constexpr size_t kErrorTailBytes = 2048;
// How many of those lines the error text carries.
inline constexpr int kErrorLines = 4;

// The environment of one engine call, built by the task runner. The pointers are non-owning and
// must stay valid for the call.
struct Env {
  base::ContextPtr ctx;            // the task's context; every child process is bound to it
  tasklog::Logger* log = nullptr;  // the task's log (required)
  Tools* tools = nullptr;          // the tool registry
  std::string tmp_dir;             // the task's own work folder, removed by the runner afterwards
  bool low_priority = false;       // the job asks the backup tools to run with low priority
  std::optional<base::Zone> loc;   // the settings' time zone; absent for backups
  // Takes a part of the work that was left out although the call succeeded (a restore then ends
  // "warning", never a plain success); may be called from several threads. Unset: nothing is kept.
  std::function<void(const std::string&)> warn;

  void Warn(const std::string& text) const {
    if (warn) warn(text);
  }

  // The settings' time zone, or the host's local zone when none is set.
  base::Zone Location() const;

  // Logs "$ <command line>" (registered secrets masked by the log) and prepares the program as a
  // child process bound to ctx (its whole process group is killed when ctx ends), with the
  // 15-second output wait. Its environment is this process's environment followed by extra_env
  // ("NAME=value"; an entry here overrides an inherited one of the same name). Not started.
  std::unique_ptr<execx::Cmd> Command(std::string program, std::vector<std::string> args,
                                      std::vector<std::string> extra_env = {}) const;

  // Runs a prepared process to its end. Its standard error goes to the task log (lines prefixed
  // with prefix, e.g. "[mysqldump] ") and to a tail of 2048 bytes, after a standard-error writer
  // the caller set; its standard output goes to the task log unless the caller set a destination.
  // On failure: the context's own error when ctx has ended; otherwise "<tool>: <process error>:
  // <last four error lines joined by ' | '>" (tool = the prefix without brackets and blanks; the
  // lines masked with the log's secrets), or "<tool>: <process error>" with the process error kept
  // as the cause when the program wrote no error lines.
  base::Status RunCmd(execx::Cmd& cmd, std::string_view prefix) const;
};

// Logs "$ <command line>", runs the program bound to ctx with the 15-second output wait, both of
// its output streams going to the log as lines prefixed with "[<base name of program>] ", and
// returns the process error unchanged (the context's error when ctx ended).
base::Status RunSimple(const base::ContextPtr& ctx, tasklog::Logger& log, const std::string& program,
                       const std::vector<std::string>& args);

// Runs fn(i) for i in 0..count-1 on at most n worker threads (n below 1 means 1), reused from item
// to item, under a context derived from ctx. Items start in order; no further item starts once the
// derived context has ended. The first
// failure is kept and cancels the derived context. Waits for every started item, then returns the
// first failure, else the derived context's error (the parent's ending), else success. fn must be
// safe to run on several threads at once; an exception from fn counts as a failure.
base::Status ParallelIndexes(const base::ContextPtr& ctx, int n, size_t count,
                             const std::function<base::Status(const base::ContextPtr&, size_t)>& fn);

// Parallel over a list of items (dump items, database entries, integers...), as ParallelIndexes.
template <class T, class Fn>
base::Status Parallel(const base::ContextPtr& ctx, int n, const std::vector<T>& items, Fn&& fn) {
  return ParallelIndexes(ctx, n, items.size(), [&](const base::ContextPtr& c, size_t i) -> base::Status {
    return fn(c, items[i]);
  });
}

// Keeps the last max bytes of everything written to it. Thread-safe.
class Tail final : public base::Writer {
 public:
  explicit Tail(size_t max) : max_(max) {}
  // Always takes every byte.
  base::Status Write(std::span<const std::byte> data) override;
  std::string String() const;
  // Whether bytes were dropped from the front (the held text may begin inside a line).
  bool Truncated() const;

 private:
  mutable std::mutex mu_;
  const size_t max_;
  std::string buf_;
  bool truncated_ = false;
};

// Keeps the first max bytes written to it and notes the moment a marker text is first seen in
// them (also when the marker is split across writes). Once full, further writes are dropped
// unseen. Thread-safe.
class Head final : public base::Writer {
 public:
  explicit Head(size_t max, std::string mark = {}) : max_(max), mark_(std::move(mark)) {}
  // Always takes every byte.
  base::Status Write(std::span<const std::byte> data) override;
  std::string String() const;
  // When the marker was first seen; the zero time point when never (or no marker is set).
  base::TimePoint MarkedAt() const;

 private:
  mutable std::mutex mu_;
  const size_t max_;
  const std::string mark_;
  std::string buf_;
  base::TimePoint marked_at_{};
};

// Optional on the output files a sink creates: discards the file instead of closing it (the
// folder sink deletes the partial file, the streaming sink fails its uploads with cause). No effect
// on a file already closed or aborted.
class Aborter {
 public:
  virtual ~Aborter() = default;
  virtual void Abort(const base::Error& cause) = 0;
};

// Ends an output file of a sink. Without an error: closes it and returns the close's result (a
// failed close records nothing). With an error: aborts the file when it is an Aborter, else closes
// it, and returns err unchanged.
base::Status Finish(base::WriteCloser& file, base::Status err);

// A name made safe as a file name: every byte other than an ASCII letter, digit, "_", "." or "-"
// becomes "@" and two lower-case hex digits; "_" goes in front of an empty result or one that
// begins with ".". A blank becomes "@20", "é" becomes "@c3@a9".
std::string SafeFileName(std::string_view name);

// The tables of database among excluded-table entries "database.table" (trimmed, cut at the first
// "."; entries of other databases and without a table are left out), in the entries' order.
std::vector<std::string> TablesFor(const std::vector<std::string>& entries, std::string_view database);

// The last n non-empty lines of text (carriage returns count as line breaks, lines trimmed),
// joined by " | ".
std::string LastLines(std::string_view text, int n);

// "512 B", "1.50 KiB", "1.00 GiB" (binary units up to EiB, two decimals).
std::string HumanBytes(int64_t n);
// Rounded to the nearest second: "45s", "1m15s", "1h02m05s".
std::string HumanDuration(std::chrono::nanoseconds d);

}  // namespace brevane::engine
