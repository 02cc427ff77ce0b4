/*
 * Decides which user-supplied extra arguments may be passed to a backup tool. Two separate rules
 * live here. CheckExtraArgs splits a method's argument text and runs CheckToolArgs for each tool
 * that may serve the method, which refuses what the tool's row in a deny table names and lets the
 * rest through. CheckAgentPhysicalArgs works the opposite way: an argument passes only if its full
 * name is on a short allow list and its value looks like no path. Both stop at the first refusal
 * and return an error that quotes the argument.
 */
#include "internal/engine/args.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/quote.h"
#include "internal/execx/execx.h"

namespace brevane::engine {

namespace {

// The denied options of one tool: long names (without "--"), short letters, and the short
// letters that take a value (what follows them in a cluster is that value, not more options).
struct Deny {
  // Matched exactly by ForTool; empty only in the union.
  std::string_view tool;
  std::vector<std::string_view> longs;
  std::string_view shorts;
  // A letter may stand both here and in shorts or shape_shorts, as "r" does for mysqldump;
  // CheckToolArgs looks at the refusing lists first.
  std::string_view valued;
  // Options that change what the backup is or how it must be restored (its format, its
  // compression, its WAL, standby settings): Brevane sets those itself and relies on them.
  std::vector<std::string_view> shape_longs = {};
  std::string_view shape_shorts = {};
};

// Every MySQL client program reads these: other option files, plugins and client libraries,
// character-set files, and a trace or error log written where the option says.
#define BRV_MYSQL_CLIENT_DENY                                                                       \
  "defaults-file", "defaults-extra-file", "defaults-group-suffix", "no-defaults", "print-defaults", \
      "login-path", "plugin-dir", "default-auth", "character-sets-dir", "log-error", "debug",       \
      "load-data-local-dir"

// Within a row, the order of the long names decides which option an error names when a prefix fits
// several: "--de" for mysqldump is reported as --defaults-file.
const std::vector<Deny>& Table() {
  static const std::vector<Deny> table = {
      {"mysqldump", {BRV_MYSQL_CLIENT_DENY, "result-file", "tab"}, "rT#", "hPSuwTr#p"},
      {"mariadb-dump", {BRV_MYSQL_CLIENT_DENY, "result-file", "tab"}, "rT#", "hPSuwTr#p"},
      {"mydumper",
       {"defaults-file", "defaults-extra-file", "config", "outputdir", "logfile", "daemon", "exec",
        "exec-threads", "exec-per-thread", "exec-per-thread-extension", "fifodir", "pmm-path", "stream"},
       "oLD",
       "BTOosrFxilILUzhupPSt"},
      {"xtrabackup",
       {BRV_MYSQL_CLIENT_DENY, "target-dir", "extra-lsndir", "incremental-basedir", "incremental-dir",
        "tmpdir", "plugin-load", "history", "log-bin-index"},
       "",
       ""},
      {"mariabackup",
       {BRV_MYSQL_CLIENT_DENY, "target-dir", "extra-lsndir", "incremental-basedir", "incremental-dir",
        "tmpdir", "plugin-load", "history", "log-bin-index"},
       "",
       ""},
      {"pg_dump", {"file"}, "f", "fFjdnNtTZhpUESe", {"format", "compress"}, "FZ"},
      {"pg_basebackup",
       {"pgdata", "waldir", "target", "tablespace-mapping"},
       "DtT",
       "DFrTXtZzcdhpsSU",
       {"format", "wal-method", "xlog-method", "write-recovery-conf", "compress", "gzip"},
       "FXRZz"},
  };
  return table;
}
#undef BRV_MYSQL_CLIENT_DENY

// The union of every tool's lists, for a tool or method of unknown name; nothing is taken as a
// value there, so every letter of a cluster counts.
const Deny& Union() {
  static const Deny all = [] {
    // Static because the returned Deny holds only views, which must stay valid for as long as the
    // union does.
    static std::vector<std::string> names;
    static std::string shorts;
    Deny d{.tool = "", .longs = {}, .shorts = {}, .valued = ""};
    for (const Deny& t : Table()) {
      for (std::string_view n : t.longs) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.emplace_back(n);
      }
      for (char c : t.shorts) {
        if (shorts.find(c) == std::string::npos) shorts.push_back(c);
      }
    }
    // Views are taken only once names is complete: a growing vector moves its strings, and a view
    // into a short string would then dangle. The same goes for shorts below.
    for (const std::string& n : names) d.longs.emplace_back(n);
    d.shorts = shorts;
    return d;
  }();
  return all;
}

// An empty or unlisted tool name gets the union, so an unknown tool is checked against every
// tool's file options. The union has no shape lists, so Reshapes is never the answer there.
const Deny& ForTool(std::string_view tool) {
  for (const Deny& t : Table()) {
    if (t.tool == tool) return t;
  }
  return Union();
}

// The denied long option that name spells, if any: the option itself, or an unambiguous prefix
// of it (the tools expand those), after the MySQL tools' spellings are undone.
std::optional<std::string_view> DeniedLong(const Deny& d, std::string name) {
  // Underscores go first, since the prefixes below are written with dashes: "skip_loose-tab"
  // becomes "skip-loose-tab", then "loose-tab", then "tab", which is denied for mysqldump.
  std::replace(name.begin(), name.end(), '_', '-');
  // Repeats until a full pass removes nothing, because prefixes can be stacked in an order other
  // than the list's.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view p : {"loose-", "maximum-", "skip-", "enable-", "disable-"}) {
      // The size test keeps a name that is nothing but a prefix, such as "skip-", from being
      // stripped to empty.
      if (name.starts_with(p) && name.size() > p.size()) {
        name.erase(0, p.size());
        again = true;
      }
    }
  }
  // An empty name is a prefix of every option and would match the first one in the list.
  if (name.empty()) return std::nullopt;
  for (std::string_view n : d.longs) {
    if (n.starts_with(name)) return n;
  }
  return std::nullopt;
}

// Matches prefixes as DeniedLong does, but takes the name as typed, without folding underscores or
// stripping prefixes. Only the two PostgreSQL rows fill this list; there "--form" gives "format".
std::optional<std::string_view> ShapeLong(const Deny& d, const std::string& name) {
  if (name.empty()) return std::nullopt;
  for (std::string_view n : d.shape_longs) {
    if (n.starts_with(name)) return n;
  }
  return std::nullopt;
}

base::Error Reshapes(std::string_view arg, std::string_view option) {
  return base::Error(
      base::ErrorKind::kInvalid,
      fmt::format("extra argument {} is not allowed: option {} changes what the backup is or how it "
                  "restores \xe2\x80\x94 Brevane sets it itself",
                  base::Quote(arg), option));
}

// The message shows both the argument as typed and the full option it matched, so "--out=/x" for
// mydumper is explained as --outputdir.
base::Error Refused(std::string_view arg, std::string_view option) {
  return base::Error(
      base::ErrorKind::kInvalid,
      fmt::format("extra argument {} is not allowed: option {} writes or loads files or changes "
                  "where the tool reads its options",
                  base::Quote(arg), option));
}

}  // namespace

base::Status CheckToolArgs(std::string_view tool, const std::vector<std::string>& args) {
  const Deny& d = ForTool(tool);
  for (const std::string& arg : args) {
    // Arguments without a leading dash are skipped as values or positional words, as are a lone
    // "-" and "--". Arguments after a "--" are still checked.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") continue;
    if (arg[1] == '-') {
      // The name ends before the first "=", counted without the two dashes: in "--result-file=/x"
      // the "=" is at index 13, so 11 characters are taken.
      std::string name =
          arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
      if (auto hit = DeniedLong(d, name)) return base::Fail(Refused(arg, fmt::format("--{}", *hit)));
      if (auto hit = ShapeLong(d, name)) return base::Fail(Reshapes(arg, fmt::format("--{}", *hit)));
      continue;
    }
    // Walks a cluster of short options letter by letter. For mysqldump "-vr" is refused at "r",
    // while "-hr" passes, because "h" takes the rest as its value.
    for (size_t i = 1; i < arg.size(); ++i) {
      const char c = arg[i];
      if (d.shorts.find(c) != std::string_view::npos) return base::Fail(Refused(arg, fmt::format("-{}", c)));
      if (d.shape_shorts.find(c) != std::string_view::npos)
        return base::Fail(Reshapes(arg, fmt::format("-{}", c)));
      // Must come after both refusals: "r" for mysqldump also takes a value, so testing this first
      // would end the walk and let "-rfile" through.
      if (d.valued.find(c) != std::string_view::npos) break;
    }
  }
  return base::Ok();
}

// A method that either of two tools can carry out must satisfy the rows of both. Method names not
// listed here pass an empty tool name and so meet the union.
base::Status CheckExtraArgs(std::string_view method, std::string_view extra_args) {
  if (extra_args.empty()) return base::Ok();
  const std::vector<std::string> args = execx::SplitArgs(extra_args);
  if (method == "mysqldump") {
    BRV_TRY(CheckToolArgs("mysqldump", args));
    return CheckToolArgs("mariadb-dump", args);
  }
  if (method == "mydumper") return CheckToolArgs("mydumper", args);
  if (method == "physical") {
    BRV_TRY(CheckToolArgs("xtrabackup", args));
    return CheckToolArgs("mariabackup", args);
  }
  if (method == "pg_dump" || method == "pg_basebackup") return CheckToolArgs(method, args);
  return CheckToolArgs("", args);
}

// Serves both as the lookup table and as the text of the refusal. Write new names with dashes and
// without the leading "--", since the check turns underscores into dashes before it compares.
const std::vector<std::string_view>& AgentPhysicalOptions() {
  // Tuning and locking switches of mariabackup and xtrabackup that name no file, folder,
  // program or server and keep the backup a plain streamed one.
  static const std::vector<std::string_view> names = {"compress",
                                                      "compress-threads",
                                                      "compress-chunk-size",
                                                      "no-lock",
                                                      "throttle",
                                                      "galera-info",
                                                      "use-memory",
                                                      "kill-long-queries-timeout",
                                                      "kill-long-query-type",
                                                      "ftwrl-wait-query-type",
                                                      "ftwrl-wait-threshold",
                                                      "lock-ddl-per-table",
                                                      "no-backup-locks",
                                                      "close-files",
                                                      "open-files-limit",
                                                      "log-copy-interval",
                                                      "check-privileges"};
  return names;
}

base::Status CheckAgentPhysicalArg(std::string_view arg) {
  auto refuse = [&] {
    std::string list;
    for (std::string_view n : AgentPhysicalOptions()) list += (list.empty() ? "--" : ", --") + std::string(n);
    return base::Fail(base::ErrorKind::kInvalid,
                      "the agent does not pass {} to the backup tool: extra arguments must be --name[=value] "
                      "options of this list: {}",
                      base::Quote(arg), list);
  };
  if (!arg.starts_with("--")) return refuse();
  std::string_view rest = arg.substr(2);
  size_t eq = rest.find('=');
  // Without an "=", eq is npos and the whole rest is the name. Only the name has its underscores
  // folded; the value is judged as typed.
  std::string name(rest.substr(0, eq));
  std::string_view value = eq == std::string_view::npos ? std::string_view{} : rest.substr(eq + 1);
  std::replace(name.begin(), name.end(), '_', '-');
  const auto& names = AgentPhysicalOptions();
  // Whole names only, with no prefix matching or stripping: "--no_lock" passes, but "--no-loc" and
  // "--loose-no-lock" are refused.
  if (std::find(names.begin(), names.end(), name) == names.end()) return refuse();
  // Tested anywhere in the value, so "a/b" and "..x" both fail. A missing or empty value passes.
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
      value.find("..") != std::string_view::npos)
    return refuse();
  for (char c : value) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control characters. A newline, 0x0a, is refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse();
  }
  return base::Ok();
}

base::Status CheckAgentPhysicalArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) BRV_TRY(CheckAgentPhysicalArg(a));
  return base::Ok();
}

}  // namespace brevane::engine
