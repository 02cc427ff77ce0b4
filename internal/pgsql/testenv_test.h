#pragma once
// The clusters of tests/harness/postgres.sh as server records, for the package's integration tests.

#include <string>

#include "internal/store/servers.h"
#include "tests/testutil.h"

namespace brevane::pgsql::testenv {

// The turn on the primary's WAL (testutil::HarnessTurn): a test that changes its WAL settings (such
// as max_slot_wal_keep_size, which ends other tests' slots) or that needs no other test to close
// its segments for a while takes it alone; a test that holds a replication slot shares it.
inline constexpr const char* kWALTurn = "postgres-wal";

struct Harness {
  bool ok = false;
  store::Server root, backup, root2;
  std::string ca, wrong_ca, version;
};

// The primary as its superuser and its backup account, the second cluster as its superuser; ok is
// false when the harness is not running (RequireEnv fails the test in CI).
inline Harness Load() {
  Harness h;
  std::string port = testutil::RequireEnv("BRV_PG_PORT");
  if (port.empty()) return h;
  auto make = [&](const char* user, const char* pass, const char* port_var) {
    store::Server s;
    s.engine = "postgres";
    s.name = std::string("pg-") + user;
    s.host = testutil::RequireEnv("BRV_PG_HOST");
    s.port = std::stoi(testutil::RequireEnv(port_var));
    s.username = testutil::RequireEnv(user);
    s.password = testutil::RequireEnv(pass);
    return s;
  };
  h.root = make("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG_PORT");
  h.backup = make("BRV_PG_BACKUP_USER", "BRV_PG_BACKUP_PASSWORD", "BRV_PG_PORT");
  h.root2 = make("BRV_PG_ROOT_USER", "BRV_PG_ROOT_PASSWORD", "BRV_PG2_PORT");
  h.ca = testutil::ReadFile(testutil::RequireEnv("BRV_PG_CA_FILE"));
  h.wrong_ca = testutil::ReadFile(testutil::RequireEnv("BRV_PG_WRONG_CA_FILE"));
  h.version = testutil::RequireEnv("BRV_PG_VERSION");
  h.ok = true;
  return h;
}

}  // namespace brevane::pgsql::testenv

#define BRV_REQUIRE_PG(h) \
  if (!(h).ok) GTEST_SKIP() << "the PostgreSQL harness is not running (tests/harness/postgres.sh)"
