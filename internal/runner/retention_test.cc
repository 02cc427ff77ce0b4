#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {
namespace {

namespace fs = std::filesystem;
using store::RunStatus;
using store::RunType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TimePoint T(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : TimePoint{};
}

base::Zone Z(const std::string& name) {
  auto z = base::LoadZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z ? *z : base::Zone::UTC();
}

store::Run R(int64_t id, const std::string& started, RunType type = RunType::kFull,
             std::optional<int64_t> base = std::nullopt) {
  store::Run r;
  r.id = id;
  r.type = type;
  r.base_id = base;
  r.started_at = T(started);
  return r;
}

store::Run V(store::Run r, store::VerifyOutcome outcome) {
  r.verify_status = outcome;
  return r;
}

store::Retention Rule(int last, int days, int daily, int weekly, int monthly) {
  store::Retention r;
  r.keep_last = last;
  r.keep_days = days;
  r.keep_daily = daily;
  r.keep_weekly = weekly;
  r.keep_monthly = monthly;
  return r;
}

TEST(RetentionChains, GroupIncrementalsUnderTheirBaseNewestChainFirst) {
  // Newest start first, as the catalogue lists candidates.
  std::vector<store::Run> runs = {R(5, "2026-12-05T02:00:00Z", RunType::kIncremental, 3),
                                  R(4, "2026-12-04T02:00:00Z", RunType::kIncremental, 1),
                                  R(3, "2026-12-03T02:00:00Z"),
                                  R(2, "2026-12-02T02:00:00Z", RunType::kDifferential, 9),  // base gone
                                  R(6, "2026-12-02T01:00:00Z", RunType::kIncremental),     // no base id
                                  R(1, "2026-12-01T02:00:00Z")};
  auto chains = buildChains(runs);
  std::vector<std::pair<int64_t, std::vector<int64_t>>> got;
  for (const auto& c : chains) {
    std::vector<int64_t> ids;
    for (const auto& m : c.members) ids.push_back(m.id);
    got.emplace_back(c.key, ids);
  }
  EXPECT_THAT(got, ElementsAre(std::pair<int64_t, std::vector<int64_t>>{3, {3, 5}},
                               std::pair<int64_t, std::vector<int64_t>>{9, {2}},
                               std::pair<int64_t, std::vector<int64_t>>{6, {6}},
                               std::pair<int64_t, std::vector<int64_t>>{1, {1, 4}}));
  EXPECT_TRUE(chains[0].full.has_value());
  EXPECT_FALSE(chains[1].full.has_value());  // orphan: its base is not among the runs
  EXPECT_TRUE(chains[2].full.has_value());   // an incremental without a base counts as its own
  EXPECT_EQ(chains[3].start, T("2026-12-01T02:00:00Z"));
  EXPECT_EQ(chains[3].newest, T("2026-12-04T02:00:00Z"));
}

TEST(RetentionKeepSet, Table) {
  struct Case {
    std::string name;
    std::vector<store::Run> runs;  // full runs, newest first
    store::Retention rule;
    std::string zone;
    std::string now;
    std::set<int64_t> keep;
  };
  std::vector<store::Run> five = {R(5, "2026-12-05T02:00:00Z"), R(4, "2026-12-04T02:00:00Z"),
                                  R(3, "2026-12-03T02:00:00Z"), R(2, "2026-12-02T02:00:00Z"),
                                  R(1, "2026-12-01T02:00:00Z")};
  std::vector<Case> cases = {
      {"no rule keeps everything", five, Rule(0, 0, 0, 0, 0), "UTC", "2026-12-17T00:00:00Z", {1, 2, 3, 4, 5}},
      {"keep_last 3", five, Rule(3, 0, 0, 0, 0), "UTC", "2026-12-17T00:00:00Z", {3, 4, 5}},
      {"the newest chain stays however old", five, Rule(0, 1, 0, 0, 0), "UTC", "2027-01-17T00:00:00Z", {5}},
      {"keep_days 3: newest member within three days",
       five,
       Rule(0, 3, 0, 0, 0),
       "UTC",
       "2026-12-06T12:00:00Z",
       {4, 5}},
      {"keep_daily: only the later run of a day counts",
       {R(3, "2026-12-05T20:00:00Z"), R(2, "2026-12-05T08:00:00Z"), R(1, "2026-12-04T08:00:00Z")},
       Rule(0, 0, 7, 0, 0),
       "UTC",
       "2026-12-17T00:00:00Z",
       {1, 3}},
      {"keep_daily counts days that have chains, however far back",
       {R(3, "2026-12-10T02:00:00Z"), R(2, "2026-11-01T02:00:00Z"), R(1, "2026-06-01T02:00:00Z")},
       Rule(0, 0, 2, 0, 0),
       "UTC",
       "2026-12-17T00:00:00Z",
       {2, 3}},
      // 2021-01-03 is a Sunday in ISO week 2020-W53 with 2020-12-28 … 2021-01-02; 2021-01-04 opens 2021-W01.
      {"keep_weekly: ISO weeks, 3 January 2021 in 2020-W53",
       {R(4, "2021-01-04T10:00:00Z"), R(3, "2021-01-03T10:00:00Z"), R(2, "2021-01-01T10:00:00Z"),
        R(1, "2020-12-28T10:00:00Z")},
       Rule(0, 0, 0, 2, 0),
       "UTC",
       "2021-02-01T00:00:00Z",
       {3, 4}},
      {"keep_weekly 3 reaches the week before",
       {R(4, "2021-01-04T10:00:00Z"), R(3, "2021-01-03T10:00:00Z"), R(1, "2020-12-27T10:00:00Z")},
       Rule(0, 0, 0, 3, 0),
       "UTC",
       "2021-02-01T00:00:00Z",
       {1, 3, 4}},
      {"keep_monthly",
       {R(4, "2026-12-02T10:00:00Z"), R(3, "2026-11-30T10:00:00Z"), R(2, "2026-11-01T10:00:00Z"),
        R(1, "2026-10-31T10:00:00Z")},
       Rule(0, 0, 0, 0, 2),
       "UTC",
       "2026-12-17T00:00:00Z",
       {3, 4}},
      // 23:30 UTC is the next morning at +14: in Kiritimati runs 3 and 2 share 17 December.
      {"day boundary of a zone far east of UTC",
       {R(3, "2026-12-17T01:00:00Z"), R(2, "2026-12-16T23:30:00Z"), R(1, "2026-12-16T08:00:00Z")},
       Rule(0, 0, 2, 0, 0),
       "Pacific/Kiritimati",
       "2026-12-18T00:00:00Z",
       {1, 3}},
      {"the same runs in UTC",
       {R(3, "2026-12-17T01:00:00Z"), R(2, "2026-12-16T23:30:00Z"), R(1, "2026-12-16T08:00:00Z")},
       Rule(0, 0, 2, 0, 0),
       "UTC",
       "2026-12-18T00:00:00Z",
       {2, 3}},
      // 10:30 UTC on 31 Dec is 00:30 on 1 Jan at +14: a month (and year) of its own there.
      {"month boundary of a zone far east of UTC",
       {R(2, "2026-12-31T10:30:00Z"), R(1, "2026-12-31T09:00:00Z")},
       Rule(0, 0, 0, 0, 2),
       "Pacific/Kiritimati",
       "2027-01-05T00:00:00Z",
       {1, 2}},
      // Berlin went to summer time on 29 March 2026: one calendar day back from 14:00 CEST is
      // 14:00 CET on the 28th, 13:00 UTC, not 24 hours.
      {"keep_days counts calendar days in the settings' zone",
       {R(3, "2026-03-29T11:00:00Z"), R(2, "2026-03-28T13:30:00Z"), R(1, "2026-03-28T12:30:00Z")},
       Rule(0, 1, 0, 0, 0),
       "Europe/Berlin",
       "2026-03-29T12:00:00Z",
       {2, 3}},
      {"rules add up",
       {R(5, "2026-12-16T10:00:00Z"), R(4, "2026-12-16T09:00:00Z"), R(3, "2026-11-20T10:00:00Z"),
        R(2, "2026-10-20T10:00:00Z"), R(1, "2025-10-20T10:00:00Z")},
       Rule(2, 0, 0, 0, 3),
       "UTC",
       "2026-12-17T00:00:00Z",
       {2, 3, 4, 5}},
      {"a newer run that failed verification keeps the newest verified chain",
       {V(R(3, "2026-12-05T02:00:00Z"), store::VerifyOutcome::kFailed),
        V(R(2, "2026-12-04T02:00:00Z"), store::VerifyOutcome::kOk),
        V(R(1, "2026-12-03T02:00:00Z"), store::VerifyOutcome::kOk)},
       Rule(1, 0, 0, 0, 0),
       "UTC",
       "2026-12-17T00:00:00Z",
       {2, 3}},
      {"an unverified run in between does not stop the search",
       {V(R(3, "2026-12-05T02:00:00Z"), store::VerifyOutcome::kFailed), R(2, "2026-12-04T02:00:00Z"),
        V(R(1, "2026-12-03T02:00:00Z"), store::VerifyOutcome::kOk)},
       Rule(1, 0, 0, 0, 0),
       "UTC",
       "2026-12-17T00:00:00Z",
       {1, 3}},
      {"a verified newest chain needs nothing older",
       {V(R(3, "2026-12-05T02:00:00Z"), store::VerifyOutcome::kOk),
        V(R(2, "2026-12-04T02:00:00Z"), store::VerifyOutcome::kFailed),
        V(R(1, "2026-12-03T02:00:00Z"), store::VerifyOutcome::kOk)},
       Rule(1, 0, 0, 0, 0),
       "UTC",
       "2026-12-17T00:00:00Z",
       {3}},
  };
  for (const auto& c : cases) {
    auto chains = buildChains(c.runs);
    EXPECT_EQ(keepSet(chains, c.rule, Z(c.zone), T(c.now)), c.keep) << c.name;
  }
  EXPECT_TRUE(keepSet({}, Rule(3, 0, 0, 0, 0), base::Zone::UTC(), T("2026-12-17T00:00:00Z")).empty());
}

// A job with two local storages and runs stored on them, over a real catalogue.
struct RetentionWorld {
  RunnerFixture f;
  store::Storage a, b;
  store::Job job;
  std::vector<int64_t> ids;

  RetentionWorld() {
    store::Server s;
    s.name = "db";
    EXPECT_TRUE(f.db->CreateServer(s));
    a = f.LocalStorage("a");
    b = f.LocalStorage("b");
    job.name = "Nightly";
    job.server_id = s.id;
    job.method = "physical";
    store::JobTarget ta, tb;
    ta.storage_id = a.id;
    tb.storage_id = b.id;
    job.targets = {ta, tb};
    EXPECT_TRUE(f.db->CreateJob(job));
  }
  // A run stored on the given storages ("ok" copies with a real folder each).
  int64_t Add(const std::string& started, RunType type = RunType::kFull, std::optional<int64_t> base = {},
              std::vector<const store::Storage*> on = {}, RunStatus status = RunStatus::kSuccess) {
    if (on.empty()) on = {&a, &b};
    store::Run r;
    r.uuid = newUUID();
    r.job_id = job.id;
    r.job_name = job.name;
    r.job_slug = "nightly-" + std::to_string(job.id);
    r.method = job.method;
    r.type = type;
    r.base_id = base;
    r.parent_id = base;
    r.status = status;
    r.started_at = T(started);
    r.dir_name = "run-" + std::to_string(ids.size() + 1);
    EXPECT_TRUE(f.db->CreateRun(r));
    for (const auto* st : on) {
      store::RunLocation l;
      l.run_id = r.id;
      l.storage_id = st->id;
      l.storage_name = st->name;
      l.storage_type = st->type;
      l.path = r.RelDir();
      l.status = store::LocationStatus::kOk;
      EXPECT_TRUE(f.db->AddLocation(l));
      testutil::WriteFile(fs::path(st->config.at("path")) / l.path / "dump.sql.zst", "x");
    }
    ids.push_back(r.id);
    return r.id;
  }
  bool On(const store::Storage& st, int64_t run_id) {
    auto r = f.db->GetRun(run_id);
    EXPECT_TRUE(r.has_value());
    bool rec = false;
    for (const auto& l : r->locations) rec |= l.storage_id == st.id;
    bool folder = fs::exists(fs::path(st.config.at("path")) / r->RelDir());
    EXPECT_EQ(rec, folder) << "record and folder disagree for run " << run_id << " on " << st.name;
    return rec && folder;
  }
  RunStatus Status(int64_t run_id) { return f.db->GetRun(run_id)->status; }
};

std::vector<std::string> Lines(tasklog::Logger& log) { return log.Tail(100); }

TEST(ApplyRetention, KeepLastDeletesOldChainsNewestMemberFirstPerStorage) {
  RetentionWorld w;
  int64_t f1 = w.Add("2026-12-01T02:00:00Z");
  int64_t i1 = w.Add("2026-12-01T14:00:00Z", RunType::kIncremental, f1);
  int64_t f2 = w.Add("2026-12-02T02:00:00Z");
  int64_t f3 = w.Add("2026-12-03T02:00:00Z");
  int64_t f4 = w.Add("2026-12-04T02:00:00Z");
  // Storage b keeps three chains, a only one... by its own rule; the job's rule is keep_last 3.
  w.job.retention = Rule(3, 0, 0, 0, 0);
  w.job.targets[0].retention = Rule(1, 0, 0, 0, 0);
  auto log = tasklog::Logger::WithoutFile();
  w.f.r->applyRetention(base::Background(), w.job, *log);

  EXPECT_TRUE(w.On(w.a, f4));
  for (int64_t id : {f1, i1, f2, f3}) EXPECT_FALSE(w.On(w.a, id)) << id;
  for (int64_t id : {f2, f3, f4}) EXPECT_TRUE(w.On(w.b, id)) << id;
  for (int64_t id : {f1, i1}) EXPECT_FALSE(w.On(w.b, id)) << id;
  // Gone from both storages: "deleted"; still on b: unchanged.
  EXPECT_EQ(w.Status(f1), RunStatus::kDeleted);
  EXPECT_EQ(w.Status(i1), RunStatus::kDeleted);
  EXPECT_EQ(w.Status(f2), RunStatus::kSuccess);
  auto lines = Lines(*log);
  std::string rel = "nightly-" + std::to_string(w.job.id) + "/";
  EXPECT_THAT(lines, ElementsAre("Retention on a: keeping 1, deleting 3 (chains)",
                                 "  deleted " + rel + "run-4 (backup #" + std::to_string(f3) + ")",
                                 "  deleted " + rel + "run-3 (backup #" + std::to_string(f2) + ")",
                                 "  deleted " + rel + "run-2 (backup #" + std::to_string(i1) + ")",
                                 "  deleted " + rel + "run-1 (backup #" + std::to_string(f1) + ")",
                                 "Retention on b: keeping 3, deleting 1 (chains)",
                                 "  deleted " + rel + "run-2 (backup #" + std::to_string(i1) + ")",
                                 "  deleted " + rel + "run-1 (backup #" + std::to_string(f1) + ")"));
}

TEST(ApplyRetention, NoRuleNoLinePinnedChainsAndOrphans) {
  RetentionWorld w;
  int64_t f1 = w.Add("2026-12-01T02:00:00Z");
  int64_t f2 = w.Add("2026-12-02T02:00:00Z", RunType::kFull, {}, {&w.b});  // full only on b
  int64_t i2 = w.Add("2026-12-02T14:00:00Z", RunType::kIncremental, f2);  // on a: an orphan
  int64_t f3 = w.Add("2026-12-03T02:00:00Z");
  int64_t f4 = w.Add("2026-12-04T02:00:00Z");
  auto log = tasklog::Logger::WithoutFile();
  w.f.r->applyRetention(base::Background(), w.job, *log);  // every rule 0
  EXPECT_TRUE(Lines(*log).empty());
  for (int64_t id : {f1, f3, f4}) EXPECT_TRUE(w.On(w.a, id));

  w.job.retention = Rule(2, 0, 0, 0, 0);
  auto unpin = w.f.r->useRuns({f1});
  w.f.r->applyRetention(base::Background(), w.job, *log);
  unpin();
  // On a: chains f4, f3 kept; the orphan i2 is older than the oldest kept full chain: deleted; f1
  // is pinned: skipped whole. On b: f4, f3 kept; f2's chain (f2, i2) deleted; f1 pinned.
  EXPECT_TRUE(w.On(w.a, f1));
  EXPECT_TRUE(w.On(w.b, f1));
  EXPECT_FALSE(w.On(w.a, i2));
  EXPECT_FALSE(w.On(w.b, i2));
  EXPECT_FALSE(w.On(w.b, f2));
  EXPECT_TRUE(w.On(w.a, f3) && w.On(w.b, f4));
  EXPECT_THAT(Lines(*log), ::testing::Contains("Retention: skipping chain #" + std::to_string(f1) +
                                                " because it is being restored/verified"));
  EXPECT_THAT(Lines(*log), ::testing::Contains("Retention on a: keeping 3, deleting 1 (chains)"));
  // An orphan that is not older than the oldest kept full chain stays.
  int64_t i4 = w.Add("2026-12-04T14:00:00Z", RunType::kIncremental, f4, {&w.a});
  ASSERT_TRUE(w.f.r->DeleteRun(base::Background(), f4, w.f.db->GetRun(f4)->locations[0].id, true));
  auto log2 = tasklog::Logger::WithoutFile();
  w.f.r->applyRetention(base::Background(), w.job, *log2);
  EXPECT_TRUE(w.On(w.a, i4));
}

// Points a run's copy on a storage at the storage's own root, which every backend refuses to delete.
void AimAtRoot(RetentionWorld& w, int64_t run_id, const store::Storage& st) {
  auto r = w.f.db->GetRun(run_id);
  ASSERT_TRUE(r);
  for (auto l : r->locations) {
    if (l.storage_id != st.id) continue;
    fs::remove_all(fs::path(st.config.at("path")) / l.path);
    l.path = ".";
    ASSERT_TRUE(w.f.db->UpdateLocation(l));
  }
}

TEST(ApplyRetention, AStorageThatRefusesKeepsTheCopyAndGoesOn) {
  RetentionWorld w;
  int64_t f1 = w.Add("2026-12-01T02:00:00Z");
  int64_t f2 = w.Add("2026-12-02T02:00:00Z");
  int64_t f3 = w.Add("2026-12-03T02:00:00Z");
  AimAtRoot(w, f2, w.a);
  w.job.retention = Rule(1, 0, 0, 0, 0);
  auto log = tasklog::Logger::WithoutFile();
  w.f.r->applyRetention(base::Background(), w.job, *log);
  EXPECT_THAT(Lines(*log), ::testing::Contains("  could not delete .: refusing to delete the storage root "
                                               "directory \xe2\x80\x94 housekeeping tries again"));
  // The refused copy keeps its record, as one still to be removed: retention gave it up, so it is
  // no copy to restore from, and the run has none left. The chain's other copies and the older
  // chain still go.
  auto r2 = w.f.db->GetRun(f2);
  ASSERT_EQ(r2->locations.size(), 1u);
  EXPECT_EQ(r2->locations[0].storage_id, w.a.id);
  EXPECT_EQ(r2->locations[0].status, store::LocationStatus::kRemoving);
  EXPECT_EQ(r2->status, RunStatus::kDeleted);
  EXPECT_FALSE(w.On(w.a, f1));
  EXPECT_FALSE(w.On(w.b, f1));
  EXPECT_EQ(w.Status(f1), RunStatus::kDeleted);
  EXPECT_TRUE(w.On(w.a, f3) && w.On(w.b, f3));
}

TEST(DeleteRun, RefusalsAndTheCascade) {
  RetentionWorld w;
  int64_t full = w.Add("2026-12-01T02:00:00Z");
  int64_t inc1 = w.Add("2026-12-01T08:00:00Z", RunType::kIncremental, full);
  int64_t inc2 = w.Add("2026-12-01T14:00:00Z", RunType::kIncremental, full);
  auto ctx = base::Background();

  auto st = w.f.r->DeleteRun(ctx, full, 0, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "2 incremental backup(s) depend on this one \xe2\x80\x94 choose to delete the whole chain");
  EXPECT_TRUE(w.On(w.a, full) && w.On(w.b, full));

  {
    auto unpin = w.f.r->useRuns({inc2});
    auto pinned = w.f.r->DeleteRun(ctx, inc2, 0, false);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().Message(), "the backup is being restored/verified/copied \xe2\x80\x94 try again later");
    unpin();
  }
  int64_t running = w.Add("2026-12-02T02:00:00Z", RunType::kFull, {}, {&w.a}, RunStatus::kRunning);
  auto run = w.f.r->DeleteRun(ctx, running, 0, false);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "the backup is running \xe2\x80\x94 cancel it first");
  auto missing = w.f.r->DeleteRun(ctx, 9999, 0, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), store::ErrNotFound()));

  // One copy of the full run while another "ok" copy remains: no dependants check.
  int64_t loc_a = w.f.db->GetRun(full)->locations[0].id;
  ASSERT_TRUE(w.f.r->DeleteRun(ctx, full, loc_a, false));
  EXPECT_FALSE(w.On(w.a, full));
  EXPECT_EQ(w.Status(full), RunStatus::kSuccess);
  // Its last "ok" copy is what the incrementals need: refused like the whole run...
  int64_t loc_b = w.f.db->GetRun(full)->locations[0].id;
  auto last = w.f.r->DeleteRun(ctx, full, loc_b, false);
  ASSERT_FALSE(last);
  EXPECT_THAT(last.error().Message(), HasSubstr("2 incremental backup(s) depend on this one"));
  EXPECT_TRUE(w.On(w.b, full));
  // ...and with the cascade the dependants go first, newest first, then that copy.
  ASSERT_TRUE(w.f.r->DeleteRun(ctx, full, loc_b, true));
  for (int64_t id : {full, inc1, inc2}) {
    EXPECT_FALSE(w.On(w.a, id));
    EXPECT_FALSE(w.On(w.b, id));
    EXPECT_EQ(w.Status(id), RunStatus::kDeleted) << id;
  }
}

TEST(DeleteRun, FailedRunsVanishAndStorageFailuresAreReported) {
  RetentionWorld w;
  auto ctx = base::Background();
  int64_t failed = w.Add("2026-12-01T02:00:00Z", RunType::kFull, {}, {&w.a}, RunStatus::kFailed);
  ASSERT_TRUE(w.f.r->DeleteRun(ctx, failed, 0, false));
  auto gone = w.f.db->GetRun(failed);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), store::ErrNotFound()));

  // A copy whose storage was deleted loses its record without any storage call.
  int64_t ok = w.Add("2026-12-02T02:00:00Z", RunType::kFull, {}, {&w.a, &w.b});
  ASSERT_TRUE(w.f.db->DeleteLocation(w.f.db->GetRun(ok)->locations[1].id));
  store::RunLocation orphan;
  orphan.run_id = ok;
  orphan.storage_name = "gone";
  orphan.path = "x/y";
  orphan.status = store::LocationStatus::kOk;
  ASSERT_TRUE(w.f.db->AddLocation(orphan));

  int64_t refused = w.Add("2026-12-03T02:00:00Z", RunType::kFull, {}, {&w.a, &w.b});
  AimAtRoot(w, refused, w.a);
  auto st = w.f.r->DeleteRun(ctx, refused, 0, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "a: refusing to delete the storage root directory \xe2\x80\x94 the copy is marked for removal and "
      "housekeeping tries again");
  auto kept = w.f.db->GetRun(refused);
  // b's copy went; a's was asked to go and may be half gone: it is no copy to restore from, and its
  // record stays, still to be removed, so that the folder is not forgotten.
  ASSERT_EQ(kept->locations.size(), 1u);
  EXPECT_EQ(kept->locations[0].status, store::LocationStatus::kRemoving);
  EXPECT_EQ(kept->status, RunStatus::kDeleted);
  ASSERT_TRUE(w.f.r->DeleteRun(ctx, ok, 0, false));
  auto after = w.f.db->GetRun(ok);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->locations.empty());
  EXPECT_EQ(after->status, RunStatus::kDeleted);
  auto nocopy = w.f.r->DeleteRun(ctx, ok, 424242, false);
  ASSERT_FALSE(nocopy);
  EXPECT_TRUE(base::Is(nocopy.error(), base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace brevane::runner
