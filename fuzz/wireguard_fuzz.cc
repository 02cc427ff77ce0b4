// The WireGuard packet parser and the handshake readers on outside datagrams.
//
// Properties: a datagram the parser accepts has exactly the length of its type (a transport
// packet at least its header and tag); the handshake readers refuse what does not decrypt without
// reading outside the datagram; the replay window, fed counters drawn from the input, never
// accepts a counter twice.

#include <cstdint>
#include <set>
#include <span>

#include "fuzz/fuzz_support.h"
#include "internal/wireguard/noise.h"

namespace brevane::fuzz {
namespace {

const wg::Identity& Self() {
  static const wg::Identity id = [] {
    wg::Key k;
    for (int i = 0; i < 32; ++i) k.b[i] = uint8_t(i * 7 + 1);
    k.b[0] &= 248;
    k.b[31] = (k.b[31] & 127) | 64;
    return wg::Identity::From(k);
  }();
  return id;
}

}  // namespace
}  // namespace brevane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevane;
  std::span<const uint8_t> d(data, size);
  auto v = wg::ParsePacket(d);
  if (v) {
    switch (v->type) {
      case wg::MessageType::kInitiation: {
        FUZZ_CHECK(size == wg::kInitiationSize, "initiation of {} bytes", size);
        (void)wg::CheckMac1(fuzz::Self(), d);
        wg::Handshake hs;
        auto r = wg::ConsumeInitiation(fuzz::Self(), d, hs);
        if (r) {
          std::array<uint8_t, wg::kResponseSize> resp;
          (void)wg::CreateResponse(hs, wg::Key{}, 1, resp);
        }
        break;
      }
      case wg::MessageType::kResponse: {
        FUZZ_CHECK(size == wg::kResponseSize, "response of {} bytes", size);
        wg::Handshake hs;
        hs.state = wg::Handshake::State::kInitiationSent;
        hs.local_index = v->index;
        FUZZ_CHECK(!wg::ConsumeResponse(fuzz::Self(), hs, wg::Key{}, d).has_value(),
                   "a response without its initiation was taken");
        break;
      }
      case wg::MessageType::kCookieReply: {
        FUZZ_CHECK(size == wg::kCookieReplySize, "cookie reply of {} bytes", size);
        wg::CookieState cs;
        cs.have_last_mac1 = true;
        (void)wg::ConsumeCookieReply(fuzz::Self().public_key, d, cs);
        break;
      }
      case wg::MessageType::kTransport:
        FUZZ_CHECK(size >= wg::kTransportMinSize && size <= wg::kMaxDatagram, "transport of {} bytes", size);
        break;
    }
  }
  // Counters: two bytes each, spread over a range a little wider than the window.
  wg::ReplayWindow w;
  std::set<uint64_t> seen;
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint64_t c = (uint64_t(data[i]) << 8 | data[i + 1]) * 3;
    bool ok = w.Accept(c);
    FUZZ_CHECK(!(ok && seen.count(c)), "counter {} accepted twice", c);
    if (ok) seen.insert(c);
  }
  return 0;
}
