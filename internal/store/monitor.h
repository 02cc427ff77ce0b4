#pragma once
// Summary records of the monitoring queries. Plain values.

#include <cstdint>
#include <string>

#include "internal/store/json.h"

namespace brevane::store {

// What one storage holds: good copies of backup runs and of archived log files.
struct StorageUse {
  int64_t storage_id = 0;
  std::string name;
  std::string type;  // StorageKind
  int backups = 0;
  int64_t backup_bytes = 0;
  int64_t binlog_bytes = 0;

  int64_t Bytes() const { return backup_bytes + binlog_bytes; }
};
void to_json(Json& j, const StorageUse& u);

}  // namespace brevane::store
