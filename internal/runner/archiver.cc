// Continuous log archiving: the registry of running archivers (which jobs get one, start, stop,
// release, status and requests) and each archiver's session loop and uploader.

#include "internal/runner/archiver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/io.h"
#include "internal/drivers/drivers.h"
#include "internal/runner/internal.h"
#include "internal/storage/storage.h"
#include "internal/store/store.h"

namespace brevane::runner {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// 8 MiB (8 × 1024 × 1024). The test in openArchiveLog is strict, so a log of exactly this size is
// still appended to.
constexpr std::uintmax_t kArchiveLogLimit = 8388608;

// For prefix "binlog" and job 12 this gives "binlog-12". The staging folder, log, gap file and
// staging marker share this base name, and SyncArchivers parses it back into prefix and job id, so
// a change of form must be made there too.
std::string stageName(const std::string& prefix, int64_t job_id) {
  return fmt::format("{}-{}", prefix, job_id);
}

std::string upperFirst(std::string s) {
  // toupper is undefined for negative char values, hence the cast to unsigned char first.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// The file that remembers which staging folder the job's archiver used last, so that a changed
// staging_dir setting does not strand the files still waiting there.
std::string stageMarker(const std::string& data_dir, const std::string& prefix, int64_t job_id) {
  return (fs::path(data_dir) / "logs" / (stageName(prefix, job_id) + ".staging")).string();
}

}  // namespace

// One shared sentinel, so that run can tell a requested restart from a real failure with base::Is.
const base::Error& errRestart() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kCanceled, "restart requested");
  return e;
}

// ---- free helpers ----

std::unique_ptr<tasklog::Logger> openArchiveLog(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The rename replaces an earlier ".1", so one old log is kept at most. If the size cannot be
  // read or the rename fails, logging goes on in the file at path.
  if (!ec && size > kArchiveLogLimit) fs::rename(path, path + ".1", ec);
  auto lg = tasklog::Logger::Open(path);
  if (!lg) return tasklog::Logger::WithoutFile();
  return std::move(*lg);
}

bool safeLogName(const std::string& name, bool single) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (single && name.find('/') != std::string::npos) return false;
  size_t start = 0;
  // The bound is <= so that the part after a final "/" is tested as well: for "a/" the second
  // round starts at 2, equal to the size, finds an empty part and rejects the name. "a//b" fails
  // in the same way on its middle part.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool drainStagingFolder(const std::string& old_dir, const std::string& dir, tasklog::Logger& log) {
  std::error_code ec;
  // No old folder means nothing is waiting there, which counts as drained and lets the caller move
  // its marker on.
  if (!fs::is_directory(old_dir, ec)) return true;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  bool ok = true;
  int moved = 0;
  for (fs::directory_iterator it(old_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;  // working folders of a session: nothing pending there
    const fs::path to = fs::path(dir) / name;
    std::error_code mv;
    // A rename could silently replace a file of the same name, so the existence test comes first.
    // The clash also makes the result false, which keeps the old folder.
    if (fs::exists(to, mv)) {
      log.Printf("WARNING: {} is in both staging folders {} and {} — keeping the old copy where it is", name,
                 old_dir, dir);
      ok = false;
      continue;
    }
    fs::rename(it->path(), to, mv);
    if (mv) {
      // Another file system: copy, flush, then delete the original.
      mv.clear();
      fs::copy(it->path(), to, fs::copy_options::recursive, mv);
      if (!mv && fs::is_regular_file(to)) {
        if (auto f = base::FileWriter::Append(to.string(), 0600)) {
          (void)(*f)->Sync();
          (void)(*f)->Close();
        }
      }
      // The original goes only after a copy without error. If the removal itself fails, mv is set
      // and the entry is reported below as not moved.
      if (!mv) fs::remove_all(it->path(), mv);
    }
    if (mv) {
      log.Printf("WARNING: cannot move {} from the old staging folder {}: {}", name, old_dir, mv.message());
      ok = false;
      continue;
    }
    ++moved;
  }
  // A listing that broke off may have missed files, so the old folder must not be removed here.
  if (ec) return false;
  if (ok) {
    std::error_code rm;
    fs::remove_all(old_dir, rm);
  }
  if (moved > 0)
    log.Printf("Moved {} file(s) waiting in the old staging folder {} to {}", moved, old_dir, dir);
  (void)base::SyncDir(dir);
  return ok;
}

// ---- the archiver ----

void archiver::markEnded() {
  {
    // The flag changes under the lock, so a waiter cannot test it and then miss the notification
    // before it sleeps.
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

bool archiver::ended() {
  std::lock_guard lock(done_mu_);
  return done_;
}

bool archiver::waitEnded(std::chrono::nanoseconds d) {
  std::unique_lock lock(done_mu_);
  // The predicate makes an end that came before the call return at once and ignores spurious
  // wake-ups. False means the time ran out.
  return done_cv_.wait_for(lock, d, [&] { return done_; });
}

// Returning does not prove that the thread has ended: the wait may have timed out. The thread's
// own shared pointer keeps the archiver valid in that case.
void archiver::stop() {
  ctx->Cancel();
  waitEnded(std::chrono::seconds(30));
}

// Called after stop, so it cannot use what the thread used: ctx is cancelled, hence a fresh
// context with its own 30-second limit, and the thread closes lg when it ends, hence a newly
// opened log. Without a readable server record there is nothing to connect to and the call does
// nothing.
void archiver::release() {
  auto server = r->store->GetServer(serverID);
  if (!server) return;
  auto log = openArchiveLog(r->ArchiveLogPath(jobID));
  if (!server->password.empty()) log->Redact(server->password);
  auto c = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  stream->Release(c, *server, *log);
  c->Cancel();
  (void)log->Close();
}

engine::LogStatus archiver::status() {
  std::lock_guard lock(mu);
  engine::LogStatus copy = st;
  // The lag grows with the clock even when nothing changes st, so it is computed on the copy at
  // each call and never stored.
  copy.archive_lag_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(copy.ArchiveLagAt(Clock::now())).count();
  return copy;
}

// change runs with mu held, and mu is not recursive: it must not call set or status, or it
// deadlocks.
void archiver::set(const std::function<void(engine::LogStatus&)>& change) {
  bool recovered = false;
  {
    std::lock_guard lock(mu);
    change(st);
    const auto now = Clock::now();
    // Both tests are needed: since shows that the stream has lasted, checked_at that it is still
    // being seen alive. With since 10:00:00 and checked_at 10:01:10, a call at 10:01:15 clears the
    // error (75 s > 60, 5 s < 30); with checked_at 10:00:40 it does not (35 s).
    if (st.state == engine::kArchiverStreaming && !st.error.empty() && st.since &&
        now - *st.since > std::chrono::seconds(60) && st.checked_at &&
        now - *st.checked_at < std::chrono::seconds(30)) {
      st.error.clear();
      st.error_at.reset();
      // A recovery is announced only if the failure was. One or two failures that never reached a
      // notification are forgotten silently.
      recovered = notified;
      fails = 0;
      notified = false;
    }
  }
  // The failure notified closes with its recovery (sent outside the lock).
  if (recovered) notifyRecovered("{} archiving works again: {}");
}

// The thread's main loop: it runs one session after another until ctx is cancelled, with a growing
// pause after each failure, while the uploader works beside it. Closed files therefore go on being
// stored even while the stream is down.
void archiver::run() {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0700);
  if (ec) lg->Printf("ERROR: cannot create staging folder {}: {}", dir, ec.message());
  lg->Printf("Brevane {} — {} archiving started (staging folder {})", r->app_version, info.name, dir);

  std::thread up([this] { uploader(); });
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(r->archive_retry_first);
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(r->archive_retry_max);
  while (!ctx->Done()) {
    const auto began = std::chrono::steady_clock::now();
    auto res = session();
    if (ctx->Done()) break;
    // A session that lasted over five minutes counts as a working one, so the next failure starts
    // again from the shortest pause.
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(300))
      delay = std::chrono::duration_cast<std::chrono::nanoseconds>(r->archive_retry_first);
    // A requested restart is no fault: it skips the failure count, the notification and the pause.
    if (!res && base::Is(res.error(), errRestart())) {
      lg->Printf("Restarting the {} stream", info.name);
      continue;
    }
    // A session that returns without error although nobody stopped it is a failure too; failed
    // then reports "process exited".
    failed(res ? std::nullopt : std::optional<base::Error>(res.error()));
    const auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    set([&](engine::LogStatus& s) {
      s.state = engine::kArchiverRetrying;
      s.next_try = next;
      ++s.restarts;
    });
    // Cancelling ctx or asking for a restart ends the pause early. With a first pause of 10 s and
    // a limit of 60 s the pauses are 10, 20, 40, 60, 60 and so on.
    restart.Wait(ctx, delay);
    delay = std::min(delay * 2, limit);
  }
  // The uploader uses this object's members and the stream, so it must be finished before the
  // state becomes stopped and the caller closes the log.
  up.join();
  set([](engine::LogStatus& s) { s.state = engine::kArchiverStopped; });
  lg->Printf("{} archiving stopped", upperFirst(info.name));
}

base::Status archiver::session() {
  // Job and server are read anew for each session, so a restart picks up changed settings.
  auto job = BRV_TRY(r->store->GetJob(jobID));
  auto server = r->store->GetServer(job.server_id);
  if (!server) return base::Fail(base::Error::Wrap(server.error(), "server not found"));
  // Done before the stream runs, so that the password is already masked in what the session logs.
  if (!server->password.empty()) lg->Redact(server->password);
  set([](engine::LogStatus& s) { s.checked_at.reset(); });

  // A child context lets a restart end this session alone, while ctx and the uploader carry on.
  auto child = base::WithCancel(ctx);
  std::atomic<bool> restarted{false};
  std::thread watcher([&] {
    while (!child->Done()) {
      // The hour is just the longest single wait; on a timeout the loop waits again.
      if (restart.Wait(child, std::chrono::hours(1))) {
        restarted = true;
        child->Cancel();
        return;
      }
    }
  });
  auto res = stream->Session(child, job, *server, rotate);
  // The cancel must precede the join: when the session ends by itself, the watcher may otherwise
  // sleep on for up to an hour.
  child->Cancel();
  watcher.join();
  // A cancelled session may return an error of its own. It is replaced here so that run does not
  // treat it as a failure, unless the whole archiver is stopping.
  if (!ctx->Done() && restarted) return base::Fail(errRestart());
  return res;
}

// Records the error in the status and the log, and decides under mu whether a notification is due;
// sending happens after the lock is released.
void archiver::failed(const std::optional<base::Error>& err) {
  const std::string text = err ? err->Message() : std::string("process exited");
  const auto now = Clock::now();
  set([&](engine::LogStatus& s) {
    s.error = text;
    s.error_at = now;
  });
  lg->Printf("ERROR: {}", text);
  bool due = false;
  {
    std::lock_guard lock(mu);
    ++fails;
    // The third failure since the last recovery sends one notification, and notified silences the
    // following ones until set clears it.
    if (fails >= 3 && !notified) {
      due = true;
      notified = true;
    }
  }
  if (!due) return;
  notifyFailed("{} archiving FAILED: {}", text);
}

void archiver::notifyFailed(std::string_view title, const std::string& text) {
  auto job = r->store->GetJob(jobID);
  if (!job || !job->notify_failure || !r->notifier) return;
  Event ev;
  ev.kind = "binlog";
  ev.job_id = jobID;
  ev.status = "failed";
  // title is a run-time format whose two placeholders take the log's name and the job's name, in
  // that order.
  ev.title = fmt::format(fmt::runtime(title), upperFirst(info.name), job->name);
  ev.error = text;
  ev.url = r->link("/#/binlogs");
  ev.Add("Server", job->server_name);
  r->notifier->Send(std::move(ev));
}

void archiver::notifyRecovered(std::string_view title) {
  if (!r) return;
  auto job = r->store->GetJob(jobID);
  if (!job || !job->notify_failure || !r->notifier) return;
  Event ev;
  ev.kind = "binlog";
  ev.job_id = jobID;
  ev.status = "recovered";
  ev.title = fmt::format(fmt::runtime(title), upperFirst(info.name), job->name);
  ev.url = r->link("/#/binlogs");
  ev.Add("Server", job->server_name);
  r->notifier->Send(std::move(ev));
}

void archiver::gapFound(const std::string& text) {
  const auto now = Clock::now();
  bool first = false;
  set([&](engine::LogStatus& s) {
    // Read before the new text is written: whether a gap was already open decides the
    // notification. A later break still replaces text and time, so the covering backup must start
    // after the newest break.
    first = s.gap.empty();
    s.gap = text;
    s.gap_at = now;
  });
  if (!gapFile.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(gapFile).parent_path(), ec);
    // The time as Unix nanoseconds, so that a new archiver compares it with backups exactly.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (auto w = base::WriteFileAtomic(gapFile, std::to_string(ns) + "\n" + text + "\n", 0600); !w)
      lg->Printf("WARNING: cannot record the gap in {}: {}", gapFile, w.error().Message());
  }
  lg->Printf("The {} archive has a gap until a new base backup of the job succeeds: {}", info.name, text);
  if (!first) return;
  notifyFailed("{} archive has a GAP: {}",
               text +
                   " — point-in-time recovery cannot cross it; run a new backup of the job to start a "
                   "new chain");
}

// Writes st without mu, so it has to run before the archiver's threads and stream exist, as
// startArchiver does. A missing or malformed file leaves the status without a gap.
void archiver::loadGap() {
  if (gapFile.empty()) return;
  auto text = base::ReadFile(gapFile);
  if (!text) return;
  const auto nl = text->find('\n');
  if (nl == std::string::npos) return;
  int64_t ns = 0;
  const char* first = text->data();
  auto [end, ec] = std::from_chars(first, first + nl, ns);
  std::string what = text->substr(nl + 1);
  while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
  // The number must fill the whole first line and be positive, and some text must follow.
  // "1700000000000000000\nlog lost\n" is accepted; "17x\nlog lost\n" is not, since parsing stops
  // at the x.
  if (ec != std::errc() || end != first + nl || ns <= 0 || what.empty()) return;
  st.gap = what;
  st.gap_at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

void archiver::checkGapCovered() {
  std::optional<Clock::time_point> at;
  {
    std::lock_guard lock(mu);
    if (st.gap.empty() || !st.gap_at) return;
    at = st.gap_at;
  }
  // A catalogue error proves nothing: the gap stays and the next pass asks again.
  auto runs = r->store->QueryRuns(" WHERE job_id=? AND status='success'", {jobID},
                                  " ORDER BY started_at DESC, id DESC LIMIT 1");
  // The newest successful run is enough to ask for: if it started no later than the gap, no other
  // one did. A backup from 09:50 to 10:30 does not cover a gap at 10:00, since it started before
  // it; one started at 10:40 does.
  if (!runs || runs->empty() || runs->front().started_at <= *at) return;
  const store::Run& run = runs->front();
  set([&](engine::LogStatus& s) {
    if (s.gap_at != at) return;  // a newer break came meanwhile
    s.gap.clear();
    s.gap_at.reset();
  });
  if (!gapFile.empty()) {
    std::error_code ec;
    fs::remove(gapFile, ec);
  }
  lg->Printf("Backup run #{} started after the gap and succeeded: the {} archive is whole again from it on",
             run.id, info.name);
  notifyRecovered("{} archive is whole again: {}");
}

// The first pass runs at once, so files left from an earlier run need not wait for a tick. Apart
// from the wait, the loop touches the retry maps without a lock, which holds only while this
// thread is their sole user.
void archiver::uploader() {
  const auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(r->archive_upload_every);
  while (true) {
    checkGapCovered();
    uploadPending();
    if (ctx->Done()) return;
    // A kick or the next tick starts a pass; one that came during the pass is kept in its slot.
    kick.Wait(ctx, every);
    if (ctx->Done()) return;
  }
}

std::pair<int64_t, std::optional<Clock::time_point>> archiver::pendingInfo(
    const std::vector<std::string>& names) {
  int64_t total = 0;
  std::optional<Clock::time_point> oldest;
  for (const auto& n : names) {
    struct stat sb {};
    // A name that is unusable or whose file has gone adds no bytes and no age, though
    // uploadPending still counts it in pending_files.
    if (!safeLogName(n, false) || ::stat((fs::path(dir) / n).c_str(), &sb) != 0) continue;
    total += sb.st_size;
    const auto t = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
    if (!oldest || t < *oldest) oldest = t;
  }
  return {total, oldest};
}

// One pass over the closed files: publish what waits, try each file that is due, then publish
// again. Per-file retry state lives in next_try, attempts and unstored between passes.
void archiver::uploadPending() {
  auto show = [&](const std::vector<std::string>& names, bool clear_error) {
    auto [bytes, since] = pendingInfo(names);
    set([&](engine::LogStatus& s) {
      s.pending_files = static_cast<int64_t>(names.size());
      s.pending_bytes = bytes;
      s.pending_since = since;
      // An upload error stays visible until nothing is pending; the success of one file does not
      // hide the trouble of another.
      if (clear_error && names.empty()) s.upload_error.clear();
    });
  };
  auto names = stream->Closed();
  show(names, false);
  if (names.empty()) return;
  auto job = r->store->GetJob(jobID);
  if (!job) return;
  // Files are archived in the stream's order: one that is stored nowhere yet (it waits for a retry)
  // holds back the files after it, or the archive would show a later log without an earlier one
  // and the chain would look broken meanwhile. A file stored on some storage and missing on
  // another holds nothing back (the chain is whole on the first), nor does one that cannot be
  // archived at all (a bad name or a missing passphrase), which waiting would not mend.
  for (const auto& name : names) {
    if (ctx->Done()) return;
    auto it = next_try.find(name);
    // Not due yet. If the file is stored nowhere the pass ends here to keep the order; otherwise
    // later files may go ahead.
    if (it != next_try.end() && Clock::now() < it->second) {
      if (unstored.contains(name)) break;
      continue;
    }
    bool stored = false;
    auto res = archiveFile(ctx, *job, name, &stored);
    if (!res) {
      // A failure caused by stopping is no fault of the file, so it costs no attempt and shows no
      // error.
      if (ctx->Done()) return;
      // Example: with files 5, 6 and 7, a failure that leaves 5 on no storage keeps 6 and 7
      // waiting; if 5 reached one of two storages, or failed as invalid, 6 is tried next.
      const bool holds = !stored && !base::Is(res.error(), base::ErrorKind::kInvalid);
      if (holds) {
        unstored.insert(name);
      } else {
        unstored.erase(name);
      }
      const int n = ++attempts[name];
      // The pause grows by one unit per failure up to 30 units: with a unit of one minute the
      // fourth failure waits 4 minutes, and the thirtieth and later ones 30 minutes.
      const auto d = r->archive_file_retry * std::min(n, 30);
      next_try[name] = Clock::now() + d;
      const std::string text = res.error().Message();
      set([&](engine::LogStatus& s) { s.upload_error = fmt::format("{}: {}", name, text); });
      lg->Printf("Archiving {} FAILED (retrying in {}): {}", name, humanDuration(d), text);
      if (holds) break;
      continue;
    }
    next_try.erase(name);
    attempts.erase(name);
    unstored.erase(name);
  }
  show(stream->Closed(), true);
}

// A storage whose record cannot be read is skipped, but one whose backend cannot be opened fails
// the whole call. No target left gives a kInvalid error, the kind for which uploadPending does not
// hold back later files.
base::Result<std::vector<logTarget>> archiver::targets(const store::Job& job) {
  std::vector<logTarget> out;
  for (const auto& t : job.targets) {
    auto st = r->store->GetStorage(t.storage_id);
    if (!st) continue;
    auto be = r->storage->Get(*st);
    if (!be) return base::Fail(base::Error::Wrap(be.error(), fmt::format("storage {}", st->name)));
    out.push_back(logTarget{std::move(*st), std::move(*be)});
  }
  if (out.empty()) return base::Fail(base::ErrorKind::kInvalid, "the job has no storage targets");
  return out;
}

// ---- the registry ----

const engine::LogArchiver* Runner::archiverOf(std::string_view method_id) const {
  if (log_archiver_of) return log_archiver_of(method_id);
  auto m = drivers::Method(method_id);
  if (!m.found || !m.method.log_archive) return nullptr;
  return engine::As<engine::LogArchiver>(m.driver);
}

std::string Runner::ArchiveLogPath(int64_t job_id) {
  // The prefix used when the job cannot be read or its method has no archiver, so that a path is
  // still returned.
  std::string prefix = "binlog";
  if (auto job = store->GetJob(job_id)) {
    if (auto la = archiverOf(job->method)) prefix = la->LogInfo().prefix;
  }
  return (fs::path(data_dir) / "logs" / (stageName(prefix, job_id) + ".log")).string();
}

std::shared_ptr<archiver> Runner::findArchiver(int64_t job_id) {
  std::lock_guard lock(arch_mu_);
  auto it = archivers_.find(job_id);
  return it == archivers_.end() ? nullptr : it->second;
}

// Brings the running archivers in line with the jobs: stops those no longer wanted or whose server
// or engine changed, removes staging folders of deleted jobs, then starts what is missing.
// Stopping comes first, so a changed job gets a new archiver in the same call.
void Runner::SyncArchivers() {
  auto jobs = store->ListJobs();
  // A failed read must not pass for an empty list, which would stop every archiver and delete the
  // staging folders.
  if (!jobs) return;
  std::set<int64_t> ids;
  std::map<int64_t, std::pair<store::Job, const engine::LogArchiver*>> wanted;
  for (const auto& j : *jobs) {
    // Taken before the filter: a disabled job still exists, and its staged files must survive the
    // clean-up below.
    ids.insert(j.id);
    if (!j.enabled || !j.options.binlog_archive) continue;
    if (auto la = archiverOf(j.method)) wanted.emplace(j.id, std::make_pair(j, la));
  }
  std::lock_guard lock(arch_mu_);
  // Checked under the lock, so that nothing is started once the runner is shutting down.
  if (ctx_->Done()) return;
  for (auto it = archivers_.begin(); it != archivers_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second.first.server_id == it->second->serverID &&
        w->second.second == it->second->la) {
      ++it;
      continue;
    }
    // The stream must be told to stop before what it holds on the server is given back.
    it->second->stop();
    it->second->release();
    it = archivers_.erase(it);
  }
  std::set<std::string> prefixes;
  if (log_archiver_of) {
    // Engines put in by a test are known only through the jobs' methods.
    for (const auto& j : *jobs) {
      if (auto la = archiverOf(j.method)) prefixes.insert(la->LogInfo().prefix);
    }
  }
  for (const auto* d : drivers::All()) {
    if (auto la = engine::As<engine::LogArchiver>(d)) prefixes.insert(la->LogInfo().prefix);
  }
  std::error_code ec;
  const std::string root = stagingRoot();
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    const std::string prefix = name.substr(0, dash);
    const std::string rest = name.substr(dash + 1);
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // "binlog-12" gives prefix "binlog" and id 12, and so does "binlog-12.old", as only leading
    // digits count. At most 18 digits always fit an int64_t, so stoll cannot overflow.
    if (digits == 0 || digits > 18) continue;
    const int64_t id = std::stoll(rest.substr(0, digits));
    std::error_code dc;
    // Deletion needs a known prefix, a real folder and an id that no job has; other entries under
    // the staging root are left alone.
    if (!prefixes.contains(prefix) || !it->is_directory(dc) || ids.contains(id)) continue;
    fs::remove_all(it->path(), dc);
  }
  for (const auto& [id, w] : wanted) {
    if (archivers_.contains(id)) continue;
    archivers_[id] = startArchiver(w.first, w.second);
  }
}

// Builds an archiver completely before its thread starts, which is why st is filled here without
// mu. The order matters: log and gap first, then waiting files are moved, then the stream is made
// on the finished folder.
std::shared_ptr<archiver> Runner::startArchiver(const store::Job& job, const engine::LogArchiver* la) {
  auto a = std::make_shared<archiver>();
  a->r = this;
  a->la = la;
  a->info = la->LogInfo();
  a->jobID = job.id;
  a->serverID = job.server_id;
  a->job_uuid = job.uuid;
  // Derived from the runner's context, so shutting down the runner cancels each archiver as well.
  a->ctx = base::WithCancel(ctx_);
  a->dir = (fs::path(stagingRoot()) / stageName(a->info.prefix, job.id)).string();

  engine::LogStatus& s = a->st;
  s.job_id = job.id;
  s.job_name = job.name;
  s.server_name = job.server_name;
  s.log = a->info.name;
  s.state = "starting";
  s.started_at = Clock::now();
  if (auto last = store->LastLogFile(job.uuid)) {
    s.last_archived = last->file_name;
    s.archived_at = last->created_at;
    // A default time stands for unknown and is left unset, so it does not appear as a real archive
    // position.
    if (last->last_ts != store::TimePoint{}) s.archived_until = last->last_ts;
  }
  a->lg =
      openArchiveLog((fs::path(data_dir) / "logs" / (stageName(a->info.prefix, job.id) + ".log")).string());
  a->gapFile = (fs::path(data_dir) / "logs" / (stageName(a->info.prefix, job.id) + ".gap")).string();
  a->loadGap();

  // Files left in the folder of an earlier staging_dir setting join the current folder first.
  const std::string marker = stageMarker(data_dir, a->info.prefix, job.id);
  bool drained = true;
  if (auto old = base::ReadFile(marker)) {
    std::string prev = *old;
    while (!prev.empty() && (prev.back() == '\n' || prev.back() == '\r')) prev.pop_back();
    if (!prev.empty() && prev != a->dir) drained = drainStagingFolder(prev, a->dir, *a->lg);
  }
  // The marker moves on only after a full drain. Otherwise it keeps naming the old folder, and the
  // next start tries the remaining files again.
  if (drained) {
    std::error_code ec;
    fs::create_directories(fs::path(marker).parent_path(), ec);
    (void)base::WriteFileAtomic(marker, a->dir + "\n", 0600);
  }

  engine::LogHost host;
  host.job_id = job.id;
  host.job_uuid = job.uuid;
  host.dir = a->dir;
  host.log = a->lg.get();
  host.tools = tools;
  host.store = store;
  host.location = Location();
  host.check_every = archive_check_every;
  host.stall_limit = archive_stall_limit;
  host.rotate_minute = archive_rotate_minute;
  // Raw, because the archiver owns the stream: a shared pointer kept in these callbacks would make
  // the archiver keep itself alive. The callbacks are therefore valid only while the archiver
  // exists.
  archiver* raw = a.get();
  host.update = [raw](const std::function<void(engine::LogStatus&)>& change) { raw->set(change); };
  host.status = [raw] { return raw->status(); };
  host.kick = [raw] { raw->kick.Post(); };
  host.gap = [raw](const std::string& text) { raw->gapFound(text); };
  a->stream = la->NewStream(host);

  // The captured shared pointer keeps the archiver alive until its thread ends, even if it was
  // already erased from the registry after a timed-out stop.
  go([a] {
    try {
      if (a->stream) a->run();
    } catch (const std::exception& e) {
      a->lg->Printf("ERROR: the archiver stopped on an internal error: {}", e.what());
    }
    (void)a->lg->Close();
    // Comes after the log is closed, so that once stop sees the end, release can open the same log
    // file without a second writer on it.
    a->markEnded();
  });
  return a;
}

void Runner::StopArchiver(int64_t job_id) {
  // Held while stop waits, which may take 30 seconds, so that no sync can start a second archiver
  // for the job before the first is released.
  std::lock_guard lock(arch_mu_);
  auto it = archivers_.find(job_id);
  if (it == archivers_.end()) return;
  it->second->stop();
  it->second->release();
  archivers_.erase(it);
}

std::vector<engine::LogStatus> Runner::ArchiverStatuses() {
  std::vector<std::shared_ptr<archiver>> all;
  {
    // Only the pointers are copied under arch_mu_; status takes each archiver's mu later, which
    // keeps the two locks apart.
    std::lock_guard lock(arch_mu_);
    for (auto& [id, a] : archivers_) all.push_back(a);
  }
  std::vector<engine::LogStatus> out;
  out.reserve(all.size());
  for (auto& a : all) out.push_back(a->status());
  std::stable_sort(out.begin(), out.end(), [](const engine::LogStatus& x, const engine::LogStatus& y) {
    return x.job_name < y.job_name;
  });
  return out;
}

std::pair<engine::LogStatus, bool> Runner::ArchiverStatus(int64_t job_id) {
  auto a = findArchiver(job_id);
  if (!a) return {engine::LogStatus{}, false};
  return {a->status(), true};
}

// Ok means that the request was queued, not that the log has been rotated; the running session
// receives it through the rotate queue.
base::Status Runner::RotateLog(int64_t job_id) {
  auto a = findArchiver(job_id);
  if (!a) return base::Fail(base::ErrorKind::kNotFound, "log archiving is not enabled for this job");
  a->rotate.Post();
  return base::Ok();
}

base::Status Runner::RestartArchiver(int64_t job_id) {
  auto a = findArchiver(job_id);
  if (!a) return base::Fail(base::ErrorKind::kNotFound, "log archiving is not enabled for this job");
  // Wakes either the watcher of a running session, which ends it, or the pause between two tries
  // in run, which then tries at once.
  a->restart.Post();
  return base::Ok();
}

}  // namespace brevane::runner
