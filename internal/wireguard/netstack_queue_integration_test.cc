// Streams from the real peer through the tunnel, one alone or several side by side (as a dump's
// parallel threads): the windows our connections show never let the peer's senders put more in
// flight than the peer's WireGuard queues before it encrypts (the TUN device of wireguard-go, 500
// packets), so that senders that are ahead of their WireGuard do not overflow that queue; the
// streams then arrive whole with no packet dropped at the peer's tunnel.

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
using testing::StartTunnel;

uint64_t QueueTestNumber(const std::string& text) {
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

struct QueueCase {
  const char* name;
  int streams;      // side by side
  size_t each_mib;  // sent on each
};

class WgNetstackPeerQueue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(WgNetstackPeerQueue, StreamsFromThePeerNeverOverflowItsWireGuardQueue) {
  BRV_REQUIRE_NETNS();
  RealPeer peer;
  Manager m;
  StartTunnel(peer, m, 4, "stream");
  if (HasFatalFailure()) return;

  // Each stream served by a command of its own (the listener comes first, so that each connection
  // starts one), as fast as the peer's senders go: far more than every window and buffer on
  // the way, so that the senders are ahead of their WireGuard for most of the streams.
  const int streams = GetParam().streams;
  const size_t each = GetParam().each_mib << 20;
  std::string pid = peer.Exec(fmt::format(
      "socat -U TCP-LISTEN:5002,bind=10.66.0.2,reuseaddr,fork EXEC:\"head -c {} /dev/zero\" >/dev/null 2>&1 "
      "& echo $!",
      each));
  ASSERT_TRUE(testutil::WaitFor([&] { return !peer.Exec("ss -Hltn sport = :5002", nullptr).empty(); },
                                std::chrono::seconds(10)));
  const std::string stats = fmt::format("/sys/class/net/{}/statistics/tx_dropped", peer.interface());
  const uint64_t queue_packets =
      QueueTestNumber(peer.Exec(fmt::format("cat /sys/class/net/{}/tx_queue_len", peer.interface())));
  ASSERT_GT(queue_packets, 0u);
  const uint64_t dropped_before = QueueTestNumber(peer.Exec("cat " + stats));

  auto ep = m.Endpoint(4, "10.66.0.2:5002");
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();
  // The peer's view of its senders while the streams run: the widest window one was given, their
  // segment size and their count of segments sent again.
  std::atomic<bool> reading{true};
  uint64_t widest = 0, mss = 0, retrans = 0;
  std::thread watch([&] {
    static const std::regex wnd("snd_wnd:([0-9]+)"), seg(" mss:([0-9]+)"), again("retrans:[0-9]+/([0-9]+)");
    while (reading.load()) {
      std::string out = peer.Exec("ss -tniH state established sport = :5002", nullptr);
      uint64_t again_now = 0;
      for (auto it = std::sregex_iterator(out.begin(), out.end(), wnd); it != std::sregex_iterator(); ++it)
        widest = std::max<uint64_t>(widest, std::stoull((*it)[1].str()));
      for (auto it = std::sregex_iterator(out.begin(), out.end(), again); it != std::sregex_iterator(); ++it)
        again_now += std::stoull((*it)[1].str());
      retrans = std::max(retrans, again_now);
      std::smatch mt;
      if (std::regex_search(out, mt, seg)) mss = std::stoull(mt[1].str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<size_t> got(size_t(streams), 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i)
    readers.emplace_back([&, i] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(uint16_t(ep->port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return;
      }
      timeval limit{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::vector<char> buf(256 << 10);
      for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got[size_t(i)] += size_t(n);
      }
      close(fd);
    });
  for (auto& t : readers) t.join();
  reading.store(false);
  watch.join();
  const uint64_t dropped = QueueTestNumber(peer.Exec("cat " + stats)) - dropped_before;
  Shell(fmt::format("kill {} 2>/dev/null", pid));

  for (int i = 0; i < streams; ++i) EXPECT_EQ(got[size_t(i)], each) << "stream " << i;
  ASSERT_GT(mss, 0u) << "the peer's connection was not seen";
  EXPECT_GT(widest, 65535u);
  // Whole segments that the window lets be in flight fit the queue.
  EXPECT_LE(widest / mss, queue_packets) << "a window of " << widest << " bytes lets the sender overflow "
                                         << queue_packets << " packets of " << mss << " bytes";
  EXPECT_EQ(dropped, 0u) << "packets dropped at the peer's tunnel (the peer sent " << retrans
                         << " segments again)";
  m.Close();
}

INSTANTIATE_TEST_SUITE_P(Streams, WgNetstackPeerQueue,
                         ::testing::Values(QueueCase{"one_stream", 1, 128},
                                           QueueCase{"four_side_by_side", 4, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevane::wg
