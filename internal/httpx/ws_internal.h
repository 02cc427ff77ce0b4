// Private to this package: what the server, the WebSocket connections, the byte streams and Splice
// share. Only this package's .cc files include it (it pulls in Asio and Beast's core).

#pragma once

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

// On the session's strand: answers 101 and hands the WebSocket to done (or the failure).
void AcceptWebSocket(boost::beast::tcp_stream& s, ServerUpgrade up,
                     std::function<void(base::Result<std::shared_ptr<WebSocket>>)> done);
void AcceptWebSocket(boost::beast::ssl_stream<boost::beast::tcp_stream>& s, ServerUpgrade up,
                     std::function<void(base::Result<std::shared_ptr<WebSocket>>)> done);

// The error text of a closed object whose I/O threads are gone.
base::Error ErrClosedIo(std::string_view what);

}  // namespace brevane::httpx::detail
