/*
 * Writes fake dump programs to a temporary folder and sets up the inputs a backup under test
 * needs. FakeToolDir holds the folder and, through a ScopedEnv, points BREVANE_TOOLS_DIR at it;
 * its Add writes one executable script per program. The version and help constants are the texts
 * to pass to Add, so that code which picks its arguments from the help meets the option set of a
 * chosen release. Chain and MakeEnv fill the sink's chain options and the backup environment.
 * Create the FakeToolDir before the code that looks the programs up, and keep it alive until the
 * last of them has run.
 */
#pragma once
// For the tests of the logical MySQL backups: stand-ins of the dump programs of other vendors than
// the ones installed here (Oracle's mysqldump 8.0 and 5.7, newer mydumper releases), as small
// shell scripts in a folder that BREVANE_TOOLS_DIR names. Each prints the real program's
// --version line and the part of its --help text that decides the options, and otherwise runs the
// body a test gives it.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/engine/env.h"
#include "internal/pipeline/pipeline.h"
#include "tests/testutil.h"

namespace brevane::mysql::fakes {

// Sets (or unsets, for nullopt) an environment variable for the life of the object. Tests run one
// at a time in their process and set it before any thread starts.
class ScopedEnv {
 public:
  // Saves the present value, then changes the variable. The name is kept as a bare pointer and
  // read again by the destructor, so pass a string literal or something else that outlives the
  // object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value has to be copied before the change: the pointer getenv returns refers to the
    // environment itself, and a later setenv or unsetenv may invalidate it. An unset variable
    // gives null here and leaves old_ empty.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string and nullopt are different requests: the first leaves the variable present
    // with no text, the second removes it. The last argument 1 makes setenv replace a value that
    // is already there; with 0 the old one would stay.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found. Two objects for the same variable must end in the
  // reverse order of their creation, as nested scopes do. With "/a" set outside, an outer object
  // setting "/b" and an inner one setting "/c", the inner restores "/b" and the outer "/a"; ended
  // the other way round, "/b" would be left behind.
  ~ScopedEnv() {
    // Tests whether there was a value, not whether it had text, so a variable that was set but
    // empty comes back as set but empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after other code had changed it
  // again. Declaring these also leaves the class without move operations.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // nullopt means the variable was not set when the object was made.
  std::optional<std::string> old_;
};

// The same line opens kMySQL80Help, so change the release in both. The 8.0 help offers
// --source-data beside the deprecated --master-data, as well as --column-statistics and
// --no-tablespaces; of these four the 5.7 help has --master-data alone, which lets tests tell the
// two choices apart.
inline constexpr const char* kMySQL80Version =
    "mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)";

// Oracle mysqldump 8.0.36 --help (the options that matter here, as the program prints them).
inline constexpr const char* kMySQL80Help =
    R"(mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)
Copyright (c) 2000, 2024, Oracle and/or its affiliates.

Dumping structure and contents of MySQL databases and tables.
Usage: mysqldump [OPTIONS] database [tables]
OR     mysqldump [OPTIONS] --databases [OPTIONS] DB1 [DB2 DB3...]
OR     mysqldump [OPTIONS] --all-databases [OPTIONS]
For more options, use mysqldump --help

Default options are read from the following files in the given order:
/etc/my.cnf /etc/mysql/my.cnf /usr/etc/my.cnf ~/.my.cnf
The following groups are read: mysqldump client
The following options may be given as the first argument:
--print-defaults        Print the program argument list and exit.
--no-defaults           Don't read default options from any option file,
                        except for login file.
--defaults-file=#       Only read default options from the given file #.
--defaults-extra-file=# Read this file after the global files are read.
  -A, --all-databases Dump all the databases. This will be same as --databases
                      with all databases selected.
  -y, --no-tablespaces
                      Do not dump any tablespace information.
  --column-statistics Add an ANALYZE TABLE statement to regenerate histogram
                      statistics.
  -i, --comments      Write additional information.
                      (Defaults to on; use --skip-comments to disable.)
  -B, --databases     Dump several databases. Note the difference in usage; in
                      this case no tables are given. All name arguments are
                      regarded as database names. 'USE db_name;' will be
                      included in the output.
  -E, --events        Dump events.
  --hex-blob          Dump binary strings (BINARY, VARBINARY, BLOB) in
                      hexadecimal format.
  --ignore-table=name Do not dump the specified table. To specify more than one
                      table to ignore, use the directive multiple times, once
                      for each table.  Each table must be specified with both
                      database and table names, e.g.,
                      --ignore-table=database.table.
  --source-data[=#]   This causes the binary log position and filename to be
                      appended to the output. If equal to 1, will print it as a
                      CHANGE REPLICATION SOURCE command; if equal to 2, that
                      command will be prefixed with a comment symbol. This
                      option will turn --lock-all-tables on, unless
                      --single-transaction is specified too.
  --master-data[=#]   This option is deprecated and will be removed in a future
                      version. Use source-data instead.
  --max-allowed-packet=#
                      The maximum packet length to send to or receive from
                      server.
  -q, --quick         Don't buffer query, dump directly to stdout.
                      (Defaults to on; use --skip-quick to disable.)
  -R, --routines      Dump stored routines (functions and procedures).
  --set-gtid-purged[=name]
                      Add 'SET @@GLOBAL.GTID_PURGED' to the output. Possible
                      values for this option are ON, COMMENTED, OFF and AUTO.
                      If ON is used and GTIDs are not enabled on the server, an
                      error is generated. If COMMENTED is used, 'SET
                      @@GLOBAL.GTID_PURGED' is added as a comment. If OFF is
                      used, this option does nothing. If AUTO is used and GTIDs
                      are enabled on the server, 'SET @@GLOBAL.GTID_PURGED' is
                      added to the output. If GTIDs are disabled, AUTO does
                      nothing. If no value is supplied then the default (AUTO)
                      value will be considered.
  --single-transaction
                      Creates a consistent snapshot by dumping all tables in a
                      single transaction.
  --skip-opt          Disable --opt. Disables --add-drop-table, --add-locks,
                      --create-options, --quick, --extended-insert,
                      --lock-tables, --set-charset, and --disable-keys.
  --triggers          Dump triggers for each dumped table.
                      (Defaults to on; use --skip-triggers to disable.)
)";

// Oracle mysqldump 5.7.44 --help (the options that matter here).
inline constexpr const char* kMySQL57Help = R"(mysqldump  Ver 10.13 Distrib 5.7.44, for Linux (x86_64)
Copyright (c) 2000, 2023, Oracle and/or its affiliates.

Dumping structure and contents of MySQL databases and tables.
Usage: mysqldump [OPTIONS] database [tables]
OR     mysqldump [OPTIONS] --databases [OPTIONS] DB1 [DB2 DB3...]
OR     mysqldump [OPTIONS] --all-databases [OPTIONS]
  -i, --comments      Write additional information.
                      (Defaults to on; use --skip-comments to disable.)
  -E, --events        Dump events.
  --master-data[=#]   This causes the binary log position and filename to be
                      appended to the output. If equal to 1, will print it as a
                      CHANGE MASTER command; if equal to 2, that command will
                      be prefixed with a comment symbol.
  -R, --routines      Dump stored routines (functions and procedures).
  --set-gtid-purged[=name]
                      Add 'SET @@GLOBAL.GTID_PURGED' to the output. Possible
                      values for this option are ON, OFF and AUTO.
  --single-transaction
                      Creates a consistent snapshot by dumping all tables in a
                      single transaction.
  --triggers          Dump triggers for each dumped table.
                      (Defaults to on; use --skip-triggers to disable.)
)";

// mydumper 0.16 --help (the options that matter here).
inline constexpr const char* kMydumper016Version = "mydumper v0.16.9-1, built against MySQL 8.0.39";
// The spelling of the options matters here, since the backup code takes help text as input, for
// instance in MydumperTLSArgs and MydumperCompressArg. This text lists --ssl-mode next to plain
// --ssl, names GZIP and ZSTD as values of --compress, and has --defaults-file but no
// --defaults-extra-file. Removing or renaming an option makes it the help of a different program.
inline constexpr const char* kMydumper016Help = R"(Usage:
  mydumper [OPTION?] multi-threaded MySQL dumping

Connection Options
  -h, --host                       The host to connect to
  -u, --user                       Username with the necessary privileges
  -p, --password                   User password
  -P, --port                       TCP/IP port to connect to
  -S, --socket                     UNIX domain socket file to use for connection
  --ssl                            Connect using SSL
  --ssl-mode                       Desired security state of the connection to the server: DISABLED, PREFERRED, REQUIRED, VERIFY_CA, VERIFY_IDENTITY
  --key                            The path name to the key file
  --cert                           The path name to the certificate file
  --ca                             The path name to the certificate authority file

Filter Options
  -x, --regex                      Regular expression for 'db.table' matching

Lock Options
  -k, --no-locks                   This option disables the initial FTWRL.
  --trx-tables                     The backup process change if we known that we are exporting transactional tables only
  --sync-thread-lock-mode          There are 3 modes that can be use to sync: AUTO, FTWRL, LOCK_ALL, GTID or NO_LOCK

Query running Options
  -l, --long-query-guard           Set long query timer in seconds, default 60

Job Options
  -r, --rows                       Spliting tables into chunks of this many rows.

Extra Options
  -c, --compress                   Compress output files using: /usr/bin/gzip and /usr/bin/zstd. Options: GZIP and ZSTD. Default: GZIP
  -G, --triggers                   Dump triggers. By default, it do not dump triggers
  -E, --events                     Dump events. By default, it do not dump events
  -R, --routines                   Dump stored procedures and functions. By default, it do not dump stored procedures nor functions

Daemon Options
  -o, --outputdir                  Directory to output files to

Application Options:
  -?, --help                       Show help options
  -t, --threads                    Number of threads to use, 0 means to use number of CPUs. Default: 4
  -V, --version                    Show the program version and exit
  -v, --verbose                    Verbosity of output, 0 = silent, 1 = errors, 2 = warnings, 3 = info, default 2
  --defaults-file                  Use a specific defaults file. Default: /etc/cron.d/mydumper.cnf
  --trx-consistency-only           Transactional consistency only
)";

// The chain options of a test sink.
inline pipeline::ChainOptions Chain(std::string compression, std::string passphrase = "", int threads = 0) {
  // Fields not set below keep the defaults of ChainOptions.
  pipeline::ChainOptions o;
  o.compression = std::move(compression);
  o.passphrase = std::move(passphrase);
  o.threads = threads;
  return o;
}

// An environment for one backup.
inline engine::Env MakeEnv(tasklog::Logger* log, engine::Tools* tools, std::string tmp_dir) {
  // The logger and the tools are passed as plain pointers and stay the caller's, so both must
  // outlive the environment. The folder is recorded, not created. A test that needs another
  // context or further fields sets them on the returned object.
  engine::Env env;
  env.ctx = base::Background();
  env.log = log;
  env.tools = tools;
  env.tmp_dir = std::move(tmp_dir);
  return env;
}

// A folder of fake programs that BREVANE_TOOLS_DIR names while the object lives.
class FakeToolDir {
 public:
  // dir_ is not named here but is built first, because it is declared first; its path is therefore
  // ready when env_ takes it.
  FakeToolDir() : env_("BREVANE_TOOLS_DIR", dir_.str()) {}

  // A program answering --version with version and --help with help, and running body (shell
  // code, "$@" holding the arguments) otherwise.
  std::filesystem::path Add(const std::string& name, const std::string& version, const std::string& help,
                            const std::string& body = "exit 0") {
    // Give a bare program name such as "mydumper". Joining an absolute path would discard the
    // folder and write the script elsewhere.
    std::filesystem::path p = dir_.path() / name;
    // The case looks at the first argument alone: "mysqldump --version" prints the text and exits
    // 0, while "mysqldump --quick --version" falls through to body. The quoted 'BRV_EOF' stops the
    // shell from expanding dollar signs, backquotes and backslashes in the texts, but neither may
    // contain a line that is just BRV_EOF. The body goes in unescaped, so the shell interprets it
    // at each run, and without an exit of its own the program returns the status of its last
    // command.
    testutil::WriteFile(p,
                        "#!/bin/sh\n"
                        "case \"$1\" in\n"
                        "  --version) cat <<'BRV_EOF'\n" +
                            version +
                            "\nBRV_EOF\n    exit 0 ;;\n"
                            "  --help) cat <<'BRV_EOF'\n" +
                            help +
                            "\nBRV_EOF\n    exit 0 ;;\n"
                            "esac\n" +
                            body + "\n");
    ::chmod(p.c_str(), 0755);
    // The execute bits let the script be started by its path, with the #! line choosing the shell.
    return p;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  // Keep this above env_. Members are destroyed in reverse order, so the variable is restored
  // before the folder object goes, and it does not name a folder that is already gone.
  testutil::TempDir dir_;
  // As ScopedEnv cannot be copied or moved, neither can FakeToolDir; a test holds it as a local or
  // a fixture member.
  ScopedEnv env_;
};

}  // namespace brevane::mysql::fakes
