// Damage found after the upload, copies from damaged sources and copies into folders that are not
// free: a backup manager must never call such a copy good, nor delete a good backup or a stranger's
// files on the way. Real mysqldump runs of a MariaDB database onto local storages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/pitr_fixture_test.h"
#include "internal/runner/restore.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::QuoteName;
using dbconn::testenv::Instance;
using store::LocationStatus;
using store::RunStatus;
using ::testing::HasSubstr;
using ::testing::Not;

class HonestIT : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dbconn::testenv::Root(Instance::kPrimary);
    BRV_REQUIRE_MARIADB(root_);
    auto pool = dbconn::Open(base::Background(), root_, "");
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    admin_ = std::move(*pool);
    db_ = dbconn::testenv::Unique("honest");
    Exec("CREATE DATABASE " + QuoteName(db_));
    Exec("CREATE TABLE " + QuoteName(db_) + ".t (id INT PRIMARY KEY, v TEXT)");
    Exec("INSERT INTO " + QuoteName(db_) + ".t SELECT seq, REPEAT(MD5(seq), 20) FROM " + QuoteName(db_) +
         ".seq_1_to_2000");
    server_ = root_;
    server_.id = 0;
    server_.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(server_));
    f.r->slot_poll = 100ms;
  }
  void TearDown() override {
    if (admin_) (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(db_));
  }
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  store::Job MakeJob(const std::vector<store::Storage>& targets, const std::string& verify, int keep_last) {
    store::Job job;
    job.uuid = newUUID();
    job.name = "Honest " + std::to_string(++jobs_);
    job.server_id = server_.id;
    job.method = "mysqldump";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {db_};
    job.compression = "zstd";
    job.options.verify_mode = verify;
    job.retention.keep_last = keep_last;
    job.notify_success = true;
    job.notify_failure = true;
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    EXPECT_TRUE(f.db->CreateJob(job));
    return job;
  }
  store::Run CopyNow(const store::Run& run, const store::Storage& to) {
    auto st = f.r->StartCopy(run.id, to.id);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    const std::string key = "copy:" + std::to_string(run.id);
    for (int i = 0; i < 3000 && f.r->Task(key); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(f.r->Task(key));
    return *f.db->GetRun(run.id);
  }
  static const store::RunLocation* On(const store::Run& run, const store::Storage& s) {
    const store::RunLocation* found = nullptr;
    for (const auto& l : run.locations) {
      if (l.storage_id && *l.storage_id == s.id) found = &l;
    }
    return found;
  }
  static fs::path Folder(const store::Storage& s, const store::Run& run) {
    return fs::path(s.config.at("path")) / run.job_slug / run.dir_name;
  }
  // Flips one byte in the middle of a file: same size, other content.
  static void Flip(const fs::path& p) {
    const auto size = static_cast<std::streamoff>(fs::file_size(p));
    std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(io.good()) << p;
    io.seekg(size / 2);
    char c = 0;
    io.get(c);
    io.seekp(size / 2);
    io.put(static_cast<char>(c ^ 0x5a));
  }
  // Damages the run's first data file in a folder.
  static void Damage(const fs::path& folder, const store::Run& run) {
    ASSERT_FALSE(run.files.empty());
    Flip(folder / run.files[0].name);
  }
  std::string Log(const store::Run& run) { return testutil::ReadFile(f.r->RunLogPath(run.id)); }
  // The job's one run made by another process (the crash helper) over the same catalogue, with
  // extra environment entries; returns once it announced `point`, or ended ("DONE").
  struct Helper {
    base::ContextPtr ctx = base::WithCancel(base::Background());
    testutil::TempDir ops;
    storage::testing::OutputWatch out;
    std::unique_ptr<execx::Cmd> cmd;
    ~Helper() {
      if (cmd) {
        ::kill(cmd->Pid(), SIGKILL);
        (void)cmd->Wait();
      }
    }
  };
  std::unique_ptr<Helper> StartHelper(const store::Job& job, const std::string& point,
                                      const std::vector<std::string>& env = {}) {
    auto h = std::make_unique<Helper>();
    h->cmd = std::make_unique<execx::Cmd>(
        h->ctx, BRV_CRASH_HELPER,
        std::vector<std::string>{(f.dir.path() / "brevane.db").string(), f.r->data_dir, h->ops.str(),
                                 std::to_string(job.id), point});
    std::vector<std::string> all = execx::Environ();
    all.insert(all.end(), env.begin(), env.end());
    h->cmd->SetEnv(all);
    h->cmd->SetStdout(&h->out);
    h->cmd->SetStderr(&h->out);
    h->cmd->SetWaitDelay(2s);
    EXPECT_TRUE(h->cmd->Start());
    return h;
  }
  std::vector<store::Run> RunsOf(const store::Job& job) {
    auto runs = f.db->QueryRuns(" WHERE job_id = ?", {job.id}, "");
    EXPECT_TRUE(runs.has_value());
    return runs ? *runs : std::vector<store::Run>{};
  }

  RunnerFixture f;
  store::Server root_, server_;
  std::unique_ptr<dbconn::Pool> admin_;
  std::string db_;
  int jobs_ = 0;
};

// A copy damaged between its upload and the job's verification, with keep_last 1: the new run is
// not a success, its copy no longer counts, the event says so, and the older good backup stays.
TEST_F(HonestIT, DamageFoundByVerificationKeepsTheLastGoodBackup) {
  struct Case {
    std::string name;
    int storages;
    RunStatus status;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"the only copy", 1, RunStatus::kFailed, "Backup FAILED: "},
      {"one of two copies", 2, RunStatus::kPartial, "Backup partially completed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::Storage> st;
    for (int i = 0; i < c.storages; ++i) st.push_back(f.LocalStorage(c.name + std::to_string(i)));
    store::Job job = MakeJob(st, "all", 1);
    store::Run good = f.RunBackup(job);
    ASSERT_EQ(good.status, RunStatus::kSuccess) << good.error;
    ASSERT_EQ(f.db->GetRun(good.id)->verify_status, store::VerifyOutcome::kOk);

    // Once the new run is stored and before its verification: damage its data on the first storage.
    const fs::path job_dir = fs::path(st[0].config.at("path")) / good.job_slug;
    f.r->durability_hook = [&](std::string_view point) {
      if (point != "before-result") return;
      for (const auto& dir : fs::directory_iterator(job_dir)) {
        if (dir.path().filename() == good.dir_name) continue;
        for (const auto& file : fs::directory_iterator(dir.path())) {
          if (file.path().filename() != "manifest.json") Flip(file.path());
        }
      }
    };
    f.notes.Clear();
    store::Run bad = f.RunBackup(job);
    f.r->durability_hook = nullptr;
    EXPECT_EQ(bad.status, c.status) << bad.error;
    EXPECT_EQ(bad.verify_status, store::VerifyOutcome::kFailed);
    ASSERT_NE(On(bad, st[0]), nullptr);
    EXPECT_EQ(On(bad, st[0])->status, LocationStatus::kFailed);
    EXPECT_THAT(On(bad, st[0])->error, HasSubstr("verification failed"));
    if (c.storages > 1) {
      EXPECT_EQ(On(bad, st[1])->status, LocationStatus::kOk);
    }

    // The older run is the newest good backup on the damaged storage: retention kept it.
    store::Run older = *f.db->GetRun(good.id);
    EXPECT_EQ(older.status, RunStatus::kSuccess);
    ASSERT_NE(On(older, st[0]), nullptr);
    EXPECT_EQ(On(older, st[0])->status, LocationStatus::kOk);
    EXPECT_TRUE(fs::exists(Folder(st[0], older) / "manifest.json"));

    ASSERT_TRUE(f.notes.WaitFor(1));
    bool told = false;
    for (const auto& ev : f.notes.Events()) {
      if (ev.kind != "backup") continue;
      told = true;
      EXPECT_EQ(ev.status, std::string(store::ToString(c.status)));
      EXPECT_EQ(ev.title, c.title + job.name);
    }
    EXPECT_TRUE(told);
    EXPECT_THAT(Log(bad), HasSubstr("failed verification and no longer counts"));
  }
}

// A copy reads every byte against the catalogue's SHA-256: a damaged source is passed over for the
// next good copy, and with none left the copy fails and leaves nothing on the target.
TEST_F(HonestIT, ACopyNeverSpreadsDamage) {
  store::Storage a = f.LocalStorage("a"), b = f.LocalStorage("b"), c = f.LocalStorage("c"),
                 d = f.LocalStorage("d");
  store::Job job = MakeJob({a, b}, "off", 0);
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, RunStatus::kSuccess) << run.error;
  Damage(Folder(a, run), run);

  run = CopyNow(run, c);
  ASSERT_NE(On(run, c), nullptr);
  EXPECT_EQ(On(run, c)->status, LocationStatus::kOk) << On(run, c)->error;
  for (const auto& file : run.files) {
    EXPECT_EQ(testutil::ReadFile(Folder(c, run) / file.name), testutil::ReadFile(Folder(b, run) / file.name));
  }
  EXPECT_THAT(Log(run), ::testing::ContainsRegex("The copy on a is damaged: .*file " + run.files[0].name +
                                                 " has the wrong checksum"));
  EXPECT_THAT(Log(run), HasSubstr("post-copy check of names, sizes and the SHA-256 of every file read back"));
  // The damaged copy is proven bad: it no longer counts, and the run says so.
  EXPECT_EQ(On(run, a)->status, LocationStatus::kFailed);
  EXPECT_THAT(On(run, a)->error, ::testing::ContainsRegex("^damaged \\(found by a copy\\): .*file " +
                                                          run.files[0].name + " has the wrong checksum"));
  EXPECT_EQ(On(run, b)->status, LocationStatus::kOk);
  EXPECT_EQ(run.status, RunStatus::kPartial);

  // Every copy damaged (c is the one just made): nothing is left to read from.
  Damage(Folder(b, run), run);
  Damage(Folder(c, run), run);
  run = CopyNow(run, d);
  ASSERT_NE(On(run, d), nullptr);
  EXPECT_EQ(On(run, d)->status, LocationStatus::kFailed);
  EXPECT_THAT(On(run, d)->error, HasSubstr("no good copy to read from"));
  EXPECT_FALSE(fs::exists(Folder(d, run)));
  for (const auto* s : {&b, &c}) EXPECT_EQ(On(run, *s)->status, LocationStatus::kFailed) << s->name;
  EXPECT_EQ(run.status, RunStatus::kFailed);
  EXPECT_EQ(run.error, "every stored copy is damaged");
}

// A restore that finds the copy it reads damaged, before the target changes, fails that copy and
// restores from the run's next good copy; a later restore reads the good copy straight away.
TEST_F(HonestIT, ARestoreFailsADamagedCopyAndGoesOnWithTheNextGoodOne) {
  store::Storage a = f.LocalStorage("near"), b = f.LocalStorage("far");
  store::Job job = MakeJob({a, b}, "off", 0);
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, RunStatus::kSuccess) << run.error;
  Damage(Folder(a, run), run);

  const std::string into = db_ + "_r";
  struct Drop {
    dbconn::Pool* pool;
    std::string name;
    ~Drop() { (void)pool->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(name)); }
  } drop{admin_.get(), into};
  auto restore = [&](const std::string& name) {
    RestoreRequest req;
    req.target_server_id = server_.id;
    req.databases = {db_};
    req.rename = {{db_, name}};
    auto started = f.r->StartRestore(run.id, req, 0, "alice");
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return store::Restore{};
    return pitrfix::WaitRestore(*f.r, *f.db, started->id, 180s);
  };
  store::Restore rec = restore(into);
  const std::string rlog = testutil::ReadFile(f.r->RestoreLogPath(rec.id));
  ASSERT_EQ(rec.status, store::RestoreStatus::kSuccess) << rec.error << "\n" << rlog;
  EXPECT_THAT(rlog, HasSubstr("Storage near: the stored copy is damaged and no longer counts"));
  EXPECT_THAT(rlog, HasSubstr("the restore goes on with the next good copy"));
  auto rows = admin_->Query(base::Background(), "SELECT COUNT(*) FROM " + QuoteName(into) + ".t");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], "2000");

  run = *f.db->GetRun(run.id);
  EXPECT_EQ(On(run, a)->status, LocationStatus::kFailed);
  EXPECT_THAT(On(run, a)->error, HasSubstr("damaged (found by a restore): checksum mismatch"));
  EXPECT_EQ(On(run, b)->status, LocationStatus::kOk);
  EXPECT_EQ(run.status, RunStatus::kPartial);

  const std::string again = db_ + "_s";
  Drop drop_again{admin_.get(), again};
  store::Restore second = restore(again);
  const std::string slog = testutil::ReadFile(f.r->RestoreLogPath(second.id));
  EXPECT_EQ(second.status, store::RestoreStatus::kSuccess) << second.error << "\n" << slog;
  EXPECT_THAT(slog, Not(HasSubstr("damaged")));
}

// A target folder that already holds files is refused before anything is written; a stranger's
// file survives, even when the source is damaged so that the copy would have failed.
TEST_F(HonestIT, ACopyNeverWritesIntoAFolderItDidNotMake) {
  store::Storage a = f.LocalStorage("src"), t = f.LocalStorage("taken");
  store::Job job = MakeJob({a}, "off", 0);
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, RunStatus::kSuccess) << run.error;
  fs::resize_file(Folder(a, run) / run.files[0].name, run.files[0].size / 2);
  testutil::WriteFile(Folder(t, run) / "notes.txt", "someone else's file");
  testutil::WriteFile(Folder(t, run) / run.files[0].name, "someone else's file of the same name");

  run = CopyNow(run, t);
  EXPECT_EQ(On(run, t), nullptr);
  EXPECT_EQ(testutil::ReadFile(Folder(t, run) / "notes.txt"), "someone else's file");
  EXPECT_EQ(testutil::ReadFile(Folder(t, run) / run.files[0].name), "someone else's file of the same name");
  EXPECT_THAT(Log(run), HasSubstr("already holds files this copy did not write"));
}

// A failed earlier copy of the same run whose files could not be removed is cleaned up by the next
// copy to that storage, which then succeeds.
TEST_F(HonestIT, WhatAnEarlierCopyOfTheRunLeftIsReplaced) {
  store::Storage a = f.LocalStorage("from"), t = f.LocalStorage("again");
  store::Job job = MakeJob({a}, "off", 0);
  store::Run run = f.RunBackup(job);
  ASSERT_EQ(run.status, RunStatus::kSuccess) << run.error;
  store::RunLocation left;
  left.run_id = run.id;
  left.storage_id = t.id;
  left.storage_name = t.name;
  left.storage_type = t.type;
  left.path = run.job_slug + "/" + run.dir_name;
  left.status = LocationStatus::kFailed;
  ASSERT_TRUE(f.db->AddLocation(left));
  testutil::WriteFile(Folder(t, run) / run.files[0].name, "half");

  run = CopyNow(run, t);
  ASSERT_NE(On(run, t), nullptr);
  EXPECT_EQ(On(run, t)->status, LocationStatus::kOk) << On(run, t)->error;
  int rows = 0;
  for (const auto& l : run.locations) rows += l.storage_id && *l.storage_id == t.id ? 1 : 0;
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(testutil::ReadFile(Folder(t, run) / run.files[0].name),
            testutil::ReadFile(Folder(a, run) / run.files[0].name));
}

// An exception out of a backup's task body: the run is failed with the reason, the task leaves the
// registry, the job is free and the only execution slot is taken by the next backup.
TEST_F(HonestIT, AnExceptionInTheTaskBodyFreesTaskJobAndSlot) {
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 1; });
  store::Storage a = f.LocalStorage("boom");
  store::Job job = MakeJob({a}, "off", 0);
  f.r->durability_hook = [](std::string_view point) {
    if (point == "before-result") throw std::runtime_error("injected fault");
  };
  store::Run thrown = f.RunBackup(job, "full", 60s);
  f.r->durability_hook = nullptr;
  EXPECT_EQ(thrown.status, RunStatus::kFailed);
  EXPECT_EQ(thrown.error, "internal error: injected fault");
  EXPECT_FALSE(f.r->IsJobRunning(job.id));
  EXPECT_FALSE(f.r->Task("backup:" + std::to_string(thrown.id)));

  store::Run next = f.RunBackup(job, "full", 60s);
  EXPECT_EQ(next.status, RunStatus::kSuccess) << next.error;
}

// One backup stamped by a clock 30 days ahead (the program run under libfaketime), then backups
// by the right clock with keep_last 1: each new backup stays, the one ahead is ranked as now, and
// the rule still thins the runs between them.
TEST_F(HonestIT, ABackupStampedByAClockAheadNeverCostsTheNewOnes) {
  const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (scripts/deps.sh installs it)";
  store::Storage a = f.LocalStorage("ahead");
  store::Job job = MakeJob({a}, "off", 1);
  {
    auto h = StartHelper(job, "none", {std::string("LD_PRELOAD=") + faketime, "FAKETIME=+30d"});
    ASSERT_TRUE(h->out.WaitFor("DONE", 120s)) << h->out.Text();
    (void)h->cmd->Wait();
    h->cmd.reset();
  }
  auto runs = RunsOf(job);
  ASSERT_EQ(runs.size(), 1u);
  const store::Run ahead = runs[0];
  ASSERT_EQ(ahead.status, RunStatus::kSuccess) << ahead.error;
  ASSERT_GT(ahead.started_at, std::chrono::system_clock::now() + 29 * 24h);

  store::Run second = f.RunBackup(job);
  ASSERT_EQ(second.status, RunStatus::kSuccess) << second.error;
  ASSERT_NE(On(second, a), nullptr);
  EXPECT_EQ(On(second, a)->status, LocationStatus::kOk);
  EXPECT_TRUE(fs::exists(Folder(a, second) / "manifest.json"));
  EXPECT_THAT(Log(second), ::testing::ContainsRegex("backup #" + std::to_string(ahead.id) +
                                                    " started at .*, 7[12][0-9]h[0-9]+m[0-9]+s ahead of the "
                                                    "server's clock"));
  EXPECT_THAT(Log(second), HasSubstr("keeping backup #" + std::to_string(second.id) + ", the one just made"));
  store::Run noted = *f.db->GetRun(ahead.id);
  EXPECT_EQ(noted.status, RunStatus::kSuccess);
  EXPECT_THAT(MetaText(noted.meta, kClockAheadMeta), HasSubstr("ahead of the server's clock"));

  // The next backup stays too; the one before it is thinned out as the rule says.
  store::Run third = f.RunBackup(job);
  ASSERT_EQ(third.status, RunStatus::kSuccess) << third.error;
  EXPECT_EQ(On(third, a)->status, LocationStatus::kOk);
  EXPECT_TRUE(fs::exists(Folder(a, third) / "manifest.json"));
  EXPECT_EQ(f.db->GetRun(second.id)->status, RunStatus::kDeleted);
  EXPECT_FALSE(fs::exists(Folder(a, second)));
}

// An upload that failed its check is removed from the storage: while that removal runs, the copy's
// record says "removing" (what a stop at that moment leaves for housekeeping), and once the folder
// is gone it says "failed".
TEST_F(HonestIT, AFailedCopyIsRecordedRemovingUntilItsFolderIsGone) {
  store::Storage a = f.LocalStorage("first"), b = f.LocalStorage("checked");
  store::Job job = MakeJob({a, b}, "off", 0);
  const fs::path b_root = b.config.at("path");
  std::optional<LocationStatus> during;
  bool folder_during = false;
  int64_t run_id = 0;
  f.r->durability_hook = [&](std::string_view point) {
    if (point == "uploaded") {
      // Damaged on the storage after the upload: the post-upload check fails this copy.
      for (const auto& job_dir : fs::directory_iterator(b_root)) {
        for (const auto& run_dir : fs::directory_iterator(job_dir.path())) {
          for (const auto& file : fs::directory_iterator(run_dir.path())) {
            if (file.path().filename() != "manifest.json") Flip(file.path());
          }
        }
      }
    }
    if (point == "removing") {
      auto runs = RunsOf(job);
      if (runs.size() != 1) return;
      run_id = runs[0].id;
      if (const auto* l = On(runs[0], b)) during = l->status;
      folder_during = fs::exists(Folder(b, runs[0]));
    }
  };
  store::Run run = f.RunBackup(job);
  f.r->durability_hook = nullptr;
  ASSERT_EQ(run.id, run_id);
  EXPECT_EQ(run.status, RunStatus::kPartial) << run.error;
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(*during, LocationStatus::kRemoving);
  EXPECT_TRUE(folder_during);
  ASSERT_NE(On(run, b), nullptr);
  EXPECT_EQ(On(run, b)->status, LocationStatus::kFailed);
  EXPECT_THAT(On(run, b)->error, HasSubstr("wrong checksum"));
  EXPECT_FALSE(fs::exists(Folder(b, run)));
  EXPECT_EQ(On(run, a)->status, LocationStatus::kOk);
}

// The server killed (SIGKILL) during a backup's own verification: the run was recorded as being
// verified with its result, and the next start verifies it again, which fails a copy damaged
// meanwhile and proves an intact one good.
TEST_F(HonestIT, AVerificationCutOffByAKillRunsAgainAtTheNextStart) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "intact");
    store::Storage a = f.LocalStorage(damaged ? "killed-damaged" : "killed-intact");
    store::Job job = MakeJob({a}, "all", 0);
    {
      auto h = StartHelper(job, "verify");
      auto reached = h->out.WaitFor("POINT ", 120s);
      ASSERT_TRUE(reached) << h->out.Text();
      EXPECT_EQ(*reached, "verify");
      auto runs = RunsOf(job);
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].status, RunStatus::kSuccess);
      EXPECT_EQ(runs[0].verify_status, store::VerifyOutcome::kRunning);
      if (damaged) Damage(Folder(a, runs[0]), runs[0]);
      ASSERT_EQ(::kill(h->cmd->Pid(), SIGKILL), 0);
      (void)h->cmd->Wait();
      h->cmd.reset();
    }
    // The next start of the program.
    f.r->RecoverInterrupted();
    const store::Run cut = RunsOf(job)[0];
    const std::string key = "verify:" + std::to_string(cut.id);
    for (int i = 0; i < 1200 &&
                    (f.r->Task(key) || f.db->GetRun(cut.id)->verify_status == store::VerifyOutcome::kRunning);
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    store::Run run = *f.db->GetRun(cut.id);
    EXPECT_THAT(Log(run),
                HasSubstr("INTERRUPTED: the server stopped while this backup was being verified; it "
                          "is verified again"));
    if (damaged) {
      EXPECT_EQ(run.verify_status, store::VerifyOutcome::kFailed);
      EXPECT_EQ(run.status, RunStatus::kFailed);
      EXPECT_EQ(On(run, a)->status, LocationStatus::kFailed);
      EXPECT_THAT(On(run, a)->error, HasSubstr("verification failed"));
    } else {
      EXPECT_EQ(run.verify_status, store::VerifyOutcome::kOk) << run.verify_msg;
      EXPECT_EQ(run.status, RunStatus::kSuccess);
      EXPECT_EQ(On(run, a)->status, LocationStatus::kOk);
    }
  }
}

}  // namespace
}  // namespace brevane::runner
