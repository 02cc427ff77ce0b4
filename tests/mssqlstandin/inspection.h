#pragma once
// Scripted answers to the queries with which the SQL Server engine inspects an instance, taken
// from the stand-in's model (its databases, folders, version and UTC offset) and a few facts a
// test can change. Rules are tried in the order added: a test that wants another answer to one
// of these queries adds its own rule before calling ScriptInspection.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/mssqlstandin/standin.h"

namespace brevane::mssqlstandin {

struct Instance {
  std::string edition = "Developer Edition (64-bit)";
  int engine_edition = 3;  // SERVERPROPERTY('EngineEdition'): 2 Standard, 3 Enterprise/Developer, 4 Express
  std::string platform = "Linux";
  std::string user = "sa";
  int64_t uptime_seconds = 86400;
  bool hadr = false;
  std::string replica_role = "PRIMARY";
  Value service_account = std::string("mssql");
  bool sysadmin = true;
  std::set<std::string> grants;  // without sysadmin: which of CREATE ANY DATABASE, VIEW SERVER STATE, VIEW ANY DEFINITION
  bool default_backup_path = true;  // false: neither the property nor the registry names a backup folder
  std::map<std::string, int> tables;      // user tables per database (0 when absent)
  std::set<std::string> no_backup_right;  // databases on which the account lacks BACKUP DATABASE
};

// A pattern for `OnPattern` that matches `text` with any white space (or none) wherever the text
// has a blank: for the queries whose line breaks and indentation are free.
std::string LooseText(const std::string& text);

void ScriptInspection(Server& server, const Instance& facts = {});

// The @@VERSION text of a version such as 16.0.4135.4 on the instance's edition and platform.
std::string VersionBanner(const std::string& version, const Instance& facts);

}  // namespace brevane::mssqlstandin
