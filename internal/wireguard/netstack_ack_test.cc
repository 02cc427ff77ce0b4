// The stack's acknowledgements of a burst of received packets: a peer sees its data acknowledged
// as soon as the burst is in, whatever the number of segments, by one acknowledgement (and one
// more for each 16 KiB within a long burst), and the reader gets every byte of the burst.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/wireguard/netstack.h"

namespace brevane::wg {
namespace {

constexpr uint8_t kAckStackIp[4] = {10, 9, 0, 1};
constexpr uint8_t kAckPeerIp[4] = {10, 9, 0, 2};
constexpr uint16_t kAckPeerPort = 7000;

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t Sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, uint16_t(v >> 16));
  PutBe16(p + 2, uint16_t(v));
}

constexpr uint8_t kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

// An IPv4 TCP segment from the peer to the stack, with both checksums right.
std::vector<uint8_t> PeerSegment(uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                                 const std::vector<uint8_t>& payload,
                                 const std::vector<uint8_t>& options = {}) {
  const size_t tcp_hdr = 20 + (options.size() + 3) / 4 * 4;
  std::vector<uint8_t> pkt(20 + tcp_hdr + payload.size());
  uint8_t* ip = pkt.data();
  ip[0] = 0x45;
  PutBe16(ip + 2, uint16_t(pkt.size()));
  ip[6] = 0x40;  // do not fragment
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, kAckPeerIp, 4);
  std::memcpy(ip + 16, kAckStackIp, 4);
  PutBe16(ip + 10, Fold(Sum16(ip, 20)));
  uint8_t* tcp = ip + 20;
  PutBe16(tcp, kAckPeerPort);
  PutBe16(tcp + 2, dport);
  PutBe32(tcp + 4, seq);
  PutBe32(tcp + 8, ack);
  tcp[12] = uint8_t(tcp_hdr / 4 << 4);
  tcp[13] = flags;
  PutBe16(tcp + 14, 65535);
  if (!options.empty()) std::memcpy(tcp + 20, options.data(), options.size());
  if (!payload.empty()) std::memcpy(tcp + tcp_hdr, payload.data(), payload.size());
  const size_t tcp_len = tcp_hdr + payload.size();
  uint32_t pseudo = Sum16(ip + 12, 8) + 6 + uint32_t(tcp_len);
  PutBe16(tcp + 16, Fold(Sum16(tcp, tcp_len, pseudo)));
  return pkt;
}

struct SentSegment {
  uint16_t sport;
  uint32_t seq, ack;
  uint8_t flags;
  uint16_t window;
  int scale;         // of the window scale option, -1 without one
  bool checksum_ok;  // the TCP checksum over the pseudo-header and the segment
};

SentSegment ParseSent(std::span<const uint8_t> p) {
  const uint8_t* tcp = p.data() + 20;
  SentSegment s{uint16_t(tcp[0] << 8 | tcp[1]),
                Be32(tcp + 4),
                Be32(tcp + 8),
                tcp[13],
                uint16_t(tcp[14] << 8 | tcp[15]),
                -1,
                false};
  const size_t hdr = size_t(tcp[12] >> 4) * 4;
  for (size_t i = 20; i + 1 < hdr && tcp[i] != 0;) {
    if (tcp[i] == 1) {
      ++i;
      continue;
    }
    if (tcp[i] == 3 && tcp[i + 1] == 3) s.scale = tcp[i + 2];
    if (tcp[i + 1] < 2) break;
    i += tcp[i + 1];
  }
  const size_t tcp_len = p.size() - 20;
  s.checksum_ok = Fold(Sum16(tcp, tcp_len, Sum16(p.data() + 12, 8) + 6 + uint32_t(tcp_len))) == 0;
  return s;
}

struct Outbox {
  std::mutex mu;
  std::vector<SentSegment> segs;
  void Add(std::span<const uint8_t> p) {
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) return;
    std::lock_guard lk(mu);
    segs.push_back(ParseSent(p));
  }
  std::vector<SentSegment> Take() {
    std::lock_guard lk(mu);
    return std::exchange(segs, {});
  }
};

void InputOne(Netstack& s, const std::vector<uint8_t>& pkt) {
  std::span<const uint8_t> one(pkt);
  s.Input(std::span<const std::span<const uint8_t>>(&one, 1));
}

// A stack whose connection is being dialed to the peer, and the SYN it sent.
struct DialRig {
  Outbox out;
  std::unique_ptr<Netstack> stack;
  base::Result<std::unique_ptr<TcpConn>> dialed = base::Fail(base::ErrorKind::kInternal, "not dialed");
  std::thread dialer;
  SentSegment syn{};
  ~DialRig() {
    if (dialer.joinable()) dialer.join();
  }
};

void StartDial(DialRig& r) {
  IpAddr local;
  local.v4 = true;
  local.b[10] = local.b[11] = 0xff;
  std::memcpy(local.b.data() + 12, kAckStackIp, 4);
  r.stack = Netstack::Create(local, 1420, [&r](std::span<const uint8_t> p) { r.out.Add(p); }).value();
  IpPort target;
  target.addr = local;
  std::memcpy(target.addr.b.data() + 12, kAckPeerIp, 4);
  target.port = kAckPeerPort;
  r.dialer = std::thread([&r, target] { r.dialed = r.stack->Dial(target, std::chrono::seconds(10)); });
  for (int i = 0; i < 1000 && r.syn.flags == 0; ++i) {
    for (auto& s : r.out.Take())
      if (s.flags & kSyn) r.syn = s;
    if (r.syn.flags == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(r.syn.flags & kSyn);
}

struct AckCase {
  const char* name;
  int segments;  // in one burst
  size_t bytes;  // in each
  int acks;      // that the burst gets
};

class WgNetstackBurstAck : public testing::TestWithParam<AckCase> {};

TEST_P(WgNetstackBurstAck, TheBurstIsAcknowledgedWhenItIsInAndReadWhole) {
  DialRig rig;
  StartDial(rig);
  if (HasFatalFailure()) return;
  Outbox& out = rig.out;
  Netstack* stack = rig.stack.get();
  const SentSegment& syn = rig.syn;
  std::thread& dialer = rig.dialer;
  auto& dialed = rig.dialed;

  // The stack's SYN, answered by the peer's SYN-ACK.
  constexpr uint32_t kPeerIss = 5000;
  InputOne(*stack, PeerSegment(syn.sport, kPeerIss, syn.seq + 1, kSyn | kAck, {}));
  dialer.join();
  ASSERT_TRUE(dialed) << dialed.error().Message();
  out.Take();

  const int n = GetParam().segments;
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<uint8_t> want;
  uint32_t seq = kPeerIss + 1;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> payload(GetParam().bytes, uint8_t('a' + i));
    want.insert(want.end(), payload.begin(), payload.end());
    pkts.push_back(PeerSegment(syn.sport, seq, syn.seq + 1, kAck | kPsh, payload));
    seq += uint32_t(payload.size());
  }
  std::vector<std::span<const uint8_t>> burst(pkts.begin(), pkts.end());
  stack->Input(burst);

  // Right as the burst is in, without waiting for the stack's delayed-ACK timer.
  // Once for the burst, or once more for each 16 KiB within it: not one per two segments.
  uint32_t acked = 0;
  int acks = 0;
  for (auto& s : out.Take())
    if (s.flags & kAck) {
      acked = std::max(acked, s.ack);
      ++acks;
    }
  EXPECT_EQ(acked, seq) << "the burst's last byte is not acknowledged yet";
  EXPECT_EQ(acks, GetParam().acks);

  std::vector<uint8_t> got(want.size());
  size_t have = 0;
  while (have < got.size()) {
    auto r = (*dialed)->Read(std::span<uint8_t>(got.data() + have, got.size() - have));
    ASSERT_TRUE(r && *r > 0);
    have += *r;
  }
  EXPECT_EQ(got, want);
  (*dialed)->Close();
  stack->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Bursts, WgNetstackBurstAck,
                         testing::Values(AckCase{"one_segment", 1, 100, 1},
                                         AckCase{"two_segments", 2, 100, 1},
                                         AckCase{"three_segments", 3, 100, 1},
                                         AckCase{"eight_segments", 8, 100, 1},
                                         AckCase{"past_16KiB", 20, 1000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dial's SYN offers a window scale of 4 (the library's own is 1), with its checksum still
// right; once the peer agrees, the connection's first acknowledgement shows a window of 512 KiB
// in that scale (no more: a peer's WireGuard queue that a wider window let its sender overflow
// drops segments), and data the peer sends past the library's 128 KiB arrives.
TEST(WgNetstackWideWindow, ADialOffersAWideScaleAndTakesHalfAMebibyte) {
  DialRig rig;
  StartDial(rig);
  if (HasFatalFailure()) return;
  Outbox& out = rig.out;
  Netstack* stack = rig.stack.get();
  const SentSegment& syn = rig.syn;
  std::thread& dialer = rig.dialer;
  auto& dialed = rig.dialed;
  EXPECT_EQ(syn.scale, 4);
  EXPECT_TRUE(syn.checksum_ok);
  // The peer agrees with a scale of its own (NOP, window scale 7) and an MSS of 1380.
  constexpr uint32_t kPeerIss = 9000;
  InputOne(*stack,
           PeerSegment(syn.sport, kPeerIss, syn.seq + 1, kSyn | kAck, {}, {1, 3, 3, 7, 2, 4, 0x05, 0x64}));
  dialer.join();
  ASSERT_TRUE(dialed) << dialed.error().Message();
  uint32_t window = 0;
  for (auto& s : out.Take())
    if ((s.flags & kAck) && !(s.flags & kSyn)) window = uint32_t(s.window) << 4;
  EXPECT_EQ(window, 512u << 10) << "the acknowledgement of the handshake shows a window of " << window;

  // 256 KiB in flight at once, past what the library's own scale could let in, all taken.
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<uint8_t> want;
  uint32_t seq = kPeerIss + 1;
  for (int i = 0; i < 190; ++i) {
    std::vector<uint8_t> payload(1380, uint8_t(i));
    want.insert(want.end(), payload.begin(), payload.end());
    pkts.push_back(PeerSegment(syn.sport, seq, syn.seq + 1, kAck, payload));
    seq += 1380;
  }
  for (size_t i = 0; i < pkts.size(); i += 32) {
    std::vector<std::span<const uint8_t>> burst(pkts.begin() + long(i),
                                                pkts.begin() + long(std::min(pkts.size(), i + 32)));
    stack->Input(burst);
  }
  uint32_t acked = 0;
  for (auto& s : out.Take())
    if (s.flags & kAck) acked = std::max(acked, s.ack);
  EXPECT_EQ(acked, seq);
  std::vector<uint8_t> got(want.size());
  for (size_t have = 0; have < got.size();) {
    auto r = (*dialed)->Read(std::span<uint8_t>(got.data() + have, got.size() - have));
    ASSERT_TRUE(r && *r > 0);
    have += *r;
  }
  EXPECT_EQ(got, want);
  (*dialed)->Close();
  stack->Shutdown();
}

// A connection with the wide window acknowledges a burst of full segments as a receiver that
// coalesces them does: once for a burst of up to 64 KiB (the 32 datagrams the device takes at a
// wakeup hold some 44 KB), and within a longer one as soon as 64 KiB are unacknowledged, so that
// the peer's sender is never more than that (and a segment) short of room; every byte is acknowledged when the burst is in.
struct WideAckCase {
  const char* name;
  int segments;  // of 1380 bytes, in one burst
  int acks;      // that the burst gets
};

class WgNetstackWideBurstAck : public testing::TestWithParam<WideAckCase> {};

TEST_P(WgNetstackWideBurstAck, AWideConnectionAcknowledgesABurstAtMostEvery64KiB) {
  DialRig rig;
  StartDial(rig);
  if (HasFatalFailure()) return;
  constexpr uint32_t kPeerIss = 70000;
  InputOne(*rig.stack, PeerSegment(rig.syn.sport, kPeerIss, rig.syn.seq + 1, kSyn | kAck, {},
                                   {1, 3, 3, 7, 2, 4, 0x05, 0x64}));
  rig.dialer.join();
  ASSERT_TRUE(rig.dialed) << rig.dialed.error().Message();
  rig.out.Take();

  constexpr size_t kMss = 1380;
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<uint8_t> want;
  uint32_t seq = kPeerIss + 1;
  for (int i = 0; i < GetParam().segments; ++i) {
    std::vector<uint8_t> payload(kMss, uint8_t(i * 7));
    want.insert(want.end(), payload.begin(), payload.end());
    pkts.push_back(PeerSegment(rig.syn.sport, seq, rig.syn.seq + 1, kAck, payload));
    seq += uint32_t(kMss);
  }
  std::vector<std::span<const uint8_t>> burst(pkts.begin(), pkts.end());
  rig.stack->Input(burst);

  int acks = 0;
  uint32_t last = kPeerIss + 1;
  for (auto& s : rig.out.Take()) {
    if (!(s.flags & kAck)) continue;
    ++acks;
    EXPECT_LT(s.ack - last, (64u << 10) + kMss) << "the peer's sender went " << s.ack - last
                                       << " bytes without an acknowledgement";
    last = std::max(last, s.ack);
  }
  EXPECT_EQ(last, seq) << "the burst's last byte is not acknowledged yet";
  EXPECT_EQ(acks, GetParam().acks);

  std::vector<uint8_t> got(want.size());
  for (size_t have = 0; have < got.size();) {
    auto r = (*rig.dialed)->Read(std::span<uint8_t>(got.data() + have, got.size() - have));
    ASSERT_TRUE(r && *r > 0);
    have += *r;
  }
  EXPECT_EQ(got, want);
  (*rig.dialed)->Close();
  rig.stack->Shutdown();
}

// 32 segments: one wakeup's datagrams. 190 segments (256 KiB) in one go: every 48 segments
// (66,240 bytes, the first past 64 KiB) and once at the end.
INSTANTIATE_TEST_SUITE_P(Bursts, WgNetstackWideBurstAck,
                         testing::Values(WideAckCase{"one_wakeup", 32, 1}, WideAckCase{"a_quarter_mebibyte", 190, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that looks for more packets at once (InputHolding) lets a wide connection keep the
// acknowledgement of a burst that ended on a full-sized segment without PSH, for the next burst
// to cover, never more than 64 KiB (and a segment) behind and never past a burst that brings it
// no data; a short or pushed segment, or a connection without the wide window, is acknowledged
// at once, and ReleaseAcks sends what is kept. Every byte is acknowledged in the end and read.
struct HoldBurst {
  int segments;     // in the burst; 0: a pure acknowledgement from the peer
  size_t bytes;     // in each
  bool push;        // on the burst's last segment
  bool kept;        // InputHolding answers that acknowledgements are kept
  int acks;         // that leave with the burst
};
struct HoldCase {
  const char* name;
  bool wide;
  std::vector<HoldBurst> bursts;
  int acks_on_release;
};

class WgNetstackHeldAck : public testing::TestWithParam<HoldCase> {};

TEST_P(WgNetstackHeldAck, AStreamsAcknowledgementWaitsForItsNextBurstOnly) {
  const HoldCase& c = GetParam();
  DialRig rig;
  StartDial(rig);
  if (HasFatalFailure()) return;
  constexpr uint32_t kPeerIss = 90000;
  const std::vector<uint8_t> wide_options = {1, 3, 3, 7, 2, 4, 0x05, 0x64};
  const std::vector<uint8_t> narrow_options = {2, 4, 0x05, 0x64};
  InputOne(*rig.stack, PeerSegment(rig.syn.sport, kPeerIss, rig.syn.seq + 1, kSyn | kAck, {},
                                   c.wide ? wide_options : narrow_options));
  rig.dialer.join();
  ASSERT_TRUE(rig.dialed) << rig.dialed.error().Message();
  rig.out.Take();

  std::vector<uint8_t> want;
  uint32_t seq = kPeerIss + 1, last = kPeerIss + 1;
  auto count_acks = [&](const char* when) {
    int acks = 0;
    for (auto& s : rig.out.Take()) {
      if (!(s.flags & kAck)) continue;
      ++acks;
      EXPECT_LT(s.ack - last, (64u << 10) + 1380) << when << ": " << s.ack - last << " bytes went unacknowledged";
      last = std::max(last, s.ack);
    }
    return acks;
  };
  for (size_t b = 0; b < c.bursts.size(); ++b) {
    const HoldBurst& hb = c.bursts[b];
    std::vector<std::vector<uint8_t>> pkts;
    if (hb.segments == 0) pkts.push_back(PeerSegment(rig.syn.sport, seq, rig.syn.seq + 1, kAck, {}));
    for (int i = 0; i < hb.segments; ++i) {
      std::vector<uint8_t> payload(hb.bytes, uint8_t(b * 31 + size_t(i)));
      want.insert(want.end(), payload.begin(), payload.end());
      const bool push = hb.push && i == hb.segments - 1;
      pkts.push_back(PeerSegment(rig.syn.sport, seq, rig.syn.seq + 1, push ? kAck | kPsh : kAck, payload));
      seq += uint32_t(payload.size());
    }
    std::vector<std::span<const uint8_t>> burst(pkts.begin(), pkts.end());
    EXPECT_EQ(rig.stack->InputHolding(burst), hb.kept) << "burst " << b;
    EXPECT_EQ(count_acks("burst"), hb.acks) << "burst " << b;
    if (!hb.kept) {
      EXPECT_EQ(last, seq) << "burst " << b << " is not acknowledged whole";
    }
  }
  rig.stack->ReleaseAcks();
  EXPECT_EQ(count_acks("release"), c.acks_on_release);
  EXPECT_EQ(last, seq) << "the last burst is not acknowledged yet";

  std::vector<uint8_t> got(want.size());
  for (size_t have = 0; have < got.size();) {
    auto r = (*rig.dialed)->Read(std::span<uint8_t>(got.data() + have, got.size() - have));
    ASSERT_TRUE(r && *r > 0);
    have += *r;
  }
  EXPECT_EQ(got, want);
  (*rig.dialed)->Close();
  rig.stack->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, WgNetstackHeldAck,
    testing::Values(HoldCase{"full_segments_wait", true, {{8, 1380, false, true, 0}}, 1},
                    HoldCase{"a_push_goes_at_once", true, {{8, 1380, true, false, 1}}, 0},
                    HoldCase{"a_short_segment_goes_at_once", true, {{3, 1000, false, false, 1}}, 0},
                    HoldCase{"the_next_burst_acknowledges_both",
                             true,
                             {{8, 1380, false, true, 0}, {8, 1380, true, false, 1}},
                             0},
                    // 48 segments are the first past 64 KiB: the 16th of the second burst.
                    HoldCase{"kept_bursts_are_acknowledged_every_64KiB",
                             true,
                             {{32, 1380, false, true, 0}, {32, 1380, false, true, 1}},
                             1},
                    HoldCase{"a_burst_without_its_data_sends_it",
                             true,
                             {{8, 1380, false, true, 0}, {0, 0, false, false, 1}},
                             0},
                    HoldCase{"a_narrow_connection_never_keeps", false, {{8, 1380, false, false, 1}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevane::wg
