// An agent update whose agent loses its server at each step of the conversation: while the order
// is offered, while the release downloads, while the server waits, while the agent drains, while it
// restarts into the new version and while that version confirms itself. The server side is the
// real updater with shortened waits behind the release proxy of an in-process server; the agent is
// the real program (a copy of this build, restarting into the next build) dialling the server
// through a relay on loopback that the test cuts, holds shut or lets a single message through; a
// loopback release server holds the manifest or the program file midway on the test's word. The
// draining agent is a stand-in speaking the protocol, since no real agent drains for long while
// the server counts no transfer through it.

#if defined(BREVANE_HAVE_AGENT)

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brevane/commands.h"
#include "internal/agent/agent_test_harness.h"
#include "internal/agent/updater.h"
#include "internal/update/state.h"
#include "internal/update/testing/release_server.h"
#include "internal/update/update.h"

namespace brevane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::AgentServer;

constexpr const char* kDcKey = "bva_disconnectkey";
constexpr int64_t kDcAgent = 7;

// A TCP relay on loopback in front of the server: the agent's only way to it. The test cuts the
// connections it carries, refuses new ones for a while (a network that is down), or lets a
// control connection through up to the server's first message after the upgrade.
class DcRelay {
 public:
  explicit DcRelay(int upstream) : upstream_(upstream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~DcRelay() {
    stop_ = true;
    accepter_.join();
    std::vector<std::shared_ptr<Link>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(links_);
    }
    for (auto& l : all) {
      l->cut = true;
      if (l->pump.joinable()) l->pump.join();
    }
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Closes the control connections (the agent's WebSocket to the server) and leaves the rest.
  void CutControl() { Cut(true); }
  // Closes every connection: control, streams and release downloads alike.
  void CutAll() { Cut(false); }
  // While refusing, a new connection is closed as soon as it is accepted.
  void SetRefusing(bool on) { refusing_ = on; }
  // The next control connection carries the agent's hello but is closed at the server's first
  // message (its welcome), which never reaches the agent.
  void DropNextWelcome() { drop_welcome_ = true; }
  int ControlConnections() const { return controls_; }

 private:
  struct Link {
    int a = -1, b = -1;
    std::atomic<bool> cut{false};
    std::atomic<bool> control{false};
    std::thread pump;
  };

  void Cut(bool control_only) {
    std::lock_guard lk(mu_);
    for (auto& l : links_)
      if (!control_only || l->control) l->cut = true;
  }

  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int a = ::accept(listen_, nullptr, nullptr);
      if (a < 0) continue;
      if (refusing_) {
        ::close(a);
        continue;
      }
      int b = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in up{};
      up.sin_family = AF_INET;
      up.sin_port = htons(static_cast<uint16_t>(upstream_));
      up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(b, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
        ::close(a);
        ::close(b);
        continue;
      }
      auto l = std::make_shared<Link>();
      l->a = a;
      l->b = b;
      std::lock_guard lk(mu_);
      links_.push_back(l);
      l->pump = std::thread([this, l] { Pump(*l); });
    }
  }

  void Pump(Link& l) {
    bool first = true, drop = false, upgraded = false;
    std::string head;  // the server's answer up to the end of its header, while dropping
    char buf[65536];
    while (!l.cut && !stop_) {
      pollfd p[2] = {{l.a, POLLIN, 0}, {l.b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = ::recv(l.a, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (first) {
          first = false;
          if (std::string_view(buf, static_cast<size_t>(n)).find("/api/agent/connect") !=
              std::string_view::npos) {
            l.control = true;
            controls_++;
            drop = drop_welcome_.exchange(false);
          }
        }
        if (!SendAll(l.b, buf, static_cast<size_t>(n))) break;
      }
      if (p[1].revents != 0) {
        ssize_t n = ::recv(l.b, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!drop) {
          if (!SendAll(l.a, buf, static_cast<size_t>(n))) break;
          continue;
        }
        if (upgraded) break;  // the welcome: the connection ends here
        head.append(buf, static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        upgraded = true;
        if (!SendAll(l.a, head.data(), end + 4)) break;
        if (head.size() > end + 4) break;
      }
    }
    ::shutdown(l.a, SHUT_RDWR);
    ::shutdown(l.b, SHUT_RDWR);
    ::close(l.a);
    ::close(l.b);
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, refusing_{false}, drop_welcome_{false};
  std::atomic<int> controls_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::thread accepter_;
};

// Serves the release folder; writes "get NAME" for each request, "half NAME" once half of a
// program file has gone out and "done NAME" after all of it to the file "requests" of the control
// folder. While the control file "hold-manifest" exists latest.json is not answered; while
// "hold-download" exists a program file stops at its half.
constexpr const char* kDcReleaseScript = R"(
import http.server, os, sys, time
port, root, ctl = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def note(line):
    with open(os.path.join(ctl, 'requests'), 'a') as f:
        f.write(line + '\n')
def hold(name):
    while os.path.exists(os.path.join(ctl, name)):
        time.sleep(0.05)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        name = self.path.split('?')[0].lstrip('/')
        note('get ' + name)
        if name == 'latest.json':
            hold('hold-manifest')
        f = os.path.join(root, name)
        if '..' in name or not os.path.isfile(f):
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers()
            return
        data = open(f, 'rb').read()
        self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()
        if 'brevane-' not in name:
            self.wfile.write(data)
            return
        half = len(data) // 2
        self.wfile.write(data[:half]); self.wfile.flush()
        note('half ' + name)
        hold('hold-download')
        try:
            self.wfile.write(data[half:])
            note('done ' + name)
        except OSError:
            note('cut ' + name)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', port), H).serve_forever()
)";

std::string DcVersionOf(const fs::path& exe) {
  auto r = agent::testing::RunTool(exe.string(), {"version"}, {}, 30s);
  std::string out = r.out;
  if (out.rfind("Brevane ", 0) != 0) return "";
  out = out.substr(8);
  return out.substr(0, out.find_first_of(" \n"));
}

std::vector<pid_t> DcProcessesUnder(const std::string& folder) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = testutil::ReadProcFile(e.path() / "cmdline");
    if (cmdline.find(folder) != std::string::npos && cmdline.find("agent") != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// One update job with a server, a release folder, a relay and the agent's program file.
class DcWorld {
 public:
  explicit DcWorld(std::chrono::milliseconds restart_wait) {
    auto pair = update::GenerateKey().value();
    pub_ = update::EncodePublicKey(pair.first);
    fs::create_directories(exe.parent_path());
    fs::copy_file(BREVANE_BIN, exe);
    ::chmod(exe.c_str(), 0755);
    fs::create_directories(ctl);
    fs::path bin = releases / next / "brevane-linux-amd64";
    fs::create_directories(bin.parent_path());
    // The release server only reads it: a link to the build's file spares a copy of its size.
    std::error_code linked;
    fs::create_hard_link(BREVANE_NEXT_BIN, bin, linked);
    if (linked) fs::copy_file(BREVANE_NEXT_BIN, bin);
    release_sha = update::testing::FileSHA256(bin);
    update::Release r;
    r.version = next;
    r.files[update::kPlatform] =
        update::File{next + "/brevane-linux-amd64", release_sha, static_cast<int64_t>(fs::file_size(bin))};
    std::string manifest = update::EncodeRelease(r);
    testutil::WriteFile(releases / "latest.json", manifest);
    testutil::WriteFile(releases / "latest.json.sig", update::Sign(pair.second, manifest).value());
    int rel_port = update::testing::FreeLoopbackPort();
    release_ = std::make_unique<update::testing::PythonServer>(
        kDcReleaseScript, std::vector<std::string>{std::to_string(rel_port), releases.string(), ctl.string()},
        rel_port);
    s.SetKey(kDcKey, kDcAgent);
    s.SetReleaseServer("http://127.0.0.1:" + std::to_string(rel_port));
    relay = std::make_unique<DcRelay>(s.port);
    up = std::make_unique<agent::Updater>(s.mgr);
    up->version = next;
    up->logf = s.log.Sink();
    up->poll_every = 100ms;
    up->prepare_wait = 60s;
    up->hold_for = 30s;
    up->restart_wait = restart_wait;
    up->busy = [this] {
      std::vector<std::string> b;
      std::function<void()> once;
      {
        std::lock_guard lk(mu_);
        b = busy_;
        if (b.empty()) once.swap(at_go_);
      }
      if (once) once();
      return b;
    };
    up->done = [this](int64_t, const std::string&, const update::Result& res) {
      std::lock_guard lk(mu_);
      results_.push_back(res);
    };
  }
  ~DcWorld() {
    up.reset();
    StopAgents();
  }

  // The program file's agent, as its service starts it.
  void StartAgent(const std::string& health_wait) {
    std::string log = (dir / "agent.log").string();
    std::vector<std::string> argv = {exe.string(), "agent",          "-config",    "/nonexistent.env",
                                     "-server",    relay->url(),     "-key",       kDcKey,
                                     "-allow",     "127.0.0.1:3306", "-state-dir", state.string()};
    std::vector<std::string> env = {"BREVANE_UPDATE_PUBLIC_KEY=" + pub_,
                                    "BREVANE_AGENT_TEST_HEALTH_WAIT=" + health_wait};
    first_ = ::fork();
    if (first_ == 0) {
      if (!freopen(log.c_str(), "a", stderr)) _exit(126);
      if (!freopen("/dev/null", "w", stdout)) _exit(126);
      for (const char* v : {"BREVANE_AGENT_SERVER", "BREVANE_AGENT_KEY", "BREVANE_AGENT_ALLOW",
                            "BREVANE_AGENT_CA", "BREVANE_AGENT_PIN", "BREVANE_UPDATE_URL"})
        ::unsetenv(v);
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(exe.c_str(), args.data());
      _exit(127);
    }
  }
  // Every process of this agent: the first one and those it restarted into.
  void StopAgents() {
    for (pid_t p : DcProcessesUnder(dir.str())) ::kill(p, SIGTERM);
    testutil::WaitFor([&] { return DcProcessesUnder(dir.str()).empty(); }, 20s);
    for (pid_t p : DcProcessesUnder(dir.str())) ::kill(p, SIGKILL);
    if (first_ > 0) {
      int st = 0;
      ::waitpid(first_, &st, 0);
      first_ = -1;
    }
  }

  void SetBusy(std::vector<std::string> b) {
    std::lock_guard lk(mu_);
    busy_ = std::move(b);
  }
  // Runs f on the job's thread right before the restart order goes out.
  void AtRestartOrder(std::function<void()> f) {
    std::lock_guard lk(mu_);
    at_go_ = std::move(f);
  }
  void Gate(const char* name, bool closed) {
    if (closed) {
      testutil::WriteFile(ctl / name, "");
    } else {
      fs::remove(ctl / name);
    }
  }
  bool Requested(const std::string& line) {
    return testutil::ReadFile(ctl / "requests").find(line + "\n") != std::string::npos;
  }
  std::vector<update::Result> Results() {
    std::lock_guard lk(mu_);
    return results_;
  }
  std::string Phase() {
    auto j = up->Job(kDcAgent);
    return j ? j->phase : "";
  }
  std::string OnlineVersion() {
    auto in = s.mgr.Status(kDcAgent);
    return in.online ? in.version : "";
  }
  std::string AgentLog() { return testutil::ReadFile(dir / "agent.log"); }
  std::string Logs() { return "--- server\n" + s.log.All() + "--- agent\n" + AgentLog(); }

  testutil::TempDir dir;
  const std::string current = kVersion;
  const std::string next = BREVANE_NEXT_VERSION;
  fs::path exe = dir / "agent" / "brevane";
  fs::path state = dir / "state";
  fs::path releases = dir / "releases";
  fs::path ctl = dir / "ctl";
  std::string release_sha;
  AgentServer s{nullptr, [this](agent::Manager& m) {
                  m.OnReport = [this](int64_t id, const agent::Info& in,
                                      const std::optional<agent::UpdateReport>& r, bool h) {
                    if (up) up->Report(id, in, r, h);
                  };
                }};
  std::unique_ptr<DcRelay> relay;
  std::unique_ptr<agent::Updater> up;

 private:
  std::string pub_;
  std::unique_ptr<update::testing::PythonServer> release_;
  std::mutex mu_;
  std::vector<std::string> busy_;
  std::function<void()> at_go_;
  std::vector<update::Result> results_;
  pid_t first_ = -1;
};

// Where the agent loses its server, and how it comes back.
enum class DcAt {
  kOffered,          // its control connection drops while it fetches the manifest
  kDownloading,      // its control connection drops while the program file is half downloaded
  kDownloadCut,      // the network drops every connection while the program file is half downloaded
  kWaitingBack,      // it drops while the server is busy and is back within the offline limit
  kWaitingGone,      // it drops while the server is busy and stays away past the offline limit
  kRestartShort,     // the restarted version finds the network down for a moment
  kRestartRollback,  // the restarted version cannot reach the server within its health wait
  kRestartGone,      // the restarted version stays away past the server's restart wait
  kConfirmDropped,   // the restarted version's hello arrives but the server's welcome is lost
};

struct DcCase {
  const char* name;
  DcAt at;
  std::chrono::milliseconds restart_wait;
  const char* health_wait;
  const char* status;
  std::string message;  // the job's message holds this; "{next}" and "{relay}" are filled in
  bool ends_on_next;    // the agent ends on the next version (else on its own)
};

std::string DcFill(std::string text, const DcWorld& w) {
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{next}", w.next}, {"{relay}", w.relay->url()}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST(AgentUpdateDisconnects, AtEachStepTheJobEndsOnceAndTheAgentRunsAWorkingVersion) {
  const DcCase cases[] = {
      {"offered", DcAt::kOffered, 30s, "20s", "success", "", true},
      {"downloading", DcAt::kDownloading, 30s, "20s", "success", "", true},
      {"download cut by the network", DcAt::kDownloadCut, 30s, "20s", "failed", "download failed", false},
      {"waiting, back in time", DcAt::kWaitingBack, 8s, "20s", "success", "", true},
      {"waiting, gone too long", DcAt::kWaitingGone, 2s, "20s", "failed", "the agent has been offline for 2s",
       false},
      {"restarting, network down a moment", DcAt::kRestartShort, 30s, "20s", "success", "", true},
      {"restarting, never reaches the server", DcAt::kRestartRollback, 30s, "3s", "rolled_back",
       "it did not connect to {relay} within 3s", false},
      {"restarting, away past the restart wait", DcAt::kRestartGone, 3s, "60s", "failed",
       "the agent did not come back within 3s after restarting into Brevane {next}", true},
      {"confirming, welcome lost", DcAt::kConfirmDropped, 30s, "20s", "success", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DcWorld w(c.restart_wait);
    ASSERT_NE(w.current, w.next);
    w.StartAgent(c.health_wait);
    ASSERT_TRUE(w.s.WaitOnline(kDcAgent)) << w.Logs();
    ASSERT_EQ(w.OnlineVersion(), w.current);
    const std::string file = w.next + "/brevane-linux-amd64";
    switch (c.at) {
      case DcAt::kOffered:
        w.Gate("hold-manifest", true);
        break;
      case DcAt::kDownloading:
      case DcAt::kDownloadCut:
        w.Gate("hold-download", true);
        break;
      case DcAt::kWaitingBack:
      case DcAt::kWaitingGone:
        w.SetBusy({"Backup of job nightly"});
        break;
      case DcAt::kRestartShort:
      case DcAt::kRestartRollback:
      case DcAt::kRestartGone:
        // The network goes down as the restart order leaves: the running agent still gets it on
        // the connection it has, the restarted one finds no way to the server.
        w.AtRestartOrder([&] { w.relay->SetRefusing(true); });
        break;
      case DcAt::kConfirmDropped:
        w.AtRestartOrder([&] { w.relay->DropNextWelcome(); });
        break;
    }
    ASSERT_TRUE(w.up->Start(kDcAgent, "tester"));
    switch (c.at) {
      case DcAt::kOffered:
        ASSERT_TRUE(testutil::WaitFor([&] { return w.Requested("get latest.json"); }, 30s)) << w.Logs();
        w.relay->CutControl();
        ASSERT_TRUE(w.s.WaitOnline(kDcAgent, false)) << w.Logs();
        w.Gate("hold-manifest", false);
        break;
      case DcAt::kDownloading:
        ASSERT_TRUE(testutil::WaitFor([&] { return w.Requested("half " + file); }, 60s)) << w.Logs();
        w.relay->CutControl();
        ASSERT_TRUE(w.s.WaitOnline(kDcAgent, false)) << w.Logs();
        w.Gate("hold-download", false);
        break;
      case DcAt::kDownloadCut:
        ASSERT_TRUE(testutil::WaitFor([&] { return w.Requested("half " + file); }, 60s)) << w.Logs();
        w.relay->CutAll();
        w.Gate("hold-download", false);
        break;
      case DcAt::kWaitingBack:
      case DcAt::kWaitingGone: {
        ASSERT_TRUE(
            testutil::WaitFor([&] { return w.Phase() == "waiting" && w.Requested("done " + file); }, 60s))
            << w.Logs();
        w.relay->SetRefusing(true);
        w.relay->CutAll();
        ASSERT_TRUE(testutil::WaitFor(
            [&] {
              auto j = w.up->Job(kDcAgent);
              return j && j->waiting == std::vector<std::string>{"the agent to reconnect"};
            },
            30s))
            << w.Logs();
        if (c.at == DcAt::kWaitingGone) {
          ASSERT_TRUE(testutil::WaitFor([&] { return !w.Results().empty(); }, 30s)) << w.Logs();
        }
        w.SetBusy({});
        w.relay->SetRefusing(false);
        break;
      }
      case DcAt::kRestartShort:
        ASSERT_TRUE(
            testutil::WaitFor([&] { return w.AgentLog().find("reconnecting in") != std::string::npos; }, 60s))
            << w.Logs();
        w.relay->SetRefusing(false);
        break;
      case DcAt::kRestartRollback:
        ASSERT_TRUE(testutil::WaitFor(
            [&] { return w.AgentLog().find("putting the previous version back") != std::string::npos; }, 60s))
            << w.Logs();
        w.relay->SetRefusing(false);
        break;
      case DcAt::kRestartGone:
        ASSERT_TRUE(testutil::WaitFor([&] { return !w.Results().empty(); }, 60s)) << w.Logs();
        w.relay->SetRefusing(false);
        break;
      case DcAt::kConfirmDropped:
        break;
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return !w.Results().empty(); }, 90s)) << w.Logs();
    const std::string want = c.ends_on_next ? w.next : w.current;
    // The agent comes back on a version that works, and the next start has nothing to finish.
    ASSERT_TRUE(testutil::WaitFor([&] { return w.OnlineVersion() == want; }, 60s))
        << w.OnlineVersion() << "\n"
        << w.Logs();
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          auto p = update::LoadPending(w.state.string());
          return p && !p->has_value();
        },
        30s))
        << w.Logs();
    EXPECT_EQ(DcVersionOf(w.exe), want);
    // A prepared program file beside it is whole or not there at all.
    const fs::path staged = update::NewPath(w.exe.string());
    if (fs::exists(staged)) {
      EXPECT_EQ(update::testing::FileSHA256(staged), w.release_sha);
    }
    // One outcome, given once, with the reason the job saw.
    EXPECT_FALSE(testutil::WaitFor([&] { return w.Results().size() > 1; }, 1s));
    auto results = w.Results();
    ASSERT_EQ(results.size(), 1u) << w.Logs();
    EXPECT_EQ(results[0].status, c.status) << results[0].message << "\n" << w.Logs();
    EXPECT_EQ(results[0].from_version, w.current);
    EXPECT_EQ(results[0].to_version, w.next);
    if (c.status == std::string("success")) {
      EXPECT_EQ(results[0].message, "");
    } else {
      EXPECT_FALSE(results[0].message.empty());
      EXPECT_NE(results[0].message.find(DcFill(c.message, w)), std::string::npos) << results[0].message;
    }
    EXPECT_FALSE(w.up->Job(kDcAgent).has_value());
    if (c.ends_on_next) {
      EXPECT_TRUE(testutil::WaitFor(
          [&] { return w.AgentLog().find("the update is complete") != std::string::npos; }, 30s))
          << w.Logs();
      auto last = update::LoadResult(w.state.string());
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->status, "success");
    }
    if (c.at == DcAt::kRestartRollback) {
      auto last = update::LoadResult(w.state.string());
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->status, "rolled_back");
    }
    if (c.at == DcAt::kConfirmDropped) {
      EXPECT_GE(w.relay->ControlConnections(), 3);
    }
  }
}

// The stand-in agent: says hello, gets ready at once, and on each restart order does what the test
// scripted; it keeps the control connection until told to drop it.
class DcStandIn {
 public:
  explicit DcStandIn(AgentServer& s) : s_(s) {}
  ~DcStandIn() { Drop(); }
  void Hello(const std::string& version, const agent::Json& state) {
    auto ws = agent::testing::DialRaw(s_, kDcKey);
    ASSERT_TRUE(ws) << ws.error().Message();
    ws_ = *ws;
    agent::Message m = agent::testing::HelloMessage(version);
    agent::Caps caps;
    caps.update = agent::UpdateReport{"", state, std::nullopt};
    m.caps = caps;
    ASSERT_TRUE(agent::testing::SendMessage(*ws_, m));
    reader_ = std::thread([this, ws = ws_] {
      for (;;) {
        auto msg = ws->Receive();
        if (!msg) return;
        auto d = agent::Decode(msg->data);
        if (!d) continue;
        std::lock_guard lk(mu_);
        seen_.push_back(d->type);
      }
    });
  }
  void Report(const agent::Json& state) {
    agent::Message m;
    m.type = "update_state";
    m.report = agent::UpdateReport{"", state, std::nullopt};
    ASSERT_TRUE(agent::testing::SendMessage(*ws_, m));
  }
  void Drop() {
    if (ws_) ws_->Close();
    if (reader_.joinable()) reader_.join();
    ws_.reset();
  }
  int Count(const std::string& type) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), type));
  }

 private:
  AgentServer& s_;
  std::shared_ptr<httpx::WebSocket> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(AgentUpdateDisconnects, AnAgentThatDropsWhileDrainingIsOrderedAgainAndEndsOnce) {
  DcWorld w(10s);
  auto ready = [&](const std::string& message) {
    return agent::Json{{"kind", "update"}, {"phase", "ready"}, {"target", w.next}, {"message", message}};
  };
  DcStandIn a(w.s);
  ASSERT_NO_FATAL_FAILURE(a.Hello(w.current, agent::Json{{"phase", "idle"}}));
  ASSERT_TRUE(w.s.WaitOnline(kDcAgent));
  ASSERT_TRUE(w.up->Start(kDcAgent, "tester"));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Count("update") == 1; }, 30s)) << w.Logs();
  ASSERT_NO_FATAL_FAILURE(a.Report(ready("Signature and SHA-256 OK")));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Count("update_go") == 1; }, 30s)) << w.Logs();
  EXPECT_EQ(w.Phase(), "restarting");
  // Its own tasks keep it draining, and its connection drops meanwhile: it comes back on its
  // version, still ready, with the tasks named.
  a.Drop();
  ASSERT_NO_FATAL_FAILURE(
      a.Hello(w.current, ready("1 task(s) still run on the agent: it restarts once they end")));
  // The server orders the restart again; this time it restarts into the new version.
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Count("update_go") == 2; }, 30s)) << w.Logs();
  EXPECT_EQ(w.Phase(), "restarting");
  ASSERT_TRUE(w.Results().empty()) << w.Logs();
  a.Drop();
  ASSERT_NO_FATAL_FAILURE(a.Hello(w.next, agent::Json{{"phase", "idle"}}));
  ASSERT_TRUE(testutil::WaitFor([&] { return !w.Results().empty(); }, 30s)) << w.Logs();
  EXPECT_FALSE(testutil::WaitFor([&] { return w.Results().size() > 1; }, 1s));
  ASSERT_EQ(w.Results().size(), 1u);
  EXPECT_EQ(w.Results()[0].status, "success");
  EXPECT_FALSE(w.up->Job(kDcAgent).has_value());
}

}  // namespace
}  // namespace brevane::cmd

#endif
