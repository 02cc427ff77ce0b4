/*
 * Sets process-wide glibc malloc limits from a fixed threshold and the usable processor count, and
 * trims free heap on request.
 */
#include "internal/base/heap.h"

#include <malloc.h>

#include <algorithm>

#include "internal/base/cpus.h"

namespace brevane::base {

void BoundHeapRetention() {
  constexpr int kMapThreshold = 1 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  const int cores = UsableCpus();
  (void)mallopt(M_ARENA_MAX, std::clamp(cores, 2, 8));
}

void ReturnFreedHeap() { (void)malloc_trim(0); }

}  // namespace brevane::base
