/*
 * Checks the log-file methods of the store against a real catalogue: records go in through
 * AddLogFile, or as bulk SQL where thousands are needed, and come back through the list, page,
 * find and summary calls. Raw SQL beside the store shows what the columns really hold and brings
 * about states the store would not write, such as a damaged passphrase or a dropped table. The
 * cases cover the edges of location batches and page limits, rollback, the fate of records when a
 * job, server or storage goes, and which methods report a database error and which read it as
 * nothing found.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/catalogue_fixture_test.h"

namespace brevane::store {
namespace {

using testing::At;
using testing::CatalogueFileTest;
using testing::Unix;

// Gives each test one server, one job and two storages, so that locations can refer to rows that
// exist.
class LogFilesTest : public CatalogueFileTest {
 protected:
  void SetUp() override {
    CatalogueFileTest::SetUp();
    server_ = AddServer("db1");
    // The job takes the server's id, so the server has to be added first.
    job_ = AddJob("nightly", server_);
    s1_ = AddStorage("disk");
    s2_ = AddStorage("remote", "s3");
  }

  // Builds a record in memory only. The first time defaults to 0, meaning unknown, and the running
  // number keeps paths apart even for equal names: the second file made might get
  // "u1/mysql-bin.000002-2".
  LogFile File(const std::string& uuid, const std::string& name, int64_t first = 0) {
    LogFile f;
    f.job_id = job_;
    f.job_uuid = uuid;
    f.job_name = "nightly";
    f.server_id = server_;
    f.server_name = "db1";
    f.file_name = name;
    f.first_ts = At(first);
    f.path = uuid + "/" + name + "-" + std::to_string(++paths_);
    return f;
  }
  // Any id other than s1_ is labelled as the remote storage, also one that does not exist. The
  // binlog_id stays 0, because AddLogFile sets it from the file's new id.
  LogLocation Loc(int64_t storage, const std::string& status, const std::string& error = "") {
    LogLocation l;
    l.storage_id = storage;
    l.storage_name = storage == s1_ ? "disk" : "remote";
    l.storage_type = storage == s1_ ? "local" : "s3";
    l.status = status;
    l.error = error;
    return l;
  }
  // Adds n files of one job, each with an "ok" location on s1 and a "failed" one on s2.
  std::vector<LogFile> AddMany(const std::string& uuid, int n) {
    std::vector<LogFile> out;
    for (int i = 0; i < n; ++i) {
      // The first file is "mysql-bin.1" with first time 1000 and seq 1; later tests look it up by
      // these values.
      LogFile f = File(uuid, "mysql-bin." + std::to_string(i + 1), 1000 + i);
      f.seq = i + 1;
      f.locations = {Loc(s1_, "ok"), Loc(s2_, "failed", "timeout")};
      // AddLogFile writes the new ids into f before it is copied out, so callers can compare with
      // the returned records. EXPECT is used because ASSERT cannot return from a function that
      // yields a value.
      EXPECT_TRUE(store_->AddLogFile(f).has_value());
      out.push_back(f);
    }
    return out;
  }

  // Bulk rows for the large archives: n files of one job, each with an "ok" location on s1 and
  // a "failed" one on s2 (all "ok" rows first, so a file's location ids are far apart). Returns
  // the file ids, oldest first.
  std::vector<int64_t> BulkFiles(const std::string& uuid, int n) {
    // The recursive query below gives its first row before it tests the bound, so n = 0 would
    // still insert one file.
    if (n == 0) return {};
    // i runs from 1 to n, so first times begin at 1001 here, not at 1000 as in AddMany.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
        ") INSERT INTO binlog_files(job_uuid,file_name,seq,first_ts,path,created_at) "
        "SELECT '" +
        uuid + "','mysql-bin.'||i,i,1000+i,'" + uuid + "/'||i,1 FROM n");
    // Each pass adds one location to each file of the job. With 1234 files the two locations of a
    // file lie 1234 rows apart, so attaching them by position instead of by file id would show.
    for (auto [storage, status] : {std::pair{s1_, "ok"}, std::pair{s2_, "failed"}}) {
      Sql("INSERT INTO binlog_locations(binlog_id,storage_id,status,updated_at) SELECT id," +
          std::to_string(storage) + ",'" + status + "',1 FROM binlog_files WHERE job_uuid='" + uuid +
          "' ORDER BY id");
    }
    std::vector<int64_t> ids;
    auto st = raw_->Prepare("SELECT id FROM binlog_files WHERE job_uuid=? ORDER BY id");
    EXPECT_TRUE(st.has_value());
    st->Args(uuid);
    while (*st->Step()) ids.push_back(st->Int(0));
    return ids;
  }

  int64_t server_ = 0, job_ = 0, s1_ = 0, s2_ = 0;
  int paths_ = 0;
};

TEST_F(LogFilesTest, AddedFileReadsBackWithEveryField) {
  LogFile f = File("u1", "mysql-bin.000007", 1700000000);
  f.seq = 7;
  f.last_ts = At(1700000600);
  f.size_bytes = 4096;
  f.stored_bytes = 1024;
  f.sha256 = "aa";
  f.raw_sha256 = "bb";
  f.compression = "zstd";
  f.encrypted = true;
  f.passphrase = "correct horse";
  f.meta = {{"tli", 3}, {"history", true}};
  f.locations = {Loc(s1_, "ok"), Loc(s2_, "failed", "403 forbidden")};
  // The clock is read before and after because the second may change during the call, so the
  // stored time can only be held to a range.
  const int64_t before = Now();
  ASSERT_TRUE(store_->AddLogFile(f).has_value());
  const int64_t after = Now();

  ASSERT_GT(f.id, 0);
  EXPECT_GE(Unix(f.created_at), before);
  EXPECT_LE(Unix(f.created_at), after);
  for (const auto& l : f.locations) {
    EXPECT_GT(l.id, 0);
    EXPECT_EQ(l.binlog_id, f.id);
    // File and locations are stamped from one clock reading, so exact equality is expected.
    EXPECT_EQ(l.updated_at, f.created_at);
  }
  // The passphrase is sealed in its column; the meta column is JSON.
  EXPECT_THAT(Scalar("SELECT passphrase FROM binlog_files"), ::testing::StartsWith("enc:v1:"));
  // The keys come out sorted, "history" before "tli", because meta is a std::map, whatever order
  // it was filled in.
  EXPECT_EQ(Scalar("SELECT meta FROM binlog_files"), R"({"history":true,"tli":3})");

  auto got = store_->FindLogFile("u1", "mysql-bin.000007", At(1700000000));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->id, f.id);
  EXPECT_EQ(got->job_id, job_);
  EXPECT_EQ(got->job_name, "nightly");
  EXPECT_EQ(got->server_id, server_);
  EXPECT_EQ(got->server_name, "db1");
  EXPECT_EQ(got->seq, 7);
  EXPECT_EQ(got->first_ts, At(1700000000));
  EXPECT_EQ(got->last_ts, At(1700000600));
  EXPECT_EQ(got->size_bytes, 4096);
  EXPECT_EQ(got->stored_bytes, 1024);
  EXPECT_EQ(got->sha256, "aa");
  EXPECT_EQ(got->raw_sha256, "bb");
  EXPECT_EQ(got->compression, "zstd");
  EXPECT_TRUE(got->encrypted);
  EXPECT_EQ(got->passphrase, "correct horse");
  EXPECT_EQ(got->path, f.path);
  EXPECT_EQ(got->created_at, f.created_at);
  EXPECT_EQ(got->meta, f.meta);
  ASSERT_EQ(got->locations.size(), 2u);
  EXPECT_EQ(got->locations[0].id, f.locations[0].id);
  EXPECT_EQ(got->locations[0].storage_id, s1_);
  EXPECT_EQ(got->locations[0].storage_name, "disk");
  EXPECT_EQ(got->locations[0].storage_type, "local");
  EXPECT_EQ(got->locations[0].status, "ok");
  EXPECT_EQ(got->locations[1].error, "403 forbidden");
  EXPECT_EQ(got->locations[1].updated_at, f.created_at);

  // JSON: keys in order, no passphrase.
  Json j = *got;
  // ElementsAre fixes both the order and the number of keys, so a member added by mistake, the
  // passphrase above all, fails here.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "job_id", "job_uuid", "job_name", "server_id", "server_name",
                                           "file_name", "seq", "first_ts", "last_ts", "size_bytes",
                                           "stored_bytes", "sha256", "raw_sha256", "compression", "encrypted",
                                           "path", "created_at", "locations", "meta"));
  EXPECT_EQ(j["first_ts"], FormatTime(At(1700000000)));
  Json loc = j["locations"][0];
  std::vector<std::string> loc_keys;
  for (auto it = loc.begin(); it != loc.end(); ++it) loc_keys.push_back(it.key());
  EXPECT_THAT(loc_keys, ::testing::ElementsAre("id", "binlog_id", "storage_id", "storage_name",
                                               "storage_type", "status", "error", "updated_at"));
  EXPECT_EQ(loc["binlog_id"], f.id);
}

// Follows missing values through three forms: the column, the record read back and the JSON.
TEST_F(LogFilesTest, ZeroTimesEmptyMetaAndMissingReferences) {
  LogFile f = File("u1", "mysql-bin.000001");
  f.job_id = 0;  // 0 is stored as no job
  f.server_id = std::nullopt;
  f.locations = {Loc(s1_, "ok")};
  f.locations[0].storage_id = 0;  // and as no storage
  ASSERT_TRUE(store_->AddLogFile(f).has_value());

  // An unknown time is a stored 0 and empty meta an empty string, while a missing reference is a
  // real NULL, which Scalar shows as "<null>".
  EXPECT_EQ(Scalar("SELECT first_ts FROM binlog_files"), "0");
  EXPECT_EQ(Scalar("SELECT last_ts FROM binlog_files"), "0");
  EXPECT_EQ(Scalar("SELECT meta FROM binlog_files"), "");
  EXPECT_EQ(Scalar("SELECT job_id FROM binlog_files"), "<null>");
  EXPECT_EQ(Scalar("SELECT server_id FROM binlog_files"), "<null>");
  EXPECT_EQ(Scalar("SELECT storage_id FROM binlog_locations"), "<null>");
  // An empty passphrase stays empty in the column and gets no "enc:v1:" text.
  EXPECT_EQ(Scalar("SELECT passphrase FROM binlog_files"), "");

  auto got = store_->ListLogFiles("u1");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].first_ts, TimePoint{});
  EXPECT_EQ((*got)[0].job_id, std::nullopt);
  EXPECT_EQ((*got)[0].locations[0].storage_id, std::nullopt);
  Json j = (*got)[0];
  // Unknown times and empty meta lose their keys, whereas the missing job and storage below keep
  // theirs with a null value.
  EXPECT_FALSE(j.contains("first_ts"));
  EXPECT_FALSE(j.contains("last_ts"));
  EXPECT_FALSE(j.contains("meta"));
  EXPECT_FALSE(j.contains("passphrase"));
  EXPECT_TRUE(j["job_id"].is_null());
  EXPECT_TRUE(j["locations"][0]["storage_id"].is_null());
}

// The second location breaks the foreign key after the file and the first location have been
// inserted, so the zero counts below can only come from a rollback of both.
TEST_F(LogFilesTest, FailedInsertLeavesNothing) {
  LogFile f = File("u1", "mysql-bin.000001");
  f.locations = {Loc(s1_, "ok"), Loc(s2_ + 100, "ok")};  // no such storage
  auto st = store_->AddLogFile(f);
  ASSERT_FALSE(st.has_value());
  // The caller sees a broken reference as a conflict and not as a general database failure.
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict)) << st.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_files"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_locations"), 0);
  // The catalogue is usable afterwards (the transaction was rolled back).
  LogFile g = File("u1", "mysql-bin.000002");
  EXPECT_TRUE(store_->AddLogFile(g).has_value());
}

TEST_F(LogFilesTest, UnsealablePassphraseReadsEmpty) {
  LogFile f = File("u1", "mysql-bin.000001");
  f.passphrase = "secret";
  ASSERT_TRUE(store_->AddLogFile(f).has_value());
  // Keeps the prefix of a sealed value but spoils the rest, so reading it has to fail in the
  // unsealing. The listing must still succeed.
  Sql("UPDATE binlog_files SET passphrase='enc:v1:AAAAnotvalid'");
  auto got = store_->ListLogFiles("u1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].passphrase, "");
}

// Locations are attached in batches; every batch boundary must keep each file's own locations.
TEST_F(LogFilesTest, ListLogFilesAttachesLocationsAcrossBatches) {
  // The sizes sit around the batch of 500: no query at all, a single file, one batch exactly full,
  // one file over, two full batches, and two full ones with a rest of 234.
  for (int n : {0, 1, 500, 501, 1000, 1234}) {
    SCOPED_TRACE(n);
    // Each size gets its own job, since the rows of the earlier rounds stay in the tables.
    const std::string uuid = "job-" + std::to_string(n);
    auto ids = BulkFiles(uuid, n);
    ASSERT_EQ(ids.size(), static_cast<size_t>(n));
    auto got = store_->ListLogFiles(uuid);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const LogFile& g = (*got)[static_cast<size_t>(i)];
      ASSERT_EQ(g.id, ids[static_cast<size_t>(i)]) << "oldest first";
      ASSERT_EQ(g.locations.size(), 2u) << "file " << i;
      for (const auto& l : g.locations) EXPECT_EQ(l.binlog_id, g.id);
      // BulkFiles inserts the "ok" rows first, so they have the lower ids and must come first.
      EXPECT_EQ(g.locations[0].status, "ok") << "locations in id order";
      EXPECT_EQ(g.locations[1].status, "failed");
      EXPECT_LT(g.locations[0].id, g.locations[1].id);
    }
  }
  // Files added through the store read back the same way.
  auto added = AddMany("small", 3);
  auto got = store_->ListLogFiles("small");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  // The list is oldest first, so position 2 is the third file added.
  EXPECT_EQ((*got)[2].locations[1].id, added[2].locations[1].id);
}

TEST_F(LogFilesTest, ListLogPageClampsAndCountsAll) {
  auto ids = BulkFiles("big", 1234);
  // Rows of a second job, which must not show in the total or in the pages.
  BulkFiles("other", 3);
  struct Case {
    int limit;
    int64_t offset;
    size_t want;
  };
  // Limits of 0, below 0 and above 1000 fall back to 100, while 1000 itself is still accepted.
  // Offset 1230 leaves 4 of the 1234 files, and 5000 lies past the end.
  for (const Case& c : {Case{0, 0, 100}, Case{-5, 0, 100}, Case{1001, 0, 100}, Case{1000, 0, 1000},
                        Case{1, 0, 1}, Case{10, 1230, 4}, Case{10, 5000, 0}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " offset " << c.offset);
    auto page = store_->ListLogPage("big", c.limit, c.offset);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->total, 1234);
    ASSERT_EQ(page->items.size(), c.want);
    // With offset 1230 the first item is ids[1234 - 1 - 1230], which is ids[3], and the fourth is
    // ids[0], the oldest file.
    for (size_t i = 0; i < page->items.size(); ++i) {
      // Newest first: position offset+i from the end of the archive.
      EXPECT_EQ(page->items[i].id, ids[ids.size() - 1 - static_cast<size_t>(c.offset) - i]);
      EXPECT_EQ(page->items[i].locations.size(), 2u);
    }
  }
  // A job without files is an empty page and not an error.
  auto none = store_->ListLogPage("nobody", 10, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->total, 0);
  EXPECT_TRUE(none->items.empty());
}

// The records older and newer agree in job, name and first time, so only the rule that the newest
// id wins can choose between them.
TEST_F(LogFilesTest, FindLogFileMatchesJobNameAndFirstTime) {
  LogFile zero = File("u1", "mysql-bin.000001", 0);
  LogFile older = File("u1", "mysql-bin.000002", 1700000000);
  LogFile newer = File("u1", "mysql-bin.000002", 1700000000);
  newer.locations = {Loc(s2_, "ok")};
  LogFile other_job = File("u2", "mysql-bin.000002", 1700000000);
  // Goes through pointers so that AddLogFile puts the ids into these variables, which the cases
  // below use as expected values.
  for (LogFile* f : {&zero, &older, &newer, &other_job}) ASSERT_TRUE(store_->AddLogFile(*f).has_value());

  struct Case {
    std::string uuid, name;
    int64_t first;
    int64_t want;  // 0: not found
  };
  // One second off finds nothing, and neither does 0 for a file with a known time: 0 is compared
  // like any other value and does not match everything. It does find the record that was stored
  // with 0.
  for (const Case& c :
       {Case{"u1", "mysql-bin.000001", 0, zero.id}, Case{"u1", "mysql-bin.000002", 1700000000, newer.id},
        Case{"u2", "mysql-bin.000002", 1700000000, other_job.id},
        Case{"u1", "mysql-bin.000002", 1700000001, 0}, Case{"u1", "mysql-bin.000002", 0, 0},
        Case{"u3", "mysql-bin.000001", 0, 0}}) {
    SCOPED_TRACE(c.uuid + " " + c.name + " " + std::to_string(c.first));
    auto got = store_->FindLogFile(c.uuid, c.name, At(c.first));
    if (c.want == 0) {
      ASSERT_FALSE(got.has_value());
      // Not found has an error of its own, which callers can tell from a failed query.
      EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
      EXPECT_EQ(got.error().Message(), "not found");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->id, c.want);
    }
  }
  // The found record carries its locations.
  auto got = store_->FindLogFile("u1", "mysql-bin.000002", At(1700000000));
  ASSERT_TRUE(got.has_value());
  // Only the newer of the two equal records has a location, so this also confirms which one was
  // returned.
  ASSERT_EQ(got->locations.size(), 1u);
  EXPECT_EQ(got->locations[0].storage_id, s2_);
}

TEST_F(LogFilesTest, LastLogFileAndPathUsed) {
  EXPECT_EQ(store_->LastLogFile("u1"), std::nullopt);
  auto added = AddMany("u1", 3);
  // The file of u2 gets the highest id in the table, so the last file of u1 is right only if the
  // query filters by job.
  AddMany("u2", 1);
  auto last = store_->LastLogFile("u1");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, added[2].id);
  EXPECT_EQ(last->locations.size(), 2u);

  EXPECT_TRUE(store_->LogPathUsed(added[1].path));
  // The path is compared whole, so a longer path that begins with a used one does not count as
  // used.
  EXPECT_FALSE(store_->LogPathUsed(added[1].path + "x"));
  EXPECT_FALSE(store_->LogPathUsed(""));
}

TEST_F(LogFilesTest, LogStatsSummarisesOneJob) {
  store::LogStats empty = store_->LogStats("u1");
  EXPECT_EQ(empty.files, 0);
  EXPECT_EQ(empty.raw_bytes, 0);
  EXPECT_EQ(empty.first, std::nullopt);
  EXPECT_EQ(empty.last, std::nullopt);
  Json je = empty;
  // Without files the numbers are 0 and both times are null, with their keys kept.
  EXPECT_EQ(je.dump(), R"({"files":0,"raw_bytes":0,"stored_bytes":0,"first":null,"last":null})");

  struct Row {
    int64_t first, last, size, stored;
  };
  // The sums are 10 + 20 + 30 + 40 = 100 and 1 + 2 + 3 + 4 = 10. The earliest first time and the
  // latest last time come from different rows, each of which has its other time unknown.
  for (const Row& r : {Row{0, 0, 10, 1}, Row{2000, 2500, 20, 2}, Row{1500, 0, 30, 3}, Row{0, 3000, 40, 4}}) {
    LogFile f = File("u1", "f", r.first);
    f.last_ts = At(r.last);
    f.size_bytes = r.size;
    f.stored_bytes = r.stored;
    ASSERT_TRUE(store_->AddLogFile(f).has_value());
  }
  // Its first time of 10 and last time of 99999 would replace both results if another job's rows
  // were counted.
  LogFile other = File("u2", "f", 10);
  other.last_ts = At(99999);
  other.size_bytes = 1000;
  ASSERT_TRUE(store_->AddLogFile(other).has_value());

  store::LogStats s = store_->LogStats("u1");
  EXPECT_EQ(s.files, 4);
  EXPECT_EQ(s.raw_bytes, 100);
  EXPECT_EQ(s.stored_bytes, 10);
  EXPECT_EQ(s.first, At(1500));  // zero first times are ignored
  EXPECT_EQ(s.last, At(3000));
}

TEST_F(LogFilesTest, SaveLogLocationUpdatesOrInserts) {
  LogFile f = File("u1", "mysql-bin.000001");
  f.locations = {Loc(s1_, "failed", "timeout")};
  ASSERT_TRUE(store_->AddLogFile(f).has_value());
  // Sets an old time, so the check further down proves that the update wrote a new one and did not
  // just find the time of the insert.
  Sql("UPDATE binlog_locations SET updated_at=5");

  // A later attempt succeeds on the same storage: the row is reused.
  LogLocation again = f.locations[0];
  // The copy keeps the id that AddLogFile set, and that id makes the save an update.
  again.status = "ok";
  again.error = "";
  const int64_t before = Now();
  ASSERT_TRUE(store_->SaveLogLocation(again).has_value());
  EXPECT_EQ(again.id, f.locations[0].id);
  EXPECT_GE(Unix(again.updated_at), before);
  // Still one row, so the second attempt replaced the first and did not add to it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_locations"), 1);
  EXPECT_EQ(Scalar("SELECT status || '/' || error FROM binlog_locations"), "ok/");
  EXPECT_GE(Count("SELECT updated_at FROM binlog_locations"), before);

  // A storage that had no location gets a new one.
  LogLocation fresh = Loc(s2_, "ok");
  // With AddLogFile the store fills in the file's id; a location saved on its own needs it from
  // the caller. Its own id is still 0, which makes the save an insert.
  fresh.binlog_id = f.id;
  ASSERT_TRUE(store_->SaveLogLocation(fresh).has_value());
  EXPECT_GT(fresh.id, again.id);
  auto got = store_->ListLogFiles("u1");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ((*got)[0].locations.size(), 2u);
  EXPECT_EQ((*got)[0].locations[1].storage_id, s2_);
  EXPECT_TRUE((*got)[0].OKOn(s2_).has_value());

  // An insert for a file that does not exist fails on the foreign key.
  LogLocation orphan = Loc(s2_, "ok");
  orphan.binlog_id = f.id + 50;
  auto st = store_->SaveLogLocation(orphan);
  ASSERT_FALSE(st.has_value());
  // The id is set only after a successful insert, so a failed location still counts as new if it
  // is saved again.
  EXPECT_EQ(orphan.id, 0);
}

TEST_F(LogFilesTest, DeleteLogIfOrphanKeepsFilesWithAnOkCopy) {
  LogFile f = File("u1", "mysql-bin.000001");
  f.locations = {Loc(s1_, "ok"), Loc(s2_, "failed")};
  ASSERT_TRUE(store_->AddLogFile(f).has_value());

  // The "ok" location keeps the file, and the failed one beside it stays too.
  store_->DeleteLogIfOrphan(f.id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_files"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_locations"), 2);

  ASSERT_TRUE(store_->DeleteLogLocation(f.locations[0].id).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_locations"), 1);
  // Only the failed location is left and it does not hold the file, so the same call now deletes
  // the row.
  store_->DeleteLogIfOrphan(f.id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_files"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM binlog_locations"), 0) << "the failed location goes with the file";
}

// Works on a record in memory; the ids are set by hand only to tell which location was returned.
TEST_F(LogFilesTest, OKOnFindsOnlyGoodCopies) {
  LogFile f;
  f.locations = {Loc(s1_, "failed"), Loc(s2_, "failed"), Loc(s2_, "ok")};
  f.locations[0].id = 1;
  f.locations[1].id = 2;
  f.locations[2].id = 3;
  EXPECT_EQ(f.OKOn(s1_), std::nullopt);
  ASSERT_TRUE(f.OKOn(s2_).has_value());
  // The failed location with id 2 is on the same storage and comes first, so the search has to
  // pass over it.
  EXPECT_EQ(f.OKOn(s2_)->id, 3);
  EXPECT_EQ(f.OKOn(999), std::nullopt);
  // Without a storage id the good copy can no longer be matched, and the failed one that remains
  // does not qualify.
  f.locations[2].storage_id = std::nullopt;
  EXPECT_EQ(f.OKOn(s2_), std::nullopt);
}

TEST_F(LogFilesTest, ArchiveOutlivesJobAndServerButNotStorage) {
  auto added = AddMany("uuid-nightly", 2);
  // Deleting a job or server only clears the references to it, while deleting a storage removes
  // its locations. The copied names remain, so the records can still be read.
  Sql("DELETE FROM jobs WHERE id=" + std::to_string(job_));
  Sql("DELETE FROM servers WHERE id=" + std::to_string(server_));
  Sql("DELETE FROM storages WHERE id=" + std::to_string(s2_));
  auto got = store_->ListLogFiles("uuid-nightly");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  for (const auto& f : *got) {
    EXPECT_EQ(f.job_id, std::nullopt);
    EXPECT_EQ(f.server_id, std::nullopt);
    EXPECT_EQ(f.job_name, "nightly");
    ASSERT_EQ(f.locations.size(), 1u);
    EXPECT_EQ(f.locations[0].storage_id, s1_);
  }
}

TEST_F(LogFilesTest, QueryLogFilesTakesCallerClauses) {
  auto added = AddMany("u1", 5);
  // The arguments fill the placeholders in order. Of the seq values 1 to 5, the clause keeps 3, 4
  // and 5, and the caller's order puts 5 first.
  auto got = store_->QueryLogFiles(" WHERE job_uuid=? AND seq>=?", {std::string("u1"), int64_t{3}},
                                   " ORDER BY id DESC");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, added[4].id);
  EXPECT_EQ((*got)[2].id, added[2].id);
  EXPECT_EQ((*got)[0].locations.size(), 2u);
}

TEST_F(LogFilesTest, DatabaseErrorsAreReportedOrReadAsNone) {
  AddMany("u1", 2);
  // A broken locations table fails the whole listing, not just the attachment.
  Sql("DROP TABLE binlog_locations");
  // The files themselves could still be read, but a list without locations would look like an
  // archive without copies, so the error has to come through.
  auto list = store_->ListLogFiles("u1");
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), ::testing::HasSubstr("binlog_locations"));
  EXPECT_FALSE(store_->ListLogPage("u1", 10, 0).has_value());
  // This method has no way to report an error, so the failure looks the same as an empty archive.
  EXPECT_EQ(store_->LastLogFile("u1"), std::nullopt);
  // AddMany stored a file with just this name and time, so the lookup itself succeeds and the
  // error comes from reading its locations. It must not be taken for "not found".
  auto found = store_->FindLogFile("u1", "mysql-bin.1", At(1000));
  ASSERT_FALSE(found.has_value());
  EXPECT_FALSE(base::Is(found.error(), ErrNotFound()));

  Sql("PRAGMA foreign_keys=OFF; DROP TABLE binlog_files");
  // With the files table gone as well, the queries of these two methods fail outright and give
  // their empty answers.
  EXPECT_FALSE(store_->LogPathUsed("anything"));
  store::LogStats s = store_->LogStats("u1");
  EXPECT_EQ(s.files, 0);
  EXPECT_EQ(s.first, std::nullopt);
  LogFile f = File("u1", "x");
  // A write, unlike the two reads above, must report the failure.
  EXPECT_FALSE(store_->AddLogFile(f).has_value());
  store_->DeleteLogIfOrphan(1);  // reports nothing
}

}  // namespace
}  // namespace brevane::store
