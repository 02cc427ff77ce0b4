#pragma once
// The HTTP/1.1 server: a handler takes a response writer and a request and runs as plain blocking
// code on a worker thread of a bounded pool; connection I/O stays asynchronous inside the package,
// so a slow handler or a slow client never stalls the others, and a slow client holds no thread. Bodies
// of any size stream both ways without being held whole; a request body is read up to its route's
// limit (at most a few MiB) before a handler runs. The networking library stays behind this header.
//
// Threads: a Request and its ResponseWriter belong to the handler's thread (hand them to another
// thread only while the handler waits for it). ServeMux is safe for concurrent ServeHTTP once its
// patterns are registered. Server is safe to use from any thread.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace brevane::httpx {

// ---------------------------------------------------------------------------------------------
// Header fields and query values
// ---------------------------------------------------------------------------------------------

// Header fields in the order they were added; names compare without regard to letter case and are
// kept in their canonical form ("content-type" is stored as "Content-Type").
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or an empty text.
  std::string Get(std::string_view name) const;
  // Every value of the field, in order (one per header line).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string value);
  // Appends one more value.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// "content-type" → "Content-Type"; a name with a character outside a header token is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

// Decoded query or form values in the order they were written.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of key, or an empty text.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=x+y" with keys in the order added.
  std::string Encode() const;

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=%20"; "+" is a blank. A pair with a bad escape is skipped and the first such fault
// is returned as the error beside the values that did parse.
std::pair<Values, std::optional<base::Error>> ParseQuery(std::string_view raw);

// Percent-decoding; an incomplete or non-hex escape fails with "invalid URL escape %q".
// With plus_as_space (query and form text), "+" becomes a blank.
base::Result<std::string> Unescape(std::string_view s, bool plus_as_space = false);
// Escaping of a query value ("a b&c" → "a+b%26c") and of a path segment ("a b/c" → "a%20b%2Fc").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// A text a client sent (a method, a raw path) for a log line: as it is when it holds printable
// ASCII only, else in double quotes with escapes (base::Quote), so that no byte the client chose
// can forge a line or pass for another text. Paths are logged as sent, never decoded.
std::string LogSafe(std::string_view text);

// The request target of an origin-form request ("/api/jobs/7?limit=5").
struct URL {
  std::string path;       // decoded ("/a b")
  std::string raw_path;   // as sent ("/a%20b"); the multiplexer matches segments of this one
  std::string raw_query;  // without the "?"

  // The query parsed anew at each call (bad pairs are dropped).
  Values Query() const;
  // raw_path plus "?" and the query when there is one.
  std::string RequestURI() const;
};

// ---------------------------------------------------------------------------------------------
// Cookies
// ---------------------------------------------------------------------------------------------

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  // > 0: Max-Age in seconds; < 0: "Max-Age=0" (delete now); 0: no Max-Age attribute.
  int64_t max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // The Set-Cookie value ("name=value; Path=/; HttpOnly").
  std::string String() const;
};

// ---------------------------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------------------------

class Request {
 public:
  // An empty request (method GET, path "/", no body, background context); the server fills its
  // own requests, tests and in-process callers use NewRequest.
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  std::string method;  // "GET", upper case as sent
  URL url;
  std::string proto = "HTTP/1.1";
  HeaderMap header;
  std::string host;         // the Host header (or the absolute target's host)
  std::string remote_addr;  // "192.0.2.1:5123" or "[2001:db8::1]:5123"; empty for in-process requests
  bool tls = false;         // arrived over TLS
  // The body's length from Content-Length; -1 when unknown (chunked), 0 without a body.
  int64_t content_length = 0;
  // The pattern of the multiplexer that matched ("GET /api/jobs/{id}"); empty before routing.
  std::string pattern;

  // The body, read as the handler reads it (0 at its end). Never null: a request without a body
  // has an empty one. Reading it from the server's connection blocks this thread only.
  base::ReadCloser& Body() { return *body_; }
  // Replaces the body (a wrapper that limits it or watches its end, for example); the previous body
  // is handed back so the wrapper can own it.
  std::unique_ptr<base::ReadCloser> TakeBody();
  void SetBody(std::unique_ptr<base::ReadCloser> body);

  // Ends when the client goes away, when the server shuts down, or when the handler returns.
  const base::ContextPtr& Context() const { return ctx_; }
  // Replaces the context (a child of the old one, as a rule).
  void SetContext(base::ContextPtr ctx);

  // The value of a wildcard of the matched pattern ("{id}" → "7"), decoded; empty when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // Values that wrappers hand to the handlers below them (the signed-in caller, for example),
  // under a key of the wrapper's own; nullptr when absent.
  void SetValue(std::string key, std::any value);
  const std::any* Value(std::string_view key) const;

  // The named cookie of the Cookie headers; none when absent.
  std::optional<Cookie> CookieNamed(std::string_view name) const;
  std::vector<Cookie> Cookies() const;

 private:
  std::unique_ptr<base::ReadCloser> body_;
  base::ContextPtr ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::map<std::string, std::any, std::less<>> values_;
};

// A request for tests and in-process calls: target is "/path?query"; the body is the given text
// (content_length set from it).
std::unique_ptr<Request> NewRequest(std::string_view method, std::string_view target, std::string body = {});

// ---------------------------------------------------------------------------------------------
// Response writer
// ---------------------------------------------------------------------------------------------

// A connection taken over from the server (the WebSocket upgrade). Bytes the client sent after the
// request are read first. Blocking; Read and Write may run on two threads at once.
class Conn : public base::ReadCloser, public base::Writer {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // An unset time clears the deadline; a read or write after its deadline fails (kind kDeadline).
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual bool IsTLS() const = 0;
};

// A body that the connection pulls piece by piece once the handler has returned (a file being
// downloaded): the handler's thread is free at once, and the answer goes out at the client's pace
// with at most two pieces in memory. Pull runs on one of the server's handler threads, one call at
// a time and for one piece only, never while the client is slow to take the bytes; the source is
// destroyed on such a thread too, after its end or as soon as the client has gone.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes into buf; 0 at the end. An error cuts the answer: the connection closes without
  // the final chunk (or short of the declared length), so the client sees a broken transfer.
  virtual base::Result<size_t> Pull(std::span<std::byte> buf) = 0;
  // A source whose whole body is one text already in memory may show it here, before anything is
  // pulled: a connection that declared the body's length then sends straight from that text (no
  // piece is copied out, nor pulled on a handler thread) and does not call Pull. Null (the
  // default): the body is pulled.
  virtual std::shared_ptr<const std::string> Resident() const { return nullptr; }
};

class ResponseWriter : public base::Writer {
 public:
  using Status = base::Status;

  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The header fields of the answer; changes after WriteHeader (or the first Write) have no effect.
  virtual HeaderMap& Header() = 0;
  // Sends the status line and the header. Only the first call counts; a Write before it sends 200.
  // Without a Content-Length the body is sent chunked (or, when the whole body is written before
  // the handler returns and fits the writer's buffer, with its length).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; blocks while the client is slow. Fails once the client has gone away.
  using base::Writer::Write;
  Status Write(std::string_view text) { return Write(base::AsBytes(text)); }
  // Sends what is buffered now (header included).
  virtual Status Flush() { return base::Ok(); }
  // Limits the time to read the rest of the request body; an unset time clears the limit. Fails
  // (kind kUnavailable) when the writer cannot do it.
  virtual Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t);
  // Takes the connection over; afterwards this writer must not be used. Fails (kind kUnavailable)
  // when the writer cannot do it, or after the header was sent.
  virtual base::Result<std::unique_ptr<Conn>> Hijack();
  // Marks the answer as broken: when the handler returns, the connection is closed without
  // completing the body (no final chunk), so that the client sees a cut transfer, not a whole one.
  virtual void Abort() {}
  // Hands the rest of the body over: the server's writer sends it from src after the handler has
  // returned (which it should do soon after), and the request's context lasts until the body has
  // ended, so what the source runs under it lives as long. Nothing may be written afterwards.
  // Writers that cannot hand it over pull src here and write it (Abort on a failure).
  virtual Status Stream(std::unique_ptr<BodySource> src);
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// What a route takes of a request body, decided from the request line and header before any of the
// body is read.
struct BodyLimit {
  // The most body bytes the handler reads; -1 for no limit.
  int64_t max = -1;
  // Whether a body over max is answered 413 by the server before it is read. Otherwise the handler
  // judges it: it sees the byte past max (and the rest if it reads on).
  bool refuse = false;
};
// The limit of a request. It runs on the server's I/O threads: it must be quick and must not block.
using BodyLimits = std::function<BodyLimit(const Request& r)>;

// A handler that brings the body limits of its routes along to the server that serves it, which
// uses them when its ServerOptions::body_limits is unset. Wrapping the result in another handler
// loses them.
Handler WithBodyLimits(Handler h, BodyLimits limits);

// The reason phrase of a status ("Not Found"); empty when unknown.
std::string_view StatusText(int code);

// A plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, then message and a line break.
void Error(ResponseWriter& w, std::string_view message, int code);
// A redirect to location (relative to the request's path when it does not begin with "/").
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code);
// Appends a Set-Cookie header field.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

// The error a limited body reads after its limit: "http: request body too large" (HTTP status
// 413), recognised with Is(err, ErrBodyTooLarge()).
const base::Error& ErrBodyTooLarge();
// A body that fails with ErrBodyTooLarge once more than limit bytes would be read; when the
// request's Content-Length is already over the limit, the first read fails before anything is
// read. The server closes the connection after an answer to a request whose body was cut.
std::unique_ptr<base::ReadCloser> MaxBytesReader(ResponseWriter& w, std::unique_ptr<base::ReadCloser> body,
                                                 int64_t limit);
// Replaces r's body by MaxBytesReader of it.
void LimitBody(ResponseWriter& w, Request& r, int64_t limit);

// Records an answer in memory, for tests and in-process calls.
class ResponseRecorder final : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  using ResponseWriter::Write;
  Status Write(std::span<const std::byte> data) override;
  Status Flush() override;

  int code = 200;  // the status written (200 until WriteHeader)
  bool wrote_header = false;
  bool flushed = false;
  HeaderMap result_header;  // the header as it was when the status was written
  std::string body;

 private:
  HeaderMap header_;
};

// ---------------------------------------------------------------------------------------------
// Multiplexer
// ---------------------------------------------------------------------------------------------

// Routes by patterns "[METHOD ]/path": segments are literals, "{name}" (one segment) or, as the
// last segment, "{name...}" (the rest of the path); a pattern ending in "/" takes every path
// below it, "/{$}" only the path itself. The most specific matching pattern wins (literal over
// wildcard segment, a longer literal path over a shorter prefix, a pattern with a method over one
// without); a GET pattern also serves HEAD. A path that some pattern matches for other methods is
// answered 405 with an Allow header; no match at all is answered 404 (plain-text errors).
class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a pattern; a malformed or already registered pattern is a programmer error.
  void Handle(std::string_view pattern, Handler handler);
  // Same, with the error instead of an assertion.
  base::Status TryHandle(std::string_view pattern, Handler handler);

  // Finds the handler for r, sets r.pattern and its path values, and calls it.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that calls ServeHTTP (the multiplexer must outlive it).
  Handler AsHandler() const;

  // The pattern that would serve method and raw path, and its path values; none when nothing
  // matches (405 and 404 alike).
  struct Match {
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::optional<Match> Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------------

struct ServerOptions {
  // "host:port", ":port" (every address) or "[::1]:port"; port 0 picks a free port (see Addr).
  std::string addr = ":6369";
  // PEM files; both or neither (TLS only with both).
  std::string tls_cert_file;
  std::string tls_key_file;
  // From the connection's start (or the end of the previous answer) to the end of the request
  // header.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(15);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Time allowed for each write to the client; zero for none (long downloads and event streams).
  std::chrono::milliseconds write_timeout{0};
  // What a handler writes is handed to its connection without the handler waiting for the client
  // while that connection holds less than max_unsent_per_connection bytes not yet sent and all
  // connections together less than max_unsent_bytes; beyond either the handler waits for its client.
  size_t max_unsent_per_connection = 2 << 20;
  size_t max_unsent_bytes = 256 << 20;
  // Connections beyond this are accepted and closed at once, and accepting pauses briefly.
  size_t max_connections = 10000;
  // Open connections of one client address (the host part) beyond which its new ones are closed at
  // once; 0 for no limit. A reverse proxy is one address for all its clients: leave room for it.
  size_t max_connections_per_addr = 2500;
  // Request line plus header fields; beyond it the answer is 431.
  size_t max_header_bytes = 1 << 20;
  // One header line (or the request line); beyond it the answer is 431.
  size_t max_field_bytes = 64 << 10;
  // Handler threads at most; beyond them requests wait in a queue of this length, and a request
  // that finds the queue full is answered 503. A worker idle for worker_idle_timeout ends.
  size_t max_workers = 128;
  size_t max_queued_requests = 1024;
  std::chrono::milliseconds worker_idle_timeout = std::chrono::seconds(30);
  // The body limit of each request (from the handler's WithBodyLimits when unset; none without
  // either). A body over a limit that refuses is answered 413, at once when its Content-Length says
  // so, else when it passes the limit.
  BodyLimits body_limits;
  // The connection reads a body before a worker takes the request: up to one byte past its limit
  // when that is at most max_buffered_body (so that the handler never waits for the client), else
  // its first max_preread_bytes (all of a smaller one); the rest of that streams to the handler.
  // What is read so beyond max_preread_bytes counts toward max_buffered_body_bytes over all
  // connections; a body that finds no room there is answered 503 with Retry-After.
  size_t max_preread_bytes = 64 << 10;
  size_t max_buffered_body = 4 << 20;
  size_t max_buffered_body_bytes = 256 << 20;
  // The pace of a body, from the header's end to the body's end, counting only the time the server
  // waits for it: the client must send min_body_rate bytes a second on average and may fall behind
  // by body_timeout (a stall of at most body_timeout; bytes sent ahead earn at most that much
  // slack). A client that falls further behind is cut: 408 while the connection reads the body,
  // a failed read (kind kDeadline) for a handler, as at the handler's own SetReadDeadline. With
  // min_body_rate 0 only stalls of body_timeout are cut.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  size_t min_body_rate = 1024;
  // Handlers running at once for one client address (the host part); the address's further
  // requests wait on their connections, holding no worker and no place in the queue, until one of
  // its handlers returns. 0 for no bound. A reverse proxy is one address for all its clients.
  size_t max_handlers_per_addr = 32;
  // Client addresses whose handlers are bound by max_workers alone, not per address: the trusted
  // reverse proxies, each one address for all the clients behind it. None when unset.
  std::function<bool(std::string_view host)> unbounded_addr;
  // Threads for connection I/O (they never run handlers).
  int io_threads = 2;
  // Parent of every request context; the server's own shutdown ends them too.
  base::ContextPtr base_context;
  // Where the server reports connection-level faults (TLS handshakes, accept errors); the process
  // log when unset.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();  // closes at once when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS pair (when configured) and binds the address; the listener then exists and
  // connections queue. Fails with the cause ("listen tcp :6369: address already in use").
  base::Status Listen();
  // The bound address ("127.0.0.1:41234"); empty before Listen.
  std::string Addr() const;
  // Serves until Shutdown or Close (then Ok); listens first when Listen was not called.
  base::Status Serve();
  // Stops accepting, closes idle connections, lets running requests finish and then closes their
  // connections. When they are not done within timeout, their contexts end and their connections
  // are closed; the answer is then a deadline error. Serve returns once this begins.
  base::Status Shutdown(std::chrono::milliseconds timeout);
  // Closes the listener and every connection now and ends every request context.
  void Close();

  // Open connections, handler threads and requests waiting for one (for tests and status pages).
  size_t ConnectionCount() const;
  size_t WorkerCount() const;
  size_t QueuedRequests() const;

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brevane::httpx
