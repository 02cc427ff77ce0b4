// What a child inherits of this process's descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/execx/execx.h"

namespace brevane::execx {
namespace {

// Descriptors opened without close-on-exec, as libraries open their sockets, at numbers of their
// own: none of them may reach a child, which sees only its three streams.
TEST(InheritTest, AChildGetsOnlyItsThreeStreams) {
  const int file = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, 77), 77);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::dup2(sock, 78), 78);
  for (int fd : {77, 78}) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  auto cmd = Shell(base::Background(),
                   "for fd in 77 78; do [ -e /proc/$$/fd/$fd ] && echo \"inherited $fd\"; done; "
                   "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && echo streams");
  base::StringWriter out;
  cmd->SetStdout(&out);
  ASSERT_TRUE(cmd->Run());
  EXPECT_EQ(out.str, "streams\n");
  // This process keeps its own.
  for (int fd : {77, 78}) EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  for (int fd : {file, sock, 77, 78}) ::close(fd);
}

}  // namespace
}  // namespace brevane::execx
