/*
 * Converts DBInfo and ServerInfo to and from JSON through the to_json and from_json hooks that
 * nlohmann::json finds by argument type. A ServerInfo carries its databases as nested DBInfo
 * objects, so the two pairs of functions work together. Writing fixes the order of the keys and
 * drops some fields when they are empty; reading goes through ReadKey field by field and leaves
 * alone what it cannot use. A new field needs a line in both directions, or it is lost on the way
 * through JSON.
 */
#include "internal/dbconn/dbconn.h"

#include <nlohmann/json.hpp>

#include "internal/store/json.h"

namespace brevane::dbconn {

using store::Json;
using store::ReadKey;

void to_json(Json& j, const DBInfo& d) {
  // Starts from an empty object, so nothing j held before survives. The keys then keep the order
  // of the assignments below, because the JSON type is the ordered one.
  j = Json::object();
  j["name"] = d.name;
  j["charset"] = d.charset;
  j["collation"] = d.collation;
  j["size_bytes"] = d.size_bytes;
  j["tables"] = d.tables;
  j["non_innodb"] = d.non_innodb;
  j["system"] = d.system;
  // An omitted key reads back as an empty string into a fresh DBInfo, so the round trip still
  // compares equal.
  if (!d.recovery_model.empty()) j["recovery_model"] = d.recovery_model;
  if (!d.state.empty()) j["state"] = d.state;
}

// Overlays the keys found onto d without resetting it first; pass a default-constructed record to
// get exactly what the JSON says.
void from_json(const Json& j, DBInfo& d) {
  ReadKey(j, "name", d.name);
  ReadKey(j, "charset", d.charset);
  ReadKey(j, "collation", d.collation);
  ReadKey(j, "size_bytes", d.size_bytes);
  ReadKey(j, "tables", d.tables);
  ReadKey(j, "non_innodb", d.non_innodb);
  ReadKey(j, "system", d.system);
  ReadKey(j, "recovery_model", d.recovery_model);
  ReadKey(j, "state", d.state);
}

void to_json(Json& j, const ServerInfo& s) {
  j = Json::object();
  j["engine"] = s.engine;
  j["version"] = s.version;
  j["version_comment"] = s.version_comment;
  j["flavor"] = s.flavor;
  j["major"] = s.major;
  j["minor"] = s.minor;
  j["datadir"] = s.datadir;
  // Written in the middle of the object and not with the other optional keys, so its place in the
  // output is fixed here.
  if (!s.wal_level.empty()) j["wal_level"] = s.wal_level;
  j["log_bin"] = s.log_bin;
  j["binlog_format"] = s.binlog_format;
  j["gtid_mode"] = s.gtid_mode;
  j["server_id"] = s.server_id;
  j["read_only"] = s.read_only;
  j["is_replica"] = s.is_replica;
  j["current_user"] = s.current_user;
  j["grants"] = s.grants;
  j["warnings"] = s.warnings;
  // Each element goes through the DBInfo overload above, with that overload's own rule for omitted
  // keys.
  j["databases"] = s.databases;
  j["total_bytes"] = s.total_bytes;
  j["hostname"] = s.hostname;
  j["uptime"] = s.uptime;
  if (!s.edition.empty()) j["edition"] = s.edition;
  if (!s.platform.empty()) j["platform"] = s.platform;
  if (!s.service_account.empty()) j["service_account"] = s.service_account;
  if (!s.backup_dir.empty()) j["backup_dir"] = s.backup_dir;
  if (!s.backup_dir_via.empty()) j["backup_dir_via"] = s.backup_dir_via;
  if (!s.backup_dir_error.empty()) j["backup_dir_error"] = s.backup_dir_error;
  // Written only when true. Reading JSON without this key into a record that already holds true
  // therefore keeps true.
  if (s.backup_compression) j["backup_compression"] = true;
}

void from_json(const Json& j, ServerInfo& s) {
  ReadKey(j, "engine", s.engine);
  ReadKey(j, "version", s.version);
  ReadKey(j, "version_comment", s.version_comment);
  ReadKey(j, "flavor", s.flavor);
  ReadKey(j, "major", s.major);
  ReadKey(j, "minor", s.minor);
  ReadKey(j, "datadir", s.datadir);
  ReadKey(j, "wal_level", s.wal_level);
  ReadKey(j, "log_bin", s.log_bin);
  ReadKey(j, "binlog_format", s.binlog_format);
  ReadKey(j, "gtid_mode", s.gtid_mode);
  ReadKey(j, "server_id", s.server_id);
  ReadKey(j, "read_only", s.read_only);
  ReadKey(j, "is_replica", s.is_replica);
  ReadKey(j, "current_user", s.current_user);
  ReadKey(j, "grants", s.grants);
  ReadKey(j, "warnings", s.warnings);
  ReadKey(j, "databases", s.databases);
  ReadKey(j, "total_bytes", s.total_bytes);
  ReadKey(j, "hostname", s.hostname);
  ReadKey(j, "uptime", s.uptime);
  ReadKey(j, "edition", s.edition);
  ReadKey(j, "platform", s.platform);
  ReadKey(j, "service_account", s.service_account);
  ReadKey(j, "backup_dir", s.backup_dir);
  ReadKey(j, "backup_dir_via", s.backup_dir_via);
  ReadKey(j, "backup_dir_error", s.backup_dir_error);
  ReadKey(j, "backup_compression", s.backup_compression);
}

}  // namespace brevane::dbconn
