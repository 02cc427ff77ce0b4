// The release proxy against a real release server on loopback (Python's http.server): what it
// relays, what it refuses, and where the upstream request goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/agent/agent_test_harness.h"
#include "internal/update/testing/release_server.h"

namespace brevane::agent {
namespace {

using testing::AgentServer;
using testing::RawHTTP;

// Sends raw HTTP requests to a test agent server whose release proxy fetches from a local Python
// server, and checks the status line, body and log. A test fills a release folder or starts a
// script, registers the agent key with SetKey, points the server at the upstream with
// SetReleaseServer and then calls ReleaseGet. StatusLine and BodyOf cut the raw answer apart. The
// cases cover relayed files, refused names, missing or wrong keys, a manifest with its own path,
// and upstream failures.
constexpr const char* kProxyKey = "bva_releaseproxykey";

// Builds the request by hand, so the path reaches the server exactly as written, dots and query
// included. An empty key leaves the Authorization header out altogether, which is a different case
// from sending a wrong key.
std::string ReleaseGet(const AgentServer& s, const std::string& path, const std::string& key = kProxyKey) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!key.empty()) req += "Authorization: Bearer " + key + "\r\n";
  return RawHTTP(s.port, req + "\r\n");
}

// Without a line end, find gives npos and the whole answer comes back, so a malformed answer shows
// up in the failed comparison.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Skips the four bytes of the blank line that ends the header. An answer without one counts as
// having an empty body.
std::string BodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// A release server whose answers declare more than the proxy relays.
constexpr const char* kHugeScript = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Length', str(513 * 1024 * 1024))
        self.end_headers()
        self.wfile.write(b'x' * 1024)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

// One request and its expected answer. A 404 can come from the name check or from upstream, and
// want_body tells them apart: the proxy's own refusal has a fixed text, while the upstream's error
// page is left unchecked.
struct ProxyCase {
  const char* name;
  const char* path;
  const char* want_status;
  const char* want_body;  // exact; nullptr: not checked
};

// Each stored file has its own content, so a matching body also proves that the right file was
// relayed.
TEST(ReleaseProxy, RelaysReleaseFilesAndRefusesEverythingElse) {
  update::testing::ReleaseFolder rel;
  rel.Write("latest.json", "{\"version\":\"1.12.0\"}");
  rel.Write("latest.json.sig", "SIG\n");
  rel.Write("1.12.0/release.json", "{\"version\":\"1.12.0\",\"files\":{}}");
  rel.Write("1.12.0/release.json.sig", "VSIG\n");
  rel.Write("1.12.0/brevane-windows-amd64.exe", "PROGRAM");
  rel.Write("v1.12.0-rc.1+b/brevane-linux-amd64", "RC");
  AgentServer s;
  s.SetKey(kProxyKey, 7);
  // The trailing slash checks that a base address written this way still leads to latest.json.
  s.SetReleaseServer(rel.url() + "/");

  // The refused names each break a different part of ReleaseFileName. "1.12" ends where the dot
  // before a third number is required; "1.12.0/x/release.json" is split at its first slash, which
  // leaves "x/release.json", not a permitted file name.
  const ProxyCase cases[] = {
      {"latest", "/api/agent/release/latest.json", "HTTP/1.1 200 OK", "{\"version\":\"1.12.0\"}"},
      {"latest signature", "/api/agent/release/latest.json.sig", "HTTP/1.1 200 OK", "SIG\n"},
      {"version manifest", "/api/agent/release/1.12.0/release.json", "HTTP/1.1 200 OK",
       "{\"version\":\"1.12.0\",\"files\":{}}"},
      {"version signature", "/api/agent/release/1.12.0/release.json.sig", "HTTP/1.1 200 OK", "VSIG\n"},
      {"program file", "/api/agent/release/1.12.0/brevane-windows-amd64.exe", "HTTP/1.1 200 OK", "PROGRAM"},
      {"pre-release folder", "/api/agent/release/v1.12.0-rc.1+b/brevane-linux-amd64", "HTTP/1.1 200 OK",
       "RC"},
      {"missing upstream file", "/api/agent/release/1.13.0/release.json", "HTTP/1.1 404 Not Found", nullptr},
      {"query dropped", "/api/agent/release/latest.json?x=1", "HTTP/1.1 200 OK", "{\"version\":\"1.12.0\"}"},
      {"dot dot", "/api/agent/release/1.12.0..1/release.json", "HTTP/1.1 404 Not Found",
       "not a release file\n"},
      {"dot dot in folder", "/api/agent/release/1.12..0/release.json", "HTTP/1.1 404 Not Found",
       "not a release file\n"},
      {"manifest without folder", "/api/agent/release/release.json", "HTTP/1.1 404 Not Found",
       "not a release file\n"},
      {"two numbers", "/api/agent/release/1.12/release.json", "HTTP/1.1 404 Not Found",
       "not a release file\n"},
      {"other file", "/api/agent/release/1.12.0/install.sh", "HTTP/1.1 404 Not Found",
       "not a release file\n"},
      {"upper-case program", "/api/agent/release/1.12.0/brevane-Linux-amd64", "HTTP/1.1 404 Not Found",
       "not a release file\n"},
      {"deeper path", "/api/agent/release/1.12.0/x/release.json", "HTTP/1.1 404 Not Found",
       "not a release file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = ReleaseGet(s, c.path);
    EXPECT_EQ(StatusLine(a), c.want_status) << a;
    if (c.want_body != nullptr) {
      EXPECT_EQ(BodyOf(a), c.want_body) << a;
    }
    // Only relayed successes are checked for no-store here.
    if (std::string(c.want_status).find("200") != std::string::npos) {
      EXPECT_NE(a.find("Cache-Control: no-store"), std::string::npos) << a;
    }
  }
  // Only program files are logged as downloads, under the id that the key was registered with; the
  // manifest fetched in the same loop must leave no such line.
  EXPECT_TRUE(s.log.WaitFor("agent #7 downloads 1.12.0/brevane-windows-amd64.exe through Brevane"))
      << s.log.All();
  EXPECT_FALSE(s.log.Has("downloads 1.12.0/release.json"));
}

// The release server is configured and has the file, so a 401 can only come from the key check,
// which runs before the name and the upstream are looked at.
TEST(ReleaseProxy, RefusesAMissingOrWrongKey) {
  update::testing::ReleaseFolder rel;
  rel.Write("latest.json", "{}");
  AgentServer s;
  s.SetKey(kProxyKey, 7);
  s.SetReleaseServer(rel.url());
  // No header and an unknown key get the same status but different texts.
  std::string none = ReleaseGet(s, "/api/agent/release/latest.json", "");
  EXPECT_EQ(StatusLine(none), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(BodyOf(none), "agent key required\n");
  std::string wrong = ReleaseGet(s, "/api/agent/release/latest.json", "bva_wrong");
  EXPECT_EQ(StatusLine(wrong), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(BodyOf(wrong), "invalid agent key\n");
}

// The key is valid and the name is permitted, so the request gets as far as the lookup of the
// release server, which is left unset.
TEST(ReleaseProxy, WithoutAReleaseServerAnswers503) {
  AgentServer s;
  s.SetKey(kProxyKey, 7);
  std::string a = ReleaseGet(s, "/api/agent/release/latest.json");
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(BodyOf(a),
            "no release server is configured on the Brevane server (Settings \xe2\x86\x92 Updates)\n");
}

// When the configured address names a manifest, latest.json stands for that file, here
// channel/stable.json, and its signature sits next to it. Version folders are looked up in the
// manifest's folder: 1.12.0/release.json becomes /channel/1.12.0/release.json.
TEST(ReleaseProxy, AManifestPathIsFollowedAndItsFolderHoldsTheVersions) {
  update::testing::ReleaseFolder rel;
  rel.Write("channel/stable.json", "STABLE");
  rel.Write("channel/stable.json.sig", "STABLESIG\n");
  rel.Write("channel/1.12.0/release.json", "V");
  AgentServer s;
  s.SetKey(kProxyKey, 7);
  s.SetReleaseServer(rel.url() + "/channel/stable.json?token=x");
  EXPECT_EQ(BodyOf(ReleaseGet(s, "/api/agent/release/latest.json")), "STABLE");
  EXPECT_EQ(BodyOf(ReleaseGet(s, "/api/agent/release/latest.json.sig")), "STABLESIG\n");
  EXPECT_EQ(BodyOf(ReleaseGet(s, "/api/agent/release/1.12.0/release.json")), "V");
}

// Three upstream failures that all end in 502, told apart by their body.
TEST(ReleaseProxy, RefusesAFileOver512MiBAndAReleaseServerItCannotReach) {
  int port = update::testing::FreeLoopbackPort();
  // The script declares 513 MiB, which is 537919488 bytes against the limit of 536870912, but
  // sends only 1 KiB. The refusal therefore rests on the declared length, before any header has
  // gone to the agent, which is why a proper 502 is still possible.
  update::testing::PythonServer huge(kHugeScript, {std::to_string(port)}, port);
  AgentServer s;
  s.SetKey(kProxyKey, 7);
  s.SetReleaseServer("http://127.0.0.1:" + std::to_string(port));
  std::string a = ReleaseGet(s, "/api/agent/release/1.12.0/brevane-linux-amd64");
  EXPECT_EQ(StatusLine(a), "HTTP/1.1 502 Bad Gateway") << a;
  EXPECT_EQ(BodyOf(a), "the release file is too large\n");

  // Nothing is started on this port, so the connection itself fails.
  int closed = update::testing::FreeLoopbackPort();
  s.SetReleaseServer("http://127.0.0.1:" + std::to_string(closed));
  std::string b = ReleaseGet(s, "/api/agent/release/latest.json");
  EXPECT_EQ(StatusLine(b), "HTTP/1.1 502 Bad Gateway") << b;
  // Only the start is compared, because the rest is the error text of the failed connection.
  EXPECT_TRUE(BodyOf(b).starts_with("cannot reach the release server: ")) << b;

  // Plain HTTP to a host that is not this machine is refused before any request.
  s.SetReleaseServer("http://192.0.2.1");
  // The message lacks the "cannot reach" prefix because it comes from working out the upstream
  // address, a step before the fetch.
  std::string c = ReleaseGet(s, "/api/agent/release/latest.json");
  EXPECT_EQ(StatusLine(c), "HTTP/1.1 502 Bad Gateway") << c;
  EXPECT_EQ(BodyOf(c), "the release server must use HTTPS (http://192.0.2.1)\n");
}

}  // namespace
}  // namespace brevane::agent
