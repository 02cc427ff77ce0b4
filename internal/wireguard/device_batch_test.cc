// Datagrams sent in batches: a burst sent with a SendBatch open arrives whole and in order on the
// other device, past a full batch, around a packet too large for a batch's slot, and through a
// run of equal packets that leaves as one segmented send.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "internal/wireguard/device.h"
#include "internal/wireguard/key.h"
#include "internal/wireguard/device_pair_test.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

struct BatchInbox {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  size_t Count() {
    std::lock_guard lk(mu);
    return packets.size();
  }
};

// An IPv4 packet of size bytes from 10.66.0.src to 10.66.0.dst, its payload filled with mark.
std::vector<uint8_t> BatchPacket(uint8_t src, uint8_t dst, uint8_t mark, size_t size) {
  std::vector<uint8_t> p(size, mark);
  std::fill(p.begin(), p.begin() + 20, 0);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8), p[3] = uint8_t(size);
  p[8] = 64;
  p[9] = 253;  // experimental protocol: nothing answers it
  p[12] = 10, p[13] = 66, p[14] = 0, p[15] = src;
  p[16] = 10, p[17] = 66, p[18] = 0, p[19] = dst;
  return p;
}

TEST(WgDeviceBatch, ABurstInABatchArrivesWholeAndInOrder) {
  BatchInbox got;
  auto a = Device::Create({});
  auto b = Device::Create({.deliver =
                               [&got](std::span<const std::span<const uint8_t>> ps) {
                                 std::lock_guard lk(got.mu);
                                 for (auto p : ps) got.packets.emplace_back(p.begin(), p.end());
                               },
                           .log_error = nullptr});
  ConnectPair(*a, *b);
  if (HasFatalFailure()) return;
  // The session first, so that the burst is sent at once rather than queued for a handshake.
  auto first = BatchPacket(1, 2, 0, 40);
  a->Send(first);
  ASSERT_TRUE(testutil::WaitFor([&] { return got.Count() == 1; }, std::chrono::seconds(10)));

  // Sizes of an interface's MTU and below, one larger than a slot of the batch, then a burst of
  // full packets ending in a short one, as a TCP sender puts out.
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 1; i <= 101; ++i) {
    size_t size = i == 40 ? 6000 : i == 101 ? 500 : i > 70 || i % 3 == 0 ? 1420 : size_t(20 + i * 7);
    sent.push_back(BatchPacket(1, 2, uint8_t(i), size));
  }
  {
    SendBatch batch;
    for (const auto& p : sent) a->Send(p);
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return got.Count() == 1 + sent.size(); }, std::chrono::seconds(10)))
      << got.Count();
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.packets[0], first);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got.packets[1 + i], sent[i]) << "packet " << i + 1;
}

// A stack that keeps the acknowledgements of a burst (deliver_holding answers true) has them
// released once no datagram follows; one that keeps none is not called again.
TEST(WgDeviceBatch, KeptAcknowledgementsAreReleasedWhenNoMoreDatagramsCome) {
  std::mutex mu;
  std::vector<std::string> events;  // "burst kept", "burst", "release", in order
  auto count = [&](const std::string& what) {
    std::lock_guard lk(mu);
    return std::count(events.begin(), events.end(), what);
  };
  auto a = Device::Create({});
  auto b = Device::Create({.deliver = nullptr,
                           .deliver_holding =
                               [&](std::span<const std::span<const uint8_t>> ps) {
                                 std::lock_guard lk(mu);
                                 // The burst of the packet marked 2 is kept, the first one is not.
                                 const bool keep = !ps.empty() && ps.back().size() > 20 && ps.back()[20] == 2;
                                 events.push_back(keep ? "burst kept" : "burst");
                                 return keep;
                               },
                           .release =
                               [&] {
                                 std::lock_guard lk(mu);
                                 events.push_back("release");
                               },
                           .log_error = nullptr});
  ConnectPair(*a, *b);
  if (HasFatalFailure()) return;
  a->Send(BatchPacket(1, 2, 1, 40));
  ASSERT_TRUE(testutil::WaitFor([&] { return count("burst") == 1; }, std::chrono::seconds(10)));
  a->Send(BatchPacket(1, 2, 2, 1420));
  ASSERT_TRUE(testutil::WaitFor([&] { return count("release") == 1; }, std::chrono::seconds(10)))
      << "the kept acknowledgements were not released";
  std::lock_guard lk(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"burst", "burst kept", "release"}));
}

}  // namespace
}  // namespace brevane::wg
