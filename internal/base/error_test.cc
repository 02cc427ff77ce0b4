/*
 * Checks that BRV_TRY hands on the first failure through nested calls, and that wrapped errors
 * keep their kind and identity.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace brevane::base {
namespace {

Result<int> Half(int v) {
  if (v % 2) return Fail(ErrorKind::kInvalid, "{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = BRV_TRY(Half(v));
  return BRV_TRY(Half(h));
}

Status CheckQuarter(int v) {
  BRV_TRY(Quarter(v));
  return Ok();
}

TEST(ErrorTest, TryPropagatesFirstError) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3 and the second Half then fails, so the message names 3 and not 6.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "3 is odd");
  EXPECT_TRUE(CheckQuarter(4));
  EXPECT_TRUE(Is(CheckQuarter(2).error(), ErrorKind::kInvalid));
}

TEST(ErrorTest, WrapKeepsKindAndSentinelIdentity) {
  static const Error kMissing = Error::Sentinel(ErrorKind::kNotFound, "missing tool");
  // The text already includes the sentinel's, so the outer message must show it once, while Is()
  // still has to find kMissing two levels down.
  Error inner = Error::WithText(kMissing, "missing tool mysqldump on the server (install: apt)");
  Error outer = Wrap(inner, "backup {}", 7);
  EXPECT_EQ(outer.Message(), "backup 7: missing tool mysqldump on the server (install: apt)");
  EXPECT_TRUE(outer.Is(kMissing));
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(Error(ErrorKind::kNotFound, "missing tool").Is(kMissing));
  EXPECT_FALSE(outer.Is(ErrorKind::kIo));
}

}  // namespace
}  // namespace brevane::base
