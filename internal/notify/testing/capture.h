/*
 * Lets a test see what an HTTP client really sent and decide what it gets back. The constructor
 * listens on a free port and starts an accept thread, which hands each connection to a detached
 * thread that reads one request, records it, picks the answer and closes. A test sets its answers
 * before the client calls URL, then reads the records with WaitFor or Requests. One mutex guards
 * the answers, the records and the count of open connections, and the destructor waits for that
 * count to reach zero.
 */
#pragma once
// A loopback HTTP server for tests: records each request (method, path, headers, body) and answers
// with a chosen status and body after a chosen delay. One thread per connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevane::notify::testing {

// The path is kept as sent, query included. When a header name repeats, the last value wins.
struct Captured {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class CaptureServer {
 public:
  struct Answer {
    int status = 200;
    std::string body = "ok";
    std::chrono::milliseconds delay{0};
  };

  CaptureServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Listening
    // starts before the thread does, so a client may connect as soon as the constructor returns.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 128);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Loop(); });
  }
  ~CaptureServer() {
    stop_ = true;
    // Wakes the accept call that the other thread is blocked in. stop_ is set first, so that the
    // loop takes the failure as its end and does not retry.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    std::unique_lock lock(mu_);
    // Detached threads cannot be joined and still use the members, so destruction waits for the
    // last of them. No new ones can appear once the accept thread has been joined.
    cv_.wait(lock, [&] { return open_ == 0; });
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The answer for requests whose path begins with the prefix (the longest prefix wins).
  void SetAnswer(const std::string& prefix, Answer a) {
    std::lock_guard lock(mu_);
    answers_[prefix] = a;
  }
  std::vector<Captured> Requests() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until n requests arrived or the time passed; the requests so far.
  std::vector<Captured> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        // Counted before the thread exists, so a connection just accepted is never missed by the
        // destructor.
        ++open_;
      }
      std::thread([this, c] {
        Serve(c);
        close(c);
        std::lock_guard lock(mu_);
        --open_;
        // Notified with the lock held: the destructor cannot wake and destroy cv_ until this call
        // is over.
        cv_.notify_all();
      }).detach();
    }
  }

  void Serve(int c) {
    std::string buf;
    char tmp[16384];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    Captured r;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    // Takes what lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at 3
    // and 10, which gives the six characters "/a?b=1".
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = buf.substr(head_end + 4);
    // Part of the body may have arrived with the head, so only the rest is read. If the client
    // closes early, the shorter body is recorded.
    while (r.body.size() < want) {
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      r.body.append(tmp, static_cast<size_t>(n));
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      // For "/a/b/c", the prefixes "/a" and "/a/b" give lengths 2 and 4, and the second wins. An
      // empty prefix also matches and serves as a default; with no match the answer stays 200
      // "ok".
      size_t best = 0;
      for (const auto& [prefix, ans] : answers_)
        if (r.path.starts_with(prefix) && prefix.size() >= best) {
          best = prefix.size();
          a = ans;
        }
      // Recorded before the delay, so WaitFor can return while the client is still waiting for its
      // answer.
      got_.push_back(r);
      cv_.notify_all();
    }
    if (a.delay.count() > 0) {
      // Ends early when the client goes away.
      pollfd p{c, POLLIN, 0};
      poll(&p, 1, static_cast<int>(a.delay.count()));
    }
    std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    // The target is on this same server, so a client that follows the redirect shows up as a
    // further request.
    if (a.status >= 300 && a.status < 400) resp += "Location: /elsewhere\r\n";
    resp += "\r\n" + a.body;
    (void)!write(c, resp.data(), resp.size());
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  std::map<std::string, Answer> answers_;
  std::vector<Captured> got_;
};

}  // namespace brevane::notify::testing
