#pragma once
// For the tests of storages that stop answering: a real MariaDB database large enough that a
// bandwidth-limited upload takes several seconds, and two real `rclone serve sftp` servers on
// loopback, one of which the test freezes with SIGSTOP.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/dbconn/mysql_testenv.h"
#include "internal/execx/execx.h"
#include "internal/runner/fixture_test.h"
#include "internal/runner/internal.h"
#include "internal/storage/testing/servers.h"

namespace brevane::runner::stallfix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dbconn::testenv::Instance;
using storage::testing::ChildServer;

inline void Mariadb(const store::Server& s, const std::string& sql, const std::string& db = "") {
  std::vector<std::string> args = {"--host=" + s.host,
                                   "--port=" + std::to_string(s.port),
                                   "--user=" + s.username,
                                   "--password=" + s.password,
                                   "-N",
                                   "-B",
                                   "--execute=" + sql};
  if (!db.empty()) args.push_back(db);
  execx::Cmd cmd(base::Background(), "/usr/bin/mariadb", args);
  base::StringWriter err;
  cmd.SetStderr(&err);
  auto st = cmd.Run();
  EXPECT_TRUE(st) << "mariadb " << sql << ": " << err.str;
}

// The bytes of the files below dir.
inline std::uintmax_t ServedBytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// Resumes a frozen server however the test ends, so nothing waits on it for good.
struct Thaw {
  int pid = 0;
  ~Thaw() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

// A TCP relay on loopback that holds every new connection for a while before it reaches the
// server: a storage that answers each request, only late (a distant or busy one). Each rclone call
// makes one connection, so each call is that much slower.
class SlowRelay {
 public:
  SlowRelay(int target_port, std::chrono::milliseconds delay) : target_(target_port), delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~SlowRelay() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (c < 0) {
        if (errno == EINTR && !stop_) continue;
        return;
      }
      fds_.push_back(c);
      if (stop_) ::shutdown(c, SHUT_RDWR);
      relays_.emplace_back([this, c] { Relay(c); });
    }
  }
  void Relay(int client) {
    int server = -1;
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, delay_, [&] { return stop_; })) return;
      server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (server < 0) return;
      fds_.push_back(server);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    std::thread up([client, server] { Pump(client, server); });
    Pump(server, client);
    up.join();
  }
  static void Pump(int from, int to) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        sent += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  const int target_;
  const std::chrono::milliseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> fds_;  // every socket of the relays, closed at the end
  std::vector<std::thread> relays_;
};

// The stall limit of the tests in which the steady storage's copy must not be judged stalled while
// it starts anew (rclone starts, connects over SSH and lists before the first answer): on a loaded
// two-core machine that took over 6 s. A frozen storage is still found, only later.
inline constexpr std::chrono::seconds kRoomyStallLimit{20};

class StallIT : public ::testing::Test {
 protected:
  RunnerFixture f;
  store::Server server;
  std::string big_db;
  testutil::TempDir steady_dir, frozen_dir;
  ChildServer steady, frozen;
  const std::string pass = "pw-" + auth::RandomToken(12);

  void SetUp() override {
    store::Server root = dbconn::testenv::Root(Instance::kPrimary);
    if (root.name.empty()) GTEST_SKIP() << "the MariaDB harness is not running";
    server = dbconn::testenv::Backup(Instance::kPrimary);
    server.id = 0;
    server.name = "primary";
    ASSERT_TRUE(f.db->CreateServer(server));
    f.r->slot_poll = 100ms;
    big_db = dbconn::testenv::Unique("st_big");
    Mariadb(root, "CREATE DATABASE " + big_db);
    // Incompressible enough that a bandwidth-limited upload takes several seconds.
    Mariadb(
        root,
        "CREATE TABLE big (id INT PRIMARY KEY, b TEXT);"
        "INSERT INTO big SELECT seq, CONCAT(MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()), MD5(RAND()),"
        " MD5(RAND()), MD5(RAND()), MD5(RAND())) FROM seq_1_to_24000;",
        big_db);
    for (auto* s : {&steady, &frozen}) {
      const auto& dir = s == &steady ? steady_dir : frozen_dir;
      ASSERT_TRUE(s->Start("/usr/bin/rclone",
                           {"serve", "sftp", dir.str(), "--addr", "127.0.0.1:0", "--user", "brv", "--pass",
                            pass, "--config", "/dev/null"},
                           "SFTP server listening on "))
          << s->Output();
    }
  }
  void TearDown() override {
    if (!big_db.empty())
      Mariadb(dbconn::testenv::Root(Instance::kPrimary), "DROP DATABASE IF EXISTS " + big_db);
  }

  store::Storage Sftp(const std::string& name, const ChildServer& s) { return Sftp(name, s.port()); }
  store::Storage Sftp(const std::string& name, int port) {
    store::Storage st;
    st.name = name;
    st.type = "sftp";
    st.config = {{"host", "127.0.0.1"},
                 {"port", std::to_string(port)},
                 {"user", "brv"},
                 {"pass", pass},
                 {"folder", "f-" + auth::RandomToken(6)}};
    EXPECT_TRUE(f.db->CreateStorage(st));
    return st;
  }

  store::Job Job(const std::string& name, const std::vector<store::Storage>& targets) {
    store::Job job;
    job.uuid = newUUID();
    job.name = name;
    job.server_id = server.id;
    job.method = "mysqldump";
    job.db_mode = store::JobDBMode::kInclude;
    job.databases = {big_db};
    job.compression = "zstd";
    job.threads = 2;
    job.options.stream_upload = true;
    for (const auto& s : targets) {
      store::JobTarget t;
      t.storage_id = s.id;
      job.targets.push_back(t);
    }
    auto st = f.db->CreateJob(job);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return job;
  }

  bool WaitDone(int64_t job_id, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (f.r->IsJobRunning(job_id) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    return !f.r->IsJobRunning(job_id);
  }
  std::string Log(int64_t run_id) { return testutil::ReadFile(f.r->RunLogPath(run_id)); }
};

}  // namespace brevane::runner::stallfix
