/*
 * Checks the text helpers for WAL addresses, segment names and history files, then the reader on
 * WAL that WalWriter builds in memory. Most reader tests write those bytes to a temporary
 * directory, often after patching fields at fixed offsets, and compare what ScanSegment,
 * scanSegments or walTail report with the positions the writer returned. Damage is expected to
 * show as a shorter result rather than an error, while bad geometry, a file that can't be opened
 * and a failing callback must give errors. The last test scans in a child process with little
 * address space, to show that a record's length is bounded before memory is taken for it.
 */
#include "internal/pgsql/wal.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/pgsql/wal_fixture_test.h"
#include "tests/testutil.h"

namespace brevane::pgsql {
namespace {

// The usual segment size of a PostgreSQL server, used for names only; the reader tests use the
// much smaller kSeg.
constexpr uint64_t k16M = 16u << 20;

// Blanks around the text and lower-case digits are accepted on input; output is upper case without
// leading zeros.
TEST(WalNames, LSNTextRoundTripsAndRefusesMalformedText) {
  auto l = ParseLSN("  16/b374d848\t");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  // The part before the slash is the high 32 bits: 0x16 shifted left by 32, plus 0xB374D848.
  EXPECT_EQ(l->value, 0x16B374D848u);
  EXPECT_EQ(l->String(), "16/B374D848");
  EXPECT_EQ(LSN(0).String(), "0/0");
  EXPECT_EQ(LSN(0xFFFFFFFFFFFFFFFFu).String(), "FFFFFFFF/FFFFFFFF");
  EXPECT_EQ(fmt::format("{}", LSN(0x100000028u)), "1/28");
  EXPECT_EQ(ParseLSN("FFFFFFFF/FFFFFFFF")->value, 0xFFFFFFFFFFFFFFFFu);

  // Each half needs one to eight hex digits, with no sign or blank next to the slash. Nine digits
  // would not fit 32 bits.
  for (std::string bad : {"16B374D848", "1/2/3", "1/123456789", "123456789/1", "/1", "1/", "", "g/1",
                          "1 /2", "+1/2", "-1/2"}) {
    auto r = ParseLSN(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid LSN \"" + bad + "\" (expected the form 16/B374D848)");
  }
}

// A name is three groups of eight upper-case hex digits: timeline, high part, low part. The low
// part counts up to 4 GiB divided by the segment size, so the same name can be valid for one size
// and not for another.
TEST(WalNames, SegmentNamesFollowTheSegmentSize) {
  struct Case {
    std::string name;
    uint64_t seg_size;
    std::optional<SegName> want;
  };
  // With 16 MiB segments there are 256 per high part, so 2 and 3 give 2 * 256 + 3 = 515; with 1
  // GiB there are 4, and the same digits give 11.
  std::vector<Case> cases = {
      {"000000010000000200000003", k16M, SegName{1, 2 * 256 + 3}},
      {"0000000A00000000000000FF", k16M, SegName{10, 255}},
      {"000000010000000200000100", k16M, std::nullopt},           // low part 256 of 256
      {"000000010000000200000100", 1u << 30, std::nullopt},       // 4 per high part
      {"000000010000000200000003", 1u << 30, SegName{1, 2 * 4 + 3}},
      {"000000010000000000000FFF", 1u << 20, SegName{1, 0xFFF}},  // 4096 segments of 1 MiB
      {"00000001000000020000000a", k16M, std::nullopt},           // lower-case digit
      {"000000010000000200000003", 0, std::nullopt},
      {"000000010000000200000003.partial", k16M, std::nullopt},
      {"00000001000000020000003", k16M, std::nullopt},
      {"0000000100000002000000033", k16M, std::nullopt},
      {"00000001.history", k16M, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSegName(c.name, c.seg_size), c.want) << c.name << " " << c.seg_size;
  }
  EXPECT_EQ(SegFileName(1, 515, k16M), "000000010000000200000003");
  // 0xFFFFFFFFFF divided by 256 is 0xFFFFFFFF with 0xFF left over: the largest high part together
  // with the largest low part.
  EXPECT_EQ(SegFileName(0x1A, 0xFFFFFFFFFFu, k16M), "0000001AFFFFFFFF000000FF");
  // 255 and 256 lie on both sides of the step from the low part to the high part.
  for (uint64_t segno : {0ull, 1ull, 255ull, 256ull, 4097ull}) {
    auto back = ParseSegName(SegFileName(7, segno, k16M), k16M);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->segno, segno);
    EXPECT_EQ(back->tli, 7u);
  }
  EXPECT_EQ(TrimPartial("000000010000000200000003.partial"), "000000010000000200000003");
  // The suffix alone is kept, as nothing would be left of the name.
  EXPECT_EQ(TrimPartial(".partial"), ".partial");
  EXPECT_EQ(TrimPartial("00000001.history"), "00000001.history");
}

// HistoryFork looks up the address at which the given timeline was left, and has to pass over
// comments and lines that don't parse.
TEST(WalNames, HistoryNamesAndForkPoints) {
  EXPECT_EQ(HistoryTLI("0000000A.history"), 10u);
  EXPECT_EQ(HistoryTLI("0000000a.history"), std::nullopt);
  EXPECT_EQ(HistoryTLI("0000000A.histor"), std::nullopt);
  EXPECT_EQ(HistoryTLI("000000010000000200000003"), std::nullopt);
  EXPECT_EQ(HistoryFileName(10), "0000000A.history");

  // The two valid lines separate their fields differently, by a tab and by blanks; both must work.
  std::string content =
      "# a comment line 1/0\n"
      "lonely\n"
      "1\t0/3000158\tno recovery target specified\n"
      "2  1/A0000000  before 2000-01-01 00:00:00+00\n";
  EXPECT_EQ(HistoryFork(content, 1), LSN(0x3000158));
  EXPECT_EQ(HistoryFork(content, 2), LSN(0x1A0000000));
  EXPECT_EQ(HistoryFork(content, 3), std::nullopt);
  EXPECT_EQ(HistoryFork("1\t0/3000158\treason\n", 2), std::nullopt);
  EXPECT_EQ(HistoryFork("#1\t0/3000158\n", 1), std::nullopt);
  EXPECT_EQ(HistoryFork("1\tnot-an-lsn\n1\t0/10\n", 1), LSN(0x10));  // the first valid line
  EXPECT_EQ(HistoryFork("01\t0/10", 1), LSN(0x10));                   // decimal with a leading zero

  // The same content as PostgreSQL prints a bytea value: \x and two hex digits per byte. Blanks
  // and a newline at the end do no harm.
  std::string hex = "\\x";
  for (unsigned char c : content) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(HistoryFork(hex + " \n", 1), LSN(0x3000158));
  EXPECT_EQ(HistoryFork(hex, 2), LSN(0x1A0000000));
  EXPECT_EQ(HistoryFork("\\xzz", 1), std::nullopt);  // not decodable: read as it is
}

}  // namespace
}  // namespace brevane::pgsql

// ---- The reader, on WAL written by the fixture writer ----

namespace brevane::pgsql {
namespace {

using testing::PGMicros;
using testing::WalWriter;
namespace fs = std::filesystem;

// Must not be 0, because 0 is what the tests expect for a file without a usable first page.
constexpr uint64_t kSys = 7300000000000000001ull;
// Eight pages of 8 KiB: small enough that a few records cross pages and segments.
constexpr uint64_t kSeg = 64 * 1024;

WALTime Unix(int64_t s) { return WALTime(std::chrono::seconds(s)); }

// A name may be used again: the damage cases write the same file over and over.
std::string Put(const testutil::TempDir& dir, const std::string& name, const std::string& bytes) {
  std::string p = (dir / name).string();
  testutil::WriteFile(p, bytes);
  return p;
}

SegInfo MustScan(const std::string& path) {
  auto r = ScanSegment(path);
  // EXPECT is used because ASSERT can't return from a function with a result; on failure the
  // caller gets an empty SegInfo.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(SegInfo{});
}

// Nine records of different kinds in one segment, checked first as a summary and then one by one.
// Which of them carry a time is the main point: five do.
TEST(WalReader, ReadsRecordsTimesPointsAndContinuations) {
  testutil::TempDir dir;
  WalWriter w(kSys, 3, 5);
  LSN first = w.Filler(100);
  // The extra 250000 microseconds show that fractions of a second survive, as 250 ms below.
  w.Commit(PGMicros(1700000000) + 250000);
  w.CommitWithBlock(PGMicros(1700000001));      // a block reference hides the time
  w.Filler(20000);                              // spans three pages
  w.Commit(PGMicros(1700000002), 0x20);         // abort
  LSN rp = w.RestorePoint("before-upgrade", PGMicros(1700000003));
  // It has a valid stamp in its main data, so a reader that took prepare for a commit would count
  // six times instead of five.
  w.Add(1, 0x10, WalWriter::MainData(WalWriter::Stamp(PGMicros(1700000009))));  // prepare: no time
  w.Commit(PGMicros(1700000004), 0x30);         // commit prepared
  LSN last = w.Commit(PGMicros(1700000005), 0x40);  // abort prepared
  LSN end = w.Pos();
  ASSERT_EQ(w.Segments(), 1u);

  SegInfo info = MustScan(Put(dir, w.SegmentName(0), w.Segment(0)));
  EXPECT_EQ(info.sys_id, kSys);
  EXPECT_EQ(info.seg_size, kSeg);
  EXPECT_EQ(info.tli, 3u);
  EXPECT_EQ(info.start, LSN(5 * kSeg));
  EXPECT_EQ(info.end, end);
  EXPECT_EQ(info.records, 9);
  // Commit, abort, restore point, commit prepared and abort prepared; the fillers, the prepare and
  // the commit behind a block reference add none.
  EXPECT_EQ(info.timed, 5);
  EXPECT_EQ(info.first, Unix(1700000000) + std::chrono::milliseconds(250));
  EXPECT_EQ(info.last, Unix(1700000005));
  ASSERT_EQ(info.points.size(), 1u);
  EXPECT_EQ(info.points[0], (RestorePoint{.name = "before-upgrade", .lsn = rp.String(), .time = Unix(1700000003)}));
  EXPECT_FALSE(info.wal_switch);

  // The records themselves, as a callback sees them.
  std::vector<walRecord> recs;
  auto scan = scanSegments({(dir / w.SegmentName(0)).string()}, kSeg, [&](const walRecord& r) {
    recs.push_back(r);
    return base::Ok();
  });
  ASSERT_TRUE(scan.status.has_value()) << scan.status.error().Message();
  ASSERT_EQ(recs.size(), 9u);
  EXPECT_EQ(recs[0].lsn, first);
  // 24 bytes of record header, 2 of data header and 100 of data: the end is the last byte plus
  // one, not rounded up to 8.
  EXPECT_EQ(recs[0].end, LSN(first.value + 24 + 2 + 100));
  EXPECT_EQ(recs[0].rmgr, 10);
  EXPECT_FALSE(recs[0].time.has_value());
  EXPECT_TRUE(recs[1].commit);
  EXPECT_FALSE(recs[2].commit);  // the block reference
  EXPECT_FALSE(recs[3].time.has_value());
  EXPECT_TRUE(recs[4].commit);
  EXPECT_EQ(recs[5].point, "before-upgrade");
  EXPECT_FALSE(recs[5].commit);
  EXPECT_FALSE(recs[6].commit);  // prepare
  EXPECT_TRUE(recs[8].commit);
  EXPECT_EQ(recs[8].lsn, last);
  // Not always equal: alignment and page headers can lie between one record's end and the next
  // start.
  for (size_t i = 1; i < recs.size(); ++i) EXPECT_LE(recs[i - 1].end, recs[i].lsn);
}

// Separates two outcomes: no first page gives an empty result, while a first page with impossible
// sizes or address gives an error.
TEST(WalReader, FilesWithoutAFirstPageAreEmptyAndBadGeometryIsAnError) {
  testutil::TempDir dir;
  // 39 bytes are one short of the long header, and zeroes have no valid magic.
  for (auto [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"short", std::string(39, '\x13')}, {"zeroes", std::string(kSeg, '\0')}}) {
    SegInfo info = MustScan(Put(dir, name, bytes));
    EXPECT_EQ(info.sys_id, 0u) << name;
    EXPECT_EQ(info.records, 0) << name;
  }
  EXPECT_FALSE(ScanSegment((dir / "missing").string()).has_value());

  // Overwrites the address, segment size and page size at offsets 8, 32 and 36 of a good segment
  // and returns the message. Those fields are checked before any record, so no CRC has to be
  // mended.
  auto bad = [&](uint32_t page, uint32_t seg, uint64_t addr) {
    WalWriter w(kSys, 1, 0);
    w.Filler(10);
    std::string b = w.Segment(0);
    WalWriter::Put64(b, 8, addr);
    WalWriter::Put32(b, 32, seg);
    WalWriter::Put32(b, 36, page);
    auto r = ScanSegment(Put(dir, "bad", b));
    return r.has_value() ? std::string("no error") : r.error().Message();
  };
  EXPECT_EQ(bad(8192, 4096, 0), "not a WAL segment (page size 8192, segment size 4096)");
  EXPECT_EQ(bad(1000, kSeg, 0), "not a WAL segment (page size 1000, segment size 65536)");
  EXPECT_EQ(bad(8192, 3 * 8192, 0), "not a WAL segment (page size 8192, segment size 24576)");
  // The address lies 0x2000 past a multiple of 64 KiB, so it can't be the start of a segment.
  EXPECT_EQ(bad(8192, kSeg, 0x1A0002000), "not a WAL segment (first page at 1/A0002000)");
}

// Scanning only the second segment has to step over the end of a record that began in the first.
TEST(WalReader, FirstRecordFollowsTheTailOfTheSegmentBefore) {
  testutil::TempDir dir;
  WalWriter w(kSys, 1, 8);
  while (w.Pos().value < 8 * kSeg + kSeg - 3000) w.Filler(1000);
  // It starts at most 3000 bytes before the boundary, so over 27000 bytes fall into segment 9 and
  // the skip has to cross several page headers.
  w.Filler(30000);  // from segment 8 into segment 9, over several pages
  LSN after = w.Commit(PGMicros(1700000100));
  w.Filler(10);
  ASSERT_EQ(w.Segments(), 2u);
  SegInfo info = MustScan(Put(dir, w.SegmentName(1), w.Segment(1)));
  EXPECT_EQ(info.start, LSN(9 * kSeg));
  // Only the commit and the short filler; the tail is not a record of this segment.
  EXPECT_EQ(info.records, 2);
  EXPECT_EQ(info.first, Unix(1700000100));
  std::vector<LSN> seen;
  auto scan = scanSegments({(dir / w.SegmentName(1)).string()}, kSeg, [&](const walRecord& r) {
    seen.push_back(r.lsn);
    return base::Ok();
  });
  ASSERT_FALSE(seen.empty());
  // Exact only if each skipped page's header was counted: 40 bytes on the first page and 24 on the
  // others.
  EXPECT_EQ(seen[0], after);
}

// Damage of every kind ends the valid WAL quietly at the record before it.
TEST(WalReader, DamageEndsTheValidWALAtTheRecordBefore) {
  testutil::TempDir dir;
  WalWriter w(kSys, 1, 2);
  w.Commit(PGMicros(1700000000));
  LSN good_end = w.Pos();
  // The middle one of three records takes the damage. The commit behind it stays intact, which
  // shows that the reader does not look for a new start after a bad record.
  LSN victim = w.Filler(12000);  // over two pages
  w.Commit(PGMicros(1700000050));
  const std::string clean = w.Segment(0);
  // The writer's positions are WAL addresses; taking off its base gives the offset in the file.
  size_t at = size_t(victim.value - w.base());

  struct Case {
    std::string what;
    std::function<void(std::string&)> damage;
  };
  // Offsets are from the record start for its length (0), link (8) and CRC (20), and from 8192 for
  // the header of the second page. No CRC is recomputed. The length 0x3FFFFFFF is one below the 1
  // GiB limit, so only the number of bytes present rules it out.
  std::vector<Case> cases = {
      {"one body byte", [&](std::string& b) { b[at + 200] ^= 0x01; }},
      {"one byte on the continuation page", [&](std::string& b) { b[8192 + 100] ^= 0x40; }},
      {"the CRC", [&](std::string& b) { b[at + 20] ^= 0x01; }},
      {"the previous-record link", [&](std::string& b) { b[at + 8] ^= 0x08; }},
      {"a length below a header", [&](std::string& b) { WalWriter::Put32(b, at, 16); }},
      {"a length above 1 GiB", [&](std::string& b) { WalWriter::Put32(b, at, 0x40000001); }},
      // A length the format allows but that the bytes present cannot hold.
      {"a length beyond the file", [&](std::string& b) { WalWriter::Put32(b, at, 0x3FFFFFFF); }},
      {"the continuation's remaining length", [&](std::string& b) { WalWriter::Put32(b, 8192 + 16, 5); }},
      {"the continuation flag", [&](std::string& b) { WalWriter::Put16(b, 8192 + 2, 0); }},
      {"the next page's magic", [&](std::string& b) { WalWriter::Put16(b, 8192, 0xC000); }},
      {"the next page's address", [&](std::string& b) { WalWriter::Put64(b, 8192 + 8, 0); }},
      {"a cut inside the record", [&](std::string& b) { b.resize(8192 + 50); }},
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so that the cases don't add up.
    std::string b = clean;
    c.damage(b);
    SegInfo info = MustScan(Put(dir, "seg", b));
    EXPECT_EQ(info.records, 1) << c.what;
    EXPECT_EQ(info.end, good_end) << c.what;
    EXPECT_EQ(info.last, Unix(1700000000)) << c.what;
  }
  // The undamaged segment reads whole.
  EXPECT_EQ(MustScan(Put(dir, "seg", clean)).records, 3);
  // The same damage in the first record leaves nothing, and a magic outside the 512 accepted values
  // means no first page at all.
  std::string b = clean;
  // 0xD200 is the first value past the accepted range and 0xD1FF, used below, the last one in it.
  WalWriter::Put16(b, 0, 0xD200);
  EXPECT_EQ(MustScan(Put(dir, "seg", b)).sys_id, 0u);
  b = clean;
  WalWriter::Put16(b, 0, 0xD1FF);
  EXPECT_EQ(MustScan(Put(dir, "seg", b)).records, 3);
}

// Builds by hand what a server leaves when it gives up a half-written record and goes on at the
// next page. The reader must drop that record and continue behind the page header.
TEST(WalReader, AnOverwrittenContinuationIsSkipped) {
  testutil::TempDir dir;
  WalWriter w(kSys, 1, 0);
  w.Commit(PGMicros(1700000000));
  w.Filler(12000);  // continued on page 1, which the test turns into an overwrite page
  std::string b = w.Segment(0);
  // Page 1 now begins where the continued record was aborted: its flag says so, and a fresh
  // record follows its header.
  WalWriter over(kSys, 1, 0);
  std::string& raw = over.Raw();
  // Planting the first page of the other stream makes the second writer add its commit at the
  // start of page 1, with the aborted filler still open on page 0.
  raw = b.substr(0, 8192);
  over.Commit(PGMicros(1700000077));
  std::string nb = over.Segment(0);
  // Replaces all flags of page 1. It isn't the first page of a segment, so it has no long header
  // flag to lose.
  WalWriter::Put16(nb, 8192 + 2, 0x0008);
  WalWriter::Put32(nb, 8192 + 16, 0);
  // The overwriting record's previous-record link is not compared.
  SegInfo info = MustScan(Put(dir, "seg", nb));
  // The commit on page 0 and the one on page 1; the aborted filler is not counted.
  EXPECT_EQ(info.records, 2);
  EXPECT_EQ(info.timed, 2);
  EXPECT_EQ(info.last, Unix(1700000077));
}

// A switch record ends its segment early, and the end reported must be the start of the next
// segment, not the end of the record.
TEST(WalReader, ASwitchJumpsToTheNextSegment) {
  testutil::TempDir dir;
  WalWriter w(kSys, 1, 4);
  w.Commit(PGMicros(1700000000));
  w.Switch();
  LSN next = w.Commit(PGMicros(1700000200));
  w.Filler(10);
  ASSERT_EQ(w.Segments(), 2u);
  std::string s4 = Put(dir, w.SegmentName(0), w.Segment(0));
  std::string s5 = Put(dir, w.SegmentName(1), w.Segment(1));
  SegInfo one = MustScan(s4);
  EXPECT_TRUE(one.wal_switch);
  // The commit and the switch itself, which counts as a record.
  EXPECT_EQ(one.records, 2);
  EXPECT_EQ(one.end, LSN(5 * kSeg));

  std::vector<LSN> starts;
  auto two = scanSegments({s4, s5}, kSeg, [&](const walRecord& r) {
    starts.push_back(r.lsn);
    return base::Ok();
  });
  ASSERT_TRUE(two.status.has_value());
  EXPECT_EQ(two.info.records, 4);
  EXPECT_TRUE(two.info.wal_switch);
  ASSERT_EQ(starts.size(), 4u);
  // Record 2 is the first after the switch, found behind the long header of segment 5.
  EXPECT_EQ(starts[2], next);
  EXPECT_EQ(two.info.end, w.Pos());
}

// Covers what can end a read over several files: a wrong file in the row, a callback error, a
// wrong segment size and a missing path.
TEST(WalReader, ScanSegmentsStopsAtGapsOtherClustersAndCallbackErrors) {
  testutil::TempDir dir;
  WalWriter w(kSys, 1, 5);
  std::vector<LSN> ends;
  // Records what the writer returns after each filler, so that any stopping point can be compared
  // with a real record end.
  while (w.Segments() < 3) {
    w.Filler(3000);
    ends.push_back(w.Pos());
  }
  // The last record that ends inside segment 5.
  LSN end5{};
  // The ends rise, so the last one that passes the test stays.
  for (LSN e : ends)
    if (e.value <= 6 * kSeg) end5 = e;
  std::string s5 = Put(dir, w.SegmentName(0), w.Segment(0));
  std::string s6 = Put(dir, w.SegmentName(1), w.Segment(1));
  std::string s7 = Put(dir, w.SegmentName(2), w.Segment(2));

  // Segment 7 stands where 6 should be and its pages state other addresses. This is the end of
  // valid WAL and no error; a record cut by the gap is not reported.
  auto gap = scanSegments({s5, s7}, kSeg, nullptr);
  ASSERT_TRUE(gap.status.has_value()) << gap.status.error().Message();
  EXPECT_EQ(gap.info.end, end5);

  auto whole = scanSegments({s5, s6, s7}, kSeg, nullptr);
  EXPECT_EQ(whole.info.end, ends.back());
  EXPECT_EQ(whole.info.records, int64_t(ends.size()));

  // Segment 6 of another cluster, at the right address.
  std::string other = w.Segment(1);
  // Offset 24 of the long header holds the system identifier. Address and magic stay right, so
  // only this field can stop the reader.
  WalWriter::Put64(other, 24, kSys + 1);
  std::string o6 = Put(dir, "other6", other);
  EXPECT_LE(scanSegments({s5, o6, s7}, kSeg, nullptr).info.end, LSN(6 * kSeg));

  int calls = 0;
  auto stopped = scanSegments({s5, s6, s7}, kSeg, [&](const walRecord&) -> base::Status {
    // The third record is counted before the callback refuses it, hence 3 records and the third
    // end below.
    if (++calls == 3) return base::Fail(base::ErrorKind::kInternal, "enough");
    return base::Ok();
  });
  ASSERT_FALSE(stopped.status.has_value());
  EXPECT_EQ(stopped.status.error().Message(), "enough");
  EXPECT_EQ(stopped.info.records, 3);
  EXPECT_EQ(stopped.info.end, ends[2]);

  auto size = scanSegments({s5}, 2 * kSeg, nullptr);
  ASSERT_FALSE(size.status.has_value());
  EXPECT_EQ(size.status.error().Message(), "segment size 65536, expected 131072");

  // All paths are opened before the first read, so a missing one leaves no records even though the
  // first file is good.
  auto missing = scanSegments({s5, (dir / "nope").string()}, kSeg, nullptr);
  EXPECT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.info.records, 0);

  auto empty = scanSegments({Put(dir, "zero", std::string(kSeg, '\0'))}, kSeg, nullptr);
  EXPECT_TRUE(empty.status.has_value());
  EXPECT_EQ(empty.info.sys_id, 0u);
}

// One walTail is kept over all steps, so each Update must go on from where the last one stopped
// and neither lose nor repeat a record.
TEST(WalReader, TailFollowsAGrowingSegment) {
  testutil::TempDir dir;
  std::string path = (dir / "000000010000000000000003.partial").string();
  walTail tail(path);
  EXPECT_FALSE(tail.Update().has_value());  // no file yet

  WalWriter w(kSys, 1, 3);
  testutil::WriteFile(path, std::string(kSeg, '\0'));  // created, nothing written yet
  // Zeroes are no failure, and the tail must still be able to start when the first page arrives.
  ASSERT_TRUE(tail.Update().has_value());
  EXPECT_EQ(tail.info().sys_id, 0u);

  int64_t records = 0;
  LSN end{};
  for (int step = 0; step < 6; ++step) {
    w.Commit(PGMicros(1700000000 + step));
    w.Filler(5000 + size_t(step) * 1000);
    std::string b = w.Raw();
    // Written up to the middle of the last record: that one is read on the next call.
    std::string half = b.substr(0, b.size() - 100);
    // Padded to full size like a segment that was allocated ahead. The missing 100 bytes of the
    // filler read as zeroes, so the record can't be complete.
    half.resize(kSeg, '\0');
    testutil::WriteFile(path, half);
    ASSERT_TRUE(tail.Update().has_value());
    EXPECT_GT(tail.info().records, records) << step;
    EXPECT_GT(tail.info().end, end) << step;
    // Each step completes the filler of the step before and adds a commit: 1, 3, 5 and so on.
    EXPECT_EQ(tail.info().records, int64_t(step) * 2 + 1) << step;
    records = tail.info().records;
    end = tail.info().end;
  }
  testutil::WriteFile(path, w.Segment(0));
  ASSERT_TRUE(tail.Update().has_value());
  // Six commits and six fillers, now that the last one is whole.
  EXPECT_EQ(tail.info().records, 12);
  EXPECT_EQ(tail.info().end, w.Pos());
  EXPECT_EQ(tail.info().last, Unix(1700000005));
  EXPECT_EQ(tail.info().start, LSN(3 * kSeg));

  // After a switch nothing more is read.
  w.Switch();
  testutil::WriteFile(path, w.Segment(0));
  ASSERT_TRUE(tail.Update().has_value());
  EXPECT_TRUE(tail.info().wal_switch);
  EXPECT_EQ(tail.info().end, LSN(4 * kSeg));
  // The position already equals the segment size, so this call reads nothing and the switch stays
  // the 13th record.
  ASSERT_TRUE(tail.Update().has_value());
  EXPECT_EQ(tail.info().records, 13);
}

// The time is written in UTC with microseconds, and reading the text back must give an equal
// value.
TEST(WalReader, RestorePointsKeepTheirJSONForm) {
  RestorePoint p{.name = "nightly \"x\"", .lsn = "16/B374D848",
                 .time = Unix(1700000000) + std::chrono::microseconds(123456)};
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(), R"({"name":"nightly \"x\"","lsn":"16/B374D848","time":"2023-11-14T22:13:20.123456Z"})");
  EXPECT_EQ(j.get<RestorePoint>(), p);
  // Reading is lenient: a missing address is accepted, and a time that doesn't parse becomes the
  // default value.
  RestorePoint q = nlohmann::ordered_json{{"name", "n"}, {"time", "garbage"}}.get<RestorePoint>();
  EXPECT_EQ(q.name, "n");
  EXPECT_EQ(q.time, WALTime{});
}

// The largest stamp overflows when the epoch is added. The smallest passes that step and must
// saturate in the conversion to clock ticks. The first time is later than the last here, as both
// follow record order.
TEST(WalReader, TimestampsAtTheEdgesDoNotOverflow) {
  testutil::TempDir dir;
  WalWriter w(kSys, 1, 0);
  w.Commit(std::numeric_limits<int64_t>::max());
  w.Commit(std::numeric_limits<int64_t>::min());
  SegInfo info = MustScan(Put(dir, "seg", w.Segment(0)));
  EXPECT_EQ(info.timed, 2);
  EXPECT_EQ(info.first, WALTime::max());
  EXPECT_EQ(info.last, WALTime::min());
}

}  // namespace
}  // namespace brevane::pgsql

namespace brevane::pgsql {
namespace {

// A damaged length is not believed beyond the bytes present: scanning it needs no memory of the
// size it claims. The child process gets only 256 MiB of address space more than it uses.
#if !BRV_ASAN
[[noreturn]] void ScanUnderLimit(const std::string& path) {
  // The first number in statm is the size of the whole address space in pages.
  long pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld", &pages) != 1) pages = 0;
    fclose(f);
  }
  rlim_t vm = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
  struct rlimit lim = {vm, vm};
  // Lowers the hard limit too, which an ordinary process can't raise again, so this may only run
  // in a child.
  setrlimit(RLIMIT_AS, &lim);
  auto info = ScanSegment(path);
  // _exit leaves at once without the exit handlers copied from the parent. Code 3 stands for any
  // wrong result.
  _exit(info.has_value() && info->records == 1 ? 0 : 3);
}
#endif

// Only the commit should be read. If the damaged length were used to size the buffer, about 1 GiB
// would be asked for under a limit that leaves 256 MiB.
TEST(WalReaderDeathTest, ALengthIsBoundedByTheBytesPresent) {
#if BRV_ASAN
  GTEST_SKIP() << "the address-space limit does not apply under AddressSanitizer";
#else
  testutil::TempDir dir;
  testing::WalWriter w(kSys, 1, 0);
  w.Commit(testing::PGMicros(1700000000));
  LSN victim = w.Filler(100);
  std::string b = w.Segment(0);
  // The segment starts at address 0, so the record's LSN is also its offset. The length is a
  // multiple of 8 just below the 1 GiB limit, and so passes the format's own bounds.
  testing::WalWriter::Put32(b, size_t(victim.value), 0x3FFFFFF8);
  std::string path = Put(dir, "seg", b);
  EXPECT_EXIT(ScanUnderLimit(path), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace brevane::pgsql
