// The runner core: progress snapshots, the slug, sizes and durations, the drain gate, pins,
// execution slots, stale work folders and the admission of backups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Exercises the runner through its own calls, from pure helpers to runs recorded in the database.
// Tests that need a runner build a RunnerFixture of their own, so settings, slots and pins do not
// carry over between them. Where a backup must stay queued, the test sets the limit to one, takes
// that slot with acquire, calls StartBackup, and gives the slot back only after the run has been
// cancelled and has left the runner. Work that ends on another thread is awaited by polling with
// an upper bound, since Cancel and RecoverInterrupted can return before it is done.
TEST(TaskInfoTest, RateAndPercentFollowTheWorkedExample) {
  TimePoint t0 = std::chrono::system_clock::now();
  Task t("backup", 1, 1, "Nightly", t0);
  t.SetEstimate(100'000'000);
  EXPECT_EQ(t.Info(t0 + 1s).rate, 0);
  t.raw.Add(40'000'000);
  auto a = t.Info(t0 + 4s);
  // The reading at 1 s did not become a new baseline: the 40 MB are divided by the 4 s since t0,
  // not by the 3 s since that call.
  EXPECT_DOUBLE_EQ(a.rate, 10'000'000);
  EXPECT_DOUBLE_EQ(a.percent, 40);
  t.raw.Add(20'000'000);
  auto b = t.Info(t0 + 8s);
  // The new sample is 20 MB in 4 s, or 5 MB/s. The result of 8 MB/s fits a blend of 60% old rate
  // and 40% new sample: 0.6 * 10 + 0.4 * 5.
  EXPECT_DOUBLE_EQ(b.rate, 8'000'000);
  EXPECT_DOUBLE_EQ(b.percent, 60);
  // Less than 2 s later the rate stays.
  t.raw.Add(90'000'000);
  auto c = t.Info(t0 + 9s);
  EXPECT_DOUBLE_EQ(c.rate, 8'000'000);
  EXPECT_DOUBLE_EQ(c.percent, 99);  // 150 MB of 100 MB caps at 99 until the upload
  // In the upload phase percent follows the upload percentage instead of the raw bytes, so it
  // falls from 99 to 0 here and may then reach 100.
  t.SetPhase("upload");
  EXPECT_DOUBLE_EQ(t.Info(t0 + 9s).percent, 0);
  t.SetUploadPct(100);
  EXPECT_DOUBLE_EQ(t.Info(t0 + 9s).percent, 100);
  // Entering the phase again resets the upload percentage, so a second upload does not start at
  // the 100 left by the first.
  t.SetPhase("upload");
  EXPECT_EQ(t.Info(t0 + 9s).upload_pct, 0);
  EXPECT_EQ(t.key, "backup:1");
}

// With no estimate there is nothing to divide by, so percent stays 0 however many raw bytes have
// been counted.
TEST(TaskInfoTest, NoEstimateShowsZeroPercent) {
  Task t("copy", 3, 0, "Copy", std::chrono::system_clock::now());
  t.raw.Add(5000);
  t.SetPhase("dump");
  EXPECT_EQ(t.Info().percent, 0);
}

// Vietnamese letters are reduced to their base letter, while other non-ASCII letters such as the ü
// in Bücher turn into a dash. Leading dashes and underscores are dropped, though inner and
// trailing underscores survive. A name with nothing usable left falls back to "job-" and the id.
TEST(SlugTest, Table) {
  struct Case {
    std::string name;
    int64_t id;
    std::string slug;
  } cases[] = {
      {"  Sao lưu Đơn hàng #1  ", 7, "sao-luu-don-hang-1"},
      {"Nightly DB (prod)", 1, "nightly-db-prod"},
      {"Bücher.Backups", 1, "b-cher-backups"},
      {"---", 7, "job-7"},
      {"", 4, "job-4"},
      {"   ", 4, "job-4"},
      {"!!!", 9, "job-9"},
      {"_private", 2, "private"},   // a job folder must begin with a letter or digit
      {"__x_y_", 2, "x_y_"},
      {"-_-a", 2, "a"},
      {"ÀB", 1, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.name, c.id), c.slug) << c.name;
  EXPECT_EQ(JobDir("Sao lưu Đơn hàng #1", 7), "sao-luu-don-hang-1-7");
  // JobDir appends the id even to the fallback slug, which already holds it, hence the doubled 7.
  // The suffix keeps jobs with equal slugs in separate folders.
  EXPECT_EQ(JobDir("---", 7), "job-7-7");
  EXPECT_EQ(Slugify(std::string(200, 'a'), 1).size(), 60u);
}

TEST(HumanTest, BytesAndDurations) {
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(-5), "-5 B");
  EXPECT_EQ(humanBytes(1024), "1.00 KiB");
  EXPECT_EQ(humanBytes(1536), "1.50 KiB");
  EXPECT_EQ(humanBytes(1048576), "1.00 MiB");
  // The shift needs a 64-bit operand, because 5 << 40 does not fit in an int.
  EXPECT_EQ(humanBytes(int64_t{5} << 40), "5.00 TiB");
  EXPECT_EQ(humanDuration(0s), "0s");
  EXPECT_EQ(humanDuration(45s), "45s");
  // Rounding to whole seconds comes before the split into units: 59.6 s becomes 60 s and prints as
  // 1m00s, not as 60s.
  EXPECT_EQ(humanDuration(59600ms), "1m00s");
  EXPECT_EQ(humanDuration(3725s), "1h02m05s");
}

TEST(UUIDTest, VersionFourAndUnique) {
  std::string a = newUUID(), b = newUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // In the 36-character text form, index 14 holds the version digit and index 19 the variant,
  // whose top bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
}

// Declared ahead of its definition in the admission section because the drain gate test below
// already needs it.
store::Job MakeJob(RunnerFixture& f, const std::string& name);

TEST(RunnerCoreTest, DrainGateListsWhatRunsAndStarts) {
  RunnerFixture f;
  EXPECT_TRUE(f.r->ActiveTaskTitles().empty());
  f.r->slot_poll = 50ms;
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 1; });
  ASSERT_TRUE(f.r->acquire(base::Background()));  // the backup below stays queued
  auto job = MakeJob(f, "Nightly");
  auto run = f.r->StartBackup(job.id, "full", "manual", "x");
  ASSERT_TRUE(run);
  // A start that has passed the gate but has no task yet is counted separately and appears as "1
  // task(s) starting". Each successful beginStart needs one endStart, or the count would stay up
  // and the list would never become empty.
  ASSERT_TRUE(f.r->beginStart());
  auto [restore, rctx] = f.r->addTask("restore", 3, 0, "Restore Nightly 20250101-000000-full");
  EXPECT_THAT(f.r->ActiveTaskTitles(),
              UnorderedElementsAre("Backup Nightly", "Restore Nightly 20250101-000000-full", "1 task(s) starting"));
  f.r->endStart();
  // Draining refuses new starts but leaves running and queued tasks alone, so both titles are
  // still listed afterwards.
  f.r->SetDraining(true);
  auto st = f.r->beginStart();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDraining()));
  EXPECT_EQ(st.error().Message(), "Brevane is installing an update \xe2\x80\x94 try again in a minute");
  EXPECT_THAT(f.r->ActiveTaskTitles(), UnorderedElementsAre("Backup Nightly", "Restore Nightly 20250101-000000-full"));
  f.r->removeTask(restore);
  // Removing a task also ends its context, so code still holding rctx sees that it is over.
  EXPECT_TRUE(rctx->Done());
  f.r->Cancel("backup:" + std::to_string(run->id));
  // The cancelled backup leaves the list from its own thread, so the test polls for up to 60 s
  // (6000 * 10 ms). The slot is released only afterwards, so the run cannot get it and begin.
  for (int i = 0; i < 6000 && !f.r->ActiveTaskTitles().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.r->ActiveTaskTitles().empty());
  f.r->release();
}

TEST(RunnerCoreTest, PinsCountEachHolder) {
  RunnerFixture f;
  // The id is listed twice in one call, yet a single a() must undo all that this call added. Run 7
  // then stays pinned only through b, and is free after b().
  auto a = f.r->useRuns({7, 7});
  auto b = f.r->useRuns({7});
  a();
  EXPECT_TRUE(f.r->runInUse(7));
  a();  // a second call of the same unpin does nothing
  EXPECT_TRUE(f.r->runInUse(7));
  b();
  EXPECT_FALSE(f.r->runInUse(7));
  auto l = f.r->useLogFiles({3});
  EXPECT_TRUE(f.r->logFileInUse(3));
  l();
  EXPECT_FALSE(f.r->logFileInUse(3));
}

TEST(RunnerCoreTest, TasksCancelAndLookup) {
  RunnerFixture f;
  EXPECT_FALSE(f.r->Task("backup:1"));
  EXPECT_FALSE(f.r->Cancel("backup:1"));
  auto [t1, c1] = f.r->addTask("backup", 1, 9, "A");
  // Keeps the two start times apart, so that the expected order of the list does not rest on a
  // tie.
  std::this_thread::sleep_for(2ms);
  auto [t2, c2] = f.r->addTask("verify", 1, 0, "Verify A");
  auto list = f.r->Tasks();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "backup:1");
  EXPECT_EQ(list[1].key, "verify:1");
  EXPECT_EQ(list[0].phase, "queued");
  EXPECT_TRUE(f.r->Cancel("verify:1"));
  EXPECT_TRUE(c2->Done());
  EXPECT_FALSE(c1->Done());
  EXPECT_TRUE(f.r->Task("verify:1"));  // cancelling does not remove the task
  f.r->removeTask(t1);
  f.r->removeTask(t2);
  EXPECT_TRUE(f.r->Tasks().empty());
}

TEST(RunnerCoreTest, SlotsWaitAndWakeWithinThePoll) {
  RunnerFixture f;
  f.r->slot_poll = 100ms;
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 2; });
  auto ctx = base::WithCancel(base::Background());
  ASSERT_TRUE(f.r->acquire(ctx));
  ASSERT_TRUE(f.r->acquire(ctx));
  auto third = std::async(std::launch::async, [&] { return f.r->acquire(ctx); });
  // 300 ms spans several polls of 100 ms, so the waiter has looked again and still found both
  // slots taken.
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  f.r->release();
  ASSERT_EQ(third.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  // A waiter that is cancelled returns at once, without waiting for the poll.
  f.r->slot_poll = 10s;
  auto wctx = base::WithCancel(base::Background());
  auto waiting = std::async(std::launch::async, [&] { return f.r->acquire(wctx); });
  std::this_thread::sleep_for(50ms);
  auto t = std::chrono::steady_clock::now();
  wctx->Cancel();
  auto st = waiting.get();
  EXPECT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
  // A stored 0 reads as 2.
  f.r->release();
  f.r->release();
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 0; });
  ASSERT_TRUE(f.r->acquire(ctx));
  ASSERT_TRUE(f.r->acquire(ctx));
  // The deadline leaves room for about four polls of 50 ms. Both slots stay held, so acquire can
  // only end through the context and reports failure.
  auto blocked = base::WithTimeout(base::Background(), 200ms);
  f.r->slot_poll = 50ms;
  EXPECT_FALSE(f.r->acquire(blocked));
}

TEST(RunnerCoreTest, StaleWorkFoldersAndTheStagingRoot) {
  RunnerFixture f;
  std::string root = f.r->stagingRoot();
  EXPECT_EQ(root, (fs::path(f.r->data_dir) / "staging").string());
  f.r->CleanupStaleWork();  // a missing root is no error
  // A folder name carries the kind and id of its task: work-copy-8 belongs to the task with key
  // copy:8. Cleanup removes work- and stage- folders with no live task, and leaves other names
  // such as binlog-3 alone.
  for (auto n : {"work-backup-5", "stage-backup-6", "binlog-3", "work-copy-8"}) fs::create_directories(fs::path(root) / n / "x");
  auto [task, ctx] = f.r->addTask("copy", 8, 0, "Copy");
  f.r->CleanupStaleWork();
  EXPECT_FALSE(fs::exists(fs::path(root) / "work-backup-5"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "stage-backup-6"));
  EXPECT_TRUE(fs::exists(fs::path(root) / "binlog-3"));
  EXPECT_TRUE(fs::exists(fs::path(root) / "work-copy-8"));
  f.r->removeTask(task);
  f.r->CleanupStaleWork();
  EXPECT_FALSE(fs::exists(fs::path(root) / "work-copy-8"));

  // Blanks around the configured path are trimmed, and the runner works in a brevane-staging
  // folder beneath it rather than in the configured folder itself.
  f.SetSettings([&](store::Settings& s) { s.staging_dir = "  " + (f.dir.path() / "big").string() + " "; });
  EXPECT_EQ(f.r->stagingRoot(), (f.dir.path() / "big" / "brevane-staging").string());
}

TEST(RunnerCoreTest, PathsAndLinks) {
  RunnerFixture f;
  EXPECT_EQ(f.r->RunLogPath(12), (fs::path(f.r->data_dir) / "logs" / "run-12.log").string());
  EXPECT_EQ(f.r->RestoreLogPath(3), (fs::path(f.r->data_dir) / "logs" / "restore-3.log").string());
  // With no base URL set, link returns an empty string rather than a relative path. Once one is
  // set, its trailing slashes are removed so that the path's own slash is the only one at the
  // join.
  EXPECT_EQ(f.r->link("/#/runs/1"), "");
  f.r->base_url = [] { return std::string("https://b.example/app//"); };
  EXPECT_EQ(f.r->link("/#/runs/1"), "https://b.example/app/#/runs/1");
  f.SetSettings([](store::Settings& s) { s.timezone = "Asia/Tokyo"; });
  EXPECT_EQ(f.r->Location().name(), "Asia/Tokyo");
  f.SetSettings([](store::Settings& s) { s.timezone = "Mars/Base"; });
  // An unknown zone name falls back to local time instead of failing.
  EXPECT_EQ(f.r->Location().name(), "Local");
}

TEST(RunDirTest, NameFromStartAndType) {
  auto zone = base::LoadZone("Europe/Berlin");
  ASSERT_TRUE(zone);
  auto t = base::FromCivil({2025, 3, 14, 2, 15, 0}, *zone);
  EXPECT_EQ(RunDirName(t, store::RunType::kFull, *zone), "20250314-021500-full");
  // Berlin is one hour ahead of UTC on this date, so the same instant is named 02:15 in one zone
  // and 01:15 in the other. The name depends on the zone passed in.
  EXPECT_EQ(RunDirName(t, store::RunType::kIncremental, base::Zone::UTC()), "20250314-011500-incr");
  EXPECT_EQ(RunDirName(t, store::RunType::kDifferential, *zone), "20250314-021500-diff");
}

TEST(ResolveDatabasesTest, Modes) {
  std::vector<dbconn::DBInfo> dbs = {{.name = "mysql", .system = true}, {.name = "sales"}, {.name = "hr"}};
  store::Job job;
  job.db_mode = store::JobDBMode::kAll;
  auto [all, m0] = resolveDatabases(job, dbs);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "sales");
  job.db_mode = store::JobDBMode::kInclude;
  // Include mode matches names case-sensitively, so "Sales" is reported as missing although
  // "sales" exists. A system database is accepted here because it is named explicitly; the other
  // two modes leave it out.
  job.databases = {"mysql", "sales", "Sales"};
  auto [inc, missing] = resolveDatabases(job, dbs);
  ASSERT_EQ(inc.size(), 2u);
  EXPECT_EQ(inc[0].name, "mysql");
  EXPECT_THAT(missing, ElementsAre("Sales"));
  job.db_mode = store::JobDBMode::kExclude;
  job.databases = {"hr"};
  auto [exc, m2] = resolveDatabases(job, dbs);
  ASSERT_EQ(exc.size(), 1u);
  EXPECT_EQ(exc[0].name, "sales");
  EXPECT_TRUE(m2.empty());
}

TEST(ManifestTest, MembersInOrderAndOptionalOnesLeftOut) {
  Manifest m;
  m.app_version = "1.0";
  m.uuid = "u";
  m.type = "full";
  m.started_at = std::chrono::system_clock::from_time_t(1700000000) + 123456us;
  m.finished_at = std::chrono::system_clock::from_time_t(1700000001);
  m.meta["z"] = 1;
  m.meta["a"] = "x";
  std::string text = EncodeManifest(m);
  // ordered_json keeps members in the order of the text. The plain json type would sort the keys
  // and hide a change in the order written.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("format", "app_version", "uuid", "job_uuid", "job_name", "job_slug", "dir_name",
                                "method", "type", "started_at", "finished_at", "server", "compression", "encryption",
                                "databases", "files", "raw_bytes", "size_bytes", "meta"));
  EXPECT_EQ(j["format"], "brevane-backup/1");
  // Lists that were never filled are written as null, not as empty arrays, so a reader must accept
  // null for both.
  EXPECT_TRUE(j["databases"].is_null());
  EXPECT_TRUE(j["files"].is_null());
  EXPECT_EQ(j["encryption"], "");
  // Keys inside meta come out sorted: "a" is first although "z" was set before it.
  EXPECT_EQ(j["meta"].begin().key(), "a");
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(j["started_at"].get<std::string>().find(".123456"), std::string::npos);
}

// ---- admission ----

store::Job MakeJob(RunnerFixture& f, const std::string& name) {
  store::Server s;
  s.name = "srv-" + name;
  s.host = "127.0.0.1";
  s.port = 1;
  // CreateServer fills in s.id, which the job needs below. EXPECT is used because ASSERT returns
  // without a value and does not compile in a function that returns one.
  EXPECT_TRUE(f.db->CreateServer(s));
  auto st = f.LocalStorage("local-" + name);
  store::Job job;
  job.uuid = newUUID();
  job.name = name;
  job.server_id = s.id;
  job.method = "mysqldump";
  store::JobTarget t;
  t.storage_id = st.id;
  job.targets = {t};
  EXPECT_TRUE(f.db->CreateJob(job));
  return job;
}

TEST(StartBackupTest, DrainingDefersOnlyScheduledStarts) {
  RunnerFixture f;
  auto job = MakeJob(f, "Nightly");
  f.r->SetDraining(true);
  for (auto trig : {"schedule", "schedule", "manual"}) {
    auto st = f.r->StartBackup(job.id, "incremental", trig, "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrDraining()));
  }
  EXPECT_FALSE(f.r->IsJobRunning(job.id));
  f.r->SetDraining(false);
  // Both scheduled starts are kept, in order and without merging duplicates, with the type as
  // requested. The manual one was only refused. Taking the list empties it, so a deferred start is
  // handed out once.
  EXPECT_THAT(f.r->TakeDeferred(),
              ElementsAre(Deferred{job.id, "incremental"}, Deferred{job.id, "incremental"}));
  EXPECT_TRUE(f.r->TakeDeferred().empty());
}

TEST(StartBackupTest, SecondStartOfARunningJobIsRefusedAndTypesAreNormalised) {
  RunnerFixture f;
  f.r->slot_poll = 50ms;
  f.SetSettings([](store::Settings& s) { s.max_concurrent = 1; });
  // Hold the only slot so that the run stays queued.
  ASSERT_TRUE(f.r->acquire(base::Background()));
  auto job = MakeJob(f, "Orders");
  // An alias in upper case is stored on the job as it is; the run created from it carries the
  // normalised name "gzip".
  job.compression = "GZ";
  ASSERT_TRUE(f.db->UpdateJob(job));
  auto run = f.r->StartBackup(job.id, "incremental", "manual", "alice");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->type, store::RunType::kFull);  // mysqldump runs neither incrementals nor differentials
  EXPECT_EQ(run->compression, "gzip");
  EXPECT_EQ(run->status, store::RunStatus::kQueued);
  EXPECT_EQ(run->job_slug, "orders-" + std::to_string(job.id));
  EXPECT_TRUE(f.r->IsJobRunning(job.id));
  auto again = f.r->StartBackup(job.id, "full", "manual", "alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrJobRunning()));
  // Cancelling the queued run ends it "canceled" and frees the job.
  EXPECT_TRUE(f.r->Cancel("backup:" + std::to_string(run->id)));
  for (int i = 0; i < 6000 && f.r->IsJobRunning(job.id); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.r->IsJobRunning(job.id));
  auto got = f.db->GetRun(run->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, store::RunStatus::kCanceled);
  EXPECT_EQ(got->error, "Canceled");
  EXPECT_TRUE(f.notes.Events().empty());  // a canceled run is never notified
  f.r->release();
}

TEST(RecoverTest, InterruptedRunsAreClosedAndTheirUploadsRemoved) {
  RunnerFixture f;
  auto job = MakeJob(f, "Recover");
  auto local = f.db->GetStorage(job.targets[0].storage_id);
  ASSERT_TRUE(local);
  // Builds a run that looks as if the process had stopped midway: status running, one location per
  // given status, and a real file on the storage. CreateRun comes first because the locations
  // refer to run.id.
  auto make = [&](const std::string& dir, std::vector<store::LocationStatus> locs) {
    store::Run run;
    run.uuid = newUUID();
    run.job_id = job.id;
    run.job_slug = "recover-" + std::to_string(job.id);
    run.dir_name = dir;
    run.status = store::RunStatus::kRunning;
    run.files = {{.name = "a.sql.zst", .size = 3, .sha256 = "x", .kind = "sql", .database = "a", .raw_size = 0}};
    EXPECT_TRUE(f.db->CreateRun(run));
    for (auto st : locs) {
      store::RunLocation l;
      l.run_id = run.id;
      l.storage_id = local->id;
      l.storage_name = local->name;
      l.storage_type = "local";
      l.path = run.RelDir();
      l.status = st;
      EXPECT_TRUE(f.db->AddLocation(l));
    }
    fs::create_directories(fs::path(local->config.at("path")) / run.RelDir());
    testutil::WriteFile(fs::path(local->config.at("path")) / run.RelDir() / "a.sql.zst", "abc");
    return run;
  };
  // The two runs differ only in their location. An unfinished upload leaves no usable copy, so
  // that run fails and its folder is removed; a finished one makes the run partial and its file
  // must survive.
  auto cut = make("20250101-000000-full", {store::LocationStatus::kUploading});
  auto half = make("20250101-010000-full", {store::LocationStatus::kOk});
  f.r->RecoverInterrupted();
  auto a = f.db->GetRun(cut.id);
  auto b = f.db->GetRun(half.id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, store::RunStatus::kFailed);
  EXPECT_EQ(a->error, "Interrupted by an application restart");
  EXPECT_EQ(a->locations[0].status, store::LocationStatus::kFailed);
  EXPECT_EQ(a->locations[0].error, "interrupted");
  EXPECT_EQ(b->status, store::RunStatus::kPartial);
  fs::path gone = fs::path(local->config.at("path")) / cut.RelDir();
  // The folder may disappear only after RecoverInterrupted has returned, so the test polls for up
  // to two minutes (6000 * 20 ms).
  for (int i = 0; i < 6000 && fs::exists(gone); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(fs::path(local->config.at("path")) / half.RelDir() / "a.sql.zst"));
}

}  // namespace
}  // namespace brevane::runner
