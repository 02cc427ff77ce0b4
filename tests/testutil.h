#pragma once
// Helpers shared by the tests of every package.

#include <filesystem>
#include <string>

namespace brevane::testutil {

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

// An exclusive turn on something the test servers share between test processes (a server's
// global variables, a server whose whole data directory a test backs up): held from construction
// to destruction through a lock file named `name` in the harness folder.
class HarnessTurn {
 public:
  explicit HarnessTurn(const std::string& name);
  ~HarnessTurn();
  HarnessTurn(const HarnessTurn&) = delete;
  HarnessTurn& operator=(const HarnessTurn&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace brevane::testutil
