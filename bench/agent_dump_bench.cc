// A mysqldump backup of the database of more than 1 GiB of SQL (bench/dump_bench.h) through the
// backup chain (dump tool, row counter, zstd with n threads, SHA-256, a file in a folder) twice
// side by side: once through an agent over wss (the dump tool connects to the server's forwarded
// port; an agent Client in a child process of this program carries each connection over TLS to
// the harness MariaDB), once direct. Prints "figure" and "ratio" lines (ratio = the median of the
// pairs' ratios of the agent's time to the direct time; the goal is at most 1.15).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/dump_bench.h"
#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/engine/env.h"
#include "internal/engine/testing.h"
#include "internal/httpx/httpx.h"
#include "internal/mysql/backup.h"
#include "internal/pipeline/pipeline.h"

namespace {

namespace bench = brevane::bench;
namespace engine = brevane::engine;
namespace mysql = brevane::mysql;
namespace base = brevane::base;
namespace agent = brevane::agent;
namespace httpx = brevane::httpx;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Result<bench::DumpBench::Sample> RunAgentChain(const bench::DumpBench& b,
                                                     const engine::BackupSpec& spec,
                                                     const std::string& name) {
  fs::path out = b.Dir() / name;
  fs::remove_all(out);
  fs::create_directories(out);
  fs::path tmp = b.Dir() / (name + "-tmp");
  fs::create_directories(tmp);
  brevane::pipeline::ChainOptions chain;
  chain.compression = "zstd";
  chain.threads = b.Threads();
  engine::DirSink sink(out.string(), chain);
  engine::Env env;
  env.ctx = base::Background();
  env.log = &b.Log();
  env.tools = &b.Tools();
  env.tmp_dir = tmp.string();
  auto t0 = std::chrono::steady_clock::now();
  auto r = BRV_TRY(mysql::Mysqldump(env, spec, sink));
  bench::DumpBench::Sample s;
  s.seconds = bench::Since(t0);
  int64_t rows = 0;
  for (const auto& e : r.databases) rows += e.rows;
  if (rows != bench::kRows) return base::Fail(base::ErrorKind::kInternal, "row count mismatch: {}", rows);
  auto files = sink.Files();
  s.raw_bytes = files.at(0).raw_size;
  s.stored_bytes = files.at(0).size;
  fs::remove_all(out);
  return s;
}

// ---- child: the database host's agent ----

int AgentHost(const std::string& url, const std::string& key, const std::string& ca,
              const std::string& allow) {
  agent::Client c;
  c.server = url;
  c.key = key;
  c.version = "bench";
  c.ca_file = ca;
  auto list = agent::ParseAllowList({allow});
  if (!list) bench::Die(list.error().Message());
  c.allow = *list;
  c.logf = [](const std::string& line) { std::fprintf(stderr, "agent: %s\n", line.c_str()); };
  auto ctx = base::WithCancel(base::Background());
  std::thread stop([ctx] {
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    ctx->Cancel();
  });
  auto st = c.Run(ctx);
  stop.join();
  if (!st) bench::Die(st.error().Message());
  return 0;
}

// The agent's process: this program again, stopped by closing its standard input.
struct AgentChild {
  pid_t pid = -1;
  int in = -1;
  void Start(std::vector<std::string> args) {
    int to[2];
    if (::pipe(to) != 0) bench::Die("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::close(to[1]);
      std::vector<char*> argv;
      std::string self = "/proc/self/exe";
      argv.push_back(self.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    in = to[1];
  }
  ~AgentChild() {
    if (in >= 0) ::close(in);
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
  }
};

// The server's side: a Manager behind an HTTPS listener with a certificate made by openssl.
struct AgentServer {
  agent::Manager mgr;
  httpx::ServeMux mux;
  std::unique_ptr<httpx::Server> server;
  std::thread serving;
  std::string url;

  AgentServer(const std::string& cert, const std::string& key) {
    mgr.version = "bench";
    mgr.Auth = [](const std::string& k) -> base::Result<int64_t> {
      if (k != "bva_dump_bench") return base::Fail(base::ErrorKind::kPermission, "not an agent key");
      return 1;
    };
    mux.Handle("GET /api/agent/connect", [this](httpx::ResponseWriter& w, httpx::Request& r) {
      mgr.ServeControl(w, r, r.remote_addr);
    });
    mux.Handle("GET /api/agent/stream",
               [this](httpx::ResponseWriter& w, httpx::Request& r) { mgr.ServeStream(w, r); });
    httpx::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.tls_cert_file = cert;
    o.tls_key_file = key;
    o.error_log = [](std::string_view) {};
    server = std::make_unique<httpx::Server>(std::move(o), mux.AsHandler());
    if (auto st = server->Listen(); !st) bench::Die("listen: " + st.error().Message());
    std::string addr = server->Addr();
    url = "https://127.0.0.1:" + addr.substr(addr.rfind(':') + 1);
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~AgentServer() {
    mgr.Close();
    server->Close();
    serving.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 6 && std::string(argv[1]) == "agent-host") return AgentHost(argv[2], argv[3], argv[4], argv[5]);

  auto b = bench::DumpBench::Open("agent_dump_bench");
  const std::string cert = (b->Dir() / "server.pem").string(), key = (b->Dir() / "server-key.pem").string();
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " +
      cert + " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
  if (std::system(make_cert.c_str()) != 0) bench::Die("openssl could not make the server's certificate");

  const engine::BackupSpec direct = b->Spec();
  const std::string db_addr = direct.server.host + ":" + std::to_string(direct.server.port);
  AgentServer s(cert, key);
  AgentChild host;
  host.Start({"agent-host", s.url, "bva_dump_bench", cert, db_addr});
  for (auto until = std::chrono::steady_clock::now() + 30s; !s.mgr.Status(1).online;) {
    if (std::chrono::steady_clock::now() > until) bench::Die("the agent did not connect");
    std::this_thread::sleep_for(20ms);
  }
  auto ep = s.mgr.Endpoint(1, "tcp", db_addr);
  if (!ep) bench::Die(ep.error().Message());
  engine::BackupSpec through = direct;
  through.server.host = ep->first;
  through.server.port = ep->second;

  b->RegisterSideBySide(
      "mysqldump_agent_wss", 5, [&] { return RunAgentChain(*b, through, "agent"); },
      [&] { return RunAgentChain(*b, direct, "direct"); }, "direct");
  b->RunAndPrint(argc, argv);
  return 0;
}
