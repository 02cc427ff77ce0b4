// The handshake between two of our identities, the MACs and cookies, the parser's length checks
// and the replay window.

#include "internal/wireguard/noise.h"

#include <gtest/gtest.h>

#include <vector>

namespace brevane::wg {
namespace {

// Each Pair draws two new random identities. In the tests below a starts the handshake and b
// answers it.
struct Pair {
  Identity a = Identity::From(GenerateKey().value());
  Identity b = Identity::From(GenerateKey().value());
};

TEST(WgNoise, HandshakeGivesMatchingKeys) {
  Pair p;
  for (bool with_psk : {false, true}) {
    Key psk;
    if (with_psk) psk = GenerateKey().value();
    Handshake ia, rb;
    std::array<uint8_t, kInitiationSize> init;
    ASSERT_TRUE(
        CreateInitiation(p.a, p.b.public_key, 7, std::chrono::system_clock::now(), ia, init).has_value());
    CookieState cs;
    // The MACs are computed over the finished message, so stamping has to follow CreateInitiation.
    // MAC1 is keyed by the receiver's public key, which is why the same bytes pass for b and fail
    // for a.
    StampMacs(p.b.public_key, cs, init);
    ASSERT_TRUE(CheckMac1(p.b, init));
    EXPECT_FALSE(CheckMac1(p.a, init));
    auto consumed = ConsumeInitiation(p.b, init, rb);
    ASSERT_TRUE(consumed.has_value());
    EXPECT_EQ(consumed->remote_static, p.a.public_key);
    std::array<uint8_t, kResponseSize> resp;
    auto kb = CreateResponse(rb, psk, 9, resp);
    ASSERT_TRUE(kb.has_value());
    // Both directions can share cs here because it never receives a cookie: MAC2 stays zero and
    // only the remembered MAC1 is overwritten.
    StampMacs(p.a.public_key, cs, resp);
    ASSERT_TRUE(CheckMac1(p.a, resp));
    auto ka = ConsumeResponse(p.a, ia, psk, resp);
    ASSERT_TRUE(ka.has_value());
    // The keys are crossed, one side's send being the other's recv, and so are the indices: a
    // picked 7 and b picked 9, and each must end up holding the other's number.
    EXPECT_EQ(ka->send, kb->recv);
    EXPECT_EQ(ka->recv, kb->send);
    EXPECT_NE(ka->send, ka->recv);
    EXPECT_EQ(ka->remote_index, 9u);
    EXPECT_EQ(kb->remote_index, 7u);
  }
}

// No message here is stamped, since the Consume functions leave MAC1 to their caller. Each refusal
// therefore comes from the handshake itself.
TEST(WgNoise, RefusesTamperingAndWrongKeys) {
  Pair p;
  Handshake ia, rb;
  std::array<uint8_t, kInitiationSize> init;
  ASSERT_TRUE(
      CreateInitiation(p.a, p.b.public_key, 1, std::chrono::system_clock::now(), ia, init).has_value());
  // One flipped bit in each protected field: byte 8 starts the ephemeral key, byte 40 the
  // encrypted static key, and byte 90 lies in the encrypted timestamp.
  for (size_t at : {8u, 40u, 90u}) {
    auto bad = init;
    bad[at] ^= 1;
    Handshake h;
    EXPECT_FALSE(ConsumeInitiation(p.b, bad, h).has_value()) << at;
  }
  // An initiation to someone else does not decrypt here.
  Identity c = Identity::From(GenerateKey().value());
  Handshake h;
  EXPECT_FALSE(ConsumeInitiation(c, init, h).has_value());

  ASSERT_TRUE(ConsumeInitiation(p.b, init, rb).has_value());
  std::array<uint8_t, kResponseSize> resp;
  Key psk = GenerateKey().value();
  ASSERT_TRUE(CreateResponse(rb, psk, 2, resp).has_value());
  // A different preshared key on the initiator's side fails the response.
  Handshake copy = ia;
  // The failing attempts work on copies, so that ia is still waiting for its response when the
  // genuine one is read below.
  EXPECT_FALSE(ConsumeResponse(p.a, copy, Key{}, resp).has_value());
  // A response to another index is refused.
  auto other = resp;
  // Byte 8 is the low byte of the receiver index, so the flip turns a's index 1 into 0.
  other[8] ^= 1;
  copy = ia;
  EXPECT_FALSE(ConsumeResponse(p.a, copy, psk, other).has_value());
  EXPECT_TRUE(ConsumeResponse(p.a, ia, psk, resp).has_value());
  // And it cannot be taken twice.
  EXPECT_FALSE(ConsumeResponse(p.a, ia, psk, resp).has_value());
}

TEST(WgNoise, CookieReplyGivesMac2) {
  Pair p;
  Handshake ia;
  std::array<uint8_t, kInitiationSize> init;
  ASSERT_TRUE(
      CreateInitiation(p.a, p.b.public_key, 1, std::chrono::system_clock::now(), ia, init).has_value());
  CookieState cs;
  // Stamping records MAC1 in cs, and the reply is bound to that MAC1. Without this step cs could
  // not accept the reply later.
  StampMacs(p.b.public_key, cs, init);
  CookieChecker checker(p.b);
  // Four address bytes, then the port in two. The other source differs only in its last address
  // byte, which is enough to need another cookie.
  const uint8_t src[] = {127, 0, 0, 1, 0x12, 0x34};
  const uint8_t other_src[] = {127, 0, 0, 2, 0x12, 0x34};
  std::array<uint8_t, kCookieReplySize> reply;
  ASSERT_TRUE(checker.CreateReply(init, 1, src, reply).has_value());
  EXPECT_FALSE(checker.CheckMac2(init, src));  // no cookie yet
  // A reply sealed for someone else's key, or to another MAC1, is not taken.
  CookieState wrong;
  EXPECT_FALSE(ConsumeCookieReply(p.a.public_key, reply, cs));
  // This state never stamped a message, so it has no MAC1 for the reply to answer.
  EXPECT_FALSE(ConsumeCookieReply(p.b.public_key, reply, wrong));
  ASSERT_TRUE(ConsumeCookieReply(p.b.public_key, reply, cs));
  // Stamping the same message again leaves MAC1 valid and fills MAC2 from the cookie just
  // received.
  StampMacs(p.b.public_key, cs, init);
  EXPECT_TRUE(CheckMac1(p.b, init));
  EXPECT_TRUE(checker.CheckMac2(init, src));
  EXPECT_FALSE(checker.CheckMac2(init, other_src));
}

TEST(WgNoise, ParserChecksLengths) {
  struct Case {
    uint8_t type;
    size_t size;
    bool ok;
  };
  // Handshake messages and cookie replies have one exact length each, while transport packets have
  // a range. The 1452-byte case carries 1420 bytes beyond the minimum, not a multiple of 16, so
  // the parser does not insist on padding.
  const Case cases[] = {
      {1, kInitiationSize, true},
      {1, kInitiationSize - 1, false},
      {1, kInitiationSize + 1, false},
      {2, kResponseSize, true},
      {2, kResponseSize + 1, false},
      {3, kCookieReplySize, true},
      {3, kCookieReplySize - 1, false},
      {4, kTransportMinSize, true},
      {4, kTransportMinSize - 1, false},
      {4, 1452, true},
      {4, kMaxDatagram + 1, false},
      {5, 64, false},
      {0, 64, false},
      {1, 3, false},
      {1, 0, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size);
    if (!d.empty()) d[0] = c.type;
    EXPECT_EQ(ParsePacket(d).has_value(), c.ok) << int(c.type) << " " << c.size;
  }
  // Length and type are right here, so only the non-zero reserved byte can cause the refusal.
  std::vector<uint8_t> reserved(kInitiationSize);
  reserved[0] = 1;
  reserved[2] = 1;
  EXPECT_FALSE(ParsePacket(reserved).has_value());
}

TEST(WgNoise, ReplayWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // The steps share one window, so their order matters. After 5000 the oldest counter within reach
  // is 5000 - 2047 = 2953, and 2952 is refused. The refused maximum must not move the window, or
  // 5001 after it would be too old.
  const std::vector<Step> steps = {
      {0, true},
      {0, false},
      {1, true},
      {3, true},
      {2, true},
      {2, false},
      {2000, true},
      {5, true} /* still inside the window */,
      {5, false},
      {3, false},
      {5000, true},
      {2000, false} /* fell out of the window */,
      {4999, true},
      {5000 - 2047, true},
      {5000 - 2048, false},
      {~0ull, false},
      {5001, true},
  };
  ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.counter), s.accepted) << s.counter;
}

}  // namespace
}  // namespace brevane::wg
