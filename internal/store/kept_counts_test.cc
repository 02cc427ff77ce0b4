// The counters the metrics read (runs per status; per storage the good runs' "ok" copies and their
// bytes) agree with a full count of the rows after every kind of change: a run added, finished,
// marked deleted, its row removed with its copies, a copy added, failed, resized, moved or
// removed, a storage removed with its copies, and an older catalogue migrated.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/store/migrate.h"
#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

// The expected values come from aggregate queries over the raw connection, the actual ones from
// the store, and whole maps are compared, so a missing key, an extra key and a wrong number all
// fail.
class KeptCountsTest : public recfix::RecordTest {
 protected:
  // status → runs, from the rows and from the store's answer.
  std::map<std::string, int64_t> CountedStatuses() {
    std::map<std::string, int64_t> out;
    // Queued and running runs are left out, as they are in what RunCounts returns. GROUP BY yields
    // no row for a status without runs, so a status kept with a count of zero would be a mismatch
    // too.
    auto st = raw_->Prepare(
        "SELECT status, COUNT(*) FROM runs WHERE status NOT IN ('queued','running') GROUP BY status");
    while (st && st->Step().value_or(false)) out[st->Text(0)] = st->Int(1);
    return out;
  }
  // storage id → "copies/bytes", from the rows and from the store's answer.
  std::map<int64_t, std::string> CountedCopies() {
    std::map<int64_t, std::string> out;
    // A copy counts only when it is "ok" itself, has a storage and belongs to a successful or
    // partial run. A change to the copy or to its run can therefore move it in or out of the
    // count.
    auto st = raw_->Prepare(
        "SELECT l.storage_id, COUNT(*), COALESCE(SUM(l.size_bytes),0) FROM run_locations l JOIN runs r ON "
        "r.id=l.run_id WHERE l.status='ok' AND l.storage_id IS NOT NULL AND r.status IN "
        "('success','partial') "
        "GROUP BY l.storage_id");
    while (st && st->Step().value_or(false))
      out[st->Int(0)] = std::to_string(st->Int(1)) + "/" + std::to_string(st->Int(2));
    return out;
  }
  // Builds the same "copies/bytes" text from the store's answer, so that both sides compare as
  // plain maps.
  std::map<int64_t, std::string> KeptCopies() {
    std::map<int64_t, std::string> out;
    auto usage = store_->StorageUsage();
    EXPECT_TRUE(usage.has_value());
    if (!usage) return out;
    for (const auto& u : *usage) {
      // A storage with nothing on it is skipped because the full count has no row for it. Testing
      // both numbers keeps a half-wrong counter visible: no copies but 1000 bytes gives "0/1000".
      if (u.backups > 0 || u.backup_bytes > 0)
        out[u.storage_id] = std::to_string(u.backups) + "/" + std::to_string(u.backup_bytes);
    }
    return out;
  }
  // The ASSERT leaves only this helper, so the calling test goes on to its next change; the label
  // tells which change broke the agreement.
  void ExpectAgree(const std::string& after) {
    auto kept = store_->RunCounts();
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    EXPECT_EQ(*kept, CountedStatuses()) << "after " << after;
    EXPECT_EQ(KeptCopies(), CountedCopies()) << "after " << after;
  }
  int64_t AddRun(int64_t job, RunStatus status, int64_t start) {
    return Create(NewRun("run-" + std::to_string(++n_), job, start, status));
  }
  // Reads the stored run first and changes only its status, so that the update writes the other
  // fields back as they were.
  void SetStatus(int64_t run, RunStatus status) {
    auto r = store_->GetRun(run);
    ASSERT_TRUE(r.has_value());
    r->status = status;
    ASSERT_TRUE(store_->UpdateRun(*r).has_value());
  }
  int n_ = 0;
};

// The steps build on each other: rows left by one change are the starting point of the next, and a
// wrong counter would carry over into the later checks.
TEST_F(KeptCountsTest, AgreeWithAFullCountAfterEveryChange) {
  Job job = MakeJob("shop");
  const int64_t a = AddStorage("a");
  const int64_t b = AddStorage("b");
  ExpectAgree("nothing");

  const int64_t r1 = AddRun(job.id, RunStatus::kRunning, 100);
  AddLoc(r1, a, LocationStatus::kUploading, 10);
  ExpectAgree("a running run with an uploading copy");
  auto stored = store_->GetRun(r1);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->locations.size(), 1u);
  RunLocation l1 = stored->locations.front();
  // The copy is good now, but its run is still running, so it must not count yet.
  l1.status = LocationStatus::kOk;
  l1.size_bytes = 1000;
  ASSERT_TRUE(store_->UpdateLocation(l1).has_value());
  ExpectAgree("the copy uploaded while the run still runs");
  const int64_t l2 = AddLoc(r1, b, LocationStatus::kOk, 1000);
  // No copy changes here, only the run's status, and both copies enter the count at once: "1/1000"
  // on each storage.
  SetStatus(r1, RunStatus::kSuccess);
  ExpectAgree("the run finished");

  // Storage a now holds 1000 + 500 bytes in two counted copies and b still one of 1000; the failed
  // copy on b adds nothing.
  const int64_t r2 = AddRun(job.id, RunStatus::kPartial, 200);
  AddLoc(r2, a, LocationStatus::kOk, 500);
  AddLoc(r2, b, LocationStatus::kFailed, 0);
  const int64_t r3 = AddRun(job.id, RunStatus::kFailed, 300);
  AddLoc(r3, a, LocationStatus::kOk, 70);  // a failed run's copy is not counted
  ExpectAgree("a partial and a failed run");

  // Only the difference may be added: a goes from 1500 to 1734 bytes and stays at two copies.
  l1.size_bytes = 1234;
  ASSERT_TRUE(store_->UpdateLocation(l1).has_value());
  ExpectAgree("a copy resized");
  l1.status = LocationStatus::kFailed;
  ASSERT_TRUE(store_->UpdateLocation(l1).has_value());
  ExpectAgree("a copy failed");
  // Plain SQL changes the row without the store's methods, and the counts must still follow. Copy
  // l2 leaves b with nothing and brings a to "2/1500".
  Sql("UPDATE run_locations SET storage_id=" + std::to_string(a) + " WHERE id=" + std::to_string(l2));
  ExpectAgree("a copy moved to another storage");
  Sql("UPDATE run_locations SET run_id=" + std::to_string(r3) + " WHERE id=" + std::to_string(l2));
  ExpectAgree("a copy moved to a failed run");

  SetStatus(r2, RunStatus::kDeleted);
  ExpectAgree("a run marked deleted");
  // Run r3 now holds two good copies on a, its own of 70 bytes and the moved one of 1000, so this
  // one status change adds "2/1070".
  SetStatus(r3, RunStatus::kSuccess);
  ExpectAgree("a failed run made good");
  ASSERT_TRUE(store_->DeleteLocation(l2).has_value());
  ExpectAgree("a copy removed");
  ASSERT_TRUE(store_->DeleteRunRow(r3).has_value());
  ExpectAgree("a good run's row removed with its copies");
  ASSERT_TRUE(store_->DeleteRunRow(r2).has_value());
  ExpectAgree("a deleted run's row removed");

  const int64_t r4 = AddRun(job.id, RunStatus::kSuccess, 400);
  AddLoc(r4, a, LocationStatus::kOk, 40);
  AddLoc(r4, b, LocationStatus::kOk, 41);
  // One statement removes two runs, so the counts have to drop for each row and not once per
  // statement.
  Sql("DELETE FROM runs WHERE id IN (" + std::to_string(r1) + "," + std::to_string(r4) + ")");
  ExpectAgree("several runs removed by one statement");

  const int64_t r5 = AddRun(job.id, RunStatus::kSuccess, 500);
  AddLoc(r5, a, LocationStatus::kOk, 50);
  AddLoc(r5, b, LocationStatus::kOk, 51);
  Sql("DELETE FROM storages WHERE id=" + std::to_string(b));
  ExpectAgree("a storage removed with its copies");
  ASSERT_TRUE(store_->DeleteJob(job.id).has_value());
  ExpectAgree("the job removed (its runs stay)");
}

TEST(KeptCountsMigration, AnOlderCatalogueGetsItsCountersFromItsRows) {
  testutil::TempDir dir;
  const std::string path = (dir / "brevane.db").string();
  {
    // The inner scope ends this connection before the store opens the same file.
    auto c = Conn::Open(path);
    ASSERT_TRUE(c.has_value());
    // Version 14 is the last without the kept copy counters.
    ASSERT_TRUE(Migrate(**c, 14).has_value());
    // Storage 1 has four copies, but only run 1's counts: the others belong to a failed run, are
    // failed themselves or belong to a running run. Storage 2 keeps the copies of runs 1 and 3, 11
    // + 14 = 25 bytes.
    ASSERT_TRUE((*c)->Exec(
        "INSERT INTO servers(id,name,created_at,updated_at) VALUES(1,'db',1,1);"
        "INSERT INTO storages(id,name,type,created_at,updated_at) "
        "VALUES(1,'a','local',1,1),(2,'b','local',1,1);"
        "INSERT INTO runs(id,uuid,method,status,started_at) VALUES(1,'u1','mysqldump','success',1),"
        "(2,'u2','mysqldump','failed',2),(3,'u3','mysqldump','partial',3),(4,'u4','mysqldump','running',4);"
        "INSERT INTO run_locations(run_id,storage_id,path,status,size_bytes,created_at,updated_at) VALUES"
        "(1,1,'p','ok',10,1,1),(1,2,'p','ok',11,1,1),(2,1,'p','ok',12,1,1),(3,1,'p','failed',13,1,1),"
        "(3,2,'p','ok',14,1,1),(4,1,'p','ok',15,1,1)"));
  }
  std::array<unsigned char, 32> key{};
  auto s = Store::Open(path, secret::Box::FromKey(key));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto counts = (*s)->RunCounts();
  ASSERT_TRUE(counts.has_value());
  // Run 4 is still running and has no entry.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"failed", 1}, {"partial", 1}, {"success", 1}}));
  auto usage = (*s)->StorageUsage();
  ASSERT_TRUE(usage.has_value());
  ASSERT_EQ(usage->size(), 2u);
  EXPECT_EQ((*usage)[0].backups, 1);
  EXPECT_EQ((*usage)[0].backup_bytes, 10);
  EXPECT_EQ((*usage)[1].backups, 2);
  EXPECT_EQ((*usage)[1].backup_bytes, 25);
}

}  // namespace
}  // namespace brevane::store
