// Slow clients over real HTTP: hundreds of backup file downloads and task log reads that their
// clients do not read hold no worker, the sign-in status is still answered, the thread count stays
// bounded, and clients that leave mid-transfer free what the transfer held; hundreds of large
// request bodies that stop half-way hold no worker either, and sign-in bodies larger than the
// sign-in takes are refused before they are read. Also the access log's line for a path a client
// chose.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "internal/api/web_services_test.h"
#include "internal/base/log.h"
#include "tests/testutil.h"

namespace brevane::api::testing {
namespace {

using namespace std::chrono_literals;

// Open descriptors of this process whose target holds `part` ("socket:", a file's name).
int OpenFiles(std::string_view part) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    n += std::filesystem::read_symlink(e.path(), link_ec).string().find(part) != std::string::npos;
  }
  return n;
}

// The body of a raw answer, its chunked framing removed when it has one.
std::string BodyOf(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  std::string body = raw.substr(end + 4);
  if (raw.substr(0, end).find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  for (size_t p = 0; p < body.size();) {
    size_t eol = body.find("\r\n", p);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  return out;
}

// A client that sends one request and then reads nothing, with a small receive buffer.
class StalledClient {
 public:
  StalledClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~StalledClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Reads to the end of the connection.
  std::string ReadAll(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class StreamingAPITest : public ServicesTest {
 protected:
  static constexpr size_t kWorkers = 8;

  void SetUp() override {
    ServicesTest::SetUp();
    // The web layer's handler under a server with few workers, so that held ones would show.
    handler_ = srv_.Handler();
    httpx::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.max_workers = kWorkers;
    http_ = std::make_unique<httpx::Server>(o, handler_);
    ASSERT_TRUE(http_->Listen().has_value());
    std::string addr = http_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving_ = std::thread([this] { (void)http_->Serve(); });

    auto op = MakeUser("olga", "operator");
    token_ = MakeToken(op, "full");
    st_ = LocalStorage("one");
    job_.name = "Shop";
    job_.uuid = "00000000-0000-4000-8000-000000000001";
    job_.server_id = MakeServer("db1").id;
    job_.method = "mysqldump";
    job_.targets = {store::JobTarget{st_.id, "", "", std::nullopt}};
    ASSERT_TRUE(store_->CreateJob(job_).has_value());
    job_ = store_->GetJob(job_.id).value();
  }

  std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_ + "\r\nConnection: close\r\n\r\n";
  }

  store::Storage st_;
  store::Job job_;
  std::string token_;
};

TEST_F(StreamingAPITest, SlowDownloadsAndLogReadsHoldNoWorker) {
  // A stored file far larger than what loopback buffers hold for a client that does not read.
  std::string data;
  for (int i = 0; data.size() < (8 << 20); ++i) data += fmt::format("row {:08d} of the dump\n", i);
  store::Run run = MakeRun(job_, st_, {{"shop.sql", data}});
  // A log whose chunk (512 KiB) is an answer of that size too.
  {
    std::filesystem::create_directories(std::filesystem::path(runner_->RunLogPath(run.id)).parent_path());
    std::ofstream log(runner_->RunLogPath(run.id));
    for (int i = 0; i < 20000; ++i) log << "2026-01-01 10:00:00 a line of the task log, number " << i << "\n";
  }
  {
    StalledClient probe(port_, Get(fmt::format("/api/runs/{}/log?offset=0", run.id)));
    std::string a = probe.ReadAll(10s);
    ASSERT_TRUE(a.starts_with("HTTP/1.1 200")) << a.substr(0, 300);
    StalledClient probe2(port_, Get(fmt::format("/api/runs/{}/download?file=shop.sql", run.id)));
    std::string b = probe2.ReadAll(10s);
    ASSERT_TRUE(b.starts_with("HTTP/1.1 200")) << b.substr(0, 300);
  }
  const int threads_before = testutil::ProcessThreads();
  const int sockets_before = OpenFiles("socket:");

  std::vector<std::unique_ptr<StalledClient>> held;
  for (int i = 0; i < 300; ++i) {
    std::string target = i % 2 == 0 ? fmt::format("/api/runs/{}/download?file=shop.sql", run.id)
                                    : fmt::format("/api/runs/{}/log?offset=0", run.id);
    held.push_back(std::make_unique<StalledClient>(port_, Get(target)));
    ASSERT_TRUE(held.back()->ok()) << i;
  }
  // All 300 were taken up (150 downloads each with its file open) and none is being read.
  // (The stored file is open once per download.)
  ASSERT_TRUE(testutil::WaitFor([&] { return OpenFiles("shop.sql") == 150; }, 30s))
      << OpenFiles("shop.sql") << " downloads under way; queued " << http_->QueuedRequests() << ", workers "
      << http_->WorkerCount();
  ASSERT_TRUE(testutil::WaitFor([&] { return http_->QueuedRequests() == 0; }, 30s))
      << http_->QueuedRequests() << " requests still wait for a worker";

  // The sign-in status is still answered while they stall.
  Response status =
      RawRequest(port_, "GET /api/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.JSON().contains("setup_required")) << status.body;
  EXPECT_LE(http_->WorkerCount(), kWorkers);
  EXPECT_LE(testutil::ProcessThreads(), threads_before + static_cast<int>(kWorkers))
      << "threads before " << threads_before;
  EXPECT_TRUE(runner_->runInUse(run.id)) << "a download pins its run";

  // A slow download and a slow log read still arrive whole once their clients read.
  std::string dl = BodyOf(held[0]->ReadAll(60s));
  EXPECT_EQ(dl.size(), data.size());
  EXPECT_TRUE(dl == data);
  std::string lg = held[1]->ReadAll(60s);
  Json chunk = Json::parse(BodyOf(lg), nullptr, false);
  ASSERT_TRUE(chunk.is_object()) << lg.substr(0, 300);
  EXPECT_EQ(chunk["next"], 524288);
  EXPECT_EQ(chunk["data"].get<std::string>().size(), 524288u);

  // The others leave mid-transfer: connections, files and the run's pins go.
  held.clear();
  EXPECT_TRUE(testutil::WaitFor([&] { return http_->ConnectionCount() == 0; }, 30s))
      << http_->ConnectionCount();
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return OpenFiles("shop.sql") == 0 && OpenFiles("socket:") <= sockets_before; }, 30s))
      << OpenFiles("shop.sql") << " stored files and " << OpenFiles("socket:") - sockets_before
      << " sockets still open";
  EXPECT_TRUE(testutil::WaitFor([&] { return !runner_->runInUse(run.id); }, 30s));
}

// A client socket from a loopback address of its own choosing.
class From {
 public:
  From(int port, const char* addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~From() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until the header's end (or the peer closes, or the time runs out).
  std::string Head(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct BodyLimitCase {
  const char* name;
  std::string request;  // sent as it is: a body over the limit is never sent whole
  std::string status;   // the status line's beginning
};

// The routes that anybody may call without signing in take a few hundred bytes: a larger body is
// refused at once, before it is read, while a body within the limit reaches the handler and the
// routes behind a sign-in take their 4 MiB.
TEST_F(StreamingAPITest, OversizedSignInBodiesAreRefusedAtOnce) {
  const std::string json = "Host: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const std::string password(10000, 'p');
  const std::string within = R"({"username":"olga","password":")" + password + R"("})";
  const std::vector<BodyLimitCase> cases = {
      {"sign-in", "POST /api/auth/login HTTP/1.1\r\n" + json + "Content-Length: 200000\r\n\r\n{",
       "HTTP/1.1 413 "},
      {"set-up", "POST /api/auth/setup HTTP/1.1\r\n" + json + "Content-Length: 20000\r\n\r\n{",
       "HTTP/1.1 413 "},
      {"second factor", "POST /api/auth/sso/totp HTTP/1.1\r\n" + json + "Content-Length: 1000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"sign-out", "POST /api/auth/logout HTTP/1.1\r\n" + json + "Content-Length: 70000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"sign-in, asked to go on",
       "POST /api/auth/login HTTP/1.1\r\n" + json + "Expect: 100-continue\r\nContent-Length: 200000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"sign-in, chunked",
       "POST /api/auth/login HTTP/1.1\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" +
           std::string(70000, ' '),
       "HTTP/1.1 413 "},
      // Within the limit: the handler's own answer (the password is longer than any it takes).
      {"sign-in within the limit",
       "POST /api/auth/login HTTP/1.1\r\n" + json + "Content-Length: " + std::to_string(within.size()) +
           "\r\n\r\n" + within,
       "HTTP/1.1 400 "},
      // The MCP endpoint checks its token itself and takes the JSON routes' bodies.
      {"the MCP endpoint",
       "POST /api/mcp HTTP/1.1\r\n" + json + "Content-Length: 200008\r\n\r\n{\"x\":\"" +
           std::string(200000, 'x') + "\"}",
       "HTTP/1.1 401 "},
      {"a route behind a sign-in",
       "POST /api/jobs HTTP/1.1\r\n" + json + token_ + "\r\nContent-Length: 200008\r\n\r\n{\"x\":\"" +
           std::string(200000, 'x') + "\"}",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    From client(port_, "127.0.0.1");
    ASSERT_TRUE(client.ok());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(c.request));
    std::string head = client.Head(2s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(head.starts_with(c.status)) << head.substr(0, 300);
    EXPECT_EQ(head.find("100 Continue"), std::string::npos);
  }
}

// 200 clients of one address send 70 KB of a 200 KB sign-in body, and 200 more as much of a job
// body, and go no further: the sign-ins are refused at once, the job bodies wait on their
// connections without a worker, and other clients' sign-in status is answered within a second.
TEST_F(StreamingAPITest, SlowLargeBodiesHoldNoWorker) {
  // The threads of a served request, once, before the slow bodies come.
  ASSERT_EQ(RawRequest(port_, "GET /api/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .status,
            200);
  const int threads_before = testutil::ProcessThreads();
  const std::string json = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string start = std::string(70000, ' ');
  std::vector<std::unique_ptr<From>> signins, jobs;
  for (int i = 0; i < 200; ++i) {
    signins.push_back(std::make_unique<From>(port_, "127.0.0.1"));
    ASSERT_TRUE(signins.back()->ok()) << i;
    ASSERT_TRUE(signins.back()->Send("POST /api/auth/login HTTP/1.1\r\n" + json +
                                     "Content-Length: 200000\r\n\r\n" + start));
    jobs.push_back(std::make_unique<From>(port_, "127.0.0.1"));
    ASSERT_TRUE(jobs.back()->ok()) << i;
    ASSERT_TRUE(jobs.back()->Send("POST /api/jobs HTTP/1.1\r\n" + json + token_ +
                                  "\r\nContent-Length: 200000\r\n\r\n" + start));
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return http_->ConnectionCount() >= 200; }, 30s));
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    From other(port_, from);
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.Send("GET /api/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string head = other.Head(2s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  }
  EXPECT_LE(http_->WorkerCount(), 2u);
  EXPECT_LE(testutil::ProcessThreads(), threads_before + 2) << "threads before " << threads_before;
  for (auto& c : signins) {
    std::string head = c->Head(2s);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 413 ")) << head.substr(0, 300);
  }
  EXPECT_GE(http_->ConnectionCount(), 200u);
}

class AccessLogTest : public WebTest {
 protected:
  void SetUp() override {
    ::setenv("BREVANE_ACCESS_LOG", "1", 1);
    WebTest::SetUp();
    previous_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    Start();
  }
  void TearDown() override {
    WebTest::TearDown();
    base::SetLogSink(previous_);
    ::unsetenv("BREVANE_ACCESS_LOG");
  }
  std::string Find(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return l;
    }
    return {};
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  base::LogSink previous_;
};

TEST_F(AccessLogTest, ThePathIsLoggedAsSentWithNothingAClientCouldForge) {
  struct Case {
    std::string raw_path;  // as sent on the request line
    std::string logged;    // as the access line shows it, before the status
  };
  for (const auto& c : std::vector<Case>{
           {"/api/nothing", "GET /api/nothing 404 "},
           // Escapes stay as sent: a decoded %0a would be a line break of the client's choosing.
           {"/api/x%0a2026/01/01%2000:00:00%20GET%20/forged",
            "GET /api/x%0a2026/01/01%2000:00:00%20GET%20/forged 404 "},
           // Bytes that are not plain ASCII, a backslash or a quote: the path in quotes with escapes.
           {"/api/a\\n\xff", "GET \"/api/a\\\\n\\xff\" 404 "},
           {"/api/\"q\"", "GET \"/api/\\\"q\\\"\" 404 "}}) {
    Response r = RawRequest(port_, "GET " + c.raw_path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 404) << c.raw_path;
    EXPECT_TRUE(testutil::WaitFor([&] { return !Find(c.logged).empty(); }, 5s)) << c.logged;
  }
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
}

}  // namespace
}  // namespace brevane::api::testing
