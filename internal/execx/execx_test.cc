#include "internal/execx/execx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/testutil.h"

namespace brevane::execx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// True once the process is gone or a zombie (in a container nobody may reap orphans); waits at most
// ten seconds.
bool EventuallyGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    const std::string line = testutil::ReadProcFile(fmt::format("/proc/{}/stat", pid));
    if (line.empty()) return true;
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string ReadToEnd(base::Reader& r) {
  auto all = base::ReadAll(r);
  EXPECT_TRUE(all.has_value());
  return all.value_or("");
}

// A writer that fails after taking the first write, like a sink whose upload broke.
class FailingWriter final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte>) override {
    if (writes_++ == 0) return base::Ok();
    return base::Fail(base::ErrorKind::kIo, "upload failed");
  }

 private:
  int writes_ = 0;
};

TEST(SplitArgsTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  \t \n ", {}},
      {"--a  --b", {"--a", "--b"}},
      {"--where=\"id > 5\"", {"--where=id > 5"}},
      {"\"\"", {""}},
      {"x '' y", {"x", "", "y"}},
      {"\"open to the end", {"open to the end"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'it\"s' \"don't\"", {"it\"s", "don't"}},
      {"back\\slash stays", {"back\\slash", "stays"}},
      {"cr\rstays\nsplit", {"cr\rstays", "split"}},
      {"caf\xc3\xa9 \xe2\x82\xac", {"caf\xc3\xa9", "\xe2\x82\xac"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitArgs(c.text), c.want) << c.text;
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"prog", {"a", "b c", "it's"}, "prog a 'b c' 'it'\\''s'"},
      {"prog", {""}, "prog ''"},
      {"my prog", {"--x=1"}, "my prog --x=1"},
      {"p",
       {"$HOME", "a;b", "a&b", "a|b", "<in", ">out", "*", "?", "(x)", "tab\there", "\"q\""},
       "p '$HOME' 'a;b' 'a&b' 'a|b' '<in' '>out' '*' '?' '(x)' 'tab\there' '\"q\"'"},
      {"p", {"plain-arg_1.2/x=y,z"}, "p plain-arg_1.2/x=y,z"},
      {"p", {}, "p"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.program, c.args), c.want);
}

TEST(ShellTest, RunsThroughTheSystemShellWithEnvironmentFolderAndStreams) {
  testutil::TempDir dir;
  auto cmd = Shell(base::Background(), "echo \"$BREVANE_JOB:$HOOK_ONLY\"; pwd; echo oops >&2; cat");
  EXPECT_EQ(cmd->Program(), "/bin/sh");
  EXPECT_EQ(cmd->Args(), (std::vector<std::string>{"-c", cmd->Args()[1]}));
  std::vector<std::string> env = Environ();
  env.push_back("BREVANE_JOB=nightly");
  env.push_back("HOOK_ONLY=first");
  env.push_back("HOOK_ONLY=second");  // a later entry wins
  cmd->SetEnv(env);
  cmd->SetDir(dir.str());
  auto in = base::StringReader("from stdin\n");
  base::StringWriter out, err;
  cmd->SetStdin(in.get());
  cmd->SetStdout(&out);
  cmd->SetStderr(&err);
  ASSERT_TRUE(cmd->Run());
  EXPECT_EQ(out.str,
            fmt::format("nightly:second\n{}\nfrom stdin\n", std::filesystem::canonical(dir.path()).string()));
  EXPECT_EQ(err.str, "oops\n");
  EXPECT_EQ(cmd->ExitCode(), 0);
}

TEST(ShellTest, InheritsTheEnvironmentWhenNoneIsSet) {
  ASSERT_EQ(::setenv("EXECX_TEST_INHERITED", "yes it is", 1), 0);
  auto cmd = Shell(base::Background(), "printf %s \"$EXECX_TEST_INHERITED\"");
  base::StringWriter out;
  cmd->SetStdout(&out);
  ASSERT_TRUE(cmd->Run());
  EXPECT_EQ(out.str, "yes it is");
  ::unsetenv("EXECX_TEST_INHERITED");
}


// The server's own secrets stay in the server: neither an inherited environment, nor one built from
// Environ() with a job's extra entries, nor one that names them outright hands them to a child.
TEST(CmdTest, ChildEnvironmentHoldsNoServerSecret) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"BREVANE_MASTER_KEY", "bWFzdGVyLWtleS1tYXN0ZXIta2V5LW1hc3Rlci1rZXk="},
      {"BREVANE_PASSPHRASE", "decode-passphrase"},
      {"BREVANE_AGENT_KEY", "agent-key-value"},
      {"BREVANE_MCP_TOKEN", "mcp-token-value"},
      {"BREVANE_SOMETHING_SECRET", "another-secret"},
  };
  for (const auto& [k, v] : secrets) ASSERT_EQ(::setenv(k.c_str(), v.c_str(), 1), 0);
  ASSERT_EQ(::setenv("BREVANE_DATA_DIR", "/srv/brevane", 1), 0);
  ASSERT_EQ(::setenv("BREVANE_UPDATE_PUBLIC_KEY", "public-key", 1), 0);

  auto run = [](std::unique_ptr<Cmd> cmd) {
    base::StringWriter out;
    cmd->SetStdout(&out);
    EXPECT_TRUE(cmd->Run());
    return out.str;
  };
  std::vector<std::string> envs;
  envs.push_back(run(std::make_unique<Cmd>(base::Background(), "/usr/bin/env")));  // inherited
  {
    auto cmd = Shell(base::Background(), "env");  // a hook with its variables
    auto env = Environ();
    env.push_back("BREVANE_RUN_ID=42");
    cmd->SetEnv(env);
    envs.push_back(run(std::move(cmd)));
  }
  {
    auto cmd = std::make_unique<Cmd>(base::Background(), "/usr/bin/env");
    cmd->SetEnv({"PATH=/usr/bin:/bin", "BREVANE_MASTER_KEY=explicit"});
    envs.push_back(run(std::move(cmd)));
  }
  for (const auto& env : envs) {
    for (const auto& [k, v] : secrets) {
      EXPECT_EQ(env.find(k + "="), std::string::npos) << k;
      EXPECT_EQ(env.find(v), std::string::npos) << k;
    }
    EXPECT_EQ(env.find("explicit"), std::string::npos);
  }
  EXPECT_THAT(envs[0], HasSubstr("\nBREVANE_DATA_DIR=/srv/brevane\n"));
  EXPECT_THAT(envs[0], HasSubstr("BREVANE_UPDATE_PUBLIC_KEY=public-key\n"));
  EXPECT_THAT(envs[1], HasSubstr("BREVANE_RUN_ID=42\n"));
  EXPECT_THAT(envs[2], HasSubstr("PATH=/usr/bin:/bin\n"));
  for (const auto& kv : Environ()) EXPECT_FALSE(kv.starts_with("BREVANE_MASTER_KEY=")) << kv;

  for (const auto& [k, v] : secrets) ::unsetenv(k.c_str());
  ::unsetenv("BREVANE_DATA_DIR");
  ::unsetenv("BREVANE_UPDATE_PUBLIC_KEY");
}

TEST(CmdTest, SecretVariableNames) {
  for (const char* name : {"BREVANE_MASTER_KEY", "BREVANE_PASSPHRASE", "BREVANE_AGENT_KEY", "BREVANE_MCP_TOKEN",
                           "BREVANE_TOKEN", "BREVANE_X_PASSWORD", "BREVANE_X_SECRET"}) {
    EXPECT_TRUE(IsSecretEnv(name)) << name;
  }
  for (const char* name : {"BREVANE_DATA_DIR", "BREVANE_TLS_KEY", "BREVANE_UPDATE_PUBLIC_KEY",
                           "BREVANE_MCP_TOKEN_FILE", "BREVANE_RUN_ID", "MASTER_KEY", "PATH", "MYSQL_PWD"}) {
    EXPECT_FALSE(IsSecretEnv(name)) << name;
  }
}
TEST(CmdTest, FailuresReadLikeExitStatuses) {
  struct Case {
    std::string command;
    std::string want;
    int code;
  };
  const Case cases[] = {
      {"exit 3", "exit status 3", 3},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -KILL $$", "signal: killed", -1},
  };
  for (const Case& c : cases) {
    auto cmd = Shell(base::Background(), c.command);
    auto st = cmd->Run();
    ASSERT_FALSE(st) << c.command;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kToolFailed));
    EXPECT_EQ(cmd->ExitCode(), c.code);
  }
}

TEST(CmdTest, StartErrors) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "not-exec", "#!/bin/sh\n");
  {
    Cmd cmd(base::Background(), "brevane-no-such-program-x");
    auto st = cmd.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "exec: \"brevane-no-such-program-x\": executable file not found in $PATH");
    EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kNotFound));
  }
  {
    Cmd cmd(base::Background(), (dir / "not-exec").string());
    auto st = cmd.Start();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("permission denied"));
  }
  {
    // Passes the lookup but the exec refuses it; the failed child is reaped.
    testutil::WriteFile(dir / "garbage", std::string("\x01\x02\x03\x04 not a program\n"));
    std::filesystem::permissions(dir / "garbage", std::filesystem::perms::owner_all);
    Cmd cmd(base::Background(), (dir / "garbage").string());
    auto st = cmd.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              fmt::format("fork/exec {}: exec format error", (dir / "garbage").string()));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  {
    Cmd cmd(base::Background(), "true");
    cmd.SetDir((dir / "missing").string());
    auto st = cmd.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              fmt::format("chdir {}: no such file or directory", (dir / "missing").string()));
  }
  {
    auto ctx = base::WithCancel(base::Background());
    ctx->Cancel();
    testutil::TempDir marker;
    auto cmd = Shell(ctx, fmt::format("touch {}/ran", marker.str()));
    auto st = cmd->Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
    EXPECT_FALSE(std::filesystem::exists(marker / "ran"));
  }
  {
    Cmd cmd(base::Background(), "true");
    auto st = cmd.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "exec: not started");
  }
}

// The fault this guards against: a hook that started a background job survives its cancelled task.
TEST(CmdTest, CancelKillsTheShellAndEverythingItStarted) {
  auto ctx = base::WithCancel(base::Background());
  auto cmd = Shell(ctx, "sleep 300 & echo $!; sleep 300; echo never");
  auto out = cmd->StdoutPipe();
  ASSERT_TRUE(out);
  base::StringWriter err;
  cmd->SetStderr(&err);     // a copied stream that the grandchild holds open too
  cmd->SetWaitDelay(120s);  // so a surviving grandchild would show as a hang, not pass unseen
  ASSERT_TRUE(cmd->Start());
  std::string first;
  char c;
  std::span<std::byte> one(reinterpret_cast<std::byte*>(&c), 1);
  while (true) {
    auto n = (*out)->Read(one);
    ASSERT_TRUE(n && *n == 1);
    if (c == '\n') break;
    first += c;
  }
  pid_t grandchild = std::stoi(first);
  ASSERT_TRUE(Alive(grandchild));
  ctx->Cancel();
  auto st = cmd->Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Message();
  EXPECT_TRUE(EventuallyGone(grandchild));
  EXPECT_EQ(ReadToEnd(**out), "");  // "never" was never printed
}

TEST(CmdTest, DeadlineEndsTheChildWithTheDeadlineError) {
  auto ctx = base::WithTimeout(base::Background(), 50ms);
  Cmd cmd(ctx, "sleep", {"300"});
  auto st = cmd.Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
}

TEST(CmdTest, WaitDelayReleasesTheCallerWhenADescendantHoldsTheOutput) {
  auto cmd = Shell(base::Background(), "sleep 300 & echo started");
  base::StringWriter out;
  cmd->SetStdout(&out);
  cmd->SetWaitDelay(300ms);
  ASSERT_TRUE(cmd->Start());
  pid_t group = cmd->Pid();
  auto st = cmd->Wait();
  ::kill(-group, SIGKILL);  // the background sleep is still in the child's group
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("output streams were still open 300ms later"));
  EXPECT_EQ(out.str, "started\n");
}

TEST(CmdTest, OneWriterForBothStreamsKeepsTheirOrder) {
  auto cmd = Shell(base::Background(), "echo a; echo b >&2; echo c; echo d >&2");
  base::StringWriter both;
  cmd->SetStdout(&both);
  cmd->SetStderr(&both);
  ASSERT_TRUE(cmd->Run());
  EXPECT_EQ(both.str, "a\nb\nc\nd\n");
}

TEST(CmdTest, FailingWriterStopsTheChildAndIsReported) {
  // `yes` never ends on its own: only a broken pipe stops it.
  Cmd cmd(base::Background(), "yes");
  FailingWriter w;
  cmd.SetStdout(&w);
  auto st = cmd.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "upload failed");
}

TEST(CmdTest, InputLargerThanTheChildReadsDoesNotKillThisProcess) {
  // head exits after ten bytes; the rest of the input meets a closed pipe (SIGPIPE stays ours).
  Cmd cmd(base::Background(), "head", {"-c", "10"});
  auto in = base::StringReader(std::string(8 << 20, 'x'));
  base::StringWriter out;
  cmd.SetStdin(in.get());
  cmd.SetStdout(&out);
  ASSERT_TRUE(cmd.Run());
  EXPECT_EQ(out.str, std::string(10, 'x'));
}

TEST(CmdTest, PipesStreamLargeDataBothWays) {
  Cmd cmd(base::Background(), "cat");
  auto in = cmd.StdinPipe();
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(cmd.Start());
  std::string data;
  for (int i = 0; data.size() < (4 << 20); ++i) data += fmt::format("line {}\n", i);
  std::thread writer([&] {
    EXPECT_TRUE(base::WriteString(**in, data));
    EXPECT_TRUE((*in)->Close());
  });
  std::string got = ReadToEnd(**out);
  writer.join();
  ASSERT_TRUE(cmd.Wait());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A dump writes its output in 4 KiB pieces, now and then pausing; every byte must arrive in order
// however the reading side batches them, and a long output gets the large pipe.
TEST(CmdTest, BulkOutputInSmallPiecesArrivesWhole) {
  const char* script = R"(
import fcntl, os, sys, time
for i in range(3072):
    os.write(1, (b"%07d" % i) * 585 + b"\n")
    if i % 256 == 0:
        time.sleep(0.003)
for _ in range(500):
    size = fcntl.fcntl(1, 1032)  # F_GETPIPE_SZ
    if size >= 1 << 20:
        break
    time.sleep(0.01)
os.write(1, b"pipe %d\n" % size)
)";
  Cmd cmd(base::Background(), "/usr/bin/python3", {"-c", script});
  base::StringWriter out;
  cmd.SetStdout(&out);
  auto st = cmd.Run();
  ASSERT_TRUE(st) << st.error().Message();
  std::string want;
  for (int i = 0; i < 3072; ++i) {
    std::string piece = fmt::format("{:07d}", i);
    for (int k = 0; k < 585; ++k) want += piece;
    want += '\n';
  }
  want += "pipe 1048576\n";
  EXPECT_EQ(out.str.size(), want.size());
  EXPECT_TRUE(out.str == want) << out.str.substr(out.str.size() > 40 ? out.str.size() - 40 : 0);
}

// Hands out a text in pieces of uneven sizes (as a line-by-line rewriter does), however large
// the reads asked for.
class UnevenReader final : public base::Reader {
 public:
  explicit UnevenReader(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    static constexpr size_t kSizes[] = {1, 700, 65536, 13, 200000, 4096, 31};
    size_t n = std::min({buf.size(), text_.size() - off_, kSizes[turn_++ % std::size(kSizes)]});
    std::memcpy(buf.data(), text_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t off_ = 0, turn_ = 0;
};

// A database client reads its input in small pieces and now and then waits for the server; a long
// input gets the large pipe, and every byte arrives in order whatever the pauses on either side.
TEST(CmdTest, BulkInputArrivesWholeThroughAGrownPipe) {
  const char* script = R"(
import fcntl, os, sys, time
n = 0
size = 0
while True:
    b = os.read(0, 4096)
    if not b:
        break
    os.write(1, b)
    n += 1
    if n % 512 == 0:
        time.sleep(0.003)
    if n % 64 == 0:
        size = max(size, fcntl.fcntl(0, 1032))  # F_GETPIPE_SZ
sys.stderr.write("pipe %d\n" % size)
)";
  std::string data;
  for (int i = 0; data.size() < (12 << 20); ++i) data += fmt::format("INSERT INTO t VALUES ({});\n", i);
  UnevenReader in(data);
  Cmd cmd(base::Background(), "/usr/bin/python3", {"-c", script});
  base::StringWriter out, err;
  cmd.SetStdin(&in);
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.str.size(), data.size());
  EXPECT_TRUE(out.str == data);
  EXPECT_EQ(err.str, "pipe 1048576\n");
}

TEST(CmdTest, WritingToAChildThatQuitFailsWithoutKillingThisProcess) {
  Cmd cmd(base::Background(), "true");
  auto in = cmd.StdinPipe();
  ASSERT_TRUE(in);
  ASSERT_TRUE(cmd.Run());
  auto st = base::WriteString(**in, std::string(1 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("broken pipe"));
}

TEST(CmdTest, ChildGetsItsOwnGroupAndCleanSignalState) {
  // Ignored and blocked signals of this process must not reach the child: a shell pipeline needs
  // SIGPIPE at its default, and a blocked SIGTERM would make the child unkillable by it.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Cmd cmd(base::Background(), "cat", {"/proc/self/stat", "/proc/self/status"});
  base::StringWriter out;
  cmd.SetStdout(&out);
  auto st = cmd.Run();
  sigaction(SIGPIPE, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(st);

  // /proc/self/stat: pid (comm) state ppid pgrp ...
  std::string stat = out.str.substr(0, out.str.find('\n'));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, cmd.Pid());
  auto mask_of = [&](const std::string& key) {
    size_t at = out.str.find(key + ":\t");
    EXPECT_NE(at, std::string::npos) << key;
    return at == std::string::npos ? ~0ull
                                   : std::stoull(out.str.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigBlk"), 0u);
  // The C library's own real-time signals (32 and 33) are its business; the standard ones must all
  // be at their defaults.
  EXPECT_EQ(mask_of("SigIgn") & 0x7fffffffull, 0u);
}

TEST(CmdTest, DestroyingAStartedCmdKillsAndReapsTheChild) {
  pid_t pid;
  {
    Cmd cmd(base::Background(), "sleep", {"300"});
    ASSERT_TRUE(cmd.Start());
    pid = cmd.Pid();
    ASSERT_TRUE(Alive(pid));
  }
  EXPECT_FALSE(Alive(pid));  // killed and reaped: not even a zombie is left
}

// The fault this guards against: a server killed outright (SIGKILL, a crash) left its children
// running on their own, an upload going on with nobody to record it.
TEST(CmdTest, ChildDiesWithItsParentProcess) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The stand-in server: starts a long child, says which, and waits to be killed.
    ::close(p[0]);
    auto* cmd = new Cmd(base::Background(), "sleep", {"300"});  // never destroyed: only the kill ends it
    pid_t child = cmd->Start() ? cmd->Pid() : -1;
    (void)!::write(p[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(p[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(p[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(p[0]);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Alive(child));
  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  bool gone = EventuallyGone(child);
  EXPECT_TRUE(gone) << "the child outlived its killed parent";
  if (!gone) ::kill(child, SIGKILL);
}

// The kernel sends the parent-death signal when the thread that made the child ends; a command
// started on a thread that ends before it must still run to its end.
TEST(CmdTest, ChildOutlivesTheThreadThatStartedIt) {
  auto cmd = Shell(base::Background(), "sleep 0.3; echo done");
  base::StringWriter out;
  cmd->SetStdout(&out);
  bool started = false;
  std::thread([&] { started = cmd->Start().has_value(); }).join();
  ASSERT_TRUE(started);
  auto st = cmd->Wait();
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  EXPECT_EQ(out.str, "done\n");
}

// A process made with fork after children were started can start children of its own.
TEST(CmdTest, ForkedProcessStartsChildren) {
  Cmd first(base::Background(), "true");
  ASSERT_TRUE(first.Run());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Cmd cmd(base::Background(), "sh", {"-c", "exit 7"});
    (void)cmd.Run();
    ::_exit(cmd.ExitCode() == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(CmdTest, ManyConcurrentCommandsUnderOneContext) {
  auto ctx = base::WithCancel(base::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto cmd = Shell(ctx, fmt::format("echo {}", i));
      base::StringWriter out;
      cmd->SetStdout(&out);
      if (cmd->Run() && out.str == fmt::format("{}\n", i)) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
}

TEST(LookPathTest, FindsProgramsOnThePath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(LookPath("/bin/sh"));
  EXPECT_FALSE(LookPath(""));
  EXPECT_FALSE(LookPath("/nonexistent/prog"));
}

}  // namespace
}  // namespace brevane::execx
