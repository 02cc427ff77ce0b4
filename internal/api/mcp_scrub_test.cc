// The scrubs of texts going to an assistant: the quick test that lets most texts skip the
// regular expressions must never let one through that a pattern would change, in any letter case.

#include <gtest/gtest.h>

#include "internal/api/mcp.h"

namespace brevane::api {
namespace {

TEST(McpScrubTable, EveryPatternInEveryCaseAndPlainTextsUnchanged) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"job 7 finished at 2026-12-17T22:00:00Z", "job 7 finished at 2026-12-17T22:00:00Z"},
      {"a@b.example wrote it", "a@b.example wrote it"},
      {"see https://docs.example/x", "see https://docs.example/x"},
      {"PostGres://u:pw@h/db", "PostGres://u:[redacted]@h/db"},
      {"BeArEr abcdefgh123", "BeArEr [redacted]"},
      {"BASIC dXNlcjpwYXNz", "BASIC [redacted]"},
      {"token vq_ABCDEFGHIJKLMNOPQRST", "token vq_[redacted]"},
      {"AGE-SECRET-KEY-1ABCDEF", "AGE-SECRET-KEY-[redacted]"},
      {"PgPassword=s3cret", "PgPassword=[redacted]"},
      {"mysql_pwd: s3cret", "mysql_pwd: [redacted]"},
      {"--PASSPHRASE=x", "--PASSPHRASE=[redacted]"},
      {"brevane_master_key=abc", "brevane_master_key=[redacted]"},
      {"Brevane_MCP_Token: vq", "Brevane_MCP_Token: [redacted]"},
      {"password is not shown", "password is not shown"},
  };
  for (const auto& c : cases) EXPECT_EQ(McpScrub(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brevane::api
