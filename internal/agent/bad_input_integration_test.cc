// What a broken or hostile peer can send the agent manager: WebSocket frames that the protocol
// does not allow, JSON messages with missing, mistyped or unknown fields, stream frames over the
// limit, and TLS handshakes cut short. Each ends that one connection with a log line that says
// why; the server and the other agents go on.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "internal/agent/agent_test_harness.h"

namespace brevane::agent {
namespace {

using namespace testing;

// A WebSocket client written by hand on a plain socket (or TLS over it, for a server that serves
// TLS), so that it can send what no WebSocket library would.
class RawPeer {
 public:
  RawPeer(int port, const std::string& key, const std::string& path = "/api/agent/connect",
          bool tls = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (tls) {
      // The server's certificate is not what these tests are about: it is not checked.
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return;
    }
    Write(UpgradeRequest(path, "Bearer " + key));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && Recv(&c, 1) == 1) head.push_back(c);
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~RawPeer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool upgraded() const { return upgraded_; }
  void Write(const std::string& bytes) {
    if (ssl_ != nullptr) {
      (void)SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  // One frame: the first byte as given (FIN, reserved bits, opcode), masked unless told not to.
  static std::string Frame(uint8_t first, const std::string& payload, bool masked = true) {
    std::string f(1, static_cast<char>(first));
    uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(mask_bit | payload.size()));
    } else if (payload.size() <= 0xffff) {
      f.push_back(static_cast<char>(mask_bit | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(mask_bit | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
    return f;
  }
  static std::string Text(const std::string& s) { return Frame(0x81, s); }
  // The payload of the next frame from the server (unmasked, unfragmented); empty at the end.
  std::string ReadFrame() {
    uint8_t h[2];
    if (!ReadAll(h, 2)) return "";
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      uint8_t l[2];
      if (!ReadAll(l, 2)) return "";
      len = (uint64_t{l[0]} << 8) | l[1];
    } else if (len == 127) {
      uint8_t l[8];
      if (!ReadAll(l, 8)) return "";
      len = 0;
      for (uint8_t b : l) len = (len << 8) | b;
    }
    std::string p(len, '\0');
    if (len > 0 && !ReadAll(reinterpret_cast<uint8_t*>(p.data()), len)) return "";
    return p;
  }
  // True once the server has closed the connection (anything it sent first, such as its close
  // frame, is skipped); the peer then closes its side too, as the server waits for.
  bool ClosedByServer() {
    char buf[4096];
    for (;;) {
      errno = 0;
      ssize_t n = Recv(buf, sizeof buf);
      if (n > 0) continue;
      // Over TLS the end comes as a close_notify or as the bare end of the connection.
      bool closed = n == 0 || errno == ECONNRESET || (ssl_ != nullptr && errno != EAGAIN);
      if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
      }
      ::close(fd_);
      fd_ = -1;
      return closed;
    }
  }

 private:
  // Up to n bytes; 0 at the end, less than 0 on an error (errno says which).
  ssize_t Recv(void* p, size_t n) {
    if (ssl_ == nullptr) return ::recv(fd_, p, n, 0);
    int got = SSL_read(ssl_, p, static_cast<int>(n));
    if (got > 0) return got;
    int err = SSL_get_error(ssl_, got);
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return 0;
    if (errno == 0) errno = EIO;
    return -1;
  }
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = Recv(p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool upgraded_ = false;
};

// One agent in good standing that must stay online through everything the test does.
struct Bystander {
  AgentServer& s;
  std::unique_ptr<RunningAgent> agent;
  explicit Bystander(AgentServer& server, const TestCert* tls = nullptr) : s(server) {
    s.SetKey("bva_good", 1);
    Client c = ClientFor(s, "bva_good", {"*"});
    if (tls != nullptr) c.ca_file = tls->cert;
    agent = std::make_unique<RunningAgent>(std::move(c));
    EXPECT_TRUE(s.WaitOnline(1)) << s.log.All() << agent->log.All();
  }
  void StillFine() {
    EXPECT_TRUE(s.mgr.Status(1).online);
    EXPECT_EQ(s.log.Count("agent #1 disconnected"), 0) << s.log.All();
    EXPECT_EQ(agent->log.Count("disconnected: "), 0) << agent->log.All();
  }
};

// Over ws:// and over wss:// alike.
class AgentBadInputOverTLS : public ::testing::TestWithParam<bool> {};

TEST_P(AgentBadInputOverTLS, AControlFrameOrMessageThatBreaksTheProtocolEndsOnlyThatAgentAndSaysWhy) {
  const bool tls = GetParam();
  testutil::TempDir dir;
  std::optional<TestCert> cert;
  if (tls) cert = MakeCert(dir.str());
  AgentServer s(cert ? &*cert : nullptr);
  Bystander good(s, cert ? &*cert : nullptr);
  struct Case {
    std::string name;
    std::string bytes;     // sent after the hello was welcomed
    std::string want_log;  // the server's line about this agent
  };
  const Case cases[] = {
      {"reserved bits set", RawPeer::Frame(0xC1, R"({"type":"pong"})"),
       "websocket: the WebSocket frame contained illegal reserved bits"},
      {"an unknown opcode", RawPeer::Frame(0x83, "x"),
       "websocket: the WebSocket frame contained an illegal opcode"},
      {"an unmasked frame", RawPeer::Frame(0x81, R"({"type":"pong"})", false),
       "websocket: the WebSocket frame was unmasked"},
      {"text that is not UTF-8", RawPeer::Text("{\"type\":\"\xff\xfe\"}"),
       "websocket: the WebSocket frame payload was not valid utf8"},
      {"a message without a type", RawPeer::Text(R"({"id":"0123"})"),
       "invalid agent message: no message type \xe2\x80\x94 closing the connection"},
      {"a known field of the wrong type", RawPeer::Text(R"({"type":"pong","allow":"not a list"})"),
       "invalid agent message: "},
      {"JSON that is no object", RawPeer::Text("[1,2]"), "invalid agent message: not a JSON object"},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string key = "bva_bad_" + std::to_string(id);
    s.SetKey(key, id);
    RawPeer peer(s.port, key, "/api/agent/connect", tls);
    ASSERT_TRUE(peer.upgraded());
    peer.Write(RawPeer::Text(Encode(HelloMessage())));
    ASSERT_NE(peer.ReadFrame().find("\"welcome\""), std::string::npos);
    ASSERT_TRUE(s.WaitOnline(id));
    peer.Write(c.bytes);
    EXPECT_TRUE(peer.ClosedByServer());
    EXPECT_TRUE(s.WaitOnline(id, false));
    EXPECT_TRUE(s.log.WaitFor(fmt::format("agent #{}: {}", id, c.want_log))) << s.log.All();
    EXPECT_TRUE(s.log.WaitFor(fmt::format("agent #{} disconnected", id))) << s.log.All();
  }
  good.StillFine();
}

INSTANTIATE_TEST_SUITE_P(Schemes, AgentBadInputOverTLS, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(AgentBadInput, UnknownFieldsAndTypesAreIgnored) {
  AgentServer s;
  s.SetKey("bva_new", 2);
  RawPeer peer(s.port, "bva_new");
  ASSERT_TRUE(peer.upgraded());
  // A hello from a later version: fields and abilities this server does not know of.
  peer.Write(RawPeer::Text(
      R"({"type":"hello","version":"7.0.0","hostname":"later","os":"linux/riscv64","future":{"x":[1,2]},)"
      R"("caps":{"teleport":true,"update":{"state":{},"new_part":1}}})"));
  ASSERT_NE(peer.ReadFrame().find("\"welcome\""), std::string::npos);
  ASSERT_TRUE(s.WaitOnline(2));
  Info i = s.mgr.Status(2);
  EXPECT_EQ(i.version, "7.0.0");
  EXPECT_EQ(i.os, "linux/riscv64");
  EXPECT_FALSE(i.allow);
  peer.Write(RawPeer::Text(R"({"type":"teleported","where":"mars"})"));
  peer.Write(RawPeer::Text(R"({"type":"pong","extra":null})"));
  // Both were read (the time the agent was last seen moved on) and the agent stays online.
  EXPECT_TRUE(testutil::WaitFor([&] { return s.mgr.Status(2).last_seen > i.last_seen; }));
  EXPECT_TRUE(s.mgr.Status(2).online);
  EXPECT_FALSE(s.log.Has("agent #2: ")) << s.log.All();
}

TEST(AgentBadInput, ABrokenStreamFrameEndsThatForwardedConnectionOnlyAndSaysWhy) {
  AgentServer s;
  Bystander good(s);
  s.SetKey("bva_hand", 5);
  auto control = DialRaw(s, "bva_hand");
  ASSERT_TRUE(control);
  ASSERT_TRUE(SendMessage(**control, HelloMessage()));
  ASSERT_TRUE((*control)->Receive());
  auto ep = s.mgr.Endpoint(5, "tcp", "127.0.0.1:3306");
  ASSERT_TRUE(ep);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_log;
  };
  std::string over(kStreamLimit + 1, 'y');
  const Case cases[] = {
      {"a frame over the limit", RawPeer::Frame(0x82, over), "websocket: message too big"},
      {"reserved bits set", RawPeer::Frame(0xE2, "db bytes"),
       "websocket: the WebSocket frame contained illegal reserved bits"},
      {"an unmasked frame", RawPeer::Frame(0x82, "db bytes", false),
       "websocket: the WebSocket frame was unmasked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of the forwarded port; the raw agent answers the order with a stream of its own.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ep->second));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Message open;
    do {
      auto m = (*control)->Receive();
      ASSERT_TRUE(m);
      open = *Decode(m->data);
    } while (open.type != "open");
    RawPeer stream(s.port, "bva_hand", "/api/agent/stream?id=" + open.id);
    ASSERT_TRUE(stream.upgraded());
    // Well-formed bytes first pass to the client unchanged.
    stream.Write(RawPeer::Frame(0x82, "hello client"));
    char buf[65536];
    std::string got;
    while (got.size() < 12) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "hello client");
    ASSERT_TRUE(testutil::WaitFor([&] { return s.mgr.Status(5).streams == 1; }));
    stream.Write(c.bytes);
    EXPECT_TRUE(stream.ClosedByServer());
    // The client's connection ends and nothing of the broken frame reaches it.
    ssize_t n;
    size_t more = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) more += static_cast<size_t>(n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(more, 0u);
    ::close(fd);
    EXPECT_TRUE(s.log.WaitFor("agent #5: forwarded connection to 127.0.0.1:3306 ended: " + c.want_log))
        << s.log.All();
    EXPECT_TRUE(testutil::WaitFor([&] { return s.mgr.Status(5).streams == 0; }));
    EXPECT_TRUE(s.mgr.Status(5).online);
  }
  EXPECT_EQ(s.log.Count("agent #5 disconnected"), 0) << s.log.All();
  good.StillFine();
}

TEST(AgentBadInput, ATLSHandshakeCutShortEndsThatConnectionOnlyAndIsLogged) {
  testutil::TempDir dir;
  TestCert cert = MakeCert(dir.str());
  AgentServer s(&cert);
  s.SetKey("bva_tls", 1);
  Client c = ClientFor(s, "bva_tls", {"*"});
  c.ca_file = cert.cert;
  RunningAgent good(std::move(c));
  ASSERT_TRUE(s.WaitOnline(1)) << good.log.All();
  // A ClientHello record announced at 512 bytes of which only a few arrive before the close, and
  // a handshake record whose content is garbage.
  const std::string cut =
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(20, '\x5a');
  const std::string garbage = std::string("\x16\x03\x01\x00\x08", 5) + std::string(8, '\xee');
  for (const auto& bytes : {cut, garbage}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (bytes == cut) ::shutdown(fd, SHUT_WR);
    char buf[1024];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  EXPECT_TRUE(s.http_log.WaitFor("TLS handshake error from 127.0.0.1:", 2)) << s.http_log.All();
  // The agent that was connected stays connected, and a new one connects as before.
  EXPECT_TRUE(s.mgr.Status(1).online);
  EXPECT_EQ(good.log.Count("disconnected: "), 0) << good.log.All();
  s.SetKey("bva_tls2", 2);
  Client c2 = ClientFor(s, "bva_tls2", {"*"});
  c2.pin_sha256 = *httpx::CertFingerprint(cert.pem);
  RunningAgent late(std::move(c2));
  EXPECT_TRUE(s.WaitOnline(2)) << late.log.All();
}

}  // namespace
}  // namespace brevane::agent
