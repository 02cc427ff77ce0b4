// Point-in-time recovery of SQL Server: the engine's own recovery targets, the backup a recovery
// starts from, the per-database chains of archived log backups that follow it, and the check of
// the fetched files. The restore (restore.cc, placement.cc) applies the logs itself.

#include <fmt/format.h>

#include <algorithm>
#include <any>

#include "internal/base/quote.h"
#include "internal/mssql/driver.h"
#include "internal/mssql/restore.h"

namespace brevane::mssql {

namespace {

using Headers = std::map<std::string, Header>;

constexpr size_t kMaxMarkUnits = 128;

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e &&
         (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' ||
                   s[e - 1] == '\f' || s[e - 1] == '\v'))
    --e;
  return std::string(s.substr(b, e - b));
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// A log file with its header.
struct Logged {
  const store::LogFile* file;
  Header header;
};

class logCheck final : public engine::LogCheck {
 public:
  explicit logCheck(const engine::LogPlan& plan) : plan_(plan) {
    if (const auto* st = ReplayStateOf(plan.state)) st_ = *st;
  }

  base::Result<bool> Add(const engine::LocalLog& log) override {
    if (!log.file) return base::Fail(base::ErrorKind::kInvalid, "SQL Server has no log file being received");
    auto h = LogHeader(log.file->meta);
    if (!h) return base::Fail(base::ErrorKind::kInvalid, "{} records no LSNs", log.name);
    auto& list = files_[h->database];
    if (!list.empty() && CompareLSN(list.back().second, h->first_lsn) != 0) {
      return base::Fail(base::ErrorKind::kInvalid, "{} does not continue {} (LSN {}, then {})", log.name,
                        list.back().first.name, list.back().second, h->first_lsn);
    }
    list.emplace_back(log, h->last_lsn);
    return false;
  }

  base::Result<engine::Replay> Finish() override {
    if (!st_) return base::Fail(base::ErrorKind::kInvalid, "the plan was not made by the SQL Server driver");
    ReplayState out{.target = st_->target,
                    .ids = st_->ids,
                    .files = {},
                    .problems = st_->problems,
                    .holders = st_->holders};
    engine::Replay r;
    r.plan = plan_;
    for (const auto& [db, ids] : st_->ids) {
      auto it = files_.find(db);
      size_t added = it == files_.end() ? 0 : it->second.size();
      if (added != ids.size()) {
        return base::Fail(base::ErrorKind::kInvalid, "{}: {} of {} log backups were fetched", db, added,
                          ids.size());
      }
      auto& mine = out.files[db];
      if (it == files_.end()) continue;
      for (const auto& [local, last] : it->second) {
        r.files.push_back(local);
        mine.push_back(local);
      }
    }
    r.stop = st_->target.Describe(base::Zone::Local());
    r.state = std::move(out);
    return r;
  }

 private:
  engine::LogPlan plan_;
  std::optional<ReplayState> st_;
  // Per database: the added files with their last LSN, in the order added.
  std::map<std::string, std::vector<std::pair<engine::LocalLog, std::string>>> files_;
};

}  // namespace

const ReplayState* ReplayStateOf(const std::any& state) { return std::any_cast<ReplayState>(&state); }

base::Status Driver::CheckTarget(engine::PITRTarget& target) const {
  if (target.type == engine::kTargetLSN) {
    auto lsn = BRV_TRY(ParseLSN(target.lsn));
    // LSNs of different databases are unrelated: the name says whose log the LSN is in.
    std::string db = trimmed(target.name);
    if (UTF16Units(db) > kMaxMarkUnits || hasControl(db))
      return base::Fail(base::ErrorKind::kInvalid,
                        "the database of an LSN target is not a valid database name");
    target = engine::PITRTarget{.type = target.type, .lsn = lsn, .name = db};
    return base::Ok();
  }
  if (target.type == engine::kTargetMark) {
    // SQL Server counts a mark's 128 characters in UTF-16 units, so an astral character takes two.
    std::string name = trimmed(target.name);
    if (name.empty() || UTF16Units(name) > kMaxMarkUnits || hasControl(name)) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "enter the name of the marked transaction (BEGIN TRANSACTION name WITH MARK)");
    }
    target = engine::PITRTarget{.type = target.type, .name = name};
    return base::Ok();
  }
  return base::Fail(base::ErrorKind::kInvalid, "invalid recovery target type: {}", base::Quote(target.type));
}

base::Result<engine::LogBase> Driver::Base(const store::Run& run, const engine::PITRTarget& target) const {
  if (run.method != "mssql_native")
    return base::Fail(base::ErrorKind::kInvalid, "{} backups are not SQL Server backups", run.method);
  auto headers = HeadersOf(run.meta);
  if (!headers || headers->empty())
    return base::Fail(base::ErrorKind::kInvalid, "backup #{} records no LSNs", run.id);
  std::vector<const Header*> logged;
  std::vector<std::string> names;
  bool others = false;
  for (const auto& [name, h] : *headers) {
    if (h.last_lsn.empty()) continue;
    if (h.PITR()) {
      logged.push_back(&h);
      names.push_back(name);
    } else {
      others = true;
    }
  }
  if (logged.empty()) {
    if (others) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "the databases of backup #{} use the SIMPLE recovery model: no log backups follow it",
                        run.id);
    }
    return base::Fail(base::ErrorKind::kInvalid, "backup #{} records no LSNs", run.id);
  }
  base::TimePoint consistent{};
  for (const Header* h : logged) consistent = std::max(consistent, h->finish);
  if (consistent == base::TimePoint{}) consistent = engine::ConsistentAt(run);
  if (target.type == engine::kTargetTime && target.time && *target.time < consistent)
    return base::Fail(base::ErrorKind::kInvalid, "backup #{} ended after the recovery time", run.id);
  engine::LogBase out;
  out.run = run;
  out.from = logged.size() == 1 ? names[0] + " at LSN " + logged[0]->last_lsn
                                : fmt::format("{} database(s)", logged.size());
  out.consistent_at = consistent;
  out.state = *headers;
  return out;
}

Chain ChainOf(const Header& base, const std::vector<store::LogFile>& files) {
  std::vector<Logged> cand;
  for (const auto& f : files) {
    auto h = LogHeader(f.meta);
    if (!h || h->database != base.database || CompareLSN(h->last_lsn, base.last_lsn) <= 0) continue;
    // A restore that brought the database online began a new recovery path whose log backups
    // restart at its fork point; only those of the backup's own path follow it. Files that record
    // no path (archived before it was kept) are taken as before.
    if (!base.recovery_fork_id.empty() && !h->recovery_fork_id.empty() &&
        AsciiLower(base.recovery_fork_id) != AsciiLower(h->recovery_fork_id))
      continue;
    cand.push_back(Logged{&f, std::move(*h)});
  }
  std::stable_sort(cand.begin(), cand.end(), [](const Logged& a, const Logged& b) {
    return CompareLSN(a.header.first_lsn, b.header.first_lsn) < 0;
  });
  Chain out;
  std::string end = base.last_lsn;
  for (size_t i = 0; i < cand.size(); ++i) {
    const auto& c = cand[i];
    if (i == 0) {
      if (CompareLSN(c.header.first_lsn, end) > 0) {
        out.broken = fmt::format(
            "the first log backup after the backup, {}, starts at LSN {}, after the backup's end (LSN {}): a "
            "log "
            "backup taken outside Brevane is missing",
            c.file->file_name, c.header.first_lsn, end);
        return out;
      }
    } else if (CompareLSN(c.header.first_lsn, end) != 0) {
      if (CompareLSN(c.header.last_lsn, end) <= 0) continue;
      out.broken = fmt::format(
          "the log chain breaks after {} (LSN {}): {} starts at LSN {} \xe2\x80\x94 a log backup taken "
          "outside "
          "Brevane is missing, or the database was restored",
          out.files.back().file_name, end, c.file->file_name, c.header.first_lsn);
      return out;
    }
    out.files.push_back(*c.file);
    end = c.header.last_lsn;
  }
  return out;
}

Reach Reaches(const std::vector<store::LogFile>& chain, const engine::PITRTarget& target,
              std::string_view from) {
  Reach out;
  if (target.type == engine::kTargetLatest) {
    out.files = chain;
    out.reached = true;
    return out;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const auto& f = chain[i];
    out.files.push_back(f);
    auto h = LogHeader(f.meta);
    bool hit = false;
    if (target.type == engine::kTargetLSN) {
      // LastLSN is the LSN of the next log record, the first the following log backup holds.
      hit = h && CompareLSN(h->first_lsn, target.lsn) <= 0 && CompareLSN(target.lsn, h->last_lsn) < 0;
    } else if (target.type == engine::kTargetMark) {
      // A mark before from lies in what the restored backup already holds: no RESTORE LOG stops there.
      hit = h && std::any_of(h->marks.begin(), h->marks.end(), [&](const Mark& m) {
              return m.name == target.name && (from.empty() || CompareLSN(m.lsn, from) >= 0);
            });
    } else if (target.type == engine::kTargetTime) {
      hit = target.time && f.last_ts >= *target.time;
    }
    if (hit) {
      out.reached = true;
      out.covered = f.last_ts;
      out.holder = i;
      // The log backup taken at or after the time holds it (STOPAT applies the log records
      // written before the time, up to the end of the backup). The next one is planned too, for a
      // time at the very end of this one, whose recorded time is when the BACKUP LOG began; the
      // restore stops at the first that reaches the time and skips the rest. The holder's position
      // is kept: its offset from UTC is the one at the stop time.
      if (target.type == engine::kTargetTime && i + 1 < chain.size()) out.files.push_back(chain[i + 1]);
      return out;
    }
  }
  return out;
}

base::Result<engine::LogPlan> Driver::Plan(const engine::PlanInput& input) const {
  const auto* headers = std::any_cast<Headers>(&input.base.state);
  if (!headers) return base::Fail(base::ErrorKind::kInvalid, "the base backup records no LSNs");
  engine::LogPlan plan;
  plan.base = input.base;
  ReplayState st{.target = input.target, .ids = {}, .files = {}, .problems = {}, .holders = {}};

  // A log backup whose marks were not read may hold the mark. Files archived before this was
  // recorded count as read when any file of the job records a mark (the query worked then).
  bool any_marks = std::any_of(input.files.begin(), input.files.end(), [](const store::LogFile& f) {
    auto h = LogHeader(f.meta);
    return h && !h->marks.empty();
  });
  auto marks_unread = [&](const std::vector<store::LogFile>& chain) {
    if (chain.empty()) return !any_marks;
    return std::any_of(chain.begin(), chain.end(), [&](const store::LogFile& f) {
      auto h = LogHeader(f.meta);
      if (!h) return true;
      if (h->marks_read) return !*h->marks_read;
      return h->marks.empty() && !any_marks;
    });
  };

  size_t logged = 0;
  for (const auto& [name, h] : *headers) logged += h.PITR() && !h.last_lsn.empty() ? 1 : 0;
  engine::PITRTarget t = input.target;
  if (t.type == engine::kTargetLSN && !t.name.empty() && !headers->contains(t.name)) {
    // SQL Server's names compare without regard to letter case (the default collation): the name
    // as typed finds the database when no other one differs only in case.
    std::vector<std::string> alike;
    for (const auto& [name, h] : *headers)
      if (AsciiLower(name) == AsciiLower(t.name)) alike.push_back(name);
    if (alike.size() == 1) t.name = alike.front();
  }
  plan.target = t;
  st.target = t;
  if (t.type == engine::kTargetLSN) {
    if (t.name.empty() && logged > 1) {
      return base::Fail(base::ErrorKind::kInvalid,
                        "an LSN names a point in the log of one database: name the database of LSN {}",
                        t.lsn);
    }
    if (!t.name.empty() && !headers->contains(t.name))
      return base::Fail(base::ErrorKind::kInvalid, "the backup holds no database {}", base::Quote(t.name));
  }

  std::string first_problem;
  std::optional<base::TimePoint> coverage;
  for (const auto& [name, base_header] : *headers) {
    if (!base_header.PITR() || base_header.last_lsn.empty()) {
      st.problems[name] = "it used the SIMPLE recovery model when the backup was made (no log backups)";
      plan.warnings.push_back(
          fmt::format("{}: no point-in-time recovery (SIMPLE recovery model) \xe2\x80\x94 deselect it, or "
                      "restore the backup "
                      "itself",
                      name));
      continue;
    }
    if (t.type == engine::kTargetLSN && !t.name.empty() && name != t.name) {
      std::string problem =
          fmt::format("LSN {} names a point in the log of {}, not of this database", t.lsn, t.name);
      st.problems[name] = problem;
      plan.warnings.push_back(name + ": " + problem + " \xe2\x80\x94 deselect it");
      continue;
    }
    Header h = base_header;
    h.database = name;
    Chain chain = ChainOf(h, input.files);
    Reach reach = Reaches(chain.files, t, h.last_lsn);
    std::string problem;
    // The first log backup after a full backup usually begins before the backup's end, so an LSN in
    // that part would count as reached although no RESTORE LOG can stop before the restored backup.
    bool early = t.type == engine::kTargetLSN && CompareLSN(t.lsn, h.last_lsn) < 0;
    if (early) {
      reach.reached = false;
      problem = fmt::format(
          "LSN {} is before the end of the backup (LSN {}): choose an older backup, or another point", t.lsn,
          h.last_lsn);
    } else if (reach.reached) {
      if (t.type == engine::kTargetLatest && !chain.broken.empty()) {
        plan.warnings.push_back(name + ": recovered up to the break of its log chain \xe2\x80\x94 " +
                                chain.broken);
      }
    } else if (!chain.broken.empty()) {
      problem = chain.broken;
    } else if (t.type == engine::kTargetTime) {
      base::TimePoint reached = chain.files.empty() ? input.base.consistent_at : chain.files.back().last_ts;
      problem = engine::CoverageError(reached, input.loc, TrnInfo()).Message();
    } else if (t.type == engine::kTargetMark) {
      if (!marks_unread(chain.files)) {
        problem = "no archived log backup holds the marked transaction " + base::Quote(t.name);
      } else {
        plan.warnings.push_back(
            fmt::format("{}: the archived log backups record no marks (msdb.dbo.logmarkhistory was not "
                        "readable): every log "
                        "backup is applied until SQL Server finds {}",
                        name, base::Quote(t.name)));
        reach.files = chain.files;
        reach.reached = true;
      }
    } else if (CompareLSN(t.lsn, h.last_lsn) >= 0) {
      problem = fmt::format(
          "the archived log backups end before LSN {} (an LSN names a point in the log of one database)",
          t.lsn);
    } else {
      problem = fmt::format(
          "LSN {} is before the end of the backup (LSN {}): choose an older backup, or another point", t.lsn,
          h.last_lsn);
    }
    if (!reach.reached) {
      st.problems[name] = problem;
      std::string warning = name + ": " + problem;
      plan.warnings.push_back(warning);
      if (first_problem.empty()) first_problem = warning;
      continue;
    }
    auto& ids = st.ids[name];
    if (reach.holder) st.holders[name] = *reach.holder;
    for (const auto& f : reach.files) {
      ids.push_back(f.id);
      plan.files.push_back(f);
      plan.bytes += f.size_bytes;
    }
    base::TimePoint covered = reach.covered         ? *reach.covered
                              : reach.files.empty() ? input.base.consistent_at
                                                    : reach.files.back().last_ts;
    coverage = coverage ? std::min(*coverage, covered) : covered;
  }
  if (st.ids.empty()) {
    if (!first_problem.empty()) return base::Fail(base::ErrorKind::kInvalid, "{}", first_problem);
    return base::Fail(base::ErrorKind::kInvalid, "no database of the backup can be recovered to this point");
  }
  std::stable_sort(plan.files.begin(), plan.files.end(),
                   [](const store::LogFile& a, const store::LogFile& b) { return a.seq < b.seq; });
  plan.coverage = *coverage;
  plan.state = std::move(st);
  return plan;
}

std::unique_ptr<engine::LogCheck> Driver::NewCheck(const engine::Env&, const engine::LogPlan& plan) const {
  return std::make_unique<logCheck>(plan);
}

}  // namespace brevane::mssql

namespace brevane::mssql {

base::Status Driver::Replay(const engine::Env&, const engine::Replay&, const engine::ReplaySpec&) const {
  return base::Fail(base::ErrorKind::kInvalid, "SQL Server log backups are applied by the restore itself");
}

}  // namespace brevane::mssql
