/*
 * Tests the restore records through the Store, with a second plain connection to seed rows and to
 * look at columns as they are stored. The fixture first makes a job, a run and a user, because a
 * restore that names missing ones is refused. The tests then cover the round trip, defaults for
 * empty fields, removal of the passphrase, refused references, status changes and paging.
 */
#include <gtest/gtest.h>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::At;
using recfix::Keys;
using recfix::Unix;

class RestoresTest : public recfix::RecordTest {
 protected:
  // The base SetUp must come first, as it prepares the store and connection used here. The user is
  // inserted by SQL and its id taken from raw_, since the last insert id belongs to a connection.
  void SetUp() override {
    RecordTest::SetUp();
    job_ = MakeJob("nightly");
    run_ = Create(NewRun("run-1", job_.id, 100, RunStatus::kSuccess));
    Sql("INSERT INTO users(username,password_hash,created_at,updated_at) VALUES('alice','x',1,1)");
    user_ = raw_->LastInsertId();
  }
  // A record with valid references and no id, error or finish time. Tests change single fields of
  // it, so that a refusal can only come from the field they changed.
  Restore Full() {
    Restore r;
    r.run_id = run_;
    r.run_uuid = "run-1";
    r.job_name = "nightly";
    r.kind = RestoreKind::kPhysical;
    r.target_server_id = job_.server_id;
    r.target_server_name = "srv-nightly";
    r.options = R"({"run_id":1,"databases":["a","b"],"fast":true})";
    r.status = RestoreStatus::kRunning;
    r.started_at = At(500);
    r.user_id = user_;
    r.username = "alice";
    return r;
  }
  Job job_;
  int64_t run_ = 0, user_ = 0;
};

TEST_F(RestoresTest, CreateAndReadBack) {
  Restore in = Full();
  ASSERT_TRUE(store_->CreateRestore(in).has_value());
  ASSERT_GT(in.id, 0);
  auto got = store_->GetRestore(in.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->run_id, run_);
  EXPECT_EQ(got->run_uuid, "run-1");
  EXPECT_EQ(got->job_name, "nightly");
  EXPECT_EQ(got->kind, RestoreKind::kPhysical);
  EXPECT_EQ(got->target_server_id, job_.server_id);
  EXPECT_EQ(got->target_server_name, "srv-nightly");
  // Compared as parsed values, so spacing in the stored text does not matter.
  EXPECT_EQ(Json::parse(got->options), Json::parse(in.options));
  EXPECT_EQ(got->status, RestoreStatus::kRunning);
  EXPECT_EQ(Unix(got->started_at), 500);
  EXPECT_FALSE(got->finished_at.has_value());
  EXPECT_EQ(got->error, "");
  EXPECT_EQ(got->user_id, user_);
  EXPECT_EQ(got->username, "alice");

  Json j = *got;
  // The comparison is of an ordered list, so it pins the order of the keys as well as their names.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "run_id", "run_uuid", "job_name", "kind",
                                               "target_server_id", "target_server_name", "options", "status",
                                               "started_at", "finished_at", "error", "user_id", "username"}));
  ASSERT_TRUE(j["options"].is_object());  // a nested value, not a string
  EXPECT_EQ(j["options"]["databases"][1], "b");
  EXPECT_EQ(j["kind"], "physical");
  EXPECT_TRUE(j["finished_at"].is_null());

  Restore decoded;
  from_json(j, decoded);
  // Closes the circle: from_json turns the nested value back into text, which must parse to the
  // same value.
  EXPECT_EQ(Json::parse(decoded.options), j["options"]);
  EXPECT_EQ(decoded.user_id, user_);
}

TEST_F(RestoresTest, EmptyOptionsNoTargetAndZeroStart) {
  Restore r;
  r.run_id = 0;  // 0 is stored as NULL
  r.user_id = 0;
  int64_t before = Now();
  ASSERT_TRUE(store_->CreateRestore(r).has_value());
  // CreateRestore writes the start time it chose into the caller's record, so it can be checked
  // without another read.
  EXPECT_GE(Unix(r.started_at), before);
  std::string id = std::to_string(r.id);
  EXPECT_EQ(Scalar("SELECT options FROM restores WHERE id=" + id), "{}");
  EXPECT_EQ(Scalar("SELECT run_id FROM restores WHERE id=" + id), "<null>");
  EXPECT_EQ(Scalar("SELECT target_server_id FROM restores WHERE id=" + id), "<null>");
  EXPECT_EQ(Scalar("SELECT user_id FROM restores WHERE id=" + id), "<null>");
  auto got = store_->GetRestore(r.id);
  ASSERT_TRUE(got.has_value());
  Json j = *got;
  EXPECT_EQ(j["options"].dump(), "{}");
  EXPECT_TRUE(j["target_server_id"].is_null());
  EXPECT_EQ(j["target_server_name"], "");
  // A row written with an empty options column also reads as {}.
  Sql("INSERT INTO restores(options,status,started_at) VALUES('','success',1)");
  EXPECT_EQ(Json(*store_->GetRestore(raw_->LastInsertId()))["options"].dump(), "{}");
}

TEST_F(RestoresTest, APassphraseNeverReachesTheCatalogue) {
  Restore r = Full();
  r.options = R"({"run_id":1,"passphrase":"hunter22","databases":[]})";
  ASSERT_TRUE(store_->CreateRestore(r).has_value());
  // Reads the column directly, because a check through GetRestore alone would not show what was
  // written to the table.
  std::string stored = Scalar("SELECT options FROM restores WHERE id=" + std::to_string(r.id));
  EXPECT_EQ(stored.find("hunter22"), std::string::npos);
  Json j = *store_->GetRestore(r.id);
  EXPECT_FALSE(j["options"].contains("passphrase"));
  EXPECT_EQ(j["options"]["run_id"], 1);
}

TEST_F(RestoresTest, ReferencesThatDoNotExistAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Restore&)> change;
  };
  const std::vector<Case> cases = {
      {"run", [](Restore& r) { r.run_id = 9999; }},
      {"server", [](Restore& r) { r.target_server_id = 9999; }},
      {"user", [](Restore& r) { r.user_id = 9999; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore r = Full();
    c.change(r);
    auto st = store_->CreateRestore(r);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict)) << st.error().Message();
    // The failed insert returns before the id is assigned, so the record still looks unsaved.
    EXPECT_EQ(r.id, 0);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM restores"), 0);
}

TEST_F(RestoresTest, FinishAndStatus) {
  Restore r = Full();
  ASSERT_TRUE(store_->CreateRestore(r).has_value());
  int64_t before = Now();
  store_->FinishRestore(r.id, RestoreStatus::kFailed, "restore failed: boom");
  auto got = store_->GetRestore(r.id);
  EXPECT_EQ(got->status, RestoreStatus::kFailed);
  EXPECT_EQ(got->error, "restore failed: boom");
  ASSERT_TRUE(got->finished_at.has_value());
  EXPECT_GE(Unix(*got->finished_at), before);
  // A second call overwrites status, error and finish time.
  Sql("UPDATE restores SET finished_at=1 WHERE id=" + std::to_string(r.id));
  // The finish time was just set back to 1, so the check against before passes only if this call
  // writes a new one.
  store_->FinishRestore(r.id, RestoreStatus::kSuccess, "");
  got = store_->GetRestore(r.id);
  EXPECT_EQ(got->status, RestoreStatus::kSuccess);
  EXPECT_EQ(got->error, "");
  EXPECT_GE(Unix(*got->finished_at), before);

  // Changes the status alone; the empty error from the last FinishRestore call must still be
  // there.
  store_->SetRestoreStatus(r.id, RestoreStatus::kCanceled);
  got = store_->GetRestore(r.id);
  EXPECT_EQ(got->status, RestoreStatus::kCanceled);
  EXPECT_EQ(got->error, "");
  // Missing ids are no error and change nothing.
  store_->FinishRestore(777, RestoreStatus::kSuccess, "");
  store_->SetRestoreStatus(777, RestoreStatus::kSuccess);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM restores"), 1);

  auto missing = store_->GetRestore(777);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
}

TEST_F(RestoresTest, ListPagesNewestFirstWithClampedLimit) {
  // One transaction around the 520 inserts avoids a commit for each row.
  ASSERT_TRUE(raw_->Exec("BEGIN"));
  auto ins = raw_->Prepare("INSERT INTO restores(run_uuid,status,started_at) VALUES(?,'success',?)");
  ASSERT_TRUE(ins.has_value());
  // Rows are named r0 to r519 in the order of their ids, so the newest is r519 and the oldest r0.
  for (int i = 0; i < 520; ++i) {
    ASSERT_TRUE(ins->Reset());
    ASSERT_TRUE(ins->Args("r" + std::to_string(i), int64_t{i}).Run());
  }
  ASSERT_TRUE(raw_->Exec("COMMIT"));
  struct Case {
    int limit;
    size_t want;
  };
  // Limits from 1 to 500 are used as given. Anything outside falls back to 50, so 501 gives 50
  // rows, not 500.
  const Case cases[] = {{0, 50}, {-3, 50}, {501, 50}, {500, 500}, {1, 1}};
  for (const auto& c : cases) {
    auto page = store_->ListRestores(c.limit, 0);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->items.size(), c.want) << c.limit;
    EXPECT_EQ(page->total, 520);
    EXPECT_EQ(page->items.front().run_uuid, "r519");  // highest id first
  }
  // Skipping 510 of 520 rows leaves 10, fewer than the limit, and the last of them is the oldest
  // row.
  auto tail = store_->ListRestores(500, 510);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->items.size(), 10u);
  EXPECT_EQ(tail->items.back().run_uuid, "r0");
  // An offset past the end gives an empty page, not an error.
  EXPECT_TRUE(store_->ListRestores(50, 9999)->items.empty());
}

}  // namespace
}  // namespace brevane::store
