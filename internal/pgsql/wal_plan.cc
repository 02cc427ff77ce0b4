// Point-in-time recovery planning, the fetched-WAL check and the WAL placement (walplan.h), and
// the driver's LogArchiver operations.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/filecopy.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/pgsql/driver.h"
#include "internal/pgsql/walplan.h"
#include "internal/pgsql/walstream.h"
#include "internal/store/json.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace {

namespace fs = std::filesystem;

// A base backup's WAL range, from the run's meta.
struct walBase {
  // Kept as text because file meta stores the id as text too; the check converts the scanned
  // number with std::to_string before comparing.
  std::string sys_id;
  uint32_t tli = 0;
  LSN start{}, end{};
  uint64_t seg_size = 0;
  // The first segment recovery needs from the archive; Plan and walCheck::Finish both count from
  // it. With 16 MiB segments, an end of 0/3000100 gives segment 3, and an end exactly on the
  // boundary 0/4000000 gives segment 4.
  uint64_t EndSegment() const { return end.Segment(seg_size); }
};

// The state of a plan made here.
struct walPlan {
  // Travels inside LogPlan::state, a std::any, from Plan to walCheck::Finish, which needs the
  // backup's range again.
  walBase base;
};

// An archived file as planning sees it.
struct walFile {
  store::LogFile f;
  uint32_t tli = 0;
  uint64_t segno = 0;
  bool partial = false;
  bool history = false;
  // Where the file's WAL ends, as its meta says. A history file leaves this and segno at their
  // defaults, so the two mean nothing when history is set.
  LSN end{};
  std::vector<RestorePoint> points;
};

base::Error Invalid(std::string text) { return base::Error(base::ErrorKind::kInvalid, std::move(text)); }

// A key that is absent or holds something other than a JSON boolean counts as false, so the text
// "true" does not set a flag.
bool MetaTrue(const engine::Meta& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::optional<std::string> MetaText(const engine::Meta& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// Reads the backup's WAL position from the run's meta and refuses the run when a value is absent
// or unusable, so the code that takes a walBase need not test its fields again.
base::Result<walBase> baseOf(const store::Run& run) {
  if (run.method != "pg_basebackup")
    return base::Fail(Invalid("WAL can only be replayed on a physical backup (pg_basebackup)"));
  auto bad = [] { return base::Fail(Invalid("the backup does not record its WAL position")); };
  walBase b;
  auto sys = MetaText(run.meta, "system_id");
  auto start = MetaText(run.meta, "start_lsn");
  auto end = MetaText(run.meta, "end_lsn");
  if (!sys || !start || !end) return bad();
  auto s = ParseLSN(*start), e = ParseLSN(*end);
  auto tli = engine::MetaInt(run.meta, "timeline");
  auto seg = engine::MetaInt(run.meta, "wal_segment_size");
  // The timeline is range-checked while still 64 bits wide, before the cast to uint32_t could cut
  // it. A segment size of zero must not pass, as segment numbers come from dividing by it.
  if (!s || !e || !tli || *tli <= 0 || *tli > int64_t(UINT32_MAX) || !seg || *seg <= 0) return bad();
  b.sys_id = *sys;
  b.tli = uint32_t(*tli);
  b.start = *s;
  b.end = *e;
  b.seg_size = uint64_t(*seg);
  return b;
}

// The file as planning counts it for the base; none for a file it ignores.
std::optional<walFile> walFileOf(const store::LogFile& f, const walBase& b) {
  walFile w;
  w.f = f;
  const auto& m = f.meta;
  auto tli = engine::MetaInt(m, "tli");
  if (MetaTrue(m, "history")) {
    // A history file matters for a timeline the recovery may move on to, so one for the backup's
    // own timeline or an older one is ignored. For a backup on timeline 1, the file of timeline 2
    // is kept and that of timeline 1 is not.
    if (!tli || *tli <= int64_t(b.tli) || *tli > int64_t(UINT32_MAX)) return std::nullopt;
    w.history = true;
    w.tli = uint32_t(*tli);
    return w;
  }
  auto sys = MetaText(m, "system_id");
  auto segno = engine::MetaInt(m, "segno");
  auto end_text = MetaText(m, "end");
  // A file of another cluster, or one with incomplete meta, is left out without an error, so that
  // it cannot block a plan the remaining files can satisfy.
  if (!sys || *sys != b.sys_id || !tli || !segno || *segno < 0 || !end_text) return std::nullopt;
  auto end = ParseLSN(*end_text);
  // Recovery moves forward through timelines, so segments of a timeline older than the backup's
  // are of no use.
  if (!end || *tli < int64_t(b.tli) || *tli > int64_t(UINT32_MAX)) return std::nullopt;
  w.tli = uint32_t(*tli);
  w.segno = uint64_t(*segno);
  w.partial = MetaTrue(m, "partial");
  w.end = *end;
  w.points = metaPoints(m);
  return w;
}

// Within a segment: by timeline, and on one timeline the complete file after a partial one and a
// longer partial after a shorter, so that the last file is the one to go on from.
bool Before(const walFile& a, const walFile& b) {
  if (a.tli != b.tli) return a.tli < b.tli;
  // The flags differ here, so a.partial alone decides: the partial file sorts first, even if its
  // end is the greater one.
  if (a.partial != b.partial) return a.partial;
  return a.end < b.end;
}

// A name can be used for several restore points. One below from, the backup's end, does not count,
// and neither does one whose position cannot be parsed; the search goes on past both.
bool HoldsPoint(const std::vector<RestorePoint>& points, const std::string& name, LSN from) {
  for (const auto& p : points) {
    if (p.name != name) continue;
    auto at = ParseLSN(p.lsn);
    if (at && *at >= from) return true;
  }
  return false;
}

// Gathers the fetched files through Add and judges them together in Finish, since gaps, duplicates
// and the target can be settled only with the whole set at hand. Finish opens the files by path,
// so they must still be in place when it runs.
class walCheck final : public engine::LogCheck {
 public:
  walCheck(const engine::Env& env, engine::LogPlan plan) : env_(env), plan_(std::move(plan)) {}
  base::Result<bool> Add(const engine::LocalLog& log) override {
    files_.push_back(log);
    return false;
  }
  base::Result<engine::Replay> Finish() override;

 private:
  void Log(const std::string& line) {
    if (env_.log) env_.log->Print(line);
  }
  const engine::Env env_;
  engine::LogPlan plan_;
  std::vector<engine::LocalLog> files_;
};

// A fetched file of a segment, for choosing between two of the same segment and timeline.
struct candidate {
  size_t index = 0;
  uint32_t tli = 0;
  bool partial = false;
};

// Any one sign is enough: the suffix on the local name, no archive record, the partial flag in the
// meta, or the suffix on the archived name. The record is tested for null before it is read.
bool PartialFile(const engine::LocalLog& l) {
  if (l.name.ends_with(kPartialSuffix)) return true;
  if (!l.file) return true;  // the copy of the segment being received
  return MetaTrue(l.file->meta, "partial") || l.file->file_name.ends_with(kPartialSuffix);
}

// Picks one file per segment, demands an unbroken sequence from the backup's end segment, scans it
// once, and turns the target into recovery settings. The files to place go into WALReplay, which
// placeWAL consumes.
base::Result<engine::Replay> walCheck::Finish() {
  // The pointer form of any_cast gives null for a foreign type instead of throwing, so a plan from
  // another engine ends in an ordinary error.
  const walPlan* st = std::any_cast<walPlan>(&plan_.state);
  if (st == nullptr) return base::Fail(Invalid("the recovery plan was not made by this engine"));
  const walBase& b = st->base;
  const uint64_t t = b.EndSegment();

  std::vector<size_t> history;
  // Ordered by segment number, which the sequence test and the scan below both rely on; files may
  // be added in any order.
  std::map<uint64_t, candidate> kept;
  for (size_t i = 0; i < files_.size(); ++i) {
    const auto& f = files_[i];
    if (HistoryTLI(f.name)) {
      history.push_back(i);
      continue;
    }
    auto seg = ParseSegName(TrimPartial(f.name), b.seg_size);
    if (!seg) return base::Fail(Invalid(fmt::format("unexpected file {} among the fetched WAL", f.name)));
    candidate c{.index = i, .tli = seg->tli, .partial = PartialFile(f)};
    auto [it, fresh] = kept.try_emplace(seg->segno, c);
    if (fresh) continue;
    candidate& have = it->second;
    if (c.tli != have.tli) {
      // The higher timeline wins, partial or not: its first segment also carries what the older
      // timeline wrote before the fork. With segment 5 present on timelines 1 and 2, the one from
      // timeline 2 is kept.
      if (c.tli > have.tli) have = c;
      continue;
    }
    // Two files of one segment on one timeline (an archived ".partial" beside the complete file,
    // or beside the copy of the segment being received): the one that holds more valid WAL, the
    // complete one when both hold as much.
    auto a = ScanSegment(files_[have.index].path);
    auto n = ScanSegment(f.path);
    if (!a) return base::Fail(a.error());
    if (!n) return base::Fail(n.error());
    if (n->end > a->end || (n->end == a->end && have.partial && !c.partial)) have = c;
  }
  if (kept.empty()) return base::Fail(Invalid("no WAL segment to replay"));
  if (kept.begin()->first != t) {
    return base::Fail(Invalid(fmt::format(
        "the fetched WAL starts at segment {}, the backup ends in segment {}", kept.begin()->first, t)));
  }
  // With the first segment known to be t, each key must be one above the last. Keys 3, 4 and 6
  // fail when 5 is expected, and the error names segment 5.
  uint64_t expect = t;
  for (const auto& [segno, c] : kept) {
    if (segno != expect) return base::Fail(Invalid(fmt::format("WAL segment {} is missing", expect)));
    ++expect;
  }

  std::vector<std::string> paths;
  for (const auto& [segno, c] : kept) paths.push_back(files_[c.index].path);
  const auto& target = plan_.target;
  int64_t timed = 0;
  bool after = false, match = false;
  auto scan = scanSegments(paths, b.seg_size, [&](const walRecord& r) {
    // The first segment usually begins before the backup's end. Records there are already part of
    // the backup, so their times and restore points must not count towards the target.
    if (r.lsn < b.end) return base::Ok();
    if (r.time) {
      ++timed;
      if (target.type == engine::kTargetTime && target.time && *r.time > *target.time) after = true;
    }
    if (target.type == engine::kTargetName && !r.point.empty() && r.point == target.name) match = true;
    return base::Ok();
  });
  BRV_TRY(scan.status);
  const SegInfo& info = scan.info;
  if (std::to_string(info.sys_id) != b.sys_id) {
    return base::Fail(
        Invalid(fmt::format("the archived WAL belongs to another cluster (system {}, the backup's is {})",
                            info.sys_id, b.sys_id)));
  }
  // Without WAL up to the backup's end the restored cluster cannot become consistent, whatever the
  // target is.
  if (info.end < b.end) {
    return base::Fail(Invalid(
        fmt::format("the archived WAL ends at {}, before the end of the backup ({})", info.end, b.end)));
  }

  WALReplay wr;
  wr.sys_id = b.sys_id;
  std::string stop = fmt::format("the end of the archived WAL ({})", info.end);
  if (target.type == engine::kTargetLSN) {
    auto l = ParseLSN(target.lsn);
    if (!l) return base::Fail(l.error());
    // The setting is written only if the WAL goes past the target. At or beyond its end there is
    // nothing to stop before, and PostgreSQL can fail a recovery whose configured target is not
    // reached, so all of it is replayed instead.
    if (*l < info.end) {
      wr.settings.emplace_back("recovery_target_lsn", l->String());
      stop = "recovery_target_lsn = " + l->String();
    } else {
      Log(fmt::format("PITR: LSN {} is the end of the archived WAL \xe2\x80\x94 replaying all of it", *l));
    }
  } else if (target.type == engine::kTargetName) {
    if (!match)
      return base::Fail(
          Invalid(fmt::format("restore point {} is not in the fetched WAL", base::Quote(target.name))));
    wr.settings.emplace_back("recovery_target_name", target.name);
    stop = "recovery_target_name = " + base::Quote(target.name);
  } else if (target.type == engine::kTargetTime) {
    const base::TimePoint when = target.time.value_or(base::TimePoint{});
    // No timed record lies later than the target, so the server would find nothing to stop at.
    // Leaving the setting out makes it replay everything, which yields the same transactions.
    if (!after) {
      Log(fmt::format(
          "PITR: no transaction committed between the last one archived and {} \xe2\x80\x94 replaying "
          "all fetched WAL",
          base::FormatTime(when, "%Y-%m-%d %H:%M:%S", env_.Location())));
    } else {
      // Written in UTC with an explicit offset, so the server's own time zone cannot shift it:
      // 12:00:00.5 in a zone two hours ahead becomes 10:00:00.500000+00.
      std::string v = base::FormatTime(when, "%Y-%m-%d %H:%M:%E6S", base::Zone::UTC()) + "+00";
      wr.settings.emplace_back("recovery_target_time", v);
      stop = "recovery_target_time = " + v;
    }
  }
  Log(
      fmt::format("PITR: {} WAL segment(s) checked, {} \xe2\x86\x92 {}, {} timed record(s) after the backup; "
                  "recovery stops at {}",
                  kept.size(), b.end, info.end, timed, stop));

  // History files go first, then the chosen segments in ascending order. Files that lost to
  // another of the same segment are left out here but remain in out.files.
  for (size_t i : history) wr.files.push_back(files_[i]);
  for (const auto& [segno, c] : kept) wr.files.push_back(files_[c.index]);
  engine::Replay out;
  out.plan = plan_;
  out.files = files_;
  out.stop = stop;
  out.state = std::move(wr);
  return out;
}

}  // namespace

// Tolerates meta of an unexpected shape: no array gives an empty list, and elements that are not
// objects are skipped.
std::vector<RestorePoint> metaPoints(const engine::Meta& meta) {
  std::vector<RestorePoint> out;
  auto it = meta.find("points");
  if (it == meta.end() || !it->second.is_array()) return out;
  for (const auto& e : it->second) {
    if (!e.is_object()) continue;
    out.push_back(e.get<RestorePoint>());
  }
  return out;
}

base::Status placeWAL(const WALReplay& replay, const std::string& folder) {
  BRV_TRY(base::MkdirAll(folder, 0700));
  for (const auto& f : replay.files) {
    // The server asks for a segment by its plain name, so the partial suffix is dropped. Finish
    // keeps one file per segment, so a partial and a complete file cannot meet under one name.
    std::string to = (fs::path(folder) / std::string(TrimPartial(f.name))).string();
    // A rename avoids copying the data but fails across file systems; the copy then takes over and
    // leaves the source where it was.
    if (std::rename(f.path.c_str(), to.c_str()) == 0) continue;
    BRV_TRY(base::CopyFile(f.path, to));
  }
  return base::Ok();
}

// ---- The driver's LogArchiver ----

engine::LogInfo Driver::LogInfo() const { return WALInfo(); }

std::unique_ptr<engine::LogStream> Driver::NewStream(const engine::LogHost& host) const {
  return NewWALStream(host);
}

// Checks an LSN or name target and rewrites it in place with just its type and normalised value,
// clearing the other fields. Any other type, time included, ends in the error at the bottom.
base::Status Driver::CheckTarget(engine::PITRTarget& target) const {
  if (target.type == engine::kTargetLSN) {
    LSN l = BRV_TRY(ParseLSN(target.lsn));
    target = engine::PITRTarget{.type = target.type, .lsn = l.String()};
    return base::Ok();
  }
  if (target.type == engine::kTargetName) {
    const std::string& n = target.name;
    if (n.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
      return base::Fail(Invalid("no restore point name given"));
    // Counted in bytes, not characters: a name of 63 bytes passes and one of 64 does not.
    bool bad = n.size() >= 64 || !ValidUTF8(n);
    // The unsigned type matters: as a signed char, the bytes of a multi-byte UTF-8 character would
    // be negative and be taken for control characters.
    for (unsigned char c : n)
      if (c < 32 || c == 127) bad = true;
    if (bad) return base::Fail(Invalid(fmt::format("invalid restore point name {}", base::Quote(n))));
    // n refers into target, which works because the new value is built in full, with its own copy
    // of the name, before the assignment replaces the old one.
    target = engine::PITRTarget{.type = target.type, .name = n};
    return base::Ok();
  }
  return base::Fail(Invalid(fmt::format("invalid recovery target type: {}", base::Quote(target.type))));
}

// Rejects a target that lies before the backup is consistent; one exactly at that point is
// accepted. A restore point name cannot be judged from the run alone, so Plan looks for it in the
// archived files.
base::Result<engine::LogBase> Driver::Base(const store::Run& run, const engine::PITRTarget& target) const {
  walBase b = BRV_TRY(baseOf(run));
  const base::TimePoint consistent = engine::ConsistentAt(run);
  if (target.type == engine::kTargetLSN) {
    LSN l = BRV_TRY(ParseLSN(target.lsn));
    if (l < b.end)
      return base::Fail(
          Invalid(fmt::format("LSN {} is before the end of the backup ({})", target.lsn, b.end)));
  } else if (target.type == engine::kTargetTime) {
    if (target.time && consistent > *target.time) {
      return base::Fail(
          Invalid(fmt::format("the backup is only consistent at {} \xe2\x80\x94 after the recovery target",
                              base::FormatRFC3339(consistent, base::Zone::UTC()))));
    }
  }
  engine::LogBase out;
  out.run = run;
  out.from = fmt::format("{} (timeline {})", b.end, b.tli);
  out.consistent_at = consistent;
  out.state = b;
  return out;
}

// Builds the unbroken run of archived segments from the backup's end, decides whether the segment
// being received extends it, works out how far the WAL reaches, and then trims the run to what the
// target needs. The trimming relies on the reach and coverage computed before it.
base::Result<engine::LogPlan> Driver::Plan(const engine::PlanInput& in) const {
  const walBase* bp = std::any_cast<walBase>(&in.base.state);
  if (bp == nullptr) return base::Fail(Invalid("the recovery base was not made by this engine"));
  const walBase b = *bp;
  const uint64_t t = b.EndSegment();
  engine::LogPlan plan;
  plan.target = in.target;
  plan.base = in.base;
  plan.state = walPlan{b};

  // Classify, keeping one file per segment and timeline: the complete one, else the partial one
  // that reaches furthest.
  std::vector<walFile> history;
  std::map<uint64_t, std::vector<walFile>> groups;
  // The highest usable segment number seen; if it lies past the end of the run, the archive has a
  // hole.
  std::optional<uint64_t> m;
  for (const auto& f : in.files) {
    auto w = walFileOf(f, b);
    if (!w) continue;
    if (w->history) {
      history.push_back(std::move(*w));
      continue;
    }
    if (w->segno < t) continue;
    m = std::max(m.value_or(0), w->segno);
    auto& g = groups[w->segno];
    auto same = std::find_if(g.begin(), g.end(), [&](const walFile& x) { return x.tli == w->tli; });
    if (same == g.end()) {
      g.push_back(std::move(*w));
    } else if (Before(*same, *w)) {
      *same = std::move(*w);
    }
  }

  std::vector<std::vector<walFile>> run;
  // After the loop, u is the segment that has to come next. With 3 and 4 complete, it is 5 both
  // when 5 is absent and when 5 is partial, so the segment being received can follow on in either
  // case.
  uint64_t u = t;
  for (;;) {
    auto it = groups.find(u);
    if (it == groups.end()) break;
    auto g = std::move(it->second);
    std::sort(g.begin(), g.end(), Before);
    // The last file after sorting is on the highest timeline. If even that is partial, the WAL
    // stops inside this segment and later ones cannot be joined to it.
    bool stop = g.back().partial;
    run.push_back(std::move(g));
    if (stop) break;
    ++u;
  }

  const auto& cur = in.current;
  bool use_current = false;
  bool cur_follows = false;  // the segment being received continues the archived ones
  bool cur_beyond = false;   // it lies past them, with segments between
  if (!cur.name.empty()) {
    auto seg = ParseSegName(cur.name, b.seg_size);
    auto sys = MetaText(cur.meta, "system_id");
    const bool ours = seg && seg->tli >= b.tli && sys && *sys == b.sys_id;
    cur_follows = ours && seg->segno == u;
    // A segment at or before the archived end is one just closed, reported a moment late.
    cur_beyond = ours && seg->segno > u;
    use_current = cur_follows && cur.events;
  }

  // Archived segments 3, 4 and 6 give a run ending at 4 while m is 6, which is a break. It is not
  // reported when the segment being received carries on from the run.
  if (!run.empty() && !use_current && m && *m > run.back().front().segno) {
    plan.gaps.push_back(
        fmt::format("The WAL sequence is broken after {} \xe2\x80\x94 later archived segments cannot be used "
                    "with this backup",
                    run.back().front().f.file_name));
  } else if (!run.empty() && !cur_follows && run.back().back().partial) {
    // The stream ended inside this segment (its slot lost, the server gone): what the server
    // wrote after it was never received.
    plan.gaps.push_back(
        fmt::format("the archived WAL ends in the partial segment {}: the server wrote on after it",
                    run.back().back().f.file_name));
  }
  if (cur_beyond && plan.gaps.empty()) {
    plan.gaps.push_back(
        fmt::format("the WAL being received ({}) does not continue the archived segments: the segments "
                    "between are missing "
                    "or not archived yet",
                    cur.name));
  }
  for (const auto& g : plan.gaps) plan.warnings.push_back(g);
  // An empty run alone is not fatal: the segment being received may itself be the one where the
  // backup ends.
  if (run.empty() && !use_current) {
    return base::Fail(base::Error::WithText(
        engine::ErrNotArchived(),
        fmt::format("WAL segment {} (where the backup ends) {}", SegFileName(b.tli, t, b.seg_size),
                    engine::ErrNotArchived().Message())));
  }

  // Both start at the backup's own values, so the plan covers at least the backup even if no file
  // reports a later time or position.
  base::TimePoint coverage = in.base.consistent_at;
  LSN reach = b.end;
  for (const auto& g : run) {
    for (const auto& f : g) {
      coverage = std::max(coverage, f.f.last_ts);
      reach = std::max(reach, f.end);
    }
  }
  if (use_current) {
    base::TimePoint c = cur.last;
    if (cur.status.Level(cur.name, std::chrono::nanoseconds(0)) && cur.status.checked_at &&
        *cur.status.checked_at > c)
      c = *cur.status.checked_at;
    coverage = std::max(coverage, c);
    if (auto e = MetaText(cur.meta, "end")) {
      if (auto l = ParseLSN(*e)) reach = std::max(reach, *l);
    }
  }

  // The number of leading segments of the run to fetch, all of them at first. When a target cuts
  // it short, use_current must be cleared too, or the received segment would follow a hole.
  size_t keep = run.size();
  const auto& tg = in.target;
  if (tg.type == engine::kTargetLSN) {
    LSN l = BRV_TRY(ParseLSN(tg.lsn));
    if (reach < l) {
      return base::Fail(
          Invalid(fmt::format("LSN {} has not been archived yet (the WAL reaches {})", tg.lsn, reach)));
    }
    // One segment past the target's is kept. With segments 3 to 7 and a target in 4, last is 5 and
    // keep is 3, so 3, 4 and 5 are fetched. Base has refused targets before the backup's end, so
    // last - t cannot wrap.
    uint64_t last = l.Segment(b.seg_size) + 1;
    if (last < t + run.size()) {
      keep = size_t(last - t + 1);
      use_current = false;
    }
  } else if (tg.type == engine::kTargetName) {
    std::optional<size_t> at;
    for (size_t k = 0; k < run.size() && !at; ++k)
      for (const auto& f : run[k])
        if (HoldsPoint(f.points, tg.name, b.end)) at = k;
    if (at) {
      // Keeps the segment with the point and the one after it, if there is one. In a run of five,
      // a point at index 1 gives 3; at index 4 it gives 5, and the segment being received may
      // still follow.
      keep = std::min(run.size(), *at + 2);
      if (*at + 1 != run.size()) use_current = false;
    } else if (!(use_current && HoldsPoint(metaPoints(cur.meta), tg.name, b.end))) {
      return base::Fail(Invalid(
          fmt::format("restore point {} is not in the WAL archived after the backup", base::Quote(tg.name))));
    }
  } else if (tg.type == engine::kTargetTime) {
    const base::TimePoint when = tg.time.value_or(base::TimePoint{});
    if (when > coverage) return base::Fail(engine::CoverageError(coverage, in.loc, WALInfo()));
    const base::TimePoint limit = when + std::chrono::minutes(5);
    for (size_t k = 0; k < run.size(); ++k) {
      const auto& lastf = run[k].back().f;
      // An unset first_ts says nothing about time, so it cannot end the run. For a target of
      // 12:00, first times of 11:58, 12:03 and 12:06 keep all three segments: the last is past
      // 12:05 and gives Finish a record later than the target.
      if (lastf.first_ts != base::TimePoint{} && lastf.first_ts > limit) {
        keep = k + 1;
        use_current = false;
        break;
      }
    }
  }

  for (const auto& h : history) plan.files.push_back(h.f);
  // All timelines' files of a kept segment are fetched; Finish chooses between them afterwards.
  for (size_t k = 0; k < keep; ++k)
    for (const auto& f : run[k]) plan.files.push_back(f.f);
  if (use_current) plan.partial = cur.name;
  for (const auto& f : plan.files) plan.bytes += f.size_bytes;
  // The segment being received has no archive record to take a size from, so it is counted as a
  // full segment.
  if (!plan.partial.empty()) plan.bytes += int64_t(b.seg_size);
  plan.coverage = coverage;
  return plan;
}

std::unique_ptr<engine::LogCheck> Driver::NewCheck(const engine::Env& env,
                                                   const engine::LogPlan& plan) const {
  return std::make_unique<walCheck>(env, plan);
}

// Fails on every call, because the WAL is put in a folder by placeWAL and the server replays it
// itself during recovery.
base::Status Driver::Replay(const engine::Env&, const engine::Replay&, const engine::ReplaySpec&) const {
  return base::Fail(Invalid("PostgreSQL replays WAL during the physical restore"));
}

}  // namespace brevane::pgsql
