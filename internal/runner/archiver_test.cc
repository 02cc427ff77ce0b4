// Log archiving without a database server: which archived files expire, which names may become
// paths, the compression word, free storage paths for files of the same name, the archiver log's
// size limit, draining an old staging folder, retention of archived logs on local storages, and
// the uploader's per-storage retry over a fake engine stream.

#include "internal/runner/archiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/engine/logarchive.h"
#include "internal/pipeline/pipeline.h"
#include "internal/runner/archiver_fixture_test.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/storage.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

using testutil::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// The location is only a record: nothing is written at orders/r1. For retention what counts is
// which storage it names and that its status is ok, so a test gives one run to two storages by
// calling this twice with the same run id.
store::RunLocation RunOn(int64_t run_id, const store::Storage& s) {
  store::RunLocation l;
  l.run_id = run_id;
  l.storage_id = s.id;
  l.storage_name = s.name;
  l.storage_type = s.type;
  l.path = "orders/r1";
  l.status = store::LocationStatus::kOk;
  return l;
}

// Seconds are counted from the clock's epoch, so At(36000, 700) is 36000.7 s, or 10:00:00.7 on the
// first day. The milliseconds are a separate argument so that a start inside a second can be
// written exactly.
TimePoint At(int64_t secs, int64_t millis = 0) {
  return TimePoint(std::chrono::seconds(secs)) + std::chrono::milliseconds(millis);
}

// The cut-off is the earliest start among the given runs, reduced to whole seconds, and a file
// expires when it was created strictly before it. Here 36000.7 becomes 36000, so 35999 goes and
// 36000 stays.
TEST(ExpiredLogFiles, CutOffPinsAndEmptyLists) {
  // Leaving pin out gives a file without any "pinned" key, which is a different case from a key
  // holding false; both have to leave the file unprotected.
  auto file = [](int64_t id, int64_t created, std::optional<store::Json> pin = {}) {
    store::LogFile f;
    f.id = id;
    f.created_at = At(created);
    if (pin) f.meta["pinned"] = *pin;
    return f;
  };
  store::Run early, late;
  early.started_at = At(36000, 700);  // 10:00:00.7
  late.started_at = At(40000);
  const std::vector<store::LogFile> files = {
      file(1, 35999),                       // 09:59:59: expired
      file(2, 36000),                       // 10:00:00: the fraction of the start is dropped, so kept
      file(3, 30000, store::Json(true)),    // pinned for good
      file(4, 30000, store::Json("true")),  // a text protects nothing
      file(5, 30000, store::Json(false)),   // nor does false
      file(6, 36001),
  };
  // The late run is passed first, so an implementation that took the first run as the oldest would
  // cut at 40000 and return files 2 and 6 as well.
  std::vector<int64_t> ids;
  for (const auto& f : expiredLogFiles(files, {late, early})) ids.push_back(f.id);
  // Files 3, 4 and 5 share the same age, so the pin alone decides between them. The comparison
  // also fixes the order of the result to the order of the input.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4, 5}));
  // Without a run there is no cut-off. Nothing may expire then, since treating "no runs" as
  // "everything is older" would delete the whole archive.
  EXPECT_TRUE(expiredLogFiles(files, {}).empty());
  EXPECT_TRUE(expiredLogFiles({}, {early}).empty());
}

// The second argument of safeLogName demands a single path component: a name with a slash passes
// when it is false and is refused when it is true.
TEST(LogNames, SafeNamesAndCompressionWords) {
  struct Case {
    std::string name;
    bool single;
    bool ok;
  };
  // The rejected names would leave the target folder (.. or a leading slash), have empty
  // components (a//b, a/ and the empty name) or hold a backslash or NUL. The NUL case passes its
  // length of 3 explicitly, because a std::string built from the bare literal would end at "a".
  const Case cases[] = {
      {"mysql-bin.000001", true, true},
      {"pg_wal/000000010000000000000001", false, true},
      {"pg_wal/x", true, false},
      {"../etc/passwd", false, false},
      {"a/../b", false, false},
      {"/abs", false, false},
      {"", false, false},
      {"a//b", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {".", true, false},
      {"a/", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeLogName(c.name, c.single), c.ok) << c.name;

  // Matching ignores case and accepts the short forms. An empty word selects the default zstd,
  // while an unsupported one such as lz4 turns into none and is not an error.
  const std::pair<const char*, const char*> words[] = {{"", "zstd"},    {"zst", "zstd"},  {"ZSTD", "zstd"},
                                                       {"gz", "gzip"},  {"GZIP", "gzip"}, {"lz4", "none"},
                                                       {"none", "none"}};
  for (const auto& [in, out] : words) EXPECT_EQ(logCompression(in), out) << in;
}

// 8 MiB is 8 * 1024 * 1024 = 8388608 bytes. The two sizes lie on either side of the limit: a file
// of exactly that size is continued, one byte more moves it to ".1".
TEST(ArchiveLog, RenamedOnlyAboveEightMiB) {
  testutil::TempDir dir;
  for (const auto& [size, renamed] : {std::pair<uintmax_t, bool>{8388608, false}, {8388609, true}}) {
    const std::string path = (dir.path() / ("a-" + std::to_string(size) + ".log")).string();
    { std::ofstream(path) << ""; }
    // Growing the empty file fills it with zeros, so the test gets a file above the limit without
    // writing 8 MiB itself.
    fs::resize_file(path, size);
    auto lg = openArchiveLog(path);
    // A line is printed in both cases so that the two outcomes differ in size: appended to the old
    // file it makes it larger than before, in a fresh file it leaves just a few bytes.
    lg->Print("line");
    (void)lg->Close();
    EXPECT_EQ(fs::exists(path + ".1"), renamed) << size;
    if (renamed) {
      EXPECT_EQ(fs::file_size(path + ".1"), size);
    }
    // For 8388608 the old content plus the line is larger than size, so the comparison is false
    // like renamed; for 8388609 the new file is far smaller and both are true.
    EXPECT_EQ(fs::file_size(path) < size, renamed);
  }
}

// The return value tells whether the old folder is finished with: true when it was emptied and
// removed, false when something had to stay behind.
TEST(StagingDrain, MovesPendingFilesAndKeepsClashes) {
  testutil::TempDir dir;
  const fs::path old_dir = dir.path() / "old" / "binlog-3", new_dir = dir.path() / "new" / "binlog-3";
  testutil::WriteFile(old_dir / "mysql-bin.000007", "seven");
  testutil::WriteFile(old_dir / "mysql-bin.000008", "eight");
  // A dot folder is not a pending log file. It must neither be carried over nor keep the old
  // folder alive, so it disappears together with that folder.
  testutil::WriteFile(old_dir / ".conn" / "my.cnf", "secret");
  auto lg = tasklog::Logger::WithoutFile();
  EXPECT_TRUE(drainStagingFolder(old_dir.string(), new_dir.string(), *lg));
  EXPECT_EQ(testutil::ReadFile(new_dir / "mysql-bin.000007"), "seven");
  EXPECT_EQ(testutil::ReadFile(new_dir / "mysql-bin.000008"), "eight");
  EXPECT_FALSE(fs::exists(new_dir / ".conn"));
  EXPECT_FALSE(fs::exists(old_dir));

  // A file of the same name in both folders is never overwritten: the old folder stays.
  testutil::WriteFile(old_dir / "mysql-bin.000008", "other");
  // The two files differ in content ("eight" and "other"), so an overwrite in either direction
  // would show in the checks below.
  EXPECT_FALSE(drainStagingFolder(old_dir.string(), new_dir.string(), *lg));
  EXPECT_EQ(testutil::ReadFile(new_dir / "mysql-bin.000008"), "eight");
  EXPECT_EQ(testutil::ReadFile(old_dir / "mysql-bin.000008"), "other");
}

using archfix::ArchiveWorld;

// One file goes through a whole partial failure: stored on a, refused by b, retried on b alone,
// then cleared from staging. The same archiver is then switched off and its job deleted, so the
// later checks build on the state the earlier ones leave.
TEST(ArchiverUploader, FailedStorageRetriedAloneThenEverythingCleanedUp) {
  ArchiveWorld w;
  // Storage b cannot take files: its folder is a plain file.
  fs::remove_all(w.Root(w.b));
  // With a plain file in place of the root no folder can be created under it, whatever rights the
  // test process has; removing permissions would not stop a process running as root.
  testutil::WriteFile(w.Root(w.b), "not a folder");
  w.f.r->SyncArchivers();
  ASSERT_TRUE(w.f.r->ArchiverStatus(w.job.id).second);
  // The staging folder may appear some time after SyncArchivers returns, so the test polls for it
  // before dropping a file there.
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(w.Stage()); }));
  const std::string content(200000, 'x');
  testutil::WriteFile(w.Stage() / "f.000001", content);

  std::vector<store::LogFile> files;
  // A failed query counts as an empty list and the wait goes on. The record is expected although b
  // fails: one stored copy is enough to create it.
  ASSERT_TRUE(WaitFor([&] {
    auto l = w.f.db->ListLogFiles(w.job.uuid);
    files = l ? *l : std::vector<store::LogFile>{};
    return !files.empty();
  }));
  ASSERT_EQ(files.size(), 1u);
  const store::LogFile rec = files[0];
  // The day in the path comes from the log's first event, second 1700000000 or 2023-11-14 22:13:20
  // UTC, not from the day the test runs. The suffixes follow the order of encoding: gzip first,
  // then encryption.
  EXPECT_EQ(rec.path, "orders-" + std::to_string(w.job.id) + "/fake/20231114/f.000001.gz.age");
  EXPECT_EQ(rec.compression, "gzip");
  EXPECT_TRUE(rec.encrypted);
  // The recorded size is that of the log as received, 200000 bytes, not that of the compressed and
  // encrypted file.
  EXPECT_EQ(rec.size_bytes, static_cast<int64_t>(content.size()));
  ASSERT_EQ(rec.locations.size(), 2u);
  // Index 0 is a and index 1 is b here and in the checks after the retry.
  EXPECT_EQ(rec.locations[0].status, "ok");
  EXPECT_EQ(rec.locations[1].status, "failed");
  // The record can become visible before the status is updated, so the error gets a wait of its
  // own.
  ASSERT_TRUE(WaitFor([&] { return !w.f.r->ArchiverStatus(w.job.id).first.upload_error.empty(); }));
  auto st = w.f.r->ArchiverStatus(w.job.id).first;
  EXPECT_THAT(st.upload_error, HasSubstr("f.000001: b: "));
  EXPECT_EQ(st.pending_files, 1);
  // As long as one storage lacks its copy both files have to stay: the received log, and the
  // encoded form that the retry can upload without encoding again.
  EXPECT_TRUE(fs::exists(w.Stage() / "f.000001"));
  EXPECT_TRUE(fs::exists(w.Stage() / ".enc" / "f.000001.stored"));

  // The copy on a is taken away by hand: a retry that uploaded everywhere again would bring it back.
  fs::remove(w.Root(w.a) / rec.path);
  // The copy on a had to go before b is repaired. A retry may start as soon as b works, and would
  // otherwise finish before the removal could prove anything.
  fs::remove(w.Root(w.b));
  fs::create_directories(w.Root(w.b));
  // The staged log disappears after the last missing copy is stored, which makes it the sign that
  // the retry is complete.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(w.Stage() / "f.000001"); }));
  auto after = w.f.db->ListLogFiles(w.job.uuid);
  ASSERT_TRUE(after && after->size() == 1u);
  ASSERT_EQ((*after)[0].locations.size(), 2u);
  EXPECT_EQ((*after)[0].locations[1].status, "ok");
  EXPECT_FALSE(fs::exists(w.Root(w.a) / rec.path));
  ASSERT_TRUE(fs::exists(w.Root(w.b) / rec.path));
  EXPECT_FALSE(fs::exists(w.Stage() / ".enc" / "f.000001.stored"));

  // The copy on b decodes to the bytes received.
  auto in = base::FileReader::Open((w.Root(w.b) / rec.path).string());
  ASSERT_TRUE(in);
  // The word, the flag and the passphrase have to match what the job used for encoding. The reader
  // works on **in, so in has to stay open until dec is closed.
  auto dec = pipeline::NewReader(**in, "gzip", true, "correct horse");
  ASSERT_TRUE(dec) << dec.error().Message();
  auto all = base::ReadAll(*dec->reader);
  dec->close();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, content);

  // Clearing the staged file and updating the status are separate steps, so the test polls until
  // the counter and the error agree with the empty folder.
  ASSERT_TRUE(WaitFor([&] {
    auto s = w.f.r->ArchiverStatus(w.job.id).first;
    return s.pending_files == 0 && s.upload_error.empty();
  }));
  st = w.f.r->ArchiverStatus(w.job.id).first;
  EXPECT_EQ(st.last_archived, "f.000001");
  // The stream's last event is 60 seconds after the first one at 1700000000, and archived_until
  // follows the event time, not the time of the upload.
  EXPECT_EQ(st.archived_until, At(1700000060));

  // Switching archiving off stops and releases the archiver (the password masked in its log) and
  // keeps the staging folder; deleting the job removes it.
  w.job.options.binlog_archive = false;
  ASSERT_TRUE(w.f.db->UpdateJob(w.job));
  // Changing the job in the database does not stop anything by itself. SyncArchivers compares the
  // jobs with the running archivers, and the checks right after it rely on the archiver being
  // stopped and released when it returns.
  w.f.r->SyncArchivers();
  EXPECT_FALSE(w.f.r->ArchiverStatus(w.job.id).second);
  EXPECT_EQ(w.fake.released.load(), 1);
  EXPECT_TRUE(fs::is_directory(w.Stage()));
  const std::string log = testutil::ReadFile(w.f.r->ArchiveLogPath(w.job.id));
  EXPECT_THAT(log, HasSubstr("Fake log archiving stopped"));
  EXPECT_THAT(log, HasSubstr("Archiving f.000001 FAILED (retrying in "));
  EXPECT_THAT(log, HasSubstr("released"));
  ASSERT_TRUE(w.f.db->DeleteJob(w.job.id));
  // Two neighbours that the clean-up must leave alone: fake-x1 has no numeric job id, and
  // other-999999 has an unknown id but a prefix that is not the archiver's name.
  testutil::WriteFile(fs::path(w.f.r->data_dir) / "staging" / "fake-x1" / "keep", "k");
  testutil::WriteFile(fs::path(w.f.r->data_dir) / "staging" / "other-999999" / "keep", "k");
  w.f.r->log_archiver_of = [&](std::string_view) -> const engine::LogArchiver* { return &w.fake; };
  // The copy takes over binlog_archive = false, so it starts no archiver. A new uuid and a cleared
  // id keep it from claiming the identity of the job just deleted.
  store::Job other = w.job;
  other.id = 0;
  other.name = "Other";
  other.uuid = newUUID();
  ASSERT_TRUE(w.f.db->CreateJob(other));
  w.f.r->SyncArchivers();
  // DeleteJob works on the database alone; the orphaned folder goes with the next SyncArchivers.
  EXPECT_FALSE(fs::exists(w.Stage()));
  EXPECT_TRUE(fs::exists(fs::path(w.f.r->data_dir) / "staging" / "fake-x1"));
  EXPECT_TRUE(fs::exists(fs::path(w.f.r->data_dir) / "staging" / "other-999999"));
}

TEST(ArchiverUploader, LostEncodedCopyIsFetchedBackAndNothingIsRecordedWhenEveryStorageFails) {
  ArchiveWorld w;
  fs::remove_all(w.Root(w.b));
  testutil::WriteFile(w.Root(w.b), "not a folder");
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(w.Stage()); }));
  const std::string content = "binary log bytes " + std::string(5000, 'y');
  testutil::WriteFile(w.Stage() / "f.000002", content);
  ASSERT_TRUE(WaitFor([&] {
    auto l = w.f.db->ListLogFiles(w.job.uuid);
    return l && !l->empty();
  }));
  // The encoded copy vanishes between attempts: the retry takes it from a, checks it, stores it on b.
  const fs::path enc = w.Stage() / ".enc" / "f.000002.stored";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(enc); }));
  // This happens while b still fails. Were b repaired first, the retry could finish from the
  // encoded copy and the fetch from a would not be exercised.
  fs::remove(enc);
  fs::remove(w.Root(w.b));
  fs::create_directories(w.Root(w.b));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(w.Stage() / "f.000002"); }));
  auto rec = (*w.f.db->ListLogFiles(w.job.uuid))[0];
  EXPECT_EQ(rec.locations[1].status, "ok");
  auto in = base::FileReader::Open((w.Root(w.b) / rec.path).string());
  ASSERT_TRUE(in);
  auto dec = pipeline::NewReader(**in, "gzip", true, "correct horse");
  ASSERT_TRUE(dec);
  auto all = base::ReadAll(*dec->reader);
  dec->close();
  // A failed read becomes an empty string and shows up as a mismatch, so no separate check of the
  // result is needed.
  EXPECT_EQ(all.value_or(""), content);

  // A file the stream marks as not worth storing is handed back without a record (before a file
  // that waits for a retry, which would hold it back).
  testutil::WriteFile(w.Stage() / "skip.000001", "nothing");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(w.Stage() / "skip.000001"); }));
  // The count is still that of f.000002. Leaving the staging folder therefore does not imply a
  // record, and a file handed back unrecorded must not add one.
  EXPECT_EQ(w.f.db->ListLogFiles(w.job.uuid)->size(), 1u);

  // With every storage failing nothing is recorded and no encoded copy is kept.
  for (const auto* s : {&w.a, &w.b}) {
    fs::remove_all(w.Root(*s));
    testutil::WriteFile(w.Root(*s), "not a folder");
  }
  testutil::WriteFile(w.Stage() / "f.000003", "third");
  // The text must name f.000003 below, so the earlier error of f.000002 has to be cleared by now;
  // otherwise this wait would end at once with the old text.
  ASSERT_TRUE(WaitFor([&] { return !w.f.r->ArchiverStatus(w.job.id).first.upload_error.empty(); }));
  auto st = w.f.r->ArchiverStatus(w.job.id).first;
  EXPECT_THAT(st.upload_error, HasSubstr("f.000003: a: "));
  // The failures of one file are joined with "; ", so the status names both storages and not just
  // the last one tried.
  EXPECT_THAT(st.upload_error, HasSubstr("; b: "));
  // This is where total failure differs from partial failure: a record without any stored copy
  // would claim an archived log that nobody can read, so the received file in staging stays the
  // one source.
  EXPECT_EQ(w.f.db->ListLogFiles(w.job.uuid)->size(), 1u);
  EXPECT_FALSE(fs::exists(w.Stage() / ".enc" / "f.000003.stored"));
  EXPECT_TRUE(fs::exists(w.Stage() / "f.000003"));
}

TEST(ArchiverUploader, EncryptingJobWithoutItsPassphraseStoresNothing) {
  ArchiveWorld w;
  w.job.passphrase.clear();
  ASSERT_TRUE(w.f.db->UpdateJob(w.job));
  // The job is read back to confirm the precondition: the database must hold encrypt set with an
  // empty passphrase, or the refusal would be tested on a different kind of job.
  auto job = w.f.db->GetJob(w.job.id);
  ASSERT_TRUE(job && job->encrypt && job->passphrase.empty());
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(w.Stage()); }));
  testutil::WriteFile(w.Stage() / "f.000004", "secret rows");
  ASSERT_TRUE(WaitFor([&] { return !w.f.r->ArchiverStatus(w.job.id).first.upload_error.empty(); }));
  EXPECT_THAT(w.f.r->ArchiverStatus(w.job.id).first.upload_error,
              HasSubstr("this job encrypts its backups but its passphrase cannot be read"));
  EXPECT_TRUE(w.f.db->ListLogFiles(w.job.uuid)->empty());
  // An empty root proves more than the missing record does: not even an unencrypted or partial
  // file, or a folder for one, reached a storage.
  for (const auto* s : {&w.a, &w.b}) EXPECT_TRUE(fs::is_empty(w.Root(*s))) << s->name;
}

TEST(ArchiverUploader, SameNameSameSecondGetsAFreePathEachTime) {
  ArchiveWorld w;
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(w.Stage()); }));
  // Three different files, all called f.000001 with the same first event second.
  for (int i = 0; i < 3; ++i) {
    testutil::WriteFile(w.Stage() / "f.000001", "content number " + std::to_string(i));
    // Both conditions are needed. The next round writes the same staging name, so going on before
    // the file is gone would replace a log that is still being handled.
    ASSERT_TRUE(WaitFor([&] {
      auto l = w.f.db->ListLogFiles(w.job.uuid);
      return l && l->size() == static_cast<size_t>(i + 1) && !fs::exists(w.Stage() / "f.000001");
    }));
  }
  auto files = w.f.db->ListLogFiles(w.job.uuid);
  ASSERT_TRUE(files && files->size() == 3u);
  const std::string dir = "orders-" + std::to_string(w.job.id) + "/fake/20231114/";
  // The plain name is used first, then the name with the first event second, then that with a
  // counter starting at 2. Each step applies when the path before it is already taken.
  EXPECT_EQ((*files)[0].path, dir + "f.000001.gz.age");
  EXPECT_EQ((*files)[1].path, dir + "f.000001-1700000000.gz.age");
  EXPECT_EQ((*files)[2].path, dir + "f.000001-1700000000-2.gz.age");
  // Distinct paths alone would not show which bytes they hold; decoding all three proves that no
  // later file replaced an earlier one.
  for (int i = 0; i < 3; ++i) {
    auto in = base::FileReader::Open((w.Root(w.a) / (*files)[i].path).string());
    ASSERT_TRUE(in);
    auto dec = pipeline::NewReader(**in, "gzip", true, "correct horse");
    ASSERT_TRUE(dec);
    auto all = base::ReadAll(*dec->reader);
    dec->close();
    EXPECT_EQ(all.value_or(""), "content number " + std::to_string(i));
  }
}

TEST(ArchiverUploader, ChangedStagingFolderIsDrainedIntoTheNewOne) {
  ArchiveWorld w;
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(w.Stage()); }));
  // With the archiver stopped, nobody can take f.000009 from the old folder. It can then reach the
  // archive only by being drained into the new one.
  w.f.r->StopArchiver(w.job.id);
  // A file still waiting when the setting changes.
  testutil::WriteFile(w.Stage() / "f.000009", "waiting");
  const fs::path moved = w.f.dir.path() / "elsewhere";
  w.f.SetSettings([&](store::Settings& s) { s.staging_dir = moved.string(); });
  w.f.r->SyncArchivers();
  ASSERT_TRUE(WaitFor([&] {
    auto l = w.f.db->ListLogFiles(w.job.uuid);
    return l && l->size() == 1u && (*l)[0].file_name == "f.000009";
  }));
  EXPECT_FALSE(fs::exists(w.Stage()));
  // A configured staging directory gets a brevane-staging folder of its own, with one folder per
  // job named after the archiver and the job id.
  EXPECT_TRUE(fs::is_directory(moved / "brevane-staging" / ("fake-" + std::to_string(w.job.id))));
}

TEST(ArchiverRegistry, RequestsNeedARunningArchiver) {
  ArchiveWorld w;
  // SyncArchivers has not run yet, so the job is set up for archiving but has no archiver.
  // Requests must answer with an error and not start one.
  EXPECT_EQ(w.f.r->RotateLog(w.job.id).error().Message(), "log archiving is not enabled for this job");
  EXPECT_EQ(w.f.r->RestartArchiver(w.job.id).error().Message(), "log archiving is not enabled for this job");
  EXPECT_FALSE(w.f.r->ArchiverStatus(w.job.id).second);
  // A disabled job gets none; the path of the log does not depend on it.
  w.job.enabled = false;
  ASSERT_TRUE(w.f.db->UpdateJob(w.job));
  w.f.r->SyncArchivers();
  EXPECT_TRUE(w.f.r->ArchiverStatuses().empty());
  EXPECT_EQ(w.f.r->ArchiveLogPath(w.job.id),
            (fs::path(w.f.r->data_dir) / "logs" / ("fake-" + std::to_string(w.job.id) + ".log")).string());
  // An unknown job still gets a path, with the prefix binlog where a known job has its archiver's
  // name, here fake.
  EXPECT_EQ(w.f.r->ArchiveLogPath(999999),
            (fs::path(w.f.r->data_dir) / "logs" / "binlog-999999.log").string());
}

TEST(ArchiverStatus, AnErrorClearsItselfAfterAMinuteOfStreamingWithARecentCheck) {
  struct Case {
    std::chrono::seconds since;    // streaming for
    std::chrono::seconds checked;  // last check ago
    const char* state;
    bool cleared;
  };
  // The first row meets every condition and each other row breaks one of them: streaming for less
  // than a minute (59 s), a check that is too old (31 s), or a state other than streaming.
  const Case cases[] = {{61s, 1s, "streaming", true},
                        {59s, 1s, "streaming", false},
                        {61s, 31s, "streaming", false},
                        {61s, 1s, "retrying", false}};
  for (const auto& c : cases) {
    archiver a;
    const auto now = Clock::now();
    a.st.state = c.state;
    a.st.error = "cannot connect";
    a.st.error_at = now - 100s;
    a.st.since = now - c.since;
    a.fails = 3;
    a.notified = true;
    // The callback supplies the recent check and the decision falls within the same call, after
    // the callback has changed the status. No timer is involved, so the result can be read at
    // once.
    a.set([&](engine::LogStatus& s) { s.checked_at = now - c.checked; });
    EXPECT_EQ(a.st.error.empty(), c.cleared) << c.since.count() << " " << c.checked.count() << " " << c.state;
    // The failure count and the notified mark belong to the error and are reset with it; left
    // behind, they would make the next failure look like a continuation of this one.
    EXPECT_EQ(a.fails == 0 && !a.notified, c.cleared);
  }
  // A change that empties the error itself leaves the count alone.
  archiver a;
  a.fails = 2;
  // The error is already empty when the callback returns, so the clearing rule has nothing to do
  // and the count of 2 survives.
  a.set([](engine::LogStatus& s) { s.error.clear(); });
  EXPECT_EQ(a.fails, 2);
}

// A failure that was notified and clears by a minute of streaming closes its incident with one
// recovery; one that was never notified sends nothing.
TEST(ArchiverStatus, ANotifiedFailureThatClearsSendsItsRecoveryOnce) {
  for (const bool was_notified : {true, false}) {
    SCOPED_TRACE(was_notified ? "notified" : "not notified");
    ArchiveWorld w;
    archiver a;
    a.r = w.f.r.get();
    a.jobID = w.job.id;
    // This name reaches the event twice: as its kind "binlog" and, capitalised, at the start of
    // its title.
    a.info.name = "binlog";
    const auto now = Clock::now();
    a.st.state = "streaming";
    a.st.error = "cannot connect";
    a.st.since = now - 61s;
    a.fails = 3;
    a.notified = was_notified;
    a.set([&](engine::LogStatus& s) { s.checked_at = now; });
    // The second call finds no error and no notified mark any more. It is there to show that an
    // update after the recovery does not send it again.
    a.set([&](engine::LogStatus& s) { s.checked_at = Clock::now(); });
    auto events = w.f.notes.Events();
    if (!was_notified) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "binlog");
    EXPECT_EQ(events[0].status, "recovered");
    EXPECT_EQ(events[0].job_id, w.job.id);
    EXPECT_EQ(events[0].title, "Binlog archiving works again: Orders");
  }
}

TEST(ArchiverRegistry, RestartRequestStartsANewSessionWithoutCountingAFailure) {
  ArchiveWorld w;
  w.f.r->SyncArchivers();
  // The session must be up before the restart is requested, or the test would see the first start
  // and not a restart.
  ASSERT_TRUE(WaitFor([&] { return w.f.r->ArchiverStatus(w.job.id).first.state == "streaming"; }));
  ASSERT_TRUE(w.f.r->RestartArchiver(w.job.id));
  // The log line is the lasting sign of the restart; the state may be back at "streaming" before a
  // poll could notice any change.
  ASSERT_TRUE(WaitFor([&] {
    return testutil::ReadFile(w.f.r->ArchiveLogPath(w.job.id)).find("Restarting the fake log stream") !=
           std::string::npos;
  }));
  auto st = w.f.r->ArchiverStatus(w.job.id).first;
  // A restart on request is not a failure: it must not raise the counter, leave an error or send a
  // notification.
  EXPECT_EQ(st.restarts, 0);
  EXPECT_TRUE(st.error.empty());
  EXPECT_TRUE(w.f.notes.Events().empty());
  ASSERT_TRUE(w.f.r->RotateLog(w.job.id));
  auto all = w.f.r->ArchiverStatuses();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].job_name, "Orders");
  EXPECT_EQ(all[0].log, "fake log");
}

TEST(DeleteJobLogs, AnUnreachableStorageKeepsItsCopyAndTheRecord) {
  ArchiveWorld w;
  store::LogFile f;
  f.job_id = w.job.id;
  f.job_uuid = w.job.uuid;
  f.file_name = "f.000001";
  f.path = "orders/fake/20240101/f.000001";
  // Real files are written on both storages, so a deletion can be checked on disk as well as in
  // the record.
  for (const auto* s : {&w.a, &w.b}) {
    store::LogLocation l;
    l.storage_id = s->id;
    l.storage_name = s->name;
    l.storage_type = "local";
    l.status = "ok";
    f.locations.push_back(l);
    testutil::WriteFile(w.Root(*s) / f.path, "log");
  }
  ASSERT_TRUE(w.f.db->AddLogFile(f));
  fs::remove_all(w.Root(w.b));
  testutil::WriteFile(w.Root(w.b), "not a folder");
  auto res = w.f.r->DeleteJobLogs(base::Background(), w.job.uuid);
  // The call reports the failure of b but still removes what it can reach. Stopping at the first
  // error would leave the result depending on the order of the storages.
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Message(), HasSubstr("b f.000001: "));
  EXPECT_FALSE(fs::exists(w.Root(w.a) / f.path));
  auto left = w.f.db->ListLogFiles(w.job.uuid);
  ASSERT_TRUE(left && left->size() == 1u);
  // The deleted copy on a is dropped from the record while b's stays, so a later call knows
  // exactly what is left to delete.
  ASSERT_EQ((*left)[0].locations.size(), 1u);
  EXPECT_EQ((*left)[0].locations[0].storage_name, "b");

  fs::remove(w.Root(w.b));
  testutil::WriteFile(w.Root(w.b) / f.path, "log");
  res = w.f.r->DeleteJobLogs(base::Background(), w.job.uuid);
  ASSERT_TRUE(res) << res.error().Message();
  // One record with one remaining copy was finished by this call; the copy deleted by the failed
  // call before is not part of the count.
  EXPECT_EQ(*res, 1);
  EXPECT_FALSE(fs::exists(w.Root(w.b) / f.path));
  EXPECT_TRUE(w.f.db->ListLogFiles(w.job.uuid)->empty());
}

// ---- retention of archived logs ----

TEST(LogRetention, OlderThanTheOldestRunPerStorageKeepsPinnedAndInUse) {
  ArchiveWorld w;
  // Every file is added to both storages with the same age, so the differences between the results
  // come from the pin, the use mark and the storage's runs.
  auto add = [&](const std::string& name, std::optional<store::Json> pin) {
    store::LogFile f;
    f.job_id = w.job.id;
    f.job_uuid = w.job.uuid;
    f.job_name = w.job.name;
    f.file_name = name;
    f.path = "orders/fake/20240101/" + name;
    if (pin) f.meta["pinned"] = *pin;
    for (const auto* s : {&w.a, &w.b}) {
      store::LogLocation l;
      l.storage_id = s->id;
      l.storage_name = s->name;
      l.storage_type = "local";
      l.status = "ok";
      f.locations.push_back(l);
      testutil::WriteFile(w.Root(*s) / f.path, "log");
    }
    EXPECT_TRUE(w.f.db->AddLogFile(f));
    return f;
  };
  const auto plain = add("f.000001", {});
  const auto pinned = add("f.000002", store::Json(true));
  const auto text = add("f.000003", store::Json("true"));
  const auto used = add("f.000004", {});
  // The id counts as in use until release() is called, as it would be while a restore reads the
  // file; retention has to pass over it meanwhile.
  auto release = w.f.r->useLogFiles({used.id});

  // A successful run that started after every file was recorded, stored on a only.
  store::Run run;
  run.uuid = newUUID();
  run.job_id = w.job.id;
  run.job_name = w.job.name;
  run.method = "fake";
  run.status = store::RunStatus::kSuccess;
  // The start lies ahead because it is compared in whole seconds: a file recorded in the same
  // second as the start would count as not older and be kept.
  run.started_at = Clock::now() + 10s;
  run.dir_name = "r1";
  ASSERT_TRUE(w.f.db->CreateRun(run));
  // The cut-off is found per storage. With no run on b there is nothing to compare with there, so
  // b has to keep all four files.
  store::RunLocation loc = RunOn(run.id, w.a);
  ASSERT_TRUE(w.f.db->AddLocation(loc));

  auto lg = tasklog::Logger::WithoutFile();
  w.f.r->applyLogRetention(base::Background(), w.job, *lg);
  EXPECT_FALSE(fs::exists(w.Root(w.a) / plain.path));
  EXPECT_FALSE(fs::exists(w.Root(w.a) / text.path));
  EXPECT_TRUE(fs::exists(w.Root(w.a) / pinned.path));
  EXPECT_TRUE(fs::exists(w.Root(w.a) / used.path));
  for (const auto* f : {&plain, &pinned, &text, &used})
    EXPECT_TRUE(fs::exists(w.Root(w.b) / f->path)) << f->path;
  auto lines = lg->Tail(10);
  // A storage from which nothing was deleted writes no line, so b is silent. The 2 counts plain
  // and text; the pinned file and the one in use are left out.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      HasSubstr("Log retention on a: deleted 2 archived fake log file(s) older than the oldest kept backup"));
  auto files = w.f.db->ListLogFiles(w.job.uuid);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 4u);  // b still holds every file
  EXPECT_FALSE((*files)[0].OKOn(w.a.id));
  EXPECT_TRUE((*files)[0].OKOn(w.b.id));

  // Once b holds a run too, the last copies go and so do the records.
  release();
  loc = RunOn(run.id, w.b);
  ASSERT_TRUE(w.f.db->AddLocation(loc));
  w.f.r->applyLogRetention(base::Background(), w.job, *lg);
  files = w.f.db->ListLogFiles(w.job.uuid);
  ASSERT_TRUE(files);
  // All that remains is the pinned file: used was freed by release(), and the others lost their
  // last copy on b, which removes the record too.
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].file_name, "f.000002");
  EXPECT_FALSE(fs::exists(w.Root(w.a) / used.path));
  EXPECT_FALSE(fs::exists(w.Root(w.b) / plain.path));

  // A method without a log archiver says "log file".
  add("f.000005", {});
  w.f.r->log_archiver_of = [](std::string_view) -> const engine::LogArchiver* { return nullptr; };
  auto lg2 = tasklog::Logger::WithoutFile();
  w.f.r->applyLogRetention(base::Background(), w.job, *lg2);
  lines = lg2->Tail(10);
  // There is one line per storage, each counting just f.000005. The pinned file is passed over
  // again without being mentioned.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Log retention on a: deleted 1 archived log file file(s)"));
  EXPECT_THAT(lines[1], HasSubstr("Log retention on b: deleted 1 archived log file file(s)"));
}

}  // namespace
}  // namespace brevane::runner
