// The forwarded listener's accept loop: a failure while the listener is open (no file handle
// left) is retried, and the connection that waited is taken once handles are back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/wireguard/manager_internal.h"
#include "tests/testutil.h"

namespace brevane::wg {
namespace {

TEST(WgForward, AcceptRetriesWhenOutOfFileHandles) {
#if BRV_ASAN
  GTEST_SKIP() << "not in the sanitizer build: its own checks need file handles that this test takes away";
#endif
  LocalPort lp;
  ASSERT_TRUE(lp.Listen().has_value());
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<std::string> logged;
  std::vector<int> taken;
  lp.Start(
      [&](int fd) {
        std::lock_guard lk(mu);
        taken.push_back(fd);
        ++accepted;
      },
      [&](const std::string& s) {
        std::lock_guard lk(mu);
        logged.push_back(s);
      });
  // An accept that is already waiting may hold a file handle of its own: the first connection may get
  // it, and the accept after it finds none.
  int first = socket(AF_INET, SOCK_STREAM, 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(lp.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Every file handle taken: the next accept fails with EMFILE.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 256;
  setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  bool retried = testutil::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return logged.size() >= 3;
      },
      std::chrono::seconds(10));
  const int while_out = accepted.load();
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(retried) << "the accept loop did not retry";
  // At most the connection that found the accept already holding its handle got through.
  EXPECT_LE(while_out, 1);
  {
    std::lock_guard lk(mu);
    EXPECT_NE(logged[0].find("Too many open files"), std::string::npos) << logged[0];
  }
  // Handles are back: the waiting connection is taken by the same loop.
  EXPECT_TRUE(testutil::WaitFor([&] { return accepted.load() == 2; }, std::chrono::seconds(10)));
  close(first);
  close(client);
  for (int fd : taken) close(fd);
  lp.CloseListener();
}

}  // namespace
}  // namespace brevane::wg
