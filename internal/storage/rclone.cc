// The rclone backend's operations: one rclone process per call, fed and read through pipes.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/auth/auth.h"
#include "internal/base/json_number.h"
#include "internal/base/json_read.h"
#include "internal/base/timeutil.h"
#include "internal/execx/execx.h"
#include "internal/storage/internal.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::storage {

namespace {

constexpr size_t kTailBytes = 4096;
constexpr int kTailLines = 6;
constexpr char kTestContent[] = "brevane write test\n";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A local path as rclone must see it: absolute, so that neither a leading "-" nor a ":" can turn it
// into a flag or a remote name.
std::string AbsLocal(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.string();
}

// rclone's filter syntax reads these characters as patterns; a plain name must match only itself.
std::string EscapeGlob(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// How often a watched transfer's statistics still reach the task log and the error tail.
constexpr auto kStatsLogEvery = std::chrono::seconds(20);
// A line of rclone's error output longer than this is passed on without waiting for its end.
constexpr size_t kMaxLine = 64 * 1024;

// Sends rclone's error output to the tail and, when the call has a task log, to its line writer,
// reporting progress percentages on the way. With a transferred-bytes callback the output is read
// line by line: every statistics line feeds the callback, and only one of them every
// kStatsLogEvery (and the last one) goes on, so the log and the error tail read as before.
// Written by the command's output thread, flushed once the command has ended.
class ErrSink final : public base::Writer {
 public:
  ErrSink(TailBuffer* tail, base::Writer* line, std::function<void(int)> progress,
          std::function<void(int64_t)> transferred)
      : tail_(tail), line_(line), progress_(std::move(progress)), transferred_(std::move(transferred)) {}
  base::Status Write(std::span<const std::byte> data) override {
    std::string_view block(reinterpret_cast<const char*>(data.data()), data.size());
    if (!transferred_) {
      Pass(block, true);
      return base::Ok();
    }
    std::lock_guard lock(mu_);
    pending_.append(block);
    size_t from = 0;
    for (size_t lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n', from)) {
      Line(std::string_view(pending_).substr(from, lf + 1 - from));
      from = lf + 1;
    }
    pending_.erase(0, from);
    if (pending_.size() > kMaxLine) {
      Line(pending_);
      pending_.clear();
    }
    return base::Ok();
  }
  // The rest of an unfinished line, and a statistics line held back when nothing came after it.
  void Flush() {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) Line(pending_);
    pending_.clear();
    if (!held_.empty()) Pass(held_, false);
    held_.clear();
  }

 private:
  void Pass(std::string_view block, bool progress) {
    (void)tail_->Write(std::as_bytes(std::span(block.data(), block.size())));
    if (line_ == nullptr) return;
    if (progress && progress_) {
      if (auto pct = lastProgress(block)) progress_(*pct);
    }
    (void)line_->Write(std::as_bytes(std::span(block.data(), block.size())));
  }
  void Line(std::string_view l) {
    auto bytes = statsTransferred(l);
    if (!bytes) {
      held_.clear();
      Pass(l, true);
      return;
    }
    transferred_(*bytes);
    if (line_ != nullptr && progress_) {
      if (auto pct = lastProgress(l)) progress_(*pct);
    }
    const auto now = std::chrono::steady_clock::now();
    if (forwarded_ && now - last_forward_ < kStatsLogEvery) {
      held_.assign(l);
      return;
    }
    forwarded_ = true;
    last_forward_ = now;
    held_.clear();
    Pass(l, false);
  }

  TailBuffer* tail_;
  base::Writer* line_;
  std::function<void(int)> progress_;
  std::function<void(int64_t)> transferred_;
  std::mutex mu_;  // guards the fields below
  std::string pending_;
  std::string held_;
  bool forwarded_ = false;
  std::chrono::steady_clock::time_point last_forward_{};
};

}  // namespace

base::Status TailBuffer::Write(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  return base::Ok();
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return TrimSpace(buf_);
}

base::Error rcloneErr(const base::Error& failure, std::string_view tail) {
  std::string t = TrimSpace(tail);
  if (t.empty()) return base::Error::Wrap(failure, "rclone");
  std::vector<std::string_view> lines;
  std::string_view rest(t);
  while (true) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
  size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += " | ";
    joined += lines[i];
  }
  return base::Error::WithText(failure, fmt::format("rclone: {}: {}", failure.Message(), joined));
}

bool isNotFound(const base::Error& err) {
  const std::string t = Lower(err.Message());
  return t.find("not found") != std::string::npos || t.find("doesn't exist") != std::string::npos ||
         t.find("no such file") != std::string::npos;
}
bool isNotFound(const base::Status& st) { return !st && isNotFound(st.error()); }

std::optional<int> lastProgress(std::string_view block) {
  std::optional<int> found;
  // The pattern ",\s*(\d{1,3})%,": scan every "%," and look back over its digits and blanks.
  for (size_t i = block.find("%,"); i != std::string_view::npos; i = block.find("%,", i + 1)) {
    size_t d = i;
    while (d > 0 && std::isdigit(static_cast<unsigned char>(block[d - 1]))) --d;
    size_t digits = i - d;
    if (digits < 1 || digits > 3) continue;
    size_t s = d;
    while (s > 0 && std::isspace(static_cast<unsigned char>(block[s - 1]))) --s;
    if (s == 0 || block[s - 1] != ',') continue;
    found = std::stoi(std::string(block.substr(d, digits)));
  }
  return found;
}

std::optional<int64_t> statsTransferred(std::string_view line) {
  // "<figure> <unit> / <figure> <unit>, <percent or ->, <speed>, ETA <eta>", after the log prefix.
  const size_t slash = line.find(" / ");
  if (slash == std::string_view::npos || line.find(", ETA ", slash) == std::string_view::npos) return {};
  std::string_view head = line.substr(0, slash);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.remove_suffix(1);
  const size_t unit_at = head.find_last_of(" \t");
  if (unit_at == std::string_view::npos) return {};
  const std::string_view unit = head.substr(unit_at + 1);
  head = head.substr(0, unit_at);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.remove_suffix(1);
  const size_t num_at = head.find_last_of(" \t:");
  const std::string_view number = num_at == std::string_view::npos ? head : head.substr(num_at + 1);
  if (number.empty() || unit.empty()) return {};
  for (char c : number) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return {};
  }
  double value = 0;
  try {
    value = std::stod(std::string(number));
  } catch (...) {
    return {};
  }
  double scale = 1;
  switch (unit.front()) {
    case 'K':
    case 'k':
      scale = 1024.0;
      break;
    case 'M':
      scale = 1024.0 * 1024;
      break;
    case 'G':
      scale = 1024.0 * 1024 * 1024;
      break;
    case 'T':
      scale = 1024.0 * 1024 * 1024 * 1024;
      break;
    case 'P':
      scale = 1024.0 * 1024 * 1024 * 1024 * 1024;
      break;
    case 'B':
    case 'b':
      break;
    default:
      return {};
  }
  return static_cast<int64_t>(value * scale);
}

struct RcloneBackend::Prepared {
  std::shared_ptr<RcloneShared> shared;
  std::string config;
  std::string spool;  // private folder for rclone's temporary files, when one was made
  std::unique_ptr<TailBuffer> tail;
  std::unique_ptr<base::WriteCloser> line;
  std::unique_ptr<ErrSink> sink;
  std::unique_ptr<execx::Cmd> cmd;
  bool cleaned = false;

  // After the command has ended: the last log line, the token write-back, the files removed.
  void Cleanup() {
    if (cleaned) return;
    cleaned = true;
    if (sink) sink->Flush();
    if (line) (void)line->Close();
    shared->syncToken(config);
    ::unlink(config.c_str());
    if (!spool.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(spool, ec);
    }
  }
  ~Prepared() {
    cmd.reset();  // kills and reaps a child that was started and not waited for
    Cleanup();
  }
};

std::vector<std::string> RcloneShared::Secrets() const {
  std::vector<std::string> out;
  for (const auto& key : SecretKeys(st.type)) {
    auto it = st.config.find(key);
    if (it == st.config.end() || it->second.empty()) continue;
    out.push_back(it->second);
    out.push_back(TrimSpace(it->second));
  }
  static const char* const kSecretWords[] = {"pass", "secret", "key", "token", "cred", "sas"};
  for (const auto& [k, v] : Section()) {
    if (k == "type" || v.empty()) continue;
    const std::string lk = Lower(k);
    bool secret = false;
    for (const char* w : kSecretWords) secret = secret || lk.find(w) != std::string::npos;
    if (!secret) continue;
    out.push_back(v);
    // The parts of a token that rclone could print on their own.
    try {
      auto j = base::ParseJSON<nlohmann::ordered_json>(v);
      if (j.is_object()) {
        for (const char* member : {"access_token", "refresh_token", "private_key"}) {
          if (auto m = j.find(member); m != j.end() && m->is_string()) out.push_back(m->get<std::string>());
        }
      }
    } catch (...) {
    }
  }
  return out;
}

base::Error RcloneShared::Failure(const base::Error& failure, const TailBuffer& tail) const {
  const auto secrets = Secrets();
  return rcloneErr(failure, tasklog::MaskSecrets(tail.String(), secrets));
}

namespace {

using Shared = std::shared_ptr<RcloneShared>;

// The level at which a watched transfer's statistics are logged: NOTICE, or the log level the extra
// flags choose when that hides NOTICE lines (-q, --log-level ERROR), so that they still come.
std::string statsLevel(const std::vector<std::string>& extra) {
  std::string level = "NOTICE";
  for (size_t i = 0; i < extra.size(); ++i) {
    const std::string& f = extra[i];
    if (f == "-q" || f == "--quiet") {
      level = "ERROR";
    } else if (f == "--log-level" && i + 1 < extra.size()) {
      level = extra[i + 1];
    } else if (f.starts_with("--log-level=")) {
      level = f.substr(std::string_view("--log-level=").size());
    }
  }
  std::string upper;
  for (char c : level) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* quiet : {"WARNING", "ERROR", "CRITICAL", "ALERT", "EMERGENCY"}) {
    if (upper == quiet) return upper;
  }
  return "NOTICE";
}

base::Result<std::unique_ptr<RcloneBackend::Prepared>> Prepare(const Shared& s_, const base::ContextPtr& ctx,
                                                               const Op* op, bool progress,
                                                               std::vector<std::string> args) {
  auto p = std::make_unique<RcloneBackend::Prepared>();
  p->shared = s_;
  p->config = BRV_TRY(s_->writeConfig());
  std::vector<std::string> argv = {"--config", p->config};
  for (auto& a : args) argv.push_back(std::move(a));
  for (const char* a : {"--retries", "3", "--low-level-retries", "10"}) argv.emplace_back(a);
  // A watched transfer reports every second, and after the extra flags, which cannot turn the
  // statistics off for it.
  const bool watched = progress && op != nullptr && op->on_transferred;
  if (progress && !watched) {
    for (const char* a : {"--stats", "20s", "--stats-one-line", "--stats-log-level", "NOTICE"})
      argv.emplace_back(a);
  }
  auto extra = s_->m.ExtraFlags();
  const std::string stats_level = watched ? statsLevel(extra) : std::string("NOTICE");
  for (auto& f : extra) argv.push_back(std::move(f));
  if (watched) {
    for (const char* a : {"--stats", "1s", "--stats-one-line", "--stats-log-level"}) argv.emplace_back(a);
    argv.push_back(stats_level);
  }
  if (op != nullptr && !op->bw_limit.empty()) {
    argv.emplace_back("--bwlimit");
    argv.push_back(op->bw_limit);
  }
  p->cmd = std::make_unique<execx::Cmd>(ctx, s_->bin, std::move(argv));
  p->cmd->SetWaitDelay(s_->m.WaitDelay());
  auto env = execx::Environ();
  env.emplace_back("RCLONE_CONFIG_PASS=");
  p->cmd->SetEnv(std::move(env));
  p->tail = std::make_unique<TailBuffer>(kTailBytes);
  if (op != nullptr && op->log != nullptr) {
    op->log->Redact(s_->Secrets());
    p->line = op->log->Writer("[rclone] ");
    p->sink = std::make_unique<ErrSink>(p->tail.get(), p->line.get(), op->on_progress,
                                        watched ? op->on_transferred : nullptr);
  } else {
    p->sink =
        std::make_unique<ErrSink>(p->tail.get(), nullptr, nullptr, watched ? op->on_transferred : nullptr);
  }
  p->cmd->SetStderr(p->sink.get());
  return p;
}

base::Result<std::string> Run(const Shared& s_, const base::ContextPtr& ctx, const Op* op, bool progress,
                              std::vector<std::string> args) {
  auto p = BRV_TRY(Prepare(s_, ctx, op, progress, std::move(args)));
  base::StringWriter out;
  p->cmd->SetStdout(&out);
  auto st = p->cmd->Run();
  p->Cleanup();
  if (!st) {
    if (auto c = ctx->Err(); !c) return base::Fail(c.error());
    return base::Fail(s_->Failure(st.error(), *p->tail));
  }
  return std::move(out.str);
}

// Bucket-based remotes read a missing object as an empty folder, so that "cat" and "copyto" of it
// succeed with nothing. An empty answer is checked against the object itself.
base::Status StatFile(const Shared& s_, const base::ContextPtr& ctx, const std::string& target) {
  auto out = Run(s_, ctx, nullptr, false, {"lsjson", "--stat", target});
  if (!out) return base::Fail(out.error());
  bool is_file = false;
  try {
    auto j = base::ParseJSON<nlohmann::ordered_json>(*out);
    is_file = j.is_object() && !j.value("IsDir", true);
  } catch (...) {
  }
  if (!is_file) return base::Fail(base::ErrorKind::kNotFound, "rclone: {}: object not found", target);
  return base::Ok();
}

// What stands under a name: enough to tell an older object from one that an upload made or changed.
struct ObjectStat {
  int64_t size = -1;
  std::string mod_time;
  bool operator==(const ObjectStat&) const = default;
};

// The file under target; none when nothing (or a folder) is there; an error when rclone cannot say.
base::Result<std::optional<ObjectStat>> StatObject(const Shared& s_, const base::ContextPtr& ctx,
                                                   const std::string& target) {
  auto out = Run(s_, ctx, nullptr, false, {"lsjson", "--stat", target});
  if (!out) {
    if (isNotFound(out.error())) return std::optional<ObjectStat>();
    return base::Fail(out.error());
  }
  try {
    auto j = base::ParseJSON<nlohmann::ordered_json>(*out);
    if (!j.is_object() || j.value("IsDir", true)) return std::optional<ObjectStat>();
    return std::optional<ObjectStat>(
        ObjectStat{j.value("Size", int64_t{-1}), j.value("ModTime", std::string())});
  } catch (const std::exception& ex) {
    return base::Fail(base::ErrorKind::kCorrupt, "lsjson: {}", ex.what());
  }
}

// The clean-up after a failed upload goes on when the caller's context has ended (what the failure
// left must still be removed), but never holds the caller longer than its own rclone processes may:
// it ends kCleanupLimit after it began, or the manager's wait delay after the caller's context ended.
constexpr auto kCleanupLimit = std::chrono::seconds(60);

class CleanupContext {
 public:
  CleanupContext(base::ContextPtr caller, std::chrono::nanoseconds grace)
      : caller_(std::move(caller)), ctx_(base::WithTimeout(base::Background(), kCleanupLimit)) {
    cb_ = caller_->OnDone([this, grace] {
      std::lock_guard lock(mu_);
      grace_ = base::WithTimeout(base::Background(),
                                 std::chrono::duration_cast<base::Context::Clock::duration>(grace));
      grace_->OnDone([c = ctx_] { c->Cancel(); });
    });
  }
  ~CleanupContext() { caller_->RemoveOnDone(cb_); }
  CleanupContext(const CleanupContext&) = delete;
  CleanupContext& operator=(const CleanupContext&) = delete;

  const base::ContextPtr& ctx() const { return ctx_; }

 private:
  base::ContextPtr caller_;
  base::ContextPtr ctx_;
  std::mutex mu_;
  base::ContextPtr grace_;
  base::Context::CallbackId cb_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<RcloneBackend::Prepared>> RcloneBackend::prepare(const base::ContextPtr& ctx,
                                                                              const Op* op, bool progress,
                                                                              std::vector<std::string> args) {
  return Prepare(s_, ctx, op, progress, std::move(args));
}

base::Result<std::string> RcloneBackend::run(const base::ContextPtr& ctx, const Op* op, bool progress,
                                             std::vector<std::string> args) {
  return Run(s_, ctx, op, progress, std::move(args));
}

base::Status RcloneBackend::UploadDir(const base::ContextPtr& ctx, const std::string& local_dir,
                                      const std::string& dir, const Op* op) {
  std::vector<std::string> args = {
      "copy", AbsLocal(local_dir), BRV_TRY(s_->remote(dir)), "--transfers", "4", "--checkers", "8"};
  if (op != nullptr) {
    for (const auto& name : op->exclude) {
      // A filter rule anchored at the folder's top, with the glob characters taken literally.
      std::string rule = "/";
      for (char c : name) {
        if (std::string_view("*?[]{}\\").find(c) != std::string_view::npos) rule += '\\';
        rule += c;
      }
      args.insert(args.end(), {"--exclude", rule});
    }
  }
  BRV_TRY(run(ctx, op, true, args));
  return base::Ok();
}

base::Status RcloneBackend::Download(const base::ContextPtr& ctx, const std::string& path,
                                     const std::string& local_file, const Op* op) {
  const std::string target = BRV_TRY(s_->remote(path));
  const std::string dest = AbsLocal(local_file);
  // Replaced in any case; and a source that does not exist must not leave an older copy looking fresh.
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return base::Fail(base::OsError("remove", dest, errno));
  BRV_TRY(run(ctx, op, true, {"copyto", target, dest, "--multi-thread-streams", "4"}));
  struct stat sb;
  if (::stat(dest.c_str(), &sb) != 0) BRV_TRY(StatFile(s_, ctx, target));
  if (::stat(dest.c_str(), &sb) != 0)
    return base::Fail(base::ErrorKind::kNotFound, "rclone: {}: object not found", target);
  return base::Ok();
}

base::Result<std::string> RcloneBackend::ReadFile(const base::ContextPtr& ctx, const std::string& path) {
  const std::string target = BRV_TRY(s_->remote(path));
  auto out = BRV_TRY(run(ctx, nullptr, false, {"cat", target}));
  if (out.empty()) BRV_TRY(StatFile(s_, ctx, target));
  return out;
}

base::Result<std::vector<Entry>> RcloneBackend::ListJSON(const base::ContextPtr& ctx, const std::string& dir,
                                                         std::vector<std::string> extra) {
  const std::string rel = BRV_TRY(CleanRel(dir));
  std::vector<std::string> args = {"lsjson", BRV_TRY(s_->remote(rel))};
  for (auto& a : extra) args.push_back(std::move(a));
  auto out = run(ctx, nullptr, false, std::move(args));
  if (!out) {
    if (isNotFound(out.error())) return std::vector<Entry>{};
    return base::Fail(out.error());
  }
  std::vector<Entry> entries;
  try {
    auto j = base::ParseJSON<nlohmann::ordered_json>(*out);
    if (!j.is_array()) throw std::runtime_error("not a JSON array");
    for (const auto& item : j) {
      Entry e;
      e.path = joinRel(rel, item.value("Path", std::string()));
      e.name = item.value("Name", std::string());
      e.size = item.value("Size", int64_t{-1});
      e.is_dir = item.value("IsDir", false);
      if (auto t = base::ParseRFC3339(item.value("ModTime", std::string()))) e.mod_time = *t;
      entries.push_back(std::move(e));
    }
  } catch (const std::exception& ex) {
    return base::Fail(base::ErrorKind::kCorrupt, "lsjson: {}", ex.what());
  }
  return entries;
}

base::Result<std::vector<Entry>> RcloneBackend::List(const base::ContextPtr& ctx, const std::string& dir) {
  return ListJSON(ctx, dir, {});
}

base::Result<std::vector<Entry>> RcloneBackend::FindFiles(const base::ContextPtr& ctx, const std::string& dir,
                                                          const std::string& name, int max_depth) {
  return ListJSON(ctx, dir,
                  {"--recursive", "--files-only", "--include", EscapeGlob(name), "--max-depth",
                   std::to_string(max_depth), "--fast-list"});
}

base::Status RcloneBackend::DeleteDir(const base::ContextPtr& ctx, const std::string& dir) {
  const std::string rel = BRV_TRY(CleanRel(dir));
  if (rel.empty())
    return base::Fail(base::ErrorKind::kInvalid, "refusing to delete the storage root directory");
  auto out = run(ctx, nullptr, false, {"purge", BRV_TRY(s_->remote(rel))});
  if (!out && !isNotFound(out.error())) return base::Fail(out.error());
  return base::Ok();
}

base::Status RcloneBackend::DeleteFile(const base::ContextPtr& ctx, const std::string& path) {
  const std::string rel = BRV_TRY(CleanRel(path));
  if (rel.empty()) return base::Fail(base::ErrorKind::kInvalid, "invalid path");
  auto out = run(ctx, nullptr, false, {"deletefile", BRV_TRY(s_->remote(rel))});
  if (!out && !isNotFound(out.error())) return base::Fail(out.error());
  return base::Ok();
}

base::Result<int64_t> RcloneBackend::DirSize(const base::ContextPtr& ctx, const std::string& dir) {
  auto out = BRV_TRY(run(ctx, nullptr, false, {"size", BRV_TRY(s_->remote(dir)), "--json"}));
  try {
    auto j = base::ParseJSON<nlohmann::ordered_json>(out);
    return base::IntegerAt<int64_t>(j.at("bytes"));
  } catch (const std::exception& ex) {
    return base::Fail(base::ErrorKind::kCorrupt, "size: {}", ex.what());
  }
}

base::Result<Usage> RcloneBackend::About(const base::ContextPtr& ctx) {
  auto out = BRV_TRY(run(ctx, nullptr, false, {"about", "brevane:", "--json"}));
  try {
    auto j = base::ParseJSON<nlohmann::ordered_json>(out);
    Usage u;
    u.total = base::IntegerOr(j, "total", int64_t{-1});
    u.used = base::IntegerOr(j, "used", int64_t{-1});
    u.free = base::IntegerOr(j, "free", int64_t{-1});
    return u;
  } catch (const std::exception& ex) {
    return base::Fail(base::ErrorKind::kCorrupt, "about: {}", ex.what());
  }
}

std::string RcloneBackend::Describe() const {
  if (!s_->root.empty() && s_->root[0] == '/') return s_->st.type + ":" + s_->root;
  return s_->st.type + ":/" + s_->root;
}

base::Status RcloneBackend::PutStream(const base::ContextPtr& ctx, const std::string& path, base::Reader& src,
                                      const Op* op) {
  const std::string rel = BRV_TRY(CleanRel(path));
  if (rel.empty()) return base::Fail(base::ErrorKind::kInvalid, "invalid path");
  const std::string target = BRV_TRY(s_->remote(rel));
  auto child = base::WithCancel(ctx);
  struct CancelOnExit {
    base::ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } cancel_on_exit{child};

  // What stood under the name before: a failed upload removes only what it made. Object stores keep
  // the older object when an upload is cut off, and that object must survive; kinds that write in
  // place have already lost it, and what they hold now must not pass for a stored file.
  auto before = StatObject(s_, ctx, target);
  if (!before) {
    if (auto c = ctx->Err(); !c) return base::Fail(c.error());
  }
  // Found or not, the storage answered: the upload's own rclone process starts from here.
  if (before && op != nullptr && op->on_answered) op->on_answered();

  auto p = BRV_TRY(prepare(child, op, true, {"rcat", target}));
  // rclone spools a stream for a remote that cannot take one; keep such a copy private and make sure
  // it goes with the call (or with the next start of the server, as an "op-" entry).
  {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string spool = s_->m.TmpDir() + "/op-" + std::to_string(rng() % 10000000000ULL) + ".tmp";
    if (::mkdir(spool.c_str(), 0700) == 0) {
      p->spool = spool;
      auto env = *p->cmd->Env();
      env.push_back("TMPDIR=" + spool);
      p->cmd->SetEnv(std::move(env));
    }
  }
  auto in = p->cmd->StdinPipe();
  if (!in) return base::Fail(in.error());
  if (auto st = p->cmd->Start(); !st) return base::Fail(st.error());

  // Deletes what this upload left under the name: whatever is there when nothing was before, or an
  // object that differs from the one that was. When either look fails, nothing is deleted.
  auto remove_own = [&]() {
    if (!before) return;
    CleanupContext cleanup(ctx, s_->m.WaitDelay());
    auto now = StatObject(s_, cleanup.ctx(), target);
    if (!now || !*now) return;
    if (*before && **before == **now) return;
    (void)Run(s_, cleanup.ctx(), nullptr, false, {"deletefile", target});
  };

  auto copied = base::Copy(ctx, **in, src, 1 << 20);
  if (!copied) {
    child->Cancel();
    (void)(*in)->Close();
    (void)p->cmd->Wait();
    p->Cleanup();
    remove_own();
    return base::Fail(base::Wrap(copied.error(), "stream aborted"));
  }
  auto closed = (*in)->Close();
  auto st = p->cmd->Wait();
  p->Cleanup();
  if (!st) {
    remove_own();
    if (auto c = ctx->Err(); !c) return base::Fail(c.error());
    return base::Fail(s_->Failure(st.error(), *p->tail));
  }
  if (!closed) {
    remove_own();
    return base::Fail(base::Wrap(closed.error(), "stream aborted"));
  }
  return base::Ok();
}

namespace {

// The reader of a running "rclone cat": rclone's failure takes the place of the end of the data.
class ProcReader final : public base::ReadCloser {
 public:
  ProcReader(std::unique_ptr<RcloneBackend::Prepared> p, std::unique_ptr<base::ReadCloser> out,
             base::ContextPtr parent, base::ContextPtr child, std::string target)
      : p_(std::move(p)),
        out_(std::move(out)),
        parent_(std::move(parent)),
        child_(std::move(child)),
        target_(std::move(target)) {}
  ~ProcReader() override { (void)Close(); }

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (ended_.load()) return End();
    auto n = out_->Read(buf);
    if (n && *n > 0) {
      total_ += *n;
      return n;
    }
    ended_.store(true);
    WaitOnce();
    bool failed;
    {
      std::lock_guard lock(mu_);
      if (!n && !err_) err_ = n.error();
      failed = err_.has_value();
    }
    if (!failed && total_ == 0) {
      if (auto st = StatFile(p_->shared, parent_, target_); !st) {
        std::lock_guard lock(mu_);
        err_ = st.error();
      }
    }
    return End();
  }

  base::Status Close() override {
    child_->Cancel();
    WaitOnce();
    return base::Ok();
  }

 private:
  base::Result<size_t> End() {
    std::lock_guard lock(mu_);
    if (err_) return base::Fail(*err_);
    return size_t{0};
  }
  void WaitOnce() {
    std::call_once(once_, [this] {
      auto st = p_->cmd->Wait();
      if (!st) {
        std::lock_guard lock(mu_);
        err_ = p_->shared->Failure(st.error(), *p_->tail);
      }
      p_->Cleanup();
      child_->Cancel();
    });
  }

  std::unique_ptr<RcloneBackend::Prepared> p_;
  std::unique_ptr<base::ReadCloser> out_;
  base::ContextPtr parent_;
  base::ContextPtr child_;
  const std::string target_;
  uint64_t total_ = 0;  // bytes handed out (Read runs on one thread at a time)
  std::once_flag once_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;  // guards err_
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<std::unique_ptr<base::ReadCloser>> RcloneBackend::Open(const base::ContextPtr& ctx,
                                                                    const std::string& path) {
  const std::string target = BRV_TRY(s_->remote(path));
  auto child = base::WithCancel(ctx);
  auto p = prepare(child, nullptr, false, {"cat", target});
  if (!p) {
    child->Cancel();
    return base::Fail(p.error());
  }
  auto out = (*p)->cmd->StdoutPipe();
  if (!out) {
    (*p)->Cleanup();
    child->Cancel();
    return base::Fail(out.error());
  }
  if (auto st = (*p)->cmd->Start(); !st) {
    (*p)->Cleanup();
    child->Cancel();
    return base::Fail(st.error());
  }
  return std::unique_ptr<base::ReadCloser>(
      std::make_unique<ProcReader>(std::move(*p), std::move(*out), ctx, child, target));
}

base::Result<std::string> RcloneBackend::Test(const base::ContextPtr& ctx) {
  BRV_TRY(run(ctx, nullptr, false, {"mkdir", BRV_TRY(s_->remote(""))}));
  const std::string name = ".brevane-test-" + auth::RandomToken(6);
  auto src = base::StringReader(kTestContent);
  if (auto st = PutStream(ctx, name, *src, nullptr); !st) {
    return base::Fail(base::Wrap(st.error(), "test write failed"));
  }
  auto got = ReadFile(ctx, name);
  if (!got) return base::Fail(base::Wrap(got.error(), "test read failed"));
  if (got->size() < 18 || !got->starts_with("brevane write test")) {
    return base::Fail(base::ErrorKind::kCorrupt, "the content read back does not match");
  }
  if (auto st = DeleteFile(ctx, name); !st) return base::Fail(base::Wrap(st.error(), "test delete failed"));
  auto u = About(ctx);
  if (!u || u->total <= 0) return std::string("Write/read/delete OK");
  return fmt::format("Write/read/delete OK — {} free / {}", humanBytes(u->free), humanBytes(u->total));
}

}  // namespace brevane::storage
