// SQL Server's backup folder through an agent: a real Client started with a folder, reached by the
// server's Folder over loopback. A 1 GiB file goes in and comes back with the same SHA-256; the
// folder rules hold (names outside the rule, links, existing names, short and long transfers),
// and each refusal is a clear error with nothing left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/agent/agent_test_harness.h"

namespace brevane::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using testing::AgentServer;
using testing::ClientFor;
using testing::RunningAgent;

// A stream of n pseudo-random bytes, hashed as it is read.
class FolderTestSource final : public base::Reader {
 public:
  // Fails at the first Read that begins with fail_at or more bytes given, so the bytes before it
  // still arrive; -1 means it does not fail. Once n bytes are given, Read returns 0, the end of
  // the stream.
  explicit FolderTestSource(int64_t n, int64_t fail_at = -1) : left_(n), fail_at_(fail_at) {
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~FolderTestSource() override { EVP_MD_CTX_free(ctx_); }
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (fail_at_ >= 0 && given_ >= fail_at_) return base::Fail(base::ErrorKind::kIo, "the source broke");
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    // The last 8-byte value is cut at the end of the block: 13 bytes take one whole value and 5
    // bytes of the next. The rest is dropped, so the content depends on the read sizes as well as
    // the seed, and tests compare with the hash of what was really read.
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = rng_();
      std::memcpy(buf.data() + i, &v, std::min<size_t>(8, n - i));
    }
    EVP_DigestUpdate(ctx_, buf.data(), n);
    left_ -= static_cast<int64_t>(n);
    given_ += static_cast<int64_t>(n);
    return n;
  }
  // Ends the digest, so it may be called once, after the last Read.
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", md[i]);
    return s;
  }

 private:
  int64_t left_;
  int64_t fail_at_;
  int64_t given_ = 0;
  std::mt19937_64 rng_{42};
  EVP_MD_CTX* ctx_;
};

// The SHA-256 and the byte count of what a reader gives until its end.
std::pair<std::string, int64_t> FolderTestDrain(base::Reader& r, std::string* err = nullptr) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::byte> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    // An error ends the drain just as the end of the data does, and err tells the caller which it
    // was. Hash and count then cover the bytes before the error.
    if (!n) {
      if (err) *err = n.error().Message();
      break;
    }
    if (*n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), *n);
    total += static_cast<int64_t>(*n);
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", md[i]);
  return {s, total};
}

// Hashes the file with the system's sha256sum, independently of the agent and of the digest code
// above. Its output begins with the 64 hex digits, followed by the file name.
std::string FolderTestSha(const fs::path& p) {
  auto r = testing::RunTool("sha256sum", {p.string()});
  return r.out.substr(0, 64);
}

class AgentFolderTest : public ::testing::Test {
 protected:
  // mssql_dir must be set before the client is moved into the running agent, and the agent must be
  // online before GetFolder, since its hello is what tells the server about the folder. Each test
  // gets a fresh directory.
  void SetUp() override {
    dir_ = fs::path(tmp_.str()) / "backup";
    fs::create_directories(dir_);
    s_.SetKey("bva_folder", 7);
    Client c = ClientFor(s_, "bva_folder", {"127.0.0.1:1"});
    c.mssql_dir = dir_.string();
    agent_.emplace(std::move(c));
    ASSERT_TRUE(s_.WaitOnline(7)) << agent_->log.All();
    auto f = s_.mgr.GetFolder(7, "east", "D:\\Backup");
    ASSERT_TRUE(f) << f.error().Message();
    folder_ = std::move(*f);
  }
  // The files in the folder, by name.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed from the last to the first: the folder handle, the agent, the server,
  // and then the temporary directory, after the agent that works in it.
  testutil::TempDir tmp_;
  fs::path dir_;
  AgentServer s_;
  std::optional<RunningAgent> agent_;
  std::unique_ptr<Folder> folder_;
};

TEST_F(AgentFolderTest, AGibibyteFileGoesInAndComesBackWithTheSameSha256) {
  const int64_t size = int64_t{1} << 30;
  const std::string name = "brevane-0123456789ab-Sales.bak";
  auto ctx = base::WithTimeout(base::Background(), 10min);
  FolderTestSource src(size);
  auto [sent, st] = folder_->Create(ctx, name, src);
  ASSERT_TRUE(st) << st.error().Message() << agent_->log.All();
  EXPECT_EQ(sent, size);
  // The hash of what Create read from the source. Both the file on disk and the bytes coming back
  // must match it, so an error in one direction cannot hide one in the other.
  const std::string want = src.Hex();
  EXPECT_EQ(FolderTestSha(dir_ / name), want);
  EXPECT_EQ(fs::file_size(dir_ / name), static_cast<uintmax_t>(size));
  // The agent creates the file with 0640 less the umask: the usual 022 takes nothing away, while
  // 077 would leave 0600 and fail here.
  EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all, fs::perms(0640));

  auto opened = folder_->Open(ctx, name);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->second, size);
  std::string err;
  auto [got, n] = FolderTestDrain(*opened->first, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(n, size);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(opened->first->Close());

  auto free = folder_->Free(ctx);
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0);
  EXPECT_TRUE(folder_->Remove(ctx, name));
  EXPECT_TRUE(Names().empty());
  // Removing a name that is not there is no failure.
  EXPECT_TRUE(folder_->Remove(ctx, name));
  // The agent logs this after sending the result, so Create can return first; hence the wait.
  EXPECT_TRUE(agent_->log.WaitFor("SQL Server backup folder: received " + name));
  EXPECT_EQ(folder_->String(), "agent east (" + dir_.string() + " on " + s_.mgr.Status(7).hostname + ")");
}

TEST_F(AgentFolderTest, RefusalsAreClearErrorsAndLeaveTheFolderAsItWas) {
  auto ctx = base::WithTimeout(base::Background(), 2min);
  // The three names put into the folder pass the name rule, so later checks have to refuse them:
  // the exclusive create for the existing file, the file type for the link and the directory.
  testutil::WriteFile(dir_ / "brevane-aaaaaaaaaaaa-kept.bak", "kept");
  testutil::WriteFile(fs::path(tmp_.str()) / "outside.bak", "outside");
  fs::create_symlink(fs::path(tmp_.str()) / "outside.bak", dir_ / "brevane-aaaaaaaaaaaa-link.bak");
  fs::create_directory(dir_ / "brevane-aaaaaaaaaaaa-dir.bak");
  const auto before = Names();
  const std::string rule = "the agent only reads and writes files named brevane-";
  // want is a part of the message and shows which check refused. The name with 202 letters is one
  // over the limit of 201 after the dash. Writing to the link also gives File exists, because an
  // exclusive create fails on a link whether or not its target exists.
  struct Case {
    std::string op, name, want;
  } cases[] = {
      {"write", "../outside.bak", rule},
      {"write", "brevane-x/../../outside.bak", rule},
      {"write", "brevane-a..b.bak", rule},
      {"write", "brevane-", rule},
      {"write", "brevane-.bak", rule},
      {"write", "brevane-abc.", rule},
      {"write", "BREVANE-abc.bak", rule},
      {"write", "brevane-a b.bak", rule},
      {"write", "brevane-a\\b.bak", rule},
      {"write", "brevane-" + std::string(202, 'a'), rule},
      {"read", "outside.bak", rule},
      {"remove", "../outside.bak", rule},
      // An existing name is never overwritten, a link never followed.
      {"write", "brevane-aaaaaaaaaaaa-kept.bak", "File exists"},
      {"write", "brevane-aaaaaaaaaaaa-link.bak", "File exists"},
      {"read", "brevane-aaaaaaaaaaaa-link.bak", "brevane-aaaaaaaaaaaa-link.bak is not a regular file"},
      {"read", "brevane-aaaaaaaaaaaa-dir.bak", "brevane-aaaaaaaaaaaa-dir.bak is not a regular file"},
      {"remove", "brevane-aaaaaaaaaaaa-link.bak", "brevane-aaaaaaaaaaaa-link.bak is not a regular file"},
      {"remove", "brevane-aaaaaaaaaaaa-dir.bak", "brevane-aaaaaaaaaaaa-dir.bak is not a regular file"},
      {"read", "brevane-aaaaaaaaaaaa-none.bak", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.name);
    std::string err;
    if (c.op == "write") {
      FolderTestSource src(1000);
      auto [sent, st] = folder_->Create(ctx, c.name, src);
      ASSERT_FALSE(st);
      err = st.error().Message();
    } else if (c.op == "read") {
      auto r = folder_->Open(ctx, c.name);
      ASSERT_FALSE(r);
      err = r.error().Message();
    } else {
      auto st = folder_->Remove(ctx, c.name);
      ASSERT_FALSE(st);
      err = st.error().Message();
    }
    EXPECT_THAT(err, ::testing::StartsWith("agent east: "));
    EXPECT_THAT(err, HasSubstr(c.want));
    // Compared after each case, so a file left behind points at the order that left it.
    EXPECT_EQ(Names(), before);
  }
  // The list of names would not show changed content, so the existing file and the link's target
  // are read too.
  EXPECT_EQ(testutil::ReadFile(dir_ / "brevane-aaaaaaaaaaaa-kept.bak"), "kept");
  EXPECT_EQ(testutil::ReadFile(fs::path(tmp_.str()) / "outside.bak"), "outside");
  EXPECT_EQ(s_.mgr.Transfers(7), 0);
}

TEST_F(AgentFolderTest, ATransferThatDoesNotCompleteLeavesNoFile) {
  auto ctx = base::WithTimeout(base::Background(), 2min);
  // A source that breaks halfway: the caller gets its own error and the agent deletes its file.
  {
    FolderTestSource src(5 << 20, 3 << 20);
    auto [sent, st] = folder_->Create(ctx, "brevane-bbbbbbbbbbbb-broken.bak", src);
    ASSERT_FALSE(st);
    // The exact text, without the agent prefix: the failure is the source's, not the agent's.
    EXPECT_EQ(st.error().Message(), "the source broke");
    EXPECT_GT(sent, 0);
    // The agent deletes the file on its own thread once the order ends, so Create may return
    // before it is gone.
    EXPECT_TRUE(testutil::WaitFor([&] { return Names().empty(); }, 30s)) << ::testing::PrintToString(Names());
  }
  // A finish frame announcing other than what arrived: refused, and no file stays.
  {
    // Built by hand, because the frames must disagree: 1000 bytes of data, then a finish frame
    // with 2000.
    Message order;
    order.type = "file";
    order.file = FileRequest{"write", "brevane-bbbbbbbbbbbb-short.bak"};
    auto conn = s_.mgr.Request(7, order);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(WriteFrame((*conn)->ws(), kFrameData, std::string(1000, 'x')));
    ASSERT_TRUE(WriteFrame((*conn)->ws(), kFrameFinish, R"({"size":2000})"));
    (*conn)->ws().SetReadTimeout(30s);
    Frame f;
    // Keepalive frames from the agent's pinger may come before the result.
    do {
      auto r = ReadFrame((*conn)->ws());
      ASSERT_TRUE(r) << r.error().Message();
      f = *r;
    } while (f.kind == kFrameKeepAlive);
    EXPECT_EQ(f.kind, kFrameResult);
    EXPECT_THAT(f.payload, HasSubstr("received 1000 bytes, the server sent 2000"));
    (*conn)->Close();
    EXPECT_TRUE(testutil::WaitFor([&] { return Names().empty(); }, 30s));
  }
  // The stream lost in the middle of a write: the partial file goes.
  {
    Message order;
    order.type = "file";
    order.file = FileRequest{"write", "brevane-bbbbbbbbbbbb-cut.bak"};
    auto conn = s_.mgr.Request(7, order);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(WriteFrame((*conn)->ws(), kFrameData, std::string(1000, 'x')));
    // Without this wait the close could come before the agent has created the file or written to
    // it, and the empty folder below would prove nothing.
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          return fs::exists(dir_ / "brevane-bbbbbbbbbbbb-cut.bak") &&
                 fs::file_size(dir_ / "brevane-bbbbbbbbbbbb-cut.bak") == 1000;
        },
        30s));
    (*conn)->Close();
    EXPECT_TRUE(testutil::WaitFor([&] { return Names().empty(); }, 30s));
    EXPECT_TRUE(agent_->log.WaitFor("receiving brevane-bbbbbbbbbbbb-cut.bak stopped"));
  }
}

// An agent that announces a size and then sends fewer or more bytes: the reader never passes the
// file on as complete.
TEST(AgentFolderReader, AShortOrLongReadIsAnErrorNotTheEndOfTheFile) {
  // The test plays the agent over a bare connection, since the real one checks its own count
  // before it reports success. The empty last field of the capabilities means the folder has no
  // error, so GetFolder accepts it.
  AgentServer s;
  s.SetKey("bva_raw_folder", 21);
  auto control = testing::DialRaw(s, "bva_raw_folder");
  ASSERT_TRUE(control);
  Message hello = testing::HelloMessage();
  hello.caps = Caps{};
  hello.caps->mssql = FolderCaps{"/srv/backup", "mssql", ""};
  ASSERT_TRUE(testing::SendMessage(**control, hello));
  ASSERT_TRUE((*control)->Receive());
  ASSERT_TRUE(s.WaitOnline(21));
  // Each case announces 10 bytes and then sends 5, 15 or 10. The result frame carries the count
  // really sent, so the mismatch is with the announced size.
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {{"short", "12345", "the agent sent 5 of 10 bytes"},
               {"long", "123456789012345", "the agent sent more than the file's 10 bytes"},
               {"whole", "1234567890", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = s.mgr.GetFolder(21, "raw", "");
    ASSERT_TRUE(folder) << folder.error().Message();
    // The cases share one control connection, so each thread must be joined before the next one
    // reads from it. Messages other than a file order are passed over.
    std::thread agent([&] {
      Message got;
      do {
        auto m = (*control)->Receive();
        if (!m) return;
        got = *Decode(m->data);
      } while (got.type != "file");
      auto stream = testing::DialRaw(s, "bva_raw_folder", "/api/agent/stream?id=" + got.id);
      if (!stream) return;
      (void)WriteFrame(**stream, kFrameInfo, R"({"size":10})");
      (void)WriteFrame(**stream, kFrameData, c.data);
      (void)WriteFrame(**stream, kFrameResult, fmt::format(R"({{"size":{}}})", c.data.size()));
      (*stream)->SetReadTimeout(10s);
      // Keeps the stream open until the server closes it or a read times out after ten seconds, so
      // the reader is stopped by the count, not by a lost connection.
      while (ReadFrame(**stream)) {
      }
    });
    auto opened = (*folder)->Open(base::Background(), "brevane-aaaaaaaaaaaa-x.bak");
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->second, 10);
    std::string err;
    auto [sum, n] = FolderTestDrain(*opened->first, &err);
    EXPECT_EQ(err, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(n, 10);
    }
    // The error stays: a later read gives it again.
    if (!c.want.empty()) {
      std::byte b[4];
      auto again = opened->first->Read(b);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), c.want);
    }
    (void)opened->first->Close();
    agent.join();
  }
}

TEST_F(AgentFolderTest, AnAgentWithoutAFolderOrTooOldGivesTheAdvice) {
  s_.SetKey("bva_plain", 8);
  RunningAgent plain(ClientFor(s_, "bva_plain", {"127.0.0.1:1"}));
  ASSERT_TRUE(s_.WaitOnline(8));
  // This agent was started without mssql_dir, so GetFolder itself fails. The folder given as the
  // last argument appears in the advice; an empty one becomes the placeholder DIR.
  auto f = s_.mgr.GetFolder(8, "west", "D:\\Backup");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(),
            "the agent does not give Brevane SQL Server's backup folder: start it with --allow-mssql-dir "
            "D:\\Backup");
  auto g = s_.mgr.GetFolder(8, "west", "");
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Message(), HasSubstr("--allow-mssql-dir DIR"));
  // online is set because a default Info counts as offline, which the last check shows. This one
  // has a version but no folder capabilities.
  Info old;
  old.online = true;
  old.version = "1.0.0";
  EXPECT_EQ(old.FolderProblem("x"),
            "the agent runs Brevane 1.0.0, which cannot reach SQL Server's backup folder: update it");
  EXPECT_EQ(Info{}.FolderProblem("x"), "the agent is offline");
}

}  // namespace
}  // namespace brevane::agent
