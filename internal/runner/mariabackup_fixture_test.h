#pragma once
// The start of the runner's tests of physical MariaDB backups on the harness's TLS-free server:
// a turn of their own (the whole data directory is copied), the server's root account and an
// administration pool on it, skipped without the harness or mariabackup.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/runner/fixture_test.h"
#include "tests/testutil.h"

namespace brevane::runner {

class MariabackupIT : public ::testing::Test {
 protected:
  // A test's own SetUp calls this first and returns when the test was skipped or failed.
  void SetUp() override {
    turn_.emplace("physical");
    root_ = dbconn::testenv::Root(dbconn::testenv::Instance::kNoTLS);
    BRV_REQUIRE_MARIADB(root_);
    if (!f.tools.Get("mariabackup").found) GTEST_SKIP() << "no mariabackup";
    auto pool = dbconn::Open(base::Background(), root_, "");
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    admin_ = std::move(*pool);
  }
  bool Stopped() const { return IsSkipped() || HasFatalFailure(); }

  RunnerFixture f;
  std::optional<testutil::HarnessTurn> turn_;
  store::Server root_;
  std::unique_ptr<dbconn::Pool> admin_;
};

}  // namespace brevane::runner
