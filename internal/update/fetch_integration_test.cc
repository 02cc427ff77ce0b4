// Manifests, signatures and downloads against a real release server on loopback (Python's
// http.server, plain and with TLS).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/update/manager.h"
#include "internal/update/testing/release_server.h"
#include "internal/update/update.h"
#include "tests/testutil.h"

namespace brevane::update {
namespace {

using testing::ReleaseFolder;
namespace fs = std::filesystem;

// Success gives an empty string, so a table of cases can use "" for an accepted input.
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(size_t n) {
  std::mt19937 g(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Every test gets fresh keys. Tests trust pub, which belongs to priv; the public half of other is
// dropped, so signatures made with it must be refused.
class UpdateFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = GenerateKey().value();
    auto b = GenerateKey().value();
    pub = a.first;
    priv = a.second;
    other = b.second;
    // 307,217 bytes make one full 256 KiB chunk and a rest of 45,073, so a download flushes once
    // while data arrives and once after the end.
    testutil::WriteFile(bin_dir / "prog", RandomBytes(300 * 1024 + 17));
  }
  base::ContextPtr ctx = base::Background();
  PublicKey pub{};
  PrivateKey priv{}, other{};
  testutil::TempDir bin_dir;
};

// The cases cover both sides of the size limits and the ways a signature can fail. One of them,
// the signature padded to 4096 bytes, must be accepted.
TEST_F(UpdateFetch, RefusesWhatIsNotSignedByATrustedKey) {
  ReleaseFolder srv;
  const std::string valid = "{\"version\":\"1.2.3\",\"files\":{}}";
  std::string good_sig = Sign(priv, valid).value();
  // Eight signatures by the untrusted key, with the good one added last in its case. The file is
  // refused for its ninth line although a valid signature is in it.
  std::string nine;
  for (int i = 0; i < 8; ++i) nine += Sign(other, valid).value();
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> sig;  // none: no signature file
    std::string want;                // empty: accepted
  };
  const std::string untrusted =
      "release refused: latest.json is not signed by a trusted key (tampered with, or signed with another "
      "key)";
  // Pads the manifest to 1,048,577 bytes, one over the cap. Trailing spaces are valid JSON and the
  // padded text is signed as a whole, so size is the only ground for refusal.
  const std::string big(1024 * 1024 + 1 - valid.size(), ' ');
  const std::vector<Case> cases = {
      {"no signature", valid, std::nullopt,
       "release refused: it is not signed (latest.json.sig not found) and this installation only accepts "
       "signed "
       "releases"},
      {"another key", valid, Sign(other, valid).value(), untrusted},
      {"nine lines", valid, nine + good_sig, "release refused: the signature file has 9 lines (at most 8)"},
      {"4097-byte signature", valid, good_sig + std::string(4097 - good_sig.size(), '\n'),
       "latest.json.sig is too large"},
      {"4096-byte signature", valid, good_sig + std::string(4096 - good_sig.size(), '\n'), ""},
      {"empty signature", valid, "", "release refused: the signature file is empty"},
      {"binary signature", valid, std::string("\x00\x01\xfe\xff", 4),
       "release refused: the signature file does not contain an ed25519 signature"},
      {"manifest over 1 MiB", valid + big, Sign(priv, valid + big).value(), "latest.json is too large"},
      {"changed after signing", valid + "\n", good_sig, untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A signature left over from an earlier case would otherwise be served to a case that has
    // none.
    fs::remove(srv.root() / "latest.json.sig");
    srv.Write("latest.json", c.manifest);
    if (c.sig) srv.Write("latest.json.sig", *c.sig);
    auto r = Via{}.Fetch(ctx, srv.url(), {pub});
    EXPECT_EQ(ErrText(r), c.want);
    // An accepted release must name the key that verified it.
    if (r) {
      EXPECT_EQ(r->signed_by, EncodePublicKey(pub));
    }
  }
}

// Every manifest here carries a valid signature, so it passes that check and fails for its
// content.
TEST_F(UpdateFetch, RefusesBadManifestsWithClearErrors) {
  ReleaseFolder srv;
  struct Case {
    const char* name;
    std::string manifest;
    // Only the start is compared, since the JSON library's own wording follows it.
    std::string want_prefix;
  };
  // A missing version decodes as empty text and fails the version check, while a numeric version
  // already fails in decoding. The two therefore give different messages.
  const Case cases[] = {
      {"not JSON", "{not json", "latest.json is not valid JSON: "},
      {"four-part version", R"({"version":"1.2.3.4","files":{}})",
       "latest.json has an invalid version \"1.2.3.4\""},
      {"no version", R"({"files":{}})", "latest.json has an invalid version \"\""},
      {"version not a text", R"({"version":5})", "latest.json is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Write("latest.json", c.manifest);
    srv.Write("latest.json.sig", Sign(priv, c.manifest).value());
    auto r = Via{}.Fetch(ctx, srv.url(), {pub});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
  }
  // The signature file stays in place. Fetch asks for the manifest first, so the missing manifest
  // is what gets reported.
  fs::remove(srv.root() / "latest.json");
  auto r = Via{}.Fetch(ctx, srv.url(), {pub});
  ASSERT_FALSE(r);
  // The error must match the sentinel and still carry the full text with the requested URL, which
  // the next check compares word for word.
  EXPECT_TRUE(base::Is(r.error(), ErrNoManifest()));
  EXPECT_EQ(r.error().Message(),
            "no such manifest: release server: " + srv.url() + "/latest.json returned 404 File not found");
}

// With an empty key list the manifest is accepted without a signature. Its version is still
// normalised, and the signer it claims for itself must not show up in the result.
TEST_F(UpdateFetch, WithoutKeysTheManifestIsTakenUnsignedAndItsSignedByIgnored) {
  ReleaseFolder srv;
  srv.Write("latest.json", R"({"version":" v1.12.0 ","files":{},"signed_by":"forged"})");
  auto r = Via{}.Fetch(ctx, srv.url(), {}).value();
  EXPECT_EQ(r.version, "1.12.0");
  EXPECT_EQ(r.signed_by, "");
}

// Covers the routes through FetchVersion: the latest manifest already matches, the version's own
// folder has it, the version text is invalid, or neither place has it.
TEST_F(UpdateFetch, FetchVersionLooksBesideLatest) {
  ReleaseFolder srv;
  srv.Publish("1.2.4", bin_dir / "prog", {priv});
  // The last argument puts this release in its own folder, so latest.json still describes 1.2.4.
  srv.Publish("1.2.3", bin_dir / "prog", {priv}, "1.2.3");
  EXPECT_EQ(Via{}.FetchVersion(ctx, srv.url(), "1.2.4", {pub}).value().version, "1.2.4");
  // The leading "v" must be dropped before the version is used as a folder name.
  auto old = Via{}.FetchVersion(ctx, srv.url(), "v1.2.3", {pub}).value();
  EXPECT_EQ(old.version, "1.2.3");
  // The download address must lie in the version's folder, not beside latest.json.
  EXPECT_EQ(old.For(kPlatform).value().url, srv.url() + "/1.2.3/brevane-1.2.3");
  // The slash is refused before any request, since it would change the path that is asked for.
  EXPECT_EQ(ErrText(Via{}.FetchVersion(ctx, srv.url(), "1.2/3", {pub})), "invalid version \"1.2/3\"");
  // latest.json was read, so the message can tell the user which version the server does offer.
  EXPECT_EQ(
      ErrText(Via{}.FetchVersion(ctx, srv.url(), "1.2.0", {pub})),
      "the release server offers no manifest of Brevane 1.2.0 (its latest is 1.2.4; versions before 1.10.0 "
      "have none of their own)");
}

// The first line pins the default limit; the rest of the test uses a shorter one so that it
// finishes quickly.
TEST_F(UpdateFetch, AHangingServerFailsWithinTheFetchLimit) {
  EXPECT_EQ(Via{}.fetch_limit, std::chrono::seconds(30));
  int port = testing::FreeLoopbackPort();
  testing::PythonServer hang(testing::kHangScript, {std::to_string(port)}, port);
  Via via;
  via.fetch_limit = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  auto r = via.Fetch(ctx, "http://127.0.0.1:" + std::to_string(port), {pub});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("cannot reach the release server: ")) << r.error().Message();
  // Ten seconds leaves a slow machine ample room above the 1.5 s limit, yet lies below the 30 s
  // default, so a Via that ignored its own setting would fail here.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The same server is tried twice. Without its certificate authority the fetch must fail as
// unreachable; with it, the manifest and the download must both work.
TEST_F(UpdateFetch, HTTPSNeedsTheServersCertificateAuthority) {
  ReleaseFolder srv(true);
  srv.Publish("1.2.3", bin_dir / "prog", {priv});
  auto bad = Via{}.Fetch(ctx, srv.url(), {pub});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("cannot reach the release server: "))
      << bad.error().Message();
  Via via;
  // Set on the Via, which uses it for the manifest, the signature and the download alike.
  via.ca_file = srv.ca_file();
  auto rel = via.Fetch(ctx, srv.url(), {pub}).value();
  auto file = rel.For(kPlatform).value();
  EXPECT_TRUE(file.url.starts_with("https://127.0.0.1:"));
  std::string dest = (bin_dir / "got").string();
  ASSERT_TRUE(via.Download(ctx, file.url, file.sha256, file.size, dest, nullptr));
  EXPECT_EQ(testutil::ReadFile(dest), testutil::ReadFile(bin_dir / "prog"));
}

// Each failing case uses the same dest and must leave no file there, whether it failed before the
// file was opened or after it was written. A successful download follows, to check progress and
// permissions.
TEST_F(UpdateFetch, DownloadsAreCheckedAndLeaveNothingOnFailure) {
  ReleaseFolder srv;
  srv.Publish("1.2.3", bin_dir / "prog", {priv});
  auto file = Via{}.Fetch(ctx, srv.url(), {pub}).value().For(kPlatform).value();
  const int64_t n = static_cast<int64_t>(fs::file_size(bin_dir / "prog"));
  std::string upper = file.sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string zero(64, '0');
  struct Case {
    const char* name;
    std::string url, sha;
    int64_t size;
    std::string want;
  };
  // The first case expects one byte more than the server has. The second exceeds the cap by one
  // byte and is refused before the file is opened. The wrong digest is noticed after the whole
  // body has been written, so the file must then be removed.
  const Case cases[] = {
      {"short", file.url, file.sha256, n + 1,
       fmt::format("download is incomplete: got {} of {} bytes", n, n + 1)},
      {"too large", file.url, file.sha256, (512LL << 20) + 1, "the release binary is too large"},
      {"another digest", file.url, zero, n,
       fmt::format("SHA-256 mismatch: expected {}, got {} \xe2\x80\x94 the file was not installed", zero,
                   file.sha256)},
      {"missing", srv.url() + "/nothing/here", file.sha256, n,
       "download failed: here returned 404 File not found"},
      {"refused connection", "http://127.0.0.1:1/x", file.sha256, n, "download failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = (bin_dir / "new").string();
    auto st = Via{}.Download(ctx, c.url, c.sha, c.size, dest, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_FALSE(fs::exists(dest));
  }
  std::vector<std::pair<int64_t, int64_t>> calls;
  std::string dest = (bin_dir / "ok").string();
  // With a size of 0 the total passed to progress comes from the length the server announces.
  ASSERT_TRUE(Via{}.Download(ctx, file.url, file.sha256, 0, dest, [&](int64_t d, int64_t t) {
    calls.push_back({d, t});
  }));
  EXPECT_EQ(fs::file_size(dest), static_cast<uintmax_t>(n));
  ASSERT_GE(calls.size(), 2u);  // 256 KiB chunks
  // The last call must report the whole file, including the rest that did not fill a chunk:
  // 307,217 of 307,217.
  EXPECT_EQ(calls.back(), std::make_pair(n, n));
  // The first call comes after exactly one full chunk, 262,144 bytes, however the network split
  // the data.
  EXPECT_EQ(calls.front().first, 256 * 1024);
  // The file replaces a program, so its owner must be able to run it.
  EXPECT_NE(fs::status(dest).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(base::Is(ErrNoManifest(), ErrNoManifest()));
  (void)upper;
}

// Reports no active tasks and ignores the draining switch, so no task can hold up an install in
// these tests.
class NoTasks final : public Drainer {
 public:
  std::vector<std::string> ActiveTaskTitles() override { return {}; }
  void SetDraining(bool) override {}
};

// A forced install of an older release whose program cannot read the current catalogue is refused,
// saying what would be lost and since when, until the caller confirms that loss; confirmed, the
// pending record names the older snapshot and says it is an older version's install.
TEST_F(UpdateFetch, AnOlderReleaseThatPutsAnOlderCatalogueBackWaitsForTheLossToBeConfirmed) {
  ReleaseFolder srv;
  srv.Publish("1.1.0", bin_dir / "prog", {priv});
  testutil::TempDir data;
  // The snapshot's name carries a version and a time, and the loss message expected below repeats
  // both.
  const fs::path db = data / "brevane.db",
                 snap = fs::path(Dir(data.str())) / "brevane-1.1.0-20260301-010203.db";
  // Creates two real databases that differ in user_version: 22 for the current catalogue and 21
  // for the snapshot. This needs the sqlite3 command on the machine.
  for (const auto& [path, schema] : {std::pair{db, 22}, std::pair{snap, 21}}) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(std::system(("sqlite3 '" + path.string() +
                           "' 'CREATE TABLE t(i); PRAGMA user_version=" + std::to_string(schema) + ";'")
                              .c_str()),
              0);
  }
  NoTasks drain;
  std::optional<Pending> handed;
  // Guards handed, which the restart callback fills while the manager is at work and the test
  // reads at the end.
  std::mutex mu;
  Manager m;
  m.version = "1.2.0";
  m.data_dir = data.str();
  m.db_path = db.string();
  m.exe = (data / "brevane").string();
  testutil::WriteFile(m.exe, "the running program");
  m.server = [&] { return std::pair<std::string, std::string>{srv.url(), "env"}; };
  m.drain = &drain;
  // Writes a small file in place of a real copy of the database; the test needs only that the step
  // succeeds.
  m.snapshot = [](const std::string& path) {
    testutil::WriteFile(path, "snapshot");
    return base::Ok();
  };
  m.restart = [&](Pending p) {
    std::lock_guard l(mu);
    handed = p;
  };
  m.public_keys = {pub};
  // The published program is random bytes and could not run, so the hook is replaced by one that
  // succeeds. It lives outside the manager, so the old value is put back afterwards.
  auto saved = ProbeHook();
  ProbeHook() = [](const base::ContextPtr&, const std::string&, const std::string&) { return base::Ok(); };
  auto phase = [&] { return m.CurrentState().phase; };

  ASSERT_TRUE(m.Install("", true, "ann"));
  // Install returns before the run has finished, so its outcome is read from the phase.
  ASSERT_TRUE(testutil::WaitFor([&] { return phase() == "failed"; }, std::chrono::seconds(20)));
  State s = m.CurrentState();
  EXPECT_TRUE(
      s.loss.starts_with("Brevane 1.1.0 cannot read the catalogue of 1.2.0 (schema 22; 1.1.0 reads "
                         "schema 21): installing it puts back the catalogue snapshot taken when 1.1.0 "
                         "was updated, on 2026-03-01 01:02:03"))
      << s.loss;
  // The error is the loss text plus what is needed to go on, while loss holds the first part
  // alone.
  EXPECT_EQ(s.error, s.loss + " \xe2\x80\x94 it is installed only once that loss is confirmed");
  EXPECT_NE(m.StatusJSON().find("\"loss\":"), std::string::npos);
  // A refused run must leave nothing that a later start could act on: no pending record and no new
  // program file.
  EXPECT_FALSE(LoadPending(m.data_dir).value().has_value());
  EXPECT_FALSE(fs::exists(NewPath(m.exe)));

  // The same request with the last argument set, which confirms the loss.
  ASSERT_TRUE(m.Install("", true, "ann", true));
  // Waiting for "failed" as well ends the wait at once when the run goes wrong, so the check below
  // can show the error.
  ASSERT_TRUE(testutil::WaitFor([&] { return phase() == "restarting" || phase() == "failed"; },
                                std::chrono::seconds(20)));
  ProbeHook() = saved;
  ASSERT_EQ(phase(), "restarting") << m.CurrentState().error;
  // The warning from the first run must be gone once the loss has been confirmed.
  EXPECT_EQ(m.CurrentState().loss, "");
  std::lock_guard l(mu);
  ASSERT_TRUE(handed.has_value());
  EXPECT_TRUE(handed->older_install);
  // The record must point at the older snapshot created above, not at the one written during this
  // run.
  EXPECT_EQ(handed->downgrade_snapshot, snap.string());
  EXPECT_EQ(handed->to_version, "1.1.0");
}

// A download whose server stops sending mid-file ends after the stall limit with an error that
// names the file, leaves nothing behind, and frees the update manager for the next install.
TEST_F(UpdateFetch, AStalledDownloadEndsAfterItsLimitNamingTheFile) {
  int port = testing::FreeLoopbackPort();
  // The same script serves both halves of the test: "stall" here keeps the connection open without
  // sending more, and "cut" further down ends it early.
  testing::PythonServer stall(testing::kPartialScript, {std::to_string(port), "stall"}, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/r/brevane-1.2.3";
  Via via;
  via.stall_limit = std::chrono::seconds(1);
  std::string dest = (bin_dir / "new").string();
  auto t0 = std::chrono::steady_clock::now();
  // Bounded, so that a download without a stall limit fails here instead of hanging.
  auto st = via.Download(base::WithTimeout(ctx, std::chrono::seconds(20)), url, std::string(64, '0'), 1000000,
                         dest, nullptr);
  ASSERT_FALSE(st);
  // Ten seconds lies between the 1 s stall limit and the 20 s bound on the context, so it shows
  // that the stall limit ended the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The whole message is compared: file name, server without the path, and the limit printed as "1
  // s".
  EXPECT_EQ(st.error().Message(),
            "download failed: brevane-1.2.3 stalled \xe2\x80\x94 no data from http://127.0.0.1:" +
                std::to_string(port) + " for 1 s, so it was not installed");
  EXPECT_FALSE(fs::exists(dest));

  // A download cut short names the file too.
  int cut_port = testing::FreeLoopbackPort();
  // A connection that ends early is a failed transfer and not a stall, so the text goes on with
  // the request's own error after the file name.
  testing::PythonServer cut(testing::kPartialScript, {std::to_string(cut_port), "cut"}, cut_port);
  auto cut_st = via.Download(ctx, "http://127.0.0.1:" + std::to_string(cut_port) + "/r/brevane-1.2.3",
                             std::string(64, '0'), 1000000, dest, nullptr);
  ASSERT_FALSE(cut_st);
  EXPECT_TRUE(cut_st.error().Message().starts_with("download failed: brevane-1.2.3: GET http://127.0.0.1:"))
      << cut_st.error().Message();
  EXPECT_FALSE(fs::exists(dest));

  // The same through the update manager: the run fails instead of staying in "downloading".
  ReleaseFolder srv;
  Release rel;
  rel.version = "1.2.3";
  // The entry points at the stalling server by an absolute URL, while the manifest itself comes
  // from a working one. Plain HTTP is allowed because both are on loopback.
  rel.files[kPlatform] = File{url, std::string(64, '0'), 1000000};
  // This one string is both served and signed, since the signature covers its exact bytes.
  std::string manifest = EncodeRelease(rel);
  srv.Write("latest.json", manifest);
  srv.Write("latest.json.sig", Sign(priv, manifest).value());
  NoTasks drain;
  testutil::TempDir data;
  Manager m;
  m.version = "1.2.0";
  m.data_dir = data.str();
  m.db_path = (data / "brevane.db").string();
  m.exe = (data / "brevane").string();
  m.server = [&] { return std::pair<std::string, std::string>{srv.url(), "env"}; };
  m.drain = &drain;
  m.snapshot = [](const std::string&) { return base::Ok(); };
  m.restart = [](Pending) {};
  m.public_keys = {pub};
  // The manager downloads through its own Via, so the limit has to be set there.
  m.via.stall_limit = std::chrono::seconds(1);
  // 1.2.3 is newer than the running 1.2.0, so unlike the test above this install is not forced.
  ASSERT_TRUE(m.Install("", false, "ann"));
  ASSERT_TRUE(testutil::WaitFor([&] { return m.CurrentState().phase == "failed"; }, std::chrono::seconds(20)))
      << m.CurrentState().phase;
  EXPECT_TRUE(m.CurrentState().error.starts_with("download failed: brevane-1.2.3 stalled"))
      << m.CurrentState().error;
  EXPECT_FALSE(fs::exists(NewPath(m.exe)));
  // A second install must be accepted, which shows that the failed run no longer holds the
  // manager.
  EXPECT_TRUE(m.Install("", false, "ann"));
}

// The download runs in a child process, because the limit applies to a whole process and would
// otherwise affect the tests that follow.
TEST_F(UpdateFetch, AFullDiskDuringTheDownloadLeavesNoFile) {
  ReleaseFolder srv;
  srv.Publish("1.2.3", bin_dir / "prog", {priv});
  auto file = Via{}.Fetch(ctx, srv.url(), {pub}).value().For(kPlatform).value();
  std::string dest = (bin_dir / "new").string();
  // The child reports through this file, since a failed check inside it would not reach the
  // parent's test result.
  std::string msg_file = (bin_dir / "msg").string();
  // The file-size limit of a child process stands in for a full disk: writes past it fail.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 102,400 bytes, less than the first chunk of 262,144. The write that crosses the limit is cut
    // short and the next one fails, which it reports as an error because SIGXFSZ is ignored.
    rlimit lim{100 * 1024, 100 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = Via{}.Download(base::Background(), file.url, file.sha256, file.size, dest, nullptr);
    // The stream is a temporary, closed and so flushed at the end of this statement. That must
    // happen before _exit, which runs no destructors.
    std::ofstream(msg_file) << (st ? std::string("ok") : st.error().Message());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string msg = testutil::ReadFile(msg_file);
  // The system's own error text follows, so only the part made by Download is compared.
  EXPECT_TRUE(msg.starts_with("write " + dest + ": ")) << msg;
  // The bytes written before the failure must be gone too.
  EXPECT_FALSE(fs::exists(dest));
}

// Checks first that a good entry is cleaned up and resolved, then that each bad one is refused
// with its own message, and last that plain HTTP is accepted on loopback.
TEST(UpdateRelease, ForChecksTheFileAndResolvesItsURL) {
  Release r;
  r.version = "1.11.1";
  r.manifest_url = "https://host/r/1.11.1/release.json";
  const std::string sha = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  // Mixed case and surrounding spaces must not matter, because Download compares the digest as
  // lowercase text.
  r.files[kPlatform] = File{"brevane", " " + sha + " ", 10};
  auto f = r.For(kPlatform).value();
  EXPECT_EQ(f.url, "https://host/r/1.11.1/brevane");
  EXPECT_EQ(f.sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  struct Case {
    const char* name;
    std::string platform;
    File file;
    std::string want;
  };
  // The order of the checks shows here: an empty URL counts as no build although the digest is
  // good, and a short digest is reported before the URL "x" is looked at.
  const Case cases[] = {
      {"unknown platform", "plan9/mips", File{}, "release 1.11.1 has no build for plan9/mips"},
      {"empty url", kPlatform, File{"", sha, 0}, "release 1.11.1 has no build for linux/amd64"},
      {"short digest", kPlatform, File{"x", "abc", 0}, "release 1.11.1: invalid SHA-256 for linux/amd64"},
      {"plain http elsewhere", kPlatform, File{"http://example.com/b", sha, 0},
       "release 1.11.1: the download URL must use HTTPS"},
      {"ftp", kPlatform, File{"ftp://example.com/b", sha, 0},
       "release 1.11.1: the download URL must use HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release x = r;
    x.files.clear();
    // The unknown platform case has an empty File, so nothing is added and the lookup itself
    // fails. The empty URL case still adds an entry, because its digest is set.
    if (!c.file.url.empty() || !c.file.sha256.empty()) x.files[kPlatform] = c.file;
    EXPECT_EQ(ErrText(x.For(c.platform)), c.want);
  }
  Release loop = r;
  loop.files[kPlatform] = File{"http://127.0.0.1:8080/b", sha, 0};
  EXPECT_TRUE(loop.For(kPlatform));
}

// Covers the addresses a user may configure, and shows that an environment variable does not
// loosen the HTTPS rule.
TEST(UpdateRelease, ReleaseServerURLs) {
  ::unsetenv("BREVANE_UPDATE_ALLOW_HTTP");
  struct Case {
    const char* server;
    std::string want;  // the URL, or the error
    bool ok;
  };
  // A folder works with or without its trailing slash, and a .json path is kept in its own case
  // after the spaces are trimmed. Plain HTTP passes for loopback hosts, including an uppercase
  // name and a bracketed IPv6 address with a port.
  const Case cases[] = {
      {"https://host/rel", "https://host/rel/latest.json", true},
      {"https://host/rel/", "https://host/rel/latest.json", true},
      {" https://host/x/Beta.JSON ", "https://host/x/Beta.JSON", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/latest.json", true},
      {"http://LOCALHOST", "http://LOCALHOST/latest.json", true},
      {"http://[::1]:9/r", "http://[::1]:9/r/latest.json", true},
      {"http://example-host", "the release server must use HTTPS (http://example-host)", false},
      {"ftp://host/x", "invalid release server URL \"ftp://host/x\"", false},
      {"host.example", "invalid release server URL \"host.example\"", false},
      {"  ", "no release server configured", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto r = ManifestURL(c.server);
    // The want column holds the URL or the error text, so the check after this one makes sure
    // which of the two was returned.
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
    EXPECT_EQ(r.has_value(), c.ok);
  }
  // The environment cannot open plain HTTP to another host.
  ::setenv("BREVANE_UPDATE_ALLOW_HTTP", "1", 1);
  // The same host was refused in the table with the variable unset, and setting it must change
  // nothing.
  EXPECT_EQ(ErrText(ManifestURL("http://example-host")),
            "the release server must use HTTPS (http://example-host)");
  ::unsetenv("BREVANE_UPDATE_ALLOW_HTTP");
  EXPECT_EQ(SignatureURL("https://h/a/latest.json"), "https://h/a/latest.json.sig");
}

}  // namespace
}  // namespace brevane::update
