#pragma once
// A fresh catalogue file per test, plus a second plain connection to the same file for rows of
// other tables (servers, storages, jobs, runs) and for looking at raw column values.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/store.h"
#include "internal/store/values_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::store::testing {

using testvals::At;
using testvals::Keys;
using testvals::Unix;

class CatalogueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<unsigned char, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    path_ = (dir_ / "brevane.db").string();
    auto st = Store::Open(path_, secret::Box::FromKey(key));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
    auto raw = Conn::Open(path_);
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    raw_ = std::move(*raw);
    ASSERT_TRUE(raw_->Exec("PRAGMA busy_timeout = 15000; PRAGMA foreign_keys = ON"));
  }

  // Runs SQL on the second connection and fails the test when it fails.
  void Sql(const std::string& sql) {
    auto st = raw_->Exec(sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
  }

  // The first column of the first row as text ("<none>" without a row, "<null>" for NULL).
  std::string Scalar(const std::string& sql) {
    auto st = raw_->Prepare(sql);
    if (!st) return "<error: " + st.error().Message() + ">";
    auto row = st->Step();
    if (!row) return "<error: " + row.error().Message() + ">";
    if (!*row) return "<none>";
    if (st->IsNull(0)) return "<null>";
    return st->Text(0);
  }
  int64_t Count(const std::string& sql) { return std::stoll(Scalar(sql)); }

  int64_t AddServer(const std::string& name) {
    Sql("INSERT INTO servers(name,created_at,updated_at) VALUES('" + name + "',1,1)");
    return raw_->LastInsertId();
  }
  int64_t AddStorage(const std::string& name, const std::string& type = "local") {
    Sql("INSERT INTO storages(name,type,created_at,updated_at) VALUES('" + name + "','" + type + "',1,1)");
    return raw_->LastInsertId();
  }
  int64_t AddJob(const std::string& name, int64_t server_id, bool enabled = true) {
    Sql("INSERT INTO jobs(uuid,name,server_id,method,enabled,created_at,updated_at) VALUES('uuid-" + name +
        "','" + name + "'," + std::to_string(server_id) + ",'mysqldump'," + (enabled ? "1" : "0") + ",1,1)");
    return raw_->LastInsertId();
  }
  // A backup run; finished_at 0 stores NULL.
  int64_t AddRun(int64_t started_at, const std::string& status, int64_t size_bytes = 0,
                 int64_t finished_at = 0) {
    ++runs_;
    Sql("INSERT INTO runs(uuid,method,status,started_at,finished_at,size_bytes) VALUES('run-" +
        std::to_string(runs_) + "','mysqldump','" + status + "'," + std::to_string(started_at) + "," +
        (finished_at ? std::to_string(finished_at) : "NULL") + "," + std::to_string(size_bytes) + ")");
    return raw_->LastInsertId();
  }
  int64_t AddRunLocation(int64_t run_id, int64_t storage_id, const std::string& status, int64_t size_bytes) {
    Sql("INSERT INTO run_locations(run_id,storage_id,path,status,size_bytes,created_at,updated_at) VALUES(" +
        std::to_string(run_id) + "," + std::to_string(storage_id) + ",'p','" + status + "'," +
        std::to_string(size_bytes) + ",1,1)");
    return raw_->LastInsertId();
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Conn> raw_;
  int runs_ = 0;
};

}  // namespace brevane::store::testing
