// How serve joins the self-update: the release server lookup, the runner as the drainer, and the
// start of the program file again after a swap.

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/brevane/commands.h"
#include "cmd/brevane/serve.h"
#include "internal/base/log.h"
#include "internal/runner/runner.h"
#include "internal/store/store.h"
#include "internal/update/manager.h"

// Finds the update server, lets the updater drain the runner through an adapter, and starts a
// program file as a new process. Relaunch passes environ on, so the child gets this process's
// environment.
extern char** environ;

namespace brevane::cmd {

namespace {

std::string TrimmedText(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Keeps a reference and owns nothing, so the runner must outlive the drainer.
class Drain final : public update::Drainer {
 public:
  explicit Drain(runner::Runner& r) : r_(r) {}
  std::vector<std::string> ActiveTaskTitles() override { return r_.ActiveTaskTitles(); }
  void SetDraining(bool on) override { r_.SetDraining(on); }

 private:
  runner::Runner& r_;
};

}  // namespace

// Returns the address and the name of its source. A value of white space alone counts as unset, so
// blank settings fall through to the environment and then to the build's default; with none, both
// strings are empty.
std::pair<std::string, std::string> UpdateServer(store::Store& st) {
  if (std::string u = TrimmedText(st.GetSettings().update_url); !u.empty()) return {u, "settings"};
  if (const char* env = std::getenv("BREVANE_UPDATE_URL"); env != nullptr)
    if (std::string u = TrimmedText(env); !u.empty()) return {u, "env"};
  if (std::string u = TrimmedText(kDefaultUpdateURL); !u.empty()) return {u, "build"};
  return {};
}

std::unique_ptr<update::Drainer> RunnerDrainer(runner::Runner& r) { return std::make_unique<Drain>(r); }

base::Status Relaunch(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, which must not grow from here on: moving them could
  // leave argv dangling.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number, so rc is read here and not errno.
  if (rc != 0) return base::Fail(base::ErrorKind::kIo, "could not start {}: {}", exe, std::strerror(rc));
  base::Logf("restarted {} (pid {})", exe, pid);
  return base::Ok();
}

}  // namespace brevane::cmd
