// WebSocket connections (RFC 6455) at both ends, and the raw byte streams (TCP and Unix sockets)
// that agents carry over them.
//
// Everything here runs on Asio inside this package; no caller sees Beast. A server-side socket
// lives on the accepting server's I/O threads after its handler has returned, so a long-lived
// connection holds no worker thread; client-side sockets and the streams below live on a small
// I/O pool of this package (IoPool). Every object here is thread-safe unless a comment says
// otherwise.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::httpx {

class Request;
class ResponseWriter;

// One whole WebSocket message.
struct WSMessage {
  bool binary = false;
  std::string data;
};

// The largest message a socket accepts unless SetReadLimit says otherwise (1 MiB).
inline constexpr size_t kWSDefaultReadLimit = 1u << 20;

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~WebSocket() = default;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Writes one whole message and waits until it is written. Callers on several threads are
  // served one after the other, so messages never interleave. Fails once the socket is closed or
  // the write timeout passes (kind kDeadline; the socket is closed then).
  virtual base::Status Send(std::string_view data, bool binary) = 0;
  // As Send, with a buffer the caller gives up: the message goes out from it without a copy.
  virtual base::Status SendOwned(std::string&& data, bool binary) {
    std::string mine = std::move(data);
    return Send(mine, binary);
  }
  // Queues one whole message from a buffer the caller gives up and returns at once; done runs
  // when it is written or has failed (on an I/O thread: it must not block). Messages queued by one
  // thread go out in the order queued, and every limit of Send holds for each of them.
  virtual void SendAsync(std::string&& data, bool binary,
                         std::function<void(std::optional<base::Error>)> done) {
    auto st = SendOwned(std::move(data), binary);
    if (done) done(st ? std::nullopt : std::optional<base::Error>(st.error()));
  }

  // Reads the next whole message, waiting at most the read timeout (kind kDeadline, the socket is
  // closed then). The peer's close reads as kind kIo with the text "websocket: closed" (with the
  // peer's reason when it gave one). One reader at a time; not after Start.
  virtual base::Result<WSMessage> Receive() = 0;

  // Reads on the I/O threads instead: each message goes to on_message, which must not block; the
  // first failure (the peer's close, a read timeout, a message over the limit, Close) goes to
  // on_end, once, after which neither is called again. The socket keeps itself alive while it
  // reads. Call at most once, and not together with Receive.
  virtual void Start(std::function<void(WSMessage&&)> on_message,
                     std::function<void(const base::Error&)> on_end) = 0;

  // The time each read (Receive, or each message under Start) may wait; zero: no limit.
  virtual void SetReadTimeout(Clock::duration d) = 0;
  // The time each Send may take; zero: no limit.
  virtual void SetWriteTimeout(Clock::duration d) = 0;
  // The largest message accepted; a larger one fails the read with "websocket: message too big"
  // (kind kInvalid) and closes the socket with the close code 1009.
  virtual void SetReadLimit(size_t bytes) = 0;
  // For a bulk receiver: from the next Receive on, each message handed out starts the read of the
  // next one, so that it arrives while the caller works (at most one waits; the read timeout still
  // counts only while Receive waits). A failure of that read (the peer's close, a message over the
  // limit) then closes the socket at once and is what the next Receive returns.
  virtual void SetReadAhead() {}

  // Sends a close frame when it can (within one second) and closes the connection; a waiting
  // Receive or Send fails at once. Later calls do nothing.
  virtual void Close() = 0;
  // The peer's address as "host:port" ("[v6]:port").
  virtual std::string RemoteAddr() const = 0;
  virtual bool IsTLS() const = 0;

 protected:
  WebSocket() = default;
};

// Answers a WebSocket upgrade request (GET with "Upgrade: websocket", version 13 and a key) with
// 101 and takes the connection over from the server: the writer and the request must not be used
// afterwards, and the handler may return at once (the socket lives on). Any origin is accepted. A
// request that is no valid upgrade is answered 400 "websocket: not an upgrade request" and fails
// with that text (kind kInvalid).
base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r);

// How a client connects.
struct WSDialOptions {
  // Extra request header fields (Authorization, User-Agent, Origin ...).
  std::map<std::string, std::string> headers;
  // Covers the connection, the TLS handshake and the upgrade exchange together.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  // TCP keep-alive probes every this often; zero: off.
  std::chrono::seconds keepalive{30};
  // wss: the server's certificate must chain to one of the certificates of this PEM file instead
  // of the system's trusted ones; the host name is checked either way.
  std::string ca_file;
  // wss: instead of any chain check, the server's certificate must have this SHA-256 fingerprint
  // (64 hex digits; colons and letter case do not matter).
  std::string pin_sha256;
  // wss: the name sent and checked; the URL's host when empty.
  std::string server_name;
};

// The error of an upgrade the server answered with a plain HTTP status instead of 101 (kind
// kPermission); ErrWSRefusedStatus gives the status of such an error, 0 for any other.
const base::Error& ErrWSRefused();
int ErrWSRefusedStatus(const base::Error& err);

// Connects to a ws:// or wss:// URL (TLS 1.2 at least). The context ends a dial in progress.
base::Result<std::shared_ptr<WebSocket>> DialWebSocket(const base::ContextPtr& ctx, const std::string& url,
                                                       const WSDialOptions& o);

// The SHA-256 fingerprint (64 lower-case hex digits) of the first certificate of a PEM text.
base::Result<std::string> CertFingerprint(std::string_view pem);

// A raw byte stream: a TCP connection or a Unix socket. Blocking reads and writes (one reader and
// one writer may run at once); deadlines as on httpx::Conn.
class Stream : public base::ReadCloser, public base::Writer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Closes with a reset (TCP: RST instead of FIN), so that the peer sees the connection broken
  // rather than ended; a waiting read or write fails at once. Later calls, and Close, do nothing.
  virtual void Abort() { (void)Close(); }
};

// Opens network "tcp" ("host:port") or "unix" (a socket path) within the timeout.
base::Result<std::unique_ptr<Stream>> DialStream(const base::ContextPtr& ctx, const std::string& network,
                                                 const std::string& address,
                                                 std::chrono::steady_clock::duration timeout);

// A TCP listener whose connections are accepted on the I/O pool. A transient accept failure
// (out of file handles, a connection reset before it was taken) is retried with a growing pause
// (5 ms doubling to one second) and logged through on_error; accepting ends only with Close.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual int Port() const = 0;
  virtual void Close() = 0;
};

// Listens on host:port (port 0: a free one) and hands each accepted connection to on_accept on an
// I/O thread (which must not block).
base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port,
                                               std::function<void(std::unique_ptr<Stream>)> on_accept,
                                               std::function<void(const base::Error&)> on_error = {});

// Joins a stream and a WebSocket both ways on the I/O threads, with no thread of its own: every
// WebSocket message's bytes (binary or text) go to the stream in order, and the stream's bytes go
// out as binary messages of at most max_frame bytes; each side is read only while the other has
// taken what was read before. When either side ends or fails, both are closed and on_done runs
// once (with the first failure, or none for a clean end). The WebSocket must not be Started.
void Splice(std::shared_ptr<WebSocket> ws, std::unique_ptr<Stream> s,
            std::function<void(std::optional<base::Error>)> on_done, size_t max_frame = 262144);
// The same with a stream the caller keeps a share of (to Abort it while the splice runs).
void Splice(std::shared_ptr<WebSocket> ws, std::shared_ptr<Stream> s,
            std::function<void(std::optional<base::Error>)> on_done, size_t max_frame = 262144);

// The I/O threads shared by client sockets, listeners and streams (two, started on first use).
void StopIoPool();

}  // namespace brevane::httpx
