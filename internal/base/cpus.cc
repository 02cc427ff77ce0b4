#include "internal/base/cpus.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace brevane::base {

int UsableCpus() {
  // A fixed set holds 1024 processors; a larger host needs a larger mask, tried until it fits.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int n = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (n > 0) return n;
    if (rc == 0 || errno != EINVAL) break;
  }
  const unsigned host = std::thread::hardware_concurrency();
  return host > 0 ? static_cast<int>(host) : 1;
}

}  // namespace brevane::base
