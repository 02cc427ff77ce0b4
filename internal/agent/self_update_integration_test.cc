// The agent's self-update against a real release server on loopback, through the release proxy of
// an in-process server: what gets installed, what is refused and leaves the agent as it was, where
// the agent key goes, and the rollback of a new version that cannot reach its server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/agent/agent_test_harness.h"
#include "internal/agent/self_update.h"
#include "internal/update/testing/release_server.h"

namespace brevane::agent {
namespace {

using testing::AgentServer;
using testing::ClientFor;
using testing::RunningAgent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture registers this key for agent id 3, which is why orders, status lookups and waits in
// this file all name agent 3.
constexpr const char* kSelfKey = "bva_selfupdatekey";

// A program file for the test run: prints the product name and its version.
void WriteProgram(const fs::path& p, const std::string& version) {
  // The echoed line is what lets a test publish one version and ship another: a release named
  // 1.0.1 whose script prints 1.0.9 is refused with "expected version 1.0.1".
  testutil::WriteFile(p, "#!/bin/sh\necho \"Brevane " + version + "\"\n");
  // Replaces the file's mode instead of adding to it. The owner needs the execute bit, or the
  // script could not be run to ask for its version.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::string Contents(const fs::path& p) { return testutil::ReadFile(p); }

// The reports the manager hears, newest last.
struct Reports {
  // Reports come in through the manager's hook while the test thread polls Phase, so every access
  // to the list takes this lock.
  std::mutex mu;
  std::vector<UpdateReport> all;
  void Add(const UpdateReport& r) {
    std::lock_guard lk(mu);
    all.push_back(r);
  }
  // Gives "" both before the first report and when the newest state has no phase, so a wait for
  // "failed" or "ready" simply keeps polling. Only the newest report counts; an earlier phase that
  // was passed through is not seen here.
  std::string Phase() {
    std::lock_guard lk(mu);
    return all.empty() ? "" : all.back().state.value("phase", "");
  }
  std::string Error() {
    std::lock_guard lk(mu);
    return all.empty() ? "" : all.back().state.value("error", "");
  }
};

// Member order matters. The hook writes to reports, so reports is declared before the server and
// destroyed after it; exe and state are built from dir, so dir comes first. Tests declare the
// fixture before the RunningAgent, which therefore ends while the server still stands.
struct Fixture {
  testutil::TempDir dir;
  update::testing::ReleaseFolder rel;
  // The client is given the public half of this pair only. The pair below makes signatures that
  // are just as well formed but come from a key the client does not know.
  std::pair<update::PublicKey, update::PrivateKey> key = update::GenerateKey().value();
  std::pair<update::PublicKey, update::PrivateKey> other = update::GenerateKey().value();
  Reports reports;
  AgentServer s{nullptr, [this](Manager& m) {
                  // The report is optional in this hook; calls without one are dropped, so the
                  // list holds nothing but actual update reports.
                  m.OnReport = [this](int64_t, const Info&, const std::optional<UpdateReport>& r, bool) {
                    if (r) reports.Add(*r);
                  };
                }};
  fs::path exe = dir.path() / "bin" / "brevane";
  fs::path state = dir.path() / "state";

  Fixture() {
    WriteProgram(exe, "1.0.0");
    s.SetKey(kSelfKey, 3);
    s.SetReleaseServer(rel.url());
  }

  // Publishes version in its own folder with a program file that reports `reports` (the version
  // itself by default), its manifest signed by the keys given; latest.json names it too.
  void Publish(const std::string& version, const std::vector<update::PrivateKey>& keys,
               std::string reports = "", int64_t size_extra = 0, std::string file_url = "") {
    // Inside this method the name means the parameter, the version the script prints, and not the
    // fixture's list of reports.
    if (reports.empty()) reports = version;
    fs::path bin = rel.root() / version / "brevane-linux-amd64";
    WriteProgram(bin, reports);
    update::Release r;
    r.version = version;
    // The hash is that of the real file while the size can be overstated: with size_extra 100 the
    // manifest promises 100 bytes more than the server can deliver, and the agent reports an
    // incomplete download. An empty file_url gives a path relative to the release folder, such as
    // 1.0.1/brevane-linux-amd64.
    r.files[update::kPlatform] =
        update::File{file_url.empty() ? version + "/brevane-linux-amd64" : file_url,
                     update::testing::FileSHA256(bin), static_cast<int64_t>(fs::file_size(bin)) + size_extra};
    // Encoded once and kept, because the signatures must cover exactly the bytes that latest.json
    // holds.
    std::string manifest = update::EncodeRelease(r);
    rel.Write("latest.json", manifest);
    std::string sigs;
    for (const auto& k : keys) sigs += update::Sign(k, manifest).value();
    // Clears the signature of an earlier Publish, so that an empty key list really leaves the
    // release unsigned. Removing a file that does not exist is no error here.
    fs::remove(rel.root() / "latest.json.sig");
    if (!keys.empty()) rel.Write("latest.json.sig", sigs);
  }

  // Both version fields say 1.0.0, matching the program the constructor wrote. The update settings
  // are held by a shared pointer, so a test can still change them through the returned client
  // before it starts.
  Client MakeClient() {
    Client c = ClientFor(s, kSelfKey, {"127.0.0.1:3306"});
    c.version = "1.0.0";
    auto su = std::make_shared<SelfUpdate>();
    su->swap.dir = state.string();
    su->swap.exe = exe.string();
    su->swap.version = "1.0.0";
    su->swap.keys = {key.first};
    su->on_disk = {exe.string()};
    c.update = su;
    return c;
  }

  void Order(const std::string& version) {
    Message m;
    m.type = "update";
    m.order = UpdateOrder{version, "tester", ""};
    // Send needs the agent's control connection, so callers wait for agent 3 to be online first. A
    // failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(s.mgr.Send(3, m));
  }
};

// other_key has a meaning only when sign is true. An empty reports and a size_extra of 0 keep
// those parts of the release correct.
struct RefusedCase {
  const char* name;
  bool sign;
  bool other_key;
  const char* reports;  // what the published program says it is
  int64_t size_extra;
  const char* error_part;
};

TEST(AgentSelfUpdate, RefusedReleasesLeaveTheAgentOnItsVersion) {
  // Each case spoils one thing in a release that would otherwise be accepted, so the error can be
  // tied to that one check.
  const RefusedCase cases[] = {
      {"unsigned", false, false, "", 0, "it is not signed (latest.json.sig not found)"},
      {"signed by another key", true, true, "", 0, "release refused"},
      {"program of another version", true, false, "1.0.9", 0, "expected version 1.0.1"},
      {"download cut midway", true, false, "", 100, "download is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives it an empty state folder; a result saved by the case
    // before could otherwise pass for this one's.
    Fixture f;
    std::vector<update::PrivateKey> keys;
    if (c.sign) keys.push_back(c.other_key ? f.other.second : f.key.second);
    f.Publish("1.0.1", keys, c.reports, c.size_extra);
    RunningAgent a(f.MakeClient());
    ASSERT_TRUE(f.s.WaitOnline(3));
    f.Order("1.0.1");
    ASSERT_TRUE(testutil::WaitFor([&] { return f.reports.Phase() == "failed"; }, 30s)) << a.log.All();
    EXPECT_NE(f.reports.Error().find(c.error_part), std::string::npos) << f.reports.Error();
    EXPECT_EQ(Contents(f.exe), "#!/bin/sh\necho \"Brevane 1.0.0\"\n");
    // Neither a staged program nor a pending record may be left behind, since those are what a
    // later swap or start would act on.
    EXPECT_FALSE(fs::exists(update::NewPath(f.exe.string())));
    EXPECT_FALSE(fs::exists(fs::path(update::Dir(f.state.string())) / "pending.json"));
    // The failure is the last result the next hello reports.
    auto last = update::LoadResult(f.state.string());
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->status, "failed");
    EXPECT_EQ(last->to_version, "1.0.1");
    // An order to restart now changes nothing.
    Message go;
    go.type = "update_go";
    ASSERT_TRUE(f.s.mgr.Send(3, go));
    std::this_thread::yield();
    // The wait is expected to run out: the agent gets a full second in which it must not stop.
    EXPECT_FALSE(testutil::WaitFor([&] { return a.Finished(); }, 1s));
  }
}

TEST(AgentSelfUpdate, ASignedReleaseIsStagedSwappedAndRestartedInto) {
  Fixture f;
  f.Publish("1.0.1", {f.key.second});
  RunningAgent a(f.MakeClient());
  ASSERT_TRUE(f.s.WaitOnline(3));
  f.Order("1.0.1");
  ASSERT_TRUE(testutil::WaitFor([&] { return f.reports.Phase() == "ready"; }, 30s)) << a.log.All();
  EXPECT_TRUE(f.s.log.Has("agent #3 downloads 1.0.1/brevane-linux-amd64 through Brevane")) << f.s.log.All();
  // Being ready means downloaded and checked, not installed: the program file stays at 1.0.0 until
  // "update_go".
  EXPECT_EQ(Contents(f.exe), "#!/bin/sh\necho \"Brevane 1.0.0\"\n");
  // The same order again downloads nothing and answers the state that stands.
  f.Order("1.0.1");
  Message go;
  go.type = "update_go";
  // The repeated order and this one travel over the same control connection, so the agent reads
  // the repeat first.
  ASSERT_TRUE(f.s.mgr.Send(3, go));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Finished(); }, 30s)) << a.log.All();
  auto st = a.Stop();
  // A restart is reported as an error, so here a failed status is the good outcome, and the next
  // check tells it from a real failure.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRestart())) << st.error().Message();
  EXPECT_EQ(Contents(f.exe), "#!/bin/sh\necho \"Brevane 1.0.1\"\n");
  auto pending = update::LoadPending(f.state.string());
  // Two questions in one: whether the record could be read, and whether there is one at all.
  ASSERT_TRUE(pending && pending->has_value());
  EXPECT_EQ((*pending)->to_version, "1.0.1");
  EXPECT_EQ((*pending)->by, "tester");
  // The replaced program is kept in the state folder, which is what makes a rollback possible.
  EXPECT_EQ(Contents(update::PreviousExe(f.state.string())), "#!/bin/sh\necho \"Brevane 1.0.0\"\n");
  EXPECT_EQ(f.s.log.Count("downloads 1.0.1/brevane-linux-amd64"), 1);
}

// Answers every GET 404 and writes the Authorization header it got (or "none") to a file.
constexpr const char* kHeaderScript = R"(
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(out, 'a') as f:
            f.write((self.headers.get('Authorization') or 'none') + '\n')
        self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', port), H).serve_forever()
)";

TEST(AgentSelfUpdate, TheKeyGoesOnlyToTheAgentsOwnServer) {
  Fixture f;
  // Chosen before the server starts, because the signed manifest has to contain the port.
  int port = update::testing::FreeLoopbackPort();
  fs::path seen = f.dir.path() / "seen";
  update::testing::PythonServer other(kHeaderScript, {std::to_string(port), seen.string()}, port);
  // The manifest points the program file at another host of this machine (another port).
  f.Publish("1.0.1", {f.key.second}, "", 0,
            "http://127.0.0.1:" + std::to_string(port) + "/brevane-linux-amd64");
  RunningAgent a(f.MakeClient());
  ASSERT_TRUE(f.s.WaitOnline(3));
  f.Order("1.0.1");
  ASSERT_TRUE(testutil::WaitFor([&] { return f.reports.Phase() == "failed"; }, 30s)) << a.log.All();
  // The manifest came through the proxy, which wants the key; the other host never saw it.
  EXPECT_EQ(testutil::ReadFile(seen), "none\n");
}

TEST(AgentSelfUpdate, ANewVersionThatCannotReachItsServerPutsThePreviousBack) {
  testutil::TempDir dir;
  fs::path exe = dir.path() / "brevane", state = dir.path() / "state";
  WriteProgram(exe, "1.0.0");
  // The state an update to 1.0.1 leaves before its restart.
  update::Swap sw;
  sw.dir = state.string();
  sw.exe = exe.string();
  sw.version = "1.0.0";
  WriteProgram(update::NewPath(exe.string()), "1.0.1");
  // Run as version 1.0.0, this puts the 1.0.1 program in place of exe and leaves the pending
  // record for the next start.
  ASSERT_TRUE(sw.Apply(update::Staged{"1.0.1", "k", update::NewPath(exe.string())}, "tester"));
  auto su = std::make_shared<SelfUpdate>();
  su->swap = sw;
  // From here on the settings describe the process after the restart, which is the new version
  // looking at the state the old one left.
  su->swap.version = "1.0.1";
  su->boot = update::Boot::Start(state.string(), "1.0.1", exe.string());
  ASSERT_TRUE(su->boot->Active());
  su->health_wait = 1500ms;
  Client c;
  // With nothing listening on this port no welcome or ping can arrive, so the 1.5 s health wait
  // runs out.
  int closed = update::testing::FreeLoopbackPort();
  c.server = "http://127.0.0.1:" + std::to_string(closed);
  c.key = kSelfKey;
  c.allow = ParseAllowList({"127.0.0.1:3306"}).value();
  c.version = "1.0.1";
  c.update = su;
  RunningAgent a(std::move(c));
  ASSERT_TRUE(testutil::WaitFor([&] { return a.Finished(); }, 30s)) << a.log.All();
  auto st = a.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRestart()));
  EXPECT_TRUE(a.log.Has("putting the previous version back")) << a.log.All();
  EXPECT_EQ(Contents(exe), "#!/bin/sh\necho \"Brevane 1.0.0\"\n");
  auto last = update::LoadResult(state.string());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, "rolled_back");
  EXPECT_NE(last->message.find("it did not connect to " + std::string("http://127.0.0.1:") +
                               std::to_string(closed) + " within 1.5s"),
            std::string::npos)
      << last->message;
}

TEST(AgentSelfUpdate, NoTrustedKeyTurnsSelfUpdateOff) {
  Fixture f;
  Client c = f.MakeClient();
  // Cleared through the shared settings before the client is moved into the running agent.
  c.update->swap.keys.clear();
  RunningAgent a(std::move(c));
  ASSERT_TRUE(f.s.WaitOnline(3));
  auto info = f.s.mgr.Status(3);
  // The agent still connects and reports the problem in its hello; only self-update is off.
  ASSERT_TRUE(info.caps && info.caps->update);
  EXPECT_EQ(info.caps->update->problem,
            "this build trusts no release signing key, and agents only install signed releases");
  EXPECT_TRUE(a.log.Has("updates: the agent cannot update itself: this build trusts no release signing key"));
}

TEST(AgentSelfUpdate, TheHealthWaitWidensAfterTheServerAnnouncedItsOwnUpdate) {
  // One fixed time is used for the announcements and the call, so the age of each is exact: a
  // minute, two hours, or an hour ahead.
  auto now = std::chrono::system_clock::now();
  struct WaitCase {
    const char* name;
    std::chrono::milliseconds configured;
    std::optional<std::chrono::system_clock::time_point> announced;
    std::chrono::milliseconds want;
  };
  // A configured 0 means the default of five minutes. Only the recent announcement adds the grace;
  // the one two hours old and the one in the future leave the wait as it was.
  const WaitCase cases[] = {
      {"default", 0ms, std::nullopt, 5min},
      {"configured", 2s, std::nullopt, 2s},
      {"announced a minute ago", 0ms, now - 1min, 5min + kServerUpdateGrace},
      {"announced long ago", 0ms, now - 2h, 5min},
      {"announced in the future", 2s, now + 1h, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HealthWaitFor(c.configured, c.announced, now), c.want);
  }
}

}  // namespace
}  // namespace brevane::agent
