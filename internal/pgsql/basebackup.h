#pragma once
// The physical backup (method pg_basebackup): pg_basebackup writes the cluster into a staging
// folder, "base.tar" (and "backup_manifest") are copied into the sink while one more task reads
// the same tar stream for the cluster's identity, the backup label and anything a restore could
// not recreate. Its steps are declared here for their tests; Driver::Backup calls BaseBackup.
//
// Threads: BaseInfo locks its own fields (Scan runs on its own task while the backup's task waits
// for it); LineLog is written by a child's output copier and read by the backup's task.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/engine/engine.h"

namespace brevane::pgsql {

// What the scan of a base backup's tar stream found.
class BaseInfo {
 public:
  // Reads the tar stream to its end (also after an error, so that the writer never blocks) and
  // keeps what it found. Read errors inside an entry are ignored.
  void Scan(base::Reader& in);

  std::string Label() const;
  std::string Manifest() const;
  uint64_t SysID() const;
  std::string Version() const;
  bool TablespaceMap() const;
  // The first entry that is neither a regular file nor a folder (a link, a device); empty if none.
  std::string Special() const;
  // The tar reader's error other than the end of the archive.
  std::optional<base::Error> Err() const;

 private:
  mutable std::mutex mu_;
  std::string label_;
  std::string manifest_;
  uint64_t sys_id_ = 0;
  std::string version_;
  bool tblspc_map_ = false;
  std::string special_;
  std::optional<base::Error> err_;
};

// Everything a child writes, kept while it is below 1 MiB; later writes are taken and dropped.
class LineLog final : public base::Writer {
 public:
  static constexpr size_t kMax = 1 << 20;
  base::Status Write(std::span<const std::byte> data) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The WAL range of a backup manifest: the first range's Start-LSN, the last range's End-LSN and the
// first range's Timeline; empty values for an empty, unreadable or rangeless manifest.
struct ManifestRange {
  std::string start;
  std::string end;
  int64_t timeline = 0;
};
ManifestRange ManifestWAL(std::string_view manifest);

// A file read while another process still writes it front to back: at its current end Read waits
// until it grows or the writer has ended (ended set); then the end of the file is the end of the
// stream. A file that is not there once the writer has ended is an error. Stops with ctx. With
// release_every above 0, the part already read is cut out of the file each time that many more
// bytes have been read (for a scratch file read once).
class FollowFile final : public base::Reader {
 public:
  FollowFile(std::string path, const std::atomic<bool>& ended, base::ContextPtr ctx,
             int64_t release_every = 0);
  ~FollowFile() override;
  FollowFile(const FollowFile&) = delete;
  FollowFile& operator=(const FollowFile&) = delete;
  base::Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  const std::string path_;
  const std::atomic<bool>& ended_;
  void Release();
  const base::ContextPtr ctx_;
  int64_t release_every_;
  int fd_ = -1;
  int64_t offset_ = 0;
  int64_t punched_ = 0;
};

// Copies "base.tar" (base_tar: the staging folder's file) to out, then the staging folder's
// "backup_manifest", when there is one, into the sink. Another ".tar" file in the folder is a
// tablespace and is refused.
base::Status CopyStaged(const std::string& staging, base::Reader& base_tar, base::Writer& out,
                        engine::Sink& sink);

// The run's entries of the inspected databases: name, character set, collation, size and tables.
std::vector<store::DBEntry> DBEntries(const std::vector<dbconn::DBInfo>& databases);

// The whole backup of a pg_basebackup job.
base::Result<engine::Result> BaseBackup(const engine::Env& env, const engine::BackupSpec& spec,
                                        engine::Sink& sink);

}  // namespace brevane::pgsql
