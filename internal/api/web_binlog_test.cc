// Log archives and the point-in-time plan over real HTTP with the real runner and the MySQL
// engine behind it: the overview, the pages of archived files, the archiver log, rotate and
// restart without an archiver, and the plan preview with its refusals and its plan from recorded
// archived files.

#include <gtest/gtest.h>

#include "internal/api/web_services_test.h"

namespace brevane::api::testing {
namespace {

class BinlogAPITest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    Start();
    op_ = MakeSession(MakeUser("olga", "operator"));
    viewer_ = MakeSession(MakeUser("vic", "viewer"));
    ro_token_ = MakeToken(MakeUser("rita", "operator"), "read");
    server_ = MakeServer("db1");
    st_ = LocalStorage("one");
    job_.name = "Shop";
    job_.uuid = "00000000-0000-4000-8000-0000000000b1";
    job_.server_id = server_.id;
    job_.method = "mysqldump";
    job_.options.binlog_archive = false;
    job_.targets = {store::JobTarget{st_.id, "", "", std::nullopt}};
    ASSERT_TRUE(store_->CreateJob(job_).has_value());
  }
  std::vector<std::string> As(const SessionCreds& c) { return {c.cookie, c.csrf}; }
  // An archived file of the job with an "ok" copy on the storage, recorded now.
  store::LogFile AddFile(const std::string& name, int64_t size, base::TimePoint first, base::TimePoint last) {
    store::LogFile f;
    f.job_id = job_.id;
    f.job_uuid = job_.uuid;
    f.job_name = job_.name;
    f.file_name = name;
    f.seq = binlogSeq(name);
    f.first_ts = first;
    f.last_ts = last;
    f.size_bytes = size;
    f.stored_bytes = size;
    f.compression = "none";
    f.passphrase = "never-shown-pass";
    f.path = "binlogs/" + name;
    store::LogLocation l;
    l.storage_id = st_.id;
    l.storage_name = st_.name;
    l.storage_type = "local";
    l.status = "ok";
    f.locations.push_back(l);
    EXPECT_TRUE(store_->AddLogFile(f).has_value());
    return f;
  }
  static int64_t binlogSeq(const std::string& name) { return std::stoll(name.substr(name.rfind('.') + 1)); }
  store::Run BaseRun(const std::string& file, int64_t pos) {
    store::Run run = MakeRun(job_, st_, {{"db.sql.zst", "x"}});
    run.meta["binlog_file"] = file;
    run.meta["binlog_pos"] = pos;
    run.meta["consistent_at"] = std::chrono::duration_cast<std::chrono::seconds>(
                                    (Now() - std::chrono::minutes(10)).time_since_epoch())
                                    .count();
    run.started_at = Now() - std::chrono::minutes(10);
    EXPECT_TRUE(store_->UpdateRun(run).has_value());
    return store_->GetRun(run.id).value();
  }

  SessionCreds op_, viewer_;
  std::string ro_token_;
  store::Server server_;
  store::Storage st_;
  store::Job job_;
};

TEST_F(BinlogAPITest, OverviewPagesLogAndSignalsWithoutAnArchiver) {
  // Archiving off and nothing archived: not listed.
  auto none = Do("GET", "/api/binlog", "", As(viewer_));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.JSON(), Json::array());

  // Archiving off but files archived: listed with stats and the engine's wording, no status.
  auto t0 = std::chrono::floor<std::chrono::seconds>(Now());
  for (int i = 1; i <= 3; ++i)
    AddFile(fmt::format("mysql-bin.{:06d}", i), 1000 * i, t0, t0 + std::chrono::seconds(i));
  auto ov = Do("GET", "/api/binlog", "", As(viewer_));
  ASSERT_EQ(ov.status, 200) << ov.body;
  Json list = ov.JSON();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["job_id"], job_.id);
  EXPECT_EQ(list[0]["server_name"], "db1");
  EXPECT_EQ(list[0]["archive"], false);
  EXPECT_EQ(list[0]["stats"]["files"], 3);
  EXPECT_EQ(list[0]["stats"]["raw_bytes"], 6000);
  EXPECT_EQ(list[0]["engine"], "mysql");
  EXPECT_EQ(list[0]["log"]["files"], "binlogs");
  EXPECT_FALSE(list[0].contains("status"));

  // Pages, newest first; a limit out of range means 100; the passphrase is never sent.
  for (std::string q : {"?limit=2", "?limit=5000", "?limit=0"}) {
    SCOPED_TRACE(q);
    auto page = Do("GET", fmt::format("/api/jobs/{}/binlogs{}", job_.id, q), "", As(viewer_));
    ASSERT_EQ(page.status, 200) << page.body;
    Json p = page.JSON();
    EXPECT_EQ(p["total"], 3);
    EXPECT_EQ(p["items"].size(), q == "?limit=2" ? 2u : 3u);
    EXPECT_EQ(p["items"][0]["file_name"], "mysql-bin.000003");
    EXPECT_EQ(page.body.find("never-shown-pass"), std::string::npos);
  }
  EXPECT_EQ(Do("GET", "/api/jobs/999/binlogs", "", As(viewer_)).status, 404);

  // The archiver log of a job that never archived is empty.
  auto lg = Do("GET", fmt::format("/api/jobs/{}/binlog/log", job_.id), "", As(viewer_));
  ASSERT_EQ(lg.status, 200) << lg.body;
  EXPECT_EQ(lg.JSON()["data"], "");
  EXPECT_EQ(lg.JSON()["next"], 0);

  // No archiver runs for the job.
  for (std::string what : {"rotate", "restart"}) {
    auto a = Do("POST", fmt::format("/api/jobs/{}/binlog/{}", job_.id, what), "{}", As(op_));
    EXPECT_EQ(a.status, 400) << what;
    EXPECT_EQ(a.JSON()["error"], "log archiving is not enabled for this job") << a.body;
  }
  // A read-only token may not signal an archiver.
  auto ro = Do("POST", fmt::format("/api/jobs/{}/binlog/rotate", job_.id), "{}", {ro_token_});
  EXPECT_EQ(ro.status, 403) << ro.body;
}

TEST_F(BinlogAPITest, PlanPreviewAndItsRefusals) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> bad = {
      {R"({"job_id":0,"run_id":0,"target":{"type":"latest"}})", "job_id or run_id is required"},
      {fmt::format(R"({{"job_id":{},"target":{{"type":"time"}}}})", job_.id), "no recovery time selected"},
      {fmt::format(R"({{"job_id":{},"target":{{"type":"lsn","lsn":"0/1"}}}})", job_.id),
       "invalid recovery target type: \"lsn\""},
      {fmt::format(R"({{"job_id":{},"target":{{"type":"gtid","gtid":"x"}}}})", job_.id),
       "invalid GTID: \"x\" (MariaDB: domain-server-seq, MySQL: uuid:number)"},
      {R"({"job_id":999,"target":{"type":"latest"}})", "not found"},
      {R"({"job_id":"seven"})", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    auto a = Do("POST", "/api/pitr/plan", c.body, As(op_));
    EXPECT_EQ(a.status, 400) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.JSON()["error"], c.error) << a.body;
    }
  }

  // No base yet: a normal answer with ok false.
  const std::string latest = fmt::format(R"({{"job_id":{},"target":{{"type":"latest"}}}})", job_.id);
  auto empty = Do("POST", "/api/pitr/plan", latest, As(op_));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.JSON()["ok"], false);
  EXPECT_EQ(empty.JSON()["error"], "no backup can be used as a base");
  EXPECT_EQ(empty.JSON()["warnings"], Json::array());

  // A base at mysql-bin.000002:400 and archived files 1..4 recorded after it: the plan replays 2..4.
  store::Run run = BaseRun("mysql-bin.000002", 400);
  auto t0 = std::chrono::floor<std::chrono::seconds>(Now());
  for (int i = 1; i <= 4; ++i)
    AddFile(fmt::format("mysql-bin.{:06d}", i), 1000, t0 + std::chrono::seconds(i),
            t0 + std::chrono::seconds(i + 1));
  auto ok = Do("POST", "/api/pitr/plan",
               fmt::format(R"({{"run_id":{},"target":{{"type":"latest"}}}})", run.id), {ro_token_});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json v = ok.JSON();
  EXPECT_EQ(v["ok"], true) << ok.body;
  EXPECT_EQ(v["run_ok"], true);
  EXPECT_EQ(v["base"]["id"], run.id);
  EXPECT_EQ(v["base"]["start"], "mysql-bin.000002:400");
  EXPECT_EQ(v["files"], 3);
  EXPECT_EQ(v["bytes"], 3000);
  EXPECT_EQ(v["first_file"], "mysql-bin.000002");
  EXPECT_EQ(v["last_file"], "mysql-bin.000004");
  EXPECT_EQ(v["log"], "binlog");
  EXPECT_EQ(v["files_name"], "binlogs");
  EXPECT_TRUE(v.contains("coverage"));

  // A position before the backup: no base, and the refusal in run_error too.
  auto before =
      Do("POST", "/api/pitr/plan",
         fmt::format(R"({{"run_id":{},"target":{{"type":"position","file":"mysql-bin.000002","pos":100}}}})",
                     run.id),
         As(op_));
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.JSON()["ok"], false);
  EXPECT_EQ(before.JSON()["error"],
            "no backup can be used as a base (the target position is before the backup position "
            "(mysql-bin.000002:400))");
  EXPECT_EQ(before.JSON()["run_error"], before.JSON()["error"]);
  // A position beyond an archived file's size.
  auto beyond =
      Do("POST", "/api/pitr/plan",
         fmt::format(R"({{"job_id":{},"target":{{"type":"position","file":"mysql-bin.000003","pos":5000}}}})",
                     job_.id),
         As(op_));
  ASSERT_EQ(beyond.status, 200) << beyond.body;
  EXPECT_EQ(beyond.JSON()["ok"], false);
  EXPECT_EQ(beyond.JSON()["error"], "position 5000 is beyond the size of mysql-bin.000003 (1000)");
}

TEST_F(BinlogAPITest, PlanRefusesMethodsWithoutLogArchiving) {
  store::Server pg = MakeServer("pg1", "postgres");
  store::Job job;
  job.name = "PG";
  job.uuid = "00000000-0000-4000-8000-0000000000b2";
  job.server_id = pg.id;
  job.method = "pg_dump";
  job.targets = {store::JobTarget{st_.id, "", "", std::nullopt}};
  ASSERT_TRUE(store_->CreateJob(job).has_value());
  auto a = Do("POST", "/api/pitr/plan",
              fmt::format(R"({{"job_id":{},"target":{{"type":"latest"}}}})", job.id), As(op_));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.JSON()["error"], "pg_dump backups cannot be the base of a point-in-time recovery") << a.body;
}

}  // namespace
}  // namespace brevane::api::testing
