#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"

namespace brevane::auth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The RFC 6238 SHA-1 key "12345678901234567890" and its base32 form.
constexpr char kKey[] = "12345678901234567890";
constexpr char kSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

system_clock::time_point At(int64_t unix_seconds) { return system_clock::time_point(seconds(unix_seconds)); }

// RFC 6238 Appendix B, SHA-1 rows.
struct Vector {
  int64_t time;
  const char* eight;
  const char* six;
};
constexpr Vector kVectors[] = {
    {59, "94287082", "287082"},         {1111111109, "07081804", "081804"},
    {1111111111, "14050471", "050471"}, {1234567890, "89005924", "005924"},
    {2000000000, "69279037", "279037"}, {20000000000, "65353130", "353130"},
};

TEST(TOTP, RFC6238VectorsEightDigits) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.time);
    EXPECT_EQ(HOTP(kKey, static_cast<uint64_t>(v.time / 30), 8), v.eight);
  }
}

TEST(TOTP, RFC6238VectorsSixDigits) {
  ASSERT_EQ(Base32Encode(kKey), kSecret);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.time);
    const auto counter = static_cast<uint64_t>(v.time / 30);
    auto code = TOTPAt(kSecret, counter);
    ASSERT_TRUE(code.has_value()) << code.error().Message();
    EXPECT_EQ(*code, v.six);
    // Secrets are read without regard to blanks and letter case.
    auto spaced = TOTPAt("gezd gnbv gy3t qojq GEZD GNBV GY3T QOJQ", counter);
    ASSERT_TRUE(spaced.has_value());
    EXPECT_EQ(*spaced, v.six);
  }
}

TEST(TOTP, StepFindsTheVectorsAtTheirTimes) {
  for (const auto& v : kVectors) {
    // 20000000000 lies beyond what the system clock's nanosecond time points can hold.
    if (v.time > 9000000000) continue;
    SCOPED_TRACE(v.time);
    auto step = TOTPStep(kSecret, v.six, At(v.time));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(*step, v.time / 30);
  }
}

TEST(TOTP, DamagedSecretGivesTheDecodingErrorAndAcceptsNothing) {
  auto code = TOTPAt("GEZDGNBV1Y3TQOJQ", 1);
  ASSERT_FALSE(code.has_value());
  EXPECT_NE(code.error().Message().find("illegal base32 data"), std::string::npos) << code.error().Message();
  EXPECT_FALSE(TOTPStep("GEZDGNBV1Y3TQOJQ", "287082", At(59)).has_value());
}

TEST(TOTP, StepReadsTheCodeAndTheWindow) {
  // The code of the step of T = 1111111111 (see the vectors above).
  const int64_t k = 1111111111 / 30;
  const std::string code = "050471";
  const struct {
    const char* name;
    std::string secret;
    std::string code;
    int64_t time;
    bool found;
  } cases[] = {
      {"exact step", kSecret, code, 30 * k, true},
      {"blanks inside", kSecret, "050 471", 30 * k, true},
      {"blanks and white space around", kSecret, " \t 0 5 0 4 7 1\r\n", 30 * k, true},
      {"non-breaking space around", kSecret,
       "\xC2\xA0"
       "050471"
       "\xC2\xA0",
       30 * k, true},
      {"five digits", kSecret, "05047", 30 * k, false},
      {"seven digits", kSecret, "0504710", 30 * k, false},
      {"wrong code", kSecret, "050472", 30 * k, false},
      {"empty secret", "", code, 30 * k, false},
      {"secret of blanks", "    ", code, 30 * k, false},
      // Window edges: the step before and after are accepted, two steps either way are not.
      {"two steps early", kSecret, code, 30 * (k - 1) - 1, false},
      {"first second of the step before", kSecret, code, 30 * (k - 1), true},
      {"last second of the step after", kSecret, code, 30 * (k + 2) - 1, true},
      {"first second two steps later", kSecret, code, 30 * (k + 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = TOTPStep(c.secret, c.code, At(c.time));
    EXPECT_EQ(step.has_value(), c.found);
    if (c.found && step) {
      EXPECT_EQ(*step, k);
    }
  }
}

// A code for the given step of kSecret.
std::string CodeAt(int64_t step) { return *TOTPAt(kSecret, static_cast<uint64_t>(step)); }

TEST(TOTPGuard, AcceptsEachCodeOncePerUser) {
  TOTPGuard g;
  const int64_t n = 1234567890 / 30;
  const auto now = At(n * 30 + 10);
  EXPECT_FALSE(g.Use(7, kSecret, CodeAt(n + 5), now));  // outside the window: nothing recorded
  EXPECT_TRUE(g.Use(7, kSecret, CodeAt(n), now));
  EXPECT_FALSE(g.Use(7, kSecret, CodeAt(n), now));      // replay
  EXPECT_FALSE(g.Use(7, kSecret, CodeAt(n - 1), now));  // older than the accepted step
  EXPECT_TRUE(g.Use(8, kSecret, CodeAt(n), now));       // another user
  EXPECT_TRUE(g.Use(7, kSecret, CodeAt(n + 1), now));   // the next step, still within the window
  // Thirty seconds on, the current step's code is n + 1, already used.
  EXPECT_FALSE(g.Use(7, kSecret, CodeAt(n + 1), At((n + 1) * 30 + 5)));
  EXPECT_TRUE(g.Use(7, kSecret, CodeAt(n + 2), At((n + 1) * 30 + 5)));
}

TEST(TOTPGuard, ConcurrentReplaysAcceptOnlyOne) {
  TOTPGuard g;
  const int64_t n = 2000000000 / 30;
  const std::string code = CodeAt(n);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (g.Use(42, kSecret, code, At(n * 30))) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(TOTPURL, LabelAndQuery) {
  const struct {
    const char* issuer;
    const char* account;
    const char* secret;
    const char* url;
  } cases[] = {
      {"Brevane", "alice", "JBSWY3DPEHPK3PXP",
       "otpauth://totp/"
       "Brevane:alice?algorithm=SHA1&digits=6&issuer=Brevane&period=30&secret=JBSWY3DPEHPK3PXP"},
      // Path-segment escaping keeps : @ & = + $ and escapes / ; , ? blank and every other byte;
      // the query escapes all of them and turns a blank into "+".
      {"My Co/Ops", "a b;c,d?e@f&g=h+i$j~k", "S",
       "otpauth://totp/My%20Co%2FOps:a%20b%3Bc%2Cd%3Fe@f&g=h+i$j~k?algorithm=SHA1&digits=6"
       "&issuer=My+Co%2FOps&period=30&secret=S"},
      {"Caf\xC3\xA9 #1", "x%y", "S",
       "otpauth://totp/"
       "Caf%C3%A9%20%231:x%25y?algorithm=SHA1&digits=6&issuer=Caf%C3%A9+%231&period=30&secret=S"},
      {"a&b=c", "u", "S",
       "otpauth://totp/a&b=c:u?algorithm=SHA1&digits=6&issuer=a%26b%3Dc&period=30&secret=S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(TOTPURL(c.issuer, c.account, c.secret), c.url);
  }
}

}  // namespace
}  // namespace brevane::auth
