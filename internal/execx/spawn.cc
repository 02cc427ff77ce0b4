// The launcher: one thread that lives as long as the process and makes every child with a
// vfork-style clone, so that the child can ask for the parent-death signal before its exec
// (posix_spawn has no attribute for it).

#include "internal/execx/spawn.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brevane::execx::detail {
namespace {

// The child runs on this stack until its exec, in the launcher's memory; it only makes system
// calls, so a small stack is plenty.
constexpr size_t kChildStack = 256 << 10;

struct ChildArgs {
  const SpawnRequest* req;
  pid_t parent;
  volatile int err;
};

// Closes every descriptor above 2 with system calls only (the child may not allocate).
__attribute__((no_sanitize("address", "undefined"))) void CloseAbove2() {
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  // Kernels before 5.9: each possible descriptor in turn.
  struct rlimit lim;
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
  for (rlim_t fd = 3; fd < top; ++fd) (void)::close(static_cast<int>(fd));
}

// Runs in the child, sharing the launcher's memory while the launcher is suspended: only system
// call wrappers, no allocation, no locks. Left out of the sanitizers: it runs on a stack of its own
// and never returns.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  const SpawnRequest& r = *a->req;
  int err = 0;
  // Default dispositions, whatever this process handles or ignores (SIGPIPE). The child has its own
  // copy of the handler table, so this does not touch the parent's.
  struct sigaction dfl;
  dfl.sa_handler = SIG_DFL;
  dfl.sa_flags = 0;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) (void)sigaction(s, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) {
    err = errno;
  } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (::getppid() != a->parent) {
    // The parent went before the signal was armed: nobody is left to stop this child.
    err = ESRCH;
  }
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (::dup2(r.fds[i], i) < 0) err = errno;
  }
  // A child gets its three streams and nothing else. Descriptors that libraries open without
  // close-on-exec (Asio's listening and connected sockets among them) would otherwise live on in
  // every dump tool: a closed port would still accept connections while one runs.
  if (err == 0) CloseAbove2();
  if (err == 0 && r.dir != nullptr && ::chdir(r.dir) != 0) err = errno;
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(r.path, r.argv, r.envp);
    err = errno;
  }
  a->err = err;
  ::_exit(127);
}

// Called on the launcher thread only.
pid_t CloneChild(void* stack, const SpawnRequest& req, int* err) {
  ChildArgs args{&req, ::getpid(), 0};
  char* top = static_cast<char*>(stack) + kChildStack;
  pid_t pid = ::clone(ChildMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  if (pid < 0) {
    *err = errno;
    return -1;
  }
  // CLONE_VFORK: the child has exec'd or exited by now, and wrote its error before exiting.
  if (args.err != 0) {
    *err = args.err;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

class Launcher {
 public:
  // Fails (returns null with *err set) when the thread or its stack cannot be had.
  static Launcher* Create(int* err) {
    void* stack =
        ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      *err = errno;
      return nullptr;
    }
    auto* l = new Launcher(stack);
    // The launcher blocks every signal: no handler ever runs on it, and a child starts with every
    // signal blocked until it has reset their dispositions.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::thread([l] { l->Loop(); }).detach();
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      ::munmap(stack, kChildStack);
      delete l;
      *err = e.code().value() != 0 ? e.code().value() : EAGAIN;
      return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return l;
  }

  pid_t Spawn(const SpawnRequest& req, int* err) {
    std::lock_guard one_at_a_time(call_mu_);
    std::unique_lock lock(mu_);
    req_ = &req;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    *err = err_;
    return pid_;
  }

 private:
  explicit Launcher(void* stack) : stack_(stack) {}

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return req_ != nullptr; });
      const SpawnRequest* req = req_;
      req_ = nullptr;
      int err = 0;
      pid_t pid = CloneChild(stack_, *req, &err);
      pid_ = pid;
      err_ = err;
      done_ = true;
      cv_.notify_all();
    }
  }

  void* const stack_;
  std::mutex call_mu_;  // one request at a time
  std::mutex mu_;       // guards the request and its answer
  std::condition_variable cv_;
  const SpawnRequest* req_ = nullptr;
  bool done_ = false;
  pid_t pid_ = -1;
  int err_ = 0;
};

// The process's launcher, made on first use and never destroyed: it must outlive every child, and
// its thread ending would kill them. After a fork the child process has no launcher thread, so it
// makes a fresh one on first use (the old one, with whatever state its locks were in, is dropped).
std::mutex g_mu;
Launcher* g_launcher = nullptr;
bool g_atfork = false;

void BeforeFork() { g_mu.lock(); }
void AfterForkParent() { g_mu.unlock(); }
void AfterForkChild() {
  g_launcher = nullptr;
  g_mu.unlock();
}

Launcher* Get(int* err) {
  std::lock_guard lock(g_mu);
  if (!g_atfork) {
    if (int rc = pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); rc != 0) {
      *err = rc;
      return nullptr;
    }
    g_atfork = true;
  }
  if (g_launcher == nullptr) g_launcher = Launcher::Create(err);
  return g_launcher;
}

}  // namespace

pid_t Spawn(const SpawnRequest& req, int* err) {
  *err = 0;
  Launcher* l = Get(err);
  if (l == nullptr) return -1;
  return l->Spawn(req, err);
}

}  // namespace brevane::execx::detail
