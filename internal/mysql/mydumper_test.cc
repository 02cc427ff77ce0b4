// mydumper backups against stand-ins of mydumper releases other than the installed one: scripts in
// a BREVANE_TOOLS_DIR folder that print a release's version and help texts, record how they were
// called and write a small dump folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/engine/datadir.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/backup_fakes_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Records its arguments (one a line) in "<program>.args", then writes into --outputdir the
// metadata file (unless BRV_FAKE_NO_METADATA is set) and, for the database "shop", a schema and two
// data chunks of one table.
constexpr const char* kBody = R"SH(
: > "$0.args"
out=""
for a in "$@"; do
  printf '%s\n' "$a" >> "$0.args"
  case "$a" in --outputdir=*) out="${a#--outputdir=}" ;; esac
done
{ [ -d "$out" ] && [ -z "$BRV_FAKE_FAIL" ]; } || { echo "no output folder" >&2; exit 3; }
if [ -z "$BRV_FAKE_NO_METADATA" ]; then
  printf '[config]\nquote_character = BACKTICK\n\n[source]\nFile = binlog.000011\nPosition = 893\nExecuted_Gtid_Set = a-b-c:1-20\n' > "$out/metadata"
fi
printf 'CREATE DATABASE `shop`;\n' > "$out/shop-schema-create.sql"
printf 'CREATE TABLE `orders` (`id` int);\n' > "$out/shop.orders-schema.sql"
printf 'INSERT INTO `orders` VALUES (1),(2);\n' > "$out/shop.orders.00000.sql"
printf 'INSERT INTO `orders` VALUES (3);\n' > "$out/shop.orders.00001.sql"
echo "Finished dump"
)SH";

// Runs Mydumper end to end against a shell script instead of the real tool. Run installs the
// script with the version and help text a test wants, so the test decides which options look
// available; the script then records its arguments beside itself, where Args reads them back. The
// spec, the work folder and the sink are shared by the runs of one test, so a test that calls Run
// again sees what the earlier calls left.
class MydumperFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = tasklog::Logger::Open((work_.path() / "task.log").string());
    ASSERT_TRUE(log.has_value());
    log_ = std::move(*log);
    // Registers the password with the logger as a secret; its blanks also make it a harder value
    // to pass on unchanged.
    log_->Redact(std::string("pw with blanks"));
    fs::create_directories(work_.path() / "tmp");
    spec_.server.name = "db1";
    spec_.server.host = "127.0.0.1";
    spec_.server.port = 3306;
    spec_.server.username = "backup";
    spec_.server.password = "pw with blanks";
    spec_.job.method = "mydumper";
    dbconn::DBInfo shop;
    shop.name = "shop";
    shop.tables = 1;
    dbconn::DBInfo empty;
    empty.name = "empty";
    dbconn::DBInfo lost;
    lost.name = "lost";
    lost.tables = 3;
    // Three cases for the row counts: shop has data in the fake dump, empty has no tables, and
    // lost claims 3 tables that the dump does not contain.
    spec_.databases = {shop, empty, lost};
  }

  // Sets tool_, which Args and the removal in Failures depend on. Tools is built anew here, after
  // the script has been installed, for the release under test.
  base::Result<engine::Result> Run(const std::string& version, const std::string& help) {
    tool_ = tools_dir_.Add("mydumper", version, help, kBody);
    tools_ = engine::NewTools(nullptr);
    engine::Env env = fakes::MakeEnv(log_.get(), tools_.get(), (work_.path() / "tmp").string());
    return Mydumper(env, spec_, sink_);
  }

  // One element per recorded line. The script empties the file when it starts, so this shows the
  // latest run; if the script did not start, the file is whatever was there before.
  std::vector<std::string> Args() {
    std::ifstream in(tool_.string() + ".args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Log() { return testutil::ReadFile(work_.path() / "task.log"); }

  fakes::FakeToolDir tools_dir_;
  fs::path tool_;
  std::unique_ptr<engine::Tools> tools_;
  testutil::TempDir work_, out_;
  std::unique_ptr<tasklog::Logger> log_;
  engine::BackupSpec spec_;
  // Built from out_, so it must stay declared after it.
  engine::DirSink sink_{out_.str(), fakes::Chain("zstd")};
};

// Covers the full set of options with a help text that offers them: the values below are chosen so
// that each one is changed or tested on its way to the command line.
TEST_F(MydumperFakeTest, CommandLineOfANewerRelease) {
  spec_.server.tls_mode = "required";
  // One thread is raised to the "--threads=2" expected below.
  spec_.job.threads = 1;
  spec_.job.compression = "ZSTD";
  spec_.job.exclude_tables = {"shop.audit"};
  // The blanks and lower case must be gone in the argument, which is expected as FTWRL.
  spec_.job.options.lock_mode = " ftwrl ";
  spec_.job.options.long_query_guard = 30;
  spec_.job.options.triggers = true;
  spec_.job.options.events = true;
  spec_.job.options.routines = true;
  // The quoted part holds a blank and has to arrive as one argument without its quotes.
  spec_.job.options.extra_args = "--no-views \"--omit-from-file=a b\"";
  auto r = Run(fakes::kMydumper016Version, fakes::kMydumper016Help);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();

  const std::string dump = (work_.path() / "tmp" / "mydumper").string();
  auto args = Args();
  ASSERT_FALSE(args.empty());
  // Checked apart from the rest because the option file's name is known just up to "conn-". It
  // must also be the first argument.
  EXPECT_THAT(args[0], testing::StartsWith("--defaults-file=" + (work_.path() / "tmp").string() + "/conn-"));
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // The whole list in order; "--rows=500000" is the default used when no chunk size is set.
  EXPECT_THAT(rest, ElementsAreArray(std::vector<std::string>{
                        "--ssl-mode=REQUIRED", "--outputdir=" + dump, "--threads=2", "--verbose=3",
                        "--rows=500000", "--trx-tables", "--sync-thread-lock-mode=FTWRL",
                        "--long-query-guard=30", "--triggers", "--events", "--routines", "--compress=zstd",
                        R"(--regex=^(?=(?:shop|empty|lost)\.)(?!(?:shop\.audit$)))", "--no-views",
                        "--omit-from-file=a b"}));
  for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr("pw with"))) << "no password on the command line";

  EXPECT_EQ(r->meta["tool"], fakes::kMydumper016Version);
  EXPECT_EQ(r->meta["binlog_file"], "binlog.000011");
  EXPECT_EQ(r->meta["binlog_pos"], 893);
  EXPECT_EQ(r->meta["gtid"], "a-b-c:1-20");
  EXPECT_THAT(r->meta["mydumper_metadata"].get<std::string>(), HasSubstr("[source]"));

  // Counted: shop from its chunks, the empty database with an empty map; "lost" has tables but
  // none in the dump, so it stays out.
  ASSERT_TRUE(r->tables.has_value()) << Log();
  // Two rows in chunk 00000 and one in 00001 make 3 for orders.
  EXPECT_EQ(*r->tables, (store::TableStats{{"empty", {}}, {"shop", {{"orders", 3}}}}));
  EXPECT_EQ(r->databases[0].rows, 3);
  // lost was left uncounted, which shows in its entry as 0, the same as a database without rows;
  // the tables map above is what tells them apart.
  EXPECT_EQ(r->databases[2].rows, 0);
  for (const auto& e : r->databases) EXPECT_EQ(e.file, "mydumper.tar");

  auto files = sink_.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "mydumper.tar") << "the tar is never compressed by the chain";
  EXPECT_EQ(files[0].kind, "tar");
  // The tar covers several databases, so it belongs to none of them.
  EXPECT_EQ(files[0].database, "");
  testutil::TempDir unpacked;
  {
    base::FileReader* raw = nullptr;
    auto f = base::FileReader::Open((out_.path() / "mydumper.tar").string());
    ASSERT_TRUE(f.has_value());
    raw = f->get();
    int64_t n = 0;
    ASSERT_TRUE(engine::UntarTo(*raw, unpacked.str(), n).has_value());
    // The metadata file, the database schema, the table schema and the two chunks.
    EXPECT_EQ(n, 5);
  }
  EXPECT_EQ(testutil::ReadFile(unpacked.path() / "shop.orders.00001.sql"),
            "INSERT INTO `orders` VALUES (3);\n");
  EXPECT_FALSE(fs::exists(dump)) << "the dump folder is removed after packing";
  // The option file holds the password in the mydumper group and is gone after the backup.
  for (const auto& e : fs::directory_iterator(work_.path() / "tmp")) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".cnf")));
  }
  std::string log = Log();
  // The script's standard output reaches the task log with the prefix given to RunCmd.
  EXPECT_THAT(log, HasSubstr("[mydumper] Finished dump"));
  EXPECT_THAT(log, HasSubstr("Packing the dump directory into mydumper.tar"));
}

TEST_F(MydumperFakeTest, OlderReleaseWithoutDefaultsFile) {
  // A help text without --defaults-file, --rows, --trx-tables or a compression word.
  const std::string help =
      "  -h, --host  The host\n  -u, --user  Username\n  -t, --threads  Threads\n  --ssl  Connect using SSL\n"
      "  -c, --compress  Compress output files\n  --trx-consistency-only  Transactional consistency only\n";
  // The help offers "--ssl" but no "--ssl-mode", so disabled must add no TLS argument.
  spec_.server.tls_mode = "disabled";
  spec_.job.threads = 0;
  // Must suppress compression although the help offers "--compress".
  spec_.job.compression = "none";
  spec_.job.options.lock_mode = "AUTO";
  auto r = Run("mydumper 0.9.5, built against MySQL 5.7.21", help);
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << Log();
  auto args = Args();
  const std::string dump = (work_.path() / "tmp" / "mydumper").string();
  // Connection data is spelled out, 0 threads become 4, and AUTO sends no lock option. With no
  // excluded tables the pattern ends after the database part.
  EXPECT_THAT(args,
              ElementsAreArray(std::vector<std::string>{
                  "--user=backup", "--host=127.0.0.1", "--port=3306", "--outputdir=" + dump, "--threads=4",
                  "--verbose=3", "--trx-consistency-only", R"(--regex=^(?=(?:shop|empty|lost)\.))"}));
}

// The blocks run in order on one fixture, so a later run also shows that Mydumper copes with the
// dump folder an earlier failure left behind.
TEST_F(MydumperFakeTest, Failures) {
  {
    fakes::ScopedEnv no_metadata("BRV_FAKE_NO_METADATA", "1");
    auto r = Run(fakes::kMydumper016Version, fakes::kMydumper016Help);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "mydumper did not write a metadata file — the dump is incomplete");
    // The metadata check comes before the sink file is created, so nothing may show up there.
    EXPECT_TRUE(sink_.Files().empty());
  }
  {
    // A plain success between the failures proves that the variable above no longer acts and that
    // the existing folder is accepted.
    auto r = Run(fakes::kMydumper016Version, fakes::kMydumper016Help);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  {
    fakes::ScopedEnv fail("BRV_FAKE_FAIL", "1");
    auto r = Run(fakes::kMydumper016Version, fakes::kMydumper016Help);
    ASSERT_FALSE(r.has_value());
    // The script exits with 3 and its error text becomes part of the message.
    EXPECT_EQ(r.error().Message(), "mydumper: exit status 3: no output folder");
  }
  // Extra arguments that would write elsewhere or read other options are refused before the
  // tool starts.
  for (const std::string extra : {"--outputdir=/nonexistent/place", "-o /var/lib/brevane", "--logfile /tmp/x",
                                  "--defaults-file=/tmp/x.cnf", "--exec=id"}) {
    // Earlier runs left this record, so it has to go before its absence can prove that the script
    // did not start.
    fs::remove(tool_.string() + ".args");
    spec_.job.options.extra_args = extra;
    auto r = Run(fakes::kMydumper016Version, fakes::kMydumper016Help);
    ASSERT_FALSE(r.has_value()) << extra;
    EXPECT_THAT(r.error().Message(), HasSubstr("is not allowed: option")) << extra;
    EXPECT_FALSE(fs::exists(tool_.string() + ".args")) << extra;
  }
  // The arguments are checked before the databases, so a refused one left here would hide the
  // error expected next.
  spec_.job.options.extra_args.clear();
  {
    spec_.databases.clear();
    auto r = Run(fakes::kMydumper016Version, fakes::kMydumper016Help);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "no databases to back up");
  }
}

}  // namespace
}  // namespace brevane::mysql
