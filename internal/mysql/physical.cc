// The physical backup method: XtraBackup or mariabackup streams the data files as xbstream into
// one output file; the checkpoint files it leaves beside give the LSNs and the binary-log position.
// Also the restore steps (extraction, prepare, copy-back) run with the same tools.

#include "internal/mysql/physical.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/json_number.h"
#include "internal/engine/args.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/optfile.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::engine {

// Physical uses these names as the sections of the option file. Any tool other than "mariabackup",
// an empty one included, gets the xtrabackup section.
std::vector<std::string> PhysicalOptions::ToolGroups() const {
  if (tool == "mariabackup") return {"mariabackup", "mariadb-backup"};
  return {"xtrabackup"};
}

// The option file is not among these arguments: Physical puts it in front, since the tools accept
// it only in first place. PhysicalRemote uses the same list for its log line. A parallel value of
// zero or less becomes 1, and low_priority has no flag here.
std::vector<std::string> PhysicalOptions::Args(const std::string& target_dir,
                                               const std::string& lsn_dir) const {
  std::vector<std::string> a = {"--backup", "--stream=xbstream", "--target-dir=" + target_dir,
                                "--extra-lsndir=" + lsn_dir,
                                fmt::format("--parallel={}", parallel > 0 ? parallel : 1)};
  if (!datadir.empty()) a.push_back("--datadir=" + datadir);
  if (ftwrl_wait_timeout > 0) a.push_back(fmt::format("--ftwrl-wait-timeout={}", ftwrl_wait_timeout));
  if (slave_info) a.push_back("--slave-info");
  if (safe_slave_backup) a.push_back("--safe-slave-backup");
  if (!incremental_lsn.empty()) a.push_back("--incremental-lsn=" + incremental_lsn);
  a.insert(a.end(), extra_args.begin(), extra_args.end());
  return a;
}

// Only "tool" is written in every case; zero, empty and false values are left out, so a reader
// must take a missing key as the default.
void to_json(nlohmann::ordered_json& j, const PhysicalOptions& o) {
  j = nlohmann::ordered_json::object();
  j["tool"] = o.tool;
  if (!o.datadir.empty()) j["datadir"] = o.datadir;
  if (o.parallel != 0) j["parallel"] = o.parallel;
  if (!o.incremental_lsn.empty()) j["incremental_lsn"] = o.incremental_lsn;
  if (o.ftwrl_wait_timeout != 0) j["ftwrl_wait_timeout"] = o.ftwrl_wait_timeout;
  if (o.slave_info) j["slave_info"] = true;
  if (o.safe_slave_backup) j["safe_slave_backup"] = true;
  if (!o.extra_args.empty()) j["extra_args"] = o.extra_args;
  if (o.low_priority) j["low_priority"] = true;
}

// Reading is lenient: a missing key or a value of the wrong type keeps the default, and a JSON
// value that isn't an object gives all defaults. The reset comes first so that nothing of the old
// content of o survives.
void from_json(const nlohmann::ordered_json& j, PhysicalOptions& o) {
  o = PhysicalOptions{};
  if (!j.is_object()) return;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto integer = [&](const char* k, int& out) {
    if (auto it = j.find(k); it != j.end())
      if (auto n = base::IntegerOf<int>(*it)) out = *n;
  };
  auto boolean = [&](const char* k, bool& out) {
    if (auto it = j.find(k); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  text("tool", o.tool);
  text("datadir", o.datadir);
  integer("parallel", o.parallel);
  text("incremental_lsn", o.incremental_lsn);
  integer("ftwrl_wait_timeout", o.ftwrl_wait_timeout);
  boolean("slave_info", o.slave_info);
  boolean("safe_slave_backup", o.safe_slave_backup);
  if (auto it = j.find("extra_args"); it != j.end() && it->is_array()) {
    // Elements that aren't strings are skipped, so ["--a", 5, "--b"] gives two arguments.
    for (const auto& a : *it) {
      if (a.is_string()) o.extra_args.push_back(a.get<std::string>());
    }
  }
  boolean("low_priority", o.low_priority);
}

}  // namespace brevane::engine

namespace brevane::mysql {

namespace {

// The size given to each engine::Tail, whose text is searched for kCompletedOK and, in a remote
// backup, also supplies the last lines for an error message.
constexpr size_t kToolTailBytes = 4096;
constexpr std::string_view kCompletedOK = "completed OK";
// The tools name these files in two ways. ReadCheckpoints collects whichever exist, and FirstOf
// then prefers the xtrabackup name.
constexpr const char* kCheckpointNames[] = {"xtrabackup_checkpoints", "mariadb_backup_checkpoints",
                                            "xtrabackup_info",        "mariadb_backup_info",
                                            "xtrabackup_binlog_info", "mariadb_backup_binlog_info"};

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// The whole text must be a number that fits in 64 bits: "157" gives 157, while "", "157x" and
// 9223372036854775808 give nothing.
std::optional<int64_t> Decimal(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The content of the first of the names present in files, or nothing.
const std::string* FirstOf(const std::map<std::string, std::string>& files,
                           std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto it = files.find(n); it != files.end()) return &it->second;
  }
  return nullptr;
}

base::Status MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::ErrorKind::kIo, "mkdir {}: {}", dir, ec.message());
  // Set explicitly because the process umask affects newly created directories. This also resets a
  // folder that already existed, but not the parents created on the way.
  std::filesystem::permissions(dir, std::filesystem::perms(0750), std::filesystem::perm_options::replace, ec);
  if (ec) return base::Fail(base::ErrorKind::kIo, "chmod {}: {}", dir, ec.message());
  return base::Ok();
}

engine::FileOpts StreamFile() {
  engine::FileOpts o;
  o.kind = std::string(engine::kFileXBStream);
  o.compress = true;
  return o;
}

// Hands every write to both writers (the task log's line writer and the tail).
class Both final : public base::Writer {
 public:
  // Keeps references only, so both writers must outlive this object.
  Both(base::Writer& a, base::Writer& b) : a_(a), b_(b) {}
  // The first writer's result is dropped, so trouble with the log doesn't stop the tool's
  // messages; the caller sees only the second writer's result.
  base::Status Write(std::span<const std::byte> data) override {
    (void)a_.Write(data);
    return b_.Write(data);
  }

 private:
  base::Writer& a_;
  base::Writer& b_;
};

std::string RestoreTool(std::string_view flavor) {
  return flavor == "mariadb" ? "mariabackup" : "xtrabackup";
}

// Fails through RequireTool before any command is built, so callers can use the tool's path
// straight away.
base::Result<engine::Tool> Required(const engine::Env& env, const std::string& name) {
  engine::Tool tool = env.tools->Get(name);
  BRV_TRY(engine::RequireTool(tool));
  return tool;
}

// Runs the backup through the spec.remote callback, which fills the output file and passes the
// tool's messages on. "<tmp>" stands in the log line where the local run has real directories. The
// callback returns the tool version and the checkpoint files, which go to PhysicalResult just as
// in a local run.
base::Result<engine::Result> PhysicalRemote(const engine::Env& env, const engine::BackupSpec& spec,
                                            engine::Sink& sink, const engine::PhysicalOptions& opts) {
  env.log->Printf("$ {} (on the database host)", execx::Quote(opts.tool, opts.Args("<tmp>", "<tmp>")));
  auto file = BRV_TRY(sink.Create("backup.xbstream", StreamFile()));
  auto lines = env.log->Writer("[" + opts.tool + "] ");
  engine::Tail tail(kToolTailBytes);
  Both messages(*lines, tail);
  auto res = spec.remote(env.ctx, opts, *file, messages);
  (void)lines->Close();
  base::Status outcome = base::Ok();
  if (!res) {
    // Cancellation is checked first, because a stopped run also fails in the callback and its tool
    // error would hide the real reason.
    if (base::Status cancelled = env.ctx->Err(); !cancelled) {
      // Up to four of the tool's last lines are added to the error, masked by the log first
      // because they become part of the visible message.
      outcome = std::move(cancelled);
    } else if (std::string last = engine::LastLines(tail.String(), 4); !last.empty()) {
      outcome = base::Fail(base::Error::WithText(
          res.error(), fmt::format("{}: {}: {}", opts.tool, res.error().Message(), env.log->Mask(last))));
    } else {
      outcome = base::Fail(res.error());
    }
  } else if (tail.String().find(kCompletedOK) == std::string::npos) {
    outcome = base::Fail(base::ErrorKind::kToolFailed,
                         "{} did not report 'completed OK!' \xe2\x80\x94 the backup is invalid", opts.tool);
  }
  // This must come before res is used: each failed res has set a failed outcome, and the return
  // here keeps the next line from reading an empty result.
  BRV_TRY(engine::Finish(*file, std::move(outcome)));
  return PhysicalResult(env, spec, res->tool, res->files);
}

}  // namespace

// A job with fewer than 1 thread gets 4, so 0 becomes --parallel=4 and 3 stays 3. The fallback to
// 1 in Args thus matters only for options built elsewhere. The extra arguments arrive as one
// string and are split into a list.
engine::PhysicalOptions PhysicalOptionsFor(const engine::BackupSpec& spec, bool low_priority) {
  engine::PhysicalOptions o;
  o.tool = spec.flavor == "mariadb" ? "mariabackup" : "xtrabackup";
  o.datadir = spec.server.datadir;
  o.parallel = spec.job.threads < 1 ? 4 : spec.job.threads;
  o.incremental_lsn = spec.incremental_lsn;
  o.ftwrl_wait_timeout = spec.job.options.ftwrl_wait_timeout;
  o.slave_info = spec.job.options.slave_info;
  o.safe_slave_backup = spec.job.options.safe_slave_backup;
  if (!spec.job.options.extra_args.empty()) o.extra_args = execx::SplitArgs(spec.job.options.extra_args);
  o.low_priority = low_priority;
  return o;
}

base::Result<engine::Result> Physical(const engine::Env& env, const engine::BackupSpec& spec,
                                      engine::Sink& sink) {
  // The tools' own deny list: an extra argument must not redirect files or option files.
  BRV_TRY(engine::CheckExtraArgs("physical", spec.job.options.extra_args));
  engine::PhysicalOptions opts = PhysicalOptionsFor(spec, env.low_priority);
  if (!opts.incremental_lsn.empty()) env.log->Printf("Incremental from LSN {}", opts.incremental_lsn);
  // Branches off before the tool lookup and the option file, as the local path alone needs them.
  if (spec.remote) return PhysicalRemote(env, spec, sink, opts);

  engine::Tool tool = BRV_TRY(Required(env, opts.tool));
  env.log->Printf("Tool: {} ({})", tool.path, tool.version);
  // TLS is off because WriteCnf adds those lines only to a "client" section, and ToolGroups never
  // names one. A password that doesn't fit the file is in cnf.env, which is passed to the command
  // below.
  CnfFile cnf = BRV_TRY(WriteCnf(env.tmp_dir, spec.server, opts.ToolGroups(), {}, false, tool.mariadb));
  // Created right after the file, so that the early returns below are covered as well.
  RemoveOnExit remove_cnf(cnf.path);
  // The stream goes to standard output, so the tool needs a separate folder for its checkpoint
  // files. They are read from here after the run, while xbtmp serves as the target directory.
  const std::string lsn_dir = (std::filesystem::path(env.tmp_dir) / "lsn").string();
  const std::string tmp_dir = (std::filesystem::path(env.tmp_dir) / "xbtmp").string();
  BRV_TRY(MakeDir(lsn_dir));
  BRV_TRY(MakeDir(tmp_dir));

  std::vector<std::string> args = {"--defaults-extra-file=" + cnf.path};
  std::vector<std::string> rest = opts.Args(tmp_dir, lsn_dir);
  args.insert(args.end(), rest.begin(), rest.end());

  auto file = BRV_TRY(sink.Create("backup.xbstream", StreamFile()));
  engine::Tail tail(kToolTailBytes);
  auto cmd = env.Command(tool.path, std::move(args), cnf.env);
  cmd->SetStdout(file.get());
  // Standard output carries the backup itself, so the tool's messages, the success line among
  // them, must be taken from standard error.
  cmd->SetStderr(&tail);
  base::Status st = env.RunCmd(*cmd, fmt::format("[{}] ", tool.name));
  // Checked only when the command succeeded, so that a real tool error isn't replaced by this more
  // general one.
  if (st && tail.String().find(kCompletedOK) == std::string::npos) {
    st = base::Fail(base::ErrorKind::kToolFailed,
                    "{} did not report 'completed OK!' \xe2\x80\x94 the backup is invalid", tool.name);
  }
  BRV_TRY(engine::Finish(*file, std::move(st)));
  return PhysicalResult(env, spec, tool.version, ReadCheckpoints(lsn_dir));
}

// Missing or unreadable files are simply left out of the map; an empty file is stored as an empty
// string. PhysicalResult decides which of them it can do without.
std::map<std::string, std::string> ReadCheckpoints(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const char* name : kCheckpointNames) {
    std::ifstream in(std::filesystem::path(folder) / name, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) continue;
    out[name] = buf.str();
  }
  return out;
}

// "to_lsn = 1626007" becomes the key "to_lsn" with the value "1626007". Only the first equals sign
// splits a line, so values may contain more of them. Lines without one are skipped, and a repeated
// key keeps its last value.
std::map<std::string, std::string> ParseKV(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  return out;
}

// Builds the backup's metadata from the small files the tool left, for local and remote runs
// alike. Only the checkpoints file is required, as it holds the LSNs; the info and binary-log
// files add what they can.
base::Result<engine::Result> PhysicalResult(const engine::Env& env, const engine::BackupSpec& spec,
                                            const std::string& version,
                                            const std::map<std::string, std::string>& files) {
  engine::Result r;
  r.meta["tool"] = version;
  r.databases = DumpEntries(spec.databases);

  const std::string* cp = FirstOf(files, {"xtrabackup_checkpoints", "mariadb_backup_checkpoints"});
  if (!cp || cp->empty()) {
    return base::Fail(base::ErrorKind::kToolFailed, "could not read the checkpoints file (extra-lsndir)");
  }
  auto kv = ParseKV(*cp);
  // All four keys are set in every case, with an empty string for a value the file lacks, so
  // readers of the metadata needn't test for them.
  for (const char* k : {"backup_type", "from_lsn", "to_lsn", "last_lsn"}) {
    auto it = kv.find(k);
    r.meta[k] = it == kv.end() ? std::string() : it->second;
  }

  const std::string* info = FirstOf(files, {"xtrabackup_info", "mariadb_backup_info"});
  if (info && !info->empty()) {
    auto ikv = ParseKV(*info);
    if (auto it = ikv.find("binlog_pos"); it != ikv.end() && !it->second.empty())
      r.meta["binlog_info"] = it->second;
    if (auto it = ikv.find("tool_version"); it != ikv.end() && !it->second.empty()) {
      r.meta["tool_version"] = it->second;
    }
  }

  const std::string* binlog = FirstOf(files, {"xtrabackup_binlog_info", "mariadb_backup_binlog_info"});
  if (binlog && !Trim(*binlog).empty()) {
    std::vector<std::string> fields;
    std::istringstream in(*binlog);
    // Splitting at white space also joins a GTID set that spans lines: "bin.000003 157
    // a:1-5,\nb:1-3" gives the file, position 157 and the GTID text "a:1-5, b:1-3".
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() >= 2) {
      r.meta["binlog_file"] = fields[0];
      // A position that isn't a number is left out, while the file name stays.
      if (auto pos = Decimal(fields[1])) r.meta["binlog_pos"] = *pos;
      if (fields.size() > 2) {
        std::string gtid;
        for (size_t i = 2; i < fields.size(); ++i) gtid += (i > 2 ? " " : "") + fields[i];
        r.meta["gtid"] = gtid;
      }
    }
  } else if (info) {
    // Searches the raw text, not the parsed pairs, because ParseKV would cut a GTID list at its
    // first line end. The GTID part is optional: "binlog_pos = filename 'bin.000003', position
    // '157'" matches and leaves gtid empty.
    static const re2::RE2 re(
        R"(binlog_pos = filename '([^']+)', position '(\d+)'(?:, GTID of the last change '([^']*)')?)");
    std::string file, pos, gtid;
    if (re2::RE2::PartialMatch(*info, re, &file, &pos, &gtid)) {
      r.meta["binlog_file"] = file;
      if (auto p = Decimal(pos)) r.meta["binlog_pos"] = *p;
      // Removes the line breaks and blanks inside a long GTID list, so the stored text is one
      // unbroken string.
      std::erase_if(gtid, [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      });
      if (!gtid.empty()) r.meta["gtid"] = gtid;
    }
  }
  auto text = [&](const char* k) {
    auto it = r.meta.find(k);
    return it != r.meta.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
  };
  env.log->Printf("LSN: from={} to={}", text("from_lsn"), text("to_lsn"));
  return r;
}

// Unpacks the stream through the tool's standard input, so the backup needn't be stored as a file
// first. The folder must exist before the tool starts, as -C only changes into it.
base::Status ExtractXbstream(const engine::Env& env, std::string_view flavor, base::Reader& stream,
                             const std::string& folder, int threads) {
  const std::string name = flavor == "mariadb" ? "mbstream" : "xbstream";
  engine::Tool tool = BRV_TRY(Required(env, name));
  BRV_TRY(MakeDir(folder));
  std::vector<std::string> args = {"-x", "-C", folder};
  // Asked of the tool first, since a build that doesn't know the flag would refuse to run.
  if (threads > 1 && env.tools->HasFlag(name, "parallel"))
    args.push_back(fmt::format("--parallel={}", threads));
  auto cmd = env.Command(tool.path, std::move(args));
  cmd->SetStdin(&stream);
  return env.RunCmd(*cmd, "[" + name + "] ");
}

// Makes the copied data files consistent, either alone or with one increment applied. For a full
// backup and two increments it runs three times on the same target_dir, in backup order, with
// apply_log_only for all but the last run.
base::Status Prepare(const engine::Env& env, std::string_view flavor, const std::string& target_dir,
                     const std::string& incremental_dir, bool apply_log_only, const std::string& memory) {
  const std::string name = RestoreTool(flavor);
  engine::Tool tool = BRV_TRY(Required(env, name));
  std::vector<std::string> args = {"--prepare", "--target-dir=" + target_dir};
  if (!incremental_dir.empty()) args.push_back("--incremental-dir=" + incremental_dir);
  // Only xtrabackup gets this flag; for mariabackup the request is dropped without an error.
  if (apply_log_only && name == "xtrabackup") args.push_back("--apply-log-only");
  if (!memory.empty()) args.push_back("--use-memory=" + memory);
  engine::Tail tail(kToolTailBytes);
  auto cmd = env.Command(tool.path, std::move(args));
  cmd->SetStderr(&tail);
  BRV_TRY(env.RunCmd(*cmd, "[" + name + " prepare] "));
  // As with the backup, a good exit status isn't enough: the closing message must be there too.
  if (tail.String().find(kCompletedOK) == std::string::npos) {
    return base::Fail(base::ErrorKind::kToolFailed, "{} --prepare did not report 'completed OK!'", name);
  }
  return base::Ok();
}

// Puts a prepared backup into the data directory. With move the files leave backup_dir, so that
// copy can't be restored a second time. Success rests on the command's status alone; the messages
// aren't searched here.
base::Status CopyBack(const engine::Env& env, std::string_view flavor, const std::string& backup_dir,
                      const std::string& datadir, bool move, int threads) {
  const std::string name = RestoreTool(flavor);
  engine::Tool tool = BRV_TRY(Required(env, name));
  const std::string mode = move ? "--move-back" : "--copy-back";
  std::vector<std::string> args = {mode, "--target-dir=" + backup_dir, "--datadir=" + datadir};
  if (threads > 1) args.push_back(fmt::format("--parallel={}", threads));
  auto cmd = env.Command(tool.path, std::move(args));
  // substr(2) drops the two dashes, which gives a log prefix such as "[xtrabackup copy-back] ".
  return env.RunCmd(*cmd, "[" + name + " " + mode.substr(2) + "] ");
}

}  // namespace brevane::mysql
