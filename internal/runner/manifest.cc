// The run folder's name and its manifest.json ("brevane-backup/1").

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/timeutil.h"
#include "internal/runner/internal.h"

namespace brevane::runner {

using Json = nlohmann::ordered_json;

// Names a run's folder and turns a Manifest into indented JSON text. A full run started at
// midnight on 1 January 2026 in the given zone gets 20260101-000000-full; any type other than
// incremental or differential also ends in full. The JSON type keeps insertion order, so the order
// of the assignments in EncodeManifest is the order of the members in the file.
std::string RunDirName(TimePoint started, store::RunType type, const base::Zone& zone) {
  std::string word = type == store::RunType::kIncremental    ? "incr"
                     : type == store::RunType::kDifferential ? "diff"
                                                             : "full";
  return base::FormatTime(started, "%Y%m%d-%H%M%S", zone) + "-" + word;
}

// Uses the machine's local zone, while RunDirName uses its caller's, so the two can show different
// clock times for one moment.
std::string ManifestTime(TimePoint t) { return base::FormatRFC3339Nano(t, base::Zone::Local()); }

std::string EncodeManifest(const Manifest& m) {
  Json j;
  j["format"] = m.format;
  j["app_version"] = m.app_version;
  // Left out when empty, as are parent_uuid and base_uuid below; readers must accept a manifest
  // without these members.
  if (!m.engine.empty()) j["engine"] = m.engine;
  j["uuid"] = m.uuid;
  j["job_uuid"] = m.job_uuid;
  j["job_name"] = m.job_name;
  j["job_slug"] = m.job_slug;
  j["dir_name"] = m.dir_name;
  j["method"] = m.method;
  j["type"] = m.type;
  if (!m.parent_uuid.empty()) j["parent_uuid"] = m.parent_uuid;
  if (!m.base_uuid.empty()) j["base_uuid"] = m.base_uuid;
  j["started_at"] = ManifestTime(m.started_at);
  j["finished_at"] = ManifestTime(m.finished_at);
  j["server"] = Json{{"name", m.server.name},
                     {"host", m.server.host},
                     {"port", m.server.port},
                     {"version", m.server.version},
                     {"flavor", m.server.flavor}};
  j["compression"] = m.compression;
  j["encryption"] = m.encryption;
  // An unset list becomes null and a set but empty one becomes [], so the two stay
  // distinguishable. For files below, empty itself is written as null.
  if (m.databases) {
    Json dbs = Json::array();
    for (const auto& d : *m.databases) dbs.push_back(d);
    j["databases"] = dbs;
  } else {
    j["databases"] = nullptr;
  }
  if (m.files.empty()) {
    j["files"] = nullptr;
  } else {
    Json files = Json::array();
    for (const auto& f : m.files) files.push_back(f);
    j["files"] = files;
  }
  j["raw_bytes"] = m.raw_bytes;
  j["size_bytes"] = m.size_bytes;
  Json meta = Json::object();
  for (const auto& [k, v] : m.meta) meta[k] = v;  // a sorted map: members in name order
  j["meta"] = meta;
  // Unset and empty both leave the member out. Otherwise row counts nest by database and then
  // table, such as {"shop": {"orders": 12}}.
  if (m.tables && !m.tables->empty()) {
    Json tables = Json::object();
    for (const auto& [db, ts] : *m.tables) {
      Json inner = Json::object();
      for (const auto& [t, rows] : ts) inner[t] = rows;
      tables[db] = inner;
    }
    j["tables"] = tables;
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw and
  // yield no manifest.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brevane::runner
