// The WireGuard handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s), its MACs and cookies, the
// transport keys it yields, the replay window of received counters and the packet parser.
//
// The functions are pure; a Handshake, Keypair, ReplayWindow or CookieChecker is guarded by its
// owner (the device holds each under a peer's lock).

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/key.h"

namespace brevane::wg {

// Message types and sizes on the wire.
enum class MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;
// The largest datagram the endpoint reads: the largest UDP payload.
inline constexpr size_t kMaxDatagram = 65535;

// The protocol's time constants.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);
inline constexpr uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);

// What ParsePacket finds in a datagram: its type when its length is right for that type.
struct PacketView {
  MessageType type;
  // The receiver index of a response, cookie reply or transport packet (sender of an initiation).
  uint32_t index = 0;
};
// Refuses an empty, truncated or oversized datagram, an unknown type and non-zero reserved bytes.
base::Result<PacketView> ParsePacket(std::span<const uint8_t> datagram);

// A little-endian 32-bit field.
uint32_t ReadLE32(const uint8_t* p);
void WriteLE32(uint8_t* p, uint32_t v);

// TAI64N of a moment: what an initiation carries so the responder can refuse replays.
std::array<uint8_t, 12> Tai64n(std::chrono::system_clock::time_point t);

// The static identity of an endpoint with the values derived from it once.
struct Identity {
  Key private_key;
  Key public_key;
  Bytes32 mac1_key;    // HASH("mac1----" || public key): what others MAC their messages to us with
  Bytes32 cookie_key;  // HASH("cookie--" || public key): what our cookie replies are sealed with
  static Identity From(const Key& private_key);
};

// What one side of a handshake keeps between its two messages.
struct Handshake {
  enum class State { kNone, kInitiationSent, kInitiationConsumed } state = State::kNone;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Bytes32 chaining_key{};
  Bytes32 hash{};
  Bytes32 ephemeral_private{};
  Bytes32 remote_ephemeral{};
  Key remote_static;
  void Clear();
};

// Keys of one session in both directions.
struct SessionKeys {
  Bytes32 send{};
  Bytes32 recv{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  bool initiator = false;
};

// The cookie a responder under load gave us, used for MAC2 while fresh.
struct CookieState {
  Bytes16 cookie{};
  std::chrono::steady_clock::time_point received{};
  bool have = false;
  Bytes16 last_mac1{};  // MAC1 of the last message we sent, which a cookie reply must answer
  bool have_last_mac1 = false;
};

// Writes an initiation to the peer (remote static key) into out; hs keeps the state for the response.
base::Status CreateInitiation(const Identity& self, const Key& remote_static, uint32_t local_index,
                              std::chrono::system_clock::time_point now, Handshake& hs,
                              std::span<uint8_t, kInitiationSize> out);

// Reads an initiation addressed to us (MAC1 already checked): the sender's static key, its
// timestamp and the handshake state for the response. An initiation that does not decrypt is refused.
struct ConsumedInitiation {
  Key remote_static;
  std::array<uint8_t, 12> timestamp{};
};
base::Result<ConsumedInitiation> ConsumeInitiation(const Identity& self, std::span<const uint8_t> msg,
                                                   Handshake& hs);

// Writes the response to a consumed initiation and derives the session's keys.
base::Result<SessionKeys> CreateResponse(Handshake& hs, const Key& preshared, uint32_t local_index,
                                         std::span<uint8_t, kResponseSize> out);

// Reads the response to our initiation (MAC1 checked) and derives the session's keys.
base::Result<SessionKeys> ConsumeResponse(const Identity& self, Handshake& hs, const Key& preshared,
                                          std::span<const uint8_t> msg);

// Fills MAC1 (to the receiver's public key) and MAC2 (with a fresh cookie, zero otherwise) of a
// handshake message, and remembers MAC1 for a cookie reply.
void StampMacs(const Key& receiver_public, CookieState& cookie, std::span<uint8_t> msg);
// MAC1 of a received handshake message, addressed to us.
bool CheckMac1(const Identity& self, std::span<const uint8_t> msg);

// The responder's side of cookies: a secret changed every two minutes, the cookie of a source
// address, MAC2 checks and cookie replies.
class CookieChecker {
 public:
  explicit CookieChecker(const Identity& self) : self_(self) {}
  // MAC2 of a message from the source address (its bytes: IP address and port).
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source);
  // A cookie reply to a message whose MAC1 is valid.
  base::Status CreateReply(std::span<const uint8_t> msg, uint32_t sender_index,
                           std::span<const uint8_t> source, std::span<uint8_t, kCookieReplySize> out);

 private:
  Bytes16 CookieFor(std::span<const uint8_t> source);
  Identity self_;
  Bytes32 secret_{};
  std::chrono::steady_clock::time_point secret_made_{};
  bool have_secret_ = false;
};

// Reads a cookie reply to our last message to the peer (remote static key) into the cookie state.
bool ConsumeCookieReply(const Key& remote_static, std::span<const uint8_t> msg, CookieState& cookie);

// The sliding window of received transport counters: a counter is accepted once, and only when it is
// newer than the window's oldest.
class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 2048;
  // True when the counter is new and within reach; it is then recorded.
  bool Accept(uint64_t counter);

 private:
  static constexpr uint64_t kWords = kBits / 64;
  uint64_t top_ = 0;  // the highest counter seen plus one
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace brevane::wg
