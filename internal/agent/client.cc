// The agent's side: one control connection at a time, reconnecting with a back-off, and the
// database connections it forwards for the server.
//
// Threads: Run reads the control connection on the caller's thread; each "open" order is set up
// on a thread of its own (connect to the database, open the stream connection) that ends once the
// two are spliced, after which the connection lives on the httpx I/O pool. Run joins those
// threads and closes the connections still open before it returns.

#include <unistd.h>

#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/client_config.h"
#include "internal/agent/client_run.h"
#include "internal/agent/self_update.h"
#include "internal/base/flags.h"
#include "internal/base/io.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/base/timeutil.h"
#include "internal/httpx/httpx.h"
#include "internal/httpx/websocket.h"

namespace brevane::agent {

namespace {

// Only session() sets this and the next limit, on the control connection; stream() sets neither,
// so they do not apply to a forwarded database connection.
constexpr auto kAgentReadTimeout = std::chrono::seconds(80);
constexpr auto kAgentWriteTimeout = std::chrono::seconds(15);
constexpr auto kDatabaseDialTimeout = std::chrono::seconds(10);

std::string hostName() {
  // gethostname may leave out the final zero when it cuts a long name short. The buffer starts
  // zeroed and the call is offered one byte less, so the last byte stays zero.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Settled when the agent is built, so it names the build's target: an x86-64 Linux build gives
// "linux/amd64". Systems other than the three tested for are reported as linux.
std::string buildOS() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#elif defined(__arm__)
  return os + "/arm";
#else
  return os + "/unknown";
#endif
}

}  // namespace

base::Result<std::shared_ptr<httpx::WebSocket>> ClientRun::dial(std::string_view path,
                                                                std::string_view query) {
  auto cfg = BRV_TRY(MakeDialConfig(c, path, query));
  auto ws = httpx::DialWebSocket(ctx, cfg.url, cfg.options);
  if (!ws) {
    if (ws.error().Is(httpx::ErrWSRefused()) || httpx::ErrWSRefusedStatus(ws.error()) != 0) {
      return base::Fail(base::Error::WithText(
          ws.error(),
          "the server refused the agent (wrong or revoked key, or the URL is not a Brevane server)"));
    }
    return base::Fail(std::move(ws).error());
  }
  return *ws;
}

// The id comes from the server's order and MakeDialConfig appends the query as it stands, so it is
// escaped here: a character such as & or # would otherwise change the URL.
base::Result<std::shared_ptr<httpx::WebSocket>> ClientRun::stream(const std::string& id) {
  auto ws = BRV_TRY(dial("/api/agent/stream", "id=" + httpx::QueryEscape(id)));
  ws->SetReadLimit(kStreamLimit);
  return ws;
}

// The result of the send is dropped, so a caller cannot learn whether the refusal arrived.
void RefuseOrder(httpx::WebSocket& control, const std::string& id, const std::string& text) {
  Message e;
  e.type = "error";
  e.id = id;
  e.error = text;
  (void)control.Send(Encode(e), false);
}

Caps ClientRun::caps() {
  Caps out;
  out.physical = physicalCaps();
  out.mssql = folderCaps();
  return out;
}

// Returns only with an error, when dialling, sending, receiving or decoding fails; Run then
// decides whether to reconnect. Messages are handled one after another on this thread, so the
// orders that dial or transfer go to orders->Start: a long one handled here would leave the
// server's pings unanswered.
base::Status ClientRun::session() {
  auto ws = BRV_TRY(dial("/api/agent/connect", ""));
  ws->SetReadLimit(kControlLimit);
  ws->SetWriteTimeout(kAgentWriteTimeout);
  ws->SetReadTimeout(kAgentReadTimeout);
  // The context's end closes the socket, which ends the read below.
  auto watch = ctx->OnDone([ws] { ws->Close(); });
  // Runs on each way out below, early failures included. Without the removal, every reconnection
  // would leave one more callback on the context, each holding its old socket. The explicit close
  // is needed because order threads may still share ws.
  struct End {
    base::ContextPtr ctx;
    base::Context::CallbackId id;
    std::shared_ptr<httpx::WebSocket> ws;
    ~End() {
      ctx->RemoveOnDone(id);
      ws->Close();
    }
  } end{ctx, watch, ws};

  Message hello;
  hello.type = "hello";
  hello.version = c.version;
  hello.hostname = hostName();
  hello.os = buildOS();
  hello.allow = c.allow.Strings();
  hello.caps = caps();
  hello.caps->update = self->Report();
  // Goes out before SetSend, so the updater cannot put a message ahead of the hello on this
  // connection.
  BRV_TRY(ws->Send(Encode(hello), false));
  // The self-update reports on this connection until it ends; the next hello carries the state.
  self->SetSend([ws](const Message& m) { return ws->Send(Encode(m), false); });
  // Declared after End and therefore destroyed before it: the updater loses its send function
  // first, and the socket is closed afterwards.
  struct Unpublish {
    SelfUpdater* self;
    ~Unpublish() { self->SetSend(nullptr); }
  } unpublish{self};
  std::vector<std::string> allow = c.allow.Strings();
  std::string joined;
  for (size_t i = 0; i < allow.size(); ++i) joined += (i ? ", " : "") + allow[i];
  logf("connected to {} (may connect to: {}; {}; {})", c.server, joined,
       DescribePhysical(*hello.caps->physical), DescribeFolder(*hello.caps->mssql));

  for (;;) {
    auto msg = ws->Receive();
    if (!msg) return base::Fail(std::move(msg).error());
    // A message that cannot be decoded ends the session, while one of an unknown type matches no
    // branch below and is ignored.
    auto m = Decode(msg->data);
    if (!m) return base::Fail(std::move(m).error());
    if (m->type == "ping") {
      // A ping counts as a sign of a working session just as a welcome does, so Connected can be
      // called many times per session.
      self->Connected();
      Message pong;
      pong.type = "pong";
      BRV_TRY(ws->Send(Encode(pong), false));
    } else if (m->type == "welcome") {
      self->Connected();
    } else if (m->type == "update") {
      self->Order(ctx, m->order);
    } else if (m->type == "update_cancel") {
      self->Cancel(m->order);
    } else if (m->type == "update_go") {
      SelfUpdater* su = self;
      orders->Start([su] { su->Go(); });
    } else if (m->type == "server_update") {
      self->ServerUpdating();
    } else if (m->type == "open") {
      // The order is copied because m ends with this loop iteration, and the shared ws keeps the
      // socket object alive if the session ends before the thread does.
      orders->Start([this, order = *m, ws] { open(order, ws); });
    } else if (m->type == "physical") {
      orders->Start([this, order = *m, ws] { physical(order, ws); });
    } else if (m->type == "file") {
      orders->Start([this, order = *m, ws] { file(order, ws); });
    }
  }
}

void ClientRun::open(const Message& m, const std::shared_ptr<httpx::WebSocket>& control) {
  // Kept for the log as the server sent it, with an empty network shown as tcp; the checks below
  // use the normalized form instead.
  Target as_received{m.net.empty() ? "tcp" : m.net, m.addr};
  auto refuse = [&](const base::Error& err) {
    logf("connection to {} refused: {}", as_received.String(), err.Message());
    Message e;
    e.type = "error";
    e.id = m.id;
    e.error = err.Message();
    // The control connection may have ended meanwhile: then the server has given up anyway.
    (void)control->Send(Encode(e), false);
  };
  auto t = NormalizeTarget(m.net, m.addr);
  if (!t) return refuse(t.error());
  // The list is asked about the same normalized network and address that are dialled below, so the
  // two cannot differ.
  if (!c.allow.Allows(t->net, t->addr)) {
    return refuse(base::Errorf(base::ErrorKind::kPermission,
                               "{} is not on this agent's allow list (start the agent with -allow {})",
                               t->String(), t->String()));
  }
  // The database comes first: if it cannot be reached, the refusal goes over the control
  // connection and no stream is opened.
  auto db = httpx::DialStream(ctx, t->net, t->addr, kDatabaseDialTimeout);
  if (!db) return refuse(db.error());
  auto ws = stream(m.id);
  if (!ws) {
    (void)(*db)->Close();
    return refuse(ws.error());
  }
  auto sock = *ws;
  {
    // Registered before Splice, whose end callback erases the entry from another thread. Inserted
    // afterwards, a connection that ended at once would stay in the set.
    std::lock_guard lk(orders->mu);
    orders->streams.insert(sock);
  }
  // The callback shares ownership of the orders instead of using this, because it runs after
  // open() has returned.
  std::shared_ptr<Orders> o = orders;
  httpx::Splice(
      sock, std::move(*db),
      [o, sock](std::optional<base::Error>) {
        std::lock_guard lk(o->mu);
        o->streams.erase(sock);
      },
      kFramePayload);
}

// Lost connections never end the run. It returns Ok when the caller's context ends, ErrRestart
// when the updater asks for a restart, and other errors only from the checks ahead of the loop.
base::Status Client::Run(const base::ContextPtr& ctx) {
  // The result is discarded: this reports a bad URL or fingerprint at once, where the loop below
  // would retry it without end.
  BRV_TRY(MakeDialConfig(*this, "/api/agent/connect", ""));
  if (!mssql_dir.empty()) {
    // Accepts a leading slash or a ":\" anywhere, on every platform: "/var/backup" and "C:\backup"
    // pass, "backup" does not.
    if (mssql_dir.front() != '/' && mssql_dir.find(":\\") == std::string::npos) {
      return base::Fail(base::ErrorKind::kInvalid, "--allow-mssql-dir must be an absolute path: {}",
                        base::Quote(mssql_dir));
    }
    mssql_dir = base::CleanPath(mssql_dir);
  }
  if (!ca_file.empty()) {
    // Read only to report an unreadable file now; the dial options carry the path, not these
    // contents.
    auto pem = base::ReadFile(ca_file);
    if (!pem) return base::Fail(base::Wrap(pem.error(), "the CA file of the server's certificate"));
  }
  // What a killed predecessor left behind goes first: its database password must not stay on disk.
  RemoveStalePhysicalFolders(logf);
  auto run_ctx = base::WithCancel(ctx);
  std::atomic<bool> restart{false};
  SelfUpdater self(*this, [&restart, run_ctx] {
    // Set before the cancel, so that the loop cannot wake up and finish with the flag still false.
    restart = true;
    run_ctx->Cancel();
  });
  // Comes before the first session, which asks the updater for its report when it builds the
  // hello.
  self.Init(run_ctx);
  ClientRun run{*this, clock ? *clock : base::SystemClock(), run_ctx};
  run.self = &self;
  Backoff backoff;
  while (!run_ctx->Done()) {
    auto started = run.clock.Now();
    auto st = run.session();
    if (run_ctx->Done()) break;
    // The time counted includes dialling. A refusal after one second lets the pauses grow 2, 4, 8
    // seconds, while a session of 61 seconds brings the next one back to 2.
    auto wait = backoff.Next(run.clock.Now() - started);
    run.logf("disconnected: {} — reconnecting in {}",
             st ? std::string("connection closed") : st.error().Message(), base::FormatDuration(wait));
    (void)run.clock.SleepFor(run_ctx, wait);
  }
  run_ctx->Cancel();
  // Must finish before this function returns, as the order threads use run and self, which live in
  // its frame. The flag is read afterwards, so a restart requested by one of those threads still
  // counts.
  run.orders->EndAll();
  if (restart) return base::Fail(ErrRestart());
  return base::Ok();
}

}  // namespace brevane::agent
