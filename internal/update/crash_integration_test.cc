// The program-file swap and both rollbacks killed with SIGKILL at each of their steps: the next
// starts leave a program file and a catalogue that belong together, and lose no row.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/update/offline.h"
#include "internal/update/state.h"
#include "internal/update/testing/release_server.h"
#include "tests/testutil.h"

namespace brevane::update {
namespace {

namespace fs = std::filesystem;

const std::string kOld = "1.0.0", kNew = "1.0.1";

// An ASSERT that fails here leaves this helper alone; the calling test is marked as failed but
// runs on.
void Sql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(h);
}

// The era the catalogue was last written by, and how many rows it holds.
std::pair<std::string, int> Era(const std::string& db) {
  sqlite3* h = nullptr;
  // These values stay when the catalogue cannot be opened or queried. They match no version and no
  // row count a test expects, so a damaged catalogue fails the checks.
  std::pair<std::string, int> out{"?", -1};
  // Without SQLITE_OPEN_CREATE a missing catalogue is an error; sqlite3_open would put an empty
  // one in its place.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT (SELECT v FROM era), (SELECT count(*) FROM rows)", -1, &q, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    out.first = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    out.second = sqlite3_column_int(q, 1);
  }
  sqlite3_finalize(q);
  sqlite3_close(h);
  return out;
}

// Program files in these tests are plain text such as "program 1.0.1"; dropping the first 8
// characters leaves the version. A file without that prefix gives "missing", which no scenario
// allows.
std::string ProgramVersion(const fs::path& exe) {
  std::string s = testutil::ReadFile(exe);
  return s.starts_with("program ") ? s.substr(8) : "missing";
}

// A data folder and a program folder in one of the states an update or rollback starts from.
struct Install {
  // Stays the first member: the paths below are built from it, and members are initialised in the
  // order of their declaration.
  testutil::TempDir tmp;
  std::string data = (tmp / "data").string();
  std::string exe = (tmp / "bin" / "brevane").string();
  std::string db = (tmp / "data" / "brevane.db").string();
  std::string snap;

  // The old version's catalogue (2000 rows), its snapshot and the old program, kept as previous.
  Install() {
    fs::create_directories(tmp / "bin");
    fs::create_directories(Dir(data));
    testutil::WriteFile(exe, "program " + kOld);
    Sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE era(v TEXT); INSERT INTO era VALUES('" + kOld +
                "'); CREATE TABLE rows(id INTEGER PRIMARY KEY, pad TEXT); WITH RECURSIVE n(i) AS (SELECT 1 "
                "UNION ALL "
                "SELECT i+1 FROM n WHERE i<2000) INSERT INTO rows SELECT i, hex(randomblob(60)) FROM n;");
    // Taken after the rows are in, so the snapshot holds era 1.0.0 and 2000 rows, the state a
    // rollback has to bring back.
    snap = (fs::path(Dir(data)) / SnapshotName(kOld, std::chrono::system_clock::now())).string();
    EXPECT_TRUE(SnapshotDB(db, snap));
    EXPECT_TRUE(SavePrevious(data, exe, kOld));
  }
  // The attempts count is left at its default; tests that need a version which has already failed
  // set it to 3 themselves.
  Pending UpdatePending() const {
    Pending p;
    p.kind = "update";
    p.from_version = kOld;
    p.to_version = kNew;
    p.exe = exe;
    p.new_exe = NewPath(exe);
    p.previous = PreviousExe(data);
    p.snapshot = snap;
    p.db_path = db;
    p.by = "tester";
    return p;
  }
  // The new version running on a catalogue it has written to.
  void NewVersionRunning() {
    // Writes the program file directly, without Apply, so the snapshot and the kept previous
    // program still belong to 1.0.0. The catalogue now has 2001 rows against the snapshot's 2000,
    // which lets the row count show which of the two is in place.
    testutil::WriteFile(exe, "program " + kNew);
    Sql(db, "UPDATE era SET v='" + kNew + "'; INSERT INTO rows(pad) VALUES('written by the new version');");
  }
};

// What a start of the program does with the update files, as serve does it: the program file's
// own version starts, gives up on a new version after three failed starts, and starts the program
// file again when asked.
void StartUntilSettled(const Install& in) {
  // The bound keeps a restart loop from hanging the test. If six starts do not settle it, the
  // caller's checks on the files and the pending record decide.
  for (int i = 0; i < 6; ++i) {
    // Read again on each pass, because the start before may have put another program file in
    // place.
    std::string v = ProgramVersion(in.exe);
    Boot b = Boot::Start(in.data, v, in.exe);
    if (b.RestartNeeded()) continue;
    if (b.GaveUp()) {
      auto r = b.Fail("it failed to start 3 times");
      // True means that the rollback replaced the program and it must start again. False or an
      // error means that the current program stays, so there is nothing more to start.
      if (r && *r) continue;
      return;
    }
    // A new version that starts now runs properly.
    if (b.Active()) b.Healthy();
    return;
  }
}

// One operation to interrupt. The setup's work happens before any kill; the function it returns is
// the part that runs with the step hook set. In allowed, a pair is the program's version, then the
// catalogue's era.
struct Scenario {
  const char* name;
  // Prepares the folders; returns the operation to run.
  std::function<std::function<void()>(Install&)> setup;
  // The versions the program and catalogue may settle on after an interruption.
  std::vector<std::pair<std::string, std::string>> allowed;
};

std::vector<Scenario> Scenarios() {
  return {
      {"the swap of an update",
       [](Install& in) -> std::function<void()> {
         // The swap does not touch the catalogue, so a finished update settles on program 1.0.1
         // with era 1.0.0: nothing in this scenario writes the new era.
         testutil::WriteFile(NewPath(in.exe), "program " + kNew);
         Pending p = in.UpdatePending();
         EXPECT_TRUE(SavePending(in.data, p));
         // The operation refers to the Install by reference, so that object must outlive it; the
         // record is copied.
         return [&in, p] { EXPECT_TRUE(Apply(in.data, p)); };
       },
       {{kOld, kOld}, {kNew, kOld}}},
      {"the automatic rollback",
       [](Install& in) -> std::function<void()> {
         in.NewVersionRunning();
         Pending p = in.UpdatePending();
         // Boot::Start adds the current start, making 4, and GaveUp then holds. A kill before the
         // rollback is marked leaves a record with which the next start gives up again; after the
         // mark, Boot::Start finishes the rollback itself. Either way 1.0.0 is the one allowed
         // outcome.
         p.attempts = 3;
         EXPECT_TRUE(SavePending(in.data, p));
         return [&in] {
           Boot b = Boot::Start(in.data, kNew, in.exe);
           ASSERT_TRUE(b.GaveUp());
           EXPECT_TRUE(b.Fail("it failed to start 3 times"));
         };
       },
       {{kOld, kOld}}},
      {"the rollback of a running server",
       [](Install& in) -> std::function<void()> {
         in.NewVersionRunning();
         Pending p;
         p.kind = "rollback";
         p.from_version = kNew;
         p.to_version = kOld;
         p.exe = in.exe;
         p.new_exe = NewPath(in.exe);
         p.snapshot = in.snap;
         p.db_path = in.db;
         p.by = "tester";
         // A copy, not a move: the kept previous program stays where it is while the staged one
         // goes through Apply.
         EXPECT_TRUE(CopyFile(PreviousExe(in.data), p.new_exe, 0755));
         EXPECT_TRUE(SavePending(in.data, p));
         return [&in, p] { EXPECT_TRUE(Apply(in.data, p)); };
       },
       {{kOld, kOld}, {kNew, kNew}}},
      {"a forced downgrade with the catalogue of the older version",
       [](Install& in) -> std::function<void()> {
         in.NewVersionRunning();
         testutil::WriteFile(NewPath(in.exe), "program " + kOld);
         Pending p;
         p.kind = "update";
         p.from_version = kNew;
         p.to_version = kOld;
         p.exe = in.exe;
         p.new_exe = NewPath(in.exe);
         p.db_path = in.db;
         p.by = "tester";
         p.downgrade_snapshot = SnapshotOf(in.data, kOld);
         // Makes sure the lookup by version found the snapshot that Install made, as the expected
         // 2000 rows depend on it.
         EXPECT_EQ(p.downgrade_snapshot, in.snap);
         EXPECT_TRUE(SavePending(in.data, p));
         return [&in, p] { EXPECT_TRUE(Apply(in.data, p)); };
       },
       {{kOld, kOld}, {kNew, kNew}}},
      {"the offline rollback",
       [](Install& in) -> std::function<void()> {
         in.NewVersionRunning();
         // No pending record is written here. The saved result of the earlier update is where this
         // setup names the version to return to and its snapshot.
         Result last;
         last.kind = "update";
         last.status = "success";
         last.from_version = kOld;
         last.to_version = kNew;
         last.snapshot = in.snap;
         EXPECT_TRUE(SaveResult(in.data, last));
         return [&in] {
           Offline off{kNew, in.data, in.db, in.exe, nullptr, {}, {}, nullptr};
           auto v = off.Rollback("brevane update -rollback");
           EXPECT_TRUE(v) << (v ? "" : v.error().Message());
         };
       },
       {{kOld, kOld}, {kNew, kNew}}},
  };
}

// The steps an operation passes, in order (the hook counts repeats).
std::vector<std::string> StepsOf(const Scenario& s) {
  // A full run on a throwaway installation. Its list is later used by position, so an operation
  // has to pass the same steps in the same order on each fresh Install.
  Install in;
  auto op = s.setup(in);
  std::vector<std::string> steps;
  StepHook() = [&](std::string_view name) { steps.emplace_back(name); };
  op();
  // The hook holds a reference to the local steps vector and must be gone before this function
  // returns.
  StepHook() = nullptr;
  return steps;
}

// Each scenario runs once unharmed to learn its steps, then once per step in a child process that
// dies there. The parent plays the following starts on the files left behind and checks what they
// settle on.
TEST(UpdateCrash, EveryStepOfTheSwapAndTheRollbacksSurvivesAKill) {
  for (const auto& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    auto steps = StepsOf(s);
    ASSERT_FALSE(steps.empty());
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE("killed at step " + std::to_string(k) + " (" + steps[k] + ")");
      Install in;
      auto op = s.setup(in);
      // Counted after the setup, before the kill: 2001 where the new version has written its row,
      // otherwise 2000.
      int before_rows = Era(in.db).second;
      // The child works on the same folders but sets the hook in its own memory, so the parent's
      // later starts run without it. SIGKILL runs no destructors, so the child does not remove the
      // temporary folder.
      pid_t pid = ::fork();
      if (pid == 0) {
        size_t seen = 0;
        StepHook() = [&](std::string_view) {
          // Steps are counted from zero and not matched by name, since a name can repeat: k = 2
          // kills at the third call.
          if (seen++ == k) ::kill(::getpid(), SIGKILL);
        };
        op();
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Also catches an operation that passed fewer steps than in the first run: its child would
      // exit normally with 0.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      StartUntilSettled(in);
      std::string program = ProgramVersion(in.exe);
      auto [era, rows] = Era(in.db);
      bool allowed = false;
      // Program and era must match as one pair; two versions that are each allowed in different
      // pairs do not pass.
      for (const auto& [p, e] : s.allowed) allowed = allowed || (p == program && e == era);
      EXPECT_TRUE(allowed) << "program " << program << " with the catalogue of " << era;
      // No row of the version the catalogue belongs to is lost.
      EXPECT_EQ(rows, era == kOld ? 2000 : before_rows);
      auto pending = LoadPending(in.data);
      ASSERT_TRUE(pending);
      EXPECT_FALSE(pending->has_value()) << "a start left a pending record";
      EXPECT_FALSE(fs::exists(in.exe + ".old"));
      EXPECT_FALSE(fs::exists(NewPath(in.exe)));
    }
  }
}

// An install killed while it backs the catalogue up, or at any later step: the next start removes
// the half-written state files and the snapshot nobody records, and says what became of the
// attempt in last.json.
TEST(UpdateCrash, AnInstallKilledWhileBackingUpLeavesNoOrphanAndIsRecorded) {
  testutil::TempDir bin;
  testutil::WriteFile(bin / "new", "program " + kNew);
  testing::ReleaseFolder srv;
  srv.Write("brevane-" + kNew, "program " + kNew);
  Release rel;
  rel.version = kNew;
  rel.signed_by = "trusted";
  // Hash and size come from a local file with the same content as the one the release folder
  // serves.
  rel.files[kPlatform] = File{srv.url() + "/brevane-" + kNew, testing::FileSHA256(bin / "new"),
                              static_cast<int64_t>(fs::file_size(bin / "new"))};
  auto saved_probe = ProbeHook();
  // The fake program is a text file that cannot run, so its test run is replaced by one that
  // succeeds.
  ProbeHook() = [](const base::ContextPtr&, const std::string&, const std::string&) { return base::Ok(); };
  auto install = [&](Install& in) {
    Offline off{kOld, in.data, in.db, in.exe, nullptr, {GenerateKey().value().first}, {}, nullptr};
    auto st = off.Install(base::Background(), rel, "brevane update", nullptr);
    EXPECT_TRUE(st) << st.error().Message();
  };
  std::vector<std::string> steps;
  {
    Install in;
    StepHook() = [&](std::string_view name) { steps.emplace_back(name); };
    install(in);
    StepHook() = nullptr;
  }
  // Guards the loop below: without this step in the list, no kill would fall at the snapshot and
  // the test would still pass.
  ASSERT_NE(std::find(steps.begin(), steps.end(), "backup:snapshot"), steps.end());
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + " (" + steps[k] + ")");
    Install in;
    pid_t pid = ::fork();
    if (pid == 0) {
      size_t seen = 0;
      StepHook() = [&](std::string_view) {
        if (seen++ == k) ::kill(::getpid(), SIGKILL);
      };
      install(in);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    StartUntilSettled(in);
    // Holds even where the swap was completed, because the fake new program never writes to the
    // catalogue.
    EXPECT_EQ(Era(in.db), std::make_pair(kOld, 2000));
    auto last = LoadResult(in.data);
    std::string program = ProgramVersion(in.exe);
    // A kill at this step comes before the backup's own record is in place, so the next start has
    // no trace of an attempt to report.
    if (steps[k] == "write:backing-up.json.tmp") {
      EXPECT_FALSE(last.has_value()) << "nothing had begun";
    } else {
      ASSERT_TRUE(last.has_value()) << "the attempt is not recorded";
      // If the new program made it into place, StartUntilSettled confirms it through Healthy,
      // which records a success. Otherwise the old one still runs and the attempt counts as
      // failed.
      EXPECT_EQ(last->status, program == kNew ? "success" : "failed") << last->message;
    }
    for (const auto& e : fs::directory_iterator(Dir(in.data))) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
      EXPECT_NE(name, "backing-up.json");
      EXPECT_NE(name, "pending.json");
      // Two snapshots may remain: the one Install made and the one last.json names. Any other
      // could not be traced to an update.
      if (name.ends_with(".db") && e.path().string() != in.snap) {
        EXPECT_TRUE(last && last->snapshot == e.path().string()) << "orphan snapshot " << name;
      }
    }
  }
  ProbeHook() = saved_probe;
}

TEST(UpdateCrash, TheAutomaticRollbackKeepsTheReplacedCatalogueAndRecordsItsOutcome) {
  Install in;
  in.NewVersionRunning();
  Pending p = in.UpdatePending();
  p.attempts = 3;
  ASSERT_TRUE(SavePending(in.data, p));
  Boot b = Boot::Start(in.data, kNew, in.exe);
  ASSERT_TRUE(b.GaveUp());
  // The three failed starts in the record plus this one, which Boot::Start counts before it
  // returns.
  EXPECT_EQ(b.Attempts(), 4);
  auto r = b.Fail("it failed to start 3 times");
  ASSERT_TRUE(r);
  // True asks the caller to start again, since the program file on disk is now the old version.
  EXPECT_TRUE(*r);
  EXPECT_EQ(ProgramVersion(in.exe), kOld);
  EXPECT_EQ(Era(in.db), std::make_pair(kOld, 2000));
  auto last = LoadResult(in.data).value();
  EXPECT_EQ(last.status, "rolled_back");
  EXPECT_EQ(last.message,
            "Brevane 1.0.1 did not start (it failed to start 3 times) \xe2\x80\x94 1.0.0 and its "
            "database were restored automatically");
  EXPECT_FALSE(fs::exists(PreviousExe(in.data)));
  // The catalogue that the rollback replaced must survive exactly once, named after 1.0.1, the
  // version that wrote it, and still holding that era.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(Dir(in.data))) {
    std::string name = e.path().filename().string();
    if (name.ends_with("-before-rollback.db")) {
      ++kept;
      EXPECT_TRUE(name.starts_with("brevane-1.0.1-")) << name;
      EXPECT_EQ(Era(e.path().string()).first, kNew);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST(UpdateCrash, AMissingSnapshotLeavesTheNewVersionInPlace) {
  Install in;
  in.NewVersionRunning();
  Pending p = in.UpdatePending();
  p.attempts = 3;
  ASSERT_TRUE(SavePending(in.data, p));
  // Boot::Fail checks the snapshot before it marks the rollback or changes a file, so with the
  // snapshot gone it returns the error while program and catalogue are still those of 1.0.1.
  fs::remove(in.snap);
  Boot b = Boot::Start(in.data, kNew, in.exe);
  auto r = b.Fail("it failed to start 3 times");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("database snapshot not found"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(ProgramVersion(in.exe), kNew);
  EXPECT_EQ(Era(in.db).first, kNew);
  EXPECT_EQ(LoadResult(in.data).value().status, "failed");
  // Not tried again at the next start.
  EXPECT_FALSE(LoadPending(in.data).value().has_value());
}

}  // namespace
}  // namespace brevane::update
