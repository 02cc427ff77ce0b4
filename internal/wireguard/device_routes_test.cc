// Which peer a packet goes to: the longest allowed prefix that holds its destination, as the
// configuration stands after each change applied live (addresses replaced, a peer removed, lines
// applied up to an error).

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/wireguard/device.h"
#include "internal/wireguard/key.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

struct RouteInbox {
  std::mutex mu;
  std::vector<uint8_t> marks;  // the last payload byte of each packet delivered
  size_t Count() {
    std::lock_guard lk(mu);
    return marks.size();
  }
  bool Has(uint8_t mark) {
    std::lock_guard lk(mu);
    return std::find(marks.begin(), marks.end(), mark) != marks.end();
  }
};

std::unique_ptr<Device> RouteDevice(RouteInbox* got) {
  Device::Options o;
  if (got)
    o.deliver = [got](std::span<const std::span<const uint8_t>> ps) {
      std::lock_guard lk(got->mu);
      for (auto p : ps) got->marks.push_back(p.back());
    };
  return Device::Create(std::move(o));
}

// From 10.66.0.1 to 10.66.0.dst, carrying mark.
std::vector<uint8_t> RoutePacket(uint8_t dst, uint8_t mark) {
  std::vector<uint8_t> p(21, 0);
  p[0] = 0x45;
  p[3] = 21;
  p[8] = 64;
  p[9] = 253;  // experimental protocol: nothing answers it
  p[12] = 10, p[13] = 66, p[14] = 0, p[15] = 1;
  p[16] = 10, p[17] = 66, p[18] = 0, p[19] = dst;
  p[20] = mark;
  return p;
}

struct RouteStep {
  const char* change;  // applied to the sending device, {b} and {c} standing for the peers' keys
  bool ok;
  std::vector<std::pair<uint8_t, char>> sends;  // destination's last octet, peer that gets it
};

TEST(WgDeviceRoutes, PacketsFollowTheAllowedAddressesAsTheyChange) {
  RouteInbox got_b, got_c;
  auto a = RouteDevice(nullptr), b = RouteDevice(&got_b), c = RouteDevice(&got_c);
  Key ka = GenerateKey().value(), kb = GenerateKey().value(), kc = GenerateKey().value();
  for (auto [dev, key] : {std::pair{b.get(), &kb}, std::pair{c.get(), &kc}}) {
    ASSERT_TRUE(
        dev->Set(fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=10.66.0.1/32\n",
                             key->Hex(), ka.Public().Hex()))
            .has_value());
    ASSERT_TRUE(dev->Up().has_value());
  }
  ASSERT_TRUE(
      a->Set(fmt::format("private_key={}\nlisten_port=0\n"
                         "public_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=10.66.0.0/24\n"
                         "public_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=10.66.0.3/32\n",
                         ka.Hex(), kb.Public().Hex(), b->BoundPort(), kc.Public().Hex(), c->BoundPort()))
          .has_value());
  ASSERT_TRUE(a->Up().has_value());

  const std::vector<RouteStep> steps = {
      {"", true, {{2, 'b'}, {3, 'c'}}},
      {"public_key={c}\nreplace_allowed_ips=true\nallowed_ip=10.66.0.9/32\n", true, {{3, 'b'}, {9, 'c'}}},
      // The lines before the bad one stay applied, and so do their routes.
      {"public_key={b}\nreplace_allowed_ips=true\nallowed_ip=10.66.0.2/32\nallowed_ip=10.66.0.3/32\n"
       "public_key={c}\nallowed_ip=10.66.0.0/24\nbogus=1\n",
       false,
       {{2, 'b'}, {4, 'c'}}},
      {"public_key={c}\nremove=true\npublic_key={b}\nallowed_ip=10.66.0.8/29\n", true, {{9, 'b'}, {3, 'b'}}},
  };
  uint8_t mark = 0;
  size_t want_b = 0, want_c = 0;
  for (const auto& step : steps) {
    std::string change = step.change;
    for (auto [tag, key] : {std::pair{"{b}", &kb}, std::pair{"{c}", &kc}})
      for (size_t at; (at = change.find(tag)) != std::string::npos;)
        change.replace(at, 3, key->Public().Hex());
    EXPECT_EQ(a->Set(change).has_value(), step.ok) << step.change;
    for (auto [dst, peer] : step.sends) {
      RouteInbox& inbox = peer == 'b' ? got_b : got_c;
      ++mark;
      (peer == 'b' ? want_b : want_c)++;
      a->Send(RoutePacket(dst, mark));
      EXPECT_TRUE(testutil::WaitFor([&] { return inbox.Has(mark); }, std::chrono::seconds(10)))
          << "10.66.0." << int(dst) << " did not reach peer " << peer << " after: " << step.change;
    }
  }
  // Nothing went to the wrong peer as well.
  EXPECT_EQ(got_b.Count(), want_b);
  EXPECT_EQ(got_c.Count(), want_c);
}

}  // namespace
}  // namespace brevane::wg
