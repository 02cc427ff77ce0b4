// mysqldump backups against a stand-in of Oracle's mysqldump 8.0 (the dump tool of MySQL servers,
// not installed here): a script in a BREVANE_TOOLS_DIR folder that prints the real program's
// version and help texts, records how it was called and writes a small dump.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/backup_fakes_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The blank, hash, quote and backslash all have a meaning of their own in shells or MySQL option
// files, so a writer that fails to quote one of them spoils the value. The leak checks below
// search only for the leading "s3cr", which also catches a password cut short or escaped further
// on; a new value must keep that start.
constexpr const char* kPassword = "s3cr et#'\\pw";

// The dump the stand-in writes: an optional binary-log position (with --source-data), a GTID set
// broken over two lines, one table with three rows per database, and the completion line unless
// it was called with --skip-comments. A database named "fail" makes it fail, one named "endless"
// gives output without end; with BRV_FAKE_PEERS set, every call waits (10 seconds at most) until
// that many calls have started.
constexpr const char* kDumpBody = R"SH(
log="$0.$$.args"
cnf=""
comments=1
pos=""
single=0
for a in "$@"; do
  printf '%s\n' "$a" >> "$log"
  case "$a" in
    --defaults-extra-file=*) cnf="${a#--defaults-extra-file=}" ;;
    --skip-comments) comments=0 ;;
    --source-data=2) pos=1 ;;
    --databases) single=1 ;;
  esac
done
printf 'cnfmode=%s\n' "$(stat -c %a "$cnf")" >> "$log"
printf 'cnfpassword=%s\n' "$(grep -c '^password=' "$cnf")" >> "$log"
printf 'pwd_env=%s\n' "${MYSQL_PWD:-}" >> "$log"
mark="$0.running.$$"
: > "$mark"
printf 'running_at_start=%s\n' "$(ls "$0".running.* | wc -l)" >> "$log"
if [ -n "$BRV_FAKE_PEERS" ]; then
  : > "$0.arrived.$$"
  i=0
  while [ "$(ls "$0".arrived.* | wc -l)" -lt "$BRV_FAKE_PEERS" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
  printf 'peers_seen=%s\n' "$(ls "$0".arrived.* | wc -l)" >> "$log"
fi
dbs=""
seen=0
for a in "$@"; do
  if [ $seen = 1 ]; then dbs="$dbs $a"; fi
  [ "$a" = "--" ] && seen=1
done
echo "-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)"
n=0
for db in $dbs; do
  if [ "$db" = endless ]; then rm -f "$mark"; exec yes "INSERT INTO t VALUES (1);"; fi
  if [ "$db" = fail ]; then echo "mysqldump: Got error: 1049: Unknown database 'fail'" >&2; rm -f "$mark"; exit 2; fi
done
if [ -n "$pos" ]; then
  n=$(printf '%s' "$dbs" | wc -c)
  echo "-- CHANGE REPLICATION SOURCE TO SOURCE_LOG_FILE='binlog.000042', SOURCE_LOG_POS=$((100 + n));"
  echo "SET @@GLOBAL.GTID_PURGED=/*!80000 '+'*/ '3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,"
  echo "  b1a2c3d4-0000-11e1-9e33-c80aa9429562:1-3';"
fi
for db in $dbs; do
  [ $single = 1 ] && echo "USE \`$db\`;"
  echo "CREATE TABLE \`t1\` (\`id\` int, \`s\` varchar(10));"
  echo "INSERT INTO \`t1\` VALUES (1,'a;b'),(2,'(x'),(3,'it''s');"
  echo "CREATE TABLE \`empty\` (\`id\` int);"
done
[ $comments = 1 ] && echo "-- Dump completed on 2024-05-01 10:00:00"
rm -f "$mark"
exit 0
)SH";

dbconn::DBInfo DB(std::string name, int tables = 2) {
  dbconn::DBInfo d;
  d.name = std::move(name);
  d.charset = "utf8mb4";
  d.collation = "utf8mb4_general_ci";
  d.size_bytes = 16384;
  d.tables = tables;
  return d;
}

// The arguments and facts of each call of the stand-in, in no particular order.
std::vector<std::vector<std::string>> Calls(const fs::path& dir) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".args") continue;
    std::ifstream in(e.path());
    std::vector<std::string> lines;
    // Within one call the order of lines is kept: first the arguments as given, then the facts
    // such as "cnfmode=600". Tests that look at the element after "--" depend on this.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    out.push_back(std::move(lines));
  }
  return out;
}

class MysqldumpFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = tools_dir_.Add("mysqldump", fakes::kMySQL80Version, fakes::kMySQL80Help, kDumpBody);
    tools_ = engine::NewTools(nullptr);
    auto log = tasklog::Logger::Open((work_.path() / "task.log").string());
    ASSERT_TRUE(log.has_value());
    log_ = std::move(*log);
    // Registered before any dump runs, because the command line and the tool's messages go to this
    // log.
    log_->Redact(std::string(kPassword));
    fs::create_directories(work_.path() / "tmp");
    env_.ctx = base::Background();
    // env_ holds plain pointers; the fixture keeps ownership of the logger and the tools, and both
    // are declared before env_ so that they outlive it.
    env_.log = log_.get();
    env_.tools = tools_.get();
    env_.tmp_dir = (work_.path() / "tmp").string();
    spec_.flavor = "mysql";
    spec_.server.name = "db1";
    spec_.server.host = "127.0.0.1";
    spec_.server.port = 3306;
    spec_.server.username = "backup";
    spec_.server.password = kPassword;
    spec_.job.method = "mysqldump";
    spec_.job.threads = 1;
  }

  std::string Log() { return testutil::ReadFile(work_.path() / "task.log"); }
  std::string Stored(const std::string& name) { return testutil::ReadFile(out_.path() / name); }

  fakes::FakeToolDir tools_dir_;
  fs::path tool_;
  std::unique_ptr<engine::Tools> tools_;
  testutil::TempDir work_, out_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::Env env_;
  engine::BackupSpec spec_;
  // Must stay below out_: members are built in order of declaration, and this initializer already
  // uses the folder's path.
  engine::DirSink sink_{out_.str(), fakes::Chain("none")};
};

// Two databases go through one call of the tool into one file, so there is a single position and
// GTID set for the run, while row counts still have to be split by database.
TEST_F(MysqldumpFakeTest, SingleFileOfOracleMySQL) {
  spec_.job.options.single_file = true;
  spec_.job.options.record_binlog = true;
  spec_.job.options.gtid_purged = "auto";
  // Four shapes of entry: a plain one, one with blanks to be trimmed, one for a database outside
  // this backup, which must not reach the command line, and a bare name without a table, which
  // must not make the run fail.
  spec_.job.exclude_tables = {"shop.audit", " crm.tmp ", "other.x", "shop"};
  spec_.databases = {DB("shop"), DB("crm")};
  // The two clock readings bracket the run, so the recorded time of consistency can be checked
  // without a fixed clock.
  auto before = std::chrono::system_clock::now();
  auto r = Mysqldump(env_, spec_, sink_);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();

  auto files = sink_.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "all-databases.sql");
  EXPECT_EQ(files[0].kind, "sql");
  EXPECT_EQ(files[0].database, "");
  EXPECT_THAT(Stored("all-databases.sql"), HasSubstr("-- Dump completed"));

  EXPECT_EQ(r->meta["tool"], fakes::kMySQL80Version);
  EXPECT_EQ(r->meta["single_file"], true);
  EXPECT_EQ(r->meta["binlog_file"], "binlog.000042");
  EXPECT_EQ(r->meta["binlog_pos"], 100 + 9);  // the stand-in adds the length of " shop crm"
  EXPECT_EQ(r->meta["gtid"],
            "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5,b1a2c3d4-0000-11e1-9e33-c80aa9429562:1-3");
  ASSERT_TRUE(r->meta["consistent_at"].is_number_integer());
  int64_t at = r->meta["consistent_at"].get<int64_t>();
  // Both bounds are cut to whole seconds like the stored value. With finer units, a run that
  // starts at 10.7 s and stores 10 would look too early.
  EXPECT_GE(at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(at, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  ASSERT_EQ(r->databases.size(), 2u);
  for (const auto& e : r->databases) {
    EXPECT_EQ(e.file, "all-databases.sql");
    // The three rows hold a semicolon, an opening parenthesis and a doubled quote inside their
    // strings. Counting every "(" would give 4 and splitting at ";" would cut the statement, so
    // the count is right only if quoted text is skipped.
    EXPECT_EQ(e.rows, 3) << e.name;
    EXPECT_EQ(e.charset, "utf8mb4");
    EXPECT_EQ(e.collation, "utf8mb4_general_ci");
    EXPECT_EQ(e.size_bytes, 16384);
    EXPECT_EQ(e.tables, 2);
    EXPECT_EQ(e.binlog_file, "") << "positions per database only in per-database mode";
  }
  ASSERT_TRUE(r->tables.has_value());
  // A table without any INSERT is still listed, with 0 rows, so an empty table can be told from
  // one that was not dumped.
  EXPECT_EQ(*r->tables,
            (store::TableStats{{"crm", {{"empty", 0}, {"t1", 3}}}, {"shop", {{"empty", 0}, {"t1", 3}}}}));

  auto calls = Calls(tools_dir_.path());
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  EXPECT_THAT(args, Contains("--ignore-table=shop.audit"));
  EXPECT_THAT(args, Contains("--ignore-table=crm.tmp"));
  EXPECT_THAT(args, Not(Contains(HasSubstr("other.x"))));
  EXPECT_THAT(args, Contains("--source-data=2"));
  EXPECT_THAT(args, Contains("--set-gtid-purged=AUTO"));
  // The 8.0 client asks for column statistics by default, and older servers do not have them.
  EXPECT_THAT(args, Contains("--column-statistics=0"));
  EXPECT_THAT(args, Contains("cnfmode=600"));
  EXPECT_THAT(args, Contains("cnfpassword=1"));
  // Contains compares the whole line, so nothing may follow the equals sign: the password is not
  // handed over in MYSQL_PWD either.
  EXPECT_THAT(args, Contains("pwd_env="));
  // The databases come last, after the end of the options.
  auto dashdash = std::find(args.begin(), args.end(), "--databases");
  ASSERT_NE(dashdash, args.end());
  EXPECT_EQ(*(dashdash + 1), "--");
  EXPECT_EQ(*(dashdash + 2), "shop");
  EXPECT_EQ(*(dashdash + 3), "crm");
  for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr("s3cr"))) << "no password on the command line";

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Tool: " + tool_.string() + " (" + fakes::kMySQL80Version + ")"));
  EXPECT_THAT(log, HasSubstr("Dumping 2 database(s) into one consistent file (single snapshot)"));
  EXPECT_THAT(log, HasSubstr("$ " + tool_.string() + " --defaults-extra-file="));
  EXPECT_THAT(log, Not(HasSubstr("s3cr")));
  // The option file does not outlive the backup.
  for (const auto& e : fs::directory_iterator(env_.tmp_dir)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".cnf")));
  }
}

TEST_F(MysqldumpFakeTest, PerDatabaseInParallelWithOwnPositionsAndNames) {
  // More threads than databases: the log line checked below shows 4 in parallel, not 8.
  spec_.job.threads = 8;
  spec_.job.options.record_binlog = true;
  spec_.job.exclude_tables = {"shop.audit", "_users.t"};
  // ".h" and "_.h" have the same safe name; a database called _users must not take the accounts file.
  spec_.databases = {DB("shop"), DB(".h"), DB("_.h"), DB("_users", 0)};
  // Makes each call wait for the other three. Without it the short scripts could finish before the
  // next one starts, and a run in sequence would look the same; in that case the first call gives
  // up after 200 waits of 0.05 seconds and records fewer than 4 peers.
  fakes::ScopedEnv peers("BRV_FAKE_PEERS", "4");
  auto r = Mysqldump(env_, spec_, sink_);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();

  std::vector<std::string> names;
  for (const auto& e : r->databases) names.push_back(e.file);
  // Entries keep the order of the spec, whichever dump ends first. ".h" becomes "_.h", the real
  // "_.h" then gets the suffix _2, and "_users" gets it although no other database has that name.
  EXPECT_THAT(names, ElementsAre("shop.sql", "_.h.sql", "_.h_2.sql", "_users_2.sql"));
  auto files = sink_.Files();
  ASSERT_EQ(files.size(), 4u);
  for (const auto& f : files) {
    EXPECT_EQ(f.kind, "sql");
    EXPECT_THAT(names, Contains(f.name));
    // Parallel dumps can finish in any order, so a stored file is matched to its entry by name and
    // not by index.
    auto it = std::find_if(r->databases.begin(), r->databases.end(),
                           [&](const auto& e) { return e.file == f.name; });
    EXPECT_EQ(f.database, it->name);
  }
  EXPECT_THAT(Stored("_.h_2.sql"), HasSubstr("-- Dump completed"));

  // Each database keeps the position of its own dump; the run's is the first database's.
  const std::vector<int64_t> want_pos = {105, 103, 104, 107};
  for (size_t i = 0; i < r->databases.size(); ++i) {
    EXPECT_EQ(r->databases[i].binlog_file, "binlog.000042");
    EXPECT_EQ(r->databases[i].binlog_pos, want_pos[i]) << r->databases[i].name;
  }
  EXPECT_EQ(r->meta["binlog_pos"], 105);
  // Looked up with count, since operator[] would insert a null under the missing key.
  EXPECT_EQ(r->meta.count("single_file"), 0u);
  EXPECT_TRUE(r->meta["consistent_at"].is_number_integer());
  EXPECT_EQ(r->databases[0].rows, 3);
  ASSERT_TRUE(r->tables.has_value());
  EXPECT_EQ(r->tables->size(), 4u);
  // Statistics are keyed by the database's own name, not by the changed file name "_users_2".
  EXPECT_EQ((*r->tables)["_users"]["t1"], 3);

  auto calls = Calls(tools_dir_.path());
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& args : calls) {
    EXPECT_THAT(args, Contains("peers_seen=4")) << "all four dumps ran at once";
    EXPECT_THAT(args, Not(Contains("--databases")));
    auto dd = std::find(args.begin(), args.end(), "--");
    ASSERT_NE(dd, args.end());
    const std::string db = *(dd + 1);
    if (db == "shop") {
      // An excluded table is passed only to the dump of its own database.
      EXPECT_THAT(args, Contains("--ignore-table=shop.audit"));
    } else {
      EXPECT_THAT(args, Not(Contains("--ignore-table=shop.audit"))) << db;
    }
  }
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Dumping 4 databases, 4 in parallel"));
  EXPECT_THAT(log, HasSubstr("Dumping database _.h"));
  EXPECT_THAT(log, HasSubstr("Finished database shop"));

  // The start positions the run offers to log archiving.
  store::Run run;
  run.method = "mysqldump";
  run.meta = r->meta;
  run.databases = r->databases;
  auto starts = RunStarts(run);
  // One start for each of the four databases and one for the run as a whole, which equals the
  // first database's position.
  EXPECT_EQ(starts.size(), 5u);
  EXPECT_EQ(starts[""].String(), "binlog.000042:105");
}

TEST_F(MysqldumpFakeTest, OneAtATimeWithoutPositions) {
  // Zero threads must still run the dumps, one after the other.
  spec_.job.threads = 0;
  spec_.databases = {DB("a"), DB("b"), DB("c")};
  auto r = Mysqldump(env_, spec_, sink_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (const auto& args : Calls(tools_dir_.path())) {
    // Each call creates its marker before counting and removes it at the end, so a count of 1
    // means that no other dump was running.
    EXPECT_THAT(args, Contains("running_at_start=1"));
    EXPECT_THAT(args, Not(Contains("--source-data=2")));
    EXPECT_THAT(args, Contains("--set-gtid-purged=OFF"));
    // mysqldump includes triggers unless told otherwise, so a spec that does not ask for them
    // needs the explicit option.
    EXPECT_THAT(args, Contains("--skip-triggers"));
  }
  EXPECT_THAT(Log(), Not(HasSubstr("in parallel")));
  EXPECT_EQ(r->meta.count("consistent_at"), 0u);
  EXPECT_EQ(r->meta.count("binlog_file"), 0u);
  EXPECT_EQ(r->meta.count("binlog_pos"), 0u);
  for (const auto& e : r->databases) EXPECT_EQ(e.binlog_file, "");
}

TEST_F(MysqldumpFakeTest, FailuresAbortTheirFiles) {
  struct Case {
    std::string what;
    bool single;
    std::vector<dbconn::DBInfo> dbs;
    std::string extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a failing dump",
       false,
       {DB("fail")},
       "",
       "database fail: mysqldump: exit status 2: mysqldump: Got error: 1049: Unknown database 'fail'"},
      {"no completion line, per database",
       false,
       {DB("x")},
       "--skip-comments",
       "database x: dump x.sql did not complete (missing 'Dump completed' line)"},
      {"no completion line, one file",
       true,
       {DB("x"), DB("y")},
       "--skip-comments",
       "dump all-databases.sql did not complete (missing 'Dump completed' line)"},
      {"no databases", false, {}, "", "no databases to back up"},
  };
  for (const auto& c : cases) {
    // A fresh folder and sink for each case, so that files left by one case cannot be blamed on
    // the next.
    testutil::TempDir out;
    engine::DirSink sink(out.str(), fakes::Chain("none"));
    spec_.job.options.single_file = c.single;
    spec_.job.options.extra_args = c.extra;
    spec_.databases = c.dbs;
    auto r = Mysqldump(env_, spec_, sink);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Message(), c.want) << c.what;
    EXPECT_TRUE(sink.Files().empty()) << c.what;
    EXPECT_TRUE(fs::is_empty(out.path())) << c.what << ": a failed file is removed";
  }
}

TEST_F(MysqldumpFakeTest, OtherDumpsStopWhenOneFails) {
  spec_.job.threads = 2;
  spec_.databases = {DB("fail"), DB("ok1"), DB("ok2"), DB("ok3")};
  auto r = Mysqldump(env_, spec_, sink_);
  ASSERT_FALSE(r.has_value());
  // The error has to name the dump that failed first, not one that was stopped because of it.
  EXPECT_THAT(r.error().Message(), HasSubstr("database fail: "));
  // The dumps that finished stay recorded; none of the failed one is.
  for (const auto& f : sink_.Files()) EXPECT_NE(f.database, "fail");
  EXPECT_FALSE(fs::exists(out_.path() / "fail.sql"));
}

// A sink whose files refuse bytes after a limit, and remember whether they were aborted.
class RefusingSink final : public engine::Sink {
 public:
  explicit RefusingSink(size_t limit) : limit_(limit) {}
  base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::string&,
                                                          const engine::FileOpts&) override {
    // Each file keeps a reference to this sink for its limit and counters, so the sink must
    // outlive the files it hands out.
    return std::make_unique<File>(*this);
  }
  std::atomic<int> aborted{0}, closed{0};

 private:
  // The caller receives only the WriteCloser side, so aborting has to be reached through that same
  // object.
  class File final : public base::WriteCloser, public engine::Aborter {
   public:
    explicit File(RefusingSink& s) : s_(s) {}
    base::Status Write(std::span<const std::byte> data) override {
      // Refused bytes are counted too, so once the limit is passed every later write fails as
      // well. Reaching the limit exactly is still accepted.
      n_ += data.size();
      if (n_ > s_.limit_) return base::Fail(base::ErrorKind::kIo, "storage full");
      return base::Ok();
    }
    base::Status Close() override {
      ++s_.closed;
      return base::Ok();
    }
    void Abort(const base::Error&) override { ++s_.aborted; }

   private:
    RefusingSink& s_;
    size_t n_ = 0;
  };
  const size_t limit_;
};

TEST_F(MysqldumpFakeTest, AFailingSinkStopsTheDump) {
  struct Case {
    std::string db;
    size_t limit;
  };
  // A small dump fails when its last bytes reach the file; an endless one is stopped.
  for (const Case& c : std::vector<Case>{{"small", 100}, {"endless", 3 << 20}}) {
    RefusingSink sink(c.limit);
    spec_.databases = {DB(c.db)};
    auto r = Mysqldump(env_, spec_, sink);
    ASSERT_FALSE(r.has_value()) << c.db;
    EXPECT_THAT(r.error().Message(), HasSubstr("storage full")) << c.db;
    EXPECT_EQ(sink.aborted.load(), 1) << c.db;
    // A file whose write failed must be aborted exactly once and never closed, since closing would
    // present a partial dump as finished.
    EXPECT_EQ(sink.closed.load(), 0) << c.db;
  }
}

TEST_F(MysqldumpFakeTest, RefusesExtraArgumentsThatWriteOrLoadFiles) {
  spec_.databases = {DB("shop")};
  // The forms differ on purpose: long options with a value, the short -r with its value as a
  // separate word, and "--res", an abbreviation that MySQL programs accept for --result-file. The
  // last entry puts it behind a harmless option, so checking the first word alone is not enough.
  for (const std::string extra : {"--result-file=/var/lib/brevane/brevane.db", "-r /tmp/x", "--tab=/tmp",
                                  "--defaults-extra-file=/tmp/x.cnf", "--plugin-dir=/tmp", "--default-auth=x",
                                  "--skip-comments --res=/tmp/x"}) {
    spec_.job.options.extra_args = extra;
    auto r = Mysqldump(env_, spec_, sink_);
    ASSERT_FALSE(r.has_value()) << extra;
    EXPECT_THAT(r.error().Message(), HasSubstr("is not allowed: option")) << extra;
    EXPECT_TRUE(Calls(tools_dir_.path()).empty()) << extra;
  }
  spec_.job.options.extra_args = "--skip-extended-insert --order-by-primary";
  auto r = Mysqldump(env_, spec_, sink_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // No earlier call left a log, so the first entry belongs to this run.
  EXPECT_THAT(Calls(tools_dir_.path()).at(0), Contains("--order-by-primary"));
}

TEST(MysqldumpTest, MissingTool) {
  fakes::FakeToolDir empty;
  // Set before the tools are looked up, so that a dump program installed on the machine is not
  // found instead.
  fakes::ScopedEnv path("PATH", empty.path().string());
  auto tools = engine::NewTools(nullptr);
  auto log = tasklog::Logger::WithoutFile();
  testutil::TempDir work, out;
  engine::Env env = fakes::MakeEnv(log.get(), tools.get(), work.str());
  engine::BackupSpec spec;
  spec.flavor = "mariadb";
  spec.databases = {DB("a")};
  engine::DirSink sink(out.str(), fakes::Chain("none"));
  auto r = Mysqldump(env, spec, sink);
  ASSERT_FALSE(r.has_value());
  // The kind of error is checked apart from its text, and the text must name the program that
  // belongs to the mariadb flavor.
  EXPECT_TRUE(base::Is(r.error(), engine::ErrMissingTool()));
  EXPECT_THAT(r.error().Message(), HasSubstr("mariadb-dump"));
}

}  // namespace
}  // namespace brevane::mysql
