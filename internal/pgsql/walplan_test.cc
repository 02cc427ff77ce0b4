/*
 * Exercises WAL planning and base selection against made-up catalogue records, then the WAL check
 * against generated segments on disk, and last the move of checked files into a folder. The
 * planning fixture passes a backup run through Base and gives its result, the file list and the
 * segment being received to Plan, so no WAL is read there. The check fixture writes a four-segment
 * stream, builds a small plan for it, feeds files to the check with Add and reads the outcome from
 * Finish. Segment numbers start at 0x20 in both, because the backup ends in that segment.
 */
#include "internal/pgsql/walplan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/engine/logarchive.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/wal_fixture_test.h"
#include "internal/store/json.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

namespace fs = std::filesystem;
using testing::PGMicros;
using testing::WalWriter;

// With 16 MiB segments the segment number can be read straight off an LSN: segment 0x20 starts at
// 0/20000000 and 0x26 at 0/26000000. The literal LSNs in the planning tests rely on this.
constexpr uint64_t k16M = 16u << 20;
// The same identifier is needed as text for catalogue meta and as a number for the WAL writer. The
// two constants must stay equal, or the check would see the fixture's own WAL as another
// cluster's.
const std::string kSysID = "7300000000000000001";
constexpr uint64_t kSysNum = 7300000000000000001ull;

base::TimePoint At(int64_t unix_seconds) { return base::TimePoint(std::chrono::seconds(unix_seconds)); }

// Builds a catalogue run that Base accepts; tests then erase or spoil one field at a time. The
// start is set 0x1000 bytes before the end, so end must be at least 0x1000 or the unsigned
// subtraction wraps. An end of 0/20005000 gives a start of 0/20004000.
store::Run BaseRun(LSN end, uint64_t seg_size = k16M, int64_t consistent = 1700000000) {
  store::Run r;
  r.id = 7;
  r.method = "pg_basebackup";
  r.meta["system_id"] = kSysID;
  r.meta["start_lsn"] = LSN(end.value - 0x1000).String();
  r.meta["end_lsn"] = end.String();
  r.meta["timeline"] = 1;
  r.meta["wal_segment_size"] = std::to_string(seg_size);  // any stored form
  r.meta["consistent_at"] = consistent;
  return r;
}

// Describes one archived segment for Seg. The defaults make a whole 16 MiB segment of timeline 1
// from the backup's own cluster, so a test names just the fields that matter to it.
struct SegSpec {
  uint32_t tli = 1;
  uint64_t segno = 0;
  bool partial = false;
  int64_t first = 0, last = 0;  // Unix seconds, 0 for none
  std::vector<RestorePoint> points{};
  std::string sys = kSysID;
  uint64_t seg_size = k16M;
};

// Shared by Seg and History and kept for the life of the process, so ids differ between records
// but depend on which tests ran before. Expectations should compare file names, not ids.
int64_t next_id = 1;
store::LogFile Named(const std::string& name) {
  store::LogFile f;
  f.file_name = name;
  return f;
}

// Turns a SegSpec into the record the planner reads. The file name, seq and meta derive from the
// same segment number and size, so they cannot disagree. A partial gets an end half a segment
// short: for 0x22 at 16 MiB that is 0/22800000 instead of 0/23000000, while size_bytes stays a
// full segment.
store::LogFile Seg(const SegSpec& s) {
  store::LogFile f;
  f.id = next_id++;
  f.file_name = SegFileName(s.tli, s.segno, s.seg_size) + (s.partial ? ".partial" : "");
  f.seq = int64_t(s.segno);
  f.size_bytes = int64_t(s.seg_size);
  // Zero leaves the timestamp unset, which stands for a segment without a timed record, rather
  // than setting it to 1970.
  if (s.first) f.first_ts = At(s.first);
  if (s.last) f.last_ts = At(s.last);
  // As the catalogue gives the meta back: numbers and booleans as JSON, points as maps.
  store::Json m = {{"tli", s.tli},
                   {"segno", s.segno},
                   {"system_id", s.sys},
                   {"seg_size", s.seg_size},
                   {"start", LSN(s.segno * s.seg_size).String()},
                   {"end", LSN((s.segno + 1) * s.seg_size - (s.partial ? s.seg_size / 2 : 0)).String()}};
  if (s.partial) m["partial"] = true;
  // Writing the points out as text and parsing them again leaves plain maps, the second of the two
  // forms metaPoints reads. Current keeps the directly converted form, so both pass through the
  // planner.
  if (!s.points.empty()) m["points"] = store::Json::parse(store::Json(s.points).dump());
  for (auto& [k, v] : m.items()) f.meta[k] = v;
  return f;
}
store::LogFile History(uint32_t tli) {
  store::LogFile f;
  f.id = next_id++;
  f.file_name = HistoryFileName(tli);
  f.meta["history"] = true;
  f.meta["tli"] = tli;
  f.meta["pinned"] = true;
  return f;
}

// Describes the segment still being received, with WAL up to 4096 bytes into it: for 0x26 the end
// is 0/26001000. The name carries no ".partial" although the meta marks it as partial. A zero last
// leaves the time unset.
engine::LogCurrent Current(uint64_t segno, int64_t last = 0, std::vector<RestorePoint> points = {}) {
  engine::LogCurrent c;
  c.name = SegFileName(1, segno, k16M);
  c.events = true;
  c.size = 4096;
  if (last) c.last = At(last);
  c.meta = {{"tli", 1},
            {"segno", segno},
            {"system_id", kSysID},
            {"end", LSN(segno * k16M + 4096).String()},
            {"partial", true}};
  if (!points.empty()) c.meta["points"] = store::Json(points);
  return c;
}

// Keeps the plan's order, so comparing the result checks the order of the files as well as their
// presence.
std::vector<std::string> Names(const engine::LogPlan& p) {
  std::vector<std::string> out;
  for (const auto& f : p.files) out.push_back(f.file_name);
  return out;
}

// Both ends are inclusive: from 0x20 to 0x22 gives three names.
std::vector<std::string> SegNames(uint32_t tli, uint64_t from, uint64_t to) {
  std::vector<std::string> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back(SegFileName(tli, s, k16M));
  return out;
}

class WalPlanTest : public ::testing::Test {
 protected:
  // Runs Base before Plan, as the base is part of the planner's input, and returns Base's error if
  // the target is refused there. The default end, 0/20005000, lies inside segment 0x20, so the
  // archive must begin with that segment.
  base::Result<engine::LogPlan> Plan(const std::vector<store::LogFile>& files, engine::PITRTarget target,
                                     engine::LogCurrent cur = {}, LSN end = LSN(0x20 * k16M + 0x5000)) {
    auto b = d_.Base(BaseRun(end), target);
    if (!b) return base::Fail(b.error());
    engine::PlanInput in;
    in.base = *b;
    in.files = files;
    in.current = std::move(cur);
    in.target = std::move(target);
    in.loc = base::Zone::UTC();
    return d_.Plan(in);
  }
  // Gives segment s the times 1700000000 + 100·s to 50 seconds later. Segment 0x25 is 37 in
  // decimal, so it runs from 1700003700 to 1700003750. The time target tests are worked out from
  // these values, so changing the spacing changes their expected cuts.
  std::vector<store::LogFile> Range(uint64_t from, uint64_t to) {
    std::vector<store::LogFile> v;
    for (uint64_t s = from; s <= to; ++s)
      v.push_back(
          Seg({.segno = s, .first = 1700000000 + int64_t(s) * 100, .last = 1700000050 + int64_t(s) * 100}));
    return v;
  }
  Driver d_;
  const engine::PITRTarget latest_{.type = "latest"};
};

TEST_F(WalPlanTest, TargetsAreCheckedAndNormalised) {
  struct Case {
    engine::PITRTarget in;
    std::string error;  // empty: accepted
    engine::PITRTarget want{};
  };
  // An LSN is trimmed and put in upper case, while a restore point name keeps its outer blanks,
  // since they are part of the name. Fields that belong to another target type are cleared. Names
  // of 63 bytes pass and 64 fail, and control characters are shown escaped in the error.
  std::vector<Case> cases = {
      {{.type = "lsn", .lsn = " 16/b374d848 ", .name = "dropped"}, "", {.type = "lsn", .lsn = "16/B374D848"}},
      {{.type = "lsn", .lsn = "16B374D848"}, "invalid LSN \"16B374D848\" (expected the form 16/B374D848)"},
      {{.type = "name", .lsn = "1/1", .name = " nightly "}, "", {.type = "name", .name = " nightly "}},
      {{.type = "name", .name = " \t"}, "no restore point name given"},
      {{.type = "name", .name = std::string(64, 'n')},
       "invalid restore point name \"" + std::string(64, 'n') + "\""},
      {{.type = "name", .name = std::string(63, 'n')}, "", {.type = "name", .name = std::string(63, 'n')}},
      {{.type = "name", .name = "a\nb"}, "invalid restore point name \"a\\nb\""},
      {{.type = "name", .name = "a\x7f"}, "invalid restore point name \"a\\x7f\""},
      {{.type = "name", .name = "\xff"}, "invalid restore point name \"\\xff\""},
      {{.type = "gtid", .gtid = "0-1-2"}, "invalid recovery target type: \"gtid\""},
  };
  for (auto& c : cases) {
    // CheckTarget normalises its argument in place, so it works on a copy and the case's input
    // stays as written for the failure message.
    engine::PITRTarget t = c.in;
    auto st = d_.CheckTarget(t);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      // Compares the whole target, so a leftover field of another type fails the case too.
      EXPECT_EQ(t, c.want);
    } else {
      ASSERT_FALSE(st.has_value()) << c.in.type << " " << c.in.name;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  engine::LogInfo info = d_.LogInfo();
  EXPECT_EQ(info.targets, (std::vector<std::string>{"time", "name", "lsn", "latest"}));
  engine::Replay r;
  auto rep = d_.Replay(engine::Env{}, r, engine::ReplaySpec{});
  ASSERT_FALSE(rep.has_value());
  EXPECT_EQ(rep.error().Message(), "PostgreSQL replays WAL during the physical restore");
}

TEST_F(WalPlanTest, TheBaseIsAPhysicalRunWithItsWALRange) {
  LSN end(0x20 * k16M + 0x5000);
  auto b = d_.Base(BaseRun(end), latest_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->from, "0/20005000 (timeline 1)");
  EXPECT_EQ(b->consistent_at, At(1700000000));
  EXPECT_EQ(b->run.id, 7);

  // Folds success and failure into one string, so an unexpected acceptance shows up as "accepted"
  // in the comparison instead of reading the error of a successful result.
  auto fails = [&](store::Run r, engine::PITRTarget t) {
    auto x = d_.Base(r, t);
    return x.has_value() ? std::string("accepted") : x.error().Message();
  };
  store::Run dump = BaseRun(end);
  dump.method = "pg_dump";
  EXPECT_EQ(fails(dump, latest_), "WAL can only be replayed on a physical backup (pg_basebackup)");
  // Each key is removed from a fresh run, which shows that a single missing one is enough for the
  // refusal.
  for (std::string key : {"system_id", "end_lsn", "start_lsn", "timeline", "wal_segment_size"}) {
    store::Run r = BaseRun(end);
    r.meta.erase(key);
    EXPECT_EQ(fails(r, latest_), "the backup does not record its WAL position") << key;
  }
  // Zero is present and numeric but is not a valid timeline, so it counts as an unrecorded
  // position.
  store::Run r = BaseRun(end);
  r.meta["timeline"] = 0;
  EXPECT_EQ(fails(r, latest_), "the backup does not record its WAL position");
  r = BaseRun(end);
  r.meta["system_id"] = 7300000000000000001ull;  // a number, not text
  EXPECT_EQ(fails(r, latest_), "the backup does not record its WAL position");
  r = BaseRun(end);
  // The digits are right but the slash is missing; text that does not parse as an LSN gets the
  // same answer as a missing key.
  r.meta["end_lsn"] = "20005000";
  EXPECT_EQ(fails(r, latest_), "the backup does not record its WAL position");

  // The boundary is the end of the backup itself: one byte before 0/20005000 is refused, exactly
  // that position is accepted.
  EXPECT_EQ(fails(BaseRun(end), {.type = "lsn", .lsn = "0/20004FFF"}),
            "LSN 0/20004FFF is before the end of the backup (0/20005000)");
  EXPECT_EQ(fails(BaseRun(end), {.type = "lsn", .lsn = "0/20005000"}), "accepted");
  // The time boundary works the same way: consistent_at is 1700000000, one second earlier is
  // refused and the same second is accepted.
  EXPECT_EQ(fails(BaseRun(end), {.type = "time", .time = At(1699999999)}),
            "the backup is only consistent at 2023-11-14T22:13:20Z \xe2\x80\x94 after the recovery target");
  EXPECT_EQ(fails(BaseRun(end), {.type = "time", .time = At(1700000000)}), "accepted");
}

TEST_F(WalPlanTest, LatestTakesTheWholeRunAndTheSegmentBeingReceived) {
  auto files = Range(0x20, 0x25);
  files.push_back(Seg({.segno = 0x1F}));               // before the backup
  files.push_back(Seg({.segno = 0x26, .sys = "42"}));  // another cluster
  files.push_back(History(1));                         // not after the base's timeline
  auto p = Plan(files, latest_, Current(0x26, 1700009999));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(Names(*p), SegNames(1, 0x20, 0x25));
  EXPECT_EQ(p->partial, SegFileName(1, 0x26, k16M));
  // Six archived segments plus the one being received, which counts as a full 16 MiB segment
  // although its current size is 4096 bytes.
  EXPECT_EQ(p->bytes, int64_t(7 * k16M));
  // The received segment's last time is later than the archive's 1700003750, so it sets the
  // coverage.
  EXPECT_EQ(p->coverage, At(1700009999));
  EXPECT_TRUE(p->warnings.empty());

  // The segment being received of another system, or not the next one, is not used.
  auto other = Current(0x26);
  other.meta["system_id"] = "42";
  EXPECT_EQ(Plan(Range(0x20, 0x25), latest_, other)->partial, "");
  EXPECT_EQ(Plan(Range(0x20, 0x25), latest_, Current(0x27))->partial, "");
  // The right cluster and the right segment number are not enough: with events unset the received
  // segment is left out of the plan.
  auto idle = Current(0x26);
  idle.events = false;
  EXPECT_EQ(Plan(Range(0x20, 0x25), latest_, idle)->partial, "");
}

TEST_F(WalPlanTest, GapsPartialsAndTimelines) {
  // A gap after 0x22: the plan stops there and warns.
  auto files = Range(0x20, 0x22);
  // Leaves 0x23 missing. The plan keeps the unbroken run from the backup and drops 0x24, since
  // replay cannot pass the hole.
  files.push_back(Seg({.segno = 0x24}));
  auto p = Plan(files, latest_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Names(*p), SegNames(1, 0x20, 0x22));
  // Asserted rather than expected, because the next line indexes the vector and would read past
  // its end if no warning was given.
  ASSERT_EQ(p->warnings.size(), 1u);
  EXPECT_EQ(p->warnings[0], "The WAL sequence is broken after " + SegFileName(1, 0x22, k16M) +
                                " \xe2\x80\x94 later archived segments cannot be used with this backup");
  EXPECT_EQ(p->gaps, p->warnings) << "a gap for a recovery to the latest point";

  // A run that ends at a partial segment with nothing after it (the stream ended there, its slot
  // lost): the server wrote on, so the latest point is not reached.
  files = Range(0x20, 0x21);
  // The partial is still planned as the third file, as its WAL is usable; the gap tells the caller
  // that more WAL was written after it.
  files.push_back(Seg({.segno = 0x22, .partial = true}));
  p = Plan(files, latest_);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->files.size(), 3u);
  ASSERT_EQ(p->gaps.size(), 1u);
  EXPECT_EQ(p->gaps[0], "the archived WAL ends in the partial segment " + SegFileName(1, 0x22, k16M) +
                            ".partial: the server wrote on after it");
  EXPECT_EQ(p->warnings, p->gaps);
  // The same segment still being received continues it: no gap.
  auto resumed = Current(0x22);
  p = Plan(files, latest_, resumed);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->gaps.empty()) << p->gaps[0];
  // A segment being received that does not continue the archive: the segments between are missing.
  p = Plan(Range(0x20, 0x22), latest_, Current(0x25));
  // The archive ends with 0x22 and the received segment is 0x25, so 0x23 and 0x24 are absent.
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->gaps.size(), 1u);
  EXPECT_EQ(p->gaps[0],
            "the WAL being received (" + SegFileName(1, 0x25, k16M) +
                ") does not continue the archived segments: the segments between are missing or not "
                "archived yet");
  // Whole and followed by the segment being received: nothing to warn of.
  p = Plan(Range(0x20, 0x22), latest_, Current(0x23));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->gaps.empty());
  EXPECT_TRUE(p->warnings.empty());

  // 0x21 ended on timeline 1 as a partial; timeline 2 goes on from it.
  files = {Seg({.segno = 0x20}), Seg({.tli = 2, .segno = 0x21}), Seg({.segno = 0x21, .partial = true}),
           History(2), Seg({.tli = 2, .segno = 0x22})};
  p = Plan(files, latest_);
  ASSERT_TRUE(p.has_value());
  // The input lists timeline 2's 0x21 before timeline 1's partial, yet the plan puts the history
  // file first and then orders by segment and timeline. Both files of 0x21 stay in the plan, since
  // they belong to different timelines; choosing between them is left to the check.
  EXPECT_EQ(Names(*p), (std::vector<std::string>{HistoryFileName(2), SegFileName(1, 0x20, k16M),
                                                 SegFileName(1, 0x21, k16M) + ".partial",
                                                 SegFileName(2, 0x21, k16M), SegFileName(2, 0x22, k16M)}));

  // A partial beside the complete file of the same segment and timeline: only the complete one,
  // whichever came first, and the run goes on.
  for (bool partial_first : {true, false}) {
    files = {Seg({.segno = 0x20})};
    auto part = Seg({.segno = 0x21, .partial = true}), whole = Seg({.segno = 0x21});
    if (partial_first) {
      files.push_back(part);
      files.push_back(whole);
    } else {
      files.push_back(whole);
      files.push_back(part);
    }
    // A following segment proves that dropping the partial does not end the run at 0x21.
    files.push_back(Seg({.segno = 0x22}));
    p = Plan(files, latest_);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(Names(*p), SegNames(1, 0x20, 0x22)) << partial_first;
  }

  // Nothing where the backup ends.
  auto none = Plan(Range(0x21, 0x22), latest_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "WAL segment 000000010000000000000020 (where the backup ends) has not been archived");
  // The error can be recognised by kind as well as by its text, so a caller can tell WAL that is
  // not archived from other planning failures.
  EXPECT_TRUE(base::Is(none.error(), engine::ErrNotArchived()));
  // The segment being received alone will do.
  auto live = Plan({}, latest_, Current(0x20));
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->files.empty());
  EXPECT_EQ(live->partial, SegFileName(1, 0x20, k16M));
}

TEST_F(WalPlanTest, LSNAndTimeTargetsCutTheRun) {
  auto p = Plan(Range(0x20, 0x25), {.type = "lsn", .lsn = LSN(0x22 * k16M + 0x100).String()}, Current(0x26));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The target 0/22000100 lies in 0x22, and the plan takes one segment beyond it, 0x23. The
  // received segment 0x26 is not needed.
  EXPECT_EQ(Names(*p), SegNames(1, 0x20, 0x23));
  EXPECT_EQ(p->partial, "");
  // Segment 0x25 ends at 0/26000000, so this position is one byte past the archive, and no segment
  // being received is given to extend it.
  auto beyond = Plan(Range(0x20, 0x25), {.type = "lsn", .lsn = "0/26000001"});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().Message(),
            "LSN 0/26000001 has not been archived yet (the WAL reaches 0/26000000)");
  // In the segment being received: it counts to the reach.
  p = Plan(Range(0x20, 0x25), {.type = "lsn", .lsn = "0/26000800"}, Current(0x26));
  // The target is 0x800 bytes into 0x26, and the received segment reaches 0x1000 bytes into it, so
  // the position is covered.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->partial, SegFileName(1, 0x26, k16M));

  // Coverage: the last archived time, 1700003750 (segment 0x25).
  auto late = Plan(Range(0x20, 0x25), {.type = "time", .time = At(1700003760)});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(
      late.error().Message(),
      "WAL segments are only archived up to 2023-11-14 23:15:50 \xe2\x80\x94 pick an earlier time, close the "
      "current WAL segment now and wait for the upload, or choose 'Latest'");
  // A target equal to the last archived time is still covered; ten seconds later, as above, is
  // not.
  EXPECT_TRUE(Plan(Range(0x20, 0x25), {.type = "time", .time = At(1700003750)}).has_value());
  // 0x23 is the first segment whose first timed record (1700003500) is more than 5 minutes after.
  p = Plan(Range(0x20, 0x25), {.type = "time", .time = At(1700003500 - 301)}, Current(0x26, 1700009000));
  // The target is 1700003199. Segment 0x22 starts at 1700003400, 201 seconds later, so the run
  // goes on; 0x23 starts 301 seconds later, past the 300 allowed, and is the last one taken.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Names(*p), SegNames(1, 0x20, 0x23));
  EXPECT_EQ(p->partial, "");
  // Within 5 minutes of every segment's start: all of them, and the segment being received.
  p = Plan(Range(0x20, 0x25), {.type = "time", .time = At(1700008000)}, Current(0x26, 1700009000));
  // The target is far past the archive's last time, 1700003750, and is accepted because the
  // received segment reaches 1700009000.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->files.size(), 6u);
  EXPECT_EQ(p->partial, SegFileName(1, 0x26, k16M));
}

TEST_F(WalPlanTest, RestorePointsAreFoundAfterTheBackup) {
  auto files = Range(0x20, 0x25);
  // This point shares segment 0x20 with the end of the backup but lies before it, at 0/20001000
  // against 0/20005000. The planner therefore has to compare positions, not segment numbers, to
  // refuse it.
  RestorePoint before{.name = "early", .lsn = "0/20001000", .time = At(1700000001)};
  RestorePoint mid{.name = "mid", .lsn = "0/22000100", .time = At(1700000002)};
  RestorePoint last{.name = "last", .lsn = "0/25000100", .time = At(1700000003)};
  files[0] = Seg({.segno = 0x20, .points = {before}});
  files[2] = Seg({.segno = 0x22, .points = {mid}});
  files[5] = Seg({.segno = 0x25, .points = {last}});

  auto p = Plan(files, {.type = "name", .name = "mid"}, Current(0x26));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The point is in 0x22 and the plan again takes one segment more, as for an LSN target.
  EXPECT_EQ(Names(*p), SegNames(1, 0x20, 0x23));
  EXPECT_EQ(p->partial, "");
  p = Plan(files, {.type = "name", .name = "last"}, Current(0x26));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->files.size(), 6u);
  // The point is in the last archived segment, so the extra segment after it is the one being
  // received.
  EXPECT_EQ(p->partial, SegFileName(1, 0x26, k16M));
  auto early = Plan(files, {.type = "name", .name = "early"}, Current(0x26));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "restore point \"early\" is not in the WAL archived after the backup");
  // Only in the segment being received.
  p = Plan(files, {.type = "name", .name = "live"},
           Current(0x26, 0, {RestorePoint{.name = "live", .lsn = "0/26000010", .time = At(1)}}));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->partial, SegFileName(1, 0x26, k16M));
  // Points kept as a typed list read the same.
  EXPECT_EQ(metaPoints(engine::Meta{{"points", store::Json(std::vector<RestorePoint>{mid})}}),
            std::vector<RestorePoint>{mid});
  EXPECT_TRUE(metaPoints(engine::Meta{{"points", store::Json::array({1, "x"})}}).empty());
}

// ---- The check, on WAL written by the fixture writer (64 KiB segments) ----

constexpr uint64_t kSeg = 64 * 1024;

// Writes one real WAL stream to disk and runs the check over chosen files from it. Segments are 64
// KiB here, so 0x20 starts at 0/200000 and the stream ends at 0/240000.
class WalCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = tasklog::Logger::Open((dir_ / "task.log").string());
    ASSERT_TRUE(log.has_value());
    log_ = std::move(*log);
    env_.ctx = base::Background();
    env_.log = log_.get();
    env_.loc = base::Zone::UTC();
    // Segments 0x20 to 0x23: the backup ends inside 0x20; commits at 1700000100 + 10·k, a
    // restore point "marked" in 0x22, a WAL switch closing 0x23.
    w_.Commit(PGMicros(1700000000));
    // The position after the first commit serves as the end of the backup, so exactly one commit
    // lies before it.
    end_ = w_.Pos();
    int k = 0;
    // Goes on until the fourth segment holds at least 30000 bytes of WAL. Later tests cut that
    // segment at 20000 and 9000 bytes, and both cuts must fall before its last records for the
    // copies to differ in valid WAL.
    while (w_.Segments() < 4 || w_.Pos().value % kSeg < 30000) {
      w_.Filler(3000);
      w_.Commit(PGMicros(1700000100 + 10 * k++));
      // marked_ is still zero until the point is written, so the condition holds once and the name
      // occurs a single time in the stream.
      if (w_.Pos().Segment(kSeg) == 0x22 && marked_ == LSN{})
        marked_ = w_.RestorePoint("marked", PGMicros(1700000555));
    }
    // k has already been advanced past the last commit, hence the minus one. The time target test
    // needs this exact time to ask for a moment just after it.
    last_commit_ = 1700000100 + 10 * (k - 1);
    // The switch closes the fourth segment, so the checked WAL ends on the segment boundary
    // 0/240000 instead of at the last record.
    w_.Switch();
    ASSERT_EQ(w_.Segments(), 4u);
    for (size_t i = 0; i < 4; ++i) Put(w_.SegmentName(i), w_.Segment(i));
  }
  // The name may contain a subfolder, such as "x/" or "live/", which lets several files with the
  // same WAL name exist side by side.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / "fetched" / name).string();
    testutil::WriteFile(p, bytes);
    return p;
  }
  // Attaches a catalogue record to mark an archived file. A copy of the segment being received has
  // none, and tests build that case by leaving the field unset.
  engine::LocalLog Local(const std::string& name, bool with_file = true) {
    engine::LocalLog l{.name = name, .path = (dir_ / "fetched" / name).string()};
    if (with_file) l.file = Named(name);
    return l;
  }
  // Drives the check in its required order: Base, Plan, NewCheck, Add for the files in the order
  // given, then Finish. Bad input is reported by Finish, so the error tests depend on its result.
  base::Result<engine::Replay> Check(const std::vector<engine::LocalLog>& logs, engine::PITRTarget target) {
    auto b = d_.Base(BaseRun(end_, kSeg), target);
    if (!b) return base::Fail(b.error());
    // The plan's state, from a plan of the first segment.
    store::LogFile f;
    f.file_name = w_.SegmentName(0);
    // One catalogue record stands for the whole stream: it is segment 0x20, but its end is set to
    // 0/240000. The files really checked come from logs, not from this plan.
    f.meta = {{"tli", 1}, {"segno", 0x20}, {"system_id", kSysID}, {"end", LSN(0x24 * kSeg).String()}};
    f.meta["points"] = store::Json(std::vector<RestorePoint>{{.name = "marked", .lsn = marked_.String()}});
    engine::PlanInput in{.base = *b, .files = {f}, .target = {.type = "latest"}};
    engine::LogPlan lp = BRV_TRY(d_.Plan(in));
    // Planning is done for the latest point and the real target is put in afterwards, so a target
    // the planner might refuse, such as an unknown restore point, still reaches the check.
    lp.target = target;
    auto check = d_.NewCheck(env_, lp);
    for (const auto& l : logs) {
      auto stop = check->Add(l);
      // Add is expected to succeed and not ask to stop, even for files that Finish will then
      // reject.
      EXPECT_TRUE(stop.has_value() && !*stop);
    }
    return check->Finish();
  }
  std::vector<engine::LocalLog> All() {
    std::vector<engine::LocalLog> v;
    for (size_t i = 0; i < 4; ++i) v.push_back(Local(w_.SegmentName(i)));
    return v;
  }
  // The reference points into the Replay's own state, so the Replay must outlive it. A state of
  // another type makes any_cast throw and fails the test.
  static const WALReplay& State(const engine::Replay& r) { return std::any_cast<const WALReplay&>(r.state); }
  // The log file gathers the lines of every check run in the same test, so tests search it for a
  // message instead of comparing it whole.
  std::string Log() { return testutil::ReadFile(dir_ / "task.log"); }

  testutil::TempDir dir_;
  WalWriter w_{kSysNum, 1, 0x20, kSeg};
  LSN end_{}, marked_{};
  int64_t last_commit_ = 0;
  // Declared after dir_ and before env_: members are destroyed in reverse order, so the logger
  // goes before the folder that holds its file, and env_, which keeps a plain pointer to it, goes
  // first.
  std::unique_ptr<tasklog::Logger> log_;
  engine::Env env_;
  Driver d_;
};

TEST_F(WalCheckTest, TargetsBecomeRecoverySettings) {
  auto r = Check(All(), {.type = "latest"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(State(*r).settings.empty());
  EXPECT_EQ(State(*r).sys_id, kSysID);
  EXPECT_EQ(State(*r).files.size(), 4u);
  EXPECT_EQ(r->stop, "the end of the archived WAL (0/240000)");
  EXPECT_NE(Log().find("PITR: 4 WAL segment(s) checked, " + end_.String() + " \xe2\x86\x92 0/240000, "),
            std::string::npos)
      << Log();

  r = Check(All(), {.type = "lsn", .lsn = "0/220010"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(State(*r).settings,
            (std::vector<std::pair<std::string, std::string>>{{"recovery_target_lsn", "0/220010"}}));
  EXPECT_EQ(r->stop, "recovery_target_lsn = 0/220010");
  r = Check(All(), {.type = "lsn", .lsn = "0/240000"});
  ASSERT_TRUE(r.has_value());
  // A target equal to the end of the WAL needs no setting, since replaying the whole stream
  // arrives there anyway.
  EXPECT_TRUE(State(*r).settings.empty());
  EXPECT_NE(Log().find("PITR: LSN 0/240000 is the end of the archived WAL \xe2\x80\x94 replaying all of it"),
            std::string::npos);

  r = Check(All(), {.type = "name", .name = "marked"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(State(*r).settings,
            (std::vector<std::pair<std::string, std::string>>{{"recovery_target_name", "marked"}}));
  EXPECT_EQ(r->stop, "recovery_target_name = \"marked\"");
  // The name is absent from the records themselves, so the check finds this out by reading the
  // WAL.
  auto missing = Check(All(), {.type = "name", .name = "other"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "restore point \"other\" is not in the fetched WAL");

  // The 250 microseconds must come out as six digits, .000250; losing the leading zeros would move
  // the target to a quarter of a second.
  engine::PITRTarget t{.type = "time", .time = At(1700000200) + std::chrono::microseconds(250)};
  r = Check(All(), t);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(State(*r).settings, (std::vector<std::pair<std::string, std::string>>{
                                    {"recovery_target_time", "2023-11-14 22:16:40.000250+00"}}));
  EXPECT_EQ(r->stop, "recovery_target_time = 2023-11-14 22:16:40.000250+00");
  // After the last commit: nothing to stop at.
  r = Check(All(), {.type = "time", .time = At(last_commit_ + 1)});
  ASSERT_TRUE(r.has_value());
  // With no commit at or after the target there is no record to stop on, so the setting is left
  // out and the log says why.
  EXPECT_TRUE(State(*r).settings.empty());
  EXPECT_NE(Log().find("PITR: no transaction committed between the last one archived and "),
            std::string::npos);
}

TEST_F(WalCheckTest, TheFetchedSegmentsMustRunOnFromTheBackup) {
  auto err = [&](std::vector<engine::LocalLog> logs) {
    auto r = Check(logs, {.type = "latest"});
    return r.has_value() ? std::string("accepted") : r.error().Message();
  };
  auto all = All();
  // Messages give segment numbers in decimal: 34 is 0x22, the file left out between all[1] and
  // all[3].
  EXPECT_EQ(err({all[0], all[1], all[3]}), "WAL segment 34 is missing");
  // The run starts at 0x21, decimal 33, so the WAL between the backup's end in 0x20 and that
  // segment would be lost.
  EXPECT_EQ(err({all[1], all[2]}), "the fetched WAL starts at segment 33, the backup ends in segment 32");
  EXPECT_EQ(err({}), "no WAL segment to replay");
  Put("notes.txt", "x");
  EXPECT_EQ(err({all[0], Local("notes.txt")}), "unexpected file notes.txt among the fetched WAL");
  // History files are passed on, not read.
  Put(HistoryFileName(2), "1\t0/230000\tno recovery target specified\n");
  auto r = Check({Local(HistoryFileName(2)), all[0], all[1]}, {.type = "latest"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // History files come first in the state, ahead of the segments.
  EXPECT_EQ(State(*r).files.front().name, HistoryFileName(2));

  // Another cluster's WAL at the same positions.
  WalWriter other(kSysNum + 1, 1, 0x20, kSeg);
  other.Commit(PGMicros(1700000000));
  other.Filler(100);
  std::string name = other.SegmentName(0);
  // The file name is the same as that of the backup's own first segment, so it goes in a
  // subfolder; the system identifier inside the WAL is what tells them apart.
  Put("x/" + name, other.Segment(0));
  engine::LocalLog l{.name = name, .path = (dir_ / "fetched" / "x" / name).string()};
  EXPECT_EQ(err({l}),
            "the archived WAL belongs to another cluster (system 7300000000000000002, the backup's is " +
                kSysID + ")");
  // Cut before the end of the backup.
  Put("y/" + name, w_.Segment(0).substr(0, size_t(end_.value % kSeg) - 8));
  engine::LocalLog cut{.name = name, .path = (dir_ / "fetched" / "y" / name).string()};
  // The only commit before the end of the backup loses its last 8 bytes in the cut, so no whole
  // record is left and the reach is given as the segment's start, 0/200000.
  EXPECT_EQ(err({cut}),
            "the archived WAL ends at 0/200000, before the end of the backup (" + end_.String() + ")");
}

TEST_F(WalCheckTest, TheFileReadIsTheFilePlaced) {
  auto all = All();
  // Timeline 2's 0x21 wins over timeline 1's: it is read and placed (the reader follows page
  // addresses, so timeline 1's 0x22 still reads on after it here).
  std::string s21 = w_.Segment(1);
  WalWriter::Put32(s21, 4, 2);  // first page's timeline
  // The name has to carry timeline 2 as well, matching the number written into the page header.
  std::string n21 = SegFileName(2, 0x21, kSeg);
  Put(n21, s21);
  auto r = Check({all[0], all[1], Local(n21), all[2], all[3]}, {.type = "latest"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(State(*r).files.size(), 4u);
  EXPECT_EQ(State(*r).files[1].name, n21);
  // The result still lists the five files handed in, while the state lists the four to be placed.
  EXPECT_EQ(r->files.size(), 5u);

  // A ".partial" of 0x23 (cut before its last records) beside the complete file, in either order,
  // and the copy of the segment being received (no LogFile, named without ".partial"): the one with
  // more valid WAL is read and is the only one placed.
  std::string part = w_.Segment(3).substr(0, 20000);
  // Zero padding brings the cut copy back to full segment size, so file size cannot decide between
  // the copies; the choice has to come from how far valid WAL reads.
  part.resize(kSeg, '\0');
  std::string pname = w_.SegmentName(3) + ".partial";
  Put(pname, part);
  Put("live/" + w_.SegmentName(3), part);
  engine::LocalLog live{.name = w_.SegmentName(3),
                        .path = (dir_ / "fetched" / "live" / w_.SegmentName(3)).string()};
  for (auto order : std::vector<std::vector<engine::LocalLog>>{{all[0], all[1], all[2], Local(pname), all[3]},
                                                               {all[0], all[1], all[2], all[3], Local(pname)},
                                                               {all[0], all[1], all[2], all[3], live},
                                                               {all[0], all[1], all[2], live, all[3]}}) {
    auto x = Check(order, {.type = "latest"});
    ASSERT_TRUE(x.has_value()) << x.error().Message();
    EXPECT_EQ(x->stop, "the end of the archived WAL (0/240000)");
    const auto& placed = State(*x).files;
    ASSERT_EQ(placed.size(), 4u);
    // Compares paths, because the live copy has the same name as the complete file and a name
    // check could not tell which one was chosen.
    EXPECT_EQ(placed[3].path, all[3].path);
  }
  // The partial is longer than a cut complete copy: the partial is read.
  Put("short/" + w_.SegmentName(3), w_.Segment(3).substr(0, 9000));
  engine::LocalLog shorter{.name = w_.SegmentName(3),
                           .path = (dir_ / "fetched" / "short" / w_.SegmentName(3)).string(),
                           .file = Named(w_.SegmentName(3))};
  // The name without ".partial" does not win by itself: this copy holds 9000 bytes of the segment
  // and the partial has 20000 bytes of WAL, so the partial is chosen.
  auto x = Check({all[0], all[1], all[2], Local(pname), shorter}, {.type = "latest"});
  ASSERT_TRUE(x.has_value()) << x.error().Message();
  EXPECT_EQ(State(*x).files[3].name, pname);
}

TEST(WalPlace, FilesGoUnderTheirPlainNames) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "in" / "000000010000000000000021.partial", "partial");
  testutil::WriteFile(dir / "in" / "00000002.history", "history");
  testutil::WriteFile(dir / "in" / "000000020000000000000021", "complete");
  WALReplay r;
  for (std::string n : {"00000002.history", "000000010000000000000021.partial", "000000020000000000000021"})
    r.files.push_back(engine::LocalLog{.name = n, .path = (dir / "in" / n).string()});
  // The test creates neither "data" nor "brevane_wal", so placeWAL has to make the parent folder
  // too.
  std::string to = (dir / "data" / "brevane_wal").string();
  ASSERT_TRUE(placeWAL(r, to).has_value());
  EXPECT_EQ(testutil::ReadFile(fs::path(to) / "000000010000000000000021"), "partial");
  EXPECT_EQ(testutil::ReadFile(fs::path(to) / "00000002.history"), "history");
  EXPECT_EQ(testutil::ReadFile(fs::path(to) / "000000020000000000000021"), "complete");
  EXPECT_FALSE(fs::exists(dir / "in" / "000000020000000000000021"));  // moved, not copied
  // The mask drops the bits outside owner, group and others; what remains must be exactly 0700.
  EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms::owner_all);
  // The source path does not exist, and the call must return an error instead of leaving the
  // segment out unnoticed, which would put a hole in the WAL to replay.
  r.files.push_back(
      engine::LocalLog{.name = "000000020000000000000022", .path = (dir / "in" / "gone").string()});
  EXPECT_FALSE(placeWAL(r, to).has_value());
}

}  // namespace
}  // namespace brevane::pgsql
