/*
 * Runs an engine's receiving program as a child process and supervises it for one session. Start
 * wires the output streams, launches the child and leaves a thread waiting for its result. Run
 * polls that result between ticks and rotation requests on the session thread. The mutex guards
 * the result, which is the one value both threads exchange.
 */
#include "internal/engine/logreceiver.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/execx/execx.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::engine {

tasklog::Logger& HostLog(const LogHost& host) {
  if (!host.log) {
    // Created on first use and shared by every host without a log.
    static std::unique_ptr<tasklog::Logger> none = tasklog::Logger::WithoutFile();
    return *none;
  }
  return *host.log;
}

// A blank is written only once another visible character follows, so "  a\n\n b " becomes "a b".
std::string ErrorWords::String() const {
  std::string out;
  bool gap = false;
  for (char c : tail_.String()) {
    // isspace is undefined for negative values, which a plain char can hold.
    if (std::isspace(static_cast<unsigned char>(c))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

RemoveOnExit::~RemoveOnExit() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Hands the child's error output to the log lines and the error words.
struct ReceiverChild::errTee final : base::Writer {
  errTee(base::Writer& lines, base::Writer& words) : lines_(lines), words_(words) {}
  base::Status Write(std::span<const std::byte> data) override {
    (void)lines_.Write(data);
    return words_.Write(data);
  }
  base::Writer& lines_;
  base::Writer& words_;
};

base::Result<std::unique_ptr<ReceiverChild>> ReceiverChild::Start(const base::ContextPtr& ctx,
                                                                  tasklog::Logger& log, Spec spec) {
  std::unique_ptr<ReceiverChild> r(new ReceiverChild());
  r->child_ = base::WithCancel(ctx);
  r->cmd_ = std::make_unique<execx::Cmd>(r->child_, spec.program, spec.args);
  if (spec.wait_delay) r->cmd_->SetWaitDelay(*spec.wait_delay);
  r->cmd_->SetEnv(std::move(spec.env));
  r->out_ = log.Writer(spec.prefix);
  r->err_ = std::make_unique<errTee>(*r->out_, r->words_);
  r->cmd_->SetStdout(r->out_.get());
  r->cmd_->SetStderr(r->err_.get());
  log.Printf("$ {}", execx::Quote(spec.program, spec.args));
  if (auto st = r->cmd_->Start(); !st) {
    (void)r->out_->Close();
    // Keeps the destructor from closing the log lines a second time.
    r->closed_ = true;
    return base::Fail(st.error());
  }
  ReceiverChild* self = r.get();
  // The raw pointer stays valid because finish joins this thread before the members go away.
  r->waiter_ = std::thread([self] {
    auto res = self->cmd_->Wait();
    std::lock_guard lock(self->mu_);
    self->result_ = std::move(res);
  });
  return r;
}

ReceiverChild::~ReceiverChild() { finish(); }

// Cancelling comes first, or the join would last until the child ended by itself. The log closes
// last, since the child's output is written to it until then. Repeated calls do no harm.
void ReceiverChild::finish() {
  if (child_) child_->Cancel();
  if (waiter_.joinable()) waiter_.join();
  if (!closed_ && out_) (void)out_->Close();
  closed_ = true;
}

int ReceiverChild::ExitCode() const { return cmd_->ExitCode(); }

base::Status ReceiverChild::Run(const base::ContextPtr& ctx, WakeQueue& rotate, const Loop& loop) {
  auto next_tick = std::chrono::steady_clock::now() + loop.interval;
  while (true) {
    std::optional<base::Status> done;
    {
      std::lock_guard lock(mu_);
      done = result_;
    }
    if (done) {
      // The child has ended by itself: only its streams' copying is left to wait for.
      if (waiter_.joinable()) waiter_.join();
      if (!closed_) (void)out_->Close();
      closed_ = true;
      return loop.ended(*done, words_.String());
    }
    if (ctx->Done()) {
      finish();
      return ctx->Err();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      // Counted from now, so ticks missed during a slow one are not made up.
      next_tick = now + loop.interval;
      if (auto st = loop.tick(); !st) {
        finish();
        return st;
      }
      continue;
    }
    // Short waits keep the end of the child process noticed promptly.
    const auto wait = std::min<std::chrono::nanoseconds>(next_tick - now, std::chrono::milliseconds(250));
    if (rotate.Wait(ctx, wait)) loop.rotate();
  }
}

}  // namespace brevane::engine
