/*
 * Finds the external database and upload programs the engine runs, asks each for its version, and
 * remembers the answers. Get is the entry point for one record: it serves cache_, or sends
 * PostgreSQL names through PGTools and the others through Probe. Both paths look at the configured
 * override first, then at a list of folders, then at the PATH, and run what they find with a
 * version argument. PostgreSQL programs can have several copies side by side, kept in pg_ from
 * newest to oldest, from which PGFor and PGExact pick by major version. The mutex mu_ guards both
 * maps but is released while programs run, and Refresh empties both.
 */
#include "internal/engine/tools.h"

#include "internal/sysinfo/sysinfo.h"

#include <fmt/format.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/engine/env.h"
#include "internal/execx/execx.h"

namespace brevane::engine {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
constexpr std::string_view kExe = kWindows ? ".exe" : "";
constexpr char kSep = kWindows ? '\\' : '/';

// How long a version or help probe may run.
constexpr std::chrono::seconds kProbeLimit{15};
// More of a probe's output than this is never needed (help texts are a few dozen KiB).
constexpr size_t kProbeOutputMax = 1 << 20;

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One program outside the PostgreSQL family. The name is the key used in the cache, the overrides
// and the records; candidates are the file names tried for it, in order of preference, so that
// either the MySQL or the MariaDB build can serve both names. The version argument is per tool
// because rclone takes the subcommand "version" rather than "--version".
struct ToolDef {
  std::string_view name;
  std::vector<std::string_view> candidates;
  std::string_view purpose;
  std::string_view hint;  // the package-install hint for Linux hosts
  std::string_view version_arg;
};

// The table is built once, on first use, and lives until the program ends, so the pointers FindDef
// returns into it stay valid.
const std::vector<ToolDef>& Defs() {
  static const std::vector<ToolDef> defs = {
      {"mysqldump",
       {"mysqldump", "mariadb-dump"},
       "Logical backup (MySQL)",
       "Ubuntu/Debian: apt install mysql-client | RHEL: dnf install mysql",
       "--version"},
      {"mariadb-dump",
       {"mariadb-dump", "mysqldump"},
       "Logical backup (MariaDB)",
       "apt install mariadb-client | dnf install MariaDB-client",
       "--version"},
      {"mysql",
       {"mysql", "mariadb"},
       "Logical restore (MySQL client)",
       "apt install mysql-client",
       "--version"},
      {"mariadb",
       {"mariadb", "mysql"},
       "Logical restore (MariaDB client)",
       "apt install mariadb-client",
       "--version"},
      {"mydumper",
       {"mydumper"},
       "Parallel logical backup (large databases)",
       "apt install mydumper, or download the .deb or .rpm package from "
       "https://github.com/mydumper/mydumper/releases",
       "--version"},
      {"myloader",
       {"myloader"},
       "Parallel restore for mydumper",
       "ships with the mydumper package",
       "--version"},
      {"xtrabackup",
       {"xtrabackup"},
       "Hot physical backup (MySQL/Percona)",
       "Percona repo: percona-release enable pxb-80 (or pxb-84-lts) && apt install percona-xtrabackup-80",
       "--version"},
      {"xbstream",
       {"xbstream"},
       "Extracts xtrabackup streams",
       "ships with the percona-xtrabackup package",
       "--version"},
      {"mariabackup",
       {"mariadb-backup", "mariabackup"},
       "Hot physical backup (MariaDB)",
       "apt install mariadb-backup | dnf install MariaDB-backup",
       "--version"},
      {"mbstream",
       {"mbstream"},
       "Extracts mariabackup streams",
       "ships with the mariadb-backup package",
       "--version"},
      {"mysqlbinlog",
       {"mysqlbinlog", "mariadb-binlog"},
       "Continuous binlog archiving & PITR (MySQL)",
       "ships with the mysql-client / mysql-server package",
       "--version"},
      {"mariadb-binlog",
       {"mariadb-binlog", "mysqlbinlog"},
       "Continuous binlog archiving & PITR (MariaDB)",
       "apt install mariadb-client | dnf install MariaDB-client",
       "--version"},
      {"rclone",
       {"rclone"},
       "Uploads to S3/Google Drive/OneDrive/FTP/SFTP...",
       "apt install rclone | dnf install rclone (from EPEL)",
       "version"},
  };
  return defs;
}

const ToolDef* FindDef(std::string_view name) {
  for (const ToolDef& d : Defs()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

struct PGDef {
  std::string_view name;
  std::string_view purpose;
  bool server;
};

constexpr PGDef kPGDefs[] = {
    {"pg_dump", "Logical backup (PostgreSQL)", false},
    {"pg_restore", "Restore of pg_dump archives (PostgreSQL)", false},
    {"pg_dumpall", "Roles and tablespaces (PostgreSQL)", false},
    {"pg_basebackup", "Physical backup of the whole cluster (PostgreSQL)", false},
    {"pg_receivewal", "Continuous WAL archiving (PostgreSQL)", false},
    {"postgres", "Recovery of physical backups, point-in-time (PostgreSQL server)", true},
    {"pg_ctl", "Stops the recovery server (PostgreSQL server)", true},
};

const PGDef* FindPGDef(std::string_view name) {
  for (const PGDef& d : kPGDefs) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The order of the checks matters: the container answer for the physical backup tools comes before
// the platform ones, and the table's Linux hint is returned before the Windows texts are
// considered. The last return covers the MySQL and MariaDB client programs on Windows.
std::string ToolHint(const ToolDef& def) {
  std::string_view n = def.name;
  if (!sysinfo::Container().empty() &&
      (n == "xtrabackup" || n == "xbstream" || n == "mariabackup" || n == "mbstream")) {
    return "not in the Brevane image: physical backups run on the database host, through an agent started "
           "there with --allow-physical";
  }
  if (!kWindows) return std::string(def.hint);
  if (n == "mydumper")
    return "mydumper has no Windows version: use mysqldump/mariadb-dump, or run Brevane on Linux";
  if (n == "myloader") return "myloader has no Windows version (ships with mydumper)";
  if (n == "xtrabackup") {
    return "Percona XtraBackup has no Windows version: physical MySQL/Percona backups need Brevane on Linux";
  }
  if (n == "xbstream") return "xbstream has no Windows version (ships with Percona XtraBackup)";
  if (n == "rclone") {
    return "the Windows installer puts rclone.exe in the \"tools\" folder next to brevane.exe; or download "
           "it "
           "from https://rclone.org/downloads/";
  }
  return "install MySQL or MariaDB for Windows (their bin folder is found automatically), or copy the .exe "
         "into "
         "the \"tools\" folder next to brevane.exe";
}

// Builds the install advice for a PostgreSQL program. With a positive major, each "<major>" in the
// text becomes that number; with 0 the placeholder stays, which suits a record that is not about
// one version.
std::string PGToolHint(std::string_view name, int major) {
  bool server = name == "postgres" || name == "pg_ctl";
  std::string hint;
  if (!sysinfo::Container().empty()) {
    hint =
        server
            ? "not in the Brevane image: the restored data directory is left ready for you to start "
              "PostgreSQL on it, or restore where the PostgreSQL server of the backup's version is installed"
            : "not in this Brevane image: build it with --build-arg PG_VERSIONS=\"<major> …\" (Docker in "
              "the manual)";
  } else if (kWindows) {
    hint =
        "install PostgreSQL for Windows or its command line tools (C:\\Program "
        "Files\\PostgreSQL\\<major>\\bin "
        "is found automatically), or set the path in Settings";
  } else {
    hint = server
               ? "apt install postgresql-<major> | dnf install postgresql<major>-server, or set the path in "
                 "Settings"
               : "apt install postgresql-client-<major> | dnf install postgresql<major>, or set the path in "
                 "Settings";
  }
  if (major > 0) {
    std::string m = std::to_string(major);
    // Searching resumes after the inserted digits. For major 16, "postgresql-client-<major>"
    // becomes "postgresql-client-16", and the next round finds the placeholder in the dnf part.
    // The 7 below is the length of "<major>".
    for (size_t at = hint.find("<major>"); at != std::string::npos;
         at = hint.find("<major>", at + m.size())) {
      hint.replace(at, 7, m);
    }
  }
  return hint;
}

bool SameDir(std::string_view a, std::string_view b) { return kWindows ? Lower(a) == Lower(b) : a == b; }

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A forward slash counts as a separator on both platforms, so a folder written as "C:/tools/"
  // does not get a second one. An empty folder yields the bare name.
  if (!out.empty() && out.back() != '/' && out.back() != kSep) out.push_back(kSep);
  out += name;
  return out;
}

// An existing entry that is not a folder.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Normalizes by text alone: "." and ".." are folded without resolving symbolic links, and the file
// need not exist. If the working folder cannot be determined, the path comes back as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The folder of this program's file; empty when it cannot be found.
std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not terminate the buffer, so the string is built from the returned length.
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // A program directly under the root has its slash at position 0, where cutting before the slash
  // would give an empty string instead of "/".
  return slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
}

// A fixed part of a search pattern, taken literally.
std::string GlobEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The folders a pattern matches, in ascending text order.
std::vector<std::string> GlobDirs(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_ONLYDIR, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      struct stat st;
      // GLOB_ONLYDIR is just a hint to glob, which may still return other entries, so each match
      // is checked here. stat follows symbolic links, so a link to a folder counts.
      if (::stat(g.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  // glob orders its matches by the current locale; sorting again by bytes gives the same order on
  // every host.
  std::sort(out.begin(), out.end());
  return out;
}

// BREVANE_TOOLS_DIR as a list of folders: entries separated by ";" (and, on hosts whose path lists
// use it, ":"); empty entries are dropped so that nothing is picked up from the working folder.
std::vector<std::string> ToolsDirEntries() {
  std::vector<std::string> out;
  const char* v = std::getenv("BREVANE_TOOLS_DIR");
  std::string_view rest = v ? v : "";
  while (!rest.empty()) {
    // A colon cannot separate entries on Windows because it is part of drive letters such as "C:".
    // Elsewhere "/opt/a:;/opt/b" gives "/opt/a", then an empty entry that is dropped, then
    // "/opt/b".
    size_t cut = kWindows ? rest.find(';') : rest.find_first_of(";:");
    std::string_view entry = rest.substr(0, cut);
    if (!entry.empty()) out.emplace_back(entry);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

// These variables may name the same folder; the add helpers of SearchDirs and PGDirs drop the
// repeats.
constexpr const char* kProgramFilesVars[] = {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"};

// Where the MySQL and MariaDB programs are looked for, before the PATH.
std::vector<std::string> SearchDirs() {
  // The configured folders go in first and so win over the ones found below. They are not entered
  // in seen, so a folder can occur again later, which does not change the result because Lookup
  // stops at the first hit.
  std::vector<std::string> dirs = ToolsDirEntries();
  std::vector<std::string> seen;
  auto add = [&](const std::string& d) {
    for (const std::string& s : seen) {
      if (SameDir(s, d)) return;
    }
    seen.push_back(d);
    dirs.push_back(d);
  };
  auto add_glob = [&](const std::string& pattern) {
    std::vector<std::string> found = GlobDirs(pattern);
    // The highest version of equal width first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) add(*it);
  };
  std::string prog = ProgramDir();
  if (!prog.empty()) {
    add(Join(prog, "tools"));
    add(prog);
  }
  std::string sep(1, kSep);
  if (!prog.empty()) add_glob(GlobEscape(Join(prog, "tools")) + sep + "mysql-*" + sep + "bin");
  for (const char* var : kProgramFilesVars) {
    const char* v = std::getenv(var);
    if (v == nullptr) continue;
    add_glob(GlobEscape(v) + sep + "MySQL" + sep + "MySQL Server *" + sep + "bin");
    add_glob(GlobEscape(v) + sep + "Percona Server *" + sep + "bin");
  }
  // The MariaDB folders come after all the MySQL and Percona ones, hence the second loop over the
  // same variables. MariaDB installations can contain programs under MySQL names, and in this
  // order a real MySQL folder is met first.
  if (!prog.empty()) add_glob(GlobEscape(Join(prog, "tools")) + sep + "mariadb-*" + sep + "bin");
  for (const char* var : kProgramFilesVars) {
    const char* v = std::getenv(var);
    if (v != nullptr) add_glob(GlobEscape(v) + sep + "MariaDB *" + sep + "bin");
  }
  if (kWindows) {
    for (const char* p : {"C:\\xampp\\mysql\\bin", "C:\\laragon\\bin\\mysql\\*\\bin",
                          "C:\\wamp64\\bin\\mysql\\*\\bin", "C:\\wamp64\\bin\\mariadb\\*\\bin"}) {
      add_glob(p);
    }
  }
  return dirs;
}

// Where the PostgreSQL programs are looked for, before the PATH.
std::vector<std::string> PGDirs() {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& d) {
    for (const std::string& s : dirs) {
      if (SameDir(s, d)) return;
    }
    dirs.push_back(d);
  };
  auto add_glob = [&](const std::string& pattern) {
    // Ascending order is enough here, unlike in SearchDirs: PGTools sorts the copies by major
    // version itself, and the folder order decides just between copies of the same major.
    for (const std::string& d : GlobDirs(pattern)) add(d);
  };
  for (const std::string& d : ToolsDirEntries()) add(d);
  std::string prog = ProgramDir();
  std::string sep(1, kSep);
  if (!prog.empty()) {
    add(Join(prog, "tools"));
    add(prog);
    add_glob(GlobEscape(Join(prog, "tools")) + sep + "postgresql-*" + sep + "bin");
  }
  for (const char* var : kProgramFilesVars) {
    const char* v = std::getenv(var);
    if (v != nullptr) add_glob(GlobEscape(v) + sep + "PostgreSQL" + sep + "*" + sep + "bin");
  }
  if (!kWindows) {
    // Where the distributions' packages put each major version (the PATH holds only a wrapper or
    // one version): Debian's and the PostgreSQL project's RPM layout.
    add_glob("/usr/lib/postgresql/*/bin");
    add_glob("/usr/pgsql-*/bin");
  }
  return dirs;
}

// Returns the absolute path of the first match, or an empty string when neither the folders nor
// the PATH have the program. The ".exe" ending is added for the folder search, while LookPath
// receives the bare name.
std::string Lookup(std::string_view candidate, const std::vector<std::string>& dirs) {
  std::string file = std::string(candidate) + std::string(kExe);
  for (const std::string& d : dirs) {
    std::string p = Join(d, file);
    if (IsFile(p)) return Absolute(p);
  }
  auto found = execx::LookPath(candidate);
  return found ? Absolute(*found) : std::string();
}

// Runs a program with standard output and error together, killed after 15 seconds; the output is
// kept whatever the outcome.
std::string RunQuick(const std::string& path, const std::vector<std::string>& args) {
  auto ctx = base::WithTimeout(base::Background(), kProbeLimit);
  execx::Cmd cmd(ctx, path, args);
  Head out(kProbeOutputMax);
  // Both streams go to the same buffer, so a program that prints its version or help on standard
  // error is read just as well.
  cmd.SetStdout(&out);
  cmd.SetStderr(&out);
  (void)cmd.Run();
  return out.String();
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of(kWindows ? "/\\" : "/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first line of a version output, the program's full path in it shortened to its file name.
std::string VersionLine(std::string_view output, const std::string& path) {
  // Trimming first skips leading blank lines. With the path "/usr/bin/mysqldump", the line
  // "/usr/bin/mysqldump  Ver 10.19" becomes "mysqldump  Ver 10.19".
  std::string_view all = TrimSpace(output);
  std::string line(TrimSpace(all.substr(0, all.find('\n'))));
  if (!path.empty()) {
    size_t at = line.find(path);
    if (at != std::string::npos) line.replace(at, path.size(), BaseName(path));
  }
  return line;
}

// Resolves symbolic links so that PGTools can recognize one program reached by two paths. When
// resolving fails, the path stands for itself.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

base::Error MissingTool(std::string_view what, std::string_view hint) {
  return base::Error::WithText(ErrMissingTool(), fmt::format("{} {} on the server (install: {})",
                                                             ErrMissingTool().Message(), what, hint));
}

}  // namespace

const base::Error& ErrMissingTool() {
  static const base::Error err = base::Error::Sentinel(base::ErrorKind::kUnavailable, "missing tool");
  return err;
}

void to_json(nlohmann::ordered_json& j, const Tool& t) {
  // The keys keep this order because ordered_json preserves insertion order. The cached help text
  // and its help_ok mark are left out.
  j = nlohmann::ordered_json{{"name", t.name},   {"path", t.path},       {"version", t.version},
                             {"found", t.found}, {"mariadb", t.mariadb}, {"purpose", t.purpose},
                             {"hint", t.hint}};
}

// A null pointer is treated like a tool that was not found, with an empty name and hint in the
// error.
base::Status RequireTool(const Tool* tool) {
  if (tool != nullptr && tool->found) return base::Ok();
  return base::Fail(MissingTool(tool ? tool->name : "", tool ? tool->hint : ""));
}

// Reads the major version from a line such as "pg_dump (PostgreSQL) 16.2": after the tag it needs
// at least one blank and then digits, here "16", and stops at the first character that is not a
// digit. "17beta1" gives 17 and "9.6" gives 9. The result 0 means that no version was recognized.
int PGMajor(std::string_view text) {
  constexpr std::string_view kTag = "(PostgreSQL)";
  for (size_t at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1)) {
    size_t i = at + kTag.size();
    size_t ws = i;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\f')) {
      ++i;
    }
    // No blank or no digit after this tag does not end the search; a later occurrence may still
    // fit.
    if (i == ws) continue;
    size_t d = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == d) continue;
    int major = 0;
    auto [ptr, ec] = std::from_chars(text.data() + d, text.data() + i, major);
    (void)ptr;
    // A number too large for int makes from_chars report an error, which also ends as 0.
    return ec == std::errc() ? major : 0;
  }
  return 0;
}

// The order here is the order of the records All returns. A name added here also needs an entry in
// Defs or kPGDefs, or Get answers with a record that holds nothing but the name.
const std::vector<std::string>& Tools::Names() {
  static const std::vector<std::string> names = {
      "mysqldump",     "mariadb-dump",   "mysql",    "mariadb",     "mydumper",
      "myloader",      "xtrabackup",     "xbstream", "mariabackup", "mbstream",
      "mysqlbinlog",   "mariadb-binlog", "pg_dump",  "pg_restore",  "pg_dumpall",
      "pg_basebackup", "pg_receivewal",  "postgres", "pg_ctl",      "rclone"};
  return names;
}

std::map<std::string, std::string> Tools::CurrentOverrides() const {
  if (!overrides_) return {};
  try {
    return overrides_();
  } catch (...) {
    return {};
  }
}

// Requires a name that is in Defs, because the definition is used without a null check; Get makes
// sure of that before calling.
Tool Tools::Probe(const std::string& name) {
  const ToolDef* def = FindDef(name);
  Tool t;
  t.name = name;
  t.purpose = std::string(def->purpose);
  t.hint = ToolHint(*def);

  std::string path;
  auto ov = CurrentOverrides();
  if (auto it = ov.find(name); it != ov.end()) {
    std::string p(TrimSpace(it->second));
    // An override that is blank or does not point to a file leaves path empty, and the normal
    // search takes over.
    if (!p.empty() && IsFile(p)) path = Absolute(p);
  }
  if (path.empty()) {
    std::vector<std::string> dirs = SearchDirs();
    // Each candidate is looked for in all folders and on the PATH before the next one is tried.
    // For mysqldump, a copy of that name on the PATH therefore wins over a mariadb-dump in the
    // tools folder.
    for (std::string_view cand : def->candidates) {
      path = Lookup(cand, dirs);
      if (!path.empty()) break;
    }
  }
  if (!path.empty()) {
    t.path = path;
    t.found = true;
    std::string out = RunQuick(path, {std::string(def->version_arg)});
    t.version = VersionLine(out, path);
    // The file name does not tell the flavor, since MariaDB also provides programs under MySQL
    // names. The whole output is searched, without regard to case, so "Distrib 10.11.6-MariaDB"
    // sets the mark.
    t.mariadb = Lower(out).find("mariadb") != std::string::npos;
  }
  return t;
}

// Condenses the copies from PGTools into one record for display. The name must be in kPGDefs,
// which Get checks before calling.
Tool Tools::PGToolRecord(const std::string& name) {
  const PGDef* def = FindPGDef(name);
  Tool t;
  t.name = name;
  t.purpose = std::string(def->purpose);
  t.hint = PGToolHint(name, 0);
  std::vector<PGTool> copies = PGTools(name);
  if (!copies.empty()) {
    t.found = true;
    t.path = copies[0].path;
    t.version = copies[0].version;
    // The first copy is the newest and supplies path and version; the others are listed by major.
    // Copies of 17, 16 and 14 give a version ending in " (also 16, 14)".
    if (copies.size() > 1) {
      std::string also;
      for (size_t i = 1; i < copies.size(); ++i) {
        if (!also.empty()) also += ", ";
        also += std::to_string(copies[i].major);
      }
      t.version += " (also " + also + ")";
    }
  }
  return t;
}

// The lock covers the lookup and the store but not the probing between them, which may take
// seconds and, for PostgreSQL names, enters PGTools, which locks mu_ itself. Two threads may thus
// probe the same tool at once, and the later result replaces the earlier one.
Tool Tools::Get(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  std::string n(name);
  Tool t;
  if (FindPGDef(n) != nullptr) {
    t = PGToolRecord(n);
  } else if (FindDef(n) != nullptr) {
    t = Probe(n);
  } else {
    // Unknown names are not stored, so cache_ holds entries just for names from the two tables.
    t.name = n;
    return t;
  }
  std::lock_guard lock(mu_);
  // A tool that was not found is stored too, so one installed later is noticed after Refresh.
  cache_[n] = t;
  return t;
}

// Returns the tool's "--help" output, fetched on first demand and kept in its cache entry; empty
// when the tool is missing. Get runs first, before the lock is taken, because it locks mu_ itself.
std::string Tools::Help(std::string_view name) {
  Tool t = Get(name);
  if (!t.found) return "";
  {
    std::lock_guard lock(mu_);
    // help_ok is separate from the text so that a tool which printed nothing is not run again on
    // each call.
    if (auto it = cache_.find(name); it != cache_.end() && it->second.help_ok) return it->second.help;
  }
  std::string out = RunQuick(t.path, {"--help"});
  std::lock_guard lock(mu_);
  // The entry is looked up again because Refresh may have emptied the cache while the program ran.
  // In that case the text is returned without being stored.
  if (auto it = cache_.find(name); it != cache_.end()) {
    it->second.help = out;
    it->second.help_ok = true;
  }
  return out;
}

// Accepts the flag with or without its dashes: "--gtid" and "gtid" both search the help text for
// "--gtid". For a missing tool the help is empty and the answer is false.
bool Tools::HasFlag(std::string_view name, std::string_view flag) {
  if (flag.starts_with("--")) flag.remove_prefix(2);
  return Help(name).find("--" + std::string(flag)) != std::string::npos;
}

std::vector<Tool> Tools::All() {
  std::vector<Tool> out;
  for (const std::string& n : Names()) out.push_back(Get(n));
  return out;
}

// Any flavor other than exactly "mariadb" gets mysqldump. The record may still point to a
// mariadb-dump program, because each name lists the other as its second candidate.
Tool Tools::DumpTool(std::string_view flavor) {
  return Get(flavor == "mariadb" ? "mariadb-dump" : "mysqldump");
}

// Both maps must be emptied together: Get builds its PostgreSQL records from pg_, so clearing
// cache_ alone would bring back the old copies.
void Tools::Refresh() {
  std::lock_guard lock(mu_);
  cache_.clear();
  pg_.clear();
}

// Lists the usable copies of a PostgreSQL program, newest major first, and remembers the list,
// even an empty one, until Refresh. As in Get, mu_ is not held while the copies are searched for
// and run.
std::vector<PGTool> Tools::PGTools(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = pg_.find(name); it != pg_.end()) return it->second;
  }
  std::string n(name);
  std::vector<std::string> candidates;
  auto ov = CurrentOverrides();
  if (auto it = ov.find(n); it != ov.end()) {
    std::string p(TrimSpace(it->second));
    if (!p.empty() && IsFile(p)) candidates.push_back(Absolute(p));
  }
  // A valid override is the sole candidate: neither the folders nor the PATH are searched, so
  // other installed versions do not appear in the list.
  if (candidates.empty()) {
    std::string file = n + std::string(kExe);
    for (const std::string& d : PGDirs()) {
      std::string p = Join(d, file);
      if (IsFile(p)) candidates.push_back(Absolute(p));
    }
    if (auto found = execx::LookPath(n)) candidates.push_back(Absolute(*found));
  }

  std::vector<PGTool> copies;
  std::vector<std::string> taken;
  for (const std::string& c : candidates) {
    std::string real = RealPath(c);
    // Copies that resolve to the same file are run once. The first path found is the one kept in
    // the record, not the resolved one.
    if (std::find(taken.begin(), taken.end(), real) != taken.end()) continue;
    taken.push_back(real);
    PGTool pg;
    pg.path = c;
    pg.version = VersionLine(RunQuick(c, {"--version"}), c);
    pg.major = PGMajor(pg.version);
    // Programs that do not start, print nothing useful or show no PostgreSQL version have major 0
    // and are dropped. Callers can therefore count on a positive major in each copy.
    if (pg.major > 0) copies.push_back(std::move(pg));
  }
  // The stable sort keeps the search order among copies of the same major, so one from the tools
  // folder stays ahead of one from the PATH.
  std::stable_sort(copies.begin(), copies.end(),
                   [](const PGTool& a, const PGTool& b) { return a.major > b.major; });

  std::lock_guard lock(mu_);
  pg_[n] = copies;
  return copies;
}

// Picks the copy closest to the requested major without being older. A major of 0 or less means no
// requirement and gives the newest copy.
base::Result<PGTool> Tools::PGFor(std::string_view name, int major) {
  std::vector<PGTool> copies = PGTools(name);
  if (copies.empty()) return base::Fail(MissingTool(name, PGToolHint("", major)));
  if (major <= 0) return copies[0];
  const PGTool* best = nullptr;
  for (const PGTool& c : copies) {
    // With copies 17, 16 and 14 and a request for 15, 17 is taken first, then replaced by 16, and
    // 14 is skipped. The strict comparison keeps the first of several copies with the same major.
    if (c.major >= major && (best == nullptr || c.major < best->major)) best = &c;
  }
  if (best != nullptr) return *best;
  // Reached when even the newest copy, copies[0], is older than requested, so its major is the one
  // named in the message.
  return base::Fail(base::ErrorKind::kUnavailable,
                    "{} {} is older than PostgreSQL {}: install the client tools of version {} or newer ({})",
                    name, copies[0].major, major, major, PGToolHint(name, major));
}

// Unlike PGFor, accepts no newer copy: a request for 16 fails when just 17 is installed. Since the
// listed majors are positive, a request for 0 fails as well.
base::Result<PGTool> Tools::PGExact(std::string_view name, int major) {
  for (const PGTool& c : PGTools(name)) {
    if (c.major == major) return c;
  }
  return base::Fail(MissingTool(fmt::format("{} {}", name, major), PGToolHint(name, major)));
}

std::unique_ptr<Tools> NewTools(Tools::Overrides overrides) {
  return std::make_unique<Tools>(std::move(overrides));
}

}  // namespace brevane::engine
