// Retention reads its candidates with only the fields it decides by (RetentionRuns); over a mixed
// catalogue of chains, orphans, unverified and damaged runs and copies in every state on two
// storages, the chains, the kept sets and the copies to delete are those that the candidates read
// whole (RetentionCandidates) give, for every rule, zone and storage.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/store/store.h"

namespace brevane::runner {
namespace {

using store::LocationStatus;
using store::RunStatus;
using store::RunType;

store::Retention KeepRule(int last, int days, int daily, int weekly, int monthly) {
  store::Retention r;
  r.keep_last = last;
  r.keep_days = days;
  r.keep_daily = daily;
  r.keep_weekly = weekly;
  r.keep_monthly = monthly;
  return r;
}

// What retention decides on one storage, as applyRetention decides it: each chain's key and members,
// whether it stays, and the ids of the "ok" copies on the storage that would be deleted, in order.
struct Decision {
  std::vector<std::pair<int64_t, std::vector<int64_t>>> chains;
  std::set<int64_t> keep;
  std::vector<int64_t> doomed_copies;
  size_t orphans = 0;  // chains without their full run on the storage
  bool operator==(const Decision&) const = default;
};

Decision Decide(const std::vector<store::Run>& candidates, int64_t storage_id, const store::Retention& rule,
                const base::Zone& zone, TimePoint now) {
  auto ok_on = [&](const store::Run& r) -> const store::RunLocation* {
    for (const auto& l : r.locations)
      if (l.status == LocationStatus::kOk && l.storage_id && *l.storage_id == storage_id) return &l;
    return nullptr;
  };
  std::vector<store::Run> here;
  for (const auto& r : candidates)
    if (ok_on(r)) here.push_back(r);
  const std::vector<Chain> chains = buildChains(here);
  std::vector<Chain> fulls, orphans;
  for (const auto& c : chains) (c.full ? fulls : orphans).push_back(c);
  Decision d;
  d.orphans = orphans.size();
  d.keep = keepSet(fulls, rule, zone, now);
  std::optional<TimePoint> oldest_kept;
  for (const auto& c : fulls)
    if (d.keep.contains(c.key) && (!oldest_kept || c.start < *oldest_kept)) oldest_kept = c.start;
  for (const auto& c : orphans)
    if (!oldest_kept || c.start >= *oldest_kept) d.keep.insert(c.key);
  for (const auto& c : chains) {
    std::vector<int64_t> members;
    for (const auto& m : c.members) members.push_back(m.id);
    d.chains.emplace_back(c.key, members);
    if (d.keep.contains(c.key)) continue;
    for (auto m = c.members.rbegin(); m != c.members.rend(); ++m)
      if (const auto* l = ok_on(*m)) d.doomed_copies.push_back(l->id);
  }
  return d;
}

class RetentionRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.db);
    store::Server s;
    s.name = "db";
    ASSERT_TRUE(f_.db->CreateServer(s));
    a_ = f_.LocalStorage("a");
    b_ = f_.LocalStorage("b");
    job_.name = "Mixed";
    job_.server_id = s.id;
    job_.method = "physical";
    store::JobTarget ta, tb;
    ta.storage_id = a_.id;
    tb.storage_id = b_.id;
    job_.targets = {ta, tb};
    ASSERT_TRUE(f_.db->CreateJob(job_));

    // About three months of runs, one or two a day: full runs with incremental and differential
    // runs on them, runs of every status, verifications of every outcome, copies in every state,
    // a second copy on one storage, fulls whose copy on b is gone (orphan chains there), several
    // runs in one second, and files, databases and meta that retention does not read.
    std::mt19937 rng(39);
    const RunStatus statuses[] = {RunStatus::kSuccess, RunStatus::kSuccess, RunStatus::kSuccess,
                                  RunStatus::kPartial, RunStatus::kFailed,  RunStatus::kDeleted,
                                  RunStatus::kCanceled};
    const store::VerifyOutcome outcomes[] = {store::VerifyOutcome::kNone, store::VerifyOutcome::kOk,
                                             store::VerifyOutcome::kOk, store::VerifyOutcome::kFailed};
    const LocationStatus copy_states[] = {LocationStatus::kOk,       LocationStatus::kOk,
                                          LocationStatus::kOk,       LocationStatus::kFailed,
                                          LocationStatus::kRemoving, LocationStatus::kUploading};
    std::optional<int64_t> full, prev;
    int64_t t = 1'790'000'000;
    for (int i = 0; i < 160; ++i) {
      t += rng() % 5 == 0 ? 0 : static_cast<int64_t>(20'000 + rng() % 70'000);
      store::Run r;
      r.uuid = "mixed-" + std::to_string(i);
      r.job_id = job_.id;
      r.job_name = job_.name;
      r.job_slug = "mixed";
      r.method = rng() % 9 == 0 ? "mysqldump" : "physical";
      const unsigned kind = rng() % 6;
      r.type = !full || kind < 2 ? RunType::kFull : kind < 5 ? RunType::kIncremental : RunType::kDifferential;
      if (r.type != RunType::kFull) {
        r.base_id = rng() % 15 == 0 ? std::optional<int64_t>() : full;
        r.parent_id = r.type == RunType::kDifferential ? full : prev;
      }
      r.status = statuses[rng() % 7];
      r.started_at = TimePoint(std::chrono::seconds(t));
      r.finished_at = TimePoint(std::chrono::seconds(t + 300));
      r.verify_status = outcomes[rng() % 4];
      r.files = {{"backup.xb.zst", 1000 + i, "abc", "physical", "", 3000}};
      r.databases = {{"shop", "utf8mb4", "utf8mb4_general_ci", 123, "", 4, "", 0, 0}};
      r.meta["to_lsn"] = i * 1000;
      r.passphrase = i % 4 == 0 ? "secret" : "";
      r.dir_name = "run-" + std::to_string(i);
      ASSERT_TRUE(f_.db->CreateRun(r));
      if (r.type == RunType::kFull) full = r.id;
      prev = r.id;
      for (const store::Storage* st : {&a_, &b_}) {
        if (rng() % 8 == 0) continue;
        const int copies = st == &a_ && rng() % 10 == 0 ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
          store::RunLocation l;
          l.run_id = r.id;
          l.storage_id = st->id;
          l.storage_name = st->name;
          l.storage_type = st->type;
          l.path = r.RelDir();
          // A full run's copy on b is often gone, so that its incrementals are orphans there.
          l.status = st == &b_ && r.type == RunType::kFull && rng() % 3 == 0 ? LocationStatus::kFailed
                                                                             : copy_states[rng() % 6];
          l.error = l.status == LocationStatus::kOk ? "" : "upload stopped";
          l.size_bytes = 500 + i;
          ASSERT_TRUE(f_.db->AddLocation(l));
        }
      }
    }
    now_ = TimePoint(std::chrono::seconds(t + 86'400));
  }

  RunnerFixture f_;
  store::Storage a_, b_;
  store::Job job_;
  TimePoint now_{};
};

TEST_F(RetentionRunsTest, TheFieldsRetentionReadsAreThoseOfTheWholeCandidates) {
  auto whole = f_.db->RetentionCandidates(job_.id);
  auto brief = f_.db->RetentionRuns(job_.id);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  ASSERT_TRUE(brief.has_value()) << brief.error().Message();
  ASSERT_EQ(brief->size(), whole->size());
  ASSERT_GT(whole->size(), 50u);
  for (size_t i = 0; i < whole->size(); ++i) {
    const store::Run& w = (*whole)[i];
    const store::Run& b = (*brief)[i];
    SCOPED_TRACE("run #" + std::to_string(w.id));
    EXPECT_EQ(b.id, w.id);
    EXPECT_EQ(b.job_id, w.job_id);
    EXPECT_EQ(b.method, w.method);
    EXPECT_EQ(b.type, w.type);
    EXPECT_EQ(b.parent_id, w.parent_id);
    EXPECT_EQ(b.base_id, w.base_id);
    EXPECT_EQ(b.status, w.status);
    EXPECT_EQ(b.started_at, w.started_at);
    EXPECT_EQ(b.finished_at, w.finished_at);
    EXPECT_EQ(b.verify_status, w.verify_status);
    // Every copy whole, in the order of their ids: retention deletes and marks them by these.
    EXPECT_EQ(store::Json(b.locations).dump(), store::Json(w.locations).dump());
    // What retention does not read is left out.
    EXPECT_TRUE(b.files.empty() && b.databases.empty() && b.meta.empty() && b.passphrase.empty());
  }
}

TEST_F(RetentionRunsTest, KeptSetsAndDeletionsAreThoseOfTheWholeCandidates) {
  auto whole = f_.db->RetentionCandidates(job_.id);
  auto brief = f_.db->RetentionRuns(job_.id);
  ASSERT_TRUE(whole.has_value() && brief.has_value());
  struct RuleCase {
    const char* name;
    store::Retention rule;
  };
  const RuleCase rules[] = {
      {"none", KeepRule(0, 0, 0, 0, 0)},         {"last 1", KeepRule(1, 0, 0, 0, 0)},
      {"last 5", KeepRule(5, 0, 0, 0, 0)},       {"days 10", KeepRule(0, 10, 0, 0, 0)},
      {"daily 7", KeepRule(0, 0, 7, 0, 0)},      {"weekly 4", KeepRule(0, 0, 0, 4, 0)},
      {"monthly 2", KeepRule(0, 0, 0, 0, 2)},    {"mixed", KeepRule(2, 3, 5, 3, 1)},
      {"everything", KeepRule(500, 0, 0, 0, 0)},
  };
  int deletions = 0;
  size_t orphans = 0;
  for (const char* zone_name : {"UTC", "Asia/Kathmandu", "America/St_Johns"}) {
    auto zone = base::LoadZone(zone_name);
    ASSERT_TRUE(zone.has_value()) << zone_name;
    for (const auto& rc : rules) {
      for (const store::Storage* st : {&a_, &b_}) {
        SCOPED_TRACE(std::string(zone_name) + ", " + rc.name + ", storage " + st->name);
        const Decision want = Decide(*whole, st->id, rc.rule, *zone, now_);
        const Decision got = Decide(*brief, st->id, rc.rule, *zone, now_);
        EXPECT_EQ(got.chains, want.chains);
        EXPECT_EQ(got.keep, want.keep);
        EXPECT_EQ(got.doomed_copies, want.doomed_copies);
        EXPECT_EQ(got.orphans, want.orphans);
        deletions += static_cast<int>(want.doomed_copies.size());
        orphans += want.orphans;
      }
    }
  }
  // The fixture makes the rules delete copies and holds orphan chains, so the comparison covers both.
  EXPECT_GT(deletions, 0);
  EXPECT_GT(orphans, 0u);
}

}  // namespace
}  // namespace brevane::runner
