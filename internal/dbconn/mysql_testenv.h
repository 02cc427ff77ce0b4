#pragma once
// For tests: database server records of the private MariaDB servers that
// tests/harness/mariadb.sh starts, read from the BRV_MARIADB_* variables of its env.sh. Tests skip
// (or, in CI, fail) when the harness is not running.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "internal/store/servers.h"
#include "tests/testutil.h"

namespace brevane::dbconn::testenv {

// kNoTLS is a server with TLS switched off; the tests of whole-server (physical) backups use it too,
// taking turns on it (testutil::HarnessTurn "physical"), so that no other test creates or drops a
// database while its data directory is copied.
enum class Instance { kPrimary, kSecond, kLowerCase, kNoTLS };

// A record for one harness server over TCP on loopback as the harness's root account (all
// privileges), TLS mode "preferred". Empty name when the harness is not running.
inline store::Server Root(Instance which = Instance::kPrimary) {
  const char* port_var = which == Instance::kPrimary  ? "BRV_MARIADB_PORT"
                         : which == Instance::kSecond ? "BRV_MARIADB2_PORT"
                         : which == Instance::kNoTLS  ? "BRV_MARIADB_NOTLS_PORT"
                                                      : "BRV_MARIADB_LC_PORT";
  store::Server s;
  std::string port = testutil::RequireEnv(port_var);
  if (port.empty()) return s;
  s.id = 1;
  s.name = which == Instance::kPrimary  ? "harness"
           : which == Instance::kSecond ? "harness2"
           : which == Instance::kNoTLS  ? "harness-notls"
                                        : "harness-lc";
  s.engine = "mysql";
  s.host = testutil::RequireEnv("BRV_MARIADB_HOST");
  s.port = std::atoi(port.c_str());
  s.username = testutil::RequireEnv("BRV_MARIADB_ROOT_USER");
  s.password = testutil::RequireEnv("BRV_MARIADB_ROOT_PASSWORD");
  return s;
}

// The same server as its backup account (the backup privileges, an awkward password).
inline store::Server Backup(Instance which = Instance::kPrimary) {
  store::Server s = Root(which);
  if (s.name.empty()) return s;
  s.username = testutil::RequireEnv("BRV_MARIADB_BACKUP_USER");
  s.password = testutil::RequireEnv("BRV_MARIADB_BACKUP_PASSWORD");
  return s;
}

// The socket of a harness server.
inline std::string Socket(Instance which = Instance::kPrimary) {
  return testutil::RequireEnv(which == Instance::kPrimary  ? "BRV_MARIADB_SOCKET"
                              : which == Instance::kSecond ? "BRV_MARIADB2_SOCKET"
                              : which == Instance::kNoTLS  ? "BRV_MARIADB_NOTLS_SOCKET"
                                                           : "BRV_MARIADB_LC_SOCKET");
}

// The data directory of a harness server.
inline std::string Datadir(Instance which = Instance::kPrimary) {
  return testutil::RequireEnv(which == Instance::kPrimary  ? "BRV_MARIADB_DATADIR"
                              : which == Instance::kSecond ? "BRV_MARIADB2_DATADIR"
                              : which == Instance::kNoTLS  ? "BRV_MARIADB_NOTLS_DATADIR"
                                                           : "BRV_MARIADB_LC_DATADIR");
}

// A name no other test run uses at the same time (tests of several processes share the servers).
inline std::string Unique(const std::string& prefix) {
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(std::random_device{}() % 1000000);
}

}  // namespace brevane::dbconn::testenv

#define BRV_REQUIRE_MARIADB(server)                                                  \
  do {                                                                               \
    if ((server).name.empty()) GTEST_SKIP() << "the MariaDB harness is not running"; \
  } while (0)
