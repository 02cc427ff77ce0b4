// The server over real loopback sockets, with well-behaved and hostile clients.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/httpx/httpx.h"
#include "tests/testutil.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A certificate for "localhost" made with the openssl program; the pair's paths.
std::pair<std::string, std::string> MakeTestCertificate(const std::string& dir) {
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  // The certificate is self-signed, so a client can load this same file as its trust root. The key
  // is written without a passphrase, and the subjectAltName is the name that ServesTLS checks.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                    key + " -out " + cert +
                    " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return {cert, key};
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A blocking client socket with a receive limit per call.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded here; a test that depends on the connection has to check
    // ok() or the result of Send.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return; without it SIGPIPE could end the whole test process.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the text contains `until` (or the peer closes, or the time runs out).
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit = 5s) {
    // One deadline covers the whole call, so a peer that trickles bytes cannot extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    // The search runs over everything buffered, so a mark split across two reads is still found,
    // and so is one left over from an earlier call, without touching the socket.
    while (buf_.find(until) == std::string::npos) {
      if (!ReadSome(end)) break;
    }
    size_t at = buf_.find(until);
    std::string out;
    // Without the mark the caller gets all that arrived, which makes failures readable, and the
    // buffer is left empty. With it, the bytes behind the mark stay for the next call; pipelined
    // answers depend on that.
    if (at == std::string::npos) {
      out.swap(buf_);
    } else {
      out = buf_.substr(0, at + until.size());
      buf_.erase(0, at + until.size());
    }
    return out;
  }
  // Reads one whole answer with a Content-Length body.
  std::string ReadResponse(std::chrono::milliseconds limit = 5s) {
    // The limit is applied to the header and then afresh to the body, so a call can last up to
    // twice as long.
    std::string head = ReadUntil("\r\n\r\n", limit);
    size_t cl = head.find("Content-Length: ");
    // A chunked answer has no length, so only its header is returned here and its body stays in
    // the buffer or on the socket. The name is matched with exactly this spelling, and 16 is the
    // length of "Content-Length: ".
    if (cl == std::string::npos) return head;
    size_t n = std::stoul(head.substr(cl + 16));
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n && ReadSome(end)) {
    }
    // If the peer closes or the time runs out first, the body is returned as short as it is. Bytes
    // past n belong to the next answer and stay buffered.
    std::string body = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return head + body;
  }
  // True when the peer closed the connection within the time.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Data that still arrives is buffered and does not count as a close. ReadSome fails either
      // on time or on the end of the connection, and timed_out_ tells which; a reset counts as
      // closed too.
      if (!ReadSome(end)) return !timed_out_;
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }

 private:
  // Waits for one batch of bytes, at most 64 KiB, and appends it to buf_. False means timeout or
  // end of connection. A failing poll is reported as a timeout, and so is a remainder below one
  // millisecond, which the cast rounds to zero.
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    timed_out_ = false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timed_out_ = true;
      return false;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  // Describes the latest ReadSome only, which resets it on entry.
  bool timed_out_ = false;
  // Received but not yet handed out; shared by all the reading methods and carried from one call
  // to the next.
  std::string buf_;
};

// A server on a free loopback port, serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) {
    // Port 0 lets the system pick a free port, so tests can run side by side. The real number is
    // known only after Listen, which is why port_ is read from Addr() below.
    o.addr = "127.0.0.1:0";
    o.error_log = [](std::string_view) {};
    server_ = std::make_unique<Server>(std::move(o), std::move(h));
    auto st = server_->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    port_ = PortOf(server_->Addr());
    // The socket already listens when the constructor returns, so a client may connect before this
    // thread reaches Serve.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    // Close makes Serve return; without it the join would wait forever, and destroying a thread
    // that was not joined would terminate the process. Handlers capture locals by reference, so
    // tests declare those before the server, to be destroyed after it.
    server_->Close();
    thread_.join();
  }
  int port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Echoes the decoded path and the q parameter. Without q the text ends in a space, which the
// expectations below include.
void Hello(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("hello " + r.url.path + " " + r.url.Query().Get("q"));
}

TEST(Server, AnswersAndKeepsTheConnection) {
  TestServer ts(Hello);
  Client c(ts.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string r1 = c.ReadResponse();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  // The path arrives decoded: "hello " is 6 bytes, "/a b" 4, the space 1 and "1" 1, together 12.
  EXPECT_NE(r1.find("Content-Length: 12\r\n"), std::string::npos) << r1;
  EXPECT_TRUE(r1.ends_with("hello /a b 1")) << r1;
  // The same connection serves the next request, and a HEAD gets the header only.
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  // ReadResponse would wait here for 9 body bytes that a HEAD answer announces but does not carry,
  // so only the header is read.
  std::string r2 = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(r2.starts_with("HTTP/1.1 200 OK\r\n")) << r2;
  // The length is the one a GET would have: "hello /x " has 9 bytes.
  EXPECT_NE(r2.find("Content-Length: 9\r\n"), std::string::npos) << r2;
  ASSERT_TRUE(c.Send("GET /z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string r3 = c.ReadResponse();
  EXPECT_TRUE(r3.ends_with("hello /z ")) << r3;  // no body was sent for the HEAD
  EXPECT_TRUE(c.ClosedWithin(2s));
}

// Pipelined requests arrive while the previous answer is still being sent: every answer comes,
// in order; and many connections at once each get their own answers, none lost or mixed up.
TEST(Server, AnswersPipelinedAndConcurrentRequestsInOrder) {
  TestServer ts(Hello);
  {
    Client c(ts.port());
    ASSERT_TRUE(c.ok());
    std::string batch;
    // All twenty requests go out in one batch, so the later ones reach the server before the
    // earlier ones are answered.
    for (int i = 0; i < 20; ++i) batch += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(batch));
    for (int i = 0; i < 20; ++i) {
      // Takes exactly one answer from the stream; whatever came with it waits in the client's
      // buffer for the next round.
      std::string r = c.ReadResponse();
      EXPECT_TRUE(r.ends_with("hello /p" + std::to_string(i) + " ")) << i << ": " << r;
    }
  }
  constexpr int kClients = 16, kEach = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      Client c(ts.port());
      for (int i = 0; i < kEach && c.ok(); ++i) {
        // The value is unique per client and request, for example "3-17", so an answer delivered
        // to the wrong connection or out of turn does not match.
        std::string q = std::to_string(k) + "-" + std::to_string(i);
        if (!c.Send("GET /c?q=" + q + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
        // Failures inside these threads are not asserted but show as a missing count: 16 clients
        // with 100 requests each must give 1600.
        if (c.ReadResponse().ends_with("hello /c " + q)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kEach);
}

TEST(Server, StreamsAnswersInChunksAsTheyAreWritten) {
  // Holds the handler between its two writes until the test has seen the first one; an answer held
  // back until the handler's end would never pass that point.
  std::atomic<bool> release{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    (void)w.Flush();
    while (!release) std::this_thread::sleep_for(5ms);
    (void)w.Write("second");
  });
  Client c(ts.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The first chunk arrives while the handler is still running.
  std::string part = c.ReadUntil("first\r\n");
  // The header had to leave at the Flush, before the total length was known, so the answer is
  // chunked.
  EXPECT_NE(part.find("Transfer-Encoding: chunked"), std::string::npos) << part;
  EXPECT_TRUE(part.ends_with("5\r\nfirst\r\n")) << part;
  release = true;
  // The first chunk was already consumed, so the comparison is exact: one chunk of 6 bytes, then
  // the final empty chunk and nothing between.
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
}

// Writes large enough to be sent without passing through the answer's buffer arrive whole and in
// order among small ones, chunked and with a declared length, and the handler may reuse its memory
// as soon as Write returns.
TEST(Server, LargeAndSmallWritesArriveWholeAndInOrder) {
  // Tiny writes alternate with ones of up to 3 MiB, so buffered bytes have to leave before a large
  // block that follows them. The total is 4467095 bytes.
  const size_t sizes[] = {10, 40000, 1 << 20, 7, 32 * 1024, 200000, 1, 3 << 20, 5};
  size_t total = 0;
  for (size_t n : sizes) total += n;
  auto block = [](size_t i, size_t n) {
    std::string p(n, 'a');
    // The letter moves on every 1000 bytes and starts 7 further for each block: block 0 begins
    // with 'a', block 1 with 'h' and turns to 'i' at byte 1000. Swapped or shifted pieces
    // therefore show in the comparison.
    for (size_t k = 0; k < n; ++k) p[k] = static_cast<char>('a' + (i * 7 + k / 1000) % 26);
    return p;
  };
  std::string want;
  for (size_t i = 0; i < std::size(sizes); ++i) want += block(i, sizes[i]);
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // Only this path declares its length; it has to be set before the first Write, since the
    // header may leave with the body.
    if (r.url.path == "/declared") w.Header().Set("Content-Length", std::to_string(total));
    std::string buf;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      buf = block(i, sizes[i]);
      ASSERT_TRUE(w.Write(buf));
      // '#' does not occur in the pattern, so any byte the server still reads from this memory
      // after Write shows up as a mismatch.
      std::fill(buf.begin(), buf.end(), '#');  // what was written must not change with it
    }
  });
  Client c(ts.port());
  // Chunked: the body decoded from its chunks.
  ASSERT_TRUE(c.Send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // The pattern holds letters only, so this end mark cannot occur inside chunk data.
  std::string raw = c.ReadUntil("\r\n0\r\n\r\n", 20s);
  std::string body;
  for (size_t at = 0;;) {
    size_t eol = raw.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos);
    size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    // Checked before the data is cut out, so a size larger than what arrived fails here.
    ASSERT_LE(eol + 2 + n + 2, raw.size());
    body += raw.substr(eol + 2, n);
    ASSERT_EQ(raw.substr(eol + 2 + n, 2), "\r\n");
    // Skips the size line, its line end, the data and the data's line end: for "5\r\nfirst\r\n" at
    // 0, eol is 1, n is 5 and the next chunk starts at 10.
    at = eol + 2 + n + 2;
  }
  EXPECT_EQ(body.size(), want.size());
  EXPECT_TRUE(body == want);
  // Declared length, on the same connection.
  ASSERT_TRUE(c.Send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = c.ReadResponse(20s);
  size_t split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(total)), std::string::npos);
  EXPECT_TRUE(answer.substr(split + 4) == want);
}

TEST(Server, AnAbortedAnswerEndsWithoutItsFinalChunkAndClosesTheConnection) {
  // With the flush the header is already out when Abort comes; without it "partial" is still
  // buffered. The client must see the same cut answer both ways.
  for (bool flushed : {true, false}) {
    TestServer ts([&](ResponseWriter& w, Request&) {
      (void)w.Write("partial");
      if (flushed) (void)w.Flush();
      w.Abort();
    });
    Client c(ts.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string part = c.ReadUntil("partial\r\n");
    EXPECT_NE(part.find("Transfer-Encoding: chunked"), std::string::npos) << part;
    // With a Content-Length of 7 the cut answer would look complete to the client.
    EXPECT_EQ(part.find("Content-Length"), std::string::npos) << part;
    EXPECT_TRUE(c.ClosedWithin(2s)) << flushed;
    // ClosedWithin keeps what it reads, so a final chunk that came before the close would still be
    // found here.
    EXPECT_EQ(c.ReadUntil("0\r\n\r\n", 200ms).find("0\r\n\r\n"), std::string::npos) << flushed;
  }
}

TEST(Server, StreamsRequestBodiesAsTheHandlerReadsThem) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> got_first{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::array<std::byte, 4096> buf;
    while (true) {
      // The buffer is smaller than one 64 KiB chunk, so a read can return long before the body
      // ends. A read error leaves the loop as well and shows as a total that is too small.
      auto n = r.Body().Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      got_first = true;
    }
    (void)w.Write(std::to_string(total.load()));
  });
  Client c(ts.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk(64 * 1024, 'a');
  // Chunk sizes are hexadecimal: 10000 is 65536, the size of the chunk.
  ASSERT_TRUE(c.Send("10000\r\n" + chunk + "\r\n"));
  // The handler sees the first bytes before the rest of the body has been sent.
  for (int i = 0; i < 6000 && !got_first; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(got_first);
  // With the first one this makes 64 chunks of 65536 bytes, 4194304 in all, which the handler
  // reports back.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(c.Send("10000\r\n" + chunk + "\r\n"));
  ASSERT_TRUE(c.Send("0\r\n\r\n"));
  // 4 MiB read 4 KiB at a time can take a while under the sanitizers on a loaded machine.
  std::string resp = c.ReadResponse(60s);
  EXPECT_TRUE(resp.ends_with(std::to_string(64 * 64 * 1024))) << resp;
}

TEST(Server, AnswersExpectContinueWhenTheBodyIsRead) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = base::ReadAll(r.Body());
    (void)w.Write(body ? *body : std::string("error"));
  });
  Client c(ts.port());
  ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client has sent no body yet, so this answer can only come from the handler's read. It is
  // consumed here, and ReadResponse below starts at the final answer.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("data"));
  EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\ndata"));
}

TEST(Server, CutsSlowHeadersWhileServingOthers) {
  ServerOptions o;
  o.read_header_timeout = 400ms;  // stands for the 15 seconds of production
  TestServer ts(Hello, o);
  Client slow(ts.port());
  ASSERT_TRUE(slow.ok());
  auto start = std::chrono::steady_clock::now();
  // At 40 ms a byte the first 20 bytes alone take 800 ms, so the header cannot be complete within
  // 400 ms, although no single pause comes near that. The limit must therefore run over the whole
  // header and not restart with each byte.
  std::string req =
      "GET /slow HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  std::atomic<bool> cut{false};
  // Sends while the main thread reads from the same socket; Send does not touch the receive
  // buffer, so the two need no lock. A failed send or the 3 second limit ends the thread, so the
  // join below returns.
  std::thread sender([&] {
    for (char ch : req) {
      if (!slow.Send(std::string_view(&ch, 1))) {
        cut = true;
        return;
      }
      std::this_thread::sleep_for(40ms);
      if (std::chrono::steady_clock::now() - start > 3s) return;
    }
  });
  // Meanwhile other clients are answered at once.
  for (int i = 0; i < 3; ++i) {
    Client c(ts.port());
    ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.ReadResponse(1s).ends_with("hello /fast ")) << i;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(slow.ClosedWithin(2s));
  auto took = std::chrono::steady_clock::now() - start;
  sender.join();
  // The clock here starts after the connect and the server's may have started earlier, so a little
  // less than 400 ms is accepted.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);
}

TEST(Server, ClosesIdleConnectionsAfterTheIdleTime) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  TestServer ts(Hello, o);
  Client c(ts.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(2s));
  // The idle time may begin before the client has read the answer, hence 250 ms for a limit of
  // 300.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(Server, ThousandIdleConnectionsDoNotStopANewRequest) {
  TestServer ts(Hello);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(ts.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    // The odd ones stop inside the header and the even ones send nothing, so both kinds of waiting
    // are present.
    if (i % 2) {
      ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHo"));  // half of them mid-header
    }
  }
  auto start = std::chrono::steady_clock::now();
  Client c(ts.port());
  ASSERT_TRUE(c.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse(2s).ends_with("hello /new "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A connect succeeds in the system's queue before the server has accepted it, so the count can
  // lag. The wait ends after at most about a minute.
  for (int i = 0; i < 6000 && ts.server().ConnectionCount() < 1001; ++i) std::this_thread::sleep_for(10ms);
  // The thousand idle ones and the new client, whose connection is kept after its answer.
  EXPECT_EQ(ts.server().ConnectionCount(), 1001u);
}

TEST(Server, RefusesConnectionsBeyondTheLimit) {
  ServerOptions o;
  o.max_connections = 3;
  TestServer ts(Hello, o);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(ts.port()));
  // The three must be counted before the next client connects; otherwise that one might not be
  // beyond the limit.
  for (int i = 0; i < 6000 && ts.server().ConnectionCount() < 3; ++i) std::this_thread::sleep_for(10ms);
  Client over(ts.port());
  EXPECT_TRUE(over.ClosedWithin(2s));
  held.clear();
  // Closing the sockets frees the places only once the server has noticed, so the next client
  // waits for the count to reach zero.
  for (int i = 0; i < 6000 && ts.server().ConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  Client c(ts.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200"));
}

// A handler that limits its body to 1 MiB and counts what it read.
struct LimitedHandler {
  // Written on a server thread and read by the test, hence atomic.
  std::atomic<int64_t> read{0};
  void operator()(ResponseWriter& w, Request& r) {
    LimitBody(w, r, 1 << 20);
    std::array<std::byte, 65536> buf;
    while (true) {
      auto n = r.Body().Read(buf);
      if (!n) {
        // Errors that carry no HTTP status become 400; the one from the limit is expected to bring
        // 413.
        Error(w, n.error().Message(), n.error().http_status() ? n.error().http_status() : 400);
        return;
      }
      if (*n == 0) break;
      read += static_cast<int64_t>(*n);
    }
    (void)w.Write("ok");
  }
};

TEST(Server, RefusesABodyFarOverTheLimitWithoutReadingIt) {
  LimitedHandler h;
  // The handler holds an atomic and cannot be copied, so a lambda passes calls on to it and the
  // test can read its counter.
  TestServer ts([&](ResponseWriter& w, Request& r) { h(w, r); });
  {
    // A declared length of 10 GiB is refused before a byte of it is read.
    Client c(ts.port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n\r\n"));
    ASSERT_TRUE(c.Send(std::string(100000, 'a')));
    std::string resp = c.ReadResponse();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 413 ")) << resp;
    EXPECT_NE(resp.find("Connection: close"), std::string::npos);
    EXPECT_NE(resp.find("http: request body too large"), std::string::npos);
    // Bytes were sent and the handler did call Read, yet none reached it: the declared length
    // alone decides.
    EXPECT_EQ(h.read.load(), 0);
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {
    // A chunked body is cut at the limit while the client keeps sending.
    Client c(ts.port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(64 * 1024, 'b');
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      // 1024 chunks of 64 KiB. The thread also ends when the server closes and a send fails, or at
      // the stop flag, so the join cannot hang on a client that has its answer.
      for (int i = 0; i < 64 * 16 && !stop; ++i) {  // up to 64 MiB
        if (!c.Send("10000\r\n" + chunk + "\r\n")) return;
      }
    });
    std::string resp = c.ReadUntil("\r\n\r\n", 5s);
    stop = true;
    sender.join();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 413 ")) << resp;
    EXPECT_LE(h.read.load(), 1 << 20);
  }
  // The limit belongs to one request: a small body on a new connection is still accepted.
  Client c(ts.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_TRUE(c.ReadResponse().ends_with("ok"));
}

TEST(Server, AnswersMalformedRequestsWith400AndStaysUp) {
  ServerOptions o;
  o.max_header_bytes = 8192;
  TestServer ts(Hello, o);
  // The two entries with a raw NUL carry the s suffix; converted from a plain literal, the string
  // would end at the NUL and test something else.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage line", "NOT A REQUEST\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"target not a path", "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad escape", "GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"truncated escape", "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"escaped NUL", "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"NUL in target", "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s},
      {"NUL in header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    Client c(ts.port());
    ASSERT_TRUE(c.ok());
    // The result is ignored on purpose of the check below: what counts is the answer, even if the
    // server stopped reading early.
    c.Send(raw);
    std::string resp = c.ReadUntil("\r\n\r\n", 2s);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 ")) << name << ": " << resp;
    EXPECT_TRUE(c.ClosedWithin(2s)) << name;
  }
  Client c(ts.port());
  ASSERT_TRUE(c.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().ends_with("hello /after "));
}

TEST(Server, EndsTheRequestContextWhenTheClientGoesAway) {
  std::atomic<bool> ended{false};
  std::atomic<bool> started{false};
  TestServer ts([&](ResponseWriter&, Request& r) {
    started = true;
    ended = r.Context()->WaitFor(5s);
  });
  {
    Client c(ts.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client may leave only once the handler runs; the end of this block then closes its
    // socket while the handler waits.
    for (int i = 0; i < 6000 && !started; ++i) std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 6000 && !ended; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended);
}

TEST(Server, ShutdownLetsRunningRequestsFinish) {
  std::atomic<bool> started{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    started = true;
    std::this_thread::sleep_for(300ms);
    (void)w.Write("done");
  });
  Client idle(ts.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle.ReadResponse().ends_with("done"));
  // The flag is reset before the second request is sent: reset after it, a handler that started
  // at once would be missed and the shutdown would come after its answer.
  started = false;
  Client busy(ts.port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 6000 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  // Called while one connection is idle and the other is inside its handler, which needs 300 ms of
  // the 5 seconds allowed.
  auto st = ts.server().Shutdown(5s);
  EXPECT_TRUE(st.has_value());
  std::string resp = busy.ReadResponse();
  EXPECT_TRUE(resp.ends_with("done")) << resp;
  // The handler had started before the shutdown, yet its header is written after it and so
  // announces the close.
  EXPECT_NE(resp.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.ClosedWithin(1s));
  Client late(ts.port());
  // Either the send fails or no answer comes; both show that new requests are no longer served.
  EXPECT_FALSE(late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
               late.ReadResponse(500ms).starts_with("HTTP"));
}

TEST(Server, ShutdownEndsRequestsThatOutliveTheLimit) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_end{false};
  TestServer ts([&](ResponseWriter&, Request& r) {
    started = true;
    saw_end = r.Context()->WaitFor(10s);
  });
  Client c(ts.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 6000 && !started; ++i) std::this_thread::sleep_for(5ms);
  // The handler would wait 10 seconds, far beyond this limit, so Shutdown has to report failure
  // and end the request's context.
  auto st = ts.server().Shutdown(200ms);
  EXPECT_FALSE(st.has_value());
  for (int i = 0; i < 6000 && !saw_end; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_end);
}

TEST(Server, HandsTheConnectionOver) {
  TestServer ts([](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.has_value());
    auto& cn = **conn;
    (void)cn.Write(base::AsBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n"));
    std::array<std::byte, 256> buf;
    while (true) {
      // "early" came in together with the request, so the handed-over connection has to yield it
      // before anything new from the socket. A client that leaves ends the echo through an error
      // or a zero count.
      auto n = cn.Read(buf);
      if (!n || *n == 0) return;
      if (!cn.Write(std::span<const std::byte>(buf.data(), *n))) return;
    }
  });
  Client c(ts.port());
  // The first bytes after the request arrive together with it.
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly"));
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
  EXPECT_EQ(c.ReadUntil("early"), "early");
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.ReadUntil("ping"), "ping");
}

TEST(Server, CatchesHandlerExceptions) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // Thrown before anything is written, so a complete 500 can still be sent and the same
    // connection goes on to serve the next request.
    if (r.url.path == "/boom") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  Client c(ts.port());
  ASSERT_TRUE(c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 500 "));
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().ends_with("fine"));
}

TEST(Server, ListenErrors) {
  TestServer ts(Hello);
  ServerOptions o;
  o.addr = "127.0.0.1:" + std::to_string(ts.port());
  Server again(o, Hello);
  auto st = again.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), o.addr.insert(0, "listen tcp ") + ": bind: Address already in use");
  ServerOptions half;
  half.addr = "127.0.0.1:0";
  half.tls_cert_file = "/nonexistent/cert.pem";
  Server tls_half(half, Hello);
  EXPECT_FALSE(tls_half.Listen().has_value());
}

TEST(Server, ServesTLS) {
  testutil::TempDir dir;
  auto pair = MakeTestCertificate(dir.str());
  ServerOptions o;
  o.tls_cert_file = pair.first;
  o.tls_key_file = pair.second;
  // Short so that the silent client at the end is cut within its 2 seconds: this limit covers the
  // handshake too.
  o.read_header_timeout = 500ms;
  TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(r.tls ? "tls" : "plain"); }, o);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, pair.first.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  Client c(ts.port());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.fd());
  // Makes the handshake fail unless the certificate names localhost, on top of the check against
  // the trust root.
  SSL_set1_host(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1);
  // The read loop below runs until the connection ends; without Connection: close it would block
  // until the server gave up the idle connection.
  std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_GT(SSL_write(ssl, req.data(), static_cast<int>(req.size())), 0);
  std::string resp;
  char buf[4096];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK")) << resp;
  EXPECT_TRUE(resp.ends_with("tls")) << resp;
  // SSL_set_fd leaves the descriptor with its owner, so freeing the session does not close it and
  // the Client's destructor does so once.
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  // A plain-text client on the TLS port and a client that never completes the handshake do not
  // disturb the server.
  Client plain(ts.port());
  plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.ClosedWithin(2s));
  Client silent(ts.port());
  EXPECT_TRUE(silent.ClosedWithin(2s));
}

}  // namespace
}  // namespace brevane::httpx
