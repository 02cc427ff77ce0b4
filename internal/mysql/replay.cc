/*
 * Turns each replay step into a utility run whose output goes into the standard input of one
 * long-lived client process. ApplyBinlogs first resolves both programs and checks the steps, then
 * starts the client, feeds it step by step, closes its input and waits for its exit status. When a
 * database is renamed, or a MariaDB utility's GTIDs are to go, a ReplayFilter sits between the two
 * processes and must be flushed before the next run writes. The steps share the client session, so
 * session settings written at the start hold for the whole replay.
 */
#include "internal/mysql/replay.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "internal/base/quote.h"
#include "internal/binlog/binlog.h"
#include "internal/engine/tools.h"
#include "internal/mysql/optfile.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mysql {

namespace {

// Decide sees at most this much of a line, so the GTID marker or the DDL keywords must lie within
// the first 64 bytes to be recognised.
constexpr size_t kHead = 64;
constexpr std::string_view kGTIDMarker = "SET @@session.gtid_seq_no=";

const RE2& DDLHeadRE() {
  static const RE2 re(R"((?i)^\s*(?:create|drop|alter)\s+(?:database|schema)\b)");
  return re;
}

// Splits a DDL line into the text before the name, the name with its backticks if any, and the
// rest. "drop database if exists `a``b` x" gives "drop database if exists ", "`a``b`" and " x".
const RE2& DDLPartsRE() {
  static const RE2 re(
      R"((?is)^(\s*(?:create|drop|alter)\s+(?:database|schema)\s+(?:if\s+(?:not\s+)?exists\s+)?)(`(?:[^`]|``)+`|[0-9A-Za-z_$]+)(.*)$)");
  return re;
}

// Repeats every c in s, as a name needs inside quotes: with a backtick for c, a`b becomes a``b.
std::string Doubled(std::string_view s, char c) {
  std::string out;
  for (char x : s) {
    out.push_back(x);
    if (x == c) out.push_back(c);
  }
  return out;
}

class TeeWriter final : public base::Writer {
 public:
  explicit TeeWriter(std::vector<base::Writer*> dsts) : dsts_(std::move(dsts)) {}
  base::Status Write(std::span<const std::byte> data) override {
    // The first writer that fails ends the call, so the writers after it don't get this piece. The
    // pointers are borrowed and must outlive the TeeWriter.
    for (base::Writer* w : dsts_) BRV_TRY(w->Write(data));
    return base::Ok();
  }

 private:
  std::vector<base::Writer*> dsts_;
};

// The last error lines a program wrote, masked; a tail that lost its front loses its first,
// partial line too (it may hold the end of a secret whose start is gone).
std::string ErrorLines(const engine::Tail& tail, const tasklog::Logger& log) {
  std::string held = tail.String();
  if (tail.Truncated()) {
    size_t nl = held.find_first_of("\r\n");
    // A cut tail without any line break is a single partial line, so nothing of it is kept and the
    // callers report the error without program text.
    held = nl == std::string::npos ? std::string() : held.substr(nl + 1);
  }
  return log.Mask(engine::LastLines(held, engine::kErrorLines));
}

}  // namespace

// ---- Command lines ----

std::vector<std::string> BinlogStreamArgs(engine::Tools& tools, std::string_view utility, const std::string& cnf_path,
                                          const std::string& out_dir, const std::string& first_file,
                                          uint32_t server_id, bool follow) {
  // The MySQL programs accept --defaults-extra-file only in front of the other options. With --raw
  // the result file is a prefix for the log names, so the closing slash makes it a folder.
  std::vector<std::string> args = {"--defaults-extra-file=" + cnf_path, "--read-from-remote-server", "--raw",
                                   "--result-file=" + out_dir + "/"};
  if (follow) {
    args.push_back("--stop-never");
    // The option for the replica id has two names, depending on the utility. One that knows
    // neither is started without an id.
    if (tools.HasFlag(utility, "connection-server-id")) {
      args.push_back(fmt::format("--connection-server-id={}", server_id));
    } else if (tools.HasFlag(utility, "stop-never-slave-server-id")) {
      args.push_back(fmt::format("--stop-never-slave-server-id={}", server_id));
    }
  }
  args.push_back(first_file);
  return args;
}

std::vector<std::string> BinlogReplayArgs(const std::string& file, int64_t start_pos, int64_t stop_pos,
                                          const std::string& database, const std::string& target_db,
                                          bool mariadb_utility, bool skip_gtids) {
  std::vector<std::string> args = {"--no-defaults"};
  // The first event starts at offset 4, behind the file's magic bytes, so 0 to 4 all mean the
  // whole file and need no option.
  if (start_pos > 4) args.push_back(fmt::format("--start-position={}", start_pos));
  if (stop_pos >= 1) args.push_back(fmt::format("--stop-position={}", stop_pos));
  if (!database.empty()) {
    // The database filter works on different names in the two utilities. Replaying a as b,
    // MariaDB's gets a->b and filters on a, the old name. MySQL's filters on b, the new name, so
    // events that already belong to b are first moved to the skip database; otherwise they would
    // pass the filter together with those of a.
    if (target_db.empty() || target_db == database) {
      args.push_back("--database=" + database);
    } else if (mariadb_utility) {
      args.push_back("--rewrite-db=" + database + "->" + target_db);
      args.push_back("--database=" + database);
    } else {
      args.push_back("--rewrite-db=" + target_db + "->" + std::string(kSkipDatabase));
      args.push_back("--rewrite-db=" + database + "->" + target_db);
      args.push_back("--database=" + target_db);
    }
  }
  // For the MariaDB utility ApplyBinlogs has ReplayFilter remove the GTID lines instead.
  if (skip_gtids && !mariadb_utility) args.push_back("--skip-gtids");
  args.push_back(file);
  return args;
}

base::Status CheckBinlogName(std::string_view name) { return binlog::CheckName(name); }

// ---- Statement events under a database filter ----

base::Status CheckRowOnly(const BinlogStep& step) {
  if (step.database.empty()) return base::Ok();
  const bool renamed = !step.target_db.empty() && step.target_db != step.database;
  const std::string file = std::filesystem::path(step.file).filename().string();
  // A DDL statement that names the database in front of an object is applied correctly only
  // when the database is also its default one and keeps its name: the utility filters by the
  // default database (another one drops the statement) and renames only that (a renamed replay
  // would change the original database).
  bool qualified = false;
  // Besides answering, this leaves the reason in qualified, which selects the message below. For a
  // replay of a alone, "ALTER TABLE a.t" passes when a is the default database and is refused when
  // another one is; replayed as b it is refused in both cases.
  auto refused = [&](std::string_view sql, std::string_view default_db) {
    if (binlog::IsDataStatement(sql)) return true;
    qualified = binlog::NamesQualified(sql, step.database) && (renamed || default_db != step.database);
    return qualified;
  };
  // Only the part between the step's positions is searched, so a statement outside it doesn't
  // block the replay.
  auto found = binlog::FindStatement(step.file, step.start_pos, step.stop_pos, refused);
  if (!found) return base::Fail(base::Wrap(found.error(), "check {} for statement events", file));
  if (!*found) return base::Ok();
  const binlog::StatementEvent& ev = **found;
  std::string what = ev.text.empty() ? fmt::format("an event of type {}", int(ev.type))
                                     : fmt::format("the statement {}", base::Quote(ev.text));
  if (qualified && renamed) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "cannot replay database {} under the name {}: {} holds {} at position {}, which names the "
                      "database in front of an object; the binary-log utility renames only the default database "
                      "of a statement, so it would change {} itself (replay the whole instance instead)",
                      base::Quote(step.database), base::Quote(step.target_db), file, what, ev.offset,
                      base::Quote(step.database));
  }
  if (qualified) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "cannot replay database {} alone: {} holds {} at position {}, which names the database in "
                      "front of an object while another database is the default one; the binary-log utility "
                      "keeps only statements whose default database is {}, so this change would be lost "
                      "(replay the whole instance instead)",
                      base::Quote(step.database), file, what, ev.offset, base::Quote(step.database));
  }
  return base::Fail(base::ErrorKind::kInvalid,
                    "cannot replay database {} {}: {} holds {} at position {} written in statement format; "
                    "the binary-log utility filters and renames only the default database of statement "
                    "events and never their qualified names, so only row-format logs can be replayed for one "
                    "database or under another name (replay the whole instance instead)",
                    base::Quote(step.database), renamed ? "under the name " + base::Quote(step.target_db) : "alone",
                    file, what, ev.offset);
}

// ---- The filter ----

ReplayFilter::ReplayFilter(base::Writer& dst, bool strip_gtid, std::string from, std::string to)
    : dst_(dst), strip_gtid_(strip_gtid), from_(std::move(from)), to_(std::move(to)) {}

// The head is either a whole short line or the first 64 bytes of a longer one. The result is never
// kDeciding, so a decided line always leaves that state.
ReplayFilter::Mode ReplayFilter::Decide(std::string_view head) const {
  if (strip_gtid_ && head.substr(0, 2) == "/*" && head.find(kGTIDMarker) != std::string_view::npos) return kDropping;
  if (!from_.empty() && RE2::PartialMatch(head, DDLHeadRE())) return kCollecting;
  return kPassing;
}

// With from a and to b, "create database a charset utf8" becomes "create database `b` charset
// utf8", while "drop database c" becomes "DO 0", a statement that changes nothing. The line feed
// is taken off for the match and put back in both cases.
std::string ReplayFilter::RewriteDDL(std::string_view line) const {
  std::string_view nl;
  if (!line.empty() && line.back() == '\n') {
    nl = "\n";
    line.remove_suffix(1);
  }
  std::string g1, g2, g3;
  if (RE2::FullMatch(line, DDLPartsRE(), &g1, &g2, &g3)) {
    std::string name = g2;
    if (name.size() >= 2 && name.front() == '`') {
      name = name.substr(1, name.size() - 2);
      std::string single;
      for (size_t i = 0; i < name.size(); i++) {
        single.push_back(name[i]);
        // Skips the second backtick of a doubled pair, so that the name is compared in its plain
        // form: a``b is read as a`b.
        if (name[i] == '`' && i + 1 < name.size() && name[i + 1] == '`') i++;
      }
      name = std::move(single);
    }
    if (name == from_) return g1 + "`" + Doubled(to_, '`') + "`" + g3 + std::string(nl);
  }
  return "DO 0" + std::string(nl);
}

// Applies a decision to the last held bytes for Flush. The default case is a dropped line, which
// writes nothing.
base::Status ReplayFilter::Act(Mode m, std::string_view line) {
  switch (m) {
    case kPassing:
      return dst_.Write(base::AsBytes(line));
    case kCollecting:
      return base::WriteString(dst_, RewriteDDL(line));
    default:
      return base::Ok();
  }
}

// A state machine over lines. mode_ and pend_ survive between calls, because a chunk may end
// anywhere, even inside a keyword. A line starts in kDeciding; once its head is decided, the other
// modes handle what is left of it up to the line feed and then return to kDeciding.
base::Status ReplayFilter::Write(std::span<const std::byte> data) {
  std::string_view in(reinterpret_cast<const char*>(data.data()), data.size());
  // Passed bytes are gathered and written in one piece per call, not line by line.
  std::string out;
  auto emit = [&](std::string_view s) { out.append(s); };
  auto drain = [&]() -> base::Status {
    if (out.empty()) return base::Ok();
    auto st = base::WriteString(dst_, out);
    out.clear();
    return st;
  };
  while (!in.empty()) {
    size_t nl = in.find('\n');
    // The length of the next piece: through the line feed, or all that is left of the chunk when
    // the line goes on in a later one.
    size_t n = nl == std::string_view::npos ? in.size() : nl + 1;
    switch (mode_) {
      case kPassing:
      case kDropping:
        if (mode_ == kPassing) emit(in.substr(0, n));
        in.remove_prefix(n);
        if (nl != std::string_view::npos) mode_ = kDeciding;
        break;
      case kCollecting:
        pend_.append(in.substr(0, n));
        in.remove_prefix(n);
        if (nl != std::string_view::npos) {
          emit(RewriteDDL(pend_));
          pend_.clear();
          mode_ = kDeciding;
        }
        break;
      case kDeciding:
        // The line feed counts towards the limit. With 10 bytes held, a line feed at index 53
        // makes 64 and the line is decided whole. At index 54 it would make 65, so 54 bytes fill
        // the head and the line feed is left to the mode chosen from it.
        if (nl != std::string_view::npos && pend_.size() + nl + 1 <= kHead) {
          std::string_view line = in.substr(0, nl + 1);
          if (!pend_.empty()) {
            pend_.append(line);
            line = pend_;
          }
          Mode m = Decide(line);
          if (m == kPassing) emit(line);
          if (m == kCollecting) emit(RewriteDDL(line));
          // line may be a view of pend_, so pend_ is cleared only after the line has been emitted.
          pend_.clear();
          in.remove_prefix(nl + 1);
        } else {
          // The subtraction can't wrap: while deciding, pend_ holds fewer than 64 bytes, since
          // reaching 64 forces a decision.
          size_t take = std::min(kHead - pend_.size(), in.size());
          pend_.append(in.substr(0, take));
          in.remove_prefix(take);
          if (pend_.size() == kHead) {
            mode_ = Decide(pend_);
            if (mode_ == kPassing) emit(pend_);
            // A collected line keeps its head in pend_, because RewriteDDL needs the line from its
            // start.
            if (mode_ != kCollecting) pend_.clear();
          }
        }
        break;
    }
    if (out.size() >= 256 * 1024) BRV_TRY(drain());
  }
  // Everything decided is written before the call returns; only undecided or collected bytes stay
  // behind in pend_.
  return drain();
}

// Call it once the utility has ended. A line still being collected is rewritten, and a shorter
// undecided one is decided from what is there. The state is reset even when the write fails.
base::Status ReplayFilter::Flush() {
  base::Status st = base::Ok();
  if (!pend_.empty()) st = Act(mode_ == kCollecting ? kCollecting : Decide(pend_), pend_);
  pend_.clear();
  mode_ = kDeciding;
  return st;
}

// ---- The replay ----

base::Status ApplyBinlogs(const engine::Env& env, const store::Server& target, const std::vector<BinlogStep>& steps,
                          const ReplayOptions& opts) {
  BRV_ASSERT(env.log != nullptr && env.tools != nullptr);
  engine::Tool util = env.tools->Get(opts.tool);
  BRV_TRY(engine::RequireTool(util));
  const std::string client_name = opts.flavor == "mariadb" ? "mariadb" : "mysql";
  engine::Tool client_tool = env.tools->Get(client_name);
  BRV_TRY(engine::RequireTool(client_tool));
  const bool mariadb_util = util.mariadb;
  // All steps are checked before the client starts, so a refusal at the last step still leaves the
  // target unchanged.
  for (const auto& step : steps) BRV_TRY(CheckRowOnly(step));

  CnfFile cnf = BRV_TRY(WriteCnf(env.tmp_dir, target, {"client"}, {}, true, client_tool.mariadb));

  // --binary-mode keeps the client from converting line ends or rejecting zero bytes in the
  // replayed statements, and the large packet limit leaves room for big row events.
  auto client = env.Command(client_tool.path,
                            {"--defaults-extra-file=" + cnf.path, "--max-allowed-packet=1G", "--binary-mode", "--batch"},
                            cnf.env);
  auto input = BRV_TRY(client->StdinPipe());
  const std::string client_prefix = "[" + client_name + "] ";
  std::shared_ptr<base::WriteCloser> client_lines = env.log->Writer(client_prefix);
  engine::Tail client_tail(engine::kErrorTailBytes);
  TeeWriter client_err({client_lines.get(), &client_tail});
  client->SetStdout(client_lines.get());
  client->SetStderr(&client_err);
  if (auto st = client->Start(); !st) {
    (void)input->Close();
    (void)client_lines->Close();
    return st;
  }
  std::promise<base::Status> exited;
  std::future<base::Status> client_result = exited.get_future();
  // Holds client and exited by reference, so ApplyBinlogs must join this thread before it returns.
  std::thread waiter([&client, &exited, client_lines] {
    base::Status st = client->Wait();
    (void)client_lines->Close();
    exited.set_value(std::move(st));
  });

  // A lambda, so that an early return on error leaves only the feeding: the input is still closed
  // and the waiter joined on every path. Destroying a joinable std::thread would end the process.
  auto feed = [&]() -> base::Status {
    if (opts.no_binlog) BRV_TRY(base::WriteString(*input, "SET SESSION sql_log_bin=0;\n"));
    const std::string util_name = std::filesystem::path(util.path).filename().string();
    for (size_t i = 0; i < steps.size(); i++) {
      const BinlogStep& step = steps[i];
      bool renames = !step.database.empty() && !step.target_db.empty() && step.database != step.target_db;
      bool strip = opts.skip_gtids && mariadb_util;
      std::unique_ptr<ReplayFilter> filter;
      if (strip || renames) {
        filter = std::make_unique<ReplayFilter>(*input, strip, renames ? step.database : "",
                                                renames ? step.target_db : "");
      }
      auto cmd = env.Command(util.path,
                             BinlogReplayArgs(step.file, step.start_pos, step.stop_pos, step.database, step.target_db,
                                              mariadb_util, opts.skip_gtids));
      // Without a filter the utility writes straight into the client's input, which stays open
      // between steps.
      cmd->SetStdout(filter ? static_cast<base::Writer*>(filter.get()) : input.get());
      auto lines = env.log->Writer("[" + util_name + "] ");
      engine::Tail tail(engine::kErrorTailBytes);
      TeeWriter err({lines.get(), &tail});
      cmd->SetStderr(&err);
      base::Status st = cmd->Run();
      (void)lines->Close();
      // Flushed before the next run, so that a last line without a line feed keeps its place.
      // After a failed run the held bytes are not sent.
      if (st && filter) st = filter->Flush();
      if (!st) {
        // A cancelled context can itself make the run fail, so its error is returned in place of
        // the utility's.
        if (env.ctx && env.ctx->Done()) {
          if (auto e = env.ctx->Err(); !e) return e;
        }
        std::string file = std::filesystem::path(step.file).filename().string();
        std::string text = ErrorLines(tail, *env.log);
        if (text.empty()) return base::Fail(base::Wrap(st.error(), "{} {}", util_name, file));
        return base::Fail(base::Error(st.error().kind(),
                                      fmt::format("{} {}: {}: {}", util_name, file, st.error().Message(), text)));
      }
      // At this point the step's output has been handed to the client's input. The client may
      // still be executing it, and its own failure shows only after the wait below.
      if (opts.on_step) opts.on_step(i);
    }
    return base::Ok();
  };
  base::Status fed = feed();
  (void)input->Close();
  // The input has to be closed first: the client reads until end of input, so the join would
  // otherwise wait forever.
  waiter.join();
  base::Status cst = client_result.get();

  if (env.ctx && env.ctx->Done()) {
    if (auto e = env.ctx->Err(); !e) return e;
  }
  // The client's error goes before the feeding error. When the client stops at a bad statement,
  // the utility may fail just because nobody reads its output any more, and that error would hide
  // the cause.
  if (!cst) {
    std::string text = ErrorLines(client_tail, *env.log);
    if (text.empty()) return base::Fail(base::Wrap(cst.error(), "{}", client_name));
    return base::Fail(base::Error(cst.error().kind(), fmt::format("{}: {}: {}", client_name, cst.error().Message(), text)));
  }
  return fed;
}

}  // namespace brevane::mysql
