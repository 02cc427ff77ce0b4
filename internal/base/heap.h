#pragma once
// The allocator's limits for a long-running server. Left alone, glibc's malloc raises its
// threshold for mapping a block on its own each time such a block is freed (up to 32 MiB), so
// after one large answer (a fleet's job list or metrics, tens of megabytes while written) every
// later one of that size is carved from a heap arena and stays in the process when freed; and it
// keeps up to eight arenas per core, each holding its own freed memory.

namespace brevane::base {

// Fixes the mapping threshold at 1 MiB (larger blocks are mapped alone and returned to the
// system when freed; the data paths' buffers of up to 1 MiB stay in the heap and are reused
// without a fresh mapping and its page faults each time) and the number of arenas at the number
// of processors the process may run on (at least 2, at most 8).
// Called once, early in the process; it may be called again (with the same effect).
void BoundHeapRetention();

// Gives the system back every whole page of heap memory that is free, in every arena. A build of
// megabytes (a fleet's job list) frees as much again in small blocks, which would otherwise stay in
// the process. It walks every arena (a few ms), and the next build faults its pages in again, so it
// follows such a build and is not made for each request.
void ReturnFreedHeap();

}  // namespace brevane::base
