/*
 * Builds binary log bytes and event lists by hand and checks what the scanner, file summary, tail
 * follower, stop-point finder and the name, statement and GTID helpers make of them. Ev frames a
 * body with a 19-byte header, and the GTID builders supply bodies for it; the resulting strings go
 * to Scan through a memory reader, or to ScanFile and Tail through files in a temporary directory.
 * The stopper tests skip the byte format and feed Event values directly. Expected offsets are sums
 * of the built sizes, so changing a body length in a test means redoing its numbers.
 */
#include "internal/binlog/binlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "tests/testutil.h"

namespace brevane::binlog {
namespace {

using namespace std::chrono_literals;

// The literal is split because b is a hex digit: written as one piece, the escape would swallow
// it. The explicit length 4 is also where the first event of a file starts.
const std::string kMagicText("\xfe" "bin", 4);

// Appends the low byte first whatever the host's byte order, so 18 becomes 12 00 00 00 in hex.
// Tests that overwrite a size field spell out their four bytes in this same order.
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xff));
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, uint32_t(v));
  Put32(s, uint32_t(v >> 32));
}

// One event as the server writes it; size counts the header, so a body of n bytes gives 19 + n.
std::string Ev(uint8_t type, uint32_t ts, std::string body = {}, uint32_t server_id = 1) {
  // Field widths are 4 + 1 + 4 + 4 + 4 + 2 = 19. The size field therefore starts at byte 9, which
  // is why the corruption cases call replace(9, 4, ...).
  std::string s;
  Put32(s, ts);
  s.push_back(char(type));
  Put32(s, server_id);
  Put32(s, uint32_t(19 + body.size()));
  Put32(s, 0);
  s.append(2, '\0');
  return s + body;
}

// The body holds just the sequence (8 bytes) and the domain (4), so 12 bytes are the least that
// can be read. The server id in the middle of the text form comes from the event header: domain 7,
// server 9, sequence 42 reads "7-9-42".
std::string MariaGTID(uint64_t seq, uint32_t domain, size_t pad = 7) {
  std::string b;
  Put64(b, seq);
  Put32(b, domain);
  b.append(pad, '\x01');
  return b;
}

// One leading byte, 16 UUID bytes and an 8-byte number make 25 bytes before the padding. The UUID
// bytes count up from 3e to 4d, so a swapped or shifted byte would show in the formatted text.
std::string MySQLGTIDBody(int64_t trx, size_t extra = 10) {
  std::string b(1, '\x01');
  for (int i = 0; i < 16; i++) b.push_back(char(0x3e + i));
  Put64(b, uint64_t(trx));
  b.append(extra, '\x02');
  return b;
}

// The test framework builds a new fixture object for each test, so files written by one test are
// not seen by another. Within a test, writing the same name again replaces the content.
class Files : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    testutil::WriteFile(p, bytes);
    return p.string();
  }
  testutil::TempDir dir_;
};

// Collects the events delivered before the scan ended, even when it ended badly. Without an end
// pointer the outcome is dropped, so such callers have to notice a failure from the events
// themselves.
std::vector<Event> ScanAll(const std::string& bytes, ScanEnd* end = nullptr) {
  auto r = base::StringReader(bytes);
  std::vector<Event> out;
  ScanEnd e = Scan(*r, 0, [&](const Event& ev) -> base::Result<Next> {
    out.push_back(ev);
    return Next::kContinue;
  });
  if (end) *end = e;
  return out;
}

TEST(Scan, EventsPositionsAndGTIDs) {
  std::string f = kMagicText;
  f += Ev(kFormatDescriptionEvent, 1000, std::string(100, 'f'));
  f += Ev(kMariaDBGTIDEvent, 1001, MariaGTID(42, 7), 9);
  f += Ev(30, 1002, std::string(300, 'r'));
  f += Ev(kXidEvent, 1003, std::string(12, 'x'));
  f += Ev(kMySQLGTIDEvent, 1004, MySQLGTIDBody(23));
  // A GTID event longer than 83 bytes: only 64 body bytes are read, the next event still found.
  f += Ev(kMariaDBGTIDEvent, 1005, MariaGTID(43, 0, 200), 2);
  f += Ev(kRotateEvent, 1006, std::string(30, 'n'));
  ScanEnd end;
  auto evs = ScanAll(f, &end);
  ASSERT_TRUE(end.status) << end.status.error().Message();
  EXPECT_EQ(end.offset, int64_t(f.size()));
  ASSERT_EQ(evs.size(), 7u);
  // Events lie back to back after the magic, so each offset must equal 4 plus the sizes before it.
  // A scanner that lost count while skipping a body would fail here at the following event.
  int64_t at = 4;
  for (const auto& ev : evs) {
    EXPECT_EQ(ev.offset, at);
    at += ev.size;
  }
  EXPECT_EQ(evs[1].gtid, "7-9-42");
  EXPECT_EQ(evs[1].server_id, 9u);
  EXPECT_EQ(evs[4].gtid, "3e3f4041-4243-4445-4647-48494a4b4c4d:23");
  EXPECT_EQ(evs[5].gtid, "0-2-43");
  // The size is the full length from the header, 231 bytes, not the part of the body that was
  // read.
  EXPECT_EQ(evs[5].size, 19 + 12 + 200);
  EXPECT_EQ(evs[2].gtid, "");
  EXPECT_EQ(evs[3].Time(), Seconds(1003s));
}

// The bodies are cut one byte below the minimum, 11 of 12 and 24 of 25, or are empty. The
// anonymous type has a full body and still must give no GTID. In all cases the event itself is
// delivered and the scan goes on to the next one.
TEST(Scan, ShortGTIDBodiesGiveNoGTID) {
  struct Case {
    uint8_t type;
    std::string body;
  } cases[] = {
      {kMariaDBGTIDEvent, ""},
      {kMariaDBGTIDEvent, MariaGTID(1, 0, 0).substr(0, 11)},
      {kMySQLGTIDEvent, MySQLGTIDBody(5, 0).substr(0, 24)},
      {kMySQLAnonymousGTIDEvent, MySQLGTIDBody(5)},
  };
  for (const auto& c : cases) {
    auto evs = ScanAll(kMagicText + Ev(c.type, 5, c.body) + Ev(kXidEvent, 6, "12345678"));
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].gtid, "") << int(c.type) << " body " << c.body.size();
  }
  // 12 and 25 body bytes are enough.
  EXPECT_EQ(ScanAll(kMagicText + Ev(kMariaDBGTIDEvent, 5, MariaGTID(3, 1, 0)))[0].gtid, "1-1-3");
  // The number is read as signed: eight ff bytes come out as -1 rather than as a huge positive
  // value.
  EXPECT_EQ(ScanAll(kMagicText + Ev(kMySQLGTIDEvent, 5, MySQLGTIDBody(-1, 0)))[0].gtid,
            "3e3f4041-4243-4445-4647-48494a4b4c4d:-1");
}

// Separates input that merely stops early, as a file still being written does, from input that is
// wrong. Both leave a failed status, so callers must ask Torn() to tell them apart.
TEST(Scan, FaultsAndTornEnds) {
  std::string two = kMagicText + Ev(kFormatDescriptionEvent, 1, std::string(50, 'f')) + Ev(2, 2, std::string(40, 'q'));
  std::string gtid = Ev(kMariaDBGTIDEvent, 3, MariaGTID(1, 0));
  struct Case {
    std::string name;
    std::string bytes;
    // The end of the last whole event, not the place where bytes ran out. For two that is 4 + 69 +
    // 59 = 132, however much of a third event follows; with the magic incomplete or wrong it is 0.
    int64_t offset;
    std::string error;  // empty: torn end
  } cases[] = {
      {"empty", "", 0, ""},
      {"short magic", kMagicText.substr(0, 3), 0, ""},
      {"inside a header", two + Ev(2, 3, "abc").substr(0, 10), int64_t(two.size()), ""},
      {"inside a GTID body", two + gtid.substr(0, 19 + 5), int64_t(two.size()), ""},
      {"inside a skipped body", two + Ev(2, 3, std::string(1000, 'z')).substr(0, 500), int64_t(two.size()), ""},
      {"wrong magic", "\xfe" "biX" + Ev(2, 1), 0, "not a binlog file (missing magic header)"},
      {"size below 19", two + Ev(2, 3).replace(9, 4, std::string("\x12\0\0\0", 4)), int64_t(two.size()),
       fmt::format("corrupt event at position {} (size 18)", two.size())},
  };
  for (const auto& c : cases) {
    ScanEnd end;
    ScanAll(c.bytes, &end);
    ASSERT_FALSE(end.status) << c.name;
    EXPECT_EQ(end.offset, c.offset) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(end.Torn()) << c.name << ": " << end.status.error().Message();
    } else {
      EXPECT_FALSE(end.Torn()) << c.name;
      EXPECT_EQ(end.status.error().Message(), c.error) << c.name;
      EXPECT_TRUE(base::Is(end.status.error(), base::ErrorKind::kCorrupt)) << c.name;
    }
  }
}

// A source that fails after handing out its first bytes: the failure must not pass for a torn end.
class FailingReader final : public base::Reader {
 public:
  explicit FailingReader(std::string head, bool fail_at_once = false)
      : head_(std::move(head)), done_(fail_at_once) {}
  // The first call hands out the head, cut to the buffer's size if that is smaller, and later
  // calls fail. With fail_at_once set, even the first call fails.
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (done_) return base::Fail(base::ErrorKind::kIo, "read /disk: input/output error");
    done_ = true;
    size_t n = std::min(buf.size(), head_.size());
    std::memcpy(buf.data(), head_.data(), n);
    return n;
  }

 private:
  std::string head_;
  bool done_;
};

TEST(Scan, ReadErrorIsNotATornEnd) {
  std::string one = kMagicText + Ev(kFormatDescriptionEvent, 1, std::string(50, 'f'));
  // The first cut puts the failure exactly between two events, where a clean end would also be
  // possible; the second puts it 7 bytes into a header, where a torn end would be. Neither may
  // hide the I/O error, and the offset stays at 73 in both.
  for (size_t cut : {one.size(), one.size() + 7}) {
    FailingReader r(one + Ev(2, 2, std::string(40, 'q')).substr(0, cut - one.size()));
    ScanEnd end = Scan(r, 0, [](const Event&) -> base::Result<Next> { return Next::kContinue; });
    ASSERT_FALSE(end.status);
    EXPECT_FALSE(end.Torn()) << cut;
    EXPECT_TRUE(base::Is(end.status.error(), base::ErrorKind::kIo));
    EXPECT_EQ(end.offset, int64_t(one.size()));
    EXPECT_NE(end.status.error().Message().find("input/output error"), std::string::npos);
  }
  // Here the read fails before any magic byte arrives, which must not look like the empty file
  // that counts as torn.
  FailingReader empty("", true);
  ScanEnd end = Scan(empty, 0, [](const Event&) -> base::Result<Next> { return Next::kContinue; });
  EXPECT_FALSE(end.status);
  EXPECT_FALSE(end.Torn());
}

TEST(Scan, ObserverStopsOrFailsAndStartOffset) {
  std::string body = Ev(kFormatDescriptionEvent, 1, "ab") + Ev(2, 2, "cde") + Ev(kXidEvent, 3, "f");
  std::string f = kMagicText + body;
  int seen = 0;
  auto r = base::StringReader(f);
  ScanEnd end = Scan(*r, 0, [&](const Event&) -> base::Result<Next> {
    return ++seen == 2 ? Next::kStop : Next::kContinue;
  });
  ASSERT_TRUE(end.status);
  // Stopping is a success and the event that asked for it counts as consumed: 4 + 21 + 22 = 47.
  // When the observer fails instead, as below, the offset stays in front of the refused event, at
  // 25.
  EXPECT_EQ(end.offset, 4 + 21 + 22);
  // A new reader is needed because the previous scan has already consumed bytes from the old one.
  r = base::StringReader(f);
  end = Scan(*r, 0, [&](const Event& ev) -> base::Result<Next> {
    if (ev.type == 2) return base::Fail(base::ErrorKind::kInvalid, "no");
    return Next::kContinue;
  });
  EXPECT_EQ(end.offset, 4 + 21);
  EXPECT_EQ(end.status.error().Message(), "no");
  // A source positioned inside a file: no magic, offsets counted from the start given.
  r = base::StringReader(body.substr(21));
  std::vector<int64_t> offs;
  end = Scan(*r, 25, [&](const Event& ev) -> base::Result<Next> {
    offs.push_back(ev.offset);
    return Next::kContinue;
  });
  ASSERT_TRUE(end.status);
  EXPECT_EQ(offs, (std::vector<int64_t>{25, 47}));
  EXPECT_EQ(end.offset, 67);
}

// The wanted values fix several rules: first_ts and last_ts are the smallest and largest
// timestamps, not those of the first and last event (100, 90, 95 gives 90 and 100). Format, GTID
// list, checkpoint, rotate and stop events do not set has_trx. A rotate marks the file closed only
// while nothing follows it. A torn end is reported as truncated, with size covering the complete
// events, and is not an error.
TEST_F(Files, ScanFileSummaries) {
  std::string fde = Ev(kFormatDescriptionEvent, 100, std::string(40, 'f'));
  struct Case {
    std::string name;
    std::string bytes;
    Info want;
  } cases[] = {
      {"magic only", kMagicText, Info{.size = 4}},
      {"empty", "", Info{.truncated = true}},
      {"housekeeping only", kMagicText + fde + Ev(kMariaDBGTIDListEvent, 90, "1234") + Ev(kMariaDBCheckpointEvent, 95),
       Info{.size = 4 + 59 + 23 + 19, .first_ts = Seconds(90s), .last_ts = Seconds(100s), .events = 3}},
      {"closed by rotate", kMagicText + fde + Ev(kMariaDBGTIDEvent, 101, MariaGTID(1, 0)) + Ev(kRotateEvent, 102, "x"),
       Info{.size = 4 + 59 + 38 + 20, .first_ts = Seconds(100s), .last_ts = Seconds(102s), .events = 3,
            .has_trx = true, .closed = true}},
      {"stop", kMagicText + fde + Ev(kStopEvent, 103),
       Info{.size = 4 + 59 + 19, .first_ts = Seconds(100s), .last_ts = Seconds(103s), .events = 2, .closed = true}},
      {"rotate not last", kMagicText + fde + Ev(kRotateEvent, 102, "x") + Ev(2, 104, "q"),
       Info{.size = 4 + 59 + 20 + 20, .first_ts = Seconds(100s), .last_ts = Seconds(104s), .events = 3,
            .has_trx = true}},
      {"torn third event", kMagicText + fde + Ev(2, 104, "q") + Ev(2, 105, "qq").substr(0, 10),
       Info{.size = 4 + 59 + 20, .first_ts = Seconds(100s), .last_ts = Seconds(104s), .events = 2, .has_trx = true,
            .truncated = true}},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own file name, since the case names are meant for failure
    // messages.
    auto info = ScanFile(Write("f" + std::to_string(i++), c.bytes));
    ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->size, c.want.size) << c.name;
    EXPECT_EQ(info->first_ts, c.want.first_ts) << c.name;
    EXPECT_EQ(info->last_ts, c.want.last_ts) << c.name;
    EXPECT_EQ(info->events, c.want.events) << c.name;
    EXPECT_EQ(info->has_trx, c.want.has_trx) << c.name;
    EXPECT_EQ(info->closed, c.want.closed) << c.name;
    EXPECT_EQ(info->truncated, c.want.truncated) << c.name;
  }
  EXPECT_FALSE(ScanFile((dir_ / "missing").string()));
  // Unlike a torn end, a bad size makes the whole call fail. The position is 4 + 59 = 63, the
  // start of the bad event.
  auto bad = ScanFile(Write("bad", kMagicText + fde + Ev(2, 1).replace(9, 4, std::string(4, '\0'))));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "corrupt event at position 63 (size 0)");
}

TEST_F(Files, TailFollowsAGrowingFile) {
  std::string full = kMagicText + Ev(kFormatDescriptionEvent, 100, std::string(40, 'f')) +
                     Ev(kMariaDBGTIDEvent, 101, MariaGTID(1, 0)) + Ev(30, 102, std::string(70000, 'r')) +
                     Ev(kXidEvent, 103, "12345678") + Ev(kRotateEvent, 104, "next");
  std::string path = Write("grow", "");
  // The file exists but is empty at this point, so the follower has to get through an incomplete
  // magic first.
  Tail tail(path);
  auto expected = ScanFile(Write("whole", full));
  ASSERT_TRUE(expected);
  // Grows the file in uneven chunks; after each look the summary is that of the complete events so far.
  size_t written = 0;
  // The steps stop inside the magic (2 and 3 bytes), inside headers and inside bodies, including
  // the 70000-byte one. After 69000 more bytes the total is 70128, 8 bytes into the next header.
  // The last step is larger than what remains and is clamped to the full 70170 bytes.
  for (size_t step : {2u, 1u, 5u, 30u, 50u, 40u, 1000u, 69000u, 10u, 100u}) {
    size_t upto = std::min(full.size(), written + step);
    {
      // The inner scope closes the stream, which flushes it; without that, Update could look at
      // the file before the new bytes are there.
      std::ofstream o(path, std::ios::binary | std::ios::app);
      o.write(full.data() + written, std::streamsize(upto - written));
    }
    written = upto;
    ASSERT_TRUE(tail.Update()) << written;
    // A fresh scan of the same prefix serves as the reference, so following step by step must
    // agree with reading from the start.
    auto partial = ScanFile(Write("part", full.substr(0, written)));
    ASSERT_TRUE(partial);
    EXPECT_EQ(tail.info().size, partial->size) << written;
    EXPECT_EQ(tail.info().events, partial->events) << written;
    EXPECT_EQ(tail.info().has_trx, partial->has_trx) << written;
  }
  EXPECT_EQ(tail.info().size, expected->size);
  EXPECT_EQ(tail.info().events, 5);
  EXPECT_EQ(tail.info().first_ts, Seconds(100s));
  EXPECT_EQ(tail.info().last_ts, Seconds(104s));

  // A corrupt event: the offset stays before it and every later look meets the same error.
  std::string bad = Write("bad", kMagicText + Ev(2, 1, "a") + Ev(2, 2).replace(9, 4, std::string("\x05\0\0\0", 4)));
  Tail t2(bad);
  for (int i = 0; i < 2; i++) {
    auto st = t2.Update();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "corrupt event at position 24 (size 5)");
    // One good event of 20 bytes follows the magic, so the size is 24. The second look must not
    // count that event again.
    EXPECT_EQ(t2.info().size, 24);
    EXPECT_EQ(t2.info().events, 1);
  }
  // Constructing a follower for a missing path is allowed here; the failure comes from Update.
  Tail missing((dir_ / "nope").string());
  EXPECT_FALSE(missing.Update());
}

// Feeds the events of a file to a stopper; the stop offset or -1.
int64_t StopIn(Stopper& s, const std::vector<Event>& evs, int64_t start = 4) {
  s.StartFile(start);
  for (const auto& ev : evs) {
    auto st = s.Feed(ev);
    if (st.found) return st.offset;
  }
  auto st = s.EndFile();
  return st.found ? st.offset : -1;
}

// The size is a fixed 20 and need not match the gaps between offsets, because these tests check
// only the stop offset.
Event E(int64_t off, uint8_t type, uint32_t ts, std::string gtid = {}) {
  return Event{.offset = off, .size = 20, .type = type, .timestamp = ts, .gtid = std::move(gtid)};
}

TEST(Stopper, TimeAndGTIDTargets) {
  // Twelve hours in seconds. The unit tests need just a reference point, with the other timestamps
  // given relative to it.
  const uint32_t noon = 43200;
  Seconds target{std::chrono::seconds(noon)};
  // A transaction stamped 11:59:59 and 12:00:00 is not replayed: stop at its first event.
  std::vector<Event> trx = {E(4, kFormatDescriptionEvent, noon + 10), E(100, kMariaDBGTIDEvent, noon - 5, "0-1-1"),
                            E(120, 30, noon - 5), E(140, kXidEvent, noon - 5), E(160, kMariaDBGTIDEvent, noon - 1, "0-1-2"),
                            E(180, 30, noon - 1), E(200, kXidEvent, noon), E(220, kMariaDBGTIDEvent, noon + 1, "0-1-3")};
  Stopper a(target, "");
  EXPECT_EQ(StopIn(a, trx), 160);
  // The late transaction is the file's last: EndFile decides.
  Stopper b(target, "");
  // Seven events end the list with the commit at 200, leaving out the later transaction at 220.
  EXPECT_EQ(StopIn(b, std::vector<Event>(trx.begin(), trx.begin() + 7)), 160);
  // An event exactly at the target outside any transaction is the stop.
  Stopper c(target, "");
  EXPECT_EQ(StopIn(c, {E(4, kFormatDescriptionEvent, noon + 3), E(30, 2, noon - 1), E(60, 2, noon)}), 60);
  // Events before the start offset are ignored.
  Stopper d(target, "");
  EXPECT_EQ(StopIn(d, {E(30, 2, noon + 5), E(60, 2, noon - 2)}, 60), -1);
  // GTID typed in upper case matches; the transaction with it is not replayed.
  Stopper g(std::nullopt, "3E11FA47-71CA-11E1-9E33-C80AA9429562:23");
  // The transaction numbered 22 passes and the stop falls on the GTID event at 60 itself, before
  // any of its events.
  EXPECT_EQ(StopIn(g, {E(4, kMySQLGTIDEvent, 1, "3e11fa47-71ca-11e1-9e33-c80aa9429562:22"), E(30, 30, 1),
                       E(60, kMySQLGTIDEvent, 1, "3e11fa47-71ca-11e1-9e33-c80aa9429562:23")}),
            60);
  // No target reached: no stop, and a transaction does not span files.
  Stopper n(target, "0-1-99");
  EXPECT_EQ(StopIn(n, {E(4, kMariaDBGTIDEvent, noon - 9, "0-1-5"), E(30, 30, noon - 9)}), -1);
  // The same stopper goes on to a second file, where a lone event past the target stops at its own
  // offset.
  EXPECT_EQ(StopIn(n, {E(4, 30, noon + 1)}), 4);
  // A GTID event without a readable GTID still opens a transaction.
  Stopper e(target, "");
  // Without an open transaction the answer would be 30, the first event past the target.
  EXPECT_EQ(StopIn(e, {E(4, kMariaDBGTIDEvent, noon - 3), E(30, 30, noon + 2), E(50, kXidEvent, noon + 2)}), 4);
}

// SplitName only takes the name apart: the last dot, a non-empty base, and at least six digits
// that fit the number type, so five digits or twenty nines fail. CheckName is stricter and also
// refuses bases with path separators, double dots, a leading dash or dot, spaces or control
// characters. A name that splits is therefore not yet one that passes.
TEST(Names, SplitAndCheck) {
  struct Case {
    std::string name;
    bool splits;
    std::string base;
    int64_t seq;
    bool passes;
  } cases[] = {
      {"mysql-bin.000123", true, "mysql-bin", 123, true},
      {"a.b.000001", true, "a.b", 1, true},
      {"host_1-bin.1234567", true, "host_1-bin", 1234567, true},
      {"mysql-bin.index", false, "", 0, false},
      {"binlog.00001", false, "", 0, false},
      {".000001", false, "", 0, false},
      {"x.99999999999999999999", false, "", 0, false},
      {"", false, "", 0, false},
      {"-bin.000001", true, "-bin", 1, false},
      {"../etc.000001", true, "../etc", 1, false},
      {"a..b.000001", true, "a..b", 1, false},
      {"dir/bin.000001", true, "dir/bin", 1, false},
      {"dir\\bin.000001", true, "dir\\bin", 1, false},
      {"bin\n.000001", true, "bin\n", 1, false},
      {std::string("bi\0n.000001", 11), true, std::string("bi\0n", 4), 1, false},
      {"bin .000001", true, "bin ", 1, false},
      {".hidden.000001", true, ".hidden", 1, false},
      {"mysql-bin.000001 ", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto s = SplitName(c.name);
    EXPECT_EQ(s.has_value(), c.splits) << c.name;
    if (s) {
      EXPECT_EQ(s->base, c.base) << c.name;
      EXPECT_EQ(s->seq, c.seq) << c.name;
    }
    auto st = CheckName(c.name);
    EXPECT_EQ(st.has_value(), c.passes) << c.name;
    if (!st) {
      // The name is quoted in the message, since refused names may hold line breaks or zero bytes.
      EXPECT_EQ(st.error().Message(), "invalid binlog name: " + base::Quote(c.name));
    }
  }
}

// Anything not recognised as something else counts as data, including empty text and unterminated
// comments. Definition, transaction control, grant and maintenance statements do not. Two dashes
// start a comment only when followed by whitespace, so "--1" does not hide the rest.
TEST(Statements, DataOrNot) {
  struct Case {
    std::string sql;
    bool data;
  } cases[] = {
      {"INSERT INTO t VALUES (1)", true},
      {"  update t set a=1", true},
      {"DELETE FROM a.t", true},
      {"REPLACE INTO t VALUES (1)", true},
      {"LOAD DATA INFILE 'x' INTO TABLE t", true},
      {"CALL p()", true},
      {"SET @x = 1", true},
      // Executable comments count by what they hold: dumps wrap their DDL in them.
      {"/*!40000 ALTER TABLE t DISABLE KEYS */", false},
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`u`@`%`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET @x = 1 */", false},
      {"/*M!100000 INSERT INTO t VALUES (1) */", true},
      {"/*!40101 SET NAMES utf8mb4 */", true},
      {"/*!*/ DELETE FROM t", true},
      {"/*!40000 ALTER TABLE t DISABLE KEYS", true},
      {"/* unterminated", true},
      {"", true},
      {"CREATE TABLE t (a INT)", false},
      {"create database if not exists a", false},
      {"DROP TABLE IF EXISTS `t` /* generated by server */", false},
      {"/* leading comment */ ALTER TABLE t ADD b INT", false},
      {"-- a comment\nRENAME TABLE a TO b", false},
      {"# note\nTRUNCATE TABLE t", false},
      {"BEGIN", false},
      {"COMMIT", false},
      {"XA START 'x'", false},
      {"SAVEPOINT s1", false},
      {"GRANT SELECT ON *.* TO 'u'@'%'", false},
      {"ANALYZE TABLE t", false},
      {"--1\nINSERT INTO t VALUES (1)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDataStatement(c.sql), c.data) << c.sql;
}

// A match needs the database name as a whole identifier followed by a dot, with or without
// backticks and spaces, ignoring case, anywhere in the statement. It must not follow another dot,
// so x.shop.t does not count. A doubled backtick inside quotes stands for one, and an empty
// database name matches nothing.
TEST(Statements, NamesQualified) {
  struct Case {
    std::string sql, db;
    bool named;
  } cases[] = {
      {"ALTER TABLE shop.t ADD c INT", "shop", true},
      {"ALTER TABLE `shop`.`t` ADD c INT", "shop", true},
      {"ALTER TABLE `SHOP` . t ADD c INT", "shop", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO shop.log VALUES (1)", "shop", true},
      {"CREATE TABLE `we``ird`.t (a INT)", "we`ird", true},
      {"ALTER TABLE t ADD c INT", "shop", false},
      {"CREATE DATABASE shop", "shop", false},
      {"DROP DATABASE `shop`", "shop", false},
      {"ALTER TABLE myshop.t ADD c INT", "shop", false},
      {"ALTER TABLE shop2.t ADD c INT", "shop", false},
      {"ALTER TABLE x.shop.t ADD c INT", "shop", false},
      {"ALTER TABLE `myshop`.t ADD c INT", "shop", false},
      {"anything", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesQualified(c.sql, c.db), c.named) << c.sql;
}

// Spaces around the text are trimmed, letters lowered and UUID dashes put back in place even if
// some are missing. Leading zeros in the number stay, so 007 and 7 remain different texts. Doubled
// dashes, too few hex digits or a missing number are refused.
TEST(GTIDs, Normalize) {
  struct Case {
    std::string in, out;
  } good[] = {
      {" 0-1-42 ", "0-1-42"},
      {"3E11FA4771CA11E19E33C80AA9429562:23", "3e11fa47-71ca-11e1-9e33-c80aa9429562:23"},
      {"3e11fa47-71ca-11e1-9e33-c80aa9429562:007", "3e11fa47-71ca-11e1-9e33-c80aa9429562:007"},
      {"3e11fa47-71ca11e1-9e33c80aa9429562:5", "3e11fa47-71ca-11e1-9e33-c80aa9429562:5"},
  };
  for (const auto& c : good) {
    auto r = NormalizeGTID(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  for (std::string bad : {"", "0-1", "0-1-x", "3e11fa47-71ca-11e1-9e33-c80aa942956:1", "3e11fa47--71ca-11e1-9e33-c80aa9429562:1",
                          "3e11fa47-71ca-11e1-9e33-c80aa9429562:", "XYZ"}) {
    auto r = NormalizeGTID(bad);
    ASSERT_FALSE(r) << bad;
  }
  // The message shows the text after trimming and lowering, not as it was typed.
  EXPECT_EQ(NormalizeGTID(" ABC ").error().Message(),
            "invalid GTID: \"abc\" (MariaDB: domain-server-seq, MySQL: uuid:number)");
}

// Two answers come back: ok tells whether the question could be decided, included is the decision.
// A blank set or malformed GTID gives ok false, while an absent UUID or domain is a definite no.
TEST(GTIDs, Included) {
  // Numbers 1 to 5 and 7 to 9 are in the set, which leaves 6 as a gap. In the dash-separated form,
  // by contrast, an entry covers its domain up to the sequence given, whatever the server: 0-1-100
  // includes 0-2-90.
  const std::string mysql = "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5:7-9";
  struct Case {
    std::string set, gtid;
    bool included, ok;
  } cases[] = {
      {mysql, "3e11fa47-71ca-11e1-9e33-c80aa9429562:6", false, true},
      {mysql, "3e11fa47-71ca-11e1-9e33-c80aa9429562:8", true, true},
      {"3E11FA47-71CA-11E1-9E33-C80AA9429562:1-5:7-9", "3e11fa47-71ca-11e1-9e33-c80aa9429562:8", true, true},
      {"3e11fa4771ca11e19e33c80aa9429562:1-5:7-9", "3e11fa47-71ca-11e1-9e33-c80aa9429562:6", false, true},
      {"3e11fa4771ca11e19e33c80aa9429562:1-5:7", "3e11fa47-71ca-11e1-9e33-c80aa9429562:7", true, true},
      {"aaaaaaaa-71ca-11e1-9e33-c80aa9429562:1-100", "3e11fa47-71ca-11e1-9e33-c80aa9429562:7", false, true},
      {mysql, "3e11fa47-71ca-11e1-9e33-c80aa9429562:x", false, false},
      {"0-1-100,1-1-50", "0-2-90", true, true},
      {"0-1-100,1-1-50", "1-1-51", false, true},
      {"0-1-100, 1-1-50", "1-1-50", true, true},
      {"0-1-100,1-1-50", "2-1-5", false, true},
      {"", "0-1-1", false, false},
      {" \t ", "0-1-1", false, false},
      {"0-1-100", "nonsense", false, false},
  };
  for (const auto& c : cases) {
    auto r = GTIDIncluded(c.set, c.gtid);
    EXPECT_EQ(r.included, c.included) << c.set << " " << c.gtid;
    EXPECT_EQ(r.ok, c.ok) << c.set << " " << c.gtid;
  }
}

}  // namespace
}  // namespace brevane::binlog
