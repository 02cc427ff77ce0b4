#pragma once
// One set of file operations over every kind of storage: a folder on this server's disk, or a remote
// reached through the rclone program with a configuration section built for each call. The Manager
// turns a catalogue storage record into the right Backend.
//
// Paths handed to a backend are relative to the storage's base folder and "/" separated; CleanRel
// keeps them inside it. Threads: one Manager serves every task at once; a Backend may be used by
// several threads of one task at once (the local backend has no state, the rclone backend guards its
// section with the manager's lock).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::store {
class Store;
struct Storage;
}  // namespace brevane::store

namespace brevane::tasklog {
class Logger;
}

namespace brevane::storage {

// The per-call options of a transfer (no JSON form).
struct Op {
  // The task's log; rclone's diagnostics and the local backend's copy lines go there. May be null.
  tasklog::Logger* log = nullptr;
  // Handed unchanged to rclone as its bandwidth limit; empty means none. The local backend ignores it.
  std::string bw_limit;
  // Called with a whole percentage from rclone's progress lines. May be empty.
  std::function<void(int)> on_progress;
  // Called with the bytes rclone reports as transferred so far, at each of its statistics lines;
  // while it is set rclone reports about every second (the task log still gets one statistics line
  // about every 20 seconds), so a caller can tell a transfer that moves from one that is stuck.
  // May be empty.
  std::function<void(int64_t)> on_transferred;
  // Called each time the storage has answered one request of a call that makes several (a stream's
  // look at the name before its upload), so that a caller watching for a storage that stopped
  // responding counts that answer as progress: a slow storage answers, a frozen one does not. May be
  // empty; the local backend never calls it.
  std::function<void()> on_answered;
  // UploadDir only: names of files directly in the local folder that stay behind.
  std::vector<std::string> exclude;
};

// One listed file or folder.
struct Entry {
  std::string path;  // relative to the storage's base folder, "/" separated
  std::string name;  // the last component
  int64_t size = 0;  // negative: the storage reported no size
  bool is_dir = false;
  std::chrono::system_clock::time_point mod_time{};  // the epoch value stands for "none obtained"
};
void to_json(nlohmann::ordered_json& j, const Entry& e);

// Space figures in bytes; -1 where the storage reports none.
struct Usage {
  int64_t total = -1;
  int64_t used = -1;
  int64_t free = -1;
};
void to_json(nlohmann::ordered_json& j, const Usage& u);

// One storage location. Implementations are final classes made by Manager::Get.
class Backend {
 public:
  Backend() = default;
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The storage's space.
  virtual base::Result<Usage> About(const base::ContextPtr& ctx) = 0;
  // Removes a folder with everything below it; the base folder itself is always refused.
  virtual base::Status DeleteDir(const base::ContextPtr& ctx, const std::string& dir) = 0;
  // Removes one file; a missing file is no error.
  virtual base::Status DeleteFile(const base::ContextPtr& ctx, const std::string& path) = 0;
  // Where the storage points, for task logs and answers.
  virtual std::string Describe() const = 0;
  // The bytes of all files below a folder.
  virtual base::Result<int64_t> DirSize(const base::ContextPtr& ctx, const std::string& dir) = 0;
  // Copies one stored file to a file on this server (its folder must exist); replaces it.
  virtual base::Status Download(const base::ContextPtr& ctx, const std::string& path,
                                const std::string& local_file, const Op* op) = 0;
  // Every file named exactly `name` at most max_depth levels below dir (1: directly in it).
  virtual base::Result<std::vector<Entry>> FindFiles(const base::ContextPtr& ctx, const std::string& dir,
                                                     const std::string& name, int max_depth) = 0;
  // True only for the local-folder backend.
  virtual bool IsLocal() const = 0;
  // The direct children of a folder; a missing folder lists as empty.
  virtual base::Result<std::vector<Entry>> List(const base::ContextPtr& ctx, const std::string& dir) = 0;
  // The absolute path on this server of a storage path (local backend); empty text otherwise, and
  // for a path that cannot name a file.
  virtual std::string LocalPath(const std::string& path) const = 0;
  // A reader over one stored file. The rclone backend reports a failure at the end of the data.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> Open(const base::ContextPtr& ctx,
                                                               const std::string& path) = 0;
  // Stores one file from a reader, creating the folders above it; returns once the data is stored.
  virtual base::Status PutStream(const base::ContextPtr& ctx, const std::string& path, base::Reader& src,
                                 const Op* op) = 0;
  // The whole content of a small stored file.
  virtual base::Result<std::string> ReadFile(const base::ContextPtr& ctx, const std::string& path) = 0;
  // Writes, reads back and deletes a small file; a one-line message for the user.
  virtual base::Result<std::string> Test(const base::ContextPtr& ctx) = 0;
  // "local", or the storage record's type.
  virtual std::string Type() const = 0;
  // Copies a local folder's content into a folder of the storage.
  virtual base::Status UploadDir(const base::ContextPtr& ctx, const std::string& local_dir,
                                 const std::string& dir, const Op* op) = 0;
};

// Turns storage records into backends. One per server process, shared by all tasks; thread-safe.
class Manager {
 public:
  // The rclone program's path, empty when it is not installed; asked at every Get.
  using RcloneFn = std::function<std::string()>;
  // Extra arguments for every rclone call; asked at every call.
  using FlagsFn = std::function<std::vector<std::string>()>;

  Manager(store::Store* catalogue, std::string tmp_dir, RcloneFn rclone, FlagsFn flags);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The backend of a storage record: local folders without rclone, every other type through it.
  base::Result<std::unique_ptr<Backend>> Get(const store::Storage& st);

  // The rclone configuration section and base path of a non-local storage type.
  struct Section {
    std::map<std::string, std::string> entries;
    std::string root;
  };
  base::Result<Section> buildSection(const std::string& type,
                                     const std::map<std::string, std::string>& settings,
                                     const std::string& rclone_path);
  // rclone's obscured form of a password (cached per program path and secret).
  base::Result<std::string> obscure(const std::string& rclone_path, const std::string& secret);

  store::Store* catalogue() const { return store_; }
  const std::string& TmpDir() const { return tmp_dir_; }
  std::vector<std::string> ExtraFlags() const { return flags_ ? flags_() : std::vector<std::string>{}; }
  // Held while a section is read for a configuration file and while a refreshed token is written
  // back; never held across a child process.
  std::mutex& sync_mu() { return sync_mu_; }

  // How long an rclone call may still hold its caller once its process has ended or was killed
  // (15 seconds): the wait for its output streams, and the clean-up after an upload whose task was
  // cancelled. Set before the manager is shared (tests shorten it).
  std::chrono::nanoseconds WaitDelay() const { return wait_delay_; }
  void SetWaitDelay(std::chrono::nanoseconds d) { wait_delay_ = d; }

 private:
  store::Store* const store_;
  const std::string tmp_dir_;
  const RcloneFn rclone_;
  const FlagsFn flags_;
  std::mutex obs_mu_;  // guards obs_cache_
  std::map<std::string, std::string> obs_cache_;
  std::mutex sync_mu_;
  std::chrono::nanoseconds wait_delay_ = std::chrono::seconds(15);
};

// Creates the folder (mode 0700), removes every entry in it whose name begins with "op-" (files of an
// earlier process) and returns the manager. catalogue may be null (refreshed tokens are then not
// written back).
std::unique_ptr<Manager> NewManager(store::Store* catalogue, std::string folder, Manager::RcloneFn rclone,
                                    Manager::FlagsFn flags);

// A storage path in canonical form: backslashes become "/", "." and empty segments drop, ".." never
// climbs above the base folder, no leading or trailing "/"; the base folder itself is the empty text.
// The only failure is "invalid path" for a path holding a NUL byte, which no file name can hold.
base::Result<std::string> CleanRel(std::string_view path);
// Joins two storage paths with one "/" after dropping their leading and trailing "/"; no other cleaning.
std::string joinRel(std::string_view first, std::string_view second);

// The form in which an OAuth token is stored and handed to rclone: trimmed, cut to the text from the
// first "{" to the last "}", compacted as JSON (or stripped of white space when it is not JSON).
std::string NormalizeToken(std::string_view text);

}  // namespace brevane::storage
