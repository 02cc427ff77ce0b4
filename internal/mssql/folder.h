#pragma once
// SQL Server's backup folder: the path SQL Server uses in BACKUP and RESTORE statements, and this
// program's access to the same folder (Files: a folder on this host, or an agent's folder through
// AgentFolderHook). Also the path helpers, the temporary file names this engine puts into the
// folder, the probe that proves both views name one folder, and the advice for SQL Server's
// failures to open a backup file.
//
// Threads: LocalFiles holds no state; a Folder is shared by the database backups of one job, each
// with its own file names. AgentFolderHook is set once at start-up and only read afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/store/servers.h"

namespace brevane::mssql {

class Pool;

// This program's access to the backup folder. Names are always made by FileName.
class Files {
 public:
  virtual ~Files() = default;
  // Creates name exclusively, writes the reader's bytes and flushes them; removes the file on failure.
  virtual base::Result<int64_t> Create(const base::ContextPtr& ctx, const std::string& name,
                                       base::Reader& reader) = 0;
  // The folder's path as this access sees it.
  virtual std::string Dir() const = 0;
  // Free bytes of the folder's volume, -1 when unknown; an error when the folder cannot be reached.
  virtual base::Result<int64_t> Free(const base::ContextPtr& ctx) = 0;
  struct Opened {
    std::unique_ptr<base::ReadCloser> reader;
    int64_t size = 0;
  };
  virtual base::Result<Opened> Open(const base::ContextPtr& ctx, const std::string& name) = 0;
  virtual base::Status Remove(const base::ContextPtr& ctx, const std::string& name) = 0;
  // How messages name this access.
  virtual std::string String() const = 0;
  // Whether this is a folder on this host (not an agent's).
  virtual bool Local() const { return false; }
};

// A folder on this host (its absolute path).
std::unique_ptr<Files> LocalFiles(std::string dir);

// Set at start-up once the agent manager exists: the Files of an agent's folder (agent id, the
// folder as SQL Server sees it). Empty: no folder can be reached through an agent.
using AgentFolderFn =
    std::function<base::Result<std::unique_ptr<Files>>(int64_t agent_id, const std::string& server_dir)>;
extern AgentFolderFn AgentFolderHook;

// The backup folder: SQL Server's path and this program's access.
struct Folder {
  std::string server{};
  std::shared_ptr<Files> files{};

  bool Empty() const { return files == nullptr; }
  // The access sees the folder under the very path SQL Server uses.
  bool Same() const;
  bool ThroughAgent() const;
  // The path of a file in the folder as SQL Server sees it.
  std::string Server(std::string_view name) const;
  // verb: "reads" (backups) or "writes" (restores).
  std::string Describe(std::string_view verb) const;
  std::string Via() const;
  std::string Where() const;
  // Removes name under its own 30-second bound (also after a cancellation); errors are ignored.
  void Remove(const std::string& name) const;
};

// ---- Path helpers ----

bool WindowsPath(std::string_view path);
std::string JoinServer(std::string_view dir, std::string_view name);
bool SameDir(std::string_view a, std::string_view b);

// "brevane-", 12 random lower-case hex digits, "-", the first 60 bytes of SafeFileName(name), ext.
std::string FileName(std::string_view name, std::string_view ext);
// The number after "Operating system error " in ErrText(err); 0 when none.
int OSError(const base::Error& err);

// Chooses the folder and the access for a server record.
base::Result<Folder> ResolveFolder(const store::Server& server, std::string_view default_backup);
// Advice for SQL Server's failure to open the backup file at path.
base::Error DeviceError(const base::Error& err, const Folder& folder, std::string_view path,
                        std::string_view service_account);
// Proves that SQL Server reads the folder this program writes; a note when it could not tell.
base::Result<std::string> Probe(const base::ContextPtr& ctx, Pool& pool, const Folder& folder,
                                std::string_view service_account);

// The advice shown when this program runs in a container.
extern const std::string_view kContainerAdvice;

}  // namespace brevane::mssql
