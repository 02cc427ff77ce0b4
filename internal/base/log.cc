#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal/base/io.h"

namespace brevane::base {
namespace {

struct ProcessLog {
  std::mutex mu;
  LogSink sink;
};

ProcessLog& TheLog() {
  // Never destroyed: threads may still log while the process ends.
  static ProcessLog* log = new ProcessLog();
  return *log;
}

}  // namespace

void WriteLogToStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

LogSink SetLogSink(LogSink sink) {
  ProcessLog& log = TheLog();
  std::lock_guard lk(log.mu);
  std::swap(log.sink, sink);
  return sink;
}

void SetLogWriter(Writer* w) {
  if (w == nullptr) {
    SetLogSink(nullptr);
    return;
  }
  SetLogSink([w](std::string_view line) { (void)w->Write(AsBytes(line)); });
}

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t rounds on some libraries; the prefix shows the second the moment falls in.
  if (std::chrono::system_clock::from_time_t(secs) > t) secs--;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Log(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  // One message is one line: a name or path a client chose must not forge a second line or move
  // the terminal's cursor, so control characters are written as escapes.
  if (message.ends_with('\n')) message.remove_suffix(1);
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c != 127) {
      line += ch;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += fmt::format("\\x{:02x}", c);
    }
  }
  line += '\n';
  ProcessLog& log = TheLog();
  std::lock_guard lk(log.mu);
  if (log.sink) {
    log.sink(line);
  } else {
    WriteLogToStderr(line);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  ExitProcess(1);
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace brevane::base
