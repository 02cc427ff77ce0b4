#pragma once
// Real servers for the storage tests and benchmark, started on loopback and stopped with their
// owner: `rclone serve sftp` and `rclone serve webdav` on a folder, an S3 endpoint from moto_server,
// and a tiny HTTP server whose answers the test decides. Start-up waits are bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/execx/execx.h"

namespace brevane::storage::testing {

// Collects a child's output and lets a thread wait for a marker in it.
class OutputWatch final : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    cv_.notify_all();
    return base::Ok();
  }
  // The text after the first occurrence of marker up to the end of its line, once it shows up within
  // the time; nothing otherwise.
  std::optional<std::string> WaitFor(const std::string& marker, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      size_t at = text_.find(marker);
      if (at == std::string::npos) return false;
      size_t end = text_.find('\n', at);
      if (end == std::string::npos) return false;
      found = text_.substr(at + marker.size(), end - at - marker.size());
      return true;
    });
    return found;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A child server process that is killed (with its process group) when the object goes.
class ChildServer {
 public:
  // Starts program with args and waits (at most timeout) for a line holding marker followed by
  // "host:port" or "http://host:port/..."; the port is read from what follows the marker.
  bool Start(const std::string& program, std::vector<std::string> args, const std::string& marker,
             std::chrono::seconds timeout = std::chrono::seconds(60)) {
    ctx_ = base::WithCancel(base::Background());
    // The server dies with the test program even when that is killed before it can stop it.
    args.insert(args.begin(), {"--pdeathsig", "KILL", "--", program});
    cmd_ = std::make_unique<execx::Cmd>(ctx_, "/usr/bin/setpriv", std::move(args));
    cmd_->SetStderr(&watch_);
    cmd_->SetStdout(&watch_);
    cmd_->SetWaitDelay(std::chrono::seconds(2));
    if (!cmd_->Start()) return false;
    auto rest = watch_.WaitFor(marker, timeout);
    if (!rest) return false;
    // The port: the digits after the last ':' of the address that follows the marker.
    std::string addr = *rest;
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    port_ = std::atoi(addr.c_str() + colon + 1);
    return port_ > 0;
  }
  void Stop() {
    if (!cmd_) return;
    ctx_->Cancel();
    (void)cmd_->Wait();
    cmd_.reset();
  }
  ~ChildServer() { Stop(); }
  int port() const { return port_; }
  // The server's process id (setpriv runs the program in its own place); 0 when not started.
  int pid() const { return cmd_ ? cmd_->Pid() : 0; }
  std::string Output() { return watch_.Text(); }

 private:
  base::ContextPtr ctx_;
  std::unique_ptr<execx::Cmd> cmd_;
  OutputWatch watch_;
  int port_ = 0;
};

inline bool StartRcloneSftp(ChildServer& s, const std::string& dir, const std::string& user,
                            const std::string& pass, const std::string& cache_dir) {
  return s.Start("/usr/bin/rclone",
                 {"serve", "sftp", dir, "--addr", "127.0.0.1:0", "--user", user, "--pass", pass,
                  "--cache-dir", cache_dir, "--config", "/dev/null"},
                 "SFTP server listening on ");
}

inline bool StartRcloneWebdav(ChildServer& s, const std::string& dir, const std::string& user,
                              const std::string& pass) {
  return s.Start("/usr/bin/rclone",
                 {"serve", "webdav", dir, "--addr", "127.0.0.1:0", "--user", user, "--pass", pass, "--config",
                  "/dev/null"},
                 "WebDav Server started on ");
}

inline bool StartMoto(ChildServer& s) {
  auto path = execx::LookPath("moto_server");
  if (!path) return false;
  return s.Start(*path, {"-H", "127.0.0.1", "-p", "0"}, "Running on ", std::chrono::seconds(90));
}

// One HTTP request as the tiny server saw it.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string headers;  // the raw header lines
  std::string body;
};
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A single-threaded HTTP/1.1 server on 127.0.0.1 that answers each request through a handler and
// closes the connection. Stopped (and joined) by its destructor.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::function<HttpAnswer(const HttpRequest&)> handler)
      : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TinyHttpServer() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_.load()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_.load()) return;
        continue;
      }
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string in;
      char buf[4096];
      size_t header_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
          header_end = in.find("\r\n\r\n");
          if (header_end != std::string::npos) {
            std::string lower = in.substr(0, header_end);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            size_t cl = lower.find("content-length:");
            want = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
          }
        }
        if (header_end != std::string::npos && in.size() >= header_end + 4 + want) break;
      }
      HttpRequest req;
      if (header_end != std::string::npos) {
        std::string first = in.substr(0, in.find("\r\n"));
        size_t sp1 = first.find(' ');
        size_t sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        req.headers = in.substr(0, header_end);
        req.body = in.substr(header_end + 4);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      HttpAnswer ans = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " X\r\nContent-Type: " + ans.content_type +
                        "\r\nContent-Length: " + std::to_string(ans.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + ans.body;
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::function<HttpAnswer(const HttpRequest&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

}  // namespace brevane::storage::testing
