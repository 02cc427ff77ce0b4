#pragma once
// Reading a tar stream entry by entry (libarchive behind a pimpl): the physical backup scans
// pg_basebackup's tar while it is copied, and the physical restore unpacks it. The names come as
// the bytes stored in the archive, whatever the process's locale.
//
// Threads: a TarStream is used by one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::pgsql {

class TarStream {
 public:
  enum class Type { kFile, kDir, kOther };
  struct Entry {
    std::string name;  // as stored
    Type type = Type::kOther;
    int64_t size = 0;
  };

  explicit TarStream(base::Reader& in);
  ~TarStream();
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // The next entry, or nullopt at the end of the archive. The source's own error comes back as it
  // is; a damaged archive gives "read tar: <reason>".
  base::Result<std::optional<Entry>> Next();
  // Bytes of the current entry; 0 at its end.
  base::Result<size_t> Read(std::span<std::byte> buf);
  // Reads whatever the archive left of the source and drops it.
  void Drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevane::pgsql
