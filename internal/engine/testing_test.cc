/*
 * Exercises the folder sink, the folder source and the in-memory log host with real files and real
 * threads. Content makes repeatable text, WriteAll feeds it to a sink in pieces, and Decode or a
 * DirSource reads it back for comparison. The sha256sum and zstd programs serve as independent
 * judges of hashes and stored format, so they must be installed. Source tests first write through
 * a DirSink, then damage a file, change its record or use another passphrase to provoke each
 * failure.
 */
#include "internal/engine/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/io.h"
#include "internal/tasklog/tasklog.h"
#include "tests/testutil.h"

namespace brevane::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Deterministic dump-like text of about n bytes.
std::string Content(size_t n, int seed = 1) {
  // The seed appears in each line, so texts with different seeds differ. The same n and seed give
  // the same bytes, which lets a test rebuild the expected text later.
  std::string s;
  // The last line may run past n before it is cut, hence the spare 100 bytes.
  s.reserve(n + 100);
  for (int i = 0; s.size() < n; ++i) {
    // The row number jumps about yet is repeatable: i = 1 gives 7919, and i = 2 gives 15838 %
    // 10007 = 5831.
    s += fmt::format("INSERT INTO t{} VALUES ({},'row {} of seed {}');\n", seed, i, i * 7919 % 10007, seed);
  }
  s.resize(n);
  return s;
}

// Output of a shell command (a real tool), or empty when it fails.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output of a failed command is thrown away, so a test comparing it with real content fails
  // instead of matching half a result.
  if (pclose(p) != 0) return "";
  return out;
}

// The tool prints 64 hex digits before the file name. If it fails, the result is empty and matches
// no recorded hash.
std::string Sha256sum(const fs::path& p) { return Shell("sha256sum '" + p.string() + "'").substr(0, 64); }

base::Status WriteAll(base::WriteCloser& w, std::string_view data, size_t chunk = 100000) {
  // substr shortens the last piece by itself, and the first failed write ends the loop.
  for (size_t off = 0; off < data.size(); off += chunk) {
    BRV_TRY(base::WriteString(w, data.substr(off, chunk)));
  }
  return base::Ok();
}

// Decodes a stored file with the chain's reader.
std::string Decode(const fs::path& p, const std::string& passphrase) {
  auto file = base::FileReader::Open(p.string());
  EXPECT_TRUE(file.has_value());
  // ASSERT macros cannot be used in a function that returns a value, so the failure is noted by
  // EXPECT and an empty string is returned.
  if (!file) return "";
  auto d = pipeline::DetectFromName(p.filename().string());
  auto dec = pipeline::NewReader(**file, d.compression, d.encrypted, passphrase);
  EXPECT_TRUE(dec.has_value()) << dec.error().Message();
  if (!dec) return "";
  auto all = base::ReadAll(*dec->reader, 256 << 20);
  // The decoder reads from the file, so it is closed while the file is still open.
  dec->close();
  EXPECT_TRUE(all.has_value());
  return all.value_or("");
}

pipeline::ChainOptions Chain(std::string compression, std::string passphrase = "") {
  pipeline::ChainOptions o;
  o.compression = std::move(compression);
  o.passphrase = std::move(passphrase);
  o.threads = 2;
  return o;
}

FileOpts Opts(std::string kind, std::string database = "", bool compress = true) {
  FileOpts o;
  o.kind = std::move(kind);
  o.database = std::move(database);
  o.compress = compress;
  return o;
}

TEST(DirSinkTest, WritesThroughZstdAndAgeAndRecordsEachFile) {
  testutil::TempDir dir;
  // Two counters, for the bytes before and after the chain. Both files share them, so the sums are
  // checked at the end.
  pipeline::Counter raw, out;
  auto chain = Chain("zstd", "correct horse");
  chain.raw_progress = &raw;
  chain.out_progress = &out;
  DirSink sink(dir.str(), chain);
  // 3 << 20 is 3145728 bytes, three times the 1 MiB buffer, so data must reach the file before
  // Close.
  const std::string shop = Content(3 << 20, 1);  // larger than the file buffer
  const std::string users = Content(1000, 2);

  auto f1 = sink.Create("shop.sql", Opts("sql", "shop"));
  ASSERT_TRUE(f1.has_value()) << f1.error().Message();
  ASSERT_TRUE(WriteAll(**f1, shop).has_value());
  // This file is ended through Finish with a success, the next by a direct Close; both must leave
  // a record.
  ASSERT_TRUE(Finish(**f1, base::Ok()).has_value());
  auto f2 = sink.Create("_users.sql", Opts("users"));
  ASSERT_TRUE(f2.has_value());
  // Pieces of 7 bytes make 143 writes, the last of 6 bytes, to show that the size of a write does
  // not matter.
  ASSERT_TRUE(WriteAll(**f2, users, 7).has_value());
  ASSERT_TRUE((*f2)->Close().has_value());

  auto files = sink.Files();
  ASSERT_EQ(files.size(), 2u);
  // Records come in closing order, so shop is first.
  const std::vector<std::pair<std::string, const std::string*>> want = {{"shop.sql.zst.age", &shop},
                                                                        {"_users.sql.zst.age", &users}};
  int64_t stored_total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    fs::path p = dir / f.name;
    EXPECT_EQ(f.name, want[i].first);
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(f.size, static_cast<int64_t>(fs::file_size(p)));
    // Hashed by another program over the file on disk, so an error in the chain's own hashing
    // would show.
    EXPECT_EQ(f.sha256, Sha256sum(p)) << "SHA-256 of the stored bytes";
    EXPECT_EQ(f.raw_size, static_cast<int64_t>(want[i].second->size()));
    EXPECT_EQ(Decode(p, "correct horse"), *want[i].second);
    stored_total += f.size;
    // umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The mask of the process still applies: with 077 the expected mode is 0600, with 022 it stays
    // 0640.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, static_cast<fs::perms>(0640 & ~mask));
  }
  EXPECT_EQ(files[0].kind, "sql");
  EXPECT_EQ(files[0].database, "shop");
  EXPECT_EQ(files[1].kind, "users");
  EXPECT_EQ(files[1].database, "");
  EXPECT_LT(files[0].size, files[0].raw_size) << "compressed";
  EXPECT_EQ(raw.N(), static_cast<int64_t>(shop.size() + users.size()));
  EXPECT_EQ(out.N(), stored_total);
}

TEST(DirSinkTest, StoredNamesFollowTheChain) {
  struct Case {
    std::string compression;
    std::string passphrase;
    bool compress;
    std::string stored;
  };
  // Besides the plain cases, the table holds an empty compression, which acts as zstd, upper-case
  // GZIP, and lz4, which is stored uncompressed. With compress off, the passphrase still adds
  // .age.
  const std::vector<Case> cases = {
      {"zstd", "", true, "x.sql.zst"}, {"", "", true, "x.sql.zst"}, {"GZIP", "", true, "x.sql.gz"},
      {"none", "", true, "x.sql"},     {"lz4", "", true, "x.sql"},  {"gzip", "pw-1", false, "x.sql.age"},
      {"zstd", "", false, "x.sql"},
  };
  const std::string content = Content(200000);
  for (const auto& c : cases) {
    // A new folder for each case, as they all use the name x.sql.
    testutil::TempDir dir;
    DirSink sink(dir.str(), Chain(c.compression, c.passphrase));
    auto f = sink.Create("x.sql", Opts("sql", "", c.compress));
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(WriteAll(**f, content).has_value());
    ASSERT_TRUE((*f)->Close().has_value());
    ASSERT_EQ(sink.Files().size(), 1u);
    EXPECT_EQ(sink.Files()[0].name, c.stored) << c.compression << " " << c.compress;
    EXPECT_EQ(Decode(dir / c.stored, c.passphrase), content) << c.stored;
    // With neither compression nor encryption the file must equal the input byte for byte.
    if (c.stored == "x.sql") {
      EXPECT_EQ(testutil::ReadFile(dir / c.stored), content) << "no stage: the bytes are stored as they are";
      EXPECT_EQ(sink.Files()[0].size, sink.Files()[0].raw_size);
    }
  }
  // The standard tools read what the sink stored.
  testutil::TempDir dir;
  DirSink sink(dir.str(), Chain("zstd"));
  auto f = sink.Create("t.sql", Opts("sql"));
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(WriteAll(**f, content).has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  // Checks against the zstd program, as Decode would not notice a format that just this chain
  // understands.
  EXPECT_EQ(Shell("zstd -dcq '" + (dir / "t.sql.zst").string() + "'"), content);
}

TEST(DirSinkTest, AbortDeletesThePartialFileAndRecordsNothing) {
  testutil::TempDir dir;
  DirSink sink(dir.str(), Chain("zstd"));
  auto f = sink.Create("db.sql", Opts("sql", "db"));
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(WriteAll(**f, Content(2 << 20)).has_value());
  // The file is on disk from Create on, which makes its absence after the abort meaningful.
  ASSERT_TRUE(fs::exists(dir / "db.sql.zst"));

  base::Error cause(base::ErrorKind::kToolFailed, "mysqldump: exit status 2: access denied");
  // Handed a failure, Finish aborts the file and gives the same failure back.
  auto st = Finish(**f, base::Fail(cause));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), cause.Message()) << "the failure comes back unchanged";
  EXPECT_FALSE(fs::exists(dir / "db.sql.zst"));
  EXPECT_TRUE(sink.Files().empty());

  // Everything after the abort is harmless and records nothing.
  auto* aborter = dynamic_cast<Aborter*>(f->get());
  ASSERT_NE(aborter, nullptr);
  // Finish has aborted already, so this second abort must do nothing.
  aborter->Abort(cause);
  EXPECT_TRUE((*f)->Close().has_value());
  // Close after an abort succeeds, but a write fails, so late data cannot be lost unnoticed.
  EXPECT_FALSE(base::WriteString(**f, "late").has_value());
  EXPECT_TRUE(sink.Files().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A file dropped without close or abort is removed as well.
  {
    auto g = sink.Create("lost.sql", Opts("sql"));
    ASSERT_TRUE(g.has_value());
    // Neither Close nor Abort follows; the destructor at the end of the block has to remove the
    // file.
    ASSERT_TRUE(base::WriteString(**g, "partial").has_value());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(sink.Files().empty());
}

TEST(DirSinkTest, CloseTwiceIsHarmlessAndAbortAfterCloseKeepsTheFile) {
  testutil::TempDir dir;
  DirSink sink(dir.str(), Chain("gzip"));
  auto f = sink.Create("db.sql", Opts("sql"));
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(base::WriteString(**f, "CREATE TABLE t (id int);\n").has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  EXPECT_TRUE((*f)->Close().has_value());
  // The cast to a reference throws if the file is not an Aborter, so the test cannot pass by
  // skipping the call.
  dynamic_cast<Aborter&>(**f).Abort(base::Error(base::ErrorKind::kInternal, "late"));
  EXPECT_TRUE(fs::exists(dir / "db.sql.gz"));
  ASSERT_EQ(sink.Files().size(), 1u) << "recorded once";
  auto w = base::WriteString(**f, "more");
  EXPECT_FALSE(w.has_value()) << "writing after close fails";
  // Neither the second Close nor the late Abort has changed the stored content.
  EXPECT_EQ(Decode(dir / "db.sql.gz", ""), "CREATE TABLE t (id int);\n");
}

TEST(DirSinkTest, RefusesNamesThatAreNotPlainFileNames) {
  testutil::TempDir dir;
  // The sink works one level down, so that ../escape.sql would land in the temporary folder, where
  // the check after the loop looks for it.
  fs::create_directory(dir / "out");
  DirSink sink((dir / "out").string(), Chain("none"));
  // The last name is given with its length of 5; without it the string would end at the NUL and
  // become the valid name nul.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../escape.sql", "a/b.sql", std::string("nul\0x", 5)}) {
    auto f = sink.Create(bad, Opts("sql"));
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_THAT(f.error().Message(), StartsWith("invalid backup file name \"")) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "escape.sql"));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  // A missing folder fails at Create with the operating system's error.
  DirSink nowhere((dir / "missing").string(), Chain("none"));
  auto f = nowhere.Create("db.sql", Opts("sql"));
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().Message(), HasSubstr("no such file or directory"));
}

TEST(DirSinkTest, FilesCreatedFromSeveralThreadsAreAllRecorded) {
  testutil::TempDir dir;
  DirSink sink(dir.str(), Chain("zstd"));
  constexpr int kFiles = 8;
  std::vector<std::thread> workers;
  // The workers only count failures, and the main thread checks the count after joining them.
  std::atomic<int> failures{0};
  for (int i = 0; i < kFiles; ++i) {
    workers.emplace_back([&, i] {
      auto f = sink.Create(fmt::format("db{}.sql", i), Opts("sql", fmt::format("db{}", i)));
      // Evaluation stops at the first failure, so a file that was not created is never written to.
      // Each thread uses its own i as seed.
      if (!f || !WriteAll(**f, Content(300000, i)) || !(*f)->Close()) failures.fetch_add(1);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto files = sink.Files();
  ASSERT_EQ(files.size(), static_cast<size_t>(kFiles));
  for (const auto& f : files) {
    // Records are in closing order, which varies from run to run. The number is taken from the
    // database name instead: db3 gives 3.
    int i = std::stoi(f.database.substr(2));
    EXPECT_EQ(f.name, fmt::format("db{}.sql.zst", i));
    EXPECT_EQ(Decode(dir / f.name, ""), Content(300000, i));
    EXPECT_EQ(f.sha256, Sha256sum(dir / f.name));
  }
}

// Writes one file through a sink and gives its record.
store::BackupFile Store(DirSink& sink, const std::string& name, const std::string& content) {
  auto f = sink.Create(name, Opts("sql", "db"));
  EXPECT_TRUE(f.has_value());
  if (!f) return {};
  EXPECT_TRUE(WriteAll(**f, content).has_value());
  EXPECT_TRUE((*f)->Close().has_value());
  // The last record belongs to this file as long as no other thread closes one in the same sink.
  return sink.Files().back();
}

// Changes one byte in place and keeps the file's length. XOR with 0x20 always gives another value,
// for example a (0x61) becomes A (0x41).
void FlipByte(const fs::path& p, size_t offset) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  // Reading moved the position on by one, so it is set back before the write.
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x20));
}

TEST(DirSourceTest, DoneTrueChecksTheWholeStoredFile) {
  testutil::TempDir dir;
  // With no stage, stored bytes equal content: offsets can be used directly, and no decoder can
  // report the damage before the checksum does.
  DirSink sink(dir.str(), Chain("none"));
  const std::string content = Content(500000);
  store::BackupFile rec = Store(sink, "db.sql", content);
  DirSource source(dir.str(), sink.Files(), "");
  auto ctx = base::Background();
  const std::string mismatch =
      "checksum mismatch for db.sql: the stored file is not the one that was backed up (damaged or changed "
      "on "
      "the storage)";

  {  // Intact: read to the end and checked.
    auto o = source.Open(ctx, rec);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    auto all = base::ReadAll(*o->reader);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, content);
    EXPECT_TRUE(o->done(true).has_value());
    EXPECT_TRUE(o->done(true).has_value()) << "a second done does nothing";
  }
  // One file opened once so far, so the total equals its size; the second done read nothing more.
  EXPECT_EQ(source.StoredBytes(), rec.size);

  {  // Upper-case hex in the record compares equal.
    store::BackupFile upper = rec;
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto o = source.Open(ctx, upper);
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(base::ReadAll(*o->reader).has_value());
    EXPECT_TRUE(o->done(true).has_value());
  }

  {  // Intact, read only in part: done(true) reads the rest before it compares.
    auto o = source.Open(ctx, rec);
    ASSERT_TRUE(o.has_value());
    std::array<std::byte, 10> ten;
    // At most ten of the 500000 bytes are read here; a hash over those alone would not match the
    // record.
    ASSERT_TRUE(o->reader->Read(ten).has_value());
    EXPECT_TRUE(o->done(true).has_value());
    EXPECT_FALSE(o->reader->Read(ten).has_value()) << "no reads after done";
  }

  // Damaged near the end, beyond what a partial read sees.
  FlipByte(dir / "db.sql", content.size() - 3);
  {
    // Byte 499997 is changed, far behind the ten bytes read here, so just the reading inside done
    // can reach it.
    auto o = source.Open(ctx, rec);
    ASSERT_TRUE(o.has_value());
    std::array<std::byte, 10> ten;
    ASSERT_TRUE(o->reader->Read(ten).has_value());
    auto st = o->done(true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), mismatch);
  }
  {
    auto o = source.Open(ctx, rec);
    ASSERT_TRUE(o.has_value());
    // Reading succeeds in spite of the damage; the mismatch is first reported by done.
    ASSERT_TRUE(base::ReadAll(*o->reader).has_value());
    auto st = o->done(true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), mismatch);
  }
  {  // done(false) only closes.
    auto o = source.Open(ctx, rec);
    ASSERT_TRUE(o.has_value());
    // The file is still damaged, so success shows that nothing was compared.
    EXPECT_TRUE(o->done(false).has_value());
  }
  {  // Without a recorded SHA-256 there is nothing to compare.
    store::BackupFile no_hash = rec;
    // The damage is still there as well, and without a hash it goes unreported.
    no_hash.sha256.clear();
    auto o = source.Open(ctx, no_hash);
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(base::ReadAll(*o->reader).has_value());
    EXPECT_TRUE(o->done(true).has_value());
  }
}

TEST(DirSourceTest, EncryptedFilesAndTheDescription) {
  testutil::TempDir dir;
  DirSink sink(dir.str(), Chain("zstd", "s3cret-pass"));
  const std::string a = Content(400000, 3);
  store::BackupFile rec = Store(sink, "shop.sql", a);
  // The fourth argument is the storage name that Describe puts before the folder.
  DirSource source(dir.str(), sink.Files(), "s3cret-pass", "nas");
  EXPECT_EQ(source.Describe(), "nas (" + dir.str() + ")");
  auto files = source.Files();
  ASSERT_EQ(files.size(), 1u);
  // The key is the name given to Create, while the record keeps the stored name with its endings.
  EXPECT_EQ(files.at("shop.sql").name, "shop.sql.zst.age");

  auto o = source.Open(base::Background(), files.at("shop.sql"));
  ASSERT_TRUE(o.has_value());
  auto all = base::ReadAll(*o->reader);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, a);
  EXPECT_TRUE(o->done(true).has_value());

  source.SetPhase("restore");
  source.SetEstimate(12345);
  EXPECT_EQ(source.Phase(), "restore");
  EXPECT_EQ(source.Estimate(), 12345);

  auto ended = base::WithCancel(base::Background());
  ended->Cancel();
  // The file and the passphrase are good, so the refusal can come only from the cancelled context.
  auto refused = source.Open(ended, rec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::ErrCanceled()));
}

TEST(DirSourceTest, PreflightOpensAndDecodesEveryFile) {
  testutil::TempDir dir;
  DirSink sink(dir.str(), Chain("zstd"));
  Store(sink, "a.sql", Content(1000, 1));
  // An empty backup file must pass too: its first read gives no byte and no error.
  Store(sink, "b.sql", "");
  auto files = sink.Files();
  auto log = tasklog::Logger::WithoutFile();
  auto ctx = base::Background();

  DirSource good(dir.str(), files, "", "local", log.get());
  ASSERT_TRUE(good.Preflight(ctx, files).has_value());
  EXPECT_THAT(log->Tail(1), ElementsAre("Pre-restore check: 2 file(s) opened & decoded"));

  store::BackupFile missing;
  missing.name = "missing.sql.zst";
  // The first file is good, so the check gets as far as the second and names it in the error.
  auto st = good.Preflight(ctx, {files[0], missing});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("could not open missing.sql.zst: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("no such file or directory"));

  // A stream damaged right after its magic number opens but fails on the first decoded byte.
  testutil::WriteFile(dir / "junk.sql.zst", std::string("\x28\xb5\x2f\xfd", 4) + std::string(64, '\x7f'));
  store::BackupFile junk;
  // The record has no hash, and Preflight compares none; the error comes from decoding.
  junk.name = "junk.sql.zst";
  st = good.Preflight(ctx, {junk});
  ASSERT_FALSE(st.has_value());
  // The text starts with the file name, not with could not open, because Open succeeded and the
  // read failed.
  EXPECT_THAT(st.error().Message(), StartsWith("junk.sql.zst: zstd: "));
  // The line is written after all files pass, so it is still the one from the first call.
  EXPECT_THAT(log->Tail(1), ElementsAre("Pre-restore check: 2 file(s) opened & decoded"))
      << "nothing more logged";

  auto ended = base::WithCancel(ctx);
  ended->Cancel();
  st = good.Preflight(ended, files);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
}

TEST(DirSourceTest, PreflightRefusesAWrongOrMissingPassphrase) {
  testutil::TempDir dir;
  DirSink sink(dir.str(), Chain("zstd", "pw-good"));
  Store(sink, "a.sql", Content(1000, 1));
  auto files = sink.Files();
  auto ctx = base::Background();

  DirSource wrong(dir.str(), files, "pw-bad");
  auto st = wrong.Preflight(ctx, files);
  ASSERT_FALSE(st.has_value());
  // A wrong passphrase is noticed while the decoders are set up, before any data is read, hence
  // the words could not open.
  EXPECT_THAT(st.error().Message(),
              StartsWith("could not open a.sql.zst.age: decryption failed (wrong passphrase?): "));

  // An empty passphrase counts as none and gets its own message.
  DirSource none(dir.str(), files, "");
  st = none.Preflight(ctx, files);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "could not open a.sql.zst.age: the backup is encrypted but no passphrase is available");
}

TEST(FakeLogHostTest, CallbacksActOnTheLiveStatus) {
  testutil::TempDir dir;
  auto log = tasklog::Logger::WithoutFile();
  FakeLogHost fake(dir.str(), 42, "uuid-42", log.get());
  LogHost host = fake.Host();
  EXPECT_EQ(host.job_id, 42);
  EXPECT_EQ(host.job_uuid, "uuid-42");
  EXPECT_EQ(host.dir, dir.str());
  EXPECT_EQ(host.log, log.get());

  auto now = std::chrono::system_clock::now();
  host.update([&](LogStatus& s) {
    s.state = "streaming";
    s.since = now;
    // Session start and check are both now, so there is no lag yet and the status reads 0.
    s.checked_at = now;
    s.current_file = "binlog.000001";
  });
  LogStatus st = host.status();
  EXPECT_EQ(st.job_id, 42);
  EXPECT_EQ(st.current_file, "binlog.000001");
  EXPECT_EQ(st.archive_lag_seconds, 0);
  EXPECT_EQ(fake.Updates(), 1);

  // The lag is worked out when the status is read.
  host.update([&](LogStatus& s) {
    s.state = "retrying";
    s.started_at = now - std::chrono::minutes(10);
  });
  // Ten minutes are 600 seconds. The clock runs on between the update and the read, so the test
  // asks for at least that.
  EXPECT_GE(host.status().archive_lag_seconds, 600);

  // An old error is cleared once the session has streamed for a minute with a fresh check.
  host.update([&](LogStatus& s) {
    s.state = "streaming";
    s.error = "connection lost";
    s.error_at = now - std::chrono::minutes(5);
    // 120 seconds of streaming exceed the 60 required, and the check is fresh, so the same update
    // that sets the error also clears it.
    s.since = now - std::chrono::minutes(2);
    s.checked_at = now;
  });
  EXPECT_EQ(fake.Status().error, "");
  EXPECT_FALSE(fake.Status().error_at.has_value());
  host.update([&](LogStatus& s) {
    // State and check time remain from the previous update; the new start time alone keeps this
    // error.
    s.error = "again";
    s.since = now;  // a young session keeps its error
  });
  EXPECT_EQ(fake.Status().error, "again");

  // Kick posts to a one-slot queue without blocking.
  host.kick();
  host.kick();
  // Both calls are counted, although the queue holds a single wake-up.
  EXPECT_EQ(fake.Kicks(), 2);
  EXPECT_TRUE(fake.KickQueue().Take());
  EXPECT_FALSE(fake.KickQueue().Take()) << "the second kick was dropped while the first waited";

  // Callbacks from several threads at once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Four threads adding 1 for 250 rounds make 1000. A lower total would mean that two changes
      // overlapped and one was lost.
      for (int k = 0; k < 250; ++k) host.update([](LogStatus& s) { s.received_bytes += 1; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.Status().received_bytes, 1000);
}

}  // namespace
}  // namespace brevane::engine
