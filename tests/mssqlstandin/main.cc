// The stand-in as a program of its own, for checking it by hand with tsql:
//   mssql_standin --port 14330 --encryption required --login sa:secret
//     --backup-dir /tmp/bk --database Sales --answer "SELECT 1=1"
// With --inspection it also answers the engine's inspection queries, a pool's round trip, the
// checks after a restore (orphaned users, owner) and DBCC CHECKDB; --table Sales.dbo.orders=12
// gives a database a table with that many rows (its row counts, also of a drill's copy), so that
// the program itself can stand in for a SQL Server that Brevane adds, backs up, restores and drills.
// It prints the port and the CA certificate's file, then serves until it is interrupted.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/mssqlstandin/inspection.h"
#include "tests/mssqlstandin/standin.h"

using namespace brevane::mssqlstandin;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int port = 0;
  std::vector<std::string> databases, answers;
  bool inspection = false;
  // database → schema.table → rows
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> tables;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--inspection") {
      inspection = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "option %s needs a value\n", k.c_str());
      return 2;
    }
    std::string v = argv[i + 1];
    if (k == "--table") {
      auto dot = v.find('.'), eq = v.rfind('=');
      if (dot == std::string::npos || eq == std::string::npos || eq < dot) {
        fprintf(stderr, "--table wants database.schema.table=rows: %s\n", v.c_str());
        return 2;
      }
      tables[v.substr(0, dot)].emplace_back(v.substr(dot + 1, eq - dot - 1), v.substr(eq + 1));
    } else if (k == "--port") {
      port = std::stoi(v);
    } else if (k == "--encryption") {
      opt.encryption = v == "required" ? Encryption::kRequired : v == "off" ? Encryption::kOff : Encryption::kNotSupported;
    } else if (k == "--login") {
      auto c = v.find(':');
      opt.logins.push_back({v.substr(0, c), c == std::string::npos ? "" : v.substr(c + 1)});
    } else if (k == "--backup-dir") {
      opt.backup_dir_local = v;
    } else if (k == "--database") {
      databases.push_back(v);
    } else if (k == "--answer") {
      answers.push_back(v);
    } else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  Server server(opt);
  for (const auto& d : databases) server.AddDatabase({.name = d});
  for (const auto& a : answers) {
    auto eq = a.rfind('=');
    server.On(a.substr(0, eq), Reply::Scalar(a.substr(eq + 1)));
  }
  if (inspection) {
    server.On("SELECT 1", Reply::Scalar("1", Type::kInt));  // a pool's round trip on opening
    Instance facts;
    for (const auto& [db, list] : tables) {
      facts.tables[db] = static_cast<int>(list.size());
      ResultSet rows{.columns = {{"name", Type::kNVarChar}, {"name", Type::kNVarChar}, {"", Type::kBigInt}}, .rows = {}};
      for (const auto& [name, n] : list) {
        auto dot = name.find('.');
        rows.rows.push_back({name.substr(0, dot), dot == std::string::npos ? "" : name.substr(dot + 1), n});
      }
      // The row counts of a backup and those of a drill's copy of the database.
      const std::string copy = "\\[" + db + "(__drill_[0-9]+)?\\]";
      for (const auto& [name, n] : list) {
        auto dot = name.find('.');
        server.OnPattern("(?i)SELECT COUNT_BIG\\(\\*\\) FROM " + copy + "\\.\\[" + name.substr(0, dot) + "\\]\\.\\[" +
                             (dot == std::string::npos ? "" : name.substr(dot + 1)) + "\\]",
                         Reply::Scalar(n, Type::kBigInt));
      }
      server.OnPattern("(?i)SELECT COUNT\\(\\*\\) FROM " + copy +
                           "\\.sys\\.objects WHERE type IN \\('U', 'V'\\) AND is_ms_shipped = 0",
                       Reply::Scalar(std::to_string(list.size()), Type::kInt));
      server.OnPattern("(?i)SELECT s\\.name, t\\.name, (ISNULL\\()?SUM\\(p\\.rows\\)(, 0\\))? FROM \\[" + db +
                           "(__drill_[0-9]+)?\\]\\.sys\\.tables .*",
                       Reply::Rows(rows));
    }
    server.OnPattern("SELECT dp\\.name FROM \\[[^\\]]+\\]\\.sys\\.database_principals dp LEFT JOIN .*",
                     Reply::Rows(ResultSet{.columns = {{"name"}}, .rows = {}}));
    server.On("SELECT CASE WHEN SUSER_SNAME(owner_sid) IS NULL THEN '1' END FROM sys.databases WHERE name = @p1",
              Reply::Rows(ResultSet{.columns = {{""}}, .rows = {}}));
    server.OnPattern("DBCC CHECKDB \\(\\[[^\\]]+\\]\\) WITH NO_INFOMSGS, ALL_ERRORMSGS", Reply::Ok());
    ScriptInspection(server, facts);
  }
  server.Start(port);
  printf("port %d\nca %s\n", server.port(), server.CACertFile().c_str());
  fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) usleep(100000);
  for (const auto& c : server.Calls()) printf("%s %s\n", c.expected ? "answered" : "UNEXPECTED", c.text.c_str());
  server.Stop();
  return 0;
}
