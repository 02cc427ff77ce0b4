/*
 * Runs external tools and parallel work for the engines and shapes the text they report.
 * Env::Command logs and builds a command, the caller may attach its own streams, and Env::RunCmd
 * runs it, copying stderr to the log and to a Tail from which the error text is made.
 * ParallelIndexes spreads numbered items over a bounded set of threads and stops handing them out
 * after a failure. Tail and Head guard their buffers with a mutex, so one thread may read what
 * another is still writing. Finish settles an output file by closing or aborting it.
 */
#include "internal/engine/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "internal/tasklog/tasklog.h"

namespace brevane::engine {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Trailing slashes go first, so "/opt/tool/" gives "tool"; a path of slashes alone is reduced to
// "/" and returned as it is.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Hands every write to each destination in order; the first failure ends the write.
class TeeWriter final : public base::Writer {
 public:
  explicit TeeWriter(std::vector<base::Writer*> dsts) : dsts_(std::move(dsts)) {}
  base::Status Write(std::span<const std::byte> data) override {
    for (base::Writer* w : dsts_) BRV_TRY(w->Write(data));
    return base::Ok();
  }

 private:
  // Not owned: the writers have to outlive the tee.
  std::vector<base::Writer*> dsts_;
};

}  // namespace

base::Zone Env::Location() const { return loc ? *loc : base::Zone::Local(); }

std::unique_ptr<execx::Cmd> Env::Command(std::string program, std::vector<std::string> args,
                                         std::vector<std::string> extra_env) const {
  BRV_ASSERT(log != nullptr);
  // Has to come before the next statement, which moves program and args away.
  log->Printf("$ {}", execx::Quote(program, args));
  auto cmd = std::make_unique<execx::Cmd>(ctx, std::move(program), std::move(args));
  cmd->SetWaitDelay(kOutputWait);
  std::vector<std::string> env = execx::Environ();
  // The extra entries follow the inherited environment; they are added to it and do not replace
  // it.
  for (std::string& e : extra_env) env.push_back(std::move(e));
  cmd->SetEnv(std::move(env));
  return cmd;
}

base::Status Env::RunCmd(execx::Cmd& cmd, std::string_view prefix) const {
  BRV_ASSERT(log != nullptr);
  // One line writer per stream, so a partial line of one stream never joins a line of the other.
  auto err_lines = log->Writer(std::string(prefix));
  auto out_lines = log->Writer(std::string(prefix));
  Tail tail(kErrorTailBytes);
  std::vector<base::Writer*> err_dsts;
  // A stderr writer set by the caller stays in use and comes first, so if it fails, the log and
  // the tail miss that write.
  if (cmd.Stderr() != nullptr) err_dsts.push_back(cmd.Stderr());
  err_dsts.push_back(err_lines.get());
  err_dsts.push_back(&tail);
  TeeWriter err_tee(std::move(err_dsts));
  cmd.SetStderr(&err_tee);
  // A stdout set by the caller, such as a dump stream, is left alone and does not reach the log.
  if (cmd.Stdout() == nullptr) cmd.SetStdout(out_lines.get());

  base::Status st = cmd.Run();
  (void)err_lines->Close();
  (void)out_lines->Close();
  // Success is tested before the context, so a command that finished well counts as done even if
  // the task was cancelled meanwhile.
  if (st) return st;
  // A tool stopped by cancellation also ends with a failure; returning the context's error keeps
  // the real cause visible.
  if (ctx && ctx->Done()) {
    auto ended = ctx->Err();
    if (!ended) return ended;
  }

  std::string name(prefix);
  // A prefix such as "[mysqldump] " becomes "mysqldump" for use in the error text.
  size_t b = name.find_first_not_of("[] ");
  name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of("[] ") - b + 1);

  std::string held = tail.String();
  if (tail.Truncated()) {
    // The held bytes begin inside a line, possibly inside a secret whose start was dropped and so
    // can no longer be recognised: that fragment never reaches the error.
    size_t nl = held.find_first_of("\r\n");
    held = nl == std::string::npos ? std::string() : held.substr(nl + 1);
  }
  std::string lines = LastLines(held, kErrorLines);
  if (lines.empty()) return base::Fail(base::Wrap(st.error(), "{}", name));
  // Error texts travel to run records and notifications: a password a tool printed must not.
  return base::Fail(base::Error(st.error().kind(),
                                fmt::format("{}: {}: {}", name, st.error().Message(), log->Mask(lines))));
}

base::Status RunSimple(const base::ContextPtr& ctx, tasklog::Logger& log, const std::string& program,
                       const std::vector<std::string>& args) {
  log.Printf("$ {}", execx::Quote(program, args));
  execx::Cmd cmd(ctx, program, args);
  cmd.SetWaitDelay(kOutputWait);
  // Both streams share this writer, and no tail is kept: on failure the tool's output is found in
  // the log only, not in the returned status.
  auto lines = log.Writer(fmt::format("[{}] ", BaseName(program)));
  cmd.SetStdout(lines.get());
  cmd.SetStderr(lines.get());
  base::Status st = cmd.Run();
  (void)lines->Close();
  return st;
}

base::Status ParallelIndexes(const base::ContextPtr& ctx, int n, size_t count,
                             const std::function<base::Status(const base::ContextPtr&, size_t)>& fn) {
  // Cancelling derived stops the workers without touching the caller's context, while cancellation
  // of ctx still reaches them.
  base::ContextPtr derived = base::WithCancel(ctx);
  const size_t slots = static_cast<size_t>(n < 1 ? 1 : n);

  std::mutex mu;
  size_t next = 0;
  std::optional<base::Error> first;
  auto fail = [&](base::Error e) {
    {
      std::lock_guard lock(mu);
      // Only the first error is kept. It is stored before Cancel, so errors that other items
      // return because of that cancellation cannot take its place.
      if (!first) first = std::move(e);
    }
    derived->Cancel();
  };
  // A bounded set of workers takes the items in order, so threads and their stacks do not grow
  // with the number of items.
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        // Cancellation is checked before an item is claimed; items already running have to watch
        // the context they were given.
        if (next >= count || derived->Done()) return;
        i = next++;
      }
      base::Status st;
      // An exception leaving a thread's function would end the whole process, so it is turned into
      // an ordinary error here.
      try {
        st = fn(derived, i);
      } catch (const std::exception& e) {
        st = base::Fail(base::ErrorKind::kInternal, "panic: {}", e.what());
      } catch (...) {
        st = base::Fail(base::ErrorKind::kInternal, "panic: unknown exception");
      }
      if (!st) fail(st.error());
    }
  };

  std::vector<std::thread> threads;
  // With n = 8 and count = 3 only three threads start; with count = 0 none does.
  const size_t want = std::min(slots, count);
  threads.reserve(want);
  for (size_t k = 0; k < want; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception& e) {
      // The workers already started carry on with every item; without any, nothing can run.
      if (threads.empty()) {
        fail(base::Error(base::ErrorKind::kInternal, fmt::format("cannot start a worker: {}", e.what())));
      }
      break;
    }
  }
  // After the joins no worker is left, so first can be read below without the mutex.
  for (std::thread& t : threads) t.join();

  // Read before the Cancel below, which would otherwise make every successful run look cancelled.
  base::Status result = derived->Err();
  derived->Cancel();
  if (first) return base::Fail(*first);
  return result;
}

base::Status Tail::Write(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  if (s.size() >= max_) {
    // A write of exactly max_ bytes into an empty buffer loses nothing, so it does not count as
    // truncation.
    if (!buf_.empty() || s.size() > max_) truncated_ = true;
    buf_.assign(s.substr(s.size() - max_));
    return base::Ok();
  }
  buf_.append(s);
  if (buf_.size() > max_) {
    // With max_ = 8, "abcdef" followed by "ghij" makes ten bytes; the first two go and "cdefghij"
    // stays.
    buf_.erase(0, buf_.size() - max_);
    truncated_ = true;
  }
  return base::Ok();
}

std::string Tail::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

bool Tail::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

base::Status Head::Write(std::span<const std::byte> data) {
  std::lock_guard lock(mu_);
  // A full buffer still reports success, so the stream feeding it carries on. A marker that lies
  // beyond max_ is therefore not noticed.
  if (buf_.size() >= max_) return base::Ok();
  size_t before = buf_.size();
  size_t take = std::min(max_ - before, data.size());
  buf_.append(reinterpret_cast<const char*>(data.data()), take);
  if (!mark_.empty() && marked_at_ == base::TimePoint{}) {
    // Only where the new bytes can complete the marker: earlier bytes were searched before.
    size_t from = before >= mark_.size() ? before - mark_.size() + 1 : 0;
    // With 10 bytes held before and a marker of 4, the search starts at 7, the first position
    // where a match needs a new byte.
    if (buf_.find(mark_, from) != std::string::npos) marked_at_ = std::chrono::system_clock::now();
  }
  return base::Ok();
}

std::string Head::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

base::TimePoint Head::MarkedAt() const {
  std::lock_guard lock(mu_);
  return marked_at_;
}

base::Status Finish(base::WriteCloser& file, base::Status err) {
  // On success the status of Close is the result, so a file that fails while closing is reported
  // as failed.
  if (err) return file.Close();
  // Abort passes the cause to streams that support it. In both branches the original error is
  // returned, not one from the clean-up.
  if (auto* aborter = dynamic_cast<Aborter*>(&file)) {
    aborter->Abort(err.error());
  } else {
    (void)file.Close();
  }
  return err;
}

std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                u == '.' || u == '-';
    if (keep) {
      out.push_back(c);
    } else {
      // Works byte by byte: "a/b" becomes "a@2fb", and "@" itself becomes "@40", so a literal "@"
      // cannot be mistaken for an escape.
      out += fmt::format("@{:02x}", u);
    }
  }
  // Avoids an empty name and one with a leading dot: ".x" becomes "_.x".
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

std::vector<std::string> TablesFor(const std::vector<std::string>& entries, std::string_view database) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string_view e = TrimSpace(entry);
    size_t dot = e.find('.');
    if (dot == std::string_view::npos) continue;
    // Splits at the first dot: for database "shop", "shop.orders" gives "orders" and "shop.a.b"
    // gives "a.b", while "shop." is skipped.
    if (e.substr(0, dot) == database && dot + 1 < e.size()) out.emplace_back(e.substr(dot + 1));
  }
  return out;
}

std::string LastLines(std::string_view text, int n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // The extra step at text.size() closes a last line without a line break. "\r\n" yields an
    // empty piece, which is dropped, so "a\r\nb\nc" with n = 2 gives "b | c".
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      std::string_view line = TrimSpace(text.substr(start, i - start));
      if (!line.empty()) lines.push_back(line);
      start = i + 1;
    }
  }
  size_t keep = n < 0 ? 0 : std::min(lines.size(), static_cast<size_t>(n));
  std::string out;
  for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int exp = 0;
  // For 5242880, q starts at 5120 and is divided once, so exp = 1 and the result is "5.00 MiB".
  // The largest int64_t reaches exp = 5, the last letter of the table.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) ++exp;
  return fmt::format("{:.2f} {}iB", static_cast<double>(n) / std::pow(1024.0, exp + 1), "KMGTPE"[exp]);
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  // Half a second rounds away from zero.
  int64_t ns = d.count();
  int64_t secs = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest >= 500000000) ++secs;
  if (rest <= -500000000) --secs;
  // Splitting after rounding lets the carry move up: 59.5 s becomes 60 and prints "1m00s", and
  // 3725.6 s prints "1h02m06s".
  int64_t h = secs / 3600;
  int64_t m = secs / 60 % 60;
  int64_t s = secs % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace brevane::engine
