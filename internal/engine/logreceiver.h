#pragma once
// What the log streams of every engine share while receiving: the host's task log, the error
// words of a receiving child process, a folder removed when a session ends, and the session loop
// itself (ReceiverChild) that runs the engine's receiving program, checks on it at a fixed interval
// and closes the current log on request.
//
// Threads: ErrorWords locks its own state (the child's output is copied on threads of the process
// runner). A ReceiverChild belongs to the session thread; it waits for its child on a thread of
// its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/env.h"
#include "internal/engine/logarchive.h"

namespace brevane::execx {
class Cmd;
}

namespace brevane::engine {

// The host's task log, or a log that writes nowhere when the host has none.
tasklog::Logger& HostLog(const LogHost& host);

// The last 1024 bytes written (a child's error output), read back as its words joined by blanks.
class ErrorWords final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> data) override { return tail_.Write(data); }
  std::string String() const;

 private:
  Tail tail_{1024};
};

// Removes a folder with everything in it when it goes out of scope; errors are ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string dir) : dir_(std::move(dir)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string dir_;
};

// A log stream's receiving program for one session. Start logs "$ <command line>", sends its
// standard output to the log as lines with prefix and its standard error to those lines and to an
// ErrorWords (a log that cannot be written never stops the copying, so the child is never cut off
// for it), starts it under a context of its own derived from ctx and waits for it on a thread.
class ReceiverChild {
 public:
  struct Spec {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;                        // the child's whole environment
    std::optional<std::chrono::nanoseconds> wait_delay;  // how long its streams are awaited
    std::string prefix;                                  // of its lines in the log, e.g. "[pg_receivewal] "
  };
  // What Run does: tick every interval (a failure ends the run with it), rotate on every wake-up of
  // the rotate queue, and ended once the child has ended by itself, with its wait result and error
  // words (its result ends the run).
  struct Loop {
    std::chrono::nanoseconds interval{std::chrono::seconds(5)};
    std::function<base::Status()> tick;
    std::function<void()> rotate;
    std::function<base::Status(const base::Status& waited, const std::string& words)> ended;
  };

  static base::Result<std::unique_ptr<ReceiverChild>> Start(const base::ContextPtr& ctx, tasklog::Logger& log,
                                                            Spec spec);
  // Ends the child (when still running) and waits for it.
  ~ReceiverChild();
  ReceiverChild(const ReceiverChild&) = delete;
  ReceiverChild& operator=(const ReceiverChild&) = delete;

  // Runs the loop until the child ends, ctx ends (its error, the child ended) or a tick fails.
  base::Status Run(const base::ContextPtr& ctx, WakeQueue& rotate, const Loop& loop);
  // After the child ended: its exit status, -1 when a signal ended it.
  int ExitCode() const;

 private:
  ReceiverChild() = default;
  // Cancels the child's context, waits for the child and closes the log lines.
  void finish();

  struct errTee;
  base::ContextPtr child_;
  std::unique_ptr<execx::Cmd> cmd_;
  std::unique_ptr<base::WriteCloser> out_;
  ErrorWords words_;
  std::unique_ptr<errTee> err_;
  std::mutex mu_;
  std::optional<base::Status> result_;
  std::thread waiter_;
  bool closed_ = false;
};

}  // namespace brevane::engine
