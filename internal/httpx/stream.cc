// Raw byte streams (TCP and Unix sockets) and the loopback listener, on the package's I/O pool.

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>

#include "internal/base/log.h"
#include "internal/httpx/websocket.h"
#include "internal/httpx/ws_internal.h"

namespace brevane::httpx {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

using StreamClock = std::chrono::steady_clock;

// The completion of one blocking operation.
struct StreamWait {
  std::mutex mu;
  std::condition_variable cv;
  // Guards ec and n: they hold a result once this is true, and Set leaves them alone from then on.
  bool done = false;
  boost::system::error_code ec;
  size_t n = 0;
  // The first result wins and later ones are dropped, so a completion that arrives after another
  // cannot change what the waiter reads.
  void Set(boost::system::error_code e, size_t count) {
    std::lock_guard lk(mu);
    if (done) return;
    ec = e;
    n = count;
    done = true;
    cv.notify_all();
  }
  // Without a time it waits until Set has run and returns true. With one, false means only that
  // the operation is still running: nothing is cancelled here, and the caller has to end it.
  bool WaitUntil(std::optional<StreamClock::time_point> t) {
    std::unique_lock lk(mu);
    if (!t) {
      cv.wait(lk, [&] { return done; });
      return true;
    }
    return cv.wait_until(lk, *t, [&] { return done; });
  }
};

// A local close shows up as operation_aborted, either from a pending operation that was cut or
// passed in by the closed_ checks, so it is reported as kCanceled. Other codes become kIo with the
// system's message.
base::Error StreamError(const boost::system::error_code& ec, std::string_view op) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return base::Error(base::ErrorKind::kCanceled, fmt::format("{}: use of closed network connection", op));
  return base::Error(base::ErrorKind::kIo, fmt::format("{}: {}", op, ec.message()));
}

std::string FormatTcp(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// One connected socket with a blocking and a callback interface. Both post their work through the
// pool's gate to the socket's strand, where closed_ is checked before an operation starts. The
// deadlines are set from the callers' threads and are therefore under mu_ instead. Handlers hold a
// shared_ptr to the stream, so it outlives its pending operations.
template <class Socket>
class StreamImpl final : public Stream,
                         public detail::AsyncByteStream,
                         public detail::PoolMember,
                         public std::enable_shared_from_this<StreamImpl<Socket>> {
 public:
  StreamImpl(std::shared_ptr<detail::IoPool> pool, Socket sock, std::string remote)
      : pool_(std::move(pool)), sock_(std::move(sock)), remote_(std::move(remote)) {
    // AsyncReadSome reads with a plain read_some once the socket looks readable; a wake-up without
    // data (stale readiness) must come back as would_block instead of blocking an I/O thread, and
    // with it every stream on that thread.
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
  }

  // ---- Stream (blocking) ----

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    // For a non-empty buffer a result of 0 means end of stream; an empty one gets 0 without the
    // socket being asked, whatever its state.
    if (buf.empty()) return 0;
    // The lambda keeps only a view of the caller's memory. That works because Blocking does not
    // return while the operation is still pending, even after a timeout.
    auto [ec, n] = Blocking(ReadDeadline(), [buf](StreamImpl& s, std::shared_ptr<StreamWait> w) {
      if (s.closed_) return w->Set(asio::error::operation_aborted, 0);
      s.sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                              [w](boost::system::error_code ec, size_t n) { w->Set(ec, n); });
    });
    // Bytes that arrived are handed over first; the error code matters only when there are none.
    if (n > 0) return n;
    if (ec == asio::error::eof) return 0;
    if (ec == asio::error::timed_out) return base::Fail(base::ErrorKind::kDeadline, "read: i/o timeout");
    if (ec) return base::Fail(StreamError(ec, "read"));
    return 0;
  }

  // Returns Ok only after the whole span has been written. On failure the count is dropped, so the
  // caller cannot tell how much had already gone out.
  base::Status Write(std::span<const std::byte> data) override {
    if (data.empty()) return base::Ok();
    auto [ec, n] = Blocking(WriteDeadline(), [data](StreamImpl& s, std::shared_ptr<StreamWait> w) {
      if (s.closed_) return w->Set(asio::error::operation_aborted, 0);
      asio::async_write(s.sock_, asio::buffer(data.data(), data.size()),
                        [w](boost::system::error_code ec, size_t n) { w->Set(ec, n); });
    });
    if (ec == asio::error::timed_out) return base::Fail(base::ErrorKind::kDeadline, "write: i/o timeout");
    if (ec) return base::Fail(StreamError(ec, "write"));
    return base::Ok();
  }

  // Returns before the socket is closed, since the work is only queued on the strand. Calling it
  // again does no harm: CloseNow acts once. Operations pending at that point complete with
  // operation_aborted.
  base::Status Close() override {
    auto self = this->shared_from_this();
    pool_->gate()->Post(sock_.get_executor(), [self] { self->CloseNow(); });
    return base::Ok();
  }

  // Like Close but with a reset. Whichever of the two reaches the strand first decides how the
  // connection ends.
  void Abort() override {
    auto self = this->shared_from_this();
    pool_->gate()->Post(sock_.get_executor(), [self] { self->CloseNow(true); });
  }

  // Takes effect with the next Read. Blocking works on a copy taken at its start, so a Read
  // already waiting keeps its old deadline. An empty value removes the limit.
  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
  }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
  }
  std::string RemoteAddr() const override { return remote_; }

  // ---- For Splice ----

  void AsyncReadSome(size_t most,
                     std::function<void(std::optional<base::Error>, std::string&&)> cb) override {
    auto self = this->shared_from_this();
    // Shared because two places may need the callback: the posted handler, and the last line of
    // this method when the gate refuses the post. In the second case it runs on the caller's
    // thread instead of the strand.
    auto shared_cb =
        std::make_shared<std::function<void(std::optional<base::Error>, std::string &&)>>(std::move(cb));
    if (!pool_->gate()->Post(sock_.get_executor(), [self, most, shared_cb] {
          if (self->closed_) return (*shared_cb)(StreamError(asio::error::operation_aborted, "read"), {});
          // Wait until something is there, so that an idle stream holds no read buffer.
          self->sock_.async_wait(Socket::wait_read, [self, most, shared_cb](boost::system::error_code ec) {
            if (ec) return (*shared_cb)(StreamError(ec, "read"), {});
            size_t avail = self->sock_.available(ec);
            std::string data(std::clamp<size_t>(avail, 64 << 10, std::max<size_t>(most, 1)), '\0');
            if (data.size() > most) data.resize(most);
            size_t n = self->sock_.read_some(asio::buffer(data), ec);
            // End of stream is reported as no error with an empty string, so a receiver has to
            // treat empty data as the end.
            if (ec == asio::error::eof) return (*shared_cb)(std::nullopt, {});
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
              // Woken without data after all: wait again.
              return self->AsyncReadSome(most, std::move(*shared_cb));
            }
            if (ec) return (*shared_cb)(StreamError(ec, "read"), {});
            data.resize(n);
            (*shared_cb)(std::nullopt, std::move(data));
          });
        }))
      (*shared_cb)(detail::ErrClosedIo("read"), {});
  }

  void AsyncWrite(std::string data, std::function<void(std::optional<base::Error>)> cb) override {
    auto self = this->shared_from_this();
    // async_write does not copy its data, so the string lives on the heap and the completion
    // handler holds it until the last byte is written.
    auto buf = std::make_shared<std::string>(std::move(data));
    auto shared_cb = std::make_shared<std::function<void(std::optional<base::Error>)>>(std::move(cb));
    if (!pool_->gate()->Post(sock_.get_executor(), [self, buf, shared_cb] {
          if (self->closed_) return (*shared_cb)(StreamError(asio::error::operation_aborted, "write"));
          // This may take several partial writes on the socket. The next write must wait for the
          // callback, or the bytes of the two could mix.
          asio::async_write(self->sock_, asio::buffer(*buf),
                            [self, buf, shared_cb](boost::system::error_code ec, size_t) {
                              if (ec) return (*shared_cb)(StreamError(ec, "write"));
                              (*shared_cb)(std::nullopt);
                            });
        }))
      (*shared_cb)(detail::ErrClosedIo("write"));
  }

  // Closes directly on the calling thread. As closed_ has no lock, no handler of this stream may
  // be running on its strand at the same time.
  void ShutdownFromPool() override { CloseNow(); }
  // Uses asio::post rather than the gate, so the close is queued even if the gate no longer
  // accepts work.
  void PostShutdown() override {
    auto self = this->shared_from_this();
    asio::post(sock_.get_executor(), [self] { self->CloseNow(); });
  }

 private:
  std::optional<Clock::time_point> ReadDeadline() {
    std::lock_guard lk(mu_);
    return read_deadline_;
  }
  std::optional<Clock::time_point> WriteDeadline() {
    std::lock_guard lk(mu_);
    return write_deadline_;
  }

  // Starts the operation on the strand and waits; past the deadline the stream is closed (a byte
  // stream cannot take back half an operation) and the answer is timed_out.
  template <class F>
  std::pair<boost::system::error_code, size_t> Blocking(std::optional<Clock::time_point> until, F start) {
    // A deadline already past fails before anything is posted and leaves the stream open: with a
    // new deadline it can be used again. Only a timeout during the operation closes it.
    if (until && *until <= StreamClock::now()) return {asio::error::timed_out, 0};
    // Shared with the completion handler, which may still be inside Set when the waiting thread
    // has woken and returned.
    auto w = std::make_shared<StreamWait>();
    auto self = this->shared_from_this();
    // Must not be called from the stream's own strand: the completion that ends the wait needs
    // that strand and could not run.
    if (!pool_->gate()->Post(sock_.get_executor(), [self, w, start = std::move(start)] { start(*self, w); }))
      return {asio::error::operation_aborted, 0};
    if (!w->WaitUntil(until)) {
      Close();
      // The second wait has no limit. The close makes the pending operation complete, and until it
      // has, it may still use the caller's buffer.
      w->WaitUntil(std::nullopt);
      // Done just in time after all, or cut by the close.
      if (w->ec || w->n == 0) return {asio::error::timed_out, 0};
    }
    // Read without the lock: WaitUntil has seen done under it, and Set changes nothing after that.
    return {w->ec, w->n};
  }

  // Only the first call acts, so a later Abort cannot turn an orderly close into a reset. Errors
  // are ignored because the peer may already be gone.
  void CloseNow(bool reset = false) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    if (reset) {
      // No linger: the close sends a reset instead of a FIN.
      sock_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      sock_.shutdown(Socket::shutdown_both, ignored);
    }
    // Closing also cancels what is pending on the socket; those handlers run with
    // operation_aborted, and this is what wakes a thread waiting in Blocking.
    sock_.close(ignored);
  }

  std::shared_ptr<detail::IoPool> pool_;  // first: the socket goes before the pool's I/O context
  Socket sock_;
  std::string remote_;
  std::mutex mu_;
  // Guarded by mu_; empty means no limit.
  std::optional<Clock::time_point> read_deadline_, write_deadline_;
  bool closed_ = false;  // strand
};

// A shared object handed out as a unique one: the pool and Splice keep their own references.
class StreamHandle final : public Stream, public detail::AsyncByteStream {
 public:
  // stream_ and async_ point to two bases of the same object, and keep_ owns it. Members are
  // initialized in the order of their declaration, so keep_ must stay last: moved from earlier,
  // impl would give null pointers.
  template <class Impl>
  explicit StreamHandle(std::shared_ptr<Impl> impl)
      : stream_(impl.get()), async_(impl.get()), keep_(std::move(impl)) {}
  // Letting go of keep_ would not be enough to end the connection, since pending handlers hold
  // references too; hence the explicit close.
  ~StreamHandle() override { (void)stream_->Close(); }
  base::Result<size_t> Read(std::span<std::byte> buf) override { return stream_->Read(buf); }
  base::Status Write(std::span<const std::byte> data) override { return stream_->Write(data); }
  base::Status Close() override { return stream_->Close(); }
  void Abort() override { stream_->Abort(); }
  void SetReadDeadline(std::optional<Clock::time_point> t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { stream_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }
  void AsyncReadSome(size_t most,
                     std::function<void(std::optional<base::Error>, std::string&&)> cb) override {
    async_->AsyncReadSome(most, std::move(cb));
  }
  void AsyncWrite(std::string data, std::function<void(std::optional<base::Error>)> cb) override {
    async_->AsyncWrite(std::move(data), std::move(cb));
  }

 private:
  Stream* stream_;
  detail::AsyncByteStream* async_;
  std::shared_ptr<void> keep_;
};

// Takes over a connected socket whose executor must be a strand, because StreamImpl relies on that
// for the order of its handlers. The stream is registered with the pool before the caller gets its
// handle.
template <class Socket>
std::unique_ptr<Stream> WrapStream(const std::shared_ptr<detail::IoPool>& pool, Socket sock,
                                   std::string remote) {
  auto impl = std::make_shared<StreamImpl<Socket>>(pool, std::move(sock), std::move(remote));
  pool->Add(impl);
  return std::make_unique<StreamHandle>(std::move(impl));
}

// "host:port" / "[v6]:port" → host, port.
base::Result<std::pair<std::string, std::string>> SplitHostPortText(const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443"
  // splits into "[::1]" and "443", and the brackets are then removed to leave "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "dial tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Digits only: a service name such as "http" is refused here and never reaches the resolver.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "dial tcp {}: invalid port", address);
  return std::pair{host, port};
}

// The dial of one stream on its strand, with a timer and the context able to end it.
template <class Socket>
struct StreamDial : std::enable_shared_from_this<StreamDial<Socket>> {
  // All three share one strand, so the timer, the cancellation and the connect steps never run at
  // the same time and the flags need no lock among them.
  StreamDial(asio::any_io_executor ex) : sock(ex), resolver(ex), timer(ex) {}
  Socket sock;
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool timed_out = false, canceled = false, finished = false;
  std::string remote;
  // Cancels whichever step is pending, the name lookup or the connect. That step then completes
  // with an error, and its completion is what wakes RunStreamDial.
  void Abort() {
    boost::system::error_code ignored;
    resolver.cancel();
    sock.close(ignored);
  }
};

// Runs start(d, done) on a new strand and blocks until done is called. The timer and the context
// never end the wait themselves, they only abort the step under way, so start has to call done on
// every path and set d->remote before a success. Not to be called from a pool thread, which the
// dial itself may need.
template <class Socket, class Start>
base::Result<std::unique_ptr<Stream>> RunStreamDial(const base::ContextPtr& ctx, const std::string& what,
                                                    StreamClock::duration timeout, Start start) {
  auto pool = detail::Pool();
  auto ex = asio::make_strand(pool->ioc());
  auto d = std::make_shared<StreamDial<Socket>>(ex);
  auto w = std::make_shared<StreamWait>();
  auto gate = pool->gate();
  if (!gate->Post(ex, [d, w, timeout, start] {
        // A timeout of zero or less means no limit.
        if (timeout.count() > 0) {
          d->timer.expires_after(timeout);
          d->timer.async_wait([d](boost::system::error_code ec) {
            // ec is set when the timer was cancelled. The finished flag covers a timer that had
            // already expired, with its handler queued, when the connect completed.
            if (ec || d->finished) return;
            d->timed_out = true;
            d->Abort();
          });
        }
        start(d, [d, w](boost::system::error_code ec) {
          // Set before anything else, so that a late timer or cancellation handler leaves the
          // socket alone: by then it may have been moved into the stream.
          d->finished = true;
          d->timer.cancel();
          w->Set(ec, 0);
        });
      }))
    return base::Fail(detail::ErrClosedIo(what));
  base::Context::CallbackId cb = 0;
  if (ctx) {
    cb = ctx->OnDone([gate, ex, d] {
      // The context may be cancelled from another thread, so the abort is posted to the strand
      // instead of touching the socket here.
      gate->Post(ex, [d] {
        if (d->finished) return;
        d->canceled = true;
        d->Abort();
      });
    });
  }
  w->WaitUntil(std::nullopt);
  if (ctx) ctx->RemoveOnDone(cb);
  // The flags come before ec because an aborted dial reports just a cancelled operation, which
  // would hide whether the timeout or the context was the cause.
  if (d->timed_out) return base::Fail(base::ErrorKind::kDeadline, "{}: i/o timeout", what);
  if (d->canceled) return base::Fail(base::ErrorKind::kCanceled, "{}: context canceled", what);
  if (w->ec) return base::Fail(base::ErrorKind::kUnavailable, "{}: {}", what, w->ec.message());
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm so that small writes go out at once; Unix sockets have no such
  // option. A failure here does not fail the dial.
  if constexpr (std::is_same_v<Socket, tcp::socket>) d->sock.set_option(tcp::no_delay(true), ignored);
  return WrapStream(pool, std::move(d->sock), d->remote);
}

}  // namespace

// Blocks until the stream is connected or the dial has failed. An unknown network or a malformed
// address gives kInvalid before any I/O; later failures are kDeadline, kCanceled or kUnavailable.
// For "unix" the address is the socket path, which also becomes RemoteAddr.
base::Result<std::unique_ptr<Stream>> DialStream(const base::ContextPtr& ctx, const std::string& network,
                                                 const std::string& address,
                                                 std::chrono::steady_clock::duration timeout) {
  if (ctx && ctx->Done()) return base::Fail(base::Wrap(ctx->Err().error(), "dial {} {}", network, address));
  if (network == "unix") {
    if (address.empty()) return base::Fail(base::ErrorKind::kInvalid, "dial unix: no socket path");
    std::string what = fmt::format("dial unix {}", address);
    return RunStreamDial<unix_socket::socket>(ctx, what, timeout, [address](auto d, auto done) {
      d->remote = address;
      d->sock.async_connect(unix_socket::endpoint(address),
                            [done](boost::system::error_code ec) { done(ec); });
    });
  }
  if (network != "tcp") return base::Fail(base::ErrorKind::kInvalid, "dial: unknown network {}", network);
  auto [host, port] = BRV_TRY(SplitHostPortText(address));
  std::string what = fmt::format("dial tcp {}", address);
  return RunStreamDial<tcp::socket>(ctx, what, timeout, [host, port](auto d, auto done) {
    d->resolver.async_resolve(
        host, port, [d, done](boost::system::error_code ec, tcp::resolver::results_type res) {
          if (ec) return done(ec);
          // Tries the resolved addresses in turn until one connects. ep is that one, so RemoteAddr
          // shows a numeric address even when a host name was dialled.
          asio::async_connect(d->sock, res, [d, done](boost::system::error_code ec, const tcp::endpoint& ep) {
            if (!ec) d->remote = FormatTcp(ep);
            done(ec);
          });
        });
  });
}

// ---------------------------------------------------------------------------------------------
// Listener
// ---------------------------------------------------------------------------------------------

namespace {

// The accept loop: Accept starts one asynchronous accept, and OnAccept hands over the connection
// and calls Accept again, or waits on retry_ after a failure. All of it runs on the strand ex_,
// callbacks included, so a slow on_accept_ holds up the next connection.
class ListenerImpl final : public detail::PoolMember, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(std::shared_ptr<detail::IoPool> pool, std::string addr,
               std::function<void(std::unique_ptr<Stream>)> on_accept,
               std::function<void(const base::Error&)> on_error)
      : pool_(std::move(pool)),
        ex_(asio::make_strand(pool_->ioc())),
        acceptor_(ex_),
        retry_(ex_),
        addr_(std::move(addr)),
        on_accept_(std::move(on_accept)),
        on_error_(std::move(on_error)) {}

  // For opening and binding before Begin, while no handler is using the acceptor yet.
  tcp::acceptor& acceptor() { return acceptor_; }
  // Before accepting begins: the address with the port that was bound.
  void SetAddr(std::string a) { addr_ = std::move(a); }

  void Begin() {
    auto self = shared_from_this();
    pool_->gate()->Post(ex_, [self] { self->Accept(); });
  }

  // Only queues the close, so the port may still take a connection for a moment after this
  // returns.
  void Close() {
    auto self = shared_from_this();
    pool_->gate()->Post(ex_, [self] { self->CloseNow(); });
  }

  void ShutdownFromPool() override { CloseNow(); }
  void PostShutdown() override {
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->CloseNow(); });
  }

 private:
  void Accept() {
    if (closed_) return;
    auto self = shared_from_this();
    // Each connection gets a strand of its own, which becomes the executor of its StreamImpl.
    // Streams thus run independently of each other and of the listener.
    acceptor_.async_accept(
        asio::make_strand(pool_->ioc()),
        [self](boost::system::error_code ec, tcp::socket sock) { self->OnAccept(ec, std::move(sock)); });
  }

  void OnAccept(boost::system::error_code ec, tcp::socket sock) {
    // Closing makes the pending accept complete with an error; this check ends the loop there
    // instead of counting it as a failure to retry.
    if (closed_) return;
    if (ec) {
      // Out of file handles, a connection reset before it was taken, and the like pass: the loop
      // waits a little longer each time and goes on; only Close ends it.
      auto wait = backoff_.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff_ * 2, kMaxBackoff);
      // The waits run 5, 10, 20, 40, 80, 160, 320 and 640 ms and then stay at 1000, because twice
      // 640 is over kMaxBackoff. A successful accept sets the value to 0, so the next failure
      // starts at 5 again.
      backoff_ = wait;
      base::Error err(base::ErrorKind::kUnavailable,
                      fmt::format("accept tcp {}: {}; retrying in {}ms", addr_, ec.message(), wait.count()));
      if (on_error_) {
        on_error_(err);
      } else {
        base::Logf("{}", err.Message());
      }
      auto self = shared_from_this();
      retry_.expires_after(wait);
      retry_.async_wait([self](boost::system::error_code e) {
        // e is set when CloseNow cancelled the timer. If it had already expired, Accept finds
        // closed_ and stops.
        if (!e) self->Accept();
      });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    boost::system::error_code ep_ec;
    auto ep = sock.remote_endpoint(ep_ec);
    sock.set_option(tcp::no_delay(true), ep_ec);
    auto stream = WrapStream(pool_, std::move(sock), ep_ec ? std::string() : FormatTcp(ep));
    // Without a callback the handle is destroyed when this method returns, which closes the
    // connection.
    if (on_accept_) on_accept_(std::move(stream));
    Accept();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    // Cancels a pending accept, as the next line does for a pending retry. Streams already handed
    // out are not affected.
    acceptor_.close(ignored);
    retry_.cancel();
  }

  static constexpr std::chrono::milliseconds kMaxBackoff{1000};
  std::shared_ptr<detail::IoPool> pool_;
  asio::strand<asio::io_context::executor_type> ex_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::string addr_;
  std::function<void(std::unique_ptr<Stream>)> on_accept_;
  std::function<void(const base::Error&)> on_error_;
  std::chrono::milliseconds backoff_{0};
  bool closed_ = false;  // strand
};

class ListenerHandle final : public Listener {
 public:
  ListenerHandle(std::shared_ptr<ListenerImpl> impl, int port) : impl_(std::move(impl)), port_(port) {}
  // The pending accept keeps the implementation alive, so dropping impl_ alone would leave the
  // port open.
  ~ListenerHandle() override { impl_->Close(); }
  int Port() const override { return port_; }
  void Close() override { impl_->Close(); }

 private:
  std::shared_ptr<ListenerImpl> impl_;
  int port_;
};

}  // namespace

// host must be an IP address, not a name; empty means 127.0.0.1. Port 0 lets the system choose,
// and Port() tells which it was. The callbacks run on the I/O pool and may be called before Listen
// has returned, so whatever they use must be ready beforehand.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port,
                                               std::function<void(std::unique_ptr<Stream>)> on_accept,
                                               std::function<void(const base::Error&)> on_error) {
  std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                         : fmt::format("{}:{}", host, port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "127.0.0.1" : host, ec);
  if (ec) return base::Fail(base::ErrorKind::kInvalid, "listen tcp {}: {} is no IP address", addr, host);
  // Checked before the cast to 16 bits below, which would turn 65536 into 0 and so ask for any
  // free port.
  if (port < 0 || port > 65535)
    return base::Fail(base::ErrorKind::kInvalid, "listen tcp {}: invalid port", addr);
  auto pool = detail::Pool();
  auto impl = std::make_shared<ListenerImpl>(pool, addr, std::move(on_accept), std::move(on_error));
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto& acc = impl->acceptor();
  acc.open(ep.protocol(), ec);
  // Has to be set before bind; it allows binding while old connections on the port are still in
  // TIME_WAIT. Each step runs only if the one before succeeded, so ec keeps the first failure.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::ErrorKind::kUnavailable, "listen tcp {}: {}", addr, ec.message());
  int bound = acc.local_endpoint(ec).port();
  // With port 0 the earlier text would end in ":0"; accept errors should name the real port. This
  // has to happen before Begin, after which the strand reads the address.
  impl->SetAddr(host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, bound)
                                                    : fmt::format("{}:{}", host, bound));
  pool->Add(impl);
  impl->Begin();
  return std::unique_ptr<Listener>(std::make_unique<ListenerHandle>(std::move(impl), bound));
}

}  // namespace brevane::httpx
