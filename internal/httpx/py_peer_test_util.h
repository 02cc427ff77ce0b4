// An independent WebSocket peer for tests: a python3-websockets program started by the test, its
// standard output read line by line.

#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brevane::httpx {

inline constexpr const char* kPython = "/usr/bin/python3";

// Whether the peer library is there; a missing one skips, or fails under CI.
inline bool HavePeerLibrary() {
  std::string cmd = std::string(kPython) + " -c 'import websockets' 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "python3-websockets is not installed (scripts/deps.sh installs it)";
  }
  return false;
}

// A python program with its standard output read line by line.
class PyPeer {
 public:
  PyPeer(const std::string& script_path, const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv_s = {kPython, script_path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~PyPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) ::fclose(out_);
  }
  // The next line without its line break; empty at the end.
  std::string Line() {
    std::array<char, 4096> buf{};
    if (out_ == nullptr || std::fgets(buf.data(), buf.size(), out_) == nullptr) return {};
    std::string s = buf.data();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Every line until the program ends; its exit status.
  int Finish(std::vector<std::string>& lines) {
    for (std::string l = Line(); !l.empty(); l = Line()) lines.push_back(l);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace brevane::httpx
