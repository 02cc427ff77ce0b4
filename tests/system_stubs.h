#pragma once
// For the tests of data-directory replacements: stand-ins of systemctl, chown and restorecon first
// on PATH. Each appends "<name> <arguments>" to a calls file; systemctl fails a verb while a file
// "fail-<verb>" exists in the scripts' folder, and answers "cat <name>.service" only for the names
// listed in "units". A test whose restore must really hand files to another user keeps the real
// chown (Chown::kReal).

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace brevane::testutil {

class SystemStubs {
 public:
  enum class Chown { kFake, kReal };
  explicit SystemStubs(Chown chown = Chown::kFake) {
    const std::string d = dir_.str();
    Write("systemctl", "echo \"systemctl $*\" >> " + d +
                           "/calls\n"
                           "if [ \"$1\" = cat ]; then grep -qx \"${2%.service}\" " +
                           d +
                           "/units 2>/dev/null; exit $?; fi\n"
                           "if [ -e " +
                           d + "/fail-$1 ]; then echo \"Job for unit failed\" >&2; exit 1; fi\nexit 0\n");
    if (chown == Chown::kFake)
      Write("chown",
          "echo \"chown $*\" >> " + d + "/calls\nif [ -e " + d + "/fail-chown ]; then exit 1; fi\nexit 0\n");
    Write("restorecon", "echo \"restorecon $*\" >> " + d + "/calls\nexit 1\n");
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (d + ":" + old_path_).c_str(), 1);
  }
  ~SystemStubs() { ::setenv("PATH", old_path_.c_str(), 1); }
  SystemStubs(const SystemStubs&) = delete;
  SystemStubs& operator=(const SystemStubs&) = delete;

  // Makes the verb ("start", "stop", or "chown") fail from now on, or succeed again.
  void Fail(const std::string& verb, bool fail = true) {
    auto p = dir_.path() / ("fail-" + verb);
    if (fail) {
      WriteFile(p, "");
    } else {
      std::filesystem::remove(p);
    }
  }
  void Units(const std::string& lines) { WriteFile(dir_.path() / "units", lines); }
  // Replaces the systemctl stand-in by a script of the test's own (it still records its calls).
  void Systemctl(const std::string& body) {
    Write("systemctl", "echo \"systemctl $*\" >> " + dir_.str() + "/calls\n" + body);
  }
  std::string Dir() const { return dir_.str(); }
  // The recorded calls, one a line, and forgets them.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    auto p = dir_.path() / "calls";
    if (!std::filesystem::exists(p)) return out;
    std::istringstream in(ReadFile(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::filesystem::remove(p);
    return out;
  }

 private:
  void Write(const std::string& name, const std::string& body) {
    auto p = dir_.path() / name;
    WriteFile(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  TempDir dir_;
  std::string old_path_;
};

}  // namespace brevane::testutil
