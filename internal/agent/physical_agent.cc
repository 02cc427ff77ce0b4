// The agent's side of physical backups: the abilities it reports in its hello, the checks of an
// order, and the run of mariabackup or xtrabackup whose xbstream output goes back to the server
// as data frames of the order's stream connection.
//
// Threads: each order runs on an order thread of the client; a backup adds the stream reader and
// the pinger, and the tool's output is copied by the Cmd's own threads. Frames of those writers
// interleave on one socket, each written whole.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/client_run.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/engine/args.h"
#include "internal/execx/execx.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/physical.h"

namespace brevane::agent {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPhysReadTimeout = std::chrono::seconds(80);
constexpr auto kPhysPing = std::chrono::seconds(25);
constexpr auto kPhysOutputWait = std::chrono::seconds(15);
constexpr auto kPhysLinger = std::chrono::seconds(10);
// Blocks of the tool's output that may wait for the socket (8 MiB): the tool reads its files in
// bursts faster than the link carries them, and a tool whose output pipe is full stops reading;
// a deeper queue lets a burst wait here while the tool goes on, at a bounded cost in memory.
constexpr size_t kPhysSendDepth = 32;

// The data frames of the tool's standard output, one full block of kFramePayload bytes at a time.
// A failed send cancels the run, which stops the tool.
class PhysBlockWriter final : public base::Writer {
 public:
  PhysBlockWriter(httpx::WebSocket& ws, std::atomic<int64_t>& sent, base::ContextPtr run)
      : frames_(ws, kFrameData, &sent, kPhysSendDepth), run_(std::move(run)) {
    fresh();
  }
  base::Status Write(std::span<const std::byte> data) override {
    const char* p = reinterpret_cast<const char*>(data.data());
    size_t left = data.size();
    while (left > 0) {
      size_t n = std::min(left, kFramePayload + 1 - buf_.size());
      buf_.append(p, n);
      p += n;
      left -= n;
      if (buf_.size() == kFramePayload + 1) BRV_TRY(send());
    }
    return base::Ok();
  }
  // Sends the last block and waits until every block is written.
  base::Status Flush() {
    if (buf_.size() > 1) BRV_TRY(send());
    auto st = frames_.Finish();
    if (!st) run_->Cancel();
    return st;
  }

 private:
  // A block starts with a place for the frame's kind byte, so that it goes out as it is.
  void fresh() {
    buf_.clear();
    buf_.reserve(kFramePayload + 1);
    buf_.push_back(kFrameData);
  }
  // The block goes out on the sender's thread while the tool's output keeps being read.
  base::Status send() {
    std::string block = std::move(buf_);
    fresh();
    auto st = frames_.PushFrame(std::move(block));
    if (!st) run_->Cancel();
    return st;
  }
  FrameSender frames_;
  base::ContextPtr run_;
  std::string buf_;
};

// The tool's error output, sent the moment it is written.
class PhysErrWriter final : public base::Writer {
 public:
  explicit PhysErrWriter(httpx::WebSocket& ws) : frames_(ws, kFrameErrOut) {}
  base::Status Write(std::span<const std::byte> data) override {
    // A lost stream is noticed by the reader; the tool's messages are not worth stopping it for.
    (void)frames_.Write(data);
    return base::Ok();
  }

 private:
  FrameWriter frames_;
};

bool PhysDecimal(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string PhysCleanDir(std::string_view dir) {
  std::string d = base::CleanPath(std::string(dir));
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

base::Error PhysReadFailure(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return base::Error(
        base::ErrorKind::kPermission,
        fmt::format("cannot read the datadir ({}): run the agent as the user that owns it, e.g. "
                    "mysql (install.sh --agent --allow-physical does)",
                    ec.message()));
  }
  return base::Error(base::ErrorKind::kIo, fmt::format("cannot read the datadir: {}", ec.message()));
}

std::string PhysDefaultDatadir() {
  std::error_code ec;
  if (fs::is_directory("/var/lib/mysql", ec)) return "/var/lib/mysql";
  return "";
}

// host and port of a normalised "host:port" or "[v6]:port".
std::pair<std::string, int> PhysSplitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  if (colon != std::string::npos) port = std::atoi(addr.c_str() + colon + 1);
  return {host, port};
}

// Removes the work folder (with the option file holding the password) however the run ends. While
// the backup runs the folder is locked (flock on the folder itself): an agent that starts meanwhile
// on the same host leaves it alone, and one that finds it unlocked knows it was left behind.
struct PhysWorkDir {
  std::string path;
  int lock_fd = -1;
  ~PhysWorkDir() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

constexpr std::string_view kPhysWorkPrefix = "brevane-physical-";

std::string PhysElapsed(SteadyClock::time_point since) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - since +
                                                            std::chrono::milliseconds(500));
  return base::FormatDuration(s);
}

}  // namespace

std::string CurrentUserName() {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return "";
  return out->pw_name;
}

base::Status CheckDatadir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/')
    return base::Fail(base::ErrorKind::kInvalid, "the datadir {} is not an absolute path", dir);
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec) return base::Fail(PhysReadFailure(ec));
  if (!fs::is_directory(st))
    return base::Fail(base::ErrorKind::kInvalid, "the datadir {} is not a directory", dir);
  {
    fs::directory_iterator it(dir, ec);
    if (ec) return base::Fail(PhysReadFailure(ec));
  }
  {
    fs::directory_iterator it(fs::path(dir) / "mysql", ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::Fail(PhysReadFailure(ec));
  }
  std::string ibdata = (fs::path(dir) / "ibdata1").string();
  int fd = ::open(ibdata.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return base::Fail(PhysReadFailure(std::error_code(errno, std::generic_category())));
  } else {
    ::close(fd);
  }
  return base::Ok();
}

std::string DescribePhysical(const PhysicalCaps& p) {
  if (!p.allowed) return "physical backups: off, see --allow-physical";
  std::string found;
  for (const auto& t : p.tools) {
    if (t.found) found += (found.empty() ? "" : ", ") + (t.version.empty() ? t.name : t.version);
  }
  std::string s =
      found.empty() ? "physical backups: no mariabackup/xtrabackup found" : "physical backups: " + found;
  if (!p.user.empty()) s += ", as " + p.user;
  if (!p.datadir_error.empty()) {
    s += "; " + p.datadir_error;
  } else if (!p.datadir.empty()) {
    s += ", datadir " + p.datadir + " readable";
  }
  return s;
}

PhysicalCaps ClientRun::physicalCaps() {
  PhysicalCaps p;
  p.allowed = c.allow_physical;
  if (!p.allowed) return p;
  p.user = CurrentUserName();
  tools->Refresh();
  for (const char* name : {"mariabackup", "xtrabackup"}) {
    engine::Tool t = tools->Get(name);
    p.tools.push_back(ToolCap{name, t.found, t.version, t.hint});
  }
  p.datadir = c.datadir.empty() ? PhysDefaultDatadir() : c.datadir;
  if (!p.datadir.empty()) {
    if (auto st = CheckDatadir(p.datadir); !st) p.datadir_error = st.error().Message();
  }
  return p;
}

namespace {

struct PhysOrder {
  engine::PhysicalOptions options;
  std::string net, addr, user, password;
};

base::Result<PhysOrder> PhysParse(const Json& j) {
  PhysOrder o;
  try {
    engine::from_json(j, o.options);
    auto text = [&](const char* k, std::string& out) -> base::Status {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return base::Ok();
      if (!it->is_string()) return base::Fail(base::ErrorKind::kInvalid, "invalid backup options");
      out = it->get<std::string>();
      return base::Ok();
    };
    BRV_TRY(text("net", o.net));
    BRV_TRY(text("addr", o.addr));
    BRV_TRY(text("user", o.user));
    BRV_TRY(text("password", o.password));
    // A field of the wrong type would otherwise read as its zero value and slip past the checks.
    for (const char* k : {"parallel", "ftwrl_wait_timeout"}) {
      if (auto it = j.find(k); it != j.end() && !it->is_null() && !it->is_number_integer())
        return base::Fail(base::ErrorKind::kInvalid, "invalid backup options");
    }
    for (const char* k : {"tool", "datadir", "incremental_lsn"}) {
      if (auto it = j.find(k); it != j.end() && !it->is_null() && !it->is_string())
        return base::Fail(base::ErrorKind::kInvalid, "invalid backup options");
    }
    if (auto it = j.find("extra_args"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail(base::ErrorKind::kInvalid, "invalid backup options");
      for (const auto& a : *it) {
        if (!a.is_string()) return base::Fail(base::ErrorKind::kInvalid, "invalid backup options");
      }
    }
  } catch (const std::exception&) {
    return base::Fail(base::ErrorKind::kInvalid, "invalid backup options");
  }
  return o;
}

}  // namespace

void ClientRun::physical(const Message& m, const std::shared_ptr<httpx::WebSocket>& control) {
  auto refuse = [&](const std::string& text) {
    logf("physical backup refused: {}", text);
    RefuseOrder(*control, m.id, text);
  };
  if (!c.allow_physical)
    return refuse("this agent does not allow physical backups: start it with --allow-physical");
  if (!m.physical) return refuse("empty request");
  auto parsed = PhysParse(*m.physical);
  if (!parsed) return refuse(parsed.error().Message());
  PhysOrder& o = *parsed;
  engine::PhysicalOptions& opts = o.options;

  auto target = NormalizeTarget(o.net, o.addr);
  if (!target) return refuse(target.error().Message());
  if (!c.allow.Allows(target->net, target->addr)) {
    return refuse(fmt::format("{} is not on this agent's allow list (start the agent with -allow {})",
                              target->String(), target->String()));
  }

  // The checks of the order, in the order the server's advice expects.
  if (opts.tool != "mariabackup" && opts.tool != "xtrabackup")
    return refuse(fmt::format("unknown backup tool {}", base::Quote(opts.tool)));
  engine::Tool tool = tools->Get(opts.tool);
  if (!tool.found)
    return refuse(fmt::format("{} is not installed on this host (install: {})", opts.tool, tool.hint));
  // The owner of the agent chose the data directory; the server may only name that one.
  if (!c.datadir.empty()) {
    if (opts.datadir.empty()) {
      opts.datadir = c.datadir;
    } else if (PhysCleanDir(opts.datadir) != PhysCleanDir(c.datadir)) {
      return refuse(fmt::format("this agent backs up only the datadir {} (its -datadir), not {}", c.datadir,
                                opts.datadir));
    }
  }
  if (!opts.datadir.empty()) {
    if (auto st = CheckDatadir(opts.datadir); !st) return refuse(st.error().Message());
  }
  if (!PhysDecimal(opts.incremental_lsn))
    return refuse(fmt::format("invalid LSN {}", base::Quote(opts.incremental_lsn)));
  if (opts.parallel < 1 || opts.parallel > 256 || opts.ftwrl_wait_timeout < 0)
    return refuse("invalid backup options");
  if (auto st = engine::CheckAgentPhysicalArgs(opts.extra_args); !st) return refuse(st.error().Message());

  // The work folder holds the option file with the password: removed on every way out.
  PhysWorkDir work;
  {
    std::string tmpl = (fs::temp_directory_path() / (std::string(kPhysWorkPrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      return refuse(fmt::format("cannot create the work folder: {}", std::strerror(errno)));
    work.path = tmpl;
    work.lock_fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (work.lock_fd < 0 || ::flock(work.lock_fd, LOCK_EX) != 0)
      return refuse(fmt::format("cannot lock the work folder: {}", std::strerror(errno)));
  }
  store::Server rec;
  rec.name = target->String();
  rec.username = o.user;
  rec.password = o.password;
  if (target->net == "unix") {
    rec.host = "localhost";
    rec.socket = target->addr;
  } else {
    auto [host, port] = PhysSplitHostPort(target->addr);
    rec.host = host;
    rec.port = port;
  }
  auto cnf = mysql::WriteCnf(work.path, rec, opts.ToolGroups(), {}, false, tool.mariadb);
  if (!cnf) return refuse(cnf.error().Message());
  const std::string lsn_dir = work.path + "/lsn";
  const std::string tmp_dir = work.path + "/xbtmp";
  for (const std::string& d : {lsn_dir, tmp_dir}) {
    if (::mkdir(d.c_str(), 0700) != 0) return refuse(fmt::format("mkdir {}: {}", d, std::strerror(errno)));
  }

  auto ws_or = stream(m.id);
  if (!ws_or) return refuse(ws_or.error().Message());
  std::shared_ptr<httpx::WebSocket> ws = *ws_or;
  auto run = base::WithCancel(ctx);
  std::atomic<bool> reader_done{false};
  std::mutex done_mu;
  std::condition_variable done_cv;

  // The stream reader: the server's cancel frame or a lost stream stops the tool.
  std::thread reader([&] {
    ws->SetReadTimeout(kPhysReadTimeout);
    for (;;) {
      auto f = ReadFrame(*ws);
      if (!f || f->kind == kFrameCancel) break;
    }
    run->Cancel();
    std::lock_guard lk(done_mu);
    reader_done = true;
    done_cv.notify_all();
  });
  std::thread pinger([&] {
    while (base::Sleep(run, kPhysPing)) {
      if (!WriteFrame(*ws, kFrameKeepAlive, "")) {
        run->Cancel();
        return;
      }
    }
  });
  struct Join {
    base::ContextPtr run;
    std::shared_ptr<httpx::WebSocket> ws;
    std::thread& reader;
    std::thread& pinger;
    ~Join() {
      run->Cancel();
      ws->Close();
      if (pinger.joinable()) pinger.join();
      if (reader.joinable()) reader.join();
    }
  } join{run, ws, reader, pinger};

  std::vector<std::string> args = {"--defaults-extra-file=" + cnf->path};
  std::vector<std::string> rest = opts.Args(tmp_dir, lsn_dir);
  args.insert(args.end(), rest.begin(), rest.end());
  std::atomic<int64_t> sent{0};
  PhysBlockWriter out(*ws, sent, run);
  PhysErrWriter err(*ws);
  execx::Cmd cmd(run, tool.path, std::move(args));
  std::vector<std::string> env = execx::Environ();
  env.insert(env.end(), cnf->env.begin(), cnf->env.end());
  cmd.SetEnv(std::move(env));
  cmd.SetDir(work.path);
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  cmd.SetWaitDelay(kPhysOutputWait);

  const auto started = SteadyClock::now();
  logf("physical backup of {} started ({})", target->String(), tool.version);
  base::Status st = cmd.Run();
  if (st) st = out.Flush();
  if (run->Done()) {
    logf("physical backup of {} canceled after {}: the tool was stopped", target->String(),
         PhysElapsed(started));
    return;
  }
  Json result = Json::object();
  if (!st) result["error"] = st.error().Message();
  if (!tool.version.empty()) result["tool"] = tool.version;
  auto files = mysql::ReadCheckpoints(lsn_dir);
  if (!files.empty()) result["files"] = files;
  result["bytes"] = sent.load();
  if (auto w = WriteFrame(*ws, kFrameResult, result.dump()); !w) {
    logf("physical backup of {}: could not send the result: {}", target->String(), w.error().Message());
    return;
  }
  if (!st) {
    logf("physical backup of {} failed after {}: {}", target->String(), PhysElapsed(started),
         st.error().Message());
  } else {
    logf("physical backup of {} finished in {} ({} MiB sent)", target->String(), PhysElapsed(started),
         sent.load() / 1048576);
  }
  std::unique_lock lk(done_mu);
  done_cv.wait_for(lk, kPhysLinger, [&] { return reader_done.load(); });
}

void RemoveStalePhysicalFolders(const Logf& logf) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPhysWorkPrefix)) continue;
    struct stat st {};
    // Only real folders of this user: never a link, never another user's.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A running backup (of this or another agent on the host) holds its folder's lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      fs::remove_all(e.path(), rm);
      if (logf) {
        logf(rm ? fmt::format("cannot remove the work folder {} of a physical backup that did not end: {}",
                              e.path().string(), rm.message())
                : fmt::format("removed the work folder {} of a physical backup that did not end (its option "
                              "file held the database password)",
                              e.path().string()));
      }
    }
    ::close(fd);
  }
}

}  // namespace brevane::agent
