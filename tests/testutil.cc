/*
 * Gives tests temporary folders, whole-file reads and writes, loopback ports, a view of running
 * processes and locks between test processes. The process queries build on one another:
 * LiveProcesses scans /proc through ReadProcFile, and ProcessesWith and ProcessesNaming filter its
 * list. TempDir and HarnessTurn tie a folder and a file descriptor to an object's lifetime.
 * RequireEnv and HarnessTurn report trouble as a non-fatal gtest failure, so the calling code runs
 * on.
 */
#include "tests/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace brevane::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brvtest-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in the zeroed address is 0, which makes the kernel choose one; getsockname then reads
  // the choice back. If either call fails, the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

std::string ReadProcFile(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; only then is it repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<LiveProcess> LiveProcesses() {
  std::vector<LiveProcess> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    LiveProcess p;
    p.pid = std::stoi(name);
    if (p.pid == ::getpid()) continue;
    const std::string stat = ReadProcFile(it->path() / "stat");
    // pid (comm) state ppid pgrp ...; empty when the process has just ended.
    const size_t close = stat.rfind(')');
    // The name may itself hold blanks or parentheses, hence the search from the end: "7 (a) b) S 1
    // 7" leaves "S 1 7".
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    if (!(rest >> state >> ppid >> p.pgrp) || state == "Z") continue;
    p.cmdline = ReadProcFile(it->path() / "cmdline");
    while (!p.cmdline.empty() && p.cmdline.back() == '\0') p.cmdline.pop_back();
    // The trailing NULs went first, so "ls\0-l\0" becomes "ls -l" with no blank at the end.
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    std::error_code lec;
    // An unreadable link leaves cwd empty and the process still listed.
    p.cwd = std::filesystem::read_symlink(it->path() / "cwd", lec).string();
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::pair<int, int>> ProcessesWith(const std::string& marker) {
  std::vector<std::pair<int, int>> out;
  for (const auto& p : LiveProcesses())
    if (p.cmdline.find(marker) != std::string::npos) out.emplace_back(p.pid, p.pgrp);
  return out;
}

std::vector<std::string> ProcessesNaming(const std::string& text, bool inside) {
  std::vector<std::string> out;
  for (const auto& p : LiveProcesses()) {
    if (p.cmdline.find(text) != std::string::npos || (inside && !p.cwd.empty() && p.cwd.starts_with(text)))
      out.push_back(std::to_string(p.pid) + ": " + p.cmdline);
  }
  return out;
}

std::string RequireEnv(const char* name) {
  const char* v = getenv(name);
  // A variable set to an empty text counts as unset.
  if (v && *v) return v;
  const char* ci = getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << "the test harness did not set " << name;
  }
  return "";
}

HarnessTurn::HarnessTurn(const std::string& name, Mode mode) {
  const char* dir = std::getenv("BRV_HARNESS_DIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + name + ".lock";
  // O_CLOEXEC keeps programs the test starts from inheriting the descriptor, which would hold the
  // lock past this object's life.
  fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0 || ::flock(fd_, mode == Mode::kShared ? LOCK_SH : LOCK_EX) != 0)
    ADD_FAILURE() << "cannot take the turn " << path;
}

HarnessTurn::~HarnessTurn() {
  // Closing the descriptor releases the lock. The file stays, so that later turns lock the same
  // one.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brevane::testutil
