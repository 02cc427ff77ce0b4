#pragma once
// For tests of durability: runs a piece of code in a forked child under strace and gives the system
// calls it made, so that a test can check that a rename or a new file is followed by an fsync of its
// folder (an effect no file-system read can show short of pulling the power).
//
// Header-only, for test programs. The child runs only the given function and ends with _exit, so it
// must not depend on threads of the test process (a fork copies the calling thread alone).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brevane::base::testing {

inline constexpr const char* kStrace = "/usr/bin/strace";

inline bool TracedBy(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("TracerPid:")) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

// The strace log ("<syscall>(<arguments>) = <result>" lines, one per call) of the calls named in
// `syscalls` (strace's -e trace= list) that fn made in a child process; empty with *error set when
// tracing was not possible.
inline std::vector<std::string> TraceSyscalls(const std::string& syscalls, const std::function<void()>& fn,
                                              std::string* error) {
  char log_name[] = "/tmp/brv-strace-XXXXXX";
  int log_fd = ::mkstemp(log_name);
  if (log_fd < 0) {
    *error = "mkstemp failed";
    return {};
  }
  ::close(log_fd);
  int go[2];
  if (::pipe(go) != 0) {
    *error = "pipe failed";
    return {};
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) == 1) fn();
    ::_exit(0);
  }
  ::close(go[0]);
  const std::string pid_text = std::to_string(child);
  std::vector<std::string> args = {kStrace, "-qq", "-f", "-e", "trace=" + syscalls, "-o", log_name, "-p", pid_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t tracer = -1;
  if (::posix_spawn(&tracer, kStrace, nullptr, nullptr, argv.data(), environ) != 0) tracer = -1;
  bool attached = false;
  for (int i = 0; tracer > 0 && i < 1000 && !attached; ++i) {
    attached = TracedBy(child);
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!attached) {
    *error = tracer > 0 ? "strace did not attach" : "strace could not be started";
    ::kill(child, SIGKILL);
  }
  (void)!::write(go[1], "x", 1);  // the child runs fn once it reads this
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (tracer > 0) ::waitpid(tracer, &status, 0);
  std::vector<std::string> lines;
  std::ifstream f(log_name);
  std::string line;
  while (std::getline(f, line)) lines.push_back(line);
  ::unlink(log_name);
  return attached ? lines : std::vector<std::string>{};
}

// text as a regular expression that matches exactly it.
inline std::string RegexQuote(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Whether the log shows, after the first line matching `event` (a regular expression), the folder
// `dir` opened and that descriptor given to fsync while still open. Trace "openat,fsync,fdatasync,
// close" (and the calls of the event) for it.
inline bool FolderSyncedAfter(const std::vector<std::string>& log, const std::string& event,
                              const std::string& dir) {
  const std::regex event_re(event);
  size_t i = 0;
  while (i < log.size() && !std::regex_search(log[i], event_re)) ++i;
  if (i == log.size()) return false;
  const std::string quoted = RegexQuote(dir);
  const std::regex open_re("openat\\(AT_FDCWD, \"" + quoted + "/?\", [^)]*O_DIRECTORY[^)]*\\)\\s*= ([0-9]+)");
  const std::regex sync_re("\\bf(data)?sync\\(([0-9]+)\\)\\s*= 0");
  const std::regex close_re("\\bclose\\(([0-9]+)\\)");
  std::vector<std::string> dir_fds;
  for (++i; i < log.size(); ++i) {
    std::smatch m;
    if (std::regex_search(log[i], m, open_re)) {
      dir_fds.push_back(m[1]);
    } else if (std::regex_search(log[i], m, sync_re)) {
      for (const auto& fd : dir_fds) {
        if (m[2] == fd) return true;
      }
    } else if (std::regex_search(log[i], m, close_re)) {
      std::erase(dir_fds, m[1].str());
    }
  }
  return false;
}

}  // namespace brevane::base::testing
