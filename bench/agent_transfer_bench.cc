// Transfers through an agent over wss on loopback (an HTTPS server with the agent Manager and a
// real agent Client in this process, a certificate made with openssl):
//   - a physical backup with mariabackup of the primary server of tests/harness/mariadb.sh (its
//     env.sh variables; a database of about 350 MiB of InnoDB data is made and dropped) through
//     the agent into the backup chain (zstd with n threads into a file), against the plain
//     pipeline `mariabackup --backup --stream=xbstream <the same arguments> | zstd -3 -T<n> >
//     file` on the agent's host, n being the processors the benchmark may run on (its affinity
//     mask, as the backup chain counts them); goal: ratio <= 1.1. The backup chain syncs its file
//     to disk before the run counts as done, so the pipeline's time includes `sync file` too (its
//     time without it is printed as a figure);
//   - a 1 GiB file read from the agent's SQL Server backup folder to a file on the server,
//     against `curl` fetching the same file over loopback from Python's file server; goal: our
//     speed at least 0.8 of curl's (ratio = our time / curl's time <= 1.25). The agent's link is
//     TLS, so curl's is too: the same file server behind TLS with the same kind of certificate
//     (both ends negotiate TLS 1.3 with AES-GCM, as the agent and its server do). curl over plain
//     HTTP is printed beside it as a figure only.
// Prints "figure" and "ratio" lines (medians of the repetitions, taken in turns), and the CPU
// seconds of each side (every process taking part) as figures: a busy host stretches the times,
// not the work.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bench/common.h"
#include "bench/dump_bench.h"
#include "internal/agent/agent.h"
#include "internal/base/cpus.h"
#include "internal/base/context.h"
#include "internal/engine/testing.h"
#include "internal/engine/tools.h"
#include "internal/execx/execx.h"
#include "internal/httpx/httpx.h"
#include "internal/mysql/optfile.h"
#include "internal/mysql/physical.h"
#include "internal/tasklog/tasklog.h"

namespace {

using namespace brevane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::Die;
using bench::Since;

constexpr int kTables = 2;
constexpr int64_t kRowsPerTable = 1'000'000;
constexpr int64_t kFileBytes = int64_t{1} << 30;

// CPU seconds (user and system) of this process, all threads: the server and the agent both.
double SelfCpu() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds of the child processes that have ended (the tools, curl, the pipeline's programs).
double ChildrenCpu() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds of a running process (the file server curl reads from).
double PidCpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct World {
  fs::path dir;
  store::Server server;
  int threads = 1;
  std::unique_ptr<engine::Tools> tools;
  std::unique_ptr<tasklog::Logger> log;
  agent::Manager mgr;
  httpx::ServeMux mux;
  std::unique_ptr<httpx::Server> http;
  std::thread serving;
  base::ContextPtr agent_ctx;
  std::thread agent_thread;
  std::map<std::string, std::vector<double>> seconds;
  // CPU seconds of each run, all processes taking part: a measure of the work that the host's
  // load does not stretch.
  std::map<std::string, std::vector<double>> cpu;
  int https_pid = 0;
  int64_t agent_id = 1;
  int http_port = 0;
};

void StartWorld(World& w, const store::Server& root) {
  std::string cert = (w.dir / "cert.pem").string(), key = (w.dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " +
      cert + " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) Die("openssl could not make a certificate");
  w.mgr.version = "bench";
  w.mgr.Auth = [](const std::string& k) -> base::Result<int64_t> {
    if (k == "bva_bench") return int64_t{1};
    return base::Fail(base::ErrorKind::kPermission, "not an agent key");
  };
  w.mux.Handle("GET /api/agent/connect", [&w](httpx::ResponseWriter& rw, httpx::Request& r) {
    w.mgr.ServeControl(rw, r, r.remote_addr);
  });
  w.mux.Handle("GET /api/agent/stream",
               [&w](httpx::ResponseWriter& rw, httpx::Request& r) { w.mgr.ServeStream(rw, r); });
  httpx::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.tls_cert_file = cert;
  o.tls_key_file = key;
  o.error_log = [](std::string_view) {};
  w.http = std::make_unique<httpx::Server>(std::move(o), w.mux.AsHandler());
  if (auto st = w.http->Listen(); !st) Die(st.error().Message());
  std::string addr = w.http->Addr();
  w.http_port = std::stoi(addr.substr(addr.rfind(':') + 1));
  w.serving = std::thread([&w] { (void)w.http->Serve(); });

  fs::create_directories(w.dir / "folder");
  w.agent_ctx = base::WithCancel(base::Background());
  w.agent_thread = std::thread([&w, cert, root] {
    agent::Client c;
    c.server = "https://127.0.0.1:" + std::to_string(w.http_port);
    c.key = "bva_bench";
    c.ca_file = cert;
    c.version = "bench";
    auto allow = agent::ParseAllowList({"127.0.0.1:" + std::to_string(root.port)});
    if (!allow) Die(allow.error().Message());
    c.allow = *allow;
    c.allow_physical = true;
    c.mssql_dir = (w.dir / "folder").string();
    (void)c.Run(w.agent_ctx);
  });
  for (int i = 0; i < 600 && !w.mgr.Status(w.agent_id).online; ++i) std::this_thread::sleep_for(50ms);
  if (!w.mgr.Status(w.agent_id).online) Die("the agent did not connect");
}

void StopWorld(World& w) {
  w.agent_ctx->Cancel();
  w.agent_thread.join();
  w.mgr.Close();
  w.http->Close();
  w.serving.join();
}

engine::BackupSpec Spec(World& w, const std::string& database) {
  engine::BackupSpec spec;
  spec.server = w.server;
  spec.flavor = "mariadb";
  spec.job.method = "physical";
  spec.job.threads = 4;
  dbconn::DBInfo info;
  info.name = database;
  spec.databases = {info};
  return spec;
}

void RunThroughAgent(benchmark::State& state, World& w, const std::string& database) {
  for (auto _ : state) {
    fs::path out = w.dir / "chain";
    fs::remove_all(out);
    fs::create_directories(out);
    fs::path tmp = w.dir / "chain-tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    pipeline::ChainOptions chain;
    chain.compression = "zstd";
    chain.threads = w.threads;
    engine::DirSink sink(out.string(), chain);
    engine::Env env;
    env.ctx = base::Background();
    env.log = w.log.get();
    env.tools = w.tools.get();
    env.tmp_dir = tmp.string();
    engine::BackupSpec spec = Spec(w, database);
    spec.remote = [&w](const base::ContextPtr& c, const engine::PhysicalOptions& o, base::Writer& data,
                       base::Writer& err) -> base::Result<engine::RemoteBackup> {
      agent::Json j = agent::Json::object();
      engine::to_json(j, o);
      j["net"] = "tcp";
      j["addr"] = "127.0.0.1:" + std::to_string(w.server.port);
      j["user"] = w.server.username;
      j["password"] = w.server.password;
      auto r = BRV_TRY(w.mgr.Physical(c, w.agent_id, j, data, err));
      if (!r.error.empty()) return base::Fail(base::ErrorKind::kToolFailed, "{}", r.error);
      return engine::RemoteBackup{r.files, r.tool};
    };
    const double cpu0 = SelfCpu() + ChildrenCpu();
    auto t0 = std::chrono::steady_clock::now();
    auto r = mysql::Physical(env, spec, sink);
    double s = Since(t0);
    w.cpu["physical_agent"].push_back(SelfCpu() + ChildrenCpu() - cpu0);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    w.seconds["physical_agent"].push_back(s);
  }
}

void RunPipeline(benchmark::State& state, World& w, const std::string& database) {
  for (auto _ : state) {
    fs::path tmp = w.dir / "pipe-tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp / "lsn");
    fs::create_directories(tmp / "xbtmp");
    engine::PhysicalOptions opts = mysql::PhysicalOptionsFor(Spec(w, database), false);
    auto cnf = mysql::WriteCnf(tmp.string(), w.server, opts.ToolGroups(), {}, false, true);
    if (!cnf) {
      state.SkipWithError(cnf.error().Message().c_str());
      return;
    }
    std::vector<std::string> args = {
        "-c",
        "d=\"$1\"; o=\"$2\"; t=\"$3\"; shift 3; \"$d\" \"$@\" 2>/dev/null | zstd -3 -T\"$t\" -q > \"$o\"",
        "sh",
        w.tools->Get("mariabackup").path,
        (w.dir / "pipe.xbstream.zst").string(),
        std::to_string(w.threads),
        "--defaults-extra-file=" + cnf->path};
    for (auto& a : opts.Args((tmp / "xbtmp").string(), (tmp / "lsn").string())) args.push_back(a);
    execx::Cmd cmd(base::Background(), "/bin/sh", args);
    std::vector<std::string> env = execx::Environ();
    env.insert(env.end(), cnf->env.begin(), cnf->env.end());
    cmd.SetEnv(env);
    execx::Cmd sync(base::Background(), "sync", {(w.dir / "pipe.xbstream.zst").string()});
    const double cpu0 = SelfCpu() + ChildrenCpu();
    auto t0 = std::chrono::steady_clock::now();
    auto st = cmd.Run();
    double unsynced = Since(t0);
    w.cpu["pipeline"].push_back(SelfCpu() + ChildrenCpu() - cpu0);
    if (st) st = sync.Run();
    double s = Since(t0);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    w.seconds["pipeline"].push_back(s);
    w.seconds["pipeline_unsynced"].push_back(unsynced);
  }
}

void RunFolderRead(benchmark::State& state, World& w, agent::Folder& folder, const std::string& name) {
  for (auto _ : state) {
    fs::path out = w.dir / "read.bak";
    const double cpu0 = SelfCpu();
    auto t0 = std::chrono::steady_clock::now();
    auto opened = folder.Open(base::Background(), name);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return;
    }
    std::FILE* f = std::fopen(out.c_str(), "wb");
    std::vector<std::byte> buf(1 << 20);
    int64_t total = 0;
    for (;;) {
      auto n = opened->first->Read(buf);
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        std::fclose(f);
        return;
      }
      if (*n == 0) break;
      if (std::fwrite(buf.data(), 1, *n, f) != *n) {
        state.SkipWithError("cannot write the file read");
        std::fclose(f);
        return;
      }
      total += static_cast<int64_t>(*n);
    }
    if (std::fclose(f) != 0) {
      state.SkipWithError("cannot write the file read");
      return;
    }
    (void)opened->first->Close();
    double s = Since(t0);
    if (total != kFileBytes) {
      state.SkipWithError("short read");
      return;
    }
    state.SetIterationTime(s);
    w.seconds["folder_read"].push_back(s);
    w.cpu["folder_read"].push_back(SelfCpu() - cpu0);
    fs::remove(out);
  }
}

// Python's file server over the folder of the bench, behind TLS with the bench's certificate.
constexpr const char* kHttpsServer = R"(import functools, http.server, ssl, sys
port, cert, key, root = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
)";

// curl fetching the file from url (https: trusting the bench's certificate) into a file.
void RunCurl(benchmark::State& state, World& w, const std::string& url, const char* figure) {
  for (auto _ : state) {
    fs::path out = w.dir / "curl.bak";
    std::vector<std::string> args = {"-s", "-f", "-o", out.string()};
    if (url.starts_with("https:")) {
      args.push_back("--cacert");
      args.push_back((w.dir / "cert.pem").string());
    }
    args.push_back(url);
    execx::Cmd cmd(base::Background(), "curl", args);
    const int server_pid = url.starts_with("https:") ? w.https_pid : 0;
    const double cpu0 = ChildrenCpu() + (server_pid > 0 ? PidCpu(server_pid) : 0);
    auto t0 = std::chrono::steady_clock::now();
    auto st = cmd.Run();
    double s = Since(t0);
    w.cpu[figure].push_back(ChildrenCpu() + (server_pid > 0 ? PidCpu(server_pid) : 0) - cpu0);
    if (!st || fs::file_size(out) != static_cast<uintmax_t>(kFileBytes)) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(s);
    w.seconds[figure].push_back(s);
    fs::remove(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  World w;
  store::Server root = bench::HarnessRoot();
  w.server = root;
  w.threads = base::UsableCpus();
  w.dir = fs::temp_directory_path() / ("agent-transfer-bench-" + std::to_string(getpid()));
  fs::create_directories(w.dir);
  auto log = tasklog::Logger::Open((w.dir / "task.log").string());
  if (!log) Die(log.error().Message());
  w.log = std::move(*log);
  w.tools = engine::NewTools(nullptr);
  if (!w.tools->Get("mariabackup").found) Die("mariabackup is not installed");
  const std::string database = "brv_abench_" + std::to_string(getpid());
  auto t0 = std::chrono::steady_clock::now();
  bench::MakeData(root, database, kTables, kRowsPerTable);
  std::fprintf(stderr, "agent_transfer_bench: loaded %lld rows in %.1f s\n",
               static_cast<long long>(kTables * kRowsPerTable), Since(t0));
  StartWorld(w, root);

  // The 1 GiB file in the agent's folder, written there through the agent.
  const std::string name = "brevane-0123456789ab-bench.bak";
  {
    std::string src = (w.dir / "source.bak").string();
    std::string mk = "head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + src;
    if (std::system(mk.c_str()) != 0) Die("cannot make the 1 GiB file");
    auto folder = w.mgr.GetFolder(w.agent_id, "bench", "");
    if (!folder) Die(folder.error().Message());
    auto in = base::FileReader::Open(src);
    if (!in) Die(in.error().Message());
    auto t1 = std::chrono::steady_clock::now();
    auto [sent, st] = (*folder)->Create(base::Background(), name, **in);
    if (!st) Die(st.error().Message());
    std::printf("figure folder_write_seconds: %.2f s\n", Since(t1));
    // The file servers serve the agent's own copy, through a second name for it.
    fs::create_hard_link(w.dir / "folder" / name, w.dir / "served.bak");
    fs::remove(src);
  }
  auto folder = w.mgr.GetFolder(w.agent_id, "bench", "");
  if (!folder) Die(folder.error().Message());
  // curl's peers: Python's file server over the same file, behind TLS and plain.
  const int py_port = 20000 + getpid() % 20000;
  const int pys_port = py_port + 1;
  execx::Cmd py(
      base::Background(), "python3",
      {"-m", "http.server", std::to_string(py_port), "--bind", "127.0.0.1", "--directory", w.dir.string()});
  if (!py.Start()) Die("python3 -m http.server did not start");
  execx::Cmd pys(base::Background(), "python3",
                 {"-c", kHttpsServer, std::to_string(pys_port), (w.dir / "cert.pem").string(),
                  (w.dir / "key.pem").string(), w.dir.string()});
  if (!pys.Start()) Die("python3's https file server did not start");
  w.https_pid = pys.Pid();
  fs::rename(w.dir / "served.bak", w.dir / name);
  const std::string curl_url = "https://127.0.0.1:" + std::to_string(pys_port) + "/" + name;
  const std::string curl_plain_url = "http://127.0.0.1:" + std::to_string(py_port) + "/" + name;
  for (const std::string& base_url : {"http://127.0.0.1:" + std::to_string(py_port) + "/",
                                      "https://127.0.0.1:" + std::to_string(pys_port) + "/"}) {
    for (int i = 0;; ++i) {
      execx::Cmd probe(base::Background(), "curl",
                       {"-s", "-f", "-I", "--cacert", (w.dir / "cert.pem").string(), base_url});
      if (probe.Run()) break;
      if (i == 100) Die(fmt::format("the file server at {} did not answer", base_url));
      std::this_thread::sleep_for(100ms);
    }
  }

  auto reg = [&](const char* n, auto fn) { bench::RegisterTimed(n, 3, fn); };
  reg("physical_agent", [&](benchmark::State& s) { RunThroughAgent(s, w, database); });
  reg("pipeline", [&](benchmark::State& s) { RunPipeline(s, w, database); });
  reg("folder_read", [&](benchmark::State& s) { RunFolderRead(s, w, **folder, name); });
  reg("curl", [&](benchmark::State& s) { RunCurl(s, w, curl_url, "curl"); });
  reg("curl_plain", [&](benchmark::State& s) { RunCurl(s, w, curl_plain_url, "curl_plain"); });
  bench::RunInterleaved(argc, argv);

  ::kill(py.Pid(), SIGTERM);
  (void)py.Wait();
  ::kill(pys.Pid(), SIGTERM);
  (void)pys.Wait();
  StopWorld(w);
  bench::DropData(root, database);

  std::printf("figure threads: %d count\n", w.threads);
  for (const auto& [n, v] : w.seconds)
    std::printf("figure %s_median_seconds: %.2f s\n", n.c_str(), bench::Median(v));
  for (const auto& [n, v] : w.cpu)
    std::printf("figure %s_cpu_seconds: %.2f s\n", n.c_str(), bench::Median(v));
  double folder_s = bench::Median(w.seconds["folder_read"]);
  if (folder_s > 0) std::printf("figure folder_read_speed: %.0f MiB/s\n", kFileBytes / 1048576.0 / folder_s);
  double curl_s = bench::Median(w.seconds["curl"]);
  if (curl_s > 0) std::printf("figure curl_speed: %.0f MiB/s\n", kFileBytes / 1048576.0 / curl_s);
  double plain_s = bench::Median(w.seconds["curl_plain"]);
  if (plain_s > 0) std::printf("figure curl_plain_speed: %.0f MiB/s\n", kFileBytes / 1048576.0 / plain_s);
  bench::PrintRatio("physical_agent_vs_pipeline", bench::Median(w.seconds["physical_agent"]),
                    bench::Median(w.seconds["pipeline"]));
  bench::PrintRatio("folder_read_vs_curl", folder_s, curl_s);
  if (double u = bench::Median(w.seconds["pipeline_unsynced"]); u > 0)
    std::printf("figure physical_agent_vs_unsynced_pipeline: %.3f x\n",
                bench::Median(w.seconds["physical_agent"]) / u);
  std::error_code ec;
  fs::remove_all(w.dir, ec);
  return 0;
}
