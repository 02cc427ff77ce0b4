// A guard for test runs of mydumper against the shared test servers.
//
// mydumper 0.10 can hang for good when a database it is listing is dropped at that moment (one
// worker waits on a queue no other thread will fill), and the other tests on the same servers
// create and drop their databases all the time; when one vanishes while mydumper reads it, mydumper
// can also fail. A test's mydumper run gets a deadline; a run that ran into it or failed in
// mydumper itself is made once more, with a note, and any other outcome stands as it is.
#pragma once

#include <chrono>
#include <cstdio>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brevane::testutil {

inline constexpr std::chrono::seconds kToolHangDeadline{120};

// `attempt(ctx)` runs the tool under ctx and returns a base::Result or base::Status; it must start
// from scratch each time (a fresh sink or folder).
template <class Attempt>
auto RunGuardingToolHang(Attempt&& attempt) -> decltype(attempt(base::ContextPtr{})) {
  for (int round = 0;; ++round) {
    auto ctx = base::WithTimeout(base::Background(), kToolHangDeadline);
    auto r = attempt(ctx);
    if (r || round == 1) return r;
    // The deadline is judged by the context: a killed tool may surface as its own error.
    if (ctx->Done()) {
      std::fprintf(stderr, "note: the tool ran into the test's %llds deadline (a known mydumper 0.10 hang); once more\n",
                   static_cast<long long>(kToolHangDeadline.count()));
    } else if (r.error().Message().starts_with("mydumper: ")) {
      std::fprintf(stderr, "note: mydumper failed (%s); once more\n", r.error().Message().c_str());
    } else {
      return r;
    }
  }
}

}  // namespace brevane::testutil
