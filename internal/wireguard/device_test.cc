// The device on loopback UDP: a session between two devices, and what an outsider sends to a
// device: bad MACs, unknown peers, replayed and reordered packets, truncated and oversized
// datagrams, and a flood of initiations answered with cookie replies.

#include "internal/wireguard/device.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/wireguard/noise.h"
#include "internal/wireguard/device_pair_test.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

struct Delivered {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  size_t Count() {
    std::lock_guard lk(mu);
    return packets.size();
  }
};

std::unique_ptr<Device> MakeDevice(Delivered& got) {
  return Device::Create({.deliver =
                             [&got](std::span<const std::span<const uint8_t>> ps) {
                               std::lock_guard lk(got.mu);
                               for (auto p : ps) got.packets.emplace_back(p.begin(), p.end());
                             },
                         .log_error = nullptr});
}

// A minimal IPv4 packet from src to dst (last octets of 10.66.0.x) with a payload byte.
std::vector<uint8_t> Ipv4(uint8_t src, uint8_t dst, uint8_t mark) {
  std::vector<uint8_t> p(21, 0);
  p[0] = 0x45;
  p[3] = 21;
  p[8] = 64;
  p[9] = 253;  // experimental protocol: nothing answers it
  p[12] = 10, p[13] = 66, p[14] = 0, p[15] = src;
  p[16] = 10, p[17] = 66, p[18] = 0, p[19] = dst;
  p[20] = mark;
  return p;
}

// An outsider on a UDP socket of its own that speaks the protocol with our functions.
class Outsider {
 public:
  Outsider() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Outsider() { close(fd_); }
  int port() const { return port_; }
  void SendTo(int port, std::span<const uint8_t> d) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram within the time, empty when none came.
  std::vector<uint8_t> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<uint8_t> Initiation(const Identity& from, const Key& to, Handshake& hs, uint32_t idx) {
  std::array<uint8_t, kInitiationSize> msg;
  EXPECT_TRUE(CreateInitiation(from, to, idx, std::chrono::system_clock::now(), hs, msg).has_value());
  CookieState cs;
  StampMacs(to, cs, msg);
  return {msg.begin(), msg.end()};
}

std::vector<uint8_t> Transport(const SessionKeys& k, uint64_t counter, std::span<const uint8_t> plain) {
  size_t padded = (plain.size() + 15) / 16 * 16;
  std::vector<uint8_t> out(kTransportHeaderSize + padded + kAeadTagSize, 0);
  out[0] = 4;
  WriteLE32(out.data() + 4, k.remote_index);
  for (int i = 0; i < 8; ++i) out[8 + i] = uint8_t(counter >> (8 * i));
  std::copy(plain.begin(), plain.end(), out.begin() + kTransportHeaderSize);
  AeadSeal(k.send, counter, std::span<const uint8_t>(out.data() + kTransportHeaderSize, padded), {},
           out.data() + kTransportHeaderSize);
  return out;
}

struct Target {
  Delivered got;
  std::unique_ptr<Device> dev;
  Identity self = Identity::From(GenerateKey().value());
  void Start(const std::vector<std::pair<Key, std::string>>& peers) {
    dev = MakeDevice(got);
    std::string cfg = fmt::format("private_key={}\nlisten_port=0\n", self.private_key.Hex());
    for (const auto& [pub, allowed] : peers)
      cfg += fmt::format("public_key={}\nallowed_ip={}\n", pub.Hex(), allowed);
    ASSERT_TRUE(dev->Set(cfg).has_value());
    ASSERT_TRUE(dev->Up().has_value());
  }
};

TEST(WgDevice, TwoDevicesCarryPackets) {
  Delivered got_a, got_b;
  auto a = MakeDevice(got_a), b = MakeDevice(got_b);
  ConnectPair(*a, *b);
  if (HasFatalFailure()) return;
  a->Send(Ipv4(1, 2, 7));
  ASSERT_TRUE(testutil::WaitFor([&] { return got_b.Count() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(got_b.packets[0], Ipv4(1, 2, 7));
  // And back, on the session the first packet confirmed.
  b->Send(Ipv4(2, 1, 8));
  ASSERT_TRUE(testutil::WaitFor([&] { return got_a.Count() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(got_a.packets[0], Ipv4(2, 1, 8));
  // A packet whose source the peer may not use is dropped.
  a->Send(Ipv4(9, 2, 9));
  a->Send(Ipv4(1, 2, 10));
  ASSERT_TRUE(testutil::WaitFor([&] { return got_b.Count() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(got_b.packets[1], Ipv4(1, 2, 10));
  auto text = b->Get();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("endpoint=127.0.0.1:"), std::string::npos) << *text;
  EXPECT_EQ(text->find("last_handshake_time_sec=0\n"), std::string::npos) << *text;
}

TEST(WgDevice, OutsidersGetNothingAndReplaysAreDropped) {
  Identity c = Identity::From(GenerateKey().value());
  Identity stranger = Identity::From(GenerateKey().value());
  Target t;
  t.Start({{c.public_key, "10.66.0.3/32"}});
  Outsider o;
  const int port = t.dev->BoundPort();

  // A bad MAC1, and an unknown sender with a good one: no answer.
  Handshake hs;
  auto bad = Initiation(c, t.self.public_key, hs, 1);
  bad[kInitiationSize - 20] ^= 1;
  o.SendTo(port, bad);
  Handshake hs2;
  o.SendTo(port, Initiation(stranger, t.self.public_key, hs2, 2));
  // Truncated, oversized and unknown datagrams.
  o.SendTo(port, std::vector<uint8_t>(3, 1));
  o.SendTo(port, std::vector<uint8_t>(60000, 4));
  o.SendTo(port, std::vector<uint8_t>(kInitiationSize - 1, 1));
  o.SendTo(port, std::vector<uint8_t>(64, 9));

  // A real handshake from the configured peer: the device takes datagrams in order, so the first
  // answer is this one's, and none of the above got any.
  Handshake mine;
  auto init = Initiation(c, t.self.public_key, mine, 5);
  o.SendTo(port, init);
  auto resp = o.Receive(5000);
  ASSERT_EQ(resp.size(), kResponseSize);
  ASSERT_TRUE(CheckMac1(c, resp));
  auto keys = ConsumeResponse(c, mine, Key{}, resp);
  ASSERT_TRUE(keys.has_value());
  // The same initiation again carries no newer timestamp: no second response.
  o.SendTo(port, init);
  EXPECT_TRUE(o.Receive(300).empty());

  // Counters 1, 3, 2 (reordered) arrive; 3 again and 1 again are replays; 6 comes after them all.
  for (uint64_t n : {1, 3, 2, 3, 1, 6}) o.SendTo(port, Transport(*keys, n, Ipv4(3, 2, uint8_t(n))));
  ASSERT_TRUE(testutil::WaitFor([&] { return t.got.Count() >= 4; }, std::chrono::seconds(5)));
  {
    std::lock_guard lk(t.got.mu);
    std::vector<uint8_t> marks;
    for (const auto& p : t.got.packets) marks.push_back(p.back());
    EXPECT_EQ(marks, (std::vector<uint8_t>{1, 3, 2, 6}));
  }
  // A packet that does not decrypt is dropped, the session goes on.
  auto tampered = Transport(*keys, 4, Ipv4(3, 2, 4));
  tampered[20] ^= 1;
  o.SendTo(port, tampered);
  o.SendTo(port, Transport(*keys, 5, Ipv4(3, 2, 5)));
  ASSERT_TRUE(testutil::WaitFor([&] { return t.got.Count() == 5; }, std::chrono::seconds(5)));
  EXPECT_EQ(t.got.packets[4].back(), 5);
}

TEST(WgDevice, AFloodOfInitiationsGetsCookieRepliesAndTheDeviceStillAnswers) {
  Identity c = Identity::From(GenerateKey().value());
  Target t;
  t.Start({{c.public_key, "10.66.0.3/32"}});
  Outsider flood;
  const int port = t.dev->BoundPort();
  Identity stranger = Identity::From(GenerateKey().value());
  std::vector<std::vector<uint8_t>> msgs;
  for (int i = 0; i < 200; ++i) {
    Handshake hs;
    msgs.push_back(Initiation(stranger, t.self.public_key, hs, uint32_t(100 + i)));
  }
  for (const auto& m : msgs) flood.SendTo(port, m);
  int cookies = 0;
  for (;;) {
    auto d = flood.Receive(300);
    if (d.empty()) break;
    if (d.size() == kCookieReplySize && d[0] == 3) ++cookies;
  }
  EXPECT_GT(cookies, 0);

  // Under load, the peer's own initiation first gets a cookie, and with MAC2 from it a response.
  Outsider o;
  Handshake mine;
  std::array<uint8_t, kInitiationSize> msg;
  ASSERT_TRUE(
      CreateInitiation(c, t.self.public_key, 9, std::chrono::system_clock::now(), mine, msg).has_value());
  CookieState cs;
  StampMacs(t.self.public_key, cs, msg);
  for (int i = 0; i < 40; ++i) o.SendTo(port, msg);  // keeps the device under load
  std::vector<uint8_t> reply;
  for (;;) {
    auto d = o.Receive(500);
    if (d.empty()) break;
    if (d.size() == kCookieReplySize) reply = d;
  }
  ASSERT_EQ(reply.size(), kCookieReplySize);
  ASSERT_TRUE(ConsumeCookieReply(t.self.public_key, reply, cs));
  Handshake again;
  ASSERT_TRUE(
      CreateInitiation(c, t.self.public_key, 10, std::chrono::system_clock::now(), again, msg).has_value());
  StampMacs(t.self.public_key, cs, msg);
  o.SendTo(port, msg);
  std::vector<uint8_t> resp;
  for (int i = 0; i < 20 && resp.size() != kResponseSize; ++i) resp = o.Receive(500);
  ASSERT_EQ(resp.size(), kResponseSize);
  EXPECT_TRUE(ConsumeResponse(c, again, Key{}, resp).has_value());
}

}  // namespace
}  // namespace brevane::wg
