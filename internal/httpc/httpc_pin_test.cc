// A request pinned to a certificate fingerprint, against an HTTPS server on loopback with a
// self-signed certificate made by openssl: the pinned certificate is accepted without any
// authority, another one is refused in the handshake, and a fingerprint that is no SHA-256 is
// refused before anything is sent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/httpc/httpc.h"
#include "tests/testutil.h"

namespace brevane::httpc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPinServeScript = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header('Content-Length', '6'); self.end_headers()
        self.wfile.write(b'pinned')
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";

std::string PinShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The SHA-256 fingerprint of a certificate file as openssl prints it ("AB:CD:…").
std::string PinOf(const std::string& cert) {
  std::string out = PinShell("openssl x509 -noout -fingerprint -sha256 -in " + cert);
  size_t eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string MakePinCert(const testutil::TempDir& dir, const std::string& name) {
  std::string cert = (dir / (name + ".pem")).string(), key = (dir / (name + "-key.pem")).string();
  EXPECT_EQ(
      std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   key + " -out " + cert + " -days 1 -subj /CN=elsewhere 2>/dev/null")
                      .c_str()),
      0);
  return cert;
}

TEST(HttpcPin, OnlyThePinnedCertificateIsAccepted) {
  testutil::TempDir dir;
  std::string cert = MakePinCert(dir, "served"), other = MakePinCert(dir, "other");
  int port = testutil::FreeLoopbackPort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("python3", "python3", "-c", kPinServeScript, std::to_string(port).c_str(), cert.c_str(),
             (dir / "served-key.pem").c_str(), nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{pid};
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  struct PinCase {
    const char* name;
    std::string pin;
    bool ok;
    const char* error_part;
  };
  const PinCase cases[] = {
      {"the served certificate", PinOf(cert), true, ""},
      {"the same in lower case without colons", "", true, ""},
      {"another certificate", PinOf(other), false, "certificate rejected"},
      {"not a SHA-256", "ab:cd", false,
       "the pinned fingerprint is not the 64 hexadecimal digits of a SHA-256"},
  };
  std::string plain;
  for (char ch : cases[0].pin)
    if (ch != ':') plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  ASSERT_EQ(plain.size(), 64u) << cases[0].pin;
  // The server answers once it listens; the certificate names neither this host nor an authority.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        Request r;
        r.method = "GET";
        r.url = url;
        r.pin_sha256 = cases[0].pin;
        return Do(base::Background(), r).has_value();
      },
      20s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "GET";
    r.url = url;
    r.timeout = 10s;
    r.pin_sha256 = c.pin.empty() ? plain : c.pin;
    auto got = Do(base::Background(), r);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "pinned");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error_part), std::string::npos) << got.error().Message();
    }
  }
  // Without a pin the usual checks refuse the self-signed certificate.
  Request r;
  r.method = "GET";
  r.url = url;
  EXPECT_FALSE(Do(base::Background(), r));
}

}  // namespace
}  // namespace brevane::httpc
