// The restore list's count reads a small index, not every restore's row.

#include <gtest/gtest.h>

#include "internal/store/record_fixture_test.h"

namespace brevane::store::recfix {
namespace {

class RestoreCountTest : public RecordTest {};

TEST_F(RestoreCountTest, TheCountReadsAnIndex) {
  auto st = raw_->Prepare("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM restores");
  ASSERT_TRUE(st.has_value());
  std::string plan;
  for (;;) {
    auto row = st->Step();
    ASSERT_TRUE(row.has_value());
    if (!*row) break;
    plan += st->Text(3) + "\n";
  }
  EXPECT_NE(plan.find("COVERING INDEX"), std::string::npos) << plan;
}

}  // namespace
}  // namespace brevane::store::recfix
