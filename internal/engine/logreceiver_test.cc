/*
 * Runs real /bin/sh children through ReceiverChild and checks how Run ends: by the child's own
 * exit, by a failing tick or by a cancelled context. Each of these tests takes a child from
 * Receiver::Start and a set of callbacks from Idle, then replaces the callback under study, so the
 * status Run gives back shows which path ended it. Two shorter tests cover the condensing of error
 * text and the removal of a folder at scope exit.
 */
#include "internal/engine/logreceiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/execx/execx.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ErrorWordsTest, KeepsTheLastKilobyteAsWords) {
  ErrorWords t;
  // The newline with its three spaces and the tab each come back as one space, and the blank at
  // the end is not shown.
  const std::string first = "pg_receivewal: error:\n   could not\tconnect ";
  (void)t.Write(std::as_bytes(std::span(first)));
  EXPECT_EQ(t.String(), "pg_receivewal: error: could not connect");
  // 2000 bytes exceed the 1024 that are kept, so the earlier words are pushed out completely.
  const std::string more(2000, 'x');
  (void)t.Write(std::as_bytes(std::span(more)));
  EXPECT_EQ(t.String(), std::string(1024, 'x'));
}

TEST(RemoveOnExitTest, RemovesTheFolderWithItsFiles) {
  testutil::TempDir dir;
  const auto folder = std::filesystem::path(dir.str()) / ".conn";
  {
    // A file one level further down shows that the removal is recursive.
    std::filesystem::create_directories(folder / "inner");
    std::ofstream(folder / "inner" / "pass") << "secret";
    // The stream above is a temporary and has closed its file by now; the removal happens at the
    // closing brace.
    RemoveOnExit clean(folder.string());
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A receiver running /bin/sh with the given script, its lines in a log file of its own.
struct Receiver {
  // Declared first because log_path is built from it, and so destroyed last, after the logger
  // writing inside the folder.
  testutil::TempDir dir;
  std::string log_path = dir.str() + "/task.log";
  std::unique_ptr<tasklog::Logger> log;
  base::ContextPtr ctx = base::WithCancel(base::Background());
  Receiver() { log = std::move(*tasklog::Logger::Open(log_path)); }
  std::unique_ptr<ReceiverChild> Start(const std::string& script) {
    ReceiverChild::Spec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.env = execx::Environ();
    spec.wait_delay = 2s;
    spec.prefix = "[sh] ";
    auto r = ReceiverChild::Start(ctx, *log, std::move(spec));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // A failed start has been reported by now and gives null, which callers must check before they
    // use the child.
    return r ? std::move(*r) : nullptr;
  }
};

// A loop that ticks every interval without doing anything; a child that ends by itself fails it.
ReceiverChild::Loop Idle(std::chrono::nanoseconds interval) {
  ReceiverChild::Loop loop;
  loop.interval = interval;
  loop.tick = [] { return base::Ok(); };
  loop.rotate = [] {};
  loop.ended = [](const base::Status&, const std::string&) -> base::Status {
    // This text lets a test tell a child that ended by itself from one that Run stopped.
    return base::Fail(base::ErrorKind::kInternal, "ended by itself");
  };
  return loop;
}

TEST(ReceiverChildTest, EndedGetsTheWaitResultAndErrorWords) {
  Receiver rc;
  // One script covers three results: a line on standard output, a message split over two lines on
  // standard error, and exit code 3.
  auto child = rc.Start("echo received one; echo 'could not\n  connect' >&2; exit 3");
  ASSERT_NE(child, nullptr);
  WakeQueue rotate;
  // With an hour between ticks, the child's exit is what ends this run.
  ReceiverChild::Loop loop = Idle(1h);
  std::string words;
  bool failed = false;
  loop.ended = [&](const base::Status& waited, const std::string& w) -> base::Status {
    failed = !waited;
    words = w;
    return base::Fail(base::ErrorKind::kToolFailed, "sh stopped");
  };
  auto st = child->Run(rc.ctx, rotate, loop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sh stopped");
  EXPECT_TRUE(failed);
  EXPECT_EQ(child->ExitCode(), 3);
  EXPECT_EQ(words, "could not connect");
  child.reset();
  const std::string text = ReadAll(rc.log_path);
  EXPECT_THAT(text, HasSubstr("$ /bin/sh -c"));
  EXPECT_THAT(text, HasSubstr("[sh] received one"));
  // The log keeps the message's first line as written, while the words handed to ended join both
  // lines.
  EXPECT_THAT(text, HasSubstr("[sh] could not"));
}

TEST(ReceiverChildTest, TicksRotatesAndStopsOnAFailedTick) {
  Receiver rc;
  auto child = rc.Start("sleep 60");
  ASSERT_NE(child, nullptr);
  WakeQueue rotate;
  std::atomic<int> ticks = 0, rotations = 0;
  ReceiverChild::Loop loop = Idle(50ms);
  loop.tick = [&]() -> base::Status {
    // Tick 1 asks for a rotation. Failure needs a rotation seen and at least three ticks, so ticks
    // 1 and 2 always pass.
    if (++ticks == 1) rotate.Post();
    if (rotations > 0 && ticks >= 3) return base::Fail(base::ErrorKind::kUnavailable, "no new data");
    return base::Ok();
  };
  loop.rotate = [&] { ++rotations; };
  const auto began = std::chrono::steady_clock::now();
  auto st = child->Run(rc.ctx, rotate, loop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no new data");
  EXPECT_GE(rotations.load(), 1);
  // The failed tick ended the child instead of waiting out its minute.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST(ReceiverChildTest, EndingContextEndsTheChild) {
  Receiver rc;
  auto child = rc.Start("sleep 60");
  ASSERT_NE(child, nullptr);
  WakeQueue rotate;
  ReceiverChild::Loop loop = Idle(20ms);
  int ticks = 0;
  loop.tick = [&] {
    // The tick itself still succeeds, so the end of Run must come from the cancelled context.
    if (++ticks == 2) rc.ctx->Cancel();
    return base::Ok();
  };
  const auto began = std::chrono::steady_clock::now();
  auto st = child->Run(rc.ctx, rotate, loop);
  ASSERT_FALSE(st);
  // The exact text is left open; it just must not be the one from Idle's ended callback.
  EXPECT_NE(st.error().Message(), "ended by itself");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST(ReceiverChildTest, AProgramThatCannotStartFails) {
  Receiver rc;
  ReceiverChild::Spec spec;
  // The temporary folder is new, so this path cannot exist.
  spec.program = rc.dir.str() + "/no-such-program";
  spec.prefix = "[x] ";
  auto r = ReceiverChild::Start(rc.ctx, *rc.log, std::move(spec));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace brevane::engine
