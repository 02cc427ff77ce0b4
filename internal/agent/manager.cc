// The server's side of remote agents: control sessions, the pairing of orders with the stream
// connections the agents open for them, forwarded local ports, holds and disconnection.
//
// Threads: a session reads on the HTTP server's I/O threads (WebSocket::Start); its callbacks only
// decode, update the tables and hand anything that blocks (registration with its "welcome" and
// hook calls, pings) to the control pool. One timer thread pings every session. A forwarded
// port accepts on the httpx I/O pool and sets each connection up on the setup pool (the request
// waits up to 20 s for the agent); the connection then runs under httpx::Splice with no thread.
// Lock: `mu` guards every table and is never held across a network write, a hook call or a wait
// other than the condition waits below.

#include <sys/random.h>

#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/pool.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/websocket.h"
#include "internal/tunnel/tunnel.h"

namespace brevane::agent {

const base::Error& ErrOffline() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kUnavailable, "the agent is offline");
  return e;
}

const base::Error& ErrRestart() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kCanceled, "the agent restarts into another version");
  return e;
}

StreamConn::~StreamConn() { Close(); }

void StreamConn::Close() {
  if (closed_.exchange(true)) return;
  if (ws_) ws_->Close();
  if (on_close_) on_close_();
}

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kReadTimeout = std::chrono::seconds(80);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kOpenTimeout = std::chrono::seconds(20);
// A replaced session younger than this is worth a word (see registerSession).
constexpr auto kReplacedYoung = std::chrono::minutes(3);

std::string randomID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id.push_back(hex[c >> 4]);
    id.push_back(hex[c & 15]);
  }
  return id;
}

// The bearer token of a request: the text after the exact prefix "Bearer ", trimmed.
std::string bearerToken(const httpx::Request& r) {
  std::string h = r.header.Get("Authorization");
  if (h.size() < 7 || h.compare(0, 7, "Bearer ") != 0) return "";
  std::string_view t(h);
  t.remove_prefix(7);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return std::string(t);
}

struct Session {
  int64_t agent_id = 0;
  uint64_t handshake_gen = 0;
  std::string remote_addr;
  std::shared_ptr<httpx::WebSocket> ws;
  std::atomic<bool> hello_seen{false};
  std::atomic<bool> refused{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> ping_busy{false};
  // A "ping" could not be written in time: the agent stopped taking what is sent.
  std::atomic<bool> ping_failed{false};
  // Under the manager's mu.
  Info info;

  void Close() {
    if (!closed.exchange(true)) ws->Close();
  }
  base::Status Send(const Message& m) { return ws->Send(Encode(m), false); }
};

struct Pending {
  int64_t agent_id = 0;
  std::shared_ptr<Session> session;
  // Under the manager's mu.
  std::shared_ptr<httpx::WebSocket> conn;
  std::optional<base::Error> fail;
  bool offline = false;
  bool gone = false;
  std::condition_variable cv;
};

struct LocalPort {
  int64_t agent_id = 0;
  Target target;
  std::unique_ptr<httpx::Listener> ln;
  int port = 0;
};

// A forwarded connection in progress: its stream socket to the agent and the database client's
// connection, which is reset (not closed) when the agent has gone silent.
struct Forwarded {
  std::shared_ptr<httpx::WebSocket> ws;
  std::shared_ptr<httpx::Stream> client;
};

struct HoldEntry {
  std::shared_ptr<Session> session;
  SteadyClock::time_point until;
};

}  // namespace

struct Manager::Impl : std::enable_shared_from_this<Impl> {
  Manager* owner = nullptr;  // null once the manager is destroyed; under mu
  int hook_calls = 0;        // calls into owner's hooks under way; under mu
  std::condition_variable hooks_cv;

  mutable std::mutex mu;
  std::map<int64_t, std::shared_ptr<Session>> sessions;
  std::map<int64_t, uint64_t> gen;
  std::map<std::string, std::shared_ptr<LocalPort>> tunnels;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  // Forwarded connections in progress, per agent: closed by Disconnect, reset when the agent
  // stops answering.
  std::map<int64_t, std::set<std::shared_ptr<Forwarded>>> forwarded;
  // When each agent's forwarded connections were last cut because it stopped answering.
  std::map<int64_t, Clock::time_point> lost;
  SteadyClock::duration read_timeout = kReadTimeout;
  // Stream connections handed to Request callers (folder operations, physical backups).
  std::map<int64_t, std::set<httpx::WebSocket*>> active;
  std::map<int64_t, HoldEntry> holds;
  std::condition_variable holds_cv;
  bool closed = false;

  WorkPool control{8, 1 << 14};
  WorkPool setup{16, 4096};

  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool timer_stop = false;
  std::thread timer;

  // Runs f with the manager while it exists; the destructor waits for such calls to end.
  template <class F>
  void withOwner(F&& f) {
    Manager* m;
    {
      std::lock_guard lk(mu);
      m = owner;
      if (!m) return;
      ++hook_calls;
    }
    try {
      f(*m);
    } catch (...) {
      // A hook that throws is the hook's fault; the session goes on.
    }
    std::lock_guard lk(mu);
    if (--hook_calls == 0) hooks_cv.notify_all();
  }

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    std::string line = fmt::format(f, std::forward<Args>(args)...);
    withOwner([&](Manager& m) {
      if (m.logf) m.logf(line);
    });
  }

  // ---- control sessions ----

  void onMessage(const std::shared_ptr<Session>& s, httpx::WSMessage&& msg);
  void onEnd(const std::shared_ptr<Session>& s, const base::Error& why);
  void registerSession(const std::shared_ptr<Session>& s);
  void failPendingOfLocked(const std::shared_ptr<Session>& s);
  void pingAll();
  void timerLoop(SteadyClock::duration every);

  // ---- requests and forwarded connections ----

  void await(int64_t agent_id);
  base::Result<std::shared_ptr<httpx::WebSocket>> request(int64_t agent_id, Message order);
  void forward(const std::shared_ptr<LocalPort>& lp, std::unique_ptr<httpx::Stream> conn);

  void disconnect(int64_t agent_id);
};

void Manager::Impl::failPendingOfLocked(const std::shared_ptr<Session>& s) {
  for (auto& [id, p] : pending) {
    if (p->session == s) {
      p->offline = true;
      p->cv.notify_all();
    }
  }
}

void Manager::Impl::onMessage(const std::shared_ptr<Session>& s, httpx::WSMessage&& msg) {
  if (s->closed) return;
  auto m = Decode(msg.data);
  if (!s->hello_seen) {
    // Anything but a well-formed "hello" first: closed without an answer.
    if (!m || m->type != "hello") {
      s->refused = true;
      logf("agent #{}: the first message from {} was not \"hello\" — connection closed", s->agent_id,
           s->remote_addr);
      s->Close();
      return;
    }
    s->hello_seen = true;
    SteadyClock::duration rt;
    {
      std::lock_guard lk(mu);
      rt = read_timeout;
    }
    s->ws->SetReadTimeout(rt);
    {
      std::lock_guard lk(mu);
      auto now = Clock::now();
      s->info.online = true;
      s->info.since = now;
      s->info.last_seen = now;
      s->info.remote_addr = s->remote_addr;
      s->info.version = m->version;
      s->info.hostname = m->hostname;
      s->info.os = m->os;
      if (!m->allow.empty()) s->info.allow = m->allow;
      s->info.caps = m->caps;
    }
    auto self = shared_from_this();
    if (!control.Submit([self, s] { self->registerSession(s); })) s->Close();
    return;
  }
  if (!m) {
    logf("agent #{}: {} — closing the connection", s->agent_id, m.error().Message());
    s->Close();
    return;
  }
  std::optional<Info> report_info;
  {
    std::lock_guard lk(mu);
    s->info.last_seen = Clock::now();
    if (m->type == "error") {
      auto it = pending.find(m->id);
      // Only the agent's own requests, and only the first answer of each.
      if (it != pending.end() && it->second->agent_id == s->agent_id && !it->second->fail &&
          !it->second->gone) {
        it->second->fail = base::Error(base::ErrorKind::kUnavailable, m->error);
        it->second->cv.notify_all();
      }
    } else if (m->type == "update_state" && m->report) {
      Caps caps;
      if (s->info.caps) {
        caps.physical = s->info.caps->physical;
        caps.mssql = s->info.caps->mssql;
      }
      caps.update = m->report;
      s->info.caps = caps;
      report_info = s->info;
    }
  }
  if (report_info) {
    auto self = shared_from_this();
    auto report = *m->report;
    int64_t id = s->agent_id;
    (void)control.Submit([self, id, info = std::move(*report_info), report] {
      self->withOwner([&](Manager& mgr) {
        if (mgr.OnReport) mgr.OnReport(id, info, report, false);
      });
    });
  }
}

void Manager::Impl::registerSession(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> prev;
  Info info;
  {
    std::lock_guard lk(mu);
    auto g = gen.find(s->agent_id);
    uint64_t now_gen = g == gen.end() ? 0 : g->second;
    if (closed || now_gen != s->handshake_gen || s->closed) {
      s->Close();
      return;
    }
    auto it = sessions.find(s->agent_id);
    if (it != sessions.end()) prev = it->second;
    // An agent that reconnects replaces its own connection that a restart or a network fault left
    // behind; one that replaces a connection only minutes old is more likely a second agent
    // started with the same key, and the two would replace each other for ever without a word.
    if (prev && s->info.since - prev->info.since < kReplacedYoung) {
      s->info.replaced = fmt::format(
          "agent #{} was replaced by a connection from {} ({}) {} after the one from {} ({}) connected: is "
          "its key used by two agents?",
          s->agent_id, s->info.remote_addr, s->info.hostname,
          base::FormatDuration(
              std::chrono::duration_cast<std::chrono::seconds>(s->info.since - prev->info.since)),
          prev->info.remote_addr, prev->info.hostname);
    }
    sessions[s->agent_id] = s;
    auto h = holds.find(s->agent_id);
    if (h != holds.end() && h->second.session != s) {
      holds.erase(h);
      holds_cv.notify_all();
    }
    if (prev) failPendingOfLocked(prev);
    info = s->info;
  }
  // The replaced connection ends without a "disconnected" line: it is no longer the agent's
  // registered session.
  if (prev) prev->Close();
  if (!info.replaced.empty()) logf("{}", info.replaced);
  std::optional<UpdateReport> report;
  if (info.caps) report = info.caps->update;
  withOwner([&](Manager& m) {
    if (m.OnHello) m.OnHello(s->agent_id, info);
  });
  withOwner([&](Manager& m) {
    if (m.OnReport) m.OnReport(s->agent_id, info, report, true);
  });
  // The welcome goes out once the hooks have heard of the hello: what the agent sends after it
  // (an update report) cannot reach them before the hello's own report.
  // The log says the agent is connected before the agent hears it is: whatever follows the welcome
  // comes after that line.
  logf("agent #{} connected from {} ({}, {}, Brevane {})", s->agent_id, info.remote_addr, info.hostname,
       info.os, info.version);
  std::string version;
  withOwner([&](Manager& m) { version = m.version; });
  Message welcome;
  welcome.type = "welcome";
  welcome.version = version;
  (void)s->Send(welcome);
}

void Manager::Impl::onEnd(const std::shared_ptr<Session>& s, const base::Error& why) {
  bool by_us = s->closed.load();
  s->Close();
  if (!s->hello_seen && !s->refused && !by_us) {
    logf("agent #{}: no \"hello\" from {} ({}) — connection closed", s->agent_id, s->remote_addr,
         why.Message());
  } else if (s->hello_seen && !by_us && why.kind() == base::ErrorKind::kInvalid) {
    // A protocol fault of the agent (a frame over the limit, a malformed frame), not a plain close.
    logf("agent #{}: {}", s->agent_id, why.Message());
  }
  bool removed = false;
  // Nothing came within the read timeout, or a ping could not be written: the agent's host went
  // silent without closing anything (stopped, cut off the network). Its forwarded connections
  // would wait for bytes that never come, and a dump through them with them: they end now, and
  // their clients see a reset.
  const bool silent = s->hello_seen && (why.kind() == base::ErrorKind::kDeadline || s->ping_failed);
  std::set<std::shared_ptr<Forwarded>> cut;
  SteadyClock::duration rt;
  {
    std::lock_guard lk(mu);
    rt = read_timeout;
    auto it = sessions.find(s->agent_id);
    if (it != sessions.end() && it->second == s) {
      sessions.erase(it);
      removed = true;
    }
    failPendingOfLocked(s);
    if (removed && silent) {
      auto f = forwarded.find(s->agent_id);
      if (f != forwarded.end()) {
        cut = std::move(f->second);
        forwarded.erase(f);
        lost[s->agent_id] = Clock::now();
      }
    }
  }
  for (auto& f : cut) {
    f->client->Abort();
    f->ws->Close();
  }
  if (removed && silent)
    logf("agent #{} stopped answering (nothing for {}s): {} forwarded connection(s) reset", s->agent_id,
         std::chrono::duration_cast<std::chrono::seconds>(rt).count(), cut.size());
  if (removed) logf("agent #{} disconnected", s->agent_id);
}

void Manager::Impl::pingAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu);
    for (auto& [id, s] : sessions) all.push_back(s);
  }
  auto self = shared_from_this();
  for (auto& s : all) {
    // A session whose previous ping is still being written (a stalled agent) is skipped: it holds
    // one pool thread at most, for at most the write timeout, and then it is closed.
    if (s->ping_busy.exchange(true)) continue;
    bool queued = control.Submit([s] {
      Message ping;
      ping.type = "ping";
      if (!s->Send(ping)) {
        s->ping_failed = true;
        s->Close();
      }
      s->ping_busy = false;
    });
    if (!queued) s->ping_busy = false;
  }
}

void Manager::Impl::timerLoop(SteadyClock::duration every) {
  std::unique_lock lk(timer_mu);
  auto next = SteadyClock::now() + every;
  while (!timer_stop) {
    if (timer_cv.wait_until(lk, next, [&] { return timer_stop; })) break;
    next += every;
    if (next < SteadyClock::now()) next = SteadyClock::now() + every;
    lk.unlock();
    pingAll();
    lk.lock();
  }
}

void Manager::Impl::await(int64_t agent_id) {
  std::unique_lock lk(mu);
  for (;;) {
    auto h = holds.find(agent_id);
    if (h == holds.end()) return;
    if (SteadyClock::now() >= h->second.until) {
      holds.erase(h);
      holds_cv.notify_all();
      return;
    }
    holds_cv.wait_until(lk, h->second.until);
  }
}

base::Result<std::shared_ptr<httpx::WebSocket>> Manager::Impl::request(int64_t agent_id, Message order) {
  await(agent_id);
  auto p = std::make_shared<Pending>();
  std::string id = randomID();
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(agent_id);
    if (it == sessions.end()) return base::Fail(ErrOffline());
    p->agent_id = agent_id;
    p->session = it->second;
    pending[id] = p;
  }
  auto drop = [&] {
    pending.erase(id);
    p->gone = true;
  };
  order.id = id;
  auto st = p->session->Send(order);
  std::unique_lock lk(mu);
  if (!st) {
    drop();
    return base::Fail(std::move(st).error());
  }
  p->cv.wait_until(lk, SteadyClock::now() + kOpenTimeout, [&] { return p->conn || p->fail || p->offline; });
  drop();
  if (p->conn) return p->conn;
  if (p->fail) return base::Fail(*p->fail);
  if (p->offline) return base::Fail(ErrOffline());
  return base::Fail(base::ErrorKind::kDeadline, "the agent did not open the connection in time");
}

void Manager::Impl::forward(const std::shared_ptr<LocalPort>& lp, std::unique_ptr<httpx::Stream> conn) {
  uint64_t started_gen;
  {
    std::lock_guard lk(mu);
    auto g = gen.find(lp->agent_id);
    started_gen = g == gen.end() ? 0 : g->second;
  }
  Message open;
  open.type = "open";
  open.net = lp->target.net;
  open.addr = lp->target.addr;
  auto ws = request(lp->agent_id, open);
  if (!ws) {
    logf("agent #{}: cannot open {}: {}", lp->agent_id, lp->target.String(), ws.error().Message());
    tunnel::MySQLError(*conn, "Brevane agent: " + ws.error().Message());
    (void)conn->Close();
    return;
  }
  auto fwd = std::make_shared<Forwarded>();
  fwd->ws = *ws;
  fwd->client = std::shared_ptr<httpx::Stream>(std::move(conn));
  {
    std::lock_guard lk(mu);
    auto g = gen.find(lp->agent_id);
    uint64_t now_gen = g == gen.end() ? 0 : g->second;
    if (now_gen != started_gen) {
      // Disconnected while the stream was being opened: it must not outlive the agent's key.
      fwd->ws->Close();
      fwd->client->Abort();
      return;
    }
    forwarded[lp->agent_id].insert(fwd);
  }
  auto self = shared_from_this();
  int64_t agent_id = lp->agent_id;
  std::string target = lp->target.String();
  httpx::Splice(fwd->ws, fwd->client, [self, agent_id, fwd, target](std::optional<base::Error> err) {
    {
      std::lock_guard lk(self->mu);
      auto it = self->forwarded.find(agent_id);
      if (it != self->forwarded.end()) {
        it->second.erase(fwd);
        if (it->second.empty()) self->forwarded.erase(it);
      }
    }
    // A frame the agent should never have sent (over the limit, malformed) ends this connection
    // only; closes and resets of either end are the database's or the client's business.
    if (err && err->kind() == base::ErrorKind::kInvalid)
      self->logf("agent #{}: forwarded connection to {} ended: {}", agent_id, target, err->Message());
  });
}

void Manager::Impl::disconnect(int64_t agent_id) {
  std::shared_ptr<Session> s;
  std::vector<std::shared_ptr<LocalPort>> ports;
  std::set<std::shared_ptr<Forwarded>> fwd;
  std::vector<httpx::WebSocket*> transfers;
  {
    std::lock_guard lk(mu);
    ++gen[agent_id];
    auto it = sessions.find(agent_id);
    if (it != sessions.end()) {
      s = it->second;
      sessions.erase(it);
      failPendingOfLocked(s);
    }
    for (auto t = tunnels.begin(); t != tunnels.end();) {
      if (t->second->agent_id == agent_id) {
        ports.push_back(t->second);
        t = tunnels.erase(t);
      } else {
        ++t;
      }
    }
    auto f = forwarded.find(agent_id);
    if (f != forwarded.end()) {
      fwd = std::move(f->second);
      forwarded.erase(f);
    }
    auto a = active.find(agent_id);
    if (a != active.end()) transfers.assign(a->second.begin(), a->second.end());
  }
  if (s) s->Close();
  for (auto& p : ports) p->ln->Close();
  // The agent's key is gone: what it carried ends broken, not complete.
  for (auto& f : fwd) {
    f->client->Abort();
    f->ws->Close();
  }
  // Closing a transferring socket under its user only fails the user's reads and writes; the
  // user's StreamConn still ends its count.
  for (auto* w : transfers) w->Close();
}

// ---- Manager ----

Manager::Manager() : impl_(std::make_shared<Impl>()) { impl_->owner = this; }

Manager::~Manager() {
  Close();
  {
    std::lock_guard lk(impl_->timer_mu);
    impl_->timer_stop = true;
    impl_->timer_cv.notify_all();
  }
  if (impl_->timer.joinable()) impl_->timer.join();
  {
    std::unique_lock lk(impl_->mu);
    impl_->owner = nullptr;
    impl_->hooks_cv.wait(lk, [&] { return impl_->hook_calls == 0; });
  }
  impl_->setup.Stop();
  impl_->control.Stop();
}

std::optional<int64_t> Manager::Authenticate(httpx::ResponseWriter& w, httpx::Request& r) {
  std::string key = bearerToken(r);
  if (key.empty() || !Auth) {
    httpx::Error(w, "agent key required", 401);
    return std::nullopt;
  }
  auto id = Auth(key);
  if (!id) {
    httpx::Error(w, "invalid agent key", 401);
    return std::nullopt;
  }
  return *id;
}

void Manager::ServeControl(httpx::ResponseWriter& w, httpx::Request& r, const std::string& remote_addr) {
  auto id = Authenticate(w, r);
  if (!id) return;
  auto s = std::make_shared<Session>();
  s->agent_id = *id;
  s->remote_addr = remote_addr;
  {
    std::lock_guard lk(impl_->mu);
    auto g = impl_->gen.find(*id);
    s->handshake_gen = g == impl_->gen.end() ? 0 : g->second;
    // The ping timer starts with the first control connection.
    if (!impl_->timer.joinable() && !impl_->closed) {
      auto every = ping_interval;
      impl_->timer = std::thread([impl = impl_.get(), every] { impl->timerLoop(every); });
    }
  }
  auto ws = httpx::UpgradeWebSocket(w, r);
  if (!ws) return;
  s->ws = *ws;
  s->ws->SetReadLimit(kControlLimit);
  s->ws->SetWriteTimeout(kWriteTimeout);
  s->ws->SetReadTimeout(hello_timeout);
  std::weak_ptr<Impl> weak = impl_;
  s->ws->Start(
      [weak, s](httpx::WSMessage&& m) {
        if (auto impl = weak.lock()) impl->onMessage(s, std::move(m));
      },
      [weak, s](const base::Error& why) {
        if (auto impl = weak.lock()) {
          impl->onEnd(s, why);
        } else {
          s->Close();
        }
      });
}

void Manager::ServeStream(httpx::ResponseWriter& w, httpx::Request& r) {
  auto id = Authenticate(w, r);
  if (!id) return;
  std::string sid = r.url.Query().Get("id");
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->pending.find(sid);
    if (it != impl_->pending.end() && it->second->agent_id == *id && !it->second->gone && !it->second->fail) {
      p = it->second;
    }
  }
  if (!p) {
    httpx::Error(w, "unknown stream", 404);
    return;
  }
  auto ws = httpx::UpgradeWebSocket(w, r);
  if (!ws) return;
  (*ws)->SetReadLimit(kStreamLimit);
  (*ws)->SetReadTimeout(SteadyClock::duration::zero());
  (*ws)->SetWriteTimeout(SteadyClock::duration::zero());
  bool taken = false;
  {
    std::lock_guard lk(impl_->mu);
    if (!p->gone && !p->fail && !p->offline && !p->conn) {
      p->conn = *ws;
      p->cv.notify_all();
      taken = true;
    }
  }
  // The request stopped waiting meanwhile (timed out, refused, or its agent went offline).
  if (!taken) (*ws)->Close();
}

base::Result<std::unique_ptr<StreamConn>> Manager::Request(int64_t agent_id, Message order) {
  auto ws = BRV_TRY(impl_->request(agent_id, std::move(order)));
  httpx::WebSocket* raw = ws.get();
  {
    std::lock_guard lk(impl_->mu);
    impl_->active[agent_id].insert(raw);
  }
  std::weak_ptr<Impl> weak = impl_;
  return std::make_unique<StreamConn>(ws, [weak, agent_id, raw] {
    auto impl = weak.lock();
    if (!impl) return;
    std::lock_guard lk(impl->mu);
    auto it = impl->active.find(agent_id);
    if (it == impl->active.end()) return;
    it->second.erase(raw);
    if (it->second.empty()) impl->active.erase(it);
  });
}

base::Result<std::pair<std::string, int>> Manager::Endpoint(int64_t agent_id, const std::string& network,
                                                            const std::string& address) {
  auto t = BRV_TRY(NormalizeTarget(network, address));
  impl_->await(agent_id);
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return base::Fail(base::ErrorKind::kUnavailable, "shutting down");
  if (!impl_->sessions.contains(agent_id)) return base::Fail(ErrOffline());
  std::string key = fmt::format("{}|{}", agent_id, t.String());
  auto it = impl_->tunnels.find(key);
  if (it != impl_->tunnels.end()) return std::pair<std::string, int>{"127.0.0.1", it->second->port};
  auto lp = std::make_shared<LocalPort>();
  lp->agent_id = agent_id;
  lp->target = t;
  std::weak_ptr<Impl> weak = impl_;
  std::weak_ptr<LocalPort> weak_lp = lp;
  auto ln = httpx::Listen(
      "127.0.0.1", 0,
      [weak, weak_lp](std::unique_ptr<httpx::Stream> conn) {
        auto impl = weak.lock();
        auto port = weak_lp.lock();
        if (!impl || !port) return;
        auto held = std::make_shared<std::unique_ptr<httpx::Stream>>(std::move(conn));
        bool queued = impl->setup.Submit([impl, port, held] { impl->forward(port, std::move(*held)); });
        // Over the bound of connections being set up at once: the client is closed and may retry.
        if (!queued) (void)(*held)->Close();
      },
      [weak, agent_id](const base::Error& err) {
        if (auto impl = weak.lock()) impl->logf("agent #{}: forwarded port: {}", agent_id, err.Message());
      });
  if (!ln) return base::Fail(std::move(ln).error());
  lp->port = (*ln)->Port();
  lp->ln = std::move(*ln);
  impl_->tunnels[key] = lp;
  return std::pair<std::string, int>{"127.0.0.1", lp->port};
}

base::Status Manager::Send(int64_t agent_id, const Message& m) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->sessions.find(agent_id);
    if (it == impl_->sessions.end()) return base::Fail(ErrOffline());
    s = it->second;
  }
  return s->Send(m);
}

void Manager::AnnounceServerUpdate() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, s] : impl_->sessions) all.push_back(s);
  }
  Message m;
  m.type = "server_update";
  m.version = version;
  for (auto& s : all) (void)s->Send(m);
}

Info Manager::Status(int64_t agent_id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->sessions.find(agent_id);
  if (it == impl_->sessions.end()) return Info{};
  Info i = it->second->info;
  auto f = impl_->forwarded.find(agent_id);
  auto a = impl_->active.find(agent_id);
  i.streams = static_cast<int64_t>((f == impl_->forwarded.end() ? 0 : f->second.size()) +
                                   (a == impl_->active.end() ? 0 : a->second.size()));
  return i;
}

std::vector<int64_t> Manager::Online() {
  std::lock_guard lk(impl_->mu);
  std::vector<int64_t> ids;
  for (auto& [id, s] : impl_->sessions) ids.push_back(id);
  return ids;
}

int Manager::Transfers(int64_t agent_id) {
  std::lock_guard lk(impl_->mu);
  auto a = impl_->active.find(agent_id);
  return a == impl_->active.end() ? 0 : static_cast<int>(a->second.size());
}

void Manager::Hold(int64_t agent_id, std::chrono::steady_clock::duration d) {
  std::lock_guard lk(impl_->mu);
  HoldEntry h;
  auto it = impl_->sessions.find(agent_id);
  if (it != impl_->sessions.end()) h.session = it->second;
  h.until = SteadyClock::now() + d;
  impl_->holds[agent_id] = h;
  impl_->holds_cv.notify_all();
}

void Manager::Release(int64_t agent_id) {
  std::lock_guard lk(impl_->mu);
  if (impl_->holds.erase(agent_id)) impl_->holds_cv.notify_all();
}

void Manager::Await(int64_t agent_id) { impl_->await(agent_id); }

bool Manager::Lost(int64_t agent_id, TimePoint since) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->lost.find(agent_id);
  return it != impl_->lost.end() && it->second >= since;
}

void Manager::SetReadTimeout(std::chrono::steady_clock::duration d) {
  std::lock_guard lk(impl_->mu);
  impl_->read_timeout = d;
}

void Manager::Disconnect(int64_t agent_id) { impl_->disconnect(agent_id); }

void Manager::Close() {
  std::set<int64_t> ids;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->holds.clear();
    impl_->holds_cv.notify_all();
    for (auto& [id, s] : impl_->sessions) ids.insert(id);
    for (auto& [key, lp] : impl_->tunnels) ids.insert(lp->agent_id);
    for (auto& [id, f] : impl_->forwarded) ids.insert(id);
    for (auto& [id, a] : impl_->active) ids.insert(id);
  }
  for (int64_t id : ids) impl_->disconnect(id);
}

size_t Manager::Threads() const {
  size_t n = impl_->control.Threads() + impl_->setup.Threads();
  std::lock_guard lk(impl_->mu);
  return n + (impl_->timer.joinable() ? 1 : 0);
}

}  // namespace brevane::agent
