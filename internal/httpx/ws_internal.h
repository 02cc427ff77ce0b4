// Private to this package: what the server, the WebSocket connections, the byte streams and Splice
// share. Only this package's .cc files include it (it pulls in Asio and Beast's core).

#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpx/websocket.h"

namespace brevane::httpx::detail {

// Guards the hand-off of work to an io_context that may stop for good (a server that is gone, the
// package pool after StopIoPool): once dead, Post refuses, and the caller fails with a closed
// error instead of waiting for work that no thread will run.
class IoGate {
 public:
  template <class Executor, class F>
  bool Post(const Executor& ex, F&& f) {
    std::lock_guard lk(mu_);
    if (dead_) return false;
    boost::asio::post(ex, std::forward<F>(f));
    return true;
  }
  void Kill() {
    std::lock_guard lk(mu_);
    dead_ = true;
  }
  bool dead() {
    std::lock_guard lk(mu_);
    return dead_;
  }

 private:
  std::mutex mu_;
  bool dead_ = false;
};

// Something the pool closes when it stops.
class PoolMember {
 public:
  virtual ~PoolMember() = default;
  // Runs on this member's own executor.
  virtual void ShutdownFromPool() = 0;
  // Posts ShutdownFromPool to the member's executor without the gate.
  virtual void PostShutdown() = 0;
};

// The package's shared I/O threads (two) for client sockets, streams and listeners.
class IoPool {
 public:
  IoPool();
  ~IoPool();
  boost::asio::io_context& ioc() { return ioc_; }
  const std::shared_ptr<IoGate>& gate() const { return gate_; }
  void Add(const std::shared_ptr<PoolMember>& m);
  // Closes every member, ends the threads and refuses later work.
  void Stop();

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<IoGate> gate_ = std::make_shared<IoGate>();
  std::mutex mu_;
  std::vector<std::weak_ptr<PoolMember>> members_;
  size_t prune_at_ = 64;
};

// The running pool, started on first use.
std::shared_ptr<IoPool> Pool();

// What Splice needs of a WebSocket: reads and writes whose completions run on its I/O thread.
class AsyncMessageSocket {
 public:
  virtual ~AsyncMessageSocket() = default;
  // One whole message; on failure err is set, and clean tells a close frame with the normal code.
  virtual void AsyncReceive(
      std::function<void(std::optional<base::Error> err, bool clean, WSMessage&&)> cb) = 0;
  virtual void AsyncSend(std::string data, bool binary,
                         std::function<void(std::optional<base::Error>)> cb) = 0;
};

// What Splice needs of a Stream: one read of what is there (n == 0 with no error: the end), one
// whole write; completions run on the stream's I/O thread.
class AsyncByteStream {
 public:
  virtual ~AsyncByteStream() = default;
  virtual void AsyncReadSome(size_t most,
                             std::function<void(std::optional<base::Error>, std::string&&)> cb) = 0;
  virtual void AsyncWrite(std::string data, std::function<void(std::optional<base::Error>)> cb) = 0;
};

// Up to kMost buffers of a buffer sequence, held by value (empty ones left out). A write or read
// of some bytes may take fewer than it was offered, so a longer sequence loses nothing but goes
// in more than one call.
template <class Buffer>
class BufferList {
 public:
  static constexpr size_t kMost = 16;
  template <class Seq>
  explicit BufferList(const Seq& seq) {
    auto it = boost::asio::buffer_sequence_begin(seq);
    const auto end = boost::asio::buffer_sequence_end(seq);
    for (; it != end && n_ < kMost; ++it) {
      Buffer b(*it);
      if (b.size() != 0) b_[n_++] = b;
    }
  }
  const Buffer* begin() const { return b_.data(); }
  const Buffer* end() const { return b_.data() + n_; }

 private:
  std::array<Buffer, kMost> b_{};
  size_t n_ = 0;
};

// One stream type for what lies under Beast's HTTP and WebSocket code and Asio's composed writes:
// a TCP stream or a TLS stream over one, owned by somebody else. That code is a template over its
// stream; over this one it is compiled once for both kinds of connection, at the cost of an
// indirect call and a recycled allocation per read or write.
// Asio's continuation hint of a handler (its asio_handler_is_continuation hook, found by
// argument-dependent lookup).
template <class Handler>
bool IsContinuation(Handler& h) {
  using boost::asio::asio_handler_is_continuation;
  return asio_handler_is_continuation(std::addressof(h));
}

class ByteLayer {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, size_t)>;

  explicit ByteLayer(executor_type ex) : ex_(std::move(ex)) {}
  virtual ~ByteLayer() = default;
  ByteLayer(const ByteLayer&) = delete;
  ByteLayer& operator=(const ByteLayer&) = delete;

  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, BufferList<boost::asio::mutable_buffer> b) {
          const bool cont = IsContinuation(handler);
          ReadSome(b, IoHandler(std::move(handler)), cont);
        },
        token, BufferList<boost::asio::mutable_buffer>(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, BufferList<boost::asio::const_buffer> b) {
          const bool cont = IsContinuation(handler);
          WriteSome(b, IoHandler(std::move(handler)), cont);
        },
        token, BufferList<boost::asio::const_buffer>(buffers));
  }

 protected:
  // cont: whether the operation continues one already under way (Asio's continuation hint, which
  // the erased handler cannot carry itself).
  virtual void ReadSome(const BufferList<boost::asio::mutable_buffer>& b, IoHandler h, bool cont) = 0;
  virtual void WriteSome(const BufferList<boost::asio::const_buffer>& b, IoHandler h, bool cont) = 0;

 private:
  executor_type ex_;
};

// An erased read or write completion as the stream below gets it: bound to the stream's executor,
// which is the handler's own (Asio and Beast post completions with requirements that the erased
// handler's executor cannot take), with the erased handler's allocator and cancellation slot, and
// with the continuation hint of the handler before it was erased. Asio finishes a continuation
// that completes at once on the thread that started it, and hands anything else to another I/O
// thread: without the hint, every write of a composed write that the socket takes at once (most
// of them, for bulk data) would wake a thread.
struct ErasedIo {
  using executor_type = ByteLayer::executor_type;
  using allocator_type = ByteLayer::IoHandler::allocator_type;
  using cancellation_slot_type = ByteLayer::IoHandler::cancellation_slot_type;

  ByteLayer::IoHandler h;
  executor_type ex;
  bool cont;

  executor_type get_executor() const noexcept { return ex; }
  allocator_type get_allocator() const noexcept { return h.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return h.get_cancellation_slot(); }
  void operator()(boost::beast::error_code ec, size_t n) { std::move(h)(ec, n); }
  friend bool asio_handler_is_continuation(ErasedIo* p) { return p->cont; }
};

// The reads and writes of a Base (a ByteLayer) over a stream S.
template <class Base, class S>
class LayerOver : public Base {
 public:
  explicit LayerOver(S& s) : Base(s.get_executor()), s_(s) {}

 protected:
  void ReadSome(const BufferList<boost::asio::mutable_buffer>& b, ByteLayer::IoHandler h, bool cont) override {
    s_.async_read_some(b, ErasedIo{std::move(h), this->get_executor(), cont});
  }
  void WriteSome(const BufferList<boost::asio::const_buffer>& b, ByteLayer::IoHandler h, bool cont) override {
    s_.async_write_some(b, ErasedIo{std::move(h), this->get_executor(), cont});
  }
  S& s_;
};

template <class S>
using ByteLayerOver = LayerOver<ByteLayer, S>;

// A connection of the HTTP server that a handler upgrades: the Session's stream, which stays the
// session's, and what the WebSocket needs to live on the session's strand.
struct ServerUpgrade {
  std::shared_ptr<void> anchor;  // keeps the session (and its server state) alive
  std::shared_ptr<IoGate> gate;  // the server's
  std::string remote;
  std::string key;  // Sec-WebSocket-Key
  // Closes the session's socket now (on its strand).
  std::function<void()> hard_close;
  // Receives the function with which a shutting-down server closes the socket gracefully.
  std::function<void(std::function<void()>)> set_graceful_close;
};

// On the session's strand: answers 101 over tls (when set, a TLS stream over tcp) or tcp, and
// hands the WebSocket to done (or the failure).
void AcceptWebSocket(boost::beast::tcp_stream& tcp, boost::beast::ssl_stream<boost::beast::tcp_stream>* tls,
                     ServerUpgrade up, std::function<void(base::Result<std::shared_ptr<WebSocket>>)> done);

// The error text of a closed object whose I/O threads are gone.
base::Error ErrClosedIo(std::string_view what);

}  // namespace brevane::httpx::detail
