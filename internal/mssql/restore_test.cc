// The pure parts of SQL Server log archiving, restores and drills: database selection, staged
// names and sequence numbers, the staging folder's listing and sealing, file placement, stop
// clauses, temporary names and the assertion text check.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds one entry of a server's database listing. Each entry has the FULL recovery model, so
// selection in the test below turns only on name, state and the system flag.
dbconn::DBInfo db(std::string name, std::string state = "ONLINE", bool system = false) {
  return dbconn::DBInfo{.name = std::move(name), .system = system, .recovery_model = "FULL", .state = std::move(state)};
}

// Keeps the order of its input, so the comparisons below also check the order in which databases
// are selected.
std::vector<std::string> names(const std::vector<dbconn::DBInfo>& dbs) {
  std::vector<std::string> out;
  for (const auto& d : dbs) out.push_back(d.name);
  return out;
}

TEST(MssqlJobDatabases, SelectionByMode) {
  std::vector<dbconn::DBInfo> listed = {db("Archive", "OFFLINE", true), db("Sales"), db("master", "ONLINE", true),
                                        db("tempdb", "ONLINE", true), db("Web")};
  store::Job job;
  job.db_mode = store::JobDBMode::kInclude;
  // The result follows the job's order, not the listing's: Web comes before master although the
  // server lists master first. A system database is taken when it is named, except tempdb, which
  // is dropped in any letter case without a skipped entry. That is why six names give two selected
  // and three skipped.
  job.databases = {"Web", "Gone", "Archive", "TEMPDB", "master", "sales"};
  std::vector<Skipped> skipped;
  EXPECT_EQ(names(JobDatabases(job, listed, &skipped)), (std::vector<std::string>{"Web", "master"}));
  ASSERT_EQ(skipped.size(), 3u);  // exact names only: "sales" is not "Sales"
  EXPECT_EQ(skipped[0].name, "Gone");
  EXPECT_EQ(skipped[0].why, "not on the server");
  EXPECT_EQ(skipped[1].name, "Archive");
  EXPECT_EQ(skipped[1].why, "OFFLINE");
  EXPECT_EQ(skipped[2].name, "sales");

  // Without a list of names, system databases are left out. The skipped list is optional and is
  // not passed here.
  job.db_mode = store::JobDBMode::kAll;
  EXPECT_EQ(names(JobDatabases(job, listed)), (std::vector<std::string>{"Sales", "Web"}));
  job.db_mode = store::JobDBMode::kExclude;
  // Exclusion starts from the same non-system databases, so taking away Web leaves Sales and does
  // not bring master back.
  job.databases = {"Web"};
  EXPECT_EQ(names(JobDatabases(job, listed)), (std::vector<std::string>{"Sales"}));
}

TEST(MssqlStaging, NamesAndSequenceNumbers) {
  // The number is padded to eight digits, and the space becomes @ plus its hex code, 20. Eight is
  // a minimum width: the nine-digit number in the next check is kept whole.
  EXPECT_EQ(StagedName(43, "Sales DB"), "00000043-Sales@20DB.trn");
  EXPECT_EQ(StagedName(123456789, "a"), "123456789-a.trn");
  EXPECT_EQ(StagedSeq("00000041-x.trn"), 41);
  // Parsing is strict, so files that merely resemble a staged backup get no number: seven digits,
  // an empty name, a further suffix after .trn, a missing dash, or no leading number.
  for (std::string bad : {"0000041-x.trn", "00000041-.trn", "00000041-x.trn.part", "00000041-x.trn.json",
                          "00000041x.trn", "held-brevane-x.trn.json"}) {
    EXPECT_EQ(StagedSeq(bad), std::nullopt) << bad;
  }
  testutil::TempDir dir;
  for (std::string n : {"00000041-a.trn", "00000042-b.trn", "00000099-c.trn.part"}) {
    std::ofstream(fs::path(dir.path()) / n) << "x";
  }
  fs::create_directory(fs::path(dir.path()) / "00000077-d.trn");
  // The next number is one above the larger of the given number and the highest staged file. Here
  // 42 beats 40 and gives 43; the .part file with 99 and the directory with 77 do not count. With
  // 50 given, the folder's 42 is lower and the result is 51.
  EXPECT_EQ(NextSeq(dir.path(), 40), 43);
  EXPECT_EQ(NextSeq(dir.path(), 50), 51);
}

TEST(MssqlStaging, ClosedSealArchived) {
  testutil::TempDir dir;
  engine::LogHost host;
  host.dir = dir.path();
  auto stream = NewLogStream(host);
  Header h;
  h.database = "Sales";
  h.type = "log";
  h.first_lsn = "100";
  h.last_lsn = "200";
  h.start = base::TimePoint{} + 1'700'000'000s;
  // Writes a 12-byte backup and, on request, its header as JSON beside it under the same name plus
  // .json. The sidecar is what marks a backup as finished.
  auto put = [&](const std::string& name, bool sidecar) {
    std::ofstream(fs::path(dir.path()) / name) << "backup-bytes";
    if (sidecar) std::ofstream(fs::path(dir.path()) / (name + ".json")) << nlohmann::ordered_json(h).dump();
  };
  // Created out of order, so that the check on Closed shows it sorts by name.
  put("00000002-Sales.trn", true);
  put("00000001-Sales.trn", true);
  put("00000003-Sales.trn", false);  // no sidecar yet: not finished
  std::ofstream(fs::path(dir.path()) / "00000004-Sales.trn.part") << "x";
  EXPECT_EQ(stream->Closed(), (std::vector<std::string>{"00000001-Sales.trn", "00000002-Sales.trn"}));

  auto info = stream->Seal(base::Background(), store::Job{}, "00000001-Sales.trn");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->seq, 1);
  // The header carries a single start time, and it serves as both ends of the sealed file's time
  // range.
  EXPECT_EQ(info->first, h.start);
  EXPECT_EQ(info->last, h.start);
  // Only the backup's own 12 bytes count, not those of the sidecar.
  EXPECT_EQ(info->size, 12);
  EXPECT_EQ(info->name, "");
  EXPECT_EQ(LogHeader(info->meta), h);

  stream->Archived("00000001-Sales.trn");
  // A file that is already gone is tolerated, and the other staged files stay as they are.
  stream->Archived("00000009-missing.trn");
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "00000001-Sales.trn"));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "00000001-Sales.trn.json"));
  EXPECT_EQ(stream->Closed(), (std::vector<std::string>{"00000002-Sales.trn"}));

  // Stopping for good changes nothing on the server; it says what the log does meanwhile.
  auto log = tasklog::Logger::Open((dir.path() / "release.log").string());
  ASSERT_TRUE(log);
  stream->Release(base::Background(), store::Server{}, **log);
  ASSERT_EQ((*log)->Tail(5).size(), 1u);
  EXPECT_EQ((*log)->Tail(5)[0],
            "Log backups stopped: the transaction log of databases in the FULL recovery model keeps growing until "
            "another log backup runs (or the database switches to SIMPLE)");

  EXPECT_EQ(stream->Snapshot("/x").error().Message(),
            "SQL Server has no log file being received: close the log now to back it up");
  EXPECT_EQ(TrnInfo().targets, (std::vector<std::string>{"time", "mark", "lsn", "latest"}));
}

TEST(MssqlPlacement, FilesGetFreeNames) {
  std::vector<FileListEntry> list = {{"Sales", "C:\\old\\Sales.mdf", "D", 1},
                                     {"Sales_log", "C:\\old\\Sales_log.ldf", "L", 2},
                                     {"Extra", "C:\\old\\Extra.ndf", "D", 3},
                                     {"Log 2", "C:\\old\\l2.ldf", "L", 4},
                                     {"FT", "C:\\old\\ft", "F", 65537}};
  std::set<std::string> taken;
  // One folder is given without a trailing separator and the other with one; both join with
  // exactly one. The first data file and the first log file are named after the database, and
  // later ones add their logical name.
  auto p = PlaceFiles(list, "Sales", "D:\\Data", "E:\\Logs\\", nullptr, taken);
  EXPECT_EQ(p["Sales"], "D:\\Data\\Sales.mdf");
  EXPECT_EQ(p["Sales_log"], "E:\\Logs\\Sales_log.ldf");
  EXPECT_EQ(p["Extra"], "D:\\Data\\Sales_Extra.ndf");
  // The space in "Log 2" turns into @20 and the 2 follows it, hence @202.
  EXPECT_EQ(p["Log 2"], "E:\\Logs\\Sales_Log@202.ldf");
  EXPECT_EQ(p["FT"], "D:\\Data\\Sales_FT");
  // Chosen paths are added to the set in lower case, so a later call given the same set avoids
  // them.
  EXPECT_TRUE(taken.contains("d:\\data\\sales.mdf"));

  // Another database's files, in any letter case, push the names on.
  std::set<std::string> others = {"/var/opt/mssql/data/sales.mdf", "/var/opt/mssql/data/sales_2.mdf"};
  // Both Sales.mdf and Sales_2.mdf are in use, so the data file gets _3. The suffix is found for
  // each file separately: the log file's name is free and stays plain.
  auto q = PlaceFiles({list[0], list[1]}, "Sales", "/var/opt/mssql/data", "/var/opt/mssql/data", nullptr, others);
  EXPECT_EQ(q["Sales"], "/var/opt/mssql/data/Sales_3.mdf");
  EXPECT_EQ(q["Sales_log"], "/var/opt/mssql/data/Sales_log.ldf");

  // Replacing a database keeps its files; a logical file new to it is placed.
  std::map<std::string, std::string> existing = {{"sales", "F:\\keep\\S.mdf"}, {"sales_log", "F:\\keep\\S.ldf"}};
  std::set<std::string> none;
  // Existing files are looked up by logical name in lower case, so "Sales" finds the "sales" entry
  // and keeps its path, whatever the data folder is.
  auto r = PlaceFiles({list[0], list[1], list[2]}, "Sales", "D:\\Data", "D:\\Data", &existing, none);
  EXPECT_EQ(r["Sales"], "F:\\keep\\S.mdf");
  EXPECT_EQ(r["Sales_log"], "F:\\keep\\S.ldf");
  EXPECT_EQ(r["Extra"], "D:\\Data\\Sales_Extra.ndf");
}

TEST(MssqlStopClause, EachTargetType) {
  auto at = base::TimePoint{} + 1'709'294'709'250ms;  // 2024-03-01 12:05:09.250 UTC
  // Stands in for the server's clock with a fixed offset of two hours, which turns 12:05 UTC into
  // 14:05 in the clause.
  auto plus2 = [](base::TimePoint t) { return ServerLocal(t, 120min); };
  EXPECT_EQ(StopClause(plus2, {.type = "time", .time = at}), "STOPAT = N'2024-03-01T14:05:09.250'");
  EXPECT_EQ(StopClause(plus2, {.type = "lsn", .lsn = "37000000012800001"}),
            "STOPATMARK = N'lsn:37000000012800001'");
  // The quote in the name is doubled, or it would end the SQL string early.
  EXPECT_EQ(StopClause(plus2, {.type = "mark", .name = "it's"}), "STOPATMARK = N'it''s'");
  // An empty clause sets no stop point, so the log is applied to its end.
  EXPECT_EQ(StopClause(plus2, {.type = "latest"}), "");
}

TEST(MssqlTempName, CutsAtCharactersInUtf16Units) {
  Driver d;
  std::string name(130, 'n');
  // The limit is 128 units and the suffix takes 10, so 118 of the 130 characters remain. The name
  // is cut and the suffix stays whole.
  EXPECT_EQ(d.TempName(name, "__drill_17"), std::string(118, 'n') + "__drill_17");
  std::string suffix(129, 's');
  // A suffix that leaves no room is returned uncut, with nothing of the name before it.
  EXPECT_EQ(d.TempName("abc", suffix), suffix);
  std::string astral;
  // Each of these characters is four bytes in UTF-8 but two units in UTF-16, so counting bytes or
  // characters would cut at the wrong place.
  for (int i = 0; i < 60; ++i) astral += "\xf0\x9f\x98\x80";  // 120 units
  // 128 - 10 = 118 units: 59 whole characters, never half of one.
  auto t = d.TempName(astral, "__drill_17");
  EXPECT_EQ(t, astral.substr(0, 59 * 4) + "__drill_17");
  EXPECT_EQ(UTF16Units(t), 128u);
  EXPECT_EQ(d.TempName("Sales", "__drill_3"), "Sales__drill_3");
}

TEST(MssqlAssert, OnlyOneSelectPassesTheTextCheck) {
  // Keywords inside quoted text, [names] and comments do not count. A further SELECT is accepted
  // in brackets, after a WITH list or joined by UNION ALL, and one closing semicolon is allowed.
  for (std::string ok : {"SELECT 1", "select count(*) from dbo.Orders;", "SELECT 'DELETE' AS x, [update] FROM t",
                         "WITH a AS (SELECT 1 AS x) SELECT x FROM a", "SELECT 1 UNION ALL SELECT 2",
                         "SELECT (SELECT MAX(id) FROM t) -- DELETE FROM t", "SELECT N'it''s' /* EXEC */",
                         "SELECT CASE WHEN 1 = 1 THEN 1 ELSE 0 END"}) {
    EXPECT_EQ(SelectOnlyProblem(ok), "") << ok;
  }
  struct Case {
    std::string query, problem;
  };
  // Each query yields one problem, so the order of the checks shows. A DELETE after a semicolon is
  // reported as a second statement, while a leading DELETE is named itself instead of as a wrong
  // beginning. A second SELECT with nothing joining it counts as another statement even without a
  // semicolon, and text holding only a comment is empty.
  for (const auto& c : std::vector<Case>{
           {"SELECT 1 COMMIT DELETE FROM t", "it holds COMMIT"},
           {"SELECT 1 EXEC sp_who", "it holds EXEC"},
           {"SELECT 1; DELETE FROM t", "it holds more than one statement"},
           {"SELECT 1 SELECT 2", "it holds more than one statement"},
           {"DELETE FROM t", "it holds DELETE"},
           {"SELECT * INTO copy FROM t", "it holds INTO"},
           {"WITH a AS (SELECT 1 AS x) DELETE FROM a", "it holds DELETE"},
           {"SELECT 1 /* open", "it holds an unterminated comment"},
           {"SELECT 'open", "it holds an unterminated quoted text"},
           {"SELECT [x FROM t", "it holds an unterminated [name]"},
           {"SELECT (1", "its brackets do not match"},
           {"VALUES (1)", "it does not begin with SELECT"},
           {"  -- nothing", "it is empty"},
           {"SELECT * FROM OPENROWSET('x', 'y', 'z')", "it holds OPENROWSET"},
       }) {
    EXPECT_EQ(SelectOnlyProblem(c.query), c.problem) << c.query;
  }
}

}  // namespace
}  // namespace brevane::mssql
