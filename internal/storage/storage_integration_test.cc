// The rclone backend against real servers on loopback: `rclone serve sftp`, `rclone serve webdav` and
// an S3 endpoint from moto_server, each started once per test program on a temporary folder and a
// free port, and stopped when the program's tests end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/secret/secret.h"
#include "internal/storage/internal.h"
#include "internal/storage/testing/contract_cases.h"
#include "internal/storage/testing/servers.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::storage {
namespace {

namespace fs = std::filesystem;
using testing::ChildServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
// Contract cases and a few rclone-only tests run backends against live child servers. A contract
// environment asks TheServers() for a port, which starts that server if needed, turns the port
// into Settings and has its own Manager build a backend on a fresh folder. The RemoteTest fixture
// does the same with a Manager per Make call, so a test can swap the rclone program, its flags or
// the catalogue. The servers are shared by all tests of the process and stopped by a global test
// environment, so tests stay apart by folder name.
constexpr const char* kRclone = "/usr/bin/rclone";
constexpr const char* kBucket = "brevane-it";

// The servers of this program, started on first use and stopped by the test environment's tear-down.
struct Servers {
  // Holds the served folders and the SFTP server's cache. Tests also look into the served folders
  // directly to see what has arrived on the server's side.
  testutil::TempDir dir;
  const std::string user = "brv";
  // Random for each run, so finding this text in recorded arguments or messages can only mean that
  // the password leaked.
  const std::string pass = "pw-" + auth::RandomToken(12);
  // Null means not tried yet. A pointer whose port is not positive means the start failed, and
  // that start is not tried again.
  std::unique_ptr<ChildServer> sftp, webdav, moto;
  std::mutex mu;

  std::string Served(const std::string& kind) { return (dir.path() / kind).string(); }

  // The object is stored before the start is attempted, so a failed start is reported once, in the
  // test that asked first, and later callers just get null.
  ChildServer* Sftp() {
    std::lock_guard lock(mu);
    if (!sftp) {
      fs::create_directories(Served("sftp"));
      sftp = std::make_unique<ChildServer>();
      // The cache folder lies beside the served folder, not in it, so it cannot turn up in
      // listings.
      if (!testing::StartRcloneSftp(*sftp, Served("sftp"), user, pass,
                                    (dir.path() / "sftp-cache").string())) {
        ADD_FAILURE() << "rclone serve sftp did not start: " << sftp->Output();
      }
    }
    return sftp->port() > 0 ? sftp.get() : nullptr;
  }
  ChildServer* Webdav() {
    std::lock_guard lock(mu);
    if (!webdav) {
      fs::create_directories(Served("webdav"));
      webdav = std::make_unique<ChildServer>();
      if (!testing::StartRcloneWebdav(*webdav, Served("webdav"), user, pass)) {
        ADD_FAILURE() << "rclone serve webdav did not start: " << webdav->Output();
      }
    }
    return webdav->port() > 0 ? webdav.get() : nullptr;
  }
  ChildServer* Moto() {
    std::lock_guard lock(mu);
    if (!moto) {
      moto = std::make_unique<ChildServer>();
      if (!testing::StartMoto(*moto)) ADD_FAILURE() << "moto_server did not start: " << moto->Output();
    }
    return moto->port() > 0 ? moto.get() : nullptr;
  }
  void StopAll() {
    std::lock_guard lock(mu);
    // Loops over addresses because unique_ptr cannot be copied into the list; servers that were
    // never asked for are skipped.
    for (auto* s : {&sftp, &webdav, &moto}) {
      if (*s) (*s)->Stop();
    }
  }
};

// Created at the first call and never deleted, so no destructor runs at exit; the children are
// ended by StopAll instead.
Servers& TheServers() {
  static Servers* s = new Servers();
  return *s;
}

class StopServers : public ::testing::Environment {
 public:
  // rclone 1.60's S3 client cannot load a CA bundle named by AWS_CA_BUNDLE (which this machine's
  // environment sets); the loopback S3 endpoint needs no TLS at all.
  void SetUp() override { ::unsetenv("AWS_CA_BUNDLE"); }
  // Runs once after the last test. If no test used a server, this call creates an empty Servers
  // and stops nothing.
  void TearDown() override { TheServers().StopAll(); }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const stop_servers =
    ::testing::AddGlobalTestEnvironment(new StopServers);

Settings SftpSettings(int port, const std::string& folder) {
  auto& s = TheServers();
  return {{"host", "127.0.0.1"},
          {"port", std::to_string(port)},
          {"user", s.user},
          {"pass", s.pass},
          {"folder", folder}};
}
Settings WebdavSettings(int port, const std::string& folder, const std::string& vendor) {
  auto& s = TheServers();
  return {{"url", "http://127.0.0.1:" + std::to_string(port)},
          {"vendor", vendor},
          {"user", s.user},
          {"pass", s.pass},
          {"folder", folder}};
}
// "prefix" does here what "folder" does for the other types, so objects get keys such as
// t-<random>/name in the shared bucket. Path style puts the bucket into the URL path, which an
// endpoint given as an IP address needs since it has no bucket subdomains.
Settings S3Settings(int port, const std::string& prefix) {
  return {{"provider", "Other"},
          {"access_key_id", "testing"},
          {"secret_access_key", "testing-secret"},
          {"region", "us-east-1"},
          {"endpoint", "http://127.0.0.1:" + std::to_string(port)},
          {"bucket", kBucket},
          {"prefix", prefix},
          {"force_path_style", "true"}};
}

// One remote kind for the contract: every Make gets a fresh folder "t-<random>" on the server.
class RemoteEnv : public testing::ContractEnv {
 public:
  explicit RemoteEnv(std::string type) : type_(std::move(type)) {}
  // Replaces the Manager of the previous Make. Backends lock through their Manager, so those from
  // an earlier Make must not be used after this.
  std::unique_ptr<Backend> Make() override {
    ops_ = std::make_unique<testutil::TempDir>();
    // Without a catalogue no refreshed token is written back, and a null flags function stands for
    // no extra arguments.
    m_ = NewManager(
        nullptr, ops_->str(), [] { return kRclone; }, nullptr);
    root_ = "t-" + auth::RandomToken(6);
    return Get(root_);
  }
  // An empty folder setting gives a backend on the server's top level, where root_ is an ordinary
  // child. Needs an earlier Make, which creates m_.
  std::unique_ptr<Backend> Outer() override { return Get(""); }
  std::string RootName() override { return root_; }
  std::string OpFolder() override { return ops_->str(); }
  // Asking for the port starts the server on first use, so this can take a while and can record a
  // test failure.
  bool Ready() { return Port() > 0; }

 protected:
  // Zero means that the server could not be started.
  virtual int Port() = 0;
  virtual Settings SettingsFor(const std::string& folder) = 0;
  // Null when the server is not available or the Manager refuses the record; the second case also
  // fails the test.
  std::unique_ptr<Backend> Get(const std::string& folder) {
    if (!Ready()) return nullptr;
    store::Storage st;
    st.type = type_;
    st.config = SettingsFor(folder);
    auto b = m_->Get(st);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
    return b ? std::move(*b) : nullptr;
  }
  std::string type_;
  std::string root_;
  std::unique_ptr<testutil::TempDir> ops_;
  std::unique_ptr<Manager> m_;
};

class SftpEnv final : public RemoteEnv {
 public:
  SftpEnv() : RemoteEnv("sftp") {}
  std::optional<bool> UploadInProgress(const std::string& rel) override {
    struct stat sb;
    // Looks at the server's own disk, for instance sftp/t-<random>/name below the temporary
    // folder. A missing or still empty file counts as not in progress.
    return ::stat((fs::path(TheServers().Served("sftp")) / root_ / rel).c_str(), &sb) == 0 && sb.st_size > 0;
  }

 protected:
  int Port() override {
    auto* s = TheServers().Sftp();
    return s ? s->port() : 0;
  }
  Settings SettingsFor(const std::string& folder) override { return SftpSettings(Port(), folder); }
};

// WebDAV with the default vendor: rclone 1.60 spools a stream for it before sending it.
class WebdavEnv final : public RemoteEnv {
 public:
  WebdavEnv() : RemoteEnv("webdav") {}
  // During spooling the data is still on the client's side, so the served folder cannot tell
  // whether an upload is under way.
  std::optional<bool> UploadInProgress(const std::string&) override { return std::nullopt; }

 protected:
  int Port() override {
    auto* s = TheServers().Webdav();
    return s ? s->port() : 0;
  }
  Settings SettingsFor(const std::string& folder) override { return WebdavSettings(Port(), folder, "other"); }
};

// WebDAV with the vendor for which rclone streams uploads.
class WebdavStreamingEnv final : public RemoteEnv {
 public:
  WebdavStreamingEnv() : RemoteEnv("webdav") {}
  // Data reaches the served file while the source is still being read, so its size on disk shows
  // the upload, as for SFTP.
  std::optional<bool> UploadInProgress(const std::string& rel) override {
    struct stat sb;
    return ::stat((fs::path(TheServers().Served("webdav")) / root_ / rel).c_str(), &sb) == 0 &&
           sb.st_size > 0;
  }

 protected:
  int Port() override {
    auto* s = TheServers().Webdav();
    return s ? s->port() : 0;
  }
  Settings SettingsFor(const std::string& folder) override {
    return WebdavSettings(Port(), folder, "owncloud");
  }
};

class S3Env final : public RemoteEnv {
 public:
  S3Env() : RemoteEnv("s3") {}
  // An S3 stream of unknown size is sent in parts of the section's 64 MiB chunks.
  size_t StreamLead() override { return 70u << 20; }
  std::unique_ptr<Backend> Make() override {
    auto b = RemoteEnv::Make();
    // The bucket of this server, made once by the storage test of its top level.
    static bool made = [this] {
      // Outer() needs the Manager that RemoteEnv::Make has just created, so the bucket is made
      // after it. As the initializer of a static, this block runs in the first Make only.
      auto top = Outer();
      auto st = top ? top->Test(base::Background()) : base::Result<std::string>{};
      EXPECT_TRUE(top && st.has_value()) << (st ? "" : st.error().Message());
      // moto answers uploads to an unversioned bucket with the version id "null", which rclone 1.60
      // then asks for and moto refuses; a versioned bucket has real ids (as S3 itself gives them).
      auto v = HttpDo(base::Background(), "PUT",
                      "http://127.0.0.1:" + std::to_string(Port()) + "/" + kBucket + "?versioning",
                      {"Content-Type: application/xml"},
                      "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                      "<Status>Enabled</Status></VersioningConfiguration>");
      EXPECT_TRUE(v && v->status == 200);
      return true;
    }();
    (void)made;
    return b;
  }
  // S3 stores objects under keys and has no real folders, so a folder with nothing in it does not
  // exist there.
  bool KeepsEmptyFolders() override { return false; }
  // An object is replaced only when its upload completes, so a broken upload leaves the earlier
  // one readable.
  bool KeepsOlderFileOnFailedUpload() override { return true; }
  std::optional<bool> UploadInProgress(const std::string& rel) override {
    // moto answers the listing of unfinished multipart uploads without checking signatures.
    auto r = HttpDo(
        base::Background(), "GET",
        "http://127.0.0.1:" + std::to_string(Port()) + "/" + kBucket + "?uploads&prefix=" + root_ + "/" + rel,
        {}, "");
    // A multipart upload is listed with its id from its start until it is completed or aborted, so
    // one id under this key means that data is on its way.
    return r && r->status == 200 && r->body.find("<UploadId>") != std::string::npos;
  }

 protected:
  int Port() override {
    auto* s = TheServers().Moto();
    return s ? s->port() : 0;
  }
  Settings SettingsFor(const std::string& folder) override { return S3Settings(Port(), folder); }
};

// Each environment class gets one static instance, built when its factory is first called and not
// when the suite is registered. Listing or filtering tests therefore starts no server. A null
// answer tells the contract tests that the server is unavailable.
template <class E>
testing::EnvFactory Once() {
  return [] {
    static E env;
    return env.Ready() ? static_cast<testing::ContractEnv*>(&env) : nullptr;
  };
}

using testing::ContractTest;
// The last argument names each case after its parameter; GoogleTest accepts only letters, digits
// and underscores there, hence "webdav_owncloud".
INSTANTIATE_TEST_SUITE_P(Remote, ContractTest,
                         ::testing::Values(testing::ContractParam{"sftp", Once<SftpEnv>()},
                                           testing::ContractParam{"webdav", Once<WebdavEnv>()},
                                           testing::ContractParam{"webdav_owncloud",
                                                                  Once<WebdavStreamingEnv>()},
                                           testing::ContractParam{"s3", Once<S3Env>()}),
                         [](const auto& info) { return info.param.name; });

class RemoteTest : public ::testing::Test {
 protected:
  base::ContextPtr ctx() { return base::Background(); }
  // Every call makes a new Manager on the same "ops" folder, and NewManager clears leftover "op-"
  // entries there. A backend from an earlier call in the same test must no longer be used. The id
  // matters only together with a catalogue, where it names the record that receives a refreshed
  // token.
  std::unique_ptr<Backend> Make(const std::string& type, Settings settings,
                                Manager::RcloneFn rclone = nullptr, Manager::FlagsFn flags = nullptr,
                                store::Store* cat = nullptr, int64_t id = 0) {
    if (!rclone) rclone = [] { return kRclone; };
    m_ = NewManager(cat, (tmp_.path() / "ops").string(), std::move(rclone), std::move(flags));
    store::Storage st;
    st.id = id;
    st.type = type;
    st.config = std::move(settings);
    auto b = m_->Get(st);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
    return b ? std::move(*b) : nullptr;
  }
  // Each rclone call keeps its private files below this folder, so an empty result after a call
  // shows that it cleaned up.
  std::vector<std::string> OpsLeft() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "ops")) out.push_back(e.path().filename());
    return out;
  }
  // Declared before m_, so the Manager is destroyed first and its folder still exists at that
  // moment.
  testutil::TempDir tmp_;
  std::unique_ptr<Manager> m_;
};

// A shell wrapper stands in for rclone, notes what each process was given and then runs the real
// program, so the whole storage Test is checked as it really happens.
TEST_F(RemoteTest, CredentialsReachRcloneOnlyThroughItsPrivateFile) {
  auto* sftp = TheServers().Sftp();
  ASSERT_NE(sftp, nullptr);
  // A program that records every call's arguments and the mode of its configuration file.
  const fs::path calls = tmp_.path() / "calls";
  fs::create_directories(calls);
  const fs::path wrapper = tmp_.path() / "rclone-recording";
  // Each call writes its arguments, one per line, to a file of its own, then appends the octal
  // mode of the file named after --config. exec replaces the shell, so rclone keeps the process id
  // and the streams that the backend is holding.
  testutil::WriteFile(wrapper,
                      "#!/bin/sh\nf=$(mktemp \"" + calls.string() +
                          "/call.XXXXXX\")\nprintf '%s\\n' \"$@\" > \"$f\"\n"
                          "prev=''; for a in \"$@\"; do [ \"$prev\" = --config ] && stat -c %a \"$a\" >> "
                          "\"$f\"; prev=\"$a\"; done\nexec /usr/bin/rclone \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto b = Make("sftp", SftpSettings(sftp->port(), "cred"), [&] { return wrapper.string(); });
  auto& shared = static_cast<RcloneBackend*>(b.get())->shared();
  // The obscured form can be turned back into the password, so it has to stay out of the arguments
  // just like the plain one.
  const std::string obscured = shared.Section().at("pass");
  auto msg = b->Test(ctx());
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  int seen = 0;
  for (const auto& f : fs::directory_iterator(calls)) {
    const std::string text = testutil::ReadFile(f.path());
    EXPECT_THAT(text, Not(HasSubstr(TheServers().pass)));
    EXPECT_THAT(text, Not(HasSubstr(obscured)));
    // Only calls with a configuration file have a mode to check: their record starts with
    // "--config" and ends with "600", readable and writable by the owner alone. Other calls are
    // still searched for the password above.
    if (text.starts_with("--config\n")) {
      EXPECT_THAT(text, ::testing::EndsWith("\n600\n")) << text;
      ++seen;
    }
  }
  EXPECT_GE(seen, 5);  // mkdir, rcat, cat, deletefile, about
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());

  // A refused login says so without the password, plain or obscured.
  Settings wrong = SftpSettings(sftp->port(), "cred");
  wrong["pass"] = "wrong-" + TheServers().pass;
  // Single attempts keep the refused login from being retried, which would only make the test
  // slower.
  auto bad = Make("sftp", wrong, nullptr, [] {
    return std::vector<std::string>{"--retries", "1", "--low-level-retries", "1"};
  });
  const std::string bad_obscured = static_cast<RcloneBackend*>(bad.get())->shared().Section().at("pass");
  auto tested = bad->Test(ctx());
  ASSERT_FALSE(tested.has_value());
  EXPECT_THAT(tested.error().Message(), StartsWith("rclone: "));
  EXPECT_THAT(tested.error().Message(), Not(HasSubstr(wrong["pass"])));
  EXPECT_THAT(tested.error().Message(), Not(HasSubstr(bad_obscured)));
}

// With a reader the caller has already received data when the connection breaks, so the failure
// can only show up in a later Read. Ending like a normal end of file would pass off a cut file as
// whole.
TEST_F(RemoteTest, BrokenConnectionShowsAtTheEndOfAnOpenStream) {
  // A server of this test alone, so that it can be stopped in the middle of a transfer.
  testutil::TempDir served;
  ChildServer server;
  ASSERT_TRUE(
      testing::StartRcloneSftp(server, served.str(), "brv", "pw-own", (tmp_.path() / "cache").string()))
      << server.Output();
  // 64 MiB is far more than the 1 MiB read before the server stops, so the transfer is still
  // running at that point.
  const std::string data = testing::RandomBytes(64 << 20, 21);
  testutil::WriteFile(served.path() / "f" / "big.bin", data);
  auto b = Make("sftp",
                {{"host", "127.0.0.1"},
                 {"port", std::to_string(server.port())},
                 {"user", "brv"},
                 {"pass", "pw-own"},
                 {"folder", "f"}},
                nullptr, [] {
                  return std::vector<std::string>{"--retries", "1", "--low-level-retries", "1"};
                });
  auto r = b->Open(ctx(), "big.bin");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<std::byte> buf(64 * 1024);
  size_t got = 0;
  // Reading 1 MiB in pieces of at most 64 KiB takes at least 16 reads and proves that data was
  // flowing before the cut.
  while (got < (1 << 20)) {
    auto n = (*r)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  server.Stop();
  base::Status end;
  // Bytes already buffered on this side may still arrive after the stop, so reading goes on until
  // an error or the end. A zero read leaves "end" as success, which the assertion below rejects.
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      end = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  ASSERT_FALSE(end.has_value()) << "a cut transfer must not end like a complete one (" << got << " bytes)";
  EXPECT_THAT(end.error().Message(), StartsWith("rclone: "));
  EXPECT_LT(got, data.size());
  // Read has already delivered the failure, so Close does not report it a second time.
  EXPECT_TRUE((*r)->Close().has_value());
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());
}

TEST_F(RemoteTest, SpooledWebdavStreamLeavesNoCopyBehind) {
  auto* dav = TheServers().Webdav();
  ASSERT_NE(dav, nullptr);
  auto b = Make("webdav", WebdavSettings(dav->port(), "spool", "other"));
  // While rclone spools, its copy lives in the call's private folder next to the configuration.
  bool spool_seen = false;
  // The two sizes, 3 MiB and 1 MiB, add up to the 4 MiB expected in the listing. The callback
  // searches for the spooled copy and returns true once it has found one.
  testing::PausingReader src(3 << 20, 1 << 20, [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "ops", ec)) {
      // Only a non-empty file below a folder whose name ends in ".tmp" counts, so the
      // configuration file next to it is not mistaken for the copy.
      if (e.is_regular_file() && e.path().string().find(".tmp/") != std::string::npos && e.file_size() > 0) {
        spool_seen = true;
      }
    }
    return spool_seen;
  });
  auto st = b->PutStream(ctx(), "s.bin", src, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Without this the empty folder checked at the end would prove nothing, as there might never
  // have been a copy.
  EXPECT_TRUE(spool_seen);
  auto l = b->List(ctx(), "");
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].size, 4 << 20);
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());
}

// The refreshed token has to be saved even though the rclone call itself fails: a provider may
// replace the refresh token, and losing the new one would force the user to authorize again.
TEST_F(RemoteTest, RefreshedTokenIsWrittenBackToTheCatalogue) {
  // The drive's token endpoint is ours; its API is unreachable, so the call fails after the refresh.
  testing::TinyHttpServer tokens([](const testing::HttpRequest& r) {
    // Only a refresh request gets a token, so "fresh-access" can reach the catalogue by no other
    // route.
    if (r.body.find("grant_type=refresh_token") == std::string::npos) return testing::HttpAnswer{400, "{}"};
    return testing::HttpAnswer{
        200,
        R"({"access_token":"fresh-access","token_type":"Bearer","refresh_token":"r2","expires_in":3600})"};
  });
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  std::array<unsigned char, 32> key{};
  key.fill(3);
  auto cat = store::Store::Open((tmp_.path() / "cat.db").string(), secret::Box::FromKey(key));
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  store::Storage rec;
  rec.name = "drive";
  rec.type = "gdrive";
  // The expiry lies in the past, which makes rclone refresh the token before its first request to
  // the drive.
  const std::string expired =
      R"({"access_token":"old-access","token_type":"Bearer","refresh_token":"r1","expiry":"2020-01-01T00:00:00Z"})";
  rec.config = {{"client_id", "cid"}, {"client_secret", "csec"}, {"token", expired}, {"folder", "b"}};
  // The record must exist before the backend is made, because the write-back finds it by the id
  // handed to Make.
  ASSERT_TRUE((*cat)->CreateStorage(rec).has_value());
  auto b = Make(
      "gdrive", rec.config, nullptr,
      [&] {
        return std::vector<std::string>{
            "--drive-token-url", tokens.url("/token"), "--retries", "1", "--low-level-retries", "1"};
      },
      cat->get(), rec.id);
  // The drive's HTTPS requests go to a proxy address where no answer is expected, while NO_PROXY
  // lets the token request reach the local server directly.
  auto l = b->List(ctx(), "");
  EXPECT_FALSE(l.has_value()) << "the drive itself cannot be reached here";
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  // Stops here if no refresh took place, since the checks below would then only look at the old
  // token.
  ASSERT_FALSE(tokens.Requests().empty()) << "rclone did not refresh the token";
  const std::string stored = (*cat)->GetStorage(rec.id).value().config.at("token");
  EXPECT_THAT(stored, HasSubstr("\"fresh-access\""));
  // "expires_in" of 3600 seconds has become an expiry about an hour ahead, so the new lifetime was
  // stored along with the new token.
  EXPECT_GT(tokenExpiry(stored), std::chrono::system_clock::now());
  // The backend's own section holds the same text as the catalogue, so its next call starts with
  // the fresh token instead of the expired one.
  EXPECT_EQ(static_cast<RcloneBackend*>(b.get())->shared().Section().at("token"), stored);
  EXPECT_THAT(OpsLeft(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace brevane::storage
