// The HTTP/1.1 server on Boost.Beast/Asio. Connection I/O runs asynchronously on a few I/O threads,
// each connection on a strand of its own; every request's handler runs on a worker thread and
// talks to its connection by posting operations to that strand and waiting for their completion,
// so only the handler's thread ever blocks.

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/websocket.h"
#include "internal/httpx/ws_internal.h"

namespace brevane::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr size_t kWriteBuffer = 32 * 1024;

// The Date header's text, formatted once a second per thread.
const std::string& HttpDateNow() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t tt = std::time(nullptr);
  if (tt != last) {
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = tt;
  }
  return text;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

base::Error NetError(const beast::error_code& ec, std::string_view op) {
  if (ec == beast::error::timeout)
    return base::Error(base::ErrorKind::kDeadline, fmt::format("{}: i/o timeout", op));
  if (ec == asio::error::operation_aborted)
    return base::Error(base::ErrorKind::kCanceled, fmt::format("{}: connection closed", op));
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof)
    return base::Error(base::ErrorKind::kIo, fmt::format("{}: unexpected EOF", op));
  return base::Error(base::ErrorKind::kIo, fmt::format("{}: {}", op, ec.message()));
}

// A completion a worker thread waits for.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  size_t n = 0;

  void Set(beast::error_code e, size_t count) {
    std::lock_guard lk(mu);
    ec = e;
    n = count;
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  bool WaitUntil(SteadyTime t) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, t, [&] { return done; });
  }
};

// Worker threads for handlers, at most max_workers of them: a request goes straight to the worker
// that became idle last (its cache is still warm), a new thread is started while there are fewer
// than the most, and beyond that requests wait in a bounded queue; a full queue refuses the
// request. A worker that has had nothing to do for the idle time ends. Each idle worker waits on its
// own condition, so a hand-off wakes exactly the one thread that takes the job.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  void Configure(size_t max_workers, size_t max_queue, std::chrono::milliseconds idle) {
    std::lock_guard lk(mu_);
    max_workers_ = std::max<size_t>(1, max_workers);
    max_queue_ = max_queue;
    idle_time_ = idle.count() > 0 ? idle : std::chrono::milliseconds(1);
  }
  // False when every worker is busy and the queue is full (or the pool has stopped). A forced job
  // (the next piece of a streamed answer, of which each connection has one at a time) is queued
  // beyond the queue's length.
  bool TrySubmit(std::function<void()>& job, bool force = false) {
    std::list<std::thread> ended;
    bool ok = true;
    {
      std::unique_lock lk(mu_);
      ended.swap(ended_);
      if (stop_) {
        ok = false;
      } else if (!idle_.empty()) {
        Idle* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        lk.unlock();
        w->cv.notify_one();
      } else if (live_ < max_workers_) {
        ++live_;
        auto it = threads_.emplace(threads_.end());
        *it = std::thread([this, it, job = std::move(job)]() mutable { Loop(it, std::move(job)); });
      } else if (queue_.size() < max_queue_ || force) {
        queue_.push_back(std::move(job));
      } else {
        ok = false;
      }
    }
    for (auto& t : ended) t.join();
    return ok;
  }
  // Runs what is queued, then ends and joins every worker.
  void Stop() {
    std::unique_lock lk(mu_);
    stop_ = true;
    for (Idle* w : idle_) w->cv.notify_one();
    idle_.clear();
    done_.wait(lk, [&] { return live_ == 0; });
    std::list<std::thread> ended;
    ended.swap(ended_);
    lk.unlock();
    for (auto& t : ended) t.join();
  }
  size_t Threads() const {
    std::lock_guard lk(mu_);
    return live_;
  }
  size_t Queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  struct Idle {
    std::condition_variable cv;
    std::function<void()> job;  // set by TrySubmit, under the pool's lock
  };

  void Loop(std::list<std::thread>::iterator self_it, std::function<void()> job) {
    Idle self;
    std::unique_lock lk(mu_, std::defer_lock);
    while (true) {
      try {
        job();
      } catch (...) {
        // A job catches what its handler throws; nothing else may end a worker.
      }
      job = nullptr;  // what the job holds (its connection) goes before the thread waits
      lk.lock();
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        continue;
      }
      if (stop_) break;
      idle_.push_back(&self);
      self.cv.wait_for(lk, idle_time_, [&] { return self.job != nullptr || stop_; });
      if (self.job) {
        job = std::move(self.job);
        self.job = nullptr;
        lk.unlock();
        continue;
      }
      // Idle for the whole time, or stopping: this worker ends.
      auto at = std::find(idle_.begin(), idle_.end(), &self);
      if (at != idle_.end()) idle_.erase(at);
      break;
    }
    // The thread's handle moves to the ended list; the next hand-off or Stop joins it.
    ended_.splice(ended_.end(), threads_, self_it);
    --live_;
    if (live_ == 0) done_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::vector<Idle*> idle_;  // the most recently idle last
  std::deque<std::function<void()>> queue_;
  size_t max_workers_ = 64;
  size_t max_queue_ = 1024;
  std::chrono::milliseconds idle_time_{60000};
  size_t live_ = 0;
  bool stop_ = false;
  std::list<std::thread> threads_;  // running workers
  std::list<std::thread> ended_;    // workers that have returned, to be joined
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  // The request that waited for a handler of its client address has one now.
  virtual void SlotGranted() = 0;
};

// Body bytes a connection read ahead beyond the pre-read, counted in the server's total until the
// body goes (with the request that holds it).
class BufferCharge {
 public:
  BufferCharge() = default;
  explicit BufferCharge(std::atomic<size_t>* total) : total_(total) {}
  BufferCharge(BufferCharge&& o) noexcept : total_(o.total_), n_(std::exchange(o.n_, 0)) {}
  BufferCharge& operator=(BufferCharge&& o) noexcept {
    if (this != &o) {
      Release();
      total_ = o.total_;
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~BufferCharge() { Release(); }
  // Adds n unless the total would pass most.
  bool TryAdd(size_t n, size_t most) {
    size_t cur = total_->load();
    do {
      if (cur + n > most) return false;
    } while (!total_->compare_exchange_weak(cur, cur + n));
    n_ += n;
    return true;
  }
  void Release() {
    if (n_ > 0 && total_ != nullptr) total_->fetch_sub(n_);
    n_ = 0;
  }

 private:
  std::atomic<size_t>* total_ = nullptr;
  size_t n_ = 0;
};

}  // namespace

namespace detail {
// A taken-over connection of this server that can become a WebSocket on its own strand.
class WSUpgradable {
 public:
  virtual ~WSUpgradable() = default;
  virtual base::Result<std::shared_ptr<WebSocket>> UpgradeToWebSocket(const std::string& key) = 0;
};
}  // namespace detail

namespace detail {
// The server's writer recognises itself through this interface (for MaxBytesReader).
class CutMarkable {
 public:
  virtual ~CutMarkable() = default;
  virtual void MarkCut() = 0;
};
void MarkBodyCut(ResponseWriter& w) {
  if (auto* m = dynamic_cast<CutMarkable*>(&w)) m->MarkCut();
}
}  // namespace detail

struct Server::Impl {
  // Declared before the I/O context: sessions destroyed with it still unregister themselves here.
  std::mutex mu;
  std::condition_variable cv;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::atomic<size_t> session_count{0};
  // Open connections per client address (its host part), under mu.
  std::map<std::string, size_t, std::less<>> per_addr;
  std::atomic<bool> shutting_down{false};
  // Bytes handed to connections and not yet sent, over all of them.
  std::atomic<size_t> unsent{0};
  // Body bytes read ahead beyond max_preread_bytes, over all connections.
  std::atomic<size_t> buffered{0};
  // Handlers running per client address, and the connections of the address waiting for one (in
  // the order they came), under run_mu. A waiting connection has no operation in flight: this line
  // keeps it alive (a closed one gives its turn on at once); the server's end lets go of the rest.
  struct AddrRun {
    size_t running = 0;
    std::deque<std::shared_ptr<SessionBase>> waiting;
  };
  std::mutex run_mu;
  std::map<std::string, AddrRun, std::less<>> runs;
  bool stopped = false;  // Serve should return
  bool listening = false;
  std::string bound_addr;

  // Sessions and taken-over connections may outlive the Server: they keep this state alive, and
  // once the I/O threads are gone the gate refuses their work (they fail as closed).
  std::weak_ptr<Impl> self;
  std::shared_ptr<detail::IoGate> gate = std::make_shared<detail::IoGate>();

  ServerOptions opts;
  Handler handler;
  base::ContextPtr base_ctx;
  WorkerPool pool;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::vector<std::thread> io_threads;

  void Log(std::string_view msg) {
    if (opts.error_log) {
      opts.error_log(msg);
    } else {
      base::Logf("http: {}", msg);
    }
  }

  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    sessions.emplace(s.get(), s);
    session_count = sessions.size();
  }
  // Calls f on every live session without holding the lock (the last reference may be dropped
  // here, and a session's destructor takes the lock).
  template <class F>
  void ForEachSession(F f) {
    std::vector<std::weak_ptr<SessionBase>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [p, w] : sessions) all.push_back(w);
    }
    for (auto& w : all) {
      if (auto sp = w.lock()) f(*sp);
    }
  }
  // Counts a new connection of host; false when host already has its most.
  bool AdmitAddr(const std::string& host) {
    std::lock_guard lk(mu);
    size_t& n = per_addr[host];
    if (opts.max_connections_per_addr > 0 && n >= opts.max_connections_per_addr) {
      if (n == 0) per_addr.erase(host);
      return false;
    }
    ++n;
    return true;
  }
  // Whether host's handlers are bound per address (not those of a trusted reverse proxy).
  bool Bounded(const std::string& host) const {
    return opts.max_handlers_per_addr > 0 && !(opts.unbounded_addr && opts.unbounded_addr(host));
  }
  // A handler for a request of host: true when it may run now; otherwise s waits in line and its
  // SlotGranted is called once a handler of host returns.
  bool TakeHandlerSlot(const std::string& host, const std::shared_ptr<SessionBase>& s) {
    if (!Bounded(host)) return true;
    std::lock_guard lk(run_mu);
    AddrRun& a = runs[host];
    if (a.running < opts.max_handlers_per_addr) {
      ++a.running;
      return true;
    }
    a.waiting.push_back(s);
    return false;
  }
  // A handler of host has returned: its place goes to the next connection of host that waits.
  void ReturnHandlerSlot(const std::string& host) {
    if (!Bounded(host)) return;
    std::shared_ptr<SessionBase> next;
    {
      std::lock_guard lk(run_mu);
      auto it = runs.find(host);
      if (it == runs.end()) return;
      AddrRun& a = it->second;
      if (!a.waiting.empty()) {
        next = std::move(a.waiting.front());
        a.waiting.pop_front();
      } else if (--a.running == 0) {
        runs.erase(it);
      }
    }
    // Outside the lock: this may drop the last reference to the session.
    if (next) next->SlotGranted();
  }
  void Unregister(SessionBase* s, const std::string& host) {
    std::lock_guard lk(mu);
    if (auto it = per_addr.find(host); it != per_addr.end() && --it->second == 0) per_addr.erase(it);
    sessions.erase(s);
    session_count = sessions.size();
    cv.notify_all();
  }

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void StopIo();
};

namespace {

// One class for plain and TLS connections: Beast's HTTP and Asio's operations read and write
// through one type-erased lower layer (detail::ByteLayer), so that each is compiled once instead
// of once per stream type.
class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  using Parser = http::request_parser<http::buffer_body>;
  // Every read and write the session starts completes through IoDone, every timer through
  // TimerDone, and the buffers are plain const_buffer / mutable_buffer: each operation of Asio and
  // Beast is a template over its completion and buffer types, so this compiles each of them once
  // instead of once for every lambda. An indirect call per operation is the cost.
  using IoDone = std::function<void(beast::error_code, size_t)>;
  using TimerDone = std::function<void(beast::error_code)>;

 public:
  // A TLS connection when tls is set.
  Session(std::shared_ptr<Server::Impl> srv, std::string host, std::string remote, tcp::socket&& socket,
          ssl::context* tls)
      : srv_(std::move(srv)),
        plain_(tls == nullptr ? std::make_unique<beast::tcp_stream>(std::move(socket)) : nullptr),
        tls_(tls != nullptr ? std::make_unique<TlsStream>(std::move(socket), *tls) : nullptr),
        low_(tls_ ? beast::get_lowest_layer(*tls_) : *plain_),
        io_(tls_ ? std::unique_ptr<detail::ByteLayer>(
                       std::make_unique<detail::ByteLayerOver<TlsStream>>(*tls_))
                 : std::make_unique<detail::ByteLayerOver<beast::tcp_stream>>(*plain_)),
        host_(std::move(host)),
        remote_(std::move(remote)) {}
  ~Session() override { Unregister(); }

  void Start() {
    auto self = this->shared_from_this();
    srv_->Register(self);
    asio::dispatch(low_.get_executor(), [self] {
      if (self->tls_) {
        self->SniffTLS();
      } else {
        self->ReadRequest();
      }
    });
  }

  // The first byte of a TLS connection is that of a handshake record; a plain HTTP request sent
  // to the TLS port gets a plain answer that says so, instead of a silent close.
  void SniffTLS() {
    auto self = this->shared_from_this();
    auto& sock = low_.socket();
    sniffing_ = true;
    timer_.expires_after(srv_->opts.read_header_timeout);
    timer_.async_wait(TimerDone([self](beast::error_code ec) {
      if (!ec && self->sniffing_) self->CloseNow();
    }));
    sock.async_wait(tcp::socket::wait_read, [self](beast::error_code ec) {
      if (!self->sniffing_) return;
      self->sniffing_ = false;
      self->timer_.cancel();
      if (ec || self->closed_) return self->CloseNow();
      unsigned char first = 0;
      auto& low = self->low_.socket();
      size_t n = low.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
      if (ec || n == 0) return self->CloseNow();
      if (first != 0x16) return self->PlainOnTLSPort();
      self->low_.expires_after(self->srv_->opts.read_header_timeout);
      self->tls_->async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          if (ec != beast::error::timeout && ec != asio::error::operation_aborted && ec != asio::error::eof)
            self->srv_->Log(fmt::format("TLS handshake error from {}: {}", self->remote_, ec.message()));
          self->CloseNow();
          return;
        }
        self->ReadRequest();
      });
    });
  }

  void PlainOnTLSPort() {
    auto self = this->shared_from_this();
    auto answer = std::make_shared<std::string>(
        RefusalText(400, "this port speaks HTTPS: use https:// in the address"));
    auto& low = low_;
    low.expires_after(std::chrono::seconds(5));
    asio::async_write(low, asio::const_buffer(answer->data(), answer->size()),
                      IoDone([self, answer](beast::error_code, size_t) { self->CloseAfterAnswer(); }));
  }

  // Both may be called while the session is being destroyed (its destructor waits for the
  // server's lock to unregister): then there is nothing left to close.
  void CloseIfIdle() override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    srv_->gate->Post(low_.get_executor(), [self] {
      if (self->graceful_close_) {
        // An upgraded connection says goodbye with a close frame, then closes.
        auto close = std::move(self->graceful_close_);
        self->graceful_close_ = nullptr;
        return close();
      }
      if (self->idle_ || self->prereading_ || self->sniffing_ || self->awaiting_slot_ ||
          (self->watching_ && !self->handler_running_ && !self->hijacked_))
        self->CloseNow();
    });
  }
  void ForceClose() override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    srv_->gate->Post(low_.get_executor(), [self] { self->CloseNow(); });
  }
  void SlotGranted() override {
    auto self = this->shared_from_this();
    auto srv = srv_;
    std::string host = host_;
    bool posted = srv_->gate->Post(low_.get_executor(), [self] {
      self->awaiting_slot_ = false;
      if (self->closed_) return self->srv_->ReturnHandlerSlot(self->host_);
      self->Submit();
    });
    if (!posted) srv->ReturnHandlerSlot(host);
  }

  // ---- Operations that a handler's thread waits for ----

  // Posts start(waiter) to the strand and waits for the completion it arranges.
  template <class F>
  std::pair<beast::error_code, size_t> Sync(F start, std::optional<SteadyTime> until = std::nullopt) {
    auto w = std::make_shared<Waiter>();
    auto self = this->shared_from_this();
    // Once the server's I/O threads are gone nothing would run the operation: it fails as closed.
    if (!srv_->gate->Post(low_.get_executor(),
                          [self, w, start = std::move(start)]() mutable { start(*self, w); }))
      return {asio::error::operation_aborted, 0};
    if (until) {
      if (!w->WaitUntil(*until)) {
        // The deadline passed: the connection cannot be used any more.
        ForceClose();
        w->Wait();
        return {beast::error::timeout, 0};
      }
    } else {
      w->Wait();
    }
    return {w->ec, w->n};
  }

  // Hands bytes to the connection's queue of writes, which the strand sends in order. The caller
  // waits for them to be sent only with wait (its connection or the server holds too much that is
  // unsent): otherwise a handler never waits for a slow client.
  beast::error_code QueueWrite(std::shared_ptr<std::string> bytes, bool wait) {
    const size_t len = bytes->size();
    Owe(len);
    auto w = wait ? std::make_shared<Waiter>() : nullptr;
    OutItem item{std::move(bytes), 0, len, nullptr};
    if (w) item.done = [w](beast::error_code ec) { w->Set(ec, 0); };
    auto self = this->shared_from_this();
    if (!srv_->gate->Post(low_.get_executor(),
                          [self, item = std::move(item)]() mutable { self->Enqueue(std::move(item)); })) {
      Paid(len);
      return asio::error::operation_aborted;
    }
    if (!w) return out_failed_ ? beast::error_code(asio::error::broken_pipe) : beast::error_code();
    w->Wait();
    return w->ec;
  }

  // Whether a writer handing over len more bytes must wait for them to be sent.
  bool MustWait(size_t len) const {
    return out_pending_ + len > srv_->opts.max_unsent_per_connection ||
           srv_->unsent + len > srv_->opts.max_unsent_bytes;
  }
  bool OutFailed() const { return out_failed_; }

  // One read of body bytes into dst; 0 bytes with no error means the body ended.
  std::pair<beast::error_code, size_t> ReadBody(std::span<std::byte> dst) {
    while (true) {
      auto [ec, n] = Sync([dst](Session& s, std::shared_ptr<Waiter> w) {
        if (s.closed_) return w->Set(asio::error::operation_aborted, 0);
        if (s.parser_->is_done()) {
          s.BodyDone();
          return w->Set({}, 0);
        }
        // The body's pace goes on from what the connection read: a client that sends too slowly
        // (or nothing) fails the read instead of holding the worker; a deadline of the handler's
        // own may end it sooner.
        SteadyTime until = s.PaceDeadline();
        if (s.read_deadline_) until = std::min(until, *s.read_deadline_);
        s.ArmBodyTimer(until);
        auto& body = s.parser_->get().body();
        body.data = dst.data();
        body.size = dst.size();
        http::async_read_some(*s.io_, s.buf_, *s.parser_, IoDone([&s, w, dst](beast::error_code ec, size_t) {
          ec = s.BodyReadDone(ec);
          size_t got = dst.size() - s.parser_->get().body().size;
          s.PaceGot(got);
          s.parser_->get().body().data = nullptr;
          if (ec == http::error::need_buffer) ec = {};
          if (!ec && s.parser_->is_done()) s.BodyDone();
          w->Set(ec, got);
        }));
      });
      if (ec || n > 0) return {ec, n};
      bool done = false;
      Sync([&done](Session& s, std::shared_ptr<Waiter> w) {
        done = s.parser_->is_done();
        w->Set({}, 0);
      });
      if (done) return {{}, 0};
    }
  }

  void SetReadDeadline(std::optional<SteadyTime> t) {
    Sync([t](Session& s, std::shared_ptr<Waiter> w) {
      s.read_deadline_ = t;
      w->Set({}, 0);
    });
  }

  // A body handed over by its handler (strand state but for src, which only the pull in flight uses).
  struct Streaming {
    std::shared_ptr<BodySource> src;
    bool chunked = false;
    int64_t declared = -1;  // the Content-Length, or -1
    int64_t sent = 0;       // body bytes sent, those the handler wrote itself included
    bool keep = false;      // whether the connection may carry the next request afterwards
    int writing = 0;
    bool pulling = false;  // a worker is pulling pieces
    bool eof = false;
    bool failed = false;  // the source failed (or overran the length): cut once what came before is out
    bool over = false;
    // Pieces pulled and not yet sent, counted by the worker that pulls them and by the strand that
    // sends them; and the end of the body, which tells that worker to stop.
    std::atomic<int> held{0};
    std::atomic<bool> stop{false};
    int resident_out = 0;  // pieces of a body in memory on their way out
    // The body in memory, when the source has one and the length is declared; sent from resident_at.
    std::shared_ptr<const std::string> resident;
    size_t resident_at = 0;
  };

  // The handler has returned; tail is the rest of its answer (possibly empty) and stream the body it
  // handed over, if any. The strand sends the tail behind what is queued, then streams the body or
  // waits for the next request (or closes the connection); the handler's thread does not wait for
  // any of it and is free for the next request at once.
  void Finished(bool keep_alive, std::string tail, std::shared_ptr<Streaming> stream) {
    const size_t len = tail.size();
    Owe(len);
    auto self = this->shared_from_this();
    bool posted = srv_->gate->Post(
        low_.get_executor(), [self, keep_alive, len, tail = std::move(tail), stream]() mutable {
          OutItem it{std::make_shared<std::string>(std::move(tail)), 0, len, nullptr};
          it.done = [self, keep_alive, stream](beast::error_code ec) {
            if (ec) {
              if (stream) self->EndStream(stream);
              self->CloseNow();
              return self->AfterAnswer(false);
            }
            if (stream) return self->StartStream(stream);
            self->AfterAnswer(keep_alive);
          };
          self->Enqueue(std::move(it));
        });
    if (!posted) Paid(len);
  }

  void SetWriteExpiry() {
    auto& low = low_;
    if (srv_->opts.write_timeout.count() > 0) {
      low.expires_after(srv_->opts.write_timeout);
    } else {
      low.expires_never();
    }
  }

  // On the strand, once the answer is out.
  void AfterAnswer(bool keep_alive) {
    handler_running_ = false;
    // A streamed answer's request lived until now.
    if (exchange_ctx_) exchange_ctx_->Cancel();
    exchange_ctx_.reset();
    if (hijacked_) return;
    bool keep = keep_alive && !srv_->shutting_down && parser_->is_done() && !closed_;
    if (!keep) {
      CloseAfterAnswer();
      return;
    }
    if (watching_) {
      // The pending watch read now waits for the next request, within the idle time.
      auto self = this->shared_from_this();
      after_watch_ = [self] { self->ReadRequest(); };
      ArmTimer(srv_->opts.idle_timeout);
      return;
    }
    ReadRequest();
  }

  // ---- Taken-over connections ----
  class Hijacked final : public Conn, public detail::WSUpgradable {
   public:
    explicit Hijacked(std::shared_ptr<Session> s) : s_(std::move(s)) {}
    ~Hijacked() override {
      if (!upgraded_) (void)Close();
    }
    base::Result<std::shared_ptr<WebSocket>> UpgradeToWebSocket(const std::string& key) override {
      if (closed_ || upgraded_)
        return base::Fail(base::ErrorKind::kInvalid, "websocket: the connection is closed");
      auto r = s_->UpgradeWS(key);
      // From here on the WebSocket owns the connection, also when the answer failed (it closed it).
      upgraded_ = true;
      return r;
    }
    base::Result<size_t> Read(std::span<std::byte> buf) override {
      if (buf.empty()) return 0;
      auto [ec, n] = s_->Sync(
          [buf](Session& s, std::shared_ptr<Waiter> w) {
            auto go = [&s, w, buf] {
              if (s.closed_) return w->Set(asio::error::operation_aborted, 0);
              if (s.buf_.size() > 0) {
                size_t n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), s.buf_.data());
                s.buf_.consume(n);
                return w->Set({}, n);
              }
              s.low_.expires_never();
              s.io_->async_read_some(asio::mutable_buffer(buf.data(), buf.size()),
                                     IoDone([w](beast::error_code ec, size_t n) { w->Set(ec, n); }));
            };
            if (s.watching_) {
              s.after_watch_ = go;
            } else {
              go();
            }
          },
          read_deadline_);
      if (n > 0) return n;
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return 0;
      if (ec) return base::Fail(NetError(ec, "read"));
      return 0;
    }
    base::Status Write(std::span<const std::byte> data) override {
      auto [ec, n] = s_->Sync(
          [data](Session& s, std::shared_ptr<Waiter> w) {
            if (s.closed_) return w->Set(asio::error::operation_aborted, 0);
            s.low_.expires_never();
            asio::async_write(*s.io_, asio::const_buffer(data.data(), data.size()),
                              IoDone([w](beast::error_code ec, size_t n) { w->Set(ec, n); }));
          },
          write_deadline_);
      if (ec) return base::Fail(NetError(ec, "write"));
      return base::Ok();
    }
    base::Status Close() override {
      if (!closed_) {
        closed_ = true;
        s_->ForceClose();
      }
      return base::Ok();
    }
    void SetReadDeadline(std::optional<SteadyTime> t) override { read_deadline_ = t; }
    void SetWriteDeadline(std::optional<SteadyTime> t) override { write_deadline_ = t; }
    std::string RemoteAddr() const override { return s_->remote_; }
    bool IsTLS() const override { return s_->tls_ != nullptr; }

   private:
    std::shared_ptr<Session> s_;
    std::optional<SteadyTime> read_deadline_, write_deadline_;
    bool closed_ = false;
    bool upgraded_ = false;
  };

  // On a worker: answers 101 on the strand and makes the WebSocket that lives there.
  base::Result<std::shared_ptr<WebSocket>> UpgradeWS(const std::string& key) {
    using R = base::Result<std::shared_ptr<WebSocket>>;
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<R> r;
      void Set(R v) {
        std::lock_guard lk(mu);
        r.emplace(std::move(v));
        cv.notify_all();
      }
    };
    auto done = std::make_shared<Done>();
    auto self = this->shared_from_this();
    bool posted = srv_->gate->Post(low_.get_executor(), [self, done, key] {
      if (self->closed_) return done->Set(base::Fail(detail::ErrClosedIo("websocket")));
      if (self->buf_.size() > 0 || self->watching_) {
        // RFC 6455 has the client wait for the answer before it sends a frame.
        self->CloseNow();
        return done->Set(base::Fail(base::ErrorKind::kInvalid,
                                    "websocket: the client sent data before the handshake was answered"));
      }
      detail::ServerUpgrade up;
      up.anchor = self;
      up.gate = self->srv_->gate;
      up.remote = self->remote_;
      up.key = key;
      Session* raw = self.get();
      up.hard_close = [raw] { raw->CloseNow(); };
      up.set_graceful_close = [raw](std::function<void()> f) { raw->graceful_close_ = std::move(f); };
      detail::AcceptWebSocket(self->low_, self->tls_.get(), std::move(up), [self, done](R r) {
        if (!r) self->CloseNow();
        done->Set(std::move(r));
      });
    });
    if (!posted) return base::Fail(detail::ErrClosedIo("websocket"));
    std::unique_lock lk(done->mu);
    done->cv.wait(lk, [&] { return done->r.has_value(); });
    return std::move(*done->r);
  }

  std::unique_ptr<Conn> Hijack() {
    Sync([](Session& s, std::shared_ptr<Waiter> w) {
      s.hijacked_ = true;
      w->Set({}, 0);
    });
    return std::make_unique<Hijacked>(this->shared_from_this());
  }

  const std::string& remote() const { return remote_; }

 private:
  // ---- Strand side ----

  // One write of the queue: bytes[off, off + len); done runs on the strand once it was sent (or
  // failed, or the connection closed before).
  struct OutItem {
    std::shared_ptr<const std::string> bytes;
    size_t off = 0;
    size_t len = 0;
    std::function<void(beast::error_code)> done;
  };

  // Bytes handed over and not yet sent, counted for this connection and for the server.
  void Owe(size_t len) {
    out_pending_ += len;
    srv_->unsent += len;
  }
  void Paid(size_t len) {
    out_pending_ -= len;
    srv_->unsent -= len;
  }

  void Enqueue(OutItem it) {
    if (closed_ || out_failed_) {
      Paid(it.len);
      if (it.done) it.done(asio::error::operation_aborted);
      return;
    }
    if (it.len == 0 && outq_.empty() && !out_busy_) {
      if (it.done) it.done({});
      return;
    }
    outq_.push_back(std::move(it));
    PumpOut();
  }

  // Sends what is queued, up to 16 items in one gathered write.
  void PumpOut() {
    if (out_busy_ || outq_.empty()) return;
    out_busy_ = true;
    SetWriteExpiry();
    const size_t k = std::min<size_t>(outq_.size(), 16);
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(k);
    for (size_t i = 0; i < k; ++i) bufs.emplace_back(outq_[i].bytes->data() + outq_[i].off, outq_[i].len);
    auto self = this->shared_from_this();
    asio::async_write(*io_, bufs, IoDone([self, k](beast::error_code ec, size_t) { self->OutDone(ec, k); }));
  }

  void OutDone(beast::error_code ec, size_t k) {
    out_busy_ = false;
    std::vector<OutItem> done;
    for (size_t i = 0; i < k && !outq_.empty(); ++i) {
      done.push_back(std::move(outq_.front()));
      outq_.pop_front();
    }
    if (ec) {
      // Nothing behind a failed write can be sent; the request learns that its client is gone.
      out_failed_ = true;
      while (!outq_.empty()) {
        done.push_back(std::move(outq_.front()));
        outq_.pop_front();
      }
      if (exchange_ctx_) exchange_ctx_->Cancel();
    }
    for (auto& it : done) {
      Paid(it.len);
      if (it.done) it.done(ec);
    }
    PumpOut();
  }

  // ---- Streamed bodies ----
  // A worker pulls pieces of the body one after the other while at most kAhead of them wait to be
  // sent, and the strand sends them as they come: decoding (or reading a storage) goes on while
  // earlier pieces are on their way, and the worker only stops when the client is slower than the
  // source. So a client that reads slowly holds those pieces, never a thread. The source is only
  // touched by that worker and is destroyed on a handler thread, since its end may wait for a
  // child process.
  static constexpr size_t kPiece = 256 << 10;
  static constexpr size_t kFrameRoom = 16;  // before the piece: room for its chunk-size line
  static constexpr int kAhead = 4;

  // A body in memory (BodySource::Resident) goes out in larger pieces, straight from its text, two
  // at a time.
  static constexpr size_t kResidentPiece = 256 << 10;

  void StartStream(const std::shared_ptr<Streaming>& st) {
    if (closed_) {
      EndStream(st);
      return AfterAnswer(false);
    }
    streaming_ = st;
    if (!st->chunked && st->src) st->resident = st->src->Resident();
    PullNext(st);
  }

  void PullNext(const std::shared_ptr<Streaming>& st) {
    if (st->over || st->eof || st->failed || closed_) return;
    if (st->resident) {
      while (st->resident_out < 2 && !st->eof && !st->over) SendResident(st);
      return;
    }
    if (st->pulling || st->held.load() >= kAhead) return;
    st->pulling = true;
    auto self = this->shared_from_this();
    std::function<void()> job = [self, st] {
      const auto ex = self->low_.get_executor();
      for (;;) {
        auto buf = std::make_shared<std::string>(kFrameRoom + kPiece + 2, '\0');
        base::Result<size_t> n = st->src->Pull(
            std::span<std::byte>(reinterpret_cast<std::byte*>(buf->data() + kFrameRoom), kPiece));
        // A failed pull ends the body like a piece too long for its buffer.
        const size_t got = n ? *n : kPiece + 1;
        const bool more = got > 0;
        if (more) st->held.fetch_add(1);
        self->srv_->gate->Post(ex, [self, st, buf, got] { self->Pulled(st, buf, got); });
        if (!more || st->stop.load() || st->held.load() >= kAhead) break;
      }
      self->srv_->gate->Post(ex, [self, st] { self->PullEnded(st); });
    };
    if (!srv_->pool.TrySubmit(job, true)) {
      st->pulling = false;
      EndStream(st);
      AfterAnswer(false);
    }
  }

  // On the strand, after the last piece the worker pulled.
  void PullEnded(const std::shared_ptr<Streaming>& st) {
    st->pulling = false;
    if (st->over) return ReleaseSource(st);
    PullNext(st);
  }

  // got: the piece's length, 0 at the end of the body, more than kPiece when the pull failed. A
  // piece with bytes is one of those held until it is sent or dropped.
  void Pulled(const std::shared_ptr<Streaming>& st, const std::shared_ptr<std::string>& buf, size_t got) {
    auto drop = [&] {
      if (got > 0) st->held.fetch_sub(1);
    };
    if (st->over || st->failed) return drop();
    if (got > kPiece || (st->declared >= 0 && st->sent + static_cast<int64_t>(got) > st->declared)) {
      drop();
      return FailAfterSent(st);
    }
    if (got == 0) {
      st->eof = true;
      if (st->writing == 0) CompleteStream(st);
      return;
    }
    st->sent += static_cast<int64_t>(got);
    size_t off = kFrameRoom, len = got;
    if (st->chunked) {
      const std::string size_line = fmt::format("{:x}\r\n", got);
      off -= size_line.size();
      std::memcpy(buf->data() + off, size_line.data(), size_line.size());
      std::memcpy(buf->data() + kFrameRoom + got, "\r\n", 2);
      len = size_line.size() + got + 2;
    }
    SendPiece(st, buf, off, len, true);
  }

  // The next piece of a body in memory, on the strand like Pulled.
  void SendResident(const std::shared_ptr<Streaming>& st) {
    const std::shared_ptr<const std::string> text = st->resident;
    const size_t at = st->resident_at;
    const size_t got = std::min(kResidentPiece, text->size() - at);
    if (got == 0) {
      st->eof = true;
      if (st->writing == 0) CompleteStream(st);
      return;
    }
    if (st->declared >= 0 && st->sent + static_cast<int64_t>(got) > st->declared) return FailStream(st);
    st->sent += static_cast<int64_t>(got);
    st->resident_at += got;
    SendPiece(st, text, at, got, false);
  }

  // Queues bytes of the body (a pulled piece, or one of a body in memory); once they are out, the
  // next piece may come.
  void SendPiece(const std::shared_ptr<Streaming>& st, std::shared_ptr<const std::string> bytes, size_t off,
                 size_t len, bool pulled) {
    ++st->writing;
    if (!pulled) ++st->resident_out;
    Owe(len);
    auto self = this->shared_from_this();
    Enqueue(OutItem{std::move(bytes), off, len, [self, st, pulled](beast::error_code ec) {
                      --st->writing;
                      if (pulled) {
                        st->held.fetch_sub(1);
                      } else {
                        --st->resident_out;
                      }
                      if (st->over) return;
                      if (ec) return self->FailStream(st);
                      if (st->failed) {
                        if (st->writing == 0) self->FailStream(st);
                        return;
                      }
                      if (st->eof) {
                        if (st->writing == 0) self->CompleteStream(st);
                        return;
                      }
                      self->PullNext(st);
                    }});
  }

  // The pieces pulled before a failure still go out (they are what the client was sent before it
  // failed); then the transfer is cut.
  void FailAfterSent(const std::shared_ptr<Streaming>& st) {
    st->failed = true;
    st->stop.store(true);
    if (st->writing == 0) FailStream(st);
  }

  void CompleteStream(const std::shared_ptr<Streaming>& st) {
    // A body shorter than its declared length is a cut transfer, not a whole one.
    if (st->declared >= 0 && st->sent != st->declared) return FailStream(st);
    const bool keep = st->keep;
    const bool chunked = st->chunked;
    EndStream(st);
    if (!chunked) return AfterAnswer(keep);
    static const std::string kLastChunk = "0\r\n\r\n";
    Owe(kLastChunk.size());
    auto self = this->shared_from_this();
    Enqueue(OutItem{std::make_shared<std::string>(kLastChunk), 0, kLastChunk.size(),
                    [self, keep](beast::error_code ec) {
                      if (ec) self->CloseNow();
                      self->AfterAnswer(keep && !ec);
                    }});
  }

  // What was sent stays sent; the connection closes without the final chunk.
  void FailStream(const std::shared_ptr<Streaming>& st) {
    EndStream(st);
    AfterAnswer(false);
  }

  // The body is over (whole or not): the request's context ends, which stops what the source runs
  // under it, and the source goes to a handler thread unless a pull still holds it.
  void EndStream(const std::shared_ptr<Streaming>& st) {
    if (st->over) return;
    st->over = true;
    st->stop.store(true);
    st->resident.reset();
    if (streaming_ == st) streaming_.reset();
    if (exchange_ctx_) exchange_ctx_->Cancel();
    if (!st->pulling) ReleaseSource(st);
  }

  void ReleaseSource(const std::shared_ptr<Streaming>& st) {
    if (!st->src) return;
    std::function<void()> job = [src = std::move(st->src)]() mutable { src.reset(); };
    st->src = nullptr;
    (void)srv_->pool.TrySubmit(job, true);
  }

  void ReadRequest() {
    if (closed_) return;
    if (srv_->shutting_down) return CloseNow();
    idle_ = true;
    read_deadline_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    auto self = this->shared_from_this();
    auto& low = low_;
    if (!first_ && buf_.size() == 0) {
      // A kept-alive connection waits up to the idle time for the first byte of its next request.
      low.expires_after(srv_->opts.idle_timeout);
      io_->async_read_some(buf_.prepare(4096), IoDone([self](beast::error_code ec, size_t n) {
                             self->buf_.commit(n);
                             if (ec) return self->CloseNow();
                             self->ReadHeader();
                           }));
      return;
    }
    ReadHeader();
  }

  void ReadHeader() {
    low_.expires_after(srv_->opts.read_header_timeout);
    scan_line_ = 0;
    scan_first_line_ = true;
    ContinueHeader();
  }

  // The header is read and checked as raw text before the parser sees it: the parser would join
  // folded lines and has no limit per field.
  void ContinueHeader() {
    switch (ScanHeader()) {
      case HeaderScan::kComplete: {
        beast::error_code ec;
        parser_->eager(false);
        size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
        return OnHeader(ec);
      }
      case HeaderScan::kFolded:
        return Refuse(400, "obsolete line folding is not accepted");
      case HeaderScan::kTooLarge:
        return Refuse(431, "");
      case HeaderScan::kNeedMore:
        break;
    }
    auto self = this->shared_from_this();
    // Sized like the parser's own reads: small while little has come, so a slow header costs little.
    io_->async_read_some(buf_.prepare(beast::read_size(buf_, 16384)),
                         IoDone([self](beast::error_code ec, size_t n) {
                           self->buf_.commit(n);
                           if (ec) return self->CloseNow();
                           self->ContinueHeader();
                         }));
  }

  enum class HeaderScan { kNeedMore, kComplete, kFolded, kTooLarge };

  // Walks the buffered lines from where the last scan stopped.
  HeaderScan ScanHeader() {
    auto data = buf_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    const size_t max_header = srv_->opts.max_header_bytes;
    const size_t max_field = srv_->opts.max_field_bytes;
    while (true) {
      size_t eol = text.find("\r\n", scan_line_);
      if (eol == std::string_view::npos) {
        if (text.size() - scan_line_ > max_field || text.size() > max_header) return HeaderScan::kTooLarge;
        return HeaderScan::kNeedMore;
      }
      if (eol - scan_line_ > max_field || eol + 2 > max_header) return HeaderScan::kTooLarge;
      if (scan_first_line_) {
        // Empty lines before the request line are ignored (the parser skips them as well).
        if (eol != scan_line_) scan_first_line_ = false;
      } else if (eol == scan_line_) {
        return HeaderScan::kComplete;
      } else if (text[scan_line_] == ' ' || text[scan_line_] == '\t') {
        return HeaderScan::kFolded;
      }
      scan_line_ = eol + 2;
    }
  }

  void BadRequest() { Refuse(400, ""); }

  // An answer from the connection itself (no handler ran), after which the connection closes.
  void Refuse(int code, std::string_view message, std::string_view extra = {}) {
    idle_ = false;
    prereading_ = false;
    handler_running_ = false;
    std::string().swap(prebody_);
    prebody_charge_.Release();
    auto self = this->shared_from_this();
    auto answer = std::make_shared<std::string>(RefusalText(code, message, extra));
    SetWriteExpiry();
    low_.expires_after(std::chrono::seconds(5));
    asio::async_write(*io_, asio::const_buffer(answer->data(), answer->size()),
                      IoDone([self, answer](beast::error_code, size_t) { self->CloseAfterAnswer(); }));
  }

  static std::string RefusalText(int code, std::string_view message, std::string_view extra = {}) {
    std::string body = message.empty() ? fmt::format("{} {}", code, StatusText(code)) : std::string(message);
    body += "\n";
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
        code, StatusText(code), extra, body.size(), body);
  }

  static bool HasCtl(std::string_view s) {
    for (unsigned char c : s) {
      if (c < 0x20 && c != '\t') return true;
      if (c == 0x7f) return true;
    }
    return false;
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == ssl::error::stream_truncated || ec == http::error::partial_message) {
        return CloseNow();
      }
      return BadRequest();
    }
    first_ = false;
    auto& msg = parser_->get();
    auto req = std::make_unique<Request>();
    req->method = std::string(msg.method_string());
    if (req->method.empty() || HasCtl(req->method)) return BadRequest();
    std::string_view target = msg.target();
    if (HasCtl(target) || target.find(' ') != std::string_view::npos) return BadRequest();
    if (msg.version() == 11) {
      req->proto = "HTTP/1.1";
    } else if (msg.version() == 10) {
      req->proto = "HTTP/1.0";
    } else {
      return BadRequest();
    }
    std::string host_from_target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      std::string_view rest = target.substr(target.find("://") + 3);
      size_t slash = rest.find('/');
      host_from_target = rest.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    if (target == "*") {
      if (req->method != "OPTIONS") return BadRequest();
      req->url.path = req->url.raw_path = "*";
    } else {
      if (target.empty() || target.front() != '/') return BadRequest();
      size_t q = target.find('?');
      req->url.raw_path = target.substr(0, q);
      if (q != std::string_view::npos) req->url.raw_query = target.substr(q + 1);
      auto path = Unescape(req->url.raw_path);
      if (!path || path->find('\0') != std::string::npos) return BadRequest();
      req->url.path = std::move(*path);
    }
    for (const auto& f : msg) {
      std::string_view name = f.name_string();
      std::string_view value = f.value();
      if (HasCtl(name) || HasCtl(value)) return BadRequest();
      req->header.Add(name, std::string(value));
    }
    // Transfer codings: chunked alone is understood. Another coding before it cannot be undone
    // here (501); a request whose last coding is not chunked has no length that can be known (400).
    if (auto te = req->header.Values("Transfer-Encoding"); !te.empty()) {
      std::vector<std::string> codings;
      for (const auto& line : te) {
        size_t at = 0;
        while (at <= line.size()) {
          size_t comma = line.find(',', at);
          std::string_view part =
              std::string_view(line).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
          while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
          while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
          if (!part.empty()) codings.emplace_back(part);
          if (comma == std::string::npos) break;
          at = comma + 1;
        }
      }
      if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return BadRequest();
      if (codings.size() > 1)
        return Refuse(501, fmt::format("transfer coding {} is not supported", base::Quote(codings.front())));
    }
    auto hosts = req->header.Values("Host");
    if (hosts.size() > 1) return BadRequest();
    if (hosts.empty() && msg.version() == 11 && host_from_target.empty()) return BadRequest();
    req->host = !host_from_target.empty() ? host_from_target : (hosts.empty() ? "" : hosts[0]);
    if (parser_->chunked()) {
      req->content_length = -1;
    } else if (auto cl = parser_->content_length()) {
      req->content_length = static_cast<int64_t>(*cl);
    } else {
      req->content_length = 0;
    }
    req->remote_addr = remote_;
    req->tls = tls_ != nullptr;

    // A body the request may never carry is refused before any of it is read (and before a client
    // that asked is told to go on).
    body_limit_ = srv_->opts.body_limits ? srv_->opts.body_limits(*req) : BodyLimit{};
    if (body_limit_.max < 0) body_limit_ = BodyLimit{};
    if (body_limit_.refuse && req->content_length > body_limit_.max) return TooLarge();

    keep_alive_ = msg.version() == 11 && msg.keep_alive();
    websocket_request_ = false;
    for (std::string v : req->header.Values("Upgrade")) {
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
      if (v.find("websocket") != std::string::npos) websocket_request_ = true;
    }
    expect_continue_ = msg.version() == 11 &&
                       beast::iequals(std::string_view(msg[http::field::expect]), "100-continue") &&
                       !parser_->is_done();
    idle_ = false;
    pending_ = std::move(req);
    prebody_.clear();
    if (parser_->is_done()) return Dispatch();
    // The first part of the body (all of a small one) arrives here, without a worker: a client that
    // sends slowly holds a connection, never a thread.
    if (expect_continue_) {
      expect_continue_ = false;
      auto self = this->shared_from_this();
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetWriteExpiry();
      asio::async_write(*io_, asio::const_buffer(kContinue.data(), kContinue.size()),
                        IoDone([self](beast::error_code ec, size_t) {
                          if (ec) return self->CloseNow();
                          self->StartPreread();
                        }));
      return;
    }
    StartPreread();
  }

  // Body reads run under a timer of their own rather than the stream's expiry, which would close
  // the connection: when the time is up the read is cancelled and the connection can still carry
  // the answer (408 here, or whatever the handler answers).
  void ArmBodyTimer(SteadyTime t) {
    low_.expires_never();
    body_timed_out_ = false;
    auto self = this->shared_from_this();
    body_timer_.expires_at(t);
    body_timer_.async_wait(TimerDone([self](beast::error_code ec) {
      if (ec) return;
      self->body_timed_out_ = true;
      beast::error_code ignored;
      self->low_.socket().cancel(ignored);
    }));
  }
  beast::error_code BodyReadDone(beast::error_code ec) {
    body_timer_.cancel();
    if (body_timed_out_ && (!ec || ec == asio::error::operation_aborted || ec == http::error::need_buffer)) {
      body_timed_out_ = false;
      if (ec) return beast::error::timeout;
    }
    return ec;
  }

  // The pace of a body (strand state): the slack left, and when the wait of the read in flight began.
  SteadyTime PaceDeadline() {
    pace_since_ = std::chrono::steady_clock::now();
    return pace_since_ + pace_slack_;
  }
  void PaceGot(size_t n) {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration grace = srv_->opts.body_timeout;
    pace_slack_ -= now - pace_since_;
    pace_since_ = now;
    if (const size_t rate = srv_->opts.min_body_rate; rate > 0) {
      pace_slack_ +=
          std::chrono::nanoseconds(static_cast<int64_t>(n) * 1'000'000'000 / static_cast<int64_t>(rate));
    } else if (n > 0) {
      pace_slack_ = grace;
    }
    pace_slack_ = std::min(pace_slack_, grace);
  }

  void TooLarge() {
    Refuse(413, fmt::format("the request body is larger than the {} bytes this request may carry",
                            body_limit_.max));
  }

  void StartPreread() {
    prereading_ = true;
    pace_slack_ = srv_->opts.body_timeout;
    prebody_len_ = 0;
    prebody_charge_ = BufferCharge(&srv_->buffered);
    // A body whose limit is within what is read whole is read here up to one byte past the limit
    // (which tells a body that is too long); any other one up to the pre-read.
    const size_t preread = std::max<size_t>(1, srv_->opts.max_preread_bytes);
    const int64_t max = body_limit_.max;
    if (max >= 0 && static_cast<uint64_t>(max) <= srv_->opts.max_buffered_body) {
      preread_cap_ = static_cast<size_t>(max) + 1;
    } else {
      preread_cap_ = preread;
      if (max >= 0) preread_cap_ = std::min(preread_cap_, static_cast<size_t>(max) + 1);
    }
    Preread();
  }

  void Preread() {
    if (closed_) return;
    if (body_limit_.refuse && prebody_len_ > static_cast<size_t>(body_limit_.max)) return TooLarge();
    if (parser_->is_done() || prebody_len_ >= preread_cap_) {
      prebody_.resize(prebody_len_);
      return Dispatch();
    }
    // The buffer grows with what arrives (doubling from 4 KiB), so that a connection that trickles
    // a few bytes holds a few KiB, not the whole read-ahead; beyond the pre-read it takes room in
    // the server's total, and a body that finds none is turned away rather than left waiting.
    size_t grow = std::min(preread_cap_ - prebody_len_, std::max<size_t>(4096, prebody_len_));
    if (pending_->content_length > 0)
      grow = std::min(grow, static_cast<size_t>(pending_->content_length) - prebody_len_);
    const size_t free_part = srv_->opts.max_preread_bytes;
    const size_t want = prebody_len_ + grow;
    if (want > prebody_.size()) {
      const size_t charge = std::max(want, free_part) - std::max(prebody_.size(), free_part);
      if (charge > 0 && !prebody_charge_.TryAdd(charge, srv_->opts.max_buffered_body_bytes)) {
        prebody_charge_.Release();
        return Refuse(503, "the server is busy — try again in a moment", "Retry-After: 1\r\n");
      }
      prebody_.resize(want);
    }
    auto self = this->shared_from_this();
    ArmBodyTimer(PaceDeadline());
    auto& body = parser_->get().body();
    body.data = prebody_.data() + prebody_len_;
    body.size = prebody_.size() - prebody_len_;
    http::async_read_some(*io_, buf_, *parser_, IoDone([self](beast::error_code ec, size_t) {
      ec = self->BodyReadDone(ec);
      auto& b = self->parser_->get().body();
      const size_t before = self->prebody_len_;
      self->prebody_len_ = self->prebody_.size() - b.size;
      self->PaceGot(self->prebody_len_ - before);
      b.data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == beast::error::timeout) return self->Refuse(408, "the request body did not arrive in time");
      if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == http::error::partial_message || ec == ssl::error::stream_truncated)
          return self->CloseNow();
        return self->BadRequest();
      }
      self->Preread();
    }));
  }

  // Hands the request to a worker once its client address may run one more handler; until then the
  // connection waits (and is watched when the whole body is in).
  void Dispatch() {
    prereading_ = false;
    if (!srv_->TakeHandlerSlot(host_, this->shared_from_this())) {
      awaiting_slot_ = true;
      if (parser_->is_done()) StartWatch();
      return;
    }
    Submit();
  }

  // Hands the request to a worker; a full queue is answered here.
  void Submit() {
    handler_running_ = true;
    auto ctx = base::WithCancel(srv_->base_ctx);
    pending_->SetContext(ctx);
    exchange_ctx_ = ctx;
    auto self = this->shared_from_this();
    bool head = pending_->method == "HEAD";
    std::function<void()> job =
        [self, req = std::shared_ptr<Request>(std::move(pending_)), head, more = !parser_->is_done(),
         ka = keep_alive_, limit = body_limit_.refuse ? body_limit_.max : int64_t{-1},
         pre = std::make_shared<Prebody>(std::move(prebody_), std::move(prebody_charge_))]() mutable {
          self->RunHandler(*req, std::move(*pre), more, limit, head, ka);
        };
    prebody_ = {};
    if (!srv_->pool.TrySubmit(job)) {
      job = nullptr;
      exchange_ctx_.reset();
      ctx->Cancel();
      srv_->ReturnHandlerSlot(host_);
      return Refuse(503, "the server is busy — try again in a moment", "Retry-After: 1\r\n");
    }
    // Posted operations of the handler run after this, so the watch is in place before them.
    if (parser_->is_done()) StartWatch();
  }

  // After the body has been read, a read waits for the client: its end means the client went
  // away, so the request's context ends; bytes of a pipelined next request are kept.
  void BodyDone() {
    if (!watching_ && handler_running_) StartWatch();
  }

  void StartWatch() {
    // A WebSocket upgrade is not watched: the bytes after it belong to the WebSocket.
    if (watching_ || closed_ || hijack_pending_read_ || websocket_request_) return;
    if (buf_.size() > 0) return;
    watching_ = true;
    auto self = this->shared_from_this();
    low_.expires_never();
    io_->async_read_some(buf_.prepare(4096), IoDone([self](beast::error_code ec, size_t n) {
                           self->buf_.commit(n);
                           self->watching_ = false;
                           if (!self->closing_) self->timer_.cancel();
                           if (ec) {
                             if (self->exchange_ctx_) self->exchange_ctx_->Cancel();
                             if (!self->hijacked_) {
                               self->after_watch_ = nullptr;
                               // The answer may still be under way; the writer sees the failure itself.
                               if (!self->handler_running_)
                                 self->CloseNow();
                               else
                                 self->client_gone_ = true;
                               return;
                             }
                           }
                           if (auto next = std::move(self->after_watch_)) {
                             self->after_watch_ = nullptr;
                             next();
                           }
                         }));
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    graceful_close_ = nullptr;
    idle_ = false;
    if (awaiting_slot_) {
      // Nothing reads into the body any more: what was read of it goes now, not at its turn.
      std::string().swap(prebody_);
      prebody_charge_.Release();
      pending_.reset();
    }
    beast::error_code ec;
    auto& sock = low_.socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    low_.close();
    timer_.cancel();
    body_timer_.cancel();
    if (exchange_ctx_) exchange_ctx_->Cancel();
    if (auto st = streaming_) EndStream(st);
    // A closed connection no longer counts, even while a taken-over object still refers to it.
    Unregister();
  }

  void Unregister() {
    if (unregistered_.exchange(true)) return;
    srv_->Unregister(this, host_);
  }

  // Closes the connection when the time passes while a read without a deadline of its own (the
  // watch read) is still pending.
  void ArmTimer(std::chrono::milliseconds d) {
    auto self = this->shared_from_this();
    timer_.expires_after(d);
    timer_.async_wait(TimerDone([self](beast::error_code ec) {
      if (!ec && self->watching_ && !self->handler_running_) self->CloseNow();
    }));
  }

  // Closes after an answer so that the client still reads it: the sending side is shut first and
  // what the client still sends (an unread body) is drained for a moment, then the socket closes.
  void CloseAfterAnswer() {
    if (closed_ || closing_) return;
    closing_ = true;
    beast::error_code ec;
    auto& low = low_;
    low.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    auto self = this->shared_from_this();
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait(TimerDone([self](beast::error_code e) {
      if (!e) self->CloseNow();
    }));
    if (watching_) {
      after_watch_ = [self] { self->Drain(); };
      return;
    }
    Drain();
  }

  void Drain() {
    if (closed_) return;
    auto self = this->shared_from_this();
    auto scratch = std::make_shared<std::array<char, 16384>>();
    low_.expires_never();
    low_.async_read_some(asio::mutable_buffer(scratch->data(), scratch->size()),
                         IoDone([self, scratch](beast::error_code ec, size_t) {
                           if (ec) return self->CloseNow();
                           self->Drain();
                         }));
  }

  // ---- Worker side ----
  class Body;
  class Writer;
  // The body read before a worker took the request, and its room in the server's total.
  struct Prebody {
    std::string bytes;
    BufferCharge charge;
  };
  // more: whether the rest of the body is still to come; limit: the most body bytes, beyond which a
  // read fails with ErrBodyTooLarge (-1: none).
  void RunHandler(Request& r, Prebody pre, bool more, int64_t limit, bool head, bool keep_alive);

  // First: the server state (with its I/O context) goes after the stream and the timers.
  std::shared_ptr<Server::Impl> srv_;
  // One of the two streams; low_ is the TCP stream (of the TLS one), io_ reads and writes.
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> tls_;
  beast::tcp_stream& low_;
  std::unique_ptr<detail::ByteLayer> io_;
  asio::steady_timer timer_{low_.get_executor()};
  asio::steady_timer body_timer_{low_.get_executor()};
  bool body_timed_out_ = false;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string host_;  // the client's address without its port
  std::string remote_;
  // Strand state.
  bool first_ = true;
  bool sniffing_ = false;
  bool prereading_ = false;
  size_t scan_line_ = 0;
  bool scan_first_line_ = true;
  std::unique_ptr<Request> pending_;
  std::string prebody_;
  size_t prebody_len_ = 0;
  size_t preread_cap_ = 0;
  BufferCharge prebody_charge_;
  BodyLimit body_limit_;
  std::chrono::steady_clock::duration pace_slack_{};
  SteadyTime pace_since_{};
  bool awaiting_slot_ = false;
  bool closed_ = false;
  bool closing_ = false;
  bool watching_ = false;
  bool handler_running_ = false;
  bool hijacked_ = false;
  bool hijack_pending_read_ = false;
  bool client_gone_ = false;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool websocket_request_ = false;
  std::atomic<bool> unregistered_{false};
  // Set once the connection is a WebSocket: how a shutting-down server closes it.
  std::function<void()> graceful_close_;
  std::atomic<bool> idle_{false};
  std::optional<SteadyTime> read_deadline_;
  std::function<void()> after_watch_;
  base::ContextPtr exchange_ctx_;
  // The queue of writes (strand state) and what it holds unsent (read by the handler's writer).
  std::deque<OutItem> outq_;
  bool out_busy_ = false;
  std::atomic<size_t> out_pending_{0};
  std::atomic<bool> out_failed_{false};
  std::shared_ptr<Streaming> streaming_;
};

class Session::Body final : public base::ReadCloser {
 public:
  // pre: what the connection read of the body before the handler ran; rest: whether more follows;
  // limit: the most body bytes in all, beyond which a read fails (-1: none).
  Body(std::shared_ptr<Session> s, Prebody pre, bool rest, int64_t limit)
      : s_(std::move(s)),
        pre_(std::move(pre.bytes)),
        charge_(std::move(pre.charge)),
        rest_(rest),
        limit_(limit) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (err_) return base::Fail(*err_);
    if (done_ || buf.empty()) return 0;
    if (pre_at_ < pre_.size()) {
      size_t n = std::min(buf.size(), pre_.size() - pre_at_);
      std::memcpy(buf.data(), pre_.data() + pre_at_, n);
      pre_at_ += n;
      return n;
    }
    if (!rest_) {
      done_ = true;
      return 0;
    }
    // One byte past the limit is enough to tell that the body is too long.
    if (limit_ >= 0) {
      const int64_t room = limit_ + 1 - static_cast<int64_t>(pre_.size()) - streamed_;
      buf = buf.first(static_cast<size_t>(std::clamp<int64_t>(room, 1, static_cast<int64_t>(buf.size()))));
    }
    auto [ec, n] = s_->ReadBody(buf);
    if (ec) {
      err_ = NetError(ec, "read request body");
      return base::Fail(*err_);
    }
    streamed_ += static_cast<int64_t>(n);
    if (limit_ >= 0 && static_cast<int64_t>(pre_.size()) + streamed_ > limit_) {
      err_ = ErrBodyTooLarge();
      return base::Fail(*err_);
    }
    if (n == 0) done_ = true;
    return n;
  }
  base::Status Close() override { return base::Ok(); }
  bool done() const { return done_; }

 private:
  std::shared_ptr<Session> s_;
  std::string pre_;
  BufferCharge charge_;
  size_t pre_at_ = 0;
  bool rest_;
  int64_t limit_;
  int64_t streamed_ = 0;
  bool done_ = false;
  std::optional<base::Error> err_;
};

class Session::Writer final : public ResponseWriter, public detail::CutMarkable {
 public:
  Writer(std::shared_ptr<Session> s, const Request& r, bool head, bool keep_alive)
      : s_(std::move(s)), ctx_(r.Context()), head_(head), keep_(keep_alive), http11_(r.proto == "HTTP/1.1") {}

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    no_body_ = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  using ResponseWriter::Write;
  base::Status Write(std::span<const std::byte> data) override {
    if (hijacked_)
      return base::Fail(base::ErrorKind::kInvalid,
                        "http: response written after the connection was taken over");
    if (stream_)
      return base::Fail(base::ErrorKind::kInvalid, "http: response written after its body was handed over");
    if (!wrote_header_) WriteHeader(200);
    if (err_) return base::Fail(*err_);
    if (no_body_) {
      if (head_) {
        written_ += static_cast<int64_t>(data.size());
        return base::Ok();
      }
      return base::Fail(base::ErrorKind::kInvalid,
                        "http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return base::Fail(base::ErrorKind::kInvalid, "http: wrote more than the declared Content-Length");
    written_ += static_cast<int64_t>(data.size());
    if (data.size() >= kWriteBuffer) {
      // A large write goes out as it is, behind what was buffered (and its chunk header), without
      // being copied into the buffer first.
      std::string head = Compose(false);
      std::string_view tail;
      if (chunked_) {
        head += fmt::format("{:x}\r\n", data.size());
        tail = "\r\n";
      }
      return Send(std::move(head), data, tail);
    }
    buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (buf_.size() >= kWriteBuffer) return Send(false);
    return base::Ok();
  }

  base::Status Flush() override {
    if (hijacked_) return base::Ok();
    if (!wrote_header_) WriteHeader(200);
    return Send(false);
  }

  base::Status SetReadDeadline(std::optional<SteadyTime> t) override {
    s_->SetReadDeadline(t);
    return base::Ok();
  }

  base::Status Stream(std::unique_ptr<BodySource> src) override {
    if (hijacked_)
      return base::Fail(base::ErrorKind::kInvalid,
                        "http: response written after the connection was taken over");
    if (stream_) return base::Fail(base::ErrorKind::kInvalid, "http: the body was handed over already");
    if (!wrote_header_) WriteHeader(200);
    if (err_) return base::Fail(*err_);
    if (no_body_) return base::Ok();
    stream_ = std::move(src);
    return base::Ok();
  }

  base::Result<std::unique_ptr<Conn>> Hijack() override {
    if (header_sent_) return base::Fail(base::ErrorKind::kUnavailable, "http: the answer has already begun");
    hijacked_ = true;
    return s_->Hijack();
  }

  void MarkCut() override { cut_ = true; }
  void Abort() override { aborted_ = true; }

  // Completes the answer once the handler has returned: whether the connection may be kept once
  // the rest of the answer, left in tail for the connection to send, is out. A body handed over
  // comes back in stream, to be sent after the tail.
  bool Finish(bool body_done, std::string& tail, std::shared_ptr<Streaming>& stream) {
    if (hijacked_) return false;
    if (!wrote_header_) WriteHeader(200);
    if (stream_ && !aborted_ && !err_) {
      tail = Compose(false);
      auto st = std::make_shared<Streaming>();
      st->src = std::move(stream_);
      st->chunked = chunked_;
      st->declared = declared_;
      st->sent = written_;
      st->keep = keep_ && !cut_ && body_done && !close_ && (chunked_ || declared_ >= 0);
      stream = std::move(st);
      return stream->keep;
    }
    stream_.reset();
    if (aborted_) {
      // What is buffered goes out, never the final chunk; then the connection is closed.
      if (!err_) tail = Compose(false);
      return false;
    }
    if (!err_) tail = Compose(true);
    if (declared_ >= 0 && written_ < declared_ && !no_body_) return false;
    return keep_ && !err_ && !cut_ && body_done && !close_;
  }

  bool header_sent() const { return header_sent_; }
  bool hijacked() const { return hijacked_; }
  void Reset() {
    stream_.reset();
    header_.Clear();
    buf_.clear();
    wrote_header_ = false;
    declared_ = -1;
    written_ = 0;
  }

 private:
  base::Status Send(bool final) {
    std::string out = Compose(final);
    if (out.empty()) return base::Ok();
    return Send(std::move(out), {}, {});
  }

  // Hands head, body and tail to the connection in one piece; waits for the client only when the
  // connection or the server already holds too much that is unsent.
  base::Status Send(std::string head, std::span<const std::byte> body, std::string_view tail) {
    if (s_->OutFailed()) return Failed(asio::error::broken_pipe);
    auto bytes = std::make_shared<std::string>(std::move(head));
    bytes->append(reinterpret_cast<const char*>(body.data()), body.size());
    bytes->append(tail);
    const bool wait = s_->MustWait(bytes->size());
    if (auto ec = s_->QueueWrite(std::move(bytes), wait)) return Failed(ec);
    return base::Ok();
  }
  base::Status Failed(beast::error_code ec) {
    err_ = NetError(ec, "write response");
    ctx_->Cancel();
    return base::Fail(*err_);
  }

  // The bytes that go out now: the status line and header when not yet sent, then what is
  // buffered (as a chunk when chunked), and the last chunk when final.
  std::string Compose(bool final) {
    std::string out;
    if (!header_sent_) {
      if (final && declared_ < 0 && !chunked_) {
        if (!no_body_ || (head_ && written_ > 0)) {
          declared_ = head_ ? written_ : static_cast<int64_t>(buf_.size());
          if (!(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304)
            header_.Set("Content-Length", std::to_string(declared_));
        }
      } else if (declared_ < 0 && !no_body_) {
        if (http11_) {
          chunked_ = true;
        } else {
          keep_ = false;
        }
      }
      std::string conn = header_.Get("Connection");
      if (beast::iequals(conn, "close")) close_ = true;
      out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
      for (const auto& [k, v] : header_.fields()) {
        if (beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Connection")) continue;
        if ((status_ == 204 || status_ == 304 || status_ < 200) && beast::iequals(k, "Content-Length"))
          continue;
        out += k;
        out += ": ";
        for (char c : v) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
        out += "\r\n";
      }
      if (!header_.Has("Date")) {
        out += "Date: ";
        out += HttpDateNow();
        out += "\r\n";
      }
      if (chunked_) out += "Transfer-Encoding: chunked\r\n";
      bool keep_possible = keep_ && !close_ && !cut_ && !s_->srv_->shutting_down;
      if (!keep_possible) out += "Connection: close\r\n";
      out += "\r\n";
      header_sent_ = true;
    }
    if (!buf_.empty() && !no_body_) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", buf_.size());
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
    }
    buf_.clear();
    if (final && chunked_) out += "0\r\n\r\n";
    return out;
  }

  std::shared_ptr<Session> s_;
  base::ContextPtr ctx_;
  HeaderMap header_;
  std::string buf_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool no_body_ = false;
  bool head_;
  bool keep_;
  bool http11_;
  bool close_ = false;
  bool cut_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::optional<base::Error> err_;
  std::unique_ptr<BodySource> stream_;
};

void Session::RunHandler(Request& r, Prebody pre, bool more, int64_t limit, bool head, bool keep_alive) {
  auto self = this->shared_from_this();
  auto body = std::make_unique<Body>(self, std::move(pre), more, limit);
  Body* body_ptr = body.get();
  r.SetBody(std::move(body));
  Writer w(self, r, head, keep_alive);
  base::ContextPtr ctx = r.Context();
  // A request context that ends early (server closing) stops what the handler waits for.
  std::weak_ptr<Session> weak = self;
  auto cb = ctx->OnDone([weak] {
    if (auto s = weak.lock()) {
      s->srv_->gate->Post(s->low_.get_executor(), [s] {
        if (s->handler_running_ && !s->hijacked_) s->CloseNow();
      });
    }
  });
  std::string failure;
  try {
    srv_->handler(w, r);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  ctx->RemoveOnDone(cb);
  if (!failure.empty()) {
    // The path as the client sent it: a decoded one could hold any byte the client chose.
    srv_->Log(fmt::format("panic serving {} {} {}: {}", remote_, LogSafe(r.method), LogSafe(r.url.raw_path),
                          failure));
    if (!w.header_sent() && !w.hijacked()) {
      w.Reset();
      Error(w, "Internal Server Error", 500);
    }
  }
  // Whether the body was read to its end: only then can the next request follow on this connection.
  bool body_done = body_ptr->done() || !more || r.content_length == 0;
  std::string tail;
  std::shared_ptr<Streaming> stream;
  bool keep = w.Finish(body_done, tail, stream);
  // A streamed body keeps the request's context until it has ended.
  if (!stream) ctx->Cancel();
  srv_->ReturnHandlerSlot(host_);
  Finished(keep, std::move(tail), std::move(stream));
}

base::Result<tcp::endpoint> ResolveListen(asio::io_context& ioc, const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return base::Fail(base::ErrorKind::kInvalid, "listen tcp {}: address {}: missing port in address", addr,
                      addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || !end || *end != '\0' || p < 0 || p > 65535)
    return base::Fail(base::ErrorKind::kInvalid, "listen tcp {}: invalid port {}", addr, base::Quote(port));
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(p));
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<uint16_t>(p));
  tcp::resolver res(ioc);
  auto results = res.resolve(host, port, ec);
  if (ec || results.empty())
    return base::Fail(base::ErrorKind::kInvalid, "listen tcp {}: lookup {}: {}", addr, host,
                      ec ? ec.message() : "no such host");
  return results.begin()->endpoint();
}

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (shutting_down || !acceptor.is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and similar: wait a moment instead of spinning.
    Log(fmt::format("accept error: {}; retrying in 100ms", ec.message()));
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](beast::error_code e) {
      if (!e) Accept();
    });
    return;
  }
  beast::error_code ep_ec;
  auto ep = socket.remote_endpoint(ep_ec);
  std::string remote = ep_ec ? std::string() : FormatEndpoint(ep);
  std::string host = remote.substr(0, remote.rfind(':'));
  if (session_count >= opts.max_connections || !AdmitAddr(host)) {
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto me = self.lock();
    std::make_shared<Session>(me, std::move(host), std::move(remote), std::move(socket),
                              tls ? &*tls : nullptr)
        ->Start();
  }
  Accept();
}

void Server::Impl::StopIo() {
  work.reset();
  ioc.stop();
  for (auto& t : io_threads) {
    if (t.joinable()) t.join();
  }
  io_threads.clear();
  // From now on nothing new reaches the I/O context; what was handed over before (the closes of
  // Close, an operation of a taken-over connection) runs here, so that no caller waits for it in
  // vain. Objects that outlive the server keep this state alive and fail as closed.
  gate->Kill();
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
}

namespace {
// What WithBodyLimits makes: the handler, and the limits that the server takes from it.
struct LimitedHandler {
  Handler inner;
  BodyLimits limits;
  void operator()(ResponseWriter& w, Request& r) const { inner(w, r); }
};
}  // namespace

Handler WithBodyLimits(Handler h, BodyLimits limits) {
  return LimitedHandler{std::move(h), std::move(limits)};
}

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->self = impl_;
  impl_->opts = std::move(options);
  impl_->handler = std::move(handler);
  if (!impl_->opts.body_limits)
    if (const auto* limited = impl_->handler.target<LimitedHandler>())
      impl_->opts.body_limits = limited->limits;
  impl_->base_ctx =
      base::WithCancel(impl_->opts.base_context ? impl_->opts.base_context : base::Background());
  if (impl_->opts.io_threads < 1) impl_->opts.io_threads = 1;
  impl_->pool.Configure(impl_->opts.max_workers, impl_->opts.max_queued_requests,
                        impl_->opts.worker_idle_timeout);
}

Server::~Server() {
  Close();
  // Handlers finish first (their pending I/O fails once the sockets are closed), then the I/O threads.
  impl_->pool.Stop();
  impl_->StopIo();
  // Connections still waiting for a handler of their address hold the server's state.
  {
    std::map<std::string, Impl::AddrRun, std::less<>> waiting;
    {
      std::lock_guard lk(impl_->run_mu);
      waiting.swap(impl_->runs);
    }
  }
  // What the handler holds goes with the server, not with the last taken-over connection.
  impl_->handler = nullptr;
}

base::Status Server::Listen() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.listening) return base::Ok();
  }
  const auto& o = s.opts;
  if (o.tls_cert_file.empty() != o.tls_key_file.empty())
    return base::Fail(base::ErrorKind::kInvalid, "TLS needs both a certificate file and a key file");
  if (!o.tls_cert_file.empty()) {
    try {
      ssl::context ctx(ssl::context::tls_server);
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      ctx.use_certificate_chain_file(o.tls_cert_file);
      ctx.use_private_key_file(o.tls_key_file, ssl::context::pem);
      if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        return base::Fail(base::ErrorKind::kInvalid, "tls: private key does not match public key");
      s.tls.emplace(std::move(ctx));
    } catch (const std::exception& e) {
      return base::Fail(base::ErrorKind::kInvalid, "loading the TLS certificate {} and key {}: {}",
                        o.tls_cert_file, o.tls_key_file, e.what());
    }
  }
  auto ep = BRV_TRY(ResolveListen(s.ioc, o.addr));
  beast::error_code ec;
  s.acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  std::string op = "bind";
  if (!ec) {
    op = "listen";
    s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return base::Fail(base::ErrorKind::kUnavailable, "listen tcp {}: {}: {}", o.addr, op, ec.message());
  }
  auto local = s.acceptor.local_endpoint(ec);
  std::lock_guard lk(s.mu);
  s.bound_addr = ec ? o.addr : FormatEndpoint(local);
  s.listening = true;
  return base::Ok();
}

std::string Server::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound_addr;
}

base::Status Server::Serve() {
  BRV_TRY(Listen());
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopped) return base::Ok();
    if (!s.io_threads.empty())
      return base::Fail(base::ErrorKind::kConflict, "http: the server is already serving");
    s.work.emplace(s.ioc.get_executor());
    asio::post(s.ioc, [&s] { s.Accept(); });
    for (int i = 0; i < s.opts.io_threads; ++i) {
      s.io_threads.emplace_back([&s] {
        while (true) {
          try {
            s.ioc.run();
            return;
          } catch (const std::exception& e) {
            s.Log(fmt::format("connection handler failed: {}", e.what()));
          }
        }
      });
    }
  }
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.stopped; });
  return base::Ok();
}

base::Status Server::Shutdown(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  s.shutting_down = true;
  {
    std::lock_guard lk(s.mu);
    s.stopped = true;
    s.cv.notify_all();
  }
  // The acceptor belongs to the I/O threads; close it there (or here when they never ran).
  std::promise<void> closed;
  auto fut = closed.get_future();
  bool running;
  {
    std::lock_guard lk(s.mu);
    running = !s.io_threads.empty();
  }
  if (running) {
    asio::post(s.ioc, [&s, &closed] {
      beast::error_code ec;
      s.acceptor.close(ec);
      s.accept_retry.cancel();
      closed.set_value();
    });
    fut.wait();
  } else {
    beast::error_code ec;
    s.acceptor.close(ec);
  }
  std::unique_lock lk(s.mu);
  while (true) {
    lk.unlock();
    s.ForEachSession([](SessionBase& sess) { sess.CloseIfIdle(); });
    lk.lock();
    if (s.sessions.empty()) return base::Ok();
    if (s.cv.wait_until(lk,
                        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
                        [&] { return s.sessions.empty(); }))
      return base::Ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  lk.unlock();
  s.base_ctx->Cancel();
  s.ForEachSession([](SessionBase& sess) { sess.ForceClose(); });
  lk.lock();
  s.cv.wait_for(lk, std::chrono::seconds(1), [&] { return s.sessions.empty(); });
  return base::Fail(base::ErrorKind::kDeadline, "http: shutdown: requests still running after {}ms",
                    timeout.count());
}

void Server::Close() {
  Impl& s = *impl_;
  s.shutting_down = true;
  bool running;
  {
    std::lock_guard lk(s.mu);
    s.stopped = true;
    s.cv.notify_all();
    running = !s.io_threads.empty();
  }
  if (running) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(s.ioc, [&s, &done] {
      beast::error_code ec;
      s.acceptor.close(ec);
      s.accept_retry.cancel();
      done.set_value();
    });
    fut.wait();
  } else {
    beast::error_code ec;
    s.acceptor.close(ec);
  }
  s.base_ctx->Cancel();
  s.ForEachSession([](SessionBase& sess) { sess.ForceClose(); });
}

namespace {
// Whether a comma-separated header field has the token (letter case aside).
bool HeaderHasToken(const HeaderMap& h, std::string_view name, std::string_view token) {
  for (const auto& line : h.Values(name)) {
    size_t at = 0;
    while (at <= line.size()) {
      size_t comma = line.find(',', at);
      std::string_view part =
          std::string_view(line).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (beast::iequals(part, token)) return true;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return false;
}

// A Sec-WebSocket-Key: the base64 form of 16 bytes.
bool ValidWebSocketKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}
}  // namespace

base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r) {
  std::string key = r.header.Get("Sec-WebSocket-Key");
  bool valid = r.method == "GET" && HeaderHasToken(r.header, "Upgrade", "websocket") &&
               HeaderHasToken(r.header, "Connection", "upgrade") &&
               r.header.Get("Sec-WebSocket-Version") == "13" && ValidWebSocketKey(key);
  if (!valid) {
    // The version this side speaks, for a client that offered another one.
    w.Header().Set("Sec-WebSocket-Version", "13");
    Error(w, "websocket: not an upgrade request", 400);
    return base::Fail(base::ErrorKind::kInvalid, "websocket: not an upgrade request");
  }
  auto conn = BRV_TRY(w.Hijack());
  auto* up = dynamic_cast<detail::WSUpgradable*>(conn.get());
  if (up == nullptr)
    return base::Fail(base::ErrorKind::kUnavailable, "websocket: this connection cannot be upgraded");
  return up->UpgradeToWebSocket(key);
}

size_t Server::ConnectionCount() const { return impl_->session_count; }

size_t Server::WorkerCount() const { return impl_->pool.Threads(); }

size_t Server::QueuedRequests() const { return impl_->pool.Queued(); }

}  // namespace brevane::httpx
