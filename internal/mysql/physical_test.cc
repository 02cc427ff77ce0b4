// The physical backup's options, command lines and checkpoint reading, and the XtraBackup branch
// with small stand-ins of xtrabackup and xbstream (they print the real tools' version line and the
// help lines that matter, record their arguments, and write what a run of the real tool leaves).

#include "internal/mysql/physical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/mysql/backup_fakes_test.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::mysql {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Checks how backup options, command lines and results are built, and runs the MySQL branch of
// backup and restore against shell scripts instead of real tools. The first tests pass values in
// and compare argument lists, JSON or meta. The fixture's scripts append their arguments to one
// calls file, which the tests read back as the record of what was run. Backups go through Physical
// into a directory sink and must end either in one stored file or in an empty folder. Scripts have
// to be added before the step that runs them.
constexpr const char* kXtraVersion =
    "xtrabackup version 8.0.35-30 based on MySQL server 8.0.35 Linux (x86_64) (revision id: 6beb4b49)";
// The first line repeats kXtraVersion word for word, so change the two together.
constexpr const char* kXtraHelp =
    R"(xtrabackup version 8.0.35-30 based on MySQL server 8.0.35 Linux (x86_64) (revision id: 6beb4b49)
Open source backup tool for InnoDB and XtraDB
Usage: xtrabackup [--defaults-file=#] [--backup | --prepare | --copy-back | --move-back] [OPTIONS]
  --target-dir=name   destination directory
  --extra-lsndir=name (for --backup): save an extra copy of the xtrabackup_checkpoints file in this directory.
  --incremental-lsn=name
  --apply-log-only    stop recovery process not to progress LSN after applying log when prepare.
  --parallel=#        Number of threads to use for parallel datafiles transfer.
  --use-memory=#      The value is used in place of innodb_buffer_pool_size.)";
constexpr const char* kXbstreamVersion = "xbstream  Ver 8.0.35-30 for Linux (x86_64) (revision id: 6beb4b49)";
constexpr const char* kXbstreamHelp = R"(xbstream  Ver 8.0.35-30 for Linux (x86_64) (revision id: 6beb4b49)
Usage: xbstream -c [OPTIONS...] FILES...    # stream specified files to standard output.
       xbstream -x [OPTIONS...]             # extract files from the stream.
  -x, --extract       Extract to disk files from the stream on standard input.
  -C, --directory=name
                      Change the current directory to the specified one before
                      streaming or extracting.
  -p, --parallel=#    Number of worker threads for reading / writing.)";

// Thread count 0 exercises the default, and the table count of 3 is looked for again in the
// result. The password contains blanks, and the backup test searches the recorded arguments for
// it. Callers get their own copy and may change it freely.
engine::BackupSpec XtraSpec() {
  engine::BackupSpec spec;
  spec.flavor = "mysql";
  spec.server.name = "db";
  spec.server.host = "127.0.0.1";
  spec.server.port = 3306;
  spec.server.username = "backup";
  spec.server.password = "pw with blank";
  spec.job.method = "physical";
  spec.job.threads = 0;
  dbconn::DBInfo a;
  a.name = "shop";
  a.tables = 3;
  spec.databases = {a};
  return spec;
}

TEST(PhysicalOptionsTest, FromTheRequestAndIntoArguments) {
  engine::BackupSpec spec = XtraSpec();
  spec.server.datadir = "/var/lib/mysql";
  spec.job.options.ftwrl_wait_timeout = 30;
  spec.job.options.slave_info = true;
  spec.job.options.safe_slave_backup = true;
  // The text is split as a shell would do it: the quotes go away and the blank inside them stays,
  // so this yields two arguments, the second being "--tables=a b".
  spec.job.options.extra_args = "--compress-threads=2 '--tables=a b'";
  spec.incremental_lsn = "12345";
  engine::PhysicalOptions o = PhysicalOptionsFor(spec, true);
  EXPECT_EQ(o.tool, "xtrabackup");
  EXPECT_EQ(o.parallel, 4);  // threads 0 means 4
  EXPECT_TRUE(o.low_priority);
  EXPECT_THAT(o.ToolGroups(), ElementsAre("xtrabackup"));
  // ElementsAre fixes the order too: the extra arguments come last, after the switches made from
  // the options. The low_priority switch is set above but adds no argument.
  EXPECT_THAT(
      o.Args("/t", "/l"),
      ElementsAre("--backup", "--stream=xbstream", "--target-dir=/t", "--extra-lsndir=/l", "--parallel=4",
                  "--datadir=/var/lib/mysql", "--ftwrl-wait-timeout=30", "--slave-info",
                  "--safe-slave-backup", "--incremental-lsn=12345", "--compress-threads=2", "--tables=a b"));

  nlohmann::ordered_json j = o;
  // An ordered_json keeps the order in which keys were added, so the exact text can be compared.
  // Here low_priority does appear, unlike in the arguments.
  EXPECT_EQ(j.dump(),
            R"({"tool":"xtrabackup","datadir":"/var/lib/mysql","parallel":4,"incremental_lsn":"12345",)"
            R"("ftwrl_wait_timeout":30,"slave_info":true,"safe_slave_backup":true,)"
            R"("extra_args":["--compress-threads=2","--tables=a b"],"low_priority":true})");
  // The defaulted comparison covers all fields, so a field lost on the way through JSON makes this
  // fail.
  EXPECT_EQ(j.get<engine::PhysicalOptions>(), o);

  // A MariaDB full backup; an agent request without "parallel" runs one thread.
  spec.flavor = "mariadb";
  // Resetting the job clears the switches and extra arguments set above, so the fields at their
  // defaults must vanish from both the arguments and the JSON.
  spec.job = {};
  spec.job.threads = 3;
  spec.incremental_lsn.clear();
  spec.server.datadir.clear();
  o = PhysicalOptionsFor(spec, false);
  EXPECT_EQ(o.tool, "mariabackup");
  EXPECT_THAT(o.ToolGroups(), ElementsAre("mariabackup", "mariadb-backup"));
  EXPECT_THAT(o.Args("/t", "/l"), ElementsAre("--backup", "--stream=xbstream", "--target-dir=/t",
                                              "--extra-lsndir=/l", "--parallel=3"));
  EXPECT_EQ(nlohmann::ordered_json(o).dump(), R"({"tool":"mariabackup","parallel":3})");
  auto parsed = nlohmann::ordered_json::parse(R"({"tool":"mariabackup","parallel":"9","slave_info":1})")
                    .get<engine::PhysicalOptions>();
  EXPECT_EQ(parsed.parallel, 0);  // wrong types are left at their defaults
  EXPECT_FALSE(parsed.slave_info);
  // Index 4 follows --backup, --stream, --target-dir and --extra-lsndir. A parallel of 0 becomes 1
  // here, whereas PhysicalOptionsFor turns 0 threads into 4.
  EXPECT_THAT(parsed.Args("/t", "/l")[4], "--parallel=1");
}

// A line is split at its first equals sign and both sides are trimmed, so "k = a = b" gives "a =
// b". The line without an equals sign is dropped, and to_lsn ends as 100, not 99.
TEST(PhysicalOptionsTest, ParseKV) {
  EXPECT_EQ(
      ParseKV(
          "backup_type = full-backuped\nfrom_lsn = 0\n to_lsn=  99 \nnoise line\nto_lsn = 100\nk = a = b\n"),
      (std::map<std::string, std::string>{
          {"backup_type", "full-backuped"}, {"from_lsn", "0"}, {"to_lsn", "100"}, {"k", "a = b"}}));
}

TEST(PhysicalOptionsTest, ResultFromTheCheckpointFiles) {
  const std::string cp = "backup_type = incremental\nfrom_lsn = 100\nto_lsn = 200\nlast_lsn = 210\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want;  // the meta as JSON, or the error
  };
  // The separate binlog info file wins over the binlog_pos line: the first case takes position
  // 157, not 4, and keeps the line's text as binlog_info. Its GTID fields are joined with one
  // blank, while a GTID from the info file loses its blanks. A position such as x12 leaves
  // binlog_pos out but keeps the file name. The three LSN keys and backup_type are present even
  // when empty.
  const std::vector<Case> cases = {
      {"binlog info with a GTID over several fields",
       {{"xtrabackup_checkpoints", cp},
        {"xtrabackup_info", "tool_version = 8.0.35\nbinlog_pos = filename 'b.1', position '4'\n"},
        {"xtrabackup_binlog_info", "mysql-bin.000003\t157\tuuid:1-5,\nuuid2:1-3\n"}},
       R"({"backup_type":"incremental","binlog_file":"mysql-bin.000003","binlog_info":"filename 'b.1', position '4'",)"
       R"("binlog_pos":157,"from_lsn":"100","gtid":"uuid:1-5, uuid2:1-3","last_lsn":"210","to_lsn":"200",)"
       R"("tool":"v","tool_version":"8.0.35"})"},
      {"position from the info file, GTID without blanks",
       {{"mariadb_backup_checkpoints", cp},
        {"mariadb_backup_info",
         "binlog_pos = filename 'mysql-bin.000007', position '342', GTID of the last change '0-1-5, "
         "1-2-3'\n"}},
       R"({"backup_type":"incremental","binlog_file":"mysql-bin.000007","binlog_info":"filename 'mysql-bin.000007', )"
       R"(position '342', GTID of the last change '0-1-5, 1-2-3'","binlog_pos":342,"from_lsn":"100",)"
       R"("gtid":"0-1-5,1-2-3","last_lsn":"210","to_lsn":"200","tool":"v"})"},
      {"a position that is no number",
       {{"xtrabackup_checkpoints", "to_lsn = 5\n"}, {"xtrabackup_binlog_info", "bin.9 x12\n"}},
       R"({"backup_type":"","binlog_file":"bin.9","from_lsn":"","last_lsn":"","to_lsn":"5","tool":"v"})"},
      {"no position at all",
       {{"xtrabackup_checkpoints", "to_lsn = 5\n"}},
       R"({"backup_type":"","from_lsn":"","last_lsn":"","to_lsn":"5","tool":"v"})"},
      {"an empty checkpoints file wins over the other tool's",
       {{"xtrabackup_checkpoints", ""}, {"mariadb_backup_checkpoints", cp}},
       "could not read the checkpoints file (extra-lsndir)"},
      {"no checkpoints file", {}, "could not read the checkpoints file (extra-lsndir)"},
  };
  // The environment holds a bare pointer to this logger, so the logger must outlive the calls
  // below.
  auto log = tasklog::Logger::WithoutFile();
  engine::Env env;
  env.log = log.get();
  for (const auto& c : cases) {
    auto r = PhysicalResult(env, XtraSpec(), "v", c.files);
    if (!r) {
      // Both outcomes share the want field: an unexpected error is compared with JSON text, and an
      // unexpected success with an error text, so either one fails.
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      continue;
    }
    // A plain json object sorts its keys by name, which is why the expected texts list them
    // alphabetically.
    nlohmann::json j(r->meta);
    EXPECT_EQ(j.dump(), c.want) << c.name;
    ASSERT_EQ(r->databases.size(), 1u);
    EXPECT_EQ(r->databases[0].tables, 3);
  }
  // The last two cases fail, so this line comes from a case before them and shows that a failed
  // result logs nothing after it. An absent from_lsn prints as empty.
  EXPECT_THAT(log->Tail(1), ElementsAre("LSN: from= to=5"));
}

// The tests share env_, which borrows the log and the tools by pointer; both are members and live
// as long as it does.
class XtraBackupFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = (work_.path() / "calls").string();
    log_ = tasklog::Logger::WithoutFile();
    tools_ = engine::NewTools(nullptr);
    env_ = fakes::MakeEnv(log_.get(), tools_.get(), (work_.path() / "tmp").string());
    fs::create_directories(env_.tmp_dir);
  }
  // xtrabackup: records its arguments; --backup writes a stream and the checkpoint files into the
  // --extra-lsndir folder and prints the given closing line.
  void AddXtra(const std::string& closing) {
    // The loop picks the folder out of --extra-lsndir and copies the option file while it still
    // exists. Without that folder, as in a prepare, no stream or checkpoint file is written. The
    // closing line goes to stderr because stdout carries the stream; it is put between single
    // quotes, so it must not contain one.
    tools_dir_.Add(
        "xtrabackup", kXtraVersion, kXtraHelp,
        "echo \"$*\" >> " + calls_ +
            "\n"
            "for a in \"$@\"; do case \"$a\" in --extra-lsndir=*) d=\"${a#--extra-lsndir=}\";; "
            "--defaults-extra-file=*) cp \"${a#--defaults-extra-file=}\" " +
            calls_ +
            ".cnf;; esac; done\n"
            "if [ -n \"$d\" ]; then printf 'XBSTREAM-DATA'; "
            "printf 'backup_type = full-backuped\\nfrom_lsn = 0\\nto_lsn = 777\\nlast_lsn = 780\\n' > "
            "\"$d/xtrabackup_checkpoints\"; "
            "printf 'mysql-bin.000002\\t1234\\n' > \"$d/xtrabackup_binlog_info\"; fi\n"
            "echo '" +
            closing + "' >&2\n");
  }
  // When no script has run there is no calls file, and the refusal test counts on getting an empty
  // text then.
  std::string Calls() { return testutil::ReadFile(calls_); }

  testutil::TempDir work_;
  fakes::FakeToolDir tools_dir_;
  std::string calls_;
  std::unique_ptr<tasklog::Logger> log_;
  std::unique_ptr<engine::Tools> tools_;
  engine::Env env_;
};

TEST_F(XtraBackupFakeTest, BackupStreamsIntoOneFileWithTheCheckpoints) {
  // The time in front shows that the completion text need not be the whole line.
  AddXtra("231217 10:00:00 completed OK!");
  engine::DirSink sink((work_.path() / "out").string(), fakes::Chain("none"));
  fs::create_directories(sink.Dir());
  auto r = Physical(env_, XtraSpec(), sink);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->meta["to_lsn"], "777");
  EXPECT_EQ(r->meta["binlog_pos"], 1234);
  EXPECT_EQ(r->meta["tool"], kXtraVersion);
  ASSERT_EQ(sink.Files().size(), 1u);
  // With the "none" chain the stored file must equal the script's output byte for byte.
  EXPECT_EQ(testutil::ReadFile(fs::path(sink.Dir()) / sink.Files()[0].name), "XBSTREAM-DATA");
  const std::string calls = Calls();
  EXPECT_THAT(calls, HasSubstr("--defaults-extra-file="));
  // The leading blank places these switches after the option-file argument, which MySQL tools
  // accept only in front. The newline at the end proves that nothing follows --parallel=4; the
  // spec has no data directory, so no --datadir appears.
  EXPECT_THAT(calls, HasSubstr(" --backup --stream=xbstream --target-dir=" + env_.tmp_dir +
                               "/xbtmp --extra-lsndir=" + env_.tmp_dir + "/lsn --parallel=4\n"));
  // The password reaches the tool through its own option-file section only.
  EXPECT_THAT(testutil::ReadFile(calls_ + ".cnf"), HasSubstr("[xtrabackup]"));
  EXPECT_THAT(calls, Not(HasSubstr("pw with blank")));
  // The option file is gone once the backup returns.
  for (const auto& e : fs::directory_iterator(env_.tmp_dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("conn-"));
}

// The script still writes its stream and checkpoint files and exits with 0, so the missing closing
// line is the sole reason for the failure.
TEST_F(XtraBackupFakeTest, WithoutTheCompletionLineTheFileIsAborted) {
  AddXtra("some other ending");
  engine::DirSink sink((work_.path() / "out").string(), fakes::Chain("none"));
  fs::create_directories(sink.Dir());
  auto r = Physical(env_, XtraSpec(), sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "xtrabackup did not report 'completed OK!' \xe2\x80\x94 the backup is invalid");
  EXPECT_TRUE(sink.Files().empty());
  EXPECT_TRUE(fs::is_empty(sink.Dir()));
}

TEST_F(XtraBackupFakeTest, ExtraArgumentsThatRedirectFilesAreRefused) {
  // This script would report success, so a failure below can only come from the check of the
  // arguments.
  AddXtra("completed OK!");
  engine::DirSink sink((work_.path() / "out").string(), fakes::Chain("none"));
  engine::BackupSpec spec = XtraSpec();
  spec.job.options.extra_args = "--defaults-file=/etc/other.cnf";
  auto r = Physical(env_, spec, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("is not allowed"));
  // No recorded call means that the refusal came before the tool was started for the backup.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(XtraBackupFakeTest, RemoteRunFailureCarriesTheToolsLastLines) {
  engine::DirSink sink((work_.path() / "out").string(), fakes::Chain("none"));
  fs::create_directories(sink.Dir());
  engine::BackupSpec spec = XtraSpec();
  // Setting remote replaces the local run, so no xtrabackup script is added in this test. The
  // callback writes backup bytes to one writer and the tool's messages to the other.
  spec.remote = [](const base::ContextPtr&, const engine::PhysicalOptions& o, base::Writer& stream,
                   base::Writer& log) -> base::Result<engine::RemoteBackup> {
    EXPECT_EQ(o.tool, "xtrabackup");
    (void)base::WriteString(stream, "partial");
    (void)base::WriteString(log, "line one\nInnoDB: cannot open ./ibdata1\n");
    return base::Fail(base::ErrorKind::kToolFailed, "exit status 1");
  };
  auto r = Physical(env_, spec, sink);
  ASSERT_FALSE(r.has_value());
  // The message is built from the tool's name, the callback's error and the logged lines joined
  // with a bar.
  EXPECT_EQ(r.error().Message(), "xtrabackup: exit status 1: line one | InnoDB: cannot open ./ibdata1");
  EXPECT_TRUE(fs::is_empty(sink.Dir()));
  EXPECT_THAT(log_->Tail(10), ::testing::Contains(HasSubstr("<tmp>")));

  spec.remote = [](const base::ContextPtr&, const engine::PhysicalOptions&, base::Writer& stream,
                   base::Writer& log) -> base::Result<engine::RemoteBackup> {
    (void)base::WriteString(stream, "XB");
    (void)base::WriteString(log, "completed OK!\n");
    // The checkpoint files and the version come back in the return value instead of from a local
    // folder. The completion line was written to the log first, as a local tool would print it.
    return engine::RemoteBackup{{{"xtrabackup_checkpoints", "to_lsn = 9\n"}}, "agent tool 1.0"};
  };
  // The sink of the aborted run is used again, so an abort must leave it able to take a new file.
  auto ok = Physical(env_, spec, sink);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->meta["tool"], "agent tool 1.0");
  EXPECT_EQ(ok->meta["to_lsn"], "9");
}

TEST_F(XtraBackupFakeTest, RestoreStepsUseThePerconaToolsAndTheirSwitches) {
  // Each script puts its own name in front, since both write to one calls file and the order
  // across the tools is compared.
  tools_dir_.Add("xtrabackup", kXtraVersion, kXtraHelp,
                 "echo \"xtrabackup $*\" >> " + calls_ + "\necho 'completed OK!' >&2\n");
  // Reading stdin to its end keeps the side that feeds the stream from writing into a closed pipe.
  tools_dir_.Add("xbstream", kXbstreamVersion, kXbstreamHelp,
                 "echo \"xbstream $*\" >> " + calls_ + "\ncat >/dev/null\n");
  auto in = base::StringReader("stream");
  // The parent folder x does not exist yet, so unpacking has to create the whole path.
  const std::string dest = (work_.path() / "x" / "full").string();
  ASSERT_TRUE(ExtractXbstream(env_, "mysql", *in, dest, 4).has_value());
  EXPECT_TRUE(fs::is_directory(dest));
  // The mask drops bits outside the owner, group and other permissions, such as an inherited
  // set-group-ID bit.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0750));
  auto in1 = base::StringReader("stream");
  // Unpacks a second time into a folder that now exists. One thread leaves --parallel out, and the
  // first reader is used up, so a new one is needed.
  ASSERT_TRUE(ExtractXbstream(env_, "mysql", *in1, dest, 1).has_value());
  ASSERT_TRUE(Prepare(env_, "mysql", dest, "", true, "1G").has_value());
  ASSERT_TRUE(Prepare(env_, "mysql", dest, "/b/inc01", false, "").has_value());
  ASSERT_TRUE(CopyBack(env_, "mysql", dest, "/d", true, 4).has_value());
  ASSERT_TRUE(CopyBack(env_, "mysql", dest, "/d", false, 1).has_value());
  std::vector<std::string> lines;
  std::istringstream calls(Calls());
  for (std::string l; std::getline(calls, l);) lines.push_back(l);
  // The six calls appear in the order they were made. Optional switches show up only when asked
  // for: an empty memory gives no --use-memory, and move selects --move-back in place of
  // --copy-back.
  EXPECT_THAT(lines, ElementsAreArray({
                         "xbstream -x -C " + dest + " --parallel=4",
                         "xbstream -x -C " + dest,
                         "xtrabackup --prepare --target-dir=" + dest + " --apply-log-only --use-memory=1G",
                         "xtrabackup --prepare --target-dir=" + dest + " --incremental-dir=/b/inc01",
                         "xtrabackup --move-back --target-dir=" + dest + " --datadir=/d --parallel=4",
                         "xtrabackup --copy-back --target-dir=" + dest + " --datadir=/d",
                     }));

  // A prepare without the completion line fails; a missing xbstream names its package.
  tools_dir_.Add("xtrabackup", kXtraVersion, kXtraHelp, "echo 'InnoDB: error' >&2\n");
  // The script was replaced under a name that tools_ has already looked up for the steps above, so
  // it is refreshed before the next call.
  tools_->Refresh();
  // The script exits with 0, so the error must come from the missing completion line and not from
  // the exit status.
  auto st = Prepare(env_, "mysql", dest, "", false, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "xtrabackup --prepare did not report 'completed OK!'");
}

}  // namespace
}  // namespace brevane::mysql
