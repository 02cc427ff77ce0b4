#pragma once
// Child processes bound to a cancellation context, and the small helpers around command lines:
// Shell (a hook command through the system shell), SplitArgs (a user's text of extra arguments) and
// Quote (a program and its arguments as one readable line for the task log).
//
// A child runs in a process group of its own; when its context ends the whole group is killed, so a
// shell command and everything it started die together. After the child has ended (or was killed),
// waiting for its output streams is cut off after the wait delay (15 seconds unless set), so a
// descendant that escaped and still holds a stream cannot hang the caller.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::execx {

// How long waiting for a child's output streams may go on after the child has ended.
inline constexpr std::chrono::seconds kWaitDelay{15};

// The program a name stands for: a name holding "/" is used as it is; any other name is looked up in
// the absolute folders of PATH. Fails with `exec: "name": executable file not found in $PATH`.
base::Result<std::string> LookPath(std::string_view name);

// The environment every child inherits: this process's environment as "NAME=value" entries, without
// the variables that hold the server's own secrets (IsSecretEnv).
std::vector<std::string> Environ();

// Whether an environment variable carries a secret of the server itself (the master key, the decode
// passphrase, the agent key, the bridge's token, and any other BREVANE_ variable whose name ends in
// _KEY, _TOKEN, _PASSWORD, _PASSPHRASE or _SECRET, save the update channel's public key and the
// TLS key file's path). Such variables never reach a child program: a hook or a tool that prints
// its environment would hand out what unseals every stored password.
bool IsSecretEnv(std::string_view name);

// A child process, prepared and then started once. One thread uses a Cmd at a time; only the
// context's ending (which kills the child) happens on another thread. Destroying a Cmd that was
// started and not waited for kills the child's process group and waits for it.
class Cmd {
 public:
  Cmd(base::ContextPtr ctx, std::string program, std::vector<std::string> args = {});
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  const std::string& Program() const { return program_; }
  const std::vector<std::string>& Args() const { return args_; }

  // The child's environment as "NAME=value" entries; unset means Environ(). When a name occurs twice
  // the later entry wins. Secret-bearing variables (IsSecretEnv) are dropped whatever their source.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
  const std::optional<std::vector<std::string>>& Env() const { return env_; }
  // The child's working folder; empty means this process's.
  void SetDir(std::string dir) { dir_ = std::move(dir); }

  // Streams: unset ones are connected to /dev/null. A reader or writer set here is copied on a
  // thread of the Cmd and must stay alive until Wait returns; Wait also waits for a Read or Write in
  // progress on it to return. The same writer given for standard
  // output and standard error receives both through one pipe, in the order the child wrote them.
  void SetStdin(base::Reader* r) { stdin_ = r; }
  void SetStdout(base::Writer* w) { stdout_ = w; }
  void SetStderr(base::Writer* w) { stderr_ = w; }
  base::Reader* Stdin() const { return stdin_; }
  base::Writer* Stdout() const { return stdout_; }
  base::Writer* Stderr() const { return stderr_; }

  // A reader of the child's standard output (instead of SetStdout). It owns its end of the pipe;
  // read it to its end, before or after Wait, or close it to stop the child's writes.
  base::Result<std::unique_ptr<base::ReadCloser>> StdoutPipe();
  // A writer to the child's standard input (instead of SetStdin); close it to end the child's input.
  base::Result<std::unique_ptr<base::WriteCloser>> StdinPipe();

  void SetWaitDelay(std::chrono::nanoseconds d) { wait_delay_ = d; }

  // Starts the child. Fails with the context's error when the context has already ended, and with
  // the lookup or spawn error otherwise.
  base::Status Start();
  // Waits for the child and for the copying of its streams. Errors, in this order of precedence:
  // the context's error when the child was killed because the context ended; an error of a stream
  // reader or writer; "exit status N" or "signal: killed" (kind kToolFailed) for a child that
  // failed; an error when the streams were still open after the wait delay.
  base::Status Wait();
  // Start, then Wait.
  base::Status Run();

  // The child's process id once started (also the id of its process group).
  pid_t Pid() const { return pid_; }
  // After Wait: the exit status, or -1 when the child was ended by a signal.
  int ExitCode() const { return exit_code_; }

 private:
  void OnContextDone();
  void StartCopier(std::function<base::Status()> fn);
  base::Status CopyOut(int fd, base::Writer* w);
  base::Status CopyIn(int fd, base::Reader* r);
  void CloseSpareFds();

  const base::ContextPtr ctx_;
  const std::string program_;
  const std::vector<std::string> args_;
  std::optional<std::vector<std::string>> env_;
  std::string dir_;
  base::Reader* stdin_ = nullptr;
  base::Writer* stdout_ = nullptr;
  base::Writer* stderr_ = nullptr;
  std::chrono::nanoseconds wait_delay_ = kWaitDelay;
  int stdout_pipe_child_ = -1;  // the child's end of StdoutPipe until Start
  int stdin_pipe_child_ = -1;   // the child's end of StdinPipe until Start

  bool started_ = false;
  bool waited_ = false;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  base::Context::CallbackId done_cb_ = 0;
  int abort_fd_ = -1;  // an eventfd that tells the copiers to give up

  std::mutex mu_;  // guards reaped_ and killed_ against the context's callback
  bool reaped_ = false;
  bool killed_ = false;

  std::mutex io_mu_;  // guards the copiers' count and first error
  std::condition_variable io_cv_;
  int copiers_running_ = 0;
  std::optional<base::Error> io_error_;
  std::vector<std::thread> copiers_;
};

// A hook command run through the system shell (/bin/sh -c), bound to ctx and with the 15-second wait
// delay; not started. The caller sets its environment and streams and starts it.
std::unique_ptr<Cmd> Shell(base::ContextPtr ctx, std::string command);

// Splits a user's text of extra arguments: blanks, tabs and line feeds outside quotes separate
// arguments; single or double quotes group (and are dropped), the other quote character included;
// two quotes with nothing between them give an empty argument; a quote left open runs to the end.
// There is no escape character.
std::vector<std::string> SplitArgs(std::string_view text);

// The program and its arguments joined by blanks, for people to read: an argument that is empty or
// holds a blank, tab, quote, $ ; & | < > * ? or a parenthesis is put in single quotes, an inner single
// quote written as '\''. The program is never quoted.
std::string Quote(std::string_view program, const std::vector<std::string>& args);

}  // namespace brevane::execx
