// A burst of events (a monitor pass over many stale jobs) is delivered by the notifier's bounded
// pool: never more delivery threads than max_parallel, every delivery made, every thread joined.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/notify/notify.h"
#include "internal/notify/testing/capture.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::notify {
namespace {

TEST(DeliveryPool, ABurstUsesABoundedNumberOfThreads) {
  testutil::TempDir dir;
  std::array<unsigned char, 32> k{};
  k.fill(3);
  auto st = store::Store::Open((dir / "brevane.db").string(), secret::Box::FromKey(k));
  ASSERT_TRUE(st.has_value());
  testing::CaptureServer srv;
  srv.SetAnswer("/", {200, "ok", std::chrono::milliseconds(100)});
  for (int i = 0; i < 3; ++i) {
    store::NotifyChannel c;
    c.name = "hook-" + std::to_string(i);
    c.type = "webhook";
    c.config = {{"url", srv.URL("/h/" + std::to_string(i))}};
    c.enabled = c.on_success = c.on_failure = true;
    ASSERT_TRUE((*st)->SaveChannel(c));
  }
  const int before = testutil::ProcessThreads();
  int peak = before;
  {
    Notifier::Options o;
    o.max_parallel = 4;
    Notifier n(st->get(), o);
    for (int i = 0; i < 100; ++i) {
      Event e;
      e.kind = "stale";
      e.status = "failed";
      e.title = "No recent backup: job-" + std::to_string(i);
      n.Send(e);
      peak = std::max(peak, testutil::ProcessThreads());
    }
    EXPECT_LE(n.DeliveryThreads(), 4);
    n.Wait();
    EXPECT_EQ(srv.Requests().size(), 300u);
    EXPECT_LE(n.DeliveryThreads(), 4);
  }
  // One thread per event and channel would be 300; the pool's 4 and the receiver's few
  // connection threads are far below.
  EXPECT_LT(peak - before, 30) << "peak " << peak << ", before " << before;
}

}  // namespace
}  // namespace brevane::notify
