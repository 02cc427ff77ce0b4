/*
 * Runs tables of extra-argument texts through CheckExtraArgs, and ready-split argument lists
 * through CheckToolArgs, and checks which are refused and which option the error blames. The first
 * table covers options that write or load files, the second PostgreSQL options that change the
 * backup itself; the two groups carry different reasons in the error. A row with an empty option
 * must pass, so one loop tests both refusals and false alarms. No tool is started: the paths in
 * the rows are only text.
 */
#include "internal/engine/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brevane::engine {
namespace {

using ::testing::HasSubstr;

// The error must name the option as the deny list spells it, not as the user typed it: "--res",
// "--result_file" and "--loose-result-file" are all reported as "--result-file". A short option is
// reported in its short form, so "-r" does not become "--result-file".
TEST(ExtraArgsTest, RefusesOptionsThatWriteOrLoadFiles) {
  struct Case {
    std::string method;
    std::string extra;
    std::string option;  // the option the error names; empty when the text is allowed
  };
  // Short options are read letter by letter until one takes a value. In "-qr/tmp/x" the q takes
  // none, so r is reached and refused with "/tmp/x" as its value. In "-uroot" the u takes the
  // rest, so the r of "root" is no option and the text passes.
  const std::vector<Case> cases = {
      {"mysqldump", "--result-file=/var/lib/brevane/brevane.db", "--result-file"},
      {"mysqldump", "--result-file /tmp/x", "--result-file"},
      {"mysqldump", "--res=/tmp/x", "--result-file"},
      {"mysqldump", "--result_file=/tmp/x", "--result-file"},
      {"mysqldump", "--loose-result-file=/tmp/x", "--result-file"},
      {"mysqldump", "-r /tmp/x", "-r"},
      {"mysqldump", "-r/tmp/x", "-r"},
      {"mysqldump", "-qr/tmp/x", "-r"},
      {"mysqldump", "--skip-comments --tab=/tmp", "--tab"},
      {"mysqldump", "-T /tmp", "-T"},
      {"mysqldump", "--defaults-file=/etc/shadow", "--defaults-file"},
      {"mysqldump", "--defaults-extra-file=/tmp/my.cnf", "--defaults-extra-file"},
      {"mysqldump", "--defaults-group-suffix=_x", "--defaults-group-suffix"},
      {"mysqldump", "--plugin-dir=/tmp/evil", "--plugin-dir"},
      {"mysqldump", "--plugin_dir /tmp/evil", "--plugin-dir"},
      {"mysqldump", "--default-auth=evil", "--default-auth"},
      {"mysqldump", "--log-error=/var/lib/brevane/master.key", "--log-error"},
      {"mysqldump", "--debug=d:o,/tmp/trace", "--debug"},
      {"mysqldump", "-#d:o,/tmp/trace", "-#"},
      {"mysqldump", "--character-sets-dir=/tmp", "--character-sets-dir"},
      {"mydumper", "--outputdir=/var/lib/brevane", "--outputdir"},
      {"mydumper", "-o /var/lib/brevane", "-o"},
      {"mydumper", "--logfile /tmp/x", "--logfile"},
      {"mydumper", "-L/tmp/x", "-L"},
      {"mydumper", "--defaults-file=/tmp/x", "--defaults-file"},
      {"mydumper", "--config=/tmp/x", "--config"},
      {"mydumper", "--exec='sh -c id'", "--exec"},
      {"mydumper", "--out /tmp", "--outputdir"},
      {"physical", "--target-dir=/tmp/x", "--target-dir"},
      {"pg_dump", "--file=/tmp/x", "--file"},
      {"pg_dump", "-f /tmp/x", "-f"},
      {"pg_basebackup", "-D /tmp/x", "-D"},
      {"unknown", "--result-file=/tmp/x", "--result-file"},
      // Allowed: the tools' ordinary switches, values that merely contain a denied letter, and
      // letters that are harmless for this tool.
      {"mysqldump", "--skip-extended-insert --order-by-primary", ""},
      {"mysqldump", "--where='id > 5' --max-allowed-packet=512M", ""},
      {"mysqldump", "-uroot -hdbhost", ""},
      {"mysqldump", "--tables --routines", ""},
      {"mydumper", "-r 100000 --rows=100000 --chunk-filesize 64", ""},
      {"mydumper", "--long-query-guard 120 -e", ""},
      {"pg_dump", "--no-owner --exclude-table=audit", ""},
      {"mysqldump", "", ""},
  };
  for (const Case& c : cases) {
    auto st = CheckExtraArgs(c.method, c.extra);
    if (c.option.empty()) {
      // The message after << is evaluated only when the expectation fails, which is exactly when
      // st holds an error to read.
      EXPECT_TRUE(st.has_value()) << c.method << " " << c.extra << ": " << st.error().Message();
      continue;
    }
    // ASSERT, because the lines below read st.error(), which needs a refusal. It ends the whole
    // test, so rows after the first wrongly allowed one are not reported.
    ASSERT_FALSE(st.has_value()) << c.method << " " << c.extra;
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kInvalid);
    // The words after the option name pin its end: "option --debug writes" would not match an
    // error that blamed a longer name starting with "--debug".
    EXPECT_THAT(st.error().Message(), HasSubstr("option " + c.option + " writes or loads files")) << c.extra;
    EXPECT_THAT(st.error().Message(), HasSubstr("is not allowed")) << c.extra;
  }
}

TEST(ExtraArgsTest, RefusesPostgreSQLOptionsThatChangeWhatTheBackupIs) {
  struct Case {
    std::string method;
    std::string extra;
    std::string option;  // empty when allowed
  };
  // Both the short and long forms are listed because each must be refused under its own name. "-Pv
  // -R" shows that a harmless cluster does not end the check, and "-r 32M" passes here although
  // mysqldump's -r is refused.
  const std::vector<Case> cases = {
      {"pg_basebackup", "-R", "-R"},
      {"pg_basebackup", "--write-recovery-conf", "--write-recovery-conf"},
      {"pg_basebackup", "--write-rec", "--write-recovery-conf"},
      {"pg_basebackup", "-Pv -R", "-R"},
      {"pg_basebackup", "--format=plain", "--format"},
      {"pg_basebackup", "-Fp", "-F"},
      {"pg_basebackup", "--wal-method=none", "--wal-method"},
      {"pg_basebackup", "-X none", "-X"},
      {"pg_basebackup", "--compress=gzip:9", "--compress"},
      {"pg_basebackup", "-Z 5", "-Z"},
      {"pg_basebackup", "-z", "-z"},
      {"pg_basebackup", "--gzip", "--gzip"},
      {"pg_dump", "--format=plain", "--format"},
      {"pg_dump", "-Fc", "-F"},
      {"pg_dump", "--compress=9", "--compress"},
      {"pg_dump", "-Z9", "-Z"},
      // Allowed: switches that leave the backup's shape alone.
      {"pg_basebackup", "--max-rate=32M --progress", ""},
      {"pg_basebackup", "-r 32M -P", ""},
      {"pg_dump", "--no-comments --lock-wait-timeout=10s", ""},
  };
  for (const Case& c : cases) {
    auto st = CheckExtraArgs(c.method, c.extra);
    if (c.option.empty()) {
      EXPECT_TRUE(st.has_value()) << c.method << " " << c.extra << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.method << " " << c.extra;
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kInvalid);
    // The reason is matched too, so an option filed under "writes or loads files" by mistake fails
    // here even though it is still refused.
    EXPECT_THAT(st.error().Message(), HasSubstr("option " + c.option + " changes what the backup is"))
        << c.extra;
  }
}

// CheckToolArgs takes a program name and arguments already split, so a value may stand in an
// element of its own, as in {"-r", "5000"}.
TEST(ExtraArgsTest, ToolNamesAndTheUnionOfAllTools) {
  // mydumper's -r is --rows, mysqldump's is --result-file.
  EXPECT_TRUE(CheckToolArgs("mydumper", {"-r", "5000"}).has_value());
  // The MariaDB program name must select the same meaning of -r as mysqldump; the mydumper meaning
  // would let this file path through.
  EXPECT_FALSE(CheckToolArgs("mariadb-dump", {"-r", "/tmp/x"}).has_value());
  // An unknown tool gets every list.
  EXPECT_FALSE(CheckToolArgs("other", {"-o", "/tmp"}).has_value());
  EXPECT_FALSE(CheckToolArgs("other", {"--outputdir=/tmp"}).has_value());
  // Getting every tool's list does not mean refusing everything: a switch on none of the lists
  // still passes for an unknown tool.
  EXPECT_TRUE(CheckToolArgs("other", {"--single-transaction"}).has_value());
  // A harmless argument in front must not stop the check, and the error quotes the offending
  // argument whole, value included.
  auto st = CheckToolArgs("mysqldump", {"--quick", "--result-file=/x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("extra argument \"--result-file=/x\" is not allowed"));
}

}  // namespace
}  // namespace brevane::engine
