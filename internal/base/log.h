#pragma once
// The process log: one line per message, each beginning with the local date and time
// ("2024/05/01 08:00:00 "). Thread-safe: lines from many threads land whole, in the order they
// take the log's lock. Where the lines go is settable (standard error by default); the process
// log is the one mutable global of the program.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace brevane::base {

class Writer;

// Receives each finished line (prefix, message, line break) under the log's lock. It must not log.
// Write errors are the sink's to ignore: the log never fails its callers.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the destination of the log and returns the previous one. An empty sink restores the
// default (standard error).
LogSink SetLogSink(LogSink sink);
// Sends the lines to w (not owned: it must outlive its use, i.e. until the sink is replaced);
// nullptr restores standard error.
void SetLogWriter(Writer* w);
// The default destination: writes the line to standard error at once (unbuffered).
void WriteLogToStderr(std::string_view line);

// "2024/05/01 08:00:00 " for t in the process's local time zone.
std::string LogPrefix(std::chrono::system_clock::time_point t);

// Writes one message; a line break is added unless the message ends with one.
void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the message as a log line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Ends the process at once with status, after flushing the C streams; no destructors of static
// objects run, so threads still running cannot trip over them.
[[noreturn]] void ExitProcess(int status);

}  // namespace brevane::base
