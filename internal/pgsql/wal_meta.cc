// The JSON form of restore points, as segment meta keeps them in the catalogue.

#include <nlohmann/json.hpp>

#include "internal/base/timeutil.h"
#include "internal/pgsql/wal.h"
#include "internal/store/json.h"

namespace brevane::pgsql {

// Turns a restore point into a JSON object and back, with the time written as UTC text that keeps
// its fractional seconds.
void to_json(nlohmann::ordered_json& j, const RestorePoint& p) {
  j = nlohmann::ordered_json{{"name", p.name},
                             {"lsn", p.lsn},
                             {"time", base::FormatTime(p.time, "%Y-%m-%dT%H:%M:%E*SZ", base::Zone::UTC())}};
}

void from_json(const nlohmann::ordered_json& j, RestorePoint& p) {
  // The reset means a key that is missing, not a string or not a readable time leaves the default,
  // not a value p held before.
  p = RestorePoint{};
  if (!j.is_object()) return;
  if (auto it = j.find("name"); it != j.end() && it->is_string()) p.name = it->get<std::string>();
  if (auto it = j.find("lsn"); it != j.end() && it->is_string()) p.lsn = it->get<std::string>();
  if (auto it = j.find("time"); it != j.end() && it->is_string()) {
    if (auto t = store::ParseTime(it->get<std::string>())) p.time = *t;
  }
}

}  // namespace brevane::pgsql
