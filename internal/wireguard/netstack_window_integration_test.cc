// A connection's flow control through the real peer: a reader that stops holds the peer's sender
// back (its window closes) instead of buffering without end, and once it reads again every byte
// arrives intact and in order; while it reads, the peer may have more than 64 KiB in flight.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "internal/wireguard/real_peer_test_util.h"
#include "internal/wireguard/wg.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

using testing::RealPeer;
using testing::Shell;
using testing::StartTunnel;

// The largest send window the peer's socket on port 5002 shows, and whether it is probing a
// closed window (the persist timer).
struct PeerSender {
  uint64_t snd_wnd = 0;
  bool persist = false;
};
PeerSender ReadPeerSender(RealPeer& peer) {
  std::string out = peer.Exec("ss -tnioH sport = :5002", nullptr);
  PeerSender s;
  std::smatch m;
  static const std::regex wnd("snd_wnd:([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), wnd); it != std::sregex_iterator(); ++it)
    s.snd_wnd = std::max<uint64_t>(s.snd_wnd, std::stoull((*it)[1].str()));
  s.persist = out.find("persist") != std::string::npos;
  return s;
}

TEST(WgNetstackRealPeer, AStoppedReaderHoldsTheSenderBackAndLosesNothing) {
  BRV_REQUIRE_NETNS();
  RealPeer peer;
  Manager m;
  StartTunnel(peer, m, 3, "source");
  if (HasFatalFailure()) return;

  // 24 MiB of random bytes served once by the peer: far more than every buffer on the way holds.
  std::string file = fmt::format("/tmp/brvwgwin-{}.bin", getpid());
  int st = 0;
  Shell(fmt::format("head -c {} /dev/urandom > {}", 24 << 20, file), &st);
  ASSERT_EQ(st, 0);
  std::string want = Shell(fmt::format("sha256sum < {} | cut -d' ' -f1", file));
  std::string pid =
      peer.Exec(fmt::format("socat -u OPEN:{} TCP-LISTEN:5002,bind=10.66.0.2,reuseaddr "
                            ">/dev/null 2>&1 & echo $!",
                            file));
  ASSERT_TRUE(testutil::WaitFor([&] { return !peer.Exec("ss -Hltn sport = :5002", nullptr).empty(); },
                                std::chrono::seconds(10)));

  auto ep = m.Endpoint(3, "10.66.0.2:5002");
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer of our own, so that the tunnel's side fills soon.
  int small = 64 << 10;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(ep->port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // Nothing read: the peer ends up probing a closed window instead of sending on.
  uint64_t widest = 0;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        auto s = ReadPeerSender(peer);
        widest = std::max(widest, s.snd_wnd);
        return s.persist;
      },
      std::chrono::seconds(30)))
      << peer.Exec("ss -tnioH sport = :5002", nullptr);
  // The window the connection showed was more than lwIP's own 64 KiB.
  EXPECT_GT(widest, 65535u);

  // Reading again: every byte, in order; a stall ends the reading after 20 s.
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got_file = file + ".got";
  FILE* out = fopen(got_file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::vector<char> buf(256 << 10);
  size_t total = 0;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    fwrite(buf.data(), 1, size_t(n), out);
    total += size_t(n);
  }
  fclose(out);
  close(fd);
  EXPECT_EQ(total, size_t(24) << 20);
  EXPECT_EQ(Shell(fmt::format("sha256sum < {} | cut -d' ' -f1", got_file)), want);
  Shell(fmt::format("kill {} 2>/dev/null; rm -f {} {}", pid, file, got_file));
  m.Close();
}

}  // namespace
}  // namespace brevane::wg
