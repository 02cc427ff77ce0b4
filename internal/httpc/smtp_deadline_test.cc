// An SMTP server that stops answering after the message (and after QUIT) must not hold the
// delivery past its deadline: libcurl's own reply waits (120 s) are bounded by the context.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/httpc/httpc.h"

namespace brevane::httpc {
namespace {

// A loopback server that speaks SMTP up to the end of DATA (or, with stall_quit, answers the
// message and stalls at QUIT), then keeps the connection open without a word until stopped.
class StallingSmtp {
 public:
  explicit StallingSmtp(bool stall_quit) : stall_quit_(stall_quit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingSmtp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) ::close(client_);
  }
  int port() const { return port_; }

 private:
  void Say(const std::string& s) { (void)!::send(client_, s.data(), s.size(), MSG_NOSIGNAL); }
  bool Line(std::string& buf, std::string& line) {
    while (true) {
      auto nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      ssize_t n = ::recv(client_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  void Serve() {
    client_ = ::accept(fd_, nullptr, nullptr);
    if (client_ < 0) return;
    Say("220 stall.example ESMTP\r\n");
    std::string buf, line;
    bool data = false;
    while (!stop_ && Line(buf, line)) {
      if (data) {
        if (line != ".") continue;
        data = false;
        if (!stall_quit_) break;  // the reply to the message never comes
        Say("250 ok\r\n");
        continue;
      }
      if (line.starts_with("EHLO"))
        Say("250-stall.example\r\n250 8BITMIME\r\n");
      else if (line.starts_with("MAIL") || line.starts_with("RCPT"))
        Say("250 ok\r\n");
      else if (line == "DATA") {
        Say("354 go on\r\n");
        data = true;
      } else if (line == "QUIT") {
        break;  // no reply to QUIT either
      }
    }
    char tmp[256];
    while (!stop_ && ::recv(client_, tmp, sizeof tmp, 0) > 0) {
    }
  }

  bool stall_quit_;
  int fd_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SmtpDeadline, NoReplyWaitOutlastsTheDeadline) {
  for (bool stall_quit : {false, true}) {
    StallingSmtp server(stall_quit);
    Mail m;
    m.host = "127.0.0.1";
    m.port = std::to_string(server.port());
    m.security = "none";
    m.from = "a@b.example";
    m.to = {"c@d.example"};
    m.message = "Subject: x\r\n\r\nbody\r\n";
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(3));
    const auto began = std::chrono::steady_clock::now();
    auto st = SendMail(ctx, m);
    const auto took = std::chrono::steady_clock::now() - began;
    // The deadline is 3 s; libcurl's own reply limit would hold it for 120 s more.
    EXPECT_LT(took, std::chrono::seconds(10)) << "stall at QUIT: " << stall_quit;
    EXPECT_EQ(st.has_value(), stall_quit) << (st ? "" : st.error().Message());
    ctx->Cancel();
  }
}

}  // namespace
}  // namespace brevane::httpc
