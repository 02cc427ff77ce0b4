#pragma once
// Fixture of the job, run, restore and monitoring tests: a fresh catalogue file per test and a
// second plain connection to the same file for rows of other tables, for raw column values and
// for simulating what another program (or a crash) left behind.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/secret/secret.h"
#include "internal/store/db.h"
#include "internal/store/store.h"
#include "internal/store/values_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::store::recfix {

using testvals::At;
using testvals::Unix;

using testvals::KeyBox;

using testvals::Keys;

class RecordTest : public ::testing::Test {
 protected:
  // The record, not ::testing::Test::Run, for this fixture and the tests made from it.
  using Run = store::Run;

  void SetUp() override {
    path_ = (dir_ / "brevane.db").string();
    auto s = Store::Open(path_, KeyBox(3));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
    auto raw = Conn::Open(path_);
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    raw_ = std::move(*raw);
    ASSERT_TRUE(raw_->Exec("PRAGMA busy_timeout = 15000; PRAGMA foreign_keys = ON"));
  }

  // The same catalogue opened under another master key.
  std::unique_ptr<Store> OpenWithOtherKey() {
    auto s = Store::Open(path_, KeyBox(9));
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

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

  // A job through the Store, with one server of its own unless server_id is given.
  Job MakeJob(const std::string& name, int64_t server_id = 0) {
    Job j;
    j.uuid = "job-uuid-" + name;
    j.name = name;
    j.server_id = server_id ? server_id : AddServer("srv-" + name);
    j.method = "mysqldump";
    EXPECT_TRUE(store_->CreateJob(j).has_value());
    return j;
  }

  // A run record ready for CreateRun.
  static Run NewRun(const std::string& uuid, std::optional<int64_t> job_id, int64_t started,
                    RunStatus status) {
    Run r;
    r.uuid = uuid;
    r.job_id = job_id;
    r.job_name = "job";
    r.job_uuid = "job-uuid";
    r.job_slug = "job-slug";
    r.method = "mysqldump";
    r.status = status;
    r.trigger = RunTrigger::kSchedule;
    r.triggered_by = "scheduler";
    r.started_at = At(started);
    r.dir_name = uuid;
    return r;
  }
  int64_t Create(Run r) {
    auto st = store_->CreateRun(r);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return r.id;
  }
  int64_t AddLoc(int64_t run_id, std::optional<int64_t> storage_id, LocationStatus status, int64_t size = 0) {
    RunLocation l;
    l.run_id = run_id;
    l.storage_id = storage_id;
    l.storage_name = "st";
    l.storage_type = "local";
    l.path = "job-slug/run";
    l.status = status;
    l.size_bytes = size;
    auto st = store_->AddLocation(l);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return l.id;
  }

  static std::vector<int64_t> Ids(const std::vector<Run>& runs) {
    std::vector<int64_t> ids;
    for (const auto& r : runs) ids.push_back(r.id);
    return ids;
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Conn> raw_;
};

}  // namespace brevane::store::recfix
