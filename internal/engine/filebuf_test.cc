#include "internal/engine/filebuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/engine/testing.h"
#include "tests/testutil.h"

namespace brevane::engine {
namespace {

// The kernel's page-cache counts of a file (cachestat(2), Linux 6.5); the C library has no wrapper.
struct FilePages {
  uint64_t cached = 0, dirty = 0, writeback = 0, evicted = 0, recently_evicted = 0;
};
constexpr long kCachestat = 451;

// The pages of the file at path that are still dirty, or -1 (with errno) when they cannot be told.
int64_t DirtyPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct {
    uint64_t off, len;
  } range{0, 0};
  FilePages pages;
  long rc = ::syscall(kCachestat, fd, &range, &pages, 0);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc == 0 ? static_cast<int64_t>(pages.dirty) : -1;
}

std::string WbPattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(WritebackBufferTest, WritesEverythingInOrderWhateverThePieces) {
  constexpr size_t kB = WritebackBuffer::kBuffer;
  const std::vector<std::vector<size_t>> cases = {
      {1},
      {kB - 1, 1},
      {kB, kB, 3},
      {kB + 1, 7, kB - 7},
      {3 * kB, 1, 2 * kB},
      {100, 9 * kB, 100, WritebackBuffer::kWindow + 5},
  };
  testutil::TempDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = (dir / ("f" + std::to_string(i))).string();
    auto file = base::FileWriter::Create(path);
    ASSERT_TRUE(file.has_value());
    std::string want;
    {
      WritebackBuffer w(**file);
      int seed = 0;
      for (size_t n : cases[i]) {
        std::string piece = WbPattern(n, ++seed);
        ASSERT_TRUE(w.Write(std::as_bytes(std::span(piece.data(), piece.size())))) << "case " << i;
        want += piece;
      }
      ASSERT_TRUE(w.Flush());
    }
    ASSERT_TRUE((*file)->Close());
    EXPECT_EQ(testutil::ReadFile(path), want) << "case " << i;
  }
}

// A backup file being written has its disk writes under way long before it is closed, so that
// closing it (which syncs it) does not wait for the whole file to reach the disk.
TEST(WritebackBufferTest, DirSinkFileReachesTheDiskWhileItIsWritten) {
  testutil::TempDir dir;
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.str().c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary folder is in memory: no disk to write";
  pipeline::ChainOptions chain;
  chain.compression = "zstd";
  DirSink sink(dir.str(), chain);
  FileOpts opts;
  opts.compress = false;
  auto file = sink.Create("data.bin", opts);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  const std::string path = (dir / "data.bin").string();
  constexpr size_t kTotal = 4 * WritebackBuffer::kWindow;
  const std::string block = WbPattern(WritebackBuffer::kBuffer, 1);
  for (size_t n = 0; n < kTotal; n += block.size()) {
    ASSERT_TRUE((*file)->Write(std::as_bytes(std::span(block.data(), block.size()))));
  }
  if (DirtyPages(path) < 0 && errno == ENOSYS)
    GTEST_SKIP() << "this kernel cannot count a file's dirty pages";
  // Left to itself the kernel keeps a fresh file's pages dirty for many seconds; what was started
  // is on the disk soon. At most the window not yet started (and the buffer) may stay dirty.
  const int64_t most = static_cast<int64_t>((WritebackBuffer::kWindow + WritebackBuffer::kBuffer) /
                                            static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  int64_t dirty = -1;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        dirty = DirtyPages(path);
        return dirty >= 0 && dirty <= most;
      },
      std::chrono::seconds(30)))
      << dirty << " pages of " << kTotal / static_cast<size_t>(::sysconf(_SC_PAGESIZE)) << " still dirty";
  ASSERT_TRUE((*file)->Close());
  ASSERT_EQ(sink.Files().size(), 1u);
  EXPECT_EQ(sink.Files()[0].size, static_cast<int64_t>(kTotal));
}

}  // namespace
}  // namespace brevane::engine
