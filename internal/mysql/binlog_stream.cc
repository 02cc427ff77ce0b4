// The binary-log stream of one archiving job (see binlog_stream.h).

#include "internal/mysql/binlog_stream.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/filecopy.h"
#include "internal/base/io.h"
#include "internal/binlog/binlog.h"
#include "internal/dbconn/mysql.h"
#include "internal/engine/logreceiver.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/mysql/backup.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/replay.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::mysql {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// One row of SHOW BINARY LOGS.
struct serverLog {
  std::string name;
  int64_t size = 0;
};

// NULL, text that does not start with a number and a number too large for 64 bits become 0.
// Characters after the leading digits are ignored.
int64_t toInt(const dbconn::Value& v) {
  if (!v) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  return ec == std::errc() ? n : 0;
}

// Name order of binary logs: by base name, then by sequence number.
bool binlogLess(const std::string& a, const std::string& b) {
  auto x = binlog::SplitName(a);
  auto y = binlog::SplitName(b);
  if (x && y) {
    // Comparing numbers instead of text puts 999999 before 1000000, which plain string order would
    // reverse.
    if (x->base == y->base) return x->seq < y->seq;
    return x->base < y->base;
  }
  return a < b;
}

// Keeps the order in which the server lists its files; resumePoint depends on that when it treats
// the first entry as the oldest and the last as the newest.
base::Result<std::vector<serverLog>> binaryLogs(const base::ContextPtr& ctx, dbconn::Querier& db) {
  auto rows = BRV_TRY(db.Query(ctx, "SHOW BINARY LOGS"));
  std::vector<serverLog> out;
  for (const auto& r : rows.rows) {
    if (r.size() < 2 || !r[0]) continue;
    // Names from the server become paths and arguments: only the plain binary-log form is taken.
    if (!binlog::CheckName(*r[0])) continue;
    out.push_back(serverLog{*r[0], toInt(r[1])});
  }
  return out;
}

// Servers differ in which of the two statements they know, so the second is tried when the first
// fails. An empty answer is what a server without binary logging gives.
base::Result<std::pair<std::string, int64_t>> binlogStatus(const base::ContextPtr& ctx, dbconn::Querier& db) {
  auto rows = db.Query(ctx, "SHOW BINARY LOG STATUS");
  if (!rows) rows = db.Query(ctx, "SHOW MASTER STATUS");
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0])
    return base::Fail(base::ErrorKind::kInvalid, "binary logging is disabled on the server (log_bin=OFF)");
  const auto& r = rows->rows[0];
  return std::make_pair(*r[0], r.size() > 1 ? toInt(r[1]) : int64_t{0});
}

// Shares its state between the session and the host's calls through two locks: file_mu_ covers
// removing, replacing and copying files in the staging folder, and mu_ covers the fields. Snapshot
// takes mu_ while holding file_mu_, so the opposite nesting must not be introduced, or the two
// could deadlock.
class binlogStream final : public engine::LogStream {
 public:
  explicit binlogStream(const engine::LogHost& h) : h_(h) {}

  // Drops the local copy and what was remembered about the name. A failed removal is ignored, and
  // the file is then still found by localFiles.
  void Archived(const std::string& name) override {
    {
      std::lock_guard lock(file_mu_);
      std::error_code ec;
      fs::remove(fs::path(h_.dir) / name, ec);
    }
    std::lock_guard lock(mu_);
    orphans_.erase(name);
    refetched_.erase(name);
  }

  // Names the local files that will receive no more data: orphans, files of another base name, and
  // files numbered below the current one. With 000009 current and 7 to 10 on disk, it returns 7
  // and 8.
  std::vector<std::string> Closed() override {
    std::string cur;
    std::set<std::string> orph;
    {
      std::lock_guard lock(mu_);
      cur = current_;
      // Working on copies lets the folder be read without holding mu_.
      orph = orphans_;
    }
    // Until a session has chosen a file there is nothing to compare with, so nothing is reported
    // as closed.
    if (cur.empty()) return {};
    auto c = binlog::SplitName(cur);
    std::vector<std::string> out;
    for (const auto& f : localFiles()) {
      if (f == cur) continue;
      auto n = binlog::SplitName(f);
      if (orph.contains(f) || !c || n->base != c->base || n->seq < c->seq) out.push_back(f);
    }
    return out;
  }

  // Answers from the figures of the last monitor pass and does not read the file. The status
  // callback runs before mu_ is taken, so that host code is not called under the lock.
  engine::LogCurrent Current() override {
    auto st = h_.status ? h_.status() : engine::LogStatus{};
    std::lock_guard lock(mu_);
    engine::LogCurrent out;
    out.name = current_;
    out.size = cur_info_.size;
    out.events = cur_info_.events > 0;
    out.first = cur_info_.first_ts;
    out.last = cur_info_.last_ts;
    out.status = std::move(st);
    return out;
  }

  // The server holds nothing for this client.
  void Release(const base::ContextPtr&, const store::Server&, tasklog::Logger&) override {}

  // Prepares a closed file for archiving: compares it with the server's size, downloads it again
  // if they differ, cuts off a partial last event and returns the facts to be stored.
  base::Result<engine::LogFileInfo> Seal(const base::ContextPtr& ctx, const store::Job& job,
                                         const std::string& name) override {
    BRV_TRY(CheckBinlogName(name));
    const std::string path = (fs::path(h_.dir) / name).string();
    bool orphan = false, again = false, known = false;
    int64_t srv = 0;
    {
      // The marks are copied out first because scanning and a second download can take long, and
      // mu_ must stay free for the session meanwhile.
      std::lock_guard lock(mu_);
      orphan = orphans_.contains(name);
      again = refetched_.contains(name);
      if (auto it = srv_sizes_.find(name); it != srv_sizes_.end()) {
        known = true;
        srv = it->second;
      }
    }
    auto info = BRV_TRY(binlog::ScanFile(path));
    if (info.events == 0) {
      // An orphan without events can never be completed, so it is skipped. For other files the
      // same finding is an error.
      if (orphan) return engine::LogFileInfo{.skip = true};
      return base::Fail(base::ErrorKind::kInvalid, "empty file");
    }
    // The size test needs a server figure to compare with, and an orphan cannot be fetched again
    // anyway.
    if (known && !orphan && srv != info.size) {
      // The mark limits a name to one extra download until Archived clears it. If a later call
      // still finds a difference, it warns and carries on with the copy at hand.
      if (again) {
        log().Printf(
            "WARNING: {} still differs from the server size after a re-download ({} / {} bytes) — archiving "
            "the "
            "copy received",
            name, info.size, srv);
      } else {
        log().Printf(
            "{}: the copy received ({} bytes) differs from the server ({} bytes) — downloading it again",
            name, info.size, srv);
        {
          std::lock_guard lock(mu_);
          refetched_.insert(name);
        }
        if (auto st = refetch(ctx, job, name); !st)
          return base::Fail(base::Error::Wrap(st.error(), fmt::format("re-downloading {}", name)));
        // The file on disk was replaced, so the earlier scan no longer describes it.
        info = BRV_TRY(binlog::ScanFile(path));
      }
    }
    if (info.truncated) {
      log().Printf(
          "WARNING: {} ends in the middle of an event — archiving only the first {} bytes (up to the last "
          "complete "
          "event)",
          name, info.size);
      std::error_code ec;
      // Cutting the file to the scanned size makes the archived copy end on an event boundary.
      fs::resize_file(path, static_cast<uintmax_t>(info.size), ec);
      if (ec) return base::Fail(base::OsError("truncate", path, ec.value()));
    }
    engine::LogFileInfo out;
    out.seq = binlog::SplitName(name)->seq;
    out.first = info.first_ts;
    out.last = info.last_ts;
    out.size = info.size;
    // A file that the server no longer has and that has no closing event was cut off: a recovery
    // must not take it for the whole file.
    if (orphan && !info.closed) {
      // Plan looks for this flag and ends its chain at the file that carries it.
      out.meta["incomplete"] = true;
      log().Printf("WARNING: {} is archived without its end: point-in-time recovery stops at its last event",
                   name);
    }
    return out;
  }

  base::Status Session(const base::ContextPtr& ctx, const store::Job& job, const store::Server& server,
                       engine::WakeQueue& rotate) override;

  // Copies the file being received to the given path for a recovery that needs its events now.
  // Holding file_mu_ throughout keeps Archived and refetch from removing or replacing the source
  // during the copy.
  base::Result<engine::LogSnapshot> Snapshot(const std::string& path) override {
    std::lock_guard flock(file_mu_);
    // The status is read before the copy is made, so a claim of being level refers to an earlier
    // moment, and the copy holds at least the data received by then.
    auto st = h_.status ? h_.status() : engine::LogStatus{};
    std::string cur;
    {
      std::lock_guard lock(mu_);
      cur = current_;
    }
    if (cur.empty()) return base::Fail(base::ErrorKind::kUnavailable, "no binlog is being received yet");
    BRV_TRY(base::CopyFile((fs::path(h_.dir) / cur).string(), path));
    auto info = BRV_TRY(binlog::ScanFile(path));
    // The receiver may be in the middle of a write, so the copy can end inside an event. Only the
    // copy is cut; the original keeps growing.
    if (info.truncated) {
      std::error_code ec;
      fs::resize_file(path, static_cast<uintmax_t>(info.size), ec);
      if (ec) return base::Fail(base::OsError("truncate", path, ec.value()));
    }
    engine::LogSnapshot out;
    out.name = cur;
    out.size = info.size;
    out.last = info.last_ts;
    if (st.Level(cur, std::chrono::seconds(60))) {
      out.caught_up = true;
      if (st.checked_at) out.checked_at = *st.checked_at;
    }
    return out;
  }

 private:
  tasklog::Logger& log() { return engine::HostLog(h_); }
  // The host's callbacks are optional, and without them update and kick do nothing.
  void update(const std::function<void(engine::LogStatus&)>& change) {
    if (h_.update) h_.update(change);
  }
  void kick() {
    if (h_.kick) h_.kick();
  }

  // The local binary logs of the staging folder, in name order.
  std::vector<std::string> localFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing or unreadable folder yields an empty or shorter list instead of an error.
    for (fs::directory_iterator it(h_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dc;
      // Passes over the subfolders used for connection files and repeated downloads.
      if (it->is_directory(dc)) continue;
      const std::string name = it->path().filename().string();
      if (binlog::CheckName(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end(), binlogLess);
    return out;
  }

  std::string resumePoint(const store::Job& job, const std::vector<serverLog>& logs);
  base::Status monitor(const base::ContextPtr& ctx, dbconn::Querier& db);
  void flush(const base::ContextPtr& ctx, dbconn::Querier& db, const std::string& reason);
  base::Status refetch(const base::ContextPtr& ctx, const store::Job& job, const std::string& name);

  const engine::LogHost h_;
  std::mutex mu_;
  // The file now being received; empty until the first session has picked its start.
  std::string current_;
  // Local files the server no longer lists. resumePoint adds them and Archived takes them out.
  std::set<std::string> orphans_;
  std::unique_ptr<binlog::Tail> tail_;
  // The last scan result of the current file, kept apart from tail_ so that Current can read it
  // under mu_ while monitor updates the tail without the lock.
  binlog::Info cur_info_{};
  // Sizes from the last listing that returned anything; a failed or empty listing leaves the older
  // figures in place for Seal.
  std::map<std::string, int64_t> srv_sizes_;
  Clock::time_point last_grow_{};
  // No file can have size -1, so the first pass of a session always registers a change and sets
  // last_grow_.
  int64_t last_size_ = -1;
  std::mutex file_mu_;
  std::set<std::string> refetched_;
};

// Chooses the first file to request, in this order: the newest local file the server still has,
// the one after the last archived file, the oldest one the backups need, and finally the server's
// newest. The list must not be empty, which Session makes sure of.
std::string binlogStream::resumePoint(const store::Job& job, const std::vector<serverLog>& logs) {
  std::set<std::string> listed;
  for (const auto& l : logs) listed.insert(l.name);
  std::optional<std::string> best;
  for (const auto& f : localFiles()) {
    if (!listed.contains(f)) {
      std::lock_guard lock(mu_);
      // The mark also keeps the warning from being repeated at each reconnect.
      if (!orphans_.contains(f)) {
        log().Printf("WARNING: {} is no longer on the server — archiving the part received", f);
        orphans_.insert(f);
      }
      continue;
    }
    if (!best || binlogLess(*best, f)) best = f;
  }
  if (best) return *best;
  const serverLog& newest = logs.back();
  const serverLog& oldest = logs.front();
  if (h_.store) {
    if (auto last = h_.store->LastLogFile(h_.job_uuid)) {
      if (auto c = binlog::SplitName(last->file_name)) {
        // The list runs from old to new, so the first match is the nearest file after the last
        // archived one.
        for (const auto& l : logs) {
          auto n = binlog::SplitName(l.name);
          if (!n || n->base != c->base || n->seq <= c->seq) continue;
          // If 000012 was archived last and the server now begins at 000015, files 000013 to
          // 000014 are reported as a gap and streaming starts at 000015.
          if (n->seq != c->seq + 1) {
            const std::string missing = fmt::format(
                "binlogs {}.{:06d} → {}.{:06d} are missing (purged on the server before they were archived)",
                c->base, c->seq + 1, c->base, n->seq - 1);
            log().Printf("WARNING: {} — PITR cannot cross this gap", missing);
            if (h_.gap) h_.gap(missing);
          }
          return l.name;
        }
        // No listed file is newer at this point, so this holds only when the server's newest file
        // is the last archived one itself.
        auto nn = binlog::SplitName(newest.name);
        if (nn && nn->base == c->base && nn->seq >= c->seq) return newest.name;
        log().Printf(
            "The server restarted its binlog numbering (RESET MASTER / physical restore) — starting a new "
            "sequence "
            "at {}",
            oldest.name);
        return oldest.name;
      }
    }
    // Nothing usable has been archived yet, so the start positions of finished backups decide how
    // far back to go.
    auto runs = h_.store->QueryRuns(" WHERE job_id=? AND status IN ('success','partial')", {job.id},
                                    " ORDER BY started_at DESC, id DESC");
    if (runs) {
      auto nb = binlog::SplitName(newest.name);
      auto ob = binlog::SplitName(oldest.name);
      std::optional<std::string> kept;
      bool purged = false;
      for (const auto& r : *runs) {
        for (const auto& [db, pos] : RunStarts(r)) {
          const std::string& s = pos.file;
          auto sn = binlog::SplitName(s);
          // A start from another sequence says nothing about the files listed now.
          if (!sn || !nb || sn->base != nb->base) continue;
          if (listed.contains(s)) {
            if (!kept || binlogLess(s, *kept)) kept = s;
          } else if (ob && sn->seq < ob->seq) {
            purged = true;
          }
        }
      }
      // With backups starting in 000003 and 000008 and the server listing 000006 to 000010, the
      // first one has lost files, so everything left is taken from 000006. If only the second
      // backup existed, streaming would start at 000008.
      if (purged) {
        log().Printf(
            "Some backups need binlogs already purged on the server — starting at the oldest one left, {}",
            oldest.name);
        return oldest.name;
      }
      if (kept) return *kept;
    }
  }
  return newest.name;
}

// A failure is only logged: the stream itself still works if the user may not rotate the log.
void binlogStream::flush(const base::ContextPtr& ctx, dbconn::Querier& db, const std::string& reason) {
  auto c = base::WithTimeout(ctx, std::chrono::seconds(30));
  auto res = db.Exec(c, "FLUSH BINARY LOGS");
  c->Cancel();
  if (!res) {
    log().Printf("Cannot close the current binlog (FLUSH BINARY LOGS needs RELOAD): {}",
                 res.error().Message());
    return;
  }
  const auto now = Clock::now();
  // monitor reads this time to avoid asking for a timed rotation again straight away.
  update([&](engine::LogStatus& s) { s.rotated_at = now; });
  log().Printf("Asked the server to close the current binlog ({})", reason);
}

// One periodic pass: ask the server where it is, notice a change of file, read the newly received
// events, publish the status and, if due, request a rotation. It needs the tail_ that Session sets
// up.
base::Status binlogStream::monitor(const base::ContextPtr& ctx, dbconn::Querier& db) {
  auto c = base::WithTimeout(ctx, std::chrono::seconds(20));
  auto status = binlogStatus(c, db);
  auto srv = binaryLogs(c, db);
  c->Cancel();
  // A failed listing is treated as an empty one, and the pass goes on with what is known.
  std::vector<serverLog> logs = srv ? *srv : std::vector<serverLog>{};

  std::string cur;
  bool changed = false;
  binlog::Tail* tail = nullptr;
  const auto files = localFiles();
  {
    std::lock_guard lock(mu_);
    cur = current_;
    auto cn = binlog::SplitName(cur);
    // A higher-numbered local file with the same base shows that the tool has moved on. cur is
    // parsed again on each turn, so the loop ends at the highest number even if several files
    // appeared between passes.
    for (const auto& f : files) {
      auto n = binlog::SplitName(f);
      auto now_c = binlog::SplitName(cur);
      if (cn && n && now_c && n->base == now_c->base && n->seq > now_c->seq) cur = f;
    }
    if (cur != current_) {
      current_ = cur;
      tail_ = std::make_unique<binlog::Tail>((fs::path(h_.dir) / cur).string());
      cur_info_ = {};
      changed = true;
    }
    if (!logs.empty()) {
      srv_sizes_.clear();
      for (const auto& l : logs) srv_sizes_[l.name] = l.size;
    }
    tail = tail_.get();
  }
  // The file left behind is now listed by Closed, so the host is woken; this is done after mu_ is
  // released.
  if (changed) kick();
  // Only this thread replaces tail_, so the pointer stays valid outside the lock.
  if (auto st = tail->Update(); !st && !st.error().Is(base::ErrorKind::kNotFound))
    log().Printf("Cannot read {}: {}", cur, st.error().Message());
  const binlog::Info info = tail->info();
  const auto now = Clock::now();

  int64_t lag = 0;
  if (status) {
    int64_t target = 0;
    if (status->first == cur) {
      target = status->second;
    } else {
      // When the server is already on another file, the lag covers the current file and those
      // after it. With 600 bytes received of 000007 and sizes 1000, 500 and 200 for files 7 to 9,
      // the target is 1700 and the lag 1100.
      auto cn = binlog::SplitName(cur);
      for (const auto& l : logs) {
        auto n = binlog::SplitName(l.name);
        if (cn && n && n->base == cn->base && n->seq >= cn->seq) target += l.size;
      }
    }
    // The server's position was asked for before the file was read, so the file may already be
    // ahead; the difference is then held at 0.
    lag = std::max<int64_t>(0, target - info.size);
  }
  bool stalled = false;
  {
    std::lock_guard lock(mu_);
    cur_info_ = info;
    if (info.size != last_size_) {
      last_size_ = info.size;
      last_grow_ = now;
    }
    stalled = status && lag > 0 && now - last_grow_ > h_.stall_limit;
  }
  bool recent = false;
  update([&](engine::LogStatus& s) {
    s.current_file = cur;
    s.received_bytes = info.size;
    if (info.events > 0) s.received_at = Clock::time_point(info.last_ts);
    // If the server did not answer, its fields keep the values of the last successful check.
    if (status) {
      s.server_position = fmt::format("{}:{}", status->first, status->second);
      s.checked_at = now;
      s.lag_bytes = lag;
      s.lag_seconds = 0;
      if (lag == 0) s.caught_up_at = now;
      if (lag > 0 && s.received_at)
        s.lag_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *s.received_at).count();
    }
    recent = s.rotated_at && now - *s.rotated_at < h_.rotate_minute;
  });
  if (stalled) return base::Fail(engine::ErrNoNewData());

  if (!h_.store) return base::Ok();
  // The job is read again on each pass, so a changed rotation interval takes effect without a new
  // session.
  auto job = h_.store->GetJob(h_.job_id);
  // A timed rotation is requested only while the server still writes the file being received, that
  // file has has_trx set, and its first event is old enough. An idle server therefore does not
  // produce a series of files with nothing in them.
  if (job && job->options.binlog_rotate_minutes > 0 && status && status->first == cur && info.has_trx &&
      !recent &&
      now - Clock::time_point(info.first_ts) >= job->options.binlog_rotate_minutes * h_.rotate_minute)
    flush(ctx, db, fmt::format("every {} minutes", job->options.binlog_rotate_minutes));
  return base::Ok();
}

// Downloads one complete file into a subfolder and moves it over the staged copy when the tool has
// succeeded. Until then the old copy stays untouched, and localFiles does not see the new one.
base::Status binlogStream::refetch(const base::ContextPtr& ctx, const store::Job& job,
                                   const std::string& name) {
  if (!h_.store || !h_.tools)
    return base::Fail(base::ErrorKind::kInternal, "no catalogue or tools for a second download");
  auto server = BRV_TRY(h_.store->GetServer(job.server_id));
  auto info = BRV_TRY(dbconn::Inspect(ctx, server, false));
  std::string flavor = server.flavor.empty() || server.flavor == "auto" ? info.flavor : server.flavor;
  const std::string tool_name = flavor == "mariadb" ? "mariadb-binlog" : "mysqlbinlog";
  auto tool = h_.tools->Get(tool_name);
  if (!tool.found) return base::Fail(base::ErrorKind::kNotFound, "{} is missing", tool_name);
  const std::string folder = (fs::path(h_.dir) / ".refetch").string();
  std::error_code ec;
  // Clears what an interrupted download may have left, so that the tool starts with an empty
  // folder.
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::OsError("mkdir", folder, ec.value()));
  ::chmod(folder.c_str(), 0700);
  engine::RemoveOnExit clean(folder);
  auto cnf = BRV_TRY(WriteCnf(folder + "/.conn", server, {"client"}, {}, true, tool.mariadb));
  auto c = base::WithTimeout(ctx, std::chrono::minutes(30));
  execx::Cmd cmd(c, tool.path, BinlogStreamArgs(*h_.tools, tool_name, cnf.path, folder, name, 0, false));
  auto env = execx::Environ();
  env.insert(env.end(), cnf.env.begin(), cnf.env.end());
  cmd.SetEnv(env);
  auto out = log().Writer("[" + tool_name + "] ");
  cmd.SetStdout(out.get());
  cmd.SetStderr(out.get());
  auto res = cmd.Run();
  (void)out->Close();
  c->Cancel();
  BRV_TRY(res);
  // The lock is taken for the move alone; holding it during a download of up to 30 minutes would
  // block Snapshot and Archived. The subfolder lies inside the staging folder, so the rename needs
  // no copying.
  std::lock_guard lock(file_mu_);
  fs::rename(fs::path(folder) / name, fs::path(h_.dir) / name, ec);
  if (ec) return base::Fail(base::OsError("rename", name, ec.value()));
  return base::Ok();
}

// Runs one connection from its checks to the end of the receiving tool. The server is examined and
// the start file chosen before the tool is launched, and the shared state is set before the loop
// begins its passes.
base::Status binlogStream::Session(const base::ContextPtr& ctx, const store::Job& job,
                                   const store::Server& server, engine::WakeQueue& rotate) {
  auto pool_r = dbconn::Open(ctx, server, "");
  if (!pool_r)
    return base::Fail(base::Error::Wrap(pool_r.error(), fmt::format("cannot connect to {}", server.name)));
  std::unique_ptr<dbconn::Pool> pool = std::move(*pool_r);
  // Declared after the pool, so it is destroyed first and closes the connections on each return
  // path while the pool still exists.
  struct closer {
    dbconn::Pool* p;
    ~closer() { p->Close(); }
  } close_pool{pool.get()};

  auto v = pool->Query(ctx, "SELECT VERSION(), @@version_comment, @@log_bin");
  if (!v || v->rows.empty() || v->rows[0].size() < 3 || v->rows[0][2] != std::optional<std::string>("1"))
    return base::Fail(
        base::ErrorKind::kInvalid,
        "binary logging is disabled on the server (log_bin=OFF) — enable log_bin and server_id to "
        "archive binlogs");
  const std::string version = v->rows[0][0].value_or("");
  const std::string comment = v->rows[0][1].value_or("");
  const std::string flavor = server.flavor.empty() || server.flavor == "auto"
                                 ? dbconn::DetectFlavor(version, comment)
                                 : server.flavor;

  auto logs_r = binaryLogs(ctx, *pool);
  if (!logs_r)
    return base::Fail(base::Error::WithText(
        logs_r.error(),
        fmt::format("SHOW BINARY LOGS: {} (the user needs REPLICATION CLIENT / BINLOG MONITOR)",
                    logs_r.error().Message())));
  // resumePoint reads the first and last entries without a test, so an empty list has to be turned
  // away here.
  if (logs_r->empty()) return base::Fail(base::ErrorKind::kInvalid, "the server has no binary logs");
  const std::string start = resumePoint(job, *logs_r);
  // The name becomes part of a path and an argument of the tool, so its form is checked before
  // use.
  BRV_TRY(CheckBinlogName(start));

  const std::string tool_name = flavor == "mariadb" ? "mariadb-binlog" : "mysqlbinlog";
  if (!h_.tools) return base::Fail(base::ErrorKind::kInternal, "no tool registry");
  auto tool = h_.tools->Get(tool_name);
  if (!tool.found)
    return base::Fail(base::ErrorKind::kNotFound, "{} is missing on the Brevane host (install: {})",
                      tool_name, tool.hint);

  const std::string conn_dir = (fs::path(h_.dir) / ".conn").string();
  // Option files an earlier session left behind (a crash skips the removal) hold the password.
  {
    std::error_code ec;
    fs::remove_all(conn_dir, ec);
  }
  auto cnf = BRV_TRY(WriteCnf(conn_dir, server, {"client"}, {}, true, tool.mariadb));
  // Declared before the child, so on leaving the method the option file is removed only after the
  // child object is gone.
  engine::RemoveOnExit clean(conn_dir);

  // A replication client needs an id that no other server or client uses. Job 42 gets 3900000042;
  // the remainder keeps the result at or below 3999999999, which fits in 32 bits. Job ids exactly
  // 100000000 apart would share an id.
  const uint32_t server_id = static_cast<uint32_t>(3900000000LL + (h_.job_id % 100000000));
  engine::ReceiverChild::Spec spec;
  spec.program = tool.path;
  spec.args = BinlogStreamArgs(*h_.tools, tool_name, cnf.path, h_.dir, start, server_id, true);
  spec.env = execx::Environ();
  spec.env.insert(spec.env.end(), cnf.env.begin(), cnf.env.end());
  spec.prefix = "[" + tool_name + "] ";
  auto child = BRV_TRY(engine::ReceiverChild::Start(ctx, log(), std::move(spec)));

  const auto began = Clock::now();
  {
    std::lock_guard lock(mu_);
    current_ = start;
    // monitor uses tail_ without a null test, so it has to exist before the loop starts. The file
    // itself may not be there yet, which monitor tolerates.
    tail_ = std::make_unique<binlog::Tail>((fs::path(h_.dir) / start).string());
    cur_info_ = {};
    last_grow_ = began;
    last_size_ = -1;
  }
  update([&](engine::LogStatus& s) {
    s.state = engine::kArchiverStreaming;
    s.since = began;
    s.next_try.reset();
    s.current_file = start;
  });
  log().Printf("Streaming binlogs from {} ({}) starting at {}", server.name, version, start);
  // Files left from an earlier session may already count as closed now that a current file is set,
  // so the host is told at once.
  kick();

  engine::ReceiverChild::Loop loop;
  loop.interval = h_.check_every;
  // The callbacks capture locals by reference, which works because Run is called from this same
  // frame.
  loop.tick = [&] { return monitor(ctx, *pool); };
  loop.rotate = [&] { flush(ctx, *pool, "on request"); };
  // The stream is meant to run on, so the tool ending by itself is an error even with a successful
  // exit, shown as <nil>. Its output is masked before it enters the message.
  loop.ended = [&](const base::Status& e, const std::string& text) -> base::Status {
    const std::string ev = e ? std::string("<nil>") : e.error().Message();
    if (!text.empty())
      return base::Fail(base::ErrorKind::kToolFailed, "{} stopped ({}): {}", tool_name, ev, log().Mask(text));
    return base::Fail(base::ErrorKind::kToolFailed, "{} stopped: {}", tool_name, ev);
  };
  return child->Run(ctx, rotate, loop);
}

}  // namespace

// Shared by MySQL::LogInfo and the coverage error in Plan, so both describe the logs in the same
// words.
engine::LogInfo BinlogInfo() {
  engine::LogInfo i;
  i.name = "binlog";
  i.file = "binlog";
  i.files = "binlogs";
  i.prefix = "binlog";
  i.targets = {"time", "gtid", "position", "latest"};
  i.close = "FLUSH BINARY LOGS";
  i.recovery = false;
  return i;
}

std::unique_ptr<engine::LogStream> NewBinlogStream(const engine::LogHost& host) {
  // The stream keeps its own copy of the host, so the caller's object need not outlive it.
  return std::make_unique<binlogStream>(host);
}

}  // namespace brevane::mysql
