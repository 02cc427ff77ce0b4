#include "internal/engine/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::span<const std::byte> Bytes(std::string_view s) { return base::AsBytes(s); }

// ---- small text helpers ----

TEST(HelpersTest, SafeFileName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "_"},
      {".hidden", "_.hidden"},
      {"shop_2024-01.v2", "shop_2024-01.v2"},
      {"my db", "my@20db"},
      {"caf\xc3\xa9", "caf@c3@a9"},
      {"a/b\\c", "a@2fb@5cc"},
      {"..", "_.."},
      {"$", "@24"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.in), c.want) << c.in;
}

TEST(HelpersTest, TablesForPicksTheDatabasesEntriesInOrder) {
  std::vector<std::string> entries = {" shop.orders", "shop.", "shopx.a", "shop.a.b", "other.t", "shop"};
  EXPECT_THAT(TablesFor(entries, "shop"), ElementsAre("orders", "a.b"));
  EXPECT_TRUE(TablesFor(entries, "nothing").empty());
  EXPECT_TRUE(TablesFor({}, "shop").empty());
}

TEST(HelpersTest, LastLines) {
  EXPECT_EQ(LastLines("a\r\n\r\nb\r\n  \r\nc", 4), "a | b | c");
  EXPECT_EQ(LastLines("a\n\nb\n  \nc\n", 4), "a | b | c");
  EXPECT_EQ(LastLines("", 4), "");
  EXPECT_EQ(LastLines("1\n2\n3\n4\n5\n6", 4), "3 | 4 | 5 | 6");
  EXPECT_EQ(LastLines("progress 10%\rprogress 20%\rdone", 2), "progress 20% | done");
  EXPECT_EQ(LastLines("  padded\t\n", 4), "padded");
}

TEST(HelpersTest, HumanBytes) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {1073741824, "1.00 GiB"},
      {int64_t{5} << 40, "5.00 TiB"},
      {int64_t{1} << 50, "1.00 PiB"},
      {INT64_MAX, "8.00 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(HelpersTest, HumanDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},          {45s, "45s"},  {59600ms, "1m00s"}, {75s, "1m15s"},
      {3725s, "1h02m05s"}, {499ms, "0s"}, {500ms, "1s"},      {26h + 3min, "26h03m00s"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanDuration(c.d), c.want) << c.d.count();
}

// ---- Tail and Head ----

TEST(TailTest, KeepsExactlyTheLastBytes) {
  Tail t(5);
  ASSERT_TRUE(t.Write(Bytes("abc")));
  EXPECT_EQ(t.String(), "abc");
  EXPECT_FALSE(t.Truncated());
  ASSERT_TRUE(t.Write(Bytes("de")));
  EXPECT_EQ(t.String(), "abcde");
  EXPECT_FALSE(t.Truncated());
  ASSERT_TRUE(t.Write(Bytes("fg")));
  EXPECT_EQ(t.String(), "cdefg");
  EXPECT_TRUE(t.Truncated());
  ASSERT_TRUE(t.Write(Bytes("0123456789")));  // one write longer than the buffer
  EXPECT_EQ(t.String(), "56789");
}

TEST(HeadTest, KeepsTheFirstBytesAndFindsASplitMarker) {
  Head h(24, "_LOG_POS=");
  EXPECT_EQ(h.MarkedAt(), base::TimePoint{});
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(h.Write(Bytes("-- MASTER_")));
  EXPECT_EQ(h.MarkedAt(), base::TimePoint{});
  ASSERT_TRUE(h.Write(Bytes("LOG_POS=157;")));  // the marker spans both writes
  EXPECT_GE(h.MarkedAt(), before);
  auto seen = h.MarkedAt();
  ASSERT_TRUE(h.Write(Bytes("\n-- more")));  // only what fits is kept
  EXPECT_EQ(h.String(), "-- MASTER_LOG_POS=157;\n-");
  ASSERT_TRUE(h.Write(Bytes("_LOG_POS=")));  // full: dropped, and the first moment stays
  EXPECT_EQ(h.String(), "-- MASTER_LOG_POS=157;\n-");
  EXPECT_EQ(h.MarkedAt(), seen);
}

TEST(HeadTest, MarkerBeyondTheKeptBytesIsNeverSeen) {
  Head h(8, "MARK");
  ASSERT_TRUE(h.Write(Bytes("1234567MARK")));  // cut after "M"
  EXPECT_EQ(h.String(), "1234567M");
  EXPECT_EQ(h.MarkedAt(), base::TimePoint{});
  Head none(8);
  ASSERT_TRUE(none.Write(Bytes("abc")));
  EXPECT_EQ(none.MarkedAt(), base::TimePoint{});
}

// ---- Finish ----

class FakeFile : public base::WriteCloser {
 public:
  base::Status Write(std::span<const std::byte>) override { return base::Ok(); }
  base::Status Close() override {
    ++closes;
    if (close_error) return base::Fail(base::ErrorKind::kIo, "close failed");
    return base::Ok();
  }
  int closes = 0;
  bool close_error = false;
};

class AbortableFile final : public FakeFile, public Aborter {
 public:
  void Abort(const base::Error& cause) override { aborted_with.push_back(cause.Message()); }
  std::vector<std::string> aborted_with;
};

TEST(FinishTest, ClosesOnSuccessAndAbortsOnFailure) {
  {
    AbortableFile f;
    EXPECT_TRUE(Finish(f, base::Ok()));
    EXPECT_EQ(f.closes, 1);
    EXPECT_TRUE(f.aborted_with.empty());
  }
  {
    AbortableFile f;
    f.close_error = true;
    auto st = Finish(f, base::Ok());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "close failed");  // the sink records nothing then
  }
  {
    AbortableFile f;
    auto st = Finish(f, base::Fail(base::ErrorKind::kToolFailed, "mysqldump: exit status 2"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "mysqldump: exit status 2");
    EXPECT_THAT(f.aborted_with, ElementsAre("mysqldump: exit status 2"));
    EXPECT_EQ(f.closes, 0);  // a partial file is discarded, never closed as if complete
  }
  {
    FakeFile f;  // cannot abort: closed, and the failure is still the answer
    f.close_error = true;
    auto st = Finish(f, base::Fail(base::ErrorKind::kToolFailed, "dump failed"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "dump failed");
    EXPECT_EQ(f.closes, 1);
  }
}

// ---- Command, RunCmd, RunSimple ----

struct TaskFixture {
  std::unique_ptr<tasklog::Logger> log = tasklog::Logger::WithoutFile();
  base::ContextPtr ctx = base::WithCancel(base::Background());
  Env env{ctx, log.get(), nullptr, "", false, std::nullopt, nullptr};
  std::vector<std::string> Lines() { return log->Tail(tasklog::kTailLines); }
};

base::Status Sh(TaskFixture& t, const std::string& script, std::string_view prefix = "[mysqldump] ",
                std::vector<std::string> env = {}) {
  auto cmd = t.env.Command("/bin/sh", {"-c", script}, std::move(env));
  return t.env.RunCmd(*cmd, prefix);
}

TEST(RunCmdTest, LogsTheCommandLineAndBothStreamsWithThePrefix) {
  TaskFixture t;
  ASSERT_TRUE(Sh(t, "echo out line; echo err line >&2; printf 'no newline'"));
  auto lines = t.Lines();
  EXPECT_EQ(lines.at(0), "$ /bin/sh -c 'echo out line; echo err line >&2; printf '\\''no newline'\\'''");
  EXPECT_THAT(lines, Contains("[mysqldump] out line"));
  EXPECT_THAT(lines, Contains("[mysqldump] err line"));
  EXPECT_THAT(lines, Contains("[mysqldump] no newline"));  // the last partial line is written too
}

TEST(RunCmdTest, ExtraEnvironmentOverridesInheritedEntries) {
  TaskFixture t;
  ASSERT_NE(std::getenv("PATH"), nullptr);
  ASSERT_TRUE(Sh(t, "echo \"home=$HOME added=$BRV_ADDED\"; command -v sh >/dev/null && echo path-kept",
                 "[t] ", {"HOME=/nowhere", "BRV_ADDED=yes"}));
  EXPECT_THAT(t.Lines(), Contains("[t] home=/nowhere added=yes"));
  EXPECT_THAT(t.Lines(), Contains("[t] path-kept"));
}

TEST(RunCmdTest, FailureTexts) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      // The example of a dump program that exits with status 2 after one error line.
      {"echo 'mysqldump: Got error: 1045: Access denied' >&2; exit 2",
       "mysqldump: exit status 2: mysqldump: Got error: 1045: Access denied"},
      // The last four non-empty lines, carriage returns counting as breaks.
      {"printf 'one\\ntwo\\n\\nthree\\r\\n  \\nfour\\rfive\\n' >&2; exit 1",
       "mysqldump: exit status 1: two | three | four | five"},
      // Standard output never makes the error text.
      {"echo only on stdout; exit 3", "mysqldump: exit status 3"},
      {"kill -KILL $$", "mysqldump: signal: killed"},
  };
  for (const Case& c : cases) {
    TaskFixture t;
    auto st = Sh(t, c.script);
    ASSERT_FALSE(st) << c.script;
    EXPECT_EQ(st.error().Message(), c.want) << c.script;
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kToolFailed)) << c.script;
  }
}

TEST(RunCmdTest, MissingProgramKeepsTheStartErrorAsCause) {
  TaskFixture t;
  auto cmd = t.env.Command("/nonexistent/mydumper", {"--version"});
  auto st = t.env.RunCmd(*cmd, "[mydumper] ");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("mydumper: exec: \"/nonexistent/mydumper\""));
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kNotFound));
}

// The fault this guards against: a password that a tool prints in its error output would travel,
// unmasked, through the error text into run records and notifications.
TEST(RunCmdTest, SecretsPrintedByTheToolNeverReachTheErrorOrTheLog) {
  TaskFixture t;
  const std::string password = "s3cr3t-Passw0rd-XYZ";
  t.log->Redact(password);
  auto st = Sh(t, "echo \"connect failed for user:" + password + "@db\" >&2; exit 1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mysqldump: exit status 1: connect failed for user:******@db");
  for (const std::string& line : t.Lines()) EXPECT_THAT(line, Not(HasSubstr(password)));
  EXPECT_THAT(t.Lines().at(0), HasSubstr("******"));  // the logged command line is masked too
}

// The tail keeps 2048 bytes: when its cut falls inside a secret, the fragment left over cannot be
// recognised as the secret any more, so the cut-off first line is left out of the error.
TEST(RunCmdTest, ASecretCutByTheTailLeavesNoFragmentInTheError) {
  TaskFixture t;
  const std::string password = "s3cr3t-Passw0rd-XYZ";
  t.log->Redact(password);
  // The tail holds "d-XYZ" + 2030 "b" + "\n" + "fatal: boom\n" (exactly 2048 bytes).
  std::string script = "printf '%s' '" + password +
                       "' >&2; printf 'b%.0s' $(seq 2030) >&2; printf '\\nfatal: boom\\n' >&2; exit 1";
  auto st = Sh(t, script);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mysqldump: exit status 1: fatal: boom");
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("XYZ")));
}

TEST(RunCmdTest, CallerStreamsKeepTheirOutput) {
  TaskFixture t;
  auto cmd = t.env.Command("/bin/sh", {"-c", "echo data; echo warn >&2; exit 4"});
  base::StringWriter out, err;
  cmd->SetStdout(&out);
  cmd->SetStderr(&err);
  auto st = t.env.RunCmd(*cmd, "[pg_dump] ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pg_dump: exit status 4: warn");
  EXPECT_EQ(out.str, "data\n");  // a dump piped into a sink is not copied into the log
  EXPECT_EQ(err.str, "warn\n");  // the caller's destination still gets every error byte
  EXPECT_THAT(t.Lines(), Contains("[pg_dump] warn"));
  EXPECT_THAT(t.Lines(), Not(Contains("[pg_dump] data")));
}

// A writer that reports when the child has written its first bytes.
class Signal final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> data) override {
    std::lock_guard lock(mu_);
    got_.append(reinterpret_cast<const char*>(data.data()), data.size());
    cv_.notify_all();
    return base::Ok();
  }
  std::string WaitLine() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return got_.find('\n') != std::string::npos; });
    return got_.substr(0, got_.find('\n'));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
};

bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The fault this guards against: a cancelled task whose tool started a helper process that keeps
// running (and holding the output pipe) after the task ended.
TEST(RunCmdTest, CancellationKillsTheWholeGroupAndReportsCancellation) {
  TaskFixture t;
  auto cmd = t.env.Command("/bin/sh", {"-c", "sleep 300 & echo $!; echo started >&2; wait"});
  Signal out;
  cmd->SetStdout(&out);
  base::Status st;
  std::thread runner([&] { st = t.env.RunCmd(*cmd, "[mysqldump] "); });
  pid_t grandchild = std::stoi(out.WaitLine());
  auto start = std::chrono::steady_clock::now();
  t.ctx->Cancel();
  runner.join();
  // Well below the 15-second output wait: the grandchild holding the pipes died with the group.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "context canceled");  // not "signal: killed" with output lines
  EXPECT_TRUE(GoneWithin(grandchild, 10s));
}

TEST(RunCmdTest, AnEndedContextStartsNothing) {
  TaskFixture t;
  testutil::TempDir dir;
  t.ctx->Cancel();
  auto st = Sh(t, "touch " + (dir / "ran").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(RunSimpleTest, BothStreamsUnderTheProgramsBaseNameAndTheErrorUnchanged) {
  auto log = tasklog::Logger::WithoutFile();
  auto st = RunSimple(base::Background(), *log, "/bin/sh", {"-c", "echo ready; echo oops >&2; exit 1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 1");
  EXPECT_THAT(log->Tail(10),
              ElementsAre("$ /bin/sh -c 'echo ready; echo oops >&2; exit 1'", "[sh] ready", "[sh] oops"));
  EXPECT_TRUE(RunSimple(base::Background(), *log, "true", {}));
}

TEST(EnvTest, LocationFallsBackToTheLocalZone) {
  Env env;
  EXPECT_EQ(env.Location().name(), "Local");
  env.loc = base::Zone::UTC();
  EXPECT_EQ(env.Location().name(), "UTC");
}

// ---- Parallel ----

TEST(ParallelTest, RunsAtMostNAtOnceAndReallyInParallel) {
  for (int n : {-1, 0, 1, 3}) {
    std::atomic<int> active = 0, peak = 0;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    const int want_together = n < 1 ? 1 : n;
    std::vector<int> items(7);
    auto st = Parallel(base::Background(), n, items, [&](const base::ContextPtr&, int) -> base::Status {
      int now = ++active;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      {
        // The first group waits until it is complete: this only ends if that many run together.
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        if (!cv.wait_for(lock, 20s, [&] { return arrived >= want_together; })) {
          return base::Fail(base::ErrorKind::kInternal, "workers never ran together");
        }
      }
      --active;
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_LE(peak.load(), want_together) << n;
    EXPECT_EQ(arrived, 7);
  }
}

TEST(ParallelTest, ABoundedSetOfWorkersServesManyItems) {
  // Threads were once started per item and joined only at the end: near 30,000 items the process
  // ran out of memory mappings. A few workers must serve any number of items.
  constexpr size_t kItems = 5000;
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<size_t> done = 0;
  ASSERT_TRUE(
      ParallelIndexes(base::Background(), 4, kItems, [&](const base::ContextPtr&, size_t) -> base::Status {
        {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        ++done;
        return base::Ok();
      }));
  EXPECT_EQ(done.load(), kItems);
  EXPECT_LE(ids.size(), 4u);
  EXPECT_GE(ids.size(), 1u);
}

TEST(ParallelTest, StartsItemsInListOrder) {
  std::vector<int> items = {5, 3, 9, 1};
  std::vector<int> seen;
  std::mutex mu;
  ASSERT_TRUE(Parallel(base::Background(), 1, items, [&](const base::ContextPtr&, int v) -> base::Status {
    std::lock_guard lock(mu);
    seen.push_back(v);
    return base::Ok();
  }));
  EXPECT_EQ(seen, items);
}

TEST(ParallelTest, EmptyListAndEndedParent) {
  auto fn = [](const base::ContextPtr&, int) -> base::Status {
    return base::Fail(base::ErrorKind::kIo, "ran");
  };
  EXPECT_TRUE(Parallel(base::Background(), 4, std::vector<int>{}, fn));
  auto parent = base::WithCancel(base::Background());
  parent->Cancel();
  auto st = Parallel(parent, 4, std::vector<int>{}, fn);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  st = Parallel(parent, 4, std::vector<int>{1, 2}, fn);  // nothing starts under an ended parent
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

TEST(ParallelTest, ParentCancellationIsReportedWhenNoItemFailed) {
  auto parent = base::WithCancel(base::Background());
  std::vector<int> items = {0, 1, 2, 3};
  std::atomic<int> started = 0;
  auto st = Parallel(parent, 2, items, [&](const base::ContextPtr& ctx, int) -> base::Status {
    if (++started == 1) parent->Cancel();
    ctx->WaitFor(20s);  // items end early because the derived context ended
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_LE(started.load(), 3);  // the first two, and at most the one already waiting for a slot
}

// One of five items fails while n = 2: the first failure is the answer even though the other
// running item fails afterwards; at most the item already waiting for a slot still starts (and
// sees the ended context); later items never start.
TEST(ParallelTest, FirstFailureWinsAndStopsTheRest) {
  std::vector<int> items = {0, 1, 2, 3, 4};
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> started;
  std::map<int, bool> saw_ended;
  auto st = Parallel(base::Background(), 2, items, [&](const base::ContextPtr& ctx, int i) -> base::Status {
    {
      std::lock_guard lock(mu);
      started.insert(i);
      saw_ended[i] = ctx->Done();
      cv.notify_all();
    }
    if (i == 0) {
      // Fails only once item 1 runs, so that exactly two items run when the failure happens.
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return started.count(1) > 0; });
      return base::Fail(base::ErrorKind::kToolFailed, "item 0 failed");
    }
    if (i == 1) {
      ctx->WaitFor(20s);  // ends once item 0 has failed
      return base::Fail(base::ErrorKind::kToolFailed, "item 1 failed later");
    }
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "item 0 failed");
  EXPECT_TRUE(started.count(0) && started.count(1));
  EXPECT_FALSE(started.count(3));
  EXPECT_FALSE(started.count(4));
  if (started.count(2)) {
    EXPECT_TRUE(saw_ended[2]);
  }
}

TEST(ParallelTest, AnExceptionCountsAsAFailure) {
  std::vector<std::string> items = {"a"};
  auto st = Parallel(
      base::Background(), 1, items,
      [](const base::ContextPtr&, const std::string&) -> base::Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kInternal));
  EXPECT_THAT(st.error().Message(), HasSubstr("boom"));
}

}  // namespace
}  // namespace brevane::engine
