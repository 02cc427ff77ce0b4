// The job's JSON text written directly is the dump of its JSON value, byte for byte, whatever its
// texts hold.

#include <gtest/gtest.h>

#include "internal/store/jobs.h"
#include "internal/store/json_text.h"

namespace brevane::store {
namespace {

TEST(JobJSONText, SameBytesAsTheDumpOfTheValue) {
  // Beyond plain text, the samples cover escapes, control bytes, UTF-8 sequences of two, three and
  // four bytes, and invalid UTF-8 ending in a cut-off sequence. The NUL sample passes its length,
  // 12, because construction from the bare literal would stop at the NUL and keep only "nul ".
  const std::vector<std::string> texts = {
      "",
      "nightly",
      "quote \" and backslash \\",
      "line\nfeed\ttab\rreturn\bback\fform",
      std::string("nul \0 inside", 12),
      "\x01\x1f control",
      "del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "broken \xff\xfe utf-8 \xc3",
      "slash / and <tag>",
  };
  for (const std::string& t : texts) {
    Job job;
    job.id = 42;
    job.uuid = t;
    job.name = t;
    job.server_id = 7;
    job.server_name = t;
    job.method = "mysqldump";
    // The empty text names no JobDBMode, so that round uses the known "include"; the other samples
    // are kept as unknown text, which must be escaped like any other string.
    job.db_mode = EnumField<JobDBMode>::FromText(t.empty() ? "include" : t);
    job.databases = {t, "shop"};
    job.exclude_tables = {};
    job.schedule = "0 2 * * *";
    job.incr_schedule = t;
    job.compression = t;
    job.compression_level = -3;
    job.encrypt = true;
    job.threads = 8;
    job.options.single_file = true;
    job.options.gtid_purged = t;
    job.options.chunk_rows = 100000;
    job.options.lock_mode = t;
    job.options.verify_mode = "one";
    job.options.bwlimit = t;
    job.options.extra_args = t;
    job.options.pre_command = t;
    job.options.post_command = t;
    job.options.native_compression = t;
    job.options.max_age_hours = 26;
    job.retention = Retention{3, 0, 7, 4, 12};
    // One target has no retention of its own and the other has one, so both forms of the optional
    // are compared.
    job.targets = {JobTarget{1, t, "local", std::nullopt}, JobTarget{2, "s3", t, Retention{1, 2, 3, 4, 5}}};
    job.enabled = false;
    job.notify_success = true;
    job.timeout_minutes = 90;
    job.created_at = TimePoint(std::chrono::seconds(1797500000));
    job.updated_at = TimePoint{};
    job.has_passphrase = true;
    std::string direct;
    AppendJSON(direct, job);
    EXPECT_EQ(direct, DumpJSON(Json(job))) << t;

    // Checking the string alone tells an escaping mismatch from one in the job's other fields.
    std::string str;
    AppendJSONString(str, t);
    EXPECT_EQ(str, DumpJSON(Json(t))) << t;
  }
}

TEST(JobJSONText, NumbersAndTimes) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
  // would yield 9007199254740992.
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(9007199254740993), std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string out;
    AppendJSONInt(out, v);
    EXPECT_EQ(out, DumpJSON(Json(v)));
  }
  // An absent time and a default TimePoint are separate inputs, each compared with its own
  // TimeJson value.
  for (const std::optional<TimePoint>& t :
       {std::optional<TimePoint>(), std::optional<TimePoint>(TimePoint{}),
        std::optional<TimePoint>(TimePoint(std::chrono::seconds(1797500000)))}) {
    std::string out;
    AppendJSONTime(out, t);
    EXPECT_EQ(out, DumpJSON(TimeJson(t)));
  }
}

}  // namespace
}  // namespace brevane::store
