/*
 * These tests run the update records, the program-file swap, the snapshot rules and the start-up
 * logic on real files, with a temporary folder for each test that needs one. A restart is imitated
 * by saving a pending record and calling Boot::Start with the version said to be running; the
 * outcome is then read back from the last result and the pending record. Program files are mostly
 * short text files, so a swap shows in their content. The probe test needs a shell, and the schema
 * tests need the sqlite3 command-line tool.
 */
#include "internal/update/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/update/offline.h"
#include "tests/testutil.h"

namespace brevane::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Only a dot in the last path element starts an extension. In "/a.b/c" and "C:\dir.d\brevane" the
// dot belongs to a folder, so ".new" goes at the end. Both kinds of separator must be understood
// on whichever platform runs the test.
TEST(UpdateState, NewPathPutsNewBeforeTheExtension) {
  struct Case {
    const char* exe;
    const char* want;
  };
  const Case cases[] = {
      {"C:\\x\\brevane.exe", "C:\\x\\brevane.new.exe"},
      {"/opt/x/brevane", "/opt/x/brevane.new"},
      {"C:\\dir.d\\brevane", "C:\\dir.d\\brevane.new"},
      {"/a.b/c", "/a.b/c.new"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewPath(c.exe), c.want) << c.exe;
}

TEST(UpdateState, ReplaceBinaryKeepsTheOldFileAndNeverLosesTheProgram) {
  testutil::TempDir d;
  std::string exe = (d / "brevane").string();
  testutil::WriteFile(exe, "old");
  testutil::WriteFile(NewPath(exe), "new");
  // The swap is a rename, so it uses up the new file. The second ReplaceBinary call below relies
  // on that: it finds nothing at NewPath(exe) and has to fail without moving exe away.
  ASSERT_TRUE(ReplaceBinary(exe, NewPath(exe)));
  EXPECT_EQ(testutil::ReadFile(exe), "new");
  EXPECT_EQ(testutil::ReadFile(exe + ".old"), "old");
  Cleanup(exe);
  EXPECT_FALSE(fs::exists(exe + ".old"));
  // The new file missing: the program stays under its own name.
  auto st = ReplaceBinary(exe, NewPath(exe));
  ASSERT_FALSE(st);
  EXPECT_EQ(testutil::ReadFile(exe), "new");
  // No program file yet: the new one moves into place, no .old is made.
  std::string fresh = (d / "other").string();
  // The path has no program file yet, as on a first install, so there is nothing to give the
  // ".old" name to.
  testutil::WriteFile(NewPath(fresh), "n");
  ASSERT_TRUE(ReplaceBinary(fresh, NewPath(fresh)));
  EXPECT_EQ(testutil::ReadFile(fresh), "n");
  EXPECT_FALSE(fs::exists(fresh + ".old"));
}

TEST(UpdateState, RecordsEncodeTheirKeys) {
  State idle;
  idle.phase = "idle";
  // Empty strings, zero counts and empty lists are left out, while phase and started_at stay. An
  // unset TimePoint is the clock's epoch, yet it is written as year 1, the zero time of the
  // format.
  EXPECT_EQ(EncodeState(idle), R"({"phase":"idle","started_at":"0001-01-01T00:00:00Z"})");
  Result r;
  r.kind = "update";
  r.status = "success";
  r.from_version = "1.0.0";
  r.to_version = "1.0.1";
  std::string j = EncodeResult(r);
  for (const char* key : {"\"kind\"", "\"status\"", "\"from_version\"", "\"to_version\"", "\"finished_at\""})
    EXPECT_NE(j.find(key), std::string::npos) << key;
  // Fields left empty, and notified while false, must not appear as keys at all.
  for (const char* key : {"\"message\"", "\"snapshot\"", "\"by\"", "\"notified\""})
    EXPECT_EQ(j.find(key), std::string::npos) << key;
  Pending p;
  p.kind = "update";
  p.deferred = {{7, "full"}};
  p.started_at = std::chrono::system_clock::now();
  auto back = DecodePending(EncodePending(p)).value();
  EXPECT_EQ(back.deferred.size(), 1u);
  EXPECT_EQ(back.deferred[0].job_id, 7);
  // The difference is cut to whole microseconds, so the round trip may lose less than one
  // microsecond and still pass.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(back.started_at - p.started_at).count(), 0);
}

TEST(UpdateState, StateFilesReadAndAnnounce) {
  testutil::TempDir d;
  std::string data = d.str();
  EXPECT_FALSE(LoadResult(data));
  // A missing record is a success holding an empty optional, hence value() before the test. The
  // broken file below makes the Result itself false, so callers can tell "nothing pending" from
  // "unreadable".
  EXPECT_FALSE(LoadPending(data).value());
  testutil::WriteFile(fs::path(Dir(data)) / "pending.json", "{broken");
  EXPECT_FALSE(LoadPending(data));
  ClearPending(data);
  Result r;
  r.kind = "update";
  r.status = "success";
  // At 25 hours the result is past the 24-hour limit: it is not announced, but it is marked as
  // notified all the same, so a later call does not look at it again.
  r.finished_at = std::chrono::system_clock::now() - hours(25);
  ASSERT_TRUE(SaveResult(data, r));
  EXPECT_FALSE(TakeResultToAnnounce(data, std::chrono::system_clock::now()));
  EXPECT_TRUE(LoadResult(data)->notified);
  // SaveResult takes r by value and the mark was set in the stored file, so r.notified is still
  // false here and saving it makes the result announceable again. At one hour old it is returned
  // once; the second take finds the mark.
  r.finished_at = std::chrono::system_clock::now() - hours(1);
  ASSERT_TRUE(SaveResult(data, r));
  EXPECT_TRUE(TakeResultToAnnounce(data, std::chrono::system_clock::now()));
  EXPECT_FALSE(TakeResultToAnnounce(data, std::chrono::system_clock::now()));
  // The mode is exactly 0640: the group may read the file, and others have no access.
  EXPECT_EQ(fs::status(fs::path(Dir(data)) / "last.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(UpdateState, PreviousVersionNeedsTheProgramCopy) {
  testutil::TempDir d;
  testutil::WriteFile(d / "prog", "x");
  ASSERT_TRUE(SavePrevious(d.str(), (d / "prog").string(), "1.2.3"));
  EXPECT_EQ(PreviousVersion(d.str()), "1.2.3");
  // The stored version text alone is not enough: without the program copy there is nothing to go
  // back to, so the version must read as empty.
  fs::remove(PreviousExe(d.str()));
  EXPECT_EQ(PreviousVersion(d.str()), "");
}

TEST(UpdateState, PruneKeepsTheNewestSnapshots) {
  testutil::TempDir d;
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 5; ++i) {
    auto p = fs::path(Dir(d.str())) / ("brevane-1.0." + std::to_string(i) + "-x.db");
    testutil::WriteFile(p, "s");
    // Ages run from 10 hours for i = 0 down to 6 hours for i = 4. Keeping three leaves i = 2, 3
    // and 4, at 8, 7 and 6 hours. Names and times give the same order.
    fs::last_write_time(p, now - hours(10 - i));
  }
  // Written last, so it is the newest file of the folder. If it counted as a snapshot, it would
  // take one of the three places and i = 2 would be removed.
  testutil::WriteFile(fs::path(Dir(d.str())) / "last.json", "{}");
  PruneSnapshots(d.str(), 3);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fs::exists(fs::path(Dir(d.str())) / ("brevane-1.0." + std::to_string(i) + "-x.db")), i >= 2)
        << i;
  EXPECT_TRUE(fs::exists(fs::path(Dir(d.str())) / "last.json"));
}

TEST(UpdateState, ProbeWantsExactlyTheVersion) {
  testutil::TempDir d;
  auto prog = d / "prog";
  // The script ignores its arguments and prints the same line for any command, which is enough to
  // stand in for a program asked for its version.
  testutil::WriteFile(prog, "#!/bin/sh\necho 'Brevane 1.12.10'\n");
  ::chmod(prog.c_str(), 0755);
  auto ctx = base::Background();
  EXPECT_TRUE(Probe(ctx, prog.string(), "1.12.10"));
  // 1.12.1 is a prefix of 1.12.10, so a search for the expected text within the output would
  // wrongly accept this program.
  auto wrong = Probe(ctx, prog.string(), "1.12.1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "the downloaded binary reports \"Brevane 1.12.10\", expected version 1.12.1");
  // A program that exits with an error is reported with its exit status and what it wrote to
  // stderr, joined on one line without the trailing newline.
  testutil::WriteFile(prog, "#!/bin/sh\necho broken >&2\nexit 3\n");
  auto fails = Probe(ctx, prog.string(), "1.12.10");
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().Message(),
            "the downloaded binary does not run on this machine: exit status 3 broken");
}

TEST(UpdateState, ADowngradeNeedsTheSnapshotOfTheOlderVersion) {
  testutil::TempDir d;
  std::string data = d.str();
  // The target is newer than the running version, so no snapshot is asked for, although the folder
  // holds none.
  EXPECT_EQ(DowngradeProblem(data, "1.2.0", "1.3.0"), "");
  EXPECT_EQ(
      DowngradeProblem(data, "1.2.0", "1.1.0"),
      "Brevane 1.1.0 cannot read the catalogue of 1.2.0, and no catalogue snapshot from before its update is "
      "kept: the older version is not installed");
  // All four names begin with "brevane-1.1.0-", but only the first two are snapshots of 1.1.0
  // taken before an update. The later before-rollback copy and the one of 1.1.0-rc.1 must be
  // passed over, which leaves 20260301 as the newest. The files hold no database, so the choice
  // cannot depend on opening them.
  for (const char* name :
       {"brevane-1.1.0-20260101-010101.db", "brevane-1.1.0-20260301-010101.db",
        "brevane-1.1.0-20260401-010101-before-rollback.db", "brevane-1.1.0-rc.1-20260501-010101.db"})
    testutil::WriteFile(fs::path(Dir(data)) / name, "s");
  EXPECT_EQ(SnapshotOf(data, "1.1.0"), (fs::path(Dir(data)) / "brevane-1.1.0-20260301-010101.db").string());
  EXPECT_EQ(DowngradeProblem(data, "1.2.0", "1.1.0"), "");
  EXPECT_EQ(SnapshotOf(data, "1.0.0"), "");
}

// A catalogue file of a schema version, as SQLite writes it.
void Catalogue(const fs::path& path, int schema) {
  fs::create_directories(path.parent_path());
  std::string cmd = "sqlite3 '" + path.string() +
                    "' 'CREATE TABLE t(i); PRAGMA user_version=" + std::to_string(schema) + ";'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// An older version keeps the current catalogue when it reads its schema (the snapshot taken when
// that version was updated says which it reads); otherwise its install would put that snapshot
// back, and the plan says what is lost and since when.
TEST(UpdateState, AnOlderVersionKeepsTheCatalogueItCanRead) {
  testutil::TempDir d;
  std::string data = d.str(), db = (d / "brevane.db").string();
  // The time in the name is the source of the date in the loss text: 20260301-010203 becomes
  // 2026-03-01 01:02:03.
  const fs::path snap = fs::path(Dir(data)) / "brevane-1.1.0-20260301-010203.db";
  Catalogue(db, 22);
  struct Case {
    int old_schema;
    bool keeps;
  };
  // The current catalogue has schema 22. An older version whose snapshot has 22 or 23 can read it
  // and keeps it; with 21 it is behind, so the plan names the snapshot to put back and what that
  // loses.
  for (const Case c : {Case{22, true}, Case{23, true}, Case{21, false}}) {
    SCOPED_TRACE(c.old_schema);
    fs::remove(snap);
    Catalogue(snap, c.old_schema);
    auto plan = PlanOlderInstall(data, db, "1.2.0", "1.1.0");
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->keeps_catalogue, c.keeps);
    if (c.keeps) {
      EXPECT_EQ(plan->snapshot, "");
      EXPECT_EQ(plan->loss, "");
    } else {
      EXPECT_EQ(plan->snapshot, snap.string());
      EXPECT_EQ(plan->loss,
                "Brevane 1.1.0 cannot read the catalogue of 1.2.0 (schema 22; 1.1.0 reads schema 21): "
                "installing it puts back the catalogue snapshot taken when 1.1.0 was updated, on "
                "2026-03-01 01:02:03, and everything changed since then is lost (backup runs, jobs, servers, "
                "storages, notifications, settings, users and API tokens)");
    }
  }
  // A newer version never touches the catalogue; an older one without a snapshot is refused.
  EXPECT_TRUE(PlanOlderInstall(data, db, "1.2.0", "1.3.0").value().keeps_catalogue);
  // No snapshot of 1.0.0 exists, so planning fails, with the same text that DowngradeProblem gives
  // for this pair.
  auto none = PlanOlderInstall(data, db, "1.2.0", "1.0.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), DowngradeProblem(data, "1.2.0", "1.0.0"));
}

TEST(UpdateBoot, AConfirmedOlderInstallIsRecordedAsSuchNotAsARollback) {
  testutil::TempDir d;
  std::string data = d.str(), exe = (d / "brevane").string();
  Pending p;
  p.kind = "update";
  p.from_version = "1.12.0";
  p.to_version = "1.11.1";
  p.by = "ann";
  p.snapshot = (d / "snap.db").string();
  // This flag, not a comparison made at start-up, is what the record carries across the restart.
  // The kind remains "update", so the result must not read as a rollback.
  p.older_install = true;
  ASSERT_TRUE(SavePending(data, p));
  // The running version equals to_version, which makes the record active. No file exists at exe,
  // and confirming the install does not need one.
  Boot b = Boot::Start(data, "1.11.1", exe);
  ASSERT_TRUE(b.Active());
  b.Healthy();
  auto r = LoadResult(data);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, "update");
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(r->message, "install of an older version (1.12.0 \xe2\x86\x92 1.11.1)");
  EXPECT_EQ(r->snapshot, p.snapshot);
}

TEST(UpdateBoot, CountsStartsAndClearsRecordsOfOtherVersions) {
  testutil::TempDir d;
  std::string data = d.str(), exe = (d / "brevane").string();
  Pending p;
  p.kind = "update";
  p.from_version = "1.11.1";
  p.to_version = "1.12.0";
  p.by = "ann";
  p.deferred = {{3, "full"}};
  ASSERT_TRUE(SavePending(data, p));
  // Each Boot stands for one process start: it reads the record, adds one to attempts and saves
  // it. Starts 1 to 3 are within the limit, and the fourth is the first with more than 3 attempts,
  // so only there does GaveUp hold.
  for (int i = 1; i <= 4; ++i) {
    Boot b = Boot::Start(data, "1.12.0", exe);
    EXPECT_TRUE(b.Active());
    EXPECT_EQ(b.Attempts(), i);
    EXPECT_EQ(b.GaveUp(), i == 4);
  }
  // This is the fifth start, past the limit, yet Healthy still confirms the update. The first call
  // hands out the one postponed backup and settles the boot, so the second returns nothing and the
  // backup cannot be run twice.
  Boot ok = Boot::Start(data, "1.12.0", exe);
  EXPECT_EQ(ok.Healthy().size(), 1u);
  EXPECT_TRUE(ok.Healthy().empty());
  EXPECT_EQ(LoadResult(data)->status, "success");
  EXPECT_FALSE(LoadPending(data).value());

  ASSERT_TRUE(SavePending(data, p));
  // The running version is from_version, so the swap did not take effect. The record is cleared
  // and the attempt recorded, with no rollback.
  Boot old = Boot::Start(data, "1.11.1", exe);
  EXPECT_FALSE(old.Active());
  EXPECT_EQ(LoadResult(data)->message, "the new binary was not installed; still running 1.11.1");
  EXPECT_FALSE(LoadPending(data).value());

  ASSERT_TRUE(SaveResult(data, Result{"update", "success", "a", "b", "", "", "", {}, false}));
  ASSERT_TRUE(SavePending(data, p));
  // 1.10.0 is neither end of the recorded update, so the record says nothing about this program
  // and is dropped. The "a" saved above must survive, which shows that the last result was not
  // overwritten.
  Boot other = Boot::Start(data, "1.10.0", exe);
  EXPECT_FALSE(other.Active());
  EXPECT_EQ(LoadResult(data)->from_version, "a");
  EXPECT_FALSE(LoadPending(data).value());
}

TEST(UpdateBoot, AnAgentRollbackPutsBackOnlyTheProgram) {
  testutil::TempDir d;
  std::string data = d.str(), exe = (d / "bin" / "brevane").string();
  testutil::WriteFile(exe, "old");
  // The order matters: the copy is taken while exe still holds "old", and only then is exe
  // overwritten as an update would do.
  ASSERT_TRUE(SavePrevious(data, exe, "1.0.0"));
  testutil::WriteFile(exe, "new");
  Pending p;
  p.kind = "update";
  p.from_version = "1.0.0";
  p.to_version = "1.0.1";
  p.exe = exe;
  p.previous = PreviousExe(data);
  // Start adds one to this, giving 4, the first count above the limit. The record has no snapshot
  // and no db_path, so the rollback has only the program file to put back.
  p.attempts = 3;
  ASSERT_TRUE(SavePending(data, p));
  Boot b = Boot::Start(data, "1.0.1", exe);
  auto r = b.Fail("it failed to start 3 times");
  ASSERT_TRUE(r);
  // The Result being true means the rollback worked; the value inside asks the caller to start the
  // program file again, as this process still runs the version given up.
  EXPECT_TRUE(*r);
  EXPECT_EQ(testutil::ReadFile(exe), "old");
  EXPECT_EQ(LoadResult(data)->message,
            "Brevane 1.0.1 did not start (it failed to start 3 times) \xe2\x80\x94 1.0.0 was restored "
            "automatically");
}

// Each refusal clears the obstacle of the one before: first no previous version is kept, then the
// last update is marked failed, then its snapshot file is absent.
TEST(UpdateOffline, RollbackInformationAndRefusals) {
  testutil::TempDir d;
  std::string data = d.str();
  Offline off{"1.0.1", data, (d / "brevane.db").string(), (d / "brevane").string(), nullptr, {}, {}, nullptr};
  auto none = off.Rollback("brevane update -rollback");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "rollback is not possible: no previous version is kept");
  testutil::WriteFile(d / "brevane", "x");
  ASSERT_TRUE(SavePrevious(data, (d / "brevane").string(), "1.0.0"));
  ASSERT_TRUE(SaveResult(data, Result{"update", "failed", "1.0.0", "1.0.1", "", "", "", {}, false}));
  EXPECT_EQ(ComputeRollbackInfo("1.0.1", data, LoadResult(data)).reason,
            "only the last installed update can be rolled back");
  // A successful update makes the rollback eligible, but gone.db is never created, so the snapshot
  // check is what stops it. It must stop before a pending record is written, or the next start
  // would find one.
  ASSERT_TRUE(SaveResult(
      data, Result{"update", "success", "1.0.0", "1.0.1", "", (d / "gone.db").string(), "", {}, false}));
  auto missing = off.Rollback("brevane update -rollback");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "rollback is not possible: the database snapshot from before the update is missing");
  EXPECT_FALSE(LoadPending(data).value());
  // The release is filled in by hand and has not been through Check, so Install has to refuse it
  // before anything is placed at the new-file path.
  Release unsigned_release;
  unsigned_release.version = "1.0.2";
  off.public_keys = {PublicKey{}};
  auto refused = off.Install(base::Background(), unsigned_release, "brevane update", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "release 1.0.2 refused: its signature was not verified (use Offline.Check)");
  EXPECT_FALSE(fs::exists(NewPath(off.exe)));
}

}  // namespace
}  // namespace brevane::update
