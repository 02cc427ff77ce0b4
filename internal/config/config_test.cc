/*
 * Checks the configuration against the real process environment and real files in a temporary
 * folder. The fixture saves the variables before a test and puts them back afterwards, so tests
 * can set them freely but must not run side by side in one process. Tables of cases cover
 * precedence, env file syntax and refused restore folders, and the precedence table walks the full
 * start-up sequence from Default to Normalize. Two tests also change the effective user or the
 * working folder, which the fixture does not restore, so they undo that themselves.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "internal/base/flags.h"
#include "internal/base/io.h"
#include "internal/execx/execx.h"
#include "tests/testutil.h"

// Declared by hand because POSIX leaves this to the program; TearDown walks it to find variables
// by prefix.
extern char** environ;

namespace brevane::config {
namespace {

using ::testing::HasSubstr;

// Keeps unset (nullopt) apart from set but empty, a difference LoadEnvFile depends on. The text is
// copied, so later changes to the environment do not affect it.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Every test starts without the variables it reads and ends with the environment as it found it.
class ConfigTest : public ::testing::Test {
 protected:
  // SetUp and TearDown both work from these names, so whatever a test does to one of them is
  // undone.
  static constexpr const char* kVars[] = {"BREVANE_LISTEN",      "BREVANE_DATA_DIR",   "BREVANE_BASE_URL",
                                          "BREVANE_TLS_CERT",    "BREVANE_TLS_KEY",    "BREVANE_TLS_AUTO",
                                          "BREVANE_TRUST_PROXY", "BREVANE_MASTER_KEY", "BREVANE_LOG_FILE",
                                          "BREVANE_RESTORE_DIRS",
                                          "ProgramData",         "XDG_DATA_HOME",      "HOME"};

  void SetUp() override {
    for (const char* v : kVars) {
      // Saved before the unset below, or the original value would be lost.
      saved_[v] = GetEnv(v);
      // HOME is only saved and stays set; a test that needs it changed or missing does so itself.
      if (std::string(v) != "HOME") ::unsetenv(v);
    }
  }
  // Also called by hand between the rows of PrecedenceTable, so it has to work more than once in a
  // test. A variable that was unset before is removed again rather than set to the empty text.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The variables the env file tests made up.
    std::vector<std::string> made;
    // The names are collected first and removed afterwards, because unsetenv shifts the entries of
    // environ and a walk in progress could skip some.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("CFGT_")) made.push_back(kv.substr(0, kv.find('=')));
    }
    for (const std::string& n : made) ::unsetenv(n.c_str());
  }

  // Filled by SetUp; nullopt marks a variable that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
  testutil::TempDir dir_;
};

TEST_F(ConfigTest, DefaultsLieInTheProgramRoot) {
  ::setenv("ProgramData", "/srv/programdata/", 1);
  // ProgramData was given with a trailing slash, so this also shows that joining leaves no double
  // slash.
  EXPECT_EQ(WindowsRoot(), "/srv/programdata/Brevane");
  EXPECT_EQ(DefaultEnvFile(), "/srv/programdata/Brevane/brevane.env");
  Config c = Default();
  EXPECT_EQ(c.listen, ":6369");
  EXPECT_EQ(c.data_dir, "/srv/programdata/Brevane/data");
  EXPECT_EQ(c.env_file, "/srv/programdata/Brevane/brevane.env");
  EXPECT_EQ(c.base_url, "");
  EXPECT_FALSE(c.tls_auto);
  EXPECT_FALSE(c.trust_proxy);
  EXPECT_FALSE(c.TLSEnabled());
  EXPECT_EQ(c.master_key, "");
  EXPECT_EQ(c.log_file, "");
}

TEST_F(ConfigTest, ProgramRootWithoutProgramData) {
  ::setenv("ProgramData", "", 1);  // empty counts as unset
  // This runs before the switch of user below, while a root process is still root.
  if (::geteuid() == 0) {
    EXPECT_EQ(WindowsRoot(), "/var/lib/brevane");
  }
  // The same process as an ordinary user: the user's data folder.
  bool switched = ::geteuid() == 0 && ::seteuid(65534) == 0;
  // An absent value means the variable is unset for that row, not empty.
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  // The rows go down the fallbacks in order: an absolute XDG folder, a relative one that is passed
  // over, HOME, and at last the account database. The last row holds where the account's home is
  // /nonexistent.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg/brevane"},
      {"relative/xdg", "/home/u", "/home/u/.local/share/brevane"},  // a relative XDG folder is invalid
      {std::nullopt, "/home/u/", "/home/u/.local/share/brevane"},
      {std::nullopt, std::nullopt, "/nonexistent/.local/share/brevane"},  // the account's home folder
  };
  for (const Case& c : cases) {
    // Both variables are set or removed for each row, since values from the row before, and HOME
    // from the outside, would otherwise still be there.
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // If the switch of user failed, the process is still root and WindowsRoot never looks at these
    // variables, so the row is not checked.
    if (::geteuid() != 0) {
      EXPECT_EQ(WindowsRoot(), c.want);
    }
  }
  // seteuid changed only the effective user, which is why the process may become root again.
  // Without this, later tests in the same process would run as the other user.
  if (switched) {
    ASSERT_EQ(::seteuid(0), 0);
  }
}

// Defaults < env file (only for variables not already set) < environment < flags, in the calling
// order of the program entry.
TEST_F(ConfigTest, PrecedenceTable) {
  // The member defaults describe a run with nothing configured, so a row names only what differs
  // from that.
  struct Want {
    std::string listen = ":6369";
    std::string data_dir = "";  // empty: the default
    std::string base_url = "";
    bool tls_auto = false;
    bool trust_proxy = false;
    bool tls_enabled = false;
    std::string master_key = "";
    std::string log_file = "";
    std::vector<std::string> restore_dirs = {};
  };
  // Without a file the row runs with no env file on disk, which LoadEnvFile must accept.
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    Want want;
  };
  // Normalize resolves a relative data directory against this same folder.
  std::string cwd = std::filesystem::current_path().string();
  // Some rows mix the layers within one result: the TLS row takes its key from the file and its
  // certificate from the environment, and only both together give TLS. In the row with an empty
  // BREVANE_LISTEN, the variable blocks the file's ":7001" but is too empty for ApplyEnv, so
  // ":6369" remains.
  const Case cases[] = {
      {"nothing at all", std::nullopt, {}, {}, {}},
      {"env file line with export, blanks and quotes",
       "  export BREVANE_LISTEN = \":7001\"  \n",
       {},
       {},
       {.listen = ":7001"}},
      {"environment beats env file",
       "BREVANE_LISTEN=:7001\n",
       {{"BREVANE_LISTEN", ":7002"}},
       {},
       {.listen = ":7002"}},
      {"an empty variable keeps the env file out and the default in",
       "BREVANE_LISTEN=:7001\n",
       {{"BREVANE_LISTEN", ""}},
       {},
       {}},
      {"flag beats environment and env file",
       "BREVANE_LISTEN=:7001\n",
       {{"BREVANE_LISTEN", ":7002"}},
       {"-listen", ":7003"},
       {.listen = ":7003"}},
      {"double-dash flag with =",
       std::nullopt,
       {{"BREVANE_LISTEN", ":7002"}},
       {"--listen=:7004"},
       {.listen = ":7004"}},
      {"switch word yes in any case with blanks",
       std::nullopt,
       {{"BREVANE_TLS_AUTO", " YeS "}},
       {},
       {.tls_auto = true, .tls_enabled = true}},
      {"switch with another word is off", "BREVANE_TLS_AUTO=1\n", {{"BREVANE_TLS_AUTO", "enabled"}}, {}, {}},
      {"switch flag beats the environment",
       std::nullopt,
       {{"BREVANE_TLS_AUTO", "off"}, {"BREVANE_TRUST_PROXY", "true"}},
       {"-tls-auto", "-trust-proxy=false"},
       {.tls_auto = true, .tls_enabled = true}},
      {"base URL loses trailing slashes from env and flag",
       std::nullopt,
       {{"BREVANE_BASE_URL", "https://b.example.com//"}},
       {},
       {.base_url = "https://b.example.com"}},
      {"base URL flag cleaned by Normalize",
       std::nullopt,
       {{"BREVANE_BASE_URL", "https://b.example.com"}},
       {"-base-url", "https://flag.example.com/"},
       {.base_url = "https://flag.example.com"}},
      {"certificate without key is no TLS", std::nullopt, {{"BREVANE_TLS_CERT", "/c.pem"}}, {}, {}},
      {"certificate and key are TLS",
       "BREVANE_TLS_KEY=/k.pem\n",
       {{"BREVANE_TLS_CERT", "/c.pem"}},
       {},
       {.tls_enabled = true}},
      {"relative data directory made absolute",
       std::nullopt,
       {{"BREVANE_DATA_DIR", "/from/env"}},
       {"-data-dir", "rel/./data/"},
       {.data_dir = cwd + "/rel/data"}},
      {"data directory from the env file, cleaned",
       "BREVANE_DATA_DIR='/srv/brv//data/'\n",
       {},
       {},
       {.data_dir = "/srv/brv/data"}},
      {"master key only from file or environment",
       "BREVANE_MASTER_KEY=a2V5\nBREVANE_LOG_FILE=/f.log\n",
       {{"BREVANE_LOG_FILE", "/e.log"}},
       {},
       {.master_key = "a2V5", .log_file = "/e.log"}},
      {"restore folders from the env file, split, trimmed and cleaned",
       "BREVANE_RESTORE_DIRS= /srv/restores/ ::/mnt/big//x/.. \n",
       {},
       {},
       {.restore_dirs = {"/srv/restores", "/mnt/big"}}},
      {"restore folders flag beats the environment",
       std::nullopt,
       {{"BREVANE_RESTORE_DIRS", "/env/r"}},
       {"-restore-dirs", "/flag/r"},
       {.restore_dirs = {"/flag/r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown comes first, so that SetUp saves the true outside values again. The other way round
    // it would save the previous row's variables as the originals.
    TearDown();
    SetUp();
    ::setenv("ProgramData", "/pd", 1);
    // Set before the file is loaded, since LoadEnvFile leaves existing variables alone: with
    // ":7002" here, the file's ":7001" never gets in.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    Config cfg = Default();
    cfg.env_file = (dir_ / "brevane.env").string();
    // The folder is shared by all rows, so the file of the previous row must go before a row
    // without one.
    std::filesystem::remove(cfg.env_file);
    if (c.file) testutil::WriteFile(cfg.env_file, *c.file);
    ASSERT_TRUE(LoadEnvFile(cfg.env_file));
    cfg.ApplyEnv();
    base::FlagSet fs("serve");
    // Plays the part of the flag that the program entry adds itself; it shares the flag set with
    // those from BindFlags.
    std::string config_flag = cfg.env_file;
    fs.String("config", &config_flag, "env file (KEY=VALUE)");
    cfg.BindFlags(fs);
    // Parsed after ApplyEnv, so that flags overwrite the variables, and before Normalize, so that
    // values from flags are cleaned as well.
    auto parsed = fs.Parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    ASSERT_TRUE(cfg.Normalize());
    EXPECT_EQ(cfg.listen, c.want.listen);
    // An empty expectation stands for the default below the ProgramData folder set above.
    EXPECT_EQ(cfg.data_dir, c.want.data_dir.empty() ? "/pd/Brevane/data" : c.want.data_dir);
    EXPECT_EQ(cfg.base_url, c.want.base_url);
    EXPECT_EQ(cfg.tls_auto, c.want.tls_auto);
    EXPECT_EQ(cfg.trust_proxy, c.want.trust_proxy);
    EXPECT_EQ(cfg.TLSEnabled(), c.want.tls_enabled);
    EXPECT_EQ(cfg.master_key, c.want.master_key);
    EXPECT_EQ(cfg.log_file, c.want.log_file);
    EXPECT_EQ(cfg.RestoreDirs(), c.want.restore_dirs);
  }
}

// A restore folder must be named absolutely and may not be the whole machine; a refusal leaves the
// rest of the configuration as it was.
TEST_F(ConfigTest, RestoreFoldersThatOpenTooMuchAreRefused) {
  // The messages quote the cleaned folder, so "./r" is reported as "r". The third row passes
  // "/srv/r" and then fails on its second entry, which shows that each entry is checked.
  struct Case {
    std::string dirs, error;
  } cases[] = {
      {"/srv/r:relative/r", "restore folder relative/r is not an absolute path"},
      {"/", "restore folder / would open every folder of the machine"},
      {"/srv/r: //.. ", "restore folder / would open every folder of the machine"},
      {"./r", "restore folder r is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirs);
    Config cfg;
    // A successful Normalize would turn this into an absolute path, so finding "rel" afterwards
    // shows that the refusal came first.
    cfg.data_dir = "rel";
    cfg.restore_dirs = c.dirs;
    auto st = cfg.Normalize();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(cfg.data_dir, "rel");
  }
  // The counterpart: an ordinary absolute folder is accepted, so the refusals above are due to the
  // folders themselves.
  Config ok;
  ok.data_dir = "/d";
  ok.restore_dirs = "/srv/r";
  EXPECT_TRUE(ok.Normalize());
}

// The rows' lines are written to one file and loaded in one go, so a row can depend on those above
// it, as the two CFGT_DUP rows do.
TEST_F(ConfigTest, EnvFileLineRules) {
  struct Case {
    std::string line;
    std::string key;
    std::optional<std::string> want;  // nullopt: the line sets nothing
  };
  // In the CFGT_INNER row the value starts and ends with a double quote, so just that outer pair
  // goes and a"b is left. In the exportCFGT_NOEXPORT row no blank follows "export", so the word
  // stays part of the key.
  const Case cases[] = {
      {"CFGT_PLAIN=value", "CFGT_PLAIN", "value"},
      {" \t CFGT_SPACED = spaced value \t", "CFGT_SPACED", "spaced value"},
      {"export CFGT_EXPORT=\"quoted\"", "CFGT_EXPORT", "quoted"},
      {"export  CFGT_EXPORT2=x", "CFGT_EXPORT2", "x"},
      {"exportCFGT_NOEXPORT=x", "exportCFGT_NOEXPORT", "x"},
      {"CFGT_SINGLE='two words'", "CFGT_SINGLE", "two words"},
      {"CFGT_ONE_END=\"one end", "CFGT_ONE_END", "\"one end"},
      {"CFGT_LONE_QUOTE='", "CFGT_LONE_QUOTE", "'"},
      {"CFGT_MIXED=\"mixed'", "CFGT_MIXED", "\"mixed'"},
      {"CFGT_EMPTY_QUOTES=\"\"", "CFGT_EMPTY_QUOTES", ""},
      {"CFGT_EMPTY=", "CFGT_EMPTY", ""},
      {"CFGT_INNER=\"a\"b\"", "CFGT_INNER", "a\"b"},
      {"CFGT_NO_ESCAPES=\"with \\n and \\\" inside\"", "CFGT_NO_ESCAPES", "with \\n and \\\" inside"},
      {"CFGT_EQUALS=a=b=c", "CFGT_EQUALS", "a=b=c"},
      {"CFGT_HASH=value # not a comment", "CFGT_HASH", "value # not a comment"},
      {"# CFGT_COMMENT=x", "CFGT_COMMENT", std::nullopt},
      {"   # CFGT_INDENTED=x", "CFGT_INDENTED", std::nullopt},
      {"CFGT_NO_EQUALS", "CFGT_NO_EQUALS", std::nullopt},
      {"\xEF\xBB\xBF"
       "CFGT_BOM=bom",
       "CFGT_BOM", "bom"},
      {"CFGT_CRLF=crlf\r", "CFGT_CRLF", "crlf"},
      {"=no key", "", std::nullopt},
      {"CFGT_DUP=first", "CFGT_DUP", "first"},
      {"CFGT_DUP=second", "CFGT_DUP", "first"},  // the first line set it, so it is no longer unset
      {"CFGT_PRESET=from file", "CFGT_PRESET", "from the environment"},
      {"CFGT_PRESET_EMPTY=from file", "CFGT_PRESET_EMPTY", ""},
      {"CFGT_UTF8=caf\xc3\xa9 \xe2\x82\xac", "CFGT_UTF8", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  ::setenv("CFGT_PRESET", "from the environment", 1);
  ::setenv("CFGT_PRESET_EMPTY", "", 1);
  std::string file;
  for (const Case& c : cases) file += c.line + "\n";
  // The last line has no line break on purpose: it is applied only after the read loop, from what
  // is left in the buffer.
  file += "\n   \n# trailing comment\nCFGT_LAST=no final line break";
  auto path = dir_ / "brevane.env";
  testutil::WriteFile(path, file);
  ASSERT_TRUE(LoadEnvFile(path.string()));
  for (const Case& c : cases) {
    // The line without a key has no variable to look up; it only has to leave the lines after it
    // unharmed.
    if (c.key.empty()) continue;
    EXPECT_EQ(GetEnv(c.key.c_str()), c.want) << c.line;
  }
  EXPECT_EQ(GetEnv("CFGT_LAST"), "no final line break");
}

TEST_F(ConfigTest, EnvFileErrors) {
  // A missing file is no error.
  EXPECT_TRUE(LoadEnvFile((dir_ / "missing.env").string()));

  // An unreadable file: the error names it, and no variable is changed.
  ::setenv("BREVANE_LISTEN", ":1111", 1);
  // A folder can be opened for reading, but reading it fails, so the message begins with "read"
  // and not "open".
  auto folder = LoadEnvFile(dir_.str());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), fmt::format("read {}: is a directory", dir_.str()));
  EXPECT_EQ(GetEnv("BREVANE_LISTEN"), ":1111");

  // A line over 64 KiB ends the reading; what came before stays applied, nothing after it is read.
  auto path = dir_ / "long.env";
  // The second line has 10 characters up to the "=", 65536 after it and a line break, 65547 bytes
  // in all. It is also longer than one read block, so it is measured only once its two parts are
  // joined in the buffer.
  testutil::WriteFile(path, "CFGT_BEFORE=1\nCFGT_LONG=" + std::string(65536, 'x') + "\nCFGT_AFTER=3\n");
  auto longline = LoadEnvFile(path.string());
  ASSERT_FALSE(longline);
  // One line was finished before the failure, so the number reported is 2, counted from 1.
  EXPECT_EQ(longline.error().Message(), "line 2 is longer than 65536 bytes");
  EXPECT_EQ(GetEnv("CFGT_BEFORE"), "1");
  EXPECT_EQ(GetEnv("CFGT_LONG"), std::nullopt);
  // This line reaches the buffer in the same read as the end of the long one, but the error
  // returns before it is applied.
  EXPECT_EQ(GetEnv("CFGT_AFTER"), std::nullopt);

  // A line of exactly 65536 bytes with its line break is still read.
  std::string at_limit = "CFGT_FITS=" + std::string(65536 - 11, 'y');
  // The 11 is the 10 characters of "CFGT_FITS=" and the line break, so the line comes to exactly
  // 65536 bytes. It fills one read block, and CFGT_NEXT arrives with the following read, into a
  // buffer that is empty again.
  testutil::WriteFile(path, at_limit + "\nCFGT_NEXT=ok\n");
  ASSERT_TRUE(LoadEnvFile(path.string()));
  EXPECT_EQ(GetEnv("CFGT_FITS")->size(), 65536u - 11);
  EXPECT_EQ(GetEnv("CFGT_NEXT"), "ok");
}

TEST_F(ConfigTest, BindFlagsDefinesTheServeFlags) {
  Config cfg = Default();
  cfg.listen = ":7000";  // the current value is what the flag shows as its default
  base::FlagSet fs("serve");
  cfg.BindFlags(fs);
  std::string usage = fs.Usage();
  // The text for -data-dir stops before its default, because that path depends on the user and the
  // environment of the run.
  for (const char* text : {
           "-listen string\n    \tlisten address (env BREVANE_LISTEN) (default \":7000\")",
           "-data-dir string\n    \tdata directory (env BREVANE_DATA_DIR) (default ",
           "-base-url string\n    \tpublic base URL, e.g. https://",
           " (env BREVANE_BASE_URL)\n",
           "-tls-cert string\n    \tTLS certificate file (env BREVANE_TLS_CERT)\n",
           "-tls-key string\n    \tTLS key file (env BREVANE_TLS_KEY)\n",
           "-tls-auto\n    \tserve HTTPS with an auto-generated self-signed certificate (env "
           "BREVANE_TLS_AUTO)\n",
           "-trust-proxy\n    \ttrust X-Forwarded-* headers from a reverse proxy on this machine (loopback) (env "
           "BREVANE_TRUST_PROXY)\n",
           "-trusted-proxies string\n    \ttrust X-Forwarded-* headers from these proxy addresses or networks, "
           "separated by commas (env BREVANE_TRUSTED_PROXIES)\n",
           "-log-file string\n    \talso write the log to this file, rotated at 20 MB (env "
           "BREVANE_LOG_FILE)\n",
           "-restore-dirs string\n    \tfurther folders for physical restores, separated by \":\" (env "
           "BREVANE_RESTORE_DIRS)\n",
       }) {
    EXPECT_THAT(usage, HasSubstr(text));
  }
  // There is no flag for the master key, so it never appears on a command line.
  auto st = fs.Parse({"-master-key", "x"});
  // An unknown flag has to fail the parsing, not be skipped.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "flag provided but not defined: -master-key");

  // A fresh Config and flag set, so that the values below can come only from this command line. It
  // mixes one and two dashes, and values after "=" with values as the next argument.
  base::FlagSet all("serve");
  Config c2;
  c2.BindFlags(all);
  ASSERT_TRUE(all.Parse({"-listen=:1", "--data-dir", "/d", "-base-url=https://u/", "-tls-cert", "/c",
                         "-tls-key", "/k", "-tls-auto", "--trust-proxy", "-log-file", "/l"}));
  EXPECT_EQ(c2.listen, ":1");
  EXPECT_EQ(c2.data_dir, "/d");
  // The slash is still there because Normalize has not run; binding and parsing alone clean
  // nothing.
  EXPECT_EQ(c2.base_url, "https://u/");
  EXPECT_EQ(c2.tls_cert, "/c");
  EXPECT_EQ(c2.tls_key, "/k");
  EXPECT_TRUE(c2.tls_auto);
  EXPECT_TRUE(c2.trust_proxy);
  EXPECT_EQ(c2.log_file, "/l");
}

TEST_F(ConfigTest, PathJoinsUnderTheDataDirectory) {
  Config c;
  c.data_dir = "/var/lib/brevane/data";
  EXPECT_EQ(c.Path("brevane.db"), "/var/lib/brevane/data/brevane.db");
  EXPECT_EQ(c.Path("logs", "backup", "run-1.log"), "/var/lib/brevane/data/logs/backup/run-1.log");
  // The joined text has "staging//./x" at its end, since the empty element adds nothing, and
  // cleaning shortens that to "staging/x".
  EXPECT_EQ(c.Path("staging/", "", "./x"), "/var/lib/brevane/data/staging/x");
  // Joining is lexical, so ".." cancels the "data" part and the result lies beside the data
  // directory, not in it.
  EXPECT_EQ(c.Path("../other"), "/var/lib/brevane/other");
  EXPECT_EQ(c.Path(), "/var/lib/brevane/data");
  // Above the root there is nothing to climb to, so the ".." disappears.
  EXPECT_EQ(JoinPath({"/", "..", "a"}), "/a");
  // The first ".." cancels "a"; the second has nothing left to cancel in a relative path and
  // stays.
  EXPECT_EQ(JoinPath({"a", "..", "..", "b"}), "../b");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST_F(ConfigTest, NormalizeFailureChangesNothing) {
  // A working folder that no longer exists cannot anchor a relative data directory.
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The open descriptor is the way back: fchdir needs no path, and the working folder is about to
  // be removed.
  ASSERT_GE(back, 0);
  auto gone = dir_ / "gone";
  std::filesystem::create_directory(gone);
  // The process has to be inside the folder before it is removed; getcwd then fails with an error
  // other than ERANGE, which ends the loop in Normalize.
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  Config c;
  c.data_dir = "rel";
  c.base_url = "https://x/";
  auto st = c.Normalize();
  // Done before the result is checked, because a failed ASSERT leaves the test at once and would
  // strand later tests in the removed folder.
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
  ASSERT_FALSE(st);
  // Only the start is compared, as the system's own error text follows it.
  EXPECT_THAT(st.error().Message(), HasSubstr("data directory rel"));
  EXPECT_EQ(c.data_dir, "rel");
}

// The master key read from the env file is the server's alone: a child program (a dump tool, rclone,
// a job's hook) started afterwards does not see it, while the file's other variables reach it.
TEST_F(ConfigTest, MasterKeyFromTheEnvFileDoesNotReachChildPrograms) {
  const std::string key = "c2VjcmV0LW1hc3Rlci1rZXktb2YtMzItYnl0ZXMhIQ==";
  const std::string file = (dir_ / "brevane.env").string();
  // The key is quoted in the file, so the comparison with cfg.master_key below also shows that the
  // quotes are gone.
  testutil::WriteFile(file, "BREVANE_MASTER_KEY=\"" + key + "\"\nCFGT_VISIBLE=yes\n");
  ASSERT_TRUE(LoadEnvFile(file));
  Config cfg = Default();
  cfg.ApplyEnv();
  ASSERT_EQ(cfg.master_key, key);

  // The child prints its own environment, so the output is exactly what a started program would
  // see.
  auto hook = execx::Shell(base::Background(), "env");
  base::StringWriter out;
  hook->SetStdout(&out);
  ASSERT_TRUE(hook->Run());
  // Checked first for a reason: it shows that the child ran and inherits what the file set, so the
  // two absences below cannot come from empty output.
  EXPECT_THAT(out.str, HasSubstr("CFGT_VISIBLE=yes\n"));
  EXPECT_THAT(out.str, ::testing::Not(HasSubstr("BREVANE_MASTER_KEY")));
  // The value is searched for as well as the name, in case it reaches the child under another
  // variable.
  EXPECT_THAT(out.str, ::testing::Not(HasSubstr(key)));
}

}  // namespace
}  // namespace brevane::config
