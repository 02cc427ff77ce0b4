#pragma once
// The catalogue record of a SQL Server stand-in on loopback, as the engine's integration tests
// connect to it: plain TDS (the stand-in's TLS is checked by its own tests), any login.

#include <string>

#include "internal/store/servers.h"

namespace brevane::mssql {

inline store::Server StandinRecord(int port, std::string name, std::string backup_dir = "") {
  store::Server r;
  r.engine = "mssql";
  r.name = std::move(name);
  r.host = "127.0.0.1";
  r.port = port;
  r.username = "sa";
  r.password = "Secret-pass-1";
  r.tls_mode = "disabled";
  r.backup_dir = backup_dir;
  r.backup_dir_local = backup_dir;
  return r;
}

}  // namespace brevane::mssql
