// The server run as the real program with its self-signed certificate: the agents API answers
// with that certificate's fingerprint for the agents to pin, and the agents' own endpoints are
// served on the same listener.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/testutil.h"

namespace brevane::cmd {
namespace {

using namespace std::chrono_literals;

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Standard output of a shell command line.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class TLSServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    url_ = "https://127.0.0.1:" + std::to_string(port_);
    data_ = (dir_ / "data").string();
    std::string log = (dir_ / "serve.log").string();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen(log.c_str(), "a", stderr)) _exit(126);
      execl(BREVANE_BIN, BREVANE_BIN, "serve", "-data-dir", data_.c_str(), "-listen", listen.c_str(),
            "-tls-auto", "-config", "/nonexistent.env", nullptr);
      _exit(127);
    }
    // Polls until the server answers over TLS with its own certificate as the trust anchor.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (Curl("-o /dev/null -w '%{http_code}' " + url_ + "/api/auth/status") == "200") break;
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // curl that trusts only the server's own certificate, with this test's cookie jar.
  std::string Curl(const std::string& args) {
    std::string jar = (dir_ / "cookies").string();
    return Output("curl -s --cacert " + data_ + "/tls/cert.pem -b " + jar + " -c " + jar + " " + args);
  }
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& body) {
    std::string out =
        Curl("-X " + method + " -H 'Content-Type: application/json' -H 'X-CSRF-Token: " + csrf_ +
             "' --data '" + body + "' " + url_ + path);
    return nlohmann::json::parse(out, nullptr, false);
  }

  testutil::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string url_, data_, csrf_;
};

TEST_F(TLSServeTest, TheAgentsAPIGivesTheFingerprintOfTheServingCertificate) {
  std::string token = testutil::ReadFile(data_ + "/setup-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_FALSE(token.empty());
  nlohmann::json setup =
      Call("POST", "/api/auth/setup",
           R"({"setup_token":")" + token + R"(","username":"ada","password":"Admin-pass-1234"})");
  ASSERT_TRUE(setup.is_object() && setup.contains("csrf")) << setup.dump();
  csrf_ = setup["csrf"].get<std::string>();

  nlohmann::json created = Call("POST", "/api/agents", R"({"name":"db-east"})");
  ASSERT_TRUE(created.is_object() && created.contains("key")) << created.dump();
  EXPECT_EQ(created["server_url"], url_);

  // openssl's own reading of the certificate file, as "sha256 Fingerprint=AB:CD:…".
  std::string fp = Output("openssl x509 -in " + data_ + "/tls/cert.pem -noout -fingerprint -sha256");
  std::string hex;
  for (char c : fp.substr(fp.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c)))
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(hex.size(), 64u) << fp;
  EXPECT_EQ(created["cert_sha256"], hex);

  // The agents' control endpoint is served on the same listener: without a key it is refused
  // (a build without the agent package answers that agents are not enabled).
  std::string refused = Curl("-w ' %{http_code}' " + url_ + "/api/agent/connect");
#if defined(BREVANE_HAVE_AGENT)
  EXPECT_EQ(refused, "agent key required\n 401");
#else
  EXPECT_EQ(refused, "agents are not enabled\n 503");
#endif
}

}  // namespace
}  // namespace brevane::cmd
