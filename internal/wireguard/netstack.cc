#include "internal/wireguard/netstack.h"

#include "internal/wireguard/device.h"

// The packaged lwipopts.h declares the core-lock functions outside any extern "C" block.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace brevane::wg {
namespace {

// lwIP is one stack per process with one thread of its own; every call into it holds its core lock.
void StartLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    struct Ready {
      std::mutex* mu;
      std::condition_variable* cv;
      bool* ready;
    } r{&mu, &cv, &ready};
    tcpip_init(
        [](void* arg) {
          auto* r = static_cast<Ready*>(arg);
          std::lock_guard lk(*r->mu);
          *r->ready = true;
          r->cv->notify_all();
        },
        &r);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ready; });
  });
}

struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
};

ip_addr_t ToLwip(const IpAddr& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  if (a.v4) {
    IP_SET_TYPE(&out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.b.data() + 12, 4);
  } else {
    IP_SET_TYPE(&out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.b.data(), 16);
  }
  return out;
}

std::string LwipErrorText(err_t e) {
  switch (e) {
    case ERR_RST:
      return "connection refused";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_CLSD:
      return "connection closed";
    case ERR_TIMEOUT:
      return "i/o timeout";
    case ERR_MEM:
      return "out of memory";
    case ERR_RTE:
      return "no route to host";
    default:
      return fmt::format("network error {}", int(e));
  }
}

// Bytes a connection holds for its reader beyond what lwIP's own window lets in. lwIP's window
// is fixed at 64 KiB when the library is built; received bytes are given back to it as they come
// in, and wait here, so that the window does not wait for the reader to wake. Past this, the
// window opens only as the reader takes bytes.
constexpr size_t kRxHeld = 512 << 10;
// The library is built to announce a window scale of 1 and to stop its window at 64 KiB, which
// holds a peer's sender to 128 KiB per round trip at best (a tunnel whose round trip grows with
// its queues then leaves the sender waiting for room most of the time). A connection's SYN
// announces this scale instead, and once the peer agrees the connection scales its window by it
// (lwIP keeps the scale per connection) and takes kWideWindow.
constexpr u8_t kWideScale = 4;
// The window of a connection whose peer agreed to the wide scale. The peer's WireGuard queues
// what its sender puts out until it has encrypted it: wireguard-go takes it from a TUN device
// that holds 500 packets (some 690 KB of full segments) and drops the rest. A window larger than
// that lets a sender that is ahead of its WireGuard overflow the queue, and with no selective
// acknowledgements in this stack every lost segment costs the peer a round trip or a timeout
// (a 1 MiB window lost hundreds of segments per 64 MiB and took two to four times as long).
// Half a mebibyte (380 segments) cannot overflow it and still keeps the sender busy. Connections
// side by side (a dump's parallel threads) fill the same queue: they share this window.
constexpr size_t kWideWindow = 512 << 10;
// Guarded by the core lock: the connections that have a wide window (lwIP is one stack per process).
size_t g_wide_conns = 0;
// The window of a connection whose peer agreed to scaling, by the scale it has: its share of
// kWideWindow among the wide connections, never below lwIP's own window.
size_t WideWindow(const tcp_pcb* pcb) {
  const size_t share = std::max<size_t>(TCP_WND, kWideWindow / std::max<size_t>(1, g_wide_conns));
  return std::min(share, size_t(0xffff) << pcb->rcv_scale);
}
// Within a burst of received packets a connection acknowledges at least every quarter of its
// window, so that the peer's sender never waits long for room: 16 KiB of lwIP's own window. A
// wide connection's quarter is of its share, but never more than kMaxBurstAckBytes, the most a
// receiver that coalesces segments acknowledges at once (64 KiB): a peer's sender counts the
// segments an acknowledgement covers, so its congestion window grows as with an ACK per segment.
// A burst (at most 32 datagrams, some 44 KB) then gets one acknowledgement instead of one per
// 16 KiB and one at its end: every acknowledgement is a packet the peer's WireGuard must take,
// decrypt and hand to its stack, in the same goroutines as its own sending.
constexpr size_t kBurstAckBytes = 16 << 10;
constexpr size_t kMaxBurstAckBytes = 64 << 10;
size_t BurstAckBytes(const tcp_pcb* pcb, bool wide) {
  if (!wide) return kBurstAckBytes;
  return std::clamp(WideWindow(pcb) / 4, kBurstAckBytes, kMaxBurstAckBytes);
}

// With the core lock held: len received bytes go back to the window, and a window that opened
// enough is announced, at once or, with defer set, by the acknowledgement that ends the burst
// going in. A wide connection's window is its share less the unreturned bytes it holds for its
// reader beyond kRxHeld; one that is over its share (connections came since) is not given the
// bytes back but narrows as the peer's data arrives, and one under it (connections ended) widens.
// A window already announced never shrinks: lwIP would cut segments the peer sent within it.
void GiveWindow(tcp_pcb* pcb, size_t len, bool wide, bool defer = false, size_t unreturned = 0) {
  if (wide) {
    const size_t limit = WideWindow(pcb);
    const size_t target = limit > unreturned ? limit - unreturned : 0;
    if (pcb->rcv_wnd < target) pcb->rcv_wnd = tcpwnd_size_t(target);
  } else if (defer) {
    pcb->rcv_wnd = tcpwnd_size_t(std::min<size_t>(size_t(pcb->rcv_wnd) + len, TCP_WND));
  }
  if (defer) {
    if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) tcp_set_flags(pcb, TF_ACK_DELAY);
    return;
  }
  if (!wide) {
    for (size_t left = len; left > 0;) {
      u16_t part = u16_t(std::min<size_t>(left, 0xffff));
      tcp_recved(pcb, part);
      left -= part;
    }
    return;
  }
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// A connection's state shared with lwIP's callbacks. Order: the core lock, then mu.
struct ConnState {
  ~ConnState() {
    for (pbuf* p : rx) pbuf_free(p);
  }
  std::mutex mu;
  std::condition_variable cv;
  tcp_pcb* pcb = nullptr;  // guarded by the core lock
  bool connected = false;
  bool eof = false;
  err_t error = ERR_OK;
  bool was_connected = false;
  // The stack ended the connection on its own (keep-alive or retransmissions unanswered).
  bool gave_up = false;
  // Guarded by the core lock: the stack is being shut down, so an abort now is not the peer's.
  bool shut = false;
  bool wide = false;  // guarded by the core lock: the window is WideWindow, counted in g_wide_conns
  // Guarded by the core lock: the scale that the connection's SYN announced (kWideScale once it
  // was rewritten on its way out), 0 while it left as lwIP made it.
  u8_t syn_scale = 0;
  // Received bytes in the buffers lwIP gave them in, read from rx_off of the first on, rx_bytes in
  // all; owed counts those not yet given back to the window.
  std::deque<pbuf*> rx;
  size_t rx_off = 0;
  size_t rx_bytes = 0;
  size_t owed = 0;
  uint64_t sent_gen = 0;
  // Guarded by the core lock: the state is on the current burst's list of those to wake, and the
  // bytes of the burst not yet acknowledged.
  bool wake_listed = false;
  size_t burst_unacked = 0;
  // Guarded by the core lock: the newest segment was full-sized and without PSH (its sender has
  // more on the way), so a receiver looking for more packets at once may keep its acknowledgement.
  bool more_coming = false;
  // Guarded by the core lock: data came in the burst going in (a kept acknowledgement waits for
  // one burst at most).
  bool data_in_burst = false;
  // Kept while lwIP holds a pointer to this state.
  std::shared_ptr<ConnState> self;
};

// While a burst of packets goes in (with the core lock held, on the thread that gives it), the
// connections with news for their reader or writer: each is woken once when the burst is in, not
// for every segment or acknowledgement of it.
thread_local std::vector<std::shared_ptr<ConnState>>* tl_burst_wake = nullptr;

// With st.mu held (and the core lock): the waiters of st learn of a change now, or at the end of
// the burst that is going in.
void WakeLocked(ConnState& st) {
  if (!tl_burst_wake || !st.self) {
    st.cv.notify_all();
    return;
  }
  if (st.wake_listed) return;
  st.wake_listed = true;
  tl_burst_wake->push_back(st.self);
}

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* st = static_cast<ConnState*>(arg);
  if (!st) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  u16_t give = 0;
  size_t unreturned = 0;
  {
    std::lock_guard lk(st->mu);
    if (!p) {
      st->eof = true;
    } else {
      // The reader takes the bytes from lwIP's own buffer: no copy of ours in between.
      st->rx.push_back(p);
      st->rx_bytes += p->tot_len;
      if (st->rx_bytes <= kRxHeld)
        give = p->tot_len;
      else
        st->owed += p->tot_len;
      unreturned = st->owed;
    }
    WakeLocked(*st);
  }
  const bool in_burst = tl_burst_wake != nullptr;
  if (give || (p && st->wide)) GiveWindow(pcb, give, st->wide, in_burst, unreturned);
  // Within a burst the data is acknowledged when the burst is in, and every BurstAckBytes,
  // instead of every other segment: fewer packets for the peer to take, decrypt and hand to its
  // stack, and the same acknowledgement a moment later.
  if (in_burst && p) {
    st->more_coming = p->tot_len >= pcb->mss && !(p->flags & PBUF_FLAG_PUSH);
    st->data_in_burst = true;
    st->burst_unacked += p->tot_len;
    if (st->burst_unacked >= BurstAckBytes(pcb, st->wide)) {
      st->burst_unacked = 0;
      tcp_ack_now(pcb);
    } else if (pcb->flags & TF_ACK_NOW) {
      tcp_clear_flags(pcb, TF_ACK_NOW);
      tcp_set_flags(pcb, TF_ACK_DELAY);
    }
  }
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb* pcb, u16_t) {
  auto* st = static_cast<ConnState*>(arg);
  if (!st) return ERR_OK;
  // A waiting writer wakes once a quarter of the send buffer is free, not for every
  // acknowledgement: it then writes a good part at once instead of a segment or two per wakeup.
  if (tcp_sndbuf(pcb) < TCP_SND_BUF / 4 && tcp_sndqueuelen(pcb) > 0) return ERR_OK;
  std::lock_guard lk(st->mu);
  ++st->sent_gen;
  WakeLocked(*st);
  return ERR_OK;
}

// With the core lock held: the connection no longer shares the wide window.
void EndWideLocked(ConnState& st) {
  if (!st.wide) return;
  st.wide = false;
  --g_wide_conns;
}

void OnError(void* arg, err_t err) {
  auto* st = static_cast<ConnState*>(arg);
  if (!st) return;
  std::shared_ptr<ConnState> keep;
  {
    EndWideLocked(*st);
    std::lock_guard lk(st->mu);
    st->pcb = nullptr;  // lwIP has freed it
    st->error = err;
    // lwIP aborts a connection itself only when its peer went silent (keep-alive probes or
    // retransmissions unanswered) or when its interface goes, which Shutdown marks first.
    st->gave_up = err == ERR_ABRT && st->was_connected && !st->shut;
    keep = std::move(st->self);
    st->cv.notify_all();
  }
}

err_t OnConnected(void* arg, tcp_pcb* pcb, err_t err) {
  auto* st = static_cast<ConnState*>(arg);
  if (!st) return ERR_OK;
  if (err == ERR_OK && (pcb->flags & TF_WND_SCALE) && pcb->rcv_wnd <= TCP_WND) {
    // Nothing has arrived yet: the window widens whole, announced by the ACK that lwIP sends
    // for the handshake once this returns, in the scale the SYN announced.
    if (st->syn_scale) pcb->rcv_scale = st->syn_scale;
    st->wide = true;
    ++g_wide_conns;
    pcb->rcv_wnd = tcpwnd_size_t(WideWindow(pcb));
    tcp_update_rcv_ann_wnd(pcb);
  }
  std::lock_guard lk(st->mu);
  if (err == ERR_OK) {
    st->connected = true;
    st->was_connected = true;
  } else {
    st->error = err;
  }
  st->cv.notify_all();
  return ERR_OK;
}

// With the core lock held: lwIP lets go of the state.
void DetachLocked(ConnState& st, bool abort) {
  tcp_pcb* pcb = st.pcb;
  if (!pcb) return;
  EndWideLocked(st);
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  if (abort || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  std::shared_ptr<ConnState> keep;
  std::lock_guard lk(st.mu);
  st.pcb = nullptr;
  keep = std::move(st.self);
}

class LwipConn final : public TcpConn {
 public:
  explicit LwipConn(std::shared_ptr<ConnState> st) : st_(std::move(st)) {}
  ~LwipConn() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = 0, give = 0;
    done_.clear();
    {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return !st_->rx.empty() || st_->eof || st_->error != ERR_OK || closed_; });
      if (st_->rx.empty()) {
        if (st_->eof || closed_) return size_t(0);
        return base::Fail(base::ErrorKind::kIo, "{}", LwipErrorText(st_->error));
      }
      while (n < out.size() && !st_->rx.empty()) {
        pbuf* p = st_->rx.front();
        size_t take = std::min(out.size() - n, size_t(p->tot_len) - st_->rx_off);
        pbuf_copy_partial(p, out.data() + n, u16_t(take), u16_t(st_->rx_off));
        n += take;
        st_->rx_off += take;
        if (st_->rx_off == p->tot_len) {
          st_->rx.pop_front();
          st_->rx_off = 0;
          done_.push_back(p);
        }
      }
      st_->rx_bytes -= n;
      // What the held bytes no longer fill goes back to the window.
      if (st_->owed > 0 && st_->rx_bytes < kRxHeld) {
        give = std::min(st_->owed, kRxHeld - st_->rx_bytes);
        st_->owed -= give;
      }
    }
    if (done_.empty() && give == 0) return n;
    CoreLock core;
    for (pbuf* p : done_) pbuf_free(p);
    done_.clear();
    if (st_->pcb && give > 0) {
      // What is still held is read again under the core lock: bytes may have come since.
      size_t unreturned = 0;
      {
        std::lock_guard lk(st_->mu);
        unreturned = st_->owed;
      }
      GiveWindow(st_->pcb, give, st_->wide, false, unreturned);
    }
    return n;
  }

  base::Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      uint64_t gen = 0;
      {
        // The segments that one pass puts out leave the device together, before any wait for
        // the peer's acknowledgement (the batch closes after the core lock is let go).
        SendBatch batch;
        CoreLock core;
        if (!st_->pcb) {
          std::lock_guard lk(st_->mu);
          return base::Fail(base::ErrorKind::kIo, "{}",
                            LwipErrorText(st_->error != ERR_OK ? st_->error : err_t(ERR_CLSD)));
        }
        size_t avail = tcp_sndbuf(st_->pcb);
        if (avail > 0) {
          size_t n = std::min({avail, data.size(), size_t(0xffff)});
          err_t e = tcp_write(st_->pcb, data.data(), u16_t(n), TCP_WRITE_FLAG_COPY);
          if (e == ERR_OK) {
            tcp_output(st_->pcb);
            data = data.subspan(n);
            continue;
          }
          if (e != ERR_MEM) return base::Fail(base::ErrorKind::kIo, "{}", LwipErrorText(e));
        }
        tcp_output(st_->pcb);
        std::lock_guard lk(st_->mu);
        gen = st_->sent_gen;
      }
      std::unique_lock lk(st_->mu);
      st_->cv.wait_for(lk, std::chrono::milliseconds(200),
                       [&] { return st_->sent_gen != gen || st_->error != ERR_OK || closed_; });
      if (closed_) return base::Fail(base::ErrorKind::kIo, "connection closed");
    }
    return base::Ok();
  }

  void CloseWrite() override {
    CoreLock core;
    if (st_->pcb) tcp_shutdown(st_->pcb, 0, 1);
  }

  void KeepAlive(std::chrono::milliseconds idle, std::chrono::milliseconds interval, int count) override {
    CoreLock core;
    if (!st_->pcb) return;
    ip_set_option(st_->pcb, SOF_KEEPALIVE);
    st_->pcb->keep_idle = u32_t(std::max<int64_t>(1, idle.count()));
    st_->pcb->keep_intvl = u32_t(std::max<int64_t>(1, interval.count()));
    st_->pcb->keep_cnt = u32_t(std::max(1, count));
  }

  bool GaveUp() const override {
    std::lock_guard lk(st_->mu);
    return st_->gave_up;
  }

  void Close() override {
    CoreLock core;
    DetachLocked(*st_, false);
    std::lock_guard lk(st_->mu);
    // What the reader left is of no use now; lwIP's buffers go back under its lock.
    for (pbuf* p : st_->rx) pbuf_free(p);
    st_->rx.clear();
    st_->rx_bytes = st_->rx_off = st_->owed = 0;
    closed_ = true;
    st_->cv.notify_all();
  }

 private:
  std::shared_ptr<ConnState> st_;
  bool closed_ = false;      // guarded by st_->mu
  std::vector<pbuf*> done_;  // the reader's: buffers read to their end, freed under the core lock
};

class LwipStack final : public Netstack {
 public:
  LwipStack(std::function<void(std::span<const uint8_t>)> output) : output_(std::move(output)) {}
  ~LwipStack() override { Shutdown(); }

  void Shutdown() override {
    CoreLock core;
    if (!added_) return;
    added_ = false;
    // Removing the interface aborts the connections of its address: that is not their peers'
    // doing.
    const u8_t idx = netif_get_index(&nif_);
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
      if (pcb->netif_idx == idx)
        if (auto* st = static_cast<ConnState*>(pcb->callback_arg)) st->shut = true;
    netif_remove(&nif_);
  }

  base::Status Start(const IpAddr& local, int mtu) {
    StartLwip();
    CoreLock core;
    ip4_addr_t addr{}, mask{}, gw{};
    if (local.v4) {
      std::memcpy(&addr.addr, local.b.data() + 12, 4);
      mask.addr = 0xffffffff;
    }
    if (!netif_add(&nif_, &addr, &mask, &gw, this, &LwipStack::Init, ip_input))
      return base::Fail(base::ErrorKind::kInternal, "the network stack cannot add an interface");
    added_ = true;
    nif_.mtu = u16_t(mtu);
    if (!local.v4) {
      ip6_addr_t a6{};
      std::memcpy(a6.addr, local.b.data(), 16);
      s8_t idx = 0;
      netif_add_ip6_address(&nif_, &a6, &idx);
      if (idx >= 0) netif_ip6_addr_set_state(&nif_, idx, IP6_ADDR_PREFERRED);
    }
    netif_set_default(&nif_);
    netif_set_link_up(&nif_);
    netif_set_up(&nif_);
    return base::Ok();
  }

  void Input(std::span<const std::span<const uint8_t>> packets) override { InputBurst(packets, false); }
  bool InputHolding(std::span<const std::span<const uint8_t>> packets) override {
    return InputBurst(packets, true);
  }
  void ReleaseAcks() override {
    CoreLock core;
    if (added_) AckNowLocked(false);
  }

  base::Result<std::unique_ptr<TcpConn>> Dial(const IpPort& target,
                                              std::chrono::milliseconds timeout) override {
    auto st = std::make_shared<ConnState>();
    {
      CoreLock core;
      if (!added_) return base::Fail(base::ErrorKind::kUnavailable, "the network stack is shut down");
      ip_addr_t dst = ToLwip(target.addr);
      tcp_pcb* pcb = tcp_new_ip_type(target.addr.v4 ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
      if (!pcb) return base::Fail(base::ErrorKind::kIo, "out of memory");
      st->pcb = pcb;
      st->self = st;
      tcp_arg(pcb, st.get());
      tcp_recv(pcb, OnRecv);
      tcp_sent(pcb, OnSent);
      tcp_err(pcb, OnError);
      tcp_nagle_disable(pcb);
      tcp_bind_netif(pcb, &nif_);
      err_t e = tcp_connect(pcb, &dst, target.port, OnConnected);
      if (e != ERR_OK) {
        DetachLocked(*st, true);
        return base::Fail(base::ErrorKind::kIo, "dial {}: {}", target.String(), LwipErrorText(e));
      }
    }
    std::unique_lock lk(st->mu);
    bool done = st->cv.wait_for(lk, timeout, [&] { return st->connected || st->error != ERR_OK; });
    if (st->connected) return std::unique_ptr<TcpConn>(std::make_unique<LwipConn>(st));
    err_t e = st->error;
    lk.unlock();
    {
      CoreLock core;
      DetachLocked(*st, true);
    }
    if (!done) return base::Fail(base::ErrorKind::kDeadline, "dial {}: i/o timeout", target.String());
    return base::Fail(base::ErrorKind::kIo, "dial {}: {}", target.String(), LwipErrorText(e));
  }

 private:
  // Answers whether acknowledgements are kept (only with holding).
  bool InputBurst(std::span<const std::span<const uint8_t>> packets, bool holding) {
    // The buffers are filled before the lock is taken: the lock is held for the stack's own work.
    thread_local std::vector<pbuf*> bufs;
    thread_local std::vector<std::shared_ptr<ConnState>> wake;
    bufs.clear();
    for (auto packet : packets) {
      if (packet.empty() || packet.size() > 0xffff) continue;
      pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(packet.size()), PBUF_RAM);
      if (!p) continue;
      pbuf_take(p, packet.data(), u16_t(packet.size()));
      bufs.push_back(p);
    }
    if (bufs.empty()) return false;
    bool held = false;
    {
      CoreLock core;
      tl_burst_wake = &wake;
      for (pbuf* p : bufs)
        if (!added_ || nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
      if (added_) held = AckNowLocked(holding);
      tl_burst_wake = nullptr;
      for (auto& st : wake) st->wake_listed = false;
    }
    for (auto& st : wake) st->cv.notify_all();
    wake.clear();
    return held;
  }

  // With the core lock held: the acknowledgements that lwIP delays (every other segment, or its
  // fast timer) leave now for this interface's connections. A burst ends with its data
  // acknowledged, so a peer that holds back a short segment until all it sent is acknowledged
  // (Nagle's rule) does not wait for the timer. With holding, a wide connection whose sender has
  // more on the way and that is less than a stride behind keeps its own; answers whether any did.
  bool AckNowLocked(bool holding) {
    const u8_t idx = netif_get_index(&nif_);
    bool held = false;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
      if (pcb->netif_idx != idx) continue;
      auto* st = static_cast<ConnState*>(pcb->callback_arg);
      const bool fresh = st && std::exchange(st->data_in_burst, false);
      if (!(pcb->flags & TF_ACK_DELAY)) {
        // Acknowledged already (within the burst, or with data or a window update since).
        if (st) st->burst_unacked = 0;
        continue;
      }
      if (holding && fresh && st->wide && st->more_coming &&
          st->burst_unacked < BurstAckBytes(pcb, st->wide)) {
        held = true;
        continue;
      }
      if (st) st->burst_unacked = 0;
      tcp_ack_now(pcb);
      tcp_output(pcb);
    }
    return held;
  }

  static err_t Init(netif* n) {
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->output = &LwipStack::Output4;
    n->output_ip6 = &LwipStack::Output6;
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }
  static err_t Send(netif* n, pbuf* p) {
    auto* self = static_cast<LwipStack*>(n->state);
    if (!self->output_) return ERR_OK;
    // The library hands whole packets in one buffer; a chain is joined in the thread's own.
    if (p->len == p->tot_len) {
      // lwIP writes every header anew each time it sends a segment, so a SYN's option may be
      // changed where it lies.
      auto* pkt = static_cast<uint8_t*>(p->payload);
      WidenSyn(pkt, p->len);
      self->output_(std::span<const uint8_t>(pkt, p->len));
      return ERR_OK;
    }
    thread_local std::vector<uint8_t> joined;
    joined.resize(p->tot_len);
    pbuf_copy_partial(p, joined.data(), p->tot_len, 0);
    WidenSyn(joined.data(), joined.size());
    self->output_(joined);
    return ERR_OK;
  }

  // With the core lock held: the window scale option of a connection's SYN on its way out says
  // kWideScale instead of the library's, and the connection knows it (an answering peer that
  // agrees to scaling then reads its windows in that scale). Any other packet passes unchanged.
  static void WidenSyn(uint8_t* pkt, size_t len) {
    size_t ip_len = 0;
    if (len >= 20 && pkt[0] >> 4 == 4 && pkt[9] == IP_PROTO_TCP)
      ip_len = size_t(pkt[0] & 0x0f) * 4;
    else if (len >= 40 && pkt[0] >> 4 == 6 && pkt[6] == IP_PROTO_TCP)
      ip_len = 40;
    if (ip_len == 0 || len < ip_len + 20) return;
    uint8_t* tcp = pkt + ip_len;
    if ((tcp[13] & (TCP_SYN | TCP_ACK)) != TCP_SYN) return;
    const size_t hdr = size_t(tcp[12] >> 4) * 4;
    if (hdr < 20 || len < ip_len + hdr) return;
    const u16_t local_port = u16_t(tcp[0] << 8 | tcp[1]), remote_port = u16_t(tcp[2] << 8 | tcp[3]);
    ConnState* st = nullptr;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
      if (pcb->state == SYN_SENT && pcb->local_port == local_port && pcb->remote_port == remote_port)
        st = static_cast<ConnState*>(pcb->callback_arg);
    if (!st) return;
    for (size_t i = 20; i < hdr;) {
      const uint8_t kind = tcp[i];
      if (kind == 0) break;  // end of the options
      if (kind == 1) {       // padding
        ++i;
        continue;
      }
      if (i + 1 >= hdr || tcp[i + 1] < 2 || i + tcp[i + 1] > hdr) break;
      if (kind == 3 && tcp[i + 1] == 3) {
        // The 16-bit word that holds the byte changes, and the checksum with it (RFC 1624).
        const size_t at = i + 2, word = at & ~size_t(1);
        const uint32_t old_word = uint32_t(tcp[word]) << 8 | tcp[word + 1];
        tcp[at] = kWideScale;
        const uint32_t new_word = uint32_t(tcp[word]) << 8 | tcp[word + 1];
        uint32_t sum =
            uint32_t(~(uint32_t(tcp[16]) << 8 | tcp[17]) & 0xffff) + (~old_word & 0xffff) + new_word;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        const uint16_t check = uint16_t(~sum);
        tcp[16] = uint8_t(check >> 8);
        tcp[17] = uint8_t(check);
        st->syn_scale = kWideScale;
        return;
      }
      i += tcp[i + 1];
    }
  }
  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) { return Send(n, p); }
  static err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) { return Send(n, p); }

  std::function<void(std::span<const uint8_t>)> output_;
  netif nif_{};
  bool added_ = false;  // guarded by the core lock
};

}  // namespace

base::Result<std::unique_ptr<Netstack>> Netstack::Create(
    const IpAddr& local, int mtu, std::function<void(std::span<const uint8_t>)> output) {
  auto s = std::make_unique<LwipStack>(std::move(output));
  BRV_TRY(s->Start(local, mtu));
  return std::unique_ptr<Netstack>(std::move(s));
}

}  // namespace brevane::wg
