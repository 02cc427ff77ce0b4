// The temporary recovery server, the settings left for a later start, and the in-place replacement
// of a local cluster.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/execx/execx.h"
#include "internal/pgsql/physical.h"
#include "internal/tasklog/tasklog.h"

namespace brevane::pgsql {

namespace fs = std::filesystem;

namespace {

// PostgreSQL logs this once recovery is over and the server takes normal connections; the
// read-only message of a hot standby is worded differently and does not match. RecoveryLog::Line
// searches for it in English, which is why LocaleEnv and lc_messages pin the C locale.
constexpr std::string_view kReadyLine = "database system is ready to accept connections";
// Upper bound in bytes for one unfinished line (1 MiB). The rest of a longer line is dropped, so
// output without newlines cannot grow the buffer without end.
constexpr size_t kMaxLine = 1 << 20;
// How many of the newest lines Tail() can quote in an error message.
constexpr size_t kKeptLines = 8;

std::vector<std::string> LocaleEnv() {
  std::vector<std::string> env = execx::Environ();
  for (const char* v : {"LC_ALL=C", "LC_MESSAGES=C", "LANG=C", "LANGUAGE=C"}) env.emplace_back(v);
  return env;
}

// Hands a file to the OS user; not bound to the task, so that it also runs on the way out.
base::Status GiveTo(tasklog::Logger& log, const std::string& os_user, const std::string& path,
                    bool recursive) {
  // No user means no change of owner: the files stay with the user this process runs as.
  if (os_user.empty()) return base::Ok();
  std::vector<std::string> args;
  if (recursive) args.emplace_back("-R");
  // "user:" with nothing after the colon makes chown set the user's login group as well, and "--"
  // keeps a path that begins with a dash from being read as an option.
  args.insert(args.end(), {"--", os_user + ":", path});
  return engine::RunSimple(base::Background(), log, "chown", args);
}

// A control-program run outside the task's cancellation: pg_ctl as the OS user, with the locale
// variables; its output goes to log (when given) as lines prefixed "[pg_ctl] ".
base::Status RunCtl(const engine::PGTool& ctl, const std::string& os_user, std::vector<std::string> args,
                    tasklog::Logger* log) {
  // An unknown OS user ends the call here, before a command line is logged or run.
  auto wrapped = BRV_TRY(AsUser(os_user, ctl.path, std::move(args)));
  execx::Cmd cmd(base::Background(), wrapped.first, wrapped.second);
  cmd.SetEnv(LocaleEnv());
  cmd.SetWaitDelay(engine::kOutputWait);
  std::unique_ptr<base::WriteCloser> lines;
  if (log != nullptr) {
    log->Printf("$ {}", execx::Quote(wrapped.first, wrapped.second));
    lines = log->Writer("[pg_ctl] ");
    cmd.SetStdout(lines.get());
    cmd.SetStderr(lines.get());
  }
  base::Status st = cmd.Run();
  // Closed only after Run has returned, since the command writes to it through a raw pointer; the
  // result of the close is dropped so that the caller gets the outcome of pg_ctl itself.
  if (lines) (void)lines->Close();
  return st;
}

base::Status WriteSmall(const std::string& path, std::string_view text) {
  auto f = BRV_TRY(base::FileWriter::Create(path, 0600));
  BRV_TRY(base::WriteString(*f, text));
  BRV_TRY(f->Close());
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return base::Ok();
}

}  // namespace

// PostgreSQL puts the wanted WAL file name in for %f and the path to copy it to for %p, and runs
// the command in the data directory, so a relative kWALFolder is looked up there. "latest" follows
// the newest timeline found in the archive, and "promote" ends recovery at the target instead of
// pausing there.
RecoverySettings BaseRecoverySettings() {
  return {{"restore_command", fmt::format("cp \"{}/%f\" \"%p\"", kWALFolder)},
          {"recovery_target_timeline", "latest"},
          {"recovery_target_action", "promote"}};
}

// Gives the program and arguments that run a command as os_user. Without a user, or when the
// process already has that uid, the command comes back unchanged; otherwise setpriv wraps it. For
// uid and gid 26, "pg_ctl stop" becomes "setpriv --reuid=26 --regid=26 --init-groups -- pg_ctl
// stop".
base::Result<std::pair<std::string, std::vector<std::string>>> AsUser(const std::string& os_user,
                                                                      const std::string& program,
                                                                      std::vector<std::string> args) {
  using Out = std::pair<std::string, std::vector<std::string>>;
  if (os_user.empty()) return Out{program, std::move(args)};
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 and leaves the result null for a name it does not find, so both have to
  // be tested.
  if (::getpwnam_r(os_user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return base::Fail(base::ErrorKind::kInvalid, "unknown OS user \"{}\"", os_user);
  }
  if (pw.pw_uid == ::geteuid()) return Out{program, std::move(args)};
  std::vector<std::string> out{fmt::format("--reuid={}", pw.pw_uid), fmt::format("--regid={}", pw.pw_gid),
                               "--init-groups", "--", program};
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return Out{"setpriv", std::move(out)};
}

// PostgreSQL refuses to run as root, so a root process needs another user, "postgres" unless one
// is given. A process that is not root gets "" whatever was asked for, which AsUser and GiveTo
// take as "change nothing".
std::string RecoveryUser(const std::string& os_user) {
  if (::geteuid() != 0) return "";
  return os_user.empty() ? "postgres" : os_user;
}

// ---- RecoveryLog ----

base::Status RecoveryLog::Write(std::span<const std::byte> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  // A chunk may hold several lines or end in the middle of one. "a\nb" followed by "c\n" passes on
  // "a", keeps "b" in partial_, and then passes on "bc".
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view part = s.substr(0, nl);
    {
      std::lock_guard lock(mu_);
      // Past kMaxLine the text is discarded, but the search for the newline goes on, so the next
      // line starts whole again.
      if (partial_.size() < kMaxLine) partial_.append(part.substr(0, kMaxLine - partial_.size()));
    }
    if (nl == std::string_view::npos) break;
    std::string line;
    {
      std::lock_guard lock(mu_);
      line.swap(partial_);
    }
    // Line takes mu_ itself, so it has to be called with the lock released.
    Line(std::move(line));
    s.remove_prefix(nl + 1);
  }
  return base::Ok();
}

// Passes on a last line that came without a newline. RunRecovery calls it after Wait has returned,
// when the output has been read to its end; with nothing pending, Line gets an empty string and
// ignores it.
void RecoveryLog::Flush() {
  std::string line;
  {
    std::lock_guard lock(mu_);
    line.swap(partial_);
  }
  Line(std::move(line));
}

void RecoveryLog::Line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;
  // Logged before the lock is taken, so a slow log write does not hold up Ready() and Lines(),
  // which the waiting loop calls.
  log_.Printf("[postgres] {}", line);
  std::lock_guard lock(mu_);
  if (line.find(kReadyLine) != std::string::npos) ready_ = true;
  ++lines_;
  // The line is moved away here, so the search for the ready text has to come first.
  last_.push_back(std::move(line));
  while (last_.size() > kKeptLines) last_.pop_front();
}

std::string RecoveryLog::Tail() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : last_) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

bool RecoveryLog::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// Counts all non-empty lines, not just the kept ones, so the number goes on rising after last_ is
// full; RunRecovery reads a change in it as progress.
uint64_t RecoveryLog::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// ---- the recovery run ----

base::Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::OsError("listen", "tcp 127.0.0.1:0", errno));
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::OsError("listen", "tcp 127.0.0.1:0", e));
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A fast stop ends open sessions and shuts down with a checkpoint, so the cluster is left cleanly
// closed. pg_ctl waits up to 600 seconds, and RunCtl does not end with the task.
base::Status StopServer(const engine::Env& env, const engine::PGTool& ctl, const std::string& folder,
                        const std::string& os_user) {
  return RunCtl(ctl, os_user, {"stop", "-D", folder, "-m", "fast", "-w", "-t", "600"}, env.log);
}

// Starts the server on the restored folder and follows it through its log alone, as the access
// rules written below refuse connections. The wait ends in one of four ways: cancelled, stalled,
// exited, or ready. Ok is returned only for a server that reported ready and then exited with
// success after being told to stop.
base::Status RunRecovery(const engine::Env& env, const std::string& folder, const engine::PGTool& server,
                         const engine::PGTool& ctl, const RecoverySettings& settings,
                         const std::string& os_user, std::chrono::steady_clock::duration stall) {
  tasklog::Logger& log = *env.log;
  {
    // A standby waits for its primary for ever: the restored copy must never become one, nor
    // connect to the server it was taken from.
    std::error_code ec;
    // remove returns false both for a missing file and for a failure; ec tells the two apart, and
    // a missing file is the normal case.
    if (fs::remove(fs::path(folder) / "standby.signal", ec)) {
      log.Printf("Removed standby.signal: the restored copy recovers on its own and never follows a primary");
    } else if (ec) {
      return base::Fail(base::OsError("remove", (fs::path(folder) / "standby.signal").string(), ec.value()));
    }
  }
  const int port = BRV_TRY(FreePort());
  const fs::path dir(folder);
  const std::string conf = (dir / "brevane-recovery.conf").string();
  const std::string hba = (dir / "brevane-recovery-hba.conf").string();
  const std::string ident = (dir / "brevane-recovery-ident.conf").string();
  // Runs on each return from here on, failures included, and takes the copied WAL folder with it.
  // Being declared before the server's objects it is destroyed after them, so the files stay in
  // place while the server is running.
  struct Cleanup {
    fs::path dir;
    std::vector<std::string> files;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& f : files) fs::remove(f, ec);
      fs::remove(dir / "postmaster.opts", ec);
      fs::remove_all(dir / kWALFolder, ec);
    }
  } cleanup{dir, {}};
  // config_file leads away from the copy's own postgresql.conf, whose paths and settings belong to
  // the source machine. The reject rule together with the empty socket directory list below leaves
  // no way to log in during recovery.
  const std::pair<std::string, std::string_view> files[] = {
      {conf, "# written by Brevane for the recovery of this directory, removed afterwards\n"},
      {hba, "host all all 127.0.0.1/32 reject\n"},
      {ident, ""}};
  for (const auto& [path, text] : files) {
    // Listed before it is written, so that a half-written file is removed as well.
    cleanup.files.push_back(path);
    BRV_TRY(WriteSmall(path, text));
    BRV_TRY(GiveTo(log, os_user, path, false));
  }

  std::vector<std::string> args{"-D", folder};
  // Values from the command line outrank postgresql.auto.conf, which PostgreSQL still reads from
  // the data directory. That is why primary_conninfo and primary_slot_name are passed as empty: a
  // value carried over in the copy then has no effect. With hot_standby off, no connections are
  // offered before recovery has ended.
  const std::pair<std::string, std::string> fixed[] = {{"config_file", conf},
                                                       {"hba_file", hba},
                                                       {"ident_file", ident},
                                                       {"listen_addresses", "127.0.0.1"},
                                                       {"port", std::to_string(port)},
                                                       {"unix_socket_directories", ""},
                                                       {"hot_standby", "off"},
                                                       {"archive_mode", "off"},
                                                       {"logging_collector", "off"},
                                                       {"log_destination", "stderr"},
                                                       {"lc_messages", "C"},
                                                       {"shared_preload_libraries", ""},
                                                       {"shared_buffers", "256MB"},
                                                       {"huge_pages", "off"},
                                                       {"max_connections", "20"},
                                                       {"synchronous_standby_names", ""},
                                                       {"primary_conninfo", ""},
                                                       {"primary_slot_name", ""},
                                                       {"cluster_name", "brevane-recovery"}};
  for (const auto& [k, v] : fixed) args.insert(args.end(), {"-c", k + "=" + v});
  // These follow the fixed options, and PostgreSQL lets the later of two -c options for the same
  // setting win.
  for (const auto& [k, v] : settings) args.insert(args.end(), {"-c", k + "=" + v});

  // args is copied, not moved, because the log line below prints it again.
  auto wrapped = BRV_TRY(AsUser(os_user, server.path, args));
  // The server's own context does not end with the task's: a cancelled task stops the server
  // through pg_ctl first, which takes its children (the startup process and the restore command it
  // waits for, each in a session of its own) down with it; killing the postmaster at once would
  // leave them running. It ends on every way out, so the server never outlives this run.
  base::ContextPtr sctx = base::WithCancel(base::Background());
  struct EndServer {
    const base::ContextPtr& ctx;
    ~EndServer() { ctx->Cancel(); }
  } end_server{sctx};
  execx::Cmd cmd(sctx, wrapped.first, wrapped.second);
  cmd.SetEnv(LocaleEnv());
  cmd.SetDir(folder);
  cmd.SetWaitDelay(engine::kOutputWait);
  RecoveryLog rlog(log);
  cmd.SetStdout(&rlog);
  cmd.SetStderr(&rlog);
  log.Printf("Recovering with a temporary PostgreSQL {} on 127.0.0.1:{}{}: $ {}", server.major, port,
             os_user.empty() ? "" : " as " + os_user, execx::Quote(server.path, args));
  const auto started = std::chrono::steady_clock::now();
  // A failed start returns before the waiter thread exists, so there is nothing to join yet.
  BRV_TRY(cmd.Start());

  // Guards exited and pairs with cv; the log lines have a lock of their own inside RecoveryLog.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> exited;
  // Wait gives its result only once the output has been read to its end.
  std::thread waiter([&] {
    base::Status st = cmd.Wait();
    // Flushed before exited is set, so that whoever sees the exit also finds the server's last
    // words in Tail().
    rlog.Flush();
    std::lock_guard lock(mu);
    exited = std::move(st);
    cv.notify_all();
  });
  auto wake = env.ctx->OnDone([&] {
    // Taking mu keeps the wake-up from falling between the loop's check of the context and its
    // wait.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  // The callback refers to mu and cv on this stack, so it has to be unregistered before they are
  // destroyed; being declared after them ensures that.
  struct Unhook {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Unhook() { ctx->RemoveOnDone(id); }
  } unhook{env.ctx, wake};
  // The paths below call this before returning, because destroying a std::thread that is still
  // joinable ends the process.
  auto join = [&] {
    if (waiter.joinable()) waiter.join();
  };

  enum class Why { kCanceled, kExited, kReady, kStalled } why;
  {
    std::unique_lock lock(mu);
    uint64_t seen = rlog.Lines();
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
      // A new log line restarts the stall clock. With a stall of 3 seconds and a last line at
      // second 10, the loop gives up at about second 13.
      if (uint64_t n = rlog.Lines(); n != seen) {
        seen = n;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved >= stall) {
        why = Why::kStalled;
        break;
      }
      // Tested before Ready(): a server that reported ready and then died on its own counts as a
      // failure.
      if (exited) {
        why = Why::kExited;
        break;
      }
      if (env.ctx->Done()) {
        why = Why::kCanceled;
        break;
      }
      if (rlog.Ready()) {
        why = Why::kReady;
        break;
      }
      // RecoveryLog does not signal cv, so new lines and the ready text are found by looking every
      // 100 ms; an exit or a cancel wakes the loop at once.
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  switch (why) {
    case Why::kCanceled: {
      (void)RunCtl(ctl, os_user, {"stop", "-D", folder, "-m", "immediate", "-w"}, nullptr);
      // Ends the server if pg_ctl could not; without it join() might wait on a process that is
      // still running.
      sctx->Cancel();
      join();
      return env.ctx->Err();
    }
    case Why::kStalled: {
      (void)RunCtl(ctl, os_user, {"stop", "-D", folder, "-m", "immediate", "-w"}, nullptr);
      sctx->Cancel();
      join();
      return base::Fail(base::ErrorKind::kToolFailed,
                        "the recovery server made no progress for {} and was stopped: {} \xe2\x80\x94 check "
                        "that the archived WAL is complete",
                        engine::HumanDuration(stall), rlog.Tail());
    }
    case Why::kExited: {
      join();
      // An exit that coincides with a cancelled task is reported as the cancel, not as a tool
      // failure.
      if (env.ctx->Done()) return env.ctx->Err();
      // Readable without the lock, as the waiter has been joined. Even exit status 0 is an error
      // here, since nobody had asked the server to stop.
      base::Status st = *exited;
      return base::Fail(base::ErrorKind::kToolFailed, "the recovery server stopped ({}): {}",
                        st ? std::string("exit status 0") : st.error().Message(), rlog.Tail());
    }
    case Why::kReady:
      break;
  }
  log.Printf("Recovery finished in {} \xe2\x80\x94 stopping the temporary server",
             engine::HumanDuration(std::chrono::steady_clock::now() - started));
  // Only a warning: whether the recovery counts as good is decided by the server's own exit status
  // below.
  if (auto st = StopServer(env, ctl, folder, os_user); !st) log.Printf("WARNING: {}", st.error().Message());
  std::optional<base::Status> result;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::minutes(10), [&] { return exited.has_value(); });
    // Still empty if the 10 minutes ran out; the server is then ended through its context.
    result = exited;
  }
  if (!result) {
    sctx->Cancel();
    join();
    return base::Fail(base::ErrorKind::kToolFailed, "the recovery server did not stop within 10 minutes");
  }
  join();
  if (!*result) {
    return base::Fail(base::ErrorKind::kToolFailed, "the recovery server did not stop cleanly ({}): {}",
                      result->error().Message(), rlog.Tail());
  }
  return base::Ok();
}

// ---- for a later start ----

std::string ConfValue(std::string_view value) {
  // Wraps the value in single quotes and doubles each quote and backslash inside it: it's becomes
  // 'it''s', and a\b becomes 'a\\b'.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += "'";
  return out;
}

base::Status LeaveReadyToRecover(const std::string& folder, const RecoverySettings& settings,
                                 const std::string& os_user, tasklog::Logger& log) {
  if (settings.empty()) return base::Ok();
  std::string block =
      "\n# Added by Brevane: point-in-time recovery from the WAL in brevane_wal/ when the server starts.\n"
      "# Afterwards remove these settings (ALTER SYSTEM RESET restore_command; ...) and the brevane_wal "
      "folder.\n";
  // The configuration parser reads backslash escapes inside quoted values: every value (a restore
  // point's name included) is written with its backslashes and quotes doubled.
  for (const auto& [k, v] : settings) block += k + " = " + ConfValue(v) + "\n";
  const std::string path = (fs::path(folder) / "postgresql.auto.conf").string();
  // PostgreSQL reads postgresql.auto.conf after postgresql.conf and lets the last entry for a
  // setting win, so appending is enough to override earlier values.
  auto f = BRV_TRY(base::FileWriter::Append(path, 0600));
  BRV_TRY(base::WriteString(*f, block));
  BRV_TRY(f->Close());
  // The server runs as this user and must be able to read the file, and to rewrite it on ALTER
  // SYSTEM.
  return GiveTo(log, os_user, path, false);
}

// ---- replacing a local cluster ----

base::Result<std::string> DetectService(const std::string& service, int major) {
  // A name given by the user is taken as it is, apart from surrounding blanks; it is not checked
  // against systemd.
  const std::string given = TrimBlanks(service);
  if (!given.empty()) return given;
  // Names that carry the major version come first, so that the general "postgresql" is used only
  // if neither of them exists.
  for (const std::string& name : {fmt::format("postgresql@{}-main", major),
                                  fmt::format("postgresql-{}", major), std::string("postgresql")}) {
    execx::Cmd cmd(base::Background(), "systemctl", {"cat", name + ".service"});
    cmd.SetWaitDelay(engine::kOutputWait);
    // "systemctl cat" succeeds when systemd finds a unit file for the name, whether or not the
    // service is running.
    if (cmd.Run()) return name;
  }
  return base::Fail(
      base::ErrorKind::kNotFound,
      "could not determine the PostgreSQL service name (enter it in the form, e.g. postgresql@16-main)");
}

std::string LocalStamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, whose content is then undefined.
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return "";
  return buf;
}

// Eight digits, a dash and six digits: free of blanks and colons, and names built with it sort by
// time.
std::string FolderStamp() { return LocalStamp("%Y%m%d-%H%M%S"); }

std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  // Both positions are inclusive, hence the + 1: for "  a b \n" b is 2 and e is 4, which gives the
  // three characters "a b".
  return std::string(s.substr(b, e - b + 1));
}

// Puts the restored directory in place by renaming, with the service stopped. Renames do not cross
// file systems, so restored has to be on the same one as datadir or the step fails and is rolled
// back.
base::Status ReplaceCluster(const engine::Env& env, const std::string& restored, const std::string& datadir,
                            const std::string& service) {
  tasklog::Logger& log = *env.log;
  log.Printf("=== REPLACING THE DATA DIRECTORY {} (service {}) ===", datadir, service);
  if (auto st = engine::RunSimple(env.ctx, log, "systemctl", {"stop", "--", service}); !st)
    return base::Fail(base::Wrap(st.error(), "could not stop the service"));
  auto start_again = [&] {
    (void)engine::RunSimple(base::Background(), log, "systemctl", {"start", "--", service});
  };
  std::error_code ec;
  std::string old;
  if (fs::exists(datadir, ec)) {
    // Stays empty when there was no data directory; rollback and the closing message take that as
    // "nothing to put back".
    old = datadir + ".before-restore-" + FolderStamp();
    log.Printf("Renaming the old data directory \xe2\x86\x92 {}", old);
    fs::rename(datadir, old, ec);
    if (ec) {
      start_again();
      return base::Fail(base::Wrap(base::OsError("rename", datadir, ec.value()),
                                   "could not rename the old data directory"));
    }
  }
  bool moved = false;
  // Undoes the steps in reverse: the restored data leaves datadir first, since the old directory
  // can only return to a free name. The service is started again and the original error is handed
  // back.
  auto rollback = [&](base::Error err) -> base::Status {
    log.Printf("ERROR: {} \xe2\x80\x94 rolling back to the old data directory", err.Message());
    std::string kept = restored;
    // False when the second rename itself failed; the restored directory is then still under its
    // first name.
    if (moved) {
      std::error_code rec;
      fs::rename(datadir, restored + ".failed", rec);
      if (!rec) kept = restored + ".failed";
    }
    if (!old.empty()) {
      std::error_code rec;
      fs::rename(old, datadir, rec);
      if (rec) {
        log.Printf("Rollback failed: {}. Run it yourself: mv {} {}",
                   base::OsError("rename", old, rec.value()).Message(), old, datadir);
      }
    }
    start_again();
    log.Printf(
        "The restored directory is kept at {} \xe2\x80\x94 delete it once you have looked into the error.",
        kept);
    return base::Fail(std::move(err));
  };
  fs::rename(restored, datadir, ec);
  if (ec) return rollback(base::OsError("rename", restored, ec.value()));
  moved = true;
  // Renamed files keep the SELinux labels of their former place; the tool resets them where it is
  // installed, and its failure does not stop the replacement.
  if (execx::LookPath("restorecon")) (void)engine::RunSimple(env.ctx, log, "restorecon", {"-R", datadir});
  // Bound to the task, so a cancel at this point also ends in the rollback, whose own start
  // command is not bound to it.
  if (auto st = engine::RunSimple(env.ctx, log, "systemctl", {"start", "--", service}); !st) {
    log.Print("The service failed to start with the restored data.");
    return rollback(base::Wrap(st.error(), "could not start the service"));
  }
  log.Printf("Service {} is running with the restored data.", service);
  if (!old.empty())
    log.Printf(
        "The old data directory is kept at {} \xe2\x80\x94 delete it once you have checked the restore.",
        old);
  return base::Ok();
}

}  // namespace brevane::pgsql
