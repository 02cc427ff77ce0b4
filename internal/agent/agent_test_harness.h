// What the agent's integration tests share: an in-process HTTP(S) server whose routes lead to a
// Manager, an agent Client running on a thread of its own, a raw agent speaking the protocol by
// hand, log capture, and running the real database clients.

#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/io.h"
#include "internal/execx/execx.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/websocket.h"
#include "tests/testutil.h"

namespace brevane::agent::testing {

using namespace std::chrono_literals;

// Log lines of one component, waited for by polling.
class LogLines {
 public:
  Logf Sink() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
  }
  int Count(std::string_view part) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  bool WaitFor(std::string_view part, int times = 1, std::chrono::milliseconds most = 30s) const {
    return testutil::WaitFor([&] { return Count(part) >= times; }, most);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string All() const {
    std::string s;
    for (auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A certificate for 127.0.0.1 and localhost made with the openssl program.
struct TestCert {
  std::string cert, key, pem;
};
inline TestCert MakeCert(const std::string& dir, const std::string& name = "server") {
  TestCert c{dir + "/" + name + ".pem", dir + "/" + name + "-key.pem", ""};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + c.key +
      " -out " + c.cert +
      " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  c.pem = testutil::ReadFile(c.cert);
  return c;
}

// The server side: a Manager behind GET /api/agent/connect and /api/agent/stream.
class AgentServer {
 public:
  explicit AgentServer(const TestCert* tls = nullptr, std::function<void(Manager&)> setup = {}) {
    mgr.version = "9.9.9";
    mgr.logf = log.Sink();
    mgr.Auth = [this](const std::string& key) -> base::Result<int64_t> {
      std::lock_guard lk(keys_mu_);
      auto it = keys_.find(key);
      if (it == keys_.end()) return base::Fail(base::ErrorKind::kPermission, "not an agent key");
      return it->second;
    };
    if (setup) setup(mgr);
    mux_.Handle("GET /api/agent/connect", [this](httpx::ResponseWriter& w, httpx::Request& r) {
      mgr.ServeControl(w, r, r.remote_addr);
    });
    mux_.Handle("GET /api/agent/stream",
                [this](httpx::ResponseWriter& w, httpx::Request& r) { mgr.ServeStream(w, r); });
    mux_.Handle("GET /api/agent/release/{file...}", [this](httpx::ResponseWriter& w, httpx::Request& r) {
      mgr.ServeRelease(w, r, r.PathValue("file"), [this] {
        std::lock_guard lk(keys_mu_);
        return release_server_;
      });
    });
    httpx::ServerOptions o;
    o.addr = "127.0.0.1:0";
    if (tls) {
      o.tls_cert_file = tls->cert;
      o.tls_key_file = tls->key;
    }
    o.error_log = [this](std::string_view line) { http_log.Sink()(std::string(line)); };
    server_ = std::make_unique<httpx::Server>(std::move(o), mux_.AsHandler());
    auto st = server_->Listen();
    EXPECT_TRUE(st) << st.error().Message();
    std::string addr = server_->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~AgentServer() {
    mgr.Close();
    server_->Close();
    thread_.join();
  }
  void SetKey(const std::string& key, int64_t id) {
    std::lock_guard lk(keys_mu_);
    keys_[key] = id;
  }
  // The release server the release proxy relays from (empty: none configured).
  void SetReleaseServer(const std::string& url) {
    std::lock_guard lk(keys_mu_);
    release_server_ = url;
  }
  void DropKey(const std::string& key) {
    std::lock_guard lk(keys_mu_);
    keys_.erase(key);
  }
  bool WaitOnline(int64_t id, bool online = true, std::chrono::milliseconds most = 30s) {
    return testutil::WaitFor([&] { return mgr.Status(id).online == online; }, most);
  }
  httpx::Server& server() { return *server_; }

 private:
  // Before the manager: its hooks use them until it is destroyed.
  std::mutex keys_mu_;
  std::map<std::string, int64_t> keys_;
  std::string release_server_;

 public:
  LogLines log;
  LogLines http_log;  // the HTTP server's own lines (TLS handshake failures, …)
  Manager mgr;
  int port = 0;
  std::string url;

 private:
  httpx::ServeMux mux_;
  std::unique_ptr<httpx::Server> server_;
  std::thread thread_;
};

// An agent Client running on a thread of its own until Stop.
class RunningAgent {
 public:
  RunningAgent(Client c) : client_(std::move(c)) {
    client_.logf = log.Sink();
    if (client_.version.empty()) client_.version = "1.2.3";
    ctx_ = base::WithCancel(base::Background());
    thread_ = std::thread([this] {
      result_ = client_.Run(ctx_);
      finished_ = true;
    });
  }
  ~RunningAgent() { Stop(); }
  // Whether Run has returned by itself (a restart after a self-update, for example).
  bool Finished() const { return finished_; }
  base::Status Stop() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  LogLines log;

 private:
  Client client_;
  base::ContextPtr ctx_;
  std::thread thread_;
  base::Status result_;
  std::atomic<bool> finished_{false};
};

inline Client ClientFor(const AgentServer& s, const std::string& key, std::vector<std::string> allow) {
  Client c;
  c.server = s.url;
  c.key = key;
  auto l = ParseAllowList(allow);
  EXPECT_TRUE(l) << l.error().Message();
  if (l) c.allow = *l;
  return c;
}

// An agent speaking the protocol by hand, for what a well-behaved Client never does.
inline base::Result<std::shared_ptr<httpx::WebSocket>> DialRaw(
    const AgentServer& s, const std::string& key, const std::string& path = "/api/agent/connect") {
  httpx::WSDialOptions o;
  if (!key.empty()) o.headers["Authorization"] = "Bearer " + key;
  std::string url = "ws://127.0.0.1:" + std::to_string(s.port) + path;
  return httpx::DialWebSocket(base::Background(), url, o);
}

inline base::Status SendMessage(httpx::WebSocket& ws, const Message& m) { return ws.Send(Encode(m), false); }

inline Message HelloMessage(const std::string& version = "1.0.0") {
  Message m;
  m.type = "hello";
  m.version = version;
  m.hostname = "raw-agent";
  m.os = "linux/amd64";
  return m;
}

// The whole answer of a plain HTTP request on a fresh connection (status line, header and body).
inline std::string RawHTTP(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        if (cl != std::string::npos) {
          size_t len = std::stoul(out.substr(cl + 16));
          if (out.size() >= out.find("\r\n\r\n") + 4 + len) break;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

// A WebSocket upgrade request for path with the given Authorization value (none when empty).
inline std::string UpgradeRequest(const std::string& path, const std::string& authorization) {
  std::string r = "GET " + path +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
  return r + "\r\n";
}

struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs a real program to its end (at most `most`), with extra environment entries.
inline ToolRun RunTool(const std::string& program, std::vector<std::string> args,
                       const std::vector<std::string>& env = {}, std::chrono::seconds most = 120s) {
  auto ctx = base::WithTimeout(base::Background(), most);
  execx::Cmd cmd(ctx, program, std::move(args));
  auto e = execx::Environ();
  e.insert(e.end(), env.begin(), env.end());
  cmd.SetEnv(e);
  base::StringWriter out, err;
  cmd.SetStdout(&out);
  cmd.SetStderr(&err);
  (void)cmd.Run();
  return ToolRun{cmd.ExitCode(), out.str, err.str};
}

// The harness MariaDB: its address and the client arguments that log in as the root user.
struct MariaDB {
  std::string host = testutil::RequireEnv("BRV_MARIADB_HOST");
  std::string port = testutil::RequireEnv("BRV_MARIADB_PORT");
  std::string user = testutil::RequireEnv("BRV_MARIADB_ROOT_USER");
  std::string password = testutil::RequireEnv("BRV_MARIADB_ROOT_PASSWORD");
  std::string Addr() const { return host + ":" + port; }
  std::vector<std::string> Env() const { return {"MYSQL_PWD=" + password}; }
  // Arguments of the mariadb client for 127.0.0.1:port (the forwarded port, or the server itself).
  std::vector<std::string> Args(int at_port, std::vector<std::string> more) const {
    std::vector<std::string> a = {
        "--no-defaults", "--protocol=tcp", "-h127.0.0.1",         "-P" + std::to_string(at_port),
        "-u" + user,     "--skip-ssl",     "--connect-timeout=30"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  ToolRun Query(int at_port, const std::string& sql) const {
    return RunTool("mariadb", Args(at_port, {"-N", "-B", "-e", sql}), Env());
  }
};

}  // namespace brevane::agent::testing
