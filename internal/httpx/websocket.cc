// WebSocket connections on Boost.Beast at both ends, and the package's I/O pool.
//
// A connection is a Beast websocket stream over a stream that somebody else owns: the server's
// session (whose strand it then uses) or a client holder made by DialWebSocket (on a strand of the
// pool). Every operation runs on that strand; the blocking calls post and wait. Writes go through
// a queue so that messages of several callers never interleave, and Close completes whatever
// waits at once, while the close frame goes out behind the write in flight (for a second at most).

#include "internal/httpx/websocket.h"

// Beast masks (as a client) and unmasks (as a server) every payload byte with a loop of four
// single-byte XORs, which on a bulk connection costs about half as much as the TLS encryption.
// This file is the only one that includes Beast's WebSocket code: it skips Beast's definitions of
// its two masking functions and defines them below with the same results, eight bytes at a time
// (a second definition anywhere would fail to compile or link, never go unnoticed).
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "internal/base/log.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/ws_internal.h"

namespace boost::beast::websocket::detail {

inline void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = static_cast<unsigned char>((key >> 0) & 0xff);
  prepared[1] = static_cast<unsigned char>((key >> 8) & 0xff);
  prepared[2] = static_cast<unsigned char>((key >> 16) & 0xff);
  prepared[3] = static_cast<unsigned char>((key >> 24) & 0xff);
}

// XORs the buffer with the key repeated from its first byte on, then turns the key by the
// buffer's length so that the next piece of the same frame goes on where this one stopped.
inline void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<unsigned char*>(b.data());
  size_t n = b.size();
  std::uint32_t k32 = 0;
  std::memcpy(&k32, key.data(), 4);
  // Both halves hold the key's four bytes in memory order, whatever the byte order.
  const std::uint64_t k64 = (static_cast<std::uint64_t>(k32) << 32) | k32;
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    w[0] ^= k64;
    w[1] ^= k64;
    w[2] ^= k64;
    w[3] ^= k64;
    std::memcpy(p, w, 32);
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= k64;
    std::memcpy(p, &w, 8);
  }
  // What is left starts at a multiple of four bytes, so at the key's first byte.
  for (size_t i = 0; i < n; ++i) p[i] ^= key[i & 3];
  const size_t turn = b.size() & 3;
  if (turn != 0) {
    const prepared_key k0 = key;
    for (size_t i = 0; i < 4; ++i) key[i] = k0[(i + turn) & 3];
  }
}

}  // namespace boost::beast::websocket::detail

namespace brevane::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace detail {

base::Error ErrClosedIo(std::string_view what) {
  return base::Error(base::ErrorKind::kCanceled, fmt::format("{}: closed", what));
}

// ---- The pool ----

IoPool::IoPool() {
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < 2; ++i) {
    threads_.emplace_back([this] {
      while (true) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          base::Logf("websocket: I/O handler failed: {}", e.what());
        }
      }
    });
  }
}

IoPool::~IoPool() { Stop(); }

void IoPool::Add(const std::shared_ptr<PoolMember>& m) {
  std::lock_guard lk(mu_);
  if (members_.size() >= prune_at_) {
    std::erase_if(members_, [](const std::weak_ptr<PoolMember>& w) { return w.expired(); });
    prune_at_ = std::max<size_t>(64, members_.size() * 2);
  }
  members_.push_back(m);
}

void IoPool::Stop() {
  if (threads_.empty()) return;
  gate_->Kill();
  std::vector<std::weak_ptr<PoolMember>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(members_);
  }
  for (auto& w : all) {
    if (auto m = w.lock()) m->PostShutdown();
  }
  work_.reset();
  // What the closes set off finishes on the threads; whatever still waits after that is dropped.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool idle = false;
  std::thread watcher([&] {
    std::unique_lock lk(done_mu);
    if (!done_cv.wait_for(lk, std::chrono::seconds(2), [&] { return idle; })) ioc_.stop();
  });
  for (auto& t : threads_) t.join();
  {
    std::lock_guard lk(done_mu);
    idle = true;
  }
  done_cv.notify_all();
  watcher.join();
  threads_.clear();
}

namespace {
std::mutex& PoolMutex() {
  static std::mutex mu;
  return mu;
}
struct PoolHolder {
  std::shared_ptr<IoPool> pool;
  ~PoolHolder() {
    if (pool) pool->Stop();
  }
};
PoolHolder& Holder() {
  // OpenSSL first: its clean-up at exit then runs after the pool's threads have ended, so that
  // their per-thread state is freed with them.
  static const bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)ssl_ready;
  static PoolHolder h;
  return h;
}
}  // namespace

std::shared_ptr<IoPool> Pool() {
  std::lock_guard lk(PoolMutex());
  auto& h = Holder();
  if (!h.pool) h.pool = std::make_shared<IoPool>();
  return h.pool;
}

}  // namespace detail

void StopIoPool() {
  std::shared_ptr<detail::IoPool> p;
  {
    std::lock_guard lk(detail::PoolMutex());
    p = std::move(detail::Holder().pool);
  }
  if (p) p->Stop();
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A completion that a calling thread waits for.
template <class T>
struct WsWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void Set(T v) {
    std::lock_guard lk(mu);
    if (value) return;
    value.emplace(std::move(v));
    cv.notify_all();
  }
  T Take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

base::Error WsErrorFrom(const beast::error_code& ec, const websocket::close_reason& cr) {
  if (ec == websocket::error::closed) {
    std::string text = "websocket: closed";
    if (!cr.reason.empty()) text += fmt::format(": {}", std::string_view(cr.reason.data(), cr.reason.size()));
    return base::Error(base::ErrorKind::kIo, std::move(text));
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return base::Error(base::ErrorKind::kInvalid, "websocket: message too big");
  if (ec == beast::error::timeout) return base::Error(base::ErrorKind::kDeadline, "websocket: i/o timeout");
  if (ec == asio::error::operation_aborted)
    return base::Error(base::ErrorKind::kCanceled, "websocket: closed");
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return base::Error(base::ErrorKind::kIo, "websocket: connection closed without a close frame");
  // A frame the protocol does not allow (reserved bits, a bad opcode, an unmasked client frame, a
  // bad close code, invalid UTF-8 text): the peer's fault, which callers log as such.
  if (ec == websocket::condition::protocol_violation) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return base::Error(base::ErrorKind::kInvalid, "websocket: " + text);
  }
  return base::Error(base::ErrorKind::kIo, fmt::format("websocket: {}", ec.message()));
}

int64_t ToNanos(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// A message read straight into a string that is then handed out whole (Beast's dynamic buffer
// shape, without zero-filling what the read overwrites anyway). The first bytes of a message
// reserve the size of the last one, so a stream of equal frames grows no buffer piecemeal, and
// an idle connection holds none.
class WsMessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  size_t size() const { return size_; }
  size_t max_size() const { return s_.max_size(); }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket: message buffer overflow");
    if (s_.capacity() == 0 && hint_ > n) s_.reserve(hint_);
    if (s_.size() < size_ + n) s_.resize_and_overwrite(size_ + n, [](char*, size_t k) { return k; });
    return {s_.data() + size_, n};
  }
  void commit(size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }
  // The message read so far; the buffer starts empty again.
  std::string Take() {
    s_.resize(size_);
    hint_ = size_;
    size_ = 0;
    return std::exchange(s_, std::string());
  }

 private:
  std::string s_;
  size_t size_ = 0;
  size_t hint_ = 0;
};

// What a WebSocket needs of its lower layer besides reads and writes: its part of the closing
// handshake (the TLS close, then the TCP shutdown) and the socket's close at once.
class WsLayer : public detail::ByteLayer {
 public:
  using EndHandler = asio::any_completion_handler<void(beast::error_code)>;
  using ByteLayer::ByteLayer;
  virtual void Teardown(beast::role_type role, EndHandler h) = 0;
  virtual void CloseSocket() = 0;
};

// Found by Beast's WebSocket code through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, WsLayer& s, Handler&& h) {
  s.Teardown(role, WsLayer::EndHandler(std::forward<Handler>(h)));
}
void beast_close_socket(WsLayer& s) { s.CloseSocket(); }

template <class S>
class WsLayerOver final : public detail::LayerOver<WsLayer, S> {
 public:
  using detail::LayerOver<WsLayer, S>::LayerOver;
  void Teardown(beast::role_type role, WsLayer::EndHandler h) override {
    using websocket::async_teardown;
    // A TLS peer that ends the connection without its own TLS close leaves the teardown with
    // "stream truncated", which Beast then reports in place of why the connection ended (a frame
    // the protocol does not allow, the peer's close frame). The teardown only waits for the end of
    // the connection: that counts as the end, as it does over plain TCP.
    async_teardown(
        role, this->s_,
        asio::bind_executor(this->get_executor(), [h = std::move(h)](beast::error_code ec) mutable {
          if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
          std::move(h)(ec);
        }));
  }
  void CloseSocket() override { beast::close_socket(beast::get_lowest_layer(this->s_)); }
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Beast's WebSocket stream, over one lower-layer type whether the connection is plain or TLS, so
// that its code is compiled once. Compression is never offered nor accepted, so the stream is
// built without it: its code is not compiled at all.
using WsStream = websocket::stream<WsLayer&, false>;

// The completion of every operation a connection starts on Beast (reads, writes, the close, the
// timers): the connection and which of its members goes on. Each Beast operation is a template
// over its completion type, so one type for all of them compiles each operation once instead of
// once for every distinct lambda.
template <class T>
struct WsResume {
  std::shared_ptr<T> self;
  void (T::*on)(beast::error_code);
  void operator()(beast::error_code ec) const { ((*self).*on)(ec); }
  void operator()(beast::error_code ec, size_t) const { ((*self).*on)(ec); }
};

// One WebSocket over a lower layer whose stream anchor keeps alive.
class WSConn final : public WebSocket,
                     public detail::AsyncMessageSocket,
                     public detail::PoolMember,
                     public std::enable_shared_from_this<WSConn> {
 public:
  using ReadCb = std::function<void(std::optional<base::Error>, bool, WSMessage&&)>;
  using WriteCb = std::function<void(std::optional<base::Error>)>;

  WSConn(std::shared_ptr<void> anchor, std::unique_ptr<WsLayer> layer, std::shared_ptr<detail::IoGate> gate,
         std::string remote, bool tls, std::function<void()> hard_close)
      : anchor_(std::move(anchor)),
        layer_(std::move(layer)),
        ws_(*layer_),
        gate_(std::move(gate)),
        remote_(std::move(remote)),
        tls_(tls),
        hard_close_(std::move(hard_close)),
        read_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {
    ws_.auto_fragment(false);
    ws_.read_message_max(kWSDefaultReadLimit);
    // A client masks what it sends through this buffer (allocated at its first write): 4 KiB, the
    // default, costs a system call per 4 KiB.
    ws_.write_buffer_bytes(64 << 10);
  }

  WsStream& ws() { return ws_; }
  // Before the connection is handed out.
  void SetRemote(std::string r) { remote_ = std::move(r); }

  // ---- WebSocket ----

  base::Status Send(std::string_view data, bool binary) override {
    return SendOwned(std::string(data), binary);
  }

  base::Status SendOwned(std::string&& data, bool binary) override {
    auto w = std::make_shared<WsWait<std::optional<base::Error>>>();
    AsyncSend(std::move(data), binary, [w](std::optional<base::Error> e) { w->Set(std::move(e)); });
    auto e = w->Take();
    if (e) return base::Fail(*e);
    return base::Ok();
  }

  void SendAsync(std::string&& data, bool binary, WriteCb done) override {
    AsyncSend(std::move(data), binary, std::move(done));
  }

  base::Result<WSMessage> Receive() override {
    if (read_ahead_.load(std::memory_order_acquire)) return ReceiveAhead();
    using R = std::pair<std::optional<base::Error>, WSMessage>;
    auto w = std::make_shared<WsWait<R>>();
    auto self = this->shared_from_this();
    if (!Post([self, w] {
          self->DoRead([w](std::optional<base::Error> e, bool, WSMessage&& m) {
            w->Set(R{std::move(e), std::move(m)});
          });
        }))
      return base::Fail(detail::ErrClosedIo("websocket"));
    auto r = w->Take();
    if (r.first) return base::Fail(*r.first);
    return std::move(r.second);
  }

  void Start(std::function<void(WSMessage&&)> on_message,
             std::function<void(const base::Error&)> on_end) override {
    auto loop = std::make_shared<StartLoop>();
    loop->on_message = std::move(on_message);
    loop->on_end = std::move(on_end);
    auto self = this->shared_from_this();
    if (!Post([self, loop] { self->ReadLoop(loop); })) {
      if (loop->on_end) loop->on_end(detail::ErrClosedIo("websocket"));
    }
  }

  void SetReadTimeout(Clock::duration d) override { read_timeout_ns_ = ToNanos(d); }
  void SetWriteTimeout(Clock::duration d) override { write_timeout_ns_ = ToNanos(d); }
  void SetReadAhead() override { read_ahead_.store(true, std::memory_order_release); }
  void SetReadLimit(size_t bytes) override {
    auto self = this->shared_from_this();
    Post([self, bytes] { self->ws_.read_message_max(bytes); });
  }

  void Close() override { CloseWith(websocket::close_code::normal); }

  // The server's shutdown: a close frame that says the server goes away.
  void CloseGoingAway() { CloseWith(websocket::close_code::going_away); }

  std::string RemoteAddr() const override { return remote_; }
  bool IsTLS() const override { return tls_; }

  // ---- For Splice ----

  void AsyncReceive(ReadCb cb) override {
    auto self = this->shared_from_this();
    auto shared_cb = std::make_shared<ReadCb>(std::move(cb));
    if (!Post([self, shared_cb] { self->DoRead(std::move(*shared_cb)); }))
      (*shared_cb)(detail::ErrClosedIo("websocket"), false, WSMessage{});
  }

  void AsyncSend(std::string data, bool binary, WriteCb cb) override {
    auto self = this->shared_from_this();
    auto out = std::make_shared<Out>(Out{std::move(data), binary, std::move(cb)});
    if (!Post([self, out] { self->Enqueue(std::move(*out)); })) {
      if (out->cb) out->cb(detail::ErrClosedIo("websocket"));
    }
  }

  // ---- The pool's shutdown ----
  void ShutdownFromPool() override { DoClose(websocket::close_code::going_away); }
  void PostShutdown() override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self] { self->ShutdownFromPool(); });
  }

 private:
  struct Out {
    std::string data;
    bool binary = false;
    WriteCb cb;
  };
  struct StartLoop {
    std::function<void(WSMessage&&)> on_message;
    std::function<void(const base::Error&)> on_end;
  };

  // Under read ahead the strand reads on while fewer than this many bytes wait to be taken.
  static constexpr size_t kAheadBytes = 1u << 20;

  // ---- Read ahead, on the caller's thread ----

  // Takes the next message straight from the queue the strand fills, so that a bulk receiver
  // whose messages are already in costs no round trip through the I/O thread; the strand is
  // asked to read on only when it stopped because the queue was full (or has not started).
  base::Result<WSMessage> ReceiveAhead() {
    std::unique_lock lk(ahead_mu_);
    if (ahead_drop_ && ahead_end_) return base::Fail(*ahead_end_);
    if (ahead_q_.empty() && !ahead_end_) {
      WakeAheadLocked();
      const int64_t t = read_timeout_ns_;
      const auto pred = [&] { return !ahead_q_.empty() || ahead_end_.has_value(); };
      ++ahead_waiters_;
      bool got = true;
      if (t > 0) {
        got = ahead_cv_.wait_for(lk, std::chrono::nanoseconds(t), pred);
      } else {
        ahead_cv_.wait(lk, pred);
      }
      --ahead_waiters_;
      if (!got) {
        lk.unlock();
        auto self = this->shared_from_this();
        Post([self] {
          self->Fail(base::Error(base::ErrorKind::kDeadline, "websocket: read timeout"), false);
        });
        return base::Fail(base::ErrorKind::kDeadline, "websocket: read timeout");
      }
    }
    if (ahead_drop_ || ahead_q_.empty()) return base::Fail(*ahead_end_);
    WSMessage m = std::move(ahead_q_.front());
    ahead_q_.pop_front();
    ahead_bytes_ -= m.data.size();
    WakeAheadLocked();
    return m;
  }

  // With ahead_mu_ held: restarts the strand's reads when they stopped for a full queue.
  void WakeAheadLocked() {
    if (ahead_running_ || ahead_end_ || ahead_bytes_ >= kAheadBytes) return;
    ahead_running_ = true;
    auto self = this->shared_from_this();
    if (!Post([self] { self->AheadRead(); })) {
      ahead_running_ = false;
      ahead_end_ = detail::ErrClosedIo("websocket");
      ahead_drop_ = true;
    }
  }

  // The end of the connection as a read-ahead receiver sees it: a failure of the reads comes after
  // the messages read before it; a local close or any other failure at once.
  void NoteAheadEnd(const base::Error& e, bool after_queue) {
    std::lock_guard lk(ahead_mu_);
    if (ahead_end_) return;
    ahead_end_ = e;
    ahead_drop_ = !after_queue;
    ahead_cv_.notify_all();
  }

  WsResume<WSConn> Resume(void (WSConn::*on)(beast::error_code)) {
    return WsResume<WSConn>{this->shared_from_this(), on};
  }

  template <class F>
  bool Post(F&& f) {
    return gate_->Post(ws_.get_executor(), std::forward<F>(f));
  }

  void CloseWith(websocket::close_code code) {
    auto self = this->shared_from_this();
    Post([self, code] { self->DoClose(code); });
  }

  void ReadLoop(const std::shared_ptr<StartLoop>& loop) {
    auto self = this->shared_from_this();
    DoRead([self, loop](std::optional<base::Error> e, bool, WSMessage&& m) {
      if (e) {
        auto end = std::move(loop->on_end);
        loop->on_message = nullptr;
        if (end) end(*e);
        return;
      }
      if (loop->on_message) loop->on_message(std::move(m));
      self->ReadLoop(loop);
    });
  }

  // ---- Strand side ----

  // Read ahead: reads the next message into the queue, and on while the queue has room, so that
  // the connection decrypts and unmasks the next messages while the caller works on this one.
  void AheadRead() {
    if (end_err_ || in_flight_) {
      std::lock_guard lk(ahead_mu_);
      ahead_running_ = false;
      return;
    }
    in_flight_ = true;
    ws_.async_read(rbuf_, Resume(&WSConn::OnAheadRead));
  }

  void OnAheadRead(beast::error_code ec) {
    in_flight_ = false;
    if (!ec && !end_err_) {
      WSMessage m;
      m.binary = ws_.got_binary();
      m.data = rbuf_.Take();
      bool more = false;
      {
        std::lock_guard lk(ahead_mu_);
        ahead_bytes_ += m.data.size();
        ahead_q_.push_back(std::move(m));
        more = ahead_bytes_ < kAheadBytes;
        if (!more) ahead_running_ = false;
        if (ahead_waiters_ > 0) ahead_cv_.notify_one();
      }
      if (more) AheadRead();
      return;
    }
    {
      std::lock_guard lk(ahead_mu_);
      ahead_running_ = false;
    }
    if (end_err_) return;
    ReadFailed(ec);
  }

  // A waiting caller's read; the read timeout counts only while a caller waits.
  void DoRead(ReadCb cb) {
    if (end_err_) return cb(*end_err_, clean_end_, WSMessage{});
    if (reading_) {
      return cb(base::Error(base::ErrorKind::kInvalid, "websocket: another read is in progress"), false,
                WSMessage{});
    }
    reading_ = true;
    read_cb_ = std::move(cb);
    if (int64_t t = read_timeout_ns_; t > 0) {
      read_timer_.expires_after(std::chrono::nanoseconds(t));
      read_timer_.async_wait(Resume(&WSConn::OnReadTimer));
    }
    if (!in_flight_) StartRead();
  }

  void OnReadTimer(beast::error_code ec) {
    if (ec || !reading_ || end_err_) return;
    Fail(base::Error(base::ErrorKind::kDeadline, "websocket: read timeout"), false);
  }

  void StartRead() {
    in_flight_ = true;
    ws_.async_read(rbuf_, Resume(&WSConn::OnRead));
  }

  void OnRead(beast::error_code ec) {
    in_flight_ = false;
    reading_ = false;
    read_timer_.cancel();
    if (!ec) {
      WSMessage m;
      m.binary = ws_.got_binary();
      m.data = rbuf_.Take();
      auto cb = std::move(read_cb_);
      read_cb_ = nullptr;
      if (cb) cb(std::nullopt, false, std::move(m));
      return;
    }
    ReadFailed(ec);
  }

  void ReadFailed(beast::error_code ec) {
    // A close frame that came in counts as the peer's close even when the answer to it could not
    // be written any more.
    if (ws_.reason().code != websocket::close_code::none) ec = websocket::error::closed;
    if (ec == websocket::error::closed) peer_closed_ = true;
    bool clean = ec == websocket::error::closed && ws_.reason().code == websocket::close_code::normal;
    Fail(WsErrorFrom(ec, ws_.reason()), clean, true);
  }

  void Enqueue(Out o) {
    if (end_err_) {
      if (o.cb) o.cb(*end_err_);
      return;
    }
    queue_.push_back(std::move(o));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty() || end_err_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& o = queue_.front();
    ws_.binary(o.binary);
    if (int64_t t = write_timeout_ns_; t > 0) {
      write_timer_.expires_after(std::chrono::nanoseconds(t));
      write_timer_.async_wait(Resume(&WSConn::OnWriteTimer));
    }
    ws_.async_write(asio::buffer(o.data), Resume(&WSConn::OnWrite));
  }

  void OnWriteTimer(beast::error_code ec) {
    if (ec || !writing_ || end_err_) return;
    Fail(base::Error(base::ErrorKind::kDeadline, "websocket: write timeout"), false);
  }

  void OnWrite(beast::error_code ec) {
    write_timer_.cancel();
    Out done = std::move(queue_.front());
    queue_.pop_front();
    writing_ = false;
    if (ec) {
      if (done.cb) done.cb(end_err_ ? *end_err_ : WsErrorFrom(ec, ws_.reason()));
      if (!end_err_) Fail(WsErrorFrom(ec, ws_.reason()), false);
      // A close waiting for this write goes on now.
      if (close_pending_) StartClose();
      return;
    }
    if (done.cb) done.cb(std::nullopt);
    if (close_pending_ && end_err_) return StartClose();
    WriteNext();
  }

  // The first failure ends the connection: everybody waiting hears of it, and the socket closes.
  // A failure of the reads (from_read) reaches a read-ahead receiver after what was read before.
  void Fail(base::Error e, bool clean, bool from_read = false) {
    bool first = !end_err_;
    if (first) {
      end_err_ = std::move(e);
      clean_end_ = clean;
      NoteAheadEnd(*end_err_, from_read);
    }
    FlushWaiters();
    if (first) HardClose();
  }

  // Completes the waiting read and the queued writes with the end error; the write in flight keeps
  // its buffer until Beast is done with it.
  void FlushWaiters() {
    if (auto cb = std::move(read_cb_)) {
      read_cb_ = nullptr;
      cb(*end_err_, clean_end_, WSMessage{});
    }
    std::vector<WriteCb> cbs;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (queue_[i].cb) cbs.push_back(std::move(queue_[i].cb));
      queue_[i].cb = nullptr;
    }
    // Only the write in flight stays queued.
    if (writing_ && !queue_.empty()) {
      queue_.erase(queue_.begin() + 1, queue_.end());
    } else {
      queue_.clear();
    }
    for (auto& cb : cbs) cb(*end_err_);
  }

  void DoClose(websocket::close_code code) {
    if (close_started_ || close_pending_) return;
    bool had_end = end_err_.has_value();
    if (!had_end) {
      end_err_ = base::Error(base::ErrorKind::kCanceled, "websocket: closed");
      clean_end_ = true;
      NoteAheadEnd(*end_err_, false);
    }
    FlushWaiters();
    if (had_end || peer_closed_) {
      close_started_ = true;
      return HardClose();
    }
    close_code_ = code;
    close_pending_ = true;
    // At most a second for the close frame and the peer's answer, then the socket goes.
    close_timer_.expires_after(std::chrono::seconds(1));
    close_timer_.async_wait(Resume(&WSConn::OnCloseTimer));
    if (!writing_) StartClose();
  }

  void OnCloseTimer(beast::error_code ec) {
    if (!ec) HardClose();
  }

  void StartClose() {
    if (close_started_) return;
    close_started_ = true;
    close_pending_ = false;
    ws_.async_close(websocket::close_reason(close_code_), Resume(&WSConn::OnClosed));
  }

  void OnClosed(beast::error_code) {
    close_timer_.cancel();
    HardClose();
  }

  void HardClose() {
    if (hard_closed_) return;
    hard_closed_ = true;
    read_timer_.cancel();
    write_timer_.cancel();
    close_timer_.cancel();
    if (hard_close_) hard_close_();
  }

  std::shared_ptr<void> anchor_;  // first: the stream goes after everything that uses it
  std::unique_ptr<WsLayer> layer_;
  WsStream ws_;
  std::shared_ptr<detail::IoGate> gate_;
  std::string remote_;
  bool tls_;
  std::function<void()> hard_close_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;
  std::atomic<int64_t> read_timeout_ns_{0};
  std::atomic<int64_t> write_timeout_ns_{0};
  // Strand state.
  WsMessageBuffer rbuf_;
  bool reading_ = false;    // a caller waits for the read
  bool in_flight_ = false;  // Beast reads
  ReadCb read_cb_;
  // Read ahead (SetReadAhead): the messages read for the caller, guarded by ahead_mu_, which is
  // never held across I/O or a callback.
  std::atomic<bool> read_ahead_{false};
  std::mutex ahead_mu_;
  std::condition_variable ahead_cv_;
  std::deque<WSMessage> ahead_q_;
  size_t ahead_bytes_ = 0;
  int ahead_waiters_ = 0;
  bool ahead_running_ = false;  // the strand reads, or a read is posted
  std::optional<base::Error> ahead_end_;
  bool ahead_drop_ = false;  // ahead_end_ comes before the queued messages
  std::deque<Out> queue_;
  bool writing_ = false;
  std::optional<base::Error> end_err_;
  bool clean_end_ = false;
  bool peer_closed_ = false;
  bool close_pending_ = false;
  bool close_started_ = false;
  bool hard_closed_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
};

void SetNoServerHeader(websocket::response_type& res) { res.erase(http::field::server); }

// A WebSocket lives long and may carry bulk data: its TLS record buffers stay allocated instead of
// being freed and allocated again for every record.
void KeepRecordBuffers(TlsStream& s) { SSL_clear_mode(s.native_handle(), SSL_MODE_RELEASE_BUFFERS); }

void AcceptImpl(std::unique_ptr<WsLayer> layer, beast::tcp_stream& tcp, bool tls, detail::ServerUpgrade up,
                std::function<void(base::Result<std::shared_ptr<WebSocket>>)> done) {
  auto conn = std::make_shared<WSConn>(up.anchor, std::move(layer), up.gate, up.remote, tls, up.hard_close);
  auto req = std::make_shared<http::request<http::empty_body>>(http::verb::get, "/", 11);
  req->set(http::field::host, "localhost");
  req->set(http::field::upgrade, "websocket");
  req->set(http::field::connection, "Upgrade");
  req->set(http::field::sec_websocket_key, up.key);
  req->set(http::field::sec_websocket_version, "13");
  conn->ws().set_option(websocket::stream_base::decorator(SetNoServerHeader));
  // The answer must be out within this; then the socket has no time limit of its own.
  tcp.expires_after(std::chrono::seconds(10));
  auto set_graceful = std::move(up.set_graceful_close);
  conn->ws().async_accept(*req, [conn, req, done = std::move(done), set_graceful = std::move(set_graceful),
                                 tcp = &tcp](beast::error_code ec) {
    tcp->expires_never();
    if (ec) return done(base::Fail(WsErrorFrom(ec, {})));
    std::weak_ptr<WSConn> weak = conn;
    if (set_graceful)
      set_graceful([weak] {
        if (auto c = weak.lock()) c->CloseGoingAway();
      });
    done(std::shared_ptr<WebSocket>(conn));
  });
}

}  // namespace

namespace detail {
void AcceptWebSocket(beast::tcp_stream& tcp, TlsStream* tls, ServerUpgrade up,
                     std::function<void(base::Result<std::shared_ptr<WebSocket>>)> done) {
  if (tls == nullptr) {
    return AcceptImpl(std::make_unique<WsLayerOver<beast::tcp_stream>>(tcp), tcp, false, std::move(up),
                      std::move(done));
  }
  KeepRecordBuffers(*tls);
  AcceptImpl(std::make_unique<WsLayerOver<TlsStream>>(*tls), tcp, true, std::move(up), std::move(done));
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Client side
// ---------------------------------------------------------------------------------------------

const base::Error& ErrWSRefused() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kPermission, "websocket: the server refused the upgrade");
  return e;
}

int ErrWSRefusedStatus(const base::Error& err) {
  if (!err.Is(ErrWSRefused())) return 0;
  return err.http_status();
}

base::Result<std::string> CertFingerprint(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail(base::ErrorKind::kInternal, "certificate: out of memory");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return base::Fail(base::ErrorKind::kInvalid, "certificate: no PEM certificate found");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = X509_digest(cert, EVP_sha256(), md, &len);
  X509_free(cert);
  if (ok != 1) return base::Fail(base::ErrorKind::kInternal, "certificate: cannot compute its fingerprint");
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

namespace {

// "AB:cd:..." → "abcd..."; empty when it is not 64 hex digits.
std::string NormalizePin(std::string_view pin) {
  std::string out;
  for (char c : pin) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out.size() == 64 ? out : std::string();
}

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string host_header;
};

base::Result<WsUrl> ParseWsUrl(const std::string& url) {
  WsUrl u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = std::string_view(url).substr(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    rest = std::string_view(url).substr(6);
  } else {
    return base::Fail(base::ErrorKind::kInvalid, "websocket: {} is no ws:// or wss:// address", url);
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target.front() == '?') u.target = "/" + u.target;
  if (authority.find('@') != std::string_view::npos)
    return base::Fail(base::ErrorKind::kInvalid, "websocket: {}: user information is not accepted", url);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return base::Fail(base::ErrorKind::kInvalid, "websocket: {}: bad host", url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":"))
      port = after.substr(1);
    else if (!after.empty())
      return base::Fail(base::ErrorKind::kInvalid, "websocket: {}: bad host", url);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Fail(base::ErrorKind::kInvalid, "websocket: {}: no host", url);
  u.host = std::string(host);
  if (port.empty()) {
    u.port = u.tls ? "443" : "80";
    u.host_header = authority.starts_with("[") ? fmt::format("[{}]", host) : std::string(host);
  } else {
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return base::Fail(base::ErrorKind::kInvalid, "websocket: {}: bad port", url);
    }
    u.port = std::string(port);
    u.host_header = std::string(authority);
  }
  return u;
}

bool IsIpLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string FormatWsEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

void SetKeepAlive(tcp::socket& sock, std::chrono::seconds every) {
  if (every.count() <= 0) return;
  int fd = sock.native_handle();
  int on = 1;
  int secs = static_cast<int>(every.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

struct PlainHolder {
  explicit PlainHolder(asio::any_io_executor ex) : s(std::move(ex)) {}
  beast::tcp_stream s;
};
struct TlsHolder {
  TlsHolder(asio::any_io_executor ex, std::shared_ptr<ssl::context> c)
      : ctx(std::move(c)), s(std::move(ex), *ctx) {}
  std::shared_ptr<ssl::context> ctx;  // before the stream, which uses it
  beast::ssl_stream<beast::tcp_stream> s;
};

using DialResult = base::Result<std::shared_ptr<WebSocket>>;

// The dial: resolve, connect, the TLS handshake (when tls is set), the upgrade, all on one strand
// under one timer.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(std::shared_ptr<WSConn> conn, beast::tcp_stream& tcp, TlsStream* tls, WsUrl u,
         const WSDialOptions& o, std::string pin)
      : conn_(std::move(conn)),
        tcp_(tcp),
        tls_(tls),
        u_(std::move(u)),
        o_(o),
        pin_(std::move(pin)),
        resolver_(tcp.get_executor()),
        timer_(tcp.get_executor()) {}

  void Run(SteadyClock::time_point deadline, std::function<void(DialResult)> done) {
    done_ = std::move(done);
    auto self = this->shared_from_this();
    if (deadline != SteadyClock::time_point::max()) {
      timer_.expires_at(deadline);
      timer_.async_wait([self](beast::error_code ec) {
        if (ec || self->finished_) return;
        self->timed_out_ = true;
        self->Abort();
      });
    }
    resolver_.async_resolve(u_.host, u_.port, [self](beast::error_code ec, tcp::resolver::results_type res) {
      self->OnResolve(ec, std::move(res));
    });
  }

  // On the strand: the context ended or the time is up.
  void Abort() {
    resolver_.cancel();
    beast::error_code ignored;
    tcp_.socket().close(ignored);
  }
  void Cancel() {
    if (finished_) return;
    canceled_ = true;
    Abort();
  }

 private:
  base::Error Failure(const beast::error_code& ec, std::string_view step) {
    if (timed_out_)
      return base::Error(base::ErrorKind::kDeadline,
                         fmt::format("websocket: dial {}: {} timed out", u_.host_header, step));
    if (canceled_)
      return base::Error(base::ErrorKind::kCanceled,
                         fmt::format("websocket: dial {}: canceled", u_.host_header));
    return base::Error(base::ErrorKind::kUnavailable,
                       fmt::format("websocket: dial {}: {}: {}", u_.host_header, step, ec.message()));
  }

  void Finish(DialResult r) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (!r) {
      beast::error_code ignored;
      tcp_.socket().close(ignored);
    }
    done_(std::move(r));
  }

  void OnResolve(beast::error_code ec, tcp::resolver::results_type res) {
    if (ec || timed_out_ || canceled_) return Finish(base::Fail(Failure(ec, "lookup")));
    auto self = this->shared_from_this();
    tcp_.async_connect(res,
                       [self](beast::error_code ec, const tcp::endpoint& ep) { self->OnConnect(ec, ep); });
  }

  void OnConnect(beast::error_code ec, const tcp::endpoint& ep) {
    if (ec || timed_out_ || canceled_) return Finish(base::Fail(Failure(ec, "connect")));
    remote_ = FormatWsEndpoint(ep);
    auto& sock = tcp_.socket();
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    SetKeepAlive(sock, o_.keepalive);
    if (tls_ != nullptr) {
      std::string name = o_.server_name.empty() ? u_.host : o_.server_name;
      SSL* ssl_handle = tls_->native_handle();
      if (!IsIpLiteral(name)) SSL_set_tlsext_host_name(ssl_handle, name.c_str());
      if (pin_.empty()) {
        // The chain is checked by OpenSSL against the CA file or the system's roots, and the
        // name (or address) against the certificate.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (IsIpLiteral(name)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else {
          X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
        SSL_set_verify(ssl_handle, SSL_VERIFY_PEER, nullptr);
      } else {
        // A pinned certificate stands in for the chain and the name: it is compared after the
        // handshake.
        SSL_set_verify(ssl_handle, SSL_VERIFY_NONE, nullptr);
      }
      auto self = this->shared_from_this();
      tls_->async_handshake(ssl::stream_base::client, [self](beast::error_code ec) { self->OnTls(ec); });
    } else {
      Upgrade();
    }
  }

  void OnTls(beast::error_code ec) {
    if (tls_ != nullptr) {
      if (ec || timed_out_ || canceled_) {
        long vr = SSL_get_verify_result(tls_->native_handle());
        if (!timed_out_ && !canceled_ && vr != X509_V_OK) {
          return Finish(base::Fail(base::ErrorKind::kPermission,
                                   "websocket: dial {}: tls: certificate not trusted: {}", u_.host_header,
                                   X509_verify_cert_error_string(vr)));
        }
        return Finish(base::Fail(Failure(ec, "tls handshake")));
      }
      if (!pin_.empty()) {
        X509* cert = SSL_get1_peer_certificate(tls_->native_handle());
        std::string got;
        if (cert != nullptr) {
          unsigned char md[EVP_MAX_MD_SIZE];
          unsigned int len = 0;
          if (X509_digest(cert, EVP_sha256(), md, &len) == 1) {
            for (unsigned int i = 0; i < len; ++i) got += fmt::format("{:02x}", md[i]);
          }
          X509_free(cert);
        }
        if (got != pin_)
          return Finish(
              base::Fail(base::ErrorKind::kPermission,
                         "websocket: dial {}: tls: the server's certificate has the fingerprint {}, not the "
                         "pinned {}",
                         u_.host_header, got.empty() ? "(none)" : got, pin_));
      }
    }
    Upgrade();
  }

  void Upgrade() {
    auto self = this->shared_from_this();
    auto headers = o_.headers;
    conn_->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    conn_->ws().async_handshake(res_, u_.host_header, u_.target,
                                [self](beast::error_code ec) { self->OnUpgrade(ec); });
  }

  void OnUpgrade(beast::error_code ec) {
    if (ec == websocket::error::upgrade_declined && !timed_out_ && !canceled_) {
      int status = static_cast<int>(res_.result_int());
      std::string body = res_.body();
      if (size_t nl = body.find('\n'); nl != std::string::npos) body.resize(nl);
      if (body.size() > 200) body.resize(200);
      std::string text = fmt::format("websocket: dial {}: the server answered {} {}", u_.host_header, status,
                                     std::string_view(res_.reason().data(), res_.reason().size()));
      if (!body.empty()) text += fmt::format(": {}", body);
      return Finish(
          base::Fail(base::Error::WithText(ErrWSRefused(), std::move(text)).WithHttpStatus(status)));
    }
    if (ec || timed_out_ || canceled_) return Finish(base::Fail(Failure(ec, "upgrade")));
    Finish(DialResult(std::shared_ptr<WebSocket>(conn_)));
  }

 public:
  std::string remote_;

 private:
  std::shared_ptr<WSConn> conn_;
  beast::tcp_stream& tcp_;
  TlsStream* tls_;
  WsUrl u_;
  WSDialOptions o_;
  std::string pin_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  websocket::response_type res_;
  std::function<void(DialResult)> done_;
  bool finished_ = false;
  bool timed_out_ = false;
  bool canceled_ = false;
};

DialResult RunDial(const base::ContextPtr& ctx, std::shared_ptr<detail::IoPool> pool,
                   std::shared_ptr<void> anchor, std::unique_ptr<WsLayer> layer, beast::tcp_stream& tcp_s,
                   TlsStream* tls, WsUrl u, const WSDialOptions& o, std::string pin) {
  auto* sp = &tcp_s;
  auto conn =
      std::make_shared<WSConn>(anchor, std::move(layer), pool->gate(), std::string(), tls != nullptr, [sp] {
        beast::error_code ignored;
        sp->socket().shutdown(tcp::socket::shutdown_both, ignored);
        sp->socket().close(ignored);
      });
  auto dialer = std::make_shared<Dialer>(conn, tcp_s, tls, u, o, pin);
  auto deadline = o.timeout.count() > 0 ? SteadyClock::now() + o.timeout : SteadyClock::time_point::max();
  auto w = std::make_shared<WsWait<DialResult>>();
  if (!pool->gate()->Post(tcp_s.get_executor(), [dialer, deadline, w] {
        dialer->Run(deadline, [w](DialResult r) { w->Set(std::move(r)); });
      }))
    return base::Fail(detail::ErrClosedIo("websocket"));
  base::Context::CallbackId cb = 0;
  if (ctx) {
    auto gate = pool->gate();
    auto ex = tcp_s.get_executor();
    cb = ctx->OnDone([gate, ex, dialer] { gate->Post(ex, [dialer] { dialer->Cancel(); }); });
  }
  DialResult r = w->Take();
  if (ctx) ctx->RemoveOnDone(cb);
  if (!r) return r;
  // The remote address is known now; the connection joins the pool's list for StopIoPool.
  conn->SetRemote(dialer->remote_);
  pool->Add(conn);
  return r;
}

}  // namespace

base::Result<std::shared_ptr<WebSocket>> DialWebSocket(const base::ContextPtr& ctx, const std::string& url,
                                                       const WSDialOptions& o) {
  auto u = BRV_TRY(ParseWsUrl(url));
  if (ctx && ctx->Done())
    return base::Fail(base::Wrap(ctx->Err().error(), "websocket: dial {}", u.host_header));
  auto pool = detail::Pool();
  auto ex = asio::make_strand(pool->ioc());
  if (!u.tls) {
    auto holder = std::make_shared<PlainHolder>(ex);
    return RunDial(ctx, pool, holder, std::make_unique<WsLayerOver<beast::tcp_stream>>(holder->s), holder->s,
                   nullptr, std::move(u), o, {});
  }
  std::string pin;
  if (!o.pin_sha256.empty()) {
    pin = NormalizePin(o.pin_sha256);
    if (pin.empty())
      return base::Fail(base::ErrorKind::kInvalid,
                        "websocket: the pinned fingerprint {} is not 64 hexadecimal digits", o.pin_sha256);
  }
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  if (pin.empty()) {
    beast::error_code ec;
    if (!o.ca_file.empty()) {
      tls->load_verify_file(o.ca_file, ec);
      if (ec)
        return base::Fail(base::ErrorKind::kInvalid, "websocket: reading the CA file {}: {}", o.ca_file,
                          ec.message());
    } else {
      tls->set_default_verify_paths(ec);
      if (ec)
        return base::Fail(base::ErrorKind::kUnavailable, "websocket: the system's CA certificates: {}",
                          ec.message());
    }
  }
  auto holder = std::make_shared<TlsHolder>(ex, tls);
  KeepRecordBuffers(holder->s);
  return RunDial(ctx, pool, holder, std::make_unique<WsLayerOver<TlsStream>>(holder->s),
                 beast::get_lowest_layer(holder->s), &holder->s, std::move(u), o, std::move(pin));
}

}  // namespace brevane::httpx
