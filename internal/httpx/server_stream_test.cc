// Answers whose body the connection pulls from a source after the handler has returned: the body
// arrives whole and framed, a failing or short source cuts it, a client that goes away mid-stream
// frees the source, and slow readers hold neither a worker nor a thread. Also the request log's
// view of a path: as sent, never decoded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpx/httpx.h"
#include "tests/testutil.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;

// A loopback client; rcvbuf > 0 keeps its receive buffer that small, so that a client that does not
// read stops the server's writes early.
class StreamPeer {
 public:
  explicit StreamPeer(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~StreamPeer() { Close(); }
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes, the text ends with `until` or holds `count` bytes after its
  // header (or the time runs out).
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit = 10s, size_t count = 0) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto enough = [&] {
      if (count > 0) {
        size_t h = buf_.find("\r\n\r\n");
        return h != std::string::npos && buf_.size() - h - 4 >= count;
      }
      return !until.empty() && buf_.ends_with(until);
    };
    while (!enough()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return std::exchange(buf_, {});
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string buf_;
};

class StreamTestServer {
 public:
  explicit StreamTestServer(Handler h, ServerOptions o = {}) {
    o.addr = "127.0.0.1:0";
    o.error_log = [this](std::string_view m) {
      std::lock_guard lk(mu_);
      log_.emplace_back(m);
    };
    server_ = std::make_unique<Server>(std::move(o), std::move(h));
    auto st = server_->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~StreamTestServer() {
    server_->Close();
    thread_.join();
  }
  int port() const { return port_; }
  Server& server() { return *server_; }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Gives `pieces` pieces of `piece` bytes (the letters a, b, c, … in turn), then fails when told to;
// counts the live sources.
std::atomic<int> live_sources{0};
class LetterSource final : public BodySource {
 public:
  LetterSource(int pieces, size_t piece, bool fail_at_end)
      : left_(pieces), piece_(piece), fail_(fail_at_end) {
    ++live_sources;
  }
  ~LetterSource() override { --live_sources; }
  base::Result<size_t> Pull(std::span<std::byte> buf) override {
    if (left_ == 0) {
      if (fail_) return base::Fail(base::ErrorKind::kIo, "the source broke");
      return size_t{0};
    }
    size_t n = std::min(buf.size(), piece_);
    std::memset(buf.data(), 'a' + (next_++ % 26), n);
    --left_;
    return n;
  }

 private:
  int left_;
  size_t piece_;
  bool fail_;
  int next_ = 0;
};

std::string Letters(int pieces, size_t piece) {
  std::string out;
  for (int i = 0; i < pieces; ++i) out.append(piece, static_cast<char>('a' + i % 26));
  return out;
}

// The same letters as one text in memory, shown through Resident and pulled only when asked;
// counts the pulls.
std::atomic<int> resident_pulls{0};
class ResidentLetters final : public BodySource {
 public:
  ResidentLetters(int pieces, size_t piece)
      : text_(std::make_shared<const std::string>(Letters(pieces, piece))) {
    ++live_sources;
  }
  ~ResidentLetters() override { --live_sources; }
  base::Result<size_t> Pull(std::span<std::byte> buf) override {
    ++resident_pulls;
    const size_t n = std::min(buf.size(), text_->size() - at_);
    std::memcpy(buf.data(), text_->data() + at_, n);
    at_ += n;
    return n;
  }
  std::shared_ptr<const std::string> Resident() const override { return at_ == 0 ? text_ : nullptr; }

 private:
  std::shared_ptr<const std::string> text_;
  size_t at_ = 0;
};

// Removes the chunked framing; complete says whether the last chunk came.
std::string Unchunk(std::string_view body, bool& complete) {
  std::string out;
  complete = false;
  size_t p = 0;
  while (p < body.size()) {
    size_t eol = body.find("\r\n", p);
    if (eol == std::string_view::npos) break;
    size_t n = std::stoul(std::string(body.substr(p, eol - p)), nullptr, 16);
    if (n == 0) {
      complete = body.substr(eol) == "\r\n\r\n";
      break;
    }
    out += body.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  return out;
}

// "/s?pieces=N&piece=B&len=L&fail=1&pre=text&resident=1": a written prefix, then a streamed body
// (from a text in memory with resident); len sets a Content-Length.
void StreamHandler(ResponseWriter& w, Request& r) {
  auto q = r.url.Query();
  int pieces = std::stoi(q.Get("pieces"));
  size_t piece = std::stoul(q.Get("piece"));
  if (q.Has("len")) w.Header().Set("Content-Length", q.Get("len"));
  if (q.Has("pre")) (void)w.Write(q.Get("pre"));
  if (q.Get("resident") == "1") {
    (void)w.Stream(std::make_unique<ResidentLetters>(pieces, piece));
    return;
  }
  (void)w.Stream(std::make_unique<LetterSource>(pieces, piece, q.Get("fail") == "1"));
}

TEST(ServerStream, BodiesArriveWholeOrVisiblyCut) {
  StreamTestServer s(StreamHandler);
  struct Case {
    std::string query;
    std::string body;  // what arrives
    bool chunked;
    bool whole;  // the final chunk, or the declared length with the connection kept
  };
  const std::string big = Letters(40, 50000);
  const std::vector<Case> cases = {
      {"pieces=40&piece=50000", big, true, true},
      {"pieces=3&piece=10&pre=head-", "head-" + Letters(3, 10), true, true},
      {"pieces=0&piece=1", "", true, true},
      {"pieces=40&piece=50000&len=2000000", big, false, true},
      // A source that fails, or one that ends short of the declared length, cuts the transfer.
      {"pieces=5&piece=1000&fail=1", Letters(5, 1000), true, false},
      {"pieces=2&piece=1000&len=3000", Letters(2, 1000), false, false},
      // A body in memory: sent from its text when its length is declared (over several of the
      // connection's pieces, after a written prefix too), pulled when it goes out in chunks; longer
      // or shorter than declared, it is cut as well.
      {"pieces=40&piece=50000&len=2000000&resident=1", big, false, true},
      {"pieces=3&piece=10&pre=head-&len=35&resident=1", "head-" + Letters(3, 10), false, true},
      {"pieces=40&piece=50000&resident=1", big, true, true},
      {"pieces=2&piece=1000&len=3000&resident=1", Letters(2, 1000), false, false},
      {"pieces=2&piece=1000&len=1500&resident=1", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const int pulls_before = resident_pulls.load();
    StreamPeer p(s.port());
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.Send("GET /s?" + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A whole answer keeps the connection: a second request is answered on it.
    std::string raw =
        p.ReadUntil(c.chunked ? "0\r\n\r\n" : "", 5s, c.chunked || !c.whole ? 0 : c.body.size());
    size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw.substr(0, 200);
    std::string head = raw.substr(0, head_end);
    std::string body = raw.substr(head_end + 4);
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
    if (c.chunked) {
      bool complete = false;
      EXPECT_TRUE(Unchunk(body, complete) == c.body);
      EXPECT_EQ(complete, c.whole);
    } else {
      EXPECT_TRUE(body == c.body) << body.size();
    }
    if (c.query.find("resident=1") != std::string::npos && !c.chunked) {
      EXPECT_EQ(resident_pulls.load(), pulls_before) << "a body in memory with its length is not pulled";
    }
    if (!c.whole) {
      EXPECT_TRUE(p.closed()) << "a cut transfer ends with the connection";
    } else {
      ASSERT_TRUE(p.Send("GET /s?pieces=1&piece=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      std::string again = p.ReadUntil("", 5s);
      EXPECT_NE(again.find("\r\n\r\n3\r\naaa\r\n0\r\n\r\n"), std::string::npos) << again;
    }
  }
  EXPECT_TRUE(testutil::WaitFor([] { return live_sources.load() == 0; }, 5s)) << live_sources.load();
  // A HEAD answer has no body: its source is never pulled, and goes.
  StreamPeer h(s.port());
  ASSERT_TRUE(h.Send("HEAD /s?pieces=3&piece=10 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string head = h.ReadUntil("", 5s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_TRUE(testutil::WaitFor([] { return live_sources.load() == 0; }, 5s));
}

TEST(ServerStream, SlowReadersHoldNoWorkerAndLeavingFreesEverything) {
  ServerOptions o;
  o.max_workers = 4;
  StreamTestServer s(
      [](ResponseWriter& w, Request& r) {
        if (r.url.path == "/quick") {
          (void)w.Write("quick");
          return;
        }
        // 64 MiB: far more than loopback buffers hold for a client that does not read.
        (void)w.Stream(std::make_unique<LetterSource>(1024, 64 << 10, false));
      },
      o);
  {
    // The server's own threads are up once it has answered.
    StreamPeer first(s.port());
    ASSERT_TRUE(first.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(first.ReadUntil("", 10s).ends_with("quick"));
  }
  const int before = testutil::ProcessThreads() - static_cast<int>(s.server().WorkerCount());
  std::vector<std::unique_ptr<StreamPeer>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<StreamPeer>(s.port(), 4096));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(testutil::WaitFor([] { return live_sources.load() == 300; }, 20s)) << live_sources.load();
  // Every stream is under way and stuck on its client; another request is still served.
  StreamPeer q(s.port());
  ASSERT_TRUE(q.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(q.ReadUntil("", 10s).ends_with("quick"));
  EXPECT_LE(s.server().WorkerCount(), 4u);
  EXPECT_LE(testutil::ProcessThreads(), before + 4) << "threads before " << before;
  // One reader goes on to the end: its body is whole.
  std::string one = slow[0]->ReadUntil("0\r\n\r\n", 60s);
  bool complete = false;
  std::string body = Unchunk(one.substr(one.find("\r\n\r\n") + 4), complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(body.size(), size_t{1024} * (64 << 10));
  // The others go away mid-stream: their sources and connections go with them.
  slow.clear();
  EXPECT_TRUE(testutil::WaitFor([] { return live_sources.load() == 0; }, 20s)) << live_sources.load();
  EXPECT_TRUE(testutil::WaitFor([&] { return s.server().ConnectionCount() == 0; }, 20s))
      << s.server().ConnectionCount();
}

TEST(ServerStream, APanicIsLoggedWithThePathAsSent) {
  StreamTestServer s([](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
  StreamPeer p(s.port());
  ASSERT_TRUE(
      p.Send("GET /a%0a2026/01/01%2000:00:00%20forged HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(p.ReadUntil("", 5s).starts_with("HTTP/1.1 500"));
  auto log = s.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" GET /a%0a2026/01/01%2000:00:00%20forged: boom"), std::string::npos) << log[0];
  EXPECT_EQ(log[0].find('\n'), std::string::npos);
}

TEST(ServerStream, LogSafeQuotesWhatIsNotPlain) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"/api/jobs/7", "/api/jobs/7"},
                                         {"/a%0a%22b", "/a%0a%22b"},
                                         {"/a\nb", "\"/a\\nb\""},
                                         {"/a\\nb", "\"/a\\\\nb\""},
                                         {"/a\"b", "\"/a\\\"b\""},
                                         {"/\xff", "\"/\\xff\""},
                                         {"", "\"\""}}) {
    EXPECT_EQ(LogSafe(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace brevane::httpx
