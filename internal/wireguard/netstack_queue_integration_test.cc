// A stream from the real peer through the tunnel: the window our connection shows never lets the
// peer's sender put more in flight than the peer's WireGuard queues before it encrypts (the TUN
// device of wireguard-go, 500 packets), so that a sender that is ahead of its WireGuard does not
// overflow that queue; the stream then arrives whole with no packet dropped at the peer's tunnel.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "internal/wireguard/real_peer_test_util.h"
#include "internal/wireguard/wg.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

using testing::RealPeer;
using testing::Shell;

int QueueTestUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

uint64_t QueueTestNumber(const std::string& text) {
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

TEST(WgNetstackPeerQueue, AStreamFromThePeerNeverOverflowsItsWireGuardQueue) {
  BRV_REQUIRE_NETNS();
  RealPeer peer;
  Manager m;
  Config cfg;
  cfg.listen_port = QueueTestUdpPort();
  cfg.address = "10.66.0.1/24";
  cfg.private_key = GenerateKey().value();
  Peer p;
  p.id = 4;
  p.name = "stream";
  p.public_key = peer.key().Public();
  p.allowed_ips = {*ParsePrefix("10.66.0.2/32")};
  cfg.peers = {p};
  ASSERT_TRUE(m.Apply(cfg).has_value());
  peer.Start(cfg.private_key.Public(), fmt::format("{}:{}", peer.host_ip(), cfg.listen_port));

  // 128 MiB served once, as fast as the peer's sender goes: far more than every window and
  // buffer on the way, so that the sender is ahead of its WireGuard for most of the stream.
  constexpr size_t kStream = size_t(128) << 20;
  std::string pid = peer.Exec(fmt::format(
      "socat -u EXEC:\"head -c {} /dev/zero\" TCP-LISTEN:5002,bind=10.66.0.2,reuseaddr >/dev/null 2>&1 & "
      "echo $!",
      kStream));
  ASSERT_TRUE(testutil::WaitFor([&] { return !peer.Exec("ss -Hltn sport = :5002", nullptr).empty(); },
                                std::chrono::seconds(10)));
  const std::string stats = fmt::format("/sys/class/net/{}/statistics/tx_dropped", peer.interface());
  const uint64_t queue_packets =
      QueueTestNumber(peer.Exec(fmt::format("cat /sys/class/net/{}/tx_queue_len", peer.interface())));
  ASSERT_GT(queue_packets, 0u);
  const uint64_t dropped_before = QueueTestNumber(peer.Exec("cat " + stats));

  auto ep = m.Endpoint(4, "10.66.0.2:5002");
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(ep->port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // The peer's view of its sender while the stream runs: the widest window it was given, its
  // segment size and its count of segments sent again.
  std::atomic<bool> reading{true};
  uint64_t widest = 0, mss = 0, retrans = 0;
  std::thread watch([&] {
    static const std::regex wnd("snd_wnd:([0-9]+)"), seg(" mss:([0-9]+)"), again("retrans:[0-9]+/([0-9]+)");
    while (reading.load()) {
      std::string out = peer.Exec("ss -tniH state established sport = :5002", nullptr);
      std::smatch mt;
      if (std::regex_search(out, mt, wnd)) widest = std::max<uint64_t>(widest, std::stoull(mt[1].str()));
      if (std::regex_search(out, mt, seg)) mss = std::stoull(mt[1].str());
      if (std::regex_search(out, mt, again)) retrans = std::max<uint64_t>(retrans, std::stoull(mt[1].str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<char> buf(256 << 10);
  size_t total = 0;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += size_t(n);
  }
  reading.store(false);
  watch.join();
  close(fd);
  const uint64_t dropped = QueueTestNumber(peer.Exec("cat " + stats)) - dropped_before;
  Shell(fmt::format("kill {} 2>/dev/null", pid));

  EXPECT_EQ(total, kStream);
  ASSERT_GT(mss, 0u) << "the peer's connection was not seen";
  EXPECT_GT(widest, 65535u);
  // Whole segments that the window lets be in flight fit the queue.
  EXPECT_LE(widest / mss, queue_packets) << "a window of " << widest << " bytes lets the sender overflow "
                                         << queue_packets << " packets of " << mss << " bytes";
  EXPECT_EQ(dropped, 0u) << "packets dropped at the peer's tunnel (the peer sent " << retrans
                         << " segments again)";
  m.Close();
}

}  // namespace
}  // namespace brevane::wg
