/*
 * Pins down the rules for recovery targets, log status, archive coverage and the wake-up queue,
 * mostly with tables of labelled cases. Nearly every time is an offset from the fixed instant kT0,
 * so those results do not depend on the clock of the machine. The lag and level tests take the
 * healthy status from Streaming, let a case edit it and ask one question of the result. The JSON
 * tests compare key order as well as values, and read the objects back to show that nothing is
 * lost. The queue tests use real threads, with long timeouts as upper bounds.
 */
#include "internal/engine/logarchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/engine/fake_driver_test.h"
#include "internal/store/json.h"

namespace brevane::engine {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2024-03-05 07:08:09 UTC.
const base::TimePoint kT0 = base::TimePoint(seconds(1709622489));

// Json here is ordered_json, which iterates in insertion order, so the list shows the order in
// which a serializer wrote its keys. With the plain json type the keys would come back sorted and
// the order checks would prove nothing.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// NormalizeTarget rewrites the target in place: it keeps the type and the fields which that type
// uses and clears the rest. A type must be in the driver's own list, so "gtid" passes with the
// mysql list and is refused with the postgres one.
TEST(NormalizeTargetTest, Cases) {
  const std::vector<std::string> mysql = {"time", "gtid", "position", "latest"};
  const std::vector<std::string> postgres = {"time", "name", "lsn", "latest"};
  struct Case {
    std::string label;
    std::vector<std::string> targets;
    PITRTarget in;
    std::string err;  // empty: accepted
    PITRTarget want;  // when accepted
    // Zero shows that "time", "latest" and refused types are settled without asking the driver.
    // One shows that an engine's own type reached it, even when the driver then refused the value.
    int check_calls;  // CheckTarget calls expected
  };
  auto at = [](base::TimePoint t) { return std::optional<base::TimePoint>(t); };
  // The clock is passed in as kT0. A time 60 s ahead still passes and one 120 s ahead is refused,
  // so a small difference between clocks does not block a recovery. An unset time and a zero time
  // give the same error.
  const std::vector<Case> cases = {
      {"gtid on postgres refused before CheckTarget",
       postgres,
       {.type = "gtid", .gtid = "0-1-2"},
       R"(invalid recovery target type: "gtid")",
       {},
       0},
      {"empty type refused", mysql, {}, R"(invalid recovery target type: "")", {}, 0},
      {"type compared exactly",
       mysql,
       {.type = "Time", .time = at(kT0)},
       R"(invalid recovery target type: "Time")",
       {},
       0},
      {"quotes escaped in the type",
       mysql,
       {.type = "a\"b"},
       R"(invalid recovery target type: "a\"b")",
       {},
       0},
      {"time missing", mysql, {.type = "time"}, "no recovery time selected", {}, 0},
      {"zero time",
       mysql,
       {.type = "time", .time = at(base::TimePoint{})},
       "no recovery time selected",
       {},
       0},
      {"time 30 s ahead accepted",
       mysql,
       {.type = "time", .time = at(kT0 + seconds(30))},
       "",
       {.type = "time", .time = at(kT0 + seconds(30))},
       0},
      {"time exactly 60 s ahead accepted",
       mysql,
       {.type = "time", .time = at(kT0 + seconds(60))},
       "",
       {.type = "time", .time = at(kT0 + seconds(60))},
       0},
      {"time 2 min ahead refused",
       mysql,
       {.type = "time", .time = at(kT0 + minutes(2))},
       "the recovery time is in the future",
       {},
       0},
      {"time keeps only its time",
       mysql,
       {.type = "time",
        .time = at(kT0 - minutes(5)),
        .file = "f",
        .pos = 9,
        .gtid = "g",
        .lsn = "l",
        .name = "n"},
       "",
       {.type = "time", .time = at(kT0 - minutes(5))},
       0},
      {"latest keeps only its type",
       postgres,
       {.type = "latest", .time = at(kT0), .file = "f", .pos = 4, .gtid = "g", .lsn = "0/1", .name = "n"},
       "",
       {.type = "latest"},
       0},
      {"engine type goes to CheckTarget",
       mysql,
       {.type = "gtid", .gtid = "  0-1-42 "},
       "",
       {.type = "gtid", .gtid = "0-1-42"},
       1},
      {"CheckTarget error returned as it is", mysql, {.type = "gtid", .gtid = "   "}, "no GTID given", {}, 1},
  };
  for (const auto& c : cases) {
    // A new driver for each case starts the call count from zero. Its name stays "mysql" even for
    // the postgres rows; the target list is what varies.
    fakes::FakeArchiverDriver archiver("mysql", {}, c.targets);
    // The call changes its argument, so it works on a copy of the constant case.
    PITRTarget t = c.in;
    auto st = NormalizeTarget(archiver, t, kT0);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << c.label << ": " << st.error().Message();
      // Comparing the whole struct also catches a field that should have been cleared, such as a
      // file name left on a "time" target.
      EXPECT_EQ(t, c.want) << c.label;
    } else {
      ASSERT_FALSE(st.has_value()) << c.label;
      EXPECT_EQ(st.error().Message(), c.err) << c.label;
    }
    EXPECT_EQ(archiver.check_calls.load(), c.check_calls) << c.label;
  }
}

// Describe picks its words by type and ignores fields the type does not use. An unknown type reads
// like "latest".
TEST(PITRTargetTest, Describe) {
  auto utc = base::Zone::UTC();
  auto berlin = base::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  struct Case {
    PITRTarget t;
    // Points at the zones declared above, which outlive the table.
    const base::Zone* zone;
    std::string want;
  };
  // Berlin is one hour ahead of UTC in early March, so 07:08:09 becomes 08:08:09. Names are quoted
  // with escapes, which keeps a quote or line break inside a name from breaking up the text.
  const std::vector<Case> cases = {
      {{.type = "time", .time = kT0}, &utc, "time 2024-03-05 07:08:09"},
      {{.type = "time", .time = kT0}, &*berlin, "time 2024-03-05 08:08:09"},
      {{.type = "name", .name = "before \"drop\"\n"}, &utc, R"(restore point "before \"drop\"\n")"},
      {{.type = "mark", .name = "m1"}, &utc, R"(marked transaction "m1")"},
      {{.type = "gtid", .gtid = "0-1-42"}, &utc, "just before GTID 0-1-42"},
      {{.type = "position", .file = "binlog.000042", .pos = 4}, &utc, "position binlog.000042:4"},
      {{.type = "lsn", .lsn = "0/16B3748"}, &utc, "LSN 0/16B3748"},
      {{.type = "latest", .name = "ignored"}, &utc, "the latest archived log"},
      {{.type = "something"}, &utc, "the latest archived log"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Describe(*c.zone), c.want) << c.t.type;
}

// Unset fields are left out of the JSON instead of being written as null, so a bare "latest"
// target has a single key.
TEST(PITRTargetTest, Json) {
  EXPECT_EQ(Json(PITRTarget{.type = "latest"}).dump(), R"({"type":"latest"})");
  EXPECT_EQ(Json(PITRTarget{.type = "time", .time = base::TimePoint{}}).dump(), R"({"type":"time"})")
      << "a zero time counts as absent";

  // Every field is filled although "position" needs just two of them: the JSON form does not
  // filter by type, NormalizeTarget does that.
  PITRTarget full{.type = "position",
                  .time = kT0,
                  .file = "binlog.000042",
                  .pos = 4,
                  .gtid = "0-1-2",
                  .lsn = "0/1",
                  .name = "n"};
  Json j = full;
  EXPECT_THAT(Keys(j), ElementsAre("type", "time", "file", "pos", "gtid", "lsn", "name"));
  EXPECT_EQ(j["time"], store::FormatTime(kT0));
  EXPECT_EQ(j.get<PITRTarget>(), full);

  // An offset other than UTC must be applied on reading: 08:08:09 at +01:00 is 07:08:09 UTC, which
  // is kT0.
  auto t = Json::parse(R"({"type":"time","time":"2024-03-05T08:08:09+01:00"})").get<PITRTarget>();
  EXPECT_EQ(t.type, "time");
  ASSERT_TRUE(t.time.has_value());
  EXPECT_EQ(*t.time, kT0);
}

// A healthy stream at the given time: started an hour ago, checked 10 s ago, with nothing pending
// and no bytes behind. caught_up_at stays unset, so a case that makes the stream unhealthy falls
// back to the start, 60 minutes ago, unless it sets its own times.
LogStatus Streaming(base::TimePoint now) {
  LogStatus s;
  s.state = "streaming";
  s.started_at = now - std::chrono::hours(1);
  s.checked_at = now - seconds(10);
  s.current_file = "binlog.000007";
  return s;
}

// The lag is the longer of two waits. One is the age of the oldest pending file. The other counts
// only when the stream is not known to be current (stale or absent check, byte lag, or a state
// other than streaming) and runs from the later of caught_up_at and started_at.
TEST(LogStatusTest, ArchiveLagAt) {
  const base::TimePoint now = kT0;
  struct Case {
    std::string label;
    std::function<void(LogStatus&)> edit;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"fresh stream, nothing pending", [](LogStatus&) {}, seconds(0)},
      {"fresh stream, 3 files pending for 5 minutes",
       [&](LogStatus& s) {
         // The check is recent, so only the pending files count: 5 minutes, not the 60 since the
         // start.
         s.pending_files = 3;
         s.pending_since = now - minutes(5);
       },
       minutes(5)},
      {"stale check: since caught up, longer than pending",
       [&](LogStatus& s) {
         // A check 3 minutes old is past the 120 s limit, so the time since catching up counts
         // too, and 20 minutes beats 5.
         s.checked_at = now - minutes(3);
         s.caught_up_at = now - minutes(20);
         s.pending_files = 3;
         s.pending_since = now - minutes(5);
       },
       minutes(20)},
      {"stale check: pending longer than since caught up",
       [&](LogStatus& s) {
         // Here the same two waits are 2 and 5 minutes, so the pending files decide.
         s.checked_at = now - minutes(3);
         s.caught_up_at = now - minutes(2);
         s.pending_files = 3;
         s.pending_since = now - minutes(5);
       },
       minutes(5)},
      {"stale check without catching up: since start", [&](LogStatus& s) { s.checked_at = now - minutes(3); },
       minutes(60)},
      {"caught up before start counts from start",
       [&](LogStatus& s) {
         // No check at all is treated like a stale one. The stream caught up 90 minutes ago but
         // started 60 minutes ago, and the later moment wins.
         s.checked_at.reset();
         s.caught_up_at = now - minutes(90);
       },
       minutes(60)},
      {"check exactly 120 s old is stale", [&](LogStatus& s) { s.checked_at = now - seconds(120); },
       minutes(60)},
      {"byte lag",
       [&](LogStatus& s) {
         // Being 100 bytes behind is enough to count from caught_up_at, although the check is just
         // 10 s old.
         s.lag_bytes = 100;
         s.caught_up_at = now - seconds(30);
       },
       seconds(30)},
      {"retrying",
       [&](LogStatus& s) {
         s.state = "retrying";
         s.started_at = now - minutes(10);
       },
       minutes(10)},
      {"pending without pending_since ignored", [&](LogStatus& s) { s.pending_files = 2; }, seconds(0)},
      {"pending_since without pending files ignored",
       [&](LogStatus& s) { s.pending_since = now - minutes(5); }, seconds(0)},
      {"never negative",
       [&](LogStatus& s) {
         // A start 5 minutes ahead would give minus 5 minutes; the result is held at zero.
         s.state = "stopped";
         s.started_at = now + minutes(5);
       },
       seconds(0)},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that edits do not pile up.
    LogStatus s = Streaming(now);
    c.edit(s);
    EXPECT_EQ(s.ArchiveLagAt(now), c.want) << c.label;
  }
}

// Level answers whether the stream has everything up to the end of the named file. It needs the
// state "streaming", no byte lag, the same current file and a check that is recent enough.
TEST(LogStatusTest, Level) {
  const base::TimePoint now = kT0;
  struct Case {
    std::string label;
    std::function<void(LogStatus&)> edit;
    std::string name;
    // Zero or less switches the age limit off, but a check must still have taken place: one 5
    // hours old passes with 0, an absent one does not.
    std::chrono::nanoseconds max_age;
    bool want;
  };
  auto none = [](LogStatus&) {};
  const std::vector<Case> cases = {
      {"caught up on that file", none, "binlog.000007", seconds(60), true},
      {"moved to the next file", none, "binlog.000006", seconds(60), false},
      {"name compared exactly", none, "BINLOG.000007", seconds(60), false},
      {"check too old", [&](LogStatus& s) { s.checked_at = now - seconds(90); }, "binlog.000007", seconds(60),
       false},
      {"no age limit", [&](LogStatus& s) { s.checked_at = now - std::chrono::hours(5); }, "binlog.000007",
       seconds(0), true},
      {"negative age means no limit", [&](LogStatus& s) { s.checked_at = now - std::chrono::hours(5); },
       "binlog.000007", seconds(-1), true},
      {"never checked", [](LogStatus& s) { s.checked_at.reset(); }, "binlog.000007", seconds(0), false},
      {"byte lag", [](LogStatus& s) { s.lag_bytes = 1; }, "binlog.000007", seconds(0), false},
      {"not streaming", [](LogStatus& s) { s.state = "retrying"; }, "binlog.000007", seconds(0), false},
  };
  for (const auto& c : cases) {
    LogStatus s = Streaming(now);
    c.edit(s);
    EXPECT_EQ(s.Level(c.name, c.max_age, now), c.want) << c.label;
  }
  // The default "now" is the current time.
  LogStatus live = Streaming(std::chrono::system_clock::now());
  // This status has to be built on the real clock. Built on kT0, its check would be far older than
  // 60 s and the answer would be false.
  EXPECT_TRUE(live.Level("binlog.000007", seconds(60)));
}

TEST(LogStatusTest, JsonKeysOmitRulesAndBack) {
  LogStatus s;
  s.job_id = 7;
  s.state = "streaming";
  s.started_at = kT0;
  s.since = kT0 + seconds(5);
  Json j = s;
  // These 28 keys are written even when their values are unset; times then appear as null. The
  // slot and gap keys come after them and only when there is something to show.
  EXPECT_THAT(Keys(j), ElementsAre("job_id", "job_name", "server_name", "log", "state", "error", "error_at",
                                   "next_try", "since", "restarts", "current_file", "received_bytes",
                                   "received_at", "server_position", "checked_at", "lag_bytes", "lag_seconds",
                                   "pending_files", "pending_bytes", "upload_error", "last_archived",
                                   "archived_at", "archived_until", "rotated_at", "started_at",
                                   "caught_up_at", "pending_since", "archive_lag_seconds"));
  EXPECT_TRUE(j["error_at"].is_null());
  EXPECT_EQ(j["since"], store::FormatTime(kT0 + seconds(5)));
  EXPECT_EQ(j["started_at"], store::FormatTime(kT0));

  s.slot = "brevane_7";
  s.slot_retained_bytes = 4096;
  s.checked_at = kT0;
  s.archive_lag_seconds = 12;
  j = s;
  // 28 fixed keys plus the two for the slot. The assertion stops the test before a short list is
  // indexed at 28 and 29.
  ASSERT_EQ(j.size(), 30u);
  EXPECT_EQ(Keys(j)[28], "slot");
  EXPECT_EQ(Keys(j)[29], "slot_retained_bytes");
  LogStatus back = j.get<LogStatus>();
  // Comparing the JSON of the status read back finds any written field that was lost on reading.
  EXPECT_EQ(Json(back), j);

  // A break in the archive is shown with the time it was found, and read back.
  s.gap = "binlogs b.000011 → b.000012 are missing";
  s.gap_at = kT0 + seconds(9);
  j = s;
  // The gap and its time add two more keys, 30 to 32, behind the slot keys.
  ASSERT_EQ(j.size(), 32u);
  EXPECT_EQ(Keys(j)[30], "gap");
  EXPECT_EQ(j["gap"], s.gap);
  EXPECT_EQ(j["gap_at"], store::FormatTime(kT0 + seconds(9)));
  back = j.get<LogStatus>();
  EXPECT_EQ(back.gap, s.gap);
  EXPECT_EQ(back.gap_at, s.gap_at);
}

TEST(LogInfoTest, JsonKeysAndBack) {
  LogInfo i{
      "binlog", "binlog", "binlogs", "binlog", {"time", "gtid", "position", "latest"}, "FLUSH BINARY LOGS",
      false};
  Json j = i;
  // The full text pins key order and spelling at once. The default object below shows that empty
  // fields keep their keys and that an empty target list is [], not null.
  EXPECT_EQ(j.dump(),
            R"({"name":"binlog","file":"binlog","files":"binlogs","prefix":"binlog",)"
            R"("targets":["time","gtid","position","latest"],"close":"FLUSH BINARY LOGS","recovery":false})");
  EXPECT_EQ(j.get<LogInfo>(), i);
  EXPECT_EQ(Json(LogInfo{}).dump(),
            R"({"name":"","file":"","files":"","prefix":"","targets":[],"close":"","recovery":false})");
}

// MetaInt accepts JSON numbers and decimal text, and gives no value, rather than an error, for
// what does not fit into int64_t.
TEST(MetaIntTest, Kinds) {
  Meta meta = {
      {"int", -5},
      {"uint", Json(uint64_t{42})},
      {"uint_huge", Json(uint64_t{18446744073709551615ull})},
      {"real", 12.9},
      {"negreal", -12.9},
      {"realhuge", 1e300},
      {"text", "1700000000"},
      {"plus", "+42"},
      {"minus", "-7"},
      {"blank", " 42"},
      {"junk", "42x"},
      {"empty", ""},
      {"exp", "1e3"},
      {"overflow", "9223372036854775808"},
      {"max", "9223372036854775807"},
      {"plusminus", "+-1"},
      {"bool", true},
      {"null", nullptr},
      {"object", Json::object({{"a", 1}})},
  };
  // Reals are cut toward zero, so 12.9 gives 12 and -12.9 gives -12. Text must be a whole decimal
  // number with at most one sign: blanks, trailing letters and exponents are refused. "overflow"
  // is one above the largest int64_t. A boolean is not read as 1, and a missing key looks the same
  // as an unusable value.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"int", -5},
      {"uint", 42},
      {"uint_huge", std::nullopt},
      {"real", 12},
      {"negreal", -12},
      {"realhuge", std::nullopt},
      {"text", 1700000000},
      {"plus", 42},
      {"minus", -7},
      {"blank", std::nullopt},
      {"junk", std::nullopt},
      {"empty", std::nullopt},
      {"exp", std::nullopt},
      {"overflow", std::nullopt},
      {"max", INT64_MAX},
      {"plusminus", std::nullopt},
      {"bool", std::nullopt},
      {"null", std::nullopt},
      {"object", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(MetaInt(meta, key), want) << key;
}

// The moment comes from the run's "consistent_at" in Unix seconds if that is usable, then from the
// finish, and last from the start.
TEST(ConsistentAtTest, MetaThenFinishThenStart) {
  const base::TimePoint started = kT0 - std::chrono::hours(2);
  const base::TimePoint finished = kT0 - std::chrono::hours(1);
  struct Case {
    std::string label;
    // No value here means the key is not put into the metadata at all.
    std::optional<Json> value;
    bool has_finish;
    base::TimePoint want;
  };
  // 1709622489 is kT0 in seconds, and the .75 of the real is dropped. Zero and negative numbers
  // count as unusable. So does 10^15 seconds, some 31 million years, which would not fit into 64
  // bits as nanoseconds.
  const std::vector<Case> cases = {
      {"decimal text", Json("1709622489"), true, kT0},
      {"integer", Json(1709622489), true, kT0},
      {"real", Json(1709622489.75), true, kT0},
      {"zero falls back to finish", Json(0), true, finished},
      {"negative falls back to finish", Json(-3), true, finished},
      {"unparsable text falls back to finish", Json("soon"), true, finished},
      {"absurdly far future falls back to finish", Json(int64_t{1000000000000000}), true, finished},
      {"absent falls back to finish", std::nullopt, true, finished},
      {"no finish: start", Json("x"), false, started},
  };
  for (const auto& c : cases) {
    store::Run run;
    run.started_at = started;
    if (c.has_finish) run.finished_at = finished;
    if (c.value) run.meta["consistent_at"] = *c.value;
    EXPECT_EQ(ConsistentAt(run), c.want) << c.label;
  }
}

// Only the two nouns that the message uses are set: the plural opens it and the singular names the
// log to close. The time is shown in the zone passed in.
TEST(CoverageErrorTest, Text) {
  LogInfo info;
  info.files = "binlogs";
  info.file = "binlog";
  auto berlin = base::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  EXPECT_EQ(
      CoverageError(kT0, *berlin, info).Message(),
      "binlogs are only archived up to 2024-03-05 08:08:09 — pick an earlier time, close the current binlog "
      "now and wait for the upload, or choose 'Latest'");
}

TEST(LogPlanTest, FileIDsInPlanOrder) {
  LogPlan plan;
  EXPECT_TRUE(plan.FileIDs().empty());
  // The ids are deliberately out of order, so a FileIDs that sorted them would fail.
  for (int64_t id : {12, 3, 40}) {
    store::LogFile f;
    f.id = id;
    plan.files.push_back(f);
  }
  EXPECT_THAT(plan.FileIDs(), ElementsAre(12, 3, 40));
}

TEST(SharedErrorsTest, TextsAndIdentity) {
  EXPECT_EQ(ErrNotArchived().Message(), "has not been archived");
  EXPECT_EQ(ErrNoNewData().Message(), "no new data although the server kept writing — reconnecting");
  // Wrapping adds context without hiding the cause: Is still finds the shared error inside and
  // does not confuse it with the other one.
  auto wrapped = base::Wrap(ErrNotArchived(), "binlog {} (where the backup starts)", "binlog.000003");
  EXPECT_TRUE(wrapped.Is(ErrNotArchived()));
  EXPECT_FALSE(wrapped.Is(ErrNoNewData()));
  EXPECT_THAT(wrapped.Message(), HasSubstr("has not been archived"));
}

// Post reports whether it filled the slot, and Take reports whether it emptied it. Several
// requests made before anyone looks therefore lead to one wake-up.
TEST(WakeQueueTest, OneSlotDropsExtraWakeUps) {
  WakeQueue q;
  EXPECT_FALSE(q.Take());
  EXPECT_TRUE(q.Post());
  EXPECT_FALSE(q.Post()) << "a second wake-up while one waits is dropped";
  EXPECT_TRUE(q.Pending());
  EXPECT_TRUE(q.Take());
  EXPECT_FALSE(q.Take());
  EXPECT_TRUE(q.Post());
  // A null context is accepted and leaves the timeout as the only limit.
  EXPECT_TRUE(q.Wait(nullptr, seconds(10))) << "a waiting wake-up is taken at once";
  EXPECT_FALSE(q.Pending());
  // The previous Wait used up the wake-up, so this one runs into its timeout.
  EXPECT_FALSE(q.Wait(nullptr, std::chrono::milliseconds(1)));
}

TEST(WakeQueueTest, WaitEndsOnPostFromAnotherThreadOrOnCancel) {
  WakeQueue q;
  // The post may land before or during the wait. Both must work, because the slot keeps it until
  // it is taken.
  std::thread poster([&] { q.Post(); });
  EXPECT_TRUE(q.Wait(base::Background(), std::chrono::seconds(30)));
  // The thread refers to q, and destroying a std::thread that was not joined ends the program.
  poster.join();

  auto ctx = base::WithCancel(base::Background());
  std::thread canceller([&] { ctx->Cancel(); });
  // False stands for a cancelled context as well as for a timeout, so a caller has to look at the
  // context to tell them apart.
  EXPECT_FALSE(q.Wait(ctx, std::chrono::seconds(30)));
  canceller.join();
  // An ended context returns at once, but a waiting wake-up is still taken.
  EXPECT_FALSE(q.Wait(ctx, std::chrono::seconds(30)));
  q.Post();
  EXPECT_TRUE(q.Wait(ctx, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace brevane::engine
