// Clear-text password authentication and the TLS modes, against a loopback server that plays a
// man in the middle: it speaks TLS with a certificate of its own and then asks the client for its
// password in clear text (an authentication switch to "mysql_clear_password").

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "internal/dbconn/mysql.h"

namespace brevane::dbconn {
namespace {

constexpr const char* kPassword = "secret-password";

// A self-signed certificate for 127.0.0.1 with its key.
struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  std::string pem;
  Cert() {
    key = EVP_RSA_gen(2048);
    x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600L * 24);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(x509, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x509, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x509, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x509);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
};

std::string Packet(uint8_t seq, const std::string& payload) {
  std::string h;
  h += static_cast<char>(payload.size() & 0xff);
  h += static_cast<char>((payload.size() >> 8) & 0xff);
  h += static_cast<char>((payload.size() >> 16) & 0xff);
  h += static_cast<char>(seq);
  return h + payload;
}

// A protocol-10 greeting offering TLS and plugin authentication.
std::string Greeting() {
  constexpr uint16_t kLow = 0x0001 | 0x0200 | 0x0800 | 0x8000;  // long password, 4.1, SSL, secure
  constexpr uint16_t kHigh = 0x0008;                            // plugin authentication
  std::string p;
  p += '\x0a';
  p += "10.11.0-fake";
  p += '\0';
  p += std::string("\x01\x00\x00\x00", 4);
  p += "abcdefgh";
  p += '\0';
  p += static_cast<char>(kLow & 0xff);
  p += static_cast<char>(kLow >> 8);
  p += '\x2d';
  p += std::string("\x02\x00", 2);
  p += static_cast<char>(kHigh & 0xff);
  p += static_cast<char>(kHigh >> 8);
  p += '\x15';
  p += std::string(10, '\0');
  p += "ijklmnopqrst";
  p += '\0';
  p += "mysql_native_password";
  p += '\0';
  return Packet(0, p);
}

class MitmServer {
 public:
  MitmServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_.x509);
    SSL_CTX_use_PrivateKey(ctx_, cert_.key);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MitmServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  const std::string& ca() const { return cert_.pem; }
  // Everything the clients sent inside TLS after their login packets.
  std::string answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  static bool ReadFull(int fd, char* buf, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, buf, n);
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool ReadPacket(SSL* ssl, std::string& out) {
    char h[4];
    if (SSL_read(ssl, h, 4) != 4) return false;
    size_t n = static_cast<unsigned char>(h[0]) | (static_cast<unsigned char>(h[1]) << 8) |
               (static_cast<size_t>(static_cast<unsigned char>(h[2])) << 16);
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string g = Greeting();
      (void)!write(c, g.data(), g.size());
      char req[36];  // the TLS request: header and 32 bytes
      if (!ReadFull(c, req, sizeof req)) {
        close(c);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      std::string login;
      if (SSL_accept(ssl) == 1 && ReadPacket(ssl, login)) {
        // Ask for the password in clear text.
        std::string sw = Packet(3, std::string("\xfe") + "mysql_clear_password" + std::string(1, '\0'));
        SSL_write(ssl, sw.data(), static_cast<int>(sw.size()));
        std::string answer;
        if (ReadPacket(ssl, answer)) {
          std::lock_guard lock(mu_);
          answers_ += answer;
        }
        std::string err = Packet(5, std::string("\xff\x15\x04#28000Access denied", 20));
        SSL_write(ssl, err.data(), static_cast<int>(err.size()));
      }
      SSL_free(ssl);
      close(c);
    }
  }

  Cert cert_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answers_;
  std::thread thread_;
};

TEST(OpenTLS, ClearTextPasswordOnlyUnderVerify) {
  struct Case {
    std::string mode;
    bool with_ca;
    bool password_sent;
  };
  // "required" accepts any certificate, so whoever answers may be a man in the middle: the
  // password must never go to it in clear text. Under "verify" the certificate proves the
  // server, and clear-text authentication (PAM, LDAP accounts) is allowed.
  for (const Case& c : {Case{"required", false, false}, Case{"preferred", false, false},
                        Case{"verify", true, true}}) {
    MitmServer mitm;
    store::Server s;
    s.name = "mitm";
    s.host = "127.0.0.1";
    s.port = mitm.port();
    s.username = "backup";
    s.password = kPassword;
    s.tls_mode = c.mode;
    if (c.with_ca) s.ca_cert = mitm.ca();
    auto r = Open(base::Background(), s, "");
    EXPECT_FALSE(r.has_value()) << c.mode;  // the fake never lets anyone in
    EXPECT_EQ(mitm.answers().find(kPassword) != std::string::npos, c.password_sent) << c.mode;
  }
}

}  // namespace
}  // namespace brevane::dbconn
