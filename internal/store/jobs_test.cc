/*
 * Runs the store's job calls against a database and judges them from two sides: the store's own
 * reads, and raw SQL on the tables. The fixture supplies one server and three storages, and
 * FullJob turns them into a job that tests save, alter in one respect and read back. Raw
 * statements also plant rows in odd states and backdate times, so each must run after the write it
 * alters and before the read that checks it. A few tests cover plain value types without a
 * database. The last one compares the job list the store keeps with the list of a freshly opened
 * store.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::Keys;

// SetUp leaves one server, three storages and no job, which is why the tests can compare counts
// over the whole jobs and job_targets tables with 0 or 1.
class JobsTest : public recfix::RecordTest {
 protected:
  // A job with every field set and three targets in the order b, a, c.
  Job FullJob(const std::string& name) {
    // The job is only built here, not stored; its id stays 0 until CreateJob fills it in. Job
    // names are unique without regard to case, so a test that stores two of these must pass names
    // that differ by more than case.
    Job j;
    j.uuid = "uuid-" + name;
    j.name = name;
    j.server_id = server_;
    j.method = "mydumper";
    j.db_mode = JobDBMode::kExclude;
    j.databases = {"db1", "db2"};
    j.exclude_tables = {"db1.t1"};
    j.schedule = "0 3 * * *";
    j.incr_schedule = "0 * * * *";
    j.compression = "gzip";
    j.compression_level = 6;
    j.encrypt = true;
    j.passphrase = "correct horse";
    // Threads, enabled and the two notify switches are set to the opposite of, or away from, their
    // column defaults (4, on, off, on). A column that the insert forgot would therefore read back
    // wrong instead of passing by luck.
    j.threads = 8;
    j.options.single_file = true;
    j.options.gtid_purged = "AUTO";
    j.options.chunk_rows = 5000;
    j.options.lock_mode = "GTID";
    j.options.verify_mode = "one";
    j.options.bwlimit = "50M";
    j.options.binlog_archive = true;
    j.options.binlog_rotate_minutes = 15;
    j.options.native_compression = "on";
    j.options.max_age_hours = 26;
    // The parts are given in the order keep_last, keep_days, keep_daily, keep_weekly,
    // keep_monthly.
    j.retention = {7, 14, 7, 4, 12};
    // The three targets cover the three states of an override: one with a value, one absent, and
    // one present but all zero. The last two must stay distinct through storage and JSON. The
    // empty strings are the storage's name and type, which a read fills in from the storage row.
    j.targets = {{st_b_, "", "", Retention{1, 0, 0, 0, 0}},
                 {st_a_, "", "", std::nullopt},
                 {st_c_, "", "", Retention{}}};
    j.enabled = false;
    j.notify_success = true;
    j.notify_failure = false;
    j.timeout_minutes = 90;
    return j;
  }

  void SetUp() override {
    RecordTest::SetUp();
    server_ = AddServer("db-main");
    // Ids rise a < b < c only after b and c: the stored order must not follow the ids.
    st_c_ = AddStorage("c-store", "s3");
    // With ids handed out in rising order, c, a and b get for example 1, 2 and 3, so FullJob's
    // order b, a, c is 3, 2, 1. Sorting by id would give c, a, b and sorting by name a, b, c;
    // neither can be mistaken for the list order.
    st_a_ = AddStorage("a-store", "local");
    st_b_ = AddStorage("b-store", "sftp");
  }

  // Row ids filled by SetUp. FullJob copies them, so it must not be called before SetUp has run.
  int64_t server_ = 0, st_a_ = 0, st_b_ = 0, st_c_ = 0;
};

TEST_F(JobsTest, CreateAndReadBackEveryField) {
  Job in = FullJob("nightly");
  ASSERT_TRUE(store_->CreateJob(in).has_value());
  // CreateJob writes the new row's id into the job passed to it; the reads below depend on that.
  ASSERT_GT(in.id, 0);

  auto got = store_->GetJob(in.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Job& j = *got;
  EXPECT_EQ(j.uuid, "uuid-nightly");
  EXPECT_EQ(j.name, "nightly");
  EXPECT_EQ(j.server_id, server_);
  // FullJob never sets the server name, so this value can only have come from the server row.
  EXPECT_EQ(j.server_name, "db-main");
  EXPECT_EQ(j.method, "mydumper");
  EXPECT_EQ(j.db_mode, JobDBMode::kExclude);
  EXPECT_EQ(j.databases, (std::vector<std::string>{"db1", "db2"}));
  EXPECT_EQ(j.exclude_tables, (std::vector<std::string>{"db1.t1"}));
  EXPECT_EQ(j.schedule, "0 3 * * *");
  EXPECT_EQ(j.incr_schedule, "0 * * * *");
  EXPECT_EQ(j.compression, "gzip");
  EXPECT_EQ(j.compression_level, 6);
  EXPECT_TRUE(j.encrypt);
  EXPECT_EQ(j.passphrase, "correct horse");
  // This flag is not set by FullJob either; the read derives it from the passphrase.
  EXPECT_TRUE(j.has_passphrase);
  EXPECT_EQ(j.threads, 8);
  EXPECT_TRUE(j.options.single_file);
  EXPECT_EQ(j.options.gtid_purged, "AUTO");
  EXPECT_EQ(j.options.chunk_rows, 5000);
  EXPECT_EQ(j.options.lock_mode, "GTID");
  EXPECT_EQ(j.options.Verify(), JobVerifyMode::kOne);
  EXPECT_EQ(j.options.bwlimit, "50M");
  EXPECT_TRUE(j.options.binlog_archive);
  EXPECT_EQ(j.options.binlog_rotate_minutes, 15);
  EXPECT_EQ(j.options.native_compression, "on");
  EXPECT_EQ(j.options.max_age_hours, 26);
  EXPECT_EQ(j.retention, (Retention{7, 14, 7, 4, 12}));
  EXPECT_FALSE(j.enabled);
  EXPECT_TRUE(j.notify_success);
  EXPECT_FALSE(j.notify_failure);
  EXPECT_EQ(j.timeout_minutes, 90);
  EXPECT_GT(recfix::Unix(j.created_at), 0);
  // A new job carries one and the same time in both columns, so a later difference means that it
  // was changed.
  EXPECT_EQ(j.created_at, j.updated_at);

  // Targets keep their list order b, a, c whatever their ids, with the storages' names and types.
  ASSERT_EQ(j.targets.size(), 3u);
  EXPECT_EQ(j.targets[0].storage_id, st_b_);
  EXPECT_EQ(j.targets[0].storage_name, "b-store");
  EXPECT_EQ(j.targets[0].storage_type, "sftp");
  EXPECT_EQ(j.targets[1].storage_id, st_a_);
  EXPECT_EQ(j.targets[2].storage_id, st_c_);
  ASSERT_TRUE(j.targets[0].retention.has_value());
  EXPECT_EQ(j.targets[0].retention->keep_last, 1);
  EXPECT_FALSE(j.targets[1].retention.has_value());
  ASSERT_TRUE(j.targets[2].retention.has_value());
  EXPECT_TRUE(j.targets[2].retention->IsZero());

  std::string id = std::to_string(in.id);
  // The inner query sorts before group_concat joins the rows. With ids 1, 2, 3 for c, a, b the
  // text is "3:0,2:1,1:2": positions count from 0 in list order.
  EXPECT_EQ(Scalar("SELECT group_concat(storage_id || ':' || position, ',') FROM (SELECT * FROM job_targets "
                   "WHERE job_id=" +
                   id + " ORDER BY position)"),
            std::to_string(st_b_) + ":0," + std::to_string(st_a_) + ":1," + std::to_string(st_c_) + ":2");
  // No override is stored as empty text; an all-zero override as a JSON object.
  EXPECT_EQ(Scalar("SELECT retention FROM job_targets WHERE storage_id=" + std::to_string(st_a_)), "");
  // Both sides are parsed, so spacing in the stored text does not matter.
  EXPECT_EQ(
      Json::parse(Scalar("SELECT retention FROM job_targets WHERE storage_id=" + std::to_string(st_c_))),
      Json::parse(R"({"keep_last":0,"keep_days":0,"keep_daily":0,"keep_weekly":0,"keep_monthly":0})"));
  // The passphrase is sealed in its column.
  std::string sealed = Scalar("SELECT passphrase FROM jobs WHERE id=" + id);
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for the prefix.
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(sealed.find("horse"), std::string::npos);
}

TEST_F(JobsTest, JsonShowsKeysInOrderAndNeverThePassphrase) {
  Job in = FullJob("j");
  ASSERT_TRUE(store_->CreateJob(in).has_value());
  auto j = store_->GetJob(in.id);
  ASSERT_TRUE(j.has_value());
  Json json = *j;
  // The JSON type keeps keys in the order they were added, so this list fixes both the set of keys
  // and their order. A new member of the job's JSON has to be added here at its place.
  EXPECT_EQ(Keys(json), (std::vector<std::string>{"id",
                                                  "uuid",
                                                  "name",
                                                  "server_id",
                                                  "server_name",
                                                  "method",
                                                  "db_mode",
                                                  "databases",
                                                  "exclude_tables",
                                                  "schedule",
                                                  "incr_schedule",
                                                  "compression",
                                                  "compression_level",
                                                  "encrypt",
                                                  "threads",
                                                  "options",
                                                  "retention",
                                                  "targets",
                                                  "enabled",
                                                  "notify_success",
                                                  "notify_failure",
                                                  "timeout_minutes",
                                                  "created_at",
                                                  "updated_at",
                                                  "has_passphrase"}));
  // The search covers the whole text, nested values included, so it would also catch the
  // passphrase turning up under some other key.
  EXPECT_EQ(json.dump().find("correct horse"), std::string::npos);
  EXPECT_EQ(json["has_passphrase"], true);
  EXPECT_EQ(json["db_mode"], "exclude");
  EXPECT_EQ(Keys(json["targets"][0]),
            (std::vector<std::string>{"storage_id", "storage_name", "storage_type", "retention"}));
  // An absent override is written as null, not left out and not written as zeros.
  EXPECT_TRUE(json["targets"][1]["retention"].is_null());
  EXPECT_EQ(Keys(json["retention"]), (std::vector<std::string>{"keep_last", "keep_days", "keep_daily",
                                                               "keep_weekly", "keep_monthly"}));
  // The count guards against an option being dropped from or added to the JSON unnoticed; it has
  // to be changed together with the set of options.
  EXPECT_EQ(json["options"].size(), 27u);
  EXPECT_EQ(json["options"]["binlog_archive"], true);

  // Reading JSON never takes a passphrase, even when one is sent.
  Json body = json;
  body["passphrase"] = "sneaked in";
  Job decoded;
  from_json(body, decoded);
  EXPECT_TRUE(decoded.passphrase.empty());
  EXPECT_EQ(decoded.name, "j");
  ASSERT_EQ(decoded.targets.size(), 3u);
  // The null written above comes back as no override, not as an all-zero one.
  EXPECT_FALSE(decoded.targets[1].retention.has_value());
  EXPECT_EQ(decoded.options.chunk_rows, 5000);
  EXPECT_EQ(decoded.db_mode, JobDBMode::kExclude);
}

TEST_F(JobsTest, EmptyAndNullColumnsReadAsEmptyLists) {
  // The row is inserted by hand to get column texts of three kinds: "null" for databases, empty
  // for exclude_tables and options, and unparsable for retention. None of them may make the read
  // fail.
  Sql("INSERT INTO jobs(uuid,name,server_id,method,databases,exclude_tables,options,retention,created_at,"
      "updated_at) VALUES('u1','plain'," +
      std::to_string(server_) + ",'mysqldump','null','','','garbage',5,6)");
  // Taken before the next insert, which would replace it with the id of the target row.
  int64_t id = raw_->LastInsertId();
  // A target row whose retention holds "null" has no override.
  Sql("INSERT INTO job_targets(job_id,storage_id,retention,position) VALUES(" + std::to_string(id) + "," +
      std::to_string(st_a_) + ",'null',0)");
  auto j = store_->GetJob(id);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_TRUE(j->databases.empty());
  EXPECT_TRUE(j->exclude_tables.empty());
  EXPECT_TRUE(j->retention.IsZero());
  EXPECT_EQ(j->options.Verify(), JobVerifyMode::kOff);
  EXPECT_EQ(j->db_mode, JobDBMode::kAll);  // the column default
  // The insert names none of these four columns, so their values are column defaults as well.
  EXPECT_EQ(j->threads, 4);
  EXPECT_TRUE(j->enabled);
  EXPECT_FALSE(j->notify_success);
  EXPECT_TRUE(j->notify_failure);
  ASSERT_EQ(j->targets.size(), 1u);
  EXPECT_FALSE(j->targets[0].retention.has_value());
  Json json = *j;
  // A list whose column held "null" or nothing still shows as an empty array, so readers of the
  // JSON need not handle null there.
  EXPECT_EQ(json["databases"].dump(), "[]");
  EXPECT_EQ(json["exclude_tables"].dump(), "[]");
  EXPECT_FALSE(json["has_passphrase"].get<bool>());

  // A job without target rows must show an empty array too, not null or a missing key.
  Job bare = MakeJob("bare");
  auto b = store_->GetJob(bare.id);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Json(*b)["targets"].dump(), "[]");
}

TEST_F(JobsTest, ListOrdersByNameIgnoringCaseWithServerNames) {
  // The names are created in reverse order, so insertion order cannot pass for sorting. A bytewise
  // sort would put "Beta" first, since 'B' is 66 and 'a' is 97.
  for (const char* n : {"gamma", "Beta", "alpha"}) MakeJob(n, server_);
  // A job whose server row is missing shows an empty server name.
  Sql("PRAGMA foreign_keys = OFF");
  // Server 9999 does not exist, so the insert gets through only while foreign keys are off. The
  // list must still contain this job: a join that dropped jobs without a server would lose it.
  Sql("INSERT INTO jobs(uuid,name,server_id,method,created_at,updated_at) "
      "VALUES('u-orphan','delta',9999,'x',1,1)");
  // The setting lasts on its connection until it is changed, so it is restored before the test
  // goes on.
  Sql("PRAGMA foreign_keys = ON");
  Job with_targets = FullJob("epsilon");
  ASSERT_TRUE(store_->CreateJob(with_targets).has_value());

  auto list = store_->ListJobs();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& j : *list) names.push_back(j.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "delta", "epsilon", "gamma"}));
  EXPECT_EQ((*list)[0].server_name, "db-main");
  EXPECT_EQ((*list)[2].server_name, "");
  // Index 3 is "epsilon", the one job with targets. Together with the empty list at index 0 this
  // shows that targets are attached to their own job.
  ASSERT_EQ((*list)[3].targets.size(), 3u);
  EXPECT_EQ((*list)[3].targets[0].storage_id, st_b_);
  // Listing opens the passphrase just as GetJob does; only the JSON form hides it.
  EXPECT_EQ((*list)[3].passphrase, "correct horse");
  EXPECT_TRUE((*list)[0].targets.empty());
}

TEST_F(JobsTest, GetMissingJobIsNotFound) {
  auto j = store_->GetJob(4242);
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(base::Is(j.error(), ErrNotFound()));
  EXPECT_EQ(j.error().Message(), "not found");
}

// Every refused write leaves nothing of the job behind: no job row and no target row.
TEST_F(JobsTest, RefusedCreateRollsBackWhole) {
  // This job has no targets, so the counts after each refused create must be exactly 1 job and 0
  // targets.
  MakeJob("Existing", server_);
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    const char* want_text;
    base::ErrorKind kind;
  };
  // A broken uniqueness rule is reported as kExists and a broken foreign key as kConflict, with
  // the database's own wording kept in the message.
  const std::vector<Case> cases = {
      {"name differing only in case", [](Job& j) { j.name = "EXISTING"; }, "UNIQUE",
       base::ErrorKind::kExists},
      {"storage named twice",
       [this](Job& j) {
         // The repeated storage comes third, after a valid job and two valid targets, so refusing
         // it means undoing more than the failing row.
         j.targets = {
             {st_a_, "", "", std::nullopt}, {st_b_, "", "", std::nullopt}, {st_a_, "", "", std::nullopt}};
       },
       "UNIQUE", base::ErrorKind::kExists},
      {"storage that does not exist",
       [](Job& j) {
         j.targets = {{777, "", "", std::nullopt}};
       },
       "FOREIGN KEY", base::ErrorKind::kConflict},
      {"server that does not exist", [](Job& j) { j.server_id = 888; }, "FOREIGN KEY",
       base::ErrorKind::kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses the same name again. Had an earlier round left its job behind, the next one
    // would fail on the name, and the foreign key cases would report the wrong error.
    Job j = FullJob("fresh");
    c.change(j);
    auto st = store_->CreateJob(j);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find(c.want_text), std::string::npos) << st.error().Message();
    EXPECT_TRUE(base::Is(st.error(), c.kind)) << st.error().Message();
    // The caller's job gets an id only when the create succeeds, so a refused job does not look
    // stored.
    EXPECT_EQ(j.id, 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM job_targets"), 0);
  }
}

TEST_F(JobsTest, RefusedUpdateChangesNothing) {
  // Gives the first case a name to collide with; "OTHER" clashes with it because case is ignored.
  MakeJob("other", server_);
  Job j = FullJob("mine");
  ASSERT_TRUE(store_->CreateJob(j).has_value());
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
  };
  const std::vector<Case> cases = {
      {"name of another job", [](Job& x) { x.name = "OTHER"; }},
      {"storage named twice",
       [this](Job& x) {
         x.targets = {{st_c_, "", "", std::nullopt}, {st_c_, "", "", std::nullopt}};
       }},
      {"storage that does not exist",
       [](Job& x) {
         // The bad target follows three valid ones, so the update fails late, in the targets and
         // not in the job's own row.
         x.targets.push_back({555, "", "", std::nullopt});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job changed = j;
    // This change is valid by itself. Reading the old schedule back shows that the job row was
    // restored even where it was the targets that were refused.
    changed.schedule = "changed";
    c.change(changed);
    EXPECT_FALSE(store_->UpdateJob(changed).has_value());
    auto back = store_->GetJob(j.id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->name, "mine");
    EXPECT_EQ(back->schedule, "0 3 * * *");
    // Three targets with b first is the list as created, so the replacement of the targets was
    // undone too.
    ASSERT_EQ(back->targets.size(), 3u);
    EXPECT_EQ(back->targets[0].storage_id, st_b_);
  }
}

TEST_F(JobsTest, UpdateRewritesRowAndReplacesTargets) {
  Job j = FullJob("mine");
  ASSERT_TRUE(store_->CreateJob(j).has_value());
  auto before = store_->GetJob(j.id);
  ASSERT_TRUE(before.has_value());
  // Backdating makes the test independent of the clock's one-second steps: an update within the
  // same second as the create still moves updated_at above 100. It comes after the read into
  // "before", so the record passed to UpdateJob holds the real creation time, and reading 100
  // afterwards shows that the update does not write created_at.
  Sql("UPDATE jobs SET created_at=100, updated_at=100 WHERE id=" + std::to_string(j.id));

  Job changed = *before;
  changed.uuid = "must-not-change";
  changed.name = "renamed";
  changed.passphrase = "";  // an empty passphrase clears the stored one
  changed.encrypt = false;
  changed.targets = {{st_c_, "", "", Retention{0, 3, 0, 0, 0}}};
  changed.options.verify_mode = "all";
  ASSERT_TRUE(store_->UpdateJob(changed).has_value());

  auto after = store_->GetJob(j.id);
  ASSERT_TRUE(after.has_value());
  // The uuid is fixed at creation; a different one in the record is ignored without an error.
  EXPECT_EQ(after->uuid, "uuid-mine");
  EXPECT_EQ(after->name, "renamed");
  EXPECT_EQ(recfix::Unix(after->created_at), 100);
  EXPECT_GT(recfix::Unix(after->updated_at), 100);
  EXPECT_TRUE(after->passphrase.empty());
  EXPECT_FALSE(after->has_passphrase);
  // A cleared passphrase is stored as empty text, not as a sealed empty string.
  EXPECT_EQ(Scalar("SELECT passphrase FROM jobs WHERE id=" + std::to_string(j.id)), "");
  ASSERT_EQ(after->targets.size(), 1u);
  EXPECT_EQ(after->targets[0].storage_id, st_c_);
  EXPECT_EQ(after->targets[0].retention->keep_days, 3);
  EXPECT_EQ(after->options.Verify(), JobVerifyMode::kAll);
}

TEST_F(JobsTest, UpdateOfMissingIdFailsOnlyWithTargets) {
  Job ghost = FullJob("ghost");
  // No row has this id. Updating the job row matches nothing, which is no error in SQL; it is the
  // target rows pointing at job 9999 that break the foreign key. Without targets nothing is left
  // to fail, so the same call succeeds and still creates no job.
  ghost.id = 9999;
  auto st = store_->UpdateJob(ghost);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kConflict)) << st.error().Message();
  ghost.targets.clear();
  EXPECT_TRUE(store_->UpdateJob(ghost).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(JobsTest, EnableSwitchAndDelete) {
  Job j = FullJob("mine");
  ASSERT_TRUE(store_->CreateJob(j).has_value());
  std::string id = std::to_string(j.id);
  // Backdated so that the new time can be told from the old one even within the same second.
  Sql("UPDATE jobs SET updated_at=100 WHERE id=" + id);
  // FullJob starts switched off, so switching on is a real change.
  ASSERT_TRUE(store_->SetJobEnabled(j.id, true).has_value());
  EXPECT_EQ(Scalar("SELECT enabled FROM jobs WHERE id=" + id), "1");
  EXPECT_GT(Count("SELECT updated_at FROM jobs WHERE id=" + id), 100);
  ASSERT_TRUE(store_->SetJobEnabled(j.id, false).has_value());
  EXPECT_FALSE(store_->GetJob(j.id)->enabled);

  // Missing ids are no error.
  EXPECT_TRUE(store_->SetJobEnabled(31337, true).has_value());
  EXPECT_TRUE(store_->DeleteJob(31337).has_value());

  // Deleting the job takes its targets and keeps its runs without a job.
  Run r;
  r.uuid = "run-1";
  r.job_id = j.id;
  r.job_name = "mine";
  r.method = "mydumper";
  ASSERT_TRUE(store_->CreateRun(r).has_value());
  ASSERT_TRUE(store_->DeleteJob(j.id).has_value());
  EXPECT_TRUE(base::Is(store_->GetJob(j.id).error(), ErrNotFound()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_targets"), 0);
  auto run = store_->GetRun(r.id);
  ASSERT_TRUE(run.has_value());
  // The run loses its link but not the job's name, because the name is stored in the run itself.
  // Run history stays readable after the job is gone.
  EXPECT_FALSE(run->job_id.has_value());
  EXPECT_EQ(run->job_name, "mine");
}

TEST_F(JobsTest, PassphraseUnderAnotherKeyReadsEmpty) {
  Job j = FullJob("sealed");
  ASSERT_TRUE(store_->CreateJob(j).has_value());
  auto other = OpenWithOtherKey();
  ASSERT_NE(other, nullptr);
  auto got = other->GetJob(j.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A passphrase that cannot be opened is not an error: the job still loads with its other fields.
  // The flag follows the opened text, so it is false although the column is not empty.
  EXPECT_TRUE(got->passphrase.empty());
  EXPECT_FALSE(got->has_passphrase);
  EXPECT_EQ(got->name, "sealed");
  auto list = other->ListJobs();
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE((*list)[0].has_passphrase);
}

TEST(JobOptionsTest, VerifyMode) {
  struct Case {
    const char* mode;
    bool after;
    JobVerifyMode want;
  };
  // The mode is matched exactly, case included, and "off" wins over verify_after. A text that is
  // no known mode, such as "" or "sometimes", leaves the choice to verify_after: all when true,
  // off when false.
  const Case cases[] = {
      {"one", false, JobVerifyMode::kOne},       {"all", false, JobVerifyMode::kAll},
      {"", true, JobVerifyMode::kAll},           {"", false, JobVerifyMode::kOff},
      {"sometimes", false, JobVerifyMode::kOff}, {"sometimes", true, JobVerifyMode::kAll},
      {"off", true, JobVerifyMode::kOff},        {"ONE", false, JobVerifyMode::kOff},
  };
  for (const auto& c : cases) {
    JobOptions o;
    o.verify_mode = c.mode;
    o.verify_after = c.after;
    EXPECT_EQ(o.Verify(), c.want) << "mode=" << c.mode << " after=" << c.after;
  }
}

TEST(RetentionTest, IsZeroOnlyWhenEveryPartIsOff) {
  EXPECT_TRUE(Retention{}.IsZero());
  for (int i = 0; i < 5; ++i) {
    Retention r;
    // The pointers let the loop set one part at a time. The record is new in each round, so
    // exactly one part is nonzero and a part missing from IsZero would be found by its index.
    int* parts[] = {&r.keep_last, &r.keep_days, &r.keep_daily, &r.keep_weekly, &r.keep_monthly};
    *parts[i] = 1;
    EXPECT_FALSE(r.IsZero()) << i;
  }
}

TEST(EnumTextTest, EveryValueRoundTripsAndUnknownTextFallsBack) {
  // The loop walks the table itself, so a value added to it is covered without a change here.
  for (auto [v, text] : EnumTraits<JobDBMode>::kTable) {
    EXPECT_EQ(Parse<JobDBMode>(text), v);
    EXPECT_EQ(ToString(v), text);
  }
  // Matching is case-sensitive, and Parse reports unknown text as absent; ParseOr turns the same
  // situation into the fallback value.
  EXPECT_FALSE(Parse<JobDBMode>("ALL").has_value());
  EXPECT_EQ(ParseOr<JobDBMode>("bogus"), JobDBMode::kAll);
  Json j = JobDBMode::kInclude;
  EXPECT_EQ(j.dump(), "\"include\"");
}

// Every job of a list as one text: each job's JSON and its opened passphrase (which the JSON
// never shows).
std::string ListText(const std::vector<Job>& jobs) {
  std::string out;
  for (const Job& j : jobs) out += Json(j).dump() + " passphrase=" + j.passphrase + "\n";
  return out;
}

// The job list the store keeps answers what reading every job answers, after every kind of change
// to a job, its targets or the names it shows, by the store or by another connection, and stays
// while only runs change.
TEST_F(JobsTest, TheKeptListFollowsEveryChangeOfWhatItShows) {
  Job a = FullJob("alpha");
  ASSERT_TRUE(store_->CreateJob(a));
  Job b = FullJob("beta");
  ASSERT_TRUE(store_->CreateJob(b));
  // A store opened afresh has kept nothing: its list is read from the rows.
  auto read_afresh = [&]() -> std::string {
    // The key box must open what store_ sealed, since the compared text contains the passphrases.
    auto s = Store::Open(path_, recfix::KeyBox(3));
    // Errors are returned as text because the ASSERT macros work only in functions returning void.
    // A failure then shows up as a mismatch with its message.
    if (!s) return "<error: " + s.error().Message() + ">";
    auto jobs = (*s)->ListJobs();
    return jobs ? ListText(*jobs) : "<error: " + jobs.error().Message() + ">";
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps share one database and build on each other, so their order matters: those using b
  // come before its deletion, and a must survive to the end because the runs refer to it.
  const std::vector<Step> steps = {
      {"nothing changes", [] {}},
      {"a job is updated by the store",
       [&] {
         a.name = "alpha-2";
         a.passphrase = "another";
         a.targets = {{st_c_, "", "", std::nullopt}};
         ASSERT_TRUE(store_->UpdateJob(a));
       }},
      {"a job is switched off", [&] { ASSERT_TRUE(store_->SetJobEnabled(b.id, false)); }},
      {"a server is renamed by hand", [&] { Sql("UPDATE servers SET name='db-renamed'"); }},
      {"a storage is renamed and changes type by hand",
       [&] { Sql(fmt::format("UPDATE storages SET name='c-renamed', type='local' WHERE id={}", st_c_)); }},
      {"a target is removed and another added by hand",
       [&] {
         // Job b is left with positions 0 and 2, and job a, which an earlier step cut down to
         // storage c, gains b at position 9. Positions only sort the targets; gaps are allowed.
         Sql(fmt::format("DELETE FROM job_targets WHERE job_id={} AND storage_id={}", b.id, st_a_));
         Sql(fmt::format("INSERT INTO job_targets(job_id,storage_id,position) VALUES({},{},9)", a.id, st_b_));
       }},
      {"a target's retention changes by hand",
       [&] { Sql(fmt::format("UPDATE job_targets SET retention='{{\"daily\":3}}' WHERE job_id={}", b.id)); }},
      {"a job's row changes by hand", [&] { Sql(fmt::format("UPDATE jobs SET threads=3 WHERE id={}", a.id)); }},
      {"a server is added and a job moved onto it by hand",
       [&] {
         // The server is added first because the job may only point at a server row that exists.
         const int64_t srv = AddServer("db-new");
         Sql(fmt::format("UPDATE jobs SET server_id={} WHERE id={}", srv, b.id));
       }},
      {"a job is made", [&] { Job g = FullJob("gamma"); ASSERT_TRUE(store_->CreateJob(g)); }},
      {"a job is deleted", [&] { ASSERT_TRUE(store_->DeleteJob(b.id)); }},
      {"runs are written", [&] {
         Run r = NewRun("run-1", a.id, 1700000000, RunStatus::kSuccess);
         ASSERT_TRUE(store_->CreateRun(r));
         ASSERT_TRUE(store_->SetRunStatus(r.id, RunStatus::kFailed, "x"));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Without this read the list might not be held yet, and the read after the change would be
    // fresh and could not reveal a stale one.
    ASSERT_TRUE(store_->ListJobs().has_value());  // kept before the change
    step.change();
    auto jobs = store_->ListJobs();
    ASSERT_TRUE(jobs.has_value()) << jobs.error().Message();
    EXPECT_EQ(ListText(*jobs), read_afresh());
  }
  // Only runs changed in the last step: the list is the one kept, not read anew.
  const std::string version = Scalar("SELECT version FROM jobs_version");
  // A version that moved here would mean that writing a run counts as a change to the jobs.
  Run r = NewRun("run-2", a.id, 1700003600, RunStatus::kSuccess);
  ASSERT_TRUE(store_->CreateRun(r));
  EXPECT_EQ(Scalar("SELECT version FROM jobs_version"), version);
}

}  // namespace
}  // namespace brevane::store
