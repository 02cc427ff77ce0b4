#include "internal/secret/secret.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/base/testing/syscall_trace.h"
#include "tests/testutil.h"

namespace brevane::secret {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::array<unsigned char, 32> KeyOf(unsigned char fill) {
  std::array<unsigned char, 32> k{};
  k.fill(fill);
  return k;
}

// Standard padded base64 of n bytes of 0x41 ('A'), for key texts of a chosen length.
std::string Base64OfBytes(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in(n, 'A'), out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(BoxTest, SealAndOpen) {
  auto box = Box::FromKey(KeyOf(7));

  // The empty secret stays empty both ways, so "no secret" remains visible in SQL.
  auto e = box->Encrypt("");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, "");
  auto d = box->Decrypt("");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "");
  EXPECT_EQ(box->MustEncrypt(""), "");

  // Every sealing uses a fresh nonce; both texts open to the plain text.
  std::string plain = "s3cret pässword\n\x01";
  auto a = box->Encrypt(plain);
  auto b = box->Encrypt(plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& sealed : {*a, *b}) {
    ASSERT_TRUE(sealed.starts_with("enc:v1:")) << sealed;
    std::string body = sealed.substr(7);
    EXPECT_EQ(body.find('='), std::string::npos) << "unpadded base64 expected: " << sealed;
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    // nonce (12) + ciphertext + tag (16), base64 without padding.
    size_t raw = 12 + plain.size() + 16;
    EXPECT_EQ(body.size(), (raw * 4 + 2) / 3);
    auto opened = box->Decrypt(sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_EQ(*box->Decrypt(box->MustEncrypt("x")), "x");
}

TEST(BoxTest, DecryptEdgeCases) {
  auto box = Box::FromKey(KeyOf(1));
  auto other = Box::FromKey(KeyOf(2));
  const std::string wrong = "cannot decrypt secret (wrong master key?)";

  struct Case {
    std::string name;
    std::string text;
    std::string want_plain;  // when want_err is empty
    std::string want_err;
  };
  std::string sealed = *box->Encrypt("hello");
  std::string damaged = sealed;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  std::vector<Case> cases = {
      {"plain text passes", "hunter2", "hunter2", ""},
      {"short text passes", "enc:v1", "enc:v1", ""},
      {"other version passes", "enc:v2:AAAA", "enc:v2:AAAA", ""},
      {"prefix alone", "enc:v1:", "", "ciphertext too short"},
      {"eleven bytes", "enc:v1:" + std::string("AAAAAAAAAAAAAAA"), "", "ciphertext too short"},
      // 12 bytes = 16 characters, 27 bytes = 36 characters: a nonce but no complete tag.
      {"twelve bytes", "enc:v1:" + std::string(16, 'A'), "", wrong},
      {"twenty-seven bytes", "enc:v1:" + std::string(36, 'A'), "", wrong},
      {"twenty-eight bytes", "enc:v1:" + std::string(38, 'A'), "", wrong},
      {"sealed under another key", *other->Encrypt("hello"), "", wrong},
      {"damaged", damaged, "", wrong},
      {"truncated", sealed.substr(0, sealed.size() - 4), "", wrong},
      {"outside the alphabet", "enc:v1:AAAA*AAA", "", "illegal base64 data at input byte 4"},
      {"padding is not allowed", "enc:v1:" + sealed.substr(7, 22) + "==", "",
       "illegal base64 data at input byte 22"},
  };
  for (const auto& c : cases) {
    auto r = box->Decrypt(c.text);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want_plain) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want_err) << c.name;
    }
  }
}

TEST(BoxLoadTest, KeyText) {
  TempDir dir;
  auto file = dir / "data" / "master.key";
  std::string good = Base64OfBytes(32);
  ASSERT_EQ(good.size(), 44u);

  // A given key text wins; the key file is neither read nor created.
  auto box = Box::Load(file.string(), "  \n" + good + "\t\n");
  ASSERT_TRUE(box.has_value()) << box.error().Message();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  std::array<unsigned char, 32> raw{};
  raw.fill('A');
  EXPECT_EQ(*Box::FromKey(raw)->Decrypt((*box)->MustEncrypt("v")), "v");

  struct Case {
    std::string text;
    std::string want;
  };
  std::vector<Case> cases = {
      {Base64OfBytes(31), "master key must be 32 bytes, got 31"},
      {Base64OfBytes(33), "master key must be 32 bytes, got 33"},
      {Base64OfBytes(16), "master key must be 32 bytes, got 16"},
      {"not base64!", "master key: illegal base64 data at input byte 3"},
      // Unpadded text is not the standard padded form.
      {good.substr(0, 43), "master key: illegal base64 data at input byte 40"},
  };
  for (const auto& c : cases) {
    auto r = Box::Load(file.string(), c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(BoxLoadTest, CreatesKeyFileOnce) {
  TempDir dir;
  auto folder = dir / "a" / "b";
  auto file = folder / "master.key";
  auto first = Box::Load(file.string(), "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();

  std::string content = ReadFile(file);
  ASSERT_EQ(content.size(), 45u) << content;
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(content[43], '=');
  EXPECT_EQ(content.substr(0, 44).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(folder), 0700);
  EXPECT_EQ(ModeOf(dir / "a"), 0700);

  // The second load reads the same key back: a secret sealed by the first opens with the second.
  std::string sealed = (*first)->MustEncrypt("pw");
  auto second = Box::Load(file.string(), "");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(ReadFile(file), content);
  auto opened = (*second)->Decrypt(sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "pw");

  // A fresh data directory gets a different key.
  auto other = Box::Load((dir / "c" / "master.key").string(), "");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->Decrypt(sealed).has_value());
}

// A new master.key must survive a power loss: its folder is flushed once the file is written.
TEST(BoxLoadTest, NewKeyFileIsSyncedWithItsFolder) {
  TempDir dir;
  const std::string folder = (dir / "data").string();
  const std::string file = folder + "/master.key";
  std::string error;
  auto log = base::testing::TraceSyscalls("openat,fsync,fdatasync,close",
                                          [&] { (void)Box::Load(file, ""); }, &error);
  ASSERT_FALSE(log.empty()) << error;
  EXPECT_TRUE(base::testing::FolderSyncedAfter(
      log, "openat\\(AT_FDCWD, \"" + base::testing::RegexQuote(file) + "\", [^)]*O_CREAT", folder))
      << fmt::format("{}", fmt::join(log, "\n"));
}

TEST(BoxLoadTest, BadKeyFileIsReportedAndKept) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // {} stands for the file's path
  };
  std::vector<Case> cases = {
      {"sixteen bytes", Base64OfBytes(16) + "\n", "master key must be 32 bytes, got 16"},
      {"bad base64", "%%%%\n", "master key file {}: illegal base64 data at input byte 0"},
      {"empty", "", "master key must be 32 bytes, got 0"},
      {"whitespace around is fine", "\n  " + Base64OfBytes(32) + "  \r\n", ""},
  };
  for (const auto& c : cases) {
    auto file = dir / (c.name + ".key");
    WriteFile(file, c.content);
    auto r = Box::Load(file.string(), "");
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      std::string want = c.want;
      if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, file.string());
      EXPECT_EQ(r.error().Message(), want) << c.name;
    }
    EXPECT_EQ(ReadFile(file), c.content) << c.name << ": the key file must never be rewritten";
  }

  // A key file that cannot be read (here: a folder in its place) is an error, not a new key.
  auto unreadable = dir / "folder.key";
  std::filesystem::create_directory(unreadable);
  auto r = Box::Load(unreadable.string(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find(unreadable.string()), std::string::npos) << r.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(unreadable));
  EXPECT_TRUE(std::filesystem::is_empty(unreadable));

  // A dangling link in place of the key file is not followed to create a key somewhere else.
  auto link = dir / "link.key";
  std::filesystem::create_symlink(dir / "elsewhere" / "target.key", link);
  auto l = Box::Load(link.string(), "");
  EXPECT_FALSE(l.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace brevane::secret
