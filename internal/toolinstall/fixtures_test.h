#pragma once
// Test fixtures of the installer: a stand-in download site (python3 on loopback) and fake package
// tools first on PATH that record their arguments.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace brevane::toolinstall::testing {

namespace fs = std::filesystem;

inline std::string SourceDir() { return testutil::SourceDir() + "/internal/toolinstall"; }

inline int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The stand-in site: files below root() are served at http://127.0.0.1:port()/.
class Site {
 public:
  Site() {
    fs::create_directories(root());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", (SourceDir() + "/testdata/site.py").c_str(), root().c_str(),
               (dir_ / "port").c_str(), (dir_ / "requests.log").c_str(), nullptr);
      ::_exit(127);
    }
    bool up = testutil::WaitFor([&] { return fs::exists(dir_ / "port"); }, std::chrono::seconds(20));
    EXPECT_TRUE(up) << "the stand-in site did not start";
    if (up) port_ = testutil::ReadFile(dir_ / "port");
  }
  ~Site() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::string root() const { return (dir_ / "root").string(); }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  std::string Requests() const {
    std::error_code ec;
    return fs::exists(dir_ / "requests.log", ec) ? testutil::ReadFile(dir_ / "requests.log") : "";
  }
  void Put(const std::string& path, const std::string& content) const {
    testutil::WriteFile(fs::path(root()) / path, content);
  }
  // A zip at path holding the files (name → content), made with the zip program.
  void PutZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) const {
    testutil::TempDir src;
    std::string names;
    for (const auto& [name, content] : files) {
      testutil::WriteFile(src / name, content);
      names += " '" + name + "'";
    }
    fs::path target = fs::path(root()) / path;
    fs::create_directories(target.parent_path());
    fs::remove(target);
    EXPECT_EQ(Shell("cd " + src.str() + " && zip -q -X '" + target.string() + "'" + names), 0);
  }
  // A zip written by python's zipfile, for member names the zip program would not store.
  void PutRawZip(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& files) const {
    testutil::TempDir t;
    std::string py = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    int i = 0;
    for (const auto& [name, content] : files) {
      testutil::WriteFile(t / ("c" + std::to_string(i)), content);
      py += "z.writestr(" + std::string("open('") + (t / ("n" + std::to_string(i))).string() +
            "').read(), open('" + (t / ("c" + std::to_string(i))).string() + "', 'rb').read())\n";
      testutil::WriteFile(t / ("n" + std::to_string(i)), name);
      ++i;
    }
    py += "z.close()\n";
    testutil::WriteFile(t / "make.py", py);
    fs::path target = fs::path(root()) / path;
    fs::create_directories(target.parent_path());
    EXPECT_EQ(Shell("python3 " + (t / "make.py").string() + " '" + target.string() + "'"), 0);
  }
  std::string Sha256Of(const std::string& path) const {
    testutil::TempDir t;
    Shell("sha256sum '" + (fs::path(root()) / path).string() + "' | cut -d' ' -f1 > " + (t / "sum").string());
    std::string s = testutil::ReadFile(t / "sum");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  testutil::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// Fake apt-get, apt-cache, dpkg, dnf, rpm, curl, percona-release, systemd-run, systemctl and
// install in bin() (gpg stays the real one): each appends "name args…" to log() and then runs the behaviour a
// test wrote for it (Behave), or exits 0.
class Fakes {
 public:
  Fakes() {
    fs::create_directories(bin());
    for (const char* name : {"apt-get", "apt-cache", "dpkg", "dnf", "rpm", "curl", "percona-release",
                             "systemd-run", "systemctl", "install"}) {
      std::string path = (fs::path(bin()) / name).string();
      testutil::WriteFile(path, std::string("#!/bin/bash\n") + "echo \"" + name + " $*\" >> '" + log() +
                                    "'\n"
                                    "b='" +
                                    (dir_ / "behave").string() + "/" + name +
                                    "'\n"
                                    "if [ -f \"$b\" ]; then source \"$b\"; fi\n"
                                    "exit 0\n");
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
  }
  std::string bin() const { return (dir_ / "bin").string(); }
  std::string log() const { return (dir_ / "calls.log").string(); }
  std::string dir() const { return dir_.str(); }
  std::string Calls() const {
    std::error_code ec;
    return fs::exists(log(), ec) ? testutil::ReadFile(log()) : "";
  }
  void Behave(const std::string& name, const std::string& bash) const {
    testutil::WriteFile(dir_ / "behave" / name, bash + "\n");
  }
  // PATH with the fakes first.
  std::string Path() const {
    const char* p = std::getenv("PATH");
    return bin() + ":" + (p ? p : "/usr/bin:/bin");
  }

 private:
  testutil::TempDir dir_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brevane::toolinstall::testing
