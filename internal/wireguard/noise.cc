/*
 * Runs the WireGuard handshake on byte buffers, without sending anything. An initiator calls
 * CreateInitiation and later ConsumeResponse, a responder ConsumeInitiation and then
 * CreateResponse, and both ends finish with matching SessionKeys. A Handshake carries the chaining
 * key and transcript hash between a side's two calls; both ends must mix the same values in the
 * same order, or the authentication tags do not open. The create functions leave the two macs at
 * the end zero for StampMacs, and the consume functions do not look at them: CheckMac1 and
 * CookieChecker do that separately.
 */
#include "internal/wireguard/noise.h"

#include <cstring>

namespace brevane::wg {
namespace {

// These strings are hashed byte for byte into the handshake and mac keys, so changing one
// character breaks agreement with every peer.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The chaining key and hash every handshake starts from.
struct InitialState {
  Bytes32 ck;
  Bytes32 h;
};
// Depends on constants alone, so it is computed once, on first use; C++ makes that initialization
// thread-safe.
const InitialState& Initial() {
  static const InitialState s = [] {
    InitialState st;
    st.ck = Blake2s({AsBytes(kConstruction)});
    st.h = Blake2s({st.ck, AsBytes(kIdentifier)});
    return st;
  }();
  return s;
}

// The hash covers its own previous value and then the data, so it commits to everything mixed so
// far and to the order.
void MixHash(Bytes32& h, std::span<const uint8_t> data) { h = Blake2s({h, data}); }

void MixKey(Bytes32& ck, std::span<const uint8_t> input) {
  Bytes32 out[1];
  Kdf(ck, input, out);
  ck = out[0];
  Wipe(out[0]);
}

// (ck, k) = KDF2(ck, input)
Bytes32 MixKeyAndGet(Bytes32& ck, std::span<const uint8_t> input) {
  Bytes32 out[2];
  Kdf(ck, input, out);
  ck = out[0];
  // Copied out before the wipes below, which clear both outputs.
  Bytes32 k = out[1];
  Wipe(out[0]);
  Wipe(out[1]);
  return k;
}

base::Result<Bytes32> NewEphemeral() {
  auto k = BRV_TRY(GenerateKey());
  return k.b;
}

// Names the refused message but not which check failed.
base::Error Refused(std::string_view what) {
  return base::Error(base::ErrorKind::kInvalid, fmt::format("handshake {} refused", what));
}

// The first output protects initiator to responder and the second the other way, so one side's
// send key is the other's receive key. The caller fills in the indices.
SessionKeys DeriveKeys(const Bytes32& ck, bool initiator) {
  Bytes32 out[2];
  Kdf(ck, {}, out);
  SessionKeys k;
  k.initiator = initiator;
  k.send = initiator ? out[0] : out[1];
  k.recv = initiator ? out[1] : out[0];
  Wipe(out[0]);
  Wipe(out[1]);
  return k;
}

}  // namespace

// Assembled byte by byte, so neither alignment nor host byte order matters: 01 02 00 00 gives 1 +
// 2 * 256 = 513.
uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Checks only the shape of a datagram; nothing is authenticated here.
base::Result<PacketView> ParsePacket(std::span<const uint8_t> d) {
  if (d.size() < 4)
    return base::Fail(base::ErrorKind::kInvalid, "datagram of {} bytes is too short", d.size());
  if (d.size() > kMaxDatagram)
    return base::Fail(base::ErrorKind::kInvalid, "datagram of {} bytes is too long", d.size());
  if (d[1] != 0 || d[2] != 0 || d[3] != 0)
    return base::Fail(base::ErrorKind::kInvalid, "datagram with reserved bytes set");
  PacketView v;
  // A known type with a wrong length breaks out to the length error below the switch.
  switch (d[0]) {
    case 1:
      if (d.size() != kInitiationSize) break;
      // This index is the one the sender chose for itself; for the other types the index returned
      // is the receiver's.
      return PacketView{MessageType::kInitiation, ReadLE32(d.data() + 4)};
    case 2:
      if (d.size() != kResponseSize) break;
      return PacketView{MessageType::kResponse, ReadLE32(d.data() + 8)};
    case 3:
      if (d.size() != kCookieReplySize) break;
      return PacketView{MessageType::kCookieReply, ReadLE32(d.data() + 4)};
    case 4:
      if (d.size() < kTransportMinSize) break;
      return PacketView{MessageType::kTransport, ReadLE32(d.data() + 4)};
    default:
      return base::Fail(base::ErrorKind::kInvalid, "datagram of unknown type {}", int(d[0]));
  }
  return base::Fail(base::ErrorKind::kInvalid, "datagram of type {} has the wrong length {}", int(d[0]),
                    d.size());
}

// Seconds, then nanoseconds, both big-endian, so that later times also compare greater byte by
// byte. Expects a time not before 1970. For 1.5 s after the epoch the seconds field is
// 0x400000000000000b and the nanoseconds 500000000.
std::array<uint8_t, 12> Tai64n(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = 0x400000000000000aull + uint64_t(ns / 1000000000);
  uint32_t nanos = uint32_t(ns % 1000000000);
  std::array<uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

Identity Identity::From(const Key& private_key) {
  Identity id;
  id.private_key = private_key;
  id.public_key = private_key.Public();
  // Both keys depend only on our public key, so they are derived once here; a sender derives the
  // same mac1 key from that public key in StampMacs.
  id.mac1_key = Blake2s({AsBytes(kLabelMac1), id.public_key.b});
  id.cookie_key = Blake2s({AsBytes(kLabelCookie), id.public_key.b});
  return id;
}

void Handshake::Clear() {
  Wipe(chaining_key);
  Wipe(hash);
  Wipe(ephemeral_private);
  *this = Handshake{};
}

base::Status CreateInitiation(const Identity& self, const Key& remote_static, uint32_t local_index,
                              std::chrono::system_clock::time_point now, Handshake& hs,
                              std::span<uint8_t, kInitiationSize> out) {
  // Any handshake already held in hs is lost from here on, even if a later step fails.
  hs.Clear();
  hs.chaining_key = Initial().ck;
  hs.hash = Initial().h;
  // Binds the message to one responder: a peer with another static key computes another hash and
  // cannot open it.
  MixHash(hs.hash, remote_static.b);
  hs.ephemeral_private = BRV_TRY(NewEphemeral());
  Bytes32 epub = X25519Base(hs.ephemeral_private);

  // Also zeroes the reserved bytes, which ParsePacket requires, and both mac fields.
  std::memset(out.data(), 0, out.size());
  out[0] = uint8_t(MessageType::kInitiation);
  WriteLE32(out.data() + 4, local_index);
  std::memcpy(out.data() + 8, epub.data(), 32);
  MixKey(hs.chaining_key, epub);
  MixHash(hs.hash, epub);

  auto es = BRV_TRY(X25519(hs.ephemeral_private, remote_static.b));
  Bytes32 k = MixKeyAndGet(hs.chaining_key, es);
  // Nonce 0 is used once per key, since each seal gets a fresh k. 32 bytes of key plus a 16-byte
  // tag fill offsets 40 to 87; the 12-byte timestamp and its tag fill 88 to 115.
  AeadSeal(k, 0, self.public_key.b, hs.hash, out.data() + 40);
  // The ciphertext is hashed, not the plaintext, so both ends mix exactly the bytes on the wire.
  MixHash(hs.hash, std::span<const uint8_t>(out.data() + 40, 48));

  auto ss = BRV_TRY(X25519(self.private_key.b, remote_static.b));
  k = MixKeyAndGet(hs.chaining_key, ss);
  auto ts = Tai64n(now);
  AeadSeal(k, 0, ts, hs.hash, out.data() + 88);
  MixHash(hs.hash, std::span<const uint8_t>(out.data() + 88, 28));
  Wipe(k);
  Wipe(es);
  Wipe(ss);

  hs.state = Handshake::State::kInitiationSent;
  hs.local_index = local_index;
  hs.remote_static = remote_static;
  return base::Ok();
}

base::Result<ConsumedInitiation> ConsumeInitiation(const Identity& self, std::span<const uint8_t> msg,
                                                   Handshake& hs) {
  if (msg.size() != kInitiationSize) return base::Fail(Refused("initiation"));
  // Works on local copies and touches hs only after both tags have opened, so a forged message
  // cannot destroy a handshake in progress.
  Bytes32 ck = Initial().ck, h = Initial().h;
  MixHash(h, self.public_key.b);
  Bytes32 epub{};
  std::memcpy(epub.data(), msg.data() + 8, 32);
  MixKey(ck, epub);
  MixHash(h, epub);
  auto es = X25519(self.private_key.b, epub);
  if (!es) return base::Fail(Refused("initiation"));
  Bytes32 k = MixKeyAndGet(ck, *es);
  ConsumedInitiation r;
  // Must come before the static-static step, which needs the sender's key revealed here.
  if (!AeadOpen(k, 0, msg.subspan(40, 48), h, r.remote_static.b.data()))
    return base::Fail(Refused("initiation"));
  MixHash(h, msg.subspan(40, 48));
  auto ss = X25519(self.private_key.b, r.remote_static.b);
  if (!ss) return base::Fail(Refused("initiation"));
  k = MixKeyAndGet(ck, *ss);
  // This key also depends on both static keys, so opening it authenticates the sender. The
  // timestamp is only returned: judging replays, and whether the key belongs to a known peer, is
  // up to the caller.
  if (!AeadOpen(k, 0, msg.subspan(88, 28), h, r.timestamp.data())) return base::Fail(Refused("initiation"));
  MixHash(h, msg.subspan(88, 28));
  Wipe(k);

  hs.Clear();
  hs.state = Handshake::State::kInitiationConsumed;
  hs.chaining_key = ck;
  hs.hash = h;
  hs.remote_ephemeral = epub;
  hs.remote_static = r.remote_static;
  hs.remote_index = ReadLE32(msg.data() + 4);
  Wipe(ck);
  return r;
}

base::Result<SessionKeys> CreateResponse(Handshake& hs, const Key& preshared, uint32_t local_index,
                                         std::span<uint8_t, kResponseSize> out) {
  if (hs.state != Handshake::State::kInitiationConsumed)
    return base::Fail(base::ErrorKind::kInvalid, "no initiation to answer");
  hs.ephemeral_private = BRV_TRY(NewEphemeral());
  Bytes32 epub = X25519Base(hs.ephemeral_private);
  std::memset(out.data(), 0, out.size());
  out[0] = uint8_t(MessageType::kResponse);
  WriteLE32(out.data() + 4, local_index);
  WriteLE32(out.data() + 8, hs.remote_index);
  std::memcpy(out.data() + 12, epub.data(), 32);
  MixKey(hs.chaining_key, epub);
  MixHash(hs.hash, epub);
  // The ephemeral result goes in before the static one; ConsumeResponse mixes them in the same
  // order.
  auto ee = BRV_TRY(X25519(hs.ephemeral_private, hs.remote_ephemeral));
  MixKey(hs.chaining_key, ee);
  auto se = BRV_TRY(X25519(hs.ephemeral_private, hs.remote_static.b));
  MixKey(hs.chaining_key, se);
  Bytes32 kdf[3];
  // The preshared key yields three outputs: the next chaining key, a value for the hash and the
  // key for the tag below.
  Kdf(hs.chaining_key, preshared.b, kdf);
  hs.chaining_key = kdf[0];
  MixHash(hs.hash, kdf[1]);
  // Nothing is encrypted, so only a 16-byte tag is written. It opens only if both ends agree on
  // the transcript and the preshared key.
  AeadSeal(kdf[2], 0, {}, hs.hash, out.data() + 44);
  MixHash(hs.hash, std::span<const uint8_t>(out.data() + 44, 16));
  for (auto& x : kdf) Wipe(x);
  Wipe(ee);
  Wipe(se);

  SessionKeys keys = DeriveKeys(hs.chaining_key, false);
  keys.local_index = local_index;
  keys.remote_index = hs.remote_index;
  // The keys and indices have been copied out, so the handshake secrets can go.
  hs.Clear();
  return keys;
}

base::Result<SessionKeys> ConsumeResponse(const Identity& self, Handshake& hs, const Key& preshared,
                                          std::span<const uint8_t> msg) {
  // These cheap checks come before any curve work. Every refusal leaves hs as it was, so the
  // genuine response can still complete the handshake.
  if (msg.size() != kResponseSize || hs.state != Handshake::State::kInitiationSent ||
      ReadLE32(msg.data() + 8) != hs.local_index)
    return base::Fail(Refused("response"));
  Bytes32 ck = hs.chaining_key, h = hs.hash;
  Bytes32 epub{};
  std::memcpy(epub.data(), msg.data() + 12, 32);
  MixKey(ck, epub);
  MixHash(h, epub);
  // The same two shared secrets as in CreateResponse, reached from the opposite private keys.
  auto ee = X25519(hs.ephemeral_private, epub);
  auto se = X25519(self.private_key.b, epub);
  if (!ee || !se) return base::Fail(Refused("response"));
  MixKey(ck, *ee);
  MixKey(ck, *se);
  Bytes32 kdf[3];
  Kdf(ck, preshared.b, kdf);
  ck = kdf[0];
  MixHash(h, kdf[1]);
  // The plaintext is empty; this only gives AeadOpen somewhere to point.
  uint8_t none[1];
  bool ok = AeadOpen(kdf[2], 0, msg.subspan(44, 16), h, none);
  for (auto& x : kdf) Wipe(x);
  if (!ok) return base::Fail(Refused("response"));
  SessionKeys keys = DeriveKeys(ck, true);
  keys.local_index = hs.local_index;
  keys.remote_index = ReadLE32(msg.data() + 4);
  Wipe(ck);
  hs.Clear();
  return keys;
}

// Must run last on a finished message of at least 32 bytes, since mac1 covers all before it and
// mac2 covers mac1 too. With 148 bytes, mac1 covers 0 to 115 and sits at 116; mac2 covers 0 to 131
// and sits at 132.
void StampMacs(const Key& receiver_public, CookieState& cookie, std::span<uint8_t> msg) {
  const size_t n = msg.size();
  Bytes32 mac1_key = Blake2s({AsBytes(kLabelMac1), receiver_public.b});
  Bytes16 mac1 = Blake2sMac16(mac1_key, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, mac1.data(), 16);
  // Kept because a cookie reply is sealed against the mac1 it answers; ConsumeCookieReply needs it
  // to open one.
  cookie.last_mac1 = mac1;
  cookie.have_last_mac1 = true;
  if (cookie.have && std::chrono::steady_clock::now() - cookie.received < kCookieRefreshTime) {
    Bytes16 mac2 = Blake2sMac16(cookie.cookie, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

// Shows only that the sender knows our public key, at the cost of one hash and no curve work.
bool CheckMac1(const Identity& self, std::span<const uint8_t> msg) {
  if (msg.size() < 32) return false;
  const size_t n = msg.size();
  Bytes16 mac1 = Blake2sMac16(self.mac1_key, msg.first(n - 32));
  return ConstantTimeEqual(mac1, msg.subspan(n - 32, 16));
}

// The cookie is a MAC of the source under a rotating secret, so nothing is stored per source.
// Renewing the secret makes earlier cookies stop matching.
Bytes16 CookieChecker::CookieFor(std::span<const uint8_t> source) {
  auto now = std::chrono::steady_clock::now();
  if (!have_secret_ || now - secret_made_ >= kCookieRefreshTime) {
    if (RandomBytes(secret_)) {
      secret_made_ = now;
      have_secret_ = true;
    }
  }
  return Blake2sMac16(secret_, source);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source) {
  // Without a secret no cookie has been handed out yet, so no mac2 can be valid.
  if (msg.size() < 32 || !have_secret_) return false;
  Bytes16 cookie = CookieFor(source);
  const size_t n = msg.size();
  Bytes16 mac2 = Blake2sMac16(cookie, msg.first(n - 16));
  return ConstantTimeEqual(mac2, msg.subspan(n - 16, 16));
}

base::Status CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t sender_index,
                                        std::span<const uint8_t> source,
                                        std::span<uint8_t, kCookieReplySize> out) {
  Bytes16 cookie = CookieFor(source);
  std::memset(out.data(), 0, out.size());
  out[0] = uint8_t(MessageType::kCookieReply);
  WriteLE32(out.data() + 4, sender_index);
  BRV_TRY(RandomBytes(out.subspan(8, 24)));
  const size_t n = msg.size();
  // Using the message's mac1 as associated data ties the reply to that message, so msg must have
  // at least 32 bytes. The nonce sits at 8 to 31, the sealed cookie and tag at 32 to 63.
  XAeadSeal(self_.cookie_key, std::span<const uint8_t, 24>(out.data() + 8, 24), cookie,
            msg.subspan(n - 32, 16), out.data() + 32);
  return base::Ok();
}

bool ConsumeCookieReply(const Key& remote_static, std::span<const uint8_t> msg, CookieState& cookie) {
  if (msg.size() != kCookieReplySize || !cookie.have_last_mac1) return false;
  Bytes32 key = Blake2s({AsBytes(kLabelCookie), remote_static.b});
  // Opened into a temporary, so a reply that fails leaves the current cookie in place.
  Bytes16 got{};
  if (!XAeadOpen(key, std::span<const uint8_t, 24>(msg.data() + 8, 24), msg.subspan(32, 32), cookie.last_mac1,
                 got.data()))
    return false;
  cookie.cookie = got;
  cookie.have = true;
  cookie.received = std::chrono::steady_clock::now();
  return true;
}

// top_ is one past the highest counter accepted, and bits_ is a ring of seen flags. Acceptance
// changes the window at once, so call it only for packets already authenticated.
bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  if (counter >= top_) {
    // Move the window up: the bits between the old top and the new counter are cleared.
    uint64_t gap = counter - top_ + 1;
    // A jump this large leaves no old flag inside the window. Otherwise, with top_ 10 and counter
    // 12, the gap is 3: flags 10 to 12 are cleared and top_ becomes 13.
    if (gap >= kBits) {
      bits_.fill(0);
    } else {
      for (uint64_t c = top_; c <= counter; ++c) bits_[(c / 64) % kWords] &= ~(1ull << (c % 64));
    }
    top_ = counter + 1;
  } else if (top_ - counter > kBits) {
    // Too old for its flag to be kept, so a repeat could not be told from a late packet.
    return false;
  }
  uint64_t& word = bits_[(counter / 64) % kWords];
  uint64_t bit = 1ull << (counter % 64);
  // The flag is already set: this counter is a duplicate.
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace brevane::wg
