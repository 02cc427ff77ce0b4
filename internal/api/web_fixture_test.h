/*
 * Runs the web handler on a loopback port and talks to it over plain sockets. SetUp opens a
 * catalogue in a temporary directory and fills in the Server; a test must then call Start, which
 * builds the handler and serves it on a background thread, before Do can reach it. Users, sessions
 * and API tokens are written straight into the store, and the helpers return ready header lines to
 * pass to Do. Limiters, sessions and handler share one clock that moves only through Advance.
 * TearDown stops the server and joins its thread.
 */
#pragma once
// A web server over real HTTP on loopback for the tests: a fresh catalogue, the web layer's
// handler served by httpx, an injected clock, and a small blocking HTTP/1.1 client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/api.h"
#include "internal/api/internal.h"
#include "internal/auth/auth.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::api::testing {

struct Response {
  // Stays 0 when the connection fails or no full header block arrives, so a test's check on the
  // status fails.
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(ToLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  // A body that does not parse gives a null value instead of an exception, which lets Error run on
  // any answer.
  Json JSON() const {
    try {
      return Json::parse(body);
    } catch (...) {
      return Json();
    }
  }
  std::string Error() const {
    Json j = JSON();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// The request header that sends back the cookie an answer set.
inline std::string CookieFrom(const Response& r) {
  std::string sc = r.Header("Set-Cookie");
  // "sid=abc; Path=/" becomes "Cookie: sid=abc"; without a ';' the whole value is kept.
  return "Cookie: " + sc.substr(0, sc.find(';'));
}

// Sends one request on a fresh connection ("Connection: close") and reads the whole answer.
inline Response RawRequest(int port, const std::string& request) {
  Response out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  for (size_t off = 0; off < request.size();) {
    // send may take only part of the request, so the loop goes on from off. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a signal that would end the test
    // program.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // Reads until the server closes, so the request has to ask for "Connection: close"; otherwise
  // this would wait for as long as the connection stays open.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return out;
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, hence the minimum of 12
  // bytes above.
  out.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    // Splits at the first colon only, so a value may hold colons itself; the multimap keeps
    // repeated headers such as Set-Cookie.
    if (colon != std::string::npos) out.headers.emplace(ToLower(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    pos = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  if (ToLower(out.Header("Transfer-Encoding")) == "chunked") {
    std::string decoded;
    size_t p = 0;
    // Each chunk is a hex size, CRLF, the data, CRLF. For "5\r\nhello\r\n0\r\n\r\n", eol is 1, the
    // data starts at 3 and p moves to 10, where size 0 ends the loop.
    while (p < body.size()) {
      size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = decoded;
  }
  out.body = body;
  return out;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<unsigned char, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 11 + 3);
    auto st = store::Store::Open((dir_ / "brevane.db").string(), secret::Box::FromKey(key));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
    // The limiters and srv_.now get the same clock, so one Advance moves them together.
    auto clock = [this] { return Now(); };
    srv_.cfg.data_dir = dir_.str();
    srv_.store = store_.get();
    srv_.version = "1.2.3-test";
    srv_.limiter = Server::NewAccountLimiter(clock);
    srv_.ip_limit = Server::NewAddressLimiter(clock);
    srv_.now = clock;
    srv_.control_token = control_token_;
    // Runs last, so an override can replace any field set above and already finds the store open.
    Configure(srv_);
  }

  // Called before the handler is built.
  virtual void Configure(Server&) {}

  void Start() {
    // Built here and not in SetUp, so a test can still change srv_ between the two.
    handler_ = srv_.Handler();
    httpx::ServerOptions o;
    o.addr = "127.0.0.1:0";
    http_ = std::make_unique<httpx::Server>(o, handler_);
    // Listening before the thread starts makes the port known, and a request sent before Serve
    // runs waits in the socket's queue.
    auto st = http_->Listen();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::string addr = http_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  void TearDown() override {
    // http_ is null when a test ended before Start. Shutdown has to come before the join, since it
    // makes Serve return, and the join before the reset, since the thread still uses the server.
    if (http_) {
      (void)http_->Shutdown(std::chrono::seconds(5));
      if (serving_.joinable()) serving_.join();
      http_.reset();
    }
  }

  TimePoint Now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

  // One request; headers are "Name: value" lines without line breaks.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::vector<std::string>& headers = {}, bool json = true) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // A POST without a body still sends "Content-Length: 0"; json = false leaves the content type
    // to the caller's headers.
    if (!body.empty() || (method != "GET" && method != "HEAD" && method != "DELETE")) {
      if (json) req += "Content-Type: application/json\r\n";
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return RawRequest(port_, req);
  }

  // A user straight in the catalogue (password hashing only when a password is given).
  store::User MakeUser(const std::string& name, const std::string& role, const std::string& password = "") {
    store::User u;
    u.username = name;
    u.role = role;
    if (!password.empty()) u.password_hash = auth::HashPassword(password).value();
    EXPECT_TRUE(store_->CreateUser(u).has_value());
    return u;
  }

  struct SessionCreds {
    std::string cookie;  // "Cookie: brevane_session=…"
    std::string csrf;    // "X-CSRF-Token: …"
    std::string id;
  };
  SessionCreds MakeSession(const store::User& u) {
    std::string token = auth::RandomToken(32);
    store::Session s;
    // The store gets only the token's hash as the session id; the raw token lives in the returned
    // cookie line alone.
    s.id = auth::SHA256Hex(token);
    s.user_id = u.id;
    s.csrf = auth::RandomToken(24);
    s.created_at = s.last_seen_at = std::chrono::floor<std::chrono::seconds>(Now());
    s.expires_at = s.created_at + std::chrono::hours(12);
    EXPECT_TRUE(store_->CreateSession(s).has_value());
    return {"Cookie: brevane_session=" + token, "X-CSRF-Token: " + s.csrf, s.id};
  }

  std::string MakeToken(const store::User& u, const std::string& access) {
    std::string text = "vq_" + auth::RandomToken(30);
    store::APIToken t;
    t.user_id = u.id;
    t.name = access;
    // The first 10 characters, "vq_" and 7 random ones, are stored readable; the rest is kept only
    // within the hash.
    t.prefix = text.substr(0, 10);
    t.hash = auth::SHA256Hex(text);
    t.access = access;
    EXPECT_TRUE(store_->CreateToken(t).has_value());
    return "Authorization: Bearer " + text;
  }

  // Declared first and so destroyed last: the directory outlives the database opened in it, and
  // store_ outlives srv_, which holds a bare pointer to it.
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  Server srv_;
  const std::string control_token_ = "ctl_" + auth::RandomToken(32);
  httpx::Handler handler_;
  std::unique_ptr<httpx::Server> http_;
  std::thread serving_;
  int port_ = 0;
  TimePoint base_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Atomic because server threads read the clock while the test advances it.
  std::atomic<int64_t> offset_{0};
};

}  // namespace brevane::api::testing
