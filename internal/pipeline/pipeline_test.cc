/*
 * Tests the write chain, the readers, the name mapping, the counter and the codecs by checking
 * stored bytes, decoded bytes, counts, hashes and error texts. Most chain tests send content
 * through Store, which writes in uneven pieces and closes the chain, and bring it back through
 * Decode, which opens a reader, drains it and closes it. kCombos lists the compression and
 * passphrase pairs that the broader tests loop over, while Content supplies one large sample
 * shared by them all. Failure tests put a refusing destination, altered bytes or hand-built
 * headers in place of the normal ones. A source, destination or counter is declared before the
 * chain or decoder that uses it, so that it is destroyed later.
 */
#include "internal/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/pipeline/codecs.h"
#include "internal/pipeline/test_support.h"

namespace brevane::pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MemReader;

// Built on the first call and kept for the rest of the process, so tests can hold string_views
// into it without copying 24 MiB.
const std::string& Content() {
  static const std::string data = testing::SqlDumpGenerator(7).Take(24 << 20);
  return data;
}

// Computed in one call over the finished bytes, so it checks the hashes that the chain and
// HashingReader build up piece by piece. The two-digit format keeps leading zeros: byte 0x0a gives
// "0a", not "a".
std::string Sha256Hex(std::string_view s) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// Chain options for a test (designated initializers would leave fields unnamed).
ChainOptions Opt(std::string compression, std::string passphrase = "", int level = 0,
                 int threads = 0) {
  // The progress counters stay null; a test that wants them sets them on the returned options
  // before building the chain.
  ChainOptions o;
  o.compression = std::move(compression);
  o.passphrase = std::move(passphrase);
  o.level = level;
  o.threads = threads;
  return o;
}

// Writes content through a chain in writes of varied size.
std::string Store(std::string_view content, const ChainOptions& o, WriteChain** keep = nullptr,
                  std::unique_ptr<WriteChain>* owner = nullptr) {
  base::StringWriter dest;
  auto chain = NewWriteChain(dest, o);
  EXPECT_TRUE(chain.has_value()) << chain.error().Message();
  if (!chain) return "";
  // The fixed seed repeats the same write sizes for the same content length. Tests that compare
  // two stored files byte for byte therefore differ only in the options they pass.
  std::mt19937 rng(3);
  size_t pos = 0;
  while (pos < content.size()) {
    // Sizes run from 1 byte to 3 MiB, capped by what is left, so each pass makes progress. Empty
    // content skips the loop and the chain is closed without a single write.
    size_t n = std::min<size_t>(content.size() - pos, 1 + rng() % (3 << 20));
    // About one write in four is cut to at most 100 bytes, which mixes tiny writes with ones that
    // span several compressor blocks.
    if (rng() % 4 == 0) n = std::min<size_t>(n, 1 + rng() % 100);
    auto st = (*chain)->Write(base::AsBytes(content.substr(pos, n)));
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    pos += n;
  }
  // The destination is complete only once Close has flushed every stage, so the string must not be
  // taken before this.
  auto st = (*chain)->Close();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  // Moving the unique_ptr below does not move the chain itself, so this pointer stays valid when
  // owner is passed too. Without owner the chain is destroyed on return and the pointer must not
  // be used.
  if (keep) *keep = chain->get();
  if (owner) *owner = std::move(*chain);
  return std::move(dest.str);
}

// age-encrypts data at the given work factor.
std::string Encrypt(std::string_view data, std::string_view passphrase, int work_factor) {
  // Goes straight to the age writer because ChainOptions has no work factor; files from the chain
  // carry 16, as ExpectFormat checks.
  base::StringWriter dest;
  auto w = codec::NewAgeWriter(dest, passphrase, work_factor);
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->Write(base::AsBytes(data)).has_value());
  EXPECT_TRUE((*w)->Close().has_value());
  return std::move(dest.str);
}

// Reads a decoder to its end in reads of varied size.
base::Result<std::string> Drain(base::Reader& r) {
  std::string out;
  std::vector<std::byte> buf(1 << 20);
  std::mt19937 rng(5);
  for (;;) {
    // At least one byte is requested each time, so a count of 0 can only mean the end of the
    // stream and not an empty request.
    size_t want = 1 + rng() % buf.size();
    // A failed read returns its error and drops what was decoded so far, so callers never see
    // partial output as a result.
    auto n = BRV_TRY(r.Read(std::span(buf.data(), want)));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

base::Result<std::string> Decode(std::string_view stored, std::string_view compression,
                                 bool encrypted, std::string_view passphrase) {
  MemReader src(stored, 100000);
  // Open failures leave here and read failures come from Drain, so a caller sees both as one error
  // and cannot tell which step failed.
  auto d = BRV_TRY(NewReader(src, compression, encrypted, passphrase));
  // The outcome is held until after close, so the decoder is shut down on a read error as well as
  // at a normal end.
  auto out = Drain(*d.reader);
  d.close();
  return out;
}

// Pins two defaults that are easy to confuse: an empty compression means zstd and gives ".zst",
// while an unknown name such as "lz4" means no compression and adds nothing. Encryption adds
// ".age" in either case.
TEST(Names, Ext) {
  struct Case {
    std::string compression;
    bool encrypted;
    std::string want;
  } cases[] = {
      {"", false, ".zst"},      {"ZSTD", true, ".zst.age"}, {"zst", false, ".zst"},
      {"gz", false, ".gz"},     {"GZip", true, ".gz.age"},  {"none", true, ".age"},
      {"none", false, ""},      {"lz4", false, ""},         {"lz4", true, ".age"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ext(c.compression, c.encrypted), c.want) << c.compression << " " << c.encrypted;
  }
}

// Only a final ".age" counts. "DB.SQL.ZST.AGE" loses ".AGE" and then ends in ".ZST", giving
// encrypted zstd, but "x.age.zst" is plain zstd. A bare "age" has no dot and so is not an
// extension.
TEST(Names, DetectFromNameAndCompressionKind) {
  struct Case {
    std::string name;
    std::string compression;
    bool encrypted;
  } cases[] = {
      {"DB.SQL.ZST.AGE", "zstd", true}, {"x.age", "none", true},   {"x.gz.age", "gzip", true},
      {"x.tar", "none", false},         {"db.sql.zst", "zstd", false}, {"a.GZ", "gzip", false},
      {"x.age.zst", "zstd", false},     {"age", "none", false},     {"", "none", false},
  };
  for (const auto& c : cases) {
    Detected d = DetectFromName(c.name);
    EXPECT_EQ(d.compression, c.compression) << c.name;
    EXPECT_EQ(d.encrypted, c.encrypted) << c.name;
  }
  for (auto [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"", "zstd"}, {"ZST", "zstd"}, {"zstd", "zstd"}, {"gz", "gzip"}, {"GZIP", "gzip"},
           {"none", "none"}, {"lz4", "none"}, {"xz", "none"}}) {
    EXPECT_EQ(CompressionKindOf(name), kind) << name;
  }
}

// The sum is 5 bytes from the write, 10 added directly and 4 × 100000 from the threads, 400015 in
// all. A lost update would leave it lower; the joins make every addition visible to the last read.
TEST(Counter, CountsWritesAndAddsFromManyThreads) {
  Counter c;
  EXPECT_EQ(Counter::N(nullptr), 0);
  ASSERT_TRUE(c.Write(base::AsBytes("hello")).has_value());
  c.Add(10);
  EXPECT_EQ(c.N(), 15);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100000; ++j) c.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(Counter::N(&c), 400015);
}

// The expected value is the published SHA-256 of "abc", so the test does not depend on another
// hashing routine being right. The reader's own count and the extra counter must both reach 3.
TEST(HashingReader, HashesAndCountsWhatPasses) {
  MemReader src("abc", 1);
  Counter extra;
  HashingReader h(&src, &extra);
  auto out = Drain(h);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "abc");
  EXPECT_EQ(h.n, 3);
  EXPECT_EQ(extra.N(), 3);
  EXPECT_EQ(h.SHA256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Compares against a second implementation over unusual shapes as well: empty inputs, non-ASCII
// passphrase bytes, an r of 3, and a 17-byte output that is shorter than one SHA-256 digest.
TEST(Scrypt, AgreesWithOpenSsl) {
  struct Case {
    std::string pass, salt;
    int log2_n, r, p;
    size_t len;
  } cases[] = {
      {"", "", 4, 1, 1, 64},                        // RFC 7914's first vector
      {"password", "NaCl", 10, 8, 16, 64},          // its second
      {"pässwörd", "age-encryption.org/v1/scrypt0123456789abcdef", 14, 8, 1, 32},
      {"x", "y", 1, 3, 2, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass + "/" + std::to_string(c.log2_n));
    std::vector<uint8_t> ours(c.len), theirs(c.len);
    std::vector<uint8_t> salt(c.salt.begin(), c.salt.end());
    ASSERT_TRUE(codec::Scrypt(c.pass, salt, c.log2_n, c.r, c.p, ours).has_value());
    // OpenSSL takes N itself where the codec takes its base-2 logarithm, so 14 becomes 16384 here.
    // The 0 selects OpenSSL's default memory limit, which the largest case, about 16 MiB, stays
    // under.
    ASSERT_EQ(EVP_PBE_scrypt(c.pass.data(), c.pass.size(), salt.data(), salt.size(),
                             uint64_t{1} << c.log2_n, c.r, c.p, 0, theirs.data(), theirs.size()),
              1);
    EXPECT_EQ(ours, theirs);
  }
}

struct Combo {
  std::string compression;
  std::string passphrase;
};
// Plain "none" is the one entry with neither a compressor nor an encryptor. Several tests exempt
// it because it has no header, no checksum and no stage that holds data back.
const Combo kCombos[] = {{"zstd", ""}, {"gzip", ""}, {"none", ""},
                         {"zstd", "correct horse"}, {"gzip", "correct horse"}, {"none", "pässwörd"}};

std::string ComboName(const Combo& c) {
  return c.compression + (c.passphrase.empty() ? "" : "+age");
}

// What a stored file must start with for its chain.
void ExpectFormat(const std::string& stored, const Combo& c) {
  // Encryption is the outer layer, so an encrypted file shows only its age header and the
  // compression inside cannot be checked here. Plain "none" has no format to check.
  if (!c.passphrase.empty()) {
    EXPECT_THAT(stored, StartsWith("age-encryption.org/v1\n-> scrypt "));
    // The version line takes 21 characters and a newline, so searching from 22 finds the end of
    // the scrypt line. Its last three characters include the space, which rules out a longer
    // number that merely ends in 16.
    auto line_end = stored.find('\n', 22);
    EXPECT_EQ(stored.substr(line_end - 3, 3), " 16") << "work factor";
  } else if (c.compression == "zstd") {
    // The length is passed explicitly so that exactly the four bytes of the zstd frame magic are
    // compared.
    EXPECT_EQ(stored.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
  } else if (c.compression == "gzip") {
    EXPECT_EQ(stored.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  }
}

TEST(Chain, RoundTripsEveryCombinationWithHashesAndCounts) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(ComboName(c));
    // Both counters are declared ahead of the chain, which is given pointers to them, so they
    // outlive it.
    Counter raw, out;
    ChainOptions o = Opt(c.compression, c.passphrase, 0, 4);
    o.raw_progress = &raw;
    o.out_progress = &out;
    std::unique_ptr<WriteChain> chain;
    std::string stored = Store(Content(), o, nullptr, &chain);
    ASSERT_TRUE(chain);
    ExpectFormat(stored, c);
    EXPECT_EQ(chain->RawBytes(), static_cast<int64_t>(Content().size()));
    EXPECT_EQ(raw.N(), chain->RawBytes());
    EXPECT_EQ(chain->OutBytes(), static_cast<int64_t>(stored.size()));
    EXPECT_EQ(out.N(), chain->OutBytes());
    EXPECT_EQ(chain->SHA256(), Sha256Hex(stored));
    if (c.compression != "none") {
      // Catches a chain that produces a valid stream but hardly compresses, which the round trip
      // alone would not show.
      EXPECT_LT(stored.size(), Content().size() / 3);
    }

    // Read back the way a restore does: hashing the stored bytes under the decoder.
    MemReader src(stored, 70000);
    Counter read_count;
    // Sits below the decoder, so it sees stored bytes and not content. That makes its hash
    // comparable with the one the chain reported when writing.
    HashingReader hr(&src, &read_count);
    auto d = NewReader(hr, c.compression, !c.passphrase.empty(), c.passphrase);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    auto decoded = Drain(*d->reader);
    d->close();
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_TRUE(*decoded == Content()) << "decoded content differs";
    // Requires the decoder to read its source right to the end, trailers included. If it stopped
    // once the content was complete, this count and the hash below would fall short.
    EXPECT_EQ(hr.n, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(read_count.N(), hr.n);
    EXPECT_EQ(hr.SHA256(), chain->SHA256());
  }
}

// With neither stage in place the raw and stored counts must agree and the hash of the stored file
// is the hash of the content.
TEST(Chain, NoneWithoutPassphraseStoresTheBytesUnchanged) {
  WriteChain* chain = nullptr;
  std::unique_ptr<WriteChain> owner;
  std::string stored = Store(Content(), Opt("none"), &chain, &owner);
  EXPECT_TRUE(stored == Content());
  EXPECT_EQ(owner->OutBytes(), owner->RawBytes());
  EXPECT_EQ(owner->SHA256(), Sha256Hex(Content()));
}

TEST(Chain, EmptyContentDecodesToEmpty) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(ComboName(c));
    std::unique_ptr<WriteChain> chain;
    std::string stored = Store("", Opt(c.compression, c.passphrase), nullptr, &chain);
    EXPECT_EQ(chain->RawBytes(), 0);
    EXPECT_EQ(chain->OutBytes(), static_cast<int64_t>(stored.size()));
    EXPECT_EQ(chain->SHA256(), Sha256Hex(stored));
    // A compressor or encryptor must still write its framing for empty content; only plain "none"
    // may leave a zero-length file, and that must decode to empty as well.
    if (c.compression != "none" || !c.passphrase.empty()) {
      EXPECT_FALSE(stored.empty());
    }
    auto decoded = Decode(stored, c.compression, !c.passphrase.empty(), c.passphrase);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(*decoded, "");
  }
}

TEST(Chain, ClosesOnceAndRefusesWritesAfterClose) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(ComboName(c));
    base::StringWriter dest;
    auto chain = NewWriteChain(dest, Opt(c.compression, c.passphrase));
    ASSERT_TRUE(chain.has_value());
    ASSERT_TRUE((*chain)->Write(base::AsBytes("INSERT INTO t VALUES (1);\n")).has_value());
    ASSERT_TRUE((*chain)->Close().has_value());
    // Size and hash are recorded after the first Close, so that a second Close or a refused write
    // which still emitted bytes would show up.
    const size_t size = dest.str.size();
    const std::string sha = (*chain)->SHA256();
    EXPECT_TRUE((*chain)->Close().has_value());
    auto st = (*chain)->Write(base::AsBytes("more"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "write to closed chain");
    EXPECT_EQ(dest.str.size(), size);
    EXPECT_EQ((*chain)->SHA256(), sha);
    // The statement is 26 bytes long. Counting the refused "more" would give 30.
    EXPECT_EQ((*chain)->RawBytes(), 26);
  }
}

// A destination that takes `limit` bytes and then refuses.
class FullDisk final : public base::Writer {
 public:
  explicit FullDisk(size_t limit) : limit_(limit) {}
  base::Status Write(std::span<const std::byte> data) override {
    // A write that would cross the limit is refused whole and leaves taken unchanged. With a limit
    // of 100000 and 90000 taken, 20000 bytes fail but a later 5000 would be accepted, so the chain
    // itself has to stop after the first refusal.
    if (taken + data.size() > limit_) return base::Fail(base::ErrorKind::kIo, "write /backup/x: no space left on device");
    taken += data.size();
    return base::Ok();
  }
  // Read by the test only after Close has returned, since the chain's output thread may be writing
  // until then.
  size_t taken = 0;

 private:
  size_t limit_;
};

TEST(Chain, DestinationErrorComesBackAndNothingMoreIsCounted) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(ComboName(c));
    FullDisk dest(100000);
    Counter out;
    ChainOptions o = Opt(c.compression, c.passphrase, 0, 3);
    o.out_progress = &out;
    auto chain = NewWriteChain(dest, o);
    ASSERT_TRUE(chain.has_value());
    base::Status failed;
    std::string_view content = Content();
    // Stops at the first refused write. With stages in between, a refusal may reach the caller
    // only on a later write, or not before Close.
    for (size_t pos = 0; pos < content.size() && failed.has_value(); pos += 1 << 20) {
      failed = (*chain)->Write(base::AsBytes(content.substr(pos, 1 << 20)));
    }
    auto closed = (*chain)->Close();
    // The refusal surfaces from a write or, for data still held by a stage, from Close.
    base::Status first = failed.has_value() ? closed : failed;
    ASSERT_FALSE(first.has_value());
    EXPECT_THAT(first.error().Message(), HasSubstr("no space left on device"));
    // Plain "none" is exempt: its first 1 MiB write already exceeds the limit and fails directly,
    // and Close then has no stage with a failure to repeat.
    if (!failed.has_value() && (c.compression != "none" || !c.passphrase.empty())) {
      EXPECT_FALSE(closed.has_value()) << "a stage must report its failure again on close";
    }
    // Bytes may be counted only once the destination has accepted them. Counting before the write
    // would include the refused block and exceed taken.
    EXPECT_EQ((*chain)->OutBytes(), static_cast<int64_t>(dest.taken));
    EXPECT_EQ(out.N(), static_cast<int64_t>(dest.taken));
    EXPECT_TRUE((*chain)->Close().has_value()) << "second close";
  }
}

TEST(Chain, DroppedWithoutCloseStopsItsThreads) {
  for (const auto& c : kCombos) {
    SCOPED_TRACE(ComboName(c));
    base::StringWriter dest;
    auto chain = NewWriteChain(dest, Opt(c.compression, c.passphrase, 0, 4));
    ASSERT_TRUE(chain.has_value());
    std::string_view content = Content();
    // Ten writes of 1 MiB, under half the content, so the compressors and the hand-off have work
    // in progress when the chain is dropped.
    for (size_t pos = 0; pos < (10u << 20); pos += 1 << 20) {
      ASSERT_TRUE((*chain)->Write(base::AsBytes(content.substr(pos, 1 << 20))).has_value());
    }
    chain->reset();  // an aborted file: must neither hang nor write after it is gone
    const size_t size = dest.str.size();
    EXPECT_LT(size, content.size());
    // Gives a thread that outlived the chain a chance to run and change the size before the second
    // look.
    std::this_thread::yield();
    EXPECT_EQ(dest.str.size(), size);
  }
}

// The threads of this process now.
int ProcessThreads() {
  // Linux lists one directory per thread of the process there, the calling one included. The
  // figure is a snapshot, so only differences between two calls are meaningful.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A chain without a thread count sizes its compressor by the processors it may run on, not by the
// host's: under a mask of one processor it adds its hand-off thread and one worker, where the
// host's count would start a worker for each of the host's processors.
TEST(Chain, ByDefaultStartsAsManyCompressionWorkersAsTheProcessorsItMayRunOn) {
  const std::string_view content = Content();
  for (const char* compression : {"zstd", "gzip"}) {
    SCOPED_TRACE(compression);
    int before = 0, during = 0;
    // The mask is set on a separate thread because it applies to the calling thread and is
    // inherited by threads started from it. The main thread keeps its own mask for the tests that
    // follow.
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
      // Picks a processor from the current mask, since processor 0 may not be among those this
      // process is allowed to use.
      int first = 0;
      while (!CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
      // Counted from inside the new thread, so that thread is in both figures and cancels out of
      // the difference.
      before = ProcessThreads();
      base::StringWriter dest;
      auto chain = NewWriteChain(dest, Opt(compression));
      ASSERT_TRUE(chain.has_value()) << chain.error().Message();
      // Enough for the compressor to have started its workers.
      ASSERT_TRUE((*chain)->Write(base::AsBytes(content.substr(0, 12 << 20))).has_value());
      during = ProcessThreads();
      ASSERT_TRUE((*chain)->Close().has_value());
    });
    // The counts are plain ints, so they may be read only after the join. A failed assertion
    // inside the lambda leaves just the lambda; if that happens before counting, both stay 0 and
    // the lower bound below fails too.
    t.join();
    EXPECT_GE(during - before, 1);
    EXPECT_LE(during - before, 2) << "threads before " << before << ", with the chain " << during;
  }
}

TEST(Chain, ZstdLevelsFallIntoFourClasses) {
  const std::string_view content = std::string_view(Content()).substr(0, 6 << 20);
  auto at = [&](int level) {
    return Store(content, Opt("zstd", "", level, 2));
  };
  const std::string fastest = at(1), def = at(0), better = at(3), best = at(7);
  // Out-of-range levels are clamped by class and never rejected: -4 behaves like 2, and 100
  // behaves like 4.
  EXPECT_TRUE(at(-4) == def && at(2) == def) << "0 or less and 2 use the default class";
  EXPECT_TRUE(at(4) == best && at(100) == best) << "4 and above use the best class";
  EXPECT_TRUE(fastest != def && def != better && better != best && fastest != best);
  // Only the fastest, default and best sizes are ordered; the class between default and best is
  // merely required to differ from both.
  EXPECT_GT(fastest.size(), def.size());
  EXPECT_GT(def.size(), best.size());
  // The classes are libzstd's levels 1, 3, 7 and 11 (its output does not depend on the number of
  // workers).
  EXPECT_TRUE(Store(content, Opt("zstd", "", 3, 5)) == better);
  EXPECT_EQ(codec::ZstdLevel(1), 1);
  EXPECT_EQ(codec::ZstdLevel(3), 7);
  EXPECT_EQ(codec::ZstdLevel(4), 11);
}

TEST(Chain, GzipLevelsAndThreadsDoNotChangeTheStreamBeyondTheLevel) {
  const std::string_view content = std::string_view(Content()).substr(0, 9 << 20);
  auto at = [&](int level, int threads) {
    return Store(content, Opt("gzip", "", level, threads));
  };
  // Serves as the reference for the equalities below. They compare whole files, so header fields
  // such as the modification time must not vary from one run to the next.
  const std::string six = at(6, 4);
  EXPECT_TRUE(at(0, 4) == six) << "level 0 means 6";
  // Above the range gzip falls back to its default, whereas a zstd level above its range selects
  // the best class.
  EXPECT_TRUE(at(10, 4) == six) << "level 10 means 6";
  EXPECT_TRUE(at(-1, 4) == six);
  // Blocks are cut and joined the same whatever the number of workers.
  EXPECT_TRUE(at(6, 1) == six);
  EXPECT_TRUE(at(6, 8) == six);
  const std::string one = at(1, 4), nine = at(9, 4);
  EXPECT_GT(one.size(), six.size());
  // Equality is allowed because the highest level need not find anything better than level 6 does.
  EXPECT_LE(nine.size(), six.size());
  // XFL is the ninth byte of a gzip header, after the two magic bytes, method, flags and four time
  // bytes. The gzip format uses 4 for the fastest setting and 2 for the strongest.
  EXPECT_EQ(static_cast<uint8_t>(one[8]), 4) << "XFL of the fastest level";
  EXPECT_EQ(static_cast<uint8_t>(nine[8]), 2) << "XFL of the best level";
}

TEST(Reader, EncryptedWithoutPassphraseFailsBeforeReading) {
  std::string stored = Store("secret rows", Opt("zstd", "p"));
  MemReader src(stored);
  auto d = NewReader(src, "zstd", true, "");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "the backup is encrypted but no passphrase is available");
  // The missing passphrase must be noticed before the source is touched, so a caller loses no
  // stream position by trying.
  EXPECT_EQ(src.reads, 0);
}

// The passphrase is checked against the key wrapped in the age header, so a wrong one fails while
// opening, before the gzip layer is reached.
TEST(Reader, WrongPassphraseFailsAtOpen) {
  std::string stored = Store("secret rows", Opt("gzip", "right"));
  MemReader src(stored);
  auto d = NewReader(src, "gzip", true, "wrong");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "decryption failed (wrong passphrase?): age: incorrect passphrase");
}

// Damage anywhere in a stored file must fail the decoding, at open or on a read, with a message
// that says so; it must never decode to other content silently.
TEST(Reader, TruncatedOrFlippedFilesFailClearly) {
  const std::string_view content = std::string_view(Content()).substr(0, 3 << 20);
  for (const auto& c : kCombos) {
    if (c.compression == "none" && c.passphrase.empty()) continue;  // nothing to check against
    SCOPED_TRACE(ComboName(c));
    // Encrypted at a low work factor to keep the many decryptions quick; the format is the same.
    std::string stored = Store(content, Opt(c.compression, "", 0, 2));
    // Every damaged copy that gets as far as key derivation pays for scrypt again. Factor 10 means
    // 1024 rounds against 65536 at the chain's 16, a 64th of the work.
    if (!c.passphrase.empty()) stored = Encrypt(stored, c.passphrase, 10);
    const size_t n = stored.size();
    struct Damage {
      std::string what;
      std::string bytes;
    };
    std::vector<Damage> damages;
    // The cuts fall near the start, in the middle and close to the end. 65536 + 16 is a full age
    // chunk with its tag, and the last two reach into a closing tag or checksum.
    for (size_t cut : {size_t(20), size_t(150), n / 2, n - 65536 - 16, n - 17, n - 1}) {
      // The subtractions are unsigned, so for a file shorter than 65552 bytes that cut wraps to a
      // huge value and is skipped here.
      if (cut < n) damages.push_back({fmt::format("truncated to {}", cut), stored.substr(0, cut)});
    }
    damages.push_back({"truncated to nothing", ""});
    // In an encrypted file byte 60 lies in the wrapped key: 22 bytes of version line, 10 of "->
    // scrypt ", 22 of salt, then " 10" and a newline put the key line at 58.
    for (size_t at : {size_t(60), n / 3, n / 2, n - 40, n - 2}) {
      std::string s = stored;
      // Flipping one bit guarantees that the byte really changes, which overwriting it with a
      // fixed value would not.
      s[at] = static_cast<char>(s[at] ^ 0x10);
      damages.push_back({fmt::format("byte {} flipped", at), s});
    }
    for (const auto& dmg : damages) {
      SCOPED_TRACE(dmg.what);
      auto decoded = Decode(dmg.bytes, c.compression, !c.passphrase.empty(), c.passphrase);
      ASSERT_FALSE(decoded.has_value()) << "damage went unnoticed";
      const std::string msg = decoded.error().Message();
      // Several wordings are accepted because the position of the damage decides which layer
      // notices it first.
      EXPECT_THAT(msg, ::testing::AnyOf(HasSubstr("damaged"), HasSubstr("truncated"),
                                        HasSubstr("decryption failed"), HasSubstr("header")))
          << msg;
    }
  }
}

// Builds an age header by hand (the work factor is only read, never computed).
std::string HandHeader(std::string_view stanzas) {
  // The closing line is the same whatever stanzas are given, so each refusal expected below has to
  // come from the stanzas and not from that line.
  return "age-encryption.org/v1\n" + std::string(stanzas) +
         "--- ZnJvZ3Nmcm9nc2Zyb2dzZnJvZ3Nmcm9nc2Zyb2dzZnI\n" + std::string(40, 'x');
}

TEST(Reader, RefusesHeadersItMustNotTry) {
  // age writes base64 without padding, so 16 bytes take 22 characters and 32 bytes take 43. The
  // same salt with "==" added is one of the refused cases.
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";  // 16 bytes
  const std::string body = "Ym9keWJvZHlib2R5Ym9keWJvZHlib2R5Ym9keWJvZHk";  // 32 bytes
  // Each header breaks one rule. A factor of 23 sits just past the limit, and "018" would be an
  // acceptable 18 if leading zeros were let through. The 2 MiB line without a newline makes sure
  // the header search gives up instead of buffering without end.
  struct Case {
    std::string what;
    std::string file;
    std::string want;
  } cases[] = {
      {"work factor above the limit", HandHeader("-> scrypt " + salt + " 23\n" + body + "\n"),
       "scrypt work factor 23 is above the limit of 22"},
      {"huge work factor", HandHeader("-> scrypt " + salt + " 64\n" + body + "\n"),
       "above the limit of 22"},
      {"leading zero", HandHeader("-> scrypt " + salt + " 018\n" + body + "\n"), "malformed scrypt work factor"},
      {"scrypt beside another stanza",
       HandHeader("-> X25519 " + body + "\n" + body + "\n-> scrypt " + salt + " 10\n" + body + "\n"),
       "an scrypt stanza must be the only stanza"},
      {"no passphrase recipient", HandHeader("-> X25519 " + body + "\n" + body + "\n"),
       "not encrypted with a passphrase"},
      {"short salt", HandHeader("-> scrypt c2FsdA 10\n" + body + "\n"), "malformed scrypt salt"},
      {"padded base64", HandHeader("-> scrypt " + salt + "== 10\n" + body + "\n"), "malformed scrypt salt"},
      {"other version", "age-encryption.org/v2\n-> scrypt x 10\n", "unsupported age version"},
      {"armored", "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n", "ASCII-armored"},
      {"not age at all", "INSERT INTO t VALUES (1);\n", "not an age file"},
      {"header cut short", "age-encryption.org/v1\n-> scrypt " + salt, "the file ends inside the header"},
      {"endless header line", std::string(2 << 20, 'a'), "header too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemReader src(c.file);
    // The passphrase is not empty, so the missing-passphrase check cannot fire first and hide the
    // header error.
    auto d = NewReader(src, "none", true, "pass");
    ASSERT_FALSE(d.has_value());
    EXPECT_THAT(d.error().Message(), StartsWith("decryption failed (wrong passphrase?): age header: "));
    EXPECT_THAT(d.error().Message(), HasSubstr(c.want));
  }
}

// gzip members and zstd frames may legally follow one another in a file, so the decoder must go on
// after the first one ends instead of reporting the end of the content.
TEST(Reader, ConcatenatedStreamsDecodeAsOne) {
  const std::string a = "first part;\n", b = std::string(Content()).substr(0, 2 << 20);
  for (std::string kind : {"zstd", "gzip"}) {
    SCOPED_TRACE(kind);
    std::string both = Store(a, Opt(kind)) + Store(b, Opt(kind));
    auto decoded = Decode(both, kind, false, "");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_TRUE(*decoded == a + b);
    // Bytes after a complete stream that do not start another one must be an error; ignoring them
    // would pass off a damaged file as good.
    auto junk = Decode(Store(a, Opt(kind)) + "trailing junk", kind, false, "");
    ASSERT_FALSE(junk.has_value()) << "trailing junk accepted";
    EXPECT_THAT(junk.error().Message(), HasSubstr("damaged"));
  }
}

TEST(Reader, NotCompressedAsNamedFailsClearly) {
  MemReader src("INSERT INTO t VALUES (1);\n");
  auto gz = NewReader(src, "gz", false, "");
  ASSERT_FALSE(gz.has_value()) << "gzip header must be checked at open";
  EXPECT_THAT(gz.error().Message(), HasSubstr("gzip: invalid header"));
  // Uses a fresh source because the gzip attempt has already consumed bytes from src. The empty
  // name selects zstd, and the failure may come at open or on the first read.
  auto zs = Decode("INSERT INTO t VALUES (1);\n", "", false, "");
  ASSERT_FALSE(zs.has_value());
  EXPECT_THAT(zs.error().Message(), HasSubstr("zstd: "));
}

TEST(Reader, ZstdCloseFreesTheDecoder) {
  const std::string stored = Store(std::string_view(Content()).substr(0, 4 << 20), Opt("zstd"));
  MemReader src(stored);
  auto d = NewReader(src, "zst", false, "");
  ASSERT_TRUE(d.has_value());
  // A hundred bytes out of 4 MiB leave the decoder in the middle of its stream when it is closed.
  std::vector<std::byte> buf(100);
  ASSERT_TRUE(d->reader->Read(buf).has_value());
  d->close();
  auto after = d->reader->Read(buf);
  // A read after close must fail and not return 0, which a caller would take for a normal end of
  // the content.
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().Message(), HasSubstr("closed"));
  d->close();
}

TEST(Reader, GzipCloseStopsTheReadAhead) {
  const std::string stored = Store(Content(), Opt("gzip"));
  MemReader src(stored, 4096);
  auto d = NewReader(src, "gzip", false, "");
  ASSERT_TRUE(d.has_value());
  std::vector<std::byte> buf(100);
  ASSERT_TRUE(d->reader->Read(buf).has_value());
  d->close();
  // The read-ahead thread uses src as well, so its count can be sampled only after close has
  // stopped that thread.
  const int reads = src.reads;
  EXPECT_LT(src.pos(), stored.size()) << "the read-ahead must stay bounded";
  auto after = d->reader->Read(buf);
  EXPECT_FALSE(after.has_value());
  EXPECT_EQ(src.reads, reads) << "no source reads after close";
  d->close();  // again: harmless
  // A decoder dropped without close stops as well.
  MemReader src2(stored, 4096);
  auto d2 = NewReader(src2, "gzip", false, "");
  ASSERT_TRUE(d2.has_value());
  // The reader goes first and close is called afterwards, so close must cope with a reader that no
  // longer exists.
  d2->reader.reset();
  d2->close();
}

TEST(Reader, ZstdFrameThatDeclaresMoreThanItHoldsIsDamagedWhateverTheReadSize) {
  // One frame that declares 64 bytes of content, holds an empty last block and a checksum that is
  // right for no bytes at all: libzstd refuses it only when the output takes the frame at once.
  const std::string frame("\x28\xb5\x2f\xfd\x24\x40\x01\x00\x00\x99\xe9\xd8\x51", 13);
  // Sizes 1 and 8 are below the declared 64 bytes, while 100 and 65536 can take the whole frame at
  // once, so both ways through the decoder are covered.
  for (size_t read_size : {1, 8, 100, 1 << 16}) {
    SCOPED_TRACE(read_size);
    MemReader src(frame);
    auto d = NewReader(src, "zst", false, "");
    ASSERT_TRUE(d.has_value());
    std::vector<std::byte> buf(read_size);
    base::Result<size_t> n;
    // Ends on an error or on a count of 0. Ending on 0 would mean the short frame was accepted,
    // and the assertion below rejects that.
    do {
      n = d->reader->Read(buf);
    } while (n.has_value() && *n > 0);
    ASSERT_FALSE(n.has_value()) << "a frame short of its declared size was read as good";
    EXPECT_THAT(n.error().Message(), HasSubstr("the file is damaged"));
    d->close();
  }
}

}  // namespace
}  // namespace brevane::pipeline
