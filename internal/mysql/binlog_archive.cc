// The MySQL driver as a log archiver: the wording of binary logs, the target check and the live
// stream (binlog_stream.cc), and point-in-time recovery from the archived binary logs: which run
// can start a recovery, which archived files it needs, the check of the fetched files with the
// exact stop point, and the replay into the restored server.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/quote.h"
#include "internal/binlog/binlog.h"
#include "internal/dbconn/mysql.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/binlog_stream.h"
#include "internal/mysql/driver.h"
#include "internal/mysql/replay.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mysql {

namespace fs = std::filesystem;
using Starts = std::map<std::string, BinlogPos>;

namespace {

// The state the base and the plan carry: the start map and its earliest entry.
struct BaseState {
  // Keyed by database name; the empty key holds the position of the backup as a whole, which is
  // why stopCheck and Plan word their errors differently for it.
  Starts starts;
  // The file named here is where Plan starts the archived chain, and the offset is where the
  // search for a stop point begins in the first file.
  BinlogPos earliest;
};

// Puts a caller's description in front of the shared message, so the text names the file or
// database concerned while staying built on ErrNotArchived.
base::Error notArchived(const std::string& head) {
  return base::Error::WithText(engine::ErrNotArchived(), head + " " + engine::ErrNotArchived().Message());
}

// The pointer form of any_cast gives null for an empty value or another type instead of throwing,
// so callers must test it. The result points into the argument and lives no longer than it does.
const BaseState* stateOf(const std::any& a) { return std::any_cast<BaseState>(&a); }

// The number is padded to at least six digits and then grows: 000009 gives 000010, and 999999
// gives 1000000.
std::string nextName(const binlog::Name& n) { return fmt::format("{}.{:06d}", n.base, n.seq + 1); }

// True only for the direct successor with the same base name. A skipped number, a different base
// or a previous name that does not parse gives false.
bool followsIn(const std::string& name, const std::string& prev) {
  auto p = binlog::SplitName(prev);
  return p && nextName(*p) == name;
}

// The files of the chain that holds a position, or nullptr.
bool inFiles(const std::vector<std::string>& names, const std::string& file) {
  return std::find(names.begin(), names.end(), file) != names.end();
}

// Refuses a stop point that lies before any start position it can be compared with. A start equal
// to the stop passes: with a start at offset 500 in a file, a stop at 400 in the same file fails
// and a stop at 500 is accepted. Positions that cannot be compared are passed over here.
base::Status stopCheck(const Starts& starts, const BinlogPos& stop) {
  for (const auto& [db, pos] : starts) {
    auto o = PosCompare(pos, stop);
    if (o.comparable && o.order > 0) {
      std::string who = db.empty() ? std::string("the backup") : "database " + db;
      return base::Fail(
          base::ErrorKind::kInvalid,
          "the stop point {} is before the position of {} ({}) \xe2\x80\x94 choose a later target",
          stop.String(), who, pos.String());
    }
  }
  return base::Ok();
}

// Examines the fetched files one at a time. Add has to be called in chain order, because the
// stopper carries its state from file to file and the first file is treated specially; Finish then
// turns what was collected into a Replay.
class binlogCheck final : public engine::LogCheck {
 public:
  // The stopper and resolve_ read plan_, not the moved-from parameter, so plan_ must stay declared
  // before them. A time target is rounded down to whole seconds, 12:00:05.7 becoming 12:00:05. For
  // a position target the stopper gets neither a time nor a GTID.
  binlogCheck(const engine::Env& env, engine::LogPlan plan, BaseState st)
      : env_(env),
        plan_(std::move(plan)),
        st_(std::move(st)),
        stopper_(
            plan_.target.type == engine::kTargetTime && plan_.target.time
                ? std::optional<binlog::Seconds>(std::chrono::floor<std::chrono::seconds>(*plan_.target.time))
                : std::nullopt,
            plan_.target.type == engine::kTargetGTID ? plan_.target.gtid : std::string()),
        resolve_(plan_.target.type == engine::kTargetTime || plan_.target.type == engine::kTargetGTID) {}

  // One pass over the file does two jobs: it confirms that the backup's start positions in this
  // file are real event offsets, and it looks for the stop point of a time or GTID target. The
  // result is true once a stop point is known.
  base::Result<bool> Add(const engine::LocalLog& log) override {
    files_.push_back(log);
    // The file has already been added to files_, so a size of 1 marks the first one. Only there
    // does the search begin at the backup's earliest offset; later files count from 0.
    stopper_.StartFile(files_.size() == 1 ? st_.earliest.pos : 0);
    std::vector<int64_t> want;
    for (const auto& [db, pos] : st_.starts) {
      // Databases can share a start position, so each offset is kept once.
      if (pos.file == log.name && std::find(want.begin(), want.end(), pos.pos) == want.end())
        want.push_back(pos.pos);
    }
    auto in = base::FileReader::Open(log.path);
    if (!in) return base::Fail(in.error());
    std::vector<int64_t> seen;
    std::optional<binlog::Stop> found;
    auto end = binlog::Scan(**in, 0, [&](const binlog::Event& ev) -> base::Result<binlog::Next> {
      // This test comes before the stopper, so a start that coincides with the event ending the
      // scan is still recorded.
      if (std::find(want.begin(), want.end(), ev.offset) != want.end()) seen.push_back(ev.offset);
      if (resolve_) {
        auto s = stopper_.Feed(ev);
        if (s.found) {
          found = s;
          return binlog::Next::kStop;
        }
      }
      return binlog::Next::kContinue;
    });
    // A torn file is reported apart from other scan errors, so it has to be tested before the
    // general status.
    if (end.Torn()) return base::Fail(base::ErrorKind::kCorrupt, "binlog {} is truncated", log.name);
    if (!end.status) return base::Fail(base::Wrap(end.status.error(), "binlog {}", log.name));
    if (found) stop_ = BinlogPos{log.name, found->offset};
    for (int64_t p : want) {
      // An offset equal to the end of the scan is valid although no event begins there: the backup
      // was then taken at the very end of the log.
      if (std::find(seen.begin(), seen.end(), p) != seen.end() || p == end.offset) continue;
      // The scan ended at the stop point, so starts beyond it were not reached and cannot be
      // judged here. With a stop at 900 and a start at 1500, the start is skipped now and refused
      // by stopCheck in Finish.
      if (stop_ && stop_->file == log.name && stop_->pos <= p) continue;
      return base::Fail(base::ErrorKind::kInvalid,
                        "binlog {} does not match the backup: position {} is not an event boundary (was the "
                        "binlog numbering reset?)",
                        log.name, p);
    }
    // The stopper gets a last chance to name a stop point that is settled only by the end of the
    // file.
    if (resolve_ && !stop_) {
      if (auto s = stopper_.EndFile(); s.found) stop_ = BinlogPos{log.name, s.offset};
    }
    return stop_.has_value();
  }

  // Has to run after the last Add, since it relies on the stop point and the file list gathered
  // there.
  base::Result<engine::Replay> Finish() override {
    const auto& t = plan_.target;
    // Only a GTID must be found. A time target without a stop point means that nothing in the
    // files lies past it, so they are replayed to their end.
    if (t.type == engine::kTargetGTID && !stop_) {
      return base::Fail(base::ErrorKind::kNotFound, "GTID {} not found in the binlogs after the base backup",
                        t.gtid);
    }
    // A position target needs no search: resolve_ is false for it, so Add left stop_ empty and the
    // requested position is taken as it stands.
    if (t.type == engine::kTargetPosition) stop_ = BinlogPos{t.file, t.pos};
    if (files_.empty()) return base::Fail(base::ErrorKind::kInvalid, "no binlog to replay");
    engine::Replay out;
    out.plan = plan_;
    out.files = files_;
    if (stop_) {
      BRV_TRY(stopCheck(st_.starts, *stop_));
      out.stop = stop_->String();
      // BinlogSteps casts this value back to BinlogPos, so the stored type must stay the same.
      // When there is no stop the value is left empty, which BinlogSteps reads as replaying to the
      // end.
      out.state = *stop_;
      env_.log->Printf("PITR: stop point {} (events from this position on are not replayed)", out.stop);
    } else {
      out.stop = "end of the binlogs";
      env_.log->Printf("PITR: replaying all {} binlog file(s)", files_.size());
    }
    return out;
  }

 private:
  engine::Env env_;
  engine::LogPlan plan_;
  BaseState st_;
  binlog::Stopper stopper_;
  // True for time and GTID targets, the two kinds whose stop point has to be searched for in the
  // events.
  bool resolve_;
  std::optional<BinlogPos> stop_;
  std::vector<engine::LocalLog> files_;
};

// Tries to connect about every five seconds for up to 180 seconds. The deadline is looked at after
// a failed attempt, so there is at least one try and the last one may run past the limit.
base::Status waitForServer(const base::ContextPtr& ctx, const store::Server& server, tasklog::Logger& log) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (;;) {
    auto pool = brevane::dbconn::Open(ctx, server, "");
    if (pool) return base::Ok();
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(base::Wrap(pool.error(), "server {} is not ready", server.name));
    }
    log.Printf("Waiting for server {} to accept connections...", server.name);
    if (ctx) {
      // With a context the pause can be cut short, and its error is then returned; without one the
      // thread simply sleeps.
      if (ctx->WaitFor(std::chrono::seconds(5))) return ctx->Err();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }
}

}  // namespace

engine::LogInfo MySQL::LogInfo() const { return BinlogInfo(); }

std::unique_ptr<engine::LogStream> MySQL::NewStream(const engine::LogHost& host) const {
  return NewBinlogStream(host);
}

// Accepts GTID and position targets and rebuilds the target from the fields of its own type, so
// values left over from another type are dropped. Other types end in the error on the last line.
base::Status MySQL::CheckTarget(engine::PITRTarget& target) const {
  if (target.type == engine::kTargetGTID) {
    auto g = BRV_TRY(binlog::NormalizeGTID(target.gtid));
    target = engine::PITRTarget{.type = target.type, .gtid = g};
    return base::Ok();
  }
  if (target.type == engine::kTargetPosition) {
    if (!binlog::CheckName(target.file) || !binlog::SplitName(target.file))
      return base::Fail(base::ErrorKind::kInvalid, "invalid binlog file name: {}", base::Quote(target.file));
    // A binary log opens with a four-byte magic number, so 4 is the first offset at which an event
    // can begin.
    if (target.pos < 4) return base::Fail(base::ErrorKind::kInvalid, "the binlog position must be ≥ 4");
    target = engine::PITRTarget{.type = target.type, .file = target.file, .pos = target.pos};
    return base::Ok();
  }
  return base::Fail(base::ErrorKind::kInvalid, "invalid recovery target type: {}", base::Quote(target.type));
}

// Decides whether a run can start a recovery to this target, and records its start positions as
// the state that Plan, NewCheck and BinlogSteps read back later.
base::Result<engine::LogBase> MySQL::Base(const store::Run& run, const engine::PITRTarget& target) const {
  Starts starts = RunStarts(run);
  auto range = StartRange(starts);
  if (!range) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "the backup has no binlog position (mysqldump: enable 'Record binlog position')");
  }
  for (const auto& [db, pos] : starts) {
    // One chain of files has to serve all databases, so a start that cannot be ordered against the
    // latest one rules the run out.
    if (!PosCompare(pos, range->latest).comparable) {
      return base::Fail(base::ErrorKind::kInvalid, "invalid binlog position in the backup");
    }
  }
  const auto consistent = engine::ConsistentAt(run);
  if (target.type == engine::kTargetGTID) {
    std::string set;
    if (auto it = run.meta.find("gtid"); it != run.meta.end() && it->second.is_string())
      set = it->second.get<std::string>();
    auto inc = binlog::GTIDIncluded(set, target.gtid);
    // The run is refused only on a definite answer that the GTID is included. If the sets could
    // not be compared, the run stays eligible, and binlogCheck reports a GTID it cannot find.
    if (inc.ok && inc.included) {
      return base::Fail(base::ErrorKind::kInvalid, "GTID {} is already contained in the backup", target.gtid);
    }
  } else if (target.type == engine::kTargetTime) {
    // Only a consistent time strictly after the target is refused; an equal one passes.
    if (target.time && consistent > *target.time) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "the backup already contains data up to {} \xe2\x80\x94 after the recovery target",
                        base::FormatRFC3339(consistent, base::Zone::UTC()));
    }
  } else if (target.type == engine::kTargetPosition) {
    BinlogPos t{target.file, target.pos};
    // The comparison uses the latest start, not the earliest, because each database must already
    // be past its own snapshot. With starts in files 000003 and 000005, a target in 000004 is
    // refused although it follows the first start.
    auto o = PosCompare(t, range->latest);
    if (!o.comparable) {
      return base::Fail(base::ErrorKind::kInvalid, "binlog {} is not in the same sequence as the backup ({})",
                        target.file, range->latest.file);
    }
    if (o.order < 0) {
      return base::Fail(base::ErrorKind::kInvalid, "the target position is before the backup position ({})",
                        range->latest.String());
    }
  }
  engine::LogBase out;
  out.run = run;
  out.from = range->earliest.String();
  out.consistent_at = consistent;
  out.state = BaseState{starts, range->earliest};
  return out;
}

// Picks the start file among the archived files and then follows consecutive numbers until one is
// missing. A missing start file is an error; a chain that ends early is not, and Plan reports such
// breaks.
base::Result<std::vector<store::LogFile>> BinlogChain(const std::vector<store::LogFile>& files,
                                                      const std::string& start_file,
                                                      base::TimePoint started) {
  // Rounding down keeps a file stamped 10:00:00 when the run started at 10:00:00.6. Files older
  // than the run are left out, since a numbering reset can bring the same name back.
  const auto cut = std::chrono::floor<std::chrono::seconds>(started);
  std::vector<const store::LogFile*> cand;
  for (const auto& f : files) {
    if (f.created_at >= cut) cand.push_back(&f);
  }
  const store::LogFile* cur = nullptr;
  for (const auto* f : cand) {
    // If the name was archived more than once since then, the lowest id wins.
    if (f->file_name == start_file && (cur == nullptr || f->id < cur->id)) cur = f;
  }
  if (cur == nullptr) {
    return base::Fail(notArchived(fmt::format("binlog {} (where the backup starts)", start_file)));
  }
  std::vector<store::LogFile> chain{*cur};
  // The chain can hold no more entries than there are archived files, which bounds the loop.
  while (chain.size() < files.size()) {
    auto split = binlog::SplitName(cur->file_name);
    if (!split) break;
    const std::string want = nextName(*split);
    const store::LogFile* best = nullptr;
    for (const auto* f : cand) {
      if (f->file_name != want) continue;
      // Among files of the same name, the one archived nearest to the current file is taken: after
      // id 12, id 13 is preferred to id 40. On a tie the first one met stays.
      if (best == nullptr || std::llabs(f->id - cur->id) < std::llabs(best->id - cur->id)) best = f;
    }
    if (best == nullptr) break;
    chain.push_back(*best);
    // The pointer refers to the input list, not to the chain, so it survives the chain's
    // reallocation as it grows.
    cur = best;
  }
  return chain;
}

// Chooses the files to fetch in four stages: build the archived chain, see whether the file now
// being received continues it, work out how far in time they reach, and cut the list to what the
// target needs.
base::Result<engine::LogPlan> MySQL::Plan(const engine::PlanInput& in) const {
  const BaseState* st = stateOf(in.base.state);
  if (st == nullptr)
    return base::Fail(base::ErrorKind::kInvalid, "the recovery base was not made by this engine");
  const engine::LogInfo info = BinlogInfo();
  engine::LogPlan plan;
  plan.target = in.target;
  plan.base = in.base;
  plan.state = st->earliest;

  // A failed chain is not returned yet, because the backup may start in the file still being
  // received. In that case the archived list is empty and the current file alone can serve.
  auto chain = BinlogChain(in.files, st->earliest.file, in.base.run.started_at);
  std::vector<store::LogFile> files = chain ? *chain : std::vector<store::LogFile>{};
  // A file archived without its end (the server purged it before it was all received) is the last
  // one a recovery can use: what followed it in the server's log is lost.
  std::string incomplete;
  for (size_t k = 0; k < files.size(); ++k) {
    if (auto it = files[k].meta.find("incomplete");
        it != files[k].meta.end() && it->second.is_boolean() && it->second.get<bool>()) {
      incomplete = files[k].file_name;
      files.resize(k + 1);
      break;
    }
  }
  const auto& cur = in.current;
  bool use_current = false;
  if (!cur.name.empty() && cur.events && incomplete.empty()) {
    // The current file is usable only as the direct continuation of the archived files or, when
    // there are none, as the backup's own start file.
    use_current = files.empty() ? cur.name == st->earliest.file : followsIn(cur.name, files.back().file_name);
  }
  if (!chain && !use_current) return base::Fail(chain.error());

  base::TimePoint coverage{};
  if (!files.empty()) coverage = files.back().last_ts;
  if (use_current) {
    base::TimePoint c = cur.last;
    // If the stream was level with the server at its last check, the server had nothing newer at
    // that moment, so coverage extends to it. With a last event at 10:00 and a level check at
    // 10:07, a target of 10:05 is accepted.
    if (cur.status.Level(cur.name, std::chrono::nanoseconds(0)) && cur.status.checked_at &&
        *cur.status.checked_at > c) {
      c = *cur.status.checked_at;
    }
    coverage = std::max(coverage, c);
  }

  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.file_name);
  if (use_current) names.push_back(cur.name);
  // The chain starts at the earliest position, so a break in it can leave out the file where a
  // later database starts.
  for (const auto& [db, pos] : st->starts) {
    if (inFiles(names, pos.file)) continue;
    if (db.empty()) return base::Fail(notArchived(fmt::format("binlog {}", pos.file)));
    return base::Fail(notArchived(fmt::format("binlog {} (where database {} starts)", pos.file, db)));
  }

  if (!files.empty() && !use_current) {
    const int64_t last_id = files.back().id;
    // An archived file with a higher id that is not in the chain shows that archiving went on
    // after a break. One message is enough, so the search ends at the first.
    for (const auto& f : in.files) {
      if (f.id <= last_id) continue;
      bool part =
          std::any_of(files.begin(), files.end(), [&](const store::LogFile& c) { return c.id == f.id; });
      if (!part) {
        plan.gaps.push_back(
            fmt::format("The binlog sequence is broken after {} \xe2\x80\x94 later archived files cannot be "
                        "used with this backup",
                        files.back().file_name));
        break;
      }
    }
  }
  if (!incomplete.empty()) {
    plan.gaps.push_back(
        fmt::format("binlog {} was archived without its end (the server purged it before it was all "
                    "received) \xe2\x80\x94 "
                    "the changes after it are lost",
                    incomplete));
  }
  // Reads files.back(), so it may be called only when files is not empty; the condition below
  // tests that first. With an archived end at 000007, a current file 000009 counts as beyond and
  // 000008 does not.
  auto beyond = [&] {
    // The file being received lies past the archived end with files between (a file at or before
    // the end is one just closed, reported a moment late).
    auto c = binlog::SplitName(cur.name);
    auto l = binlog::SplitName(files.back().file_name);
    return c && l && c->base == l->base && c->seq > l->seq + 1;
  };
  if (!files.empty() && !use_current && !cur.name.empty() && plan.gaps.empty() && beyond()) {
    plan.gaps.push_back(
        fmt::format("the archived binlogs end at {} but the server writes {}: the files between are missing "
                    "or not archived "
                    "yet",
                    files.back().file_name, cur.name));
  }
  for (const auto& g : plan.gaps) plan.warnings.push_back(g);

  const auto& t = in.target;
  if (t.type == engine::kTargetTime) {
    const base::TimePoint when = t.time.value_or(base::TimePoint{});
    if (when > coverage) return base::Fail(engine::CoverageError(coverage, in.loc, info));
    // Files that begin up to five minutes after the target are still taken. For a target of 12:00,
    // a file starting at 12:04 is kept, and one starting at 12:06 ends the list.
    const auto limit = when + std::chrono::seconds(300);
    size_t taken = 0;
    for (const auto& f : files) {
      if (f.first_ts > limit) break;
      plan.files.push_back(f);
      ++taken;
    }
    // The current file is added only if no archived file was left out, otherwise the plan would
    // have a hole before it.
    if (use_current && taken == files.size() && !(cur.first > limit)) plan.partial = cur.name;
  } else if (t.type == engine::kTargetPosition) {
    bool done = false;
    for (const auto& f : files) {
      plan.files.push_back(f);
      if (f.file_name == t.file) {
        // An offset equal to the file size is allowed, meaning the whole file is replayed.
        if (f.size_bytes < t.pos) {
          return base::Fail(base::ErrorKind::kInvalid, "position {} is beyond the size of {} ({})", t.pos,
                            f.file_name, f.size_bytes);
        }
        done = true;
        break;
      }
    }
    if (!done) {
      if (use_current && cur.name == t.file) {
        if (cur.size < t.pos) {
          return base::Fail(base::ErrorKind::kInvalid,
                            "position {} has not been received yet ({} has {} bytes)", t.pos, cur.name,
                            cur.size);
        }
        plan.partial = cur.name;
      } else {
        return base::Fail(base::ErrorKind::kInvalid,
                          "binlog {} is not in the archived sequence after the backup", t.file);
      }
    }
  } else {
    // For the remaining target types the place to stop is not known from the catalogue, so the
    // whole chain is taken; a GTID is located later by binlogCheck.
    plan.files = files;
    if (use_current) plan.partial = cur.name;
  }
  plan.coverage = coverage;
  for (const auto& f : plan.files) plan.bytes += f.size_bytes;
  if (!plan.partial.empty()) plan.bytes += cur.size;
  return plan;
}

std::unique_ptr<engine::LogCheck> MySQL::NewCheck(const engine::Env& env, const engine::LogPlan& plan) const {
  BaseState st;
  if (const auto* s = stateOf(plan.base.state)) st = *s;
  return std::make_unique<binlogCheck>(env, plan, std::move(st));
}

// Lists the tool runs file by file and, within a file, stream by stream. Say a starts at 5:300, b
// at 6:900 and the stop is 7:400. The steps are file 5 for a from 300, file 6 for a from 0 and for
// b from 900, then file 7 for each from 0 to 400.
std::vector<BinlogStep> BinlogSteps(const engine::Replay& replay, const engine::ReplaySpec& spec) {
  std::vector<BinlogStep> steps;
  const BaseState* st = stateOf(replay.plan.base.state);
  if (st == nullptr || replay.files.empty()) return steps;
  const BinlogPos* stop = std::any_cast<BinlogPos>(&replay.state);
  std::string last = stop ? stop->file : replay.files.back().name;

  struct Stream {
    BinlogPos start;
    std::string db;
    std::string target;
  };
  std::vector<Stream> streams;
  if (spec.run.method == "physical") {
    // A physical restore brings back the whole instance, so one stream without a database filter
    // is enough.
    streams.push_back({st->earliest, "", ""});
  } else {
    for (const auto& d : spec.databases) {
      BinlogPos start;
      // A database uses its own snapshot position if it has one, else that of the whole backup.
      // With neither it is left out of the replay.
      if (auto it = st->starts.find(d.name); it != st->starts.end()) {
        start = it->second;
      } else if (auto w = st->starts.find(""); w != st->starts.end()) {
        start = w->second;
      } else {
        continue;
      }
      std::string to = d.name;
      if (auto r = spec.rename.find(d.name); r != spec.rename.end()) {
        std::string t = r->second;
        auto b = t.find_first_not_of(" \t\r\n");
        auto e = t.find_last_not_of(" \t\r\n");
        // A rename made up of blanks counts as no rename, and the database keeps its name.
        t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
        if (!t.empty()) to = t;
      }
      streams.push_back({start, d.name, to == d.name ? std::string() : to});
    }
  }
  auto indexOf = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < replay.files.size(); ++i)
      if (replay.files[i].name == name) return i;
    return std::nullopt;
  };
  auto last_i = indexOf(last);
  if (!last_i) return steps;
  for (size_t i = 0; i <= *last_i; ++i) {
    const auto& f = replay.files[i];
    for (const auto& s : streams) {
      auto si = indexOf(s.start.file);
      if (!si || i < *si) continue;
      BinlogStep step;
      step.file = f.path;
      step.database = s.db;
      step.target_db = s.target;
      step.start_pos = i == *si ? s.start.pos : 0;
      if (stop && i == *last_i) {
        step.stop_pos = stop->pos;
        // A stream that starts at or after the stop point has nothing to replay in this file, so
        // no step is made for it.
        if (step.start_pos >= step.stop_pos) continue;
      }
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

base::Status MySQL::CheckReplay(const engine::Replay& replay, const engine::ReplaySpec& spec) const {
  // Uses the same step list as Replay, so what is examined here is what would be applied there.
  // The first failing step ends the check.
  for (const auto& step : BinlogSteps(replay, spec)) BRV_TRY(CheckRowOnly(step));
  return base::Ok();
}

// Reports success without touching the server's data when there are no steps. Otherwise it
// announces the total size, switches on the fast mode if one is given, and hands the steps to
// ApplyBinlogs.
base::Status MySQL::Replay(const engine::Env& env, const engine::Replay& replay,
                           const engine::ReplaySpec& spec) const {
  const bool physical = spec.run.method == "physical";
  if (physical) BRV_TRY(waitForServer(env.ctx, spec.target, *env.log));
  auto info = brevane::dbconn::Inspect(env.ctx, spec.target, false);
  if (!info) return base::Fail(base::Wrap(info.error(), "could not connect to the target server"));
  std::string flavor = spec.target.flavor;
  if (flavor.empty() || flavor == "auto") flavor = info->flavor;

  auto steps = BinlogSteps(replay, spec);
  if (steps.empty()) {
    env.log->Print("PITR: no changes after the backup to replay");
    return base::Ok();
  }
  std::vector<int64_t> sizes;
  int64_t total = 0;
  for (const auto& s : steps) {
    std::error_code ec;
    auto n = fs::file_size(s.file, ec);
    // An unreadable size counts as 0 but still gets an entry, since sizes must line up with steps
    // for the progress callback. A file replayed for three databases is counted three times, once
    // per step.
    sizes.push_back(ec ? 0 : static_cast<int64_t>(n));
    total += sizes.back();
  }
  if (spec.estimate) spec.estimate(total);
  std::function<void()> undo;
  if (spec.fast_mode) undo = spec.fast_mode();
  struct Undo {
    // The guard refers to undo and calls it on each way out, so a failed replay also reverts the
    // fast mode.
    std::function<void()>& f;
    ~Undo() {
      if (f) f();
    }
  } undo_guard{undo};

  if (physical) {
    env.log->Printf("PITR: replaying {} binlog file(s) into {} (whole instance)", steps.size(),
                    spec.target.name);
  } else {
    env.log->Printf(
        "PITR: replaying binlogs for {} database(s) ({} steps) into {} \xe2\x80\x94 each database from its "
        "own snapshot "
        "position",
        spec.databases.size(), steps.size(), spec.target.name);
  }
  auto began = std::chrono::steady_clock::now();
  ReplayOptions opts;
  std::string run_flavor;
  if (auto it = spec.run.meta.find("flavor"); it != spec.run.meta.end() && it->second.is_string())
    run_flavor = it->second.get<std::string>();
  // The tool follows the flavor recorded with the backup, whose server wrote the logs, while
  // opts.flavor describes the server being restored into. The two can differ.
  opts.tool = run_flavor == "mariadb" ? "mariadb-binlog" : "mysqlbinlog";
  opts.flavor = flavor;
  opts.no_binlog = spec.no_binlog;
  opts.skip_gtids = !physical;
  opts.on_step = [&](size_t i) {
    if (spec.progress && i < sizes.size()) spec.progress(sizes[i]);
  };
  if (auto st = ApplyBinlogs(env, spec.target, steps, opts); !st) {
    return base::Fail(base::Wrap(st.error(), "replaying binlogs"));
  }
  env.log->Printf("PITR: binlogs replayed up to {} ({}) in {}", replay.plan.target.Describe(env.Location()),
                  replay.stop, engine::HumanDuration(std::chrono::steady_clock::now() - began));
  return base::Ok();
}

}  // namespace brevane::mysql
