// Physical backups of the harness's MariaDB server with the installed mariabackup (a full and two
// incrementals through the real file chain), unpacked with mbstream, prepared, and the prepared
// folder started with mariadbd to read its rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/mysql/backup_fakes_test.h"
#include "internal/mysql/driver.h"
#include "internal/mysql/physical.h"
#include "internal/mysql/physical_fixture_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace testenv = dbconn::testenv;
using dbconn::QuoteName;

// Takes three backups in a row from a live server, restores the chain into a new data directory
// and counts the rows a second server finds there; a second test checks that a failing tool leaves
// nothing in the output folder. The fixture holds the connection, the tools and one task log,
// while Spec and Env build the request and the working folder of each run. The to_lsn of one run
// becomes the incremental_lsn of the next, so the backups must run in order, and the restore has
// to prepare them in that same order.
std::string MetaText(const engine::Meta& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

// Members are destroyed in reverse order of declaration: the log goes before work_, which holds
// its file, and turn_ goes last, after the connection is closed.
class PhysicalBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole data directory is copied: the physical tests take turns on a server of their own.
    turn_.emplace("physical");
    root_ = testenv::Root(testenv::Instance::kNoTLS);
    BRV_REQUIRE_MARIADB(root_);
    tools_ = engine::NewTools(nullptr);
    // A skip here leaves admin_ empty, and gtest still calls TearDown, which is why TearDown tests
    // the pointer before dropping the database.
    if (!tools_->Get("mariabackup").found || !tools_->Get("mbstream").found) GTEST_SKIP() << "no mariabackup";
    auto pool = dbconn::Open(base::Background(), root_, "");
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    admin_ = std::move(*pool);
    auto log = tasklog::Logger::Open((work_.path() / "task.log").string());
    ASSERT_TRUE(log.has_value());
    log_ = std::move(*log);
    log_->Redact(root_.password);
    db_ = testenv::Unique("phys");
    Exec("CREATE DATABASE " + QuoteName(db_));
    Exec("CREATE TABLE " + QuoteName(db_) + ".t (id INT PRIMARY KEY, v VARCHAR(40)) ENGINE=InnoDB");
  }
  void TearDown() override {
    if (admin_) (void)admin_->Exec(base::Background(), "DROP DATABASE IF EXISTS " + QuoteName(db_));
  }
  // ASSERT_TRUE returns from this helper alone, so a caller carries on after a failed statement. A
  // failure during SetUp still keeps the test body from running.
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(base::Background(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  // Selects from MariaDB's virtual sequence tables, both ends included: Insert(1, 1000) reads
  // seq_1_to_1000 and writes ids 1 to 1000. The id is the primary key, so ranges must not overlap.
  void Insert(int from, int to) {
    Exec("INSERT INTO " + QuoteName(db_) + ".t SELECT seq, CONCAT('row ', seq) FROM " + QuoteName(db_) +
         ".seq_" + std::to_string(from) + "_to_" + std::to_string(to));
  }
  engine::Env Env(const std::string& tmp) {
    fs::create_directories(tmp);
    return fakes::MakeEnv(log_.get(), tools_.get(), tmp);
  }
  // An empty lsn asks for a full backup. The listed database does not narrow the copy; it is what
  // the result is expected to name.
  engine::BackupSpec Spec(const std::string& lsn) {
    engine::BackupSpec spec;
    spec.server = root_;
    spec.server.datadir = testenv::Datadir(testenv::Instance::kNoTLS);
    spec.flavor = "mariadb";
    spec.job.method = "physical";
    spec.job.threads = 2;
    spec.incremental_lsn = lsn;
    dbconn::DBInfo info;
    info.name = db_;
    spec.databases = {info};
    return spec;
  }
  std::string Log() { return testutil::ReadFile(work_.path() / "task.log"); }

  std::optional<testutil::HarnessTurn> turn_;
  store::Server root_;
  std::unique_ptr<dbconn::Pool> admin_;
  std::unique_ptr<engine::Tools> tools_;
  testutil::TempDir work_;
  std::unique_ptr<tasklog::Logger> log_;
  std::string db_;
};

TEST_F(PhysicalBackupTest, FullAndTwoIncrementalsRestoreToTheLastRows) {
  MySQL driver;
  struct Stored {
    std::unique_ptr<engine::DirSink> sink;
    engine::Meta meta;
  };
  // Keeps the sinks alive past the loop, because the restore reads its folder and file list from
  // them.
  std::vector<Stored> runs;
  std::string lsn;
  for (int i = 0; i < 3; ++i) {
    // Gives each backup a thousand rows of its own: 1 to 1000, 1001 to 2000, then 2001 to 3000.
    Insert(i * 1000 + 1, i * 1000 + 1000);
    Stored s;
    s.sink = std::make_unique<engine::DirSink>((work_.path() / ("out" + std::to_string(i))).string(),
                                               fakes::Chain("zstd", i == 1 ? "secret words" : ""));
    fs::create_directories(s.sink->Dir());
    auto env = Env((work_.path() / ("tmp" + std::to_string(i))).string());
    auto r = driver.Backup(env, Spec(lsn), *s.sink);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();
    EXPECT_EQ(MetaText(r->meta, "backup_type"), i == 0 ? "full-backuped" : "incremental");
    // At this point lsn still holds the to_lsn of the previous run, so this proves that the
    // incrementals join without a hole.
    EXPECT_EQ(MetaText(r->meta, "from_lsn"), i == 0 ? "0" : lsn);
    EXPECT_FALSE(MetaText(r->meta, "to_lsn").empty());
    EXPECT_THAT(MetaText(r->meta, "tool"), HasSubstr("backup based on MariaDB"));
    EXPECT_FALSE(MetaText(r->meta, "binlog_file").empty());
    EXPECT_TRUE(r->meta.contains("binlog_pos"));
    ASSERT_EQ(r->databases.size(), 1u);
    EXPECT_EQ(r->databases[0].name, db_);
    ASSERT_EQ(s.sink->Files().size(), 1u);
    EXPECT_EQ(s.sink->Files()[0].name, i == 1 ? "backup.xbstream.zst.age" : "backup.xbstream.zst");
    EXPECT_EQ(s.sink->Files()[0].kind, "xbstream");
    lsn = MetaText(r->meta, "to_lsn");
    s.meta = r->meta;
    runs.push_back(std::move(s));
  }
  // Rows written after the last backup must not come back.
  Insert(9001, 9010);
  EXPECT_THAT(Log(), HasSubstr("Incremental from LSN "));
  EXPECT_THAT(Log(), HasSubstr("[mariabackup] "));

  // Unpack: full, inc01, inc02.
  const fs::path restore = work_.path() / "restore";
  auto env = Env((work_.path() / "rtmp").string());
  for (size_t i = 0; i < runs.size(); ++i) {
    // Only the second run was written with a passphrase, so the same index must supply it here.
    engine::DirSource src(runs[i].sink->Dir(), runs[i].sink->Files(), i == 1 ? "secret words" : "");
    auto opened = src.Open(base::Background(), runs[i].sink->Files()[0]);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    std::string dest = (restore / (i == 0 ? std::string("full") : fmt::format("inc{:02d}", i))).string();
    auto st = ExtractXbstream(env, "mariadb", *opened->reader, dest, 2);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // The source is finished after the whole stream was unpacked, and it can still report a
    // failure at that point.
    ASSERT_TRUE(opened->done(true).has_value());
  }
  EXPECT_TRUE(fs::exists(restore / "full" / "ibdata1"));
  const std::string full = (restore / "full").string();
  // The third last argument is the log-only switch: true while more incrementals follow, so true
  // for the full backup and inc01 and false for inc02. With this flavour it must not reach the
  // command line.
  ASSERT_TRUE(Prepare(env, "mariadb", full, "", true, "256M").has_value()) << Log();
  for (int k = 1; k <= 2; ++k) {
    std::string inc = (restore / fmt::format("inc{:02d}", k)).string();
    auto st = Prepare(env, "mariadb", full, inc, k < 2, "256M");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // mariabackup never gets --apply-log-only.
  EXPECT_THAT(Log(), Not(HasSubstr("--apply-log-only")));
  EXPECT_THAT(Log(), HasSubstr("[mariabackup prepare] "));

  // Copy the prepared data into a fresh data directory and start it.
  const std::string datadir = (work_.path() / "newdata").string();
  ASSERT_TRUE(CopyBack(env, "mariadb", full, datadir, false, 2).has_value()) << Log();
  EXPECT_THAT(Log(), HasSubstr("[mariabackup copy-back] "));
  physfix::DataDirServer server(datadir, (work_.path() / "run").string());
  ASSERT_TRUE(server.Ok()) << server.ErrorLog();
  // Three runs of 1000 rows give 3000; had the ten late rows come back, the count would be 3010.
  EXPECT_EQ(server.Query("SELECT COUNT(*) FROM " + QuoteName(db_) + ".t"), "3000");
  EXPECT_EQ(server.Query("SELECT v FROM " + QuoteName(db_) + ".t WHERE id = 3000"), "row 3000");
}

TEST_F(PhysicalBackupTest, AToolThatFailsAbortsTheFileAndShowsItsLastLines) {
  MySQL driver;
  engine::DirSink sink((work_.path() / "out").string(), fakes::Chain("zstd"));
  fs::create_directories(sink.Dir());
  auto env = Env((work_.path() / "tmp").string());
  engine::BackupSpec spec = Spec("");
  // The unknown switch passes the request's own checks and makes the tool itself fail.
  spec.job.options.extra_args = "--no-such-switch";
  auto r = driver.Backup(env, spec, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("mariabackup: "));
  EXPECT_TRUE(sink.Files().empty());
  // The folder has to exist for this check, since is_empty throws on a missing path. It shows that
  // no partial file stays behind.
  EXPECT_TRUE(fs::is_empty(sink.Dir()));
}

}  // namespace
}  // namespace brevane::mysql
