#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/auth/auth.h"

namespace brevane::auth {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct RefusedCase {
  const char* name;
  std::string password;
  std::string error;
};

// Length rules are checked before any hashing, so these cases are fast.
TEST(HashPassword, RefusesByLength) {
  const std::string kShort = "password must be at least 8 characters";
  const std::string kLong = "password must be at most 72 bytes";
  const RefusedCase cases[] = {
      {"empty", "", kShort},
      {"seven ascii", "abcdefg", kShort},
      // 21 bytes but 7 code points: characters are counted, not bytes.
      {"seven three-byte characters", Repeat("\xE2\x82\xAC", 7), kShort},
      {"seven four-byte characters", Repeat("\xF0\x9F\x94\x91", 7), kShort},
      // A truncated sequence counts one per byte: 2 + 5 = 7.
      {"truncated sequence",
       "\xE2\x82"
       "abcde",
       kShort},
      {"73 ascii", std::string(73, 'a'), kLong},
      // 37 two-byte characters are enough characters but 74 bytes.
      {"74 bytes of two-byte characters", Repeat("\xC3\xA9", 37), kLong},
      {"nul inside", std::string("abcd\0efgh", 9), "password must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = HashPassword(c.password);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), c.error);
    EXPECT_TRUE(base::Is(h.error(), base::ErrorKind::kInvalid));
  }
}

TEST(HashPassword, HashesAtCost12AndChecks) {
  struct Case {
    const char* name;
    std::string password;
    std::string wrong;
  };
  const Case cases[] = {
      // Eight two-byte characters (16 bytes) pass the character count.
      {"eight two-byte characters", Repeat("\xC3\xA9", 8), Repeat("\xC3\xA9", 7) + "e"},
      // 72 bytes pass; the wrong password differs only in the last byte bcrypt reads.
      {"72 ascii", std::string(72, 'x'), std::string(71, 'x') + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = HashPassword(c.password);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_TRUE(h->starts_with("$2b$12$")) << *h;
    EXPECT_EQ(h->size(), 60u);
    EXPECT_TRUE(CheckPassword(*h, c.password));
    EXPECT_FALSE(CheckPassword(*h, c.wrong));
  }
}

TEST(HashPassword, SaltsEveryHash) {
  auto a = HashPassword("correct horse");
  auto b = HashPassword("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CheckPassword(*b, "correct horse"));
  EXPECT_FALSE(CheckPassword(*b, ""));
  // A password with a NUL byte is never the stored one, even when bcrypt would read only its prefix.
  EXPECT_FALSE(CheckPassword(*b, std::string("correct horse\0extra", 19)));
}

// Published bcrypt vectors: stored hashes of any bcrypt version and cost are checked as they are.
TEST(CheckPassword, AcceptsKnownBcryptVectors) {
  const struct {
    const char* hash;
    const char* password;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_TRUE(CheckPassword(c.hash, c.password));
    EXPECT_FALSE(CheckPassword(c.hash, std::string(c.password) + "U"));
  }
}

std::string OtherCrypt(const char* setting, const char* password) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password, setting, data.get(), sizeof(crypt_data));
  return out ? out : "";
}

TEST(CheckPassword, DamagedAndForeignHashesFailCleanly) {
  const std::string good = "$2b$12$abcdefghijklmnopqrstuuNQb3Bd0o8xCjJfMn2ZRW4QyJ0iSJWyu";
  ASSERT_EQ(good.size(), 60u);
  const std::string sha512 = OtherCrypt("$6$saltsalt$", "password");
  const std::string des = OtherCrypt("ab", "password");
  ASSERT_TRUE(sha512.starts_with("$6$"));
  const struct {
    const char* name;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      {"plain text", "password"},
      {"prefix only", "$2b$12$"},
      {"truncated", good.substr(0, 59)},
      {"bad salt characters", "$2b$12$" + std::string(53, '!')},
      {"cost out of range", "$2b$99$" + good.substr(7)},
      {"unknown minor version", "$2q$12$" + good.substr(7)},
      {"failure token", "*0"},
      // libxcrypt verifies these schemes too; a bcrypt check must not.
      {"sha512-crypt of the password", sha512},
      {"des-crypt of the password", des},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckPassword(c.hash, "password"));
  }
}

TEST(DummyHash, IsOneBcryptHashThatMatchesNothingTyped) {
  const std::string& h = DummyHash();
  EXPECT_TRUE(h.starts_with("$2b$12$")) << h;
  EXPECT_EQ(&h, &DummyHash());
  EXPECT_FALSE(CheckPassword(h, "password"));
  BurnTime("password");  // must simply return
}

}  // namespace
}  // namespace brevane::auth
