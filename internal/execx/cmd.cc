#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/execx/execx.h"
#include "internal/execx/spawn.h"

extern char** environ;

namespace brevane::execx {
namespace {

using base::ErrnoText;

base::ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT:
      return base::ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return base::ErrorKind::kPermission;
    default:
      return base::ErrorKind::kIo;
  }
}

base::Error OsError(std::string_view what, int err) {
  return base::Error(KindOf(err), fmt::format("{}: {}", what, ErrnoText(err)));
}

// Copying a child's output. A child that streams a lot (a dump) writes it in small pieces (4 KiB
// from the C library's buffer), and each piece that finds the reading side asleep costs the child a
// wake-up of this process: at a hundred MB/s that is a good part of the child's own time. Once a
// child has written kBulkAfter bytes, its pipe grows to kBulkPipe and is read in large pieces with
// a short pause after a read that found it mostly empty. Input fed to a child (a load into a
// database client) works the same way round: after kBulkAfter bytes its pipe grows, reads from the
// source get as large as the pipe, and a write that found the pipe full is followed by a short
// pause instead of a write of one page at each of the child's reads.
constexpr size_t kReadSize = 64 * 1024;
constexpr int64_t kBulkAfter = 4 << 20;
constexpr int kBulkPipe = 1 << 20;
constexpr int kBulkPauseMs = 2;

// Descriptors 0 to 2 may be free in a daemon; the ones given to a child must not collide with them.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

base::Status MakePipe(int (&p)[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(OsError("pipe", errno));
  p[0] = AboveStdio(p[0]);
  p[1] = AboveStdio(p[1]);
  if (p[0] < 0 || p[1] < 0) {
    int err = errno;
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    return base::Fail(OsError("pipe", err));
  }
  return base::Ok();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Writing to a pipe whose reader has gone raises SIGPIPE in the writing thread. These writers block
// it around the write and take a SIGPIPE it caused off the thread before unblocking, so the write
// fails with EPIPE instead of ending the program.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (broke_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Broke() { broke_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool broke_ = false;
};

// The parent's end of a child's standard output.
class PipeReader final : public base::ReadCloser {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() override { CloseFd(fd_); }
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (fd_ < 0) return base::Fail(base::ErrorKind::kIo, "read from child process: pipe closed");
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(OsError("read from child process", errno));
    }
  }
  base::Status Close() override {
    CloseFd(fd_);
    return base::Ok();
  }

 private:
  int fd_;
};

// The parent's end of a child's standard input.
class PipeWriter final : public base::WriteCloser {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override { CloseFd(fd_); }
  base::Status Write(std::span<const std::byte> data) override {
    if (fd_ < 0) return base::Fail(base::ErrorKind::kIo, "write to child process: pipe closed");
    SigpipeBlock block;
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) block.Broke();
        return base::Fail(OsError("write to child process", errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Status Close() override {
    CloseFd(fd_);
    return base::Ok();
  }

 private:
  int fd_;
};

// Later entries win over earlier ones of the same name; an entry keeps the place of its last
// occurrence. The server's secrets are left out.
std::vector<std::string> ChildEnv(const std::vector<std::string>& env) {
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view kv = env[i];
    last[kv.substr(0, kv.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view kv = env[i];
    std::string_view name = kv.substr(0, kv.find('='));
    if (last[name] == i && !IsSecretEnv(name)) out.push_back(env[i]);
  }
  return out;
}

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string DurationText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutable(n)) return n;
    struct stat st;
    int err = ::stat(n.c_str(), &st) != 0 ? errno : EACCES;
    return base::Fail(base::Error(KindOf(err), fmt::format("exec: {}: {}", base::Quote(n), ErrnoText(err))));
  }
  if (!n.empty()) {
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // Relative folders (the empty one means the working folder) are skipped: a program must not
      // be picked up from wherever the server happens to run.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = std::string(dir) + "/" + n;
        if (IsExecutable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return base::Fail(base::ErrorKind::kNotFound, "exec: {}: executable file not found in $PATH",
                    base::Quote(n));
}

bool IsSecretEnv(std::string_view name) {
  if (!name.starts_with("BREVANE_")) return false;
  // Not secrets: a public key and the path of a key file.
  if (name == "BREVANE_UPDATE_PUBLIC_KEY" || name == "BREVANE_TLS_KEY") return false;
  for (std::string_view suffix : {"_KEY", "_TOKEN", "_PASSWORD", "_PASSPHRASE", "_SECRET"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (IsSecretEnv(kv.substr(0, kv.find('=')))) continue;
    out.emplace_back(kv);
  }
  return out;
}

Cmd::Cmd(base::ContextPtr ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)) {}

Cmd::~Cmd() {
  if (started_ && pid_ > 0 && !waited_) {
    {
      std::lock_guard lock(mu_);
      if (!reaped_) ::kill(-pid_, SIGKILL);
    }
    (void)Wait();
  }
  CloseSpareFds();
}

void Cmd::CloseSpareFds() {
  CloseFd(stdout_pipe_child_);
  CloseFd(stdin_pipe_child_);
}

base::Result<std::unique_ptr<base::ReadCloser>> Cmd::StdoutPipe() {
  if (started_) return base::Fail(base::ErrorKind::kInternal, "exec: StdoutPipe after the process started");
  if (stdout_ != nullptr || stdout_pipe_child_ >= 0) {
    return base::Fail(base::ErrorKind::kInternal, "exec: Stdout already set");
  }
  int p[2];
  BRV_TRY(MakePipe(p));
  stdout_pipe_child_ = p[1];
  return std::unique_ptr<base::ReadCloser>(std::make_unique<PipeReader>(p[0]));
}

base::Result<std::unique_ptr<base::WriteCloser>> Cmd::StdinPipe() {
  if (started_) return base::Fail(base::ErrorKind::kInternal, "exec: StdinPipe after the process started");
  if (stdin_ != nullptr || stdin_pipe_child_ >= 0) {
    return base::Fail(base::ErrorKind::kInternal, "exec: Stdin already set");
  }
  int p[2];
  BRV_TRY(MakePipe(p));
  stdin_pipe_child_ = p[0];
  return std::unique_ptr<base::WriteCloser>(std::make_unique<PipeWriter>(p[1]));
}

void Cmd::OnContextDone() {
  std::lock_guard lock(mu_);
  // Until the child is reaped its id (and so its group's id) cannot be reused, so this never hits
  // an unrelated process.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }
}

base::Status Cmd::CopyOut(int fd, base::Writer* w) {
  std::vector<std::byte> buf(kReadSize);
  int64_t total = 0;
  bool bulk = false;
  size_t pipe_size = 0;
  bool aborted = false;
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {abort_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(OsError("poll", err));
    }
    if (p[1].revents != 0) {
      aborted = true;
      break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      auto st = w->Write(std::span<const std::byte>(buf.data(), static_cast<size_t>(n)));
      if (!st) {
        ::close(fd);  // the child's next write fails instead of blocking forever
        return st;
      }
      total += n;
      if (!bulk && total >= kBulkAfter) {
        bulk = true;
        // Refused when the system's limit on pipe memory is reached: the default size still works.
        (void)::fcntl(fd, F_SETPIPE_SZ, kBulkPipe);
        int got = ::fcntl(fd, F_GETPIPE_SZ);
        pipe_size = got > 0 ? static_cast<size_t>(got) : kReadSize;
        if (pipe_size > buf.size()) buf.resize(pipe_size);
      }
      // The pipe was mostly empty: this side keeps up easily, so it lets the child's writes gather
      // in the pipe for a moment instead of being woken by each of them. The child only waits when
      // the pipe fills, which at this pause takes a rate of hundreds of MB/s, and a faster child
      // finds the next read large and gets no pause at all. A pipe that could not grow fills far
      // sooner, so it gets no pause.
      if (bulk && pipe_size >= static_cast<size_t>(kBulkPipe) && static_cast<size_t>(n) < pipe_size / 4) {
        struct pollfd a = {abort_fd_, POLLIN, 0};
        if (::poll(&a, 1, kBulkPauseMs) > 0) {
          aborted = true;
          break;
        }
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      int err = errno;
      ::close(fd);
      return base::Fail(OsError("read from child process", err));
    }
  }
  if (aborted) {
    // The wait delay is over: keep what the child has written so far, then stop.
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      if (!w->Write(std::span<const std::byte>(buf.data(), static_cast<size_t>(n)))) break;
    }
  }
  ::close(fd);
  return base::Ok();
}

base::Status Cmd::CopyIn(int fd, base::Reader* r) {
  SigpipeBlock block;
  std::vector<std::byte> buf(kReadSize);
  int64_t total = 0;
  bool bulk = false;
  size_t pipe_size = 0;
  for (;;) {
    auto got = r->Read(buf);
    if (!got) {
      ::close(fd);
      return base::Fail(got.error());
    }
    if (*got == 0) break;
    std::span<const std::byte> data(buf.data(), *got);
    bool waited = false;
    while (!data.empty()) {
      // The pipe was full at the last write: a grown pipe lets the child drain a good part of it
      // before this side writes again, instead of being handed a page at each wake-up. The pipe
      // holds many times this pause's worth of the child's reading, so the child never starves.
      if (waited && bulk && pipe_size >= static_cast<size_t>(kBulkPipe)) {
        struct pollfd a = {abort_fd_, POLLIN, 0};
        if (::poll(&a, 1, kBulkPauseMs) > 0) {
          ::close(fd);
          return base::Ok();
        }
      }
      struct pollfd p[2] = {{fd, POLLOUT, 0}, {abort_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return base::Fail(OsError("poll", err));
      }
      if (p[1].revents != 0) {
        ::close(fd);
        return base::Ok();
      }
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        total += n;
        waited = !data.empty();
      } else if (errno == EPIPE) {
        // The child stopped reading its input (it may have ended); that is its business.
        block.Broke();
        ::close(fd);
        return base::Ok();
      } else if (errno == EAGAIN) {
        waited = true;
      } else if (errno != EINTR) {
        int err = errno;
        ::close(fd);
        return base::Fail(OsError("write to child process", err));
      }
    }
    if (!bulk && total >= kBulkAfter) {
      bulk = true;
      // Refused when the system's limit on pipe memory is reached: the default size still works.
      (void)::fcntl(fd, F_SETPIPE_SZ, kBulkPipe);
      int size = ::fcntl(fd, F_GETPIPE_SZ);
      pipe_size = size > 0 ? static_cast<size_t>(size) : kReadSize;
      // Sources that can hand out more per read (files, decoders) then do.
      if (pipe_size > buf.size()) buf.resize(pipe_size);
    }
  }
  ::close(fd);
  return base::Ok();
}

void Cmd::StartCopier(std::function<base::Status()> fn) {
  {
    std::lock_guard lock(io_mu_);
    ++copiers_running_;
  }
  try {
    copiers_.emplace_back([this, fn = std::move(fn)] {
      base::Status st = fn();
      std::lock_guard lock(io_mu_);
      if (!st && !io_error_) io_error_ = st.error();
      --copiers_running_;
      io_cv_.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(io_mu_);
    --copiers_running_;
    throw;
  }
}

base::Status Cmd::Start() {
  if (started_) return base::Fail(base::ErrorKind::kInternal, "exec: already started");
  started_ = true;
  if (auto st = ctx_->Err(); !st) {
    CloseSpareFds();
    return st;
  }
  auto path = LookPath(program_);
  if (!path) {
    CloseSpareFds();
    return base::Fail(path.error());
  }
  if (!dir_.empty()) {
    struct stat st;
    int err = ::stat(dir_.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) {
      CloseSpareFds();
      return base::Fail(OsError(fmt::format("chdir {}", dir_), err));
    }
  }

  // Descriptors: child_fd[i] becomes the child's descriptor i; the parent closes its copies of them
  // after the spawn. Copiers get the parent's ends.
  int child_fd[3] = {-1, -1, -1};
  std::vector<int> close_after;
  struct PendingCopy {
    int fd;
    base::Reader* in;
    base::Writer* out;
  };
  std::vector<PendingCopy> copies;
  auto fail = [&](base::Error e) -> base::Status {
    for (int fd : close_after) ::close(fd);
    for (const PendingCopy& c : copies) ::close(c.fd);
    CloseSpareFds();
    return base::Fail(std::move(e));
  };
  int devnull = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull < 0) return fail(OsError("open /dev/null", errno));
  close_after.push_back(devnull);

  if (stdin_pipe_child_ >= 0) {
    child_fd[0] = stdin_pipe_child_;
    close_after.push_back(stdin_pipe_child_);
    stdin_pipe_child_ = -1;
  } else if (stdin_ != nullptr) {
    int p[2];
    if (auto st = MakePipe(p); !st) return fail(st.error());
    child_fd[0] = p[0];
    close_after.push_back(p[0]);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    copies.push_back({p[1], stdin_, nullptr});
  } else {
    child_fd[0] = devnull;
  }

  if (stdout_pipe_child_ >= 0) {
    child_fd[1] = stdout_pipe_child_;
    close_after.push_back(stdout_pipe_child_);
    stdout_pipe_child_ = -1;
  } else if (stdout_ != nullptr) {
    int p[2];
    if (auto st = MakePipe(p); !st) return fail(st.error());
    child_fd[1] = p[1];
    close_after.push_back(p[1]);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    copies.push_back({p[0], nullptr, stdout_});
  } else {
    child_fd[1] = devnull;
  }

  if (stderr_ != nullptr && stderr_ == stdout_) {
    child_fd[2] = child_fd[1];  // one pipe keeps the two streams in the order they were written
  } else if (stderr_ != nullptr) {
    int p[2];
    if (auto st = MakePipe(p); !st) return fail(st.error());
    child_fd[2] = p[1];
    close_after.push_back(p[1]);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    copies.push_back({p[0], nullptr, stderr_});
  } else {
    child_fd[2] = devnull;
  }

  abort_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (abort_fd_ < 0) return fail(OsError("eventfd", errno));

  // Everything the spawned child needs is built here, before the spawn: nothing is allocated
  // between the fork and the exec.
  std::vector<std::string> env = ChildEnv(env_ ? *env_ : Environ());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.reserve(args_.size() + 1);
  argv_store.push_back(program_);
  for (const std::string& a : args_) argv_store.push_back(a);
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Its own process group, so that ending the context kills everything the child started; a clean
  // signal mask and default dispositions, whatever this process blocks or ignores (SIGPIPE); and
  // SIGKILL when this process dies, so that no child outlives a server that was killed outright.
  detail::SpawnRequest req;
  req.path = path->c_str();
  req.argv = argv.data();
  req.envp = envp.data();
  for (int i = 0; i < 3; ++i) req.fds[i] = child_fd[i];
  if (!dir_.empty()) req.dir = dir_.c_str();
  int err = 0;
  pid_t pid = detail::Spawn(req, &err);
  if (pid < 0) {
    CloseFd(abort_fd_);
    return fail(OsError(fmt::format("fork/exec {}", *path), err));
  }
  for (int fd : close_after) ::close(fd);
  close_after.clear();
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }

  try {
    copiers_.reserve(copies.size());
    while (!copies.empty()) {
      PendingCopy c = copies.back();
      if (c.in != nullptr) {
        StartCopier([this, c] { return CopyIn(c.fd, c.in); });
      } else {
        StartCopier([this, c] { return CopyOut(c.fd, c.out); });
      }
      copies.pop_back();
    }
  } catch (const std::exception& e) {
    // No thread to copy a stream: the child could block on it forever, so it goes.
    for (const PendingCopy& c : copies) ::close(c.fd);
    ::kill(-pid_, SIGKILL);
    (void)Wait();
    return base::Fail(base::ErrorKind::kInternal, "exec: {}", e.what());
  }
  // May run the callback at once on this thread when the context has just ended.
  done_cb_ = ctx_->OnDone([this] { OnContextDone(); });
  return base::Ok();
}

base::Status Cmd::Wait() {
  if (!started_ || pid_ <= 0) return base::Fail(base::ErrorKind::kInternal, "exec: not started");
  if (waited_) return base::Fail(base::ErrorKind::kInternal, "exec: Wait was already called");
  waited_ = true;

  // Wait for the end without reaping: the zombie keeps the process (group) id reserved while the
  // streams drain, so a late kill still reaches only our children.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }

  bool overrun = false;
  {
    std::unique_lock lock(io_mu_);
    auto drained = [this] { return copiers_running_ == 0; };
    if (wait_delay_.count() <= 0) {
      io_cv_.wait(lock, drained);
    } else if (!io_cv_.wait_for(lock, wait_delay_, drained)) {
      overrun = true;
    }
  }
  if (overrun) {
    uint64_t one = 1;
    (void)!::write(abort_fd_, &one, sizeof one);
  }
  for (std::thread& t : copiers_) t.join();
  copiers_.clear();
  CloseFd(abort_fd_);

  bool killed;
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
    killed = killed_;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (done_cb_ != 0) ctx_->RemoveOnDone(done_cb_);
  done_cb_ = 0;

  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (killed) {
    auto st = ctx_->Err();
    if (!st) return st;
  }
  if (io_error_) return base::Fail(*io_error_);
  if (WIFSIGNALED(status)) {
    return base::Fail(base::ErrorKind::kToolFailed, "signal: {}{}", SignalName(WTERMSIG(status)),
                      WCOREDUMP(status) ? " (core dumped)" : "");
  }
  if (exit_code_ != 0) return base::Fail(base::ErrorKind::kToolFailed, "exit status {}", exit_code_);
  if (overrun) {
    return base::Fail(base::ErrorKind::kIo,
                      "the program ended but its output streams were still open {} later (a process "
                      "it started may still hold them)",
                      DurationText(wait_delay_));
  }
  return base::Ok();
}

base::Status Cmd::Run() {
  BRV_TRY(Start());
  return Wait();
}

std::unique_ptr<Cmd> Shell(base::ContextPtr ctx, std::string command) {
  auto cmd =
      std::make_unique<Cmd>(std::move(ctx), "/bin/sh", std::vector<std::string>{"-c", std::move(command)});
  cmd->SetWaitDelay(kWaitDelay);
  return cmd;
}

}  // namespace brevane::execx
