// The route wrapper, the registration of the route table and the outer handler chain.

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>

#include "internal/api/internal.h"
#include "internal/api/routes_table.h"
#include "internal/api/sso.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"

namespace brevane::api {

namespace {

// Puts one set of checks around the table's endpoints and builds the handler that the server runs.
// Build creates the mux, has Routes register the table, adds the UI and wraps it all in response
// headers, an optional access log and body limits. A request for a table row then passes through
// ServeRouted: body deadline, sign-in, role, read-only token, handler. Route also fills the maps
// of roles and body limits by pattern, which RouteBodyLimit reads, so registration must be
// finished before requests are served.
constexpr std::array<std::string_view, 3> kReadOnlyRefusedGets = {
    "GET /api/runs/{id}/download", "GET /api/oauth/callback", "GET /api/oauth/result"};
// Both lists are compared with the whole route pattern, character for character. If a path or
// placeholder changes in the table, it must change here too: a refused GET would otherwise open to
// read-only tokens, and an allowed write would close.
constexpr std::array<std::string_view, 2> kReadOnlyAllowedWrites = {"POST /api/cron/preview",
                                                                    "POST /api/pitr/plan"};

// A body whose end (or first failure) clears the connection's read deadline, at most once.
class DeadlineBody final : public base::ReadCloser {
 public:
  // Owns the inner body. done may be called again on later reads at the end, so the caller must
  // make repeated calls harmless; ServeRouted does that with a once_flag.
  DeadlineBody(std::unique_ptr<base::ReadCloser> inner, std::function<void()> done)
      : inner_(std::move(inner)), done_(std::move(done)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = inner_->Read(buf);
    // Zero bytes mean the end only when there was room to read into; a read with an empty buffer
    // leaves the deadline in force.
    if (!n || (*n == 0 && !buf.empty())) done_();
    return n;
  }
  base::Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  std::function<void()> done_;
};

}  // namespace

// Takes the registered pattern, not the request's path. Reads are allowed unless listed and
// everything else is refused unless listed: "POST /api/pitr/plan" passes, "POST /api/jobs" does
// not. A pattern without a method counts as a write.
bool ReadOnlyAllows(std::string_view pattern) {
  std::string_view method = pattern.substr(0, pattern.find(' '));
  if (method == "GET" || method == "HEAD") {
    for (auto p : kReadOnlyRefusedGets) {
      if (p == pattern) return false;
    }
    return true;
  }
  for (auto p : kReadOnlyAllowedWrites) {
    if (p == pattern) return true;
  }
  return false;
}

// Built on the first call and kept until the program ends, so the returned span stays valid.
std::span<const std::pair<std::string_view, std::string_view>> RoutePatterns() {
  static const auto list = [] {
    std::vector<std::pair<std::string_view, std::string_view>> v;
    for (const RouteRow& row : RouteRows()) v.emplace_back(row.pattern, row.role);
    return v;
  }();
  return list;
}

// Gives the same answer as the "/api/" catch-all, but only after the wrapper's checks have passed.
base::Status Web::NoHandler(ResponseWriter&, Request&) {
  return base::Fail(HttpError(404, "API endpoint not found"));
}

// A negative refuse_over means the row sets no limit of its own and gets kMaxJSONBody with the
// flag false; zero already counts as a limit. Registering a pattern again overwrites its role and
// limit in the maps.
void Web::Route(httpx::ServeMux& m, std::string_view pattern, std::string_view role, HandlerFunc fn,
                int64_t refuse_over) {
  std::string pat(pattern), rl(role);
  route_roles[pat] = rl;
  route_body_limits[pat] =
      refuse_over >= 0 ? httpx::BodyLimit{refuse_over, true} : httpx::BodyLimit{kMaxJSONBody, false};
  // Replaced before the capture, because ServeRouted calls the member pointer without a null
  // check.
  if (fn == nullptr) fn = &Web::NoHandler;
  m.Handle(pattern, [this, pat, rl, fn](ResponseWriter& w, Request& r) { ServeRouted(w, r, pat, rl, fn); });
}

// A refusal returns from the inner lambda, not from this function, so the deadline is still
// cleared at the end. With an empty role the sign-in, role and token checks are all skipped and
// SetAuth is not called.
void Web::ServeRouted(ResponseWriter& w, Request& r, const std::string& pattern, const std::string& role,
                      HandlerFunc fn) {
  // Body deadline: the body of a changing request must arrive within 30 seconds; once it has been
  // read (or the handler returns) the handler may take as long as it needs.
  std::shared_ptr<std::once_flag> cleared;
  if (r.method != "GET" && r.method != "HEAD" && r.content_length != 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // If the connection accepts no deadline, the body stays unwrapped and cleared stays null.
    if (w.SetReadDeadline(deadline).has_value()) {
      // The body belongs to the request and can outlive this call. Once the last line here has
      // used the flag, a later read no longer touches the writer through wp.
      cleared = std::make_shared<std::once_flag>();
      ResponseWriter* wp = &w;
      auto done = [cleared, wp] {
        std::call_once(*cleared, [wp] { (void)wp->SetReadDeadline(std::nullopt); });
      };
      r.SetBody(std::make_unique<DeadlineBody>(r.TakeBody(), done));
    }
  }
  try {
    [&] {
      if (!role.empty()) {
        auto who = Authenticate(r);
        if (!who) {
          WriteErr(w, who.error());
          return;
        }
        if (store::RoleLevel(who->user.role) < store::RoleLevel(role)) {
          WriteErr(w, HttpError(
                          403, fmt::format("you don't have permission to do this (requires role {})", role)));
          return;
        }
        // Comes on top of the role check: a read-only token of an operator may plan a PITR but not
        // start a job.
        if (who->token && who->token->ReadOnly() && !ReadOnlyAllows(pattern)) {
          WriteErr(
              w, HttpError(403, "this API token is read-only: create a token with full access in API & MCP"));
          return;
        }
        SetAuth(r, std::move(*who));
      }
      // A handler that has already written its answer must return success, or a second answer
      // would follow.
      if (auto st = (this->*fn)(w, r); !st) WriteErr(w, st.error());
    }();
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets a fixed message.
    base::Logf("panic {} {}: {}", httpx::LogSafe(r.method), httpx::LogSafe(r.url.raw_path), e.what());
    WriteJSON(w, 500, Json{{"error", "internal error"}});
  } catch (...) {
    base::Logf("panic {} {}: {}", httpx::LogSafe(r.method), httpx::LogSafe(r.url.raw_path),
               "unknown exception");
    WriteJSON(w, 500, Json{{"error", "internal error"}});
  }
  // Covers bodies that the handler did not read to the end; after a full read the flag is used up
  // and this does nothing.
  if (cleared) std::call_once(*cleared, [&w] { (void)w.SetReadDeadline(std::nullopt); });
}

// Handlers added here with m.Handle bypass Route: the wrapper checks no role for them, and
// RouteBodyLimit finds no entry and returns the default.
void Web::Routes(httpx::ServeMux& m) {
  api = &m;
  for (const RouteRow& row : RouteRows()) Route(m, row.pattern, row.role, row.fn, row.refuse_over);

  auto direct = [&](std::string_view pattern, const httpx::Handler& h, const httpx::Handler& fallback) {
    m.Handle(pattern, h ? h : fallback);
  };
  // The agents' control connection and data streams go to the agent manager, which checks the
  // agent key itself; without one they answer 503.
  direct("GET /api/agent/connect", s.agent_connect,
         [this](ResponseWriter& w, Request& r) { AgentConnect(w, r); });
  direct("GET /api/agent/stream", s.agent_stream,
         [this](ResponseWriter& w, Request& r) { AgentStream(w, r); });
  direct("GET /api/agent/release/{file...}", s.agent_release,
         [this](ResponseWriter& w, Request& r) { AgentRelease(w, r); });
  direct("GET /metrics", s.metrics, [this](ResponseWriter& w, Request& r) { MetricsEndpoint(w, r); });
  m.Handle("GET /robots.txt", [this](ResponseWriter& w, Request& r) { RobotsTxt(w, r); });
  // Has no method in its pattern, so it answers what the table's POST row does not take.
  m.Handle("/api/mcp", [](ResponseWriter& w, Request&) {
    w.Header().Set("Allow", "POST");
    WriteJSON(w, 405, Json{{"error", "the MCP endpoint takes POST requests only"}});
  });
  // Keeps unknown API paths from falling through to the UI at "/", so that clients get JSON and
  // not a page.
  m.Handle("/api/", [](ResponseWriter& w, Request&) {
    WriteJSON(w, 404, Json{{"error", "API endpoint not found"}});
  });
}

namespace {

// The access log's view of the answer: the status written.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}
  httpx::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status counts. A body written without WriteHeader implies 200, the initial
    // value of code, and a later WriteHeader(500) does not change what is logged.
    if (!wrote_) code = status;
    wrote_ = true;
    w_.WriteHeader(status);
  }
  using ResponseWriter::Write;
  base::Status Write(std::span<const std::byte> data) override {
    wrote_ = true;
    return w_.Write(data);
  }
  base::Status Flush() override { return w_.Flush(); }
  base::Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    return w_.SetReadDeadline(t);
  }
  base::Result<std::unique_ptr<httpx::Conn>> Hijack() override { return w_.Hijack(); }
  void Abort() override { w_.Abort(); }
  base::Status Stream(std::unique_ptr<httpx::BodySource> src) override {
    wrote_ = true;
    return w_.Stream(std::move(src));
  }
  int code = 200;

 private:
  ResponseWriter& w_;
  bool wrote_ = false;
};

}  // namespace

// The returned handler captures this, so the Web object must outlive it. UI files come from the
// server's web_fs, else from BREVANE_WEB_DIR, else from the embedded copy; a directory that fails
// to open is logged and does not stop the start.
httpx::Handler Web::Build() {
  mux = std::make_unique<httpx::ServeMux>();
  Routes(*mux);

  const char* dir = std::getenv("BREVANE_WEB_DIR");
  const bool dev = dir != nullptr && *dir != '\0';
  std::shared_ptr<const FileTree> fs = s.web_fs;
  if (!fs && dev) {
    auto d = DirWebFS(dir);
    if (d) {
      fs = std::move(*d);
    } else {
      base::Logf("BREVANE_WEB_DIR: {}", d.error().Message());
    }
  }
  if (!fs) fs = EmbeddedWebFS();
  ui = std::make_unique<StaticUI>(fs, dev);
  ui->SetPage([this](std::string page) { return RenderIndex(std::move(page)); });
  build = ui->build();
  allow_indexing = s.store->GetSettings().allow_indexing;
  mux->Handle("/", [this](ResponseWriter& w, Request& r) { ui->ServeHTTP(w, r); });

  // The headers are set before the mux runs, since they must be in place before a handler starts
  // its answer. Error answers and UI files carry them too.
  httpx::Handler h = [this](ResponseWriter& w, Request& r) {
    auto& hd = w.Header();
    hd.Set("X-Content-Type-Options", "nosniff");
    hd.Set("X-Frame-Options", "DENY");
    hd.Set("Referrer-Policy", "same-origin");
    hd.Set("Content-Security-Policy",
           "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
           "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    hd.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    if (NoIndex()) hd.Set("X-Robots-Tag", "noindex, nofollow");
    if (r.url.path.starts_with("/api/")) hd.Set("X-Brevane-Build", build);
    mux->ServeHTTP(w, r);
  };
  // The server reads each body up to its route's limit before a worker takes the request (so that
  // no handler waits for a slow client), and refuses what the sign-in routes can never need.
  auto limits = [this](const Request& r) { return RouteBodyLimit(r); };
  const char* access = std::getenv("BREVANE_ACCESS_LOG");
  if (access == nullptr || *access == '\0') return httpx::WithBodyLimits(std::move(h), limits);
  return httpx::WithBodyLimits(
      [h](ResponseWriter& w, Request& r) {
        auto start = std::chrono::steady_clock::now();
        StatusRecorder rec(w);
        h(rec, r);
        auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The path as sent: decoding would let a client write any byte into the line.
        base::Logf("{} {} {} {}", httpx::LogSafe(r.method), httpx::LogSafe(r.url.raw_path), rec.code,
                   base::FormatDuration(took));
      },
      limits);
}

// Looks the request up in the same mux that will serve it, before any handler runs. GET
// /api/runs/7/log finds "GET /api/runs/{id}/log", the key that Route stored. Without a match or an
// entry the default limit applies.
httpx::BodyLimit Web::RouteBodyLimit(const Request& r) const {
  auto match = mux->Find(r.method, r.url.raw_path);
  if (!match) return {};
  auto it = route_body_limits.find(match->pattern);
  return it == route_body_limits.end() ? httpx::BodyLimit{} : it->second;
}

Web::Web(Server& server) : s(server), sso(std::make_unique<SSOState>()) {}
Web::~Web() = default;

}  // namespace brevane::api
