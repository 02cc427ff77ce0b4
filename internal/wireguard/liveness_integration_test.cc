// Forwarded connections end when their peer does: the real peer taken away without a word (its
// interface deleted in its namespace: no FIN, no reset), given new keys, or removed; each time the
// client of the forwarded port sees a reset within the bound and the log says why.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/wireguard/real_peer_test_util.h"
#include "internal/wireguard/wg.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

using namespace std::chrono_literals;
using testing::RealPeer;

// A service on this host's loopback that greets each client with one line and then says nothing,
// as a database does while a long query runs.
class QuietServer {
 public:
  // The port in the address stays zero, so the kernel picks a free one at bind; getsockname reads
  // it back before the thread starts, and the port is valid once the constructor returns.
  QuietServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The shutdown in the destructor makes accept fail, which is how this thread ends.
        if (c < 0) return;
        (void)!::send(c, "hello\n", 6, MSG_NOSIGNAL);
        std::lock_guard lk(mu_);
        // Kept open until the destructor, so an end of the connection that the client sees cannot
        // come from this service.
        conns_.push_back(c);
      }
    });
  }
  // Shutdown wakes the blocked accept, and the join comes before the close so that the thread
  // never uses a closed descriptor. After the join nothing else touches the connection list, so it
  // is read without the lock.
  ~QuietServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Longer than the longest bound in the cases (20 s): a reset that never comes shows up as a
  // failed receive with another errno instead of a test that hangs.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

enum class Away { kVanished, kNewKeys, kRemoved };
struct AwayCase {
  const char* name;
  Away away;
  const char* lost;  // what Lost says afterwards
  const char* log;   // the line the log gets
  std::chrono::seconds within;
};

// GoogleTest finds this by its name and prints the case's name in place of its raw bytes.
void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class WgPeerGoesAway : public ::testing::TestWithParam<AwayCase> {};

TEST_P(WgPeerGoesAway, TheForwardedClientSeesAResetWithinTheBound) {
  BRV_REQUIRE_NETNS();
  const AwayCase& c = GetParam();
  QuietServer quiet;
  RealPeer peer;
  std::mutex mu;
  std::vector<std::string> log;
  Manager m;
  m.Logf = [&](const std::string& line) {
    std::lock_guard lk(mu);
    log.push_back(line);
  };
  // Found silent after 2 s without a segment and three unanswered probes a second apart.
  m.keepalive = KeepAlive{2s, 1s, 3};
  Config cfg;
  cfg.listen_port = testing::FreeUdpPort();
  cfg.address = "10.66.0.1/24";
  cfg.private_key = GenerateKey().value();
  Peer p;
  p.id = 7;
  p.name = "db1";
  p.public_key = peer.key().Public();
  p.allowed_ips = {*ParsePrefix("10.66.0.2/32")};
  cfg.peers = {p};
  ASSERT_TRUE(m.Apply(cfg).has_value());
  peer.Start(cfg.private_key.Public(), fmt::format("{}:{}", peer.host_ip(), cfg.listen_port));
  peer.Forward(4000, quiet.port);
  auto ep = m.Endpoint(7, "10.66.0.2:4000");
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();

  int fd = ConnectLocal(ep->port);
  ASSERT_GE(fd, 0);
  char buf[64];
  ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 6) << "the greeting came through the tunnel";
  ASSERT_TRUE(testutil::WaitFor([&] { return m.Status()[7].connections == 1; }, 10s));

  // The system clock, because Lost compares this moment with the system clock time kept when the
  // connection was cut.
  const auto t0 = std::chrono::system_clock::now();
  switch (c.away) {
    case Away::kVanished:
      peer.StopWireGuard();
      break;
    case Away::kNewKeys: {
      Config next = cfg;
      // The id stays 7 while the key changes, which is how Apply tells new keys from a removal.
      next.peers[0].public_key = GenerateKey().value().Public();
      // This only closes the peer's listeners; the connection already open lives on until Apply
      // cuts it.
      m.DropPeer(7);
      ASSERT_TRUE(m.Apply(next).has_value());
      break;
    }
    case Away::kRemoved: {
      Config next = cfg;
      next.peers.clear();
      m.DropPeer(7);
      ASSERT_TRUE(m.Apply(next).has_value());
      break;
    }
  }
  errno = 0;
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  int err = errno;
  auto took = std::chrono::system_clock::now() - t0;
  ::close(fd);
  // Zero would be an orderly end, which a client could take for complete data.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, ECONNRESET) << "a reset, not an end of data that looks complete: " << std::strerror(err);
  EXPECT_LT(took, c.within);
  EXPECT_EQ(m.Lost(7, t0), c.lost);
  // A start one second ahead lies after the recorded loss, so the answer must be empty.
  EXPECT_EQ(m.Lost(7, std::chrono::system_clock::now() + 1s), "") << "only what happened since";
  // The client can see the reset before the forwarding thread has lowered its count, hence the
  // wait. A removed peer has no entry in the status at all, and the lookup makes a fresh one.
  EXPECT_TRUE(testutil::WaitFor([&] { return m.Status()[7].connections == 0; }, 10s));
  std::lock_guard lk(mu);
  bool logged = false;
  for (const auto& l : log) logged = logged || l.find(c.log) != std::string::npos;
  EXPECT_TRUE(logged) << fmt::format("{}", fmt::join(log, "\n"));
}

// The vanished peer is noticed only after 2 s idle and 3 probes 1 s apart, the 5s in its log line,
// so it gets the wide bound. In the other two cases Apply itself cuts the connection, so 2 s are
// enough.
INSTANTIATE_TEST_SUITE_P(
    Peers, WgPeerGoesAway,
    ::testing::Values(AwayCase{"Vanished", Away::kVanished, "the WireGuard peer db1 stopped answering",
                               "WireGuard: peer db1 stopped answering: its connection to 10.66.0.2:4000 was "
                               "reset after 5s without an answer",
                               20s},
                      AwayCase{"NewKeys", Away::kNewKeys, "the WireGuard peer db1 was given new keys",
                               "WireGuard: peer db1 was given new keys: 1 forwarded connection(s) reset", 2s},
                      AwayCase{"Removed", Away::kRemoved, "the WireGuard peer db1 was removed",
                               "WireGuard: peer db1 was removed: 1 forwarded connection(s) reset", 2s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevane::wg
