#pragma once
// How many processors this program may run on.

namespace brevane::base {

// The processors the calling thread may be scheduled on (its affinity mask, which threads inherit
// from the thread that starts them, so the process's own for every thread that did not change
// it): under `taskset`, a container's cpuset or a service's CPUAffinity this is fewer than the
// host has, and workers sized by the host's count would only queue for the same few. At least 1;
// the host's count when the mask cannot be read.
int UsableCpus();

}  // namespace brevane::base
