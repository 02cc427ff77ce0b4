// The connection pool on MariaDB Connector/C, and the TLS check made before a connection that
// must be encrypted sends its credentials.
//
// The client library decides whether to encrypt only after it has read the server's greeting, and
// it falls back to a plain connection when the server offers no TLS unless certificate
// verification (against the address it dials) is on. It cannot verify a certificate against a name
// other than the dialled address either, which a forwarded port needs. So for the modes "required"
// and "verify" every new connection is preceded by a probe of our own: it reads the greeting,
// refuses a server without TLS, performs the TLS handshake with OpenSSL (verifying chain and name
// in mode "verify") and takes the SHA-1 fingerprint of the server's certificate. The real
// connection then pins that fingerprint, which the library checks right after its own handshake
// and before authenticating, and which also makes it refuse a server that stops offering TLS.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "internal/dbconn/mysql.h"
#include "internal/dbconn/mysql_internal.h"

namespace brevane::dbconn {

using base::ErrorKind;

namespace {

constexpr int kMaxOpen = 2;
constexpr auto kMaxIdle = std::chrono::seconds(60);
constexpr unsigned kConnectTimeoutSeconds = 10;
constexpr auto kPingTimeout = std::chrono::seconds(15);
constexpr size_t kMaxPacket = 64u << 20;

constexpr uint32_t kClientLongPassword = 0x1;
constexpr uint32_t kClientProtocol41 = 0x200;
constexpr uint32_t kClientSSL = 0x800;
constexpr uint32_t kClientSecureConnection = 0x8000;
constexpr uint32_t kClientPluginAuth = 0x80000;

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  std::string out;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    e = ERR_get_error();
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Writing to a connection the server has closed raises SIGPIPE in the writing thread (OpenSSL and
// the client library write to the socket without asking not to). Every call into them here blocks
// the signal for the calling thread and takes a SIGPIPE it caused off the thread before
// unblocking, so the write fails with an error instead of ending the program.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
};

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Everything a new connection needs, fixed when the pool is opened.
struct Settings {
  store::Server server;
  std::string database;
  store::ServerAddr addr;
  std::string mode;        // "disabled", "required", "verify" or "preferred"
  std::string check_host;  // the name the certificate must carry (mode "verify")
  std::unique_ptr<SSL_CTX, internal::SSLCtxDeleter> probe_ctx;  // for modes "required" and "verify"
};

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A socket with a connect deadline and blocking reads and writes limited to the same time.
class ProbeSocket {
 public:
  ~ProbeSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  base::Status Connect(const store::ServerAddr& addr) {
    if (!addr.socket.empty()) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (addr.socket.size() >= sizeof sa.sun_path)
        return base::Fail(ErrorKind::kInvalid, "socket path too long: {}", addr.socket);
      memcpy(sa.sun_path, addr.socket.data(), addr.socket.size());
      return ConnectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, "unix " + addr.socket);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(addr.port);
    int rc = getaddrinfo(addr.host.c_str(), port.c_str(), &hints, &res);
    std::string where = DialFor(addr).address;
    if (rc != 0) return base::Fail(ErrorKind::kUnavailable, "dial tcp {}: {}", where, gai_strerror(rc));
    base::Status last = base::Fail(ErrorKind::kUnavailable, "dial tcp {}: no address", where);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      last = ConnectTo(ai->ai_family, ai->ai_addr, ai->ai_addrlen, "tcp " + where);
      if (last) break;
    }
    freeaddrinfo(res);
    return last;
  }

  base::Status ReadFull(unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd_, p, n);
      if (r == 0) return base::Fail(ErrorKind::kUnavailable, "the server closed the connection");
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(ErrorKind::kUnavailable, "read from the server: {}", strerror(errno));
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return base::Ok();
  }

  base::Status WriteFull(const unsigned char* p, size_t n) {
    while (n > 0) {
      ssize_t r = send(fd_, p, n, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(ErrorKind::kUnavailable, "write to the server: {}", strerror(errno));
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return base::Ok();
  }

 private:
  base::Status ConnectTo(int family, const sockaddr* sa, socklen_t len, const std::string& where) {
    if (fd_ >= 0) close(fd_);
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return base::Fail(ErrorKind::kUnavailable, "dial {}: {}", where, strerror(errno));
    int rc = connect(fd_, sa, len);
    if (rc != 0 && errno != EINPROGRESS)
      return base::Fail(ErrorKind::kUnavailable, "dial {}: {}", where, strerror(errno));
    if (rc != 0) {
      pollfd p{fd_, POLLOUT, 0};
      int n;
      do {
        n = poll(&p, 1, kConnectTimeoutSeconds * 1000);
      } while (n < 0 && errno == EINTR);
      if (n == 0) return base::Fail(ErrorKind::kDeadline, "dial {}: i/o timeout", where);
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &el);
      if (n < 0 || err != 0)
        return base::Fail(ErrorKind::kUnavailable, "dial {}: {}", where, strerror(n < 0 ? errno : err));
    }
    int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(kConnectTimeoutSeconds), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return base::Ok();
  }

  int fd_ = -1;
};

}  // namespace

namespace internal {

// Builds the OpenSSL context of the probe: TLS 1.2 or later; in mode "verify" with the CA text's
// certificates (or the system's roots) and peer verification.
base::Result<std::unique_ptr<SSL_CTX, SSLCtxDeleter>> ProbeContext(const std::string& mode,
                                                                   const std::string& ca_text) {
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> c(SSL_CTX_new(TLS_client_method()));
  if (!c) return base::Fail(ErrorKind::kInternal, "TLS setup failed: {}", OpenSSLErrorText());
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  if (mode != "verify") {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    return c;
  }
  if (!TrimSpace(ca_text).empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(c.get());
    BIO* bio = BIO_new_mem_buf(ca_text.data(), static_cast<int>(ca_text.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) return base::Fail(ErrorKind::kInvalid, "invalid CA certificate");
  } else if (SSL_CTX_set_default_verify_paths(c.get()) != 1) {
    return base::Fail(ErrorKind::kInternal, "TLS setup failed: {}", OpenSSLErrorText());
  }
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  return c;
}

base::Result<std::string> ProbeTLS(const base::ContextPtr& ctx, const store::ServerAddr& addr, SSL_CTX* tls,
                                   bool verify, const std::string& check_host) {
  SigpipeGuard sigpipe;
  ProbeSocket sock;
  BRV_TRY(sock.Connect(addr));
  // Ending the context ends the probe at once.
  int fd = sock.fd();
  auto cb = ctx->OnDone([fd] { shutdown(fd, SHUT_RDWR); });
  struct Unregister {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Unregister() { ctx->RemoveOnDone(id); }
  } unregister{ctx, cb};

  auto fail_ctx = [&](base::Error e) -> base::Error {
    if (ctx->Done()) return ctx->Err().error();
    return e;
  };

  unsigned char header[4];
  if (auto st = sock.ReadFull(header, 4); !st) return base::Fail(fail_ctx(st.error()));
  size_t len = header[0] | (header[1] << 8) | (header[2] << 16);
  if (len == 0 || len > 65536) return base::Fail(ErrorKind::kCorrupt, "invalid server greeting");
  std::string payload(len, '\0');
  if (auto st = sock.ReadFull(reinterpret_cast<unsigned char*>(payload.data()), len); !st)
    return base::Fail(fail_ctx(st.error()));
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  if (p[0] == 0xff) {
    // An error packet in place of the greeting (too many connections, host blocked, ...).
    int code = len >= 3 ? (p[1] | (p[2] << 8)) : 0;
    std::string msg = len > 3 ? payload.substr(3) : std::string();
    if (msg.size() > 6 && msg[0] == '#') msg = msg.substr(6);
    return base::Fail(ErrorKind::kUnavailable, "Error {}: {}", code, msg);
  }
  size_t nul = payload.find('\0', 1);
  // protocol version, server version, NUL, thread id (4), scramble (8), filler (1), capabilities (2)
  if (p[0] != 10 || nul == std::string::npos || nul + 1 + 4 + 8 + 1 + 2 > len)
    return base::Fail(ErrorKind::kCorrupt, "invalid server greeting");
  size_t at = nul + 1 + 4 + 8 + 1;
  uint32_t caps = p[at] | (p[at + 1] << 8);
  if ((caps & kClientSSL) == 0)
    return base::Fail(ErrorKind::kUnavailable, "TLS requested but server does not support TLS");

  unsigned char req[4 + 32] = {};
  req[0] = 32;
  req[3] = 1;  // sequence number
  uint32_t ours =
      kClientLongPassword | kClientProtocol41 | kClientSSL | kClientSecureConnection | kClientPluginAuth;
  for (int i = 0; i < 4; ++i) req[4 + i] = static_cast<unsigned char>(ours >> (8 * i));
  uint32_t max_packet = 1u << 24;
  for (int i = 0; i < 4; ++i) req[8 + i] = static_cast<unsigned char>(max_packet >> (8 * i));
  req[12] = 45;  // utf8mb4_general_ci
  if (auto st = sock.WriteFull(req, sizeof req); !st) return base::Fail(fail_ctx(st.error()));

  SSL* ssl = SSL_new(tls);
  if (!ssl) return base::Fail(ErrorKind::kInternal, "TLS setup failed: {}", OpenSSLErrorText());
  struct SSLFree {
    SSL* s;
    ~SSLFree() { SSL_free(s); }
  } ssl_free{ssl};
  SSL_set_fd(ssl, fd);
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (IsIPLiteral(check_host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, check_host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, check_host.c_str(), check_host.size());
      SSL_set_tlsext_host_name(ssl, check_host.c_str());
    }
  } else if (!addr.host.empty() && !IsIPLiteral(addr.host) && addr.socket.empty()) {
    SSL_set_tlsext_host_name(ssl, addr.host.c_str());
  }
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    if (ctx->Done()) return base::Fail(ctx->Err().error());
    long vr = SSL_get_verify_result(ssl);
    if (verify && vr != X509_V_OK) {
      ERR_clear_error();
      return base::Fail(ErrorKind::kPermission, "tls: failed to verify certificate: {}",
                        X509_verify_cert_error_string(vr));
    }
    return base::Fail(ErrorKind::kUnavailable, "tls: handshake failed: {}", OpenSSLErrorText());
  }
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return base::Fail(ErrorKind::kPermission, "tls: the server sent no certificate");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  X509_digest(cert, EVP_sha1(), md, &mdlen);
  X509_free(cert);
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < mdlen; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  SSL_shutdown(ssl);
  return hex;
}

base::Error ClientError(st_mysql* m) {
  unsigned n = mysql_errno(m);
  const char* state = mysql_sqlstate(m);
  ErrorKind kind = ErrorKind::kUnknown;
  if (n >= 2000 && n < 3000) {
    kind = ErrorKind::kUnavailable;
  } else if (n == 1044 || n == 1045 || n == 1142 || n == 1143 || n == 1227 || n == 1370) {
    kind = ErrorKind::kPermission;
  } else if (n == 1049 || n == 1146) {
    kind = ErrorKind::kNotFound;
  } else if (n == 1007 || n == 1050) {
    kind = ErrorKind::kExists;
  } else if (n == 1064) {
    kind = ErrorKind::kInvalid;
  }
  return base::Error(kind, fmt::format("Error {} ({}): {}", n, state ? state : "HY000", mysql_error(m)));
}

}  // namespace internal

namespace {

using internal::ClientError;

struct Connection {
  MYSQL* m = nullptr;
  std::chrono::steady_clock::time_point last_used;
};

void CloseConnection(Connection& c) {
  SigpipeGuard sigpipe;
  if (c.m) mysql_close(c.m);
  c.m = nullptr;
}

// A cheap liveness test of an idle connection: the server sends nothing on an idle connection
// unless it closes it, so anything readable (or an error) means the connection is gone.
bool StillAlive(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, 0);
  return n == 0;
}

// The client authentication plugins allowed unless the server's certificate is verified: all but
// those made to hand the password over in clear text (MySQL 8's sha256 and caching_sha2 accounts
// keep working).
constexpr const char* kHashedAuthPlugins =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

base::Result<MYSQL*> Connect(const base::ContextPtr& ctx, const Settings& s) {
  SigpipeGuard sigpipe;
  if (auto st = ctx->Err(); !st) return base::Fail(st.error());
  std::string fingerprint;
  if (s.mode == "required" || s.mode == "verify") {
    fingerprint =
        BRV_TRY(internal::ProbeTLS(ctx, s.addr, s.probe_ctx.get(), s.mode == "verify", s.check_host));
  }
  MYSQL* m = mysql_init(nullptr);
  if (!m) return base::Fail(ErrorKind::kInternal, "out of memory");
  unsigned timeout = kConnectTimeoutSeconds;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned proto = s.addr.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci");
  size_t packet = kMaxPacket;
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  my_bool no = 0, yes = 1;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  // Only a verified certificate proves that the peer asking for a clear-text password is the
  // server; "required" accepts any certificate, so a man in the middle could ask for it. Connector/C
  // answers a switch to "mysql_clear_password" (or PAM's "dialog") whatever
  // MYSQL_ENABLE_CLEARTEXT_PLUGIN says, so the other modes name the plugins they accept.
  const bool cleartext = s.mode == "verify";
  mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, cleartext ? &yes : &no);
  if (!cleartext) mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kHashedAuthPlugins);
  if (s.mode != "disabled") {
    // Encrypt whenever the server offers TLS; the pinned fingerprint makes it mandatory.
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
    mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    if (!fingerprint.empty()) mysql_optionsv(m, MARIADB_OPT_TLS_PEER_FP, fingerprint.c_str());
  }
  const std::string& user = s.server.username;
  const std::string& pass = s.server.password;
  const char* host = s.addr.socket.empty() ? s.addr.host.c_str() : "localhost";
  const char* sock = s.addr.socket.empty() ? nullptr : s.addr.socket.c_str();
  if (!mysql_real_connect(m, host, user.c_str(), pass.c_str(),
                          s.database.empty() ? nullptr : s.database.c_str(),
                          s.addr.socket.empty() ? static_cast<unsigned>(s.addr.port) : 0, sock, 0)) {
    base::Error e = ClientError(m);
    mysql_close(m);
    if (ctx->Done()) return base::Fail(ctx->Err().error());
    return base::Fail(std::move(e));
  }
  if (s.mode == "required" || s.mode == "verify") {
    if (mysql_get_ssl_cipher(m) == nullptr) {
      mysql_close(m);
      return base::Fail(ErrorKind::kUnavailable, "TLS requested but server does not support TLS");
    }
  }
  if (ctx->Done()) {
    mysql_close(m);
    return base::Fail(ctx->Err().error());
  }
  return m;
}

// Runs one statement on a connection under ctx. When ctx ends the connection is cut (the
// statement cannot be taken back otherwise) and reported broken.
class Statement {
 public:
  Statement(const base::ContextPtr& ctx, MYSQL* m) : ctx_(ctx), m_(m) {
    id_ = ctx_->OnDone([this] {
      cancelled_.store(true);
      mariadb_cancel(m_);
    });
  }
  ~Statement() { Done(); }
  void Done() {
    if (id_ != 0) ctx_->RemoveOnDone(id_);
    id_ = 0;
  }
  bool Cancelled() const { return cancelled_.load(); }
  // The error to report for a failure of the library on this statement.
  base::Error Failure() {
    Done();
    if (Cancelled() || ctx_->Done()) return ctx_->Err().error();
    return ClientError(m_);
  }

 private:
  const base::ContextPtr& ctx_;
  MYSQL* m_;
  base::Context::CallbackId id_ = 0;
  std::atomic<bool> cancelled_{false};
};

bool Breaks(MYSQL* m) {
  unsigned n = mysql_errno(m);
  return n >= 2000 && n < 3000;
}

// Substitutes the parameters into the statement text.
base::Result<std::string> Interpolate(MYSQL* m, std::string_view sql, const std::vector<Param>& params) {
  if (params.empty()) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  size_t next = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (next >= params.size())
      return base::Fail(ErrorKind::kInvalid, "sql: more placeholders than the {} arguments given",
                        params.size());
    const Param& p = params[next++];
    switch (p.kind()) {
      case Param::Kind::kNull:
        out += "NULL";
        break;
      case Param::Kind::kInt:
        out += std::to_string(p.int_value());
        break;
      case Param::Kind::kUint:
        out += std::to_string(p.uint_value());
        break;
      case Param::Kind::kDouble:
        out += fmt::format("{}", p.double_value());
        break;
      case Param::Kind::kText: {
        const std::string& t = p.text();
        std::string buf(t.size() * 2 + 1, '\0');
        unsigned long n = mysql_real_escape_string(m, buf.data(), t.data(), t.size());
        out += '\'';
        out.append(buf.data(), n);
        out += '\'';
        break;
      }
    }
  }
  if (next != params.size())
    return base::Fail(ErrorKind::kInvalid, "sql: {} arguments given for {} placeholders", params.size(),
                      next);
  return out;
}

Row FetchRow(MYSQL_ROW row, unsigned long* lengths, unsigned fields) {
  Row r;
  r.reserve(fields);
  for (unsigned i = 0; i < fields; ++i) {
    if (row[i] == nullptr) {
      r.emplace_back(std::nullopt);
    } else {
      r.emplace_back(std::string(row[i], lengths[i]));
    }
  }
  return r;
}

// The statements of one connection; `broken` is set when the connection must not be reused.
base::Result<Rows> RunQuery(const base::ContextPtr& ctx, MYSQL* m, std::string_view sql,
                            const std::vector<Param>& params, bool& broken) {
  SigpipeGuard sigpipe;
  if (auto st = ctx->Err(); !st) return base::Fail(st.error());
  std::string text = BRV_TRY(Interpolate(m, sql, params));
  Statement stmt(ctx, m);
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    broken = stmt.Cancelled() || Breaks(m);
    return base::Fail(stmt.Failure());
  }
  MYSQL_RES* res = mysql_store_result(m);
  if (!res && mysql_field_count(m) != 0) {
    // A statement can fail after its column list was sent (a subquery giving two rows at the
    // third row, an account dropped while its grants are listed): the server's error packet ends
    // the result and the session goes on; only a client-side failure ends the connection.
    broken = stmt.Cancelled() || Breaks(m);
    return base::Fail(stmt.Failure());
  }
  stmt.Done();
  if (stmt.Cancelled()) {
    if (res) mysql_free_result(res);
    broken = true;
    return base::Fail(ctx->Err().error());
  }
  Rows out;
  if (!res) return out;
  unsigned fields = mysql_num_fields(res);
  MYSQL_FIELD* f = mysql_fetch_fields(res);
  for (unsigned i = 0; i < fields; ++i) out.columns.emplace_back(f[i].name, f[i].name_length);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    out.rows.push_back(FetchRow(row, mysql_fetch_lengths(res), fields));
  }
  mysql_free_result(res);
  return out;
}

base::Status RunEach(const base::ContextPtr& ctx, MYSQL* m, std::string_view sql,
                     const std::vector<Param>& params, const std::function<base::Status(const Row&)>& fn,
                     bool& broken) {
  SigpipeGuard sigpipe;
  if (auto st = ctx->Err(); !st) return base::Fail(st.error());
  std::string text = BRV_TRY(Interpolate(m, sql, params));
  Statement stmt(ctx, m);
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    broken = stmt.Cancelled() || Breaks(m);
    return base::Fail(stmt.Failure());
  }
  MYSQL_RES* res = mysql_use_result(m);
  if (!res) {
    if (mysql_field_count(m) == 0) return base::Ok();
    broken = true;
    return base::Fail(stmt.Failure());
  }
  unsigned fields = mysql_num_fields(res);
  base::Status result = base::Ok();
  while (true) {
    MYSQL_ROW row = mysql_fetch_row(res);
    if (!row) {
      if (mysql_errno(m) != 0) {
        // As for a stored result: a server error ends the result and keeps the session.
        broken = stmt.Cancelled() || Breaks(m);
        result = base::Fail(stmt.Failure());
      }
      break;
    }
    Row r = FetchRow(row, mysql_fetch_lengths(res), fields);
    if (auto st = fn(r); !st) {
      // The rest of the result would have to be read to reuse the connection; drop it instead.
      broken = true;
      result = st;
      break;
    }
  }
  stmt.Done();
  if (stmt.Cancelled()) {
    broken = true;
    if (result) result = base::Fail(ctx->Err().error());
  }
  if (broken) {
    // Freeing a half-read result would read the rest of it; cut the connection first.
    mariadb_cancel(m);
  }
  mysql_free_result(res);
  return result;
}

base::Result<uint64_t> RunExec(const base::ContextPtr& ctx, MYSQL* m, std::string_view sql,
                               const std::vector<Param>& params, bool& broken) {
  SigpipeGuard sigpipe;
  if (auto st = ctx->Err(); !st) return base::Fail(st.error());
  std::string text = BRV_TRY(Interpolate(m, sql, params));
  Statement stmt(ctx, m);
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    broken = stmt.Cancelled() || Breaks(m);
    return base::Fail(stmt.Failure());
  }
  uint64_t affected = mysql_affected_rows(m);
  if (mysql_field_count(m) != 0) {
    MYSQL_RES* res = mysql_store_result(m);
    if (res) mysql_free_result(res);
    affected = 0;
  }
  stmt.Done();
  if (stmt.Cancelled()) {
    broken = true;
    return base::Fail(ctx->Err().error());
  }
  return affected == static_cast<uint64_t>(-1) ? 0 : affected;
}

// The shared state of a pool; connections taken from it keep it alive.
class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  explicit PoolState(Settings s) : settings_(std::move(s)) {}
  ~PoolState() { CloseIdle(); }

  base::Result<Connection> Take(const base::ContextPtr& ctx) {
    std::unique_lock lk(mu_);
    while (true) {
      if (closed_) return base::Fail(ErrorKind::kUnavailable, "sql: database is closed");
      if (auto st = ctx->Err(); !st) return base::Fail(st.error());
      if (!idle_.empty()) {
        Connection c = idle_.back();
        idle_.pop_back();
        auto now = std::chrono::steady_clock::now();
        if (now - c.last_used > kMaxIdle || !StillAlive(c.m)) {
          --open_;
          lk.unlock();
          CloseConnection(c);
          lk.lock();
          cv_.notify_all();
          continue;
        }
        return c;
      }
      if (open_ < kMaxOpen) {
        ++open_;
        lk.unlock();
        auto m = Connect(ctx, settings_);
        lk.lock();
        if (!m) {
          --open_;
          cv_.notify_all();
          return base::Fail(m.error());
        }
        return Connection{*m, std::chrono::steady_clock::now()};
      }
      // Wait for a connection to come back, or for ctx to end.
      lk.unlock();
      auto id = ctx->OnDone([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      lk.lock();
      uint64_t seen = returns_;
      cv_.wait(lk, [&] { return closed_ || ctx->Done() || returns_ != seen; });
      lk.unlock();
      ctx->RemoveOnDone(id);
      lk.lock();
    }
  }

  void Give(Connection c, bool broken) {
    std::unique_lock lk(mu_);
    ++returns_;
    if (closed_ || broken) {
      --open_;
      lk.unlock();
      CloseConnection(c);
      cv_.notify_all();
      return;
    }
    c.last_used = std::chrono::steady_clock::now();
    idle_.push_back(c);
    // Connections idle for too long are closed whenever the pool is used.
    std::vector<Connection> stale;
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && now - idle_.front().last_used > kMaxIdle) {
      stale.push_back(idle_.front());
      idle_.pop_front();
      --open_;
    }
    lk.unlock();
    for (auto& s : stale) CloseConnection(s);
    cv_.notify_all();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    CloseIdle();
    cv_.notify_all();
  }

 private:
  void CloseIdle() {
    std::deque<Connection> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    for (auto& c : idle) CloseConnection(c);
  }

  const Settings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Connection> idle_;
  int open_ = 0;
  uint64_t returns_ = 0;
  bool closed_ = false;
};

class ConnImpl final : public Conn {
 public:
  ConnImpl(std::shared_ptr<PoolState> pool, Connection c) : pool_(std::move(pool)), c_(c) {}
  ~ConnImpl() override { pool_->Give(c_, broken_); }

  base::Result<Rows> Query(const base::ContextPtr& ctx, std::string_view sql,
                           const std::vector<Param>& params) override {
    if (broken_) return base::Fail(ErrorKind::kUnavailable, "sql: connection is already closed");
    return RunQuery(ctx, c_.m, sql, params, broken_);
  }
  base::Status QueryEach(const base::ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params,
                         const std::function<base::Status(const Row&)>& fn) override {
    if (broken_) return base::Fail(ErrorKind::kUnavailable, "sql: connection is already closed");
    return RunEach(ctx, c_.m, sql, params, fn, broken_);
  }
  base::Result<uint64_t> Exec(const base::ContextPtr& ctx, std::string_view sql,
                              const std::vector<Param>& params) override {
    if (broken_) return base::Fail(ErrorKind::kUnavailable, "sql: connection is already closed");
    return RunExec(ctx, c_.m, sql, params, broken_);
  }
  st_mysql* Native() override { return c_.m; }

 private:
  std::shared_ptr<PoolState> pool_;
  Connection c_;
  bool broken_ = false;
};

class PoolImpl final : public Pool {
 public:
  explicit PoolImpl(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  ~PoolImpl() override { state_->Close(); }

  base::Result<std::unique_ptr<Conn>> Acquire(const base::ContextPtr& ctx) override {
    Connection c = BRV_TRY(state_->Take(ctx));
    return std::unique_ptr<Conn>(std::make_unique<ConnImpl>(state_, c));
  }
  void Close() override { state_->Close(); }

  base::Result<Rows> Query(const base::ContextPtr& ctx, std::string_view sql,
                           const std::vector<Param>& params) override {
    auto c = BRV_TRY(Acquire(ctx));
    return c->Query(ctx, sql, params);
  }
  base::Status QueryEach(const base::ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params,
                         const std::function<base::Status(const Row&)>& fn) override {
    auto c = BRV_TRY(Acquire(ctx));
    return c->QueryEach(ctx, sql, params, fn);
  }
  base::Result<uint64_t> Exec(const base::ContextPtr& ctx, std::string_view sql,
                              const std::vector<Param>& params) override {
    auto c = BRV_TRY(Acquire(ctx));
    return c->Exec(ctx, sql, params);
  }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

store::DialTarget DialFor(const store::ServerAddr& addr) {
  if (!addr.socket.empty()) return {"unix", addr.socket};
  if (addr.host.find(':') != std::string::npos)
    return {"tcp", "[" + addr.host + "]:" + std::to_string(addr.port)};
  return {"tcp", addr.host + ":" + std::to_string(addr.port)};
}

base::Result<std::unique_ptr<Pool>> Open(const base::ContextPtr& ctx, const store::Server& server,
                                         const std::string& database) {
  LibraryInit();
  Settings s;
  s.server = server;
  s.database = database;
  s.addr = BRV_TRY(server.Addr());
  s.mode = server.tls_mode;
  if (s.mode != "disabled" && s.mode != "required" && s.mode != "verify") s.mode = "preferred";
  s.check_host = server.host.empty() ? "localhost" : server.host;
  if (s.mode == "required" || s.mode == "verify")
    s.probe_ctx = BRV_TRY(internal::ProbeContext(s.mode, server.ca_cert));
  auto state = std::make_shared<PoolState>(std::move(s));
  auto pool = std::make_unique<PoolImpl>(state);
  auto ping_ctx = base::WithTimeout(ctx, kPingTimeout);
  {
    auto conn = pool->Acquire(ping_ctx);
    if (!conn) {
      pool->Close();
      return base::Fail(conn.error());
    }
    Statement stmt(ping_ctx, (*conn)->Native());
    SigpipeGuard sigpipe;
    if (mysql_ping((*conn)->Native()) != 0) {
      base::Error e = stmt.Failure();
      conn->reset();
      pool->Close();
      return base::Fail(std::move(e));
    }
  }
  ping_ctx->Cancel();
  return std::unique_ptr<Pool>(std::move(pool));
}

int ErrorNumber(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause()) {
    const std::string& t = e->own_text();
    size_t at = t.find("Error ");
    while (at != std::string::npos) {
      size_t i = at + 6;
      int n = 0;
      size_t digits = 0;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 6) {
        n = n * 10 + (t[i] - '0');
        ++i;
        ++digits;
      }
      if (digits > 0 && i + 1 < t.size() && t[i] == ' ' && t[i + 1] == '(') return n;
      at = t.find("Error ", at + 1);
    }
  }
  return 0;
}

}  // namespace brevane::dbconn
