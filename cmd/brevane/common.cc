// Helpers every command shares: the usage text, the configuration, the catalogue, prompts.

#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cmd/brevane/commands.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"

namespace brevane::cmd {

// Prepares what a command needs before its own work: the settings, the open store and a password
// from a terminal or a pipe. Settings are built up in layers, so LoadConfig has to finish before
// OpenStore or OpenStoreErr gets the result, as those take the data folder and the key from it.
// OpenStoreErr hands failures back to its caller, while OpenStore ends the process on them.
// Prompts and the usage text go to standard error, which leaves standard output to a command's
// results.
void Usage() {
  struct Line {
    const char* synopsis;
    const char* what;
  };
  static const Line kLines[] = {
      {"brevane serve [flags]", "run the web server (default)"},
      {"brevane agent -server URL -key KEY", "run on a database host that accepts no inbound connections"},
      {"", "(options: brevane agent -h)"},
      {"brevane user add -u NAME [-r admin|operator|viewer] [-p PASS]", "create an account"},
      {"brevane user passwd -u NAME", "reset a password"},
      {"brevane user reset-2fa -u NAME", "turn off a user's second factor"},
      {"brevane user list", "list the accounts"},
      {"brevane setup-token", "print the one-time token that creating the first admin requires"},
      {"brevane mcp [-check]", "serve Brevane's tools to an AI assistant over stdio (MCP)"},
      {"", "(URL and token from BREVANE_MCP_*; see brevane mcp -h)"},
      {"brevane decode -in FILE [-out FILE|-]", "decrypt and decompress a backup file (.zst, .gz, .age)"},
      {"brevane tools [install ID...|--recommended]", "list or install the backup tools (mysqldump, pg_dump,"},
      {"", "XtraBackup, rclone ...; see brevane tools help)"},
      {"brevane update [-check] [-yes] [-rollback]", "check for or install a new version, or roll back"},
      {"brevane release keygen|sign|verify|pubkey", "sign releases for the updater (see brevane release help)"},
      {"brevane version", "print the version"},
  };
  std::string out = fmt::format("Brevane {} — MySQL, MariaDB & PostgreSQL backup/restore manager\n\nUsage:\n", kVersion);
  // An empty synopsis still takes the 64 columns, so its text lines up as a continuation of the
  // row above.
  for (const auto& l : kLines) out += fmt::format("  {:<64} {}\n", l.synopsis, l.what);
  out += fmt::format("\nConfigure with BREVANE_* environment variables or the file {}\n", config::DefaultEnvFile());
  std::fputs(out.c_str(), stderr);
}

// Flags are parsed last and so win over the defaults and the environment. The env file's own name
// can come from a flag, though, so the arguments are searched for it once before the full parse.
config::Config LoadConfig(const std::string& command, const std::vector<std::string>& args) {
  config::Config cfg = config::Default();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A trailing -config without a value is passed over here and left to ParseOrExit. When the
    // flag is repeated, the last one wins.
    if ((a == "-config" || a == "--config") && i + 1 < args.size()) {
      cfg.env_file = args[i + 1];
    } else if (a.starts_with("-config=")) {
      // The prefix has 8 characters, so "-config=a.env" gives "a.env"; the two-dash form below has
      // 9.
      cfg.env_file = a.substr(8);
    } else if (a.starts_with("--config=")) {
      cfg.env_file = a.substr(9);
    }
  }
  if (auto st = config::LoadEnvFile(cfg.env_file); !st) base::Logf("cannot read {}: {}", cfg.env_file, st.error());
  cfg.ApplyEnv();
  base::FlagSet fs(command);
  // The file has been read by now: this binding makes the flag known to the parser, and the parsed
  // value is not used again.
  std::string config_flag = cfg.env_file;
  fs.String("config", &config_flag, "env file (KEY=VALUE)");
  cfg.BindFlags(fs);
  base::ParseOrExit(fs, args);
  if (auto st = cfg.Normalize(); !st) base::Fatal(st.error().Message());
  return cfg;
}

base::Result<std::unique_ptr<store::Store>> OpenStoreErr(const config::Config& cfg) {
  std::error_code ec;
  std::filesystem::create_directories(cfg.data_dir, ec);
  if (ec) return base::Fail(base::OsError("mkdir", cfg.data_dir, ec.value()));
  ::chmod(cfg.data_dir.c_str(), 0700);
  auto box = BRV_TRY(secret::Box::Load(cfg.Path("master.key"), cfg.master_key));
  auto st = store::Store::Open(cfg.Path("brevane.db"), box);
  if (!st) return base::Fail(base::Wrap(st.error(), "opening the database"));
  auto s = std::move(*st);
  // A failed key check closes the store before its error goes back, so the caller gets a checked
  // store or none.
  if (auto chk = s->CheckMasterKey(); !chk) {
    (void)s->Close();
    return base::Fail(chk.error());
  }
  return s;
}

std::unique_ptr<store::Store> OpenStore(const config::Config& cfg) {
  auto s = OpenStoreErr(cfg);
  if (!s) base::Fatal(s.error().Message());
  return std::move(*s);
}

std::string ExecutablePath() {
  std::error_code ec;
  // The kernel's link names the running binary whatever argv[0] says. The fallback is the name the
  // program was started by, which need not be a full path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
  return program_invocation_name ? program_invocation_name : "brevane";
}

bool StdinIsConsole() { return ::isatty(0) == 1; }
bool StderrIsConsole() { return ::isatty(2) == 1; }

std::string ReadPassword(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  // Piped input has no echo to switch off. One line is taken and a carriage return before its end
  // is dropped, so "abc\r\n" gives "abc"; an empty input gives an empty password.
  if (!StdinIsConsole()) {
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
  }
  termios old{};
  if (::tcgetattr(0, &old) != 0) base::Fatalf("reading the password: {}", base::ErrnoText(errno));
  // The changes go into a copy, because the untouched settings are needed to restore the terminal.
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(0, TCSAFLUSH, &quiet);
  std::string line;
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
  // Noted here but acted on after the restore: ending the process at this point would leave the
  // user's shell without echo.
  bool failed = std::ferror(stdin);
  ::tcsetattr(0, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  if (failed) base::Fatal("reading the password: read error");
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace brevane::cmd
