#include "internal/base/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace brevane::base {
namespace {

// A block of this size, freed once, raises glibc's own mapping threshold above it: the next one is
// then carved from the heap and kept when freed. With the bound in force it is mapped (and so
// returned to the system when freed) every time.
TEST(BoundHeapRetention, ALargeBlockIsMappedEvenAfterOneWasFreed) {
#if BRV_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's, whose limits these are";
#endif
  constexpr size_t kBlock = 8 << 20;
  void* first = std::malloc(kBlock);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, kBlock);
  std::free(first);

  BoundHeapRetention();
  const size_t mapped_before = mallinfo2().hblkhd;
  void* second = std::malloc(kBlock);
  ASSERT_NE(second, nullptr);
  std::memset(second, 2, kBlock);
  EXPECT_GE(mallinfo2().hblkhd, mapped_before + kBlock);
  std::free(second);
  EXPECT_LT(mallinfo2().hblkhd, mapped_before + kBlock);
}

}  // namespace
}  // namespace brevane::base
