#pragma once
// What inspecting a database server reports: ServerInfo and the DBInfo of each database. Every
// engine fills these records (the MySQL and MariaDB connection code of this package, the
// PostgreSQL and SQL Server engines for theirs); the task runner, the web API and the MCP server
// read them. Plain values; copy them freely between threads.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace brevane::dbconn {

// One database of a server.
struct DBInfo {
  std::string name{};
  std::string charset{};
  std::string collation{};
  int64_t size_bytes = 0;
  int tables = 0;      // tables (and, for MySQL, views)
  int non_innodb = 0;  // tables of other storage engines than InnoDB
  bool system = false;
  std::string recovery_model{};  // SQL Server; left out of JSON when empty
  std::string state{};           // SQL Server database state; left out of JSON when empty
  bool operator==(const DBInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DBInfo& d);
void from_json(const nlohmann::ordered_json& j, DBInfo& d);

// What inspecting a server reports.
struct ServerInfo {
  std::string engine{};  // EngineID
  std::string version{};
  std::string version_comment{};
  std::string flavor{};  // mysql, mariadb, percona, ...
  int major = 0;
  int minor = 0;
  std::string datadir{};
  std::string wal_level{};  // PostgreSQL; left out of JSON when empty
  bool log_bin = false;
  std::string binlog_format{};
  std::string gtid_mode{};
  std::string server_id{};
  bool read_only = false;
  bool is_replica = false;
  std::string current_user{};
  std::vector<std::string> grants{};
  std::vector<std::string> warnings{};  // the runner logs each as "Warning: %s"
  std::vector<DBInfo> databases{};
  int64_t total_bytes = 0;
  std::string hostname{};  // kept in a backup's meta as server_host
  int64_t uptime = 0;      // seconds since the server started
  // SQL Server only; each left out of JSON when empty (false).
  std::string edition{};
  std::string platform{};
  std::string service_account{};
  std::string backup_dir{};
  std::string backup_dir_via{};
  std::string backup_dir_error{};
  bool backup_compression = false;
  bool operator==(const ServerInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ServerInfo& s);
// Keys that are missing or of the wrong kind leave their fields as they were.
void from_json(const nlohmann::ordered_json& j, ServerInfo& s);

}  // namespace brevane::dbconn
