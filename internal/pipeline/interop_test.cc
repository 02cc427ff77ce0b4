// The stored files are standard: what the chain writes, the standard tools read, and what the
// tools write, the chain's reader reads.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/test_support.h"
#include "tests/testutil.h"

namespace brevane::pipeline {
namespace {

using ::testing::HasSubstr;
using testing::RunTool;
using testing::RunWithPassphrase;

constexpr char kPass[] = "tr0ub4dor & 3 \"quoted\"";

const std::string& Content() {
  static const std::string data = testing::SqlDumpGenerator(11).Take(24 << 20);
  return data;
}

class Interop : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  // Writes the content through a chain into a file and returns its path.
  std::string WriteStored(const std::string& name, const std::string& compression,
                          const std::string& passphrase) {
    const std::string path = Path(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    testing::FdWriter dest(fd);
    ChainOptions o;
    o.compression = compression;
    o.passphrase = passphrase;
    auto chain = NewWriteChain(dest, o);
    EXPECT_TRUE(chain.has_value());
    std::string_view content = Content();
    for (size_t pos = 0; pos < content.size(); pos += 300000) {
      EXPECT_TRUE((*chain)->Write(base::AsBytes(content.substr(pos, 300000))).has_value());
    }
    EXPECT_TRUE((*chain)->Close().has_value());
    close(fd);
    return path;
  }

  // Decodes a stored file through the chain's reader, choosing the chain from its name.
  base::Result<std::string> ReadStored(const std::string& path, const std::string& passphrase) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return base::Fail(base::ErrorKind::kIo, "open {}", path);
    testing::FdReader src(fd);
    Detected det = DetectFromName(path);
    auto d = NewReader(src, det.compression, det.encrypted, passphrase);
    if (!d) {
      close(fd);
      return base::Fail(d.error());
    }
    std::string out;
    std::vector<std::byte> buf(1 << 20);
    base::Status st;
    for (;;) {
      auto n = d->reader->Read(buf);
      if (!n) {
        st = base::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    d->close();
    close(fd);
    if (!st) return base::Fail(st.error());
    return out;
  }

  std::string Source() {
    const std::string path = Path("dump.sql");
    if (access(path.c_str(), F_OK) != 0) brevane::testutil::WriteFile(path, Content());
    return path;
  }

  // Expects the file at path to hold exactly the content.
  void ExpectContent(const std::string& path) {
    std::string got = brevane::testutil::ReadFile(path);
    EXPECT_EQ(got.size(), Content().size());
    EXPECT_TRUE(got == Content()) << path << " differs from the content";
  }

  brevane::testutil::TempDir dir_;
};

TEST_F(Interop, StandardToolsDecodeWhatTheChainWrites) {
  struct Case {
    std::string compression;
    std::vector<std::string> tool;  // decompressor run on the (decrypted) file
  } cases[] = {
      {"zstd", {"zstd", "-d", "-c", "-q"}},
      {"gzip", {"gzip", "-d", "-c"}},
      {"gzip", {"pigz", "-d", "-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool[0]);
    const std::string stored = WriteStored("plain" + Ext(c.compression, false), c.compression, "");
    auto args = c.tool;
    args.push_back(stored);
    auto r = RunTool(args, "", Path("out"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ExpectContent(Path("out"));
  }
  auto t = RunTool({"gzip", "-t", Path("plain.gz")});
  EXPECT_EQ(t.exit_code, 0) << "gzip -t: " << t.output;
}

TEST_F(Interop, AgeDecryptsWhatTheChainEncrypts) {
  struct Case {
    std::string compression;
    std::vector<std::string> tool;  // then decompresses; empty for none
  } cases[] = {
      {"zstd", {"zstd", "-d", "-c", "-q"}},
      {"gzip", {"pigz", "-d", "-c"}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compression);
    const std::string stored = WriteStored("enc" + Ext(c.compression, true), c.compression, kPass);
    auto r = RunWithPassphrase({"age", "-d", "-o", Path("dec"), stored}, kPass);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (c.tool.empty()) {
      ExpectContent(Path("dec"));
      continue;
    }
    auto args = c.tool;
    args.push_back(Path("dec"));
    auto d = RunTool(args, "", Path("out"));
    ASSERT_EQ(d.exit_code, 0) << d.output;
    ExpectContent(Path("out"));
  }
  // And age itself refuses a wrong passphrase for the chain's file.
  auto wrong = RunWithPassphrase({"age", "-d", "-o", Path("dec2"), Path("enc.age")}, "not it");
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_THAT(wrong.output, HasSubstr("incorrect passphrase"));
}

TEST_F(Interop, ChainReadsWhatStandardCompressorsWrite) {
  const std::string src = Source();
  struct Case {
    std::string name;  // the stored name decides the decoder
    std::vector<std::string> tool;
    bool from_stdin;
  } cases[] = {
      {"a.sql.zst", {"zstd", "-3", "-T4", "-q", "-c", src}, false},
      // From a pipe the frame cannot state its size, so it declares the whole 2 GiB window.
      {"b.sql.zst", {"zstd", "--long=31", "-1", "-q", "-c"}, true},
      {"c.sql.gz", {"gzip", "-6", "-c", src}, false},
      {"d.sql.gz", {"pigz", "-p", "4", "-c", src}, false},
      {"e.sql.GZ", {"pigz", "-i", "-9", "-p", "3", "-c", src}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTool(c.tool, c.from_stdin ? src : "", Path(c.name));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto got = ReadStored(Path(c.name), "");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == Content()) << "decoded content differs";
  }
}

TEST_F(Interop, ChainReadsWhatAgeEncrypts) {
  const std::string src = Source();
  // age at its own default work factor, plain and over a zstd stream.
  auto z = RunTool({"zstd", "-q", "-c", src}, "", Path("dump.sql.zst"));
  ASSERT_EQ(z.exit_code, 0) << z.output;
  for (std::string name : {"dump.sql", "dump.sql.zst"}) {
    SCOPED_TRACE(name);
    auto r = RunWithPassphrase({"age", "-p", "-o", Path(name + ".age"), Path(name)}, kPass);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto got = ReadStored(Path(name + ".age"), kPass);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == Content()) << "decoded content differs";
  }
}

}  // namespace
}  // namespace brevane::pipeline
