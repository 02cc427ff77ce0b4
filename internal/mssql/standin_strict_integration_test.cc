// The stand-in refuses what SQL Server refuses, through the real client: BACKUP and RESTORE
// options outside their documented lists, contradictory pairs, malformed STOPAT times and
// STOPATMARK LSNs; it keeps LSNs as SQL Server does (LastLSN is the next record's, STOPATMARK =
// 'lsn:X' needs the backup that holds X), stops STOPAT at the commit times inside the log, keeps
// recovery paths apart, and converts times AT TIME ZONE by the rules of a real zone.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/timeutil.h"
#include "internal/mssql/conn.h"
#include "internal/mssql/header.h"
#include "internal/mssql/standin_record_test.h"
#include "tests/mssqlstandin/standin.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

namespace fs = std::filesystem;
namespace si = mssqlstandin;

class StrictStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    si::Options o;
    o.backup_dir_local = dir_.str();
    o.time_zone = "Europe/Berlin";
    srv_ = std::make_unique<si::Server>(o);
    srv_->AddDatabase({.name = "Sales"});
    srv_->On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
    srv_->Start();
    auto pool = Open(base::Background(), StandinRecord(srv_->port(), "strict", dir_.str()), "master");
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    srv_->Stop();
  }
  std::string path(const std::string& f) { return Unicode((dir_.path() / f).string()); }
  base::Status exec(const std::string& stmt) { return Exec(base::Background(), *pool_, stmt); }
  std::string state(const std::string& db) {
    return QueryString(base::Background(), *pool_, "SELECT state_desc FROM sys.databases WHERE name = @p1",
                       {db});
  }
  Header header(const std::string& f) {
    auto h = ReadHeader(base::Background(), *pool_, (dir_.path() / f).string(), std::chrono::minutes(0));
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : Header{};
  }
  // A restore of Sales' files under another name.
  std::string moves(const std::string& as) {
    return "MOVE N'Sales' TO N'/var/opt/mssql/data/" + as +
           ".mdf', MOVE N'Sales_log' TO N'/var/opt/mssql/data/" + as + "_log.ldf'";
  }

  testutil::TempDir dir_;
  std::unique_ptr<si::Server> srv_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(StrictStandin, RefusesWhatTheGrammarRefuses) {
  ASSERT_TRUE(exec("BACKUP DATABASE [Sales] TO DISK = " + path("full.bak") + " WITH CHECKSUM, FORMAT, INIT"));
  srv_->Write("Sales", 2);
  ASSERT_TRUE(exec("BACKUP LOG [Sales] TO DISK = " + path("l1.trn") + " WITH CHECKSUM"));
  const std::string full =
      "RESTORE DATABASE [Copy] FROM DISK = " + path("full.bak") + " WITH " + moves("Copy");
  const std::string log = "RESTORE LOG [Copy] FROM DISK = " + path("l1.trn") + " WITH ";
  struct Case {
    std::string stmt;
    std::vector<int> numbers;
  };
  std::vector<Case> cases = {
      {"BACKUP DATABASE [Sales] TO DISK = " + path("x.bak") + " WITH CHECKSUM, BANANA", {155}},
      {"BACKUP DATABASE [Sales] TO DISK = " + path("x.bak") + " WITH COMPRESSION, NO_COMPRESSION",
       {3031, 3013}},
      {"BACKUP DATABASE [Sales] TO DISK = " + path("x.bak") + " WITH INIT, NOINIT", {3031, 3013}},
      {"BACKUP DATABASE [Sales] TO DISK = " + path("x.bak") + " WITH NAME", {102}},
      {"BACKUP DATABASE [Sales] TO DISK = " + path("x.bak") + " WITH CHECKSUM = 1", {102}},
      {"BACKUP LOG [Sales] TO DISK = " + path("x.trn") + " WITH DIFFERENTIAL", {3032, 3013}},
      {"BACKUP DATABASE [Sales] TO DISK = " + path("x.bak") + " WITH NO_TRUNCATE", {3032, 3013}},
      {full + ", RECOVERY, NORECOVERY", {3031, 3013}},
      {full + ", REPLACE, BOGUS", {155}},
      {log + "STOPAT = N'not a time', RECOVERY", {241, 3013}},
      {log + "STOPAT = N'2024-02-30T10:00:00', RECOVERY", {241, 3013}},
      {log + "STOPATMARK = N'lsn:banana', RECOVERY", {8114, 3013}},
      {log + "STOPAT = N'2024-03-01T10:00:00', STOPATMARK = N'deploy'", {3031, 3013}},
      {"RESTORE HEADERONLY FROM DISK = " + path("full.bak") + " WITH REPLACE", {3032, 3013}},
      {"RESTORE VERIFYONLY FROM DISK = " + path("full.bak") + " WITH NORECOVERY", {3032, 3013}},
  };
  for (const auto& c : cases) {
    auto st = exec(c.stmt);
    ASSERT_FALSE(st) << c.stmt;
    EXPECT_EQ(ErrorNumbers(st.error()), c.numbers) << c.stmt << ": " << ErrText(st.error());
  }
  // Nothing of that was done.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.bak"));
  EXPECT_FALSE(srv_->GetDatabase("Copy"));
  // The same statements with their options in order are accepted.
  ASSERT_TRUE(exec(full + ", CHECKSUM, NORECOVERY, STATS = 10"));
  ASSERT_TRUE(exec(log + "CHECKSUM, STOPAT = N'2999-01-01T00:00:00', RECOVERY"));
}

TEST_F(StrictStandin, LsnsAreKeptAsSqlServerKeepsThem) {
  ASSERT_TRUE(exec("BACKUP DATABASE [Sales] TO DISK = " + path("full.bak") + " WITH CHECKSUM"));
  srv_->Write("Sales", 2);
  ASSERT_TRUE(exec("BACKUP LOG [Sales] TO DISK = " + path("l1.trn") + " WITH CHECKSUM"));
  srv_->Write("Sales", 2);
  ASSERT_TRUE(exec("BACKUP LOG [Sales] TO DISK = " + path("l2.trn") + " WITH CHECKSUM"));
  auto h1 = header("l1.trn"), h2 = header("l2.trn");
  // LastLSN is the next log record's: the first of the following log backup.
  EXPECT_EQ(h1.last_lsn, h2.first_lsn);

  // The record at l1's LastLSN is in l2: l1 does not reach it, l2 does.
  ASSERT_TRUE(exec("RESTORE DATABASE [Copy] FROM DISK = " + path("full.bak") + " WITH " + moves("Copy") +
                   ", NORECOVERY"));
  const std::string stop = ", STOPATMARK = N'lsn:" + h1.last_lsn + "', RECOVERY";
  ASSERT_TRUE(exec("RESTORE LOG [Copy] FROM DISK = " + path("l1.trn") + " WITH CHECKSUM" + stop));
  EXPECT_EQ(state("Copy"), "RESTORING");
  ASSERT_TRUE(exec("RESTORE LOG [Copy] FROM DISK = " + path("l2.trn") + " WITH CHECKSUM" + stop));
  EXPECT_EQ(state("Copy"), "ONLINE");
}

// RESTORE's STOPAT applies the log records written before the time: a time between the last
// commit and the end of the log backup is reached (recovered with every commit before it); a time
// after the end of the backup leaves the database restoring for the next one.
TEST_F(StrictStandin, StopAtReachesTimesUpToTheEndOfTheLogBackup) {
  ASSERT_TRUE(exec("BACKUP DATABASE [Sales] TO DISK = " + path("full.bak") + " WITH CHECKSUM"));
  srv_->Write("Sales", 1);
  std::string committed = std::to_string(srv_->GetDatabase("Sales")->lsn - 100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto between = srv_->Now() - std::chrono::milliseconds(20);
  ASSERT_TRUE(exec("BACKUP LOG [Sales] TO DISK = " + path("l1.trn") + " WITH CHECKSUM"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto after = srv_->Now();
  auto local = [&](std::chrono::system_clock::time_point t) {
    std::string at = srv_->LocalTime(t);
    at[10] = 'T';
    return at;
  };
  ASSERT_TRUE(exec("RESTORE DATABASE [Copy] FROM DISK = " + path("full.bak") + " WITH " + moves("Copy") +
                   ", NORECOVERY"));
  ASSERT_TRUE(exec("RESTORE LOG [Copy] FROM DISK = " + path("l1.trn") + " WITH STOPAT = N'" + local(between) +
                   "', RECOVERY"));
  EXPECT_EQ(state("Copy"), "ONLINE");
  EXPECT_EQ(srv_->GetDatabase("Copy")->restored_lsn, committed);

  ASSERT_TRUE(exec("RESTORE DATABASE [Later] FROM DISK = " + path("full.bak") + " WITH " + moves("Later") +
                   ", NORECOVERY"));
  ASSERT_TRUE(exec("RESTORE LOG [Later] FROM DISK = " + path("l1.trn") + " WITH STOPAT = N'" + local(after) +
                   "', RECOVERY"));
  EXPECT_EQ(state("Later"), "RESTORING");
}

TEST_F(StrictStandin, ALogBackupOfAnotherRecoveryPathCannotFollow) {
  ASSERT_TRUE(exec("BACKUP DATABASE [Sales] TO DISK = " + path("full.bak") + " WITH CHECKSUM"));
  srv_->Write("Sales", 1);
  std::string mid = std::to_string(srv_->GetDatabase("Sales")->lsn);
  srv_->Write("Sales", 3);
  ASSERT_TRUE(exec("BACKUP LOG [Sales] TO DISK = " + path("l1.trn") + " WITH CHECKSUM"));
  // Recovered part-way through l1: a new recovery path begins there, with log backups of its own.
  ASSERT_TRUE(exec("RESTORE DATABASE [Fork] FROM DISK = " + path("full.bak") + " WITH " + moves("Fork") +
                   ", NORECOVERY"));
  ASSERT_TRUE(exec("RESTORE LOG [Fork] FROM DISK = " + path("l1.trn") + " WITH STOPATMARK = N'lsn:" + mid +
                   "', RECOVERY"));
  ASSERT_EQ(state("Fork"), "ONLINE");
  srv_->Write("Fork", 20);
  ASSERT_TRUE(exec("BACKUP LOG [Fork] TO DISK = " + path("n1.trn") + " WITH CHECKSUM"));

  // The whole of l1 (the old path) and then n1: refused although the LSNs would continue.
  ASSERT_TRUE(exec("RESTORE DATABASE [Old] FROM DISK = " + path("full.bak") + " WITH " + moves("Old") +
                   ", NORECOVERY"));
  ASSERT_TRUE(exec("RESTORE LOG [Old] FROM DISK = " + path("l1.trn") + " WITH NORECOVERY"));
  auto refused = exec("RESTORE LOG [Old] FROM DISK = " + path("n1.trn") + " WITH RECOVERY");
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorNumbers(refused.error()), (std::vector<int>{4330, 3013}));

  // Rolled forward to exactly the fork point, the new path's log backup follows.
  ASSERT_TRUE(exec("RESTORE DATABASE [New] FROM DISK = " + path("full.bak") + " WITH " + moves("New") +
                   ", NORECOVERY"));
  ASSERT_TRUE(exec("RESTORE LOG [New] FROM DISK = " + path("l1.trn") + " WITH STOPATMARK = N'lsn:" + mid +
                   "', NORECOVERY"));
  ASSERT_TRUE(exec("RESTORE LOG [New] FROM DISK = " + path("n1.trn") + " WITH RECOVERY"));
  EXPECT_EQ(state("New"), "ONLINE");
}

TEST_F(StrictStandin, AtTimeZoneFollowsTheServersZone) {
  const std::string q =
      "SELECT CONVERT(nvarchar(33), CAST(CAST(@p1 AS datetimeoffset(3)) AT TIME ZONE CURRENT_TIMEZONE_ID() "
      "AS "
      "datetime2(3)), 126)";
  // Berlin: UTC+1 in winter, UTC+2 in summer, the change on the last Sunday of March at 01:00 UTC.
  EXPECT_EQ(QueryString(base::Background(), *pool_, q, {std::string("2024-01-15T12:00:00.000+00:00")}),
            "2024-01-15T13:00:00");
  EXPECT_EQ(QueryString(base::Background(), *pool_, q, {std::string("2024-07-15T12:00:00.500+00:00")}),
            "2024-07-15T14:00:00.5");
  EXPECT_EQ(QueryString(base::Background(), *pool_, q, {std::string("2024-03-31T00:59:59.000+00:00")}),
            "2024-03-31T01:59:59");
  EXPECT_EQ(QueryString(base::Background(), *pool_, q, {std::string("2024-03-31T01:00:00.000+00:00")}),
            "2024-03-31T03:00:00");
  EXPECT_EQ(srv_->UnexpectedReport(), "");
}

TEST(StrictStandinVersions, OlderServersDoNotKnowCurrentTimezoneId) {
  si::Server old({.version = "15.0.4345.5", .time_zone = "Europe/Berlin"});
  old.On("SELECT 1", si::Reply::Scalar("1", si::Type::kInt));
  old.Start();
  auto pool = Open(base::Background(), StandinRecord(old.port(), "old"), "master");
  ASSERT_TRUE(pool) << pool.error().Message();
  auto r = Query(
      base::Background(), **pool,
      "SELECT CONVERT(nvarchar(33), CAST(CAST(@p1 AS datetimeoffset(3)) AT TIME ZONE CURRENT_TIMEZONE_ID() "
      "AS datetime2(3)), 126)",
      {std::string("2024-01-15T12:00:00.000+00:00")});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorNumbers(r.error()), std::vector<int>{195});
  (*pool)->Close();
  old.Stop();
}

// Stop points as RESTORE documents them: a mark name stops at its first occurrence, STOPBEFOREMARK
// leaves the marked transaction out, a stop point before what is already restored is refused
// (4338), RESTORE DATABASE takes an LSN but no mark name and refuses a stop point before its
// backup's end; MOVE must name a logical file of the backup (3234); BACKUP takes RESTART and the
// ENCRYPTION options (and cannot find an encryptor the server does not have, 15151).
TEST_F(StrictStandin, StopPointsMovesAndOptionsAsSqlServerDocuments) {
  ASSERT_TRUE(exec("BACKUP DATABASE [Sales] TO DISK = " + path("full.bak") + " WITH CHECKSUM"));
  Header full = header("full.bak");
  srv_->Write("Sales", 1);
  srv_->MarkTransaction("Sales", "deploy");
  std::string first = std::to_string(srv_->GetDatabase("Sales")->lsn - 100000);
  srv_->Write("Sales", 1);
  srv_->MarkTransaction("Sales", "deploy");
  srv_->Write("Sales", 1);
  ASSERT_TRUE(exec("BACKUP LOG [Sales] TO DISK = " + path("l1.trn") + " WITH CHECKSUM"));
  Header l1 = header("l1.trn");
  auto numbers = [](const base::Status& st) { return st ? std::vector<int>{} : ErrorNumbers(st.error()); };
  auto fresh = [&](const std::string& as) {
    ASSERT_TRUE(exec("RESTORE DATABASE [" + as + "] FROM DISK = " + path("full.bak") + " WITH " + moves(as) +
                     ", NORECOVERY"));
  };

  fresh("At");
  ASSERT_TRUE(
      exec("RESTORE LOG [At] FROM DISK = " + path("l1.trn") + " WITH STOPATMARK = N'deploy', RECOVERY"));
  EXPECT_EQ(state("At"), "ONLINE");
  EXPECT_EQ(srv_->GetDatabase("At")->restored_lsn, first);

  fresh("Before");
  ASSERT_TRUE(exec("RESTORE LOG [Before] FROM DISK = " + path("l1.trn") +
                   " WITH STOPBEFOREMARK = N'deploy', RECOVERY"));
  EXPECT_EQ(state("Before"), "ONLINE");
  EXPECT_EQ(CompareLSN(srv_->GetDatabase("Before")->restored_lsn, first), -1);

  // The first log backup begins before the full backup's end: that part is already restored.
  ASSERT_EQ(CompareLSN(l1.first_lsn, full.last_lsn), -1);
  fresh("Early");
  EXPECT_EQ(numbers(exec("RESTORE LOG [Early] FROM DISK = " + path("l1.trn") +
                         " WITH STOPATMARK = N'lsn:" + l1.first_lsn + "', RECOVERY")),
            (std::vector<int>{4338, 3013}));
  EXPECT_EQ(state("Early"), "RESTORING");

  // RESTORE DATABASE: an LSN after the backup's end is taken (the database waits for its log), one
  // before it and a time before its end are refused, a mark name is RESTORE LOG's only.
  ASSERT_TRUE(exec("RESTORE DATABASE [Lsn] FROM DISK = " + path("full.bak") + " WITH " + moves("Lsn") +
                   ", STOPATMARK = N'lsn:" + first + "', RECOVERY"));
  EXPECT_EQ(state("Lsn"), "RESTORING");
  EXPECT_EQ(numbers(exec("RESTORE DATABASE [Lsn2] FROM DISK = " + path("full.bak") + " WITH " +
                         moves("Lsn2") + ", STOPATMARK = N'lsn:" + full.first_lsn + "', NORECOVERY")),
            (std::vector<int>{4338, 3013}));
  std::string before_end = base::FormatTime(full.finish - std::chrono::hours(1), "%Y-%m-%dT%H:%M:%S",
                                            base::LoadZone("Europe/Berlin").value());
  EXPECT_EQ(numbers(exec("RESTORE DATABASE [Time] FROM DISK = " + path("full.bak") + " WITH " +
                         moves("Time") + ", STOPAT = N'" + before_end + "', NORECOVERY")),
            (std::vector<int>{4338, 3013}));
  EXPECT_EQ(numbers(exec("RESTORE DATABASE [Mark] FROM DISK = " + path("full.bak") + " WITH " +
                         moves("Mark") + ", STOPATMARK = N'deploy', NORECOVERY")),
            (std::vector<int>{3032, 3013}));

  auto unknown = exec("RESTORE DATABASE [Moved] FROM DISK = " + path("full.bak") + " WITH " + moves("Moved") +
                      ", MOVE N'Sales_Archive' TO N'/var/opt/mssql/data/x.ndf', NORECOVERY");
  EXPECT_EQ(numbers(unknown), (std::vector<int>{3234, 3013}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      ErrText(unknown.error()),
      "Logical file 'Sales_Archive' is not part of database 'Moved'. Use RESTORE FILELISTONLY to list the "
      "logical file names.");
  EXPECT_FALSE(srv_->GetDatabase("Moved"));

  EXPECT_TRUE(
      exec("BACKUP DATABASE [Sales] TO DISK = " + path("r.bak") + " WITH CHECKSUM, RESTART, COPY_ONLY"));
  EXPECT_EQ(
      numbers(exec("BACKUP DATABASE [Sales] TO DISK = " + path("e.bak") +
                   " WITH COPY_ONLY, ENCRYPTION (ALGORITHM = AES_256, SERVER CERTIFICATE = BackupCert)")),
      (std::vector<int>{15151, 3013}));
  EXPECT_EQ(numbers(exec("BACKUP DATABASE [Sales] TO DISK = " + path("e.bak") +
                         " WITH COPY_ONLY, ENCRYPTION (ALGORITHM = ROT13, SERVER CERTIFICATE = BackupCert)")),
            (std::vector<int>{102}));
  EXPECT_EQ(numbers(exec("RESTORE DATABASE [Enc] FROM DISK = " + path("full.bak") +
                         " WITH ENCRYPTION (ALGORITHM = AES_256, SERVER CERTIFICATE = BackupCert)")),
            (std::vector<int>{155}));
}

}  // namespace
}  // namespace brevane::mssql
