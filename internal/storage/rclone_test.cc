// The rclone backend driving the real rclone program against a folder remote: the shared contract,
// the command lines, error texts, progress, cancellation and clean-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/storage/internal.h"
#include "internal/storage/testing/contract.h"
#include "internal/store/store.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
// Runs the installed rclone through the storage backend, with a temporary local folder as the
// remote, so results can be compared with what lies on disk. RcloneFolderEnv plugs that setup into
// the shared contract suite. RcloneTest is the fixture for what is particular to rclone: its Make
// builds a backend from a chosen program and extra flags, and a shell script can stand in front of
// rclone to record its calls or stall some of them. The parsers for error text and progress are
// tested on plain strings instead. Several cases finish by checking that the operations folder is
// empty, which holds only once the calls and streams are done.
constexpr const char* kRclone = "/usr/bin/rclone";

// The extra text is appended directly after the newline that ends the type line, so it must
// consist of whole configuration lines.
store::Storage FolderRemote(const std::string& path, const std::string& extra = "") {
  store::Storage s;
  s.id = 1;
  s.name = "folder";
  s.type = "rclone";
  s.config = {{"config", "type = local\n" + extra}, {"path", path}};
  return s;
}

// The backend's root is data/t-root and the outer backend sees its parent, data. The operations
// folder lies beside data, not inside it, so working files never show up in a listing of either.
class RcloneFolderEnv final : public testing::ContractEnv {
 public:
  // Replaces both the folder and the manager, so each call starts from an empty directory. The
  // other methods dereference these two pointers and need Make to have run first.
  std::unique_ptr<Backend> Make() override {
    dir_ = std::make_unique<testutil::TempDir>();
    m_ = NewManager(
        nullptr, (dir_->path() / "ops").string(), [] { return kRclone; }, nullptr);
    // Only the parent is created. The backend therefore starts with a root folder that does not
    // exist yet.
    fs::create_directories(dir_->path() / "data");
    return Get(FolderRemote((dir_->path() / "data" / "t-root").string()));
  }
  std::unique_ptr<Backend> Outer() override { return Get(FolderRemote((dir_->path() / "data").string())); }
  std::string RootName() override { return "t-root"; }
  // Looks at the disk directly, past the backend. A missing file and one of zero bytes both give
  // false; only bytes already visible under the final name count as an upload in progress.
  std::optional<bool> UploadInProgress(const std::string& rel) override {
    struct stat sb;
    return ::stat((dir_->path() / "data" / "t-root" / rel).c_str(), &sb) == 0 && sb.st_size > 0;
  }
  std::string OpFolder() override { return (dir_->path() / "ops").string(); }

 private:
  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value; the caller then receives nullptr.
  std::unique_ptr<Backend> Get(const store::Storage& s) {
    auto b = m_->Get(s);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
    return b ? std::move(*b) : nullptr;
  }
  std::unique_ptr<testutil::TempDir> dir_;
  // Declared after dir_, so it is destroyed first, while the folder its operations live in still
  // exists.
  std::unique_ptr<Manager> m_;
};

using testing::ContractTest;
INSTANTIATE_TEST_SUITE_P(RcloneFolder, ContractTest,
                         ::testing::Values(testing::ContractParam{"rclone_folder",
                                                                  [] {
                                                                    // One environment object, built on first use, serves
                                                                    // the suite until the process ends. Fresh state
                                                                    // comes from Make, not from a new object.
                                                                    static RcloneFolderEnv env;
                                                                    return &env;
                                                                  }}),
                         [](const auto& info) { return info.param.name; });

// GoogleTest constructs a new fixture for each test, so the temporary folder, the recorded calls
// and the manager are not shared between tests.
class RcloneTest : public ::testing::Test {
 protected:
  // A program that records each call (arguments, configuration mode, environment) and then runs rclone.
  std::string Wrapper() {
    const fs::path w = tmp_.path() / "rclone-recording";
    fs::create_directories(tmp_.path() / "calls");
    // mktemp gives every call its own stem, so records cannot overwrite one another. Arguments go
    // one per line to .args, the octal permissions of the file named after --config to .mode, and
    // the environment to .env. All are written before rclone starts, while its configuration file
    // still exists. The final exec replaces the shell, so signals and the exit status are those of
    // rclone itself.
    testutil::WriteFile(w,
                        "#!/bin/sh\n"
                        "d=" +
                            (tmp_.path() / "calls").string() +
                            "\n"
                            "f=$(mktemp \"$d/call.XXXXXXXX\")\n"
                            "printf '%s\\n' \"$@\" > \"$f.args\"\n"
                            "prev=''; for a in \"$@\"; do [ \"$prev\" = --config ] && stat -c %a \"$a\" > "
                            "\"$f.mode\"; prev=\"$a\"; done\n"
                            "env > \"$f.env\"\n"
                            "exec /usr/bin/rclone \"$@\"\n");
    // The script is started as a program in rclone's place, so it needs the execute bit.
    fs::permissions(w, fs::perms::owner_all);
    return w.string();
  }
  // One recorded run; mode stays empty when the call had no --config argument.
  struct Call {
    std::vector<std::string> args;
    std::string mode;
    std::string env;
  };
  // Rebuilds the calls from their record files, ordered by the time each .args file was written.
  // That order is meaningful only for calls made one after another, not for overlapping ones.
  std::vector<Call> Calls() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "calls")) {
      // The files of one call share a stem, so picking a single extension counts each call once.
      if (e.path().extension() == ".args") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    std::vector<Call> out;
    for (const auto& f : files) {
      Call c;
      std::string text = testutil::ReadFile(f);
      std::string_view rest(text);
      // The script ends each argument with a newline, so "copy\nsrc\n" yields two entries and no
      // empty third one, while an argument that is itself empty is kept.
      while (!rest.empty()) {
        size_t lf = rest.find('\n');
        c.args.emplace_back(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? "" : rest.substr(lf + 1);
      }
      fs::path stem = f;
      stem.replace_extension();
      if (fs::exists(stem.string() + ".mode"))
        c.mode = TrimSpace(testutil::ReadFile(stem.string() + ".mode"));
      c.env = testutil::ReadFile(stem.string() + ".env");
      out.push_back(std::move(c));
    }
    return out;
  }
  // Keeps the manager in m_, so a test can still adjust it after the backend is made, as the
  // clean-up test does with the wait delay. A second call replaces that manager.
  std::unique_ptr<Backend> Make(std::string program, Manager::FlagsFn flags, const std::string& extra = "") {
    m_ = NewManager(
        nullptr, ops(), [program] { return program; }, std::move(flags));
    auto b = m_->Get(FolderRemote((tmp_.path() / "data").string(), extra));
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
    return b ? std::move(*b) : nullptr;
  }
  std::string ops() { return (tmp_.path() / "ops").string(); }
  // The iterator throws when the folder is missing, so an empty result means that the folder
  // exists and nothing was left in it.
  std::vector<std::string> OpsLeft() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ops())) out.push_back(e.path().filename());
    return out;
  }
  base::ContextPtr ctx() { return base::Background(); }

  testutil::TempDir tmp_;
  std::unique_ptr<Manager> m_;
};

// Compares complete argument lists, so an added, dropped or reordered flag fails here. The order
// matters: extra flags follow the built-in ones and can override them, and the operation's own
// limit follows both.
TEST_F(RcloneTest, CommandLinesEndWithTheExtraFlagsThenTheLimit) {
  auto b = Make(Wrapper(), [] { return std::vector<std::string>{"--contimeout", "9s"}; });
  const std::string root = (tmp_.path() / "data").string();
  auto log = tasklog::Logger::WithoutFile();
  Op op;
  op.log = log.get();
  op.bw_limit = "10M";
  auto src = base::StringReader("payload");
  ASSERT_TRUE(b->PutStream(ctx(), "a/p.bin", *src, &op).has_value());
  ASSERT_TRUE(b->List(ctx(), "a").has_value());
  testutil::WriteFile(tmp_.path() / "up" / "u.txt", "u");
  ASSERT_TRUE(b->UploadDir(ctx(), (tmp_.path() / "up").string(), "u", &op).has_value());
  ASSERT_TRUE(b->Download(ctx(), "a/p.bin", (tmp_.path() / "p.bin").string(), &op).has_value());
  ASSERT_TRUE(b->FindFiles(ctx(), "", "p.bin", 3).has_value());

  auto calls = Calls();
  // Five operations make six calls, because PutStream runs "lsjson --stat" before "rcat".
  ASSERT_EQ(calls.size(), 6u);
  for (auto& c : calls) {
    ASSERT_GE(c.args.size(), 2u);
    EXPECT_EQ(c.args[0], "--config");
    EXPECT_THAT(c.args[1], StartsWith(ops() + "/op-"));
    // The configuration can hold passwords, so only its owner may read or write it.
    EXPECT_EQ(c.mode, "600");
    // The newlines on both sides make this a match of one whole line of the environment.
    EXPECT_THAT(c.env, HasSubstr("\nRCLONE_CONFIG_PASS=\n"));
    // The path differs on every run; a fixed word in its place lets the lists below be compared
    // exactly.
    c.args[1] = "CFG";
  }
  // The shared ending of commands that move data: retries, statistics, the extra flags, then the
  // limit from op. The lsjson calls carry only the retries and the extra flags, even the one made
  // on behalf of an upload that has a limit.
  const std::vector<std::string> transfer_tail = {
      "--retries",         "3",      "--low-level-retries", "10", "--stats",   "20s", "--stats-one-line",
      "--stats-log-level", "NOTICE", "--contimeout",        "9s", "--bwlimit", "10M"};
  // Takes head by value, so it extends a copy and leaves the shared tail as it was for the next
  // comparison.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // An upload first looks at what stands under its name (a failed one removes only what it made).
  EXPECT_THAT(calls[0].args, ElementsAreArray(std::vector<std::string>{
                                 "--config", "CFG", "lsjson", "--stat", "brevane:" + root + "/a/p.bin",
                                 "--retries", "3", "--low-level-retries", "10", "--contimeout", "9s"}));
  EXPECT_THAT(
      calls[1].args,
      ElementsAreArray(with({"--config", "CFG", "rcat", "brevane:" + root + "/a/p.bin"}, transfer_tail)));
  EXPECT_THAT(calls[2].args, ElementsAreArray(std::vector<std::string>{
                                 "--config", "CFG", "lsjson", "brevane:" + root + "/a", "--retries", "3",
                                 "--low-level-retries", "10", "--contimeout", "9s"}));
  EXPECT_THAT(calls[3].args,
              ElementsAreArray(with({"--config", "CFG", "copy", (tmp_.path() / "up").string(),
                                     "brevane:" + root + "/u", "--transfers", "4", "--checkers", "8"},
                                    transfer_tail)));
  // A single file is fetched with copyto, whose last path names the target file itself; copy would
  // treat it as a folder.
  EXPECT_THAT(calls[4].args,
              ElementsAreArray(with({"--config", "CFG", "copyto", "brevane:" + root + "/a/p.bin",
                                     (tmp_.path() / "p.bin").string(), "--multi-thread-streams", "4"},
                                    transfer_tail)));
  // An empty start folder gives the root without a trailing slash, and the depth argument 3
  // arrives as --max-depth 3.
  EXPECT_THAT(calls[5].args, ElementsAreArray(std::vector<std::string>{
                                 "--config", "CFG", "lsjson", "brevane:" + root, "--recursive",
                                 "--files-only", "--include", "p.bin", "--max-depth", "3", "--fast-list",
                                 "--retries", "3", "--low-level-retries", "10", "--contimeout", "9s"}));
  // A stream may be spooled by rclone only into a private folder of the call, which goes with it.
  EXPECT_THAT(calls[1].env, HasSubstr("\nTMPDIR=" + ops() + "/op-"));
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());
}

// Of 20 lines the last six, 15 to 20, are joined with " | ". Output of nothing but white space
// adds neither text nor a colon, a "\r\n" ending is stripped, and the kind of the original error
// survives the rewrite.
TEST_F(RcloneTest, ErrorTextKeepsTheLastSixLines) {
  std::string tail;
  for (int i = 1; i <= 20; ++i) tail += fmt::format("line {}\n", i);
  base::Error exit(base::ErrorKind::kToolFailed, "exit status 3");
  EXPECT_EQ(rcloneErr(exit, tail).Message(),
            "rclone: exit status 3: line 15 | line 16 | line 17 | line 18 | line 19 | line 20");
  EXPECT_EQ(rcloneErr(exit, "  \n ").Message(), "rclone: exit status 3");
  EXPECT_EQ(rcloneErr(exit, "only\r\n").Message(), "rclone: exit status 3: only");
  EXPECT_TRUE(rcloneErr(exit, tail).Is(base::ErrorKind::kToolFailed));

  // The text is 10000 letters plus the 11 bytes of "\nlast line\n". The buffer keeps the final
  // 4096 bytes, that is 4085 letters and those 11, and String drops the closing newline, leaving
  // 4095.
  TailBuffer t(4096);
  std::string big(10000, 'a');
  ASSERT_TRUE(t.Write(base::AsBytes(big + "\nlast line\n")).has_value());
  EXPECT_EQ(t.String().size(), 4096u - 1);
  EXPECT_THAT(t.String(), ::testing::EndsWith("a\nlast line"));
}

// Not-found is recognised by the wording alone and regardless of case: the "permission denied"
// error has the same kind, kToolFailed, and must not match. A status without an error is not a
// not-found either.
TEST_F(RcloneTest, NotFoundAndProgressReading) {
  for (const char* yes : {"rclone: exit status 3: directory not found", "object Not Found",
                          "x is a directory or doesn't exist", "stat: no such file or directory"}) {
    EXPECT_TRUE(isNotFound(base::Error(base::ErrorKind::kToolFailed, yes))) << yes;
  }
  EXPECT_FALSE(isNotFound(base::Error(base::ErrorKind::kToolFailed, "permission denied")));
  EXPECT_FALSE(isNotFound(base::Status{}));
  // A percentage counts only between commas, with blanks or a tab allowed before it, and the last
  // one in the block wins: ", 7%,  , 8%," gives 8. The dash rclone prints before it knows a total
  // gives no value, and neither does 1234%.
  struct Case {
    std::string block;
    std::optional<int> pct;
  } cases[] = {
      {"2024/01/01 NOTICE:    1.2 GiB / 2 GiB, 61%, 100 MiB/s, ETA 10s\n", 61},
      {"a, 5%, b\nc,100%, d", 100},
      {"x, 1234%, y", std::nullopt},
      {"no numbers%, here", std::nullopt},
      {"Transferred: 0 B / 0 B, -, 0 B/s", std::nullopt},
      {", 7%,  , 8%,", 8},
      {",\t42%,", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(lastProgress(c.block), c.pct) << c.block;
}

// At 1 MiB per second the 3 MiB file takes about three seconds, long enough for several one-second
// reports. The -v flag raises the verbosity.
TEST_F(RcloneTest, ProgressAndDiagnosticsReachTheTaskLog) {
  // rclone's statistics every second instead of every 20, so that a short, throttled copy shows them.
  auto b = Make(kRclone, [] { return std::vector<std::string>{"--stats", "1s", "-v"}; });
  testutil::WriteFile(tmp_.path() / "up" / "big.bin", testing::RandomBytes(3 << 20, 9));
  auto log = tasklog::Logger::WithoutFile();
  std::vector<int> seen;
  std::mutex mu;
  Op op;
  op.log = log.get();
  op.bw_limit = "1M";
  // The callback may run on another thread than the test, hence the lock. The reads further down
  // take none, relying on UploadDir having returned.
  op.on_progress = [&](int pct) {
    std::lock_guard lock(mu);
    seen.push_back(pct);
  };
  auto st = b->UploadDir(ctx(), (tmp_.path() / "up").string(), "dst", &op);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(seen.empty());
  for (int p : seen) EXPECT_LE(p, 100);
  bool rclone_line = false;
  for (const auto& line : log->Tail(60)) rclone_line = rclone_line || line.starts_with("[rclone] ");
  EXPECT_TRUE(rclone_line);
}

// At 200 KiB per second the 4 MiB file needs about 20 seconds. Returning within 10 shows that the
// cancel after half a second stopped the transfer, and the message must be that of the context,
// not rclone's exit status.
TEST_F(RcloneTest, CancelledUploadGivesTheContextErrorAndCleansUp) {
  auto b = Make(kRclone, nullptr);
  testutil::WriteFile(tmp_.path() / "up" / "big.bin", testing::RandomBytes(4 << 20, 5));
  Op op;
  op.bw_limit = "200k";
  auto task = base::WithCancel(base::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    task->Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto st = b->UploadDir(task, (tmp_.path() / "up").string(), "dst", &op);
  // Joined before the first ASSERT, because an early return with a joinable thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());
}

// A program that runs rclone, except that the clean-up of a failed upload never answers: every
// "deletefile", and every "lsjson --stat" after the first, hangs until it is killed, after leaving
// the file "cleanup" in dir.
std::string HangingCleanup(const fs::path& dir) {
  // The first "lsjson --stat" must get through, being the look before the upload; a counter kept
  // in the file "stats" makes the second one hang. The spaces around $* let a pattern match a
  // whole word at either end of the line. The marker is touched before the sleep, so a test can
  // see that the clean-up has begun, and exec makes the sleeper the very process that gets killed.
  const fs::path w = dir / "rclone-hanging-cleanup";
  testutil::WriteFile(w,
                      "#!/bin/sh\n"
                      "d=" + dir.string() + "\n"
                      "case \" $* \" in\n"
                      "  *' deletefile '*) touch \"$d/cleanup\"; exec sleep 600 ;;\n"
                      "  *' lsjson --stat '*)\n"
                      "    n=$(cat \"$d/stats\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$d/stats\"\n"
                      "    [ $n -ge 2 ] && { touch \"$d/cleanup\"; exec sleep 600; } ;;\n"
                      "esac\n"
                      "exec /usr/bin/rclone \"$@\"\n");
  fs::permissions(w, fs::perms::owner_all);
  return w.string();
}

// However long the storage takes to answer the clean-up of a failed upload, a cancelled task gets
// its answer within the wait delay; the upload still reports why it failed.
TEST_F(RcloneTest, CleanupAfterAFailedUploadNeverHoldsACancelledCaller) {
  using namespace std::chrono_literals;
  auto b = Make(HangingCleanup(tmp_.path()), nullptr);
  // Far shorter than the 600 seconds the script sleeps. The limit of 5 seconds in the checks below
  // leaves room for a slow machine and would still expose a caller that waits for the storage.
  m_->SetWaitDelay(300ms);
  const fs::path cleanup = tmp_.path() / "cleanup";
  // Without this the second upload would hang at its first look, as the counter would already
  // stand past 1, and the old marker would trigger the second canceller at once.
  auto reset = [&] {
    fs::remove(tmp_.path() / "stats");
    fs::remove(cleanup);
  };
  using Clock = std::chrono::steady_clock;

  // Cancelled while the stream runs: the clean-up gets the wait delay, no more.
  {
    auto task = base::WithCancel(base::Background());
    testing::BlockingReader src(task, 2 << 20);
    // Written by the canceller and read only after join, which orders the two accesses without a
    // lock.
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      while (!src.started_.load()) std::this_thread::sleep_for(5ms);
      cancelled_at = Clock::now();
      task->Cancel();
    });
    auto st = b->PutStream(task, "c/cancelled.bin", src, nullptr);
    // Taken before the join, so that waiting for the canceller is not counted as time spent in
    // PutStream.
    auto returned_at = Clock::now();
    canceller.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled)) << st.error().Message();
    EXPECT_LT(returned_at - cancelled_at, 5s);
  }
  reset();

  // Failed on its own, then cancelled while the clean-up waits for the storage.
  {
    // Here the source fails by itself, and the cancel waits for the marker file, so it strikes
    // while the clean-up hangs.
    auto task = base::WithCancel(base::Background());
    testing::FailingReader src(3 << 20, "disk on fire");
    // Lets the canceller stop if the upload returns without a clean-up ever starting; otherwise
    // the join would wait forever.
    std::atomic<bool> done{false};
    Clock::time_point cancelled_at = Clock::now() + 24h;
    std::thread canceller([&] {
      while (!done.load() && !fs::exists(cleanup)) std::this_thread::sleep_for(5ms);
      cancelled_at = Clock::now();
      task->Cancel();
    });
    auto st = b->PutStream(task, "c/failed.bin", src, nullptr);
    auto returned_at = Clock::now();
    done.store(true);
    canceller.join();
    ASSERT_FALSE(st.has_value());
    // The task is cancelled by now, yet the result must still name the reader's own failure, which
    // came first.
    EXPECT_THAT(st.error().Message(), StartsWith("stream aborted: "));
    EXPECT_THAT(st.error().Message(), HasSubstr("disk on fire"));
    EXPECT_LT(returned_at - cancelled_at, 5s);
  }
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());
}

// The same missing folder is treated in two ways: a listing turns it into an empty result, while a
// size must fail, since zero would look like an existing empty folder.
TEST_F(RcloneTest, DirSizeOfMissingFolderIsAnErrorWhileListingIsEmpty) {
  auto b = Make(kRclone, nullptr);
  auto l = b->List(ctx(), "missing");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(l->empty());
  auto n = b->DirSize(ctx(), "missing");
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error().Message(), StartsWith("rclone: "));
  EXPECT_THAT(n.error().Message(), HasSubstr("directory not found"));
}

TEST_F(RcloneTest, TestMessageWithAndWithoutSpaceFigures) {
  auto b = Make(kRclone, nullptr);
  auto msg = b->Test(ctx());
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  EXPECT_THAT(*msg, StartsWith("Write/read/delete OK — "));
  EXPECT_THAT(*msg, HasSubstr(" free / "));
  // Disabling About in rclone stands for a remote that cannot report its space. The check itself
  // must still succeed, with the figures left out of its message.
  auto no_about = Make(kRclone, [] { return std::vector<std::string>{"--disable", "About"}; });
  msg = no_about->Test(ctx());
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  EXPECT_EQ(*msg, "Write/read/delete OK");
  EXPECT_FALSE(no_about->About(ctx()).has_value());
}

TEST_F(RcloneTest, AStreamOutlivesItsBackend) {
  auto b = Make(kRclone, nullptr);
  const std::string data = testing::RandomBytes(2 << 20, 11);
  auto src = base::StringReader(data);
  ASSERT_TRUE(b->PutStream(ctx(), "f.bin", *src, nullptr).has_value());
  auto r = b->Open(ctx(), "f.bin");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // From here the stream has to keep alive whatever it uses, including its running rclone and the
  // operation folder, which must be gone after Close.
  b.reset();
  auto got = base::ReadAll(**r);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 2 MiB strings.
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE((*r)->Close().has_value());
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());
}

// The password exists in two forms, as typed and as obscured for the rclone configuration, and
// either may turn up in rclone's output. Both are put into a tail by hand, and the resulting
// message must hide both.
TEST_F(RcloneTest, SecretsAreMaskedInErrors) {
  m_ = NewManager(
      nullptr, ops(), [] { return kRclone; }, nullptr);
  store::Storage s;
  s.type = "sftp";
  s.config = {{"host", "h"}, {"user", "u"}, {"pass", "hunter2-secret"}};
  auto b = m_->Get(s);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The cast is unchecked and relies on the manager returning an RcloneBackend for the sftp type.
  auto& shared = static_cast<RcloneBackend*>(b->get())->shared();
  const std::string obscured = shared.Section().at("pass");
  TailBuffer tail(4096);
  ASSERT_TRUE(tail.Write(base::AsBytes("failed with hunter2-secret and " + obscured + "\n")).has_value());
  const std::string msg =
      shared.Failure(base::Error(base::ErrorKind::kToolFailed, "exit status 1"), tail).Message();
  EXPECT_THAT(msg, ::testing::Not(HasSubstr("hunter2-secret")));
  EXPECT_THAT(msg, ::testing::Not(HasSubstr(obscured)));
  EXPECT_THAT(msg, HasSubstr("******"));
}

}  // namespace
}  // namespace brevane::storage
