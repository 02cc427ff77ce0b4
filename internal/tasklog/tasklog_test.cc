/*
 * Checks the task log from the outside: each test writes through a Logger or a line writer, then
 * compares what arrived in the file or the in-memory tail with exact expected lines. File checks
 * go through FileLines, which verifies and strips the time stamps so that the expectations hold at
 * any clock time. Tests that only need line contents or lengths use a Logger without a file and
 * read its tail. A line writer is closed before its Logger, because closing it may still emit an
 * unfinished last line. The ReadChunk tests mostly read files they write themselves; the last one
 * reads a log that is still open.
 */
#include "internal/tasklog/tasklog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "tests/testutil.h"

namespace brevane::tasklog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testutil::TempDir;

// The lines of a log file with their time stamps checked and taken off.
std::vector<std::string> FileLines(const std::filesystem::path& p) {
  std::string content = testutil::ReadFile(p);
  std::vector<std::string> lines;
  // Static, so the pattern is compiled once and not on each call.
  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "the file does not end with a line break";
    // EXPECT_NE does not stop the function, so this break is needed: npos + 1 wraps to 0 and the
    // loop would start over from the first line forever.
    if (nl == std::string::npos) break;
    std::string line = content.substr(start, nl - start);
    std::smatch m;
    // The match needs a named string, since smatch keeps iterators into it. Without a match
    // m.length() is 0, so the line is kept whole and the caller's comparison fails as well.
    EXPECT_TRUE(std::regex_search(line, m, kStamp)) << "no time stamp: " << line;
    lines.push_back(line.substr(m.length()));
    start = nl + 1;
  }
  return lines;
}

// The error text is evaluated only when the expectation fails, so error() is not called on a good
// result.
std::unique_ptr<Logger> MustOpen(const std::filesystem::path& p) {
  auto log = Logger::Open(p.string());
  EXPECT_TRUE(log.has_value()) << log.error().Message();
  return std::move(log).value();
}

// ASSERT_TRUE needs a function that returns void. A failure leaves only this helper; the calling
// test goes on.
void WriteStr(base::Writer& w, std::string_view s) { ASSERT_TRUE(base::WriteString(w, s)); }

TEST(LoggerTest, OpenCreatesFolderAndFileAndReopenAppends) {
  TempDir dir;
  auto path = dir / "logs" / "backup" / "run-1.log";
  // The process mask can only be read by setting it, so it is set to 0 and put back at once. The
  // expected modes below are reduced by it: with a mask of 077 the folder must be 0700 and the
  // file 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  {
    auto log = MustOpen(path);
    EXPECT_EQ(log->Path(), path.string());
    log->Printf("first {}", 1);
    ASSERT_TRUE(log->Close());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The and with 0777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
  {
    // This Logger is not closed by hand; its destructor runs at the end of the block, before the
    // file is read.
    auto log = MustOpen(path);
    log->Printf("second");
  }
  EXPECT_THAT(FileLines(path), ElementsAre("first 1", "second"));
}

TEST(LoggerTest, OpenFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a folder is needed, so making "sub" below it fails whatever rights
  // the test runs with.
  testutil::WriteFile(dir / "plain", "x");
  auto log = Logger::Open((dir / "plain" / "sub" / "a.log").string());
  ASSERT_FALSE(log.has_value());
  EXPECT_THAT(log.error().Message(), ::testing::HasSubstr("not a directory"));
}

TEST(LoggerTest, PrintfSplitsMessagesIntoLines) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  log->Printf("two breaks at the end\n\n");
  log->Printf("one\ninside");
  log->Printf("");
  log->Printf("a\n\nb|{}", 7);  // an empty text in the middle is a line of its own
  // Only the format breaks lines: an argument's breaks and control characters become escapes.
  log->Printf("{}|{}", "a\n\nb", 7);
  log->Printf("carriage\rreturn escaped");
  ASSERT_TRUE(log->Close());
  EXPECT_THAT(FileLines(path), ElementsAre("two breaks at the end", "one", "inside", "", "a", "", "b|7",
                                           "a\\n\\nb|7", "carriage\\rreturn escaped"));
  // The empty message is exactly the time stamp and a blank.
  std::string content = testutil::ReadFile(path);
  // FileLines would also accept other text after the stamp's blank, so the raw bytes are checked
  // here: stamp, one blank, line break.
  EXPECT_TRUE(std::regex_search(content, std::regex(R"( inside\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \n)")));
}

TEST(LoggerTest, RegisteredSecretsAreMaskedInFileAndTail) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  // Mixes a std::string with literals to go through the variadic overload. "ab" has 2 bytes, below
  // kMinSecretLen, and so must still be readable at the end of the logged line.
  log->Redact(std::string("s3cr3t-pw"), "ab", "");  // a two-byte text and an empty one are ignored
  log->Printf("$ {}", "mysqldump --password=s3cr3t-pw --host=db ab");
  ASSERT_TRUE(log->Close());
  EXPECT_THAT(FileLines(path), ElementsAre("$ mysqldump --password=****** --host=db ab"));
  EXPECT_THAT(log->Tail(5), ElementsAre("$ mysqldump --password=****** --host=db ab"));
  EXPECT_EQ(log->Mask("error: access denied for s3cr3t-pw"), "error: access denied for ******");
}

// A secret that begins a longer secret must not leave the rest of the longer one in the log, in
// whichever order the two were registered; the same holds for secrets that overlap.
TEST(MaskSecretsTest, NoPartOfAnySecretSurvives) {
  struct Case {
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  };
  // Overlapping finds give one mask, touching ones do not. "abcdef" covers bytes 0-5 and "defxyz"
  // bytes 3-8 of "abcdefxyz", merged into one range and six stars. "aaa" is found in "aaaa" at 0
  // and at 1, again one range. "pwdpwd" holds two finds that only touch, 0-2 and 3-5, so two masks
  // and twelve stars.
  const Case cases[] = {
      {{"hunter"}, "pw=hunter end", "pw=****** end"},
      {{"hunter", "hunter2-long"}, "pw=hunter2-long", "pw=******"},
      {{"hunter2-long", "hunter"}, "pw=hunter2-long", "pw=******"},
      {{"hunter", "hunter2-long"}, "a=hunter b=hunter2-long", "a=****** b=******"},
      {{"long-tail", "tail"}, "x long-tail y", "x ****** y"},
      {{"abcdef", "defxyz"}, "abcdefxyz", "******"},
      {{"aaa"}, "aaaa", "******"},
      {{"pwd"}, "pwdpwd", "************"},
      {{"pwd"}, "nothing here", "nothing here"},
      {{}, "no secrets", "no secrets"},
      {{"caf\xc3\xa9"}, "ok caf\xc3\xa9!", "ok ******!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.want) << c.text;
  }
}

TEST(LoggerTest, ShortSecretRegisteredFirstDoesNotLeakTheLongerOne) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  // Two separate calls, so the short secret is already registered when the longer one that starts
  // with it arrives.
  log->Redact("root");
  log->Redact("rootpass-9f8e");
  log->Printf("connect as root with rootpass-9f8e");
  ASSERT_TRUE(log->Close());
  EXPECT_THAT(FileLines(path), ElementsAre("connect as ****** with ******"));
}

TEST(LoggerTest, TailKeepsTheLastSixtyLines) {
  auto log = Logger::WithoutFile();
  EXPECT_EQ(log->Path(), "");
  for (int i = 1; i <= 5; ++i) log->Printf("line {}", i);
  EXPECT_THAT(log->Tail(10), ElementsAre("line 1", "line 2", "line 3", "line 4", "line 5"));
  // Exceeds the tail's limit: of 100 lines the last 60 stay, so the oldest kept is 100 - 60 + 1 =
  // 41.
  for (int i = 6; i <= 100; ++i) log->Printf("line {}", i);
  std::vector<std::string> want;
  for (int i = 91; i <= 100; ++i) want.push_back(fmt::format("line {}", i));
  EXPECT_THAT(log->Tail(10), ElementsAreArray(want));
  auto all = log->Tail(1000);
  ASSERT_EQ(all.size(), kTailLines);
  EXPECT_EQ(all.front(), "line 41");
  EXPECT_TRUE(log->Tail(0).empty());
  EXPECT_TRUE(log->Close());
}

TEST(LoggerTest, CloseTwiceAndLinesAfterCloseReachOnlyTheTail) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  log->Printf("before");
  ASSERT_TRUE(log->Close());
  // The second Close must report success too, not an error for a file that is already closed.
  ASSERT_TRUE(log->Close());
  log->Printf("after");
  EXPECT_THAT(FileLines(path), ElementsAre("before"));
  EXPECT_THAT(log->Tail(2), ElementsAre("before", "after"));
}

TEST(LineWriterTest, SplitsAtLineFeedsAndCarriageReturns) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  auto w = log->Writer("[tool] ");
  // The carriage return ends "one"; the line feed after it then ends an empty line, which is
  // dropped, so "\r\n" gives one line. "tw" has no break yet and must wait for the next write.
  WriteStr(*w, "one\r\ntw");
  WriteStr(*w, "o  \t\n");                            // trailing blanks and tabs go
  WriteStr(*w, "10%\r20%\r30%\n");                    // a progress display gives one line per update
  WriteStr(*w, "   \t\n\n\r\n  lead kept\npartial");  // blank lines vanish, leading blanks stay
  ASSERT_TRUE(w->Close());
  log->Printf("after the tool");
  ASSERT_TRUE(log->Close());
  EXPECT_THAT(FileLines(path),
              ElementsAre("[tool] one", "[tool] two", "[tool] 10%", "[tool] 20%", "[tool] 30%",
                          "[tool]   lead kept", "[tool] partial", "after the tool"));
}

TEST(LineWriterTest, LongLinesWithoutBreakAreCutAfterSixtyFourKiB) {
  struct Case {
    size_t write_size;
    std::vector<size_t> want_lengths;
  };
  // The limit is tested after a write is added, not inside it. With writes of 4096, 16 of them
  // make 65536, which is not yet more than the limit; the 17th makes 69632 and is emitted, and
  // Close writes the remaining 70000 - 69632 = 368. With writes of 65536 the first stays pending
  // and the second brings it to 70000.
  const Case cases[] = {
      {70000, {70000}},      // one write: one line of everything pending
      {4096, {69632, 368}},  // emitted as soon as more than 65536 bytes are pending
      {65536, {65536 + 4464}},
  };
  for (const Case& c : cases) {
    auto log = Logger::WithoutFile();
    // The empty prefix keeps the lengths in the tail equal to the bytes written.
    auto w = log->Writer("");
    std::string data(70000, 'x');
    for (size_t off = 0; off < data.size(); off += c.write_size) {
      WriteStr(*w, std::string_view(data).substr(off, c.write_size));
    }
    ASSERT_TRUE(w->Close());
    std::vector<size_t> lengths;
    for (const std::string& l : log->Tail(100)) lengths.push_back(l.size());
    EXPECT_EQ(lengths, c.want_lengths) << "writes of " << c.write_size;
  }
}

TEST(LineWriterTest, StreamIsCappedAtNineteenThousandNineHundredNinetyNineLines) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  auto w = log->Writer("[dump] ");
  std::string chunk;
  for (int i = 1; i <= 25000; ++i) {
    chunk += fmt::format("row {}\n", i);
    if (i % 7 == 0) chunk += " \t \n";  // lines of blanks are not counted
    // Sending about 3000 bytes at a time puts many lines into one write, so the cap has to take
    // effect in the middle of a write.
    if (chunk.size() > 3000) {
      WriteStr(*w, chunk);
      chunk.clear();
    }
  }
  WriteStr(*w, chunk);
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(log->Close());
  auto lines = FileLines(path);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines[0], "[dump] row 1");
  EXPECT_EQ(lines[19998], "[dump] row 19999");
  EXPECT_EQ(lines[19999], "[dump] ... (output truncated)");
}

TEST(LineWriterTest, OutputOfARealChildProgramIsLoggedWithItsPrefix) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  log->Redact("topsecret");
  auto w = log->Writer("[sh] ");
  // The doubled backslashes reach the shell as \n and \r, and its printf turns them into real
  // breaks. The last text has no break, so only the writer's Close can bring it into the log.
  FILE* p = ::popen("printf 'hello\\nuser=topsecret\\r\\nno end'", "r");
  ASSERT_NE(p, nullptr);
  // Three bytes per read also cut "topsecret" into pieces; it can be masked only because the
  // writer joins the pieces into a line first.
  char buf[3];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {  // tiny reads split lines across writes
    WriteStr(*w, std::string_view(buf, n));
  }
  ASSERT_EQ(::pclose(p), 0);
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(log->Close());
  EXPECT_THAT(FileLines(path), ElementsAre("[sh] hello", "[sh] user=******", "[sh] no end"));
}

TEST(LoggerTest, ConcurrentWritersKeepEveryLineWhole) {
  TempDir dir;
  auto path = dir / "a.log";
  auto log = MustOpen(path);
  log->Redact("p@ssw0rd");
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A writer per thread: each logs 1000 lines, far below the cap on a stream, which therefore
      // cannot drop lines here.
      auto w = log->Writer(fmt::format("[t{}] ", t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          log->Printf("t{} printf {} p@ssw0rd {}", t, i, std::string(100, 'a' + t));
        } else {
          // The cut after 20 bytes falls at or behind the end of the secret: for i = 1999, "writer
          // 1999 " takes 12 bytes and the secret the next 8.
          std::string line = fmt::format("writer {} p@ssw0rd {}\n", i, std::string(100, 'a' + t));
          // Split each line over two writes so that partial lines meet other threads' lines.
          (void)base::WriteString(*w, line.substr(0, 20));
          (void)base::WriteString(*w, line.substr(20));
        }
      }
      (void)w->Close();
    });
  }
  // Joining must come before Close, since lines written after Close would miss the file and the
  // count below.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log->Close());
  auto lines = FileLines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> per_thread;
  // Group 3 takes one letter and \3{99} demands 99 more of the same, so a line mixed with another
  // thread's text does not match. Group 1 or group 2 holds the thread number, depending on which
  // way the line was written.
  static const std::regex kLine(R"(^(?:t(\d) printf \d+|\[t(\d)\] writer \d+) \*{6} ([a-h])\3{99}$)");
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    int t = std::stoi(m[1].matched ? m[1].str() : m[2].str());
    // Ties the filler letter to the thread number: thread 3 may only have written "d".
    EXPECT_EQ(m[3].str()[0], 'a' + t) << l;
    per_thread[t]++;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

TEST(ReadChunkTest, ReadsChunksOfAFile) {
  TempDir dir;
  auto path = dir / "run.log";
  std::string content;
  // The letters repeat every 26 bytes, so a read that is off by a few bytes gives a different text
  // and is noticed.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  testutil::WriteFile(path, content);
  struct Case {
    int64_t offset, max;
    std::string want;
    int64_t next;
  };
  // next is the offset just behind the bytes returned: -300 of 1000 starts at 700 and ends at
  // 1000. An offset of 2000 gives next 1000, the file's size, so a viewer that asked too far comes
  // back to the real end.
  const Case cases[] = {
      {-300, 0, content.substr(700), 1000},
      {-5000, 10, content.substr(0, 10), 10},  // a negative offset before the start clamps to 0
      {2000, 0, "", 1000},
      {0, 100, content.substr(0, 100), 100},
      {950, 100, content.substr(950), 1000},
      {1000, -1, "", 1000},
  };
  for (const Case& c : cases) {
    auto chunk = ReadChunk(path.string(), c.offset, c.max);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().Message();
    EXPECT_EQ(chunk->text, c.want) << "offset " << c.offset << " max " << c.max;
    EXPECT_EQ(chunk->next, c.next) << "offset " << c.offset << " max " << c.max;
  }
}

TEST(ReadChunkTest, DefaultMaximumIsTwoHundredFiftySixKiB) {
  TempDir dir;
  auto path = dir / "big.log";
  testutil::WriteFile(path, std::string(300000, 'z'));
  auto chunk = ReadChunk(path.string(), 0, 0);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->text.size(), 262144u);
  EXPECT_EQ(chunk->next, 262144);
  // Following next must give the rest without gap or overlap: 300000 - 262144 = 37856 bytes.
  auto rest = ReadChunk(path.string(), chunk->next, 0);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->text.size(), 300000u - 262144u);
  EXPECT_EQ(rest->next, 300000);
}

TEST(ReadChunkTest, MissingFileIsEmptyAndOtherFailuresAreErrors) {
  TempDir dir;
  auto missing = ReadChunk((dir / "nope.log").string(), -100, 10);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->text, "");
  EXPECT_EQ(missing->next, 0);
  // Only a missing file counts as empty; a path that exists but cannot be read as a file must give
  // an error.
  auto folder = ReadChunk(dir.str(), 0, 10);
  ASSERT_FALSE(folder.has_value());
  EXPECT_THAT(folder.error().Message(), ::testing::HasSubstr("is a directory"));
}

TEST(ReadChunkTest, ReadsWhileTheTaskStillWrites) {
  TempDir dir;
  auto path = dir / "live.log";
  auto log = MustOpen(path);
  log->Printf("first");
  auto a = ReadChunk(path.string(), 0, 0);
  ASSERT_TRUE(a.has_value());
  log->Printf("second");
  // Continues at the offset that was the end of the file a moment ago. This works only if Printf
  // has handed its line to the file by the time it returns, as the log is neither closed nor
  // flushed here.
  auto b = ReadChunk(path.string(), a->next, 0);
  ASSERT_TRUE(b.has_value());
  EXPECT_THAT(a->text, ::testing::EndsWith(" first\n"));
  EXPECT_THAT(b->text, ::testing::EndsWith(" second\n"));
  EXPECT_EQ(a->text + b->text, testutil::ReadFile(path));
}

}  // namespace
}  // namespace brevane::tasklog
