// The MySQL engine's planning of a point-in-time recovery over recorded archived binlogs: which
// run can be a base, the chain of files from the backup's start, the refusals of targets outside
// the archive, the file being received, and the replay steps per database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mysql/backup.h"
#include "internal/mysql/binlog_stream.h"
#include "internal/mysql/driver.h"

namespace brevane::mysql {
namespace {

using ::testing::HasSubstr;
using TP = base::TimePoint;

// Checks point-in-time planning in the order a recovery uses it: Base accepts or refuses a run for
// a target, Plan picks binlog files from that base, and BinlogSteps turns the fetched files into
// replay steps. The tests work on records built in memory, with no server or real binlog. Times
// are small second counts since the epoch, so a time in an expected message can be worked out by
// hand: 900 is 00:15:00. Refusals are compared by message text, which makes a change of wording in
// the engine show up here as a failure.
TP At(int64_t s) { return TP(std::chrono::seconds(s)); }

// Builds one archive record. The default creation time of 1000 falls after the run start of 900
// used below, so a record counts as older than the run only when a test passes a smaller value.
store::LogFile File(int64_t id, const std::string& name, int64_t size, int64_t first, int64_t last,
                    int64_t created = 1000) {
  store::LogFile f;
  f.id = id;
  f.file_name = name;
  f.size_bytes = size;
  f.first_ts = At(first);
  f.last_ts = At(last);
  f.created_at = At(created);
  return f;
}

// The position, consistency time and GTID go into the run's metadata, from which Base has to read
// them. The start stays at 900 whatever consistency time is passed, so the two can be set apart.
store::Run WholeRun(const std::string& file, int64_t pos, int64_t consistent = 900) {
  store::Run r;
  r.id = 1;
  r.method = "mysqldump";
  r.started_at = At(900);
  r.meta["binlog_file"] = file;
  r.meta["binlog_pos"] = pos;
  r.meta["consistent_at"] = consistent;
  r.meta["gtid"] = "0-1-100";
  return r;
}

// Keeps the order of the plan, so comparing the result checks the sequence of the chain as well as
// its members.
std::vector<std::string> Names(const std::vector<store::LogFile>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.file_name);
  return out;
}

// Most cases sit on a boundary. A target equal to the backup's own time (900) or position (400) is
// accepted, while one unit less (899 or 399) is refused. For GTIDs the last number decides here:
// 50 is within the backup's 100, 101 is not.
TEST(MySQLPitrBase, RefusesRunsAndTargetsItCannotStartFrom) {
  MySQL m;
  struct Case {
    std::string name;
    store::Run run;
    engine::PITRTarget target;
    std::string error;  // empty: accepted
  };
  // Has a start time but no metadata and no databases, so there is nowhere to take a starting
  // position from.
  store::Run none;
  none.started_at = At(900);
  const std::vector<Case> cases = {
      {"no position",
       none,
       {.type = "latest"},
       "the backup has no binlog position (mysqldump: enable 'Record binlog position')"},
      {"GTID inside",
       WholeRun("mysql-bin.000002", 400),
       {.type = "gtid", .gtid = "0-1-50"},
       "GTID 0-1-50 is already contained in the backup"},
      {"GTID after", WholeRun("mysql-bin.000002", 400), {.type = "gtid", .gtid = "0-1-101"}, ""},
      {"time before",
       WholeRun("mysql-bin.000002", 400),
       {.type = "time", .time = At(899)},
       "the backup already contains data up to 1970-01-01T00:15:00Z \xe2\x80\x94 after the recovery target"},
      {"time at", WholeRun("mysql-bin.000002", 400), {.type = "time", .time = At(900)}, ""},
      {"other sequence",
       WholeRun("mysql-bin.000002", 400),
       {.type = "position", .file = "other.000002", .pos = 4},
       "binlog other.000002 is not in the same sequence as the backup (mysql-bin.000002)"},
      {"position before",
       WholeRun("mysql-bin.000002", 400),
       {.type = "position", .file = "mysql-bin.000002", .pos = 399},
       "the target position is before the backup position (mysql-bin.000002:400)"},
      {"position equal",
       WholeRun("mysql-bin.000002", 400),
       {.type = "position", .file = "mysql-bin.000002", .pos = 400},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = m.Base(c.run, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().Message();
      // The start is reported as file and offset joined by a colon, the same form the refusal
      // messages use.
      EXPECT_EQ(b->from, "mysql-bin.000002:400");
      EXPECT_EQ(b->consistent_at, At(900));
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message(), c.error);
    }
  }
}

// One base serves the whole table, so what differs between the cases comes from Plan alone. Sizes
// are summed over whole files: the latest target gives 1000 + 2000 + 3000 = 6000, although the
// backup starts at offset 400 of the first file.
TEST(MySQLPitrPlan, ChainsFromTheBackupAndRefusesTargetsOutsideTheArchive) {
  // Two records share the name mysql-bin.000003. The one created at 800 predates the run's start
  // at 900 and must lose to the one of 2000 bytes; picking it would give 1500 bytes instead of
  // 3000 in the position case.
  MySQL m;
  // File 1 precedes the backup; 5 is missing, so 6 cannot follow; an old record of 3 was made before the run.
  const std::vector<store::LogFile> files = {
      File(1, "mysql-bin.000001", 1000, 800, 850),   File(2, "mysql-bin.000003", 500, 880, 890, 800),
      File(3, "mysql-bin.000002", 1000, 900, 950),   File(4, "mysql-bin.000003", 2000, 950, 1000),
      File(5, "mysql-bin.000004", 3000, 1000, 1400), File(6, "mysql-bin.000006", 100, 1500, 1600)};
  struct Case {
    std::string name;
    engine::PITRTarget target;
    std::vector<std::string> want;
    int64_t bytes;
    std::string error;
  };
  // For the time target 660 the limit is 660 + 300 = 960: mysql-bin.000003 begins at 950 and
  // stays, mysql-bin.000004 begins at 1000 and is left out. Position 2001 fails by one byte
  // against a size of 2000. File mysql-bin.000006 is archived, yet is refused as a target because
  // the gap before it cuts it off from the backup.
  const std::vector<Case> cases = {
      {"latest", {.type = "latest"}, {"mysql-bin.000002", "mysql-bin.000003", "mysql-bin.000004"}, 6000, ""},
      // Files whose first event lies more than five minutes after the time are not needed.
      {"time", {.type = "time", .time = At(660)}, {"mysql-bin.000002", "mysql-bin.000003"}, 3000, ""},
      {"time beyond",
       {.type = "time", .time = At(1401)},
       {},
       0,
       "binlogs are only archived up to 1970-01-01 00:23:20"},
      {"position",
       {.type = "position", .file = "mysql-bin.000003", .pos = 1500},
       {"mysql-bin.000002", "mysql-bin.000003"},
       3000,
       ""},
      {"position beyond size",
       {.type = "position", .file = "mysql-bin.000003", .pos = 2001},
       {},
       0,
       "position 2001 is beyond the size of mysql-bin.000003 (2000)"},
      {"position not archived",
       {.type = "position", .file = "mysql-bin.000006", .pos = 4},
       {},
       0,
       "binlog mysql-bin.000006 is not in the archived sequence after the backup"},
  };
  // Consistent at 500, well before the time target of 660, while the run's start stays at 900 for
  // telling old records from new ones.
  auto base = m.Base(WholeRun("mysql-bin.000002", 400, 500), engine::PITRTarget{.type = "latest"});
  ASSERT_TRUE(base);
  base->run.started_at = At(900);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone is fixed to UTC because the refusal for a time beyond the archive prints a local
    // time; 1400 seconds must read 00:23:20.
    auto p = m.Plan(
        engine::PlanInput{.base = *base, .files = files, .target = c.target, .loc = base::Zone::UTC()});
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_THAT(p.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(Names(p->files), c.want);
    EXPECT_EQ(p->bytes, c.bytes);
    // Coverage is the end of the whole usable chain, not of the files chosen: it stays 1400 even
    // when the target needs only the first two files. The warning about the gap likewise appears
    // for every accepted target.
    EXPECT_EQ(p->coverage, At(1400));
    ASSERT_EQ(p->warnings.size(), 1u);
    EXPECT_EQ(p->warnings[0],
              "The binlog sequence is broken after mysql-bin.000004 \xe2\x80\x94 later archived files cannot "
              "be used "
              "with this backup");
  }

  // The start file not archived.
  auto late = m.Base(WholeRun("mysql-bin.000009", 4), engine::PITRTarget{.type = "latest"});
  // Base accepts a start file that was never archived, since it does not see the file list; the
  // refusal comes from Plan.
  ASSERT_TRUE(late);
  auto p = m.Plan(engine::PlanInput{.base = *late, .files = files, .target = {.type = "latest"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "binlog mysql-bin.000009 (where the backup starts) has not been archived");
  // The error's kind is checked besides its text, so code can recognise this refusal without
  // comparing messages.
  EXPECT_TRUE(base::Is(p.error(), engine::ErrNotArchived()));

  // The file being received follows the chain: used for "latest" and for a position inside it.
  engine::LogCurrent cur{
      .name = "mysql-bin.000005", .size = 700, .events = true, .first = At(1400), .last = At(1450)};
  auto withcur =
      m.Plan(engine::PlanInput{.base = *base, .files = files, .current = cur, .target = {.type = "latest"}});
  ASSERT_TRUE(withcur) << withcur.error().Message();
  // The file still being received is named apart from the archived ones. It adds its 700 bytes to
  // 6000 and moves coverage to its last event at 1450. As number 5 it also closes the gap before
  // mysql-bin.000006, so the warning goes away.
  EXPECT_EQ(withcur->partial, "mysql-bin.000005");
  EXPECT_EQ(withcur->bytes, 6700);
  EXPECT_EQ(withcur->coverage, At(1450));
  EXPECT_TRUE(withcur->warnings.empty());
  auto notyet =
      m.Plan(engine::PlanInput{.base = *base,
                               .files = files,
                               .current = cur,
                               .target = {.type = "position", .file = "mysql-bin.000005", .pos = 701}});
  // The limit is the 700 bytes received so far, so 701 is refused with a message of its own,
  // unlike a position past the end of an archived file.
  ASSERT_FALSE(notyet);
  EXPECT_EQ(notyet.error().Message(),
            "position 701 has not been received yet (mysql-bin.000005 has 700 bytes)");
}

TEST(MySQLPitrSteps, EachDatabaseStartsAtItsOwnPosition) {
  // A per-database dump: a at mysql-bin.000010:500, b at mysql-bin.000011:120, no whole-backup position.
  store::Run run;
  run.method = "mysqldump";
  store::DBEntry a, b;
  a.name = "a";
  a.binlog_file = "mysql-bin.000010";
  a.binlog_pos = 500;
  b.name = "b";
  b.binlog_file = "mysql-bin.000011";
  b.binlog_pos = 120;
  run.databases = {a, b};
  MySQL m;
  auto base = m.Base(run, engine::PITRTarget{.type = "latest"});
  ASSERT_TRUE(base) << base.error().Message();
  // Reading has to begin at the earliest start of any database, here that of a.
  EXPECT_EQ(base->from, "mysql-bin.000010:500");
  // The lower bound for a target is the latest start instead. Offset 100 lies after a's start but
  // before b's 120, so b could not be brought back to that point.
  auto refused = m.Base(run, engine::PITRTarget{.type = "position", .file = "mysql-bin.000011", .pos = 100});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the target position is before the backup position (mysql-bin.000011:120)");

  engine::Replay replay;
  replay.plan.base = *base;
  replay.files = {engine::LocalLog{.name = "mysql-bin.000010", .path = "/w/10"},
                  engine::LocalLog{.name = "mysql-bin.000011", .path = "/w/11"}};
  engine::ReplaySpec spec;
  spec.run = run;
  spec.databases = {a, b};
  // The blanks around the new name are deliberate: the step must carry the trimmed name b2.
  spec.rename = {{"b", "  b2 "}};
  auto steps = BinlogSteps(replay, spec);
  // Steps are grouped by database, then by file. Database a needs both files, b only the second
  // because its start lies there, which makes three.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].file, "/w/10");
  EXPECT_EQ(steps[0].database, "a");
  EXPECT_EQ(steps[0].start_pos, 500);
  EXPECT_EQ(steps[1].file, "/w/11");
  EXPECT_EQ(steps[1].database, "a");
  // A database's own offset applies only to the file it starts in; later files are read from the
  // beginning, given as 0.
  EXPECT_EQ(steps[1].start_pos, 0);
  EXPECT_EQ(steps[2].database, "b");
  EXPECT_EQ(steps[2].target_db, "b2");
  EXPECT_EQ(steps[2].start_pos, 120);

  // With a stop point in the second file before b's start, b has nothing to replay.
  replay.state = BinlogPos{"mysql-bin.000011", 100};
  steps = BinlogSteps(replay, spec);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].database, "a");
  // The stop offset lands on the step for the file that holds the stop point.
  EXPECT_EQ(steps[1].stop_pos, 100);
}

}  // namespace
}  // namespace brevane::mysql
