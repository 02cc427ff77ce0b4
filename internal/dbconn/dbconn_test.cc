/*
 * Pins the JSON form of DBInfo and ServerInfo: which keys appear, in what order, and what survives
 * a round trip. The writing tests fill a record, convert it, compare the list of keys exactly and
 * then read it back to compare with the original through the defaulted operator==. The last test
 * goes the other way and reads partial JSON over a record that already holds values. Changing the
 * order of assignments in to_json, or the rule for leaving a key out, fails these tests.
 */
#include "internal/dbconn/dbconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brevane::dbconn {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Collects the keys in iteration order, which for ordered_json is insertion order; the plain
// nlohmann::json would sort them and hide a change of order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A database with both SQL Server extras empty, the form a MySQL server reports.
DBInfo Shop() {
  DBInfo d;
  d.name = "shop";
  d.charset = "utf8mb4";
  d.collation = "utf8mb4_general_ci";
  // 1 << 20 is 1048576, the number expected in the dumped text below.
  d.size_bytes = 1 << 20;
  d.tables = 12;
  d.non_innodb = 1;
  return d;
}

TEST(DBInfoJsonTest, KeysInOrderAndSqlServerExtrasOmittedWhenEmpty) {
  // Compares the whole text, so types are pinned too: numbers without quotes and system as a JSON
  // boolean.
  EXPECT_EQ(Json(Shop()).dump(),
            R"({"name":"shop","charset":"utf8mb4","collation":"utf8mb4_general_ci","size_bytes":1048576,)"
            R"("tables":12,"non_innodb":1,"system":false})");
  DBInfo ms = Shop();
  ms.system = true;
  ms.recovery_model = "FULL";
  ms.state = "ONLINE";
  Json j = ms;
  EXPECT_THAT(Keys(j), ElementsAre("name", "charset", "collation", "size_bytes", "tables", "non_innodb",
                                   "system", "recovery_model", "state"));
  // Equality covers every field, so one missing from either direction shows up here if its value
  // is not the default.
  EXPECT_EQ(j.get<DBInfo>(), ms);
  // Zero values are still written: only the two extras have an omit rule.
  EXPECT_THAT(Keys(Json(DBInfo{})),
              ElementsAre("name", "charset", "collation", "size_bytes", "tables", "non_innodb", "system"));
}

TEST(ServerInfoJsonTest, MySQLFormLeavesTheOtherEnginesFieldsOut) {
  ServerInfo s;
  s.engine = "mysql";
  s.version = "10.11.6-MariaDB-log";
  s.flavor = "mariadb";
  s.major = 10;
  s.minor = 11;
  s.log_bin = true;
  s.databases = {Shop()};
  s.total_bytes = 1 << 20;
  s.hostname = "db1";
  s.uptime = 3600;
  Json j = s;
  // wal_level and the SQL Server keys are absent because their fields are empty or false, while
  // version_comment and datadir are written although they are empty too.
  EXPECT_THAT(Keys(j), ElementsAre("engine", "version", "version_comment", "flavor", "major", "minor",
                                   "datadir", "log_bin", "binlog_format", "gtid_mode", "server_id",
                                   "read_only", "is_replica", "current_user", "grants", "warnings",
                                   "databases", "total_bytes", "hostname", "uptime"));
  EXPECT_EQ(j["grants"], Json::array()) << "lists are written even when empty";
  EXPECT_EQ(j["databases"][0]["name"], "shop");
  EXPECT_EQ(j.get<ServerInfo>(), s);
}

TEST(ServerInfoJsonTest, EveryOptionalKeyInItsPlace) {
  ServerInfo s;
  s.engine = "mssql";
  // wal_level and the SQL Server fields would not come from one server; they are set together so
  // that every conditional key is written at once.
  s.wal_level = "replica";
  s.grants = {"GRANT ALL"};
  s.warnings = {"w1", "w2"};
  s.edition = "Developer";
  s.platform = "Linux";
  s.service_account = "NT Service\\MSSQLSERVER";
  s.backup_dir = "/var/opt/mssql/backup";
  s.backup_dir_via = "agent";
  s.backup_dir_error = "not writable";
  s.backup_compression = true;
  Json j = s;
  // wal_level has to appear between datadir and log_bin, and the other optional keys after uptime.
  EXPECT_THAT(Keys(j),
              ElementsAre("engine", "version", "version_comment", "flavor", "major", "minor", "datadir",
                          "wal_level", "log_bin", "binlog_format", "gtid_mode", "server_id", "read_only",
                          "is_replica", "current_user", "grants", "warnings", "databases", "total_bytes",
                          "hostname", "uptime", "edition", "platform", "service_account", "backup_dir",
                          "backup_dir_via", "backup_dir_error", "backup_compression"));
  EXPECT_EQ(j["backup_compression"], true);
  EXPECT_EQ(j.get<ServerInfo>(), s);
}

TEST(ServerInfoJsonTest, ReadingTakesOnlyUsableKeys) {
  ServerInfo s;
  s.hostname = "kept";
  s.major = 8;
  // get_to reads into the existing record, unlike get, which would start from a default one and
  // could not show that hostname and major are kept.
  Json::parse(R"({"version":"8.0.36","major":"eight","uptime":12,"databases":[{"name":"a","tables":3}]})")
      .get_to(s);
  EXPECT_EQ(s.version, "8.0.36");
  EXPECT_EQ(s.major, 8) << "a key of the wrong kind leaves the field alone";
  EXPECT_EQ(s.hostname, "kept") << "an absent key leaves the field alone";
  EXPECT_EQ(s.uptime, 12);
  ASSERT_EQ(s.databases.size(), 1u);
  EXPECT_EQ(s.databases[0].name, "a");
  EXPECT_EQ(s.databases[0].tables, 3);
}

}  // namespace
}  // namespace brevane::dbconn
