// The mydumper backup method: mydumper writes the dump into a folder of the task's work folder;
// its metadata file gives the binary-log position, the folder's files give the row counts, and
// the whole folder goes to the sink as one tar file.

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/base/io.h"
#include "internal/engine/args.h"
#include "internal/engine/datadir.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/rowcount.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mysql {

namespace {

// Runs mydumper as a child process and turns its dump folder into one sink file plus the facts of
// an engine::Result. Mydumper refuses bad input first, then builds a command line in which
// release-dependent options are added after a search of the tool's own help text. After a
// successful run it reads the metadata file and counts rows while the folder still exists, then
// packs and deletes it. The metadata helpers return views into the caller's text, so that text
// must outlive their results.
constexpr size_t kMetadataBytes = 4096;
// Used both as the sink file's name and as the file of each database entry, which ties the entries
// to the tar.
constexpr std::string_view kTarName = "mydumper.tar";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char with its high bit set
  // has to pass through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  size_t e = s.size();
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool Offers(std::string_view help, std::string_view option) {
  // A plain substring test: "--ssl" is also found inside "--ssl-mode", so a caller that tells the
  // two apart must ask for the longer one first.
  return help.find(option) != std::string_view::npos;
}

// The first whole-word occurrence of word in text, compared without regard to case, as the text
// spells it.
std::optional<std::string> WholeWord(std::string_view text, std::string_view word) {
  // Just the text is folded, so word must already be in lower case. Folding keeps the length,
  // which makes an offset in lower valid in text too.
  const std::string lower = Lower(text);
  for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    // For "zstd" in "libzstd zstd" the hit at 3 fails because 'b' precedes it; the search goes on
    // and accepts the hit at 8, which ends with the text.
    bool before = at == 0 || !IsWordChar(text[at - 1]);
    size_t end = at + word.size();
    bool after = end >= text.size() || !IsWordChar(text[end]);
    if (before && after) return std::string(text.substr(at, word.size()));
  }
  return std::nullopt;
}

// Escapes the characters a regular expression treats specially.
std::string RegexEscape(std::string_view s) {
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : s) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A value of the form "'?<chars>'?" at s[i], where the characters are those ok accepts (at least
// min of them).
template <class Pred>
std::optional<std::string_view> MetadataRun(std::string_view s, size_t i, size_t min, Pred ok) {
  // The opening quote is optional and a closing one is not demanded: the predicates for file names
  // and GTID sets refuse a quote, so it simply ends the run.
  if (i < s.size() && s[i] == '\'') ++i;
  size_t b = i;
  while (i < s.size() && ok(s[i])) ++i;
  if (i - b < min) return std::nullopt;
  return s.substr(b, i - b);
}

// The first value of a key of mydumper's metadata: at a line start, after white space (line
// breaks too), one of the names, white space, ":" or "=", white space, then a value that value
// accepts; a line whose value does not fit is passed over.
template <class ValueFn>
std::optional<std::string_view> MetadataValue(std::string_view text,
                                              std::initializer_list<std::string_view> names, ValueFn value) {
  // After a trailing line break, line equals text.size(); substr accepts that position and gives
  // an empty view, so the last round finds nothing and ends.
  for (size_t line = 0; line <= text.size();) {
    size_t i = line;
    while (i < text.size() && IsSpace(text[i])) ++i;
    for (std::string_view name : names) {
      // A prefix match is not enough. For "Position = 893" the name "Pos" matches, but the next
      // character is 'i' instead of a sign, so the loop moves on to "Position", which does reach
      // the '='.
      if (!text.substr(i).starts_with(name)) continue;
      size_t j = i + name.size();
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
      ++j;
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (auto v = value(text, j)) return v;
    }
    size_t nl = text.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return std::nullopt;
}

engine::FileOpts TarFile() {
  engine::FileOpts o;
  o.kind = std::string(engine::kFileTar);
  // Keeps the sink from compressing the tar; any compression is done by mydumper on the files
  // inside it.
  o.compress = false;
  return o;
}

}  // namespace

// Chooses the TLS options by what the help text offers. A mode other than verify, required or
// disabled adds nothing. In verify mode it can also write a CA file into dir, which must stay
// there while mydumper runs.
std::vector<std::string> MydumperTLSArgs(std::string_view help, const store::Server& server,
                                         const std::string& dir) {
  std::vector<std::string> args;
  const std::string& mode = server.tls_mode;
  if (mode == "verify" || mode == "required") {
    const char* word = mode == "verify" ? "VERIFY_IDENTITY" : "REQUIRED";
    // Has to come before the "--ssl" test, which would also succeed on a help text that has just
    // "--ssl-mode".
    if (Offers(help, "--ssl-mode")) {
      args.push_back(fmt::format("--ssl-mode={}", word));
    } else if (Offers(help, "--ssl")) {
      args.emplace_back("--ssl");
    }
    if (mode == "verify" && !TrimSpace(server.ca_cert).empty() && Offers(help, "--ca")) {
      std::string path = (std::filesystem::path(dir) / "mydumper-ca.pem").string();
      if (base::WriteFileAtomic(path, server.ca_cert, 0600)) args.push_back("--ca=" + path);
    }
  } else if (mode == "disabled") {
    if (Offers(help, "--ssl-mode")) args.emplace_back("--ssl-mode=DISABLED");
  }
  return args;
}

// Builds a pattern for names of the form "database.table". Databases shop and a.b with the
// exclusion shop.audit give ^(?=(?:shop|a\.b)\.)(?!(?:shop\.audit$)).
std::string MydumperRegex(const std::vector<std::string>& databases,
                          const std::vector<std::string>& exclude_tables) {
  std::string joined;
  for (const std::string& db : databases) {
    if (!joined.empty()) joined.push_back('|');
    joined += RegexEscape(db);
  }
  // The escaped dot after the group ends the database name, so "shop" does not also select
  // "shop2.orders". The lookahead consumes nothing, which lets the exclusion below start at the
  // same place.
  std::string out = "^(?=(?:" + joined + ")\\.)";
  std::string forms;
  for (const std::string& entry : exclude_tables) {
    std::string_view e = TrimSpace(entry);
    size_t dot = e.find('.');
    // Entries without both parts, such as "audit", ".audit" or "shop.", are skipped. The first dot
    // splits, so "shop.a.b" means table "a.b" of shop.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= e.size()) continue;
    if (!forms.empty()) forms.push_back('|');
    // The "$" limits the exclusion to the exact table: shop.audit is left out while shop.audit_2
    // stays in.
    forms += RegexEscape(e.substr(0, dot)) + "\\." + RegexEscape(e.substr(dot + 1)) + "$";
  }
  // Added just when there is a form: an empty group matches everywhere, so its negation would
  // reject every table.
  if (!forms.empty()) out += "(?!(?:" + forms + "))";
  return out;
}

// Maps the job's compression to an argument, or to an empty string when mydumper should not
// compress. An empty setting counts as zstd; an unknown word such as "none" turns compression off.
std::string MydumperCompressArg(std::string_view help, std::string_view compression) {
  const std::string name = Lower(compression);
  std::string algorithm;
  if (name.empty() || name == "zst" || name == "zstd") {
    algorithm = "zstd";
  } else if (name == "gz" || name == "gzip") {
    algorithm = "gzip";
  } else {
    return "";
  }
  if (!Offers(help, "--compress")) return "";
  // Passes the word as the help text spells it, so a help that says "ZSTD" yields
  // "--compress=ZSTD". Without zstd it falls back to gzip, and a help that names neither gets the
  // bare option.
  if (auto m = WholeWord(help, algorithm)) return "--compress=" + *m;
  if (auto m = WholeWord(help, "gzip")) return "--compress=" + *m;
  return "--compress";
}

// Fills binlog_file, binlog_pos and gtid independently; a key that is not found leaves its entry
// in meta as it was. The name lists cover the spellings of several metadata layouts.
void ParseMydumperMetadata(std::string_view text, engine::Meta& meta) {
  auto file = MetadataValue(text, {"Log", "File", "SOURCE_LOG_FILE", "MASTER_LOG_FILE"},
                            [](std::string_view s, size_t i) {
                              return MetadataRun(s, i, 1, [](char c) { return c != '\'' && !IsSpace(c); });
                            });
  if (file) meta["binlog_file"] = std::string(*file);
  auto pos = MetadataValue(text, {"Pos", "Position", "SOURCE_LOG_POS", "MASTER_LOG_POS"},
                           [](std::string_view s, size_t i) { return MetadataRun(s, i, 1, IsDigit); });
  if (pos) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(pos->data(), pos->data() + pos->size(), v);
    // Digits too large for int64_t give an error code, and the position is then left out while the
    // file name stays.
    if (ec == std::errc() && ptr == pos->data() + pos->size()) meta["binlog_pos"] = v;
  }
  auto set = MetadataValue(text, {"GTID", "Executed_Gtid_Set", "executed_gtid_set"},
                           [](std::string_view s, size_t i) {
                             return MetadataRun(s, i, 0, [](char c) { return c != '\'' && c != '\n'; });
                           });
  if (set) {
    std::string_view gtid = TrimSpace(*set);
    // The run above may be empty or blank, so a set without content is dropped here and does not
    // become an empty gtid entry.
    if (!gtid.empty()) meta["gtid"] = std::string(gtid);
  }
}

// Every step up to the tar returns its error to the caller; row counting and the accounts dump
// afterwards log a warning and let the backup succeed.
base::Result<engine::Result> Mydumper(const engine::Env& env, const engine::BackupSpec& spec,
                                      engine::Sink& sink) {
  // Checked before anything is created or started, because these arguments are later appended to
  // the command line.
  BRV_TRY(engine::CheckExtraArgs("mydumper", spec.job.options.extra_args));
  engine::Tools& tools = *env.tools;
  engine::Tool tool = tools.Get("mydumper");
  BRV_TRY(engine::RequireTool(tool));
  env.log->Printf("Tool: {} ({})", tool.path, tool.version);
  if (spec.databases.empty()) return base::Fail(base::ErrorKind::kInvalid, "no databases to back up");

  const std::string dump_dir = (std::filesystem::path(env.tmp_dir) / "mydumper").string();
  {
    std::error_code ec;
    std::filesystem::create_directories(dump_dir, ec);
    if (ec) return base::Fail(base::ErrorKind::kIo, "mkdir {}: {}", dump_dir, ec.message());
    // Sets the mode explicitly, since create_directories applies the umask and leaves a folder
    // that already exists unchanged.
    std::filesystem::permissions(dump_dir, std::filesystem::perms(0750),
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return base::Fail(base::ErrorKind::kIo, "chmod {}: {}", dump_dir, ec.message());
  }
  CnfFile cnf = BRV_TRY(WriteCnf(env.tmp_dir, spec.server, {}, {"mydumper"}, false, false));
  // Deletes the option file on each return below, so it has to live until mydumper has ended.
  RemoveOnExit remove_cnf(cnf.path);
  const std::string help = tools.Help("mydumper");
  const store::Job& job = spec.job;
  const store::JobOptions& o = job.options;

  std::vector<std::string> args;
  // Without this option the connection goes on the command line: the user name, then a socket if
  // there is one, else host and port.
  if (Offers(help, "--defaults-file")) {
    args.push_back("--defaults-file=" + cnf.path);
  } else {
    args.push_back("--user=" + spec.server.username);
    store::ServerAddr addr = BRV_TRY(spec.server.Addr());
    if (!addr.socket.empty()) {
      args.push_back("--socket=" + addr.socket);
    } else {
      args.push_back("--host=" + addr.host);
      args.push_back(fmt::format("--port={}", addr.port));
    }
  }
  for (std::string& a : MydumperTLSArgs(help, spec.server, env.tmp_dir)) args.push_back(std::move(a));
  // Zero or a negative number means 4 threads and 1 is raised to 2; larger values pass unchanged.
  int threads = job.threads <= 0 ? 4 : (job.threads == 1 ? 2 : job.threads);
  args.push_back("--outputdir=" + dump_dir);
  args.push_back(fmt::format("--threads={}", threads));
  args.emplace_back("--verbose=3");
  if (Offers(help, "--rows"))
    args.push_back(fmt::format("--rows={}", o.chunk_rows > 0 ? o.chunk_rows : 500000));
  if (Offers(help, "--trx-tables")) {
    args.emplace_back("--trx-tables");
  } else if (Offers(help, "--trx-consistency-only")) {
    args.emplace_back("--trx-consistency-only");
  }
  std::string lock_mode(TrimSpace(o.lock_mode));
  for (char& c : lock_mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // AUTO, in whatever case it was typed, means leaving the choice to mydumper, so no option is
  // sent.
  if (!lock_mode.empty() && lock_mode != "AUTO" && Offers(help, "--sync-thread-lock-mode")) {
    args.push_back("--sync-thread-lock-mode=" + lock_mode);
  }
  if (o.long_query_guard > 0 && Offers(help, "--long-query-guard")) {
    args.push_back(fmt::format("--long-query-guard={}", o.long_query_guard));
  }
  if (o.triggers) args.emplace_back("--triggers");
  if (o.events) args.emplace_back("--events");
  if (o.routines) args.emplace_back("--routines");
  if (std::string c = MydumperCompressArg(help, job.compression); !c.empty()) args.push_back(std::move(c));
  std::vector<std::string> names;
  for (const auto& db : spec.databases) names.push_back(db.name);
  args.push_back("--regex=" + MydumperRegex(names, job.exclude_tables));
  // Goes last, after the options built from the job.
  if (!o.extra_args.empty()) {
    for (std::string& a : execx::SplitArgs(o.extra_args)) args.push_back(std::move(a));
  }

  auto cmd = env.Command(tool.path, std::move(args), cnf.env);
  BRV_TRY(env.RunCmd(*cmd, "[mydumper] "));

  engine::Result result;
  result.meta["tool"] = tool.version;
  result.databases = DumpEntries(spec.databases);

  std::string metadata;
  {
    std::ifstream in(std::filesystem::path(dump_dir) / "metadata", std::ios::binary);
    if (!in) {
      return base::Fail(base::ErrorKind::kIo,
                        "mydumper did not write a metadata file — the dump is incomplete");
    }
    metadata.resize(kMetadataBytes);
    in.read(metadata.data(), static_cast<std::streamsize>(kMetadataBytes));
    // A metadata file shorter than the buffer sets the end and fail bits, which is normal here;
    // bad() reports a real read error. gcount then trims the buffer to what was read.
    if (in.bad()) {
      return base::Fail(base::ErrorKind::kIo,
                        "mydumper did not write a metadata file — the dump is incomplete");
    }
    metadata.resize(static_cast<size_t>(in.gcount()));
  }
  result.meta["mydumper_metadata"] = metadata;
  ParseMydumperMetadata(metadata, result.meta);
  for (auto& entry : result.databases) entry.file = std::string(kTarName);

  // Reads the dumped files, so it must run before the folder is removed below. Neither an error
  // nor an empty answer stops the backup.
  auto stats = MydumperTableStats(dump_dir, names);
  if (!stats) {
    env.log->Printf("WARNING: could not count the rows of the dump: {}", stats.error().Message());
  } else if (!stats->has_value()) {
    env.log->Printf("Rows not counted: the dump holds no plain INSERT statements (or unexpected file names)");
  } else {
    result.SetRows(**stats);
  }

  env.log->Printf("Packing the dump directory into mydumper.tar");
  auto file = BRV_TRY(sink.Create(std::string(kTarName), TarFile()));
  // TarDir is an argument and so has finished writing before Finish gets its status and closes the
  // sink file.
  BRV_TRY(engine::Finish(*file, engine::TarDir(dump_dir, *file)));
  {
    std::error_code ec;
    // The error is ignored: the tar is already complete, so a leftover folder does not spoil the
    // backup.
    std::filesystem::remove_all(dump_dir, ec);
  }

  if (o.include_users) {
    if (auto st = DumpUsers(env, spec, sink); !st) {
      env.log->Printf("WARNING: could not dump users/grants: {}", st.error().Message());
    }
  }
  return result;
}

}  // namespace brevane::mysql
