// wss: certificates made by openssl for the test, checked against a CA file or a pinned
// fingerprint, with the host name checked unless a pin stands in for it.

#include <openssl/ssl.h>

#include <array>
#include <cstdio>

#include "internal/httpx/ws_test_util.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;

// Dials a TLS server on the loopback address and checks which certificate settings the client
// accepts, refuses or rejects as malformed. SetUp gives each test two fresh certificates and a
// server that uses the first one; with no handler of its own the server echoes on /ws and answers
// 401 on /refuse. Expected fingerprints are taken from the openssl program, so CertFingerprint and
// the pin check are compared with a separate implementation.
std::string OpensslFingerprint(const std::string& cert) {
  std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + cert;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (p != nullptr && std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  if (p != nullptr) ::pclose(p);
  // "sha256 Fingerprint=AB:CD:..."
  out = out.substr(out.find('=') + 1);
  // Keeping just the hex digits in lower case drops the colons and the newline: "AB:CD" becomes
  // "abcd". If the command prints nothing, the result is an empty string and the comparisons fail.
  std::string hex;
  for (char c : out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

class WssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_cert_ = wstest::MakeCert(dir_.path().string(), "server");
    other_cert_ = wstest::MakeCert(dir_.path().string(), "other");
    ServerOptions o;
    o.tls_cert_file = server_cert_.cert;
    o.tls_key_file = server_cert_.key;
    srv_ = std::make_unique<wstest::WsServer>(nullptr, o);
  }
  // Declared before srv_, so the server is destroyed first, while the directory with its
  // certificate and key still exists.
  testutil::TempDir dir_;
  wstest::CertPair server_cert_, other_cert_;
  std::unique_ptr<wstest::WsServer> srv_;
};

TEST_F(WssTest, CertFingerprintMatchesOpenssl) {
  // The argument is the text of the certificate, not its path; text that holds no certificate has
  // to give an error.
  auto fp = CertFingerprint(testutil::ReadFile(server_cert_.cert));
  ASSERT_TRUE(fp.has_value()) << fp.error().Message();
  EXPECT_EQ(*fp, OpensslFingerprint(server_cert_.cert));
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_FALSE(CertFingerprint("not a certificate").has_value());
}

TEST_F(WssTest, ChecksTheCertificateAsConfigured) {
  std::string right_pin = OpensslFingerprint(server_cert_.cert);
  // Colons and upper case, as openssl prints it.
  std::string colon_pin;
  // Takes two digits a step, so "abcd" becomes "AB:CD". The read at i + 1 relies on an even
  // length, which the 64 digits of a SHA-256 have.
  for (size_t i = 0; i < right_pin.size(); i += 2) {
    if (!colon_pin.empty()) colon_pin += ':';
    colon_pin += static_cast<char>(std::toupper(right_pin[i]));
    colon_pin += static_cast<char>(std::toupper(right_pin[i + 1]));
  }
  // The kind and text are looked at for failing rows alone, so a row with ok set can stop there.
  // The text needs to be just a part of the error message.
  struct Case {
    std::string name;
    std::string host;  // in the URL
    std::string ca_file, pin, server_name;
    bool ok;
    base::ErrorKind kind = base::ErrorKind::kPermission;
    std::string text = {};
  };
  // The certificate is self-signed, so its own file serves as the CA file. The name db.example
  // fails with the right CA but passes with the right pin, which shows that a pin replaces the
  // name check.
  const std::vector<Case> cases = {
      {"ca right", "localhost", server_cert_.cert, "", "", true},
      {"ca right by address", "127.0.0.1", server_cert_.cert, "", "", true},
      {"ca wrong", "localhost", other_cert_.cert, "", "", false, base::ErrorKind::kPermission, "not trusted"},
      {"system roots", "localhost", "", "", "", false, base::ErrorKind::kPermission, "not trusted"},
      {"ca right, other name", "localhost", server_cert_.cert, "", "db.example", false,
       base::ErrorKind::kPermission, "not trusted"},
      {"pin right", "localhost", "", right_pin, "", true},
      {"pin right with colons", "127.0.0.1", "", colon_pin, "", true},
      {"pin right, other name", "localhost", "", right_pin, "db.example", true},
      {"pin wrong", "localhost", "", OpensslFingerprint(other_cert_.cert), "", false,
       base::ErrorKind::kPermission, "not the pinned"},
      {"pin malformed", "localhost", "", "abc", "", false, base::ErrorKind::kInvalid, "64 hexadecimal"},
      {"ca file missing", "localhost", dir_.path().string() + "/none.pem", "", "", false,
       base::ErrorKind::kInvalid, "CA file"},
  };
  for (const auto& c : cases) {
    WSDialOptions o;
    o.ca_file = c.ca_file;
    o.pin_sha256 = c.pin;
    o.server_name = c.server_name;
    o.timeout = 5s;
    std::string url = "wss://" + c.host + ":" + std::to_string(srv_->port()) + "/ws";
    auto ws = DialWebSocket(base::Background(), url, o);
    if (c.ok) {
      ASSERT_TRUE(ws.has_value()) << c.name << ": " << ws.error().Message();
      EXPECT_TRUE((*ws)->IsTLS());
      // A finished handshake is not enough: the echo shows that data passes both ways over the
      // accepted connection.
      ASSERT_TRUE((*ws)->Send("over tls", false).has_value()) << c.name;
      auto m = (*ws)->Receive();
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Message();
      EXPECT_EQ(m->data, "over tls");
      (*ws)->Close();
    } else {
      ASSERT_FALSE(ws.has_value()) << c.name;
      EXPECT_EQ(ws.error().kind(), c.kind) << c.name << ": " << ws.error().Message();
      EXPECT_NE(ws.error().Message().find(c.text), std::string::npos)
          << c.name << ": " << ws.error().Message();
    }
  }
}

TEST_F(WssTest, RefusedUpgradeOverTls) {
  WSDialOptions o;
  o.ca_file = server_cert_.cert;
  // The certificate is accepted here, so the failure has to come from the HTTP answer, and its
  // status must still be readable from the error.
  auto ws =
      DialWebSocket(base::Background(), "wss://localhost:" + std::to_string(srv_->port()) + "/refuse", o);
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ErrWSRefusedStatus(ws.error()), 401) << ws.error().Message();
}

TEST_F(WssTest, PlainWsToTheTlsPortFails) {
  WSDialOptions o;
  o.timeout = 3s;
  auto ws = DialWebSocket(base::Background(), "ws://127.0.0.1:" + std::to_string(srv_->port()) + "/ws", o);
  ASSERT_FALSE(ws.has_value());
  // The TLS port is expected to answer a plain HTTP request with status 400, not to leave the
  // client waiting for its timeout.
  EXPECT_EQ(ErrWSRefusedStatus(ws.error()), 400) << ws.error().Message();
}

TEST_F(WssTest, LargeMessagesAndShutdownOverTls) {
  WSDialOptions o;
  o.ca_file = server_cert_.cert;
  auto ws = DialWebSocket(base::Background(), "wss://localhost:" + std::to_string(srv_->port()) + "/ws", o);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  std::string big(900000, 'z');
  ASSERT_TRUE((*ws)->Send(big, true).has_value());
  auto m = (*ws)->Receive();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->data, big);
  auto st = srv_->server().Shutdown(10s);
  EXPECT_TRUE(st.has_value());
  (*ws)->SetReadTimeout(5s);
  // The read has to end because the server closed the connection. A deadline error would mean that
  // the five seconds ran out with the socket still open.
  auto after = (*ws)->Receive();
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().kind(), base::ErrorKind::kDeadline) << after.error().Message();
}

}  // namespace
}  // namespace brevane::httpx
