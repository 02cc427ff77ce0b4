#pragma once
// The low-level start of a child process, private to this package.
//
// Every child is made by one long-lived thread of this process (the launcher) and is asked by the
// kernel to receive SIGKILL when its parent goes: a server killed outright (SIGKILL, a crash) takes
// the programs it started with it instead of leaving an upload or a dump running on its own. The
// kernel sends that signal when the thread that made the child ends, not only the process, which is
// why no short-lived caller thread makes children itself.

#include <sys/types.h>

namespace brevane::execx::detail {

// What the child is given. Everything is built by the caller before the spawn, so nothing is
// allocated between the clone and the exec.
struct SpawnRequest {
  const char* path = nullptr;    // the program, an absolute path
  char* const* argv = nullptr;   // null-terminated
  char* const* envp = nullptr;   // null-terminated
  int fds[3] = {-1, -1, -1};     // become the child's descriptors 0 to 2; each above 2
  const char* dir = nullptr;     // the child's working folder; null: this process's
};

// Starts the child in a process group of its own, with an empty signal mask, default signal
// dispositions and the parent-death signal SIGKILL. Returns its id, or -1 with *err set to the
// errno of the failed step (the exec's when the program could not be run); a child that failed
// before its exec has been reaped.
pid_t Spawn(const SpawnRequest& req, int* err);

}  // namespace brevane::execx::detail
