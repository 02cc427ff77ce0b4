#pragma once
// The program's commands and the helpers they share (internal to the program).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/update/update.h"

namespace brevane::store {
class Store;
}

namespace brevane::cmd {

// Settings of the build (buildinfo/build_info.cc): the version text; the release public keys this
// build trusts (standard base64, separated by commas or blanks); the default release server (may be
// empty); whether serve fails at start on purpose (a build for the automatic rollback's tests).
extern const char* const kVersion;
extern const char* const kBuiltinUpdateKeys;
extern const char* const kDefaultUpdateURL;
extern const bool kCrashAtStart;
extern const bool kHangAtStart;

// The lock file in the data folder that serve and the offline update hold exclusively.
inline constexpr const char* kDataDirLockFile = "brevane.lock";

// The exclusive lock on the data folder, held for the life of the object (and released by the
// system when the process ends, however it ends). Taken before anything in the folder is read or
// changed, so that a second process on the same folder refuses without touching the first one's
// work. Move-only; owned by one thread.
class DataDirLock {
 public:
  // Creates the data folder when missing and locks its lock file without waiting. When another
  // process holds it: kConflict, "cannot <what>: the data folder … is in use by another Brevane
  // process (process N) — …".
  static base::Result<std::unique_ptr<DataDirLock>> Acquire(const config::Config& cfg, std::string_view what);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

// The usage text, to standard error.
void Usage();
// The start-up configuration of a command: defaults, env file, environment, flags.
config::Config LoadConfig(const std::string& command, const std::vector<std::string>& args);
// Prepares the data directory and opens the catalogue with its master-key check.
base::Result<std::unique_ptr<store::Store>> OpenStoreErr(const config::Config& cfg);
// The same, ending the process with the error as its fatal log line.
std::unique_ptr<store::Store> OpenStore(const config::Config& cfg);
// The running program file.
std::string ExecutablePath();
// Whether standard input / standard error are consoles.
bool StdinIsConsole();
bool StderrIsConsole();

// The rotating log file: rotated before a write that would take it past max_size bytes; keep
// older files "<path>.1" (newest) … "<path>.<keep>". Thread-safe.
class RotatingFile final : public base::Writer {
 public:
  // open_file opens the live file (tests put a failing one in); the system's open when empty.
  using OpenFn = std::function<int(const std::string& path)>;
  static base::Result<std::unique_ptr<RotatingFile>> Open(const std::string& path, int64_t max_size, int keep,
                                                          OpenFn open_file = nullptr);
  ~RotatingFile() override;
  base::Status Write(std::span<const std::byte> data) override;

 private:
  RotatingFile(std::string path, int64_t max_size, int keep, OpenFn open_file)
      : path_(std::move(path)), max_(max_size), keep_(keep), open_(std::move(open_file)) {}
  base::Status OpenLive();
  base::Status Rotate();

  std::mutex mu_;
  std::string path_;
  int64_t max_;
  int keep_;
  OpenFn open_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The certificate pair of automatic TLS in folder ("cert.pem", "key.pem"); made anew when missing,
// expired, unreadable or not a pair. Returns the two paths.
base::Result<std::pair<std::string, std::string>> EnsureSelfSigned(const std::string& folder);

// Commands. Those returning a status have their error printed as "error: <text>" with status 1.
int ServeMain(const std::vector<std::string>& args);
void UserCmd(const std::vector<std::string>& args);
base::Status SetupTokenCmd(const std::vector<std::string>& args);
base::Status DecodeCmd(const std::vector<std::string>& args);
// The tools command: lists the backup tools and installs them (exits 2 for an unknown
// sub-command or a bad flag).
base::Status ToolsCmd(const std::vector<std::string>& args);
// The agent: 0 after an orderly stop, 2 for missing or wrong flags; other failures end the process
// with a fatal log line.
int AgentMain(const std::vector<std::string>& args);
// The stdio MCP bridge: 0 after the input ended, 2 for wrong flags; other failures end the
// process with a fatal log line.
int McpMain(const std::vector<std::string>& args);
// agent.env in the program's root folder.
std::string DefaultAgentEnvFile();
// The folder "agent" in the program's root folder: the agent's state directory by default.
std::string DefaultAgentStateDir();

// The release keys this program trusts: the build's, then BREVANE_UPDATE_PUBLIC_KEY's, each once.
// Empty when neither names a key: updates are then off.
base::Result<std::vector<update::PublicKey>> TrustedUpdateKeys();
// The update command: through a running server's update endpoints, or on the stopped server's
// files; its exit status.
int UpdateMain(const std::vector<std::string>& args);
// The release command: keygen, sign, verify, pubkey.
base::Status ReleaseCmd(const std::vector<std::string>& args);

// A prompt on standard error; the answer without echo on a console, else one line of standard input.
std::string ReadPassword(const std::string& prompt);

}  // namespace brevane::cmd
