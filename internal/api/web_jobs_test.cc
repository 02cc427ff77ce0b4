// The jobs API over real HTTP with the runner and scheduler behind it.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

// Starts the server and signs in one user of each role, with a database server and two storages to
// build jobs on. Tests mostly change a copy of Body, post it through Create and read the result
// back from store_, so that they check what was kept and not only what was answered. The runner
// and scheduler are live: a started run really goes on in the background, and a test has to wait
// for it before relying on its end.
class JobsAPITest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    admin_ = MakeSession(MakeUser("ada", "admin"));
    op_ = MakeSession(MakeUser("olga", "operator"));
    viewer_ = MakeSession(MakeUser("vic", "viewer"));
    server_ = MakeServer("db1");
    st1_ = LocalStorage("one");
    st2_ = LocalStorage("two");
  }
  std::vector<std::string> As(const SessionCreds& c) { return {c.cookie, c.csrf}; }

  // A body that is accepted as it stands; compression, threads and options are left out so that
  // tests can see the defaults. Job names must be unique, so a test that creates a second job has
  // to change the name.
  Json Body() const {
    return Json{{"name", "Shop"},          {"server_id", server_.id},
                {"method", "mysqldump"},   {"db_mode", "all"},
                {"schedule", "0 2 * * *"}, {"targets", Json::array({Json{{"storage_id", st1_.id}}})},
                {"enabled", true},         {"notify_failure", true}};
  }
  Response Create(const Json& body, const SessionCreds& who) {
    return Do("POST", "/api/jobs", body.dump(), As(who));
  }
  // Uses EXPECT because an ASSERT needs a function that returns nothing. The job comes from the
  // store, by the id in the answer.
  store::Job Stored(const Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return store_->GetJob(r.JSON()["job"]["id"].get<int64_t>()).value();
  }
  // Adds each comparison as 0 or 1 over a single page of the audit list; entries beyond that page
  // are not counted.
  size_t AuditCount(const std::string& action) {
    auto page = store_->ListAudit(500, 0, "");
    size_t n = 0;
    for (const auto& e : page.value().entries) n += e.action == action;
    return n;
  }

  SessionCreds admin_, op_, viewer_;
  store::Server server_;
  store::Storage st1_, st2_;
};

// Each case starts from a fresh valid body and spoils one thing, so the message can only come from
// that change. At the end there must be neither a job nor an audit entry for one.
TEST_F(JobsAPITest, RefusedBodiesAnswer400WithTheirMessageAndStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank name", [](Json& b) { b["name"] = "   "; }, 400, "job name is required"},
      {"name of wrong type", [](Json& b) { b["name"] = 5; }, 400,
       "invalid JSON: name must be a string, not a number"},
      {"missing server", [](Json& b) { b.erase("server_id"); }, 400, "server does not exist"},
      {"unknown server", [](Json& b) { b["server_id"] = 999; }, 400, "server does not exist"},
      {"unknown method", [](Json& b) { b["method"] = "tar"; }, 400, "invalid backup method"},
      {"include without databases",
       [](Json& b) {
         // Both entries are blank and are dropped, so an include job is left with no database to
         // include.
         b["db_mode"] = "include";
         b["databases"] = {" ", ""};
       },
       400, "no databases selected"},
      {"table without a dot", [](Json& b) { b["exclude_tables"] = {"orders"}; }, 400,
       "excluded tables must be in database.table form: orders"},
      {"bad full schedule", [](Json& b) { b["schedule"] = "61 * * * *"; }, 400, "full schedule: "},
      {"bad incremental schedule",
       [](Json& b) {
         // The method changes too, because mysqldump has no incremental backups.
         b["method"] = "physical";
         b["incr_schedule"] = "x";
       },
       400, "incremental schedule: "},
      {"short passphrase",
       [](Json& b) {
         // Seven characters, one short of the least allowed.
         b["encrypt"] = true;
         b["passphrase"] = "1234567";
       },
       400, "the encryption passphrase must be at least 8 characters"},
      {"encryption without passphrase", [](Json& b) { b["encrypt"] = true; }, 400,
       "a passphrase is required when encryption is enabled"},
      {"unknown verify mode",
       [](Json& b) {
         b["options"] = {{"verify_mode", "some"}};
       },
       400, "invalid verify mode (off, one or all)"},
      {"no targets", [](Json& b) { b["targets"] = Json::array(); }, 400,
       "select at least one target storage"},
      {"unknown storage",
       [](Json& b) {
         b["targets"] = {{{"storage_id", 99}}};
       },
       400, "storage #99 does not exist"},
      {"targets of wrong type", [](Json& b) { b["targets"] = "one"; }, 400,
       "invalid JSON: targets must be a list, not a string"},
      {"threads of wrong type", [](Json& b) { b["threads"] = "4"; }, 400,
       "invalid JSON: threads must be a whole number, not a string"},
      {"option of wrong type",
       [](Json& b) {
         b["options"] = {{"single_file", "yes"}};
       },
       400, "invalid JSON: single_file must be true or false, not a string"},
      {"denied extra argument",
       [](Json& b) {
         // The sender is an admin, who may set extra arguments, so this refusal is about the
         // argument itself: a 400, where a lack of rights gives 403.
         b["options"] = {{"extra_args", "--result-file=/etc/passwd"}};
       },
       400, "extra argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json b = Body();
    c.change(b);
    Response r = Create(b, admin_);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only the start is compared, since some messages go on: after "full schedule: " comes the
    // detail of what is wrong with the expression.
    EXPECT_TRUE(r.Error().starts_with(c.error)) << r.Error();
  }
  // Bodies that are not a JSON object, or too large.
  for (const std::string& raw : {std::string("[1]"), std::string("{"), std::string(""),
                                 "{\"name\":\"" + std::string(5 << 20, 'a') + "\"}"}) {
    // The last raw body holds a name of 5 MiB, 5242880 letters, and gets 400 like the malformed
    // ones. The printed answer is cut to 200 bytes to keep a failure readable.
    Response r = Do("POST", "/api/jobs", raw, As(admin_));
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  // The body is a good one; only the last argument of Do differs, and the answer is 415, the
  // status for an unsupported media type.
  EXPECT_EQ(Do("POST", "/api/jobs", Body().dump(), As(admin_), false).status, 415);
  EXPECT_TRUE(store_->ListJobs().value().empty());
  EXPECT_EQ(AuditCount("job_create"), 0u);
}

// For the mssql_native method the extra arguments are BACKUP WITH options and have checks of their
// own: an accepted text is stored as it was typed, and a second statement after a semicolon is
// refused.
TEST_F(JobsAPITest, SQLServerExtraOptionsAreBackupWithOptions) {
  const store::Server sql = MakeServer("sql1", "mssql");
  struct Case {
    std::string extra;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"BUFFERCOUNT = 64, MAXTRANSFERSIZE = 4194304", 200, ""},
      {"COMPRESSION", 400, "the extra option COMPRESSION is set by Brevane or not allowed"},
      {"BUFFERCOUNT = 64; DROP DATABASE Shop", 400,
       "extra options must be BACKUP WITH options, e.g. BUFFERCOUNT = 64, MAXTRANSFERSIZE = 4194304: "
       "\"BUFFERCOUNT = 64; DROP DATABASE Shop\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Json b = Body();
    // Gives each case a name of its own, so that a clash of names cannot be what refuses it.
    b["name"] = "Sql" + std::to_string(++n);
    b["server_id"] = sql.id;
    b["method"] = "mssql_native";
    b["options"] = {{"extra_args", c.extra}};
    Response r = Create(b, admin_);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Stored(r).options.extra_args, c.extra);
    } else {
      // These messages are compared whole, because the refused text is quoted back in them.
      EXPECT_EQ(r.Error(), c.error);
    }
  }
}

// Values that are out of range or do not fit the method are corrected and not refused. The first
// job shows the clean-up for mysqldump, the second for physical, and the update after them shows
// how verification is switched off.
TEST_F(JobsAPITest, TheBodyIsNormalisedIntoTheStoredJob) {
  Json b = Body();
  b["db_mode"] = "exclude";
  // Entries are trimmed, then blanks and repeats are dropped in order: "a", " a ", "b", "a", ""
  // becomes "a", "b".
  b["databases"] = {"a", " a ", "b", "a", ""};
  b["compression"] = "GZ";
  // Too many threads are brought down to 64. The options below are capped the same way: 5000
  // minutes to 1440, which is one day, and 10000 hours to 8784, which is 366 days.
  b["threads"] = 200;
  b["options"] = {{"binlog_rotate_minutes", 5000},
                  {"max_age_hours", 10000},
                  {"copy_only", true},
                  {"native_compression", "on"}};
  // Three entries make two targets. The first storage is named twice and its second entry, with
  // keep_last 3, is ignored as a whole, so its retention is not merged into the first.
  b["targets"] = {{{"storage_id", st1_.id}},
                  {{"storage_id", st1_.id}, {"retention", {{"keep_last", 3}}}},
                  {{"storage_id", st2_.id}, {"retention", {{"keep_last", 0}}}}};
  store::Job j = Stored(Create(b, admin_));
  EXPECT_EQ(j.db_mode, store::JobDBMode::kExclude);
  EXPECT_EQ(j.databases, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(j.compression, "gzip");
  EXPECT_EQ(j.threads, 64);
  EXPECT_EQ(j.options.binlog_rotate_minutes, 1440);
  EXPECT_EQ(j.options.max_age_hours, 8784);
  // Both options were sent, but a mysqldump job does not keep them.
  EXPECT_FALSE(j.options.copy_only);
  EXPECT_EQ(j.options.native_compression, "");
  EXPECT_EQ(j.options.verify_mode, "one");  // new job, nothing said: one copy is verified
  EXPECT_TRUE(j.options.verify_after);
  EXPECT_EQ(j.incr_schedule, "");  // mysqldump has no incremental backups
  ASSERT_EQ(j.targets.size(), 2u);
  EXPECT_EQ(j.targets[0].storage_id, st1_.id);
  EXPECT_FALSE(j.targets[0].retention.has_value());  // the first mention wins
  EXPECT_FALSE(j.targets[1].retention.has_value());  // all zeros: the job's own rule
  EXPECT_EQ(j.uuid.size(), 36u);
  // A UUID is 36 characters with its hyphens, and the one at index 14 is the version digit; 4
  // marks a random UUID.
  EXPECT_EQ(j.uuid[14], '4');

  // Capitals in the mode, lz4, physical with databases.
  Json p = Body();
  p["name"] = "Phys";
  p["method"] = "physical";
  // A physical backup takes the whole server, so the include mode and its list are replaced by all
  // databases and an empty list.
  p["db_mode"] = "include";
  p["databases"] = {"x"};
  // lz4 is not kept for this method: the stored value is "none", with no error.
  p["compression"] = "lz4";
  // Zero threads means the default from the settings, not a job without threads.
  p["threads"] = 0;
  p["incr_schedule"] = "0 * * * *";
  store::Job ph = Stored(Create(p, admin_));
  EXPECT_EQ(ph.db_mode, store::JobDBMode::kAll);
  EXPECT_TRUE(ph.databases.empty());
  EXPECT_EQ(ph.compression, "none");
  EXPECT_EQ(ph.threads, store_->GetSettings().default_threads);
  EXPECT_EQ(ph.incr_schedule, "0 * * * *");

  // An update with an empty verify mode and verify_after false switches verification off.
  Json u = Body();
  // On an update an empty verify mode means off. That differs from the create above, where leaving
  // the mode out gave "one".
  u["options"] = {{"verify_mode", ""}};
  store::Job up = Stored(Do("PUT", "/api/jobs/" + std::to_string(j.id), u.dump(), As(admin_)));
  EXPECT_EQ(up.options.verify_mode, "off");
  EXPECT_FALSE(up.options.verify_after);

  // Names differing only in case clash.
  Json dup = Body();
  // "Shop" is still taken by the first job, whose update kept its name.
  dup["name"] = "SHOP";
  Response r = Create(dup, admin_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "a job with this name already exists");
}

// The passphrase may go in but never comes back: answers carry only has_passphrase, and the text
// itself is searched for in the create answer, the list, the single view and the dashboard.
TEST_F(JobsAPITest, PassphraseIsKeptAndNeverShown) {
  Json b = Body();
  b["encrypt"] = true;
  b["passphrase"] = "correct horse";
  Response r = Create(b, admin_);
  store::Job j = Stored(r);
  EXPECT_EQ(r.body.find("correct horse"), std::string::npos);
  EXPECT_TRUE(r.JSON()["job"]["has_passphrase"].get<bool>());
  // An empty passphrase on an update means keep the stored one. A client never receives it and so
  // could not send it back.
  b["passphrase"] = "";
  Response u = Do("PUT", "/api/jobs/" + std::to_string(j.id), b.dump(), As(admin_));
  EXPECT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(store_->GetJob(j.id).value().passphrase, "correct horse");
  for (const std::string& path :
       {std::string("/api/jobs"), "/api/jobs/" + std::to_string(j.id), std::string("/api/dashboard")}) {
    Response g = Do("GET", path, "", As(admin_));
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body.find("correct horse"), std::string::npos) << path;
    EXPECT_EQ(g.body.find("server-secret-pw"), std::string::npos) << path;
  }
}

TEST_F(JobsAPITest, OnlyAdminsSetCommandsAndExtraArgumentsComparedExactly) {
  Json b = Body();
  b["options"] = {{"pre_command", "echo hi"}};
  Response r = Create(b, op_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "only admins can set pre/post commands and extra tool arguments");
  EXPECT_EQ(Create(b, viewer_).status, 403);
  EXPECT_TRUE(store_->ListJobs().value().empty());

  // Replaces the whole options object, so the pre_command from above is gone. An admin stores the
  // values that the operator's updates are then compared with.
  b["options"] = {{"post_command", "echo done"}, {"extra_args", "--skip-comments --single-transaction"}};
  store::Job j = Stored(Create(b, admin_));
  const std::string path = "/api/jobs/" + std::to_string(j.id);
  // Sent back unchanged by an operator: passes.
  b["notify_success"] = true;
  // The rule looks at change, not at presence: the operator sends the admin's command and
  // arguments back as stored and may alter notify_success beside them.
  EXPECT_EQ(Do("PUT", path, b.dump(), As(op_)).status, 200);
  // Blanks moved inside the arguments re-split them: refused, and the stored text stays.
  for (const std::string& moved : {std::string(" --skip-comments --single-transaction"),
                                   std::string("--skip-comments  --single-transaction")}) {
    // One leading blank or one doubled blank is enough for a 403, so the text is neither trimmed
    // nor collapsed before the comparison.
    b["options"]["extra_args"] = moved;
    Response m = Do("PUT", path, b.dump(), As(op_));
    EXPECT_EQ(m.status, 403) << moved;
  }
  EXPECT_EQ(store_->GetJob(j.id).value().options.extra_args, "--skip-comments --single-transaction");
  // Only the accepted update is in the audit log; the two refused ones left no entry.
  EXPECT_EQ(AuditCount("job_update"), 1u);
}

// Follows one job from its first schedule through toggling and a run to its deletion, checking the
// API view against the scheduler and the store on the way.
TEST_F(JobsAPITest, ToggleRunDeleteAndTheSchedule) {
  store::Job j = Stored(Create(Body(), admin_));
  const std::string path = "/api/jobs/" + std::to_string(j.id);
  Json view = Do("GET", path, "", As(viewer_)).JSON();
  ASSERT_TRUE(view.contains("next_run"));
  EXPECT_EQ(view["next_run"]["type"], "full");
  EXPECT_FALSE(view["running"].get<bool>());

  // Toggle takes no body and flips the stored state, so the same call twice ends where it began.
  Response t = Do("POST", path + "/toggle", "", As(op_));
  EXPECT_EQ(t.JSON(), (Json{{"enabled", false}}));
  EXPECT_FALSE(Do("GET", path, "", As(viewer_)).JSON().contains("next_run"));
  EXPECT_EQ(Do("POST", path + "/toggle", "", As(op_)).JSON()["enabled"], true);
  // A default TimePoint is how the scheduler says that a job has no next run; after the deletion
  // below exactly that value is expected.
  EXPECT_NE(sched_->NextRun(j.id).at, TimePoint{});

  EXPECT_EQ(Do("GET", "/api/jobs/4242", "", As(viewer_)).status, 404);
  EXPECT_EQ(Do("POST", "/api/jobs/4242/run", "", As(op_)).status, 404);

  // A run: the server does not answer, so the backup fails, but it is queued first.
  Response run = Do("POST", path + "/run", R"({"type":"incremental"})", As(op_));
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.JSON()["status"], "queued");
  EXPECT_EQ(run.JSON()["type"], "full");  // mysqldump has no incremental backups
  // A second start is refused while the first run goes on; it may have ended by then (the server
  // does not answer), and then the second start is a run of its own.
  Response again = Do("POST", path + "/run", "", As(op_));
  if (again.status == 200) {
    auto first = store_->GetRun(run.JSON()["id"].get<int64_t>());
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->status, store::RunStatus::kQueued);
    EXPECT_NE(first->status, store::RunStatus::kRunning);
  } else {
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.Error(), "the job is already running");
  }
  // While it runs, deletion is refused and the job stays scheduled.
  for (int i = 0; i < 600 && runner_->IsJobRunning(j.id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait above gives up after 600 rounds of 50 ms, 30 seconds. The run must be over here,
  // because deleting a running job is refused.
  ASSERT_FALSE(runner_->IsJobRunning(j.id));

  Response del = Do("DELETE", path, "", As(op_));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.JSON()["deleted_backups"], 0);
  // With no failures the errors member is null and not an empty list.
  EXPECT_TRUE(del.JSON()["errors"].is_null());
  EXPECT_EQ(sched_->NextRun(j.id).at, TimePoint{});  // nothing can start it any more
  EXPECT_EQ(Do("GET", path, "", As(viewer_)).status, 404);
  store::RunFilter f;
  // At least one and not exactly one: if the first run ended early, the second start made a run
  // too.
  EXPECT_GE(store_->ListRuns(f).value().total, 1);  // the history stays
}

TEST_F(JobsAPITest, ARunningJobIsNotDeletedAndStaysScheduled) {
  Json b = Body();
  // The command holds the run open for three seconds, long enough for the delete request to meet a
  // running job. An admin must create the job, since it sets a command.
  b["options"] = {{"pre_command", "sleep 3"}};
  store::Job j = Stored(Create(b, admin_));
  const std::string path = "/api/jobs/" + std::to_string(j.id);
  ASSERT_EQ(Do("POST", path + "/run", "", As(op_)).status, 200);
  ASSERT_TRUE(runner_->IsJobRunning(j.id));
  Response del = Do("DELETE", path + "?delete_backups=1", "", As(op_));
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.Error(), "the job is running — cancel it first");
  // A refused deletion must not leave half its work done: the job is still enabled, still has a
  // next run, and nothing was logged as deleted.
  store::Job after = store_->GetJob(j.id).value();
  EXPECT_TRUE(after.enabled);
  EXPECT_NE(sched_->NextRun(j.id).at, TimePoint{});
  EXPECT_EQ(AuditCount("job_delete"), 0u);
  // Lets the run finish, for at most 30 seconds, before the fixture is taken down under it.
  for (int i = 0; i < 600 && runner_->IsJobRunning(j.id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(JobsAPITest, DeletingWithBackupsRemovesEveryRunOldestFirst) {
  store::Job j = Stored(Create(Body(), admin_));
  store::Run full = MakeRun(j, st1_, {{"a.sql", "x"}});
  // Passing full.id ties this run to the first, so the deletion has a run and one that depends on
  // it to remove.
  store::Run inc = MakeRun(j, st1_, {{"b.sql", "y"}}, store::RunStatus::kSuccess, "", full.id);
  (void)inc;
  Response del = Do("DELETE", "/api/jobs/" + std::to_string(j.id) + "?delete_backups=1", "", As(op_));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.JSON()["deleted_backups"], 2);
  // The folder must be gone from the storage itself; the count in the answer alone would not show
  // that.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(st1_.config.at("path")) / full.RelDir()));
}

TEST_F(JobsAPITest, CronPreview) {
  auto preview = [&](const std::string& expr) {
    // A bad expression is reported inside the JSON as valid false with an error, so the helper can
    // return the parsed body for good and bad input alike.
    return Do("POST", "/api/cron/preview", Json{{"expr", expr}}.dump(), As(viewer_)).JSON();
  };
  // A blank expression is valid and simply has no next times.
  EXPECT_EQ(preview("  "), (Json{{"valid", true}, {"next", Json::array()}}));
  Json bad = preview("61 * * * *");
  EXPECT_FALSE(bad["valid"].get<bool>());
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid cron expression: "));
  Json hourly = preview("0 * * * *");
  EXPECT_TRUE(hourly["valid"].get<bool>());
  EXPECT_EQ(hourly["next"].size(), 5u);
  EXPECT_EQ(hourly["grace_seconds"], 3600);
  // For an hourly schedule the grace is one hour and the allowed age 9000 seconds, two and a half
  // hours.
  EXPECT_EQ(hourly["max_age_seconds"], 9000);
}

}  // namespace
}  // namespace brevane::api::testing
