// Byte streams and the listener: blocking reads and writes with deadlines, dial failures, and the
// listener's accept loop when the process runs out of file handles (in a child process of its
// own, so that the lowered limit touches nothing else).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "internal/httpx/ws_test_util.h"

namespace brevane::httpx {
namespace {

using namespace std::chrono_literals;

// ---- The child of AcceptRetriesWhenOutOfFileHandles ----

constexpr const char* kAcceptChildEnv = "BRV_ACCEPT_RETRY_CHILD";

bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds most) {
  auto end = std::chrono::steady_clock::now() + most;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int AcceptRetryChild() {
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> accepted{0};
  std::vector<std::unique_ptr<Stream>> streams;
  auto listener = Listen(
      "127.0.0.1", 0,
      [&](std::unique_ptr<Stream> s) {
        std::lock_guard lk(mu);
        streams.push_back(std::move(s));
        ++accepted;
      },
      [&](const base::Error& e) {
        std::lock_guard lk(mu);
        errors.push_back(e.Message());
      });
  if (!listener) {
    std::cout << "listen: " << listener.error().Message() << "\n";
    return 2;
  }
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Everything that may need a file handle of its own (the sanitizers' type checks read
  // /proc/self/maps) happens before they run out.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>((*listener)->Port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Every file handle taken: the next accept fails with EMFILE.
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> fillers;
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::cout << "connect failed\n";
    return 2;
  }
  bool retried = PollUntil(
      [&] {
        std::lock_guard lk(mu);
        return errors.size() >= 4;
      },
      5s);
  // Read while the handles are still taken: once they are given back, the loop's next retry may
  // accept at any moment, and a slow check here would blame it for that.
  const int accepted_while_out = accepted;
  {
    std::lock_guard lk(mu);
    for (const auto& e : errors) std::cout << "error: " << e << "\n";
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  if (!retried) {
    std::cout << "the accept loop did not retry\n";
    return 1;
  }
  if (accepted_while_out != 0) {
    std::cout << "accepted while out of file handles\n";
    return 1;
  }
  // Handles are back: the waiting connection is taken by the same loop.
  if (!PollUntil([&] { return accepted == 1; }, 5s)) {
    std::cout << "the accept loop ended\n";
    return 1;
  }
  std::cout << "accepted after the retries\n";
  ::close(client);
  return 0;
}

// When this process is that child, it runs the scenario once the test program has started (before
// any test) and ends with its answer.
class AcceptRetryChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kAcceptChildEnv) == nullptr) return;
    int code = AcceptRetryChild();
    std::cout.flush();
    std::_Exit(code);
  }
};
[[maybe_unused]] ::testing::Environment* const kAcceptRetryChildEnvironment =
    ::testing::AddGlobalTestEnvironment(new AcceptRetryChildEnvironment);

TEST(Listener, AcceptRetriesWhenOutOfFileHandles) {
#if BRV_ASAN
  // The sanitizers' type checks on the I/O threads open a pipe of their own now and then; with no
  // file handle left they stop the child. The ordinary build runs this test.
  GTEST_SKIP() << "not in the sanitizer build: its own checks need file handles that the child takes away";
#endif
  std::array<char, 4096> self{};
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  std::string cmd =
      std::string(kAcceptChildEnv) + "=1 '" + std::string(self.data(), static_cast<size_t>(n)) + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("Too many open files; retrying in 5ms"), std::string::npos) << out;
  EXPECT_NE(out.find("retrying in 10ms"), std::string::npos) << out;
  EXPECT_NE(out.find("retrying in 20ms"), std::string::npos) << out;
  EXPECT_NE(out.find("accepted after the retries"), std::string::npos) << out;
}

// ---- Streams ----

TEST(Stream, ReadsAndWritesBothWaysWithDeadlines) {
  std::mutex mu;
  std::unique_ptr<Stream> server_side;
  auto listener = Listen("127.0.0.1", 0, [&](std::unique_ptr<Stream> s) {
    std::lock_guard lk(mu);
    server_side = std::move(s);
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto client = DialStream(base::Background(), "tcp", "127.0.0.1:" + std::to_string((*listener)->Port()), 5s);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lk(mu);
    return server_side != nullptr;
  }));
  EXPECT_EQ((*client)->RemoteAddr(), "127.0.0.1:" + std::to_string((*listener)->Port()));
  EXPECT_TRUE(server_side->RemoteAddr().starts_with("127.0.0.1:"));
  ASSERT_TRUE((*client)->Write(base::AsBytes(std::string_view("hello"))).has_value());
  std::array<std::byte, 64> buf{};
  auto got = server_side->Read(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), "hello");
  // A read deadline that passes fails with kDeadline.
  server_side->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  auto start = std::chrono::steady_clock::now();
  auto late = server_side->Read(buf);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), base::ErrorKind::kDeadline) << late.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // A deadline already past fails at once.
  (*client)->SetWriteDeadline(std::chrono::steady_clock::now() - 1s);
  auto past = (*client)->Write(base::AsBytes(std::string_view("x")));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), base::ErrorKind::kDeadline);
  // The peer's end reads as 0 after the closed side.
  (*client)->SetWriteDeadline(std::nullopt);
  (void)(*client)->Close();
  EXPECT_FALSE((*client)->Read(buf).has_value() && *(*client)->Read(buf) > 0);
}

TEST(Stream, WriteDeadlineFailsWhenThePeerDoesNotRead) {
  std::mutex mu;
  std::unique_ptr<Stream> server_side;
  auto listener = Listen("127.0.0.1", 0, [&](std::unique_ptr<Stream> s) {
    std::lock_guard lk(mu);
    server_side = std::move(s);
  });
  ASSERT_TRUE(listener.has_value());
  auto client = DialStream(base::Background(), "tcp", "127.0.0.1:" + std::to_string((*listener)->Port()), 5s);
  ASSERT_TRUE(client.has_value());
  std::string chunk(1 << 20, 'w');
  (*client)->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  std::optional<base::Error> err;
  for (int i = 0; i < 500 && !err; ++i) {
    auto st = (*client)->Write(base::AsBytes(std::string_view(chunk)));
    if (!st) err = st.error();
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), base::ErrorKind::kDeadline) << err->Message();
}

TEST(Stream, DialFailures) {
  struct Case {
    std::string network, address;
    base::ErrorKind kind;
  };
  testutil::TempDir dir;
  const std::vector<Case> cases = {
      {"udp", "127.0.0.1:1", base::ErrorKind::kInvalid},
      {"tcp", "127.0.0.1", base::ErrorKind::kInvalid},
      {"tcp", "127.0.0.1:x", base::ErrorKind::kInvalid},
      {"unix", "", base::ErrorKind::kInvalid},
      {"unix", (dir / "none.sock").string(), base::ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) {
    auto s = DialStream(base::Background(), c.network, c.address, 2s);
    ASSERT_FALSE(s.has_value()) << c.network << " " << c.address;
    EXPECT_EQ(s.error().kind(), c.kind) << s.error().Message();
  }
  auto ctx = base::WithCancel(base::Background());
  ctx->Cancel();
  EXPECT_FALSE(DialStream(ctx, "tcp", "127.0.0.1:1", 2s).has_value());
}

TEST(Listener, CloseEndsAccepting) {
  std::atomic<int> accepted{0};
  auto listener = Listen("127.0.0.1", 0, [&](std::unique_ptr<Stream>) { ++accepted; });
  ASSERT_TRUE(listener.has_value());
  int port = (*listener)->Port();
  ASSERT_TRUE(DialStream(base::Background(), "tcp", "127.0.0.1:" + std::to_string(port), 2s).has_value());
  ASSERT_TRUE(testutil::WaitFor([&] { return accepted == 1; }, 5s));
  (*listener)->Close();
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return !DialStream(base::Background(), "tcp", "127.0.0.1:" + std::to_string(port), 2s).has_value();
      },
      5s));
  EXPECT_FALSE(Listen("not-an-address", 0, [](std::unique_ptr<Stream>) {}).has_value());
}

}  // namespace
}  // namespace brevane::httpx
