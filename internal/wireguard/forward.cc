#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/wireguard/manager_internal.h"
#include "internal/wireguard/netstack.h"

namespace brevane::wg {

void ConnThreads::Start(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Threads that are done are joined here, so the list holds only live ones and a few more.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->t.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Entry{std::thread([fn = std::move(fn), done] {
                             fn();
                             done->store(true);
                           }),
                           done});
}

void ConnThreads::JoinAll() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(threads_);
  }
  for (auto& e : all) e.t.join();
}

base::Status LocalPort::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrorKind::kIo, "listen tcp 127.0.0.1:0: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrorKind::kIo, "listen tcp 127.0.0.1:0: {}", std::strerror(e));
  }
  fd_ = fd;
  port = ntohs(sa.sin_port);
  return base::Ok();
}

void LocalPort::Start(std::function<void(int fd)> on_conn, std::function<void(const std::string&)> log) {
  accept_ = std::thread([this, on_conn = std::move(on_conn), log = std::move(log)] {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        backoff = std::chrono::milliseconds(5);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        on_conn(c);
        continue;
      }
      int e = errno;
      {
        std::unique_lock lk(mu_);
        if (closed_) return;
        // A failure while the listener is open (no descriptors or buffers left, a connection
        // aborted before it was taken) passes: the port stays and accepting is tried again.
        if (log && e != EINTR && e != ECONNABORTED)
          log(fmt::format("WireGuard: accept on 127.0.0.1:{}: {} (retrying in {}ms)", port, std::strerror(e),
                          backoff.count()));
        if (cv_.wait_for(lk, backoff, [&] { return closed_; })) return;
      }
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    }
  });
}

void LocalPort::CloseListener() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  // Shutting a listening socket down wakes its accept.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// The client's descriptor is to end with a reset: once it is closed the kernel sends RST instead
// of FIN. Its reads end at once (no packet leaves for that).
void ResetClient(int client_fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(client_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(client_fd, SHUT_RD);
}

}  // namespace

void Cut(int client_fd, TcpConn& tunnel, std::atomic<bool>& reset) {
  reset = true;
  ResetClient(client_fd);
  tunnel.Close();
}

bool Pipe(int client_fd, TcpConn& tunnel, std::atomic<bool>& reset) {
  // A failed tunnel is not the end of a stream: the client must not take what it got for all
  // there is (a dump cut short that looks complete), so it sees a reset.
  std::atomic<bool> ended{false};
  auto end_both = [&](bool failed) {
    // A failure that the other direction's end caused (a write into the tunnel it closed) is none.
    if (failed && !ended.exchange(true)) reset = true;
    ended = true;
    if (reset)
      ResetClient(client_fd);
    else
      ::shutdown(client_fd, SHUT_RDWR);
    tunnel.Close();
  };
  std::thread down([&] {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = tunnel.Read(buf);
      if (!n) {
        end_both(true);
        return;
      }
      if (*n == 0) break;
      size_t off = 0;
      while (off < *n) {
        ssize_t w = ::send(client_fd, buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          if (w < 0 && errno == EINTR) continue;
          end_both(false);
          return;
        }
        off += size_t(w);
      }
    }
    end_both(false);
  });
  std::vector<uint8_t> buf(64 * 1024);
  bool failed = false;
  for (;;) {
    ssize_t n = ::recv(client_fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!tunnel.Write(std::span<const uint8_t>(buf.data(), size_t(n)))) {
      failed = true;
      break;
    }
  }
  end_both(failed);
  down.join();
  return reset;
}

}  // namespace brevane::wg
