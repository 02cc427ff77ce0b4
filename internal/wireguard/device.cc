#include "internal/wireguard/device.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/wireguard/noise.h"
#include "internal/wireguard/prefix.h"

namespace brevane::wg {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Packets waiting for a session, per peer; the oldest go first when the queue is full.
constexpr size_t kMaxQueued = 1024;
// More handshake messages than this per second put the device under load: initiations and
// responses then need a valid MAC2, and the others get cookie replies.
constexpr int kLoadThreshold = 32;
// A peer's initiations are taken at most this often.
constexpr auto kInitiationRate = std::chrono::milliseconds(20);
// Datagrams taken from the socket in one call, and sent in one call.
constexpr int kIoBatch = 32;
// How long the receiver waits for more datagrams while the stack keeps acknowledgements for the
// next burst: a stream's datagrams come some 20 µs apart, so the wait mostly ends with the next
// burst, and a sender that waited for the acknowledgement loses at most this much.
constexpr std::chrono::nanoseconds kAckHold = std::chrono::microseconds(100);
// A slot of a send batch: a packet of the interface's MTU with its header and tag, and room to
// spare; a larger datagram is sent on its own.
constexpr size_t kOutSlot = 2048;

// The UDP socket, closed when the device and the last batch holding it let go.
struct UdpSocket {
  explicit UdpSocket(int f) : fd(f) {}
  ~UdpSocket() { ::close(fd); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd;
  // Cleared once the kernel refuses a segmented send on this socket.
  std::atomic<bool> segmented{true};
};

// A segmented send carries at most this many bytes (an IPv4 UDP datagram's payload, with room).
constexpr size_t kMaxSegmentedBytes = 65000;

bool SameDestination(const sockaddr_in6& a, const sockaddr_in6& b) {
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// A thread's datagrams waiting for one sendmmsg, all for one socket.
struct OutBatch {
  int depth = 0;  // open SendBatch scopes
  int count = 0;
  std::shared_ptr<UdpSocket> sock;
  std::array<mmsghdr, kIoBatch> msgs{};
  std::array<iovec, kIoBatch> iov{};
  std::array<sockaddr_in6, kIoBatch> addrs{};
  std::array<std::array<uint8_t, kOutSlot>, kIoBatch> slots{};

  // Runs of datagrams to one address, all of one size but the last, which may be shorter (a
  // burst of full TCP segments, a row of acknowledgements), leave as one segmented send (UDP
  // GSO), so the kernel's stack handles the run once; the others, and all of them where the
  // kernel refuses segmenting, leave with sendmmsg.
  void Flush() {
    int singles = 0;  // the first datagram not yet sent
    int i = 0;
    while (i < count) {
      int j = i + 1;
      if (sock->segmented.load(std::memory_order_relaxed)) {
        const size_t seg = iov[size_t(i)].iov_len;
        size_t total = seg;
        while (j < count && iov[size_t(j - 1)].iov_len == seg && iov[size_t(j)].iov_len <= seg &&
               total + iov[size_t(j)].iov_len <= kMaxSegmentedBytes &&
               SameDestination(addrs[size_t(j)], addrs[size_t(i)]))
          total += iov[size_t(j++)].iov_len;
      }
      if (j - i < 2) {
        i = j;
        continue;
      }
      SendMany(singles, i);
      if (SendSegmented(i, j)) {
        singles = j;
      } else {
        singles = i;
      }
      i = j;
    }
    SendMany(singles, count);
    count = 0;
    sock.reset();
  }

  // Datagrams [from, to) one by one in one call; a full socket buffer drops the rest, as it
  // drops a single datagram.
  void SendMany(int from, int to) {
    for (int sent = from; sent < to;) {
      int n = ::sendmmsg(sock->fd, msgs.data() + sent, unsigned(to - sent), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += n;
    }
  }

  // Datagrams [from, to) as one segmented send; false when the kernel refuses segmenting (then
  // the socket no longer tries it and the caller sends them one by one).
  bool SendSegmented(int from, int to) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = &addrs[size_t(from)];
    m.msg_namelen = sizeof(sockaddr_in6);
    m.msg_iov = &iov[size_t(from)];
    m.msg_iovlen = size_t(to - from);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = uint16_t(iov[size_t(from)].iov_len);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(sock->fd, &m, MSG_DONTWAIT) >= 0) return true;
      if (errno == EINTR) continue;
      // A full buffer drops the run, as it would drop the datagrams; anything else is the
      // kernel or the route refusing segmentation.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return true;
      sock->segmented.store(false, std::memory_order_relaxed);
      return false;
    }
  }
};

thread_local std::unique_ptr<OutBatch> tl_out_batch;

struct Keypair {
  Keypair(const SessionKeys& k)
      : send(k.send),
        recv(k.recv),
        local_index(k.local_index),
        remote_index(k.remote_index),
        initiator(k.initiator),
        created(Clock::now()) {}
  Aead send;
  Aead recv;
  std::atomic<uint64_t> send_counter{0};
  ReplayWindow replay;
  uint32_t local_index;
  uint32_t remote_index;
  bool initiator;
  Clock::time_point created;
};

struct DevicePeer {
  std::mutex mu;
  Key public_key;
  Key preshared;
  std::vector<Prefix> allowed;
  std::optional<IpPort> endpoint;
  Handshake hs;
  CookieState cookie;
  std::shared_ptr<Keypair> current, previous, next;
  std::array<uint8_t, 12> last_timestamp{};
  Clock::time_point last_initiation_taken{};
  // Our own initiations: when the current attempt began and when its last message went.
  bool handshake_pending = false;
  Clock::time_point attempt_started{};
  Clock::time_point last_initiation_sent{};
  std::chrono::system_clock::time_point last_handshake{};
  Clock::time_point last_sent{}, last_received{}, last_data_sent{}, last_data_received{};
  bool keepalive_due = false;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  std::deque<std::vector<uint8_t>> queue;
};

// The allowed addresses of all peers, longest prefix first, replaced whole when a peer's change
// to them is applied: a packet finds its peer without the device's lock or any peer's.
struct Routes {
  std::vector<std::pair<Prefix, std::shared_ptr<DevicePeer>>> by_prefix;
};

sockaddr_in6 ToSockaddr(const IpPort& ep) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ep.port);
  std::memcpy(&sa.sin6_addr, ep.addr.b.data(), 16);
  return sa;
}

IpPort FromSockaddr(const sockaddr_in6& sa) {
  IpPort ep;
  std::memcpy(ep.addr.b.data(), &sa.sin6_addr, 16);
  ep.addr = ep.addr.Unmapped();
  ep.port = ntohs(sa.sin6_port);
  return ep;
}

std::array<uint8_t, 18> SourceBytes(const sockaddr_in6& sa) {
  std::array<uint8_t, 18> out{};
  std::memcpy(out.data(), &sa.sin6_addr, 16);
  std::memcpy(out.data() + 16, &sa.sin6_port, 2);
  return out;
}

bool KeypairUsable(const Keypair* kp, Clock::time_point now) {
  return kp && now - kp->created < kRejectAfterTime && kp->send_counter.load() < kRejectAfterMessages;
}

// The destination (dst true) or source address of an IP packet.
std::optional<IpAddr> PacketAddress(std::span<const uint8_t> pkt, bool dst) {
  if (pkt.empty()) return std::nullopt;
  int version = pkt[0] >> 4;
  IpAddr a;
  if (version == 4 && pkt.size() >= 20) {
    a.v4 = true;
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b.data() + 12, pkt.data() + (dst ? 16 : 12), 4);
    return a;
  }
  if (version == 6 && pkt.size() >= 40) {
    std::memcpy(a.b.data(), pkt.data() + (dst ? 24 : 8), 16);
    return a;
  }
  return std::nullopt;
}

// The IP packet's own length, or 0 when the header is not a whole IPv4 or IPv6 header.
size_t PacketLength(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return 0;
  int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) return size_t(pkt[2]) << 8 | pkt[3];
  if (version == 6 && pkt.size() >= 40) return 40 + (size_t(pkt[4]) << 8 | pkt[5]);
  return 0;
}

class DeviceImpl final : public Device {
 public:
  explicit DeviceImpl(Options o) : opts_(std::move(o)) {}
  ~DeviceImpl() override { Close(); }

  base::Status Set(std::string_view text) override;
  base::Result<std::string> Get() override;
  base::Status Up() override;
  void Close() override;
  void Send(std::span<const uint8_t> ip_packet) override;
  int BoundPort() const override { return bound_port_.load(); }

 private:
  void LogError(const std::string& s) {
    if (opts_.log_error) opts_.log_error(s);
  }
  std::shared_ptr<DevicePeer> PeerForKey(const Key& k);
  std::shared_ptr<DevicePeer> PeerForDestination(const IpAddr& a);
  uint32_t NewIndex(const std::shared_ptr<DevicePeer>& p);
  void DropIndex(uint32_t idx);
  void ClearSessionsLocked(DevicePeer& p);

  void SendTo(const IpPort& ep, std::span<const uint8_t> data);
  // Where a datagram of n bytes is built: a slot of this thread's open batch (batched set), else
  // the thread's own buffer; null when the device is down. Commit sends it or adds it to the batch.
  uint8_t* OutBuffer(size_t n, bool* batched);
  void Commit(uint8_t* data, size_t n, const IpPort& ep, bool batched);
  // With the peer's lock held.
  void InitiateLocked(const std::shared_ptr<DevicePeer>& p, bool retry);
  void SendQueuedLocked(DevicePeer& p);
  void EncryptAndSendLocked(DevicePeer& p, Keypair& kp, std::span<const uint8_t> plain);

  void ReceiveLoop();
  void TimerLoop();
  void HandleDatagram(std::span<uint8_t> d, const sockaddr_in6& from);
  void HandleInitiation(std::span<uint8_t> d, const sockaddr_in6& from);
  void HandleResponse(std::span<uint8_t> d, const sockaddr_in6& from);
  void HandleCookie(std::span<uint8_t> d);
  void HandleTransport(std::span<uint8_t> d, const sockaddr_in6& from);
  // With mu_ held: the routes again from the peers' allowed addresses.
  void RebuildRoutesLocked();
  bool UnderLoad();
  void Tick();

  Options opts_;
  // mu_ guards the identity, the peer set and the index table; a peer's own lock nests inside it.
  std::mutex mu_;
  // The identity is replaced whole, so that a peer's lock holder can read it without mu_.
  std::atomic<std::shared_ptr<const Identity>> self_;
  std::unique_ptr<CookieChecker> cookies_;
  int listen_port_ = 0;
  std::vector<std::shared_ptr<DevicePeer>> peers_;
  std::atomic<std::shared_ptr<const Routes>> routes_;
  // The receiver's: the packets of the burst being taken in, for one call of deliver.
  std::vector<std::span<const uint8_t>> burst_;
  // idx_mu_ guards the receiver indices alone; it is taken last and never held while taking another.
  std::mutex idx_mu_;
  std::unordered_map<uint32_t, std::weak_ptr<DevicePeer>> index_;

  int fd_ = -1;  // read by the receiver; the senders use sock_
  std::atomic<std::shared_ptr<UdpSocket>> sock_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> bound_port_{0};
  std::atomic<bool> closed_{false};
  std::thread rx_, timers_;
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;

  std::mutex load_mu_;
  Clock::time_point load_window_{};
  int load_count_ = 0;
  Clock::time_point under_load_until_{};
};

std::shared_ptr<DevicePeer> DeviceImpl::PeerForKey(const Key& k) {
  for (auto& p : peers_)
    if (p->public_key == k) return p;
  return nullptr;
}

std::shared_ptr<DevicePeer> DeviceImpl::PeerForDestination(const IpAddr& a) {
  auto routes = routes_.load();
  if (!routes) return nullptr;
  for (auto& [pre, peer] : routes->by_prefix)
    if (pre.Contains(a)) return peer;
  return nullptr;
}

void DeviceImpl::RebuildRoutesLocked() {
  auto r = std::make_shared<Routes>();
  for (auto& p : peers_) {
    std::lock_guard pl(p->mu);
    for (auto& pre : p->allowed) r->by_prefix.emplace_back(pre, p);
  }
  // Longest first; of equal prefixes the peer configured first wins, as before.
  std::stable_sort(r->by_prefix.begin(), r->by_prefix.end(),
                   [](const auto& x, const auto& y) { return x.first.bits > y.first.bits; });
  routes_.store(std::move(r));
}

uint32_t DeviceImpl::NewIndex(const std::shared_ptr<DevicePeer>& p) {
  std::lock_guard lk(idx_mu_);
  for (;;) {
    uint32_t idx = 0;
    if (!RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), 4))) continue;
    if (idx == 0 || index_.count(idx)) continue;
    index_[idx] = p;
    return idx;
  }
}

void DeviceImpl::DropIndex(uint32_t idx) {
  if (idx == 0) return;
  std::lock_guard lk(idx_mu_);
  index_.erase(idx);
}

void DeviceImpl::ClearSessionsLocked(DevicePeer& p) {
  std::vector<uint32_t> drop = {p.hs.local_index};
  for (auto* kp : {&p.current, &p.previous, &p.next})
    if (*kp) drop.push_back((*kp)->local_index);
  p.hs.Clear();
  p.current.reset();
  p.previous.reset();
  p.next.reset();
  p.handshake_pending = false;
  std::lock_guard lk(idx_mu_);
  for (auto i : drop) index_.erase(i);
}

base::Status DeviceImpl::Set(std::string_view text) {
  std::lock_guard lk(mu_);
  // The lines applied, up to an error, are what packets are routed by.
  struct RoutesAfter {
    DeviceImpl* d;
    ~RoutesAfter() { d->RebuildRoutesLocked(); }
  } routes_after{this};
  std::shared_ptr<DevicePeer> peer;  // the peer the lines refer to; null after remove or before any
  bool peer_removed = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return base::Fail(base::ErrorKind::kInvalid, "configuration line without \"=\": {}", line);
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "private_key") {
      if (peer) return base::Fail(base::ErrorKind::kInvalid, "private_key after a peer");
      auto k = BRV_TRY(ParseHexKey(value));
      auto cur = self_.load();
      if (k.IsZero()) {
        self_.store(nullptr);
        cookies_.reset();
      } else if (!cur || !(cur->private_key == k)) {
        auto id = std::make_shared<const Identity>(Identity::From(k));
        self_.store(id);
        cookies_ = std::make_unique<CookieChecker>(*id);
        for (auto& p : peers_) {
          std::lock_guard pl(p->mu);
          ClearSessionsLocked(*p);
        }
      }
    } else if (key == "listen_port") {
      int port = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
        return base::Fail(base::ErrorKind::kInvalid, "invalid listen_port {}", value);
      if (fd_ >= 0 && port != listen_port_)
        return base::Fail(base::ErrorKind::kInvalid, "listen_port cannot change while the device is up");
      listen_port_ = port;
    } else if (key == "replace_peers") {
      if (value != "true") return base::Fail(base::ErrorKind::kInvalid, "invalid replace_peers {}", value);
      for (auto& p : peers_) {
        std::lock_guard pl(p->mu);
        ClearSessionsLocked(*p);
      }
      peers_.clear();
    } else if (key == "public_key") {
      auto k = BRV_TRY(ParseHexKey(value));
      peer = PeerForKey(k);
      peer_removed = false;
      if (!peer) {
        peer = std::make_shared<DevicePeer>();
        peer->public_key = k;
        peers_.push_back(peer);
      }
    } else {
      if (!peer) {
        if (peer_removed) continue;
        return base::Fail(base::ErrorKind::kInvalid, "configuration key {} outside a peer", key);
      }
      std::lock_guard pl(peer->mu);
      if (key == "remove") {
        if (value != "true") return base::Fail(base::ErrorKind::kInvalid, "invalid remove {}", value);
        ClearSessionsLocked(*peer);
        std::erase(peers_, peer);
        peer.reset();
        peer_removed = true;
        continue;
      } else if (key == "preshared_key") {
        peer->preshared = BRV_TRY(ParseHexKey(value));
      } else if (key == "endpoint") {
        auto ep = ParseIpPort(value);
        if (!ep) return base::Fail(base::ErrorKind::kInvalid, "invalid endpoint {}", value);
        peer->endpoint = *ep;
      } else if (key == "replace_allowed_ips") {
        if (value != "true")
          return base::Fail(base::ErrorKind::kInvalid, "invalid replace_allowed_ips {}", value);
        peer->allowed.clear();
      } else if (key == "allowed_ip") {
        auto pre = ParsePrefix(value);
        if (!pre) return base::Fail(base::ErrorKind::kInvalid, "invalid allowed_ip {}", value);
        peer->allowed.push_back(pre->Masked());
      } else if (key == "persistent_keepalive_interval" || key == "protocol_version") {
        // Accepted for compatibility; this side never sends keepalives on its own.
      } else {
        return base::Fail(base::ErrorKind::kInvalid, "unknown configuration key {}", key);
      }
    }
  }
  return base::Ok();
}

base::Result<std::string> DeviceImpl::Get() {
  std::lock_guard lk(mu_);
  std::string out;
  if (auto self = self_.load()) out += "private_key=" + self->private_key.Hex() + "\n";
  out += fmt::format("listen_port={}\n", bound_port_.load() ? bound_port_.load() : listen_port_);
  for (auto& p : peers_) {
    std::lock_guard pl(p->mu);
    out += "public_key=" + p->public_key.Hex() + "\n";
    if (!p->preshared.IsZero()) out += "preshared_key=" + p->preshared.Hex() + "\n";
    if (p->endpoint) out += "endpoint=" + p->endpoint->String() + "\n";
    auto ns = p->last_handshake == std::chrono::system_clock::time_point{}
                  ? 0
                  : std::chrono::duration_cast<std::chrono::nanoseconds>(p->last_handshake.time_since_epoch())
                        .count();
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", ns / 1000000000,
                       ns % 1000000000);
    out +=
        fmt::format("tx_bytes={}\nrx_bytes={}\npersistent_keepalive_interval=0\n", p->tx_bytes, p->rx_bytes);
    for (auto& a : p->allowed) out += "allowed_ip=" + a.String() + "\n";
  }
  out += "protocol_version=1\n";
  return out;
}

base::Status DeviceImpl::Up() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::ErrorKind::kUnavailable, "the device is closed");
  if (fd_ >= 0) return base::Ok();
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrorKind::kIo, "{}", std::strerror(errno));
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  sa.sin6_port = htons(uint16_t(listen_port_));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrorKind::kIo, "{}", std::strerror(e));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return base::Fail(base::ErrorKind::kIo, "{}", std::strerror(errno));
  }
  fd_ = fd;
  sock_.store(std::make_shared<UdpSocket>(fd));
  bound_port_ = ntohs(sa.sin6_port);
  rx_ = std::thread([this] { ReceiveLoop(); });
  timers_ = std::thread([this] { TimerLoop(); });
  return base::Ok();
}

void DeviceImpl::Close() {
  if (closed_.exchange(true)) return;
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  {
    std::lock_guard lk(timer_mu_);
    timer_cv_.notify_all();
  }
  if (rx_.joinable()) rx_.join();
  if (timers_.joinable()) timers_.join();
  std::lock_guard lk(mu_);
  sock_.store(nullptr);
  for (int& f : stop_pipe_)
    if (f >= 0) ::close(f), f = -1;
  fd_ = -1;
  for (auto& p : peers_) {
    std::lock_guard pl(p->mu);
    ClearSessionsLocked(*p);
  }
}

uint8_t* DeviceImpl::OutBuffer(size_t n, bool* batched) {
  OutBatch* b = tl_out_batch.get();
  if (b && b->depth > 0 && n <= kOutSlot) {
    auto sock = sock_.load();
    if (!sock) return nullptr;
    if (b->count == kIoBatch || (b->count > 0 && b->sock != sock)) b->Flush();
    b->sock = std::move(sock);
    *batched = true;
    return b->slots[size_t(b->count)].data();
  }
  // A datagram too large for a slot goes at once, after those queued before it.
  if (b && b->count > 0) b->Flush();
  *batched = false;
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < n) scratch.resize(std::max(n, kOutSlot));
  return scratch.data();
}

void DeviceImpl::Commit(uint8_t* data, size_t n, const IpPort& ep, bool batched) {
  if (batched) {
    OutBatch& b = *tl_out_batch;
    size_t i = size_t(b.count++);
    b.addrs[i] = ToSockaddr(ep);
    b.iov[i] = iovec{data, n};
    b.msgs[i] = mmsghdr{};
    b.msgs[i].msg_hdr.msg_name = &b.addrs[i];
    b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
    return;
  }
  auto sock = sock_.load();
  if (!sock) return;
  sockaddr_in6 sa = ToSockaddr(ep);
  (void)::sendto(sock->fd, data, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

void DeviceImpl::SendTo(const IpPort& ep, std::span<const uint8_t> data) {
  bool batched = false;
  uint8_t* out = OutBuffer(data.size(), &batched);
  if (!out) return;
  std::memcpy(out, data.data(), data.size());
  Commit(out, data.size(), ep, batched);
}

void DeviceImpl::InitiateLocked(const std::shared_ptr<DevicePeer>& p, bool retry) {
  auto now = Clock::now();
  auto self = self_.load();
  if (!p->endpoint || !self) return;
  if (!retry && p->handshake_pending) return;
  if (now - p->last_initiation_sent < kRekeyTimeout && p->last_initiation_sent != Clock::time_point{}) {
    if (!retry) p->handshake_pending = true;
    return;
  }
  if (!p->handshake_pending) p->attempt_started = now;
  p->handshake_pending = true;
  // The old handshake's index goes; a response to it can no longer be matched.
  DropIndex(p->hs.local_index);
  uint32_t idx = NewIndex(p);
  std::array<uint8_t, kInitiationSize> msg;
  if (!CreateInitiation(*self, p->public_key, idx, std::chrono::system_clock::now(), p->hs, msg)) return;
  StampMacs(p->public_key, p->cookie, msg);
  p->last_initiation_sent = now;
  p->last_sent = now;
  p->tx_bytes += msg.size();
  SendTo(*p->endpoint, msg);
}

void DeviceImpl::EncryptAndSendLocked(DevicePeer& p, Keypair& kp, std::span<const uint8_t> plain) {
  if (!p.endpoint) return;
  size_t padded = (plain.size() + 15) / 16 * 16;
  const size_t size = kTransportHeaderSize + padded + kAeadTagSize;
  // Built in place where it leaves from: no buffer of its own per packet.
  bool batched = false;
  uint8_t* out = OutBuffer(size, &batched);
  if (!out) return;
  std::memset(out, 0, 4);
  out[0] = uint8_t(MessageType::kTransport);
  WriteLE32(out + 4, kp.remote_index);
  uint64_t counter = kp.send_counter.fetch_add(1);
  for (int i = 0; i < 8; ++i) out[8 + i] = uint8_t(counter >> (8 * i));
  std::memcpy(out + kTransportHeaderSize, plain.data(), plain.size());
  std::memset(out + kTransportHeaderSize + plain.size(), 0, padded - plain.size());
  kp.send.Seal(counter, std::span<const uint8_t>(out + kTransportHeaderSize, padded),
               out + kTransportHeaderSize);
  auto now = Clock::now();
  p.last_sent = now;
  if (!plain.empty()) p.last_data_sent = now;
  p.keepalive_due = false;
  p.tx_bytes += size;
  Commit(out, size, *p.endpoint, batched);
}

void DeviceImpl::SendQueuedLocked(DevicePeer& p) {
  auto now = Clock::now();
  if (!KeypairUsable(p.current.get(), now)) return;
  while (!p.queue.empty()) {
    EncryptAndSendLocked(p, *p.current, p.queue.front());
    p.queue.pop_front();
  }
}

void DeviceImpl::Send(std::span<const uint8_t> ip_packet) {
  auto dst = PacketAddress(ip_packet, true);
  if (!dst) return;
  auto p = PeerForDestination(*dst);
  if (!p) return;
  if (!self_.load()) return;
  std::lock_guard pl(p->mu);
  auto now = Clock::now();
  if (KeypairUsable(p->current.get(), now)) {
    EncryptAndSendLocked(*p, *p->current, ip_packet);
    // An old session is renewed by its initiator before it expires.
    if (p->current->initiator && (now - p->current->created >= kRekeyAfterTime ||
                                  p->current->send_counter.load() >= kRekeyAfterMessages))
      InitiateLocked(p, false);
    return;
  }
  if (p->queue.size() >= kMaxQueued) p->queue.pop_front();
  p->queue.emplace_back(ip_packet.begin(), ip_packet.end());
  InitiateLocked(p, false);
}

bool DeviceImpl::UnderLoad() {
  std::lock_guard lk(load_mu_);
  auto now = Clock::now();
  if (now - load_window_ >= seconds(1)) {
    load_window_ = now;
    load_count_ = 0;
  }
  if (++load_count_ > kLoadThreshold) under_load_until_ = now + seconds(1);
  return now < under_load_until_;
}

void DeviceImpl::ReceiveLoop() {
  // The datagrams waiting at a wakeup are taken in one call into buffers kept for the thread's
  // life (one byte over the largest datagram, so that a longer one shows as too long), decrypted
  // where they lie, and what answering them sends leaves in one batch. The buffers are left
  // uninitialized: only the bytes that datagrams fill are ever touched.
  constexpr size_t kSlot = kMaxDatagram + 1;
  std::unique_ptr<uint8_t[]> bufs(new uint8_t[kSlot * kIoBatch]);
  std::array<mmsghdr, kIoBatch> msgs{};
  std::array<iovec, kIoBatch> iov{};
  std::array<sockaddr_in6, kIoBatch> from{};
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  // The stack keeps acknowledgements that the next burst may cover (deliver_holding).
  bool held = false;
  while (!closed_) {
    const timespec wait = held ? timespec{0, kAckHold.count()} : timespec{1, 0};
    int n = ::ppoll(fds, 2, &wait, nullptr);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && held) {
      SendBatch answers;
      held = false;
      opts_.release();
      continue;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    for (int burst = 0; burst < 2; ++burst) {
      for (size_t i = 0; i < size_t(kIoBatch); ++i) {
        iov[i] = iovec{bufs.get() + i * kSlot, kSlot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(fd_, msgs.data(), kIoBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      {
        SendBatch answers;
        burst_.clear();
        for (size_t i = 0; i < size_t(got); ++i) {
          if (msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in6) || from[i].sin6_family != AF_INET6)
            continue;
          HandleDatagram(std::span<uint8_t>(bufs.get() + i * kSlot, msgs[i].msg_len), from[i]);
        }
        // The burst's packets go to the stack together, and what it answers leaves in this batch.
        if (!burst_.empty() && opts_.deliver_holding)
          held = opts_.deliver_holding(burst_);
        else if (!burst_.empty() && opts_.deliver)
          opts_.deliver(burst_);
        burst_.clear();
      }
      if (got < kIoBatch) break;
    }
  }
}

void DeviceImpl::HandleDatagram(std::span<uint8_t> d, const sockaddr_in6& from) {
  auto v = ParsePacket(d);
  if (!v) return;
  switch (v->type) {
    case MessageType::kInitiation:
      HandleInitiation(d, from);
      break;
    case MessageType::kResponse:
      HandleResponse(d, from);
      break;
    case MessageType::kCookieReply:
      HandleCookie(d);
      break;
    case MessageType::kTransport:
      HandleTransport(d, from);
      break;
  }
}

void DeviceImpl::HandleInitiation(std::span<uint8_t> d, const sockaddr_in6& from) {
  std::unique_lock lk(mu_);
  auto self = self_.load();
  if (!self || !CheckMac1(*self, d)) return;
  auto source = SourceBytes(from);
  if (UnderLoad() && !cookies_->CheckMac2(d, source)) {
    std::array<uint8_t, kCookieReplySize> reply;
    if (cookies_->CreateReply(d, ReadLE32(d.data() + 4), source, reply)) {
      lk.unlock();
      SendTo(FromSockaddr(from), reply);
    }
    return;
  }
  Handshake hs;
  auto consumed = ConsumeInitiation(*self, d, hs);
  if (!consumed) return;
  auto p = PeerForKey(consumed->remote_static);
  if (!p) return;
  lk.unlock();
  std::lock_guard pl(p->mu);
  auto now = Clock::now();
  // A replayed initiation carries no newer timestamp; a flood of fresh ones is taken at a bounded rate.
  if (std::memcmp(consumed->timestamp.data(), p->last_timestamp.data(), 12) <= 0) return;
  if (now - p->last_initiation_taken < kInitiationRate) return;
  p->last_timestamp = consumed->timestamp;
  p->last_initiation_taken = now;
  p->endpoint = FromSockaddr(from);
  p->rx_bytes += d.size();
  p->last_received = now;
  uint32_t idx = NewIndex(p);
  std::array<uint8_t, kResponseSize> msg;
  auto keys = CreateResponse(hs, p->preshared, idx, msg);
  if (!keys) {
    DropIndex(idx);
    return;
  }
  if (p->next) DropIndex(p->next->local_index);
  p->next = std::make_shared<Keypair>(*keys);
  StampMacs(p->public_key, p->cookie, msg);
  p->last_sent = now;
  p->tx_bytes += msg.size();
  SendTo(*p->endpoint, msg);
}

void DeviceImpl::HandleResponse(std::span<uint8_t> d, const sockaddr_in6& from) {
  std::unique_lock lk(mu_);
  auto self = self_.load();
  if (!self || !CheckMac1(*self, d)) return;
  auto source = SourceBytes(from);
  if (UnderLoad() && !cookies_->CheckMac2(d, source)) {
    std::array<uint8_t, kCookieReplySize> reply;
    if (cookies_->CreateReply(d, ReadLE32(d.data() + 4), source, reply)) {
      lk.unlock();
      SendTo(FromSockaddr(from), reply);
    }
    return;
  }
  lk.unlock();
  std::shared_ptr<DevicePeer> p;
  {
    std::lock_guard il(idx_mu_);
    auto it = index_.find(ReadLE32(d.data() + 8));
    if (it == index_.end()) return;
    p = it->second.lock();
  }
  if (!p) return;
  std::lock_guard pl(p->mu);
  auto keys = ConsumeResponse(*self, p->hs, p->preshared, d);
  if (!keys) return;
  auto now = Clock::now();
  if (p->previous) DropIndex(p->previous->local_index);
  if (p->next) DropIndex(p->next->local_index);
  p->previous = std::move(p->current);
  p->next.reset();
  p->current = std::make_shared<Keypair>(*keys);
  p->handshake_pending = false;
  p->last_handshake = std::chrono::system_clock::now();
  p->endpoint = FromSockaddr(from);
  p->rx_bytes += d.size();
  p->last_received = now;
  if (p->queue.empty()) {
    EncryptAndSendLocked(*p, *p->current, {});
  } else {
    SendQueuedLocked(*p);
  }
}

void DeviceImpl::HandleCookie(std::span<uint8_t> d) {
  std::shared_ptr<DevicePeer> p;
  {
    std::lock_guard lk(idx_mu_);
    auto it = index_.find(ReadLE32(d.data() + 4));
    if (it == index_.end()) return;
    p = it->second.lock();
  }
  if (!p) return;
  std::lock_guard pl(p->mu);
  ConsumeCookieReply(p->public_key, d, p->cookie);
}

void DeviceImpl::HandleTransport(std::span<uint8_t> d, const sockaddr_in6& from) {
  uint32_t idx = ReadLE32(d.data() + 4);
  std::shared_ptr<DevicePeer> p;
  {
    std::lock_guard lk(idx_mu_);
    auto it = index_.find(idx);
    if (it == index_.end()) return;
    p = it->second.lock();
  }
  if (!p) return;
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= uint64_t(d[8 + i]) << (8 * i);
  // Decrypted in place: the datagram's buffer is the receiver's own.
  std::span<uint8_t> plain;
  {
    std::lock_guard pl(p->mu);
    std::shared_ptr<Keypair> kp;
    for (auto* c : {&p->current, &p->previous, &p->next})
      if (*c && (*c)->local_index == idx) kp = *c;
    auto now = Clock::now();
    if (!kp || now - kp->created >= kRejectAfterTime) return;
    std::span<uint8_t> sealed = d.subspan(kTransportHeaderSize);
    if (!kp->recv.Open(counter, sealed, sealed.data())) return;
    plain = sealed.first(sealed.size() - kAeadTagSize);
    if (!kp->replay.Accept(counter)) return;
    if (kp == p->next) {
      // The initiator's first packet confirms the session we answered.
      if (p->previous) DropIndex(p->previous->local_index);
      p->previous = std::move(p->current);
      p->current = std::move(p->next);
      p->handshake_pending = false;
      p->last_handshake = std::chrono::system_clock::now();
      SendQueuedLocked(*p);
    }
    p->endpoint = FromSockaddr(from);
    p->rx_bytes += d.size();
    p->last_received = now;
    if (plain.empty()) return;  // a keepalive
    p->last_data_received = now;
    p->keepalive_due = true;
    if (kp->initiator && now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
      InitiateLocked(p, false);
    size_t n = PacketLength(plain);
    if (n == 0 || n > plain.size()) return;
    plain = plain.first(n);
    auto src = PacketAddress(plain, false);
    bool allowed = false;
    for (auto& pre : p->allowed) allowed = allowed || (src && pre.Contains(*src));
    if (!allowed) return;
  }
  burst_.push_back(plain);
}

void DeviceImpl::Tick() {
  std::vector<std::shared_ptr<DevicePeer>> peers;
  {
    std::lock_guard lk(mu_);
    peers = peers_;
  }
  auto now = Clock::now();
  for (auto& p : peers) {
    std::lock_guard pl(p->mu);
    if (p->handshake_pending && now - p->last_initiation_sent >= kRekeyTimeout) {
      if (now - p->attempt_started >= kRekeyAttemptTime) {
        // The peer did not answer for the whole attempt: what waited for it is dropped.
        p->handshake_pending = false;
        p->queue.clear();
      } else {
        InitiateLocked(p, true);
      }
    }
    // Data received and nothing sent back for a while: a keepalive tells the peer we are here.
    if (p->keepalive_due && now - p->last_data_received >= kKeepaliveTimeout &&
        KeypairUsable(p->current.get(), now)) {
      EncryptAndSendLocked(*p, *p->current, {});
    }
    // Data sent and nothing heard since: the session may be gone on the other side.
    if (p->last_data_sent > p->last_received &&
        now - p->last_data_sent >= kKeepaliveTimeout + kRekeyTimeout && !p->handshake_pending) {
      p->last_data_sent = now;
      InitiateLocked(p, false);
    }
    // Sessions are forgotten well after they can no longer be used.
    if (p->current && now - p->current->created >= 3 * kRejectAfterTime) ClearSessionsLocked(*p);
  }
}

void DeviceImpl::TimerLoop() {
  std::unique_lock lk(timer_mu_);
  while (!closed_) {
    timer_cv_.wait_for(lk, std::chrono::milliseconds(250));
    if (closed_) break;
    lk.unlock();
    Tick();
    lk.lock();
  }
}

}  // namespace

SendBatch::SendBatch() {
  if (!tl_out_batch) tl_out_batch = std::make_unique<OutBatch>();
  ++tl_out_batch->depth;
}

SendBatch::~SendBatch() {
  if (--tl_out_batch->depth == 0 && tl_out_batch->count > 0) tl_out_batch->Flush();
}

std::unique_ptr<Device> Device::Create(Options options) {
  return std::make_unique<DeviceImpl>(std::move(options));
}

}  // namespace brevane::wg
