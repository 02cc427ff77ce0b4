#pragma once
// The SQL Server engine (package mssql): what its files share. The driver is in driver.h; the
// connections in conn.h; the backup folder in folder.h; backup headers and LSNs in header.h. This
// header holds the inspection of an instance (Instance) as the engine's own operations need it,
// the system databases, version names and the helpers the inspection shares.
//
// Threads: Instance is a plain value owned by the task that inspected; the functions are safe
// from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dbconn/dbconn.h"
#include "internal/mssql/conn.h"
#include "internal/mssql/folder.h"
#include "internal/mssql/header.h"
#include "internal/store/servers.h"

namespace brevane::mssql {

// The inspection of an instance.
struct Instance {
  dbconn::ServerInfo info{};
  int engine_edition = 0;
  bool sysadmin = false;
  bool create_db = false;
  std::string default_backup{};
  std::string data_dir{};
  std::string log_dir{};
  std::chrono::minutes offset{0};  // the server's local time minus UTC
  Folder folder{};                   // empty when the folder could not be chosen
  std::optional<base::Error> folder_err{};
};

// "master", "model", "msdb", "tempdb" (compared in lower case).
bool SystemDatabase(std::string_view name);

// The whole inspection over an open pool.
base::Result<Instance> Inspect(const base::ContextPtr& ctx, Pool& pool, const store::Server& server,
                               bool count_tables);
// "SQL Server 2019", or "SQL Server (version %d)" outside the table.
std::string VersionName(int major);
bool CompressionEdition(int engine_edition, std::string_view edition, int major);
base::Result<std::vector<dbconn::DBInfo>> ListDatabases(const base::ContextPtr& ctx, Pool& pool,
                                                        bool count_tables);
// Up to five names joined with ", "; from six on, the first five and " and %d more".
std::string ListNames(const std::vector<std::string>& names);

// Cuts text to at most max_units UTF-16 code units (as SQL Server counts nvarchar lengths),
// never inside a character.
std::string CutUTF16(std::string_view text, size_t max_units);

}  // namespace brevane::mssql
