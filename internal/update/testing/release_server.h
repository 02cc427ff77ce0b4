#pragma once
// A release server for tests: Python's http.server on a free loopback port serving a folder (plain
// HTTP, or HTTPS with a certificate made by openssl), and helpers that publish a signed release in
// it. Header-only so that the update package's tests and the program's tests share it. One
// object per test; not for use from several threads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/update/update.h"
#include "tests/testutil.h"

namespace brevane::update::testing {

inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string FileSHA256(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

// A child process running a Python program, stopped with SIGTERM (then SIGKILL) on destruction.
class PythonServer {
 public:
  PythonServer(const std::string& script, const std::vector<std::string>& args, int port) : port_(port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> all = {"python3", "-c", script};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    testutil::WaitFor([&] { return PortAnswers(port_); }, std::chrono::seconds(20));
  }
  ~PythonServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Serves a folder over HTTP, or over HTTPS when cert and key are given.
inline const char* kServeFolderScript = R"(
import functools, http.server, ssl, sys
port, folder = int(sys.argv[1]), sys.argv[2]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
handler.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(('127.0.0.1', port), handler)
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";

// Accepts connections and never answers.
inline const char* kHangScript = R"(
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(16)
conns = []
while True:
    c, _ = s.accept(); conns.append(c)
)";

// Answers every request with 200, a length of 1000000 bytes and the first 1000 of them; then, with
// the argument "stall", holds the connection open without a byte more, with "cut" closes it.
inline const char* kPartialScript = R"(
import socket, sys, threading, time
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(16)
def serve(c):
    c.recv(65536)
    c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n' + b'x' * 1000)
    if mode == 'cut':
        c.close()
        return
    time.sleep(3600)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// Answers every POST with 200 and appends its body and a line break to a file.
inline const char* kCaptureScript = R"(
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        with open(out, 'ab') as f:
            f.write(body + b'\n')
        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', port), H).serve_forever()
)";

class ReleaseFolder {
 public:
  // A plain-HTTP server of a fresh folder; with tls, an HTTPS one whose certificate (for
  // 127.0.0.1) is ca_file().
  explicit ReleaseFolder(bool tls = false) {
    std::filesystem::create_directories(root());
    int port = FreeLoopbackPort();
    std::vector<std::string> args = {std::to_string(port), root().string()};
    if (tls) {
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
          "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
          (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
      args.push_back((dir_ / "cert.pem").string());
      args.push_back((dir_ / "key.pem").string());
    }
    server_ = std::make_unique<PythonServer>(kServeFolderScript, args, port);
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }
  std::filesystem::path root() const { return dir_.path() / "www"; }
  std::string url() const { return base_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }

  void Write(const std::string& rel, const std::string& content) const {
    testutil::WriteFile(root() / rel, content);
  }

  // Publishes a release of the program file `binary` at `rel_folder` ("" for the top: latest.json;
  // "1.2.3" for 1.2.3/release.json), signed with the keys given (no signature file when none).
  // Returns the manifest's text.
  std::string Publish(const std::string& version, const std::filesystem::path& binary,
                      const std::vector<PrivateKey>& keys, const std::string& rel_folder = "") const {
    std::string file = rel_folder.empty() ? "latest.json" : rel_folder + "/release.json";
    std::string bin_name = "brevane-" + version;
    std::filesystem::create_directories(root() / (rel_folder.empty() ? "." : rel_folder));
    std::filesystem::copy_file(binary, root() / (rel_folder.empty() ? "" : rel_folder) / bin_name,
                               std::filesystem::copy_options::overwrite_existing);
    Release r;
    r.version = version;
    r.files[kPlatform] =
        File{bin_name, FileSHA256(binary), static_cast<int64_t>(std::filesystem::file_size(binary))};
    std::string manifest = EncodeRelease(r);
    Write(file, manifest);
    std::string sigs;
    for (const auto& k : keys) sigs += Sign(k, manifest).value();
    if (!keys.empty()) Write(file + ".sig", sigs);
    return manifest;
  }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<PythonServer> server_;
  std::string base_;
};

}  // namespace brevane::update::testing
