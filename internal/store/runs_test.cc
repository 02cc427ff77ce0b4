/*
 * Exercises the run catalogue by writing rows, reading them back and comparing them with what was
 * written, or with the raw columns. Rows go in through store_, or as SQL on a second connection
 * when a test needs values or damage that the store would not write itself. Most tests share a
 * fixture with one job and two storages, and the JSON text and status checks need no database at
 * all. The larger fixture fills a catalogue from an in-memory model, closes it as after a crash,
 * and computes each expected answer from that same model. Order matters in many tests: creating a
 * run fills in its id, which its copies, restores and later queries then refer to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/store/record_fixture_test.h"

namespace brevane::store {
namespace {

using recfix::At;
using recfix::Keys;
using recfix::Unix;

// Gives each test one job and two storages. gtest builds a new fixture object per test, so the ids
// held here belong to the running test alone.
class RunsTest : public recfix::RecordTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the helpers called below belong to it.
    RecordTest::SetUp();
    job_ = MakeJob("nightly");
    st1_ = AddStorage("one");
    st2_ = AddStorage("two", "s3");
  }
  Job job_;
  int64_t st1_ = 0, st2_ = 0;
};

// Sets the members to values that differ from their defaults, so a column that is dropped or
// swapped between insert and select shows up as a mismatch.
TEST_F(RunsTest, CreateAndReadBackEveryField) {
  Run in = NewRun("r-1", job_.id, 1'700'000'000, RunStatus::kSuccess);
  in.server_id = job_.server_id;
  in.server_name = "srv";
  in.type = RunType::kIncremental;
  // No runs 41 and 40 are created here, yet the insert must succeed: parent and base ids may name
  // runs the catalogue does not hold.
  in.parent_id = 41;
  in.base_id = 40;
  in.parent_uuid = "p-uuid";
  in.base_uuid = "b-uuid";
  in.trigger = RunTrigger::kManual;
  in.triggered_by = "alice";
  in.finished_at = At(1'700'000'100);
  in.size_bytes = 1234;
  in.raw_bytes = 5678;
  // The stored sizes, 1000 and 234, add up to the 1234 in size_bytes. The second file has no
  // database and a raw size of 0, so both the filled and the empty form of the optional members
  // make the round trip.
  in.files = {{"db1.sql.zst.age", 1000, "ab12", "sql", "db1", 4000},
              {"users.sql.zst", 234, "cd34", "users", "", 0}};
  // Positional values in member order: after the size and the file come 3 tables, the log file
  // name, log position 1234 and 77 rows. Inserting a member in the middle of DBEntry would shift
  // them.
  in.databases = {
      {"db1", "utf8mb4", "utf8mb4_general_ci", 9999, "db1.sql.zst.age", 3, "bin.000003", 1234, 77}};
  // Holds a text, a number and a boolean on purpose: the comparison of the maps further down fails
  // if a value comes back as another JSON type.
  in.meta = {{"binlog_file", "bin.000003"}, {"binlog_pos", 1234}, {"single_file", false}};
  in.error = "one storage failed";
  in.compression = "zstd";
  in.encrypted = true;
  in.passphrase = "s3cret pass";
  in.verify_status = VerifyOutcome::kOk;
  in.verified_at = At(1'700'000'200);
  in.verify_msg = "fine";
  ASSERT_TRUE(store_->CreateRun(in).has_value());
  // CreateRun writes the new id into its argument. This is an ASSERT because the copies below
  // would otherwise be attached to no run.
  ASSERT_GT(in.id, 0);
  // The copy on the second storage is added first, so the order of copy ids is the reverse of the
  // order in which the storages were made. The location checks below can thus tell sorting by copy
  // from sorting by storage.
  AddLoc(in.id, st2_, LocationStatus::kOk, 1234);
  AddLoc(in.id, st1_, LocationStatus::kFailed);

  auto got = store_->GetRun(in.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Run& r = *got;
  EXPECT_EQ(r.uuid, "r-1");
  EXPECT_EQ(r.job_id, job_.id);
  // The job's name, UUID and slug are not set in this test; they are the texts NewRun gives a run.
  // The run carries its own, so they need not match the job called "nightly".
  EXPECT_EQ(r.job_name, "job");
  EXPECT_EQ(r.job_uuid, "job-uuid");
  EXPECT_EQ(r.job_slug, "job-slug");
  EXPECT_EQ(r.server_id, job_.server_id);
  EXPECT_EQ(r.server_name, "srv");
  EXPECT_EQ(r.method, "mysqldump");
  EXPECT_EQ(r.type, RunType::kIncremental);
  EXPECT_EQ(r.parent_id, 41);
  EXPECT_EQ(r.base_id, 40);
  EXPECT_EQ(r.parent_uuid, "p-uuid");
  EXPECT_EQ(r.base_uuid, "b-uuid");
  EXPECT_EQ(r.status, RunStatus::kSuccess);
  EXPECT_EQ(r.trigger, RunTrigger::kManual);
  EXPECT_EQ(r.triggered_by, "alice");
  EXPECT_EQ(Unix(r.started_at), 1'700'000'000);
  ASSERT_TRUE(r.finished_at.has_value());
  EXPECT_EQ(Unix(*r.finished_at), 1'700'000'100);
  EXPECT_EQ(r.size_bytes, 1234);
  EXPECT_EQ(r.raw_bytes, 5678);
  // BackupFile and DBEntry have defaulted equality, so these two lines compare all members,
  // including those the JSON form leaves out when empty.
  EXPECT_EQ(r.files, in.files);
  EXPECT_EQ(r.databases, in.databases);
  EXPECT_EQ(r.meta, in.meta);
  EXPECT_EQ(r.error, "one storage failed");
  EXPECT_EQ(r.compression, "zstd");
  EXPECT_TRUE(r.encrypted);
  EXPECT_EQ(r.passphrase, "s3cret pass");
  // Nothing above sets has_passphrase; reading the run derives it.
  EXPECT_TRUE(r.has_passphrase);
  EXPECT_EQ(r.dir_name, "r-1");
  EXPECT_EQ(r.RelDir(), "job-slug/r-1");
  EXPECT_EQ(r.verify_status, VerifyOutcome::kOk);
  EXPECT_EQ(Unix(*r.verified_at), 1'700'000'200);
  EXPECT_EQ(r.verify_msg, "fine");
  // No drill was recorded, so its status is empty text and its time is unset, not the zero time.
  EXPECT_EQ(r.drill_status, "");
  EXPECT_FALSE(r.drilled_at.has_value());
  // Copies in the order of their ids.
  ASSERT_EQ(r.locations.size(), 2u);
  EXPECT_EQ(r.locations[0].storage_id, st2_);
  EXPECT_EQ(r.locations[0].status, LocationStatus::kOk);
  EXPECT_EQ(r.locations[0].size_bytes, 1234);
  EXPECT_EQ(r.locations[1].storage_id, st1_);

  // Reads the column itself, past the store's unsealing, to show that the plain passphrase is not
  // what lies in the catalogue.
  std::string sealed = Scalar("SELECT passphrase FROM runs WHERE id=" + std::to_string(in.id));
  // With a start position of 0, rfind can match at index 0 or not at all, which makes this a
  // starts-with check.
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u);

  auto by_uuid = store_->GetRunByUUID("r-1");
  ASSERT_TRUE(by_uuid.has_value());
  EXPECT_EQ(by_uuid->id, in.id);
  EXPECT_EQ(by_uuid->locations.size(), 2u);
}

// Pins the JSON form of a run in both directions: the order of the keys, what is null and what is
// absent, and that a passphrase neither leaves nor enters through it.
TEST_F(RunsTest, JsonKeysInOrderWithoutPassphrase) {
  Run in = NewRun("r-json", job_.id, 1'700'000'000, RunStatus::kSuccess);
  // A text that occurs nowhere else in the run, so finding it in the dump could only mean that the
  // passphrase leaked.
  in.passphrase = "never-shown";
  // No database and a raw size of 0 here, and no file, log position or rows in the entry below:
  // these are the members that the key checks expect to be missing.
  in.files = {{"a.sql", 1, "x", "sql", "", 0}};
  in.databases = {{"d", "c", "co", 5, "", 2, "", 0, 0}};
  int64_t id = Create(in);
  AddLoc(id, st1_, LocationStatus::kOk);
  auto r = store_->GetRun(id);
  ASSERT_TRUE(r.has_value());
  Json j = *r;
  // The expected order is that of the members of Run with passphrase taken out. It is not
  // alphabetical, so the writer has to add the keys in this order and the JSON type has to keep
  // it.
  EXPECT_EQ(
      Keys(j),
      (std::vector<std::string>{
          "id",          "uuid",         "job_id",     "job_name",  "job_uuid",      "job_slug",
          "server_id",   "server_name",  "method",     "type",      "parent_id",     "base_id",
          "parent_uuid", "base_uuid",    "status",     "trigger",   "triggered_by",  "started_at",
          "finished_at", "size_bytes",   "raw_bytes",  "files",     "databases",     "meta",
          "error",       "compression",  "encrypted",  "dir_name",  "verify_status", "verified_at",
          "verify_msg",  "drill_status", "drilled_at", "drill_msg", "locations",     "has_passphrase"}));
  EXPECT_EQ(j.dump().find("never-shown"), std::string::npos);
  // An unset optional of the run itself stays as a key with a null value, unlike the members of
  // files and databases, whose keys disappear.
  EXPECT_TRUE(j["parent_id"].is_null());
  EXPECT_TRUE(j["finished_at"].is_null());
  EXPECT_EQ(j["status"], "success");
  EXPECT_EQ(j["type"], "full");
  EXPECT_EQ(j["trigger"], "schedule");
  EXPECT_EQ(j["verify_status"], "");
  // Empty optional members of a file and a database are left out.
  EXPECT_EQ(Keys(j["files"][0]), (std::vector<std::string>{"name", "size", "sha256", "kind"}));
  EXPECT_EQ(Keys(j["databases"][0]),
            (std::vector<std::string>{"name", "charset", "collation", "size_bytes", "tables"}));
  EXPECT_EQ(Keys(j["locations"][0]),
            (std::vector<std::string>{"id", "run_id", "storage_id", "storage_name", "storage_type", "path",
                                      "status", "error", "size_bytes", "created_at", "updated_at"}));

  // The way back: the run's own JSON with a passphrase added, as a client might send it. Decoding
  // must ignore that key and still take the others.
  Json body = j;
  body["passphrase"] = "from outside";
  Run decoded;
  from_json(body, decoded);
  EXPECT_TRUE(decoded.passphrase.empty());
  EXPECT_EQ(decoded.uuid, "r-json");
  EXPECT_EQ(decoded.status, RunStatus::kSuccess);
  // The null written for an unset parent decodes to an empty optional, not to an id of 0.
  EXPECT_FALSE(decoded.parent_id.has_value());
  EXPECT_EQ(decoded.files, r->files);
  ASSERT_EQ(decoded.locations.size(), 1u);
  EXPECT_EQ(decoded.locations[0].storage_id, st1_);
}

TEST_F(RunsTest, EmptyColumnsReadAsEmptyListsAndMap) {
  // Written as SQL to control the exact column text. This row holds the regular empty values and
  // leaves out job_id, so that column stays NULL.
  Sql("INSERT INTO runs(uuid,method,status,started_at,files,databases,meta) "
      "VALUES('raw','m','success',5,'[]','[]',"
      "'{}')");
  // The same row with irregular text: a JSON null, no text at all, and text that does not parse.
  // None of them may make the read fail.
  Sql("INSERT INTO runs(uuid,method,status,started_at,files,databases,meta) "
      "VALUES('raw2','m','success',6,'null','',"
      "'not json')");
  for (const char* uuid : {"raw", "raw2"}) {
    auto r = store_->GetRunByUUID(uuid);
    ASSERT_TRUE(r.has_value()) << uuid;
    Json j = *r;
    // An empty list must appear as [] and not as null, so that readers of the JSON can loop over
    // it without a check.
    EXPECT_EQ(j["files"].dump(), "[]");
    EXPECT_EQ(j["databases"].dump(), "[]");
    EXPECT_EQ(j["meta"].dump(), "{}");
    EXPECT_EQ(j["locations"].dump(), "[]");
    EXPECT_TRUE(j["job_id"].is_null());
    EXPECT_FALSE(j["has_passphrase"].get<bool>());
  }
}

// Covers what CreateRun replaces on the way in: ids of 0 become NULL, and a zero start time
// becomes the current time.
TEST_F(RunsTest, CreateStoresNullForZeroIdsAndStampsZeroStart) {
  Run r = NewRun("r-zero", 0, 0, RunStatus::kQueued);
  // This optional is set and holds 0, which is different from being unset; both must be stored as
  // NULL.
  r.server_id = 0;
  // Sets the default-constructed time explicitly, because that value is the one CreateRun replaces
  // with the current time.
  r.started_at = TimePoint{};
  // Taken before the call, so the comparison holds even when the clock moves on to the next second
  // during the insert.
  int64_t before = Now();
  ASSERT_TRUE(store_->CreateRun(r).has_value());
  // The time that was filled in is also written back to the caller's object; the query on
  // started_at below checks that row and object agree.
  EXPECT_GE(Unix(r.started_at), before);
  std::string id = std::to_string(r.id);
  EXPECT_EQ(Scalar("SELECT job_id FROM runs WHERE id=" + id), "<null>");
  EXPECT_EQ(Scalar("SELECT server_id FROM runs WHERE id=" + id), "<null>");
  EXPECT_EQ(Scalar("SELECT finished_at FROM runs WHERE id=" + id), "<null>");
  EXPECT_EQ(Count("SELECT started_at FROM runs WHERE id=" + id), Unix(r.started_at));
  // Empty text, not NULL, is how a run without recorded row counts is stored. RunTables reads it
  // back as "no map".
  EXPECT_EQ(Scalar("SELECT table_stats FROM runs WHERE id=" + id), "");
  EXPECT_EQ(Scalar("SELECT drilled_at FROM runs WHERE id=" + id), "<null>");
}

TEST_F(RunsTest, DuplicateUUIDIsRefusedAndIdKept) {
  Create(NewRun("dup", job_.id, 10, RunStatus::kSuccess));
  Run again = NewRun("dup", job_.id, 20, RunStatus::kSuccess);
  // Reset so that the last check means something: a refused insert must leave the caller's id
  // alone, and 0 then still says "not stored".
  again.id = 0;
  auto st = store_->CreateRun(again);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExists));
  // The database's own wording survives in the message, next to the error kind that callers should
  // test.
  EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(again.id, 0);
}

// Changes fixed and changeable members together in one update, then checks that the first kind
// kept its old value and the second took the new one.
TEST_F(RunsTest, UpdateRewritesOnlyTheChangeableColumns) {
  Run r = NewRun("r-up", job_.id, 100, RunStatus::kRunning);
  r.passphrase = "first";
  int64_t id = Create(r);
  // The row counts and the drill result are written by setters of their own. They are recorded
  // before the update to show that UpdateRun does not wipe them.
  ASSERT_TRUE(store_->SetRunTables(id, TableStats{{"db", {{"t", 3}}}}).has_value());
  store_->SetRunDrill(id, "passed", "all good");

  auto got = store_->GetRun(id);
  ASSERT_TRUE(got.has_value());
  // Starts from the row as read, so id and untouched members are valid; an update writes the
  // changeable columns as a whole, not just the ones that differ.
  Run changed = *got;
  // From here down to drill_status stand the seven members that UpdateRun must ignore. The ones
  // after it are to be stored.
  changed.uuid = "other-uuid";
  changed.job_uuid = "other-job";
  changed.job_slug = "other-slug";
  changed.method = "physical";
  changed.trigger = RunTrigger::kImport;
  changed.triggered_by = "import";
  changed.drill_status = "failed";
  changed.status = RunStatus::kPartial;
  changed.finished_at = At(200);
  changed.size_bytes = 77;
  changed.files = {{"f", 77, "h", "sql", "", 0}};
  changed.meta["gtid"] = "abc:1-5";
  // An empty passphrase is stored as such and clears the old one; it does not mean "keep what is
  // there". A caller that wants to keep it has to pass it along.
  changed.passphrase = "";
  changed.verify_status = VerifyOutcome::kFailed;
  changed.verified_at = At(300);
  // Unsetting the job detaches the run from it, while the job's UUID and slug stay on the row and
  // still tell where the run came from.
  changed.job_id = std::nullopt;
  ASSERT_TRUE(store_->UpdateRun(changed).has_value());

  auto after = store_->GetRun(id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->uuid, "r-up");
  EXPECT_EQ(after->job_uuid, "job-uuid");
  EXPECT_EQ(after->job_slug, "job-slug");
  EXPECT_EQ(after->method, "mysqldump");
  EXPECT_EQ(after->trigger, RunTrigger::kSchedule);
  EXPECT_EQ(after->triggered_by, "scheduler");
  // The "failed" set above is not taken over: the drill result changes through SetRunDrill.
  EXPECT_EQ(after->drill_status, "passed");
  EXPECT_EQ(after->drill_msg, "all good");
  EXPECT_EQ(after->status, RunStatus::kPartial);
  EXPECT_EQ(Unix(*after->finished_at), 200);
  EXPECT_EQ(after->size_bytes, 77);
  EXPECT_EQ(after->files, changed.files);
  EXPECT_EQ(after->meta.at("gtid"), "abc:1-5");
  EXPECT_FALSE(after->has_passphrase);
  EXPECT_EQ(after->verify_status, VerifyOutcome::kFailed);
  EXPECT_FALSE(after->job_id.has_value());
  // Two layers are unwrapped here: the outer one says whether the run was found and read, the
  // inner one whether it has row counts at all. Hence the double dereference below.
  auto tables = store_->RunTables(id);
  ASSERT_TRUE(tables.has_value());
  ASSERT_TRUE(tables->has_value());
  EXPECT_EQ((**tables).at("db").at("t"), 3);

  // An id that no row has is no error.
  changed.id = 99999;
  // Success therefore does not tell the caller that a row was changed.
  EXPECT_TRUE(store_->UpdateRun(changed).has_value());
}

// The setters return nothing that is checked here, so their effect is read back from the row,
// partly as raw columns.
TEST_F(RunsTest, Setters) {
  int64_t id = Create(NewRun("r-set", job_.id, 100, RunStatus::kRunning));
  std::string where = " FROM runs WHERE id=" + std::to_string(id);

  store_->SetRunStatus(id, RunStatus::kFailed, "disk full");
  // Joins both columns into one text, so a single comparison covers the status and its error.
  EXPECT_EQ(Scalar("SELECT status || '|' || error" + where), "failed|disk full");
  store_->SetRunStatus(id, RunStatus::kDeleted, "");  // keeps the error
  EXPECT_EQ(Scalar("SELECT status || '|' || error" + where), "deleted|disk full");
  // A non-empty message replaces the old one, in contrast to the empty one before it.
  store_->SetRunStatus(id, RunStatus::kCanceled, "Canceled");
  EXPECT_EQ(Scalar("SELECT status || '|' || error" + where), "canceled|Canceled");

  int64_t before = Now();
  // Marking a verification as running already stamps verified_at, so the time alone does not prove
  // that it has ended.
  store_->SetRunVerify(id, VerifyOutcome::kRunning, "");
  auto r = store_->GetRun(id);
  EXPECT_EQ(r->verify_status, VerifyOutcome::kRunning);
  ASSERT_TRUE(r->verified_at.has_value());
  EXPECT_GE(Unix(*r->verified_at), before);
  store_->SetRunVerify(id, VerifyOutcome::kFailed, "no available storage location");
  r = store_->GetRun(id);
  EXPECT_EQ(r->verify_status, VerifyOutcome::kFailed);
  EXPECT_EQ(r->verify_msg, "no available storage location");

  store_->SetRunDrill(id, "failed", "2 of 3 checks failed");
  r = store_->GetRun(id);
  EXPECT_EQ(r->drill_status, "failed");
  EXPECT_EQ(r->drill_msg, "2 of 3 checks failed");
  ASSERT_TRUE(r->drilled_at.has_value());
  EXPECT_GE(Unix(*r->drilled_at), before);

  // Setters of a missing run neither fail nor create anything.
  store_->SetRunStatus(555, RunStatus::kFailed, "x");
  store_->SetRunVerify(555, VerifyOutcome::kOk, "x");
  store_->SetRunDrill(555, "passed", "x");
  // The count is still the one run created at the top: a setter updates and never inserts.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(RunsTest, TableStats) {
  int64_t id = Create(NewRun("r-tab", job_.id, 100, RunStatus::kSuccess));
  std::string col = "SELECT table_stats FROM runs WHERE id=" + std::to_string(id);
  // A row is written, optionally compared as column text, and read back. A null column skips the
  // text comparison for the case whose JSON spelling is of no interest here.
  struct Case {
    const char* name;
    std::optional<TableStats> in;
    const char* column;
  };
  // Three states must stay distinct: no map is stored as empty text, a map without entries as {},
  // and counts as an object. A table with 0 rows keeps its entry, and 1LL << 40, about 1.1
  // trillion, does not fit 32 bits.
  const Case cases[] = {
      {"no map", std::nullopt, ""},
      {"empty map", TableStats{}, "{}"},
      {"counts", TableStats{{"shop", {{"orders", 12}, {"items", 0}}}, {"crm", {{"people", 1LL << 40}}}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one run, so each of them also proves that the former value is overwritten,
    // not merged.
    ASSERT_TRUE(store_->SetRunTables(id, c.in).has_value());
    if (c.column) {
      EXPECT_EQ(Scalar(col), c.column);
    }
    auto back = store_->RunTables(id);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Compares optional with optional, so a missing map and an empty one count as different.
    EXPECT_EQ(*back, c.in);
  }
  // An unknown run is an error, whereas a known run without counts is a successful read of
  // nothing.
  auto missing = store_->RunTables(777);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound()));
}

// Both lookups report a missing run by the same error kind, so callers can handle an id and a UUID
// alike.
TEST_F(RunsTest, MissingRunsAreNotFound) {
  auto a = store_->GetRun(123);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), ErrNotFound()));
  auto b = store_->GetRunByUUID("nope");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrNotFound()));
  // A deleted run is still found by its UUID.
  Create(NewRun("gone", job_.id, 5, RunStatus::kDeleted));
  EXPECT_TRUE(store_->GetRunByUUID("gone").has_value());
}

TEST_F(RunsTest, ListClampsPageSizeAndCountsEverything) {
  // 1,100 runs in one transaction on the second connection.
  ASSERT_TRUE(raw_->Exec("BEGIN"));
  // The start times are 1000 to 2099, one second apart, so the order of the list has no ties.
  auto ins = raw_->Prepare("INSERT INTO runs(uuid,method,status,started_at) VALUES(?,'m','success',?)");
  ASSERT_TRUE(ins.has_value());
  for (int i = 0; i < 1100; ++i) {
    // A SQLite statement that has been stepped must be reset before new values are bound to it.
    ASSERT_TRUE(ins->Reset());
    ASSERT_TRUE(ins->Args("bulk-" + std::to_string(i), int64_t{1000 + i}).Run());
  }
  // Until the commit, the store's own connection cannot see these rows.
  ASSERT_TRUE(raw_->Exec("COMMIT"));
  struct Case {
    int limit;
    size_t want;
  };
  // A limit outside 1 to 1000 falls back to 50 and is not cut to the nearest bound: 1001 gives 50
  // runs, not 1000.
  const Case cases[] = {{0, 50}, {-1, 50}, {1001, 50}, {1000, 1000}, {1, 1}, {999, 999}};
  for (const auto& c : cases) {
    RunFilter f;
    f.limit = c.limit;
    auto page = store_->ListRuns(f);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->items.size(), c.want) << "limit " << c.limit;
    // The total ignores limit and offset; it counts what the filter matches.
    EXPECT_EQ(page->total, 1100);
  }
  RunFilter f;
  f.limit = 1000;
  // Skipping 1050 of 1100 leaves 50 although the limit allows more. Newest first, the first of
  // them started at 2099 - 1050 = 1049 and the last at 1000.
  f.offset = 1050;
  auto tail = store_->ListRuns(f);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->items.size(), 50u);
  EXPECT_EQ(Unix(tail->items.front().started_at), 1049);
  EXPECT_EQ(Unix(tail->items.back().started_at), 1000);
}

// One small set of runs is queried with a table of filters. Each expected list checks which runs
// match and in what order.
TEST_F(RunsTest, ListFiltersAndOrder) {
  Job other = MakeJob("other");
  auto add = [&](const std::string& uuid, int64_t job, int64_t start, RunStatus s, const std::string& method,
                 const std::string& job_name) {
    Run r = NewRun(uuid, job, start, s);
    r.method = method;
    r.job_name = job_name;
    return Create(r);
  };
  // Runs a and b start in the same second, so their order has to come from the id. The three names
  // like "nightly_db" differ in one character and in case, for the search cases.
  int64_t a = add("a", job_.id, 100, RunStatus::kSuccess, "mysqldump", "nightly_db");
  int64_t b = add("b", job_.id, 100, RunStatus::kFailed, "mysqldump", "nightly-db");  // same second as a
  int64_t c = add("c", job_.id, 200, RunStatus::kDeleted, "physical", "nightly");
  int64_t d = add("d", other.id, 300, RunStatus::kFailed, "mysqldump", "OTHER");
  int64_t e = add("e", job_.id, 50, RunStatus::kFailed, "mysqldump", "NightlyXdb");
  AddLoc(a, st1_, LocationStatus::kOk);

  struct Case {
    const char* name;
    RunFilter filter;
    std::vector<int64_t> want;
  };
  // Builds a filter from the defaults plus the few members a case changes, so each row of the
  // table shows just its difference.
  auto filter = [](auto fn) {
    RunFilter f;
    fn(f);
    return f;
  };
  // Conditions combine with AND: failed runs of the first job are b and e, because the failed d
  // belongs to the other job. The lower bound is inclusive, so since 100 keeps a and b and drops e
  // at 50. Searching for "e" finds run e by its uuid and d by the job name OTHER, so it also
  // ignores case.
  const std::vector<Case> cases = {
      {"all, newest first, ties by higher id", {}, {d, c, b, a, e}},
      {"job", filter([&](RunFilter& f) { f.job_id = job_.id; }), {c, b, a, e}},
      {"job, status, live",
       filter([&](RunFilter& f) {
         f.job_id = job_.id;
         f.status = "failed";
         f.only_live = true;
       }),
       {b, e}},
      {"method", filter([](RunFilter& f) { f.method = "physical"; }), {c}},
      {"only live", filter([](RunFilter& f) { f.only_live = true; }), {d, b, a, e}},
      {"since", filter([](RunFilter& f) { f.since = At(100); }), {d, c, b, a}},
      {"search ignores case", filter([](RunFilter& f) { f.search = "other"; }), {d}},
      {"underscore matches any one character",
       filter([](RunFilter& f) { f.search = "nightly_db"; }),
       {b, a, e}},
      {"search over uuid and folder", filter([](RunFilter& f) { f.search = "e"; }), {d, e}},
      {"unknown status matches nothing", filter([](RunFilter& f) { f.status = "nope"; }), {}},
      {"search text is a value, not SQL", filter([](RunFilter& f) { f.search = "' OR 1=1 --"; }), {}},
  };
  // Called c2 because c is already the id of a run in this scope.
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto page = store_->ListRuns(c2.filter);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(Ids(page->items), c2.want);
    // Items and total agree here because no list reaches the default page of 50.
    EXPECT_EQ(page->total, static_cast<int64_t>(c2.want.size()));
  }
  auto all = store_->ListRuns({});
  ASSERT_TRUE(all.has_value());
  // Index 3 follows from the order d, c, b, a, e checked above.
  EXPECT_EQ(all->items[3].locations.size(), 1u);  // run a carries its copy
}

// Covers the lookups with fixed meaning, each of which has its own idea of which statuses count.
// The start times rise with each run, so the newest match is easy to tell.
TEST_F(RunsTest, NamedQueries) {
  Job other = MakeJob("other");
  auto add = [&](const std::string& uuid, int64_t start, RunStatus s,
                 const std::string& method = "mysqldump") {
    Run r = NewRun(uuid, job_.id, start, s);
    r.method = method;
    return Create(r);
  };
  int64_t old_ok = add("old", 100, RunStatus::kSuccess);
  int64_t partial = add("partial", 200, RunStatus::kPartial);
  // A newer good run of another method; it would win over the partial one if the method were
  // ignored.
  int64_t phys = add("phys", 250, RunStatus::kSuccess, "physical");
  int64_t failed = add("failed", 300, RunStatus::kFailed);
  int64_t running = add("running", 400, RunStatus::kRunning);
  add("queued", 500, RunStatus::kQueued);
  // Belongs to another job and is the newest of all, so a query that forgets its job filter
  // returns this run.
  Create(NewRun("elsewhere", other.id, 900, RunStatus::kSuccess));

  auto last = store_->LastRun(job_.id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, running);  // the queued run is skipped, the running one counts
  auto good = store_->LastSuccessfulRun(job_.id, "mysqldump");
  ASSERT_TRUE(good.has_value());
  // A partial run counts as good, and at 200 it is newer than the success at 100. The physical run
  // at 250 is left out by its method.
  EXPECT_EQ(good->id, partial);
  EXPECT_EQ(store_->LastSuccessfulRun(job_.id, "physical")->id, phys);
  EXPECT_FALSE(store_->LastSuccessfulRun(job_.id, "pg_dump").has_value());
  EXPECT_FALSE(store_->LastRun(424242).has_value());

  auto cands = store_->RetentionCandidates(job_.id);
  ASSERT_TRUE(cands.has_value());
  // Good runs of any method, newest first. The failed, running and queued ones are not candidates.
  EXPECT_EQ(Ids(*cands), (std::vector<int64_t>{phys, partial, old_ok}));
  auto by_uuid = store_->RunsByJobUUID("job-uuid");
  ASSERT_TRUE(by_uuid.has_value());
  // The four are "elsewhere", "phys", "partial" and "old": this lookup goes by UUID across jobs,
  // and it too leaves out the failed and unfinished runs.
  EXPECT_EQ(by_uuid->size(), 4u);  // the other job's runs carry the same test job UUID
  EXPECT_EQ(by_uuid->front().uuid, "elsewhere");
  // An unknown UUID gives an empty list, not an error.
  EXPECT_TRUE(store_->RunsByJobUUID("nobody")->empty());

  auto ids = store_->OldFinishedRuns(At(301));
  ASSERT_TRUE(ids.has_value());
  // Three good runs are older than the bound and still not listed; the query returns finished runs
  // that hold no backup.
  EXPECT_EQ(*ids, (std::vector<int64_t>{failed}));
  // Once deleted, the formerly good run becomes one of them, which the next query shows.
  store_->SetRunStatus(old_ok, RunStatus::kDeleted, "");
  ids = store_->OldFinishedRuns(At(300));  // strictly before: the failed run at 300 is out
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<int64_t>{old_ok}));
}

// A run's parent is the one it was built directly on, and its base is the full at the start of its
// chain. ChainOf goes by the base and keeps good runs; Dependents also counts unfinished ones.
TEST_F(RunsTest, ChainsAndDependents) {
  auto add = [&](const std::string& uuid, int64_t start, RunStatus s, RunType type,
                 std::optional<int64_t> parent, std::optional<int64_t> base) {
    Run r = NewRun(uuid, job_.id, start, s);
    r.type = type;
    r.parent_id = parent;
    r.base_id = base;
    return Create(r);
  };
  int64_t full = add("full", 100, RunStatus::kSuccess, RunType::kFull, std::nullopt, std::nullopt);
  int64_t i1 = add("i1", 200, RunStatus::kSuccess, RunType::kIncremental, full, full);
  int64_t i2 = add("i2", 300, RunStatus::kPartial, RunType::kIncremental, i1, full);
  // Runs i3 to i6 all name i2 as their parent and differ in status, so what is listed below
  // depends on the status alone.
  int64_t i3_failed = add("i3", 400, RunStatus::kFailed, RunType::kIncremental, i2, full);
  int64_t i4_deleted = add("i4", 450, RunStatus::kDeleted, RunType::kIncremental, i2, full);
  int64_t i5_canceled = add("i5", 460, RunStatus::kCanceled, RunType::kIncremental, i2, full);
  int64_t i6_running = add("i6", 500, RunStatus::kRunning, RunType::kIncremental, i2, full);
  // Queued on top of a run that is itself still running, and started in the same second, so the
  // expected order of the two follows their ids.
  int64_t i7_queued = add("i7", 500, RunStatus::kQueued, RunType::kIncremental, i6_running, full);
  int64_t other_full = add("full2", 600, RunStatus::kSuccess, RunType::kFull, std::nullopt, std::nullopt);
  int64_t diff = add("d1", 700, RunStatus::kSuccess, RunType::kDifferential, other_full, other_full);
  (void)i3_failed;
  (void)i4_deleted;
  (void)i5_canceled;

  auto chain = store_->ChainOf(full);
  ASSERT_TRUE(chain.has_value());
  // Oldest first, the order in which the parts build on each other. The failed, deleted, canceled,
  // running and queued runs are left out.
  EXPECT_EQ(Ids(*chain), (std::vector<int64_t>{full, i1, i2}));
  EXPECT_EQ(Ids(*store_->ChainOf(other_full)), (std::vector<int64_t>{other_full, diff}));

  struct Case {
    const char* name;
    int64_t run;
    std::vector<int64_t> want;
  };
  // For a full, the link through the base finds the whole chain. An incremental is nobody's base,
  // so just its direct children count: i2 yields i6 but not i7, whose parent is i6.
  const Case cases[] = {
      {"full: live runs on it, not itself, not deleted/failed/canceled",
       full,
       {i1, i2, i6_running, i7_queued}},
      {"incremental: its direct children", i2, {i6_running}},
      {"running incremental: the queued one on it", i6_running, {i7_queued}},
      {"last of a chain", i7_queued, {}},
      {"differential's full", other_full, {diff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto deps = store_->Dependents(c.run);
    ASSERT_TRUE(deps.has_value()) << deps.error().Message();
    EXPECT_EQ(Ids(*deps), c.want);
  }
}

// Follows copies through their life: added, updated, failed in bulk, deleted one by one, and
// deleted along with their storage.
TEST_F(RunsTest, Locations) {
  int64_t run = Create(NewRun("r-loc", job_.id, 100, RunStatus::kRunning));
  RunLocation l;
  l.run_id = run;
  l.storage_id = 0;  // absent or 0: NULL
  l.storage_name = "gone";
  l.path = "job-slug/r-loc";
  l.status = LocationStatus::kUploading;
  int64_t before = Now();
  ASSERT_TRUE(store_->AddLocation(l).has_value());
  EXPECT_GT(l.id, 0);
  EXPECT_GE(Unix(l.created_at), before);
  // Both times come from one reading of the clock, so they are equal and not merely close.
  EXPECT_EQ(l.created_at, l.updated_at);
  EXPECT_EQ(Scalar("SELECT storage_id FROM run_locations WHERE id=" + std::to_string(l.id)), "<null>");

  int64_t up2 = AddLoc(run, st1_, LocationStatus::kUploading);
  int64_t ok = AddLoc(run, st2_, LocationStatus::kOk, 10);
  // A copy exists in this sense once it is "ok". A record that is still uploading does not count,
  // as the next line shows.
  EXPECT_TRUE(store_->LocationExists(run, st2_));
  EXPECT_FALSE(store_->LocationExists(run, st1_));  // still uploading
  EXPECT_FALSE(store_->LocationExists(run + 1, st2_));

  // Moves the time far back, so the refresh by UpdateLocation is visible without waiting for the
  // clock to advance.
  Sql("UPDATE run_locations SET updated_at=1 WHERE id=" + std::to_string(l.id));
  l.status = LocationStatus::kOk;
  l.size_bytes = 99;
  l.path = "job-slug/moved";
  l.error = "";
  ASSERT_TRUE(store_->UpdateLocation(l).has_value());
  auto r = store_->GetRun(run);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->locations.size(), 3u);
  EXPECT_EQ(r->locations[0].id, l.id);
  EXPECT_EQ(r->locations[0].status, LocationStatus::kOk);
  EXPECT_EQ(r->locations[0].size_bytes, 99);
  EXPECT_EQ(r->locations[0].path, "job-slug/moved");
  EXPECT_FALSE(r->locations[0].storage_id.has_value());
  EXPECT_GT(Unix(r->locations[0].updated_at), 1);

  // Touches the copies of the run that are still uploading. The first copy was set to "ok" above,
  // so the one on the first storage is the only one left to fail.
  ASSERT_TRUE(store_->FailUploadingLocations(run, "backup failed"));
  EXPECT_EQ(Scalar("SELECT status || '|' || error FROM run_locations WHERE id=" + std::to_string(up2)),
            "failed|backup failed");
  // The empty text after the bar shows that the finished copy got no error message either.
  EXPECT_EQ(Scalar("SELECT status || '|' || error FROM run_locations WHERE id=" + std::to_string(ok)), "ok|");

  ASSERT_TRUE(store_->DeleteLocation(ok).has_value());
  EXPECT_EQ(store_->GetRun(run)->locations.size(), 2u);
  // Deleting a storage deletes the copies on it.
  Sql("DELETE FROM storages WHERE id=" + std::to_string(st1_));
  // The remaining copy is the one without a storage, which no deletion of a storage can reach.
  EXPECT_EQ(store_->GetRun(run)->locations.size(), 1u);
  // A location of a run that does not exist is refused by the foreign key.
  RunLocation stray;
  stray.run_id = 99999;
  stray.path = "x";
  EXPECT_FALSE(store_->AddLocation(stray).has_value());
  // As with runs, a refused insert leaves the id at 0.
  EXPECT_EQ(stray.id, 0);
}

// Deleting a run's row removes its copies but keeps the history of restores made from it.
TEST_F(RunsTest, DeleteRunRowTakesCopiesAndKeepsRestores) {
  int64_t run = Create(NewRun("r-del", job_.id, 100, RunStatus::kFailed));
  AddLoc(run, st1_, LocationStatus::kFailed);
  Restore rs;
  // The restore names its run twice: by id, which is cleared with the run, and by UUID, which is
  // kept as plain text and still identifies the backup afterwards.
  rs.run_id = run;
  rs.run_uuid = "r-del";
  ASSERT_TRUE(store_->CreateRestore(rs).has_value());
  ASSERT_TRUE(store_->DeleteRunRow(run).has_value());
  EXPECT_TRUE(base::Is(store_->GetRun(run).error(), ErrNotFound()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_locations"), 0);
  auto back = store_->GetRestore(rs.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->run_id.has_value());
  EXPECT_EQ(back->run_uuid, "r-del");
}

// Sets up open and closed rows of each kind side by side, then checks that the recovery closes the
// open ones and leaves the others untouched.
TEST_F(RunsTest, MarkInterruptedClosesWhatACrashLeftOpen) {
  Run with_files = NewRun("running", job_.id, 100, RunStatus::kRunning);
  // The file list matters: together with the "ok" copy below it makes this run end as "partial".
  // Without it the run would end as "failed".
  with_files.files = {BackupFile{"all.sql.zst", 5, "ab", "dump", "", 0}};
  int64_t running = Create(with_files);
  int64_t ok_loc = AddLoc(running, st1_, LocationStatus::kOk, 5);
  int64_t cut = AddLoc(running, st2_, LocationStatus::kUploading);
  int64_t queued = Create(NewRun("queued", job_.id, 200, RunStatus::kQueued));
  // A cut-off copy without a storage must be closed and reported as well.
  int64_t cut_no_storage = AddLoc(queued, std::nullopt, LocationStatus::kUploading);
  int64_t done = Create(NewRun("done", job_.id, 50, RunStatus::kSuccess));
  Sql("UPDATE runs SET finished_at=60, error='' WHERE id=" + std::to_string(done));
  store_->SetRunVerify(done, VerifyOutcome::kRunning, "");
  // SetRunVerify has just stamped the current time. A fixed 77 makes it visible whether the
  // recovery changes this column.
  Sql("UPDATE runs SET verified_at=77 WHERE id=" + std::to_string(done));
  int64_t verified = Create(NewRun("verified", job_.id, 40, RunStatus::kSuccess));
  store_->SetRunVerify(verified, VerifyOutcome::kOk, "fine");
  Restore open_restore, closed_restore;
  open_restore.status = RestoreStatus::kRunning;
  closed_restore.status = RestoreStatus::kRunning;
  ASSERT_TRUE(store_->CreateRestore(open_restore).has_value());
  ASSERT_TRUE(store_->CreateRestore(closed_restore).has_value());
  store_->FinishRestore(closed_restore.id, RestoreStatus::kSuccess, "");
  // Inserted as SQL to get a restore in the "queued" status with a known start time.
  Sql("INSERT INTO restores(status,started_at) VALUES('queued',1)");
  // The last insert id belongs to the connection, so it has to be read before anything else is
  // inserted there.
  int64_t queued_restore = raw_->LastInsertId();

  int64_t before = Now();
  auto marked = store_->MarkInterrupted();
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  const auto& locs = *marked;
  // The result lists the copies that were still uploading, not the runs. The finished copy is not
  // in it.
  ASSERT_EQ(locs.size(), 2u);
  // Keyed by id because the order of the result is not part of what is checked.
  std::map<int64_t, RunLocation> by_id;
  for (auto& l : locs) by_id[l.id] = l;
  // Checked before the lookups below, because operator[] would quietly add an empty entry for a
  // missing id.
  ASSERT_TRUE(by_id.count(cut));
  EXPECT_EQ(by_id[cut].run_id, running);
  EXPECT_EQ(by_id[cut].storage_id, st2_);
  EXPECT_EQ(by_id[cut].path, "job-slug/run");
  ASSERT_TRUE(by_id.count(cut_no_storage));
  EXPECT_FALSE(by_id[cut_no_storage].storage_id.has_value());

  auto r = store_->GetRun(running);
  EXPECT_EQ(r->status, RunStatus::kPartial);
  EXPECT_EQ(r->error, "Interrupted by an application restart");
  ASSERT_TRUE(r->finished_at.has_value());
  EXPECT_GE(Unix(*r->finished_at), before);
  ASSERT_EQ(r->locations.size(), 2u);
  EXPECT_EQ(r->locations[0].id, ok_loc);
  EXPECT_EQ(r->locations[0].status, LocationStatus::kOk);
  EXPECT_EQ(r->locations[1].status, LocationStatus::kFailed);
  // The copy gets a short text of its own, while the run and the restore carry the longer message.
  EXPECT_EQ(r->locations[1].error, "interrupted");

  auto q = store_->GetRun(queued);
  EXPECT_EQ(q->status, RunStatus::kFailed);  // its only copy was cut off: not "ok"
  EXPECT_EQ(q->error, "Interrupted by an application restart");
  EXPECT_TRUE(q->finished_at.has_value());

  auto d = store_->GetRun(done);
  EXPECT_EQ(d->status, RunStatus::kSuccess);
  EXPECT_EQ(d->error, "");
  EXPECT_EQ(Unix(*d->finished_at), 60);
  // An interrupted verification goes back to "never verified", with a message to explain it; it is
  // not recorded as failed, since nothing was found wrong with the backup.
  EXPECT_EQ(d->verify_status, VerifyOutcome::kNone);
  EXPECT_EQ(d->verify_msg, "verification interrupted");
  EXPECT_EQ(Unix(*d->verified_at), 77);  // left as it was
  EXPECT_EQ(store_->GetRun(verified)->verify_status, VerifyOutcome::kOk);
  EXPECT_EQ(Json(*d)["verify_status"], "");

  auto o = store_->GetRestore(open_restore.id);
  EXPECT_EQ(o->status, RestoreStatus::kFailed);
  EXPECT_EQ(o->error, "Interrupted by an application restart");
  EXPECT_TRUE(o->finished_at.has_value());
  EXPECT_EQ(store_->GetRestore(closed_restore.id)->status, RestoreStatus::kSuccess);
  EXPECT_EQ(store_->GetRestore(closed_restore.id)->error, "");
  EXPECT_EQ(store_->GetRestore(queued_restore)->status, RestoreStatus::kFailed);

  // Nothing is left to close: a second call changes nothing and lists nothing.
  auto again = store_->MarkInterrupted();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  // The statuses are checked in the table as well, since the returned list speaks of copies alone.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runs WHERE status IN ('queued','running')"), 0);
}

// An interrupted run with an "ok" copy counts as stored only when its files were written; a run
// whose file list is empty, missing or damaged becomes "failed".
TEST_F(RunsTest, MarkInterruptedWithoutFilesIsFailed) {
  struct Case {
    const char* files;
    const char* want;
  };
  // Just an array with entries counts as a written file list. The last case is valid JSON and even
  // has a name, but it is an object, so it is treated like damaged text.
  const Case cases[] = {
      {R"([{"name":"a.sql.zst","size":1,"sha256":"x","kind":"dump"}])", "partial"},
      {"[]", "failed"},
      {"", "failed"},
      {"null", "failed"},
      {"{not json", "failed"},
      {R"({"name":"a"})", "failed"},
  };
  std::vector<int64_t> ids;
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    int64_t id = Create(NewRun("nf-" + std::to_string(n), job_.id, 100 + n, RunStatus::kRunning));
    // Overwrites the column directly, as CreateRun takes a vector and could not produce damaged
    // text. The text is pasted between single quotes, so a case must not contain one.
    Sql(std::string("UPDATE runs SET files='") + c.files + "' WHERE id=" + std::to_string(id));
    AddLoc(id, st1_, LocationStatus::kOk, 5);
    ids.push_back(id);
  }
  auto cut = store_->MarkInterrupted();
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  // No copy was uploading, so the list is empty although six runs were closed: an empty result
  // does not mean that nothing was done.
  EXPECT_TRUE(cut->empty());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The ids were collected in the order of the cases, so one index serves both.
    EXPECT_EQ(Scalar("SELECT status FROM runs WHERE id=" + std::to_string(ids[i])), cases[i].want)
        << "files " << cases[i].files;
  }
}

// Run twice (a second start right after the first), the recovery finds nothing more to do and
// leaves what the first one wrote exactly as it was.
TEST_F(RunsTest, MarkInterruptedTwiceChangesNothingMore) {
  Run r = NewRun("twice", job_.id, 100, RunStatus::kRunning);
  r.files = {BackupFile{"all.sql.zst", 5, "ab", "dump", "", 0}};
  int64_t run = Create(r);
  AddLoc(run, st1_, LocationStatus::kOk, 5);
  int64_t cut = AddLoc(run, st2_, LocationStatus::kUploading);
  Restore rs;
  ASSERT_TRUE(store_->CreateRestore(rs));
  auto first = store_->MarkInterrupted();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().id, cut);
  // Tell the two calls apart: mark what the first one wrote.
  Sql("UPDATE runs SET finished_at=11 WHERE id=" + std::to_string(run));
  // Values such as 11, 12 and 13 cannot be mistaken for a current time, so a second stamp would
  // show at once.
  Sql("UPDATE run_locations SET updated_at=12");
  Sql("UPDATE restores SET finished_at=13");
  // Folds the rows into one text to compare before and after. In SQL, joining with NULL gives NULL
  // and group_concat skips it, so the time set above also ensures that the row takes part.
  const std::string runs_before = Scalar("SELECT group_concat(status || error || finished_at, ';') FROM runs");
  const std::string locs_before =
      Scalar("SELECT group_concat(status || error || updated_at, ';') FROM run_locations");
  const std::string restores_before =
      Scalar("SELECT group_concat(status || error || finished_at, ';') FROM restores");
  auto second = store_->MarkInterrupted();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(Scalar("SELECT group_concat(status || error || finished_at, ';') FROM runs"), runs_before);
  EXPECT_EQ(Scalar("SELECT group_concat(status || error || updated_at, ';') FROM run_locations"), locs_before);
  EXPECT_EQ(Scalar("SELECT group_concat(status || error || finished_at, ';') FROM restores"), restores_before);
  // Status, error and time stand together without separators: "partial", the message, then 11.
  EXPECT_EQ(runs_before, "partialInterrupted by an application restart11");
}

// The recovery is one transaction: when one of its statements fails, none of them stays done, so
// the copies are still "uploading" (and listed again) at the next start.
TEST_F(RunsTest, MarkInterruptedIsAllOrNothing) {
  int64_t run = Create(NewRun("atomic", job_.id, 100, RunStatus::kRunning));
  AddLoc(run, st1_, LocationStatus::kUploading);
  Restore rs;
  ASSERT_TRUE(store_->CreateRestore(rs));
  // Makes any update of a restore fail inside the recovery. The trigger fires per updated row, so
  // the open restore created above is needed to set it off.
  Sql("CREATE TRIGGER refuse BEFORE UPDATE ON restores BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = store_->MarkInterrupted();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "refused");
  // Had the statements been committed one by one, this copy could already read "failed" and would
  // then be missing from the list of the next start.
  EXPECT_EQ(Scalar("SELECT status FROM run_locations"), "uploading");
  EXPECT_EQ(Scalar("SELECT status FROM runs"), "running");
  Sql("DROP TRIGGER refuse");
  auto ok = store_->MarkInterrupted();
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // With the trigger gone, the same copy is reported again and the run is closed in full.
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(Scalar("SELECT status FROM runs"), "failed");
}

// A passphrase that cannot be unsealed must not make the run unreadable: the rest is returned and
// the passphrase is empty.
TEST_F(RunsTest, PassphraseUnderAnotherKeyReadsEmpty) {
  Run r = NewRun("sealed", job_.id, 10, RunStatus::kSuccess);
  r.encrypted = true;
  r.passphrase = "pp";
  int64_t id = Create(r);
  // A second store on the same catalogue with a different key.
  auto other = OpenWithOtherKey();
  ASSERT_NE(other, nullptr);
  auto got = other->GetRun(id);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->passphrase.empty());
  // The flag tells whether a passphrase could be read, not whether the column holds something. An
  // encrypted run without one is how this state shows.
  EXPECT_FALSE(got->has_passphrase);
  EXPECT_TRUE(got->encrypted);
}

// The run list writes runs as text directly; it must be exactly what the JSON value gives, for
// every field and every kind of text (escapes, non-ASCII, invalid UTF-8, control characters).
TEST(RunJSONTextTest, EqualsTheJSONValueByteForByte) {
  using store::Run;
  // The reference text: compact, non-ASCII left as it is, and invalid bytes replaced. Without the
  // replace handler, dump would throw on the broken texts below.
  auto dump = [](const Run& r) {
    Json j = r;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  Run full;
  full.id = 7;
  full.uuid = "u-1";
  full.job_id = 3;
  full.job_name = "shop \"nightly\" \\ backup";
  full.job_uuid = "ju";
  full.job_slug = "shop";
  full.server_id = 9;
  full.server_name = "db\tprimary\n\x01\x1f\x7f";
  full.method = "mysqldump";
  full.type = RunType::kDifferential;
  full.parent_id = 5;
  full.base_id = 4;
  full.parent_uuid = "pu";
  full.base_uuid = "bu";
  full.status = RunStatus::kPartial;
  full.trigger = RunTrigger::kManual;
  full.triggered_by = "élise ✓ 🙂";
  full.started_at = At(1'700'000'000);
  full.finished_at = At(1'700'000'300);
  // A negative number and the largest 64-bit one, for the sign and the full width of the integer
  // output.
  full.size_bytes = -1;
  full.raw_bytes = INT64_MAX;
  full.files = {{"db1.sql.zst.age", 1000, "ab", "sql", "db1", 4000}, {"u.sql", 0, "", "users", "", 0}};
  full.databases = {{"db1", "utf8mb4", "ci", 99, "db1.sql", 3, "bin.1", 12, 77}, {"d2", "", "", 0, "", 0, "", 0, 0}};
  // The map sorts by bytes, so the keys come out as a, b, z, ü whatever the order here. The values
  // add nesting, a fraction, a null and an invalid byte inside an inner object.
  full.meta = {{"z", Json::array({1, 2.5, "x"})}, {"a", Json{{"nested", "\xff bad"}}}, {"ü", nullptr}, {"b", false}};
  // Two ways to be invalid: a lead byte followed by "(", which cannot continue it, and a
  // three-byte character cut short at the end of the text.
  full.error = "bad \xc3\x28 utf8 and \xe2\x82";
  full.compression = "zstd";
  full.encrypted = true;
  full.dir_name = "2026-12-17_010203_full";
  full.verify_status = VerifyOutcome::kFailed;
  full.verified_at = At(1'700'000'400);
  full.verify_msg = "checksum mismatch\r\n";
  full.drill_status = "passed";
  full.drilled_at = At(1'700'000'500);
  full.drill_msg = "ok";
  RunLocation loc;
  loc.id = 11;
  loc.run_id = 7;
  loc.storage_id = 2;
  loc.storage_name = "s3 \"eu\"";
  loc.storage_type = "s3";
  loc.path = "shop/2026";
  loc.status = LocationStatus::kOk;
  loc.size_bytes = 1000;
  loc.created_at = At(1'700'000'010);
  loc.updated_at = At(1'700'000'020);
  RunLocation bare;  // no storage, zero times
  bare.status = LocationStatus::kUploading;
  full.locations = {loc, bare};
  full.has_passphrase = true;

  Run empty;  // every optional absent, every list empty, zero start time
  Run unknown = empty;
  // Texts that no enum table lists. Whatever the JSON value gives for them, the direct writer has
  // to give the same.
  FromJSON(R"({"status":"archived","type":"weekly","trigger":"cron"})", unknown);

  for (const Run* r : {&full, &empty, &unknown}) {
    std::string text;
    AppendJSON(text, *r);
    EXPECT_EQ(text, dump(*r));
  }
  // Appending adds to what is there.
  std::string two = "[";
  // AppendJSON adds neither brackets nor commas; the caller writes them between the runs.
  AppendJSON(two, full);
  two += ',';
  AppendJSON(two, empty);
  EXPECT_EQ(two, "[" + dump(full) + "," + dump(empty));
}

TEST(RunStatusTest, FinishedAndGood) {
  struct Case {
    RunStatus s;
    bool finished, good;
  };
  // Covers all seven statuses. A deleted run is finished but not good, since its backup is no
  // longer there to use.
  const Case cases[] = {
      {RunStatus::kQueued, false, false}, {RunStatus::kRunning, false, false},
      {RunStatus::kSuccess, true, true},  {RunStatus::kPartial, true, true},
      {RunStatus::kFailed, true, false},  {RunStatus::kCanceled, true, false},
      {RunStatus::kDeleted, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFinished(c.s), c.finished) << ToString(c.s);
    EXPECT_EQ(IsGood(c.s), c.good) << ToString(c.s);
    // Each text must parse back to the value it came from, or a stored status would change its
    // meaning when read.
    EXPECT_EQ(Parse<RunStatus>(ToString(c.s)), c.s);
  }
  std::vector<std::string_view> texts;
  for (auto [v, t] : EnumTraits<RunStatus>::kTable) texts.push_back(t);
  // Pins the texts because catalogue rows hold them. With a renamed one, existing rows would no
  // longer match and would read as the unknown value, "failed".
  EXPECT_EQ(texts, (std::vector<std::string_view>{"queued", "running", "success", "partial", "failed",
                                                  "canceled", "deleted"}));
}

// ---- a catalogue of realistic size ----

// 10,000 runs over four jobs in chains of one full and nine incrementals, two copies per good run,
// 50,000 archived log files, then a simulated crash: the newest run of each job left "running" or
// "queued" with a copy still "uploading". Every answer is checked against the model the rows were
// made from.
class LargeCatalogueTest : public recfix::RecordTest {
 protected:
  // What the test knows of one row, kept apart from the store. A parent or base of 0 means none
  // and is inserted as NULL.
  struct ModelRun {
    int64_t id = 0;
    int64_t job = 0;
    int64_t started = 0;
    std::string status;
    std::string type;
    int64_t parent = 0, base = 0;
    int64_t size = 0;
    bool files = true;  // its list of files was written
    std::vector<std::pair<int64_t, std::string>> locs;  // storage, status
  };

  static constexpr int kRuns = 10'000;
  static constexpr int kJobs = 4;
  static constexpr int kLogs = 50'000;
  static constexpr int64_t kT0 = 1'600'000'000;

  void SetUp() override {
    RecordTest::SetUp();
    for (int j = 0; j < kJobs; ++j) jobs_.push_back(MakeJob("job" + std::to_string(j)).id);
    sa_ = AddStorage("alpha");
    // The capital B is deliberate: by bytes "Bravo" would sort before "alpha", and the usage
    // report is expected to list them without regard to case.
    sb_ = AddStorage("Bravo", "s3");
    sc_ = AddStorage("charlie");  // holds nothing

    // One transaction around the whole fill avoids a commit per row and makes everything visible
    // to the store at once.
    ASSERT_TRUE(raw_->Exec("BEGIN"));
    auto run = raw_->Prepare(
        "INSERT INTO runs(uuid,job_id,job_name,job_uuid,method,type,parent_id,base_id,status,started_at,"
        "finished_at,size_bytes,files,databases,meta) "
        "VALUES(?,?,?,?,'physical',?,?,?,?,?,?,?,?,'[]','{}')");
    auto loc = raw_->Prepare(
        "INSERT INTO run_locations(run_id,storage_id,path,status,size_bytes,created_at,updated_at) "
        "VALUES(?,?,?,?,?,1,1)");
    ASSERT_TRUE(run.has_value() && loc.has_value());
    // Kept per job: the latest full, and the latest good run that the next incremental is built
    // on.
    std::vector<int64_t> last_full(kJobs, 0), last_in_chain(kJobs, 0);
    for (int i = 0; i < kRuns; ++i) {
      ModelRun m;
      // The jobs take turns: i = 41 is run 10 of job 1, and therefore a full.
      int j = i % kJobs;
      int n = i / kJobs;  // the run's number within its job
      m.job = jobs_[j];
      // One minute apart, so ids and start times rise together and newest first is simply the
      // model read backwards.
      m.started = kT0 + i * 60;
      bool full = n % 10 == 0;
      m.type = full ? "full" : "incremental";
      bool last = n == kRuns / kJobs - 1;
      // Tested first, so the crash decides the status of a job's newest run whatever the patterns
      // below would give. That run is number 2499, an incremental since 2499 % 10 is 9.
      if (last) {
        m.status = j % 2 ? "running" : "queued";
      } else if (n % 17 == 5) {
        // The patterns are out of step with the chains of ten, so they hit fulls too: run 90 of a
        // job is a failed full and run 30 a deleted one.
        m.status = "failed";
      } else if (n % 23 == 7) {
        m.status = "deleted";
      } else if (n % 13 == 3) {
        m.status = "partial";
      } else {
        m.status = "success";
      }
      if (!full) {
        m.parent = last_in_chain[j];
        m.base = last_full[j];
      }
      // Sizes differ from run to run, so a wrong row in a sum changes the sum.
      m.size = m.status == "failed" ? 0 : 100 + i;
      // Of the runs the crash cut off, some never got their files written.
      m.files = !(last && j == 3);
      ASSERT_TRUE(run->Reset());
      // An open run gets no finish time; the others finish 30 seconds after their start.
      run->Args("run-" + std::to_string(i), m.job, "job" + std::to_string(j), "job-uuid-" + std::to_string(j),
                m.type, m.parent ? std::optional<int64_t>(m.parent) : std::nullopt,
                m.base ? std::optional<int64_t>(m.base) : std::nullopt, m.status, m.started,
                last ? std::optional<int64_t>() : std::optional<int64_t>(m.started + 30), m.size,
                m.files ? R"([{"name":"backup.xb.zst","size":1,"sha256":"x","kind":"physical"}])" : "[]");
      ASSERT_TRUE(run->Run());
      m.id = raw_->LastInsertId();
      // Any full becomes the base of what follows, whatever its status, but just a good run
      // becomes a parent.
      if (full) last_full[j] = m.id;
      if (m.status == "success" || m.status == "partial") last_in_chain[j] = m.id;
      if (m.status == "success" || m.status == "partial") {
        // The first storage is inserted first, so a run's second copy is the one on sb_, and it is
        // the failed one of a partial run.
        m.locs = {{sa_, "ok"}, {sb_, m.status == "partial" ? "failed" : "ok"}};
      } else if (last) {
        // The crash: one copy finished, one cut off (the queued run's only copy was cut off).
        m.locs = j % 2 ? std::vector<std::pair<int64_t, std::string>>{{sa_, "ok"}, {sb_, "uploading"}}
                       : std::vector<std::pair<int64_t, std::string>>{{sb_, "uploading"}};
      }
      for (const auto& [st, status] : m.locs) {
        ASSERT_TRUE(loc->Reset());
        ASSERT_TRUE(loc->Args(m.id, st, "job/run-" + std::to_string(i), status, m.size).Run());
      }
      model_.push_back(std::move(m));
    }
    auto log = raw_->Prepare(
        "INSERT INTO binlog_files(job_id,job_uuid,file_name,seq,stored_bytes,path,created_at) "
        "VALUES(?,?,?,?,?,?,1)");
    auto log_loc =
        raw_->Prepare("INSERT INTO binlog_locations(binlog_id,storage_id,status,updated_at) VALUES(?,?,?,1)");
    ASSERT_TRUE(log.has_value() && log_loc.has_value());
    for (int i = 0; i < kLogs; ++i) {
      int64_t bytes = 10 + i % 7;
      ASSERT_TRUE(log->Reset());
      ASSERT_TRUE(log->Args(jobs_[i % kJobs], "job-uuid-" + std::to_string(i % kJobs),
                            "bin." + std::to_string(i), int64_t{i}, bytes, "logs/bin." + std::to_string(i))
                      .Run());
      // Read before the copies are inserted below, because their inserts on this connection
      // replace the last id.
      int64_t id = raw_->LastInsertId();
      ASSERT_TRUE(log_loc->Reset());
      ASSERT_TRUE(log_loc->Args(id, sa_, "ok").Run());
      log_a_ += bytes;
      // Every fifth log failed on the second storage. Its bytes are not added to log_b_, since
      // only "ok" copies count as usage.
      bool b_ok = i % 5 != 0;
      ASSERT_TRUE(log_loc->Reset());
      ASSERT_TRUE(log_loc->Args(id, sb_, b_ok ? "ok" : "failed").Run());
      if (b_ok) log_b_ += bytes;
    }
    ASSERT_TRUE(raw_->Exec("COMMIT"));
  }

  std::vector<int64_t> jobs_;
  int64_t sa_ = 0, sb_ = 0, sc_ = 0;
  // In insertion order, and so with ascending ids and start times; the expected lists below rely
  // on that.
  std::vector<ModelRun> model_;
  int64_t log_a_ = 0, log_b_ = 0;
};

TEST_F(LargeCatalogueTest, PagingChainsRecoveryAndMonitoringAgreeWithTheModel) {
  // Paging 1,000 at a time visits every run once, newest first.
  std::vector<int64_t> seen;
  // Ends at the first empty page, at offset 10,000, which must still report the full total.
  for (int64_t off = 0;; off += 1000) {
    RunFilter f;
    f.limit = 1000;
    f.offset = off;
    auto page = store_->ListRuns(f);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->total, kRuns);
    if (page->items.empty()) break;
    for (const auto& r : page->items) seen.push_back(r.id);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRuns));
  std::vector<int64_t> newest_first;
  for (auto it = model_.rbegin(); it != model_.rend(); ++it) newest_first.push_back(it->id);
  EXPECT_EQ(seen, newest_first);

  // A filtered page with its total; copies come with each run.
  RunFilter f;
  f.job_id = jobs_[1];
  f.status = "partial";
  f.limit = 5000;  // out of range: 50
  auto page = store_->ListRuns(f);
  ASSERT_TRUE(page.has_value());
  // More than 50 runs match, so the page is cut off while the total is not.
  int64_t want_total = std::count_if(model_.begin(), model_.end(), [&](const ModelRun& m) {
    return m.job == jobs_[1] && m.status == "partial";
  });
  EXPECT_EQ(page->total, want_total);
  EXPECT_EQ(page->items.size(), std::min<size_t>(50, want_total));
  for (const auto& r : page->items) {
    EXPECT_EQ(r.status, RunStatus::kPartial);
    ASSERT_EQ(r.locations.size(), 2u);
    EXPECT_EQ(r.locations[1].status, LocationStatus::kFailed);
  }

  // Every good run of a job, unpaged, with its copies.
  auto cands = store_->RetentionCandidates(jobs_[0]);
  // Each job has over 2,200 good runs, more than any page of ListRuns can hold, so a limit slipped
  // into this query would show.
  ASSERT_TRUE(cands.has_value()) << cands.error().Message();
  size_t want_good = std::count_if(model_.begin(), model_.end(), [&](const ModelRun& m) {
    return m.job == jobs_[0] && (m.status == "success" || m.status == "partial");
  });
  EXPECT_EQ(cands->size(), want_good);
  for (const auto& r : *cands) EXPECT_EQ(r.locations.size(), 2u);

  // Chains and dependents of every full of one job.
  for (const auto& full : model_) {
    if (full.job != jobs_[2] || full.type != "full") continue;
    std::vector<int64_t> want_chain, want_deps;
    // The full belongs to its chain only while it is good. For a failed or deleted one, the good
    // incrementals on it are still expected.
    if (full.status == "success" || full.status == "partial") want_chain.push_back(full.id);
    for (const auto& m : model_) {
      if (m.base == full.id && (m.status == "success" || m.status == "partial")) want_chain.push_back(m.id);
      // This comes before the recovery, so the job's newest run is still queued and counts as a
      // dependent of its full.
      if ((m.base == full.id || m.parent == full.id) && m.id != full.id && m.status != "deleted" &&
          m.status != "failed" && m.status != "canceled") {
        want_deps.push_back(m.id);
      }
    }
    auto chain = store_->ChainOf(full.id);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(Ids(*chain), want_chain) << "full " << full.id;
    auto deps = store_->Dependents(full.id);
    ASSERT_TRUE(deps.has_value());
    EXPECT_EQ(Ids(*deps), want_deps) << "full " << full.id;
  }

  // The crash recovery.
  std::set<int64_t> want_cut_runs;
  for (const auto& m : model_) {
    for (const auto& [st, status] : m.locs) {
      if (status == "uploading") want_cut_runs.insert(m.id);
    }
  }
  auto marked = store_->MarkInterrupted();
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  const auto& cut = *marked;
  std::set<int64_t> cut_runs;
  for (const auto& l : cut) {
    cut_runs.insert(l.run_id);
    EXPECT_EQ(l.storage_id, sb_);
  }
  EXPECT_EQ(cut.size(), want_cut_runs.size());
  EXPECT_EQ(cut_runs, want_cut_runs);
  // Brings the model to the state expected after the recovery, which the monitoring checks further
  // down use.
  for (auto& m : model_) {
    if (m.status != "running" && m.status != "queued") continue;
    bool has_ok = false;
    for (auto& [st, status] : m.locs) {
      if (status == "ok") has_ok = true;
      if (status == "uploading") status = "failed";
    }
    // Job 1 ends as "partial". Jobs 0 and 2 had just the cut-off copy, and job 3 has a good copy
    // but no file list, so those three end as "failed".
    m.status = has_ok && m.files ? "partial" : "failed";
    auto r = store_->GetRun(m.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ToString(r->status), m.status) << m.id;
    EXPECT_EQ(r->error, "Interrupted by an application restart");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_locations WHERE status='uploading'"), 0);

  // Monitoring over the recovered catalogue.
  std::map<std::string, int64_t> want_counts;
  for (const auto& m : model_) ++want_counts[m.status];
  auto counts = store_->RunCounts();
  ASSERT_TRUE(counts.has_value());
  // Compares whole maps: a status that no run has, such as "canceled", must be absent and not
  // listed with 0.
  EXPECT_EQ(*counts, want_counts);

  int64_t a_n = 0, a_bytes = 0, b_n = 0, b_bytes = 0;
  for (const auto& m : model_) {
    // A copy counts when it is "ok" and its run is good. The recovered run of job 1 therefore adds
    // its first copy.
    if (m.status != "success" && m.status != "partial") continue;
    for (const auto& [st, status] : m.locs) {
      if (status != "ok") continue;
      (st == sa_ ? a_n : b_n) += 1;
      (st == sa_ ? a_bytes : b_bytes) += m.size;
    }
  }
  auto usage = store_->StorageUsage();
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  // The storage that holds nothing is reported too, with zeros.
  ASSERT_EQ(usage->size(), 3u);
  EXPECT_EQ((*usage)[0].name, "alpha");
  EXPECT_EQ((*usage)[0].backups, a_n);
  EXPECT_EQ((*usage)[0].backup_bytes, a_bytes);
  EXPECT_EQ((*usage)[0].binlog_bytes, log_a_);
  EXPECT_EQ((*usage)[1].name, "Bravo");
  EXPECT_EQ((*usage)[1].backups, b_n);
  EXPECT_EQ((*usage)[1].backup_bytes, b_bytes);
  EXPECT_EQ((*usage)[1].binlog_bytes, log_b_);
  EXPECT_EQ((*usage)[1].Bytes(), b_bytes + log_b_);
  EXPECT_EQ((*usage)[2].name, "charlie");
  EXPECT_EQ((*usage)[2].Bytes(), 0);
  EXPECT_EQ((*usage)[2].backups, 0);

  // A window of one day: finished runs only, oldest first.
  int64_t from = kT0 + 3600, to = kT0 + 3600 + 86400;
  std::vector<int64_t> want_window;
  for (const auto& m : model_) {
    // The start is included and the end is not: 86,400 seconds at one run a minute give the 1,440
    // runs 60 to 1499, none of them cut off by the crash.
    if (m.started >= from && m.started < to) want_window.push_back(m.id);
  }
  auto window = store_->RunsBetween(At(from), At(to));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(Ids(*window), want_window);

  for (int64_t job : jobs_) {
    const ModelRun* last_finished = nullptr;
    const ModelRun* last_full = nullptr;
    for (const auto& m : model_) {
      if (m.job != job) continue;
      last_finished = &m;  // every run is finished after the recovery
      // A deleted full still counts here, a failed one has size 0 and does not. The bound admits
      // runs up to i = 4999, so the answer is number 1240 of each job.
      if (m.type == "full" && m.size > 0 && m.started < kT0 + 300'000 &&
          (m.status == "success" || m.status == "partial" || m.status == "deleted")) {
        last_full = &m;
      }
    }
    auto lf = store_->LastFinishedRun(job);
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ(lf->id, last_finished->id);
    auto lfb = store_->LastFullBefore(job, At(kT0 + 300'000));
    ASSERT_TRUE(lfb.has_value());
    EXPECT_EQ(lfb->id, last_full->id);
  }
}

}  // namespace
}  // namespace brevane::store
