// JSON forms of listed entries and space figures.

#include <nlohmann/json.hpp>

#include "internal/base/timeutil.h"
#include "internal/storage/storage.h"

namespace brevane::storage {

void to_json(nlohmann::ordered_json& j, const Entry& e) {
  j = nlohmann::ordered_json::object();
  j["path"] = e.path;
  j["name"] = e.name;
  j["size"] = e.size;
  j["is_dir"] = e.is_dir;
  // The zero time where none was obtained, in the form JSON readers of such times expect.
  j["mod_time"] = e.mod_time == std::chrono::system_clock::time_point{}
                      ? std::string("0001-01-01T00:00:00Z")
                      : base::FormatRFC3339Nano(e.mod_time, base::Zone::Local());
}

void to_json(nlohmann::ordered_json& j, const Usage& u) {
  j = nlohmann::ordered_json::object();
  j["total"] = u.total;
  j["used"] = u.used;
  j["free"] = u.free;
}

}  // namespace brevane::storage
