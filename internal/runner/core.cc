// The runner core: construction, the task registry and progress snapshots, execution slots, pins,
// the drain gate, paths, the job folder slug, and the threads the runner starts.

#include <fmt/format.h>
#include <locale.h>
#include <openssl/rand.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/log.h"
#include "internal/runner/internal.h"
#include "internal/runner/runner.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::runner {

namespace fs = std::filesystem;

// Keeps track of the work a runner has under way and of the threads that carry it. A start passes
// the drain gate, is registered as a task with its own cancellable context, waits for one of a
// limited number of slots, and reports progress through snapshots until it is removed again. The
// registry, the slot count, the pins and the drain flag share one mutex, while the threads have a
// second one. After a stop, start-up code closes what was cut off, removes half-written copies
// from each storage and restarts interrupted verifications. Path, text and slug helpers serve the
// rest of the runner.
const base::Error& ErrJobRunning() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "the job is already running");
  return e;
}

const base::Error& ErrDraining() {
  static const base::Error e = base::Error::Sentinel(
      base::ErrorKind::kDraining, "Brevane is installing an update \xe2\x80\x94 try again in a minute");
  return e;
}

// ---- events and agents ----

void Event::Add(std::string_view name, std::string_view text) {
  // A name that is already present keeps its place and gets the new text, so a name added through
  // here occurs once and fields stay in the order of their first Add.
  for (auto& [n, t] : fields) {
    if (n == name) {
      t = std::string(text);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::string(text));
}

std::optional<std::string> Event::Field(std::string_view name) const {
  for (const auto& [n, t] : fields) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// The pointer leads into caps and is valid only as long as caps is neither replaced nor destroyed.
// Null means either that the agent reported no capabilities or that the tool is not among them.
const AgentTool* AgentInfo::FindTool(std::string_view tool) const {
  if (!caps) return nullptr;
  for (const auto& t : caps->tools) {
    if (t.name == tool) return &t;
  }
  return nullptr;
}

// The checks run from the most general obstacle to the most specific, and the first that applies
// is the answer. An empty string means that nothing stands in the way.
std::string AgentInfo::PhysicalProblem(std::string_view tool) const {
  if (!online) return "the agent is offline";
  if (!caps) return fmt::format("the agent runs Brevane {}, which cannot run physical backups: update it", version);
  if (!caps->allowed) return "the agent does not allow physical backups: start it with --allow-physical";
  const AgentTool* t = FindTool(tool);
  if (!t || !t->found) {
    std::string msg = fmt::format("{} is not installed on {}", tool, hostname);
    if (t && !t->hint.empty()) msg += " (install: " + t->hint + ")";
    return msg;
  }
  return {};
}

// ---- tasks ----

Task::Task(std::string kind_, int64_t id_, int64_t job_id_, std::string title_, TimePoint started)
    : key(fmt::format("{}:{}", kind_, id_)),
      kind(std::move(kind_)),
      id(id_),
      job_id(job_id_),
      title(std::move(title_)),
      started_at(started) {}

void Task::SetPhase(std::string_view phase) {
  std::lock_guard lock(mu_);
  phase_ = std::string(phase);
  // Without this reset, a second upload phase would begin by showing the percentage the previous
  // one ended with.
  upload_pct_ = 0;
}

void Task::SetEstimate(int64_t bytes) {
  std::lock_guard lock(mu_);
  estimate_ = bytes;
}

void Task::SetUploadPct(int percent) {
  std::lock_guard lock(mu_);
  upload_pct_ = percent;
}

std::string Task::Phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

int64_t Task::Estimate() const {
  std::lock_guard lock(mu_);
  return estimate_;
}

// Taking a snapshot also moves the rate measurement forward, so the call changes the task and has
// to hold its lock throughout.
TaskInfo Task::Info(TimePoint now) {
  std::lock_guard lock(mu_);
  int64_t raw_now = raw.N();
  if (last_at_ == TimePoint{}) last_at_ = started_at;
  double elapsed = std::chrono::duration<double>(now - last_at_).count();
  // The rate is renewed only over windows of two seconds or more; a quicker call reports the old
  // rate and leaves the window open. The first window counts in full, later ones are smoothed: at
  // 10 MB/s, a window of 20 MB/s gives 0.6 * 10 + 0.4 * 20 = 14 MB/s.
  if (elapsed >= 2.0) {
    double instant = static_cast<double>(raw_now - last_raw_) / elapsed;
    rate_ = rate_ == 0 ? instant : 0.6 * rate_ + 0.4 * instant;
    last_raw_ = raw_now;
    last_at_ = now;
  }
  TaskInfo info;
  info.key = key;
  info.kind = kind;
  info.id = id;
  info.job_id = job_id;
  info.title = title;
  info.phase = phase_;
  info.started_at = started_at;
  info.raw_bytes = raw_now;
  info.out_bytes = out.N();
  info.estimate_bytes = estimate_;
  info.rate = rate_;
  info.upload_pct = upload_pct_;
  if (phase_ == "upload") {
    info.percent = upload_pct_;
  } else if (estimate_ > 0) {
    // The estimate can be too low, so the figure stops at 99 while the task still runs: 1200 bytes
    // read against an estimate of 1000 would otherwise show 120.
    info.percent = std::min(99.0, 100.0 * static_cast<double>(raw_now) / static_cast<double>(estimate_));
  }
  return info;
}

void to_json(nlohmann::ordered_json& j, const TaskInfo& t) {
  j = nlohmann::ordered_json{{"key", t.key},
                             {"kind", t.kind},
                             {"id", t.id},
                             {"job_id", t.job_id},
                             {"title", t.title},
                             {"phase", t.phase},
                             {"started_at", store::FormatTime(t.started_at)},
                             {"raw_bytes", t.raw_bytes},
                             {"out_bytes", t.out_bytes},
                             {"estimate_bytes", t.estimate_bytes},
                             {"rate", t.rate},
                             {"upload_pct", t.upload_pct},
                             {"percent", t.percent}};
}

// ---- construction ----

Runner::Runner(store::Store* store_, storage::Manager* storage_, engine::Tools* tools_, Notifier* notifier_,
               std::string data_dir_, std::string app_version_)
    : store(store_),
      storage(storage_),
      tools(tools_),
      notifier(notifier_),
      data_dir(std::move(data_dir_)),
      app_version(std::move(app_version_)),
      base_url([] { return std::string(); }),
      ctx_(base::WithCancel(base::Background())) {}

// The threads are moved out under the lock but joined without it, because each thread takes the
// same mutex in its last steps and a join under the lock would never return.
Runner::~Runner() {
  ctx_->Cancel();
  std::map<uint64_t, std::thread> all;
  {
    std::unique_lock lock(threads_mu_);
    all.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : all) {
    if (t.joinable()) t.join();
  }
}

// Cancels all work and waits, at most for the timeout, until the counted threads are done. It
// joins nothing; that is left to the destructor, which waits without a limit.
void Runner::Shutdown(std::chrono::nanoseconds timeout) {
  ctx_->Cancel();
  std::unique_lock lock(threads_mu_);
  threads_cv_.wait_for(lock, timeout, [&] { return counted_ == 0; });
}

// Joins threads that have reported their end, so that handles do not pile up in a long-lived
// process. An id in finished_ is written as a thread's last act, hence these joins are short.
void Runner::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mu_);
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void Runner::go(std::function<void()> fn, bool counted) {
  reapFinished();
  // Held until the handle is stored. A very short task cannot put its id into finished_ before its
  // entry exists in threads_, since it needs this mutex to do so.
  std::lock_guard lock(threads_mu_);
  uint64_t id = next_thread_++;
  if (counted) ++counted_;
  threads_[id] = std::thread([this, id, counted, fn = std::move(fn)] {
    // An exception that left a thread's function would end the whole process. Caught here, it is
    // logged, and the counting below still takes place, so Shutdown does not wait for a dead task.
    try {
      fn();
    } catch (const std::exception& e) {
      base::Logf("runner: task thread failed: {}", e.what());
    } catch (...) {
      base::Log("runner: task thread failed");
    }
    std::lock_guard l(threads_mu_);
    if (counted) --counted_;
    finished_.push_back(id);
    threads_cv_.notify_all();
  });
}

std::pair<Runner::TaskPtr, base::ContextPtr> Runner::addTask(const std::string& kind, int64_t id, int64_t job_id,
                                                             const std::string& title) {
  // The type is written with its namespace because inside the class the plain name means the
  // method Runner::Task.
  auto task = std::make_shared<runner::Task>(kind, id, job_id, title, std::chrono::system_clock::now());
  // A child of the runner's context: Cancel on one task leaves the others alone, while Shutdown
  // reaches them all. It is attached before the task enters the map, so whoever finds the task
  // there also finds its context.
  auto ctx = base::WithCancel(ctx_);
  task->ctx_ = ctx;
  std::lock_guard lock(mu_);
  tasks_[task->key] = task;
  return {task, ctx};
}

void Runner::removeTask(const TaskPtr& task) {
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(task->key);
    // The pointer is compared as well as the key, because addTask may have put a newer task under
    // the same key, and that one must stay registered.
    if (it != tasks_.end() && it->second == task) tasks_.erase(it);
    if (task->kind == "backup" && task->job_id > 0) job_running_.erase(task->job_id);
  }
  if (task->ctx_) task->ctx_->Cancel();
}

// Only the pointers are copied under the registry lock; each snapshot then takes its own task's
// lock. All snapshots share one time, and tasks with the same start keep the registry's order.
std::vector<TaskInfo> Runner::Tasks() {
  std::vector<TaskPtr> list;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, t] : tasks_) list.push_back(t);
  }
  std::vector<TaskInfo> out;
  out.reserve(list.size());
  auto now = std::chrono::system_clock::now();
  for (auto& t : list) out.push_back(t->Info(now));
  std::stable_sort(out.begin(), out.end(),
                   [](const TaskInfo& a, const TaskInfo& b) { return a.started_at < b.started_at; });
  return out;
}

std::optional<TaskInfo> Runner::Task(const std::string& key) {
  TaskPtr t;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(key);
    if (it == tasks_.end()) return std::nullopt;
    t = it->second;
  }
  return t->Info();
}

// Only signals the task and returns at once. True means that the task was found, not that it has
// ended: it stays listed until removeTask takes it out.
bool Runner::Cancel(const std::string& key) {
  TaskPtr t;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(key);
    if (it == tasks_.end()) return false;
    t = it->second;
  }
  if (t->ctx_) t->ctx_->Cancel();
  return true;
}

bool Runner::IsJobRunning(int64_t job_id) {
  std::lock_guard lock(mu_);
  return job_running_.contains(job_id);
}

// ---- drain gate ----

void Runner::SetDraining(bool on) {
  std::lock_guard lock(mu_);
  draining_ = on;
}

bool Runner::IsDraining() {
  std::lock_guard lock(mu_);
  return draining_;
}

std::vector<Deferred> Runner::TakeDeferred() {
  std::lock_guard lock(mu_);
  std::vector<Deferred> out;
  out.swap(deferred_);
  return out;
}

std::vector<std::string> Runner::ActiveTaskTitles() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  int backups = 0;
  for (auto& [k, t] : tasks_) {
    if (t->kind == "backup") {
      out.push_back("Backup " + t->title);
      ++backups;
    } else {
      out.push_back(t->title);
    }
  }
  // Counts work that has no title to show yet. With two jobs marked as running, one registered
  // backup and one start in progress, the result is 2 + 1 - 1 = 2.
  int n = static_cast<int>(job_running_.size()) + starting_ - backups;
  if (n > 0) out.push_back(fmt::format("{} task(s) starting", n));
  return out;
}

// The flag is tested and the start counted under one lock, so a start is either refused or visible
// to ActiveTaskTitles from the moment draining is switched on. Each success needs one endStart; a
// refusal needs none.
base::Status Runner::beginStart() {
  std::lock_guard lock(mu_);
  if (draining_) return base::Fail(ErrDraining());
  ++starting_;
  return base::Ok();
}

void Runner::endStart() {
  std::lock_guard lock(mu_);
  --starting_;
}

// ---- slots ----

base::Status Runner::acquire(const base::ContextPtr& ctx) {
  for (;;) {
    if (auto st = ctx->Err(); !st) return st;
    // Read again on every round, so a changed limit also applies to tasks already waiting. Zero or
    // a negative value means two slots.
    int max = store->GetSettings().max_concurrent;
    if (max <= 0) max = 2;
    {
      std::lock_guard lock(mu_);
      // Whichever waiter polls first after a release gets the slot; no order is kept among them.
      // Every successful acquire needs exactly one release, or the slot stays taken.
      if (active_ < max) {
        ++active_;
        return base::Ok();
      }
    }
    if (ctx->WaitFor(slot_poll)) return ctx->Err();
  }
}

void Runner::release() {
  std::lock_guard lock(mu_);
  --active_;
}

// ---- pins ----

namespace {
// Counts one use per id and returns the function that gives them back. An id listed twice is
// counted twice and released twice. The returned function refers to the mutex and the map, so it
// must not be called after their owner is gone.
std::function<void()> Pin(std::mutex& mu, std::map<int64_t, int>& counts, const std::vector<int64_t>& ids) {
  {
    std::lock_guard lock(mu);
    for (int64_t id : ids) ++counts[id];
  }
  // Copies of the returned function share this flag, so the counts drop once however many copies
  // are called or however often.
  auto done = std::make_shared<std::once_flag>();
  return [&mu, &counts, ids, done] {
    std::call_once(*done, [&] {
      std::lock_guard lock(mu);
      for (int64_t id : ids) {
        auto it = counts.find(id);
        if (it == counts.end()) continue;
        if (--it->second <= 0) counts.erase(it);
      }
    });
  };
}
}  // namespace

std::function<void()> Runner::useRuns(const std::vector<int64_t>& run_ids) { return Pin(mu_, in_use_, run_ids); }

bool Runner::runInUse(int64_t run_id) {
  std::lock_guard lock(mu_);
  auto it = in_use_.find(run_id);
  return it != in_use_.end() && it->second > 0;
}

std::function<void()> Runner::useLogFiles(const std::vector<int64_t>& ids) { return Pin(mu_, log_use_, ids); }

bool Runner::logFileInUse(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = log_use_.find(id);
  return it != log_use_.end() && it->second > 0;
}

// ---- paths and helpers ----

std::string Runner::RunLogPath(int64_t run_id) const {
  return (fs::path(data_dir) / "logs" / fmt::format("run-{}.log", run_id)).string();
}

void Runner::setAsideStaleLog(const std::string& path) {
  // A log under a fresh record's id belongs to a catalogue from before (restored from a snapshot, or
  // made anew): it is kept under another name instead of being continued by unrelated work.
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // Takes the first free name, from .earlier-1 to .earlier-999. A failed rename is logged and not
  // reported to the caller, so the new work goes on regardless.
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = fmt::format("{}.earlier-{}", path, n);
    if (fs::exists(aside, ec)) continue;
    fs::rename(path, aside, ec);
    if (ec) {
      base::Logf("could not set aside the earlier log {}: {}", path, ec.message());
    } else {
      base::Logf("set aside an earlier catalogue's log {} as {}", path, aside);
    }
    return;
  }
}

std::string Runner::RestoreLogPath(int64_t restore_id) const {
  return (fs::path(data_dir) / "logs" / fmt::format("restore-{}.log", restore_id)).string();
}

namespace {
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

std::string Runner::stagingRoot() {
  std::string dir = TrimSpace(store->GetSettings().staging_dir);
  // A configured folder may hold other things too, so the runner keeps to a subfolder of its own,
  // and CleanupStaleWork looks at nothing outside it.
  if (!dir.empty()) return (fs::path(dir) / "brevane-staging").string();
  return (fs::path(data_dir) / "staging").string();
}

base::Zone Runner::Location() {
  std::string name = store->GetSettings().timezone;
  if (name.empty()) return base::Zone::Local();
  auto z = base::LoadZone(name);
  return z ? *z : base::Zone::Local();
}

// Without a base address the result is empty rather than a bare path. Trailing slashes are dropped
// and nothing is put in between, so the path has to bring its own leading slash.
std::string Runner::link(std::string_view path) {
  std::string base = base_url ? base_url() : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  return base + std::string(path);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string MetaText(const store::RunMeta& meta, const std::string& key) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

// Only a JSON true counts: the text "true", the number 1 and a missing key all give false.
bool MetaTrue(const store::RunMeta& meta, const std::string& key) {
  auto it = meta.find(key);
  return it != meta.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n) / 1024.0;
  int count = 0;
  int64_t q = n / 1024;
  // The whole-number q decides the unit while v keeps the fraction. 1536 gives q = 1 and prints
  // "1.50 KiB"; 1048576 gives q = 1024, goes round once and prints "1.00 MiB".
  while (q >= 1024 && count < 5) {
    q /= 1024;
    v /= 1024.0;
    ++count;
  }
  return fmt::format("{:.2f} {}iB", v, "KMGTPE"[count]);
}

std::string humanDuration(std::chrono::nanoseconds d) {
  // Rounded to whole seconds before it is split, so the carry comes out right: 59.6 s becomes 60
  // and prints "1m00s", and 3725 s prints "1h02m05s".
  int64_t s = std::llround(std::chrono::duration<double>(d).count());
  int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{:02}s", m, sec);
  return fmt::format("{}s", sec);
}

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) base::Fatal("runner: the secure random source failed");
  // These two lines set the version (4, random) and the variant bits that a random UUID must
  // carry; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += digits[b[i] >> 4];
    hex += digits[b[i] & 15];
  }
  return hex;
}

base::Status tailWriter::Write(std::span<const std::byte> data) {
  b.append(reinterpret_cast<const char*>(data.data()), data.size());
  // Only the last max bytes are kept: with a limit of 5, "abcd" followed by "efg" leaves "cdefg".
  if (b.size() > max) b.erase(0, b.size() - max);
  return base::Ok();
}

// ---- slug ----

namespace {

// Decodes one UTF-8 sequence; invalid bytes come back one at a time as themselves (above 0x10FFFF
// marks them so they never match a letter).
char32_t NextRune(std::string_view s, size_t& i) {
  // The caller must make sure that i is inside the string. Each path moves i by at least one byte,
  // which is what lets the loop in Slugify end.
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0) {
    ++i;
    return 0x110000;
  }
  for (int k = 1; k < len; ++k) {
    if (!cont(static_cast<size_t>(k))) {
      ++i;
      return 0x110000;
    }
  }
  // Keeps the payload bits of the lead byte. For "đ", bytes C4 91, the mask is 0x1F and leaves 4;
  // the next step makes (4 << 6) | 0x11 = 0x111.
  char32_t r = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(len);
  return r;
}

char32_t LowerRune(char32_t r) {
  // Uses a fixed UTF-8 locale, opened once, so folder names do not depend on the locale of the
  // process. Where it cannot be opened, the process locale decides.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (r > 0x10FFFF) return r;
  if (loc) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  return static_cast<char32_t>(towlower(static_cast<wint_t>(r)));
}

// The table holds lower-case letters only, so the caller must lower the letter first. Zero means
// that there is no plain letter for it.
char FoldVietnamese(char32_t r) {
  static const std::pair<char, std::u32string_view> kTable[] = {
      {'d', U"đ"},
      {'a', U"àáảãạăằắẳẵặâầấẩẫậ"},
      {'e', U"èéẻẽẹêềếểễệ"},
      {'i', U"ìíỉĩị"},
      {'o', U"òóỏõọôồốổỗộơờớởỡợ"},
      {'u', U"ùúủũụưừứửữự"},
      {'y', U"ỳýỷỹỵ"},
  };
  for (const auto& [base, letters] : kTable) {
    if (letters.find(r) != std::u32string_view::npos) return base;
  }
  return 0;
}

}  // namespace

std::string Slugify(std::string_view name, int64_t id) {
  std::string trimmed = TrimSpace(name);
  std::string out;
  bool in_run = false;
  for (size_t i = 0; i < trimmed.size();) {
    char32_t r = LowerRune(NextRune(trimmed, i));
    char c = 0;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' || r == '-') {
      c = static_cast<char>(r);
    } else {
      c = FoldVietnamese(r);
    }
    // A run of unusable characters becomes a single "-", so "Đơn hàng #1" gives "don-hang-1". A
    // "-" typed in the name is kept as it is and ends the run: "a - b" gives "a---b".
    if (c) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // No "-" at either end; no "_" at the start either, since a job folder must begin with a letter
  // or a digit to be imported again.
  size_t b = 0;
  while (b < out.size() && (out[b] == '-' || out[b] == '_')) ++b;
  size_t e = out.size();
  while (e > b && out[e - 1] == '-') --e;
  out = out.substr(b, e - b);
  // Everything in the slug is ASCII by now, so the cut cannot split a character.
  if (out.size() > 60) out.resize(60);
  if (out.empty()) return fmt::format("job-{}", id);
  return out;
}

// The id at the end keeps jobs apart whose names give the same slug. A name made only of symbols,
// with id 7, gives "job-7-7".
std::string JobDir(std::string_view name, int64_t id) { return fmt::format("{}-{}", Slugify(name, id), id); }

// ---- start-up ----

void Runner::RecoverInterrupted() {
  // Drill runs a stop interrupted are closed and their temporary databases dropped.
  recoverDrills();
  // The runs a stop cut off, looked up before they are closed: each log ends with the reason, not
  // in the middle of a line of work.
  std::vector<int64_t> cut_off;
  for (const char* status : {"queued", "running"}) {
    store::RunFilter filter;
    filter.status = status;
    filter.limit = 1000;
    if (auto page = store->ListRuns(filter)) {
      for (const auto& run : page->items) cut_off.push_back(run.id);
    }
  }
  // Verifications a stop cut off: their runs were never proven good.
  std::vector<int64_t> unverified;
  if (auto runs = store->QueryRuns(" WHERE verify_status = 'running'", {}, "")) {
    for (const auto& run : *runs) unverified.push_back(run.id);
  }
  auto marked = store->MarkInterrupted();
  if (!marked) {
    base::Logf("recover: {}", marked.error().Message());
    return;
  }
  std::vector<store::RunLocation> locs = std::move(*marked);
  for (int64_t id : cut_off) {
    if (auto log = tasklog::Logger::Open(RunLogPath(id))) {
      (*log)->Print(
          "INTERRUPTED: the server stopped while this backup ran; its incomplete copies are removed");
      (void)(*log)->Close();
    }
  }
  for (int64_t id : unverified) verifyAgain(id);
  if (locs.empty()) return;
  // One worker per storage, a few at a time, so that a storage that does not answer delays only
  // its own clean-up; all of it ends when the runner shuts down.
  std::map<int64_t, std::vector<store::RunLocation>> by_storage;
  for (const auto& loc : locs) {
    if (loc.storage_id) by_storage[*loc.storage_id].push_back(loc);
  }
  // The queue and the counter are shared with the workers because this method returns while they
  // are still running.
  auto queue = std::make_shared<std::vector<std::pair<int64_t, std::vector<store::RunLocation>>>>(
      by_storage.begin(), by_storage.end());
  auto next = std::make_shared<std::atomic<size_t>>(0);
  const size_t workers = std::min<size_t>(queue->size(), kRecoverWorkers);
  for (size_t w = 0; w < workers; ++w) {
    // Not counted, so Shutdown does not wait for this clean-up, though the destructor still joins
    // it.
    go(
        [this, queue, next] {
          // Each fetch_add hands out a different index, so one storage is never worked on by two
          // threads.
          for (size_t i = next->fetch_add(1); i < queue->size(); i = next->fetch_add(1)) {
            if (ctx_->Done()) return;
            recoverStorage((*queue)[i].first, (*queue)[i].second);
          }
        },
        false);
  }
}

void Runner::verifyAgain(int64_t run_id) {
  auto run = store->GetRun(run_id);
  if (!run || !store::IsGood(run->status)) return;
  if (auto log = tasklog::Logger::Open(RunLogPath(run_id))) {
    (*log)->Print(
        "INTERRUPTED: the server stopped while this backup was being verified; it is verified again");
    (void)(*log)->Close();
  }
  // As the job verifies its backups: one copy, or every copy.
  int64_t location = 0;
  // A run without a job, or whose job can no longer be read, keeps location 0 and has every copy
  // verified.
  if (run->job_id) {
    if (auto job = store->GetJob(*run->job_id); job && job->options.Verify() == store::JobVerifyMode::kOne) {
      location = cheapestCopy(run_id);
    }
  }
  if (auto st = StartVerify(run_id, location); !st) {
    base::Logf("recover: the verification of backup #{} was interrupted and could not start again: {}",
               run_id, st.error().Message());
    return;
  }
  base::Logf("recover: the verification of backup #{} was interrupted; it runs again", run_id);
}

void Runner::recoverStorage(int64_t storage_id, const std::vector<store::RunLocation>& locs) {
  auto st = store->GetStorage(storage_id);
  if (!st) return;  // the storage is gone from the catalogue, and its copies' records with it
  auto backend = storage->Get(*st);
  for (const auto& loc : locs) {
    // What is not removed now stays recorded as still to be removed, for housekeeping.
    if (!backend || ctx_->Done()) {
      markRemoving(loc, "interrupted");
      continue;
    }
    // Each copy gets a time limit of its own, so a slow one does not use up the time of those
    // after it.
    auto ctx = base::WithTimeout(ctx_, recover_limit);
    auto run = store->GetRun(loc.run_id);
    // A cut-off copy of a finished run wrote only the run's files and its manifest into a folder
    // that was empty when it began: those go, and the folder once nothing else is left in it. The
    // folder of a cut-off backup is its own (its name was free when chosen) and goes whole.
    const bool copy = run && run->error != "Interrupted by an application restart" && !run->files.empty();
    base::Status done = base::Ok();
    if (copy) {
      std::optional<base::Error> first;
      for (const auto& name : [&] {
             std::vector<std::string> n = {"manifest.json"};
             for (const auto& f : run->files) n.push_back(f.name);
             return n;
           }()) {
        // A failure does not stop the loop: the remaining files are still tried, and the first
        // error is the one reported. The folder is looked at only when no deletion failed.
        if (auto d = (*backend)->DeleteFile(ctx, loc.path + "/" + name); !d && !first) first = d.error();
      }
      if (first) {
        done = base::Fail(*first);
      } else if (auto left = (*backend)->List(ctx, loc.path); left && left->empty()) {
        done = (*backend)->DeleteDir(ctx, loc.path);
      } else if (!left) {
        done = base::Fail(left.error());
      }
    } else {
      done = (*backend)->DeleteDir(ctx, loc.path);
    }
    if (done) {
      base::Logf("recover: removed incomplete data {} on {}", loc.path, st->name);
    } else {
      base::Logf("recover: could not remove incomplete data {} on {}: {}; housekeeping tries again", loc.path,
                 st->name, done.error().Message());
      // The row read along with the run is preferred over the one handed in; that one serves when
      // the run or the row is no longer there.
      store::RunLocation pending = loc;
      if (run) {
        for (const auto& l : run->locations) {
          if (l.id == loc.id) pending = l;
        }
      }
      markRemoving(pending, "interrupted");
    }
  }
}

void Runner::CleanupStaleWork() {
  std::string root = stagingRoot();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Collected after the folder was listed. In the opposite order, a task that began in between
  // could have its new folder listed, be missing here and lose its files.
  std::set<std::string> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, t] : tasks_) live.insert(fmt::format("{}-{}", t->kind, t->id));
  }
  for (const auto& name : names) {
    // Strips the prefix to get the form used in live: "work-copy-12" becomes "copy-12", which
    // matches a running task of kind "copy" with id 12. Names with neither prefix are left alone.
    std::string rest = name;
    if (rest.starts_with("work-")) rest = rest.substr(5);
    if (rest.starts_with("stage-")) rest = rest.substr(6);
    if (live.contains(rest)) continue;
    if (!name.starts_with("work-") && !name.starts_with("stage-")) continue;
    std::error_code rm;
    fs::remove_all(fs::path(root) / name, rm);
    if (!rm) base::Logf("cleanup: removed stale {}", name);
  }
}

}  // namespace brevane::runner
