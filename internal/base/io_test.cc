/*
 * Runs the stream helpers against real threads, small fake streams and files in a temporary
 * folder. Pipe tests put one end on a std::jthread where blocking matters, and a result the thread
 * leaves in a local is read only after join. Copy tests swap in a Reader or Writer that cancels
 * the context or fails at a known byte or call, so the exact stopping point can be checked. File
 * tests compare whole error messages as well as kinds, so a change of wording in the errors fails
 * here.
 */
#include "internal/base/io.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "internal/base/testing/syscall_trace.h"
#include "tests/testutil.h"

namespace brevane::base {
namespace {

using namespace std::chrono_literals;

// The fixed seed makes a failing run repeatable: std::mt19937 gives the same sequence for a seed
// on every platform. The cast keeps only the low eight bits of each number, so zero bytes occur
// too.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The result is a view into s, not a copy: s must outlive it and must not be resized while it is
// in use.
std::span<std::byte> Bytes(std::string& s) { return std::as_writable_bytes(std::span<char>(s.data(), s.size())); }

TEST(PipeTest, ConcurrentProducerAndConsumerPassEveryByteInOrder) {
  const std::string data = RandomBytes(1 << 20, 1);
  auto [r, w] = Pipe(4093);  // small and odd, so writes wrap around the ring
  std::jthread producer([&, w = std::move(w)] {
    std::mt19937 rng(2);
    size_t pos = 0;
    while (pos < data.size()) {
      // Between 0 and 19999 bytes, so one write may be empty or nearly five times the 4093-byte
      // buffer; the second bound trims the last write to what is left.
      size_t n = std::min<size_t>(rng() % 20000, data.size() - pos);
      ASSERT_TRUE(w->Write(AsBytes(std::string_view(data).substr(pos, n))));
      pos += n;
    }
    // The explicit close matters: w dies with this lambda, and dropping it unclosed would give the
    // consumer ErrClosedPipe instead of a clean end.
    ASSERT_TRUE(w->Close());
  });
  std::string got;
  std::mt19937 rng(3);
  std::string buf(10000, '\0');
  for (;;) {
    // From 1 to 10000, never 0: an empty buffer could return 0 before the end and stop the loop
    // early.
    size_t want = 1 + rng() % buf.size();
    auto n = r->Read(Bytes(buf).first(want));
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two megabyte-long binary
  // strings.
  EXPECT_TRUE(got == data);
  // The end of the stream stays the end.
  EXPECT_EQ(r->Read(Bytes(buf)).value(), 0u);
}

TEST(PipeTest, ReaderCloseWithErrorFailsBlockedAndLaterWrites) {
  auto [r, w] = Pipe(16);
  const Error gone(ErrorKind::kIo, "upload failed");
  std::atomic<bool> write_returned = false;
  Status st;
  std::jthread producer([&] {
    // Larger than the buffer: blocks until the reader closes.
    st = w->Write(AsBytes(std::string(100, 'x')));
    write_returned = true;
  });
  std::string buf(4, '\0');
  // At most 16 bytes fit in the buffer and 4 are taken here, so at least 80 of the 100 are still
  // unwritten and the write cannot have finished before the close.
  ASSERT_EQ(r->Read(Bytes(buf)).value(), 4u);  // the writer is running
  r->CloseWithError(gone);
  // st is a plain variable written by the producer; the join is what makes reading it below free
  // of a data race.
  producer.join();
  ASSERT_TRUE(write_returned);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "upload failed");
  EXPECT_EQ(w->Write(AsBytes("more")).error().Message(), "upload failed");
  // A later close with another error does not replace the first.
  r->CloseWithError(Error(ErrorKind::kIo, "second"));
  EXPECT_EQ(w->Write(AsBytes("x")).error().Message(), "upload failed");
  // The reader itself only meets the closed-pipe error.
  EXPECT_TRUE(Is(r->Read(Bytes(buf)).error(), ErrClosedPipe()));
}

TEST(PipeTest, ReaderCloseGivesWriterClosedPipeError) {
  auto [r, w] = Pipe(16);
  ASSERT_TRUE(r->Close());
  auto st = w->Write(AsBytes("x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrClosedPipe()));
  EXPECT_EQ(st.error().Message(), "io: read/write on closed pipe");
  EXPECT_FALSE(w->Write({}));  // even an empty write reports the closed pipe
}

TEST(PipeTest, WriterCloseEndsStreamAfterBufferedBytes) {
  struct Case {
    std::optional<Error> close_err;
  };
  // The same reads are run for a clean close and for a close with an error; only what follows the
  // last byte may differ.
  for (const auto& c : {Case{std::nullopt}, Case{Error(ErrorKind::kToolFailed, "mysqldump exited 2")}}) {
    auto [r, w] = Pipe(64);
    ASSERT_TRUE(w->Write(AsBytes("hello")));
    if (c.close_err) {
      w->CloseWithError(*c.close_err);
    } else {
      ASSERT_TRUE(w->Close());
    }
    std::string buf(3, '\0');
    EXPECT_EQ(r->Read(Bytes(buf)).value(), 3u);
    EXPECT_EQ(buf, "hel");
    // The two bytes left of "hello" come back as a short read of their own; the end or the error
    // is reported by the next call, so no buffered data is lost.
    EXPECT_EQ(r->Read(Bytes(buf)).value(), 2u);
    auto end = r->Read(Bytes(buf));
    if (c.close_err) {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Message(), "mysqldump exited 2");
      EXPECT_TRUE(Is(end.error(), ErrorKind::kToolFailed));
    } else {
      EXPECT_EQ(end.value(), 0u);
    }
    // The writer cannot write after closing its end.
    EXPECT_TRUE(Is(w->Write(AsBytes("x")).error(), ErrClosedPipe()));
  }
}

TEST(PipeTest, WriterCloseWakesBlockedReader) {
  auto [r, w] = Pipe(64);
  // Starts as a success value, so the test cannot pass unless the consumer's Read really stored an
  // error.
  Result<size_t> got = size_t{99};
  std::jthread consumer([&, r = std::move(r)] {
    std::string buf(8, '\0');
    got = r->Read(Bytes(buf));
  });
  // The close may run before or after the consumer starts waiting. Nothing was ever written, so
  // both orders must end in the same error.
  w->CloseWithError(Error(ErrorKind::kCanceled, "stopped"));
  consumer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "stopped");
}

TEST(PipeTest, DroppedWriterIsNotACleanEnd) {
  auto [r, w] = Pipe(64);
  ASSERT_TRUE(w->Write(AsBytes("partial")));
  w.reset();  // the producer gave up without closing
  std::string buf(64, '\0');
  EXPECT_EQ(r->Read(Bytes(buf)).value(), 7u);
  auto end = r->Read(Bytes(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrClosedPipe()));
}

// A source that never ends.
class EndlessReader final : public Reader {
 public:
  Result<size_t> Read(std::span<std::byte> buf) override {
    std::fill(buf.begin(), buf.end(), std::byte{'z'});
    return buf.size();
  }
};

// Cancels the context once it has received `after` bytes.
class CancellingWriter final : public Writer {
 public:
  CancellingWriter(ContextPtr ctx, size_t after) : ctx_(std::move(ctx)), after_(after) {}
  // Cancels from inside the write yet reports success, so Copy can learn of the stop only from the
  // context, not from a write error.
  Status Write(std::span<const std::byte> data) override {
    received += data.size();
    if (received >= after_) ctx_->Cancel();
    return Ok();
  }
  size_t received = 0;

 private:
  ContextPtr ctx_;
  size_t after_;
};

TEST(CopyTest, StopsWithContextErrorMidStream) {
  auto ctx = WithCancel(Background());
  EndlessReader src;
  CancellingWriter dst(ctx, 3000);
  auto r = Copy(ctx, dst, src, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  // With 1000-byte chunks the third write brings the total to exactly 3000 and cancels; a fourth
  // chunk would make it 4000.
  EXPECT_EQ(dst.received, 3000u);  // nothing more is written after the cancellation
}

TEST(CopyTest, CancelledThroughPipeWhileProducerRuns) {
  auto ctx = WithCancel(Background());
  auto [r, w] = Pipe(1024);
  std::jthread producer([&, w = std::move(w)] {
    std::string chunk(512, 'p');
    while (w->Write(AsBytes(chunk))) {
    }
  });
  // Reading ends the consumer's side on cancellation, as a task does with its streams.
  ctx->OnDone([&r] { r->CloseWithError(ErrCanceled()); });
  CancellingWriter dst(ctx, 100000);
  auto copied = Copy(ctx, dst, *r, 4096);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(Is(copied.error(), ErrCanceled()));
  // A lower bound only: how much each Read returns depends on thread timing, so the total may step
  // past 100000 instead of landing on it.
  EXPECT_GE(dst.received, 100000u);
  producer.join();  // the producer's Write failed once the reader closed
}

TEST(CopyTest, EndOfSourceAfterCancellationIsNotSuccess) {
  auto ctx = WithCancel(Background());
  // A source that, like a killed child process, just ends when the context ends.
  class StopsOnCancel final : public Reader {
   public:
    explicit StopsOnCancel(ContextPtr c) : ctx_(std::move(c)) {}
    Result<size_t> Read(std::span<std::byte> buf) override {
      // The first call delivers one byte; the second cancels and reports the end at once. Copy
      // therefore has to look at the context even when a read returns 0, or a cut-off stream would
      // count as complete.
      if (++calls_ == 2) {
        ctx_->Cancel();
        return size_t{0};
      }
      buf[0] = std::byte{'a'};
      return size_t{1};
    }

   private:
    ContextPtr ctx_;
    int calls_ = 0;
  } src(ctx);
  StringWriter dst;
  auto r = Copy(ctx, dst, src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(CopyTest, CopiesWholeStreamAndPassesErrorsThrough) {
  const std::string data = RandomBytes(1 << 20, 7);
  StringWriter dst;
  auto src = StringReader(data);
  // 1048576 is not a multiple of 3333, so the copy also has to handle a final chunk shorter than
  // its buffer.
  EXPECT_EQ(Copy(Background(), dst, *src, 3333).value(), data.size());
  EXPECT_TRUE(dst.str == data);

  auto [r, w] = Pipe(64);
  ASSERT_TRUE(w->Write(AsBytes("ab")));
  w->CloseWithError(Error(ErrorKind::kCorrupt, "checksum mismatch"));
  StringWriter dst2;
  auto res = Copy(Background(), dst2, *r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "checksum mismatch");
  // What was read before the error has already reached the destination, so a failed Copy can leave
  // partial output behind.
  EXPECT_EQ(dst2.str, "ab");

  class FailingWriter final : public Writer {
   public:
    Status Write(std::span<const std::byte>) override { return Fail(ErrorKind::kIo, "disk full"); }
  } bad;
  auto src2 = StringReader("xyz");
  EXPECT_EQ(Copy(Background(), bad, *src2).error().Message(), "disk full");
}

TEST(ReadAllTest, ReadsUpToTheLimit) {
  auto r = StringReader(std::string(100, 'a'));
  // The limit is inclusive: exactly 100 bytes pass, while the 101 below are refused outright and
  // not cut to 100.
  EXPECT_EQ(ReadAll(*r, 100).value(), std::string(100, 'a'));
  auto r2 = StringReader(std::string(101, 'a'));
  auto over = ReadAll(*r2, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "input exceeds 100 bytes");
  auto r3 = StringReader("");
  EXPECT_EQ(ReadAll(*r3).value(), "");
}

TEST(FileTest, WriteFileAtomicReplacesContentWithExactMode) {
  testutil::TempDir dir;
  std::string path = dir.str() + "/master.key";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "second version", 0600));
  EXPECT_EQ(ReadFile(path).value(), "second version");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) entries++;
  EXPECT_EQ(entries, 1u);
  // A missing folder fails and says where.
  auto bad = WriteFileAtomic(dir.str() + "/missing/x", "y");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrorKind::kNotFound));
}

// A replaced file and its folder both reach the disk before WriteFileAtomic returns; SyncDir is the
// one piece of code that flushes a folder.
TEST(FileTest, WriteFileAtomicSyncsTheFolderAfterTheRename) {
  testutil::TempDir dir;
  const std::string path = dir.str() + "/settings.json";
  std::string error;
  auto log = testing::TraceSyscalls("openat,rename,renameat,renameat2,fsync,fdatasync,close",
                                    [&] { (void)WriteFileAtomic(path, "{}", 0600); }, &error);
  ASSERT_FALSE(log.empty()) << error;
  // The pattern accepts rename, renameat and renameat2. The quotes around the escaped path make it
  // match the whole name, so a longer name that merely contains it does not count.
  EXPECT_TRUE(testing::FolderSyncedAfter(log, "rename(at2?)?\\(.*\"" + testing::RegexQuote(path) + "\"", dir.str()))
      << fmt::format("{}", fmt::join(log, "\n"));
  EXPECT_TRUE(SyncDir(dir.str()));
  EXPECT_TRUE(SyncParentDir(path));
  EXPECT_TRUE(SyncDir(dir.str() + "/missing"));  // nothing to flush
}

TEST(FileTest, ReadFileErrorsReadLikeGo) {
  testutil::TempDir dir;
  auto missing = ReadFile(dir.str() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.str() + "/nope: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  // Opening a folder for reading succeeds and only the read fails, which is why this message
  // starts with "read" and the one above with "open".
  auto folder = ReadFile(dir.str());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.str() + ": is a directory");
}

TEST(FileTest, WriterCreateAppendCreateNewAndClose) {
  testutil::TempDir dir;
  std::string path = dir.str() + "/brevane.log";
  {
    auto w = FileWriter::Append(path, 0640).value();
    ASSERT_TRUE(WriteString(*w, "one\n"));
    ASSERT_TRUE(w->Sync());
    ASSERT_TRUE(w->Close());
    EXPECT_FALSE(w->Close());
    // The path is still named in the message, so the writer has to keep it after closing.
    EXPECT_EQ(w->Write(AsBytes("x")).error().Message(), "write " + path + ": file already closed");
  }
  {
    auto w = FileWriter::Append(path).value();
    // Appending keeps the four bytes of "one\n"; the next write takes the size to 8, visible
    // without Sync or Close.
    EXPECT_EQ(w->Size().value(), 4u);
    ASSERT_TRUE(WriteString(*w, "two\n"));
    EXPECT_EQ(w->Size().value(), 8u);
  }  // closed by the destructor
  EXPECT_EQ(ReadFile(path).value(), "one\ntwo\n");
  auto exists = FileWriter::CreateNew(path);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(Is(exists.error(), ErrorKind::kExists));
  EXPECT_EQ(exists.error().Message(), "open " + path + ": file exists");
  {
    // Create empties the existing file: without truncation the three new bytes would leave the
    // tail of the old eight in place.
    auto w = FileWriter::Create(path).value();
    ASSERT_TRUE(WriteString(*w, "new"));
    ASSERT_TRUE(w->Close());
  }
  auto r = FileReader::Open(path).value();
  EXPECT_EQ(ReadAll(*r).value(), "new");
  ASSERT_TRUE(r->Close());
}

}  // namespace
}  // namespace brevane::base
