// The SQL Server client: FreeTDS's db-lib. It was chosen over ct-lib because its message and error
// handlers hand over every server message (number, state, class, text) as it arrives, in order,
// on the calling thread, and its interrupt hook lets a waiting call notice that the task's
// context ended; ct-lib would need callbacks and a property dance for the same. Neither library
// takes TLS or encryption settings through its API, so each distinct connection setting becomes a
// section of a configuration file private to this process (dbsetifile), which FreeTDS reads at
// every connect. The file holds no secret: user and password go in the login record.

#define MSDBLIB 1
#include "internal/mssql/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sybdb.h>
#include <sybfront.h>  // NOLINT(build/include_order): db-lib needs its front header first
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/quote.h"

namespace brevane::mssql {

namespace {

using Clock = std::chrono::steady_clock;

// Limit per pool. It covers connections that are lent out, idle or still being opened; further
// callers wait in Acquire().
constexpr int kMaxOpen = 8;
// A connection given back while this many are already idle is closed instead of kept.
constexpr size_t kMaxIdle = 2;
// There is no timer behind this: the age is looked at in Acquire(), so an idle connection can stay
// open longer while nobody asks for one.
constexpr auto kIdleLife = std::chrono::seconds(60);
// Bounds the first log-in of a new pool in Ping(); connections opened later are bound by their
// caller's context alone.
constexpr auto kPingLimit = std::chrono::seconds(30);
constexpr int kUniqueIdentifier = 36;  // SYBUNIQUE, not in db-lib's public header

// The cast matters: with a signed char, the bytes of UTF-8 letters would be negative, count as
// below 32 and make "ü" a control character.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// ---- What the handlers report to the call running on this thread ----

struct CallState {
  base::ContextPtr ctx;
  const MessageFn* on_message = nullptr;
  std::vector<ServerMessage> errors{};
  std::vector<std::string> client{};  // the client's own error texts
};

// One per thread, because the handlers run on the thread that called db-lib while the handlers
// themselves are set for the whole process. Null means that nobody is listening.
thread_local CallState* t_call = nullptr;

// Makes a CallState the current one for a scope. The earlier one is put back on the way out, so
// scopes may nest, and an early return cannot leave a pointer to a dead object behind.
class ScopedCall {
 public:
  explicit ScopedCall(CallState* s) : prev_(t_call) { t_call = s; }
  ~ScopedCall() { t_call = prev_; }
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;

 private:
  CallState* prev_;
};

// Receives db-lib's own errors. A timeout is not a failure here but the regular chance to look at
// the context: a BACKUP may be silent for long and goes on until the task ends. Other errors are
// noted for the caller and end the call.
int ErrHandler(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  if (dberr == SYBETIME) {
    // Waiting on the server: go on unless the task ended.
    return (t_call && t_call->ctx && t_call->ctx->Done()) ? INT_CANCEL : INT_CONTINUE;
  }
  if (t_call) {
    std::string text = dberrstr ? Trim(dberrstr) : std::string("SQL Server client error");
    // The system's text is added only when it says something: some errors come with the code's
    // text "Success", which would read oddly after a failure.
    if (oserr != 0 && oserrstr && *oserrstr && std::strcmp(oserrstr, "Success") != 0) {
      text += " (" + Trim(oserrstr) + ")";
    }
    t_call->client.push_back(std::move(text));
  }
  return INT_CANCEL;
}

// Sorts the server's messages by severity. Above 10 they are errors and decide the outcome in
// Call::Run; the others are information. So 3211 "10 percent processed." with severity 10 goes to
// on_message, and 3201 with severity 16 goes to errors.
int MsgHandler(DBPROCESS*, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname,
               char* procname, int line) {
  if (!t_call) return 0;
  ServerMessage m{.number = static_cast<int>(msgno),
                  .state = msgstate,
                  .severity = severity,
                  .text = msgtext ? msgtext : "",
                  .server = srvname ? srvname : "",
                  .procedure = procname ? procname : "",
                  .line = line};
  if (severity > 10) {
    t_call->errors.push_back(std::move(m));
  } else if (t_call->on_message && *t_call->on_message) {
    // The callback is called from inside db-lib, which is C code: an exception must not travel
    // through its frames.
    try {
      (*t_call->on_message)(Trim(m.text));
    } catch (...) {
      // A progress line that cannot be shown must not break the statement.
    }
  }
  return 0;
}

// db-lib asks this while it waits for the server. TRUE makes it call HandleInterrupt, whose
// INT_CANCEL gives up the running call; that is how a cancelled context reaches a blocked
// statement.
int CheckInterrupt(void*) { return (t_call && t_call->ctx && t_call->ctx->Done()) ? TRUE : FALSE; }
int HandleInterrupt(void*) { return INT_CANCEL; }

// ---- The private configuration file ----

bool SafeConfValue(std::string_view v) {
  // The values checked here are written as they are into a file with one key per line, where a
  // line break would begin another key. The colon is allowed for IPv6 addresses. An empty value is
  // refused as well.
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-:%$#", c) != nullptr;
  });
}

// Owns the configuration file of this process and hands out section names, which Connect() gives
// to dbopen() in place of a server name. Sections are added and not removed, so a name stays valid
// once it was returned.
class ConfFile {
 public:
  static ConfFile& Get() {
    // Not destroyed on purpose: the exit handler set in Init() still reads dir_ through a pointer,
    // whatever the order in which static objects go.
    static ConfFile* f = new ConfFile();  // lives as long as the process; removed at exit
    return *f;
  }

  // Returns the section for these settings, writing it first if it is new. The text of the section
  // is its own key: two pools that differ in user, password or database share one, while another
  // port, timeout or CA makes a new one.
  base::Result<std::string> Section(const Settings& s) {
    std::lock_guard lock(mu_);
    BRV_TRY(Init());
    std::string body;
    body += "\thost = " + s.host + "\n";
    // With a port the server is dialled directly. Without one, FreeTDS asks the SQL Server Browser
    // on that host for the instance's port.
    if (s.port > 0) {
      body += "\tport = " + std::to_string(s.port) + "\n";
    } else {
      body += "\tinstance = " + s.instance + "\n";
    }
    body += "\ttds version = 7.4\n\tclient charset = UTF-8\n";
    body += "\tconnect timeout = " + std::to_string(s.dial_timeout.count()) + "\n";
    // Translates the modes into FreeTDS's words: "request" encrypts if the server can, "require"
    // fails if it cannot.
    switch (s.encryption) {
      case Encryption::kNotSupported:
        body += "\tencryption = off\n";
        break;
      case Encryption::kOff:
        body += "\tencryption = request\n";
        break;
      case Encryption::kRequired:
        body += "\tencryption = require\n";
        break;
    }
    body += "\tenable tls v1 = no\n";
    // FreeTDS checks a certificate only when a CA file is set, so leaving these keys out is what
    // makes the mode without a check work. "system" is its word for the system's own authorities.
    if (s.tls && s.tls->verify) {
      std::string ca = "system";
      // CAFile() returns the same path for the same certificate. A new path per call would make
      // each body differ, and the lookup below would not find a section again.
      if (!s.tls->ca_pem.empty()) ca = BRV_TRY(CAFile(s.tls->ca_pem));
      body += "\tca file = " + ca + "\n";
      body += std::string("\tcheck certificate hostname = ") + (s.tls->host_name_given ? "yes" : "no") + "\n";
    }
    auto it = sections_.find(body);
    if (it != sections_.end()) return it->second;
    // Numbered by the count of sections so far: the first is brevane1, the second brevane2. As
    // none is removed, no number comes twice.
    const std::string name = "brevane" + std::to_string(sections_.size() + 1);
    content_ += "[" + name + "]\n" + body;
    // Writes the whole file again, with the earlier sections in front. The name is recorded only
    // after this succeeded, so a section that could not be written is not handed out later.
    BRV_TRY(base::WriteFileAtomic(path_, content_, 0600));
    sections_.emplace(body, name);
    return name;
  }

 private:
  ConfFile() = default;

  // Creates the private folder and the file on first use. Called with mu_ held. A non-empty path_
  // marks it as done.
  base::Status Init() {
    if (!path_.empty()) return base::Ok();
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards. The folder it
    // makes is open to this user alone.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brevane-tds-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      return base::Fail(base::ErrorKind::kIo, "cannot make the SQL Server client's folder: {}",
                        std::strerror(errno));
    }
    dir_ = tmpl;
    const std::string path = dir_ + "/freetds.conf";
    content_ = "[global]\n\ttds version = 7.4\n\tclient charset = UTF-8\n";
    BRV_TRY(base::WriteFileAtomic(path, content_, 0600));
    // Set after the file was written: a failure before this point leaves path_ empty and the next
    // caller tries again.
    path_ = path;
    dbsetifile(path_.data());
    // std::atexit takes a function without captures, so the folder is reached through a static
    // pointer. The error code overload keeps a failed removal from throwing during exit.
    static std::string* dir_at_exit = &dir_;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir_at_exit, ec);
    });
    return base::Ok();
  }

  // Stores a CA certificate as a file, because the configuration can only name a path. Called from
  // Section() with mu_ held and after Init(), which sets dir_.
  base::Result<std::string> CAFile(const std::string& pem) {
    auto it = ca_files_.find(pem);
    if (it != ca_files_.end()) return it->second;
    const std::string path = dir_ + "/ca" + std::to_string(ca_files_.size() + 1) + ".pem";
    BRV_TRY(base::WriteFileAtomic(path, pem, 0600));
    ca_files_.emplace(pem, path);
    return path;
  }

  std::mutex mu_;
  std::string dir_, path_, content_;
  std::map<std::string, std::string> sections_;  // section body → name
  std::map<std::string, std::string> ca_files_;  // PEM → file
};

// Must run before the first connection. The handlers are process-wide, so they are set once,
// whichever thread comes first; other threads wait in call_once until that is done.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(ErrHandler);
    dbmsghandle(MsgHandler);
    // Seconds that db-lib allows for a log-in before it reports a timeout to ErrHandler.
    dbsetlogintime(15);
  });
}

// ---- Whether a server offers encryption (its PRELOGIN answer) ----

// The encryption byte of the server's PRELOGIN answer to a client that asks for encryption, or -1
// when it cannot be read.
int PreloginEncryption(const std::string& host, int port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
  // Non-blocking, so that connecting can be bounded by poll() below instead of the system's own,
  // much longer limit.
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return -1;
  }
  // Applies to each wait separately, not to the exchange as a whole.
  const int ms = static_cast<int>(std::chrono::milliseconds(timeout).count());
  int rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  auto wait = [&](short ev) {
    pollfd p{.fd = fd, .events = ev, .revents = 0};
    return poll(&p, 1, ms) == 1;
  };
  // EINPROGRESS is the normal answer of a non-blocking connect; the socket becomes writable when
  // the attempt has ended.
  if (rc != 0 && (errno != EINPROGRESS || !wait(POLLOUT))) {
    close(fd);
    return -1;
  }
  // PRELOGIN: VERSION (6 bytes) and ENCRYPTION (1 byte: ENCRYPT_ON), then the terminator.
  const unsigned char msg[] = {0x12, 0x01, 0x00, 0x15, 0x00, 0x00, 0x01, 0x00,  // header, 21 bytes
                               0x00, 0x00, 0x0B, 0x00, 0x06,                    // VERSION at 11
                               0x01, 0x00, 0x11, 0x00, 0x01,                    // ENCRYPTION at 17
                               0xFF,                                            // terminator
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // The header's length covers header and payload.
  std::string out(reinterpret_cast<const char*>(msg), sizeof(msg));
  // Puts the true size into the header: 8 header bytes, 11 for the option table with its
  // terminator and 7 of data make 26. The table's offsets count from the payload, so the version
  // sits at 11 and the encryption byte at 11 + 6 = 17.
  out[3] = static_cast<char>(out.size());
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    close(fd);
    return -1;
  }
  std::string in;
  while (true) {
    // The length in the header is big-endian and includes the header itself, so reading ends once
    // that many bytes are there.
    if (in.size() >= 8) {
      const size_t len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
      if (len >= 8 && in.size() >= len) break;
    }
    if (!wait(POLLIN)) break;
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // A PRELOGIN answer is far smaller than this; the limit ends the reading when the other side
    // sends something else without end.
    if (in.size() > 4096) break;
  }
  close(fd);
  // The answer must be a complete header of the type for server replies, followed by at least one
  // byte of payload.
  if (in.size() < 9 || static_cast<unsigned char>(in[0]) != 0x04) return -1;
  const std::string_view p = std::string_view(in).substr(8);
  // The table has five bytes per option: token, two for the offset, two for the length, until
  // 0xFF. Each offset comes from the server, so it is compared with the payload's size before it
  // is used.
  for (size_t i = 0; i + 4 < p.size() && static_cast<unsigned char>(p[i]) != 0xFF; i += 5) {
    const size_t off = (static_cast<unsigned char>(p[i + 1]) << 8) | static_cast<unsigned char>(p[i + 2]);
    const size_t len = (static_cast<unsigned char>(p[i + 3]) << 8) | static_cast<unsigned char>(p[i + 4]);
    if (p[i] == 0x01 && len >= 1 && off < p.size()) return static_cast<unsigned char>(p[off]);
  }
  return -1;
}

// Why a TLS handshake inside TDS (TLS records carried in PRELOGIN packets, as TDS 7.x does) fails
// the certificate check of tls, or empty when it does not (or the server cannot be asked). Only the
// handshake runs: nothing is sent after it, so no login travels over the unchecked connection.
std::string TLSTrustProblem(const std::string& host, int port, std::chrono::seconds timeout,
                            const TLSSettings& tls) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return {};
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return {};
  }
  const int ms = static_cast<int>(std::chrono::milliseconds(timeout).count());
  int rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  auto wait = [&](short ev) {
    pollfd p{.fd = fd, .events = ev, .revents = 0};
    return poll(&p, 1, ms) == 1;
  };
  SSL_CTX* sctx = nullptr;
  SSL* ssl = nullptr;
  // Closes the socket and frees the TLS objects on each of the many returns. It holds references,
  // because sctx and ssl are still null here and get their values later.
  struct closer {
    int& fd;
    SSL_CTX*& c;
    SSL*& s;
    ~closer() {
      if (s) SSL_free(s);
      if (c) SSL_CTX_free(c);
      close(fd);
    }
  } done{fd, sctx, ssl};
  if (rc != 0 && (errno != EINPROGRESS || !wait(POLLOUT))) return {};
  // Wraps bytes in one TDS packet of the PRELOGIN type. A loop is needed because a non-blocking
  // send may accept a part of the data.
  auto sendPacket = [&](std::string_view payload) {
    std::string out(8, '\0');
    out[0] = 0x12;  // PRELOGIN
    out[1] = 0x01;  // end of message
    const size_t len = payload.size() + 8;
    out[2] = static_cast<char>((len >> 8) & 0xff);
    out[3] = static_cast<char>(len & 0xff);
    out.append(payload);
    size_t sent = 0;
    while (sent < out.size()) {
      if (!wait(POLLOUT)) return false;
      const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  };
  // One TDS packet's payload; nullopt when the server closes or is silent.
  auto readPacket = [&]() -> std::optional<std::string> {
    std::string in;
    while (true) {
      if (in.size() >= 8) {
        const size_t len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        // A length below the header's own 8 bytes would make the subtraction in the next line wrap
        // around.
        if (len < 8) return std::nullopt;
        if (in.size() >= len) return in.substr(8, len - 8);
      }
      if (!wait(POLLIN)) return std::nullopt;
      char buf[4096];
      // Until the header is complete, no more than its missing bytes are asked for: with 3 bytes
      // read, 5 more.
      const ssize_t n = recv(fd, buf, std::min(sizeof(buf), in.size() >= 8 ? sizeof(buf) : 8 - in.size()), 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
    }
  };
  // PRELOGIN: VERSION and ENCRYPTION (ENCRYPT_ON), then the terminator.
  const unsigned char hello[] = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00,
                                 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  if (!sendPacket(std::string_view(reinterpret_cast<const char*>(hello), sizeof(hello)))) return {};
  // The answer's content is not examined, but it has to be read before the TLS records can follow.
  auto answer = readPacket();
  if (!answer) return {};
  sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) return {};
  // With this setting OpenSSL stops the handshake at a bad certificate and keeps the reason, which
  // SSL_get_verify_result() returns at the end.
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  // A given CA takes the place of the system's authorities; the two are not combined. A pasted
  // text may hold several certificates, and the loop adds them one by one.
  if (!tls.ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(sctx);
    BIO* bio = BIO_new_mem_buf(tls.ca_pem.data(), static_cast<int>(tls.ca_pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
    // The loop above ends when no further certificate is found, which leaves an error in OpenSSL's
    // queue. Left there, it could confuse the SSL_get_error() calls below.
    ERR_clear_error();
  } else {
    SSL_CTX_set_default_verify_paths(sctx);
  }
  ssl = SSL_new(sctx);
  if (!ssl) return {};
  in6_addr a6{};
  in_addr a4{};
  const bool ip = inet_pton(AF_INET, tls.server_name.c_str(), &a4) == 1 ||
                  inet_pton(AF_INET6, tls.server_name.c_str(), &a6) == 1;
  // A certificate lists addresses and names in different fields, so an IP address needs its own
  // kind of check. It is not sent as the server name either, as that extension is for host names.
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
    SSL_set1_host(ssl, tls.server_name.c_str());
  }
  // Memory buffers take the place of the socket: OpenSSL reads and writes there, and the loop
  // below carries the bytes to and from the server in TDS packets.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // Hands both buffers over to ssl, which frees them along with itself; they must not be freed
  // here.
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  // Each round lets OpenSSL go as far as it can, sends what it produced and fetches the next
  // packet when it wants more. The limit keeps a server that answers forever from holding the
  // caller.
  for (int round = 0; round < 32; ++round) {
    const int hs = SSL_do_handshake(ssl);
    std::string pending;
    char buf[4096];
    int n;
    while ((n = BIO_read(wbio, buf, sizeof(buf))) > 0) pending.append(buf, static_cast<size_t>(n));
    if (!pending.empty() && !sendPacket(pending)) break;
    // Tested after sending, so that the client's last message still goes out. A finished handshake
    // means that the certificate passed.
    if (hs == 1) return {};
    // Anything but a wish for more input is a failure, a rejected certificate among them.
    if (SSL_get_error(ssl, hs) != SSL_ERROR_WANT_READ) break;
    auto got = readPacket();
    if (!got) break;
    BIO_write(rbio, got->data(), static_cast<int>(got->size()));
  }
  const long verify = SSL_get_verify_result(ssl);
  ERR_clear_error();
  // Also the case when the exchange broke off before a certificate arrived: then there is no
  // certificate problem to report, and ConnectError() falls back to the general text.
  if (verify == X509_V_OK) return {};
  return X509_verify_cert_error_string(verify);
}

// ---- Values of result rows ----

std::string TypeName(int type) {
  switch (type) {
    case SYBINT1:
      return "TINYINT";
    case SYBINT2:
      return "SMALLINT";
    case SYBINT4:
      return "INT";
    case SYBINT8:
      return "BIGINT";
    // The nullable integer type has no width in its number, and the length is not passed in, so
    // one name has to do for all widths.
    case SYBINTN:
      return "INT";
    case SYBBIT:
    case SYBBITN:
      return "BIT";
    case SYBFLT8:
    case SYBFLTN:
      return "FLOAT";
    case SYBREAL:
      return "REAL";
    case SYBDECIMAL:
      return "DECIMAL";
    case SYBNUMERIC:
      return "NUMERIC";
    case SYBMONEY:
    case SYBMONEY4:
    case SYBMONEYN:
      return "MONEY";
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
      return "DATETIME";
    case SYBMSDATE:
      return "DATE";
    case SYBMSTIME:
      return "TIME";
    case SYBMSDATETIME2:
      return "DATETIME2";
    case SYBMSDATETIMEOFFSET:
      return "DATETIMEOFFSET";
    case SYBCHAR:
      return "CHAR";
    case SYBVARCHAR:
      return "VARCHAR";
    case SYBTEXT:
      return "TEXT";
    case SYBNVARCHAR:
      return "NVARCHAR";
    case SYBNTEXT:
      return "NTEXT";
    case SYBBINARY:
      return "BINARY";
    case SYBVARBINARY:
      return "VARBINARY";
    case SYBIMAGE:
      return "IMAGE";
    case kUniqueIdentifier:
      return "UNIQUEIDENTIFIER";
    default:
      // Keeps the raw number visible for types not listed: 99 gives "TYPE 99".
      return "TYPE " + std::to_string(type);
  }
}

// Widens an integer column by its byte length, which also serves SYBINTN, whose type alone does
// not tell the width. A tinyint byte 0xFF gives 255, two bytes 0xFF 0xFF give -1. memcpy is used
// since the data may not be aligned. Other lengths give 0.
int64_t SignedInt(const BYTE* d, DBINT len) {
  switch (len) {
    case 1:
      return *reinterpret_cast<const uint8_t*>(d);  // tinyint is unsigned
    case 2: {
      int16_t v;
      std::memcpy(&v, d, 2);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, d, 4);
      return v;
    }
    case 8: {
      int64_t v;
      std::memcpy(&v, d, 8);
      return v;
    }
    default:
      return 0;
  }
}

// Converts one column of the current row. Columns count from 1. The data pointer belongs to db-lib
// and holds for the current row, so everything is copied into the Value.
Value ReadValue(DBPROCESS* p, int col, int type) {
  Value v;
  BYTE* d = dbdata(p, col);
  const DBINT len = dbdatlen(p, col);
  if (d == nullptr) return v;  // NULL
  switch (type) {
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
    case SYBINTN:
      v.kind = Value::Kind::kInt;
      v.i = SignedInt(d, len);
      return v;
    case SYBBIT:
    case SYBBITN:
      v.kind = Value::Kind::kBool;
      v.i = (len > 0 && d[0] != 0) ? 1 : 0;
      return v;
    case SYBFLT8:
    case SYBREAL:
    case SYBFLTN:
      v.kind = Value::Kind::kFloat;
      // Both widths arrive as SYBFLTN when the column is nullable, so the length decides: 8 bytes
      // are a double, 4 a float.
      if (len == 8) {
        std::memcpy(&v.f, d, 8);
      } else if (len == 4) {
        float f;
        std::memcpy(&f, d, 4);
        v.f = f;
      }
      return v;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
      DBDATEREC2 rec{};
      int t = type;
      // The nullable type covers two formats that db-lib decodes differently: 4 bytes are a
      // smalldatetime, otherwise it is a datetime.
      if (t == SYBDATETIMN) t = len == 4 ? SYBDATETIME4 : SYBDATETIME;
      if (dbanydatecrack(p, &rec, t, d) == SUCCEED) {
        v.kind = Value::Kind::kTime;
        v.year = rec.year;
        // MSDBLIB, defined at the top, makes db-lib count months from 1; without it January would
        // be 0 and QueryString() would print wrong dates.
        v.month = rec.month;
        v.day = rec.day;
        v.hour = rec.hour;
        v.minute = rec.minute;
        v.second = rec.second;
        v.nanosecond = rec.nanosecond;
        return v;
      }
      // A date that cannot be split up goes on to the text conversion below rather than being
      // lost.
      break;
    }
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNVARCHAR:
    case SYBNTEXT:
      v.kind = Value::Kind::kText;
      v.s.assign(reinterpret_cast<const char*>(d), static_cast<size_t>(len));
      return v;
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
    case kUniqueIdentifier:
      // Raw bytes, a GUID included: no text form is made of them here.
      v.kind = Value::Kind::kBytes;
      v.s.assign(reinterpret_cast<const char*>(d), static_cast<size_t>(len));
      return v;
    default:
      break;
  }
  // Decimals, money and anything else: the client's text form.
  std::string buf(256, '\0');
  const DBINT n = dbconvert(p, type, d, len, SYBCHAR, reinterpret_cast<BYTE*>(buf.data()),
                            static_cast<DBINT>(buf.size()));
  // A negative count means that the conversion failed; the value is then returned as it was
  // created.
  if (n >= 0) {
    buf.resize(static_cast<size_t>(n));
    v.kind = Value::Kind::kText;
    v.s = Trim(buf);
  }
  return v;
}

}  // namespace

// ---- The pool ----

struct Pool::Impl {
  Settings settings;
  std::string section;

  std::mutex mu;
  std::condition_variable cv;
  struct Idle {
    DBPROCESS* proc;
    Clock::time_point since;
  };
  // Ordered by the time of return: Release() adds at the back, so the oldest is at the front.
  std::deque<Idle> idle;
  // Counts idle, lent and just opening connections together; each way of giving one up has to
  // lower it exactly once, or the limit would drift.
  int open = 0;
  bool closed = false;

  ~Impl() { CloseIdle(); }

  // Takes the idle connections out under the lock and closes them after it. Waiting callers are
  // all woken, as several places may have become free or the pool may be closed.
  void CloseIdle() {
    std::deque<Idle> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(idle);
      open -= static_cast<int>(gone.size());
    }
    for (auto& i : gone) dbclose(i.proc);
    cv.notify_all();
  }

  // Logs in on a new connection. The caller has already counted it in open and must take it back
  // on failure.
  base::Result<DBPROCESS*> Connect(const base::ContextPtr& ctx) {
    LOGINREC* login = dblogin();
    if (!login)
      return base::Fail(base::ErrorKind::kInternal, "the SQL Server client cannot make a login record");
    DBSETLUSER(login, settings.user.c_str());
    DBSETLPWD(login, settings.password.c_str());
    DBSETLAPP(login, settings.app_name.c_str());
    DBSETLDBNAME(login, settings.database.c_str());
    DBSETLCHARSET(login, "UTF-8");
    dbsetlversion(login, DBVERSION_74);
    CallState st{.ctx = ctx};
    DBPROCESS* proc = nullptr;
    {
      // Installed for the duration of dbopen() alone, so that messages and errors of the log-in
      // end up in st.
      ScopedCall call(&st);
      proc = dbopen(login, section.c_str());
    }
    dbloginfree(login);
    if (proc) {
      dbsetinterrupt(proc, CheckInterrupt, HandleInterrupt);
      return proc;
    }
    // The order gives the most telling reason: an ended context first, since cancelling leaves
    // client errors behind as well, then the server's own words, and the client's texts last.
    if (ctx->Done()) return base::Fail(ctx->Err().error());
    if (!st.errors.empty()) return base::Fail(ServerError(std::move(st.errors)));
    return base::Fail(ConnectError(st.client));
  }

  // Explains a failed connection. Since db-lib's texts say little about encryption, it asks the
  // server again through connections of its own, which takes extra time but happens only after a
  // failure.
  base::Error ConnectError(const std::vector<std::string>& client) {
    std::string text;
    for (const auto& c : client) {
      // Leaves out texts that were already said: "a", "b", "a" becomes "a: b".
      if (text.find(c) != std::string::npos) continue;
      if (!text.empty()) text += ": ";
      text += c;
    }
    if (text.empty()) text = "the connection to SQL Server failed";
    const std::string where = settings.port > 0 ? settings.host + ":" + std::to_string(settings.port)
                                                : settings.host + "\\" + settings.instance;
    // The extra questions need a port, which is unknown here for a named instance. An answer of 2
    // means that the server has no encryption to offer.
    if (settings.encryption == Encryption::kRequired && settings.port > 0 &&
        PreloginEncryption(settings.host, settings.port, settings.dial_timeout) == 2) {
      return base::Error(
          base::ErrorKind::kUnavailable,
          "SQL Server at " + where + " does not support encryption, which the connection requires");
    }
    if (settings.tls && settings.tls->verify && settings.port > 0) {
      if (auto why = TLSTrustProblem(settings.host, settings.port, settings.dial_timeout, *settings.tls);
          !why.empty()) {
        return base::Error(
            base::ErrorKind::kUnavailable,
            "the certificate of SQL Server at " + where + " is not trusted (" + why + ", checked against " +
                (settings.tls->ca_pem.empty() ? std::string("the system's certificate authorities")
                                              : std::string("the server's CA certificate")) +
                "): paste the server's certificate, or the certificate of the CA that signed it, into the "
                "server's CA certificate field, or choose the TLS mode \"Required (no certificate check)\"");
      }
    }
    return base::Error(base::ErrorKind::kUnavailable, text + " (SQL Server at " + where + ")");
  }

  // Returns an idle connection, or opens a new one if the limit allows, or waits. The caller owns
  // the result and must give it back through Release() once.
  base::Result<DBPROCESS*> Acquire(const base::ContextPtr& ctx) {
    std::vector<DBPROCESS*> stale;
    DBPROCESS* got = nullptr;
    {
      std::unique_lock lock(mu);
      while (true) {
        if (closed)
          return base::Fail(base::ErrorKind::kUnavailable, "the SQL Server connection pool is closed");
        const auto now = Clock::now();
        // Old connections gather at the front, so the search stops at the first that is young
        // enough. They are merely set aside here and closed after the lock is released.
        while (!idle.empty() && now - idle.front().since > kIdleLife) {
          stale.push_back(idle.front().proc);
          idle.pop_front();
          --open;
        }
        if (!idle.empty()) {
          // Takes the most recently used one, which lets the others grow old and be closed.
          got = idle.back().proc;
          idle.pop_back();
          break;
        }
        if (open < kMaxOpen) {
          // Reserves the place before the lock is released. Otherwise two callers could both see 7
          // and open a ninth connection together.
          ++open;
          break;
        }
        if (ctx->Done()) return base::Fail(ctx->Err().error());
        // Wakes up by itself five times a second, because an ended context does not signal cv.
        cv.wait_for(lock, std::chrono::milliseconds(200));
      }
    }
    for (auto* p : stale) dbclose(p);
    if (got) return got;
    auto proc = Connect(ctx);
    if (!proc) {
      {
        std::lock_guard lock(mu);
        // Gives the reserved place back, and the notification below lets a waiting caller try in
        // its turn.
        --open;
      }
      cv.notify_one();
    }
    return proc;
  }

  // Ends a loan. The connection is kept if the caller calls it healthy, the pool is open, fewer
  // than kMaxIdle are waiting and db-lib does not hold it for dead; otherwise it is closed and its
  // place becomes free. In both cases one waiting caller can go on.
  void Release(DBPROCESS* proc, bool healthy) {
    bool keep = false;
    {
      std::lock_guard lock(mu);
      if (healthy && !closed && idle.size() < kMaxIdle && !dbdead(proc)) {
        idle.push_back({proc, Clock::now()});
        keep = true;
      } else {
        --open;
      }
    }
    if (!keep) dbclose(proc);
    cv.notify_one();
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header, because destroying the unique_ptr needs the complete Impl.
Pool::~Pool() = default;

// Connections still lent out are not touched: Release() sees closed and closes them when they come
// back. The flag is set in its own scope since CloseIdle() locks the same mutex, which cannot be
// locked twice.
void Pool::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->CloseIdle();
}

// ---- Settings ----

std::pair<std::string, std::string> SplitInstance(std::string_view host) {
  const std::string h = Trim(host);
  const size_t bs = h.find('\\');
  if (bs == std::string::npos) return {h, ""};
  return {h.substr(0, bs), h.substr(bs + 1)};
}

base::Result<TLSSettings> TLSConfig(const store::Server& server, std::string_view server_name, bool verify) {
  TLSSettings t;
  t.server_name = std::string(server_name);
  // Returns before the CA is looked at, so an unusable certificate in the record does not matter
  // in this mode.
  if (!verify) {
    t.trust_server_certificate = true;
    return t;
  }
  t.verify = true;
  t.host_name_given = true;
  const std::string pem = Trim(server.ca_cert);
  if (!pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int count = 0;
    // Read only to count: a text without a single certificate is refused here with a clear
    // message, before a connection fails for it.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_free(cert);
      ++count;
    }
    BIO_free(bio);
    if (count == 0) return base::Fail(base::ErrorKind::kInvalid, "invalid CA certificate");
    // Trim() took the last line break; it is put back to end the file properly.
    t.ca_pem = pem + "\n";
  }
  return t;
}

// Turns a stored server record into checked settings without contacting the server. It is the
// place where values meant for the configuration file are examined, so settings should come from
// here.
base::Result<Settings> Config(const store::Server& server, std::string_view database) {
  Settings s;
  const auto [host_part, instance] = SplitInstance(server.host);
  const bool tunneled =
      (server.agent_id && *server.agent_id > 0) || (server.wg_peer_id && *server.wg_peer_id > 0);
  // The instance name is used only if there is no port and no tunnel. "db1\SQLEXPRESS" with port
  // 1500 is dialled at 1500 and the instance is ignored; with port 0 the instance is looked up.
  if (instance.empty() || server.port != 0 || tunneled) {
    store::Server addr_of = server;
    addr_of.host = host_part;
    const auto addr = BRV_TRY(addr_of.Addr());
    s.host = addr.host;
    s.port = addr.port;
  } else {
    // "localhost" becomes the IPv4 address, so the lookup does not depend on how the name
    // resolves.
    s.host = (host_part.empty() || host_part == "localhost") ? "127.0.0.1" : host_part;
    s.instance = instance;
    s.port = 0;
  }
  if (HasControl(server.username) || HasControl(database)) {
    return base::Fail(base::ErrorKind::kInvalid,
                      "server {}: the user or database name contains a control character", server.name);
  }
  // The instance is examined only when port is 0, as it is not written to the file otherwise.
  if (!SafeConfValue(s.host) || (s.port == 0 && !SafeConfValue(s.instance))) {
    return base::Fail(base::ErrorKind::kInvalid, "server {}: invalid host or instance name {}", server.name,
                      base::Quote(server.host));
  }
  s.user = server.username;
  s.password = server.password;
  s.database = database.empty() ? std::string("master") : std::string(database);
  // The name that the certificate should bear is the host as entered, even where Addr() gave
  // another address to dial. For an empty host or localhost it is the address itself.
  const std::string cert_name = (host_part.empty() || host_part == "localhost") ? s.host : host_part;
  // The default is the safe form: encrypted, with the certificate checked against the given CA or
  // the system's roots. "required" encrypts without the check; only "disabled" (insecure: the
  // password travels in the clear) goes without TLS. No mode falls back to a weaker one.
  if (server.tls_mode.empty() || server.tls_mode == "verify") {
    s.encryption = Encryption::kRequired;
    s.tls = BRV_TRY(TLSConfig(server, cert_name, true));
  } else if (server.tls_mode == "disabled") {
    s.encryption = Encryption::kNotSupported;
  } else if (server.tls_mode == "required") {
    s.encryption = Encryption::kRequired;
    s.tls = BRV_TRY(TLSConfig(server, cert_name, false));
  } else {
    return base::Fail(
        base::ErrorKind::kInvalid,
        "server {}: unknown TLS mode {} \xe2\x80\x94 use \"verify\" (the default), \"required\" or "
        "\"disabled\"",
        server.name, base::Quote(server.tls_mode));
  }
  return s;
}

// Creates the pool and proves that it can log in. The connection is given back at once and becomes
// idle, so the first statement can use it without a second log-in.
base::Result<std::unique_ptr<Pool>> Ping(const base::ContextPtr& ctx, const Settings& settings) {
  InitLibrary();
  auto impl = std::make_unique<Pool::Impl>();
  impl->settings = settings;
  impl->section = BRV_TRY(ConfFile::Get().Section(settings));
  auto pool = std::make_unique<Pool>(std::move(impl));
  // The log-in is the round trip: the server has answered once it acknowledged it.
  const auto bounded = base::WithTimeout(ctx, kPingLimit);
  auto proc = pool->impl().Acquire(bounded);
  if (proc) pool->impl().Release(*proc, true);
  if (!proc) {
    pool->Close();
    const auto& err = proc.error();
    // When the server itself refused, for instance because of the password, its message is passed
    // on as the text; other failures keep their kind.
    if (!ServerMessages(err).empty()) return base::Fail(base::ErrorKind::kUnavailable, "{}", ErrText(err));
    return base::Fail(err);
  }
  return pool;
}

base::Result<std::unique_ptr<Pool>> Open(const base::ContextPtr& ctx, const store::Server& server,
                                         std::string_view database) {
  auto settings = BRV_TRY(Config(server, database));
  return Ping(ctx, settings);
}

// ---- Statements ----

namespace {

// Runs the call's statement on a connection of the pool: send, then read every result with
// on_rows for the first result set that has columns.
class Call {
 public:
  Call(const base::ContextPtr& ctx, Pool& pool, const MessageFn* on_message)
      : ctx_(ctx), pool_(pool), state_{.ctx = ctx, .on_message = on_message} {}

  // Gets a connection, sends, reads to the end, gives the connection back and only then judges the
  // outcome. Reading to the end matters twice: a connection with unread results cannot take
  // another statement, and errors may come after the first result.
  base::Result<Rows> Run(std::string_view statement, const std::vector<Arg>& args, bool want_rows) {
    auto& impl = pool_.impl();
    DBPROCESS* proc = BRV_TRY(impl.Acquire(ctx_));
    Rows rows;
    bool sent = false;
    {
      ScopedCall call(&state_);
      if (args.empty()) {
        // db-lib wants a terminated string, which a string_view does not promise.
        const std::string text(statement);
        sent = dbcmd(proc, text.c_str()) == SUCCEED && dbsqlexec(proc) == SUCCEED;
      } else {
        // Parameters travel beside the statement instead of inside its text, so their values need
        // no quoting.
        sent = SendRPC(proc, statement, args) && dbsqlok(proc) == SUCCEED;
      }
      // Even a failed first statement leaves results and messages to read.
      bool have_rows = false;
      // The bound keeps a connection that goes on reporting failure from looping forever.
      for (int guard = 0; guard < 100000 && !dbdead(proc); ++guard) {
        const RETCODE rc = dbresults(proc);
        if (rc == NO_MORE_RESULTS) break;
        if (rc == FAIL) {
          if (ctx_->Done()) break;
          // A failed result is not the last one. A failed BACKUP sends 3201 and then 3013, and
          // stopping here would lose the second.
          continue;
        }
        const int ncols = dbnumcols(proc);
        // Only the first result set with columns is kept. Later ones are still read, but their
        // rows are skipped below.
        const bool take = want_rows && !have_rows && ncols > 0;
        std::vector<int> types;
        if (take) {
          have_rows = true;
          for (int c = 1; c <= ncols; ++c) {
            types.push_back(dbcoltype(proc, c));
            const char* name = dbcolname(proc, c);
            rows.columns.push_back({.name = name ? name : "", .type = TypeName(types.back())});
          }
        }
        STATUS st;
        while ((st = dbnextrow(proc)) != NO_MORE_ROWS) {
          // Ends this result set only; the outer loop asks for the next one.
          if (st == FAIL || st == BUF_FULL) break;
          if (!take) continue;
          std::vector<Value> row;
          for (int c = 1; c <= ncols; ++c)
            row.push_back(ReadValue(proc, c, types[static_cast<size_t>(c - 1)]));
          rows.rows.push_back(std::move(row));
        }
      }
    }
    const bool cancelled = ctx_->Done();
    // Given back whether or not the statement failed: an SQL error leaves the connection usable.
    // After a cancel it may be in the middle of an answer, so it is closed.
    impl.Release(proc, !cancelled && !dbdead(proc));
    // Comes first, because a cancelled statement also leaves client errors, which would hide the
    // reason.
    if (cancelled) return base::Fail(ctx_->Err().error());
    // The server's errors go before the client's, as db-lib adds a general text of its own to
    // them.
    if (!state_.errors.empty()) return base::Fail(ServerError(std::move(state_.errors)));
    if (!sent || !state_.client.empty()) {
      std::string text = state_.client.empty() ? std::string("the statement failed") : state_.client.front();
      return base::Fail(base::ErrorKind::kUnavailable, "{}", text);
    }
    return rows;
  }

 private:
  // sp_executesql with the statement, the declarations and the values @p1, @p2, … .
  static bool SendRPC(DBPROCESS* proc, std::string_view statement, const std::vector<Arg>& args) {
    constexpr int kNVarChar = 231;  // XSYBNVARCHAR: sent as UTF-16
    std::string decl;
    // Builds the declaration list: a text followed by a number gives "@p1 nvarchar(max), @p2
    // bigint". The names must match those sent with the values below.
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) decl += ", ";
      decl += "@p" + std::to_string(i + 1) + (args[i].is_int() ? " bigint" : " nvarchar(max)");
    }
    std::vector<std::string> keep;
    // db-lib keeps pointers to the values until dbrpcsend(). The room for statement, declarations
    // and one text per argument is reserved now, as a reallocation would move the strings and
    // leave those pointers dangling.
    keep.reserve(args.size() + 2);
    keep.emplace_back(statement);
    keep.push_back(decl);
    if (dbrpcinit(proc, "sp_executesql", 0) != SUCCEED) return false;
    auto text_param = [&](const char* name, const std::string& v) {
      return dbrpcparam(proc, name, 0, kNVarChar, -1, static_cast<DBINT>(v.size()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(v.data()))) == SUCCEED;
    };
    // The statement and the declarations go first and without names, since sp_executesql takes
    // them by position.
    if (!text_param(nullptr, keep[0]) || !text_param(nullptr, keep[1])) return false;
    // Sized in advance for the same reason as keep: the address of each element is handed to
    // db-lib.
    std::vector<int64_t> ints(args.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) names.push_back("@p" + std::to_string(i + 1));
    for (size_t i = 0; i < args.size(); ++i) {
      const Arg& a = args[i];
      RETCODE rc;
      if (a.null()) {
        // A null is sent as a parameter without data and without a pointer.
        rc = dbrpcparam(proc, names[i].c_str(), 0, kNVarChar, -1, 0, nullptr);
      } else if (a.is_int()) {
        ints[i] = a.int_value();
        // The length is given as -1 because the type alone fixes it at 8 bytes.
        rc = dbrpcparam(proc, names[i].c_str(), 0, SYBINT8, -1, -1, reinterpret_cast<BYTE*>(&ints[i]));
      } else {
        keep.push_back(a.text());
        rc = dbrpcparam(proc, names[i].c_str(), 0, kNVarChar, -1, static_cast<DBINT>(keep.back().size()),
                        reinterpret_cast<BYTE*>(keep.back().data()));
      }
      if (rc != SUCCEED) return false;
    }
    return dbrpcsend(proc) == SUCCEED;
  }

  base::ContextPtr ctx_;
  Pool& pool_;
  CallState state_;
};

}  // namespace

// Runs a statement for its effect. Result rows are read and dropped; informational messages go to
// on_message as they arrive, on the calling thread, before this returns.
base::Status Exec(const base::ContextPtr& ctx, Pool& pool, std::string_view statement,
                  const MessageFn& on_message) {
  Call call(ctx, pool, &on_message);
  BRV_TRY(call.Run(statement, {}, false));
  return base::Ok();
}

// Returns the rows of the first result set that has columns, or no rows if there was none.
// Informational messages are dropped.
base::Result<Rows> Query(const base::ContextPtr& ctx, Pool& pool, std::string_view query,
                         const std::vector<Arg>& args) {
  Call call(ctx, pool, nullptr);
  return call.Run(query, args, true);
}

// Reads the first column of the first row as text. A failed query, no row and NULL all give an
// empty string, so callers who must tell them apart need Query().
std::string QueryString(const base::ContextPtr& ctx, Pool& pool, std::string_view query,
                        const std::vector<Arg>& args) {
  auto rows = Query(ctx, pool, query, args);
  if (!rows || rows->rows.empty() || rows->rows[0].empty()) return "";
  const Value& v = rows->rows[0][0];
  switch (v.kind) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      // A bit column shares this path and gives "1" or "0".
      return std::to_string(v.i);
    case Value::Kind::kFloat:
      return fmt::format("{}", v.f);
    case Value::Kind::kTime:
      // Fixed width with leading zeros, so the texts sort by time: "2024-03-05 07:08:09".
      // Fractions of a second are left out.
      return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", v.year, v.month, v.day, v.hour,
                         v.minute, v.second);
    default:
      return v.s;
  }
}

// Like QueryString() for whole numbers, but with a distinct result for failure, no row and NULL,
// so that 0 always means a real zero.
std::optional<int64_t> QueryInt(const base::ContextPtr& ctx, Pool& pool, std::string_view query,
                                const std::vector<Arg>& args) {
  auto rows = Query(ctx, pool, query, args);
  if (!rows || rows->rows.empty() || rows->rows[0].empty()) return std::nullopt;
  const Value& v = rows->rows[0][0];
  switch (v.kind) {
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      return v.i;
    case Value::Kind::kFloat:
      // Cuts the fraction off: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<int64_t>(v.f);
    case Value::Kind::kText: {
      const std::string t = Trim(v.s);
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it, so an old value would look like a
      // failure.
      errno = 0;
      const long long n = std::strtoll(t.c_str(), &end, 10);
      // The whole text must be a number: "42" gives 42, while "42x", "12.50", an empty text and
      // one beyond 64 bits give no value.
      if (t.empty() || errno != 0 || *end != '\0') return std::nullopt;
      return n;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace brevane::mssql
