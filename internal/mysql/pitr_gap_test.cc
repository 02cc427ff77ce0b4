// Planning a recovery over binary logs with gaps: a file archived without its end is the last one
// a recovery may use, and every way the chain stops short of logs that exist is a gap that a
// recovery to the latest point must not pass over silently.

#include <gtest/gtest.h>

#include "internal/mysql/driver.h"

namespace brevane::mysql {
namespace {

using TP = base::TimePoint;
TP At(int64_t s) { return TP(std::chrono::seconds(s)); }

store::LogFile File(int64_t id, const std::string& name, int64_t first, int64_t last,
                    bool incomplete = false) {
  store::LogFile f;
  f.id = id;
  f.file_name = name;
  f.size_bytes = 1000;
  f.first_ts = At(first);
  f.last_ts = At(last);
  f.created_at = At(1000);
  if (incomplete) f.meta["incomplete"] = true;
  return f;
}

TEST(MySQLPitrGaps, ACutFileEndsTheChainAndEveryShortfallIsAGap) {
  MySQL m;
  store::Run run;
  run.id = 1;
  run.method = "mysqldump";
  run.started_at = At(900);
  run.meta["binlog_file"] = "mysql-bin.000002";
  run.meta["binlog_pos"] = 400;
  run.meta["consistent_at"] = 500;
  auto base = m.Base(run, engine::PITRTarget{.type = "latest"});
  ASSERT_TRUE(base) << base.error().Message();
  base->run.started_at = At(900);
  auto plan = [&](std::vector<store::LogFile> files, engine::LogCurrent cur = {},
                  engine::PITRTarget target = {.type = "latest"}) {
    return m.Plan(engine::PlanInput{.base = *base,
                                    .files = std::move(files),
                                    .current = std::move(cur),
                                    .target = target,
                                    .loc = base::Zone::UTC()});
  };
  engine::LogCurrent next{
      .name = "mysql-bin.000005", .size = 10, .events = true, .first = At(1400), .last = At(1450)};

  // Whole and followed by the file being received: no gap.
  auto whole = plan({File(1, "mysql-bin.000002", 900, 950), File(2, "mysql-bin.000003", 950, 1000),
                     File(3, "mysql-bin.000004", 1000, 1400)},
                    next);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(whole->gaps.empty());
  EXPECT_EQ(whole->partial, "mysql-bin.000005");

  // 000003 was cut off (purged before it was all received): the chain stops there even though
  // 000004 follows by name, the file being received is not used, and the gap says why.
  auto cut = plan({File(1, "mysql-bin.000002", 900, 950), File(2, "mysql-bin.000003", 950, 1000, true),
                   File(3, "mysql-bin.000004", 1000, 1400)},
                  next);
  ASSERT_TRUE(cut) << cut.error().Message();
  ASSERT_EQ(cut->files.size(), 2u);
  EXPECT_EQ(cut->files.back().file_name, "mysql-bin.000003");
  EXPECT_EQ(cut->partial, "");
  EXPECT_EQ(cut->coverage, At(1000));
  ASSERT_FALSE(cut->gaps.empty());
  EXPECT_NE(cut->gaps.back().find("binlog mysql-bin.000003 was archived without its end"), std::string::npos)
      << cut->gaps.back();
  for (const auto& g : cut->gaps)
    EXPECT_NE(std::find(cut->warnings.begin(), cut->warnings.end(), g), cut->warnings.end());
  // A time after the cut file's last event lies beyond what a recovery can reach.
  auto later = plan({File(1, "mysql-bin.000002", 900, 950), File(2, "mysql-bin.000003", 950, 1000, true),
                     File(3, "mysql-bin.000004", 1000, 1400)},
                    {}, {.type = "time", .time = At(1200)});
  ASSERT_FALSE(later);

  // The file being received does not follow the archived ones (pending or missing between them).
  auto behind = plan({File(1, "mysql-bin.000002", 900, 950), File(2, "mysql-bin.000003", 950, 1000)}, next);
  ASSERT_TRUE(behind) << behind.error().Message();
  ASSERT_EQ(behind->gaps.size(), 1u);
  EXPECT_EQ(behind->gaps[0],
            "the archived binlogs end at mysql-bin.000003 but the server writes mysql-bin.000005: the files "
            "between "
            "are missing or not archived yet");
}

}  // namespace
}  // namespace brevane::mysql
