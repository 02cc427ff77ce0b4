#pragma once
// Helpers shared by the tests of every package.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevane::testutil {

// The root of the source tree, where the tests' data files are. It is compiled into this library
// alone, so that the test programs' objects do not depend on where the tree was checked out.
const std::string& SourceDir();

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes content to a file, creating the parent folders.
void WriteFile(const std::filesystem::path& p, const std::string& content);
std::string ReadFile(const std::filesystem::path& p);

// The value of an environment variable that the test harness sets; an empty text when unset.
// In CI (CI=true) a missing variable fails the calling test instead of letting it pass unseen.
std::string RequireEnv(const char* name);

// A loopback TCP port the kernel has just handed out and released: free for the moment a server
// under test takes to bind it. Ports derived from the process id collide with whatever else the
// machine runs at the time.
int FreeLoopbackPort();

// The threads of this process, from the kernel's own count; -1 when it cannot be read.
int ProcessThreads();

// The contents of a file under /proc, or as much of it as could be read: empty once its process
// has ended. Reading a file of a process that ends meanwhile fails with ESRCH, which std::ifstream
// reports by throwing.
std::string ReadProcFile(const std::filesystem::path& p);

// A live process other than this one (zombies left out): its id, its process group, its command
// line with the arguments joined by blanks, and its working folder. Processes that end while the
// list is read are left out.
struct LiveProcess {
  int pid = 0;
  int pgrp = 0;
  std::string cmdline;
  std::string cwd;
};
std::vector<LiveProcess> LiveProcesses();

// The live processes whose command line holds marker, with their process groups.
std::vector<std::pair<int, int>> ProcessesWith(const std::string& marker);

// "pid: command line" of the live processes whose command line holds text, or (with inside) that
// work inside the folder text.
std::vector<std::string> ProcessesNaming(const std::string& text, bool inside = false);

// A turn on something the test servers share between test processes (a server's global
// variables, a server whose whole data directory a test backs up, the list of databases that
// mydumper reads whole): held from construction to destruction through a lock file named `name`
// in the harness folder.
// A shared turn lets others share it and waits only for an exclusive one.
class HarnessTurn {
 public:
  enum class Mode { kExclusive, kShared };
  explicit HarnessTurn(const std::string& name, Mode mode = Mode::kExclusive);
  ~HarnessTurn();
  HarnessTurn(const HarnessTurn&) = delete;
  HarnessTurn& operator=(const HarnessTurn&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace brevane::testutil

namespace brevane::testutil {
// The turn that tests running mydumper share and a test that creates and drops many databases
// takes alone: mydumper 0.10 reads every database of the server and fails or hangs when one
// vanishes under it.
inline constexpr const char* kDatabaseListTurn = "database-list";
}  // namespace brevane::testutil

namespace brevane::testutil {
// Polls pred until it holds (true) or most has passed (false): for what another thread or process
// does in its own time.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds most = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + most;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
}  // namespace brevane::testutil
