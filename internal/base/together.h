#pragma once
// Independent pieces of work run side by side: each read of a large answer that needs several
// catalogue queries (every job's newest runs, the job list) takes as long as its slowest query
// instead of their sum. Thread-safe; the functions must not share unguarded state.

#include <functional>
#include <initializer_list>

namespace brevane::base {

// Runs every function and returns when all have returned: the first on the calling thread, the
// others on threads of their own (a function whose thread cannot be started runs on the calling
// thread instead). An exception a function throws reaches the caller once all have ended (the
// first one, in the order given).
void RunTogether(std::initializer_list<std::function<void()>> fns);

}  // namespace brevane::base
