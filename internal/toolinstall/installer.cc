// The installer's jobs: one at a time, in the background, with a log, a 2-hour limit and
// cancellation.

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/io.h"
#include "internal/base/json_read.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/toolinstall/fetch.h"
#include "internal/toolinstall/toolinstall.h"

namespace brevane::toolinstall {

namespace fs = std::filesystem;

namespace {

// The writer a background job's output goes to: whole lines into the job's log.
class LogWriter final : public base::Writer {
 public:
  explicit LogWriter(Installer& in) : in_(in) {}
  ~LogWriter() override { Flush(); }
  // Splits the output at line ends and keeps the unfinished rest in buf_ for the next call. With
  // "a\r\nb" it adds "a", then an empty line between the two end characters, which Add drops, and
  // holds back "b".
  base::Status Write(std::span<const std::byte> data) override {
    buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
    size_t start = 0;
    while (true) {
      size_t end = buf_.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      Add(buf_.substr(start, std::min(end - start, kMaxLogLine + 1)));
      start = end + 1;
    }
    buf_.erase(0, start);
    Bound();
    return {};
  }
  void Flush() {
    if (!buf_.empty()) Add(std::exchange(buf_, {}));
  }

 private:
  void Add(std::string line) {
    if (skipping_) {
      // The rest of a line already kept cut.
      skipping_ = false;
      return;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) in_.AddLine(std::move(line));
  }
  // A line longer than the log keeps is cut here already, so that no output without a line end
  // piles up in memory.
  void Bound() {
    // After the erase in Write the buffer holds no line end, so a size above the limit means one
    // unfinished long line. Its start is logged once, and what follows is thrown away until Add
    // sees the end.
    if (buf_.size() <= kMaxLogLine || buf_.find_first_of("\r\n") != std::string::npos) return;
    if (!skipping_) {
      in_.AddLine(buf_);
      skipping_ = true;
    }
    buf_.clear();
  }
  Installer& in_;
  std::string buf_;
  bool skipping_ = false;
};

std::string RFC3339(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339Nano(t, base::Zone::Local());
}

// The job's private work folder: made by mkdtemp (mode 0700) in the work folder, so that no
// fixed name in a shared folder is ever used as root.
base::Result<std::string> MakeWork(const Platform& p) {
  std::string parent = p.work_dir;
  if (parent.empty()) {
    const char* t = std::getenv("TMPDIR");
    parent = t != nullptr && *t != 0 ? t : "/tmp";
  }
  std::string tmpl = (fs::path(parent) / "brevane-tools-XXXXXX").string();
  // mkdtemp writes the six characters over the X's in place, so it needs a writable,
  // zero-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data()) == nullptr) return base::Fail(base::OsError("mkdtemp", tmpl, errno));
  return std::string(buf.data());
}

}  // namespace

const base::Error& ErrInstallRunning() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "an installation is already running");
  return e;
}

// The job's thread uses this object, so it must end first. Nothing is cancelled here: a running
// job is waited for, up to the job limit, unless Cancel was called before.
Installer::~Installer() { Wait(); }

void Installer::Wait() {
  std::vector<std::thread> ts;
  {
    // The threads are taken out under the lock but joined without it: a running job needs mu_ to
    // add lines and store its results, and could not end otherwise.
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

// Checks the request before it touches job_, so a refused start leaves the previous job's status
// in place. The check for a running job comes last, under the same lock that stores the new job,
// so two starts at once cannot both pass.
base::Status Installer::Start(const std::vector<Component>& components, const std::vector<std::string>& ids,
                              const std::string& by, const RunOptions& opts) {
  auto [can, reason] = platform_.CanInstall();
  if (!can) return base::Fail(base::ErrorKind::kInvalid, "{}", reason);
  std::vector<Component> chosen;
  for (const auto& id : ids) {
    const Component* c = nullptr;
    for (const auto& x : components)
      if (x.id == id) c = &x;
    if (c == nullptr) return base::Fail(base::ErrorKind::kInvalid, "unknown component {}", base::Quote(id));
    if (!c->available)
      return base::Fail(base::ErrorKind::kInvalid, "{} cannot be installed here: {}", c->label, c->reason);
    chosen.push_back(*c);
  }
  for (const auto& id : opts.allow_unverified)
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      return base::Fail(base::ErrorKind::kInvalid,
                        "an unverified download is allowed only for a chosen component, not {}",
                        base::Quote(id));
  if (chosen.empty()) return base::Fail(base::ErrorKind::kInvalid, "choose what to install");
  base::ContextPtr ctx;
  {
    std::lock_guard lk(mu_);
    if (job_ && job_->running) return base::Fail(ErrInstallRunning());
    // The deadline counts from the monotonic clock, so a change of the system time does not move
    // it; started_at is wall time, for people to read.
    auto steady = steady_now ? steady_now() : base::Context::Clock::now();
    ctx = base::WithDeadline(base::Background(), steady + kJobLimit);
    cancel_ = ctx;
    Job j;
    j.running = true;
    j.components = ids;
    j.by = by;
    j.started_at = now ? now() : std::chrono::system_clock::now();
    j.allow_unverified.assign(opts.allow_unverified.begin(), opts.allow_unverified.end());
    job_ = j;
    // The previous job's thread has stored its results and only ends its tail (on_done): it
    // is joined here, so that threads never pile up.
    for (auto& t : threads_) t.join();
    threads_.clear();
    threads_.emplace_back([this, ctx, chosen, opts, j] {
      // The record says a job runs, so that a restart in its middle is told afterwards.
      Save(j);
      std::vector<Result> results;
      {
        // The writer's scope ends before mu_ is taken: its destructor flushes a last line through
        // AddLine, which locks mu_ itself.
        LogWriter w(*this);
        results = Run(ctx, chosen, w, opts);
      }
      Job done;
      {
        // The end time and the results are set under one lock, so Status cannot return a finished
        // job without its results. The copy lets Save write without the lock.
        std::lock_guard lk2(mu_);
        job_->running = false;
        job_->finished_at = now ? now() : std::chrono::system_clock::now();
        job_->results = std::move(results);
        cancel_.reset();
        done = *job_;
      }
      Save(done);
      if (on_done) on_done();
      ctx->Cancel();
    });
  }
  return {};
}

namespace {

constexpr const char* kJobRecord = "tools-job.json";

std::optional<Job> JobFromJSON(const std::string& text) {
  auto j = base::ParseJSONOrDiscarded<nlohmann::json>(text);
  if (!j.is_object()) return std::nullopt;
  Job job;
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    if (j.contains(key) && j[key].is_array())
      for (const auto& v : j[key])
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  job.running = j.value("running", false);
  job.components = strings("components");
  job.by = j.value("by", std::string());
  if (auto t = base::ParseRFC3339(j.value("started_at", std::string()))) job.started_at = *t;
  if (j.contains("finished_at"))
    if (auto t = base::ParseRFC3339(j.value("finished_at", std::string()))) job.finished_at = *t;
  if (j.contains("results") && j["results"].is_array())
    for (const auto& r : j["results"])
      if (r.is_object())
        job.results.push_back(
            Result{r.value("id", std::string()), r.value("ok", false), r.value("error", std::string())});
  job.log = strings("log");
  job.allow_unverified = strings("allow_unverified");
  return job;
}

}  // namespace

void Installer::Save(const Job& job) {
  if (platform_.work_dir.empty()) return;
  // The log holds what the tools printed, which need not be UTF-8. dump throws on such bytes by
  // default, so it is told to replace them.
  nlohmann::ordered_json j = job;
  (void)base::WriteFileAtomic((fs::path(platform_.work_dir) / kJobRecord).string(),
                              j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
                              0600);
}

// Must run before the first Start: it removes every folder with a job folder's name, and a running
// job's would be among them. With no work_dir it does nothing.
void Installer::Recover() {
  if (platform_.work_dir.empty()) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(platform_.work_dir, ec)) {
    std::string name = e.path().filename().string();
    // mkdtemp's names: the prefix and six characters.
    if (name.size() == std::string("brevane-tools-XXXXXX").size() && name.rfind("brevane-tools-", 0) == 0 &&
        e.is_directory(ec)) {
      std::error_code rm;
      fs::remove_all(e.path(), rm);
    }
  }
  auto text = base::ReadFile((fs::path(platform_.work_dir) / kJobRecord).string());
  if (!text) return;
  auto job = JobFromJSON(*text);
  if (!job) return;
  // A record that still says running was written at the job's start and holds no results, so a
  // failed one is made for each component. Saving it keeps a later start from giving it a new end
  // time.
  if (job->running) {
    job->running = false;
    job->finished_at = now ? now() : std::chrono::system_clock::now();
    job->results.clear();
    for (const auto& id : job->components) job->results.push_back(Result{id, false, kInterrupted});
    job->log.push_back(std::string("Brevane restarted while this job ran: it was ") + kInterrupted);
    Save(*job);
  }
  std::lock_guard lk(mu_);
  if (!job_) job_ = std::move(*job);
}

std::optional<Job> Installer::Status() {
  std::lock_guard lk(mu_);
  return job_;
}

// Only asks the job to stop: it stays running until its thread has stored the results, and the
// caller sees the end through Status.
bool Installer::Cancel() {
  std::lock_guard lk(mu_);
  if (!job_ || !job_->running || !cancel_) return false;
  cancel_->Cancel();
  return true;
}

namespace {

// The line cut to kMaxLogLine bytes (at a character's start) with "…" appended.
std::string CutLine(std::string line) {
  if (line.size() <= kMaxLogLine) return line;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte to be dropped is one,
  // the cut moves back to that character's start, so the character goes as a whole.
  size_t n = kMaxLogLine;
  while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  line.resize(n);
  return line + "…";
}

}  // namespace

void Installer::AddLine(std::string line) {
  line = CutLine(std::move(line));
  std::lock_guard lk(mu_);
  if (!job_) return;
  auto& log = job_->log;
  log.push_back(std::move(line));
  // With a limit of 4000, the 4001st line makes the first two go: 3999 stay and the mark takes the
  // first place. On the next line the old mark is one of the two that go.
  if (log.size() > kMaxLogLines) {
    log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kMaxLogLines - 1));
    log.insert(log.begin(), "…");
  }
}

// Works through the components in order in the caller's thread and gives one result for each; a
// failure does not stop the ones after it. It does not call on_done.
std::vector<Result> Installer::Run(const base::ContextPtr& ctx, const std::vector<Component>& components,
                                   base::Writer& out, const RunOptions& opts) {
  const Platform& p = platform_;
  (void)Say(out, fmt::format("Installing on {} ({}/{}): {} component(s)\n", p.distro, p.os, p.arch,
                             components.size()));
  std::vector<Result> results;
  base::Result<Sites> site = sites ? base::Result<Sites>(*sites) : SitesFromEnv();
  auto work = MakeWork(p);
  // A failed setup is not returned at once: each component gets its error as its result, so the
  // list of results stays complete.
  std::optional<base::Error> setup_error;
  if (!site)
    setup_error = site.error();
  else if (!work)
    setup_error = work.error();
  struct Remove {
    std::string p;
    ~Remove() {
      std::error_code ec;
      if (!p.empty()) fs::remove_all(p, ec);
    }
  } rm{work ? *work : std::string()};
  // The package lists are refreshed once for all components. A failure is only logged, since a
  // broken repository on the host need not be the one that has the wanted package.
  if (!setup_error && p.family == "debian" && !ctx->Done()) {
    (void)Say(out, "$ apt-get update\n");
    Script s;
    s.lines = {"apt-get update -y"};
    if (auto st = RunScript(ctx, out, *work, s, stall_limit); !st)
      (void)Say(out, fmt::format("apt-get update failed: {} (continuing)\n", st.error().Message()));
  }
  for (const auto& c : components) {
    (void)Say(out, fmt::format("\n==> {}\n", c.label));
    base::Status st;
    if (setup_error) {
      st = base::Fail(*setup_error);
    } else if (ctx->Done()) {
      st = base::Fail(ctx->Err().error());
    } else {
      InstallEnv env{ctx, &p, &*site, &out, *work, opts.allow_unverified.count(c.id) > 0, stall_limit};
      st = p.os == "windows" ? InstallWindows(env, c) : InstallLinux(env, c);
    }
    Result r;
    r.id = c.id;
    if (!st) {
      const base::Error& e = st.error();
      // A stopped script can report an error of another kind, so the context is asked too. When
      // the first of three components is cancelled in its run, all three read "cancelled".
      auto ended = ctx->Err();
      if (base::Is(e, base::ErrCanceled()) || (!ended && base::Is(ended.error(), base::ErrCanceled())))
        r.error = "cancelled";
      else if (base::Is(e, base::ErrDeadlineExceeded()) ||
               (!ended && base::Is(ended.error(), base::ErrDeadlineExceeded())))
        r.error = "stopped: the installation took more than 2 hours";
      else
        r.error = e.Message();
      (void)Say(out, fmt::format("FAILED: {}: {}\n", c.label, r.error));
    } else {
      r.ok = true;
      (void)Say(out, fmt::format("OK: {}\n", c.label));
    }
    results.push_back(std::move(r));
  }
  return results;
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json{{"id", r.id}, {"ok", r.ok}};
  if (!r.error.empty()) j["error"] = r.error;
}

// JobFromJSON reads these keys back, so a renamed key must change there too. results is an empty
// array while the job runs, so a reader can loop over it at once.
void to_json(nlohmann::ordered_json& j, const Job& job) {
  j = nlohmann::ordered_json{{"running", job.running}, {"components", job.components}};
  if (!job.by.empty()) j["by"] = job.by;
  j["started_at"] = RFC3339(job.started_at);
  if (job.finished_at) j["finished_at"] = RFC3339(*job.finished_at);
  j["results"] = nlohmann::ordered_json::array();
  for (const auto& r : job.results) j["results"].push_back(r);
  j["log"] = job.log;
  if (!job.allow_unverified.empty()) j["allow_unverified"] = job.allow_unverified;
}

}  // namespace brevane::toolinstall
