// An agent that trusts its server by a pinned certificate fingerprint fetches its release through
// that server under the same check: a loopback forwarder sends the agent's control connection to
// the server it pinned and every later connection (the release downloads) to a second server,
// which shows the pinned certificate or another one.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "internal/agent/agent_test_harness.h"
#include "internal/update/testing/release_server.h"

namespace brevane::agent {
namespace {

using testing::AgentServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPinKey = "bva_pinnedagentkey";
constexpr int64_t kPinAgent = 4;

// The first connection that sends anything goes to the first port, every later one to the second
// (a connection that closes without a word, as a check that the port answers, goes nowhere).
constexpr const char* kPinForwardScript = R"(
import socket, sys, threading
port, first, rest = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', port)); srv.listen(16)
n = 0
def serve(c):
    global n
    try:
        head = c.recv(65536)
    except OSError:
        head = b''
    if not head:
        c.close()
        return
    with lock:
        target = first if n == 0 else rest
        n += 1
    up = socket.create_connection(('127.0.0.1', target))
    up.sendall(head)
    threading.Thread(target=pump, args=(up, c), daemon=True).start()
    pump(c, up)
lock = threading.Lock()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

struct PinReports {
  std::mutex mu;
  std::string phase, error;
  void Add(const UpdateReport& r) {
    std::lock_guard lk(mu);
    phase = r.state.value("phase", "");
    error = r.state.value("error", "");
  }
  std::pair<std::string, std::string> Last() {
    std::lock_guard lk(mu);
    return {phase, error};
  }
};

struct PinCase {
  const char* name;
  bool release_other_cert;  // the release comes from a server with another certificate
  bool by_pin;              // the agent pins the fingerprint (else it trusts the certificate as CA file)
  const char* phase;
  const char* error_part;
};

TEST(AgentReleasePin, AReleaseComesOnlyFromTheCertificateTheAgentTrustsItsServerBy) {
  const PinCase cases[] = {
      {"the pinned certificate", false, true, "ready", ""},
      {"another certificate under the pin", true, true, "failed", "certificate rejected"},
      {"the certificate as CA file", false, false, "ready", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto cert = testing::MakeCert(dir.str(), "pinned");
    auto other = testing::MakeCert(dir.str(), "other");
    update::testing::ReleaseFolder rel;
    auto key = update::GenerateKey().value();
    fs::path bin = rel.root() / "1.0.1" / "brevane-linux-amd64";
    testutil::WriteFile(bin, "#!/bin/sh\necho \"Brevane 1.0.1\"\n");
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    update::Release r;
    r.version = "1.0.1";
    r.files[update::kPlatform] = update::File{"1.0.1/brevane-linux-amd64", update::testing::FileSHA256(bin),
                                              static_cast<int64_t>(fs::file_size(bin))};
    std::string manifest = update::EncodeRelease(r);
    rel.Write("latest.json", manifest);
    rel.Write("latest.json.sig", update::Sign(key.second, manifest).value());

    PinReports reports;
    AgentServer s(&cert, [&](Manager& m) {
      m.OnReport = [&](int64_t, const Info&, const std::optional<UpdateReport>& rep, bool) {
        if (rep) reports.Add(*rep);
      };
    });
    s.SetKey(kPinKey, kPinAgent);
    AgentServer releases(c.release_other_cert ? &other : &cert);
    releases.SetKey(kPinKey, kPinAgent);
    releases.SetReleaseServer(rel.url());
    int port = update::testing::FreeLoopbackPort();
    update::testing::PythonServer forward(
        kPinForwardScript, {std::to_string(port), std::to_string(s.port), std::to_string(releases.port)},
        port);

    testutil::TempDir state;
    fs::path exe = state.path() / "bin" / "brevane";
    testutil::WriteFile(exe, "#!/bin/sh\necho \"Brevane 1.0.0\"\n");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    Client cl = testing::ClientFor(s, kPinKey, {"127.0.0.1:3306"});
    cl.server = "https://127.0.0.1:" + std::to_string(port);
    if (c.by_pin) {
      cl.pin_sha256 = httpx::CertFingerprint(cert.pem).value();
    } else {
      cl.ca_file = cert.cert;
    }
    cl.version = "1.0.0";
    auto su = std::make_shared<SelfUpdate>();
    su->swap.dir = (state.path() / "state").string();
    su->swap.exe = exe.string();
    su->swap.version = "1.0.0";
    su->swap.keys = {key.first};
    su->on_disk = {exe.string()};
    cl.update = su;
    testing::RunningAgent a(std::move(cl));
    ASSERT_TRUE(s.WaitOnline(kPinAgent)) << a.log.All() << s.http_log.All();

    Message order;
    order.type = "update";
    order.order = UpdateOrder{"1.0.1", "tester", ""};
    ASSERT_TRUE(s.mgr.Send(kPinAgent, order));
    ASSERT_TRUE(testutil::WaitFor(
        [&] {
          auto p = reports.Last().first;
          return p == "ready" || p == "failed";
        },
        30s))
        << a.log.All();
    auto [phase, error] = reports.Last();
    EXPECT_EQ(phase, c.phase) << error << "\n" << a.log.All();
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    if (c.release_other_cert) {
      // Refused in the handshake: no request, so no key, reached the other server.
      EXPECT_FALSE(releases.log.Has("downloads")) << releases.log.All();
      EXPECT_FALSE(fs::exists(update::NewPath(exe.string())));
    } else {
      EXPECT_TRUE(releases.log.Has("agent #4 downloads 1.0.1/brevane-linux-amd64 through Brevane"))
          << releases.log.All();
    }
    EXPECT_EQ(testutil::ReadFile(exe), "#!/bin/sh\necho \"Brevane 1.0.0\"\n");
  }
}

}  // namespace
}  // namespace brevane::agent
